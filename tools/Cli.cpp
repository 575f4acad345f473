/*
 * Turns command-line arguments into options, calls plugin methods through the host, draws progress
 * on the terminal and moves file data in and out. Bad arguments leave as UsageFailure and failed
 * reads or writes as OperationFailure, so callers need no return codes except from File::Close.
 * Input opened by OpenInput is read in pieces through a buffer that each thread reuses, or whole
 * into a string or memory block. The remaining helpers format sizes, statuses, hex and JSON text
 * for output.
 */
#include "tools/Cli.h"

#include "tools/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

namespace kvr {

// The fallback applies only when the option was not given: "--name=" stores an empty value, and
// that is returned. Short and long options are stored under their own spelling, so "-o" is found
// under "o" alone.
std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

// Walks the arguments once, left to right, and throws at the first one it cannot accept. A
// repeated option keeps its last value. A lone "-" and an empty argument count as positional, as
// does everything after "--".
ParsedArgs ParseArgs(const OptionSet& allowed, const std::vector<std::string>& args) {
  ParsedArgs r;
  bool optionsEnded = false;
  auto isLong = [](const std::vector<std::string>& list, const std::string& n) {
    for (const auto& l : list)
      if (l == n) return true;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      r.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // Matches only as a whole argument. An "h" inside a group such as "-vh" is looked up like any
    // other letter.
    if (a == "--help" || a == "-h") throw HelpRequested{};
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      std::string value;
      bool inlineValue = false;
      // Splits at the first "=", so "--name=a=b" gives the value "a=b".
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        inlineValue = true;
      }
      // A flag written with "=value" does not match here. Unless the name also takes a value, it
      // ends as an unknown option.
      if (isLong(allowed.longFlags, name) && !inlineValue) {
        r.flags.insert(name);
      } else if (isLong(allowed.longValued, name)) {
        if (!inlineValue) {
          if (i + 1 >= args.size()) throw UsageFailure("option --" + name + " needs a value");
          // Takes the next argument whatever it looks like, so a value may begin with "-".
          // Advancing i keeps it from being parsed again.
          value = args[++i];
        }
        r.values[name] = value;
      } else {
        throw UsageFailure("unknown option --" + name);
      }
      continue;
    }
    // Several letters may share one dash: "-vo out" sets flag v and gives o the value "out".
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      // Digits are levels only when the command has a level range; a minimum above the maximum
      // turns this off. Each digit counts alone and the last wins, so "-19" means level 9, not 19.
      if (c >= '0' && c <= '9' && allowed.levelMin <= allowed.levelMax) {
        int level = c - '0';
        if (level < allowed.levelMin || level > allowed.levelMax)
          throw UsageFailure("level -" + std::string(1, c) + " is out of range (-" + std::to_string(allowed.levelMin) +
                             " to -" + std::to_string(allowed.levelMax) + ")");
        r.level = level;
      } else if (allowed.shortFlags.find(c) != std::string::npos) {
        r.flags.insert(std::string(1, c));
      } else if (allowed.shortValued.find(c) != std::string::npos) {
        std::string value;
        // The rest of the group is the value, as in "-oout". That is why the loop over the letters
        // must stop after it.
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
        } else {
          if (i + 1 >= args.size()) throw UsageFailure("option -" + std::string(1, c) + " needs a value");
          value = args[++i];
        }
        r.values[std::string(1, c)] = value;
        break;
      } else {
        throw UsageFailure("unknown option -" + std::string(1, c));
      }
    }
  }
  return r;
}

// errno is cleared first because strtoll leaves it alone on success and an old ERANGE would look
// like an overflow. "12x" fails because parsing stops at the x, and an empty text needs its own
// test because it would parse as 0.
int64_t ParseInteger(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < min || v > max)
    throw UsageFailure(what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                       ", not '" + text + "'");
  return v;
}

// A class may declare the method as "Name" or as "Name()", and the call needs the spelling that
// was declared. The bare name is used unless the class definition lists the form with parentheses.
void CallPlain(Context& c, const xhost::Obj& object, std::string_view name) {
  std::string withParentheses = std::string(name) + "()";
  std::string_view decl = name;
  if (const ClassDefinition* def = c.h.FindClass(c.h.ClassName(object))) {
    for (size_t i = 0; i < def->methodCount; ++i)
      if (def->methods[i].declaration && withParentheses == def->methods[i].declaration) decl = withParentheses;
  }
  c.h.Call<void>(object, decl);
}

// Searches the class's constants for one whose value equals the status, so "kErr = -3" turns -3
// into "-3 (kErr)". The prefixes keep out unrelated constants with the same number. The first
// match wins, and without one the plain number is returned.
std::string DescribeStatus(xhost::Host& h, const char* className, int64_t status,
                           std::initializer_list<std::string_view> prefixes) {
  std::string text = std::to_string(status);
  const ClassDefinition* def = h.FindClass(className);
  if (!def) return text;
  for (size_t i = 0; i < def->constantCount; ++i) {
    std::string_view decl = def->constants[i].declaration ? def->constants[i].declaration : "";
    size_t eq = decl.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(decl.substr(0, eq));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string value(decl.substr(eq + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    bool wanted = false;
    for (auto p : prefixes) wanted = wanted || name.rfind(p, 0) == 0;
    if (!wanted) continue;
    char* end = nullptr;
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (end && *end == '\0' && v == status) return text + " (" + name + ")";
  }
  return text;
}

namespace {

// Uses the steady clock, so a change of the system time cannot stall or hurry the progress
// display.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Steps up at powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
std::string Size(uint64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  } else if (n < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", n / (1024.0 * 1024 * 1024));
  }
  return buf;
}

// The file holds pairs of a name with its colon and a number, so field must include the colon.
// Where the file cannot be opened the result is 0.
uint64_t ProcIoField(const char* field) {
  std::ifstream in("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value)
    if (name == field) return value;
  return 0;
}

}  // namespace

// Counts what the whole process has passed to write calls since it started, pipes included, not
// what reached a disk.
uint64_t ProcessBytesWritten() { return ProcIoField("wchar:"); }
uint64_t ProcessBytesRead() { return ProcIoField("rchar:"); }

// Draws only when stderr is a terminal, so redirected output gets no escape codes.
Progress::Progress(const Context& c, uint64_t total)
    : prefix_("kvr " + c.command + ": "), total_(total), active_(!c.quiet && isatty(STDERR_FILENO)) {}

Progress::~Progress() { Finish(); }

void Progress::Update(uint64_t done, std::string_view label) {
  if (!active_) return;
  int64_t now = NowMs();
  // Redraws at most every 100 ms, however often it is called. A negative lastDrawMs_ means nothing
  // has been drawn yet, so the first update shows at once.
  if (lastDrawMs_ >= 0 && now - lastDrawMs_ < 100) return;
  lastDrawMs_ = now;
  Draw(done, label);
}

// A total of 0 means the size is not known, and only the amount done is shown. An amount above the
// total is capped, so input that grew still ends at 100%.
void Progress::Draw(uint64_t done, std::string_view label) {
  std::string line = prefix_;
  if (total_ > 0) {
    uint64_t d = done > total_ ? total_ : done;
    line += std::to_string(static_cast<int>(d * 100.0 / total_)) + "%  " + Size(d) + " of " + Size(total_);
  } else {
    line += Size(done);
  }
  if (!label.empty()) {
    line += "  ";
    line += label;
  }
  // A line that wrapped would leave its first row behind, because the carriage return goes back
  // only to the start of the current row.
  if (line.size() > 78) line = line.substr(0, 75) + "...";
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

// May be called more than once. It erases the line only if one was drawn, and later updates then
// do nothing.
void Progress::Finish() {
  if (!active_) return;
  if (lastDrawMs_ >= 0) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  active_ = false;
}

// A failed close goes unnoticed here, so code that writes should call Close and check its result.
File::~File() {
  if (f_ && owned_) std::fclose(f_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (f_ && owned_) std::fclose(f_);
    // The source is left with a null handle, so its destructor does not close the file a second
    // time.
    f_ = std::exchange(o.f_, nullptr);
    owned_ = o.owned_;
  }
  return *this;
}

// Errors of earlier writes are read before fclose destroys the stream. Buffered data may fail only
// now, on a full disk for example, so fclose comes first in the condition and runs even when ok is
// already false.
bool File::Close() {
  if (!f_) return true;
  bool ok = std::ferror(f_) == 0;
  if (owned_) {
    ok = std::fclose(f_) == 0 && ok;
  } else {
    ok = std::fflush(f_) == 0 && ok;
  }
  f_ = nullptr;
  return ok;
}

File OpenInput(const std::string& path) {
  if (path == "-") return File(stdin, false);
  FILE* f = OpenFile(path, "rb");
  if (!f) throw OperationFailure(path + ": " + std::strerror(errno));
  // On Linux a directory can be opened for reading and fails only at the first read, so it is
  // refused here with a clearer message.
  FileStatus status;
  if (StatPath(path, &status) && status.directory) {
    std::fclose(f);
    throw OperationFailure(path + ": is a directory");
  }
  return File(f, true);
}

// The returned view points into a buffer shared by all files read on this thread and is valid only
// until the next call. An empty view means the end of the input.
std::string_view ReadPiece(File& f, size_t max, const std::string& name) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  if (max > capacity) {
    buffer.reset(new char[max]);
    capacity = max;
  }
  size_t n = std::fread(buffer.get(), 1, max, f.get());
  if (n < max && std::ferror(f.get())) throw OperationFailure(name + ": read error: " + std::strerror(errno));
  return std::string_view(buffer.get(), n);
}

// Written in pieces of at most 1 MiB: Linux takes several times as long
// over one write of tens of megabytes as over the same bytes in pieces.
void WritePiece(FILE* f, std::string_view bytes, const std::string& name) {
  constexpr size_t kPiece = 1024 * 1024;
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = std::min(kPiece, bytes.size() - done);
    // A short count from fwrite means an error. Success may only mean that the bytes are buffered,
    // so the final word comes from File::Close.
    if (std::fwrite(bytes.data() + done, 1, n, f) != n)
      throw OperationFailure(name + ": write error: " + std::strerror(errno));
    done += n;
  }
}

namespace {
// The size of the open file, or 0 when it has none (a pipe, say).
uint64_t KnownSize(File& f) {
#if defined(_WIN32)
  struct _stat64 st;
  const bool known = _fstat64(_fileno(f.get()), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
  struct stat st;
  const bool known = fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode);
#endif
  return known && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  File f = OpenInput(path);
  std::string all;
  // The size is only a hint. With 0 the first read does nothing and the loop below reads the whole
  // input; if the file has shrunk, the string is cut to what was read.
  all.resize(KnownSize(f));
  size_t have = std::fread(all.data(), 1, all.size(), f.get());
  if (have < all.size() && std::ferror(f.get())) throw OperationFailure(path + ": read error: " + std::strerror(errno));
  all.resize(have);
  for (;;) {  // a file that grew, or one whose size was not known
    std::string_view piece = ReadPiece(f, kPieceSize, path);
    if (piece.empty()) break;
    all += piece;
  }
  return all;
}

// Reads straight into the host's block, which spares a copy through a string when the size is
// known.
xhost::Obj ReadWholeFileIntoBlock(xhost::Host& h, const std::string& path) {
  File f = OpenInput(path);
  const uint64_t size = KnownSize(f);
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return h.MemoryBlock(ReadWholeFile(path));
  xhost::Obj block = h.MemoryBlockOfSize(static_cast<int64_t>(size));
  size_t have = std::fread(h.BlockData(block), 1, static_cast<size_t>(size), f.get());
  if (have < size && std::ferror(f.get())) throw OperationFailure(path + ": read error: " + std::strerror(errno));
  // A short read means the file shrank, and one more byte after the expected size means it grew.
  // Either way it is read again from the start.
  if (have < size || std::fgetc(f.get()) != EOF) return h.MemoryBlock(ReadWholeFile(path));  // changed while read
  return block;
}

// Works on the text of the path alone: "/a/b/../c" becomes "/a/c" without following links, and the
// file need not exist. On an error the path is returned unchanged.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(FsPath(path), ec);
  return ec ? path : Utf8(p.lexically_normal());
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  // The bytes must be unsigned here, since a negative char would index before the start of the
  // digits. 0xAF gives "af".
  for (unsigned char c : bytes) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

std::string JsonString(std::string_view s) {
  std::string r = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': r += "\\\""; break;
        case '\\': r += "\\\\"; break;
        case '\n': r += "\\n"; break;
        case '\r': r += "\\r"; break;
        case '\t': r += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            r += buf;
          } else {
            r += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, checked for its length, continuation bytes,
    // overlong forms, surrogates and the upper bound.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The length is checked against the end of the text before the continuation bytes are read.
    bool ok = len != 0 && i + len <= s.size();
    // Keeps the payload bits of the first byte, and each continuation byte adds 6 more. For E2 82
    // AC the value goes from 2 to 0x82 to 0x20AC.
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // E0 80 80 decodes to 0, below the 0x800 that three bytes require, and ED A0 80 decodes to
      // the surrogate 0xD800, so both are refused.
      ok = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
           (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (ok) {
      r.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a good character right after a broken sequence is kept: E2
      // followed by "a" gives the replacement escape and then "a".
      r += "\\ufffd";
      ++i;
    }
  }
  return r + "\"";
}

}  // namespace kvr

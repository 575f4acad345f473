// kvr gzip and gunzip (GZipFileKVR), deflate and inflate (ZLibCompressKVR,
// ZLibDecompressKVR), crc32 and adler32 (the checksum global methods).

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/Commands.h"
#include "tools/Files.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGzipOpen = "Open(file as folderitem, mode as string) as boolean";
constexpr const char* kStreamConstructor = "Constructor(BufferSize as integer=20000)";

std::string StreamStatus(Context& c, const char* className, int64_t status) {
  return DescribeStatus(c.h, className, status,
                        {"kOK", "kSTREAM_END", "kNEED_DICT", "kERRNO", "kSTREAM_ERROR", "kDATA_ERROR", "kMEM_ERROR",
                         "kBUF_ERROR", "kVERSION_ERROR"});
}

// The gzip layer's own account of a failure: "Lasterror L, ErrorCode C: text".
std::string GzipFailure(Context& c, const xhost::Obj& g) {
  int64_t last = c.h.Get<int64_t>(g, "Lasterror");
  int64_t code = c.h.Get<int64_t>(g, "ErrorCode");
  std::string text = c.h.Get<xhost::Str>(g, "ErrorMessage").bytes();
  return "Lasterror " + std::to_string(last) + ", ErrorCode " + std::to_string(code) +
         (text.empty() ? "" : ": " + text);
}

// Removes a half-written output file when it goes, unless kept.
struct PartialOutput {
  std::string path;
  bool keep = false;
  ~PartialOutput() {
    if (!path.empty() && !keep) RemoveFile(path);
  }
};

// ---- what follows the gzip data
//
// The gzip layer reads member after member and ignores whatever follows the
// last one when it does not begin another; gzip warns about such bytes, and
// so do gunzip and test. The layer does not tell where its data ended, so the
// members are walked here, over the file's bytes: each header is skipped as
// RFC 1952 lays it out, and the deflate data after it goes through
// ZLibDecompressKVR behind a two-byte zlib header. The decompressor stops
// exactly at the end of the deflate data and then takes the member's CRC-32
// for the zlib check value, which fails ("incorrect data check") or, by
// chance, matches; the member's 4-byte length follows. This runs only on
// files the layer has read without an error, and only when the file does
// not end with the trailer of one member holding all the data read
// (EndsWithOnlyTrailer).

enum class Trailing { kNone, kZeros, kGarbage };

constexpr const char* kCrc32String = "CRC32StringKVR(crc as UInt32, buf as string) as UInt32";

// The file's bytes in order, a piece at a time.
class ByteReader {
 public:
  ByteReader(File& f, std::string name) : f_(f), name_(std::move(name)) {}
  // The next byte, or -1 at the end.
  int Next() {
    if (!Fill()) return -1;
    return static_cast<unsigned char>(buf_[at_++]);
  }
  bool Skip(uint64_t n) {
    for (; n > 0; --n)
      if (Next() < 0) return false;
    return true;
  }
  // The bytes not yet taken of the current piece (a new piece when none are
  // left); empty at the end. Give back what was not used with Unread.
  std::string_view Rest() {
    if (!Fill()) return {};
    std::string_view rest(buf_.data() + at_, buf_.size() - at_);
    at_ = buf_.size();
    return rest;
  }
  void Unread(size_t n) { at_ -= n; }

 private:
  bool Fill() {
    if (at_ < buf_.size()) return true;
    buf_ = ReadPiece(f_, kPieceSize, name_);
    at_ = 0;
    return !buf_.empty();
  }
  File& f_;
  std::string name_;
  std::string buf_;
  size_t at_ = 0;
};

// Skips the rest of a member's header after its two magic bytes; false when
// the bytes are not one.
bool SkipGzipHeader(ByteReader& r) {
  if (r.Next() != 8) return false;  // deflate, the one method
  const int flags = r.Next();
  if (flags < 0 || !r.Skip(6)) return false;  // modification time, extra flags, system
  if (flags & 4) {                            // extra field, its length first
    const int lo = r.Next(), hi = r.Next();
    if (hi < 0 || !r.Skip(static_cast<uint64_t>(lo | hi << 8))) return false;
  }
  for (int bit : {8, 16}) {  // name, comment: zero-terminated
    if (!(flags & bit)) continue;
    int b;
    while ((b = r.Next()) > 0) {
    }
    if (b < 0) return false;
  }
  return !(flags & 2) || r.Skip(2);  // the header's CRC-16
}

// Runs a member's deflate data through the decompressor, up to and with the
// 4 bytes after it; false when it does not end as deflate data must.
bool SkipDeflateData(Context& c, const xhost::Obj& z, ByteReader& r) {
  CallPlain(c, z, "InitZip");
  c.h.Call<bool>(z, "SetInput(data as string) as boolean", c.h.Str(std::string("\x78\x01"), kEncodingUnknown));
  c.h.Call<void>(z, "ProcessZip(Flush as boolean=false)");
  for (;;) {
    std::string_view piece = r.Rest();
    if (piece.empty()) return false;
    c.h.Call<bool>(z, "SetInput(data as string) as boolean", c.h.Str(piece, kEncodingUnknown));
    int64_t e = 0, left = 0;
    do {
      c.h.Call<void>(z, "ProcessZip(Flush as boolean=false)");
      e = c.h.Get<int64_t>(z, "Error");
      c.h.Call<xhost::Str>(z, "GetOutput as string");
      left = c.h.Call<int64_t>(z, "InputAvail as integer");
    } while (e == 0 && left > 0);
    if ((e == 0 || e == -5) && left == 0) continue;  // wants the next piece
    r.Unread(static_cast<size_t>(left));
    return e == 1 || (e == -3 && c.h.Get<xhost::Str>(z, "ErrorMessage").bytes() == "incorrect data check");
  }
}

// What follows the last member of the gzip data in `in`, read from its start.
Trailing FindTrailingData(Context& c, File& in, const std::string& name) {
  ByteReader r(in, name);
  xhost::Obj z = c.h.New("ZLibDecompressKVR", kStreamConstructor, static_cast<int64_t>(kPieceSize));
  bool member = true;  // the bytes at hand begin a member
  for (int first = r.Next(), second = r.Next();; first = r.Next(), second = r.Next()) {
    if (first < 0) return Trailing::kNone;
    if (first != 0x1f || second != 0x8b) {
      if (member) return Trailing::kNone;  // not gzip data: the layer said so before
      bool zeros = first == 0 && second <= 0;
      for (int b = second < 0 ? -1 : r.Next(); zeros && b >= 0; b = r.Next()) zeros = b == 0;
      return zeros ? Trailing::kZeros : Trailing::kGarbage;
    }
    if (!SkipGzipHeader(r) || !SkipDeflateData(c, z, r) || !r.Skip(4)) return Trailing::kNone;
    member = false;
  }
}

// The data the layer gave: its length and CRC-32.
struct DataRead {
  uint64_t length = 0;
  uint32_t crc = 0;
};

// True when the last 8 bytes of `in` are the trailer of one member holding
// all of `read` (its CRC-32 and its length, little-endian) and those 8 bytes
// stand nowhere else in the file. The data is then one member (or members
// that gave nothing before it) ending where the file ends, and the walk
// over the members can be spared: after bytes that follow a member, that
// member's own trailer, the same 8 bytes, would stand before them too; a
// file of several members that gave data ends with the last one's trailer,
// which does not match all of it.
bool EndsWithOnlyTrailer(File& in, const std::string& name, const DataRead& read) {
  char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>(read.crc >> (8 * i));
    trailer[4 + i] = static_cast<char>(read.length >> (8 * i));
  }
  const std::string_view wanted(trailer, sizeof trailer);
  // Each piece is searched behind the last 7 bytes of the ones before, so
  // a match across two pieces is found, and none is counted twice.
  std::string window;
  int found = 0;
  bool atEnd = false;  // the last match found ends the bytes read so far
  for (;;) {
    std::string_view piece = ReadPiece(in, kPieceSize, name);
    if (piece.empty()) break;
    window.append(piece);
    for (size_t at = window.find(wanted); at != std::string::npos; at = window.find(wanted, at + 1)) {
      if (++found > 1) return false;
    }
    atEnd = window.size() >= wanted.size() && window.compare(window.size() - wanted.size(), wanted.size(), wanted) == 0;
    window.erase(0, window.size() - std::min(window.size(), wanted.size() - 1));
  }
  return found == 1 && atEnd;
}

// What follows the gzip data of `file`, read again from `path` where it
// can be (standard input only when it is a file: a pipe the layer has
// consumed).
Trailing TrailingDataOf(Context& c, const std::string& file, const std::string& path, bool rereadable,
                        const DataRead& read) {
  if (!rereadable) return Trailing::kNone;
  {
    File in = OpenInput(path);
    if (EndsWithOnlyTrailer(in, file, read)) return Trailing::kNone;
  }
  File in = OpenInput(path);
  return FindTrailingData(c, in, file);
}

// Warns about bytes after the gzip data, as gzip does, and returns the exit
// code for them. Zeros (a tape's padding) pass in silence.
int WarnAboutTrailingData(Context& c, const std::string& file, Trailing trailing) {
  if (trailing != Trailing::kGarbage) return kExitOk;
  if (!c.quiet) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvr %s: %s: decompression OK, trailing garbage ignored\n", c.command.c_str(),
                 file == "-" ? "stdin" : file.c_str());
  }
  return kExitWarning;
}

// Opens `path` with GZipFileKVR for reading; `file` names it in messages.
xhost::Obj OpenGzipForReading(Context& c, const std::string& file, const std::string& path) {
  xhost::Obj g = c.h.New("GZipFileKVR");
  if (!c.h.Call<bool>(g, kGzipOpen, c.h.Folder(path), "rb"))
    throw OperationFailure(file + ": Open for reading failed: Lasterror " +
                           std::to_string(c.h.Get<int64_t>(g, "Lasterror")));
  if (c.h.Get<bool>(g, "Direct")) throw OperationFailure(file + ": not in gzip format");
  return g;
}

// The suffixes of gzip files, as gzip takes them (in any letter case), and
// what each one becomes.
struct GzipSuffix {
  const char* suffix;
  const char* replacement;
};
constexpr GzipSuffix kGzipSuffixes[] = {{".gz", ""}, {"-gz", ""}, {".z", ""}, {"-z", ""}, {"_z", ""},
                                        {".tgz", ".tar"}, {".taz", ".tar"}};

// The known suffix `file` ends with (after at least one character of name),
// or null.
const GzipSuffix* SuffixOf(const std::string& file) {
  for (const GzipSuffix& s : kGzipSuffixes) {
    size_t n = std::strlen(s.suffix);
    if (file.size() <= n || file[file.size() - n - 1] == '/') continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i)
      same = std::tolower(static_cast<unsigned char>(file[file.size() - n + i])) == s.suffix[i];
    if (same) return &s;
  }
  return nullptr;
}

// The data of a gzip file is read in pieces of this size: few calls, and
// each piece is written and checksummed straight from the host string.
constexpr size_t kGzipReadPiece = 4u << 20;

// Reads all the data of `g` and writes it to `output` (none: only reads it);
// OperationFailure unless every member was read whole. Closes `g`. Returns
// the length and CRC-32 of what it read.
DataRead ReadGzipData(Context& c, const xhost::Obj& g, const std::string& file, uint64_t size, FILE* output,
                      const std::string& outName) {
  DataRead read;
  Progress progress(c, size);
  const uint64_t readStart = progress.active() ? ProcessBytesRead() : 0;
  for (;;) {
    xhost::Str piece =
        c.h.Call<xhost::Str>(g, "Read(ByteCount as Int64) as string", static_cast<int64_t>(kGzipReadPiece));
    const std::string_view bytes = piece.view();
    if (bytes.empty()) {
      if (c.h.Get<int64_t>(g, "Lasterror") != 0) throw OperationFailure(file + ": Read failed: " + GzipFailure(c, g));
      break;
    }
    if (output) WritePiece(output, bytes, outName);
    read.crc = c.h.CallGlobal<uint32_t>(kCrc32String, read.crc, piece);
    read.length += bytes.size();
    if (progress.active()) progress.Update(ProcessBytesRead() - readStart, file);
  }
  // The end of the data also comes when the file is cut short; the layer
  // then keeps an error that only ErrorCode tells.
  if (c.h.Get<int64_t>(g, "ErrorCode") != 0) throw OperationFailure(file + ": " + GzipFailure(c, g));
  CallPlain(c, g, "Close");
  progress.Finish();
  return read;
}

int GzipOne(Context& c, const ParsedArgs& args, const std::string& file) {
  bool toStdout = args.Has("c") || file == "-";
  FileStatus st;
  if (file != "-") {
    if (!StatPath(file, &st)) throw OperationFailure(file + ": " + std::strerror(errno));
    if (!st.regular) throw OperationFailure(file + ": not a regular file (left alone)");
    if (const GzipSuffix* s = SuffixOf(file); s && !toStdout)
      throw OperationFailure(file + ": already has the " + file.substr(file.size() - std::strlen(s->suffix)) +
                             " suffix (left alone)");
  }
  // Declared before the gzip file, so that the file is closed first.
  std::optional<StandardStreamPath> standardOutput;
  if (toStdout) standardOutput.emplace(StandardStreamPath::kOutput);
  std::string out = toStdout ? standardOutput->path() : file + ".gz";
  std::error_code ec;
  if (!toStdout && fs::exists(FsPath(out), ec) && !args.Has("f"))
    throw OperationFailure(out + ": already exists (-f replaces it)");
  if (toStdout && isatty(STDOUT_FILENO) && !args.Has("f"))
    throw OperationFailure("compressed data is not written to a terminal (-f writes it anyway)");

  File in = OpenInput(file);
  xhost::Obj g = c.h.New("GZipFileKVR");
  // Standard output is opened for appending, so that several files follow
  // each other as gzip members, whatever the output is.
  std::string mode = std::string(toStdout ? "ab" : "wb") + std::to_string(args.level < 0 ? 6 : args.level);
  std::fflush(stdout);
  PartialOutput partial;
  if (!c.h.Call<bool>(g, kGzipOpen, c.h.Folder(toStdout ? out : AbsolutePath(out)), mode))
    throw OperationFailure(out + ": Open for writing failed: Lasterror " +
                           std::to_string(c.h.Get<int64_t>(g, "Lasterror")));
  if (!toStdout) partial.path = out;

  Progress progress(c, st.size);
  uint64_t done = 0;
  for (;;) {
    std::string_view piece = ReadPiece(in, kPieceSize, file);
    if (piece.empty()) break;
    c.h.Call<void>(g, "Write(data as string)", c.h.Str(piece, kEncodingUnknown));
    if (c.h.Get<int64_t>(g, "Lasterror") != 0) throw OperationFailure(out + ": Write failed: " + GzipFailure(c, g));
    done += piece.size();
    progress.Update(done, file);
  }
  CallPlain(c, g, "Close");
  if (c.h.Get<int64_t>(g, "Lasterror") != 0) throw OperationFailure(out + ": Close failed: " + GzipFailure(c, g));
  progress.Finish();
  in.Close();  // before FILE goes: Windows removes no open file
  if (toStdout) {
    if (!standardOutput->Finish()) throw OperationFailure(std::string("standard output: ") + std::strerror(errno));
    return kExitOk;
  }
  partial.keep = true;
  CopyFileAttributes(st, out);
  if (!args.Has("k") && !RemoveFile(file))
    throw OperationFailure(file + ": cannot remove it: " + std::strerror(errno));
  return kExitOk;
}

int GunzipOne(Context& c, const ParsedArgs& args, const std::string& file) {
  bool toStdout = args.Has("c") || file == "-";
  FileStatus st;
  std::string out;
  if (file != "-") {
    if (!StatPath(file, &st)) throw OperationFailure(file + ": " + std::strerror(errno));
    if (!st.regular) throw OperationFailure(file + ": not a regular file (left alone)");
    if (const GzipSuffix* s = SuffixOf(file))
      out = file.substr(0, file.size() - std::strlen(s->suffix)) + s->replacement;
    else if (!toStdout)
      throw OperationFailure(file + ": unknown suffix (not .gz, .z, .tgz or .taz), left alone");
  }
  std::error_code ec;
  if (!toStdout && fs::exists(FsPath(out), ec) && !args.Has("f"))
    throw OperationFailure(out + ": already exists (-f replaces it)");

  std::optional<StandardStreamPath> standardInput;
  if (file == "-") standardInput.emplace(StandardStreamPath::kInput);
  const std::string in = standardInput ? standardInput->path() : AbsolutePath(file);
  xhost::Obj g = OpenGzipForReading(c, file, in);
  PartialOutput partial;
  File output;
  if (toStdout) {
    output = File(stdout, false);
  } else {
    FILE* f = OpenFile(out, "wb");
    if (!f) throw OperationFailure(out + ": " + std::strerror(errno));
    output = File(f, true);
    partial.path = out;
  }
  const DataRead read = ReadGzipData(c, g, file, st.size, output.get(), toStdout ? "standard output" : out);
  const Trailing trailing = TrailingDataOf(c, file, in, !standardInput || standardInput->rereadable(), read);
  if (!output.Close())
    throw OperationFailure((toStdout ? std::string("standard output") : out) + ": write error: " + std::strerror(errno));
  if (!toStdout) {
    partial.keep = true;
    CopyFileAttributes(st, out);
    if (!args.Has("k") && !RemoveFile(file))
      throw OperationFailure(file + ": cannot remove it: " + std::strerror(errno));
  }
  return WarnAboutTrailingData(c, file, trailing);
}

// Runs `one` on every FILE: 1 when any failed, else 2 when any drew a
// warning, as gzip counts them.
int EachFile(Context& c, const ParsedArgs& args, int (*one)(Context&, const ParsedArgs&, const std::string&)) {
  if (args.positional.empty()) throw UsageFailure("needs at least one FILE");
  int result = kExitOk;
  for (const auto& file : args.positional) {
    try {
      if (one(c, args, file) == kExitWarning && result == kExitOk) result = kExitWarning;
    } catch (const OperationFailure& e) {
      std::fprintf(stderr, "kvr %s: %s\n", c.command.c_str(), e.what());
      result = kExitFailed;
    }
  }
  return result;
}

// Runs one stream call and fetches what it produced; returns the status.
template <typename Call>
int64_t Step(Context& c, const xhost::Obj& z, Call&& call, uint64_t* produced) {
  call();
  int64_t status = c.h.Get<int64_t>(z, "Error");
  xhost::Str out = c.h.Call<xhost::Str>(z, "GetOutput as string");
  std::string bytes = out.bytes();
  WritePiece(stdout, bytes, "standard output");
  *produced = bytes.size();
  return status;
}

std::string StreamFailure(Context& c, const char* className, const xhost::Obj& z, const char* member,
                          int64_t status) {
  std::string text = c.h.Get<xhost::Str>(z, "ErrorMessage").bytes();
  return std::string(member) + " failed: Error " + StreamStatus(c, className, status) +
         (text.empty() ? "" : ": " + text);
}

}  // namespace

int RunGzip(Context& c, const ParsedArgs& args) {
  if (args.HasValue("T"))
    c.h.Set(c.h.New("GZipFileKVR"), "CompressionThreads", ParseInteger(args.Value("T"), "-T", 0, 64));
  return EachFile(c, args, GzipOne);
}
int RunGunzip(Context& c, const ParsedArgs& args) { return EachFile(c, args, GunzipOne); }

bool IsGzipFile(const std::string& path) {
  FILE* f = OpenFile(path, "rb");
  if (!f) return false;
  File in(f, true);
  unsigned char magic[2];
  return std::fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

int TestGzipFile(Context& c, const ParsedArgs& args, const std::string& path) {
  if (args.HasValue("P")) throw UsageFailure("-P is for zip archives; " + path + " holds gzip data");
  FileStatus st;
  if (!StatPath(path, &st)) throw OperationFailure(path + ": " + std::strerror(errno));
  xhost::Obj g = OpenGzipForReading(c, path, AbsolutePath(path));
  const DataRead read = ReadGzipData(c, g, path, st.size, nullptr, "");
  const int status = WarnAboutTrailingData(c, path, TrailingDataOf(c, path, AbsolutePath(path), true, read));
  std::printf("No errors detected in compressed data of %s.\n", path.c_str());
  return status;
}

int RunDeflate(Context& c, const ParsedArgs& args) {
  if (!args.positional.empty()) throw UsageFailure("reads standard input only; no FILE arguments");
  const char* cls = "ZLibCompressKVR";
  xhost::Obj z = c.h.New(cls, kStreamConstructor, static_cast<int64_t>(kPieceSize));
  c.h.Call<void>(z, "InitZip(level as integer)", static_cast<int64_t>(args.level));
  if (int64_t e = c.h.Get<int64_t>(z, "Error"); e != 0) throw OperationFailure(StreamFailure(c, cls, z, "InitZip", e));
  File in(stdin, false);
  uint64_t produced = 0;
  for (;;) {
    std::string_view piece = ReadPiece(in, kPieceSize, "standard input");
    if (piece.empty()) break;
    c.h.Call<bool>(z, "SetInput(data as string) as boolean", c.h.Str(piece, kEncodingUnknown));
    do {
      int64_t e = Step(c, z, [&] { c.h.Call<void>(z, "ProcessZip(Flush as boolean=false)"); }, &produced);
      // kBUF_ERROR only says that this step had nothing to do.
      if (e != 0 && e != -5) throw OperationFailure(StreamFailure(c, cls, z, "ProcessZip", e));
    } while (c.h.Call<int64_t>(z, "InputAvail as integer") > 0 || produced == kPieceSize);
  }
  for (;;) {
    int64_t e = Step(c, z, [&] { CallPlain(c, z, "ProcessFinish"); }, &produced);
    if (e == 1) break;
    if (e != 0) throw OperationFailure(StreamFailure(c, cls, z, "ProcessFinish", e));
  }
  CallPlain(c, z, "EndZip");
  if (int64_t e = c.h.Get<int64_t>(z, "Error"); e != 0) throw OperationFailure(StreamFailure(c, cls, z, "EndZip", e));
  if (std::fflush(stdout) != 0) throw OperationFailure(std::string("standard output: ") + std::strerror(errno));
  return kExitOk;
}

int RunInflate(Context& c, const ParsedArgs& args) {
  if (!args.positional.empty()) throw UsageFailure("reads standard input only; no FILE arguments");
  const char* cls = "ZLibDecompressKVR";
  xhost::Obj z = c.h.New(cls, kStreamConstructor, static_cast<int64_t>(kPieceSize));
  CallPlain(c, z, "InitZip");
  if (int64_t e = c.h.Get<int64_t>(z, "Error"); e != 0) throw OperationFailure(StreamFailure(c, cls, z, "InitZip", e));
  File in(stdin, false);
  uint64_t produced = 0;
  bool ended = false;
  while (!ended) {
    std::string_view piece = ReadPiece(in, kPieceSize, "standard input");
    if (piece.empty()) throw OperationFailure("standard input ended before the end of the zlib stream");
    c.h.Call<bool>(z, "SetInput(data as string) as boolean", c.h.Str(piece, kEncodingUnknown));
    for (;;) {
      int64_t before = c.h.Call<int64_t>(z, "InputAvail as integer");
      int64_t e = Step(c, z, [&] { c.h.Call<void>(z, "ProcessZip(Flush as boolean=false)"); }, &produced);
      if (e == 1) {
        ended = true;
        break;
      }
      if (e != 0 && e != -5) throw OperationFailure(StreamFailure(c, cls, z, "ProcessZip", e));
      int64_t left = c.h.Call<int64_t>(z, "InputAvail as integer");
      if (left == 0 && produced < kPieceSize) break;  // wants more input
      if (left == before && produced == 0) break;     // no progress: more input needed
    }
  }
  bool trailing = c.h.Call<int64_t>(z, "InputAvail as integer") > 0 || !ReadPiece(in, 1, "standard input").empty();
  CallPlain(c, z, "EndZip");
  if (std::fflush(stdout) != 0) throw OperationFailure(std::string("standard output: ") + std::strerror(errno));
  if (trailing) std::fprintf(stderr, "kvr inflate: data after the end of the zlib stream was ignored\n");
  return kExitOk;
}

namespace {

int Checksums(Context& c, const ParsedArgs& args, const char* decl, uint32_t start) {
  std::vector<std::string> files = args.positional;
  if (files.empty()) files.push_back("-");
  int result = kExitOk;
  for (const auto& name : files) {
    try {
      File f = OpenInput(name);
      uint32_t value = start;
      for (;;) {
        std::string_view piece = ReadPiece(f, kPieceSize, name);
        if (piece.empty()) break;
        value = c.h.CallGlobal<uint32_t>(decl, value, c.h.Str(piece, kEncodingUnknown));
      }
      std::printf("%08x  %s\n", value, name.c_str());
    } catch (const OperationFailure& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "kvr %s: %s\n", c.command.c_str(), e.what());
      result = kExitFailed;
    }
  }
  return result;
}

}  // namespace

int RunCrc32(Context& c, const ParsedArgs& args) {
  return Checksums(c, args, kCrc32String, 0);
}

int RunAdler32(Context& c, const ParsedArgs& args) {
  return Checksums(c, args, "Adler32StringKVR(adler as UInt32, buf as string) as UInt32", 1);
}

}  // namespace kvr

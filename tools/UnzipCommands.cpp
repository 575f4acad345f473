// kvr list, test, cat (UnZipKVR and UnZipFileInfoKVR, entry by entry) and
// kvr extract (one ExtractFiles call).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "tools/Commands.h"
#include "tools/Files.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExtractFiles =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";
constexpr const char* kReadCurrentFile = "ReadCurrentFile(size as integer) as string";

std::string UnzipStatus(Context& c, int64_t status) { return DescribeStatus(c.h, "UnZipKVR", status, {"Unzip"}); }

int64_t Lasterror(Context& c, const xhost::Obj& u) { return c.h.Get<int64_t>(u, "Lasterror"); }

// Opens ARCHIVE the way --source says. OperationFailure when the archive
// cannot be opened (the reader's Handle stays 0).
xhost::Obj OpenArchive(Context& c, const ParsedArgs& args, const std::string& path) {
  std::string source = args.Value("source", "file");
  int64_t offset = -1;
  if (source.rfind("offset:", 0) == 0) {
    offset = ParseInteger(source.substr(7), "the offset of --source offset:N", 0, INT64_MAX);
  } else if (source != "file" && source != "string" && source != "memory") {
    throw UsageFailure("--source must be file, string, memory or offset:N, not '" + source + "'");
  }
  { File probe = OpenInput(path); }  // a plain reason for a missing or unreadable file

  xhost::Obj u = c.h.New("UnZipKVR");
  if (source == "file") {
    c.h.Call<void>(u, "Constructor(file as folderitem)", c.h.Folder(AbsolutePath(path)));
  } else if (source == "string") {
    xhost::Str data = c.h.StrFrom(ReadWholeFile(path), kEncodingUnknown);
    c.h.Call<void>(u, "Constructor(data as string)", data);
  } else if (source == "memory") {
    xhost::Obj data = ReadWholeFileIntoBlock(c.h, path);
    c.h.Call<void>(u, "Constructor(data as memoryblock)", data);
  } else {
    c.h.Call<void>(u, "Constructor(file as folderitem, Offset as integer)", c.h.Folder(AbsolutePath(path)), offset);
  }
  if (c.h.Get<int64_t>(u, "Handle") == 0)
    throw OperationFailure(path + ": not a zip archive, or a damaged one" +
                           (source == "file" ? std::string() : " (opened as " + source + ")") + " (UnZipKVR Handle 0)");
  return u;
}

uint64_t EntryCount(Context& c, const xhost::Obj& u, const std::string& path) {
  uint64_t count = c.h.Call<uint64_t>(u, "Count as UInt64");
  if (int64_t s = Lasterror(c, u); s != 0) throw OperationFailure(path + ": Count failed: Lasterror " + UnzipStatus(c, s));
  return count;
}

// Makes entry `index` current, walking from the first.
void GoToEntry(Context& c, const xhost::Obj& u, uint64_t index, const std::string& path) {
  const char* member = index == 0 ? "GoToFirstFile" : "GoToNextFile";
  CallPlain(c, u, member);
  if (int64_t s = Lasterror(c, u); s != 0)
    throw OperationFailure(path + ": " + member + " to entry " + std::to_string(index + 1) +
                           " failed: Lasterror " + UnzipStatus(c, s));
}

std::string EntryName(Context& c, const xhost::Obj& u) {
  return c.h.Call<xhost::Str>(u, "FileName as string").bytes();
}

// The most kvr asks for in its first read of an entry: the reader decodes
// an entry in one step when it is asked for all of it, up to this size.
constexpr uint64_t kWholeEntryRead = uint64_t{128} << 20;

// Reads the open entry to its end, handing each piece to `sink`; the first
// read asks for `first` bytes (the entry's size, when it is known and not
// too large), the others for kPieceSize. True when the data ended as it
// should: an empty piece is the end of the data or a failure to read it, and
// only the end of the data leaves EOF at 1.
template <typename Sink>
bool ReadEntry(Context& c, const xhost::Obj& u, Sink&& sink, uint64_t first) {
  for (uint64_t request = std::max<uint64_t>(first, kPieceSize);; request = kPieceSize) {
    xhost::Str piece = c.h.Call<xhost::Str>(u, kReadCurrentFile, static_cast<int64_t>(request));
    const std::string_view bytes = piece.view();
    if (bytes.empty()) break;
    sink(bytes);
  }
  return c.h.Call<int64_t>(u, "EOF as integer") == 1;
}

void OpenEntry(Context& c, const xhost::Obj& u, const ParsedArgs& args) {
  if (args.HasValue("P"))
    c.h.Call<void>(u, "OpenCurrentFile(password as string)", c.h.Str(args.Value("P"), kEncodingUnknown));
  else
    CallPlain(c, u, "OpenCurrentFile");
}

// Whether the current entry is encrypted, and its uncompressed size when
// that is small enough to be read in one step (else 0).
bool CurrentIsEncrypted(Context& c, const xhost::Obj& u, uint64_t* wholeSize) {
  xhost::Obj info = c.h.Call<xhost::Obj>(u, "FileInfo as UnZipFileInfoKVR");
  *wholeSize = 0;
  if (!info) return false;
  const uint64_t size = c.h.Get<uint64_t>(info, "UncompressedSize");
  if (size <= kWholeEntryRead) *wholeSize = size;
  return (c.h.Get<uint32_t>(info, "Flag") & 1) != 0;
}

// Opens the current entry, reads it through `sink` and closes it. Returns
// "" when all went well, otherwise what went wrong in a reader's words, with
// the member and status after it for those who want them.
template <typename Sink>
std::string ReadWholeEntry(Context& c, const xhost::Obj& u, const ParsedArgs& args, Sink&& sink) {
  const bool password = args.HasValue("P");
  uint64_t wholeSize = 0;
  const bool encrypted = CurrentIsEncrypted(c, u, &wholeSize);
  OpenEntry(c, u, args);
  if (int64_t s = Lasterror(c, u); s != 0) {
    std::string why = !encrypted ? "cannot open the entry" : password ? "wrong password" : "encrypted: give -P PASSWORD";
    return why + " (OpenCurrentFile: Lasterror " + UnzipStatus(c, s) + ")";
  }
  bool whole = ReadEntry(c, u, sink, wholeSize);
  int64_t readStatus = Lasterror(c, u);
  CallPlain(c, u, "CloseCurrentFile");
  int64_t closeStatus = Lasterror(c, u);
  if (!whole) {
    std::string why = encrypted && password ? "data error (wrong password or corrupt entry)"
                      : encrypted           ? "encrypted: give -P PASSWORD"
                                            : "data error (corrupt entry)";
    return why + (readStatus != 0 ? " (ReadCurrentFile: Lasterror " + UnzipStatus(c, readStatus) + ")"
                                  : std::string(" (ReadCurrentFile stopped before the end of the data)"));
  }
  if (closeStatus == -105) {
    return std::string(encrypted && password ? "CRC mismatch (wrong password?)" : "CRC mismatch") +
           " (CloseCurrentFile: Lasterror " + UnzipStatus(c, closeStatus) + ")";
  }
  if (closeStatus != 0) return "cannot finish the entry (CloseCurrentFile: Lasterror " + UnzipStatus(c, closeStatus) + ")";
  return {};
}

const char* MethodName(uint32_t method, uint32_t flag, char* buf, size_t size) {
  if (method == 0) return "Stored";
  if (method == 8) {
    static const char* kinds[] = {"Defl:N", "Defl:X", "Defl:F", "Defl:S"};
    return kinds[(flag >> 1) & 3];
  }
  std::snprintf(buf, size, "Unk:%03u", method);
  return buf;
}

int Ratio(uint64_t compressed, uint64_t uncompressed) {
  if (uncompressed == 0) return 0;
  double r = 100.0 * (1.0 - static_cast<double>(compressed) / static_cast<double>(uncompressed));
  return r < 0 ? static_cast<int>(r - 0.5) : static_cast<int>(r + 0.5);
}

// An entry as ExtractFiles will write it, for saying afterwards which
// entries did not reach the disk.
struct PlannedEntry {
  std::string name;     // as stored
  std::string target;   // where it goes, or empty when nothing is made for it
  bool folder = false;  // a folder entry
  bool refused = false;  // the name leads outside the destination
  bool existed = false;  // something was at the target before the call
  bool skip = false;     // an existing file left alone (no -o)
  uint64_t size = 0;
  time_t modified = 0;  // the entry's date, local time
  std::string key;      // DiskKey of its name on disk
  bool shared = true;   // another entry may have that name too (or its place cannot be told)
};

bool LeadsOutside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = name.find_first_of("/\\", i);
    if (end == std::string::npos) end = name.size();
    if (name.compare(i, end - i, "..") == 0 && end - i == 2) return true;
    i = end + 1;
  }
  return false;
}

// The name ExtractFiles gives an entry on disk: FileName's text, except
// that on Windows, where names are text, one not tagged UTF-8 is read in
// code page 437.
std::string DiskName(Context& c, const xhost::Obj& u, const std::string& bytes) {
#if defined(_WIN32)
  if (c.h.Call<xhost::Str>(u, "FileName as string").encoding() == kEncodingUTF8) return bytes;
  static const char16_t kHigh[128] = {
      0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
      0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xA2, 0xA3, 0xA5, 0x20A7, 0x192,
      0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0x2310, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
      0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D,
      0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554,
      0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553,
      0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x3B1, 0xDF, 0x393, 0x3C0,
      0x3A3, 0x3C3, 0xB5, 0x3C4, 0x3A6, 0x398, 0x3A9, 0x3B4, 0x221E, 0x3C6, 0x3B5, 0x2229, 0x2261, 0xB1,
      0x2265, 0x2264, 0x2320, 0x2321, 0xF7, 0x2248, 0xB0, 0x2219, 0xB7, 0x221A, 0x207F, 0xB2, 0x25A0, 0xA0};
  std::u16string wide;
  for (unsigned char ch : bytes) wide += ch < 0x80 ? char16_t{ch} : kHigh[ch - 0x80];
  return Utf8(std::filesystem::path(wide));
#else
  (void)c;
  (void)u;
  return bytes;
#endif
}

// A key for a name on disk that two names share wherever a file system may
// take them for the same name (ASCII letters in either case, other letters
// in any case or form, trailing dots and spaces); empty for a name whose
// place cannot be told from its text alone ("." and ".." components, empty
// ones, "~" that may stand for a short name).
std::string DiskKey(std::string name) {
  for (char& ch : name)
    if (ch == '\\') ch = '/';
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name.find('~') != std::string::npos) return {};
  std::string key;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = name.find('/', i);
    if (end == std::string::npos) end = name.size();
    size_t n = end - i;
    while (n > 0 && (name[i + n - 1] == '.' || name[i + n - 1] == ' ')) --n;
    if (n == 0) return {};  // empty, ".", "..", or dots and spaces only
    bool wide = false;
    for (size_t k = i; k < i + n; ++k) {
      const auto b = static_cast<unsigned char>(name[k]);
      if (b >= 0x80) {
        if (!wide) key += '\x80';
        wide = true;
        continue;
      }
      wide = false;
      key += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);  // ASCII only, whatever the locale
    }
    key += '/';
    i = end + 1;
  }
  return key;
}

// `empty`: the destination held nothing before the call, so no entry's
// target can be there already (nothing is looked up on disk). `only`: the
// entries to plan, when not all.
std::vector<PlannedEntry> PlanExtraction(Context& c, const xhost::Obj& u, uint64_t count, const std::string& path,
                                         const std::string& dest, bool withoutPath, bool overwrite, bool empty,
                                         const std::vector<bool>* only = nullptr) {
  std::vector<PlannedEntry> plan;
  plan.reserve(static_cast<size_t>(count));
  PathExaminer examiner;
  // mktime reads the zone file on every call: its answer is kept for each
  // hour asked about, within which the zone's offset does not change.
  std::map<int64_t, time_t> hours;
  for (uint64_t i = 0; i < count; ++i) {
    GoToEntry(c, u, i, path);
    if (only && !(*only)[i]) continue;
    PlannedEntry e;
    e.name = EntryName(c, u);
    xhost::Obj info = c.h.Call<xhost::Obj>(u, "FileInfo as UnZipFileInfoKVR");
    if (info) e.size = c.h.Get<uint64_t>(info, "UncompressedSize");
    std::string name = DiskName(c, u, e.name);
    for (char& ch : name)
      if (ch == '\\') ch = '/';
    e.folder = !name.empty() && name.back() == '/';
    if (withoutPath) {
      if (e.folder) continue;  // folders are passed over, as asked
      size_t slash = name.rfind('/');
      name = slash == std::string::npos ? name : name.substr(slash + 1);
      if (name.empty() || name == "..") e.refused = true;
    } else if (LeadsOutside(name)) {
      e.refused = true;
    }
    e.key = DiskKey(name);
    if (!e.refused) {
      while (!name.empty() && name.back() == '/') name.pop_back();  // Windows' stat takes no trailing "/"
      e.target = dest + "/" + name;
      FileStatus st;
      e.existed = !empty && examiner.Stat(e.target, &st);
      e.skip = e.existed && !e.folder && !overwrite;
    }
    // The date tells afterwards whether a file that was there was replaced,
    // so only for those.
    if (info && e.existed) {
      struct tm t {};
      t.tm_year = static_cast<int>(c.h.Get<int64_t>(info, "Year")) - 1900;
      t.tm_mon = static_cast<int>(c.h.Get<int64_t>(info, "Month"));
      t.tm_mday = static_cast<int>(c.h.Get<int64_t>(info, "Day"));
      t.tm_hour = static_cast<int>(c.h.Get<int64_t>(info, "Hour"));
      t.tm_min = static_cast<int>(c.h.Get<int64_t>(info, "Minute"));
      t.tm_sec = static_cast<int>(c.h.Get<int64_t>(info, "Second"));
      t.tm_isdst = -1;
      const int64_t hour = ((int64_t{t.tm_year} * 12 + t.tm_mon) * 31 + t.tm_mday) * 24 + t.tm_hour;
      auto known = hours.find(hour);
      if (known == hours.end()) {
        struct tm start = t;
        start.tm_min = start.tm_sec = 0;
        known = hours.emplace(hour, std::mktime(&start)).first;
      }
      e.modified = known->second == static_cast<time_t>(-1) ? known->second
                                                             : known->second + t.tm_min * 60 + t.tm_sec;
    }
    plan.push_back(std::move(e));
  }
  return plan;
}

// Which names on disk may meet another's: each key (DiskKey; null for an
// entry that puts nothing on disk) that another has too, and each empty one
// (a name whose place cannot be told). *any tells whether there is one.
std::vector<bool> MayMeet(const std::vector<const std::string*>& keys, bool* any) {
  std::vector<bool> meets(keys.size());
  std::unordered_map<std::string_view, size_t> first;  // key -> the first entry with it
  first.reserve(keys.size());
  *any = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) continue;
    if (keys[i]->empty()) {
      meets[i] = *any = true;
      continue;
    }
    auto [at, added] = first.emplace(*keys[i], i);
    if (!added) meets[at->second] = meets[i] = *any = true;
  }
  return meets;
}

// Marks each planned entry whose name on disk may meet another's as shared.
void MarkShared(std::vector<PlannedEntry>* plan) {
  std::vector<const std::string*> keys;
  keys.reserve(plan->size());
  for (const PlannedEntry& e : *plan) keys.push_back(&e.key);
  bool any = false;
  const std::vector<bool> meets = MayMeet(keys, &any);
  for (size_t i = 0; i < plan->size(); ++i) (*plan)[i].shared = meets[i];
}

// The entries whose name on disk may meet another's, read from the
// archive; *any tells whether there is one.
std::vector<bool> SharedNames(Context& c, const xhost::Obj& u, uint64_t count, const std::string& path,
                              bool withoutPath, bool* any) {
  std::vector<std::string> names(static_cast<size_t>(count));
  std::vector<const std::string*> keys(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    GoToEntry(c, u, i, path);
    std::string name = DiskName(c, u, EntryName(c, u));
    if (withoutPath) {
      if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;  // folders are passed over
      size_t slash = name.find_last_of("/\\");
      if (slash != std::string::npos) name = name.substr(slash + 1);
    }
    names[i] = DiskKey(std::move(name));
    keys[i] = &names[i];
  }
  return MayMeet(keys, any);
}

// Empty when the entry's file or folder is on disk as the entry says, or
// was left alone on purpose; otherwise what is wrong with it.
std::string CheckExtracted(const PlannedEntry& e, PathExaminer& examiner) {
  if (e.skip) return {};
  FileStatus st;
  if (!examiner.Stat(e.target, &st)) return "no file was made";
  if (e.folder) return st.directory ? std::string() : "something other than a folder is in its place";
  if (!st.regular) return "something other than a file is in its place";
  if (st.size != e.size) return "the file holds " + std::to_string(st.size) + " of " + std::to_string(e.size) + " bytes";
  // A file that was there before and was to be replaced: replaced only if
  // it now carries the entry's date (DOS dates are to two seconds).
  if (e.existed && e.modified != static_cast<time_t>(-1) && (st.mtime > e.modified + 2 || st.mtime + 2 < e.modified))
    return "the file there is not the entry's (another date)";
  return {};
}

}  // namespace

int RunList(Context& c, const ParsedArgs& args) {
  if (args.positional.size() != 1) throw UsageFailure("needs exactly one ARCHIVE");
  const std::string path = args.positional[0];
  xhost::Obj u = OpenArchive(c, args, path);
  uint64_t count = EntryCount(c, u, path);
  std::string comment = c.h.Call<xhost::Str>(u, "Comment as string").bytes();
  bool json = args.Has("json");
  std::string out;
  if (json) {
    out = "{\"count\": " + std::to_string(count) + ", \"comment_hex\": \"" + Hex(comment) + "\", \"entries\": [";
  } else {
    out = "Archive:  " + path + "\n";
    if (!comment.empty()) out += comment + "\n";
    out += " Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
           "--------  ------  ------- ---- ---------- ----- --------  ----\n";
  }
  uint64_t totalCompressed = 0, totalUncompressed = 0;
  for (uint64_t i = 0; i < count; ++i) {
    GoToEntry(c, u, i, path);
    std::string name = EntryName(c, u);
    xhost::Obj info = c.h.Call<xhost::Obj>(u, "FileInfo as UnZipFileInfoKVR");
    if (!info) throw OperationFailure(path + ": FileInfo gave nil for entry " + std::to_string(i + 1));
    uint64_t compressed = c.h.Get<uint64_t>(info, "CompressedSize");
    uint64_t uncompressed = c.h.Get<uint64_t>(info, "UncompressedSize");
    uint32_t crc = c.h.Get<uint32_t>(info, "CRC");
    uint32_t method = c.h.Get<uint32_t>(info, "CompressionMethod");
    uint32_t flag = c.h.Get<uint32_t>(info, "Flag");
    totalCompressed += compressed;
    totalUncompressed += uncompressed;
    char line[512];
    if (json) {
      auto field = [&](const char* key, uint64_t v) { out += std::string(", \"") + key + "\": " + std::to_string(v); };
      if (i) out += ", ";
      out += "{\"name\": " + JsonString(name) + ", \"name_hex\": \"" + Hex(name) + "\"";
      field("compressed", compressed);
      field("uncompressed", uncompressed);
      field("crc", crc);
      field("method", method);
      field("flag", flag);
      field("dosdate", c.h.Get<uint32_t>(info, "DosDate"));
      field("version", c.h.Get<uint32_t>(info, "Version"));
      field("version_needed", c.h.Get<uint32_t>(info, "VersionNeeded"));
      field("internal_fa", c.h.Get<uint32_t>(info, "InternalFileAttributes"));
      field("external_fa", c.h.Get<uint32_t>(info, "ExternalFileAttributes"));
      out += "}";
    } else {
      char methodBuf[16];
      std::snprintf(line, sizeof line, "%8llu  %-6s %8llu %3d%% %04lld-%02lld-%02lld %02lld:%02lld %08x  ",
                    static_cast<unsigned long long>(uncompressed), MethodName(method, flag, methodBuf, sizeof methodBuf),
                    static_cast<unsigned long long>(compressed), Ratio(compressed, uncompressed),
                    static_cast<long long>(c.h.Get<int64_t>(info, "Year")),
                    static_cast<long long>(c.h.Get<int64_t>(info, "Month") + 1),
                    static_cast<long long>(c.h.Get<int64_t>(info, "Day")),
                    static_cast<long long>(c.h.Get<int64_t>(info, "Hour")),
                    static_cast<long long>(c.h.Get<int64_t>(info, "Minute")), crc);
      out += line + name + "\n";
    }
    if (out.size() > kPieceSize) {
      WritePiece(stdout, out, "standard output");
      out.clear();
    }
  }
  if (json) {
    out += "]}\n";
  } else {
    char line[256];
    std::snprintf(line, sizeof line,
                  "--------          -------  ---                            -------\n"
                  "%8llu         %8llu %3d%%                            %llu %s\n",
                  static_cast<unsigned long long>(totalUncompressed), static_cast<unsigned long long>(totalCompressed),
                  Ratio(totalCompressed, totalUncompressed), static_cast<unsigned long long>(count),
                  count == 1 ? "file" : "files");
    out += line;
  }
  WritePiece(stdout, out, "standard output");
  CallPlain(c, u, "Close");
  return kExitOk;
}

int RunTest(Context& c, const ParsedArgs& args) {
  if (args.positional.size() != 1) throw UsageFailure("needs exactly one ARCHIVE");
  const std::string path = args.positional[0];
  if (!args.HasValue("source") && IsGzipFile(path)) return TestGzipFile(c, args, path);
  xhost::Obj u = OpenArchive(c, args, path);
  uint64_t count = EntryCount(c, u, path);
  uint64_t failed = 0;
  for (uint64_t i = 0; i < count; ++i) {
    GoToEntry(c, u, i, path);
    std::string name = EntryName(c, u);
    std::string problem = ReadWholeEntry(c, u, args, [](std::string_view) {});
    if (problem.empty()) {
      std::printf("    testing: %-40s  OK\n", name.c_str());
    } else {
      std::printf("    testing: %-40s  FAILED %s\n", name.c_str(), problem.c_str());
      failed++;
    }
  }
  CallPlain(c, u, "Close");
  if (failed) {
    std::printf("%llu of %llu entries failed in %s\n", static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(count), path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "kvr test: %s: %llu of %llu entries failed\n", path.c_str(),
                 static_cast<unsigned long long>(failed), static_cast<unsigned long long>(count));
    return kExitFailed;
  }
  std::printf("No errors detected in compressed data of %s.\n", path.c_str());
  return kExitOk;
}

// LocateFile refuses names of 256 bytes or more (UnzipParameterError); such an
// entry is found by walking the directory and comparing each FileName as
// LocateFile would. True when it is now the current entry.
bool FindByWalking(Context& c, xhost::Obj& u, const std::string& entry, int64_t caseSensitive) {
  xhost::Str wanted = c.h.Str(entry, kEncodingUTF8);
  for (CallPlain(c, u, "GoToFirstFile"); Lasterror(c, u) == 0; CallPlain(c, u, "GoToNextFile")) {
    xhost::Str name = c.h.Call<xhost::Str>(u, "FileName as string");
    if (c.h.CallShared<int64_t>("UnZipKVR",
                                "CompareFileNames(filename1 as string, filename2 as string, CaseSensitive as integer) "
                                "as integer",
                                name, wanted, caseSensitive) == 0)
      return true;
  }
  return false;
}

int RunCat(Context& c, const ParsedArgs& args) {
  if (args.positional.size() != 2) throw UsageFailure("needs ARCHIVE and ENTRY");
  const std::string path = args.positional[0];
  const std::string entry = args.positional[1];
  xhost::Obj u = OpenArchive(c, args, path);
  int64_t caseSensitive = args.Has("i") ? 0 : 1;
  c.h.Call<void>(u, "LocateFile(filename as string, CaseSensitive as integer)", c.h.Str(entry, kEncodingUTF8),
                 caseSensitive);
  int64_t located = Lasterror(c, u);
  if (located == -102 && FindByWalking(c, u, entry, caseSensitive)) located = 0;
  if (located != 0)
    throw OperationFailure(path + ": no entry " + entry + " (LocateFile: Lasterror " + UnzipStatus(c, located) + ")");
  std::string problem =
      ReadWholeEntry(c, u, args, [&](std::string_view bytes) { WritePiece(stdout, bytes, "standard output"); });
  if (std::fflush(stdout) != 0) throw OperationFailure(std::string("standard output: ") + std::strerror(errno));
  if (!problem.empty()) throw OperationFailure(path + ": " + entry + ": " + problem);
  CallPlain(c, u, "Close");
  return kExitOk;
}

int RunExtract(Context& c, const ParsedArgs& args) {
  bool hasDest = args.HasValue("d");
  if (args.positional.empty() || args.positional.size() > (hasDest ? 1u : 2u))
    throw UsageFailure(hasDest ? "needs ARCHIVE, and no DEST beside -d" : "needs ARCHIVE and at most one DEST");
  const std::string path = args.positional[0];
  std::string destGiven = hasDest ? args.Value("d") : args.positional.size() == 2 ? args.positional[1] : ".";
  std::string dest = AbsolutePath(destGiven);
  xhost::Obj u = OpenArchive(c, args, path);
  std::error_code ec;
  fs::create_directories(FsPath(dest), ec);
  if (!fs::is_directory(FsPath(dest), ec)) throw OperationFailure(dest + ": cannot make this folder");

  // An archive without entries has nothing to extract; the call would
  // report it as a failure to find the first entry.
  uint64_t count = EntryCount(c, u, path);
  if (count == 0) {
    CallPlain(c, u, "Close");
    return kExitOk;
  }
  const bool withoutPath = args.Has("j");
  const bool overwrite = args.Has("o");
  // A setting of the whole process, served by ZipKVR among others.
  if (args.HasValue("T")) c.h.Set(c.h.New("ZipKVR"), "CompressionThreads", ParseInteger(args.Value("T"), "-T", 0, 64));
  const bool empty = fs::is_empty(FsPath(dest), ec) && !ec;
  // The progress line follows the bytes this process writes while the one
  // call runs, against the archive's total size.
  Progress progress(c, 0);
  // What was at the targets is looked at before the call; into an empty
  // destination the entries are planned only when the call's answer leaves
  // something to say.
  const bool planFirst = !empty || progress.active();
  std::vector<PlannedEntry> plan;
  if (planFirst) plan = PlanExtraction(c, u, count, path, dest, withoutPath, overwrite, empty);

  std::atomic<bool> running{true};
  std::thread watcher;
  if (progress.active()) {
    uint64_t total = 0;
    for (const PlannedEntry& e : plan) total += e.size;
    progress.SetTotal(total);
    uint64_t start = ProcessBytesWritten();
    watcher = std::thread([&progress, &running, start] {
      while (running.load()) {
        progress.Update(ProcessBytesWritten() - start, "extracting");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  xhost::Str message;
  bool ok = false;
  try {
    ok = c.h.Call<bool>(u, kExtractFiles, c.h.Folder(dest), withoutPath, overwrite,
                        c.h.Str(args.Value("P"), kEncodingUnknown), &message);
  } catch (...) {
    running = false;
    if (watcher.joinable()) watcher.join();
    throw;
  }
  running = false;
  if (watcher.joinable()) watcher.join();
  progress.Finish();
  int64_t status = Lasterror(c, u);
  std::string text = message.bytes();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!planFirst) {
    // When the call passed over no entry of those it put into an empty
    // destination, each is on disk but for those that may have the same
    // name there as another: only those are checked. Otherwise all are.
    bool any = true;
    std::vector<bool> shared;
    if (ok) shared = SharedNames(c, u, count, path, withoutPath, &any);
    if (!any) {
      CallPlain(c, u, "Close");
      return kExitOk;
    }
    plan = PlanExtraction(c, u, count, path, dest, withoutPath, overwrite, true, ok ? &shared : nullptr);
  } else if (ok) {
    // As above: when the call passed over no entry, only those whose names
    // may meet another's on disk are checked.
    MarkShared(&plan);
  }
  CallPlain(c, u, "Close");

  // The call names only the last entry it passed over; every one is named
  // here, from what is on disk now.
  uint64_t missed = 0;
  PathExaminer examiner;
  for (const PlannedEntry& e : plan) {
    if (!e.shared) continue;
    std::string why = e.refused ? "its name leads outside the destination" : CheckExtracted(e, examiner);
    if (why.empty()) continue;
    std::fprintf(stderr, "kvr extract: %s: not extracted: %s\n", e.name.c_str(), why.c_str());
    missed++;
  }
  if (!ok || missed) {
    std::string what = path + ": ";
    what += missed ? std::to_string(missed) + " of " + std::to_string(count) + " entries not extracted"
                   : std::string("extraction failed");
    what += " (ExtractFiles: Lasterror " + UnzipStatus(c, status) + (text.empty() ? "" : ", \"" + text + "\"") + ")";
    throw OperationFailure(what);
  }
  return kExitOk;
}

}  // namespace kvr

// kvr zip (ZipKVR entry by entry, ZipFileInfoKVR) and kvr compress-files
// (one CompressFiles call).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#include "tools/Commands.h"
#include "tools/Files.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZipConstructor = "Constructor(file as folderitem, append as integer = 0)";
constexpr const char* kCreateFile =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, ExtraGlobal as string, "
    "Comment as String, CompressionMethod as integer, Level as Integer, Zip64 as boolean, Raw as boolean, "
    "WindowBits as integer, MemLevel as integer, Strategy as integer, Password as string, crcForCtypting as UInt32, "
    "versionMadeBy as UInt32, flagBase as UInt32)";
constexpr const char* kCompressFiles =
    "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, Overwrite as Integer = 0, "
    "Password as string = \"\", CompressionLevel as Integer = 9, byref ErrorMessage as string) as Integer";

#if defined(_WIN32)
// Entries made on MS-DOS-style systems, zip format version 3.0: the external
// attributes are the file's DOS attributes.
constexpr uint32_t kVersionMadeBy = 30u;
#else
// Entries made on Unix, zip format version 3.0, so that readers restore the
// permissions kept in the upper half of the external attributes.
constexpr uint32_t kVersionMadeBy = (3u << 8) | 30u;
#endif
constexpr uint32_t kLanguageEncodingFlag = 1u << 11;  // names are UTF-8
constexpr uint32_t kDosReadOnlyAttribute = 0x01;
constexpr uint32_t kDosDirectoryAttribute = 0x10;
constexpr uint32_t kDosArchiveAttribute = 0x20;
// Files this close to 4 GiB go into zip64 entries as well: deflate may
// expand incompressible data slightly, and the encryption header adds 12
// bytes, either of which could push a 32-bit entry past its limit.
constexpr uint64_t kZip64Threshold = 0xFFFFFFFFull - 16 * 1024 * 1024;

struct Item {
  std::string path;   // where the file is
  std::string name;   // entry name
  bool directory;
  FileStatus st;
};

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The entry name for a path as given: relative ("/" at the start and "."
// and ".." parts dropped, so that no reader is led outside its folder) and
// with "/" between the parts.
std::string EntryName(const std::string& given) {
  std::string path = given;
#if defined(_WIN32)
  for (char& ch : path)
    if (ch == '\\') ch = '/';
  if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);  // no drive in a name
#endif
  std::string name;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    if (!part.empty() && part != "." && part != "..") {
      if (!name.empty()) name += '/';
      name += part;
    }
    i = slash + 1;
  }
  return name;
}

std::string BaseName(const std::string& path) {
  std::string p = EntryName(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

class Walker {
 public:
  Walker(bool junkPaths, std::string archiveIdentity) : junk_(junkPaths), archive_(std::move(archiveIdentity)) {}

  void Add(const std::string& path, bool given) {
    FileStatus st;
    if (!StatPath(path, &st)) {
      Warn(path + ": " + std::strerror(errno) + (given ? "" : " (left out)"));
      return;
    }
    const std::string& identity = st.identity;
    if (identity == archive_) return;
    if (st.directory) {
      // A link back to a folder being walked would never end.
      if (!walking_.insert(identity).second) {
        Warn(path + ": leads back into a folder already being added (left out)");
        return;
      }
      std::string name = EntryName(path);
      if (!junk_ && !name.empty()) items.push_back({path, name + "/", true, st});
      std::vector<std::string> children;
      std::error_code ec;
      for (fs::directory_iterator it(FsPath(path), ec), end; !ec && it != end; it.increment(ec))
        children.push_back(Utf8(it->path().filename()));
      if (ec) Warn(path + ": " + ec.message());
      std::sort(children.begin(), children.end());
      std::string prefix = path;
      if (prefix.empty() || prefix.back() != '/') prefix += '/';
      for (const auto& child : children) Add(prefix + child, false);
      walking_.erase(identity);
    } else if (st.regular) {
      std::string name = junk_ ? BaseName(path) : EntryName(path);
      if (name.empty()) {
        Warn(path + ": no name left for an entry (left out)");
        return;
      }
      items.push_back({path, name, false, st});
      total += st.size;
    } else {
      Warn(path + ": not a regular file or folder (left out)");
    }
  }

  void Warn(const std::string& text) {
    std::fprintf(stderr, "kvr zip: %s\n", text.c_str());
    warnings++;
  }

  std::vector<Item> items;
  uint64_t total = 0;
  int warnings = 0;

 private:
  bool junk_;
  std::string archive_;             // the archive being written, never added to itself
  std::set<std::string> walking_;  // the folders being walked, outermost first
};

std::string ZipStatus(Context& c, int64_t status) { return DescribeStatus(c.h, "ZipKVR", status, {"Zip"}); }

// After `step` of the entry `name`.
void CheckLasterror(Context& c, const xhost::Obj& zip, const char* step, const std::string& name) {
  int64_t status = c.h.Get<int64_t>(zip, "Lasterror");
  if (status != 0)
    throw OperationFailure(std::string(step) + " " + name + " failed: Lasterror " + ZipStatus(c, status));
}

// The entry's date (the file's modification time, local time) and attributes.
xhost::Obj MakeFileInfo(Context& c, const Item& item) {
  xhost::Obj info = c.h.New("ZipFileInfoKVR");
  struct tm t {};
  time_t mtime = item.st.mtime;
#if defined(_WIN32)
  bool local = localtime_s(&t, &mtime) == 0;
#else
  bool local = localtime_r(&mtime, &t) != nullptr;
#endif
  // Before 1980 a zip date cannot say it; the earliest one it can is used.
  if (!local || t.tm_year + 1900 < 1980) t = tm{0, 0, 0, 1, 0, 80};
  if (t.tm_year + 1900 <= 2107) {
    // As the one MS-DOS value the entry records.
    const auto field = [](int v, int shift) { return static_cast<uint32_t>(v) << shift; };
    c.h.Set(info, "DosDate",
            field(t.tm_year - 80, 25) | field(t.tm_mon + 1, 21) | field(t.tm_mday, 16) | field(t.tm_hour, 11) |
                field(t.tm_min, 5) | field(t.tm_sec / 2, 0));
  } else {
    xhost::Obj date = c.h.Date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    c.h.Call<void>(info, "SetDate(d as date)", date);
  }
#if defined(_WIN32)
  uint32_t attributes = item.directory ? kDosDirectoryAttribute : kDosArchiveAttribute;
  if (!(item.st.mode & 0200)) attributes |= kDosReadOnlyAttribute;
#else
  uint32_t attributes = (item.st.mode & 0xFFFFu) << 16;
  if (item.directory) attributes |= kDosDirectoryAttribute;
#endif
  c.h.Set(info, "ExternalFileAttributes", attributes);
  return info;
}

// CRC-32 of a file through CRC32MemoryKVR, piece by piece, for the
// encryption header that comes before the data.
uint32_t FileCrc(Context& c, const Item& item) {
  File f = OpenInput(item.path);
  uint32_t crc = 0;
  for (;;) {
    std::string_view piece = ReadPiece(f, kPieceSize, item.path);
    if (piece.empty()) break;
    xhost::Obj block = c.h.MemoryBlock(piece);
    crc = c.h.CallGlobal<uint32_t>(
        "CRC32MemoryKVR(crc as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32", crc,
        block, int64_t{0}, static_cast<int64_t>(piece.size()));
  }
  return crc;
}

// Files up to this size are read whole and deflated in one call before
// their entry is made, so that one that deflate would only make larger is
// stored instead.
constexpr uint64_t kWholeFileLimit = 8u << 20;

// One entry through CreateFile with every parameter given.
void CreateEntry(Context& c, const xhost::Obj& zip, const Item& item, int64_t method, int64_t level, bool raw,
                 const std::string& password, uint32_t crcForCrypting) {
  xhost::Obj info = MakeFileInfo(c, item);
  bool zip64 = !item.directory && item.st.size >= kZip64Threshold;
  uint32_t flags = IsAscii(item.name) ? 0 : kLanguageEncodingFlag;
  xhost::Str name = c.h.Str(item.name, kEncodingUTF8);
  xhost::Str pw;
  if (!password.empty()) pw = c.h.Str(password, kEncodingUnknown);
  c.h.Call<void>(zip, kCreateFile, name, info, nullptr, nullptr, nullptr, method, level, zip64, raw, int64_t{-15},
                 int64_t{8}, int64_t{0}, pw, crcForCrypting, kVersionMadeBy, flags);
  CheckLasterror(c, zip, "CreateFile", item.name);
}

// A stored entry of bytes held whole.
void StoreWhole(Context& c, const xhost::Obj& zip, const Item& item, const xhost::Str& whole) {
  CreateEntry(c, zip, item, 0, 0, false, {}, 0);
  c.h.Call<void>(zip, "Write(data as string)", whole);
  CheckLasterror(c, zip, "Write", item.name);
  CallPlain(c, zip, "CloseFile");
  CheckLasterror(c, zip, "CloseFile", item.name);
}

// A file read whole and stored.
void StoreWholeFile(Context& c, const xhost::Obj& zip, const Item& item, File& in) {
  std::string data;
  for (;;) {
    std::string_view piece = ReadPiece(in, kPieceSize, item.path);
    if (piece.empty()) break;
    data += piece;
  }
  StoreWhole(c, zip, item, c.h.StrFrom(std::move(data), kEncodingUnknown));
}

// A file read whole: deflated in one call and written as raw deflate data
// when that is smaller, stored otherwise.
void AddWholeFile(Context& c, const xhost::Obj& zip, const Item& item, File& in, int level) {
  std::string data;
  for (;;) {
    std::string_view piece = ReadPiece(in, kPieceSize, item.path);
    if (piece.empty()) break;
    data += piece;
  }
  xhost::Str whole = c.h.Str(data, kEncodingUnknown);
  uint32_t crc = c.h.CallGlobal<uint32_t>("CRC32StringKVR(crc as UInt32, buf as string) as UInt32", uint32_t{0}, whole);
  int64_t error = 0;
  std::string stream =
      c.h.CallGlobal<xhost::Str>("CompressZLibKVR(buf as string, level as integer, byref error as integer) as string",
                                 whole, static_cast<int64_t>(level), &error)
          .bytes();
  // A zlib stream is two bytes of header, the deflate data and four bytes
  // of Adler-32.
  bool deflated = error == 0 && stream.size() >= 6 && stream.size() - 6 < data.size();
  if (deflated) {
    CreateEntry(c, zip, item, 8, level, true, {}, 0);
    c.h.Call<void>(zip, "Write(data as string)", c.h.Str(stream.substr(2, stream.size() - 6), kEncodingUnknown));
    CheckLasterror(c, zip, "Write", item.name);
    c.h.Call<void>(zip, "CloseFileRaw(UncompressedSize as integer, CRC32 as integer)",
                   static_cast<int64_t>(data.size()), static_cast<int64_t>(crc));
    CheckLasterror(c, zip, "CloseFileRaw", item.name);
    return;
  }
  StoreWhole(c, zip, item, whole);
}

// The entry name CompressFiles makes of a list name: a drive and leading
// separators dropped, and the parts "", "." and "..", with "/" and "\\"
// both parting names.
std::string ListedEntryName(const std::string& listed) {
  std::string_view rest = listed;
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') rest.remove_prefix(2);
  std::string name;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = rest.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(i, end - i);
    if (!part.empty() && part != "." && part != "..") {
      if (!name.empty()) name += rest[i - 1];
      name += part;
    }
    i = end + 1;
  }
  return name;
}

// Small files deflated all at once, on the plugin's threads, by one
// CompressFiles call into an archive of their own. Their entries are then
// copied as they are (raw) into the archive being written, in the walk's
// order and with the walk's names, dates and permissions: the archive is
// the one that deflating file by file would make. A file the call could not
// add, or one that changed meanwhile, is simply not found here and goes the
// usual way.
class DeflatedBatch {
 public:
  DeflatedBatch(Context& c, const std::vector<const Item*>& files, int level, const std::string& near)
      : c_(c), pending_(near + ".batch") {
    std::vector<std::string> names;
    for (const Item* item : files) {
      names.push_back(AbsolutePath(item->path));
      entryNames_.emplace(item, ListedEntryName(names.back()));
    }
    xhost::Str message;
    c.h.CallShared<int64_t>("ZipKVR", kCompressFiles, c.h.Folder(pending_.path()), nullptr,
                            c.h.StringArray(names, kEncodingUTF8), int64_t{0}, c.h.Str(""),
                            static_cast<int64_t>(level), &message);
    FILE* made = OpenFile(pending_.path(), "rb");
    if (!made) return;
    std::fclose(made);
    u_ = c.h.New("UnZipKVR");
    c.h.Call<void>(u_, "Constructor(file as folderitem)", c.h.Folder(pending_.path()));
    if (c.h.Get<int64_t>(u_, "Handle") == 0) return;
    CallPlain(c, u_, "GoToFirstFile");
    current_ = c.h.Get<int64_t>(u_, "Lasterror") == 0;
  }

  ~DeflatedBatch() {
    if (u_) CallPlain(c_, u_, "Close");
  }

  // The batch's next entry, when it is this file's: written into `zip`
  // (raw, or stored when deflating did not make it smaller) and true.
  // False, and nothing written, otherwise.
  bool Write(const xhost::Obj& zip, const Item& item, int level) {
    if (!current_) return false;
    xhost::Obj info = c_.h.Call<xhost::Obj>(u_, "FileInfo as UnZipFileInfoKVR");
    if (!info || c_.h.Get<uint64_t>(info, "UncompressedSize") != item.st.size ||
        c_.h.Get<uint32_t>(info, "CompressionMethod") != 8 ||
        c_.h.Call<xhost::Str>(u_, "FileName as string").bytes() != entryNames_.at(&item))
      return false;
    const uint64_t compressed = c_.h.Get<uint64_t>(info, "CompressedSize");
    const uint32_t crc = c_.h.Get<uint32_t>(info, "CRC");
    if (compressed >= item.st.size) {
      // What deflating alone would have stored.
      File in = OpenInput(item.path);
      StoreWholeFile(c_, zip, item, in);
    } else {
      int64_t method = 0, entryLevel = 0;
      c_.h.Call<void>(u_, "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean)", &method,
                      &entryLevel, true);
      if (int64_t s = c_.h.Get<int64_t>(u_, "Lasterror"); s != 0)
        throw OperationFailure("reading the deflated " + item.name + " back failed: Lasterror " + std::to_string(s));
      CreateEntry(c_, zip, item, 8, level, true, {}, 0);
      uint64_t copied = 0;
      while (copied < compressed) {
        const uint64_t left = compressed - copied;
        xhost::Str piece = c_.h.Call<xhost::Str>(u_, "ReadCurrentFile(size as integer) as string",
                                                 static_cast<int64_t>(std::min<uint64_t>(left, kPieceSize)));
        const size_t n = piece.bytes().size();
        if (n == 0) break;
        copied += n;
        c_.h.Call<void>(zip, "Write(data as string)", piece);
        CheckLasterror(c_, zip, "Write", item.name);
      }
      CallPlain(c_, u_, "CloseCurrentFile");
      if (copied != compressed)
        throw OperationFailure("reading the deflated " + item.name + " back stopped after " + std::to_string(copied) +
                               " of " + std::to_string(compressed) + " bytes");
      c_.h.Call<void>(zip, "CloseFileRaw(UncompressedSize as integer, CRC32 as integer)",
                      static_cast<int64_t>(item.st.size), static_cast<int64_t>(crc));
      CheckLasterror(c_, zip, "CloseFileRaw", item.name);
    }
    CallPlain(c_, u_, "GoToNextFile");
    current_ = c_.h.Get<int64_t>(u_, "Lasterror") == 0;
    return true;
  }

 private:
  Context& c_;
  PendingFile pending_;  // never committed: removed at the end
  std::unordered_map<const Item*, std::string> entryNames_;  // the name each file's entry has in the batch
  xhost::Obj u_;
  bool current_ = false;
};

// The processors kvr may run on: those of its affinity mask where the
// system tells, so that a run pinned to one core knows it.
unsigned UsableProcessors() {
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
#elif defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// A folder, or a file moved piece by piece through Write.
void AddStreamed(Context& c, const xhost::Obj& zip, const Item& item, File& in, int level, const std::string& password,
                 uint64_t& done, Progress& progress) {
  bool encryptThis = !password.empty() && !item.directory;
  uint32_t crc = encryptThis ? FileCrc(c, item) : 0;
  int64_t method = item.directory || level == 0 ? 0 : 8;
  CreateEntry(c, zip, item, method, item.directory ? 0 : level, false, encryptThis ? password : std::string(), crc);
  while (in) {
    std::string_view piece = ReadPiece(in, kPieceSize, item.path);
    if (piece.empty()) break;
    c.h.Call<void>(zip, "Write(data as string)", c.h.Str(piece, kEncodingUnknown));
    CheckLasterror(c, zip, "Write", item.name);
    if (item.st.size > kWholeFileLimit) {
      done += piece.size();
      progress.Update(done, item.name);
    }
  }
  CallPlain(c, zip, "CloseFile");
  CheckLasterror(c, zip, "CloseFile", item.name);
}

// A byte-for-byte copy, for adding a new archive after an existing file's
// end without touching the file itself.
void CopyWholeFile(const std::string& from, const std::string& to) {
  File in = OpenInput(from);
  FILE* raw = OpenFile(to, "wb");
  if (!raw) throw OperationFailure(to + ": " + std::strerror(errno));
  File out(raw, true);
  for (;;) {
    std::string_view piece = ReadPiece(in, kPieceSize, from);
    if (piece.empty()) break;
    WritePiece(out.get(), piece, to);
  }
  if (!out.Close()) throw OperationFailure(to + ": write error: " + std::strerror(errno));
}

}  // namespace

int RunZip(Context& c, const ParsedArgs& args) {
  if (args.positional.size() < 2) throw UsageFailure("needs ARCHIVE and at least one PATH");
  const std::string archive = args.positional[0];
  const bool toStdout = archive == "-";
  int64_t append = args.HasValue("A") ? ParseInteger(args.Value("A"), "-A", 0, 2) : 0;
  if (toStdout && append != 0) throw UsageFailure("-A 1 and -A 2 need an ARCHIVE file, not standard output");
  int level = args.level < 0 ? 6 : args.level;
  const int64_t threads = args.HasValue("T") ? ParseInteger(args.Value("T"), "-T", 0, 64) : 0;
  bool junk = args.Has("j");
  bool encrypt = args.HasValue("P");
  std::string password = args.Value("P");
  if (encrypt && password.empty()) throw UsageFailure("-P needs a password that is not empty");
  if (encrypt && password.find('\0') != std::string::npos) throw UsageFailure("the password holds a zero byte");

  FileStatus archiveStatus;
  bool archiveExists = !toStdout && StatPath(archive, &archiveStatus);
  Walker walker(junk, archiveExists ? archiveStatus.identity : "");
  for (size_t i = 1; i < args.positional.size(); ++i) walker.Add(args.positional[i], true);
  if (walker.items.empty()) throw OperationFailure(archive + ": nothing to do: no file or folder to add");

  // A new archive is made under a temporary name and takes the archive's
  // name only once it is whole; a failure or an interruption leaves what
  // was there as it was. Adding to an archive works in place: on failure
  // ZipKVR puts the archive's old directory back.
  std::optional<PendingFile> pending;
  std::string target = archive;
  if (toStdout) {
    pending.emplace(Utf8(fs::temp_directory_path() / "kvr-stdout.zip"));
    target = pending->path();
  } else if (append != 2) {
    pending.emplace(AbsolutePath(archive));
    target = pending->path();
    if (append == 1 && archiveExists) CopyWholeFile(archive, target);
  }
  xhost::Obj zip = c.h.New("ZipKVR", kZipConstructor, c.h.Folder(AbsolutePath(target)), append);
  if (c.h.Get<int64_t>(zip, "Handle") == 0)
    throw OperationFailure(archive + ": cannot open the archive for writing (ZipKVR Handle 0, append mode " +
                           std::to_string(append) + ")");

  c.h.Set(zip, "CompressionThreads", threads);
  // The small files are deflated first, all at once, when there is more
  // than one thread to do it; with one, file by file costs less.
  std::vector<const Item*> small;
  if (!encrypt && level > 0 && (threads > 1 || (threads == 0 && UsableProcessors() > 1)))
    for (const Item& item : walker.items)
      if (!item.directory && item.st.size <= kWholeFileLimit) small.push_back(&item);
  std::optional<DeflatedBatch> batch;
  if (small.size() > 1) batch.emplace(c, small, level, target);

  Progress progress(c, walker.total);
  uint64_t done = 0;
  std::string failure;
  for (const Item& item : walker.items) {
    if (batch && !item.directory && item.st.size <= kWholeFileLimit && !encrypt && level > 0) {
      try {
        if (batch->Write(zip, item, level)) {
          done += item.st.size;
          progress.Update(done, item.name);
          continue;
        }
      } catch (const OperationFailure& e) {
        failure = e.what();
        break;
      }
    }
    // The data is opened before the entry, so that an unreadable file is
    // left out with a warning and leaves no empty entry behind.
    File in;
    if (!item.directory) {
      try {
        in = OpenInput(item.path);
      } catch (const OperationFailure& e) {
        walker.Warn(std::string(e.what()) + " (left out)");
        continue;
      }
    }
    try {
      uint64_t size = item.directory ? 0 : item.st.size;
      if (!item.directory && !encrypt && level > 0 && size <= kWholeFileLimit) {
        AddWholeFile(c, zip, item, in, level);
      } else {
        AddStreamed(c, zip, item, in, level, encrypt ? password : std::string(), done, progress);
      }
      if (!item.directory && size <= kWholeFileLimit) {
        done += size;
        progress.Update(done, item.name);
      }
    } catch (const OperationFailure& e) {
      failure = e.what();
      break;
    }
  }
  progress.Finish();
  // Without -z, no comment of our own: an archive added to keeps the one it had.
  if (args.HasValue("z"))
    c.h.Call<void>(zip, "Close(GlobalComment as string=\"\")", c.h.Str(args.Value("z")));
  else
    c.h.Call<void>(zip, "Close(GlobalComment as string=\"\")", nullptr);
  int64_t closeStatus = c.h.Get<int64_t>(zip, "Lasterror");
  if (!failure.empty()) throw OperationFailure(archive + ": " + failure);
  if (closeStatus != 0) throw OperationFailure(archive + ": Close failed: Lasterror " + ZipStatus(c, closeStatus));
  if (toStdout) {
    File whole = OpenInput(target);
    for (;;) {
      std::string_view piece = ReadPiece(whole, kPieceSize, target);
      if (piece.empty()) break;
      WritePiece(stdout, piece, "standard output");
    }
    if (std::fflush(stdout) != 0) throw OperationFailure(std::string("standard output: ") + std::strerror(errno));
  } else if (pending && !pending->Commit()) {
    throw OperationFailure(archive + ": cannot put the new archive in place: " + std::strerror(errno));
  }
  return walker.warnings ? kExitFailed : kExitOk;
}

int RunCompressFiles(Context& c, const ParsedArgs& args) {
  if (args.positional.size() < 3) throw UsageFailure("needs ARCHIVE, SOURCEFOLDER and at least one NAME");
  int64_t mode = args.HasValue("mode") ? ParseInteger(args.Value("mode"), "--mode", 0, 2) : 0;
  int64_t level = args.level < 0 ? 9 : args.level;
  const int64_t threads = args.HasValue("T") ? ParseInteger(args.Value("T"), "-T", 0, 64) : -1;
  // The call takes a relative archive path relative to SOURCEFOLDER, so
  // that path goes in absolute.
  std::string archive = AbsolutePath(args.positional[0]);
  std::string source = AbsolutePath(args.positional[1]);
  std::error_code ec;
  if (!fs::is_directory(FsPath(source), ec)) throw OperationFailure(args.positional[1] + ": not a folder");
  std::vector<std::string> names(args.positional.begin() + 2, args.positional.end());
  std::string pathForCheck = archive.find('.') == std::string::npos ? archive + ".zip" : archive;
  bool existed = fs::exists(FsPath(pathForCheck), ec);

  // The call names only the last file it could not add; every one is
  // named here: a listed name that is not a readable file.
  std::vector<std::string> unreadable;
  for (const std::string& name : names) {
    std::string file = source + "/" + name;
    FileStatus st;
    if (!StatPath(file, &st)) {
      unreadable.push_back(name + ": " + std::strerror(errno));
    } else if (!st.regular) {
      unreadable.push_back(name + ": not a regular file");
    } else if (FILE* f = OpenFile(file, "rb")) {
      std::fclose(f);
    } else {
      unreadable.push_back(name + ": " + std::strerror(errno));
    }
  }

  if (threads >= 0) c.h.Set(c.h.New("ZipKVR"), "CompressionThreads", threads);
  xhost::Str message;
  int64_t status = c.h.CallShared<int64_t>("ZipKVR", kCompressFiles, c.h.Folder(archive), c.h.Folder(source),
                                           c.h.StringArray(names, kEncodingUTF8), mode,
                                           c.h.Str(args.Value("P"), kEncodingUnknown), level, &message);
  std::string text = message.bytes();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (mode == 0 && existed) {
    std::fprintf(stderr, "kvr compress-files: %s exists and was left untouched (--mode 0)\n", pathForCheck.c_str());
    return kExitOk;
  }
  for (const std::string& line : unreadable)
    std::fprintf(stderr, "kvr compress-files: %s (not added)\n", line.c_str());
  if (status != 0 || !unreadable.empty())
    throw OperationFailure(pathForCheck + ": " +
                           (unreadable.empty() ? std::string("CompressFiles failed")
                                               : std::to_string(unreadable.size()) + " of " +
                                                     std::to_string(names.size()) + " files not added") +
                           " (CompressFiles returned " + ZipStatus(c, status) + (text.empty() ? "" : ", \"" + text + "\"") +
                           ")");
  if (!text.empty()) std::fprintf(stderr, "kvr compress-files: %s\n", text.c_str());
  return kExitOk;
}

}  // namespace kvr

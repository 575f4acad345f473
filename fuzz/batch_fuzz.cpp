// CompressFiles and ExtractFiles over fuzzed name lists, in a sandbox: names
// built from the source tree's own parts, "..", ".", empty parts, both
// separators, drive and root prefixes, links and raw bytes; every overwrite
// mode, levels and passwords; the archive beside the sources or among them.
// Nothing outside the archive's folder and the destination may change, a
// link planted in the destination is never followed, and every plainly named
// source file comes back out with its bytes.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "fuzz/FuzzHost.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCompress =
    "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
    "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
    "byref ErrorMessage as string) as Integer";
constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, "
    "Overwrite as Boolean = false, Password as String = \"\", byref ErrorMessage as String) as boolean";

// The source files whose names are plain: each comes back out as it went in.
const std::map<std::string, std::string> kPlain = {
    {"a.txt", "alpha\n"}, {"dir/b.txt", "bravo bravo bravo\n"}, {"dir/sub/c.bin", std::string("\0\1\2\3\xFF", 5)},
    {"empty", ""}};

const char* const kParts[] = {"a.txt", "dir", "b.txt", "sub", "c.bin", "empty", "esc", "x.txt", "link",
                              "dirlink", "..", ".", "", "arch.zip", "missing", "A.TXT", "y.txt", "trap"};
const char* const kPrefixes[] = {"", "", "", "", "/", "\\", "C:", "C:\\", "\\\\?\\", "./", "../src/"};

struct Sandbox {
  fs::path box, src, zips, out, trap;
};

void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

const Sandbox& Box() {
  static Sandbox s = [] {
    Sandbox b;
    b.box = kvrfuzz::ScratchPath("batch-fuzz");
    fs::remove_all(b.box);
    b.src = b.box / "src";
    b.zips = b.box / "zip";
    b.out = b.box / "out";
    b.trap = b.box / "trap";
    for (const auto& [name, bytes] : kPlain) Put(b.src / name, bytes);
    Put(b.src / "esc" / "x.txt", "xray\n");
    Put(b.box / "outside.txt", "outside\n");
    Put(b.box / "elsewhere" / "y.txt", "yankee\n");
    fs::create_symlink("../outside.txt", b.src / "link");
    fs::create_directory_symlink("../elsewhere", b.src / "dirlink");
    fs::create_directories(b.zips);
    fs::create_directories(b.out);
    fs::create_directories(b.trap);
    return b;
  }();
  return s;
}

// Every path under the box outside the archive folder and the destination,
// with what it holds.
std::map<std::string, std::string> Outside(const Sandbox& s) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(s.box); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), s.box);
    const std::string top = rel.begin()->string();
    if (top == "zip" || top == "out") {
      it.disable_recursion_pending();
      continue;
    }
    std::string what;
    if (it->is_symlink())
      what = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      what = std::to_string(it->file_size());
    seen[rel.string()] = what;
  }
  return seen;
}

std::string Contents(const fs::path& p) {
  std::string r;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.append(buf, n);
    std::fclose(f);
  }
  return r;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "batch: %s\n", what.c_str());
  std::abort();
}

// One name from the list: a prefix, then parts joined by separators.
std::string TakeName(kvrfuzz::Input& in, bool* plain) {
  uint8_t head = in.Byte();
  if (head % 16 == 15) {
    *plain = false;
    return std::string(in.Bytes(in.Byte() % 12));
  }
  std::string name = kPrefixes[head % std::size(kPrefixes)];
  const int parts = 1 + in.Byte() % 4;
  for (int i = 0; i < parts; ++i) {
    uint8_t b = in.Byte();
    if (i > 0) name += b & 0x80 ? "\\" : (b & 0x40 ? "//" : "/");
    name += kParts[b % std::size(kParts)];
  }
  *plain = kPlain.count(name) != 0;
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::map<std::string, std::string> before = Outside(Box());
  const Sandbox& s = Box();
  const fs::path cwd = fs::current_path();  // extraction moves into its destination
  xhost::Host& h = kvrfuzz::SharedHost();
  kvrfuzz::Input in(data, size);
  for (const auto& e : fs::directory_iterator(s.zips)) fs::remove_all(e.path());
  for (const auto& e : fs::directory_iterator(s.out)) fs::remove_all(e.path());
  fs::create_directory_symlink("../trap", s.out / "esc");  // a link extraction must not follow
  const uint8_t where = in.Byte();
  const fs::path archive = where % 4 == 0 ? s.src / "arch.zip" : where % 4 == 1 ? s.zips / "arch" : s.zips / "arch.zip";
  const fs::path written = archive.has_extension() ? archive : fs::path(archive.string() + ".zip");
  const std::string password = where & 0x10 ? "pw" : "";
  std::map<std::string, std::string> expected;  // entries the archive holds for certain, and their bytes
  bool known = true;                             // the archive holds no other entries
  try {
    const int calls = 1 + in.Byte() % 2;
    for (int call = 0; call < calls; ++call) {
      const uint8_t m = in.Byte();
      const int64_t overwrite = m % 5 == 4 ? static_cast<int8_t>(m) : m % 4;
      const int64_t level = static_cast<int64_t>(in.Byte() % 11) - 1;
      std::vector<std::string> names;
      bool allPlain = true;
      for (int n = in.Byte() % 6; n > 0 && !in.Empty(); --n) {
        bool plain = false;
        names.push_back(TakeName(in, &plain));
        allPlain = allPlain && plain;
      }
      const bool existed = fs::exists(written);
      xhost::Str message;
      const int64_t status = h.CallShared<int64_t>("ZipKVR", kCompress, h.Folder(archive.string()),
                                                   h.Folder(s.src.string()), h.StringArray(names), overwrite,
                                                   h.Str(password), level, &message);
      if (overwrite == 0 && existed) continue;  // left alone
      if (overwrite != 2) expected.clear();     // created or replaced
      if (allPlain && status != 0) Fail("compressing plainly named files failed: " + message.bytes());
      if (status != 0 || !allPlain) {
        // What a failed call or an unusual name left in the archive is
        // not followed.
        known = false;
        continue;
      }
      for (const std::string& name : names)  // every other overwrite value keeps the last part only
        expected[overwrite == 0 ? name : name.substr(name.rfind('/') + 1)] = kPlain.at(name);
    }
    const bool withoutPath = in.Byte() % 2 == 1;
    if (fs::exists(written)) {
      xhost::Obj zip = h.New("UnZipKVR", "Constructor(file as folderitem)", h.Folder(written.string()));
      if (h.Get<int64_t>(zip, "Handle") != 0) {
        xhost::Str message;
        const bool ok = h.Call<bool>(zip, kExtract, h.Folder(s.out.string()), withoutPath, true, h.Str(password),
                                     &message);
        h.Call<void>(zip, "Close");
        if (known && !ok && !expected.empty()) Fail("extracting plainly named files failed: " + message.bytes());
        if (ok && known)
          for (const auto& [name, bytes] : expected) {
            const std::string at = withoutPath ? name.substr(name.rfind('/') + 1) : name;
            if (Contents(s.out / at) != bytes || !fs::is_regular_file(s.out / at))
              Fail(name + " does not come back out as it went in");
          }
      } else if (known && !expected.empty()) {
        Fail("the archive written does not open");
      }
    }
  } catch (const xhost::HostException&) {
  }
  kvrfuzz::CheckLedger(h);
  fs::current_path(cwd);
  std::error_code ec;
  fs::remove(s.src / "arch.zip", ec);
  const std::map<std::string, std::string> after = Outside(s);
  if (after != before) {
    std::string diff;
    for (const auto& [path, what] : after)
      if (!before.count(path) || before.at(path) != what) diff += " " + path + " (" + what + ")";
    for (const auto& [path, what] : before)
      if (!after.count(path)) diff += " " + path + " (gone)";
    Fail("outside the archive's folder and the destination:" + diff);
  }
  if (!fs::is_empty(s.trap)) Fail("extraction followed a link out of its destination");
  for (const auto& e : fs::directory_iterator(s.zips))
    if (e.path() != written) Fail("a stray file beside the archive: " + e.path().string());
  return 0;
}

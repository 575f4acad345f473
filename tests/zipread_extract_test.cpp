// UnZipKVR.ExtractFiles: what lands on disk (bytes, folders, dates), the
// overwrite and without-path options, the last line left in ErrorMessage,
// the failures that stop it and leave no file behind, passwords on archives
// that mix encrypted and plain entries, and entry names and file-system
// objects (links, FIFOs) that try to lead outside the destination, none of
// which may change anything outside it. No call changes the current folder.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include "support/PluginTest.h"
#include "zipread_fixtures.h"
#include "zlib_helpers.h"

namespace {

using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";

// Every call checks that the current folder is where it was.
class ExtractTest : public kvrtest::PluginTest {
 protected:
  struct Outcome {
    bool ok;
    int64_t status;
    std::string message;
  };
  Outcome Extract(const Obj& reader, const fs::path* dest, bool withoutPath = false, bool overwrite = false,
                  const std::string& password = "") {
    Str message = h.Str("left over");
    Obj folder = dest ? h.Folder(dest->string()) : Obj();
    const fs::path before = fs::current_path();
    const bool ok = h.Call<bool>(reader, kExtract, folder, withoutPath, overwrite, password, &message);
    EXPECT_EQ(fs::current_path(), before) << "the current folder changed";
    return {ok, Lasterror(h, reader), message.bytes()};
  }
  Outcome ExtractInto(const fs::path& archive, const fs::path& dest, bool withoutPath = false,
                      bool overwrite = false, const std::string& password = "") {
    fs::create_directories(dest);
    Obj reader = Open(h, archive, Source::File);
    return Extract(reader, &dest, withoutPath, overwrite, password);
  }
  // Every path below `root`, relative to it.
  static std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) paths.insert(fs::relative(e.path(), root).generic_string());
    return paths;
  }
  // Everything below `root` as it stands: each path with its kind, its
  // bytes or link target, and its modification time (a link's own where
  // the system shows it), without following links.
  static std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> items;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const fs::file_status st = fs::symlink_status(e.path());
      std::string what;
      if (fs::is_symlink(st)) {
        what = "link to " + fs::read_symlink(e.path()).string();
#if !defined(_WIN32)
        struct stat ls;
        if (lstat(e.path().c_str(), &ls) == 0) what += " at " + std::to_string(ls.st_mtim.tv_sec) + "." +
                                                        std::to_string(ls.st_mtim.tv_nsec);
#endif
      } else if (fs::is_regular_file(st)) {
        what = "file " + kvrtest::ReadFile(e.path()) + " at " + LocalTime(e.path());
      } else if (fs::is_directory(st)) {
        what = "folder at " + LocalTime(e.path());
      } else {
        what = "other";
      }
      items[fs::relative(e.path(), root).generic_string()] = what;
    }
    return items;
  }
  // Names of our temporary files left anywhere below `root`.
  static std::string Leftovers(const fs::path& root) {
    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().rfind(".kvr", 0) == 0) found += e.path().string() + " ";
    return found;
  }
  static void Touch(const fs::path& p, const char* when) {
    std::string out;
    ASSERT_EQ(kvrtest::Run("touch -h -d '" + std::string(when) + "' " + kvrtest::Quote(p.string()), &out), 0) << out;
  }
  static std::string LocalTime(const fs::path& p) {
    std::error_code ec;
    const auto written = fs::last_write_time(p, ec);
    if (ec) return "missing";
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return text;
  }

 private:
  kvrtest::CurrentFolderGuard cwd_;
};

TEST_F(ExtractTest, InfoZipTreeLandsWithItsBytesAndDates) {
  const fs::path src = TempDir() / "src";
  fs::create_directories(src / "docs" / "deep");
  kvrtest::WriteFile(src / "top.txt", TextBytes(40000, 1));
  kvrtest::WriteFile(src / "docs" / "noise.bin", NoiseBytes(100000, 2));
  kvrtest::WriteFile(src / "docs" / "deep" / "empty", "");
  std::string out;
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(src.string()) +
                             " && touch -d '2011-03-04 05:06:08' top.txt docs/noise.bin docs/deep/empty"
                             " && zip -q -r ../tree.zip top.txt docs",
                         &out),
            0)
      << out;
  const fs::path dest = TempDir() / "dest";
  const Outcome o = ExtractInto(TempDir() / "tree.zip", dest);
  EXPECT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.status, 0);
  for (const char* f : {"top.txt", "docs/noise.bin", "docs/deep/empty"}) {
    EXPECT_EQ(kvrtest::ReadFile(dest / f), kvrtest::ReadFile(src / f)) << f;
    EXPECT_EQ(LocalTime(dest / f), "2011-03-04 05:06:08") << f;
  }
  EXPECT_EQ(Tree(dest), Tree(src));
}

TEST_F(ExtractTest, MissingFoldersAreMadeForFilesAndFoldersAndBackslashesSeparate) {
  Python(TempDir(), R"PY(
write("paths.zip", raw_zip([
    {"name": b"docs/readme.txt", "data": b"read me"},
    {"name": b"a/b/c/d.txt", "data": b"deep", "method": 0},
    {"name": b"win\\sub\\file.txt", "data": b"backslashes"},
    {"name": b"only/folders/here/", "data": b"", "method": 0, "directory": True},
    {"name": b"win\\sub\\", "data": b"", "method": 0, "directory": True},
]))
)PY");
  const fs::path dest = TempDir() / "dest";
  const Outcome o = ExtractInto(TempDir() / "paths.zip", dest);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "creating directory: win\\sub\\");
  EXPECT_EQ(kvrtest::ReadFile(dest / "docs/readme.txt"), "read me");
  EXPECT_EQ(kvrtest::ReadFile(dest / "a/b/c/d.txt"), "deep");
  EXPECT_EQ(kvrtest::ReadFile(dest / "win/sub/file.txt"), "backslashes");
  EXPECT_EQ(LocalTime(dest / "docs/readme.txt"), "2010-07-15 10:20:30");
  EXPECT_EQ(Tree(dest), (std::set<std::string>{"docs", "docs/readme.txt", "a", "a/b", "a/b/c", "a/b/c/d.txt", "win",
                                               "win/sub", "win/sub/file.txt", "only", "only/folders",
                                               "only/folders/here"}));
}

TEST_F(ExtractTest, OverwriteDecidesAndWithoutPathFlattens) {
  Python(TempDir(), R"PY(
write("two.zip", raw_zip([
    {"name": b"docs/", "data": b"", "method": 0, "directory": True},
    {"name": b"docs/a.txt", "data": b"from docs"},
    {"name": b"img/a.txt", "data": b"from img"},
]))
)PY");
  const fs::path archive = TempDir() / "two.zip";
  const fs::path flat = TempDir() / "flat";
  EXPECT_TRUE(ExtractInto(archive, flat, true, false).ok);
  EXPECT_EQ(Tree(flat), std::set<std::string>{"a.txt"});
  EXPECT_EQ(kvrtest::ReadFile(flat / "a.txt"), "from docs");
  EXPECT_TRUE(ExtractInto(archive, flat, true, true).ok);
  EXPECT_EQ(kvrtest::ReadFile(flat / "a.txt"), "from img");

  // An existing file keeps its bytes and time unless Overwrite is set.
  const fs::path dest = TempDir() / "dest";
  fs::create_directories(dest / "docs");
  kvrtest::WriteFile(dest / "docs/a.txt", "mine");
  std::string out;
  ASSERT_EQ(kvrtest::Run("touch -d '2001-02-03 04:05:06' " + kvrtest::Quote((dest / "docs/a.txt").string()), &out), 0);
  const Outcome kept = ExtractInto(archive, dest, false, false);
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.message, "creating directory: docs/");  // the existing file is passed over silently
  EXPECT_EQ(kvrtest::ReadFile(dest / "docs/a.txt"), "mine");
  EXPECT_EQ(LocalTime(dest / "docs/a.txt"), "2001-02-03 04:05:06");
  EXPECT_EQ(kvrtest::ReadFile(dest / "img/a.txt"), "from img");
  // Overwrite replaces the file's name, never writes through it: another
  // name of the same file keeps the old bytes.
  std::error_code linked;
  fs::create_hard_link(dest / "docs/a.txt", TempDir() / "other-name.txt", linked);
  EXPECT_TRUE(ExtractInto(archive, dest, false, true).ok);
  EXPECT_EQ(kvrtest::ReadFile(dest / "docs/a.txt"), "from docs");
  EXPECT_EQ(LocalTime(dest / "docs/a.txt"), "2010-07-15 10:20:30");
  if (!linked) {
    EXPECT_EQ(kvrtest::ReadFile(TempDir() / "other-name.txt"), "mine");
  }
  EXPECT_EQ(Leftovers(dest), "");
}

TEST_F(ExtractTest, FailingEntriesStopTheCallAndLeaveNoFile) {
  Python(TempDir(), R"PY(
data = b"checked " * 300
write("crc.zip", raw_zip([
    {"name": b"bad-crc.txt", "data": data, "crc": 0x12345678},
    {"name": b"after.txt", "data": b"never"},
]))
write("good.zip", raw_zip([{"name": b"bad-crc.txt", "data": data}]))
write("method.zip", raw_zip([{"name": b"bzip2.bin", "data": b"BZh9 fake", "method": 12}]))
write("short.zip", raw_zip([{"name": b"sub/short.txt", "data": data, "size": len(data) + 10}]))
write("last-dir.zip", raw_zip([
    {"name": b"f.txt", "data": b"f"},
    {"name": b"last/", "data": b"", "method": 0, "directory": True},
]))
)PY");
  const fs::path dest = TempDir() / "dest";
  Outcome o = ExtractInto(TempDir() / "crc.zip", dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -105);
  EXPECT_EQ(o.message, "error -105 with zipfile in unzCloseCurrentFile");
  EXPECT_EQ(Tree(dest), std::set<std::string>{}) << "neither the bad file nor a temporary one stays";

  // A retry without Overwrite finds nothing in the way.
  o = ExtractInto(TempDir() / "good.zip", dest);
  EXPECT_TRUE(o.ok) << o.message;
  std::string checked;
  for (int i = 0; i < 300; ++i) checked += "checked ";
  EXPECT_EQ(kvrtest::ReadFile(dest / "bad-crc.txt"), checked);

  // An existing file is kept exactly, Overwrite or not.
  kvrtest::WriteFile(dest / "bad-crc.txt", "mine");
  Touch(dest / "bad-crc.txt", "2001-02-03 04:05:06");
  o = ExtractInto(TempDir() / "crc.zip", dest, false, true);
  EXPECT_EQ(o.status, -105);
  EXPECT_EQ(kvrtest::ReadFile(dest / "bad-crc.txt"), "mine");
  EXPECT_EQ(LocalTime(dest / "bad-crc.txt"), "2001-02-03 04:05:06");
  EXPECT_EQ(Tree(dest), std::set<std::string>{"bad-crc.txt"});

  o = ExtractInto(TempDir() / "method.zip", dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -103);
  EXPECT_EQ(o.message, "error -103 with zipfile in unzOpenCurrentFilePassword");
  EXPECT_FALSE(fs::exists(dest / "bzip2.bin"));

  // Data shorter than declared; its folder was made before the data failed.
  o = ExtractInto(TempDir() / "short.zip", dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -105);
  EXPECT_EQ(o.message, "error -105 with zipfile in unzCloseCurrentFile");
  EXPECT_EQ(Tree(dest), (std::set<std::string>{"bad-crc.txt", "sub"}));

  o = ExtractInto(TempDir() / "last-dir.zip", dest);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "creating directory: last/");
  EXPECT_TRUE(fs::is_directory(dest / "last"));
}

// In a folder the call made, the names it took itself are still looked up:
// a second entry of the same name is passed over unread (its data is bad
// here), and a file where an entry made a folder is refused.
TEST_F(ExtractTest, NamesTheCallTookAreLookedUpInFoldersItMade) {
  Python(TempDir(), R"PY(
write("same-name.zip", raw_zip([
    {"name": b"new/a.txt", "data": b"first"},
    {"name": b"new/A.txt", "data": b"case"},
    {"name": b"new/a.txt", "data": b"second " * 100, "crc": 0x12345678},
]))
write("file-on-folder.zip", raw_zip([
    {"name": b"new/sub/", "data": b"", "method": 0, "directory": True},
    {"name": b"new/sub", "data": b"a file"},
]))
)PY");
  const fs::path dest = TempDir() / "dest";
  Outcome o = ExtractInto(TempDir() / "same-name.zip", dest);
  EXPECT_TRUE(o.ok) << o.message;
  EXPECT_EQ(kvrtest::ReadFile(dest / "new/a.txt"), "first");

  const fs::path other = TempDir() / "other";
  o = ExtractInto(TempDir() / "file-on-folder.zip", other);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.message, "error opening new/sub");
  EXPECT_TRUE(fs::is_directory(other / "new/sub"));
  EXPECT_EQ(Leftovers(other), "");
}

// Info-ZIP's zip encrypts some files of a folder and adds others plain:
// one password opens the whole archive, as other readers open it.
class MixedPasswordTest : public ExtractTest {
 protected:
  void SetUp() override {
    src_ = TempDir() / "src";
    fs::create_directories(src_ / "secret");
    files_ = {{"plain-first.txt", TextBytes(3000, 1)},
              {"secret/deflated.txt", TextBytes(20000, 2)},
              {"secret/stored.bin", NoiseBytes(5000, 3)},
              {"plain-last.bin", NoiseBytes(7000, 4)}};
    for (const auto& [name, data] : files_) kvrtest::WriteFile(src_ / name, data);
    std::string out;
    ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(src_.string()) +
                               " && zip -q ../mixed.zip plain-first.txt"
                               " && zip -q -P pa55 ../mixed.zip secret/deflated.txt"
                               " && zip -q -0 -P pa55 ../mixed.zip secret/stored.bin"
                               " && zip -q ../mixed.zip plain-last.bin",
                           &out),
              0)
        << out;
    archive_ = TempDir() / "mixed.zip";
  }
  fs::path src_, archive_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(MixedPasswordTest, OnePasswordExtractsEveryEntry) {
  EXPECT_EQ(PythonEntries(archive_, "pa55"), files_) << "the fixture is not what other readers see";
  const fs::path dest = TempDir() / "dest";
  const Outcome o = ExtractInto(archive_, dest, false, false, "pa55");
  EXPECT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.status, 0);
  for (const auto& [name, data] : files_) EXPECT_EQ(kvrtest::ReadFile(dest / name), data) << name;
  EXPECT_EQ(Tree(dest), Tree(src_));
}

TEST_F(MixedPasswordTest, OpenCurrentFileAppliesThePasswordOnlyWhereItIsNeeded) {
  Obj reader = Open(h, archive_, Source::MemoryBlock);
  const ArchiveView view = Walk(h, reader, "pa55");
  ASSERT_EQ(view.entries.size(), files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    EXPECT_EQ(view.entries[i].name, files_[i].first);
    EXPECT_EQ(view.entries[i].openStatus, 0) << files_[i].first;
    EXPECT_EQ(view.entries[i].data, files_[i].second) << files_[i].first;
    EXPECT_EQ(view.entries[i].closeStatus, 0) << files_[i].first;
  }
  // The raw overload with a password: a plain deflated entry gives its own
  // deflate data, not that data decrypted into garbage.
  h.Call<void>(reader, "LocateFile(filename as string, CaseSensitive as integer)", h.Str(files_[0].first), 1);
  int64_t method = 99, level = 99;
  h.Call<void>(reader,
               "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean, password as string)",
               &method, &level, true, h.Str("pa55"));
  EXPECT_EQ(Lasterror(h, reader), 0);
  EXPECT_EQ(method, 8);
  std::string data;
  while (Str piece = h.Call<Str>(reader, "ReadCurrentFile(size as integer) as string", 4096)) data += piece.bytes();
  h.Call<void>(reader, "CloseCurrentFile");
  const std::string inflated = zlibtest::Python(
      TempDir(), "import sys, zlib\nopen(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read(), -15))\n",
      data);
  EXPECT_TRUE(inflated == files_[0].second);
}

TEST_F(MixedPasswordTest, AWrongPasswordFailsAtOpenAndWritesNothing) {
  const std::vector<std::string> wrong = WrongPasswords(archive_, "secret/deflated.txt", 3);
  ASSERT_EQ(wrong.size(), 3u);
  Obj reader = Open(h, archive_, Source::File);
  h.Call<void>(reader, "LocateFile(filename as string, CaseSensitive as integer)", h.Str("secret/deflated.txt"), 1);
  for (const std::string& password : wrong) {
    h.Call<void>(reader, "OpenCurrentFile(password as string)", h.Str(password));
    EXPECT_EQ(Lasterror(h, reader), -102) << password;
    EXPECT_FALSE(h.Call<Str>(reader, "ReadCurrentFile(size as integer) as string", 4096)) << "data was delivered";
    EXPECT_EQ(h.Call<int64_t>(reader, "EOF as integer"), -102) << "the entry stayed open";
  }
  h.Call<void>(reader, "OpenCurrentFile(password as string)", h.Str("pa55"));
  EXPECT_EQ(Lasterror(h, reader), 0);

  const fs::path dest = TempDir() / "dest";
  Outcome o = ExtractInto(archive_, dest, false, false, wrong[0]);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -102);
  EXPECT_EQ(o.message, "error -102 with zipfile in unzOpenCurrentFilePassword");
  EXPECT_EQ(Tree(dest), std::set<std::string>{"plain-first.txt"});
  // Without Overwrite, the retry with the right password finds nothing in
  // its way.
  o = ExtractInto(archive_, dest, false, false, "pa55");
  EXPECT_TRUE(o.ok) << o.message;
  for (const auto& [name, data] : files_) EXPECT_EQ(kvrtest::ReadFile(dest / name), data) << name;
}

TEST_F(ExtractTest, NoEntriesOrNoArchiveLeaveTheDirectoryAlone) {
  Python(TempDir(), "zipfile.ZipFile('empty.zip', 'w').close()\n");
  const fs::path before = fs::current_path();
  const fs::path dest = TempDir() / "dest";
  fs::create_directories(dest);
  Obj empty = Open(h, TempDir() / "empty.zip", Source::MemoryBlock);
  Outcome o = Extract(empty, &dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -103);
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(fs::current_path(), before);

  Obj closed = Open(h, TempDir() / "empty.zip", Source::File);
  h.Call<void>(closed, "Close");
  o = Extract(closed, &dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -102);
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(ExtractTest, DestinationThatCannotBeEnteredExtractsNothing) {
  Python(TempDir(), "write('one.zip', raw_zip([{'name': b'stray.txt', 'data': b'stray'}]))\n");
  const fs::path cwd = TempDir() / "cwd";
  fs::create_directories(cwd);
  kvrtest::WriteFile(TempDir() / "plain-file", "not a folder");
  Obj reader = Open(h, TempDir() / "one.zip", Source::MemoryBlock);
  fs::current_path(cwd);
  for (const fs::path& dest : {TempDir() / "missing", TempDir() / "plain-file"}) {
    const Outcome o = Extract(reader, &dest);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(fs::current_path(), cwd);
    EXPECT_TRUE(fs::is_empty(cwd));
  }
}

TEST_F(ExtractTest, NilDestinationExtractsIntoTheCurrentDirectory) {
  Python(TempDir(), "write('one.zip', raw_zip([{'name': b'here.txt', 'data': b'here'}]))\n");
  const fs::path cwd = TempDir() / "cwd";
  fs::create_directories(cwd);
  Obj reader = Open(h, TempDir() / "one.zip", Source::String);
  fs::current_path(cwd);
  const Outcome o = Extract(reader, nullptr);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(kvrtest::ReadFile(cwd / "here.txt"), "here");
}

// Links already in the destination lead outside it: to a folder, to a
// file, and to nothing yet. None is followed, whatever Overwrite says; each
// entry through one, or onto one, is passed over, the others go on, and
// nothing in the folder outside changes. The destination itself may be a
// link: its owner chose it.
class LinkTest : public ExtractTest, public ::testing::WithParamInterface<bool> {
 public:
  // Makes a symbolic link; false where its programs do not see it as one.
  // On Windows without the right to make links the system makes none; under
  // Wine a Unix link is made instead, which Windows programs see as a link
  // when it leads to a folder, and as what it leads to (or nothing) else.
  static bool Link(const fs::path& target, const fs::path& link, bool folder) {
#if defined(_WIN32)
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged create
    auto isLink = [&] {
      const DWORD a = GetFileAttributesW(link.wstring().c_str());
      return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
    };
    if (CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), flags) && isLink()) return true;
    std::error_code ec;
    fs::remove(link, ec);
    kvrtest::Run("ln -s '" + target.string() + "' '" + link.string() + "'");
    return isLink();
#else
    std::error_code ec;
    if (folder)
      fs::create_directory_symlink(target, link, ec);
    else
      fs::create_symlink(target, link, ec);
    return !ec;
#endif
  }
};

TEST_P(LinkTest, NothingIsWrittenThroughALink) {
  const bool overwrite = GetParam();
  const fs::path root = TempDir();
  const fs::path outside = root / "outside", dest = root / "dest";
  fs::create_directories(outside / "sub");
  fs::create_directories(dest / "real");
  kvrtest::WriteFile(outside / "existing.txt", "outside's own");
  kvrtest::WriteFile(outside / "sub" / "deep.txt", "outside's deep");
  if (!Link(outside, dest / "folder-link", true)) GTEST_SKIP() << "cannot make links here";
  ASSERT_TRUE(Link(outside, dest / "real" / "inner-link", true));
  const bool fileLinks = Link(outside / "existing.txt", dest / "file-link", false) &
                         Link(outside / "new.txt", dest / "dangling", false);
  for (const char* p : {"outside/existing.txt", "outside/sub/deep.txt", "outside/sub", "outside"})
    Touch(root / p, "2001-02-03 04:05:06");
  Touch(dest / "folder-link", "2002-03-04 05:06:07");
  Python(root, R"PY(
entries = [{"name": n, "data": b"from the archive"} for n in [
    b"before.txt", b"folder-link/evil.txt", b"folder-link/sub/deep.txt", b"folder-link/existing.txt",
    b"real/inner-link/new.txt", b"dangling", b"file-link", b"real\\inner-link\\win.txt"]]
entries += [{"name": n, "data": b"", "method": 0, "directory": True}
            for n in [b"folder-link/", b"folder-link/made/", b"real/inner-link/made/"]]
entries += [{"name": b"after.txt", "data": b"still extracted"},
            {"name": b"dangling", "data": b"the last one"},
            {"name": b"folder-link/last.txt", "data": b"the last one"}]
write("links.zip", raw_zip(entries))
)PY");
  const auto outsideBefore = Snapshot(outside);
  auto linksBefore = Snapshot(dest);

  const Outcome o = ExtractInto(root / "links.zip", dest, false, overwrite);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.message, "error opening folder-link/last.txt");
  EXPECT_EQ(Snapshot(outside), outsideBefore) << "the folder outside changed";
  auto linksAfter = Snapshot(dest);
  EXPECT_EQ(linksAfter.erase("before.txt") + linksAfter.erase("after.txt"), 2u);
  if (!fileLinks) {
    // Wine: the links to files were not seen as links. A file written
    // under another name and renamed onto one replaces the link itself.
    linksAfter.erase("file-link");
    linksAfter.erase("dangling");
    linksBefore.erase("file-link");
    linksBefore.erase("dangling");
  }
  EXPECT_EQ(linksAfter, linksBefore) << "a link below the destination changed";
  EXPECT_EQ(kvrtest::ReadFile(dest / "after.txt"), "still extracted");
  EXPECT_EQ(Leftovers(root), "");

  // Extracting through a link to the destination is what its owner asked.
  ASSERT_TRUE(Link(dest / "real", root / "dest-link", true));
  const Outcome chosen = ExtractInto(root / "links.zip", root / "dest-link", true, overwrite);
  EXPECT_EQ(kvrtest::ReadFile(dest / "real" / "before.txt"), "from the archive");
  EXPECT_EQ(kvrtest::ReadFile(dest / "real" / "after.txt"), "still extracted");
  EXPECT_EQ(Snapshot(outside), outsideBefore) << "the folder outside changed";
  EXPECT_EQ(kvrtest::ReadFile(dest / "real" / "inner-link" / "existing.txt"), "outside's own") << "the link went";
}

INSTANTIATE_TEST_SUITE_P(Overwrite, LinkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Overwrite" : "KeepExisting"; });

#if !defined(_WIN32)
// A FIFO where a file or a folder goes is passed over without being opened:
// opening one for writing would wait for a reader for ever. (Windows has no
// FIFOs in its folders.)
TEST_F(ExtractTest, FifoWhereAnEntryGoesIsNeverOpened) {
  const fs::path dest = TempDir() / "dest";
  fs::create_directories(dest);
  ASSERT_EQ(mkfifo((dest / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dest / "pipe-folder").c_str(), 0600), 0);
  Python(TempDir(), R"PY(
write("fifo.zip", raw_zip([{"name": b"pipe", "data": b"would block"},
                           {"name": b"pipe-folder/inner.txt", "data": b"would block"},
                           {"name": b"after.txt", "data": b"after"}]))
)PY");
  for (bool overwrite : {false, true}) {
    const Outcome o = ExtractInto(TempDir() / "fifo.zip", dest, false, overwrite);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.message, "error opening pipe-folder/inner.txt");
    EXPECT_EQ(fs::status(dest / "pipe").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(dest / "pipe-folder").type(), fs::file_type::fifo);
    EXPECT_EQ(kvrtest::ReadFile(dest / "after.txt"), "after");
    EXPECT_EQ(Leftovers(dest), "");
  }
}

// A file that cannot be written in full (a 32 or 64 MiB file-size limit,
// as the shell counts it, stands in for a full disk) fails the call and leaves the file it would have replaced
// as it was. kvr runs the one ExtractFiles call in a process of its own.
TEST_F(ExtractTest, AFullDiskLeavesTheExistingFileAlone) {
  const fs::path dest = TempDir() / "dest";
  fs::create_directories(dest);
  kvrtest::WriteFile(dest / "big.bin", "mine");
  Touch(dest / "big.bin", "2001-02-03 04:05:06");
  Python(TempDir(), "write('big.zip', raw_zip([{'name': b'big.bin', 'data': bytes(80 << 20)}]))\n");
  std::string out;
  const int rc = kvrtest::Run("trap '' XFSZ; ulimit -f 65536; " + kvrtest::ToolCommand() + " extract -q -o " +
                                  kvrtest::Quote((TempDir() / "big.zip").string()) + " " +
                                  kvrtest::Quote(dest.string()) + " 2>&1",
                              &out);
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find("error in writing extracted file"), std::string::npos) << out;
  EXPECT_EQ(kvrtest::ReadFile(dest / "big.bin"), "mine");
  EXPECT_EQ(LocalTime(dest / "big.bin"), "2001-02-03 04:05:06");
  EXPECT_EQ(Leftovers(dest), "");
}
#endif

// A destination outside Windows Latin-1 (a user folder in Japanese or
// Greek) is opened by its wide path, and entry names written as UTF-8 land
// under those names.
TEST_F(ExtractTest, NonLatinDestinationAndUtf8Names) {
  Python(TempDir(), R"PY(
write("utf8.zip", raw_zip([{"name": b"plain.txt", "data": b"plain"},
                           {"name": "grüße/ünï.txt".encode(), "data": b"utf-8", "flag": 0x800}]))
)PY");
  const std::u8string folder = u8"dest-日本-Ωμέγα";
  const fs::path dest = TempDir() / fs::path(folder);
  fs::create_directories(dest);
  Obj reader = Open(h, TempDir() / "utf8.zip", Source::MemoryBlock);
  const std::u8string u8dest = dest.u8string();
  Str message = h.Str("");
  const bool ok = h.Call<bool>(reader, kExtract, h.Folder(std::string(u8dest.begin(), u8dest.end())), false, false,
                               "", &message);
  EXPECT_TRUE(ok) << message.bytes();
  EXPECT_EQ(Lasterror(h, reader), 0);
  EXPECT_EQ(kvrtest::ReadFile(dest / "plain.txt"), "plain");
  EXPECT_EQ(kvrtest::ReadFile(dest / fs::path(u8"grüße") / fs::path(u8"ünï.txt")), "utf-8");
}

// Names longer than any fixed buffer are taken whole; only a component the
// file system cannot hold is passed over.
TEST_F(ExtractTest, LongNamesAreTakenWhole) {
  Python(TempDir(), R"PY(
long_path = b"/".join([b"d%d" % i + b"x" * 120 for i in range(6)]) + b"/" + b"f" * 200
write("long.zip", raw_zip([{"name": long_path, "data": b"deep and long"},
                           {"name": b"too/" + b"c" * 300 + b"/x.txt", "data": b"never"},
                           {"name": b"short.txt", "data": b"short"}]))
open("long-name.txt", "wb").write(long_path)
)PY");
  const fs::path dest = TempDir() / "dest";
  const Outcome o = ExtractInto(TempDir() / "long.zip", dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -1);
  const std::string longPath = kvrtest::ReadFile(TempDir() / "long-name.txt");
  ASSERT_GT(longPath.size(), 900u);
  EXPECT_EQ(kvrtest::ReadFile(dest / longPath), "deep and long");
  EXPECT_EQ(kvrtest::ReadFile(dest / "short.txt"), "short");
  EXPECT_EQ(o.message, "error opening too/" + std::string(300, 'c') + "/x.txt");
  EXPECT_TRUE(fs::is_directory(dest / "too"));
}

// Entry names that would write outside the destination, each followed by a
// harmless entry that must still be extracted; the call then fails with
// the status of the entry passed over.
struct HostileCase {
  const char* label;
  std::string name;
  bool withoutPath;
  int64_t status;       // -103 for a refused name, -1 for one the file system refuses, 0 when it lands inside
  const char* message;  // the line left when the hostile entry comes last, or null to skip that check
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label << (c.withoutPath ? " without path" : ""); }

class HostileNameTest : public ExtractTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileNameTest, CreatesNothingOutsideTheDestination) {
  const HostileCase& c = GetParam();
  const fs::path root = TempDir();
  const fs::path dest = root / "a" / "b" / "dest";
  fs::create_directories(dest);
  std::string name = c.name;
  const std::string marker = "@ROOT@";
  if (size_t at = name.find(marker); at != std::string::npos) name.replace(at, marker.size(), root.string());
  kvrtest::WriteFile(root / "name.bin", name);
  Python(root, R"PY(
name = open("name.bin", "rb").read()
directory = name.endswith(b"/") or name.endswith(b"\\")
entry = {"name": name, "data": b"" if directory else b"escaped!", "directory": directory}
write("hostile.zip", raw_zip([entry, {"name": b"marker.txt", "data": b"inside"}]))
write("hostile-last.zip", raw_zip([{"name": b"marker.txt", "data": b"inside"}, entry]))
)PY");
  const std::set<std::string> before = Tree(root);

  const Outcome first = ExtractInto(root / "hostile.zip", dest, c.withoutPath);
  EXPECT_EQ(first.ok, c.status == 0) << first.message;
  EXPECT_EQ(first.status, c.status);
  EXPECT_EQ(kvrtest::ReadFile(dest / "marker.txt"), "inside");
  const Outcome last = ExtractInto(root / "hostile-last.zip", dest, c.withoutPath, true);
  EXPECT_EQ(last.status, c.status) << last.message;
  if (c.message) {
    EXPECT_EQ(last.message, c.message);
  }

  std::set<std::string> after = Tree(root);
  std::set<std::string> added;
  for (const auto& p : after)
    if (!before.count(p) && p.rfind("a/b/dest", 0) != 0) added.insert(p);
  EXPECT_TRUE(added.empty()) << *added.begin();
  for (const auto& p : Tree(dest)) {
    EXPECT_FALSE(fs::is_symlink(dest / p)) << p;
    if (c.withoutPath) continue;  // a flattened name may land inside, which is fine
    EXPECT_TRUE(p == "marker.txt") << "unexpected " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    ::testing::Values(
        HostileCase{"ParentFile", "../outside.txt", false, -103, "error opening ../outside.txt"},
        HostileCase{"GrandparentFile", "../../outside.txt", false, -103, "error opening ../../outside.txt"},
        HostileCase{"AbsoluteFile", "@ROOT@/absolute.txt", false, -103, nullptr},
        HostileCase{"BackslashParent", "..\\outside.txt", false, -103, "error opening ..\\outside.txt"},
        HostileCase{"LeadingBackslash", "\\..\\outside.txt", false, -103, nullptr},
        HostileCase{"DriveRelative", "C:outside.txt", false, -103, "error opening C:outside.txt"},
        HostileCase{"DriveAbsolute", "c:\\outside.txt", false, -103, nullptr},
        HostileCase{"ClimbAfterFolder", "x/../../outside.txt", false, -103, nullptr},
        HostileCase{"ClimbThroughDot", "./x/./../../outside.txt", false, -103, nullptr},
        HostileCase{"MixedSeparators", "x\\..//..\\/outside.txt", false, -103, nullptr},
        HostileCase{"DotsWindowsTrims", ".../outside.txt", false, -103, nullptr},
        HostileCase{"DotsAndSpaces", ".. /outside.txt", false, -103, nullptr},
        HostileCase{"ZeroByteCut", std::string("a.txt\0/../../outside.txt", 24), false, -103, "error opening a.txt"},
        HostileCase{"LongName", std::string(300, 'n'), false, -1, nullptr},
        HostileCase{"ParentFolder", "../evil/", false, -103, "error opening ../evil/"},
        HostileCase{"AbsoluteFolder", "@ROOT@/evil-dir/", false, -103, nullptr},
        HostileCase{"ParentFileFlat", "../outside.txt", true, 0, nullptr},
        HostileCase{"DotDotFlat", "x/..", true, -103, "error opening .."},
        HostileCase{"DotFlat", "x/.", true, -103, "error opening ."},
        HostileCase{"DriveFlat", "x/C:outside.txt", true, -103, "error opening C:outside.txt"},
        HostileCase{"AbsoluteFlat", "@ROOT@/absolute.txt", true, 0, nullptr}),
    [](const auto& info) {
      return std::string(info.param.label) + (info.param.withoutPath ? "WithoutPath" : "");
    });

// Extraction on several threads gives what one thread gives: the result,
// Lasterror, ErrorMessage, the entry the reader stands on afterwards, and
// every file and folder on disk with its bytes and date, for archives that
// fail or pass entries over half way, with and without Overwrite, into
// destinations that hold files and links already.
struct ThreadCase {
  const char* label;
  const char* archive;  // made by the fixture script
  bool overwrite;
  bool withoutPath;
  // What is in the destination before the call ("" for nothing): "files"
  // (existing files in the way), "links" (a link where a folder and one
  // where a file goes).
  const char* before;
};
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.label; }

class ThreadedExtractTest : public ExtractTest, public ::testing::WithParamInterface<ThreadCase> {
 protected:
  void SetThreads(int64_t n) { h.Set(h.New("ZipKVR"), "CompressionThreads", n); }
  void TearDown() override {
    SetThreads(0);
    ExtractTest::TearDown();
  }
  // Files with their bytes and dates, folders and links, without the dates
  // of folders (which their files' arrival moves).
  static std::string Contents(const fs::path& root) {
    std::map<std::string, std::string> items;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const fs::file_status st = fs::symlink_status(e.path());
      std::string what = "other";
      if (fs::is_symlink(st))
        what = "link to " + fs::read_symlink(e.path()).string();
      else if (fs::is_directory(st))
        what = "folder";
      else if (fs::is_regular_file(st))
        what = "file of " + std::to_string(fs::file_size(e.path())) + " bytes, hash " +
               std::to_string(std::hash<std::string>{}(kvrtest::ReadFile(e.path()))) + ", at " + LocalTime(e.path());
      items[e.path().lexically_relative(root).generic_string()] = what;
    }
    std::string all;
    for (const auto& [path, what] : items) all += path + ": " + what + "\n";
    return all;
  }
  // Makes the fixture `name`, the tree alone or with one entry changed.
  void MakeArchive(const std::string& name) {
    Python(TempDir(), "wanted = '" + name + "'\n" + R"PY(
import random
rng = random.Random(27)
def text(n, seed):
    r = random.Random(seed)
    words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"extract ", b"thread ", b"\n"]
    return b"".join(r.choices(words, k=n // 5 + 1))[:n]
tree = []
for d in range(6):
    tree.append({"name": b"dir%d/" % d, "data": b"", "method": 0, "directory": True})
    for f in range(25):
        n = rng.choice([0, 10, 700, 5000, 40000]) if f % 9 else 300000
        tree.append({"name": b"dir%d/sub%d/file%02d.txt" % (d, f % 3, f), "data": text(n, d * 100 + f),
                     "date": (40 << 25 | 3 << 21 | (d + 1) << 16) | (10 << 11 | f << 5), "method": 0 if f == 4 else 8})
archives = {"tree.zip": lambda: tree}
def with_entry(at, entry):
    t = list(tree); t.insert(at, entry); return t
bad = zlib.compress(text(60000, 7), 9)[2:-4]
bad = bad[:500] + bytes([bad[500] ^ 0x55]) + bad[501:]
archives["damaged.zip"] = lambda: with_entry(60, {"name": b"dir2/damaged.txt", "data": text(60000, 7), "stored": bad})
archives["wrong-crc.zip"] = lambda: with_entry(90, {"name": b"dir3/crc.txt", "data": text(9000, 8), "crc": 0x1234})
archives["method.zip"] = lambda: with_entry(80, {"name": b"dir3/odd.bin", "data": b"odd", "method": 12})
archives["refused.zip"] = lambda: with_entry(40, {"name": b"../outside.txt", "data": b"out"})
archives["long.zip"] = lambda: with_entry(70, {"name": b"dir2/" + b"n" * 300, "data": b"long"})
archives["folder-in-way.zip"] = lambda: with_entry(50, {"name": b"dir1/sub0", "data": b"a file where a folder is"})
def duplicates():
    dup = list(tree)
    dup.insert(30, {"name": b"dir0/sub1/file01.txt", "data": b"second copy"})
    dup.insert(31, {"name": b"DIR0/sub1/FILE01.txt", "data": b"other case"})
    dup.insert(100, {"name": b"dir0/sub1/file01.txt", "data": b"third copy"})
    return dup
archives["duplicates.zip"] = duplicates
write(wanted, raw_zip(archives[wanted]()))
)PY");
  }
  // False where links cannot be made.
  bool Prepare(const fs::path& dest, const std::string& before) {
    fs::create_directories(dest);
    if (before == "files") {
      fs::create_directories(dest / "dir1" / "sub2");
      for (const char* f : {"dir1/sub2/file05.txt", "dir1/sub2/file08.txt", "dir4/sub0/file00.txt"}) {
        fs::create_directories((dest / f).parent_path());
        kvrtest::WriteFile(dest / f, "mine");
        Touch(dest / f, "2001-02-03 04:05:06");
      }
    } else if (before == "links") {
      fs::create_directories(TempDir() / "outside");
      fs::create_directories(dest / "dir2");
      fs::create_directories(dest / "dir3" / "sub0");
      kvrtest::WriteFile(TempDir() / "outside-file", "outside");
      return LinkTest::Link(TempDir() / "outside", dest / "dir2" / "sub1", true) &&
             LinkTest::Link(TempDir() / "outside-file", dest / "dir3" / "sub0" / "file03.txt", false);
    }
    return true;
  }
  bool linksMissing = false;
  struct Run {
    Outcome outcome;
    std::string current;
    std::string disk;
  };
  Run ExtractWith(int64_t threads, const ThreadCase& c) {
    SetThreads(threads);
    const fs::path dest = TempDir() / ("dest-" + std::to_string(threads));
    if (!Prepare(dest, c.before)) {
      linksMissing = true;
      return {};
    }
    Obj reader = Open(h, TempDir() / c.archive, Source::File);
    Run run{Extract(reader, &dest, c.withoutPath, c.overwrite), h.Call<Str>(reader, "FileName as string").bytes(),
            Contents(dest)};
    EXPECT_EQ(Leftovers(dest), "") << threads << " threads";
    return run;
  }
};

TEST_P(ThreadedExtractTest, EveryThreadCountGivesWhatOneThreadGives) {
  const ThreadCase& c = GetParam();
  MakeArchive(c.archive);
  const Run one = ExtractWith(1, c);
  if (linksMissing) GTEST_SKIP() << "cannot make links here";
  for (int64_t threads : {2, 3, 0}) {
    const Run many = ExtractWith(threads, c);
    EXPECT_EQ(many.outcome.ok, one.outcome.ok) << threads << " threads";
    EXPECT_EQ(many.outcome.status, one.outcome.status) << threads << " threads";
    EXPECT_EQ(many.outcome.message, one.outcome.message) << threads << " threads";
    EXPECT_EQ(many.current, one.current) << threads << " threads";
    EXPECT_EQ(many.disk, one.disk) << threads << " threads";
  }
  if (std::string(c.before) == "links") {
    EXPECT_TRUE(fs::is_empty(TempDir() / "outside"));
    EXPECT_EQ(kvrtest::ReadFile(TempDir() / "outside-file"), "outside");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ThreadedExtractTest,
    ::testing::Values(ThreadCase{"Tree", "tree.zip", false, false, ""},
                      ThreadCase{"TreeWithoutPath", "tree.zip", false, true, ""},
                      ThreadCase{"ExistingFilesKept", "tree.zip", false, false, "files"},
                      ThreadCase{"ExistingFilesReplaced", "tree.zip", true, false, "files"},
                      ThreadCase{"LinksInTheDestination", "tree.zip", true, false, "links"},
                      ThreadCase{"DamagedEntryHalfWay", "damaged.zip", false, false, ""},
                      ThreadCase{"DamagedEntryOverExistingFiles", "damaged.zip", true, false, "files"},
                      ThreadCase{"WrongCrcHalfWay", "wrong-crc.zip", false, false, ""},
                      ThreadCase{"UnknownMethodHalfWay", "method.zip", false, false, ""},
                      ThreadCase{"NameRefusedHalfWay", "refused.zip", false, false, ""},
                      ThreadCase{"NameTooLongHalfWay", "long.zip", false, false, ""},
                      ThreadCase{"FileWhereAFolderIs", "folder-in-way.zip", false, false, ""},
                      ThreadCase{"DuplicateNames", "duplicates.zip", false, false, ""},
                      ThreadCase{"DuplicateNamesReplaced", "duplicates.zip", true, false, ""},
                      ThreadCase{"DuplicateNamesWithoutPath", "duplicates.zip", true, true, ""}),
    [](const auto& info) { return std::string(info.param.label); });

#if !defined(_WIN32)
// A file that cannot be written whole (a size limit, as for a full disk)
// stops the call on one thread and on several alike: the entries after it,
// which the threads may have written meanwhile, are not left behind. kvr
// names the same entries as not extracted.
TEST_F(ExtractTest, AFullDiskStopsEveryThreadCountAtTheSameEntry) {
  Python(TempDir(), R"PY(
entries = [{"name": b"small%02d.txt" % i, "data": b"small file %d " % i * 50} for i in range(30)]
entries.insert(12, {"name": b"big.bin", "data": bytes(48 << 20)})
write("full.zip", raw_zip(entries))
)PY");
  std::string expected;
  for (const char* threads : {"1", "3", "0"}) {
    const fs::path dest = TempDir() / (std::string("dest-") + threads);
    std::string out;
    const int rc = kvrtest::Run("trap '' XFSZ; ulimit -f 65536; " + kvrtest::ToolCommand() + " extract -q -T " +
                                    threads + " " + kvrtest::Quote((TempDir() / "full.zip").string()) + " " +
                                    kvrtest::Quote(dest.string()) + " 2>&1",
                                &out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("error in writing extracted file"), std::string::npos) << out;
    std::string seen = out;
    for (const auto& name : Tree(dest)) seen += name + "\n";
    std::size_t at;
    while ((at = seen.find(dest.string())) != std::string::npos) seen.erase(at, dest.string().size());
    EXPECT_EQ(Tree(dest).count("small12.txt"), 0u) << threads << " threads: an entry after the failure is there";
    EXPECT_EQ(Tree(dest).count("small11.txt"), 1u) << threads << " threads";
    if (expected.empty())
      expected = seen;
    else
      EXPECT_EQ(seen, expected) << threads << " threads";
    EXPECT_EQ(Leftovers(dest), "");
  }
}
#endif

}  // namespace

// UnZipKVR.ExtractFiles: what lands on disk (bytes, folders, dates), the
// overwrite and without-path options, the last line left in ErrorMessage,
// the failures that stop it, and entry names that try to leave the
// destination, none of which may create anything outside it.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>

#include "support/PluginTest.h"
#include "zipread_fixtures.h"

namespace {

using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";

// ExtractFiles changes the process's current directory; every test puts it
// back.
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
    const bool ok = h.Call<bool>(reader, kExtract, folder, withoutPath, overwrite, password, &message);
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
  EXPECT_EQ(fs::current_path(), dest);
  for (const char* f : {"top.txt", "docs/noise.bin", "docs/deep/empty"}) {
    EXPECT_EQ(kvrtest::ReadFile(dest / f), kvrtest::ReadFile(src / f)) << f;
    EXPECT_EQ(LocalTime(dest / f), "2011-03-04 05:06:08") << f;
  }
  EXPECT_EQ(Tree(dest), Tree(src));
}

TEST_F(ExtractTest, MissingFoldersAreMadeAndBackslashesSeparate) {
  Python(TempDir(), R"PY(
write("paths.zip", raw_zip([
    {"name": b"docs/readme.txt", "data": b"read me"},
    {"name": b"a/b/c/d.txt", "data": b"deep", "method": 0},
    {"name": b"win\\sub\\file.txt", "data": b"backslashes"},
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
                                               "win/sub", "win/sub/file.txt"}));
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
  EXPECT_TRUE(ExtractInto(archive, dest, false, true).ok);
  EXPECT_EQ(kvrtest::ReadFile(dest / "docs/a.txt"), "from docs");
  EXPECT_EQ(LocalTime(dest / "docs/a.txt"), "2010-07-15 10:20:30");
}

TEST_F(ExtractTest, FailingEntriesStopTheCallWithTheirLine) {
  Python(TempDir(), R"PY(
data = b"checked " * 300
write("crc.zip", raw_zip([
    {"name": b"bad-crc.txt", "data": data, "crc": 0x12345678},
    {"name": b"after.txt", "data": b"never"},
]))
write("method.zip", raw_zip([{"name": b"bzip2.bin", "data": b"BZh9 fake", "method": 12}]))
write("short.zip", raw_zip([{"name": b"short.txt", "data": data, "size": len(data) + 10}]))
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
  EXPECT_EQ(kvrtest::ReadFile(dest / "bad-crc.txt").size(), 2400u);
  EXPECT_EQ(LocalTime(dest / "bad-crc.txt"), "2010-07-15 10:20:30");
  EXPECT_FALSE(fs::exists(dest / "after.txt"));

  o = ExtractInto(TempDir() / "method.zip", dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -103);
  EXPECT_EQ(o.message, "error -103 with zipfile in unzOpenCurrentFilePassword");
  EXPECT_FALSE(fs::exists(dest / "bzip2.bin"));

  o = ExtractInto(TempDir() / "short.zip", dest);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, -105);
  EXPECT_EQ(o.message, "error -105 with zipfile in unzCloseCurrentFile");

  o = ExtractInto(TempDir() / "last-dir.zip", dest);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "creating directory: last/");
  EXPECT_TRUE(fs::is_directory(dest / "last"));
}

TEST_F(ExtractTest, PasswordsApplyToEveryEntry) {
  const fs::path src = TempDir() / "src";
  fs::create_directories(src);
  const std::string text = TextBytes(20000, 5);
  kvrtest::WriteFile(src / "secret.txt", text);
  std::string out;
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(src.string()) + " && zip -q -P pa55 ../enc.zip secret.txt", &out), 0);
  const Outcome good = ExtractInto(TempDir() / "enc.zip", TempDir() / "good", false, false, "pa55");
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(kvrtest::ReadFile(TempDir() / "good/secret.txt"), text);

  const Outcome bad = ExtractInto(TempDir() / "enc.zip", TempDir() / "bad", false, false, "wrong");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.message == "error -3 with zipfile in unzReadCurrentFile" ||
              bad.message == "error -105 with zipfile in unzCloseCurrentFile")
      << bad.message;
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

// Entry names that would write outside the destination, each followed by a
// harmless entry that must still be extracted.
struct HostileCase {
  const char* label;
  std::string name;
  bool withoutPath;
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
  EXPECT_TRUE(first.ok) << first.message;
  EXPECT_EQ(kvrtest::ReadFile(dest / "marker.txt"), "inside");
  const Outcome last = ExtractInto(root / "hostile-last.zip", dest, c.withoutPath, true);
  EXPECT_TRUE(last.ok) << last.message;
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
        HostileCase{"ParentFile", "../outside.txt", false, "error opening ../outside.txt"},
        HostileCase{"GrandparentFile", "../../outside.txt", false, "error opening ../../outside.txt"},
        HostileCase{"AbsoluteFile", "@ROOT@/absolute.txt", false, nullptr},
        HostileCase{"BackslashParent", "..\\outside.txt", false, "error opening ..\\outside.txt"},
        HostileCase{"LeadingBackslash", "\\..\\outside.txt", false, nullptr},
        HostileCase{"DriveRelative", "C:outside.txt", false, "error opening C:outside.txt"},
        HostileCase{"DriveAbsolute", "c:\\outside.txt", false, nullptr},
        HostileCase{"ClimbAfterFolder", "x/../../outside.txt", false, nullptr},
        HostileCase{"ClimbThroughDot", "./x/./../../outside.txt", false, nullptr},
        HostileCase{"MixedSeparators", "x\\..//..\\/outside.txt", false, nullptr},
        HostileCase{"DotsWindowsTrims", ".../outside.txt", false, nullptr},
        HostileCase{"DotsAndSpaces", ".. /outside.txt", false, nullptr},
        HostileCase{"ZeroByteCut", std::string("a.txt\0/../../outside.txt", 24), false, "error opening a.txt"},
        HostileCase{"LongName", std::string(300, 'n'), false, nullptr},
        HostileCase{"ParentFolder", "../evil/", false, ""},
        HostileCase{"AbsoluteFolder", "@ROOT@/evil-dir/", false, nullptr},
        HostileCase{"ParentFileFlat", "../outside.txt", true, nullptr},
        HostileCase{"DotDotFlat", "x/..", true, "error opening .."},
        HostileCase{"DotFlat", "x/.", true, "error opening ."},
        HostileCase{"DriveFlat", "x/C:outside.txt", true, "error opening C:outside.txt"},
        HostileCase{"AbsoluteFlat", "@ROOT@/absolute.txt", true, nullptr}),
    [](const auto& info) {
      return std::string(info.param.label) + (info.param.withoutPath ? "WithoutPath" : "");
    });

}  // namespace

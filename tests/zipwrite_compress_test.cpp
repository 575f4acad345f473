// ZipKVR.CompressFiles through the host: archive naming, the overwrite modes,
// entry names and dates, missing files, passwords and levels, each archive
// read back with zipfile and unzip -t.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "platform/Platform.h"
#include "plugin/PluginMain.h"
#include "zipwrite_testing.h"

namespace {

namespace fs = std::filesystem;
using kvrtest::Quote;
using kvrtest::ReadFile;
using kvrtest::WriteFile;
using zwtest::DumpArchive;
using zwtest::Hex;
using zwtest::UnzipTests;

constexpr const char* kCompress =
    "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
    "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
    "byref ErrorMessage as string) as Integer";

class CompressFiles : public kvrtest::PluginTest {
 protected:
  void SetUp() override {
    src_ = TempDir() / "src";
    fs::create_directories(src_);
  }
  // Runs CompressFiles with `src_` as the source folder; `zip` empty means a
  // nil ZipFile.
  int64_t Compress(const fs::path& zip, const std::vector<std::string>& files, int64_t overwrite = 0,
                   const std::string& password = "", int64_t level = 9, bool nilFiles = false) {
    xhost::Obj zipFolder = zip.empty() ? xhost::Obj() : h.Folder(zip.string());
    message_ = h.Str("left over from before");
    if (nilFiles)
      return h.CallShared<int64_t>("ZipKVR", kCompress, zipFolder, h.Folder(src_.string()), nullptr, overwrite,
                                   h.Str(password), level, &message_);
    return h.CallShared<int64_t>("ZipKVR", kCompress, zipFolder, h.Folder(src_.string()), h.StringArray(files),
                                 overwrite, h.Str(password), level, &message_);
  }
  void TearDown() override {
    message_ = xhost::Str();
    PluginTest::TearDown();
  }
  void Put(const std::string& name, const std::string& data) {
    fs::create_directories((src_ / name).parent_path());
    WriteFile(src_ / name, data);
  }
  std::string Message() const { return message_.bytes(); }

  kvrtest::CurrentFolderGuard cwd_;
  fs::path src_;
  xhost::Str message_;
};

TEST_F(CompressFiles, NamesEntriesAfterTheListOrTheLastComponent) {
  Put("docs\\readme.txt", "read me");  // a backslash is an ordinary character here
  Put("\\top.txt", "top");
  Put("sub/inner.txt", "inner");
  ASSERT_EQ(kvrtest::Run("touch -d '2021-06-07 08:09:10' " + Quote((src_ / "sub/inner.txt").string())), 0);
  const std::vector<std::string> files = {"docs\\readme.txt", "\\top.txt", "sub/inner.txt"};
  struct Case {
    int64_t overwrite;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{0, {"docs\\readme.txt", "top.txt", "sub/inner.txt"}},
                        Case{1, {"readme.txt", "top.txt", "inner.txt"}}}) {
    const fs::path zip = TempDir() / ("names" + std::to_string(c.overwrite) + ".zip");
    ASSERT_EQ(Compress(zip, files, c.overwrite), 0) << Message();
    EXPECT_EQ(Message(), "");
    auto d = DumpArchive(zip);
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_EQ(d.archive["test"], "None");
    ASSERT_EQ(d.entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d.entries[i]["name"], Hex(c.names[i])) << c.names[i];
    EXPECT_EQ(d.entries[2]["date"], "2021-6-7-8-9-10");
    EXPECT_EQ(d.entries[2]["method"], "8");
    EXPECT_EQ(d.entries[2]["lver"], "20");
    EXPECT_EQ(d.entries[2]["flags"], "2");
    EXPECT_EQ(d.entries[0]["usize"], "7");
  }
  EXPECT_EQ(fs::current_path(), cwd_.saved()) << "the current folder is left as it was";
}

// Names as Info-ZIP stores them: no drive, no leading separator, no "." or
// ".." component; a name with nothing left is refused, an empty element is
// passed over. The files are found relative to the source folder whatever
// the current folder is.
TEST_F(CompressFiles, NamesAreStoredSoThatNoReaderIsLedOutsideItsFolder) {
  Put("a.txt", "a");
  Put("sub/inner.txt", "inner");
  Put("C:drive.txt", "drive");
  WriteFile(TempDir() / "outside.txt", "outside");
  const std::string absolute = (src_ / "a.txt").string();
  std::string absoluteName = absolute;
  if (absoluteName.size() > 1 && absoluteName[1] == ':') absoluteName.erase(0, 2);
  absoluteName.erase(0, absoluteName.find_first_not_of("\\/"));
  fs::current_path(TempDir());
  struct Case {
    std::string given;
    int64_t overwrite;
    std::string stored;  // empty: refused
  };
  const Case cases[] = {
      {"./a.txt", 1, "a.txt"},
      {"../outside.txt", 1, "outside.txt"},
      {"sub/../sub/inner.txt", 1, "inner.txt"},
      {"sub/./../sub/inner.txt", 0, "sub/sub/inner.txt"},
      {"../src/sub//inner.txt", 0, "src/sub/inner.txt"},
      {absolute, 0, absoluteName},
      {absolute, 1, "a.txt"},
      {"sub/", 1, ""},
      {"..", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + " mode " + std::to_string(c.overwrite));
    const fs::path zip = TempDir() / "names.zip";
    fs::remove(zip);
    const int64_t result = Compress(zip, {"", c.given}, c.overwrite);
    auto d = DumpArchive(zip);
    ASSERT_EQ(d.status, 0) << d.output;
    if (c.stored.empty()) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(Message(), "error in opening " + c.given + " in zipfile");
      EXPECT_EQ(d.entries.size(), 0u);
      continue;
    }
    EXPECT_EQ(result, 0) << Message();
    ASSERT_EQ(d.entries.size(), 1u) << "the empty element adds nothing";
    EXPECT_EQ(d.entries[0]["name"], Hex(c.stored));
    std::string out;
    EXPECT_TRUE(UnzipTests(zip, "", &out)) << out;
  }
#if !defined(_WIN32)
  // A drive letter is dropped on every system.
  EXPECT_EQ(Compress(TempDir() / "drive.zip", {"C:drive.txt"}, 0), 0) << Message();
  EXPECT_EQ(DumpArchive(TempDir() / "drive.zip").entries.at(0)["name"], Hex("drive.txt"));
#endif
  EXPECT_EQ(fs::current_path(), TempDir());
  fs::current_path(cwd_.saved());
}

TEST_F(CompressFiles, OverwriteModesCreateKeepReplaceAndAdd) {
  Put("a.txt", "alpha");
  Put("b.txt", "beta");
  const fs::path zip = TempDir() / "modes.zip";
  ASSERT_EQ(Compress(zip, {"a.txt"}, 2), 0) << "mode 2 creates a missing archive";
  const std::string first = ReadFile(zip);
  EXPECT_EQ(Compress(zip, {"b.txt"}, 0), 0);
  EXPECT_EQ(Message(), "");
  EXPECT_EQ(ReadFile(zip), first) << "mode 0 leaves an existing archive alone";
  ASSERT_EQ(kvrtest::Run("echo 'kept comment' | zip -q -z " + Quote(zip.string())), 0);
  ASSERT_EQ(Compress(zip, {"b.txt"}, 2), 0) << Message();
  auto d = DumpArchive(zip);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.archive["comment"], Hex("kept comment"));
  EXPECT_EQ(d.archive["test"], "None");
  std::string out;
  EXPECT_TRUE(UnzipTests(zip, "", &out)) << out;
  for (int64_t replace : {1, 7}) {
    ASSERT_EQ(Compress(zip, {"a.txt"}, replace), 0);
    d = DumpArchive(zip);
    ASSERT_EQ(d.entries.size(), 1u) << "mode " << replace << " replaces the archive";
    EXPECT_EQ(d.entries[0]["name"], Hex("a.txt"));
  }
}

TEST_F(CompressFiles, ArchivePathGetsZipOnlyWithoutAnyDot) {
  Put("f.txt", "f");
  fs::create_directories(TempDir() / "data.old");
  // Deep enough that the whole path is far beyond 255 bytes.
  fs::path deep = TempDir();
  for (int i = 0; i < 12; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  fs::create_directories(deep);
  struct Case {
    fs::path given, written;
  };
  for (const Case& c : {Case{TempDir() / "backup", TempDir() / "backup.zip"},
                        Case{TempDir() / "data.old" / "backup", TempDir() / "data.old" / "backup"},
                        Case{deep / "long", fs::path(deep.string() + "/long.zip")},
                        Case{deep / "long.archive", deep / "long.archive"}}) {
    ASSERT_GT(c.given.string().size(), 0u);
    EXPECT_EQ(Compress(c.given, {"f.txt"}, 1), 0) << c.given << ": " << Message();
    EXPECT_TRUE(fs::exists(c.written)) << c.written;
    EXPECT_EQ(DumpArchive(c.written).entries.size(), 1u) << c.written;
  }
  EXPECT_EQ(Compress({}, {"f.txt"}, 1), 0) << "a nil ZipFile";
  EXPECT_TRUE(fs::exists(src_ / ".zip"));
}

TEST_F(CompressFiles, NoFilesWritesAnEmptyArchive) {
  const fs::path zip = TempDir() / "empty.zip";
  EXPECT_EQ(Compress(zip, {}, 1, "", 9, true), 0);
  auto d = DumpArchive(zip);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.entries.size(), 0u);
  EXPECT_EQ(ReadFile(zip).size(), 22u) << "just the end record";
  EXPECT_EQ(Message(), "");
}

// A file that cannot be read (missing, a folder, or one whose reads fail
// after it opened) adds no entry; the call
// fails when any file failed, with that file's line, even when a good file
// (and its CRC line) follows.
TEST_F(CompressFiles, FilesThatCannotBeReadAddNoEntryAndFailTheCall) {
  Put("good.txt", "good");
  fs::create_directories(src_ / "folder");
  const fs::path zip = TempDir() / "missing.zip";
  struct Case {
    std::vector<std::string> files;
    std::string password;
    std::string line;
  };
  std::vector<Case> cases = {
      {{"missing.txt"}, "", "error in opening missing.txt for reading"},
      {{"missing.txt", "good.txt"}, "", "error in opening missing.txt for reading"},
      {{"folder", "good.txt"}, "", "error in opening folder for reading"},
      {{"missing.txt", "good.txt"}, "pw", "error in opening missing.txt for reading"},
  };
#if !defined(_WIN32)
  // Neither is read: opening a pipe waits for a writer, and a device can
  // give bytes for ever.
  ASSERT_EQ(mkfifo((src_ / "pipe").c_str(), 0600), 0);
  cases.push_back({{"pipe", "good.txt"}, "", "error in opening pipe for reading"});
  cases.push_back({{"good.txt", "/dev/zero"}, "", "error in opening /dev/zero for reading"});
#endif
#if defined(__linux__)
  // Opens, but every read fails (EIO): no entry is made.
  cases.push_back({{"/proc/self/mem", "good.txt"}, "", "error in reading /proc/self/mem"});
  cases.push_back({{"/proc/self/mem", "good.txt"}, "pw", "error in reading /proc/self/mem"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " password " + c.password);
    EXPECT_EQ(Compress(zip, c.files, 1, c.password), -1);
    EXPECT_EQ(Message(), c.line);
    auto d = DumpArchive(zip, c.password.empty() ? "-" : c.password);
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_EQ(d.archive["test"], "None");
    ASSERT_EQ(d.entries.size(), c.files.size() - 1) << "no entry for the file that failed";
    EXPECT_EQ(d.archive["count"], std::to_string(d.entries.size())) << "the end record counts what is there";
    if (!d.entries.empty()) {
      EXPECT_EQ(d.entries[0]["name"], Hex("good.txt"));
      std::string out;
      EXPECT_TRUE(UnzipTests(zip, c.password, &out)) << out;
    }
  }
  EXPECT_EQ(Compress(zip, {"good.txt"}, 1, "pw"), 0);
  EXPECT_EQ(Message(), "file good.txt crc 6c844e92") << "no failure: the last line";
}

// The archive listed among its own files, under its name or another link
// to it, is passed over with the open-failure line: it is never read while
// it grows.
TEST_F(CompressFiles, TheArchiveInItsOwnListIsPassedOver) {
  Put("a.txt", "a");
  const fs::path zip = src_ / "self.zip";
  ASSERT_EQ(Compress(zip, {"a.txt"}, 1), 0);
  std::error_code ec;
  fs::create_hard_link(zip, src_ / "hard.zip", ec);
  std::vector<std::string> names = {"self.zip", "a.txt"};
  if (!ec) names.push_back("hard.zip");
#if !defined(_WIN32)
  fs::create_symlink("self.zip", src_ / "soft.zip");
  names.push_back("soft.zip");
#endif
  for (int64_t mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    EXPECT_EQ(Compress(zip, names, mode), -1);
    EXPECT_EQ(Message(), "error in opening " + names.back() + " for reading");
    auto d = DumpArchive(zip);
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_EQ(d.entries.size(), mode == 1 ? 1u : 2u);
    for (const auto& e : d.entries) EXPECT_EQ(e.at("name"), Hex("a.txt"));
    EXPECT_LT(fs::file_size(zip), 1000u);
  }
}

// A folder where the archive should be is no archive, in every mode.
TEST_F(CompressFiles, AFolderAsTheArchiveFails) {
  Put("a.txt", "a");
  const fs::path folder = TempDir() / "folder.zip";
  fs::create_directories(folder);
  for (int64_t mode : {0, 1, 2}) {
    EXPECT_EQ(Compress(folder, {"a.txt"}, mode), -1) << "mode " << mode;
    EXPECT_EQ(Message(), "error opening " + folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// A full disk: the archive cannot be finished, and that is the call's
// failure. Added to, the archive is put back exactly as it was.
TEST_F(CompressFiles, FullDiskFailsTheCallAndLeavesAnAddedToArchiveAsItWas) {
  const fs::path disk = TempDir() / "disk";
  zwtest::SmallFileSystem small(disk, 64);
  if (!small.mounted()) GTEST_SKIP() << small.reason;
  Put("small.txt", "small");
  Put("big.bin", zwtest::Incompressible(256 * 1024));
  const fs::path zip = disk / "full.zip";
  EXPECT_EQ(Compress(zip, {"small.txt", "big.bin"}, 1), -1);
  EXPECT_EQ(Message(), "error in closing " + zip.string());

  ASSERT_EQ(Compress(zip, {"small.txt"}, 1), 0) << Message();
  ASSERT_EQ(kvrtest::Run("echo 'kept' | zip -q -z " + Quote(zip.string())), 0);
  const std::string before = ReadFile(zip);
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(std::string("password ") + password);
    EXPECT_EQ(Compress(zip, {"small.txt", "big.bin"}, 2, password), -1);
    EXPECT_EQ(Message(), "error in closing " + zip.string());
    EXPECT_EQ(ReadFile(zip), before) << "the archive is exactly what it was";
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(zip, "", &out)) << out;
  EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, zip, "small.txt"), "small");
}

TEST_F(CompressFiles, PasswordEncryptsEveryEntryAndReportsTheCrc) {
  Put("a.txt", std::string(40000, 'a') + "end");
  Put("b.txt", "abc");
  const fs::path zip = TempDir() / "secret.zip";
  ASSERT_EQ(Compress(zip, {"a.txt", "b.txt"}, 1, "s3cret"), 0);
  EXPECT_EQ(Message(), "file b.txt crc 352441c2");
  std::string out;
  EXPECT_TRUE(UnzipTests(zip, "s3cret", &out)) << out;
  EXPECT_FALSE(UnzipTests(zip, "wrong"));
  auto d = DumpArchive(zip, "s3cret");
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["test"], "None");
  EXPECT_EQ(d.Entry("b.txt")["data"], "352441c2");
  EXPECT_EQ(d.Entry("a.txt")["flags"], "3");
}

TEST_F(CompressFiles, LevelZeroStoresAndLevelTenFailsEveryEntry) {
  Put("a.txt", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  Put("b.txt", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  const fs::path zip = TempDir() / "levels.zip";
  ASSERT_EQ(Compress(zip, {"a.txt", "b.txt"}, 1, "", 0), 0);
  auto d = DumpArchive(zip);
  ASSERT_EQ(d.status, 0) << d.output;
  for (const auto& e : d.entries) EXPECT_EQ(e.at("method"), "0");

  EXPECT_EQ(Compress(zip, {"a.txt", "b.txt"}, 1, "", 10), -1);
  EXPECT_EQ(Message(), "error in opening b.txt in zipfile");
  const std::string bytes = ReadFile(zip);
  EXPECT_EQ(zwtest::CountLocalHeaderSignatures(bytes), 0) << "refused entries leave no local header";
  d = DumpArchive(zip);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.entries.size(), 0u);
}

TEST_F(CompressFiles, LocalHeadersTakeTheVersionSettings) {
  zwtest::VersionSettingsGuard guard(h);
  Put("a.txt", "a");
  xhost::Obj z = h.New("ZipKVR");
  h.Set(z, "ZipFileVersion32", int64_t{10});
  const fs::path zip = TempDir() / "v.zip";
  ASSERT_EQ(Compress(zip, {"a.txt"}, 1), 0);
  auto d = DumpArchive(zip);
  EXPECT_EQ(d.Entry("a.txt")["lver"], "10");
  EXPECT_EQ(d.Entry("a.txt")["cver"], "20");
}

// However many threads deflate, the archive, the status and the line are
// those of one thread: files of every kind and size, small ones many enough
// to be shared out, one past the size read whole, and failures among them.
TEST_F(CompressFiles, TheArchiveIsTheSameWhateverTheThreadCount) {
  std::vector<std::string> files;
  uint32_t seed = 1;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1664525u + 1013904223u;
    std::string text;
    for (uint32_t k = 0; k <= (seed >> 22); ++k) text += "line " + std::to_string(k * i) + " of file " + std::to_string(i) + "\n";
    const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    Put(name, text);
    files.push_back(name);
    if (i == 40) files.push_back("missing.txt");
    if (i == 41) files.push_back("");
  }
  Put("empty", "");
  Put("noise.bin", zwtest::Incompressible(300 * 1024));
  std::string large;
  while (large.size() < (9u << 20)) large += "a large file, streamed through the archive " + std::to_string(large.size()) + "\n";
  Put("large.txt", large);
  fs::create_directories(src_ / "folder");
  files.insert(files.begin() + 100, {"empty", "noise.bin", "large.txt", "folder"});
  files.push_back("d1/f1.txt");  // twice, the last entry

  // Level 4 has files deflated by libdeflate as well.
  for (int64_t level : {4, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::string first;
    for (int64_t threads : {1, 2, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      zwtest::ThreadsSetting setting(h, threads);
      const fs::path zip = TempDir() / ("level" + std::to_string(level) + "threads" + std::to_string(threads) + ".zip");
      EXPECT_EQ(Compress(zip, files, 0, "", level), -1);
      EXPECT_EQ(Message(), "error in opening folder for reading");
      const std::string bytes = ReadFile(zip);
      if (threads == 1) {
        first = bytes;
        auto d = DumpArchive(zip);
        ASSERT_EQ(d.status, 0) << d.output;
        EXPECT_EQ(d.archive["test"], "None");
        EXPECT_EQ(d.entries.size(), 300u + 3u + 1u);
        EXPECT_EQ(d.Entry("large.txt")["dlen"], std::to_string(large.size()));
        EXPECT_EQ(d.Entry("large.txt")["iattr"], "1") << "text deflated in blocks is marked as zlib marks it";
        if (level != 4) {
          EXPECT_EQ(d.Entry("d3/f10.txt")["iattr"], "1") << "text is marked as zlib marks it";
        }
        EXPECT_EQ(d.Entry("noise.bin")["iattr"], "0");
        std::string out;
        EXPECT_TRUE(UnzipTests(zip, "", &out)) << out;
      } else {
        EXPECT_TRUE(bytes == first) << "the archive differs from the one-thread archive";
      }
    }
  }
}

// Allocation failure at each heap allocation in turn, creating an archive
// and adding to one: every run gives the file list's out-of-memory
// exception, the -104 of a buffer, the archive's -1, or a complete archive,
// and leaves the ledger clean. An archive added to keeps its entry.
class CompressFilesMemory : public ::testing::TestWithParam<int64_t> {};

TEST_P(CompressFilesMemory, EveryAllocationFailureIsReportedCleanly) {
  const int64_t mode = GetParam();
  kvrtest::CurrentFolderGuard cwd;
  const fs::path dir = fs::temp_directory_path() / ("kvr-compress-oom-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& f : files) WriteFile(dir / f, f + " holds " + std::string(5000, f[0]));
  WriteFile(dir / "old.txt", "old");
  xhost::Host h;
  h.LoadInProcess(&REALPluginMain);
  auto setThreads = [&h](int64_t n) { h.Set(h.New("ZipKVR"), "CompressionThreads", n); };
  bool completed = false, listFailed = false;
  for (int n = 1; n < 80 && !completed; ++n) {
    // The hook counts allocations, and only the calling thread allocates:
    // each count fails the same allocation with one thread or with four.
    std::string seen[2];
    for (int64_t threads : {1, 4}) {
      SCOPED_TRACE("allocation " + std::to_string(n) + ", threads " + std::to_string(threads));
      setThreads(threads);
      std::error_code ec;
      fs::remove(dir / "oom.zip", ec);
      xhost::Str message;
      if (mode == 2) {
        ASSERT_EQ(h.CallShared<int64_t>("ZipKVR", kCompress, h.Folder((dir / "oom.zip").string()),
                                        h.Folder(dir.string()), h.StringArray({"old.txt"}), int64_t{1}, h.Str(""),
                                        int64_t{9}, &message),
                  0);
      }
      int64_t result = 0;
      bool raised = false;
      {
        xhost::Obj list = h.StringArray(files);
        platform::FailHeapAllocationAt(n);
        try {
          result = h.CallShared<int64_t>("ZipKVR", kCompress, h.Folder((dir / "oom.zip").string()),
                                         h.Folder(dir.string()), list, mode, h.Str(""), int64_t{9}, &message);
        } catch (const xhost::HostException& e) {
          raised = true;
          EXPECT_EQ(e.className, "OutOfMemoryException");
          EXPECT_EQ(e.message, "Failed to allocate memory for filelist");
        }
        platform::FailHeapAllocationAt(0);
      }
      listFailed = listFailed || raised;
      if (!raised && result == -104) {
        EXPECT_EQ(message.bytes(), "Error allocating memory");
      } else if (!raised && result == -1) {
        // The archive's file functions, or what undoes an append, could not
        // be allocated; or (where opening widens the path) a file could not
        // be opened; or a file not held whole could not get the buffers of
        // deflating in blocks.
        EXPECT_TRUE(message.bytes() == "error opening " + (dir / "oom.zip").string() ||
                    message.bytes().rfind("error in opening ", 0) == 0 ||
                    message.bytes().rfind("error in writing ", 0) == 0)
            << message.bytes();
      } else if (!raised) {
        ASSERT_EQ(result, 0) << message.bytes();
        completed = true;
      }
      seen[threads == 1 ? 0 : 1] = std::to_string(raised) + " " + std::to_string(result) + " " + message.bytes();
      message = xhost::Str();
      EXPECT_EQ(h.LedgerReport(), "");
      auto d = zwtest::DumpArchive(dir / "oom.zip");
      if (mode == 2 || (!raised && result == 0)) {
        EXPECT_EQ(d.archive["test"], "None") << d.output;
      }
      if (mode == 2) {
        EXPECT_FALSE(d.Entry("old.txt").empty());
      }
    }
    EXPECT_EQ(seen[0], seen[1]) << "allocation " << n;
  }
  setThreads(0);
  EXPECT_TRUE(completed);
  EXPECT_TRUE(listFailed) << "one of the runs must fail on the file list";
  EXPECT_EQ(zwtest::DumpArchive(dir / "oom.zip").entries.size(), mode == 2 ? 4u : 3u);
  fs::current_path(fs::temp_directory_path());  // Windows cannot remove the current directory
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, CompressFilesMemory, ::testing::Values(int64_t{1}, int64_t{2}),
                         [](const ::testing::TestParamInfo<int64_t>& i) {
                           return i.param == 1 ? std::string("Create") : std::string("Add");
                         });

}  // namespace

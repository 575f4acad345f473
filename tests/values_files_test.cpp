// Folder items, native paths, opening files for reading, the long-path
// prefix, DOS date/time packing, host dates, and the POSIX platform layer
// (heap blocks, file times, folder operations, temporary files, the archive
// file functions, the file opener, 64-bit positions, duplicate descriptors).
// Last, a host from before 2012 that lacks the newer entry
// points, in a process of its own so no entry point is already cached.

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ioapi.h"
#include "support/PluginTest.h"
#include "values_probe.h"

namespace {

namespace fs = std::filesystem;
using valuesprobe::LoadProbe;
using xhost::Obj;
using xhost::Str;

std::string U16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// A path as the UTF-8 text the host's FolderItem takes.
std::string U8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

class ValuesFiles : public ::testing::Test {
 protected:
  ValuesFiles() : host_(LoadProbe()), probe_(host_->New("ValuesProbe")) {}
  void TearDown() override {
    probe_ = Obj();
    EXPECT_EQ(host_->LedgerReport(), "") << "the host's reference ledger is not clean";
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  xhost::Host& h() { return *host_; }
  template <typename R, typename... A>
  R Call(std::string_view decl, A&&... args) {
    return host_->Call<R>(probe_, decl, std::forward<A>(args)...);
  }
  const fs::path& Dir() {
    if (dir_.empty()) {
      dir_ = fs::temp_directory_path() / ("kvr-values-" + std::to_string(std::random_device{}()));
      fs::create_directories(dir_);
    }
    return dir_;
  }

  std::unique_ptr<xhost::Host> host_;
  Obj probe_;
  fs::path dir_;
};

constexpr char kRead[] = "ReadFolderItem(f as FolderItem, bufferSize as integer) as string";
constexpr char kMakeDate[] =
    "MakeDate(y as integer, m as integer, d as integer, hh as integer, mm as integer, ss as integer) as Date";

// --- Native paths and reading -------------------------------------------------

TEST_F(ValuesFiles, NativePathsNarrowAndWide) {
  const std::string path = "/data/caf\xC3\xA9 \xF0\x9F\x98\x80.txt";
  Obj item = h().Folder(path);
  // Narrow paths are UTF-8 on every system, so nothing of the path is lost.
  EXPECT_EQ(Call<Str>("Narrow(f as FolderItem) as string", item).bytes(), path);
  EXPECT_EQ(Call<Str>("Wide(f as FolderItem) as string", item).bytes(), U16(u"/data/caf\u00E9 \U0001F600.txt"));
  // Nil: the empty narrow text, no wide path.
  EXPECT_EQ(Call<Str>("Narrow(f as FolderItem) as string", nullptr).bytes(), "");
  EXPECT_EQ(Call<Str>("Wide(f as FolderItem) as string", nullptr).bytes(), valuesprobe::kNull);
}

TEST_F(ValuesFiles, OpenFolderItemForReading) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 3);
  const fs::path file = Dir() / u"d\u00E9j\u00E0.bin";
  kvrtest::WriteFile(file, content);
  Obj item = h().Folder(U8(file));
  for (int64_t bufferSize : {0, -1, 1, 4096, 5 * 1024 * 1024})
    EXPECT_EQ(Call<Str>(kRead, item, bufferSize).bytes(), content) << "buffer " << bufferSize;

  EXPECT_EQ(Call<Str>(kRead, nullptr, int64_t{0}).bytes(), valuesprobe::kNull);
  EXPECT_EQ(Call<Str>(kRead, h().Folder(U8(Dir() / "missing")), int64_t{0}).bytes(), valuesprobe::kNull);
  // A folder is not a file, here as on Windows.
  EXPECT_EQ(Call<Str>(kRead, h().Folder(U8(Dir())), int64_t{0}).bytes(), valuesprobe::kNull);
}

// Removes the file at the foot of a chain of folders and the chain up to
// `top`, from the deepest folder up. On Windows std::filesystem cannot remove
// what lies past 260 units, and a chain an earlier run left behind (in a
// Wine prefix that is kept) is in the way of the next run.
void RemoveChain(const fs::path& top, const fs::path& deep, const fs::path& file) {
#if defined(_WIN32)
  auto apply = [](const fs::path& p, BOOL(WINAPI * op)(LPCWSTR)) {
    const std::u16string path = fs::path(p).make_preferred().u16string();
    char16_t* prefixed = platform::WithLongPathPrefix(path.c_str());
    op(reinterpret_cast<const wchar_t*>(prefixed ? prefixed : path.c_str()));
    platform::HeapFree(prefixed);
  };
  apply(file, DeleteFileW);
  for (fs::path p = deep; p != top.parent_path(); p = p.parent_path()) apply(p, RemoveDirectoryW);
#else
  (void)deep;
  (void)file;
  std::error_code ec;
  fs::remove_all(top, ec);
#endif
}

TEST_F(ValuesFiles, OpensPathsLongerThan260Units) {
  const fs::path top = Dir() / std::string(60, 'd');
  fs::path deep = top;
  while (deep.string().size() <= 300) deep /= std::string(60, 'd');
  const fs::path file = deep / "long.txt";
  RemoveChain(top, deep, file);
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] { RemoveChain(top, deep, file); }};
  fs::create_directories(deep);
  kvrtest::WriteFile(file, "far away");
  EXPECT_EQ(Call<Str>(kRead, h().Folder(U8(file)), int64_t{0}).bytes(), "far away");
}

struct PrefixCase {
  const char* name;
  std::u16string path;
  std::u16string want;  // empty: no prefixed path
};
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class LongPathPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(LongPathPrefix, IsAddedOnlyPast260Units) {
  const PrefixCase& c = GetParam();
  char16_t* prefixed = platform::WithLongPathPrefix(c.path.c_str());
  EXPECT_EQ(prefixed ? std::u16string(prefixed) : std::u16string(), c.want);
  platform::HeapFree(prefixed);
}

std::u16string Drive(size_t units) {  // C:\aaa... of exactly `units` units
  return u"C:\\" + std::u16string(units - 3, u'a');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongPathPrefix,
    ::testing::Values(PrefixCase{"Exactly260", Drive(260), u""},
                      PrefixCase{"Of261", Drive(261), u"\\\\?\\" + Drive(261)},
                      PrefixCase{"AlreadyPrefixed", u"\\\\?\\" + Drive(300), u""},
                      // A network path goes behind "\\?\UNC\" without its two backslashes.
                      PrefixCase{"Network", u"\\\\server\\share\\" + std::u16string(280, u'n'),
                                 u"\\\\?\\UNC\\server\\share\\" + std::u16string(280, u'n')},
                      PrefixCase{"DeviceNamespace", u"\\\\.\\" + Drive(300), u""},
                      // Behind the prefix "/" separates nothing: it becomes "\".
                      PrefixCase{"ForwardSlashes", u"C:/" + std::u16string(150, u'a') + u"/" + std::u16string(150, u'b'),
                                 u"\\\\?\\C:\\" + std::u16string(150, u'a') + u"\\" + std::u16string(150, u'b')},
                      // Only a full path can carry the prefix.
                      PrefixCase{"Relative", std::u16string(300, u'r'), u""},
                      PrefixCase{"RootedWithoutDrive", u"\\" + std::u16string(300, u'r'), u""},
                      PrefixCase{"Empty", u"", u""}));

TEST(LongPathPrefixMemory, IsNullWithoutMemory) {
  valuesprobe::HeapFailureGuard failing(1);
  EXPECT_EQ(platform::WithLongPathPrefix(Drive(300).c_str()), nullptr);
}

// --- DOS date/time -----------------------------------------------------------

struct DosCase {
  const char* name;
  plugin::CalendarFields fields;  // sec, min, hour, mday, mon, year
  uint32_t packed;
};
void PrintTo(const DosCase& c, std::ostream* os) { *os << c.name; }

class DosDateTimePack : public ::testing::TestWithParam<DosCase> {};

TEST_P(DosDateTimePack, PacksToTheKnownValue) {
  EXPECT_EQ(plugin::PackDosDateTime(GetParam().fields), GetParam().packed);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DosDateTimePack,
    ::testing::Values(DosCase{"March2024", {30, 45, 13, 15, 2, 2024}, 0x586F6DAFu},
                      DosCase{"AllZero", {0, 0, 0, 0, 0, 0}, 0x00200000u},
                      // Years below 1980 count from 1900 when at least 80, else as they are.
                      DosCase{"TmYearStyle", {30, 45, 13, 15, 2, 124}, 0x586F6DAFu},
                      DosCase{"SmallYear", {0, 0, 0, 1, 0, 44}, 0x58210000u},
                      DosCase{"LastDosSecond", {58, 59, 23, 31, 11, 2107}, 0xFF9FBF7Du},
                      // A field past its range spills into the next one.
                      DosCase{"MinuteSpill", {0, 64, 1, 1, 0, 1980}, 0x00211000u},
                      DosCase{"YearPastRangeLosesHighBits", {0, 0, 0, 1, 0, 1980 + 128}, 0x00210000u}));


// --- Host dates -------------------------------------------------------------

TEST_F(ValuesFiles, MakeHostDateWithAndWithoutTheSixArgumentConstructor) {
  // New Dates start on January 31st, so setting the month first would roll over.
  h().options().fixedStartDate = true;
  for (bool constructor : {true, false}) {
    SCOPED_TRACE(constructor ? "constructor" : "seven property sets");
    h().options().dateHasSixArgumentConstructor = constructor;
    struct Want {
      int64_t y, m, d, hh, mm, ss;
    };
    for (Want w : {Want{2024, 1, 31, 23, 59, 58}, Want{2024, 2, 29, 10, 20, 30}, Want{1980, 12, 3, 0, 0, 0}}) {
      Obj date = Call<Obj>(kMakeDate, w.y, w.m, w.d, w.hh, w.mm, w.ss);
      ASSERT_TRUE(date);
      EXPECT_EQ(h().ClassName(date), "Date");
      EXPECT_EQ(h().IntProperty(date, "Year"), w.y);
      EXPECT_EQ(h().IntProperty(date, "Month"), w.m);
      EXPECT_EQ(h().IntProperty(date, "Day"), w.d);
      EXPECT_EQ(h().IntProperty(date, "Hour"), w.hh);
      EXPECT_EQ(h().IntProperty(date, "Minute"), w.mm);
      EXPECT_EQ(h().IntProperty(date, "Second"), w.ss);
    }
  }
  h().options().missingClasses = {"Date"};
  EXPECT_FALSE(Call<Obj>(kMakeDate, 2024, 1, 1, 0, 0, 0));
}

// --- The POSIX platform layer ---------------------------------------------------

TEST(PlatformHeap, ZeroFilledBlocksAndTheFailureHook) {
  EXPECT_EQ(platform::HeapAllocZeroed(0), nullptr);
  EXPECT_EQ(platform::HeapAllocZeroed(-5), nullptr);
  auto* block = static_cast<unsigned char*>(platform::HeapAllocZeroed(4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  platform::HeapFree(block);
  platform::HeapFree(nullptr);
  {
    valuesprobe::HeapFailureGuard failing(2);
    void* first = platform::HeapAllocZeroed(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(platform::HeapAllocZeroed(8), nullptr);
    EXPECT_EQ(platform::HeapAllocZeroed(8), nullptr);  // and every one after
    platform::HeapFree(first);
  }
  void* again = platform::HeapAllocZeroed(8);
  EXPECT_NE(again, nullptr);
  platform::HeapFree(again);
}

// Dates a file through an open stream, as extraction does.
void SetFileDosTime(const std::string& path, uint32_t dosDateTime) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(platform::FlushAndSetFileDosTime(f, dosDateTime));
  std::fclose(f);
}

TEST_F(ValuesFiles, FileTimesAsLocalDosValues) {
  const std::string file = (Dir() / "dated").string();
  kvrtest::WriteFile(file, "x");
  const uint32_t march2024 = 0x586F6DAFu;  // 2024-03-15 13:45:30 local
#if !defined(_WIN32)
  // A last-access time of its own, which setting the date keeps.
  const struct timespec accessed[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), accessed, 0), 0);
#endif
  SetFileDosTime(file, march2024);
  uint32_t read = 0;
  ASSERT_TRUE(platform::FileModifiedDosTime(file.c_str(), &read));
  EXPECT_EQ(read, march2024);
#if !defined(_WIN32)
  // The file's time in local time, as an independent clock reads it.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  struct tm local;
  EXPECT_EQ(st.st_atime, 1000000000) << "the last-access time is kept";
  localtime_r(&st.st_mtime, &local);
  EXPECT_EQ(local.tm_year + 1900, 2024);
  EXPECT_EQ(local.tm_mon, 2);
  EXPECT_EQ(local.tm_mday, 15);
  EXPECT_EQ(local.tm_hour, 13);
  EXPECT_EQ(local.tm_min, 45);
  EXPECT_EQ(local.tm_sec, 30);
#endif
#if !defined(_WIN32)
  // A value that names no real time leaves the file alone.
  SetFileDosTime(file, 0);                        // month 0, day 0
  SetFileDosTime(file, 0x5A5D0000u);               // 2025-02-29
  SetFileDosTime(file, (0x586Fu << 16) | 0xC000u);  // hour 24
  ASSERT_TRUE(platform::FileModifiedDosTime(file.c_str(), &read));
  EXPECT_EQ(read, march2024);
#endif
  EXPECT_FALSE(platform::FileModifiedDosTime((Dir() / "missing").string().c_str(), &read));
#if !defined(_WIN32)
  // Times a DOS date cannot hold are a failed conversion.
  for (int64_t year : {1979, 2108}) {
    struct tm t = {};
    t.tm_year = static_cast<int>(year - 1900);
    t.tm_mon = 6;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    struct timeval times[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);
    EXPECT_FALSE(platform::FileModifiedDosTime(file.c_str(), &read)) << year;
  }
#endif
}

// The folder operations extraction works through, on their own: what each
// says of what it finds, and that a rename without replace leaves an
// existing name alone.
#if !defined(_WIN32)
// Files made with CreateFileIn are dated as mktime reads the DOS time, in
// zones with and without summer time, on the hours around their changes
// too (times that happen twice, or not at all, included).
TEST_F(ValuesFiles, NewFilesAreDatedAsMktimeReadsTheDosTime) {
  platform::Folder* top = platform::OpenFolder(Dir().u16string().c_str());
  ASSERT_NE(top, nullptr);
  char name[platform::kTemporaryNameSize];
  platform::NewFile file;
  ASSERT_TRUE(platform::CreateFileIn(top, name, &file, false));
  ASSERT_TRUE(platform::WriteToFile(file, "dated", 5));
  const std::string path = (Dir() / name).string();
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  for (const char* tz : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"}) {
    setenv("TZ", tz, 1);
    tzset();
    // Each hour (and a few minutes past it) of the days around the changes
    // of 2024 in these zones, and one day in each month.
    std::vector<uint32_t> values;
    for (int month = 1; month <= 12; ++month)
      for (int day : {1, 15, 28})
        for (int hour = 0; hour < 24; ++hour)
          if (day == 15 || month == 3 || month == 4 || month == 10 || month == 11)
            for (int minute : {0, 30, 59})
              values.push_back(((2024u - 1980) << 25) | (uint32_t(month) << 21) | (uint32_t(day) << 16) |
                               (uint32_t(hour) << 11) | (uint32_t(minute) << 5) | 7u);
    for (int day = 1; day <= 31; ++day)
      for (int hour = 0; hour < 24; ++hour)
        for (int month : {3, 4, 10, 11})
          values.push_back(((2024u - 1980) << 25) | (uint32_t(month) << 21) | (uint32_t(day) << 16) |
                           (uint32_t(hour) << 11) | (30u << 5));
    for (uint32_t value : values) {
      struct tm local = {};
      local.tm_year = int((value >> 25) & 0x7F) + 80;
      local.tm_mon = int((value >> 21) & 0x0F) - 1;
      local.tm_mday = int((value >> 16) & 0x1F);
      local.tm_hour = int((value >> 11) & 0x1F);
      local.tm_min = int((value >> 5) & 0x3F);
      local.tm_sec = int(value & 0x1F) * 2;
      local.tm_isdst = -1;
      const int month = local.tm_mon;
      const time_t expected = mktime(&local);
      if (expected == static_cast<time_t>(-1) || local.tm_mon != month) continue;  // a day the month does not have
      platform::SetFileDosTime(file, value);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      ASSERT_EQ(st.st_mtime, expected) << tz << " " << std::hex << value;
    }
  }
  if (zone)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_TRUE(platform::CloseNewFile(file));
  EXPECT_EQ(kvrtest::ReadFile(path), "dated");
  EXPECT_TRUE(platform::RemoveFromFolder(top, name));
  platform::CloseFolder(top);
}
#endif

TEST_F(ValuesFiles, FolderOperationsSayWhatTheyFind) {
  using R = platform::SubfolderResult;
  using T = platform::EntryType;
  kvrtest::WriteFile(Dir() / "file", "x");
  EXPECT_EQ(platform::OpenFolder(fs::path(Dir() / "file").u16string().c_str()), nullptr);
  EXPECT_EQ(platform::OpenFolder(fs::path(Dir() / "missing").u16string().c_str()), nullptr);
  EXPECT_EQ(platform::OpenFolder(u""), nullptr);
  platform::Folder* top = platform::OpenFolder(Dir().u16string().c_str());
  ASSERT_NE(top, nullptr);
  platform::Folder* sub = nullptr;
  EXPECT_EQ(platform::OpenSubfolder(top, "sub", false, &sub), R::Missing);
  ASSERT_EQ(platform::OpenSubfolder(top, "sub", true, &sub), R::Made);
  platform::CloseFolder(sub);
  ASSERT_EQ(platform::OpenSubfolder(top, "sub", true, &sub), R::Opened);
  EXPECT_TRUE(fs::is_directory(Dir() / "sub"));
  EXPECT_EQ(platform::OpenSubfolder(top, "file", true, &sub), R::NotFolder);
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(platform::OpenSubfolder(top, bad, true, &sub), R::Failed);
  EXPECT_EQ(platform::TypeOfEntry(top, "file"), T::File);
  EXPECT_EQ(platform::TypeOfEntry(top, "sub"), T::Folder);
  EXPECT_EQ(platform::TypeOfEntry(top, "missing"), T::Missing);

  char temporary[platform::kTemporaryNameSize];
  FILE* f = platform::CreateTemporaryFileIn(top, temporary);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(temporary).rfind(".kvr", 0), 0u) << temporary;
  ASSERT_EQ(std::fwrite("new", 1, 3, f), 3u);
  EXPECT_TRUE(platform::FlushAndSetFileDosTime(f, 0x586F6DAFu));  // 2024-03-15 13:45:30 local
  std::fclose(f);
  EXPECT_EQ(platform::RenameInFolder(top, temporary, "file", false), platform::RenameResult::Exists);
  EXPECT_EQ(kvrtest::ReadFile(Dir() / "file"), "x");
  EXPECT_EQ(platform::RenameInFolder(top, temporary, "file", true), platform::RenameResult::Done);
  EXPECT_EQ(kvrtest::ReadFile(Dir() / "file"), "new");
  uint32_t dated = 0;
  ASSERT_TRUE(platform::FileModifiedDosTime((Dir() / "file").string().c_str(), &dated));
  EXPECT_EQ(dated, 0x586F6DAFu) << "the time set before the rename stays";
  EXPECT_EQ(platform::TypeOfEntry(top, temporary), T::Missing);
  EXPECT_TRUE(platform::RemoveFromFolder(top, "file"));
  EXPECT_FALSE(platform::RemoveFromFolder(top, "file"));
#if !defined(_WIN32)
  // Links are what they are, never what they lead to.
  fs::create_directory_symlink(Dir() / "sub", Dir() / "link");
  fs::create_symlink(Dir() / "nowhere", Dir() / "dangling");
  EXPECT_EQ(platform::OpenSubfolder(top, "link", true, &sub), R::NotFolder);
  EXPECT_EQ(platform::TypeOfEntry(top, "link"), T::Other);
  EXPECT_EQ(platform::TypeOfEntry(top, "dangling"), T::Other);
  EXPECT_EQ(platform::OpenSubfolder(top, "dangling", true, &sub), R::NotFolder);
  EXPECT_FALSE(fs::exists(Dir() / "nowhere"));
#endif
  platform::CloseFolder(sub);
  platform::CloseFolder(top);
}

TEST(PlatformTemporaryFile, ReadsBackWhatWasWritten) {
  FILE* f = platform::OpenTemporaryFile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite("temporary", 1, 9, f), 9u);
  std::rewind(f);
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 9u);
  EXPECT_STREQ(buf, "temporary");
#if !defined(_WIN32)
  struct stat st;
  ASSERT_EQ(fstat(fileno(f), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);  // already unlinked: gone when closed
#endif
  std::fclose(f);
}

class ArchiveFileFunctions : public ValuesFiles, public ::testing::WithParamInterface<platform::PathKind> {};

TEST_P(ArchiveFileFunctions, OpenModesAndSixtyFourBitPositions) {
  zlib_filefunc64_def table{};
  platform::FillArchiveFileFunctions(&table, GetParam());
  const fs::path path = Dir() / u"archive \u00E9.zip";
  const std::u16string wide = path.u16string();
  // The narrow name in UTF-8.
  const std::string narrow = U8(Dir()) + static_cast<char>(fs::path::preferred_separator) + "archive \xC3\xA9.zip";
  const void* name = GetParam() == platform::PathKind::Wide ? static_cast<const void*>(wide.c_str())
                                                             : static_cast<const void*>(narrow.c_str());
  void* opaque = table.opaque;
  auto open = [&](int mode) { return table.zopen64_file(opaque, name, mode); };

  EXPECT_EQ(open(ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING), nullptr);  // not there yet
  voidpf f = open(ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(table.zwrite_file(opaque, f, "hello", 5), 5u);
  EXPECT_EQ(table.zclose_file(opaque, f), 0);
  EXPECT_EQ(kvrtest::ReadFile(path), "hello");

  // Existing file, read and write: positions past 4 GiB.
  f = open(ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_EXISTING);
  ASSERT_NE(f, nullptr);
  const ZPOS64_T beyond4GiB = (ZPOS64_T{1} << 32) + 10;
  EXPECT_EQ(table.zseek64_file(opaque, f, beyond4GiB, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(table.zwrite_file(opaque, f, "!", 1), 1u);
  EXPECT_EQ(table.ztell64_file(opaque, f), beyond4GiB + 1);
  EXPECT_EQ(table.zseek64_file(opaque, f, 0, ZLIB_FILEFUNC_SEEK_SET), 0);
  char buf[5];
  EXPECT_EQ(table.zread_file(opaque, f, buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(table.zclose_file(opaque, f), 0);
  EXPECT_EQ(fs::file_size(path), beyond4GiB + 1);

  // Read only; create mode truncates.
  f = open(ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(table.zwrite_file(opaque, f, "x", 1), 0u);
  EXPECT_EQ(table.zclose_file(opaque, f), 0);
  f = open(ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(table.zclose_file(opaque, f), 0);
  EXPECT_EQ(fs::file_size(path), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveFileFunctions,
                         ::testing::Values(platform::PathKind::Narrow, platform::PathKind::Wide),
                         [](const auto& info) {
                           return info.param == platform::PathKind::Wide ? std::string("Wide")
                                                                         : std::string("Narrow");
                         });

// The one opener: a folder is refused in every mode, by narrow and by wide
// path; a file opens, and its stream takes 64-bit positions.
TEST_F(ValuesFiles, FileOpenerRefusesFoldersAndSeeksPast4GiB) {
  const std::string folder = U8(Dir());
  const std::u16string wideFolder = Dir().u16string();
  for (const char* mode : {"rb", "r+b", "wb", "ab"}) {
    EXPECT_EQ(platform::OpenFile(folder.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(platform::OpenWide(wideFolder.c_str(), mode), nullptr) << mode;
  }
  EXPECT_EQ(platform::OpenFile(nullptr, "rb"), nullptr);

  const std::string path = U8(Dir() / "sparse.bin");
  FILE* f = platform::OpenFile(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  const int64_t beyond4GiB = (int64_t{1} << 32) + 10;
  ASSERT_TRUE(platform::SeekFile(f, beyond4GiB, SEEK_SET));
  ASSERT_EQ(std::fputc('!', f), '!');
  EXPECT_EQ(platform::TellFile(f), beyond4GiB + 1);
  ASSERT_TRUE(platform::SeekFile(f, -1, SEEK_END));
  EXPECT_EQ(platform::TellFile(f), beyond4GiB);
  EXPECT_EQ(std::fgetc(f), '!');
  EXPECT_FALSE(platform::SeekFile(f, -1, SEEK_SET));
  std::fclose(f);
  EXPECT_FALSE(platform::SeekFile(nullptr, 0, SEEK_SET));
  EXPECT_EQ(platform::TellFile(nullptr), -1);
}

// A duplicate descriptor reaches the same file at the same offset, stays
// usable after the stream's own is closed, and is not inherited.
TEST(PlatformDescriptor, DuplicateSharesTheFileAndIsNotInherited) {
  FILE* f = platform::OpenTemporaryFile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite("abc", 1, 3, f), 3u);
  ASSERT_EQ(std::fflush(f), 0);
  const int copy = platform::DuplicateDescriptor(f);
  ASSERT_GE(copy, 0);
#if defined(_WIN32)
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(copy)), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  EXPECT_EQ(_write(copy, "def", 3), 3);
#else
  EXPECT_NE(fcntl(copy, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(write(copy, "def", 3), 3);
#endif
  std::rewind(f);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 6u);
  EXPECT_STREQ(buf, "abcdef");
  std::fclose(f);
  platform::CloseDescriptor(copy);
  EXPECT_EQ(platform::DuplicateDescriptor(nullptr), -1);
}

// --- An old, partial host -------------------------------------------------------

// Runs in a fresh process: the plugin caches every entry point it finds, so a
// host that lacks some must be the first one the process sees.
int OldHostWithoutNewerEntryPoints() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  {
    xhost::Options options;
    options.version = 2011.0;
    options.missingEntries = {"REALBuildStringWithEncoding", "memoryBlockGetPtr", "memoryBlockGetSize",
                              "newMemoryBlock", "PluginCallFunctionWithExceptionHandler"};
    auto h = LoadProbe(options);
    Obj probe = h->New("ValuesProbe");
    const char* make = "MakeString(data as string, enc as integer) as string";
    Str utf16 = h->Call<Str>(probe, make, h->Str(U16(u"h\u00E9"), kEncodingUnknown), int64_t{kEncodingUTF16});
    check(utf16.bytes() == "h\xC3\xA9" && utf16.encoding() == kEncodingUTF8, "UTF-16 without the builder");
    std::string utf32Bytes = std::string("\x00\xF6\x01\x00", 4) + std::string("\x00\xD8\x00\x00", 4);
    Str utf32 = h->Call<Str>(probe, make, h->Str(utf32Bytes, kEncodingUnknown), int64_t{kEncodingUTF32});
    check(utf32.bytes() == "\xF0\x9F\x98\x80" && utf32.encoding() == kEncodingUTF8, "UTF-32 without the builder");
    // The MemoryBlock's words are read from the object.
    Obj block = h->MemoryBlock("abc");
    check(h->Call<Str>(probe, "ViewBlock(m as MemoryBlock) as string", block).bytes() == "abc", "view of a block");
    check(h->Call<int64_t>(probe, "FillBlock(m as MemoryBlock, value as integer) as integer", block,
                           int64_t{'q'}) == 3 &&
              h->BlockBytes(block) == "qqq",
          "block pointer and size");
    // No newMemoryBlock: small blocks fail; from 0x7FFFFFFF on the
    // constructor makes them, run directly without the exception handler.
    const char* newBlock = "NewBlock(size as integer) as MemoryBlock";
    check(!h->Call<Obj>(probe, newBlock, int64_t{0x7FFFFFFE}), "no small block");
    if (kvrtest::kBlockOf2GiBFits) {  // else the constructor's block cannot be had
      Obj large = h->Call<Obj>(probe, newBlock, int64_t{0x7FFFFFFF});
      check(large && h->BlockSize(large) == 0x7FFFFFFF, "large block through the constructor");
    }
    block = Obj();
    utf16 = Str();
    utf32 = Str();
    probe = Obj();
    check(h->LedgerReport().empty(), "ledger clean");
  }
  return failures;
}

TEST(ValuesOldHost, WorksWithoutTheNewerEntryPoints) {
#if defined(KVR_UNDER_EMULATOR)
  // Under qemu-user the program cannot start itself anew (this kernel cannot
  // run it): the child is forked instead, from a process that ran no other test.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  EXPECT_EXIT(
      {
        int failures = OldHostWithoutNewerEntryPoints();
        std::fflush(stderr);
        std::_Exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

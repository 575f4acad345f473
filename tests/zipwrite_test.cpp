// ZipFileInfoKVR and ZipKVR through the host, as Xojo code calls them. Every
// archive is read back by Python's zipfile (central records, raw local
// headers, extracted data) and by Info-ZIP's unzip -t.

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include "support/ZipKVRDeclarations.h"
#include "zipwrite_testing.h"

namespace {

namespace fs = std::filesystem;
using kvrtest::ReadFile;
using kvrtest::WriteFile;
using zwtest::DumpArchive;
using zwtest::Hex;
using zwtest::UnzipTests;
using namespace zipdecl;

// Builds repeatable text: a linear congruential generator picks words word0 to word96, each
// followed by a space or a newline. The same n and seed give the same bytes, which the
// byte-for-byte comparisons further down depend on. With seed 1 the first state is 1103527590; its
// upper half is 16838, 16838 % 97 is 57 and bit 0x100 is clear, so the text starts with "word57"
// and a newline.
std::string Text(size_t n, unsigned seed = 1) {
  std::string s;
  s.reserve(n);
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "word" + std::to_string((x >> 16) % 97) + (x & 0x100 ? " " : "\n");
  }
  // The loop stops at or past n, so the last word is cut to give exactly n bytes. Cases that sit
  // one byte either side of a size bound need this.
  s.resize(n);
  return s;
}

std::string CrcHex(const std::string& data) {
  // Eight hex digits and the terminating zero. The padding to eight digits matters because the
  // result is compared as a string with what the Python scripts print.
  char buf[9];
  snprintf(buf, sizeof buf, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return buf;
}

// One well-formed extra-field block (tag, length, data) of `total` bytes.
std::string ExtraBlock(uint16_t tag, size_t total, char fill = 'x') {
  std::string s(total, fill);
  // total must be at least 4, the size of the tag and length. Below that this unsigned subtraction
  // would wrap and the header bytes would not fit in the string.
  const size_t n = total - 4;
  // Tag and length are little-endian. ExtraBlock(0xCAFE, 12) starts FE CA 08 00 and is followed by
  // 8 fill bytes.
  s[0] = static_cast<char>(tag & 0xFF);
  s[1] = static_cast<char>(tag >> 8);
  s[2] = static_cast<char>(n & 0xFF);
  s[3] = static_cast<char>(n >> 8);
  return s;
}

// Fixture for the tests below. Calls go through the host object h, and a call's outcome is read
// afterwards from the instance's Lasterror, so a test has to look at Err before the next call can
// change it.
class ZipWriter : public kvrtest::PluginTest {
 protected:
  fs::path Path(const std::string& name) { return TempDir() / name; }
  // mode is one of the AppendStatus constants: 0 creates, 1 creates after existing data, 2 adds to
  // an archive. The object comes back even when the file could not be opened; callers see that
  // from a Handle of 0.
  xhost::Obj Open(const fs::path& path, int64_t mode = 0) { return h.New("ZipKVR", kCtor, h.Folder(path.string()), mode); }
  int64_t Err(const xhost::Obj& z) { return h.Get<int64_t>(z, "Lasterror"); }
  // A stored or deflated entry holding `data`, closed again.
  void AddEntry(const xhost::Obj& z, const std::string& name, const std::string& data, int64_t method = 8) {
    // After the name and file info come the local extra field, the global extra field, the
    // comment, the method, the level and the zip64 switch. Level 9 is fixed here, so a deflated
    // entry made this way has general purpose flag bit 1 set.
    h.Call<void>(z, kCreate1, h.Str(name), nullptr, "", "", "", method, int64_t{9}, false);
    // A failing ASSERT returns from this helper only. The calling test carries on, so its later
    // checks may report the same trouble again.
    ASSERT_EQ(Err(z), 0) << name;
    h.Call<void>(z, kWrite, h.Str(data));
    ASSERT_EQ(Err(z), 0) << name;
    h.Call<void>(z, kCloseFile);
    ASSERT_EQ(Err(z), 0) << name;
  }
};

TEST_F(ZipWriter, NewInstanceHasNoArchiveAndEveryOperationIsAParameterError) {
  xhost::Obj z = h.New("ZipKVR");
  EXPECT_EQ(h.Get<int64_t>(z, "Handle"), 0);
  EXPECT_EQ(Err(z), 0);
  h.Call<void>(z, kWrite, h.Str("abc"));
  EXPECT_EQ(Err(z), -102);
  // Lasterror is put back to 0 before each call, so that every -102 below must come from the call
  // just made and is not left over from the one before.
  h.Set(z, "Lasterror", int64_t{0});
  h.Call<void>(z, kCloseFile);
  EXPECT_EQ(Err(z), -102);
  h.Set(z, "Lasterror", int64_t{0});
  h.Call<void>(z, kCloseFileRaw, int64_t{3}, int64_t{0});
  EXPECT_EQ(Err(z), -102);
  h.Set(z, "Lasterror", int64_t{0});
  h.Call<void>(z, kCreate1, h.Str("a"), nullptr);
  EXPECT_EQ(Err(z), -102);
  h.Set(z, "Lasterror", int64_t{0});
  h.Call<void>(z, kClose);
  EXPECT_EQ(Err(z), -102);
}

TEST_F(ZipWriter, RegistersItsConstants) {
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"AppendStatusCreate", "0"},     {"AppendStatusCreateAfter", "1"}, {"AppendStatusAddInZip", "2"},
      {"ZipOk", "0"},                  {"ZipParameterError", "-102"},    {"ZipBadZipFile", "-103"},
      {"ZipInternalError", "-104"},    {"StrategyDefault", "0"},         {"StrategyFiltered", "1"},
      {"StrategyHuffmanOnly", "2"},    {"StrategyRLE", "3"},             {"StrategyFixed", "4"},
      {"CompressionNo", "0"},          {"CompressionBestSpeed", "1"},    {"CompressionBestCompression", "9"},
      {"CompressionDefault", "-1"},    {"MethodNone", "0"},              {"MethodDeflated", "8"}};
  // The constants are compared by position as "name=value", so their order counts as well as their
  // values. The count is asserted first, which keeps the loop inside the registered array.
  const ClassDefinition* def = h.FindClass("ZipKVR");
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->constantCount, expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(def->constants[i].declaration, std::string(expected[i].first) + "=" + expected[i].second);
}

TEST_F(ZipWriter, WritesStoredDeflatedAndAnonymousEntriesWithCommentsAndExtras) {
  const fs::path path = Path("a.zip");
  const std::string big = Text(300000), small = "hello, world\n";
  // The two blocks differ in tag, length and fill, so the check can tell the local header's field
  // from the central record's. The local one carries 8 zero bytes, the global one 5 letters.
  const std::string local = ExtraBlock(0xCAFE, 12, '\0'), global = ExtraBlock(0xBEEF, 9, 'g');
  {
    xhost::Obj z = Open(path);
    ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
    AddEntry(z, "dir/deflated.txt", big);
    AddEntry(z, "stored.bin", small, 0);
    // With a nil name the entry is stored under the name "-", which is how it is looked up below.
    h.Call<void>(z, kCreate1, nullptr, nullptr, h.Str(local), h.Str(global), h.Str("entry note"), int64_t{8},
                 int64_t{-1}, false);
    ASSERT_EQ(Err(z), 0);
    // Empty writes, nil and "", in the middle of the entry leave its CRC alone.
    h.Call<void>(z, kWrite, h.Str("abc"));
    h.Call<void>(z, kWrite, nullptr);
    EXPECT_EQ(Err(z), 0);
    h.Call<void>(z, kWrite, h.Str(""));
    EXPECT_EQ(Err(z), 0);
    h.Call<void>(z, kWrite, h.Str("def"));
    h.Call<void>(z, kClose, h.Str("archive note"));
    EXPECT_EQ(Err(z), 0);
    EXPECT_EQ(h.Get<int64_t>(z, "Handle"), 0);
    // The first Close has already set Handle to 0, so there is no archive left for this one to act
    // on.
    h.Call<void>(z, kClose);
    EXPECT_EQ(Err(z), -102) << "a second Close";
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["comment"], Hex("archive note"));
  EXPECT_EQ(d.archive["test"], "None");
  ASSERT_EQ(d.entries.size(), 3u);
  auto e = d.Entry("dir/deflated.txt");
  EXPECT_EQ(e["method"], "8");
  EXPECT_EQ(e["data"], CrcHex(big));
  EXPECT_EQ(e["lflags"], "2") << "level 9 sets bit 1";
  EXPECT_EQ(e["iattr"], "1") << "deflated text is marked as text";
  EXPECT_EQ(e["made"], "0");
  e = d.Entry("stored.bin");
  EXPECT_EQ(e["method"], "0");
  EXPECT_EQ(e["csize"], std::to_string(small.size()));
  EXPECT_EQ(e["data"], CrcHex(small));
  EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, path, "dir/deflated.txt"), big);
  EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, path, "-"), "abcdef");
  e = d.Entry("-");
  ASSERT_FALSE(e.empty()) << d.output;
  EXPECT_EQ(e["data"], CrcHex("abcdef"));
  EXPECT_EQ(e["lextra"], Hex(local));
  // The global field belongs to the central record alone and the local field to the local header
  // alone; mixing them up would fail one of these two checks.
  EXPECT_EQ(e["cextra"], Hex(global));
  EXPECT_EQ(e["comment"], Hex("entry note"));
  EXPECT_EQ(e["lflags"], "0") << "level -1 sets no level bits";
}

TEST_F(ZipWriter, FileInfoSetsDatesAndAttributes) {
  // One entry to write and the header values it must produce. ldate and ltime are four hex digits
  // as the dump prints them, while iattr is decimal. The month goes in counted from 0 and the DOS
  // date word holds it counted from 1.
  struct Case {
    const char* what;
    int64_t sec, min, hour, day, month, year;
    uint32_t dosDate, internal, external;
    const char* ldate;  // DOS date word in the local header
    const char* ltime;
    const char* iattr;
  };
  // A date word is (year - 1980) * 512 + month * 32 + day, a time word hour * 2048 + minute * 32 +
  // second / 2. For 15 March 2024, 13:45:30, that gives 44 * 512 + 3 * 32 + 15 = 0x586f and 13 *
  // 2048 + 45 * 32 + 15 = 0x6daf. Values out of range are not refused but carry into neighbouring
  // bits: day -1 in January 2000 gives 0x2800 + 32 - 1 = 0x281f, and year 2108 gives 128 * 512,
  // which drops out of the 16 bits.
  const std::vector<Case> cases = {
      {"new instance", 0, 0, 0, 0, 0, 0, 0, 0, 0, "0020", "0000", "0"},
      {"calendar fields", 30, 45, 13, 15, 2, 2024, 0, 0, 0x81A40000u, "586f", "6daf", "0"},
      {"DosDate wins", 30, 45, 13, 15, 2, 2024, 0x12345678u, 0, 0, "1234", "5678", "0"},
      {"Month 12 is month 13", 0, 0, 0, 1, 12, 2000, 0, 0, 0, "29a1", "0000", "0"},
      {"year 99", 0, 0, 0, 1, 0, 99, 0, 0, 0, "2621", "0000", "0"},
      {"year 2107", 0, 0, 0, 1, 0, 2107, 0, 0, 0, "fe21", "0000", "0"},
      {"year 2108 wraps", 0, 0, 0, 1, 0, 2108, 0, 0, 0, "0021", "0000", "0"},
      {"year 1979", 0, 0, 0, 1, 0, 1979, 0, 0, 0, "d621", "0000", "0"},
      {"odd second", 31, 0, 0, 1, 0, 2000, 0, 0, 0, "2821", "000f", "0"},
      {"internal attributes too wide", 0, 0, 0, 1, 0, 2000, 0, 0x12345, 0, "2821", "0000", "65535"},
      {"negative day spills", 0, 0, 0, -1, 0, 2000, 0, 0, 0, "281f", "0000", "0"},
  };
  const fs::path path = Path("dates.zip");
  {
    xhost::Obj z = Open(path);
    for (const Case& c : cases) {
      xhost::Obj info = h.New("ZipFileInfoKVR");
      // The first row leaves the object untouched to pin its defaults. Year, month and day 0 still
      // give a date word of 0x0020, because the month is written as 0 + 1.
      if (std::string(c.what) != "new instance") {
        h.Set(info, "Second", c.sec);
        h.Set(info, "Minute", c.min);
        h.Set(info, "Hour", c.hour);
        h.Set(info, "Day", c.day);
        h.Set(info, "Month", c.month);
        h.Set(info, "Year", c.year);
        // A DosDate other than 0 replaces the calendar fields: its high word becomes the date and
        // its low word the time, so 0x12345678 gives 1234 and 5678.
        h.Set(info, "DosDate", c.dosDate);
        h.Set(info, "InternalFileAttributes", c.internal);
        h.Set(info, "ExternalFileAttributes", c.external);
        EXPECT_EQ(h.Get<uint32_t>(info, "DosDate"), c.dosDate);
        // The property keeps the full 0x12345; the value becomes 65535 only when it is written
        // into the 16-bit field of the central record.
        EXPECT_EQ(h.Get<uint32_t>(info, "InternalFileAttributes"), c.internal);
      }
      h.Call<void>(z, kCreate1, h.Str(c.what), info, "", "", "", int64_t{0}, int64_t{0}, false);
      ASSERT_EQ(Err(z), 0) << c.what;
      // The entry is left open on purpose. The next CreateFile, or Close after the last one,
      // finishes it.
      h.Call<void>(z, kWrite, h.Str("x"));
    }
    h.Call<void>(z, kCreate1, h.Str("nil info"), nullptr);
    xhost::Obj fromDate = h.New("ZipFileInfoKVR");
    // Set before SetDate so the entry proves that SetDate clears it. If the old value survived,
    // the header would read 1234 and 5678 instead of the date.
    h.Set(fromDate, "DosDate", uint32_t{0x12345678});
    h.Call<void>(fromDate, "SetDate(d as date)", h.Date(2024, 3, 15, 13, 45, 30));
    h.Call<void>(z, kCreate1, h.Str("SetDate"), fromDate);
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  }
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  for (const Case& c : cases) {
    auto e = d.Entry(c.what);
    EXPECT_EQ(e["ldate"], c.ldate) << c.what;
    EXPECT_EQ(e["ltime"], c.ltime) << c.what;
    EXPECT_EQ(e["iattr"], c.iattr) << c.what;
    // The external attributes are a 32-bit field and go through unchanged: 0x81A40000 is expected
    // as 2175008768.
    EXPECT_EQ(e["eattr"], std::to_string(c.external)) << c.what;
  }
  auto e = d.Entry("SetDate");
  EXPECT_EQ(e["ldate"], "586f");
  EXPECT_EQ(e["ltime"], "6daf");
  // The dump gives the month counted from 1, so March is 3 here although the object's Month
  // property holds 2.
  EXPECT_EQ(e["date"], "2024-3-15-13-45-30");
  e = d.Entry("nil info");
  EXPECT_EQ(e["ldate"], "0020");
  EXPECT_EQ(e["ltime"], "0000");
  EXPECT_EQ(e["date"], "1980-1-0-0-0-0") << "central record carries the same date";
  EXPECT_EQ(e["eattr"], "0");
}

TEST_F(ZipWriter, SetDateTakesTheDateAndResetsDosDate) {
  xhost::Obj info = h.New("ZipFileInfoKVR");
  h.Set(info, "DosDate", uint32_t{0x11112222});
  h.Set(info, "ExternalFileAttributes", uint32_t{7});
  xhost::Obj date = h.Date(2024, 3, 15, 13, 45, 30);
  h.Call<void>(info, "SetDate(d as date)", date);
  EXPECT_EQ(h.Get<int64_t>(info, "Second"), 30);
  EXPECT_EQ(h.Get<int64_t>(info, "Minute"), 45);
  EXPECT_EQ(h.Get<int64_t>(info, "Hour"), 13);
  EXPECT_EQ(h.Get<int64_t>(info, "Day"), 15);
  // March, since the Month property counts from 0 while the host's date counts from 1.
  EXPECT_EQ(h.Get<int64_t>(info, "Month"), 2);
  EXPECT_EQ(h.Get<int64_t>(info, "Year"), 2024);
  EXPECT_EQ(h.Get<uint32_t>(info, "DosDate"), 0u);
  EXPECT_EQ(h.Get<uint32_t>(info, "ExternalFileAttributes"), 7u);

  // A fresh non-zero value, because the successful SetDate above left 0 there and an unwanted
  // reset by the failing call would not show.
  h.Set(info, "DosDate", uint32_t{5});
  try {
    h.Call<void>(info, "SetDate(d as date)", nullptr);
    // Reached only if the call returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const xhost::HostException& e) {
    EXPECT_EQ(e.className, "NilObjectException");
    EXPECT_EQ(e.message, "date is nil or invalid");
    EXPECT_EQ(e.errorNumber, 0);
  }
  EXPECT_EQ(h.Get<uint32_t>(info, "DosDate"), 5u) << "a failed SetDate changes nothing";
  EXPECT_EQ(h.Get<int64_t>(info, "Year"), 2024);
}

TEST_F(ZipWriter, EncryptedEntriesOpenWithThePassword) {
  const fs::path path = Path("secret.zip");
  const std::string data = Text(50000, 7);
  // The CRC of the plain data is needed before the entry is created: the encryption header goes in
  // front of the data, and its last byte is checked against the CRC when the entry is opened with
  // a password.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  {
    xhost::Obj z = Open(path);
    // Window bits are passed as 15 here and as -15 for the next entry; both signs are accepted.
    h.Call<void>(z, kCreate3, h.Str("deflated.txt"), nullptr, "", "", "", int64_t{8}, int64_t{6}, false, false,
                 int64_t{15}, int64_t{8}, int64_t{0}, h.Str("pa55word"), crc);
    ASSERT_EQ(Err(z), 0);
    h.Call<void>(z, kWrite, h.Str(data));
    h.Call<void>(z, kCloseFile);
    ASSERT_EQ(Err(z), 0);
    // Overload 4: stored, with the language-encoding flag and a made-by value.
    h.Call<void>(z, kCreate4, h.Str("stored \xc3\xa9.txt"), nullptr, "", "", "", int64_t{0}, int64_t{0}, false,
                 false, int64_t{-15}, int64_t{8}, int64_t{0}, h.Str("pa55word"), crc, uint32_t{0x031E},
                 uint32_t{0x800});
    ASSERT_EQ(Err(z), 0);
    h.Call<void>(z, kWrite, h.Str(data));
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "pa55word", &out)) << out;
  // Shows that the entries really are encrypted. If the password had been ignored, the data would
  // test fine with any password.
  EXPECT_FALSE(UnzipTests(path, "wrong", &out));
  auto d = DumpArchive(path, "pa55word");
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["test"], "None");
  auto e = d.Entry("deflated.txt");
  EXPECT_EQ(e["data"], CrcHex(data));
  EXPECT_EQ(e["flags"], "1");
  e = d.Entry("stored \xc3\xa9.txt");
  ASSERT_FALSE(e.empty()) << d.output;
  EXPECT_EQ(e["data"], CrcHex(data));
  // Bit 0 for encryption, set by the writer, together with the 0x800 the caller asked for: 2049.
  EXPECT_EQ(e["flags"], std::to_string(0x801));
  EXPECT_EQ(e["made"], std::to_string(0x031E));
  // Stored data keeps its length, so the 50000 bytes and the 12-byte encryption header make a
  // compressed size of 50012.
  EXPECT_EQ(e["csize"], std::to_string(data.size() + 12)) << "the encryption header counts";
  EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, path, "deflated.txt", "pa55word"), data);
}

TEST_F(ZipWriter, RawEntriesTakeTheCallersSizeAndCrc) {
  const std::string data = Text(100000, 3);
  // Large enough for the whole stream, so that a single deflate call with Z_FINISH can reach
  // Z_STREAM_END without a loop.
  std::string packed(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z_stream s{};
  // Negative window bits leave out zlib's header and checksum. A zip entry holds a bare deflate
  // stream, and the writer puts raw bytes into the archive as they are.
  ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(packed.data());
  s.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  packed.resize(s.total_out);
  deflateEnd(&s);
  const int64_t crc = static_cast<int64_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));

  const fs::path path = Path("raw.zip");
  {
    xhost::Obj z = Open(path);
    h.Call<void>(z, kCreate2, h.Str("raw.txt"), nullptr, "", "", "", int64_t{8}, int64_t{9}, false, true);
    ASSERT_EQ(Err(z), 0);
    // The cut at 1000 falls at an arbitrary place in the deflate stream, so raw writes must simply
    // be joined in order.
    h.Call<void>(z, kWrite, h.Str(packed.substr(0, 1000)));
    h.Call<void>(z, kWrite, h.Str(packed.substr(1000)));
    // The writer has only seen the packed bytes of a raw entry, so the uncompressed size and the
    // CRC have to come from the caller at this point.
    h.Call<void>(z, kCloseFileRaw, static_cast<int64_t>(data.size()), crc);
    ASSERT_EQ(Err(z), 0);
    // On an entry that is not raw the computed values win.
    h.Call<void>(z, kCreate1, h.Str("cooked.txt"), nullptr);
    h.Call<void>(z, kWrite, h.Str("cooked"));
    // Both values are wrong on purpose. The entry must still get the size 6 and the CRC of
    // "cooked", which were worked out while writing.
    h.Call<void>(z, kCloseFileRaw, int64_t{999}, int64_t{0x12345678});
    ASSERT_EQ(Err(z), 0);
    h.Call<void>(z, kClose);
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  auto e = d.Entry("raw.txt");
  EXPECT_EQ(e["data"], CrcHex(data));
  EXPECT_EQ(e["usize"], std::to_string(data.size()));
  EXPECT_EQ(e["csize"], std::to_string(packed.size()));
  EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, path, "raw.txt"), data);
  e = d.Entry("cooked.txt");
  EXPECT_EQ(e["crc"], CrcHex("cooked"));
  EXPECT_EQ(e["usize"], "6");
}

// CompressionThreads is one setting of the process, whichever class it is
// set or read through, kept within 0 to 64.
TEST_F(ZipWriter, CompressionThreadsIsOneSettingForEveryClass) {
  // What is set and what must be read back: -5 is raised to 0 and 1000 lowered to 64, while values
  // inside the range come back unchanged. Setting through one class and reading through the two
  // others shows that the value is shared.
  struct Row {
    int64_t set, read;
  } const rows[] = {{3, 3}, {-5, 0}, {1000, 64}, {1, 1}, {0, 0}};
  xhost::Obj zip = h.New("ZipKVR");
  xhost::Obj gz = h.New("GZipFileKVR");
  xhost::Obj deflater = h.New("ZLibCompressKVR");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.set);
    h.Set(zip, "CompressionThreads", r.set);
    EXPECT_EQ(h.Get<int64_t>(gz, "CompressionThreads"), r.read);
    EXPECT_EQ(h.Get<int64_t>(deflater, "CompressionThreads"), r.read);
  }
}

// Text with a control byte now and then: zlib takes it for binary data.
std::string MixedText(size_t n) {
  std::string s = Text(n, 9);
  // The first control byte sits at offset 1000, close to the start, and then one follows every
  // 5000 bytes. For 1500000 bytes that makes 300 of them.
  for (size_t i = 1000; i < s.size(); i += 5000) s[i] = '\x01';
  return s;
}

constexpr size_t kBlockBound = 512 * 1024;  // where entries go to the block engine
constexpr size_t kReportEvery = 16 << 20;   // a failed write is reported as the data passes each multiple

// For each entry of the archive: its name, its text flag, whether its
// deflated bytes are exactly one zlib stream's over its data at `level`,
// their size against that stream's, and their CRC-32 and length.
const char* kCompareScript = R"PY(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
f = open(sys.argv[1], 'rb')
for i in z.infolist():
    level = int(i.comment or b'-1')
    f.seek(i.header_offset + 26)
    nl, el = int.from_bytes(f.read(2), 'little'), int.from_bytes(f.read(2), 'little')
    f.seek(i.header_offset + 30 + nl + el)
    raw = f.read(i.compress_size)
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    one = c.compress(z.read(i)) + c.flush()
    print(i.filename, i.internal_attr, int(raw == one), '%.4f' % (len(raw) / len(one)), '%08x' % zlib.crc32(raw),
          len(raw))
)PY";

// Deflated entries written through Write come out the same whatever the
// thread count and however the data was cut into writes. Below the block
// bound they are the one zlib stream the archive's own deflate makes; from
// it on they are the blocks CompressZLibKVR makes of the same data in one
// run, within a hair of that stream's size, with the CRC-32, sizes and text
// flag the archive's own deflate gives them (compared with encrypted entries
// of the same data, which it deflates).
TEST_F(ZipWriter, DeflatedEntriesAreTheSameWhateverTheThreadsAndTheWrites) {
  struct Case {
    const char* name;
    std::string data;
    int64_t level;
    const char* iattr;
  };
  // The second to fourth rows stand at 524287, 524288 and 524289 bytes, around the block bound.
  // The text-then-binary row keeps the text flag although 700000 binary bytes follow its text,
  // whereas mixed.txt loses it through its early control bytes. The last row is one byte more than
  // 32 MiB, so its data passes two reporting multiples.
  const std::vector<Case> cases = {
      {"tiny.txt", "hello, world\n", 9, "1"},
      {"under.txt", Text(kBlockBound - 1), 6, "1"},
      {"at.bin", zwtest::Incompressible(kBlockBound), 1, "0"},
      {"over.txt", Text(kBlockBound + 1, 3), 9, "1"},
      {"mixed.txt", MixedText(1500000), -1, "0"},
      {"text-then-binary", Text(600000, 4) + zwtest::Incompressible(700000), 6, "1"},
      {"big.txt", Text(3 << 20, 5), 4, "1"},
      {"past-two-reports.txt", Text(2 * kReportEvery + 1, 6), 1, "1"},
  };
  // Writes every case into one archive, cutting the data into pieces of `cut` bytes. With a
  // password the entries are encrypted and so take the archive's own deflate. The level is also
  // stored as the entry's comment, where the comparison script picks it up to build its own zlib
  // stream.
  const auto write = [&](const fs::path& path, size_t cut, const char* password) {
    xhost::Obj z = Open(path);
    for (const Case& c : cases) {
      const std::string level = std::to_string(c.level);
      if (password)
        h.Call<void>(z, kCreate3, h.Str(c.name), nullptr, "", "", h.Str(level), int64_t{8}, c.level, false, false,
                     int64_t{-15}, int64_t{8}, int64_t{0}, h.Str(password), uint32_t{0});
      else
        h.Call<void>(z, kCreate1, h.Str(c.name), nullptr, "", "", h.Str(level), int64_t{8}, c.level, false);
      ASSERT_EQ(Err(z), 0) << c.name;
      // A cut of npos makes a single write: substr stops at the end of the data, and adding npos
      // to 0 gives the largest size_t, which ends the loop.
      for (size_t at = 0; at < c.data.size(); at += cut) {
        h.Call<void>(z, kWrite, h.Str(c.data.substr(at, cut)));
        ASSERT_EQ(Err(z), 0) << c.name << " at " << at;
      }
      h.Call<void>(z, kCloseFile);
      ASSERT_EQ(Err(z), 0) << c.name;
    }
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  };
  zwtest::ThreadsSetting threads(h, 1);
  const fs::path first = Path("blocks.zip");
  // The reference archive: one thread and one write per entry. The runs below change both and must
  // reproduce it byte for byte.
  write(first, std::string::npos, nullptr);
  const std::string bytes = ReadFile(first);
  struct Run {
    int64_t threads;
    size_t cut;
  };
  // The cuts 4093 and 300001 do not divide the block bound, so writes end in the middle of blocks,
  // while 65536 divides it evenly. A thread count of 0 stands for every thread.
  for (const Run& run : {Run{1, 4093}, Run{3, 65536}, Run{0, 300001}, Run{0, std::string::npos}}) {
    SCOPED_TRACE("threads " + std::to_string(run.threads) + ", writes of " + std::to_string(run.cut));
    threads.Set(run.threads);
    const fs::path again = Path("again.zip");
    write(again, run.cut, nullptr);
    // The whole files can be equal because entries without file info get a fixed date, not the
    // current time. EXPECT_TRUE is used so that a mismatch does not print many megabytes of
    // archive.
    EXPECT_TRUE(ReadFile(again) == bytes) << "the archive differs";
  }

  std::string out;
  EXPECT_TRUE(UnzipTests(first, "", &out)) << out;
  auto d = DumpArchive(first);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["test"], "None");
  const fs::path script = TempDir() / "compare.py";
  WriteFile(script, kCompareScript);
  ASSERT_EQ(kvrtest::Run("python3 " + kvrtest::Quote(script.string()) + " " + kvrtest::Quote(first.string()), &out), 0)
      << out;
  const fs::path encrypted = Path("encrypted.zip");
  // The CRC given for these entries is 0, not the real one, so their password check cannot be
  // relied on. Only their text flag is read below, as the reference for what the archive's own
  // deflate decides.
  write(encrypted, std::string::npos, "secret");
  auto reference = DumpArchive(encrypted, "-", false);
  ASSERT_EQ(reference.status, 0) << reference.output;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = d.Entry(c.name);
    EXPECT_EQ(e["data"], CrcHex(c.data));
    EXPECT_EQ(e["crc"], CrcHex(c.data));
    EXPECT_EQ(e["lcrc"], CrcHex(c.data));
    EXPECT_EQ(e["usize"], std::to_string(c.data.size()));
    EXPECT_EQ(e["lusize"], std::to_string(c.data.size()));
    EXPECT_EQ(e["lcsize"], e["csize"]);
    EXPECT_EQ(e["iattr"], c.iattr) << "text flag";
    EXPECT_EQ(e["iattr"], reference.Entry(c.name)["iattr"]) << "text flag of the archive's own deflate";
    EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, first, c.name), c.data);
    // Finds the script's line for this entry. The fields are then read in the order it prints
    // them: name, text flag, same bytes or not, size ratio, CRC and length of the packed data.
    const size_t at = out.find(std::string(c.name) + " ");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream line(out.substr(at, out.find('\n', at) - at));
    std::string name, iattr, same, rawCrc;
    double ratio = 0;
    size_t rawLength = 0;
    line >> name >> iattr >> same >> ratio >> rawCrc >> rawLength;
    if (c.data.size() < kBlockBound) {
      EXPECT_EQ(same, "1") << "one zlib stream's bytes";
    } else {
      EXPECT_EQ(same, "0") << "deflated in blocks";
      // Deflating in blocks may cost at most half a percent over the single stream. For a stream
      // of 1000000 bytes that means fewer than 5000 extra.
      EXPECT_LT(ratio, 1.005);
      // Starts at a failure value, so the check after the call passes only if the call itself
      // reported success.
      int64_t error = -1;
      xhost::Str whole = h.CallGlobal<xhost::Str>(
          "CompressZLibKVR(buf as string, level as integer, byref error as integer) as string", h.Str(c.data), c.level,
          &error);
      ASSERT_EQ(error, 0);
      const std::string stream = whole.bytes();
      // The header takes 2 bytes and the checksum 4. Without this check, a shorter result would
      // make the unsigned subtraction below wrap.
      ASSERT_GT(stream.size(), 6u);
      const std::string blocks = stream.substr(2, stream.size() - 6);  // without zlib's header and Adler-32
      EXPECT_EQ(rawLength, blocks.size());
      EXPECT_EQ(rawCrc, CrcHex(blocks)) << "the blocks of one run";
    }
  }
}

// Entries the blocks do not make keep the archive's own deflate: another
// window or memory level, and encryption. An entry whose window is 512
// bytes decodes with no more than that.
TEST_F(ZipWriter, EntriesWithOtherDeflateSettingsKeepTheirSettings) {
  const fs::path path = Path("settings.zip");
  // Well above the block bound, so size alone would send these entries to the block engine; only
  // their settings keep them from it.
  const std::string data = Text(1500000, 11);
  struct Case {
    const char* name;
    int64_t windowBits, memLevel, strategy;
  };
  // Each row changes a setting: a window of 2^9 = 512 bytes, memory level 9 instead of 8, strategy
  // 2 (Huffman only) and strategy 3 (RLE). Window bits 15 and -15 are both the full window.
  const Case cases[] = {{"window9", -9, 8, 0}, {"mem9", 15, 9, 0}, {"huffman", -15, 8, 2}, {"rle", 15, 8, 3}};
  {
    xhost::Obj z = Open(path);
    for (const Case& c : cases) {
      h.Call<void>(z, kCreate3, h.Str(c.name), nullptr, "", "", "", int64_t{8}, int64_t{6}, false, false,
                   c.windowBits, c.memLevel, c.strategy, nullptr, uint32_t{0});
      ASSERT_EQ(Err(z), 0) << c.name;
      h.Call<void>(z, kWrite, h.Str(data));
      ASSERT_EQ(Err(z), 0) << c.name;
    }
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["test"], "None");
  for (const Case& c : cases) EXPECT_EQ(d.Entry(c.name)["data"], CrcHex(data)) << c.name;
  // Skips the 30 fixed bytes of the local header plus the name and extra field lengths found at
  // offset 26, then inflates with a 512-byte window. A match reaching further back would make zlib
  // fail, so an entry made with a larger window would not pass.
  EXPECT_EQ(kvrtest::Run("python3 -c \"import sys,zipfile,zlib\nz=zipfile.ZipFile(sys.argv[1])\ni=z.getinfo('window9')\n"
                         "f=open(sys.argv[1],'rb')\nf.seek(i.header_offset+26)\nn=int.from_bytes(f.read(2),'little')+"
                         "int.from_bytes(f.read(2),'little')\nf.seek(i.header_offset+30+n)\n"
                         "assert zlib.decompressobj(-9).decompress(f.read(i.compress_size))==z.read(i)\" " +
                             kvrtest::Quote(path.string()),
                         &out),
            0)
      << out;
}

// An entry in blocks is finished by whatever finishes an entry: CloseFile,
// CloseFileRaw (whose values it ignores, as any entry that is not raw),
// the next CreateFile, Close and the object going away.
TEST_F(ZipWriter, AnEntryInBlocksIsFinishedByEveryWayOfClosingIt) {
  const std::string data = Text(1 << 20, 12);
  for (const char* finish : {"CloseFile", "CloseFileRaw", "CreateFile", "Close", "finalizer"}) {
    SCOPED_TRACE(finish);
    const std::string how = finish;
    const fs::path path = Path(how + ".zip");
    {
      xhost::Obj z = Open(path);
      h.Call<void>(z, kCreate1, h.Str("big.txt"), nullptr, "", "", "", int64_t{8}, int64_t{6}, false);
      // The first write alone is past the 524288-byte bound, so the entry is already being made in
      // blocks when the second write adds the other 348576 bytes.
      h.Call<void>(z, kWrite, h.Str(data.substr(0, 700000)));
      h.Call<void>(z, kWrite, h.Str(data.substr(700000)));
      ASSERT_EQ(Err(z), 0);
      if (how == "CloseFile") h.Call<void>(z, kCloseFile);
      // Size 5 and CRC 0x1234 are wrong on purpose; the size and data checks below would show them
      // if they were taken over.
      if (how == "CloseFileRaw") h.Call<void>(z, kCloseFileRaw, int64_t{5}, int64_t{0x1234});
      if (how == "CreateFile") h.Call<void>(z, kCreate1, h.Str("after.txt"), nullptr);
      if (how == "Close") h.Call<void>(z, kClose);
      if (how != "finalizer") {
        EXPECT_EQ(Err(z), 0);
      }
      // The first three ways finish only the entry, so the archive itself still has to be closed.
      // In the finalizer case nothing is called, and the end of this scope lets the object go
      // before the file is read.
      if (how != "Close" && how != "finalizer") {
        h.Call<void>(z, kClose);
        EXPECT_EQ(Err(z), 0);
      }
    }
    std::string out;
    EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
    auto d = DumpArchive(path);
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_EQ(d.archive["test"], "None");
    EXPECT_EQ(d.Entry("big.txt")["data"], CrcHex(data));
    EXPECT_EQ(d.Entry("big.txt")["usize"], std::to_string(data.size()));
    EXPECT_EQ(d.Entry("big.txt")["iattr"], "1");
  }
}

// The version-needed settings reach the local headers only; central records
// and everything else stay as minizip writes them.
struct VersionCase {
  // The values set for ordinary and zip64 entries, followed by the decimal text expected in the
  // local header's 16-bit version field.
  int64_t v32, v64;
  const char* local32;
  const char* local64;
};

class VersionSettings : public ZipWriter, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionSettings, GoIntoLocalHeadersOfEveryInstance) {
  const VersionCase c = GetParam();
  zwtest::VersionSettingsGuard guard(h);
  const fs::path path = Path("versions.zip");
  {
    // This instance has no archive open. The settings are made through it and must show up in the
    // archive another instance writes.
    xhost::Obj setter = h.New("ZipKVR");
    h.Set(setter, "ZipFileVersion32", c.v32);
    h.Set(setter, "ZipFileVersion64", c.v64);
    // The property reads back cut to 32 bits, so 0x100000014 becomes 20.
    EXPECT_EQ(h.Get<int64_t>(setter, "ZipFileVersion32"), static_cast<int32_t>(c.v32));
    xhost::Obj z = Open(path);
    EXPECT_EQ(h.Get<int64_t>(z, "ZipFileVersion64"), static_cast<int32_t>(c.v64)) << "shared by every instance";
    AddEntry(z, "plain.txt", "plain");
    h.Call<void>(z, kCreate1, h.Str("zip64.txt"), nullptr, "", "", "", int64_t{8}, int64_t{9}, true);
    h.Call<void>(z, kWrite, h.Str("sixty-four"));
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  auto e = d.Entry("plain.txt");
  EXPECT_EQ(e["lver"], c.local32);
  EXPECT_EQ(e["cver"], "20");
  e = d.Entry("zip64.txt");
  EXPECT_EQ(e["lver"], c.local64);
  EXPECT_EQ(e["cver"], "20");
  // Tag 1 and length 16, both little-endian, then 16 zero bytes for the two 8-byte sizes: 20 bytes
  // in all. The real size of 10 stands in the ordinary 32-bit field.
  EXPECT_EQ(e["lextra"], "0100100000000000000000000000000000000000") << "zip64 field, sizes left zero";
  EXPECT_EQ(e["lusize"], "10");
  EXPECT_EQ(e["data"], CrcHex("sixty-four"));
}

// Values that do not fit the 16-bit field are written as 65535, as 70000 and -1 show. The cut to
// 32 bits comes first, which is why 0x100000014 ends up as 20 and not as 65535.
INSTANTIATE_TEST_SUITE_P(Values, VersionSettings,
                         ::testing::Values(VersionCase{20, 45, "20", "45"}, VersionCase{10, 63, "10", "63"},
                                           VersionCase{70000, -1, "65535", "65535"},
                                           VersionCase{-1, 0x100000014LL, "65535", "20"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ZipWriter, CreateAfterKeepsLeadingDataInFrontOfTheArchive) {
  const fs::path path = Path("lead.bin");
  const std::string lead = "#!/bin/sh\necho leading data\nexit 0\n" + std::string(1000, 'L');
  WriteFile(path, lead);
  {
    xhost::Obj z = Open(path, 1);
    ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
    AddEntry(z, "after.txt", "after the lead");
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  }
  EXPECT_EQ(ReadFile(path).substr(0, lead.size()), lead);
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  // The first local header starts right behind the leading data, at 35 + 1000 = 1035.
  EXPECT_EQ(d.Entry("after.txt")["offset"], std::to_string(lead.size()));
  EXPECT_EQ(d.Entry("after.txt")["data"], CrcHex("after the lead"));
  // Adding to an archive with data in front of it.
  {
    xhost::Obj z = Open(path, 2);
    ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
    AddEntry(z, "added.txt", "added later");
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  }
  // Adding rewrites the end of the file, so the leading bytes are compared again after the second
  // session.
  EXPECT_EQ(ReadFile(path).substr(0, lead.size()), lead);
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["test"], "None");
  EXPECT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.Entry("added.txt")["data"], CrcHex("added later"));
}

TEST_F(ZipWriter, AddInZipKeepsTheOldEntriesAndComment) {
  const fs::path path = Path("grow.zip");
  WriteFile(Path("old.txt"), "from Info-ZIP");
  std::string out;
  // The starting archive is made by another tool, so adding is tried on records this writer did
  // not produce. The second zip call only sets the archive comment.
  ASSERT_EQ(kvrtest::Run("cd " + kvrtest::Quote(TempDir().string()) + " && zip -q grow.zip old.txt && echo 'old comment' | zip -q -z grow.zip", &out), 0) << out;
  {
    xhost::Obj z = Open(path, 2);
    ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
    AddEntry(z, "new.txt", "added by us");
  }  // the finalizer closes it and keeps the comment
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["comment"], Hex("old comment"));
  EXPECT_EQ(d.Entry("old.txt")["data"], CrcHex("from Info-ZIP"));
  EXPECT_EQ(d.Entry("new.txt")["data"], CrcHex("added by us"));
  {
    xhost::Obj z = Open(path, 2);
    AddEntry(z, "third.txt", "3");
    // A comment given to Close replaces the old one, whereas the finalizer above, which had none
    // to pass, kept it.
    h.Call<void>(z, kClose, h.Str("new comment"));
    ASSERT_EQ(Err(z), 0);
  }
  d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.archive["comment"], Hex("new comment"));
}

// A full disk while adding (AppendStatusAddInZip) or appending after a
// file's data (AppendStatusCreateAfter): the archive cannot be finished, and
// the file is put back exactly as it was, by Close and by the finalizer.
TEST_F(ZipWriter, AFailedAppendLeavesTheFileExactlyAsItWas) {
  const fs::path disk = Path("disk");
  zwtest::SmallFileSystem small(disk, 64);
  // The test needs a file system it can really fill. Where none can be mounted it is skipped,
  // since nothing below would fail as intended.
  if (!small.mounted()) GTEST_SKIP() << small.reason;
  const fs::path archive = disk / "grow.zip", leading = disk / "leading.bin";
  {
    xhost::Obj z = Open(archive);
    AddEntry(z, "old.txt", "old entry");
    h.Call<void>(z, kClose, h.Str("old comment"));
    ASSERT_EQ(Err(z), 0);
  }
  WriteFile(leading, zwtest::Incompressible(10000, 3));
  const std::string big = zwtest::Incompressible(200 * 1024);
  struct Case {
    fs::path path;
    int64_t mode;
    bool close;  // false: the finalizer finishes it
  };
  for (const Case& c : {Case{archive, 2, true}, Case{archive, 2, false}, Case{leading, 1, true},
                        Case{leading, 1, false}}) {
    SCOPED_TRACE(c.path.filename().string() + " mode " + std::to_string(c.mode) + (c.close ? " Close" : " finalizer"));
    // Read again for each case, so every round is held against the file as it stood just before
    // its own attempt.
    const std::string before = ReadFile(c.path);
    {
      xhost::Obj z = Open(c.path, c.mode);
      ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
      // An entry that is complete before the disk fills up. Putting the file back therefore has to
      // remove finished entries too, not just the one that failed.
      AddEntry(z, "small.txt", "fits");
      h.Call<void>(z, kCreate1, h.Str("big.bin"), nullptr, "", "", "", int64_t{0}, int64_t{0}, false);
      h.Call<void>(z, kWrite, h.Str(big));
      h.Call<void>(z, kWrite, h.Str(big));
      EXPECT_EQ(Err(z), -1) << "the disk is full";
      if (c.close) {
        // Close reports the failure but still lets the archive go: Handle drops to 0, and the
        // comparison after the scope shows the old contents are back.
        h.Call<void>(z, kClose);
        EXPECT_EQ(Err(z), -1);
        EXPECT_EQ(h.Get<int64_t>(z, "Handle"), 0);
      }
    }
    EXPECT_EQ(ReadFile(c.path), before) << "the file is exactly what it was";
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(archive, "", &out)) << out;
  EXPECT_EQ(zwtest::ReadWithUnZipKVR(h, archive, "old.txt"), "old entry");
  EXPECT_EQ(DumpArchive(archive).archive["comment"], Hex("old comment"));
}

#if !defined(_WIN32)
// While it lives, the process may not make files larger than `bytes`.
class FileSizeLimit {
 public:
  // By default, exceeding the limit raises SIGXFSZ, which ends the process. With the signal
  // ignored, the write fails with an error instead, which is what these tests need. The limit
  // holds for every file the process writes, so objects of this class are kept alive around single
  // calls.
  explicit FileSizeLimit(uint64_t bytes) : handler_(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit small = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal handler does. In the other order, a write in between
    // could still end the process.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, handler_);
  }

 private:
  struct rlimit old_ {};
  void (*handler_)(int);
};

// The archive is sound for every reader, holds `entries` entries and lists
// neither the entry whose data was cut short nor one refused after it.
void ExpectShortEntryLeftOut(const fs::path& path, size_t entries) {
  // Besides the short entry's absence this checks the rest of the archive: both readers must
  // accept it, and the count makes sure that no neighbouring entry was lost along with it.
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.archive["test"], "None");
  EXPECT_TRUE(d.Entry("short.bin").empty()) << "the short entry is not listed";
  EXPECT_TRUE(d.Entry("refused.txt").empty());
  EXPECT_EQ(d.entries.size(), entries);
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
}

// A Write that fails part way (the file may grow no further) loses data the
// entry was given. When writing works again, finishing that entry must not
// list it with its data short: it is dropped, however it is finished, and
// the entries before and after it stay whole.
TEST_F(ZipWriter, AnEntryWhoseWriteFailedPartWayIsDroppedWhenFinished) {
  const std::string big = zwtest::Incompressible(300 * 1024);
  // The true CRC and size of the full data, handed to CloseFileRaw below. Even with correct
  // figures from the caller the entry must be dropped, because its stored bytes are incomplete.
  const uLong bigCrc = crc32(0L, reinterpret_cast<const Bytef*>(big.data()), static_cast<uInt>(big.size()));
  struct Case {
    const char* finish;
    int64_t lasterror;  // after the finishing call
  };
  // Finishing calls that concern the entry report its loss with -1. Close gives 0: once the entry
  // is dropped, the archive can be completed as a sound one.
  for (const Case& c : {Case{"CloseFile", -1}, Case{"CloseFileRaw", -1}, Case{"CreateFile", -1}, Case{"Close", 0}}) {
    SCOPED_TRACE(c.finish);
    const fs::path path = Path(std::string(c.finish) + ".zip");
    xhost::Obj z = Open(path);
    AddEntry(z, "before.txt", "before");
    const bool raw = std::string(c.finish) == "CloseFileRaw";
    h.Call<void>(z, kCreate2, h.Str("short.bin"), nullptr, "", "", "", int64_t{0}, int64_t{0}, false, raw);
    ASSERT_EQ(Err(z), 0);
    {
      // The archive may not grow past 100 KiB while the entry is written.
      FileSizeLimit small(100 * 1024);
      // 300 KiB are written where the file may reach only 100 KiB, so part of the data gets out
      // before the failure. The limit ends with this scope, and later calls can write normally.
      h.Call<void>(z, kWrite, h.Str(big));
    }
    ASSERT_EQ(Err(z), -1) << "the write failed";
    const std::string finish = c.finish;
    if (finish == "CloseFile") h.Call<void>(z, kCloseFile);
    if (finish == "CloseFileRaw") h.Call<void>(z, kCloseFileRaw, static_cast<int64_t>(big.size()), static_cast<int64_t>(bigCrc));
    // This call has to finish the short entry first. That fails, so the new entry is refused as
    // well and must not be listed.
    if (finish == "CreateFile") h.Call<void>(z, kCreate1, h.Str("refused.txt"), nullptr, "", "", "", int64_t{8}, int64_t{9}, false);
    if (finish == "Close") h.Call<void>(z, kClose);
    EXPECT_EQ(Err(z), c.lasterror);
    if (finish != "Close") {
      // The failed finish leaves no entry open and the archive usable, so another entry can
      // follow. With Close nothing can be added, hence 1 entry there and 2 otherwise.
      AddEntry(z, "after.txt", "after");
      h.Call<void>(z, kClose);
      EXPECT_EQ(Err(z), 0);
    }
    z = xhost::Obj();
    ExpectShortEntryLeftOut(path, finish == "Close" ? 1u : 2u);
  }
}

// A deflated entry's data reaches the file some time after it is written,
// so a write that fails shows at the Write that takes the entry past a
// multiple of 16 MiB, or when the entry is finished: at the same call
// whatever the thread count, never later than the finish, never as success,
// and the entry whose data did not all reach the file is not listed.
TEST_F(ZipWriter, AFailedWriteOfADeflatedEntryIsReportedByTheCallThatMadeIt) {
  struct Case {
    const char* what;
    size_t size;          // incompressible bytes written in one Write
    bool limitAtWrite;    // the file may not grow during the Write
    bool limitAtFinish;   // nor during the finish
    const char* finish;
    int64_t write, finished;  // Lasterror after the Write and after the finish
  };
  // The sizes lie around two bounds: 300 KiB stays below the 512 KiB block bound and 800 KiB is
  // above it. Exactly 16 MiB does not yet pass the reporting multiple, so the Write gives 0 and
  // CloseFile gives -1; one byte more and the Write itself gives -1. In that row the limit is
  // lifted before the finish, which must fail all the same because data is already lost.
  const Case cases[] = {
      {"below the bound, held to CloseFile", 300 << 10, false, true, "CloseFile", 0, -1},
      {"in blocks, reported by CloseFile", 3 << 20, true, true, "CloseFile", 0, -1},
      {"in blocks, 16 MiB reported by CloseFile", kReportEvery, true, true, "CloseFile", 0, -1},
      {"in blocks, reported by the Write that passes 16 MiB", kReportEvery + 1, true, false, "CloseFile", -1, -1},
      {"held to CloseFileRaw", 800 << 10, false, true, "CloseFileRaw", 0, -1},
      {"held to the next CreateFile", 800 << 10, false, true, "CreateFile", 0, -1},
      {"held below the bound to the next CreateFile", 300 << 10, false, true, "CreateFile", 0, -1},
      {"held to Close", 800 << 10, false, true, "Close", 0, -1},
  };
  zwtest::ThreadsSetting threads(h, 1);
  // The same table is run with one thread and with 0, meaning every thread. Identical expectations
  // show that the failure does not move to another call.
  for (const int64_t n : {1, 0}) {
    threads.Set(n);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (n == 1 ? ", one thread" : ", every thread"));
      const std::string finish = c.finish;
      const fs::path path = Path("failed.zip");
      // Incompressible data keeps the deflated size close to the original, so it is sure to exceed
      // the 100 KiB limit. Seeding with the size gives both thread counts the same bytes.
      const std::string data = zwtest::Incompressible(c.size, static_cast<uint32_t>(c.size));
      xhost::Obj z = Open(path);
      AddEntry(z, "before.txt", "before");
      h.Call<void>(z, kCreate1, h.Str("short.bin"), nullptr, "", "", "", int64_t{8}, int64_t{6}, false);
      ASSERT_EQ(Err(z), 0);
      const uint64_t limit = 100 << 10;
      {
        // The optional sets the limit only in the rows that ask for it, and its scope ends right
        // after the Write, so write and finish can be limited independently.
        std::optional<FileSizeLimit> small;
        if (c.limitAtWrite) small.emplace(limit);
        h.Call<void>(z, kWrite, h.Str(data));
      }
      EXPECT_EQ(Err(z), c.write);
      {
        std::optional<FileSizeLimit> small;
        if (c.limitAtFinish) small.emplace(limit);
        if (finish == "CloseFile") h.Call<void>(z, kCloseFile);
        if (finish == "CloseFileRaw") h.Call<void>(z, kCloseFileRaw, int64_t{5}, int64_t{0});
        if (finish == "CreateFile") h.Call<void>(z, kCreate1, h.Str("refused.txt"), nullptr);
        if (finish == "Close") h.Call<void>(z, kClose);
      }
      EXPECT_EQ(Err(z), c.finished);
      if (finish == "Close") {
        EXPECT_EQ(h.Get<int64_t>(z, "Handle"), 0);
        continue;  // the file could not take the directory either
      }
      // A write refused with -102 shows that the failed finish really ended the entry, so the
      // following AddEntry starts from a clean state.
      h.Call<void>(z, kWrite, h.Str("x"));
      EXPECT_EQ(Err(z), -102) << "no entry is open";
      AddEntry(z, "after.txt", "after");
      h.Call<void>(z, kClose);
      EXPECT_EQ(Err(z), 0);
      z = xhost::Obj();
      ExpectShortEntryLeftOut(path, 2);
    }
  }
}
#endif

// flagBase bits that promise what the writer does not do (a data
// descriptor, encryption without a password, patched data, strong
// encryption, an encrypted directory) are cleared; the others stay. An
// entry that outgrows 32-bit sizes keeps the made-by host byte it was given.
TEST_F(ZipWriter, FlagBaseKeepsOnlyWhatTheWriterHonoursAndMadeByKeepsItsHost) {
  const fs::path path = Path("flags.zip");
  const std::string data = Text(3000, 5);
  {
    xhost::Obj z = Open(path);
    h.Call<void>(z, kCreate4, h.Str("flags.txt"), nullptr, "", "", "", int64_t{8}, int64_t{6}, false, false,
                 int64_t{-15}, int64_t{8}, int64_t{0}, nullptr, uint32_t{0}, uint32_t{0x031E},
                 uint32_t{0x0800 | 0x0008 | 0x0001 | 0x0020 | 0x0040 | 0x2000 | 0x0010});
    ASSERT_EQ(Err(z), 0);
    h.Call<void>(z, kWrite, h.Str(data));
    h.Call<void>(z, kCloseFile);
    ASSERT_EQ(Err(z), 0);
    // Bits above the 16-bit field are not flags (the zip library would
    // write the field as 0xFFFF, every bit set).
    h.Call<void>(z, kCreate4, h.Str("high.txt"), nullptr, "", "", "", int64_t{8}, int64_t{6}, false, false,
                 int64_t{-15}, int64_t{8}, int64_t{0}, nullptr, uint32_t{0}, uint32_t{0x031E},
                 uint32_t{0xFFFF0000u | 0x0800});
    ASSERT_EQ(Err(z), 0);
    h.Call<void>(z, kWrite, h.Str(data));
    h.Call<void>(z, kCloseFile);
    ASSERT_EQ(Err(z), 0);
    h.Call<void>(z, kClose);
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  auto e = d.Entry("flags.txt");
  EXPECT_EQ(e["data"], CrcHex(data));
  // Of the seven bits passed in, 0x0800 and 0x0010 remain, giving 2064. Level 6 adds no level bits
  // of its own, and the local and central records must agree.
  EXPECT_EQ(e["flags"], std::to_string(0x0800 | 0x0010));
  EXPECT_EQ(e["lflags"], std::to_string(0x0800 | 0x0010));
  e = d.Entry("high.txt");
  EXPECT_EQ(e["data"], CrcHex(data));
  EXPECT_EQ(e["flags"], std::to_string(0x0800));
  EXPECT_EQ(e["lflags"], std::to_string(0x0800));

  // A raw entry that stands for 5 GiB: its central record needs zip64.
  if (!kvrtest::FitsInteger(int64_t{5} << 30))
    GTEST_SKIP() << "an Integer is 32-bit on this target: a raw entry cannot be given a 5 GiB size";
  const fs::path big = Path("made.zip");
  {
    xhost::Obj z = Open(big);
    h.Call<void>(z, kCreate4, h.Str("five.bin"), nullptr, "", "", "", int64_t{8}, int64_t{1}, true, true,
                 int64_t{-15}, int64_t{8}, int64_t{0}, nullptr, uint32_t{0}, uint32_t{0x031E}, uint32_t{0});
    // The length is given because the text contains a zero byte. The two bytes are an empty
    // deflate stream; the 5 GiB are only claimed in CloseFileRaw, so the headers are checked and
    // the data is not.
    h.Call<void>(z, kWrite, h.Str(std::string("\x03\x00", 2)));
    h.Call<void>(z, kCloseFileRaw, int64_t{5} << 30, int64_t{0x12345678});
    ASSERT_EQ(Err(z), 0);
    h.Call<void>(z, kClose);
  }
  d = DumpArchive(big, "-", false);
  ASSERT_EQ(d.status, 0) << d.output;
  e = d.Entry("five.bin");
  EXPECT_EQ(e["usize"], std::to_string(int64_t{5} << 30));
  // 0x031E went in. The host byte 3 is kept, while the low byte 0x1E is replaced by 45, the
  // version zip64 needs: 0x0300 + 45 = 813.
  EXPECT_EQ(e["made"], std::to_string(0x0300 | 45)) << "Unix host byte, zip64 version";
  EXPECT_EQ(e["cver"], "45");
}

TEST_F(ZipWriter, FailedOpensLeaveHandleZeroAndFilesUntouched) {
  const fs::path junk = Path("junk.zip");
  const std::string junkBytes = "this is not a zip archive at all" + std::string(100000, 'j');
  WriteFile(junk, junkBytes);
  // Counted after the junk file has been written and closed, so a difference later can come only
  // from the opens being tested.
  const int fds = zwtest::OpenDescriptorCount();
  struct Case {
    fs::path path;
    int64_t mode;
  };
  // A missing file with both modes that need an existing one, a file that is no archive in add
  // mode, and two mode values outside 0 to 2.
  for (const Case& c : {Case{Path("missing.zip"), 1}, Case{Path("missing.zip"), 2}, Case{junk, 2}, Case{junk, 3},
                        Case{junk, -1}}) {
    xhost::Obj z = Open(c.path, c.mode);
    EXPECT_EQ(h.Get<int64_t>(z, "Handle"), 0) << c.path << " mode " << c.mode;
    // A failed open does not set Lasterror; Handle 0 is the only sign of it, so callers have to
    // test Handle.
    EXPECT_EQ(Err(z), 0);
  }
  xhost::Obj nilFile = h.New("ZipKVR", kCtor, nullptr, int64_t{0});
  EXPECT_EQ(h.Get<int64_t>(nilFile, "Handle"), 0);
  EXPECT_FALSE(fs::exists(Path("missing.zip")));
  EXPECT_EQ(ReadFile(junk), junkBytes);
  EXPECT_EQ(zwtest::OpenDescriptorCount(), fds) << "a failed add-mode open leaves no file open";
  // Create mode truncates whatever was there.
  {
    xhost::Obj z = Open(junk, 0);
    AddEntry(z, "fresh.txt", "fresh");
  }
  auto d = DumpArchive(junk);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.entries.size(), 1u);
  EXPECT_LT(fs::file_size(junk), 1000u);
  // The old file was mostly the letter j, which occurs in neither the new entry's name nor its
  // data, so one left-over byte would show.
  EXPECT_EQ(ReadFile(junk).find('j'), std::string::npos);
}

TEST_F(ZipWriter, BadMethodLeavesTheOpenEntryWritableAndBadLevelWritesNothing) {
  const fs::path path = Path("errors.zip");
  {
    xhost::Obj z = Open(path);
    h.Call<void>(z, kCreate1, h.Str("kept.txt"), nullptr);
    h.Call<void>(z, kWrite, h.Str("first half, "));
    // The method is checked before the open entry is touched, so kept.txt goes on and receives the
    // second half.
    h.Call<void>(z, kCreate1, h.Str("bad.txt"), nullptr, "", "", "", int64_t{12});
    EXPECT_EQ(Err(z), -102);
    h.Call<void>(z, kWrite, h.Str("second half"));
    EXPECT_EQ(Err(z), 0) << "the entry is still open";
    // A level of 10 is refused later than a bad method: kept.txt has been finished by then, so no
    // entry is open afterwards. The -2 is zlib's stream error.
    h.Call<void>(z, kCreate1, h.Str("level10.txt"), nullptr, "", "", "", int64_t{8}, int64_t{10});
    EXPECT_EQ(Err(z), -2);
    h.Call<void>(z, kWrite, h.Str("nowhere"));
    EXPECT_EQ(Err(z), -102) << "no entry is open";
    AddEntry(z, "after.txt", "after");
    h.Call<void>(z, kClose);
    ASSERT_EQ(Err(z), 0);
  }
  // kept.txt and after.txt have one header each. A header written before the level was refused
  // would make a third, which the central directory would not show.
  EXPECT_EQ(zwtest::CountLocalHeaderSignatures(ReadFile(path)), 2) << "no orphan header for the refused level";
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.Entry("kept.txt")["data"], CrcHex("first half, second half"));
  EXPECT_EQ(d.Entry("after.txt")["data"], CrcHex("after"));
}

TEST_F(ZipWriter, FinalizerCompletesAnArchiveWithAnOpenEntry) {
  const fs::path path = Path("dropped.zip");
  {
    xhost::Obj z = Open(path);
    AddEntry(z, "one.txt", "one");
    // Left open on purpose: the end of the scope must finish this entry as well as the archive.
    h.Call<void>(z, kCreate1, h.Str("two.txt"), nullptr);
    h.Call<void>(z, kWrite, h.Str("two, never closed"));
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
  auto d = DumpArchive(path);
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.Entry("two.txt")["data"], CrcHex("two, never closed"));
}

TEST_F(ZipWriter, ConstructingAgainFinishesTheArchiveStillOpen) {
  const fs::path first = Path("first.zip"), second = Path("second.zip");
  xhost::Obj z = Open(first);
  AddEntry(z, "one.txt", "one");
  // Runs the constructor again on a live object. Without finishing first.zip beforehand, its
  // directory would never be written and the dump at the end would not find one.txt.
  h.Call<void>(z, kCtor, h.Folder(second.string()), int64_t{0});
  ASSERT_NE(h.Get<int64_t>(z, "Handle"), 0);
  AddEntry(z, "two.txt", "two");
  h.Call<void>(z, kClose);
  EXPECT_EQ(DumpArchive(first).Entry("one.txt")["data"], CrcHex("one"));
  EXPECT_EQ(DumpArchive(second).Entry("two.txt")["data"], CrcHex("two"));
}

TEST_F(ZipWriter, HandleWrittenByXojoCodeIsNeverDereferenced) {
  const fs::path path = Path("handle.zip");
  xhost::Obj z = Open(path);
  const int64_t handle = h.Get<int64_t>(z, "Handle");
  ASSERT_NE(handle, 0);
  // Zero, a small number and an address 8 bytes beside the real one. Each must be answered with
  // -102 by comparing values; following such a pointer could crash the test.
  for (int64_t bogus : {int64_t{0}, int64_t{0x1234}, handle + 8}) {
    h.Set(z, "Handle", bogus);
    h.Call<void>(z, kCreate1, h.Str("x"), nullptr);
    EXPECT_EQ(Err(z), -102) << bogus;
    h.Call<void>(z, kWrite, h.Str("x"));
    EXPECT_EQ(Err(z), -102) << bogus;
  }
  // The writer itself survived the false values, so restoring the number reconnects the object and
  // the archive can still be completed.
  h.Set(z, "Handle", handle);  // the value read earlier attaches it again
  AddEntry(z, "back.txt", "back");
  h.Call<void>(z, kClose);
  EXPECT_EQ(Err(z), 0);
  EXPECT_EQ(DumpArchive(path).Entry("back.txt")["data"], CrcHex("back"));
}

// Lengths that do not fit the 16-bit length fields are refused before
// minizip writes anything; the largest that fit are written exactly.
TEST_F(ZipWriter, RefusesNamesCommentsAndExtrasBeyondTheirLengthFields) {
  struct Case {
    const char* what;
    size_t name, comment, local, global;
    bool zip64;
    int64_t expected;
  };
  // Each limit appears with the largest length that fits and the one above it. With zip64 the
  // local field must leave 20 bytes for the zip64 block: 65535 - 20 = 65515. The global field
  // leaves 28, the size of a zip64 block with three 8-byte values: 65535 - 28 = 65507.
  const std::vector<Case> cases = {
      {"name 65536", 65536, 0, 0, 0, false, -102},        {"comment 65536", 1, 65536, 0, 0, false, -102},
      {"local 65536", 1, 0, 65536, 0, false, -102},       {"zip64 local 65516", 1, 0, 65516, 0, true, -102},
      {"global 65508", 1, 0, 0, 65508, false, -102},      {"name 65535", 65535, 0, 0, 0, false, 0},
      {"comment 65535", 2, 65535, 0, 0, false, 0},        {"local 65535", 3, 0, 65535, 0, false, 0},
      {"zip64 local 65515", 4, 0, 65515, 0, true, 0},     {"global 65507", 5, 0, 0, 65507, false, 0},
  };
  const fs::path path = Path("limits.zip");
  std::vector<std::string> written;
  {
    xhost::Obj z = Open(path);
    h.Call<void>(z, kCreate1, h.Str("open.txt"), nullptr);
    h.Call<void>(z, kWrite, h.Str("still open"));
    for (const Case& c : cases) {
      std::string name(c.name, 'n');
      // The first letter grows with the number of accepted entries, which keeps the names in the
      // archive distinct. A refused name shares its letter with the next attempt but is never
      // written.
      name[0] = static_cast<char>('a' + written.size());
      // A length of 0 stands for no field at all; ExtraBlock cannot build one shorter than 4
      // bytes.
      const std::string local = c.local ? ExtraBlock(0xCAFE, c.local) : "";
      const std::string global = c.global ? ExtraBlock(0xBEEF, c.global) : "";
      h.Call<void>(z, kCreate1, h.Str(name), nullptr, h.Str(local), h.Str(global), h.Str(std::string(c.comment, 'c')),
                   int64_t{8}, int64_t{9}, c.zip64);
      EXPECT_EQ(Err(z), c.expected) << c.what;
      if (c.expected == 0) {
        written.push_back(name);
        h.Call<void>(z, kWrite, h.Str(c.what));
      } else {
        // An empty write asks whether an entry is open without changing its data, so the data
        // checks at the end still hold.
        h.Call<void>(z, kWrite, h.Str(""));
        EXPECT_EQ(Err(z), 0) << c.what << ": the open entry stays open";
      }
    }
    // One byte too long for the 16-bit comment length. The refusal comes before anything is
    // finished, so Close can be called again with a shorter comment.
    h.Call<void>(z, kClose, h.Str(std::string(65536, 'g')));
    EXPECT_EQ(Err(z), -102);
    EXPECT_NE(h.Get<int64_t>(z, "Handle"), 0) << "the archive stays open after a refused comment";
    h.Call<void>(z, kClose, h.Str(std::string(65535, 'g')));
    EXPECT_EQ(Err(z), 0);
  }
  // Info-ZIP cuts names longer than it can hold and says so; that is its
  // limit, not the archive's. Every entry must still test OK.
  std::string out;
  // The result is left unused because the long names alone can make unzip report trouble. The
  // lines for the single entries are counted instead.
  UnzipTests(path, "", &out);
  size_t ok = 0;
  for (size_t i = out.find("testing: "); i != std::string::npos; i = out.find("testing: ", i + 1)) {
    const size_t end = out.find('\n', i);
    // Looks at the last two characters of each "testing:" line. The five accepted cases and
    // open.txt must give six that end in OK.
    if (out.compare(end - 2, 2, "OK") == 0) ++ok;
  }
  EXPECT_EQ(ok, written.size() + 1);
  for (const char* complaint : {"error:", "bad", "mismatch", "expected"})
    EXPECT_EQ(out.find(complaint), std::string::npos) << complaint;
  auto d = DumpArchive(path);
  // The message is cut to 2000 characters, since the dump holds names, fields and comments of up
  // to 65535 bytes each.
  ASSERT_EQ(d.status, 0) << d.output.substr(0, 2000);
  EXPECT_EQ(d.archive["test"], "None");
  EXPECT_EQ(d.archive["comment"], Hex(std::string(65535, 'g')));
  ASSERT_EQ(d.entries.size(), written.size() + 1);
  EXPECT_EQ(d.Entry("open.txt")["data"], CrcHex("still open"));
}

}  // namespace

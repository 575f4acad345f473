// Zip64 through the host: an entry of 5 GiB streamed through ZipKVR.Write,
// and a file of more than 4 GiB (sparse, so it costs no disk) compressed by
// CompressFiles. Minutes of deflating and gigabytes of temporary space at
// most; labelled "large".

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "support/ZipKVRDeclarations.h"
#include "zipwrite_testing.h"

namespace {

namespace fs = std::filesystem;
using zwtest::DumpArchive;
using zwtest::UnzipTests;
using namespace zipdecl;

constexpr const char* kCompress =
    "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
    "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
    "byref ErrorMessage as string) as Integer";

// 5368709120 bytes, past the 4294967295 that a 32-bit zip size field can hold. The int64_t matters
// because 5 << 30 overflows a 32-bit int. StreamEntry covers it in exactly 80 pieces; it writes
// whole pieces only, so a total that is no multiple of 64 MiB would be overshot.
constexpr int64_t kFiveGiB = int64_t{5} << 30;

class ZipWriterLarge : public kvrtest::PluginTest {};

// Streams `total` bytes of a repeating pattern, 64 MiB per Write.
void StreamEntry(xhost::Host& h, const xhost::Obj& z, int64_t total) {
  std::string piece(64 << 20, '\0');
  // One letter at the start of each 4096-byte block, zeros elsewhere: offset 0 gets 'A', 4096 gets
  // 'B', and block 26 starts again at 'A'. Such data deflates to very little, which keeps the
  // archive small.
  for (size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>('A' + (i >> 12) % 26);
  xhost::Str s = h.Str(piece);
  for (int64_t written = 0; written < total; written += static_cast<int64_t>(piece.size())) {
    h.Call<void>(z, "Write(data as string)", s);
    // A fatal assertion returns from this helper only, so it must be void, and the caller carries
    // on after a failure.
    ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0) << "at " << written;
  }
}

TEST_F(ZipWriterLarge, FiveGiBEntryNeedsZip64) {
  const fs::path small = TempDir() / "no64.zip", big = TempDir() / "with64.zip";
  {
    xhost::Obj z = h.New("ZipKVR", kCtor, h.Folder(small.string()), int64_t{0});
    // The last argument asks for a zip64 entry. It is false here and true for big.bin in the
    // second archive, the one difference between the two big entries.
    h.Call<void>(z, kCreate1, h.Str("first.txt"), nullptr, "", "", "", int64_t{8}, int64_t{9}, false);
    h.Call<void>(z, "Write(data as string)", h.Str("before the big one"));
    h.Call<void>(z, kCreate1, h.Str("big.bin"), nullptr, "", "", "", int64_t{8}, int64_t{1}, false);
    ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
    // Each Write must still report 0, even beyond 4 GiB; the limit shows only when the entry is
    // finished.
    StreamEntry(h, z, kFiveGiB);
    // Close finishes the entry, which fails; the central directory is still
    // written, so the entries before it stay readable.
    h.Call<void>(z, "Close(GlobalComment as string=\"\")");
    EXPECT_EQ(h.Get<int64_t>(z, "Lasterror"), -103);
    // The handle is given up although Close reported an error.
    EXPECT_EQ(h.Get<int64_t>(z, "Handle"), 0);
  }
  {
    std::string first;
    // Extracts just first.txt; -p sends the bare contents to standard output, so they can be
    // compared exactly.
    EXPECT_EQ(kvrtest::Run("unzip -p " + kvrtest::Quote(small.string()) + " first.txt", &first), 0);
    EXPECT_EQ(first, "before the big one");
  }
  {
    xhost::Obj z = h.New("ZipKVR", kCtor, h.Folder(big.string()), int64_t{0});
    h.Call<void>(z, kCreate1, h.Str("first.txt"), nullptr, "", "", "", int64_t{8}, int64_t{9}, false);
    h.Call<void>(z, "Write(data as string)", h.Str("before the big one"));
    h.Call<void>(z, kCreate1, h.Str("big.bin"), nullptr, "", "", "", int64_t{8}, int64_t{1}, true);
    ASSERT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
    StreamEntry(h, z, kFiveGiB);
    // Finishing the entry by itself lets its result be checked apart from that of Close.
    h.Call<void>(z, "CloseFile");
    EXPECT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
    h.Call<void>(z, kCreate1, h.Str("last.txt"), nullptr, "", "", "", int64_t{0}, int64_t{0}, false);
    h.Call<void>(z, "Write(data as string)", h.Str("after"));
    h.Call<void>(z, "Close(GlobalComment as string=\"\")");
    EXPECT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
  }
  std::string out;
  EXPECT_TRUE(UnzipTests(big, "", &out)) << out;
  auto d = DumpArchive(big, "-", false);
  ASSERT_EQ(d.status, 0) << d.output;
  auto e = d.Entry("big.bin");
  EXPECT_EQ(e["usize"], std::to_string(kFiveGiB));
  EXPECT_EQ(e["lver"], "45");
  // All 32 bits set is the marker that sends a reader to the zip64 extra field for the real size.
  EXPECT_EQ(e["lusize"], "4294967295");
  EXPECT_EQ(e["cver"], "45");
  EXPECT_EQ(e["made"], "45");
  // Little-endian hex: 0100 is field id 1, 1000 is a length of 16 bytes, and 0000004001000000 is
  // 0x140000000, or 5368709120.
  EXPECT_EQ(e["lextra"].substr(0, 24), "010010000000004001000000") << "zip64 field holding the 5 GiB size";
  // Zip64 is chosen per entry: one made without it after the big one still asks for version 20
  // only.
  EXPECT_EQ(d.Entry("last.txt")["lver"], "20");
}

// A string of 4 GiB and more reaches minizip in pieces: all of it is
// written, not its count's low 32 bits.
TEST_F(ZipWriterLarge, WriteOfAStringBeyondFourGiBWritesEveryByte) {
  const fs::path path = TempDir() / "string.zip";
  // The low 32 bits of this size are 10, so a truncated count would write just ten bytes.
  const int64_t size = (int64_t{4} << 30) + 10;
  uLong crc = 0;
  {
    std::string data(static_cast<size_t>(size), '\0');
    // A distinct tail after the zeros makes the CRC depend on the bytes past 4 GiB.
    data.replace(data.size() - 10, 10, "0123456789");
    // crc32_z takes a size_t length; the length of plain crc32 is a 32-bit uInt on common
    // platforms and would be cut.
    crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    xhost::Str s = h.Str(data);
    // Frees more than 4 GiB before deflating starts; from here on just s is needed.
    data = std::string();
    xhost::Obj z = h.New("ZipKVR", kCtor, h.Folder(path.string()), int64_t{0});
    h.Call<void>(z, kCreate1, h.Str("four.bin"), nullptr, "", "", "", int64_t{8}, int64_t{1}, true);
    h.Call<void>(z, "Write(data as string)", s);
    EXPECT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
    h.Call<void>(z, "Close(GlobalComment as string=\"\")");
    EXPECT_EQ(h.Get<int64_t>(z, "Lasterror"), 0);
  }
  auto d = DumpArchive(path, "-", false);
  ASSERT_EQ(d.status, 0) << d.output;
  auto e = d.Entry("four.bin");
  EXPECT_EQ(e["usize"], std::to_string(size));
  // Eight zero-padded hex digits and the terminator, the form in which the dump gives a CRC.
  char want[9];
  std::snprintf(want, sizeof want, "%08lx", crc);
  EXPECT_EQ(e["crc"], want);
  std::string out;
  EXPECT_TRUE(UnzipTests(path, "", &out)) << out;
}

TEST_F(ZipWriterLarge, CompressFilesMakesAZip64EntryForAFileOfFourGiB) {
  kvrtest::CurrentFolderGuard cwd;
  const fs::path src = TempDir() / "src";
  fs::create_directories(src);
  const int64_t size = (int64_t{4} << 30) + 10;
  {
    std::FILE* f = std::fopen((src / "sparse.bin").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // resize_file needs an existing file, hence the fopen and fclose before it. The added range
    // reads as zeros.
    fs::resize_file(src / "sparse.bin", static_cast<uintmax_t>(size));
  }
  kvrtest::WriteFile(src / "small.txt", "small");
  const fs::path zip = TempDir() / "big.zip";
  xhost::Str message;
  // CompressFiles has no zip64 argument, so it must choose the format for each file itself.
  const int64_t result = h.CallShared<int64_t>("ZipKVR", kCompress, h.Folder(zip.string()), h.Folder(src.string()),
                                               h.StringArray({"small.txt", "sparse.bin"}), int64_t{1}, h.Str(""),
                                               int64_t{1}, &message);
  EXPECT_EQ(result, 0) << message.bytes();
  std::string out;
  EXPECT_TRUE(UnzipTests(zip, "", &out)) << out;
  auto d = DumpArchive(zip, "-", false);
  ASSERT_EQ(d.status, 0) << d.output;
  auto e = d.Entry("sparse.bin");
  EXPECT_EQ(e["usize"], std::to_string(size));
  EXPECT_EQ(e["lver"], "45");
  EXPECT_EQ(e["lextra"].substr(0, 8), "01001000");
  EXPECT_EQ(d.Entry("small.txt")["lver"], "20");
  // The small file in the same call gets neither the extra field nor the higher version.
  EXPECT_EQ(d.Entry("small.txt")["lextra"], "");
}

// A file just under 4 GiB stored with a password grows past 32 bits by its
// encryption header: it goes into a zip64 entry, as files within 16 MiB of
// the limit do.
TEST_F(ZipWriterLarge, CompressFilesMakesAZip64EntryForAFileJustUnderFourGiB) {
  const fs::path src = TempDir() / "src";
  fs::create_directories(src);
  // 4294967289 bytes: this fits in 32 bits, but the 12-byte encryption header brings the stored
  // size to 4294967301, 6 past the limit.
  const int64_t size = 0xFFFFFFFFLL - 6;
  {
    std::FILE* f = std::fopen((src / "almost.bin").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::resize_file(src / "almost.bin", static_cast<uintmax_t>(size));
  }
  const fs::path zip = TempDir() / "almost.zip";
  xhost::Str message;
  // Level 0 is essential: deflating would shrink the zeros far below the limit.
  const int64_t result = h.CallShared<int64_t>("ZipKVR", kCompress, h.Folder(zip.string()), h.Folder(src.string()),
                                               h.StringArray({"almost.bin"}), int64_t{1}, h.Str("pw"), int64_t{0},
                                               &message);
  EXPECT_EQ(result, 0) << message.bytes();
  auto d = DumpArchive(zip, "-", false);
  ASSERT_EQ(d.status, 0) << d.output;
  auto e = d.Entry("almost.bin");
  EXPECT_EQ(e["usize"], std::to_string(size));
  EXPECT_EQ(e["csize"], std::to_string(size + 12));
  EXPECT_EQ(e["lver"], "45");
  std::string out;
  EXPECT_TRUE(UnzipTests(zip, "pw", &out)) << out;
}

}  // namespace

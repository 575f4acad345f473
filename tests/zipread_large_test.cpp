// Archive sources beyond 4 GiB: a memory archive that large is refused
// rather than read through positions cut to 32 bits, and an archive far
// into a (sparse) file is served at its real offset.

#include <gtest/gtest.h>
#include <cstring>

#include "support/PluginTest.h"
#include "zipread_fixtures.h"

namespace {

using xhost::Obj;
using xhost::Str;
using namespace zipreadtest;

constexpr int64_t k4GiB = int64_t{1} << 32;

class LargeSourceTest : public kvrtest::PluginTest {
 protected:
  std::string SmallArchive() {
    Python(TempDir(), "write('small.zip', raw_zip([{'name': b'inside.txt', 'data': b'the real entry ' * 50}]))\n");
    return kvrtest::ReadFile(TempDir() / "small.zip");
  }
  std::string FirstEntry(const Obj& r) {
    h.Call<void>(r, "OpenCurrentFile");
    std::string data;
    for (;;) {
      Str piece = h.Call<Str>(r, "ReadCurrentFile(size as integer) as string", int64_t{65536});
      if (!piece) break;
      data += piece.bytes();
    }
    h.Call<void>(r, "CloseCurrentFile");
    return data;
  }
};

TEST_F(LargeSourceTest, MemoryBlockOf4GiBOrMoreIsRefused) {
  const std::string archive = SmallArchive();
  // The first bytes hold a whole archive: a size cut to its low 32 bits
  // would show exactly that archive instead of the block's real end.
  Obj block = h.MemoryBlockOfSize(k4GiB + static_cast<int64_t>(archive.size()));
  std::memcpy(static_cast<unsigned char*>(h.BlockData(block)), archive.data(), archive.size());
  Obj r = h.New("UnZipKVR", "Constructor(data as memoryblock)", block);
  EXPECT_EQ(h.Get<int64_t>(r, "Handle"), 0);

  // Just below 4 GiB with the archive at its end: served.
  Obj below = h.MemoryBlockOfSize(k4GiB - 2);
  std::memcpy(static_cast<unsigned char*>(h.BlockData(below)) + (k4GiB - 2) - static_cast<int64_t>(archive.size()), archive.data(), archive.size());
  Obj served = h.New("UnZipKVR", "Constructor(data as memoryblock)", below);
  ASSERT_NE(h.Get<int64_t>(served, "Handle"), 0);
  EXPECT_EQ(h.Call<Str>(served, "FileName as string").bytes(), "inside.txt");
  EXPECT_EQ(FirstEntry(served).size(), 750u);
}

TEST_F(LargeSourceTest, ArchivePast4GiBIntoItsFileIsReadAtItsRealOffset) {
  SmallArchive();  // small.zip, placed into the big file below
  const fs::path big = TempDir() / "sparse.bin";
  const int64_t offset = k4GiB + 100;
  // Bytes at the offset cut to 32 bits (100) hold a decoy archive.
  Python(TempDir(), R"PY(
decoy = raw_zip([{"name": b"decoy.txt", "data": b"wrong place"}])
with open("sparse.bin", "wb") as f:
    f.seek(100); f.write(decoy)
    f.seek((1 << 32) + 100); f.write(open("small.zip", "rb").read())
)PY");
  Obj r = h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)", h.Folder(big.string()), offset);
  if (sizeof(long) < 8) {
    // The runtime's stream positions stop at 2 GiB here: refused, never
    // read at a position cut short.
    EXPECT_EQ(h.Get<int64_t>(r, "Handle"), 0);
  } else {
    ASSERT_NE(h.Get<int64_t>(r, "Handle"), 0);
    EXPECT_EQ(h.Call<Str>(r, "FileName as string").bytes(), "inside.txt");
    EXPECT_EQ(FirstEntry(r).size(), 750u);
    EXPECT_GT(static_cast<int64_t>(h.Call<uint64_t>(r, "Position2 as UInt64")), 0);
  }

  // The plain file source finds it by itself, with 64-bit positions.
  Obj plain = h.New("UnZipKVR", "Constructor(file as folderitem)", h.Folder(big.string()));
  ASSERT_NE(h.Get<int64_t>(plain, "Handle"), 0);
  EXPECT_EQ(h.Call<Str>(plain, "FileName as string").bytes(), "inside.txt");
  EXPECT_EQ(FirstEntry(plain).size(), 750u);

  // From offset 0 the archive would reach past what a 32-bit table can
  // address: refused, not read at wrapped positions.
  Obj whole = h.New("UnZipKVR", "Constructor(file as folderitem, Offset as integer)", h.Folder(big.string()),
                    int64_t{0});
  EXPECT_EQ(h.Get<int64_t>(whole, "Handle"), 0);
}

}  // namespace

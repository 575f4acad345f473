// GZipFileKVR with data of gigabytes: counts that do not fit the gzip layer's
// int arguments. The blocks are the host's zero-filled allocations, which the
// system hands out lazily, so only the pages holding markers take memory.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/PluginTest.h"

namespace {

using kvrtest::Quote;
using xhost::Obj;
using xhost::Str;

constexpr int64_t k4GiB = int64_t{1} << 32;

class GZipLargeTest : public kvrtest::PluginTest {};

// A 4 GiB + 10 byte block must arrive whole: not as its low 32 bits (10
// bytes), and with every byte where it was.
TEST_F(GZipLargeTest, WritesAMemoryBlockOf4GiBAndMore) {
  const int64_t size = k4GiB + 10;
  Obj block = h.MemoryBlockOfSize(size);
  auto* bytes = static_cast<char*>(h.BlockData(block));
  struct Marker {
    int64_t offset;
    const char* text;
  };
  const Marker markers[] = {
      {0, "HEAD"},
      {(int64_t{1} << 30) - 3, "CROSS1G"},  // across the layer's piece boundaries
      {(int64_t{1} << 31) - 2, "CROSS2G"},
      {size - 16, "TAIL:ACROSS-4GiB"},  // the last 16 bytes, across the 32-bit limit
  };
  for (const Marker& m : markers) std::memcpy(bytes + m.offset, m.text, std::strlen(m.text));

  const auto file = TempDir() / "big.gz";
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, "Open(file as folderitem, mode as string) as boolean", h.Folder(file.string()), "wb1"));
  h.Call<void>(gz, "Write(data as Memoryblock)", block);
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  // The layer counts positions in z_off_t, 64-bit in every build of ours.
  static_assert(sizeof(z_off_t) >= 8);
  EXPECT_EQ(h.Get<int64_t>(gz, "Position"), size);
  h.Call<void>(gz, "Close");

  // Python's gzip decompresses it as a stream and reports the length and the
  // text at each marker.
  std::string script =
      "import gzip,sys\n"
      "marks=[int(x) for x in sys.argv[2:]]\n"
      "found={}\n"
      "pos=0\n"
      "with gzip.open(sys.argv[1],'rb') as f:\n"
      "  while True:\n"
      "    b=f.read(1<<24)\n"
      "    if not b: break\n"
      "    for m in marks:\n"
      "      if pos<=m<pos+len(b): found[m]=b[m-pos:m-pos+16]\n"
      "      elif m<pos and m in found and len(found[m])<16: found[m]+=b[:16-len(found[m])]\n"
      "    pos+=len(b)\n"
      "print(pos)\n"
      "for m in marks: print(found.get(m,b'').rstrip(b'\\0').decode('latin-1'))\n";
  const auto scriptFile = TempDir() / "check.py";
  kvrtest::WriteFile(scriptFile, script);
  std::string command = "python3 " + Quote(scriptFile.string()) + " " + Quote(file.string());
  for (const Marker& m : markers) command += " " + std::to_string(m.offset);
  std::string out;
  ASSERT_EQ(kvrtest::Run(command, &out), 0) << out;
  std::string expected = std::to_string(size) + "\n";
  for (const Marker& m : markers) expected += std::string(m.text) + "\n";
  EXPECT_EQ(out, expected);
}

// An image that a string cannot hold (2 GiB or more) is reported, not
// returned as an empty string with success.
TEST_F(GZipLargeTest, ImageTooLongForAStringIsReported) {
  Obj block = h.MemoryBlockOfSize((int64_t{1} << 31) + (1 << 20));
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, "CreateForString as boolean"));
  h.Call<void>(gz, "SetParameter(level as integer, strategy as integer)", int64_t{0}, int64_t{0});  // stored
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  h.Call<void>(gz, "Write(data as Memoryblock)", block);
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  Str image = h.Call<Str>(gz, "CloseForString as string");
  EXPECT_EQ(image.bytes(), "");
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  EXPECT_EQ(h.Get<int64_t>(gz, "Handle"), 0);
}

}  // namespace

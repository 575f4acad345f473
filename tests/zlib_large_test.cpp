// Inputs of 4 GiB and more, which zlib cannot take in one piece (it counts
// available input in 32 bits), and results past what a host string can hold.
// The data is 4 GiB + 16 bytes: zeros, then a 16-byte marker, so that an
// input cut to 32 bits would lose all but the marker. Memory blocks come from
// calloc, whose zero pages cost nothing until written. Expected values come
// from Python's zlib.

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include <zlib.h>

#include "support/PluginTest.h"
#include "zlib_helpers.h"

namespace {

using xhost::Obj;
using xhost::Str;

constexpr int64_t kSize = (int64_t{1} << 32) + 16;
const char kMarker[] = "tail marker 0123";  // 16 bytes

// Python's figures for a stream or for the data: length, CRC-32, Adler-32.
struct Figures {
  int64_t length = -1;
  uint32_t crc = 0, adler = 0;
  bool operator==(const Figures& o) const { return length == o.length && crc == o.crc && adler == o.adler; }
};
std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "length " << f.length << " crc " << f.crc << " adler " << f.adler;
}

Figures Parse(const std::string& text) {
  Figures f;
  std::istringstream in(text);
  in >> f.length >> f.crc >> f.adler;
  return f;
}

// The figures of the test data, computed by Python a megabyte at a time
// (once per run).
Figures DataFigures(const std::filesystem::path& dir) {
  static Figures cached;
  if (cached.length < 0) cached = Parse(zlibtest::Python(dir,
                                "import sys, zlib\n"
                                "z = bytes(1 << 20); c = 0; a = 1\n"
                                "for i in range(4096):\n"
                                "    c = zlib.crc32(z, c); a = zlib.adler32(z, a)\n"
                                "m = b'" + std::string(kMarker) + "'\n"
                                "c = zlib.crc32(m, c); a = zlib.adler32(m, a)\n"
                                "open(sys.argv[2], 'w').write('%d %d %d' % ((1 << 32) + len(m), c, a))\n",
                                ""));
  return cached;
}

// Python decodes a zlib stream a piece at a time and reports the figures of
// what it holds.
Figures StreamFigures(const std::filesystem::path& dir, const std::string& stream) {
  return Parse(zlibtest::Python(dir,
                                "import sys, zlib\n"
                                "d = zlib.decompressobj(); data = open(sys.argv[1], 'rb').read()\n"
                                "n = 0; c = 0; a = 1\n"
                                "while data:\n"
                                "    out = d.decompress(data, 1 << 26)\n"
                                "    n += len(out); c = zlib.crc32(out, c); a = zlib.adler32(out, a)\n"
                                "    data = d.unconsumed_tail\n"
                                "while not d.eof:\n"
                                "    out = d.decompress(b'', 1 << 26)\n"
                                "    if not out: break\n"
                                "    n += len(out); c = zlib.crc32(out, c); a = zlib.adler32(out, a)\n"
                                "assert d.eof and not d.unused_data\n"
                                "open(sys.argv[2], 'w').write('%d %d %d' % (n, c, a))\n",
                                stream));
}

// Zero-filled memory of `size` bytes whose pages cost nothing until written.
class ZeroPages {
 public:
  explicit ZeroPages(size_t size) : size_(size) {
#if defined(_WIN32)
    data_ = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#endif
  }
  ~ZeroPages() {
    if (!data_) return;
#if defined(_WIN32)
    VirtualFree(data_, 0, MEM_RELEASE);
#else
    munmap(data_, size_);
#endif
  }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  char* data() const { return data_; }

 private:
  size_t size_;
  char* data_;
};

class ZLibLarge : public kvrtest::PluginTest {
 protected:
  Obj BigBlock() {
    Obj block = h.MemoryBlockOfSize(kSize);
    std::memcpy(static_cast<char*>(h.BlockData(block)) + kSize - 16, kMarker, 16);
    return block;
  }
};

TEST_F(ZLibLarge, ChecksumsOfMemoryBlocksOver4GiB) {
  const Figures expected = DataFigures(TempDir());
  Obj block = BigBlock();
  const char crc[] = "CRC32MemoryKVR(crc as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32";
  const char adler[] =
      "Adler32MemoryKVR(adler as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32";
  EXPECT_EQ(h.CallGlobal<uint32_t>(crc, 0u, block, int64_t{0}, kSize), expected.crc);
  EXPECT_EQ(h.CallGlobal<uint32_t>(adler, 1u, block, int64_t{0}, kSize), expected.adler);
}

TEST_F(ZLibLarge, StreamingClassesConsumeInputOver4GiB) {
  const Figures expected = DataFigures(TempDir());
  Obj block = BigBlock();
  Obj comp = h.New("ZLibCompressKVR", "Constructor(BufferSize as integer=20000)", int64_t{1} << 20);
  h.Call<void>(comp, "InitZip(level as integer)", int64_t{1});
  ASSERT_TRUE(h.Call<bool>(comp, "SetInput(data as MemoryBlock) as boolean", block));
  EXPECT_EQ(h.Call<int64_t>(comp, "InputAvail as integer"), kSize);
  std::string stream;
  while (h.Call<int64_t>(comp, "InputAvail as integer") > 0) {
    h.Call<void>(comp, "ProcessZip(Flush as boolean=false)");
    ASSERT_EQ(h.Get<int64_t>(comp, "Error"), 0);
    stream += h.Call<Str>(comp, "GetOutput as string").bytes();
  }
  do {
    h.Call<void>(comp, "ProcessFinish");
    stream += h.Call<Str>(comp, "GetOutput as string").bytes();
  } while (h.Get<int64_t>(comp, "Error") == 0);
  EXPECT_EQ(h.Get<int64_t>(comp, "Error"), 1);
  EXPECT_EQ(h.Get<uint32_t>(comp, "CRC"), expected.adler);
  EXPECT_EQ(StreamFigures(TempDir(), stream), expected);
  block = Obj();

  // The decompressor turns it back into 4 GiB + 16 bytes, a megabyte at a time.
  Obj dec = h.New("ZLibDecompressKVR", "Constructor(BufferSize as integer=20000)", int64_t{1} << 20);
  h.Call<void>(dec, "InitZip");
  Str in = h.Str(stream, kEncodingUnknown);
  ASSERT_TRUE(h.Call<bool>(dec, "SetInput(data as string) as boolean", in));
  int64_t total = 0;
  std::string tail;  // the last 16 bytes seen
  while (h.Get<int64_t>(dec, "Error") == 0) {
    h.Call<void>(dec, "ProcessZip(Flush as boolean=false)");
    tail += h.Call<Str>(dec, "GetOutput as string").bytes();
    total += static_cast<int64_t>(tail.size());
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    total -= static_cast<int64_t>(tail.size());
  }
  total += static_cast<int64_t>(tail.size());
  EXPECT_EQ(h.Get<int64_t>(dec, "Error"), 1);
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(tail, kMarker);
  EXPECT_EQ(h.Get<uint32_t>(dec, "CRC"), expected.adler);
}

TEST_F(ZLibLarge, OneShotMethodsTakeStringsOver4GiB) {
  const Figures expected = DataFigures(TempDir());
  std::string stream;
  {
    // The host copies the bytes into its string; the source is zero pages
    // with the marker written at its end.
    Str big;
    {
      ZeroPages source(static_cast<size_t>(kSize));
      ASSERT_NE(source.data(), nullptr);
      std::memcpy(source.data() + kSize - 16, kMarker, 16);
      big = h.Str(std::string_view(source.data(), static_cast<size_t>(kSize)), kEncodingUnknown);
    }

    EXPECT_EQ(h.CallGlobal<uint32_t>("CRC32StringKVR(crc as UInt32, buf as string) as UInt32", 0u, big), expected.crc);
    EXPECT_EQ(h.CallGlobal<uint32_t>("Adler32StringKVR(adler as UInt32, buf as string) as UInt32", 1u, big),
              expected.adler);
    int64_t error = 0;
    stream = h.CallGlobal<Str>("CompressZLibKVR(buf as string, level as integer, byref error as integer) as string",
                               big, int64_t{1}, &error)
                 .bytes();
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(StreamFigures(TempDir(), stream), expected);

  // Its decompression is past what a host string can hold: the empty string
  // with Z_BUF_ERROR (the result does not fit), not the status of an empty
  // result. A stream that fails past that bound keeps its own status.
  Str in = h.Str(stream, kEncodingUnknown);
  int64_t error = 99;
  const char decompress[] = "DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string";
  EXPECT_EQ(h.CallGlobal<Str>(decompress, in, int64_t{0}, &error).bytes(), "");
  EXPECT_EQ(error, Z_BUF_ERROR);
  std::string badCheck = stream;
  badCheck.back() ^= 1;
  Str bad = h.Str(badCheck, kEncodingUnknown);
  EXPECT_EQ(h.CallGlobal<Str>(decompress, bad, int64_t{0}, &error).bytes(), "");
  EXPECT_EQ(error, Z_DATA_ERROR);
}

TEST_F(ZLibLarge, OneShotCompressionPastTheLargestStringSizeReportsBufError) {
  // 2^31 - 1 bytes stored (level 0) take more than 2^31 bytes with the block
  // headers: the result cannot be returned, and the status says why.
  constexpr size_t kMax = 0x7FFFFFFF;
  Str big;
  {
    ZeroPages zeros(kMax);
    ASSERT_NE(zeros.data(), nullptr);
    big = h.Str(std::string_view(zeros.data(), kMax), kEncodingUnknown);
  }
  int64_t error = 99;
  Str out = h.CallGlobal<Str>("CompressZLibKVR(buf as string, level as integer, byref error as integer) as string",
                              big, int64_t{0}, &error);
  EXPECT_EQ(out.bytes(), "");
  EXPECT_EQ(error, Z_BUF_ERROR);
}

TEST_F(ZLibLarge, OneShotResultOfExactlyTheLargestStringSizeIsKept) {
  // 2^31 - 1 zeros, deflated by zlib itself.
  constexpr size_t kMax = 0x7FFFFFFF;
  std::string stream;
  {
    ZeroPages zeros(kMax);
    ASSERT_NE(zeros.data(), nullptr);
    z_stream z = {};
    deflateInit(&z, 1);
    stream.resize(16u << 20);  // zeros shrink about a thousandfold
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(kMax);
    z.next_out = reinterpret_cast<Bytef*>(stream.data());
    z.avail_out = static_cast<uInt>(stream.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    stream.resize(z.total_out);
    deflateEnd(&z);
  }
  const std::string expectedCrc = zlibtest::Python(TempDir(),
                                                   "import sys, zlib\n"
                                                   "z = bytes(1 << 20); c = 0\n"
                                                   "for i in range(2047): c = zlib.crc32(z, c)\n"
                                                   "c = zlib.crc32(bytes((1 << 20) - 1), c)\n"
                                                   "open(sys.argv[2], 'w').write(str(c))\n",
                                                   "");
  Str in = h.Str(stream, kEncodingUnknown);
  int64_t error = 99;
  Str out = h.CallGlobal<Str>("DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
                              in, int64_t{0}, &error);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::to_string(h.CallGlobal<uint32_t>("CRC32StringKVR(crc as UInt32, buf as string) as UInt32", 0u, out)),
            expectedCrc);
}

}  // namespace

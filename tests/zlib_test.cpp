// The one-shot global methods (CompressZLibKVR, DecompressZLibKVR) and the
// checksum functions, called through the host as Xojo code calls them, with
// Python's zlib as the independent encoder and decoder.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/PluginTest.h"
#include "zlib_helpers.h"

namespace {

using xhost::Obj;
using xhost::Str;
using zlibtest::PyCompress;
using zlibtest::PyDecompress;
using zlibtest::RandomBytes;
using zlibtest::TextLike;

// Calls the plugin's compression and checksum methods through the host and compares the results
// with streams from Python, with zlib linked into this test, or with fixed values. The declaration
// strings pick the overload to call, and the fixture wraps the two overloads that report a status
// by reference. Two parameterised suites cover levels and data kinds on small inputs and
// block-wise compression on large ones. The remaining tests pin down statuses, partial results,
// text encodings, failed allocations and range errors. The thread count is state that outlives a
// call, so the block suite resets it after each test.
const char kCompressErr[] = "CompressZLibKVR(buf as string, level as integer, byref error as integer) as string";
const char kCompress[] = "CompressZLibKVR(buf as string, level as integer = 9) as string";
const char kDecompress[] = "DecompressZLibKVR(buf as string, size as integer = 0) as string";
const char kDecompressErr[] = "DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string";
const char kCRC32String[] = "CRC32StringKVR(crc as UInt32, buf as string) as UInt32";
const char kAdler32String[] = "Adler32StringKVR(adler as UInt32, buf as string) as UInt32";
const char kCRC32Memory[] =
    "CRC32MemoryKVR(crc as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32";
const char kAdler32Memory[] =
    "Adler32MemoryKVR(adler as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32";

class ZLibGlobals : public kvrtest::PluginTest {
 protected:
  // The status comes back through the error pointer, which is passed on as the method's byref
  // argument. The input is tagged with an unknown encoding because the tests treat it as plain
  // bytes.
  std::string Compress(const std::string& data, int64_t level, int64_t* error) {
    Str in = h.Str(data, kEncodingUnknown);
    return h.CallGlobal<Str>(kCompressErr, in, level, error).bytes();
  }
  // A size of 0 stands for no size given, so tests that care only about the status can leave it
  // out.
  std::string Decompress(const std::string& stream, int64_t* error, int64_t size = 0) {
    Str in = h.Str(stream, kEncodingUnknown);
    return h.CallGlobal<Str>(kDecompressErr, in, size, error).bytes();
  }
};

struct RoundTripCase {
  const char* name;
  std::string data;
  int level;
};
// GoogleTest finds this overload by argument type and prints it for a failing case, which gives a
// short name and level in place of a dump of the struct's bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name << " at level " << c.level; }

class ZLibRoundTrip : public ZLibGlobals, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ZLibRoundTrip, PythonAndPluginDecodeWhatEachOtherEncodes) {
  const RoundTripCase& c = GetParam();
  int64_t error = 0;
  const std::string ours = Compress(c.data, c.level, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(PyDecompress(TempDir(), ours), c.data);
  // The level reaches zlib: Python at that level makes the same bytes. (Not
  // at level 0, where stored-block boundaries follow how input was fed.)
  if (c.level != 0) {
    EXPECT_EQ(ours, PyCompress(TempDir(), c.data, c.level));
  }

  // The size given only helps: too small, exact, too large or none, the
  // result is the same.
  const int64_t exact = static_cast<int64_t>(c.data.size());
  // For the 300000-byte text this tries 0, -1, 1, 299999, 300000, 300100 and 2400000. For the
  // one-byte case exact - 1 is 0, so that value is simply tried twice.
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{1}, exact - 1, exact, exact + 100, exact * 8}) {
    error = 0;
    EXPECT_EQ(Decompress(ours, &error, size), c.data) << "size " << size;
    EXPECT_EQ(error, 0);
  }
  // This overload has no status argument, and leaving out size makes the call depend on the
  // default in its declaration.
  Str in = h.Str(ours, kEncodingUnknown);
  EXPECT_EQ(h.CallGlobal<Str>(kDecompress, in).bytes(), c.data);
}

// All sizes here stay below 512 KiB, so the output comes from the single-stream path and can be
// compared byte for byte with Python's. Levels 2 and 4 are left out for the same reason: from 16
// KiB on they need not give zlib's bytes.
INSTANTIATE_TEST_SUITE_P(
    LevelsAndData, ZLibRoundTrip,
    ::testing::Values(RoundTripCase{"text", TextLike(300000), -1}, RoundTripCase{"text", TextLike(300000), 0},
                      RoundTripCase{"text", TextLike(300000), 1}, RoundTripCase{"text", TextLike(300000), 9},
                      RoundTripCase{"random bytes", RandomBytes(200000), 6},
                      RoundTripCase{"one byte", "x", 9}, RoundTripCase{"NUL bytes", std::string(70000, '\0'), 9}));

// Inputs from 512 KiB on are deflated in 128 KiB blocks on several threads.
// The result is still one zlib stream that Python decodes whole, within a
// hair of zlib's own size (each block sees the 32 KiB before it), and its
// bytes do not depend on the number of threads.
struct BlockCase {
  const char* name;
  std::string data;
  int level;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name << " at level " << c.level; }

class ZLibBlocks : public ZLibGlobals, public ::testing::WithParamInterface<BlockCase> {
 protected:
  // Puts the count back to 0 even after a failed assertion, so that a later test does not run with
  // a count chosen here.
  void TearDown() override { SetThreads(0); }
  // The property is set on a temporary object, yet the tests rely on it to govern the global
  // method. The setting therefore has to outlive the object it was set through.
  void SetThreads(int64_t n) { h.Set(h.New("ZLibCompressKVR"), "CompressionThreads", n); }
};

TEST_P(ZLibBlocks, OneValidStreamWhateverTheThreadCount) {
  const BlockCase& c = GetParam();
  SetThreads(1);
  // Starting at -1 makes the check for 0 fail if the call never writes the status.
  int64_t error = -1;
  const std::string one = Compress(c.data, c.level, &error);
  // A fatal check, because the single-threaded result is the reference for all the comparisons
  // that follow.
  ASSERT_EQ(error, 0);
  EXPECT_EQ(PyDecompress(TempDir(), one), c.data);
  const std::string zlibs = PyCompress(TempDir(), c.data, c.level);
  // Half a percent, and each block's end and start.
  const size_t blocks = (c.data.size() >> 17) + 1;
  EXPECT_LE(one.size(), zlibs.size() + zlibs.size() / 200 + 20 * blocks) << "zlib alone: " << zlibs.size();
  for (int64_t threads : {2, 5, 0}) {
    SetThreads(threads);
    error = -1;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(Compress(c.data, c.level, &error) == one) << threads << " threads";
    EXPECT_EQ(error, 0);
  }
  error = -1;
  EXPECT_TRUE(Decompress(one, &error) == c.data);
  EXPECT_EQ(error, 0);
}

// Seeds divisible by 3 add 30000 random bytes and the others 50000 bytes of text, so the pattern
// repeats after 130000 bytes. That is 1072 short of a 128 KiB block, so the changes between
// compressible and incompressible data fall at a different place in each block. The final resize
// cuts the overshoot to the exact size.
std::string Mixed(size_t size) {
  std::string s;
  for (uint32_t seed = 1; s.size() < size; ++seed) s += seed % 3 ? TextLike(50000, seed) : RandomBytes(30000, seed);
  s.resize(size);
  return s;
}

// The sizes sit on and just past block edges. 3 MiB and 5 bytes leaves a last block of 5 bytes, 1
// MiB and 1 leaves one of a single byte, 2 MiB is exactly 16 blocks, and 512 KiB is the smallest
// input that is split, into 4.
INSTANTIATE_TEST_SUITE_P(
    LargeInputs, ZLibBlocks,
    ::testing::Values(BlockCase{"text of 3 MiB and 5 bytes", TextLike((3 << 20) + 5), -1},
                      BlockCase{"text of 3 MiB and 5 bytes", TextLike((3 << 20) + 5), 1},
                      BlockCase{"text of 3 MiB and 5 bytes", TextLike((3 << 20) + 5), 9},
                      BlockCase{"mixed, 2 MiB exactly (whole blocks)", Mixed(2 << 20), 6},
                      BlockCase{"random, 512 KiB exactly (the bound)", RandomBytes(512 << 10), 0},
                      BlockCase{"NUL bytes, 1 MiB and 1", std::string((1 << 20) + 1, '\0'), 9}));

// With 524287 bytes, one less than the bound, the output must still equal Python's exactly, which
// block-wise compression does not promise.
TEST_F(ZLibGlobals, JustBelowTheBlockBoundTheBytesAreZlibs) {
  const std::string data = TextLike((512 << 10) - 1);
  int64_t error = -1;
  EXPECT_TRUE(Compress(data, 6, &error) == PyCompress(TempDir(), data, 6));
  EXPECT_EQ(error, 0);
}

// At levels 2 and 4, inputs from 16 KiB up to the block bound go through
// libdeflate, whose streams there are no larger than zlib's; smaller inputs
// and the other levels keep zlib's bytes.
TEST_F(ZLibGlobals, LevelsTwoAndFourFrom16KiBAreNoLargerThanZlibs) {
  // The last row adds up to 300000 + 224287 = 524287 bytes, the largest input that is not split
  // into blocks.
  struct Row {
    const char* name;
    std::string data;
  } const rows[] = {{"text of 16 KiB", TextLike(16 << 10, 3)},
                    {"text", TextLike(300000, 4)},
                    {"random bytes", RandomBytes(200000, 5)},
                    {"text and random, just below the block bound", TextLike(300000, 6) + RandomBytes(224287, 7)}};
  for (const Row& row : rows) {
    for (int level : {2, 4}) {
      SCOPED_TRACE(std::string(row.name) + " at level " + std::to_string(level));
      int64_t error = -1;
      const std::string ours = Compress(row.data, level, &error);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(PyDecompress(TempDir(), ours), row.data);
      // Only the size is compared, since another encoder may choose different bytes for the same
      // data. The decode above is what proves the stream correct.
      EXPECT_LE(ours.size(), PyCompress(TempDir(), row.data, level).size());
    }
  }
  // 16383 bytes is one short of the switch, so here the same two levels must match zlib byte for
  // byte.
  const std::string below = TextLike((16 << 10) - 1, 3);
  for (int level : {2, 4}) {
    int64_t error = -1;
    EXPECT_TRUE(Compress(below, level, &error) == PyCompress(TempDir(), below, level)) << level;
  }
}

TEST_F(ZLibGlobals, DefaultLevelIsNineAndDecodedTextIsTaggedAscii) {
  const std::string data = TextLike(5000);
  Str in = h.Str(data, kEncodingUnknown);
  // The level is left out, so matching Python at level 9 checks the default in the declaration.
  Str packed = h.CallGlobal<Str>(kCompress, in);
  EXPECT_EQ(packed.bytes(), PyCompress(TempDir(), data, 9));
  Str unpacked = h.CallGlobal<Str>(kDecompress, packed);
  EXPECT_EQ(unpacked.bytes(), data);
  EXPECT_EQ(unpacked.encoding(), kEncodingASCII);
  // The byte 0xFF rules out ASCII, so the decoded string must keep the unknown encoding.
  Str binary = h.CallGlobal<Str>(kDecompress, h.CallGlobal<Str>(kCompress, h.Str("\xff\x01", kEncodingUnknown)));
  EXPECT_EQ(binary.encoding(), kEncodingUnknown);
}

TEST_F(ZLibGlobals, ResultsWithAByteAbove0x7FAreNotTaggedAscii) {
  const std::string text = TextLike(100000);
  // One high byte is placed at the start, on both sides of offset 256, deep inside, and at the
  // very end (99999). A scan that works in chunks and misses its first bytes, a chunk edge or its
  // tail would tag one of these as ASCII.
  for (size_t at : {size_t{0}, size_t{255}, size_t{256}, size_t{70001}, text.size() - 1}) {
    std::string data = text;
    data[at] = static_cast<char>(0x80);
    Str packed = h.CallGlobal<Str>(kCompress, h.Str(data, kEncodingUnknown));
    Str out = h.CallGlobal<Str>(kDecompress, packed);
    EXPECT_EQ(out.bytes(), data);
    EXPECT_EQ(out.encoding(), kEncodingUnknown) << "high byte at " << at;
  }
}

// A zlib stream of `data` made by zlib itself with the given window bits
// (31 is gzip) and, when given, a preset dictionary.
std::string DeflateWith(const std::string& data, int windowBits, const std::string& dictionary = {}) {
  // Zeroing the struct leaves the allocator pointers null, which tells zlib to use its own
  // allocation functions. They must be set before deflateInit2 reads them.
  z_stream s = {};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // For a zlib stream the dictionary has to be set after initialisation and before the first
  // deflate call.
  if (!dictionary.empty())
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  // A buffer of deflateBound bytes is large enough for the whole stream, so a single call with
  // Z_FINISH must end in Z_STREAM_END. The string is cut to total_out afterwards.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST_F(ZLibGlobals, StatusesOfBadAndOddInput) {
  const std::string text = TextLike(200000);
  const std::string good = DeflateWith(text, 15);

  // A level-0 stream holds stored blocks; breaking the length check of the
  // second block stops decoding after the first.
  std::string stored;
  {
    int64_t e = 0;
    stored = Compress(text, 0, &e);
    ASSERT_EQ(stored[2] & 0x07, 0);  // first block: stored, not final
  }
  // Bytes 0 and 1 are the zlib header and byte 2 is the block header. Bytes 3 and 4 hold the
  // stored length, low byte first, and its complement takes bytes 5 and 6.
  const size_t firstLen = static_cast<uint8_t>(stored[3]) | static_cast<uint8_t>(stored[4]) << 8;
  std::string brokenBlock = stored;
  // Skips the 2 header bytes, the 5 bytes in front of the first block's data and the data itself,
  // then 3 bytes into the second block. With a first block of 1000 bytes, the second begins at
  // 1007 and its complement at 1010.
  brokenBlock[2 + 5 + firstLen + 3] ^= 0x55;  // NLEN of the second block
  std::string badTrailer = good;
  // The last byte belongs to the Adler-32 trailer. All the data has been decoded by the time it is
  // checked, so the full text is expected along with the error.
  badTrailer.back() ^= 0x01;
  std::string badHeader = good;
  // The two header bytes, read as one big-endian number, must be a multiple of 31. At level 9 they
  // are 0x78DA, which is 31 * 998, and flipping the lowest bit gives 0x78DB, which is not.
  badHeader[1] ^= 0x01;  // header check fails

  struct Case {
    const char* name;
    std::string input;
    int64_t status;
    std::string expect;   // exact result
    bool prefixOnly;      // result is a non-empty proper prefix of `text` instead
  };
  // Input that merely ends too early gives Z_BUF_ERROR, and damaged input gives Z_DATA_ERROR. A
  // stream that needs a dictionary also counts as a data error, not Z_NEED_DICT. Bytes after a
  // complete stream are ignored and the status stays Z_OK.
  const std::vector<Case> cases = {
      {"empty string", "", Z_BUF_ERROR, "", false},
      {"corrupt block", brokenBlock, Z_DATA_ERROR, "", true},
      {"wrong check value", badTrailer, Z_DATA_ERROR, text, false},
      {"bad header", badHeader, Z_DATA_ERROR, "", false},
      {"truncated", good.substr(0, good.size() / 2), Z_BUF_ERROR, "", true},
      {"needs a dictionary", DeflateWith("dictionary words", 15, "dictionary words"), Z_DATA_ERROR, "", false},
      {"gzip format", DeflateWith(text, 31), Z_DATA_ERROR, "", false},
      {"trailing garbage", good + "garbage after the stream", Z_OK, text, false},
  };
  // Whatever size is given, bad input gives the same status and the same
  // partial result.
  const int64_t exact = static_cast<int64_t>(text.size());
  for (const Case& c : cases) {
    // Holds the partial result for size 0, which is tried first, so the larger sizes have
    // something to be compared with.
    std::string first;
    for (int64_t size : {int64_t{0}, int64_t{1}, exact, exact * 4}) {
      SCOPED_TRACE(std::string(c.name) + ", size " + std::to_string(size));
      int64_t error = 12345;
      const std::string out = Decompress(c.input, &error, size);
      EXPECT_EQ(error, c.status);
      if (c.prefixOnly) {
        EXPECT_FALSE(out.empty());
        EXPECT_LT(out.size(), text.size());
        EXPECT_EQ(text.compare(0, out.size(), out), 0);
        if (size == 0) first = out;
        EXPECT_EQ(out, first);
      } else {
        EXPECT_EQ(out, c.expect);
      }
    }
  }
}

TEST_F(ZLibGlobals, NilEmptyAndInvalidLevel) {
  int64_t error = 0;
  // Nil is reported as -99, which lies outside zlib's own status codes, so a caller can tell it
  // from a failure inside zlib.
  EXPECT_EQ(h.CallGlobal<Str>(kCompressErr, nullptr, int64_t{6}, &error).bytes(), "");
  EXPECT_EQ(error, -99);
  error = 0;
  EXPECT_EQ(h.CallGlobal<Str>(kDecompressErr, nullptr, int64_t{0}, &error).bytes(), "");
  EXPECT_EQ(error, -99);

  // An empty, non-nil string compresses to zlib's 8-byte stream of nothing.
  error = 5;
  EXPECT_EQ(Compress("", 9, &error), PyCompress(TempDir(), "", 9));
  EXPECT_EQ(error, 0);

  // The valid levels run from -1 to 9, so 10 and -2 are the nearest bad values. 6 + 2^32 would
  // turn into a valid 6 if the level were cut to 32 bits before the check. Values that FitsInteger
  // rejects are skipped.
  for (int64_t level : {int64_t{10}, int64_t{-2}, int64_t{6} + (int64_t{1} << 32)}) {
    if (!kvrtest::FitsInteger(level)) continue;
    error = 0;
    EXPECT_EQ(Compress("abc", level, &error), "") << level;
    EXPECT_EQ(error, Z_STREAM_ERROR) << level;
  }
  error = 0;
  // Level -1 asks for zlib's default, which is level 6, so the two streams must be identical.
  EXPECT_EQ(Compress("abc", -1, &error), PyCompress(TempDir(), "abc", 6));
  EXPECT_EQ(error, 0);
}

TEST_F(ZLibGlobals, ResultTheHostCannotBuildIsAMemoryError) {
  const std::string text = TextLike(1000);
  // Both inputs are built before allocation failures are switched on, so that only the call under
  // test meets them.
  Str plain = h.Str(text);
  Str packed = h.Str(PyCompress(TempDir(), text, 6), kEncodingUnknown);
  int64_t error = 0;
  h.FailAllocationsFrom(1);  // the result string
  Str out = h.CallGlobal<Str>(kCompressErr, plain, int64_t{6}, &error);
  // Switched off before the results are examined, so the checks themselves run with a working
  // host.
  h.FailAllocationsFrom(0);
  EXPECT_EQ(out.bytes(), "");
  EXPECT_EQ(error, Z_MEM_ERROR);
  h.FailAllocationsFrom(1);
  out = h.CallGlobal<Str>(kDecompressErr, packed, int64_t{0}, &error);
  h.FailAllocationsFrom(0);
  EXPECT_EQ(out.bytes(), "");
  EXPECT_EQ(error, Z_MEM_ERROR);
}

// Checksums: known vectors, pieces equal one call, nil gives the initial
// value, and block ranges must lie inside the block.
TEST_F(ZLibGlobals, ChecksumsOfKnownVectors) {
  Str check = h.Str("123456789");
  EXPECT_EQ(h.CallGlobal<uint32_t>(kCRC32String, 0u, check), 0xCBF43926u);
  EXPECT_EQ(h.CallGlobal<uint32_t>(kAdler32String, 1u, check), 0x091E01DEu);
  // The two bytes on either side of the digits would change the checksum if offset or length were
  // applied wrongly.
  Obj block = h.MemoryBlock("xx123456789yy");
  EXPECT_EQ(h.CallGlobal<uint32_t>(kCRC32Memory, 0u, block, int64_t{2}, int64_t{9}), 0xCBF43926u);
  EXPECT_EQ(h.CallGlobal<uint32_t>(kAdler32Memory, 1u, block, int64_t{2}, int64_t{9}), 0x091E01DEu);
}

TEST_F(ZLibGlobals, ChecksumsInPiecesEqualOneCall) {
  // The first piece has an odd length, so the second one starts at the unaligned offset 70001 of
  // the block.
  const std::string a = RandomBytes(70001, 7), b = TextLike(12345, 8);
  Str sa = h.Str(a, kEncodingUnknown), sb = h.Str(b, kEncodingUnknown), sab = h.Str(a + b, kEncodingUnknown);
  Obj block = h.MemoryBlock(a + b);
  const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
  struct Algo {
    const char* str;
    const char* mem;
    uint32_t init;
    uint32_t expected;
  };
  // A CRC-32 starts from 0 and an Adler-32 from 1. The expected values come from zlib run over the
  // joined data in one call.
  const Algo algos[] = {
      {kCRC32String, kCRC32Memory, 0u, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>((a + b).data()),
                                                                   static_cast<uInt>(a.size() + b.size())))},
      {kAdler32String, kAdler32Memory, 1u,
       static_cast<uint32_t>(
           adler32(1, reinterpret_cast<const Bytef*>((a + b).data()), static_cast<uInt>(a.size() + b.size())))},
  };
  for (const Algo& x : algos) {
    SCOPED_TRACE(x.str);
    const uint32_t whole = h.CallGlobal<uint32_t>(x.str, x.init, sab);
    EXPECT_EQ(whole, x.expected);
    // The checksum of the first piece becomes the start value for the second, which is how a
    // caller handles data that arrives in parts.
    EXPECT_EQ(h.CallGlobal<uint32_t>(x.str, h.CallGlobal<uint32_t>(x.str, x.init, sa), sb), whole);
    const uint32_t first = h.CallGlobal<uint32_t>(x.mem, x.init, block, int64_t{0}, la);
    EXPECT_EQ(h.CallGlobal<uint32_t>(x.mem, first, block, la, lb), whole);
    EXPECT_EQ(h.CallGlobal<uint32_t>(x.mem, x.init, block, int64_t{0}, la + lb), whole);
    // An empty piece keeps the start value; an empty string is not nil.
    EXPECT_EQ(h.CallGlobal<uint32_t>(x.mem, 0x1234u, block, la + lb, int64_t{0}), 0x1234u);
    EXPECT_EQ(h.CallGlobal<uint32_t>(x.str, 0x1234u, h.Str("")), 0x1234u);
    // Nil gives the initial value whatever the start, offset and length.
    EXPECT_EQ(h.CallGlobal<uint32_t>(x.str, 0xDEADBEEFu, nullptr), x.init);
    // An offset of -5 and a length of 2^40 would be out of range for a real block, so this also
    // shows that nil is handled before the range check.
    EXPECT_EQ(h.CallGlobal<uint32_t>(x.mem, 0xDEADBEEFu, nullptr, int64_t{-5}, int64_t{1} << 40), x.init);
  }
  // Short pieces at every alignment, chained from a start value that is not
  // the initial one, agree with zlib.
  for (int64_t offset = 0; offset < 8; ++offset) {
    for (int64_t length = 0; length <= 80; ++length) {
      const auto* p = reinterpret_cast<const Bytef*>(a.data()) + offset;
      EXPECT_EQ(h.CallGlobal<uint32_t>(kCRC32Memory, 0x89ABCDEFu, block, offset, length),
                static_cast<uint32_t>(crc32(0x89ABCDEFu, p, static_cast<uInt>(length))))
          << "offset " << offset << ", length " << length;
    }
  }
}

TEST_F(ZLibGlobals, ChecksumRangeOutsideTheBlockIsRefused) {
  Obj block = h.MemoryBlock("0123456789");
  struct Case {
    int64_t offset, length;
    const char* message;
  };
  // The offset may equal the block size of 10, and the length may be at most size minus offset: at
  // offset 4 that leaves 6, so 7 is refused. With INT64_MAX, adding offset and length would
  // overflow, so the limit has to come from the subtraction 10 - 1 = 9.
  const Case cases[] = {
      {-1, 1, "The parameter offset to method CRC32MemoryKVR is too small. Range is 0 to 10, but value is -1."},
      {11, 0, "The parameter offset to method CRC32MemoryKVR is too big. Range is 0 to 10, but value is 11."},
      {4, 7, "The parameter length to method CRC32MemoryKVR is too big. Range is 0 to 6, but value is 7."},
      {0, -1, "The parameter length to method CRC32MemoryKVR is too small. Range is 0 to 10, but value is -1."},
      {1, INT64_MAX, "The parameter length to method CRC32MemoryKVR is too big. Range is 0 to 9, but value is "
                     "9223372036854775807."},
  };
  for (const Case& c : cases) {
    if (!kvrtest::FitsInteger(c.length)) continue;
    for (const char* method : {"CRC32MemoryKVR", "Adler32MemoryKVR"}) {
      const bool crc = std::string(method) == "CRC32MemoryKVR";
      std::string message = c.message;
      // The expected texts name the CRC method, whose name is 14 characters long. Swapping the
      // name reuses them for the other method.
      if (!crc) message.replace(message.find("CRC32MemoryKVR"), 14, "Adler32MemoryKVR");
      try {
        h.CallGlobal<uint32_t>(crc ? kCRC32Memory : kAdler32Memory, 7u, block, c.offset, c.length);
        // Reached only when the call returns normally, which would mean the bad range was
        // accepted.
        ADD_FAILURE() << "no exception for " << method << " " << c.offset << "," << c.length;
      } catch (const xhost::HostException& e) {
        EXPECT_EQ(e.className, "OutOfBoundsException");
        EXPECT_EQ(e.message, message);
        EXPECT_EQ(e.errorNumber, 0);
      }
    }
  }
}

TEST_F(ZLibGlobals, SharedMembersAnswerAsTheGlobalMethods) {
  const std::string data = TextLike(1000);
  Str s = h.Str(data);
  // Asks Python which zlib it runs on. The check below needs the plugin and Python to use the same
  // version, or it fails although both work.
  const std::string version = zlibtest::Python(TempDir(),
                                               "import sys, zlib\n"
                                               "open(sys.argv[2], 'w').write(zlib.ZLIB_RUNTIME_VERSION)\n",
                                               "");
  for (const char* cls : {"ZLibCompressKVR", "ZLibDecompressKVR"}) {
    SCOPED_TRACE(cls);
    Obj o = h.New(cls, "Constructor(BufferSize as integer=20000)");
    // A start value of 5 is neither algorithm's initial value, so a member that ignored its start
    // argument would differ from the global method.
    EXPECT_EQ(h.Call<uint32_t>(o, "CRC32(start as UInt32, data as string) as UInt32", 5u, s),
              h.CallGlobal<uint32_t>(kCRC32String, 5u, s));
    EXPECT_EQ(h.Call<uint32_t>(o, "Adler32(start as UInt32, data as string) as UInt32", 5u, s),
              h.CallGlobal<uint32_t>(kAdler32String, 5u, s));
    Str v = h.Get<Str>(o, "Version");
    EXPECT_EQ(v.bytes(), version);
    EXPECT_EQ(v.encoding(), kEncodingASCII);
  }
}

}  // namespace

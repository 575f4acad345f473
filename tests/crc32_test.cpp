// The CRC-32 routines the build carries, each against zlib's crc32_z: every
// length up to 4 KiB at random alignments and start values, large buffers,
// and continuation; then CRC32MemoryKVR through the host at the lengths where
// the routines change their steps.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/PluginTest.h"
#include "zstream/Crc32.h"

namespace zstream {
void PrintTo(const Crc32Routine& r, std::ostream* os) { *os << r.name; }
}  // namespace zstream

namespace {

uint32_t Zlib(uint32_t crc, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(crc, p, static_cast<z_size_t>(n)));
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<zstream::Crc32Routine> AllRoutines() {
  size_t count = 0;
  const zstream::Crc32Routine* list = zstream::Crc32Routines(&count);
  return {list, list + count};
}

class Crc32Routines : public testing::TestWithParam<zstream::Crc32Routine> {
 protected:
  void SetUp() override {
    if (!GetParam().usable) GTEST_SKIP() << GetParam().name << " does not run on this processor";
  }
  uint32_t Crc(uint32_t crc, const uint8_t* p, size_t n) { return GetParam().function(crc, p, n); }
};

TEST_P(Crc32Routines, EveryLengthToFourKiBAtRandomAlignments) {
  const std::vector<uint8_t> data = Random(4096 + 64, 1);
  std::mt19937 rng(2);
  EXPECT_EQ(Crc(0, reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
  for (size_t length = 0; length <= 4096; ++length) {
    const size_t offset = rng() % 64;
    const uint32_t start = length % 3 == 0 ? 0 : static_cast<uint32_t>(rng());
    ASSERT_EQ(Crc(start, data.data() + offset, length), Zlib(start, data.data() + offset, length))
        << "length " << length << ", offset " << offset << ", start " << start;
  }
  // All ones and all zeros, where a lost or doubled term shows at once.
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    const std::vector<uint8_t> same(3000, fill);
    for (const size_t length : {255u, 256u, 257u, 1000u, 3000u})
      EXPECT_EQ(Crc(0xFFFFFFFFu, same.data(), length), Zlib(0xFFFFFFFFu, same.data(), length)) << int{fill};
  }
}

TEST_P(Crc32Routines, LargeBuffersAndContinuation) {
  const std::vector<uint8_t> data = Random((20u << 20) + 77, 3);
  const uint32_t whole = Zlib(0, data.data(), data.size());
  EXPECT_EQ(Crc(0, data.data(), data.size()), whole);
  EXPECT_EQ(Crc(0, data.data() + 5, data.size() - 5), Zlib(0, data.data() + 5, data.size() - 5));
  // In pieces of random sizes, each from the previous result; and two halves
  // joined as crc32_combine joins them.
  std::mt19937 rng(4);
  uint32_t crc = 0;
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(data.size() - at, rng() % 3 == 0 ? rng() % 300 : rng() % (1u << 20));
    crc = Crc(crc, data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(crc, whole);
  const size_t half = data.size() / 2 + 3;
  const uint32_t first = Crc(0, data.data(), half), second = Crc(0, data.data() + half, data.size() - half);
  EXPECT_EQ(static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(data.size() - half))), whole);
}

INSTANTIATE_TEST_SUITE_P(Each, Crc32Routines, testing::ValuesIn(AllRoutines()),
                         [](const testing::TestParamInfo<zstream::Crc32Routine>& info) {
                           return std::string(info.param.name);
                         });

TEST(Crc32, NoBufferAnswersZeroAsZlibDoes) {
  EXPECT_EQ(zstream::Crc32(0x1234u, nullptr, 100), Zlib(0x1234u, nullptr, 100));
  EXPECT_EQ(zstream::Crc32(0x1234u, "", 0), 0x1234u);
}

class Crc32Host : public kvrtest::PluginTest {};

// Through the host, at every alignment in a block and the lengths around each
// step of the vector routines (and the 16-byte steps and the bytes after
// them), from a start value that is not the initial one.
TEST_F(Crc32Host, MemoryRangesAroundTheVectorSteps) {
  const std::vector<uint8_t> data = Random(20000, 5);
  xhost::Obj block = h.MemoryBlock(std::string(data.begin(), data.end()));
  const char kCRC32Memory[] =
      "CRC32MemoryKVR(crc as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32";
  for (const int64_t base : {127, 128, 255, 256, 512, 1024, 4096, 16384}) {
    for (int64_t length = base - 1; length <= base + 17; ++length) {
      for (int64_t offset = 0; offset < 8; ++offset) {
        const auto n = static_cast<size_t>(length);
        ASSERT_EQ(h.CallGlobal<uint32_t>(kCRC32Memory, 0x89ABCDEFu, block, offset, length),
                  Zlib(0x89ABCDEFu, data.data() + offset, n))
            << "offset " << offset << ", length " << length;
      }
    }
  }
  xhost::Str whole = h.Str(std::string(data.begin(), data.end()), kEncodingUnknown);
  EXPECT_EQ(h.CallGlobal<uint32_t>("CRC32StringKVR(crc as UInt32, buf as string) as UInt32", 7u, whole),
            Zlib(7u, data.data(), data.size()));
}

}  // namespace

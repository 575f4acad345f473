// CRC-32 by folding with carry-less multiplication over wide vectors.
//
// The data is read as one polynomial over GF(2), the first bit of the first
// byte the highest term, as the reflected CRC-32 reads it. A 128-bit lane
// loaded from memory then holds the term x^(127-i) in its bit i. The CRC is
// the remainder of M(x)·x^32 modulo P(x) = 0x104C11DB7, with the starting
// value (inverted) added to the first 32 bits of M and the result inverted.
//
// Folding: a lane X whose data is followed, D bits later, by the lane it is
// folded into, is replaced by a 128-bit value congruent to X·x^D. With X split
// into its high-term half H (the lane's low 64 bits) and its low-term half L,
//   X·x^D = H·x^(D+64) + L·x^D ≡ H·(x^(D+64) mod P) + L·(x^D mod P),
// two products of at most 96 terms. A carry-less product of two such 64-bit
// halves comes out one term higher than the lane's own numbering, so the
// constants are x^(D+63) mod P and x^(D-1) mod P; each is computed below from
// the polynomial at compile time (XPowMod). The last lane is reduced the same
// way to 64 bits and then to 32 by Barrett reduction with
// floor(x^64 / P). Operands hold a polynomial's term x^d in bit 63-d.
//
// Each routine reads every byte once with unaligned loads and works on whole
// vectors; what is left after the last 16-byte step (at most 15 bytes), and
// inputs too short to fill the accumulators, go to libdeflate's routine.

#include "zstream/Crc32.h"

#include <libdeflate.h>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KVR_CRC32_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zstream {
namespace {

constexpr uint64_t kPolynomial = 0x104C11DB7;  // P(x), term x^d in bit d

// x^e mod P, term x^d in bit d.
constexpr uint32_t XPowMod(unsigned e) {
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kPolynomial;
  }
  return static_cast<uint32_t>(r);
}

// floor(x^64 / P), 33 terms, term x^d in bit d: long division of x^64.
constexpr uint64_t BarrettQuotient() {
  uint64_t remainder = 0;
  uint64_t quotient = 0;
  for (int i = 64; i >= 0; --i) {
    remainder = (remainder << 1) | (i == 64 ? 1 : 0);
    quotient <<= 1;
    if (remainder & (uint64_t{1} << 32)) {
      remainder ^= kPolynomial;
      quotient |= 1;
    }
  }
  return quotient;
}

// A polynomial of degree below 64 as a multiplication operand: x^d in bit 63-d.
constexpr uint64_t Operand(uint64_t polynomial) {
  uint64_t r = 0;
  for (unsigned d = 0; d < 64; ++d)
    if ((polynomial >> d) & 1) r |= uint64_t{1} << (63 - d);
  return r;
}

// The pair of constants that folds a lane across `distance` bits: for the
// lane's low 64 bits (H) and its high 64 bits (L).
struct FoldPair {
  uint64_t low;
  uint64_t high;
};
constexpr FoldPair Fold(unsigned distance) { return {Operand(XPowMod(distance + 63)), Operand(XPowMod(distance - 1))}; }

// The reduction of the last lane: H·x^96 and then the top 32 terms·x^64.
constexpr uint64_t kReduce96 = Operand(XPowMod(95));
constexpr uint64_t kReduce64 = Operand(XPowMod(63));
constexpr uint64_t kBarrettQuotient = Operand(BarrettQuotient());
constexpr uint64_t kBarrettPolynomial = Operand(kPolynomial & 0xFFFFFFFF);

static_assert(BarrettQuotient() == 0x104D101DF, "floor(x^64 / P)");
static_assert(XPowMod(32) == 0x04C11DB7, "x^32 mod P");

uint32_t LibdeflateCrc32(uint32_t crc, const uint8_t* data, size_t length) noexcept {
  return libdeflate_crc32(crc, data, length);
}

#ifdef KVR_CRC32_X86

#define KVR_CRC_TARGET_128 __attribute__((target("pclmul,sse4.1"), always_inline)) inline

KVR_CRC_TARGET_128 __m128i Pair(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

KVR_CRC_TARGET_128 __m128i Fold128(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The CRC register (not yet inverted) of the 128 bits of `x` followed by
// nothing: x·x^32 mod P.
KVR_CRC_TARGET_128 uint32_t Reduce128(__m128i x) {
  const __m128i reduce = _mm_set_epi64x(static_cast<long long>(kReduce64), static_cast<long long>(kReduce96));
  const __m128i barrett =
      _mm_set_epi64x(static_cast<long long>(kBarrettPolynomial), static_cast<long long>(kBarrettQuotient));
  // 128 -> 96 bits: H·(x^96 mod P) + L·x^32, in bits 32..127.
  __m128i y = _mm_clmulepi64_si128(x, reduce, 0x00);
  y = _mm_xor_si128(y, _mm_and_si128(_mm_srli_si128(x, 4), _mm_set_epi32(-1, -1, -1, 0)));
  // 96 -> 64 bits: the top 32 terms (bits 32..63)·(x^64 mod P) + the rest;
  // the result Z is the high 64 bits.
  const __m128i top = _mm_and_si128(y, _mm_set_epi32(0, 0, -1, 0));
  const __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(top, reduce, 0x10), y);
  // Barrett: q = floor(Zh·floor(x^64/P) / x^32), remainder = Zl + q·P mod x^32.
  // Zh is moved one bit up so that q lands in bits 32..63 of the product.
  __m128i zh = _mm_and_si128(_mm_srli_si128(z, 8), _mm_set_epi32(0, 0, 0, -1));
  zh = _mm_slli_epi64(zh, 1);
  __m128i q = _mm_clmulepi64_si128(zh, barrett, 0x00);
  q = _mm_and_si128(q, _mm_set_epi32(0, 0, -1, 0));
  const __m128i qp = _mm_srli_epi64(_mm_clmulepi64_si128(q, barrett, 0x10), 31);
  return static_cast<uint32_t>(_mm_extract_epi32(qp, 2)) ^ static_cast<uint32_t>(_mm_extract_epi32(z, 3));
}

// Folds 16-byte blocks into `x` while there are any, then reduces and hands
// what is left to libdeflate.
KVR_CRC_TARGET_128 uint32_t Finish(__m128i x, const uint8_t* p, size_t n) {
  const __m128i k128 = Pair(Fold(128));
  for (; n >= 16; p += 16, n -= 16) x = Fold128(x, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const uint32_t crc = ~Reduce128(x);
  return n ? libdeflate_crc32(crc, p, n) : crc;
}

#define KVR_CRC_TARGET_512 __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1")))

KVR_CRC_TARGET_512 inline __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

KVR_CRC_TARGET_512 inline __m512i Pair512(FoldPair k) {
  const auto low = static_cast<long long>(k.low), high = static_cast<long long>(k.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

KVR_CRC_TARGET_512 inline __m512i Load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

// Four accumulators of 64 bytes: 256 bytes a round.
constexpr size_t kAvx512Least = 256;

KVR_CRC_TARGET_512 uint32_t Crc32Avx512(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  if (n < kAvx512Least) return libdeflate_crc32(crc, p, n);
  // The start value goes into the first 32 bits.
  __m512i a0 = _mm512_xor_si512(Load512(p), _mm512_maskz_set1_epi32(0x0001, static_cast<int>(~crc)));
  __m512i a1 = Load512(p + 64), a2 = Load512(p + 128), a3 = Load512(p + 192);
  p += 256;
  n -= 256;
  const __m512i k2048 = Pair512(Fold(2048));
  for (; n >= 256; p += 256, n -= 256) {
    a0 = Fold512(a0, k2048, Load512(p));
    a1 = Fold512(a1, k2048, Load512(p + 64));
    a2 = Fold512(a2, k2048, Load512(p + 128));
    a3 = Fold512(a3, k2048, Load512(p + 192));
  }
  const __m512i k512 = Pair512(Fold(512));
  a1 = Fold512(a0, k512, a1);
  a2 = Fold512(a1, k512, a2);
  a3 = Fold512(a2, k512, a3);
  for (; n >= 64; p += 64, n -= 64) a3 = Fold512(a3, k512, Load512(p));
  // The four lanes into the last one, each across the lanes after it.
  const FoldPair k384 = Fold(384), k256 = Fold(256), k128 = Fold(128);
  const __m512i lanes = _mm512_set_epi64(0, 0, static_cast<long long>(k128.high), static_cast<long long>(k128.low),
                                         static_cast<long long>(k256.high), static_cast<long long>(k256.low),
                                         static_cast<long long>(k384.high), static_cast<long long>(k384.low));
  __m512i t = _mm512_xor_si512(_mm512_clmulepi64_epi128(a3, lanes, 0x00), _mm512_clmulepi64_epi128(a3, lanes, 0x11));
  t = _mm512_mask_mov_epi64(t, 0xC0, a3);
  const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, t, 0), _mm512_maskz_extracti64x4_epi64(0xF, t, 1));
  const __m128i x = _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  return Finish(x, p, n);
}

#define KVR_CRC_TARGET_256 __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

KVR_CRC_TARGET_256 inline __m256i Fold256(__m256i x, __m256i k, __m256i next) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)),
                          next);
}

KVR_CRC_TARGET_256 inline __m256i Pair256(FoldPair k) { return _mm256_broadcastsi128_si256(Pair(k)); }

KVR_CRC_TARGET_256 inline __m256i Load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four accumulators of 32 bytes: 128 bytes a round.
constexpr size_t kAvx2Least = 128;

KVR_CRC_TARGET_256 uint32_t Crc32Avx2(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  if (n < kAvx2Least) return libdeflate_crc32(crc, p, n);
  // The start value goes into the first 32 bits.
  __m256i a0 = _mm256_xor_si256(Load256(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  __m256i a1 = Load256(p + 32), a2 = Load256(p + 64), a3 = Load256(p + 96);
  p += 128;
  n -= 128;
  const __m256i k1024 = Pair256(Fold(1024));
  for (; n >= 128; p += 128, n -= 128) {
    a0 = Fold256(a0, k1024, Load256(p));
    a1 = Fold256(a1, k1024, Load256(p + 32));
    a2 = Fold256(a2, k1024, Load256(p + 64));
    a3 = Fold256(a3, k1024, Load256(p + 96));
  }
  const __m256i k256 = Pair256(Fold(256));
  a1 = Fold256(a0, k256, a1);
  a2 = Fold256(a1, k256, a2);
  a3 = Fold256(a2, k256, a3);
  for (; n >= 32; p += 32, n -= 32) a3 = Fold256(a3, k256, Load256(p));
  const __m128i x = Fold128(_mm256_castsi256_si128(a3), Pair(Fold(128)), _mm256_extracti128_si256(a3, 1));
  return Finish(x, p, n);
}

// What the processor has and the system saves on a switch.
struct Cpu {
  bool avx512 = false;  // AVX-512 F, BW, VL with VPCLMULQDQ, and the ZMM state saved
  bool avx2 = false;    // AVX2 with VPCLMULQDQ, and the YMM state saved
};

Cpu DetectCpu() {
  Cpu cpu;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return cpu;
  const bool pclmul = c & (1u << 1), sse41 = c & (1u << 19), osxsave = c & (1u << 27), avx = c & (1u << 28);
  if (!pclmul || !sse41 || !osxsave || !avx) return cpu;
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 0x6) != 0x6) return cpu;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return cpu;
  const bool vpclmul = c & (1u << 10);
  if (!vpclmul) return cpu;
  cpu.avx2 = b & (1u << 5);
  const bool avx512 = (b & (1u << 16)) && (b & (1u << 30)) && (b & (1u << 31));
  cpu.avx512 = avx512 && (xcr0 & 0xE0) == 0xE0;  // opmask, upper ZMM 0-15, ZMM 16-31
  return cpu;
}

#endif  // KVR_CRC32_X86

struct Routines {
  Crc32Routine list[3];
  size_t count = 0;
  Routines() {
    // libdeflate picks its own routine on its first call and keeps it in a
    // global: made here, once, before any thread can call it through us.
    static const uint8_t kByte = 0;
    libdeflate_crc32(0, &kByte, 0);
#ifdef KVR_CRC32_X86
    const Cpu cpu = DetectCpu();
    list[count++] = {"avx512", Crc32Avx512, cpu.avx512};
    list[count++] = {"avx2", Crc32Avx2, cpu.avx2};
#endif
    list[count++] = {"libdeflate", LibdeflateCrc32, true};
  }
  Crc32Routine::Function* First() const {
    for (size_t i = 0; i < count; ++i)
      if (list[i].usable) return list[i].function;
    return LibdeflateCrc32;
  }
};

const Routines& TheRoutines() {
  static const Routines routines;
  return routines;
}

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t length) noexcept {
  if (!data) return 0;
  static Crc32Routine::Function* const best = TheRoutines().First();
  return best(crc, static_cast<const uint8_t*>(data), length);
}

const Crc32Routine* Crc32Routines(size_t* count) noexcept {
  *count = TheRoutines().count;
  return TheRoutines().list;
}

}  // namespace zstream

extern "C" unsigned long kvr_crc32(unsigned long crc, const unsigned char* buf, unsigned int len) {
  return zstream::Crc32(static_cast<uint32_t>(crc), buf, len);
}

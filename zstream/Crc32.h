// CRC-32 (the polynomial of zip, gzip and zlib) for everything the plugin
// checksums: the global methods, the streaming classes' CRC32, whole zip
// entries, gzip data and the block engine's checks.
//
// The routine is picked once, from what the processor and the operating
// system support: carry-less multiplication over 512-bit vectors where
// AVX-512 and VPCLMULQDQ are there and the system saves their registers,
// over 256-bit vectors with AVX2 and VPCLMULQDQ, and libdeflate's own routine
// otherwise (128-bit carry-less multiplication, or tables).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zstream {

// The CRC-32 of `length` bytes at `data`, continuing from `crc` (0 to start,
// the previous result for each further piece), the same value as zlib's
// crc32_z. No buffer (null) answers 0, as zlib does; a length of 0 answers
// `crc`.
uint32_t Crc32(uint32_t crc, const void* data, size_t length) noexcept;

// One of the routines this build carries, for tests and benchmarks. Each
// takes a buffer that is not null.
struct Crc32Routine {
  using Function = uint32_t(uint32_t crc, const uint8_t* data, size_t length) noexcept;
  const char* name;    // "avx512", "avx2" or "libdeflate"
  Function* function;
  bool usable;  // true when this processor and system can run it
};

// Every routine of the build, widest first; Crc32 calls the first usable one.
// The list ends with libdeflate's, which is always usable.
const Crc32Routine* Crc32Routines(size_t* count) noexcept;

}  // namespace zstream

// zlib's crc32 under another name, for minizip's calls: the same routine.
extern "C" unsigned long kvr_crc32(unsigned long crc, const unsigned char* buf, unsigned int len);

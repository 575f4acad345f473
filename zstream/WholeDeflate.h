// How a buffer deflated whole is deflated, by its size and level: one rule
// for CompressZLibKVR and for the files CompressFiles reads whole, so that
// the same bytes make the same deflate data through either, and kvr zip's
// archive is the same whichever of the two deflated a file.
#pragma once

#include <cstdint>

#include "zstream/BlockDeflate.h"

namespace zstream {

// Inputs from this size on (four blocks) are deflated in blocks on all
// threads; smaller ones in one zlib stream, as zlib alone makes them. Measured
// at level 6: from here on all cores take less than half the time of one
// stream (512 KiB 2.6x, 1 MiB 3.4x, 4 MiB 4.9x faster), one core takes the
// same time, and the result is under 0.1 % larger.
inline constexpr uint64_t kBlockDeflateFrom = 4 * uint64_t{kDeflateBlockSize};

// Below that, from this size on, levels 2 and 4 are deflated by libdeflate
// in one step: measured on source text, prose, machine code and generated
// text at every level, its result was never larger than zlib's at these two
// levels (0.6 to 11 % smaller) and it ran 1.2 to 3.9 times faster; at the
// other levels it was larger on some of the data. Smaller inputs keep zlib.
inline constexpr uint64_t kLibdeflateFrom = uint64_t{16} << 10;

inline constexpr bool LibdeflateLevel(int64_t level) noexcept { return level == 2 || level == 4; }

// True when `n` bytes at `level` go to libdeflate (zlib when it cannot).
inline constexpr bool DeflatesWithLibdeflate(uint64_t n, int64_t level) noexcept {
  return LibdeflateLevel(level) && n >= kLibdeflateFrom && n < kBlockDeflateFrom;
}

}  // namespace zstream

// Whole-data decoding (libdeflate, in one step) beside zlib's streaming
// reads: zip entries read whole and gzip files opened for reading take it
// where they can and fall back to zlib otherwise, with zlib's results. The
// switch and the count are for tests that hold one path against the other.
#pragma once

#include <cstdint>

// The help's note on data decoded in one step, for the members that do.
#define KVR_WHOLE_READ_NOTE                                                                                       \
  "@note Data read whole is decoded in one step by a faster decoder, and by zlib whenever that one does not "  \
  "finish it exactly. Besides standard deflate data it accepts a few forms the format does not "              \
  "allow and zlib refuses (a code declaring more than 286 length or 30 distance symbols, symbols 286-287 or "    \
  "distances 30-31, a code-length repeat past the last length, incomplete one-symbol codes, a match without "    \
  "distance codes). Its result is taken only when it has the size and the CRC-32 (for zlib streams the "        \
  "Adler-32) the data declares: damaged data fails as before, and such data decodes only when it was "          \
  "checksummed as read this way, whereas read in pieces it fails as zlib refuses it."

namespace libext {

// False makes every read stream through zlib; true (the default) lets reads
// decode whole data in one step. Process-wide.
void AllowWholeReads(bool allowed) noexcept;
bool WholeReadsAllowed() noexcept;

// Counts a whole decoding that was taken; WholeReadsDone answers how many
// were, since the process started.
void CountWholeRead() noexcept;
int64_t WholeReadsDone() noexcept;

}  // namespace libext

// Whole-data decoding (libdeflate, in one step) beside zlib's streaming
// reads: zip entries read whole and gzip files opened for reading take it
// where they can and fall back to zlib otherwise, with zlib's results. The
// switch and the count are for tests that hold one path against the other.
#pragma once

#include <cstdint>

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

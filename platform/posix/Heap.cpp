/*
 * Zeroed blocks come from calloc and go back through free, and on Linux madvise can fault a
 * block's pages in early.
 */
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "platform/Platform.h"
#include "platform/SystemHeap.h"

namespace platform {

void* SystemAllocZeroed(size_t size) noexcept { return std::calloc(1, size); }

void HeapFree(void* block) noexcept { std::free(block); }

void PrefaultPages(void* block, size_t size) noexcept {
#if defined(__linux__)
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, which older headers lack
  const long page = sysconf(_SC_PAGESIZE);
  if (!block || size == 0 || page <= 0) return;
  // madvise needs a page-aligned start, so round down and lengthen to match: with 4096-byte pages,
  // block 0x5010 and size 100 give 0x5000 and 116.
  const auto start = reinterpret_cast<uintptr_t>(block) & ~(static_cast<uintptr_t>(page) - 1);
  madvise(reinterpret_cast<void*>(start), reinterpret_cast<uintptr_t>(block) + size - start, kPopulateWrite);
#else
  (void)block;
  (void)size;
#endif
}

}  // namespace platform

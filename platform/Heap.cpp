// Heap blocks for both platforms: the size checks and the test hook here, the
// system's allocator in platform/posix and platform/windows.

#include <cstdint>

#include "platform/Platform.h"
#include "platform/SystemHeap.h"

namespace platform {
namespace {
int64_t gFailCountdown = 0;  // 0: off; otherwise calls left before failures start
}

void FailHeapAllocationAt(int64_t n) noexcept { gFailCountdown = n; }

void* HeapAllocZeroed(int64_t size) noexcept {
  if (size <= 0) return nullptr;
  if (gFailCountdown > 0 && --gFailCountdown == 0) {
    gFailCountdown = 1;  // keep failing
    return nullptr;
  }
  if (static_cast<uint64_t>(size) > SIZE_MAX) return nullptr;
  return SystemAllocZeroed(static_cast<size_t>(size));
}

}  // namespace platform

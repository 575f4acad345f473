// Heap blocks for both platforms: the size checks and the test hook here, the
// system's allocator in platform/posix and platform/windows.

#include <cstdint>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/SystemHeap.h"

namespace platform {
namespace {
int64_t gFailCountdown = 0;  // 0: off; otherwise calls left before failures start

// One step of the test hook: true when this allocation is to fail.
bool InjectedFailure() noexcept {
  if (gFailCountdown > 0 && --gFailCountdown == 0) {
    gFailCountdown = 1;  // keep failing
    return true;
  }
  return false;
}
}  // namespace

void FailHeapAllocationAt(int64_t n) noexcept { gFailCountdown = n; }

void* HeapAllocZeroed(int64_t size) noexcept {
  if (size <= 0) return nullptr;
  if (InjectedFailure()) return nullptr;
  if (static_cast<uint64_t>(size) > SIZE_MAX) return nullptr;
  return SystemAllocZeroed(static_cast<size_t>(size));
}

void* GrowableResize(void* block, size_t size) noexcept {
  if (InjectedFailure()) return nullptr;
  return std::realloc(block, size ? size : 1);
}

void GrowableFree(void* block) noexcept { std::free(block); }

}  // namespace platform

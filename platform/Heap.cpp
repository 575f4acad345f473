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

namespace {
// The kept read buffer of each thread, released when the thread ends.
struct KeptScratch {
  void* block = nullptr;
  size_t size = 0;
  ~KeptScratch() { std::free(block); }
};
thread_local KeptScratch tKept;
}  // namespace

void* Scratch::Get(int64_t size) noexcept {
  if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX) return nullptr;
  const size_t n = static_cast<size_t>(size);
  if (n > kKeptScratchSize) {
    block_ = GrowableResize(nullptr, n);
    own_ = true;
    return block_;
  }
  if (n > tKept.size) {
    // Grown to the next power of two, so that requests creeping upwards do
    // not reallocate every time. The old contents need not survive.
    size_t grown = 4096;
    while (grown < n) grown *= 2;
    void* fresh = GrowableResize(nullptr, grown);
    if (!fresh) return nullptr;
    std::free(tKept.block);
    tKept.block = fresh;
    tKept.size = grown;
  } else if (InjectedFailure()) {
    return nullptr;
  }
  block_ = tKept.block;
  return block_;
}

Scratch::~Scratch() {
  if (own_) std::free(block_);
}

}  // namespace platform

// Heap blocks for both platforms: the size checks and the test hook here, the
// system's allocator in platform/posix and platform/windows.

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/SystemHeap.h"

namespace platform {
namespace {
// 0: off; otherwise calls left before failures start. Atomic, so that
// allocations made on several threads at once each take exactly one step.
std::atomic<int64_t> gFailCountdown{0};

// One step of the test hook: true when this allocation is to fail.
bool InjectedFailure() noexcept {
  int64_t left = gFailCountdown.load(std::memory_order_relaxed);
  while (left > 0) {
    // Once failing, it keeps failing: the count stays at 1.
    const int64_t next = left == 1 ? 1 : left - 1;
    if (gFailCountdown.compare_exchange_weak(left, next, std::memory_order_relaxed)) return left == 1;
  }
  return false;
}
}  // namespace

void FailHeapAllocationAt(int64_t n) noexcept { gFailCountdown.store(n, std::memory_order_relaxed); }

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
// The kept read buffer, held for the life of the process. Plain data with no
// destructor, so loading runs no code; not thread-local storage, which a
// library loaded at run time gets only from a dynamic block (and leak
// checkers walking those blocks have been seen to crash).
struct KeptScratch {
  void* block;
  size_t size;
};
KeptScratch gKept = {nullptr, 0};
std::atomic<bool> gKeptInUse{false};

void* OwnBlock(size_t n, void** block, bool* own) noexcept {
  *block = GrowableResize(nullptr, n);
  *own = true;
  return *block;
}
}  // namespace

void* Scratch::Get(int64_t size) noexcept {
  if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX) return nullptr;
  const size_t n = static_cast<size_t>(size);
  if (n > kKeptScratchSize || gKeptInUse.exchange(true, std::memory_order_acquire)) return OwnBlock(n, &block_, &own_);
  kept_ = true;
  if (n > gKept.size) {
    // Grown to the next power of two, so that requests creeping upwards do
    // not reallocate every time. The old contents need not survive.
    size_t grown = 4096;
    while (grown < n) grown *= 2;
    void* fresh = GrowableResize(nullptr, grown);
    if (!fresh) return nullptr;
    std::free(gKept.block);
    gKept.block = fresh;
    gKept.size = grown;
  } else if (InjectedFailure()) {
    return nullptr;
  }
  block_ = gKept.block;
  return block_;
}

Scratch::~Scratch() {
  if (own_) std::free(block_);
  if (kept_) gKeptInUse.store(false, std::memory_order_release);
}

}  // namespace platform

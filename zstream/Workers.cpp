/*
 * Holds one thread count for the whole process and turns it into a usable number on request. The
 * property accessors go through the plain getter and setter, so 0 reads back as 0; it is resolved
 * to the processor count each time CompressionThreads is called.
 */
#include "zstream/Workers.h"

#include <algorithm>
#include <atomic>

#include "platform/Platform.h"

namespace zstream {

namespace {
std::atomic<int32_t> gSetting{0};
}  // namespace

int32_t CompressionThreadsSetting() noexcept { return gSetting.load(std::memory_order_relaxed); }

void SetCompressionThreadsSetting(int32_t value) noexcept {
  gSetting.store(std::max<int32_t>(value, 0), std::memory_order_relaxed);
}

unsigned CompressionThreads() noexcept {
  const int32_t set = CompressionThreadsSetting();
  unsigned n = set > 0 ? static_cast<unsigned>(set) : platform::UsableProcessors();
  return std::clamp(n, 1u, kMaxCompressionThreads);
}

RBInteger GetCompressionThreads(HostObject, RBInteger) noexcept { return CompressionThreadsSetting(); }

void SetCompressionThreads(HostObject, RBInteger, RBInteger value) noexcept {
  // Clamped before it is narrowed: 4294967297 becomes 64, where a bare cast would give 1.
  SetCompressionThreadsSetting(static_cast<int32_t>(std::clamp<RBInteger>(value, 0, kMaxCompressionThreads)));
}

}  // namespace zstream

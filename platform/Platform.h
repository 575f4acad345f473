// What the plugin takes from the operating system. The plugin's code calls
// the system only through this interface, so the Linux and Windows builds
// differ only in platform/posix and platform/windows.
#pragma once

#include <cstdint>

namespace platform {

// Zero-filled block from the process heap; null when size <= 0 or on failure.
void* HeapAllocZeroed(int64_t size) noexcept;
// Releases a block from HeapAllocZeroed; null is ignored.
void HeapFree(void* block) noexcept;

// Test hook: the Nth later HeapAllocZeroed call (1 = the next one) fails, and
// so does every one after it until the hook is set again; 0 turns it off.
void FailHeapAllocationAt(int64_t n) noexcept;

}  // namespace platform

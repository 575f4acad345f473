// The system's own heap, under HeapAllocZeroed.
#pragma once

#include <cstddef>

namespace platform {

// A zero-filled block of `size` (> 0) bytes, or null. Released by HeapFree.
void* SystemAllocZeroed(size_t size) noexcept;

}  // namespace platform

#include <cstdlib>

#include "platform/Platform.h"
#include "platform/SystemHeap.h"

namespace platform {

void* SystemAllocZeroed(size_t size) noexcept { return std::calloc(1, size); }

void HeapFree(void* block) noexcept { std::free(block); }

}  // namespace platform

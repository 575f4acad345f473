// MemoryBlocks: their bytes, and new blocks of any size.
#pragma once

#include <cstdint>

#include "plugin/HostABI.h"

namespace plugin {

// Data pointer and size of a MemoryBlock (null / 0 for nil). Hosts older than
// 2017.0 have no entry points for these; the words are read from the object.
void* MemoryBlockPtr(HostObject block) noexcept;
int64_t MemoryBlockSize(HostObject block) noexcept;

// An owned MemoryBlock of at least `size` bytes, or null (size < 0, no
// memory). Never raises. Sizes from 0x7FFFFFFF up go through the MemoryBlock
// constructor inside the host's exception handler.
HostObject NewMemoryBlock(int64_t size) noexcept;

// An owned MemoryBlock holding a copy of `size` bytes. Null data or size <= 0:
// null, nothing raised. When the block cannot be made: OutOfMemoryException
// "Failed to allocate a memoryblock with %lld bytes in size." and null.
HostObject MemoryBlockFromBytes(const void* data, int64_t size) noexcept;

}  // namespace plugin

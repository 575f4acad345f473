#include "plugin/MemoryBlocks.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "plugin/Errors.h"
#include "plugin/HostAPI.h"
#include "plugin/HostValues.h"

namespace plugin {
namespace {

// Hosts before 2017.0 have no MemoryBlock entry points; their MemoryBlock
// objects keep the byte size and the data pointer in these two words.
constexpr size_t kOldBlockSizeWord = 48;
constexpr size_t kOldBlockDataWord = 56;

template <typename T>
T ReadObjectWord(HostObject obj, size_t offset) noexcept {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(obj) + offset, sizeof value);
  return value;
}

}  // namespace

void* MemoryBlockPtr(HostObject block) noexcept {
  if (!block) return nullptr;
  if (HostBefore(2017.0)) return ReadObjectWord<void*>(block, kOldBlockDataWord);
  return hostapi::MemoryBlockGetPtr(block);
}

int64_t MemoryBlockSize(HostObject block) noexcept {
  if (!block) return 0;
  if (HostBefore(2017.0)) return ReadObjectWord<int64_t>(block, kOldBlockSizeWord);
  return hostapi::MemoryBlockGetSize(block);
}

namespace {

using MemoryBlockConstructor = void (*)(HostObject, RBInteger);
MemoryBlockConstructor gBlockConstructor = nullptr;
bool gBlockConstructorLooked = false;  // looked up once, even when not found

struct LargeBlockRequest {
  int64_t size;
  HostObject block;   // the new instance while it is being sized; owned
  HostObject result;  // the finished block; owned
};

// newMemoryBlock takes a 32-bit size; larger blocks come from the
// MemoryBlock class's own constructor, inside the host's exception handler.
// The instance is kept in the request rather than on this frame, so that it
// is released even when the host leaves this routine by its own exception
// mechanism; for the same reason this routine is not noexcept: the host's
// unwinding must be able to pass through it back to the handler.
void BuildLargeBlock(void* context) {
  auto* request = static_cast<LargeBlockRequest*>(context);
  request->block = hostapi::NewInstance("MemoryBlock");
  if (!request->block) return;
  if (!gBlockConstructorLooked) {
    gBlockConstructorLooked = true;
    gBlockConstructor = reinterpret_cast<MemoryBlockConstructor>(
        hostapi::LoadObjectMethod(request->block, "Constructor(bytes as Integer)"));
  }
  if (!gBlockConstructor) return;
  gBlockConstructor(request->block, request->size);
  if (MemoryBlockSize(request->block) >= request->size) request->result = std::exchange(request->block, nullptr);
}

}  // namespace

HostObject NewMemoryBlock(int64_t size) noexcept {
  if (size < 0) return nullptr;
  if (size < 0x7FFFFFFF) return hostapi::NewMemoryBlock(static_cast<int32_t>(size));
  LargeBlockRequest request{size, nullptr, nullptr};
  // An exception the constructor raised (out of memory, for one) is not
  // passed on: the caller sees only that there is no block.
  hostapi::UnlockObject(hostapi::CallFunctionWithExceptionHandler(&BuildLargeBlock, &request));
  hostapi::UnlockObject(request.block);
  return request.result;
}

HostObject MemoryBlockFromBytes(const void* data, int64_t size) noexcept {
  if (!data || size <= 0) return nullptr;
  try {
    ObjectRef block = ObjectRef::Adopt(NewMemoryBlock(size));
    if (void* p = MemoryBlockPtr(block.get())) {
      std::memcpy(p, data, static_cast<size_t>(size));
      return block.release();
    }
  } catch (const std::bad_alloc&) {
  }
  char message[200] = {};
  std::snprintf(message, sizeof message, "Failed to allocate a memoryblock with %lld bytes in size.",
                static_cast<long long>(size));
  RaiseHostException("OutOfMemoryException", message);
  return nullptr;
}

}  // namespace plugin

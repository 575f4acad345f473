/*
 * Gives native code the path of a host FolderItem and opens its file. NativePath asks the host for
 * the path on first use and caches each form separately. OpenFolderItemForReading needs that path
 * only while opening, so its holder ends with the call and just the stream survives.
 */
#include "plugin/FolderItems.h"

#include <cstring>
#include <new>

#include "plugin/HostAPI.h"
#include "plugin/HostText.h"
#include "plugin/HostValues.h"
#include "platform/Platform.h"

namespace plugin {

NativePath::NativePath(HostObject folderItem) noexcept : item_(ObjectRef::Borrow(folderItem)) {}

const char* NativePath::Narrow() noexcept {
  if (!narrowDone_) {
    // Set before the work, so a failed attempt is remembered and not repeated.
    narrowDone_ = true;
    StringRef path = StringRef::Adopt(item_ ? hostapi::PathFromFolderItem(item_.get()) : nullptr);
    narrow_ = new (std::nothrow) HostText(path.get());  // the holder takes its own lock
  }
  return narrow_ ? narrow_->Narrow() : nullptr;
}

const char16_t* NativePath::Wide() noexcept {
  if (!wideDone_) {
    wideDone_ = true;
    if (!item_) return nullptr;
    StringRef path = StringRef::Adopt(hostapi::PathFromFolderItem(item_.get()));
    if (!path) return nullptr;
    HostText text(path.get());
    const int64_t units = text.UTF16Length();
    // The 8 spare zero bytes terminate the text: 10 units allocate 28 bytes and fill 20.
    wide_ = static_cast<char16_t*>(platform::HeapAllocZeroed(2 * units + 8));
    if (wide_) std::memcpy(wide_, text.UTF16(), static_cast<size_t>(2 * units));
  }
  return wide_;
}

// Ends the life of pointers that Narrow and Wide returned; later requests see a nil item.
void NativePath::Release() noexcept {
  item_.reset();
  platform::HeapFree(std::exchange(wide_, nullptr));
  delete std::exchange(narrow_, nullptr);
  wideDone_ = narrowDone_ = false;
}

FILE* OpenFolderItemForReading(HostObject folderItem, int64_t bufferSize) noexcept {
  if (!folderItem) return nullptr;
  NativePath native(folderItem);
  const char16_t* path = native.Wide();
  FILE* stream = nullptr;
  if (path) {
    if (platform::UsesLongPathPrefix()) {
      if (char16_t* prefixed = platform::WithLongPathPrefix(path)) {
        stream = platform::OpenWide(prefixed, "rb");
        platform::HeapFree(prefixed);
      }
    }
    // Also the second attempt when the prefixed path could not be made or opened.
    if (!stream) stream = platform::OpenWide(path, "rb");
  }
  if (!stream) return nullptr;
  if (bufferSize == 0) bufferSize = 0x100000;
  // setvbuf must come before any other operation on the stream.
  if (bufferSize > 0) std::setvbuf(stream, nullptr, _IOFBF, static_cast<size_t>(bufferSize));
  return stream;
}

}  // namespace plugin

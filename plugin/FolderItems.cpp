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
    wide_ = static_cast<char16_t*>(platform::HeapAllocZeroed(2 * units + 8));
    if (wide_) std::memcpy(wide_, text.UTF16(), static_cast<size_t>(2 * units));
  }
  return wide_;
}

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
    if (!stream) stream = platform::OpenWide(path, "rb");
  }
  if (!stream) return nullptr;
  if (bufferSize == 0) bufferSize = 0x100000;
  if (bufferSize > 0) std::setvbuf(stream, nullptr, _IOFBF, static_cast<size_t>(bufferSize));
  return stream;
}

uint32_t PackDosDateTime(const CalendarFields& f) noexcept {
  uint32_t year = f.tm_year;
  if (year >= 1980)
    year -= 1980;
  else if (year >= 80)
    year -= 80;
  const uint32_t date = f.tm_mday + 32 * (f.tm_mon + 1) + 512 * year;
  const uint32_t time = f.tm_sec / 2 + 32 * f.tm_min + 2048 * f.tm_hour;
  return (date << 16) | time;
}

HostObject MakeHostDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                        int64_t second) noexcept {
  ObjectRef date = ObjectRef::Adopt(hostapi::NewInstance("Date"));
  if (!date) return nullptr;
  using Constructor = void (*)(HostObject, RBInteger, RBInteger, RBInteger, RBInteger, RBInteger, RBInteger);
  auto constructor = reinterpret_cast<Constructor>(hostapi::LoadObjectMethod(
      date.get(),
      "Constructor(Year as Integer, Month as Integer, Day as Integer, hour as Integer, minute as Integer, second "
      "as Integer)"));
  if (constructor) {
    constructor(date.get(), year, month, day, hour, minute, second);
  } else {
    // Day 3 first, so that no month the date passes through on the way is
    // too short for the day it starts with.
    hostapi::SetPropValueInteger(date.get(), "Day", 3);
    hostapi::SetPropValueInteger(date.get(), "Year", year);
    hostapi::SetPropValueInteger(date.get(), "Month", month);
    hostapi::SetPropValueInteger(date.get(), "Day", day);
    hostapi::SetPropValueInteger(date.get(), "Hour", hour);
    hostapi::SetPropValueInteger(date.get(), "Minute", minute);
    hostapi::SetPropValueInteger(date.get(), "Second", second);
  }
  return date.release();
}

}  // namespace plugin

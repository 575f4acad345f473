/*
 * Turns host strings into terminated Latin-1, UTF-8 and UTF-16 text, and reads items from host
 * string arrays. Reset takes a reference to the string and marks the three renditions as pending;
 * each accessor converts on first use and keeps the result. Pure ASCII sources skip the narrow
 * conversions and lend their own bytes. Returned pointers last until the next Reset or Release,
 * which hands back host records and frees copies. A failed conversion reads as empty text.
 */
#include "plugin/HostText.h"

#include <cstring>
#include <utility>

#include "plugin/Errors.h"
#include "plugin/HostAPI.h"
#include "plugin/HostValues.h"
#include "platform/Platform.h"

namespace plugin {
namespace {

// Renditions with nothing to show point here, so accessors need not return null. These buffers are
// never stored in `owned`, which is what gets freed.
const char kEmptyText[4] = {};
const char16_t kEmptyWideText[2] = {};

// The source's bytes as stored; never null, and a length of 0 when the host
// cannot tell it.
const char* SourceBytes(HostString s, int64_t* length) noexcept {
  *length = 0;
  const char* bytes = HostStringBytes(s, length);
  if (!bytes || *length < 0) {
    *length = 0;
    return bytes ? bytes : kEmptyText;
  }
  return bytes;
}

}  // namespace

HostText::HostText() noexcept {
  ClearRendition(latin1_);
  ClearRendition(utf8_);
  ClearRendition(utf16_);
}

HostText::HostText(HostString s) noexcept : HostText() { Reset(s); }

void HostText::ClearRendition(Rendition& r) noexcept {
  // A host record must be disposed of exactly once; resetting the rendition below clears this
  // flag, so clearing twice does no harm.
  if (r.obtained) hostapi::DisposeStringData(&r.record);
  platform::HeapFree(r.owned);
  r = Rendition{};
  // utf16_ is recognised by its address because its readers expect char16_t text.
  r.data = &r == &utf16_ ? static_cast<const void*>(kEmptyWideText) : static_cast<const void*>(kEmptyText);
}

void HostText::Release() noexcept {
  source_.reset();
  ClearRendition(latin1_);
  ClearRendition(utf8_);
  ClearRendition(utf16_);
  ascii_ = false;
}

void HostText::Reset(HostString s) noexcept {
  StringRef held = StringRef::Borrow(s);  // before Release, in case s is the current source
  Release();
  if (!s) return;
  source_ = std::move(held);
  // -1 means not yet converted. 0 is a finished result, so empty text is not converted again.
  latin1_.length = utf8_.length = utf16_.length = -1;

  bool shortcut = false;
  // The listed encodings store ASCII characters as the same single bytes, which is what allows the
  // shortcut. UTF-16 and UTF-32 do not, so they fall to the default.
  switch (hostapi::GetStringEncoding(s)) {
    case kEncodingMacRoman:
    case kEncodingISOLatin1:
    case kEncodingWindowsLatin1:
    case kEncodingASCII:
    case kEncodingUTF8: {
      int64_t length;
      const char* bytes = SourceBytes(s, &length);
      shortcut = IsPureASCII(bytes, length);
      break;
    }
    case kEncodingUnknown: {
      int64_t length;
      const char* bytes = SourceBytes(s, &length);
      if (IsPureASCII(bytes, length)) {
        shortcut = true;
        break;
      }
      // Text with no known encoding is taken as Windows Latin-1. The trial
      // allocation leaves the source alone when memory is short.
      void* trial = platform::HeapAllocZeroed(length + 4);
      if (!trial) break;
      platform::HeapFree(trial);
      // The new string is built from `bytes` before the assignment lets go of the old source that
      // holds them.
      source_ = StringRef::Adopt(MakeHostString(bytes, length, kEncodingWindowsLatin1));
      break;
    }
    default:
      break;
  }
  if (shortcut) {
    // Pure ASCII: both narrow renditions are the source's own bytes.
    int64_t length;
    const char* bytes = SourceBytes(s, &length);
    // These pointers reach into the source string, so they stay valid only while source_ holds it.
    // `owned` stays unset and nothing is freed for them.
    latin1_.data = utf8_.data = bytes;
    latin1_.length = utf8_.length = length;
    ascii_ = true;
  }
}

void HostText::Compute(Rendition& r, TextEncodingId enc) noexcept {
  // Set first so that every early return below leaves a finished, empty result instead of -1.
  r.data = kEmptyText;
  r.length = 0;
  if (!source_) return;
  if (!hostapi::GetStringData(source_.get(), enc, &r.record)) return;
  // Recorded before the data is examined, so a record with null data is still disposed of.
  r.obtained = true;
  if (!r.record.data) return;
  const char* text = static_cast<const char*>(r.record.data);
  const auto length = static_cast<int64_t>(r.record.length);
  // Callers may treat the text as a C string, so unterminated text is copied. Five bytes get a
  // nine-byte buffer whose zeroed tail is the terminator.
  if (text[length] != 0) {
    char* copy = static_cast<char*>(platform::HeapAllocZeroed(length + 4));
    if (!copy) return;
    std::memcpy(copy, text, static_cast<size_t>(length));
    r.owned = copy;
    text = copy;
  }
  r.data = text;
  r.length = length;
}

void HostText::ComputeUTF16() noexcept {
  Rendition& r = utf16_;
  r.data = kEmptyWideText;
  r.length = 0;
  if (!source_) return;

  if (ascii_) {
    const auto* bytes = static_cast<const unsigned char*>(latin1_.data);
    const int64_t n = latin1_.length;
    if (n <= 0) return;
    auto* wide = static_cast<char16_t*>(platform::HeapAllocZeroed(2 * n + 4));
    if (!wide) return;
    // ASCII values equal their UTF-16 units, so widening is enough: 0x41 becomes 0x0041.
    for (int64_t i = 0; i < n; ++i) wide[i] = bytes[i];
    r.owned = wide;
    r.data = wide;
    r.length = n;
    return;
  }

  if (!hostapi::GetStringData(source_.get(), kEncodingUTF16, &r.record)) return;
  r.obtained = true;
  if (!r.record.data) return;
  const char16_t* text = static_cast<const char16_t*>(r.record.data);
  // The record counts bytes, the rendition counts 16-bit units: 10 bytes give 5.
  int64_t length = static_cast<int64_t>(r.record.length / 2);

  // Replaces `text` with an owned, terminated copy, swapping each unit's bytes on request: 0x4100
  // becomes 0x0041.
  auto copy = [&](bool swap) -> bool {
    auto* buffer = static_cast<char16_t*>(platform::HeapAllocZeroed(2 * length + 4));
    if (!buffer) return false;
    for (int64_t i = 0; i < length; ++i)
      buffer[i] = swap ? static_cast<char16_t>((text[i] >> 8) | (text[i] << 8)) : text[i];
    // Freed only after the loop, since a second copy reads from the first one's buffer.
    platform::HeapFree(r.owned);
    r.owned = buffer;
    text = buffer;
    return true;
  };
  if (text[length] != 0 && !copy(false)) return;
  // Text that starts with a byte-swapped byte-order mark is in the other
  // byte order.
  if (length > 0 && text[0] == 0xFFFE && !copy(true)) return;
  // A swapped mark has become 0xFEFF by now, so this drops it in both cases. Only `text` advances;
  // r.owned keeps the address that must be freed.
  if (length > 0 && text[0] == 0xFEFF) {
    ++text;
    --length;
  }
  if (length > 0 && text[0] == 0xFFFE) {
    ++text;
    --length;
  }
  r.data = text;
  r.length = length;
}

const char* HostText::Latin1() noexcept {
  if (latin1_.length < 0) Compute(latin1_, kEncodingWindowsLatin1);
  return static_cast<const char*>(latin1_.data);
}

int64_t HostText::Latin1Length() noexcept {
  // Called for its effect: the length may still be -1 before the conversion.
  Latin1();
  return latin1_.length;
}

const char* HostText::UTF8() noexcept {
  if (utf8_.length < 0) Compute(utf8_, kEncodingUTF8);
  return static_cast<const char*>(utf8_.data);
}

int64_t HostText::UTF8Length() noexcept {
  UTF8();
  return utf8_.length;
}

const char16_t* HostText::UTF16() noexcept {
  if (utf16_.length < 0) ComputeUTF16();
  return static_cast<const char16_t*>(utf16_.data);
}

int64_t HostText::UTF16Length() noexcept {
  UTF16();
  return utf16_.length;
}

const char* HostText::Narrow() noexcept { return UTF8(); }

void HostText::Link(HostText** head, HostText* holder) noexcept {
  // The holder must come from new, because ReleaseList deletes it, and can be in one list only, as
  // it has a single next_.
  if (!head || !holder) return;
  holder->next_ = *head;
  *head = holder;
}

void HostText::ReleaseList(HostText** head) noexcept {
  if (!head) return;
  // The list is detached before anything is deleted, so a repeated call finds it empty.
  HostText* holder = *head;
  *head = nullptr;
  while (holder) {
    // Read before the delete destroys the link.
    HostText* next = holder->next_;
    delete holder;  // the destructor releases it
    holder = next;
  }
}

// ---------------------------------------------------------------------------
// String arrays.

namespace {
// A host string array keeps a pointer to its element storage (an array of
// string handles) in this word, or null.
constexpr size_t kArrayStorageWord = 56;
}  // namespace

int64_t StringArrayUBound(HostArray array) noexcept {
  if (!array) return -1;
  return hostapi::UBound(array);
}

void StringArrayItem(HostArray array, int64_t index, HostString* out) noexcept {
  if (!array) return;
  const int64_t last = hostapi::UBound(array);
  // last + 1 is the item count: a bound of 2 admits 0 to 2, and a bound of -1 admits nothing. On
  // refusal *out is not written.
  if (index < 0 || index >= last + 1) {
    CheckRange(index, 0, last + 1, "index", "");
    return;
  }
  // The host's getter first; the object's storage word only on hosts that
  // have no getter.
  if (hostapi::StringArrayGetter getter = hostapi::StringArrayGetProc(array)) {
    if (out) *out = getter(array, index);
    return;
  }
  HostString* storage;
  std::memcpy(&storage, reinterpret_cast<const char*>(array) + kArrayStorageWord, sizeof storage);
  if (storage && out) {
    *out = storage[index];
    // The stored handle belongs to the array, so the caller gets a reference of its own;
    // LockString ignores a null item.
    hostapi::LockString(*out);
  }
}

}  // namespace plugin

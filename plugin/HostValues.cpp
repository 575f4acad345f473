/*
 * Turns host strings and MemoryBlocks into byte views, and raw bytes into host strings.
 * MakeHostString chooses a path by encoding: most input is built and tagged directly, while UTF-16
 * goes through a temporary wide string that the host converts to UTF-8. UTF-32 takes the same kind
 * of detour, or is first rewritten as UTF-16 for older hosts. HostBytes pairs a pointer with the
 * reference that locks its source, so both must move and be released together.
 */
#include "plugin/HostValues.h"

#include <cstring>

#include "plugin/Errors.h"
#include "plugin/MemoryBlocks.h"
#include "platform/Platform.h"

namespace plugin {
namespace {

using LenBRoutine = RBInteger (*)(HostString);
LenBRoutine gLenB = nullptr;  // the host's "LenB", once found

// UTF-16 bytes in machine order to an owned UTF-8 host string.
HostString StringFromUTF16(const void* data, int64_t length) noexcept {
  StringRef wide;
  if (!HostBefore(2012.0)) {
    wide = StringRef::Adopt(hostapi::BuildStringWithEncoding(data, static_cast<int32_t>(length), kEncodingUTF16));
    if (!wide) return nullptr;
  } else {
    wide = StringRef::Adopt(hostapi::BuildString(data, static_cast<int32_t>(length)));
    if (!wide) return nullptr;
    hostapi::SetStringEncoding(wide.get(), kEncodingUTF16);
  }
  // The result is a new string owned by the caller; `wide` drops the intermediate one on return.
  return hostapi::ConvertString(wide.get(), kEncodingUTF8);
}

// UTF-32 to UTF-16 for hosts before 2013.0, which cannot build UTF-32
// strings: surrogate code points are dropped, values beyond the Unicode
// range become U+FFFD. Trailing bytes short of a unit are ignored.
HostString StringFromUTF32(const void* data, int64_t length) noexcept {
  const int64_t units = length / 4;
  if (!HostBefore(2013.0)) {
    StringRef wide = StringRef::Adopt(
        hostapi::BuildStringWithEncoding(data, static_cast<int32_t>(units * 4), kEncodingUTF32));
    if (!wide) return nullptr;
    return hostapi::ConvertString(wide.get(), kEncodingUTF8);
  }
  constexpr int64_t kLocalUnits = 200;
  char16_t local[2 * kLocalUnits + 1];
  char16_t* out = local;
  char16_t* heap = nullptr;
  // A code point needs at most two UTF-16 units, plus one for the terminator. 199 input units need
  // up to 399 of the 401 local ones; 200 go to the heap, with 401 units or 802 bytes.
  if (units >= kLocalUnits) {
    heap = static_cast<char16_t*>(platform::HeapAllocZeroed((2 * units + 1) * 2));
    if (!heap) return nullptr;
    out = heap;
  }
  const auto* in = static_cast<const unsigned char*>(data);
  int64_t written = 0;
  for (int64_t i = 0; i < units; ++i) {
    uint32_t c;
    // Copied rather than dereferenced, because `data` need not be aligned for a 32-bit read.
    std::memcpy(&c, in + 4 * i, 4);
    if (c >= 0x10000 && c < 0x110000) {
      // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition.
      // U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
      out[written++] = static_cast<char16_t>(0xD7C0 + (c >> 10));
      out[written++] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else if (c >= 0x110000) {
      out[written++] = 0xFFFD;
    } else if (c >= 0xD800 && c < 0xE000) {
      // a lone surrogate has no UTF-8 form: dropped
    } else {
      out[written++] = static_cast<char16_t>(c);
    }
  }
  out[written] = 0;
  // The length is in bytes and leaves out the terminator. The string must be built before the
  // buffer it reads from is freed.
  HostString result = StringFromUTF16(out, written * 2);
  platform::HeapFree(heap);
  return result;
}

}  // namespace

// A branch-free OR over blocks of 256 bytes, which the compiler vectorises:
// decompressed data of any size comes back through this scan.
bool IsPureASCII(const void* data, int64_t length) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  constexpr int64_t kBlock = 256;
  int64_t i = 0;
  for (; i + kBlock <= length; i += kBlock) {
    unsigned char bits = 0;
    for (int64_t j = 0; j < kBlock; ++j) bits |= p[i + j];
    // Tested once per block, so the inner loop has no branch. For 300 bytes, one block is checked
    // here and the other 44 below.
    if (bits & 0x80) return false;
  }
  unsigned char bits = 0;
  for (; i < length; ++i) bits |= p[i];
  return (bits & 0x80) == 0;
}

const char* HostStringBytes(HostString s, int64_t* length) noexcept {
  if (!s) return nullptr;
  // A failed lookup is tried again on the next call. Until it succeeds `*length` is not written,
  // so callers must initialise it.
  if (!gLenB)
    gLenB = reinterpret_cast<LenBRoutine>(hostapi::LoadGlobalMethod(nullptr, "LenB( s as string ) as integer"));
  if (length && gLenB) *length = gLenB(s);
  return static_cast<const char*>(hostapi::StringGetCString(s));
}

HostBytes::HostBytes(HostString s) noexcept : string_(StringRef::Borrow(s)) {
  if (!s) return;
  int64_t length = 0;
  const char* data = HostStringBytes(s, &length);
  if (data && length > 0) {
    data_ = reinterpret_cast<const uint8_t*>(data);
    length_ = length;
  } else if (data) {
    // An empty string, or one whose length is unknown, keeps a non-null pointer with length 0,
    // unlike a view of nil.
    data_ = reinterpret_cast<const uint8_t*>(data);
  }
}

HostBytes::HostBytes(HostObject block) noexcept : block_(ObjectRef::Borrow(block)) {
  if (!block) return;
  int64_t size = MemoryBlockSize(block);
  if (size < 0) size = 0;
  if (void* p = MemoryBlockPtr(block)) {
    // The length is set only along with a pointer, so null data implies length 0.
    data_ = static_cast<const uint8_t*>(p);
    length_ = size;
  }
}

HostBytes::HostBytes(HostBytes&& o) noexcept
    : string_(std::move(o.string_)),
      block_(std::move(o.block_)),
      data_(std::exchange(o.data_, nullptr)),
      length_(std::exchange(o.length_, 0)) {}

HostBytes& HostBytes::operator=(HostBytes&& o) noexcept {
  if (this != &o) {
    string_ = std::move(o.string_);
    block_ = std::move(o.block_);
    data_ = std::exchange(o.data_, nullptr);
    length_ = std::exchange(o.length_, 0);
  }
  return *this;
}

void HostBytes::Release() noexcept {
  string_.reset();
  block_.reset();
  data_ = nullptr;
  length_ = 0;
}

HostString MakeHostString(const void* data, int64_t length, TextEncodingId enc) noexcept {
  return Guarded<HostString>(nullptr, [&]() -> HostString {
    // The upper limit keeps the casts to int32_t below from truncating.
    if (!data || length <= 0 || length > 0x7FFFFFFF) return nullptr;
    switch (enc) {
      case kEncodingMacRoman:
      case kEncodingISOLatin1:
      case kEncodingWindowsLatin1:
      case kEncodingUnknown:
        // Only the tag changes; the bytes are still built below. One byte such as 0xE9 keeps the
        // caller's encoding.
        if (IsPureASCII(data, length)) enc = kEncodingASCII;
        break;
      case kEncodingUTF16:
        return StringFromUTF16(data, length);
      case kEncodingUTF32:
        return StringFromUTF32(data, length);
      default:
        break;
    }
    HostString s = hostapi::BuildString(data, static_cast<int32_t>(length));
    if (!s) return nullptr;
    hostapi::SetStringEncoding(s, enc);
    return s;
  });
}

}  // namespace plugin

#include "zipread/EntryNames.h"

#include <zlib.h>

#include <cstring>

#include "platform/Platform.h"
#include "plugin/Utf8.h"
#include "zstream/Crc32.h"

namespace zipread {
namespace {

constexpr uint16_t kUnicodePathTag = 0x7075;
constexpr uint32_t kLanguageEncodingFlag = 0x0800;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The name of a valid Unicode Path field in `extra`, or null. A field that
// runs past the end of the extra data ends the walk.
const unsigned char* UnicodePathName(const unsigned char* extra, size_t extraLength, const char* stored,
                                     size_t storedLength, size_t* nameLength) noexcept {
  size_t at = 0;
  while (extraLength - at >= 4) {
    const uint16_t tag = Le16(extra + at);
    const size_t size = Le16(extra + at + 2);
    const unsigned char* data = extra + at + 4;
    if (size > extraLength - at - 4) return nullptr;
    at += 4 + size;
    if (tag != kUnicodePathTag || size < 6 || data[0] != 1) continue;
    const uint32_t crc = zstream::Crc32(0, stored, storedLength);
    const unsigned char* name = data + 5;
    const size_t length = size - 5;
    // A field written for another name (the name was changed by a tool
    // that kept the field) no longer applies.
    if (Le32(data + 1) != crc || std::memchr(name, 0, length) || !plugin::IsValidUTF8(name, length)) continue;
    *nameLength = length;
    return name;
  }
  return nullptr;
}

// Code page 437's upper half, 0x80 to 0xFF, as Unicode code points.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

int ReadEntryName(unzFile file, const unz_file_info64& info, EntryName* out) noexcept {
  *out = EntryName{};
  const size_t storedLength = static_cast<size_t>(info.size_filename);
  auto* stored = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(storedLength) + 1));
  if (!stored) return UNZ_INTERNALERROR;
  // Name and extra field come from one reading of the record. An extra
  // field that cannot be read (it runs past the directory, or memory runs
  // out) holds no Unicode Path: the stored name stands.
  const size_t extraLength = static_cast<size_t>(info.size_file_extra);
  auto* extra = static_cast<unsigned char*>(platform::HeapAllocZeroed(static_cast<int64_t>(extraLength)));
  bool extraRead = false;
  int err = UNZ_OK;
  if (extra && extraLength > 0) {
    err = unzGetCurrentFileInfo64(file, nullptr, stored, static_cast<uLong>(storedLength + 1), extra,
                                  static_cast<uLong>(extraLength), nullptr, 0);
    extraRead = err == UNZ_OK;
    // minizip reads the name before the extra field: an extra field that
    // runs past the directory fails the call after the name was read.
    if (err != UNZ_OK) err = unzGetCurrentFileInfo64(file, nullptr, stored, static_cast<uLong>(storedLength + 1),
                                                     nullptr, 0, nullptr, 0);
  } else {
    err = unzGetCurrentFileInfo64(file, nullptr, stored, static_cast<uLong>(storedLength + 1), nullptr, 0, nullptr, 0);
  }
  if (err != UNZ_OK) {
    platform::HeapFree(stored);
    platform::HeapFree(extra);
    return err;
  }
  size_t unicodeLength = 0;
  const unsigned char* unicode =
      extraRead ? UnicodePathName(extra, extraLength, stored, storedLength, &unicodeLength) : nullptr;
  char* copy =
      unicode ? static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(unicodeLength) + 1)) : nullptr;
  if (copy) {
    std::memcpy(copy, unicode, unicodeLength);
    *out = EntryName{copy, static_cast<int64_t>(unicodeLength), true, stored, static_cast<int64_t>(storedLength)};
  } else {
    const bool utf8 = (info.flag & kLanguageEncodingFlag) && plugin::IsValidUTF8(stored, storedLength);
    *out = EntryName{stored, static_cast<int64_t>(storedLength), utf8, stored, static_cast<int64_t>(storedLength)};
  }
  platform::HeapFree(extra);
  return UNZ_OK;
}

void FreeEntryName(EntryName* name) noexcept {
  if (name->stored != name->bytes) platform::HeapFree(name->stored);
  platform::HeapFree(name->bytes);
  *name = EntryName{};
}

char* DecodeCp437(const char* bytes, int64_t length, int64_t* outLength) noexcept {
  auto* text = static_cast<char*>(platform::HeapAllocZeroed(3 * length + 1));
  if (!text) return nullptr;
  int64_t n = 0;
  for (int64_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const uint32_t cp = c < 0x80 ? c : kCp437High[c - 0x80];
    if (cp < 0x80) {
      text[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      text[n++] = static_cast<char>(0xC0 | (cp >> 6));
      text[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      text[n++] = static_cast<char>(0xE0 | (cp >> 12));
      text[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  *outLength = n;
  return text;
}

}  // namespace zipread

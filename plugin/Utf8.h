// Telling UTF-8 text from other bytes: archive names and comments carry no
// encoding of their own unless a flag or an extra field says so, and the
// writer and reader decide those from the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plugin {

// True when no byte is above 0x7F (an empty text is ASCII).
bool IsAscii(const void* bytes, size_t length) noexcept;

// True when the bytes are well-formed UTF-8: shortest forms only, no
// surrogate code points, nothing above U+10FFFF. Zero bytes count as text.
bool IsValidUTF8(const void* bytes, size_t length) noexcept;

// Zip's language-encoding flag (general-purpose bit 11): the entry's name
// and comment are UTF-8.
constexpr uint32_t kZipUTF8Flag = 0x0800;

}  // namespace plugin

// Text conversion between the encodings the host knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace xhost {

// Converts `bytes` from one encoding to another. UTF-16 and UTF-32 are in
// machine order. Returns nothing when the source bytes are not valid in their
// encoding, or the source has no known encoding (0xFFFF) and the target
// differs. Characters the target cannot hold become '?'.
std::optional<std::string> ConvertText(const std::string& bytes, uint32_t from, uint32_t to);

}  // namespace xhost

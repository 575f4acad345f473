// The long-path prefix, the same text on every system; only the Windows
// side opens files through it.

#include <cstring>

#include "platform/Platform.h"

namespace platform {
namespace {
constexpr char16_t kLongPathPrefix[4] = {u'\\', u'\\', u'?', u'\\'};
constexpr int64_t kMaxPlainPath = 260;  // units; longer paths need the prefix on Windows
}  // namespace

char16_t* WithLongPathPrefix(const char16_t* path) noexcept {
  if (!path) return nullptr;
  int64_t length = 0;
  while (path[length]) ++length;
  if (length <= kMaxPlainPath) return nullptr;
  if (std::memcmp(path, kLongPathPrefix, sizeof kLongPathPrefix) == 0) return nullptr;
  auto* prefixed = static_cast<char16_t*>(HeapAllocZeroed(2 * length + 16));
  if (!prefixed) return nullptr;
  std::memcpy(prefixed, kLongPathPrefix, sizeof kLongPathPrefix);
  std::memcpy(prefixed + 4, path, static_cast<size_t>(2 * length));
  return prefixed;
}

}  // namespace platform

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
  auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  // "\\?\" and "\\.\" paths already bypass the system's path rules.
  if (separator(path[0]) && separator(path[1]) && (path[2] == u'?' || path[2] == u'.') && separator(path[3]))
    return nullptr;
  const bool drive = ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
                     path[1] == u':' && separator(path[2]);
  const bool network = separator(path[0]) && separator(path[1]);
  // A relative path, or one rooted on no drive, cannot be prefixed: the
  // prefix names a full path.
  if (!drive && !network) return nullptr;
  auto* prefixed = static_cast<char16_t*>(HeapAllocZeroed(2 * length + 16));
  if (!prefixed) return nullptr;
  std::memcpy(prefixed, kLongPathPrefix, sizeof kLongPathPrefix);
  int64_t at = 4, from = 0;
  if (network) {
    // \\server\share becomes \\?\UNC\server\share.
    static constexpr char16_t kUnc[4] = {u'U', u'N', u'C', u'\\'};
    std::memcpy(prefixed + at, kUnc, sizeof kUnc);
    at += 4;
    from = 2;
  }
  // Behind the prefix "/" is no separator any more.
  for (; from < length; ++from) prefixed[at++] = path[from] == u'/' ? u'\\' : path[from];
  return prefixed;
}

}  // namespace platform

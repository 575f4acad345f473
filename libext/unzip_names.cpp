// Entry-name comparison and search. minizip's own comparison takes mode 0
// as the platform's default, which is case-sensitive everywhere but Windows,
// and its search reads stored names of 256 bytes or more into a buffer that
// then holds no terminating zero. Both are done here instead, the same on
// every platform.

#include <cstring>

#include "libext/unzip_ext.h"

namespace libext {
namespace {

constexpr size_t kMaxSearchName = 256;  // names this long or longer are refused

signed char FoldedUpper(signed char c) { return (c >= 'a' && c <= 'z') ? static_cast<signed char>(c - 32) : c; }

}  // namespace

int CompareArchiveNames(const char* name1, const char* name2, int caseSensitivity) noexcept {
  const char* p1 = name1 ? name1 : "";
  const char* p2 = name2 ? name2 : "";
  if (caseSensitivity == 1) {
    for (;;) {
      const auto a = static_cast<unsigned char>(*p1++);
      const auto b = static_cast<unsigned char>(*p2++);
      if (a != b) return a < b ? -1 : 1;
      if (a == 0) return 0;
    }
  }
  // Signed bytes on purpose: 0x80 to 0xFF sort before every ASCII character,
  // as the zip library has always compared them.
  for (;;) {
    const signed char a = FoldedUpper(static_cast<signed char>(*p1++));
    const signed char b = FoldedUpper(static_cast<signed char>(*p2++));
    if (a == 0) return b == 0 ? 0 : -1;
    if (b == 0) return 1;
    if (a < b) return -1;
    if (a > b) return 1;
  }
}

int LocateArchiveEntry(unzFile file, const char* name, int caseSensitivity) noexcept {
  if (!file || !name) return UNZ_PARAMERROR;
  if (std::strlen(name) >= kMaxSearchName) return UNZ_PARAMERROR;
  unz64_file_pos saved{};
  int err = unzGetFilePos64(file, &saved);  // -100 without a valid current entry
  if (err != UNZ_OK) return err;
  err = unzGoToFirstFile(file);
  while (err == UNZ_OK) {
    char stored[kMaxSearchName] = {};
    unz_file_info64 info{};
    err = unzGetCurrentFileInfo64(file, &info, stored, sizeof stored, nullptr, 0, nullptr, 0);
    if (err != UNZ_OK) break;
    // A stored name that does not fit, or that a zero byte would cut short,
    // is not the name searched for, whatever its first bytes are.
    const bool whole = info.size_filename < sizeof stored && !std::memchr(stored, 0, info.size_filename);
    if (whole && CompareArchiveNames(stored, name, caseSensitivity) == 0) return UNZ_OK;
    err = unzGoToNextFile(file);
  }
  unzGoToFilePos64(file, &saved);
  return err;
}

}  // namespace libext

// A host string's text in a fixed encoding, and reading string arrays.
#pragma once

#include <cstdint>

#include "plugin/HostABI.h"
#include "plugin/HostValues.h"

namespace plugin {

// Holder of a host string whose text it renders, on first request, as
// NUL-terminated Windows Latin-1, UTF-8 or UTF-16. The renditions are never
// null (the empty text when there is no source or memory runs out) and stay
// valid until Release. Locks the source while it lives. A string with no
// known encoding (0xFFFF) that is not pure ASCII is taken as Windows Latin-1.
// Holders can be kept in a list (Link) and released together (ReleaseList).
class HostText {
 public:
  HostText() noexcept;
  explicit HostText(HostString s) noexcept;
  HostText(const HostText&) = delete;
  HostText& operator=(const HostText&) = delete;
  ~HostText() { Release(); }

  // Releases everything and holds `s` instead (null: nothing).
  void Reset(HostString s) noexcept;
  void Release() noexcept;

  const char* Latin1() noexcept;     // NUL-terminated Windows Latin-1
  int64_t Latin1Length() noexcept;   // bytes, without the terminator
  const char* UTF8() noexcept;       // NUL-terminated UTF-8
  int64_t UTF8Length() noexcept;
  const char16_t* UTF16() noexcept;  // NUL-terminated, machine order, without a byte-order mark
  int64_t UTF16Length() noexcept;    // 16-bit units, without the terminator
  // The narrow text of paths and file names the platform layer takes:
  // UTF-8 on every system.
  const char* Narrow() noexcept;

  // Makes `holder` (heap-allocated with new (std::nothrow)) the new head of
  // the list at *head.
  static void Link(HostText** head, HostText* holder) noexcept;
  // Releases and deletes every holder of the list, head first; *head = null.
  static void ReleaseList(HostText** head) noexcept;

 private:
  struct Rendition {
    const void* data;    // the text; points at a static empty text until computed
    int64_t length;      // bytes or units; -1: not computed yet
    void* owned;         // our terminated copy, or null
    StringData record;   // the host's record, when obtained
    bool obtained;
  };
  void Compute(Rendition& r, TextEncodingId enc) noexcept;
  void ComputeUTF16() noexcept;
  void ClearRendition(Rendition& r) noexcept;

  StringRef source_;  // the string rendered, or a Windows Latin-1 copy of it
  Rendition latin1_{}, utf8_{}, utf16_{};
  bool ascii_ = false;
  HostText* next_ = nullptr;
};

// Last index of a string array (-1 when empty or nil).
int64_t StringArrayUBound(HostArray array) noexcept;

// Element `index` of a string array as an owned reference in *out. Out of
// range: OutOfBoundsException through CheckRange, *out untouched. Nil array:
// nothing happens.
void StringArrayItem(HostArray array, int64_t index, HostString* out) noexcept;

}  // namespace plugin

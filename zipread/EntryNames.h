// The name an entry goes by when it leaves the archive: for FileName and for
// the file extraction writes. The format stores names as bytes; two marks
// tell readers those bytes are UTF-8: the language-encoding flag (bit 11),
// and Info-ZIP's Unicode Path extra field (0x7075), which carries a UTF-8
// name beside a stored name in some other code page. Searching and
// comparing names stays on the stored bytes.
#pragma once

#include <cstdint>

#include "unzip.h"

namespace zipread {

struct EntryName {
  char* bytes;     // heap copy, zero-terminated; null when none could be read
  int64_t length;  // bytes, without the terminator
  bool utf8;       // the bytes are UTF-8: flagged and valid, or from a Unicode Path field
  char* stored;    // the stored name, zero-terminated: `bytes` itself, or a heap copy of its own
  int64_t storedLength;
};

// The current entry's name, described by `info` (its record). The UTF-8
// name of a valid Unicode Path field in the central extra field (version 1,
// the CRC-32 of the stored name matching, a non-empty UTF-8 name without
// zero bytes) replaces the stored name; otherwise it is the stored name,
// with `utf8` set when bit 11 is set and the bytes are UTF-8 (also when
// the extra field cannot be read). Returns 0, minizip's status when the
// stored name cannot be read, or -104 when memory runs out; *out is empty
// unless 0. Release with FreeEntryName.
int ReadEntryName(unzFile file, const unz_file_info64& info, EntryName* out) noexcept;
void FreeEntryName(EntryName* name) noexcept;

// The UTF-8 form of `bytes` read as code page 437, the format's code page
// for names that carry no UTF-8 mark, as a zero-terminated heap block
// (HeapFree) with its length in *length; null when memory runs out.
char* DecodeCp437(const char* bytes, int64_t length, int64_t* outLength) noexcept;

}  // namespace zipread

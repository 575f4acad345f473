// Additions beside minizip's reading interface that the zip reader needs and
// minizip 1.1 does not offer, or gets wrong, without touching its sources:
//
// - the archive source's current stream position, which minizip keeps
//   private inside its handle;
// - archives without entries: minizip takes an end record found at byte 0
//   for "not found", so it cannot open the 22-byte archive of an empty list;
// - name comparison that is case-insensitive for mode 0 on every platform
//   (minizip follows the platform's default, case-sensitive off Windows),
//   and a name search that never reads a stored name past its buffer;
// - opening an entry for decompression refuses methods other than stored
//   and deflated (minizip hands bzip2 data out raw when built without it),
//   and refuses a local header whose name differs from the central one;
// - data that ends before the declared uncompressed size is a CRC failure
//   at close, not a silent success;
// - a deflated entry read whole in one step, by a decoder faster than
//   zlib's streaming one, with minizip's own loop left for everything else.
//
// All of it works through minizip's published calls, the source's own
// operations and the few calls the build adds to minizip
// (libext/minizip/records.h); minizip's state is never reached into.
#pragma once

#include <cstdint>

#include "ioapi.h"
#include "unzip.h"

struct libdeflate_decompressor;

namespace libext {

// What our layer keeps of an open archive's source. minizip reads through a
// table whose operations forward to `source`; the tap remembers the stream
// the source's open operation returned, so that our additions can ask the
// source directly. Positions minizip sees are the source's positions plus
// `lead` (a zero byte presented in front of an archive that starts with its
// end record, so that minizip finds that record at 1 rather than at 0).
struct ArchiveTap {
  zlib_filefunc64_32_def source;  // the source's own operations, 32- or 64-bit
  voidpf stream;                  // the source's open record or stream; null when closed
  uint64_t lead;                  // bytes presented in front of the source: 0 or 1
  bool atLead;                    // the position minizip sees is inside the lead
};

// Opens an archive through a 32-bit source table (`table32`) or a 64-bit one
// (`table64`; exactly one is given). `path` goes unchanged to the source's open
// operation. An archive without entries opens too. On success returns the
// handle and stores in *tap a heap tap that the caller keeps with the handle
// and frees with FreeArchiveTap after unzClose. On failure returns null, the
// source is closed and *tap is null.
unzFile OpenArchive(const void* path, const zlib_filefunc_def* table32, const zlib_filefunc64_def* table64,
                    ArchiveTap** tap) noexcept;

// Frees a tap whose archive has been closed (closes the source first if
// minizip left it open). Null is ignored.
void FreeArchiveTap(ArchiveTap* tap) noexcept;

// Reads `length` bytes at `position` as minizip sees the archive, and puts
// the source back where it stood. False when the source is closed or the
// bytes cannot be read.
bool ReadArchiveBytes(ArchiveTap* tap, ZPOS64_T position, void* buffer, uLong length) noexcept;

// The archive source's current byte position as a signed 32-bit number (the
// low 32 bits of the source's tell; -1 when the tell fails), or -102 when no
// archive is open.
int32_t ArchiveStreamPosition(unzFile file, const ArchiveTap* tap) noexcept;

// Compares two zero-terminated names (null is the empty name). Mode 1:
// byte by byte as unsigned values. Any other mode, 0 included, on every
// platform: ASCII letters folded to upper case, bytes compared as signed
// 8-bit values. Returns -1, 0 or 1.
int CompareArchiveNames(const char* name1, const char* name2, int caseSensitivity) noexcept;

// minizip's unzLocateFile with CompareArchiveNames: -102 for no archive, a
// null name or one of 256 bytes or more; -100 without a valid current entry;
// otherwise the entries are walked from the first and the first whose whole
// stored name matches becomes current (0). Stored names of 256 bytes or more,
// or holding a zero byte, never match. When nothing matches (-100) or the
// walk fails (its status), the current entry is put back where it was.
int LocateArchiveEntry(unzFile file, const char* name, int caseSensitivity) noexcept;

// What our layer keeps of the entry open for reading, beside minizip's own
// state. Zero-initialised means no entry open.
struct EntryReadState {
  bool open;   // an entry was opened through OpenArchiveEntry and not closed since
  bool raw;    // it was opened raw: no decompression, no CRC test
  bool ended;  // a read asked for bytes and got none, or failed: the data has ended
};

// unzOpenCurrentFile3 with our checks: an open entry is closed first (as
// minizip does); then, for a valid current entry, a method other than 0 or 8
// opened for decompression gives -103, and after minizip opened the entry a
// local name that differs from the central one closes it again and gives
// -103. `method` and `level` as for unzOpenCurrentFile3. `centralName`
// (`centralLength` bytes), when given, is the central name the caller has
// read already; otherwise it is read from the record here.
int OpenArchiveEntry(unzFile file, ArchiveTap* tap, EntryReadState* state, int* method, int* level, int raw,
                     const char* password, const char* centralName = nullptr, uLong centralLength = 0) noexcept;

// unzReadCurrentFile, noting in *state when the data has ended.
int ReadArchiveEntry(unzFile file, EntryReadState* state, void* buffer, unsigned length) noexcept;

// unzCloseCurrentFile; when minizip answers 0 although the data ended (or a
// read failed) before the entry's declared uncompressed size and the entry
// was not opened raw, answers -105. *state is cleared.
int CloseArchiveEntry(unzFile file, EntryReadState* state) noexcept;

// The entry's record as minizip last read it (kvr_current_file_info): what
// unzGetCurrentFileInfo64 answers without texts, without reading the
// directory again.
int CurrentEntryInfo(unzFile file, unz_file_info64* info) noexcept;

// The entries whose data is decoded whole give at most this many bytes, and
// hold at most this many: the most the decoder's buffers take at once is
// about twice this (the data in, the data out). Larger entries, and any the
// decoder does not finish, are read through minizip as they always were.
constexpr uint64_t kWholeEntryLimit = uint64_t{128} << 20;

// Decodes the data of entries opened for reading in one step, straight into
// the caller's buffer, with a decoder and an input buffer kept from one
// entry to the next. Not for encrypted or stored entries, nor for one that
// has been read from: those stay with minizip's loop.
class WholeEntryReader {
 public:
  WholeEntryReader() = default;
  WholeEntryReader(const WholeEntryReader&) = delete;
  WholeEntryReader& operator=(const WholeEntryReader&) = delete;
  ~WholeEntryReader();

  // The number of bytes the open entry gives when it can be decoded whole
  // (deflated, opened for decompression, not encrypted, untouched, 1 byte
  // or more, within kWholeEntryLimit in and out); else 0.
  uint64_t WholeSize(unzFile file) const noexcept;

  // Decodes the open entry into `out` (WholeSize bytes). True when its data
  // decoded to its end, to exactly its size and its CRC-32: the entry then
  // reads as finished, and closes as for minizip having read it all. False,
  // with the entry untouched, for anything else (data damaged, sizes that
  // do not hold, memory that cannot be had): minizip then reads it, with
  // every status and partial result its loop gives.
  bool Read(unzFile file, ArchiveTap* tap, void* out) noexcept;

  // Where the open entry's deflated data stands (as minizip sees the
  // archive), how many bytes it has, what it gives and its CRC-32, for an
  // entry WholeSize accepts; false for any other.
  struct Data {
    uint64_t position;
    uint64_t compressed;
    uint64_t size;
    uint32_t crc;
  };
  bool Describe(unzFile file, Data* data) const noexcept;

  // Decodes `compressed` bytes at `in` into `out` with `decompressor`: true
  // only when they give exactly `size` bytes with the CRC-32 `crc`, the
  // test Read applies. Safe on any thread, one decompressor per thread.
  static bool Decode(::libdeflate_decompressor* decompressor, const void* in, size_t compressed, void* out,
                     size_t size, uint32_t crc) noexcept;

 private:
  ::libdeflate_decompressor* decompressor_ = nullptr;
  void* input_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace libext

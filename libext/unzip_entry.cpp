// Opening, reading and closing an archive entry with the checks minizip 1.1
// leaves out:
//
// - minizip built without bzip2 opens a method-12 entry for decompression as
//   if it were raw and hands out the compressed bytes as the data; an entry
//   whose method is neither stored (0) nor deflated (8) is refused instead
//   (-103), unless it is opened raw, which delivers the stored bytes;
// - minizip compares only the length of the local header's name with the
//   central directory's; the bytes are compared too (-103 on a difference);
// - when the data ends before the entry's declared uncompressed size, or a
//   read fails (a cut or corrupt deflate stream), minizip skips the CRC test
//   and closes with success; the close answers -105 instead, as for any data
//   that does not match its entry.
//
// And the whole-entry reader: an entry read in one step is decoded by
// libdeflate, several times faster than zlib's streaming inflate. It takes
// only what it decodes completely and exactly (the sizes and the CRC-32 the
// directory gives); everything else is read by minizip's loop as before, so
// every status and partial result stays the same.

#include <libdeflate.h>

#include <cstring>

#include "libext/minizip/records.h"
#include "libext/unzip_ext.h"
#include "libext/whole_reads.h"
#include "platform/Platform.h"
#include "zstream/Crc32.h"

namespace libext {
namespace {

constexpr int kEncryptionHeaderSize = 12;

// Compares the local header's name of the entry just opened with `central`
// (its central-directory name, `length` bytes). minizip has checked the
// lengths; the local name stands just before the local extra field, which
// stands just before the data (and the encryption header, when a password
// was given).
int CheckLocalName(unzFile file, ArchiveTap* tap, const char* central, uLong length, bool withPassword) {
  if (length == 0 || !tap) return UNZ_OK;
  char small[256];
  char* local = length <= sizeof small ? small : static_cast<char*>(platform::HeapAllocZeroed(length));
  if (!local) return UNZ_INTERNALERROR;
  int result = UNZ_BADZIPFILE;
  const ZPOS64_T data = unzGetCurrentFileZStreamPos64(file);
  const int extra = unzGetLocalExtrafield(file, nullptr, 0);
  const ZPOS64_T before = static_cast<ZPOS64_T>(extra) + length + (withPassword ? kEncryptionHeaderSize : 0);
  if (extra >= 0 && data >= before && ReadArchiveBytes(tap, data - before, local, length) &&
      std::memcmp(central, local, length) == 0)
    result = UNZ_OK;
  if (local != small) platform::HeapFree(local);
  return result;
}

// The current entry's record and name; the name in `small` when it fits,
// else in a heap block stored in *owned.
int CurrentEntry(unzFile file, unz_file_info64* info, char* small, uLong smallSize, char** name, char** owned) {
  *owned = nullptr;
  *name = small;
  int err = kvr_current_file_info(file, info);
  if (err != UNZ_OK) return err;
  if (info->size_filename <= smallSize)
    return unzGetCurrentFileInfo64(file, nullptr, small, smallSize, nullptr, 0, nullptr, 0);
  *owned = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(info->size_filename)));
  if (!*owned) return UNZ_INTERNALERROR;
  *name = *owned;
  return unzGetCurrentFileInfo64(file, nullptr, *owned, info->size_filename, nullptr, 0, nullptr, 0);
}

}  // namespace

int OpenArchiveEntry(unzFile file, ArchiveTap* tap, EntryReadState* state, int* method, int* level, int raw,
                     const char* password, const char* centralName, uLong centralLength) noexcept {
  EntryReadState unused{};
  if (!state) state = &unused;
  unz64_file_pos place{};
  if (!file || unzGetFilePos64(file, &place) != UNZ_OK) {
    // No valid current entry: minizip refuses (-102) and leaves an open
    // entry open.
    return unzOpenCurrentFile3(file, method, level, raw, password);
  }
  // Opening another entry closes the open one first, as minizip does.
  unzCloseCurrentFile(file);
  *state = {};
  unz_file_info64 info{};
  char small[256];
  char* name = nullptr;
  char* owned = nullptr;
  int err = UNZ_OK;
  if (centralName) {
    err = kvr_current_file_info(file, &info);
    if (err == UNZ_OK && info.size_filename != centralLength) err = UNZ_PARAMERROR;  // not this entry's name
    name = const_cast<char*>(centralName);
  }
  if (!centralName || err != UNZ_OK) err = CurrentEntry(file, &info, small, sizeof small, &name, &owned);
  if (err != UNZ_OK) {
    platform::HeapFree(owned);
    return err == UNZ_INTERNALERROR ? err : unzOpenCurrentFile3(file, method, level, raw, password);
  }
  if (!raw && info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
    platform::HeapFree(owned);
    return UNZ_BADZIPFILE;
  }
  err = unzOpenCurrentFile3(file, method, level, raw, password);
  if (err != UNZ_OK) {
    // minizip keeps the entry open when it could not read the encryption
    // header.
    state->open = unzeof(file) >= 0;
    state->raw = raw != 0;
    platform::HeapFree(owned);
    return err;
  }
  state->open = true;
  state->raw = raw != 0;
  err = CheckLocalName(file, tap, name, info.size_filename, password != nullptr);
  platform::HeapFree(owned);
  if (err != UNZ_OK) {
    unzCloseCurrentFile(file);
    *state = {};
  }
  return err;
}

int ReadArchiveEntry(unzFile file, EntryReadState* state, void* buffer, unsigned length) noexcept {
  const int n = unzReadCurrentFile(file, buffer, length);
  // A failed read ends the data too: the entry cannot be read to its end,
  // so closing it must not report success.
  if ((n < 0 || (n == 0 && length > 0)) && state && state->open) state->ended = true;
  return n;
}

int CloseArchiveEntry(unzFile file, EntryReadState* state) noexcept {
  const bool shortData = state && state->open && !state->raw && state->ended && unzeof(file) == 0;
  int err = unzCloseCurrentFile(file);
  if (state) *state = {};
  if (err == UNZ_OK && shortData) err = UNZ_CRCERROR;
  return err;
}

int CurrentEntryInfo(unzFile file, unz_file_info64* info) noexcept { return kvr_current_file_info(file, info); }

WholeEntryReader::~WholeEntryReader() {
  platform::GrowableFree(input_);
  if (decompressor_) libdeflate_free_decompressor(decompressor_);
}

uint64_t WholeEntryReader::WholeSize(unzFile file) const noexcept {
  kvr_entry_data data{};
  if (!file || !WholeReadsAllowed() || !kvr_whole_entry(file, &data)) return 0;
  if (data.uncompressed == 0 || data.uncompressed > kWholeEntryLimit || data.compressed == 0 ||
      data.compressed > kWholeEntryLimit)
    return 0;
  return data.uncompressed;
}

bool WholeEntryReader::Read(unzFile file, ArchiveTap* tap, void* out) noexcept {
  kvr_entry_data data{};
  if (!file || !tap || !out || WholeSize(file) == 0 || !kvr_whole_entry(file, &data)) return false;
  if (!decompressor_) decompressor_ = libdeflate_alloc_decompressor();
  if (!decompressor_) return false;
  const auto compressed = static_cast<size_t>(data.compressed);
  if (capacity_ < compressed) {
    platform::GrowableFree(input_);
    capacity_ = 0;
    input_ = platform::GrowableResize(nullptr, compressed);
    if (!input_) return false;
    capacity_ = compressed;
  }
  if (!ReadArchiveBytes(tap, data.position, input_, static_cast<uLong>(compressed))) return false;
  const auto crc = static_cast<uint32_t>(data.crc);
  if (!Decode(decompressor_, input_, compressed, out, static_cast<size_t>(data.uncompressed), crc) ||
      kvr_finish_entry(file, crc) != UNZ_OK)
    return false;
  CountWholeRead();
  return true;
}

bool WholeEntryReader::Describe(unzFile file, Data* out) const noexcept {
  kvr_entry_data data{};
  if (!out || WholeSize(file) == 0 || !kvr_whole_entry(file, &data)) return false;
  *out = {data.position, data.compressed, data.uncompressed, static_cast<uint32_t>(data.crc)};
  return true;
}

bool WholeEntryReader::Decode(::libdeflate_decompressor* decompressor, const void* in, size_t compressed, void* out,
                              size_t size, uint32_t crc) noexcept {
  size_t produced = 0;
  return decompressor &&
         libdeflate_deflate_decompress_ex(decompressor, in, compressed, out, size, nullptr, &produced) ==
             LIBDEFLATE_SUCCESS &&
         produced == size && zstream::Crc32(0, out, size) == crc;
}

}  // namespace libext

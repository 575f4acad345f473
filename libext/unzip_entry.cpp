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

#include <cstring>

#include "libext/unzip_ext.h"
#include "platform/Platform.h"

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
  int err = unzGetCurrentFileInfo64(file, info, small, smallSize, nullptr, 0, nullptr, 0);
  if (err != UNZ_OK || info->size_filename <= smallSize) return err;
  *owned = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(info->size_filename)));
  if (!*owned) return UNZ_INTERNALERROR;
  *name = *owned;
  return unzGetCurrentFileInfo64(file, nullptr, *owned, info->size_filename, nullptr, 0, nullptr, 0);
}

}  // namespace

int OpenArchiveEntry(unzFile file, ArchiveTap* tap, EntryReadState* state, int* method, int* level, int raw,
                     const char* password) noexcept {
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
  int err = CurrentEntry(file, &info, small, sizeof small, &name, &owned);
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

}  // namespace libext

// The tap between minizip and an archive source: minizip reads through a
// 64-bit table whose operations forward to the source's own, so that the
// stream the source opened stays known to us (minizip keeps it private), and
// so that an archive that starts with its end record can be shown to minizip
// one byte later (minizip takes an end record at byte 0 for "not found").

#include <cstring>

#include "libext/unzip_ext.h"
#include "platform/Platform.h"

namespace libext {
namespace {

ArchiveTap* TapOf(voidpf opaque) { return static_cast<ArchiveTap*>(opaque); }

voidpf ZCALLBACK TapOpen(voidpf opaque, const void* path, int mode) {
  ArchiveTap* tap = TapOf(opaque);
  tap->stream = call_zopen64(&tap->source, path, mode);
  tap->atLead = tap->lead != 0;
  return tap->stream;
}

uLong ZCALLBACK TapRead(voidpf opaque, voidpf stream, void* buffer, uLong size) {
  ArchiveTap* tap = TapOf(opaque);
  uLong done = 0;
  if (tap->atLead && size > 0) {
    static_cast<unsigned char*>(buffer)[0] = 0;
    tap->atLead = false;
    buffer = static_cast<unsigned char*>(buffer) + 1;
    --size;
    done = 1;
    // The source stands at its byte 0 while minizip stands in the lead.
  }
  if (size == 0) return done;
  return done + tap->source.zfile_func64.zread_file(tap->source.zfile_func64.opaque, stream, buffer, size);
}

uLong ZCALLBACK TapWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TapTell(voidpf opaque, voidpf stream) {
  ArchiveTap* tap = TapOf(opaque);
  if (tap->atLead) return 0;
  ZPOS64_T position = call_ztell64(&tap->source, stream);
  if (position == static_cast<ZPOS64_T>(-1)) return position;
  return position + tap->lead;
}

long ZCALLBACK TapSeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
  ArchiveTap* tap = TapOf(opaque);
  if (origin == ZLIB_FILEFUNC_SEEK_CUR && static_cast<int64_t>(offset) < 0) {
    // minizip steps back over an entry's extra field it was asked to copy
    // with a negative distance in the unsigned offset, which no 32-bit
    // source can take: it becomes the position it names.
    const ZPOS64_T here = TapTell(opaque, stream);
    const ZPOS64_T back = 0 - offset;
    if (here == static_cast<ZPOS64_T>(-1) || back > here) return -1;
    return TapSeek(opaque, stream, here - back, ZLIB_FILEFUNC_SEEK_SET);
  }
  if (tap->lead == 0) return call_zseek64(&tap->source, stream, offset, origin);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      if (offset < tap->lead) {
        long result = call_zseek64(&tap->source, stream, 0, ZLIB_FILEFUNC_SEEK_SET);
        if (result == 0) tap->atLead = true;
        return result;
      }
      tap->atLead = false;
      return call_zseek64(&tap->source, stream, offset - tap->lead, ZLIB_FILEFUNC_SEEK_SET);
    case ZLIB_FILEFUNC_SEEK_CUR:
      if (tap->atLead && offset > 0) {
        tap->atLead = false;
        return call_zseek64(&tap->source, stream, offset - 1, ZLIB_FILEFUNC_SEEK_CUR);
      }
      return call_zseek64(&tap->source, stream, offset, ZLIB_FILEFUNC_SEEK_CUR);
    case ZLIB_FILEFUNC_SEEK_END:
      tap->atLead = false;
      return call_zseek64(&tap->source, stream, offset, ZLIB_FILEFUNC_SEEK_END);
    default:
      return -1;
  }
}

int ZCALLBACK TapClose(voidpf opaque, voidpf stream) {
  ArchiveTap* tap = TapOf(opaque);
  tap->stream = nullptr;
  return tap->source.zfile_func64.zclose_file(tap->source.zfile_func64.opaque, stream);
}

int ZCALLBACK TapError(voidpf opaque, voidpf stream) {
  ArchiveTap* tap = TapOf(opaque);
  return tap->source.zfile_func64.zerror_file(tap->source.zfile_func64.opaque, stream);
}

void FillTapTable(zlib_filefunc64_def* table, ArchiveTap* tap) {
  table->zopen64_file = TapOpen;
  table->zread_file = TapRead;
  table->zwrite_file = TapWrite;
  table->ztell64_file = TapTell;
  table->zseek64_file = TapSeek;
  table->zclose_file = TapClose;
  table->zerror_file = TapError;
  table->opaque = tap;
}

// Closes the source if minizip left it open: it does not close it when it
// cannot allocate its handle.
void CloseLeftOpenSource(ArchiveTap* tap) {
  if (tap->stream) tap->source.zfile_func64.zclose_file(tap->source.zfile_func64.opaque, tap->stream);
  tap->stream = nullptr;
}

// True when the source begins with an end-of-central-directory record (or a
// zip64 one): the archive of an empty list.
bool StartsWithEndRecord(ArchiveTap* tap, const void* path) {
  voidpf stream = call_zopen64(&tap->source, path, ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
  if (!stream) return false;
  unsigned char signature[4] = {};
  bool found = false;
  if (call_zseek64(&tap->source, stream, 0, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
      tap->source.zfile_func64.zread_file(tap->source.zfile_func64.opaque, stream, signature, 4) == 4) {
    found = signature[0] == 0x50 && signature[1] == 0x4B &&
            ((signature[2] == 0x05 && signature[3] == 0x06) || (signature[2] == 0x06 && signature[3] == 0x06));
  }
  tap->source.zfile_func64.zclose_file(tap->source.zfile_func64.opaque, stream);
  return found;
}

}  // namespace

unzFile OpenArchive(const void* path, const zlib_filefunc_def* table32, const zlib_filefunc64_def* table64,
                    ArchiveTap** tapOut) noexcept {
  if (tapOut) *tapOut = nullptr;
  if (!tapOut || (!table32 == !table64)) return nullptr;
  auto* tap = static_cast<ArchiveTap*>(platform::HeapAllocZeroed(sizeof(ArchiveTap)));
  if (!tap) return nullptr;
  if (table32) {
    fill_zlib_filefunc64_32_def_from_filefunc32(&tap->source, table32);
  } else {
    tap->source.zfile_func64 = *table64;
    tap->source.zopen32_file = nullptr;
    tap->source.ztell32_file = nullptr;
    tap->source.zseek32_file = nullptr;
  }
  zlib_filefunc64_def table;
  FillTapTable(&table, tap);
  unzFile file = unzOpen2_64(path, &table);
  if (!file) {
    CloseLeftOpenSource(tap);
    if (StartsWithEndRecord(tap, path)) {
      tap->lead = 1;
      file = unzOpen2_64(path, &table);
      if (!file) CloseLeftOpenSource(tap);
    }
  }
  if (!file) {
    platform::HeapFree(tap);
    return nullptr;
  }
  *tapOut = tap;
  return file;
}

void FreeArchiveTap(ArchiveTap* tap) noexcept {
  if (!tap) return;
  CloseLeftOpenSource(tap);
  platform::HeapFree(tap);
}

bool ReadArchiveBytes(ArchiveTap* tap, ZPOS64_T position, void* buffer, uLong length) noexcept {
  if (!tap || !tap->stream) return false;
  const ZPOS64_T saved = TapTell(tap, tap->stream);
  bool ok = TapSeek(tap, tap->stream, position, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
            TapRead(tap, tap->stream, buffer, length) == length;
  if (saved != static_cast<ZPOS64_T>(-1)) TapSeek(tap, tap->stream, saved, ZLIB_FILEFUNC_SEEK_SET);
  return ok;
}

int32_t ArchiveStreamPosition(unzFile file, const ArchiveTap* tap) noexcept {
  if (!file || !tap || !tap->stream) return UNZ_PARAMERROR;
  ZPOS64_T position = call_ztell64(&tap->source, tap->stream);
  return static_cast<int32_t>(static_cast<uint32_t>(position));
}

}  // namespace libext

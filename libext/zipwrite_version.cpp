// The version-stamping file functions of archives the plugin writes; see
// zipwrite_version.h for why they exist.

#include "libext/zipwrite_version.h"

#include <cstring>

namespace libext {

int32_t gZipFileVersion32 = 20;
int32_t gZipFileVersion64 = 45;

namespace {

constexpr unsigned char kLocalHeaderSignature[4] = {'P', 'K', 3, 4};

VersionedArchiveFile* FileOf(voidpf opaque) { return static_cast<VersionedArchiveFile*>(opaque); }

voidpf ZCALLBACK Open(voidpf opaque, const void* filename, int mode) {
  VersionedArchiveFile* f = FileOf(opaque);
  voidpf stream = f->inner.zopen64_file(f->inner.opaque, filename, mode);
  // A failed open leaves the remembered stream alone, so an earlier one can still be closed by
  // CloseLeftOpenStream.
  if (stream) f->stream = stream;
  return stream;
}

uLong ZCALLBACK Read(voidpf opaque, voidpf stream, void* buf, uLong size) {
  VersionedArchiveFile* f = FileOf(opaque);
  if (f->detached) return 0;
  return f->inner.zread_file(f->inner.opaque, stream, buf, size);
}

uLong ZCALLBACK Write(voidpf opaque, voidpf stream, const void* buf, uLong size) {
  VersionedArchiveFile* f = FileOf(opaque);
  // This comes before the watch is looked at, so a refused write does not change its state.
  if (f->detached || f->refuseWrites) return 0;
  if (f->watch == 2) {
    if (size == 2) {
      f->watch = 0;
      // The caller's two bytes are dropped for the setting, low byte first: 45 goes out as 2D 00.
      // The size stays 2, so the header's later fields keep their places.
      const uint16_t v = VersionFieldValue(f->zip64 ? gZipFileVersion64 : gZipFileVersion32);
      const unsigned char field[2] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)};
      return f->inner.zwrite_file(f->inner.opaque, stream, field, 2);
    }
    f->watch = 1;  // four bytes of data that looked like a signature: keep waiting
  }
  // Also reached after the step back from 2 to 1, so a signature written straight after a false
  // one is still caught.
  if (f->watch == 1 && size == 4 && buf && std::memcmp(buf, kLocalHeaderSignature, 4) == 0) f->watch = 2;
  return f->inner.zwrite_file(f->inner.opaque, stream, buf, size);
}

ZPOS64_T ZCALLBACK Tell(voidpf opaque, voidpf stream) {
  VersionedArchiveFile* f = FileOf(opaque);
  if (f->detached) return static_cast<ZPOS64_T>(-1);
  return f->inner.ztell64_file(f->inner.opaque, stream);
}

long ZCALLBACK Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
  VersionedArchiveFile* f = FileOf(opaque);
  if (f->detached) return -1;
  return f->inner.zseek64_file(f->inner.opaque, stream, offset, origin);
}

int ZCALLBACK Close(voidpf opaque, voidpf stream) {
  VersionedArchiveFile* f = FileOf(opaque);
  // DetachStream has already closed the stream; passing this call on would close it twice.
  if (f->detached) return -1;
  // Forgotten before the close, so CloseLeftOpenStream does not try again even if the close fails.
  if (stream == f->stream) f->stream = nullptr;
  return f->inner.zclose_file(f->inner.opaque, stream);
}

int ZCALLBACK Error(voidpf opaque, voidpf stream) {
  VersionedArchiveFile* f = FileOf(opaque);
  if (f->detached) return -1;
  return f->inner.zerror_file(f->inner.opaque, stream);
}

}  // namespace

uint16_t VersionFieldValue(int32_t setting) noexcept {
  // The range is checked before the cast, which would otherwise wrap 65536 to 0.
  return setting >= 0 && setting <= 0xFFFF ? static_cast<uint16_t>(setting) : 0xFFFF;
}

void FillVersionedFileFunctions(zlib_filefunc64_def* table, VersionedArchiveFile* file) noexcept {
  table->zopen64_file = Open;
  table->zread_file = Read;
  table->zwrite_file = Write;
  table->ztell64_file = Tell;
  table->zseek64_file = Seek;
  table->zclose_file = Close;
  table->zerror_file = Error;
  table->opaque = file;
}

// Starts again from 1 whatever state was left. Only the choice of setting is kept here; Write
// reads its value when the version bytes come.
void ArmLocalHeader(VersionedArchiveFile* file, bool zip64) noexcept {
  file->watch = 1;
  file->zip64 = zip64 ? 1 : 0;
}

// Without this, an open that wrote no header would leave the watch armed, and entry data written
// as four signature bytes and then two more would be altered.
void DisarmLocalHeader(VersionedArchiveFile* file) noexcept { file->watch = 0; }

void CloseLeftOpenStream(VersionedArchiveFile* file) noexcept {
  if (voidpf stream = file->stream) {
    // Cleared first, so a second call finds nothing to close.
    file->stream = nullptr;
    file->inner.zclose_file(file->inner.opaque, stream);
  }
}

void DetachStream(VersionedArchiveFile* file) noexcept {
  CloseLeftOpenStream(file);
  // Set even when no stream was open, and nothing here clears it again.
  file->detached = 1;
}

void RefuseWrites(VersionedArchiveFile* file, bool refuse) noexcept { file->refuseWrites = refuse ? 1 : 0; }

}  // namespace libext

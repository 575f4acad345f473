#include "zipwrite/ArchiveWriter.h"

#include <zlib.h>

#include <cstring>
#include <utility>

#include "plugin/Dates.h"
#include "plugin/Utf8.h"

namespace zipwrite {

struct ArchiveRestore {
  void* path;               // copy of the archive path, terminator included
  platform::PathKind kind;  // how `path` is written
  int64_t offset;           // where the new entries begin
  unsigned char* tail;      // the bytes from `offset` to the end at the open; null when none
  int64_t tailLength;       // bytes in `tail`
};

namespace {

void FreeRestore(ArchiveRestore* r) noexcept {
  if (!r) return;
  platform::HeapFree(r->path);
  platform::HeapFree(r->tail);
  platform::HeapFree(r);
}

// Reads what undoing the append needs through the table minizip writes
// through: the position minizip left the stream at after the open (where
// it will write the first new entry) and every byte after it. The position
// is put back. Null when it cannot be read or held.
ArchiveRestore* CaptureRestore(const libext::VersionedArchiveFile* file, const void* path,
                               platform::PathKind kind) noexcept {
  const zlib_filefunc64_def& io = file->inner;
  voidpf stream = file->stream;
  if (!stream) return nullptr;
  const ZPOS64_T start = io.ztell64_file(io.opaque, stream);
  if (start == static_cast<ZPOS64_T>(-1) || io.zseek64_file(io.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_END) != 0)
    return nullptr;
  const ZPOS64_T end = io.ztell64_file(io.opaque, stream);
  auto* r = static_cast<ArchiveRestore*>(platform::HeapAllocZeroed(sizeof(ArchiveRestore)));
  bool ok = r != nullptr && end != static_cast<ZPOS64_T>(-1) && end >= start && end - start < (ZPOS64_T{1} << 62);
  if (ok) {
    int64_t pathBytes = 0;
    if (kind == platform::PathKind::Narrow) {
      pathBytes = static_cast<int64_t>(std::strlen(static_cast<const char*>(path))) + 1;
    } else {
      const char16_t* wide = static_cast<const char16_t*>(path);
      while (wide[pathBytes]) ++pathBytes;
      pathBytes = (pathBytes + 1) * 2;
    }
    r->kind = kind;
    r->offset = static_cast<int64_t>(start);
    r->tailLength = static_cast<int64_t>(end - start);
    r->path = platform::HeapAllocZeroed(pathBytes);
    ok = r->path != nullptr;
    if (ok) std::memcpy(r->path, path, static_cast<size_t>(pathBytes));
    if (ok && r->tailLength > 0) {
      r->tail = static_cast<unsigned char*>(platform::HeapAllocZeroed(r->tailLength));
      ok = r->tail != nullptr && io.zseek64_file(io.opaque, stream, start, ZLIB_FILEFUNC_SEEK_SET) == 0;
    }
    constexpr int64_t kPiece = int64_t{1} << 20;
    for (int64_t done = 0; ok && done < r->tailLength;) {
      const uLong want = static_cast<uLong>(r->tailLength - done < kPiece ? r->tailLength - done : kPiece);
      const uLong got = io.zread_file(io.opaque, stream, r->tail + done, want);
      ok = got == want;
      done += got;
    }
  }
  // minizip writes the first new entry wherever the stream stands.
  ok = io.zseek64_file(io.opaque, stream, start, ZLIB_FILEFUNC_SEEK_SET) == 0 && ok;
  if (!ok) {
    FreeRestore(r);
    return nullptr;
  }
  return r;
}

}  // namespace

OpenArchive OpenArchiveFile(const void* path, int append, platform::PathKind kind,
                            platform::ArchiveWriting writing) noexcept {
  OpenArchive a{nullptr, nullptr, nullptr};
  if (!path) return a;
  auto* file = static_cast<libext::VersionedArchiveFile*>(platform::HeapAllocZeroed(sizeof(libext::VersionedArchiveFile)));
  if (!file) return a;
  platform::FillArchiveFileFunctions(&file->inner, kind, writing);
  zlib_filefunc64_def table{};
  libext::FillVersionedFileFunctions(&table, file);
  a.handle = zipOpen2_64(path, append, nullptr, &table);
  if (!a.handle) {
    // Add mode opens the file before it reads the directory, and minizip
    // does not close it when that fails.
    libext::CloseLeftOpenStream(file);
    platform::HeapFree(file);
    return a;
  }
  if (append != APPEND_STATUS_CREATE) {
    a.restore = CaptureRestore(file, path, kind);
    if (!a.restore) {
      // Without a way back the archive is not touched: zipClose frees the
      // handle and writes nothing through the detached stream.
      libext::DetachStream(file);
      zipClose(a.handle, nullptr);
      platform::HeapFree(file);
      a.handle = nullptr;
      return a;
    }
  }
  a.file = file;
  return a;
}

int OpenEntry(const OpenArchive& archive, const char* name, const zip_fileinfo& info, const void* extraLocal,
              uInt extraLocalLength, const void* extraGlobal, uInt extraGlobalLength, const char* comment,
              int method, int level, int raw, int windowBits, int memLevel, int strategy, const char* password,
              uLong crcForCrypting, uLong versionMadeBy, uLong flagBase, int zip64) noexcept {
  if (!archive.handle || !archive.file) return ZIP_PARAMERROR;
  zip_fileinfo record = info;
  if (record.dosDate == 0) {
    const plugin::CalendarFields fields = {
        static_cast<uint32_t>(record.tmz_date.tm_sec), static_cast<uint32_t>(record.tmz_date.tm_min),
        static_cast<uint32_t>(record.tmz_date.tm_hour), static_cast<uint32_t>(record.tmz_date.tm_mday),
        static_cast<uint32_t>(record.tmz_date.tm_mon), static_cast<uint32_t>(record.tmz_date.tm_year)};
    record.dosDate = plugin::PackDosDateTime(fields);
    if (record.dosDate == 0) {
      // minizip packs a zero DOS date itself; these fields pack to 0 there.
      record.tmz_date = tm_zip{0, 0, 0, 0, -1, 0};
    }
  }
  if (method == Z_DEFLATED && !raw) {
    // minizip writes the local header before it starts deflate, and when
    // zlib refuses the parameters it leaves that header behind with no
    // central record and leaks the record it prepared. Try them first: an
    // open entry is finished as minizip would, then zlib's code is returned
    // with nothing written. zlib checks the parameters before it allocates
    // anything, so a trial whose allocator always fails costs nothing:
    // Z_MEM_ERROR means they passed.
    z_stream trial{};
    trial.zalloc = [](voidpf, uInt, uInt) -> voidpf { return Z_NULL; };
    trial.zfree = [](voidpf, voidpf) {};
    const int zlibResult = deflateInit2(&trial, level, Z_DEFLATED, windowBits > 0 ? -windowBits : windowBits,
                                        memLevel, strategy);
    if (zlibResult == Z_OK) deflateEnd(&trial);
    if (zlibResult == Z_STREAM_ERROR) {
      const int closed = zipCloseFileInZip(archive.handle);
      return closed != ZIP_OK && closed != ZIP_PARAMERROR ? closed : zlibResult;
    }
  }
  libext::ArmLocalHeader(archive.file, zip64 != 0);
  const int result = zipOpenNewFileInZip4_64(archive.handle, name, &record, extraLocal, extraLocalLength, extraGlobal,
                                             extraGlobalLength, comment, method, level, raw, windowBits, memLevel,
                                             strategy, password, crcForCrypting, versionMadeBy,
                                             flagBase & kFlagField & ~kFlagsNotHonoured, zip64);
  libext::DisarmLocalHeader(archive.file);
  return result;
}

uLong UTF8FlagFor(const char* name, const char* comment) noexcept {
  const size_t nameLength = name ? std::strlen(name) : 0;
  const size_t commentLength = comment ? std::strlen(comment) : 0;
  if (plugin::IsAscii(name, nameLength) && plugin::IsAscii(comment, commentLength)) return 0;
  return plugin::IsValidUTF8(name, nameLength) && plugin::IsValidUTF8(comment, commentLength) ? plugin::kZipUTF8Flag
                                                                                              : 0;
}

bool WriteToEntry(void* archive, const uint8_t* bytes, size_t length) noexcept {
  zipFile zf = static_cast<zipFile>(archive);
  while (length > 0) {
    const unsigned n = length < (1u << 30) ? static_cast<unsigned>(length) : (1u << 30);
    if (zipWriteInFileInZip(zf, bytes, n) != ZIP_OK) return false;
    bytes += n;
    length -= n;
  }
  return true;
}

int AbandonEntry(const OpenArchive& archive) noexcept {
  if (!archive.handle || !archive.file) return ZIP_PARAMERROR;
  // minizip keeps an entry's central record only when its close wrote
  // everything. One more byte leaves something the close must write, which
  // then fails, whatever the method. A write that finds the buffer full
  // flushes it first, which fails and empties it: then the byte goes in
  // with the second write.
  libext::RefuseWrites(archive.file, true);
  static const unsigned char kByte = 0;
  if (zipWriteInFileInZip(archive.handle, &kByte, 1) != ZIP_OK) zipWriteInFileInZip(archive.handle, &kByte, 1);
  const int result = zipCloseFileInZip(archive.handle);
  libext::RefuseWrites(archive.file, false);
  return result;
}

int FinishArchive(OpenArchive* archive, const char* comment) noexcept {
  if (!archive->handle) return ZIP_PARAMERROR;
  // zipClose writes no central directory when finishing the open entry
  // fails; finishing it here first (ZIP_PARAMERROR: none was open) lets the
  // directory be written regardless.
  const int entry = zipCloseFileInZip(archive->handle);
  const int result = zipClose(archive->handle, comment);
  archive->handle = nullptr;
  platform::HeapFree(archive->file);
  archive->file = nullptr;
  if (ArchiveRestore* r = std::exchange(archive->restore, nullptr)) {
    // The file is closed by now; it is reopened by its path to be cut.
    if (result != ZIP_OK) platform::RewriteFileTail(r->path, r->kind, r->offset, r->tail, r->tailLength);
    FreeRestore(r);
  }
  return entry != ZIP_OK && entry != ZIP_PARAMERROR ? entry : result;
}

}  // namespace zipwrite

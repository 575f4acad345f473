#include "zipwrite/ArchiveWriter.h"

#include <zlib.h>

#include "plugin/FolderItems.h"

namespace zipwrite {

OpenArchive OpenArchiveFile(const void* path, int append, platform::PathKind kind) noexcept {
  OpenArchive a{nullptr, nullptr};
  if (!path) return a;
  auto* file = static_cast<libext::VersionedArchiveFile*>(platform::HeapAllocZeroed(sizeof(libext::VersionedArchiveFile)));
  if (!file) return a;
  platform::FillArchiveFileFunctions(&file->inner, kind);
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
                                             strategy, password, crcForCrypting, versionMadeBy, flagBase, zip64);
  libext::DisarmLocalHeader(archive.file);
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
  return entry != ZIP_OK && entry != ZIP_PARAMERROR ? entry : result;
}

}  // namespace zipwrite

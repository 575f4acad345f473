// The writing steps ZipKVR and batch compression share: opening an archive
// through the version-stamping file functions, opening an entry, and
// finishing an archive.
#pragma once

#include <cstdint>

#include "libext/zipwrite_version.h"
#include "platform/Platform.h"
#include "zip.h"

namespace zipwrite {

// Longest name, comment and extra field the 16-bit length fields hold.
constexpr int64_t kMaxFieldLength = 0xFFFF;
// minizip adds a 20-byte zip64 field to the local extra field of a zip64
// entry, and up to 28 bytes (tag, length, three 8-byte values) to the
// central extra field of any entry that outgrows 32-bit sizes or offsets.
constexpr int64_t kLocalZip64ExtraLength = 20;
constexpr int64_t kCentralZip64ExtraLength = 28;

// An archive open for writing: minizip's handle and the file functions it
// writes through, which must outlive it.
struct OpenArchive {
  zipFile handle;
  libext::VersionedArchiveFile* file;
};

// Opens (append 0, 1 or 2) the archive at `path`, narrow or wide as `kind`
// says. Null handle and file when it cannot be opened; nothing is left open.
OpenArchive OpenArchiveFile(const void* path, int append, platform::PathKind kind) noexcept;

// zipOpenNewFileInZip4_64 with the local header's version taken from the
// process-wide settings. Deflate parameters zlib refuses give zlib's code
// (after finishing an open entry) and write nothing. When `info` has no DOS date, its calendar fields are
// packed here with 32-bit arithmetic, so the date written does not depend on
// the width of the zip library's longs.
int OpenEntry(const OpenArchive& archive, const char* name, const zip_fileinfo& info, const void* extraLocal,
              uInt extraLocalLength, const void* extraGlobal, uInt extraGlobalLength, const char* comment,
              int method, int level, int raw, int windowBits, int memLevel, int strategy, const char* password,
              uLong crcForCrypting, uLong versionMadeBy, uLong flagBase, int zip64) noexcept;

// Finishes an open entry, then writes the central directory and closes the
// file; frees the archive's file functions. The central directory is written
// even when finishing the last entry failed, so the entries before it stay
// readable; that failure is then the result. A null comment keeps the
// comment an added-to archive had.
int FinishArchive(OpenArchive* archive, const char* comment) noexcept;

}  // namespace zipwrite

// Why this file exists: minizip writes a fixed "version needed to extract"
// into every local file header (45 for zip64 entries, 20 for the others),
// and this plugin lets Xojo code choose those two values for the whole
// process. minizip's sources stay as zlib ships them; instead every archive
// the plugin writes goes through the file-function table below, which passes
// each call on to the real file functions and, while an entry is being
// opened, replaces the two bytes that follow the local header's signature.
//
// minizip writes each header field with one write call of the field's width,
// so the local header starts with a 4-byte write of "PK\3\4" followed at once
// by a 2-byte write of the version. The watch is armed only for the duration
// of one zipOpenNewFileInZip4_64 call, so entry data can never be mistaken
// for a header.
//
// The table also remembers the stream it opened, so that a caller can close
// a stream minizip leaves open when zipOpen2_64 fails after opening the file
// (an existing file without a readable central directory in add mode), and
// can take the stream away from an open archive so that zipClose frees the
// archive's memory without writing a byte, or refuse writes for a while so
// that closing an entry fails before its central record is kept.
#pragma once

#include <cstdint>

#include "ioapi.h"

namespace libext {

// Version needed to extract written into local headers: ZipFileVersion64 for
// entries opened with zip64, ZipFileVersion32 for all others. Process-wide,
// read each time an entry is opened; a value outside 0 to 65535 is written
// as 0xFFFF.
extern int32_t gZipFileVersion32;  // initially 20
extern int32_t gZipFileVersion64;  // initially 45

// One archive file: the real file functions and the watch's state. The
// caller owns it (zero-filled, then FillVersionedFileFunctions) and keeps it
// alive until minizip has closed the archive.
struct VersionedArchiveFile {
  zlib_filefunc64_def inner;  // the real file functions
  voidpf stream;              // the stream opened through this table; null once closed
  int watch;                  // 0 off; 1 waiting for the signature; 2 signature written
  int zip64;                  // nonzero: the entry being opened is a zip64 entry
  int detached;               // nonzero: the stream was taken away; every call fails
  int refuseWrites;           // nonzero: writes fail without touching the file
};

// Fills `table` with functions that pass every call to file->inner (which
// the caller has filled) and stamp the version into local headers.
void FillVersionedFileFunctions(zlib_filefunc64_def* table, VersionedArchiveFile* file) noexcept;

// Arms the watch for the local header of the entry about to be opened;
// DisarmLocalHeader ends it (call it after zipOpenNewFileInZip4_64 returns).
void ArmLocalHeader(VersionedArchiveFile* file, bool zip64) noexcept;
void DisarmLocalHeader(VersionedArchiveFile* file) noexcept;

// Closes the stream this table opened if minizip has not closed it. Call it
// only when minizip no longer holds the stream (after a failed zipOpen2_64).
void CloseLeftOpenStream(VersionedArchiveFile* file) noexcept;

// Closes the stream now; every later call through the table fails without
// touching the file, so closing the archive writes nothing.
void DetachStream(VersionedArchiveFile* file) noexcept;

// While `refuse` is true, every write through the table fails and writes
// nothing; the other calls go on as before.
void RefuseWrites(VersionedArchiveFile* file, bool refuse) noexcept;

// The value a version setting is written as: 0 to 65535 as it is, anything
// else 0xFFFF.
uint16_t VersionFieldValue(int32_t setting) noexcept;

}  // namespace libext

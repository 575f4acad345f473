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

// General-purpose flag bits a caller's flagBase may not set, because the
// writer does not do what they announce: bit 0 (encrypted; set by the writer
// itself when there is a password), bit 3 (sizes in a data descriptor; none
// is written), bit 5 (patched data), bit 6 (strong encryption) and bit 13
// (encrypted central directory). Readers that trust them refuse the entry or
// misread it.
constexpr uLong kFlagsNotHonoured = 0x0001 | 0x0008 | 0x0020 | 0x0040 | 0x2000;
// The flag field is 16 bits; minizip writes a larger value as 0xFFFF, every
// bit set, so only the low 16 bits of a flagBase are used.
constexpr uLong kFlagField = 0xFFFF;

// How an archive opened for adding puts itself back: the path to reopen it
// by, where the new entries begin, and the bytes that followed there at the
// open (the old central directory and end records).
struct ArchiveRestore;

// An archive open for writing: minizip's handle and the file functions it
// writes through, which must outlive it.
struct OpenArchive {
  zipFile handle;
  libext::VersionedArchiveFile* file;
  ArchiveRestore* restore;  // append 1 and 2 only; null otherwise
};

// Opens (append 0, 1 or 2) the archive at `path`, narrow or wide as `kind`
// says. Null handle and file when it cannot be opened; nothing is left open.
// Append 1 and 2 also keep what FinishArchive needs to undo the append; when
// that cannot be read or held, the open fails and the file is not written.
// `writing` says when the bytes reach the file (platform::ArchiveWriting).
OpenArchive OpenArchiveFile(const void* path, int append, platform::PathKind kind,
                            platform::ArchiveWriting writing = platform::ArchiveWriting::kEntryByEntry) noexcept;

// zipOpenNewFileInZip4_64 with the local header's version taken from the
// process-wide settings, and without the flagBase bits of kFlagsNotHonoured. Deflate parameters zlib refuses give zlib's code
// (after finishing an open entry) and write nothing. When `info` has no DOS date, its calendar fields are
// packed here with 32-bit arithmetic, so the date written does not depend on
// the width of the zip library's longs.
int OpenEntry(const OpenArchive& archive, const char* name, const zip_fileinfo& info, const void* extraLocal,
              uInt extraLocalLength, const void* extraGlobal, uInt extraGlobalLength, const char* comment,
              int method, int level, int raw, int windowBits, int memLevel, int strategy, const char* password,
              uLong crcForCrypting, uLong versionMadeBy, uLong flagBase, int zip64) noexcept;

// The language-encoding flag (bit 11) for an entry of this name and comment
// (each up to its first zero byte; null is empty): set when either holds
// more than ASCII and both are UTF-8, so readers show the names as written
// instead of guessing a code page; 0 otherwise.
uLong UTF8FlagFor(const char* name, const char* comment) noexcept;

// The version-made-by value an entry the writer flags as UTF-8 carries
// instead of 0 (MS-DOS): Info-ZIP's unzip takes any name from an MS-DOS
// system for the OEM code page, flag or not, and would show UTF-8 names
// garbled. NTFS (11) names the same attributes without that reading.
constexpr uLong kMadeByForUTF8Names = 0x0B00;

// Hands `length` bytes to the open entry (in pieces minizip's counts hold);
// false when writing fails. A BlockSink, `archive` being the zipFile.
bool WriteToEntry(void* archive, const uint8_t* bytes, size_t length) noexcept;

// Closes the open entry without a central record, so that the archive does
// not list it: its bytes stay in the file as space no entry uses. For an
// entry whose data could not all be read or written. The result is
// minizip's status of the failed close.
int AbandonEntry(const OpenArchive& archive) noexcept;

// Finishes an open entry, then writes the central directory and closes the
// file; frees the archive's file functions. The central directory is written
// even when finishing the last entry failed, so the entries before it stay
// readable; that failure is then the result. A null comment keeps the
// comment an added-to archive had. When the central directory of an archive
// opened with append 1 or 2 cannot be written (a full disk), the file is put
// back exactly as it was at the open: cut where the new entries began, and
// the old directory and end records written there again; the result is
// still the failure.
int FinishArchive(OpenArchive* archive, const char* comment) noexcept;

}  // namespace zipwrite

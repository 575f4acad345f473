// What the plugin takes from the operating system. The plugin's code calls
// the system only through this interface, so the Linux and Windows builds
// differ only in platform/posix and platform/windows.
//
// Narrow paths are the system's narrow text: UTF-8 on POSIX, Windows Latin-1
// on Windows. Wide paths are NUL-terminated UTF-16.
#pragma once

#include <cstdint>
#include <cstdio>

struct zlib_filefunc64_def_s;

namespace platform {

// Zero-filled block from the process heap; null when size <= 0 or on failure.
void* HeapAllocZeroed(int64_t size) noexcept;
// Releases a block from HeapAllocZeroed; null is ignored.
void HeapFree(void* block) noexcept;

// A block of the C library's heap for a result whose size is not known in
// advance: grows or shrinks `block` (null: a new block) to `size` bytes, in
// place or remapped rather than copied where the library can. Not
// zero-filled. Null on failure, with `block` still valid. Released by
// GrowableFree; null is ignored.
void* GrowableResize(void* block, size_t size) noexcept;
void GrowableFree(void* block) noexcept;

// Test hook: the Nth later HeapAllocZeroed or GrowableResize call (1 = the
// next one) fails, and so does every one after it until the hook is set
// again; 0 turns it off.
void FailHeapAllocationAt(int64_t n) noexcept;

// Opens a file by wide path with the runtime's buffered stream, letting other
// openers read it (not write) at the same time. Null on failure.
FILE* OpenWide(const char16_t* path, const char* mode) noexcept;

// True where narrow paths are UTF-8 (POSIX); false where they are Windows
// Latin-1 (Windows).
bool NarrowTextIsUTF8() noexcept;

// True where paths longer than 260 units need the "\\?\" prefix (Windows).
bool UsesLongPathPrefix() noexcept;

// The last-write time of the file at `path`, in local time, as a DOS
// date/time value (date << 16 | time). False when the file is not found or a
// conversion fails.
bool FileModifiedDosTime(const char* path, uint32_t* dosDateTime) noexcept;

// Sets the file's last-write (and, where the system has one, creation) time
// to the DOS date/time `dosDateTime` taken as local time. Failures are
// ignored.
void SetFileDosTime(const char* path, uint32_t dosDateTime) noexcept;

// Makes `path` the process's current directory. False on failure.
bool ChangeDirectory(const char* path) noexcept;

enum class MakeDirectoryResult { Made, Exists, ParentMissing, Failed };
// Creates one directory.
MakeDirectoryResult MakeDirectory(const char* path) noexcept;

// A temporary file open for reading and writing in binary mode, created
// atomically, private to the process and removed when closed. Null on failure.
FILE* OpenTemporaryFile() noexcept;

// Which path text an archive file-function table takes.
enum class PathKind { Narrow, Wide };
// Fills minizip's 64-bit file-function table for archive files: opened for
// reading and writing, created or truncated for create mode and required to
// exist otherwise, for reading opened shared-read; 64-bit positions.
void FillArchiveFileFunctions(zlib_filefunc64_def_s* table, PathKind kind) noexcept;

}  // namespace platform

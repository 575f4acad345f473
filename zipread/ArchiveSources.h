// Where the zip reader's archives come from: a host string, a MemoryBlock, or
// a file with the archive starting at a byte offset. Each source is a table
// of minizip file operations (the 32-bit layout); minizip hands the host
// value it was opened with, unchanged, to the table's open operation.
// Every source is read-only.
#pragma once

#include <cstdint>

#include "ioapi.h"

namespace zipread {

// Open operations take the HostString, the MemoryBlock HostObject and the
// FolderItem HostObject respectively as their path argument, and ignore the
// mode. A memory source keeps its string or MemoryBlock locked, without
// copying it, until it is closed.
extern const zlib_filefunc_def StringSourceFunctions;
extern const zlib_filefunc_def MemoryBlockSourceFunctions;
extern const zlib_filefunc_def OffsetFileSourceFunctions;

// The byte offset in its file at which the next offset archive starts. The
// offset constructor of UnZipKVR stores it just before opening; the open
// operation of OffsetFileSourceFunctions copies it. Never reset.
extern int64_t PendingArchiveOffset;

}  // namespace zipread

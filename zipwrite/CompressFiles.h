// Batch compression: ZipKVR's shared method CompressFiles and the engine
// beneath it, which works on narrow paths.
#pragma once

#include <cstdint>
#include <cstdio>

#include "plugin/HostABI.h"

namespace zipwrite {

// "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files()
// as string, Overwrite as Integer = 0, Password as string = "",
// CompressionLevel as Integer = 9, byref ErrorMessage as string) as Integer".
// Relative names in files() and a relative archive path are taken relative
// to SourceFolder when it is given, to the current folder otherwise; the
// current folder is never changed. Returns 0, or the status of the last file that
// failed, or the failure to finish the archive; ErrorMessage gets the line
// of that failure, otherwise the last progress line.
RBInteger CompressFiles(HostObject zipFile, HostObject sourceFolder, HostArray files, RBInteger overwrite,
                        HostString password, RBInteger compressionLevel, HostString* errorMessage) noexcept;

// Puts `count` files into the archive at `archivePath` (".zip" appended when
// the path holds no "."): mode 0 leaves an existing archive alone, 2 adds to
// one, anything else creates or replaces it. Relative paths are taken
// relative to `folder` (null: the current folder). Level 0 stores, others
// deflate. Entry names are the list names made safe for readers, as Info-ZIP
// stores them; with `stripDirectories` nonzero only their last component.
// `password` null means no encryption. A file that cannot be read, the
// archive itself among them, adds no entry; empty list names are passed
// over. Writes its lines to the batch message buffer.
int32_t CompressFileList(int32_t mode, int32_t level, int32_t stripDirectories, const char* password,
                         const char* folder, const char* archivePath, const char* const* names,
                         int32_t count) noexcept;

// The CRC-32 of the open file `in`, read from its start through `buffer`;
// leaves the file at its start and writes the "file %s crc %lx" line
// with `name`.
uint32_t FileCrc32(FILE* in, const char* name, unsigned char* buffer, size_t bufferSize) noexcept;

}  // namespace zipwrite

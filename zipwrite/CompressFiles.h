// Batch compression: ZipKVR's shared method CompressFiles and the engine
// beneath it, which works on narrow paths.
#pragma once

#include <cstdint>

#include "plugin/HostABI.h"

namespace zipwrite {

// "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files()
// as string, Overwrite as Integer = 0, Password as string = "",
// CompressionLevel as Integer = 9, byref ErrorMessage as string) as Integer".
// Changes the process's current directory to SourceFolder (when given) and
// leaves it there. Returns the status of the last file; ErrorMessage gets the
// last progress or error line.
RBInteger CompressFiles(HostObject zipFile, HostObject sourceFolder, HostArray files, RBInteger overwrite,
                        HostString password, RBInteger compressionLevel, HostString* errorMessage) noexcept;

// Puts `count` files into the archive at `archivePath` (".zip" appended when
// the path holds no "."): mode 0 leaves an existing archive alone, 2 adds to
// one, anything else creates or replaces it. Level 0 stores, others deflate.
// With `stripDirectories` nonzero each entry is named after the last
// component of its name. `password` null means no encryption.
// Writes its lines to the batch message buffer.
int32_t CompressFileList(int32_t mode, int32_t level, int32_t stripDirectories, const char* password,
                         const char* archivePath, const char* const* names, int32_t count) noexcept;

// The CRC-32 of the file `name` (0 when it cannot be opened), read through
// `buffer`; writes the "file %s crc %lx" line.
uint32_t FileCrc32(const char* name, unsigned char* buffer, size_t bufferSize) noexcept;

}  // namespace zipwrite

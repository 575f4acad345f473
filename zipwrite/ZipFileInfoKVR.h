// What ZipFileInfoKVR gives the archive writer.
#pragma once

#include "plugin/HostABI.h"
#include "zip.h"

namespace zipwrite {

// The zip library's entry record for a ZipFileInfoKVR instance: the low 32
// bits of Second, Minute, Hour, Day, Month (zero-based), Year, DosDate,
// InternalFileAttributes and ExternalFileAttributes, copied unconverted.
// Nil gives the all-zero record.
zip_fileinfo ReadEntryInfo(HostObject info) noexcept;

}  // namespace zipwrite

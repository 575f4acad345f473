// The members ZLibCompressKVR, ZLibDecompressKVR and GZipFileKVR register
// alike: the Adler32 and CRC32 methods and the read-only Version property.
// They ignore the instance and touch no instance record.
#pragma once

#include <cstdint>

#include "plugin/Help.h"
#include "plugin/HostABI.h"
#include "plugin/Registry.h"

namespace zstream {

uint32_t SharedAdler32(HostObject self, uint32_t start, HostString data) noexcept;
uint32_t SharedCRC32(HostObject self, uint32_t start, HostString data) noexcept;
HostString SharedVersion(HostObject self, RBInteger param) noexcept;

// The descriptions of the three members, for the classes' help tables.
extern const plugin::HelpTable kSharedMembersHelp;

}  // namespace zstream

// Rows for a class's method table and property table.
#define KVR_SHARED_CHECKSUM_METHODS                                                                   \
  {.function = KVR_PROC(zstream::SharedAdler32),                                                      \
   .declaration = "Adler32(start as UInt32, data as string) as UInt32",                               \
   .flags = kMethodFlags},                                                                            \
  {                                                                                                   \
    .function = KVR_PROC(zstream::SharedCRC32),                                                       \
    .declaration = "CRC32(start as UInt32, data as string) as UInt32", .flags = kMethodFlags          \
  }
#define KVR_SHARED_VERSION_PROPERTY                                                                   \
  {                                                                                                   \
    .name = "Version", .type = "String", .flags = kPropertyFlags,                                     \
    .getter = KVR_PROC(zstream::SharedVersion)                                                        \
  }

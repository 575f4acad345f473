// The members ZLibCompressKVR, ZLibDecompressKVR and GZipFileKVR register
// alike: the Adler32 and CRC32 methods and the read-only Version property.
// They ignore the instance and touch no instance record.
#pragma once

#include <cstdint>

#include "plugin/HostABI.h"
#include "plugin/Registry.h"

namespace zstream {

// To checksum data in pieces, pass each result as the start of the next call. The first start must
// be 1: "a" then gives 0x00620062, whereas starting from 0 gives 0x00610061. A nil string answers
// 1 whatever start was, so a nil piece in the middle of a run loses the running value.
uint32_t SharedAdler32(HostObject self, uint32_t start, HostString data) noexcept;
// The first start here is 0, not 1 as for Adler32. "1234" from 0 and then "56789" from that result
// gives 0xCBF43926, the same as "123456789" in one call.
uint32_t SharedCRC32(HostObject self, uint32_t start, HostString data) noexcept;
// The text comes from zlibVersion, so it names the library that is linked in, not the header
// compiled against. The length is measured first: "1.2.13" is passed on as 6 bytes.
HostString SharedVersion(HostObject self, RBInteger param) noexcept;

}  // namespace zstream

// Rows for a class's method table and property table.
#define KVR_SHARED_CHECKSUM_METHODS                                                                            \
  {.function = KVR_PROC(zstream::SharedAdler32),                                                               \
   .declaration = KVR_DESCRIBED("Adler32(start as UInt32, data as string) as UInt32",                          \
                                 "The Adler-32 checksum of a string's bytes, continuing from start; the same as " \
                                 "`Adler32StringKVR`.\n"                                                       \
                                 "@param start 1 for the first piece; the previous result for each further piece.\n" \
                                 "@param data The bytes to add.\n"                                             \
                                 "@returns The checksum so far. A nil string gives 1."),                       \
   .flags = kMethodFlags},                                                                                     \
  {.function = KVR_PROC(zstream::SharedCRC32),                                                                 \
   .declaration = KVR_DESCRIBED("CRC32(start as UInt32, data as string) as UInt32",                            \
                                 "The CRC-32 of a string's bytes, continuing from start; the same as "         \
                                 "`CRC32StringKVR`.\n"                                                         \
                                 "@param start 0 for the first piece; the previous result for each further piece.\n" \
                                 "@param data The bytes to add.\n"                                             \
                                 "@returns The CRC-32 so far. A nil string gives 0."),                         \
   .flags = kMethodFlags}
// A row of its own because it belongs in a property table, at a place each class chooses. It ends
// without a comma, so the table adds one. With no setter in the row, the property is read-only.
#define KVR_SHARED_VERSION_PROPERTY                                                                            \
  {.name = KVR_DESCRIBED("Version", "The version of zlib inside the plugin, for instance \"1.2.13\"."),        \
   .type = "String",                                                                                           \
   .flags = kPropertyFlags,                                                                                    \
   .getter = KVR_PROC(zstream::SharedVersion)}

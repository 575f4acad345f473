#include "zstream/SharedMembers.h"

#include <zlib.h>

#include <cstring>

#include "plugin/HostValues.h"
#include "zstream/Crc32.h"

namespace zstream {

// The checksums run over the string's bytes as stored; a nil string gives
// zlib no buffer, which answers the checksum's initial value. The whole
// length is passed, so strings of 4 GiB or more are not cut to 32 bits.
uint32_t SharedAdler32(HostObject, uint32_t start, HostString data) noexcept {
  plugin::HostBytes bytes(data);
  return static_cast<uint32_t>(adler32_z(start, data ? bytes.data() : Z_NULL, static_cast<z_size_t>(bytes.length())));
}

uint32_t SharedCRC32(HostObject, uint32_t start, HostString data) noexcept {
  plugin::HostBytes bytes(data);
  return zstream::Crc32(start, data ? bytes.data() : nullptr, static_cast<size_t>(bytes.length()));
}

HostString SharedVersion(HostObject, RBInteger) noexcept {
  const char* v = zlibVersion();
  return plugin::MakeHostString(v, static_cast<int64_t>(std::strlen(v)), kEncodingASCII);
}

}  // namespace zstream

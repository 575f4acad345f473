// The value classes that carry entry information and saved places out of
// the zip reader and back in.
#pragma once

#include "plugin/HostABI.h"
#include "unzip.h"

namespace zipread {

// A new UnZipFileInfoKVR holding `info` (owned), or null when the host makes
// none.
HostObject MakeEntryInfo(const unz_file_info64& info) noexcept;

// A new UnZipFilePositionKVR holding `place` (owned), or null when the host
// makes none.
HostObject MakeEntryPosition(const unz64_file_pos& place) noexcept;

// The place an UnZipFilePositionKVR holds; both members 0 for nil.
unz64_file_pos ReadEntryPosition(HostObject position) noexcept;

}  // namespace zipread

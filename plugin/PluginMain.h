#pragma once

#include "plugin/HostABI.h"

namespace plugin {
// The definition version for a host of the given REALGetRBVersion value.
uint32_t DefinitionVersionFor(double hostVersion) noexcept;
// An instance data size rounded up to a multiple of 16, as registered.
size_t RoundedDataSize(size_t size) noexcept;
}  // namespace plugin

// The library's only export. The host calls it once with its resolver.
extern "C" void REALPluginMain(HostResolver resolver);

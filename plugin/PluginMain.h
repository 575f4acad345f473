#pragma once

#include "plugin/HostABI.h"

namespace plugin {
// The definition version for a host of the given REALGetRBVersion value.
uint32_t DefinitionVersionFor(double hostVersion) noexcept;
}  // namespace plugin

// The library's only export. The host calls it once with its resolver.
extern "C" void REALPluginMain(HostResolver resolver);

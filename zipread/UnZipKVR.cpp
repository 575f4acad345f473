// UnZipKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct UnZipKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition UnZipKVRClass = {
    .version = kDefinitionVersion,
    .name = "UnZipKVR",
    .dataSize = sizeof(UnZipKVRRecord),
    .flags = kClassFlags,
};

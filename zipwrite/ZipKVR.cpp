// ZipKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct ZipKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition ZipKVRClass = {
    .version = kDefinitionVersion,
    .name = "ZipKVR",
    .dataSize = sizeof(ZipKVRRecord),
    .flags = kClassFlags,
};

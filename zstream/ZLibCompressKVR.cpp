// ZLibCompressKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct ZLibCompressKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition ZLibCompressKVRClass = {
    .version = kDefinitionVersion,
    .name = "ZLibCompressKVR",
    .dataSize = sizeof(ZLibCompressKVRRecord),
    .flags = kClassFlags,
};

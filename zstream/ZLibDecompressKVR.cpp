// ZLibDecompressKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct ZLibDecompressKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition ZLibDecompressKVRClass = {
    .version = kDefinitionVersion,
    .name = "ZLibDecompressKVR",
    .dataSize = sizeof(ZLibDecompressKVRRecord),
    .flags = kClassFlags,
};

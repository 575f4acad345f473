// UnZipFilePositionKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct UnZipFilePositionKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition UnZipFilePositionKVRClass = {
    .version = kDefinitionVersion,
    .name = "UnZipFilePositionKVR",
    .dataSize = sizeof(UnZipFilePositionKVRRecord),
    .flags = kClassFlags,
};

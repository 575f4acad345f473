// GZipFileKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct GZipFileKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition GZipFileKVRClass = {
    .version = kDefinitionVersion,
    .name = "GZipFileKVR",
    .dataSize = sizeof(GZipFileKVRRecord),
    .flags = kClassFlags,
};

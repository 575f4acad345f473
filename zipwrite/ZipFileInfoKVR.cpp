// ZipFileInfoKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct ZipFileInfoKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition ZipFileInfoKVRClass = {
    .version = kDefinitionVersion,
    .name = "ZipFileInfoKVR",
    .dataSize = sizeof(ZipFileInfoKVRRecord),
    .flags = kClassFlags,
};

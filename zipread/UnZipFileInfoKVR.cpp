// UnZipFileInfoKVR: registration records. Members arrive with the class's own work.

#include "plugin/Registry.h"

namespace {

struct UnZipFileInfoKVRRecord {
  RBInteger reserved;  // placeholder until the class gets its fields
};

}  // namespace

ClassDefinition UnZipFileInfoKVRClass = {
    .version = kDefinitionVersion,
    .name = "UnZipFileInfoKVR",
    .dataSize = sizeof(UnZipFileInfoKVRRecord),
    .flags = kClassFlags,
};

// Every definition record the plugin registers, in one place. Each class's
// records live in that class's file; REALPluginMain hands them to the host in
// the order below.
#pragma once

#include <cstdint>
#include <cstring>

#include "plugin/HostABI.h"

extern ClassDefinition ZipKVRClass;
extern ClassDefinition ZipFileInfoKVRClass;
extern ClassDefinition UnZipKVRClass;
extern ClassDefinition UnZipFileInfoKVRClass;
extern ClassDefinition UnZipFilePositionKVRClass;
extern ClassDefinition ZLibCompressKVRClass;
extern ClassDefinition GZipFileKVRClass;
extern ClassDefinition ZLibDecompressKVRClass;

// The eight global methods, in registration order.
extern MethodDefinition GlobalMethods[];
extern const size_t GlobalMethodCount;

namespace plugin {

// The instance record of `obj`, at the data offset the host wrote into `def`.
// The offset is read on every call.
template <typename Record>
Record* InstanceRecord(HostObject obj, const ClassDefinition& def) noexcept {
  return reinterpret_cast<Record*>(reinterpret_cast<char*>(obj) + def.forSystemUse);
}

// The initializer of every class: the whole instance record zero, which is
// each class's empty state. Nothing promises what the host leaves in new
// instance data.
template <ClassDefinition& Def>
void ClearRecord(HostObject self) noexcept {
  std::memset(InstanceRecord<char>(self, Def), 0, Def.dataSize);
}

// A routine accessor's parameter is the 32-bit value of the property's
// record; a host may pass it with anything in the bits above.
inline uint32_t AccessorParam(RBInteger param) noexcept { return static_cast<uint32_t>(param); }

}  // namespace plugin

// A routine as the host's records hold it. A macro, not a function, so that the
// tables stay constant-initialised data.
#define KVR_PROC(routine) reinterpret_cast<HostProc>(&(routine))

// The Strategy, Compression and Method constants ZipKVR and UnZipKVR both
// register, in their order.
#define KVR_COMPRESSION_CONSTANTS                                                                  \
  {.declaration = "StrategyDefault=0"}, {.declaration = "StrategyFiltered=1"},                     \
      {.declaration = "StrategyHuffmanOnly=2"}, {.declaration = "StrategyRLE=3"},                  \
      {.declaration = "StrategyFixed=4"}, {.declaration = "CompressionNo=0"},                      \
      {.declaration = "CompressionBestSpeed=1"}, {.declaration = "CompressionBestCompression=9"},  \
      {.declaration = "CompressionDefault=-1"}, {.declaration = "MethodNone=0"},                   \
      {.declaration = "MethodDeflated=8"}

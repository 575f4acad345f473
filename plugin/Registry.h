// Every definition record the plugin registers, in one place. Each class's
// records live in that class's file, one row per member; REALPluginMain hands
// them to the host in the order of KVR_CLASSES.
#pragma once

#include <cstdint>
#include <cstring>

#include "plugin/HostABI.h"

// The classes, in the order the host registers them. A class `Name` defines
// `ClassDefinition NameClass` in its own file; a new class adds that file and
// one entry here.
#define KVR_CLASSES(X)    \
  X(ZipKVR)               \
  X(ZipFileInfoKVR)       \
  X(UnZipKVR)             \
  X(UnZipFileInfoKVR)     \
  X(UnZipFilePositionKVR) \
  X(ZLibCompressKVR)      \
  X(GZipFileKVR)          \
  X(ZLibDecompressKVR)

#define KVR_DECLARE_CLASS(name) extern ClassDefinition name##Class;
KVR_CLASSES(KVR_DECLARE_CLASS)
#undef KVR_DECLARE_CLASS

// The eight global methods, in registration order.
extern MethodDefinition kGlobalMethods[];
extern const size_t kGlobalMethodCount;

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

// A registered text (a class name, a property name, a declaration) with its
// help text behind it, in the same literal: the host reads the text up to its
// zero byte, the help pages read on past the zero and a record separator
// (plugin/Help.h). So each row carries its declaration, its routine and its
// description, and the descriptions travel in the records the plugin
// registers. The help text's form is described in plugin/Help.h.
#define KVR_DESCRIBED(text, help) text "\0\x1E" help

// The Strategy, Compression and Method constants ZipKVR and UnZipKVR both
// register, in their order.
#define KVR_COMPRESSION_CONSTANTS                                                                                \
  {.declaration = KVR_DESCRIBED("StrategyDefault=0", "Deflate strategy: the default.")},                          \
      {.declaration = KVR_DESCRIBED("StrategyFiltered=1", "Deflate strategy for data from a filter or predictor.")}, \
      {.declaration = KVR_DESCRIBED("StrategyHuffmanOnly=2",                                                      \
                                    "Deflate strategy: Huffman coding only, no string matching.")},               \
      {.declaration = KVR_DESCRIBED("StrategyRLE=3",                                                              \
                                    "Deflate strategy: matches limited to distance one (run-length encoding).")}, \
      {.declaration = KVR_DESCRIBED("StrategyFixed=4", "Deflate strategy: fixed Huffman codes only.")},            \
      {.declaration = KVR_DESCRIBED("CompressionNo=0", "Level 0: store without compressing.")},                    \
      {.declaration = KVR_DESCRIBED("CompressionBestSpeed=1", "Level 1: fastest compression.")},                   \
      {.declaration = KVR_DESCRIBED("CompressionBestCompression=9", "Level 9: smallest output.")},                 \
      {.declaration = KVR_DESCRIBED("CompressionDefault=-1", "Level -1: zlib's default (6).")},                    \
      {.declaration = KVR_DESCRIBED("MethodNone=0", "Method 0: stored.")},                                         \
      {.declaration = KVR_DESCRIBED("MethodDeflated=8", "Method 8: deflated.")}

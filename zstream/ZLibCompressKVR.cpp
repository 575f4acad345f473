// ZLibCompressKVR: a deflate stream in the zlib format that Xojo code drives
// piece by piece. Each stream member is one deflate call; the members shared
// with the decompressor are in ZLibStream.

#include <zlib.h>

#include <climits>
#include <iterator>

#include "plugin/Help.h"
#include "plugin/Registry.h"
#include "zstream/SharedMembers.h"
#include "zstream/ZLibStream.h"

namespace {

using zstream::ZLibStreamRecord;

ZLibStreamRecord* Rec(HostObject self) noexcept { return zstream::Record<ZLibCompressKVRClass>(self); }

// One deflate call with `flush`, unless there is no buffer to write into.
void Deflate(ZLibStreamRecord* r, int flush) noexcept {
  if (!zstream::PrepareCall(r)) return;
  r->Error = deflate(&r->Stream, flush);
}

void ProcessZip(HostObject self, RBBoolean flushOutput) noexcept {
  Deflate(Rec(self), flushOutput ? Z_SYNC_FLUSH : Z_NO_FLUSH);
}

void ProcessFinish(HostObject self) noexcept { Deflate(Rec(self), Z_FINISH); }

// Finishes the stream, then ends it. A finish that cannot complete (the
// output buffer is full) leaves the stream open for GetOutput and another
// EndZip.
void EndZip(HostObject self) noexcept {
  ZLibStreamRecord* r = Rec(self);
  if (!zstream::PrepareCall(r)) return;
  const int finished = deflate(&r->Stream, Z_FINISH);
  if (finished != Z_OK && finished != Z_STREAM_END) {
    r->Error = finished;
    return;
  }
  r->Error = deflateEnd(&r->Stream);
}

void InitZip(HostObject self, RBInteger level) noexcept {
  ZLibStreamRecord* r = Rec(self);
  zstream::PrepareInit(r, deflateEnd);
  // A level beyond int is invalid, not a level to cut down to 32 bits.
  const int lvl = level < INT_MIN || level > INT_MAX ? INT_MAX : static_cast<int>(level);
  r->Error = deflateInit(&r->Stream, lvl);
}

PropertyDefinition kProperties[] = {
    KVR_ZSTREAM_OUTPUT_BUFFER_SIZE_PROPERTY,
    {.name = "TotalInput", .type = "Integer", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalInputGetter<ZLibCompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalInputSetter<ZLibCompressKVRClass>)},
    {.name = "TotalOutput", .type = "Integer", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalOutputGetter<ZLibCompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalOutputSetter<ZLibCompressKVRClass>)},
    KVR_ZSTREAM_ERROR_PROPERTY,
    KVR_SHARED_VERSION_PROPERTY,  // before ErrorMessage in this class
    {.name = "ErrorMessage", .type = "String", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::ErrorMessageGetter<ZLibCompressKVRClass>)},
    {.name = "CRC", .type = "UInt32", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::CRCGetter<ZLibCompressKVRClass>)},
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(zstream::ConstructorRoutine<ZLibCompressKVRClass>),
     .declaration = "Constructor(BufferSize as integer=20000)", .flags = kMethodFlags},
    {.function = KVR_PROC((zstream::CloseRoutine<ZLibCompressKVRClass, deflateEnd>)), .declaration = "Close",
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessZip), .declaration = "ProcessZip(Flush as boolean=false)", .flags = kMethodFlags},
    {.function = KVR_PROC(EndZip), .declaration = "EndZip", .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessFinish), .declaration = "ProcessFinish", .flags = kMethodFlags},
    {.function = KVR_PROC(InitZip), .declaration = "InitZip(level as integer)", .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputStringRoutine<ZLibCompressKVRClass>),
     .declaration = "SetInput(data as string) as boolean", .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputBlockRoutine<ZLibCompressKVRClass>),
     .declaration = "SetInput(data as MemoryBlock) as boolean", .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::GetOutputRoutine<ZLibCompressKVRClass>), .declaration = "GetOutput as string",
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::InputAvailRoutine<ZLibCompressKVRClass>), .declaration = "InputAvail as integer",
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::OutputSizeRoutine<ZLibCompressKVRClass>), .declaration = "OutputSize as integer",
     .flags = kMethodFlags},
    KVR_SHARED_CHECKSUM_METHODS,
};

}  // namespace

ClassDefinition ZLibCompressKVRClass = {
    .version = kDefinitionVersion,
    .name = "ZLibCompressKVR",
    .dataSize = sizeof(ZLibStreamRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<ZLibCompressKVRClass>),
    .finalizer = KVR_PROC((zstream::CloseRoutine<ZLibCompressKVRClass, deflateEnd>)),
    .properties = kProperties,
    .propertyCount = std::size(kProperties),
    .methods = kMethods,
    .methodCount = std::size(kMethods),
    .constants = zstream::Constants,
    .constantCount = zstream::kConstantCount,
    .flags = kClassFlags,
};

namespace {

const plugin::MemberHelp kHelp[] = {
    {"", "Compresses a zlib stream piece by piece: SetInput, ProcessZip and GetOutput as often as needed, then "
         "ProcessFinish and GetOutput until Error is kSTREAM_END."},
    {"InitZip(level as integer)", "Starts a stream at compression level 0 to 9, or -1 for the default."},
    {"ProcessZip(Flush as boolean=false)", "One compression step over the held input; Flush = true flushes to a byte boundary."},
    {"ProcessFinish", "One finishing step: compresses what is left and ends the stream."},
    {"SetInput(data as MemoryBlock) as boolean", "Holds the bytes of a MemoryBlock as the next input."},
};

}  // namespace

extern const plugin::HelpTable ZLibCompressKVRHelp = KVR_HELP_TABLE("ZLibCompressKVR", kHelp, &zstream::kStreamHelp);

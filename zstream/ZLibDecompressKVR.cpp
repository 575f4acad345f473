// ZLibDecompressKVR: an inflate stream in the zlib format that Xojo code
// drives piece by piece. Each stream member is one inflate call; the members
// shared with the compressor are in ZLibStream.

#include <zlib.h>

#include <iterator>

#include "plugin/Help.h"
#include "plugin/Registry.h"
#include "zstream/SharedMembers.h"
#include "zstream/ZLibStream.h"

namespace {

using zstream::ZLibStreamRecord;

ZLibStreamRecord* Rec(HostObject self) noexcept { return zstream::Record<ZLibDecompressKVRClass>(self); }

void ProcessZip(HostObject self, RBBoolean flushOutput) noexcept {
  ZLibStreamRecord* r = Rec(self);
  if (!zstream::PrepareCall(r)) return;
  r->Error = inflate(&r->Stream, flushOutput ? Z_SYNC_FLUSH : Z_NO_FLUSH);
}

// inflateEnd touches neither input nor output, so it needs no buffer; after
// Close the stream is already ended and this answers Z_STREAM_ERROR.
void EndZip(HostObject self) noexcept {
  ZLibStreamRecord* r = Rec(self);
  r->Error = inflateEnd(&r->Stream);
}

void InitZip(HostObject self) noexcept {
  ZLibStreamRecord* r = Rec(self);
  zstream::PrepareInit(r, inflateEnd);
  r->Error = inflateInit(&r->Stream);
}

PropertyDefinition kProperties[] = {
    KVR_ZSTREAM_OUTPUT_BUFFER_SIZE_PROPERTY,
    {.name = "TotalInput", .type = "Integer", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalInputGetter<ZLibDecompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalInputSetter<ZLibDecompressKVRClass>)},
    {.name = "TotalOutput", .type = "Integer", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalOutputGetter<ZLibDecompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalOutputSetter<ZLibDecompressKVRClass>)},
    KVR_ZSTREAM_ERROR_PROPERTY,
    {.name = "ErrorMessage", .type = "String", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::ErrorMessageGetter<ZLibDecompressKVRClass>)},
    KVR_SHARED_VERSION_PROPERTY,
    {.name = "CRC", .type = "UInt32", .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::CRCGetter<ZLibDecompressKVRClass>)},
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(zstream::ConstructorRoutine<ZLibDecompressKVRClass>),
     .declaration = "Constructor(BufferSize as integer=20000)", .flags = kMethodFlags},
    {.function = KVR_PROC((zstream::CloseRoutine<ZLibDecompressKVRClass, inflateEnd>)), .declaration = "Close",
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessZip), .declaration = "ProcessZip(Flush as boolean=false)", .flags = kMethodFlags},
    {.function = KVR_PROC(EndZip), .declaration = "EndZip", .flags = kMethodFlags},
    {.function = KVR_PROC(InitZip), .declaration = "InitZip", .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputStringRoutine<ZLibDecompressKVRClass>),
     .declaration = "SetInput(data as string) as boolean", .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputBlockRoutine<ZLibDecompressKVRClass>),
     .declaration = "SetInput(data as Memoryblock) as boolean", .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::GetOutputRoutine<ZLibDecompressKVRClass>), .declaration = "GetOutput as string",
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::InputAvailRoutine<ZLibDecompressKVRClass>),
     .declaration = "InputAvail as integer", .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::OutputSizeRoutine<ZLibDecompressKVRClass>),
     .declaration = "OutputSize as integer", .flags = kMethodFlags},
    KVR_SHARED_CHECKSUM_METHODS,
};

}  // namespace

ClassDefinition ZLibDecompressKVRClass = {
    .version = kDefinitionVersion,
    .name = "ZLibDecompressKVR",
    .dataSize = sizeof(ZLibStreamRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<ZLibDecompressKVRClass>),
    .finalizer = KVR_PROC((zstream::CloseRoutine<ZLibDecompressKVRClass, inflateEnd>)),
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
    {"", "Decompresses a zlib stream piece by piece: SetInput, then ProcessZip and GetOutput until Error is kSTREAM_END."},
    {"InitZip", "Starts a stream."},
    {"ProcessZip(Flush as boolean=false)", "One decompression step over the held input."},
    {"SetInput(data as Memoryblock) as boolean", "Holds the bytes of a MemoryBlock as the next input."},
};

}  // namespace

extern const plugin::HelpTable ZLibDecompressKVRHelp = KVR_HELP_TABLE("ZLibDecompressKVR", kHelp, &zstream::kStreamHelp);

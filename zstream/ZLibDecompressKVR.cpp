// ZLibDecompressKVR: an inflate stream in the zlib format that Xojo code
// drives piece by piece. Each stream member is one inflate call; the members
// shared with the compressor are in ZLibStream.

#include <zlib.h>

#include <iterator>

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
    {.name = KVR_DESCRIBED("TotalInput",
                           "Bytes of input consumed so far; may be set (zlib counts on from the new value)."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalInputGetter<ZLibDecompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalInputSetter<ZLibDecompressKVRClass>)},
    {.name = KVR_DESCRIBED("TotalOutput", "Bytes of output produced so far; may be set."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalOutputGetter<ZLibDecompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalOutputSetter<ZLibDecompressKVRClass>)},
    KVR_ZSTREAM_ERROR_PROPERTY,
    {.name = KVR_DESCRIBED("ErrorMessage", "zlib's message for the last error, or empty."),
     .type = "String",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::ErrorMessageGetter<ZLibDecompressKVRClass>)},
    KVR_SHARED_VERSION_PROPERTY,
    {.name = KVR_DESCRIBED("CRC", "The stream's check value (Adler-32 of the uncompressed data)."),
     .type = "UInt32",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::CRCGetter<ZLibDecompressKVRClass>)},
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(zstream::ConstructorRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("Constructor(BufferSize as integer=20000)",
                                  "Allocates the output buffer of BufferSize bytes."),
     .flags = kMethodFlags},
    {.function = KVR_PROC((zstream::CloseRoutine<ZLibDecompressKVRClass, inflateEnd>)),
     .declaration = KVR_DESCRIBED("Close", "Releases the input and the output buffer."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessZip),
     .declaration =
         KVR_DESCRIBED("ProcessZip(Flush as boolean=false)", "One decompression step over the held input."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(EndZip),
     .declaration = KVR_DESCRIBED("EndZip", "Ends the stream and frees zlib's state."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(InitZip),
     .declaration = KVR_DESCRIBED("InitZip", "Starts a stream."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputStringRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as string) as boolean", "Holds data as the next input."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputBlockRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as Memoryblock) as boolean",
                                  "Holds the bytes of a MemoryBlock as the next input."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::GetOutputRoutine<ZLibDecompressKVRClass>),
     .declaration =
         KVR_DESCRIBED("GetOutput as string", "Returns the output produced so far and empties the buffer."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::InputAvailRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("InputAvail as integer", "Bytes of the held input not yet consumed."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::OutputSizeRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("OutputSize as integer", "Bytes produced and not yet fetched with GetOutput."),
     .flags = kMethodFlags},
    KVR_SHARED_CHECKSUM_METHODS,
};

}  // namespace

ClassDefinition ZLibDecompressKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("ZLibDecompressKVR",
                          "Decompresses a zlib stream piece by piece: SetInput, then ProcessZip and GetOutput until "
                          "Error is kSTREAM_END."),
    .dataSize = sizeof(ZLibStreamRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<ZLibDecompressKVRClass>),
    .finalizer = KVR_PROC((zstream::CloseRoutine<ZLibDecompressKVRClass, inflateEnd>)),
    .properties = kProperties,
    .propertyCount = std::size(kProperties),
    .methods = kMethods,
    .methodCount = std::size(kMethods),
    .constants = zstream::kConstants,
    .constantCount = zstream::kConstantCount,
    .flags = kClassFlags,
};

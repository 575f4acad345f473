// ZLibCompressKVR: a deflate stream in the zlib format that Xojo code drives
// piece by piece. Each stream member is one deflate call; the members shared
// with the decompressor are in ZLibStream.

#include <zlib.h>

#include <climits>
#include <iterator>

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

// Finishes the stream, then ends it. zlib ends a stream it has begun to
// finish without complaint, so the stream is ended only once deflate has
// written all of it. deflate answers Z_OK to Z_FINISH only when it filled the
// buffer with output still to come: EndZip then answers Z_BUF_ERROR and
// leaves the stream open, and Xojo code calls GetOutput and EndZip again.
// Any other failure is reported as it is, the stream left open too.
void EndZip(HostObject self) noexcept {
  ZLibStreamRecord* r = Rec(self);
  if (!zstream::PrepareCall(r)) return;
  const int finished = deflate(&r->Stream, Z_FINISH);
  if (finished != Z_STREAM_END) {
    r->Error = finished == Z_OK ? Z_BUF_ERROR : finished;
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
    {.name = KVR_DESCRIBED("TotalInput",
                           "Bytes of input consumed so far; may be set (zlib counts on from the new value)."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalInputGetter<ZLibCompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalInputSetter<ZLibCompressKVRClass>)},
    {.name = KVR_DESCRIBED("TotalOutput", "Bytes of output produced so far; may be set."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalOutputGetter<ZLibCompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalOutputSetter<ZLibCompressKVRClass>)},
    KVR_ZSTREAM_ERROR_PROPERTY,
    KVR_SHARED_VERSION_PROPERTY,  // before ErrorMessage in this class
    {.name = KVR_DESCRIBED("ErrorMessage", "zlib's message for the last error, or empty."),
     .type = "String",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::ErrorMessageGetter<ZLibCompressKVRClass>)},
    {.name = KVR_DESCRIBED("CRC", "The stream's check value (Adler-32 of the uncompressed data)."),
     .type = "UInt32",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::CRCGetter<ZLibCompressKVRClass>)},
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(zstream::ConstructorRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("Constructor(BufferSize as integer=20000)",
                                  "Allocates the output buffer of BufferSize bytes."),
     .flags = kMethodFlags},
    {.function = KVR_PROC((zstream::CloseRoutine<ZLibCompressKVRClass, deflateEnd>)),
     .declaration = KVR_DESCRIBED("Close", "Releases the input and the output buffer."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessZip),
     .declaration = KVR_DESCRIBED("ProcessZip(Flush as boolean=false)",
                                  "One compression step over the held input; Flush "
                                  "= true flushes to a byte boundary."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(EndZip),
     .declaration = KVR_DESCRIBED("EndZip", "Ends the stream and frees zlib's state."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessFinish),
     .declaration = KVR_DESCRIBED("ProcessFinish",
                                  "One finishing step: compresses what is left "
                                  "and ends the stream."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(InitZip),
     .declaration = KVR_DESCRIBED("InitZip(level as integer)",
                                  "Starts a stream at compression level 0 to 9, or -1 "
                                  "for the default."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputStringRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as string) as boolean", "Holds data as the next input."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputBlockRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as MemoryBlock) as boolean",
                                  "Holds the bytes of a MemoryBlock as the next input."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::GetOutputRoutine<ZLibCompressKVRClass>),
     .declaration =
         KVR_DESCRIBED("GetOutput as string", "Returns the output produced so far and empties the buffer."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::InputAvailRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("InputAvail as integer", "Bytes of the held input not yet consumed."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::OutputSizeRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("OutputSize as integer", "Bytes produced and not yet fetched with GetOutput."),
     .flags = kMethodFlags},
    KVR_SHARED_CHECKSUM_METHODS,
};

}  // namespace

ClassDefinition ZLibCompressKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("ZLibCompressKVR",
                          "Compresses a zlib stream piece by piece: SetInput, ProcessZip and GetOutput as often as "
                          "needed, then ProcessFinish and GetOutput until Error is kSTREAM_END."),
    .dataSize = sizeof(ZLibStreamRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<ZLibCompressKVRClass>),
    .finalizer = KVR_PROC((zstream::CloseRoutine<ZLibCompressKVRClass, deflateEnd>)),
    .properties = kProperties,
    .propertyCount = std::size(kProperties),
    .methods = kMethods,
    .methodCount = std::size(kMethods),
    .constants = zstream::kConstants,
    .constantCount = zstream::kConstantCount,
    .flags = kClassFlags,
};

// What ZLibCompressKVR and ZLibDecompressKVR have in common: the instance
// record and the members that do not depend on the direction of the stream.
// The two classes keep their own tables and the members that call deflate or
// inflate; everything here takes the record and the class's end routine.
//
// Safety rules the shared members keep:
// - No zlib call that reads input or writes output is made on an object
//   without an output buffer (closed, or its Constructor failed): such calls
//   answer Z_STREAM_ERROR, so the stream cannot reach memory that Close
//   released.
// - Held input is handed to zlib at most 2^32-1 bytes at a time, so inputs of
//   4 GiB or more are consumed whole; InputAvail counts all of it.
// - A MemoryBlock given as input is checked before every zlib call; if its
//   bytes have moved or shrunk, the stream drops the rest of that input
//   rather than read released memory, and that call answers Z_STREAM_ERROR
//   without calling zlib.
// - Close ends the zlib stream, so no zlib state outlives the object.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "plugin/HostABI.h"
#include "plugin/HostValues.h"
#include "plugin/Registry.h"

namespace zstream {

struct ZLibStreamRecord {
  RBInteger OutputBufferSize;  // bytes of OutputBuffer as given to Constructor (standard getter)
  RBInteger Error;             // zlib status of the last stream call, sign-extended (standard accessors)
  z_stream Stream;             // the stream; default allocator (zalloc, zfree, opaque null before each init)
  plugin::HostBytes* InputHold;  // owned: view of the last SetInput value, keeps it locked; or null
  Bytef* OutputBuffer;         // owned: zero-filled heap block of OutputBufferSize bytes, or null
  const Bytef* InputEnd;       // end of the held input while the stream reads it, else null
  HostObject InputBlock;       // the MemoryBlock under InputHold (locked by the hold), else null
};

// Routines that end a stream: inflateEnd or deflateEnd.
using EndRoutine = int (*)(z_streamp);

// Where InitZip leaves input and output before the init call: no input, the
// whole buffer free. Also ends a stream still open (its state would leak).
void PrepareInit(ZLibStreamRecord* r, EndRoutine end) noexcept;
// Before each zlib call that may read input or write output: false (and
// Error = Z_STREAM_ERROR) when there is no output buffer or the held
// MemoryBlock was resized (its input is then dropped); otherwise tops up
// avail_in from the held input and returns true.
bool PrepareCall(ZLibStreamRecord* r) noexcept;

// Member bodies shared by both classes.
void Construct(ZLibStreamRecord* r, RBInteger bufferSize) noexcept;
void Close(ZLibStreamRecord* r, EndRoutine end) noexcept;
RBBoolean SetInput(ZLibStreamRecord* r, plugin::HostBytes view, HostObject block) noexcept;
HostString GetOutput(ZLibStreamRecord* r) noexcept;
RBInteger InputAvail(const ZLibStreamRecord* r) noexcept;
RBInteger OutputSize(const ZLibStreamRecord* r) noexcept;
HostString ErrorMessage(const ZLibStreamRecord* r) noexcept;

// The registered routines of those members, for the class `Def`.
template <ClassDefinition& Def>
ZLibStreamRecord* RecordOf(HostObject self) noexcept {
  return plugin::InstanceRecord<ZLibStreamRecord>(self, Def);
}
template <ClassDefinition& Def>
void ConstructorRoutine(HostObject self, RBInteger bufferSize) noexcept {
  Construct(RecordOf<Def>(self), bufferSize);
}
template <ClassDefinition& Def, EndRoutine End>
void CloseRoutine(HostObject self) noexcept {
  Close(RecordOf<Def>(self), End);
}
template <ClassDefinition& Def>
RBBoolean SetInputStringRoutine(HostObject self, HostString data) noexcept {
  return SetInput(RecordOf<Def>(self), plugin::HostBytes(data), nullptr);
}
template <ClassDefinition& Def>
RBBoolean SetInputBlockRoutine(HostObject self, HostObject data) noexcept {
  return SetInput(RecordOf<Def>(self), plugin::HostBytes(data), data);
}
template <ClassDefinition& Def>
HostString GetOutputRoutine(HostObject self) noexcept {
  return GetOutput(RecordOf<Def>(self));
}
template <ClassDefinition& Def>
RBInteger InputAvailRoutine(HostObject self) noexcept {
  return InputAvail(RecordOf<Def>(self));
}
template <ClassDefinition& Def>
RBInteger OutputSizeRoutine(HostObject self) noexcept {
  return OutputSize(RecordOf<Def>(self));
}
// Property accessors: (instance, param) and (instance, param, value).
template <ClassDefinition& Def>
RBInteger TotalInputGetter(HostObject self, RBInteger) noexcept {
  return static_cast<uint32_t>(RecordOf<Def>(self)->Stream.total_in);
}
template <ClassDefinition& Def>
void TotalInputSetter(HostObject self, RBInteger, RBInteger value) noexcept {
  RecordOf<Def>(self)->Stream.total_in = static_cast<uint32_t>(value);
}
template <ClassDefinition& Def>
RBInteger TotalOutputGetter(HostObject self, RBInteger) noexcept {
  return static_cast<uint32_t>(RecordOf<Def>(self)->Stream.total_out);
}
template <ClassDefinition& Def>
void TotalOutputSetter(HostObject self, RBInteger, RBInteger value) noexcept {
  RecordOf<Def>(self)->Stream.total_out = static_cast<uint32_t>(value);
}
template <ClassDefinition& Def>
HostString ErrorMessageGetter(HostObject self, RBInteger) noexcept {
  return ErrorMessage(RecordOf<Def>(self));
}
template <ClassDefinition& Def>
uint32_t CRCGetter(HostObject self, RBInteger) noexcept {
  return static_cast<uint32_t>(RecordOf<Def>(self)->Stream.adler);
}

}  // namespace zstream

#define KVR_ZSTREAM_ERROR_MESSAGE_HELP                                                                               \
    "zlib's text for the last error, for instance \"incorrect header check\"; \"\" when there is none.\n"

#define KVR_ZSTREAM_CONSTRUCTOR_HELP                                                                                 \
    "Makes the object with an output buffer of BufferSize bytes, reused for its whole life. The stream itself "      \
    "starts with `InitZip`.\n"                                                                                       \
    "@param BufferSize The size of the output buffer: 1 to 2147483647 bytes. Larger buffers mean fewer `GetOutput` " \
    "calls.\n"                                                                                                       \
    "@raises OutOfMemoryException \"Failed to allocate N bytes of memory for output buffer.\" (N the size given) "   \
    "when BufferSize is 0 or less, or when the memory cannot be had; the object then has no buffer and its stream "  \
    "steps answer `kSTREAM_ERROR`.\n"                                                                                \
    "@raises OutOfBoundsException when BufferSize is above 2147483647.\n"

#define KVR_ZSTREAM_CLOSE_HELP                                                                                       \
    "Lets go of the held input and frees the output buffer; the end of the object does the same. Call `EndZip` "     \
    "first to free zlib's state.\n"                                                                                  \
    "@note Afterwards the stream steps answer `kSTREAM_ERROR` and `GetOutput` returns \"\".\n"

#define KVR_ZSTREAM_GET_OUTPUT_HELP                                                                                  \
    "Returns the output produced since the last call and empties the buffer.\n"                                      \
    "@returns The produced bytes; \"\" when there are none.\n"

#define KVR_ZSTREAM_INPUT_AVAIL_HELP                                                                                 \
    "The number of bytes of the held input the stream has not consumed yet.\n"                                       \
    "@returns The count; 0 when it is time for the next `SetInput`.\n"

#define KVR_ZSTREAM_OUTPUT_SIZE_HELP                                                                                 \
    "The number of bytes produced and not yet fetched with `GetOutput`.\n"                                           \
    "@returns The count, which is what the next `GetOutput` returns.\n"

// Property rows both classes register.
#define KVR_ZSTREAM_OUTPUT_BUFFER_SIZE_PROPERTY                                                                \
  {.name = KVR_DESCRIBED("OutputBufferSize",                                                                   \
                        "The size of the output buffer in bytes, as given to the constructor. `GetOutput` never " \
                        "returns more than this at once."),                                                    \
   .type = "Integer",                                                                                          \
   .flags = kPropertyFlags,                                                                                    \
   .getter = KVR_STANDARD_ACCESSOR,                                                                            \
   .param = static_cast<int32_t>(offsetof(zstream::ZLibStreamRecord, OutputBufferSize))}
#define KVR_ZSTREAM_ERROR_PROPERTY                                                                             \
  {.name = KVR_DESCRIBED("Error",                                                                              \
                        "zlib's status after the last stream step: `kOK` (0), `kSTREAM_END` (1) when the stream is " \
                        "complete, or a negative code (`kSTREAM_ERROR`, `kDATA_ERROR`, `kMEM_ERROR`, `kBUF_ERROR`, " \
                        "...). Test it after every call; `ErrorMessage` holds zlib's text for an error.\n"     \
                        "@note `kBUF_ERROR` only means that the step could make no progress (no input left, or the " \
                        "output buffer full): give input or fetch output and go on."),                         \
   .type = "Integer",                                                                                          \
   .flags = kPropertyFlags,                                                                                    \
   .getter = KVR_STANDARD_ACCESSOR,                                                                            \
   .setter = KVR_STANDARD_ACCESSOR,                                                                            \
   .param = static_cast<int32_t>(offsetof(zstream::ZLibStreamRecord, Error))}

namespace zstream {
// The constants both classes register, in order. The count is a constant
// expression so that the class tables stay constant-initialised.
inline constexpr size_t kConstantCount = 30;
extern ConstantDefinition kConstants[kConstantCount];
}  // namespace zstream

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

// Same lookup as in the compressor, bound to this class's definition. Both classes keep a
// ZLibStreamRecord, so a change to that type affects the two alike.
ZLibStreamRecord* RecordOf(HostObject self) noexcept { return zstream::RecordOf<ZLibDecompressKVRClass>(self); }

void ProcessZip(HostObject self, RBBoolean flushOutput) noexcept {
  ZLibStreamRecord* r = RecordOf(self);
  // On false inflate is not called and Error is not set by this function.
  if (!zstream::PrepareCall(r)) return;
  // inflate delivers what it can either way, so the flag makes no practical difference to the
  // output. Deflate data can expand about 1032 times: 1000 bytes of input may need some 52 rounds
  // through a 20000-byte buffer. InputAvail at 0 does not mean the end, as zlib may still hold
  // output that did not fit. Bytes after the end of the stream are left unconsumed, so a loop must
  // also stop on Z_STREAM_END. The Adler-32 is compared only at the end, so earlier output is not
  // yet verified.
  r->Error = inflate(&r->Stream, flushOutput ? Z_SYNC_FLUSH : Z_NO_FLUSH);
}

// inflateEnd touches neither input nor output, so it needs no buffer; after
// Close the stream is already ended and this answers Z_STREAM_ERROR.
void EndZip(HostObject self) noexcept {
  ZLibStreamRecord* r = RecordOf(self);
  // inflateEnd answers Z_OK even for a stream cut short, and that overwrites the last step's
  // status. Xojo code must therefore look for kSTREAM_END before it calls EndZip. Output already
  // in the buffer is not touched.
  r->Error = inflateEnd(&r->Stream);
}

void InitZip(HostObject self) noexcept {
  ZLibStreamRecord* r = RecordOf(self);
  // inflateEnd is passed because the state in this record belongs to inflate. This comes before
  // inflateInit, which puts a new state pointer into Stream; an earlier state still there could no
  // longer be freed.
  zstream::PrepareInit(r, inflateEnd);
  // No input is looked at yet, so data in the wrong format shows up at the first ProcessZip. The
  // zlib header's first two bytes, read as one big-endian number, must divide by 31: 78 9C is
  // 30876, or 996 times 31, and passes. A gzip file's 1F 8B is 8075, which leaves 15, so it ends
  // in Z_DATA_ERROR.
  r->Error = inflateInit(&r->Stream);
}

// TotalInput and TotalOutput can be set in mid-stream without upsetting the decoding: the zlib
// trailer holds an Adler-32 and no length, and inflate does not check these counters against it.
// There is no CompressionThreads row, as inflating here runs on the caller's thread. Version
// stands after ErrorMessage in this table and before it in the compressor's.
PropertyDefinition kProperties[] = {
    KVR_ZSTREAM_OUTPUT_BUFFER_SIZE_PROPERTY,
    {.name = KVR_DESCRIBED("TotalInput",
                           "The number of bytes the stream has consumed since `InitZip`: compressed bytes for the "
                           "decompressor. Can be set (to 0, say); zlib counts on from the new value.\n"
                           "@note A 32-bit counter: it wraps at 4 GiB."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalInputGetter<ZLibDecompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalInputSetter<ZLibDecompressKVRClass>)},
    {.name = KVR_DESCRIBED("TotalOutput",
                           "The number of bytes the stream has produced since `InitZip`: decompressed bytes. Can "
                           "be set; zlib counts on from the new value.\n"
                           "@note A 32-bit counter: it wraps at 4 GiB."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalOutputGetter<ZLibDecompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalOutputSetter<ZLibDecompressKVRClass>)},
    KVR_ZSTREAM_ERROR_PROPERTY,
    {.name = KVR_DESCRIBED("ErrorMessage", KVR_ZSTREAM_ERROR_MESSAGE_HELP),
     .type = "String",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::ErrorMessageGetter<ZLibDecompressKVRClass>)},
    KVR_SHARED_VERSION_PROPERTY,
    {.name = KVR_DESCRIBED("CRC",
                           "The stream's check value, the Adler-32 of the uncompressed data produced so far; when "
                           "`Error` is `kNEED_DICT`, the Adler-32 of the dictionary the data asks for (1 right after "
                           "`InitZip`). The name says CRC, the value is an Adler-32."),
     .type = "UInt32",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::CRCGetter<ZLibDecompressKVRClass>)},
};

// There is no ProcessFinish row because the compressed data marks its own end, which ProcessZip
// reports as kSTREAM_END. No row supplies a preset dictionary either, so a stream that answers
// kNEED_DICT cannot be carried further through this class. As in the compressor's table, the
// doubled parentheses around CloseRoutine keep its comma from splitting the macro argument.
MethodDefinition kMethods[] = {
    {.function = KVR_PROC(zstream::ConstructorRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("Constructor(BufferSize as integer=20000)", KVR_ZSTREAM_CONSTRUCTOR_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC((zstream::CloseRoutine<ZLibDecompressKVRClass, inflateEnd>)),
     .declaration = KVR_DESCRIBED("Close", KVR_ZSTREAM_CLOSE_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessZip),
     .declaration = KVR_DESCRIBED("ProcessZip(Flush as boolean=false)",
                                  "One decompression step: zlib consumes as much of the held input and fills as "
                                  "much of the free output buffer as it can in one go.\n"
                                  "@param Flush True asks zlib to deliver all it can decode at once.\n"
                                  "@error `kOK` when progress was made; `kSTREAM_END` when the end of the stream "
                                  "has been decoded; `kBUF_ERROR` when there was nothing to do; `kDATA_ERROR` for "
                                  "data that is not a zlib stream or is damaged (`ErrorMessage` says how; every "
                                  "later step answers the same until `EndZip`); `kNEED_DICT` for a stream that "
                                  "needs a preset dictionary; `kSTREAM_ERROR` when no stream is started.\n"
                                  "@note Fetch the output with `GetOutput` whenever `OutputSize` is not 0, and call "
                                  "again while `InputAvail` is not 0."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(EndZip),
     .declaration = KVR_DESCRIBED("EndZip",
                                  "Ends the stream and frees zlib's state. `InitZip` can then start a new stream "
                                  "on the same object.\n"
                                  "@error `kOK` when the stream is ended; `kSTREAM_ERROR` when no stream was started "
                                  "or it was ended already."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(InitZip),
     .declaration = KVR_DESCRIBED("InitZip",
                                  "Starts a new stream, dropping any input held.\n"
                                  "@error `kOK`; `kMEM_ERROR` when zlib's state cannot be allocated."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputStringRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as string) as boolean",
                                  "Gives the stream its next piece of input. The string is read where it is, not "
                                  "copied, and kept until the next `SetInput`, `InitZip` or `Close`.\n"
                                  "@param data The bytes to decompress.\n"
                                  "@returns True when there is input (data is not empty).\n"
                                  "@note Input not yet consumed from the previous piece is dropped: give the next "
                                  "piece only when `InputAvail` is 0. Input given before `InitZip` is dropped too."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputBlockRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as Memoryblock) as boolean",
                                  "Gives the stream its next piece of input from a `MemoryBlock`: its whole "
                                  "contents, read where they are and kept until the next `SetInput`, `InitZip` or "
                                  "`Close`. Do not resize the block meanwhile.\n"
                                  "@param data The block to decompress.\n"
                                  "@returns True when there is input (data is neither nil nor empty).\n"
                                  "@note Give the next piece only when `InputAvail` is 0. A block resized while it "
                                  "is the input is let go: the next step answers `kSTREAM_ERROR`."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::GetOutputRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("GetOutput as string", KVR_ZSTREAM_GET_OUTPUT_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::InputAvailRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("InputAvail as integer", KVR_ZSTREAM_INPUT_AVAIL_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::OutputSizeRoutine<ZLibDecompressKVRClass>),
     .declaration = KVR_DESCRIBED("OutputSize as integer", KVR_ZSTREAM_OUTPUT_SIZE_HELP),
     .flags = kMethodFlags},
    KVR_SHARED_CHECKSUM_METHODS,
};

}  // namespace

// The initializer, record size and finalizer follow the compressor's pattern, but CloseRoutine
// must be instantiated with inflateEnd here, matching InitZip. The finalizer frees zlib's state
// when Xojo code drops the object without EndZip or Close. The example can loop on kOK alone
// because it gives all its input at once: its 26 bytes of text fit the buffer, so the first step
// already answers kSTREAM_END. Were the data cut short, a step without progress would answer
// kBUF_ERROR and end the loop too. Code that feeds several pieces must treat kBUF_ERROR as a call
// for more input.
ClassDefinition ZLibDecompressKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("ZLibDecompressKVR",
                          "Decompresses a zlib stream (RFC 1950) piece by piece, for streams too large to hold at "
                          "once or arriving over time.\n"
                          "\n"
                          "The stream runs through a fixed output buffer made by the constructor. Start with "
                          "`InitZip`. For each piece of compressed input: `SetInput`, then `ProcessZip` and "
                          "`GetOutput` until `InputAvail` is 0 and `OutputSize` is 0. The stream is complete when "
                          "`Error` is `kSTREAM_END`; then `EndZip`.\n"
                          "\n"
                          "zlib's status after each step is in `Error`, with its text in `ErrorMessage`; no step "
                          "raises an exception. For a whole string at once, `DecompressZLibKVR` is simpler. Gzip "
                          "files are read with `GZipFileKVR`.\n"
                          "@example\n"
                          "// Decompress a zlib stream held in a string, 64 KiB of output at a time.\n"
                          "Dim packed As String = CompressZLibKVR(\"Hello, Hello, Hello, Hello\")\n"
                          "Dim z As New ZLibDecompressKVR(65536)\n"
                          "Dim result As String\n"
                          "z.InitZip\n"
                          "Call z.SetInput(packed)\n"
                          "Do\n"
                          "  z.ProcessZip\n"
                          "  result = result + z.GetOutput\n"
                          "Loop Until z.Error <> ZLibDecompressKVR.kOK\n"
                          "If z.Error <> ZLibDecompressKVR.kSTREAM_END Then MsgBox \"Damaged data: \" + "
                          "z.ErrorMessage\n"
                          "z.EndZip\n"
                          "z.Close\n"
                          "@see ZLibCompressKVR, DecompressZLibKVR"),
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

// ZLibCompressKVR: a deflate stream in the zlib format that Xojo code drives
// piece by piece. Each stream member is one deflate call; the members shared
// with the decompressor are in ZLibStream.

#include <zlib.h>

#include <climits>
#include <iterator>

#include "plugin/Registry.h"
#include "zstream/SharedMembers.h"
#include "zstream/Workers.h"
#include "zstream/ZLibStream.h"

namespace {

using zstream::ZLibStreamRecord;

// The class definition passed as the template argument ties the shared lookup to this class. The
// definition reserves sizeof(ZLibStreamRecord) bytes per instance, so the type returned here and
// that dataSize must change together.
ZLibStreamRecord* RecordOf(HostObject self) noexcept { return zstream::RecordOf<ZLibCompressKVRClass>(self); }

// One deflate call with `flush`, unless there is no buffer to write into.
void Deflate(ZLibStreamRecord* r, int flush) noexcept {
  // On false nothing is compressed and this function leaves Error alone, so what Xojo code reads
  // there was not set by deflate in this step.
  if (!zstream::PrepareCall(r)) return;
  // deflate moves the input and output positions inside Stream, and that is how progress carries
  // over to the next call. There is no loop: the call stops when the input is used up or the
  // output buffer is full, and Xojo code has to fetch and call again. With a 20000-byte buffer,
  // one step yields at most 20000 bytes however much input is held. Z_BUF_ERROR does no harm to
  // the stream; it can go on once there is input or room.
  r->Error = deflate(&r->Stream, flush);
}

void ProcessZip(HostObject self, RBBoolean flushOutput) noexcept {
  // Without a flush zlib may keep what it consumed to find better matches, so a small first piece
  // may yield no more than the two-byte zlib header although InputAvail is 0. A sync flush that
  // fills the buffer is not complete: fetch the output and call again with True until a step
  // leaves room in the buffer.
  Deflate(RecordOf(self), flushOutput ? Z_SYNC_FLUSH : Z_NO_FLUSH);
}

// Unlike EndZip this keeps zlib's state allocated after the last byte is written, so EndZip or
// Close is still needed. Once finishing has begun, zlib expects Z_FINISH on each further call
// until Z_STREAM_END, so neither ProcessZip nor new input may come in between.
void ProcessFinish(HostObject self) noexcept { Deflate(RecordOf(self), Z_FINISH); }

// Finishes the stream, then ends it. zlib ends a stream it has begun to
// finish without complaint, so the stream is ended only once deflate has
// written all of it. deflate answers Z_OK to Z_FINISH only when it filled the
// buffer with output still to come: EndZip then answers Z_BUF_ERROR and
// leaves the stream open, and Xojo code calls GetOutput and EndZip again.
// Any other failure is reported as it is, the stream left open too.
void EndZip(HostObject self) noexcept {
  ZLibStreamRecord* r = RecordOf(self);
  // Finishing writes output, so it needs the same check as Deflate. When it fails the stream is
  // not ended here and zlib's state stays as it was.
  if (!zstream::PrepareCall(r)) return;
  // Kept in a local because the answer is translated before it reaches Error. If ProcessFinish has
  // already completed the stream and its output was fetched, this call writes nothing more and
  // answers Z_STREAM_END again, so the usual order of ProcessFinish and then EndZip works.
  const int finished = deflate(&r->Stream, Z_FINISH);
  if (finished != Z_STREAM_END) {
    // Z_OK must not reach Error here, since it is also what a successful deflateEnd answers and
    // would read as a stream that has ended. Say 50000 bytes are still to come and the buffer
    // holds 20000: the first two calls fill it and report Z_BUF_ERROR, and the third, with
    // GetOutput called between them, writes the last 10000 and goes on to deflateEnd.
    r->Error = finished == Z_OK ? Z_BUF_ERROR : finished;
    return;
  }
  // Frees zlib's own state and leaves the output buffer alone, which is why the last bytes can be
  // fetched afterwards. A second EndZip finds no state, and zlib answers Z_STREAM_ERROR.
  r->Error = deflateEnd(&r->Stream);
}

void InitZip(HostObject self, RBInteger level) noexcept {
  ZLibStreamRecord* r = RecordOf(self);
  // The helper serves both classes, so it is handed the end function that fits a deflate stream;
  // inflateEnd must not be given deflate's state. It has to run before deflateInit, which stores a
  // new state pointer in Stream: a state still allocated there would be lost.
  zstream::PrepareInit(r, deflateEnd);
  // A level beyond int is invalid, not a level to cut down to 32 bits.
  const int lvl = level < INT_MIN || level > INT_MAX ? INT_MAX : static_cast<int>(level);
  // zlib checks the range itself and answers Z_STREAM_ERROR for INT_MAX. Level 4294967302
  // therefore fails, where a plain cast would have turned it into 6. Level -1 passes and is taken
  // as 6.
  r->Error = deflateInit(&r->Stream, lvl);
}

// The accessors are templates instantiated with this class's definition, so the same code serves
// the decompressor's table. ErrorMessage and CRC have no setter and are read-only. Setting
// CompressionThreads here changes the process-wide value, yet the steps of this class do not use
// it: they call deflate directly on the caller's thread.
PropertyDefinition kProperties[] = {
    KVR_ZSTREAM_OUTPUT_BUFFER_SIZE_PROPERTY,
    {.name = KVR_DESCRIBED("TotalInput",
                           "The number of bytes the stream has consumed since `InitZip`: uncompressed bytes for "
                           "the compressor. Can be set (to 0, say); zlib counts on from the new value.\n"
                           "@note A 32-bit counter: it wraps at 4 GiB."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalInputGetter<ZLibCompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalInputSetter<ZLibCompressKVRClass>)},
    {.name = KVR_DESCRIBED("TotalOutput",
                           "The number of bytes the stream has produced since `InitZip`: compressed bytes. Can be "
                           "set; zlib counts on from the new value.\n"
                           "@note A 32-bit counter: it wraps at 4 GiB."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::TotalOutputGetter<ZLibCompressKVRClass>),
     .setter = KVR_PROC(zstream::TotalOutputSetter<ZLibCompressKVRClass>)},
    KVR_ZSTREAM_ERROR_PROPERTY,
    KVR_SHARED_VERSION_PROPERTY,  // before ErrorMessage in this class
    {.name = KVR_DESCRIBED("ErrorMessage", KVR_ZSTREAM_ERROR_MESSAGE_HELP),
     .type = "String",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::ErrorMessageGetter<ZLibCompressKVRClass>)},
    {.name = KVR_DESCRIBED("CRC",
                           "The stream's check value, the Adler-32 of the uncompressed data consumed so far (1 right "
                           "after `InitZip`). The name says CRC, the value is an Adler-32."),
     .type = "UInt32",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(zstream::CRCGetter<ZLibCompressKVRClass>)},
    KVR_COMPRESSION_THREADS_PROPERTY,
};

// The CloseRoutine row has a second pair of parentheses because the comma between its template
// arguments would otherwise split the macro's argument in two. The two SetInput rows share a name
// and differ in parameter type, each with a function of its own, so declaration and function must
// be kept in step. A new row needs no count changed, as the class definition takes it with
// std::size.
MethodDefinition kMethods[] = {
    {.function = KVR_PROC(zstream::ConstructorRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("Constructor(BufferSize as integer=20000)", KVR_ZSTREAM_CONSTRUCTOR_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC((zstream::CloseRoutine<ZLibCompressKVRClass, deflateEnd>)),
     .declaration = KVR_DESCRIBED("Close", KVR_ZSTREAM_CLOSE_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessZip),
     .declaration = KVR_DESCRIBED("ProcessZip(Flush as boolean=false)",
                                  "One compression step: zlib consumes as much of the held input and fills as much "
                                  "of the free output buffer as it can in one go.\n"
                                  "@param Flush True also pushes out everything compressed so far, ending on a "
                                  "byte boundary, so that the output fetched up to here decodes completely (at "
                                  "some cost in size).\n"
                                  "@error `kOK` when progress was made; `kBUF_ERROR` when there was nothing to do "
                                  "(no input, or the buffer full); `kSTREAM_ERROR` when no stream is started.\n"
                                  "@note Fetch the output with `GetOutput` whenever `OutputSize` is not 0, and call "
                                  "again while `InputAvail` is not 0."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(EndZip),
     .declaration = KVR_DESCRIBED("EndZip",
                                  "Finishes the stream and frees zlib's state: compresses what is left and writes "
                                  "the end of the stream, then ends it. Output it produced can still be fetched "
                                  "with `GetOutput`.\n"
                                  "@error `kOK` when the stream is ended; `kBUF_ERROR` while output is still to come "
                                  "and the buffer is full: the stream stays open, so call `GetOutput` and `EndZip` "
                                  "again; `kSTREAM_ERROR` when no stream was started."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ProcessFinish),
     .declaration = KVR_DESCRIBED("ProcessFinish",
                                  "One finishing step: compresses what is left of the input and writes the end of "
                                  "the stream. Call it, with `GetOutput`, until `Error` is `kSTREAM_END`.\n"
                                  "@error `kOK` while output remains (the buffer filled up); `kSTREAM_END` once the "
                                  "stream is complete; `kSTREAM_ERROR` when no stream is started."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(InitZip),
     .declaration = KVR_DESCRIBED("InitZip(level as integer)",
                                  "Starts a new stream, dropping any input held.\n"
                                  "@param level 0 (`kNO_COMPRESSION`) to 9 (`kBEST_COMPRESSION`), or -1 "
                                  "(`kDEFAULT_COMPRESSION`, which is 6).\n"
                                  "@error `kOK`; `kSTREAM_ERROR` for a level outside -1 to 9; `kMEM_ERROR` when "
                                  "zlib's state cannot be allocated."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputStringRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as string) as boolean",
                                  "Gives the stream its next piece of input. The string is read where it is, not "
                                  "copied, and kept until the next `SetInput`, `InitZip` or `Close`.\n"
                                  "@param data The bytes to compress.\n"
                                  "@returns True when there is input (data is not empty).\n"
                                  "@note Input not yet consumed from the previous piece is dropped: give the next "
                                  "piece only when `InputAvail` is 0. Input given before `InitZip` is dropped too."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::SetInputBlockRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("SetInput(data as MemoryBlock) as boolean",
                                  "Gives the stream its next piece of input from a `MemoryBlock`: its whole "
                                  "contents, read where they are and kept until the next `SetInput`, `InitZip` or "
                                  "`Close`. Do not resize the block meanwhile.\n"
                                  "@param data The block to compress.\n"
                                  "@returns True when there is input (data is neither nil nor empty).\n"
                                  "@note Give the next piece only when `InputAvail` is 0. A block resized while it "
                                  "is the input is let go: the next step answers `kSTREAM_ERROR`."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::GetOutputRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("GetOutput as string", KVR_ZSTREAM_GET_OUTPUT_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::InputAvailRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("InputAvail as integer", KVR_ZSTREAM_INPUT_AVAIL_HELP),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zstream::OutputSizeRoutine<ZLibCompressKVRClass>),
     .declaration = KVR_DESCRIBED("OutputSize as integer", KVR_ZSTREAM_OUTPUT_SIZE_HELP),
     .flags = kMethodFlags},
    KVR_SHARED_CHECKSUM_METHODS,
};

}  // namespace

// Close and the finalizer are the same routine, so an object closed by Xojo code goes through it a
// second time when it is destroyed; the routine has to bear that. In the example, a 1 MiB piece
// that does not compress needs about 16 rounds of ProcessZip and GetOutput through the 65536-byte
// buffer. Its loop lets kBUF_ERROR pass because that status is no failure, and leaves on any other
// error so that it cannot spin on input that is no longer consumed.
ClassDefinition ZLibCompressKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("ZLibCompressKVR",
                          "Compresses data into a zlib stream (RFC 1950) piece by piece, for data too large to "
                          "hold at once or arriving over time.\n"
                          "\n"
                          "The stream runs through a fixed output buffer made by the constructor. Start a stream "
                          "with `InitZip` and a level. For each piece of input: `SetInput`, then `ProcessZip` and "
                          "`GetOutput` until `InputAvail` is 0. At the end: `ProcessFinish` and `GetOutput` until "
                          "`Error` is `kSTREAM_END`, then `EndZip`. The output fetched, put together, is one zlib "
                          "stream that `ZLibDecompressKVR` or `DecompressZLibKVR` turn back into the input.\n"
                          "\n"
                          "zlib's status after each step is in `Error`; no step raises an exception. For a whole "
                          "string at once, `CompressZLibKVR` is simpler.\n"
                          "@example\n"
                          "// Compress a file into a zlib stream, 1 MiB at a time.\n"
                          "Dim input As BinaryStream = "
                          "BinaryStream.Open(SpecialFolder.Documents.Child(\"big.log\"), False)\n"
                          "Dim output As BinaryStream = "
                          "BinaryStream.Create(SpecialFolder.Documents.Child(\"big.log.z\"), True)\n"
                          "Dim z As New ZLibCompressKVR(65536)\n"
                          "z.InitZip(ZLibCompressKVR.kBEST_COMPRESSION)\n"
                          "While Not input.EOF\n"
                          "  Call z.SetInput(input.Read(1048576))\n"
                          "  Do\n"
                          "    z.ProcessZip\n"
                          "    output.Write(z.GetOutput)\n"
                          "  Loop Until z.InputAvail = 0 Or (z.Error <> ZLibCompressKVR.kOK And z.Error <> "
                          "ZLibCompressKVR.kBUF_ERROR)\n"
                          "Wend\n"
                          "Do\n"
                          "  z.ProcessFinish\n"
                          "  output.Write(z.GetOutput)\n"
                          "Loop Until z.Error <> ZLibCompressKVR.kOK\n"
                          "If z.Error <> ZLibCompressKVR.kSTREAM_END Then MsgBox \"Compression failed: \" + "
                          "z.ErrorMessage\n"
                          "z.EndZip\n"
                          "z.Close\n"
                          "input.Close\n"
                          "output.Close\n"
                          "@see ZLibDecompressKVR, CompressZLibKVR, GZipFileKVR"),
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

/*
 * Manages the buffers around a zlib stream, while the deflate or inflate calls themselves are made
 * by the callers. Construct allocates the output buffer, PrepareInit puts the stream in its
 * starting state, and SetInput pins a value as input. PrepareCall must then run before a zlib
 * step, because it refreshes avail_in from the pinned input, and GetOutput drains what the step
 * wrote. Progress is not counted separately: it is read from next_in and avail_out, which zlib
 * moves, measured against InputEnd and OutputBufferSize.
 */
#include "zstream/SharedMembers.h"
#include "zstream/ZLibStream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "plugin/Errors.h"
#include "plugin/MemoryBlocks.h"
#include "platform/Platform.h"

namespace zstream {
namespace {

// Where next_in points while the stream has no input: zlib wants a non-null
// address, and this one is never read (avail_in is 0).
const Bytef kNoInput[1] = {0};

// The largest output buffer: GetOutput hands the produced bytes back as one
// host string, which stays below 2^31 bytes.
constexpr RBInteger kMaxBufferSize = 0x7FFFFFFF;

// Leaves InputHold alone, so the value stays locked until ReleaseInputHold runs. A null InputEnd
// is what tells PrepareCall that there is nothing to top up.
void ForgetInput(ZLibStreamRecord* r) noexcept {
  r->Stream.next_in = const_cast<Bytef*>(kNoInput);
  r->Stream.avail_in = 0;
  r->InputEnd = nullptr;
  r->InputBlock = nullptr;
}

// next_in and InputEnd may still point into the released bytes afterwards, so the caller has to
// reset them before zlib runs again.
void ReleaseInputHold(ZLibStreamRecord* r) noexcept {
  if (r->InputHold) {
    delete r->InputHold;  // unlocks the string or MemoryBlock
    r->InputHold = nullptr;
  }
}

}  // namespace

ConstantDefinition kConstants[] = {
    // Flush values.
    {KVR_DESCRIBED("kNO_FLUSH = 0", "Flush value: none. zlib's flush values; no member takes them, `ProcessZip`'s "
                                    "Flush chooses between none and `kSYNC_FLUSH`.")},
    {KVR_DESCRIBED("kPARTIAL_FLUSH = 1", "Flush value: partial flush.")},
    {KVR_DESCRIBED("kSYNC_FLUSH = 2", "Flush value: flush to a byte boundary (`ProcessZip` with Flush = true).")},
    {KVR_DESCRIBED("kFULL_FLUSH = 3", "Flush value: flush and reset the compression state.")},
    {KVR_DESCRIBED("kFINISH = 4", "Flush value: finish the stream (`ZLibCompressKVR.ProcessFinish`).")},
    {KVR_DESCRIBED("kBLOCK = 5", "Flush value: stop at the next block boundary.")},
    // Status codes.
    {KVR_DESCRIBED("kOK = 0", "Status in `Error`: the step made progress.")},
    {KVR_DESCRIBED("kSTREAM_END = 1", "Status in `Error`: the stream is complete.")},
    {KVR_DESCRIBED("kNEED_DICT = 2", "Status in `Error`: the data needs a preset dictionary, which these classes "
                                     "cannot give.")},
    {KVR_DESCRIBED("kERRNO = -1", "Status: a file-system error (not given by these classes).")},
    {KVR_DESCRIBED("kSTREAM_ERROR = -2", "Status in `Error`: no stream started, or a parameter out of range.")},
    {KVR_DESCRIBED("kDATA_ERROR = -3", "Status in `Error`: the input is not a zlib stream or is damaged.")},
    {KVR_DESCRIBED("kMEM_ERROR = -4", "Status in `Error`: not enough memory.")},
    {KVR_DESCRIBED("kBUF_ERROR = -5", "Status in `Error`: no progress possible without more input or more output "
                                      "space; not an error by itself.")},
    {KVR_DESCRIBED("kVERSION_ERROR = -6", "Status: zlib's version does not match the one the plugin was built with.")},
    // Levels.
    {KVR_DESCRIBED("kNO_COMPRESSION = 0", "Level 0: store without compressing.")},
    {KVR_DESCRIBED("kBEST_SPEED = 1", "Level 1: fastest.")},
    {KVR_DESCRIBED("kBEST_COMPRESSION = 9", "Level 9: smallest output.")},
    {KVR_DESCRIBED("kDEFAULT_COMPRESSION = -1", "Level -1: zlib's default, 6.")},
    // Strategies.
    {KVR_DESCRIBED("kFILTERED = 1", "Strategy: for data from a filter or predictor (zlib's strategy values, for "
                                    "reference).")},
    {KVR_DESCRIBED("kHUFFMAN_ONLY = 2", "Strategy: Huffman coding only.")},
    {KVR_DESCRIBED("kRLE = 3", "Strategy: run-length encoding.")},
    {KVR_DESCRIBED("kFIXED = 4", "Strategy: fixed Huffman codes.")},
    {KVR_DESCRIBED("kDEFAULT_STRATEGY = 0", "Strategy: the default.")},
    // Data types.
    {KVR_DESCRIBED("kBINARY = 0", "Data type: binary (zlib's data-type values, for reference).")},
    {KVR_DESCRIBED("kTEXT = 1", "Data type: text.")},
    {KVR_DESCRIBED("kASCII = 1", "Data type: text (the older name of `kTEXT`).")},
    {KVR_DESCRIBED("kUNKNOWN = 2", "Data type: unknown.")},
    // Method, and the null value.
    {KVR_DESCRIBED("kDEFLATED = 8", "Method 8: deflate, the only method zlib streams use.")},
    {KVR_DESCRIBED("kNULL = 0", "A null value, for code that mirrors zlib's C interface.")},
};
// A row added to or removed from the table needs the same change to kConstantCount, or the build
// stops here.
static_assert(std::size(kConstants) == kConstantCount);

void PrepareInit(ZLibStreamRecord* r, EndRoutine end) noexcept {
  end(&r->Stream);  // a stream never opened or already ended answers an error and is left alone
  // These are cleared after the end call, not before: zlib frees the old state through zfree and
  // refuses a stream where it is null. Null values make the following init install zlib's default
  // allocator.
  r->Stream.zalloc = Z_NULL;
  r->Stream.zfree = Z_NULL;
  r->Stream.opaque = Z_NULL;
  ForgetInput(r);
  r->Stream.next_out = r->OutputBuffer;
  r->Stream.avail_out = r->OutputBuffer ? static_cast<uInt>(r->OutputBufferSize) : 0;
}

// Checks the buffer first, then the input, and touches Error only when it refuses the call.
bool PrepareCall(ZLibStreamRecord* r) noexcept {
  if (!r->OutputBuffer) {
    r->Error = Z_STREAM_ERROR;
    return false;
  }
  // Having no input is not an error: zlib may still have pending output to write or a stream to
  // finish.
  if (!r->InputEnd) return true;
  if (r->InputBlock && (plugin::MemoryBlockPtr(r->InputBlock) != r->InputHold->data() ||
                        plugin::MemoryBlockSize(r->InputBlock) < r->InputHold->length())) {
    // The block was resized under the stream: its old bytes may be gone, so
    // the rest of that input is dropped, and the call says so instead of
    // going on as if the input had ended.
    ForgetInput(r);
    // The refusal happens once per dropped input. InputEnd is now null, so the next call passes
    // the check above and runs without input.
    r->Error = Z_STREAM_ERROR;
    return false;
  }
  // Counted from next_in, which zlib advances, because avail_in covers just the current slice.
  // With 5368709120 bytes held, the first call offers 4294967295; once those are consumed, the
  // next offers the remaining 1073741825.
  const uint64_t remaining = static_cast<uint64_t>(r->InputEnd - r->Stream.next_in);
  r->Stream.avail_in = static_cast<uInt>(std::min<uint64_t>(remaining, UINT_MAX));
  return true;
}

void Construct(ZLibStreamRecord* r, RBInteger bufferSize) noexcept {
  // Freeing any earlier buffer first means that a repeated construction does not leak it. The
  // pointer stays null if a check below fails, which is how the other members recognise an object
  // without a buffer.
  platform::HeapFree(std::exchange(r->OutputBuffer, nullptr));
  r->Stream.next_out = Z_NULL;
  r->Stream.avail_out = 0;
  r->OutputBufferSize = bufferSize;
  // Stops just the sizes that are too large; zero and negative ones go on to the allocation. The
  // limit also keeps the later cast to uInt exact.
  if (bufferSize > kMaxBufferSize) {
    plugin::CheckRange(bufferSize, 1, int64_t{kMaxBufferSize} + 1, "BufferSize", "Constructor");
    return;
  }
  r->OutputBuffer = static_cast<Bytef*>(platform::HeapAllocZeroed(bufferSize));
  if (!r->OutputBuffer) {
    // The fixed text plus the longest 64-bit number, 20 characters with its sign, comes to 74
    // characters, so it fits.
    char message[100];
    std::snprintf(message, sizeof message, "Failed to allocate %lld bytes of memory for output buffer.",
                  static_cast<long long>(bufferSize));
    plugin::RaiseHostException("OutOfMemoryException", message);
    return;
  }
  // The output window is ready before the first InitZip, so GetOutput on a
  // new object returns nothing rather than the untouched buffer.
  r->Stream.next_out = r->OutputBuffer;
  r->Stream.avail_out = static_cast<uInt>(bufferSize);
}

// Can run twice: the pointers are null by then, and zlib's end routine just returns an error for a
// stream already ended.
void Close(ZLibStreamRecord* r, EndRoutine end) noexcept {
  ReleaseInputHold(r);
  r->InputEnd = nullptr;
  r->InputBlock = nullptr;
  r->Stream.next_in = Z_NULL;
  if (r->OutputBuffer) {
    platform::HeapFree(r->OutputBuffer);
    r->OutputBuffer = nullptr;
  }
  r->Stream.next_out = Z_NULL;
  // The end routine frees zlib's internal state without reading input or writing output, so the
  // buffers can go before it.
  end(&r->Stream);
}

// Replaces the current input, including bytes not yet consumed. A null or empty value returns
// false and leaves the stream without input, since the old one is dropped before the new one is
// examined.
RBBoolean SetInput(ZLibStreamRecord* r, plugin::HostBytes view, HostObject block) noexcept {
  ReleaseInputHold(r);
  ForgetInput(r);
  if (!view.data() || view.length() <= 0) return false;
  // The view moves to the heap because the record must keep it, and its lock, after this call
  // returns. A failed allocation gives null instead of an exception, which could not leave a
  // noexcept function.
  auto* hold = new (std::nothrow) plugin::HostBytes(std::move(view));
  if (!hold) return false;
  r->InputHold = hold;
  // The cast is needed where zlib declares next_in as non-const; zlib does not write through it.
  r->Stream.next_in = const_cast<Bytef*>(hold->data());
  r->InputEnd = hold->data() + hold->length();
  // Null for string input, which makes PrepareCall skip its test for a resized block.
  r->InputBlock = block;
  r->Stream.avail_in = static_cast<uInt>(std::min<uint64_t>(static_cast<uint64_t>(hold->length()), UINT_MAX));
  return true;
}

HostString GetOutput(ZLibStreamRecord* r) noexcept {
  if (!r->OutputBuffer) return nullptr;
  // A buffer of 1000 bytes with avail_out at 300 holds 700 produced bytes, starting at the front
  // of the buffer.
  const int64_t produced = r->OutputBufferSize - static_cast<int64_t>(r->Stream.avail_out);
  HostString result = nullptr;
  if (produced > 0) {
    result = plugin::MakeHostString(r->OutputBuffer, produced, kEncodingUnknown);
    if (!result) return nullptr;  // the host could not take it: keep the bytes for the next call
  }
  // Rewinds the window so that zlib writes from the front again. This must follow the copy into
  // the host string, as the next step overwrites these bytes.
  r->Stream.next_out = r->OutputBuffer;
  r->Stream.avail_out = static_cast<uInt>(r->OutputBufferSize);
  return result;
}

// Uses the pointer distance because avail_in is capped and would report too little for very large
// input.
RBInteger InputAvail(const ZLibStreamRecord* r) noexcept {
  if (r->InputEnd) return static_cast<RBInteger>(r->InputEnd - r->Stream.next_in);
  return static_cast<RBInteger>(r->Stream.avail_in);
}

// Same subtraction as in GetOutput, but the window is not rewound, so asking does not discard
// anything.
RBInteger OutputSize(const ZLibStreamRecord* r) noexcept {
  return r->OutputBufferSize - static_cast<RBInteger>(r->Stream.avail_out);
}

// The text is zlib's own. When PrepareCall refuses a call it sets Error without touching msg, so
// the two need not describe the same step.
HostString ErrorMessage(const ZLibStreamRecord* r) noexcept {
  const char* msg = r->Stream.msg;
  if (!msg) return nullptr;
  return plugin::MakeHostString(msg, static_cast<int64_t>(std::strlen(msg)), kEncodingASCII);
}

}  // namespace zstream

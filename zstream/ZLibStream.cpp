#include "plugin/Help.h"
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
#include "platform/Platform.h"

namespace zstream {
namespace {

// Where next_in points while the stream has no input: zlib wants a non-null
// address, and this one is never read (avail_in is 0).
const Bytef kNoInput[1] = {0};

// The largest output buffer: GetOutput hands the produced bytes back as one
// host string, which stays below 2^31 bytes.
constexpr RBInteger kMaxBufferSize = 0x7FFFFFFF;

void ForgetInput(ZLibStreamRecord* r) noexcept {
  r->Stream.next_in = const_cast<Bytef*>(kNoInput);
  r->Stream.avail_in = 0;
  r->InputEnd = nullptr;
  r->InputBlock = nullptr;
}

void ReleaseInputHold(ZLibStreamRecord* r) noexcept {
  if (r->InputHold) {
    delete r->InputHold;  // unlocks the string or MemoryBlock
    r->InputHold = nullptr;
  }
}

}  // namespace

ConstantDefinition Constants[] = {
    // Flush values.
    {"kNO_FLUSH = 0"}, {"kPARTIAL_FLUSH = 1"}, {"kSYNC_FLUSH = 2"}, {"kFULL_FLUSH = 3"}, {"kFINISH = 4"},
    {"kBLOCK = 5"},
    // Status codes.
    {"kOK = 0"}, {"kSTREAM_END = 1"}, {"kNEED_DICT = 2"}, {"kERRNO = -1"}, {"kSTREAM_ERROR = -2"},
    {"kDATA_ERROR = -3"}, {"kMEM_ERROR = -4"}, {"kBUF_ERROR = -5"}, {"kVERSION_ERROR = -6"},
    // Levels.
    {"kNO_COMPRESSION = 0"}, {"kBEST_SPEED = 1"}, {"kBEST_COMPRESSION = 9"}, {"kDEFAULT_COMPRESSION = -1"},
    // Strategies.
    {"kFILTERED = 1"}, {"kHUFFMAN_ONLY = 2"}, {"kRLE = 3"}, {"kFIXED = 4"}, {"kDEFAULT_STRATEGY = 0"},
    // Data types.
    {"kBINARY = 0"}, {"kTEXT = 1"}, {"kASCII = 1"}, {"kUNKNOWN = 2"},
    // Method, and the null value.
    {"kDEFLATED = 8"}, {"kNULL = 0"},
};
static_assert(std::size(Constants) == kConstantCount);

void PrepareInit(ZLibStreamRecord* r, EndRoutine end) noexcept {
  end(&r->Stream);  // a stream never opened or already ended answers an error and is left alone
  r->Stream.zalloc = Z_NULL;
  r->Stream.zfree = Z_NULL;
  r->Stream.opaque = Z_NULL;
  ForgetInput(r);
  r->Stream.next_out = r->OutputBuffer;
  r->Stream.avail_out = r->OutputBuffer ? static_cast<uInt>(r->OutputBufferSize) : 0;
}

bool PrepareCall(ZLibStreamRecord* r) noexcept {
  if (!r->OutputBuffer) {
    r->Error = Z_STREAM_ERROR;
    return false;
  }
  if (!r->InputEnd) return true;
  if (r->InputBlock && (plugin::MemoryBlockPtr(r->InputBlock) != r->InputHold->data() ||
                        plugin::MemoryBlockSize(r->InputBlock) < r->InputHold->length())) {
    // The block was resized under the stream: its old bytes may be gone.
    ForgetInput(r);
    return true;
  }
  const uint64_t remaining = static_cast<uint64_t>(r->InputEnd - r->Stream.next_in);
  r->Stream.avail_in = static_cast<uInt>(std::min<uint64_t>(remaining, UINT_MAX));
  return true;
}

void Construct(ZLibStreamRecord* r, RBInteger bufferSize) noexcept {
  platform::HeapFree(std::exchange(r->OutputBuffer, nullptr));
  r->Stream.next_out = Z_NULL;
  r->Stream.avail_out = 0;
  r->OutputBufferSize = bufferSize;
  if (bufferSize > kMaxBufferSize) {
    plugin::CheckRange(bufferSize, 1, kMaxBufferSize + 1, "BufferSize", "Constructor");
    return;
  }
  r->OutputBuffer = static_cast<Bytef*>(platform::HeapAllocZeroed(bufferSize));
  if (!r->OutputBuffer) {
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
  end(&r->Stream);
}

RBBoolean SetInput(ZLibStreamRecord* r, plugin::HostBytes view, HostObject block) noexcept {
  ReleaseInputHold(r);
  ForgetInput(r);
  if (!view.data() || view.length() <= 0) return false;
  auto* hold = new (std::nothrow) plugin::HostBytes(std::move(view));
  if (!hold) return false;
  r->InputHold = hold;
  r->Stream.next_in = const_cast<Bytef*>(hold->data());
  r->InputEnd = hold->data() + hold->length();
  r->InputBlock = block;
  r->Stream.avail_in = static_cast<uInt>(std::min<uint64_t>(static_cast<uint64_t>(hold->length()), UINT_MAX));
  return true;
}

HostString GetOutput(ZLibStreamRecord* r) noexcept {
  if (!r->OutputBuffer) return nullptr;
  const int64_t produced = r->OutputBufferSize - static_cast<int64_t>(r->Stream.avail_out);
  HostString result = nullptr;
  if (produced > 0) {
    result = plugin::MakeHostString(r->OutputBuffer, produced, kEncodingUnknown);
    if (!result) return nullptr;  // the host could not take it: keep the bytes for the next call
  }
  r->Stream.next_out = r->OutputBuffer;
  r->Stream.avail_out = static_cast<uInt>(r->OutputBufferSize);
  return result;
}

RBInteger InputAvail(const ZLibStreamRecord* r) noexcept {
  if (r->InputEnd) return static_cast<RBInteger>(r->InputEnd - r->Stream.next_in);
  return static_cast<RBInteger>(r->Stream.avail_in);
}

RBInteger OutputSize(const ZLibStreamRecord* r) noexcept {
  return r->OutputBufferSize - static_cast<RBInteger>(r->Stream.avail_out);
}

HostString ErrorMessage(const ZLibStreamRecord* r) noexcept {
  const char* msg = r->Stream.msg;
  if (!msg) return nullptr;
  return plugin::MakeHostString(msg, static_cast<int64_t>(std::strlen(msg)), kEncodingASCII);
}

namespace {

// The members and constants ZLibCompressKVR and ZLibDecompressKVR share.
const plugin::MemberHelp kStreamRows[] = {
    {"OutputBufferSize", "Size of the output buffer, as given to the constructor."},
    {"TotalInput", "Bytes of input consumed so far; may be set (zlib counts on from the new value)."},
    {"TotalOutput", "Bytes of output produced so far; may be set."},
    {"Error", "zlib's status after the last step (kOK, kSTREAM_END or an error code)."},
    {"ErrorMessage", "zlib's message for the last error, or empty."},
    {"CRC", "The stream's check value (Adler-32 of the uncompressed data)."},
    {"Constructor(BufferSize as integer=20000)", "Allocates the output buffer of BufferSize bytes."},
    {"Close", "Releases the input and the output buffer."},
    {"EndZip", "Ends the stream and frees zlib's state."},
    {"SetInput(data as string) as boolean", "Holds data as the next input."},
    {"GetOutput as string", "Returns the output produced so far and empties the buffer."},
    {"InputAvail as integer", "Bytes of the held input not yet consumed."},
    {"OutputSize as integer", "Bytes produced and not yet fetched with GetOutput."},
    {"kNO_FLUSH", "Flush value: none."},
    {"kPARTIAL_FLUSH", "Flush value: partial flush."},
    {"kSYNC_FLUSH", "Flush value: flush to a byte boundary."},
    {"kFULL_FLUSH", "Flush value: flush and reset the dictionary."},
    {"kFINISH", "Flush value: finish the stream."},
    {"kBLOCK", "Flush value: stop at the next block boundary."},
    {"kOK", "Status: fine."},
    {"kSTREAM_END", "Status: the end of the stream was reached."},
    {"kNEED_DICT", "Status: a preset dictionary is needed."},
    {"kERRNO", "Status: a file-system error."},
    {"kSTREAM_ERROR", "Status: the stream is not set up or a parameter is invalid."},
    {"kDATA_ERROR", "Status: the input is not valid zlib data."},
    {"kMEM_ERROR", "Status: not enough memory."},
    {"kBUF_ERROR", "Status: no progress was possible (input or output space needed)."},
    {"kVERSION_ERROR", "Status: zlib version mismatch."},
    {"kNO_COMPRESSION", "Level 0: no compression."},
    {"kBEST_SPEED", "Level 1: fastest."},
    {"kBEST_COMPRESSION", "Level 9: smallest output."},
    {"kDEFAULT_COMPRESSION", "Level -1: zlib's default (6)."},
    {"kFILTERED", "Strategy for filtered data."},
    {"kHUFFMAN_ONLY", "Strategy: Huffman coding only."},
    {"kRLE", "Strategy: run-length encoding."},
    {"kFIXED", "Strategy: fixed Huffman codes."},
    {"kDEFAULT_STRATEGY", "Strategy: the default."},
    {"kBINARY", "Data type: binary."},
    {"kTEXT", "Data type: text."},
    {"kASCII", "Data type: text (older name)."},
    {"kUNKNOWN", "Data type: unknown."},
    {"kDEFLATED", "Method 8: deflate."},
    {"kNULL", "A null value, for Xojo code that mirrors zlib's C interface."},
};

}  // namespace

extern const plugin::HelpTable kStreamHelp = KVR_HELP_TABLE("", kStreamRows, &kSharedMembersHelp);

}  // namespace zstream

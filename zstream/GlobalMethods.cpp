// The eight global methods: whole-buffer zlib compression and decompression,
// and CRC-32 and Adler-32 of strings and memory blocks.
//
// Compression and decompression run one zlib stream over the whole input,
// writing straight into the growing result. Inputs of 4 GiB or more are
// handed to zlib in pieces, since zlib counts available input in 32 bits.
// A result can only go back as a host string below 2^31 bytes: once the output
// passes that bound it is no longer kept, the stream still runs to its end to
// learn the status, and the result is the empty string. A stream that ended
// well then reports Z_BUF_ERROR (the result does not fit), so that an empty
// result with status 0 always means empty data; a stream that failed keeps
// its own status.
//
// Inputs from 512 KiB on are deflated in blocks on every thread
// (zstream/BlockDeflate), into one zlib stream whose bytes do not depend on
// the thread count; at levels 2 and 4, inputs from 16 KiB up to that are
// deflated by libdeflate, where its result is never the larger.
//
// A whole stream whose result fits a string is first decoded by libdeflate
// in one step, straight into a buffer of the size the caller gives (or a
// guess, doubled while it is too small). Whatever libdeflate does not decode
// to its end, zlib decodes as above, so every failure keeps zlib's status
// and partial result. CRC-32 goes through the routine for the processor
// (zstream/Crc32).

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "libext/whole_reads.h"
#include "plugin/Errors.h"
#include "plugin/HostValues.h"
#include "plugin/Registry.h"
#include "platform/Platform.h"
#include "zstream/BlockDeflate.h"
#include "zstream/Crc32.h"
#include "zstream/WholeDeflate.h"

namespace {

constexpr RBInteger kNoStatus = -99;
constexpr uInt kWindowSize = 65536;
// The largest result a host string can carry.
constexpr uint64_t kMaxResult = 0x7FFFFFFF;
// The most input handed to zlib in one go.
constexpr uint64_t kMaxPiece = UINT_MAX;
using zstream::kBlockDeflateFrom;

// zlib takes levels as int; anything outside that range is an invalid level,
// not a value to be cut down to 32 bits.
int LevelArgument(RBInteger level) noexcept {
  if (level < INT_MIN || level > INT_MAX) return INT_MAX;
  return static_cast<int>(level);
}

// The input, given to zlib at most kMaxPiece bytes at a time.
struct Input {
  const Bytef* next;
  uint64_t left;  // bytes not yet given to zlib

  void Feed(z_stream& strm) noexcept {
    if (strm.avail_in != 0 || left == 0) return;
    const uInt piece = static_cast<uInt>(std::min(left, kMaxPiece));
    strm.next_in = const_cast<Bytef*>(next);
    strm.avail_in = piece;
    next += piece;
    left -= piece;
  }
  bool Exhausted(const z_stream& strm) const noexcept { return strm.avail_in == 0 && left == 0; }
};

// The collected output. zlib writes straight into its free tail, which grows
// by doubling (large blocks are remapped rather than copied).
// Once the output passes kMaxResult it is dropped, and zlib goes on writing
// into a 64 KiB scratch window whose contents are thrown away.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    platform::GrowableFree(bytes_);
    platform::HeapFree(scratch_);
  }

  // Allocates the first `capacity` bytes; false when that fails.
  bool Start(uint64_t capacity) noexcept {
    capacity_ = static_cast<size_t>(std::clamp<uint64_t>(capacity, 1024, kMaxResult));
    bytes_ = static_cast<Bytef*>(platform::GrowableResize(nullptr, capacity_));
    return bytes_ != nullptr;
  }

  // Gives zlib room to write into; throws bad_alloc when the output cannot
  // grow, false when not even the scratch window can be had. At the bound
  // zlib gets the scratch window: the output is dropped only if zlib really
  // writes past it, so a result of exactly kMaxResult bytes is kept.
  bool Provide(z_stream& strm) {
    if (!overflowed_ && size_ == capacity_ && capacity_ < kMaxResult) {
      const size_t grown = static_cast<size_t>(std::min<uint64_t>(uint64_t{capacity_} * 2, kMaxResult));
      auto* p = static_cast<Bytef*>(platform::GrowableResize(bytes_, grown));
      if (!p) throw std::bad_alloc();
      bytes_ = p;
      capacity_ = grown;
    }
    if (overflowed_ || size_ == capacity_) {
      if (!scratch_) scratch_ = static_cast<Bytef*>(platform::HeapAllocZeroed(kWindowSize));
      if (!scratch_) return false;
      strm.next_out = scratch_;
      strm.avail_out = kWindowSize;
    } else {
      strm.next_out = bytes_ + size_;
      strm.avail_out = static_cast<uInt>(capacity_ - size_);
    }
    return true;
  }

  // Appends `n` bytes; false when the output cannot grow. Past kMaxResult
  // the output is dropped, as when zlib writes past it.
  bool Append(const uint8_t* p, size_t n) noexcept {
    if (overflowed_) return true;
    if (uint64_t{size_} + n > kMaxResult) {
      Overflow();
      return true;
    }
    if (size_ + n > capacity_) {
      const size_t grown =
          static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(uint64_t{capacity_} * 2, size_ + n), kMaxResult));
      auto* q = static_cast<Bytef*>(platform::GrowableResize(bytes_, grown));
      if (!q) return false;
      bytes_ = q;
      capacity_ = grown;
    }
    std::memcpy(bytes_ + size_, p, n);
    size_ += n;
    return true;
  }

  // Room for `n` more bytes at the end (grown once if need be), null when
  // it cannot be had; Added(k) counts the k bytes written there.
  Bytef* Room(size_t n) noexcept {
    if (overflowed_ || uint64_t{size_} + n > kMaxResult) return nullptr;
    if (size_ + n > capacity_) {
      auto* q = static_cast<Bytef*>(platform::GrowableResize(bytes_, size_ + n));
      if (!q) return nullptr;
      bytes_ = q;
      capacity_ = size_ + n;
    }
    return bytes_ + size_;
  }
  void Added(size_t n) noexcept { size_ += n; }

  // Counts what zlib wrote since Provide.
  void Take(const z_stream& strm) noexcept {
    if (overflowed_) return;
    if (size_ == capacity_) {
      if (strm.next_out != scratch_) Overflow();
    } else {
      size_ = static_cast<size_t>(strm.next_out - bytes_);
    }
  }

  // The result string. When it is too long for a string, a status of Z_OK
  // becomes Z_BUF_ERROR; when the host cannot make it, Z_MEM_ERROR: an empty
  // result must not pass for a complete one.
  HostString ToHostString(RBInteger* error) const noexcept {
    if (overflowed_) {
      if (*error == Z_OK) *error = Z_BUF_ERROR;
      return nullptr;
    }
    if (!bytes_ || size_ == 0) return nullptr;
    HostString s = plugin::MakeHostString(bytes_, static_cast<int64_t>(size_), kEncodingUnknown);
    if (!s) *error = Z_MEM_ERROR;
    return s;
  }

 private:
  void Overflow() noexcept {
    overflowed_ = true;
    platform::GrowableFree(std::exchange(bytes_, nullptr));
    size_ = capacity_ = 0;
  }

  Bytef* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool overflowed_ = false;
  Bytef* scratch_ = nullptr;
};

// Ends a stream when the call leaves, also by an exception.
template <int (*End)(z_streamp)>
struct StreamEnd {
  z_stream* strm = nullptr;
  ~StreamEnd() {
    if (strm) End(strm);
  }
};

// Where the output of the block engine goes; a failure to grow is kept and
// raised once the engine has returned.
struct BlockOutput {
  Output* output;
  bool outOfMemory = false;
  static bool Take(void* context, const uint8_t* bytes, size_t length) {
    auto* self = static_cast<BlockOutput*>(context);
    if (self->output->Append(bytes, length)) return true;
    self->outOfMemory = true;
    return false;
  }
};

// A zlib stream of `n` bytes made of independently deflated blocks
// (zstream/BlockDeflate): zlib's header for the level, the blocks, and the
// Adler-32 combined from theirs. The status as zlib's deflate gives it.
int CompressInBlocks(const Bytef* data, uint64_t n, int level, Output& output) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return Z_STREAM_ERROR;
  const int effective = level == Z_DEFAULT_COMPRESSION ? 6 : level;
  // The header zlib writes: deflate with a 32 KiB window, and the level in
  // two bits; the check makes it a multiple of 31.
  unsigned header = (Z_DEFLATED + ((MAX_WBITS - 8) << 4)) << 8;
  header |= (effective < 2 ? 0u : effective < 6 ? 1u : effective == 6 ? 2u : 3u) << 6;
  header += 31 - header % 31;
  const uint8_t head[2] = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
  BlockOutput sink{&output};
  if (!output.Append(head, 2)) throw std::bad_alloc();
  uint32_t adler = 1;
  const int r = zstream::BlockDeflater::DeflateWhole(data, n, level, Z_DEFAULT_STRATEGY, zstream::BlockCheck::kAdler32,
                                                     &adler, &BlockOutput::Take, &sink);
  if (sink.outOfMemory) throw std::bad_alloc();
  if (r != Z_OK) return r;
  const uint8_t tail[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                           static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  if (!output.Append(tail, 4)) throw std::bad_alloc();
  return Z_OK;
}

// The zlib stream of `n` bytes made by libdeflate at `level`, in the
// output. False when libdeflate could not (no memory): the output is then
// untouched and zlib is to do it.
bool CompressWithLibdeflate(const Bytef* data, uint64_t n, int level, Output& output) noexcept {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (!c) return false;
  const size_t bound = libdeflate_zlib_compress_bound(c, static_cast<size_t>(n));
  Bytef* room = output.Room(bound);
  const size_t produced = room ? libdeflate_zlib_compress(c, data, static_cast<size_t>(n), room, bound) : 0;
  libdeflate_free_compressor(c);
  output.Added(produced);
  return produced > 0;
}

HostString Compress(HostString buf, RBInteger level, RBInteger* error) noexcept {
  *error = kNoStatus;
  if (!buf) return nullptr;
  return plugin::Guarded<HostString>(nullptr, [&]() -> HostString {
    plugin::HostBytes data(buf);
    const uint64_t n = static_cast<uint64_t>(data.length());
    Input input{data.data(), n};
    Output output;
    if (!output.Start(n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + 1000)) {
      *error = Z_MEM_ERROR;
      return nullptr;
    }
    if (n >= kBlockDeflateFrom) {
      *error = CompressInBlocks(data.data(), n, LevelArgument(level), output);
      return output.ToHostString(error);
    }
    if (zstream::DeflatesWithLibdeflate(n, level) &&
        CompressWithLibdeflate(data.data(), n, static_cast<int>(level), output)) {
      *error = Z_OK;
      return output.ToHostString(error);
    }
    z_stream strm = {};
    input.Feed(strm);
    int r = deflateInit(&strm, LevelArgument(level));
    if (r != Z_OK) {
      *error = r;
      return nullptr;
    }
    StreamEnd<deflateEnd> end{&strm};
    bool finishing = false;
    do {
      input.Feed(strm);
      if (input.Exhausted(strm)) finishing = true;
      if (!output.Provide(strm)) {
        r = Z_MEM_ERROR;
        break;
      }
      r = deflate(&strm, finishing ? Z_FINISH : Z_NO_FLUSH);
      output.Take(strm);
    } while (r == Z_OK);
    *error = r == Z_STREAM_END ? Z_OK : r;
    return output.ToHostString(error);
  });
}

// Frees libdeflate's decompressor and the result buffer when the call leaves.
struct FastInflateState {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  void* bytes = nullptr;
  ~FastInflateState() {
    platform::GrowableFree(bytes);
    if (decompressor) libdeflate_free_decompressor(decompressor);
  }
};

// Decodes the zlib stream in `data` with libdeflate into a buffer of
// `sizeHint` bytes (a guess when the hint is 0 or less), doubled and tried
// again while it is too small, up to kMaxResult. True when the stream was
// decoded to its end: *result is the result (null when empty or when the
// host cannot make it, then with Z_MEM_ERROR) and *error its status. False
// when zlib is to decode it instead: bad data, a result too long for a
// string, or memory that could not be had.
bool FastInflate(const Bytef* data, uint64_t n, RBInteger sizeHint, HostString* result, RBInteger* error) {
  FastInflateState state;
  if (!state.decompressor) return false;
  const uint64_t guess = sizeHint > 0 ? static_cast<uint64_t>(sizeHint) : (n > kMaxResult / 4 ? kMaxResult : 4 * n);
  size_t capacity = static_cast<size_t>(std::clamp<uint64_t>(guess, 1024, kMaxResult));
  for (;;) {
    platform::GrowableFree(std::exchange(state.bytes, nullptr));
    state.bytes = platform::GrowableResize(nullptr, capacity);
    if (!state.bytes) return false;
    size_t produced = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(state.decompressor, data, static_cast<size_t>(n),
                                                              state.bytes, capacity, nullptr, &produced);
    if (r == LIBDEFLATE_SUCCESS) {
      *error = Z_OK;
      *result = nullptr;
      if (produced > 0) {
        *result = plugin::MakeHostString(state.bytes, static_cast<int64_t>(produced), kEncodingUnknown);
        if (!*result) *error = Z_MEM_ERROR;
      }
      return true;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= kMaxResult) return false;
    capacity = static_cast<size_t>(std::min<uint64_t>(uint64_t{capacity} * 2, kMaxResult));
  }
}

HostString Decompress(HostString buf, RBInteger sizeHint, RBInteger* error) noexcept {
  *error = kNoStatus;
  if (!buf) return nullptr;
  return plugin::Guarded<HostString>(nullptr, [&]() -> HostString {
    plugin::HostBytes data(buf);
    const uint64_t n = static_cast<uint64_t>(data.length());
    if (HostString fast = nullptr; n > 0 && FastInflate(data.data(), n, sizeHint, &fast, error)) return fast;
    Input input{data.data(), n};
    Output output;
    if (!output.Start(2 * n)) {
      *error = Z_MEM_ERROR;
      return nullptr;
    }
    z_stream strm = {};
    input.Feed(strm);
    int r = inflateInit(&strm);
    if (r != Z_OK) {
      *error = r;
      return nullptr;
    }
    StreamEnd<inflateEnd> end{&strm};
    do {
      input.Feed(strm);
      if (!output.Provide(strm)) {
        r = Z_MEM_ERROR;
        break;
      }
      r = inflate(&strm, Z_NO_FLUSH);
      output.Take(strm);
    } while (r == Z_OK);
    *error = r == Z_STREAM_END ? Z_OK : r == Z_NEED_DICT ? Z_DATA_ERROR : r;
    return output.ToHostString(error);
  });
}

HostString CompressZLibWithError(HostString buf, RBInteger level, RBInteger* error) noexcept {
  return Compress(buf, level, error);
}

HostString CompressZLib(HostString buf, RBInteger level) noexcept {
  RBInteger discarded = kNoStatus;
  return Compress(buf, level, &discarded);
}

HostString DecompressZLib(HostString buf, RBInteger size) noexcept {
  RBInteger discarded = kNoStatus;
  return Decompress(buf, size, &discarded);
}

HostString DecompressZLibWithError(HostString buf, RBInteger size, RBInteger* error) noexcept {
  return Decompress(buf, size, error);
}

// zlib's crc32_z, computed by the routine for this processor.
uLong FastCrc32(uLong crc, const Bytef* bytes, z_size_t length) {
  return zstream::Crc32(static_cast<uint32_t>(crc), bytes, length);
}

// Checksums of a string's bytes; nil gives zlib no buffer, which answers the
// initial value. The length goes whole (z_size_t), never cut to 32 bits.
uint32_t CRC32String(uint32_t crc, HostString buf) noexcept {
  plugin::HostBytes bytes(buf);
  return static_cast<uint32_t>(FastCrc32(crc, buf ? bytes.data() : Z_NULL, static_cast<z_size_t>(bytes.length())));
}

uint32_t Adler32String(uint32_t adler, HostString buf) noexcept {
  plugin::HostBytes bytes(buf);
  return static_cast<uint32_t>(adler32_z(adler, buf ? bytes.data() : Z_NULL, static_cast<z_size_t>(bytes.length())));
}

// Checksums of `length` bytes at `offset` in a block. A range that does not
// lie inside the block is refused with OutOfBoundsException and `start` comes
// back unchanged; nothing outside the block is ever read.
template <uLong (*Checksum)(uLong, const Bytef*, z_size_t)>
uint32_t MemoryChecksum(uint32_t start, HostObject buf, RBInteger offset, RBInteger length,
                        const char* methodName) noexcept {
  if (!buf) return static_cast<uint32_t>(Checksum(start, Z_NULL, 0));
  plugin::HostBytes block(buf);
  const int64_t size = block.length();
  if (offset < 0 || offset > size) {
    plugin::CheckRange(offset, 0, size + 1, "offset", methodName);
    return start;
  }
  if (length < 0 || length > size - offset) {
    plugin::CheckRange(length, 0, size - offset + 1, "length", methodName);
    return start;
  }
  if (length == 0) return start;
  return static_cast<uint32_t>(Checksum(start, block.data() + offset, static_cast<z_size_t>(length)));
}

uint32_t CRC32Memory(uint32_t crc, HostObject buf, RBInteger offset, RBInteger length) noexcept {
  return MemoryChecksum<FastCrc32>(crc, buf, offset, length, "CRC32MemoryKVR");
}

uint32_t Adler32Memory(uint32_t adler, HostObject buf, RBInteger offset, RBInteger length) noexcept {
  return MemoryChecksum<adler32_z>(adler, buf, offset, length, "Adler32MemoryKVR");
}

}  // namespace

// Registered in this order, each with flags 4 and no setter.
MethodDefinition kGlobalMethods[] = {
    {KVR_PROC(CompressZLibWithError), nullptr,
     KVR_DESCRIBED("CompressZLibKVR(buf as string, level as integer, byref error as integer) as string",
                   "Compresses a whole string into a zlib stream (RFC 1950) and reports zlib's status.\n"
                   "@param buf The bytes to compress; a nil string (how an empty string arrives) gives \"\" with "
                   "error -99, without calling zlib.\n"
                   "@param level 0 (stored) to 9 (smallest), or -1 for zlib's default (6).\n"
                   "@param error Receives 0 on success, -2 for a level outside -1 to 9, -4 when memory runs out, "
                   "-5 when the result would reach 2 GiB (too long for a string), -99 when there was nothing to "
                   "compress.\n"
                   "@returns The zlib stream; \"\" on failure.\n"
                   "@raises OutOfMemoryException \"Failed to allocate memory.\" when the result cannot grow; error "
                   "then stays -99."),
     kMethodFlags, 0, nullptr},
    {KVR_PROC(CompressZLib), nullptr,
     KVR_DESCRIBED("CompressZLibKVR(buf as string, level as integer = 9) as string", "Compresses a whole string "
                                                                                     "into a zlib stream (RFC "
                                                                                     "1950).\n"
                                                                                     "@param buf The bytes to "
                                                                                     "compress.\n"
                                                                                     "@param level 0 (stored) to 9 "
                                                                                     "(smallest), or -1 for zlib's "
                                                                                     "default (6).\n"
                                                                                     "@returns The zlib stream; "
                                                                                     "\"\" when buf is empty or "
                                                                                     "the level is out of range.\n"
                                                                                     "@raises OutOfMemoryException "
                                                                                     "\"Failed to allocate "
                                                                                     "memory.\" when the result "
                                                                                     "cannot grow.\n"
                                                                                     "@note Use the overload with an "
                                                                                     "error parameter to tell a "
                                                                                     "failure from empty input."),
     kMethodFlags, 0, nullptr},
    {KVR_PROC(DecompressZLib), nullptr,
     KVR_DESCRIBED("DecompressZLibKVR(buf as string, size as integer = 0) as string",
                   "Decompresses a whole zlib stream (RFC 1950).\n"
                   "@param buf The zlib stream. Bytes after its end are ignored.\n"
                   "@param size The size of the decompressed data, when known: a hint, which lets the whole stream "
                   "be decoded in one step into a buffer of that size. 0 (or a wrong size) works as well, only "
                   "more slowly when the data is large; the result and the status never depend on it.\n"
                   "@returns The decompressed data; for damaged or cut-short data, what could be decoded before "
                   "the fault.\n"
                   "@raises OutOfMemoryException \"Failed to allocate memory.\" when the result cannot grow.\n"
                   "@note Gzip data (.gz files) is not a zlib stream: read it with `GZipFileKVR`.\n" KVR_WHOLE_READ_NOTE),
     kMethodFlags, 0, nullptr},
    {KVR_PROC(DecompressZLibWithError), nullptr,
     KVR_DESCRIBED("DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
                   "Decompresses a whole zlib stream (RFC 1950) and reports zlib's status.\n"
                   "@param buf The zlib stream. Bytes after its end are ignored.\n"
                   "@param size The size of the decompressed data, when known: a hint, which lets the whole stream "
                   "be decoded in one step into a buffer of that size. 0 (or a wrong size) works as well, only "
                   "more slowly when the data is large; the result and the status never depend on it.\n"
                   "@param error Receives 0 when the stream was complete, -3 for damaged data, data that is not a "
                   "zlib stream or one that needs a preset dictionary, -5 when the data ends before the stream "
                   "does or the result would reach 2 GiB (too long for a string; the result is then \"\"), -4 when "
                   "memory runs out, -99 when buf was empty.\n"
                   "@returns The decompressed data; with an error, what could be decoded before it.\n"
                   "@raises OutOfMemoryException \"Failed to allocate memory.\" when the result cannot grow; error "
                   "then stays -99.\n" KVR_WHOLE_READ_NOTE),
     kMethodFlags, 0, nullptr},
    {KVR_PROC(CRC32String), nullptr,
     KVR_DESCRIBED("CRC32StringKVR(crc as UInt32, buf as string) as UInt32",
                   "The CRC-32 of a string's bytes, continuing from crc.\n"
                   "@param crc 0 for the first piece; the previous result for each further piece.\n"
                   "@param buf The bytes to add.\n"
                   "@returns The CRC-32 so far; 0 for a nil string."),
     kMethodFlags, 0, nullptr},
    {KVR_PROC(Adler32String), nullptr,
     KVR_DESCRIBED("Adler32StringKVR(adler as UInt32, buf as string) as UInt32",
                   "The Adler-32 checksum of a string's bytes, continuing from adler.\n"
                   "@param adler 1 for the first piece; the previous result for each further piece.\n"
                   "@param buf The bytes to add.\n"
                   "@returns The checksum so far; 1 for a nil string."),
     kMethodFlags, 0, nullptr},
    {KVR_PROC(CRC32Memory), nullptr,
     KVR_DESCRIBED(
         "CRC32MemoryKVR(crc as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32",
         "The CRC-32 of part of a `MemoryBlock`, continuing from crc.\n"
         "@param crc 0 for the first piece; the previous result for each further piece.\n"
         "@param buf The block; nil gives 0.\n"
         "@param offset Where the bytes start, from 0.\n"
         "@param length How many bytes.\n"
         "@returns The CRC-32 so far; crc unchanged when the range is refused.\n"
         "@raises OutOfBoundsException when offset or length reaches outside the block, with a message naming the "
         "parameter and its range."),
     kMethodFlags, 0, nullptr},
    {KVR_PROC(Adler32Memory), nullptr,
     KVR_DESCRIBED(
         "Adler32MemoryKVR(adler as UInt32, buf as memoryblock, offset as integer, length as integer) as UInt32",
         "The Adler-32 checksum of part of a `MemoryBlock`, continuing from adler.\n"
         "@param adler 1 for the first piece; the previous result for each further piece.\n"
         "@param buf The block; nil gives 1.\n"
         "@param offset Where the bytes start, from 0.\n"
         "@param length How many bytes.\n"
         "@returns The checksum so far; adler unchanged when the range is refused.\n"
         "@raises OutOfBoundsException when offset or length reaches outside the block, with a message naming the "
         "parameter and its range."),
     kMethodFlags, 0, nullptr},
};
const size_t kGlobalMethodCount = std::size(kGlobalMethods);

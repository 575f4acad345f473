// Deflate of large inputs on several threads at once.
//
// The input of a stream is cut into blocks of kDeflateBlockSize bytes,
// counted from the stream's start (or from the last flush the caller asked
// for). Each block is deflated on its own, primed with the 32 KiB of input
// before it as dictionary, so it loses next to nothing against one stream;
// every block but the last ends with a sync flush, which leaves it on a byte
// boundary, and the last one ends the deflate data, so the blocks' outputs
// put one after the other are a single valid raw deflate stream (RFC 1951).
// The CRC-32 or Adler-32 of the whole input is combined from the blocks'.
//
// Which thread deflates which block changes nothing: the bytes depend only
// on the data, the level, the strategy and the flushes asked for, never on
// the number of threads (CompressionThreads, 1 included) or on how the input
// was cut into calls. A stream that is not empty ends with its last block
// (a partial or full one); an empty stream is one empty final block.
//
// Worker threads only run zlib and the checksum over buffers the engine or
// the caller owns; they never call the host, and every call returns only
// after they have all finished. The engine's buffers come from
// platform::GrowableResize on the calling thread (so the test hook sees
// them); zlib's own state is zlib's.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zstream/Workers.h"

namespace zstream {

// The size of a block, and so the size from which deflating in blocks pays.
inline constexpr size_t kDeflateBlockSize = size_t{128} << 10;

enum class BlockCheck { kNone, kCrc32, kAdler32 };

// Receives the compressed bytes in order, on the calling thread. Returning
// false stops the engine: the call then answers Z_ERRNO.
using BlockSink = bool (*)(void* context, const uint8_t* bytes, size_t length);

// A deflate stream fed piece by piece. Data is buffered until a batch of
// blocks is ready, so the sink hears of it in batches; Flush pushes out
// everything taken so far.
class BlockDeflater {
 public:
  // level -1 (zlib's default, 6) to 9, strategy 0 to 4 (Z_DEFAULT_STRATEGY
  // to Z_FIXED); others make every call answer Z_STREAM_ERROR.
  BlockDeflater(int level, int strategy, BlockCheck check) noexcept;
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  enum class FlushKind {
    kSync,    // everything so far is decodable; later blocks keep the dictionary
    kFull,    // as kSync, and the next block starts without a dictionary
    kFinish,  // the final block: the deflate stream ends; the next Write starts a new one
  };

  // Each answers Z_OK; Z_MEM_ERROR when a buffer or zlib's state cannot be
  // had, Z_STREAM_ERROR for the level or strategy, Z_ERRNO when the sink
  // refused. A failure sticks: later calls answer it again.
  int Write(const uint8_t* data, size_t length, BlockSink sink, void* context) noexcept;
  int Flush(FlushKind kind, BlockSink sink, void* context) noexcept;
  // Data written from now on is deflated with these. What is buffered is
  // pushed out first with a sync flush, unless nothing changes.
  int SetParams(int level, int strategy, BlockSink sink, void* context) noexcept;

  int Status() const noexcept { return status_; }
  // Whether the current stream has taken any input or been flushed since it
  // began (a finished stream counts until the next Write).
  bool Started() const noexcept { return started_; }
  // The checksum and the length of all input of the current stream that has
  // been deflated; after a Flush, of everything written. After kFinish they
  // describe the stream that ended, until the next Write.
  uint32_t Check() const noexcept { return check_; }
  uint64_t TotalIn() const noexcept { return totalIn_; }
  // Bytes written and not yet deflated.
  size_t Pending() const noexcept { return pending_; }

  // The whole of `data` as one stream ending with its final block, deflated
  // straight from the caller's buffer. *check receives its checksum.
  static int DeflateWhole(const uint8_t* data, uint64_t length, int level, int strategy, BlockCheck check,
                          uint32_t* checkValue, BlockSink sink, void* context) noexcept;

 private:
  struct Job;
  int Run(const uint8_t* in, uint64_t length, size_t history, int lastFlush, BlockSink sink, void* context) noexcept;
  void Work(unsigned slot) noexcept;
  void Deflate(unsigned slot, Job& job) noexcept;
  void BeginStream() noexcept;
  void EndStreams() noexcept;
  int Fail(int status) noexcept;

  int level_;
  int strategy_;
  BlockCheck checkKind_;
  int status_;
  bool started_ = false;
  bool ended_ = false;     // the last Flush finished the stream
  uint32_t check_ = 0;
  uint64_t totalIn_ = 0;

  // Buffered input: `history` bytes already deflated (the next block's
  // dictionary), then `pending_` bytes not yet deflated.
  uint8_t* buffer_ = nullptr;
  size_t bufferSize_ = 0;
  size_t history_ = 0;
  size_t pending_ = 0;

  // One batch: its jobs, the output they share, and the next job to take.
  Job* jobs_ = nullptr;
  size_t jobCount_ = 0;
  size_t jobCapacity_ = 0;
  uint8_t* out_ = nullptr;
  size_t outSize_ = 0;
  std::atomic<size_t> nextJob_{0};

  // One zlib stream per thread, made on first use and reset for each block.
  z_stream streams_[kMaxCompressionThreads] = {};
  bool ready_[kMaxCompressionThreads] = {};
};

}  // namespace zstream

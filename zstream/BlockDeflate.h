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
// Blocks are deflated on worker threads kept for the life of the
// deflater, while the caller goes on handing in input: a fixed number of
// blocks is in flight at once (four per thread), each in a slot of its
// own that holds its input, the dictionary before it and its output. The
// finished blocks reach the sink in order, always on the calling thread,
// when a slot is needed again, after a block is handed in, and at a Flush.
// A thread is started only when a block is handed in and no thread waits
// for work, up to the count of the stream's first block; a block the
// caller waits for at once with nothing else in flight (a stream of one
// block, a flush of a short one) starts none. On one thread
// (CompressionThreads 1) no thread is started. A block no thread has taken
// when its slot is needed is deflated by the caller.
//
// Worker threads only run zlib and the checksum over buffers the engine or
// the caller owns; they never call the host. Everything they work on is
// finished before Flush, SetParams or DeflateWhole returns; the destructor
// lets the threads finish the blocks they are deflating, drops the others
// and joins the threads.
// The engine's buffers come from platform::GrowableResize on the calling
// thread (so the test hook sees them); zlib's own state is zlib's.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zstream/Workers.h"

namespace zstream {

// The size of a block, and so the size from which deflating in blocks pays.
inline constexpr size_t kDeflateBlockSize = size_t{128} << 10;

enum class BlockCheck { kNone, kCrc32, kAdler32 };

// Receives the compressed bytes in order, on the calling thread. Returning
// false stops the engine: the call then answers Z_ERRNO.
using BlockSink = bool (*)(void* context, const uint8_t* bytes, size_t length);

// A deflate stream fed piece by piece. A block is handed to the threads once
// it is full and more data follows, so the sink hears of the data some
// blocks later; Flush pushes out everything taken so far.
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
  // Bytes written and not yet handed to the sink.
  size_t Pending() const noexcept { return pending_; }
  // The data type zlib found for the current stream's first block (Z_TEXT
  // or Z_BINARY, from that block's literals), as one zlib stream over the
  // same data decides it from its own first block; Z_UNKNOWN until that
  // block has reached the sink.
  int FirstDataType() const noexcept { return firstDataType_; }

  // The whole of `data` as one stream ending with its final block, deflated
  // straight from the caller's buffer. *check receives its checksum.
  static int DeflateWhole(const uint8_t* data, uint64_t length, int level, int strategy, BlockCheck check,
                          uint32_t* checkValue, BlockSink sink, void* context) noexcept;

 private:
  struct Job;
  struct Slot;
  int Configure(uint64_t blocks) noexcept;
  int OpenFill() noexcept;
  int SubmitFill(int flush, bool callerWaits) noexcept;
  int DeflateBuffer(const uint8_t* data, uint64_t length) noexcept;
  void Queue(bool callerWaits) noexcept;
  int HandOut(bool wait) noexcept;
  int HandOutAll() noexcept;
  void StartThread() noexcept;
  void StopThreads() noexcept;
  void Work(unsigned stream) noexcept;
  void Deflate(unsigned stream, Job& job) noexcept;
  Slot& SlotOf(uint64_t sequence) const noexcept;
  void BeginStream() noexcept;
  int Fail(int status) noexcept;

  int level_;
  int strategy_;
  BlockCheck checkKind_;
  int status_;
  bool started_ = false;
  bool ended_ = false;     // the last Flush finished the stream
  uint32_t check_ = 0;
  uint64_t totalIn_ = 0;
  int firstDataType_ = Z_UNKNOWN;
  size_t pending_ = 0;
  // The sink of the call in progress.
  BlockSink sink_ = nullptr;
  void* context_ = nullptr;

  // The slots, used in turn: block number n (counted over the deflater's
  // life) is in slots_[n % ring_]. Blocks head_ to submitted_ - 1 are in
  // flight; the block being filled, when there is one, is `fill_`, the slot
  // of block submitted_.
  Slot* slots_ = nullptr;
  size_t slotCount_ = 0;    // slots allocated (each one's buffers on first use)
  size_t ring_ = 0;         // slots in use; 0 until the stream's first block
  uint64_t head_ = 0;       // the oldest block not yet handed to the sink
  uint64_t submitted_ = 0;  // blocks handed to the threads (written under lock_)
  Slot* fill_ = nullptr;
  size_t fillDictionary_ = 0;  // bytes of dictionary at the start of fill_'s input
  size_t fillLength_ = 0;      // bytes of the block taken so far
  // The end of the input the last block handed in saw (its dictionary and
  // its data, `previousSpan_` bytes in its slot): the next block's
  // dictionary. 0 after a full flush and at the start of a stream.
  const uint8_t* previousEnd_ = nullptr;
  size_t previousSpan_ = 0;

  // The threads: streams_[0] is the calling thread's, streams_[i] thread i's.
  unsigned workersWanted_ = 0;  // threads for this configuration (0: the caller deflates)
  unsigned threadCount_ = 0;    // threads running, started as blocks find none waiting
  bool threadsFailed_ = false;  // a thread could not be started: no more are tried
  std::thread threads_[kMaxCompressionThreads];
  std::mutex lock_;
  std::condition_variable work_;      // for the threads: a block handed in, or stopping
  std::condition_variable finished_;  // for the caller: a block deflated
  uint64_t taken_ = 0;     // blocks a thread has taken (under lock_)
  unsigned idle_ = 0;      // threads waiting for a block (under lock_)
  bool awaiting_ = false;  // the caller waits for a block (under lock_)
  bool stopping_ = false;  // the threads are to end (under lock_)

  // One zlib stream per thread, made on first use and reset for each block,
  // made again when a block's level or strategy differs from its own.
  z_stream streams_[kMaxCompressionThreads + 1] = {};
  int streamLevel_[kMaxCompressionThreads + 1] = {};
  int streamStrategy_[kMaxCompressionThreads + 1] = {};
  bool ready_[kMaxCompressionThreads + 1] = {};
};

}  // namespace zstream

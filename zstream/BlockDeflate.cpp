#include "zstream/BlockDeflate.h"

#include <algorithm>
#include <cstring>

#include "platform/Platform.h"
#include "zstream/Crc32.h"

namespace zstream {

namespace {

constexpr size_t kDictionarySize = size_t{32} << 10;
// Blocks in flight per thread. They reach the sink in order, so a block
// that takes longer than the others (data that is harder to deflate, a
// thread the system has put aside for a while) holds back the slots of all
// that finish after it: with four per thread the others still find work
// meanwhile (kvr gzip -6 of 100 MB on 15 threads: threads idle 20-50 ms
// each with two, 1-6 ms with four).
constexpr size_t kSlotsPerThread = 4;

// Room for one block's output, whatever the level and strategy: zlib's
// conservative bound for data that does not compress, and the sync flush.
constexpr size_t OutputBound(size_t n) { return n + (n >> 3) + (n >> 6) + 64; }
constexpr size_t kSlotOutputSize = OutputBound(kDeflateBlockSize);
// A slot's input: the dictionary, then the block.
constexpr size_t kSlotInputSize = kDictionarySize + kDeflateBlockSize;

bool ValidParams(int level, int strategy) {
  return level >= Z_DEFAULT_COMPRESSION && level <= Z_BEST_COMPRESSION && strategy >= Z_DEFAULT_STRATEGY &&
         strategy <= Z_FIXED;
}

uint32_t InitialCheck(BlockCheck kind) { return kind == BlockCheck::kAdler32 ? 1 : 0; }

}  // namespace

struct BlockDeflater::Job {
  const uint8_t* in;   // the block; its dictionary lies just before it
  size_t length;
  size_t dictionary;   // bytes of dictionary before `in`
  int flush;           // Z_SYNC_FLUSH, or Z_FINISH for the final block
  int level;
  int strategy;
  uint8_t* out;        // kSlotOutputSize bytes of room
  // Set by the thread that deflates it, read once `done` (under lock_):
  size_t produced;
  uint32_t check;      // of the block alone
  int dataType;        // zlib's, from the block's literals
  int status;
  bool done;
};

struct BlockDeflater::Slot {
  uint8_t* in;   // kSlotInputSize bytes, for blocks taken by Write; else null
  uint8_t* out;  // kSlotOutputSize bytes
  Job job;
};

BlockDeflater::Slot& BlockDeflater::SlotOf(uint64_t sequence) const noexcept { return slots_[sequence % ring_]; }

BlockDeflater::BlockDeflater(int level, int strategy, BlockCheck check) noexcept
    : level_(level), strategy_(strategy), checkKind_(check), status_(ValidParams(level, strategy) ? Z_OK : Z_STREAM_ERROR) {
  BeginStream();
}

BlockDeflater::~BlockDeflater() {
  StopThreads();  // the blocks being deflated are finished, those not yet taken dropped
  for (unsigned i = 0; i <= kMaxCompressionThreads; ++i)
    if (ready_[i]) deflateEnd(&streams_[i]);
  for (size_t i = 0; i < slotCount_; ++i) {
    platform::GrowableFree(slots_[i].in);
    platform::GrowableFree(slots_[i].out);
  }
  platform::GrowableFree(slots_);
}

// Only with nothing in flight and no block being filled.
void BlockDeflater::BeginStream() noexcept {
  started_ = false;
  ended_ = false;
  check_ = InitialCheck(checkKind_);
  totalIn_ = 0;
  firstDataType_ = Z_UNKNOWN;
  pending_ = 0;
  previousSpan_ = 0;
  ring_ = 0;  // the thread count is looked at again for the stream's first block
}

int BlockDeflater::Fail(int status) noexcept {
  if (status_ == Z_OK) status_ = status;
  return status_;
}

// Sets the slots and threads up for a stream from CompressionThreads, with
// nothing in flight: no more threads than `blocks`.
int BlockDeflater::Configure(uint64_t blocks) noexcept {
  const unsigned threads = static_cast<unsigned>(std::min<uint64_t>(CompressionThreads(), blocks));
  const unsigned workers = threads > 1 ? threads : 0;
  if (workers != workersWanted_) {
    StopThreads();
    workersWanted_ = workers;
    threadsFailed_ = false;
  }
  const size_t ring = workers == 0 ? 2 : workers * kSlotsPerThread + 1;
  if (ring > slotCount_) {
    void* grown = platform::GrowableResize(slots_, ring * sizeof(Slot));
    if (!grown) return Fail(Z_MEM_ERROR);
    slots_ = static_cast<Slot*>(grown);
    for (size_t i = slotCount_; i < ring; ++i) slots_[i] = {};
    slotCount_ = ring;
  }
  std::lock_guard<std::mutex> hold(lock_);
  ring_ = ring;
  head_ = submitted_ = taken_ = 0;
  return Z_OK;
}

// One more thread; a thread that cannot be started leaves its share to the
// others (with none, the caller deflates every block).
void BlockDeflater::StartThread() noexcept {
  try {
    threads_[threadCount_] = std::thread([this, stream = threadCount_ + 1] { Work(stream); });
  } catch (...) {
    threadsFailed_ = true;
    return;
  }
  ++threadCount_;
}

void BlockDeflater::StopThreads() noexcept {
  if (threadCount_ == 0) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  for (unsigned i = 0; i < threadCount_; ++i) threads_[i].join();
  threadCount_ = 0;
  std::lock_guard<std::mutex> hold(lock_);
  stopping_ = false;
}

void BlockDeflater::Work(unsigned stream) noexcept {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    while (!stopping_ && taken_ == submitted_) {
      ++idle_;
      work_.wait(hold);
      --idle_;
    }
    if (stopping_) return;  // blocks not taken yet are dropped
    Job& job = SlotOf(taken_++).job;
    hold.unlock();
    Deflate(stream, job);
    hold.lock();
    job.done = true;
    if (awaiting_) finished_.notify_one();
  }
}

void BlockDeflater::Deflate(unsigned stream, Job& job) noexcept {
  z_stream& s = streams_[stream];
  if (ready_[stream] && (streamLevel_[stream] != job.level || streamStrategy_[stream] != job.strategy)) {
    deflateEnd(&s);
    ready_[stream] = false;
  }
  if (!ready_[stream]) {
    s = {};
    if (deflateInit2(&s, job.level, Z_DEFLATED, -15, 8, job.strategy) != Z_OK) {
      job.status = Z_MEM_ERROR;
      return;
    }
    ready_[stream] = true;
    streamLevel_[stream] = job.level;
    streamStrategy_[stream] = job.strategy;
  } else {
    deflateReset(&s);
  }
  if (job.dictionary > 0) deflateSetDictionary(&s, job.in - job.dictionary, static_cast<uInt>(job.dictionary));
  s.next_in = const_cast<Bytef*>(job.in);
  s.avail_in = static_cast<uInt>(job.length);
  s.next_out = job.out;
  s.avail_out = static_cast<uInt>(kSlotOutputSize);
  const int r = deflate(&s, job.flush);
  const bool done = job.flush == Z_FINISH ? r == Z_STREAM_END : r == Z_OK && s.avail_in == 0 && s.avail_out != 0;
  job.status = done ? Z_OK : Z_STREAM_ERROR;
  job.produced = static_cast<size_t>(s.next_out - job.out);
  job.dataType = s.data_type;
  switch (checkKind_) {
    case BlockCheck::kNone: job.check = 0; break;
    case BlockCheck::kCrc32: job.check = zstream::Crc32(0, job.in, job.length); break;
    case BlockCheck::kAdler32: job.check = static_cast<uint32_t>(adler32_z(1, job.in, job.length)); break;
  }
}

// Hands the job of the slot of block submitted_, filled in, to the threads:
// to one waiting for work (one for each block no thread has taken yet),
// else to a new one while there are fewer than wanted. A block the caller
// waits for at once, with no other in flight, is left to the caller.
void BlockDeflater::Queue(bool callerWaits) noexcept {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++submitted_;
    wake = idle_ >= submitted_ - taken_;
  }
  if (wake)
    work_.notify_one();
  else if (threadCount_ < workersWanted_ && !threadsFailed_ && !(callerWaits && submitted_ - head_ == 1))
    StartThread();
}

// Hands the oldest block in flight to the sink: once it is deflated when
// `wait`, else only when it already is (Z_OK with nothing done otherwise).
// A block no thread has taken yet is deflated here.
int BlockDeflater::HandOut(bool wait) noexcept {
  if (head_ == submitted_) return Z_OK;
  Job& job = SlotOf(head_).job;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!job.done) {
      if (!wait) return Z_OK;
      if (taken_ == head_) {
        ++taken_;
        hold.unlock();
        Deflate(0, job);
        hold.lock();
        job.done = true;
      }
      awaiting_ = true;
      while (!job.done) finished_.wait(hold);
      awaiting_ = false;
    }
  }
  ++head_;
  if (job.status != Z_OK) return Fail(job.status);
  switch (checkKind_) {
    case BlockCheck::kNone: break;
    case BlockCheck::kCrc32: check_ = static_cast<uint32_t>(crc32_combine(check_, job.check, static_cast<z_off_t>(job.length))); break;
    case BlockCheck::kAdler32: check_ = static_cast<uint32_t>(adler32_combine(check_, job.check, static_cast<z_off_t>(job.length))); break;
  }
  if (totalIn_ == 0 && job.length > 0) firstDataType_ = job.dataType;
  totalIn_ += job.length;
  pending_ -= std::min(pending_, job.length);
  if (job.produced > 0 && !sink_(context_, job.out, job.produced)) return Fail(Z_ERRNO);
  return Z_OK;
}

int BlockDeflater::HandOutAll() noexcept {
  while (head_ != submitted_)
    if (int r = HandOut(true); r != Z_OK) return r;
  return Z_OK;
}

// Makes the slot of block submitted_ the one being filled, primed with the
// end of what the block before saw. A slot is freed first when all are in
// flight.
int BlockDeflater::OpenFill() noexcept {
  if (ring_ == 0)
    if (int r = Configure(UINT64_MAX); r != Z_OK) return r;
  while (submitted_ - head_ >= ring_)
    if (int r = HandOut(true); r != Z_OK) return r;
  Slot& slot = SlotOf(submitted_);
  if (!slot.in) {
    slot.in = static_cast<uint8_t*>(platform::GrowableResize(nullptr, kSlotInputSize));
    if (!slot.in) return Fail(Z_MEM_ERROR);
  }
  // The block before is in another slot, which is not used again before
  // this one is handed in.
  fillDictionary_ = std::min(kDictionarySize, previousSpan_);
  if (fillDictionary_ > 0) std::memcpy(slot.in, previousEnd_ - fillDictionary_, fillDictionary_);
  fillLength_ = 0;
  fill_ = &slot;
  return Z_OK;
}

// Hands the block being filled to the threads, ending with `flush`, then
// whatever blocks are finished to the sink. `callerWaits`: for all of them.
int BlockDeflater::SubmitFill(int flush, bool callerWaits) noexcept {
  Slot& slot = *fill_;
  if (!slot.out) {
    slot.out = static_cast<uint8_t*>(platform::GrowableResize(nullptr, kSlotOutputSize));
    if (!slot.out) return Fail(Z_MEM_ERROR);
  }
  fill_ = nullptr;
  slot.job = {slot.in + fillDictionary_, fillLength_, fillDictionary_, flush, level_, strategy_, slot.out, 0, 0,
              Z_UNKNOWN, Z_OK, false};
  previousEnd_ = slot.in + fillDictionary_ + fillLength_;
  previousSpan_ = fillDictionary_ + fillLength_;
  Queue(callerWaits);
  for (;;) {
    const uint64_t before = head_;
    if (int r = HandOut(false); r != Z_OK) return r;
    if (head_ == before) return Z_OK;
  }
}

// The whole of `length` bytes at `data`, which stays in place until every
// block is deflated, as one stream ending with its final block.
int BlockDeflater::DeflateBuffer(const uint8_t* data, uint64_t length) noexcept {
  if (status_ != Z_OK) return status_;
  started_ = true;
  const uint64_t blocks = length == 0 ? 1 : (length + kDeflateBlockSize - 1) / kDeflateBlockSize;
  if (int r = Configure(blocks); r != Z_OK) return r;
  uint64_t at = 0;
  do {
    while (submitted_ - head_ >= ring_)
      if (int r = HandOut(true); r != Z_OK) return r;
    Slot& slot = SlotOf(submitted_);
    if (!slot.out) {
      slot.out = static_cast<uint8_t*>(platform::GrowableResize(nullptr, kSlotOutputSize));
      if (!slot.out) return Fail(Z_MEM_ERROR);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - at, kDeflateBlockSize));
    slot.job = {data + at,
                n,
                static_cast<size_t>(std::min<uint64_t>(at, kDictionarySize)),
                at + n == length ? Z_FINISH : Z_SYNC_FLUSH,
                level_,
                strategy_,
                slot.out,
                0,
                0,
                Z_UNKNOWN,
                Z_OK,
                false};
    pending_ += n;
    Queue(at + n == length);
    for (;;) {
      const uint64_t before = head_;
      if (int r = HandOut(false); r != Z_OK) return r;
      if (head_ == before) break;
    }
    at += n;
  } while (at < length);
  return HandOutAll();
}

int BlockDeflater::Write(const uint8_t* data, size_t length, BlockSink sink, void* context) noexcept {
  if (status_ != Z_OK) return status_;
  sink_ = sink;
  context_ = context;
  if (ended_) BeginStream();
  if (length == 0) return Z_OK;
  started_ = true;
  while (length > 0) {
    // A full block goes once more data follows: until then it may be the last.
    if (fill_ && fillLength_ == kDeflateBlockSize)
      if (int r = SubmitFill(Z_SYNC_FLUSH, false); r != Z_OK) return r;
    if (!fill_)
      if (int r = OpenFill(); r != Z_OK) return r;
    const size_t take = std::min(length, kDeflateBlockSize - fillLength_);
    std::memcpy(fill_->in + fillDictionary_ + fillLength_, data, take);
    fillLength_ += take;
    pending_ += take;
    data += take;
    length -= take;
  }
  return Z_OK;
}

int BlockDeflater::Flush(FlushKind kind, BlockSink sink, void* context) noexcept {
  if (status_ != Z_OK) return status_;
  sink_ = sink;
  context_ = context;
  if (ended_) BeginStream();
  const bool finish = kind == FlushKind::kFinish;
  if ((fill_ && fillLength_ > 0) || finish) {
    if (!fill_)
      if (int r = OpenFill(); r != Z_OK) return r;
    if (int r = SubmitFill(finish ? Z_FINISH : Z_SYNC_FLUSH, true); r != Z_OK) return r;
  }
  if (int r = HandOutAll(); r != Z_OK) return r;
  started_ = true;
  if (kind != FlushKind::kSync) previousSpan_ = 0;
  if (finish) ended_ = true;
  return Z_OK;
}

int BlockDeflater::SetParams(int level, int strategy, BlockSink sink, void* context) noexcept {
  if (status_ != Z_OK) return status_;
  if (!ValidParams(level, strategy)) return Z_STREAM_ERROR;
  if (level == level_ && strategy == strategy_) return Z_OK;
  if (fill_ && fillLength_ > 0) {
    if (int r = Flush(FlushKind::kSync, sink, context); r != Z_OK) return r;
  }
  level_ = level;
  strategy_ = strategy;
  return Z_OK;
}

int BlockDeflater::DeflateWhole(const uint8_t* data, uint64_t length, int level, int strategy, BlockCheck check,
                                uint32_t* checkValue, BlockSink sink, void* context) noexcept {
  BlockDeflater engine(level, strategy, check);
  engine.sink_ = sink;
  engine.context_ = context;
  const int r = engine.DeflateBuffer(data, length);
  *checkValue = engine.Check();
  return r;
}

}  // namespace zstream

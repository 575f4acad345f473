#include "zstream/BlockDeflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/Platform.h"
#include "zstream/Crc32.h"

namespace zstream {

namespace {

constexpr size_t kDictionarySize = size_t{32} << 10;
// Blocks per thread in one batch: enough that threads finishing at
// different times waste little, few enough to keep the memory small.
constexpr size_t kBlocksPerThread = 8;

// Room for one block's output, whatever the level and strategy: zlib's
// conservative bound for data that does not compress, and the sync flush.
constexpr size_t OutputBound(size_t n) { return n + (n >> 3) + (n >> 6) + 64; }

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
  uint8_t* out;        // OutputBound(length) bytes of room
  size_t produced;
  uint32_t check;      // of the block alone
  int status;
};

BlockDeflater::BlockDeflater(int level, int strategy, BlockCheck check) noexcept
    : level_(level), strategy_(strategy), checkKind_(check), status_(ValidParams(level, strategy) ? Z_OK : Z_STREAM_ERROR) {
  BeginStream();
}

BlockDeflater::~BlockDeflater() {
  EndStreams();
  platform::GrowableFree(buffer_);
  platform::GrowableFree(jobs_);
  platform::GrowableFree(out_);
}

void BlockDeflater::BeginStream() noexcept {
  started_ = false;
  ended_ = false;
  check_ = InitialCheck(checkKind_);
  totalIn_ = 0;
  history_ = 0;
}

void BlockDeflater::EndStreams() noexcept {
  for (unsigned i = 0; i < kMaxCompressionThreads; ++i) {
    if (ready_[i]) deflateEnd(&streams_[i]);
    ready_[i] = false;
  }
}

int BlockDeflater::Fail(int status) noexcept {
  if (status_ == Z_OK) status_ = status;
  return status_;
}

void BlockDeflater::Deflate(unsigned slot, Job& job) noexcept {
  z_stream& s = streams_[slot];
  if (!ready_[slot]) {
    s = {};
    if (deflateInit2(&s, level_, Z_DEFLATED, -15, 8, strategy_) != Z_OK) {
      job.status = Z_MEM_ERROR;
      return;
    }
    ready_[slot] = true;
  } else {
    deflateReset(&s);
  }
  if (job.dictionary > 0) deflateSetDictionary(&s, job.in - job.dictionary, static_cast<uInt>(job.dictionary));
  s.next_in = const_cast<Bytef*>(job.in);
  s.avail_in = static_cast<uInt>(job.length);
  s.next_out = job.out;
  s.avail_out = static_cast<uInt>(OutputBound(job.length));
  const int r = deflate(&s, job.flush);
  const bool done = job.flush == Z_FINISH ? r == Z_STREAM_END : r == Z_OK && s.avail_in == 0 && s.avail_out != 0;
  job.status = done ? Z_OK : Z_STREAM_ERROR;
  job.produced = static_cast<size_t>(s.next_out - job.out);
  switch (checkKind_) {
    case BlockCheck::kNone: job.check = 0; break;
    case BlockCheck::kCrc32: job.check = zstream::Crc32(0, job.in, job.length); break;
    case BlockCheck::kAdler32: job.check = static_cast<uint32_t>(adler32_z(1, job.in, job.length)); break;
  }
}

void BlockDeflater::Work(unsigned slot) noexcept {
  for (;;) {
    const size_t j = nextJob_.fetch_add(1, std::memory_order_relaxed);
    if (j >= jobCount_) return;
    Deflate(slot, jobs_[j]);
  }
}

// Deflates `length` bytes at `in` as blocks, `history` bytes before `in`
// being the first block's dictionary (up to 32 KiB of them are used). The
// last block ends with `lastFlush`, the others with a sync flush. Batches of
// blocks are spread over the threads; each batch's output goes to the sink
// in order before the next batch starts.
int BlockDeflater::Run(const uint8_t* in, uint64_t length, size_t history, int lastFlush, BlockSink sink,
                       void* context) noexcept {
  if (status_ != Z_OK) return status_;
  started_ = true;
  const unsigned threads = CompressionThreads();
  const size_t batchBlocks = std::max<size_t>(1, threads * kBlocksPerThread);
  uint64_t done = 0;
  do {
    // This batch: blocks from `done`, as many as fit.
    const uint64_t left = length - done;
    const uint64_t blocks = left == 0 ? 1 : (left + kDeflateBlockSize - 1) / kDeflateBlockSize;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(blocks, batchBlocks));
    if (count > jobCapacity_) {
      void* jobs = platform::GrowableResize(jobs_, count * sizeof(Job));
      if (!jobs) return Fail(Z_MEM_ERROR);
      jobs_ = static_cast<Job*>(jobs);
      jobCapacity_ = count;
    }
    const size_t outNeeded = count * OutputBound(kDeflateBlockSize);
    if (outNeeded > outSize_) {
      platform::GrowableFree(out_);
      out_ = static_cast<uint8_t*>(platform::GrowableResize(nullptr, outNeeded));
      outSize_ = out_ ? outNeeded : 0;
      if (!out_) return Fail(Z_MEM_ERROR);
    }
    for (size_t j = 0; j < count; ++j) {
      const uint64_t at = done + uint64_t{j} * kDeflateBlockSize;
      Job& job = jobs_[j];
      job.in = in + at;
      job.length = static_cast<size_t>(std::min<uint64_t>(length - at, kDeflateBlockSize));
      job.dictionary = static_cast<size_t>(std::min<uint64_t>(history + at, kDictionarySize));
      job.flush = at + job.length == length ? lastFlush : Z_SYNC_FLUSH;
      job.out = out_ + j * OutputBound(kDeflateBlockSize);
      job.produced = 0;
      job.status = Z_OK;
    }
    jobCount_ = count;
    nextJob_.store(0, std::memory_order_relaxed);
    // libdeflate picks its CRC-32 routine for the CPU on the first call and
    // keeps it in a global: made here, before any thread starts, so that
    // the threads only read it.
    if (checkKind_ == BlockCheck::kCrc32) {
      static const uint8_t kByte = 0;
      libdeflate_crc32(0, &kByte, 0);
    }
    // The calling thread works too; a thread that cannot be started leaves
    // its share to the others.
    std::thread helpers[kMaxCompressionThreads];
    const unsigned wanted = static_cast<unsigned>(std::min<size_t>(threads, count));
    for (unsigned t = 1; t < wanted; ++t) {
      try {
        helpers[t] = std::thread([this, t] { Work(t); });
      } catch (...) {
        break;
      }
    }
    Work(0);
    for (unsigned t = 1; t < wanted; ++t)
      if (helpers[t].joinable()) helpers[t].join();

    for (size_t j = 0; j < count; ++j) {
      const Job& job = jobs_[j];
      if (job.status != Z_OK) return Fail(job.status);
      switch (checkKind_) {
        case BlockCheck::kNone: break;
        case BlockCheck::kCrc32: check_ = static_cast<uint32_t>(crc32_combine(check_, job.check, static_cast<z_off_t>(job.length))); break;
        case BlockCheck::kAdler32: check_ = static_cast<uint32_t>(adler32_combine(check_, job.check, static_cast<z_off_t>(job.length))); break;
      }
      totalIn_ += job.length;
      if (job.produced > 0 && !sink(context, job.out, job.produced)) return Fail(Z_ERRNO);
    }
    done += std::min<uint64_t>(length - done, uint64_t{count} * kDeflateBlockSize);
  } while (done < length);
  return Z_OK;
}

int BlockDeflater::Write(const uint8_t* data, size_t length, BlockSink sink, void* context) noexcept {
  if (status_ != Z_OK) return status_;
  if (ended_) BeginStream();
  if (length == 0) return Z_OK;
  started_ = true;
  const size_t batch = std::max<size_t>(1, CompressionThreads() * kBlocksPerThread) * kDeflateBlockSize;
  const size_t wanted = kDictionarySize + batch + kDeflateBlockSize;
  if (bufferSize_ < wanted) {
    void* grown = platform::GrowableResize(buffer_, wanted);
    if (!grown) return Fail(Z_MEM_ERROR);
    buffer_ = static_cast<uint8_t*>(grown);
    bufferSize_ = wanted;
  }
  while (length > 0) {
    const size_t room = bufferSize_ - history_ - pending_;
    const size_t take = std::min(room, length);
    std::memcpy(buffer_ + history_ + pending_, data, take);
    pending_ += take;
    data += take;
    length -= take;
    if (history_ + pending_ < bufferSize_) break;
    // Full: deflate every whole block but one, which may yet be the last.
    const size_t blocks = (pending_ - 1) / kDeflateBlockSize;
    const size_t consumed = blocks * kDeflateBlockSize;
    if (int r = Run(buffer_ + history_, consumed, history_, Z_SYNC_FLUSH, sink, context); r != Z_OK) return r;
    // Keep the dictionary of what follows, and what follows.
    const size_t keep = std::min(kDictionarySize, history_ + consumed);
    std::memmove(buffer_, buffer_ + history_ + consumed - keep, keep + pending_ - consumed);
    history_ = keep;
    pending_ -= consumed;
  }
  return Z_OK;
}

int BlockDeflater::Flush(FlushKind kind, BlockSink sink, void* context) noexcept {
  if (status_ != Z_OK) return status_;
  if (ended_) BeginStream();
  if (pending_ > 0 || kind == FlushKind::kFinish) {
    if (int r = Run(buffer_ ? buffer_ + history_ : nullptr, pending_, history_,
                    kind == FlushKind::kFinish ? Z_FINISH : Z_SYNC_FLUSH, sink, context);
        r != Z_OK)
      return r;
  }
  started_ = true;
  if (kind == FlushKind::kSync && pending_ > 0) {
    const size_t keep = std::min(kDictionarySize, history_ + pending_);
    std::memmove(buffer_, buffer_ + history_ + pending_ - keep, keep);
    history_ = keep;
  } else if (kind != FlushKind::kSync) {
    history_ = 0;
  }
  pending_ = 0;
  if (kind == FlushKind::kFinish) ended_ = true;
  return Z_OK;
}

int BlockDeflater::SetParams(int level, int strategy, BlockSink sink, void* context) noexcept {
  if (status_ != Z_OK) return status_;
  if (!ValidParams(level, strategy)) return Z_STREAM_ERROR;
  if (level == level_ && strategy == strategy_) return Z_OK;
  if (pending_ > 0) {
    if (int r = Flush(FlushKind::kSync, sink, context); r != Z_OK) return r;
  }
  EndStreams();
  level_ = level;
  strategy_ = strategy;
  return Z_OK;
}

int BlockDeflater::DeflateWhole(const uint8_t* data, uint64_t length, int level, int strategy, BlockCheck check,
                                uint32_t* checkValue, BlockSink sink, void* context) noexcept {
  BlockDeflater engine(level, strategy, check);
  const int r = engine.Run(data, length, 0, Z_FINISH, sink, context);
  *checkValue = engine.Check();
  return r;
}

}  // namespace zstream

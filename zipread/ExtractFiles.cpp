// UnZipKVR.ExtractFiles: every entry of the open archive written below a
// destination folder in one call. Directories are made, files decompressed
// (and decrypted with the optional password) and dated with the entry's
// time. Progress and error lines go to the batch message buffer, whose last
// line becomes the caller's ErrorMessage. An entry that fails to read stops
// the call; what was written before it stays on disk.
//
// The work is done from the destination folder itself, never through the
// process's current directory, which the call leaves alone. Output paths
// are the entry names (a Unicode Path field's UTF-8 name where the entry has
// one; where file names are text, names not marked UTF-8 read in code page
// 437), taken one component at a time below the destination:
// - no name leaves it (IsContainedPath);
// - nothing is made, written or re-dated through a link met below it, nor
//   is a FIFO or device where a file goes opened (the platform's folder
//   operations); such an entry is passed over;
// - each file is written under a temporary name in its own folder (or with
//   none, where the system can name a file later), dated, and given its
//   name only once its data and CRC checked out, so a failed entry leaves no
//   file and an existing file stays exactly as it was.
// Entries passed over do not stop the others, but the call then fails with
// the status of the last one.
//
// With more than one thread (CompressionThreads), whole-entry decoding moves
// off the calling thread: the caller reads the archive, walks and makes the
// folders, checks each name and hands the entry's deflated bytes to a job;
// worker threads (which never call the host) decode them and write the
// temporary file; the caller then retires the jobs in entry order, renaming
// each file into place, and keeps every line, status and file on disk those
// of the run on one thread:
// - whatever the caller would do that others could see (making a folder,
//   writing a file itself) waits until every job before it is retired;
// - lines and statuses of entries handled while jobs are in flight are kept
//   with them and take effect in entry order;
// - a job that fails to decode, and every entry after it, are undone (their
//   temporary files removed) and handled again from that entry, on the
//   caller, as on one thread; a job that stops the call undoes those after it.

#include <libdeflate.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "libext/whole_reads.h"
#include "platform/Platform.h"
#include "plugin/BatchMessages.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "zipread/EntryNames.h"
#include "zipread/UnZipKVR.h"
#include "zstream/Crc32.h"
#include "zstream/Workers.h"

namespace zipread {
namespace {

// Data read in pieces goes to the file in pieces this large, one write each.
constexpr int kCopyBufferSize = 256 * 1024;
constexpr int kStatusOutOfMemory = UNZ_INTERNALERROR;  // -104
constexpr int kStatusWriteFailed = -1;
constexpr int kStatusNoDestination = UNZ_ERRNO;  // -1, as for any failing file operation
// Why an entry was passed over: its name was refused (it would leave the
// destination, or holds a zero byte), or the file system refused it (a link
// or something else where it goes, a folder or file that could not be made).
constexpr int kStatusNameRefused = UNZ_BADZIPFILE;  // -103
constexpr int kStatusNotWritten = UNZ_ERRNO;        // -1

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A component that names the folder above: "..", and, because Windows
// drops trailing dots and spaces from names, any other component made only
// of dots and spaces that holds at least two dots ("...", ".. ").
bool ClimbsUp(const char* c, size_t n) {
  size_t dots = 0;
  for (size_t i = 0; i < n; ++i) {
    if (c[i] == '.')
      ++dots;
    else if (c[i] != ' ')
      return false;
  }
  return dots >= 2;
}

bool IsCurrentFolder(const char* c, size_t n) { return n == 1 && c[0] == '.'; }

// True when `path` (the output path of an entry, "/" and "\" both
// separators) stays inside the current directory. Each rule closes one way
// out:
// - a leading separator makes the path absolute ("/etc/x") or a network
//   path ("\\server\share\x");
// - a letter and a colon at its start name a drive ("C:\x", "C:x");
// - ".." (and what Windows reads as "..") may not climb above the start;
// - a file's last component must name a file, not "." or "..".
bool IsContainedPath(const char* path, size_t length, bool isFile) {
  if (length == 0) return !isFile;
  if (IsSeparator(path[0])) return false;
  if (length >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
  long depth = 0;
  size_t start = 0;
  const char* last = path;
  size_t lastLength = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !IsSeparator(path[i])) continue;
    const char* c = path + start;
    const size_t n = i - start;
    start = i + 1;
    if (n == 0) continue;
    last = c;
    lastLength = n;
    if (IsCurrentFolder(c, n)) continue;
    if (ClimbsUp(c, n)) {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  if (isFile && (lastLength == 0 || IsCurrentFolder(last, lastLength) || ClimbsUp(last, lastLength))) return false;
  return true;
}

// A block kept from one entry to the next, grown as needed.
struct KeptBlock {
  void* bytes = nullptr;
  size_t size = 0;
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() { platform::GrowableFree(bytes); }
  // At least `n` bytes; null when they cannot be had.
  void* Get(size_t n) noexcept {
    if (n <= size) return bytes;
    platform::GrowableFree(bytes);
    size = 0;
    bytes = platform::GrowableResize(nullptr, n);
    if (bytes) size = n;
    return bytes;
  }
};

// Folders that jobs still write into. The walk lets go of a folder when the
// next entry lies elsewhere; one that a job in flight holds stays open until
// the last such job is retired. Only the calling thread lends and returns.
struct FolderLoans {
  struct Loan {
    platform::Folder* folder;
    int jobs;
    bool released;  // the walk let go of it: closed with its last job
  };
  Loan* loans = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  FolderLoans() = default;
  FolderLoans(const FolderLoans&) = delete;
  FolderLoans& operator=(const FolderLoans&) = delete;
  ~FolderLoans() { platform::HeapFree(loans); }
  bool Reserve(size_t n) noexcept {
    loans = static_cast<Loan*>(platform::HeapAllocZeroed(static_cast<int64_t>(n * sizeof(Loan))));
    capacity = loans ? n : 0;
    return loans != nullptr;
  }
  Loan* Find(platform::Folder* f) noexcept {
    for (size_t i = 0; i < count; ++i)
      if (loans[i].folder == f) return &loans[i];
    return nullptr;
  }
  // There is room for a loan per job in flight.
  void Lend(platform::Folder* f) noexcept {
    Loan* l = Find(f);
    if (!l) {
      l = &loans[count++];
      *l = {f, 0, false};
    }
    ++l->jobs;
  }
  void Return(platform::Folder* f) noexcept {
    Loan* l = Find(f);
    if (!l || --l->jobs > 0) return;
    if (l->released) platform::CloseFolder(f);
    *l = loans[--count];
  }
  // What the walk calls instead of CloseFolder.
  void Close(platform::Folder* f) noexcept {
    if (Loan* l = f ? Find(f) : nullptr)
      l->released = true;
    else
      platform::CloseFolder(f);
  }
};

// Heap blocks of one entry, released together.
struct EntryBuffers {
  EntryName entry{};      // the entry's name as stored and as it leaves the archive
  char* name = nullptr;   // that name read in code page 437, where it needs to be
  char* component = nullptr;  // one component of the output path, zero-terminated
  size_t* spans = nullptr;     // the output path's folder components, as start and length pairs
  platform::Folder** folders = nullptr;
  size_t depth = 0;  // folders[0 .. depth) are open; folders[0] is the destination, not ours
  // What OpenFolders walked: the path that `spans` point into, and how many
  // of its components it meant to open.
  const char* walked = nullptr;
  size_t kept = 0;
  FolderLoans* loans = nullptr;  // where folders held by jobs are closed
  EntryBuffers() = default;
  EntryBuffers(const EntryBuffers&) = delete;
  EntryBuffers& operator=(const EntryBuffers&) = delete;
  ~EntryBuffers() { Release(); }
  void Release() noexcept {
    while (depth > 1) {  // null for a folder another entry took
      platform::Folder* f = folders[--depth];
      if (loans)
        loans->Close(f);
      else
        platform::CloseFolder(f);
    }
    depth = 0;
    FreeEntryName(&entry);
    platform::HeapFree(std::exchange(name, nullptr));
    platform::HeapFree(std::exchange(component, nullptr));
    platform::HeapFree(std::exchange(spans, nullptr));
    platform::HeapFree(std::exchange(folders, nullptr));
    walked = nullptr;
    kept = 0;
  }
  platform::Folder* top() const { return folders[depth - 1]; }
};

// What giving a finished file its name came to.
enum class Named { Done, Exists, Failed, OutOfMemory, WriteFailed };

// Gives the finished file its name `target` in `folder`: a file without a
// name (`temporary` empty, still open in `out`) is linked there and then
// closed; one with a temporary name (closed) is renamed. Exists: something
// is there and stays (without Overwrite, or made meanwhile). On all but
// Done the file is gone (but for OutOfMemory, as for a rename).
//
// With Overwrite, the file (or link) in the way of a file without a name is
// removed once the new one is complete, and the new one linked in its place
// (removed first: a link that fails on an existing name costs as much).
// Renaming over it would keep the name all the while, but ext4 then forces
// the new file's blocks to be allocated at once: over a tree of 4,000 small
// files that made extraction take twice as long.
Named NameFile(platform::Folder* folder, platform::NewFile out, const char* temporary, const char* target,
               bool overwrite) {
  if (!temporary[0]) {
    const bool cleared = overwrite && platform::RemoveFromFolder(folder, target);
    platform::RenameResult linked = platform::LinkNewFile(folder, out, target);
    if (linked == platform::RenameResult::Exists && overwrite && !cleared)  // made meanwhile, or a folder
      linked = platform::RemoveFromFolder(folder, target) ? platform::LinkNewFile(folder, out, target)
                                                          : platform::RenameResult::Failed;
    const bool memory = linked == platform::RenameResult::Failed && platform::FailedForLackOfMemory();
    if (!platform::CloseNewFile(out)) {
      if (linked == platform::RenameResult::Done) platform::RemoveFromFolder(folder, target);
      return Named::WriteFailed;
    }
    if (linked == platform::RenameResult::Done) return Named::Done;
    if (linked == platform::RenameResult::Exists) return Named::Exists;
    return memory ? Named::OutOfMemory : Named::Failed;
  }
  switch (platform::RenameInFolder(folder, temporary, target, overwrite)) {
    case platform::RenameResult::Done:
      return Named::Done;
    case platform::RenameResult::Exists:  // made meanwhile: left alone, as any existing file
      platform::RemoveFromFolder(folder, temporary);
      return Named::Exists;
    case platform::RenameResult::Failed:
      break;
  }
  if (platform::FailedForLackOfMemory()) return Named::OutOfMemory;
  platform::RemoveFromFolder(folder, temporary);
  return Named::Failed;
}

// What became of a job's file.
enum class Outcome {
  Queued,       // not started
  Running,      // on a thread
  Written,      // decoded, written and dated: closed under its temporary name, or open without one
  NotCreated,   // the temporary file could not be made: passed over
  OutOfMemory,  // ... for want of memory: stops the call
  WriteFailed,  // its data could not all be written: stops the call
  Undecoded,    // the data did not decode whole: the entry is handled again on the caller
  Cancelled,    // an entry before it stopped the call or is handled again
};

// One entry handled while others before it are still in flight: a job (its
// file decoded and written by a worker) or a note (what the caller found:
// a line, a status, nothing at all).
struct Record {
  bool job;
  uint64_t index;             // the entry's place in the directory
  unz64_file_pos place;       // where minizip finds it again
  int passedOver;             // as Extraction::passedOver, for this entry; 0 for none
  int stop;                   // a status that stops the call at this entry; 0 for none
  bool hasLine;
  char line[plugin::kBatchMessageBufferSize];  // the last line written for it, when hasLine
  // A job's: the file to make, and where.
  platform::Folder* folder;
  char* names;          // heap: the file's name in `folder`, a zero, then the output path
  size_t outputLength;  // of the output path
  uint32_t dosDate;
  void* compressed;     // heap: the entry's deflated bytes
  size_t compressedSize;
  size_t size;
  uint32_t crc;
  uint64_t key;         // the output path's key (AddToKey)
  bool overwrite;       // as Extraction::overwrite
  // Set by whoever runs it, under the queue's lock.
  Outcome outcome;
  char temporary[platform::kTemporaryNameSize];
  platform::NewFile file;  // the file without a name, open until it gets one
  const char* target() const { return names; }
  const char* output() const { return names + std::strlen(names) + 1; }
};

// Threads at most, the caller's included: the files of a tree are made in
// few folders, whose file system serialises that work, and measured on ext4
// (4,000 small files) three threads were as fast as two and more were slower.
// Large entries gain from the second and third.
constexpr unsigned kMaxExtractionThreads = 3;
// Records in flight: per thread, and at most (each job may hold a file open).
constexpr size_t kMaxRecordsPerThread = 8;
constexpr size_t kMaxRecords = 64;
// A sleeping thread is woken for this many queued jobs, or bytes.
constexpr size_t kWakeJobs = 8;
constexpr size_t kWakeBytes = size_t{1} << 20;
// Bytes of entries in flight (deflated and decoded); an entry larger than
// this on its own is handled on the caller.
constexpr size_t kMaxBytesInFlight = size_t{256} << 20;

Outcome RunJob(Record& job, libdeflate_decompressor* decompressor) noexcept;

// The jobs and notes in flight, in entry order, and the worker threads.
// Records [head, tail) are in flight, as positions in a ring of `capacity`;
// jobs from `next` on have not been taken by a thread.
class Pipeline {
 public:
  Pipeline(unsigned threads) : threads_(threads) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (unsigned t = 0; t < started_; ++t) workers_[t].join();
    for (unsigned t = 0; t < started_; ++t) workers_[t].~thread();
    platform::HeapFree(workers_);
    platform::HeapFree(ring_);
    if (decompressor_) libdeflate_free_decompressor(decompressor_);
  }
  bool Start() noexcept {
    capacity_ = std::min(kMaxRecordsPerThread * threads_, kMaxRecords);
    ring_ = static_cast<Record*>(platform::HeapAllocZeroed(static_cast<int64_t>(capacity_ * sizeof(Record))));
    workers_ = static_cast<std::thread*>(
        platform::HeapAllocZeroed(static_cast<int64_t>((threads_ - 1) * sizeof(std::thread))));
    return ring_ && workers_ && loans.Reserve(capacity_);
  }
  bool Empty() const { return head_ == tail_; }
  bool Full() const { return tail_ - head_ == capacity_; }
  size_t BytesInFlight() const { return bytes_; }
  size_t PeakBytes() const { return peak_; }
  // The next free record, cleared; only while !Full().
  Record& Add() noexcept {
    Record& r = ring_[tail_ % capacity_];
    r = Record{};
    return r;
  }
  // Puts the record Add gave in flight; a job goes to the threads.
  void Commit(Record& r) noexcept {
    const bool job = r.job;
    if (job) {
      bytes_ += r.compressedSize + r.size;
      if (bytes_ > peak_) peak_ = bytes_;
      loans.Lend(r.folder);
      StartWorkers();
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      r.outcome = job ? Outcome::Queued : Outcome::Written;
      ++tail_;
      if (job) {
        ++queued_;
        queuedBytes_ += r.compressedSize + r.size;
      }
      // A thread is woken for a batch of small jobs, or one large one: waking
      // one per small file would cost more than its file.
      wake = job && idle_ > 0 && (queued_ >= kWakeJobs || queuedBytes_ >= kWakeBytes);
    }
    if (wake) work_.notify_one();
  }
  Record& Head() { return ring_[head_ % capacity_]; }
  // Waits until the oldest record has run, running queued jobs meanwhile.
  void WaitForHead() noexcept {
    WakeAll();
    Record& h = Head();
    std::unique_lock<std::mutex> lock(mutex_);
    while (h.outcome == Outcome::Queued || h.outcome == Outcome::Running) {
      if (Record* job = Take()) {
        lock.unlock();
        if (!decompressor_) decompressor_ = libdeflate_alloc_decompressor();
        const Outcome outcome = RunJob(*job, decompressor_);
        lock.lock();
        job->outcome = outcome;
        continue;
      }
      waiting_ = true;
      done_.wait(lock);
      waiting_ = false;
    }
  }
  // Wakes the threads for whatever is queued, before the caller waits.
  void WakeAll() noexcept {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = queued_ > 0 && idle_ > 0;
    }
    if (wake) work_.notify_all();
  }
  // Lets go of the oldest record, which has run.
  void PopHead() noexcept {
    Record& h = Head();
    if (h.job) {
      bytes_ -= h.compressedSize + h.size;
      loans.Return(h.folder);
      platform::GrowableFree(h.compressed);
      platform::HeapFree(h.names);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++head_;
    if (next_ < head_) next_ = head_;  // threads never look at a record retired
  }
  // Undoes every record in flight: jobs not started are not, those that
  // wrote their file have it removed.
  void CancelAll() noexcept {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (uint64_t i = head_; i < tail_; ++i)
        if (ring_[i % capacity_].outcome == Outcome::Queued) ring_[i % capacity_].outcome = Outcome::Cancelled;
      queued_ = 0;
      queuedBytes_ = 0;
      for (uint64_t i = head_; i < tail_; ++i)
        while (ring_[i % capacity_].outcome == Outcome::Running) {
          waiting_ = true;
          done_.wait(lock);
          waiting_ = false;
        }
      next_ = tail_;
    }
    while (!Empty()) {
      Record& h = Head();
      if (h.job && h.outcome == Outcome::Written) {
        if (h.temporary[0])
          platform::RemoveFromFolder(h.folder, h.temporary);
        else
          platform::CloseNewFile(h.file);  // a file without a name vanishes
      }
      PopHead();
    }
  }
  // Whether a job in flight makes a file whose output path has this key.
  bool Pending(uint64_t key) const {
    for (uint64_t i = head_; i < tail_; ++i)
      if (ring_[i % capacity_].job && ring_[i % capacity_].key == key) return true;
    return false;
  }
  FolderLoans loans;

 private:
  // The next job nobody took, marked Running; null when none. Under the lock.
  Record* Take() noexcept {
    while (next_ < tail_) {
      Record& r = ring_[next_++ % capacity_];
      if (r.job && r.outcome == Outcome::Queued) {
        r.outcome = Outcome::Running;
        --queued_;
        queuedBytes_ -= r.compressedSize + r.size;
        return &r;
      }
    }
    return nullptr;
  }
  void StartWorkers() noexcept {
    if (started_ > 0 || tried_) return;
    tried_ = true;
    // libdeflate picks its routines for the CPU on their first use and keeps
    // them in globals: chosen here, before any thread starts.
    static const uint8_t kEmptyStream[] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    uint8_t none = 0;
    if (!decompressor_) decompressor_ = libdeflate_alloc_decompressor();
    if (decompressor_)
      libdeflate_deflate_decompress(decompressor_, kEmptyStream, sizeof kEmptyStream, &none, 0, nullptr);
    zstream::Crc32(0, &none, 0);
    for (unsigned t = 0; t + 1 < threads_; ++t) {
      try {
        new (&workers_[started_]) std::thread(&Pipeline::Work, this);
      } catch (...) {
        break;
      }
      ++started_;
    }
  }
  void Work() noexcept {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Record* job = Take();
      if (!job) {
        if (stopping_) break;
        ++idle_;
        work_.wait(lock);
        --idle_;
        continue;
      }
      lock.unlock();
      const Outcome outcome = RunJob(*job, decompressor);
      lock.lock();
      job->outcome = outcome;
      // The caller waits only for a record it needs, or one running.
      if (waiting_) done_.notify_one();
    }
    lock.unlock();
    if (decompressor) libdeflate_free_decompressor(decompressor);
  }

  const unsigned threads_;
  Record* ring_ = nullptr;
  size_t capacity_ = 0;
  uint64_t head_ = 0, tail_ = 0, next_ = 0;
  size_t bytes_ = 0, peak_ = 0;
  std::thread* workers_ = nullptr;
  unsigned started_ = 0;
  bool tried_ = false;
  bool stopping_ = false;
  unsigned idle_ = 0;     // threads waiting for work
  size_t queued_ = 0;     // jobs no thread took yet, and their bytes
  size_t queuedBytes_ = 0;
  bool waiting_ = false;  // the caller waits for a record to finish
  libdeflate_decompressor* decompressor_ = nullptr;  // the caller's, when it runs jobs
  std::mutex mutex_;
  std::condition_variable work_, done_;
};

// Decodes a job's data and writes it to a new temporary file in its folder,
// as WriteEntryFile does on the caller; answers its outcome, which the
// caller of RunJob publishes under the queue's lock. Runs on any thread and
// calls nothing of the host.
Outcome RunJob(Record& job, libdeflate_decompressor* decompressor) noexcept {
  Outcome outcome = Outcome::Written;
  platform::NewFile out;
  if (!platform::CreateFileIn(job.folder, job.temporary, &out, true)) {
    outcome = platform::FailedForLackOfMemory() ? Outcome::OutOfMemory : Outcome::NotCreated;
  } else {
    void* data = platform::GrowableResize(nullptr, job.size);
    if (!data || !libext::WholeEntryReader::Decode(decompressor, job.compressed, job.compressedSize, data, job.size,
                                                   job.crc)) {
      outcome = Outcome::Undecoded;
    } else {
      libext::CountWholeRead();
      if (!platform::WriteToFile(out, data, job.size)) outcome = Outcome::WriteFailed;
      if (outcome == Outcome::Written) platform::SetFileDosTime(out, job.dosDate);
    }
    platform::GrowableFree(data);
    const bool unnamed = !job.temporary[0];
    if (unnamed && outcome == Outcome::Written)
      job.file = out;  // closed once it has its name
    else if (!platform::CloseNewFile(out) && outcome == Outcome::Written)
      outcome = Outcome::WriteFailed;
    if (outcome != Outcome::Written && !unnamed) platform::RemoveFromFolder(job.folder, job.temporary);
  }
  // The deflated bytes are not needed any more.
  platform::GrowableFree(std::exchange(job.compressed, nullptr));
  return outcome;
}

// Keys of names (FolderKey, AddToKey), in open addressing. A name whose key
// another name shares is taken for that name: a key of a name taken costs a
// look on disk, and one of a folder made lets a file be linked without a
// look first, which the link itself then does.
class KeySet {
 public:
  KeySet() = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;
  ~KeySet() { platform::HeapFree(slots_); }
  bool Contains(uint64_t key) const noexcept {
    if (!slots_) return false;
    key = key ? key : 1;  // 0 marks a free slot
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // False when it could not be kept: memory ran out, or the set is full.
  bool Insert(uint64_t key) noexcept {
    key = key ? key : 1;
    if ((count_ + 1) * 2 > capacity_ && !Grow()) return false;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return true;
      if (slots_[i] == 0) {
        slots_[i] = key;
        ++count_;
        return true;
      }
    }
  }

 private:
  static constexpr size_t kMaxSlots = size_t{1} << 21;  // 16 MiB
  size_t Home(uint64_t key) const noexcept { return static_cast<size_t>(key ^ (key >> 31)) & mask_; }
  bool Grow() noexcept {
    const size_t capacity = capacity_ ? capacity_ * 2 : 1024;
    if (capacity > kMaxSlots) return false;
    auto* slots = static_cast<uint64_t*>(platform::HeapAllocZeroed(static_cast<int64_t>(capacity * sizeof(uint64_t))));
    if (!slots) return false;
    uint64_t* old = std::exchange(slots_, slots);
    const size_t oldCapacity = std::exchange(capacity_, capacity);
    mask_ = capacity - 1;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (!old[i]) continue;
      size_t at = Home(old[i]);
      while (slots_[at]) at = (at + 1) & mask_;
      slots_[at] = old[i];
    }
    platform::HeapFree(old);
    return true;
  }
  uint64_t* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// One call's working state.
struct Extraction {
  unzFile file;
  UnZipKVRRecord* r;
  platform::Folder* destination;
  bool withoutPath;
  bool overwrite;
  const char* password;  // null for none
  int passedOver;        // status of the last entry passed over; 0 while none was
  libext::WholeEntryReader whole{};  // decodes entries read in one step
  KeptBlock wholeData{};             // what it decoded, for entries larger than the copy buffer
  platform::Scratch copyBlock{};     // the process's read buffer, kept between calls
  char* copy = nullptr;              // borrowed from copyBlock
  // The entry being extracted and the one before it, whose folders the next
  // entry takes over as far as their paths agree: entries of one folder
  // follow one another, and each would open the same folders again.
  EntryBuffers entries[2]{};
  int current = 0;
  // With worker threads: the records in flight, the line that stands for
  // every entry retired so far (the message buffer holds the current
  // entry's lines meanwhile), what the current entry decided, and the entry
  // to handle again on the caller after a job failed to decode.
  Pipeline* pipe = nullptr;
  char committed[plugin::kBatchMessageBufferSize] = {};
  int entryPassedOver = 0;
  bool onCaller = false;  // the current entry is handled on the caller whatever it is
  bool interrupted = false;  // retiring records stopped the call or goes back
  uint64_t index = 0;        // the current entry's place in the directory
  uint64_t againIndex = 0;
  // The folders this call made (FolderKey), and every name it made or
  // meant to make in them: in a folder it made, a name it never took is
  // free but for another process, which linking the file finds out anyway.
  // Once a name could not be kept, no name is taken as free.
  KeySet madeFolders;
  KeySet takenNames;
  bool namesKnown = true;
  void Took(uint64_t key) noexcept {
    if (namesKnown && !takenNames.Insert(key)) namesKnown = false;
  }
  bool Free(uint64_t folder, uint64_t name) const noexcept {
    return namesKnown && madeFolders.Contains(folder) && !takenNames.Contains(name);
  }
  EntryBuffers& Current() { return entries[current]; }
  EntryBuffers& Previous() { return entries[1 - current]; }
  // Makes the previous entry's buffers those of a new current entry.
  EntryBuffers& Next() {
    current = 1 - current;
    Current().Release();
    return Current();
  }
};

// A status of our own, never minizip's: go back to the entry whose job did
// not decode (Extraction::againIndex) and handle it again on the caller.
constexpr int kGoBack = 1;

// Passes the current entry over with the line "error opening %s\n" for its
// output path; the call goes on, and fails at its end.
void PassOver(Extraction& x, int why, const char* output, size_t outputLength) {
  plugin::WriteBatchMessage("error opening %.*s\n", static_cast<int>(outputLength), output);
  x.entryPassedOver = why;
}

// What a retired entry leaves: its line, and its status when passed over.
void Settle(Extraction& x, const char* line, int passedOver) {
  if (line) std::snprintf(x.committed, sizeof x.committed, "%s", line);
  if (passedOver) x.passedOver = passedOver;
}

// Retires the oldest record, in flight or run; answers 0 to go on, a
// status that stops the call, or kGoBack. On either of those the records
// after it are undone and the archive stands on its entry again.
int RetireHead(Extraction& x) {
  Pipeline& p = *x.pipe;
  p.WaitForHead();
  Record& h = p.Head();
  Settle(x, h.hasLine ? h.line : nullptr, h.passedOver);
  int status = h.stop;
  if (h.job && status == UNZ_OK) {
    char line[plugin::kBatchMessageBufferSize];
    switch (h.outcome) {
      case Outcome::Written:
        switch (NameFile(h.folder, h.file, h.temporary, h.target(), x.overwrite)) {
          case Named::Done:
          case Named::Exists:
            break;
          case Named::OutOfMemory:
            Settle(x, "Error allocating memory", 0);
            status = kStatusOutOfMemory;
            break;
          case Named::WriteFailed:
            Settle(x, "error in writing extracted file\n", 0);
            status = kStatusWriteFailed;
            break;
          case Named::Failed:
            std::snprintf(line, sizeof line, "error opening %.*s\n", static_cast<int>(h.outputLength), h.output());
            Settle(x, line, kStatusNotWritten);
            break;
        }
        break;
      case Outcome::NotCreated:
        std::snprintf(line, sizeof line, "error opening %.*s\n", static_cast<int>(h.outputLength), h.output());
        Settle(x, line, kStatusNotWritten);
        break;
      case Outcome::OutOfMemory:
        Settle(x, "Error allocating memory", 0);
        status = kStatusOutOfMemory;
        break;
      case Outcome::WriteFailed:
        Settle(x, "error in writing extracted file\n", 0);
        status = kStatusWriteFailed;
        break;
      case Outcome::Undecoded:
        status = kGoBack;
        x.againIndex = h.index;
        break;
      case Outcome::Queued:
      case Outcome::Running:
      case Outcome::Cancelled:
        break;
    }
  }
  const bool job = h.job;
  unz64_file_pos place = h.place;
  p.PopHead();
  if (status != UNZ_OK) {
    p.CancelAll();
    // The archive stands on the job's entry again, with no entry open: the
    // call ends there, or handles it again. (A note that stops the call is
    // the last record, retired where the caller stands.)
    if (job) {
      libext::CloseArchiveEntry(x.file, &x.r->entry);
      unzGoToFilePos64(x.file, &place);
    }
  }
  return status;
}

// Retires every record in flight, in order.
int Drain(Extraction& x) {
  while (x.pipe && !x.pipe->Empty())
    if (const int status = RetireHead(x); status != UNZ_OK) return status;
  return UNZ_OK;
}

// Starts an entry: its lines go to the emptied message buffer.
void BeginEntry(Extraction& x) {
  if (!x.pipe) return;
  plugin::ClearBatchMessage();
  x.entryPassedOver = 0;
}

// Ends an entry whose status is `status` (0 to go on) and which put `job`
// in flight, if any: its line and status take effect now when nothing is
// in flight before it, else when it is retired. Answers the status that
// stops the call (its own or an earlier entry's), kGoBack, or 0.
int EndEntry(Extraction& x, int status, Record* job = nullptr) {
  if (!x.pipe) {
    if (x.entryPassedOver) x.passedOver = x.entryPassedOver;
    x.entryPassedOver = 0;
    return status;
  }
  const char* line = plugin::BatchMessage();
  if (!job && x.pipe->Empty()) {
    Settle(x, *line ? line : nullptr, x.entryPassedOver);
    return status;
  }
  if (!job) {
    if (x.pipe->Full())
      if (const int earlier = RetireHead(x); earlier != UNZ_OK) return earlier;
    if (x.pipe->Empty()) {
      Settle(x, *line ? line : nullptr, x.entryPassedOver);
      return status;
    }
    Record& note = x.pipe->Add();
    job = &note;
  }
  job->passedOver = x.entryPassedOver;
  job->stop = status;
  job->hasLine = *line != 0;
  if (job->hasLine) std::snprintf(job->line, sizeof job->line, "%s", line);
  x.pipe->Commit(*job);
  return status == UNZ_OK ? UNZ_OK : Drain(x);
}

int CloseEntryReporting(Extraction& x) {
  const int err = libext::CloseArchiveEntry(x.file, &x.r->entry);
  if (err != UNZ_OK) plugin::WriteBatchMessage("error %d with zipfile in unzCloseCurrentFile\n", err);
  return err;
}

// Keys for output paths that are the same for every path the file system
// may take for the same name: ASCII letters in one case, each run of other
// bytes as one (other letters in any case or form), trailing dots and
// spaces left out of each component (Windows drops them).
//
// The key `h` continued with one component of `n` bytes at `c`.
uint64_t AddToKey(uint64_t h, const char* c, size_t n) {
  auto add = [&h](unsigned char b) { h = (h ^ b) * 1099511628211ull; };
  while (n > 0 && (c[n - 1] == '.' || c[n - 1] == ' ')) --n;
  bool wide = false;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(c[i]);
    if (b >= 0x80) {
      if (!wide) add(0x80);
      wide = true;
      continue;
    }
    wide = false;
    add(b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b);  // ASCII only, whatever the locale
  }
  add('/');
  return h;
}

// The key of the folder named by the first `folders` components of `path`
// (start and length pairs in `spans`); a name in it has the key AddToKey
// gives from this one.
uint64_t FolderKey(const char* path, const size_t* spans, size_t folders) {
  uint64_t h = 14695981039346656037ull;
  for (size_t k = 0; k < folders; ++k) h = AddToKey(h, path + spans[2 * k], spans[2 * k + 1]);
  return h;
}

enum class Walk { Done, PassedOver, OutOfMemory, Interrupted };

// Stops the call for want of memory.
int OutOfMemory() {
  plugin::WriteBatchMessage("Error allocating memory");
  return kStatusOutOfMemory;
}

// Opens, below the destination, the folders named by the components of
// `path` ("/" and "\" separating them) that come before byte `end`, making
// the missing ones when `create` is set; on Done they are open in `b` and
// b.top() is the innermost. The components are resolved by their text
// first: "." stays where it is and a climbing one cancels the folder before
// it (IsContainedPath has bounded them), so a folder that is climbed out of
// again is never made or opened. A link or anything else where a folder
// should be: PassedOver, with the "error opening" line for `output` (or for
// `path` when null). A folder that cannot be made: PassedOver, with the
// "couldn't create directory" line for the prefix that failed, followed by
// the "error opening" line for `output` when given. A folder is made only
// once every record in flight is retired; when retiring one stops the call
// or goes back: Interrupted, with that status in *interrupt.
Walk OpenFolders(Extraction& x, EntryBuffers& b, const char* path, size_t end, bool create, const char* output,
                 size_t outputLength, int* interrupt) {
  size_t kept = 0;  // components in b.spans, as start and length pairs
  size_t start = 0;
  for (size_t i = 0; i <= end; ++i) {
    if (i < end && !IsSeparator(path[i])) continue;
    const size_t n = i - start;
    const char* c = path + start;
    if (n > 0 && !IsCurrentFolder(c, n)) {
      if (!ClimbsUp(c, n)) {
        b.spans[2 * kept] = start;
        b.spans[2 * kept + 1] = n;
        ++kept;
      } else if (kept > 0) {
        --kept;
      }
    }
    start = i + 1;
  }
  b.walked = path;
  b.kept = kept;
  // The folders the entry before opened, as far as its components are these.
  EntryBuffers& p = x.Previous();
  size_t k = 0;
  if (&p != &b && p.walked) {
    for (; k < kept && k < p.kept && k + 1 < p.depth; ++k) {
      const size_t n = b.spans[2 * k + 1];
      if (n != p.spans[2 * k + 1] || std::memcmp(path + b.spans[2 * k], p.walked + p.spans[2 * k], n) != 0) break;
      b.folders[b.depth++] = std::exchange(p.folders[k + 1], nullptr);
    }
  }
  p.Release();
  for (; k < kept; ++k) {
    const size_t at = b.spans[2 * k], n = b.spans[2 * k + 1];
    std::memcpy(b.component, path + at, n);
    b.component[n] = '\0';
    platform::Folder* next = nullptr;
    platform::SubfolderResult opened = platform::SubfolderResult::Missing;
    if (create && x.pipe && !x.pipe->Empty()) {
      opened = platform::OpenSubfolder(b.top(), b.component, false, &next);
      if (opened == platform::SubfolderResult::Missing) {
        if ((*interrupt = Drain(x)) != UNZ_OK) return Walk::Interrupted;
      }
    }
    if (opened == platform::SubfolderResult::Missing)
      opened = platform::OpenSubfolder(b.top(), b.component, create, &next);
    switch (opened) {
      case platform::SubfolderResult::Made: {
        // Its key is also that of its name in the folder around it.
        const uint64_t key = FolderKey(path, b.spans, k + 1);
        x.Took(key);
        x.madeFolders.Insert(key);
        b.folders[b.depth++] = next;
        continue;
      }
      case platform::SubfolderResult::Opened:
        b.folders[b.depth++] = next;
        continue;
      case platform::SubfolderResult::Missing:
      case platform::SubfolderResult::Failed:
        if (platform::FailedForLackOfMemory()) return Walk::OutOfMemory;
        plugin::WriteBatchMessage("couldn't create directory %.*s", static_cast<int>(at + n), path);
        x.entryPassedOver = kStatusNotWritten;
        if (output) PassOver(x, kStatusNotWritten, output, outputLength);
        return Walk::PassedOver;
      case platform::SubfolderResult::NotFolder:
        PassOver(x, kStatusNotWritten, output ? output : path, output ? outputLength : end);
        return Walk::PassedOver;
    }
  }
  return Walk::Done;
}

// Writes the open entry's data into a new file inside `folder` under a
// temporary name, dated `dosDate`, then closes the entry and, when data and
// CRC checked out, gives the file its name `target`. An entry that can be
// decoded whole is, and goes to the file in one write; minizip's loop reads
// the others, and any the whole decoding did not take. Returns the status that
// stops the call (0 to go on); on every failure the temporary file is gone.
int WriteEntryFile(Extraction& x, platform::Folder* folder, const char* target, uint32_t dosDate,
                   const char* output, size_t outputLength) {
  char temporary[platform::kTemporaryNameSize] = {};
  platform::NewFile out;
  if (!platform::CreateFileIn(folder, temporary, &out, true)) {
    if (platform::FailedForLackOfMemory()) {
      libext::CloseArchiveEntry(x.file, &x.r->entry);
      return OutOfMemory();
    }
    PassOver(x, kStatusNotWritten, output, outputLength);
    return CloseEntryReporting(x);
  }
  int kept = UNZ_OK;
  bool whole = false;
  if (const uint64_t size = x.whole.WholeSize(x.file); size > 0) {
    void* data = size <= kCopyBufferSize ? x.copy : x.wholeData.Get(static_cast<size_t>(size));
    whole = data && x.whole.Read(x.file, x.r->tap, data);
    if (whole && !platform::WriteToFile(out, data, static_cast<size_t>(size))) {
      plugin::WriteBatchMessage("error in writing extracted file\n");
      kept = kStatusWriteFailed;
    }
  }
  while (!whole) {
    const int n = libext::ReadArchiveEntry(x.file, &x.r->entry, x.copy, kCopyBufferSize);
    if (n < 0) {
      plugin::WriteBatchMessage("error %d with zipfile in unzReadCurrentFile\n", n);
      kept = n;
      break;
    }
    if (n == 0) break;
    if (!platform::WriteToFile(out, x.copy, static_cast<size_t>(n))) {
      plugin::WriteBatchMessage("error in writing extracted file\n");
      kept = kStatusWriteFailed;
      break;
    }
  }
  // Every byte is with the system before the file is dated, so that nothing
  // written later moves its time. A file with a name is closed now; one
  // without stays open until it gets its name.
  if (kept == UNZ_OK) platform::SetFileDosTime(out, dosDate);
  const bool unnamed = !temporary[0];
  if ((!unnamed || kept != UNZ_OK) && !platform::CloseNewFile(out) && kept == UNZ_OK) {
    plugin::WriteBatchMessage("error in writing extracted file\n");
    kept = kStatusWriteFailed;
  }
  if (kept != UNZ_OK) {
    libext::CloseArchiveEntry(x.file, &x.r->entry);
    if (!unnamed) platform::RemoveFromFolder(folder, temporary);
    return kept;
  }
  const int closed = CloseEntryReporting(x);
  if (closed != UNZ_OK) {
    if (unnamed)
      platform::CloseNewFile(out);
    else
      platform::RemoveFromFolder(folder, temporary);
    return closed;
  }
  switch (NameFile(folder, out, temporary, target, x.overwrite)) {
    case Named::Done:
    case Named::Exists:
      break;
    case Named::OutOfMemory:
      return OutOfMemory();
    case Named::WriteFailed:
      plugin::WriteBatchMessage("error in writing extracted file\n");
      return kStatusWriteFailed;
    case Named::Failed:
      PassOver(x, kStatusNotWritten, output, outputLength);
      break;
  }
  return UNZ_OK;
}

// Puts the open entry, whose file `target` (of key `key`) goes into
// `folder`, in flight as a job when a worker can decode it: *job is then the
// record for EndEntry, the entry is closed, and the answer is 0. Answers 0
// with *job null when the caller is to write the file itself; a status when
// retiring earlier records for room stopped the call or goes back
// (x.interrupted).
int Dispatch(Extraction& x, platform::Folder* folder, const char* target, uint32_t dosDate, uint64_t key,
             const char* output, size_t outputLength, Record** job) {
  *job = nullptr;
  libext::WholeEntryReader::Data d{};
  // A "~" may stand for a short form of another name (Windows): such an
  // entry waits for those before it.
  if (!x.pipe || x.onCaller || std::memchr(output, '~', outputLength) || !x.whole.Describe(x.file, &d) ||
      d.compressed + d.size > kMaxBytesInFlight)
    return UNZ_OK;
  Pipeline& p = *x.pipe;
  while (!p.Empty() && (p.Full() || p.BytesInFlight() + d.compressed + d.size > kMaxBytesInFlight))
    if (const int status = RetireHead(x); status != UNZ_OK) {
      x.interrupted = true;
      return status;
    }
  const size_t targetLength = std::strlen(target);
  auto* names = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(targetLength + outputLength + 2)));
  void* compressed = names ? platform::GrowableResize(nullptr, static_cast<size_t>(d.compressed)) : nullptr;
  unz64_file_pos place{};
  if (!compressed || unzGetFilePos64(x.file, &place) != UNZ_OK ||
      !libext::ReadArchiveBytes(x.r->tap, d.position, compressed, static_cast<uLong>(d.compressed))) {
    platform::HeapFree(names);
    platform::GrowableFree(compressed);
    return UNZ_OK;
  }
  std::memcpy(names, target, targetLength);
  std::memcpy(names + targetLength + 1, output, outputLength);
  // Nothing read from it yet: it closes without a CRC test, which the
  // worker makes.
  libext::CloseArchiveEntry(x.file, &x.r->entry);
  Record& r = p.Add();
  r.job = true;
  r.index = x.index;
  r.place = place;
  r.folder = folder;
  r.names = names;
  r.outputLength = outputLength;
  r.dosDate = dosDate;
  r.compressed = compressed;
  r.compressedSize = static_cast<size_t>(d.compressed);
  r.size = static_cast<size_t>(d.size);
  r.crc = d.crc;
  r.key = key;
  r.overwrite = x.overwrite;
  *job = &r;
  return UNZ_OK;
}

// Retires everything in flight before the caller does what others could
// see; a status that stops the call, or kGoBack, marks x.interrupted.
int Settled(Extraction& x) {
  const int status = Drain(x);
  if (status != UNZ_OK) x.interrupted = true;
  return status;
}

int HandleEntry(Extraction& x, Record** job) {
  unz_file_info64 info{};
  int err = libext::CurrentEntryInfo(x.file, &info);
  EntryBuffers& b = x.Next();
  if (err == UNZ_OK) err = ReadEntryName(x.file, info, &b.entry);
  if (err == UNZ_INTERNALERROR) return OutOfMemory();
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzGetCurrentFileInfo", err);
    return err;
  }
  // The name on disk: the entry's bytes where names are bytes; where names
  // are text, its UTF-8 name, or its bytes read in code page 437 when the
  // archive does not mark them as UTF-8.
  int64_t diskLength = b.entry.length;
  const char* name = b.entry.bytes;
  if (platform::FileNamesAreText() && !b.entry.utf8) {
    b.name = DecodeCp437(b.entry.bytes, b.entry.length, &diskLength);
    if (!b.name) return OutOfMemory();
    name = b.name;
  }
  const size_t nameLength = static_cast<size_t>(diskLength);
  // Room for the longest component and for one folder per component.
  if (!x.copy) x.copy = static_cast<char*>(x.copyBlock.Get(kCopyBufferSize));
  b.component = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(nameLength) + 1));
  const auto components = static_cast<int64_t>(nameLength / 2 + 2);
  b.spans = static_cast<size_t*>(platform::HeapAllocZeroed(components * 2 * static_cast<int64_t>(sizeof(size_t))));
  b.folders = static_cast<platform::Folder**>(
      platform::HeapAllocZeroed(components * static_cast<int64_t>(sizeof(platform::Folder*))));
  if (!x.copy || !b.component || !b.spans || !b.folders) return OutOfMemory();
  b.folders[0] = x.destination;
  b.depth = 1;

  // A zero byte would cut the name short wherever it meets a C string:
  // such a name is not extracted.
  const bool wholeName = !std::memchr(name, 0, nameLength);
  size_t lastStart = 0;
  for (size_t i = 0; i < nameLength; ++i)
    if (IsSeparator(name[i])) lastStart = i + 1;
  const bool isDirectory = lastStart == nameLength;

  int interrupt = UNZ_OK;
  if (isDirectory) {
    if (x.withoutPath) return UNZ_OK;
    if (!wholeName || !IsContainedPath(name, nameLength, false)) {
      PassOver(x, kStatusNameRefused, name, nameLength);
      return UNZ_OK;
    }
    plugin::WriteBatchMessage("creating directory: %s", name);
    switch (OpenFolders(x, b, name, nameLength, true, nullptr, 0, &interrupt)) {
      case Walk::OutOfMemory:
        return OutOfMemory();
      case Walk::Interrupted:
        x.interrupted = true;
        return interrupt;
      case Walk::Done:
      case Walk::PassedOver:
        return UNZ_OK;
    }
  }

  const char* output = x.withoutPath ? name + lastStart : name;
  const size_t outputLength = x.withoutPath ? nameLength - lastStart : nameLength;
  const bool contained = wholeName && IsContainedPath(output, outputLength, true);

  err = OpenCurrentEntry(x.r, nullptr, nullptr, 0, x.password, b.entry.stored,
                         static_cast<uLong>(b.entry.storedLength));
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzOpenCurrentFilePassword", err);
    libext::CloseArchiveEntry(x.file, &x.r->entry);
    return err;
  }
  if (!contained) {
    PassOver(x, kStatusNameRefused, output, outputLength);
    return CloseEntryReporting(x);
  }
  const size_t folderEnd = x.withoutPath ? 0 : lastStart;
  switch (OpenFolders(x, b, output, folderEnd, true, output, outputLength, &interrupt)) {
    case Walk::Done:
      break;
    case Walk::PassedOver:
      return CloseEntryReporting(x);
    case Walk::OutOfMemory:
      libext::CloseArchiveEntry(x.file, &x.r->entry);
      return OutOfMemory();
    case Walk::Interrupted:
      x.interrupted = true;
      return interrupt;
  }

  const size_t targetLength = outputLength - folderEnd;
  std::memcpy(b.component, output + folderEnd, targetLength);
  b.component[targetLength] = '\0';
  const uint64_t folderKey = FolderKey(b.walked, b.spans, b.kept);
  const uint64_t key = AddToKey(folderKey, b.component, targetLength);
  const bool shortForm = std::memchr(output, '~', outputLength) != nullptr;
  // A job of the same name in flight is renamed first (Dispatch); so is
  // every one before an entry the caller handles.
  if (x.pipe && !x.pipe->Empty() && (x.onCaller || shortForm || x.pipe->Pending(key)))
    if (const int status = Settled(x); status != UNZ_OK) return status;
  // A name this call never took, in a folder it made, is not looked up.
  const bool free = !shortForm && x.Free(folderKey, key);
  x.Took(key);
  switch (free ? platform::EntryType::Missing : platform::TypeOfEntry(b.top(), b.component)) {
    case platform::EntryType::Missing:
      break;
    case platform::EntryType::File:
      if (!x.overwrite) return CloseEntryReporting(x);  // an existing file keeps its bytes and times
      break;
    case platform::EntryType::Other:
      if (platform::FailedForLackOfMemory()) {
        libext::CloseArchiveEntry(x.file, &x.r->entry);
        return OutOfMemory();
      }
      [[fallthrough]];
    case platform::EntryType::Folder:
      PassOver(x, kStatusNotWritten, output, outputLength);
      return CloseEntryReporting(x);
  }
  const auto dosDate = static_cast<uint32_t>(info.dosDate);
  if (const int status = Dispatch(x, b.top(), b.component, dosDate, key, output, outputLength, job);
      status != UNZ_OK || *job)
    return status;
  if (x.pipe && !x.pipe->Empty())
    if (const int status = Settled(x); status != UNZ_OK) return status;
  return WriteEntryFile(x, b.top(), b.component, dosDate, output, outputLength);
}

// Extracts the current entry, or puts it in flight; answers the status that
// stops the call, kGoBack, or 0.
int ExtractCurrentEntry(Extraction& x) {
  BeginEntry(x);
  x.interrupted = false;
  Record* job = nullptr;
  const int status = HandleEntry(x, &job);
  if (x.interrupted) {
    // An earlier entry stopped the call or goes back: this one leaves nothing.
    libext::CloseArchiveEntry(x.file, &x.r->entry);
    return status;
  }
  return EndEntry(x, status, job);
}

int ExtractAll(Extraction& x) {
  unz_global_info64 global{};
  int err = unzGetGlobalInfo64(x.file, &global);
  if (err != UNZ_OK) {
    BeginEntry(x);
    plugin::WriteBatchMessage("error %d with zipfile in unzGetGlobalInfo", err);
    EndEntry(x, UNZ_OK);
    global.number_entry = 0;
  }
  uint64_t i = 0;
  for (;;) {
    if (i >= global.number_entry) {
      err = Drain(x);
      if (err == UNZ_OK) return x.passedOver;
    } else {
      x.index = i;
      err = ExtractCurrentEntry(x);
      x.onCaller = false;
      if (err == UNZ_OK && ++i < global.number_entry) {
        BeginEntry(x);
        err = unzGoToNextFile(x.file);
        if (err != UNZ_OK) plugin::WriteBatchMessage("error %d with zipfile in unzGoToNextFile", err);
        err = EndEntry(x, err);
      }
    }
    if (err == kGoBack) {
      // minizip stands on that entry again (RetireHead).
      i = x.againIndex;
      x.onCaller = true;
      continue;
    }
    if (err != UNZ_OK) return err;
  }
}

}  // namespace

RBBoolean ExtractFiles(HostObject self, HostObject destFolder, RBBoolean withoutPath, RBBoolean overwrite,
                       HostString password, HostString* errorMessage) noexcept {
  return plugin::Guarded<RBBoolean>(0, [&]() -> RBBoolean {
    UnZipKVRRecord* r = RecordOf(self);
    plugin::StoreInSlot(errorMessage, {});
    unzFile file = r->archive.Active();
    int status = unzGoToFirstFile(file);
    if (status != UNZ_OK) {
      r->Lasterror = status;
      return 0;
    }
    // A destination that cannot be opened fails the call: extracting into
    // whatever the current directory is would write where nobody chose.
    platform::Folder* destination = nullptr;
    if (destFolder) {
      plugin::NativePath path(destFolder);
      const char16_t* wide = path.Wide();
      // A FolderItem without a path text means the text could not be
      // allocated.
      destination = wide ? platform::OpenFolder(wide) : nullptr;
      if (!destination) {
        r->Lasterror = !wide || platform::FailedForLackOfMemory() ? UNZ_INTERNALERROR : kStatusNoDestination;
        return 0;
      }
    } else {
      destination = platform::OpenFolder(nullptr);
      if (!destination) {
        r->Lasterror = platform::FailedForLackOfMemory() ? UNZ_INTERNALERROR : kStatusNoDestination;
        return 0;
      }
    }
    plugin::ClearBatchMessage();
    TerminatedBytes secret(password);
    Extraction x{file, r, destination, withoutPath != 0, overwrite != 0, secret.empty() ? nullptr : secret.get(), 0};
    {
      // Worker threads, when there are to be any and their records can be had.
      const unsigned threads = std::min(zstream::CompressionThreads(), kMaxExtractionThreads);
      Pipeline pipe(threads > 1 ? threads : 2);
      if (threads > 1 && pipe.Start()) {
        x.pipe = &pipe;
        for (EntryBuffers& b : x.entries) b.loans = &pipe.loans;
      }
      status = ExtractAll(x);
      if (x.pipe) {
        pipe.CancelAll();  // nothing is left in flight whatever stopped the call
        for (EntryBuffers& b : x.entries) {
          b.Release();
          b.loans = nullptr;
        }
        x.pipe = nullptr;
        plugin::ClearBatchMessage();
        if (*x.committed) plugin::WriteBatchMessage("%s", x.committed);
      }
    }
    for (EntryBuffers& b : x.entries) b.Release();
    platform::CloseFolder(destination);
    r->Lasterror = status;
    plugin::StoreBatchMessage(errorMessage);
    return status == UNZ_OK ? 1 : 0;
  });
}

}  // namespace zipread

// Batch compression: a list of files into a new, replaced or extended zip
// archive in one call, reporting through a status and the last line of the
// batch message buffer instead of exceptions.

#include "zipwrite/CompressFiles.h"

#include <libdeflate.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "plugin/BatchMessages.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "plugin/HostText.h"
#include "plugin/HostValues.h"
#include "platform/Platform.h"
#include "libext/minizip/records.h"
#include "zipwrite/ArchiveWriter.h"
#include "zstream/BlockDeflate.h"
#include "zstream/Crc32.h"
#include "zstream/WholeDeflate.h"
#include "zstream/Workers.h"

namespace zipwrite {
namespace {

constexpr size_t kReadBufferSize = 16384;

// Files this close to 4 GiB go into zip64 entries as well: deflate may
// expand incompressible data slightly, and the encryption header adds 12
// bytes, either of which would push a 32-bit entry past its limit.
constexpr int64_t kZip64Threshold = 0xFFFFFFFFLL - 16 * 1024 * 1024;

bool IsSeparator(char c) noexcept { return c == '\\' || c == '/'; }

// The entry name for a list name, written to `out` (room for the list name
// and its terminator). Names are stored so that no reader is led outside
// its folder, as Info-ZIP stores them: a drive letter and leading
// separators go, and so do "." and ".." components (and empty ones);
// each component kept is preceded by the separator it had. With `strip`
// only what follows the last separator is kept. The result may be empty.
void MakeEntryName(const char* name, bool strip, char* out) noexcept {
  if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':') name += 2;
  if (strip)
    for (const char* p = name; *p; ++p)
      if (IsSeparator(*p)) name = p + 1;
  size_t length = 0;
  const char* p = name;
  while (*p) {
    const char* start = p;
    while (*p && !IsSeparator(*p)) ++p;
    const size_t n = static_cast<size_t>(p - start);
    const bool dots = (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.');
    if (n > 0 && !dots) {
      if (length > 0) out[length++] = start[-1];
      std::memcpy(out + length, start, n);
      length += n;
    }
    if (*p) ++p;
  }
  out[length] = 0;
}

// Copies one file into the open entry. The step status: 0, -1 for a read
// error, or minizip's negative write status.
int CopyFileIntoEntry(zipFile zf, FILE* in, const char* name, unsigned char* buffer) noexcept {
  int step;
  size_t n;
  do {
    step = 0;
    n = std::fread(buffer, 1, kReadBufferSize, in);
    if (n < kReadBufferSize && !std::feof(in)) {
      plugin::WriteBatchMessage("error in reading %s\n", name);
      step = -1;
    }
    if (n > 0) {
      step = zipWriteInFileInZip(zf, buffer, static_cast<unsigned>(n));
      if (step < 0) plugin::WriteBatchMessage("error in writing %s in the zipfile\n", name);
    }
  } while (step == 0 && n > 0);
  return step;
}

// What every file of one run shares.
struct Batch {
  OpenArchive archive;
  platform::FileFacts archiveFacts;  // the archive file's identity
  bool archiveKnown;                 // false: the identity could not be read
  const char* folder;                // the source folder, or null
  bool strip;                        // entries named after the last component
  int method;
  int level;
  const char* password;  // null: no encryption
  bool blocks;           // files not read whole are deflated in blocks
  unsigned char* buffer;
};

// Files from the block size of CompressZLibKVR on are deflated in blocks on
// every thread as they are read; smaller ones are read whole and deflated
// in one step each, several files at once on the batch's threads, as
// CompressZLibKVR deflates such inputs (zstream/WholeDeflate.h). Which
// thread did what changes no byte.
constexpr int64_t kWholeFileLimit = static_cast<int64_t>(zstream::kBlockDeflateFrom) - 1;
// Files named, opened and read ahead of the one being written, at most: room
// for the threads to be kept busy deflating while the calling thread writes.
constexpr unsigned kJobRoom = 1024;
// Files read whole are handed to the threads in groups of about this many
// bytes.
constexpr int64_t kGroupBytes = 256 * 1024;

// One list name on its way into the archive. The calling thread prepares it
// (opens and reads the file) and later writes its entry; in between, one
// thread of the batch deflates its bytes. Everything the entry will report
// is kept here and written out with the entry, so the messages come in list
// order whatever the threads did.
struct Job {
  enum Kind { kSkip, kRefused, kStreamed, kWhole };
  Kind kind;
  const char* listName;
  const char* refusal;  // kRefused: the line, with %s for the list name
  int32_t status;       // kRefused: the file's status
  char* entryName;      // kStreamed, kWhole
  char* path;           // the file to open, until it is opened
  FILE* in;             // kStreamed: the open file
  Job* openGroup;  // the first job of the group opened with this one
  Job* nextOpen;   // the next job of that group
  // Set by the thread that opens the file (see Deflaters::Open):
  platform::FileFacts facts;
  uint32_t dosDate;
  bool opened;
  zip_fileinfo info;
  int zip64;
  unsigned char* input;  // kWhole: the file's bytes
  size_t inputLength;
  unsigned char* output;  // kWhole: room for the deflated bytes
  size_t outputRoom;
  int64_t cost;  // bytes held by input and output
  Job* next;     // the next job of its group, deflated by the same thread
  // Set by the thread that deflates it:
  bool deflated;  // output holds the whole raw deflate stream
  size_t outputLength;
  uint32_t crc;
  int dataType;
  bool done;
};

// Worker threads and the queue of jobs they take, in the order given.
// Workers run only zlib over the job's buffers; the calling thread allocates
// and frees everything, so allocation stays on one thread.
class Deflaters {
 public:
  // `threads` counts the calling thread, which deflates too while it waits.
  // Null streams (level 0 or one zlib refuses) mean no deflating at all.
  bool Start(unsigned threads, int level) noexcept {
    streams_ = static_cast<z_stream*>(
        platform::HeapAllocZeroed(static_cast<int64_t>(threads) * static_cast<int64_t>(sizeof(z_stream))));
    if (!streams_) return false;
    for (unsigned i = 0; i < threads; ++i) {
      if (deflateInit2(&streams_[i], level, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) break;
      ++streamCount_;
    }
    if (streamCount_ == 0) return false;
    level_ = level;
    if (zstream::LibdeflateLevel(level)) {
      // One for each thread, or none at all: which thread takes a file
      // must not decide how it is deflated.
      bool all = true;
      for (unsigned i = 0; i < streamCount_ && all; ++i) all = (compressors_[i] = libdeflate_alloc_compressor(level));
      if (!all) FreeCompressors();
    }
    workers_ = static_cast<std::thread*>(
        platform::HeapAllocZeroed(static_cast<int64_t>(streamCount_) * static_cast<int64_t>(sizeof(std::thread))));
    if (!workers_) return true;  // the calling thread deflates everything
    for (unsigned i = 1; i < streamCount_; ++i) {
      try {
        new (&workers_[workerCount_]) std::thread(&Deflaters::Work, this, i);
      } catch (...) {
        break;  // fewer threads, the same bytes
      }
      ++workerCount_;
    }
    // With threads to deflate, one more opens the files ahead: opening is
    // what the calling thread would wait for most, and a thread busy
    // deflating would take it up too late.
    if (workerCount_ > 0) {
      try {
        opener_ = std::thread(&Deflaters::OpenFiles, this);
      } catch (...) {
        // the calling thread opens each file itself
      }
    }
    return true;
  }

  ~Deflaters() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    openWake_.notify_all();
    if (opener_.joinable()) opener_.join();
    for (unsigned i = 0; i < workerCount_; ++i) {
      workers_[i].join();
      workers_[i].~thread();
    }
    platform::HeapFree(workers_);
    for (unsigned i = 0; i < streamCount_; ++i) deflateEnd(&streams_[i]);
    platform::HeapFree(streams_);
    FreeCompressors();
  }

  bool Running() const noexcept { return streamCount_ > 0; }
  unsigned Threads() const noexcept { return streamCount_; }

  // Queues the opening of a group of files (the jobs' `path`, linked
  // through `nextOpen`); one thread opens them one after the other, and the
  // threads open files before they deflate anything, so that the calling
  // thread finds them open when it comes to them.
  void SubmitOpen(Job* group) noexcept {
    bool idle;
    {
      std::lock_guard<std::mutex> hold(lock_);
      opens_[opensEnd_++ % kOpenRoom] = group;
      idle = openerIdle_;
    }
    if (idle) openWake_.notify_one();
  }

  // Returns once the file of `job`, of the oldest group queued to be opened
  // and not yet waited for, is open (or failed to open): the group opened
  // by the calling thread itself when no thread has taken it yet.
  void WaitOpened(Job* job) noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    if (job->opened) return;
    if (opensStart_ != opensEnd_ && opens_[opensStart_ % kOpenRoom] == job->openGroup) {
      ++opensStart_;
      hold.unlock();
      for (Job* j = job->openGroup; j; j = j->nextOpen) Open(j);
      hold.lock();
      for (Job* j = job->openGroup; j; j = j->nextOpen) j->opened = true;
    }
    awaitedOpen_ = job;
    while (!job->opened) finished_.wait(hold);
    awaitedOpen_ = nullptr;
  }

  // Queues a group of jobs linked through `next`; one thread deflates them
  // one after the other. Small files go in groups so that threads are not
  // woken for every one.
  void Submit(Job* job) noexcept {
    bool idle;
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_[queueEnd_++ % kQueueRoom] = job;
      idle = idle_ > 0;
    }
    if (idle) wake_.notify_one();
  }

  // Returns once `job`, the oldest one not yet waited for, is deflated: by
  // the calling thread itself when no worker has taken its group yet. The
  // caller takes no other group, so that it is free to read and write
  // meanwhile.
  void Wait(Job* job) noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    if (queueStart_ != queueEnd_ && queue_[queueStart_ % kQueueRoom] == job) {
      ++queueStart_;
      hold.unlock();
      for (Job* j = job; j; j = j->next) Deflate(j, 0);
      hold.lock();
      for (Job* j = job; j; j = j->next) j->done = true;  // none is the caller's before this returns
    }
    awaited_ = job;
    while (!job->done) finished_.wait(hold);
    awaited_ = nullptr;
  }

  static constexpr unsigned kQueueRoom = kJobRoom;  // a group holds one job at least
  // Files opened ahead of the one the calling thread reads, at most, each
  // held open until then; they are handed to the threads in groups.
  static constexpr unsigned kOpenAhead = 64;
  static constexpr unsigned kOpenGroup = 16;
  static constexpr unsigned kOpenRoom = kOpenAhead;

  // Opens the job's file: a stream, its facts and its date, or no stream.
  static void Open(Job* job) noexcept { job->in = platform::OpenRegularFile(job->path, &job->facts, &job->dosDate); }

 private:
  void Work(unsigned slot) noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      while (!stopping_ && queueStart_ == queueEnd_) {
        ++idle_;
        wake_.wait(hold);
        --idle_;
      }
      if (queueStart_ == queueEnd_) return;
      Job* group = queue_[queueStart_++ % kQueueRoom];
      hold.unlock();
      for (Job* job = group; job;) {
        Deflate(job, slot);
        Job* following = job->next;  // a job done is the caller's again
        hold.lock();
        job->done = true;
        if (job == awaited_) finished_.notify_one();
        hold.unlock();
        job = following;
      }
      hold.lock();
    }
  }

  // The opener: the groups of files queued to be opened, in order.
  void OpenFiles() noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      while (!stopping_ && opensStart_ == opensEnd_) {
        openerIdle_ = true;
        openWake_.wait(hold);
        openerIdle_ = false;
      }
      if (opensStart_ == opensEnd_) return;
      Job* group = opens_[opensStart_++ % kOpenRoom];
      hold.unlock();
      for (Job* job = group; job;) {
        Open(job);
        Job* following = job->nextOpen;  // a job opened is the caller's again
        hold.lock();
        job->opened = true;
        if (job == awaitedOpen_) finished_.notify_one();
        hold.unlock();
        job = following;
      }
      hold.lock();
    }
  }

  void FreeCompressors() noexcept {
    for (libdeflate_compressor*& c : compressors_) {
      if (c) libdeflate_free_compressor(c);
      c = nullptr;
    }
  }

  void Deflate(Job* job, unsigned slot) noexcept {
    job->crc = zstream::Crc32(0, job->input, job->inputLength);
    libdeflate_compressor* fast = compressors_[slot];
    if (fast && zstream::DeflatesWithLibdeflate(job->inputLength, level_) &&
        libdeflate_deflate_compress_bound(fast, job->inputLength) <= job->outputRoom) {
      job->outputLength = libdeflate_deflate_compress(fast, job->input, job->inputLength, job->output, job->outputRoom);
      job->deflated = job->outputLength > 0;
      job->dataType = Z_UNKNOWN;  // not looked at: the entry is not marked as text
      if (job->deflated) return;
    }
    z_stream* stream = &streams_[slot];
    deflateReset(stream);
    stream->next_in = job->input;
    stream->avail_in = static_cast<uInt>(job->inputLength);
    stream->next_out = job->output;
    stream->avail_out = static_cast<uInt>(job->outputRoom);
    job->deflated = deflate(stream, Z_FINISH) == Z_STREAM_END;
    job->outputLength = job->outputRoom - stream->avail_out;
    job->dataType = stream->data_type;
  }

  z_stream* streams_ = nullptr;
  unsigned streamCount_ = 0;
  int level_ = 0;
  // libdeflate for each thread, at the levels it is used at (null otherwise).
  libdeflate_compressor* compressors_[zstream::kMaxCompressionThreads] = {};
  std::thread* workers_ = nullptr;
  unsigned workerCount_ = 0;
  std::mutex lock_;
  std::condition_variable wake_;      // for workers: a job queued, or stopping
  std::condition_variable finished_;  // for the caller: a job deflated, or a file opened
  std::condition_variable openWake_;  // for the opener: files queued, or stopping
  std::thread opener_;
  bool openerIdle_ = false;
  Job* queue_[kQueueRoom] = {};
  unsigned queueStart_ = 0, queueEnd_ = 0;
  Job* opens_[kOpenRoom] = {};
  unsigned opensStart_ = 0, opensEnd_ = 0;
  unsigned idle_ = 0;        // workers waiting for a job
  Job* awaited_ = nullptr;  // the job the calling thread waits for
  Job* awaitedOpen_ = nullptr;  // the job whose opening the calling thread waits for
  bool stopping_ = false;
};

// Reads the rest of `in` into a block of its own, growing it as needed up
// to kWholeFileLimit bytes: 0 with the bytes, 1 when the file holds more
// than that (left at its start), -1 for a read error, -104 when memory
// runs out.
int ReadWhole(FILE* in, int64_t sizeHint, unsigned char** data, size_t* length) noexcept {
  size_t room = static_cast<size_t>(sizeHint > 0 ? sizeHint : 0) + 1;  // one more, to see the end
  if (room > static_cast<size_t>(kWholeFileLimit) + 1) room = static_cast<size_t>(kWholeFileLimit) + 1;
  auto* block = static_cast<unsigned char*>(platform::GrowableResize(nullptr, room));
  if (!block) return -104;
  size_t have = 0;
  for (;;) {
    have += std::fread(block + have, 1, room - have, in);
    if (have < room) break;
    if (room > static_cast<size_t>(kWholeFileLimit)) {
      platform::GrowableFree(block);
      std::clearerr(in);
      return platform::SeekFile(in, 0, SEEK_SET) ? 1 : -1;
    }
    size_t grown = room * 2;
    if (grown > static_cast<size_t>(kWholeFileLimit) + 1) grown = static_cast<size_t>(kWholeFileLimit) + 1;
    auto* bigger = static_cast<unsigned char*>(platform::GrowableResize(block, grown));
    if (!bigger) {
      platform::GrowableFree(block);
      return -104;
    }
    block = bigger;
    room = grown;
  }
  if (std::ferror(in)) {
    platform::GrowableFree(block);
    return -1;
  }
  *data = block;
  *length = have;
  return 0;
}

void Refuse(Job* job, const char* line, int32_t status) noexcept {
  job->kind = Job::kRefused;
  job->refusal = line;
  job->status = status;
}

// The calling thread's first step for one list name: checks the name and
// tells the file to open (`path`), unless the name is refused. Writes no
// message.
void Name(Batch& b, const char* listName, Job* job) noexcept {
  *job = Job{};
  job->listName = listName;
  if (!*listName) return;  // an empty element, like one holding no string
  job->entryName = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(std::strlen(listName)) + 1));
  char* path = job->entryName ? platform::ResolveInFolder(b.folder, listName) : nullptr;
  if (!path) return Refuse(job, "Error allocating memory\n", -104);
  MakeEntryName(listName, b.strip, job->entryName);
  // A name too long for its 16-bit field, or one with nothing left to
  // store, is refused like any entry minizip will not open.
  if (!*job->entryName || std::strlen(job->entryName) > static_cast<size_t>(kMaxFieldLength)) {
    platform::HeapFree(path);
    return Refuse(job, "error in opening %s in zipfile\n", -1);
  }
  job->path = path;
}

// The calling thread's second step, once the job's file is open (or failed
// to open): when it is small enough and there are threads to deflate it,
// reads it whole. Writes no message.
void Prepare(Batch& b, bool deflating, Job* job) noexcept {
  if (!job->path) return;  // refused by name, or an empty element
  platform::HeapFree(std::exchange(job->path, nullptr));
  // The file is opened before its entry, so a file that cannot be read
  // leaves no entry behind; the archive itself, listed under any name, is
  // not read while it grows. Only regular files are read: a pipe or a
  // device could keep the call waiting for ever.
  FILE* in = std::exchange(job->in, nullptr);
  const platform::FileFacts facts = job->facts;
  const uint32_t dosDate = job->dosDate;
  if (in && b.archiveKnown && facts.volume == b.archiveFacts.volume && facts.file == b.archiveFacts.file) {
    std::fclose(in);
    in = nullptr;
  }
  if (!in) return Refuse(job, "error in opening %s for reading\n", -1);
  job->info.dosDate = dosDate;
  job->zip64 = facts.size >= kZip64Threshold ? 1 : 0;
  job->kind = Job::kStreamed;
  job->in = in;
  if (!deflating || facts.size > kWholeFileLimit) return;
  const int read = ReadWhole(in, facts.size, &job->input, &job->inputLength);
  if (read == -1) {
    std::fclose(in);
    job->in = nullptr;
    return Refuse(job, "error in reading %s\n", -1);
  }
  if (read != 0) return;  // too big after all, or no memory: streamed
  job->outputRoom = static_cast<size_t>(deflateBound(nullptr, static_cast<uLong>(job->inputLength)));
  job->output = static_cast<unsigned char*>(platform::GrowableResize(nullptr, job->outputRoom));
  if (!job->output) {
    platform::GrowableFree(job->input);
    job->input = nullptr;
    platform::SeekFile(in, 0, SEEK_SET);
    return;
  }
  std::fclose(in);
  job->in = nullptr;
  job->kind = Job::kWhole;
  job->cost = static_cast<int64_t>(job->inputLength + job->outputRoom);
}

// Writes the entry of a file read whole and deflated: the deflated bytes as
// they are, or the file's bytes through the archive's own deflate when
// deflating apart failed. The same entry either way.
int32_t WriteWholeEntry(Batch& b, Job* job) noexcept {
  const char* name = job->listName;
  if (b.password) plugin::WriteBatchMessage("file %s crc %lx\n", name, static_cast<unsigned long>(job->crc));
  const int raw = job->deflated ? 1 : 0;
  // The archive's own deflate marks text as zlib finds it; a raw entry is
  // told.
  if (raw && job->dataType == Z_TEXT) job->info.internal_fa = 1;
  const uLong utf8 = UTF8FlagFor(job->entryName, nullptr);
  if (OpenEntry(b.archive, job->entryName, job->info, nullptr, 0, nullptr, 0, nullptr, b.method, b.level, raw,
                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, b.password, job->crc,
                utf8 ? kMadeByForUTF8Names : 0, utf8, job->zip64) != ZIP_OK) {
    plugin::WriteBatchMessage("error in opening %s in zipfile\n", name);
    return -1;
  }
  const unsigned char* data = raw ? job->output : job->input;
  const size_t length = raw ? job->outputLength : job->inputLength;
  if (zipWriteInFileInZip(b.archive.handle, data, static_cast<unsigned>(length)) < 0) {
    plugin::WriteBatchMessage("error in writing %s in the zipfile\n", name);
    AbandonEntry(b.archive);
    return -1;
  }
  const int closed = raw ? zipCloseFileInZipRaw64(b.archive.handle, job->inputLength, job->crc)
                         : zipCloseFileInZip(b.archive.handle);
  if (closed != ZIP_OK) plugin::WriteBatchMessage("error in closing %s in the zipfile\n", name);
  return closed;
}

// Deflates the rest of `in` in blocks into the open raw entry: true when
// all of it went in, with its length, CRC-32 and the data type zlib found;
// false, with the line written, when reading, deflating or writing failed.
bool DeflateFileIntoEntry(Batch& b, FILE* in, const char* name, uint64_t* length, uint32_t* crc,
                          int* dataType) noexcept {
  zstream::BlockDeflater deflater(b.level, Z_DEFAULT_STRATEGY, zstream::BlockCheck::kCrc32);
  void* zf = b.archive.handle;
  for (;;) {
    const size_t n = std::fread(b.buffer, 1, kReadBufferSize, in);
    if (n < kReadBufferSize && !std::feof(in)) {
      plugin::WriteBatchMessage("error in reading %s\n", name);
      return false;
    }
    const int step = n > 0 ? deflater.Write(b.buffer, n, WriteToEntry, zf)
                           : deflater.Flush(zstream::BlockDeflater::FlushKind::kFinish, WriteToEntry, zf);
    if (step != Z_OK) {
      plugin::WriteBatchMessage("error in writing %s in the zipfile\n", name);
      return false;
    }
    if (n == 0) break;
  }
  *length = deflater.TotalIn();
  *crc = deflater.Check();
  *dataType = deflater.FirstDataType();
  return true;
}

// Writes the entry of a file read as it goes into the archive: deflated in
// blocks, or through the archive's own deflate (or stored) for level 0 and
// levels zlib refuses.
int32_t WriteStreamedEntry(Batch& b, Job* job) noexcept {
  const char* listName = job->listName;
  FILE* in = job->in;
  const uint32_t crc = b.password ? FileCrc32(in, listName, b.buffer, kReadBufferSize) : 0;
  // Names are UTF-8 on every system: one that holds more than ASCII is
  // flagged as such.
  const uLong utf8 = UTF8FlagFor(job->entryName, nullptr);
  const int raw = b.blocks ? 1 : 0;
  if (OpenEntry(b.archive, job->entryName, job->info, nullptr, 0, nullptr, 0, nullptr, b.method, b.level, raw,
                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, b.password, crc, utf8 ? kMadeByForUTF8Names : 0, utf8,
                job->zip64) != ZIP_OK) {
    plugin::WriteBatchMessage("error in opening %s in zipfile\n", listName);
    return -1;
  }
  uint64_t length = 0;
  uint32_t dataCrc = 0;
  int dataType = Z_UNKNOWN;
  if (raw ? !DeflateFileIntoEntry(b, in, listName, &length, &dataCrc, &dataType)
          : CopyFileIntoEntry(b.archive.handle, in, listName, b.buffer) < 0) {
    AbandonEntry(b.archive);  // part of the file is no entry at all
    return -1;
  }
  // Marked as text as the archive's own deflate would mark it.
  if (raw) kvr_zip_entry_data_type(b.archive.handle, dataType);
  const int32_t fileStatus =
      raw ? zipCloseFileInZipRaw64(b.archive.handle, length, dataCrc) : zipCloseFileInZip(b.archive.handle);
  if (fileStatus != ZIP_OK) plugin::WriteBatchMessage("error in closing %s in the zipfile\n", listName);
  return fileStatus;
}

// The calling thread's second step: writes the job's entry, or its refusal,
// and frees what it held. Returns the file's status.
int32_t Finish(Batch& b, Job* job) noexcept {
  int32_t status = 0;
  switch (job->kind) {
    case Job::kSkip:
      break;
    case Job::kRefused:
      plugin::WriteBatchMessage(job->refusal, job->listName);
      status = job->status;
      break;
    case Job::kStreamed:
      status = WriteStreamedEntry(b, job);
      break;
    case Job::kWhole:
      status = WriteWholeEntry(b, job);
      break;
  }
  if (job->in) std::fclose(job->in);
  platform::GrowableFree(job->input);
  platform::GrowableFree(job->output);
  platform::HeapFree(job->entryName);
  platform::HeapFree(job->path);
  *job = Job{};
  return status;
}

}  // namespace

uint32_t FileCrc32(FILE* in, const char* name, unsigned char* buffer, size_t bufferSize) noexcept {
  uint32_t crc = 0;
  platform::SeekFile(in, 0, SEEK_SET);
  for (;;) {
    const size_t n = std::fread(buffer, 1, bufferSize, in);
    if (n > 0) crc = zstream::Crc32(crc, buffer, n);
    if (n == 0 || (n < bufferSize && !std::feof(in))) break;
  }
  std::clearerr(in);
  platform::SeekFile(in, 0, SEEK_SET);
  plugin::WriteBatchMessage("file %s crc %lx\n", name, static_cast<unsigned long>(crc));
  return static_cast<uint32_t>(crc);
}

int32_t CompressFileList(int32_t mode, int32_t level, int32_t stripDirectories, const char* password,
                         const char* folder, const char* archivePath, const char* const* names,
                         int32_t count) noexcept {
  auto* buffer = static_cast<unsigned char*>(platform::HeapAllocZeroed(kReadBufferSize));
  // The whole path, with room for ".zip" and the terminator.
  const size_t pathLength = archivePath ? std::strlen(archivePath) : 0;
  auto* path = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(pathLength) + 5));
  auto* jobs = static_cast<Job*>(platform::HeapAllocZeroed(int64_t{kJobRoom} * static_cast<int64_t>(sizeof(Job))));
  char* archiveAt = nullptr;
  if (buffer && path && jobs) {
    if (pathLength) std::memcpy(path, archivePath, pathLength);
    if (!std::memchr(path, '.', pathLength)) std::memcpy(path + pathLength, ".zip", 4);
    archiveAt = platform::ResolveInFolder(folder, path);
  }
  if (!archiveAt) {
    plugin::WriteBatchMessage("Error allocating memory\n");
    platform::HeapFree(buffer);
    platform::HeapFree(path);
    platform::HeapFree(jobs);
    return -104;
  }
  for (unsigned i = 0; i < kJobRoom; ++i) new (&jobs[i]) Job{};

  FILE* existing = platform::OpenFile(archiveAt, "rb");
  if (existing) std::fclose(existing);
  if (mode == 2 && !existing) mode = 1;
  if (mode == 0 && existing) {
    platform::HeapFree(archiveAt);
    platform::HeapFree(path);
    platform::HeapFree(buffer);
    platform::HeapFree(jobs);
    return 0;
  }

  Batch b{};
  // The call reports once, for the whole archive: what it writes reaches
  // the file in large pieces.
  b.archive = OpenArchiveFile(archiveAt, mode == 2 ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE,
                              platform::PathKind::Narrow, platform::ArchiveWriting::kWholeArchive);
  if (!b.archive.handle) {
    plugin::WriteBatchMessage("error opening %s\n", path);
    platform::HeapFree(archiveAt);
    platform::HeapFree(path);
    platform::HeapFree(buffer);
    platform::HeapFree(jobs);
    return -1;
  }
  b.archiveKnown = platform::DescribeFileAt(archiveAt, platform::PathKind::Narrow, &b.archiveFacts);
  b.folder = folder;
  b.strip = stripDirectories != 0;
  b.method = level != 0 ? Z_DEFLATED : 0;
  b.level = level;
  b.password = password;
  b.blocks = level >= Z_DEFAULT_COMPRESSION && level <= Z_BEST_COMPRESSION && level != 0;
  b.buffer = buffer;

  // Stored files, and a level zlib refuses (whose entries then fail as the
  // archive reports), go through the archive one by one.
  const unsigned threads = count > 1 ? zstream::CompressionThreads() : 1;
  Deflaters deflaters;
  if (level != 0) deflaters.Start(threads, level);
  // A window of files read ahead, in list order, and the bytes they hold.
  const unsigned window = kJobRoom;
  const int64_t budget = 8 * kWholeFileLimit + int64_t{2} * 1024 * 1024 * deflaters.Threads();
  int32_t named = 0;  // jobs whose file is being opened, or refused by name
  int32_t prepared = 0;
  int64_t held = 0;
  constexpr int kOpenAhead = 8;
  int openAhead = 0;  // files prepared to stream, each held open
  Job* group = nullptr;  // files read but not yet queued, and the last of them
  Job* groupEnd = nullptr;
  int64_t groupBytes = 0;
  auto submitGroup = [&] {
    if (group) deflaters.Submit(group);
    group = groupEnd = nullptr;
    groupBytes = 0;
  };

  // The status is that of the last file that failed, and its line is the
  // one the caller gets, even when lines of later files follow it.
  int32_t status = 0;
  char failure[plugin::kBatchMessageBufferSize] = {};
  for (int32_t i = 0; i < count; ++i) {
    // Files ahead are read while the threads deflate those before them; a
    // file is read only when what is held leaves room for the largest file
    // read whole, so at least one always fits, and only a few files that
    // stream are held open ahead.
    while (prepared < count && prepared - i < static_cast<int32_t>(window - Deflaters::kOpenAhead) &&
           (prepared == i || (held + 2 * kWholeFileLimit + 64 <= budget && openAhead < kOpenAhead))) {
      // The files after it are opened by the threads meanwhile, some ahead
      // of the one read, in groups.
      // The job about to be read is always named by now.
      while (named < count && named - prepared + Deflaters::kOpenGroup <= Deflaters::kOpenAhead &&
             named - i + Deflaters::kOpenGroup <= window) {
        Job* openGroup = nullptr;
        Job* last = nullptr;
        for (unsigned n = 0; n < Deflaters::kOpenGroup && named < count && named - i < static_cast<int32_t>(window);
             ++n, ++named) {
          Job* job = &jobs[named % window];
          Name(b, names[named], job);
          if (!job->path) continue;
          (last ? last->nextOpen : openGroup) = job;
          last = job;
        }
        for (Job* j = openGroup; j; j = j->nextOpen) j->openGroup = openGroup;
        if (openGroup && deflaters.Running()) deflaters.SubmitOpen(openGroup);
      }
      Job* next = &jobs[prepared % window];
      if (next->path) {
        if (deflaters.Running())
          deflaters.WaitOpened(next);
        else
          Deflaters::Open(next);
      }
      Prepare(b, deflaters.Running(), next);
      held += next->cost;
      ++prepared;
      if (next->kind == Job::kStreamed) ++openAhead;
      if (next->kind != Job::kWhole) continue;
      (groupEnd ? groupEnd->next : group) = next;
      groupEnd = next;
      groupBytes += static_cast<int64_t>(next->inputLength);
      if (groupBytes >= kGroupBytes) submitGroup();
    }
    Job* job = &jobs[i % window];
    if (job->kind == Job::kWhole) {
      // Still unqueued, it heads the group being gathered.
      if (group == job) submitGroup();
      deflaters.Wait(job);
    }
    held -= job->cost;
    if (job->kind == Job::kStreamed) --openAhead;
    const int32_t fileStatus = Finish(b, job);
    if (fileStatus != 0) {
      status = fileStatus;
      std::snprintf(failure, sizeof failure, "%s", plugin::BatchMessage());
    }
  }

  const int finished = FinishArchive(&b.archive, nullptr);
  if (finished != ZIP_OK) {
    plugin::WriteBatchMessage("error in closing %s\n", path);
    status = finished;
  } else if (status != 0 && std::strcmp(failure, plugin::BatchMessage()) != 0) {
    plugin::WriteBatchMessage("%s", failure);
  }
  platform::HeapFree(archiveAt);
  platform::HeapFree(path);
  platform::HeapFree(buffer);
  platform::HeapFree(jobs);
  return status;
}

RBInteger CompressFiles(HostObject zipFile, HostObject sourceFolder, HostArray files, RBInteger overwrite,
                        HostString password, RBInteger compressionLevel, HostString* errorMessage) noexcept {
  plugin::StoreInSlot(errorMessage, {});
  plugin::NativePath folder(sourceFolder);
  const char* folderPath = sourceFolder ? folder.Narrow() : nullptr;
  plugin::NativePath archivePath(zipFile);
  plugin::ClearBatchMessage();
  if (sourceFolder && !folderPath) {
    // Without it the names would be taken relative to whatever folder is
    // current.
    plugin::WriteBatchMessage("Error allocating memory\n");
    plugin::StoreBatchMessage(errorMessage);
    return -104;
  }

  const int64_t count = files ? plugin::StringArrayUBound(files) + 1 : 0;
  const char** names = nullptr;
  plugin::HostText* chain = nullptr;
  int32_t stored = 0;
  bool failed = false;
  if (count > 0) {
    names = static_cast<const char**>(platform::HeapAllocZeroed(count * static_cast<int64_t>(sizeof(char*))));
    failed = names == nullptr;
  }
  for (int64_t i = 0; !failed && i < count; ++i) {
    HostString element = nullptr;
    plugin::StringArrayItem(files, i, &element);
    plugin::StringRef item = plugin::StringRef::Adopt(element);
    if (!item) continue;
    plugin::HostText* holder = new (std::nothrow) plugin::HostText(item.get());  // takes a lock of its own
    if (!holder) {
      failed = true;
      break;
    }
    plugin::HostText::Link(&chain, holder);
    names[stored++] = holder->Narrow();
  }
  if (failed) {
    plugin::HostText::ReleaseList(&chain);
    plugin::RaiseHostException("OutOfMemoryException", "Failed to allocate memory for filelist");
    platform::HeapFree(names);
    return -1;
  }

  plugin::HostBytes secret(password);
  const char* pw = secret.length() > 0 ? reinterpret_cast<const char*>(secret.data()) : nullptr;
  const char* path = archivePath.Narrow();
  const int32_t status =
      CompressFileList(static_cast<int32_t>(overwrite), static_cast<int32_t>(compressionLevel),
                       static_cast<int32_t>(overwrite), pw, folderPath, path ? path : "", names, stored);
  plugin::StoreBatchMessage(errorMessage);

  plugin::HostText::ReleaseList(&chain);
  secret.Release();
  platform::HeapFree(names);
  return status;
}

}  // namespace zipwrite

// minizip's file functions for archive files, over the system pieces each
// platform provides, and the read buffer of archives opened for reading.

#include "platform/ArchiveStream.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <zlib.h>

#include "ioapi.h"

namespace platform {

namespace {

// Where a seek of `offset` (taken as signed) from `origin` leads, from
// `position` in a file whose length `end()` tells (asked for SEEK_END only;
// negative when it cannot be told). False for an origin that is none, a
// place before the start, or one that would overflow.
template <typename End>
bool SeekTarget(int64_t position, uint64_t offset, int origin, End end, int64_t* target) noexcept {
  const auto distance = static_cast<int64_t>(offset);
  int64_t base = 0;
  switch (origin) {
    case SEEK_SET: break;
    case SEEK_CUR: base = position; break;
    case SEEK_END:
      base = end();
      if (base < 0) return false;
      break;
    default: return false;
  }
  if (distance > 0 && base > std::numeric_limits<int64_t>::max() - distance) return false;
  *target = base + distance;
  return *target >= 0;
}

}  // namespace

ArchiveReadBuffer::ArchiveReadBuffer(Source source, unsigned char* storage, size_t windowSize) noexcept
    : source_(source),
      windows_{{storage, 0, 0}, {storage + windowSize, 0, 0}},
      windowSize_(windowSize) {}

ArchiveReadBuffer::Window* ArchiveReadBuffer::WindowHolding(int64_t position) noexcept {
  for (int i = 0; i < 2; ++i) {
    Window& w = windows_[i];
    if (position >= w.start && static_cast<uint64_t>(position - w.start) < w.length) {
      recent_ = i;
      return &w;
    }
  }
  return nullptr;
}

size_t ArchiveReadBuffer::Read(void* buffer, size_t count) noexcept {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const size_t left = count - done;
    if (Window* w = WindowHolding(position_)) {
      const size_t from = static_cast<size_t>(position_ - w->start);
      const size_t n = w->length - from < left ? w->length - from : left;
      std::memcpy(out + done, w->data + from, n);
      done += n;
      position_ += static_cast<int64_t>(n);
      continue;
    }
    if (left >= windowSize_) {
      // A large read goes straight into the caller's buffer.
      const int64_t got = source_.readAt(source_.context, out + done, left, position_);
      if (got <= 0) {
        if (got < 0) failed_ = true;
        break;
      }
      done += static_cast<size_t>(got);
      position_ += got;
      continue;
    }
    const int refill = 1 - recent_;
    Window& w = windows_[refill];
    const int64_t got = source_.readAt(source_.context, w.data, windowSize_, position_);
    if (got <= 0) {
      if (got < 0) failed_ = true;
      break;
    }
    w.start = position_;
    w.length = static_cast<size_t>(got);
    recent_ = refill;
  }
  return done;
}

bool ArchiveReadBuffer::Seek(uint64_t offset, int origin) noexcept {
  int64_t target;
  if (!SeekTarget(position_, offset, origin, [this] { return source_.size(source_.context); }, &target)) return false;
  position_ = target;
  return true;
}

ArchiveWriteBuffer::ArchiveWriteBuffer(Sink sink, unsigned char* storage, size_t windowSize, Rule rule) noexcept
    : sink_(sink), window_(storage), windowSize_(windowSize), rule_(rule) {}

bool ArchiveWriteBuffer::Flush() noexcept {
  if (length_ == 0) return true;
  const size_t length = std::exchange(length_, 0);
  return sink_.writeAt(sink_.context, window_, length, start_) == length;
}

size_t ArchiveWriteBuffer::Write(const void* data, size_t count) noexcept {
  if (count == 0) return 0;
  if (length_ == 0) start_ = position_;
  // Seeks keep the position inside the window or at its end while it holds
  // bytes.
  const auto at = static_cast<size_t>(position_ - start_);
  if (at + count <= windowSize_ && count < windowSize_) {
    std::memcpy(window_ + at, data, count);
    if (at + count > length_) length_ = at + count;
    position_ += static_cast<int64_t>(count);
    return count;
  }
  if (!Flush()) return 0;
  if (count >= windowSize_) {
    const size_t written = sink_.writeAt(sink_.context, data, count, position_);
    position_ += static_cast<int64_t>(written);
    return written;
  }
  start_ = position_;
  std::memcpy(window_, data, count);
  length_ = count;
  position_ += static_cast<int64_t>(count);
  return count;
}

bool ArchiveWriteBuffer::Seek(uint64_t offset, int origin) noexcept {
  // The file's length counts the bytes held once they are written.
  const auto fileEnd = [this]() -> int64_t { return Flush() ? sink_.size(sink_.context) : -1; };
  int64_t target;
  if (!SeekTarget(position_, offset, origin, fileEnd, &target)) return false;
  const int64_t end = start_ + static_cast<int64_t>(length_);
  const bool inside = length_ > 0 && target >= start_ && target <= end;
  const bool backAtTheEnd = target == end && position_ < end;
  if ((!inside || (rule_ == Rule::kEachEntry && backAtTheEnd)) && !Flush()) return false;
  position_ = target;
  return true;
}

namespace {

// One open archive: written through a window of ours into an unbuffered
// runtime stream (placed after this record, with its window), or read
// through the read buffer (likewise placed) when only read.
struct ArchiveStream {
  FILE* written;
  ArchiveFile file;
  ArchiveReadBuffer* reader;
  ArchiveWriteBuffer* writer;
  int64_t writtenAt;  // where `written` stands, -1 when not known
};

size_t WriteStreamAt(void* context, const void* data, size_t count, int64_t offset) noexcept {
  auto* s = static_cast<ArchiveStream*>(context);
  if (s->writtenAt != offset && !SeekFile(s->written, offset, SEEK_SET)) {
    s->writtenAt = -1;
    return 0;
  }
  const size_t n = std::fwrite(data, 1, count, s->written);
  s->writtenAt = n == count ? offset + static_cast<int64_t>(n) : -1;
  return n;
}

int64_t WrittenStreamSize(void* context) noexcept {
  auto* s = static_cast<ArchiveStream*>(context);
  s->writtenAt = -1;
  if (!SeekFile(s->written, 0, SEEK_END)) return -1;
  return TellFile(s->written);
}

// The window of archives written entry by entry is minizip's own buffer:
// the full buffers it writes while an entry is given its data go straight
// to the file, at the call that gave them, as through a runtime stream.
constexpr size_t kEntryWindow = 64 * 1024;
constexpr size_t kWholeArchiveWindow = 1024 * 1024;

// Where the writing rule travels: the table's opaque pointer.
const ArchiveWriting kEntryByEntry = ArchiveWriting::kEntryByEntry;
const ArchiveWriting kWholeArchive = ArchiveWriting::kWholeArchive;

int64_t ReadStreamAt(void* context, void* buffer, size_t count, int64_t offset) noexcept {
  return ReadArchiveAt(static_cast<ArchiveStream*>(context)->file, buffer, count, offset);
}

int64_t StreamSize(void* context) noexcept { return ArchiveFileSize(static_cast<ArchiveStream*>(context)->file); }

ArchiveStream* StreamOf(voidpf stream) noexcept { return static_cast<ArchiveStream*>(stream); }

voidpf OpenArchiveStream(const void* path, PathKind kind, int mode, ArchiveWriting writing) noexcept {
  if (!path) return nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    constexpr size_t kWindow = ArchiveReadBuffer::kWindowSize;
    constexpr size_t kHead = (sizeof(ArchiveStream) + alignof(ArchiveReadBuffer) - 1) / alignof(ArchiveReadBuffer) *
                             alignof(ArchiveReadBuffer);
    constexpr size_t kStorage = kHead + sizeof(ArchiveReadBuffer);
    auto* block = static_cast<unsigned char*>(std::malloc(kStorage + 2 * kWindow));
    if (!block) return nullptr;
    auto* s = new (block) ArchiveStream{nullptr, 0, nullptr, nullptr, -1};
    if (!OpenArchiveForReading(path, kind, &s->file)) {
      std::free(block);
      return nullptr;
    }
    s->reader = new (block + kHead)
        ArchiveReadBuffer(ArchiveReadBuffer::Source{s, ReadStreamAt, StreamSize}, block + kStorage, kWindow);
    return s;
  }
  // A new archive is only written: minizip reads back nothing it writes,
  // and a stream that may read fetches a block back after each seek (one
  // for every entry, whose local header minizip completes at its close).
  const char* m = (mode & ZLIB_FILEFUNC_MODE_EXISTING) ? "r+b" : (mode & ZLIB_FILEFUNC_MODE_CREATE) ? "wb" : nullptr;
  if (!m) return nullptr;
  const size_t window = writing == ArchiveWriting::kWholeArchive ? kWholeArchiveWindow : kEntryWindow;
  constexpr size_t kHead = (sizeof(ArchiveStream) + alignof(ArchiveWriteBuffer) - 1) / alignof(ArchiveWriteBuffer) *
                           alignof(ArchiveWriteBuffer);
  constexpr size_t kStorage = kHead + sizeof(ArchiveWriteBuffer);
  auto* block = static_cast<unsigned char*>(std::malloc(kStorage + window));
  if (!block) return nullptr;
  auto* s = new (block) ArchiveStream{OpenArchiveForWriting(path, kind, m), 0, nullptr, nullptr, 0};
  if (!s->written) {
    std::free(block);
    return nullptr;
  }
  // Every byte goes through the window; reads (of an archive added to) are
  // few, and large where it matters.
  std::setvbuf(s->written, nullptr, _IONBF, 0);
  s->writer = new (block + kHead)
      ArchiveWriteBuffer(ArchiveWriteBuffer::Sink{s, WriteStreamAt, WrittenStreamSize}, block + kStorage, window,
                         writing == ArchiveWriting::kWholeArchive ? ArchiveWriteBuffer::Rule::kWhenFull
                                                                  : ArchiveWriteBuffer::Rule::kEachEntry);
  return s;
}

ArchiveWriting WritingOf(voidpf opaque) noexcept {
  return opaque ? *static_cast<const ArchiveWriting*>(opaque) : ArchiveWriting::kEntryByEntry;
}

voidpf ZCALLBACK OpenNarrowArchive(voidpf opaque, const void* filename, int mode) {
  return OpenArchiveStream(filename, PathKind::Narrow, mode, WritingOf(opaque));
}

voidpf ZCALLBACK OpenWideArchive(voidpf opaque, const void* filename, int mode) {
  return OpenArchiveStream(filename, PathKind::Wide, mode, WritingOf(opaque));
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
  ArchiveStream* s = StreamOf(stream);
  if (s->reader) return static_cast<uLong>(s->reader->Read(buf, size));
  // Read where the window says the position is, once its bytes are written.
  const int64_t at = s->writer->Tell();
  if (!s->writer->Flush() || !SeekFile(s->written, at, SEEK_SET)) {
    s->writtenAt = -1;
    return 0;
  }
  const size_t n = std::fread(buf, 1, size, s->written);
  s->writtenAt = -1;  // the runtime wants a seek between a read and a write
  s->writer->Seek(static_cast<uint64_t>(at + static_cast<int64_t>(n)), SEEK_SET);
  return static_cast<uLong>(n);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void* buf, uLong size) {
  ArchiveStream* s = StreamOf(stream);
  if (s->reader) {
    if (size > 0 && RefusedWriteMarksFailure()) s->reader->MarkFailed();
    return 0;
  }
  return static_cast<uLong>(s->writer->Write(buf, size));
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
  ArchiveStream* s = StreamOf(stream);
  return static_cast<ZPOS64_T>(s->reader ? s->reader->Tell() : s->writer->Tell());
}

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
    case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
    default: return -1;
  }
  ArchiveStream* s = StreamOf(stream);
  if (s->reader) return s->reader->Seek(offset, whence) ? 0 : -1;
  return s->writer->Seek(offset, whence) ? 0 : -1;
}

int ZCALLBACK CloseStream(voidpf, voidpf stream) {
  ArchiveStream* s = StreamOf(stream);
  bool ok;
  if (s->reader) {
    ok = CloseArchiveFile(s->file);
  } else {
    ok = s->writer->Flush();
    ok = std::fclose(s->written) == 0 && ok;
  }
  std::free(s);
  return ok ? 0 : -1;
}

int ZCALLBACK StreamError(voidpf, voidpf stream) {
  ArchiveStream* s = StreamOf(stream);
  return s->reader ? (s->reader->Failed() ? 1 : 0) : std::ferror(s->written);
}

}  // namespace

void FillArchiveFileFunctions(zlib_filefunc64_def_s* table, PathKind kind, ArchiveWriting writing) noexcept {
  table->zopen64_file = kind == PathKind::Narrow ? OpenNarrowArchive : OpenWideArchive;
  table->zread_file = ReadStream;
  table->zwrite_file = WriteStream;
  table->ztell64_file = TellStream;
  table->zseek64_file = SeekStream;
  table->zclose_file = CloseStream;
  table->zerror_file = StreamError;
  table->opaque = const_cast<ArchiveWriting*>(writing == ArchiveWriting::kWholeArchive ? &kWholeArchive : &kEntryByEntry);
}

}  // namespace platform

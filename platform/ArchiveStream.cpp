// minizip's file functions for archive files, over the system pieces each
// platform provides, and the read buffer of archives opened for reading.

#include "platform/ArchiveStream.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <zlib.h>

#include "ioapi.h"

namespace platform {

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
  const auto distance = static_cast<int64_t>(offset);
  int64_t base = 0;
  switch (origin) {
    case SEEK_SET: break;
    case SEEK_CUR: base = position_; break;
    case SEEK_END:
      base = source_.size(source_.context);
      if (base < 0) return false;
      break;
    default: return false;
  }
  if (distance > 0 && base > std::numeric_limits<int64_t>::max() - distance) return false;
  const int64_t target = base + distance;
  if (target < 0) return false;
  position_ = target;
  return true;
}

namespace {

// One open archive: a buffered runtime stream when written, a file read
// through the buffer (placed after this record, with its windows) when only
// read.
struct ArchiveStream {
  FILE* written;
  ArchiveFile file;
  ArchiveReadBuffer* reader;
};

int64_t ReadStreamAt(void* context, void* buffer, size_t count, int64_t offset) noexcept {
  return ReadArchiveAt(static_cast<ArchiveStream*>(context)->file, buffer, count, offset);
}

int64_t StreamSize(void* context) noexcept { return ArchiveFileSize(static_cast<ArchiveStream*>(context)->file); }

ArchiveStream* StreamOf(voidpf stream) noexcept { return static_cast<ArchiveStream*>(stream); }

voidpf OpenArchiveStream(const void* path, PathKind kind, int mode) noexcept {
  if (!path) return nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    constexpr size_t kWindow = ArchiveReadBuffer::kWindowSize;
    constexpr size_t kHead = (sizeof(ArchiveStream) + alignof(ArchiveReadBuffer) - 1) / alignof(ArchiveReadBuffer) *
                             alignof(ArchiveReadBuffer);
    constexpr size_t kStorage = kHead + sizeof(ArchiveReadBuffer);
    auto* block = static_cast<unsigned char*>(std::malloc(kStorage + 2 * kWindow));
    if (!block) return nullptr;
    auto* s = new (block) ArchiveStream{nullptr, 0, nullptr};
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
  auto* s = static_cast<ArchiveStream*>(std::malloc(sizeof(ArchiveStream)));
  if (!s) return nullptr;
  *s = ArchiveStream{OpenArchiveForWriting(path, kind, m), 0, nullptr};
  if (!s->written) {
    std::free(s);
    return nullptr;
  }
  return s;
}

voidpf ZCALLBACK OpenNarrowArchive(voidpf, const void* filename, int mode) {
  return OpenArchiveStream(filename, PathKind::Narrow, mode);
}

voidpf ZCALLBACK OpenWideArchive(voidpf, const void* filename, int mode) {
  return OpenArchiveStream(filename, PathKind::Wide, mode);
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
  ArchiveStream* s = StreamOf(stream);
  if (s->reader) return static_cast<uLong>(s->reader->Read(buf, size));
  return static_cast<uLong>(std::fread(buf, 1, size, s->written));
}

uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void* buf, uLong size) {
  ArchiveStream* s = StreamOf(stream);
  if (s->reader) {
    if (size > 0 && RefusedWriteMarksFailure()) s->reader->MarkFailed();
    return 0;
  }
  return static_cast<uLong>(std::fwrite(buf, 1, size, s->written));
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
  ArchiveStream* s = StreamOf(stream);
  return static_cast<ZPOS64_T>(s->reader ? s->reader->Tell() : TellFile(s->written));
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
  return SeekFile(s->written, static_cast<int64_t>(offset), whence) ? 0 : -1;
}

int ZCALLBACK CloseStream(voidpf, voidpf stream) {
  ArchiveStream* s = StreamOf(stream);
  const bool ok = s->reader ? CloseArchiveFile(s->file) : std::fclose(s->written) == 0;
  std::free(s);
  return ok ? 0 : -1;
}

int ZCALLBACK StreamError(voidpf, voidpf stream) {
  ArchiveStream* s = StreamOf(stream);
  return s->reader ? (s->reader->Failed() ? 1 : 0) : std::ferror(s->written);
}

}  // namespace

void FillArchiveFileFunctions(zlib_filefunc64_def_s* table, PathKind kind) noexcept {
  table->zopen64_file = kind == PathKind::Narrow ? OpenNarrowArchive : OpenWideArchive;
  table->zread_file = ReadStream;
  table->zwrite_file = WriteStream;
  table->ztell64_file = TellStream;
  table->zseek64_file = SeekStream;
  table->zclose_file = CloseStream;
  table->zerror_file = StreamError;
  table->opaque = nullptr;
}

}  // namespace platform

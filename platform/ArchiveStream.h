// Archive files as minizip's file functions see them, shared by every
// system. An archive opened only for reading is read through a buffer of our
// own: minizip seeks for every record and every field it skips, and the C
// runtime's streams give up their buffer (and call the system) on each seek,
// while a seek here only moves a position. Archives opened for writing are
// written through a window of our own for the same reason (ArchiveWriteBuffer)
// and read, where minizip reads an archive it adds to, as unbuffered runtime
// streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/Platform.h"

namespace platform {

// Reads a file through two windows of its bytes (one follows the central
// directory, the other the entries minizip walks to), with positioned reads
// where a window does not hold what is asked. Its answers are those of a
// buffered C stream: a read gives what the file holds from the position up
// to the count or the end, a seek may go past the end, and a failing read
// gives what it had and marks the reader failed until it is closed.
class ArchiveReadBuffer {
 public:
  // Where the bytes come from. readAt: up to `count` bytes at `offset` into
  // `buffer`; how many were read, 0 at the end, -1 on failure. size: the
  // file's length, -1 when it cannot be told.
  struct Source {
    void* context;
    int64_t (*readAt)(void* context, void* buffer, size_t count, int64_t offset) noexcept;
    int64_t (*size)(void* context) noexcept;
  };
  static constexpr size_t kWindowSize = 64 * 1024;
  // `storage`: 2 * windowSize bytes that outlive the reader.
  ArchiveReadBuffer(Source source, unsigned char* storage, size_t windowSize) noexcept;

  size_t Read(void* buffer, size_t count) noexcept;
  // Origin SEEK_SET, SEEK_CUR or SEEK_END; `offset` is taken as signed. A
  // position before the start, or one that would overflow, is refused and
  // the position stays.
  bool Seek(uint64_t offset, int origin) noexcept;
  int64_t Tell() const noexcept { return position_; }
  bool Failed() const noexcept { return failed_; }
  void MarkFailed() noexcept { failed_ = true; }

 private:
  struct Window {
    unsigned char* data;
    int64_t start;
    size_t length;
  };
  Window* WindowHolding(int64_t position) noexcept;

  Source source_;
  Window windows_[2];
  size_t windowSize_;
  int recent_ = 0;  // the window used last; the other is refilled first
  int64_t position_ = 0;
  bool failed_ = false;
};

// Holds what is written to an archive in one window of its bytes and writes
// them to the file in one piece, so that completing an entry's local header
// (minizip seeks back to it, writes 12 bytes and seeks on to the end) costs
// no system call. A seek back into the window only moves the position. The
// bytes reach the file when a write does not fit (a write of a window or
// more then goes straight to the file), when a seek leaves the window, on
// Flush and, under kEachEntry, when a seek comes back to the window's end,
// which is where minizip stands once it has completed an entry: a write the
// system refuses then shows at the same call of minizip's as it would with
// a runtime stream. kWhenFull holds the bytes until the window is full.
class ArchiveWriteBuffer {
 public:
  enum class Rule { kEachEntry, kWhenFull };
  // Where the bytes go. writeAt: `count` bytes at `offset`; how many were
  // written (fewer on failure). size: the file's length, -1 when it cannot
  // be told.
  struct Sink {
    void* context;
    size_t (*writeAt)(void* context, const void* data, size_t count, int64_t offset) noexcept;
    int64_t (*size)(void* context) noexcept;
  };
  // `storage`: windowSize bytes that outlive the writer.
  ArchiveWriteBuffer(Sink sink, unsigned char* storage, size_t windowSize, Rule rule) noexcept;
  // How many of the bytes were taken: all of them, or fewer when writing
  // held bytes or these to the file failed (held bytes that failed are
  // lost, as a runtime stream loses them).
  size_t Write(const void* data, size_t count) noexcept;
  // As ArchiveReadBuffer::Seek; false, with the position where it was, when
  // the bytes the seek had to write could not be written.
  bool Seek(uint64_t offset, int origin) noexcept;
  int64_t Tell() const noexcept { return position_; }
  // Writes the held bytes: false when the file took fewer.
  bool Flush() noexcept;

 private:
  Sink sink_;
  unsigned char* window_;
  size_t windowSize_;
  Rule rule_;
  int64_t start_ = 0;   // the file offset of window_[0]
  size_t length_ = 0;   // bytes held
  int64_t position_ = 0;
};

// What each system provides for archive files (platform/posix,
// platform/windows). An open file for positioned reads is an integer: a
// descriptor or a handle.
using ArchiveFile = intptr_t;
// Opens an existing archive for reading only, shared with other readers.
// False on failure; a folder is refused.
bool OpenArchiveForReading(const void* path, PathKind kind, ArchiveFile* out) noexcept;
int64_t ReadArchiveAt(ArchiveFile file, void* buffer, size_t count, int64_t offset) noexcept;
int64_t ArchiveFileSize(ArchiveFile file) noexcept;
bool CloseArchiveFile(ArchiveFile file) noexcept;
// Opens an archive for writing with fopen's `mode` ("r+b", or "wb" for a new
// one) as the runtime's buffered stream, shared with nobody where the system
// can say so.
FILE* OpenArchiveForWriting(const void* path, PathKind kind, const char* mode) noexcept;
// True where a write refused on an archive opened for reading marks the
// stream failed, as the system's own streams do.
bool RefusedWriteMarksFailure() noexcept;

}  // namespace platform

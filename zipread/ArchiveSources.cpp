#include "zipread/ArchiveSources.h"

#include <climits>
#include <cstring>
#include <cstdio>
#include <new>

#include "platform/Platform.h"
#include "plugin/FolderItems.h"
#include "plugin/HostValues.h"

namespace zipread {

int64_t PendingArchiveOffset = 0;

namespace {

// The largest archive a 32-bit table can present: its positions, and the
// size a tell reports at its end, must stay below the all-ones value that
// minizip takes for a failed tell.
constexpr uint64_t kLargestArchive = 0xFFFFFFFEu;

// An archive in a host string or MemoryBlock.
struct MemorySource {
  plugin::HostBytes* view;  // owned; keeps the string or block locked while the archive is open
  const uint8_t* data;      // first byte of the view (borrowed from it)
  uint32_t size;            // bytes in the archive
  uint32_t position;        // index of the next byte to read
};

// An archive that starts `offset` bytes into a file and ends where it ends.
struct OffsetFileSource {
  int64_t offset;  // file position of the archive's byte 0
  FILE* stream;    // the open file; null once closed
};

// A view of 4 GiB or more is refused: a 32-bit table cannot address it, and
// cutting its size to 32 bits would read the wrong bytes.
voidpf OpenMemorySource(plugin::HostBytes* view) {
  if (!view) return nullptr;
  auto* source = static_cast<MemorySource*>(platform::HeapAllocZeroed(sizeof(MemorySource)));
  if (!source || static_cast<uint64_t>(view->length()) > UINT32_MAX) {
    delete view;
    platform::HeapFree(source);
    return nullptr;
  }
  source->view = view;
  source->data = view->data();
  source->size = static_cast<uint32_t>(view->length());
  source->position = 0;
  return source;
}

voidpf ZCALLBACK OpenStringSource(voidpf, const char* path, int) {
  auto* s = reinterpret_cast<HostString>(const_cast<char*>(path));
  return OpenMemorySource(new (std::nothrow) plugin::HostBytes(s));
}

voidpf ZCALLBACK OpenMemoryBlockSource(voidpf, const char* path, int) {
  auto* block = reinterpret_cast<HostObject>(const_cast<char*>(path));
  return OpenMemorySource(new (std::nothrow) plugin::HostBytes(block));
}

uLong ZCALLBACK ReadMemorySource(voidpf, voidpf stream, void* buffer, uLong count) {
  auto* source = static_cast<MemorySource*>(stream);
  if (source->position >= source->size) return 0;
  uLong n = source->size - source->position;
  if (count < n) n = count;
  std::memcpy(buffer, source->data + source->position, n);
  source->position += static_cast<uint32_t>(n);
  return n;
}

uLong ZCALLBACK WriteNothing(voidpf, voidpf, const void*, uLong) { return 0; }

long ZCALLBACK TellMemorySource(voidpf, voidpf stream) {
  return static_cast<long>(static_cast<MemorySource*>(stream)->position);
}

// A target that would wrap around 4 GiB is refused rather than taken modulo
// 2^32, which would land on the wrong bytes.
long ZCALLBACK SeekMemorySource(voidpf, voidpf stream, uLong offset, int origin) {
  auto* source = static_cast<MemorySource*>(stream);
  uint64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = source->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = source->size; break;
    default: return -1;
  }
  const uint64_t target = base + static_cast<uint64_t>(offset);
  if (target < base || target > UINT32_MAX) return -1;
  source->position = static_cast<uint32_t>(target);
  return 0;
}

int ZCALLBACK CloseMemorySource(voidpf, voidpf stream) {
  auto* source = static_cast<MemorySource*>(stream);
  delete source->view;  // unlocks the string or block
  *source = {};
  platform::HeapFree(source);
  return 0;
}

int ZCALLBACK NoError(voidpf, voidpf) { return 0; }

// The offset must lie inside the file, and the archive from there to the
// end of the file must fit a 32-bit table; otherwise the open is refused
// instead of reading at positions cut to 32 bits.
voidpf ZCALLBACK OpenOffsetFileSource(voidpf, const char* path, int) {
  auto* folder = reinterpret_cast<HostObject>(const_cast<char*>(path));
  auto* source = static_cast<OffsetFileSource*>(platform::HeapAllocZeroed(sizeof(OffsetFileSource)));
  if (!source) return nullptr;
  FILE* stream = plugin::OpenFolderItemForReading(folder, 0);
  if (!stream) {
    platform::HeapFree(source);
    return nullptr;
  }
  const int64_t offset = PendingArchiveOffset;
  bool usable = false;
  if (offset >= 0 && std::fseek(stream, 0, SEEK_END) == 0) {
    const long end = std::ftell(stream);
    usable = end >= 0 && offset <= end && static_cast<uint64_t>(end - offset) <= kLargestArchive;
    // Where stream positions are 32 bits wide, some runtimes report the end
    // of a larger file cut to those bits instead of failing: the file must
    // really end where the tell says.
    if (usable) usable = std::fseek(stream, end, SEEK_SET) == 0 && std::fgetc(stream) == EOF && !std::ferror(stream);
    // A folder opens as a stream on some systems but cannot be read.
    if (usable) usable = std::fseek(stream, 0, SEEK_SET) == 0;
    if (usable && std::fgetc(stream) == EOF && std::ferror(stream)) usable = false;
    if (usable) usable = std::fseek(stream, 0, SEEK_SET) == 0;
  }
  if (!usable) {
    std::fclose(stream);
    platform::HeapFree(source);
    return nullptr;
  }
  source->stream = stream;
  source->offset = offset;
  return source;
}

uLong ZCALLBACK ReadOffsetFileSource(voidpf, voidpf stream, void* buffer, uLong count) {
  auto* source = static_cast<OffsetFileSource*>(stream);
  if (!source->stream) return 0;
  return static_cast<uLong>(std::fread(buffer, 1, count, source->stream));
}

long ZCALLBACK TellOffsetFileSource(voidpf, voidpf stream) {
  auto* source = static_cast<OffsetFileSource*>(stream);
  if (!source->stream) return -1;
  const long position = std::ftell(source->stream);
  if (position < 0) return -1;
  return static_cast<long>(static_cast<int64_t>(position) - source->offset);
}

long ZCALLBACK SeekOffsetFileSource(voidpf, voidpf stream, uLong offset, int origin) {
  auto* source = static_cast<OffsetFileSource*>(stream);
  if (!source->stream) return -1;
  const uint64_t distance = static_cast<uint64_t>(offset);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: {
      const uint64_t target = static_cast<uint64_t>(source->offset) + distance;
      if (distance > LONG_MAX || target > static_cast<uint64_t>(LONG_MAX)) return -1;
      return std::fseek(source->stream, static_cast<long>(target), SEEK_SET);
    }
    case ZLIB_FILEFUNC_SEEK_CUR:
      if (distance > LONG_MAX) return -1;
      return std::fseek(source->stream, static_cast<long>(distance), SEEK_CUR);
    case ZLIB_FILEFUNC_SEEK_END:
      if (distance > LONG_MAX) return -1;
      return std::fseek(source->stream, static_cast<long>(distance), SEEK_END);
    default:
      return -1;
  }
}

int ZCALLBACK CloseOffsetFileSource(voidpf, voidpf stream) {
  auto* source = static_cast<OffsetFileSource*>(stream);
  if (source->stream) std::fclose(source->stream);
  source->stream = nullptr;
  platform::HeapFree(source);
  return 0;
}

}  // namespace

const zlib_filefunc_def StringSourceFunctions = {
    OpenStringSource,  // zopen_file: a HostString as path
    ReadMemorySource,  // zread_file
    WriteNothing,      // zwrite_file: read-only
    TellMemorySource,  // ztell_file
    SeekMemorySource,  // zseek_file
    CloseMemorySource, // zclose_file: unlocks the string
    NoError,           // zerror_file
    nullptr,           // opaque: unused
};

const zlib_filefunc_def MemoryBlockSourceFunctions = {
    OpenMemoryBlockSource,  // zopen_file: a MemoryBlock as path
    ReadMemorySource,       // zread_file
    WriteNothing,           // zwrite_file: read-only
    TellMemorySource,       // ztell_file
    SeekMemorySource,       // zseek_file
    CloseMemorySource,      // zclose_file: unlocks the block
    NoError,                // zerror_file
    nullptr,                // opaque: unused
};

const zlib_filefunc_def OffsetFileSourceFunctions = {
    OpenOffsetFileSource,   // zopen_file: a FolderItem as path; offset from PendingArchiveOffset
    ReadOffsetFileSource,   // zread_file
    WriteNothing,           // zwrite_file: read-only
    TellOffsetFileSource,   // ztell_file: relative to the offset
    SeekOffsetFileSource,   // zseek_file: origin 0 relative to the offset
    CloseOffsetFileSource,  // zclose_file
    NoError,                // zerror_file
    nullptr,                // opaque: unused
};

}  // namespace zipread

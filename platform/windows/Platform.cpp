// The Windows side of the platform layer.

#include "platform/Platform.h"

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <windows.h>

#include <cstring>
#include <iterator>

#include "ioapi.h"
#include "iowin32.h"
#include "platform/SystemHeap.h"

namespace platform {

void* SystemAllocZeroed(size_t size) noexcept { return GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size); }

void HeapFree(void* block) noexcept {
  if (block) GlobalFree(block);
}

FILE* OpenWide(const char16_t* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  wchar_t wmode[16] = {};
  for (size_t i = 0; mode[i] && i + 1 < std::size(wmode); ++i) wmode[i] = static_cast<unsigned char>(mode[i]);
  return _wfsopen(reinterpret_cast<const wchar_t*>(path), wmode, _SH_DENYWR);
}

namespace {

// A narrow path (Windows Latin-1) widened, with the long-path prefix when it
// is too long without, in a heap block the caller frees with HeapFree; null
// when it cannot be converted or memory runs out.
char16_t* WidenPath(const char* narrow) noexcept {
  const int units = MultiByteToWideChar(1252, 0, narrow, -1, nullptr, 0);
  if (units <= 0) return nullptr;
  auto* wide = static_cast<char16_t*>(HeapAllocZeroed(int64_t{units} * 2));
  if (!wide) return nullptr;
  if (MultiByteToWideChar(1252, 0, narrow, -1, reinterpret_cast<wchar_t*>(wide), units) <= 0) {
    HeapFree(wide);
    return nullptr;
  }
  if (char16_t* prefixed = WithLongPathPrefix(wide)) {
    HeapFree(wide);
    return prefixed;
  }
  return wide;
}

}  // namespace

FILE* OpenFile(const char* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  char16_t* wide = WidenPath(path);
  FILE* f = wide ? OpenWide(wide, mode) : nullptr;
  HeapFree(wide);
  return f;
}

bool SeekFile(FILE* stream, int64_t offset, int origin) noexcept {
  return stream && _fseeki64(stream, offset, origin) == 0;
}

int64_t TellFile(FILE* stream) noexcept { return stream ? static_cast<int64_t>(_ftelli64(stream)) : -1; }

int DuplicateDescriptor(FILE* stream) noexcept {
  const int fd = stream ? _fileno(stream) : -1;
  if (fd < 0) return -1;
  const int copy = _dup(fd);
  if (copy >= 0 && !SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0)) {
    _close(copy);
    return -1;
  }
  return copy;
}

void CloseDescriptor(int descriptor) noexcept {
  if (descriptor >= 0) _close(descriptor);
}

bool NarrowTextIsUTF8() noexcept { return false; }

bool UsesLongPathPrefix() noexcept { return true; }

bool FileModifiedDosTime(const char* path, uint32_t* dosDateTime) noexcept {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FILETIME local;
  WORD date = 0, time = 0;
  bool ok = FileTimeToLocalFileTime(&found.ftLastWriteTime, &local) && FileTimeToDosDateTime(&local, &date, &time);
  FindClose(search);
  if (ok && dosDateTime) *dosDateTime = (static_cast<uint32_t>(date) << 16) | time;
  return ok;
}

void SetFileDosTime(const char* path, uint32_t dosDateTime) noexcept {
  FILETIME local, utc;
  if (!DosDateTimeToFileTime(static_cast<WORD>(dosDateTime >> 16), static_cast<WORD>(dosDateTime), &local)) return;
  if (!LocalFileTimeToFileTime(&local, &utc)) return;
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  SetFileTime(file, &utc, nullptr, &utc);  // creation and last write; last access kept
  CloseHandle(file);
}

bool ChangeDirectory(const char* path) noexcept { return path && _chdir(path) == 0; }

MakeDirectoryResult MakeDirectory(const char* path) noexcept {
  if (!path) return MakeDirectoryResult::Failed;
  if (_mkdir(path) == 0) return MakeDirectoryResult::Made;
  if (errno == EEXIST) return MakeDirectoryResult::Exists;
  if (errno == ENOENT) return MakeDirectoryResult::ParentMissing;
  return MakeDirectoryResult::Failed;
}

FILE* OpenTemporaryFile() noexcept {
  // A new name in the system's temporary folder, created and opened in one
  // step (CREATE_NEW), shared with nobody and deleted when the last handle
  // closes.
  wchar_t dir[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    wchar_t path[MAX_PATH + 64];
    _snwprintf(path, std::size(path), L"%lskvr%08lx%08lx%02x.tmp", dir, GetCurrentProcessId(),
               static_cast<unsigned long>(counter.LowPart), attempt);
    path[std::size(path) - 1] = 0;
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      return nullptr;
    }
    FILE* f = _fdopen(fd, "w+b");
    if (!f) _close(fd);
    return f;
  }
  return nullptr;
}

namespace {

// The wide-path opener of minizip's Windows file functions, for narrow
// archive paths: the path (Windows Latin-1) is widened and, when longer than
// the narrow functions allow, given the long-path prefix, so an archive path
// of any length opens.
open64_file_func gWideArchiveOpen = nullptr;

voidpf ZCALLBACK OpenNarrowArchive(voidpf opaque, const void* filename, int mode) {
  if (!filename || !gWideArchiveOpen) return nullptr;
  char16_t* wide = WidenPath(static_cast<const char*>(filename));
  voidpf stream = wide ? gWideArchiveOpen(opaque, wide, mode) : nullptr;
  HeapFree(wide);
  return stream;
}

}  // namespace

void FillArchiveFileFunctions(zlib_filefunc64_def_s* table, PathKind kind) noexcept {
  fill_win32_filefunc64W(table);
  if (kind == PathKind::Narrow) {
    gWideArchiveOpen = table->zopen64_file;
    table->zopen64_file = OpenNarrowArchive;
  }
}

}  // namespace platform

// The Windows side of the platform layer.

#include "platform/Platform.h"

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <windows.h>

#include <cctype>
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

char* ResolveInFolder(const char* folder, const char* name) noexcept {
  if (!name) return nullptr;
  auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  auto hasDrive = [](const char* p) { return std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':'; };
  const size_t nameLength = std::strlen(name);
  size_t folderLength = 0;
  bool separator = false;
  if (folder && *folder && !hasDrive(name)) {
    if (!isSeparator(name[0])) {
      folderLength = std::strlen(folder);
      separator = !isSeparator(folder[folderLength - 1]);
    } else if (hasDrive(folder) && !isSeparator(name[1])) {
      folderLength = 2;  // rooted on the folder's drive
    }
  }
  auto* path = static_cast<char*>(HeapAllocZeroed(static_cast<int64_t>(folderLength + separator + nameLength + 1)));
  if (!path) return nullptr;
  std::memcpy(path, folder ? folder : "", folderLength);
  if (separator) path[folderLength] = '\\';
  std::memcpy(path + folderLength + separator, name, nameLength);
  return path;
}

namespace {

bool FactsOfHandle(HANDLE file, FileFacts* facts) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) return false;
  *facts = {static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
            info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

// Opens an archive path given either way with CreateFileW.
HANDLE OpenArchivePath(const void* path, PathKind kind, DWORD access, DWORD share, DWORD flags) noexcept {
  char16_t* widened = kind == PathKind::Narrow ? WidenPath(static_cast<const char*>(path)) : nullptr;
  const char16_t* wide = kind == PathKind::Narrow ? widened : static_cast<const char16_t*>(path);
  HANDLE file = wide ? CreateFileW(reinterpret_cast<const wchar_t*>(wide), access, share, nullptr, OPEN_EXISTING,
                                   flags, nullptr)
                     : INVALID_HANDLE_VALUE;
  HeapFree(widened);
  return file;
}

}  // namespace

bool DescribeOpenFile(FILE* file, FileFacts* facts) noexcept {
  if (!file || !facts) return false;
  return FactsOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), facts);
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

bool DescribeFileAt(const void* path, PathKind kind, FileFacts* facts) noexcept {
  if (!path || !facts) return false;
  // No access asked for, so an opener that shares nothing does not stand in
  // the way; backup semantics let a folder be described as well.
  HANDLE file = OpenArchivePath(path, kind, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                FILE_FLAG_BACKUP_SEMANTICS);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = FactsOfHandle(file, facts);
  CloseHandle(file);
  return ok;
}

bool RewriteFileTail(const void* path, PathKind kind, int64_t offset, const void* bytes, int64_t length) noexcept {
  if (!path || offset < 0 || length < 0) return false;
  HANDLE file = OpenArchivePath(path, kind, GENERIC_WRITE, 0, 0);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = offset;
  bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  const char* p = static_cast<const char*>(bytes);
  for (int64_t done = 0; ok && done < length;) {
    const int64_t left = length - done;
    const DWORD piece = left > (int64_t{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(left);
    DWORD written = 0;
    ok = WriteFile(file, p + done, piece, &written, nullptr) && written > 0;
    done += written;
  }
  ok = FlushFileBuffers(file) && ok;
  return CloseHandle(file) && ok;
}

}  // namespace platform

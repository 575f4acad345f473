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

#include <zlib.h>

#include "ioapi.h"
#include "iowin32.h"
#include "platform/SystemHeap.h"

namespace platform {

void* SystemAllocZeroed(size_t size) noexcept { return GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size); }

void HeapFree(void* block) noexcept {
  if (block) GlobalFree(block);
}

namespace {

// `path` in the form the wide interface opens whatever its length: a path
// longer than the system's old limit made full (resolving "." and "..",
// which the prefix would not) and given the long-path prefix. A heap block
// the caller frees with HeapFree, or null when the path is fine as it is
// or memory runs out.
char16_t* LongFormOf(const char16_t* path) noexcept {
  size_t length = 0;
  while (path[length]) ++length;
  if (length <= MAX_PATH) return nullptr;
  const auto* given = reinterpret_cast<const wchar_t*>(path);
  const DWORD units = GetFullPathNameW(given, 0, nullptr, nullptr);
  if (units == 0) return WithLongPathPrefix(path);
  auto* full = static_cast<char16_t*>(HeapAllocZeroed(int64_t{units} * 2 + 2));
  if (!full) return nullptr;
  const DWORD written = GetFullPathNameW(given, units, reinterpret_cast<wchar_t*>(full), nullptr);
  char16_t* prefixed = written > 0 && written < units ? WithLongPathPrefix(full) : WithLongPathPrefix(path);
  HeapFree(full);
  return prefixed;
}

// Runs `open` on `path`, in its long form when it needs one.
template <typename Open>
auto WithLongForm(const char16_t* path, Open open) noexcept {
  char16_t* long_form = LongFormOf(path);
  auto result = open(reinterpret_cast<const wchar_t*>(long_form ? long_form : path));
  HeapFree(long_form);
  return result;
}

// A narrow path (UTF-8) widened, in a heap block the caller frees with
// HeapFree; null when it is not UTF-8 or memory runs out.
char16_t* WidenPath(const char* narrow) noexcept {
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow, -1, nullptr, 0);
  if (units <= 0) return nullptr;
  auto* wide = static_cast<char16_t*>(HeapAllocZeroed(int64_t{units} * 2));
  if (!wide) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow, -1, reinterpret_cast<wchar_t*>(wide), units) <= 0) {
    HeapFree(wide);
    return nullptr;
  }
  return wide;
}

// Runs `open` on the narrow path widened (and in its long form when it
// needs one); `failed` when it cannot be widened. A path of ordinary length
// is widened on the stack.
template <typename Open, typename Result>
Result WithWidePath(const char* narrow, Result failed, Open open) noexcept {
  if (!narrow) return failed;
  wchar_t local[MAX_PATH + 1];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow, -1, local, MAX_PATH + 1) > 0)
    return open(local);
  char16_t* wide = WidenPath(narrow);
  if (!wide) return failed;
  Result result = WithLongForm(wide, open);
  HeapFree(wide);
  return result;
}

}  // namespace

FILE* OpenWide(const char16_t* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  wchar_t wmode[16] = {};
  for (size_t i = 0; mode[i] && i + 1 < std::size(wmode); ++i) wmode[i] = static_cast<unsigned char>(mode[i]);
  return WithLongForm(path, [&](const wchar_t* p) { return _wfsopen(p, wmode, _SH_DENYWR); });
}

gzFile_s* OpenGzipFile(const char16_t* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  return WithLongForm(path, [&](const wchar_t* p) { return gzopen_w(p, mode); });
}

FILE* OpenFile(const char* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  return WithWidePath(path, static_cast<FILE*>(nullptr),
                      [&](const wchar_t* p) { return OpenWide(reinterpret_cast<const char16_t*>(p), mode); });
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
  auto open = [&](const wchar_t* p) { return CreateFileW(p, access, share, nullptr, OPEN_EXISTING, flags, nullptr); };
  if (kind == PathKind::Narrow) return WithWidePath(static_cast<const char*>(path), INVALID_HANDLE_VALUE, open);
  return WithLongForm(static_cast<const char16_t*>(path), open);
}

}  // namespace

bool DescribeOpenFile(FILE* file, FileFacts* facts) noexcept {
  if (!file || !facts) return false;
  return FactsOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), facts);
}

bool UsesLongPathPrefix() noexcept { return true; }

bool FileModifiedDosTime(const char* path, uint32_t* dosDateTime) noexcept {
  WIN32_FIND_DATAW found;
  HANDLE search = WithWidePath(path, INVALID_HANDLE_VALUE, [&](const wchar_t* p) { return FindFirstFileW(p, &found); });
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
  HANDLE file = WithWidePath(path, INVALID_HANDLE_VALUE, [](const wchar_t* p) {
    return CreateFileW(p, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) return;
  SetFileTime(file, &utc, nullptr, &utc);  // creation and last write; last access kept
  CloseHandle(file);
}

bool ChangeDirectory(const char* path) noexcept {
  return WithWidePath(path, false, [](const wchar_t* p) { return _wchdir(p) == 0; });
}

MakeDirectoryResult MakeDirectory(const char* path) noexcept {
  if (!path) return MakeDirectoryResult::Failed;
  errno = 0;
  if (WithWidePath(path, false, [](const wchar_t* p) { return _wmkdir(p) == 0; })) return MakeDirectoryResult::Made;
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

// The wide-path opener of minizip's Windows file functions, wrapped so that
// a path of any length opens: narrow paths (UTF-8) are widened, and a path
// longer than the old limit gets its long form.
open64_file_func gWideArchiveOpen = nullptr;

voidpf ZCALLBACK OpenNarrowArchive(voidpf opaque, const void* filename, int mode) {
  if (!filename || !gWideArchiveOpen) return nullptr;
  return WithWidePath(static_cast<const char*>(filename), voidpf{nullptr},
                      [&](const wchar_t* p) { return gWideArchiveOpen(opaque, p, mode); });
}

voidpf ZCALLBACK OpenWideArchive(voidpf opaque, const void* filename, int mode) {
  if (!filename || !gWideArchiveOpen) return nullptr;
  return WithLongForm(static_cast<const char16_t*>(filename),
                      [&](const wchar_t* p) { return gWideArchiveOpen(opaque, p, mode); });
}

}  // namespace

void FillArchiveFileFunctions(zlib_filefunc64_def_s* table, PathKind kind) noexcept {
  fill_win32_filefunc64W(table);
  gWideArchiveOpen = table->zopen64_file;
  table->zopen64_file = kind == PathKind::Narrow ? OpenNarrowArchive : OpenWideArchive;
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

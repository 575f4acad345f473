// The Windows side of the platform layer.

#include "platform/Platform.h"

#include "platform/ArchiveStream.h"

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>

#include <zlib.h>

#include "platform/SystemHeap.h"

namespace platform {

void* SystemAllocZeroed(size_t size) noexcept { return GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size); }

void HeapFree(void* block) noexcept {
  if (block) GlobalFree(block);
}

void PrefaultPages(void*, size_t) noexcept {}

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

FileFacts FactsOf(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return {static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
          info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool FactsOfHandle(HANDLE file, FileFacts* facts) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) return false;
  *facts = FactsOf(info);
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

bool FileNamesAreText() noexcept { return true; }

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

FILE* OpenRegularFile(const char* path, FileFacts* facts, uint32_t* dosDateTime) noexcept {
  FILE* f = OpenFile(path, "rb");
  if (!f) return nullptr;
  // Opening a file never waits here, but a name can lead to a device (CON,
  // NUL, COM1) or a pipe: only what lies on a disk is read.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
    std::fclose(f);
    errno = EINVAL;
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  if (facts) *facts = FactsOf(info);
  if (dosDateTime) {
    FILETIME local;
    WORD date = 0, time = 0;
    const bool ok = FileTimeToLocalFileTime(&info.ftLastWriteTime, &local) && FileTimeToDosDateTime(&local, &date, &time);
    *dosDateTime = ok ? (static_cast<uint32_t>(date) << 16) | time : 0;
  }
  return f;
}

bool FlushAndSetFileDosTime(FILE* file, uint32_t dosDateTime) noexcept {
  if (!file || std::fflush(file) != 0) return false;
  const intptr_t handle = _get_osfhandle(_fileno(file));
  if (reinterpret_cast<HANDLE>(handle) != INVALID_HANDLE_VALUE) SetFileDosTime(NewFile{handle}, dosDateTime);
  return true;
}

// A folder is its full wide path and a handle held on it. The handle does
// not share deletion, so while it is held the folder cannot be renamed,
// removed, or replaced by a link under the same name; everything below it
// is reached through that path, one name at a time, each checked not to be
// a reparse point.
struct Folder {
  HANDLE handle;
  size_t length;   // units of path, without a trailing separator
  char16_t* path;  // full path, with the long-path prefix when it needs one
};

namespace {

// Sets the last error for the refusals of our own.
bool IsPlainName(const char* name) noexcept {
  if (name && *name && !std::strpbrk(name, "/\\") && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
    return true;
  SetLastError(ERROR_INVALID_NAME);
  return false;
}

// `name` (UTF-8, the narrow text) widened in a heap block, or null.
wchar_t* WidenName(const char* name) noexcept {
  auto* wide = reinterpret_cast<wchar_t*>(WidenPath(name));
  if (!wide && GetLastError() != ERROR_NO_UNICODE_TRANSLATION) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return wide;
}

// The full path of `name` inside `folder`, with the long-path prefix when it
// needs one, in a heap block; null when memory runs out.
wchar_t* PathInFolder(const Folder* folder, const char* name) noexcept {
  wchar_t* wide = WidenName(name);
  if (!wide) return nullptr;
  const size_t units = std::wcslen(wide);
  auto* joined = static_cast<char16_t*>(HeapAllocZeroed(static_cast<int64_t>(folder->length + units + 2) * 2));
  wchar_t* result = nullptr;
  if (joined) {
    std::memcpy(joined, folder->path, folder->length * 2);
    joined[folder->length] = u'\\';
    std::memcpy(joined + folder->length + 1, wide, units * 2);
    char16_t* prefixed = WithLongPathPrefix(joined);
    if (prefixed) {
      HeapFree(joined);
      joined = prefixed;
    }
    result = reinterpret_cast<wchar_t*>(joined);
  }
  HeapFree(wide);
  if (!result) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return result;
}

// Takes `path` (a heap block) and `handle` into a new Folder, or releases
// both.
Folder* MakeFolder(HANDLE handle, wchar_t* path) noexcept {
  auto* folder = static_cast<Folder*>(HeapAllocZeroed(sizeof(Folder)));
  if (!folder) {
    CloseHandle(handle);
    HeapFree(path);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  folder->handle = handle;
  folder->path = reinterpret_cast<char16_t*>(path);
  folder->length = std::wcslen(path);
  while (folder->length > 0 && (path[folder->length - 1] == L'\\' || path[folder->length - 1] == L'/'))
    path[--folder->length] = 0;
  return folder;
}

constexpr DWORD kFolderFlags = FILE_FLAG_BACKUP_SEMANTICS;  // needed to open a folder at all

bool IsRealFolder(HANDLE handle) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

Folder* OpenFolder(const char16_t* path) noexcept {
  const wchar_t* given = path ? reinterpret_cast<const wchar_t*>(path) : L".";
  if (!*given) return nullptr;
  const DWORD units = GetFullPathNameW(given, 0, nullptr, nullptr);
  if (units == 0) return nullptr;
  auto* full = static_cast<wchar_t*>(HeapAllocZeroed(int64_t{units} * 2 + 2));
  if (!full) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const DWORD written = GetFullPathNameW(given, units, full, nullptr);
  if (written == 0 || written >= units) {
    HeapFree(full);
    return nullptr;
  }
  wchar_t* open = full;
  char16_t* prefixed = WithLongPathPrefix(reinterpret_cast<char16_t*>(full));
  if (prefixed) open = reinterpret_cast<wchar_t*>(prefixed);
  // The chosen folder itself may be a link: it is followed.
  HANDLE handle = CreateFileW(open, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, kFolderFlags, nullptr);
  if (prefixed) {
    HeapFree(full);
    full = open;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    HeapFree(full);
    return nullptr;
  }
  return MakeFolder(handle, full);
}

bool FailedForLackOfMemory() noexcept {
  const DWORD error = GetLastError();
  return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY;
}

void CloseFolder(Folder* folder) noexcept {
  if (!folder) return;
  CloseHandle(folder->handle);
  HeapFree(folder->path);
  HeapFree(folder);
}

SubfolderResult OpenSubfolder(Folder* parent, const char* name, bool create, Folder** out) noexcept {
  if (!parent || !out || !IsPlainName(name)) return SubfolderResult::Failed;
  wchar_t* path = PathInFolder(parent, name);
  if (!path) return SubfolderResult::Failed;
  bool made = false;  // by the CreateDirectoryW below: empty when opened, but for other processes
  bool tried = false;
  for (;;) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then
    // refused; no FILE_SHARE_DELETE keeps the folder in place while held.
    HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                kFolderFlags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      // The name's own attributes too, now that the handle keeps the name
      // on this folder: where links are emulated (Wine), the handle shows
      // only the target.
      const DWORD attributes = GetFileAttributesW(path);
      if (!IsRealFolder(handle) || attributes == INVALID_FILE_ATTRIBUTES ||
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(handle);
        HeapFree(path);
        return SubfolderResult::NotFolder;
      }
      Folder* folder = MakeFolder(handle, path);
      if (!folder) return SubfolderResult::Failed;
      *out = folder;
      return made ? SubfolderResult::Made : SubfolderResult::Opened;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND || !create || tried) {
      HeapFree(path);
      if (error == ERROR_FILE_NOT_FOUND && !create) return SubfolderResult::Missing;
      return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? SubfolderResult::NotFolder
                                                                             : SubfolderResult::Failed;
    }
    tried = true;
    if (CreateDirectoryW(path, nullptr)) {
      made = true;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      HeapFree(path);
      return SubfolderResult::Failed;
    }
  }
}

EntryType TypeOfEntry(Folder* folder, const char* name) noexcept {
  if (!folder || !IsPlainName(name)) return EntryType::Other;
  wchar_t* path = PathInFolder(folder, name);
  if (!path) return EntryType::Other;
  // The attributes of the name itself: a link's own, not its target's.
  const DWORD attributes = GetFileAttributesW(path);
  const DWORD error = GetLastError();
  HeapFree(path);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return error == ERROR_FILE_NOT_FOUND ? EntryType::Missing : EntryType::Other;
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryType::Other;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Folder;
  return EntryType::File;
}

namespace {

// A new file in `folder` under a fresh temporary name (in `name`), open for
// writing and shared with nobody; INVALID_HANDLE_VALUE on failure. *path
// receives the file's full path (freed by the caller with HeapFree).
HANDLE CreateExclusiveIn(Folder* folder, char name[kTemporaryNameSize], wchar_t** path) noexcept {
  *path = nullptr;
  if (!folder || !name) return INVALID_HANDLE_VALUE;
  static std::atomic<uint32_t> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    _snprintf(name, kTemporaryNameSize, ".kvr%05lx%08lx%08x.tmp", GetCurrentProcessId() & 0xFFFFFul,
              static_cast<unsigned long>(now.LowPart), counter.fetch_add(1, std::memory_order_relaxed) + 1);
    name[kTemporaryNameSize - 1] = 0;
    wchar_t* p = PathInFolder(folder, name);
    if (!p) return INVALID_HANDLE_VALUE;
    // CREATE_NEW: a new file or nothing; whatever has the name, a link
    // included, is left alone.
    HANDLE h = CreateFileW(p, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (h == INVALID_HANDLE_VALUE) {
      HeapFree(p);
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    *path = p;
    return h;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

FILE* CreateTemporaryFileIn(Folder* folder, char name[kTemporaryNameSize]) noexcept {
  wchar_t* path = nullptr;
  HANDLE h = CreateExclusiveIn(folder, name, &path);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(h);
    DeleteFileW(path);
  }
  HeapFree(path);
  return f;
}

bool CreateFileIn(Folder* folder, char name[kTemporaryNameSize], NewFile* out, bool) noexcept {
  if (!out) return false;
  wchar_t* path = nullptr;
  HANDLE h = CreateExclusiveIn(folder, name, &path);
  HeapFree(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->handle = reinterpret_cast<intptr_t>(h);
  return true;
}

// Files are always made with a name here.
RenameResult LinkNewFile(Folder*, NewFile, const char*) noexcept { return RenameResult::Failed; }

bool WriteToFile(NewFile file, const void* bytes, size_t count) noexcept {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const DWORD piece = count < (DWORD{1} << 20) ? static_cast<DWORD>(count) : DWORD{1} << 20;
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file.handle), p, piece, &written, nullptr) || written == 0) return false;
    p += written;
    count -= written;
  }
  return true;
}

void SetFileDosTime(NewFile file, uint32_t dosDateTime) noexcept {
  FILETIME local, utc;
  if (!DosDateTimeToFileTime(static_cast<WORD>(dosDateTime >> 16), static_cast<WORD>(dosDateTime), &local)) return;
  if (!LocalFileTimeToFileTime(&local, &utc)) return;
  SetFileTime(reinterpret_cast<HANDLE>(file.handle), &utc, nullptr, &utc);  // creation and last write; last access kept
}

bool CloseNewFile(NewFile file) noexcept { return CloseHandle(reinterpret_cast<HANDLE>(file.handle)) != 0; }

RenameResult RenameInFolder(Folder* folder, const char* from, const char* to, bool replace) noexcept {
  if (!folder || !IsPlainName(from) || !IsPlainName(to)) return RenameResult::Failed;
  wchar_t* source = PathInFolder(folder, from);
  wchar_t* target = source ? PathInFolder(folder, to) : nullptr;
  RenameResult result = RenameResult::Failed;
  if (target) {
    if (MoveFileExW(source, target, replace ? MOVEFILE_REPLACE_EXISTING : 0))
      result = RenameResult::Done;
    else if (!replace && (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS))
      result = RenameResult::Exists;
  }
  HeapFree(source);
  HeapFree(target);
  return result;
}

bool RemoveFromFolder(Folder* folder, const char* name) noexcept {
  if (!folder || !IsPlainName(name)) return false;
  wchar_t* path = PathInFolder(folder, name);
  const bool done = path && DeleteFileW(path);
  HeapFree(path);
  return done;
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

bool OpenArchiveForReading(const void* path, PathKind kind, ArchiveFile* out) noexcept {
  if (!path || !out) return false;
  HANDLE file = OpenArchivePath(path, kind, GENERIC_READ, FILE_SHARE_READ, 0);
  if (file == INVALID_HANDLE_VALUE) return false;
  *out = reinterpret_cast<ArchiveFile>(file);
  return true;
}

int64_t ReadArchiveAt(ArchiveFile file, void* buffer, size_t count, int64_t offset) noexcept {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  const DWORD piece = count > (size_t{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(count);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, piece, &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

int64_t ArchiveFileSize(ArchiveFile file) noexcept {
  LARGE_INTEGER size;
  return GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size) ? static_cast<int64_t>(size.QuadPart) : -1;
}

bool CloseArchiveFile(ArchiveFile file) noexcept { return CloseHandle(reinterpret_cast<HANDLE>(file)) != 0; }

// Archives being written are the runtime's buffered streams with a larger
// buffer than its own, shared with nobody.
FILE* OpenArchiveForWriting(const void* path, PathKind kind, const char* mode) noexcept {
  constexpr size_t kArchiveStreamBuffer = 64 * 1024;
  if (!path || !mode) return nullptr;
  const wchar_t* m = mode[0] == 'w' ? L"w+b" : L"r+b";
  auto open = [&](const wchar_t* p) { return _wfsopen(p, m, _SH_DENYRW); };
  FILE* file = kind == PathKind::Narrow
                   ? WithWidePath(static_cast<const char*>(path), static_cast<FILE*>(nullptr), open)
                   : WithLongForm(static_cast<const char16_t*>(path), open);
  if (file) std::setvbuf(file, nullptr, _IOFBF, kArchiveStreamBuffer);
  return file;
}

bool RefusedWriteMarksFailure() noexcept { return false; }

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

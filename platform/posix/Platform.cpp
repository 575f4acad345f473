// The POSIX side of the platform layer.

#include "platform/Platform.h"

#include "platform/ArchiveStream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <zlib.h>


namespace platform {
namespace {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. Empty on no memory.
bool WideToUTF8(const char16_t* path, std::string* out) noexcept {
  try {
    out->clear();
    for (size_t i = 0; path[i]; ++i) {
      uint32_t c = path[i];
      if (c >= 0xD800 && c <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// fopen, refusing directories: the C library here opens one for reading,
// where Windows refuses it.
FILE* OpenFile(const char* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  FILE* f = std::fopen(path, mode);
  struct stat st;
  if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}


FILE* OpenWide(const char16_t* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  std::string narrow;
  if (!WideToUTF8(path, &narrow)) return nullptr;
  return OpenFile(narrow.c_str(), mode);
}

gzFile_s* OpenGzipFile(const char16_t* path, const char* mode) noexcept {
  if (!path || !mode) return nullptr;
  std::string narrow;
  if (!WideToUTF8(path, &narrow)) return nullptr;
  return gzopen(narrow.c_str(), mode);
}

char* ResolveInFolder(const char* folder, const char* name) noexcept {
  if (!name) return nullptr;
  const size_t nameLength = std::strlen(name);
  const bool joined = folder && *folder && name[0] != '/';
  const size_t folderLength = joined ? std::strlen(folder) : 0;
  const bool separator = joined && folder[folderLength - 1] != '/';
  auto* path = static_cast<char*>(HeapAllocZeroed(static_cast<int64_t>(folderLength + separator + nameLength + 1)));
  if (!path) return nullptr;
  std::memcpy(path, folder ? folder : "", folderLength);
  if (separator) path[folderLength] = '/';
  std::memcpy(path + folderLength + separator, name, nameLength);
  return path;
}

bool DescribeOpenFile(FILE* file, FileFacts* facts) noexcept {
  struct stat st;
  if (!file || !facts || fstat(fileno(file), &st) != 0) return false;
  *facts = {static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool SeekFile(FILE* stream, int64_t offset, int origin) noexcept {
  return stream && fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}

int64_t TellFile(FILE* stream) noexcept { return stream ? static_cast<int64_t>(ftello(stream)) : -1; }

int DuplicateDescriptor(FILE* stream) noexcept {
  const int fd = stream ? fileno(stream) : -1;
  return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void CloseDescriptor(int descriptor) noexcept {
  if (descriptor >= 0) close(descriptor);
}

bool FileNamesAreText() noexcept { return false; }

bool UsesLongPathPrefix() noexcept { return false; }

namespace {

// `t` in local time as a DOS date/time value; false outside what one holds.
bool DosTimeOf(time_t t, uint32_t* dosDateTime) noexcept {
  struct tm local;
  if (!localtime_r(&t, &local)) return false;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return false;  // outside what a DOS date holds
  uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  if (dosDateTime) *dosDateTime = (date << 16) | time;
  return true;
}

}  // namespace

bool FileModifiedDosTime(const char* path, uint32_t* dosDateTime) noexcept {
  struct stat st;
  return path && stat(path, &st) == 0 && DosTimeOf(st.st_mtime, dosDateTime);
}

FILE* OpenRegularFile(const char* path, FileFacts* facts, uint32_t* dosDateTime) noexcept {
  if (!path) return nullptr;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // O_NONBLOCK changes nothing for the regular file kept.
  struct stat st;
  FILE* f = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  if (facts) *facts = {static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (dosDateTime && !DosTimeOf(st.st_mtime, dosDateTime)) *dosDateTime = 0;
  return f;
}

namespace {

// `local` (a valid date and time, tm_isdst -1) as a time, as mktime would
// give it, without the look at the zone file that mktime makes on every
// call (a stat of /etc/localtime per extracted file): the time read as UTC,
// less the zone's offset, where that offset is the same half a day before
// and after and the result reads back as `local`. False where it does not
// (near a change of offset), which mktime then settles. The zone is looked
// at again at most once a second, so a change of it is seen as before.
bool LocalTimeWithoutZoneFile(const struct tm& local, time_t* out) noexcept {
  static std::atomic<int64_t> zoneRead{-1};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (int64_t last = zoneRead.load(std::memory_order_relaxed); last != now.tv_sec &&
      zoneRead.compare_exchange_strong(last, now.tv_sec, std::memory_order_relaxed))
    tzset();
  struct tm asked = local;
  const time_t utc = timegm(&asked);
  if (utc == static_cast<time_t>(-1)) return false;
  const time_t before = utc - 43200, after = utc + 43200;
  struct tm b, a, check;
  if (!localtime_r(&before, &b) || !localtime_r(&after, &a) || b.tm_gmtoff != a.tm_gmtoff) return false;
  const time_t t = utc - b.tm_gmtoff;
  if (!localtime_r(&t, &check) || check.tm_year != local.tm_year || check.tm_mon != local.tm_mon ||
      check.tm_mday != local.tm_mday || check.tm_hour != local.tm_hour || check.tm_min != local.tm_min ||
      check.tm_sec != local.tm_sec)
    return false;
  *out = t;
  return true;
}

// The DOS date/time `dosDateTime` taken as local time. False for a value
// that names no real time (month 0, day 0, second 60, ...): it is not rolled
// over into a neighbouring date.
bool DosTimeToTime(uint32_t dosDateTime, time_t* out) noexcept {
  struct tm local = {};
  uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xFFFF;
  local.tm_year = static_cast<int>(((date >> 9) & 0x7F) + 80);
  local.tm_mon = static_cast<int>(((date >> 5) & 0x0F)) - 1;
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_hour = static_cast<int>((time >> 11) & 0x1F);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_sec = static_cast<int>((time & 0x1F) * 2);
  local.tm_isdst = -1;
  static const int kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > kDaysInMonth[local.tm_mon] ||
      local.tm_hour > 23 || local.tm_min > 59 || local.tm_sec > 59)
    return false;
  const int year = local.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (local.tm_mon == 1 && local.tm_mday == 29 && !leap) return false;
  if (LocalTimeWithoutZoneFile(local, out)) return true;
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) return false;
  *out = t;
  return true;
}

// Sets the last-write time of the open file `fd`; the last-access time is
// kept.
void SetDescriptorDosTime(int fd, uint32_t dosDateTime) noexcept {
  time_t t;
  if (!DosTimeToTime(dosDateTime, &t)) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
  futimens(fd, times);
}

}  // namespace

bool FlushAndSetFileDosTime(FILE* file, uint32_t dosDateTime) noexcept {
  if (!file || std::fflush(file) != 0) return false;
  SetDescriptorDosTime(fileno(file), dosDateTime);
  return true;
}

// A folder is its descriptor: openat and its kin resolve names from the
// folder itself, wherever it has moved, and O_NOFOLLOW with AT_SYMLINK_NOFOLLOW
// keep every name from being followed when it is a link.
struct Folder {
  int fd;
};

namespace {

#if defined(O_PATH)
// Enough to resolve names from, even in a folder we may not list.
constexpr int kFolderOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
#endif

Folder* AdoptFolder(int fd) noexcept {
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  auto* folder = static_cast<Folder*>(HeapAllocZeroed(sizeof(Folder)));
  if (!folder) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  folder->fd = fd;
  return folder;
}

// Sets errno for the refusals of our own.
bool IsPlainName(const char* name) noexcept {
  if (name && *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
      std::strcmp(name, "..") != 0)
    return true;
  errno = EINVAL;
  return false;
}

}  // namespace

Folder* OpenFolder(const char16_t* path) noexcept {
  if (!path) return AdoptFolder(open(".", kFolderOpenFlags));
  std::string narrow;
  if (!WideToUTF8(path, &narrow)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (narrow.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  return AdoptFolder(open(narrow.c_str(), kFolderOpenFlags));
}

bool FailedForLackOfMemory() noexcept { return errno == ENOMEM; }

void CloseFolder(Folder* folder) noexcept {
  if (!folder) return;
  close(folder->fd);
  HeapFree(folder);
}

SubfolderResult OpenSubfolder(Folder* parent, const char* name, bool create, Folder** out) noexcept {
  if (!parent || !out || !IsPlainName(name)) return SubfolderResult::Failed;
  bool made = false;   // by the mkdirat below: empty when opened, but for other processes
  bool tried = false;
  for (;;) {
    // O_NOFOLLOW refuses a link at the name; fstat then refuses anything
    // that is not a folder, and opening with O_DIRECTORY never waits on a
    // FIFO.
    const int fd = openat(parent->fd, name, kFolderOpenFlags | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return SubfolderResult::NotFolder;
      }
      auto* folder = static_cast<Folder*>(HeapAllocZeroed(sizeof(Folder)));
      if (!folder) {
        close(fd);
        errno = ENOMEM;
        return SubfolderResult::Failed;
      }
      folder->fd = fd;
      *out = folder;
      return made ? SubfolderResult::Made : SubfolderResult::Opened;
    }
    if (errno == ELOOP || errno == ENOTDIR) return SubfolderResult::NotFolder;
    if (errno != ENOENT) return SubfolderResult::Failed;
    if (!create || tried) return create ? SubfolderResult::Failed : SubfolderResult::Missing;
    // mkdirat never follows a link at the name: a dangling one is EEXIST,
    // and the open above then refuses it.
    tried = true;
    if (mkdirat(parent->fd, name, 0775) == 0)
      made = true;
    else if (errno != EEXIST)
      return SubfolderResult::Failed;
  }
}

EntryType TypeOfEntry(Folder* folder, const char* name) noexcept {
  if (!folder || !IsPlainName(name)) return EntryType::Other;
  struct stat st;
  if (fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? EntryType::Missing : EntryType::Other;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  return EntryType::Other;
}

namespace {

// A new file in `folder` under a fresh temporary name (in `name`), open for
// writing; -1 on failure.
int CreateExclusiveIn(Folder* folder, char name[kTemporaryNameSize]) noexcept {
  if (!folder || !name) return -1;
  static std::atomic<uint64_t> counter{0};
  static const unsigned pid = static_cast<unsigned>(getpid()) & 0xFFFFF;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t mix = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
                         ((counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ull);
    std::snprintf(name, kTemporaryNameSize, ".kvr%05x%016llx.tmp", pid, static_cast<unsigned long long>(mix));
    // O_EXCL: a new file or nothing; a link at the name, dangling or not,
    // is EEXIST and never followed.
    const int fd = openat(folder->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

FILE* CreateTemporaryFileIn(Folder* folder, char name[kTemporaryNameSize]) noexcept {
  const int fd = CreateExclusiveIn(folder, name);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    unlinkat(folder->fd, name, 0);
  }
  return f;
}

namespace {

// Whether files without a name can be made here and named later: O_TMPFILE
// (Linux) for the making, and /proc/self/fd for a link to the open file
// (linkat through its descriptor alone needs a privilege). Until one fails
// for want of support, it is tried.
std::atomic<bool> gUnnamedFiles{
#if defined(O_TMPFILE)
    true
#else
    false
#endif
};

bool ProcFdUsable() noexcept {
  static const bool usable = access("/proc/self/fd", X_OK) == 0;
  return usable;
}

}  // namespace

bool CreateFileIn(Folder* folder, char name[kTemporaryNameSize], NewFile* out, bool unnamed) noexcept {
  if (!out || !folder || !name) return false;
#if defined(O_TMPFILE)
  // A file in no folder's list until it is complete: nothing to rename,
  // and nothing left behind whatever happens before.
  if (unnamed && gUnnamedFiles.load(std::memory_order_relaxed) && ProcFdUsable()) {
    const int fd = openat(folder->fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd >= 0) {
      name[0] = '\0';
      out->handle = fd;
      return true;
    }
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)
      gUnnamedFiles.store(false, std::memory_order_relaxed);
    else
      return false;
  }
#endif
  const int fd = CreateExclusiveIn(folder, name);
  if (fd < 0) return false;
  out->handle = fd;
  return true;
}

namespace {

// Whether a file can be linked through its descriptor alone (Linux 6.10 on
// lets a process do so for a file it opened; before, it took a privilege).
// Until it is refused, it is tried: it saves the look up of /proc/self/fd.
std::atomic<bool> gLinksByDescriptor{
#if defined(AT_EMPTY_PATH)
    true
#else
    false
#endif
};

}  // namespace

RenameResult LinkNewFile(Folder* folder, NewFile file, const char* to) noexcept {
  if (!folder || !IsPlainName(to)) return RenameResult::Failed;
  // linkat never replaces, nor follows a link at `to`: EEXIST for anything
  // there, a dangling link included.
#if defined(AT_EMPTY_PATH)
  if (gLinksByDescriptor.load(std::memory_order_relaxed)) {
    if (linkat(static_cast<int>(file.handle), "", folder->fd, to, AT_EMPTY_PATH) == 0) return RenameResult::Done;
    if (errno == EEXIST) return RenameResult::Exists;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return RenameResult::Failed;
    gLinksByDescriptor.store(false, std::memory_order_relaxed);
  }
#endif
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", static_cast<int>(file.handle));
  if (linkat(AT_FDCWD, self, folder->fd, to, AT_SYMLINK_FOLLOW) == 0) return RenameResult::Done;
  return errno == EEXIST ? RenameResult::Exists : RenameResult::Failed;
}


bool WriteToFile(NewFile file, const void* bytes, size_t count) noexcept {
  constexpr size_t kWritePiece = size_t{1} << 20;
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = write(static_cast<int>(file.handle), p, count < kWritePiece ? count : kWritePiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void SetFileDosTime(NewFile file, uint32_t dosDateTime) noexcept {
  SetDescriptorDosTime(static_cast<int>(file.handle), dosDateTime);
}

bool CloseNewFile(NewFile file) noexcept { return close(static_cast<int>(file.handle)) == 0; }

RenameResult RenameInFolder(Folder* folder, const char* from, const char* to, bool replace) noexcept {
  if (!folder || !IsPlainName(from) || !IsPlainName(to)) return RenameResult::Failed;
  if (replace) return renameat(folder->fd, from, folder->fd, to) == 0 ? RenameResult::Done : RenameResult::Failed;
#if defined(RENAME_NOREPLACE)
  if (renameat2(folder->fd, from, folder->fd, to, RENAME_NOREPLACE) == 0) return RenameResult::Done;
  if (errno == EEXIST) return RenameResult::Exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return RenameResult::Failed;
#endif
  // Where the file system cannot rename without replacing: a second name
  // made in one step (which fails on anything already there), then the
  // first removed.
  if (linkat(folder->fd, from, folder->fd, to, 0) == 0) {
    unlinkat(folder->fd, from, 0);
    return RenameResult::Done;
  }
  if (errno == EEXIST) return RenameResult::Exists;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return RenameResult::Failed;
  // No second names either (FAT): the name is tested first, which leaves a
  // moment in which another program could take it; a link made then is
  // replaced, not written through.
  if (TypeOfEntry(folder, to) != EntryType::Missing) return RenameResult::Exists;
  return renameat(folder->fd, from, folder->fd, to) == 0 ? RenameResult::Done : RenameResult::Failed;
}

bool RemoveFromFolder(Folder* folder, const char* name) noexcept {
  return folder && IsPlainName(name) && unlinkat(folder->fd, name, 0) == 0;
}

FILE* OpenTemporaryFile() noexcept { return std::tmpfile(); }

namespace {

// The narrow form of an archive path given either way; false on no memory.
bool NarrowPath(const void* path, PathKind kind, std::string* out) noexcept {
  if (kind == PathKind::Wide) return WideToUTF8(static_cast<const char16_t*>(path), out);
  try {
    out->assign(static_cast<const char*>(path));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool OpenArchiveForReading(const void* path, PathKind kind, ArchiveFile* out) noexcept {
  std::string narrow;
  if (!path || !out || !NarrowPath(path, kind, &narrow)) return false;
  const int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return false;
  }
  *out = fd;
  return true;
}

int64_t ReadArchiveAt(ArchiveFile file, void* buffer, size_t count, int64_t offset) noexcept {
  constexpr size_t kLargestRead = size_t{1} << 30;
  for (;;) {
    const ssize_t n = pread(static_cast<int>(file), buffer, count < kLargestRead ? count : kLargestRead,
                            static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

int64_t ArchiveFileSize(ArchiveFile file) noexcept {
  struct stat st;
  return fstat(static_cast<int>(file), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool CloseArchiveFile(ArchiveFile file) noexcept { return close(static_cast<int>(file)) == 0; }

FILE* OpenArchiveForWriting(const void* path, PathKind kind, const char* mode) noexcept {
  if (!path) return nullptr;
  return kind == PathKind::Wide ? OpenWide(static_cast<const char16_t*>(path), mode)
                                : OpenFile(static_cast<const char*>(path), mode);
}

bool RefusedWriteMarksFailure() noexcept { return true; }

bool DescribeFileAt(const void* path, PathKind kind, FileFacts* facts) noexcept {
  std::string narrow;
  struct stat st;
  if (!path || !facts || !NarrowPath(path, kind, &narrow) || stat(narrow.c_str(), &st) != 0) return false;
  *facts = {static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool RewriteFileTail(const void* path, PathKind kind, int64_t offset, const void* bytes, int64_t length) noexcept {
  std::string narrow;
  if (!path || offset < 0 || length < 0 || !NarrowPath(path, kind, &narrow)) return false;
  const int fd = open(narrow.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(offset)) == 0;
  const char* p = static_cast<const char*>(bytes);
  for (int64_t done = 0; ok && done < length;) {
    const ssize_t n = pwrite(fd, p + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += n;
  }
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

}  // namespace platform

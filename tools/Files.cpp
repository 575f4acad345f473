/*
 * Gives the commands file access with UTF-8 paths on Windows and POSIX, output that appears under
 * its final name only once complete, and path names for the standard streams. A PendingFile picks
 * a temporary name beside its target and enters it in a slot table shared with the signal handler;
 * Commit renames it, and otherwise the destructor removes it. A StandardStreamPath lends the
 * plugin a name to open, backed by a spool file on Windows and by the stream itself or a pipe with
 * a pumping thread elsewhere. For output, Finish must come after the plugin has closed its file.
 */
#include "tools/Files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#if defined(_WIN32)
#include <sys/utime.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
// The C runtime's own split of the wide command line.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards, int* startInfo);
#endif

namespace kvr {

namespace {

// The temporaries of the PendingFiles alive now, for the signal handler to
// remove. A slot is written whole before it is marked used, and the handler
// reads only used slots, so it never sees half a name.
#if defined(_WIN32)
using PathChar = wchar_t;
#else
using PathChar = char;
#endif
// A ninth pending file at the same time still works, but gets no slot, so a signal would leave its
// temporary behind.
constexpr int kPendingSlots = 8;
constexpr size_t kPendingPathMax = 4096;
// Fixed static storage, because a signal handler must not allocate or touch a std::string that may
// be half changed.
PathChar gPendingPath[kPendingSlots][kPendingPathMax];
volatile std::sig_atomic_t gPendingUsed[kPendingSlots];
bool gHandlersInstalled = false;
unsigned gPendingCounter = 0;

extern "C" void RemovePendingAndDie(int sig) {
  for (int i = 0; i < kPendingSlots; ++i)
    if (gPendingUsed[i]) {
#if defined(_WIN32)
      _wremove(gPendingPath[i]);
#else
      ::unlink(gPendingPath[i]);
#endif
    }
  // Back to the default action and raised again, so that the parent process sees kvr killed by the
  // signal and not a normal exit.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void InstallHandlers() {
  if (gHandlersInstalled) return;
  gHandlersInstalled = true;
#if defined(_WIN32)
  for (int sig : {SIGINT, SIGTERM, SIGBREAK}) std::signal(sig, RemovePendingAndDie);
#else
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
    struct sigaction current {};
    // A signal the caller chose to ignore (nohup, a shell's trap) stays so.
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = RemovePendingAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
#endif
}

// Returns the slot's index, or -1 when the path is too long or no slot is free. The caller carries
// on without a slot in that case.
int TakeSlot(const std::string& path) {
#if defined(_WIN32)
  std::wstring native = FsPath(path).wstring();
#else
  const std::string& native = path;
#endif
  // The terminator needs room too: 4095 characters just fit, 4096 do not.
  if (native.size() >= kPendingPathMax) return -1;
  for (int i = 0; i < kPendingSlots; ++i)
    if (!gPendingUsed[i]) {
      std::memcpy(gPendingPath[i], native.c_str(), (native.size() + 1) * sizeof(PathChar));
      gPendingUsed[i] = 1;
      return i;
    }
  return -1;
}

}  // namespace

// Only chooses and records the name; the file itself is made by whoever opens path(). For target
// "out/a.zip", process 4242 and counter 0 the name is "out/.a.zip.kvr-4242-0". Staying in the
// target's folder keeps the later rename within one file system.
PendingFile::PendingFile(const std::string& target) : target_(target) {
  InstallHandlers();
  std::filesystem::path t = FsPath(target);
  std::filesystem::path dir = t.parent_path();
#if defined(_WIN32)
  unsigned long pid = GetCurrentProcessId();
#else
  unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
  FileStatus ignored;
  do {
    std::string name = "." + Utf8(t.filename()) + ".kvr-" + std::to_string(pid) + "-" + std::to_string(gPendingCounter++);
    path_ = Utf8(dir.empty() ? std::filesystem::path(FsPath(name)) : dir / FsPath(name));
  } while (StatPath(path_, &ignored));
  // Recorded before anything is created under the name, so a signal finds it in the table from the
  // file's first moment.
  slot_ = TakeSlot(path_);
}

// After a successful Commit both path_ and slot_ are cleared and nothing happens here. Otherwise
// the file goes first and the slot after it, so a signal in between still knows the name.
PendingFile::~PendingFile() {
  if (!path_.empty()) RemoveFile(path_);
  if (slot_ >= 0) gPendingUsed[slot_] = 0;
}

// On failure errno is set and path_ and slot_ stay as they are, so the destructor still removes
// the temporary.
bool PendingFile::Commit() {
#if defined(_WIN32)
  bool moved = MoveFileExW(FsPath(path_).wstring().c_str(), FsPath(target_).wstring().c_str(),
                           MOVEFILE_REPLACE_EXISTING) != 0;
  // MoveFileExW reports through GetLastError, not errno, so a fixed errno is supplied for callers
  // that print the reason.
  if (!moved) errno = EACCES;
#else
  bool moved = ::rename(path_.c_str(), target_.c_str()) == 0;
#endif
  if (!moved) return false;
  if (slot_ >= 0) gPendingUsed[slot_] = 0;
  slot_ = -1;
  path_.clear();
  return true;
}

#if defined(_WIN32)

struct StandardStreamPath::Relay {
  std::optional<PendingFile> spool;  // the temporary file, never committed
};

namespace {

bool CopyStream(FILE* from, FILE* to) {
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, from)) > 0)
    if (std::fwrite(buf, 1, n, to) != n) return false;
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  return !std::ferror(from);
}

}  // namespace

StandardStreamPath::StandardStreamPath(Direction direction) : direction_(direction), relay_(new Relay) {
  // Being a PendingFile, the spool is removed by its destructor or by the signal handler.
  relay_->spool.emplace(Utf8(std::filesystem::temp_directory_path() / (direction == kInput ? "kvr-stdin" : "kvr-stdout")));
  path_ = relay_->spool->path();
  rereadable_ = direction == kInput;
  FILE* f = OpenFile(path_, "wb");
  if (!f) return;
  // Input is copied to its end before the plugin gets the name; for output this step only leaves
  // an empty file.
  bool copied = direction != kInput || CopyStream(stdin, f);
  if (std::fclose(f) != 0 || !copied) errno = EIO;
}

bool StandardStreamPath::Finish() {
  if (direction_ != kOutput || !relay_) return true;
  FILE* f = OpenFile(path_, "rb");
  if (!f) return false;
  // Flushed here, because a write error on buffered output may show only at the flush.
  bool copied = CopyStream(f, stdout) && std::fflush(stdout) == 0;
  std::fclose(f);
  // Emptied, so that the next member appended to it is not copied twice.
  if (FILE* again = OpenFile(path_, "wb")) std::fclose(again);
  return copied;
}

StandardStreamPath::~StandardStreamPath() { delete relay_; }

#else

struct StandardStreamPath::Relay {
  int kept = -1;  // our end of the pipe the plugin does not use
  std::thread thread;
  std::atomic<bool> done{false};
  bool ok = true;  // every byte moved
  int error = 0;   // errno of the failure, when not ok
};

namespace {

bool IsRegular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Moves bytes from `from` to `to` until the end; false (errno set) when
// some could not be moved. A closed reader shows as a failed write, not as
// SIGPIPE, in this thread. After a failed write the rest is read and
// dropped, so that the writer at the other end never waits on a full pipe.
bool Pump(int from, int to) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  char buf[1 << 16];
  int failure = 0;
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Keeps the first failure: a read error after a failed write does not replace the write's
      // errno.
      if (n < 0 && !failure) failure = errno;
      break;
    }
    // A pipe may take fewer bytes than offered: if 4096 of 65536 are written, the next round
    // offers the other 61440. Once failure is set the loop is skipped, which is how later pieces
    // get dropped.
    for (ssize_t off = 0; off < n && !failure;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failure = w < 0 ? errno : EIO;
      off += w;
    }
  }
  errno = failure;
  return failure == 0;
}

}  // namespace

StandardStreamPath::StandardStreamPath(Direction direction) : direction_(direction) {
  int fd = direction == kInput ? STDIN_FILENO : STDOUT_FILENO;
  // A redirected regular file needs no relay: it can be opened by its device name, and relay_
  // stays null, which makes Finish return true at once.
  if (IsRegular(fd)) {
    path_ = direction == kInput ? "/dev/stdin" : "/dev/stdout";
    rereadable_ = direction == kInput;
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    path_ = direction == kInput ? "/dev/stdin" : "/dev/stdout";
    return;
  }
  relay_ = new Relay;
  // The plugin opens its end by name; a pipe's own name opens at once.
  int theirs = direction == kInput ? fds[0] : fds[1];
  // pipe2 puts the read end in fds[0] and the write end in fds[1], so for input the plugin reads
  // fds[0] and the thread fills fds[1].
  relay_->kept = direction == kInput ? fds[1] : fds[0];
  path_ = "/proc/self/fd/" + std::to_string(theirs);
  theirEnd_ = theirs;
  Relay* r = relay_;
  // Captures the Relay and not this, because a detached thread can outlive the StandardStreamPath.
  r->thread = std::thread([r, direction] {
    r->ok = direction == kInput ? Pump(STDIN_FILENO, r->kept) : Pump(r->kept, STDOUT_FILENO);
    // errno belongs to each thread, so it is stored here for Finish to set again in the caller's
    // thread.
    r->error = r->ok ? 0 : errno;
    // Closing the write end is what gives the plugin its end of file; left open, its read would
    // wait forever.
    if (direction == kInput) {
      ::close(r->kept);
      r->kept = -1;
    }
    // Set last, so whoever sees it true also finds ok, error and kept final.
    r->done = true;
  });
}

bool StandardStreamPath::Finish() {
  if (direction_ != kOutput || !relay_) return true;
  // Our write end goes, so the thread sees the end once the plugin's own
  // descriptors are closed.
  if (theirEnd_ >= 0) {
    ::close(theirEnd_);
    // Marked closed so that the destructor does not close a number that may by then belong to
    // another file.
    theirEnd_ = -1;
  }
  // Waits until the pipe is drained, which cannot happen while the plugin still holds its end
  // open. A second call skips the join and reports the same result.
  if (relay_->thread.joinable()) relay_->thread.join();
  if (!relay_->ok) errno = relay_->error ? relay_->error : EIO;
  return relay_->ok;
}

StandardStreamPath::~StandardStreamPath() {
  if (!relay_) return;
  if (theirEnd_ >= 0) ::close(theirEnd_);
  // A thread still waiting on standard input is left to end with kvr.
  if (relay_->thread.joinable()) {
    if (relay_->done || direction_ == kOutput)
      relay_->thread.join();
    else
      relay_->thread.detach();
  }
  // A detached thread still uses the Relay, so it is then left allocated.
  if (relay_->done || direction_ == kOutput) delete relay_;
}

#endif

std::filesystem::path FsPath(const std::string& utf8) {
  // The u8string tells the library that the bytes are UTF-8; on Windows a plain string would be
  // read in the active code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

#if defined(_WIN32)

namespace {

std::wstring Wide(const std::string& utf8) { return FsPath(utf8).wstring(); }

}  // namespace

bool StatPath(const std::string& path, FileStatus* status) {
  struct _stat64 st;
  if (_wstat64(Wide(path).c_str(), &st) != 0) return false;
  status->directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  status->regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  status->size = static_cast<uint64_t>(st.st_size);
  status->mode = st.st_mode;
  status->mtime = static_cast<time_t>(st.st_mtime);
  // No inodes here: the resolved absolute path, without regard to case.
  std::error_code ec;
  // Two spellings of one file compare equal: "C:\Data\A.txt" and "c:\data\a.txt" both become the
  // latter. The error_code overloads keep a failure from throwing.
  std::wstring id = std::filesystem::weakly_canonical(std::filesystem::absolute(FsPath(path), ec), ec).wstring();
  for (wchar_t& c : id) c = static_cast<wchar_t>(towlower(c));
  status->identity = Utf8(std::filesystem::path(id));
  return true;
}

PathExaminer::~PathExaminer() = default;

bool PathExaminer::Stat(const std::string& path, FileStatus* status) { return StatPath(path, status); }

FILE* OpenFile(const std::string& path, const char* mode) {
  return _wfopen(Wide(path).c_str(), std::filesystem::path(mode).wstring().c_str());
}

bool RemoveFile(const std::string& path) { return _wremove(Wide(path).c_str()) == 0; }

void CopyFileAttributes(const FileStatus& from, const std::string& to) {
  struct __utimbuf64 times {};
  // StatPath fills in no separate access time on this platform, so the modification time serves
  // for both.
  times.actime = from.mtime;
  times.modtime = from.mtime;
  _wutime64(Wide(to).c_str(), &times);
}

std::vector<std::string> CommandLine(int argc, char** argv) {
  int wargc = 0, startInfo = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  // The narrow argv cannot hold every Unicode name, so the wide line is split again, with
  // wildcards left unexpanded. A count that differs from argc means the two splits disagree, and
  // argv is used instead.
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &startInfo) == 0 && wargv && wargc == argc) {
    std::vector<std::string> args;
    for (int i = 0; i < wargc; ++i) args.push_back(Utf8(std::filesystem::path(wargv[i])));
    return args;
  }
  return std::vector<std::string>(argv, argv + argc);
}

#else

namespace {

void FillStatus(const struct stat& st, FileStatus* status) {
  status->directory = S_ISDIR(st.st_mode);
  status->regular = S_ISREG(st.st_mode);
  status->size = static_cast<uint64_t>(st.st_size);
  status->mode = static_cast<uint32_t>(st.st_mode);
  status->mtime = st.st_mtime;
  // Device and inode together identify the file, so hard links and different paths to it share one
  // identity.
  status->identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  status->accessed = st.st_atim;
  status->modified = st.st_mtim;
}

}  // namespace

bool StatPath(const std::string& path, FileStatus* status) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  FillStatus(st, status);
  return true;
}

PathExaminer::~PathExaminer() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// Keeps the last folder open, so a run of files in it needs only the final name looked up each
// time. "/a/b/c.txt" splits at index 4 into folder "/a/b" and name "c.txt".
bool PathExaminer::Stat(const std::string& path, FileStatus* status) {
  const size_t slash = path.rfind('/');
  // A path without a slash, directly under the root or ending in a slash would leave the folder or
  // the name empty, so it takes the plain route.
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return StatPath(path, status);
  const std::string_view folder(path.data(), slash);
  if (descriptor_ < 0 || folder != folder_) {
    if (descriptor_ >= 0) ::close(descriptor_);
    folder_ = folder;
#if defined(O_PATH)
    // O_PATH needs no read permission on the folder itself.
    descriptor_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    descriptor_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (descriptor_ < 0) return StatPath(path, status);
  }
  struct stat st;
  // Flags of 0 follow a symbolic link, as stat in StatPath does, so both routes describe the same
  // file.
  if (::fstatat(descriptor_, path.c_str() + slash + 1, &st, 0) != 0) return false;
  FillStatus(st, status);
  return true;
}

FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
// 0644.
void CopyFileAttributes(const FileStatus& from, const std::string& to) {
  ::chmod(to.c_str(), from.mode & 07777);
  // utimensat expects the access time first and the modification time second; both keep their
  // nanoseconds, which mtime lacks.
  struct timespec times[2] = {from.accessed, from.modified};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

std::vector<std::string> CommandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

#endif

}  // namespace kvr

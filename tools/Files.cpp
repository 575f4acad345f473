#include "tools/Files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#if defined(_WIN32)
#include <sys/utime.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
// The C runtime's own split of the wide command line.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards, int* startInfo);
#endif

namespace kvr {

std::filesystem::path FsPath(const std::string& utf8) {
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
  std::wstring id = std::filesystem::weakly_canonical(std::filesystem::absolute(FsPath(path), ec), ec).wstring();
  for (wchar_t& c : id) c = static_cast<wchar_t>(towlower(c));
  status->identity = Utf8(std::filesystem::path(id));
  return true;
}

FILE* OpenFile(const std::string& path, const char* mode) {
  return _wfopen(Wide(path).c_str(), std::filesystem::path(mode).wstring().c_str());
}

bool RemoveFile(const std::string& path) { return _wremove(Wide(path).c_str()) == 0; }

void CopyFileAttributes(const FileStatus& from, const std::string& to) {
  struct __utimbuf64 times {};
  times.actime = from.mtime;
  times.modtime = from.mtime;
  _wutime64(Wide(to).c_str(), &times);
}

std::vector<std::string> CommandLine(int argc, char** argv) {
  int wargc = 0, startInfo = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &startInfo) == 0 && wargv && wargc == argc) {
    std::vector<std::string> args;
    for (int i = 0; i < wargc; ++i) args.push_back(Utf8(std::filesystem::path(wargv[i])));
    return args;
  }
  return std::vector<std::string>(argv, argv + argc);
}

#else

bool StatPath(const std::string& path, FileStatus* status) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  status->directory = S_ISDIR(st.st_mode);
  status->regular = S_ISREG(st.st_mode);
  status->size = static_cast<uint64_t>(st.st_size);
  status->mode = static_cast<uint32_t>(st.st_mode);
  status->mtime = st.st_mtime;
  status->identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  status->accessed = st.st_atim;
  status->modified = st.st_mtim;
  return true;
}

FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void CopyFileAttributes(const FileStatus& from, const std::string& to) {
  ::chmod(to.c_str(), from.mode & 07777);
  struct timespec times[2] = {from.accessed, from.modified};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

std::vector<std::string> CommandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

#endif

}  // namespace kvr

// Files by UTF-8 path. kvr keeps every path as UTF-8 text (the way it hands
// them to the host's FolderItems); these routines take them to the system,
// as wide paths on Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace kvr {

struct FileStatus {
  bool directory = false;
  bool regular = false;
  uint64_t size = 0;
  uint32_t mode = 0;     // type and permission bits, as stat gives them
  time_t mtime = 0;      // modification time, seconds since 1970
  std::string identity;  // equal for two paths to the same file or folder
#if !defined(_WIN32)
  struct timespec accessed {};
  struct timespec modified {};
#endif
};

// Examines a path, following links; false (errno set) when it cannot.
bool StatPath(const std::string& path, FileStatus* status);

// StatPath for many paths that mostly share their folder, as the files of an
// extracted archive do: where the system can, the last folder is held open
// and each name looked up in it alone.
class PathExaminer {
 public:
  PathExaminer() = default;
  PathExaminer(const PathExaminer&) = delete;
  PathExaminer& operator=(const PathExaminer&) = delete;
  ~PathExaminer();
  bool Stat(const std::string& path, FileStatus* status);

 private:
  std::string folder_;  // the folder held open
  int descriptor_ = -1;
};
FILE* OpenFile(const std::string& path, const char* mode);
bool RemoveFile(const std::string& path);
// Gives `to` the modification time (and, where there are any, the
// permissions) of `from`, as gzip does with the files it makes.
void CopyFileAttributes(const FileStatus& from, const std::string& to);

std::filesystem::path FsPath(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

// A file made under a temporary name beside its final one, so that what
// stood under the final name stays as it was until the new file is whole.
// The temporary is removed when the object goes without Commit, and also
// when kvr is ended by a signal it can catch (Ctrl-C, a closed pipe, a
// terminal hang-up, kill).
class PendingFile {
 public:
  explicit PendingFile(const std::string& target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& path() const { return path_; }
  // Moves the temporary onto the final name, replacing what was there;
  // false (errno set) when it cannot, the temporary then stays for the
  // destructor to remove.
  bool Commit();

 private:
  std::string target_;
  std::string path_;
  int slot_;  // in the list the signal handler removes, or -1
};

// Standard input or output as a path that GZipFileKVR can open by name,
// moving the bytes through the descriptor kvr was given (a named pipe is
// never opened anew: with its writer gone, that would wait for ever).
// Regular files are named directly. Otherwise on POSIX a pipe of kvr's own
// stands between, fed or drained by a thread that never calls the plugin;
// on Windows, which has no such names, the data goes through a temporary
// file (standard input read whole first, standard output copied at Finish).
class StandardStreamPath {
 public:
  enum Direction { kInput, kOutput };
  explicit StandardStreamPath(Direction direction);
  ~StandardStreamPath();
  StandardStreamPath(const StandardStreamPath&) = delete;
  StandardStreamPath& operator=(const StandardStreamPath&) = delete;
  const std::string& path() const { return path_; }
  // The path can be read again from the start (a file).
  bool rereadable() const { return rereadable_; }
  // For output: waits until every byte written to path() has reached
  // standard output; false (errno set) when they could not.
  bool Finish();

 private:
  Direction direction_;
  std::string path_;
  bool rereadable_ = false;
  int theirEnd_ = -1;  // POSIX: our descriptor of the pipe end the plugin opens by name
  struct Relay;
  Relay* relay_ = nullptr;
};

// The program's arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> CommandLine(int argc, char** argv);

}  // namespace kvr

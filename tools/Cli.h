// The parts every kvr command shares: option parsing, the two kinds of
// failure and their exit codes, the progress line, file pieces, and the
// plugin's status codes turned into their registered names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/Host.h"

namespace kvr {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // an operation failed
constexpr int kExitUsage = 2;   // the command line is wrong
constexpr int kExitWarning = 2; // gunzip and test: data after the gzip data was ignored, as gzip exits

// The command line is wrong: the message is printed with a pointer to --help
// and kvr exits with 2.
class UsageFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation failed: the message (which names the plugin's status and
// message where there is one) is printed and kvr exits with 1.
class OperationFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "--help" or "-h" among a command's arguments.
struct HelpRequested {};

// Which options a command takes. Short options are single letters and may
// be combined ("-jq"); valued ones take the next argument or the rest of
// their own ("-P secret", "-Psecret"). Long options take "--name VALUE" or
// "--name=VALUE". Digits select a level when levelMin <= levelMax.
struct OptionSet {
  std::string shortFlags;
  std::string shortValued;
  std::vector<std::string> longFlags;
  std::vector<std::string> longValued;
  int levelMin = 0;
  int levelMax = -1;
};

struct ParsedArgs {
  std::set<std::string> flags;               // "j", "json", ...
  std::map<std::string, std::string> values;  // "P" -> password, "source" -> ...
  int level = -1;                             // -1: no digit given
  std::vector<std::string> positional;

  bool Has(const std::string& name) const { return flags.count(name) != 0; }
  bool HasValue(const std::string& name) const { return values.count(name) != 0; }
  std::string Value(const std::string& name, const std::string& fallback = {}) const;
};

// Throws UsageFailure for an unknown option or a missing value, and
// HelpRequested for --help or -h.
ParsedArgs ParseArgs(const OptionSet& allowed, const std::vector<std::string>& args);

// Parses a decimal integer option value; UsageFailure naming the option
// otherwise.
int64_t ParseInteger(const std::string& text, const std::string& what, int64_t min, int64_t max);

// Common handles of a running command.
struct Context {
  xhost::Host& h;
  std::string command;  // for messages: "kvr COMMAND: ..."
  bool quiet = false;   // -q: no progress line
};

// Calls a method without parameters or result by its name, whichever of
// "Name" and "Name()" the object's class registered it as.
void CallPlain(Context& c, const xhost::Obj& object, std::string_view name);

// The registered name of a status code on a class, such as "ZipParameterError"
// for -102 on ZipKVR, chosen among the constants whose names start with one
// of the prefixes. Formats as "-102 (ZipParameterError)", or just the number
// when no constant carries it.
std::string DescribeStatus(xhost::Host& h, const char* className, int64_t status,
                           std::initializer_list<std::string_view> prefixes);

// A progress line on stderr, shown only when stderr is a terminal and the
// command is not quiet. Redrawn at most ten times a second; Finish clears it.
class Progress {
 public:
  Progress(const Context& c, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(uint64_t done, std::string_view label = {});
  void Finish();
  bool active() const { return active_; }
  void SetTotal(uint64_t total) { total_ = total; }

 private:
  void Draw(uint64_t done, std::string_view label);
  std::string prefix_;
  uint64_t total_;
  bool active_;
  int64_t lastDrawMs_ = -1;
};

// Bytes this process has read or written through system calls so far (from
// /proc/self/io), for progress over work done inside one plugin call; 0
// where the counters are not available.
uint64_t ProcessBytesWritten();
uint64_t ProcessBytesRead();

// A file opened with stdio, closed when it goes.
class File {
 public:
  File() = default;
  File(FILE* f, bool owned) : f_(f), owned_(owned) {}
  File(File&& o) noexcept : f_(o.f_), owned_(o.owned_) { o.f_ = nullptr; }
  File& operator=(File&& o) noexcept;
  ~File();
  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  // Closes and reports whether everything written reached the file.
  bool Close();

 private:
  FILE* f_ = nullptr;
  bool owned_ = true;
};

// Opens for reading; "-" is stdin. OperationFailure with the reason otherwise.
File OpenInput(const std::string& path);
// Reads up to `max` bytes; fewer only at the end. OperationFailure on a read
// error.
// The bytes stay valid until the next ReadPiece on this thread: every piece
// is read into the same buffer.
std::string_view ReadPiece(File& f, size_t max, const std::string& name);
// Writes all of `bytes`; OperationFailure otherwise.
void WritePiece(FILE* f, std::string_view bytes, const std::string& name);
// The whole file, for the sources that exist to hold an archive in memory,
// read straight into the string that holds it.
std::string ReadWholeFile(const std::string& path);
// The whole file in a new MemoryBlock, read straight into it.
xhost::Obj ReadWholeFileIntoBlock(xhost::Host& h, const std::string& path);

// Absolute form of a path without requiring it to exist.
std::string AbsolutePath(const std::string& path);

std::string Hex(std::string_view bytes);
// A JSON string literal: valid UTF-8 is kept, other bytes become U+FFFD.
std::string JsonString(std::string_view bytes);

// The size of pieces that files and streams move in.
constexpr size_t kPieceSize = 256 * 1024;

}  // namespace kvr

/*
 * Supplies the tests with loaded plugin hosts, cleanup after each test, and helpers for shell
 * commands and files. Both hosts are made on first use and shared from then on, so TearDown
 * reports the ledger's errors and then clears them. Run has one form per system: a pipe on POSIX,
 * and on Windows a script run by the Unix shell, whose result comes back through files. Callers
 * put paths through Quote first, and the Windows form finds the paths to rewrite by those quotes.
 */
#include "PluginTest.h"

#include "plugin/PluginMain.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <cctype>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace kvrtest {

xhost::Host& SharedHost() {
  // The host is never deleted, so no destructor of it runs while the process shuts down.
  static xhost::Host* host = [] {
    auto* h = new xhost::Host();
    h->Load(KVR_PLUGIN_PATH);
    return h;
  }();
  return *host;
}

xhost::Host& InProcessHost() {
  static xhost::Host* host = [] {
    auto* h = new xhost::Host();
    h->LoadInProcess(&REALPluginMain);
    return h;
  }();
  return *host;
}

void PluginTest::TearDown() {
  EXPECT_EQ(h.LedgerReport(), "") << "the host's reference ledger is not clean";
  h.ClearLedgerErrors();
  if (!tempDir_.empty()) {
    std::error_code ec;
    // A test may have taken away its folder's permissions, which would stop the removal. The
    // error_code overloads keep a failed cleanup from throwing.
    std::filesystem::permissions(tempDir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(tempDir_, ec);
  }
}

const std::filesystem::path& PluginTest::TempDir() {
  if (tempDir_.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::random_device rd;
    std::string name = std::string("kvr-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(rd());
    // Names of parameterised tests contain "/", which would make nested folders.
    for (char& c : name)
      if (c == '/') c = '_';
    tempDir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(tempDir_);
  }
  return tempDir_;
}

#if defined(_WIN32)
namespace {

// Under Wine the commands are Unix programs (Info-ZIP, Python, gzip): they run
// through the Unix shell, and quoted Windows paths in them ('C:\\x\\y') are
// rewritten to the Unix paths of Wine's drive links.
std::string UnixCommand(const std::string& command) {
  // For example, 'C:\x\y' becomes "$KVR_DRIVES/c:"'/x/y': the shell expands the variable in double
  // quotes and takes the rest literally. The closing quote is copied by the outer loop.
  std::string r;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\'' && i + 3 < command.size() && std::isalpha(static_cast<unsigned char>(command[i + 1])) &&
        command[i + 2] == ':' && command[i + 3] == '\\') {
      r += "\"$KVR_DRIVES/";
      r += static_cast<char>(std::tolower(static_cast<unsigned char>(command[i + 1])));
      r += ":\"'";
      i += 2;
      while (i + 1 < command.size() && command[i + 1] != '\'') {
        ++i;
        r += command[i] == '\\' ? '/' : command[i];
      }
      continue;
    }
    r += command[i];
  }
  return r;
}

}  // namespace

int Run(const std::string& command, std::string* output) {
  // Wine's process ids are its own, so programs of two Wine prefixes can
  // share one; a random part keeps their files in /tmp apart.
  static int counter = 0;
  static const unsigned tag = std::random_device{}();
  std::string base = "kvr-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(tag) + "-" +
                     std::to_string(counter++);
  std::string unixBase = "/tmp/" + base, winBase = "Z:\\tmp\\" + base;
  {
    // Binary mode keeps "\n" from becoming "\r\n", which the shell would misread. The block closes
    // the file before the script is started.
    std::ofstream script(winBase + ".sh", std::ios::binary);
    script << "KVR_DRIVES=\"${WINEPREFIX:-$HOME/.wine}/dosdevices\"\n"
           << "( " << UnixCommand(command) << "\n) >'" << unixBase << ".out' 2>&1 </dev/null\n"
           << "echo $? >'" << unixBase << ".rc.tmp' && mv '" << unixBase << ".rc.tmp' '" << unixBase << ".rc'\n";
  }
  std::string start = "start /unix /bin/sh " + unixBase + ".sh";
  if (std::system(start.c_str()) != 0) return -1;
  int status = -1;
  // start does not wait for the script, so the status file is polled: 60000 waits of 20 ms, or 20
  // minutes, after which the status stays -1. The script renames that file into place, so it is
  // never read half written.
  for (int waited = 0; waited < 1200 * 50; ++waited) {
    std::ifstream rc(winBase + ".rc");
    if (rc >> status) break;
    Sleep(20);
  }
  if (output) *output = ReadFile(winBase + ".out");
  if (!std::getenv("KVR_KEEP_RUN"))
    for (const char* suffix : {".sh", ".out", ".rc"}) std::remove((winBase + suffix).c_str());
  return status;
}
#else
int Run(const std::string& command, std::string* output) {
  std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  // pclose returns a wait status, not the exit code itself; a command ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// A missing file and an empty one both give an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A single quote cannot be escaped inside single quotes, so it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string r = "'";
  for (char c : text) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

}  // namespace kvrtest

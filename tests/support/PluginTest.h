// Test fixture: the plugin loaded into our host, as a Xojo application would
// load it, with the host's reference ledger checked after every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "host/Host.h"

namespace kvrtest {

// Whether Xojo code on this target can pass `value` as an Integer, which is
// 32-bit on 32-bit targets: test values beyond that cannot reach the plugin
// there.
constexpr bool FitsInteger(int64_t value) {
  return value >= std::numeric_limits<RBInteger>::min() && value <= std::numeric_limits<RBInteger>::max();
}

// Whether this process can hold a MemoryBlock of 2 GiB - 1 bytes. A 32-bit
// Windows process has 2 GiB of address space for everything it holds, so
// there the host cannot make one.
#if defined(_WIN32) && !defined(_WIN64)
constexpr bool kBlockOf2GiBFits = false;
#else
constexpr bool kBlockOf2GiBFits = true;
#endif

// The process-wide host with the built plugin loaded once.
xhost::Host& SharedHost();

// The process-wide host with the plugin linked into this program loaded
// once (in-process), so that hooks in the plugin's code, such as the heap
// failure hook, are the ones the test sets.
xhost::Host& InProcessHost();

// Puts the process's current folder back, as it was when the guard was made,
// when the guard goes or on Restore. Batch compression and extraction change
// it.
class CurrentFolderGuard {
 public:
  CurrentFolderGuard() : saved_(std::filesystem::current_path()) {}
  ~CurrentFolderGuard() { Restore(); }
  CurrentFolderGuard(const CurrentFolderGuard&) = delete;
  CurrentFolderGuard& operator=(const CurrentFolderGuard&) = delete;
  void Restore() const {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  const std::filesystem::path& saved() const { return saved_; }

 private:
  std::filesystem::path saved_;
};

class PluginTest : public ::testing::Test {
 protected:
  PluginTest() : h(SharedHost()) {}
  void TearDown() override;

  // A fresh folder for this test, removed when the test ends.
  const std::filesystem::path& TempDir();

  xhost::Host& h;

 private:
  std::filesystem::path tempDir_;
};

// Runs a shell command; returns its exit status and fills `output` with
// stdout and stderr together.
int Run(const std::string& command, std::string* output = nullptr);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
// Quotes text for a POSIX shell.
std::string Quote(const std::string& text);

// The command that runs kvr: under the target's emulator on a cross build.
inline std::string ToolCommand() { return KVR_TOOL_RUNNER + Quote(KVR_TOOL_PATH); }
// The nm that reads the plugin: the target toolchain's.
inline std::string Nm() { return Quote(KVR_NM); }

}  // namespace kvrtest

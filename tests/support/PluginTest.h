// Test fixture: the plugin loaded into our host, as a Xojo application would
// load it, with the host's reference ledger checked after every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/Host.h"

namespace kvrtest {

// The process-wide host with the built plugin loaded once.
xhost::Host& SharedHost();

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

}  // namespace kvrtest

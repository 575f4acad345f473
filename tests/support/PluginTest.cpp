#include "PluginTest.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace kvrtest {

xhost::Host& SharedHost() {
  static xhost::Host* host = [] {
    auto* h = new xhost::Host();
    h->Load(KVR_PLUGIN_PATH);
    return h;
  }();
  return *host;
}

void PluginTest::TearDown() {
  EXPECT_EQ(h.LedgerReport(), "") << "the host's reference ledger is not clean";
  h.ClearLedgerErrors();
  if (!tempDir_.empty()) {
    std::error_code ec;
    std::filesystem::permissions(tempDir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(tempDir_, ec);
  }
}

const std::filesystem::path& PluginTest::TempDir() {
  if (tempDir_.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::random_device rd;
    std::string name = std::string("kvr-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(rd());
    for (char& c : name)
      if (c == '/') c = '_';
    tempDir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(tempDir_);
  }
  return tempDir_;
}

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
#if defined(_WIN32)
  return status;
#else
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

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

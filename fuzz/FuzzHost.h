// The plugin linked into the fuzz target and loaded into our host once, as a
// Xojo application would load it; every target calls it by declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "host/Host.h"

extern "C" void REALPluginMain(HostResolver resolver);

namespace kvrfuzz {

inline xhost::Host& SharedHost() {
  static xhost::Host* host = [] {
    auto* h = new xhost::Host();
    h->LoadInProcess(&REALPluginMain);
    return h;
  }();
  return *host;
}

#if !defined(_WIN32)
// A path of this process's own for scratch files and folders: in /dev/shm
// where there is one, so the fuzzer does not wait on a disk.
inline std::string ScratchPath(const std::string& name) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                              : std::filesystem::temp_directory_path();
  return (base / ("kvr-" + std::to_string(getpid()) + "-" + name)).string();
}
#endif

// A target's input must leave the host's ledger clean: a reference kept or
// released twice is a fault like any crash.
inline void CheckLedger(xhost::Host& h) {
  std::string report = h.LedgerReport();
  if (!report.empty()) {
    std::fprintf(stderr, "host ledger not clean: %s\n", report.c_str());
    std::abort();
  }
}

// Splits the fuzzer's bytes: small numbers first, the rest as data.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint32_t Take(uint32_t bound) {  // 0 .. bound-1 (bound > 0)
    uint32_t v = 0;
    for (int i = 0; i < 2 && p_ < end_; ++i) v = (v << 8) | *p_++;
    return v % bound;
  }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  std::string_view Rest() const { return {reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_)}; }
  std::string_view Bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::string_view r(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return r;
  }
  bool Empty() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace kvrfuzz

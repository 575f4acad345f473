// Helpers of the zlib tests: generated data with fixed seeds, and Python's
// zlib as the independent encoder and decoder.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "support/PluginTest.h"

namespace zlibtest {

// Words and punctuation from a fixed vocabulary: compresses like prose.
inline std::string TextLike(size_t size, uint32_t seed = 1) {
  static const char* const kWords[] = {"the",  "stream", "of",    "data",   "compress", "and",   "a",
                                       "zlib", "block",  "window", "output", "input",    "while", "archive",
                                       "host", "string", "memory", "level",  "Xojo",     "plugin"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 16);
  while (s.size() < size) {
    s += kWords[rng() % std::size(kWords)];
    const uint32_t p = rng() % 16;
    s += p == 0 ? ".\n" : p == 1 ? ", " : " ";
  }
  s.resize(size);
  return s;
}

// Bytes that do not compress.
inline std::string RandomBytes(size_t size, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs `script` in python3 with the path of a file holding `input` as
// sys.argv[1] and the path to write the result to as sys.argv[2]; returns
// the bytes written, and fails the test when Python fails.
inline std::string Python(const std::filesystem::path& dir, const std::string& script, const std::string& input) {
  static int counter = 0;
  const std::filesystem::path in = dir / ("py-in-" + std::to_string(counter));
  const std::filesystem::path out = dir / ("py-out-" + std::to_string(counter++));
  kvrtest::WriteFile(in, input);
  std::string log;
  const int status = kvrtest::Run("python3 -c " + kvrtest::Quote(script) + " " + kvrtest::Quote(in.string()) + " " +
                                      kvrtest::Quote(out.string()),
                                  &log);
  EXPECT_EQ(status, 0) << log;
  return kvrtest::ReadFile(out);
}

// zlib.decompress by Python (whole stream required, no trailing bytes).
inline std::string PyDecompress(const std::filesystem::path& dir, const std::string& stream) {
  return Python(dir,
                "import sys, zlib\n"
                "d = zlib.decompressobj()\n"
                "out = d.decompress(open(sys.argv[1], 'rb').read())\n"
                "assert d.eof and not d.unused_data, 'incomplete or trailing data'\n"
                "open(sys.argv[2], 'wb').write(out)\n",
                stream);
}

inline std::string PyCompress(const std::filesystem::path& dir, const std::string& data, int level) {
  return Python(dir,
                "import sys, zlib\n"
                "open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read(), " +
                    std::to_string(level) + "))\n",
                data);
}

}  // namespace zlibtest

// Throughput of the zlib members through the host against the same work done
// with direct zlib calls at the same level, on the same 16 MiB of text-like
// data: the one-shot CompressZLibKVR / DecompressZLibKVR, and the streaming
// classes fed in 1 MiB pieces with a 64 KiB output buffer. After the runs the
// program prints, for each pair, plugin throughput / zlib throughput (from
// the fastest of the repetitions); also CRC-32 of 4 KiB to 16 MiB of it
// (through the host, and our routine called directly, whose ratio leaves out
// the test host's cost of a call), and one-shot decompression told the size. The one-shot decompression is compared
// twice: with zlib's uncompress told the output size in advance, and with an
// inflate loop that, like the plugin, has to find the size as it goes.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/Host.h"
#include "zstream/BlockDeflate.h"
#include "zstream/Crc32.h"
#include "zstream/Workers.h"

namespace {

constexpr size_t kDataSize = 16u << 20;
constexpr size_t kPiece = 1u << 20;
constexpr int64_t kBufferSize = 65536;
constexpr int kLevel = 6;

const char kCompressErr[] = "CompressZLibKVR(buf as string, level as integer, byref error as integer) as string";
const char kDecompressErr[] = "DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string";

std::string TextLike(size_t size) {
  static const char* const kWords[] = {"the",  "stream", "of",     "data",   "compress", "and",   "a",
                                       "zlib", "block",  "window", "output", "input",    "while", "archive",
                                       "host", "string", "memory", "level",  "Xojo",     "plugin"};
  std::mt19937 rng(1);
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

xhost::Host& TheHost() {
  static xhost::Host* h = [] {
    auto* host = new xhost::Host();
    host->Load(KVR_PLUGIN_PATH);
    return host;
  }();
  return *h;
}

const std::string& Text() {
  static const std::string text = TextLike(kDataSize);
  return text;
}

const std::string& Packed() {
  static const std::string packed = [] {
    uLongf n = compressBound(Text().size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(Text().data()), Text().size(),
              kLevel);
    out.resize(n);
    return out;
  }();
  return packed;
}

void Finish(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// One-shot: the whole buffer in one call, the result as a string.

void OneShotCompressPlugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  xhost::Str in = h.Str(Text(), kEncodingUnknown);
  for (auto _ : state) {
    int64_t error = 0;
    xhost::Str out = h.CallGlobal<xhost::Str>(kCompressErr, in, int64_t{kLevel}, &error);
    if (error != 0) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.get());
  }
  Finish(state, Text().size());
}

void OneShotCompressZlib(benchmark::State& state) {
  for (auto _ : state) {
    uLongf n = compressBound(Text().size());
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(Text().data()),
                  Text().size(), kLevel) != Z_OK)
      state.SkipWithError("compression failed");
    out.resize(n);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, Text().size());
}

// 256 KiB at level 4, below the block bound: libdeflate in one step.
constexpr size_t kSmall = 256u << 10;

void OneShotCompressLevel4Plugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  xhost::Str in = h.Str(Text().substr(0, kSmall), kEncodingUnknown);
  for (auto _ : state) {
    int64_t error = 0;
    xhost::Str out = h.CallGlobal<xhost::Str>(kCompressErr, in, int64_t{4}, &error);
    if (error != 0) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.get());
  }
  Finish(state, kSmall);
}

void OneShotCompressLevel4Zlib(benchmark::State& state) {
  for (auto _ : state) {
    uLongf n = compressBound(kSmall);
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(Text().data()), kSmall,
                  4) != Z_OK)
      state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, kSmall);
}

// The same on one thread: what a single core gains or loses in blocks.
void OneShotCompressOneThreadPlugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  xhost::Obj settings = h.New("ZLibCompressKVR");
  h.Set(settings, "CompressionThreads", int64_t{1});
  OneShotCompressPlugin(state);
  h.Set(settings, "CompressionThreads", int64_t{0});
}

void OneShotCompressOneThreadZlib(benchmark::State& state) { OneShotCompressZlib(state); }

// The block engine alone (linked in, no host) over the first range(0) bytes
// against one zlib stream of them, with range(1) threads (0: all): where
// deflating in blocks starts to pay, which sets CompressZLibKVR's bound.
bool CountBytes(void* context, const uint8_t*, size_t length) {
  *static_cast<size_t*>(context) += length;
  return true;
}

void BlockEngine(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  zstream::SetCompressionThreadsSetting(static_cast<int32_t>(state.range(1)));
  size_t produced = 0;
  for (auto _ : state) {
    produced = 0;
    uint32_t adler = 0;
    if (zstream::BlockDeflater::DeflateWhole(reinterpret_cast<const uint8_t*>(Text().data()), n, kLevel,
                                             Z_DEFAULT_STRATEGY, zstream::BlockCheck::kAdler32, &adler, CountBytes,
                                             &produced) != Z_OK)
      state.SkipWithError("compression failed");
  }
  state.counters["bytes_out"] = static_cast<double>(produced);
  zstream::SetCompressionThreadsSetting(0);
  Finish(state, n);
}

void OneStream(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string out(compressBound(n), '\0');
  uLongf produced = 0;
  for (auto _ : state) {
    produced = out.size();
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &produced, reinterpret_cast<const Bytef*>(Text().data()), n,
                  kLevel) != Z_OK)
      state.SkipWithError("compression failed");
  }
  state.counters["bytes_out"] = static_cast<double>(produced);
  Finish(state, n);
}

void OneShotDecompressPlugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  xhost::Str in = h.Str(Packed(), kEncodingUnknown);
  for (auto _ : state) {
    int64_t error = 0;
    xhost::Str out = h.CallGlobal<xhost::Str>(kDecompressErr, in, int64_t{0}, &error);
    if (error != 0) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.get());
  }
  Finish(state, Text().size());
}

// zlib's own one-call decoder, told the output size in advance (which the
// plugin is not).
void OneShotDecompressZlib(benchmark::State& state) {
  for (auto _ : state) {
    uLongf n = Text().size();
    std::string out(n, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(Packed().data()),
                   Packed().size()) != Z_OK)
      state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, Text().size());
}

// The same without knowing the output size, as the plugin must: inflate into
// a buffer grown by doubling from twice the input size.
void OneShotDecompressZlibUnsized(benchmark::State& state) {
  for (auto _ : state) {
    std::string out(2 * Packed().size(), '\0');
    z_stream s = {};
    inflateInit(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Packed().data()));
    s.avail_in = static_cast<uInt>(Packed().size());
    int r = Z_OK;
    while (r == Z_OK) {
      if (s.total_out == out.size()) out.resize(out.size() * 2);
      s.next_out = reinterpret_cast<Bytef*>(out.data()) + s.total_out;
      s.avail_out = static_cast<uInt>(out.size() - s.total_out);
      r = inflate(&s, Z_NO_FLUSH);
    }
    if (r != Z_STREAM_END) state.SkipWithError("decompression failed");
    out.resize(s.total_out);
    inflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, Text().size());
}

// Streaming: 1 MiB pieces, a 64 KiB output buffer, every buffer's worth of
// output taken out as Xojo code would (a host string; a std::string copy
// for direct zlib).

void StreamCompressPlugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  std::vector<xhost::Str> pieces;
  for (size_t at = 0; at < Text().size(); at += kPiece) pieces.push_back(h.Str(Text().substr(at, kPiece), kEncodingUnknown));
  xhost::Obj c = h.New("ZLibCompressKVR", "Constructor(BufferSize as integer=20000)", kBufferSize);
  for (auto _ : state) {
    h.Call<void>(c, "InitZip(level as integer)", int64_t{kLevel});
    for (const xhost::Str& p : pieces) {
      h.Call<bool>(c, "SetInput(data as string) as boolean", p);
      while (h.Call<int64_t>(c, "InputAvail as integer") > 0) {
        h.Call<void>(c, "ProcessZip(Flush as boolean=false)");
        xhost::Str out = h.Call<xhost::Str>(c, "GetOutput as string");
        benchmark::DoNotOptimize(out.get());
      }
    }
    do {
      h.Call<void>(c, "ProcessFinish");
      xhost::Str out = h.Call<xhost::Str>(c, "GetOutput as string");
      benchmark::DoNotOptimize(out.get());
    } while (h.Get<int64_t>(c, "Error") == Z_OK);
    if (h.Get<int64_t>(c, "Error") != Z_STREAM_END) state.SkipWithError("compression failed");
    h.Call<void>(c, "EndZip");
  }
  Finish(state, Text().size());
}

void StreamCompressZlib(benchmark::State& state) {
  std::vector<Bytef> buffer(kBufferSize);
  for (auto _ : state) {
    z_stream s = {};
    deflateInit(&s, kLevel);
    int r = Z_OK;
    for (size_t at = 0; at < Text().size(); at += kPiece) {
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Text().data() + at));
      s.avail_in = static_cast<uInt>(std::min(kPiece, Text().size() - at));
      while (s.avail_in > 0) {
        s.next_out = buffer.data();
        s.avail_out = kBufferSize;
        deflate(&s, Z_NO_FLUSH);
        std::string out(reinterpret_cast<const char*>(buffer.data()), kBufferSize - s.avail_out);
        benchmark::DoNotOptimize(out.data());
      }
    }
    do {
      s.next_out = buffer.data();
      s.avail_out = kBufferSize;
      r = deflate(&s, Z_FINISH);
      std::string out(reinterpret_cast<const char*>(buffer.data()), kBufferSize - s.avail_out);
      benchmark::DoNotOptimize(out.data());
    } while (r == Z_OK);
    if (r != Z_STREAM_END) state.SkipWithError("compression failed");
    deflateEnd(&s);
  }
  Finish(state, Text().size());
}

void StreamDecompressPlugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  std::vector<xhost::Str> pieces;
  for (size_t at = 0; at < Packed().size(); at += kPiece)
    pieces.push_back(h.Str(Packed().substr(at, kPiece), kEncodingUnknown));
  xhost::Obj d = h.New("ZLibDecompressKVR", "Constructor(BufferSize as integer=20000)", kBufferSize);
  for (auto _ : state) {
    h.Call<void>(d, "InitZip");
    int64_t e = Z_OK;
    for (const xhost::Str& p : pieces) {
      h.Call<bool>(d, "SetInput(data as string) as boolean", p);
      bool full = false;  // the buffer filled up: zlib may hold more output
      do {
        h.Call<void>(d, "ProcessZip(Flush as boolean=false)");
        e = h.Get<int64_t>(d, "Error");
        full = h.Call<int64_t>(d, "OutputSize as integer") == kBufferSize;
        xhost::Str out = h.Call<xhost::Str>(d, "GetOutput as string");
        benchmark::DoNotOptimize(out.get());
      } while (e == Z_OK && (full || h.Call<int64_t>(d, "InputAvail as integer") > 0));
    }
    if (e != Z_STREAM_END) state.SkipWithError("decompression failed");
    h.Call<void>(d, "EndZip");
  }
  Finish(state, Text().size());
}

void StreamDecompressZlib(benchmark::State& state) {
  std::vector<Bytef> buffer(kBufferSize);
  for (auto _ : state) {
    z_stream s = {};
    inflateInit(&s);
    int r = Z_OK;
    for (size_t at = 0; at < Packed().size() && r == Z_OK; at += kPiece) {
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Packed().data() + at));
      s.avail_in = static_cast<uInt>(std::min(kPiece, Packed().size() - at));
      do {
        s.next_out = buffer.data();
        s.avail_out = kBufferSize;
        r = inflate(&s, Z_NO_FLUSH);
        std::string out(reinterpret_cast<const char*>(buffer.data()), kBufferSize - s.avail_out);
        benchmark::DoNotOptimize(out.data());
      } while (r == Z_OK && (s.avail_in > 0 || s.avail_out == 0));
    }
    if (r != Z_STREAM_END) state.SkipWithError("decompression failed");
    inflateEnd(&s);
  }
  Finish(state, Text().size());
}

// One-shot decompression told the size of the result, against zlib's
// uncompress told the same.
void OneShotDecompressSizedPlugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  xhost::Str in = h.Str(Packed(), kEncodingUnknown);
  for (auto _ : state) {
    int64_t error = 0;
    xhost::Str out = h.CallGlobal<xhost::Str>(kDecompressErr, in, static_cast<int64_t>(Text().size()), &error);
    if (error != 0) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.get());
  }
  Finish(state, Text().size());
}

void OneShotDecompressSizedZlib(benchmark::State& state) { OneShotDecompressZlib(state); }

// CRC-32 of a string of the first range(0) bytes, against zlib's crc32_z
// over the same bytes.
void Crc32Plugin(benchmark::State& state) {
  xhost::Host& h = TheHost();
  const auto size = static_cast<size_t>(state.range(0));
  xhost::Str in = h.Str(Text().substr(0, size), kEncodingUnknown);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        h.CallGlobal<uint32_t>("CRC32StringKVR(crc as UInt32, buf as string) as UInt32", uint32_t{0}, in));
  Finish(state, size);
}

void Crc32Zlib(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef*>(Text().data()), size));
  Finish(state, size);
}

void Crc32Direct(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zstream::Crc32(0, Text().data(), size));
  Finish(state, size);
}

constexpr int64_t kCrc32Sizes[] = {4 << 10, 64 << 10, 1 << 20, 16 << 20};

// The machine may be busy with other work: the fastest repetition is the
// best estimate of each path's own cost, so the ratios use it.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

#define KVR_PAIR(name)                                                                                   \
  BENCHMARK(name##Plugin)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->ComputeStatistics( \
      "min", Fastest);                                                                                   \
  BENCHMARK(name##Zlib)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->ComputeStatistics(   \
      "min", Fastest)

KVR_PAIR(OneShotCompress);
KVR_PAIR(OneShotCompressOneThread);
KVR_PAIR(OneShotCompressLevel4);
BENCHMARK(BlockEngine)
    ->ArgsProduct({{128 << 10, 256 << 10, 512 << 10, 1 << 20, 4 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(OneStream)
    ->Arg(128 << 10)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20)->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest);
KVR_PAIR(OneShotDecompress);
BENCHMARK(OneShotDecompressZlibUnsized)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(8)->ComputeStatistics(
    "min", Fastest);
KVR_PAIR(StreamCompress);
KVR_PAIR(StreamDecompress);
KVR_PAIR(OneShotDecompressSized);
BENCHMARK(Crc32Plugin)
    ->Arg(kCrc32Sizes[0])->Arg(kCrc32Sizes[1])->Arg(kCrc32Sizes[2])->Arg(kCrc32Sizes[3])
    ->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(8)->ComputeStatistics("min", Fastest);
BENCHMARK(Crc32Zlib)
    ->Arg(kCrc32Sizes[0])->Arg(kCrc32Sizes[1])->Arg(kCrc32Sizes[2])->Arg(kCrc32Sizes[3])
    ->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(8)->ComputeStatistics("min", Fastest);
BENCHMARK(Crc32Direct)
    ->Arg(kCrc32Sizes[0])->Arg(kCrc32Sizes[1])->Arg(kCrc32Sizes[2])->Arg(kCrc32Sizes[3])
    ->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(8)->ComputeStatistics("min", Fastest);

// Keeps the fastest time of each benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
        medians[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
            run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the plugin and zlib runs are interleaved, so that a burst
  // of other load on the machine does not fall on one side of a pair only.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Text();
  Packed();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput ratio, plugin through the host / direct zlib (level %d, %zu MiB text-like data):\n",
              kLevel, kDataSize >> 20);
  for (const char* pair : {"OneShotCompress", "OneShotCompressOneThread", "OneShotCompressLevel4", "OneShotDecompress", "StreamCompress", "StreamDecompress",
                           "OneShotDecompressSized"}) {
    const auto plugin = reporter.medians.find(std::string(pair) + "Plugin");
    const auto zlib = reporter.medians.find(std::string(pair) + "Zlib");
    if (plugin == reporter.medians.end() || zlib == reporter.medians.end()) continue;
    std::printf("  %-18s %.3f\n", pair, zlib->second / plugin->second);
  }
  for (const int64_t size : kCrc32Sizes) {
    const std::string arg = "/" + std::to_string(size);
    const auto plugin = reporter.medians.find("Crc32Plugin" + arg);
    const auto direct = reporter.medians.find("Crc32Direct" + arg);
    const auto zlib = reporter.medians.find("Crc32Zlib" + arg);
    if (plugin == reporter.medians.end() || direct == reporter.medians.end() || zlib == reporter.medians.end())
      continue;
    std::printf("  %-18s %.3f  (called directly: %.3f)\n", ("Crc32" + arg).c_str(), zlib->second / plugin->second,
                zlib->second / direct->second);
  }
  const auto plugin = reporter.medians.find("OneShotDecompressPlugin");
  const auto unsized = reporter.medians.find("OneShotDecompressZlibUnsized");
  if (plugin != reporter.medians.end() && unsized != reporter.medians.end())
    std::printf("  %-18s %.3f  (against zlib not told the output size)\n", "OneShotDecompress",
                unsized->second / plugin->second);
  benchmark::Shutdown();
  return 0;
}

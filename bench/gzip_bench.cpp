// GZipFileKVR through the host: in-memory images written and read back (each
// against zlib's gzip layer alone), and
// byte-at-a-time reading (ReadByte's look-ahead path against Read(1)).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>

#include <cstdint>
#include <random>
#include <string>

#include "host/Host.h"

#include <unistd.h>

namespace {

xhost::Host& SharedHost() {
  static xhost::Host* host = [] {
    auto* h = new xhost::Host();
    h->Load(KVR_PLUGIN_PATH);
    return h;
  }();
  return *host;
}

// Text with some random bytes, fixed seed: compresses about 3:1.
std::string SampleData(size_t size) {
  std::mt19937 rng(42);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 32 && s.size() < size; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      const std::string line = "record " + std::to_string(rng() % 100000) + " of the benchmark data\n";
      s.append(line, 0, size - s.size());
    }
  }
  return s;
}

std::string MakeImage(xhost::Host& h, const std::string& data) {
  xhost::Obj gz = h.New("GZipFileKVR");
  h.Call<bool>(gz, "CreateForString as boolean");
  h.Call<void>(gz, "Write(data as string)", h.Str(data, kEncodingUnknown));
  return h.Call<xhost::Str>(gz, "CloseForString as string").bytes();
}

void BM_ImageWrite(benchmark::State& state) {
  xhost::Host& h = SharedHost();
  const std::string data = SampleData(static_cast<size_t>(state.range(0)));
  xhost::Obj block = h.MemoryBlock(data);
  xhost::Obj gz = h.New("GZipFileKVR");
  for (auto _ : state) {
    h.Call<bool>(gz, "CreateForString as boolean");
    h.Call<void>(gz, "Write(data as Memoryblock)", block);
    benchmark::DoNotOptimize(h.Call<xhost::Str>(gz, "CloseForString as string"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ImageWrite)->Arg(64 << 10)->Arg(16 << 20);

// The same on one thread (CompressionThreads 1): what the blocks cost or
// save on a single core.
void BM_ImageWriteOneThread(benchmark::State& state) {
  xhost::Host& h = SharedHost();
  xhost::Obj settings = h.New("GZipFileKVR");
  h.Set(settings, "CompressionThreads", int64_t{1});
  BM_ImageWrite(state);
  h.Set(settings, "CompressionThreads", int64_t{0});
}
BENCHMARK(BM_ImageWriteOneThread)->Arg(64 << 10)->Arg(16 << 20);

// The same work on zlib's gzip layer alone, with the same buffer size: the
// baseline for BM_ImageWrite.
void BM_ZlibOnlyImageWrite(benchmark::State& state) {
  const std::string data = SampleData(static_cast<size_t>(state.range(0)));
  std::string image;
  for (auto _ : state) {
    FILE* f = std::tmpfile();
    gzFile gz = gzdopen(dup(fileno(f)), "wb");
    gzbuffer(gz, 131072);
    gzwrite(gz, data.data(), static_cast<unsigned>(data.size()));
    gzclose(gz);
    std::fseek(f, 0, SEEK_END);
    image.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    benchmark::DoNotOptimize(std::fread(image.data(), 1, image.size(), f));
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibOnlyImageWrite)->Arg(64 << 10)->Arg(16 << 20);

void BM_ImageRead(benchmark::State& state) {
  xhost::Host& h = SharedHost();
  const std::string data = SampleData(static_cast<size_t>(state.range(0)));
  xhost::Str image = h.Str(MakeImage(h, data), kEncodingUnknown);
  xhost::Obj gz = h.New("GZipFileKVR");
  for (auto _ : state) {
    h.Call<bool>(gz, "OpenString(data as string) as boolean", image);
    benchmark::DoNotOptimize(h.Call<xhost::Str>(gz, "Read(ByteCount as Int64) as string", state.range(0)));
    h.Call<void>(gz, "Close");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ImageRead)->Arg(64 << 10)->Arg(16 << 20);

// The same read on zlib's gzip layer alone, which streams: the baseline for
// BM_ImageRead, whose images are decoded whole when they are opened.
void BM_ZlibOnlyImageRead(benchmark::State& state) {
  xhost::Host& h = SharedHost();
  const std::string data = SampleData(static_cast<size_t>(state.range(0)));
  const std::string image = MakeImage(h, data);
  std::string back(data.size(), '\0');
  for (auto _ : state) {
    FILE* f = std::tmpfile();
    std::fwrite(image.data(), 1, image.size(), f);
    std::fseek(f, 0, SEEK_SET);
    gzFile gz = gzdopen(dup(fileno(f)), "rb");
    gzbuffer(gz, 131072);
    benchmark::DoNotOptimize(gzread(gz, back.data(), static_cast<unsigned>(back.size())));
    gzclose(gz);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibOnlyImageRead)->Arg(64 << 10)->Arg(16 << 20);

// One byte per call: ReadByte takes it from the layer's look-ahead buffer;
// Read(1) allocates a buffer, calls the layer and builds a string each time.
void BM_ReadByte(benchmark::State& state) {
  xhost::Host& h = SharedHost();
  xhost::Str image = h.Str(MakeImage(h, SampleData(1 << 20)), kEncodingUnknown);
  xhost::Obj gz = h.New("GZipFileKVR");
  h.Call<bool>(gz, "OpenString(data as string) as boolean", image);
  for (auto _ : state) {
    if (h.Call<int64_t>(gz, "ReadByte as integer") < 0) h.Call<void>(gz, "Rewind");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadByte);

void BM_ReadOneByteWithRead(benchmark::State& state) {
  xhost::Host& h = SharedHost();
  xhost::Str image = h.Str(MakeImage(h, SampleData(1 << 20)), kEncodingUnknown);
  xhost::Obj gz = h.New("GZipFileKVR");
  h.Call<bool>(gz, "OpenString(data as string) as boolean", image);
  for (auto _ : state) {
    if (h.Call<xhost::Str>(gz, "Read(ByteCount as Int64) as string", int64_t{1}).bytes().empty())
      h.Call<void>(gz, "Rewind");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadOneByteWithRead);

}  // namespace

BENCHMARK_MAIN();

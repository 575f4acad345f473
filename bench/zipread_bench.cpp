// Zip reading through the plugin against the tools and library calls it
// stands beside, on the same archive (2000 small text files and four large
// files, deflated):
//   ExtractFiles                   vs Info-ZIP "unzip -o -q" (wall time)
//   every entry read from a MemoryBlock through UnZipKVR, in pieces and
//   whole                          vs direct minizip calls on the file
//   opening an archive of 70,000 entries (and counting them; and walking
//   every name) from a file and from a MemoryBlock
// The ratios (plugin time / other time) are printed after the run.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/Host.h"
#include "unzip.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kExtract =
    "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean = false, "
    "Password as String = \"\", byref ErrorMessage as String) as boolean";
constexpr int64_t kChunk = 65536;

struct Setup {
  fs::path dir;
  fs::path archive;
  std::string bytes;
  uint64_t dataBytes = 0;
  xhost::Host host;
  Setup() {
    dir = fs::temp_directory_path() / ("kvr-zipread-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "src" / "small");
    std::mt19937 rng(42);
    const char* words[] = {"zip ", "entry ", "central ", "directory ", "deflate ", "data\n", "local ", "header "};
    auto text = [&](size_t n) {
      std::string s;
      while (s.size() < n) s += words[rng() % 8];
      s.resize(n);
      return s;
    };
    for (int i = 0; i < 2000; ++i) {
      std::string s = text(500 + rng() % 4000);
      dataBytes += s.size();
      std::ofstream(dir / "src" / "small" / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << s;
    }
    for (int i = 0; i < 4; ++i) {
      std::string s = text(8 << 20);
      for (size_t j = 0; j < s.size(); j += 7) s[j] = static_cast<char>(rng());  // less compressible
      dataBytes += s.size();
      std::ofstream(dir / "src" / ("large" + std::to_string(i) + ".bin"), std::ios::binary) << s;
    }
    archive = dir / "bench.zip";
    const std::string cmd = "cd '" + (dir / "src").string() + "' && zip -q -r '" + archive.string() + "' .";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    host.Load(KVR_PLUGIN_PATH);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_ExtractFiles(benchmark::State& state) {
  Setup& s = S();
  const fs::path cwd = fs::current_path();
  const fs::path dest = s.dir / "out-plugin";
  for (auto _ : state) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    xhost::Obj reader = s.host.New("UnZipKVR", "Constructor(file as folderitem)", s.host.Folder(s.archive.string()));
    xhost::Str message;
    const bool ok = s.host.Call<bool>(reader, kExtract, s.host.Folder(dest.string()), false, true, "", &message);
    if (!ok) state.SkipWithError(message.bytes().c_str());
  }
  fs::current_path(cwd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.dataBytes));
}
BENCHMARK(BM_ExtractFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_InfoZipUnzip(benchmark::State& state) {
  Setup& s = S();
  const fs::path dest = s.dir / "out-unzip";
  for (auto _ : state) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    const std::string cmd = "unzip -o -q '" + s.archive.string() + "' -d '" + dest.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.dataBytes));
}
BENCHMARK(BM_InfoZipUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Reads every entry of the archive in `block`, in pieces of kChunk or, with
// `whole`, each in one ReadCurrentFile of its UncompressedSize (which
// decodes it in one step); answers the bytes delivered.
uint64_t ReadEveryEntry(xhost::Host& h, const xhost::Obj& block, bool whole) {
  xhost::Obj reader = h.New("UnZipKVR", "Constructor(data as memoryblock)", block);
  uint64_t total = 0;
  h.Call<void>(reader, "GoToFirstFile");
  do {
    int64_t request = kChunk;
    if (whole) {
      xhost::Obj info = h.Call<xhost::Obj>(reader, "FileInfo as UnZipFileInfoKVR");
      request = std::max(static_cast<int64_t>(h.Get<uint64_t>(info, "UncompressedSize")), kChunk);
    }
    h.Call<void>(reader, "OpenCurrentFile");
    while (h.Call<xhost::Str>(reader, "ReadCurrentFile(size as integer) as string", request)) {
    }
    // The bytes delivered, without copying the pieces out of the host.
    total += h.Call<uint64_t>(reader, "Position as UInt64");
    h.Call<void>(reader, "CloseCurrentFile");
    h.Call<void>(reader, "GoToNextFile");
  } while (h.Get<int64_t>(reader, "Lasterror") == 0);
  h.Call<void>(reader, "Close");
  return total;
}

void BM_ReadAllFromMemoryBlock(benchmark::State& state) {
  Setup& s = S();
  xhost::Obj block = s.host.MemoryBlock(s.bytes);
  const bool whole = state.range(0) != 0;
  for (auto _ : state)
    if (ReadEveryEntry(s.host, block, whole) != s.dataBytes) state.SkipWithError("wrong byte count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.dataBytes));
}
// 0: pieces of 64 KiB, through zlib's streaming inflate; 1: each entry whole.
BENCHMARK(BM_ReadAllFromMemoryBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadAllDirectMinizip(benchmark::State& state) {
  Setup& s = S();
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    unzFile f = unzOpen64(s.archive.c_str());
    uint64_t total = 0;
    int err = unzGoToFirstFile(f);
    while (err == UNZ_OK) {
      unzOpenCurrentFile(f);
      for (;;) {
        const int n = unzReadCurrentFile(f, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
      }
      unzCloseCurrentFile(f);
      err = unzGoToNextFile(f);
    }
    unzClose(f);
    if (total != s.dataBytes) state.SkipWithError("wrong byte count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.dataBytes));
}
BENCHMARK(BM_ReadAllDirectMinizip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// An archive of 70,000 empty entries, made by Python's zipfile.
struct ManyEntries {
  fs::path archive;
  std::string bytes;
  ManyEntries() {
    archive = S().dir / "many.zip";
    const std::string cmd = "python3 -c 'import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1], \"w\")\n"
                            "for i in range(70000): z.writestr(\"dir/entry%05d.txt\" % i, b\"\")\nz.close()' '" +
                            archive.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
};

ManyEntries& M() {
  static ManyEntries m;
  return m;
}

// state.range(0): 0 opens the file, 1 the bytes in a MemoryBlock;
// state.range(1): 0 asks for the count only, 1 walks every name too.
void BM_OpenManyEntries(benchmark::State& state) {
  Setup& s = S();
  ManyEntries& m = M();
  xhost::Obj block = s.host.MemoryBlock(m.bytes);
  for (auto _ : state) {
    xhost::Obj reader = state.range(0) == 0
                            ? s.host.New("UnZipKVR", "Constructor(file as folderitem)", s.host.Folder(m.archive.string()))
                            : s.host.New("UnZipKVR", "Constructor(data as memoryblock)", block);
    uint64_t count = s.host.Call<uint64_t>(reader, "Count as UInt64");
    if (count != 70000) state.SkipWithError("wrong entry count");
    if (state.range(1) == 1) {
      uint64_t names = 0;
      for (s.host.Call<void>(reader, "GoToFirstFile"); s.host.Get<int64_t>(reader, "Lasterror") == 0;
           s.host.Call<void>(reader, "GoToNextFile"))
        names += s.host.Call<xhost::Str>(reader, "FileName as string") ? 1 : 0;
      if (names != 70000) state.SkipWithError("wrong name count");
    }
    s.host.Call<void>(reader, "Close");
  }
}
BENCHMARK(BM_OpenManyEntries)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps each benchmark's mean wall time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  S();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    auto ia = reporter.times.find(a), ib = reporter.times.find(b);
    if (ia == reporter.times.end() || ib == reporter.times.end() || ib->second <= 0) return;
    std::printf("ratio %s / %s = %.2f\n", a, b, ia->second / ib->second);
  };
  ratio("BM_ExtractFiles/iterations:5/real_time", "BM_InfoZipUnzip/iterations:5/real_time");
  ratio("BM_ReadAllFromMemoryBlock/0/iterations:5/real_time", "BM_ReadAllDirectMinizip/iterations:5/real_time");
  ratio("BM_ReadAllFromMemoryBlock/1/iterations:5/real_time", "BM_ReadAllDirectMinizip/iterations:5/real_time");
  benchmark::Shutdown();
  return 0;
}

// Zip writing through the plugin against the libraries and tools it stands
// beside, on the same data and the same machine:
//   ZipKVR entry by entry  vs  the same calls made to minizip directly;
//   one large entry through ZipKVR.Write, on one thread and on all of them,
//     vs  minizip's own deflate of it;
//   ZipKVR.CompressFiles   vs  Info-ZIP "zip -9 -q" on the same file tree,
//     with CompressionThreads 1;
//   ZipKVR.CompressFiles   vs  7-Zip "7z a -tzip -mx=9" (when installed), both
//     on every processor.
// After the runs the ratio of each pair's wall times (plugin / reference) is
// printed; 1.00 or less means the plugin is no slower.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/Host.h"
#include "zip.h"

namespace {

namespace fs = std::filesystem;

// Times the same zip jobs done by the plugin and by a reference, then prints the ratio of their
// wall times. Data() generates a file tree under a per-process temporary directory and keeps the
// contents in memory; the benchmarks write their archives into that directory, so one cleanup at
// exit removes everything. Inputs are prepared before each timed loop, and both sides of a pair
// use the same data and level. RatioReporter collects the times by benchmark name, and main looks
// them up by those names, so the registrations and main's suffix list must agree.
constexpr const char* kCtor = "Constructor(file as folderitem, append as integer = 0)";
constexpr const char* kCreate1 =
    "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string = \"\", "
    "ExtraGlobal as string = \"\", Comment as String = \"\", CompressionMethod as integer = 8, "
    "Level as Integer = 9, Zip64 as boolean = false)";
constexpr const char* kCompress =
    "CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
    "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
    "byref ErrorMessage as string) as Integer";

// The plugin is loaded on the first call only. The host is never deleted, so its destructor does
// not run at exit.
xhost::Host& SharedHost() {
  static xhost::Host* host = [] {
    auto* h = new xhost::Host();
    h->Load(KVR_PLUGIN_PATH);
    return h;
  }();
  return *host;
}

// Compressible text with a fixed seed.
std::string Text(size_t n, uint32_t seed) {
  std::string s;
  // A piece has at most 5 + 3 + 1 = 9 characters, so the text overshoots n by 8 at most and never
  // outgrows this reserve.
  s.reserve(n + 16);
  uint32_t x = seed;
  while (s.size() < n) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same text on every run. Seed 0
    // makes x 12345: x >> 16 is 0 and (x >> 8) & 7 is 48 & 7 = 0, so the text starts with "token0"
    // and a newline. About one token in eight ends a line.
    x = x * 1103515245u + 12345u;
    s += "token" + std::to_string((x >> 16) % 251) + ((x >> 8) & 7 ? " " : "\n");
  }
  s.resize(n);
  return s;
}

// The data set: many small files and a few large ones.
struct DataSet {
  fs::path root;
  std::vector<std::string> names;
  std::vector<std::string> contents;
};

const DataSet& Data() {
  static DataSet* d = [] {
    auto* set = new DataSet;
    // The process id keeps two runs at the same time out of each other's directory.
    set->root = fs::temp_directory_path() / ("kvr-zipwrite-bench-" + std::to_string(getpid()));
    fs::create_directories(set->root / "tree" / "small");
    for (int i = 0; i < 400; ++i) {
      set->names.push_back("small/file" + std::to_string(i) + ".txt");
      // Sizes run from 2000 to 4999 bytes: i = 100 gives 2000 + 3700 % 3000 = 2700. The seeds 0 to
      // 399 here and 1000 to 1002 below differ, so no two files are made from the same seed.
      set->contents.push_back(Text(2000 + (i * 37) % 3000, static_cast<uint32_t>(i)));
    }
    for (int i = 0; i < 3; ++i) {
      set->names.push_back("large" + std::to_string(i) + ".txt");
      set->contents.push_back(Text(2u << 20, 1000u + static_cast<uint32_t>(i)));
    }
    for (size_t i = 0; i < set->names.size(); ++i) {
      // The stream closes at the end of each pass, so the files are complete before a tool reads
      // them.
      std::ofstream out(set->root / "tree" / set->names[i], std::ios::binary);
      out.write(set->contents[i].data(), static_cast<std::streamsize>(set->contents[i].size()));
    }
    // By the time this runs, d is set and Data() just returns it. The error_code form keeps a
    // failed removal from throwing, which would end the process from inside an exit handler.
    std::atexit([] { std::error_code ec; fs::remove_all(Data().root, ec); });
    return set;
  }();
  return *d;
}

// The host strings are made before the loop, so converting the data is not timed. Method 8 and
// level 6 match the Z_DEFLATED and 6 given to minizip in MinizipEntries.
void ZipKVREntries(benchmark::State& state) {
  const DataSet& d = Data();
  xhost::Host& h = SharedHost();
  const fs::path out = d.root / "kvr.zip";
  std::vector<xhost::Str> names, contents;
  for (size_t i = 0; i < d.names.size(); ++i) {
    names.push_back(h.Str(d.names[i]));
    contents.push_back(h.Str(d.contents[i]));
  }
  xhost::Obj folder = h.Folder(out.string());
  for (auto _ : state) {
    xhost::Obj z = h.New("ZipKVR", kCtor, folder, int64_t{0});
    for (size_t i = 0; i < names.size(); ++i) {
      h.Call<void>(z, kCreate1, names[i], nullptr, "", "", "", int64_t{8}, int64_t{6}, false);
      h.Call<void>(z, "Write(data as string)", contents[i]);
      h.Call<void>(z, "CloseFile");
    }
    h.Call<void>(z, "Close(GlobalComment as string=\"\")");
    if (h.Get<int64_t>(z, "Lasterror") != 0) state.SkipWithError("ZipKVR failed");
  }
}

void MinizipEntries(benchmark::State& state) {
  const DataSet& d = Data();
  const fs::path out = d.root / "minizip.zip";
  for (auto _ : state) {
    zipFile zf = zipOpen64(out.c_str(), APPEND_STATUS_CREATE);
    // A failed open sets err, which skips the entry loop; any later error ends that loop at its
    // next test.
    int err = zf ? ZIP_OK : ZIP_ERRNO;
    for (size_t i = 0; err == ZIP_OK && i < d.names.size(); ++i) {
      zip_fileinfo info{};
      err = zipOpenNewFileInZip64(zf, d.names[i].c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
      if (err == ZIP_OK)
        err = zipWriteInFileInZip(zf, d.contents[i].data(), static_cast<unsigned>(d.contents[i].size()));
      if (err == ZIP_OK) err = zipCloseFileInZip(zf);
    }
    // Runs after a failed entry too, so the handle is released. A good close leaves an earlier
    // error in err.
    if (zf && zipClose(zf, nullptr) != ZIP_OK) err = ZIP_ERRNO;
    if (err != ZIP_OK) state.SkipWithError("minizip failed");
  }
}

// One large entry (32 MiB of text, level 6) written through ZipKVR.Write in
// pieces of 1 MiB, as kvr zip writes a large file. The argument is
// CompressionThreads: 1 deflates on the calling thread only, 0 on one
// thread per processor.
const std::string& LargeEntry() {
  static const std::string* data = new std::string(Text(32u << 20, 77));
  return *data;
}

void ZipKVRLargeEntry(benchmark::State& state) {
  xhost::Host& h = SharedHost();
  // Set on a temporary object, so the loop depends on the setting being shared by the class. It is
  // not put back afterwards: the value of the last run stays in force.
  h.Set(h.New("ZipKVR"), "CompressionThreads", static_cast<int64_t>(state.range(0)));
  const std::string& data = LargeEntry();
  std::vector<xhost::Str> pieces;
  // 32 MiB makes 32 pieces, the same cuts that MinizipLargeEntry uses.
  for (size_t at = 0; at < data.size(); at += 1u << 20) pieces.push_back(h.Str(data.substr(at, 1u << 20)));
  xhost::Obj folder = h.Folder((Data().root / "large.zip").string());
  xhost::Str name = h.Str("large.txt");
  for (auto _ : state) {
    xhost::Obj z = h.New("ZipKVR", kCtor, folder, int64_t{0});
    h.Call<void>(z, kCreate1, name, nullptr, "", "", "", int64_t{8}, int64_t{6}, false);
    for (const xhost::Str& piece : pieces) h.Call<void>(z, "Write(data as string)", piece);
    // Close is called with the entry still open; there is no CloseFile before it, so finishing the
    // entry is part of this call.
    h.Call<void>(z, "Close(GlobalComment as string=\"\")");
    if (h.Get<int64_t>(z, "Lasterror") != 0) state.SkipWithError("ZipKVR failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The same entry through minizip's own deflate, as ZipKVR.Write made it
// before it deflated in blocks.
void MinizipLargeEntry(benchmark::State& state) {
  const std::string& data = LargeEntry();
  const fs::path out = Data().root / "minizip-large.zip";
  for (auto _ : state) {
    zipFile zf = zipOpen64(out.c_str(), APPEND_STATUS_CREATE);
    zip_fileinfo info{};
    int err = zf ? zipOpenNewFileInZip64(zf, "large.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0)
                 : ZIP_ERRNO;
    for (size_t at = 0; err == ZIP_OK && at < data.size(); at += 1u << 20)
      err = zipWriteInFileInZip(zf, data.data() + at, static_cast<unsigned>(std::min<size_t>(1u << 20, data.size() - at)));
    if (err == ZIP_OK) err = zipCloseFileInZip(zf);
    if (zf && zipClose(zf, nullptr) != ZIP_OK) err = ZIP_ERRNO;
    if (err != ZIP_OK) state.SkipWithError("minizip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The argument is CompressionThreads: 1 deflates on the calling thread
// only, 0 on one thread per processor.
void CompressFilesTree(benchmark::State& state) {
  const DataSet& d = Data();
  xhost::Host& h = SharedHost();
  h.Set(h.New("ZipKVR"), "CompressionThreads", static_cast<int64_t>(state.range(0)));
  const fs::path cwd = fs::current_path();
  xhost::Obj list = h.StringArray(d.names);
  xhost::Obj zip = h.Folder((d.root / "batch.zip").string());
  xhost::Obj src = h.Folder((d.root / "tree").string());
  for (auto _ : state) {
    xhost::Str message;
    // Overwrite is 1 because batch.zip from the previous iteration is still there. Level 9 matches
    // the -9 and -mx=9 of the two tools.
    const int64_t r = h.CallShared<int64_t>("ZipKVR", kCompress, zip, src, list, int64_t{1}, h.Str(""),
                                            int64_t{9}, &message);
    if (r != 0) state.SkipWithError(("CompressFiles failed: " + message.bytes()).c_str());
  }
  // Puts the working directory back, whatever the calls did to it.
  fs::current_path(cwd);
}

void InfoZipTree(benchmark::State& state) {
  const DataSet& d = Data();
  std::string list;
  for (const std::string& n : d.names) list += " " + n;
  // The old archive is removed first because zip would otherwise update it instead of building a
  // new one. The cd happens in the child shell and leaves this process where it was. Starting the
  // shell and the rm count in the measured time.
  const std::string command = "cd '" + (d.root / "tree").string() + "' && rm -f ../infozip.zip && zip -9 -q -X ../infozip.zip" + list;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
  }
}

void SevenZipTree(benchmark::State& state) {
  // Without 7z the run is marked as an error before its loop starts, so no time is stored and main
  // prints no ratio for it.
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) {
    state.SkipWithError("7z is not installed");
    return;
  }
  const DataSet& d = Data();
  std::string list;
  for (const std::string& n : d.names) list += " " + n;
  const std::string command = "cd '" + (d.root / "tree").string() +
                              "' && rm -f ../7z.zip && 7z a -bd -bso0 -tzip -mx=9 ../7z.zip" + list;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("7z failed");
  }
}

// Wall time is needed because the work may be done on other threads or in child processes, which
// this thread's CPU time leaves out. MinTime and Iterations become part of the reported name, so a
// new value here needs its suffix in main.
BENCHMARK(ZipKVREntries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(MinizipEntries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ZipKVRLargeEntry)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(MinizipLargeEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(CompressFilesTree)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(InfoZipTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SevenZipTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Remembers each benchmark's wall time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs) {
    auto find = [&](const char* name) {
      // Turns a short name into the reported one: "ZipKVRLargeEntry/1" is found as
      // "ZipKVRLargeEntry/1/iterations:5/real_time".
      for (const char* suffix : {"/min_time:2.000/real_time", "/iterations:3/real_time", "/iterations:5/real_time"}) {
        auto it = reporter.times.find(std::string(name) + suffix);
        if (it != reporter.times.end()) return it;
      }
      return reporter.times.end();
    };
    auto a = find(ours);
    auto b = find(theirs);
    // A pair with one side filtered out or failed is passed over silently. With 150 ms against 100
    // ms the line shows 1.500.
    if (a != reporter.times.end() && b != reporter.times.end())
      std::printf("ratio %s / %s = %.3f\n", ours, theirs, a->second / b->second);
  };
  ratio("ZipKVREntries", "MinizipEntries");
  ratio("ZipKVRLargeEntry/1", "MinizipLargeEntry");
  ratio("ZipKVRLargeEntry/0", "MinizipLargeEntry");
  ratio("CompressFilesTree/1", "InfoZipTree");
  ratio("CompressFilesTree/0", "SevenZipTree");
  benchmark::Shutdown();
  return 0;
}

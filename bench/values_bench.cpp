// What the values layer costs inside a host call: the narrow renditions of
// a pure-ASCII path (the source's own bytes) against one that needs the
// host's conversion, and MakeHostString's ASCII scan over large data.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "host/Host.h"
#include "plugin/HostAPI.h"
#include "plugin/HostText.h"
#include "plugin/HostValues.h"

namespace {

// Registers a small class with a test host in this same process and times calls to its three
// methods. Bench loads BenchMain, which fills gClass and registers it, then creates the one object
// that receives the calls. B() builds this once and each benchmark makes its host string before
// its loop, so the loops time only the calls. Both lengths are asked of one HostText, so a single
// call covers two renditions of the same string.
RBInteger NarrowLength(HostObject, HostString s) {
  plugin::HostText t(s);
  return t.Latin1Length() + t.UTF8Length();
}
RBInteger WideLength(HostObject, HostString s) {
  plugin::HostText t(s);
  return t.UTF16Length();
}
// The answer is only whether a string was made, so the new string stays inside the call and is not
// handed back to the benchmark.
RBInteger Rebuild(HostObject, HostString s, RBInteger enc) {
  plugin::HostBytes b(s);
  plugin::StringRef made =
      plugin::StringRef::Adopt(plugin::MakeHostString(b.data(), b.length(), static_cast<TextEncodingId>(enc)));
  return made ? 1 : 0;
}

// The benchmarks repeat these signature strings in their Call lines; change both together.
MethodDefinition gMethods[] = {
    {reinterpret_cast<HostProc>(&NarrowLength), nullptr, "NarrowLength(s as string) as integer", 4},
    {reinterpret_cast<HostProc>(&WideLength), nullptr, "WideLength(s as string) as integer", 4},
    {reinterpret_cast<HostProc>(&Rebuild), nullptr, "Rebuild(s as string, enc as integer) as integer", 4},
};
ClassDefinition gClass;

extern "C" void BenchMain(HostResolver resolve) {
  plugin::UseResolver(resolve);
  plugin::gPlugin.hostVersion = reinterpret_cast<double (*)()>(resolve("REALGetRBVersion"))();
  gClass = ClassDefinition{};
  gClass.version = 13;
  gClass.name = "ValuesBench";
  gClass.dataSize = 8;
  gClass.methods = gMethods;
  // Counted from the table, so a method added to gMethods is registered too.
  gClass.methodCount = std::size(gMethods);
  reinterpret_cast<void (*)(ClassDefinition*)>(resolve("PluginRegisterClass"))(&gClass);
}

struct Bench {
  Bench() {
    // Must come before New, because BenchMain registers the class that New asks for.
    host.LoadInProcess(&BenchMain);
    probe = host.New("ValuesBench");
  }
  xhost::Host host;
  xhost::Obj probe;
};
Bench& B() {
  static auto* b = new Bench();
  return *b;
}

// A 200-byte path, all ASCII or with one accented letter.
std::string Path(bool ascii) {
  std::string p = "/home/user/projects/archive/" + std::string(160, 'a') + "/file.txt";
  // The ASCII path has 28 + 160 + 9 = 197 bytes. Position 30 lies in the run of a's, and two UTF-8
  // bytes replace one, giving 198.
  if (!ascii) p.replace(30, 1, "\xC3\xA9");
  return p;
}

void BM_NarrowRenditions(benchmark::State& state) {
  Bench& b = B();
  xhost::Str s = b.host.Str(Path(state.range(0) != 0), kEncodingUTF8);
  for (auto _ : state)
    benchmark::DoNotOptimize(b.host.Call<int64_t>(b.probe, "NarrowLength(s as string) as integer", s));
  state.SetLabel(state.range(0) ? "ascii" : "accented");
}
BENCHMARK(BM_NarrowRenditions)->Arg(1)->Arg(0);

void BM_WideRendition(benchmark::State& state) {
  Bench& b = B();
  xhost::Str s = b.host.Str(Path(state.range(0) != 0), kEncodingUTF8);
  for (auto _ : state)
    benchmark::DoNotOptimize(b.host.Call<int64_t>(b.probe, "WideLength(s as string) as integer", s));
  state.SetLabel(state.range(0) ? "ascii" : "accented");
}
BENCHMARK(BM_WideRendition)->Arg(1)->Arg(0);

void BM_MakeHostStringAsciiScan(benchmark::State& state) {
  Bench& b = B();
  xhost::Str s = b.host.Str(std::string(static_cast<size_t>(state.range(0)), 'x'), kEncodingUnknown);
  for (auto _ : state)
    benchmark::DoNotOptimize(b.host.Call<int64_t>(b.probe, "Rebuild(s as string, enc as integer) as integer", s,
                                                  int64_t{kEncodingUnknown}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MakeHostStringAsciiScan)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();

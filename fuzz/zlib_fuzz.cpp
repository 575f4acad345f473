// Decompressing a zlib stream the user did not make: one shot, and piece by
// piece with fuzzer-chosen piece and buffer sizes; and compressing the same
// bytes piece by piece at a fuzzer-chosen level, with flushes, which must
// inflate back to them. The work per input is
// bounded so that the fuzzer runs fast: buffers of at least 1 KiB, pieces of
// at least 256 bytes, at most kMaxSteps steps and kMaxOutput bytes.

#include "fuzz/FuzzHost.h"

namespace {
constexpr int kMaxSteps = 2048;
constexpr int64_t kMaxOutput = int64_t{4} << 20;

// Compresses `data` in pieces with ZLibCompressKVR (a flush after the pieces
// whose bit in `flushes` is set) and checks that it inflates back whole.
void Compress(xhost::Host& h, std::string_view data, int64_t bufferSize, uint32_t piece, int64_t level,
              uint32_t flushes) {
  xhost::Obj c = h.New("ZLibCompressKVR", "Constructor(BufferSize as integer=20000)", bufferSize);
  h.Call<void>(c, "InitZip(level as integer)", level);
  if (h.Get<int64_t>(c, "Error") != 0) {
    if (level >= -1 && level <= 9) std::abort();  // a level zlib takes was refused
    return;
  }
  std::string packed;
  int steps = 0;
  auto drain = [&] {
    packed += h.Call<xhost::Str>(c, "GetOutput as string").bytes();
    return ++steps < kMaxSteps;
  };
  for (size_t at = 0, n = 0; at < data.size(); at += piece, ++n) {
    if (!h.Call<bool>(c, "SetInput(data as string) as boolean", h.Str(std::string(data.substr(at, piece)), kEncodingUnknown)))
      return;
    const bool flush = (flushes >> (n % 16)) & 1;
    do {
      h.Call<void>(c, "ProcessZip(Flush as boolean=false)", flush);
      if (h.Get<int64_t>(c, "Error") != 0 && h.Get<int64_t>(c, "Error") != -5) std::abort();
      if (!drain()) return;
    } while (h.Call<int64_t>(c, "InputAvail as integer") > 0 || h.Call<int64_t>(c, "OutputSize as integer") > 0);
  }
  for (;;) {
    h.Call<void>(c, "ProcessFinish");
    const int64_t status = h.Get<int64_t>(c, "Error");
    if (!drain()) return;
    if (status == 1) break;
    if (status != 0 && status != -5) std::abort();
  }
  h.Call<void>(c, "EndZip");
  int64_t error = 0;
  xhost::Str back = h.CallGlobal<xhost::Str>(
      "DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
      h.Str(packed, kEncodingUnknown), static_cast<int64_t>(data.size()), &error);
  if (error != 0 || back.bytes() != data) {
    std::fprintf(stderr, "compressed at level %d, %zu bytes inflate back as %zu (error %d)\n", int(level),
                 data.size(), back.bytes().size(), int(error));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xhost::Host& h = kvrfuzz::SharedHost();
  kvrfuzz::Input in(data, size);
  int64_t bufferSize = 1024 + in.Take(65536);
  uint32_t piece = 256 + in.Take(8192);
  int64_t level = static_cast<int64_t>(in.Take(12)) - 1;
  uint32_t flushes = in.Take(65536);
  std::string_view stream = in.Rest();
  try {
    int64_t error = 0;
    h.CallGlobal<xhost::Str>("DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
                             h.Str(std::string(stream), kEncodingUnknown), int64_t{0}, &error);

    xhost::Obj z = h.New("ZLibDecompressKVR", "Constructor(BufferSize as integer=20000)", bufferSize);
    h.Call<void>(z, "InitZip");
    size_t at = 0;
    int64_t produced = 0;
    bool more = true;
    int steps = 0;
    while (more && at <= stream.size() && steps < kMaxSteps) {
      std::string_view chunk = stream.substr(at, piece);
      at += piece;
      if (!h.Call<bool>(z, "SetInput(data as string) as boolean", h.Str(std::string(chunk), kEncodingUnknown))) break;
      for (; steps < kMaxSteps; ++steps) {
        h.Call<void>(z, "ProcessZip(Flush as boolean=false)", false);
        int64_t status = h.Get<int64_t>(z, "Error");
        xhost::Str out = h.Call<xhost::Str>(z, "GetOutput as string");
        produced += static_cast<int64_t>(out.bytes().size());
        if (status != 0 || produced > kMaxOutput) {
          more = false;
          break;
        }
        if (h.Call<int64_t>(z, "InputAvail as integer") == 0) break;
      }
    }
    h.Get<uint32_t>(z, "CRC");
    h.Get<xhost::Str>(z, "ErrorMessage");
    h.Call<void>(z, "EndZip");
    h.Call<void>(z, "Close");
    h.Call<void>(z, "ProcessZip(Flush as boolean=false)", false);

    Compress(h, stream, bufferSize, piece, level, flushes);
  } catch (const xhost::HostException&) {
  }
  kvrfuzz::CheckLedger(h);
  return 0;
}

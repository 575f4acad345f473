// Decompressing a zlib stream the user did not make: one shot, and piece by
// piece with fuzzer-chosen piece and buffer sizes. The work per input is
// bounded so that the fuzzer runs fast: buffers of at least 1 KiB, pieces of
// at least 256 bytes, at most kMaxSteps steps and kMaxOutput bytes.

#include "fuzz/FuzzHost.h"

namespace {
constexpr int kMaxSteps = 2048;
constexpr int64_t kMaxOutput = int64_t{4} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xhost::Host& h = kvrfuzz::SharedHost();
  kvrfuzz::Input in(data, size);
  int64_t bufferSize = 1024 + in.Take(65536);
  uint32_t piece = 256 + in.Take(8192);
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
  } catch (const xhost::HostException&) {
  }
  kvrfuzz::CheckLedger(h);
  return 0;
}

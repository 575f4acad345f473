// Reading an in-memory gzip image the user did not make: reads of
// fuzzer-chosen sizes, single bytes, seeks and rewinds, 8 MiB at most.

#include "fuzz/FuzzHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xhost::Host& h = kvrfuzz::SharedHost();
  kvrfuzz::Input in(data, size);
  uint32_t ops[8];
  // All eight are drawn before Rest(), which leaves the remaining input as the image.
  for (auto& op : ops) op = in.Take(4096);
  std::string image(in.Rest());
  try {
    xhost::Obj g = h.New("GZipFileKVR");
    if (h.Call<bool>(g, "OpenString(data as string) as boolean", h.Str(image, kEncodingUnknown))) {
      int64_t total = 0;
      // The total is tested between rounds, not between reads, so a round begun just under 8 MiB
      // still runs all eight operations.
      for (int round = 0; round < 4 && total < (int64_t{8} << 20); ++round) {
        for (uint32_t op : ops) {
          // The remainder picks the action and the whole value is its operand: 8 reads 512 bytes,
          // 9 reads one byte, 10 seeks to position 10, 11 rewinds.
          switch (op % 4) {
            case 0: {
              xhost::Str s = h.Call<xhost::Str>(g, "Read(ByteCount as Int64) as string", int64_t{op * 64});
              total += static_cast<int64_t>(s.bytes().size());
              break;
            }
            case 1:
              h.Call<int64_t>(g, "ReadByte as integer");
              break;
            case 2:
              h.Set(g, "Position", int64_t{op});
              h.Get<int64_t>(g, "Position");
              break;
            default:
              h.Call<void>(g, "Rewind");
              break;
          }
          h.Get<bool>(g, "EOF");
        }
      }
      h.Get<bool>(g, "Direct");
      h.Get<xhost::Str>(g, "ErrorMessage");
      h.Get<int64_t>(g, "ErrorCode");
    }
    // Runs even when OpenString returned false.
    h.Call<void>(g, "Close");
  } catch (const xhost::HostException&) {
  }
  kvrfuzz::CheckLedger(h);
  return 0;
}

// Writing archives from fuzzed operations (see ZipWriterOps.h): whatever the
// writer accepted and closed reopens with our reader and holds the same
// entries, names and data.

#include "fuzz/FuzzHost.h"
#include "fuzz/ZipWriterOps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = kvrfuzz::ScratchPath("zipwrite-fuzz.zip");
  xhost::Host& h = kvrfuzz::SharedHost();
  kvrfuzz::Input in(data, size);
  try {
    kvrfuzz::WrittenArchive w = kvrfuzz::WriteArchiveFromOps(h, path, in, false);
    if (w.complete && !w.uncertain) {
      std::string diff = kvrfuzz::CompareWithOurReader(h, path, w);
      if (!diff.empty()) {
        std::fprintf(stderr, "an archive we wrote reads back wrong: %s\n", diff.c_str());
        std::abort();
      }
    }
  } catch (const xhost::HostException&) {
  }
  kvrfuzz::CheckLedger(h);
  return 0;
}

// Writing gzip data from fuzzed operations: a file opened with one of the
// layer's write modes, or an in-memory image; writes of strings, MemoryBlocks
// and single bytes, level and strategy changes, flushes (a finish starts a
// new member) and forward seeks. Whatever was written reads back whole, and
// from positions seeked to, as the bytes written with a seek's gap as zeros.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "fuzz/FuzzHost.h"

namespace {

constexpr int kMaxOps = 32;
constexpr size_t kMaxData = 256 * 1024;  // uncompressed bytes per input

const char* const kModes[] = {"wb", "wb0", "wb1", "wb6", "wb9", "wb1h", "wb9R", "wb4F", "wb5f", "wbT", "ab"};

// What the gzip layer must hold, by its rules: a seek while writing only
// records a gap, which the next write, flush or the close fills with zeros;
// a seek before the data written so far fails and drops a pending gap.
struct Written {
  std::string bytes;     // the uncompressed data, filled gaps included
  int64_t gapTo = -1;    // the position a pending gap reaches; -1: none

  int64_t Position() const { return gapTo >= 0 ? gapTo : static_cast<int64_t>(bytes.size()); }
  void FillGap() {
    if (gapTo < 0) return;
    bytes.resize(static_cast<size_t>(gapTo), '\0');
    gapTo = -1;
  }
  void Add(const std::string& data) {
    FillGap();
    bytes += data;
  }
  void Flushed() { FillGap(); }
  void Seek(int64_t to) {
    gapTo = -1;
    if (to > static_cast<int64_t>(bytes.size())) gapTo = to;
  }
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "gzip writer: %s\n", what.c_str());
  std::abort();
}

// Reads everything from an open reading handle.
std::string ReadAll(xhost::Host& h, const xhost::Obj& g) {
  std::string all;
  for (int i = 0; i < 64; ++i) {
    xhost::Str piece = h.Call<xhost::Str>(g, "Read(ByteCount as Int64) as string", int64_t{1} << 16);
    if (h.Get<int64_t>(g, "Lasterror") != 0) Fail("reading back failed: " + h.Get<xhost::Str>(g, "ErrorMessage").bytes());
    if (piece.bytes().empty()) break;
    all += piece.bytes();
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = kvrfuzz::ScratchPath("gzip-write-fuzz.gz");
  xhost::Host& h = kvrfuzz::SharedHost();
  kvrfuzz::Input in(data, size);
  const uint8_t sink = in.Byte() % (std::size(kModes) + 1);
  const bool inMemory = sink == std::size(kModes);
  const char* mode = inMemory ? "wb" : kModes[sink];
  try {
    xhost::Obj g = h.New("GZipFileKVR");
    bool opened;
    if (inMemory) {
      opened = h.Call<bool>(g, "CreateForString as boolean");
    } else {
      if (std::FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);  // "ab" appends to nothing
      opened = h.Call<bool>(g, "Open(file as folderitem, mode as string) as boolean", h.Folder(path), h.Str(mode));
    }
    if (!opened) Fail(std::string("could not open for writing with ") + mode);
    Written w;
    bool certain = true;
    auto status = [&] { return h.Get<int64_t>(g, "Lasterror"); };
    auto wrote = [&](const std::string& bytes) {
      if (status() != 0) {
        certain = false;
        return;
      }
      if (bytes.empty()) return;
      w.Add(bytes);
    };
    for (int op = 0; op < kMaxOps && !in.Empty(); ++op) {
      switch (in.Byte() % 7) {
        case 0:
        case 1: {
          std::string chunk(in.Bytes(in.Take(4096)));
          for (int times = 1 + in.Byte() % 4; times > 0 && w.bytes.size() + chunk.size() <= kMaxData; --times) {
            h.Call<void>(g, "Write(data as string)", h.Str(chunk, kEncodingUnknown));
            wrote(chunk);
          }
          break;
        }
        case 2: {
          std::string chunk(in.Bytes(in.Take(1024)));
          h.Call<void>(g, "Write(data as Memoryblock)", h.MemoryBlock(chunk));
          wrote(chunk);
          break;
        }
        case 3: {
          const int64_t value = static_cast<int64_t>(in.Take(65536)) - 32768;
          h.Call<void>(g, "WriteByte(data as integer)", value);
          wrote(std::string(1, static_cast<char>(value & 0xFF)));
          break;
        }
        case 4: {
          uint8_t b = in.Byte();
          int64_t level = b % 16 == 0 ? static_cast<int8_t>(b) : b % 11 - 1, strategy = in.Byte() % 5;
          // Whether this writes a pending gap depends on the parameters
          // before it, which the mode string set.
          if (w.gapTo >= 0) certain = false;
          h.Call<void>(g, "SetParameter(level as integer, strategy as integer)", level, strategy);
          if (status() != 0) certain = false;
          break;
        }
        case 5: {
          int64_t flush = static_cast<int64_t>(in.Byte() % 8) - 1;
          h.Call<void>(g, "Flush(flush as integer)", flush);
          if (flush < 0 || flush > 4) {
            if (status() != -2) Fail("a flush value out of range was not refused");
          } else if (status() != 0) {
            certain = false;
          } else {
            w.Flushed();
          }
          break;
        }
        default: {
          const int64_t to = static_cast<int64_t>(w.bytes.size()) + in.Take(8192) - 512;
          h.Set(g, "Position", to);
          w.Seek(to);
          break;
        }
      }
      if (certain && h.Get<int64_t>(g, "Position") != w.Position())
        Fail("Position " + std::to_string(h.Get<int64_t>(g, "Position")) + ", expected " +
             std::to_string(w.Position()));
    }
    w.Flushed();  // the close writes a pending gap
    if (h.Get<int64_t>(g, "ErrorCode") != 0) certain = false;
    std::string image;
    if (inMemory)
      image = h.Call<xhost::Str>(g, "CloseForString as string").bytes();
    else
      h.Call<void>(g, "Close");
    if (status() != 0) certain = false;
    if (certain) {
      xhost::Obj r = h.New("GZipFileKVR");
      bool reopened = inMemory ? h.Call<bool>(r, "OpenString(data as string) as boolean", h.Str(image, kEncodingUnknown))
                           : h.Call<bool>(r, "Open(file as folderitem, mode as string) as boolean", h.Folder(path),
                                          h.Str("rb"));
      if (!reopened) Fail("what was written does not open");
      const std::string whole = ReadAll(h, r);
      const std::string& back = whole;
      if (back != w.bytes)
        Fail("what was written with mode " + std::string(mode) + " reads back as " + std::to_string(back.size()) +
             " bytes, not " + std::to_string(w.bytes.size()) + ", first " + std::to_string(static_cast<int>(back.empty() ? -1 : back[0])));
      // Seeking back and forth in what was written.
      for (int i = 0; i < 2 && !w.bytes.empty(); ++i) {
        const size_t at = in.Take(65536) % w.bytes.size();
        h.Set(r, "Position", static_cast<int64_t>(at));
        xhost::Str piece = h.Call<xhost::Str>(r, "Read(ByteCount as Int64) as string", int64_t{512});
        if (piece.bytes() != whole.substr(at, 512)) Fail("a read after seeking to " + std::to_string(at) + " differs");
      }
      h.Call<void>(r, "Close");
    }
  } catch (const xhost::HostException&) {
  }
  kvrfuzz::CheckLedger(h);
  return 0;
}

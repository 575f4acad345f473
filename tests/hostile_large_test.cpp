// Decompression bombs: inputs of a few MiB that inflate to 10 GiB, read
// through the one-shot method, the streaming decompressor, an in-memory gzip
// image, zip entries and ExtractFiles. Each reading runs in a child process
// that resets its peak resident size (VmHWM) once the input is in place and
// reports the peak afterwards: memory must stay proportional to what the
// caller asked for or what can be returned, never to what the data inflates
// to.
//
// Inputs. Deflate compresses zeros about 1030:1, so 10 GiB of zeros take
// about 10 MiB as one stream; those streams feed the one-shot, streaming
// and gzip cases. The zip case is an archive of ten 1 GiB entries of one
// name, each 1 MiB deflated, so 10 MiB of input gives 10 GiB of entry data
// (entries that share their data are refused before they inflate anything:
// zipread_records_test). The streams are built from one compressed MiB
// repeated: after a full flush deflate starts afresh, so every later MiB
// compresses to the same bytes.

#include <gtest/gtest.h>
#include <zlib.h>

// The measurement needs a child made by fork and the peak size in /proc.
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "plugin/PluginMain.h"
#include "support/PluginTest.h"

namespace {

namespace fs = std::filesystem;
using xhost::Obj;
using xhost::Str;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// Room for the allocator, the host's bookkeeping and (sanitized builds) the
// quarantine of freed blocks.
constexpr int64_t kSlack = kSanitized ? 512 * kMiB : 64 * kMiB;

// A raw deflate stream of `mebibytes` MiB of zeros.
std::string RawZeros(int64_t mebibytes) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(kMiB, '\0');
  auto chunk = [&](int flush, bool input) {
    std::string out(2 * kMiB, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = input ? static_cast<uInt>(kMiB) : 0;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string first = chunk(Z_FULL_FLUSH, true);
  std::string second = chunk(Z_FULL_FLUSH, true);
  std::string third = chunk(Z_FULL_FLUSH, true);
  EXPECT_EQ(second, third) << "a MiB after a full flush must compress to the same bytes";
  std::string stream;
  stream.reserve(first.size() + static_cast<size_t>(mebibytes) * second.size() + 16);
  stream += first;
  for (int64_t i = 1; i < mebibytes; ++i) stream += second;
  stream += chunk(Z_FINISH, false);
  deflateEnd(&z);
  return stream;
}

// Check values of `mebibytes` MiB of zeros.
uLong Crc32OfZeros(int64_t mebibytes) {
  const std::string zeros(kMiB, '\0');
  const uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kMiB));
  uLong crc = 0;
  for (int64_t i = 0; i < mebibytes; ++i) crc = crc32_combine(crc, one, kMiB);
  return crc;
}
uLong Adler32OfZeros(int64_t mebibytes) {
  const std::string zeros(kMiB, '\0');
  const uLong one = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kMiB));
  uLong adler = 1;
  for (int64_t i = 0; i < mebibytes; ++i) adler = adler32_combine(adler, one, kMiB);
  return adler;
}

void PutBig32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}
void PutLittle(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

std::string ZlibZeros(int64_t mebibytes) {
  std::string s = "\x78\xDA";
  s += RawZeros(mebibytes);
  PutBig32(s, static_cast<uint32_t>(Adler32OfZeros(mebibytes)));
  return s;
}

std::string GzipZeros(int64_t mebibytes) {
  std::string s("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03", 10);
  s += RawZeros(mebibytes);
  PutLittle(s, Crc32OfZeros(mebibytes), 4);
  PutLittle(s, static_cast<uint64_t>(mebibytes * kMiB) & 0xFFFFFFFF, 4);
  return s;
}

// `entries` entries "zeros.bin" of `mebibytes` MiB each, one after the
// other.
std::string RepeatedZip(int64_t mebibytes, int entries) {
  const std::string data = RawZeros(mebibytes);
  const uint32_t crc = static_cast<uint32_t>(Crc32OfZeros(mebibytes));
  const uint64_t size = static_cast<uint64_t>(mebibytes * kMiB);
  const std::string name = "zeros.bin";
  std::string z;
  std::vector<uint64_t> offsets;
  for (int i = 0; i < entries; ++i) {
    offsets.push_back(z.size());
    PutLittle(z, 0x04034b50, 4);
    for (uint64_t v : {20, 0, 8, 0, 0}) PutLittle(z, v, 2);  // version, flags, method, time, date
    PutLittle(z, crc, 4);
    PutLittle(z, data.size(), 4);
    PutLittle(z, size, 4);
    PutLittle(z, name.size(), 2);
    PutLittle(z, 0, 2);
    z += name + data;
  }
  const uint64_t cd = z.size();
  for (uint64_t offset : offsets) {
    PutLittle(z, 0x02014b50, 4);
    for (uint64_t v : {20, 20, 0, 8, 0, 0}) PutLittle(z, v, 2);  // made by, needed, flags, method, time, date
    PutLittle(z, crc, 4);
    PutLittle(z, data.size(), 4);
    PutLittle(z, size, 4);
    for (uint64_t v : {uint64_t(name.size()), uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{0}}) PutLittle(z, v, 2);
    PutLittle(z, 0, 4);  // external attributes
    PutLittle(z, offset, 4);  // local header offset
    z += name;
  }
  const uint64_t cdSize = z.size() - cd;
  PutLittle(z, 0x06054b50, 4);
  for (uint64_t v : {uint64_t{0}, uint64_t{0}, uint64_t(entries), uint64_t(entries)}) PutLittle(z, v, 2);
  PutLittle(z, cdSize, 4);
  PutLittle(z, cd, 4);
  PutLittle(z, 0, 2);
  return z;
}

int64_t StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::strtoll(line + n + 1, nullptr, 10);
  std::fclose(f);
  return value;
}

struct Measure {
  int64_t baseline = -1;  // resident bytes when the reading starts
  int64_t peak = -1;      // highest resident bytes during the reading
  int64_t produced = -1;  // bytes the reading delivered
  std::string note;       // what the reading reported
};

// Runs `prepare` and then `read` in a child process with a host of its own;
// the peak is reset between the two.
Measure InChild(const std::function<std::function<std::string(xhost::Host&, int64_t*)>(xhost::Host&)>& prepare) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    {
      xhost::Host h;
      h.LoadInProcess(&REALPluginMain);
      auto read = prepare(h);
      if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);  // resets VmHWM to the present resident size
        std::fclose(clear);
      }
      m.baseline = StatusKiB("VmRSS") * 1024;
      m.note = read(h, &m.produced);
      m.peak = StatusKiB("VmHWM") * 1024;
    }
    const std::string line = std::to_string(m.baseline) + " " + std::to_string(m.peak) + " " +
                             std::to_string(m.produced) + " " + m.note + "\n";
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Measure m;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << status;
  if (std::sscanf(text.c_str(), "%lld %lld %lld", reinterpret_cast<long long*>(&m.baseline),
                  reinterpret_cast<long long*>(&m.peak), reinterpret_cast<long long*>(&m.produced)) != 3)
    ADD_FAILURE() << "no report from the child: " << text;
  const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  if (third != std::string::npos) m.note = text.substr(third + 1, text.size() - third - 2);
  return m;
}

void Report(const char* what, int64_t input, const Measure& m) {
  std::cout << what << ": input " << input << " bytes, delivered " << m.produced << " bytes, peak "
            << (m.peak - m.baseline) / 1024 << " KiB above the " << m.baseline / 1024 << " KiB at the start ("
            << m.note << ")\n";
  testing::Test::RecordProperty(std::string(what) + "PeakKiB", std::to_string((m.peak - m.baseline) / 1024));
}

constexpr int64_t kBomb = 10 * 1024;  // MiB: 10 GiB

TEST(DecompressionBomb, OneShotKeepsNoMoreThanAResultCanHold) {
  const std::string stream = ZlibZeros(kBomb);
  const Measure m = InChild([&](xhost::Host& h) {
    auto buf = std::make_shared<Str>(h.Str(stream, kEncodingUnknown));
    return std::function<std::string(xhost::Host&, int64_t*)>([buf](xhost::Host& h, int64_t* produced) {
      int64_t error = 0;
      Str out = h.CallGlobal<Str>("DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
                                  *buf, int64_t{0}, &error);
      *produced = static_cast<int64_t>(out.bytes().size());
      return "status " + std::to_string(error);
    });
  });
  Report("OneShot10GiB", static_cast<int64_t>(stream.size()), m);
  // The result cannot be returned (2^31 bytes or more): empty, status -5
  // (Z_BUF_ERROR, it does not fit), and no more memory than the largest
  // result a string can hold.
  EXPECT_EQ(m.produced, 0);
  EXPECT_EQ(m.note, "status -5");
  // (The sanitizer's allocator copies on realloc, so there the old and the
  // new block of the last doubling live side by side.)
  EXPECT_LT(m.peak - m.baseline, (kSanitized ? 3 : 2) * kGiB + kSlack);
}

TEST(DecompressionBomb, OneShotResultOfOneGiBTakesAboutTwiceItsSize) {
  const std::string stream = ZlibZeros(1024);  // about 1 MiB
  const Measure m = InChild([&](xhost::Host& h) {
    auto buf = std::make_shared<Str>(h.Str(stream, kEncodingUnknown));
    return std::function<std::string(xhost::Host&, int64_t*)>([buf](xhost::Host& h, int64_t* produced) {
      int64_t error = 0;
      Str out = h.CallGlobal<Str>("DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
                                  *buf, int64_t{0}, &error);
      *produced = static_cast<int64_t>(out.bytes().size());
      return "status " + std::to_string(error);
    });
  });
  Report("OneShot1GiB", static_cast<int64_t>(stream.size()), m);
  EXPECT_EQ(m.produced, kGiB);
  EXPECT_EQ(m.note, "status 0");
  // The collected output and the host string made from it (and here the
  // test's own copy of the bytes).
  EXPECT_LT(m.peak - m.baseline, 3 * kGiB + kSlack);
}

TEST(DecompressionBomb, StreamingKeepsOneOutputBuffer) {
  const std::string stream = ZlibZeros(kBomb);
  const Measure m = InChild([&](xhost::Host& h) {
    auto buf = std::make_shared<Str>(h.Str(stream, kEncodingUnknown));
    return std::function<std::string(xhost::Host&, int64_t*)>([buf](xhost::Host& h, int64_t* produced) {
      Obj d = h.New("ZLibDecompressKVR", "Constructor(BufferSize as integer=20000)", kMiB);
      h.Call<void>(d, "InitZip");
      if (!h.Call<bool>(d, "SetInput(data as string) as boolean", *buf)) return std::string("SetInput false");
      int64_t total = 0, error = 0;
      for (int64_t i = 0; i < 4 * kBomb; ++i) {
        h.Call<void>(d, "ProcessZip(Flush as boolean=false)", false);
        error = h.Get<int64_t>(d, "Error");
        total += static_cast<int64_t>(h.Call<Str>(d, "GetOutput as string").bytes().size());
        if (error != Z_OK) break;
      }
      *produced = total;
      return "Error " + std::to_string(error) + " CRC " + std::to_string(h.Get<uint32_t>(d, "CRC"));
    });
  });
  Report("Streaming10GiB", static_cast<int64_t>(stream.size()), m);
  EXPECT_EQ(m.produced, kBomb * kMiB);
  EXPECT_EQ(m.note, "Error 1 CRC " + std::to_string(Adler32OfZeros(kBomb)));
  EXPECT_LT(m.peak - m.baseline, 2 * kMiB + kSlack);
}

TEST(DecompressionBomb, GzipImageReadsInTheCallersPieces) {
  const std::string image = GzipZeros(kBomb);
  const Measure m = InChild([&](xhost::Host& h) {
    auto buf = std::make_shared<Str>(h.Str(image, kEncodingUnknown));
    return std::function<std::string(xhost::Host&, int64_t*)>([buf](xhost::Host& h, int64_t* produced) {
      Obj gz = h.New("GZipFileKVR");
      if (!h.Call<bool>(gz, "OpenString(data as string) as boolean", *buf)) return std::string("OpenString false");
      int64_t total = 0;
      for (int64_t i = 0; i < 2 * kBomb; ++i) {
        Str piece = h.Call<Str>(gz, "Read(ByteCount as Int64) as string", kMiB);
        if (!piece) break;
        total += static_cast<int64_t>(piece.bytes().size());
      }
      *produced = total;
      const std::string note = "Lasterror " + std::to_string(h.Get<int64_t>(gz, "Lasterror"));
      h.Call<void>(gz, "Close");
      return note;
    });
  });
  Report("Gzip10GiB", static_cast<int64_t>(image.size()), m);
  EXPECT_EQ(m.produced, kBomb * kMiB);
  EXPECT_EQ(m.note, "Lasterror 0");
  EXPECT_LT(m.peak - m.baseline, 2 * kMiB + kSlack);
}

// Ten 1 GiB entries: 10 GiB read from 10 MiB.
class ZipBomb : public kvrtest::PluginTest {};

TEST_F(ZipBomb, EntryReadsKeepTheCallersBuffer) {
  const std::string zip = RepeatedZip(1024, 10);
  const Measure m = InChild([&](xhost::Host& h) {
    auto block = std::make_shared<Obj>(h.MemoryBlock(zip));
    return std::function<std::string(xhost::Host&, int64_t*)>([block](xhost::Host& h, int64_t* produced) {
      Obj r = h.New("UnZipKVR", "Constructor(data as memoryblock)", *block);
      int64_t total = 0;
      std::string statuses;
      h.Call<void>(r, "GoToFirstFile");
      for (int entry = 0; entry < 20 && h.Get<int64_t>(r, "Lasterror") == 0; ++entry) {
        h.Call<void>(r, "OpenCurrentFile");
        for (;;) {
          Str piece = h.Call<Str>(r, "ReadCurrentFile(size as integer) as string", kMiB);
          if (!piece) break;
          total += static_cast<int64_t>(piece.bytes().size());
        }
        h.Call<void>(r, "CloseCurrentFile");
        statuses += std::to_string(h.Get<int64_t>(r, "Lasterror")) + ",";
        h.Call<void>(r, "GoToNextFile");
      }
      *produced = total;
      return "close " + statuses + " end " + std::to_string(h.Get<int64_t>(r, "Lasterror"));
    });
  });
  Report("ZipEntries10GiB", static_cast<int64_t>(zip.size()), m);
  EXPECT_LT(static_cast<int64_t>(zip.size()), 11 * kMiB);
  EXPECT_EQ(m.produced, 10 * kGiB);
  EXPECT_EQ(m.note, "close 0,0,0,0,0,0,0,0,0,0, end -100");
  EXPECT_LT(m.peak - m.baseline, 2 * kMiB + kSlack);
}

// ExtractFiles with Overwrite: each entry rewrites the same 1 GiB file, so
// 10 GiB pass through the copy buffer while 1 GiB is on disk.
TEST_F(ZipBomb, ExtractFilesKeepsItsCopyBuffer) {
  const std::string zip = RepeatedZip(1024, 10);
  const fs::path dest = TempDir() / "dest";
  fs::create_directories(dest);
  const Measure m = InChild([&](xhost::Host& h) {
    auto block = std::make_shared<Obj>(h.MemoryBlock(zip));
    return std::function<std::string(xhost::Host&, int64_t*)>([block, dest](xhost::Host& h, int64_t* produced) {
      Obj r = h.New("UnZipKVR", "Constructor(data as memoryblock)", *block);
      Str message;
      const bool ok = h.Call<bool>(r,
                                   "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, "
                                   "Overwrite as Boolean = false, Password as String = \"\", byref ErrorMessage as "
                                   "String) as boolean",
                                   h.Folder(dest.string()), false, true, h.Str(""), &message);
      std::error_code ec;
      *produced = static_cast<int64_t>(fs::file_size(dest / "zeros.bin", ec));
      return std::string(ok ? "true" : "false") + " Lasterror " + std::to_string(h.Get<int64_t>(r, "Lasterror"));
    });
  });
  Report("ExtractFiles10GiB", static_cast<int64_t>(zip.size()), m);
  EXPECT_EQ(m.produced, kGiB);
  EXPECT_EQ(m.note, "true Lasterror 0");
  EXPECT_LT(m.peak - m.baseline, 2 * kMiB + kSlack);
}

}  // namespace

#endif  // !_WIN32

// GZipFileKVR through the host: files and in-memory images, checked against
// GNU gzip and Python's gzip module in both directions.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/PluginTest.h"

namespace {

using kvrtest::Quote;
using kvrtest::ReadFile;
using kvrtest::WriteFile;
using xhost::HostException;
using xhost::Obj;
using xhost::Str;

constexpr const char* kOpen = "Open(file as folderitem, mode as string) as boolean";
constexpr const char* kOpenString = "OpenString(data as string) as boolean";
constexpr const char* kCreate = "CreateForString as boolean";
constexpr const char* kCloseForString = "CloseForString as string";
constexpr const char* kWrite = "Write(data as string)";
constexpr const char* kWriteBlock = "Write(data as Memoryblock)";
constexpr const char* kRead = "Read(ByteCount as Int64) as string";
constexpr const char* kReadData = "ReadData(ByteCount as Int64) as Memoryblock";
constexpr const char* kWriteByte = "WriteByte(data as integer)";
constexpr const char* kReadByte = "ReadByte as integer";
constexpr const char* kSetParameter = "SetParameter(level as integer, strategy as integer)";
constexpr const char* kFlush = "Flush(flush as integer)";

// Text and random bytes mixed, with a fixed seed; longer than the layer's
// 128 KiB buffers so reads and writes cross them.
std::string SampleData(size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 64 && s.size() < size; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      const std::string line = "line " + std::to_string(rng() % 1000) + " of the sample text\n";
      s.append(line, 0, size - s.size());
    }
  }
  return s;
}

class GZipTest : public kvrtest::PluginTest {
 protected:
  std::filesystem::path Path(const std::string& name) { return TempDir() / name; }

  // What GNU gzip makes of `image`: its exit status for -t, and -dc's output.
  std::string GunzipWithGzip(const std::string& image) {
    const auto in = Path("check.gz"), out = Path("check.out");
    WriteFile(in, image);
    std::string msg;
    EXPECT_EQ(kvrtest::Run("gzip -t " + Quote(in.string()), &msg), 0) << msg;
    EXPECT_EQ(kvrtest::Run("gzip -dc " + Quote(in.string()) + " > " + Quote(out.string()), &msg), 0) << msg;
    return ReadFile(out);
  }
  std::string GunzipWithPython(const std::string& image) {
    const auto in = Path("check-py.gz"), out = Path("check-py.out");
    WriteFile(in, image);
    std::string msg;
    EXPECT_EQ(kvrtest::Run("python3 -c 'import gzip,sys; open(sys.argv[2],\"wb\").write(gzip.decompress(open(sys.argv[1],"
                  "\"rb\").read()))' " +
                      Quote(in.string()) + " " + Quote(out.string()),
                  &msg),
              0)
        << msg;
    return ReadFile(out);
  }

  // Reads everything that is left, in reads of `piece` bytes.
  std::string ReadAll(const Obj& gz, int64_t piece = 65536) {
    std::string all;
    for (;;) {
      Str s = h.Call<Str>(gz, kRead, piece);
      EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
      if (s.bytes().empty()) return all;
      all += s.bytes();
    }
  }

  // An image of `data` made by the class.
  std::string MakeImage(const std::string& data) {
    Obj gz = h.New("GZipFileKVR");
    EXPECT_TRUE(h.Call<bool>(gz, kCreate));
    h.Call<void>(gz, kWrite, h.Str(data, kEncodingUnknown));
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    return h.Call<Str>(gz, kCloseForString).bytes();
  }
};

TEST_F(GZipTest, ImageRoundTripsThroughGzipPythonAndOpenString) {
  const std::string text = SampleData(300000);
  const std::string block = SampleData(200000, 11);
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kCreate));
  EXPECT_NE(h.Get<int64_t>(gz, "Handle"), 0);
  h.Call<void>(gz, kWrite, h.Str(text, kEncodingUnknown));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  h.Call<void>(gz, kWriteBlock, h.MemoryBlock(block));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  h.Call<void>(gz, kWriteByte, int64_t{0x1FF});  // the low 8 bits are written
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  Str image = h.Call<Str>(gz, kCloseForString);
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  EXPECT_EQ(h.Get<int64_t>(gz, "Handle"), 0);
  EXPECT_EQ(image.encoding(), kEncodingUnknown);
  const std::string expected = text + block + "\xFF";
  EXPECT_EQ(GunzipWithGzip(image.bytes()), expected);
  EXPECT_EQ(GunzipWithPython(image.bytes()), expected);

  Obj in = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(in, kOpenString, image));
  EXPECT_FALSE(h.Get<bool>(in, "Direct"));
  Str all = h.Call<Str>(in, kRead, static_cast<int64_t>(expected.size() + 100));  // more than remains
  EXPECT_EQ(all.bytes(), expected);
  EXPECT_EQ(all.encoding(), kEncodingUnknown);
  EXPECT_EQ(h.Get<int64_t>(in, "Lasterror"), 0);
  EXPECT_EQ(h.Call<Str>(in, kRead, int64_t{10}).bytes(), "");
  EXPECT_EQ(h.Get<int64_t>(in, "Lasterror"), 0);
  EXPECT_TRUE(h.Get<bool>(in, "EOF"));
  EXPECT_EQ(h.Call<Str>(in, kCloseForString).bytes(), "");  // not writing an image: Close
  EXPECT_EQ(h.Get<int64_t>(in, "Handle"), 0);
}

// Writing compressed data deflates it in 128 KiB blocks on every thread.
// The file is one gzip member that gzip and Python read, within a hair of
// zlib's own size, and its bytes depend neither on the thread count nor on
// how the data was cut into writes; below one block they are zlib's.
struct BlockWriteCase {
  const char* mode;  // for Open; "" for CreateForString
  int level, strategy;
};
void PrintTo(const BlockWriteCase& c, std::ostream* os) { *os << (*c.mode ? c.mode : "CreateForString"); }

class GZipBlocks : public GZipTest, public ::testing::WithParamInterface<BlockWriteCase> {
 protected:
  void TearDown() override { h.Set(h.New("GZipFileKVR"), "CompressionThreads", int64_t{0}); }

  // The file or image of `data` written on `threads` threads, in pieces of
  // the sizes in `cuts` taken in turn (a piece of 1 goes as WriteByte).
  std::string Written(const std::string& data, int64_t threads, const std::vector<size_t>& cuts) {
    const BlockWriteCase& c = GetParam();
    Obj gz = h.New("GZipFileKVR");
    h.Set(gz, "CompressionThreads", threads);
    const auto file = Path("blocks.gz");
    if (*c.mode)
      EXPECT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), c.mode));
    else
      EXPECT_TRUE(h.Call<bool>(gz, kCreate));
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
      const size_t n = std::min(cuts[i % cuts.size()], data.size() - at);
      if (n == 1)
        h.Call<void>(gz, kWriteByte, int64_t{static_cast<unsigned char>(data[at])});
      else
        h.Call<void>(gz, kWrite, h.Str(data.substr(at, n), kEncodingUnknown));
      EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
      at += n;
    }
    EXPECT_EQ(h.Get<int64_t>(gz, "Position"), static_cast<int64_t>(data.size()));
    EXPECT_FALSE(h.Get<bool>(gz, "Direct"));
    if (!*c.mode) return h.Call<Str>(gz, kCloseForString).bytes();
    h.Call<void>(gz, "Close");
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    return ReadFile(file);
  }

  // The OS byte zlib writes into gzip headers, from the zlib linked here
  // (the plugin's own on targets that carry it).
  static int OsCodeOfZlib() {
    z_stream s = {};
    deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    unsigned char out[64];
    s.next_out = out;
    s.avail_out = sizeof out;
    deflate(&s, Z_FINISH);
    deflateEnd(&s);
    return out[9];
  }

  // zlib's gzip stream of `data` (no name, no time), made by Python's zlib.
  std::string ZlibGzip(const std::string& data) {
    const BlockWriteCase& c = GetParam();
    const auto in = Path("zlib.in"), out = Path("zlib.out");
    WriteFile(in, data);
    std::string msg;
    EXPECT_EQ(kvrtest::Run("python3 -c 'import sys, zlib; c = zlib.compressobj(" + std::to_string(c.level) +
                               ", zlib.DEFLATED, 31, 8, " + std::to_string(c.strategy) +
                               "); open(sys.argv[2], \"wb\").write(c.compress(open(sys.argv[1], \"rb\").read()) + "
                               "c.flush())' " +
                               Quote(in.string()) + " " + Quote(out.string()),
                           &msg),
              0)
        << msg;
    return ReadFile(out);
  }
};

TEST_P(GZipBlocks, SameBytesWhateverTheThreadsAndTheWrites) {
  const std::string data = SampleData((3 << 20) + 17, 21);
  const std::string one = Written(data, 1, {data.size()});
  EXPECT_EQ(GunzipWithGzip(one), data);
  EXPECT_EQ(GunzipWithPython(one), data);
  const std::string zlibs = ZlibGzip(data);
  EXPECT_LE(one.size(), zlibs.size() + zlibs.size() / 200 + 20 * ((data.size() >> 17) + 1))
      << "zlib alone: " << zlibs.size();
  EXPECT_TRUE(Written(data, 3, {1, 7, 65536, 1, 300001}) == one) << "3 threads, small and odd writes";
  EXPECT_TRUE(Written(data, 0, {(1 << 20) + 3}) == one) << "every processor";
}

TEST_P(GZipBlocks, BelowOneBlockTheBytesAreZlibs) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{100000}, size_t{128 << 10}}) {
    SCOPED_TRACE(size);
    const std::string data = SampleData(size, 22);
    // Python's zlib names this system in the header's OS byte; the
    // plugin's zlib names the one it was built for (10 on Windows).
    std::string expected = ZlibGzip(data);
    ASSERT_GT(expected.size(), 10u);
    expected[9] = static_cast<char>(OsCodeOfZlib());
    EXPECT_TRUE(Written(data, 0, {4096, 1}) == expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GZipBlocks,
                         ::testing::Values(BlockWriteCase{"wb", -1, 0}, BlockWriteCase{"wb9", 9, 0},
                                           BlockWriteCase{"wb1", 1, 0}, BlockWriteCase{"wb6h", 6, 2},
                                           BlockWriteCase{"", -1, 0}));

// Seeks while writing follow the layer's rules in compressed files as in
// transparent ones, which the layer writes itself: a forward seek records a
// gap that the next write, flush, change of parameters or the close fills
// with zeros; another seek replaces it; one before the bytes written fails
// and drops it. Position and the bytes read back are the same for both.
TEST_F(GZipTest, SeeksWhileWritingAsTheLayerDoesThem) {
  std::string results[2];
  std::vector<int64_t> positions[2];
  for (int i = 0; i < 2; ++i) {
    const auto file = Path(i == 0 ? "seek.gz" : "seek.raw");
    Obj gz = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), i == 0 ? "wb" : "wbT"));
    auto seek = [&](int64_t to) {
      h.Set(gz, "Position", to);
      positions[i].push_back(h.Get<int64_t>(gz, "Position"));
    };
    h.Call<void>(gz, kWrite, "abc");
    seek(10);
    seek(7);  // replaces the gap
    h.Call<void>(gz, kWrite, "x");
    seek(20);
    seek(3);  // before the bytes written: fails, the gap is dropped
    h.Call<void>(gz, kWriteByte, int64_t{'y'});
    seek(30);
    h.Call<void>(gz, kSetParameter, int64_t{-1}, int64_t{0});  // unchanged: the gap stays
    positions[i].push_back(h.Get<int64_t>(gz, "Position"));
    h.Call<void>(gz, kFlush, int64_t{2});  // fills it
    seek(40);
    h.Call<void>(gz, kFlush, int64_t{4});
    seek(45);
    h.Call<void>(gz, "Close");  // fills it
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    results[i] = ReadFile(file);
  }
  EXPECT_EQ(positions[0], positions[1]);
  EXPECT_EQ(GunzipWithPython(results[0]), results[1]);
  EXPECT_EQ(results[1].size(), 45u);
}

// Flushes and parameter changes cut blocks where they come, and only there:
// a sync flush leaves everything so far readable in the file, a finish
// starts a new member, a new level applies from where it is set; the file
// is the same on one thread as on all.
TEST_F(GZipTest, FlushesAndParametersInALargeFile) {
  const std::string a = SampleData(1500000, 31), b = SampleData(600000, 32), c = SampleData(700000, 33),
                    d = SampleData(900000, 34);
  const auto file = Path("flushed.gz");
  std::string images[2];
  for (int64_t threads : {1, 0}) {
    Obj gz = h.New("GZipFileKVR");
    h.Set(gz, "CompressionThreads", threads);
    ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wb6"));
    h.Call<void>(gz, kWrite, h.Str(a, kEncodingUnknown));
    h.Call<void>(gz, kFlush, int64_t{2});
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    std::string msg;
    WriteFile(TempDir() / "a", a);
    EXPECT_EQ(kvrtest::Run("python3 -c 'import sys, zlib; d = zlib.decompressobj(31); "
                           "sys.exit(0 if d.decompress(open(sys.argv[1], \"rb\").read()) == open(sys.argv[2], "
                           "\"rb\").read() else 1)' " +
                               Quote(file.string()) + " " + Quote((TempDir() / "a").string()),
                           &msg),
              0)
        << "the file so far does not hold all that was written before the sync flush " << msg;
    h.Call<void>(gz, kSetParameter, int64_t{0}, int64_t{0});
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    h.Call<void>(gz, kWrite, h.Str(b, kEncodingUnknown));
    h.Call<void>(gz, kFlush, int64_t{4});
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    h.Call<void>(gz, kWrite, h.Str(c, kEncodingUnknown));
    // A new level right after a write: the blocks before it, some still
    // being deflated, keep the old one.
    h.Call<void>(gz, kSetParameter, int64_t{9}, int64_t{0});
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    h.Call<void>(gz, kWrite, h.Str(d, kEncodingUnknown));
    EXPECT_EQ(h.Get<int64_t>(gz, "Position"), static_cast<int64_t>(a.size() + b.size() + c.size() + d.size()));
    h.Call<void>(gz, "Close");
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    images[threads == 1 ? 0 : 1] = ReadFile(file);
    h.Set(gz, "CompressionThreads", int64_t{0});
  }
  EXPECT_EQ(GunzipWithGzip(images[0]), a + b + c + d);
  EXPECT_EQ(GunzipWithPython(images[0]), a + b + c + d);
  EXPECT_TRUE(images[0] == images[1]);
  // Level 0 stores b: the file holds at least its bytes.
  EXPECT_GT(images[0].size(), b.size());
}

// CompressionThreads changed between the members of one file: each member
// takes the count in force at its first block, the threads of the member
// before end or stay as it asks, a member of one block (which its caller
// waits for at once) starts none; the file is the one written on one thread.
TEST_F(GZipTest, ThreadCountChangedBetweenMembers) {
  struct Member {
    int64_t threads;
    size_t size;
  };
  const Member members[] = {{0, 900000}, {2, 700000}, {2, 60000}, {1, 400000}, {5, 800000}, {0, 100000}, {3, 1000000}};
  const auto file = Path("members.gz");
  std::string expected, images[2];
  for (int pass = 0; pass < 2; ++pass) {
    Obj gz = h.New("GZipFileKVR");
    h.Set(gz, "CompressionThreads", int64_t{1});
    ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wb6"));
    expected.clear();
    for (size_t i = 0; i < std::size(members); ++i) {
      if (pass == 1) h.Set(gz, "CompressionThreads", members[i].threads);
      const std::string data = SampleData(members[i].size, 50 + static_cast<int>(i));
      h.Call<void>(gz, kWrite, h.Str(data, kEncodingUnknown));
      h.Call<void>(gz, kFlush, int64_t{4});
      EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0) << "member " << i;
      expected += data;
    }
    h.Call<void>(gz, "Close");
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    images[pass] = ReadFile(file);
    h.Set(gz, "CompressionThreads", int64_t{0});
  }
  EXPECT_TRUE(GunzipWithGzip(images[1]) == expected);
  EXPECT_TRUE(images[0] == images[1]);
}

// Two things the gzip layer gets wrong, kept from reaching the caller: a
// gap before the first byte written is zeros, not whatever the heap held;
// SetParameter on a transparent file (mode "T") changes nothing instead of
// reaching a deflate stream that was never started.
TEST_F(GZipTest, GapBeforeTheFirstByteIsZerosAndTransparentFilesTakeParameters) {
  const auto gapped = Path("gap.gz");
  {
    Obj gz = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(gapped.string()), "wb"));
    h.Set(gz, "Position", int64_t{70000});
    h.Call<void>(gz, "Write(data as string)", h.Str("end"));
    h.Call<void>(gz, "Close");
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  }
  EXPECT_EQ(GunzipWithGzip(kvrtest::ReadFile(gapped)), std::string(70000, '\0') + "end");

  const auto plain = Path("plain.out");
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(plain.string()), "wbT"));
  h.Call<void>(gz, "Write(data as string)", h.Str("as it is"));
  h.Call<void>(gz, "SetParameter(level as integer, strategy as integer)", int64_t{9}, int64_t{1});
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  h.Call<void>(gz, "Write(data as string)", h.Str(", still"));
  h.Call<void>(gz, "Close");
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  EXPECT_EQ(kvrtest::ReadFile(plain), "as it is, still");
}

TEST_F(GZipTest, EmptyImageIsHeaderAndTrailer) {
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kCreate));
  const std::string image = h.Call<Str>(gz, kCloseForString).bytes();
  EXPECT_EQ(image.size(), 20u);  // 10-byte header, empty deflate block, 8-byte trailer
  EXPECT_EQ(GunzipWithGzip(image), "");
  EXPECT_EQ(GunzipWithPython(image), "");

  Obj in = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(in, kOpenString, h.Str(image, kEncodingUnknown)));
  EXPECT_EQ(h.Call<Str>(in, kRead, int64_t{10}).bytes(), "");
  EXPECT_EQ(h.Get<int64_t>(in, "Lasterror"), 0);
  EXPECT_TRUE(h.Get<bool>(in, "EOF"));
}

TEST_F(GZipTest, ReadsWhatGnuGzipWrites) {
  const std::string a = SampleData(150000, 1), b = SampleData(70000, 2);
  WriteFile(Path("a.txt"), a);
  WriteFile(Path("b.txt"), b);
  const std::string dir = Quote(TempDir().string());
  struct Case {
    const char* name;
    std::string command;  // makes x.gz in the folder
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"with name", "gzip -c a.txt > x.gz", a},
      {"without name", "gzip -n -c a.txt > x.gz", a},
      {"best", "gzip -9 -c a.txt > x.gz", a},
      {"fastest", "gzip -1 -c b.txt > x.gz", b},
      {"two members", "gzip -c a.txt > x.gz && gzip -c b.txt >> x.gz", a + b},
      {"empty", ": > e.txt && gzip -c e.txt > x.gz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg;
    ASSERT_EQ(kvrtest::Run("cd " + dir + " && " + c.command, &msg), 0) << msg;
    const std::string image = ReadFile(Path("x.gz"));

    Obj file = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(file, kOpen, h.Folder(Path("x.gz").string()), "rb"));
    EXPECT_EQ(ReadAll(file), c.expected);
    EXPECT_TRUE(h.Get<bool>(file, "EOF"));
    int64_t code = h.Get<int64_t>(file, "ErrorCode");
    EXPECT_EQ(code, 0);
    h.Call<void>(file, "Close");

    Obj mem = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(mem, kOpenString, h.Str(image, kEncodingUnknown)));
    EXPECT_EQ(ReadAll(mem, 4096), c.expected);
  }
}

TEST_F(GZipTest, DataThatIsNotGzipReadsThroughDirect) {
  const std::string plain = "plain text, not a gzip image\n" + SampleData(1000, 3);
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kOpenString, h.Str(plain, kEncodingUnknown)));
  EXPECT_TRUE(h.Get<bool>(gz, "Direct"));
  EXPECT_EQ(ReadAll(gz, 100), plain);
  EXPECT_TRUE(h.Get<bool>(gz, "EOF"));
}

TEST_F(GZipTest, TruncatedImageReportsUnexpectedEnd) {
  const std::string data = SampleData(50000, 5);
  const std::string image = MakeImage(data);
  const std::vector<size_t> cuts = {image.size() - 4, image.size() / 2, 12};  // in the trailer, the data, the header
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    Obj gz = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(gz, kOpenString, h.Str(image.substr(0, cut), kEncodingUnknown)));
    const std::string got = ReadAll(gz);
    EXPECT_EQ(got, data.substr(0, got.size()));
    EXPECT_EQ(h.Get<int64_t>(gz, "ErrorCode"), -5);
    const std::string message = h.Get<Str>(gz, "ErrorMessage").bytes();
    EXPECT_TRUE(std::regex_match(message, std::regex("<fd:[0-9]+>: unexpected end of file"))) << message;
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  }
}

TEST_F(GZipTest, ReadByteToTheEndAndMixedWithRead) {
  const std::string data = std::string("ab\0\xFF", 4) + SampleData(200000, 9);
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kOpenString, h.Str(MakeImage(data), kEncodingUnknown)));
  std::string got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(static_cast<char>(h.Call<int64_t>(gz, kReadByte)));
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  }
  EXPECT_EQ(h.Get<int64_t>(gz, "Position"), 4);
  got += h.Call<Str>(gz, kRead, int64_t{100000}).bytes();
  EXPECT_EQ(h.Get<int64_t>(gz, "Position"), 100004);
  for (;;) {
    const int64_t c = h.Call<int64_t>(gz, kReadByte);
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
    if (c == -1) break;
    ASSERT_GE(c, 0);
    ASSERT_LE(c, 255);
    got.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(h.Get<bool>(gz, "EOF"));
  EXPECT_EQ(h.Call<int64_t>(gz, kReadByte), -1);
}

TEST_F(GZipTest, PositionOnWritingAndReadingHandles) {
  const std::string data = SampleData(1000, 4);
  Obj w = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(w, kCreate));
  h.Call<void>(w, kWrite, h.Str(data, kEncodingUnknown));
  h.Set(w, "Lasterror", int64_t{77});
  EXPECT_EQ(h.Get<int64_t>(w, "Position"), 1000);
  h.Set(w, "Position", int64_t{500});  // backwards: the layer cannot
  EXPECT_EQ(h.Get<int64_t>(w, "Position"), 1000);
  h.Set(w, "Position", int64_t{1500});  // forwards: the gap becomes zero bytes
  EXPECT_EQ(h.Get<int64_t>(w, "Position"), 1500);
  EXPECT_EQ(h.Get<int64_t>(w, "Lasterror"), 77);
  h.Call<void>(w, kWrite, "end");
  EXPECT_EQ(h.Get<int64_t>(w, "Position"), 1503);
  const std::string image = h.Call<Str>(w, kCloseForString).bytes();
  const std::string expected = data + std::string(500, '\0') + "end";
  EXPECT_EQ(GunzipWithGzip(image), expected);

  Obj r = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(r, kOpenString, h.Str(image, kEncodingUnknown)));
  EXPECT_EQ(h.Get<int64_t>(r, "Position"), 0);
  EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{10}).bytes(), expected.substr(0, 10));
  EXPECT_EQ(h.Get<int64_t>(r, "Position"), 10);
  h.Set(r, "Position", int64_t{1499});
  EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{4}).bytes(), expected.substr(1499, 4));
  h.Set(r, "Position", int64_t{5});  // backwards on a reading handle: rewinds and skips
  EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{5}).bytes(), expected.substr(5, 5));
  h.Set(r, "Position", int64_t{-3});  // refused by the layer
  EXPECT_EQ(h.Get<int64_t>(r, "Position"), 10);
  if (kvrtest::FitsInteger(int64_t{1} << 32)) {
    h.Set(r, "Position", (int64_t{1} << 32) + 5);  // not cut to its low 32 bits (5)
    EXPECT_NE(h.Get<int64_t>(r, "Position"), 5);
  }
  h.Set(r, "Position", int64_t{100000});  // past the end
  EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{4}).bytes(), "");
  EXPECT_TRUE(h.Get<bool>(r, "EOF"));
}

// Every member on an object that has nothing open: the exceptions and
// results of a closed file, before any opening and after Close.
TEST_F(GZipTest, MembersOnAClosedObject) {
  Obj fresh = h.New("GZipFileKVR");
  Obj closed = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(closed, kCreate));
  h.Call<void>(closed, "Close");
  for (Obj* gz : {&fresh, &closed}) {
    SCOPED_TRACE(gz == &fresh ? "fresh" : "closed");
    EXPECT_EQ(h.Get<int64_t>(*gz, "Handle"), 0);
    auto expectRaise = [&](auto call, const char* message) {
      try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
      } catch (const HostException& e) {
        EXPECT_EQ(e.className, "UnsupportedOperationException");
        EXPECT_EQ(e.message, message);
        EXPECT_EQ(e.errorNumber, 0);
      }
      EXPECT_EQ(h.Get<int64_t>(*gz, "Lasterror"), -1);
    };
    expectRaise([&] { h.Call<void>(*gz, kWrite, "x"); }, "No gzip file open to wrtie to.");
    expectRaise([&] { h.Call<void>(*gz, kWriteBlock, h.MemoryBlock("x")); }, "No gzip file open to wrtie to.");
    expectRaise([&] { h.Call<void>(*gz, kWriteByte, int64_t{65}); }, "No gzip file open to wrtie to.");
    expectRaise([&] { h.Call<Str>(*gz, kRead, int64_t{10}); }, "No gzip file open to read from.");
    expectRaise([&] { h.Call<Obj>(*gz, kReadData, int64_t{10}); }, "No gzip file open to read from.");

    auto statusIs = [&](auto call, int64_t lasterror) {
      h.Set(*gz, "Lasterror", int64_t{5});
      call();
      EXPECT_EQ(h.Get<int64_t>(*gz, "Lasterror"), lasterror);
    };
    statusIs([&] { EXPECT_EQ(h.Call<int64_t>(*gz, kReadByte), -1); }, -1);
    statusIs([&] { h.Call<void>(*gz, kFlush, int64_t{2}); }, -1);
    statusIs([&] { h.Call<void>(*gz, kSetParameter, int64_t{9}, int64_t{0}); }, -1);
    statusIs([&] { h.Call<void>(*gz, "Rewind"); }, -1);
    statusIs([&] { EXPECT_EQ(h.Get<Str>(*gz, "ErrorMessage").bytes(), ""); }, -1);
    statusIs([&] { EXPECT_EQ(h.Get<int64_t>(*gz, "ErrorCode"), -1); }, -1);
    statusIs([&] { EXPECT_TRUE(h.Get<bool>(*gz, "EOF")); }, 5);
    statusIs([&] { EXPECT_FALSE(h.Get<bool>(*gz, "Direct")); }, 5);
    statusIs([&] { EXPECT_EQ(h.Get<int64_t>(*gz, "Position"), -1); }, 5);
    statusIs([&] { h.Set(*gz, "Position", int64_t{3}); }, 5);
    statusIs([&] { h.Call<void>(*gz, "Close"); }, 0);
    statusIs([&] { EXPECT_EQ(h.Call<Str>(*gz, kCloseForString).bytes(), ""); }, 0);
  }
}

TEST_F(GZipTest, OpenModes) {
  const std::string data = SampleData(100000, 6);
  const std::string more = "appended member\n";
  const auto file = Path("x.gz");
  Obj gz = h.New("GZipFileKVR");

  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wb9"));
  h.Call<void>(gz, kWrite, h.Str(data, kEncodingUnknown));
  h.Call<void>(gz, "Close");
  EXPECT_EQ(GunzipWithGzip(ReadFile(file)), data);

  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "ab"));
  h.Call<void>(gz, kWrite, more);
  h.Call<void>(gz, "Close");
  EXPECT_EQ(GunzipWithGzip(ReadFile(file)), data + more);

  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), ""));  // empty mode reads
  EXPECT_EQ(ReadAll(gz), data + more);
  h.Call<void>(gz, kWrite, "x");  // writing to a reading handle
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);

  // A failed open leaves the previously open file closed (and complete).
  const auto other = Path("y.gz");
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(other.string()), "wb"));
  h.Call<void>(gz, kWrite, "before the failed open");
  EXPECT_FALSE(h.Call<bool>(gz, kOpen, nullptr, "rb"));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  EXPECT_EQ(h.Get<int64_t>(gz, "Handle"), 0);
  EXPECT_EQ(GunzipWithGzip(ReadFile(other)), "before the failed open");

  for (const char* mode : {"r+", "w+b", "q"}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), mode));
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  }
  EXPECT_FALSE(h.Call<bool>(gz, kOpen, h.Folder(Path("missing.gz").string()), "rb"));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  EXPECT_FALSE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wbx"));  // exclusive: the file exists

  // Transparent writing stores the bytes as they are; reading them is direct.
  const auto plain = Path("plain.bin");
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(plain.string()), "wbT"));
  EXPECT_TRUE(h.Get<bool>(gz, "Direct"));
  h.Call<void>(gz, kWrite, h.Str(data, kEncodingUnknown));
  h.Call<void>(gz, "Close");
  EXPECT_EQ(ReadFile(plain), data);
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(plain.string()), "rb"));
  EXPECT_TRUE(h.Get<bool>(gz, "Direct"));
  EXPECT_EQ(ReadAll(gz), data);
}

TEST_F(GZipTest, WritesOfNothing) {
  const auto file = Path("empty.gz");
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wb"));
  h.Call<void>(gz, kWrite, "");
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  h.Call<void>(gz, kWriteBlock, nullptr);
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  h.Call<void>(gz, kWriteBlock, h.MemoryBlock(""));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  EXPECT_EQ(h.Get<int64_t>(gz, "Position"), 0);
  EXPECT_EQ(h.Call<Str>(gz, kCloseForString).bytes(), "");  // a file from Open: closed, nothing returned
  EXPECT_EQ(GunzipWithGzip(ReadFile(file)), "");
}

// A full disk: the data stays in the layer's buffers until Close, whose write
// fails. Close reports it in Lasterror, and ErrorCode and ErrorMessage tell
// the layer's code and text until the next Close or opening.
TEST_F(GZipTest, CloseReportsAFailedFinalWrite) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system to stand for a full disk";
  Obj gz = h.New("GZipFileKVR");
  for (const char* mode : {"wb", "ab9", "wbT"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder("/dev/full"), mode));
    h.Call<void>(gz, kWrite, "abc");
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    h.Call<void>(gz, "Close");
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), Z_ERRNO);
    EXPECT_EQ(h.Get<int64_t>(gz, "Handle"), 0);
    EXPECT_EQ(h.Get<int64_t>(gz, "ErrorCode"), Z_ERRNO);
    EXPECT_EQ(h.Get<Str>(gz, "ErrorMessage").bytes(), "/dev/full: " + std::string(std::strerror(ENOSPC)));
    h.Call<void>(gz, "Close");
    EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
    EXPECT_EQ(h.Get<Str>(gz, "ErrorMessage").bytes(), "");
  }
  // A path too long for the kept text is cut at a character's start.
  std::string deep = TempDir().string();
  for (int i = 0; i < 3; ++i) {
    deep += "/";
    for (int j = 0; j < 100; ++j) deep += "\xC3\xA9";  // U+00E9, 2 bytes
    std::filesystem::create_directory(std::filesystem::u8path(deep));
  }
  deep += "/full";
  std::filesystem::create_symlink("/dev/full", std::filesystem::u8path(deep));
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(deep), "wb"));
  h.Call<void>(gz, kWrite, "abc");
  h.Call<void>(gz, "Close");
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), Z_ERRNO);
  const std::string full = deep + ": " + std::strerror(ENOSPC);
  const std::string kept = h.Get<Str>(gz, "ErrorMessage").bytes();
  EXPECT_GE(kept.size(), 500u);
  EXPECT_LT(kept.size(), full.size());
  EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
  EXPECT_NE(static_cast<unsigned char>(full[kept.size()]) & 0xC0, 0x80);

  // A write that failed already is reported again by Close. (On one thread
  // at most about a megabyte waits to be deflated, so 3 MB reach the file.)
  h.Set(gz, "CompressionThreads", int64_t{1});
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder("/dev/full"), "wb1"));
  h.Call<void>(gz, kWrite, h.Str(SampleData(3000000), kEncodingUnknown));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  h.Call<void>(gz, "Close");
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), Z_ERRNO);
  h.Set(gz, "CompressionThreads", int64_t{0});
  // On every thread the blocks still in flight when the writes return fail
  // later: at the latest, Close reports it.
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder("/dev/full"), "wb1"));
  for (int i = 0; i < 3; ++i) h.Call<void>(gz, kWrite, h.Str(SampleData(1000000, 40 + i), kEncodingUnknown));
  h.Call<void>(gz, "Close");
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), Z_ERRNO);
  EXPECT_EQ(h.Get<Str>(gz, "ErrorMessage").bytes(), "/dev/full: " + std::string(std::strerror(ENOSPC)));
  // An opening clears it, also one that fails.
  EXPECT_FALSE(h.Call<bool>(gz, kOpenString, ""));
  EXPECT_EQ(h.Get<int64_t>(gz, "ErrorCode"), -1);
  EXPECT_EQ(h.Get<Str>(gz, "ErrorMessage").bytes(), "");

  // Closing a file opened for reading reports nothing of its data.
  const auto cut = Path("cut.gz");
  WriteFile(cut, MakeImage(SampleData(10000)).substr(0, 2000));
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(cut.string()), "rb"));
  ReadAll(gz);
  EXPECT_EQ(h.Get<int64_t>(gz, "ErrorCode"), Z_BUF_ERROR);
  h.Call<void>(gz, "Close");
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  EXPECT_EQ(h.Get<int64_t>(gz, "ErrorCode"), -1);
}

TEST_F(GZipTest, FlushFinishStartsANewMember) {
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kCreate));
  h.Call<void>(gz, kWrite, "first member ");
  h.Call<void>(gz, kFlush, int64_t{4});
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  h.Call<void>(gz, kWrite, "second member");
  const std::string image = h.Call<Str>(gz, kCloseForString).bytes();
  EXPECT_EQ(GunzipWithGzip(image), "first member second member");
  EXPECT_EQ(GunzipWithPython(image), "first member second member");
  EXPECT_NE(image.find("\x1f\x8b\x08", 1), std::string::npos) << "no second gzip header";
}

// Statuses of the compressor and reader controls on open handles.
TEST_F(GZipTest, ControlStatuses) {
  const std::string data = SampleData(30000, 8);
  Obj w = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(w, kCreate));
  struct Step {
    const char* name;
    std::function<void()> call;
    int64_t lasterror;
  };
  const std::vector<Step> writing = {
      {"sync flush", [&] { h.Call<void>(w, kFlush, int64_t{2}); }, 0},
      {"flush 5", [&] { h.Call<void>(w, kFlush, int64_t{5}); }, -2},
      {"flush -1", [&] { h.Call<void>(w, kFlush, int64_t{-1}); }, -2},
      {"flush 2^32+2", [&] { h.Call<void>(w, kFlush, (int64_t{1} << 32) + 2); }, -2},
      {"level 9", [&] { h.Call<void>(w, kSetParameter, int64_t{9}, int64_t{0}); }, 0},
      {"level 10", [&] { h.Call<void>(w, kSetParameter, int64_t{10}, int64_t{0}); }, -2},
      {"strategy 5", [&] { h.Call<void>(w, kSetParameter, int64_t{1}, int64_t{5}); }, -2},
      {"huffman only", [&] { h.Call<void>(w, kSetParameter, int64_t{6}, int64_t{2}); }, 0},
      {"rewind", [&] { h.Call<void>(w, "Rewind"); }, -1},
      {"read", [&] { EXPECT_EQ(h.Call<Str>(w, kRead, int64_t{5}).bytes(), ""); }, -1},
  };
  for (const Step& s : writing) {
    SCOPED_TRACE(s.name);
    h.Call<void>(w, kWrite, h.Str(data, kEncodingUnknown));
    // An Integer is 32-bit on 32-bit targets: there is no flush 2^32+2.
    if (!kvrtest::FitsInteger(int64_t{1} << 32) && std::string(s.name) == "flush 2^32+2") continue;
    s.call();
    EXPECT_EQ(h.Get<int64_t>(w, "Lasterror"), s.lasterror);
  }
  std::string expected;
  for (size_t i = 0; i < writing.size(); ++i) expected += data;
  const std::string image = h.Call<Str>(w, kCloseForString).bytes();
  EXPECT_EQ(h.Get<int64_t>(w, "Lasterror"), 0);
  EXPECT_EQ(GunzipWithGzip(image), expected);

  Obj r = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(r, kOpenString, h.Str(image, kEncodingUnknown)));
  EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{100}).bytes(), expected.substr(0, 100));
  h.Call<void>(r, kFlush, int64_t{2});
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -2);
  h.Call<void>(r, kSetParameter, int64_t{9}, int64_t{0});
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -2);
  h.Call<void>(r, kWriteByte, int64_t{1});
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -1);
  h.Call<void>(r, "Rewind");
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), 0);
  Obj block = h.Call<Obj>(r, kReadData, int64_t{100});
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), 0);
  EXPECT_EQ(h.BlockBytes(block), expected.substr(0, 100));
  EXPECT_EQ(h.Get<int64_t>(r, "ErrorCode"), 0);
  EXPECT_EQ(h.Get<Str>(r, "ErrorMessage").bytes(), "");
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -1);
  h.Set(r, "Position", static_cast<int64_t>(expected.size()));
  EXPECT_FALSE(h.Call<Obj>(r, kReadData, int64_t{100}));  // at the end: nil
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), 0);
  EXPECT_FALSE(h.Call<Obj>(r, kReadData, int64_t{0}));
  EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), 0);
}

TEST_F(GZipTest, HandleDetachesReattachesAndIgnoresForeignValues) {
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kCreate));
  const int64_t handle = h.Get<int64_t>(gz, "Handle");
  ASSERT_NE(handle, 0);
  h.Call<void>(gz, kWrite, "one ");

  for (int64_t value : {int64_t{0}, int64_t{0x1234}, handle + 8}) {
    SCOPED_TRACE(value);
    h.Set(gz, "Handle", value);
    EXPECT_THROW(h.Call<void>(gz, kWrite, "lost"), HostException);
    EXPECT_EQ(h.Call<int64_t>(gz, kReadByte), -1);
    EXPECT_EQ(h.Get<int64_t>(gz, "Position"), -1);
    EXPECT_TRUE(h.Get<bool>(gz, "EOF"));
    EXPECT_EQ(h.Get<int64_t>(gz, "ErrorCode"), -1);
    h.Set(gz, "Handle", handle);  // the value read before: attached again
    EXPECT_EQ(h.Get<int64_t>(gz, "Position"), 4);
  }
  h.Call<void>(gz, kWrite, "two");
  EXPECT_EQ(GunzipWithGzip(h.Call<Str>(gz, kCloseForString).bytes()), "one two");

  // A foreign value left in Handle: Close closes the layer the object
  // opened and touches nothing else.
  const auto file = Path("f.gz");
  ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wb"));
  h.Call<void>(gz, kWrite, "kept");
  h.Set(gz, "Handle", int64_t{0x5678});
  h.Call<void>(gz, "Close");
  EXPECT_EQ(h.Get<int64_t>(gz, "Handle"), 0);
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), 0);
  EXPECT_EQ(GunzipWithGzip(ReadFile(file)), "kept");
}

TEST_F(GZipTest, OpenStringRefusesEmptyData) {
  Obj gz = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(gz, kCreate));
  EXPECT_FALSE(h.Call<bool>(gz, kOpenString, ""));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
  EXPECT_EQ(h.Get<int64_t>(gz, "Handle"), 0);
  EXPECT_FALSE(h.Call<bool>(gz, kOpenString, nullptr));
  EXPECT_EQ(h.Get<int64_t>(gz, "Lasterror"), -1);
}

// Also with blocks still being deflated on other threads when the object
// dies: the file gets them all, the image's are dropped.
TEST_F(GZipTest, ObjectDestroyedWhileOpenClosesEverything) {
  const auto file = Path("d.gz");
  const std::string large = SampleData(5000000, 35);
  {
    Obj gz = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wb"));
    h.Call<void>(gz, kWrite, "written before the object died");
    h.Call<void>(gz, kWrite, h.Str(large, kEncodingUnknown));
    Obj image = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(image, kCreate));
    h.Call<void>(image, kWrite, h.Str(large, kEncodingUnknown));
    Obj reading = h.New("GZipFileKVR");
    ASSERT_TRUE(h.Call<bool>(reading, kOpenString, h.Str(MakeImage("x"), kEncodingUnknown)));
  }
  EXPECT_TRUE(GunzipWithGzip(ReadFile(file)) == "written before the object died" + large);
}

// The application ends without closing a file whose blocks are still being
// deflated: the process ends normally, nothing left running crashes it.
TEST_F(GZipTest, ApplicationEndsWithBlocksInFlight) {
#if defined(KVR_UNDER_EMULATOR)
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  const auto file = Path("open.gz");
  EXPECT_EXIT(
      {
        Obj gz = h.New("GZipFileKVR");
        h.Call<bool>(gz, kOpen, h.Folder(file.string()), "wb");
        h.Call<void>(gz, kWrite, h.Str(SampleData(8000000, 36), kEncodingUnknown));
        std::fflush(stderr);
        std::exit(h.Get<int64_t>(gz, "Lasterror") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GZipTest, SharedMembers) {
  Obj gz = h.New("GZipFileKVR");
  EXPECT_EQ(h.Call<uint32_t>(gz, "CRC32(start as UInt32, data as string) as UInt32", uint32_t{0}, "123456789"),
            0xCBF43926u);
  EXPECT_EQ(h.Call<uint32_t>(gz, "Adler32(start as UInt32, data as string) as UInt32", uint32_t{1}, "123456789"),
            0x091E01DEu);
  EXPECT_FALSE(h.Get<Str>(gz, "Version").bytes().empty());
}

// Allocation failure, with the plugin linked into this program so the heap
// hook reaches it.
class GZipAllocationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::FailHeapAllocationAt(0);
    EXPECT_EQ(h.LedgerReport(), "");
    h.ClearLedgerErrors();
  }
  xhost::Host& h = kvrtest::InProcessHost();
};

TEST_F(GZipAllocationTest, ReadBufferNotAllocated) {
  Obj w = h.New("GZipFileKVR");
  // The image is read back after its last blocks are deflated: failing the
  // 1st, 2nd, ... allocation of CloseForString, those before the read
  // buffer's leave the image incomplete (no result, Lasterror -1), and the
  // read buffer's raises.
  bool raised = false;
  for (int64_t n = 1; n < 10 && !raised; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(h.Call<bool>(w, kCreate));
    h.Call<void>(w, kWrite, "data to read back");
    platform::FailHeapAllocationAt(n);
    try {
      EXPECT_FALSE(h.Call<Str>(w, kCloseForString));
      EXPECT_EQ(h.Get<int64_t>(w, "Lasterror"), -1);
    } catch (const HostException& e) {
      EXPECT_EQ(e.className, "OutOfMemoryException");
      EXPECT_EQ(e.message, "Failed to allocate read buffer.");
      raised = true;
    }
    platform::FailHeapAllocationAt(0);
    EXPECT_EQ(h.Get<int64_t>(w, "Handle"), 0);
  }
  EXPECT_TRUE(raised);

  ASSERT_TRUE(h.Call<bool>(w, kCreate));
  h.Call<void>(w, kWrite, "data to read back");
  Str image = h.Call<Str>(w, kCloseForString);
  Obj r = h.New("GZipFileKVR");
  ASSERT_TRUE(h.Call<bool>(r, kOpenString, image));
  for (const char* decl : {kRead, kReadData}) {
    SCOPED_TRACE(decl);
    platform::FailHeapAllocationAt(1);
    try {
      if (decl == kRead)
        h.Call<Str>(r, decl, int64_t{100});
      else
        h.Call<Obj>(r, decl, int64_t{100});
      ADD_FAILURE() << "no exception";
    } catch (const HostException& e) {
      EXPECT_EQ(e.className, "OutOfMemoryException");
      EXPECT_EQ(e.message, "Failed to allocate read buffer.");
    }
    platform::FailHeapAllocationAt(0);
    EXPECT_EQ(h.Get<int64_t>(r, "Lasterror"), -1);
  }
  EXPECT_EQ(h.Call<Str>(r, kRead, int64_t{100}).bytes(), "data to read back");
}

}  // namespace

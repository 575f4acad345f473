// ZLibCompressKVR and ZLibDecompressKVR driven through the host the way Xojo
// code drives them: SetInput, ProcessZip and GetOutput in a loop, watching
// Error, InputAvail and OutputSize. Streams are checked with Python's zlib as
// well as with the plugin's own decoder.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/PluginTest.h"
#include "zlib_helpers.h"

namespace {

using xhost::Obj;
using xhost::Str;
using zlibtest::PyDecompress;
using zlibtest::RandomBytes;
using zlibtest::TextLike;

// Tests hand h.Call a method's whole declaration, and ClassesRegisterTheirMembersInOrder expects
// these same strings among the registered ones, so a changed signature in the plugin has to be
// changed here too.
const char kConstructor[] = "Constructor(BufferSize as integer=20000)";
const char kProcessZip[] = "ProcessZip(Flush as boolean=false)";
const char kSetInputString[] = "SetInput(data as string) as boolean";
const char kGetOutput[] = "GetOutput as string";
const char kInputAvail[] = "InputAvail as integer";
const char kOutputSize[] = "OutputSize as integer";

// Held as int64_t because Error is read as int64_t, so that comparisons with it are between equal
// types.
constexpr int64_t kOK = Z_OK, kSTREAM_END = Z_STREAM_END, kSTREAM_ERROR = Z_STREAM_ERROR,
                  kDATA_ERROR = Z_DATA_ERROR, kBUF_ERROR = Z_BUF_ERROR;

// Shared fixture for the streaming tests. The New helpers return an object with an open stream,
// Fetch empties its output buffer, and the two InPieces helpers run the whole loop. The helpers
// report with EXPECT, not ASSERT, since they return values, so a test goes on after a failure
// inside them.
class ZLibStream : public kvrtest::PluginTest {
 protected:
  // InitZip has to follow the constructor: an object that was only constructed has no stream and
  // answers kSTREAM_ERROR to ProcessZip, as CreatedObjectHasNoStream shows.
  Obj NewCompressor(int64_t bufferSize, int64_t level) {
    Obj c = h.New("ZLibCompressKVR", kConstructor, bufferSize);
    h.Call<void>(c, "InitZip(level as integer)", level);
    EXPECT_EQ(Error(c), kOK);
    return c;
  }
  Obj NewDecompressor(int64_t bufferSize) {
    Obj d = h.New("ZLibDecompressKVR", kConstructor, bufferSize);
    h.Call<void>(d, "InitZip");
    EXPECT_EQ(Error(d), kOK);
    return d;
  }
  int64_t Error(const Obj& o) { return h.Get<int64_t>(o, "Error"); }
  int64_t InputAvail(const Obj& o) { return h.Call<int64_t>(o, kInputAvail); }
  // The size is read before GetOutput because GetOutput empties the buffer; asked afterwards,
  // OutputSize could not be compared with what was delivered. The emptied buffer is also what
  // gives the next step room to write.
  std::string Fetch(const Obj& o) {
    const int64_t size = h.Call<int64_t>(o, kOutputSize);
    std::string out = h.Call<Str>(o, kGetOutput).bytes();
    EXPECT_EQ(static_cast<int64_t>(out.size()), size) << "OutputSize and GetOutput disagree";
    return out;
  }

  // Xojo code's loop: each piece is consumed with ProcessZip and GetOutput,
  // then the compressor finishes with ProcessFinish until kSTREAM_END.
  std::string CompressInPieces(const Obj& c, const std::string& data, size_t piece) {
    const int64_t bufferSize = h.Get<int64_t>(c, "OutputBufferSize");
    std::string out;
    // The next piece is set once InputAvail has dropped to 0, so no input is replaced while
    // unread. For 150000 bytes in pieces of 4096 this makes 37 rounds, the last with 2544 bytes.
    // With empty data the loop is skipped and just the finish below runs, which
    // ResizedMemoryBlockInputIsReported relies on.
    for (size_t at = 0; at < data.size(); at += piece) {
      Str s = h.Str(data.substr(at, piece), kEncodingUnknown);
      EXPECT_TRUE(h.Call<bool>(c, kSetInputString, s));
      // One ProcessZip can stop with input left because the output buffer is full, so the piece is
      // driven until it is used up, with a Fetch after each step to make room.
      while (InputAvail(c) > 0) {
        h.Call<void>(c, kProcessZip);
        EXPECT_EQ(Error(c), kOK);
        EXPECT_LE(h.Call<int64_t>(c, kOutputSize), bufferSize);
        out += Fetch(c);
      }
    }
    // kOK from ProcessFinish means that more output is to come. The output is fetched before the
    // status is tested, because the call that answers kSTREAM_END may also have written the last
    // bytes. The guard turns a stream that never ends into a failed test instead of a hang.
    for (int guard = 0; guard < 10000000; ++guard) {
      h.Call<void>(c, "ProcessFinish");
      const int64_t e = Error(c);
      out += Fetch(c);
      if (e != kOK) {
        EXPECT_EQ(e, kSTREAM_END);
        break;
      }
    }
    return out;
  }

  // The decompressor's loop; returns the output and leaves the last status
  // in `last`.
  std::string DecompressInPieces(const Obj& d, const std::string& stream, size_t piece, int64_t* last) {
    std::string out;
    *last = kOK;
    // Stops at the first status other than kOK, so neither bytes after the end of the stream nor
    // pieces after an error are set as input.
    for (size_t at = 0; at < stream.size() && *last == kOK; at += piece) {
      Str s = h.Str(stream.substr(at, piece), kEncodingUnknown);
      EXPECT_TRUE(h.Call<bool>(d, kSetInputString, s));
      // The loop does not stop as soon as InputAvail is 0: the decoder may have taken in all the
      // input and still owe output that did not fit the buffer.
      while (*last == kOK) {
        h.Call<void>(d, kProcessZip);
        *last = Error(d);
        out += Fetch(d);
        // With no input left, kBUF_ERROR just says that the step could make no progress, which is
        // normal between pieces. With input still there it stays in `last` and ends both loops, so
        // the caller sees it as a failure.
        if (*last == kBUF_ERROR && InputAvail(d) == 0) {
          *last = kOK;  // this piece is used up: wait for the next
          break;
        }
      }
    }
    return out;
  }
};

// One round trip. `data` names a kind of text that CaseData turns into bytes, while `piece` and
// `bufferSize` apply to both directions: the compressed stream is cut into pieces of the same size
// as the plain data was.
struct CycleCase {
  const char* data;
  int level;
  size_t piece;
  int64_t bufferSize;
};
// GoogleTest finds this overload through the argument's namespace and uses it to describe a
// failing case; without it the struct would be printed as raw bytes.
void PrintTo(const CycleCase& c, std::ostream* os) {
  *os << c.data << ", level " << c.level << ", pieces of " << c.piece << ", buffer " << c.bufferSize;
}

// The same case gives the same name and sizes here on each call, but a kind that is neither "text"
// nor "random" falls through to the 700 bytes, so a misspelt name in the list below would go
// unnoticed.
std::string CaseData(const CycleCase& c) {
  const std::string kind = c.data;
  if (kind == "text") return TextLike(150000, 3);
  if (kind == "random") return RandomBytes(40000, 4);
  return TextLike(700, 5);  // "short"
}

class ZLibStreamCycle : public ZLibStream, public ::testing::WithParamInterface<CycleCase> {};

// The compressed stream is decoded three ways, by Python, by the plugin's one-shot function and by
// the streaming class, so an error shared by the plugin's own encoder and decoder would still
// show.
TEST_P(ZLibStreamCycle, CompressThenDecompressGivesTheInputBack) {
  const CycleCase& c = GetParam();
  const std::string data = CaseData(c);

  Obj comp = NewCompressor(c.bufferSize, c.level);
  const std::string stream = CompressInPieces(comp, data, c.piece);
  EXPECT_EQ(PyDecompress(TempDir(), stream), data);
  // The CRC property holds the Adler-32 of the uncompressed data, started at 1, and not a CRC-32.
  // This is why the decompressor's value can be compared with the compressor's further down,
  // although one reads what the other writes.
  EXPECT_EQ(h.Get<uint32_t>(comp, "CRC"),
            static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  EXPECT_EQ(h.Get<int64_t>(comp, "TotalInput"), static_cast<int64_t>(data.size()));
  EXPECT_EQ(h.Get<int64_t>(comp, "TotalOutput"), static_cast<int64_t>(stream.size()));
  h.Call<void>(comp, "EndZip");
  EXPECT_EQ(Error(comp), kOK);

  // Starts at a value other than the expected 0, so the check below also proves that the call
  // wrote the status.
  int64_t error = 1;
  Str s = h.Str(stream, kEncodingUnknown);
  EXPECT_EQ(h.CallGlobal<Str>("DecompressZLibKVR(buf as string, size as integer, byref error as integer) as string",
                              s, int64_t{0}, &error)
                .bytes(),
            data);
  EXPECT_EQ(error, 0);

  Obj dec = NewDecompressor(c.bufferSize);
  int64_t last = 0;
  EXPECT_EQ(DecompressInPieces(dec, stream, c.piece, &last), data);
  EXPECT_EQ(last, kSTREAM_END);
  EXPECT_EQ(h.Get<uint32_t>(dec, "CRC"), h.Get<uint32_t>(comp, "CRC"));
  EXPECT_EQ(h.Get<int64_t>(dec, "TotalInput"), static_cast<int64_t>(stream.size()));
  EXPECT_EQ(h.Get<int64_t>(dec, "TotalOutput"), static_cast<int64_t>(data.size()));
  h.Call<void>(dec, "EndZip");
  EXPECT_EQ(Error(dec), kOK);
}

// The cases pair pieces and buffers that are large and small against each other. A piece of 1 <<
// 20 exceeds the 150000 bytes, so all goes in with one SetInput; "short" in pieces of 1 takes 700
// of them. Level 0 with a buffer of 100 needs many steps per piece, and level -1 is zlib's default
// level.
INSTANTIATE_TEST_SUITE_P(
    PiecesAndBuffers, ZLibStreamCycle,
    ::testing::Values(CycleCase{"text", 6, 150000, 20000}, CycleCase{"text", 9, 4096, 20000},
                      CycleCase{"text", 1, 999, 65536}, CycleCase{"text", 0, 70000, 100},
                      CycleCase{"text", -1, 1 << 20, 1 << 20}, CycleCase{"random", 6, 5000, 777},
                      CycleCase{"short", 9, 1, 20000}, CycleCase{"short", 6, 100, 1}));

TEST_F(ZLibStream, BufferOfOneByteWritesOneByteAtATime) {
  const std::string data = TextLike(300, 6);
  Obj comp = NewCompressor(1, 9);
  Str s = h.Str(data);
  ASSERT_TRUE(h.Call<bool>(comp, kSetInputString, s));
  std::string stream;
  // The loop limit ends the test if the stream stops making progress; the decode that follows then
  // fails on the incomplete stream.
  for (int i = 0; i < 100000 && Error(comp) != kSTREAM_END; ++i) {
    // ProcessFinish has to wait until the input is used up in this loop, so that both calls are
    // exercised with the one-byte buffer: first ProcessZip for the data, then ProcessFinish for
    // what zlib still holds.
    h.Call<void>(comp, InputAvail(comp) > 0 ? kProcessZip : "ProcessFinish");
    ASSERT_LE(h.Call<int64_t>(comp, kOutputSize), 1);
    stream += Fetch(comp);
  }
  EXPECT_EQ(PyDecompress(TempDir(), stream), data);

  Obj dec = NewDecompressor(1);
  Str in = h.Str(stream, kEncodingUnknown);
  ASSERT_TRUE(h.Call<bool>(dec, kSetInputString, in));
  std::string out;
  // All input is set once, so the loop runs on output space alone: 300 bytes of text take at least
  // 300 steps of one byte.
  for (int i = 0; i < 100000 && Error(dec) == kOK; ++i) {
    h.Call<void>(dec, kProcessZip);
    ASSERT_LE(h.Call<int64_t>(dec, kOutputSize), 1);
    out += Fetch(dec);
  }
  EXPECT_EQ(Error(dec), kSTREAM_END);
  EXPECT_EQ(out, data);
}

TEST_F(ZLibStream, SyncFlushMakesEverythingSoFarDecodable) {
  const std::string part1 = TextLike(50000, 9), part2 = TextLike(30000, 10);
  Obj comp = NewCompressor(20000, 6);
  Str s1 = h.Str(part1);
  ASSERT_TRUE(h.Call<bool>(comp, kSetInputString, s1));
  std::string sofar;
  // Flush until a call returns with output space left over.
  for (int i = 0; i < 1000; ++i) {
    h.Call<void>(comp, kProcessZip, true);
    ASSERT_EQ(Error(comp), kOK);
    // Must be read before Fetch, which empties the buffer and would make it look as if space had
    // been left. A full buffer may mean that part of the flush is still pending in zlib, and then
    // another call with flush is needed.
    const bool spaceLeft = h.Call<int64_t>(comp, kOutputSize) < 20000;
    sofar += Fetch(comp);
    if (spaceLeft && InputAvail(comp) == 0) break;
  }
  // A decompressobj accepts a stream whose end has not been written yet; Python's zlib.decompress
  // would raise an error for it.
  const std::string decoded = zlibtest::Python(TempDir(),
                                               "import sys, zlib\n"
                                               "d = zlib.decompressobj()\n"
                                               "open(sys.argv[2], 'wb').write(d.decompress(open(sys.argv[1], 'rb').read()))\n",
                                               sofar);
  EXPECT_EQ(decoded, part1);

  // Our decompressor decodes the flushed prefix too, and the stream goes on.
  Obj dec = NewDecompressor(100000);
  Str prefix = h.Str(sofar, kEncodingUnknown);
  ASSERT_TRUE(h.Call<bool>(dec, kSetInputString, prefix));
  // The buffer of 100000 bytes holds all 50000 bytes of the first part, so one call is enough. The
  // status is kOK and not kSTREAM_END, because the prefix has no end.
  h.Call<void>(dec, kProcessZip, true);
  EXPECT_EQ(Error(dec), kOK);
  EXPECT_EQ(Fetch(dec), part1);

  // The same compressor goes on, so `rest` is not a stream of its own: it carries no new header
  // and may refer back to the first part. It decodes just when joined to `sofar`.
  const std::string rest = CompressInPieces(comp, part2, part2.size());
  EXPECT_EQ(PyDecompress(TempDir(), sofar + rest), part1 + part2);
}

TEST_F(ZLibStream, EndZipOnAFullBufferLeavesTheStreamOpen) {
  const std::string data = RandomBytes(300, 11);
  // Learn how many bytes a sync flush of `data` makes, then use a buffer of
  // exactly that size so the flush leaves it full.
  int64_t flushed = 0;
  {
    // The probe uses the same data and level as the real compressor below, so its flush has the
    // same length; its buffer is large enough not to limit it.
    Obj probe = NewCompressor(20000, 6);
    Str s = h.Str(data, kEncodingUnknown);
    h.Call<bool>(probe, kSetInputString, s);
    h.Call<void>(probe, kProcessZip, true);
    flushed = h.Call<int64_t>(probe, kOutputSize);
    h.Call<void>(probe, "Close");
  }
  // Random bytes do not shrink, and the header and the flush add to them, so a smaller figure
  // would mean that the flush was incomplete.
  ASSERT_GT(flushed, 300);

  Obj comp = NewCompressor(flushed, 6);
  Str s = h.Str(data, kEncodingUnknown);
  h.Call<bool>(comp, kSetInputString, s);
  h.Call<void>(comp, kProcessZip, true);
  ASSERT_EQ(Error(comp), kOK);
  ASSERT_EQ(h.Call<int64_t>(comp, kOutputSize), flushed);

  // The finish needs space for the end of the stream and finds none. The stream has to stay open
  // here: ending it now would lose the closing bytes, while the Fetch below makes room for the
  // second EndZip to write them.
  h.Call<void>(comp, "EndZip");
  EXPECT_EQ(Error(comp), kBUF_ERROR);
  std::string stream = Fetch(comp);
  h.Call<void>(comp, "EndZip");
  EXPECT_EQ(Error(comp), kOK);
  stream += Fetch(comp);  // what the finishing call wrote is still there
  EXPECT_EQ(PyDecompress(TempDir(), stream), data);

  // The successful EndZip has ended the stream, so a further step and even a further EndZip answer
  // kSTREAM_ERROR, unlike the kBUF_ERROR that asked for a repeat.
  h.Call<void>(comp, kProcessZip);
  EXPECT_EQ(Error(comp), kSTREAM_ERROR);
  h.Call<void>(comp, "EndZip");
  EXPECT_EQ(Error(comp), kSTREAM_ERROR);
}

TEST_F(ZLibStream, StreamCallsAfterEndZipAndCloseAnswerStreamError) {
  for (const char* cls : {"ZLibCompressKVR", "ZLibDecompressKVR"}) {
    SCOPED_TRACE(cls);
    const bool compressor = std::string(cls) == "ZLibCompressKVR";
    Obj o = compressor ? NewCompressor(64, 6) : NewDecompressor(64);
    // The decompressor gets two bytes that it accepts without reaching an end, the compressor gets
    // plain text. In both classes Close then meets a stream that is still open.
    Str s = h.Str(compressor ? TextLike(5000) : std::string("\x78\x9c"), kEncodingUnknown);
    h.Call<bool>(o, kSetInputString, s);
    h.Call<void>(o, kProcessZip);
    EXPECT_EQ(Error(o), kOK);

    // Close releases input and buffer while the stream is open: nothing may
    // reach them afterwards.
    h.Call<void>(o, "Close");
    h.Call<void>(o, kProcessZip);
    EXPECT_EQ(Error(o), kSTREAM_ERROR);
    if (compressor) {
      // The old kSTREAM_ERROR is cleared first, so that the check after the call cannot pass on a
      // value left by the step before.
      h.Set(o, "Error", int64_t{0});
      h.Call<void>(o, "ProcessFinish");
      EXPECT_EQ(Error(o), kSTREAM_ERROR);
    }
    h.Set(o, "Error", int64_t{0});
    h.Call<void>(o, "EndZip");
    EXPECT_EQ(Error(o), kSTREAM_ERROR);
    EXPECT_EQ(h.Call<Str>(o, kGetOutput).bytes(), "");
    // Close gives up the buffer but leaves the property as the constructor set it, so the size
    // does not tell whether a buffer exists.
    EXPECT_EQ(h.Get<int64_t>(o, "OutputBufferSize"), 64);
    h.Call<void>(o, "Close");  // twice is harmless
  }

  Obj d = NewDecompressor(100);
  h.Call<void>(d, "EndZip");
  EXPECT_EQ(Error(d), kOK);
  h.Call<void>(d, kProcessZip);
  EXPECT_EQ(Error(d), kSTREAM_ERROR);
  h.Call<void>(d, "EndZip");
  EXPECT_EQ(Error(d), kSTREAM_ERROR);
  // InitZip starts a new stream on the same object.
  h.Call<void>(d, "InitZip");
  EXPECT_EQ(Error(d), kOK);
  // 1 is the Adler-32 of no data. An object on which InitZip has not been called reports 0
  // instead, as the next test checks.
  EXPECT_EQ(h.Get<uint32_t>(d, "CRC"), 1u);
}

TEST_F(ZLibStream, CreatedObjectHasNoStream) {
  for (const char* cls : {"ZLibCompressKVR", "ZLibDecompressKVR"}) {
    SCOPED_TRACE(cls);
    // No argument is passed, so the 20000 expected below has to come from the default written in
    // the declaration.
    Obj o = h.New(cls, kConstructor);
    EXPECT_EQ(h.Get<int64_t>(o, "OutputBufferSize"), 20000);
    EXPECT_EQ(h.Get<uint32_t>(o, "CRC"), 0u);
    EXPECT_EQ(h.Call<Str>(o, kGetOutput).bytes(), "");  // no untouched buffer handed out
    EXPECT_EQ(h.Call<int64_t>(o, kOutputSize), 0);
    h.Call<void>(o, kProcessZip);
    EXPECT_EQ(Error(o), kSTREAM_ERROR);
    // Input set before InitZip is dropped by it.
    Str s = h.Str("abc");
    EXPECT_TRUE(h.Call<bool>(o, kSetInputString, s));
    EXPECT_EQ(InputAvail(o), 3);
    if (std::string(cls) == "ZLibCompressKVR")
      h.Call<void>(o, "InitZip(level as integer)", int64_t{6});
    else
      h.Call<void>(o, "InitZip");
    EXPECT_EQ(Error(o), kOK);
    EXPECT_EQ(InputAvail(o), 0);
    EXPECT_EQ(h.Get<Str>(o, "ErrorMessage").bytes(), "");
    // A nil string, an empty string and an empty block are each refused with false and leave no
    // input, so a caller can tell that there is nothing to process.
    EXPECT_FALSE(h.Call<bool>(o, kSetInputString, nullptr));
    EXPECT_FALSE(h.Call<bool>(o, kSetInputString, h.Str("")));
    // The two classes spell the parameter type differently, "MemoryBlock" and "Memoryblock", and
    // the text passed has to follow the declaration that the class registers.
    EXPECT_FALSE(h.Call<bool>(o, "SetInput(data as " + std::string(std::string(cls) == "ZLibCompressKVR" ? "MemoryBlock" : "Memoryblock") + ") as boolean", h.MemoryBlock("")));
    EXPECT_EQ(InputAvail(o), 0);
  }
}

TEST_F(ZLibStream, ConstructorRefusesBufferSizesItCannotServe) {
  struct Case {
    int64_t size;
    const char* cls;
    const char* message;
  };
  // The sizes lie just outside the range on either side: 0 and -7 are reported as failed
  // allocations, while 2^31 is one more than the largest size, 2147483647, and gets an exception
  // of another class.
  const Case cases[] = {
      {0, "OutOfMemoryException", "Failed to allocate 0 bytes of memory for output buffer."},
      {-7, "OutOfMemoryException", "Failed to allocate -7 bytes of memory for output buffer."},
      {int64_t{1} << 31, "OutOfBoundsException",
       "The parameter BufferSize to method Constructor is too big. Range is 1 to 2147483647, but value is "
       "2147483648."},
  };
  for (const char* cls : {"ZLibCompressKVR", "ZLibDecompressKVR"}) {
    for (const Case& c : cases) {
      // Skips a value that the host's Integer cannot hold, as 2^31 in 32 bits, since it could not
      // reach the constructor unchanged.
      if (!kvrtest::FitsInteger(c.size)) continue;
      SCOPED_TRACE(std::string(cls) + " " + std::to_string(c.size));
      // The object is created without a constructor call, which is made separately below. This way
      // the object is still at hand after the exception, and its state can be checked.
      Obj o = h.New(cls);
      try {
        h.Call<void>(o, kConstructor, c.size);
        ADD_FAILURE() << "no exception";
      } catch (const xhost::HostException& e) {
        EXPECT_EQ(e.className, c.cls);
        EXPECT_EQ(e.message, c.message);
      }
      // The refused size stays readable in the property although there is no buffer behind it;
      // GetOutput has to answer with an empty string all the same.
      EXPECT_EQ(h.Get<int64_t>(o, "OutputBufferSize"), c.size);
      EXPECT_EQ(h.Call<Str>(o, kGetOutput).bytes(), "");
      h.Call<void>(o, kProcessZip);
      EXPECT_EQ(Error(o), kSTREAM_ERROR);
    }
  }
}

TEST_F(ZLibStream, InvalidLevelAndCorruptInput) {
  Obj comp = h.New("ZLibCompressKVR", kConstructor);
  // 10 and -2 lie just outside zlib's levels, -1 to 9. The third value has 6 in its low 32 bits,
  // so a level cut to 32 bits before the check would pass as a valid 6.
  for (int64_t level : {int64_t{10}, int64_t{-2}, int64_t{6} + (int64_t{1} << 32)}) {
    if (!kvrtest::FitsInteger(level)) continue;
    h.Call<void>(comp, "InitZip(level as integer)", level);
    EXPECT_EQ(Error(comp), kSTREAM_ERROR) << level;
  }

  struct Case {
    const char* name;
    std::string input;
    const char* message;
  };
  const std::string good = zlibtest::PyCompress(TempDir(), TextLike(3000), 6);
  // A zlib stream ends with the Adler-32 of its data, so flipping one bit of the last byte leaves
  // the compressed data intact and makes just the final comparison fail.
  std::string badCheck = good;
  badCheck.back() ^= 1;
  const Case cases[] = {
      {"not zlib", "this is not a zlib stream", "incorrect header check"},
      {"wrong check value", badCheck, "incorrect data check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Obj dec = NewDecompressor(100000);
    Str s = h.Str(c.input, kEncodingUnknown);
    h.Call<bool>(dec, kSetInputString, s);
    h.Call<void>(dec, kProcessZip);
    EXPECT_EQ(Error(dec), kDATA_ERROR);
    EXPECT_EQ(h.Get<Str>(dec, "ErrorMessage").bytes(), c.message);
    EXPECT_EQ(h.Get<Str>(dec, "ErrorMessage").encoding(), kEncodingASCII);
    // A further step does not get past the damage: the error stays kDATA_ERROR instead of turning
    // into kOK or kBUF_ERROR.
    h.Call<void>(dec, kProcessZip);
    EXPECT_EQ(Error(dec), kDATA_ERROR);
  }

  // A stream that asks for a preset dictionary: kNEED_DICT, with the
  // dictionary's Adler-32 in CRC.
  const std::string dict = "a preset dictionary";
  z_stream z = {};
  // The stream is made with zlib directly, since the compressor class registers no method that
  // sets a dictionary. The dictionary has to be set after deflateInit and before the first
  // deflate, because its checksum goes into the header.
  deflateInit(&z, 9);
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  std::string stream(200, '\0');
  std::string plain = "a preset dictionary is used";
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(stream.data());
  z.avail_out = 200;
  deflate(&z, Z_FINISH);
  stream.resize(z.total_out);
  deflateEnd(&z);
  Obj dec = NewDecompressor(1000);
  Str s = h.Str(stream, kEncodingUnknown);
  h.Call<bool>(dec, kSetInputString, s);
  h.Call<void>(dec, kProcessZip);
  // Z_NEED_DICT is a positive status, 2, and not one of the negative errors: the stream is intact
  // but cannot be decoded further without the dictionary.
  EXPECT_EQ(Error(dec), Z_NEED_DICT);
  EXPECT_EQ(h.Get<uint32_t>(dec, "CRC"),
            static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()))));
}

TEST_F(ZLibStream, TotalsCanBeResetMidStream) {
  const std::string data = TextLike(10000);
  Obj comp = NewCompressor(100000, 6);
  // The buffer of 100000 bytes is far larger than the text, so each half is consumed by a single
  // ProcessZip and the totals below are exact.
  Str a = h.Str(data.substr(0, 4000)), b = h.Str(data.substr(4000));
  h.Call<bool>(comp, kSetInputString, a);
  h.Call<void>(comp, kProcessZip);
  EXPECT_EQ(h.Get<int64_t>(comp, "TotalInput"), 4000);
  h.Set(comp, "TotalInput", int64_t{0});
  h.Set(comp, "TotalOutput", int64_t{0});
  EXPECT_EQ(h.Get<int64_t>(comp, "TotalInput"), 0);
  h.Call<bool>(comp, kSetInputString, b);
  h.Call<void>(comp, kProcessZip);
  // Counts from the reset: the second half is 10000 - 4000 = 6000 bytes. Without the reset it
  // would read 10000.
  EXPECT_EQ(h.Get<int64_t>(comp, "TotalInput"), 6000);
  // The setter keeps the low 32 bits.
  h.Set(comp, "TotalOutput", (int64_t{1} << 32) + 5);
  EXPECT_EQ(h.Get<int64_t>(comp, "TotalOutput"), 5);
}

TEST_F(ZLibStream, MemoryBlockInputAndGetOutputTwice) {
  const std::string data = TextLike(20000, 12);
  Obj comp = NewCompressor(100000, 6);
  Obj block = h.MemoryBlock(data);
  EXPECT_TRUE(h.Call<bool>(comp, "SetInput(data as MemoryBlock) as boolean", block));
  EXPECT_EQ(InputAvail(comp), 20000);
  // ProcessFinish takes in the pending input itself, so no ProcessZip is needed before it, and the
  // large buffer lets it reach the end in one call.
  h.Call<void>(comp, "ProcessFinish");
  EXPECT_EQ(Error(comp), kSTREAM_END);
  const std::string stream = Fetch(comp);
  // The first fetch emptied the buffer, so the same bytes are not delivered twice.
  EXPECT_EQ(h.Call<Str>(comp, kGetOutput).bytes(), "");
  EXPECT_EQ(PyDecompress(TempDir(), stream), data);

  Obj dec = NewDecompressor(100000);
  Obj in = h.MemoryBlock(stream);
  EXPECT_TRUE(h.Call<bool>(dec, "SetInput(data as Memoryblock) as boolean", in));
  h.Call<void>(dec, kProcessZip);
  EXPECT_EQ(Error(dec), kSTREAM_END);
  Str out = h.Call<Str>(dec, kGetOutput);
  EXPECT_EQ(out.bytes(), data);
  EXPECT_EQ(out.encoding(), kEncodingASCII);
}

TEST_F(ZLibStream, OutputTheHostCannotTakeIsKeptForTheNextGetOutput) {
  const std::string data = TextLike(5000);
  Obj comp = NewCompressor(20000, 6);
  Str s = h.Str(data);
  h.Call<bool>(comp, kSetInputString, s);
  h.Call<void>(comp, "ProcessFinish");
  ASSERT_EQ(Error(comp), kSTREAM_END);
  const int64_t produced = h.Call<int64_t>(comp, kOutputSize);
  // Makes the host's allocations fail so that GetOutput cannot get its string. The setting is
  // taken back right after the call, because Fetch below needs a new string from the host.
  h.FailAllocationsFrom(1);
  Str lost = h.Call<Str>(comp, kGetOutput);
  h.FailAllocationsFrom(0);
  EXPECT_FALSE(lost);
  // The buffer may be emptied just after the host has taken the bytes. If GetOutput cleared it
  // first, this failure would lose part of the stream with no way to get it back.
  EXPECT_EQ(h.Call<int64_t>(comp, kOutputSize), produced);
  EXPECT_EQ(PyDecompress(TempDir(), Fetch(comp)), data);
}

// A block resized while it is the input: its old bytes may be released, so
// the stream cannot read on. The call that finds it answers kSTREAM_ERROR
// instead of going on as if the input had ended; what was consumed before
// still makes a valid stream.
TEST_F(ZLibStream, ResizedMemoryBlockInputIsReported) {
  const std::string data = RandomBytes(100000, 13);
  // Level 0 stores the data without shrinking it, so the stream is longer than 100000 bytes and
  // one step with a 64-byte buffer leaves most of it unread. The resize then hits input still in
  // use.
  const std::string stream = zlibtest::PyCompress(TempDir(), data, 0);
  for (const char* cls : {"ZLibCompressKVR", "ZLibDecompressKVR"}) {
    SCOPED_TRACE(cls);
    const bool compressor = std::string(cls) == "ZLibCompressKVR";
    Obj o = compressor ? NewCompressor(64, 0) : NewDecompressor(64);
    Obj block = h.MemoryBlock(compressor ? data : stream);
    ASSERT_TRUE(h.Call<bool>(o, std::string("SetInput(data as ") + (compressor ? "MemoryBlock" : "Memoryblock") +
                                    ") as boolean",
                             block));
    h.Call<void>(o, kProcessZip);
    ASSERT_EQ(Error(o), kOK);
    std::string out = Fetch(o);
    const int64_t consumed = h.Get<int64_t>(o, "TotalInput");
    ASSERT_GT(InputAvail(o), 0);
    h.ResizeBlock(block, 10);
    h.Call<void>(o, kProcessZip);
    EXPECT_EQ(Error(o), kSTREAM_ERROR);
    EXPECT_EQ(InputAvail(o), 0);
    // The failed step has consumed nothing and, by the next check, written nothing, so `out` and
    // `consumed` still describe the same point in the stream.
    EXPECT_EQ(h.Get<int64_t>(o, "TotalInput"), consumed);
    EXPECT_EQ(Fetch(o), "");
    if (!compressor) continue;
    // Finished without the rest, the stream holds exactly what was consumed.
    out += CompressInPieces(o, "", 1);
    EXPECT_EQ(PyDecompress(TempDir(), out), data.substr(0, static_cast<size_t>(consumed)));
  }
}

// EndZip finishes the stream and ends it only once all of it has been
// written: a finish that does not fit the buffer answers kBUF_ERROR until the
// caller has fetched the rest, and the stream then decodes whole.
struct EndZipCase {
  const char* name;
  std::string data;
  int64_t bufferSize;
  size_t processedFirst;  // bytes compressed with ProcessZip before EndZip
  bool fits;              // the finish fits the buffer
};
// Prints the name alone, which keeps up to 200000 bytes of test data out of the failure messages.
void PrintTo(const EndZipCase& c, std::ostream* os) { *os << c.name; }

class ZLibEndZip : public ZLibStream, public ::testing::WithParamInterface<EndZipCase> {};

TEST_P(ZLibEndZip, DeliversTheWholeStreamBeforeEnding) {
  const EndZipCase& c = GetParam();
  Obj comp = NewCompressor(c.bufferSize, 6);
  std::string stream;
  Str first = h.Str(c.data.substr(0, c.processedFirst), kEncodingUnknown);
  // SetInput answers false for an empty string, so the cases with processedFirst 0 skip this loop
  // and leave all the work to EndZip.
  if (h.Call<bool>(comp, kSetInputString, first)) {
    while (InputAvail(comp) > 0) {
      h.Call<void>(comp, kProcessZip);
      ASSERT_EQ(Error(comp), kOK);
      stream += Fetch(comp);
    }
  }
  // This part is set but not processed, so EndZip has to compress it as well as write the end. In
  // "AfterProcessZipFits" that is 50000 - 40000 = 10000 bytes.
  Str rest = h.Str(c.data.substr(c.processedFirst), kEncodingUnknown);
  h.Call<bool>(comp, kSetInputString, rest);
  int bufErrors = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    h.Call<void>(comp, "EndZip");
    const int64_t e = Error(comp);
    // Fetched on each round, whatever the status: after kBUF_ERROR it makes room for the next
    // EndZip, and after kOK it collects the closing bytes, which remain readable once the stream
    // has ended.
    stream += Fetch(comp);
    if (e != kBUF_ERROR) {
      EXPECT_EQ(e, kOK);
      break;
    }
    ++bufErrors;
  }
  // Fails in both directions: a finish that should fit but asks for a repeat, and one that cannot
  // fit but claims to be done at once.
  EXPECT_EQ(bufErrors == 0, c.fits) << bufErrors << " rounds of kBUF_ERROR";
  EXPECT_EQ(PyDecompress(TempDir(), stream), c.data);
  // Ended: no further step, and a new stream may start.
  h.Call<void>(comp, kProcessZip);
  EXPECT_EQ(Error(comp), kSTREAM_ERROR);
  h.Call<void>(comp, "InitZip(level as integer)", int64_t{6});
  EXPECT_EQ(Error(comp), kOK);
}

// 200000 random bytes do not shrink, and 200000 / 4096 is about 48.8, so that case goes through
// dozens of kBUF_ERROR rounds. The last argument turns the case name into the test name, so names
// have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    FinishesThatFitAndDoNot, ZLibEndZip,
    ::testing::Values(EndZipCase{"ShortTextFits", TextLike(1000, 21), 20000, 0, true},
                      EndZipCase{"RandomInSmallBuffer", RandomBytes(200000, 22), 4096, 0, false},
                      EndZipCase{"TextInSmallBuffer", TextLike(200000, 23), 4096, 0, false},
                      EndZipCase{"AfterProcessZipFits", TextLike(50000, 24), 65536, 40000, true},
                      EndZipCase{"AfterProcessZipInOneByteBuffer", TextLike(3000, 25), 1, 2000, false}),
    [](const ::testing::TestParamInfo<EndZipCase>& i) { return std::string(i.param.name); });

TEST_F(ZLibStream, ClassesRegisterTheirMembersInOrder) {
  struct Expected {
    const char* cls;
    std::vector<std::string> properties;  // "Name Type"
    std::vector<std::string> methods;
  };
  // The lists differ on purpose: Version and ErrorMessage come in opposite order, and just the
  // compressor has CompressionThreads, ProcessFinish and a level for InitZip.
  const Expected classes[] = {
      {"ZLibCompressKVR",
       {"OutputBufferSize Integer", "TotalInput Integer", "TotalOutput Integer", "Error Integer", "Version String",
        "ErrorMessage String", "CRC UInt32", "CompressionThreads Integer"},
       {"Constructor(BufferSize as integer=20000)", "Close", kProcessZip, "EndZip", "ProcessFinish",
        "InitZip(level as integer)", kSetInputString, "SetInput(data as MemoryBlock) as boolean", kGetOutput,
        kInputAvail, kOutputSize, "Adler32(start as UInt32, data as string) as UInt32",
        "CRC32(start as UInt32, data as string) as UInt32"}},
      {"ZLibDecompressKVR",
       {"OutputBufferSize Integer", "TotalInput Integer", "TotalOutput Integer", "Error Integer",
        "ErrorMessage String", "Version String", "CRC UInt32"},
       {"Constructor(BufferSize as integer=20000)", "Close", kProcessZip, "EndZip", "InitZip", kSetInputString,
        "SetInput(data as Memoryblock) as boolean", kGetOutput, kInputAvail, kOutputSize,
        "Adler32(start as UInt32, data as string) as UInt32", "CRC32(start as UInt32, data as string) as UInt32"}},
  };
  for (const Expected& e : classes) {
    SCOPED_TRACE(e.cls);
    const ClassDefinition* def = h.FindClass(e.cls);
    ASSERT_NE(def, nullptr);
    std::vector<std::string> props, methods;
    for (size_t i = 0; i < def->propertyCount; ++i) {
      props.push_back(std::string(def->properties[i].name) + " " + def->properties[i].type);
      EXPECT_EQ(def->properties[i].flags, 6u);
    }
    for (size_t i = 0; i < def->methodCount; ++i) {
      methods.push_back(def->methods[i].declaration);
      EXPECT_EQ(def->methods[i].flags, 4u);
    }
    // Comparing whole vectors checks order and number as well as spelling, so a member that is
    // added, moved or missing fails here.
    EXPECT_EQ(props, e.properties);
    EXPECT_EQ(methods, e.methods);
    EXPECT_EQ(def->superName, nullptr);
    EXPECT_NE(def->initializer, nullptr);
    EXPECT_NE(def->finalizer, nullptr);
    EXPECT_EQ(def->sharedMethodCount, 0u);
  }
}

TEST_F(ZLibStream, ClassesRegisterTheirConstants) {
  // The values are written out instead of taken from zlib.h, so the test pins the text that is
  // registered. Several names share a value, such as kBEST_SPEED and kFILTERED with 1, so a value
  // alone does not identify a constant.
  const std::vector<std::string> expected = {
      "kNO_FLUSH = 0",      "kPARTIAL_FLUSH = 1", "kSYNC_FLUSH = 2",      "kFULL_FLUSH = 3",
      "kFINISH = 4",        "kBLOCK = 5",         "kOK = 0",              "kSTREAM_END = 1",
      "kNEED_DICT = 2",     "kERRNO = -1",        "kSTREAM_ERROR = -2",   "kDATA_ERROR = -3",
      "kMEM_ERROR = -4",    "kBUF_ERROR = -5",    "kVERSION_ERROR = -6",  "kNO_COMPRESSION = 0",
      "kBEST_SPEED = 1",    "kBEST_COMPRESSION = 9", "kDEFAULT_COMPRESSION = -1", "kFILTERED = 1",
      "kHUFFMAN_ONLY = 2",  "kRLE = 3",           "kFIXED = 4",           "kDEFAULT_STRATEGY = 0",
      "kBINARY = 0",        "kTEXT = 1",          "kASCII = 1",           "kUNKNOWN = 2",
      "kDEFLATED = 8",      "kNULL = 0"};
  for (const char* cls : {"ZLibCompressKVR", "ZLibDecompressKVR"}) {
    const ClassDefinition* def = h.FindClass(cls);
    ASSERT_NE(def, nullptr);
    std::vector<std::string> got;
    for (size_t i = 0; i < def->constantCount; ++i) got.push_back(def->constants[i].declaration);
    EXPECT_EQ(got, expected) << cls;
  }
}

}  // namespace

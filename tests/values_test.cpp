// The values layer inside real host calls: host exceptions and the exception
// barrier, CheckRange's message, MakeHostString's encoding tags and
// conversions (also on hosts before 2013), byte views, the three text
// renditions, memory blocks of any size, string arrays and batch messages.
// Every test ends with the host's reference ledger clean.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/PluginTest.h"
#include "values_probe.h"

namespace {

using valuesprobe::HeapFailureGuard;
using valuesprobe::LoadProbe;
using valuesprobe::Raised;
using xhost::Obj;
using xhost::Str;

// Fixture shared by the host tests. Each test starts with a fresh host that has the probe loaded,
// calls probe methods through Call, and ends in TearDown, where the ledger report has to be empty.
// A test that needs another host version or other options calls Use first; options the host reads
// while running can instead be changed through h().options().
class Values : public ::testing::Test {
 protected:
  Values() { Use({}); }
  // Starts over with a host playing the given options.
  void Use(xhost::Options options) {
    // The probe object belongs to the old host, so it is let go before that host's ledger is read
    // and before the assignment below destroys the host.
    probe_ = Obj();
    // On the first call, from the constructor, there is no earlier host to check.
    if (host_) {
      EXPECT_EQ(host_->LedgerReport(), "");
    }
    // LoadProbe finishes before the assignment destroys the old host. Loading also points the
    // plugin's process-wide resolver and host version at the new host, so from here on the values
    // layer talks to that one.
    host_ = LoadProbe(std::move(options));
    probe_ = host_->New("ValuesProbe");
  }
  // Runs after the test body has returned, so the strings and objects held in its local variables
  // are already released. What the report still shows was left behind by the code under test.
  void TearDown() override {
    probe_ = Obj();
    EXPECT_EQ(host_->LedgerReport(), "") << "the host's reference ledger is not clean";
  }
  xhost::Host& h() { return *host_; }
  template <typename R, typename... A>
  R Call(std::string_view decl, A&&... args) {
    // The declaration text picks the probe method, and R and the arguments have to agree with it.
    // A host exception raised by the method comes out of here as xhost::HostException, which
    // Raised turns into a class and message.
    return host_->Call<R>(probe_, decl, std::forward<A>(args)...);
  }

  // Declared before probe_ so that it is destroyed after it: members go in reverse order, and the
  // probe object must not outlive its host.
  std::unique_ptr<xhost::Host> host_;
  Obj probe_;
};

// These declarations repeat the text registered in the probe's method table. Changing a probe
// method's parameters means changing both places.
constexpr char kRaise[] = "Raise(className as string, message as string, nullMessage as boolean)";
constexpr char kCheckRange[] =
    "CheckRange(value as integer, lowest as integer, count as integer, parameterName as string, methodName as "
    "string, nullNames as integer)";
constexpr char kBarrier[] = "Barrier(kind as integer) as integer";
constexpr char kMakeString[] = "MakeString(data as string, enc as integer) as string";
constexpr char kRendition[] = "Rendition(s as string, which as integer) as string";
constexpr char kAllRenditions[] = "AllRenditions(s as string) as string";
constexpr char kNewBlock[] = "NewBlock(size as integer) as MemoryBlock";
constexpr char kBlockFromBytes[] = "BlockFromBytes(data as string, size as integer) as MemoryBlock";
// Bytes no allocator gives. AddressSanitizer stops the process on such a
// request instead of returning null, so under it those checks are left out.
constexpr int64_t kUnobtainable = int64_t{1} << 60;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLargeRequestsFail = false;
#else
constexpr bool kLargeRequestsFail = true;
#endif
constexpr char kItem[] = "Item(items() as string, index as integer) as string";

std::string U16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}
// Four bytes per code point, lowest first: 0x1F600 becomes 00 F6 01 00. Values outside Unicode are
// written as they are, which the conversion cases rely on.
std::string U32(std::initializer_list<uint32_t> units) {
  std::string out;
  for (uint32_t c : units)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
  return out;
}

// --- Host exceptions ----------------------------------------------------------

TEST_F(Values, RaisesTheNamedClassWithItsMessageOrFallsBack) {
  // Raised returns the class and the message as a pair, so one comparison covers both.
  EXPECT_EQ(Raised([&] { Call<void>(kRaise, "NilObjectException", "file is nil.", false); }),
            std::make_pair(std::string("NilObjectException"), std::string("file is nil.")));
  // The message is UTF-8 and arrives as such.
  EXPECT_EQ(Raised([&] { Call<void>(kRaise, "OutOfMemoryException", "Gr\xC3\xB6\xC3\x9F" "e", false); }).second,
            "Gr\xC3\xB6\xC3\x9F" "e");
  // A null or empty message leaves Message empty.
  EXPECT_EQ(Raised([&] { Call<void>(kRaise, "IllegalCastException", "ignored", true); }),
            std::make_pair(std::string("IllegalCastException"), std::string()));
  EXPECT_EQ(Raised([&] { Call<void>(kRaise, "IllegalCastException", "", false); }).second, "");
  // A class the host does not know: RuntimeException with the same message.
  EXPECT_EQ(Raised([&] { Call<void>(kRaise, "NoSuchException", "lost class", false); }),
            std::make_pair(std::string("RuntimeException"), std::string("lost class")));

  // Changed on the running host, after it has already raised other exceptions, so the class has to
  // be looked up at the time of raising for the fallback to work.
  h().options().missingClasses = {"OutOfBoundsException"};
  EXPECT_EQ(Raised([&] { Call<void>(kRaise, "OutOfBoundsException", "too far", false); }),
            std::make_pair(std::string("RuntimeException"), std::string("too far")));
  // Neither class available: nothing is raised.
  h().options().missingClasses = {"OutOfBoundsException", "RuntimeException"};
  // Raised gives an empty class name when the call simply returns, which is how the absence of an
  // exception is seen here.
  EXPECT_EQ(Raised([&] { Call<void>(kRaise, "OutOfBoundsException", "too far", false); }).first, "");
}

// One CheckRange call and the full message it must raise. The allowed values run from lowest to
// count - 1, so count is not a length counted from lowest: lowest 1 with count 9 gives 1 to 8.
struct RangeCase {
  int64_t value, lowest, count;
  std::string parameter, method;
  int nullNames;  // bit 0: null parameter name, bit 1: null method name
  std::string message;
};
// GoogleTest finds this overload through the parameter's type and prints its result for a failing
// case. Without it the struct would be shown as raw bytes. The other case types below have one for
// the same reason.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.message; }

// Values already derives from ::testing::Test, so the parameter support is mixed in with
// WithParamInterface; TestWithParam would bring in a second Test base.
class CheckRangeMessage : public Values, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(CheckRangeMessage, FillsTheFormat) {
  const RangeCase& c = GetParam();
  // The case with the lowest 64-bit value would be cut to another number on a 32-bit target, and
  // the message would then rightly differ, so it is skipped there.
  if (!kvrtest::FitsInteger(c.value) || !kvrtest::FitsInteger(c.lowest) || !kvrtest::FitsInteger(c.count))
    GTEST_SKIP() << "an Integer is 32-bit on this target: these values cannot be passed";
  auto raised = Raised([&] {
    Call<void>(kCheckRange, c.value, c.lowest, c.count, c.parameter, c.method, int64_t{c.nullNames});
  });
  EXPECT_EQ(raised.first, "OutOfBoundsException");
  EXPECT_EQ(raised.second, c.message);
}

// Together 700 characters of names, so the finished message is far longer than the other cases and
// shows that both names arrive whole.
const std::string kLongName(400, 'p'), kLongMethod(300, 'm');

// The third case passes both names as null: the parameter shows as "?", while a null method name
// reads the same as an empty one. The fourth has an empty range, 3 to 1, and still has to produce
// a message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckRangeMessage,
    ::testing::Values(
        // Two blanks where the method name is empty; the upper bound is count - 1.
        RangeCase{5, 0, 5, "index", "", 0, "The parameter index  is too big. Range is 0 to 4, but value is 5."},
        RangeCase{-1, 0, 5, "index", "Item", 0,
                  "The parameter index to method Item is too small. Range is 0 to 4, but value is -1."},
        RangeCase{7, 0, 5, "", "", 3, "The parameter ?  is too big. Range is 0 to 4, but value is 7."},
        // "small" only below lowest: a value equal to lowest is "big".
        RangeCase{3, 3, 2, "n", "", 2, "The parameter n  is too big. Range is 3 to 1, but value is 3."},
        RangeCase{std::numeric_limits<int64_t>::min(), 0, 1, "x", "", 0,
                  "The parameter x  is too small. Range is 0 to 0, but value is -9223372036854775808."},
        // The buffer grows with the names: nothing is cut off.
        RangeCase{9, 1, 9, kLongName, kLongMethod, 0,
                  "The parameter " + kLongName + " to method " + kLongMethod +
                      " is too big. Range is 1 to 8, but value is 9."}));

TEST_F(Values, CheckRangeWithoutMemorySaysOutOfBounds) {
  // The first plugin heap allocation after this point fails, so the detailed message cannot be
  // built and the fixed short text is raised in its place. The guard turns the hook off when the
  // test leaves its scope, even through an exception.
  HeapFailureGuard failing(1);
  EXPECT_EQ(Raised([&] { Call<void>(kCheckRange, 5, 0, 5, "index", "", int64_t{0}); }),
            std::make_pair(std::string("OutOfBoundsException"), std::string("Out of Bounds")));
}

// The kind selects the branch of the probe's Barrier switch, and className and message are what
// the barrier must turn that C++ exception into.
struct BarrierCase {
  int kind;
  const char* what;  // the thrown type, for the test name
  std::string className, message;
};
void PrintTo(const BarrierCase& c, std::ostream* os) { *os << c.what; }

class BarrierClause : public Values, public ::testing::WithParamInterface<BarrierCase> {};

TEST_P(BarrierClause, MapsToItsHostException) {
  const BarrierCase& c = GetParam();
  // The returned number is dropped, because with an exception class available the failure reaches
  // the caller as a host exception. The failure value itself is checked in the next test.
  EXPECT_EQ(Raised([&] { Call<int64_t>(kBarrier, int64_t{c.kind}); }), std::make_pair(c.className, c.message));
}

// Expected for thrown values that do not derive from std::exception, such as the probe's Unrelated
// struct and a plain int: they have no what() to take a text from.
const char kUnnamed[] = "Sorry, but there was an unnamed C++ Exception.";

// Several of these types derive from others in the list: range_error, overflow_error and
// underflow_error from runtime_error, and bad_array_new_length from bad_alloc. Handlers are tried
// in order, so a handler for runtime_error or std::exception placed too early would swallow the
// more specific ones. The text for bad_cast differs between standard libraries and is therefore
// taken from the library itself.
INSTANTIATE_TEST_SUITE_P(
    Clauses, BarrierClause,
    ::testing::Values(BarrierCase{1, "bad_alloc", "OutOfMemoryException", "Failed to allocate memory."},
                      BarrierCase{2, "range_error", "OutOfBoundsException", "range"},
                      // out_of_range is a logic_error, yet lands on its own clause.
                      BarrierCase{3, "out_of_range", "OutOfBoundsException", "out of range"},
                      BarrierCase{4, "overflow_error", "OutOfBoundsException", "overflow"},
                      BarrierCase{5, "underflow_error", "OutOfBoundsException", "underflow"},
                      BarrierCase{6, "invalid_argument", "RuntimeException", "invalid argument"},
                      BarrierCase{7, "runtime_error", "RuntimeException", "runtime"},
                      BarrierCase{8, "bad_cast", "IllegalCastException", std::bad_cast().what()},
                      BarrierCase{9, "own std::exception", "RuntimeException", "own exception"},
                      BarrierCase{10, "unrelated type", "RuntimeException", kUnnamed},
                      BarrierCase{11, "length_error", "RuntimeException", "length"},
                      BarrierCase{12, "bad_array_new_length", "OutOfMemoryException", "Failed to allocate memory."},
                      BarrierCase{13, "int", "RuntimeException", kUnnamed}));

TEST_F(Values, BarrierReturnsTheBodysResultOrTheFailureValue) {
  EXPECT_EQ(Call<int64_t>(kBarrier, int64_t{0}), 1);
  // With no exception class to raise, the failure value is all Xojo code sees.
  h().options().missingClasses = {"OutOfBoundsException", "RuntimeException"};
  // Kind 3 asks for OutOfBoundsException and then for RuntimeException; both are missing, so the
  // call returns normally with the -1 given to Guarded.
  EXPECT_EQ(Call<int64_t>(kBarrier, int64_t{3}), -1);
}

// --- MakeHostString -------------------------------------------------------------

struct StringCase {
  // One conversion: bytes and enc go in, wantBytes and wantEnc must come out, on a host that
  // reports the given version.
  const char* name;
  std::string bytes;
  uint32_t enc;
  std::string wantBytes;
  uint32_t wantEnc;
  double version;
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class MakeHostStringCase : public Values, public ::testing::WithParamInterface<StringCase> {};

TEST_P(MakeHostStringCase, TagsAndConverts) {
  const StringCase& c = GetParam();
  xhost::Options options;
  options.version = c.version;
  // Replaces the default host made by the fixture's constructor, because the version has to be set
  // before the probe is loaded: ProbeMain reads it then.
  Use(options);
  // Tagged as unknown so that the source string says nothing about its content; the encoding
  // reaches MakeHostString through the enc argument alone.
  Str data = h().Str(c.bytes, kEncodingUnknown);
  Str made = Call<Str>(kMakeString, data, int64_t{c.enc});
  ASSERT_TRUE(made);
  EXPECT_EQ(made.bytes(), c.wantBytes);
  EXPECT_EQ(made.encoding(), c.wantEnc);
}

// Gives n UTF-32 units that run through 26 values and start again, the counterpart of Letters:
// CodePoints('a', 28) has to convert to Letters(28), which ends in "zab". A lost or doubled unit
// shifts the rest and is noticed.
std::string CodePoints(uint32_t first, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += U32({first + static_cast<uint32_t>(i % 26)});
  return out;
}
std::string Letters(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

// Bytes that are all below 0x80 are tagged ASCII for the single-byte and unknown encodings, but
// stay UTF-8 when UTF-8 was asked for. In UTF32OldHost the seven values give, in order: four bytes
// for 0x1F600, nothing for 0xD800, EF BF BD for 0x110000, "A", nothing for 0xDFFF, EF BF BF for
// 0xFFFF and F4 8F BF BF for 0x10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeHostStringCase,
    ::testing::Values(
        StringCase{"AsciiWindowsLatin1", "hello", kEncodingWindowsLatin1, "hello", kEncodingASCII, 2019.01},
        StringCase{"AsciiMacRoman", "hello", kEncodingMacRoman, "hello", kEncodingASCII, 2019.01},
        StringCase{"AsciiISOLatin1", "hello", kEncodingISOLatin1, "hello", kEncodingASCII, 2019.01},
        StringCase{"AsciiUnknown", "h\x7F", kEncodingUnknown, "h\x7F", kEncodingASCII, 2019.01},
        StringCase{"AsciiUTF8StaysUTF8", "hello", kEncodingUTF8, "hello", kEncodingUTF8, 2019.01},
        StringCase{"AsciiTaggedAscii", "hello", kEncodingASCII, "hello", kEncodingASCII, 2019.01},
        StringCase{"HighByteUnknown", "caf\xE9", kEncodingUnknown, "caf\xE9", kEncodingUnknown, 2019.01},
        StringCase{"HighByteMacRoman", "\x80", kEncodingMacRoman, "\x80", kEncodingMacRoman, 2019.01},
        StringCase{"HighByteWindowsLatin1", "caf\xE9", kEncodingWindowsLatin1, "caf\xE9", kEncodingWindowsLatin1,
                   2019.01},
        StringCase{"UTF16", U16(u"h\u00E9\U0001F600"), kEncodingUTF16, "h\xC3\xA9\xF0\x9F\x98\x80", kEncodingUTF8,
                   2019.01},
        StringCase{"UTF16BeforeHostBuildsIt", U16(u"h\u00E9"), kEncodingUTF16, "h\xC3\xA9", kEncodingUTF8, 2011.0},
        StringCase{"UTF32", U32({0x1F600, 'A'}), kEncodingUTF32, "\xF0\x9F\x98\x80" "A", kEncodingUTF8, 2019.01},
        // 7 bytes: one code point, the last 3 bytes are ignored.
        StringCase{"UTF32TrailingBytes", U32({'A'}) + "xyz", kEncodingUTF32, "A", kEncodingUTF8, 2019.01},
        StringCase{"UTF32TrailingBytesOldHost", U32({'A'}) + "xyz", kEncodingUTF32, "A", kEncodingUTF8, 2012.5},
        // Before 2013: surrogate pairs by hand, lone surrogates dropped,
        // values past the Unicode range replaced.
        StringCase{"UTF32OldHost", U32({0x1F600, 0xD800, 0x110000, 'A', 0xDFFF, 0xFFFF, 0x10FFFF}), kEncodingUTF32,
                   "\xF0\x9F\x98\x80\xEF\xBF\xBD" "A\xEF\xBF\xBF\xF4\x8F\xBF\xBF", kEncodingUTF8, 2012.5},
        StringCase{"UTF32OldHostNoUTF16Builder", U32({0x1F600, 0xE9}), kEncodingUTF32, "\xF0\x9F\x98\x80\xC3\xA9",
                   kEncodingUTF8, 2011.0},
        // 199 code points convert in the local buffer, 200 and more on the heap.
        StringCase{"UTF32OldHost199", CodePoints('a', 199), kEncodingUTF32, Letters(199), kEncodingUTF8, 2012.5},
        StringCase{"UTF32OldHost200", CodePoints('a', 200), kEncodingUTF32, Letters(200), kEncodingUTF8, 2012.5},
        StringCase{"UTF32OldHostLong", CodePoints('a', 5000), kEncodingUTF32, Letters(5000), kEncodingUTF8,
                   2012.5}));

// Needs no host, so it is a plain TEST. The lengths sit on and beside 64 and 256, where code that
// scans in larger steps would change from whole steps to leftover bytes, and a high byte is tried
// at each position.
TEST(PureASCII, FindsAHighByteAnywhere) {
  for (size_t length : {0, 1, 7, 63, 64, 65, 255, 256, 257, 600}) {
    // 0x7F is the highest ASCII byte and 0x80 the lowest one outside, so the pair tests the exact
    // border. With length 0 the inner loop does not run and the empty text counts as ASCII.
    std::string bytes(length, '\x7F');
    EXPECT_TRUE(plugin::IsPureASCII(bytes.data(), static_cast<int64_t>(length))) << length;
    for (size_t at = 0; at < length; ++at) {
      bytes[at] = '\x80';
      EXPECT_FALSE(plugin::IsPureASCII(bytes.data(), static_cast<int64_t>(length))) << length << " at " << at;
      // Put back so that the next round again has exactly one high byte and cannot pass because of
      // an earlier one.
      bytes[at] = '\x7F';
    }
  }
}

TEST_F(Values, MakeHostStringOfNothingIsNilWithoutException) {
  // The modes are null data, length 0, a length one past the 32-bit signed maximum, and a negative
  // length. The probe has only a few bytes behind its pointer, so the large length must be refused
  // before anything is read. An exception would leave Call and fail the test.
  for (int64_t mode : {0, 1, 2, 3})
    EXPECT_FALSE(Call<Str>("MakeStringOdd(mode as integer) as string", mode)) << "mode " << mode;
}

TEST_F(Values, UTF32FallbackWithoutHeapGivesNil) {
  xhost::Options options;
  options.version = 2012.5;
  Use(options);
  // 300 code points are more than the local buffer takes, so this conversion has to ask the heap.
  // The string is made before the failure hook is turned on.
  Str data = h().Str(CodePoints('a', 300), kEncodingUnknown);
  HeapFailureGuard failing(1);
  EXPECT_FALSE(Call<Str>(kMakeString, data, int64_t{kEncodingUTF32}));
}

// --- Byte views -------------------------------------------------------------

TEST_F(Values, ViewsShowTheStoredBytesAndLockNothingForNil) {
  const char* view = "ViewString(s as string) as string";
  const char* viewBlock = "ViewBlock(m as MemoryBlock) as string";
  // Bytes as stored, in the string's own encoding.
  EXPECT_EQ(Call<Str>(view, h().Str("h\xC3\xA9", kEncodingUTF8)).bytes(), "h\xC3\xA9");
  // No conversion takes place: the UTF-16 bytes come back as 68 00 E9 00.
  EXPECT_EQ(Call<Str>(view, h().Str(U16(u"h\u00E9"), kEncodingUTF16)).bytes(), U16(u"h\u00E9"));
  // An empty string and nil are told apart: the empty one still has a data pointer and gives "",
  // while nil gives the "<null>" marker. The same holds for blocks below.
  EXPECT_EQ(Call<Str>(view, h().Str("")).bytes(), "");
  EXPECT_EQ(Call<Str>(view, nullptr).bytes(), valuesprobe::kNull);
  // The explicit length keeps the zero byte and the "b" after it; built from the literal alone,
  // the text would end at "a".
  EXPECT_EQ(Call<Str>(viewBlock, h().MemoryBlock(std::string("a\0b", 3))).bytes(), std::string("a\0b", 3));
  EXPECT_EQ(Call<Str>(viewBlock, h().MemoryBlock("")).bytes(), "");
  EXPECT_EQ(Call<Str>(viewBlock, nullptr).bytes(), valuesprobe::kNull);
  EXPECT_TRUE(Call<bool>("ViewsInPlace(s as string, m as MemoryBlock) as boolean", h().Str("text"),
                         h().MemoryBlock("block")));
}

TEST_F(Values, MemoryBlockPointerAndSizeOnOldAndNewHosts) {
  for (double version : {2019.01, 2016.04}) {
    xhost::Options options;
    options.version = version;
    Use(options);
    Obj block = h().MemoryBlock("abcd");
    // The probe fills the block through the raw pointer and returns the size. Reading the bytes
    // back from the host's side then shows that the pointer leads to the block's own storage and
    // not to a copy.
    EXPECT_EQ(Call<int64_t>("FillBlock(m as MemoryBlock, value as integer) as integer", block, int64_t{'z'}), 4);
    EXPECT_EQ(h().BlockBytes(block), "zzzz") << version;
    // A nil block has size 0, and the call must get through without writing anywhere.
    EXPECT_EQ(Call<int64_t>("FillBlock(m as MemoryBlock, value as integer) as integer", nullptr, int64_t{'z'}), 0);
  }
}

// --- Text renditions -----------------------------------------------------------

struct TextCase {
  // A source text with its encoding tag and the bytes expected for each of the three renditions;
  // utf16 holds raw units as U16 writes them.
  const char* name;
  std::string bytes;
  uint32_t enc;
  std::string latin1, utf8, utf16;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class HostTextRenditions : public Values, public ::testing::WithParamInterface<TextCase> {};

TEST_P(HostTextRenditions, AreComputedOnceAndTerminated) {
  const TextCase& c = GetParam();
  Str s = h().Str(c.bytes, c.enc);
  // Asked twice each: the second answer must be the first.
  const std::string once = c.latin1 + "|" + c.utf8 + "|" + c.utf16 + "|";
  // The probe goes through Latin-1, UTF-8 and UTF-16 in that order, then does so again on the same
  // holder, which gives the same three parts twice.
  EXPECT_EQ(Call<Str>(kAllRenditions, s).bytes(), once + once);
}

// 0x80 tells Windows Latin-1 from ISO Latin-1: in the Windows set it is the euro sign, U+20AC, or
// E2 82 AC in UTF-8. In the MacRoman case 0x8E is an e with acute accent, which becomes E9 in
// Latin-1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostTextRenditions,
    ::testing::Values(
        // No known encoding and not ASCII: taken as Windows Latin-1.
        TextCase{"UnknownIsWindowsLatin1", "c\xE9", kEncodingUnknown, "c\xE9", "c\xC3\xA9", U16(u"c\u00E9")},
        TextCase{"UnknownEuroSign", "\x80", kEncodingUnknown, "\x80", "\xE2\x82\xAC", U16(u"\u20AC")},
        TextCase{"AsciiUTF8", "abc", kEncodingUTF8, "abc", "abc", U16(u"abc")},
        TextCase{"AsciiUnknown", "abc", kEncodingUnknown, "abc", "abc", U16(u"abc")},
        TextCase{"Empty", "", kEncodingUTF8, "", "", ""},
        TextCase{"UTF8", "\xC3\xA9", kEncodingUTF8, "\xE9", "\xC3\xA9", U16(u"\u00E9")},
        TextCase{"MacRoman", "\x8E", kEncodingMacRoman, "\xE9", "\xC3\xA9", U16(u"\u00E9")},
        TextCase{"UTF16Source", U16(u"a\u00E9"), kEncodingUTF16, "a\xE9", "a\xC3\xA9", U16(u"a\u00E9")},
        // Latin-1 cannot hold it: the host's substitute.
        TextCase{"BeyondLatin1", "\xF0\x9F\x98\x80", kEncodingUTF8, "?", "\xF0\x9F\x98\x80",
                 U16(u"\U0001F600")}));

// A host without REALGetStringEncoding: the source counts as encoding 0, so
// UTF-8 text is converted by the host as what it is, never re-tagged as
// Windows Latin-1 and encoded twice.
TEST_F(Values, TextKeepsItsEncodingWhenTheHostCannotTellIt) {
  xhost::Options options;
  options.missingEntries = {"REALGetStringEncoding"};
  Use(options);
  Str s = h().Str("c\xC3\xA9", kEncodingUTF8);
  // Had the two bytes C3 A9 been taken for Windows Latin-1, the UTF-8 part would read C3 83 C2 A9
  // instead.
  EXPECT_EQ(Call<Str>(kAllRenditions, s).bytes(), "c\xE9|c\xC3\xA9|" + U16(u"c\u00E9") + "|c\xE9|c\xC3\xA9|" +
                                                   U16(u"c\u00E9") + "|");
}

TEST_F(Values, NilTextIsEmptyNeverNull) {
  // The probe raises an exception for a null or unterminated rendition, so an empty result here
  // means a valid pointer to a terminated empty text, for the narrow form too.
  for (int64_t which : {0, 1, 2, 3}) EXPECT_EQ(Call<Str>(kRendition, nullptr, which).bytes(), "") << which;
}

TEST_F(Values, AsciiSourceSharesItsBytesForTheNarrowRenditions) {
  const char* shares = "SharesSource(s as string) as boolean";
  EXPECT_TRUE(Call<bool>(shares, h().Str("abc", kEncodingUTF8)));
  EXPECT_TRUE(Call<bool>(shares, h().Str("abc", kEncodingUnknown)));
  EXPECT_TRUE(Call<bool>(shares, h().Str("abc", kEncodingWindowsLatin1)));
  EXPECT_FALSE(Call<bool>(shares, h().Str("ab\xE9", kEncodingUnknown)));
  // All six bytes of this UTF-16 text are below 0x80, so a look at the bytes alone would take it
  // for ASCII. The encoding tag has to rule out sharing, since the zero bytes between the letters
  // do not belong in a narrow text.
  EXPECT_FALSE(Call<bool>(shares, h().Str(U16(u"abc"), kEncodingUTF16)));
}

TEST_F(Values, UTF16RenditionLosesByteOrderMarksAndComesOutInMachineOrder) {
  using Form = xhost::Options::UTF16Form;
  // However the host lays out its UTF-16, the rendition has to be the same four bytes, 68 00 E9
  // 00. The option is changed on the running host, and each round makes a new string.
  for (Form form : {Form::Plain, Form::WithBOM, Form::ByteSwapped}) {
    h().options().utf16Form = form;
    Str s = h().Str("h\xC3\xA9", kEncodingUTF8);
    EXPECT_EQ(Call<Str>(kRendition, s, int64_t{2}).bytes(), U16(u"h\u00E9")) << static_cast<int>(form);
  }
}

TEST_F(Values, UnterminatedHostTextIsCopiedAndTerminated) {
  h().options().stringDataTerminated = false;
  Str s = h().Str("h\xC3\xA9", kEncodingUTF8);
  // The probe raises when a rendition is not terminated.
  EXPECT_EQ(Call<Str>(kAllRenditions, s).bytes(), "h\xE9|h\xC3\xA9|" + U16(u"h\u00E9") + "|h\xE9|h\xC3\xA9|" +
                                                       U16(u"h\u00E9") + "|");
}

TEST_F(Values, RenditionWithoutMemoryIsEmpty) {
  h().options().stringDataTerminated = false;
  Str utf8 = h().Str("h\xC3\xA9", kEncodingUTF8);
  Str ascii = h().Str("abc", kEncodingUTF8);
  {
    // The guard stays on for all four calls, and the inner block ends it before the next string is
    // made.
    HeapFailureGuard failing(1);
    EXPECT_EQ(Call<Str>(kRendition, utf8, int64_t{0}).bytes(), "");
    EXPECT_EQ(Call<Str>(kRendition, utf8, int64_t{2}).bytes(), "");
    EXPECT_EQ(Call<Str>(kRendition, ascii, int64_t{2}).bytes(), "");
    EXPECT_EQ(Call<Str>(kRendition, ascii, int64_t{1}).bytes(), "abc");  // needs no memory
  }
  // A trial allocation that fails leaves text of no known encoding as it is,
  // which the host cannot convert.
  Str unknown = h().Str("c\xE9", kEncodingUnknown);
  // Turned on after the string exists, so the failure hits the holder's work and not the making of
  // its argument.
  HeapFailureGuard failing(1);
  EXPECT_EQ(Call<Str>(kRendition, unknown, int64_t{1}).bytes(), "");
}

TEST_F(Values, HoldersAreReusedAndReleasedTogether) {
  // The third part comes from resetting the holder to the string it already holds, which must not
  // leave it reading released text.
  EXPECT_EQ(Call<Str>("Reused(a as string, b as string) as string", h().Str("abc"), h().Str("d\xC3\xA9")).bytes(),
            "abc|d\xC3\xA9|d\xC3\xA9");
  Obj items = h().StringArray({"a", "b\xC3\xA9", "c"});
  // The probe adds "not emptied" when the list head is still set after ReleaseList, so this
  // comparison also covers the list's end state. Holders that kept a host lock would show in the
  // ledger at TearDown.
  EXPECT_EQ(Call<Str>("LinkedTexts(items() as string) as string", items).bytes(), "a,b\xC3\xA9,c,");
}

// --- Memory blocks ------------------------------------------------------------

TEST_F(Values, NewMemoryBlockSizes) {
  // A negative size gives nil without an exception, whereas size 0 below gives a real, empty
  // block.
  EXPECT_FALSE(Call<Obj>(kNewBlock, int64_t{-1}));
  Obj empty = Call<Obj>(kNewBlock, int64_t{0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(h().BlockSize(empty), 0);
  Obj small = Call<Obj>(kNewBlock, int64_t{100});
  ASSERT_TRUE(small);
  EXPECT_EQ(h().BlockBytes(small), std::string(100, '\0'));
}

TEST_F(Values, NewMemoryBlockAtAndPast32Bits) {
  if (!kvrtest::FitsInteger(int64_t{0x80000001})) GTEST_SKIP() << "a 32-bit target has no blocks past 2 GiB";
  // Through the MemoryBlock constructor; the host maps the pages lazily.
  for (int64_t size : {int64_t{0x7FFFFFFF}, int64_t{0x80000001}}) {
    // The two sizes lie on either side of the signed 32-bit limit, so a size cut to 32 bits would
    // come back negative or wrong.
    Obj block = Call<Obj>(kNewBlock, size);
    ASSERT_TRUE(block) << size;
    EXPECT_EQ(h().ClassName(block), "MemoryBlock");
    EXPECT_EQ(h().BlockSize(block), size);
  }
  // The constructor fails with the host's own OutOfMemoryException inside the
  // handler: no block, and the exception does not reach Xojo code.
  Obj none;
  if (kLargeRequestsFail) {
    // none would also be nil if the call threw, since the assignment would not take place, so the
    // missing exception has to be checked on its own.
    EXPECT_NO_THROW(none = Call<Obj>(kNewBlock, kUnobtainable));
    EXPECT_FALSE(none);
  }
  // Host allocation failing from the block's own instance on.
  h().FailAllocationsFrom(1);
  EXPECT_NO_THROW(none = Call<Obj>(kNewBlock, int64_t{0x80000000}));
  // No guard object exists for host allocations, so the failure is switched off by hand before
  // anything else uses the host.
  h().FailAllocationsFrom(0);
  EXPECT_FALSE(none);
}

TEST_F(Values, MemoryBlockFromBytes) {
  Str data = h().Str(std::string("ab\0c", 4), kEncodingUnknown);
  Obj block = Call<Obj>(kBlockFromBytes, data, int64_t{4});
  ASSERT_TRUE(block);
  EXPECT_EQ(h().BlockBytes(block), std::string("ab\0c", 4));
  // Nothing to copy: nil, and nothing raised.
  EXPECT_FALSE(Call<Obj>(kBlockFromBytes, data, int64_t{0}));
  // The view of a nil string has a null pointer, which must count as nothing to copy even though
  // the size says 4.
  EXPECT_FALSE(Call<Obj>(kBlockFromBytes, nullptr, int64_t{4}));
}

TEST_F(Values, MemoryBlockFromBytesReportsTheSizeItCouldNotGet) {
  Str data = h().Str("abcd", kEncodingUnknown);
  // The block is never made, so the few bytes behind `data` are never read.
  if (kLargeRequestsFail && kvrtest::FitsInteger(kUnobtainable)) {
    // The number is 2 to the power of 60, printed in full; a size cut to 32 bits would print as 0.
    EXPECT_EQ(Raised([&] { Call<Obj>(kBlockFromBytes, data, kUnobtainable); }).second,
              "Failed to allocate a memoryblock with 1152921504606846976 bytes in size.");
  }
  h().options().missingClasses = {"MemoryBlock"};
  for (int64_t size : {int64_t{4}, int64_t{0x80000000}}) {
    // With the MemoryBlock class missing, both a small size and one past the 32-bit signed limit
    // must fail with the size in the message. The larger one cannot be passed on a 32-bit target.
    if (!kvrtest::FitsInteger(size)) continue;
    EXPECT_EQ(Raised([&] { Call<Obj>(kBlockFromBytes, data, size); }),
              std::make_pair(std::string("OutOfMemoryException"), "Failed to allocate a memoryblock with " +
                                                                      std::to_string(size) + " bytes in size."));
  }
}

// --- String arrays -------------------------------------------------------------

TEST_F(Values, StringArrayBoundsAndItems) {
  const char* ubound = "UBound(items() as string) as integer";
  // Nil reads like an empty array: the upper bound is the last index, so -1 means no elements.
  EXPECT_EQ(Call<int64_t>(ubound, nullptr), -1);
  EXPECT_EQ(Call<int64_t>(ubound, h().StringArray({})), -1);
  // The element getter is read first: a storage word in another layout (here
  // the elements in reverse order) must not be seen while the getter is there.
  // Only a host without the getter has its storage word read.
  struct Layout {
    // Each layout sets which ways into the array the host offers: a storage word, whether that
    // word has the foreign layout, and the getter entry.
    const char* name;
    bool storageWord, foreignWord, getter;
  } const layouts[] = {
      {"element getter", false, false, true},
      {"getter beside a foreign storage word", true, true, true},
      {"storage word of a host without the getter", true, false, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    xhost::Options options;
    options.stringArrayStorageWord = layout.storageWord;
    options.stringArrayForeignWord = layout.foreignWord;
    if (!layout.getter) options.missingEntries = {"PluginStringArrayGetProc"};
    Use(options);
    Obj items = h().StringArray({"a", "b\xC3\xA9", "c"});
    EXPECT_EQ(Call<int64_t>(ubound, items), 2);
    // Indexes 0 and 2 are the telling ones: read from the reversed storage word they would give
    // "c" and "a", while the middle element is the same either way.
    EXPECT_EQ(Call<Str>(kItem, items, int64_t{0}).bytes(), "a");
    Str second = Call<Str>(kItem, items, int64_t{1});
    EXPECT_EQ(second.bytes(), "b\xC3\xA9");
    EXPECT_EQ(second.encoding(), kEncodingUTF8);
    EXPECT_EQ(Call<Str>(kItem, items, int64_t{2}).bytes(), "c");
    // Three elements make the range 0 to 2. Both sides are tried, -1 and 3, the first values
    // outside it. The two blanks come from the method name being left out.
    EXPECT_EQ(Raised([&] { Call<Str>(kItem, items, int64_t{-1}); }),
              std::make_pair(std::string("OutOfBoundsException"),
                             std::string("The parameter index  is too small. Range is 0 to 2, but value is -1.")));
    EXPECT_EQ(Raised([&] { Call<Str>(kItem, items, int64_t{3}); }).second,
              "The parameter index  is too big. Range is 0 to 2, but value is 3.");
  }
  // This and the nil case run on the last host of the loop, the one without the getter. An empty
  // array has count 0, hence the range 0 to -1.
  EXPECT_EQ(Raised([&] { Call<Str>(kItem, h().StringArray({}), int64_t{0}); }).second,
            "The parameter index  is too big. Range is 0 to -1, but value is 0.");
  // A nil array raises nothing and leaves the caller's string as it was, which the probe shows by
  // returning its own starting text.
  EXPECT_EQ(Call<Str>(kItem, nullptr, int64_t{0}).bytes(), "untouched");
}

// --- Batch messages -------------------------------------------------------------

TEST_F(Values, BatchMessageKeepsTheLastLineLessOneLineFeed) {
  const char* lines = "BatchLines(lines() as string, byref message as string)";
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  const std::string longLine(600, 'x');
  // In turn: a later line replaces the earlier one, one of two line feeds is removed, 600
  // characters are cut to 511, no line at all gives an empty message, and an empty last line
  // clears the one before.
  for (const Case& c : {Case{{"first\n", "second\n"}, "second"}, Case{{"two\n\n"}, "two\n"},
                        Case{{longLine}, std::string(511, 'x')}, Case{{}, ""}, Case{{"a\n", ""}, ""}}) {
    // Starts with a text so that a store that leaves the argument alone would be noticed.
    Str message = h().Str("before");
    Call<void>(lines, h().StringArray(c.lines), &message);
    EXPECT_EQ(message.bytes(), c.want);
    // An empty result may arrive as nil, which has no encoding to check.
    if (message) {
      EXPECT_EQ(message.encoding(), kEncodingASCII);
    }
  }
  Str message;
  // The second line takes the message buffer itself as an argument, so its text must be read
  // before it is overwritten; otherwise "abc" would be lost or garbled.
  Call<void>("BatchAppend(first as string, second as string, byref message as string)", "abc", "def", &message);
  EXPECT_EQ(message.bytes(), "abcdef");
}

}  // namespace

// --- Allocation failure ----------------------------------------------------------

// Each operation runs with host allocations failing from the 1st, 2nd, ...
// on, and again with the plugin's heap failing the same way. Every run gives
// the right result or nothing (an OutOfMemoryException at most), and leaves
// nothing alive behind. Results of several parts, joined by "|", may lose
// any part alone: each part is either right or empty.
using Arm = std::function<void()>;  // turns the failures on, once the arguments are made
// One operation to repeat under failures. run makes its arguments, calls the Arm it is given,
// performs the operation and returns the outcome as plain text, so no host reference leaves it.
struct FailureCase {
  const char* name;
  std::function<std::string(xhost::Host&, const Obj&, const Arm&)> run;  // "" stands for nothing
  std::string want;
  // A second complete answer that is accepted under failure; left empty when there is none, and
  // then ignored.
  std::string fallback = {};  // also right under failure
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The list starts with one empty part, so there is always one more part than there are bars:
// "a|b|" gives "a", "b" and "". This keeps empty results in their places.
std::vector<std::string> Parts(const std::string& s) {
  std::vector<std::string> parts(1);
  for (char ch : s) {
    if (ch == '|')
      parts.emplace_back();
    else
      parts.back() += ch;
  }
  return parts;
}
// Accepts nothing, the wanted text or the fallback, and otherwise compares part by part. With
// "abc|abc|" wanted, "abc||" passes, "abc|ab|" does not, and a different number of parts fails at
// once. The "<null>" marker counts as an empty part.
bool RightOrNothing(const std::string& got, const FailureCase& c) {
  if (got.empty() || got == c.want || (!c.fallback.empty() && got == c.fallback)) return true;
  std::vector<std::string> g = Parts(got), w = Parts(c.want);
  if (g.size() != w.size()) return false;
  for (size_t i = 0; i < g.size(); ++i)
    if (g[i] != w[i] && !g[i].empty() && g[i] != valuesprobe::kNull) return false;
  return true;
}

class AllocationFailure : public Values, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AllocationFailure, GivesTheResultOrNothingAndLeaksNothing) {
  const FailureCase& c = GetParam();
  if (!kvrtest::kBlockOf2GiBFits && std::string(c.name) == "LargeMemoryBlock")
    GTEST_SKIP() << "a 32-bit Windows process cannot hold a block of 2 GiB";
  // First run with an Arm that does nothing: if the operation is wrong even without failures, the
  // runs below would prove nothing, so the test stops here.
  ASSERT_EQ(c.run(h(), probe_, [] {}), c.want) << "without failures";
  // A copy of the counts, taken after the clean run, against which each failing run is compared.
  const xhost::Ledger before = h().ledger();
  for (bool heap : {false, true}) {
    // A run that needs fewer than n allocations is not hit by the failure and gives the full
    // result, which is accepted as well.
    for (int64_t n = 1; n <= 12; ++n) {
      SCOPED_TRACE((heap ? "heap allocation " : "host allocation ") + std::to_string(n));
      // Called from inside run, so the n-th allocation is counted from the operation and not from
      // the making of its arguments.
      auto arm = [&] {
        if (heap)
          platform::FailHeapAllocationAt(n);
        else
          h().FailAllocationsFrom(n);
      };
      // Declared outside the try so that it stays empty when an exception ends the run, which then
      // counts as nothing.
      std::string got;
      try {
        got = c.run(h(), probe_, arm);
      } catch (const xhost::HostException& e) {
        EXPECT_EQ(e.className, "OutOfMemoryException");
      }
      // Both switches are turned off, whichever was set, before the checks and the next round use
      // the host. The catch above makes sure this is reached after a host exception too.
      platform::FailHeapAllocationAt(0);
      h().FailAllocationsFrom(0);
      EXPECT_TRUE(RightOrNothing(got, c)) << got;
      EXPECT_EQ(h().ledger().liveStrings, before.liveStrings);
      EXPECT_EQ(h().ledger().liveObjects, before.liveObjects);
      EXPECT_EQ(h().ledger().openStringData, 0);
      // The fixture still holds its probe object here, so the report is searched for the word
      // "not" instead of being required to be empty as in TearDown.
      EXPECT_EQ(h().LedgerReport().find("not"), std::string::npos) << h().LedgerReport();
    }
  }
}

// Makes the string first and arms afterwards, so the failures fall on the six renditions the probe
// asks for.
std::string RenditionsOf(xhost::Host& h, const Obj& probe, const Arm& arm, std::string_view bytes, uint32_t enc) {
  Str s = h.Str(bytes, enc);
  arm();
  return h.Call<Str>(probe, kAllRenditions, s).bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AllocationFailure,
    ::testing::Values(
        FailureCase{"UnknownTextRenditions",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      return RenditionsOf(h, p, arm, "c\xE9", kEncodingUnknown);
                    },
                    "c\xE9|c\xC3\xA9|" + U16(u"c\u00E9") + "|c\xE9|c\xC3\xA9|" + U16(u"c\u00E9") + "|"},
        FailureCase{"AsciiTextRenditions",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      return RenditionsOf(h, p, arm, "abc", kEncodingUTF8);
                    },
                    "abc|abc|" + U16(u"abc") + "|abc|abc|" + U16(u"abc") + "|"},
        FailureCase{"UTF16ToUTF8",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      // The UTF-16 bytes travel with an unknown tag, and the enc argument says
                      // what they are.
                      Str s = h.Str(U16(u"h\u00E9"), kEncodingUnknown);
                      arm();
                      return h.Call<Str>(p, kMakeString, s, int64_t{kEncodingUTF16}).bytes();
                    },
                    "h\xC3\xA9"},
        FailureCase{"MemoryBlockFromBytes",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      Str s = h.Str("block", kEncodingUnknown);
                      arm();
                      Obj b = h.Call<Obj>(p, kBlockFromBytes, s, int64_t{5});
                      return b ? h.BlockBytes(b) : std::string();
                    },
                    "block"},
        FailureCase{"LargeMemoryBlock",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      arm();
                      Obj b = h.Call<Obj>(p, kNewBlock, int64_t{0x7FFFFFFF});
                      // The size stands for the result; the content, nearly 2 GiB, is not copied
                      // out.
                      return b ? std::to_string(h.BlockSize(b)) : std::string();
                    },
                    "2147483647"},
        FailureCase{"StringArrayItem",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      Obj items = h.StringArray({"a", "b"});
                      arm();
                      return h.Call<Str>(p, kItem, items, int64_t{1}).bytes();
                    },
                    "b"},
        FailureCase{"LinkedTexts",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      Obj items = h.StringArray({"a", "b\xC3\xA9"});
                      arm();
                      return h.Call<Str>(p, "LinkedTexts(items() as string) as string", items).bytes();
                    },
                    "a,b\xC3\xA9,"},
        FailureCase{"NativePaths",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      Obj item = h.Folder("/data/caf\xC3\xA9");
                      arm();
                      std::string narrow = h.Call<Str>(p, "Narrow(f as FolderItem) as string", item).bytes();
                      std::string wide = h.Call<Str>(p, "Wide(f as FolderItem) as string", item).bytes();
                      // If either path came back empty the whole result counts as nothing;
                      // otherwise the bar lets RightOrNothing judge the two separately, so one of
                      // them may be "<null>".
                      return narrow.empty() || wide.empty() ? std::string() : narrow + "|" + wide;
                    },
                    std::string("/data/caf\xC3\xA9|") +
                        U16(u"/data/caf\u00E9")},
        FailureCase{"CheckRange",
                    [](xhost::Host& h, const Obj& p, const Arm& arm) {
                      Str name = h.Str("index"), method = h.Str("");
                      arm();
                      // Here the exception is the result, so it is caught and turned into text;
                      // left alone, it would reach the test body, which accepts just
                      // OutOfMemoryException. Under failure the short "Out of Bounds" message is
                      // the fallback.
                      try {
                        h.Call<void>(p, kCheckRange, 5, 0, 5, name, method, int64_t{0});
                      } catch (const xhost::HostException& e) {
                        return e.className + ": " + e.message;
                      }
                      // Reached when nothing was raised, which counts as nothing under failure but
                      // fails the clean run.
                      return std::string();
                    },
                    "OutOfBoundsException: The parameter index  is too big. Range is 0 to 4, but value is 5.",
                    "OutOfBoundsException: Out of Bounds"}));

// The test host itself: calls by declaration, arguments and defaults, byref
// values, accessors, exceptions delivered after the routine returns, and the
// ledger that catches leaks and double releases. A small plugin defined here
// is loaded in-process.

#include <gtest/gtest.h>

#include <cstring>

#include "host/Host.h"
#include "plugin/HostAPI.h"

namespace {

// A plugin of our own, built on the host entry points directly.
using Resolver = HostResolver;
// Set again on each run of TestPluginMain, so when two hosts are loaded, lookups go through the
// resolver handed over last.
Resolver gResolve = nullptr;
template <typename Fn>
Fn E(const char* name) {
  // The name is looked up afresh on each call and the cast is unchecked, so Fn has to spell out
  // the entry point's real signature at each use.
  return reinterpret_cast<Fn>(gResolve(name));
}

// The data block of one Probe instance. The property rows reach its fields through offsetof and
// the class asks for sizeof(Record) bytes, so a new field needs no other bookkeeping than its row.
struct Record {
  RBInteger count;      // standard accessor, Integer
  uint32_t small;       // standard accessor, UInt32
  RBBoolean flag;       // standard accessor, Boolean
  // Holds a string reference that Finalize gives back when the object dies.
  HostString name;      // standard accessor, String
  // Holds the value after SetComputed has added the row's parameter, not the number the caller
  // assigned.
  RBInteger computed;   // routine accessor
  uint64_t offset;      // assignable method
};

// One static definition serves every host loaded in this process. Rec reads it on each call, so it
// has to stay in place after registration.
ClassDefinition gClass;
// The instance data starts forSystemUse bytes past the object's address. The step through char*
// makes that offset count in bytes.
Record* Rec(HostObject self) { return reinterpret_cast<Record*>(reinterpret_cast<char*>(self) + gClass.forSystemUse); }

// The first byte of the last new instance's data as the host handed it over.
unsigned char gFirstByteSeen = 0;
void Initialize(HostObject self) {
  // Has to come before the assignment below, which zeroes the record and would hide whatever
  // filling the host had put there.
  gFirstByteSeen = *reinterpret_cast<unsigned char*>(Rec(self));
  *Rec(self) = Record{};
}
// Drops the reference kept in the Name property. The field is null if Name was not set, and is
// passed on as it is.
void Finalize(HostObject self) { E<void (*)(HostString)>("REALUnlockString")(Rec(self)->name); }

// Count serves as a base so that the result also proves self arrived: with Count at 100, a = 1 and
// the default b = 5 the sum is 106.
RBInteger Add(HostObject self, RBInteger a, RBInteger b) { return Rec(self)->count + a + b; }
HostString Echo(HostObject, HostString s) {
  // The argument's reference stays with the caller while the result carries one of its own.
  // Without this lock the same string would be released once too often.
  E<void (*)(HostString)>("REALLockString")(s);
  return s;
}
void SetOut(HostObject, RBInteger* out, HostString* text) {
  *out = 42;
  // The slot owns the string it came in with, so that one is released before the pointer is
  // overwritten; otherwise "old" in the by-reference test would leak. The new string's reference
  // passes to the caller through the slot.
  E<void (*)(HostString)>("REALUnlockString")(*text);
  *text = E<HostString (*)(const char*, int, uint32_t)>("REALBuildStringWithEncoding")("set", 3, kEncodingUTF8);
}
RBBoolean Negate(HostObject, RBBoolean b) { return !b; }
uint32_t Low(HostObject, uint32_t v) { return v; }
// Raising does not unwind this function: control comes back from RuntimeRaiseException, and the
// reference from PluginNewInstance still has to be dropped afterwards. The message is set first so
// that the exception carries it when raised.
void Throw(HostObject, HostString message) {
  HostObject e = E<HostObject (*)(const char*)>("PluginNewInstance")("NilObjectException");
  E<RBBoolean (*)(HostObject, const char*, HostString)>("REALSetPropValueString")(e, "Message", message);
  E<void (*)(HostObject)>("RuntimeRaiseException")(e);
  E<void (*)(HostObject)>("REALUnlockObject")(e);
}
// Goes on after Throw and returns a new string, which the host has to release itself because the
// caller gets the exception instead of the result.
HostString ThrowAfterBuilding(HostObject self, HostString message) {
  Throw(self, message);
  return E<HostString (*)(const char*, int)>("REALBuildString")("lost", 4);
}
// Gives up two references without having taken any, to provoke the ledger's complaint about a
// string that is no longer alive.
void UnlockTwice(HostObject, HostString s) {
  E<void (*)(HostString)>("REALUnlockString")(s);
  E<void (*)(HostString)>("REALUnlockString")(s);
}
// The built string's pointer is discarded without an unlock, so exactly one string stays alive per
// call. The null result gives the host nothing to release.
HostString Leak(HostObject) {
  E<HostString (*)(const char*, int)>("REALBuildString")("leak", 4);
  return nullptr;
}
// The parameter is a 32-bit value, whatever the register holds above it.
RBInteger GetComputed(HostObject self, RBInteger param) {
  // For the Computed row param is 3, so a stored 10 reads back as 10 * 10 + 3 = 103.
  return Rec(self)->computed * 10 + static_cast<int32_t>(param);
}
// The row's parameter comes before the assigned value. Assigning 7 with parameter 3 stores 10.
void SetComputed(HostObject self, RBInteger param, RBInteger v) { Rec(self)->computed = v + static_cast<int32_t>(param); }
uint64_t GetOffset(HostObject self) { return Rec(self)->offset; }
// Paired with GetOffset in a single method row, where it fills the second slot and makes Offset
// assignable.
void SetOffset(HostObject self, uint64_t v) { Rec(self)->offset = v; }
// Takes no self, as a shared method is called on the class and not on an instance.
RBInteger Shared(RBInteger a) { return a * 2; }
// The whole registers the host passed, for the 32-bit and 1-byte arguments.
// Whole slots: 64 bits on 64-bit targets, 32 on 32-bit ones.
uint64_t RawSlots(HostObject, uintptr_t narrow, uintptr_t flag) { return (uint64_t{narrow} >> 32) ^ (flag >> 8); }
// Returns the parameter slot uncut, unlike GetComputed, so that anything above the low 32 bits
// shows.
uint64_t RawParam(HostObject, uintptr_t param) { return param; }
// Reports the global noted by the latest Initialize, not data of the object it is called on.
RBInteger FirstByteSeen(HostObject) { return gFirstByteSeen; }
// Calls an entry point kept from whichever host was current when it was kept.
void (*gKeptLock)(HostString) = nullptr;
// Keeps the pointer itself, so a later load changes gResolve but leaves this one pointing at the
// entry point resolved here.
void KeepLock(HostObject) { gKeptLock = E<void (*)(HostString)>("REALLockString"); }
void CallKeptLock(HostObject, HostString s) {
  // KeepLock must have run before, or this pointer is null. The lock goes through the kept
  // pointer, while the matching unlock below is looked up through the current resolver.
  gKeptLock(s);
  E<void (*)(HostString)>("REALUnlockString")(s);
}
// The upper bound is the last index, so three items give 2 + 1 = 3.
RBInteger Count(HostObject, HostArray a) { return E<RBInteger (*)(void*)>("RuntimeUBound")(a) + 1; }

// The last value of a row has two meanings: with the standard accessor it is the field's offset in
// Record, with a routine it is the parameter passed along, such as 3 for Computed and 12 for
// RawParam. A null setter makes a property read-only; ReadOnly shares its field with Count.
PropertyDefinition gProperties[] = {
    {nullptr, "Count", "Integer", 6, KVR_STANDARD_ACCESSOR, KVR_STANDARD_ACCESSOR, offsetof(Record, count)},
    {nullptr, "Small", "UInt32", 6, KVR_STANDARD_ACCESSOR, KVR_STANDARD_ACCESSOR, offsetof(Record, small)},
    {nullptr, "Flag", "Boolean", 6, KVR_STANDARD_ACCESSOR, KVR_STANDARD_ACCESSOR, offsetof(Record, flag)},
    {nullptr, "Name", "String", 6, KVR_STANDARD_ACCESSOR, KVR_STANDARD_ACCESSOR, offsetof(Record, name)},
    {nullptr, "Computed", "Integer", 6, reinterpret_cast<HostProc>(&GetComputed),
     reinterpret_cast<HostProc>(&SetComputed), 3},
    {nullptr, "ReadOnly", "Integer", 6, KVR_STANDARD_ACCESSOR, nullptr, offsetof(Record, count)},
    {nullptr, "RawParam", "UInt64", 6, reinterpret_cast<HostProc>(&RawParam), nullptr, 12},
};
// The casts erase the function types, so each declaration has to agree with its function's
// parameters and result by hand. The tests name methods by this whole text, so a change here must
// be made there too.
MethodDefinition gMethods[] = {
    {reinterpret_cast<HostProc>(&Add), nullptr, "Add(a as integer, b as integer = 5) as integer", 4},
    {reinterpret_cast<HostProc>(&Echo), nullptr, "Echo(s as string) as string", 4},
    {reinterpret_cast<HostProc>(&SetOut), nullptr, "SetOut(byref out as integer, byref text as string)", 4},
    {reinterpret_cast<HostProc>(&Negate), nullptr, "Negate(b as boolean) as boolean", 4},
    {reinterpret_cast<HostProc>(&Low), nullptr, "Low(v as UInt32) as UInt32", 4},
    {reinterpret_cast<HostProc>(&Throw), nullptr, "Throw(message as string)", 4},
    {reinterpret_cast<HostProc>(&ThrowAfterBuilding), nullptr, "ThrowAfterBuilding(message as string) as string", 4},
    {reinterpret_cast<HostProc>(&UnlockTwice), nullptr, "UnlockTwice(s as string)", 4},
    {reinterpret_cast<HostProc>(&Leak), nullptr, "Leak() as string", 4},
    {reinterpret_cast<HostProc>(&GetOffset), reinterpret_cast<HostProc>(&SetOffset), "Offset as UInt64", 4},
    {reinterpret_cast<HostProc>(&Count), nullptr, "Count(items() as string) as integer", 4},
    {reinterpret_cast<HostProc>(&RawSlots), nullptr, "RawSlots(narrow as UInt32, flag as boolean) as UInt64", 4},
    {reinterpret_cast<HostProc>(&FirstByteSeen), nullptr, "FirstByteSeen() as integer", 4},
    {reinterpret_cast<HostProc>(&KeepLock), nullptr, "KeepLock()", 4},
    {reinterpret_cast<HostProc>(&CallKeptLock), nullptr, "CallKeptLock(s as string)", 4},
};
MethodDefinition gShared[] = {
    {reinterpret_cast<HostProc>(&Shared), nullptr, "Twice(a as integer) as integer", 4},
};
// Written with and without spaces around the equals sign, to check that the host splits name from
// value either way.
ConstantDefinition gConstants[] = {{"kAnswer = 42"}, {"Plain=7"}};

// The entry the host calls at load time. The resolver has to be stored before E is used, and
// registration comes last, once the definition is filled in.
extern "C" void TestPluginMain(HostResolver resolve) {
  gResolve = resolve;
  // Starts from an empty definition, so nothing that an earlier host left in it carries over to
  // this load.
  gClass = ClassDefinition{};
  gClass.version = 13;
  gClass.name = "Probe";
  gClass.dataSize = sizeof(Record);
  gClass.initializer = reinterpret_cast<HostProc>(&Initialize);
  gClass.finalizer = reinterpret_cast<HostProc>(&Finalize);
  gClass.properties = gProperties;
  gClass.propertyCount = std::size(gProperties);
  gClass.methods = gMethods;
  gClass.methodCount = std::size(gMethods);
  gClass.constants = gConstants;
  gClass.constantCount = std::size(gConstants);
  gClass.sharedMethods = gShared;
  gClass.sharedMethodCount = 1;
  E<void (*)(ClassDefinition*)>("PluginRegisterClass")(&gClass);
}

// Loads the Probe plugin into a fresh host for each test. TearDown runs after the test body's
// objects and strings have died but while the host still exists, so anything the ledger still
// lists is a real leak.
class HostTest : public ::testing::Test {
 protected:
  HostTest() { h.LoadInProcess(&TestPluginMain); }
  void TearDown() override { EXPECT_EQ(h.LedgerReport(), ""); }
  xhost::Host h;
};

TEST_F(HostTest, CallsByDeclarationWithDefaultsAndTypes) {
  auto probe = h.New("Probe");
  h.Set(probe, "Count", int64_t{100});
  EXPECT_EQ(h.Call<int64_t>(probe, "Add(a as integer, b as integer = 5) as integer", 1), 106);
  EXPECT_EQ(h.Call<int64_t>(probe, "Add(a as integer, b as integer = 5) as integer", 1, 2), 103);
  EXPECT_TRUE(h.Call<bool>(probe, "Negate(b as boolean) as boolean", false));
  EXPECT_EQ(h.Call<uint32_t>(probe, "Low(v as UInt32) as UInt32", uint32_t{0xFFFFFFFF}), 0xFFFFFFFFu);
  auto s = h.Str("héllo");
  auto echoed = h.Call<xhost::Str>(probe, "Echo(s as string) as string", s);
  EXPECT_EQ(echoed.bytes(), "héllo");
  EXPECT_EQ(echoed.encoding(), kEncodingUTF8);
  EXPECT_EQ(h.Call<xhost::Str>(probe, "Echo(s as string) as string", "text").bytes(), "text");
  EXPECT_EQ(h.CallShared<int64_t>("Probe", "Twice(a as integer) as integer", 21), 42);
  auto items = h.StringArray({"a", "b", "c"});
  EXPECT_EQ(h.Call<int64_t>(probe, "Count(items() as string) as integer", items), 3);
  EXPECT_EQ(h.Constant("Probe", "kAnswer"), "42");
  EXPECT_EQ(h.Constant("Probe", "Plain"), "7");
}

TEST_F(HostTest, RejectsWhatWasNotRegistered) {
  auto probe = h.New("Probe");
  // Each line breaks one thing: a declaration that was not registered, a wrong result type, a
  // wrong argument type, an unknown class and a property without a setter.
  EXPECT_THROW(h.Call<int64_t>(probe, "Add(a as integer) as integer", 1), xhost::UsageError);
  EXPECT_THROW(h.Call<xhost::Str>(probe, "Add(a as integer, b as integer = 5) as integer", 1), xhost::UsageError);
  EXPECT_THROW(h.Call<int64_t>(probe, "Add(a as integer, b as integer = 5) as integer", "x"), xhost::UsageError);
  EXPECT_THROW(h.New("NoSuchClass"), xhost::UsageError);
  EXPECT_THROW(h.Set(probe, "ReadOnly", int64_t{1}), xhost::UsageError);
}

TEST_F(HostTest, ByRefArgumentsAndAccessors) {
  auto probe = h.New("Probe");
  int64_t out = 0;
  xhost::Str text = h.Str("old");
  h.Call<void>(probe, "SetOut(byref out as integer, byref text as string)", &out, &text);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(text.bytes(), "set");

  h.Set(probe, "Computed", int64_t{7});
  EXPECT_EQ(h.Get<int64_t>(probe, "Computed"), (7 + 3) * 10 + 3);
  // Bit 40 lies beyond 32 bits, so a value cut to half its width on the way would come back as 0.
  h.Set(probe, "Offset", uint64_t{1} << 40);
  EXPECT_EQ(h.Get<uint64_t>(probe, "Offset"), uint64_t{1} << 40);
  // The top bit is set, so a sign extension or a signed reading would show.
  h.Set(probe, "Small", uint32_t{0x89ABCDEF});
  EXPECT_EQ(h.Get<uint32_t>(probe, "Small"), 0x89ABCDEFu);
  h.Set(probe, "Flag", true);
  EXPECT_TRUE(h.Get<bool>(probe, "Flag"));
  auto name = h.Str("name");
  h.Set(probe, "Name", name);
  EXPECT_EQ(h.Get<xhost::Str>(probe, "Name").bytes(), "name");
}

TEST_F(HostTest, ExceptionsArriveAfterTheRoutineReturns) {
  auto probe = h.New("Probe");
  try {
    h.Call<void>(probe, "Throw(message as string)", "it was nil");
    FAIL() << "no exception";
  } catch (const xhost::HostException& e) {
    EXPECT_EQ(e.className, "NilObjectException");
    EXPECT_EQ(e.message, "it was nil");
    EXPECT_EQ(e.errorNumber, 0);
  }
  // The result of a routine that raised is released, not leaked.
  EXPECT_THROW(h.Call<xhost::Str>(probe, "ThrowAfterBuilding(message as string) as string", "x"),
               xhost::HostException);
}

// The strict options, each against the kind host: junk above narrow
// arguments and the accessor parameter, new instance data not zero, and new
// Dates on a month's last day.
TEST(StrictHost, EachOptionShowsWhatTheKindHostHides) {
  // The same checks run with the three options off and on, so a difference can come from them
  // alone.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "kind");
    xhost::Options options;
    options.dirtyUpperBits = options.fillInstanceData = options.fixedStartDate = strict;
    xhost::Host h(options);
    h.LoadInProcess(&TestPluginMain);
    {
      auto probe = h.New("Probe");
      const uint64_t junk =
          h.Call<uint64_t>(probe, "RawSlots(narrow as UInt32, flag as boolean) as UInt64", uint32_t{7}, true);
#if defined(__arm__)
      // 32-bit ARM's caller widens narrow arguments to their word: no junk.
      EXPECT_EQ(junk, 0u);
#else
      // The probe shifts away the bits that belong to the arguments, so 7 and true themselves add
      // nothing and any nonzero result is junk from above them.
      EXPECT_EQ(junk != 0, strict);
#endif
      const uint64_t param = h.Get<uint64_t>(probe, "RawParam");
      // The low half must carry the row's 12 in both modes; only the bits above it may differ.
      EXPECT_EQ(param & 0xFFFFFFFF, 12u);
      // A 32-bit target's parameter slot has no bits above it.
      if (sizeof(uintptr_t) == 8) {
        EXPECT_EQ(param >> 32 != 0, strict);
      }
      EXPECT_EQ(h.Call<int64_t>(probe, "FirstByteSeen() as integer"), strict ? 0xA5 : 0);
      // The accessors of the probe still read their 32 bits right.
      h.Set(probe, "Computed", int64_t{7});
      EXPECT_EQ(h.Get<int64_t>(probe, "Computed"), (7 + 3) * 10 + 3);
      auto date = h.New("Date");
      if (strict) {
        EXPECT_EQ(h.IntProperty(date, "Year"), 2023);
        EXPECT_EQ(h.IntProperty(date, "Month"), 1);
        EXPECT_EQ(h.IntProperty(date, "Day"), 31);
        EXPECT_EQ(h.IntProperty(date, "Second"), 59);
      }
    }
    // Checked after the inner block has ended, so that the probe and the date are already
    // released.
    EXPECT_EQ(h.LedgerReport(), "");
  }
}

// An entry point kept from an earlier host and called while a host that does
// not offer it answers: the call is recorded, not silently served.
TEST(StrictHost, EntryPointKeptFromAnEarlierHostIsReported) {
  // Stays alive to the end of the test, because the kept pointer was obtained from it and its own
  // ledger is read last.
  xhost::Host first;
  first.LoadInProcess(&TestPluginMain);
  first.Call<void>(first.New("Probe"), "KeepLock()");
  xhost::Options options;
  options.missingEntries = {"REALLockString"};
  xhost::Host second(options);
  second.LoadInProcess(&TestPluginMain);
  {
    auto probe = second.New("Probe");
    second.Call<void>(probe, "CallKeptLock(s as string)", second.Str("x"));
  }
  EXPECT_NE(second.LedgerReport().find("REALLockString called, but this host does not offer it"), std::string::npos)
      << second.LedgerReport();
  second.ClearLedgerErrors();
  // The complaint belongs to the host that was current during the call, so the first host's ledger
  // stays empty.
  EXPECT_EQ(first.LedgerReport(), "");
}

TEST(HostLedger, CatchesLeaksAndDoubleReleases) {
  xhost::Host h;
  h.LoadInProcess(&TestPluginMain);
  {
    auto probe = h.New("Probe");
    h.Call<xhost::Str>(probe, "Leak() as string");
    // Searched for and not compared whole, since the probe is still alive at this point and may be
    // listed as well.
    EXPECT_NE(h.LedgerReport().find("1 string(s) still alive"), std::string::npos) << h.LedgerReport();
  }
  xhost::Host h2;
  h2.LoadInProcess(&TestPluginMain);
  {
    auto probe = h2.New("Probe");
    auto s = h2.Str("x");
    HostString raw = s.get();
    (void)raw;
    // Uses up the reference that s holds, which is why s must let go of its pointer afterwards
    // without unlocking it again.
    h2.Call<void>(probe, "UnlockTwice(s as string)", s);
    s.release();  // already gone
  }
  EXPECT_NE(h2.LedgerReport().find("not alive"), std::string::npos) << h2.LedgerReport();
}

}  // namespace

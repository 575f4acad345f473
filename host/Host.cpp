/*
 * Plays the host side of a plugin interface inside one process: it loads a plugin library, answers
 * its lookups of entry points by name, and calls the routines it registers. Invoke, GetProperty
 * and SetProperty turn C++ arguments into 64-bit slots, run the plugin's routine, and rethrow an
 * exception raised on the way as a HostException. The static routines in Host::Impl find their
 * host through gCurrent, so a CurrentHost guard must be in place before they are entered. Strings,
 * objects and text records handed to the plugin are reference counted or explicitly disposed of;
 * live sets and a ledger record leaks and uses after release.
 */
#include "host/Host.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>

#include "host/Encodings.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace xhost {

// ---------------------------------------------------------------------------
// Object and string layout.
//
// Every object starts with a 64-byte header; the plugin's instance record
// follows it, so the data offset written into each class is 64. The words at
// 48 and 56 are where older hosts kept a MemoryBlock's size and data pointer
// and where a string array keeps its element storage: plugins read them
// directly on such hosts.

namespace {

// Written by NewObject and zeroed just before the memory is freed. Whether a handle is alive is
// decided by the sets in HostState, not by reading this word.
constexpr uint64_t kObjectMagic = 0x6A624F74736F4878ULL;  // "xHostObj"
constexpr uint64_t kStringMagic = 0x727453747368786BULL;
constexpr size_t kDataOffset = 64;
// New instance data under Options::fillInstanceData.
constexpr unsigned char kInstanceFill = 0xA5;
// What Options::dirtyUpperBits puts above an argument's width.
constexpr uint64_t kJunkBits = 0xA5C3F00DDEADBEEFULL;

// Decides what an object's hostData or word56 holds. A new kind needs a case in NewInstanceOf,
// which creates that state, and in UnlockObject, which frees it with the matching type.
enum class Kind { Plugin, MemoryBlock, FolderItem, Date, Exception, StringArray };

// What an object's header points at to tell its class. `def` is borrowed from the plugin's own
// memory and stays null for the built-in kinds, so check `kind` before following it.
struct ClassInfo {
  std::string name;
  Kind kind;
  ClassDefinition* def = nullptr;  // plugin classes
};

// An object handle is the address of this header, and the instance record starts right behind it.
// NewObject allocates it zeroed, so the words it doesn't set start as 0 or null.
struct ObjectHeader {
  uint64_t magic;
  int64_t refs;
  const ClassInfo* cls;
  void* hostData;    // built-in classes: their C++ state
  uint64_t pad[2];
  uint64_t word48;   // MemoryBlock: size
  void* word56;      // MemoryBlock: data; string array: element storage or null
};
// With 8-byte pointers the fields add up to 8+8+8+8+16+8+8 = 64. Adding or widening a field stops
// the build here instead of silently moving the instance data away from the offset given to the
// plugin.
static_assert(sizeof(ObjectHeader) == kDataOffset);

// A string handle is the address of this record. `encoding` is only a label for how to read
// `bytes`; changing it doesn't touch them.
struct StringRecord {
  uint64_t magic;
  int64_t refs;
  uint32_t encoding;
  std::string bytes;
};

// Owns the buffer that a StringData points into, so that text lives until PluginDisposeStringData
// whatever happens to the string it came from.
struct TextRecord {
  std::string bytes;
};

// Signed 64-bit fields, so a value out of its range, such as month 13 or hour -1, can be stored
// for a moment until Normalise rolls it over.
struct DateFields {
  int64_t year, month, day, hour, minute, second;
};

struct ExceptionFields {
  std::string message;  // UTF-8
  int64_t errorNumber = 0;
};

struct FolderFields {
  std::string path;  // native path, UTF-8
};

// The storage address of one of these vectors may be published in the header's word56, so adding
// items after that point would leave the plugin with a stale pointer.
struct ArrayFields {
  std::vector<HostString> items;    // each holds one reference
  std::vector<HostString> foreign;  // the same strings in reverse order, borrowed (Options::stringArrayForeignWord)
};

// Type names, class names of arguments and several property names are compared after this. The
// cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which UTF-8 bytes can be.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// For text that is all white space the first loop runs `b` up to `e`, the second does nothing, and
// the result is empty.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A plain cast with no check: the handle must be non-null and alive. Entry points establish that
// with LiveObject or IsKind first.
ObjectHeader* Header(HostObject o) { return reinterpret_cast<ObjectHeader*>(o); }
StringRecord* Record(HostString s) { return reinterpret_cast<StringRecord*>(s); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at its end. For 2024-02-29, y becomes 2023.
  y -= m <= 2;
  // An era is 400 years. Subtracting 399 first makes the truncating division round down for
  // negative years, so yoe always lies in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March becomes month 0 and February month 11; (153 * month + 2) / 5 gives the days before it:
  // 0, 31, 61 and so on. February 29 gives 337 + 29 - 1 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The date 0000-03-01 gives 0 before the subtraction, so 719468 is its distance from 1970-01-01.
  // For 2024-02-29: era 5, doe 23 * 365 + 5 + 365 = 8765, and 730485 + 8765 - 719468 = 19782.
  return era * 146097 + doe - 719468;
}
// Undoes DaysFromCivil step by step. For 19782: z is 739250, era 5, doe 8765, yoe 23, doy 365, mp
// 11, which gives day 29, month 2 and, with the January and February correction, year 2024.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The leap days are taken out before dividing by 365. Without that, doe 8765 would give 8765 /
  // 365 = 24, one year too far; with it, (8765 - 6) / 365 = 23.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2);
}
// C++ division truncates toward zero, but rolling a field backwards needs rounding down.
// FloorDiv(-1, 12) is -1 where -1 / 12 is 0. Callers pass a positive divisor.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A Date rolls fields beyond their range over into the next field, as the
// host's Date does when a property is set.
void Normalise(DateFields& f) {
  // Months are settled first, since the length of a month matters to the day. Month 0 of 2023
  // gives m0 = -1, so year 2022 and month 12. Days and seconds are then added to the first of that
  // month: 31 January 2023 with month set to 2 becomes 3 March.
  int64_t m0 = f.month - 1;
  int64_t y = f.year + FloorDiv(m0, 12);
  int64_t m = m0 - FloorDiv(m0, 12) * 12 + 1;
  int64_t secs = f.hour * 3600 + f.minute * 60 + f.second;
  // Seconds beyond a day move into the day count. 23:59:60 is 86400 seconds, so one day is added
  // and the time becomes 00:00:00; a negative total borrows a day in the same way.
  int64_t days = DaysFromCivil(y, m, 1) + (f.day - 1) + FloorDiv(secs, 86400);
  secs -= FloorDiv(secs, 86400) * 86400;
  CivilFromDays(days, f.year, f.month, f.day);
  f.hour = secs / 3600;
  f.minute = secs / 60 % 60;
  f.second = secs % 60;
}

// The constructor enters these as Kind::Exception. Raise casts the new object's state to
// ExceptionFields, so a class name passed to it has to be one of this list.
const char* const kExceptionClasses[] = {
    "RuntimeException",     "OutOfBoundsException",       "OutOfMemoryException",   "IllegalCastException",
    "NilObjectException",   "UnsupportedOperationException", "InvalidArgumentException", "IOException",
    "UnsupportedFormatException", "TypeMismatchException",
};

}  // namespace

struct HostState {
  // std::less<> lets ClassNamed search with a string_view without building a std::string. Keys are
  // matched with their exact case.
  std::map<std::string, std::unique_ptr<ClassInfo>, std::less<>> classes;  // by name
  std::set<void*> liveObjects;
  std::set<void*> liveStrings;
  std::set<void*> liveText;
  // Holds one reference of its own, taken in RuntimeRaiseException. Whoever clears it must release
  // that reference or hand it on.
  HostObject pending = nullptr;  // raised exception, delivered when the routine returns
  // Keyed by the address of the declaration, not its text, so a plugin's declaration strings must
  // stay in place and unchanged while the host is in use.
  std::map<const char*, Declaration> parsed;  // by declaration pointer
};

namespace {
// One pointer for the whole process, not one per thread, so calls into hosts must not run on two
// threads at the same time.
Host* gCurrent = nullptr;

// Makes `h` the host the entry points answer for while a call is running.
class CurrentHost {
 public:
  // Remembers the host that was current before, so calls can nest, even between two hosts. The
  // destructor also puts it back when a UsageError or HostException unwinds the call.
  explicit CurrentHost(Host* h) : saved_(gCurrent) { gCurrent = h; }
  ~CurrentHost() { gCurrent = saved_; }

 private:
  Host* saved_;
};
// Shared by all hosts in the process, so two of them never give a copied library the same number.
std::atomic<int> gLibraryCopies{0};
}  // namespace

// ---------------------------------------------------------------------------
// Declarations.

Declaration ParseDeclaration(std::string_view text) {
  // Understands three forms: "Name", "Name as Type" and "Name(params) as Type", the last with an
  // optional result. Types are lowercased, because ClassOf and WidthOf compare lowercase names,
  // while names keep their case. "Constructor(bytes as Integer)" gives the name Constructor, one
  // parameter bytes of type integer, and an empty result type.
  Declaration d;
  std::string t = Trim(text);
  size_t open = t.find('(');
  std::string rest;
  if (open == std::string::npos) {
    // "Name as Type": a method used like a property.
    size_t as = Lower(t).find(" as ");
    if (as == std::string::npos) {
      // "Name": a method without parameters or result.
      if (t.empty() || t.find_first_of(" \t)") != std::string::npos) throw UsageError("cannot parse declaration: " + t);
      d.name = t;
      return d;
    }
    d.name = Trim(t.substr(0, as));
    d.returnType = Lower(Trim(t.substr(as + 4)));
    // Marks the method as one GetProperty and SetProperty may use as a property. Only this form
    // without parentheses sets it.
    d.assignable = true;
    return d;
  }
  d.name = Trim(t.substr(0, open));
  // The closing parenthesis is found by depth, because an array parameter such as "items() as
  // String" has a pair of its own inside the list.
  int depth = 0;
  size_t close = std::string::npos;
  for (size_t i = open; i < t.size(); ++i) {
    if (t[i] == '(') ++depth;
    if (t[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) throw UsageError("cannot parse declaration: " + t);
  std::string inner = t.substr(open + 1, close - open - 1);
  std::string tail = Trim(t.substr(close + 1));
  // Text after the list must be "as Type"; anything else is refused. With no text there,
  // returnType stays empty, which ClassOf reads as no result.
  if (!tail.empty()) {
    std::string lt = Lower(tail);
    if (lt.rfind("as ", 0) != 0) throw UsageError("cannot parse declaration: " + t);
    d.returnType = Lower(Trim(tail.substr(3)));
  }
  // Split parameters at commas outside parentheses and quotes.
  std::vector<std::string> parts;
  std::string cur;
  depth = 0;
  bool quoted = false;
  for (char c : inner) {
    // A quote flips the state, so a default such as "a,b" stays in one piece, and the parentheses
    // of "items()" don't upset the depth.
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    if (!quoted && depth == 0 && c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last part has no comma after it, so it is added here. The test for blanks gives "Name()"
  // no parameters instead of one empty one.
  if (!Trim(cur).empty()) parts.push_back(cur);
  for (auto& part : parts) {
    Param p;
    std::string s = Trim(part);
    size_t eq = std::string::npos;
    quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"') quoted = !quoted;
      if (!quoted && s[i] == '=') {
        eq = i;
        break;
      }
    }
    // The default is cut off before the type is read. "n as Integer = 5" leaves "n as Integer" in
    // `s` and "5" in defaultText; a text default keeps its quotes, which Invoke strips.
    if (eq != std::string::npos) {
      p.hasDefault = true;
      p.defaultText = Trim(s.substr(eq + 1));
      s = Trim(s.substr(0, eq));
    }
    std::string ls = Lower(s);
    // Each prefix ends in a space, so a parameter whose name merely starts with "byref" isn't cut.
    // "byval" and "optional" are dropped without effect; whether an argument can be left out
    // depends on hasDefault alone.
    for (const char* mod : {"byref ", "byval ", "optional "}) {
      if (ls.rfind(mod, 0) == 0) {
        if (std::string(mod) == "byref ") p.byRef = true;
        s = Trim(s.substr(std::strlen(mod)));
        ls = Lower(s);
      }
    }
    // Lower keeps the length, so a position found in `ls` is valid in `s`. That is why `ls` is
    // rebuilt each time a prefix is stripped.
    size_t as = ls.find(" as ");
    if (as == std::string::npos) throw UsageError("cannot parse parameter '" + part + "' of " + t);
    p.name = Trim(s.substr(0, as));
    p.type = Lower(Trim(s.substr(as + 4)));
    // "items() as String" becomes the name items with isArray set, while `type` stays the element
    // type, string.
    if (p.name.size() > 2 && p.name.compare(p.name.size() - 2, 2, "()") == 0) {
      p.isArray = true;
      p.name.resize(p.name.size() - 2);
    }
    d.params.push_back(std::move(p));
  }
  return d;
}

namespace {

enum class TypeClass { Void, String, Boolean, Number, Object };

// Expects a lowercase name. An empty type means no result, and a name that isn't known here counts
// as a class, hence Object. Floating-point types are refused because InvokeRoutine passes and
// returns only integer-class slots.
TypeClass ClassOf(const std::string& type) {
  static const std::set<std::string> numbers = {"integer", "int64", "uint64", "int32", "uint32", "int16",
                                                "uint16",  "int8",  "uint8",  "color", "byte"};
  if (type.empty()) return TypeClass::Void;
  if (type == "string") return TypeClass::String;
  if (type == "boolean") return TypeClass::Boolean;
  if (numbers.count(type)) return TypeClass::Number;
  if (type == "double" || type == "single" || type == "currency")
    throw UsageError("floating-point type '" + type + "' is not supported by this host");
  return TypeClass::Object;
}

// Width in bytes and signedness of a number or boolean type.
int WidthOf(const std::string& type, bool* isSigned) {
  *isSigned = type == "integer" || type == "int64" || type == "int32" || type == "int16" || type == "int8";
  if (type == "integer" || type == "int64" || type == "uint64") return 8;
  if (type == "int32" || type == "uint32" || type == "color") return 4;
  if (type == "int16" || type == "uint16") return 2;
  // The one-byte types end up here: int8, uint8, byte and boolean. A new number type must be added
  // above as well as in ClassOf, or it will be treated as one byte wide.
  return 1;
}

// Makes a full 64-bit value of a narrow result, whose upper bits a routine may leave undefined. An
// int16 with low bits 0xFFFE has its top bit set, so the upper 48 bits are filled with ones and
// the value reads -2; as a uint16 it reads 65534.
uint64_t NormaliseBits(const std::string& type, uint64_t bits) {
  TypeClass c = ClassOf(type);
  if (c != TypeClass::Number && c != TypeClass::Boolean) return bits;
  bool isSigned;
  int w = WidthOf(type, &isSigned);
  // Leaves before the mask is built, because shifting a 64-bit value by 64 is undefined.
  if (w == 8) return bits;
  uint64_t mask = (uint64_t{1} << (8 * w)) - 1;
  uint64_t v = bits & mask;
  if (isSigned && (v >> (8 * w - 1))) v |= ~mask;
  // A boolean counts by its lowest byte only, and any non-zero byte becomes exactly 1.
  if (c == TypeClass::Boolean) v = v ? 1 : 0;
  return v;
}

// A number or boolean argument as a strict host may pass it: the bits above
// its width hold junk (the calling conventions leave them undefined).
uint64_t WithJunkAbove(const std::string& type, uint64_t bits) {
  // Keeps the low bytes and takes the rest from kJunkBits: an int16 of 5 is passed as
  // 0xA5C3F00DDEAD0005. A routine that reads only the declared width still sees 5.
  TypeClass c = ClassOf(type);
  if (c != TypeClass::Number && c != TypeClass::Boolean) return bits;
  bool isSigned;
  int w = WidthOf(type, &isSigned);
  if (w == 8) return bits;
  uint64_t mask = (uint64_t{1} << (8 * w)) - 1;
  return (bits & mask) | (kJunkBits & ~mask);
}

// Calls a routine with `n` integer-class slot arguments. Every argument type
// this plugin interface uses (integers of any width, booleans, pointers,
// handles) travels in one 64-bit slot, so one shape serves every routine.
template <size_t... I>
uint64_t InvokeSlots(HostProc fn, const uint64_t* a, std::index_sequence<I...>) {
  using Fn = uint64_t (*)(decltype(I, uint64_t{})...);
  // `decltype(I, uint64_t{})` is uint64_t for every index, so Fn is a function type with as many
  // 64-bit parameters as there are indexes, and the pack expansion passes a[0], a[1] and so on in
  // order.
  return reinterpret_cast<Fn>(fn)(a[I]...);
}
template <size_t N>
uint64_t InvokeN(HostProc fn, const uint64_t* a) {
  return InvokeSlots(fn, a, std::make_index_sequence<N>{});
}
uint64_t InvokeRoutine(HostProc fn, const std::vector<uint64_t>& slots) {
  using Call = uint64_t (*)(HostProc, const uint64_t*);
  // The position in the table is the number of arguments, so entries must stay in order without
  // gaps. It ends at 20 slots, and the object itself takes one of them in a method call.
  static const Call table[] = {
      InvokeN<0>,  InvokeN<1>,  InvokeN<2>,  InvokeN<3>,  InvokeN<4>,  InvokeN<5>,  InvokeN<6>,
      InvokeN<7>,  InvokeN<8>,  InvokeN<9>,  InvokeN<10>, InvokeN<11>, InvokeN<12>, InvokeN<13>,
      InvokeN<14>, InvokeN<15>, InvokeN<16>, InvokeN<17>, InvokeN<18>, InvokeN<19>, InvokeN<20>,
  };
  if (slots.size() >= std::size(table)) throw UsageError("too many arguments");
  return table[slots.size()](fn, slots.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// The entry points.

struct Host::Impl {
  // Aborts instead of returning null, since the routines that use it have no host whose ledger
  // could record the mistake.
  static Host& H() {
    if (!gCurrent) std::abort();  // an entry point called outside any call: a plugin bug
    return *gCurrent;
  }
  static HostState& S() { return *H().state_; }
  // Records the mistake and lets the plugin's call continue; the messages come out in
  // LedgerReport.
  static void Error(const std::string& what) { H().ledger_.errors.push_back(what); }

  // Simulates running out of memory. A countdown of 3 lets two allocations pass and fails the
  // third; setting it back to 1 makes every later one fail too. At 0 nothing is made to fail.
  static bool AllocationFails() {
    Host& h = H();
    if (h.failCountdown_ > 0 && --h.failCountdown_ == 0) {
      h.failCountdown_ = 1;
      return true;
    }
    return false;
  }

  // Strings.
  static HostString NewString(std::string bytes, uint32_t enc) {
    // The new string starts with one reference, which belongs to the caller. Null is returned on a
    // simulated or a real allocation failure, so callers must check.
    if (AllocationFails()) return nullptr;
    auto* r = new (std::nothrow) StringRecord{kStringMagic, 1, enc, std::move(bytes)};
    if (!r) return nullptr;
    S().liveStrings.insert(r);
    H().ledger_.liveStrings++;
    return reinterpret_cast<HostString>(r);
  }
  // Null is turned down quietly, while a handle missing from the live set is written to the ledger
  // under the entry point's name. The set is consulted before the record is touched, so a released
  // handle isn't dereferenced.
  static bool LiveString(HostString s, const char* who) {
    if (!s) return false;
    if (!S().liveStrings.count(s)) {
      Error(std::string(who) + " on a string that is not alive");
      return false;
    }
    return true;
  }
  static void LockString(HostString s) {
    if (LiveString(s, "REALLockString")) Record(s)->refs++;
  }
  static void UnlockString(HostString s) {
    if (!LiveString(s, "REALUnlockString")) return;
    // The last reference takes the handle out of the live set before deleting the record, so a
    // further unlock is reported by LiveString.
    if (--Record(s)->refs == 0) {
      S().liveStrings.erase(s);
      H().ledger_.liveStrings--;
      delete Record(s);
    }
  }
  static HostString BuildString(const char* data, int length) {
    if (length < 0) return nullptr;
    // Null data asks for `length` zero bytes, which the plugin can then fill through the pointer
    // from StringGetCString.
    return NewString(data ? std::string(data, length) : std::string(length, '\0'), kEncodingUnknown);
  }
  static HostString BuildStringWithEncoding(const char* data, int length, uint32_t enc) {
    if (length < 0) return nullptr;
    return NewString(data ? std::string(data, length) : std::string(length, '\0'), enc);
  }
  static void SetStringEncoding(HostString s, uint32_t enc) {
    // Relabels the bytes without converting them. ConvertString is the one that produces converted
    // text, in a new string.
    if (LiveString(s, "REALSetStringEncoding")) Record(s)->encoding = enc;
  }
  static uint32_t GetStringEncoding(HostString s) {
    return LiveString(s, "REALGetStringEncoding") ? Record(s)->encoding : kEncodingUnknown;
  }
  // The result is a separate string with its own reference, even when the encoding doesn't change,
  // so the caller has to release it as well as the source. Bytes that are not valid in their
  // encoding give null.
  static HostString ConvertString(HostString s, uint32_t enc) {
    if (!LiveString(s, "REALConvertString")) return nullptr;
    auto converted = ConvertText(Record(s)->bytes, Record(s)->encoding, enc);
    if (!converted) return nullptr;
    return NewString(std::move(*converted), enc);
  }
  static void* StringGetCString(HostString s) {
    if (!LiveString(s, "StringGetCString")) return nullptr;
    // Points into the record itself, so it is good only while the string holds a reference.
    return Record(s)->bytes.data();
  }
  static RBInteger LenB(HostString s) {
    if (!LiveString(s, "LenB")) return 0;
    return static_cast<RBInteger>(Record(s)->bytes.size());
  }
  static RBBoolean GetStringData(HostString s, uint32_t enc, StringData* out) {
    if (!out) return 0;
    std::string text;
    // A null string counts as empty text and still yields a record that must be disposed of. A
    // dead handle or a failed conversion returns 0 and opens no record.
    if (s) {
      if (!LiveString(s, "PluginGetStringData")) return 0;
      auto converted = ConvertText(Record(s)->bytes, Record(s)->encoding, enc);
      if (!converted) return 0;
      text = std::move(*converted);
    }
    // The mark becomes part of the text and of its length, and the swap runs over it too. "A" is
    // then the bytes FF FE 41 00, or FE FF 00 41 when swapped, with a length of 4 in both cases.
    // An empty text gets the mark as well.
    if (enc == kEncodingUTF16 && H().options_.utf16Form != Options::UTF16Form::Plain) {
      text.insert(0, "\xFF\xFE", 2);  // 0xFEFF in machine (little-endian) order
      if (H().options_.utf16Form == Options::UTF16Form::ByteSwapped)
        for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
    }
    if (AllocationFails()) return 0;
    auto* rec = new (std::nothrow) TextRecord{};
    if (!rec) return 0;
    size_t length = text.size();
    rec->bytes = std::move(text);
    // `length` was taken before this, so the four added bytes aren't counted. Without the
    // termination option the first two of them are not zero, so a plugin that looks for a
    // terminator instead of using the length runs on past the text.
    rec->bytes.append(H().options_.stringDataTerminated ? std::string(4, '\0') : std::string("\x7F\x7F\0\0", 4));
    S().liveText.insert(rec);
    H().ledger_.openStringData++;
    *out = StringData{rec->bytes.data(), length, enc, rec, 0};
    return 1;
  }
  static void DisposeStringData(StringData* data) {
    if (!data) return;
    // private1 carries the TextRecord. Disposing of the same record twice finds it gone from the
    // set, which is recorded as an error instead of freeing it again.
    void* rec = const_cast<void*>(data->private1);
    if (!S().liveText.count(rec)) {
      Error("PluginDisposeStringData on a record that is not open");
      return;
    }
    S().liveText.erase(rec);
    H().ledger_.openStringData--;
    delete static_cast<TextRecord*>(rec);
  }

  // Objects.
  static HostObject NewObject(const ClassInfo* cls, size_t dataSize) {
    // Returns an object with one reference, owned by the caller. hostData is still null here;
    // NewInstanceOf fills it in for the kinds that need it.
    if (AllocationFails()) return nullptr;
    void* mem = std::calloc(1, kDataOffset + dataSize);
    if (!mem) return nullptr;
    // Only the instance record is filled, never the header. Under this option a plugin can't count
    // on zeroed fields: its initializer has to set them, above all string and object fields, since
    // WriteField releases whatever handle it finds there.
    if (H().options_.fillInstanceData) std::memset(static_cast<char*>(mem) + kDataOffset, kInstanceFill, dataSize);
    auto* hdr = static_cast<ObjectHeader*>(mem);
    hdr->magic = kObjectMagic;
    hdr->refs = 1;
    hdr->cls = cls;
    S().liveObjects.insert(mem);
    H().ledger_.liveObjects++;
    return reinterpret_cast<HostObject>(mem);
  }
  // The object counterpart of LiveString: quiet about null, and a ledger entry for a handle that
  // has been released.
  static bool LiveObject(HostObject o, const char* who) {
    if (!o) return false;
    if (!S().liveObjects.count(o)) {
      Error(std::string(who) + " on an object that is not alive");
      return false;
    }
    return true;
  }
  static const ClassInfo* ClassNamed(std::string_view name) {
    auto it = S().classes.find(name);
    if (it == S().classes.end()) return nullptr;
    // Options can hide a built-in class, but never one the plugin registered, even if the names
    // are the same.
    if (it->second->kind != Kind::Plugin && H().options_.missingClasses.count(std::string(name))) return nullptr;
    return it->second.get();
  }
  // The common path for objects made by the plugin and by the C++ side. For a plugin class the
  // initializer runs after the header is complete and the object is in the live set, so it may
  // already lock the object or use its properties.
  static HostObject NewInstanceOf(const ClassInfo* cls) {
    switch (cls->kind) {
      case Kind::Plugin: {
        HostObject o = NewObject(cls, cls->def->dataSize);
        if (o && cls->def->initializer) reinterpret_cast<void (*)(HostObject)>(cls->def->initializer)(o);
        return o;
      }
      case Kind::MemoryBlock: {
        HostObject o = NewObject(cls, 0);
        // A one-byte buffer gives an empty block a data pointer of its own, while its size in
        // word48 stays 0.
        if (o) Header(o)->word56 = std::calloc(1, 1);
        return o;
      }
      case Kind::FolderItem: {
        HostObject o = NewObject(cls, 0);
        if (o) Header(o)->hostData = new FolderFields{};
        return o;
      }
      case Kind::Date: {
        HostObject o = NewObject(cls, 0);
        if (!o) return nullptr;
        // The last second of a 31-day month makes roll-over visible: setting the fields one by
        // one, month 2 first, lands on 3 March because the day is still 31.
        if (H().options_.fixedStartDate) {
          Header(o)->hostData = new DateFields{2023, 1, 31, 23, 59, 59};
          return o;
        }
        std::time_t now = std::time(nullptr);
        std::tm tm{};
#if defined(_WIN32)
        localtime_s(&tm, &now);
#else
        localtime_r(&now, &tm);
#endif
        // std::tm counts years from 1900 and months from 0, hence the two corrections.
        Header(o)->hostData = new DateFields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                             tm.tm_hour,        tm.tm_min,     tm.tm_sec};
        return o;
      }
      case Kind::Exception: {
        HostObject o = NewObject(cls, 0);
        if (o) Header(o)->hostData = new ExceptionFields{};
        return o;
      }
      case Kind::StringArray: {
        HostObject o = NewObject(cls, 0);
        if (o) Header(o)->hostData = new ArrayFields{};
        return o;
      }
    }
    return nullptr;
  }
  static HostObject NewInstance(const char* className) {
    const ClassInfo* cls = className ? ClassNamed(className) : nullptr;
    return cls ? NewInstanceOf(cls) : nullptr;
  }
  static void LockObject(HostObject o) {
    if (LiveObject(o, "REALLockObject")) Header(o)->refs++;
  }
  // Drops one reference; on the last one it runs the finalizer, then frees the state that belongs
  // to the kind, then the object.
  static void UnlockObject(HostObject o) {
    if (!LiveObject(o, "REALUnlockObject")) return;
    ObjectHeader* hdr = Header(o);
    if (--hdr->refs > 0) return;
    const ClassInfo* cls = hdr->cls;
    if (cls->kind == Kind::Plugin && cls->def->finalizer) {
      // With the count at 1, a finalizer that locks and unlocks its own object goes to 2 and back
      // to 1, and doesn't enter this destruction again. The count is dropped afterwards, so a
      // reference it keeps doesn't save the object.
      hdr->refs = 1;  // alive while the finalizer runs
      reinterpret_cast<void (*)(HostObject)>(cls->def->finalizer)(o);
      hdr->refs = 0;
    }
    switch (cls->kind) {
      case Kind::Plugin: break;
      case Kind::MemoryBlock: std::free(hdr->word56); break;
      case Kind::FolderItem: delete static_cast<FolderFields*>(hdr->hostData); break;
      case Kind::Date: delete static_cast<DateFields*>(hdr->hostData); break;
      case Kind::Exception: delete static_cast<ExceptionFields*>(hdr->hostData); break;
      case Kind::StringArray: {
        auto* a = static_cast<ArrayFields*>(hdr->hostData);
        // The array holds one reference for each item. `foreign` only borrows the same handles, so
        // it must not be released as well.
        for (HostString s : a->items) UnlockString(s);
        delete a;
        break;
      }
    }
    S().liveObjects.erase(o);
    H().ledger_.liveObjects--;
    hdr->magic = 0;
    std::free(hdr);
  }

  // MemoryBlocks.
  static HostObject NewMemoryBlock(int bytes) {
    // Two allocations are counted here, the object and then its data, so a countdown of 2 fails
    // the second. The half-made object is released in that case.
    if (bytes < 0) return nullptr;
    HostObject o = NewInstance("MemoryBlock");
    if (!o) return nullptr;
    if (!ResizeBlock(o, bytes)) {
      UnlockObject(o);
      return nullptr;
    }
    return o;
  }
  static bool ResizeBlock(HostObject o, int64_t bytes) {
    // The new buffer is obtained before the old one is freed, so a failure leaves the block as it
    // was. On success the old contents are not carried over: the block is all zeros, and pointers
    // from memoryBlockGetPtr are no longer valid.
    if (bytes < 0 || AllocationFails()) return false;
    void* data = std::calloc(1, static_cast<size_t>(bytes ? bytes : 1));
    if (!data) return false;
    std::free(Header(o)->word56);
    Header(o)->word56 = data;
    Header(o)->word48 = static_cast<uint64_t>(bytes);
    return true;
  }
  // Unlike LiveObject this writes nothing to the ledger, for a dead handle or for the wrong kind.
  // Entry points that should report a dead handle call LiveObject first.
  static bool IsKind(HostObject o, Kind k) { return o && S().liveObjects.count(o) && Header(o)->cls->kind == k; }
  static void* MemoryBlockGetPtr(HostObject o) {
    if (!LiveObject(o, "memoryBlockGetPtr")) return nullptr;
    return IsKind(o, Kind::MemoryBlock) ? Header(o)->word56 : nullptr;
  }
  static RBInteger MemoryBlockGetSize(HostObject o) {
    if (!LiveObject(o, "memoryBlockGetSize")) return 0;
    return IsKind(o, Kind::MemoryBlock) ? static_cast<RBInteger>(Header(o)->word48) : 0;
  }
  // "Constructor(bytes as Integer)" of MemoryBlock.
  static void MemoryBlockConstructor(HostObject o, RBInteger bytes) {
    // Handed to the plugin by LoadObjectMethod. It has no result to report failure with, so a
    // negative size or a failed allocation is raised as an exception.
    if (!IsKind(o, Kind::MemoryBlock)) return;
    if (bytes < 0) {
      Raise("OutOfBoundsException", "MemoryBlock size is negative");
      return;
    }
    if (!ResizeBlock(o, bytes)) Raise("OutOfMemoryException", "Not enough memory for the MemoryBlock");
  }

  // Raises a host exception from the host's own code, as the framework does.
  static void Raise(const char* className, const std::string& message) {
    // The new exception has one reference, RuntimeRaiseException takes another for `pending`, and
    // the unlock gives up the first. If another exception is already pending, no second reference
    // was taken and the unlock frees this one.
    HostObject e = NewInstance(className);
    if (!e) return;
    static_cast<ExceptionFields*>(Header(e)->hostData)->message = message;
    RuntimeRaiseException(e);
    UnlockObject(e);
  }
  // Only notes the exception and returns, so the plugin's routine runs on to its end. Invoke,
  // GetProperty and SetProperty look at `pending` once the routine is back.
  static void RuntimeRaiseException(HostObject e) {
    if (!LiveObject(e, "RuntimeRaiseException")) return;
    if (!IsKind(e, Kind::Exception)) {
      Error("RuntimeRaiseException with an object that is not an exception");
      return;
    }
    if (S().pending) return;  // the first one raised is the one delivered
    LockObject(e);
    S().pending = e;
  }
  static HostObject CallFunctionWithExceptionHandler(void (*callback)(void*), void* context) {
    // An exception that was already pending is put aside, because RuntimeRaiseException would
    // otherwise ignore one raised in the callback. Afterwards the earlier one is pending again and
    // the callback's own, or null, is returned.
    HostObject saved = std::exchange(S().pending, nullptr);
    callback(context);
    HostObject raised = std::exchange(S().pending, saved);
    return raised;  // the caller owns it
  }

  // Dates.
  static void DateConstructor(HostObject o, RBInteger y, RBInteger m, RBInteger d, RBInteger hh, RBInteger mm,
                              RBInteger ss) {
    if (!IsKind(o, Kind::Date)) return;
    auto* f = static_cast<DateFields*>(Header(o)->hostData);
    *f = DateFields{y, m, d, hh, mm, ss};
    // The parts may be out of range: month 13 of 2023 becomes January 2024.
    Normalise(*f);
  }

  // Properties by name.
  static int64_t* DateField(DateFields* f, std::string_view name) {
    std::string n = Lower(name);
    if (n == "year") return &f->year;
    if (n == "month") return &f->month;
    if (n == "day") return &f->day;
    if (n == "hour") return &f->hour;
    if (n == "minute") return &f->minute;
    if (n == "second") return &f->second;
    return nullptr;
  }
  static RBBoolean GetPropValueInteger(HostObject o, const char* name, RBInteger* out) {
    if (!LiveObject(o, "REALGetPropValueInteger") || !name || !out) return 0;
    ObjectHeader* hdr = Header(o);
    switch (hdr->cls->kind) {
      case Kind::Date:
        if (int64_t* f = DateField(static_cast<DateFields*>(hdr->hostData), name)) {
          *out = *f;
          return 1;
        }
        return 0;
      case Kind::Exception:
        if (Lower(name) == "errornumber") {
          *out = static_cast<ExceptionFields*>(hdr->hostData)->errorNumber;
          return 1;
        }
        return 0;
      case Kind::MemoryBlock:
        if (Lower(name) == "size") {
          *out = static_cast<RBInteger>(hdr->word48);
          return 1;
        }
        return 0;
      case Kind::Plugin: {
        // Plugin classes answer here only for number properties with the standard accessor; those
        // with a getter routine of their own give 0, like an unknown name.
        const PropertyDefinition* p = FindStandardProperty(hdr->cls->def, name);
        if (!p || ClassOf(Lower(p->type)) != TypeClass::Number) return 0;
        *out = static_cast<RBInteger>(ReadField(o, *p));
        return 1;
      }
      default:
        return 0;
    }
  }
  static RBBoolean SetPropValueInteger(HostObject o, const char* name, RBInteger value) {
    if (!LiveObject(o, "REALSetPropValueInteger") || !name) return 0;
    ObjectHeader* hdr = Header(o);
    switch (hdr->cls->kind) {
      case Kind::Date:
        if (int64_t* f = DateField(static_cast<DateFields*>(hdr->hostData), name)) {
          *f = value;
          // Every single write is rolled over at once, so the order of writes matters. From 31
          // January 2023, month 2 and then day 5 gives 5 March, while day 5 first and then month 2
          // gives 5 February.
          Normalise(*static_cast<DateFields*>(hdr->hostData));
          return 1;
        }
        return 0;
      case Kind::Exception:
        if (Lower(name) == "errornumber") {
          static_cast<ExceptionFields*>(hdr->hostData)->errorNumber = value;
          return 1;
        }
        return 0;
      case Kind::Plugin: {
        const PropertyDefinition* p = FindStandardProperty(hdr->cls->def, name);
        if (!p || ClassOf(Lower(p->type)) != TypeClass::Number) return 0;
        WriteField(o, *p, static_cast<uint64_t>(value));
        return 1;
      }
      default:
        return 0;
    }
  }
  static RBBoolean SetPropValueString(HostObject o, const char* name, HostString value) {
    if (!LiveObject(o, "REALSetPropValueString") || !name) return 0;
    // A null value is allowed and stands for empty text or a nil field; a dead one is refused.
    if (value && !LiveString(value, "REALSetPropValueString")) return 0;
    ObjectHeader* hdr = Header(o);
    if (hdr->cls->kind == Kind::Exception && Lower(name) == "message") {
      std::string text;
      if (value) {
        auto utf8 = ConvertText(Record(value)->bytes, Record(value)->encoding, kEncodingUTF8);
        // Text that can't be converted to UTF-8 is kept as its raw bytes, so the message isn't
        // lost.
        text = utf8 ? *utf8 : Record(value)->bytes;
      }
      static_cast<ExceptionFields*>(hdr->hostData)->message = text;
      return 1;
    }
    if (hdr->cls->kind == Kind::Plugin) {
      const PropertyDefinition* p = FindStandardProperty(hdr->cls->def, name);
      if (!p || Lower(p->type) != "string") return 0;
      // The field takes its own reference in WriteField, so the caller still owns the one it
      // passed in.
      WriteField(o, *p, reinterpret_cast<uint64_t>(value));
      return 1;
    }
    return 0;
  }
  // Ignores case, unlike GetProperty and SetProperty, which want the exact name. The getter must
  // be KVR_STANDARD_ACCESSOR, since only then is `param` known to be a field offset.
  static const PropertyDefinition* FindStandardProperty(const ClassDefinition* def, std::string_view name) {
    for (size_t i = 0; i < def->propertyCount; ++i) {
      const PropertyDefinition& p = def->properties[i];
      if (p.name && Lower(p.name) == Lower(name) && p.getter == KVR_STANDARD_ACCESSOR) return &p;
    }
    return nullptr;
  }
  // Standard accessors: the field at data offset + param, as wide as its type.
  static uint64_t ReadField(HostObject o, const PropertyDefinition& p) {
    // `param` counts from the start of the instance record, so with param 8 the field lies 72
    // bytes into the object. A string or object comes back without a new reference; GetProperty
    // adds one for its caller.
    char* field = reinterpret_cast<char*>(o) + kDataOffset + p.param;
    std::string type = Lower(p.type);
    TypeClass c = ClassOf(type);
    if (c == TypeClass::String || c == TypeClass::Object) {
      uint64_t v;
      std::memcpy(&v, field, 8);
      return v;
    }
    bool isSigned;
    int w = WidthOf(type, &isSigned);
    uint64_t v = 0;
    // Copies only the field's own bytes into the low end of `v`, which relies on a little-endian
    // machine. NormaliseBits then extends the sign where the type has one.
    std::memcpy(&v, field, w);
    return NormaliseBits(type, v);
  }
  static void WriteField(HostObject o, const PropertyDefinition& p, uint64_t value) {
    char* field = reinterpret_cast<char*>(o) + kDataOffset + p.param;
    std::string type = Lower(p.type);
    TypeClass c = ClassOf(type);
    if (c == TypeClass::String) {
      HostString old;
      std::memcpy(&old, field, 8);
      auto s = reinterpret_cast<HostString>(value);
      // The new value is locked before the old one is released. If the field already holds this
      // string with its only reference, the other order would free it and leave the field with a
      // dead handle. The object branch below follows the same order.
      LockString(s);
      std::memcpy(field, &s, 8);
      UnlockString(old);
      return;
    }
    if (c == TypeClass::Object) {
      HostObject old;
      std::memcpy(&old, field, 8);
      auto obj = reinterpret_cast<HostObject>(value);
      LockObject(obj);
      std::memcpy(field, &obj, 8);
      UnlockObject(old);
      return;
    }
    bool isSigned;
    int w = WidthOf(type, &isSigned);
    // Only the lowest byte counts and the field gets exactly 0 or 1, so junk above the argument's
    // width isn't stored as true.
    if (c == TypeClass::Boolean) value = value & 0xFF ? 1 : 0;
    std::memcpy(field, &value, w);
  }

  // Methods the plugin may load.
  static void* LoadGlobalMethod(const char* module, const char* declaration) {
    (void)module;
    // The declaration is compared byte for byte, spaces and case included. Any other text gives
    // null, as does a null pointer.
    if (declaration && std::strcmp(declaration, "LenB( s as string ) as integer") == 0)
      return reinterpret_cast<void*>(&LenB);
    return nullptr;
  }
  static void* LoadObjectMethod(HostObject o, const char* declaration) {
    // Gives out the address of a routine that takes the object as its first argument. The text
    // must be exactly the one expected, and null is the answer for anything else.
    if (!LiveObject(o, "REALLoadObjectMethod") || !declaration) return nullptr;
    const ClassInfo* cls = Header(o)->cls;
    if (cls->kind == Kind::MemoryBlock && std::strcmp(declaration, "Constructor(bytes as Integer)") == 0)
      return reinterpret_cast<void*>(&MemoryBlockConstructor);
    // With the option off this lookup yields null, so a plugin has to fall back on setting the
    // date's properties one at a time.
    if (cls->kind == Kind::Date && H().options_.dateHasSixArgumentConstructor &&
        std::strcmp(declaration,
                    "Constructor(Year as Integer, Month as Integer, Day as Integer, hour as Integer, minute as "
                    "Integer, second as Integer)") == 0)
      return reinterpret_cast<void*>(&DateConstructor);
    if (cls->kind == Kind::Plugin) {
      for (size_t i = 0; i < cls->def->methodCount; ++i)
        if (std::strcmp(cls->def->methods[i].declaration, declaration) == 0)
          return reinterpret_cast<void*>(cls->def->methods[i].function);
    }
    return nullptr;
  }

  // Arrays.
  static RBInteger UBound(void* array) {
    auto o = static_cast<HostObject>(array);
    if (!LiveObject(o, "RuntimeUBound") || !IsKind(o, Kind::StringArray)) return -1;
    // The last valid index, not the count: three items give 2. An empty array gives -1, and so
    // does a handle that isn't a live string array.
    return static_cast<RBInteger>(static_cast<ArrayFields*>(Header(o)->hostData)->items.size()) - 1;
  }
  static HostString ArrayGet(HostArray array, RBInteger index) {
    auto o = reinterpret_cast<HostObject>(array);
    if (!IsKind(o, Kind::StringArray)) return nullptr;
    auto& items = static_cast<ArrayFields*>(Header(o)->hostData)->items;
    if (index < 0 || index >= static_cast<RBInteger>(items.size())) return nullptr;
    // The caller receives a reference of its own and must unlock the string when done. An index
    // outside the array gave null before this.
    LockString(items[index]);
    return items[index];
  }
  // Returns the routine that reads elements, not an element. The plugin calls it with the same
  // array and an index.
  static void* StringArrayGetProc(HostArray array) {
    if (!IsKind(reinterpret_cast<HostObject>(array), Kind::StringArray)) return nullptr;
    return reinterpret_cast<void*>(&ArrayGet);
  }

  // FolderItems.
  static HostString PathFromFolderItem(HostObject o) {
    if (!LiveObject(o, "REALpathFromFolderItem") || !IsKind(o, Kind::FolderItem)) return nullptr;
    return NewString(static_cast<FolderFields*>(Header(o)->hostData)->path, kEncodingUTF8);
  }

  // Registration.
  static void RegisterPluginVersion(int version) { H().reg_.announcedVersion = version; }
  static void RegisterClass(ClassDefinition* def) {
    if (!def || !def->name) return;
    // Writes into the plugin's definition, which is how the plugin learns where its instance
    // record begins within an object.
    def->forSystemUse = static_cast<RBInteger>(kDataOffset);
    // Version and data size are noted as they are at registration, while `def` itself is only
    // borrowed and must stay valid as long as the host uses the class.
    H().reg_.classes.push_back({def, def->version, def->dataSize});
    auto info = std::make_unique<ClassInfo>(ClassInfo{def->name, Kind::Plugin, def});
    S().classes[def->name] = std::move(info);
  }
  static void RegisterModule(ModuleDefinition* def) {
    if (!def) return;
    H().reg_.modules.push_back(def);
    // A host keeps registered modules for the life of the process.
    static auto* kept = new std::vector<ModuleDefinition*>();
    kept->push_back(def);
  }
  static void RegisterMethod(MethodDefinition* def) {
    if (def) H().reg_.globalMethods.push_back(def);
  }
  static double GetRBVersion() { return H().options_.version; }

  // REALGetRBVersion can be withheld in two ways, by the list of names or by its own switch; other
  // entry points only by the list.
  static bool Offers(const Host& h, std::string_view name) {
    if (h.options_.missingEntries.count(std::string(name))) return false;
    return name != "REALGetRBVersion" || h.options_.hasVersionEntry;
  }
  static void CheckOffered(void* routine);
  static void* Resolve(const char* name);
};

namespace {

// An entry point as the resolver hands it out: the routine behind a check
// that the host answering the call offers it. A plugin that calls one this
// host does not offer kept it from an earlier host in the process, and the
// call is recorded as an error.
template <auto F>
struct Offered;
// The result and parameter types are deduced from the routine, so Call has the same signature and
// the plugin can call it as if it were the routine itself. The routine is a template argument,
// which gives each one its own Call.
template <typename R, typename... A, R (*F)(A...)>
struct Offered<F> {
  static R Call(A... a) {
    Host::Impl::CheckOffered(reinterpret_cast<void*>(F));
    return F(a...);
  }
};

// `routine` is the key CheckOffered searches by, because a wrapper knows only the routine it
// stands for. `handed` is the wrapper's address.
struct EntryPoint {
  const char* name;
  void* routine;  // the host's own
  void* handed;   // what the resolver returns
};
#define KVR_HOST_ENTRY(name, routine) \
  EntryPoint { name, reinterpret_cast<void*>(&routine), reinterpret_cast<void*>(&Offered<&routine>::Call) }

// Built on first use and shared by all hosts. What a particular host offers is decided by Offers
// at lookup and again at each call.
const std::vector<EntryPoint>& EntryPoints() {
  using I = Host::Impl;
  static const std::vector<EntryPoint> entries = {
      KVR_HOST_ENTRY("REALGetRBVersion", I::GetRBVersion),
      KVR_HOST_ENTRY("RegisterPluginVersion", I::RegisterPluginVersion),
      KVR_HOST_ENTRY("PluginRegisterClass", I::RegisterClass),
      KVR_HOST_ENTRY("PluginRegisterModule", I::RegisterModule),
      KVR_HOST_ENTRY("PluginRegisterMethod", I::RegisterMethod),
      KVR_HOST_ENTRY("PluginNewInstance", I::NewInstance),
      KVR_HOST_ENTRY("REALLockObject", I::LockObject),
      KVR_HOST_ENTRY("REALUnlockObject", I::UnlockObject),
      KVR_HOST_ENTRY("REALLockString", I::LockString),
      KVR_HOST_ENTRY("REALUnlockString", I::UnlockString),
      KVR_HOST_ENTRY("REALBuildString", I::BuildString),
      KVR_HOST_ENTRY("REALBuildStringWithEncoding", I::BuildStringWithEncoding),
      KVR_HOST_ENTRY("REALSetStringEncoding", I::SetStringEncoding),
      KVR_HOST_ENTRY("REALGetStringEncoding", I::GetStringEncoding),
      KVR_HOST_ENTRY("REALConvertString", I::ConvertString),
      KVR_HOST_ENTRY("PluginGetStringData", I::GetStringData),
      KVR_HOST_ENTRY("PluginDisposeStringData", I::DisposeStringData),
      KVR_HOST_ENTRY("StringGetCString", I::StringGetCString),
      KVR_HOST_ENTRY("REALLoadGlobalMethod", I::LoadGlobalMethod),
      KVR_HOST_ENTRY("REALLoadObjectMethod", I::LoadObjectMethod),
      KVR_HOST_ENTRY("REALGetPropValueInteger", I::GetPropValueInteger),
      KVR_HOST_ENTRY("REALSetPropValueInteger", I::SetPropValueInteger),
      KVR_HOST_ENTRY("REALSetPropValueString", I::SetPropValueString),
      KVR_HOST_ENTRY("RuntimeRaiseException", I::RuntimeRaiseException),
      KVR_HOST_ENTRY("RuntimeUBound", I::UBound),
      KVR_HOST_ENTRY("PluginStringArrayGetProc", I::StringArrayGetProc),
      KVR_HOST_ENTRY("REALpathFromFolderItem", I::PathFromFolderItem),
      KVR_HOST_ENTRY("newMemoryBlock", I::NewMemoryBlock),
      KVR_HOST_ENTRY("memoryBlockGetPtr", I::MemoryBlockGetPtr),
      KVR_HOST_ENTRY("memoryBlockGetSize", I::MemoryBlockGetSize),
      KVR_HOST_ENTRY("PluginCallFunctionWithExceptionHandler", I::CallFunctionWithExceptionHandler),
  };
  return entries;
}
#undef KVR_HOST_ENTRY

}  // namespace

// Judges by the host now answering, not the one that resolved the name. It only adds to the
// ledger; the routine is still run afterwards. The early return spares a host that offers
// everything the search through the table.
void Host::Impl::CheckOffered(void* routine) {
  const Host& h = H();
  if (h.options_.missingEntries.empty() && h.options_.hasVersionEntry) return;
  for (const EntryPoint& e : EntryPoints())
    if (e.routine == routine && !Offers(h, e.name))
      Error(std::string(e.name) + " called, but this host does not offer it: an entry point kept from an earlier host");
}

// Works only while a host is current, otherwise the answer is null. Names are compared exactly,
// and an entry point that is withheld looks the same to the plugin as an unknown one.
void* Host::Impl::Resolve(const char* name) {
  if (!name || !gCurrent) return nullptr;
  if (!Offers(H(), name)) return nullptr;
  for (const EntryPoint& e : EntryPoints())
    if (std::strcmp(e.name, name) == 0) return e.handed;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Handles.

Str& Str::operator=(Str&& o) noexcept {
  if (this != &o) {
    // The old reference moves into `dying` and is released at the end of this block, when this
    // handle already holds its new value.
    Str dying(std::move(*this));
    h_ = o.h_;
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}
Str::~Str() {
  if (s_ && h_) {
    // A handle can go out of scope outside any call, so its host is made current for the release.
    // The host must therefore still exist: handles have to be destroyed before their Host.
    CurrentHost current(h_);
    Host::Impl::UnlockString(s_);
  }
}
std::string Str::bytes() const { return s_ ? Record(s_)->bytes : std::string(); }
uint32_t Str::encoding() const { return s_ ? Record(s_)->encoding : kEncodingUnknown; }

Obj& Obj::operator=(Obj&& o) noexcept {
  if (this != &o) {
    // As for Str, the old object is released last. That release may run a plugin's finalizer,
    // which by then finds this handle fully updated.
    Obj dying(std::move(*this));
    h_ = o.h_;
    o_ = std::exchange(o.o_, nullptr);
  }
  return *this;
}
Obj::~Obj() {
  if (o_ && h_) {
    CurrentHost current(h_);
    Host::Impl::UnlockObject(o_);
  }
}
// Gives a second handle with a reference of its own, so the two can be destroyed in any order.
// Sharing an empty handle gives an empty one.
Obj Obj::Share() const {
  if (!o_) return Obj();
  CurrentHost current(h_);
  Host::Impl::LockObject(o_);
  return Obj(h_, o_);
}

// ---------------------------------------------------------------------------
// Host.

Host::Host(Options options) : options_(std::move(options)), state_(std::make_unique<HostState>()) {
  // Built-in classes carry no ClassDefinition. "String()" is the name under which StringArray
  // creates its object.
  auto add = [this](const char* name, Kind kind) {
    state_->classes[name] = std::make_unique<ClassInfo>(ClassInfo{name, kind, nullptr});
  };
  add("MemoryBlock", Kind::MemoryBlock);
  add("FolderItem", Kind::FolderItem);
  add("Date", Kind::Date);
  add("String()", Kind::StringArray);
  for (const char* e : kExceptionClasses) add(e, Kind::Exception);
}

Host::~Host() {
  // What is still alive was reported by the ledger; reclaim it quietly.
  for (void* s : state_->liveStrings) delete static_cast<StringRecord*>(s);
  for (void* t : state_->liveText) delete static_cast<TextRecord*>(t);
  // Objects still alive are freed as raw memory: finalizers aren't run, because no host is current
  // and plugin code shouldn't be entered from here.
  for (void* o : state_->liveObjects) std::free(o);
  if (!tempDir_.empty()) {
    // The error_code form keeps a folder that can't be removed from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
  // Libraries stay loaded: the process may still hold their records.
}

// Copies the library into a temporary folder, loads the copy, finds REALPluginMain and runs it
// with this host current. Failures throw std::runtime_error or a filesystem error.
void Host::Load(const std::string& libraryPath) {
  // A fresh copy under a new name, so the loader gives us new globals and
  // REALPluginMain runs as on a first load.
  namespace fs = std::filesystem;
  if (tempDir_.empty()) {
    std::string pattern = (fs::temp_directory_path() / "xhost-XXXXXX").string();
#if defined(_WIN32)
    // The process id in the name is what a later run reads back to tell whether the folder's owner
    // has ended; the address keeps two hosts in one process apart.
    tempDir_ = (fs::temp_directory_path() / ("xhost-" + std::to_string(GetCurrentProcessId()) + "-" +
                                             std::to_string(reinterpret_cast<uintptr_t>(this))))
                   .string();
    fs::create_directories(tempDir_);
    // Copies a finished process left behind: Windows keeps a loaded library
    // from being deleted, so each run sweeps up those of processes that have
    // ended.
    std::string temp = fs::temp_directory_path().string();
    WIN32_FIND_DATAA dir;
    HANDLE dirs = FindFirstFileA((temp + "\\xhost-*").c_str(), &dir);
    if (dirs != INVALID_HANDLE_VALUE) {
      do {
        std::string folder = temp + "\\" + dir.cFileName;
        if (!(dir.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || folder == tempDir_) continue;
        // Skips the six characters of "xhost-"; strtoul then stops at the next hyphen, so only the
        // process id is read.
        DWORD owner = static_cast<DWORD>(std::strtoul(dir.cFileName + 6, nullptr, 10));
        if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner)) {
          // A wait of zero milliseconds that times out means the process hasn't ended, so its
          // folder is left alone.
          bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
          CloseHandle(process);
          if (running) continue;
        }
        WIN32_FIND_DATAA file;
        HANDLE files = FindFirstFileA((folder + "\\plugin-*").c_str(), &file);
        if (files != INVALID_HANDLE_VALUE) {
          do DeleteFileA((folder + "\\" + file.cFileName).c_str());
          while (FindNextFileA(files, &file));
          FindClose(files);
        }
        // Succeeds only on an empty folder, so one whose files could not all be deleted stays for
        // a later run.
        RemoveDirectoryA(folder.c_str());
      } while (FindNextFileA(dirs, &dir));
      FindClose(dirs);
    }
#else
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary folder");
    tempDir_ = buf.data();
#endif
  }
  // The counter gives each load a new path. Loading the same path again would return the library
  // already in memory, with its old globals.
  fs::path copy = fs::path(tempDir_) / ("plugin-" + std::to_string(gLibraryCopies++) + fs::path(libraryPath).extension().string());
  fs::copy_file(libraryPath, copy, fs::copy_options::overwrite_existing);
#if defined(_WIN32)
  HMODULE lib = LoadLibraryA(copy.string().c_str());
  if (!lib) throw std::runtime_error("cannot load " + libraryPath);
  auto main = reinterpret_cast<void (*)(HostResolver)>(GetProcAddress(lib, "REALPluginMain"));
#else
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call. RTLD_LOCAL
  // keeps the symbols of one copy from being used to resolve those of another.
  void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loaded library no longer needs its file: removed now, the copy is
  // gone however the process ends (a signal, a closed pipe, a crash).
  std::error_code ec;
  fs::remove_all(tempDir_, ec);
  // The folder is gone, so the next Load has to make a new one and the destructor has nothing to
  // remove.
  tempDir_.clear();
  if (!lib) throw std::runtime_error("cannot load " + libraryPath + ": " + dlerror());
  auto main = reinterpret_cast<void (*)(HostResolver)>(dlsym(lib, "REALPluginMain"));
#endif
  if (!main) throw std::runtime_error(libraryPath + " has no REALPluginMain");
  libraries_.push_back(reinterpret_cast<void*>(lib));
  LoadInProcess(main);
}

// Also the way in for a plugin main that is already part of the process. The host must be current
// here, since the plugin resolves names and registers its classes from inside this call.
void Host::LoadInProcess(void (*pluginMain)(HostResolver)) {
  CurrentHost current(this);
  pluginMain(options_.nullResolver ? nullptr : &Impl::Resolve);
}

// Wants the exact name, and the first registration under that name wins.
const ClassDefinition* Host::FindClass(std::string_view name) const {
  for (const auto& c : reg_.classes)
    if (c.def->name == name) return c.def;
  return nullptr;
}

// Returns the text after the first "=", trimmed but not interpreted. A declaration "kMax as
// Integer = 10" yields "10" for kMax, and a text constant keeps its quotes.
std::string Host::Constant(std::string_view className, std::string_view constantName) const {
  const ClassDefinition* def = FindClass(className);
  if (!def) throw UsageError("no class " + std::string(className));
  for (size_t i = 0; i < def->constantCount; ++i) {
    std::string d = def->constants[i].declaration;
    size_t eq = d.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(d.substr(0, eq));
    size_t as = Lower(name).find(" as ");
    if (as != std::string::npos) name = Trim(name.substr(0, as));
    if (name == constantName) return Trim(d.substr(eq + 1));
  }
  throw UsageError("no constant " + std::string(className) + "." + std::string(constantName));
}

Str Host::Str(std::string_view bytes, TextEncodingId enc) {
  CurrentHost current(this);
  HostString s = Impl::NewString(std::string(bytes), enc);
  if (!s) throw std::bad_alloc();
  // The handle takes over the one reference NewString created. The type is written with its
  // namespace because plain Str means this method here.
  return xhost::Str(this, s);
}

Obj Host::MemoryBlock(std::string_view bytes) {
  Obj o = MemoryBlockOfSize(static_cast<int64_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(Header(o.get())->word56, bytes.data(), bytes.size());
  return o;
}

// A negative size fails in ResizeBlock and so also ends as std::bad_alloc. The block starts out
// zeroed.
Obj Host::MemoryBlockOfSize(int64_t size) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("MemoryBlock");
  if (!o || !Impl::ResizeBlock(o, size)) {
    if (o) Impl::UnlockObject(o);
    throw std::bad_alloc();
  }
  return Obj(this, o);
}

std::string Host::BlockBytes(const Obj& block) const {
  if (!block) return {};
  const ObjectHeader* hdr = Header(block.get());
  if (hdr->cls->kind != Kind::MemoryBlock) throw UsageError("not a MemoryBlock");
  // The length comes from the header, so zero bytes inside the block are kept.
  return std::string(static_cast<const char*>(hdr->word56), hdr->word48);
}

// The pointer is good until the block is next resized or released.
void* Host::BlockData(const Obj& block) const {
  if (!block) return nullptr;
  const ObjectHeader* hdr = Header(block.get());
  if (hdr->cls->kind != Kind::MemoryBlock) throw UsageError("not a MemoryBlock");
  return hdr->word56;
}

void Host::ResizeBlock(const Obj& block, int64_t size) {
  CurrentHost current(this);
  if (!block || Header(block.get())->cls->kind != Kind::MemoryBlock) throw UsageError("not a MemoryBlock");
  if (!Impl::ResizeBlock(block.get(), size)) throw std::bad_alloc();
}

int64_t Host::BlockSize(const Obj& block) const {
  return block ? static_cast<int64_t>(Header(block.get())->word48) : 0;
}

Obj Host::Folder(const std::string& nativePath) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("FolderItem");
  if (!o) throw std::bad_alloc();
  static_cast<FolderFields*>(Header(o)->hostData)->path = nativePath;
  return Obj(this, o);
}

Obj Host::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("Date");
  if (!o) throw std::bad_alloc();
  Impl::DateConstructor(o, year, month, day, hour, minute, second);
  return Obj(this, o);
}

Obj Host::StringArray(const std::vector<std::string>& items, TextEncodingId enc) {
  CurrentHost current(this);
  HostObject o = Impl::NewInstance("String()");
  if (!o) throw std::bad_alloc();
  auto* a = static_cast<ArrayFields*>(Header(o)->hostData);
  // Each item enters the array with the single reference NewString gave it, and UnlockObject gives
  // it back with the array.
  for (const auto& item : items) a->items.push_back(Impl::NewString(item, enc));
  a->foreign.assign(a->items.rbegin(), a->items.rend());
  // Set only after both vectors are complete, since growing them would move their storage. With
  // the foreign word, items a, b, c are stored as c, b, a, so a plugin that reads the storage
  // directly gets the wrong order while RuntimeUBound and the getter still answer correctly.
  if (options_.stringArrayStorageWord)
    Header(o)->word56 = options_.stringArrayForeignWord ? a->foreign.data() : a->items.data();
  return Obj(this, o);
}

std::string Host::ClassName(const Obj& o) const { return o ? Header(o.get())->cls->name : std::string(); }

int64_t Host::IntProperty(const Obj& o, const char* name) const {
  // gCurrent points at a non-const Host, hence the cast; reading the property doesn't change the
  // object.
  CurrentHost current(const_cast<Host*>(this));
  RBInteger v = 0;
  if (!Impl::GetPropValueInteger(o.get(), name, &v)) throw UsageError(std::string("no integer property ") + name);
  return v;
}

std::string Host::StringProperty(const Obj& o, const char* name) const {
  if (o && Header(o.get())->cls->kind == Kind::Exception && Lower(name) == "message")
    return static_cast<ExceptionFields*>(Header(o.get())->hostData)->message;
  throw UsageError(std::string("no string property ") + name);
}

Obj Host::New(std::string_view className) {
  CurrentHost current(this);
  // A built-in class hidden by the options is reported as unknown here too, just as the plugin
  // would find it.
  const ClassInfo* cls = Impl::ClassNamed(className);
  if (!cls) throw UsageError("no class " + std::string(className));
  HostObject o = Impl::NewInstanceOf(cls);
  if (!o) throw std::bad_alloc();
  return Obj(this, o);
}

// Guards the reading of a Result: its bits mean different things for each type, so asking for a
// string from an integer result throws instead of treating the number as a handle.
void CheckResultType(const Host::Result& r, std::string_view wanted) {
  TypeClass c = ClassOf(r.type);
  bool ok = (wanted == "void" && c == TypeClass::Void) || (wanted == "string" && c == TypeClass::String) ||
            (wanted == "object" && c == TypeClass::Object) || (wanted == "boolean" && c == TypeClass::Boolean) ||
            (wanted == "number" && c == TypeClass::Number);
  if (!ok) throw UsageError("result declared as '" + r.type + "' read as " + std::string(wanted));
}

namespace {

// Releases a result the caller will not see (the call raised).
void DropResult(const std::string& type, uint64_t bits) {
  // A routine that raised may still have returned a string or object, and that reference would
  // otherwise show up as a leak. A null result is ignored by the unlock routines.
  TypeClass c = ClassOf(type);
  if (c == TypeClass::String) Host::Impl::UnlockString(reinterpret_cast<HostString>(bits));
  if (c == TypeClass::Object) Host::Impl::UnlockObject(reinterpret_cast<HostObject>(bits));
}

}  // namespace

// Finds the routine by its declaration, which must match the registered text exactly, lays out the
// argument slots, calls it and checks for a raised exception. Mistakes of the caller throw
// UsageError before the plugin is entered. Arguments are moved out of `args`.
Host::Result Host::Invoke(Target target, HostObject self, std::string_view className, std::string_view decl,
                          std::vector<Arg>& args) {
  CurrentHost current(this);
  const MethodDefinition* method = nullptr;
  // The first match wins. `!method` also ends the search at once in later lists, so with several
  // modules the one registered earlier is used.
  auto search = [&](const MethodDefinition* list, size_t count) {
    for (size_t i = 0; i < count && !method; ++i)
      if (list[i].declaration && decl == list[i].declaration) method = &list[i];
  };
  std::string where;
  switch (target) {
    case Target::Method: {
      if (!self) throw UsageError("method call on nil: " + std::string(decl));
      const ClassInfo* cls = Header(self)->cls;
      if (cls->kind != Kind::Plugin) throw UsageError("not a plugin object");
      search(cls->def->methods, cls->def->methodCount);
      where = cls->name;
      break;
    }
    case Target::Shared: {
      const ClassDefinition* def = FindClass(className);
      if (!def) throw UsageError("no class " + std::string(className));
      search(def->sharedMethods, def->sharedMethodCount);
      where = std::string(className) + " (shared)";
      break;
    }
    case Target::Global:
      for (ModuleDefinition* m : reg_.modules) search(m->methods, m->methodCount);
      for (MethodDefinition* m : reg_.globalMethods)
        if (!method && m->declaration && decl == m->declaration) method = m;
      where = "global methods";
      break;
  }
  if (!method) throw UsageError(where + " has no method \"" + std::string(decl) + "\"");
  if (!method->function) throw UsageError("\"" + std::string(decl) + "\" has no routine");

  auto it = state_->parsed.find(method->declaration);
  // Parsed on first use only. `decl` has the same text as method->declaration, so either could be
  // parsed.
  if (it == state_->parsed.end()) it = state_->parsed.emplace(method->declaration, ParseDeclaration(decl)).first;
  const Declaration& d = it->second;
  if (args.size() > d.params.size()) throw UsageError("too many arguments for \"" + std::string(decl) + "\"");

  std::vector<uint64_t> slots;
  std::vector<xhost::Str> temporaries;  // strings made for this call from C++ text or defaults
  // Only an instance method receives the object, always in the first slot. Shared and global
  // methods start with their first declared parameter.
  if (target == Target::Method) slots.push_back(reinterpret_cast<uint64_t>(self));
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Param& p = d.params[i];
    Arg a{Arg::Kind::Nil, 0};
    if (i < args.size()) {
      a = std::move(args[i]);
    } else if (p.hasDefault) {
      TypeClass c = ClassOf(p.type);
      if (c == TypeClass::String) {
        std::string t = p.defaultText;
        // Strips the quotes the declaration puts around a text default: "\"abc\"" becomes abc.
        // fromText makes the code below create a host string for it.
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        a = Arg{Arg::Kind::String, 0};
        a.text = t;
        a.fromText = true;
      } else if (c == TypeClass::Boolean) {
        a = Arg{Arg::Kind::Bool, Lower(p.defaultText) == "true" ? 1u : 0u};
      } else if (c == TypeClass::Number) {
        // Base 0 lets the prefix choose the number system, so 16 and 0x10 give the same value.
        a = Arg{Arg::Kind::Int, static_cast<uint64_t>(std::stoll(p.defaultText, nullptr, 0))};
      } else {
        a = Arg{Arg::Kind::Nil, 0};
      }
    } else {
      throw UsageError("missing argument '" + p.name + "' for \"" + std::string(decl) + "\"");
    }
    auto bad = [&] { throw UsageError("argument '" + p.name + "' of \"" + std::string(decl) + "\" has the wrong type"); };
    TypeClass c = ClassOf(p.type);
    if (p.byRef) {
      if (c == TypeClass::Number && a.kind == Arg::Kind::IntRef) {
        slots.push_back(a.bits);
      } else if (c == TypeClass::String && a.kind == Arg::Kind::StrRef) {
        // The plugin gets the address of the handle's own pointer and may replace the string
        // there. The host is set first because an empty handle may have none, and the destructor
        // releases nothing without it.
        a.strRef->h_ = this;
        slots.push_back(reinterpret_cast<uint64_t>(&a.strRef->s_));
      } else {
        bad();
      }
      continue;
    }
    if (p.isArray) {
      // An array parameter accepts a string array or nil, which is passed as 0; any other object
      // or value throws.
      if (a.kind == Arg::Kind::Object && a.bits &&
          Header(reinterpret_cast<HostObject>(a.bits))->cls->kind == Kind::StringArray)
        slots.push_back(a.bits);
      else if (a.kind == Arg::Kind::Nil)
        slots.push_back(0);
      else
        bad();
      continue;
    }
    switch (c) {
      case TypeClass::String:
        if (a.kind == Arg::Kind::String && a.fromText) {
          // Kept in `temporaries` until the call has returned, so the plugin sees a live string.
          // If it wants to keep the string longer it must lock it.
          temporaries.push_back(Str(a.text));
          slots.push_back(reinterpret_cast<uint64_t>(temporaries.back().get()));
        } else if (a.kind == Arg::Kind::String || a.kind == Arg::Kind::Nil) {
          slots.push_back(a.bits);
        } else {
          bad();
        }
        break;
      case TypeClass::Boolean:
        // `bad` throws, so the push below runs only for an argument that fits.
        if (a.kind != Arg::Kind::Bool) bad();
        slots.push_back(ArgumentSlot(p.type, a.bits));
        break;
      case TypeClass::Number:
        if (a.kind != Arg::Kind::Int && a.kind != Arg::Kind::UInt) bad();
        slots.push_back(ArgumentSlot(p.type, a.bits));
        break;
      case TypeClass::Object:
        if (a.kind == Arg::Kind::Nil) {
          slots.push_back(0);
        } else if (a.kind == Arg::Kind::Object) {
          auto o = reinterpret_cast<HostObject>(a.bits);
          // The class must be the declared one, compared without regard to case; there is no
          // notion of a base class here.
          if (o && Lower(Header(o)->cls->name) != p.type) bad();
          slots.push_back(a.bits);
        } else {
          bad();
        }
        break;
      case TypeClass::Void:
        bad();
    }
  }

  uint64_t bits = InvokeRoutine(method->function, slots);
  Result r{d.returnType, NormaliseBits(d.returnType, bits)};
  // Taking the exception out of `pending` leaves the next call with a clean start.
  if (HostObject e = std::exchange(state_->pending, nullptr)) {
    DropResult(r.type, r.bits);
    auto* f = static_cast<ExceptionFields*>(Header(e)->hostData);
    // Message and number are copied into the C++ exception before the unlock, which may free the
    // object they live in.
    HostException ex(Header(e)->cls->name, f->message, f->errorNumber);
    Impl::UnlockObject(e);
    throw ex;
  }
  return r;
}

// Looks through the property table first, then among methods declared in the form "Name as Type".
// Names must match exactly. A string or object in the result carries a reference that the reader
// of the Result has to release.
Host::Result Host::GetProperty(HostObject self, std::string_view name) {
  CurrentHost current(this);
  if (!self) throw UsageError("property read on nil");
  const ClassInfo* cls = Header(self)->cls;
  if (cls->kind != Kind::Plugin) throw UsageError("not a plugin object");
  const ClassDefinition* def = cls->def;
  Result r;
  bool found = false;
  for (size_t i = 0; i < def->propertyCount && !found; ++i) {
    const PropertyDefinition& p = def->properties[i];
    if (!p.name || name != p.name) continue;
    found = true;
    r.type = Lower(p.type);
    if (p.getter == KVR_STANDARD_ACCESSOR) {
      r.bits = Impl::ReadField(self, p);
      TypeClass c = ClassOf(r.type);
      // ReadField only borrows the handle, so a reference is added here. Standard and computed
      // properties then follow the same ownership rule, and DropResult can treat them alike.
      if (c == TypeClass::String) Impl::LockString(reinterpret_cast<HostString>(r.bits));
      if (c == TypeClass::Object) Impl::LockObject(reinterpret_cast<HostObject>(r.bits));
    } else if (p.getter) {
      // `param` goes to the getter as its second argument, so one routine can serve several
      // properties.
      r.bits = NormaliseBits(r.type, InvokeRoutine(p.getter, {reinterpret_cast<uint64_t>(self), ParamSlot(p)}));
    } else {
      throw UsageError("property " + std::string(name) + " has no getter");
    }
  }
  for (size_t i = 0; i < def->methodCount && !found; ++i) {
    const MethodDefinition& m = def->methods[i];
    Declaration d = ParseDeclaration(m.declaration);
    if (!d.assignable || d.name != name) continue;
    found = true;
    r.type = d.returnType;
    r.bits = NormaliseBits(r.type, InvokeRoutine(m.function, {reinterpret_cast<uint64_t>(self)}));
  }
  if (!found) throw UsageError(cls->name + " has no property " + std::string(name));
  if (HostObject e = std::exchange(state_->pending, nullptr)) {
    DropResult(r.type, r.bits);
    auto* f = static_cast<ExceptionFields*>(Header(e)->hostData);
    HostException ex(Header(e)->cls->name, f->message, f->errorNumber);
    Impl::UnlockObject(e);
    throw ex;
  }
  return r;
}

void Host::SetProperty(HostObject self, std::string_view name, Arg& value) {
  CurrentHost current(this);
  if (!self) throw UsageError("property write on nil");
  const ClassInfo* cls = Header(self)->cls;
  if (cls->kind != Kind::Plugin) throw UsageError("not a plugin object");
  const ClassDefinition* def = cls->def;
  // A value must suit the property's type; nil is accepted for strings and objects only. Plain C++
  // text is refused because Invoke alone turns such text into a temporary host string.
  auto check = [&](const std::string& type) {
    TypeClass c = ClassOf(type);
    bool ok = (c == TypeClass::Number && (value.kind == Arg::Kind::Int || value.kind == Arg::Kind::UInt)) ||
              (c == TypeClass::Boolean && value.kind == Arg::Kind::Bool) ||
              (c == TypeClass::String && (value.kind == Arg::Kind::String || value.kind == Arg::Kind::Nil)) ||
              (c == TypeClass::Object && (value.kind == Arg::Kind::Object || value.kind == Arg::Kind::Nil));
    if (!ok || value.fromText) throw UsageError("value for " + std::string(name) + " has the wrong type");
  };
  bool found = false;
  for (size_t i = 0; i < def->propertyCount && !found; ++i) {
    const PropertyDefinition& p = def->properties[i];
    if (!p.name || name != p.name) continue;
    found = true;
    check(Lower(p.type));
    if (p.setter == KVR_STANDARD_ACCESSOR)
      Impl::WriteField(self, p, value.bits);
    else if (p.setter)
      InvokeRoutine(p.setter, {reinterpret_cast<uint64_t>(self), ParamSlot(p), ArgumentSlot(Lower(p.type), value.bits)});
    else
      throw UsageError("property " + std::string(name) + " is read-only");
  }
  for (size_t i = 0; i < def->methodCount && !found; ++i) {
    const MethodDefinition& m = def->methods[i];
    Declaration d = ParseDeclaration(m.declaration);
    if (!d.assignable || d.name != name) continue;
    found = true;
    check(d.returnType);
    if (!m.setterFunction) throw UsageError(std::string(name) + " is not assignable");
    InvokeRoutine(m.setterFunction, {reinterpret_cast<uint64_t>(self), ArgumentSlot(d.returnType, value.bits)});
  }
  if (!found) throw UsageError(cls->name + " has no property " + std::string(name));
  // The same handling as after a read, except that there is no result to release.
  if (HostObject e = std::exchange(state_->pending, nullptr)) {
    auto* f = static_cast<ExceptionFields*>(Header(e)->hostData);
    HostException ex(Header(e)->cls->name, f->message, f->errorNumber);
    Impl::UnlockObject(e);
    throw ex;
  }
}

uint64_t Host::ArgumentSlot(const std::string& type, uint64_t bits) const {
  return options_.dirtyUpperBits ? WithJunkAbove(type, bits) : bits;
}

uint64_t Host::ParamSlot(const PropertyDefinition& p) const {
  // `param` is 32 bits wide. In strict mode its upper half holds junk, so -1 is passed as
  // 0xA5C3F00DFFFFFFFF; otherwise it is sign-extended to all ones.
  if (options_.dirtyUpperBits) return (kJunkBits & ~uint64_t{0xFFFFFFFF}) | static_cast<uint32_t>(p.param);
  return static_cast<uint64_t>(static_cast<int64_t>(p.param));
}

bool StrictByDefault(const char* name) {
  const char* v = std::getenv("KVR_STRICT_HOST");
  if (!v) return false;
  // The added commas make each name match as a whole: with "ab,c" the name ab is found but b is
  // not. The single value 1 turns on every name. Spaces in the list are not stripped.
  const std::string list = "," + std::string(v) + ",";
  return list == ",1," || list.find("," + std::string(name) + ",") != std::string::npos;
}

// An empty report means that everything was released and no misuse was recorded. It reflects the
// moment of the call, so handles the C++ side still holds are counted too.
std::string Host::LedgerReport() const {
  std::string r;
  if (ledger_.liveStrings) r += std::to_string(ledger_.liveStrings) + " string(s) still alive\n";
  if (ledger_.liveObjects) r += std::to_string(ledger_.liveObjects) + " object(s) still alive\n";
  if (ledger_.openStringData) r += std::to_string(ledger_.openStringData) + " text record(s) not disposed\n";
  for (const auto& e : ledger_.errors) r += e + "\n";
  return r;
}

}  // namespace xhost

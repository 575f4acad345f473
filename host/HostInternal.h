// The inside of our host, shared by its parts: how objects and strings are
// laid out, the state of one host, the entry points the plugin resolves, and
// what a declared type means for an argument slot. Nothing here is for the
// host's users; they include host/Host.h.
//
// The parts: Declarations.cpp (declaration texts and types), Strings.cpp,
// Objects.cpp and Properties.cpp (the entry points), Resolver.cpp (what the
// resolver hands out, and registration), Library.cpp (loading the plugin),
// Calls.cpp (calls, accessors and the delivery of raised exceptions) and
// Values.cpp (the values and handles tests make).
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/Host.h"

namespace xhost {

// Object and string layout.
//
// Every object starts with a 64-byte header; the plugin's instance record
// follows it, so the data offset written into each class is 64. The words at
// 48 and 56 are where older hosts kept a MemoryBlock's size and data pointer
// and where a string array keeps its element storage: plugins read them
// directly on such hosts.

inline constexpr uint64_t kObjectMagic = 0x6A624F74736F4878ULL;  // "xHostObj"
inline constexpr uint64_t kStringMagic = 0x727453747368786BULL;
inline constexpr size_t kDataOffset = 64;
// New instance data under Options::fillInstanceData.
inline constexpr unsigned char kInstanceFill = 0xA5;
// What Options::dirtyUpperBits puts above an argument's width.
inline constexpr uint64_t kJunkBits = 0xA5C3F00DDEADBEEFULL;

enum class Kind { Plugin, MemoryBlock, FolderItem, Date, Exception, StringArray };

struct ClassInfo {
  std::string name;
  std::string lowerName;  // as object parameter types are written
  Kind kind;
  ClassDefinition* def = nullptr;  // plugin classes
};

// The words sit at the same offsets on 32-bit targets, each pointer in an
// eight-byte slot of its own.
struct alignas(8) ObjectHeader {
  uint64_t magic;
  int64_t refs;
  alignas(8) const ClassInfo* cls;
  alignas(8) void* hostData;  // built-in classes: their C++ state
  uint64_t pad[2];
  alignas(8) uint64_t word48;  // MemoryBlock: size
  alignas(8) void* word56;     // MemoryBlock: data; string array: element storage or null
};
static_assert(sizeof(ObjectHeader) == kDataOffset);
static_assert(offsetof(ObjectHeader, word48) == 48 && offsetof(ObjectHeader, word56) == 56);

struct StringRecord {
  uint64_t magic;
  int64_t refs;
  uint32_t encoding;
  std::string bytes;
};

struct TextRecord {
  std::string bytes;
};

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

struct ArrayFields {
  std::vector<HostString> items;    // each holds one reference
  std::vector<HostString> foreign;  // the same strings in reverse order, borrowed (Options::stringArrayForeignWord)
};

inline std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

inline std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

inline ObjectHeader* Header(HostObject o) { return reinterpret_cast<ObjectHeader*>(o); }
inline StringRecord* Record(HostString s) { return reinterpret_cast<StringRecord*>(s); }

inline const char* const kExceptionClasses[] = {
    "RuntimeException",     "OutOfBoundsException",       "OutOfMemoryException",   "IllegalCastException",
    "NilObjectException",   "UnsupportedOperationException", "InvalidArgumentException", "IOException",
    "UnsupportedFormatException", "TypeMismatchException",
};

// Values found by a text, looked up by any text without making a string of
// it (the keys view the texts the entries keep).
template <typename T>
class ByText {
 public:
  T* Find(std::string_view text) {
    auto it = map_.find(text);
    return it == map_.end() ? nullptr : &it->second->value;
  }
  T& Add(std::string_view text, T value) {
    auto entry = std::make_unique<Entry>(Entry{std::string(text), std::move(value)});
    const std::string_view key = entry->text;
    return map_.emplace(key, std::move(entry)).first->second->value;
  }

 private:
  struct Entry {
    std::string text;
    T value;
  };
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> map_;
};

// A method a call named, found once: later calls by the same text go
// straight to it.
struct FoundMethod {
  const MethodDefinition* method;
  Declaration declaration;
};

// What a property name stands for on one class: a property, or a method
// used like one (its parsed declaration); `type` in lower case.
struct FoundProperty {
  const PropertyDefinition* property = nullptr;
  const MethodDefinition* method = nullptr;
  std::string type;
};

struct HostState {
  std::map<std::string, std::unique_ptr<ClassInfo>, std::less<>> classes;  // by name
  std::unordered_set<void*> liveObjects;
  std::unordered_set<void*> liveStrings;
  std::unordered_set<void*> liveText;
  HostObject pending = nullptr;  // raised exception, delivered when the routine returns
  // Methods found: for instance methods and for shared ones, by class, then
  // by the declaration text the caller gave; global methods by that text.
  std::unordered_map<const ClassDefinition*, ByText<FoundMethod>> methods;
  std::unordered_map<const ClassDefinition*, ByText<FoundMethod>> sharedMethods;
  ByText<FoundMethod> globalMethods;
  // Property names found, by class, then by name.
  std::unordered_map<const ClassDefinition*, ByText<FoundProperty>> properties;
};

// The host the entry points answer for while a call is running, or null.
extern Host* gCurrent;

// Makes `h` the current host for the life of the object.
class CurrentHost {
 public:
  explicit CurrentHost(Host* h) : saved_(gCurrent) { gCurrent = h; }
  ~CurrentHost() { gCurrent = saved_; }

 private:
  Host* saved_;
};

// What a declared type (lower case, without "()") is, as an argument or a
// result.
enum class TypeClass { Void, String, Boolean, Number, Object };
TypeClass ClassOf(const std::string& type);
// Width in bytes and signedness of a number or boolean type.
int WidthOf(const std::string& type, bool* isSigned);
// A routine's raw result of a number or boolean type, cut to its width and
// sign-extended; booleans become 0 or 1.
uint64_t NormaliseBits(const std::string& type, uint64_t bits);
// A number or boolean argument as a strict host may pass it: the bits above
// its width hold junk (the calling conventions leave them undefined).
uint64_t WithJunkAbove(const std::string& type, uint64_t bits);

// The entry points the plugin resolves, and the host's own steps behind them.
// They answer for the current host.
struct Host::Impl {
  static Host& H() {
    if (!gCurrent) std::abort();  // an entry point called outside any call: a plugin bug
    return *gCurrent;
  }
  static HostState& S() { return *H().state_; }
  static void Error(const std::string& what) { H().ledger_.errors.push_back(what); }
  static bool AllocationFails() {
    Host& h = H();
    if (h.failCountdown_ > 0 && --h.failCountdown_ == 0) {
      h.failCountdown_ = 1;
      return true;
    }
    return false;
  }

  // Strings.
  static HostString NewString(std::string bytes, uint32_t enc);
  static bool LiveString(HostString s, const char* who);
  static void LockString(HostString s);
  static void UnlockString(HostString s);
  static HostString BuildString(const char* data, int length);
  static HostString BuildStringWithEncoding(const char* data, int length, uint32_t enc);
  static void SetStringEncoding(HostString s, uint32_t enc);
  static uint32_t GetStringEncoding(HostString s);
  static HostString ConvertString(HostString s, uint32_t enc);
  static void* StringGetCString(HostString s);
  static RBInteger LenB(HostString s);
  static RBBoolean GetStringData(HostString s, uint32_t enc, StringData* out);
  static void DisposeStringData(StringData* data);

  // Objects.
  static HostObject NewObject(const ClassInfo* cls, size_t dataSize);
  static bool LiveObject(HostObject o, const char* who);
  static const ClassInfo* ClassNamed(std::string_view name);
  static HostObject NewInstanceOf(const ClassInfo* cls);
  static HostObject NewInstance(const char* className);
  static void LockObject(HostObject o);
  static void UnlockObject(HostObject o);

  // MemoryBlocks.
  static HostObject NewMemoryBlock(int bytes);
  static bool ResizeBlock(HostObject o, int64_t bytes);
  static bool IsKind(HostObject o, Kind k);
  static void* MemoryBlockGetPtr(HostObject o);
  static RBInteger MemoryBlockGetSize(HostObject o);

  // "Constructor(bytes as Integer)" of MemoryBlock.
  static void MemoryBlockConstructor(HostObject o, RBInteger bytes);

  // Raises a host exception from the host's own code, as the framework does.
  static void Raise(const char* className, const std::string& message);
  static void RuntimeRaiseException(HostObject e);
  static HostObject CallFunctionWithExceptionHandler(void (*callback)(void*), void* context);

  // Dates.
  static void DateConstructor(HostObject o, RBInteger y, RBInteger m, RBInteger d, RBInteger hh, RBInteger mm,
                              RBInteger ss);

  // Properties by name.
  static int64_t* DateField(DateFields* f, std::string_view name);
  static RBBoolean GetPropValueInteger(HostObject o, const char* name, RBInteger* out);
  static RBBoolean SetPropValueInteger(HostObject o, const char* name, RBInteger value);
  static RBBoolean SetPropValueString(HostObject o, const char* name, HostString value);
  static const PropertyDefinition* FindStandardProperty(const ClassDefinition* def, std::string_view name);

  // Standard accessors: the field at data offset + param, as wide as its type.
  static uint64_t ReadField(HostObject o, const PropertyDefinition& p);
  static void WriteField(HostObject o, const PropertyDefinition& p, uint64_t value);

  // Methods the plugin may load.
  static void* LoadGlobalMethod(const char* module, const char* declaration);
  static void* LoadObjectMethod(HostObject o, const char* declaration);

  // Arrays.
  static RBInteger UBound(void* array);
  static HostString ArrayGet(HostArray array, RBInteger index);
  static void* StringArrayGetProc(HostArray array);

  // FolderItems.
  static HostString PathFromFolderItem(HostObject o);

  // Registration.
  static void RegisterPluginVersion(int version);
  static void RegisterClass(ClassDefinition* def);
  static void RegisterModule(ModuleDefinition* def);
  static void RegisterMethod(MethodDefinition* def);
  static double GetRBVersion();
  static bool Offers(const Host& h, std::string_view name);
  static void CheckOffered(void* routine);
  static void* Resolve(const char* name);
};

}  // namespace xhost

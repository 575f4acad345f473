// A small, faithful, in-process Xojo host, for tests, benchmarks and the kvr
// tool. It loads the plugin, keeps what it registers, creates instances,
// implements the entry points the plugin resolves, and calls members by their
// exact declarations the way compiled Xojo code would:
//
//   xhost::Host h;
//   h.Load(pluginPath);
//   auto zip = h.New("ZipKVR", "Constructor(file as folderitem, append as integer = 0)", h.Folder(path));
//   h.Call<void>(zip, "Write(data as string)", h.Str("abc"));
//   int64_t err = h.Get<int64_t>(zip, "Lasterror");
//
// Ownership. Str and Obj own one host reference each and release it when they
// die. Arguments are lent to the plugin for the call (borrowed, as Xojo does);
// returned strings and objects are adopted into a Str or Obj. A `byref`
// string argument passes the address of the variable's slot: the routine may
// replace the value, releasing the old reference and storing an owned one, and
// the variable owns whatever the slot holds afterwards.
//
// Exceptions. A host exception the plugin raises is delivered when the routine
// returns, as a thrown xhost::HostException (the routine's result is released).
//
// Ledger. Every string, object and text record is counted; locking or
// releasing one that no longer exists, or disposing a text record twice, is
// recorded as an error instead of touching freed memory. LedgerReport() is
// empty when nothing is alive and nothing went wrong.
//
// Calls must come from one thread; the host is not thread-safe (nor is Xojo's
// plugin interface).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugin/HostABI.h"

namespace xhost {

class Host;

// Whether the strict option `name` ("bits", "fill" or "date") starts on in
// every host the process makes: the environment variable KVR_STRICT_HOST
// lists the options to turn on, separated by commas, or is "1" for all.
bool StrictByDefault(const char* name);

struct Options {
  double version = 2019.01;             // what REALGetRBVersion answers
  bool hasVersionEntry = true;          // false: REALGetRBVersion resolves to null
  std::set<std::string> missingEntries;  // entry points that resolve to null
  std::set<std::string> missingClasses;  // built-in classes PluginNewInstance will not make
  bool dateHasSixArgumentConstructor = true;
  bool stringArrayStorageWord = true;   // false: arrays leave their storage word null
  bool stringArrayForeignWord = false;  // the storage word holds the elements in reverse order, as a host
                                        // whose object layout differs may: only a plugin that reads it sees them
  enum class UTF16Form { Plain, WithBOM, ByteSwapped } utf16Form = UTF16Form::Plain;
  bool stringDataTerminated = true;     // false: the byte after text data is not 0 (still readable)
  bool nullResolver = false;            // Load calls REALPluginMain with a null resolver

  // Strictness: what the real host's published guarantees allow and a kinder
  // host hides. A plugin that passes only without these relies on luck.
  // Arguments narrower than 64 bits (and a routine accessor's parameter)
  // arrive with junk in the bits above their width.
  bool dirtyUpperBits = StrictByDefault("bits");
  // New instance data is filled with 0xA5 instead of zeros.
  bool fillInstanceData = StrictByDefault("fill");
  // A new Date starts at 2023-01-31 23:59:59 (a month's last day, before the
  // shortest month) instead of the present time.
  bool fixedStartDate = StrictByDefault("date");
};

class HostException : public std::runtime_error {
 public:
  HostException(std::string className, std::string message, int64_t errorNumber)
      : std::runtime_error(className + ": " + message),
        className(std::move(className)), message(std::move(message)), errorNumber(errorNumber) {}
  std::string className;
  std::string message;
  int64_t errorNumber;
};

// A mistake in how the host is used: unknown declaration, wrong argument type.
class UsageError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One owned reference to a host string. Move-only; empty means nil.
class Str {
 public:
  Str() = default;
  Str(std::nullptr_t) {}
  Str(Str&& o) noexcept : h_(o.h_), s_(std::exchange(o.s_, nullptr)) {}
  Str& operator=(Str&& o) noexcept;
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
  ~Str();
  HostString get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  HostString release() { return std::exchange(s_, nullptr); }
  std::string bytes() const;      // raw bytes; "" for nil
  std::string_view view() const;  // the same bytes in place, valid while this reference lives
  uint32_t encoding() const;      // kEncodingUnknown for nil
  Str(Host* h, HostString adopted) : h_(h), s_(adopted) {}

 private:
  friend class Host;
  Host* h_ = nullptr;
  HostString s_ = nullptr;
};

// One owned reference to a host object. Move-only; empty means nil.
class Obj {
 public:
  Obj() = default;
  Obj(std::nullptr_t) {}
  Obj(Obj&& o) noexcept : h_(o.h_), o_(std::exchange(o.o_, nullptr)) {}
  Obj& operator=(Obj&& o) noexcept;
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  ~Obj();
  HostObject get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  HostObject release() { return std::exchange(o_, nullptr); }
  Obj(Host* h, HostObject adopted) : h_(h), o_(adopted) {}
  Obj Share() const;  // a second reference to the same object

 private:
  friend class Host;
  Host* h_ = nullptr;
  HostObject o_ = nullptr;
};

// A parsed declaration: "Name(p as T, byref q as U = 1) as R".
struct Param {
  std::string name;
  std::string type;      // lower case, without "()"
  bool byRef = false;
  bool isArray = false;
  bool hasDefault = false;
  std::string defaultText;
};
struct Declaration {
  std::string name;
  std::vector<Param> params;
  std::string returnType;  // lower case; "" for none
  bool assignable = false;  // "Name as Type": a method used like a property
};
Declaration ParseDeclaration(std::string_view text);

// What the plugin registered, kept as the host saw it.
struct RegisteredClass {
  ClassDefinition* def;
  uint32_t versionAtRegistration;
  size_t dataSizeAtRegistration;
};
struct Registration {
  int announcedVersion = -1;               // RegisterPluginVersion's argument, -1 if never called
  std::vector<RegisteredClass> classes;    // in registration order
  std::vector<ModuleDefinition*> modules;
  std::vector<MethodDefinition*> globalMethods;  // registered one by one
};

struct Ledger {
  int64_t liveStrings = 0;
  int64_t liveObjects = 0;
  int64_t openStringData = 0;
  std::vector<std::string> errors;
};

// A slot-sized argument as the host passes it to a routine.
struct Arg {
  enum class Kind { Int, UInt, Bool, String, Object, Array, IntRef, StrRef, Nil } kind;
  uint64_t bits = 0;
  Str* strRef = nullptr;
  std::string text;  // for strings made from C++ text during the call
  bool fromText = false;
};

class Host {
 public:
  explicit Host(Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Options& options() { return options_; }

  // Loads a fresh copy of the library (so REALPluginMain runs again) and
  // calls its REALPluginMain.
  void Load(const std::string& libraryPath);
  // Calls an REALPluginMain linked into this program.
  void LoadInProcess(void (*pluginMain)(HostResolver));

  const Registration& registration() const { return reg_; }
  const ClassDefinition* FindClass(std::string_view name) const;
  // The value text of a class constant "Name=value" or "Name = value".
  std::string Constant(std::string_view className, std::string_view constantName) const;

  // Values.
  xhost::Str Str(std::string_view bytes, TextEncodingId enc = kEncodingUTF8);
  // The same, taking over `bytes` instead of copying them.
  xhost::Str StrFrom(std::string&& bytes, TextEncodingId enc = kEncodingUTF8);
  Obj MemoryBlock(std::string_view bytes);
  Obj MemoryBlockOfSize(int64_t size);
  std::string BlockBytes(const Obj& block) const;
  int64_t BlockSize(const Obj& block) const;
  // The bytes of a MemoryBlock, to fill in place without copying (null for nil).
  void* BlockData(const Obj& block) const;
  // Sets a MemoryBlock's size as Xojo code's "Size = n" does: new zero-filled
  // storage, the old bytes released.
  void ResizeBlock(const Obj& block, int64_t size);
  Obj Folder(const std::string& nativePath);
  Obj Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second);
  Obj StringArray(const std::vector<std::string>& items, TextEncodingId enc = kEncodingUTF8);
  std::string ClassName(const Obj& o) const;

  // Integer property of any object (plugin or built-in), by name.
  int64_t IntProperty(const Obj& o, const char* name) const;
  std::string StringProperty(const Obj& o, const char* name) const;

  // Instances and calls.
  Obj New(std::string_view className);
  template <typename... A>
  Obj New(std::string_view className, std::string_view constructorDecl, A&&... args) {
    Obj o = New(className);
    Call<void>(o, constructorDecl, std::forward<A>(args)...);
    return o;
  }

  template <typename R, typename... A>
  R Call(const Obj& self, std::string_view decl, A&&... args) {
    std::vector<Arg> a{MakeArg(std::forward<A>(args))...};
    return Convert<R>(Invoke(Target::Method, self.get(), {}, decl, a));
  }
  template <typename R, typename... A>
  R CallShared(std::string_view className, std::string_view decl, A&&... args) {
    std::vector<Arg> a{MakeArg(std::forward<A>(args))...};
    return Convert<R>(Invoke(Target::Shared, nullptr, className, decl, a));
  }
  template <typename R, typename... A>
  R CallGlobal(std::string_view decl, A&&... args) {
    std::vector<Arg> a{MakeArg(std::forward<A>(args))...};
    return Convert<R>(Invoke(Target::Global, nullptr, {}, decl, a));
  }

  // Properties, and methods declared as assignable ("Offset as UInt64").
  template <typename T>
  T Get(const Obj& self, std::string_view name) {
    return Convert<T>(GetProperty(self.get(), name));
  }
  template <typename T>
  void Set(const Obj& self, std::string_view name, T&& value) {
    Arg a = MakeArg(std::forward<T>(value));
    SetProperty(self.get(), name, a);
  }

  // Ledger.
  const Ledger& ledger() const { return ledger_; }
  std::string LedgerReport() const;  // "" when clean
  void ClearLedgerErrors() { ledger_.errors.clear(); }

  // Allocation failure: the Nth later host allocation (strings, objects,
  // memory blocks, text records) fails, and every one after it; 0 turns it off.
  void FailAllocationsFrom(int64_t n) { failCountdown_ = n; }

  // The result of a call before conversion; public for the templates.
  struct Result {
    std::string type;  // declared return type, lower case
    uint64_t bits = 0;
  };

  // Entry points (implementation detail, used by the resolver).
  struct Impl;

 private:
  enum class Target { Method, Shared, Global };
  friend class xhost::Str;
  friend class xhost::Obj;
  friend struct Impl;

  Arg MakeArg(const xhost::Str& s) { return {Arg::Kind::String, reinterpret_cast<uint64_t>(s.get())}; }
  Arg MakeArg(xhost::Str& s) { return {Arg::Kind::String, reinterpret_cast<uint64_t>(s.get())}; }
  Arg MakeArg(const Obj& o) { return {Arg::Kind::Object, reinterpret_cast<uint64_t>(o.get())}; }
  Arg MakeArg(Obj& o) { return {Arg::Kind::Object, reinterpret_cast<uint64_t>(o.get())}; }
  Arg MakeArg(std::nullptr_t) { return {Arg::Kind::Nil, 0}; }
  Arg MakeArg(bool b) { return {Arg::Kind::Bool, b ? 1u : 0u}; }
  Arg MakeArg(int64_t* p) { return {Arg::Kind::IntRef, reinterpret_cast<uint64_t>(p)}; }
  Arg MakeArg(xhost::Str* p) {
    Arg a{Arg::Kind::StrRef, 0};
    a.strRef = p;
    return a;
  }
  Arg MakeArg(const char* text) {
    Arg a{Arg::Kind::String, 0};
    a.text = text;
    a.fromText = true;
    return a;
  }
  Arg MakeArg(const std::string& text) { return MakeArg(text.c_str()); }
  template <typename I, typename = std::enable_if_t<std::is_integral_v<std::decay_t<I>> &&
                                                    !std::is_same_v<std::decay_t<I>, bool>>>
  Arg MakeArg(I value) {
    if constexpr (std::is_signed_v<I>)
      return {Arg::Kind::Int, static_cast<uint64_t>(static_cast<int64_t>(value))};
    else
      return {Arg::Kind::UInt, static_cast<uint64_t>(value)};
  }

  Result Invoke(Target target, HostObject self, std::string_view className, std::string_view decl,
                std::vector<Arg>& args);
  // A number or boolean argument of type `type` (lower case) as this host
  // passes it, and a routine accessor's 32-bit parameter.
  uint64_t ArgumentSlot(const std::string& type, uint64_t bits) const;
  uint64_t ParamSlot(const PropertyDefinition& p) const;
  // The one step after every routine the host calls: an exception the routine
  // raised is thrown as a HostException, and `result` (if given) is released.
  void DeliverPending(const Result* result);
  Result GetProperty(HostObject self, std::string_view name);
  void SetProperty(HostObject self, std::string_view name, Arg& value);
  // What `name` stands for on a plugin class, looked for once per class.
  const struct FoundProperty& FindProperty(const struct ClassInfo* cls, std::string_view name);

  template <typename R>
  R Convert(Result r);

  Options options_;
  Registration reg_;
  Ledger ledger_;
  int64_t failCountdown_ = 0;
  std::vector<void*> libraries_;
  std::string tempDir_;
  std::unique_ptr<struct HostState> state_;
};

// Conversions of a call's result to the C++ type the caller asked for; a
// mismatch with the declared type is a UsageError.
void CheckResultType(const Host::Result& r, std::string_view wanted);
template <typename R>
R Host::Convert(Result r) {
  if constexpr (std::is_void_v<R>) {
    CheckResultType(r, "void");
  } else if constexpr (std::is_same_v<R, xhost::Str>) {
    CheckResultType(r, "string");
    return xhost::Str(this, reinterpret_cast<HostString>(r.bits));
  } else if constexpr (std::is_same_v<R, Obj>) {
    CheckResultType(r, "object");
    return Obj(this, reinterpret_cast<HostObject>(r.bits));
  } else if constexpr (std::is_same_v<R, bool>) {
    CheckResultType(r, "boolean");
    return (r.bits & 0xFF) != 0;
  } else {
    static_assert(std::is_integral_v<R>, "unsupported result type");
    CheckResultType(r, "number");
    return static_cast<R>(r.bits);
  }
}

}  // namespace xhost

// Calls the way compiled Xojo code makes them: a method by its exact
// declaration, with its arguments in slots, properties through their
// accessors, and the exception a routine raised delivered when it returns.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "host/HostInternal.h"

namespace xhost {
namespace {

// Calls a routine with `n` integer-class slot arguments. Every argument type
// this plugin interface uses (integers of any width, booleans, pointers,
// handles) travels in one 64-bit slot on 64-bit targets, so one shape serves
// every routine. On 32-bit targets a slot is one 32-bit word, or two for a
// 64-bit number (low word first, on ARM starting at an even word, as the
// calling convention places them in registers and on the stack alike); the
// words then make the one shape, and a result narrower than 64 bits leaves
// the upper word undefined.
template <typename Word, size_t... I>
uint64_t InvokeSlots(HostProc fn, const Word* a, std::index_sequence<I...>) {
  using Fn = uint64_t (*)(decltype(I, Word{})...);
  // Word is repeated once per index, so three 64-bit words cast `fn` to a function taking three
  // uint64_t. The result is read as a full 64 bits whatever the routine returns, so callers must
  // narrow it to the declared type.
  return reinterpret_cast<Fn>(fn)(a[I]...);
}
template <typename Word, size_t N>
uint64_t InvokeN(HostProc fn, const Word* a) {
  return InvokeSlots(fn, a, std::make_index_sequence<N>{});
}
template <typename Word, size_t... N>
uint64_t InvokeWords(HostProc fn, const std::vector<Word>& words, std::index_sequence<N...>) {
  using Call = uint64_t (*)(HostProc, const Word*);
  // Entry i calls with i words, starting at 0 for a routine without arguments, so the word count
  // is itself the index. The size check below keeps a longer list from reading past the end.
  static const Call table[] = {InvokeN<Word, N>...};
  if (words.size() >= std::size(table)) throw UsageError("too many arguments");
  return table[words.size()](fn, words.data());
}

// A slot and whether it holds a 64-bit number.
struct Slot {
  uint64_t bits;
  bool wide = false;
};

uint64_t InvokeRoutine(HostProc fn, const std::vector<Slot>& slots, bool wideResult) {
  if constexpr (sizeof(void*) == 8) {
    std::vector<uint64_t> words;
    for (const Slot& s : slots) words.push_back(s.bits);
    return InvokeWords(fn, words, std::make_index_sequence<21>{});
  } else {
    std::vector<uint32_t> words;
    for (const Slot& s : slots) {
      if (!s.wide) {
        words.push_back(static_cast<uint32_t>(s.bits));
        continue;
      }
#if defined(__arm__)
      // Example: after `self` in word 0 the size is 1, so a filler goes into word 1 and the 64-bit
      // number takes words 2 and 3.
      if (words.size() % 2) words.push_back(0);
#endif
      words.push_back(static_cast<uint32_t>(s.bits));
      words.push_back(static_cast<uint32_t>(s.bits >> 32));
    }
    const uint64_t bits = InvokeWords(fn, words, std::make_index_sequence<41>{});
    return wideResult ? bits : bits & 0xFFFFFFFF;
  }
}

// A 64-bit number: two words on 32-bit targets.
bool IsWide(const std::string& type) {
  bool isSigned;
  return ClassOf(type) == TypeClass::Number && WidthOf(type, &isSigned) == 8;
}

Slot Pointer(const void* p) { return Slot{reinterpret_cast<uintptr_t>(p)}; }

}  // namespace

// Turns the exception a routine left in state_->pending into a C++ throw, and does nothing when
// there is none. The exchange empties the field before the throw, so the next call does not
// deliver the same exception again.
void Host::DeliverPending(const Result* result) {
  HostObject e = std::exchange(state_->pending, nullptr);
  if (!e) return;
  // The caller never sees the result once this throws, so the reference it carries is released
  // here, or it would leak.
  if (result) {
    TypeClass c = ClassOf(result->type);
    if (c == TypeClass::String) Impl::UnlockString(reinterpret_cast<HostString>(result->bits));
    if (c == TypeClass::Object) Impl::UnlockObject(reinterpret_cast<HostObject>(result->bits));
  }
  auto* f = static_cast<ExceptionFields*>(Header(e)->hostData);
  // Built before the unlock, since the name and fields are read through `e`, which the unlock may
  // free.
  HostException ex(Header(e)->cls->name, f->message, f->errorNumber);
  Impl::UnlockObject(e);
  throw ex;
}

// Finds the definition by its exact declaration text, turns `args` into slots by the parsed
// parameters, calls the routine, then brings back by-reference values and the result. An argument
// that does not fit the declaration throws UsageError before the routine runs.
Host::Result Host::Invoke(Target target, HostObject self, std::string_view className, std::string_view decl,
                          std::vector<Arg>& args) {
  CurrentHost current(this);
  const MethodDefinition* method = nullptr;
  // Keeps the first match, and stops searching once `method` is set. The comparison is on the
  // whole text, so a difference in case or spacing means a different method.
  auto search = [&](const MethodDefinition* list, size_t count) {
    for (size_t i = 0; i < count && !method; ++i)
      if (list[i].declaration && decl == list[i].declaration) method = &list[i];
  };
  // A call by the same text finds what the first one found.
  const ClassDefinition* def = nullptr;
  switch (target) {
    case Target::Method: {
      if (!self) throw UsageError("method call on nil: " + std::string(decl));
      const ClassInfo* cls = Header(self)->cls;
      if (cls->kind != Kind::Plugin) throw UsageError("not a plugin object");
      def = cls->def;
      break;
    }
    case Target::Shared:
      def = FindClass(className);
      if (!def) throw UsageError("no class " + std::string(className));
      break;
    case Target::Global:
      break;
  }
  // Instance and shared methods are remembered per class definition, in separate tables, as the
  // same text may name different routines there. It must be a reference, so that Add below fills
  // the host's own table.
  ByText<FoundMethod>& known = target == Target::Method   ? state_->methods[def]
                               : target == Target::Shared ? state_->sharedMethods[def]
                                                          : state_->globalMethods;
  const FoundMethod* found = known.Find(decl);
  if (!found) {
    std::string where;
    switch (target) {
      case Target::Method:
        search(def->methods, def->methodCount);
        where = Header(self)->cls->name;
        break;
      case Target::Shared:
        search(def->sharedMethods, def->sharedMethodCount);
        where = std::string(className) + " (shared)";
        break;
      case Target::Global:
        // Modules are searched before the plain global methods, so a declaration present in both
        // resolves to the module's.
        for (ModuleDefinition* m : reg_.modules) search(m->methods, m->methodCount);
        for (MethodDefinition* m : reg_.globalMethods)
          if (!method && m->declaration && decl == m->declaration) method = m;
        where = "global methods";
        break;
    }
    if (!method) throw UsageError(where + " has no method \"" + std::string(decl) + "\"");
    if (!method->function) throw UsageError("\"" + std::string(decl) + "\" has no routine");
    // Reached only after both checks, so a failed lookup is not remembered. The declaration is
    // parsed once, here, and later calls reuse it.
    found = &known.Add(decl, FoundMethod{method, ParseDeclaration(decl)});
  }
  method = found->method;
  const Declaration& d = found->declaration;
  if (args.size() > d.params.size()) throw UsageError("too many arguments for \"" + std::string(decl) + "\"");

  std::vector<Slot> slots;
  struct NumberRef {
    int64_t* caller;
    uint64_t* cell;
    std::string type;
  };
  // A deque, because push_back leaves its existing elements in place: slots and byRefs hold
  // addresses of cells while more are added.
  std::deque<uint64_t> cells;
  std::vector<NumberRef> byRefs;
  std::vector<xhost::Str> temporaries;  // strings made for this call from C++ text or defaults
  if (target == Target::Method) slots.push_back(Pointer(self));
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Param& p = d.params[i];
    Arg a{Arg::Kind::Nil, 0};
    if (i < args.size()) {
      a = std::move(args[i]);
    } else if (p.hasDefault) {
      TypeClass c = ClassOf(p.type);
      if (c == TypeClass::String) {
        std::string t = p.defaultText;
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        a = Arg{Arg::Kind::String, 0};
        a.text = t;
        a.fromText = true;
      } else if (c == TypeClass::Boolean) {
        a = Arg{Arg::Kind::Bool, Lower(p.defaultText) == "true" ? 1u : 0u};
      } else if (c == TypeClass::Number) {
        // Base 0 accepts hexadecimal as well as decimal: 0x10 gives 16. A default of -1 becomes 64
        // one bits, whose low part is -1 at every signed width.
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
        // The routine sees a variable of the declared width (little-endian
        // targets: its low bytes come first); the caller's gets its value back.
        auto* caller = reinterpret_cast<int64_t*>(static_cast<uintptr_t>(a.bits));
        cells.push_back(static_cast<uint64_t>(*caller));
        byRefs.push_back({caller, &cells.back(), p.type});
        slots.push_back(Pointer(&cells.back()));
      } else if (c == TypeClass::String && a.kind == Arg::Kind::StrRef) {
        a.strRef->h_ = this;
        // The routine gets the address of the caller's own handle, so a string it stores there
        // needs no copying back after the call.
        slots.push_back(Pointer(&a.strRef->s_));
      } else {
        bad();
      }
      continue;
    }
    if (p.isArray) {
      if (a.kind == Arg::Kind::Object && a.bits &&
          Header(reinterpret_cast<HostObject>(a.bits))->cls->kind == Kind::StringArray)
        slots.push_back(Slot{a.bits});
      else if (a.kind == Arg::Kind::Nil)
        slots.push_back(Slot{0});
      else
        bad();
      continue;
    }
    switch (c) {
      case TypeClass::String:
        if (a.kind == Arg::Kind::String && a.fromText) {
          // `temporaries` owns this string until Invoke returns, so the handle in the slot stays
          // valid while the routine runs.
          temporaries.push_back(Str(a.text));
          slots.push_back(Pointer(temporaries.back().get()));
        } else if (a.kind == Arg::Kind::String || a.kind == Arg::Kind::Nil) {
          slots.push_back(Slot{a.bits});
        } else {
          bad();
        }
        break;
      case TypeClass::Boolean:
        if (a.kind != Arg::Kind::Bool) bad();
        slots.push_back(Slot{ArgumentSlot(p.type, a.bits)});
        break;
      case TypeClass::Number:
        if (a.kind != Arg::Kind::Int && a.kind != Arg::Kind::UInt) bad();
        slots.push_back(Slot{ArgumentSlot(p.type, a.bits), IsWide(p.type)});
        break;
      case TypeClass::Object:
        if (a.kind == Arg::Kind::Nil) {
          slots.push_back(Slot{0});
        } else if (a.kind == Arg::Kind::Object) {
          auto o = reinterpret_cast<HostObject>(a.bits);
          // p.type was lowered by the parser, hence lowerName. The class must match exactly, and a
          // null object passes unchecked.
          if (o && Header(o)->cls->lowerName != p.type) bad();
          slots.push_back(Slot{a.bits});
        } else {
          bad();
        }
        break;
      case TypeClass::Void:
        bad();
    }
  }

  uint64_t bits = InvokeRoutine(method->function, slots, IsWide(d.returnType));
  // Copied back before DeliverPending, so the caller gets these values even if the routine raised
  // an exception. NormaliseBits drops what lies above the declared width: an int32 set to -1 has
  // the low bytes 0xFFFFFFFF and comes back as a 64-bit -1.
  for (const NumberRef& r : byRefs) *r.caller = static_cast<int64_t>(NormaliseBits(r.type, *r.cell));
  Result r{d.returnType, NormaliseBits(d.returnType, bits)};
  DeliverPending(&r);
  return r;
}

// Reads straight from the object's field, through a getter routine, or by calling a method
// declared as "Name as Type". Whichever it is, a string or object result carries its own
// reference, which DeliverPending releases if it throws.
Host::Result Host::GetProperty(HostObject self, std::string_view name) {
  CurrentHost current(this);
  if (!self) throw UsageError("property read on nil");
  const ClassInfo* cls = Header(self)->cls;
  if (cls->kind != Kind::Plugin) throw UsageError("not a plugin object");
  const FoundProperty& found = FindProperty(cls, name);
  Result r;
  r.type = found.type;
  if (const PropertyDefinition* p = found.property) {
    if (p->getter == KVR_STANDARD_ACCESSOR) {
      r.bits = Impl::ReadField(self, *p);
      TypeClass c = ClassOf(r.type);
      // The field keeps its own reference, so the result needs one more; without it, releasing the
      // result would take away the field's.
      if (c == TypeClass::String) Impl::LockString(reinterpret_cast<HostString>(r.bits));
      if (c == TypeClass::Object) Impl::LockObject(reinterpret_cast<HostObject>(r.bits));
    } else if (p->getter) {
      r.bits = NormaliseBits(r.type, InvokeRoutine(p->getter, {Pointer(self), Slot{ParamSlot(*p)}}, IsWide(r.type)));
    } else {
      throw UsageError("property " + std::string(name) + " has no getter");
    }
  } else {
    r.bits = NormaliseBits(r.type, InvokeRoutine(found.method->function, {Pointer(self)}, IsWide(r.type)));
  }
  DeliverPending(&r);
  return r;
}

// Looks among the properties first, then among the methods declared without parentheses, so a
// property hides a method of the same name. The answer is cached per class definition, and the
// returned reference is the cached entry.
const FoundProperty& Host::FindProperty(const ClassInfo* cls, std::string_view name) {
  const ClassDefinition* def = cls->def;
  ByText<FoundProperty>& known = state_->properties[def];
  if (const FoundProperty* found = known.Find(name)) return *found;
  FoundProperty f;
  for (size_t i = 0; i < def->propertyCount && !f.property; ++i) {
    const PropertyDefinition& p = def->properties[i];
    if (!p.name || name != p.name) continue;
    f.property = &p;
    // Lowered because ClassOf and WidthOf compare with lower-case words only; ParseDeclaration
    // does the same for methods.
    f.type = Lower(p.type);
  }
  for (size_t i = 0; i < def->methodCount && !f.property && !f.method; ++i) {
    const MethodDefinition& m = def->methods[i];
    Declaration d = ParseDeclaration(m.declaration);
    if (!d.assignable || d.name != name) continue;
    f.method = &m;
    f.type = d.returnType;
  }
  if (!f.property && !f.method) throw UsageError(cls->name + " has no property " + std::string(name));
  return known.Add(name, std::move(f));
}

// Writes by the same three ways as GetProperty reads. The type check comes before any of them, so
// a refused value leaves the object untouched.
void Host::SetProperty(HostObject self, std::string_view name, Arg& value) {
  CurrentHost current(this);
  if (!self) throw UsageError("property write on nil");
  const ClassInfo* cls = Header(self)->cls;
  if (cls->kind != Kind::Plugin) throw UsageError("not a plugin object");
  auto check = [&](const std::string& type) {
    TypeClass c = ClassOf(type);
    bool ok = (c == TypeClass::Number && (value.kind == Arg::Kind::Int || value.kind == Arg::Kind::UInt)) ||
              (c == TypeClass::Boolean && value.kind == Arg::Kind::Bool) ||
              (c == TypeClass::String && (value.kind == Arg::Kind::String || value.kind == Arg::Kind::Nil)) ||
              (c == TypeClass::Object && (value.kind == Arg::Kind::Object || value.kind == Arg::Kind::Nil));
    // Text without a host string behind it is refused, since only value.bits is passed on below;
    // strings must come with a handle.
    if (!ok || value.fromText) throw UsageError("value for " + std::string(name) + " has the wrong type");
  };
  const FoundProperty& found = FindProperty(cls, name);
  const std::string& type = found.type;
  check(type);
  if (const PropertyDefinition* p = found.property) {
    if (p->setter == KVR_STANDARD_ACCESSOR)
      Impl::WriteField(self, *p, value.bits);
    else if (p->setter)
      InvokeRoutine(p->setter, {Pointer(self), Slot{ParamSlot(*p)}, Slot{ArgumentSlot(type, value.bits), IsWide(type)}},
                    false);
    else
      throw UsageError("property " + std::string(name) + " is read-only");
  } else {
    if (!found.method->setterFunction) throw UsageError(std::string(name) + " is not assignable");
    // Unlike a property's setter, this one takes no param slot: the value follows the object
    // directly.
    InvokeRoutine(found.method->setterFunction, {Pointer(self), Slot{ArgumentSlot(type, value.bits), IsWide(type)}},
                  false);
  }
  DeliverPending(nullptr);
}

uint64_t Host::ArgumentSlot(const std::string& type, uint64_t bits) const {
#if defined(__arm__)
  // 32-bit ARM's calling convention has the caller widen a narrow argument to
  // its whole word, and the compiler relies on it: no bits are undefined.
  (void)type;
  return bits;
#else
  // Junk above the declared width makes a routine that reads too many bits work with a wrong
  // number, where a clean slot would hide it.
  return options_.dirtyUpperBits ? WithJunkAbove(type, bits) : bits;
#endif
}

uint64_t Host::ParamSlot(const PropertyDefinition& p) const {
  // The low 32 bits are the param either way; here junk fills the rest, while the line below
  // sign-extends, so -1 becomes 64 one bits.
  if (options_.dirtyUpperBits) return (kJunkBits & ~uint64_t{0xFFFFFFFF}) | static_cast<uint32_t>(p.param);
  return static_cast<uint64_t>(static_cast<int64_t>(p.param));
}

}  // namespace xhost

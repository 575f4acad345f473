// Declaration texts as the plugin registers them ("Name(p as T, byref q as
// U = 1) as R"), and what each declared type means for an argument slot.

#include <cctype>
#include <cstring>

#include "host/HostInternal.h"

namespace xhost {

// Takes three forms: "Name", "Name as Type" and "Name(params)", the last with or without a result
// type. Types are lowered for later comparison, while names keep their spelling. Text that fits
// none of them throws UsageError.
Declaration ParseDeclaration(std::string_view text) {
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
    d.assignable = true;
    return d;
  }
  d.name = Trim(t.substr(0, open));
  int depth = 0;
  size_t close = std::string::npos;
  // Counts depth to find the parenthesis that closes the list, as a parameter may hold its own,
  // such as the () of an array.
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
  // Without a tail returnType stays empty, which ClassOf reads as Void.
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
  // Quote marks stay in the text, so `a as string = "x,y", b as integer` gives two parts, and
  // Invoke later strips the quotes off the default.
  for (char c : inner) {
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
  // The last parameter has no comma after it; the blank test keeps "Name()" at no parameters.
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
    if (eq != std::string::npos) {
      p.hasDefault = true;
      p.defaultText = Trim(s.substr(eq + 1));
      s = Trim(s.substr(0, eq));
    }
    std::string ls = Lower(s);
    for (const char* mod : {"byref ", "byval ", "optional "}) {
      if (ls.rfind(mod, 0) == 0) {
        if (std::string(mod) == "byref ") p.byRef = true;
        s = Trim(s.substr(std::strlen(mod)));
        ls = Lower(s);
      }
    }
    size_t as = ls.find(" as ");
    if (as == std::string::npos) throw UsageError("cannot parse parameter '" + part + "' of " + t);
    p.name = Trim(s.substr(0, as));
    p.type = Lower(Trim(s.substr(as + 4)));
    // `names() as string` becomes the name `names` with isArray set, while the type stays that of
    // an element.
    if (p.name.size() > 2 && p.name.compare(p.name.size() - 2, 2, "()") == 0) {
      p.isArray = true;
      p.name.resize(p.name.size() - 2);
    }
    d.params.push_back(std::move(p));
  }
  return d;
}

namespace {

// `type` is the word `word` (compared with a length known here, which every
// call of a routine asks a few times over).
template <size_t N>
bool Is(const std::string& type, const char (&word)[N]) {
  // N counts the closing zero, hence N - 1; the size test comes first so that memcmp stays within
  // `type`.
  return type.size() == N - 1 && std::memcmp(type.data(), word, N - 1) == 0;
}

}  // namespace

// Expects a lower-case name. A word not listed here is taken for a class name, so a misspelt
// number type becomes an Object rather than an error.
TypeClass ClassOf(const std::string& type) {
  if (type.empty()) return TypeClass::Void;
  if (Is(type, "string")) return TypeClass::String;
  if (Is(type, "boolean")) return TypeClass::Boolean;
  if (Is(type, "integer") || Is(type, "int64") || Is(type, "uint64") || Is(type, "int32") || Is(type, "uint32") ||
      Is(type, "int16") || Is(type, "uint16") || Is(type, "int8") || Is(type, "uint8") || Is(type, "color") ||
      Is(type, "byte"))
    return TypeClass::Number;
  if (Is(type, "double") || Is(type, "single") || Is(type, "currency"))
    throw UsageError("floating-point type '" + type + "' is not supported by this host");
  return TypeClass::Object;
}

// Meant for numbers and booleans: a name not listed gives 1, which is right for boolean, byte,
// int8 and uint8 but says nothing about a class or string.
int WidthOf(const std::string& type, bool* isSigned) {
  *isSigned = Is(type, "integer") || Is(type, "int64") || Is(type, "int32") || Is(type, "int16") || Is(type, "int8");
  if (Is(type, "integer")) return sizeof(RBInteger);
  if (Is(type, "int64") || Is(type, "uint64")) return 8;
  if (Is(type, "int32") || Is(type, "uint32") || Is(type, "color")) return 4;
  if (Is(type, "int16") || Is(type, "uint16")) return 2;
  return 1;
}

namespace {

// The bits of a number or boolean type narrower than 64 bits; 0 for any
// other type.
uint64_t NarrowMask(const std::string& type, bool* isSigned) {
  *isSigned = false;
  TypeClass c = ClassOf(type);
  if (c != TypeClass::Number && c != TypeClass::Boolean) return 0;
  int w = WidthOf(type, isSigned);
  // int16 gives 0xFFFF. Width 8 is handled apart because shifting a 64-bit number by 64 is
  // undefined.
  return w == 8 ? 0 : (uint64_t{1} << (8 * w)) - 1;
}

}  // namespace

uint64_t NormaliseBits(const std::string& type, uint64_t bits) {
  bool isSigned;
  const uint64_t mask = NarrowMask(type, &isSigned);
  if (!mask) return bits;
  uint64_t v = bits & mask;
  // For int8 the mask is 0xFF and the sign bit 0x80, so 0xFE becomes 0xFFFFFFFFFFFFFFFE, which is
  // -2.
  if (isSigned && (v & ((mask >> 1) + 1))) v |= ~mask;
  if (ClassOf(type) == TypeClass::Boolean) v = v ? 1 : 0;
  return v;
}

uint64_t WithJunkAbove(const std::string& type, uint64_t bits) {
  bool isSigned;
  const uint64_t mask = NarrowMask(type, &isSigned);
  // An int16 of 5 keeps 0x0005 in its low 16 bits; full-width numbers and handles pass unchanged.
  return mask ? (bits & mask) | (kJunkBits & ~mask) : bits;
}

// Compares kinds only, not widths: an int8 and a uint64 result both read as "number". An unknown
// `wanted` word throws.
void CheckResultType(const Host::Result& r, std::string_view wanted) {
  TypeClass c = ClassOf(r.type);
  bool ok = (wanted == "void" && c == TypeClass::Void) || (wanted == "string" && c == TypeClass::String) ||
            (wanted == "object" && c == TypeClass::Object) || (wanted == "boolean" && c == TypeClass::Boolean) ||
            (wanted == "number" && c == TypeClass::Number);
  if (!ok) throw UsageError("result declared as '" + r.type + "' read as " + std::string(wanted));
}

}  // namespace xhost

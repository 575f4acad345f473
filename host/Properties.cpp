// Properties by name (Date fields, exception numbers and messages, a
// MemoryBlock's size, a plugin object's standard-accessor fields) and the
// fields standard accessors read and write.

#include <cstring>

#include "host/Encodings.h"
#include "host/HostInternal.h"

namespace xhost {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, so the leap day is the last day of a year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down: year
  // -1 gives era -1 and yoe 399, keeping yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as 0, (153 * month + 2) / 5 is the number of days before the month: 31 for April,
  // 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01, which
  // therefore comes out as 0.
  return era * 146097 + doe - 719468;
}
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The leap days are taken out before dividing by 365, or the last day of the era would open a
  // 401st year: 146096 becomes 145999, which gives 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  // January and February go back to the calendar year that follows the March-based one.
  y = yoe + era * 400 + (m <= 2);
}
// Rounds down where / truncates: -1 over 12 gives -1, while an exact quotient such as -12 over 12
// is left alone.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A Date rolls fields beyond their range over into the next field, as the
// host's Date does when a property is set.
void Normalise(DateFields& f) {
  // Months are counted from 0 for the carry: month 14 of 2023 becomes February 2024, and month 0
  // becomes December 2022.
  int64_t m0 = f.month - 1;
  int64_t y = f.year + FloorDiv(m0, 12);
  int64_t m = m0 - FloorDiv(m0, 12) * 12 + 1;
  int64_t secs = f.hour * 3600 + f.minute * 60 + f.second;
  // The day is an offset from the first of the month, so day 0 is the last day of the month before
  // and 31 February is 3 March in a common year.
  int64_t days = DaysFromCivil(y, m, 1) + (f.day - 1) + FloorDiv(secs, 86400);
  // Leaves secs within 0..86399: a time of -1 second becomes 23:59:59, with the day before already
  // counted in days.
  secs -= FloorDiv(secs, 86400) * 86400;
  CivilFromDays(days, f.year, f.month, f.day);
  f.hour = secs / 3600;
  f.minute = secs / 60 % 60;
  f.second = secs % 60;
}

}  // namespace

void Host::Impl::DateConstructor(HostObject o, RBInteger y, RBInteger m, RBInteger d, RBInteger hh, RBInteger mm,
                            RBInteger ss) {
  if (!IsKind(o, Kind::Date)) return;
  auto* f = static_cast<DateFields*>(Header(o)->hostData);
  *f = DateFields{y, m, d, hh, mm, ss};
  Normalise(*f);
}

// Hands back a pointer into the fields, so one case-insensitive lookup serves both reading and
// writing; null means no such field.
int64_t* Host::Impl::DateField(DateFields* f, std::string_view name) {
  std::string n = Lower(name);
  if (n == "year") return &f->year;
  if (n == "month") return &f->month;
  if (n == "day") return &f->day;
  if (n == "hour") return &f->hour;
  if (n == "minute") return &f->minute;
  if (n == "second") return &f->second;
  return nullptr;
}

// Returns 1 only when *out was filled; on 0 the caller's value is untouched.
RBBoolean Host::Impl::GetPropValueInteger(HostObject o, const char* name, RBInteger* out) {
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
    // The size can be read but not set: SetPropValueInteger has no case for this kind and returns
    // 0.
    case Kind::MemoryBlock:
      if (Lower(name) == "size") {
        *out = static_cast<RBInteger>(hdr->word48);
        return 1;
      }
      return 0;
    case Kind::Plugin: {
      const PropertyDefinition* p = FindStandardProperty(hdr->cls->def, name);
      if (!p || ClassOf(Lower(p->type)) != TypeClass::Number) return 0;
      *out = static_cast<RBInteger>(ReadField(o, *p));
      return 1;
    }
    default:
      return 0;
  }
}

RBBoolean Host::Impl::SetPropValueInteger(HostObject o, const char* name, RBInteger value) {
  if (!LiveObject(o, "REALSetPropValueInteger") || !name) return 0;
  ObjectHeader* hdr = Header(o);
  switch (hdr->cls->kind) {
    case Kind::Date:
      if (int64_t* f = DateField(static_cast<DateFields*>(hdr->hostData), name)) {
        *f = value;
        // The whole date is normalised after each single field, so the order of sets matters: on
        // 31 January of a common year, setting the month to 2 gives 3 March.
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

RBBoolean Host::Impl::SetPropValueString(HostObject o, const char* name, HostString value) {
  if (!LiveObject(o, "REALSetPropValueString") || !name) return 0;
  // A null string is accepted as empty; any other must be alive before its record is read.
  if (value && !LiveString(value, "REALSetPropValueString")) return 0;
  ObjectHeader* hdr = Header(o);
  if (hdr->cls->kind == Kind::Exception && Lower(name) == "message") {
    std::string text;
    if (value) {
      auto utf8 = ConvertText(Record(value)->bytes, Record(value)->encoding, kEncodingUTF8);
      // Text that cannot be converted to UTF-8 is kept as its raw bytes, so the message is not
      // lost.
      text = utf8 ? *utf8 : Record(value)->bytes;
    }
    static_cast<ExceptionFields*>(hdr->hostData)->message = text;
    return 1;
  }
  if (hdr->cls->kind == Kind::Plugin) {
    const PropertyDefinition* p = FindStandardProperty(hdr->cls->def, name);
    if (!p || Lower(p->type) != "string") return 0;
    // WriteField takes a reference of its own, so the caller's stays the caller's.
    WriteField(o, *p, reinterpret_cast<uint64_t>(value));
    return 1;
  }
  return 0;
}

const PropertyDefinition* Host::Impl::FindStandardProperty(const ClassDefinition* def, std::string_view name) {
  for (size_t i = 0; i < def->propertyCount; ++i) {
    const PropertyDefinition& p = def->properties[i];
    // A property of the same name with another getter is passed over, and the search goes on.
    if (p.name && Lower(p.name) == Lower(name) && p.getter == KVR_STANDARD_ACCESSOR) return &p;
  }
  return nullptr;
}

uint64_t Host::Impl::ReadField(HostObject o, const PropertyDefinition& p) {
  char* field = reinterpret_cast<char*>(o) + kDataOffset + p.param;
  std::string type = Lower(p.type);
  TypeClass c = ClassOf(type);
  // Strings and objects come back as the stored pointer with no reference added; the object's
  // field still owns it.
  if (c == TypeClass::String || c == TypeClass::Object) {
    void* v;
    std::memcpy(&v, field, sizeof v);
    return reinterpret_cast<uintptr_t>(v);
  }
  bool isSigned;
  int w = WidthOf(type, &isSigned);
  // Cleared first because a narrow field fills only w of the eight bytes.
  uint64_t v = 0;
  std::memcpy(&v, field, w);
  return NormaliseBits(type, v);
}

void Host::Impl::WriteField(HostObject o, const PropertyDefinition& p, uint64_t value) {
  char* field = reinterpret_cast<char*>(o) + kDataOffset + p.param;
  std::string type = Lower(p.type);
  TypeClass c = ClassOf(type);
  if (c == TypeClass::String) {
    HostString old;
    std::memcpy(&old, field, sizeof old);
    auto s = reinterpret_cast<HostString>(static_cast<uintptr_t>(value));
    // The new string is locked before the old one is released: if both are the same string with a
    // count of 1, the other order would delete it. Null passes through both calls without effect,
    // so it clears the field.
    LockString(s);
    std::memcpy(field, &s, sizeof s);
    UnlockString(old);
    return;
  }
  if (c == TypeClass::Object) {
    HostObject old;
    std::memcpy(&old, field, sizeof old);
    auto obj = reinterpret_cast<HostObject>(static_cast<uintptr_t>(value));
    LockObject(obj);
    std::memcpy(field, &obj, sizeof obj);
    UnlockObject(old);
    return;
  }
  bool isSigned;
  int w = WidthOf(type, &isSigned);
  // Only the low byte decides: 2 is stored as 1, and 0x100 as 0.
  if (c == TypeClass::Boolean) value = value & 0xFF ? 1 : 0;
  std::memcpy(field, &value, w);
}

}  // namespace xhost

// ZipFileInfoKVR: what Xojo code states about a new archive entry besides its
// name and data: the modification date and time and the file attributes.
// Instances are filled field by field or from a Date, and handed to
// ZipKVR.CreateFile, which turns them into the zip library's entry record.

#include "zipwrite/ZipFileInfoKVR.h"

#include <cstddef>
#include <cstdint>

#include "plugin/Errors.h"
#include "plugin/HostAPI.h"
#include "plugin/Registry.h"

namespace {

// The initializer clears the record: a new instance has every field 0.
struct ZipFileInfoKVRRecord {
  RBInteger Second;                 // seconds of the time
  RBInteger Minute;                 // minutes
  RBInteger Hour;                   // hours
  RBInteger Day;                    // day of the month, 1 to 31
  RBInteger Month;                  // month, zero-based: 0 is January
  RBInteger Year;                   // full year, for example 2024
  uint32_t DosDate;                 // packed DOS date (high 16 bits) and time; 0: the fields above decide
  uint32_t InternalFileAttributes;  // the entry's internal attributes
  uint32_t ExternalFileAttributes;  // the entry's external attributes
};

ZipFileInfoKVRRecord* RecordOf(HostObject self) noexcept {
  return plugin::InstanceRecord<ZipFileInfoKVRRecord>(self, ZipFileInfoKVRClass);
}

// One accessor pair for the three UInt32 properties: `param` is the field's
// byte offset in the record.
uint32_t GetUInt32Field(HostObject self, RBInteger param) noexcept {
  char* record = reinterpret_cast<char*>(RecordOf(self));
  uint32_t* field = reinterpret_cast<uint32_t*>(record + plugin::AccessorParam(param));
  return *field;
}

void SetUInt32Field(HostObject self, RBInteger param, uint32_t value) noexcept {
  char* record = reinterpret_cast<char*>(RecordOf(self));
  uint32_t* field = reinterpret_cast<uint32_t*>(record + plugin::AccessorParam(param));
  *field = value;
}

// Takes the calendar fields of a host Date (months 1 to 12) and sets DosDate
// to 0 so that they decide the entry's date. All six are read before any is
// stored, so a failed read leaves the instance as it was.
void SetDate(HostObject self, HostObject date) noexcept {
  static const char* const kNames[6] = {"Second", "Minute", "Hour", "Day", "Month", "Year"};
  RBInteger values[6] = {};
  bool ok = date != nullptr;
  for (int i = 0; ok && i < 6; ++i) ok = hostapi::GetPropValueInteger(date, kNames[i], &values[i]);
  if (!ok) {
    plugin::RaiseHostException("NilObjectException", "date is nil or invalid");
    return;
  }
  ZipFileInfoKVRRecord* r = RecordOf(self);
  r->Second = values[0];
  r->Minute = values[1];
  r->Hour = values[2];
  r->Day = values[3];
  r->Month = values[4] - 1;
  r->Year = values[5];
  r->DosDate = 0;
}

#define KVR_INTEGER_FIELD(field, help)                                                            \
  {                                                                                               \
    .name = KVR_DESCRIBED(#field, help), .type = "integer", .flags = kPropertyFlags,              \
    .getter = KVR_STANDARD_ACCESSOR, .setter = KVR_STANDARD_ACCESSOR,                             \
    .param = offsetof(ZipFileInfoKVRRecord, field)                                                \
  }
#define KVR_UINT32_FIELD(field, help)                                                             \
  {                                                                                               \
    .name = KVR_DESCRIBED(#field, help), .type = "UInt32", .flags = kPropertyFlags,               \
    .getter = KVR_PROC(GetUInt32Field), .setter = KVR_PROC(SetUInt32Field),                       \
    .param = offsetof(ZipFileInfoKVRRecord, field)                                                \
  }

PropertyDefinition kProperties[] = {
    // Standard accessors: the host reads and writes the fields.
    KVR_INTEGER_FIELD(Second, "Seconds, 0 to 59; the zip date keeps even seconds only (31 is written as 30)."),
    KVR_INTEGER_FIELD(Minute, "Minutes, 0 to 59."),
    KVR_INTEGER_FIELD(Hour, "Hours, 0 to 23."),
    KVR_INTEGER_FIELD(Day, "Day of the month, 1 to 31."),
    KVR_INTEGER_FIELD(Month, "Month counted from 0: 0 is January, 11 is December (one less than `Date.Month`)."),
    KVR_INTEGER_FIELD(Year, "The full year, 1980 to 2107."),
    // Routine accessors on the 32-bit fields.
    KVR_UINT32_FIELD(DosDate,
                     "The date and time as one MS-DOS value (date in the high 16 bits, time in the low 16 bits); "
                     "when not 0 it is used instead of the fields above. `SetDate` sets it to 0."),
    KVR_UINT32_FIELD(InternalFileAttributes, "The entry's internal attributes (bit 0: the data is text). Deflated "
                                             "entries whose data looks like text get bit 0 when they are closed."),
    KVR_UINT32_FIELD(ExternalFileAttributes,
                     "The entry's external attributes as the system that made it reads them: the MS-DOS attribute "
                     "bits in the low byte (&h10 folder, &h20 archive), and for entries made on Unix (versionMadeBy "
                     "of `ZipKVR.CreateFile` naming Unix) the file's mode in the high 16 bits."),
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(SetDate),
     .declaration = KVR_DESCRIBED("SetDate(d as date)",
                                  "Sets `Second`, `Minute`, `Hour`, `Day`, `Month` and `Year` from a `Date` "
                                  "(`Month` becomes one less than the date's) and sets `DosDate` to 0. The "
                                  "attributes are left as they are.\n"
                                  "@param d The date and time, as local time.\n"
                                  "@raises NilObjectException \"date is nil or invalid\" when d is nil or its fields "
                                  "cannot be read; nothing is changed then."),
     .flags = kMethodFlags},
};

#undef KVR_INTEGER_FIELD
#undef KVR_UINT32_FIELD

}  // namespace

ClassDefinition ZipFileInfoKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("ZipFileInfoKVR",
                          "The date, time and file attributes of a new archive entry, for `ZipKVR.CreateFile`.\n"
                          "\n"
                          "Create one with New, set its date with `SetDate` or field by field, set the attributes "
                          "when they matter, and pass it to `ZipKVR.CreateFile`; one object can serve many "
                          "entries. A new object, like a nil one, dates an entry 1 January 1980, 00:00.\n"
                          "\n"
                          "The date is stored in the entry as an MS-DOS date: local time, years 1980 to 2107, "
                          "seconds in steps of two. `DosDate`, when not 0, gives that value directly and the "
                          "calendar fields are not used.\n"
                          "@example\n"
                          "Dim info As New ZipFileInfoKVR\n"
                          "Dim d As New Date(2024, 3, 15, 13, 45, 30)\n"
                          "info.SetDate(d)                        // Month becomes 2: it counts from 0\n"
                          "info.ExternalFileAttributes = &h20     // the Windows \"archive\" attribute\n"
                          "Dim zip As New ZipKVR(SpecialFolder.Documents.Child(\"dated.zip\"), "
                          "ZipKVR.AppendStatusCreate)\n"
                          "zip.CreateFile(\"dated.txt\", info)\n"
                          "zip.Write(\"dated 15 March 2024, 13:45:30\")\n"
                          "zip.CloseFile\n"
                          "zip.Close\n"
                          "@see ZipKVR, UnZipFileInfoKVR"),
    .dataSize = sizeof(ZipFileInfoKVRRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<ZipFileInfoKVRClass>),
    .properties = kProperties,
    .propertyCount = sizeof kProperties / sizeof kProperties[0],
    .methods = kMethods,
    .methodCount = sizeof kMethods / sizeof kMethods[0],
    .flags = kClassFlags,
};

namespace zipwrite {

zip_fileinfo ReadEntryInfo(HostObject info) noexcept {
  zip_fileinfo z{};
  if (!info) return z;
  const ZipFileInfoKVRRecord* r = RecordOf(info);
  z.tmz_date.tm_sec = static_cast<int>(static_cast<uint32_t>(r->Second));
  z.tmz_date.tm_min = static_cast<int>(static_cast<uint32_t>(r->Minute));
  z.tmz_date.tm_hour = static_cast<int>(static_cast<uint32_t>(r->Hour));
  z.tmz_date.tm_mday = static_cast<int>(static_cast<uint32_t>(r->Day));
  z.tmz_date.tm_mon = static_cast<int>(static_cast<uint32_t>(r->Month));
  z.tmz_date.tm_year = static_cast<int>(static_cast<uint32_t>(r->Year));
  z.dosDate = r->DosDate;
  z.internal_fa = r->InternalFileAttributes;
  z.external_fa = r->ExternalFileAttributes;
  return z;
}

}  // namespace zipwrite


// UnZipFileInfoKVR: a snapshot of one archive entry's central-directory
// information, made by UnZipKVR.FileInfo. Its properties are stored values;
// nothing reads one back.

#include <cstddef>
#include <cstring>
#include <iterator>

#include "plugin/Dates.h"
#include "plugin/HostAPI.h"
#include "plugin/HostValues.h"
#include "plugin/Registry.h"
#include "zipread/EntryValues.h"

namespace {

// The host keeps this record inside each instance: the class definition passes its size as
// dataSize, and the property table reaches the fields by offsetof. Fields may therefore be
// reordered freely, but a field's type must agree with the type its table entry names, since that
// decides how many bytes an access moves. Date is the one field that owns something; the rest are
// plain numbers.
struct UnZipFileInfoKVRRecord {
  uint64_t CompressedSize;          // bytes of the entry's stored data (zip64 value when present)
  uint64_t UncompressedSize;        // bytes of the entry's data (zip64 value when present)
  HostObject Date;                  // owned reference to the modification time as a host Date, or nil
  // MS-DOS time counts seconds in units of two within 5 bits, so the value is twice the stored
  // number: 15 gives 30, and the highest bit pattern, 31, gives 62.
  RBInteger Second;                 // 0 to 62, even
  RBInteger Minute;
  RBInteger Hour;
  RBInteger Day;                    // day of the month
  RBInteger Month;                  // from 0 (January) to 11, as the zip library gives it
  RBInteger Year;                   // full year
  uint32_t Version;                 // version made by
  uint32_t VersionNeeded;           // version needed to extract
  uint32_t Flag;                    // general-purpose bit flag
  uint32_t CompressionMethod;       // 0 stored, 8 deflated
  uint32_t DosDate;                 // DosDateTime as stored
  uint32_t CRC;                     // CRC-32 of the data as stored
  uint32_t SizeFilename;            // bytes of the name
  uint32_t SizeFileExtra;           // bytes of the central extra field
  uint32_t SizeFileComment;         // bytes of the entry comment
  uint32_t DiskNumStart;            // disk on which the entry starts
  uint32_t InternalFileAttributes;
  uint32_t ExternalFileAttributes;
};

// The class definition tells InstanceRecord whose data to look for. Callers use the result without
// a null test, so self must be an instance of this class.
UnZipFileInfoKVRRecord* RecordOf(HostObject self) noexcept {
  return plugin::InstanceRecord<UnZipFileInfoKVRRecord>(self, UnZipFileInfoKVRClass);
}

// One pair for every UInt32 property: the parameter is the field's offset.
uint32_t GetUInt32Field(HostObject self, RBInteger param) noexcept {
  // The field is known only by its byte offset, so memcpy moves its four bytes into a local of the
  // right type. Where HostObject and RBInteger take 8 bytes, Version lies at offset 72 and Flag at
  // 80; AccessorParam turns the host's param into that offset.
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const char*>(RecordOf(self)) + plugin::AccessorParam(param), sizeof value);
  return value;
}
// Writes exactly four bytes, so neighbouring fields keep their values. Nothing is recalculated:
// after a new DosDate, for example, Date and the split calendar fields still show the old time.
void SetUInt32Field(HostObject self, RBInteger param, uint32_t value) noexcept {
  std::memcpy(reinterpret_cast<char*>(RecordOf(self)) + plugin::AccessorParam(param), &value, sizeof value);
}

// The two sizes have their own accessors because the shared pair moves four bytes. A size of 5
// GiB, 5368709120, needs all 64 bits; its low 32 bits alone would read 1073741824. The param goes
// unused, as each function names its field.
uint64_t GetCompressedSize(HostObject self, RBInteger) noexcept { return RecordOf(self)->CompressedSize; }
void SetCompressedSize(HostObject self, RBInteger, uint64_t value) noexcept { RecordOf(self)->CompressedSize = value; }
uint64_t GetUncompressedSize(HostObject self, RBInteger) noexcept { return RecordOf(self)->UncompressedSize; }
void SetUncompressedSize(HostObject self, RBInteger, uint64_t value) noexcept {
  RecordOf(self)->UncompressedSize = value;
}

// Storing an empty reference lets go of the date the record owns, whether it came from
// MakeEntryInfo or was assigned later through the property. No other field holds a reference.
void Finalize(HostObject self) noexcept { plugin::StoreInSlot(&RecordOf(self)->Date, {}); }

// For fields the host can access itself, given a type name and an offset. The property name is the
// field name turned into text, so renaming a field in the record also renames the property that
// Xojo code uses.
#define KVR_PLAIN(field, typeName, help)                                                           \
  {.name = KVR_DESCRIBED(#field, help), .type = typeName, .flags = kPropertyFlags,                \
   .getter = KVR_STANDARD_ACCESSOR, .setter = KVR_STANDARD_ACCESSOR,                             \
   .param = offsetof(UnZipFileInfoKVRRecord, field)}
// For uint32_t fields alone: the type name is fixed and the accessor pair moves four bytes, so on
// a wider field it would reach just a part of the value.
#define KVR_UINT32(field, help)                                                                    \
  {.name = KVR_DESCRIBED(#field, help), .type = "UInt32", .flags = kPropertyFlags,                \
   .getter = KVR_PROC(GetUInt32Field), .setter = KVR_PROC(SetUInt32Field),                        \
   .param = offsetof(UnZipFileInfoKVRRecord, field)}

// The order here is independent of the record's layout, since each entry carries an offset or its
// own accessors. CompressedSize and UncompressedSize are written out because they need 64-bit
// accessors, which neither macro supplies.
PropertyDefinition kProperties[] = {
    KVR_PLAIN(Second, "integer", "Seconds of the entry's modification time, 0 to 58, always even."),
    KVR_PLAIN(Minute, "integer", "Minutes of the entry's modification time."),
    KVR_PLAIN(Hour, "integer", "Hours of the entry's modification time."),
    KVR_PLAIN(Day, "integer", "Day of the month of the entry's date."),
    KVR_PLAIN(Month, "integer", "Month of the entry's date counted from 0: 0 is January, 11 is December. An entry "
                                "without a date (DosDate 0) reads 4294967295."),
    KVR_PLAIN(Year, "integer", "The full year of the entry's date, 1980 to 2107."),
    KVR_UINT32(DosDate, "The entry's date and time as one MS-DOS value, as stored (date in the high 16 bits, time in "
                        "the low 16 bits)."),
    KVR_UINT32(InternalFileAttributes, "The entry's internal attributes (bit 0: the data is text)."),
    KVR_UINT32(ExternalFileAttributes, "The entry's external attributes: MS-DOS attribute bits in the low byte (&h10 "
                                       "folder), and for entries made on Unix the file's mode in the high 16 bits."),
    KVR_UINT32(Version, "The \"version made by\": the high byte names the system that made the entry (0 MS-DOS and "
                        "Windows, 3 Unix), the low byte the zip version (20 means 2.0)."),
    KVR_UINT32(VersionNeeded, "The zip version a reader needs to extract the entry (20 for deflate, 45 for zip64)."),
    KVR_UINT32(Flag, "The general-purpose flag bits: bit 0 (1) encrypted, bit 3 (8) sizes after the data, bit 11 "
                     "(2048) name and comment in UTF-8."),
    KVR_UINT32(CompressionMethod, "How the data is stored: 0 stored, 8 deflated (`UnZipKVR.MethodNone`, "
                                  "`UnZipKVR.MethodDeflated`). Other methods cannot be read."),
    KVR_UINT32(CRC, "The CRC-32 of the entry's uncompressed data, as stored."),
    {.name = KVR_DESCRIBED("CompressedSize", "The size of the entry's data as stored in the archive, in bytes (12 "
                                             "more than the deflated data for encrypted entries)."),
     .type = "UInt64",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetCompressedSize),
     .setter = KVR_PROC(SetCompressedSize)},
    {.name = KVR_DESCRIBED("UncompressedSize", "The size of the entry's data once decompressed, in bytes."),
     .type = "UInt64",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetUncompressedSize),
     .setter = KVR_PROC(SetUncompressedSize)},
    KVR_UINT32(SizeFilename, "The length of the entry's name in bytes."),
    KVR_UINT32(SizeFileExtra, "The length of the entry's extra field in the directory, in bytes."),
    KVR_UINT32(SizeFileComment, "The length of the entry's comment in bytes."),
    KVR_UINT32(DiskNumStart, "The number of the disk on which the entry starts (0 for archives in one file)."),
    KVR_PLAIN(Date, "Date", "The entry's modification time as a `Date`, in local time."),
};

#undef KVR_PLAIN
#undef KVR_UINT32

}  // namespace

// The initializer has to clear the record before anything else touches it: MakeEntryInfo and
// Finalize both store into Date and treat what is already there as a reference to let go of, so it
// must start as nil.
ClassDefinition UnZipFileInfoKVRClass = {
    .version = kDefinitionVersion,
    .name =
        KVR_DESCRIBED("UnZipFileInfoKVR",
                      "What the archive's directory says of one entry, from `UnZipKVR.FileInfo`.\n"
                      "\n"
                      "The object is a copy: it stays as it is when the reader moves on or is closed, and setting "
                      "its properties changes nothing in the archive. The date comes twice: as `Date` and split "
                      "into fields, with `Month` counted from 0.\n"
                      "@example\n"
                      "Dim unzip As New UnZipKVR(SpecialFolder.Documents.Child(\"example.zip\"))\n"
                      "Dim info As UnZipFileInfoKVR\n"
                      "If unzip.Handle <> 0 Then info = unzip.FileInfo  // nil for an archive without entries\n"
                      "If info <> Nil Then\n"
                      "  Dim text As String = unzip.FileName + \": \" + Str(info.UncompressedSize) + \" bytes, \" _\n"
                      "    + Str(info.CompressedSize) + \" compressed, changed \" + info.Date.SQLDateTime\n"
                      "  If (info.Flag And 1) = 1 Then text = text + \", encrypted\"\n"
                      "  MsgBox text\n"
                      "End If\n"
                      "unzip.Close\n"
                      "@see UnZipKVR, ZipFileInfoKVR"),
    .dataSize = sizeof(UnZipFileInfoKVRRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<UnZipFileInfoKVRClass>),
    .finalizer = KVR_PROC(Finalize),
    .properties = kProperties,
    .propertyCount = std::size(kProperties),
    .flags = kClassFlags,
};

namespace zipread {

// Builds the snapshot by creating an instance under the registered class name, which must stay the
// same text as in the definition above. When no instance can be made the caller gets nil;
// otherwise the new object is handed to the caller.
HostObject MakeEntryInfo(const unz_file_info64& info) noexcept {
  HostObject entry = hostapi::NewInstance("UnZipFileInfoKVR");
  if (!entry) return nullptr;
  UnZipFileInfoKVRRecord* r = RecordOf(entry);
  // The library declares these fields as uLong, which is 64 bits wide on some platforms. The zip
  // format stores them in at most 32 bits, so narrowing loses nothing.
  r->Version = static_cast<uint32_t>(info.version);
  r->VersionNeeded = static_cast<uint32_t>(info.version_needed);
  r->Flag = static_cast<uint32_t>(info.flag);
  r->CompressionMethod = static_cast<uint32_t>(info.compression_method);
  r->DosDate = static_cast<uint32_t>(info.dosDate);
  r->CRC = static_cast<uint32_t>(info.crc);
  // The sizes are copied without a cast because zip64 entries can exceed 32 bits.
  r->CompressedSize = info.compressed_size;
  r->UncompressedSize = info.uncompressed_size;
  r->SizeFilename = static_cast<uint32_t>(info.size_filename);
  r->SizeFileExtra = static_cast<uint32_t>(info.size_file_extra);
  r->SizeFileComment = static_cast<uint32_t>(info.size_file_comment);
  r->DiskNumStart = static_cast<uint32_t>(info.disk_num_start);
  r->InternalFileAttributes = static_cast<uint32_t>(info.internal_fa);
  r->ExternalFileAttributes = static_cast<uint32_t>(info.external_fa);
  // The calendar fields are unsigned in the library's record: a DosDate of 0
  // gives month 0 - 1, which is widened as 4294967295, not as -1.
  const tm_unz& t = info.tmu_date;
  // A DosDate of &h586F6C8F arrives here split up as 2024, month 2, day 15, 13:36:30, so Month
  // reads 2 for March. The fields hold the library's numbers, not values read back from Date.
  r->Second = static_cast<uint32_t>(t.tm_sec);
  r->Minute = static_cast<uint32_t>(t.tm_min);
  r->Hour = static_cast<uint32_t>(t.tm_hour);
  r->Day = static_cast<uint32_t>(t.tm_mday);
  r->Month = static_cast<uint32_t>(t.tm_mon);
  r->Year = static_cast<uint32_t>(t.tm_year);
  // The host date counts months from 1, hence the added 1: March goes in as 3, and the wrapped
  // month of a zero DosDate comes back round to 0. Adopt takes over the reference MakeHostDate
  // returns instead of adding another, and the record then owns it until Finalize.
  plugin::StoreInSlot(&r->Date, plugin::ObjectRef::Adopt(plugin::MakeHostDate(
                                    static_cast<uint32_t>(t.tm_year), static_cast<uint32_t>(t.tm_mon + 1u),
                                    static_cast<uint32_t>(t.tm_mday), static_cast<uint32_t>(t.tm_hour),
                                    static_cast<uint32_t>(t.tm_min), static_cast<uint32_t>(t.tm_sec))));
  return entry;
}

}  // namespace zipread


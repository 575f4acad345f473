// ZipKVR: writes a zip archive entry by entry through minizip. The
// constructor opens or creates the archive, CreateFile opens an entry, Write
// streams its bytes, CloseFile or CloseFileRaw finishes it and Close (or the
// finalizer) writes the central directory. Statuses go to Lasterror; nothing
// here raises a host exception. The shared method CompressFiles lives in
// CompressFiles.cpp.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libext/zipwrite_version.h"
#include "plugin/FolderItems.h"
#include "plugin/HeldHandle.h"
#include "plugin/HostValues.h"
#include "plugin/Registry.h"
#include "zipwrite/ArchiveWriter.h"
#include "zipwrite/CompressFiles.h"
#include "zipwrite/ZipFileInfoKVR.h"

namespace {

struct ZipKVRRecord {
  RBInteger Lasterror;  // status of the last operation: 0 or a negative minizip or zlib code
  plugin::HeldHandle<zipwrite::OpenArchive> archive;  // the archive this instance opened, and Handle
};

ZipKVRRecord* RecordOf(HostObject self) noexcept { return plugin::InstanceRecord<ZipKVRRecord>(self, ZipKVRClass); }

// Bytes minizip measures up to their first zero byte.
int64_t MeasuredLength(const plugin::HostBytes& b) noexcept {
  return b.data() ? static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(b.data()))) : 0;
}

// Finishes and closes the archive the instance holds, whatever Handle
// shows, and answers FinishArchive's status (-102 for none); Handle is 0
// afterwards.
int FinishHeldArchive(ZipKVRRecord* r, const char* comment) noexcept {
  zipwrite::OpenArchive held = r->archive.Take();
  return zipwrite::FinishArchive(&held, comment);
}

void Constructor(HostObject self, HostObject file, RBInteger append) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  // Opening again must not lose the archive still open, nor one detached.
  const bool shown = r->archive.Active() != nullptr;
  const int finished = FinishHeldArchive(r, nullptr);
  if (shown && finished != ZIP_OK) r->Lasterror = finished;
  const int mode = static_cast<int32_t>(append);
  // Other values would open an existing file and write over its start.
  if (mode < APPEND_STATUS_CREATE || mode > APPEND_STATUS_ADDINZIP) return;
  plugin::NativePath path(file);
  const char16_t* wide = path.Wide();
  if (!wide) return;
  r->archive.Hold(zipwrite::OpenArchiveFile(wide, mode, platform::PathKind::Wide));
}

void Destructor(HostObject self) noexcept { FinishHeldArchive(RecordOf(self), nullptr); }

// Strings handed to minizip in one piece must fit its 32-bit counts; larger
// ones go in pieces of this size.
constexpr int64_t kWritePiece = int64_t{1} << 30;

void Write(HostObject self, HostString data) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  zipFile zf = r->archive.Active();
  plugin::HostBytes bytes(data);
  // No bytes: a valid pointer with count 0, so the entry's CRC is kept
  // (zlib's crc32 answers 0 for a null buffer).
  static const unsigned char kNothing = 0;
  const uint8_t* p = bytes.data() ? bytes.data() : &kNothing;
  int64_t left = bytes.length();
  int result = zipWriteInFileInZip(zf, p, 0);
  while (result == ZIP_OK && left > 0) {
    const int64_t n = left < kWritePiece ? left : kWritePiece;
    result = zipWriteInFileInZip(zf, p, static_cast<unsigned>(n));
    p += n;
    left -= n;
  }
  r->Lasterror = result;
}

void CloseFile(HostObject self) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  r->Lasterror = zipCloseFileInZip(r->archive.Active());
}

void CloseFileRaw(HostObject self, RBInteger uncompressedSize, RBInteger crc32) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  r->Lasterror = zipCloseFileInZipRaw64(r->archive.Active(), static_cast<ZPOS64_T>(uncompressedSize),
                                        static_cast<uLong>(static_cast<uint32_t>(crc32)));
}

void Close(HostObject self, HostString globalComment) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  if (!r->archive.Active()) {
    FinishHeldArchive(r, nullptr);  // one detached by Handle = 0 is finished all the same
    r->Lasterror = ZIP_PARAMERROR;
    return;
  }
  plugin::HostBytes comment(globalComment);
  if (MeasuredLength(comment) > zipwrite::kMaxFieldLength) {
    // Refused, and the archive stays open for another Close.
    r->Lasterror = ZIP_PARAMERROR;
    return;
  }
  r->Lasterror = FinishHeldArchive(r, reinterpret_cast<const char*>(comment.data()));
}

// The common body of the four CreateFile overloads. `password` null means no
// encryption; otherwise its bytes up to the first zero are the password.
void CreateEntry(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw, RBInteger windowBits, RBInteger memLevel, RBInteger strategy, HostString password,
                 bool hasPassword, uint32_t crcForCrypting, uint32_t versionMadeBy, uint32_t flagBase) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  zipFile zf = r->archive.Active();
  if (!zf) {
    r->Lasterror = ZIP_PARAMERROR;
    return;
  }
  plugin::HostBytes name(filename), local(extraLocal), global(extraGlobal), note(comment);
  plugin::HostBytes secret(hasPassword ? password : nullptr);
  // Lengths that would not fit their 16-bit header fields are refused before
  // anything is written; an open entry stays open.
  const int64_t localLimit = zipwrite::kMaxFieldLength - (zip64 ? zipwrite::kLocalZip64ExtraLength : 0);
  if (MeasuredLength(name) > zipwrite::kMaxFieldLength || MeasuredLength(note) > zipwrite::kMaxFieldLength ||
      local.length() > localLimit ||
      global.length() > zipwrite::kMaxFieldLength - zipwrite::kCentralZip64ExtraLength) {
    r->Lasterror = ZIP_PARAMERROR;
    return;
  }
  const zip_fileinfo info = zipwrite::MakeEntryInfo(fileInfo);
  r->Lasterror = zipwrite::OpenEntry(
      r->archive.held, reinterpret_cast<const char*>(name.data()), info, local.data(), static_cast<uInt>(local.length()),
      global.data(), static_cast<uInt>(global.length()), reinterpret_cast<const char*>(note.data()),
      static_cast<int32_t>(method), static_cast<int32_t>(level), raw != 0, static_cast<int32_t>(windowBits),
      static_cast<int32_t>(memLevel), static_cast<int32_t>(strategy), reinterpret_cast<const char*>(secret.data()),
      crcForCrypting, versionMadeBy, flagBase, zip64 != 0);
}

void CreateFile1(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level,
                 RBBoolean zip64) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, 0, -MAX_WBITS,
              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, false, 0, 0, 0);
}

void CreateFile2(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, raw, -MAX_WBITS,
              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, false, 0, 0, 0);
}

void CreateFile3(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw, RBInteger windowBits, RBInteger memLevel, RBInteger strategy, HostString password,
                 uint32_t crcForCrypting) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, raw, windowBits,
              memLevel, strategy, password, true, crcForCrypting, 0, 0);
}

void CreateFile4(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw, RBInteger windowBits, RBInteger memLevel, RBInteger strategy, HostString password,
                 uint32_t crcForCrypting, uint32_t versionMadeBy, uint32_t flagBase) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, raw, windowBits,
              memLevel, strategy, password, true, crcForCrypting, versionMadeBy, flagBase);
}

// The two process-wide version settings, served as instance properties that
// ignore their instance.
RBInteger GetVersion64(HostObject, RBInteger) noexcept { return libext::gZipFileVersion64; }
void SetVersion64(HostObject, RBInteger, RBInteger value) noexcept {
  libext::gZipFileVersion64 = static_cast<int32_t>(value);
}
RBInteger GetVersion32(HostObject, RBInteger) noexcept { return libext::gZipFileVersion32; }
void SetVersion32(HostObject, RBInteger, RBInteger value) noexcept {
  libext::gZipFileVersion32 = static_cast<int32_t>(value);
}

PropertyDefinition kProperties[] = {
    {.name = KVR_DESCRIBED("Lasterror",
                           "Status of the last member that reports one: 0 (ZipOk) or a negative Zip... code."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(ZipKVRRecord, Lasterror)},
    {.name = KVR_DESCRIBED("Handle",
                           "The open archive as an integer; 0 when no archive is open. Setting 0 detaches the "
                           "archive."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(ZipKVRRecord, archive.Handle)},
    {.name = KVR_DESCRIBED("ZipFileVersion64",
                           "Version needed to extract written into the local headers of zip64 entries (process-wide; "
                           "default 45)."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetVersion64),
     .setter = KVR_PROC(SetVersion64)},
    {.name = KVR_DESCRIBED("ZipFileVersion32",
                           "Version needed to extract written into the local headers of other entries (process-wide; "
                           "default 20)."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetVersion32),
     .setter = KVR_PROC(SetVersion32)},
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(Constructor),
     .declaration = KVR_DESCRIBED("Constructor(file as folderitem, append as integer = 0)",
                                  "Opens the archive file: AppendStatusCreate makes a new file, "
                                  "AppendStatusCreateAfter appends an archive after the file's data, "
                                  "AppendStatusAddInZip adds entries to an existing archive. Handle is 0 when it "
                                  "fails."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Write),
     .declaration = KVR_DESCRIBED("Write(data as string)", "Appends the bytes of data to the open entry."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Close),
     .declaration = KVR_DESCRIBED("Close(GlobalComment as string=\"\")",
                                  "Closes an open entry, writes the central directory "
                                  "with the archive comment and closes the file."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CloseFile),
     .declaration = KVR_DESCRIBED("CloseFile",
                                  "Closes the open entry, writing its CRC-32 and "
                                  "sizes."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CloseFileRaw),
     .declaration = KVR_DESCRIBED("CloseFileRaw(UncompressedSize as integer, CRC32 as integer)",
                                  "Closes an entry opened with Raw = true, recording the uncompressed size and "
                                  "CRC-32 of the data it stands for."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile1),
     .declaration =
         KVR_DESCRIBED("CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string = \"\", "
                       "ExtraGlobal as string = \"\", Comment as String = \"\", CompressionMethod as integer = 8, "
                       "Level as Integer = 9, Zip64 as boolean = false)",
                       "Starts a new entry: name, date and attributes (FileInfo may be nil), extra "
                       "fields, comment, method (0 stored, 8 deflated), level 0 to 9; Zip64 for entries "
                       "of 4 GiB or more."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile2),
     .declaration =
         KVR_DESCRIBED("CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
                       "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
                       "Zip64 as boolean, Raw as boolean)",
                       "As above; Raw = true takes already-compressed data, closed with CloseFileRaw."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile3),
     .declaration =
         KVR_DESCRIBED("CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
                       "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
                       "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
                       "Strategy as integer, Password as string, crcForCtypting as UInt32)",
                       "As above, with deflate's window bits, memory level and strategy, and traditional "
                       "encryption with Password (crcForCtypting: the CRC-32 of the data, for the "
                       "encryption header)."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile4),
     .declaration =
         KVR_DESCRIBED("CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
                       "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
                       "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
                       "Strategy as integer, Password as string, crcForCtypting as UInt32, versionMadeBy as UInt32, "
                       "flagBase as UInt32)",
                       "As above, with the version made by and the general-purpose flag bits to start "
                       "from (bit 11: UTF-8 names)."),
     .flags = kMethodFlags},
};

ConstantDefinition kConstants[] = {
    {.declaration = KVR_DESCRIBED("AppendStatusCreate=0", "Constructor mode: create a new archive file.")},
    {.declaration = KVR_DESCRIBED("AppendStatusCreateAfter=1",
                                  "Constructor mode: append an archive after the data of an existing file.")},
    {.declaration = KVR_DESCRIBED("AppendStatusAddInZip=2", "Constructor mode: add entries to an existing archive.")},
    {.declaration = KVR_DESCRIBED("ZipOk=0", "Status: success.")},
    {.declaration = KVR_DESCRIBED("ZipParameterError=-102", "Status: no archive or entry open, or a bad argument.")},
    {.declaration = KVR_DESCRIBED("ZipBadZipFile=-103",
                                  "Status: the archive is not a valid zip file, or an entry needs zip64.")},
    {.declaration = KVR_DESCRIBED("ZipInternalError=-104", "Status: memory could not be allocated.")},
    KVR_COMPRESSION_CONSTANTS,
};

MethodDefinition kSharedMethods[] = {
    {.function = KVR_PROC(zipwrite::CompressFiles),
     .declaration =
         KVR_DESCRIBED("CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
                       "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
                       "byref ErrorMessage as string) as Integer",
                       "Compresses the named files of SourceFolder into ZipFile in one call; returns 0 or "
                       "a status, with the last message in ErrorMessage."),
     .flags = kMethodFlags},
};

}  // namespace

ClassDefinition ZipKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("ZipKVR",
                          "Writes a zip archive entry by entry: create an entry, write its data, close it; Close "
                          "writes the central directory."),
    .dataSize = sizeof(ZipKVRRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<ZipKVRClass>),
    .finalizer = KVR_PROC(Destructor),
    .properties = kProperties,
    .propertyCount = sizeof kProperties / sizeof kProperties[0],
    .methods = kMethods,
    .methodCount = sizeof kMethods / sizeof kMethods[0],
    .constants = kConstants,
    .constantCount = sizeof kConstants / sizeof kConstants[0],
    .flags = kClassFlags,
    .sharedMethods = kSharedMethods,
    .sharedMethodCount = sizeof kSharedMethods / sizeof kSharedMethods[0],
};

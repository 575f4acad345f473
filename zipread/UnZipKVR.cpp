// UnZipKVR: read access to a zip archive held in a file, in a file at a byte
// offset, in a string or in a MemoryBlock. Nearly every member is one call of
// minizip's reading interface: it takes the handle from the instance, turns
// host values into bytes and back, and stores the library's status in
// Lasterror. Archive text (names, comments, data, extra fields) crosses as
// raw bytes; what goes back to Xojo code is tagged 0xFFFF (no known
// encoding), which makes pure ASCII an ASCII string.

#include "zipread/UnZipKVR.h"

#include <cstring>
#include <iterator>

#include "platform/Platform.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "plugin/HostValues.h"
#include "plugin/Registry.h"
#include "zipread/ArchiveSources.h"
#include "zipread/EntryValues.h"

namespace zipread {

UnZipKVRRecord* ReaderRecord(HostObject self) noexcept {
  return plugin::InstanceRecord<UnZipKVRRecord>(self, UnZipKVRClass);
}

TerminatedBytes::TerminatedBytes(HostString s) noexcept {
  if (!s) return;
  plugin::HostBytes bytes(s);
  if (!bytes.data() || bytes.length() <= 0) return;
  const void* zero = std::memchr(bytes.data(), 0, static_cast<size_t>(bytes.length()));
  const int64_t length = zero ? static_cast<const uint8_t*>(zero) - bytes.data() : bytes.length();
  copy_ = static_cast<char*>(platform::HeapAllocZeroed(length + 1));
  if (copy_) std::memcpy(copy_, bytes.data(), static_cast<size_t>(length));
  text_ = copy_;
}

TerminatedBytes::~TerminatedBytes() { platform::HeapFree(copy_); }

}  // namespace zipread

namespace {

using zipread::ReaderRecord;
using zipread::UnZipKVRRecord;

constexpr int kStatusParameterError = UNZ_PARAMERROR;

// Closes whatever archive the record holds, whatever Handle shows, and
// answers unzClose's status (-102 for none); Handle is 0 afterwards.
int ReleaseArchive(UnZipKVRRecord* r) noexcept {
  const int status = unzClose(r->archive.Take());
  libext::FreeArchiveTap(r->tap);
  r->tap = nullptr;
  r->entry = {};
  return status;
}

// Keeps a freshly opened archive (or none) as the record's archive.
void Attach(UnZipKVRRecord* r, unzFile file, libext::ArchiveTap* tap) noexcept {
  ReleaseArchive(r);
  r->archive.Hold(file);
  r->tap = tap;
}

void Store(UnZipKVRRecord* r, int status) noexcept { r->Lasterror = status; }

HostString ArchiveText(const void* bytes, int64_t length) noexcept {
  return plugin::MakeHostString(bytes, length, kEncodingUnknown);
}

// --- Opening and closing ----------------------------------------------------

void ConstructFromFile(HostObject self, HostObject file) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  ReleaseArchive(r);
  if (!file) return;
  plugin::NativePath path(file);
  const char16_t* wide = path.Wide();
  if (!wide) return;
  zlib_filefunc64_def functions{};
  platform::FillArchiveFileFunctions(&functions, platform::PathKind::Wide);
  libext::ArchiveTap* tap = nullptr;
  unzFile archive = libext::OpenArchive(wide, nullptr, &functions, &tap);
  Attach(r, archive, tap);
}

// Opens the archive held by `source` (a FolderItem, string or MemoryBlock)
// through one of the source tables; a nil source raises NilObjectException
// with `nilMessage` and leaves Handle 0.
void ConstructFromSource(HostObject self, const void* source, const zlib_filefunc_def* table,
                         const char* nilMessage) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  ReleaseArchive(r);
  if (!source) {
    plugin::RaiseHostException("NilObjectException", nilMessage);
    return;
  }
  libext::ArchiveTap* tap = nullptr;
  unzFile archive = libext::OpenArchive(source, table, nullptr, &tap);
  Attach(r, archive, tap);
}

void ConstructFromFileAtOffset(HostObject self, HostObject file, RBInteger offset) noexcept {
  zipread::PendingArchiveOffset = offset;
  ConstructFromSource(self, file, &zipread::OffsetFileSourceFunctions, "file is nil.");
}

void ConstructFromString(HostObject self, HostString data) noexcept {
  ConstructFromSource(self, data, &zipread::StringSourceFunctions, "Data is empty.");
}

void ConstructFromMemoryBlock(HostObject self, HostObject data) noexcept {
  ConstructFromSource(self, data, &zipread::MemoryBlockSourceFunctions, "Data is empty.");
}

// The status is unzClose's on the handle Xojo code sees (-102 for none); an
// archive detached by writing 0 to Handle is closed all the same.
void Close(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  const bool shown = r->archive.Active() != nullptr;
  const int status = ReleaseArchive(r);
  Store(r, shown ? status : UNZ_PARAMERROR);
}

void Finalize(HostObject self) noexcept { ReleaseArchive(ReaderRecord(self)); }

// --- The current entry ------------------------------------------------------

HostObject FileInfo(HostObject self) noexcept {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(ReaderRecord(self)->archive.Active(), &info, nullptr, 0, nullptr, 0, nullptr, 0) !=
      UNZ_OK)
    return nullptr;
  return zipread::MakeEntryInfo(info);
}

HostString FileName(HostObject self) noexcept {
  unzFile file = ReaderRecord(self)->archive.Active();
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return nullptr;
  const int64_t length = static_cast<int64_t>(info.size_filename);
  auto* name = static_cast<char*>(platform::HeapAllocZeroed(length));
  if (!name) return nullptr;
  HostString result = nullptr;
  if (unzGetCurrentFileInfo64(file, nullptr, name, static_cast<uLong>(length), nullptr, 0, nullptr, 0) == UNZ_OK)
    result = ArchiveText(name, length);
  platform::HeapFree(name);
  return result;
}

HostObject GetFilePosition(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  unz64_file_pos place{};
  const int status = unzGetFilePos64(r->archive.Active(), &place);
  Store(r, status);
  return status == UNZ_OK ? zipread::MakeEntryPosition(place) : nullptr;
}

void SetFilePosition(HostObject self, HostObject position) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  const unz64_file_pos place = zipread::ReadEntryPosition(position);
  Store(r, unzGoToFilePos64(r->archive.Active(), &place));
}

void LocateFile(HostObject self, HostString filename, RBInteger caseSensitive) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  zipread::TerminatedBytes name(filename);
  Store(r, libext::LocateArchiveEntry(r->archive.Active(), name.get(), static_cast<int32_t>(caseSensitive)));
}

uint64_t GetOffset(HostObject self) noexcept { return unzGetOffset64(ReaderRecord(self)->archive.Active()); }

void SetOffset(HostObject self, uint64_t offset) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  Store(r, unzSetOffset64(r->archive.Active(), offset));
}

void GoToFirstFile(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  Store(r, unzGoToFirstFile(r->archive.Active()));
}

void GoToNextFile(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  Store(r, unzGoToNextFile(r->archive.Active()));
}

// --- The archive ------------------------------------------------------------

HostString Comment(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  unzFile file = r->archive.Active();
  unz_global_info64 global{};
  const int status = unzGetGlobalInfo64(file, &global);
  Store(r, status);
  if (status != UNZ_OK) return nullptr;
  const auto size = static_cast<int64_t>(global.size_comment);
  auto* comment = static_cast<char*>(platform::HeapAllocZeroed(size));
  if (!comment) return nullptr;
  HostString result = nullptr;
  const int n = unzGetGlobalComment(file, comment, static_cast<uLong>(size));
  if (n > 0) {
    Store(r, UNZ_OK);
    result = ArchiveText(comment, n);
  }
  platform::HeapFree(comment);
  return result;
}

uint32_t CommentSize(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  unz_global_info64 global{};
  const int status = unzGetGlobalInfo64(r->archive.Active(), &global);
  Store(r, status);
  return status == UNZ_OK ? static_cast<uint32_t>(global.size_comment) : 0;
}

uint64_t Count(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  unz_global_info64 global{};
  const int status = unzGetGlobalInfo64(r->archive.Active(), &global);
  Store(r, status);
  return status == UNZ_OK ? global.number_entry : 0;
}

uint64_t Position2(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  return static_cast<uint64_t>(static_cast<int64_t>(libext::ArchiveStreamPosition(r->archive.Active(), r->tap)));
}

// --- The open entry ---------------------------------------------------------

int OpenEntry(UnZipKVRRecord* r, int* method, int* level, int raw, HostString password) noexcept {
  zipread::TerminatedBytes secret(password);
  return libext::OpenArchiveEntry(r->archive.Active(), r->tap, &r->entry, method, level, raw,
                                  secret.empty() ? nullptr : secret.get());
}

void OpenCurrentFile(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  Store(r, OpenEntry(r, nullptr, nullptr, 0, nullptr));
}

void OpenCurrentFileWithPassword(HostObject self, HostString password) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  Store(r, OpenEntry(r, nullptr, nullptr, 0, password));
}

void OpenCurrentFileWithMethod(UnZipKVRRecord* r, RBInteger* method, RBInteger* level, RBBoolean raw,
                               HostString password) noexcept {
  int m = method ? static_cast<int32_t>(*method) : 0;
  int l = level ? static_cast<int32_t>(*level) : 0;
  const int status = OpenEntry(r, &m, &l, raw ? 1 : 0, password);
  if (method) *method = m;
  if (level) *level = l;
  Store(r, status);
}

void OpenCurrentFileRaw(HostObject self, RBInteger* method, RBInteger* level, RBBoolean raw) noexcept {
  OpenCurrentFileWithMethod(ReaderRecord(self), method, level, raw, nullptr);
}

void OpenCurrentFileRawWithPassword(HostObject self, RBInteger* method, RBInteger* level, RBBoolean raw,
                                    HostString password) noexcept {
  OpenCurrentFileWithMethod(ReaderRecord(self), method, level, raw, password);
}

void CloseCurrentFile(HostObject self) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  unzFile file = r->archive.Active();
  Store(r, file ? libext::CloseArchiveEntry(file, &r->entry) : kStatusParameterError);
}

// Reads at most 0x7FFFFFFF bytes at a time: minizip returns its count as an
// int, and a host string holds no more.
HostString ReadCurrentFile(HostObject self, RBInteger size) noexcept {
  UnZipKVRRecord* r = ReaderRecord(self);
  if (size <= 0) return nullptr;
  uint32_t request = static_cast<uint32_t>(size);
  if (request > 0x7FFFFFFFu) request = 0x7FFFFFFFu;
  if (request == 0) return nullptr;
  auto* buffer = static_cast<char*>(platform::HeapAllocZeroed(request));
  if (!buffer) return nullptr;
  HostString result = nullptr;
  unzFile file = r->archive.Active();
  const int n = file ? libext::ReadArchiveEntry(file, &r->entry, buffer, request) : kStatusParameterError;
  if (n > 0) {
    Store(r, UNZ_OK);
    result = ArchiveText(buffer, n);
  }
  platform::HeapFree(buffer);
  return result;
}

uint64_t Position(HostObject self) noexcept { return unztell64(ReaderRecord(self)->archive.Active()); }

RBInteger EndOfFile(HostObject self) noexcept { return unzeof(ReaderRecord(self)->archive.Active()); }

HostString GetLocalExtrafield(HostObject self) noexcept {
  unzFile file = ReaderRecord(self)->archive.Active();
  const int size = unzGetLocalExtrafield(file, nullptr, 0);
  if (size <= 0) return nullptr;
  auto* extra = static_cast<char*>(platform::HeapAllocZeroed(size));
  if (!extra) return nullptr;
  HostString result = nullptr;
  const int n = unzGetLocalExtrafield(file, extra, static_cast<unsigned>(size));
  if (n > 0) result = ArchiveText(extra, n);
  platform::HeapFree(extra);
  return result;
}

// --- Shared -----------------------------------------------------------------

RBInteger CompareFileNames(HostString filename1, HostString filename2, RBInteger caseSensitive) noexcept {
  zipread::TerminatedBytes a(filename1);
  zipread::TerminatedBytes b(filename2);
  return libext::CompareArchiveNames(a.get(), b.get(), static_cast<int32_t>(caseSensitive));
}

// --- Registration -----------------------------------------------------------

PropertyDefinition kProperties[] = {
    {.name = KVR_DESCRIBED("Lasterror",
                           "Status of the last member that reports one: 0 (UnzipOk) or a negative Unzip... code."),
     .type = "integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(UnZipKVRRecord, Lasterror)},
    {.name = KVR_DESCRIBED("Handle",
                           "The open archive as an integer; 0 when no archive is open. Setting 0 detaches the "
                           "archive."),
     .type = "integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(UnZipKVRRecord, archive.Handle)},
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(FileInfo),
     .declaration = KVR_DESCRIBED("FileInfo as UnZipFileInfoKVR", "Information on the current entry, or nil."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(FileName),
     .declaration = KVR_DESCRIBED("FileName as string",
                                  "The current entry's name, as stored (bytes, no "
                                  "conversion)."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GetFilePosition),
     .setterFunction = KVR_PROC(SetFilePosition),
     .declaration = KVR_DESCRIBED("FilePosition as UnZipFilePositionKVR",
                                  "The current entry's place in the directory; set it to return there."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(LocateFile),
     .declaration = KVR_DESCRIBED("LocateFile(filename as string, CaseSensitive as integer)",
                                  "Makes the entry named filename current; CaseSensitive 0 compares without regard "
                                  "to ASCII case."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Comment),
     .declaration = KVR_DESCRIBED("Comment as string", "The archive comment."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CommentSize),
     .declaration = KVR_DESCRIBED("CommentSize as UInt32", "The length of the archive comment in bytes."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Count),
     .declaration = KVR_DESCRIBED("Count as UInt64", "The number of entries."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromFile),
     .declaration = KVR_DESCRIBED("Constructor(file as folderitem)",
                                  "Opens an archive file; Handle is 0 when "
                                  "it cannot be opened."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromFileAtOffset),
     .declaration = KVR_DESCRIBED("Constructor(file as folderitem, Offset as integer)",
                                  "Opens an archive that starts Offset bytes into the file."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromString),
     .declaration = KVR_DESCRIBED("Constructor(data as string)", "Opens an archive held in a string."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromMemoryBlock),
     .declaration = KVR_DESCRIBED("Constructor(data as memoryblock)", "Opens an archive held in a MemoryBlock."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Close),
     .declaration = KVR_DESCRIBED("Close", "Closes an open entry and the archive."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GoToFirstFile),
     .declaration = KVR_DESCRIBED("GoToFirstFile", "Makes the first entry current."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GoToNextFile),
     .declaration = KVR_DESCRIBED("GoToNextFile",
                                  "Makes the next entry current; Lasterror is "
                                  "UnzipEndOfListError after the last."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CloseCurrentFile),
     .declaration = KVR_DESCRIBED("CloseCurrentFile",
                                  "Closes the open entry; Lasterror is "
                                  "UnzipCRCError when its data did not match "
                                  "its CRC-32."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Position),
     .declaration = KVR_DESCRIBED("Position as UInt64",
                                  "The number of uncompressed bytes read so far from "
                                  "the open entry."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Position2),
     .declaration = KVR_DESCRIBED("Position2 as UInt64", "The archive stream's current byte position."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(EndOfFile),
     .declaration = KVR_DESCRIBED("EOF as integer",
                                  "1 when the open entry's data has all been read, "
                                  "0 before."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ReadCurrentFile),
     .declaration = KVR_DESCRIBED("ReadCurrentFile(size as integer) as string",
                                  "Reads up to size bytes of the open entry's data; empty at the end."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GetOffset),
     .setterFunction = KVR_PROC(SetOffset),
     .declaration = KVR_DESCRIBED("Offset as UInt64",
                                  "The current entry's central-directory offset; set it to make that entry current."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFile),
     .declaration = KVR_DESCRIBED("OpenCurrentFile", "Opens the current entry for reading."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFileWithPassword),
     .declaration = KVR_DESCRIBED("OpenCurrentFile(password as string)",
                                  "Opens the current entry for reading, decrypting with password."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFileRaw),
     .declaration = KVR_DESCRIBED("OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean)",
                                  "Opens the current entry; raw = true delivers the stored bytes undecompressed. "
                                  "method and level receive the entry's values."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFileRawWithPassword),
     .declaration = KVR_DESCRIBED(
         "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean, password as string)",
         "As above, decrypting with password."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GetLocalExtrafield),
     .declaration = KVR_DESCRIBED("GetLocalExtrafield as string", "The open entry's local extra field."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zipread::ExtractFiles),
     .declaration =
         KVR_DESCRIBED("ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as "
                       "Boolean = false, Password as String = \"\", byref ErrorMessage as String) as boolean",
                       "Extracts every entry into DestFolder (never outside it), with or without the "
                       "entries' folders; true on success, otherwise the last message in ErrorMessage."),
     .flags = kMethodFlags},
};

ConstantDefinition kConstants[] = {
    {.declaration = KVR_DESCRIBED("UnzipOk=0", "Status: success.")},
    {.declaration = KVR_DESCRIBED("UnzipEndOfListError=-100", "Status: no further entry, or no current entry.")},
    {.declaration =
         KVR_DESCRIBED("UnzipParameterError=-102", "Status: no archive or entry open, or a bad argument.")},
    {.declaration = KVR_DESCRIBED("UnzipBadUnZipFile=-103",
                                  "Status: a header is not where or what it should be, or the method is not "
                                  "supported.")},
    {.declaration =
         KVR_DESCRIBED("UnzipInternalError=-104",
                       "Status: memory could not be allocated, or the encryption header could not be read.")},
    {.declaration = KVR_DESCRIBED("UnzipCRCError=-105", "Status: the entry's data does not match its CRC-32.")},
    KVR_COMPRESSION_CONSTANTS,
};

MethodDefinition kSharedMethods[] = {
    {.function = KVR_PROC(CompareFileNames),
     .declaration = KVR_DESCRIBED(
         "CompareFileNames(filename1 as string, filename2 as string, CaseSensitive as integer) as integer",
         "Compares two entry names as LocateFile does: -1, 0 or 1."),
     .flags = kMethodFlags},
};

}  // namespace

ClassDefinition UnZipKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("UnZipKVR",
                          "Reads a zip archive from a file, a file at an offset, a string or a MemoryBlock: walks "
                          "its entries, reads their data (decompressed or raw, with or without a password) and "
                          "extracts everything in one call."),
    .dataSize = sizeof(UnZipKVRRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<UnZipKVRClass>),
    .finalizer = KVR_PROC(Finalize),
    .properties = kProperties,
    .propertyCount = std::size(kProperties),
    .methods = kMethods,
    .methodCount = std::size(kMethods),
    .constants = kConstants,
    .constantCount = std::size(kConstants),
    .flags = kClassFlags,
    .sharedMethods = kSharedMethods,
    .sharedMethodCount = std::size(kSharedMethods),
};

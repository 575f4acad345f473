// UnZipKVR: read access to a zip archive held in a file, in a file at a byte
// offset, in a string or in a MemoryBlock. Nearly every member is one call of
// minizip's reading interface: it takes the handle from the instance, turns
// host values into bytes and back, and stores the library's status in
// Lasterror. Archive text (names, comments, data, extra fields) crosses as
// raw bytes; what goes back to Xojo code is tagged 0xFFFF (no known
// encoding), which makes pure ASCII an ASCII string, except entry names the
// archive marks as UTF-8 (EntryNames.h).

#include "zipread/UnZipKVR.h"

#include <cstring>
#include <iterator>

#include "libext/whole_reads.h"
#include "platform/Platform.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "plugin/HostValues.h"
#include "plugin/Registry.h"
#include "plugin/Utf8.h"
#include "zipread/ArchiveSources.h"
#include "zipread/EntryNames.h"
#include "zipread/EntryValues.h"

// minizip's traditional decryption, for the password check at open.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wregister"
#define register
#include "crypt.h"
#undef register
#pragma GCC diagnostic pop

namespace zipread {

// Kept out of the unnamed namespace so that code in other sources which includes the header can
// reach the same record. Callers do not test the result: self must be an instance of UnZipKVR.
UnZipKVRRecord* RecordOf(HostObject self) noexcept {
  return plugin::InstanceRecord<UnZipKVRRecord>(self, UnZipKVRClass);
}

// Makes a C string of a host string for the library calls that take char pointers. A null or empty
// string returns early and leaves the members with their initial values, which is how a missing
// password or name is carried.
TerminatedBytes::TerminatedBytes(HostString s) noexcept {
  if (!s) return;
  plugin::HostBytes bytes(s);
  if (!bytes.data() || bytes.length() <= 0) return;
  // A C string ends at its first zero byte, so the copy is cut there as well: the seven bytes
  // "abc", zero, "def" give a length of 3. Without a zero byte the full length is used.
  const void* zero = std::memchr(bytes.data(), 0, static_cast<size_t>(bytes.length()));
  const int64_t length = zero ? static_cast<const uint8_t*>(zero) - bytes.data() : bytes.length();
  // One byte more than the text is allocated and zeroed, which supplies the terminator without
  // writing it. A copy is needed because the view of the host's bytes ends with this constructor,
  // while the text is used afterwards.
  copy_ = static_cast<char*>(platform::HeapAllocZeroed(length + 1));
  if (copy_) std::memcpy(copy_, bytes.data(), static_cast<size_t>(length));
  text_ = copy_;
}

// The text lives exactly as long as this object, so callers keep it in a local variable until the
// library call that uses the pointer has returned.
TerminatedBytes::~TerminatedBytes() { platform::HeapFree(copy_); }

namespace {

constexpr int kEncryptionHeaderSize = 12;
constexpr uLong kFlagEncrypted = 1;       // general-purpose bit 0
constexpr uLong kFlagDataDescriptor = 8;  // bit 3: sizes and CRC follow the data

// True when `password` opens the encrypted entry just opened: the last byte
// of its 12-byte encryption header, decrypted, is the check byte the writer
// put there (the CRC's high byte, or the time's high byte for entries whose
// CRC follows their data, whose writer did not know it yet). A wrong
// password fails this 255 times in 256; the CRC test at close catches the
// rest.
bool PasswordOpensEntry(unzFile file, libext::ArchiveTap* tap, const unz_file_info64& info, const char* password) {
  // For an encrypted entry opened with a password, minizip has already consumed the encryption
  // header, so this position is that of the first data byte. With data at 1050 the header occupies
  // bytes 1038 to 1049.
  const ZPOS64_T data = unzGetCurrentFileZStreamPos64(file);
  unsigned char header[kEncryptionHeaderSize];
  // The first test comes before the subtraction because the position is unsigned: 5 - 12 would
  // wrap to a huge offset. The header is read again through the tap because minizip does not hand
  // out the bytes it decrypted itself.
  if (data < kEncryptionHeaderSize || !libext::ReadArchiveBytes(tap, data - kEncryptionHeaderSize, header, sizeof header))
    return true;  // not readable here; the entry's own checks decide
  const z_crc_t* table = get_crc_table();
  unsigned long keys[3];
  // The three keys start from the password alone and then change with each decrypted byte, so this
  // must run once, just before the loop.
  init_keys(password, keys, table);
  int c = 0;
  // zdecode decrypts c in place and feeds the result back into the keys. All 12 bytes therefore
  // have to pass through in order, although just the last one is compared afterwards.
  for (unsigned char byte : header) {
    c = byte;
    zdecode(keys, table, c);
  }
  // With a CRC of &hA1B2C3D4 the expected byte is &hA1. If bit 3 is set and DosDate is &h586F6C8F,
  // it is &h6C, the high byte of the time in the low 16 bits.
  const unsigned check = (info.flag & kFlagDataDescriptor) ? (info.dosDate >> 8) & 0xFF : (info.crc >> 24) & 0xFF;
  return static_cast<unsigned>(c & 0xFF) == check;
}

}  // namespace

// The one path by which the OpenCurrentFile overloads open an entry. It first reads the entry's
// description to decide whether the password applies, then opens, then tests the password. If the
// description cannot be read, the password is passed on unchanged and the test is skipped. The
// result is a status, which the caller stores.
int OpenCurrentEntry(UnZipKVRRecord* r, int* method, int* level, int raw, const char* password,
                     const char* centralName, uLong centralLength) noexcept {
  unzFile file = r->archive.Active();
  unz_file_info64 info{};
  const bool described = libext::CurrentEntryInfo(file, &info) == UNZ_OK;
  // A password decrypts only what was encrypted: applied to a plain entry it
  // would turn good data into garbage.
  if (described && !(info.flag & kFlagEncrypted)) password = nullptr;
  // The record's entry state is filled here and is used again by ReadCurrentFile and
  // CloseCurrentFile, so all three must work on the same record.
  int err = libext::OpenArchiveEntry(file, r->tap, &r->entry, method, level, raw, password, centralName,
                                     centralLength);
  // The test needs an open entry, a password still in force, a readable description and a tap.
  // When one of these is lacking the open stands as the library reported it, and a wrong password
  // then shows while reading or at the closing CRC test.
  if (err == UNZ_OK && password && described && r->tap && !PasswordOpensEntry(file, r->tap, info, password)) {
    // The entry is closed again before the failure is reported, so that no entry stays open which
    // would deliver wrongly decrypted data. The status of this close is dropped in favour of the
    // wrong-password status.
    libext::CloseArchiveEntry(file, &r->entry);
    err = kStatusWrongPassword;
  }
  return err;
}

}  // namespace zipread

namespace {

using zipread::RecordOf;
using zipread::UnZipKVRRecord;

// The answer for calls that find no archive, given here without asking the library.
constexpr int kStatusParameterError = UNZ_PARAMERROR;

// Closes whatever archive the record holds, whatever Handle shows, and
// answers unzClose's status (-102 for none); Handle is 0 afterwards.
int ReleaseArchive(UnZipKVRRecord* r) noexcept {
  // Take empties the holder as it hands the handle over, so a second call has nothing to close and
  // unzClose answers -102 for the null handle. The archive is closed before its tap is freed, so
  // the tap outlives the last library call made on that handle.
  const int status = unzClose(r->archive.Take());
  libext::FreeArchiveTap(r->tap);
  // Cleared along with the entry state, because the record lives on: Finalize comes here again
  // after Close, and a constructor may put a new archive in the same record. Left in place, the
  // old tap would be freed twice.
  r->tap = nullptr;
  r->entry = {};
  return status;
}

// Keeps a freshly opened archive (or none) as the record's archive.
void Attach(UnZipKVRRecord* r, unzFile file, libext::ArchiveTap* tap) noexcept {
  // An archive still held would be lost if it were simply overwritten, so it is released first.
  // The constructors have already done so, which makes this a no-op for them in practice. The
  // handle and its tap must be stored as the pair that one OpenArchive call produced.
  ReleaseArchive(r);
  r->archive.Hold(file);
  r->tap = tap;
}

// Members that do not call this leave the previous status standing: FileInfo, FileName, Position,
// Position2, EndOfFile, GetLocalExtrafield, reading Offset, and the constructors. After one of
// those, Lasterror still speaks of an earlier call.
void Store(UnZipKVRRecord* r, int status) noexcept { r->Lasterror = status; }

// Used for comments, entry data and extra fields, none of which says what encoding it has.
// FileName builds its string itself, because a name can be marked as UTF-8.
HostString ArchiveText(const void* bytes, int64_t length) noexcept {
  return plugin::MakeHostString(bytes, length, kEncodingUnknown);
}

// --- Opening and closing ----------------------------------------------------

void ConstructFromFile(HostObject self, HostObject file) noexcept {
  // The old archive goes first, before the argument is looked at, so a failed call leaves the
  // reader with no archive rather than with the previous one. Unlike the constructors built on
  // ConstructFromSource, nil ends here quietly, with Handle 0.
  UnZipKVRRecord* r = RecordOf(self);
  ReleaseArchive(r);
  if (!file) return;
  // The path object stays in scope until OpenArchive has returned, since the wide pointer comes
  // from it. A path that has no wide form ends the call with no archive.
  plugin::NativePath path(file);
  const char16_t* wide = path.Wide();
  if (!wide) return;
  // A file on disk is opened through the 64-bit function table, so offsets beyond 4 GiB can be
  // reached. The other constructors fill the second argument instead, a table of the older
  // interface, and pass null for this one.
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
  // Shared by the offset, string and MemoryBlock constructors, which differ in the table that
  // knows how to read their source and in the text of the exception. The source goes to the
  // library in place of a file name; the table's functions interpret the pointer, so table and
  // source must belong together.
  UnZipKVRRecord* r = RecordOf(self);
  ReleaseArchive(r);
  if (!source) {
    // The return after raising is needed: without it the null source would go on to OpenArchive.
    plugin::RaiseHostException("NilObjectException", nilMessage);
    return;
  }
  // Starts as null so that a failed open which sets no tap leaves null for Attach to store, not an
  // undefined pointer that a later release would try to free.
  libext::ArchiveTap* tap = nullptr;
  unzFile archive = libext::OpenArchive(source, table, nullptr, &tap);
  Attach(r, archive, tap);
}

// minizip's open callback receives the source pointer and a mode but has no place for an offset,
// so the offset travels in a variable. It must be set before ConstructFromSource, which does the
// opening. With an offset of 4096, byte 0 of the archive is byte 4096 of the file.
void ConstructFromFileAtOffset(HostObject self, HostObject file, RBInteger offset) noexcept {
  zipread::PendingArchiveOffset = offset;
  ConstructFromSource(self, file, &zipread::OffsetFileSourceFunctions, "file is nil.");
}

// An empty Xojo string arrives as a null HostString and so takes the exception path, which is why
// the message speaks of empty data rather than nil.
void ConstructFromString(HostObject self, HostString data) noexcept {
  ConstructFromSource(self, data, &zipread::StringSourceFunctions, "Data is empty.");
}

// Null means that no block was given. A block of size 0 is an object like any other: it passes the
// null test, raises nothing, and is left for OpenArchive to refuse.
void ConstructFromMemoryBlock(HostObject self, HostObject data) noexcept {
  ConstructFromSource(self, data, &zipread::MemoryBlockSourceFunctions, "Data is empty.");
}

// The status is unzClose's on the handle Xojo code sees (-102 for none); an
// archive detached by writing 0 to Handle is closed all the same.
void Close(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  // This has to be read before the release, after which no handle is active any more. If Handle
  // was set to 0 by hand, the release may well succeed with 0, but Lasterror becomes -102. Calling
  // Close twice gives -102 the second time.
  const bool shown = r->archive.Active() != nullptr;
  const int status = ReleaseArchive(r);
  Store(r, shown ? status : UNZ_PARAMERROR);
}

// Covers objects that were not closed explicitly. After Close the record holds neither archive nor
// tap, so nothing is closed twice. The status is dropped, as the object is going away.
void Finalize(HostObject self) noexcept { ReleaseArchive(RecordOf(self)); }

// --- The current entry ------------------------------------------------------

HostObject FileInfo(HostObject self) noexcept {
  // The description is read from the archive on each call and copied into a new object, so two
  // calls on the same entry give two independent objects. Failure shows as nil alone; Lasterror is
  // not touched.
  unz_file_info64 info{};
  if (libext::CurrentEntryInfo(RecordOf(self)->archive.Active(), &info) != UNZ_OK) return nullptr;
  return zipread::MakeEntryInfo(info);
}

// The entry's name (its Unicode Path name when it has a valid one): UTF-8
// when it is marked so and holds more than ASCII, otherwise as any archive
// text.
HostString FileName(HostObject self) noexcept {
  // The description is fetched first because ReadEntryName needs it to read the name. Either step
  // failing returns an empty string and leaves Lasterror as it was.
  unzFile file = RecordOf(self)->archive.Active();
  unz_file_info64 info{};
  if (libext::CurrentEntryInfo(file, &info) != UNZ_OK) return nullptr;
  zipread::EntryName name{};
  if (zipread::ReadEntryName(file, info, &name) != UNZ_OK) return nullptr;
  // "readme.txt" is handed over without an encoding even when the entry has bit 11 set, and
  // becomes an ASCII string like any other ASCII text. A name holding an e with acute accent,
  // bytes &hC3 &hA9, keeps the UTF-8 tag, without which Xojo could not display it.
  const bool utf8 = name.utf8 && !plugin::IsAscii(name.bytes, static_cast<size_t>(name.length));
  HostString result = plugin::MakeHostString(name.bytes, name.length, utf8 ? kEncodingUTF8 : kEncodingUnknown);
  // Pairs with the successful ReadEntryName above and comes after the string has been made,
  // because the name's bytes belong to that structure.
  zipread::FreeEntryName(&name);
  return result;
}

// The status is stored before the object is made. Nil together with a Lasterror of 0 therefore
// means that the place was read but the host could not create the instance.
HostObject GetFilePosition(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  unz64_file_pos place{};
  const int status = unzGetFilePos64(r->archive.Active(), &place);
  Store(r, status);
  return status == UNZ_OK ? zipread::MakeEntryPosition(place) : nullptr;
}

// minizip restores both the header's offset and the entry's index, so GoToNextFile walks on
// correctly from here and stops at the true end of the list. If the move fails, minizip has no
// current entry until another move succeeds. Nil is turned into offset 0, index 0 and tried like
// any other place.
void SetFilePosition(HostObject self, HostObject position) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  const unz64_file_pos place = zipread::ReadEntryPosition(position);
  Store(r, unzGoToFilePos64(r->archive.Active(), &place));
}

// The search text ends at its first zero byte, as TerminatedBytes cuts it. The case argument is
// narrowed to 32 bits before the library sees it, so where integers have 64 bits just the low half
// counts. The text must live until the search returns, hence the local variable.
void LocateFile(HostObject self, HostString filename, RBInteger caseSensitive) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  zipread::TerminatedBytes name(filename);
  Store(r, libext::LocateArchiveEntry(r->archive.Active(), name.get(), static_cast<int32_t>(caseSensitive)));
}

// Reading gives no status. A result of 0 is the library's answer when there is no archive or no
// current entry, and Lasterror does not tell which.
uint64_t GetOffset(HostObject self) noexcept { return unzGetOffset64(RecordOf(self)->archive.Active()); }

// An offset carries no index, so minizip sets its entry counter to the number of entries. In an
// archive of 10 it becomes 10, and GoToNextFile compares 11 with 10, which never matches again.
// The walk therefore runs past the last entry and ends with -103 on bytes that are no central
// header.
void SetOffset(HostObject self, uint64_t offset) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  Store(r, unzSetOffset64(r->archive.Active(), offset));
}

// Also resets minizip's entry index to 0, so a walk started here ends properly with -100 even
// after an assignment to Offset had upset the count.
void GoToFirstFile(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  Store(r, unzGoToFirstFile(r->archive.Active()));
}

// The stored status is what ends a loop over the archive. Without a current entry, for instance
// after a failed jump, minizip answers -100 just as it does behind the last entry.
void GoToNextFile(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  Store(r, unzGoToNextFile(r->archive.Active()));
}

// --- The archive ------------------------------------------------------------

HostString Comment(HostObject self) noexcept {
  // Works in two steps, first the length and then the bytes. The first status is stored at once,
  // so an archive without a comment returns an empty string with Lasterror 0, while a missing
  // archive returns the same string with -102.
  UnZipKVRRecord* r = RecordOf(self);
  unzFile file = r->archive.Active();
  unz_global_info64 global{};
  const int status = unzGetGlobalInfo64(file, &global);
  Store(r, status);
  if (status != UNZ_OK) return nullptr;
  // The buffer is exactly as long as the comment, with no room for a terminator. That suffices
  // because the string is made from the returned count n and not by looking for a zero byte.
  const auto size = static_cast<int64_t>(global.size_comment);
  auto* comment = static_cast<char*>(platform::HeapAllocZeroed(size));
  if (!comment) return nullptr;
  HostString result = nullptr;
  const int n = unzGetGlobalComment(file, comment, static_cast<uLong>(size));
  if (n > 0) {
    Store(r, UNZ_OK);
    result = ArchiveText(comment, n);
  }
  // Reached on both outcomes of the read, so the buffer is freed whether or not a string was made
  // from it.
  platform::HeapFree(comment);
  return result;
}

// The zip format keeps this length in 16 bits, at most 65535, so the cast to 32 bits loses
// nothing. A result of 0 can mean no comment or no archive; Lasterror tells them apart.
uint32_t CommentSize(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  unz_global_info64 global{};
  const int status = unzGetGlobalInfo64(r->archive.Active(), &global);
  Store(r, status);
  return status == UNZ_OK ? static_cast<uint32_t>(global.size_comment) : 0;
}

// The number comes from the directory record that minizip read when it opened the archive, so
// asking is cheap and does not move the current entry. An empty archive and a missing one both
// give 0, with Lasterror 0 and -102.
uint64_t Count(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  unz_global_info64 global{};
  const int status = unzGetGlobalInfo64(r->archive.Active(), &global);
  Store(r, status);
  return status == UNZ_OK ? global.number_entry : 0;
}

// The conversion goes through a signed 64-bit value so that negative answers keep their sign bits:
// -102 becomes 18446744073709551514. Compared as unsigned, an error is thus larger than any real
// position.
uint64_t Position2(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  return static_cast<uint64_t>(static_cast<int64_t>(libext::ArchiveStreamPosition(r->archive.Active(), r->tap)));
}

// --- The open entry ---------------------------------------------------------

int OpenEntry(UnZipKVRRecord* r, int* method, int* level, int raw, HostString password) noexcept {
  // Holds the password as a C string until the open has finished. A null HostString, as the
  // overloads without a password pass, leaves it empty.
  zipread::TerminatedBytes secret(password);
  // An empty password must become a null pointer, because minizip takes any other pointer, even
  // one to an empty text, as a request to decrypt.
  return zipread::OpenCurrentEntry(r, method, level, raw, secret.empty() ? nullptr : secret.get());
}

// Plain reading: the null pointers say that nobody wants the method and level, and 0 asks for
// decompressed data.
void OpenCurrentFile(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  Store(r, OpenEntry(r, nullptr, nullptr, 0, nullptr));
}

// Differs from OpenCurrentFile in the password alone. It may be given for plain entries too, since
// OpenCurrentEntry drops it when the entry is not encrypted, so one password can serve a whole
// mixed archive.
void OpenCurrentFileWithPassword(HostObject self, HostString password) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  Store(r, OpenEntry(r, nullptr, nullptr, 0, password));
}

// Carries both overloads with byref parameters. The library writes its answers as int, while a
// Xojo integer may be 64 bits wide; writing straight through the caller's pointer would then
// change half of the variable. Hence the two locals and the copies back.
void OpenCurrentFileWithMethod(UnZipKVRRecord* r, RBInteger* method, RBInteger* level, RBBoolean raw,
                               HostString password) noexcept {
  // The locals start with the caller's own values. When the open fails before method and level are
  // known, the copies back return those values, cut to 32 bits, instead of undefined ones.
  int m = method ? static_cast<int32_t>(*method) : 0;
  int l = level ? static_cast<int32_t>(*level) : 0;
  const int status = OpenEntry(r, &m, &l, raw ? 1 : 0, password);
  if (method) *method = m;
  if (level) *level = l;
  Store(r, status);
}

// The raw flag matters when an entry is copied unchanged: the bytes come out still compressed, and
// method and level tell the writer how to label them.
void OpenCurrentFileRaw(HostObject self, RBInteger* method, RBInteger* level, RBBoolean raw) noexcept {
  OpenCurrentFileWithMethod(RecordOf(self), method, level, raw, nullptr);
}

// The same path as above, with the password handed on to OpenEntry.
void OpenCurrentFileRawWithPassword(HostObject self, RBInteger* method, RBInteger* level, RBBoolean raw,
                                    HostString password) noexcept {
  OpenCurrentFileWithMethod(RecordOf(self), method, level, raw, password);
}

// This status is where damaged data shows: ReadCurrentFile leaves Lasterror alone on errors, and
// the CRC comparison happens at closing. The entry state that opening filled is passed along so
// that it can be ended with the entry.
void CloseCurrentFile(HostObject self) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  unzFile file = r->archive.Active();
  Store(r, file ? libext::CloseArchiveEntry(file, &r->entry) : kStatusParameterError);
}

// Reads at most 0x7FFFFFFF bytes at a time: minizip returns its count as an
// int, and a host string holds no more.
HostString ReadCurrentFile(HostObject self, RBInteger size) noexcept {
  UnZipKVRRecord* r = RecordOf(self);
  // Tested on the full host integer, before the cast below would turn a negative size into a large
  // positive one: -1 would become 4294967295.
  if (size <= 0) return nullptr;
  // The limit also keeps the later casts to int within range: a size of 3000000000 still fits 32
  // unsigned bits and is then lowered to 2147483647.
  uint32_t request = static_cast<uint32_t>(size);
  if (request > 0x7FFFFFFFu) request = 0x7FFFFFFFu;
  // The cast keeps the low 32 bits, so where integers have 64 bits a positive size can still
  // arrive here as 0: 4294967296 does.
  if (request == 0) return nullptr;
  // The buffer belongs to scratch and goes with it at the end of the method, so no path has to
  // free it, and the string must be made from it before returning. If it cannot be obtained, the
  // result is an empty string.
  platform::Scratch scratch;
  auto* buffer = static_cast<char*>(scratch.Get(request));
  if (!buffer) return nullptr;
  HostString result = nullptr;
  unzFile file = r->archive.Active();
  // Starts as an error so that a missing archive, which skips the block below, ends like a failed
  // read: an empty string and an unchanged Lasterror.
  int n = kStatusParameterError;
  if (file) {
    // A request for all of an entry not yet read is decoded in one step.
    libext::WholeEntryReader whole;
    const uint64_t wholeSize = whole.WholeSize(file);
    // A size of 0 means that the one-step read does not apply. The entry must also fit the
    // request, because the buffer holds no more than that; this in turn keeps the cast to int in
    // range. An entry of 50000 bytes with a request of 65536 qualifies, one of 200000 does not. If
    // the one-step read fails, the ordinary read is tried in its place.
    if (wholeSize > 0 && wholeSize <= request && whole.Read(file, r->tap, buffer))
      n = static_cast<int>(wholeSize);
    else
      n = libext::ReadArchiveEntry(file, &r->entry, buffer, request);
  }
  // Both 0, the end of the data, and a negative status return an empty string and store nothing. A
  // reading loop therefore stops on either, and has to call CloseCurrentFile to learn which it
  // was.
  if (n > 0) {
    Store(r, UNZ_OK);
    result = ArchiveText(buffer, n);
  }
  return result;
}

// minizip answers with all bits set when no entry is open, which as an unsigned value is larger
// than any count. Nothing is stored in Lasterror.
uint64_t Position(HostObject self) noexcept { return unztell64(RecordOf(self)->archive.Active()); }

// The result has three outcomes, so compare it with 1 rather than with 0: the -102 for no open
// entry is not 0 either, and would pass for the end of the data.
RBInteger EndOfFile(HostObject self) noexcept { return unzeof(RecordOf(self)->archive.Active()); }

// Needs an open entry, not just a current one, because the local header is located when the entry
// is opened. Failures show as an empty string and leave Lasterror alone.
HostString GetLocalExtrafield(HostObject self) noexcept {
  unzFile file = RecordOf(self)->archive.Active();
  // Called with a null buffer, minizip returns the number of bytes to expect, or a negative
  // status. Both a negative answer and 0 end here, before anything is allocated.
  const int size = unzGetLocalExtrafield(file, nullptr, 0);
  if (size <= 0) return nullptr;
  auto* extra = static_cast<char*>(platform::HeapAllocZeroed(size));
  if (!extra) return nullptr;
  HostString result = nullptr;
  // The second call copies the bytes, and its own count sets the length of the string, so a failed
  // read gives an empty string and no zeroed buffer. The buffer is freed either way.
  const int n = unzGetLocalExtrafield(file, extra, static_cast<unsigned>(size));
  if (n > 0) result = ArchiveText(extra, n);
  platform::HeapFree(extra);
  return result;
}

// --- Shared -----------------------------------------------------------------

RBInteger CompareFileNames(HostString filename1, HostString filename2, RBInteger caseSensitive) noexcept {
  // Converted in the same way as the name in LocateFile, so both methods see the same text: names
  // that differ only behind a zero byte are equal here too. The case argument is cut to 32 bits as
  // well. No instance and no archive are involved.
  zipread::TerminatedBytes a(filename1);
  zipread::TerminatedBytes b(filename2);
  return libext::CompareArchiveNames(a.get(), b.get(), static_cast<int32_t>(caseSensitive));
}

// --- Registration -----------------------------------------------------------

// The password parameter of the OpenCurrentFile overloads that take one.
#define KVR_OPEN_ENTRY_PASSWORD                                                                                      \
    "@param password The password, as bytes up to the first zero byte; \"\" opens without one. It is used only "     \
    "when the entry is encrypted, and checked on opening against the entry's encryption header: a wrong one gives " \
    "`UnzipParameterError` (-102) and no data. One wrong password in 256 passes that check; its data then fails "   \
    "as a read error or as `UnzipCRCError` from `CloseCurrentFile`.\n"

// The method, level and raw parameters of overloads 3 and 4.
#define KVR_OPEN_ENTRY_METHOD                                                                                        \
    "@param method Receives the entry's compression method: 0 stored, 8 deflated.\n"                                 \
    "@param level Receives the level the entry's flags suggest: 9, 2 or 1 for the best, fast and fastest settings, " \
    "else 6.\n"                                                                                                      \
    "@param raw True delivers the entry's bytes as stored, without decompressing them (for copying an entry into "   \
    "another archive with `ZipKVR.CreateFile` and Raw = true).\n"

// What every OpenCurrentFile overload leaves in Lasterror.
#define KVR_OPEN_ENTRY_STATUS                                                                                        \
    "@lasterror 0 when the entry is open for reading. `UnzipEndOfListError` (-100) or `UnzipParameterError` (-102) " \
    "when there is no current entry or no archive, or the password is wrong; `UnzipBadUnZipFile` (-103) when the "\
    "entry's local header does "                                                                                     \
    "not match the directory, its data overlaps another entry's, or its method is not supported; "                   \
    "`UnzipInternalError` (-104) when memory runs out or the encryption header cannot be read.\n"                    \
    "@note An entry still open is closed first. Only one entry is open at a time.\n"

// Both properties are plain fields that the host reads and writes by offset, with no code of this
// class in between. A write to Handle therefore changes the visible number alone; the archive
// itself stays with the holder, whose Active answers null once the number differs, while Take
// still gives the archive up for closing.
PropertyDefinition kProperties[] = {
    {.name = KVR_DESCRIBED("Lasterror",
                           "The status of the last member that stores one: 0 (`UnzipOk`) or a negative code. The "
                           "Unzip constants name the archive's codes; -1 is a failing read or seek of the "
                           "archive's source, -2 to -6 are zlib's codes.\n"
                           "@note The constructors do not set it: test `Handle` after New."),
     .type = "integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(UnZipKVRRecord, Lasterror)},
    {.name = KVR_DESCRIBED("Handle",
                           "The open archive as a number; 0 when none is open (a constructor that failed, after "
                           "`Close`).\n"
                           "@note Only read it. Set to 0 (or any value other than the one read), the members act as "
                           "if no archive were open; `Close` and the end of the object still close it."),
     .type = "integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(UnZipKVRRecord, archive.Handle)},
};

// The host calls each function by its declaration text, so parameters, their order and their types
// must agree with the C++ signature, where self comes first and is not declared. The four
// constructors and the four OpenCurrentFile overloads share their names and are told apart by
// their parameters. FilePosition and Offset are methods with a setterFunction, which is what makes
// them assignable.
MethodDefinition kMethods[] = {
    {.function = KVR_PROC(FileInfo),
     .declaration = KVR_DESCRIBED("FileInfo as UnZipFileInfoKVR",
                                  "What the central directory says of the current entry: sizes, date, CRC-32, "
                                  "method, flags and attributes.\n"
                                  "@returns A new `UnZipFileInfoKVR`, or nil when there is no current entry or no "
                                  "archive. It does not change when the reader moves on."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(FileName),
     .declaration = KVR_DESCRIBED("FileName as string",
                                  "The current entry's name, as stored: folders separated by \"/\" "
                                  "(sometimes \"\\\"), folder entries ending with a separator. When the entry "
                                  "carries a Unicode Path extra field written for its stored name, the UTF-8 name "
                                  "of that field.\n"
                                  "@returns The name's bytes, tagged UTF-8 when the entry marks them so (bit 11 of "
                                  "its flags, or the Unicode Path field) and they hold more than ASCII; \"\" when "
                                  "there is no current entry or no archive."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GetFilePosition),
     .setterFunction = KVR_PROC(SetFilePosition),
     .declaration = KVR_DESCRIBED("FilePosition as UnZipFilePositionKVR",
                                  "The current entry's place in the archive's directory. Read it to remember an "
                                  "entry; assign a value read earlier from the same archive to make that entry "
                                  "current again, faster than `LocateFile`.\n"
                                  "@returns A new `UnZipFilePositionKVR`, or nil when there is no current entry.\n"
                                  "@lasterror The status of reading or moving: 0, or `UnzipEndOfListError` (-100) "
                                  "without a current entry, `UnzipBadUnZipFile` (-103) when the place given holds no "
                                  "entry."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(LocateFile),
     .declaration = KVR_DESCRIBED("LocateFile(filename as string, CaseSensitive as integer)",
                                  "Makes the entry named filename current.\n"
                                  "@param filename The entry's name, compared byte for byte (up to 255 bytes) with "
                                  "the stored names.\n"
                                  "@param CaseSensitive 1 compares exactly; any other value, 0 included, ignores "
                                  "the case of the ASCII letters, on every platform.\n"
                                  "@lasterror 0 when found; `UnzipEndOfListError` (-100) when no entry has that "
                                  "name (the current entry stays where it was) or there is no current entry to "
                                  "start from; `UnzipParameterError` (-102) for a name of 256 bytes or more or no "
                                  "archive.\n"
                                  "@see CompareFileNames"),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Comment),
     .declaration = KVR_DESCRIBED("Comment as string",
                                  "The archive's comment.\n"
                                  "@returns Its bytes; \"\" when it has none or it cannot be read.\n"
                                  "@lasterror 0 when the comment was read, otherwise the status of reading the "
                                  "archive's directory record."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CommentSize),
     .declaration = KVR_DESCRIBED("CommentSize as UInt32",
                                  "The length of the archive comment in bytes.\n"
                                  "@returns The length; 0 when there is none or no archive.\n"
                                  "@lasterror The status of reading the archive's directory record."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Count),
     .declaration = KVR_DESCRIBED("Count as UInt64",
                                  "The number of entries in the archive, folder entries included.\n"
                                  "@returns The count; 0 when there is no archive.\n"
                                  "@lasterror The status of reading the archive's directory record."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromFile),
     .declaration = KVR_DESCRIBED("Constructor(file as folderitem)",
                                  "Opens the archive file for reading. Data in front of the archive, such as a "
                                  "self-extractor program, is allowed.\n"
                                  "@param file The archive file.\n"
                                  "@note `Handle` is 0 when the archive cannot be opened: nil, a missing file, no "
                                  "access, or a file that is no zip archive. No exception is raised."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromFileAtOffset),
     .declaration = KVR_DESCRIBED("Constructor(file as folderitem, Offset as integer)",
                                  "Opens an archive that starts Offset bytes into a file, for archives kept inside "
                                  "a larger file.\n"
                                  "@param file The file holding the archive.\n"
                                  "@param Offset Where the archive starts in the file, in bytes; the archive runs "
                                  "to the end of the file.\n"
                                  "@raises NilObjectException \"file is nil.\" when file is nil.\n"
                                  "@note `Handle` is 0 when no archive is found there."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromString),
     .declaration = KVR_DESCRIBED("Constructor(data as string)",
                                  "Opens an archive held in a string, for instance one downloaded or read from a "
                                  "database. The string is read where it is, not copied, and kept until the reader "
                                  "is closed.\n"
                                  "@param data The bytes of the archive, smaller than 4 GiB.\n"
                                  "@raises NilObjectException \"Data is empty.\" when data is empty.\n"
                                  "@note `Handle` is 0 when the bytes are no zip archive.\n"
                                  "@example\n"
                                  "// An archive held in a string: read one entry by its name.\n"
                                  "Dim input As BinaryStream = "
                                  "BinaryStream.Open(SpecialFolder.Documents.Child(\"example.zip\"), False)\n"
                                  "Dim archive As String = input.Read(input.Length)  // or bytes from a download "
                                  "or a database\n"
                                  "input.Close\n"
                                  "Dim unzip As New UnZipKVR(archive)\n"
                                  "If unzip.Handle <> 0 Then\n"
                                  "  unzip.LocateFile(\"docs/readme.txt\", 0)\n"
                                  "  If unzip.Lasterror = UnZipKVR.UnzipOk Then\n"
                                  "    unzip.OpenCurrentFile\n"
                                  "    Dim text As String = unzip.ReadCurrentFile(unzip.FileInfo.UncompressedSize)\n"
                                  "    unzip.CloseCurrentFile\n"
                                  "    MsgBox DefineEncoding(text, Encodings.UTF8)\n"
                                  "  End If\n"
                                  "  unzip.Close\n"
                                  "End If"),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ConstructFromMemoryBlock),
     .declaration = KVR_DESCRIBED("Constructor(data as memoryblock)",
                                  "Opens an archive held in a `MemoryBlock`, read where it is and kept until the "
                                  "reader is closed. Changes to the block's bytes while the archive is open are "
                                  "seen by later reads; do not resize it meanwhile.\n"
                                  "@param data The block holding the archive, smaller than 4 GiB.\n"
                                  "@raises NilObjectException \"Data is empty.\" when data is nil.\n"
                                  "@note `Handle` is 0 when the bytes are no zip archive."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Close),
     .declaration = KVR_DESCRIBED("Close",
                                  "Closes an open entry and the archive, and lets go of the file, string or "
                                  "`MemoryBlock` it was read from. `Handle` becomes 0.\n"
                                  "@lasterror 0; `UnzipParameterError` (-102) when no archive was open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GoToFirstFile),
     .declaration = KVR_DESCRIBED("GoToFirstFile",
                                  "Makes the first entry current.\n"
                                  "@lasterror 0; `UnzipBadUnZipFile` (-103) for an archive without entries; "
                                  "`UnzipParameterError` (-102) without an archive."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GoToNextFile),
     .declaration = KVR_DESCRIBED("GoToNextFile",
                                  "Makes the next entry current. An open entry stays open.\n"
                                  "@lasterror 0; `UnzipEndOfListError` (-100) after the last entry, which then stays "
                                  "current."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CloseCurrentFile),
     .declaration =
         KVR_DESCRIBED("CloseCurrentFile",
                       "Closes the open entry. When all its data was read (and it was not opened raw), checks it "
                       "against the entry's CRC-32.\n"
                       "@lasterror 0; `UnzipCRCError` (-105) when the data does not match (a damaged archive or a "
                       "wrong password); `UnzipParameterError` (-102) when no entry is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Position),
     .declaration = KVR_DESCRIBED("Position as UInt64",
                                  "How many bytes of the open entry's data have been read so far.\n"
                                  "@returns The count; all bits set (&hFFFFFFFFFFFFFFFF) when no entry is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Position2),
     .declaration = KVR_DESCRIBED("Position2 as UInt64",
                                  "Where the reader stands in the archive's source, in bytes from the start of the "
                                  "file, string or block.\n"
                                  "@returns The position as a signed 32-bit value widened to 64 bits; the value of "
                                  "-102 when no archive is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(EndOfFile),
     .declaration = KVR_DESCRIBED("EOF as integer",
                                  "Whether the open entry's data has all been read.\n"
                                  "@returns 1 when all of it has been read, 0 before; -102 when no entry is open."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(ReadCurrentFile),
     .declaration = KVR_DESCRIBED("ReadCurrentFile(size as integer) as string",
                                  "Reads the next piece of the open entry's data, decompressed (and decrypted).\n"
                                  "@param size The most bytes to return; a piece of 64 KiB to 1 MiB reads large "
                                  "entries efficiently.\n"
                                  "@returns Up to size bytes; \"\" at the end of the data, on an error, or for a "
                                  "size of 0 or less.\n"
                                  "@lasterror 0 when bytes were read; otherwise unchanged, so an error in the data "
                                  "shows as an early \"\" and as `UnzipCRCError` from `CloseCurrentFile`.\n"
                                  "@note A size of at least the whole entry, asked for before any byte was read, "
                                  "reads a deflated entry of up to 128 MiB that is not encrypted whole.\n" KVR_WHOLE_READ_NOTE),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GetOffset),
     .setterFunction = KVR_PROC(SetOffset),
     .declaration = KVR_DESCRIBED("Offset as UInt64",
                                  "The position of the current entry's record in the archive's directory, in "
                                  "bytes. Read it to remember an entry; assign a value read earlier to make that "
                                  "entry current again.\n"
                                  "@returns The position; 0 without a current entry or archive.\n"
                                  "@lasterror Set by assigning: 0, or `UnzipBadUnZipFile` (-103) when no entry's "
                                  "record lies there.\n"
                                  "@note After an assignment `GoToNextFile` ends with -103 instead of -100; use "
                                  "`FilePosition` to walk on from a remembered entry."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFile),
     .declaration = KVR_DESCRIBED(
         "OpenCurrentFile", "Opens the current entry for reading, decompressing its data.\n"
                            KVR_OPEN_ENTRY_STATUS),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFileWithPassword),
     .declaration = KVR_DESCRIBED(
         "OpenCurrentFile(password as string)",
         "Opens the current entry for reading, decrypting and decompressing its data.\n"
         KVR_OPEN_ENTRY_PASSWORD
         KVR_OPEN_ENTRY_STATUS),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFileRaw),
     .declaration = KVR_DESCRIBED("OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean)",
                                  "Opens the current entry for reading, decompressed or as stored, and tells its "
                                  "method and level.\n"
                                  KVR_OPEN_ENTRY_METHOD
                                  KVR_OPEN_ENTRY_STATUS),
     .flags = kMethodFlags},
    {.function = KVR_PROC(OpenCurrentFileRawWithPassword),
     .declaration = KVR_DESCRIBED(
         "OpenCurrentFile(byref method as integer, byref level as integer, raw as boolean, password as string)",
         "Opens the current entry for reading with a password, decompressed or as stored, and tells its method and "
         "level.\n"
         KVR_OPEN_ENTRY_METHOD
         KVR_OPEN_ENTRY_PASSWORD
         KVR_OPEN_ENTRY_STATUS),
     .flags = kMethodFlags},
    {.function = KVR_PROC(GetLocalExtrafield),
     .declaration = KVR_DESCRIBED("GetLocalExtrafield as string",
                                  "The extra field of the open entry's local header, as stored.\n"
                                  "@returns Its bytes; \"\" when no entry is open or it has none."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(zipread::ExtractFiles),
     .declaration =
         KVR_DESCRIBED("ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as "
                       "Boolean = false, Password as String = \"\", byref ErrorMessage as String) as boolean",
                       "Writes every entry of the archive into a folder in one call: makes the folders, "
                       "decompresses (and decrypts) the files and gives each the entry's modification time.\n"
                       "@param DestFolder The folder to extract into; nil extracts into the application's current "
                       "folder. The current folder is not changed.\n"
                       "@param ExtractWithoutPath True writes every file directly into DestFolder, without the "
                       "folders of its name, and passes folder entries over.\n"
                       "@param Overwrite False leaves files that exist already as they are (their entries are "
                       "passed over silently); true replaces them.\n"
                       "@param Password The password for the encrypted entries (plain entries are read without "
                       "it); \"\" for none.\n"
                       "@param ErrorMessage Receives the last progress or error line of the call without its line "
                       "feed (for instance \"error -105 with zipfile in unzCloseCurrentFile\"), or \"\".\n"
                       "@returns True when every entry was written; false when an entry failed to read, which "
                       "ends the extraction (the files written before it stay), or when entries were passed over.\n"
                       "@lasterror The status of the call: 0, or the status of the entry that failed to read "
                       "(-105 for data that does not match its CRC-32, -3 for damaged data, -102 for a wrong "
                       "password); for entries passed over, -103 when the last one had a refused name and -1 when "
                       "the file system refused it; `UnzipBadUnZipFile` (-103) for an archive without entries; "
                       "`UnzipParameterError` (-102) without an archive.\n"
                       "@raises OutOfMemoryException \"Failed to allocate memory.\" when memory runs out; the "
                       "result is then false.\n"
                       "@note Nothing is ever written outside DestFolder: entries with absolute names, drive "
                       "letters or \"..\" that would climb out of it are passed over with an \"error opening\" "
                       "line, and so is an entry whose path meets a link, or something other than a folder or "
                       "file, below DestFolder. A file that cannot be created is passed over the same way; the "
                       "other entries are still extracted.\n"
                       "@note Each file is written under a temporary name beside its own and takes its name only "
                       "once its data and CRC-32 check out: an entry that fails leaves no file, and a file it "
                       "would have replaced stays as it was. Folder entries are made with their parents.\n"
                       "@note Names are used as stored, \"/\" and \"\\\" both separating folders.\n"
                       "@note Deflated entries of up to 128 MiB that are not encrypted are read whole.\n" KVR_WHOLE_READ_NOTE "\n"
                       "@note With `ZipKVR.CompressionThreads` other than 1, such entries are decoded and written on "
                       "that many threads at once, three at most (at most 256 MiB of them in flight), which never call back into "
                       "the application; the files, the result, Lasterror and ErrorMessage are those of one "
                       "thread.\n"
                       "@example\n"
                       "// Extract an archive into a new folder.\n"
                       "Dim archive As FolderItem = SpecialFolder.Documents.Child(\"backup.zip\")\n"
                       "Dim target As FolderItem = SpecialFolder.Documents.Child(\"Restored\")\n"
                       "If Not target.Exists Then target.CreateAsFolder\n"
                       "Dim unzip As New UnZipKVR(archive)\n"
                       "If unzip.Handle <> 0 Then\n"
                       "  Dim message As String\n"
                       "  If Not unzip.ExtractFiles(target, False, True, \"\", message) Then\n"
                       "    MsgBox \"Extraction failed (\" + Str(unzip.Lasterror) + \"): \" + message\n"
                       "  End If\n"
                       "  unzip.Close\n"
                       "End If\n"
                       "@see ZipKVR.CompressFiles"),
     .flags = kMethodFlags},
};

// The values are written out as text and are not tied to minizip's own macros, so they must be
// kept equal to the UNZ codes that the methods store in Lasterror. Xojo code compares the two
// directly.
ConstantDefinition kConstants[] = {
    {.declaration = KVR_DESCRIBED("UnzipOk=0", "Status: success.")},
    {.declaration = KVR_DESCRIBED("UnzipEndOfListError=-100",
                                  "Status: no further entry, no current entry, or no entry of the name looked for.")},
    {.declaration = KVR_DESCRIBED("UnzipParameterError=-102",
                                  "Status: no archive or no entry open, or an argument was refused.")},
    {.declaration =
         KVR_DESCRIBED("UnzipBadUnZipFile=-103",
                       "Status: the archive is damaged where it was read (a header is not where or what it should "
                       "be), the entry's method is not supported, or the archive has no entries.")},
    {.declaration =
         KVR_DESCRIBED("UnzipInternalError=-104",
                       "Status: memory could not be allocated, or the encryption header could not be read.")},
    {.declaration = KVR_DESCRIBED("UnzipCRCError=-105",
                                  "Status: the entry's data does not match its CRC-32: the archive is damaged or the "
                                  "password is wrong.")},
    KVR_COMPRESSION_CONSTANTS,
};

// Kept in a table of its own because a shared method is called without an instance: the first C++
// parameter is filename1, where functions in kMethods expect self.
MethodDefinition kSharedMethods[] = {
    {.function = KVR_PROC(CompareFileNames),
     .declaration = KVR_DESCRIBED(
         "CompareFileNames(filename1 as string, filename2 as string, CaseSensitive as integer) as integer",
         "Compares two entry names the way `LocateFile` does.\n"
         "@param filename1 The first name.\n"
         "@param filename2 The second name.\n"
         "@param CaseSensitive 1 compares exactly; any other value ignores the case of the ASCII letters.\n"
         "@returns -1 when filename1 sorts first, 0 when they are equal, 1 when filename2 sorts first."),
     .flags = kMethodFlags},
};

}  // namespace

// Ties the record, tables and life cycle together. The initializer must clear the record before a
// constructor runs, because each constructor begins with ReleaseArchive, which would otherwise try
// to close and free undefined pointers. The finalizer closes what Close has not. Counts come from
// std::size, so a new table entry needs no change here.
ClassDefinition UnZipKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("UnZipKVR",
                          "Reads zip archives held in a file, in a file at an offset, in a string or in a "
                          "`MemoryBlock`.\n"
                          "\n"
                          "Create a `UnZipKVR` on the archive and check that `Handle` is not 0. The reader stands "
                          "on one entry at a time, the current entry: the first after opening; `GoToNextFile` "
                          "moves on, and `LocateFile`, `FilePosition` and `Offset` jump to an entry. `FileName` "
                          "and `FileInfo` describe the current entry. To read its data, call `OpenCurrentFile`, "
                          "then `ReadCurrentFile` until it returns an empty string, then `CloseCurrentFile`, whose "
                          "`Lasterror` says whether the data matched its CRC-32. `Close` (or the end of the "
                          "object) closes the archive. To write every entry to a folder in one call, use "
                          "`ExtractFiles`.\n"
                          "\n"
                          "Names, comments and data come back as the archive's bytes, without conversion; pure "
                          "ASCII comes back as an ASCII string. An entry name the archive marks as UTF-8 (bit 11 "
                          "of `UnZipFileInfoKVR.Flag`, or a Unicode Path extra field, whose name `FileName` then "
                          "gives) comes back as UTF-8; anything else comes back without an encoding (use "
                          "DefineEncoding when you know it). `LocateFile` and `CompareFileNames` compare the "
                          "stored bytes.\n"
                          "\n"
                          "Members report through `Lasterror` (0 is `UnzipOk`); only the constructors given nil "
                          "raise an exception. A string or `MemoryBlock` holding an archive is kept alive by the "
                          "reader until it is closed.\n"
                          "@example\n"
                          "// List an archive and read its entries' text.\n"
                          "Dim f As FolderItem = SpecialFolder.Documents.Child(\"example.zip\")\n"
                          "Dim unzip As New UnZipKVR(f)\n"
                          "If unzip.Handle = 0 Then\n"
                          "  MsgBox \"Not a zip archive: \" + f.NativePath\n"
                          "  Return\n"
                          "End If\n"
                          "If unzip.Count = 0 Then\n"
                          "  MsgBox \"The archive is empty\"\n"
                          "  Return\n"
                          "End If\n"
                          "Dim listing As String\n"
                          "Do\n"
                          "  Dim info As UnZipFileInfoKVR = unzip.FileInfo\n"
                          "  listing = listing + unzip.FileName + \" (\" + Str(info.UncompressedSize) + \" "
                          "bytes)\" + EndOfLine\n"
                          "  unzip.OpenCurrentFile\n"
                          "  If unzip.Lasterror = UnZipKVR.UnzipOk Then\n"
                          "    Dim data As String\n"
                          "    Do\n"
                          "      Dim piece As String = unzip.ReadCurrentFile(65536)\n"
                          "      If piece = \"\" Then Exit\n"
                          "      data = data + piece\n"
                          "    Loop\n"
                          "    unzip.CloseCurrentFile\n"
                          "    If unzip.Lasterror = UnZipKVR.UnzipCRCError Then listing = listing + \"  damaged!\" "
                          "+ EndOfLine\n"
                          "  End If\n"
                          "  unzip.GoToNextFile\n"
                          "Loop Until unzip.Lasterror <> UnZipKVR.UnzipOk\n"
                          "unzip.Close\n"
                          "MsgBox listing\n"
                          "@see ZipKVR, UnZipFileInfoKVR, UnZipFilePositionKVR, ExtractFiles"),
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

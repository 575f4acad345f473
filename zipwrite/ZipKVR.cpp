// ZipKVR: writes a zip archive entry by entry through minizip. The
// constructor opens or creates the archive, CreateFile opens an entry, Write
// streams its bytes, CloseFile or CloseFileRaw finishes it and Close (or the
// finalizer) writes the central directory. Statuses go to Lasterror; nothing
// here raises a host exception. The shared method CompressFiles lives in
// CompressFiles.cpp.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "libext/minizip/records.h"
#include "libext/zipwrite_version.h"
#include "plugin/FolderItems.h"
#include "plugin/HeldHandle.h"
#include "plugin/HostValues.h"
#include "plugin/Registry.h"
#include "plugin/Utf8.h"
#include "zipwrite/ArchiveWriter.h"
#include "zipwrite/CompressFiles.h"
#include "zipwrite/ZipFileInfoKVR.h"
#include "zstream/BlockDeflate.h"
#include "zstream/WholeDeflate.h"
#include "zstream/Workers.h"

namespace {

// The data of an open deflated entry that may be deflated in blocks on
// every thread. Its first bytes are held until the entry reaches
// zstream::kBlockDeflateFrom: an entry closed before that is handed to the
// archive's own deflate whole, so its bytes are those one zlib stream makes;
// one that reaches it goes through the block engine from its first byte and
// is closed as a raw entry with the CRC-32, size and text flag of its data.
// Either way the entry's bytes depend only on its data and parameters, not
// on the thread count or on how the data was cut into writes.
struct EntryBlocks {
  bool open;              // the open entry is taken care of here
  int level;
  int strategy;
  uint8_t* held;          // the entry's first bytes while it is below the bound (kept from entry to entry)
  size_t heldLength;
  size_t heldRoom;
  zstream::BlockDeflater* engine;  // from the bound on; null before
  uint64_t taken;         // bytes of the entry handed to the engine
};

// The engine writes its output as its threads finish it, so a write that
// fails could meet any later call. It is reported at fixed places instead:
// whenever the entry's data passes a multiple of this many bytes, all
// output of the data before it is written (a sync flush there, on a
// block's end, which leaves the bytes as they are) and a failure the
// engine met is the Write's; else the finish reports it. Which call that is
// depends on the data alone, not on the thread count or the threads' pace.
constexpr uint64_t kReportEvery = uint64_t{16} << 20;
static_assert(kReportEvery % zstream::kDeflateBlockSize == 0 && kReportEvery >= zstream::kBlockDeflateFrom,
              "reports fall on blocks' ends, from the bound on");

struct ZipKVRRecord {
  RBInteger Lasterror;  // status of the last operation: 0 or a negative minizip or zlib code
  plugin::HeldHandle<zipwrite::OpenArchive> archive;  // the archive this instance opened, and Handle
  bool entryShort;  // a Write to the open entry failed part way: its data is incomplete
  EntryBlocks* blocks;  // kept from entry to entry while the archive is open; null until needed
};

ZipKVRRecord* RecordOf(HostObject self) noexcept { return plugin::InstanceRecord<ZipKVRRecord>(self, ZipKVRClass); }

// Bytes minizip measures up to their first zero byte.
int64_t MeasuredLength(const plugin::HostBytes& b) noexcept {
  return b.data() ? static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(b.data()))) : 0;
}

// Strings handed to minizip in one piece must fit its 32-bit counts; larger
// ones go in pieces of this size.
constexpr int64_t kWritePiece = int64_t{1} << 30;

void FreeEngine(EntryBlocks* b) noexcept {
  if (!b->engine) return;
  b->engine->~BlockDeflater();
  platform::HeapFree(b->engine);
  b->engine = nullptr;
}

// The entry is no longer taken care of here (its held buffer is kept for
// the next one).
void EndBlocks(ZipKVRRecord* r) noexcept {
  if (!r->blocks) return;
  r->blocks->open = false;
  r->blocks->heldLength = 0;
  FreeEngine(r->blocks);
}

// Takes care of the entry just opened when it is deflated in a way the block
// engine makes too: zlib's window and memory level, no encryption, a level
// that deflates. Other entries stay with the archive's own deflate.
void BeginBlocks(ZipKVRRecord* r, int method, int level, bool raw, int windowBits, int memLevel, int strategy,
                 bool encrypted) noexcept {
  if (method != Z_DEFLATED || raw || encrypted || level == 0 || (windowBits != MAX_WBITS && windowBits != -MAX_WBITS) ||
      memLevel != DEF_MEM_LEVEL)
    return;
  if (!r->blocks) {
    r->blocks = static_cast<EntryBlocks*>(platform::HeapAllocZeroed(sizeof(EntryBlocks)));
    if (!r->blocks) return;  // the archive's own deflate does it
  }
  r->blocks->open = true;
  r->blocks->level = level;
  r->blocks->strategy = strategy;
  r->blocks->heldLength = 0;
}

// A failed write of the engine's output reads as minizip's write failure.
int BlocksStatus(int z) noexcept { return z == Z_ERRNO ? ZIP_ERRNO : z; }

// Hands `length` bytes to minizip's own handling of the open entry.
int WriteThrough(zipFile zf, const uint8_t* p, int64_t length) noexcept {
  return zipwrite::WriteToEntry(zf, p, static_cast<size_t>(length)) ? ZIP_OK : ZIP_ERRNO;
}

// The entry leaves the blocks before any of it went to the engine: what was
// held goes to the archive's own deflate, followed by `length` bytes at `p`.
int FallBack(ZipKVRRecord* r, zipFile zf, const uint8_t* p, int64_t length) noexcept {
  EntryBlocks* b = r->blocks;
  int result = b->heldLength > 0 ? WriteThrough(zf, b->held, static_cast<int64_t>(b->heldLength)) : ZIP_OK;
  EndBlocks(r);
  if (result == ZIP_OK && length > 0) result = WriteThrough(zf, p, length);
  return result;
}

// Makes the engine and the entry raw, once it reaches the bound; false
// (nothing changed) when either cannot be done.
bool StartEngine(EntryBlocks* b, zipFile zf) noexcept {
  void* place = platform::HeapAllocZeroed(sizeof(zstream::BlockDeflater));
  if (!place) return false;
  b->engine = new (place) zstream::BlockDeflater(b->level, b->strategy, zstream::BlockCheck::kCrc32);
  b->taken = 0;
  if (kvr_zip_entry_raw(zf) == ZIP_OK) return true;
  FreeEngine(b);
  return false;
}

// Hands `n` bytes to the engine. Its status is not looked at here: a
// failure sticks, and the next report or the finish answers it.
void Take(EntryBlocks* b, zipFile zf, const uint8_t* p, size_t n) noexcept {
  b->engine->Write(p, n, zipwrite::WriteToEntry, zf);
  b->taken += n;
}

// Takes `length` bytes for the entry: held while the entry stays below the
// bound, deflated in blocks from there on.
int WriteBlocks(ZipKVRRecord* r, zipFile zf, const uint8_t* p, int64_t length) noexcept {
  EntryBlocks* b = r->blocks;
  while (length > 0) {
    if (!b->engine) {
      const size_t room = zstream::kBlockDeflateFrom - b->heldLength;
      const size_t n = static_cast<uint64_t>(length) < room ? static_cast<size_t>(length) : room;
      const size_t want = b->heldLength + n;
      if (want > b->heldRoom) {
        size_t grown = b->heldRoom ? b->heldRoom : size_t{64} << 10;
        while (grown < want) grown *= 2;
        if (grown > zstream::kBlockDeflateFrom) grown = zstream::kBlockDeflateFrom;
        void* place = platform::GrowableResize(b->held, grown);
        if (!place) return FallBack(r, zf, p, length);
        b->held = static_cast<uint8_t*>(place);
        b->heldRoom = grown;
      }
      std::memcpy(b->held + b->heldLength, p, n);
      b->heldLength = want;
      p += n;
      length -= static_cast<int64_t>(n);
      if (b->heldLength < zstream::kBlockDeflateFrom) break;
      if (!StartEngine(b, zf)) return FallBack(r, zf, p, length);
      Take(b, zf, b->held, b->heldLength);
      b->heldLength = 0;
      continue;
    }
    if (b->taken % kReportEvery == 0) {
      // More data follows a report's place: what came before is written out.
      const int z = b->engine->Flush(zstream::BlockDeflater::FlushKind::kSync, zipwrite::WriteToEntry, zf);
      if (z != Z_OK) return BlocksStatus(z);
    }
    const uint64_t room = kReportEvery - b->taken % kReportEvery;
    const size_t n = static_cast<size_t>(static_cast<uint64_t>(length) < room ? static_cast<uint64_t>(length) : room);
    Take(b, zf, p, n);
    p += n;
    length -= static_cast<int64_t>(n);
  }
  return ZIP_OK;
}

// Finishes the entry taken care of here, as CloseFile finishes one: below
// the bound through the archive's own deflate, from it as a raw entry. An
// entry whose data could not all be written is closed without a central
// record, and the failure is the result.
int FinishBlocks(ZipKVRRecord* r, const zipwrite::OpenArchive& archive) noexcept {
  EntryBlocks* b = r->blocks;
  zipFile zf = archive.handle;
  int written = ZIP_OK;
  uint64_t length = 0;
  uint32_t crc = 0;
  int dataType = Z_UNKNOWN;
  if (b->engine) {
    written = BlocksStatus(b->engine->Flush(zstream::BlockDeflater::FlushKind::kFinish, zipwrite::WriteToEntry, zf));
    length = b->engine->TotalIn();
    crc = b->engine->Check();
    dataType = b->engine->FirstDataType();
  } else if (b->heldLength > 0) {
    written = WriteThrough(zf, b->held, static_cast<int64_t>(b->heldLength));
  }
  const bool blocks = b->engine != nullptr;
  EndBlocks(r);
  if (written != ZIP_OK) {
    const int dropped = zipwrite::AbandonEntry(archive);
    return dropped != ZIP_OK && dropped != ZIP_ERRNO ? dropped : written;
  }
  if (!blocks) return zipCloseFileInZip(zf);
  kvr_zip_entry_data_type(zf, dataType);
  return zipCloseFileInZipRaw64(zf, length, crc);
}

// Finishes and closes the archive the instance holds, whatever Handle
// shows, and answers FinishArchive's status (-102 for none), or the failure
// of finishing an entry taken care of here; Handle is 0 afterwards.
int FinishHeldArchive(ZipKVRRecord* r, const char* comment) noexcept {
  zipwrite::OpenArchive held = r->archive.Take();
  if (std::exchange(r->entryShort, false)) zipwrite::AbandonEntry(held);
  int entry = ZIP_OK;
  if (r->blocks && r->blocks->open && held.handle) entry = FinishBlocks(r, held);
  if (EntryBlocks* b = std::exchange(r->blocks, nullptr)) {
    FreeEngine(b);
    platform::GrowableFree(b->held);
    platform::HeapFree(b);
  }
  const int result = zipwrite::FinishArchive(&held, comment);
  return entry != ZIP_OK && entry != ZIP_PARAMERROR ? entry : result;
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

void Finalize(HostObject self) noexcept { FinishHeldArchive(RecordOf(self), nullptr); }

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
  if (result == ZIP_OK && r->blocks && r->blocks->open) {
    result = WriteBlocks(r, zf, p, left);
    left = 0;
  }
  while (result == ZIP_OK && left > 0) {
    const int64_t n = left < kWritePiece ? left : kWritePiece;
    result = zipWriteInFileInZip(zf, p, static_cast<unsigned>(n));
    p += n;
    left -= n;
  }
  // Bytes already handed on stay written; the entry cannot be whole now.
  if (result < 0 && result != ZIP_PARAMERROR) {
    r->entryShort = true;
    EndBlocks(r);
  }
  r->Lasterror = result;
}

// An entry that lost data in a failed Write is closed without a central
// record, so the archive does not list short data as the entry; true when
// it was (Lasterror then holds the failed close).
bool DropShortEntry(ZipKVRRecord* r) noexcept {
  if (!r->entryShort || !r->archive.Active()) return false;
  r->entryShort = false;
  const int dropped = zipwrite::AbandonEntry(r->archive.held);
  r->Lasterror = dropped != ZIP_OK ? dropped : ZIP_ERRNO;
  return true;
}

// Finishes the open entry when it is taken care of here (true; Lasterror
// holds the close's status).
bool FinishOpenBlocks(ZipKVRRecord* r) noexcept {
  if (!r->blocks || !r->blocks->open || !r->archive.Active()) return false;
  r->Lasterror = FinishBlocks(r, r->archive.held);
  return true;
}

void CloseFile(HostObject self) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  if (DropShortEntry(r) || FinishOpenBlocks(r)) return;
  r->Lasterror = zipCloseFileInZip(r->archive.Active());
}

// An entry taken care of here was opened to be deflated: as for any such
// entry, the values are ignored.
void CloseFileRaw(HostObject self, RBInteger uncompressedSize, RBInteger crc32) noexcept {
  ZipKVRRecord* r = RecordOf(self);
  if (DropShortEntry(r) || FinishOpenBlocks(r)) return;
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
// Without a caller's `flagBase` (overloads 1 to 3), a name or comment in
// UTF-8 gets the language-encoding flag (and the version-made-by that lets
// every reader see it); overload 4 keeps its flagBase and versionMadeBy.
void CreateEntry(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw, RBInteger windowBits, RBInteger memLevel, RBInteger strategy, HostString password,
                 bool hasPassword, uint32_t crcForCrypting, uint32_t versionMadeBy, uint32_t flagBase,
                 bool flagBaseGiven) noexcept {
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
  // A method minizip does not write is refused before anything else, and
  // an open entry stays open.
  if (static_cast<int32_t>(method) != 0 && static_cast<int32_t>(method) != Z_DEFLATED) {
    r->Lasterror = ZIP_PARAMERROR;
    return;
  }
  // The open entry is closed first, as CloseFile closes it; when that
  // fails, no entry is opened.
  if (DropShortEntry(r)) return;
  if (FinishOpenBlocks(r) && r->Lasterror != ZIP_OK) return;
  const zip_fileinfo info = zipwrite::ReadEntryInfo(fileInfo);
  if (!flagBaseGiven &&
      zipwrite::UTF8FlagFor(reinterpret_cast<const char*>(name.data()), reinterpret_cast<const char*>(note.data()))) {
    flagBase |= plugin::kZipUTF8Flag;
    versionMadeBy = zipwrite::kMadeByForUTF8Names;
  }
  r->Lasterror = zipwrite::OpenEntry(
      r->archive.held, reinterpret_cast<const char*>(name.data()), info, local.data(), static_cast<uInt>(local.length()),
      global.data(), static_cast<uInt>(global.length()), reinterpret_cast<const char*>(note.data()),
      static_cast<int32_t>(method), static_cast<int32_t>(level), raw != 0, static_cast<int32_t>(windowBits),
      static_cast<int32_t>(memLevel), static_cast<int32_t>(strategy), reinterpret_cast<const char*>(secret.data()),
      crcForCrypting, versionMadeBy, flagBase, zip64 != 0);
  if (r->Lasterror == ZIP_OK)
    BeginBlocks(r, static_cast<int32_t>(method), static_cast<int32_t>(level), raw != 0,
                static_cast<int32_t>(windowBits), static_cast<int32_t>(memLevel), static_cast<int32_t>(strategy),
                secret.data() != nullptr);
}

void CreateFile1(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level,
                 RBBoolean zip64) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, 0, -MAX_WBITS,
              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, false, 0, 0, 0, false);
}

void CreateFile2(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, raw, -MAX_WBITS,
              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, false, 0, 0, 0, false);
}

void CreateFile3(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw, RBInteger windowBits, RBInteger memLevel, RBInteger strategy, HostString password,
                 uint32_t crcForCrypting) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, raw, windowBits,
              memLevel, strategy, password, true, crcForCrypting, 0, 0, false);
}

void CreateFile4(HostObject self, HostString filename, HostObject fileInfo, HostString extraLocal,
                 HostString extraGlobal, HostString comment, RBInteger method, RBInteger level, RBBoolean zip64,
                 RBBoolean raw, RBInteger windowBits, RBInteger memLevel, RBInteger strategy, HostString password,
                 uint32_t crcForCrypting, uint32_t versionMadeBy, uint32_t flagBase) noexcept {
  CreateEntry(self, filename, fileInfo, extraLocal, extraGlobal, comment, method, level, zip64, raw, windowBits,
              memLevel, strategy, password, true, crcForCrypting, versionMadeBy, flagBase, true);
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

// The parameters every CreateFile overload has.
#define KVR_CREATEFILE_PARAMETERS                                                                                    \
    "@param Filename The entry's name, as bytes up to the first zero byte; \"/\" separates folders. A nil string "   \
    "gives the name \"-\".\n"                                                                                        \
    "@param FileInfo Date, time and attributes of the entry; nil gives 1 January 1980, 00:00, and no attributes.\n"  \
    "@param ExtraLocal Extra field written into the entry's local header, byte for byte; \"\" for none.\n"           \
    "@param ExtraGlobal Extra field written into the entry's central directory record; \"\" for none.\n"             \
    "@param Comment The entry's comment, up to its first zero byte; \"\" for none.\n"                                \
    "@param CompressionMethod `MethodDeflated` (8) or `MethodNone` (0, stored); any other value is refused with "    \
    "`ZipParameterError`.\n"                                                                                         \
    "@param Level 0 to 9, or -1 (`CompressionDefault`); used when deflating, and also recorded in the entry's flag " \
    "bits.\n"                                                                                                        \
    "@param Zip64 True writes the entry in zip64 form, needed when it reaches 4 GiB (compressed or not).\n"

// The Raw parameter of overloads 2 to 4.
#define KVR_CREATEFILE_RAW                                                                                           \
    "@param Raw True takes the bytes given to `Write` as already compressed with CompressionMethod and writes them " \
    "unchanged; finish such an entry with `CloseFileRaw`.\n"

// The deflate and password parameters of overloads 3 and 4.
#define KVR_CREATEFILE_DEFLATE                                                                                       \
    "@param WindowBits Deflate's window size as a power of two, 8 to 15 (the sign is ignored); 15 is the default.\n" \
    "@param MemLevel Deflate's memory level, 1 to 9; 8 is the default.\n"                                            \
    "@param Strategy One of the Strategy constants; `StrategyDefault` (0) is the default.\n"                         \
    "@param Password The password, up to its first zero byte, for traditional zip encryption; \"\" writes the "      \
    "entry unencrypted.\n"                                                                                           \
    "@param crcForCtypting The CRC-32 of the entry's uncompressed data, which readers use to check the password; "   \
    "compute it first with `ZLibCompressKVR.CRC32` or `CRC32StringKVR`.\n"

// What every overload leaves in Lasterror.
#define KVR_CREATEFILE_STATUS                                                                                        \
    "@lasterror 0 when the entry is open. `ZipParameterError` (-102) when no archive is open, the method is "        \
    "neither 0 nor 8, or the name, comment or an extra field is longer than 65535 bytes (65515 for ExtraLocal of a " \
    "zip64 entry); an entry still open then stays open. -2 (zlib's stream error) when Level, WindowBits, MemLevel "  \
    "or Strategy is out of range: no entry is open afterwards. -1 when writing the file fails.\n"                    \
    "@note An entry still open is closed first, as by `CloseFile`.\n"

PropertyDefinition kProperties[] = {
    {.name = KVR_DESCRIBED("Lasterror",
                           "The status of the last member that reports one: 0 (`ZipOk`) or a negative code. The "
                           "Zip constants name the archive's codes; -1 is a failing read, write or seek of the "
                           "file, -2 and -4 are zlib's stream and memory errors.\n"
                           "@note The constructor does not set it: test `Handle` after New."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(ZipKVRRecord, Lasterror)},
    {.name = KVR_DESCRIBED("Handle",
                           "The open archive as a number; 0 when no archive is open (a failed constructor, after "
                           "`Close`).\n"
                           "@note Only read it. Set to 0 (or any value other than the one read), the members act as "
                           "if no archive were open; `Close` and the end of the object still finish the archive."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_STANDARD_ACCESSOR,
     .setter = KVR_STANDARD_ACCESSOR,
     .param = offsetof(ZipKVRRecord, archive.Handle)},
    {.name = KVR_DESCRIBED("ZipFileVersion64",
                           "The \"version needed to extract\" written into the local header of every zip64 entry; "
                           "45 at first. A setting of the whole application: setting it through one object changes "
                           "the archives every object and `CompressFiles` write afterwards.\n"
                           "@note Values outside 0 to 65535 are written as 65535. Central directory records keep "
                           "their own values (20, or 45 for zip64 entries)."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetVersion64),
     .setter = KVR_PROC(SetVersion64)},
    {.name = KVR_DESCRIBED("ZipFileVersion32",
                           "The \"version needed to extract\" written into the local header of every entry that is "
                           "not zip64; 20 at first. A setting of the whole application, like `ZipFileVersion64`.\n"
                           "@note Some old readers need 10 for stored entries; set it before `CreateFile`."),
     .type = "Integer",
     .flags = kPropertyFlags,
     .getter = KVR_PROC(GetVersion32),
     .setter = KVR_PROC(SetVersion32)},
    KVR_COMPRESSION_THREADS_PROPERTY,
};

MethodDefinition kMethods[] = {
    {.function = KVR_PROC(Constructor),
     .declaration = KVR_DESCRIBED("Constructor(file as folderitem, append as integer = 0)",
                                  "Opens the archive `file` for writing.\n"
                                  "@param file The archive file.\n"
                                  "@param append `AppendStatusCreate` (0) makes a new file, replacing an existing "
                                  "one; `AppendStatusCreateAfter` (1) writes a new archive after the end of an "
                                  "existing file (for instance behind a program); `AppendStatusAddInZip` (2) adds "
                                  "entries to an existing archive. Other values open nothing.\n"
                                  "@note `Handle` is 0 when the archive cannot be opened: a nil `file`, a missing "
                                  "file for modes 1 and 2, no access, or a file that is no archive in mode 2. "
                                  "`Lasterror` is not changed.\n"
                                  "@note Calling it again on an object with an open archive closes that archive "
                                  "first."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Write),
     .declaration = KVR_DESCRIBED("Write(data as string)",
                                  "Appends bytes to the open entry: deflates them (or stores them, or copies them "
                                  "for a raw entry) and encrypts them when the entry has a password.\n"
                                  "@param data The bytes to add, as stored in the string (no text conversion). "
                                  "Call as often as needed; \"\" adds nothing.\n"
                                  "@lasterror 0 on success; `ZipParameterError` (-102) when no entry is open; -1 "
                                  "when writing the file fails; zlib's codes when deflating fails.\n"
                                  "@note A deflated entry without a password of 512 KiB or more is deflated in "
                                  "blocks on several threads (`CompressionThreads`); the bytes are the same "
                                  "whatever their number and however the data is cut into writes. Deflated data "
                                  "reaches the file some time after it is written: a failing write shows in the "
                                  "`Write` that takes the entry past a multiple of 16 MiB, or in the call that "
                                  "finishes the entry (`CloseFile`, `CloseFileRaw`, the next `CreateFile` or "
                                  "`Close`), the same call whatever the thread count; the entry is then left out "
                                  "of the archive."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(Close),
     .declaration = KVR_DESCRIBED("Close(GlobalComment as string=\"\")",
                                  "Finishes the archive: closes an open entry, writes the central directory and "
                                  "the archive comment, and closes the file. `Handle` becomes 0.\n"
                                  "@param GlobalComment The archive comment, up to its first zero byte. With "
                                  "`AppendStatusAddInZip` the archive keeps the comment it had when none is given.\n"
                                  "@lasterror 0 on success; `ZipParameterError` (-102) when no archive is open, or "
                                  "when the comment is longer than 65535 bytes (the archive then stays open for "
                                  "another `Close`); -1 when writing fails."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CloseFile),
     .declaration = KVR_DESCRIBED("CloseFile",
                                  "Finishes the open entry: writes the rest of its data and fills in its CRC-32 "
                                  "and sizes.\n"
                                  "@lasterror 0 on success; `ZipParameterError` (-102) when no entry is open; "
                                  "`ZipBadZipFile` (-103) when an entry opened without Zip64 reached 4 GiB; -1 when "
                                  "writing fails."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CloseFileRaw),
     .declaration = KVR_DESCRIBED("CloseFileRaw(UncompressedSize as integer, CRC32 as integer)",
                                  "Finishes an entry opened with Raw = true, recording the size and CRC-32 of the "
                                  "uncompressed data the raw bytes stand for.\n"
                                  "@param UncompressedSize The size of the data once decompressed, in bytes.\n"
                                  "@param CRC32 The CRC-32 of the uncompressed data (its low 32 bits are used).\n"
                                  "@lasterror As for `CloseFile`.\n"
                                  "@note For an entry that is not raw the values are ignored and the computed ones "
                                  "are written."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile1),
     .declaration = KVR_DESCRIBED(
         "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string = \"\", "
         "ExtraGlobal as string = \"\", Comment as String = \"\", CompressionMethod as integer = 8, "
         "Level as Integer = 9, Zip64 as boolean = false)",
         "Starts a new entry; `Write` then adds its data and `CloseFile` finishes it.\n"
         KVR_CREATEFILE_PARAMETERS
         KVR_CREATEFILE_STATUS
         "@see ZipFileInfoKVR"),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile2),
     .declaration = KVR_DESCRIBED(
         "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
         "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
         "Zip64 as boolean, Raw as boolean)",
         "Starts a new entry, as the first overload, and can take data that is already compressed.\n"
         KVR_CREATEFILE_PARAMETERS
         KVR_CREATEFILE_RAW
         KVR_CREATEFILE_STATUS
         "@see CloseFileRaw"),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile3),
     .declaration =
         KVR_DESCRIBED("CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
                       "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
                       "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
                       "Strategy as integer, Password as string, crcForCtypting as UInt32)",
                       "Starts a new entry with deflate's own settings and a password.\n"
                       KVR_CREATEFILE_PARAMETERS
                       KVR_CREATEFILE_RAW
                       KVR_CREATEFILE_DEFLATE
                       KVR_CREATEFILE_STATUS
                       "@note Traditional zip encryption is weak; it keeps out the curious, not the determined."),
     .flags = kMethodFlags},
    {.function = KVR_PROC(CreateFile4),
     .declaration = KVR_DESCRIBED(
         "CreateFile(Filename as string, FileInfo as ZipFileInfoKVR, ExtraLocal as string, "
         "ExtraGlobal as string, Comment as String, CompressionMethod as integer, Level as Integer, "
         "Zip64 as boolean, Raw as boolean, WindowBits as integer, MemLevel as integer, "
         "Strategy as integer, Password as string, crcForCtypting as UInt32, versionMadeBy as UInt32, "
         "flagBase as UInt32)",
         "Starts a new entry with every setting the zip format offers.\n"
         KVR_CREATEFILE_PARAMETERS
         KVR_CREATEFILE_RAW
         KVR_CREATEFILE_DEFLATE
         KVR_CREATEFILE_STATUS
         "@param versionMadeBy The \"version made by\" of the central directory record: the high byte names the "
         "system (0 MS-DOS and Windows, 3 Unix), the low byte the format version (for instance 20).\n"
         "@param flagBase The general-purpose flag bits to start from; bit 11 (2048) says the name and comment are "
         "UTF-8. The level's bits and, with a password, bit 0 are added; bits the writer does not honour (0, 3, 5, "
         "6 and 13) are cleared.\n"
         "@note With versionMadeBy naming Unix, the high 16 bits of `ZipFileInfoKVR.ExternalFileAttributes` are the "
         "file's Unix mode."),
     .flags = kMethodFlags},
};

ConstantDefinition kConstants[] = {
    {.declaration = KVR_DESCRIBED("AppendStatusCreate=0",
                                  "Constructor mode: create the archive file, replacing an existing one.")},
    {.declaration = KVR_DESCRIBED("AppendStatusCreateAfter=1",
                                  "Constructor mode: write a new archive after the end of an existing file.")},
    {.declaration = KVR_DESCRIBED("AppendStatusAddInZip=2", "Constructor mode: add entries to an existing archive.")},
    {.declaration = KVR_DESCRIBED("ZipOk=0", "Status: success.")},
    {.declaration = KVR_DESCRIBED("ZipParameterError=-102",
                                  "Status: no archive or no entry open, or an argument was refused (a method other "
                                  "than 0 or 8, a name, comment or extra field longer than 65535 bytes).")},
    {.declaration = KVR_DESCRIBED("ZipBadZipFile=-103", "Status: an entry opened without Zip64 reached 4 GiB.")},
    {.declaration = KVR_DESCRIBED("ZipInternalError=-104", "Status: memory could not be allocated.")},
    KVR_COMPRESSION_CONSTANTS,
};

MethodDefinition kSharedMethods[] = {
    {.function = KVR_PROC(zipwrite::CompressFiles),
     .declaration =
         KVR_DESCRIBED("CompressFiles(ZipFile as FolderItem, SourceFolder as FolderItem, files() as string, "
                       "Overwrite as Integer = 0, Password as string = \"\", CompressionLevel as Integer = 9, "
                       "byref ErrorMessage as string) as Integer",
                       "Puts a list of files into an archive in one call: one entry per file, dated with the "
                       "file's modification time, deflated at CompressionLevel and, with a password, encrypted.\n"
                       "@param ZipFile The archive. When its path holds no \".\" at all, \".zip\" is added to it.\n"
                       "@param SourceFolder The folder the names in files() are relative to; nil takes them "
                       "relative to the application's current folder. The current folder is not changed.\n"
                       "@param files The paths of the files to store, relative to SourceFolder (\"report.pdf\", "
                       "\"docs/readme.txt\"). Empty elements are passed over.\n"
                       "@param Overwrite What to do with the archive and the names, as one mode: 0 leaves an "
                       "existing archive untouched (the call does nothing and returns 0) and keeps each name's "
                       "folder part; 1 creates the archive, replacing an existing one; 2 adds the files to an "
                       "existing archive, or creates it. With 1 and 2 (and any other value, which acts like 1) "
                       "each entry is named after the last part of its path only, so \"docs/readme.txt\" becomes "
                       "\"readme.txt\".\n"
                       "@param Password The password for every entry (traditional zip encryption); \"\" for none.\n"
                       "@param CompressionLevel 0 stores the files; 1 to 9 deflate them (9: smallest), -1 at "
                       "zlib's default.\n"
                       "@param ErrorMessage Receives the line of the last failure (for instance \"error in opening "
                       "docs/a.txt for reading\"), or when nothing failed the last progress line of the call, or "
                       "\"\".\n"
                       "@returns 0 when every file was stored; otherwise the status of the last file that failed "
                       "(-1 when it could not be opened or read), or of finishing the archive; -1 when the archive "
                       "cannot be created or opened; -104 (`ZipInternalError`) when memory ran out.\n"
                       "@raises OutOfMemoryException \"Failed to allocate memory for filelist\" when the list of "
                       "names cannot be held in memory; the result is then -1.\n"
                       "@note A failing file does not stop the call: a file that cannot be opened or read (a "
                       "missing file, a folder, the archive itself) adds no entry, and the call goes on with the "
                       "next one.\n"
                       "@note Entry names are stored as readers expect them: without a drive, without leading "
                       "separators and without \".\" and \"..\" parts.\n"
                       "@note Files of 4 GiB or more (from 16 MiB below it) get zip64 entries. `ZipFileVersion32` "
                       "and `ZipFileVersion64` apply. When adding to an archive fails before its directory is "
                       "written, the archive is put back as it was.\n"
                       "@example\n"
                       "// Compress two files of a folder into backup.zip, replacing an older backup.\n"
                       "Dim folder As FolderItem = SpecialFolder.Documents.Child(\"Project\")\n"
                       "Dim archive As FolderItem = SpecialFolder.Documents.Child(\"backup.zip\")\n"
                       "Dim names() As String = Array(\"notes.txt\", \"plan.txt\")\n"
                       "Dim message As String\n"
                       "Dim status As Integer = ZipKVR.CompressFiles(archive, folder, names, 1, \"\", 9, message)\n"
                       "If status <> 0 Then MsgBox \"Compression failed (\" + Str(status) + \"): \" + message\n"
                       "@see UnZipKVR.ExtractFiles"),
     .flags = kMethodFlags},
};

}  // namespace

ClassDefinition ZipKVRClass = {
    .version = kDefinitionVersion,
    .name = KVR_DESCRIBED("ZipKVR",
                          "Writes zip archives: entry by entry, or a list of files in one call.\n"
                          "\n"
                          "Create a `ZipKVR` on a `FolderItem` to open or create the archive, then for each entry "
                          "call `CreateFile` with its name (and a `ZipFileInfoKVR` for its date and attributes), "
                          "`Write` its bytes as often as needed, and `CloseFile`. `Close` writes the archive's "
                          "central directory and closes the file; an archive still open when the object goes away "
                          "is closed the same way. To put files from disk into an archive in one call, use the "
                          "shared method `CompressFiles`.\n"
                          "\n"
                          "Entries are deflated (`MethodDeflated`) or stored (`MethodNone`), optionally encrypted "
                          "with a password (traditional zip encryption, which every zip tool reads), and written "
                          "in zip64 form when asked, for entries of 4 GiB or more. Names, comments and extra "
                          "fields are written as the strings' bytes, in the strings' own encoding; a name or comment "
                          "that holds more than ASCII and is UTF-8 is marked as UTF-8 (bit 11 of the entry's flags), "
                          "so every reader shows it as written.\n"
                          "\n"
                          "Every member reports through `Lasterror` (0 is `ZipOk`); none raises an exception. A "
                          "constructor that cannot open the archive leaves `Handle` at 0.\n"
                          "@note Entry names use \"/\" between folders (\"docs/readme.txt\"), as zip readers "
                          "expect. The last `CreateFile` overload writes the flags of `flagBase` as given: set its "
                          "bit 11 (2048) there to mark UTF-8 names.\n"
                          "@note `ZipFileVersion32` and `ZipFileVersion64` are settings of the whole application, "
                          "not of one object.\n"
                          "@example\n"
                          "// Make an archive with a text entry and an entry copied from a file.\n"
                          "Dim f As FolderItem = SpecialFolder.Documents.Child(\"example.zip\")\n"
                          "Dim zip As New ZipKVR(f, ZipKVR.AppendStatusCreate)\n"
                          "If zip.Handle = 0 Then\n"
                          "  MsgBox \"Cannot create \" + f.NativePath\n"
                          "  Return\n"
                          "End If\n"
                          "\n"
                          "Dim info As New ZipFileInfoKVR\n"
                          "info.SetDate(New Date)\n"
                          "zip.CreateFile(\"readme.txt\", info)\n"
                          "zip.Write(\"Made with ZipKVR.\" + EndOfLine)\n"
                          "zip.CloseFile\n"
                          "\n"
                          "Dim source As FolderItem = SpecialFolder.Documents.Child(\"report.pdf\")\n"
                          "Dim input As BinaryStream = BinaryStream.Open(source, False)\n"
                          "zip.CreateFile(\"docs/report.pdf\", info, \"\", \"\", \"\", ZipKVR.MethodDeflated, "
                          "ZipKVR.CompressionBestCompression)\n"
                          "While Not input.EOF\n"
                          "  zip.Write(input.Read(65536))\n"
                          "  If zip.Lasterror <> ZipKVR.ZipOk Then Exit\n"
                          "Wend\n"
                          "input.Close\n"
                          "zip.CloseFile\n"
                          "\n"
                          "zip.Close(\"Archive comment\")\n"
                          "If zip.Lasterror <> ZipKVR.ZipOk Then MsgBox \"Writing failed: \" + Str(zip.Lasterror)\n"
                          "@see ZipFileInfoKVR, UnZipKVR, CompressFiles"),
    .dataSize = sizeof(ZipKVRRecord),
    .initializer = KVR_PROC(plugin::ClearRecord<ZipKVRClass>),
    .finalizer = KVR_PROC(Finalize),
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

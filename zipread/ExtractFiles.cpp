// UnZipKVR.ExtractFiles: every entry of the open archive written below a
// destination folder in one call. Directories are made, files decompressed
// (and decrypted with the optional password) and dated with the entry's
// time. Progress and error lines go to the batch message buffer, whose last
// line becomes the caller's ErrorMessage. An entry that fails to read stops
// the call; what was written before it stays on disk.
//
// The work is done from the destination folder itself, never through the
// process's current directory, which the call leaves alone. Output paths
// are the entry names (a Unicode Path field's UTF-8 name where the entry has
// one; where file names are text, names not marked UTF-8 read in code page
// 437), taken one component at a time below the destination:
// - no name leaves it (IsContainedPath);
// - nothing is made, written or re-dated through a link met below it, nor
//   is a FIFO or device where a file goes opened (the platform's folder
//   operations); such an entry is passed over;
// - each file is written under a temporary name in its own folder, dated,
//   and given its name only once its data and CRC checked out, so a failed
//   entry leaves no file and an existing file stays exactly as it was.
// Entries passed over do not stop the others, but the call then fails with
// the status of the last one.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/Platform.h"
#include "plugin/BatchMessages.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "zipread/EntryNames.h"
#include "zipread/UnZipKVR.h"

namespace zipread {
namespace {

// Data read in pieces goes to the file in pieces this large, one write each.
constexpr int kCopyBufferSize = 256 * 1024;
constexpr int kStatusOutOfMemory = UNZ_INTERNALERROR;  // -104
constexpr int kStatusWriteFailed = -1;
constexpr int kStatusNoDestination = UNZ_ERRNO;  // -1, as for any failing file operation
// Why an entry was passed over: its name was refused (it would leave the
// destination, or holds a zero byte), or the file system refused it (a link
// or something else where it goes, a folder or file that could not be made).
constexpr int kStatusNameRefused = UNZ_BADZIPFILE;  // -103
constexpr int kStatusNotWritten = UNZ_ERRNO;        // -1

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A component that names the folder above: "..", and, because Windows
// drops trailing dots and spaces from names, any other component made only
// of dots and spaces that holds at least two dots ("...", ".. ").
bool ClimbsUp(const char* c, size_t n) {
  size_t dots = 0;
  for (size_t i = 0; i < n; ++i) {
    if (c[i] == '.')
      ++dots;
    else if (c[i] != ' ')
      return false;
  }
  return dots >= 2;
}

bool IsCurrentFolder(const char* c, size_t n) { return n == 1 && c[0] == '.'; }

// True when `path` (the output path of an entry, "/" and "\" both
// separators) stays inside the current directory. Each rule closes one way
// out:
// - a leading separator makes the path absolute ("/etc/x") or a network
//   path ("\\server\share\x");
// - a letter and a colon at its start name a drive ("C:\x", "C:x");
// - ".." (and what Windows reads as "..") may not climb above the start;
// - a file's last component must name a file, not "." or "..".
bool IsContainedPath(const char* path, size_t length, bool isFile) {
  if (length == 0) return !isFile;
  if (IsSeparator(path[0])) return false;
  if (length >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
  long depth = 0;
  size_t start = 0;
  const char* last = path;
  size_t lastLength = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !IsSeparator(path[i])) continue;
    const char* c = path + start;
    const size_t n = i - start;
    start = i + 1;
    if (n == 0) continue;
    last = c;
    lastLength = n;
    if (IsCurrentFolder(c, n)) continue;
    if (ClimbsUp(c, n)) {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  if (isFile && (lastLength == 0 || IsCurrentFolder(last, lastLength) || ClimbsUp(last, lastLength))) return false;
  return true;
}

// A block kept from one entry to the next, grown as needed.
struct KeptBlock {
  void* bytes = nullptr;
  size_t size = 0;
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() { platform::GrowableFree(bytes); }
  // At least `n` bytes; null when they cannot be had.
  void* Get(size_t n) noexcept {
    if (n <= size) return bytes;
    platform::GrowableFree(bytes);
    size = 0;
    bytes = platform::GrowableResize(nullptr, n);
    if (bytes) size = n;
    return bytes;
  }
};

// Heap blocks of one entry, released together.
struct EntryBuffers {
  EntryName entry{};      // the entry's name as stored and as it leaves the archive
  char* name = nullptr;   // that name read in code page 437, where it needs to be
  char* component = nullptr;  // one component of the output path, zero-terminated
  size_t* spans = nullptr;     // the output path's folder components, as start and length pairs
  platform::Folder** folders = nullptr;
  size_t depth = 0;  // folders[0 .. depth) are open; folders[0] is the destination, not ours
  // What OpenFolders walked: the path that `spans` point into, and how many
  // of its components it meant to open.
  const char* walked = nullptr;
  size_t kept = 0;
  EntryBuffers() = default;
  EntryBuffers(const EntryBuffers&) = delete;
  EntryBuffers& operator=(const EntryBuffers&) = delete;
  ~EntryBuffers() { Release(); }
  void Release() noexcept {
    while (depth > 1) platform::CloseFolder(folders[--depth]);  // null for a folder another entry took
    depth = 0;
    FreeEntryName(&entry);
    platform::HeapFree(std::exchange(name, nullptr));
    platform::HeapFree(std::exchange(component, nullptr));
    platform::HeapFree(std::exchange(spans, nullptr));
    platform::HeapFree(std::exchange(folders, nullptr));
    walked = nullptr;
    kept = 0;
  }
  platform::Folder* top() const { return folders[depth - 1]; }
};

// One call's working state.
struct Extraction {
  unzFile file;
  UnZipKVRRecord* r;
  platform::Folder* destination;
  bool withoutPath;
  bool overwrite;
  const char* password;  // null for none
  int passedOver;        // status of the last entry passed over; 0 while none was
  libext::WholeEntryReader whole{};  // decodes entries read in one step
  KeptBlock wholeData{};             // what it decoded, for entries larger than the copy buffer
  platform::Scratch copyBlock{};     // the process's read buffer, kept between calls
  char* copy = nullptr;              // borrowed from copyBlock
  // The entry being extracted and the one before it, whose folders the next
  // entry takes over as far as their paths agree: entries of one folder
  // follow one another, and each would open the same folders again.
  EntryBuffers entries[2]{};
  int current = 0;
  EntryBuffers& Current() { return entries[current]; }
  EntryBuffers& Previous() { return entries[1 - current]; }
  // Makes the previous entry's buffers those of a new current entry.
  EntryBuffers& Next() {
    current = 1 - current;
    Current().Release();
    return Current();
  }
};

int CloseEntryReporting(Extraction& x) {
  const int err = libext::CloseArchiveEntry(x.file, &x.r->entry);
  if (err != UNZ_OK) plugin::WriteBatchMessage("error %d with zipfile in unzCloseCurrentFile\n", err);
  return err;
}

// Passes the current entry over with the line "error opening %s\n" for its
// output path; the call goes on, and fails at its end.
void PassOver(Extraction& x, int why, const char* output, size_t outputLength) {
  plugin::WriteBatchMessage("error opening %.*s\n", static_cast<int>(outputLength), output);
  x.passedOver = why;
}

enum class Walk { Done, PassedOver, OutOfMemory };

// Stops the call for want of memory.
int OutOfMemory() {
  plugin::WriteBatchMessage("Error allocating memory");
  return kStatusOutOfMemory;
}

// Opens, below the destination, the folders named by the components of
// `path` ("/" and "\" separating them) that come before byte `end`, making
// the missing ones when `create` is set; on Done they are open in `b` and
// b.top() is the innermost. The components are resolved by their text
// first: "." stays where it is and a climbing one cancels the folder before
// it (IsContainedPath has bounded them), so a folder that is climbed out of
// again is never made or opened. A link or anything else where a folder
// should be: PassedOver, with the "error opening" line for `output` (or for
// `path` when null). A folder that cannot be made: PassedOver, with the
// "couldn't create directory" line for the prefix that failed, followed by
// the "error opening" line for `output` when given.
Walk OpenFolders(Extraction& x, EntryBuffers& b, const char* path, size_t end, bool create, const char* output,
                 size_t outputLength) {
  size_t kept = 0;  // components in b.spans, as start and length pairs
  size_t start = 0;
  for (size_t i = 0; i <= end; ++i) {
    if (i < end && !IsSeparator(path[i])) continue;
    const size_t n = i - start;
    const char* c = path + start;
    if (n > 0 && !IsCurrentFolder(c, n)) {
      if (!ClimbsUp(c, n)) {
        b.spans[2 * kept] = start;
        b.spans[2 * kept + 1] = n;
        ++kept;
      } else if (kept > 0) {
        --kept;
      }
    }
    start = i + 1;
  }
  b.walked = path;
  b.kept = kept;
  // The folders the entry before opened, as far as its components are these.
  EntryBuffers& p = x.Previous();
  size_t k = 0;
  if (&p != &b && p.walked) {
    for (; k < kept && k < p.kept && k + 1 < p.depth; ++k) {
      const size_t n = b.spans[2 * k + 1];
      if (n != p.spans[2 * k + 1] || std::memcmp(path + b.spans[2 * k], p.walked + p.spans[2 * k], n) != 0) break;
      b.folders[b.depth++] = std::exchange(p.folders[k + 1], nullptr);
    }
  }
  p.Release();
  for (; k < kept; ++k) {
    const size_t at = b.spans[2 * k], n = b.spans[2 * k + 1];
    std::memcpy(b.component, path + at, n);
    b.component[n] = '\0';
    platform::Folder* next = nullptr;
    switch (platform::OpenSubfolder(b.top(), b.component, create, &next)) {
      case platform::SubfolderResult::Opened:
      case platform::SubfolderResult::Made:
        b.folders[b.depth++] = next;
        continue;
      case platform::SubfolderResult::Missing:
      case platform::SubfolderResult::Failed:
        if (platform::FailedForLackOfMemory()) return Walk::OutOfMemory;
        plugin::WriteBatchMessage("couldn't create directory %.*s", static_cast<int>(at + n), path);
        x.passedOver = kStatusNotWritten;
        if (output) PassOver(x, kStatusNotWritten, output, outputLength);
        return Walk::PassedOver;
      case platform::SubfolderResult::NotFolder:
        PassOver(x, kStatusNotWritten, output ? output : path, output ? outputLength : end);
        return Walk::PassedOver;
    }
  }
  return Walk::Done;
}

// Writes the open entry's data into a new file inside `folder` under a
// temporary name, dated `dosDate`, then closes the entry and, when data and
// CRC checked out, gives the file its name `target`. An entry that can be
// decoded whole is, and goes to the file in one write; minizip's loop reads
// the others, and any the whole decoding did not take. Returns the status that
// stops the call (0 to go on); on every failure the temporary file is gone.
int WriteEntryFile(Extraction& x, platform::Folder* folder, const char* target, uint32_t dosDate,
                   const char* output, size_t outputLength) {
  char temporary[platform::kTemporaryNameSize] = {};
  platform::NewFile out;
  if (!platform::CreateFileIn(folder, temporary, &out)) {
    if (platform::FailedForLackOfMemory()) {
      libext::CloseArchiveEntry(x.file, &x.r->entry);
      return OutOfMemory();
    }
    PassOver(x, kStatusNotWritten, output, outputLength);
    return CloseEntryReporting(x);
  }
  int kept = UNZ_OK;
  bool whole = false;
  if (const uint64_t size = x.whole.WholeSize(x.file); size > 0) {
    void* data = size <= kCopyBufferSize ? x.copy : x.wholeData.Get(static_cast<size_t>(size));
    whole = data && x.whole.Read(x.file, x.r->tap, data);
    if (whole && !platform::WriteToFile(out, data, static_cast<size_t>(size))) {
      plugin::WriteBatchMessage("error in writing extracted file\n");
      kept = kStatusWriteFailed;
    }
  }
  while (!whole) {
    const int n = libext::ReadArchiveEntry(x.file, &x.r->entry, x.copy, kCopyBufferSize);
    if (n < 0) {
      plugin::WriteBatchMessage("error %d with zipfile in unzReadCurrentFile\n", n);
      kept = n;
      break;
    }
    if (n == 0) break;
    if (!platform::WriteToFile(out, x.copy, static_cast<size_t>(n))) {
      plugin::WriteBatchMessage("error in writing extracted file\n");
      kept = kStatusWriteFailed;
      break;
    }
  }
  // Every byte is with the system before the file is dated, so that nothing
  // written later moves its time.
  if (kept == UNZ_OK) platform::SetFileDosTime(out, dosDate);
  if (!platform::CloseNewFile(out) && kept == UNZ_OK) {
    plugin::WriteBatchMessage("error in writing extracted file\n");
    kept = kStatusWriteFailed;
  }
  if (kept != UNZ_OK) {
    libext::CloseArchiveEntry(x.file, &x.r->entry);
    platform::RemoveFromFolder(folder, temporary);
    return kept;
  }
  const int closed = CloseEntryReporting(x);
  if (closed != UNZ_OK) {
    platform::RemoveFromFolder(folder, temporary);
    return closed;
  }
  switch (platform::RenameInFolder(folder, temporary, target, x.overwrite)) {
    case platform::RenameResult::Done:
      break;
    case platform::RenameResult::Exists:  // made meanwhile: left alone, as any existing file
      platform::RemoveFromFolder(folder, temporary);
      break;
    case platform::RenameResult::Failed:
      if (platform::FailedForLackOfMemory()) return OutOfMemory();
      platform::RemoveFromFolder(folder, temporary);
      PassOver(x, kStatusNotWritten, output, outputLength);
      break;
  }
  return UNZ_OK;
}

int ExtractCurrentEntry(Extraction& x) {
  unz_file_info64 info{};
  int err = libext::CurrentEntryInfo(x.file, &info);
  EntryBuffers& b = x.Next();
  if (err == UNZ_OK) err = ReadEntryName(x.file, info, &b.entry);
  if (err == UNZ_INTERNALERROR) return OutOfMemory();
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzGetCurrentFileInfo", err);
    return err;
  }
  // The name on disk: the entry's bytes where names are bytes; where names
  // are text, its UTF-8 name, or its bytes read in code page 437 when the
  // archive does not mark them as UTF-8.
  int64_t diskLength = b.entry.length;
  const char* name = b.entry.bytes;
  if (platform::FileNamesAreText() && !b.entry.utf8) {
    b.name = DecodeCp437(b.entry.bytes, b.entry.length, &diskLength);
    if (!b.name) return OutOfMemory();
    name = b.name;
  }
  const size_t nameLength = static_cast<size_t>(diskLength);
  // Room for the longest component and for one folder per component.
  if (!x.copy) x.copy = static_cast<char*>(x.copyBlock.Get(kCopyBufferSize));
  b.component = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(nameLength) + 1));
  const auto components = static_cast<int64_t>(nameLength / 2 + 2);
  b.spans = static_cast<size_t*>(platform::HeapAllocZeroed(components * 2 * static_cast<int64_t>(sizeof(size_t))));
  b.folders = static_cast<platform::Folder**>(
      platform::HeapAllocZeroed(components * static_cast<int64_t>(sizeof(platform::Folder*))));
  if (!x.copy || !b.component || !b.spans || !b.folders) return OutOfMemory();
  b.folders[0] = x.destination;
  b.depth = 1;

  // A zero byte would cut the name short wherever it meets a C string:
  // such a name is not extracted.
  const bool wholeName = !std::memchr(name, 0, nameLength);
  size_t lastStart = 0;
  for (size_t i = 0; i < nameLength; ++i)
    if (IsSeparator(name[i])) lastStart = i + 1;
  const bool isDirectory = lastStart == nameLength;

  if (isDirectory) {
    if (x.withoutPath) return UNZ_OK;
    if (!wholeName || !IsContainedPath(name, nameLength, false)) {
      PassOver(x, kStatusNameRefused, name, nameLength);
      return UNZ_OK;
    }
    plugin::WriteBatchMessage("creating directory: %s", name);
    return OpenFolders(x, b, name, nameLength, true, nullptr, 0) == Walk::OutOfMemory ? OutOfMemory() : UNZ_OK;
  }

  const char* output = x.withoutPath ? name + lastStart : name;
  const size_t outputLength = x.withoutPath ? nameLength - lastStart : nameLength;
  const bool contained = wholeName && IsContainedPath(output, outputLength, true);

  err = OpenCurrentEntry(x.r, nullptr, nullptr, 0, x.password, b.entry.stored,
                         static_cast<uLong>(b.entry.storedLength));
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzOpenCurrentFilePassword", err);
    libext::CloseArchiveEntry(x.file, &x.r->entry);
    return err;
  }
  if (!contained) {
    PassOver(x, kStatusNameRefused, output, outputLength);
    return CloseEntryReporting(x);
  }
  const size_t folderEnd = x.withoutPath ? 0 : lastStart;
  switch (OpenFolders(x, b, output, folderEnd, true, output, outputLength)) {
    case Walk::Done:
      break;
    case Walk::PassedOver:
      return CloseEntryReporting(x);
    case Walk::OutOfMemory:
      libext::CloseArchiveEntry(x.file, &x.r->entry);
      return OutOfMemory();
  }

  const size_t targetLength = outputLength - folderEnd;
  std::memcpy(b.component, output + folderEnd, targetLength);
  b.component[targetLength] = '\0';
  switch (platform::TypeOfEntry(b.top(), b.component)) {
    case platform::EntryType::Missing:
      break;
    case platform::EntryType::File:
      if (!x.overwrite) return CloseEntryReporting(x);  // an existing file keeps its bytes and times
      break;
    case platform::EntryType::Other:
      if (platform::FailedForLackOfMemory()) {
        libext::CloseArchiveEntry(x.file, &x.r->entry);
        return OutOfMemory();
      }
      [[fallthrough]];
    case platform::EntryType::Folder:
      PassOver(x, kStatusNotWritten, output, outputLength);
      return CloseEntryReporting(x);
  }
  return WriteEntryFile(x, b.top(), b.component, static_cast<uint32_t>(info.dosDate), output, outputLength);
}

int ExtractAll(Extraction& x) {
  unz_global_info64 global{};
  int err = unzGetGlobalInfo64(x.file, &global);
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzGetGlobalInfo", err);
    global.number_entry = 0;
  }
  for (uint64_t i = 0; i < global.number_entry;) {
    err = ExtractCurrentEntry(x);
    if (err != UNZ_OK) return err;
    if (++i >= global.number_entry) break;
    err = unzGoToNextFile(x.file);
    if (err != UNZ_OK) {
      plugin::WriteBatchMessage("error %d with zipfile in unzGoToNextFile", err);
      return err;
    }
  }
  return x.passedOver;
}

}  // namespace

RBBoolean ExtractFiles(HostObject self, HostObject destFolder, RBBoolean withoutPath, RBBoolean overwrite,
                       HostString password, HostString* errorMessage) noexcept {
  return plugin::Guarded<RBBoolean>(0, [&]() -> RBBoolean {
    UnZipKVRRecord* r = RecordOf(self);
    plugin::StoreInSlot(errorMessage, {});
    unzFile file = r->archive.Active();
    int status = unzGoToFirstFile(file);
    if (status != UNZ_OK) {
      r->Lasterror = status;
      return 0;
    }
    // A destination that cannot be opened fails the call: extracting into
    // whatever the current directory is would write where nobody chose.
    platform::Folder* destination = nullptr;
    if (destFolder) {
      plugin::NativePath path(destFolder);
      const char16_t* wide = path.Wide();
      // A FolderItem without a path text means the text could not be
      // allocated.
      destination = wide ? platform::OpenFolder(wide) : nullptr;
      if (!destination) {
        r->Lasterror = !wide || platform::FailedForLackOfMemory() ? UNZ_INTERNALERROR : kStatusNoDestination;
        return 0;
      }
    } else {
      destination = platform::OpenFolder(nullptr);
      if (!destination) {
        r->Lasterror = platform::FailedForLackOfMemory() ? UNZ_INTERNALERROR : kStatusNoDestination;
        return 0;
      }
    }
    plugin::ClearBatchMessage();
    TerminatedBytes secret(password);
    Extraction x{file, r, destination, withoutPath != 0, overwrite != 0, secret.empty() ? nullptr : secret.get(), 0};
    status = ExtractAll(x);
    platform::CloseFolder(destination);
    r->Lasterror = status;
    plugin::StoreBatchMessage(errorMessage);
    return status == UNZ_OK ? 1 : 0;
  });
}

}  // namespace zipread

// UnZipKVR.ExtractFiles: every entry of the open archive written below a
// destination folder in one call. Directories are made, files decompressed
// (and decrypted with the optional password) and dated with the entry's
// time. Progress and error lines go to the batch message buffer, whose last
// line becomes the caller's ErrorMessage. Extraction stops at the first
// entry that fails; what was written before it stays on disk.
//
// Output paths are the entry names' bytes, unchanged, relative to the
// process's current directory, which the call sets to the destination and
// does not restore. No entry is ever written outside it: see
// IsContainedPath.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/Platform.h"
#include "plugin/BatchMessages.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "zipread/UnZipKVR.h"

namespace zipread {
namespace {

constexpr int kCopyBufferSize = 8192;
constexpr int kStatusOutOfMemory = UNZ_INTERNALERROR;  // -104
constexpr int kStatusWriteFailed = -1;
constexpr int kStatusNoDestination = UNZ_ERRNO;  // -1, as for any failing file operation
// Names this long or longer are passed over: the zip library's name buffers
// hold 255 bytes and a terminating zero, and nothing here relies on more.
constexpr uLong kLongestName = 255;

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

// The path with every "\" turned into "/", which both systems take as a
// separator, in a zero-terminated heap copy (null when out of memory).
char* PortablePath(const char* path, size_t length) {
  auto* copy = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(length) + 1));
  if (!copy) return nullptr;
  for (size_t i = 0; i < length; ++i) copy[i] = path[i] == '\\' ? '/' : path[i];
  return copy;
}

// Makes every missing directory of `path` (relative, "/"-separated;
// `original` is the same path as stored, for messages). 1 when done, 0
// when a directory cannot be made, -104 when out of memory.
int MakeDirectoryPath(const char* path, const char* original) {
  size_t length = std::strlen(path);
  if (length == 0) return 0;
  auto* copy = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(length) + 1));
  if (!copy) {
    plugin::WriteBatchMessage("Error allocating memory");
    return kStatusOutOfMemory;
  }
  std::memcpy(copy, path, length);
  if (copy[length - 1] == '/') copy[--length] = '\0';
  if (platform::MakeDirectory(copy) == platform::MakeDirectoryResult::Made) {
    platform::HeapFree(copy);
    return 1;
  }
  for (size_t i = 1; i <= length; ++i) {
    if (i < length && copy[i] != '/') continue;
    const char saved = copy[i];
    copy[i] = '\0';
    if (platform::MakeDirectory(copy) == platform::MakeDirectoryResult::ParentMissing) {
      plugin::WriteBatchMessage("couldn't create directory %.*s", static_cast<int>(i), original);
      platform::HeapFree(copy);
      return 0;
    }
    copy[i] = saved;
  }
  platform::HeapFree(copy);
  return 1;
}

void SetExtractedFileDate(const char* path, uint32_t dosDateTime) { platform::SetFileDosTime(path, dosDateTime); }

// Heap blocks of one entry, released together.
struct EntryBuffers {
  char* name = nullptr;
  char* copy = nullptr;
  char* outputPath = nullptr;
  ~EntryBuffers() {
    platform::HeapFree(name);
    platform::HeapFree(copy);
    platform::HeapFree(outputPath);
  }
};

int CloseEntryReporting(unzFile file, UnZipKVRRecord* r) {
  const int err = libext::CloseArchiveEntry(file, &r->entry);
  if (err != UNZ_OK) plugin::WriteBatchMessage("error %d with zipfile in unzCloseCurrentFile\n", err);
  return err;
}

int ExtractCurrentEntry(unzFile file, UnZipKVRRecord* r, bool withoutPath, bool overwrite, const char* password) {
  unz_file_info64 info{};
  int err = unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  EntryBuffers buffers;
  if (err == UNZ_OK) {
    buffers.name = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(info.size_filename) + 1));
    if (!buffers.name) {
      plugin::WriteBatchMessage("Error allocating memory");
      return kStatusOutOfMemory;
    }
    err = unzGetCurrentFileInfo64(file, &info, buffers.name, info.size_filename + 1, nullptr, 0, nullptr, 0);
  }
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzGetCurrentFileInfo", err);
    return err;
  }
  buffers.copy = static_cast<char*>(platform::HeapAllocZeroed(kCopyBufferSize));
  if (!buffers.copy) {
    plugin::WriteBatchMessage("Error allocating memory");
    return kStatusOutOfMemory;
  }

  const char* name = buffers.name;
  const size_t nameLength = info.size_filename;
  // A zero byte would cut the name short wherever it meets a C string, and
  // a long name would not fit the library's buffers: neither is extracted.
  const bool wholeName = nameLength <= kLongestName && !std::memchr(name, 0, nameLength);
  size_t lastStart = 0;
  for (size_t i = 0; i < nameLength; ++i)
    if (IsSeparator(name[i])) lastStart = i + 1;
  const bool isDirectory = lastStart == nameLength;

  if (isDirectory) {
    if (withoutPath || !wholeName || !IsContainedPath(name, nameLength, false)) return UNZ_OK;
    plugin::WriteBatchMessage("creating directory: %s", name);
    if (char* path = PortablePath(name, nameLength)) {
      platform::MakeDirectory(path);
      platform::HeapFree(path);
    }
    return UNZ_OK;
  }

  const char* output = withoutPath ? name + lastStart : name;
  const size_t outputLength = withoutPath ? nameLength - lastStart : nameLength;
  const bool contained = wholeName && IsContainedPath(output, outputLength, true);

  err = libext::OpenArchiveEntry(file, r->tap, &r->entry, nullptr, nullptr, 0, password);
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzOpenCurrentFilePassword", err);
    libext::CloseArchiveEntry(file, &r->entry);
    return err;
  }
  if (!contained) {
    plugin::WriteBatchMessage("error opening %.*s\n", static_cast<int>(outputLength), output);
    return CloseEntryReporting(file, r);
  }
  buffers.outputPath = PortablePath(output, outputLength);
  if (!buffers.outputPath) {
    plugin::WriteBatchMessage("Error allocating memory");
    libext::CloseArchiveEntry(file, &r->entry);
    return kStatusOutOfMemory;
  }
  const char* path = buffers.outputPath;

  if (!overwrite) {
    if (FILE* existing = std::fopen(path, "rb")) {
      std::fclose(existing);
      return CloseEntryReporting(file, r);
    }
  }
  FILE* out = std::fopen(path, "wb");
  if (!out && !withoutPath && lastStart > 0) {
    char* folder = PortablePath(name, lastStart);
    if (folder) {
      MakeDirectoryPath(folder, name);
      platform::HeapFree(folder);
    }
    out = std::fopen(path, "wb");
  }
  if (!out) {
    plugin::WriteBatchMessage("error opening %.*s\n", static_cast<int>(outputLength), output);
    return CloseEntryReporting(file, r);
  }

  int kept = UNZ_OK;
  for (;;) {
    const int n = libext::ReadArchiveEntry(file, &r->entry, buffers.copy, kCopyBufferSize);
    if (n < 0) {
      plugin::WriteBatchMessage("error %d with zipfile in unzReadCurrentFile\n", n);
      kept = n;
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buffers.copy, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      plugin::WriteBatchMessage("error in writing extracted file\n");
      kept = kStatusWriteFailed;
      break;
    }
  }
  // Closing flushes the stream's last bytes: a failure there loses data too.
  if (std::fclose(out) != 0 && kept == UNZ_OK) {
    plugin::WriteBatchMessage("error in writing extracted file\n");
    kept = kStatusWriteFailed;
  }
  if (kept != UNZ_OK) {
    libext::CloseArchiveEntry(file, &r->entry);
    return kept;
  }
  SetExtractedFileDate(path, static_cast<uint32_t>(info.dosDate));
  return CloseEntryReporting(file, r);
}

int ExtractAll(unzFile file, UnZipKVRRecord* r, bool withoutPath, bool overwrite, const char* password) {
  unz_global_info64 global{};
  int err = unzGetGlobalInfo64(file, &global);
  if (err != UNZ_OK) {
    plugin::WriteBatchMessage("error %d with zipfile in unzGetGlobalInfo", err);
    global.number_entry = 0;
  }
  for (uint64_t i = 0; i < global.number_entry;) {
    err = ExtractCurrentEntry(file, r, withoutPath, overwrite, password);
    if (err != UNZ_OK) return err;
    if (++i >= global.number_entry) return UNZ_OK;
    err = unzGoToNextFile(file);
    if (err != UNZ_OK) {
      plugin::WriteBatchMessage("error %d with zipfile in unzGoToNextFile", err);
      return err;
    }
  }
  return UNZ_OK;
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
    // A destination that cannot be entered fails the call: extracting into
    // whatever the current directory is would write where nobody chose.
    if (destFolder) {
      plugin::NativePath destination(destFolder);
      const char* path = destination.Narrow();
      if (!path || !*path || !platform::ChangeDirectory(path)) {
        // A FolderItem without a path text means the text could not be
        // allocated.
        r->Lasterror = path && *path ? kStatusNoDestination : UNZ_INTERNALERROR;
        return 0;
      }
    }
    plugin::ClearBatchMessage();
    TerminatedBytes secret(password);
    status = ExtractAll(file, r, withoutPath != 0, overwrite != 0, secret.empty() ? nullptr : secret.get());
    r->Lasterror = status;
    plugin::StoreBatchMessage(errorMessage);
    return status == UNZ_OK ? 1 : 0;
  });
}

}  // namespace zipread

// Batch compression: a list of files into a new, replaced or extended zip
// archive in one call, reporting through a status and the last line of the
// batch message buffer instead of exceptions.

#include "zipwrite/CompressFiles.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "plugin/BatchMessages.h"
#include "plugin/Errors.h"
#include "plugin/FolderItems.h"
#include "plugin/HostAPI.h"
#include "plugin/HostText.h"
#include "plugin/HostValues.h"
#include "platform/Platform.h"
#include "zipwrite/ArchiveWriter.h"

namespace zipwrite {
namespace {

constexpr size_t kReadBufferSize = 16384;

// Files this close to 4 GiB go into zip64 entries as well: deflate may
// expand incompressible data slightly, and the encryption header adds 12
// bytes, either of which would push a 32-bit entry past its limit.
constexpr int64_t kZip64Threshold = 0xFFFFFFFFLL - 16 * 1024 * 1024;

bool IsSeparator(char c) noexcept { return c == '\\' || c == '/'; }

// The entry name for a list name, written to `out` (room for the list name
// and its terminator). Names are stored so that no reader is led outside
// its folder, as Info-ZIP stores them: a drive letter and leading
// separators go, and so do "." and ".." components (and empty ones);
// each component kept is preceded by the separator it had. With `strip`
// only what follows the last separator is kept. The result may be empty.
void MakeEntryName(const char* name, bool strip, char* out) noexcept {
  if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':') name += 2;
  if (strip)
    for (const char* p = name; *p; ++p)
      if (IsSeparator(*p)) name = p + 1;
  size_t length = 0;
  const char* p = name;
  while (*p) {
    const char* start = p;
    while (*p && !IsSeparator(*p)) ++p;
    const size_t n = static_cast<size_t>(p - start);
    const bool dots = (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.');
    if (n > 0 && !dots) {
      if (length > 0) out[length++] = start[-1];
      std::memcpy(out + length, start, n);
      length += n;
    }
    if (*p) ++p;
  }
  out[length] = 0;
}

// Copies one file into the open entry. The step status: 0, -1 for a read
// error, or minizip's negative write status.
int CopyFileIntoEntry(zipFile zf, FILE* in, const char* name, unsigned char* buffer) noexcept {
  int step;
  size_t n;
  do {
    step = 0;
    n = std::fread(buffer, 1, kReadBufferSize, in);
    if (n < kReadBufferSize && !std::feof(in)) {
      plugin::WriteBatchMessage("error in reading %s\n", name);
      step = -1;
    }
    if (n > 0) {
      step = zipWriteInFileInZip(zf, buffer, static_cast<unsigned>(n));
      if (step < 0) plugin::WriteBatchMessage("error in writing %s in the zipfile\n", name);
    }
  } while (step == 0 && n > 0);
  return step;
}

// What every file of one run shares.
struct Batch {
  OpenArchive archive;
  platform::FileFacts archiveFacts;  // the archive file's identity
  bool archiveKnown;                 // false: the identity could not be read
  const char* folder;                // the source folder, or null
  bool strip;                        // entries named after the last component
  int method;
  int level;
  const char* password;  // null: no encryption
  unsigned char* buffer;
};

// Adds the file of one list name; returns the file's status.
int32_t AddFile(Batch& b, const char* listName, char* entryName, const char* path) noexcept {
  MakeEntryName(listName, b.strip, entryName);
  // A name too long for its 16-bit field, or one with nothing left to
  // store, is refused like any entry minizip will not open.
  if (!*entryName || std::strlen(entryName) > static_cast<size_t>(kMaxFieldLength)) {
    plugin::WriteBatchMessage("error in opening %s in zipfile\n", listName);
    return -1;
  }
  // The file is opened before its entry, so a file that cannot be read
  // leaves no entry behind; the archive itself, listed under any name, is
  // not read while it grows.
  FILE* in = platform::OpenFile(path, "rb");
  platform::FileFacts facts{};
  if (in && (!platform::DescribeOpenFile(in, &facts) ||
             (b.archiveKnown && facts.volume == b.archiveFacts.volume && facts.file == b.archiveFacts.file))) {
    std::fclose(in);
    in = nullptr;
  }
  if (!in) {
    plugin::WriteBatchMessage("error in opening %s for reading\n", listName);
    return -1;
  }
  zip_fileinfo info{};
  uint32_t dosDate = 0;
  if (platform::FileModifiedDosTime(path, &dosDate)) info.dosDate = dosDate;
  const uint32_t crc = b.password ? FileCrc32(in, listName, b.buffer, kReadBufferSize) : 0;
  const int zip64 = facts.size >= kZip64Threshold ? 1 : 0;
  // Names are UTF-8 on every system: one that holds more than ASCII is
  // flagged as such.
  const uLong utf8 = UTF8FlagFor(entryName, nullptr);
  int32_t fileStatus;
  if (OpenEntry(b.archive, entryName, info, nullptr, 0, nullptr, 0, nullptr, b.method, b.level, 0, -MAX_WBITS,
                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, b.password, crc, utf8 ? kMadeByForUTF8Names : 0, utf8,
                zip64) != ZIP_OK) {
    plugin::WriteBatchMessage("error in opening %s in zipfile\n", listName);
    fileStatus = -1;
  } else if (CopyFileIntoEntry(b.archive.handle, in, listName, b.buffer) < 0) {
    // Part of the file is no entry at all.
    AbandonEntry(b.archive);
    fileStatus = -1;
  } else {
    fileStatus = zipCloseFileInZip(b.archive.handle);
    if (fileStatus != ZIP_OK) plugin::WriteBatchMessage("error in closing %s in the zipfile\n", listName);
  }
  std::fclose(in);
  return fileStatus;
}

}  // namespace

uint32_t FileCrc32(FILE* in, const char* name, unsigned char* buffer, size_t bufferSize) noexcept {
  uLong crc = crc32(0L, Z_NULL, 0);
  platform::SeekFile(in, 0, SEEK_SET);
  for (;;) {
    const size_t n = std::fread(buffer, 1, bufferSize, in);
    if (n > 0) crc = crc32(crc, buffer, static_cast<uInt>(n));
    if (n == 0 || (n < bufferSize && !std::feof(in))) break;
  }
  std::clearerr(in);
  platform::SeekFile(in, 0, SEEK_SET);
  plugin::WriteBatchMessage("file %s crc %lx\n", name, static_cast<unsigned long>(crc));
  return static_cast<uint32_t>(crc);
}

int32_t CompressFileList(int32_t mode, int32_t level, int32_t stripDirectories, const char* password,
                         const char* folder, const char* archivePath, const char* const* names,
                         int32_t count) noexcept {
  auto* buffer = static_cast<unsigned char*>(platform::HeapAllocZeroed(kReadBufferSize));
  // The whole path, with room for ".zip" and the terminator.
  const size_t pathLength = archivePath ? std::strlen(archivePath) : 0;
  auto* path = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(pathLength) + 5));
  char* archiveAt = nullptr;
  if (buffer && path) {
    if (pathLength) std::memcpy(path, archivePath, pathLength);
    if (!std::memchr(path, '.', pathLength)) std::memcpy(path + pathLength, ".zip", 4);
    archiveAt = platform::ResolveInFolder(folder, path);
  }
  if (!archiveAt) {
    plugin::WriteBatchMessage("Error allocating memory\n");
    platform::HeapFree(buffer);
    platform::HeapFree(path);
    return -104;
  }

  FILE* existing = platform::OpenFile(archiveAt, "rb");
  if (existing) std::fclose(existing);
  if (mode == 2 && !existing) mode = 1;
  if (mode == 0 && existing) {
    platform::HeapFree(archiveAt);
    platform::HeapFree(path);
    platform::HeapFree(buffer);
    return 0;
  }

  Batch b{};
  b.archive = OpenArchiveFile(archiveAt, mode == 2 ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE,
                              platform::PathKind::Narrow);
  if (!b.archive.handle) {
    plugin::WriteBatchMessage("error opening %s\n", path);
    platform::HeapFree(archiveAt);
    platform::HeapFree(path);
    platform::HeapFree(buffer);
    return -1;
  }
  b.archiveKnown = platform::DescribeFileAt(archiveAt, platform::PathKind::Narrow, &b.archiveFacts);
  b.folder = folder;
  b.strip = stripDirectories != 0;
  b.method = level != 0 ? Z_DEFLATED : 0;
  b.level = level;
  b.password = password;
  b.buffer = buffer;

  // The status is that of the last file that failed, and its line is the
  // one the caller gets, even when lines of later files follow it.
  int32_t status = 0;
  char failure[plugin::kBatchMessageBufferSize] = {};
  for (int32_t i = 0; i < count; ++i) {
    const char* name = names[i];
    if (!*name) continue;  // an empty element, like one holding no string
    char* entryName = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(std::strlen(name)) + 1));
    char* at = entryName ? platform::ResolveInFolder(folder, name) : nullptr;
    int32_t fileStatus;
    if (!at) {
      plugin::WriteBatchMessage("Error allocating memory\n");
      fileStatus = -104;
    } else {
      fileStatus = AddFile(b, name, entryName, at);
    }
    platform::HeapFree(at);
    platform::HeapFree(entryName);
    if (fileStatus != 0) {
      status = fileStatus;
      std::snprintf(failure, sizeof failure, "%s", plugin::BatchMessage());
    }
  }

  const int finished = FinishArchive(&b.archive, nullptr);
  if (finished != ZIP_OK) {
    plugin::WriteBatchMessage("error in closing %s\n", path);
    status = finished;
  } else if (status != 0 && std::strcmp(failure, plugin::BatchMessage()) != 0) {
    plugin::WriteBatchMessage("%s", failure);
  }
  platform::HeapFree(archiveAt);
  platform::HeapFree(path);
  platform::HeapFree(buffer);
  return status;
}

RBInteger CompressFiles(HostObject zipFile, HostObject sourceFolder, HostArray files, RBInteger overwrite,
                        HostString password, RBInteger compressionLevel, HostString* errorMessage) noexcept {
  plugin::StoreInSlot(errorMessage, {});
  plugin::NativePath folder(sourceFolder);
  const char* folderPath = sourceFolder ? folder.Narrow() : nullptr;
  plugin::NativePath archivePath(zipFile);
  plugin::ClearBatchMessage();
  if (sourceFolder && !folderPath) {
    // Without it the names would be taken relative to whatever folder is
    // current.
    plugin::WriteBatchMessage("Error allocating memory\n");
    plugin::StoreBatchMessage(errorMessage);
    return -104;
  }

  const int64_t count = files ? plugin::StringArrayUBound(files) + 1 : 0;
  const char** names = nullptr;
  plugin::HostText* chain = nullptr;
  int32_t stored = 0;
  bool failed = false;
  if (count > 0) {
    names = static_cast<const char**>(platform::HeapAllocZeroed(count * static_cast<int64_t>(sizeof(char*))));
    failed = names == nullptr;
  }
  for (int64_t i = 0; !failed && i < count; ++i) {
    HostString element = nullptr;
    plugin::StringArrayItem(files, i, &element);
    plugin::StringRef item = plugin::StringRef::Adopt(element);
    if (!item) continue;
    plugin::HostText* holder = new (std::nothrow) plugin::HostText(item.get());  // takes a lock of its own
    if (!holder) {
      failed = true;
      break;
    }
    plugin::HostText::Link(&chain, holder);
    names[stored++] = holder->Narrow();
  }
  if (failed) {
    plugin::HostText::ReleaseList(&chain);
    plugin::RaiseHostException("OutOfMemoryException", "Failed to allocate memory for filelist");
    platform::HeapFree(names);
    return -1;
  }

  plugin::HostBytes secret(password);
  const char* pw = secret.length() > 0 ? reinterpret_cast<const char*>(secret.data()) : nullptr;
  const char* path = archivePath.Narrow();
  const int32_t status =
      CompressFileList(static_cast<int32_t>(overwrite), static_cast<int32_t>(compressionLevel),
                       static_cast<int32_t>(overwrite), pw, folderPath, path ? path : "", names, stored);
  plugin::StoreBatchMessage(errorMessage);

  plugin::HostText::ReleaseList(&chain);
  secret.Release();
  platform::HeapFree(names);
  return status;
}

}  // namespace zipwrite

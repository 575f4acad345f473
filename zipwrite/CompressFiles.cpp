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

#if defined(_WIN32)
#define KVR_FSEEK64 _fseeki64
#define KVR_FTELL64 _ftelli64
#else
#define KVR_FSEEK64 fseeko
#define KVR_FTELL64 ftello
#endif

namespace zipwrite {
namespace {

constexpr size_t kReadBufferSize = 16384;

// Size of the file, or -1 when it cannot be opened.
int64_t FileSize(const char* name) noexcept {
  FILE* f = std::fopen(name, "rb");
  if (!f) return -1;
  int64_t size = -1;
  if (KVR_FSEEK64(f, 0, SEEK_END) == 0) size = static_cast<int64_t>(KVR_FTELL64(f));
  std::fclose(f);
  return size;
}

bool FileExists(const char* path) noexcept {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The entry name for a list name: without leading separators, and with
// `strip` only what follows the last one. Separators are kept as given.
const char* EntryName(const char* name, bool strip) noexcept {
  while (*name == '\\' || *name == '/') ++name;
  if (strip) {
    const char* last = name;
    for (const char* p = name; *p; ++p)
      if (*p == '\\' || *p == '/') last = p + 1;
    name = last;
  }
  return name;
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

}  // namespace

uint32_t FileCrc32(const char* name, unsigned char* buffer, size_t bufferSize) noexcept {
  uLong crc = 0;
  if (FILE* f = std::fopen(name, "rb")) {
    crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      const size_t n = std::fread(buffer, 1, bufferSize, f);
      if (n > 0) crc = crc32(crc, buffer, static_cast<uInt>(n));
      if (n == 0 || (n < bufferSize && !std::feof(f))) break;
    }
    std::fclose(f);
  }
  plugin::WriteBatchMessage("file %s crc %lx\n", name, static_cast<unsigned long>(crc));
  return static_cast<uint32_t>(crc);
}

int32_t CompressFileList(int32_t mode, int32_t level, int32_t stripDirectories, const char* password,
                         const char* archivePath, const char* const* names, int32_t count) noexcept {
  auto* buffer = static_cast<unsigned char*>(platform::HeapAllocZeroed(kReadBufferSize));
  // The whole path, with room for ".zip" and the terminator.
  const size_t pathLength = archivePath ? std::strlen(archivePath) : 0;
  auto* path = static_cast<char*>(platform::HeapAllocZeroed(static_cast<int64_t>(pathLength) + 5));
  if (!buffer || !path) {
    plugin::WriteBatchMessage("Error allocating memory\n");
    platform::HeapFree(buffer);
    platform::HeapFree(path);
    return -104;
  }
  if (pathLength) std::memcpy(path, archivePath, pathLength);
  if (!std::memchr(path, '.', pathLength)) std::memcpy(path + pathLength, ".zip", 4);

  const bool exists = FileExists(path);
  if (mode == 2 && !exists) mode = 1;
  if (mode == 0 && exists) {
    platform::HeapFree(path);
    platform::HeapFree(buffer);
    return 0;
  }

  OpenArchive archive = OpenArchiveFile(path, mode == 2 ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE,
                                        platform::PathKind::Narrow);
  if (!archive.handle) {
    plugin::WriteBatchMessage("error opening %s\n", path);
    platform::HeapFree(path);
    platform::HeapFree(buffer);
    return -1;
  }

  int32_t status = 0;
  const int method = level != 0 ? Z_DEFLATED : 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* name = names[i];
    int32_t fileStatus;
    zip_fileinfo info{};
    uint32_t dosDate = 0;
    if (platform::FileModifiedDosTime(name, &dosDate)) info.dosDate = dosDate;
    const uint32_t crc = password ? FileCrc32(name, buffer, kReadBufferSize) : 0;
    const int zip64 = FileSize(name) >= 0xFFFFFFFFLL ? 1 : 0;
    const char* entryName = EntryName(name, stripDirectories != 0);

    // A name too long for its 16-bit field is refused like any entry minizip
    // will not open.
    const bool fits = std::strlen(entryName) <= static_cast<size_t>(kMaxFieldLength);
    if (!fits || OpenEntry(archive, entryName, info, nullptr, 0, nullptr, 0, nullptr, method, level, 0, -MAX_WBITS,
                           DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, password, crc, 0, 0, zip64) != ZIP_OK) {
      plugin::WriteBatchMessage("error in opening %s in zipfile\n", name);
      fileStatus = -1;
    } else if (FILE* in = std::fopen(name, "rb")) {
      const int step = CopyFileIntoEntry(archive.handle, in, name, buffer);
      std::fclose(in);
      if (step < 0) {
        fileStatus = -1;
      } else {
        fileStatus = zipCloseFileInZip(archive.handle);
        if (fileStatus != ZIP_OK) plugin::WriteBatchMessage("error in closing %s in the zipfile\n", name);
      }
    } else {
      // The entry stays open and is finished empty by the next entry or the
      // archive's close.
      plugin::WriteBatchMessage("error in opening %s for reading\n", name);
      fileStatus = -1;
    }
    status = fileStatus;
  }

  if (FinishArchive(&archive, nullptr) != ZIP_OK) plugin::WriteBatchMessage("error in closing %s\n", path);
  platform::HeapFree(path);
  platform::HeapFree(buffer);
  return status;
}

RBInteger CompressFiles(HostObject zipFile, HostObject sourceFolder, HostArray files, RBInteger overwrite,
                        HostString password, RBInteger compressionLevel, HostString* errorMessage) noexcept {
  if (errorMessage && *errorMessage) hostapi::UnlockString(std::exchange(*errorMessage, nullptr));
  if (sourceFolder) {
    plugin::NativePath folder(sourceFolder);
    if (const char* p = folder.Narrow()) platform::ChangeDirectory(p);
  }
  plugin::NativePath archivePath(zipFile);
  plugin::ClearBatchMessage();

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
  const int32_t status = CompressFileList(static_cast<int32_t>(overwrite), static_cast<int32_t>(compressionLevel),
                                          static_cast<int32_t>(overwrite), pw, path ? path : "", names, stored);
  plugin::StoreBatchMessage(errorMessage);

  plugin::HostText::ReleaseList(&chain);
  secret.Release();
  platform::HeapFree(names);
  return status;
}

}  // namespace zipwrite

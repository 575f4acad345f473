// FolderItems as native paths and open files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "plugin/HostABI.h"
#include "plugin/HostValues.h"

namespace plugin {

class HostText;

// The native path of a FolderItem, narrow and wide, each made on first
// request and kept until Release. Locks the item while it lives. Scoped to
// one plugin call.
class NativePath {
 public:
  explicit NativePath(HostObject folderItem) noexcept;
  NativePath(const NativePath&) = delete;
  NativePath& operator=(const NativePath&) = delete;
  ~NativePath() { Release(); }

  // NUL-terminated narrow path; "" for a nil item; null only when the holder
  // cannot be allocated.
  const char* Narrow() noexcept;
  // NUL-terminated UTF-16 path; null for a nil item or when memory runs out.
  const char16_t* Wide() noexcept;
  void Release() noexcept;

 private:
  ObjectRef item_;  // the FolderItem, locked while the holder lives
  char16_t* wide_ = nullptr;
  bool wideDone_ = false;
  HostText* narrow_ = nullptr;
  bool narrowDone_ = false;
};

// Opens a FolderItem's file for reading raw bytes ("rb"), positioned at 0,
// trying the long-path prefix first for paths over 260 units where the
// system needs it. bufferSize 0 means 1 MiB of full buffering; negative
// leaves the stream's own buffering. Null for nil or on failure. The caller
// closes the stream.
FILE* OpenFolderItemForReading(HostObject folderItem, int64_t bufferSize) noexcept;

}  // namespace plugin

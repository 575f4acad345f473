// The zip reader's instance record, shared by UnZipKVR's members and its
// batch extraction.
#pragma once

#include <cstdint>

#include "libext/unzip_ext.h"
#include "plugin/HostABI.h"
#include "unzip.h"

namespace zipread {

struct UnZipKVRRecord {
  RBInteger Lasterror;          // status of the last member that stores one; library codes sign-extended
  RBInteger Handle;             // the archive handle as Xojo code sees it; 0 means none
  // Handle is a plain field Xojo code may write. The handle we opened is
  // kept here and used only while Handle equals it: 0 detaches, any other
  // value is never taken as a handle.
  unzFile archive;              // the open archive, or null
  libext::ArchiveTap* tap;      // its source, kept beside it; null with no archive
  libext::EntryReadState entry; // the entry open for reading, as our layer tracks it
};

UnZipKVRRecord* ReaderRecord(HostObject self) noexcept;

// The archive handle to act on: the one we opened, while Handle shows it;
// otherwise null.
inline unzFile ActiveArchive(const UnZipKVRRecord* r) noexcept {
  return (r->archive && r->Handle == reinterpret_cast<RBInteger>(r->archive)) ? r->archive : nullptr;
}

// A host string's bytes up to the first zero byte, zero-terminated, in a
// heap copy that lives as long as the holder. get() is "" for nil or empty
// input and null when the copy cannot be made.
class TerminatedBytes {
 public:
  explicit TerminatedBytes(HostString s) noexcept;
  TerminatedBytes(const TerminatedBytes&) = delete;
  TerminatedBytes& operator=(const TerminatedBytes&) = delete;
  ~TerminatedBytes();
  const char* get() const noexcept { return text_; }
  bool empty() const noexcept { return !text_ || !*text_; }

 private:
  char* copy_ = nullptr;
  const char* text_ = "";
};

// "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean =
// false, Password as String = "", byref ErrorMessage as String) as boolean"
RBBoolean ExtractFiles(HostObject self, HostObject destFolder, RBBoolean withoutPath, RBBoolean overwrite,
                       HostString password, HostString* errorMessage) noexcept;

}  // namespace zipread

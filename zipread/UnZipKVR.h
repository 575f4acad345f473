// The zip reader's instance record, shared by UnZipKVR's members and its
// batch extraction.
#pragma once

#include <cstdint>

#include "libext/unzip_ext.h"
#include "plugin/HeldHandle.h"
#include "plugin/HostABI.h"
#include "unzip.h"

namespace zipread {

struct UnZipKVRRecord {
  RBInteger Lasterror;          // status of the last member that stores one; library codes sign-extended
  plugin::HeldHandle<unzFile> archive;  // the archive this instance opened, and Handle as Xojo code sees it
  libext::ArchiveTap* tap;      // its source, kept beside it; null with no archive
  libext::EntryReadState entry; // the entry open for reading, as our layer tracks it
};

UnZipKVRRecord* RecordOf(HostObject self) noexcept;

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

// The status of an encrypted entry opened with a password that does not
// decrypt it: the password given is wrong.
constexpr int kStatusWrongPassword = UNZ_PARAMERROR;  // -102

// Opens the current entry for reading, as unzOpenCurrentFile3 with our
// layer's checks (libext::OpenArchiveEntry). `password` (null for none) is
// applied only when the entry is encrypted, and is checked against the
// entry's encryption header before any data is read: a wrong one closes the
// entry again and gives kStatusWrongPassword.
// `centralName` (`centralLength` bytes), when given, is the entry's stored
// name already read from its record, for the check against its local one.
int OpenCurrentEntry(UnZipKVRRecord* r, int* method, int* level, int raw, const char* password,
                     const char* centralName = nullptr, uLong centralLength = 0) noexcept;

// "ExtractFiles(DestFolder as FolderItem, ExtractWithoutPath as boolean = false, Overwrite as Boolean =
// false, Password as String = "", byref ErrorMessage as String) as boolean"
RBBoolean ExtractFiles(HostObject self, HostObject destFolder, RBBoolean withoutPath, RBBoolean overwrite,
                       HostString password, HostString* errorMessage) noexcept;

}  // namespace zipread

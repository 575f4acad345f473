// Host strings and memory blocks as bytes, and building strings to hand back.
//
// Ownership. A routine receives its string and object arguments borrowed.
// StringRef and ObjectRef hold one reference each: Borrow() takes a new lock,
// Adopt() takes over a reference the host or a builder gave us. Handing a
// value back to the host is release() on the same line, or StoreInSlot.
#pragma once

#include <cstdint>
#include <utility>

#include "plugin/HostABI.h"
#include "plugin/HostAPI.h"

namespace plugin {

class StringRef {
 public:
  StringRef() = default;
  static StringRef Adopt(HostString s) noexcept { return StringRef(s); }
  static StringRef Borrow(HostString s) noexcept {
    if (s) hostapi::LockString(s);
    return StringRef(s);
  }
  StringRef(StringRef&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  StringRef& operator=(StringRef&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  StringRef(const StringRef&) = delete;
  StringRef& operator=(const StringRef&) = delete;
  ~StringRef() { reset(); }
  HostString get() const noexcept { return s_; }
  HostString release() noexcept { return std::exchange(s_, nullptr); }
  void reset() noexcept { hostapi::UnlockString(std::exchange(s_, nullptr)); }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  explicit StringRef(HostString s) : s_(s) {}
  HostString s_ = nullptr;
};

class ObjectRef {
 public:
  ObjectRef() = default;
  static ObjectRef Adopt(HostObject o) noexcept { return ObjectRef(o); }
  static ObjectRef Borrow(HostObject o) noexcept {
    if (o) hostapi::LockObject(o);
    return ObjectRef(o);
  }
  ObjectRef(ObjectRef&& o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    if (this != &o) {
      reset();
      o_ = std::exchange(o.o_, nullptr);
    }
    return *this;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() { reset(); }
  HostObject get() const noexcept { return o_; }
  HostObject release() noexcept { return std::exchange(o_, nullptr); }
  void reset() noexcept { hostapi::UnlockObject(std::exchange(o_, nullptr)); }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  explicit ObjectRef(HostObject o) : o_(o) {}
  HostObject o_ = nullptr;
};

// Stores `value` into a slot the host reads: a byref argument, or an object
// field of an instance record. The reference the slot held is released and
// the slot takes over `value`'s. A null slot only releases `value`.
inline void StoreInSlot(HostString* slot, StringRef value) noexcept {
  if (slot) StringRef::Adopt(std::exchange(*slot, value.release()));
}
inline void StoreInSlot(HostObject* slot, ObjectRef value) noexcept {
  if (slot) ObjectRef::Adopt(std::exchange(*slot, value.release()));
}

// The bytes of `s` as stored (StringGetCString) and, when `length` is given
// and the host has LenB, its byte length. Null string: null, length untouched.
const char* HostStringBytes(HostString s, int64_t* length) noexcept;

// A scoped, read-only view of the bytes of a string (as stored, no
// conversion) or of a whole MemoryBlock. Locks its source while it lives;
// never copies. A view of nil has null data and length 0 and locks nothing.
class HostBytes {
 public:
  HostBytes() = default;
  explicit HostBytes(HostString s) noexcept;
  explicit HostBytes(HostObject block) noexcept;
  HostBytes(HostBytes&& o) noexcept;
  HostBytes& operator=(HostBytes&& o) noexcept;
  HostBytes(const HostBytes&) = delete;
  HostBytes& operator=(const HostBytes&) = delete;
  ~HostBytes() = default;

  const uint8_t* data() const noexcept { return data_; }
  int64_t length() const noexcept { return length_; }
  // Unlocks the source; the view becomes empty. Idempotent.
  void Release() noexcept;

 private:
  StringRef string_;  // the string viewed, or none
  ObjectRef block_;   // the MemoryBlock viewed, or none
  const uint8_t* data_ = nullptr;
  int64_t length_ = 0;
};

// True when no byte of the `length` bytes at `data` exceeds 0x7F (also for
// no bytes at all).
bool IsPureASCII(const void* data, int64_t length) noexcept;

// Builds an owned host string from `length` bytes in encoding `enc`.
// Pure-ASCII input tagged Mac Roman, ISO Latin-1, Windows Latin-1 or unknown
// (0xFFFF) is tagged ASCII instead; UTF-16 and UTF-32 input is converted to a
// UTF-8 string. Null data, length <= 0 or length > 0x7FFFFFFF give null.
// Runs under the exception barrier (null after a caught failure).
HostString MakeHostString(const void* data, int64_t length, TextEncodingId enc) noexcept;

}  // namespace plugin

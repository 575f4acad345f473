// The library handle an instance holds (an archive being written or read, a
// gzip layer) together with its Handle property, and the rule every class
// applies to them.
//
// Xojo code reads and writes Handle as a plain field, so Handle cannot be
// trusted to hold the handle. The handle the instance opened is kept in a
// field of its own, and Handle is only ever compared with it: while Handle
// shows it, the members act on it; while Handle shows anything else (0, or a
// value that was never ours) they act as on a closed object, and writing the
// value back attaches it again. Whatever Handle shows, Close and the
// finalizer take the handle and finish and close it, so no handle outlives
// its object and none is closed twice.
//
// A plain member of the instance record. Handle is registered with the
// standard accessor at offsetof(Record, member.Handle); all zero (nothing
// held) is the state the class's initializer leaves.
#pragma once

#include <type_traits>
#include <utility>

#include "plugin/HostABI.h"

namespace plugin {

// T is the library handle itself (a pointer), or a record that holds it in
// a member `handle` beside what must be released with it.
template <typename T>
struct HeldHandle {
  RBInteger Handle;  // the property as Xojo code reads and writes it; 0 shows none
  T held;            // what this instance opened, or all null; reached only through the members below

  static auto Raw(const T& value) noexcept {
    if constexpr (std::is_pointer_v<T>)
      return value;
    else
      return value.handle;
  }
  // The library handle to act on: the held one while Handle equals it;
  // otherwise null.
  auto Active() const noexcept -> decltype(Raw(held)) {
    const auto raw = Raw(held);
    return raw && Handle == reinterpret_cast<RBInteger>(raw) ? raw : nullptr;
  }
  // Holds `value` (null: nothing) and shows its handle in Handle. Whatever
  // was held before must have been taken first.
  void Hold(const T& value) noexcept {
    held = value;
    Handle = reinterpret_cast<RBInteger>(Raw(value));
  }
  // Gives what is held (or all null) to the caller to finish and close;
  // nothing is held afterwards and Handle is 0.
  T Take() noexcept {
    Handle = 0;
    return std::exchange(held, T{});
  }
};

}  // namespace plugin

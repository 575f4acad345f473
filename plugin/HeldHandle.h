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

#include <utility>

#include "plugin/HostABI.h"

namespace plugin {

template <typename T>
struct HeldHandle {
  RBInteger Handle;  // the property as Xojo code reads and writes it; 0 shows none
  T held;            // the handle this instance opened, or null; reached only through the members below

  // The handle to act on: the held one while Handle equals it; otherwise
  // null.
  T Active() const noexcept { return held && Handle == reinterpret_cast<RBInteger>(held) ? held : nullptr; }
  // Holds `handle` (null: nothing) and shows it in Handle. Whatever was held
  // before must have been taken first.
  void Hold(T handle) noexcept {
    held = handle;
    Handle = reinterpret_cast<RBInteger>(handle);
  }
  // Gives the held handle (or null) to the caller to finish and close;
  // nothing is held afterwards and Handle is 0.
  T Take() noexcept {
    Handle = 0;
    return std::exchange(held, nullptr);
  }
};

}  // namespace plugin

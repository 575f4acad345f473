// Reporting failures to Xojo code as host exceptions, and the exception
// barrier that keeps C++ exceptions from crossing into the host.
//
// Library statuses are never raised: they are stored where Xojo code reads
// them (Lasterror, Error, byref arguments). Host exceptions are for nil
// arguments, closed gzip files, out-of-range parameters and allocation
// failure, always with ErrorNumber 0. RuntimeRaiseException only marks the
// exception: the raising routine carries on, releases what it holds and
// returns its failure value; the host delivers the exception afterwards.
#pragma once

#include <cstdint>
#include <utility>

namespace plugin {

// Raises an instance of `className` (NUL-terminated) with Message = `message`
// (NUL-terminated UTF-8, or null for an empty message) and ErrorNumber 0.
// Falls back to RuntimeException when the host cannot make `className`; when
// it cannot make that either, nothing is raised.
void RaiseHostException(const char* className, const char* message) noexcept;

// RaiseHostException("OutOfBoundsException", message).
void RaiseOutOfBounds(const char* message) noexcept;

// Reports a value the caller has found outside lowest .. count-1 as
// OutOfBoundsException with the message
// "The parameter %s %s%s is too %s. Range is %lld to %lld, but value is %lld.".
// parameterName null prints "?"; methodName null or "" prints nothing.
void CheckRange(int64_t value, int64_t lowest, int64_t count, const char* parameterName,
                const char* methodName) noexcept;

// The exception barrier's catch list, for use inside a catch (...) handler:
// rethrows the current exception and turns it into the matching host
// exception (bad_alloc -> OutOfMemoryException "Failed to allocate memory.",
// range/out_of_range/overflow/underflow -> OutOfBoundsException, other
// logic/runtime errors -> RuntimeException, bad_cast -> IllegalCastException,
// other std::exception -> RuntimeException, anything else -> RuntimeException
// "Sorry, but there was an unnamed C++ Exception.").
void RaiseCurrentException() noexcept;

// Runs `body` under the full barrier: returns its result, or `failure` after a
// caught exception has been raised as a host exception. Scoped resources of
// the body are released by unwinding before the host exception is raised.
template <typename R, typename Body>
R Guarded(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    RaiseCurrentException();
    return failure;
  }
}

template <typename Body>
void Guarded(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    RaiseCurrentException();
  }
}

}  // namespace plugin

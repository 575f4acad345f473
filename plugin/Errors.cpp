/*
 * Turns failures into host exceptions. Every route ends in RaiseHostException, which builds the
 * exception object, fills in its properties and hands it to the host. CheckRange formats a message
 * for it, while RaiseCurrentException picks a host class from the type of the C++ exception being
 * handled. These functions return normally after raising, so their callers must still leave by
 * their own failure path.
 */
#include "plugin/Errors.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "plugin/HostAPI.h"
#include "plugin/HostValues.h"
#include "platform/Platform.h"

namespace plugin {

void RaiseHostException(const char* className, const char* message) noexcept {
  StringRef text;
  if (message)
    text = StringRef::Adopt(MakeHostString(message, static_cast<int64_t>(std::strlen(message)), kEncodingUTF8));
  ObjectRef exception = ObjectRef::Adopt(className ? hostapi::NewInstance(className) : nullptr);
  // Reached for a null className as well as for a class the host could not make.
  if (!exception) exception = ObjectRef::Adopt(hostapi::NewInstance("RuntimeException"));
  if (!exception) return;
  hostapi::SetPropValueString(exception.get(), "Message", text.get());
  hostapi::SetPropValueInteger(exception.get(), "ErrorNumber", 0);
  hostapi::RaiseException(exception.get());
}

void RaiseOutOfBounds(const char* message) noexcept { RaiseHostException("OutOfBoundsException", message); }

// Does not test the range itself: a value inside it would still be reported, as "too big".
void CheckRange(int64_t value, int64_t lowest, int64_t count, const char* parameterName,
                const char* methodName) noexcept {
  if (!parameterName) parameterName = "?";
  if (!methodName) methodName = "";
  // 200 covers the fixed wording, three numbers of up to 20 characters each and the terminating
  // zero; only the two names vary in length.
  const int64_t size = 200 + static_cast<int64_t>(std::strlen(parameterName)) +
                       static_cast<int64_t>(std::strlen(methodName));
  char* text = static_cast<char*>(platform::HeapAllocZeroed(size));
  if (!text) {
    // With no memory for the full text, a literal that needs no formatting buffer is raised
    // instead.
    RaiseOutOfBounds("Out of Bounds");
    return;
  }
  // count is one past the highest allowed value: lowest 0, count 10 and value 12 print "too big"
  // and "0 to 9".
  std::snprintf(text, static_cast<size_t>(size),
                "The parameter %s %s%s is too %s. Range is %lld to %lld, but value is %lld.", parameterName,
                *methodName ? "to method " : "", methodName, value < lowest ? "small" : "big",
                static_cast<long long>(lowest), static_cast<long long>(count - 1), static_cast<long long>(value));
  RaiseOutOfBounds(text);
  // Freed only after the raise, which still reads the text.
  platform::HeapFree(text);
}

// Derived types come before their bases, so each exception lands on the
// first clause it belongs to (out_of_range is a logic_error, but is reported
// as OutOfBoundsException).
void RaiseCurrentException() noexcept {
  // A bare throw with no exception in flight would call std::terminate.
  if (!std::current_exception()) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    RaiseHostException("OutOfMemoryException", "Failed to allocate memory.");
  } catch (const std::range_error& e) {
    RaiseHostException("OutOfBoundsException", e.what());
  } catch (const std::out_of_range& e) {
    RaiseHostException("OutOfBoundsException", e.what());
  } catch (const std::overflow_error& e) {
    RaiseHostException("OutOfBoundsException", e.what());
  } catch (const std::underflow_error& e) {
    RaiseHostException("OutOfBoundsException", e.what());
  } catch (const std::logic_error& e) {
    RaiseHostException("RuntimeException", e.what());
  } catch (const std::runtime_error& e) {
    RaiseHostException("RuntimeException", e.what());
  } catch (const std::bad_cast& e) {
    RaiseHostException("IllegalCastException", e.what());
  } catch (const std::exception& e) {
    RaiseHostException("RuntimeException", e.what());
  } catch (...) {
    // Catches thrown values not derived from std::exception, such as an int; letting one leave
    // this noexcept function would end the process.
    RaiseHostException("RuntimeException", "Sorry, but there was an unnamed C++ Exception.");
  }
}

}  // namespace plugin

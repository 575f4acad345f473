/*
 * Counts the processors this process may run on from its affinity mask, falling back to the
 * system's count, and returns at least 1.
 */
#include <windows.h>

#include "platform/Platform.h"

namespace platform {

unsigned UsableProcessors() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    // Each pass clears the lowest set bit, so mask 1011 takes three passes and gives 3.
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

}  // namespace platform

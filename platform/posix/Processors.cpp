/*
 * Counts the processors the calling thread may run on, else those online, and at least 1.
 */
#include <sched.h>
#include <unistd.h>

#include "platform/Platform.h"

namespace platform {

unsigned UsableProcessors() noexcept {
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t; sysconf then decides.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace platform

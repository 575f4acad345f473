/*
 * Keeps a process-wide switch and a running count in two separate relaxed atomics, so threads may
 * use them without a lock, though neither orders other memory.
 */
#include "libext/whole_reads.h"

#include <atomic>

namespace libext {
namespace {

std::atomic<bool> allowed{true};
std::atomic<int64_t> done{0};

}  // namespace

void AllowWholeReads(bool on) noexcept { allowed.store(on, std::memory_order_relaxed); }
bool WholeReadsAllowed() noexcept { return allowed.load(std::memory_order_relaxed); }
void CountWholeRead() noexcept { done.fetch_add(1, std::memory_order_relaxed); }
int64_t WholeReadsDone() noexcept { return done.load(std::memory_order_relaxed); }

}  // namespace libext

// How many threads compression may use. One process-wide setting, served as
// the `CompressionThreads` property of ZipKVR, ZLibCompressKVR and
// GZipFileKVR (the property ignores its instance, like ZipFileVersion32).
// Worker threads only ever run zlib or libdeflate over buffers the calling
// thread owns (and, for CompressFiles on threads, one more opens the listed
// files ahead of the caller); they never call the host, and the calling
// thread waits for them before the member returns.
#pragma once

#include <cstdint>

#include "plugin/HostABI.h"
#include "plugin/Registry.h"

namespace zstream {

// The value last set: 0 (the default) means one thread per processor the
// process may run on, 1
// means no worker threads, anything else that many threads at most.
// Negative values read as 0.
int32_t CompressionThreadsSetting() noexcept;
void SetCompressionThreadsSetting(int32_t value) noexcept;

// The number of threads a compressing member uses now: the setting resolved
// against the machine's processors, at least 1 and at most kMaxCompressionThreads.
unsigned CompressionThreads() noexcept;

inline constexpr unsigned kMaxCompressionThreads = 64;

RBInteger GetCompressionThreads(HostObject self, RBInteger param) noexcept;
void SetCompressionThreads(HostObject self, RBInteger param, RBInteger value) noexcept;

}  // namespace zstream

// The property row, the same in each class that carries it.
#define KVR_COMPRESSION_THREADS_PROPERTY                                                                        \
  {.name = KVR_DESCRIBED("CompressionThreads",                                                                  \
                         "How many threads compression may use; 0 at first, which means one per processor. "    \
                         "A setting of the whole application, the same through ZipKVR, ZLibCompressKVR and "     \
                         "GZipFileKVR: `ZipKVR.CompressFiles` deflates several files at once (and opens them ahead "  \
                         "on one thread more), and large inputs to "                                             \
                         "`CompressZLibKVR`, `GZipFileKVR.Write` and `ZipKVR.Write` are deflated in blocks at "  \
                         "once. The bytes written are the same whatever the value.\n"                            \
                         "@note 1 uses no threads besides the caller's. Negative values read as 0; values above " \
                         "64 as 64. The caller waits until every thread has finished; the threads never call "   \
                         "back into the application."),                                                           \
   .type = "Integer",                                                                                            \
   .flags = kPropertyFlags,                                                                                      \
   .getter = KVR_PROC(zstream::GetCompressionThreads),                                                           \
   .setter = KVR_PROC(zstream::SetCompressionThreads)}

/*
 * Keeps the latest batch message in one static buffer that is cleared, overwritten by each
 * formatted line and finally copied into a host string.
 */
#include "plugin/BatchMessages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plugin/HostValues.h"

namespace plugin {
namespace {
char gBatchMessage[kBatchMessageBufferSize];
}  // namespace

void ClearBatchMessage() noexcept { std::memset(gBatchMessage, 0, sizeof gBatchMessage); }

void WriteBatchMessage(const char* format, ...) noexcept {
  // Formatted apart first: an argument may be the buffer's own text.
  char line[kBatchMessageBufferSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Copies the whole zero-filled array, not just the text, so nothing of a longer earlier message
  // remains.
  std::memcpy(gBatchMessage, line, sizeof line);
}

const char* BatchMessage() noexcept { return gBatchMessage; }

void StoreBatchMessage(HostString* out) noexcept {
  if (!out) return;
  size_t length = std::strlen(gBatchMessage);
  // Only the length shrinks, from 4 to 3 for "abc\n"; the buffer keeps its line feed.
  if (length > 0 && gBatchMessage[length - 1] == '\n') --length;
  StoreInSlot(out, StringRef::Adopt(MakeHostString(gBatchMessage, static_cast<int64_t>(length), kEncodingASCII)));
}

}  // namespace plugin

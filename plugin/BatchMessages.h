// The one process-wide message buffer of batch compression and batch
// extraction: 512 bytes, each line replacing the last, so only the last line
// survives to become the caller's ErrorMessage.
#pragma once

#include "plugin/HostABI.h"

namespace plugin {

constexpr int kBatchMessageBufferSize = 512;

// Empties the buffer; each batch call does this first.
void ClearBatchMessage() noexcept;

// Formats one line into the buffer, replacing its whole previous content,
// bounded by the buffer size (terminating zero included).
void WriteBatchMessage(const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The buffer's text as it stands.
const char* BatchMessage() noexcept;

// Stores the buffer's text, less one trailing line feed, into a byref String
// argument as an ASCII (0x0600) string: releases the reference *out held and
// stores an owned one (null for an empty text, which Xojo reads as "").
void StoreBatchMessage(HostString* out) noexcept;

}  // namespace plugin

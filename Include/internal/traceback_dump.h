// Include/internal/traceback_dump.h: writing Kavrel stacks to a file descriptor from places
// where nothing else may run: a fatal-signal handler, a watchdog thread without the
// interpreter lock, the fatal-error path. Every function here allocates nothing, takes no
// lock, runs no Kavrel code and raises nothing; write errors are ignored (errno keeps them).
// The descriptor must be one of the C runtime's (0, 1, 2 or one it made or was handed);
// any other number is written nothing, so a dump never lands in a file the runtime keeps.
// The records read may be half-destroyed, so pointers are tested against the fill patterns
// of freed memory before they are followed; the output may then be cut, never fatal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "object.h"
#include "kvstate.h"
#include "tolvane/traceback.h"

KV_BEGIN_DECLS

// KvUnstable_DumpTraceback and KvUnstable_DumpTracebackThreads are in tolvane/traceback.h.

/// The frames of one thread without a header (the per-thread body of the two above).
KV_EXPORT void _Kv_DumpTraceback(int fd, KvThreadState *tstate) KV_NOEXCEPT;

/// The native-stack section; this build has no native stack walk, so it says so.
KV_EXPORT void _Kv_DumpStack(int fd) KV_NOEXCEPT;
/// Nothing to prepare for the native-stack section here.
KV_EXPORT void _Kv_InitDumpStack(void) KV_NOEXCEPT;

/// Writers (signal-safe). Decimal without leading zeros; hexadecimal lowercase, zero-padded
/// to at least `width` digits; ASCII text as given (NUL-terminated).
KV_EXPORT void _Kv_WriteDecimalToFd(int fd, uint64_t value) KV_NOEXCEPT;
KV_EXPORT void _Kv_WriteHexToFd(int fd, uint64_t value, int width) KV_NOEXCEPT;
KV_EXPORT void _Kv_WriteASCIIToFd(int fd, const char *text) KV_NOEXCEPT;
/// Writes n bytes; interrupted writes are repeated, a write refused for lack of space is
/// retried with half the length down to one byte. A descriptor in text mode gets each LF as
/// CR LF, as the C runtime writes it. Never raises.
KV_EXPORT void _Kv_WriteBytesToFd(int fd, const void *data, size_t n) KV_NOEXCEPT;
/// A str's first 500 characters, non-printable ones escaped (\xhh, \uhhhh, \Uhhhhhhhh),
/// then "..." when it was longer. Nothing for a non-str or a str without data.
KV_EXPORT void _Kv_WriteStrEscapedToFd(int fd, KvObject *text) KV_NOEXCEPT;
/// The same over NUL-terminated UTF-16 text; a surrogate pair is one \U escape.
KV_EXPORT void _Kv_WriteWideEscapedToFd(int fd, const Kv_wchar *text) KV_NOEXCEPT;

/// 1 when the pointer looks like freed memory (below 256, a debug fill pattern, or within
/// the last 256 bytes of the address space).
KV_EXPORT int _Kv_PointerLooksFreed(const void *p) KV_NOEXCEPT;

KV_END_DECLS

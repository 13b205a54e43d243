// windows/winapi_debug.h: text for an attached debugger. No debugger attaches to this host,
// so a string sent to it is dropped, unless the environment variable KAVREL_DEBUG_SINK names a
// file (a Windows path on drive C:): then each string is appended to it in UTF-8 followed by
// a NUL byte, so that a reader can tell the strings apart as a debugger would.
#pragma once

#include "winapi.h"

namespace kv::win {
/// Safe on any path that may not allocate or lock, a fatal error or a signal handler included:
/// it reads the environment, opens, writes and closes, and nothing more.
KV_EXPORT void OutputDebugStringW(const Kv_wchar *text) noexcept;
}  // namespace kv::win

// windows/winapi_handles.h: how the stand-ins name a C-runtime descriptor as a Windows
// handle. A handle is the descriptor plus one, so that no valid handle is null and
// INVALID_HANDLE_VALUE (-1) never names a descriptor.
#pragma once

#include <stdint.h>

#include "winapi.h"

namespace kv::win {

/// The descriptor behind a file handle, or -1 for a value that names none.
inline int fdOfHandle(HANDLE h) noexcept {
    intptr_t v = reinterpret_cast<intptr_t>(h);
    if (v <= 0 || v > INT32_MAX) return -1;
    return static_cast<int>(v - 1);
}

inline HANDLE handleOfFd(int fd) noexcept { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1); }

}  // namespace kv::win

// windows/winapi_handles.h: the stand-ins' short names for the one conversion between host
// descriptors and their handle values (winapi.h: a handle is kDescriptorHandleBase plus four
// times the descriptor, so no valid handle is null, no handle is a descriptor number, and
// INVALID_HANDLE_VALUE (-1) never names a descriptor).
#pragma once

#include "winapi.h"

namespace kv::win {

/// The descriptor behind a file handle, or -1 for a value that names none.
inline int fdOfHandle(HANDLE h) noexcept { return DescriptorOfHandle(h); }

/// The handle of a descriptor; INVALID_HANDLE_VALUE for a number past kHostDescriptorLimit.
inline HANDLE handleOfFd(int fd) noexcept { return HandleOfDescriptor(fd); }

}  // namespace kv::win

// windows/winapi_share.h: how the opens of one file share it, as Windows weighs every open of
// a file against those already there. An open says what it does with the file (read, write,
// delete) and what it lets the others do meanwhile; an open that would do what one already
// there forbids, or forbid what one already there does, is refused with
// ERROR_SHARING_VIOLATION. The record of an open lives on the host's open file itself, so it
// lasts exactly as long as that open: every descriptor, handle, map and inherited copy of it
// keeps it, and it goes when the last of them closes or their programs end, however they end.
// Opens of programs not built on this runtime leave no record and are never refused.
#pragma once

#include "winapi.h"

namespace kv::win {

// What an open does with a file, and what it lets others do: the bits of FILE_SHARE_READ,
// FILE_SHARE_WRITE and FILE_SHARE_DELETE, used for both.
constexpr unsigned kShareRead = 0x1u, kShareWrite = 0x2u, kShareDelete = 0x4u;
constexpr unsigned kShareAll = kShareRead | kShareWrite | kShareDelete;

/// Records the open on host descriptor fd (a regular file's) as doing `access` and letting
/// others do `share`, unless that conflicts with an open already there: 0, or
/// ERROR_SHARING_VIOLATION with nothing recorded. An open that neither reads, writes nor
/// deletes is weighed against nothing and records nothing (0), as is a descriptor that only
/// looks at its file. `hostAccess` is fd's access mode (O_RDONLY, O_WRONLY, O_RDWR) when
/// the caller knows it, else -1.
KV_EXPORT DWORD ClaimSharing(int fd, unsigned access, unsigned share, int hostAccess = -1) noexcept;

/// Whether the file the host name leads to (not through a final link) may be removed or
/// renamed now: 0, or ERROR_SHARING_VIOLATION while an open of it does not let others delete.
DWORD SharingAllowsDelete(const char *host) noexcept;

/// Whether the file at the host name may be replaced by another (the target of a rename that
/// replaces): 0 when nothing of this runtime has it open, else ERROR_ACCESS_DENIED.
DWORD SharingAllowsReplace(const char *host) noexcept;

}  // namespace kv::win

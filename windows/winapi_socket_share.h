// windows/winapi_socket_share.h: the sockets that one process has shared with another and
// that the other has not adopted yet.
//
// Windows duplicates a shared socket into the target process at once, so the sharer may close
// its own socket right after sharing, or end, and only the target can adopt the copy. Here a
// socket shared with another process goes to a holder process that the sharer starts at its
// first such share and that outlives it; the claim crosses a Unix-domain connection to the
// holder, which checks the caller's process id and passes the descriptor with SCM_RIGHTS. A
// socket whose target ends is closed, and the holder ends once the sharer has ended and it
// holds nothing.
#pragma once

#include <stdint.h>

#include "winapi.h"

namespace kv::win {

/// Keeps a duplicate of the socket descriptor for the process `target` (the caller's own
/// process included) and gives its id. False with the Windows sockets code set, and then
/// nothing stays kept: WSAEINVAL for a process that does not exist or cannot adopt (one
/// that has ended, a kernel thread, a thread other than its process's first, one of another
/// user, one whose loaded program does not run this runtime; one still starting is taken),
/// WSAETIMEDOUT when the holder does not answer in time (it lets go of the socket when it
/// goes on).
bool HoldSharedSocket(int fd, DWORD target, uint8_t marks, uint64_t *id) noexcept;

/// The descriptor that `owner` keeps for this process under the id, now the caller's (close
/// on exec), with the marks it was shared with; the sharer forgets it. -1 with the Windows
/// sockets code set: WSAEINVAL when there is no such socket for this process (never shared,
/// adopted already, shared for another process, or its target has ended).
int ClaimSharedSocket(DWORD owner, uint64_t id, uint8_t *marks) noexcept;

/// Closes a descriptor that the share table held, dropping what the socket layer keeps about
/// the socket when no other descriptor of this process names it (defined with the socket calls).
void CloseHeldSocket(int fd) noexcept;

/// What the dynamic loader knows the object file at path by (its file name, and the name it
/// gives itself) in `known`, and the libraries it asks the loader for in `needed`: names ended
/// by a zero byte, one after another, *knownSize and *neededSize bytes in all, in blocks of
/// the C heap that the caller frees (null when empty). A file that cannot be read, or is no
/// 64-bit ELF object, gives only its file name. The look that tells a process still loading.
KV_EXPORT void LoaderNamesOf(const char *path, char **known, size_t *knownSize, char **needed,
                             size_t *neededSize) noexcept;

}  // namespace kv::win

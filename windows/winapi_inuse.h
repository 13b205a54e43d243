// windows/winapi_inuse.h: folders and program files that running processes use. Windows
// keeps them where the host lets them go: a folder is not renamed while anything below it is
// open, a process's current folder is open without sharing deletion, and a running program's
// file is held by its image. The host keeps no such holds, so these calls look at what the
// processes have open, as far as they can be looked at (the user's processes; all of them for
// the super-user), each time a removal or rename needs the answer.
#pragma once

#include "winapi.h"

#include <sys/stat.h>

namespace kv::win {

/// What keeps the folder the host name leads to (not through a final link) from being removed
/// (`removing`) or renamed: ERROR_SHARING_VIOLATION when it is some process's current folder;
/// for a rename, ERROR_ACCESS_DENIED when something below it is in use (a file or folder open
/// in some process, mapped or run from there, or a current folder there). 0 when nothing is,
/// or when the name leads to no folder. Only folders pay for the look; a removal looks only at
/// the current folders.
DWORD FolderInUse(const char *host, bool removing) noexcept;

/// ERROR_ACCESS_DENIED when the file `st` describes is the program of a running process, which
/// keeps it from removal (a plain removal, the target of a replacing rename, an open that
/// deletes the file as it closes); else 0. Only a regular file with an execute bit is looked
/// for among the processes.
DWORD ProgramFileInUse(const struct stat &st) noexcept;

/// The same for the file the host name leads to (not through a final link); 0 when there is
/// none.
DWORD ProgramFileInUse(const char *host) noexcept;

}  // namespace kv::win

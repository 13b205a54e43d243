// windows/winapi_own_files.h: the small files the user's programs share to coordinate (the
// register of running programs, the places of the sweeps), each at a fixed name. What a file
// of that kind says steers every program of the user, so only one that the user alone may use
// is taken; and since every program counts on it, something else found at the name (a folder,
// a link, a file others may use or the user may not open) is not left to stop them all: it is
// moved aside and the file made anew.
#pragma once

namespace kv::win {

/// An open for reading and writing of the file at `path`, made when missing, that is a regular
/// file only this user may use. Anything else that stands at the name and is the user's to move
/// goes to "<path>.aside-<pid>-<n>" (a link is moved, never followed) and the file is made
/// anew; when what was moved is a file of the user's alone, *moved (when given) is an open of
/// it for reading, so that what it said can be carried over, else -1. The open is
/// close-on-exec, off the low numbers. -1 with errno when no such file can be had (what stands
/// there is another user's, say).
int OpenOwnSharedFile(const char *path, int *moved = nullptr) noexcept;

}  // namespace kv::win

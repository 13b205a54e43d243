// windows/winapi_own_files.h: the small files the user's programs share to coordinate (the
// register of running programs, the places of the sweeps), each at a fixed name. What a file
// of that kind says steers every program of the user, so only one that the user alone may use
// is taken; and since every program counts on it, something else found at the name (a folder,
// a link, a file others may use or the user may not open) is not left to stop them all: it is
// cleared away and the file made anew. Nothing piles up beside the name: at most one thing
// moved aside stays there, and only while it is of use.
#pragma once

namespace kv::win {

/// An open for reading and writing of the file at `path`, made when missing, that is a regular
/// file only this user may use. Anything else that stands at the name and is the user's to move
/// is cleared away and the file made anew: a link is removed (never followed), an empty folder
/// too, a folder that holds something goes to "<path>.aside" (what stood there before goes
/// first, unless it is such a folder too). A file of the user's alone goes there as well when
/// `moved` is given, for no longer than it takes to open it: *moved is then an open of it for
/// reading, so that what it said can be carried over; any other file is removed; else *moved
/// is -1. The open is close-on-exec, off the low numbers. -1 with errno when no such file can be
/// had (what stands there is another user's, say).
int OpenOwnSharedFile(const char *path, int *moved = nullptr) noexcept;

}  // namespace kv::win

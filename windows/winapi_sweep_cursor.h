// windows/winapi_sweep_cursor.h: where the looks of the user's programs through a folder of
// shared files stopped, kept for all of them.
//
// The looks for what ended programs left (winapi_names.cpp, winapi_pipe.cpp) take a few files
// per call. A program that makes one call and ends would start at the front of the folder
// each time, and the host lists the newest files first: behind as many live files as one call
// looks at, what an ended program left would never be reached by such programs. So a look
// starts where the last one of any of the user's programs stopped, and after the last file
// the next starts at the front. The place is the host's position in the folder (telldir),
// which outlives the file there: a look from the place of a file since removed starts at the
// next file. A place that does not fit the folder (a folder made anew) starts nowhere worse
// than at the front or the end.
//
// The places live in one small file of the user's in /dev/shm (kvsweep-<uid>), made once for
// good, like the user's sharing gate (see winapi_own_files.h for what is found at its name
// instead); without it the looks start at the front as before.
#pragma once

#include "winapi.h"

#include <dirent.h>

namespace kv::win {

enum class SweptFolder { Names = 0, Pipes = 1 };

/// Opens the folder at `path` for a look, placed where the user's last look through it
/// stopped; null with errno when the folder cannot be opened. *fromFront (when given) tells
/// whether it starts at the front.
KV_EXPORT DIR *OpenAtSweepCursor(SweptFolder which, const char *path, bool *fromFront) noexcept;

/// Keeps where `dir` stands as the place the next look starts; with `dir` null, the front.
KV_EXPORT void SaveSweepCursor(SweptFolder which, DIR *dir) noexcept;

/// The places this process uses from now on: the file at `path` (one a test makes for itself,
/// so that what it does to the file reaches no other program), or the user's own for null.
KV_EXPORT void UseSweepCursorFile(const char *path) noexcept;

}  // namespace kv::win

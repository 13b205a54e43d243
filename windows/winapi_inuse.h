// windows/winapi_inuse.h: folders and program files that running processes use. Windows
// keeps them where the host lets them go: a folder is not renamed while anything below it is
// open, a process's current folder is open without sharing deletion, and a running program's
// file is held by its image. The host keeps no such holds, so these calls ask the programs
// that can hold something in this model, each time a removal or rename needs the answer:
// this runtime's programs, from what they publish in the user's register, and the programs
// they started, looked into (winapi_programs.h). Other processes hold nothing here, and the
// runtime's own programs are read, not looked into, so the answers cost about the same however
// many of either run.
#pragma once

#include "winapi.h"
#include "winapi_fork.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace kv::win {

/// What keeps the folder the host name leads to (not through a final link) from being removed
/// (`removing`) or renamed: ERROR_SHARING_VIOLATION when it is some process's current folder;
/// for a rename, ERROR_ACCESS_DENIED when something below it is in use (a file or folder open
/// in some process, mapped or run from there, or a current folder there). 0 when nothing is,
/// or when the name leads to no folder. Only folders pay for the look; a removal looks only at
/// the current folders.
KV_EXPORT DWORD FolderInUse(const char *host, bool removing) noexcept;

/// ERROR_ACCESS_DENIED when the file `st` describes is the program of a running process, which
/// keeps it from removal (a plain removal, the target of a replacing rename, an open that
/// deletes the file as it closes); else 0. Only a regular file with an execute bit is looked
/// for among the processes.
DWORD ProgramFileInUse(const struct stat &st) noexcept;

/// The same for the file the host name leads to (not through a final link); 0 when there is
/// none.
KV_EXPORT DWORD ProgramFileInUse(const char *host) noexcept;

/// Orders the opens by name of this runtime's programs against its folder renames, as Windows
/// makes one of the two come first: an open holds the gate as `Opening` from before it
/// resolves the name until what it holds is published (PublishHeldDescriptor), a folder
/// rename as `Renaming` from its check until the folder has moved, and the two kinds exclude
/// each other in every program of the user, this one's other threads too. Without the gate a
/// file opened below the folder between the check and the rename went unseen. A gate held
/// on a thread lets that thread pass any gate inside it. A program stopped inside the gate
/// holds the others up for a bounded while only; then they go on as if it had let go.
class KV_EXPORT FolderGate {
public:
    enum Kind { Opening, Renaming };
    explicit FolderGate(Kind kind) noexcept;
    ~FolderGate();
    FolderGate(const FolderGate &) = delete;
    FolderGate &operator=(const FolderGate &) = delete;

private:
    Kind kind_;
    bool entered_ = false;
};

/// The gate's own lock around a fork (called from ProgramsAtFork).
void FolderGateAtFork(ForkStep step) noexcept;

/// A file held open (fd, the mover's own open of it) is about to move to the host name `to`,
/// inside the gate as Opening: when another open of it or a view of it stays (in any of the
/// user's programs, the mover's other opens too), where it goes is noted for the user's
/// folder renames, since the summaries published by its holders name only the folders where it
/// was opened. A note counts while its file is still at that name and held; the check that
/// finds it no longer so clears it.
KV_EXPORT void NoteHeldFileMoving(int fd, const char *to) noexcept;

// The checks above look at other programs, which takes a while however few they are: a caller
// holding the interpreter lock or a lock other threads need lets go of it first.

/// What the checks of this process have looked at so far: programs looked into, descriptors
/// (each link of a program's descriptor folder), memory maps (each program's whole map), and
/// programs whose publication was read (the few its summary does not answer for are looked
/// into as well).
struct InUseLooks {
    uint64_t programs;
    uint64_t descriptors;
    uint64_t maps;
    uint64_t published;
};
KV_EXPORT InUseLooks InUseLooksSoFar() noexcept;

/// For tests of what runs beside a check: `watch` (null for none) is called as each program is
/// looked at, on the checking thread.
KV_EXPORT void WatchInUseLooks(void (*watch)()) noexcept;

/// Cuts the mark the host gives the name of a file removed while open, mapped or running
/// (" (deleted)") off the end of path: whether it had one.
bool CutDeletedMark(char *path) noexcept;

/// The whole text of a file of the host's process folder, opened relative to dir (AT_FDCWD
/// for a whole path), in a block of the C heap ended by a zero byte; null when it cannot be
/// read. One read takes it all where it fits, as one look at the process.
char *ReadProcText(int dir, const char *path) noexcept;

/// Calls visit(path, deleted) for each line of a process's map that maps a file, with the
/// file's path as the host gives it, its deleted mark cut off (`deleted` says whether it had
/// one), until visit returns true: 1 when one did, 0 when none did, -1 when the map (`maps`,
/// opened relative to dir as above) cannot be read. A file mapped in pieces comes once a piece.
template <class Visit>
int AnyMappedFile(int dir, const char *maps, Visit &&visit) noexcept {
    char *text = ReadProcText(dir, maps);
    if (!text) return -1;
    bool found = false;
    for (char *line = text; *line && !found;) {
        char *end = strchr(line, '\n');
        if (end) *end = '\0';
        // "start-end perms offset device inode   path": nothing before a file's path has a slash.
        if (char *file = strchr(line, '/')) {
            bool deleted = CutDeletedMark(file);
            found = visit(file, deleted);
        }
        line = end ? end + 1 : line + strlen(line);
    }
    free(text);
    return found;
}

}  // namespace kv::win

// windows/winapi_temporary.h: what lets a temporary file (O_TEMPORARY, delete on close) go
// when its holders end, in whatever process (windows/winapi_temporary.cpp). The holders
// themselves live in the descriptor layer (windows/winapi_file.cpp).
//
// A temporary file carries a mark, the extended attribute kTemporaryMark, which names the file
// as it was opened (or as this runtime last renamed it): its device, its inode and its path. A
// name is taken for a temporary file whose holders all ended without letting go (killed) only
// when the mark names that very name and file, and no holder keeps its lock: a hard link to it
// and a copy that kept its extended attributes are other names, or other files, and stay, the
// link as an ordinary file with the data.
//
// Every program that holds temporary files lists them in a record of its own in the user's
// register, the folder /dev/shm/kvtemp-<uid>, and keeps an exclusive lock on the record while
// it runs. A record nobody holds locked is a program's that ended without letting go: a sweep
// takes what it lists, so that the files a killed program held go without anything looking
// at their names.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "winapi.h"

namespace kv::win {

inline constexpr char kTemporaryMark[] = "user.ulmar.temporary";

/// Marks the file open as fd as a temporary one opened under the name fd has. A file system
/// without user attributes keeps no mark; a name too long for one gets a mark that no look
/// takes.
void MarkTemporary(int fd) noexcept;

/// Whether the file open as fd is a temporary file whose mark names the name fd was opened
/// by: a rename of that name by this runtime moves the mark along (CrtTemporaryRenamed), so
/// that the file goes from its new name once its holders end.
bool MarkedUnderItsName(int fd) noexcept;

/// The last holder's step: removes the file held through lockFd (device and inode given)
/// under the name its mark gives, or, once that name leads elsewhere (renamed while open),
/// under the name the descriptor has now; nothing when the file has no name left. Links that
/// remain become ordinary files, without the mark. When the act of removing it cannot be had
/// (another program is stopped in one on the name), the removal is owed: the file keeps its
/// mark, and a record nobody holds lists it for the next look or sweep of any program. The
/// caller holds the file's lock exclusively.
void RemoveHeldTemporary(int lockFd, dev_t dev, ino_t ino) noexcept;

/// One entry of this program's record: a file it holds.
struct TemporaryEntry;

/// Lists the marked file that lockFd holds in this program's record (made at the first),
/// so that a sweep finds it should this program end without letting go. Null when the file
/// carries no mark that names it, or the record cannot be made: the file then goes only with
/// its holders or at a look at its name. The caller holds the descriptor layer's lock, as for
/// the other calls on the record.
TemporaryEntry *RegisterTemporary(int lockFd) noexcept;
/// The file is no longer this program's to hold (null is ignored).
void UnregisterTemporary(TemporaryEntry *entry) noexcept;
/// At exit, once every holder let go: the record goes.
void CloseTemporaryRegister() noexcept;
/// Before an exec (`failed` false) the record goes, since the new program lists what it
/// holds in a record of its own; after an exec that failed (`failed` true) it is made again.
void TemporaryRegisterAcrossExec(bool failed) noexcept;

/// What a sweep keeps of a record read whole into bytes[0..size) (a zero byte at bytes[size]):
/// each entry whose mark parses is offered to keep(path, context), and those it keeps move up
/// behind the head; the rest go. The length of what stays, or 0 for a record of another
/// layout, which a sweep leaves alone. The record's reader, apart from the files it names.
KV_EXPORT size_t KeepRecordEntries(char *bytes, size_t size, bool (*keep)(const char *path, void *context),
                                   void *context) noexcept;

/// What a listing of one folder leaves out: the temporary files there whose holders all ended
/// without letting go, which go as the listing meets them, as they would have gone with their
/// holders. Only the files that programs' records list (live ones' too) are looked at, and
/// the records are read again only after some program listed a new file in its record: a
/// listing pays for the temporary files in its own folder, whatever other programs run.
class TemporaryLookout {
public:
    /// For a listing of the folder at the host path `folder`, which must outlive the object.
    explicit TemporaryLookout(const char *folder) noexcept;
    ~TemporaryLookout();
    TemporaryLookout(const TemporaryLookout &) = delete;
    TemporaryLookout &operator=(const TemporaryLookout &) = delete;
    /// Whether the listing leaves out its entry `name`, whose inode is `ino`: a temporary file
    /// that nobody holds (removed now), or one that went while it was looked at.
    bool leavesOut(const char *name, ino_t ino) noexcept;

private:
    const char *folder_;
    ino_t *inodes_ = nullptr;   // the listed files on the folder's device, sorted
    size_t count_ = 0;
};

}  // namespace kv::win

// windows/winapi_share.h: how the opens of one file share it, as Windows weighs every open of
// a file against those already there. An open says what it does with the file (read, write,
// delete) and what it lets the others do meanwhile; an open that would do what one already
// there forbids, or forbid what one already there does, is refused with
// ERROR_SHARING_VIOLATION. The record of an open lives on the host's open file itself, so it
// lasts exactly as long as that open: every descriptor, handle, map that keeps a descriptor
// and inherited copy of it keeps it, and it goes when the last of them closes or their
// programs end, however they end. The like opens of one file in a program share one record,
// kept on an open of the program's own until the last of them goes (ClaimSharing).
// Opens of programs not built on this runtime leave no record and are never refused.
//
// Removing and renaming are opens too: they open the file to delete it, are weighed as one,
// and keep that open until the name is gone, so that an open weighed meanwhile meets theirs;
// and they act only on the file they weighed (HeldNames), whatever the name leads to by then.
#pragma once

#include "winapi.h"

#include <stdint.h>
#include <sys/stat.h>

namespace kv::win {

// What an open does with a file, and what it lets others do: the bits of FILE_SHARE_READ,
// FILE_SHARE_WRITE and FILE_SHARE_DELETE, used for both.
constexpr unsigned kShareRead = 0x1u, kShareWrite = 0x2u, kShareDelete = 0x4u;
constexpr unsigned kShareAll = kShareRead | kShareWrite | kShareDelete;

/// Records the open on host descriptor fd (a regular file's or a folder's) as doing `access`
/// and letting others do `share`, unless that conflicts with an open already there: 0, or
/// ERROR_SHARING_VIOLATION with nothing recorded. An open that neither reads, writes nor
/// deletes is weighed against nothing and records nothing (0), as is a descriptor that only
/// looks at its file. `hostAccess` is fd's access mode (O_RDONLY, O_WRONLY, O_RDWR) when
/// the caller knows it, else -1. The opens of one file are weighed one at a time, in this
/// program and every other of the user's, so that of two that conflict exactly one is let in
/// (both may be refused while a program stopped in the middle of weighing one holds things up).
/// `known`, when given, is fd's fstat. With `counted`, the open may share one record with the
/// program's other opens of the file that do and let do the same (see ReleaseSharing): the
/// caller then calls ReleaseSharing before it closes fd, SharingMoved when fd changes number,
/// and PinSharing before a copy of fd's open is made or may pass to another program.
KV_EXPORT DWORD ClaimSharing(int fd, unsigned access, unsigned share, int hostAccess = -1,
                             const struct stat *known = nullptr, bool counted = false) noexcept;

/// The counted open on fd (ClaimSharing) is ending: fd is about to close, or to stop naming
/// its open. The opens of one file a program counts on one record cost every open, close and
/// end of any program the same whatever their number: the host keeps a list of records for
/// each file, which each of those steps walks. Nothing for an fd that holds no counted open.
KV_EXPORT void ReleaseSharing(int fd) noexcept;

/// The counted open on fd is now on host descriptor `to` (fd closed or about to be).
void SharingMoved(int fd, int to) noexcept;

/// The counted open on fd takes a record of its own, as an uncounted one has, before a copy
/// of it is made (a dup, a handle, a map of it) or it is made inheritable: the copy may
/// outlive every counted open of the program, or live on in another program.
KV_EXPORT void PinSharing(int fd) noexcept;

/// For tests: how many counted opens of this program share a record now, and how many host
/// descriptors carry such records for them.
KV_EXPORT void CountedSharing(size_t *opens, size_t *carriers) noexcept;

/// Whether an open of the file other than host descriptor fd's, in any of the user's programs,
/// does any of `access` (the bits above): 1 or 0, or -1 when the host keeps no records for
/// the file. Only a look: an open may be let in just after it.
int OthersDo(int fd, unsigned access) noexcept;

/// A new open of the file open as fd, for a mapping and its views: read and write when
/// `writable`, else read only, reached through this process's own descriptor folder. It carries
/// the mark of a view, not fd's record: on Windows a mapping keeps no share of its file, so
/// once the file's opens have closed it opens and renames as if it were not mapped, but it is
/// not removed while mapped (MappedInAView). A file that cannot be opened so again (its
/// permissions changed since) gets a copy of fd, which keeps fd's record besides. -1 with the
/// host's errno.
int OpenForViews(int fd, bool writable) noexcept;

/// Gives the open on host descriptor fd, one of a mapping's own (a named mapping reached in
/// another program), the mark of a view as OpenForViews does.
void MarkView(int fd) noexcept;

/// Whether a mapping or view made through OpenForViews, in any of the user's programs, holds
/// the file open as fd: 1 or 0, or -1 when the host keeps no records for the file.
int MappedInAView(int fd) noexcept;

// Cuts and the mappings they would cut into. A mapping of a file (its own open, or the open a
// named mapping keeps) marks how far into the file it reaches; any change of the file's size
// through this layer marks itself as a cut while it looks and acts. Of a cut and a mapping
// that race, each marks before it looks, so one always sees the other: the cut is refused, or
// the mapping waits until the cut is over and sizes itself from what it left.

/// Marks the open on fd (which can read) as reaching `extent` bytes into its file: with
/// `exact` that and no more, else at least that, as well as what it reached already.
void MarkReach(int fd, int64_t extent, bool exact) noexcept;

/// Whether a mapping other than fd's own open, in any of the user's programs, reaches past
/// `length` bytes of the file: 1 or 0, or -1 when the host keeps no records for the file.
int ReachedPast(int fd, int64_t length) noexcept;

/// Marks the open on fd as cutting its file until UnmarkCut: false when it cannot be marked.
KV_EXPORT bool MarkCut(int fd) noexcept;
KV_EXPORT void UnmarkCut(int fd) noexcept;

/// Waits until no cut of the file other than fd's own is under way: false when one stays
/// marked past a short wait (its program stopped or frozen in the middle of it).
bool AwaitCuts(int fd) noexcept;
/// Marks the open on fd as one that holds a temporary file without deleting it, let in beside
/// an open that deletes it: once no open that deletes is left, such a holder keeps the file
/// only until it goes, and its deletion is pending (HolderMarkedByOthers). The mark lasts as
/// long as the open.
void MarkHolder(int fd) noexcept;

/// Whether an open of the file other than fd's, in any of the user's programs, carries the
/// mark of MarkHolder: 1 or 0, or -1 when the host keeps no records for the file.
int HolderMarkedByOthers(int fd) noexcept;

/// The open that removes or renames the file or folder the host name leads to (not through a
/// final link), weighed as Windows weighs it: deleting, and letting the others do everything;
/// with `replacing`, the file a rename puts another over, which nothing else may have open at
/// all. A host descriptor that keeps the record until the caller closes it, once the name is
/// gone; or -1, with *refusal ERROR_SHARING_VIOLATION (ERROR_ACCESS_DENIED when replacing)
/// while an open stands in the way (when replacing, a view that maps the file too), else 0.
/// With no refusal, something this layer does not weigh (a link, a device, a file it may not
/// open), which is removed unweighed, is held as *unweighed (an O_PATH descriptor the caller
/// closes, else -1); with neither, errno tells: ENOENT for nothing at all, which must not be
/// removed either (a file made under the name since was never weighed against the removal),
/// ESTALE for a name that came to lead elsewhere while it was looked at.
/// *opened is the fstat of what is held (either descriptor), else st_mode 0: what an act may
/// take is only a file held from its look to its act, whose identity no other file can have
/// meanwhile.
int OpenToDelete(const char *host, bool replacing, DWORD *refusal, struct stat *opened, int *unweighed) noexcept;

/// The names a removal or rename acts on (one or two host paths, their last part not
/// followed), each bound to what was weighed there: a file (its stat from OpenToDelete), which
/// the caller keeps open until the act is done (a file nobody holds may be gone, and its
/// device and inode given to the next file made), or nothing. While they are held, what those
/// names lead to is changed by no other removal or rename of this runtime, in any of the
/// user's programs: each holds the act gates of the files it weighed while it looks and acts,
/// and a name that leads to nothing is given a file only by a make, over which the act puts
/// nothing. So an act that finds the names unchanged takes only what it weighed, where the
/// host would take whatever the names lead to at that moment. The acts keep to the folder each
/// name was in when added, wherever that folder moves meanwhile. Held briefly: no other call
/// of this layer may be made while they are. The host paths must outlive the object.
class HeldNames {
public:
    HeldNames() noexcept = default;
    ~HeldNames();
    HeldNames(const HeldNames &) = delete;
    HeldNames &operator=(const HeldNames &) = delete;
    /// Adds a name (at most two) and what was weighed under it: st_mode 0 for nothing; null
    /// for a name whose look failed (a folder on the way that cannot be searched, say),
    /// which the act leaves to the host to refuse.
    void add(const char *host, const struct stat *weighed) noexcept;
    /// Takes the gates: false, holding nothing, when one stays held by another program past a
    /// short wait (a stopped or frozen one), which is answered as for a busy file.
    bool hold() noexcept;
    /// Whether name i still leads to what was weighed under it.
    bool unchanged(int i) const noexcept;
    /// The host's unlinkat of name i (AT_REMOVEDIR in `flags` for a folder).
    int unlink(int i, int flags) noexcept;
    /// Renames the first name to the second, which is replaced only when it was weighed as a
    /// file: over nothing the rename fails with EEXIST when something was made there since.
    int move() noexcept;

private:
    struct Name {
        int folder = -1;
        const char *leaf = nullptr;   // in `folder`, or the whole host path when folder is -1
        bool bound = false, present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        char text[4096];
    };
    int dirOf(const Name &n) const noexcept;
    Name names_[2];
    int count_ = 0;
    off_t gates_[2] = {0, 0};
    int gateCount_ = 0;
    bool locked_ = false;
};

/// Where the user's gate file (/dev/shm/kvshare-<uid>) keeps the gates of the file with
/// identity (dev, ino): the byte its opens are weighed under (*weighing), and the byte a
/// removal or rename of it acts under (*acting). For tests, which hold them as a program
/// stopped there would.
KV_EXPORT void SharingGatesOf(dev_t dev, ino_t ino, off_t *weighing, off_t *acting) noexcept;

/// Whether the host name still leads to the file open as fd (through a final link when
/// `follow`): false once a removal or rename took the name from it. `known`, when given, is
/// fd's fstat.
bool NameLeadsTo(const char *host, int fd, bool follow, const struct stat *known = nullptr) noexcept;

/// Where the host keeps a byte range the C runtime locks (msvcrt.locking): [start,
/// start + length) in the C runtime's offsets becomes [*hostStart, *hostStart + *hostLength),
/// never reaching the sharing records. Offsets below the records' keep their place; above
/// that, two bytes of the C runtime share one of the host's.
void CrtRangeOnHost(int64_t start, int64_t length, int64_t *hostStart, int64_t *hostLength) noexcept;

}  // namespace kv::win

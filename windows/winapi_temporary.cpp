// windows/winapi_temporary.cpp: the temporary files' marks, the register of the files each
// program holds, and the sweep that takes what killed programs left (see the header).
//
// A record is a head (magic, the program's id and process group) followed by entries, each
// the text of a file's mark ended by a NUL. The program appends an entry as it takes a
// holder, so that it is there before the program can be killed holding the file; entries of
// files it let go of stay until the record has more of them than of those it holds, and then
// it writes a new record. A record it holds locked is never touched by anyone else; one that
// nobody holds is the sweeper's, which takes the lock itself and so sweeps it alone. A program
// that cannot remove a file it let go of last (RemoveHeldTemporary) leaves such a record at
// once, listing that file alone.

#include "winapi_temporary.h"

#include "winapi.h"
#include "winapi_fork.h"
#include "winapi_share.h"
#include "winapi_sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace kv::win {

struct TemporaryEntry {
    TemporaryEntry *prev;
    TemporaryEntry *next;
    pid_t owner;   // a child forked without exec leaves its parent's entries alone
    size_t length;
    char text[];   // the mark, NUL-ended
};

namespace {

// A mark: two numbers, two colons and a path.
constexpr size_t kMarkBytes = PATH_MAX + 48;
constexpr uint32_t kRecordMagic = 0x7254764Bu;   // "KvTr"

struct RecordHead {
    uint32_t magic;
    int32_t pid;
    int32_t group;   // the leftovers check tells the runs' records by it
    uint32_t reserved;
};

/// The parts of a mark's text.
struct MarkFields {
    unsigned long long dev;
    unsigned long long ino;
    const char *path;   // within the text, NUL-ended there
};

/// Parses text[0..length), which must be NUL-ended at text[length]: "DEV:INO:/PATH".
bool parseMark(const char *text, size_t length, MarkFields *out) noexcept {
    if (length == 0 || text[length] != '\0' || strlen(text) != length) return false;
    char *end = nullptr;
    errno = 0;
    out->dev = strtoull(text, &end, 10);
    if (errno || end == text || *end != ':') return false;
    const char *rest = end + 1;
    out->ino = strtoull(rest, &end, 10);
    if (errno || end == rest || *end != ':' || end[1] != '/') return false;
    out->path = end + 1;
    return true;
}

/// The path of the file open as fd, as the kernel tells it (whatever the name it was opened
/// by, relative or through linked folders, this is the same for every open of that name);
/// false when it has none.
bool pathOfDescriptor(int fd, char (&out)[PATH_MAX]) noexcept {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, out, sizeof out - 1);
    if (n <= 0 || out[0] != '/') return false;
    out[n] = '\0';
    return true;
}

bool sameFile(const struct stat &st, unsigned long long dev, unsigned long long ino) noexcept {
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

/// The mark of the file open as fd, NUL-ended, in `out`: its length, or 0 when it has none
/// (or one too long to be ours).
size_t markOf(int fd, char (&out)[kMarkBytes]) noexcept {
    ssize_t n = fgetxattr(fd, kTemporaryMark, out, sizeof out - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return static_cast<size_t>(n);
}

enum class Unheld { NotOurs, Held, Removed, Busy };

// How long a look waits for another program that removes the file: the few steps of its act.
constexpr int64_t kRemoverWaitNs = 500000000;

// The files whose remover a look of this program waited for in vain (a remover stopped in its
// act, say). Another look at one of them, while its exclusive lock stays, answers at once, the
// file still there: waiting again would cost every look the whole wait for as long as that
// remover stays stopped. The change time tells a later file given the same inode, which the
// look waits for anew; a file whose lock is seen free leaves the list.
struct StuckRemoval {
    dev_t dev;
    ino_t ino;
    struct timespec changed;
};
constexpr int kStuckRemovals = 16;
StuckRemoval stuckRemovals[kStuckRemovals];
int stuckCount = 0, stuckNext = 0;
std::mutex stuckMutex;

int stuckIndex(const struct stat &st) noexcept {
    for (int i = 0; i < stuckCount; i++) {
        const StuckRemoval &s = stuckRemovals[i];
        if (s.dev == st.st_dev && s.ino == st.st_ino && s.changed.tv_sec == st.st_ctim.tv_sec &&
            s.changed.tv_nsec == st.st_ctim.tv_nsec)
            return i;
    }
    return -1;
}

bool removalStuck(const struct stat &st) noexcept {
    std::lock_guard<std::mutex> guard(stuckMutex);
    return stuckIndex(st) >= 0;
}

/// Notes (`stuck`) or forgets the file's remover as one looks no longer wait for.
void noteRemoval(const struct stat &st, bool stuck) noexcept {
    std::lock_guard<std::mutex> guard(stuckMutex);
    int at = stuckIndex(st);
    if (!stuck) {
        if (at >= 0) stuckRemovals[at] = stuckRemovals[--stuckCount];
        return;
    }
    if (at >= 0) return;
    // The oldest goes when the list is full: a look at it waits once more.
    at = stuckCount < kStuckRemovals ? stuckCount++ : stuckNext++ % kStuckRemovals;
    stuckRemovals[at] = StuckRemoval{st.st_dev, st.st_ino, st.st_ctim};
}

/// Removes the file at `name` when it is the temporary file whose mark is `mark` (`length`
/// bytes) and nobody holds it: the mark names this very name and file, and no holder keeps
/// its lock. Other links of the file stay, as ordinary files with its data. Held when it is
/// that file and somebody holds it; Busy when nobody does but the act that would remove it
/// cannot be had (another program is stopped in an act on the name), which a later look or
/// sweep takes again. A look (`look`) waits the moment another program takes to remove the
/// file, once for each remover; a sweep does not wait.
Unheld removeIfUnheld(const char *name, const char *mark, size_t length, bool look) noexcept {
    MarkFields m;
    if (!parseMark(mark, length, &m)) return Unheld::NotOurs;
    // By name first, so that nothing but such a file is ever opened: a device a record
    // names (a file replaced since) could act on its open.
    struct stat named, held;
    if (lstat(name, &named) != 0 || !S_ISREG(named.st_mode) || !sameFile(named, m.dev, m.ino)) return Unheld::NotOurs;
    int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == EACCES) fd = ::open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return Unheld::NotOurs;
    Unheld result = Unheld::NotOurs;
    char again[kMarkBytes];
    char path[PATH_MAX];
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && sameFile(held, m.dev, m.ino) &&
        markOf(fd, again) == length && memcmp(again, mark, length) == 0 && pathOfDescriptor(fd, path) &&
        strcmp(path, m.path) == 0) {
        // A holder takes its lock before it marks the file, so a mark without a lock is a
        // holder's that has ended. An exclusive lock is held only by a program in the act of
        // removing the file (its last holder, or another program's look or sweep): a look
        // waits for that rather than find the file still there as it goes.
        bool shared = flock(fd, LOCK_SH | LOCK_NB) == 0;
        if (look && !shared && errno == EWOULDBLOCK && !removalStuck(held)) {
            for (int64_t until = MonotonicNs() + kRemoverWaitNs; !shared && errno == EWOULDBLOCK &&
                                                                 MonotonicNs() < until;) {
                timespec nap{0, 1000000};
                nanosleep(&nap, nullptr);
                shared = flock(fd, LOCK_SH | LOCK_NB) == 0;
            }
            if (!shared && errno == EWOULDBLOCK) noteRemoval(held, true);
        }
        if (look && shared) noteRemoval(held, false);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The last holder may have ended while another look held the lock, and an open may
            // have reached the file since, finding no holder: that open keeps the file as an
            // ordinary one (unmarked), or, while it is being let in, is weighed against this
            // removal like any other.
            if (markOf(fd, again) == length && memcmp(again, mark, length) == 0 &&
                ClaimSharing(fd, kShareDelete, kShareAll) == 0) {
                // Taken only as the file it is, whatever a removal or rename did with the name.
                HeldNames names;
                names.add(name, &held);
                // Without the act gate (a program holds it stopped, in an act on this file or on
                // one that shares the gate) the name is still taken when no act on this file can
                // be under way or begin: each keeps an open of the file that deletes, or its
                // holders' lock, for as long as it acts, and with that lock taken here an open
                // that shares nothing is let in only while neither is there. So the file goes
                // at the first look, as it went with its last holder on Windows, rather than
                // stay until the stopped program goes on.
                if (!names.hold() && ClaimSharing(fd, kShareDelete, 0) != 0) {
                    result = Unheld::Busy;
                } else if (names.unchanged(0) && names.unlink(0, 0) == 0) {
                    result = Unheld::Removed;
                    // Another link keeps the data, as an ordinary file: no look there takes it.
                    if (fstat(fd, &held) == 0 && held.st_nlink > 0) fremovexattr(fd, kTemporaryMark);
                }
            }
            flock(fd, LOCK_UN);
        } else {
            result = Unheld::Held;
        }
    }
    ::close(fd);
    return result;
}

// ---- the register ----

/// The user's register folder, made when `make` says so: false when it is not the user's
/// alone (a record names files to delete, so one that others could write is never read).
bool registerFolder(char (&folder)[64], bool make) noexcept {
    snprintf(folder, sizeof folder, "/dev/shm/kvtemp-%lu", static_cast<unsigned long>(geteuid()));
    if (make && mkdir(folder, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    return lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool ownRecordFile(const struct stat &st) noexcept {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/// This program's record, under the descriptor layer's lock.
struct Register {
    int fd = -1;
    pid_t owner = 0;
    char path[128] = {};
    TemporaryEntry *entries = nullptr;   // this program's, newest first
    size_t live = 0;                      // entries listed
    size_t written = 0;                   // entries in the record, let-go ones among them
} reg;

/// A new record, locked, with its head: its descriptor and path, or -1.
int newRecord(char (&path)[128]) noexcept {
    char folder[64];
    if (!registerFolder(folder, true)) return -1;
    for (int attempt = 0; attempt < 8; attempt++) {
        unsigned long long tag = 0;
        if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != sizeof tag)
            tag = static_cast<unsigned long long>(MonotonicNs()) * 2654435761u + static_cast<unsigned>(attempt);
        snprintf(path, sizeof path, "%s/%d-%016llx", folder, static_cast<int>(getpid()), tag);
        int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // A sweeper may take a record between its making and its lock: empty, it goes, and
        // this program makes another.
        struct stat st;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        RecordHead head{kRecordMagic, static_cast<int32_t>(getpid()), static_cast<int32_t>(getpgrp()), 0};
        if (::write(fd, &head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
            unlink(path);
            ::close(fd);
            return -1;
        }
        return OffLowNumbers(fd);
    }
    return -1;
}

/// Writes the entries listed after what the record holds; false when it could not.
bool appendEntries(int fd, const TemporaryEntry *from) noexcept {
    for (const TemporaryEntry *e = from; e; e = e->next)
        if (::write(fd, e->text, e->length + 1) != static_cast<ssize_t>(e->length + 1)) return false;
    return true;
}

void countChange() noexcept;

/// A record of its own that nobody holds, listing the marked file open as fd: a record as its
/// program leaves it when it ends, which the next sweep of any program takes, and which the
/// listings of every program read, so that they leave the file out meanwhile.
void leaveForSweep(int fd) noexcept {
    char mark[kMarkBytes];
    size_t length = markOf(fd, mark);
    if (!length) return;
    char path[128];
    int rec = newRecord(path);
    if (rec < 0) return;
    if (::write(rec, mark, length + 1) != static_cast<ssize_t>(length + 1)) {
        unlink(path);
        ::close(rec);
        return;
    }
    ::close(rec);   // and with it the lock
    countChange();
}

/// This program's record made anew with the entries it lists, the old one gone after it.
void rewriteRecord() noexcept {
    char path[128];
    int fd = newRecord(path);
    if (fd < 0) return;   // the old one stays: it lists these entries too
    if (!appendEntries(fd, reg.entries)) {
        unlink(path);
        ::close(fd);
        return;
    }
    if (reg.fd >= 0) {
        unlink(reg.path);
        ::close(reg.fd);
    }
    reg.fd = fd;
    memcpy(reg.path, path, sizeof path);
    reg.written = reg.live;
}

/// A child forked without exec starts a register of its own: its copy of the parent's
/// record's descriptor goes (the parent keeps the lock), and the parent's entries are left
/// to the parent.
void ownRegister() noexcept {
    if (reg.owner == getpid()) return;
    if (reg.fd >= 0) ::close(reg.fd);
    reg = Register{};
    reg.owner = getpid();
}

/// The entries of a record read whole into bytes[0..size) (a zero byte at bytes[size]) that
/// keep(entry, length) keeps, moved up behind the head: the length of what stays. An entry cut
/// short at the end goes: its program was killed as it wrote it. 0 for a record of another
/// layout, or too short for a head, which is left alone: nothing here can tell what it lists.
template <class Keep>
size_t keptEntries(char *bytes, size_t size, Keep &&keep) noexcept {
    RecordHead head;
    if (size < sizeof head) return 0;
    memcpy(&head, bytes, sizeof head);
    if (head.magic != kRecordMagic) return 0;
    size_t kept = sizeof head, at = sizeof head;
    while (at < size) {
        size_t length = strlen(bytes + at);
        if (at + length == size) break;
        if (keep(bytes + at, length)) {
            memmove(bytes + kept, bytes + at, length + 1);
            kept += length + 1;
        }
        at += length + 1;
    }
    return kept;
}

/// Removes the record at `name` in the register folder (open as rec, locked by the caller),
/// which no program holds: what it lists goes where nobody holds it, as much as `budget`
/// allows (counted down). False when it is gone; true when it stays for files still held or
/// not yet looked at.
bool sweepRecord(int folder, const char *name, int rec, const struct stat &st, int *budget) noexcept {
    if (st.st_size < static_cast<off_t>(sizeof(RecordHead))) {
        // Made and never written: its program ended before it held anything.
        unlinkat(folder, name, 0);
        return false;
    }
    auto size = static_cast<size_t>(st.st_size);
    auto *bytes = static_cast<char *>(malloc(size + 1));
    if (!bytes) return true;
    bool stays = true;
    if (pread(rec, bytes, size, 0) == static_cast<ssize_t>(size)) {
        bytes[size] = '\0';
        size_t kept = keptEntries(bytes, size, [&](const char *entry, size_t length) {
            if (*budget <= 0) return true;
            --*budget;
            MarkFields m;
            if (!parseMark(entry, length, &m)) return false;
            Unheld found = removeIfUnheld(m.path, entry, length, false);
            return found == Unheld::Held || found == Unheld::Busy;
        });
        if (kept == sizeof(RecordHead)) {
            unlinkat(folder, name, 0);
            stays = false;
        } else if (kept != 0 && kept < size) {
            // Only what stays: a file held still, by a program that lists it too.
            if (pwrite(rec, bytes, kept, 0) == static_cast<ssize_t>(kept)) ftruncate(rec, static_cast<off_t>(kept));
        }
    }
    free(bytes);
    return stays;
}

// ---- what listings leave out ----

// A count in the register that every program adds one to as it lists a new file in its
// record: a program reads the records again for its listings only when the count moved. A
// killed program's files were listed before it was killed, so the last reading knows them;
// the kill itself changes nothing a listing would have to wait for. The count is the size of
// a file that each addition appends a byte to (cut back to nothing now and then), read with
// one status call: nothing another program does to the file can harm this one, and the worst
// it can do is a reading more or less.
constexpr char kChangesName[] = ".changes";
constexpr off_t kChangesCutAt = 65536;

int changesFd = -1;
bool changesTried = false;
std::mutex changesMutex;   // taken under the descriptor layer's lock, as a holder lists a file

/// This program's open of the count, made at the first call; -1 where it cannot be had.
int changesFile() noexcept {
    std::lock_guard<std::mutex> guard(changesMutex);
    if (changesTried) return changesFd;
    changesTried = true;
    char folder[64], path[96];
    if (!registerFolder(folder, true)) return -1;
    snprintf(path, sizeof path, "%s/%s", folder, kChangesName);
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !ownRecordFile(st))) {
        ::close(fd);
        fd = -1;
    }
    return changesFd = fd >= 0 ? OffLowNumbers(fd) : -1;
}

/// One more file listed, told after its entry is in the record.
void countChange() noexcept {
    int fd = changesFile();
    if (fd < 0 || ::write(fd, "+", 1) != 1) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= kChangesCutAt) ftruncate(fd, 0);
}

/// The count as it is now, or -1 when it cannot be read.
off_t changesNow() noexcept {
    int fd = changesFile();
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? st.st_size : -1;
}

/// A file some record lists.
struct ListedFile {
    dev_t dev;
    ino_t ino;
    bool operator<(const ListedFile &o) const noexcept { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

/// The register folder, opened to read its records; null when there is none.
DIR *openRegister() noexcept {
    char folder[64];
    if (!registerFolder(folder, false)) return nullptr;
    int dirFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dirFd < 0) return nullptr;
    DIR *dir = fdopendir(dirFd);
    if (!dir) ::close(dirFd);
    return dir;
}

// The files the records listed when this program last read them, for its listings.
struct ListedFiles {
    std::mutex mutex;
    bool read = false;
    off_t at = 0;   // the count as it was just before that reading
    ListedFile *files = nullptr;   // sorted, malloc'd
    size_t count = 0, room = 0;

    /// Adds one; false when memory runs out.
    bool add(ListedFile file) noexcept {
        if (count == room) {
            size_t more = room ? room * 2 : 64;
            auto *grown = static_cast<ListedFile *>(realloc(files, more * sizeof(ListedFile)));
            if (!grown) return false;
            files = grown;
            room = more;
        }
        files[count++] = file;
        return true;
    }
} listed;

/// Reads every record into listed.files (sorted), as far as memory goes: the records of live
/// programs and of ended ones alike, since a program may end (killed) at any time after.
/// Caller holds listed.mutex.
void readRecords() noexcept {
    // A record is a few entries; one beyond these bounds is not ours to trust.
    constexpr off_t kRecordBytesMost = off_t{16} << 20;
    constexpr int kRecordsMost = 4096;
    listed.count = 0;
    DIR *dir = openRegister();
    if (!dir) return;
    int dirFd = dirfd(dir);
    int records = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (records++ == kRecordsMost) break;
        int rec = openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (rec < 0) continue;
        struct stat st;
        char *bytes = nullptr;
        if (fstat(rec, &st) == 0 && ownRecordFile(st) && st.st_size > static_cast<off_t>(sizeof(RecordHead)) &&
            st.st_size <= kRecordBytesMost && (bytes = static_cast<char *>(malloc(st.st_size + 1)))) {
            auto size = static_cast<size_t>(st.st_size);
            ssize_t got = pread(rec, bytes, size, 0);
            // A record cut short since (its program let go of files) reads as far as it goes.
            if (got > 0) {
                bytes[got] = '\0';
                keptEntries(bytes, static_cast<size_t>(got), [](const char *text, size_t length) {
                    MarkFields m;
                    if (parseMark(text, length, &m))
                        listed.add(ListedFile{static_cast<dev_t>(m.dev), static_cast<ino_t>(m.ino)});
                    return true;
                });
            }
        }
        free(bytes);
        ::close(rec);
    }
    closedir(dir);
    std::sort(listed.files, listed.files + listed.count);
}

}  // namespace

void MarkTemporary(int fd) noexcept {
    struct stat st;
    char path[PATH_MAX];
    char text[kMarkBytes];
    if (fstat(fd, &st) != 0) return;
    int n = snprintf(text, sizeof text, "%llu:%llu:", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
    size_t prefix = static_cast<size_t>(n);
    if (pathOfDescriptor(fd, path)) {
        size_t length = strlen(path);
        if (prefix + length < sizeof text) {
            memcpy(text + prefix, path, length + 1);
            if (fsetxattr(fd, kTemporaryMark, text, prefix + length, 0) == 0) return;
        }
    }
    // Without a name: the file still counts as temporary for every open, but no look takes it.
    fsetxattr(fd, kTemporaryMark, text, prefix, 0);
}

bool MarkedUnderItsName(int fd) noexcept {
    char mark[kMarkBytes];
    char path[PATH_MAX];
    struct stat own;
    size_t length = markOf(fd, mark);
    MarkFields m;
    return length && parseMark(mark, length, &m) && fstat(fd, &own) == 0 && sameFile(own, m.dev, m.ino) &&
           pathOfDescriptor(fd, path) && strcmp(path, m.path) == 0;
}

void RemoveHeldTemporary(int lockFd, dev_t dev, ino_t ino) noexcept {
    struct stat own, named;
    if (fstat(lockFd, &own) != 0 || own.st_nlink == 0) return;
    auto wanted = static_cast<unsigned long long>(dev), inode = static_cast<unsigned long long>(ino);
    char mark[kMarkBytes];
    char current[PATH_MAX];
    size_t length = markOf(lockFd, mark);
    MarkFields m;
    const char *name = nullptr;
    if (length && parseMark(mark, length, &m) && lstat(m.path, &named) == 0 && sameFile(named, wanted, inode))
        name = m.path;
    else if (pathOfDescriptor(lockFd, current) && lstat(current, &named) == 0 && sameFile(named, wanted, inode))
        name = current;
    if (!name) return;
    bool acted = false;
    // Weighed as any removal is: an open that forbids deleting and reached the file meanwhile
    // (a race with the last holder's going) keeps it, and the removal is owed, as below; the
    // weighing's record lasts while the holder's descriptor is open, so no such open gets in
    // after it.
    if (ClaimSharing(lockFd, kShareDelete, kShareAll) == 0) {
        // Taken only as the file it is, whatever a removal or rename did with the name meanwhile.
        HeldNames names;
        names.add(name, &named);
        acted = names.hold();
        if (acted && names.unchanged(0)) names.unlink(0, 0);
    }
    if (!acted) {
        // An open that forbids deleting holds the file, or another program is stopped in an act
        // on the name (or on a file that shares its gate), which no act may pass by. The removal
        // is owed, never dropped: the file keeps its mark, naming it where it is now, and a record
        // nobody holds lists it, so that the first look at its name or sweep once the gate is
        // free and nothing holds it so takes it, in whatever program.
        if (name == current) MarkTemporary(lockFd);
        leaveForSweep(lockFd);
        return;
    }
    if (fstat(lockFd, &own) == 0 && own.st_nlink > 0) fremovexattr(lockFd, kTemporaryMark);
}

TemporaryEntry *RegisterTemporary(int lockFd) noexcept {
    char mark[kMarkBytes];
    size_t length = markOf(lockFd, mark);
    MarkFields m;
    if (!length || !parseMark(mark, length, &m)) return nullptr;
    ownRegister();
    if (reg.fd < 0) {
        reg.fd = newRecord(reg.path);
        if (reg.fd < 0) return nullptr;
        reg.written = 0;
    }
    auto *e = static_cast<TemporaryEntry *>(malloc(sizeof(TemporaryEntry) + length + 1));
    if (!e) return nullptr;
    memcpy(e->text, mark, length + 1);
    e->length = length;
    e->owner = getpid();
    e->prev = nullptr;
    e->next = reg.entries;
    if (reg.entries) reg.entries->prev = e;
    reg.entries = e;
    reg.live++;
    // Only the new entry: the rest are there already.
    if (::write(reg.fd, e->text, length + 1) == static_cast<ssize_t>(length + 1)) reg.written++;
    // After the entry, so that a listing that sees the count move finds the entry too.
    countChange();
    return e;
}

void UnregisterTemporary(TemporaryEntry *e) noexcept {
    if (!e || e->owner != getpid() || reg.owner != getpid()) return;
    if (e->prev) e->prev->next = e->next;
    else reg.entries = e->next;
    if (e->next) e->next->prev = e->prev;
    free(e);
    reg.live--;
    if (reg.fd < 0) return;
    if (reg.live == 0) {
        // Nothing to lose: the head alone, and the record stays for the next file.
        if (ftruncate(reg.fd, sizeof(RecordHead)) == 0) reg.written = 0;
    } else if (reg.written > 2 * reg.live + 32) {
        rewriteRecord();
    }
}

void CloseTemporaryRegister() noexcept {
    if (reg.owner != getpid() || reg.fd < 0) return;
    unlink(reg.path);
    ::close(reg.fd);
    reg.fd = -1;
}

void TemporaryRegisterAcrossExec(bool failed) noexcept {
    if (reg.owner != getpid() || reg.fd < 0) return;
    if (!failed) {
        unlink(reg.path);   // the descriptor stays, in case the exec fails
        return;
    }
    ::close(reg.fd);
    reg.fd = newRecord(reg.path);
    reg.written = 0;
    if (reg.fd >= 0 && appendEntries(reg.fd, reg.entries)) reg.written = reg.live;
}

size_t KeepRecordEntries(char *bytes, size_t size, bool (*keep)(const char *path, void *context),
                         void *context) noexcept {
    return keptEntries(bytes, size, [&](const char *entry, size_t length) {
        MarkFields m;
        return parseMark(entry, length, &m) && keep(m.path, context);
    });
}

bool RemoveUnheldTemporary(const char *host) noexcept {
    char mark[kMarkBytes];
    // The mark first, by name: one call for the files that never had it, which are nearly all.
    ssize_t n = lgetxattr(host, kTemporaryMark, mark, sizeof mark - 1);
    if (n <= 0) return false;
    mark[n] = '\0';
    // Under the name the mark gives, whichever name of the file this is: a look at another
    // link, or at a copy that kept the mark, finds the marked name gone too, as it would be
    // on Windows, and leaves what it looked at.
    MarkFields m;
    if (!parseMark(mark, static_cast<size_t>(n), &m) ||
        removeIfUnheld(m.path, mark, static_cast<size_t>(n), true) != Unheld::Removed)
        return false;
    int saved = errno;
    struct stat st;
    bool went = lstat(host, &st) != 0 && errno == ENOENT;
    errno = saved;
    return went;
}

void SweepTemporaryFiles() noexcept {
    // A sweep looks at every record, at a cost that grows with the programs that hold
    // temporary files: it runs at a program's first call, then at most once a second, and
    // takes at most so many records and files a call, the rest left to the next.
    constexpr int64_t kSweepEveryNs = 1000000000;
    constexpr int kRecordsPerSweep = 256, kFilesPerSweep = 512;
    static int64_t lastSweep = 0;
    // Where the last sweep stopped, as a count of the records it left in place before it: the
    // next one starts past them, so that records held for long never hide those behind them.
    static long resumeAt = 0;
    if (!PeriodicRunDue(lastSweep, kSweepEveryNs)) return;
    DIR *dir = openRegister();
    if (!dir) return;
    int dirFd = dirfd(dir);
    long start = __atomic_load_n(&resumeAt, __ATOMIC_RELAXED), position = 0, stayed = 0;
    int records = 0, budget = kFilesPerSweep;
    bool more = false;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (position++ < start) continue;
        if (records == kRecordsPerSweep || budget <= 0) {
            more = true;
            break;
        }
        records++;
        int rec = openat(dirFd, entry->d_name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (rec < 0) continue;
        bool stays = true;
        struct stat st;
        // A record its program holds is live; the sweeper takes the lock of one nobody holds.
        if (fstat(rec, &st) == 0 && ownRecordFile(st) && flock(rec, LOCK_EX | LOCK_NB) == 0) {
            if (fstat(rec, &st) == 0 && st.st_nlink > 0) stays = sweepRecord(dirFd, entry->d_name, rec, st, &budget);
            else stays = false;   // another sweeper took it meanwhile
            flock(rec, LOCK_UN);
        }
        ::close(rec);
        if (stays) stayed++;
    }
    closedir(dir);
    __atomic_store_n(&resumeAt, more ? start + stayed : 0, __ATOMIC_RELAXED);
}

void TemporaryFilesAtFork(ForkStep step) noexcept {
    if (step == ForkStep::Prepare) {
        listed.mutex.lock();
        stuckMutex.lock();
        changesMutex.lock();
        return;
    }
    // The child keeps the parent's open of the count: appending through it is the same.
    changesMutex.unlock();
    stuckMutex.unlock();
    listed.mutex.unlock();
}

TemporaryLookout::TemporaryLookout(const char *folder) noexcept : folder_(folder) {
    struct stat st;
    if (stat(folder, &st) != 0) return;
    // The count before the records: an entry listed after this reading moves it again.
    off_t now = changesNow();
    std::lock_guard<std::mutex> guard(listed.mutex);
    if (!listed.read || now < 0 || now != listed.at) {
        readRecords();
        listed.read = true;
        listed.at = now;
    }
    const ListedFile *end = listed.files + listed.count;
    const ListedFile *first = std::lower_bound(const_cast<const ListedFile *>(listed.files), end,
                                               ListedFile{st.st_dev, 0});
    const ListedFile *last = first;
    while (last != end && last->dev == st.st_dev) ++last;
    if (first == last) return;
    inodes_ = static_cast<ino_t *>(malloc(sizeof(ino_t) * static_cast<size_t>(last - first)));
    if (!inodes_) return;   // the listing shows them; a look at one by name still takes it
    for (const ListedFile *it = first; it != last; ++it) inodes_[count_++] = it->ino;
}

TemporaryLookout::~TemporaryLookout() { free(inodes_); }

bool TemporaryLookout::leavesOut(const char *name, ino_t ino) noexcept {
    if (!count_ || !std::binary_search(inodes_, inodes_ + count_, ino)) return false;
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", folder_, name) >= static_cast<int>(sizeof path)) return false;
    int saved = errno;
    struct stat st;
    bool out = RemoveUnheldTemporary(path) || (lstat(path, &st) != 0 && errno == ENOENT);
    errno = saved;
    return out;
}

}  // namespace kv::win

// windows/winapi_names.cpp: names of kernel objects shared between the user's processes.
//
// A name is the POSIX shared-memory file "/kvname-<uid>-<the name's UTF-16 units in hex>",
// made with owner-only permissions; a file that is not the user's alone is never used. Record
// locks on the file (open-file-description locks: they belong to the one descriptor this
// process keeps per name, and the kernel drops them when the process ends, however it ends)
// say who uses it:
//   - a shared lock on the holder byte while the process holds any handle on the name;
//   - an exclusive lock on the gate byte while one process opens, makes or lets go of the
//     name, so that the question "does anyone else hold it?" and what follows from the
//     answer happen as one step for every process;
//   - a shared lock on the admitted byte, besides the holder lock, while a process holds the
//     name it took through the gate.
// So a name whose holders all ended without closing (killed, crashed) has a file nobody
// holds: the next open or create finds it so, takes it for absent and unlinks it, and so do
// the looks at all the user's names that programs make a few at a time; the last holder to
// let go unlinks it itself. A file is never reused once nobody holds it, since a live view of
// its bytes may still be mapped by a process that closed its handles, or by a forked copy of
// a holder.
//
// The gate is held for a few steps, but a process stopped or frozen in them holds it for as
// long as it stays so, and no process waits that long for another: past a short wait an open
// joins the name without the gate while an admitted holder holds it, and past a longer one
// the caller goes on without the gate (a holder letting go leaves the file to a later look)
// or is refused. Joining needs no gate: a file goes only under its gate, by a process that
// found nobody holding it, and a joiner looks for an admitted holder only once it holds its
// own holder lock. The admitted holder it finds then was admitted before any look that found
// nobody (admitted later, it would have found the file unlinked) and has held the name since,
// so there was no such look, and every later look sees the joiner. A joiner never counts as
// admitted, so two joiners never vouch for each other.
//
// A record also holds a lock shared by every process (a robust, process-shared pthread
// mutex): changes to the object's state that a wait for several objects must see as one
// step run under it (windows/winapi_sync.cpp). The kernel gives it up when its holder dies.
//
// Each process keeps exactly one descriptor per name, in its NamedObject, so its threads
// share that descriptor's locks: the table of holds and every step on the files run under
// one lock of this process instead. A child inherits the descriptors only until it starts
// its program (they close on exec).
//
// A mapping name may stand for a file instead of memory of its own. Its record keeps the
// file's identity, and every holder keeps the file open and shows where, in a slot of the
// record: its process id and descriptor, valid while the holder keeps an exclusive lock on
// the slot's byte (dropped by the kernel when the holder ends, like the holder lock). A
// process that opens the name reopens the file through a live holder's descriptor
// (/proc/<pid>/fd/<n>), under the gate, so that the holder cannot let go meanwhile; that way
// the file is found when its maker has closed its handles, when it was renamed, and as long
// as any process holds the name. Only a file with the recorded identity is taken, so a slot
// left by a process that ended, its number since given to some other process (anyone's),
// leads nowhere else; and the file's permissions are checked for the opener as for any open.

#include "winapi_names.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <new>
#include <utility>

#include "winapi_fork.h"
#include "winapi_mapping.h"
#include "winapi_share.h"
#include "winapi_sweep_cursor.h"
#include "winapi_sync.h"

namespace kv::win {

struct NamedObject {
    char path[256];
    int fd;
    NameRecord *record;
    NameKind kind;
    int file;            // the file a mapping name stands for, or -1
    int slot;            // the record's slot that shows `file` to other processes, or -1
    bool admitted;       // taken through the gate: holds the admitted byte too
    size_t references;
    uint64_t hash;
    pid_t ownerPid;      // the process whose table it is in
    NamedObject *next;   // in its bucket of the table of holds
    // What the record said when this process took it, unchanging since, to put back when
    // the record is found cut short (see restoreCutRecord).
    int64_t fileBytes;
    int64_t mappingSize;
    DWORD mappingProtect;
    int32_t manualReset;
    uint64_t fileDevice, fileInode;
    int32_t makerGroup;
    uint64_t order;   // the name file's inode: the same in every process, as the lock order
};

namespace {

constexpr uint32_t kRecordMagic = 0x674E764Bu;   // "KvNg": the record with file slots and its lock
constexpr off_t kHolderByte = 0, kGateByte = 1, kFirstSlotByte = 2;
constexpr off_t kAdmittedByte = kFirstSlotByte + kFileHolderSlots;
// How long the gate is waited for before an open joins a held name without it, and before
// the caller goes on without it at all.
constexpr int64_t kGateJoinNs = 20000000, kGateWaitNs = 1000000000;
constexpr DWORD kErrorBusy = 170u;
constexpr int kOpenTries = 100;   // opens raced by another process's unlink before one holds
constexpr DWORD kErrorProcessAborted = 1067u;
constexpr size_t kBuckets = 256;
static_assert(sizeof(NameRecord) <= 4096, "a record fits in the smallest page");

pthread_mutex_t namesLock = PTHREAD_MUTEX_INITIALIZER;
// This process's holds by file name, chained in buckets by the name's hash; under namesLock.
// Only the process that made them owns them: a child forked without exec starts with none
// and leaves its copies of the parent's alone.
NamedObject *holds[kBuckets];
pid_t holdsPid = 0;
bool exiting = false;   // the holds were let go at exit; names are no longer made or kept

// A page: read by signal handlers too, which MappingGranularity allows.
size_t recordBytes() noexcept { return MappingGranularity(); }

// A free lock, copied into a record that restoreCutRecord rebuilds: a signal handler may
// copy bytes but not call pthread_mutex_init. Made before the first record is held.
pthread_mutex_t freshLock;

/// The file name of a name, and its hash for the table.
uint64_t pathOf(const Kv_wchar *name, char (&out)[256]) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    int at = snprintf(out, sizeof out, "/kvname-%lu-", static_cast<unsigned long>(geteuid()));
    uint64_t hash = 1469598103934665603ull;
    size_t units = 0;
    for (const Kv_wchar *p = name; *p; ++p, ++units) {
        auto u = static_cast<uint16_t>(*p);
        hash = (hash ^ u) * 1099511628211ull;
        if (units < 48)
            for (int shift = 12; shift >= 0; shift -= 4) out[at++] = hex[(u >> shift) & 0xF];
    }
    if (units > 48) {   // keep within NAME_MAX: the rest only through its hash
        out[at++] = '-';
        for (int shift = 60; shift >= 0; shift -= 4) out[at++] = hex[(hash >> shift) & 0xF];
    }
    out[at] = '\0';
    return hash;
}

size_t bucketOf(uint64_t hash) noexcept { return static_cast<size_t>(hash ^ (hash >> 32)) % kBuckets; }

/// Whether another process (another open of the file) keeps a lock on the byte. When that
/// cannot be told, it is taken to.
bool lockedByOthers(int fd, off_t at) noexcept {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

/// Whether another process holds the name.
bool othersHold(int fd) noexcept { return lockedByOthers(fd, kHolderByte); }

/// A file another user made, or could write, is not ours to trust or remove.
bool ownFile(const struct stat &st) noexcept {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/// Takes the gate of the name's file, waiting for another process that holds it until
/// `untilNs` at most (see LockOneByteUntil).
bool takeGate(int fd, int64_t untilNs) noexcept { return LockOneByteUntil(fd, F_WRLCK, kGateByte, untilNs); }

/// Becomes a holder of the name without its gate, which another process keeps: only while a
/// holder that was admitted through the gate holds it (see the top of this file). False,
/// holding nothing, when there is none.
bool joinWithoutGate(int fd) noexcept {
    if (!LockOneByte(fd, F_RDLCK, kHolderByte, false)) return false;
    struct stat st{};
    if (lockedByOthers(fd, kAdmittedByte) && fstat(fd, &st) == 0 && st.st_nlink > 0) return true;
    LockOneByte(fd, F_UNLCK, kHolderByte, false);
    return false;
}

// The names whose holders all ended without letting go (killed, crashed) are looked for by
// every program that uses names, a few at a time: nothing else would remove them, short of a
// later open of the same name, and each keeps its memory (a mapping's bytes too) until then.
// Looking at a name costs a few system calls, and the user may hold many thousands, so a call
// looks at kSweepSlice of them at most, from where the last call of any of the user's programs
// left off (see winapi_sweep_cursor.h), so that programs that make one call each reach names
// behind many live ones too; a program starts a pass at most once a second. One thread of the
// process sweeps at a time.
constexpr int kSweepSlice = 64;
constexpr int kSweepEntries = 1024;   // entries of /dev/shm read by one call, the user's or not
constexpr int64_t kSweepEveryNs = 1000000000;
std::atomic<pid_t> sweeper{0};        // the process whose thread sweeps now, 0 when none
DIR *sweepDir = nullptr;              // the pass under way, of the process sweepPid
pid_t sweepPid = 0;
int64_t lastPass = 0;
std::atomic<uint64_t> namesSwept{0};

/// Removes the name when nobody holds it. Only as an open that finds it so would: under its
/// gate, which is never waited for here, so a name some process is opening, making or letting
/// go of is left for a later pass.
void sweepName(const char *entry) noexcept {
    char path[256];
    if (snprintf(path, sizeof path, "/%s", entry) >= static_cast<int>(sizeof path)) return;
    int fd = shm_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return;
    struct stat st{};
    // This process's own holds show as others' too: each is a description of its own.
    if (fstat(fd, &st) == 0 && ownFile(st) && LockOneByte(fd, F_WRLCK, kGateByte, false)) {
        if (fstat(fd, &st) == 0 && st.st_nlink > 0 && !othersHold(fd)) shm_unlink(path);
        LockOneByte(fd, F_UNLCK, kGateByte, false);
    }
    close(fd);
}

void sweepUnheldNames() noexcept {
    pid_t self = getpid();
    if (!TakeSoleTurn(sweeper, self)) return;
    if (sweepPid != self) {
        // A forked copy of the parent's pass, whose place in the folder the two would share.
        if (sweepDir) closedir(sweepDir);
        sweepDir = nullptr;
        sweepPid = self;
    }
    bool ended = false;
    if (!sweepDir && PeriodicRunDue(lastPass, kSweepEveryNs))
        sweepDir = OpenAtSweepCursor(SweptFolder::Names, "/dev/shm", nullptr);
    char prefix[64];
    int prefixLength = snprintf(prefix, sizeof prefix, "kvname-%lu-", static_cast<unsigned long>(geteuid()));
    for (int entries = 0, looked = 0; sweepDir && entries < kSweepEntries && looked < kSweepSlice; entries++) {
        dirent *entry = readdir(sweepDir);
        if (!entry) {
            // Let go of the pass before closing it: a program forked meanwhile by another thread
            // must find no pass rather than one already freed, which it would close again.
            closedir(std::exchange(sweepDir, nullptr));
            ended = true;
        } else if (strncmp(entry->d_name, prefix, static_cast<size_t>(prefixLength)) == 0) {
            looked++;
            namesSwept.fetch_add(1, std::memory_order_relaxed);
            sweepName(entry->d_name);
        }
    }
    // Where the next call, of this program or another, goes on; the front after the last name.
    if (sweepDir || ended) SaveSweepCursor(SweptFolder::Names, sweepDir);
    sweeper.store(0, std::memory_order_release);
}

/// Fills the record of a name just made; false with the last error set.
bool initRecord(int fd, NameKind kind, const NameInit &init, NameRecord **out) noexcept {
    int64_t bytes = static_cast<int64_t>(recordBytes());
    struct stat file{};
    bool ofFile = kind == NameKind::Mapping && init.file >= 0;
    if (kind == NameKind::Mapping) {
        if (init.mappingSize <= 0 || init.mappingSize > INT64_MAX - bytes) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (ofFile && (fstat(init.file, &file) != 0 || !S_ISREG(file.st_mode))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!ofFile) bytes += init.mappingSize;   // the memory follows the record
    }
    if (ftruncate(fd, bytes) != 0) {
        SetLastError(WinErrorFromHost(errno));
        return false;
    }
    void *p = mmap(nullptr, recordBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        SetLastError(WinErrorFromHost(errno));
        return false;
    }
    struct Fill {
        NameRecord *r;
        NameKind kind;
        const NameInit &init;
        bool ofFile;
        const struct stat &file;
    } fill{static_cast<NameRecord *>(p), kind, init, ofFile, file};
    // Not watched yet (see watchRecord): a file cut short by another process meanwhile
    // fails the make instead of the process.
    auto write = [](void *context) {
        const Fill &f = *static_cast<const Fill *>(context);
        NameRecord *r = f.r;
        r->kind = f.kind;
        r->makerGroup = static_cast<int32_t>(getpgrp());
        r->event.signalled.store(f.init.initialState ? 1 : 0, std::memory_order_relaxed);
        r->event.manualReset = f.init.manualReset ? 1 : 0;
        r->mutex.owner.store(f.init.initialOwner ? CallerAsOwner() : 0, std::memory_order_relaxed);
        r->mutex.releases.store(0, std::memory_order_relaxed);
        r->mutex.depth = f.init.initialOwner ? 1 : 0;
        InitSharedLock(&r->lock);
        r->mappingSize = f.kind == NameKind::Mapping ? f.init.mappingSize : 0;
        r->mappingProtect = f.init.mappingProtect;
        r->hasFile = f.ofFile ? 1 : 0;
        r->fileDevice = f.ofFile ? static_cast<uint64_t>(f.file.st_dev) : 0;
        r->fileInode = f.ofFile ? static_cast<uint64_t>(f.file.st_ino) : 0;
        for (auto &slot : r->fileHolders) slot.store(0, std::memory_order_relaxed);
        __atomic_store_n(&r->magic, kRecordMagic, __ATOMIC_RELEASE);
    };
    if (RunFaultGuarded(write, &fill, p, recordBytes(), nullptr) != 0) {
        munmap(p, recordBytes());
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *out = fill.r;
    return true;
}

/// The record of a name another process made; null with the last error set.
NameRecord *mapRecord(int fd, const struct stat &st, NameKind kind) noexcept {
    if (st.st_size < static_cast<off_t>(recordBytes())) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void *p = mmap(nullptr, recordBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        SetLastError(WinErrorFromHost(errno));
        return nullptr;
    }
    struct Check {
        const NameRecord *r;
        NameKind kind;
        bool ok;
    } check{static_cast<const NameRecord *>(p), kind, false};
    auto look = [](void *context) {
        auto &c = *static_cast<Check *>(context);
        c.ok = __atomic_load_n(&c.r->magic, __ATOMIC_ACQUIRE) == kRecordMagic && c.r->kind == c.kind;
    };
    auto *r = static_cast<NameRecord *>(p);
    // A file cut short since its size was looked at is a broken name, as a wrong magic is.
    if (RunFaultGuarded(look, &check, p, recordBytes(), nullptr) != 0 || !check.ok) {
        munmap(p, recordBytes());
        SetLastError(ERROR_INVALID_HANDLE);   // a name of another kind
        return nullptr;
    }
    return r;
}

/// Whether a file is the one a name's record stands for.
bool isRecordedFile(const struct stat &st, const NameRecord *r) noexcept {
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == r->fileDevice &&
           static_cast<uint64_t>(st.st_ino) == r->fileInode;
}

/// Opens the file a name stands for through a live holder's descriptor, read and write when
/// the file's permissions allow, else read-only; under the gate, so that no holder lets go
/// meanwhile. The descriptor, or -1 with ERROR_ACCESS_DENIED when no holder leads to it.
int reachFile(int nameFd, const NameRecord *r) noexcept {
    for (int i = 0; i < kFileHolderSlots; i++) {
        uint64_t word = r->fileHolders[i].load(std::memory_order_acquire);
        if (word == 0 || !lockedByOthers(nameFd, kFirstSlotByte + i)) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%u/fd/%u", static_cast<unsigned>(word >> 32),
                 static_cast<unsigned>(word & 0xFFFFFFFFu));
        // Looked at before it is opened: the number may have gone to a pipe or a device of a
        // process that ended meanwhile, whose open could block or act.
        struct stat st{};
        if (stat(path, &st) != 0 || !isRecordedFile(st, r)) continue;
        constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        int fd = open(path, O_RDWR | kFlags);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
            fd = open(path, O_RDONLY | kFlags);
        if (fd < 0) continue;
        // The holder must still hold its slot once the file is open here: the identity alone
        // may be a later file's, reached through a number another process has since, should the
        // holder and every other have let the name's file go meanwhile.
        if (fstat(fd, &st) != 0 || !isRecordedFile(st, r) ||   // replaced between the two looks
            r->fileHolders[i].load(std::memory_order_acquire) != word || !lockedByOthers(nameFd, kFirstSlotByte + i)) {
            close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        MarkView(fd);
        return fd;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
}

/// What this process's slot says: where it keeps the name's file open.
uint64_t slotWord(const NamedObject *n) noexcept {
    return static_cast<uint64_t>(static_cast<uint32_t>(n->ownerPid)) << 32 | static_cast<uint32_t>(n->file);
}

/// Shows other processes where this one keeps the name's file open; under the gate. With
/// every slot taken the process holds the name all the same, only unseen.
void claimSlot(NamedObject *n) noexcept {
    for (int i = 0; i < kFileHolderSlots; i++) {
        if (!LockOneByte(n->fd, F_WRLCK, kFirstSlotByte + i, false)) continue;   // a live holder's
        n->record->fileHolders[i].store(slotWord(n), std::memory_order_release);
        n->slot = i;
        return;
    }
}

/// Takes back what claimSlot showed, before the file is closed.
void freeSlot(NamedObject *n) noexcept {
    if (n->slot < 0) return;
    n->record->fileHolders[n->slot].store(0, std::memory_order_release);
    LockOneByte(n->fd, F_UNLCK, kFirstSlotByte + n->slot, false);
    n->slot = -1;
}

/// Stops this process holding the name, and removes the name when nobody else holds it.
/// The descriptor and record stay as they are.
void letGo(NamedObject *n) noexcept {
    // Past the wait the hold goes all the same, and leaves the file, when nobody else holds
    // it, to a later open of the name or a later pass of the sweep.
    bool gated = takeGate(n->fd, MonotonicNs() + kGateWaitNs);
    if (n->admitted) LockOneByte(n->fd, F_UNLCK, kAdmittedByte, false);
    LockOneByte(n->fd, F_UNLCK, kHolderByte, false);
    freeSlot(n);
    if (!gated) return;
    // The holder lock was kept until the gate was ours, so nobody has removed the file and
    // the name still stands for it.
    if (!othersHold(n->fd)) shm_unlink(n->path);
    LockOneByte(n->fd, F_UNLCK, kGateByte, false);
}


// A record is a page of a file that any process of the user may cut short, and touching a
// page past its file's end is a bus error. So the host fault handler asks here first: a
// fault on a record this process holds makes the file its size again (or, when that cannot
// help, puts a page of this process's own in the record's place) and writes back what the
// record said about its object, and the touch is made again. The object's state (a set
// event, a mutex's owner) is lost that way, but no process dies of it. A handler cannot
// take namesLock, so the records it may look at are rows of a table of their own, written
// under namesLock and read without a lock; a record is unmapped only once no handler looks.
constexpr size_t kWatchRows = 64;
struct WatchRow {
    std::atomic<uintptr_t> record;   // 0: a free row
    std::atomic<NamedObject *> named;
};
struct WatchChunk {
    WatchRow rows[kWatchRows];
    std::atomic<WatchChunk *> next;
};
WatchChunk watched;   // chunks are never freed: a handler may be walking them
std::atomic<int> handlersLooking{0};

/// Under namesLock. Without memory for another chunk the record goes unwatched, as before.
void watchRecord(NamedObject *n) noexcept {
    for (WatchChunk *c = &watched;;) {
        for (WatchRow &row : c->rows)
            if (row.record.load(std::memory_order_relaxed) == 0) {
                row.named.store(n, std::memory_order_relaxed);
                row.record.store(reinterpret_cast<uintptr_t>(n->record), std::memory_order_release);
                return;
            }
        WatchChunk *next = c->next.load(std::memory_order_acquire);
        if (!next) {
            next = new (std::nothrow) WatchChunk{};
            if (!next) return;
            c->next.store(next, std::memory_order_release);
        }
        c = next;
    }
}

/// Under namesLock; the record may be unmapped once handlersGone() has returned.
void unwatchRecord(NamedObject *n) noexcept {
    for (WatchChunk *c = &watched; c; c = c->next.load(std::memory_order_acquire))
        for (WatchRow &row : c->rows)
            if (row.record.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(n->record)) {
                row.record.store(0, std::memory_order_seq_cst);
                return;
            }
}

void handlersGone() noexcept {
    while (handlersLooking.load(std::memory_order_seq_cst) != 0) sched_yield();
}

// One restore at a time in this process: a second thread that faulted on the same cut
// would otherwise write the record again after a third had taken its fresh lock, and leave
// that lock's word to nobody (a waiter on it would sleep for good). Held only inside the
// fault handler, for a few system calls.
std::atomic<bool> restoring{false};

struct RestoreTurn {
    RestoreTurn() noexcept {
        while (restoring.exchange(true, std::memory_order_acquire)) sched_yield();
    }
    ~RestoreTurn() { restoring.store(false, std::memory_order_release); }
};

/// Puts a record cut short back in place; in a signal handler, so only calls safe there.
bool restoreCutRecord(NamedObject *n, uintptr_t at) noexcept {
    // The same touch faulting this often on a file of full size means the host has no
    // memory for the page: only then does the process go on alone, on a private page.
    constexpr int kRepeats = 64;
    static thread_local uintptr_t lastFault = 0;
    static thread_local int repeats = 0;
    RestoreTurn turn;
    struct stat st{};
    bool cut = fstat(n->fd, &st) == 0 && st.st_size < static_cast<off_t>(recordBytes());
    if (!cut) {
        // Another thread or process grew it back first, and wrote what it says: the touch
        // is made again.
        repeats = at == lastFault ? repeats + 1 : 0;
        lastFault = at;
        if (repeats < kRepeats) return true;
    }
    // The record is made whole here and written in one step: every other touch, in this
    // process or another, faults until the write is done and then finds it all, never a
    // page of zeros (whose zeroed lock a thread would take as an ordinary one).
    alignas(NameRecord) unsigned char bytes[sizeof(NameRecord)];
    NameRecord *r = new (bytes) NameRecord{};
    r->magic = kRecordMagic;
    r->kind = n->kind;
    r->makerGroup = n->makerGroup;
    r->event.manualReset = n->manualReset;
    memcpy(static_cast<void *>(&r->lock), &freshLock, sizeof freshLock);
    r->mappingSize = n->mappingSize;
    r->mappingProtect = n->mappingProtect;
    r->hasFile = n->file >= 0 ? 1 : 0;
    r->fileDevice = n->fileDevice;
    r->fileInode = n->fileInode;
    if (n->slot >= 0) r->fileHolders[n->slot].store(slotWord(n), std::memory_order_relaxed);
    if (cut && pwrite(n->fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
        // The record is back; a mapping's memory after it comes back as zeros, or faults
        // again when the host has no room for it.
        ftruncate(n->fd, n->fileBytes);
        return true;
    }
    // A page of this process's own, filled before it takes the record's place in one step.
    void *own = mmap(nullptr, recordBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (own == MAP_FAILED) return false;
    memcpy(own, bytes, sizeof bytes);
    if (mremap(own, recordBytes(), recordBytes(), MREMAP_MAYMOVE | MREMAP_FIXED, n->record) == MAP_FAILED) {
        munmap(own, recordBytes());
        return false;
    }
    return true;
}

void releaseNamesAtExit() { ReleaseNamesAtExit(); }

/// Makes the table this process's own; under namesLock.
void ownTable() noexcept {
    static bool hooked = false;
    if (holdsPid == getpid()) return;
    for (NamedObject *&head : holds) head = nullptr;   // a forked child's copies are not its own
    holdsPid = getpid();
    exiting = false;
    if (!hooked) hooked = atexit(releaseNamesAtExit) == 0;
}

NamedObject *findHold(const char *path, size_t bucket) noexcept {
    for (NamedObject *n = holds[bucket]; n; n = n->next)
        if (strcmp(n->path, path) == 0) return n;
    return nullptr;
}

void unlinkHold(NamedObject *named) noexcept {
    for (NamedObject **at = &holds[bucketOf(named->hash)]; *at; at = &(*at)->next)
        if (*at == named) {
            *at = named->next;
            return;
        }
}

/// Opens or makes the name's file and becomes one of its holders; under namesLock.
NamedObject *acquire(const char *path, NameKind kind, const NameInit *init, bool *existed) noexcept {
    for (int tries = 0; tries < kOpenTries; tries++) {
        bool made = false;
        int fd = shm_open(path, O_RDWR | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT) {
            if (!init) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;   // made by another process meanwhile
            made = fd >= 0;
        }
        if (fd < 0) {
            SetLastError(WinErrorFromHost(errno));
            return nullptr;
        }
        struct stat st{};
        if (fstat(fd, &st) != 0 || !ownFile(st)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // The gate; or, when another process keeps it, a hold without it (see the top of
        // this file).
        int64_t asked = MonotonicNs();
        bool gated = takeGate(fd, asked + kGateJoinNs);
        bool busy = !gated && errno == EAGAIN;
        bool joined = busy && !made && joinWithoutGate(fd);
        if (busy && !joined) {
            gated = takeGate(fd, asked + kGateWaitNs);
            busy = !gated && errno == EAGAIN;
            joined = busy && !made && joinWithoutGate(fd);
        }
        if (!gated && !joined) {
            // Kept past the wait by a process that does not go on (stopped, frozen) while it
            // makes the name or lets it go: an open of a name that nobody holds finds it
            // absent, as it was before the make or is after the letting go; anything else
            // cannot be told, and is refused.
            DWORD err = !busy                          ? WinErrorFromHost(errno)
                        : !init && !othersHold(fd) ? ERROR_FILE_NOT_FOUND
                                                   : kErrorBusy;
            close(fd);
            SetLastError(err);
            return nullptr;
        }
        if (fstat(fd, &st) != 0 || st.st_nlink == 0) {   // removed before the gate was ours
            close(fd);
            continue;
        }
        if (gated && !made && !othersHold(fd)) {
            // Every holder ended without letting go (or its maker has not finished): the
            // name is absent, and its file goes now.
            shm_unlink(path);
            close(fd);
            if (!init) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            continue;
        }
        NameRecord *record = nullptr;
        bool ok = made ? initRecord(fd, kind, *init, &record) : (record = mapRecord(fd, st, kind)) != nullptr;
        int file = -1;
        if (ok && record->hasFile) {
            // Held as a view holds it, not as the maker's open: see OpenForViews.
            file = made ? OpenForViews(init->file, (fcntl(init->file, F_GETFL) & O_ACCMODE) == O_RDWR)
                        : reachFile(fd, record);
            if (file < 0) {
                if (made) SetLastError(WinErrorFromHost(errno));
                ok = false;
            }
        }
        auto *n = ok ? new (std::nothrow) NamedObject{} : nullptr;
        if (ok && !n) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        // A joiner holds the holder lock already. An admitted holder takes the admitted lock
        // after the holder lock, and lets go of it first: it never holds that one alone.
        if (n && gated &&
            (!LockOneByte(fd, F_RDLCK, kHolderByte, false) || !LockOneByte(fd, F_RDLCK, kAdmittedByte, false))) {
            SetLastError(WinErrorFromHost(errno));
            delete n;
            n = nullptr;
        }
        if (!n) {
            if (file >= 0) close(file);
            if (record) munmap(record, recordBytes());
            if (made) shm_unlink(path);   // still under the gate: nobody else has it
            close(fd);
            return nullptr;
        }
        snprintf(n->path, sizeof n->path, "%s", path);
        n->fd = fd;
        n->record = record;
        n->kind = kind;
        n->file = file;
        n->slot = -1;
        n->admitted = gated;
        n->references = 1;
        n->ownerPid = getpid();
        // What the record says now, trusted since its magic and kind were checked, to put back
        // should the file be cut short.
        n->fileBytes = fstat(fd, &st) == 0 ? st.st_size : static_cast<off_t>(recordBytes());
        n->mappingSize = record->mappingSize;
        n->mappingProtect = record->mappingProtect;
        n->manualReset = record->event.manualReset;
        n->makerGroup = record->makerGroup;
        n->fileDevice = record->fileDevice;
        n->fileInode = record->fileInode;
        n->order = static_cast<uint64_t>(st.st_ino);
        watchRecord(n);
        if (file >= 0) claimSlot(n);   // before the gate opens, for whoever waits at it
        if (gated) LockOneByte(fd, F_UNLCK, kGateByte, false);
        *existed = !made;
        return n;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

bool startsWith(const Kv_wchar *name, const char16_t *prefix) noexcept {
    for (; *prefix; ++name, ++prefix)
        if (*name != static_cast<Kv_wchar>(*prefix)) return false;
    return true;
}

/// The name as the user's namespace knows it: a name without a namespace is the session's
/// own, the one "Local\" names, so both forms give one object; "Global\" names keep their
/// prefix. The object folders are flat: a separator left after the prefix names a folder
/// that does not exist, ERROR_PATH_NOT_FOUND (null).
const Kv_wchar *objectName(const Kv_wchar *name) noexcept {
    static const char16_t local[] = u"Local\\", global[] = u"Global\\";
    const Kv_wchar *rest = name;
    if (startsWith(name, local)) name = rest = name + 6;
    else if (startsWith(name, global)) rest = name + 7;
    for (const Kv_wchar *p = rest; *p; ++p)
        if (*p == u'\\') {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return nullptr;
        }
    return name;
}

}  // namespace

NamedObject *HoldName(const Kv_wchar *name, NameKind kind, const NameInit *init, bool *existed) noexcept {
    bool existedHere = false;
    if (!existed) existed = &existedHere;
    *existed = false;
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    name = objectName(name);
    if (!name) return nullptr;
    // A record cut short by another process must fault into restoreCutRecord, not kill.
    InstallHostFaultHandler();
    static pthread_once_t lockMade = PTHREAD_ONCE_INIT;
    pthread_once(&lockMade, [] { InitSharedLock(&freshLock); });
    sweepUnheldNames();
    char path[256];
    uint64_t hash = pathOf(name, path);
    size_t bucket = bucketOf(hash);
    pthread_mutex_lock(&namesLock);
    ownTable();
    NamedObject *n = nullptr;
    if (exiting) {
        SetLastError(kErrorProcessAborted);
    } else if (NamedObject *held = findHold(path, bucket)) {
        // Held here already: alive, whatever other processes do.
        if (held->kind != kind) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else {
            n = held;
            n->references++;
            *existed = true;
        }
    } else if ((n = acquire(path, kind, init, existed)) != nullptr) {
        n->hash = hash;
        n->next = holds[bucket];
        holds[bucket] = n;
    }
    pthread_mutex_unlock(&namesLock);
    return n;
}

void RetainName(NamedObject *named) noexcept {
    pthread_mutex_lock(&namesLock);
    named->references++;
    pthread_mutex_unlock(&namesLock);
}

void ReleaseName(NamedObject *named) noexcept {
    pthread_mutex_lock(&namesLock);
    if (--named->references > 0) {
        pthread_mutex_unlock(&namesLock);
        return;
    }
    // A forked child's hold (made by its parent) is in no table of the child's.
    if (named->ownerPid == getpid()) {
        unlinkHold(named);
        if (!exiting) letGo(named);
    }
    unwatchRecord(named);
    pthread_mutex_unlock(&namesLock);
    handlersGone();
    munmap(named->record, recordBytes());
    if (named->file >= 0) close(named->file);
    close(named->fd);
    delete named;
}

// A fork waits until no other thread is in the middle of a step on the names. A fault
// handler looking at the records in another thread at the fork never leaves in the child,
// where nothing may wait for it.
void NamesAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: pthread_mutex_lock(&namesLock); break;
    case ForkStep::Parent: pthread_mutex_unlock(&namesLock); break;
    case ForkStep::Child:
        pthread_mutex_init(&namesLock, nullptr);
        handlersLooking.store(0, std::memory_order_relaxed);
        restoring.store(false, std::memory_order_relaxed);
        break;
    }
}

uint64_t CallerAsOwner() noexcept {
    return static_cast<uint64_t>(getpid()) << 32 | static_cast<uint32_t>(syscall(SYS_gettid));
}

NameRecord *RecordOf(NamedObject *named) noexcept { return named->record; }

bool LockName(NamedObject *named, LockWait wait) noexcept {
    // A mutex owned by a thread that died holding the record's lock is abandoned.
    if (wait == LockWait::UnlessStopped) return TakeSharedLockUnlessStopped(&named->record->lock);
    TakeSharedLock(&named->record->lock);
    return true;
}

// A lock this thread does not hold (its lock failed on a record broken by another
// process) refuses the unlock and stays as it is.
void UnlockName(NamedObject *named) noexcept { pthread_mutex_unlock(&named->record->lock); }

uint64_t NameOrder(const NamedObject *named) noexcept { return named->order; }

int DescriptorOf(NamedObject *named) noexcept { return named->fd; }

int FileOf(NamedObject *named) noexcept { return named->file; }

int64_t NameDataOffset() noexcept { return static_cast<int64_t>(recordBytes()); }

int RestoreCutNameRecord(const void *address) noexcept {
    auto at = reinterpret_cast<uintptr_t>(address);
    int saved = errno;
    int restored = 0;
    handlersLooking.fetch_add(1, std::memory_order_seq_cst);
    for (WatchChunk *c = &watched; c && !restored; c = c->next.load(std::memory_order_acquire))
        for (WatchRow &row : c->rows) {
            uintptr_t record = row.record.load(std::memory_order_seq_cst);
            if (record == 0 || at < record || at - record >= recordBytes()) continue;
            NamedObject *n = row.named.load(std::memory_order_acquire);
            // A row taken over meanwhile by another record: the touch faults again and is
            // looked up afresh.
            restored = reinterpret_cast<uintptr_t>(n->record) != record || restoreCutRecord(n, at) ? 1 : 0;
            break;
        }
    handlersLooking.fetch_sub(1, std::memory_order_seq_cst);
    errno = saved;
    return restored;
}

void ReleaseNamesAtExit() noexcept {
    pthread_mutex_lock(&namesLock);
    if (holdsPid == getpid() && !exiting) {
        exiting = true;
        for (NamedObject *head : holds)
            for (NamedObject *n = head; n; n = n->next) letGo(n);
    }
    pthread_mutex_unlock(&namesLock);
}

uint64_t NameFilesSwept() noexcept { return namesSwept.load(std::memory_order_relaxed); }

}  // namespace kv::win

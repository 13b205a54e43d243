// windows/winapi_sync.h: mutexes owned by threads, names of events and mutexes (shared by
// the user's processes, windows/winapi_names.h), and the wake-up that every wait on several
// objects sleeps on.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "winapi.h"

#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NOT_OWNER 288u
#define WAIT_ABANDONED_0 0x80u

namespace kv::win {

struct NamedObject;
struct SharedSemaphore;

/// A lock in memory that other processes map (a named object's record, a shared semaphore's
/// block): shared between processes, and robust, so that the kernel gives it up when its
/// holder dies.
inline void InitSharedLock(pthread_mutex_t *lock) noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

/// Takes such a lock. One whose holder died between two steps of a change is used as it is:
/// each step is a single store that leaves the object usable.
inline void TakeSharedLock(pthread_mutex_t *lock) noexcept {
    if (pthread_mutex_lock(lock) == EOWNERDEAD) pthread_mutex_consistent(lock);
}

/// How long a take waits for a shared lock that another process holds.
enum class LockWait {
    /// As long as the holder keeps it: for a release or a reset, which has no timeout.
    Always,
    /// Until its holder is seen stopped: a process may be stopped (a stop signal, a debugger) or
    /// frozen (the host's freezer) in the few instructions it holds the lock, and a wait must
    /// still end at its timeout and let every other wait of its process run.
    UnlessStopped,
};

/// TakeSharedLock for LockWait::UnlessStopped: false, with nothing held, when the lock stays held
/// by a holder that is stopped or frozen.
bool TakeSharedLockUnlessStopped(pthread_mutex_t *lock) noexcept;

/// Whether the thread (a process's first: the process) is frozen by the host's freezer, a
/// control group's, which unlike a stop leaves it showing as asleep; its group says so, in the
/// unified hierarchy or in the older freezer's own.
bool ThreadFrozen(pid_t tid) noexcept;

/// What a take answers when the object's shared lock was held elsewhere and not given up
/// (LockWait::UnlessStopped): the object is not ready for now, and the waiter looks again after
/// SleepWhileLockBusy rather than sleeping until the object changes, since a holder that is
/// resumed changes nothing a waiter sleeps on.
inline constexpr DWORD kWaitLockBusy = 0xFFFFFFFEu;

/// The monotonic clock in nanoseconds, the clock of every deadline the waits keep.
inline int64_t MonotonicNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// fd moved off the low numbers, which the C runtime's callers expect to find as they left them
/// (fd itself when no higher number is free). A lock of its open file description stays with it.
inline int OffLowNumbers(int fd) noexcept {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 256);
    if (high < 0) return fd;
    ::close(fd);
    return high;
}

/// One byte's lock of the open file description: F_RDLCK, F_WRLCK or F_UNLCK at `at`; `wait`
/// blocks for a conflicting one. What is waited for this way (a gate) is held only for a few
/// steps and never while waiting for another lock, so a deadlock the host reports is none:
/// waiting again ends.
inline bool LockOneByte(int fd, short type, off_t at, bool wait) noexcept {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (wait && errno == EDEADLK) {
            timespec nap{0, 100000};
            nanosleep(&nap, nullptr);
            continue;
        }
        return false;
    }
}

/// LockOneByte without waiting, tried again with growing naps while another holds the byte,
/// until the monotonic time `untilNs`: false then with errno EAGAIN, or at once with the errno
/// of a lock that cannot be had at all. For a lock held a few steps at a time, whose holder
/// may be stopped or frozen in them.
inline bool LockOneByteUntil(int fd, short type, off_t at, int64_t untilNs) noexcept {
    long napNs = 20000;
    for (;;) {
        if (LockOneByte(fd, type, at, false)) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        int64_t left = untilNs - MonotonicNs();
        if (left <= 0) {
            errno = EAGAIN;
            return false;
        }
        timespec nap{0, left < napNs ? static_cast<long>(left) : napNs};
        nanosleep(&nap, nullptr);
        if (napNs < 2000000) napNs *= 2;
    }
}

/// Whether a job kept to one run a period is due: true at the first call, then for one call a
/// period, whichever thread makes it. `lastRun` is the job's own stamp, zero before its first run.
inline bool PeriodicRunDue(int64_t &lastRun, int64_t periodNs) noexcept {
    int64_t now = MonotonicNs();
    int64_t last = __atomic_load_n(&lastRun, __ATOMIC_RELAXED);
    if (last != 0 && now - last < periodNs) return false;
    return __atomic_compare_exchange_n(&lastRun, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

/// Whether the calling thread may run a job that one thread of the process runs at a time:
/// true once `turn` holds this process's id, which the thread gives back by storing 0 (with
/// release order). A mark left by the process this one was forked from is nobody's here, and
/// is taken over; false while another thread of this process has the turn.
inline bool TakeSoleTurn(std::atomic<pid_t> &turn, pid_t self) noexcept {
    pid_t was = turn.load(std::memory_order_acquire);
    return was != self && turn.compare_exchange_strong(was, self, std::memory_order_acquire);
}

/// Sleeps the short period after which a busy lock is tried again, or less when the
/// monotonic deadline in nanoseconds (INT64_MAX: none) comes first.
void SleepWhileLockBusy(int64_t deadlineNs) noexcept;
inline constexpr int64_t kLockBusyPollNs = 5000000;

/// Every change that can take readiness from a waitable object (a mutex taken, an
/// auto-reset event or timer used up, an event reset, a timer set again, a semaphore's
/// count taken) and every release of a mutex or a shared semaphore runs holding the take
/// lock: for a named object its record's lock, for a shared semaphore its block's lock,
/// which every process takes (winapi_names.h, SharedSemaphore below), and then this
/// process's own lock. A wait for all holds it for all of its objects while it looks at them
/// and takes them, so no other waiter, here or in another process, ever sees some taken and
/// others not. Setting an event needs no lock (it only makes ready), which keeps that safe
/// inside a signal handler. Held for a few instructions only: never across a sleep, never
/// inside a signal handler. The process's own lock comes last, so that no thread holds it
/// while it waits for a lock that another process holds; a fork waits until no thread of
/// this process holds it, so a forked child never finds it held.
class TakeLock {
public:
    /// The process's lock and, when `named` is not null, its record's.
    TakeLock(NamedObject *named, LockWait wait) noexcept
        : TakeLock(nullptr, named ? 1 : 0, nullptr, 0, named, nullptr, wait) {}
    /// The process's lock alone, for objects no other process sees.
    explicit TakeLock(std::nullptr_t) noexcept : TakeLock(static_cast<NamedObject *>(nullptr), LockWait::Always) {}
    /// The process's lock and the semaphore's block's.
    TakeLock(SharedSemaphore *semaphore, LockWait wait) noexcept
        : TakeLock(nullptr, 0, nullptr, semaphore ? 1 : 0, nullptr, semaphore, wait) {}
    /// The process's lock, the records' of every name given and the blocks' of every shared
    /// semaphore (nulls left out), the shared ones taken in the one order every process uses:
    /// the names by NameOrder, then the semaphores by SharedSemaphoreOrder. Both arrays are
    /// put in that order.
    TakeLock(NamedObject **names, size_t count, SharedSemaphore **semaphores, size_t semaphoreCount,
             LockWait wait) noexcept
        : TakeLock(names, count, semaphores, semaphoreCount, nullptr, nullptr, wait) {}
    ~TakeLock();
    TakeLock(const TakeLock &) = delete;
    TakeLock &operator=(const TakeLock &) = delete;
    /// False only for LockWait::UnlessStopped, when a shared lock stayed held elsewhere: then none
    /// is held, this process's neither, and the objects must be left alone.
    bool held() const noexcept { return held_; }

private:
    /// A null array stands for the one object given after them.
    TakeLock(NamedObject **names, size_t count, SharedSemaphore **semaphores, size_t semaphoreCount,
             NamedObject *one, SharedSemaphore *oneSemaphore, LockWait wait) noexcept;
    /// Gives back the shared locks of the first `names` names and `semaphores` semaphores.
    void unlockShared(size_t names, size_t semaphores) noexcept;
    NamedObject *one_;
    SharedSemaphore *oneSemaphore_;
    NamedObject **names_;
    size_t count_;
    SharedSemaphore **semaphores_;
    size_t semaphoreCount_;
    bool held_ = false;
};

/// Wakes every wait on several objects so that it looks at them again. Safe inside a
/// signal handler (an atomic add and a futex wake).
KV_EXPORT void NotifyWaiters() noexcept;
/// The counter NotifyWaiters advances, for a waiter to sleep on (a futex word).
int32_t *WaitGenerationWord() noexcept;

/// A mutex, owned at once by the calling thread when initialOwner is true. A name that is
/// in use, in any process, gives a new handle on the same mutex with ERROR_ALREADY_EXISTS as
/// last error (and initialOwner is ignored); a name of an event or mapping fails with
/// ERROR_INVALID_HANDLE.
KV_EXPORT HANDLE CreateMutexW(void *attributes, BOOL initialOwner, const Kv_wchar *name) noexcept;
KV_EXPORT HANDLE OpenMutexW(DWORD access, BOOL inherit, const Kv_wchar *name) noexcept;
/// ERROR_NOT_OWNER unless the calling thread owns it. Waiters in every process see it.
KV_EXPORT BOOL ReleaseMutex(HANDLE mutex) noexcept;
/// Events with names, shared as mutexes are; a null name is CreateEventA's unnamed event.
KV_EXPORT HANDLE CreateEventW(void *attributes, BOOL manualReset, BOOL initialState, const Kv_wchar *name) noexcept;
KV_EXPORT HANDLE OpenEventW(DWORD access, BOOL inherit, const Kv_wchar *name) noexcept;

/// The kernel-object layer's hooks for mutexes, the record of ObjectType::Mutex.
struct MutexObject;
int IsMutexObject(HANDLE h) noexcept;
/// Takes the mutex for the calling thread when free or already its own: WAIT_OBJECT_0,
/// WAIT_ABANDONED_0 when its owner (a thread of any process) ended without releasing it,
/// WAIT_TIMEOUT when another live thread owns it, kWaitLockBusy when its record's lock stayed
/// held elsewhere. `take` false only looks. Takes the take lock (LockWait::UnlessStopped);
/// TakeMutexLocked is the same for a caller that holds it, and never answers kWaitLockBusy.
DWORD TryTakeMutex(MutexObject *m, bool take) noexcept;
DWORD TakeMutexLocked(MutexObject *m, bool take) noexcept;
/// The name whose record holds the mutex, or null for an unnamed one.
NamedObject *NameOfMutex(MutexObject *m) noexcept;
/// Gives back one taking by the calling thread (a release, or a wait that could not take
/// everything it waited for); false when the thread does not own the mutex. Takes the
/// take lock; GiveBackMutexLocked is the same for a caller that holds it.
bool GiveBackMutex(MutexObject *m) noexcept;
bool GiveBackMutexLocked(MutexObject *m) noexcept;
/// The futex word every release advances, and whether it is shared between processes.
std::atomic<int32_t> *MutexReleaseWord(MutexObject *m, bool *shared) noexcept;

/// An event over the state in the name's record; the handle's object keeps the hold, which
/// passes to it (or is given back on failure, null with the last error).
HANDLE CreateNamedEvent(NamedObject *named) noexcept;

}  // namespace kv::win

#define ERROR_CONTROL_C_EXIT 572u
#define ERROR_ABANDONED_WAIT_0 735u

namespace kv::win {

/// Whether the handle is an event made by CreateEventW (still open).
KV_EXPORT int IsEventObject(HANDLE h) noexcept;
/// Whether a wait may be given the handle: an open event of CreateEventW, mutex, process or
/// shared semaphore.
int IsWaitableObject(HANDLE h) noexcept;
/// A wait over any number of handles taken as batches of 63. Waiting for any: each batch
/// gives at most its lowest signalled index, in batch order, into `found`. Waiting for all:
/// the batches are waited on one after the other within the time. 0, or the Windows error:
/// WAIT_TIMEOUT, ERROR_CONTROL_C_EXIT when the interrupt event was set (it is watched
/// while waiting for any, and between batches while waiting for all), ERROR_ABANDONED_WAIT_0.
KV_EXPORT DWORD WaitForBatches(const HANDLE *handles, size_t count, bool waitAll, DWORD milliseconds,
                               HANDLE interrupt, Kv_ssize_t *found, Kv_ssize_t *foundCount) noexcept;

}  // namespace kv::win

namespace kv::win {
/// Marks the handle as an event made for Kavrel code, which IsEventObject then accepts, as it
/// accepts every copy made of it from now on; returns the handle.
HANDLE RegisterEvent(HANDLE h) noexcept;
}  // namespace kv::win

namespace kv::win {
/// A semaphore that other processes can share: a kernel-object handle (ObjectType::
/// SharedSemaphore) over a shared memory block, which CreateProcessW hands to a started
/// program when the handle is in its handle list, or, without a list, when it is inheritable.
/// Unnamed only (name must be null); ERROR_INVALID_PARAMETER for a bad count or maximum.
KV_EXPORT HANDLE CreateSemaphoreA(void *attributes, LONG initial, LONG maximum, const char *name) noexcept;
/// Whether the handle is such a semaphore.
int IsSharedSemaphore(HANDLE h) noexcept;
/// ReleaseSemaphore and WaitForSingleObjectEx for such a semaphore.
BOOL ReleaseSharedSemaphore(HANDLE h, LONG count, LONG *previous) noexcept;
DWORD WaitSharedSemaphore(HANDLE h, DWORD milliseconds) noexcept;
/// The environment entry's name through which a started program learns the semaphores it is
/// handed: "value:descriptor;" pairs, the handle value in hex. The library takes each handle
/// under its value as it loads and removes the entry, in any letter case, from the
/// environment (TakeEnvironmentEntry).
inline constexpr char kSemaphoreInheritanceName[] = "__KV_SEMAPHORES_INHERITED";
/// Takes what a list in that entry's form (the text after "=") names, as the library does as
/// it loads: each listed descriptor that arrived open without close-on-exec and holds a
/// semaphore block becomes the semaphore under the listed value, unless that value is taken;
/// a malformed list ends where it goes wrong. Any text is safe to give it, which the fuzz
/// harness of that form relies on.
KV_EXPORT void SemaphoreAdoptInherited(const char *list) noexcept;
/// A close-on-exec copy (numbered 3 or above) of the descriptor of the semaphore's block, for
/// a started program; -1 when the handle names no shared semaphore.
KV_EXPORT int SharedSemaphoreDescriptorCopy(HANDLE h) noexcept;
/// A handle value with a descriptor copy of its semaphore's block, for a started program.
struct SemaphoreCopy {
    HANDLE value;
    int fd;
};
/// Such a copy for each open shared semaphore handle marked inheritable, each made while its
/// handle is held, so a close in another thread meanwhile leaves the copy whole: a malloc'd
/// array of *count, null with *count 0 when there is none. False with errno, nothing left
/// open.
KV_EXPORT bool InheritableSemaphoreCopies(SemaphoreCopy **copies, size_t *count) noexcept;
/// The start of a shared semaphore's block, as every process that maps it reads it.
struct SharedSemaphoreBlock {
    uint32_t magic;
    std::atomic<int32_t> count;   // changed only under `lock`; looked at without it
    int32_t maximum;
    pthread_mutex_t lock;         // process-shared and robust
};
/// The record behind a shared semaphore's handle (ReferenceObject with ObjectType::
/// SharedSemaphore), for a wait for all. Its block holds a lock every process that maps it
/// shares, robust (the kernel frees it when its holder dies); every change of the count
/// holds it, through TakeLock. False, holding nothing, when the lock stayed held elsewhere
/// (only with LockWait::UnlessStopped).
bool LockSharedSemaphore(SharedSemaphore *s, LockWait wait) noexcept;
void UnlockSharedSemaphore(SharedSemaphore *s) noexcept;
/// The block's inode: the same in every process, so it orders the semaphores' locks, and
/// equal for two handles (or two adoptions) of one semaphore.
uint64_t SharedSemaphoreOrder(const SharedSemaphore *s) noexcept;
/// For a caller whose take lock holds the semaphore: whether its count is above 0, and
/// when `take`, one count taken. Nobody can take a count meanwhile, so a look that found
/// one ready is followed by a take that succeeds.
bool TakeSharedSemaphoreLocked(SharedSemaphore *s, bool take) noexcept;
/// Gives back a count TakeSharedSemaphoreLocked took, under the same take lock: no other
/// waiter ever sees it gone.
void GiveBackSharedSemaphoreLocked(SharedSemaphore *s) noexcept;
/// Takes one count when there is one, under the take lock of the semaphore alone
/// (LockWait::UnlessStopped): WAIT_OBJECT_0, WAIT_TIMEOUT when the count is 0, kWaitLockBusy when
/// the block's lock stayed held elsewhere.
DWORD TryTakeSharedSemaphore(SharedSemaphore *s) noexcept;
/// The count's word in the shared block. A release, or a count given back, wakes every shared
/// futex wait on it, in whichever process it is made.
std::atomic<int32_t> *SharedSemaphoreCountWord(SharedSemaphore *s) noexcept;
}  // namespace kv::win

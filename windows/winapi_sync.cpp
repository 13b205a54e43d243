// windows/winapi_sync.cpp: mutexes, the names of events and mutexes, and the shared wake-up
// of waits.
//
// A wait on several objects cannot sleep on each object's own word, so it sleeps on one
// process-wide counter that every change of a waitable object here advances, and on the
// words of the named objects among them, which other processes change (winapi_signal.cpp).
//
// A mutex is one atomic owner word, in its name's record when named, so that a waiter
// anywhere can look at it without a lock; changing it takes the take lock (see TakeLock),
// which is what lets a wait for several objects take them all in one step. The owner is a
// thread of some process; a waiter finds the mutex abandoned when that thread is gone,
// which it looks for itself while it waits, since an ending thread wakes nobody. A signal
// handler never touches mutexes.

#include "winapi_sync.h"
#include "winapi_fork.h"
#include "winapi_names.h"
#include "winapi_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace kv::win {

struct MutexObject {
    MutexState own;       // an unnamed mutex's state
    MutexState *state;    // &own, or the state in the name's record
    NamedObject *named;   // the name held, or null
};

namespace {

std::atomic<int32_t> generation{0};

// This process's part of the take lock. A fork waits for it (WaitAllAtFork), so that a child
// never starts with it held by a thread it does not have. A record's or a block's lock may be
// held by a thread of the parent at the fork: that thread goes on in the parent and gives it
// up there, for the child as for any process.
pthread_mutex_t takeLock = PTHREAD_MUTEX_INITIALIZER;

void destroyMutex(void *record) noexcept {
    auto *m = static_cast<MutexObject *>(record);
    if (m->named) ReleaseName(m->named);
    delete m;
}

/// The state letter of a thread as the host shows it in the stat file at `path` ('T' stopped
/// by a signal, 't' by a debugger, 'Z' or 'X' ended), or 0 when it cannot be told; `missing`
/// says whether the file, so the thread, is gone.
char threadStateAt(const char *path, bool *missing = nullptr) noexcept {
    char text[512];
    char state = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT || errno == ESRCH;
        return 0;
    }
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
        text[n] = '\0';
        // The state follows the command name, which ends with the last ")".
        const char *paren = nullptr;
        for (const char *p = text; *p; ++p)
            if (*p == ')') paren = p;
        if (paren && paren[1] == ' ') state = paren[2];
    }
    return state;
}

/// Whether the owning thread still runs. A thread id names one thread of its process for as
/// long as it exists, and any thread but the first is gone as soon as it ends; the first
/// thread of a process that ended but was not yet waited for stays as a zombie, which counts
/// as ended.
bool ownerAlive(uint64_t owner) noexcept {
    auto pid = static_cast<pid_t>(owner >> 32);
    auto tid = static_cast<pid_t>(owner & 0xFFFFFFFFu);
    int saved = errno;
    bool gone = syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH;
    if (!gone && tid == pid && pid != getpid()) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
        bool missing = false;
        char state = threadStateAt(path, &missing);
        gone = missing || state == 'Z' || state == 'X';
    }
    errno = saved;
    return !gone;
}

// A holder keeps a shared lock for a few instructions, and is waited for as long as it takes
// (it may be preempted, or itself waiting a moment for another such lock) unless it is seen
// stopped: by a stop signal (Ctrl+Z) or a debugger, or frozen by the host's freezer, for as
// long as someone pleases. No time limit stands in for that look: a holder that merely runs
// late under load would turn a wait of no time on a free object into a timeout.
constexpr int64_t kLockSliceNs = 2000000;   // how often the holder's state is looked at meanwhile
constexpr int kFrozenLookSlices = 25;       // how often, in slices, its group is: a few files more

/// The thread that holds the robust lock, or 0. Such a lock's word is its holder's thread id
/// (the kernel's robust-lock contract, which is how it frees the lock of a holder that dies),
/// with flag bits above it.
pid_t holderOf(pthread_mutex_t *lock) noexcept {
    return static_cast<pid_t>(__atomic_load_n(&lock->__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK);
}

/// The state letter of the thread that holds the robust lock, as the host shows it ('T'
/// stopped by a signal, 't' by a debugger), or 0 when that cannot be told.
char holderState(pthread_mutex_t *lock) noexcept {
    pid_t tid = holderOf(lock);
    if (tid == 0) return 0;
    int saved = errno;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
    char state = threadStateAt(path);
    errno = saved;
    return state;
}

/// The rest of the first line of the file at `path` that holds `marker` (at its start, or
/// anywhere with `anywhere`), after the marker, in `out`; false when there is none.
bool lineAfter(const char *path, const char *marker, bool anywhere, char (&out)[512]) noexcept {
    char text[4096];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    for (char *line = text; line && *line;) {
        char *end = strchr(line, '\n');
        if (end) *end = '\0';
        char *at = anywhere ? strstr(line, marker) : strncmp(line, marker, strlen(marker)) == 0 ? line : nullptr;
        if (at) {
            snprintf(out, sizeof out, "%s", at + strlen(marker));
            return true;
        }
        line = end ? end + 1 : nullptr;
    }
    return false;
}

/// Where the host mounts its control groups: the unified hierarchy, and the older freezer's
/// own; empty for one it does not mount.
struct GroupMounts {
    char unified[256] = "";
    char freezer[256] = "";
};

void readGroupMounts(GroupMounts &m) noexcept {
    FILE *info = fopen("/proc/self/mountinfo", "re");
    if (!info) return;
    char line[1024];
    while (fgets(line, sizeof line, info)) {
        // "... mount-point options - type source super-options"
        char point[256], type[64], super[512];
        const char *dash = strstr(line, " - ");
        if (!dash || sscanf(line, "%*s %*s %*s %*s %255s", point) != 1 ||
            sscanf(dash + 3, "%63s %*s %511s", type, super) != 2)
            continue;
        if (strcmp(type, "cgroup2") == 0 && !m.unified[0]) snprintf(m.unified, sizeof m.unified, "%s", point);
        if (strcmp(type, "cgroup") == 0 && strstr(super, "freezer") && !m.freezer[0])
            snprintf(m.freezer, sizeof m.freezer, "%s", point);
    }
    fclose(info);
}

// Read once and kept, but without a guarded static: a child forked while another thread of
// its parent was reading would wait on that guard for ever. A caller that finds the reading
// under way (or left half done by a fork) reads for itself into `own`.
GroupMounts keptMounts;
std::atomic<int> keptMountsState{0};   // 0 unread, 1 being read, 2 read

const GroupMounts &groupMounts(GroupMounts &own) noexcept {
    int state = keptMountsState.load(std::memory_order_acquire);
    if (state == 2) return keptMounts;
    if (state == 0 && keptMountsState.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
        readGroupMounts(keptMounts);
        keptMountsState.store(2, std::memory_order_release);
        return keptMounts;
    }
    readGroupMounts(own);
    return own;
}

}  // namespace

bool ThreadFrozen(pid_t tid) noexcept {
    int saved = errno;
    GroupMounts own;
    const GroupMounts &mounts = groupMounts(own);
    char groups[64], path[1024], group[512], state[512];
    snprintf(groups, sizeof groups, "/proc/%d/cgroup", static_cast<int>(tid));
    bool frozen = false;
    if (mounts.unified[0] && lineAfter(groups, "0::", false, group) &&
        snprintf(path, sizeof path, "%s%s/cgroup.events", mounts.unified, group) < static_cast<int>(sizeof path)) {
        frozen = lineAfter(path, "frozen ", false, state) && state[0] == '1';
    }
    if (!frozen && mounts.freezer[0] && lineAfter(groups, ":freezer:", true, group) &&
        snprintf(path, sizeof path, "%s%s/freezer.state", mounts.freezer, group) < static_cast<int>(sizeof path)) {
        frozen = lineAfter(path, "FROZEN", false, state);
    }
    errno = saved;
    return frozen;
}

namespace {

/// The lock's answer as TakeSharedLock uses it: true unless it is still held elsewhere.
bool tookShared(pthread_mutex_t *lock, int rc) noexcept {
    if (rc == EBUSY || rc == ETIMEDOUT) return false;
    if (rc == EOWNERDEAD) pthread_mutex_consistent(lock);
    return true;
}

}  // namespace

bool TakeSharedLockUnlessStopped(pthread_mutex_t *lock) noexcept {
    if (tookShared(lock, pthread_mutex_trylock(lock))) return true;
    for (int slices = 1;; slices++) {
        char state = holderState(lock);
        if (state == 'T' || state == 't') return false;
        // A frozen holder shows as asleep; one that holds the lock this long is looked into.
        if (slices % kFrozenLookSlices == 0) {
            pid_t tid = holderOf(lock);
            if (tid != 0 && ThreadFrozen(tid)) return false;
        }
        int64_t until = MonotonicNs() + kLockSliceNs;
        timespec at{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
        if (tookShared(lock, pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &at))) return true;
    }
}

void SleepWhileLockBusy(int64_t deadlineNs) noexcept {
    int64_t now = MonotonicNs();
    int64_t nap = deadlineNs - now < kLockBusyPollNs ? deadlineNs - now : kLockBusyPollNs;
    if (nap <= 0) return;
    timespec rel{static_cast<time_t>(nap / 1000000000), static_cast<long>(nap % 1000000000)};
    nanosleep(&rel, nullptr);
}

namespace {

int futexFlags(const MutexObject *m) noexcept { return m->named ? 0 : FUTEX_PRIVATE_FLAG; }

HANDLE newMutex(BOOL initialOwner, NamedObject *named) noexcept {
    auto *m = new (std::nothrow) MutexObject{};
    if (!m) {
        if (named) ReleaseName(named);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->named = named;
    m->state = named ? &RecordOf(named)->mutex : &m->own;
    if (!named && initialOwner) {
        m->own.owner.store(CallerAsOwner(), std::memory_order_relaxed);
        m->own.depth = 1;
    }
    HANDLE h = InsertObject(ObjectType::Mutex, m, destroyMutex);
    if (!h) destroyMutex(m);
    return h;
}

}  // namespace

TakeLock::TakeLock(NamedObject **names, size_t count, SharedSemaphore **semaphores, size_t semaphoreCount,
                   NamedObject *one, SharedSemaphore *oneSemaphore, LockWait wait) noexcept
    : one_(one), oneSemaphore_(oneSemaphore), names_(names ? names : &one_), count_(0),
      semaphores_(semaphores ? semaphores : &oneSemaphore_), semaphoreCount_(0) {
    // Nulls out, the rest sorted: two processes that wait for all of the same objects take
    // their locks in the same order (every name before every semaphore), so neither holds
    // one the other waits for.
    for (size_t i = 0; i < count; i++) {
        NamedObject *n = names_[i];
        if (!n) continue;
        size_t at = count_++;
        for (; at > 0 && NameOrder(names_[at - 1]) > NameOrder(n); at--) names_[at] = names_[at - 1];
        names_[at] = n;
    }
    for (size_t i = 0; i < semaphoreCount; i++) {
        SharedSemaphore *s = semaphores_[i];
        if (!s) continue;
        size_t at = semaphoreCount_++;
        for (; at > 0 && SharedSemaphoreOrder(semaphores_[at - 1]) > SharedSemaphoreOrder(s); at--)
            semaphores_[at] = semaphores_[at - 1];
        semaphores_[at] = s;
    }
    for (size_t i = 0; i < count_; i++)
        if ((i == 0 || names_[i] != names_[i - 1]) && !LockName(names_[i], wait)) {
            unlockShared(i, 0);
            return;
        }
    // One semaphore may be mapped twice here (two adoptions of its block): its lock once.
    for (size_t i = 0; i < semaphoreCount_; i++)
        if ((i == 0 || SharedSemaphoreOrder(semaphores_[i]) != SharedSemaphoreOrder(semaphores_[i - 1])) &&
            !LockSharedSemaphore(semaphores_[i], wait)) {
            unlockShared(count_, i);
            return;
        }
    // Last, once nothing is left to wait for in another process: the threads of this one
    // only ever wait here for a few instructions of each other's.
    pthread_mutex_lock(&takeLock);
    held_ = true;
}

void TakeLock::unlockShared(size_t names, size_t semaphores) noexcept {
    for (size_t i = semaphores; i-- > 0;)
        if (i == 0 || SharedSemaphoreOrder(semaphores_[i]) != SharedSemaphoreOrder(semaphores_[i - 1]))
            UnlockSharedSemaphore(semaphores_[i]);
    for (size_t i = names; i-- > 0;)
        if (i == 0 || names_[i] != names_[i - 1]) UnlockName(names_[i]);
}

TakeLock::~TakeLock() {
    if (!held_) return;
    pthread_mutex_unlock(&takeLock);
    unlockShared(count_, semaphoreCount_);
}

void WaitAllAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: pthread_mutex_lock(&takeLock); break;
    case ForkStep::Parent: pthread_mutex_unlock(&takeLock); break;
    case ForkStep::Child: pthread_mutex_init(&takeLock, nullptr); break;
    }
}

void NotifyWaiters() noexcept {
    int saved = errno;
    generation.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, reinterpret_cast<int32_t *>(&generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

int32_t *WaitGenerationWord() noexcept { return reinterpret_cast<int32_t *>(&generation); }

HANDLE CreateMutexW(void *attributes, BOOL initialOwner, const Kv_wchar *name) noexcept {
    (void)attributes;
    if (!name) {
        HANDLE h = newMutex(initialOwner, nullptr);
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    // A name in use gives its mutex as it is: the request to own it is for a new one only.
    NameInit init{};
    init.initialOwner = initialOwner;
    bool existed = false;
    NamedObject *named = HoldName(name, NameKind::Mutex, &init, &existed);
    HANDLE h = named ? newMutex(0, named) : nullptr;
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutexW(DWORD, BOOL inherit, const Kv_wchar *name) noexcept {
    NamedObject *named = HoldName(name, NameKind::Mutex, nullptr, nullptr);
    HANDLE h = named ? newMutex(0, named) : nullptr;
    if (h && inherit) MarkObject(h, kMarkInherit);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE h) noexcept {
    ObjectRef<MutexObject> m(h, ObjectType::Mutex);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!GiveBackMutex(m.get())) {
        SetLastError(ERROR_NOT_OWNER);
        return 0;
    }
    return 1;
}

HANDLE CreateEventW(void *attributes, BOOL manualReset, BOOL initialState, const Kv_wchar *name) noexcept {
    (void)attributes;
    if (!name) {
        HANDLE h = RegisterEvent(CreateEventA(nullptr, manualReset, initialState, nullptr));
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    NameInit init{};
    init.manualReset = manualReset;
    init.initialState = initialState;
    bool existed = false;
    NamedObject *named = HoldName(name, NameKind::Event, &init, &existed);
    HANDLE h = named ? RegisterEvent(CreateNamedEvent(named)) : nullptr;
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenEventW(DWORD, BOOL inherit, const Kv_wchar *name) noexcept {
    NamedObject *named = HoldName(name, NameKind::Event, nullptr, nullptr);
    HANDLE h = named ? RegisterEvent(CreateNamedEvent(named)) : nullptr;
    if (h && inherit) MarkObject(h, kMarkInherit);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

int IsMutexObject(HANDLE h) noexcept { return ObjectTypeOf(h) == ObjectType::Mutex; }

DWORD TryTakeMutex(MutexObject *m, bool take) noexcept {
    TakeLock lock(m->named, LockWait::UnlessStopped);
    if (!lock.held()) return kWaitLockBusy;
    return TakeMutexLocked(m, take);
}

DWORD TakeMutexLocked(MutexObject *m, bool take) noexcept {
    MutexState *s = m->state;
    const uint64_t self = CallerAsOwner();
    uint64_t owner = s->owner.load(std::memory_order_acquire);
    for (;;) {
        if (owner == self) {
            if (take) s->depth++;
            return WAIT_OBJECT_0;
        }
        bool abandoned = owner != 0 && !ownerAlive(owner);
        if (owner != 0 && !abandoned) return WAIT_TIMEOUT;
        if (!take) return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        if (s->owner.compare_exchange_weak(owner, self, std::memory_order_acq_rel, std::memory_order_acquire)) {
            s->depth = 1;
            return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        }
    }
}

NamedObject *NameOfMutex(MutexObject *m) noexcept { return m->named; }

bool GiveBackMutex(MutexObject *m) noexcept {
    TakeLock lock(m->named, LockWait::Always);
    return GiveBackMutexLocked(m);
}

bool GiveBackMutexLocked(MutexObject *m) noexcept {
    MutexState *s = m->state;
    if (s->owner.load(std::memory_order_acquire) != CallerAsOwner() || s->depth == 0) return false;
    if (--s->depth == 0) {
        s->owner.store(0, std::memory_order_release);
        s->releases.fetch_add(1, std::memory_order_acq_rel);
        syscall(SYS_futex, reinterpret_cast<int32_t *>(&s->releases), FUTEX_WAKE | futexFlags(m), INT_MAX, nullptr,
                nullptr, 0);
        NotifyWaiters();
    }
    return true;
}

std::atomic<int32_t> *MutexReleaseWord(MutexObject *m, bool *shared) noexcept {
    *shared = m->named != nullptr;
    return &m->state->releases;
}

}  // namespace kv::win

// ---- events made here, and waits in batches ----

#include <time.h>

#include "winapi_process.h"

namespace kv::win {
namespace {

int64_t nowMs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr size_t kBatch = 63;

}  // namespace

int IsEventObject(HANDLE h) noexcept { return (ObjectMarksOf(h, ObjectType::Event) & kMarkForKavrel) != 0; }

int IsWaitableObject(HANDLE h) noexcept {
    return IsEventObject(h) || IsMutexObject(h) || IsProcessObject(h) || IsSharedSemaphore(h);
}

HANDLE RegisterEvent(HANDLE h) noexcept {
    if (h) MarkObject(h, kMarkForKavrel);
    return h;
}

DWORD WaitForBatches(const HANDLE *handles, size_t count, bool waitAll, DWORD milliseconds, HANDLE interrupt,
                     Kv_ssize_t *found, Kv_ssize_t *foundCount) noexcept {
    *foundCount = 0;
    const int64_t deadline = milliseconds == INFINITE ? INT64_MAX : nowMs() + milliseconds;
    if (waitAll) {
        for (size_t base = 0; base < count; base += kBatch) {
            DWORD n = static_cast<DWORD>(count - base < kBatch ? count - base : kBatch);
            DWORD ms = INFINITE;
            if (deadline != INT64_MAX) {
                int64_t left = deadline - nowMs();
                if (left <= 0) return WAIT_TIMEOUT;
                ms = static_cast<DWORD>(left);
            }
            DWORD r = WaitForMultipleObjects(n, handles + base, 1, ms);
            if (r == WAIT_FAILED) return GetLastError();
            if (r == WAIT_TIMEOUT) return WAIT_TIMEOUT;
            if (interrupt && WaitForSingleObject(interrupt, 0) == WAIT_OBJECT_0) return ERROR_CONTROL_C_EXIT;
        }
        return 0;
    }
    auto *word = WaitGenerationWord();
    for (;;) {
        int32_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        for (size_t base = 0; base < count; base += kBatch) {
            DWORD n = static_cast<DWORD>(count - base < kBatch ? count - base : kBatch);
            DWORD r = WaitForMultipleObjects(n, handles + base, 0, 0);
            if (r == WAIT_FAILED) return GetLastError();
            if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + n) return ERROR_ABANDONED_WAIT_0;
            if (r < n) found[(*foundCount)++] = static_cast<Kv_ssize_t>(base + r);
        }
        if (*foundCount > 0) return 0;
        if (interrupt && WaitForSingleObject(interrupt, 0) == WAIT_OBJECT_0) return ERROR_CONTROL_C_EXIT;
        int64_t now = nowMs();
        if (now >= deadline) return WAIT_TIMEOUT;
        // Events and mutexes changed in this process wake this sleep; ends of processes, and
        // what other processes do to named objects, are looked for every 5 ms.
        int64_t nap = deadline - now < 5 ? deadline - now : 5;
        timespec rel{0, static_cast<long>(nap) * 1000000};
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
    }
}

}  // namespace kv::win

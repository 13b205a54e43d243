// windows/winapi_sync.cpp: mutexes, object names and the shared wake-up of waits.
//
// A wait on several objects cannot sleep on each object's own word, so it sleeps on one
// process-wide counter that every change of a waitable object advances. Mutex state is
// guarded by one lock; a signal handler never touches mutexes.

#include "winapi_sync.h"
#include "winapi_objects.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace kv::win {
HANDLE RegisterEvent(HANDLE h) noexcept;
namespace {

std::atomic<int32_t> generation{0};

struct MutexObject {
    uint32_t owner;     // kernel thread id, 0 when free
    uint32_t count;     // recursion depth of the owner
};

pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;   // mutex state and the name table

// A name stands for its object, not for one of its handles: it lives while any handle on the
// object is open, whether made from the name or copied from another, and goes with the last.
struct NamedObject {
    Kv_wchar *name;
    HANDLE key;   // ObjectKeyOf any handle on the object
    int isMutex;
};
NamedObject *names = nullptr;
size_t nameCount = 0, nameCapacity = 0;

bool sameName(const Kv_wchar *a, const Kv_wchar *b) noexcept {
    size_t i = 0;
    for (; a[i] && b[i]; i++)
        if (a[i] != b[i]) return false;
    return a[i] == b[i];
}

Kv_wchar *copyName(const Kv_wchar *name) noexcept {
    size_t n = 0;
    while (name[n]) n++;
    auto *copy = static_cast<Kv_wchar *>(malloc((n + 1) * sizeof(Kv_wchar)));
    if (copy)
        for (size_t i = 0; i <= n; i++) copy[i] = name[i];
    return copy;
}

NamedObject *findName(const Kv_wchar *name) noexcept {
    for (size_t i = 0; i < nameCount; i++)
        if (sameName(names[i].name, name)) return &names[i];
    return nullptr;
}

bool addName(const Kv_wchar *name, HANDLE h, int isMutex) noexcept {
    if (nameCount == nameCapacity) {
        size_t want = nameCapacity ? nameCapacity * 2 : 8;
        auto *grown = static_cast<NamedObject *>(realloc(names, want * sizeof(NamedObject)));
        if (!grown) return false;
        names = grown;
        nameCapacity = want;
    }
    Kv_wchar *copy = copyName(name);
    if (!copy) return false;
    names[nameCount++] = NamedObject{copy, ObjectKeyOf(h), isMutex};
    return true;
}

/// Under stateLock.
void forgetNames(HANDLE key) noexcept {
    for (size_t i = 0; i < nameCount;) {
        if (names[i].key != key) {
            i++;
            continue;
        }
        free(names[i].name);
        names[i] = names[--nameCount];
    }
}

/// A new handle on a named object, or null with the last error set; under stateLock. A name
/// whose object went without its last close passing here (a kind's own close called
/// directly) is forgotten on the way.
HANDLE openEntry(NamedObject *o) noexcept {
    SetLastError(ERROR_SUCCESS);
    HANDLE h = OpenObjectByKey(o->key);
    if (!h && GetLastError() == ERROR_SUCCESS) {
        forgetNames(o->key);
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return h;
}

/// Under stateLock, which every close of a mutex takes too: the record stays valid while
/// the caller holds the lock, so no reference needs to be kept.
MutexObject *asMutex(HANDLE h) noexcept {
    void *record = ReferenceObject(h, ObjectType::Mutex);
    if (record) ReleaseObject(h);   // never the last: the table's own is still there
    return static_cast<MutexObject *>(record);
}

void destroyMutex(void *record) noexcept { delete static_cast<MutexObject *>(record); }

uint32_t selfId() noexcept { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool threadAlive(uint32_t tid) noexcept {
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), 0) == 0 || errno != ESRCH;
}

/// Under stateLock.
HANDLE newMutex(BOOL initialOwner) noexcept {
    auto *m = new (std::nothrow) MutexObject{initialOwner ? selfId() : 0u, initialOwner ? 1u : 0u};
    if (!m) return nullptr;
    HANDLE h = InsertObject(ObjectType::Mutex, m, destroyMutex);
    if (!h) delete m;
    return h;
}

HANDLE openNamed(const Kv_wchar *name, bool wantMutex) noexcept {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    pthread_mutex_lock(&stateLock);
    NamedObject *o = findName(name);
    HANDLE h = nullptr;
    if (!o) SetLastError(ERROR_FILE_NOT_FOUND);
    else if ((o->isMutex != 0) != wantMutex) SetLastError(ERROR_INVALID_HANDLE);   // a name of the other kind
    else h = openEntry(o);
    pthread_mutex_unlock(&stateLock);
    // Waits on events made for Kavrel code accept every handle on them.
    if (h && !wantMutex && !RegisterEvent(h)) return nullptr;
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace

void NotifyWaiters() noexcept {
    int saved = errno;
    generation.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, reinterpret_cast<int32_t *>(&generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

int32_t *WaitGenerationWord() noexcept { return reinterpret_cast<int32_t *>(&generation); }

HANDLE CreateMutexW(void *attributes, BOOL initialOwner, const Kv_wchar *name) noexcept {
    (void)attributes;
    pthread_mutex_lock(&stateLock);
    HANDLE h = nullptr;
    DWORD err = ERROR_SUCCESS;
    if (name) {
        if (NamedObject *o = findName(name)) {
            if (o->isMutex) {
                h = openEntry(o);
                err = h ? ERROR_ALREADY_EXISTS : GetLastError();
            } else {
                err = ERROR_INVALID_HANDLE;   // the name belongs to an event
            }
            pthread_mutex_unlock(&stateLock);
            SetLastError(err);
            return h;
        }
    }
    h = newMutex(initialOwner);
    if (h && name && !addName(name, h, 1)) {
        if (TakeObject(h, ObjectType::Mutex)) ReleaseObject(h);
        h = nullptr;
    }
    pthread_mutex_unlock(&stateLock);
    SetLastError(h ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
    return h;
}

HANDLE OpenMutexW(DWORD, BOOL, const Kv_wchar *name) noexcept { return openNamed(name, true); }

BOOL ReleaseMutex(HANDLE h) noexcept {
    pthread_mutex_lock(&stateLock);
    MutexObject *m = asMutex(h);
    BOOL ok = 0;
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (m->owner != selfId() || m->count == 0) {
        SetLastError(ERROR_NOT_OWNER);
    } else {
        if (--m->count == 0) m->owner = 0;
        ok = 1;
    }
    pthread_mutex_unlock(&stateLock);
    if (ok) NotifyWaiters();
    return ok;
}

HANDLE CreateEventW(void *attributes, BOOL manualReset, BOOL initialState, const Kv_wchar *name) noexcept {
    (void)attributes;
    if (!name) return RegisterEvent(CreateEventA(nullptr, manualReset, initialState, nullptr));
    pthread_mutex_lock(&stateLock);
    if (NamedObject *o = findName(name)) {
        HANDLE h = nullptr;
        if (o->isMutex) SetLastError(ERROR_INVALID_HANDLE);   // the name belongs to a mutex
        else h = openEntry(o);
        pthread_mutex_unlock(&stateLock);
        if (h && !RegisterEvent(h)) return nullptr;
        if (h) SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    HANDLE h = CreateEventA(nullptr, manualReset, initialState, nullptr);
    if (h && !addName(name, h, 0)) {
        CloseEventHandle(h);
        h = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE key = h ? ObjectKeyOf(h) : nullptr;
    pthread_mutex_unlock(&stateLock);
    if (h && !RegisterEvent(h)) {   // which closed it: the name goes too
        pthread_mutex_lock(&stateLock);
        forgetNames(key);
        pthread_mutex_unlock(&stateLock);
        return nullptr;
    }
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenEventW(DWORD, BOOL, const Kv_wchar *name) noexcept { return openNamed(name, false); }

int IsMutexObject(HANDLE h) noexcept { return ObjectTypeOf(h) == ObjectType::Mutex; }

DWORD TryTakeMutex(HANDLE h, bool take) noexcept {
    pthread_mutex_lock(&stateLock);
    MutexObject *m = asMutex(h);
    DWORD result = WAIT_TIMEOUT;
    if (m) {
        uint32_t self = selfId();
        if (m->owner == 0 || m->owner == self) {
            result = WAIT_OBJECT_0;
            if (take) {
                m->owner = self;
                m->count++;
            }
        } else if (!threadAlive(m->owner)) {
            // Its owner ended holding it: the mutex passes on, marked abandoned.
            result = WAIT_ABANDONED_0;
            if (take) {
                m->owner = self;
                m->count = 1;
            }
        }
    } else {
        result = WAIT_FAILED;
    }
    pthread_mutex_unlock(&stateLock);
    return result;
}

int CloseSharedSyncHandle(HANDLE h) noexcept {
    // Under the lock that opening by name takes, so that no open adds a handle between this
    // one being found the last and the name being forgotten.
    pthread_mutex_lock(&stateLock);
    int shared = CloseDuplicate(h);
    if (!shared && nameCount > 0)
        if (HANDLE key = ObjectKeyOf(h)) forgetNames(key);
    pthread_mutex_unlock(&stateLock);
    return shared;
}

int CloseMutexObject(HANDLE h) noexcept {
    pthread_mutex_lock(&stateLock);
    bool closed = TakeObject(h, ObjectType::Mutex) != nullptr;
    if (closed) ReleaseObject(h);
    pthread_mutex_unlock(&stateLock);
    return closed;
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

int IsWaitableObject(HANDLE h) noexcept { return IsEventObject(h) || IsMutexObject(h) || IsProcessObject(h); }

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
        // Events and mutexes wake this sleep; ends of processes are looked for every 5 ms.
        int64_t nap = deadline - now < 5 ? deadline - now : 5;
        timespec rel{0, static_cast<long>(nap) * 1000000};
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
    }
}

}  // namespace kv::win

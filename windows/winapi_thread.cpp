// windows/winapi_thread.cpp: thread-local slots over pthread keys, and the per-thread
// last-error code (a thread_local of its own; errno is never read or written for it).

#include "winapi.h"
#include "winapi_mapping.h"

#include <pthread.h>

namespace kv::win {
namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() noexcept { return lastError; }
void SetLastError(DWORD code) noexcept { lastError = code; }

DWORD TlsAlloc() noexcept {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    // pthread keys are small integers on Linux; keep the Windows failure value free.
    if (static_cast<uint64_t>(key) >= TLS_OUT_OF_INDEXES) {
        pthread_key_delete(key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    return static_cast<DWORD>(key);
}

BOOL TlsFree(DWORD index) noexcept {
    if (pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

LPVOID TlsGetValue(DWORD index) noexcept {
    // As on Windows, success clears the last-error code, which is how a caller can tell
    // a stored null from a bad index.
    SetLastError(ERROR_SUCCESS);
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, LPVOID value) noexcept {
    if (pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

}  // namespace kv::win

// ---- kernel objects: semaphores and threads ----

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "winapi_process.h"
#include "winapi_sync.h"
#include "winapi_pipe.h"
#include "winapi_handles.h"
#include "winapi_iocp.h"
#include "winapi_objects.h"

namespace kv::win {
namespace {

struct SemaphoreObject {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    LONG count;
    LONG maximum;
};

struct ThreadObject {
    pthread_t thread;
    pthread_mutex_t mutex;
    int joined;                      // the pthread was joined (once)
    int waiting;                     // a join is in progress in some thread
};

// Lives on the creator's stack: the creator waits until the new thread has copied it and
// reported its kernel id, as the Windows call returns the id at once.
struct ThreadStart {
    unsigned (*start)(void *);
    void *arg;
    uint32_t tid;
    uint32_t ready;                  // 1 once tid is stored and the fields are copied
};

// The condition variable waits on the monotonic clock, so that setting the wall clock does
// not stretch or cut a timed wait.
void initMonotonicCond(pthread_cond_t *cond) noexcept {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void *threadEntry(void *raw) noexcept {
    auto *boot = static_cast<ThreadStart *>(raw);
    unsigned (*start)(void *) = boot->start;
    void *arg = boot->arg;
    boot->tid = static_cast<uint32_t>(syscall(SYS_gettid));
    __atomic_store_n(&boot->ready, 1u, __ATOMIC_RELEASE);
    unsigned code = start(arg);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(code));
}

DWORD waitSemaphore(SemaphoreObject *s, DWORD ms) noexcept {
    pthread_mutex_lock(&s->mutex);
    if (ms != INFINITE && s->count == 0) {
        timespec deadline = MonotonicDeadline(ms);
        while (s->count == 0) {
            if (pthread_cond_timedwait(&s->cond, &s->mutex, &deadline) == ETIMEDOUT && s->count == 0) {
                pthread_mutex_unlock(&s->mutex);
                return WAIT_TIMEOUT;
            }
        }
    }
    while (s->count == 0) pthread_cond_wait(&s->cond, &s->mutex);
    s->count--;
    pthread_mutex_unlock(&s->mutex);
    return WAIT_OBJECT_0;
}

DWORD waitThread(ThreadObject *t, DWORD ms) noexcept {
    if (ms != INFINITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    pthread_mutex_lock(&t->mutex);
    if (t->joined || t->waiting) {
        // A second waiter: the thread has ended once the first join returns.
        while (!t->joined) {
            pthread_mutex_unlock(&t->mutex);
            sched_yield();
            pthread_mutex_lock(&t->mutex);
        }
        pthread_mutex_unlock(&t->mutex);
        return WAIT_OBJECT_0;
    }
    t->waiting = 1;
    pthread_mutex_unlock(&t->mutex);
    int rc = pthread_join(t->thread, nullptr);
    pthread_mutex_lock(&t->mutex);
    t->waiting = 0;
    if (rc == 0) t->joined = 1;
    pthread_mutex_unlock(&t->mutex);
    if (rc != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WAIT_OBJECT_0;
}

void destroySemaphore(void *record) noexcept {
    auto *s = static_cast<SemaphoreObject *>(record);
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->mutex);
    delete s;
}

void destroyThread(void *record) noexcept {
    auto *t = static_cast<ThreadObject *>(record);
    // Closing a thread that was never waited for lets it clean up after itself.
    if (!t->joined) pthread_detach(t->thread);
    pthread_mutex_destroy(&t->mutex);
    delete t;
}

}  // namespace

timespec MonotonicDeadline(unsigned ms) noexcept {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

HANDLE CreateSemaphoreW(void *attributes, LONG initial, LONG maximum, const Kv_wchar *name) noexcept {
    if (attributes != nullptr || name != nullptr || maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *s = new (std::nothrow) SemaphoreObject;
    if (s == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_mutex_init(&s->mutex, nullptr);
    initMonotonicCond(&s->cond);
    s->count = initial;
    s->maximum = maximum;
    HANDLE h = InsertObject(ObjectType::Semaphore, s, destroySemaphore);
    if (h == nullptr) destroySemaphore(s);
    return h;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG *previous) noexcept {
    if (IsSharedSemaphore(semaphore)) return ReleaseSharedSemaphore(semaphore, count, previous);
    ObjectRef<SemaphoreObject> s(semaphore, ObjectType::Semaphore);
    if (!s || count <= 0) {
        SetLastError(!s ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    pthread_mutex_lock(&s->mutex);
    if (count > s->maximum - s->count) {
        pthread_mutex_unlock(&s->mutex);
        SetLastError(ERROR_TOO_MANY_POSTS);
        return 0;
    }
    if (previous) *previous = s->count;
    s->count += count;
    if (count == 1) pthread_cond_signal(&s->cond);
    else pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    return 1;
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) noexcept {
    (void)alertable;
    switch (ObjectTypeOf(handle)) {
    case ObjectType::SharedSemaphore: return WaitSharedSemaphore(handle, milliseconds);
    case ObjectType::Semaphore:
        if (ObjectRef<SemaphoreObject> s(handle, ObjectType::Semaphore); s) return waitSemaphore(s.get(), milliseconds);
        break;
    case ObjectType::Thread:
        if (ObjectRef<ThreadObject> t(handle, ObjectType::Thread); t) return waitThread(t.get(), milliseconds);
        break;
    case ObjectType::Process: return WaitProcessObject(handle, milliseconds);
    case ObjectType::Mutex:
    case ObjectType::Event:
    case ObjectType::Timer: return WaitForMultipleObjects(1, &handle, 0, milliseconds);
    default: break;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

BOOL CloseHandle(HANDLE handle) noexcept {
    if (int fd = fdOfHandle(handle); fd >= 0) {   // a descriptor
        ForgetHandleIo(handle, fd);
        if (CloseHandleDescriptor(fd) == 0) return 1;
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Only a value the handle table knows is ever followed; each kind closes its own.
    bool closed = false;
    ObjectType type = ObjectTypeOf(handle);
    // One of several handles on an object (a duplicate, or the handle it was made from)
    // goes without touching the object; a process's handles are records of their own.
    if (type != ObjectType::Any && type != ObjectType::Process && CloseDuplicate(handle)) return 1;
    switch (type) {
    case ObjectType::Semaphore:
    case ObjectType::SharedSemaphore:
    case ObjectType::Thread:
    case ObjectType::Mutex:
        if (TakeObject(handle, type) != nullptr) {
            ReleaseObject(handle);   // a wait still running keeps the object until it ends
            closed = true;
        }
        break;
    case ObjectType::Mapping: closed = CloseMappingHandle(handle) != 0; break;
    case ObjectType::Event:
    case ObjectType::Timer: closed = CloseEventHandle(handle) != 0; break;
    case ObjectType::PipeEnd: closed = CloseNamedPipeEnd(handle) != 0; break;
    case ObjectType::Process: closed = CloseProcessObject(handle) != 0; break;
    case ObjectType::Port: closed = CloseCompletionPort(handle) != 0; break;
    case ObjectType::Search:   // a search ends with FindClose alone
    case ObjectType::Any: break;
    }
    if (!closed) SetLastError(ERROR_INVALID_HANDLE);
    return closed ? 1 : 0;
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) noexcept {
    (void)alertable;
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

BOOL QueryPerformanceCounter(int64_t *count) noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *count = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return 1;
}

BOOL QueryPerformanceFrequency(int64_t *frequency) noexcept {
    *frequency = 1000000000;
    return 1;
}

void GetSystemTimePreciseAsFileTime(FILETIME *time) noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 100 ns units, shifted from 1970 to 1601.
    uint64_t units = static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100) +
                     116444736000000000ULL;
    time->dwLowDateTime = static_cast<DWORD>(units);
    time->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

void GetSystemTimeAsFileTime(FILETIME *time) noexcept { GetSystemTimePreciseAsFileTime(time); }

int32_t crtClock() noexcept {
    // Milliseconds whatever the host's own unit (glibc's clock() counts microseconds).
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int32_t>(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

DWORD GetCurrentThreadId() noexcept { return static_cast<DWORD>(syscall(SYS_gettid)); }

int crtGetpid() noexcept { return static_cast<int>(getpid()); }

uintptr_t crtBeginThreadEx(void *security, unsigned stackSize, unsigned (*start)(void *), void *arg, unsigned initFlag,
                           unsigned *threadId) noexcept {
    (void)security;
    if (initFlag != 0 || start == nullptr) {
        errno = EINVAL;
        return 0;
    }
    auto *t = new (std::nothrow) ThreadObject;
    if (t == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    ThreadStart boot{start, arg, 0, 0};
    pthread_mutex_init(&t->mutex, nullptr);
    t->joined = 1;                   // until the thread exists, there is nothing to detach
    t->waiting = 0;
    // The handle first: once the thread runs, it must not end up without one.
    HANDLE h = InsertObject(ObjectType::Thread, t, destroyThread);
    if (h == nullptr) {
        destroyThread(t);
        errno = ENOMEM;
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize != 0) {
        size_t size = stackSize < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN)
                                                                          : stackSize;
        pthread_attr_setstacksize(&attr, size);
    }
    int rc = pthread_create(&t->thread, &attr, threadEntry, &boot);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (TakeObject(h, ObjectType::Thread)) ReleaseObject(h);
        errno = rc == EAGAIN ? EAGAIN : EINVAL;
        return 0;
    }
    t->joined = 0;
    while (__atomic_load_n(&boot.ready, __ATOMIC_ACQUIRE) == 0) sched_yield();
    if (threadId) *threadId = boot.tid;
    return reinterpret_cast<uintptr_t>(h);
}

void crtEndThreadEx(unsigned code) noexcept { pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(code))); }

}  // namespace kv::win

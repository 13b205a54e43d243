// Kavrel/thread.cpp: the portable thread layer: starting, joining and naming OS threads,
// thread-specific storage, the simple lock of the native interface, the stack size of new
// threads, timeout arguments and the lock wait that keeps the program responsive.
// Invariant: nothing here needs the GIL except what reads the current interpreter.

#include "internal/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

#include "Kavrel.h"
#include "internal/gil.h"
#include "internal/kvtime.h"
#include "internal/lock.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv {
namespace {

// Threads parked for good, by kernel thread id; only ever added to. Past the table's size a
// thread is not recorded: what it holds is waited for as if it could still let go.
constexpr int kMaxParked = 256;
// A zero entry is a slot that has been claimed or not yet reached but holds no id.
std::atomic<uint32_t> parkedIds[kMaxParked];
// Counts claims, not stored ids, so it can pass the table's size; readers must clamp it.
std::atomic<int> parkedCount{0};

// The atomic increment gives each thread a slot of its own without a lock. The 257th thread gets
// slot 256 and stores nothing.
void recordParked() noexcept {
    int slot = parkedCount.fetch_add(1);
    if (slot < kMaxParked) parkedIds[slot].store(static_cast<uint32_t>(syscall(SYS_gettid)));
}

bool isParked(uint64_t tid) noexcept {
    // The count rises before the id is stored, so a scan may meet a zero in a claimed slot.
    // Refusing 0 here keeps such a slot from matching.
    if (tid == 0) return false;
    int n = std::min(parkedCount.load(), kMaxParked);
    for (int i = 0; i < n; i++) {
        if (parkedIds[i].load() == tid) return true;
    }
    return false;
}

// Carries the function and its argument through the single pointer a thread entry receives. It is
// heap-allocated because the starter may return before the new thread reads it.
struct StartRecord {
    void (*func)(void *);
    void *arg;
};

unsigned entryTrampoline(void *raw) noexcept {
    StartRecord rec = *static_cast<StartRecord *>(raw);
    // Freed before the call because func may end the thread through KvThread_exit_thread and never
    // come back here.
    std::free(raw);
    rec.func(rec.arg);
    return 0;
}

void markThreadSupport() noexcept {
    if (!_KvRuntime.thread_support_initialized) _KvRuntime.thread_support_initialized = 1;
}

// Accepted stack sizes run from 32 KiB to one byte below 256 MiB.
constexpr size_t kMinStack = 0x8000, kMaxStack = 0x10000000 - 1;

KvThreadState *requireTstate(const char *func) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, func);
    return tstate;
}

// The order must match the item indexes filled in by KvThread_GetInfo, and the 3 in infoDesc must
// match the number of named entries.
KvStructSequence_FieldDef infoFields[] = {
    {"name", "name of the thread implementation"},
    {"lock", "name of the lock implementation"},
    {"version", "name and version of the thread library"},
    {nullptr, nullptr},
};
KvStructSequence_Description infoDesc = {
    "sys.thread_info",
    "sys.thread_info\n\nA named tuple holding information about the thread implementation.", infoFields, 3};

}  // namespace
}  // namespace kv

extern "C" {

// The id is asked for once per thread and then served from thread-local storage, with 0 meaning
// not yet asked.
uint64_t _KvThread_CurrentId(void) KV_NOEXCEPT {
    kv::markThreadSupport();
    static thread_local uint32_t cached = 0;
    if (cached == 0) cached = kv::win::GetCurrentThreadId();
    return cached;
}

void KvThread_init_thread(void) KV_NOEXCEPT { kv::markThreadSupport(); }

// Returns 0 with ident and handle filled in, or -1 with both untouched. The caller then owns the
// handle and must pass it to exactly one of join or detach, since each closes it.
int KvThread_start_joinable_thread(void (*func)(void *), void *arg, uint64_t *ident,
                                   KvThreadHandleOS *handle) KV_NOEXCEPT {
    kv::markThreadSupport();
    auto *rec = static_cast<kv::StartRecord *>(std::malloc(sizeof(kv::StartRecord)));
    if (!rec) return -1;
    rec->func = func;
    rec->arg = arg;
    KvThreadState *tstate = _KvThreadState_GET();
    // Without a current thread state the size is 0, which asks the platform for its default stack.
    size_t stack = tstate ? tstate->interp->thread_stacksize : 0;
    // The recursion guards keep the lowest 96 KiB of every stack in reserve; a smaller
    // requested stack would leave the thread no room to run a single call.
    constexpr size_t kSmallestUsableStack = 256 * 1024;
    // A setting of 64 KiB, though accepted by KvThread_set_stacksize, is raised to 256 KiB here; 0
    // still means the default.
    if (stack != 0 && stack < kSmallestUsableStack) stack = kSmallestUsableStack;
    unsigned id = 0;
    uintptr_t h = kv::win::crtBeginThreadEx(nullptr, static_cast<unsigned>(stack), kv::entryTrampoline, rec, 0, &id);
    if (h == 0) {
        // The thread never started, so the record still belongs to this function. After a
        // successful start the trampoline frees it.
        std::free(rec);
        return -1;
    }
    *ident = id;
    *handle = h;
    return 0;
}

// Failure is reported as -1 converted to the unsigned result type, so callers must compare with
// that value and not test for a negative.
Kv_ulong KvThread_start_new_thread(void (*func)(void *), void *arg) KV_NOEXCEPT {
    uint64_t ident = 0;
    KvThreadHandleOS handle = 0;
    if (KvThread_start_joinable_thread(func, arg, &ident, &handle) < 0) return static_cast<Kv_ulong>(-1);
    // Closing the handle does not stop the thread; it only gives up the means to join it.
    KvThread_detach_thread(handle);
    return static_cast<Kv_ulong>(ident);
}

// Waits without a limit and closes the handle even when the wait fails, so the handle must not be
// used again whatever the result.
int KvThread_join_thread(KvThreadHandleOS handle) KV_NOEXCEPT {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    int error = kv::win::WaitForSingleObjectEx(h, INFINITE, 0) == WAIT_OBJECT_0 ? 0 : 1;
    kv::win::CloseHandle(h);
    return error;
}

int KvThread_detach_thread(KvThreadHandleOS handle) KV_NOEXCEPT {
    return kv::win::CloseHandle(reinterpret_cast<HANDLE>(handle)) ? 0 : 1;
}

Kv_ulong KvThread_get_thread_ident(void) KV_NOEXCEPT { return static_cast<Kv_ulong>(_KvThread_CurrentId()); }
uint64_t KvThread_get_thread_ident_ex(void) KV_NOEXCEPT { return _KvThread_CurrentId(); }
Kv_ulong KvThread_get_thread_native_id(void) KV_NOEXCEPT { return static_cast<Kv_ulong>(_KvThread_CurrentId()); }

void KvThread_exit_thread(void) KV_NOEXCEPT {
    // If thread support was never marked as initialised, this ends the whole process and not just
    // the calling thread.
    if (!_KvRuntime.thread_support_initialized) std::exit(0);
    kv::win::crtEndThreadEx(0);
}

// The passes are given back before the id is recorded, so a thread reported as parked has already
// done so. The sleep is alertable and can return early, hence the loop.
void _KvThread_HangForever(void) KV_NOEXCEPT {
    _KvInterpreterState_GiveBackThreadPasses();
    kv::recordParked();
    for (;;) kv::win::SleepEx(INFINITE, 1);
}

int _KvThread_IsParkedForever(uint64_t tid) KV_NOEXCEPT { return kv::isParked(tid) ? 1 : 0; }

int KvThread_create_key(void) KV_NOEXCEPT {
    DWORD index = kv::win::TlsAlloc();
    return index == TLS_OUT_OF_INDEXES ? -1 : static_cast<int>(index);
}

void KvThread_delete_key(int key) KV_NOEXCEPT { kv::win::TlsFree(static_cast<DWORD>(key)); }

int KvThread_set_key_value(int key, void *value) KV_NOEXCEPT {
    return kv::win::TlsSetValue(static_cast<DWORD>(key), value) ? 0 : -1;
}

void *KvThread_get_key_value(int key) KV_NOEXCEPT {
    // A reader's own last-error value must survive a plain lookup.
    DWORD saved = kv::win::GetLastError();
    void *value = kv::win::TlsGetValue(static_cast<DWORD>(key));
    // A null value is ambiguous: it may be what was stored or a failed lookup. TlsGetValue sets
    // the last error to success when it works, so the saved error is put back in that case and a
    // real failure stays visible to the caller.
    if (value != nullptr || kv::win::GetLastError() == ERROR_SUCCESS) kv::win::SetLastError(saved);
    return value;
}

// Clears the value for the calling thread only; the key stays allocated.
void KvThread_delete_key_value(int key) KV_NOEXCEPT { kv::win::TlsSetValue(static_cast<DWORD>(key), nullptr); }

void KvThread_ReInitTLS(void) KV_NOEXCEPT {}

// The key is returned in its uncreated state, so KvThread_tss_create must succeed before values
// are set or read.
KvThreadTssKey *KvThread_tss_alloc(void) KV_NOEXCEPT {
    auto *key = static_cast<KvThreadTssKey *>(KvMem_RawMalloc(sizeof(KvThreadTssKey)));
    if (key) *key = KvThreadTssKey KV_tss_NEEDS_INIT;
    return key;
}

void KvThread_tss_free(KvThreadTssKey *key) KV_NOEXCEPT {
    if (!key) return;
    // The storage index has to be released while the key structure can still be read.
    KvThread_tss_delete(key);
    KvMem_RawFree(key);
}

int KvThread_tss_is_created(KvThreadTssKey *key) KV_NOEXCEPT { return key->_is_initialized; }

int KvThread_tss_create(KvThreadTssKey *key) KV_NOEXCEPT {
    // Creating an existing key again succeeds and keeps its index, so values already stored stay
    // reachable.
    if (key->_is_initialized) return 0;
    DWORD index = kv::win::TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return -1;
    key->_key = index;
    key->_is_initialized = 1;
    return 0;
}

void KvThread_tss_delete(KvThreadTssKey *key) KV_NOEXCEPT {
    if (!key->_is_initialized) return;
    kv::win::TlsFree(key->_key);
    // The key returns to the uncreated state, so a second delete does nothing and the key may be
    // created again.
    key->_key = static_cast<uint32_t>(-1);
    key->_is_initialized = 0;
}

int KvThread_tss_set(KvThreadTssKey *key, void *value) KV_NOEXCEPT {
    return kv::win::TlsSetValue(key->_key, value) ? 0 : -1;
}

void *KvThread_tss_get(KvThreadTssKey *key) KV_NOEXCEPT {
    DWORD saved = kv::win::GetLastError();
    void *value = kv::win::TlsGetValue(key->_key);
    if (value != nullptr || kv::win::GetLastError() == ERROR_SUCCESS) kv::win::SetLastError(saved);
    return value;
}

KvThreadLock KvThread_allocate_lock(void) KV_NOEXCEPT {
    kv::markThreadSupport();
    auto *m = static_cast<KvMutex *>(KvMem_RawMalloc(sizeof(KvMutex)));
    // Raw memory is not cleared, and zero bits are the unlocked state.
    if (m) m->_bits = 0;
    return m;
}

void KvThread_free_lock(KvThreadLock lock) KV_NOEXCEPT { KvMem_RawFree(lock); }

// A nonzero waitflag waits without limit, and zero tries once. Every outcome other than acquiring
// is folded into 0.
int KvThread_acquire_lock(KvThreadLock lock, int waitflag) KV_NOEXCEPT {
    return _KvMutex_LockTimed(static_cast<KvMutex *>(lock), waitflag ? -1 : 0, _Kv_LOCK_DONT_DETACH) ==
                   KvLock_ACQUIRED
               ? 1
               : 0;
}

// Converts microseconds to nanoseconds: 1500 becomes 1,500,000, and a product too large for 64
// bits becomes the longest wait. A negative value waits without limit. The lock status is returned
// as it is, so its values must agree with the KV_LOCK constants callers compare against.
int KvThread_acquire_lock_timed(KvThreadLock lock, int64_t microseconds, int intr_flag) KV_NOEXCEPT {
    KvTime_t timeout = -1;
    if (microseconds >= 0) {
        if (__builtin_mul_overflow(microseconds, int64_t{1000}, &timeout)) timeout = KvTime_MAX;
    }
    int32_t flags = intr_flag ? _KvLock_FAIL_IF_INTERRUPTED : 0;
    return _KvMutex_LockTimed(static_cast<KvMutex *>(lock), timeout, flags);
}

void KvThread_release_lock(KvThreadLock lock) KV_NOEXCEPT { KvMutex_Unlock(static_cast<KvMutex *>(lock)); }

size_t KvThread_get_stacksize(void) KV_NOEXCEPT {
    return kv::requireTstate("KvThread_get_stacksize")->interp->thread_stacksize;
}

// Zero restores the default, and a size out of range returns -1 and changes nothing. The setting
// belongs to the interpreter and affects only threads started later.
int KvThread_set_stacksize(size_t size) KV_NOEXCEPT {
    KvThreadState *tstate = kv::requireTstate("KvThread_set_stacksize");
    if (size != 0 && (size < kv::kMinStack || size > kv::kMaxStack)) return -1;
    tstate->interp->thread_stacksize = size;
    return 0;
}

// Turns an optional timeout in seconds into nanoseconds. No timeout gives minus one second when
// blocking, which stands for waiting without limit, and 0 when not. On -1 an exception is set.
int KvThread_ParseTimeoutArg(KvObject *arg, int blocking, int64_t *timeout_ns) KV_NOEXCEPT {
    if (arg == nullptr || arg == Kv_None) {
        *timeout_ns = blocking ? -1000000000 : 0;
        return 0;
    }
    // Even an explicit 0 is refused here, since a non-blocking call takes no timeout at all.
    if (!blocking) {
        KvErr_SetString(KvExc_ValueError, "can't specify a timeout for a non-blocking call");
        return -1;
    }
    KvTime_t t = 0;
    if (_KvTime_FromSecondsObject(&t, arg, KvTime_ROUND_TIMEOUT) < 0) return -1;
    // Negative numbers mean an unlimited wait further down, so one from the caller must not get
    // through.
    if (t < 0) {
        KvErr_SetString(KvExc_ValueError, "timeout value must be a non-negative number");
        return -1;
    }
    if (_KvTime_AsMicroseconds(t, KvTime_ROUND_TIMEOUT) > KV_TIMEOUT_MAX_US) {
        KvErr_SetString(KvExc_OverflowError, "timeout value is too large");
        return -1;
    }
    *timeout_ns = t;
    return 0;
}

// The timeout is in nanoseconds: negative waits without limit, 0 tries once. The caller must hold
// the GIL, which is released only during the actual wait.
int KvThread_acquire_lock_timed_with_retries(KvThreadLock lock, int64_t timeout) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    // The deadline is fixed once, so interruptions and the calls they trigger do not lengthen the
    // total wait.
    KvTime_t deadline = timeout > 0 ? _KvDeadline_Init(timeout) : 0;
    for (;;) {
        // Rounding up turns a last 1 ns into 1 µs rather than 0, which would end the wait early.
        // It also means an unlimited wait needs at least -1000 ns, as -1 ns would round to 0.
        int64_t us = _KvTime_AsMicroseconds(timeout, KvTime_ROUND_CEILING);
        // A free lock is taken here without the cost of giving up the GIL.
        int r = KvThread_acquire_lock_timed(lock, 0, 0);
        if (r == KV_LOCK_ACQUIRED) return r;
        if (us == 0) return KV_LOCK_FAILURE;
        KvThreadState *saved = KvEval_SaveThread();
        r = KvThread_acquire_lock_timed(lock, us, 1);
        KvEval_RestoreThread(saved);
        if (r != KV_LOCK_INTR) return r;
        // An interrupted wait runs the pending calls, and the wait resumes unless one of them
        // fails. In that case the interrupt status is returned with the exception set.
        if (tstate && _KvEval_MakePendingCalls(tstate) < 0) return KV_LOCK_INTR;
        if (timeout > 0) {
            timeout = _KvDeadline_Get(deadline);
            // A passed deadline must become 0, since a negative value would wait without limit.
            // The loop then makes one last attempt before reporting failure.
            if (timeout < 0) timeout = 0;
        }
    }
}

KvObject *KvThread_GetInfo(void) KV_NOEXCEPT {
    KvTypeObject *type = _KvStructSequence_NewType(&kv::infoDesc, 0);
    if (!type) return nullptr;
    KvObject *info = KvStructSequence_New(type);
    // The instance keeps its type alive, so the reference from creating the type can go whether or
    // not the instance was made.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
    if (!info) return nullptr;
    KvObject *name = KvUnicode_FromString("nt");
    KvObject *lock = name ? KvUnicode_FromString("kvmutex") : nullptr;
    // The lock text is made only if the name text was, so this one test covers both failures, and
    // name may still be null.
    if (!lock) {
        Kv_XDECREF(name);
        Kv_DECREF(info);
        return nullptr;
    }
    KvStructSequence_SetItem(info, 0, name);
    KvStructSequence_SetItem(info, 1, lock);
    // Setting an item takes over the reference, so None needs one of its own.
    KvStructSequence_SetItem(info, 2, Kv_NewRef(Kv_None));
    return info;
}

int64_t _KvThread_RunningCount(KvInterpreterState *interp) KV_NOEXCEPT { return interp->threads_running.load(); }

// A negative delta lowers the count. The change is atomic, so threads may start and finish
// concurrently.
void _KvThread_AddRunning(KvInterpreterState *interp, int64_t delta) KV_NOEXCEPT {
    interp->threads_running.fetch_add(delta);
}

void _KvThread_AfterFork(void) KV_NOEXCEPT {}

}  // extern "C"

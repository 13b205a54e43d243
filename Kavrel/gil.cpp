// Kavrel/gil.cpp: the global interpreter lock: taking and dropping it with the switch
// interval and forced switching, the public lock functions, pending-call rings and
// asynchronous exceptions.
// Invariant: `locked` and `holder` change only under the record's mutex; a thread state's
// holds_gil is 1 exactly between a completed take and the next drop. Threads whose state is
// shutting down never return from take.
// The Windows condition variables and slim locks of the lock record are a pthread mutex
// and condition pair on the monotonic clock; waits keep their whole-millisecond steps.

#include "internal/gil.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/kvtime.h"
#include "internal/lock.h"
#include "internal/signals.h"
#include "internal/thread.h"
#include "winapi.h"

struct KvPendingCallRing {
    struct Entry {
        _KvPendingCallFn *func;
        void *arg;
        int32_t flags;
    };
    KvThreadState *handling;
    KvMutex mutex;
    std::atomic<int32_t> count;
    int32_t capacity;
    int32_t batch;
    Entry entries[kKvPendingRingSize];
    int32_t first;
    int32_t next;
};

namespace kv {
namespace {

struct GilRecord {
    std::atomic<KvThreadState *> holder{nullptr};
    std::atomic<int32_t> locked{-1};
    std::atomic<uint64_t> switchNumber{0};
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_mutex_t switchMutex;
    pthread_cond_t switchCond;
    std::atomic<int> created{0};     // the pthread objects exist (they are never destroyed)
    GilRecord *nextSpare = nullptr;  // link of the spare list
};

// The main interpreter's record outlives every runtime of the process: threads left behind
// by a finalisation may still be parked on it when the next runtime starts.
GilRecord mainGil;
KvPendingCallRing mainThreadRing;
pthread_mutex_t createMutex = PTHREAD_MUTEX_INITIALIZER;
// Records of ended interpreters that had their own lock, for the next such interpreter. A
// record is never freed: a thread left behind by its interpreter may still wake on it, and
// only finds itself shutting down there.
GilRecord *spareRecords = nullptr;

void initCond(pthread_cond_t *c) noexcept {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
}

void createRecord(GilRecord *gil) noexcept {
    pthread_mutex_lock(&createMutex);
    if (!gil->created.load()) {
        pthread_mutex_init(&gil->mutex, nullptr);
        pthread_mutex_init(&gil->switchMutex, nullptr);
        initCond(&gil->cond);
        initCond(&gil->switchCond);
        gil->created.store(1);
    }
    pthread_mutex_unlock(&createMutex);
}

// (Re)starts a record: free, no holder.
void resetRecord(GilRecord *gil) noexcept {
    createRecord(gil);
    pthread_mutex_lock(&gil->mutex);
    gil->locked.store(0);
    gil->holder.store(nullptr);
    pthread_cond_broadcast(&gil->cond);
    pthread_mutex_unlock(&gil->mutex);
}

GilRecord *gilOf(KvInterpreterState *interp) noexcept {
    auto *gil = static_cast<GilRecord *>(interp->gil);
    if (gil) return gil;
    // An interpreter that was never given a record shares the main one; the first user
    // starts it.
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    if (main && main != interp && main->gil) {
        interp->gil = main->gil;
        return static_cast<GilRecord *>(main->gil);
    }
    resetRecord(&mainGil);
    interp->gil = &mainGil;
    interp->own_gil = 1;
    return &mainGil;
}

[[noreturn]] void hangShuttingDown(KvThreadState *tstate) noexcept {
    _KvThreadState_DropRecordRef(tstate);
    _KvThread_HangForever();
    __builtin_unreachable();
}

bool shuttingDown(KvThreadState *tstate) noexcept {
    return __atomic_load_n(&tstate->attach_state, __ATOMIC_ACQUIRE) == kKvTstateShuttingDown;
}

void timedWait(pthread_cond_t *cond, pthread_mutex_t *mutex, unsigned milliseconds) noexcept {
    timespec deadline = kv::win::MonotonicDeadline(milliseconds);
    int rc = pthread_cond_timedwait(cond, mutex, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) _Kv_FatalErrorFunc("take_gil", "KvCOND_WAIT(gil->cond) failed");
}

void dropGil(KvInterpreterState *interp, KvThreadState *tstate, bool final) noexcept;

KvPendingCallRing *interpRing(KvInterpreterState *interp) noexcept {
    KvPendingCallRing *ring = __atomic_load_n(&interp->pending_calls, __ATOMIC_ACQUIRE);
    if (ring) return ring;
    void *mem = KvMem_RawCalloc(1, sizeof(KvPendingCallRing));
    if (!mem) return nullptr;
    auto *fresh = new (mem) KvPendingCallRing{};
    fresh->capacity = kKvPendingInterpCapacity;
    fresh->batch = kKvPendingInterpBatch;
    KvPendingCallRing *expected = nullptr;
    if (!__atomic_compare_exchange_n(&interp->pending_calls, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        KvMem_RawFree(mem);
        return expected;
    }
    return fresh;
}

KvPendingCallRing *mainRing() noexcept {
    if (mainThreadRing.capacity == 0) {
        mainThreadRing.capacity = kKvPendingMainCapacity;
        mainThreadRing.batch = 0;
    }
    _KvRuntime.main_pending_calls = &mainThreadRing;
    return &mainThreadRing;
}

bool isMainThread() noexcept { return _KvThread_CurrentId() == _KvRuntime.main_thread; }

bool isMainThreadOfMainInterp(KvThreadState *tstate) noexcept {
    return isMainThread() && tstate->interp == _KvRuntime.interpreters_main;
}

void takeGil(KvThreadState *tstate) noexcept {
    int savedErrno = errno;
    if (shuttingDown(tstate)) hangShuttingDown(tstate);
    KvInterpreterState *interp = tstate->interp;
    GilRecord *gil = gilOf(interp);
    pthread_mutex_lock(&gil->mutex);
    __atomic_store_n(&tstate->gil_requested, 1, __ATOMIC_RELAXED);
    while (gil->locked.load() != 0) {
        if (shuttingDown(tstate)) {
            // Left behind by a finalisation: the holder may be gone, so touch nothing but
            // this thread's own record.
            pthread_mutex_unlock(&gil->mutex);
            hangShuttingDown(tstate);
        }
        uint64_t savedSwitch = gil->switchNumber.load();
        uint32_t interval = interp->switch_interval_us;
        if (interval < 1) interval = 1;
        timedWait(&gil->cond, &gil->mutex, interval / 1000);
        if (gil->locked.load() != 0 && gil->switchNumber.load() == savedSwitch && !shuttingDown(tstate)) {
            KvThreadState *holder = gil->holder.load();
            if (holder) _KvThreadState_SetBreakerBits(holder, kKvGilDropRequestBit);
        }
    }
    pthread_mutex_lock(&gil->switchMutex);
    gil->locked.store(1);
    if (gil->holder.load() != tstate) {
        gil->holder.store(tstate);
        gil->switchNumber.fetch_add(1);
    }
    pthread_cond_signal(&gil->switchCond);
    pthread_mutex_unlock(&gil->switchMutex);

    if (shuttingDown(tstate)) {
        // Finalisation may have freed the interpreter meanwhile, and an interpreter without
        // a record reads as one sharing the main lock: give back this record, and touch
        // nothing of the interpreter.
        gil->locked.store(0);
        gil->holder.store(nullptr);
        pthread_cond_signal(&gil->cond);
        pthread_mutex_unlock(&gil->mutex);
        hangShuttingDown(tstate);
    }
    __atomic_store_n(&tstate->holds_gil, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&tstate->gil_requested, 0, __ATOMIC_RELAXED);
    _KvThreadState_UnsetBreakerBits(tstate, kKvGilDropRequestBit);

    bool calls = (interp->pending_calls && interp->pending_calls->count.load() > 0) ||
                 interp->deferred_count.load() > 0;
    if (!calls && tstate->thread_id == _KvRuntime.main_thread && mainThreadRing.count.load() > 0) calls = true;
    if (calls) _KvThreadState_SetBreakerBits(tstate, kKvCallsToDoBit);
    else _KvThreadState_UnsetBreakerBits(tstate, kKvCallsToDoBit);

    uintptr_t version = static_cast<uintptr_t>(interp->instrumentation_version.load()) & ~uintptr_t{0xFF};
    uintptr_t bits = __atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED);
    while ((bits & ~uintptr_t{0xFF}) != version) {
        uintptr_t want = (bits & 0xFF) | version;
        if (__atomic_compare_exchange_n(&tstate->eval_breaker, &bits, want, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
            break;
    }
    pthread_mutex_unlock(&gil->mutex);
    errno = savedErrno;
}

void dropGil(KvInterpreterState *interp, KvThreadState *tstate, bool final) noexcept {
    GilRecord *gil = gilOf(interp);
    if (gil->locked.load() <= 0) _Kv_FatalErrorFunc("drop_gil", "drop_gil: GIL is not locked");
    if (!final) gil->holder.store(tstate);
    pthread_mutex_lock(&gil->mutex);
    gil->locked.store(0);
    if (tstate) {
        __atomic_store_n(&tstate->holds_gil, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&tstate->gil_requested, 0, __ATOMIC_RELAXED);
    }
    pthread_cond_signal(&gil->cond);
    pthread_mutex_unlock(&gil->mutex);

    if (!final && tstate && (__atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED) & kKvGilDropRequestBit)) {
        pthread_mutex_lock(&gil->switchMutex);
        if (gil->holder.load() == tstate) {
            _KvThreadState_UnsetBreakerBits(tstate, kKvGilDropRequestBit);
            // Do not compete again before the requester had the lock. The wait is bounded:
            // a requester that was stopped by finalisation never takes it.
            uint32_t interval = interp->switch_interval_us < 1000 ? 1000 : interp->switch_interval_us;
            unsigned ms = 2 * (interval / 1000);
            for (int round = 0; gil->holder.load() == tstate && round < 2; round++) {
                timespec deadline = kv::win::MonotonicDeadline(ms);
                int rc = pthread_cond_timedwait(&gil->switchCond, &gil->switchMutex, &deadline);
                if (rc != 0 && rc != ETIMEDOUT)
                    _Kv_FatalErrorFunc("drop_gil", "KvCOND_WAIT(gil->switch_cond) failed");
                if (rc == ETIMEDOUT) break;
            }
        }
        pthread_mutex_unlock(&gil->switchMutex);
    }
}

// The rings' mutexes are held for a few stores only, never while anything needs an
// interpreter lock, so their waiters stay attached: a waiter that detached could be parked
// for good on its way back, by a finalisation, owning the mutex an unlock handed to it.
int runRing(KvPendingCallRing *ring, int32_t *remaining) noexcept {
    int32_t limit = ring->batch > 0 ? ring->batch : ring->capacity;
    int32_t left = 0;
    for (int32_t i = 0; i < limit; i++) {
        _KvMutex_LockFast(&ring->mutex, 0);
        KvPendingCallRing::Entry entry{nullptr, nullptr, 0};
        bool have = ring->count.load() > 0;
        if (have) {
            entry = ring->entries[ring->first];
            ring->entries[ring->first] = {nullptr, nullptr, 0};
            ring->first = (ring->first + 1) % kKvPendingRingSize;
            ring->count.fetch_sub(1);
        }
        left = ring->count.load();
        KvMutex_Unlock(&ring->mutex);
        if (!have) break;
        int rc = entry.func(entry.arg);
        if ((entry.flags & kKvPendingRawFree) && entry.arg) KvMem_RawFree(entry.arg);
        if (rc != 0) {
            *remaining = left;
            return -1;
        }
    }
    *remaining = left;
    return 0;
}

// Takes what other interpreters handed over so far off the list, oldest first; with `close`
// the list then takes no more. Like the ring's, the count falls as the calls are taken, not
// as they run.
KvDeferredCall *takeDeferredCalls(KvInterpreterState *interp, bool close) noexcept {
    _KvMutex_LockFast(&interp->deferred_mutex, 0);
    if (close) interp->deferred_closed = 1;
    KvDeferredCall *newestFirst = interp->deferred_head;
    interp->deferred_head = nullptr;
    KvMutex_Unlock(&interp->deferred_mutex);
    KvDeferredCall *calls = nullptr;
    int64_t taken = 0;
    while (KvDeferredCall *c = newestFirst) {
        newestFirst = c->next;
        c->next = calls;
        calls = c;
        taken++;
    }
    interp->deferred_count.fetch_sub(taken);
    return calls;
}

void freeDeferredCall(KvDeferredCall *call) noexcept {
    if ((call->flags & kKvPendingRawFree) && call->arg) KvMem_RawFree(call->arg);
    KvMem_RawFree(call);
}

// Runs every call other interpreters handed over so far, in the order they came. They are
// releases that report nothing: an error one leaves is reported here, and one that was
// pending before stays.
void runDeferredCalls(KvInterpreterState *interp) noexcept {
    if (interp->deferred_count.load() == 0) return;
    KvDeferredCall *calls = takeDeferredCalls(interp, false);
    KvObject *pending = KvErr_GetRaisedException();
    while (KvDeferredCall *c = calls) {
        calls = c->next;
        if (c->func(c->arg) != 0 && KvErr_Occurred())
            KvErr_FormatUnraisable("Exception ignored in a call handed over by another interpreter");
        freeDeferredCall(c);
    }
    KvErr_SetRaisedException(pending);
}

int servicePendingCalls(KvThreadState *tstate) noexcept {
    runDeferredCalls(tstate->interp);
    KvPendingCallRing *ring = interpRing(tstate->interp);
    if (!ring) return 0;
    _KvMutex_LockFast(&ring->mutex, 0);
    if (ring->handling && ring->handling != tstate) {
        _KvThreadState_SetBreakerBits(ring->handling, kKvCallsToDoBit);
        _KvThreadState_UnsetBreakerBits(tstate, kKvCallsToDoBit);
        KvMutex_Unlock(&ring->mutex);
        return 0;
    }
    ring->handling = tstate;
    KvMutex_Unlock(&ring->mutex);
    _KvThreadState_UnsetBreakerBits(tstate, kKvCallsToDoBit);
    int32_t remaining = 0;
    int rc = runRing(ring, &remaining);
    if (rc == 0 && remaining > 0) _KvThreadState_SetBreakerBits(tstate, kKvCallsToDoBit);
    if (rc == 0 && isMainThreadOfMainInterp(tstate)) {
        rc = runRing(mainRing(), &remaining);
        if (rc == 0 && remaining > 0) _KvThreadState_SetBreakerBits(tstate, kKvCallsToDoBit);
    }
    ring->handling = nullptr;
    if (rc < 0) {
        _KvThreadState_SetBreakerBits(tstate, kKvCallsToDoBit);
        return -1;
    }
    return 0;
}

// The request is cleared first, so that a signal arriving while the handlers run asks again.
int serviceSignals(KvThreadState *tstate) noexcept {
    _KvThreadState_UnsetBreakerBits(tstate, kKvSignalsPendingBit);
    // Another interpreter run on the main thread hands the signals to the main one.
    if (!isMainThreadOfMainInterp(tstate)) return _KvSignal_ServiceAsGuest(tstate);
    if (_KvSignal_RunPendingHandlers(tstate) < 0) {
        _KvThreadState_SetBreakerBits(tstate, kKvSignalsPendingBit);
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kv

extern "C" {

void _KvEval_InitGIL(KvThreadState *tstate, int own_gil) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    if (own_gil) {
        kv::GilRecord *gil = (interp == main || main == nullptr) ? &kv::mainGil : nullptr;
        if (!gil) {
            pthread_mutex_lock(&kv::createMutex);
            gil = kv::spareRecords;
            if (gil) kv::spareRecords = gil->nextSpare;
            pthread_mutex_unlock(&kv::createMutex);
        }
        if (!gil) {
            void *mem = KvMem_RawCalloc(1, sizeof(kv::GilRecord));
            if (!mem) _Kv_FatalErrorFunc("_KvEval_InitGIL", "memory allocation failed");
            gil = new (mem) kv::GilRecord{};
        }
        kv::resetRecord(gil);
        __atomic_store_n(&interp->gil, static_cast<void *>(gil), __ATOMIC_RELAXED);
        interp->own_gil = 1;
    } else {
        __atomic_store_n(&interp->gil, static_cast<void *>(kv::gilOf(main)), __ATOMIC_RELAXED);
        interp->own_gil = 0;
    }
}

void _KvEval_FiniGIL(KvInterpreterState *interp) KV_NOEXCEPT {
    auto *gil = static_cast<kv::GilRecord *>(interp->gil);
    if (gil && interp->own_gil) {
        gil->locked.store(-1);
        if (gil != &kv::mainGil) {
            pthread_mutex_lock(&kv::createMutex);
            gil->nextSpare = kv::spareRecords;
            kv::spareRecords = gil;
            pthread_mutex_unlock(&kv::createMutex);
        }
    }
    __atomic_store_n(&interp->gil, static_cast<void *>(nullptr), __ATOMIC_RELAXED);
}

int _KvEval_GilHeld(KvInterpreterState *interp) KV_NOEXCEPT {
    auto *gil = static_cast<kv::GilRecord *>(interp->gil);
    return gil && gil->locked.load() == 1;
}

uint64_t _KvEval_GilSwitchCount(KvInterpreterState *interp) KV_NOEXCEPT {
    return kv::gilOf(interp)->switchNumber.load();
}

void _KvEval_SetSwitchInterval(KvInterpreterState *interp, uint32_t microseconds) KV_NOEXCEPT {
    interp->switch_interval_us = microseconds;
}

uint32_t _KvEval_GetSwitchInterval(KvInterpreterState *interp) KV_NOEXCEPT { return interp->switch_interval_us; }

KV_EXPORT void _KvEval_TakeGIL(KvThreadState *tstate) KV_NOEXCEPT { kv::takeGil(tstate); }

KV_EXPORT void _KvEval_DropGIL(KvInterpreterState *interp, KvThreadState *tstate, int final) KV_NOEXCEPT {
    kv::dropGil(interp, tstate, final != 0);
}

/// Forgets a thread state that is going away as the lock's last holder, so that no waiter
/// writes a drop request into freed memory.
KV_EXPORT void _KvEval_ForgetHolder(KvThreadState *tstate) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    auto *gil = interp ? static_cast<kv::GilRecord *>(interp->gil) : nullptr;
    if (!gil || !gil->created.load()) return;
    pthread_mutex_lock(&gil->mutex);
    KvThreadState *expected = tstate;
    gil->holder.compare_exchange_strong(expected, nullptr);
    pthread_mutex_unlock(&gil->mutex);
}

void KvEval_AcquireLock(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvEval_AcquireLock");
    kv::takeGil(tstate);
}

void KvEval_ReleaseLock(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvEval_ReleaseLock");
    kv::dropGil(tstate->interp, tstate, false);
}

void KvEval_AcquireThread(KvThreadState *tstate) KV_NOEXCEPT {
    _Kv_EnsureTstateNotNULL(tstate, "KvEval_AcquireThread");
    _KvThreadState_Attach(tstate);
}

void KvEval_ReleaseThread(KvThreadState *tstate) KV_NOEXCEPT {
    _Kv_EnsureTstateNotNULL(tstate, "KvEval_ReleaseThread");
    _KvThreadState_Detach(tstate);
}

KvThreadState *KvEval_SaveThread(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvEval_SaveThread");
    _KvThreadState_Detach(tstate);
    return tstate;
}

void KvEval_RestoreThread(KvThreadState *tstate) KV_NOEXCEPT {
    DWORD lastError = kv::win::GetLastError();
    _Kv_EnsureTstateNotNULL(tstate, "KvEval_RestoreThread");
    _KvThreadState_Attach(tstate);
    kv::win::SetLastError(lastError);
}

void KvEval_InitThreads(void) KV_NOEXCEPT {}

int KvEval_ThreadsInitialized(void) KV_NOEXCEPT {
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    if (!main || !main->gil) return 0;
    return static_cast<kv::GilRecord *>(main->gil)->locked.load() >= 0;
}

void _KvEval_StopTheWorld(KvInterpreterState *) KV_NOEXCEPT {}
void _KvEval_StartTheWorld(KvInterpreterState *) KV_NOEXCEPT {}

void _KvThreadState_UnsetBreakerBits(KvThreadState *tstate, uintptr_t bits) KV_NOEXCEPT {
    __atomic_fetch_and(&tstate->eval_breaker, ~bits, __ATOMIC_SEQ_CST);
}

int _KvEval_AddPendingCall(KvInterpreterState *interp, _KvPendingCallFn *fn, void *arg, int32_t flags) KV_NOEXCEPT {
    bool mainOnly = (flags & kKvPendingMainThreadOnly) != 0;
    KvPendingCallRing *ring = mainOnly ? kv::mainRing() : kv::interpRing(interp);
    if (!ring) return -1;
    int result = -1;
    _KvMutex_LockFast(&ring->mutex, 0);
    if (ring->count.load() != ring->capacity) {
        ring->entries[ring->next] = {fn, arg, flags};
        ring->count.fetch_add(1);
        ring->next = (ring->next + 1) % kKvPendingRingSize;
        result = 0;
    }
    KvMutex_Unlock(&ring->mutex);
    if (mainOnly) {
        if (KvThreadState *mainTstate = _KvRuntime.main_tstate)
            _KvThreadState_SetBreakerBits(mainTstate, kKvCallsToDoBit);
    } else if (auto *gil = static_cast<kv::GilRecord *>(interp->gil); gil && gil->created.load()) {
        pthread_mutex_lock(&gil->mutex);
        KvThreadState *holder = gil->holder.load();
        if (gil->locked.load() == 1 && holder && holder->interp == interp)
            _KvThreadState_SetBreakerBits(holder, kKvCallsToDoBit);
        pthread_mutex_unlock(&gil->mutex);
    }
    return result;
}

int Kv_AddPendingCall(int (*func)(void *), void *arg) KV_NOEXCEPT {
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    if (!main) return -1;
    return _KvEval_AddPendingCall(main, func, arg, kKvPendingMainThreadOnly);
}

int _KvEval_ServicePendingCalls(KvThreadState *tstate) KV_NOEXCEPT { return kv::servicePendingCalls(tstate); }

int _KvEval_ServiceSignals(KvThreadState *tstate) KV_NOEXCEPT { return kv::serviceSignals(tstate); }

int _KvEval_MakePendingCalls(KvThreadState *tstate) KV_NOEXCEPT {
    if (kv::isMainThreadOfMainInterp(tstate) && kv::serviceSignals(tstate) < 0) return -1;
    return kv::servicePendingCalls(tstate);
}

int Kv_MakePendingCalls(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "Kv_MakePendingCalls");
    if (!kv::isMainThreadOfMainInterp(tstate)) return 0;
    return _KvEval_MakePendingCalls(tstate);
}

void _KvEval_FiniPendingCalls(KvInterpreterState *interp) KV_NOEXCEPT {
    // Whatever is left could only reach objects that are gone by now.
    KvDeferredCall *left = kv::takeDeferredCalls(interp, true);
    while (KvDeferredCall *c = left) {
        left = c->next;
        kv::freeDeferredCall(c);
    }
    KvPendingCallRing *ring = __atomic_exchange_n(&interp->pending_calls, nullptr, __ATOMIC_ACQ_REL);
    if (ring) {
        ring->~KvPendingCallRing();
        KvMem_RawFree(ring);
    }
}

int KvThreadState_SetAsyncExc(Kv_ulong id, KvObject *exc) KV_NOEXCEPT {
    KvThreadState *current = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(current, "KvThreadState_SetAsyncExc");
    KvInterpreterState *interp = current->interp;
    KvProcessRuntime *runtime = interp->runtime ? interp->runtime : &_KvRuntime;
    runtime->interpreters_mutex.lock();
    KvThreadState *found = interp->threads_head;
    while (found && found->thread_id != id) found = found->next;
    if (!found) {
        runtime->interpreters_mutex.unlock();
        return 0;
    }
    KvObject *old = found->async_exc.exchange(exc ? Kv_NewRef(exc) : nullptr);
    _KvThreadState_SetBreakerBits(found, kKvAsyncExceptionBit);
    runtime->interpreters_mutex.unlock();
    Kv_XDECREF(old);
    return 1;
}

int _KvEval_RaiseAsyncExc(KvThreadState *tstate) KV_NOEXCEPT {
    _KvThreadState_UnsetBreakerBits(tstate, kKvAsyncExceptionBit);
    KvObject *exc = tstate->async_exc.exchange(nullptr);
    if (!exc) return 0;
    _KvErr_SetObject(tstate, exc, nullptr);
    Kv_DECREF(exc);
    return -1;
}


}  // extern "C"

// ---- finalisation's view of the pending calls ----
// Finalisation decides under the interpreter ring's mutex that nothing is queued, and keeps
// the mutex until the other threads are shut out, so no call can slip in unseen.

extern "C" {

KV_EXPORT void _KvEval_LockPendingCalls(KvInterpreterState *interp) KV_NOEXCEPT {
    KvPendingCallRing *ring = kv::interpRing(interp);
    if (ring) _KvMutex_LockFast(&ring->mutex, _KvLock_DETACH);
}

KV_EXPORT void _KvEval_UnlockPendingCalls(KvInterpreterState *interp) KV_NOEXCEPT {
    KvPendingCallRing *ring = __atomic_load_n(&interp->pending_calls, __ATOMIC_ACQUIRE);
    if (ring) KvMutex_Unlock(&ring->mutex);
}

KV_EXPORT int _KvEval_CloseDeferredCalls(KvInterpreterState *interp) KV_NOEXCEPT {
    _KvMutex_LockFast(&interp->deferred_mutex, 0);
    bool idle = interp->deferred_head == nullptr;
    if (idle) interp->deferred_closed = 1;
    KvMutex_Unlock(&interp->deferred_mutex);
    return idle ? 1 : 0;
}

KV_EXPORT void _KvEval_RunDeferredCalls(KvInterpreterState *interp) KV_NOEXCEPT { kv::runDeferredCalls(interp); }

KV_EXPORT void _KvEval_FinishDeferredCalls(KvInterpreterState *interp) KV_NOEXCEPT {
    do {
        kv::runDeferredCalls(interp);
    } while (!_KvEval_CloseDeferredCalls(interp));
}

KV_EXPORT int _KvEval_PendingCallsQueued(KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate->interp->deferred_count.load() > 0) return 1;
    KvPendingCallRing *ring = __atomic_load_n(&tstate->interp->pending_calls, __ATOMIC_ACQUIRE);
    if (ring && ring->count.load() > 0) return 1;
    return kv::isMainThreadOfMainInterp(tstate) && kv::mainThreadRing.count.load() > 0;
}

}  // extern "C"

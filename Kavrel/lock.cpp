// Kavrel/lock.cpp: one-byte mutexes, events and once-flags, the recursive and the
// reader-writer mutex, all parking contended threads in the parking lot.
// Invariant: every state change is one atomic operation on the lock's own storage; the
// parked bit is set only while some thread is (about to be) parked on the address, and the
// parking lot's expected-value check orders it against the wake-ups.

#include "internal/lock.h"

#include "Kavrel.h"
#include "internal/kvtime.h"
#include "internal/parking_lot.h"
#include "internal/state.h"
#include "internal/thread.h"

namespace kv {
namespace {

// A waiter that has waited this long is handed the mutex directly at the next unlock, so
// a stream of newcomers cannot starve it.
constexpr KvTime_t kTimeToBeFairNs = 1000000;

// Lives on the waiting thread's stack in _KvMutex_LockTimed and is passed to the parking lot, so
// the unlocking thread can read the deadline and write the outcome before the waiter wakes.
struct MutexWaiter {
    KvTime_t timeToBeFair;
    // Nonzero when the unlocker left the locked bit set on this waiter's behalf; the waiter then
    // owns the mutex without touching the byte.
    int handedOff;
};

// Relaxed is enough because the value serves as a first guess: the acquire ordering comes from the
// compare-and-swap that follows.
uint8_t load(const uint8_t *p) noexcept { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// A strong exchange, so a failure means the byte really differed. On failure *expected receives
// the current value, and the retry loops rely on that instead of loading again.
bool cas(uint8_t *p, uint8_t *expected, uint8_t desired) noexcept {
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Reads as 0 when the clock fails, so callers need no error path.
KvTime_t monotonicNow() noexcept {
    KvTime_t now = 0;
    if (KvTime_MonotonicRaw(&now) < 0) return 0;
    return now;
}

// A negative result makes _KvMutex_LockTimed give up with KvLock_INTR.
int runPendingAfterInterrupt() noexcept { return Kv_MakePendingCalls(); }

bool runtimeFinalizing() noexcept { return _KvRuntime.finalizing.load(std::memory_order_acquire) != nullptr; }

// Unlocking a mutex that is not locked ends the process here; _KvMutex_TryUnlock runs the same
// loop but returns -1 instead.
void unlockMutexBits(KvMutex *m) noexcept {
    uint8_t v = load(&m->_bits);
    for (;;) {
        if ((v & _Kv_LOCKED) == 0) _Kv_FatalErrorFunc("KvMutex_Unlock", "unlocking mutex that is not locked");
        if (v & _Kv_HAS_PARKED) {
            // With waiters the byte is not written here: _KvMutex_UnparkCallback stores the new
            // state, since only it learns which waiter was picked and whether more remain.
            _KvParkingLot_Unpark(&m->_bits, _KvMutex_UnparkCallback, m);
            return;
        }
        if (cas(&m->_bits, &v, _Kv_UNLOCKED)) return;
    }
}

}  // namespace
}  // namespace kv

extern "C" {

// A timeout of 0 tries once, a negative one waits without limit, and a positive one is a span in
// nanoseconds. The first exchange keeps a parked bit that is already set, so waiters left in the
// queue are not forgotten by the next unlock.
int _KvMutex_LockTimed(KvMutex *m, KvTime_t timeout, int32_t flags) KV_NOEXCEPT {
    uint8_t v = kv::load(&m->_bits);
    if ((v & _Kv_LOCKED) == 0 && kv::cas(&m->_bits, &v, v | _Kv_LOCKED)) return KvLock_ACQUIRED;
    if (timeout == 0) return KvLock_FAILURE;

    KvTime_t now = kv::monotonicNow();
    // The deadline is fixed once, so wake-ups that do not yield the lock cannot stretch the total
    // wait.
    KvTime_t endtime = timeout > 0 ? _KvTime_Add(now, timeout) : 0;
    kv::MutexWaiter entry{now + kv::kTimeToBeFairNs, 0};
    v = kv::load(&m->_bits);
    for (;;) {
        if ((v & _Kv_LOCKED) == 0) {
            if (kv::cas(&m->_bits, &v, v | _Kv_LOCKED)) return KvLock_ACQUIRED;
            continue;
        }
        // Reached with 0 after the remaining time has run out below; the check sits after the
        // attempt to take a free lock, so an expired waiter still gets one last try.
        if (timeout == 0) return KvLock_FAILURE;
        if ((flags & _KvLock_FAIL_IF_FINALIZING) && kv::runtimeFinalizing()) {
            // An exception can be set only on an attached thread state; without one the caller
            // sees just KvLock_FAILURE.
            if (_KvThreadState_GET())
                KvErr_SetString(KvExc_KavrelFinalizationError, "cannot acquire lock at interpreter finalization");
            return KvLock_FAILURE;
        }
        // newv must equal the byte as it stands when the thread parks. If another thread changes
        // the byte first, the park does not sleep and the loop looks again.
        uint8_t newv = v;
        if ((v & _Kv_HAS_PARKED) == 0) {
            newv = v | _Kv_HAS_PARKED;
            if (!kv::cas(&m->_bits, &v, newv)) continue;
        }
        int ret = _KvParkingLot_Park(&m->_bits, &newv, sizeof newv, timeout, &entry, flags & _KvLock_DETACH);
        if (ret == kKvParkOk) {
            // Without a hand-off the wake-up is just a hint: the mutex was released, a newcomer
            // may have taken it, and this thread competes again from the top.
            if (entry.handedOff) return KvLock_ACQUIRED;
        } else if (ret == kKvParkTimeout) {
            return KvLock_FAILURE;
        } else if (ret == kKvParkIntr) {
            // With signal handling on, pending calls run and the wait goes on unless one fails.
            // With neither flag set an interrupt is ignored and the thread parks again.
            if (flags & _KvLock_HANDLE_SIGNALS) {
                if (kv::runPendingAfterInterrupt() < 0) return KvLock_INTR;
            } else if (flags & _KvLock_FAIL_IF_INTERRUPTED) {
                return KvLock_INTR;
            }
        }
        if (timeout > 0) {
            // Clamped at 0 because a negative timeout would mean waiting forever.
            KvTime_t left = endtime - kv::monotonicNow();
            timeout = left > 0 ? left : 0;
        }
        v = kv::load(&m->_bits);
    }
}

void _KvMutex_LockSlow(KvMutex *m) KV_NOEXCEPT { (void)_KvMutex_LockTimed(m, -1, _KvLock_DETACH); }

// Computes the whole next state of the byte. A waiter past its fairness deadline gets the mutex
// with the locked bit still set; otherwise the bit is cleared and the woken thread must compete.
// The parked bit survives only if more waiters remain. With no waiter found (park_arg null) the
// byte becomes 0.
void _KvMutex_UnparkCallback(void *arg, void *park_arg, int has_more_waiters) KV_NOEXCEPT {
    auto *m = static_cast<KvMutex *>(arg);
    uint8_t v = 0;
    if (park_arg) {
        auto *entry = static_cast<kv::MutexWaiter *>(park_arg);
        bool handOff = entry->timeToBeFair < kv::monotonicNow();
        entry->handedOff = handOff ? 1 : 0;
        v = static_cast<uint8_t>((handOff ? _Kv_LOCKED : 0) | (has_more_waiters ? _Kv_HAS_PARKED : 0));
    }
    __atomic_exchange_n(&m->_bits, v, __ATOMIC_ACQ_REL);
}

void _KvMutex_UnlockSlow(KvMutex *m) KV_NOEXCEPT { kv::unlockMutexBits(m); }

// Like the plain unlock, but an unlocked mutex gives -1 and leaves the byte alone.
int _KvMutex_TryUnlock(KvMutex *m) KV_NOEXCEPT {
    uint8_t v = kv::load(&m->_bits);
    for (;;) {
        if ((v & _Kv_LOCKED) == 0) return -1;
        if (v & _Kv_HAS_PARKED) {
            _KvParkingLot_Unpark(&m->_bits, _KvMutex_UnparkCallback, m);
            return 0;
        }
        if (kv::cas(&m->_bits, &v, _Kv_UNLOCKED)) return 0;
    }
}

void KvMutex_Lock(KvMutex *m) KV_NOEXCEPT { _KvMutex_LockFast(m, _KvLock_DETACH); }

void KvMutex_Unlock(KvMutex *m) KV_NOEXCEPT {
    uint8_t expected = _Kv_LOCKED;
    // The fast path matches the locked bit alone; a set parked bit or an unlocked byte makes the
    // exchange fail and goes to the loop that tells them apart.
    if (!kv::cas(&m->_bits, &expected, _Kv_UNLOCKED)) kv::unlockMutexBits(m);
}

// A snapshot: the answer may be out of date by the time the caller uses it.
int KvMutex_IsLocked(KvMutex *m) KV_NOEXCEPT { return (kv::load(&m->_bits) & _Kv_LOCKED) != 0; }

// The byte holds 0 while unset, 1 once set, and 2 while unset with possible waiters. The acquire
// load pairs with the exchange in _KvEvent_Notify, so what was written before the notify is
// visible here.
int _KvEvent_IsSet(KvEvent *e) KV_NOEXCEPT { return __atomic_load_n(&e->v, __ATOMIC_ACQUIRE) == 1; }

void _KvEvent_Notify(KvEvent *e) KV_NOEXCEPT {
    uint8_t old = __atomic_exchange_n(&e->v, uint8_t{1}, __ATOMIC_ACQ_REL);
    // Waiters move the byte to 2 before they park, so an old value of 0 or 1 needs no wake-up
    // call.
    if (old >= 2) _KvParkingLot_UnparkAll(&e->v);
}

void KvEvent_Wait(KvEvent *e) KV_NOEXCEPT {
    for (;;) {
        uint8_t v = __atomic_load_n(&e->v, __ATOMIC_ACQUIRE);
        if (v == 1) return;
        // A failed exchange means the byte became 1, which ends the wait, or another waiter
        // already set it to 2, which the next turn handles.
        if (v == 0 && !kv::cas(&e->v, &v, 2)) {
            if (v == 1) return;
            continue;
        }
        uint8_t expected = 2;
        _KvParkingLot_Park(&e->v, &expected, 1, -1, nullptr, 1);
        if (__atomic_load_n(&e->v, __ATOMIC_ACQUIRE) == 1) return;
    }
}

// Parks at most once, so it returns 0 if the wait ends for whatever reason before the event is
// set. A caller that needs the full time must call again.
int KvEvent_WaitTimed(KvEvent *e, int64_t timeout_ns, int detach) KV_NOEXCEPT {
    for (;;) {
        uint8_t v = __atomic_load_n(&e->v, __ATOMIC_ACQUIRE);
        if (v == 1) return 1;
        if (v == 0 && !kv::cas(&e->v, &v, 2)) continue;
        uint8_t expected = 2;
        _KvParkingLot_Park(&e->v, &expected, 1, timeout_ns, nullptr, detach);
        return __atomic_load_n(&e->v, __ATOMIC_ACQUIRE) == 1;
    }
}

// The thread that moves the flag from unlocked to locked runs fn; the others park. Since they
// re-read the flag on waking, a failed run lets one of them run its own fn instead of inheriting
// the failure.
int _KvOnceFlag_CallOnceSlow(_KvOnceFlag *flag, _KvOnceFn *fn, void *arg) KV_NOEXCEPT {
    uint8_t v = __atomic_load_n(&flag->v, __ATOMIC_ACQUIRE);
    for (;;) {
        if (v == _Kv_UNLOCKED) {
            if (!kv::cas(&flag->v, &v, _Kv_LOCKED)) continue;
            int res = fn(arg);
            if (res != 0 && res != -1) _Kv_FatalErrorFunc("unlock_once", "invalid result from _KvOnceFlag_CallOnce");
            // A failed run leaves the flag unset, so that the next caller tries again.
            uint8_t after = res == 0 ? _Kv_ONCE_INITIALIZED : _Kv_UNLOCKED;
            // The exchange also clears the parked bit, so every parked thread has to be woken now;
            // nothing would record them afterwards.
            uint8_t old = __atomic_exchange_n(&flag->v, after, __ATOMIC_ACQ_REL);
            if (old & _Kv_HAS_PARKED) _KvParkingLot_UnparkAll(&flag->v);
            return res;
        }
        if (v == _Kv_ONCE_INITIALIZED) return 0;
        uint8_t newv = v | _Kv_HAS_PARKED;
        if (!(v & _Kv_HAS_PARKED) && !kv::cas(&flag->v, &v, newv)) continue;
        _KvParkingLot_Park(&flag->v, &newv, 1, -1, nullptr, 1);
        v = __atomic_load_n(&flag->v, __ATOMIC_ACQUIRE);
    }
}

int _KvRecursiveMutex_IsLockedByCurrentThread(_KvRecursiveMutex *m) KV_NOEXCEPT {
    // A relaxed load suffices: the field can equal the caller's id only if the caller itself
    // stored it, and other threads' values merely compare unequal.
    return __atomic_load_n(&m->thread, __ATOMIC_RELAXED) == _KvThread_CurrentId();
}

// level counts the extra acquisitions beyond the first: three nested locks leave it at 2, and the
// third release frees the mutex. It needs no atomics because only the owner touches it.
int _KvRecursiveMutex_LockTimed(_KvRecursiveMutex *m, KvTime_t timeout_ns, int32_t flags) KV_NOEXCEPT {
    uint64_t me = _KvThread_CurrentId();
    if (__atomic_load_n(&m->thread, __ATOMIC_RELAXED) == me) {
        m->level++;
        return KvLock_ACQUIRED;
    }
    int r = _KvMutex_LockTimed(&m->mutex, timeout_ns, flags);
    if (r == KvLock_ACQUIRED) {
        __atomic_store_n(&m->thread, me, __ATOMIC_RELAXED);
        m->level = 0;
    }
    return r;
}

void _KvRecursiveMutex_Lock(_KvRecursiveMutex *m) KV_NOEXCEPT {
    (void)_KvRecursiveMutex_LockTimed(m, -1, _KvLock_DETACH);
}

int _KvRecursiveMutex_TryRelease(_KvRecursiveMutex *m) KV_NOEXCEPT {
    if (__atomic_load_n(&m->thread, __ATOMIC_RELAXED) != _KvThread_CurrentId()) return -1;
    if (m->level > 0) {
        m->level--;
        return 0;
    }
    // The owner must be cleared before the mutex is released; afterwards the store could wipe out
    // the id of the next owner.
    __atomic_store_n(&m->thread, uint64_t{0}, __ATOMIC_RELAXED);
    KvMutex_Unlock(&m->mutex);
    return 0;
}

void _KvRecursiveMutex_Unlock(_KvRecursiveMutex *m) KV_NOEXCEPT {
    if (_KvRecursiveMutex_TryRelease(m) < 0)
        _Kv_FatalErrorFunc("_KvRecursiveMutex_Unlock",
                           "unlocking a recursive mutex that is not owned by the current thread");
}

// In bits, bit 0 marks a writer, bit 1 parked threads, and the rest counts readers in steps of 4:
// three readers and a waiting writer give 3 * 4 + 2 = 14. A thread that already holds a read lock
// must not take another, since it would park behind a writer that waits for it.
void _KvRWMutex_RLock(_KvRWMutex *rw) KV_NOEXCEPT {
    uintptr_t bits = __atomic_load_n(&rw->bits, __ATOMIC_RELAXED);
    for (;;) {
        if (bits & 1) {
            uintptr_t want = bits | 2;
            if (!(bits & 2) && !__atomic_compare_exchange_n(&rw->bits, &bits, want, false, __ATOMIC_ACQ_REL,
                                                            __ATOMIC_RELAXED))
                continue;
            _KvParkingLot_Park(&rw->bits, &want, sizeof want, -1, nullptr, 1);
        } else if (bits & 2) {
            // Parked threads (a writer among them) go first: no overtaking.
            uintptr_t want = bits;
            _KvParkingLot_Park(&rw->bits, &want, sizeof want, -1, nullptr, 1);
        } else if (__atomic_compare_exchange_n(&rw->bits, &bits, bits + 4, false, __ATOMIC_ACQ_REL,
                                               __ATOMIC_RELAXED)) {
            return;
        } else {
            continue;
        }
        bits = __atomic_load_n(&rw->bits, __ATOMIC_RELAXED);
    }
}

void _KvRWMutex_RUnlock(_KvRWMutex *rw) KV_NOEXCEPT {
    uintptr_t after = __atomic_sub_fetch(&rw->bits, uintptr_t{4}, __ATOMIC_ACQ_REL);
    // after < 4 means no readers are left; from 14, the third release leaves 2, so the parked
    // threads are woken.
    if (after < 4 && (after & 2)) {
        // The last reader. The parked bit stays: woken readers park again behind it, so a
        // woken writer takes the lock first; its unlock clears the bit and wakes the rest.
        _KvParkingLot_UnparkAll(&rw->bits);
    }
}

void _KvRWMutex_Lock(_KvRWMutex *rw) KV_NOEXCEPT {
    uintptr_t bits = __atomic_load_n(&rw->bits, __ATOMIC_RELAXED);
    for (;;) {
        // Masking out bit 1 leaves the writer bit and the reader count, so a word of 2 (threads
        // parked, nobody holding) can be taken and becomes 3.
        if (bits & ~uintptr_t{2}) {
            uintptr_t want = bits | 2;
            if (!(bits & 2) && !__atomic_compare_exchange_n(&rw->bits, &bits, want, false, __ATOMIC_ACQ_REL,
                                                            __ATOMIC_RELAXED))
                continue;
            _KvParkingLot_Park(&rw->bits, &want, sizeof want, -1, nullptr, 1);
            bits = __atomic_load_n(&rw->bits, __ATOMIC_RELAXED);
        } else if (__atomic_compare_exchange_n(&rw->bits, &bits, bits | 1, false, __ATOMIC_ACQ_REL,
                                               __ATOMIC_RELAXED)) {
            return;
        }
    }
}

void _KvRWMutex_Unlock(_KvRWMutex *rw) KV_NOEXCEPT {
    // Storing 0 drops the parked bit with the writer bit, so all parked threads must be woken to
    // compete again.
    uintptr_t old = __atomic_exchange_n(&rw->bits, uintptr_t{0}, __ATOMIC_ACQ_REL);
    if (old & 2) _KvParkingLot_UnparkAll(&rw->bits);
}

// Critical sections guard nothing in a build with an interpreter lock.
void KvCriticalSection_Begin(KvCriticalSection *, void *) KV_NOEXCEPT {}
void KvCriticalSection_BeginMutex(KvCriticalSection *, KvMutex *) KV_NOEXCEPT {}
void KvCriticalSection_End(KvCriticalSection *) KV_NOEXCEPT {}
void KvCriticalSection2_Begin(KvCriticalSection2 *, void *, void *) KV_NOEXCEPT {}
void KvCriticalSection2_BeginMutex(KvCriticalSection2 *, KvMutex *, KvMutex *) KV_NOEXCEPT {}
void KvCriticalSection2_End(KvCriticalSection2 *) KV_NOEXCEPT {}
KV_EXPORT void _KvCriticalSection_BeginSlow(KvCriticalSection *, KvMutex *) KV_NOEXCEPT {}
KV_EXPORT void _KvCriticalSection2_BeginSlow(KvCriticalSection2 *, KvMutex *, KvMutex *, int) KV_NOEXCEPT {}
KV_EXPORT void _KvCriticalSection_SuspendAll(KvThreadState *) KV_NOEXCEPT {}
KV_EXPORT void _KvCriticalSection_Resume(KvThreadState *) KV_NOEXCEPT {}

}  // extern "C"

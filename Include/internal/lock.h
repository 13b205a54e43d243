// Include/internal/lock.h: the slow paths and flags of KvMutex, and the once-flag,
// recursive and reader-writer mutexes built on the parking lot.
#pragma once

#include <cstdint>

#include "kvthread.h"

/// Flags of _KvMutex_LockTimed.
enum _KvLockFlags : int32_t {
    _Kv_LOCK_DONT_DETACH = 0,
    _KvLock_DETACH = 0x1,
    _KvLock_HANDLE_SIGNALS = 0x2,
    _KvLock_FAIL_IF_INTERRUPTED = 0x4,
    _KvLock_FAIL_IF_FINALIZING = 0x8,
};

/// Results of the timed locks.
enum KvLockStatus : int32_t { KvLock_FAILURE = 0, KvLock_ACQUIRED = 1, KvLock_INTR = 2 };

inline constexpr uint8_t _Kv_UNLOCKED = 0, _Kv_LOCKED = 1, _Kv_HAS_PARKED = 2, _Kv_ONCE_INITIALIZED = 4;

struct _KvOnceFlag {
    uint8_t v;
};

struct _KvRecursiveMutex {
    KvMutex mutex;
    uint64_t thread;          // owning OS thread id, 0 when free
    int64_t level;            // acquisitions beyond the first
};

struct _KvRWMutex {
    uintptr_t bits;
};

KV_BEGIN_DECLS

KV_EXPORT int _KvMutex_LockTimed(KvMutex *m, KvTime_t timeout_ns, int32_t flags) KV_NOEXCEPT;
KV_EXPORT void _KvMutex_LockSlow(KvMutex *m) KV_NOEXCEPT;
KV_EXPORT void _KvMutex_UnlockSlow(KvMutex *m) KV_NOEXCEPT;
/// 0, or -1 when the mutex was not locked (nothing reported).
KV_EXPORT int _KvMutex_TryUnlock(KvMutex *m) KV_NOEXCEPT;
KV_EXPORT int _KvEvent_IsSet(KvEvent *e) KV_NOEXCEPT;
KV_EXPORT void _KvEvent_Notify(KvEvent *e) KV_NOEXCEPT;
typedef int _KvOnceFn(void *arg);
KV_EXPORT int _KvOnceFlag_CallOnceSlow(_KvOnceFlag *flag, _KvOnceFn *fn, void *arg) KV_NOEXCEPT;
KV_EXPORT void _KvRecursiveMutex_Lock(_KvRecursiveMutex *m) KV_NOEXCEPT;
/// Same as _KvRecursiveMutex_Lock with a timeout and flags; 1, 0 or 2.
KV_EXPORT int _KvRecursiveMutex_LockTimed(_KvRecursiveMutex *m, KvTime_t timeout_ns, int32_t flags) KV_NOEXCEPT;
KV_EXPORT void _KvRecursiveMutex_Unlock(_KvRecursiveMutex *m) KV_NOEXCEPT;
KV_EXPORT int _KvRecursiveMutex_TryRelease(_KvRecursiveMutex *m) KV_NOEXCEPT;
KV_EXPORT int _KvRecursiveMutex_IsLockedByCurrentThread(_KvRecursiveMutex *m) KV_NOEXCEPT;
KV_EXPORT void _KvRWMutex_RLock(_KvRWMutex *rw) KV_NOEXCEPT;
KV_EXPORT void _KvRWMutex_RUnlock(_KvRWMutex *rw) KV_NOEXCEPT;
KV_EXPORT void _KvRWMutex_Lock(_KvRWMutex *rw) KV_NOEXCEPT;
KV_EXPORT void _KvRWMutex_Unlock(_KvRWMutex *rw) KV_NOEXCEPT;
KV_EXPORT void _KvMutex_UnparkCallback(void *mutex, void *wait_entry, int has_more_waiters) KV_NOEXCEPT;

KV_END_DECLS

/// The uncontended path inline: one compare-exchange.
inline void _KvMutex_LockFast(KvMutex *m, int32_t flags) noexcept {
    uint8_t expected = 0;
    if (!__atomic_compare_exchange_n(&m->_bits, &expected, _Kv_LOCKED, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        (void)_KvMutex_LockTimed(m, -1, flags);
}

inline int _KvOnceFlag_CallOnce(_KvOnceFlag *flag, _KvOnceFn *fn, void *arg) noexcept {
    if (__atomic_load_n(&flag->v, __ATOMIC_ACQUIRE) == _Kv_ONCE_INITIALIZED) return 0;
    return _KvOnceFlag_CallOnceSlow(flag, fn, arg);
}

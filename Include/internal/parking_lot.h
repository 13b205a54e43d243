// Include/internal/parking_lot.h: sleeping on behalf of a memory address, and the
// semaphores and raw mutexes under it. Nothing here allocates.
#pragma once

#include <cstdint>

#include "kvthread.h"

/// Results of a park.
inline constexpr int kKvParkOk = 0, kKvParkAgain = -1, kKvParkTimeout = -2, kKvParkIntr = -3;

/// A counting semaphore (at most 10) a single wait uses.
struct _KvSemaphore {
    void *handle;
};

/// Word-sized mutex for the parking lot's own buckets: bit 0x1 locked, the rest points at
/// the newest waiter record (on its waiter's stack).
struct _KvRawMutex {
    uintptr_t v;
};

KV_BEGIN_DECLS

KV_EXPORT int _KvParkingLot_Park(const void *address, const void *expected, size_t size, KvTime_t timeout_ns,
                                 void *park_arg, int detach) KV_NOEXCEPT;
/// The callback runs under the bucket lock and must not block.
typedef void _KvUnparkFn(void *arg, void *park_arg, int has_more_waiters);
KV_EXPORT void _KvParkingLot_Unpark(const void *address, _KvUnparkFn *fn, void *arg) KV_NOEXCEPT;
KV_EXPORT void _KvParkingLot_UnparkAll(const void *address) KV_NOEXCEPT;
KV_EXPORT void _KvParkingLot_AfterFork(void) KV_NOEXCEPT;

KV_EXPORT void _KvSemaphore_Init(_KvSemaphore *s) KV_NOEXCEPT;
KV_EXPORT void _KvSemaphore_Destroy(_KvSemaphore *s) KV_NOEXCEPT;
KV_EXPORT int _KvSemaphore_Wait(_KvSemaphore *s, KvTime_t timeout_ns) KV_NOEXCEPT;
KV_EXPORT void _KvSemaphore_Wakeup(_KvSemaphore *s) KV_NOEXCEPT;

KV_EXPORT void _KvRawMutex_LockContended(_KvRawMutex *m) KV_NOEXCEPT;
KV_EXPORT void _KvRawMutex_UnlockSlow(_KvRawMutex *m) KV_NOEXCEPT;

KV_END_DECLS

inline void _KvRawMutex_Lock(_KvRawMutex *m) noexcept {
    uintptr_t expected = 0;
    if (!__atomic_compare_exchange_n(&m->v, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        _KvRawMutex_LockContended(m);
}

inline void _KvRawMutex_Unlock(_KvRawMutex *m) noexcept {
    uintptr_t expected = 1;
    if (!__atomic_compare_exchange_n(&m->v, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        _KvRawMutex_UnlockSlow(m);
}

/* Include/kvlock.h: one-byte mutexes and events of the native interface.
   Both are zero-initialised and never destroyed; a contended waiter sleeps in the parking
   lot instead of spinning. */
#ifndef KV_KVLOCK_H
#define KV_KVLOCK_H

#ifdef Kv_LIMITED_INTERFACE
#  error "kvlock.h is not part of the limited interface"
#endif

#include "kvport.h"

KV_BEGIN_DECLS

/* Bit 0x1 locked, bit 0x2 some thread is parked on it. */
typedef struct KvMutex {
    uint8_t _bits;
} KvMutex;

/* 0 not set, 1 set, 2 not set and some thread is parked on it. */
typedef struct KvEvent {
    uint8_t v;
} KvEvent;

/* Waits without limit; the thread state is detached (GIL released) while parked. */
KV_EXPORT void KvMutex_Lock(KvMutex *m) KV_NOEXCEPT;
/* Releasing a free mutex is a fatal error. */
KV_EXPORT void KvMutex_Unlock(KvMutex *m) KV_NOEXCEPT;
KV_EXPORT int KvMutex_IsLocked(KvMutex *m) KV_NOEXCEPT;

KV_EXPORT void KvEvent_Wait(KvEvent *e) KV_NOEXCEPT;
/* Timeout in nanoseconds (negative: no limit); 1 when the event is set. */
KV_EXPORT int KvEvent_WaitTimed(KvEvent *e, int64_t timeout_ns, int detach) KV_NOEXCEPT;

/* Critical sections: exported for extensions, empty in this build. */
typedef struct KvCriticalSection {
    uintptr_t _prev;
    KvMutex *_mutex;
} KvCriticalSection;
typedef struct KvCriticalSection2 {
    KvCriticalSection _base;
    KvMutex *_mutex2;
} KvCriticalSection2;
KV_EXPORT void KvCriticalSection_Begin(KvCriticalSection *c, void *op) KV_NOEXCEPT;
KV_EXPORT void KvCriticalSection_BeginMutex(KvCriticalSection *c, KvMutex *m) KV_NOEXCEPT;
KV_EXPORT void KvCriticalSection_End(KvCriticalSection *c) KV_NOEXCEPT;
KV_EXPORT void KvCriticalSection2_Begin(KvCriticalSection2 *c, void *a, void *b) KV_NOEXCEPT;
KV_EXPORT void KvCriticalSection2_BeginMutex(KvCriticalSection2 *c, KvMutex *m1, KvMutex *m2) KV_NOEXCEPT;
KV_EXPORT void KvCriticalSection2_End(KvCriticalSection2 *c) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_KVLOCK_H */

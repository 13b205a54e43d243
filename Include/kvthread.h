/* Include/kvthread.h: native threads, thread-specific storage, the simple thread lock,
   the interpreter lock (GIL) and the ways native code gets a thread state, and the
   runtime's clocks.
   Functions marked "GIL" need an attached thread state; the others may be called from any
   thread at any time. */
#ifndef KV_KVTHREAD_H
#define KV_KVTHREAD_H

#include "object.h"
#ifndef Kv_LIMITED_INTERFACE
#include "kvlock.h"
#endif
#include "kvstate.h"

KV_BEGIN_DECLS

/* ---- native threads ---- */

typedef void *KvThreadLock;            /* a KvMutex byte of its own */
typedef uint64_t KvThreadHandleOS;     /* joinable handle of an OS thread */

#ifndef Kv_LIMITED_INTERFACE
#define KV_LOCK_FAILURE 0
#define KV_LOCK_ACQUIRED 1
#define KV_LOCK_INTR 2

/* Largest timeout of KvThread_acquire_lock_timed, microseconds. */
#define KV_TIMEOUT_MAX_US INT64_C(4294967294000)
#endif

KV_EXPORT void KvThread_init_thread(void) KV_NOEXCEPT;
/* 0 and the new thread's id and handle, or -1 (nothing raised). */
KV_EXPORT int KvThread_start_joinable_thread(void (*func)(void *), void *arg, uint64_t *ident,
                                             KvThreadHandleOS *handle) KV_NOEXCEPT;
/* The id, or (uint32_t)-1 when the thread could not be started. */
KV_EXPORT Kv_ulong KvThread_start_new_thread(void (*func)(void *), void *arg) KV_NOEXCEPT;
/* 0 when the wait saw the thread end, else 1; the handle is gone either way. */
KV_EXPORT int KvThread_join_thread(KvThreadHandleOS handle) KV_NOEXCEPT;
KV_EXPORT int KvThread_detach_thread(KvThreadHandleOS handle) KV_NOEXCEPT;
KV_EXPORT Kv_ulong KvThread_get_thread_ident(void) KV_NOEXCEPT;
KV_EXPORT uint64_t KvThread_get_thread_ident_ex(void) KV_NOEXCEPT;
KV_EXPORT Kv_ulong KvThread_get_thread_native_id(void) KV_NOEXCEPT;
KV_EXPORT void KvThread_exit_thread(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* For threads that must never run again (their interpreter is gone). */
KV_EXPORT void _KvThread_HangForever(void) KV_NOEXCEPT;
#endif

/* First-generation keys: a TLS index, -1 when none is free. */
KV_EXPORT int KvThread_create_key(void) KV_NOEXCEPT;
KV_EXPORT void KvThread_delete_key(int key) KV_NOEXCEPT;
KV_EXPORT int KvThread_set_key_value(int key, void *value) KV_NOEXCEPT;
KV_EXPORT void *KvThread_get_key_value(int key) KV_NOEXCEPT;
KV_EXPORT void KvThread_delete_key_value(int key) KV_NOEXCEPT;
KV_EXPORT void KvThread_ReInitTLS(void) KV_NOEXCEPT;

/* Second-generation keys; a static key starts as KV_tss_NEEDS_INIT. */
typedef struct KvThreadTssKey {
    int32_t _is_initialized;
    uint32_t _key;
} KvThreadTssKey;
#ifndef Kv_LIMITED_INTERFACE
#define KV_tss_NEEDS_INIT {0, 0}
#endif
KV_EXPORT KvThreadTssKey *KvThread_tss_alloc(void) KV_NOEXCEPT;
KV_EXPORT void KvThread_tss_free(KvThreadTssKey *key) KV_NOEXCEPT;
KV_EXPORT int KvThread_tss_is_created(KvThreadTssKey *key) KV_NOEXCEPT;
KV_EXPORT int KvThread_tss_create(KvThreadTssKey *key) KV_NOEXCEPT;
KV_EXPORT void KvThread_tss_delete(KvThreadTssKey *key) KV_NOEXCEPT;
KV_EXPORT int KvThread_tss_set(KvThreadTssKey *key, void *value) KV_NOEXCEPT;
KV_EXPORT void *KvThread_tss_get(KvThreadTssKey *key) KV_NOEXCEPT;

/* The simple lock: never releases the GIL itself. */
KV_EXPORT KvThreadLock KvThread_allocate_lock(void) KV_NOEXCEPT;
KV_EXPORT void KvThread_free_lock(KvThreadLock lock) KV_NOEXCEPT;
/* waitflag non-zero: wait without limit; 0: try once. 1 acquired, 0 not. */
KV_EXPORT int KvThread_acquire_lock(KvThreadLock lock, int waitflag) KV_NOEXCEPT;
/* Microseconds (negative: no limit) -> KV_LOCK_ACQUIRED, KV_LOCK_FAILURE or KV_LOCK_INTR. */
KV_EXPORT int KvThread_acquire_lock_timed(KvThreadLock lock, int64_t microseconds, int intr_flag) KV_NOEXCEPT;
KV_EXPORT void KvThread_release_lock(KvThreadLock lock) KV_NOEXCEPT;

/* GIL: stack size of the current interpreter's new threads (0 = system default). */
KV_EXPORT size_t KvThread_get_stacksize(void) KV_NOEXCEPT;
KV_EXPORT int KvThread_set_stacksize(size_t size) KV_NOEXCEPT;
/* GIL: a Kavrel timeout argument (seconds, None or null) as nanoseconds. */
KV_EXPORT int KvThread_ParseTimeoutArg(KvObject *arg, int blocking, int64_t *timeout_ns) KV_NOEXCEPT;
/* GIL: waits with the GIL released, running signal handlers and pending calls when woken
   by an interrupt. */
KV_EXPORT int KvThread_acquire_lock_timed_with_retries(KvThreadLock lock, int64_t timeout_ns) KV_NOEXCEPT;
/* GIL: sys.thread_info. */
KV_EXPORT KvObject *KvThread_GetInfo(void) KV_NOEXCEPT;

/* ---- the interpreter lock ---- */

/* GIL: drops the lock and returns the detached thread state. */
KV_EXPORT KvThreadState *KvEval_SaveThread(void) KV_NOEXCEPT;
/* Takes the lock back and makes tstate current; keeps the last-error value. */
KV_EXPORT void KvEval_RestoreThread(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void KvEval_AcquireThread(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void KvEval_ReleaseThread(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void KvEval_AcquireLock(void) KV_NOEXCEPT;
KV_EXPORT void KvEval_ReleaseLock(void) KV_NOEXCEPT;
KV_EXPORT void KvEval_InitThreads(void) KV_NOEXCEPT;
KV_EXPORT int KvEval_ThreadsInitialized(void) KV_NOEXCEPT;

#define Kv_BEGIN_ALLOW_THREADS { KvThreadState *_kv_save = KvEval_SaveThread();
#define Kv_END_ALLOW_THREADS KvEval_RestoreThread(_kv_save); }

/* Pending calls: run by a thread that holds the lock at its next safe point. */
KV_EXPORT int Kv_AddPendingCall(int (*func)(void *), void *arg) KV_NOEXCEPT;
KV_EXPORT int Kv_MakePendingCalls(void) KV_NOEXCEPT;
/* GIL: schedules exc (null: cancels) in the thread with that id; the number changed. */
KV_EXPORT int KvThreadState_SetAsyncExc(Kv_ulong id, KvObject *exc) KV_NOEXCEPT;

/* ---- getting a thread state from native code ---- */

typedef enum { KvGILState_LOCKED = 0, KvGILState_UNLOCKED = 1 } KvGILState_STATE;
/* Any thread, main interpreter: attaches this thread's GIL-state thread state, creating it
   on first use. Pair every Ensure with one Release. */
KV_EXPORT KvGILState_STATE KvGILState_Ensure(void) KV_NOEXCEPT;
KV_EXPORT void KvGILState_Release(KvGILState_STATE state) KV_NOEXCEPT;
KV_EXPORT KvThreadState *KvGILState_GetThisThreadState(void) KV_NOEXCEPT;
KV_EXPORT int KvGILState_Check(void) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
typedef struct KvInterpreterGuard KvInterpreterGuard;
typedef struct KvInterpreterView KvInterpreterView;
/* A guard keeps its interpreter from finalising until closed. */
KV_EXPORT KvInterpreterGuard *KvInterpreterGuard_FromCurrent(void) KV_NOEXCEPT;
KV_EXPORT KvInterpreterGuard *KvInterpreterGuard_FromView(KvInterpreterView *view) KV_NOEXCEPT;
KV_EXPORT void KvInterpreterGuard_Close(KvInterpreterGuard *guard) KV_NOEXCEPT;
/* A view names an interpreter by id and keeps nothing alive. */
KV_EXPORT KvInterpreterView *KvInterpreterView_FromCurrent(void) KV_NOEXCEPT;
KV_EXPORT KvInterpreterView *KvInterpreterView_FromMain(void) KV_NOEXCEPT;
KV_EXPORT void KvInterpreterView_Close(KvInterpreterView *view) KV_NOEXCEPT;
/* The previous thread state (or a marker for none) to hand to KvThreadState_Release;
   null when no thread state could be made. */
KV_EXPORT KvThreadState *KvThreadState_Ensure(KvInterpreterGuard *guard) KV_NOEXCEPT;
KV_EXPORT KvThreadState *KvThreadState_EnsureFromView(KvInterpreterView *view) KV_NOEXCEPT;
KV_EXPORT void KvThreadState_Release(KvThreadState *old) KV_NOEXCEPT;

/* ---- clocks: signed 64-bit nanoseconds ---- */

typedef int64_t KvTime_t;
#define KvTime_MIN INT64_MIN
#define KvTime_MAX INT64_MAX
KV_EXPORT double KvTime_AsSecondsDouble(KvTime_t t) KV_NOEXCEPT;
/* 0 and the time, or -1 (only if the clock itself fails). */
KV_EXPORT int KvTime_Monotonic(KvTime_t *result) KV_NOEXCEPT;
KV_EXPORT int KvTime_PerfCounter(KvTime_t *result) KV_NOEXCEPT;
KV_EXPORT int KvTime_Time(KvTime_t *result) KV_NOEXCEPT;
/* The same without an attached thread state. */
KV_EXPORT int KvTime_MonotonicRaw(KvTime_t *result) KV_NOEXCEPT;
KV_EXPORT int KvTime_PerfCounterRaw(KvTime_t *result) KV_NOEXCEPT;
KV_EXPORT int KvTime_TimeRaw(KvTime_t *result) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_KVTHREAD_H */

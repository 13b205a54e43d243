// Include/internal/gil.h: the interpreter lock, the eval-breaker bits and the pending-call
// rings; attaching and detaching thread states.
// Lock order: a lock record's mutex before its switch mutex; a ring's mutex and the runtime
// lock are never held while a lock record's mutex is taken.
#pragma once

#include <cstdint>

#include "kvthread.h"
#include "internal/state.h"

/// Bits of KvThreadState::eval_breaker.
inline constexpr uintptr_t kKvGilDropRequestBit = 0x1;
inline constexpr uintptr_t kKvSignalsPendingBit = 0x2;
inline constexpr uintptr_t kKvCallsToDoBit = 0x4;
inline constexpr uintptr_t kKvAsyncExceptionBit = 0x8;
inline constexpr uintptr_t kKvGcScheduledBit = 0x10;
inline constexpr uintptr_t kKvStopTheWorldBit = 0x20;

/// Flags of a pending call.
inline constexpr int32_t kKvPendingMainThreadOnly = 0x1;
inline constexpr int32_t kKvPendingRawFree = 0x2;

inline constexpr int32_t kKvPendingRingSize = 300;
inline constexpr int32_t kKvPendingInterpCapacity = 300, kKvPendingInterpBatch = 100;
inline constexpr int32_t kKvPendingMainCapacity = 32;

typedef int _KvPendingCallFn(void *arg);

/// One call handed to an interpreter by another (raw domain); see
/// KvInterpreterState::deferred_head.
struct KvDeferredCall {
    KvDeferredCall *next;
    _KvPendingCallFn *func;
    void *arg;
    int32_t flags;
};

KV_BEGIN_DECLS

/// Gives the interpreter its lock record: own (a fresh record) or the main interpreter's.
KV_EXPORT void _KvEval_InitGIL(KvThreadState *tstate, int own_gil) KV_NOEXCEPT;
/// Marks an owned record destroyed; waiters stay parked on it.
KV_EXPORT void _KvEval_FiniGIL(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvEval_GilHeld(KvInterpreterState *interp) KV_NOEXCEPT;
/// Number of hand-overs to a different thread state so far.
KV_EXPORT uint64_t _KvEval_GilSwitchCount(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvEval_SetSwitchInterval(KvInterpreterState *interp, uint32_t microseconds) KV_NOEXCEPT;
KV_EXPORT uint32_t _KvEval_GetSwitchInterval(KvInterpreterState *interp) KV_NOEXCEPT;

KV_EXPORT void _KvThreadState_Attach(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_Detach(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_DetachWithState(KvThreadState *tstate, int32_t attach_state) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_DetachSuspended(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_BindToOsThread(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_RecordOsThread(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT KvThreadState *_KvThreadState_GetCurrent(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvThreadState_GetDict(KvThreadState *tstate) KV_NOEXCEPT;
/// Deletes the current thread state (cleared already) and drops the lock for good.
KV_EXPORT void _KvThreadState_DeleteCurrentReleasingGil(KvThreadState *tstate) KV_NOEXCEPT;
/// Finalisation: every other thread state of tstate's interpreter leaves the list, is
/// marked shutting down, cleared and released; their threads never run Kavrel code again.
KV_EXPORT void _KvThreadState_ShutdownOthers(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterGuard_Close(void *guard) KV_NOEXCEPT;
KV_EXPORT KvInterpreterState *_KvInterpreterGuard_GetInterpreter(KvInterpreterGuard *guard) KV_NOEXCEPT;
KV_EXPORT int64_t _KvInterpreterState_GuardCountdown(KvInterpreterState *interp) KV_NOEXCEPT;
/// Takes a finalisation guard on the interpreter without allocating (for code that may not,
/// such as allocation hooks): 1, or 0 once finalisation no longer gives guards.
KV_EXPORT int _KvInterpreterState_TakeGuard(KvInterpreterState *interp) KV_NOEXCEPT;
/// Drops a guard taken by _KvInterpreterState_TakeGuard, waking finalisation at the last one.
KV_EXPORT void _KvInterpreterState_DropGuard(KvInterpreterState *interp) KV_NOEXCEPT;

KV_EXPORT int _KvEval_AddPendingCall(KvInterpreterState *interp, _KvPendingCallFn *fn, void *arg,
                                     int32_t flags) KV_NOEXCEPT;
KV_EXPORT int _KvEval_MakePendingCalls(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _KvEval_RaiseAsyncExc(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvEval_StopTheWorld(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvEval_StartTheWorld(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _Kv_HandlePending(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _KvEval_ServicePendingCalls(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _KvEval_ServiceSignals(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_UnsetBreakerBits(KvThreadState *tstate, uintptr_t bits) KV_NOEXCEPT;
/// Releases the pending-call ring of an interpreter (finalisation); the list of handed-over
/// calls closes, and what is still on it is dropped uncalled (only flagged arguments freed).
KV_EXPORT void _KvEval_FiniPendingCalls(KvInterpreterState *interp) KV_NOEXCEPT;
/// For an ending interpreter: closes its list of handed-over calls when nothing waits on it
/// (1), else leaves it open (0) for the caller to run those calls first.
KV_EXPORT int _KvEval_CloseDeferredCalls(KvInterpreterState *interp) KV_NOEXCEPT;
/// Runs, on a thread of interp that holds its lock, what other interpreters have handed it so
/// far (errors are reported as unraisable; a pending error stays).
KV_EXPORT void _KvEval_RunDeferredCalls(KvInterpreterState *interp) KV_NOEXCEPT;
/// For an ending interpreter, on its finalising thread, once nothing of it can be lent any
/// more: runs the handed-over calls until none is left, then closes the list.
KV_EXPORT void _KvEval_FinishDeferredCalls(KvInterpreterState *interp) KV_NOEXCEPT;

KV_END_DECLS

inline void _KvThreadState_SetBreakerBits(KvThreadState *tstate, uintptr_t bits) noexcept {
    __atomic_fetch_or(&tstate->eval_breaker, bits, __ATOMIC_SEQ_CST);
}

/// The calling thread's GIL-state thread state and current interpreter (the current thread
/// state is _Kv_tss_tstate). Touched only by their own thread.
extern "C" KV_EXPORT constinit thread_local KvThreadState *_Kv_tss_gilstate KV_TLS_INITIAL_EXEC;
extern "C" KV_EXPORT constinit thread_local KvInterpreterState *_Kv_tss_interp KV_TLS_INITIAL_EXEC;

KV_BEGIN_DECLS
KV_EXPORT void _KvEval_TakeGIL(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvEval_DropGIL(KvInterpreterState *interp, KvThreadState *tstate, int final) KV_NOEXCEPT;
KV_EXPORT void _KvEval_ForgetHolder(KvThreadState *tstate) KV_NOEXCEPT;
KV_END_DECLS

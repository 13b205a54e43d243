// Kavrel/eval_breaker.cpp: servicing the eval-breaker word at the loop's safe points.
// The loop calls _Kv_HandlePending when a low bit of its thread's word is set. The word is
// read once and the bits of that reading are handled in a fixed order; each is cleared
// before it is acted on, so a request that arrives meanwhile is seen at the next poll.

#include "internal/gil.h"

#include "Kavrel.h"
#include "internal/gc.h"
#include "internal/state.h"

extern "C" KV_EXPORT int _Kv_HandlePending(KvThreadState *tstate) KV_NOEXCEPT {
    uintptr_t bits = __atomic_load_n(&tstate->eval_breaker, __ATOMIC_SEQ_CST);
    if (bits & kKvStopTheWorldBit) {
        _KvThreadState_UnsetBreakerBits(tstate, kKvStopTheWorldBit);
        _KvThreadState_DetachSuspended(tstate);
        _KvThreadState_Attach(tstate);
    }
    if ((bits & kKvSignalsPendingBit) && _KvEval_ServiceSignals(tstate) < 0) return -1;
    if ((bits & kKvCallsToDoBit) && _KvEval_ServicePendingCalls(tstate) < 0) return -1;
    if (bits & KV_GC_SCHEDULED_BIT) _KvGC_RunScheduled(tstate);
    if (bits & kKvGilDropRequestBit) {
        // Hand the lock to the thread that asked for it, then queue for it again.
        _KvThreadState_Detach(tstate);
        _KvThreadState_Attach(tstate);
    }
    if ((bits & kKvAsyncExceptionBit) && _KvEval_RaiseAsyncExc(tstate) < 0) return -1;
    // A debugger in another process may have left a script to run at this safe point.
    (void)_KvRemoteDebug_RunPendingScript(tstate);
    return 0;
}

// Kavrel/eval_breaker.cpp: servicing the eval-breaker word at the loop's safe points.
// The loop calls _Kv_HandlePending when a low bit of its thread's word is set; the bits are
// read once and handled in a fixed order. In this build only the collector sets a bit
// (0x10); the lock hand-over, signal, pending-call and asynchronous-exception bits have no
// source yet, so reaching one of them only clears it.

#include "Kavrel.h"
#include "internal/gc.h"
#include "internal/state.h"

namespace {

constexpr uintptr_t kDropLock = 0x1, kSignals = 0x2, kPendingCalls = 0x4, kAsyncExc = 0x8, kStopTheWorld = 0x20;

void clearBits(KvThreadState *tstate, uintptr_t bits) noexcept {
    __atomic_fetch_and(&tstate->eval_breaker, ~bits, __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" KV_EXPORT int _Kv_HandlePending(KvThreadState *tstate) KV_NOEXCEPT {
    uintptr_t bits = __atomic_load_n(&tstate->eval_breaker, __ATOMIC_SEQ_CST);
    if (bits & (kStopTheWorld | kSignals | kPendingCalls)) clearBits(tstate, bits & (kStopTheWorld | kSignals | kPendingCalls));
    if (bits & KV_GC_SCHEDULED_BIT) _KvGC_RunScheduled(tstate);
    if (bits & (kDropLock | kAsyncExc)) clearBits(tstate, bits & (kDropLock | kAsyncExc));
    return 0;
}

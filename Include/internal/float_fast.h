// Include/internal/float_fast.h: inline making and releasing of floats for the evaluation
// loop's float arithmetic, the float counterpart of int_fast.h: the common case is a
// free-list pop or push in line; a tracer, an empty or full list take the general functions.
#pragma once

#include "floatobject.h"
#include "internal/frame.h"
#include "internal/freelist.h"
#include "internal/refcount.h"
#include "internal/state.h"

namespace kv {

/// The most floats an interpreter keeps for reuse.
constexpr int64_t kFloatFreeListMax = 100;

/// A new float of value v, or null with MemoryError; what KvFloat_FromDouble gives.
KV_ALWAYS_INLINE KvObject *floatFromDoubleInline(double v) noexcept {
    if (refTracer.func == nullptr) {
        if (void *item = freeListPop(&_KvInterpreterState_GET()->freelists.floats)) {
            // Recycled floats keep their type; only the count word and the value are new.
            auto *op = static_cast<KvFloatObject *>(item);
            setFreshRefWord(reinterpret_cast<KvObject *>(op));
            op->ob_value = v;
            return reinterpret_cast<KvObject *>(op);
        }
    }
    return KvFloat_FromDouble(v);
}

/// Drops a reference to an object known to be an exact float.
KV_ALWAYS_INLINE void exactFloatDecref(KvObject *op) noexcept {
    int32_t c = static_cast<int32_t>(op->ob_refcount);
    if (c < 0) return;
    op->ob_refcount = static_cast<uint32_t>(c - 1);
    if (c != 1) return;
    if (refTracer.func == nullptr && freeListPush(&_KvInterpreterState_GET()->freelists.floats, op, kFloatFreeListMax))
        return;
    _Kv_Dealloc(op);
}

}  // namespace kv

/// Closes a stack reference to an exact float (borrowed ones are left alone).
KV_ALWAYS_INLINE void kvRefCloseExactFloat(KvTaggedRef r) noexcept {
    if (!(r.bits & 1)) kv::exactFloatDecref(reinterpret_cast<KvObject *>(r.bits));
}

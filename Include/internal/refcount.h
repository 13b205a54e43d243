// Include/internal/refcount.h: the process-wide reference tracer and helpers shared by
// the allocation and deallocation code.
#pragma once

#include "object.h"

namespace kv {

/// The reference tracer: installed and removed only through KvRefTracer_SetTracer.
struct RefTracerState {
    KvRefTracer func = nullptr;
    void *data = nullptr;
};
// Exported for the test module that builds the evaluation loop a second time.
KV_EXPORT_BOUND_DATA extern RefTracerState refTracer;

/// Reports an object's first reference to the tracer, when one is installed.
inline void reportCreate(KvObject *op) noexcept {
    if (refTracer.func) refTracer.func(op, KvRefTracer_CREATE, refTracer.data);
}
inline void reportDestroy(KvObject *op) noexcept {
    if (refTracer.func) refTracer.func(op, KvRefTracer_DESTROY, refTracer.data);
}

/// A fresh count word: count 1, no flags.
inline void setFreshRefWord(KvObject *op) noexcept { op->ob_refword = 1; }

/// Drops one count of a mortal object: true when it was the last, the object then being the
/// caller's to free (immortal objects, whose 32-bit count is negative, are left alone).
inline bool dropRefIsLast(KvObject *op) noexcept {
    int32_t c = static_cast<int32_t>(op->ob_refcount);
    if (c < 0) return false;
    op->ob_refcount = static_cast<uint32_t>(c - 1);
    return c == 1;
}

}  // namespace kv

// Objects/object_alloc.cpp: making memory into objects, running finalisers once, the full
// deallocation path with its deferral near the stack limit, and draining free lists.
// Invariant: an object on a thread's trash chain is untracked; bit 0 of its chain word
// says whether it must be tracked again before its deallocator runs.

#include "internal/freelist.h"

#include <cstdlib>

#include "internal/gc.h"
#include "internal/refcount.h"
#include "internal/state.h"
#include "errors.h"
#include "objectops.h"
#include "objimpl.h"

namespace kv {
namespace {

/// Whole 16 KiB units of machine stack left above the thread's soft limit.
inline intptr_t stackMargin(KvThreadState *ts) noexcept {
    char here;
    return (static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&here)) -
            static_cast<intptr_t>(ts->c_stack_soft_limit)) >> 14;
}

/// Size of a variable-size object, rounded up to 8; false when it cannot be represented.
bool varSize(const KvTypeObject *tp, Kv_ssize_t n, size_t *out) noexcept {
    if (n < 0 || tp->tp_basicsize < 0 || tp->tp_itemsize < 0) return false;
    unsigned __int128 size = static_cast<unsigned __int128>(tp->tp_basicsize) +
                             static_cast<unsigned __int128>(n) * static_cast<uint64_t>(tp->tp_itemsize);
    size = (size + 7) & ~static_cast<unsigned __int128>(7);
    if (size > static_cast<unsigned __int128>(INT64_MAX)) return false;
    *out = static_cast<size_t>(size);
    return true;
}

void drainObjects(KvFreeList *fl) noexcept {
    while (void *item = fl->head) {
        fl->head = *static_cast<void **>(item);
        fl->count--;
        KvTypeObject *tp = static_cast<KvObject *>(item)->ob_type;
        tp->tp_free(item);
        Kv_DECREF(tp);
    }
}

void drainBlocks(KvFreeList *fl, void (*release)(void *)) noexcept {
    while (void *item = fl->head) {
        fl->head = *static_cast<void **>(item);
        fl->count--;
        release(item);
    }
}

void finishList(KvFreeList *fl, int finalizing) noexcept {
    if (finalizing) fl->count = -1;
}

/// The full path for a collected object while no reference tracer is installed: the same
/// steps as the general one, without the report that would find no tracer.
[[gnu::noinline]] void deallocCollectedUntraced(KvObject *op) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    KvDestructorFn dealloc = op->ob_type->tp_dealloc;
    if (ts == nullptr) {
        dealloc(op);
        return;
    }
    intptr_t margin = stackMargin(ts);
    if (margin < 2) {
        // Too close to the stack limit to recurse into another deallocator.
        _KvTrash_thread_deposit_object(ts, op);
        return;
    }
    dealloc(op);
    if (ts->delete_later != nullptr && margin >= 4) _KvTrash_thread_destroy_chain(ts);
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *KvObject_Init(KvObject *op, KvTypeObject *tp) noexcept {
    if (op == nullptr) return KvErr_NoMemory();
    op->ob_type = tp;
    Kv_INCREF(tp);
    kv::setFreshRefWord(op);
    kv::reportCreate(op);
    return op;
}

KvVarSizeObject *KvObject_InitVar(KvVarSizeObject *op, KvTypeObject *tp, Kv_ssize_t size) noexcept {
    if (op == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    KvObject_Init(&op->ob_base, tp);
    op->ob_size = size;
    return op;
}

KvObject *_KvObject_New(KvTypeObject *tp) noexcept {
    if (tp->tp_basicsize < 0) return KvErr_NoMemory();
    auto *op = static_cast<KvObject *>(KvObject_Malloc(static_cast<size_t>(tp->tp_basicsize)));
    return KvObject_Init(op, tp);
}

KvVarSizeObject *_KvObject_NewVar(KvTypeObject *tp, Kv_ssize_t nitems) noexcept {
    size_t size;
    if (!kv::varSize(tp, nitems, &size)) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto *op = static_cast<KvVarSizeObject *>(KvObject_Malloc(size));
    return KvObject_InitVar(op, tp, nitems);
}

void KvObject_CallFinalizer(KvObject *self) noexcept {
    KvTypeObject *tp = self->ob_type;
    if (tp->tp_finalize == nullptr) return;
    bool gc = (tp->tp_flags & Kv_TPFLAGS_HAVE_GC) != 0;
    if (gc && kv::gcIsFinalized(self)) return;
    tp->tp_finalize(self);
    if (gc) kv::gcSetFinalized(self);
}

int KvObject_CallFinalizerFromDealloc(KvObject *self) noexcept {
    if (self->ob_refcount != 0) {
        _KvObject_AssertFailed(self, nullptr,
                               "KvObject_CallFinalizerFromDealloc called on object with a non-zero refcount",
                               "Objects/object", __LINE__, "KvObject_CallFinalizerFromDealloc");
        std::abort();
    }
    self->ob_refcount = 1;   // a temporary reference for the finaliser
    KvObject_CallFinalizer(self);
    if (static_cast<int32_t>(self->ob_refcount) >= 0) self->ob_refcount--;
    return self->ob_refcount == 0 ? 0 : -1;
}

void _Kv_Dealloc(KvObject *op) noexcept {
    KvTypeObject *tp = op->ob_type;
    if (kv::refTracer.func == nullptr) {
        // Without a tracer both common cases end in a jump: objects of types the collector
        // does not know go straight to their deallocator, the others through the stack
        // check, which keeps its frame out of this path.
        if (!(tp->tp_flags & Kv_TPFLAGS_HAVE_GC)) {
            tp->tp_dealloc(op);
            return;
        }
        kv::deallocCollectedUntraced(op);
        return;
    }
    _Kv_DeallocSlowPath(op);
}

// Kept out of line: inlined, its frame would be set up on every path of _Kv_Dealloc.
[[gnu::noinline]] void _Kv_DeallocSlowPath(KvObject *op) noexcept {
    KvTypeObject *tp = op->ob_type;
    KvDestructorFn dealloc = tp->tp_dealloc;
    bool gc = (tp->tp_flags & Kv_TPFLAGS_HAVE_GC) != 0;
    KvThreadState *ts = nullptr;
    intptr_t margin = 0;
    if (gc) {
        ts = _KvThreadState_GET();
        if (ts != nullptr) {
            margin = kv::stackMargin(ts);
            if (margin < 2) {
                // Too close to the stack limit to recurse into another deallocator.
                _KvTrash_thread_deposit_object(ts, op);
                return;
            }
        }
    }
    kv::reportDestroy(op);
    dealloc(op);
    if (ts != nullptr && ts->delete_later != nullptr && margin >= 4)
        _KvTrash_thread_destroy_chain(ts);
}

void _KvTrash_thread_deposit_object(KvThreadState *tstate, KvObject *op) noexcept {
    KvTypeObject *tp = op->ob_type;
    uintptr_t tracked = 0;
    bool collectableNow = tp->tp_is_gc == nullptr || tp->tp_is_gc(op) != 0;
    if (collectableNow && kv::gcIsTracked(op)) {
        kv::gcUntrack(&tstate->interp->gc, op);
        tracked = 1;
    }
    kv::gcLink(op)->gc_next = reinterpret_cast<uintptr_t>(tstate->delete_later) | tracked;
    tstate->delete_later = op;
}

void _KvTrash_thread_destroy_chain(KvThreadState *tstate) noexcept {
    while (KvObject *op = tstate->delete_later) {
        KvGCLink *link = kv::gcLink(op);
        uintptr_t word = link->gc_next;
        link->gc_next = 0;
        tstate->delete_later = reinterpret_cast<KvObject *>(word & ~static_cast<uintptr_t>(1));
        if (word & 1) kv::gcTrack(&_KvInterpreterState_GET()->gc, op);
        kv::reportDestroy(op);
        op->ob_type->tp_dealloc(op);
    }
}

void _KvObject_DrainFreeLists(KvFreeLists *fl, int is_finalizing) noexcept {
    auto objects = [&](KvFreeList *l) {
        kv::drainObjects(l);
        kv::finishList(l, is_finalizing);
    };
    auto memBlocks = [&](KvFreeList *l) {
        kv::drainBlocks(l, KvMem_Free);
        kv::finishList(l, is_finalizing);
    };
    objects(&fl->floats);
    objects(&fl->complexes);
    for (KvFreeList &t : fl->tuples) objects(&t);
    objects(&fl->lists);
    objects(&fl->list_iters);
    objects(&fl->tuple_iters);
    objects(&fl->dicts);
    memBlocks(&fl->dictkeys);
    objects(&fl->slices);
    objects(&fl->ranges);
    objects(&fl->range_iters);
    objects(&fl->contexts);
    objects(&fl->async_gen_values);
    objects(&fl->async_gen_asends);
    objects(&fl->future_iters);
    if (is_finalizing) {
        kv::drainBlocks(&fl->mem_chunks, KvMem_RawFree);
        fl->mem_chunks.count = -1;
    }
    memBlocks(&fl->unicode_writers);
    memBlocks(&fl->bytes_writers);
    objects(&fl->ints);
    auto gcObjects = [&](KvFreeList *l) {
        kv::drainBlocks(l, KvObject_GC_Del);
        kv::finishList(l, is_finalizing);
    };
    gcObjects(&fl->cfunctions);
    gcObjects(&fl->cmethods);
    gcObjects(&fl->bound_methods);
}

}  // extern "C"

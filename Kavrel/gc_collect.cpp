// Kavrel/gc_collect.cpp: one collection of the cycle collector. Reference counts are copied
// into the previous-link words of the generation being collected, internal references are
// subtracted by traversal, and whatever keeps a zero count is unreachable from outside.
// Unreachable objects then go through weak-reference callbacks, finalizers, a second look
// for resurrected objects, and finally tp_clear, which breaks their cycles.
// No memory is allocated per object: every list here is a head on this frame's stack.

#include "internal/gc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Kavrel.h"
#include "internal/descr.h"
#include "internal/dict.h"
#include "internal/freelist.h"
#include "internal/state.h"
#include "internal/tuple.h"
#include "weakrefobject.h"

namespace kv {
namespace {

using Link = KvGCLink;

constexpr uintptr_t kCountUnit = 4;   // the working count sits above the two flag bits

inline Link *asLink(uintptr_t word) noexcept {
    return reinterpret_cast<Link *>(word & ~KV_GC_PREV_FLAGS);
}
inline uintptr_t word(Link *l) noexcept { return reinterpret_cast<uintptr_t>(l); }
inline Link *nextOf(Link *l) noexcept { return asLink(l->gc_next); }
inline Link *prevOf(Link *l) noexcept { return asLink(l->gc_prev); }

void initHead(Link *head) noexcept { head->gc_next = head->gc_prev = word(head); }
bool isEmpty(const Link *head) noexcept { return head->gc_next == reinterpret_cast<uintptr_t>(head); }

Kv_ssize_t listLength(Link *head) noexcept {
    Kv_ssize_t n = 0;
    for (Link *l = nextOf(head); l != head; l = nextOf(l)) n++;
    return n;
}

/// Moves every link of `from` to the end of `to` (flags kept); `from` is left empty.
void listMerge(Link *from, Link *to) noexcept {
    if (isEmpty(from)) return;
    Link *toLast = prevOf(to);
    Link *first = nextOf(from);
    Link *last = prevOf(from);
    toLast->gc_next = word(first);
    first->gc_prev = word(toLast) | (first->gc_prev & KV_GC_PREV_FLAGS);
    last->gc_next = word(to);
    to->gc_prev = word(last) | (to->gc_prev & KV_GC_PREV_FLAGS);
    initHead(from);
}

/// Unlinks a link with valid neighbours and appends it to the end of `to`, flags kept.
void listMove(Link *link, Link *to) noexcept {
    Link *prev = prevOf(link);
    Link *next = nextOf(link);
    prev->gc_next = word(next);
    next->gc_prev = word(prev) | (next->gc_prev & KV_GC_PREV_FLAGS);
    Link *last = prevOf(to);
    last->gc_next = word(link);
    link->gc_prev = word(last) | (link->gc_prev & KV_GC_PREV_FLAGS);
    link->gc_next = word(to);
    to->gc_prev = word(link) | (to->gc_prev & KV_GC_PREV_FLAGS);
}

inline bool isCollecting(Link *l) noexcept { return (l->gc_prev & KV_GC_PREV_COLLECTING) != 0; }
inline uintptr_t workingCount(Link *l) noexcept { return l->gc_prev / kCountUnit; }
inline void setWorkingCount(Link *l, uintptr_t n) noexcept {
    l->gc_prev = n * kCountUnit | (l->gc_prev & KV_GC_PREV_FLAGS);
}

/// KvObject_IS_GC, with the question for type objects (only heap types are collectable)
/// answered in place: every instance, descriptor and method the walks visit leads to one.
inline bool isCollectable(KvObject *op) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    if (!(tp->tp_flags & Kv_TPFLAGS_HAVE_GC)) return false;
    KvInquiryFn isGc = tp->tp_is_gc;
    if (!isGc) return true;
    if (isGc == KvType_Type.tp_is_gc)
        return (reinterpret_cast<KvTypeObject *>(op)->tp_flags & Kv_TPFLAGS_HEAPTYPE) != 0;
    return isGc(op) != 0;
}

// --- visitors --------------------------------------------------------------------------------

}  // namespace

int gcVisitDecref(KvObject *op, void *) noexcept {
    if (!isCollectable(op)) return 0;
    KvGCLink *l = gcLink(op);
    // A traversal that reports more references than the count holds must not wrap the word.
    if ((l->gc_prev & KV_GC_PREV_COLLECTING) && (l->gc_prev >> 2) > 0) l->gc_prev -= 4;
    return 0;
}

namespace {

[[gnu::always_inline]] inline int visitReachable(KvObject *op, void *arg) noexcept {
    if (!isCollectable(op)) return 0;
    Link *l = gcLink(op);
    if (!isCollecting(l)) return 0;
    if (l->gc_next & KV_GC_NEXT_UNREACHABLE) {
        // Back from the tentatively unreachable list to the end of the list being walked,
        // where the walk will meet it again.
        auto *young = static_cast<Link *>(arg);
        Link *prev = prevOf(l);
        Link *next = asLink(l->gc_next & ~KV_GC_NEXT_UNREACHABLE);
        prev->gc_next = word(next) | KV_GC_NEXT_UNREACHABLE;
        next->gc_prev = word(prev) | (next->gc_prev & KV_GC_PREV_FLAGS);
        Link *last = prevOf(young);
        last->gc_next = word(l);
        l->gc_next = word(young);
        young->gc_prev = word(l);
        l->gc_prev = KV_GC_PREV_COLLECTING | (l->gc_prev & KV_GC_PREV_FINALIZED);
        setWorkingCount(l, 1);
    } else if (workingCount(l) == 0) {
        setWorkingCount(l, 1);
    }
    return 0;
}

int visitMove(KvObject *op, void *arg) noexcept {
    if (!KvObject_IS_GC(op)) return 0;
    Link *l = gcLink(op);
    if (!isCollecting(l)) return 0;
    listMove(l, static_cast<Link *>(arg));
    l->gc_prev &= ~KV_GC_PREV_COLLECTING;
    return 0;
}

// --- finding the unreachable objects ---------------------------------------------------------

/// Traverses `op` with a visitor known here: exact dicts, tuples, functions and descriptors,
/// most of what a collection walks, are walked in place (in their traversals' order) so that
/// the visitor is inlined; everything else goes through its type's traversal.
template <KvVisitFn Visit>
[[gnu::always_inline]] inline void traverseWith(KvObject *op, void *arg) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    auto visitField = [arg](KvObject *v) {
        if (v) Visit(v, arg);
    };
    if (tp == &KvDict_Type) {
        auto *mp = reinterpret_cast<KvDictObject *>(op);
        KvDictKeysObject *k = mp->ma_keytable;
        Kv_ssize_t n = k->kt_entrycount;
        if (KvSplitValues *sv = mp->ma_splitvalues) {
            for (Kv_ssize_t i = 0; i < n && i < sv->sv_capacity; i++)
                if (KvObject *v = sv->sv_values[i]) Visit(v, arg);
        } else if (k->kt_kind == KEYS_STR) {
            // Module and class dicts, the biggest part of a walk: one pointer steps the loop.
            for (KvDictStrEntry *e = dkStrEntries(k), *end = e + n; e != end; e++)
                if (KvObject *v = e->me_value) Visit(v, arg);
        } else {
            KvDictGeneralEntry *e = dkGeneralEntries(k);
            for (Kv_ssize_t i = 0; i < n; i++)
                if (e[i].me_value) {
                    Visit(e[i].me_value, arg);
                    if (e[i].me_key) Visit(e[i].me_key, arg);
                }
        }
        return;
    }
    if (tp == &KvTuple_Type) {
        for (Kv_ssize_t i = KV_SIZE(op) - 1; i >= 0; i--)
            if (KvObject *v = KvTuple_GET_ITEM(op, i)) Visit(v, arg);
        return;
    }
    // Functions, built-in functions and descriptors fill every module and class dict; their
    // fields are visited here in the order of their types' traversals.
    if (tp == &KvFunction_Type) {
        // Spelled out rather than looped over an array: the array costs a store and a reload
        // per field, and most fields are null or non-collectable.
        auto *f = reinterpret_cast<KvFunctionObj *>(op);
        visitField(f->func_code);
        visitField(f->func_globals);
        visitField(f->func_builtins);
        visitField(f->func_module);
        visitField(f->func_defaults);
        visitField(f->func_kwdefaults);
        visitField(f->func_doc);
        visitField(f->func_name);
        visitField(f->func_dict);
        visitField(f->func_closure);
        visitField(f->func_annotations);
        visitField(f->func_annotate);
        visitField(f->func_typeparams);
        visitField(f->func_qualname);
        return;
    }
    if (tp == &KvCFunction_Type || tp == &KvCMethod_Type) {
        auto *f = reinterpret_cast<KvCFunctionObject *>(op);
        if (f->m_ml->ml_flags & METH_METHOD)
            if (KvObject *c = reinterpret_cast<KvObject *>(reinterpret_cast<KvCMethodObject *>(op)->mm_class))
                Visit(c, arg);
        if (f->m_self) Visit(f->m_self, arg);
        if (f->m_module) Visit(f->m_module, arg);
        return;
    }
    if (tp->tp_traverse == &descrTraverse) {
        if (KvTypeObject *owner = reinterpret_cast<KvDescrObject *>(op)->d_type)
            Visit(reinterpret_cast<KvObject *>(owner), arg);
        return;
    }
    // Classes, in the order of the metatype's traversal; only heap types are ever tracked,
    // and anything else goes to that traversal, which reports it.
    if (tp == &KvType_Type && (reinterpret_cast<KvTypeObject *>(op)->tp_flags & Kv_TPFLAGS_HEAPTYPE)) {
        auto *type = reinterpret_cast<KvTypeObject *>(op);
        visitField(type->tp_attrs);
        visitField(type->tp_cache_unused);
        visitField(type->tp_mro);
        visitField(type->tp_bases);
        visitField(reinterpret_cast<KvObject *>(type->tp_base));
        visitField(reinterpret_cast<KvHeapType *>(type)->heap_module);
        return;
    }
    if (KvTraverseFn traverse = tp->tp_traverse) (void)traverse(op, Visit, arg);
}

/// A tuple whose items can never form a cycle need not be tracked.
bool tupleIsAtomic(KvObject *op) noexcept {
    Kv_ssize_t n = KV_SIZE(op);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *item = KvTuple_GET_ITEM(op, i);
        if (item == nullptr) return false;
        if (!KvObject_IS_GC(item)) continue;
        if (KV_TYPE(item) == &KvTuple_Type && !gcIsTracked(item)) continue;
        return false;
    }
    return true;
}

/// Walks `young` from its head, keeping the reachable objects there and moving the others
/// to the end of `unreachable` with the unreachable mark. Returns the number of survivors.
Kv_ssize_t moveUnreachable(KvGCState *gcstate, Link *young, Link *unreachable) noexcept {
    Link *lastReachable = young;
    Link *gc = asLink(young->gc_next);
    Kv_ssize_t survivors = 0;
    while (gc != young) {
        Link *next = asLink(gc->gc_next);
        if (workingCount(gc) > 0) {
            KvObject *op = gcObject(gc);
            traverseWith<visitReachable>(op, young);
            next = asLink(gc->gc_next);   // the traversal may have appended after it
            if (KV_TYPE(op) == &KvTuple_Type && tupleIsAtomic(op)) {
                lastReachable->gc_next = word(next);
                if (prevOf(young) == gc) young->gc_prev = word(lastReachable);
                gc->gc_next = 0;
                gc->gc_prev &= KV_GC_PREV_FINALIZED;
                gcstate->heap_size--;
            } else {
                lastReachable->gc_next = word(gc);
                gc->gc_prev = word(lastReachable) | (gc->gc_prev & KV_GC_PREV_FINALIZED);
                lastReachable = gc;
                survivors++;
            }
        } else {
            lastReachable->gc_next = word(next);
            if (prevOf(young) == gc) young->gc_prev = word(lastReachable);
            Link *last = prevOf(unreachable);
            last->gc_next = word(gc) | KV_GC_NEXT_UNREACHABLE;
            gc->gc_prev = word(last) | (gc->gc_prev & KV_GC_PREV_FLAGS);
            gc->gc_next = word(unreachable) | KV_GC_NEXT_UNREACHABLE;
            unreachable->gc_prev = word(gc);
        }
        gc = next;
    }
    lastReachable->gc_next = word(young);
    young->gc_prev = word(lastReachable);
    unreachable->gc_next &= ~KV_GC_NEXT_UNREACHABLE;
    return survivors;
}

/// Splits `list` into its reachable part (left in place) and `unreachable`. Returns the
/// candidates; the survivors go to *survivors.
Kv_ssize_t deduceUnreachable(KvGCState *gcstate, Link *list, Link *unreachable,
                             Kv_ssize_t *survivors) noexcept {
    Kv_ssize_t candidates = 0;
    for (Link *l = nextOf(list), *next; l != list; l = next) {
        next = nextOf(l);
        KvObject *op = gcObject(l);
        if (KV_IS_IMMORTAL(op)) {
            gcListUnlink(l);
            gcstate->heap_size--;
            continue;
        }
        l->gc_prev = static_cast<uintptr_t>(op->ob_refcount) * kCountUnit |
                     (l->gc_prev & KV_GC_PREV_FINALIZED) | KV_GC_PREV_COLLECTING;
        candidates++;
    }
    for (Link *l = asLink(list->gc_next); l != list; l = asLink(l->gc_next)) {
        KvObject *op = gcObject(l);
        traverseWith<gcVisitDecref>(op, op);
    }
    Kv_ssize_t kept = moveUnreachable(gcstate, list, unreachable);
    if (survivors) *survivors = kept;
    return candidates;
}

void clearUnreachableMarks(Link *head) noexcept {
    for (Link *l = asLink(head->gc_next); l != head; l = asLink(l->gc_next))
        l->gc_next &= ~KV_GC_NEXT_UNREACHABLE;
}

// --- the phases after the unreachable set is known -------------------------------------------

KvWeakReference **weakListHead(KvObject *op) noexcept {
    return reinterpret_cast<KvWeakReference **>(KvObject_GET_WEAKREFS_LISTPTR(op));
}

bool isWeakrefObject(KvObject *op) noexcept {
    return _KvWeakref_IsRef(op) || KV_TYPE(op) == &_KvWeakref_ProxyType ||
           KV_TYPE(op) == &_KvWeakref_CallableProxyType;
}

/// Clears the weak references with callbacks to garbage and calls the callbacks of those that
/// are not garbage themselves. Returns how many of those were freed by their release; sets
/// *resurrect when any callback ran.
Kv_ssize_t handleWeakrefCallbacks(KvGCState *gcstate, Link *unreachable, Link *old,
                                  bool *resurrect) noexcept {
    Link wrcb;
    initHead(&wrcb);
    for (Link *l = nextOf(unreachable); l != unreachable; l = nextOf(l)) {
        KvObject *op = gcObject(l);
        if (KV_TYPE(op)->tp_weaklistoffset == 0) continue;
        KvWeakReference **head = weakListHead(op);
        KvWeakReference *next;
        for (KvWeakReference *wr = *head; wr != nullptr; wr = next) {
            next = wr->ref_next;
            if (wr->ref_callback == nullptr) continue;
            _KvWeakref_ClearRef(wr);
            KvObject *wrop = reinterpret_cast<KvObject *>(wr);
            bool gcWeakref = KvObject_IS_GC(wrop);
            if (gcWeakref && isCollecting(gcLink(wrop))) continue;   // garbage as well
            if (!gcWeakref) continue;   // cannot be queued; its referent is already cleared
            Kv_INCREF(wrop);
            Link *wl = gcLink(wrop);
            if (wl->gc_next != 0) {
                listMove(wl, &wrcb);
            } else {
                gcListAppend(wl, &wrcb);   // now tracked; it ends in the old generation
                gcstate->heap_size++;
            }
        }
    }
    if (!isEmpty(&wrcb)) *resurrect = true;
    Kv_ssize_t freed = 0;
    while (!isEmpty(&wrcb)) {
        Link *wl = nextOf(&wrcb);
        KvObject *wrop = gcObject(wl);
        KvObject *callback = reinterpret_cast<KvWeakReference *>(wrop)->ref_callback;
        if (callback != nullptr) {
            Kv_INCREF(callback);
            KvObject *res = KvObject_CallOneArg(callback, wrop);
            if (res == nullptr)
                KvErr_FormatUnraisable("Exception ignored on calling weakref callback %R", callback);
            else
                Kv_DECREF(res);
            Kv_DECREF(callback);
        }
        Kv_DECREF(wrop);
        if (nextOf(&wrcb) == wl)
            listMove(wl, old);
        else
            freed++;
    }
    return freed;
}

/// Runs each pending finalizer once; sets *resurrect when one ran.
void finalizeGarbage(Link *unreachable, bool *resurrect) noexcept {
    Link seen;
    initHead(&seen);
    while (!isEmpty(unreachable)) {
        Link *l = nextOf(unreachable);
        KvObject *op = gcObject(l);
        listMove(l, &seen);
        KvDestructorFn finalize = KV_TYPE(op)->tp_finalize;
        if (finalize == nullptr || gcIsFinalized(op)) continue;
        *resurrect = true;
        gcSetFinalized(op);
        Kv_INCREF(op);
        finalize(op);
        Kv_DECREF(op);
    }
    listMerge(&seen, unreachable);
}

void clearWeakrefs(Link *garbage) noexcept {
    for (Link *l = nextOf(garbage); l != garbage; l = nextOf(l)) {
        KvObject *op = gcObject(l);
        if (isWeakrefObject(op)) {
            auto *wr = reinterpret_cast<KvWeakReference *>(op);
            if (wr->ref_object != Kv_None) _KvWeakref_ClearRef(wr);
        }
        if (KV_TYPE(op)->tp_weaklistoffset != 0) _KvWeakref_ClearAllNoCallbacks(op);
    }
}

void appendGarbageQuietly(KvGCState *gcstate, KvObject *op, bool *ok) noexcept {
    if (gcstate->garbage == nullptr || !KvList_Check(gcstate->garbage) ||
        KvList_Append(gcstate->garbage, op) < 0) {
        KvErr_Clear();
        *ok = false;
        return;
    }
    *ok = true;
}

void deleteGarbage(KvGCState *gcstate, Link *garbage, Link *old) noexcept {
    while (!isEmpty(garbage)) {
        Link *l = nextOf(garbage);
        KvObject *op = gcObject(l);
        if (gcstate->debug & KV_GC_DEBUG_SAVEALL) {
            bool ok;
            appendGarbageQuietly(gcstate, op, &ok);
        } else if (KvInquiryFn clear = KV_TYPE(op)->tp_clear) {
            Kv_INCREF(op);
            (void)clear(op);
            if (KvErr_Occurred())
                KvErr_FormatUnraisable("Exception ignored in tp_clear of %s", KV_TYPE(op)->tp_name);
            Kv_DECREF(op);
        }
        if (nextOf(garbage) == l) {
            l->gc_prev &= ~KV_GC_PREV_COLLECTING;
            listMove(l, old);
        }
    }
}

void debugObjects(const char *what, Link *head) noexcept {
    for (Link *l = nextOf(head); l != head; l = nextOf(l)) {
        KvObject *op = gcObject(l);
        KvSys_FormatStderr("gc: %s <%s %p>\n", what, KV_TYPE(op)->tp_name, static_cast<void *>(op));
    }
}

int64_t perfCounterNs() noexcept {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Figures {
    Kv_ssize_t collected = 0;
    Kv_ssize_t uncollectable = 0;
    Kv_ssize_t candidates = 0;
    double duration = 0.0;
};

void invokeCallbacks(KvGCState *gcstate, const char *phase, int generation, const Figures &f) noexcept {
    KvObject *callbacks = gcstate->callbacks;
    if (callbacks == nullptr || !KvList_Check(callbacks) || KvList_GET_SIZE(callbacks) == 0) return;
    KvObject *info = Kv_BuildValue("{sisnsnsnsd}", "generation", generation, "collected", f.collected,
                                   "uncollectable", f.uncollectable, "candidates", f.candidates,
                                   "duration", f.duration);
    if (info == nullptr) {
        KvErr_FormatUnraisable("Exception ignored on invoking gc callbacks");
        return;
    }
    KvObject *phaseObj = KvUnicode_FromString(phase);
    if (phaseObj == nullptr) {
        Kv_DECREF(info);
        KvErr_FormatUnraisable("Exception ignored on invoking gc callbacks");
        return;
    }
    Kv_INCREF(callbacks);   // a callback may rebind or drop the list
    for (Kv_ssize_t i = 0; KvList_Check(callbacks) && i < KvList_GET_SIZE(callbacks); i++) {
        KvObject *cb = KvList_GET_ITEM(callbacks, i);
        Kv_INCREF(cb);
        KvObject *res = KvObject_CallFunctionObjArgs(cb, phaseObj, info, nullptr);
        if (res == nullptr)
            KvErr_FormatUnraisable("Exception ignored while calling GC callback %R", cb);
        else
            Kv_DECREF(res);
        Kv_DECREF(cb);
    }
    Kv_DECREF(callbacks);
    Kv_DECREF(phaseObj);
    Kv_DECREF(info);
}

void recordStats(KvGCState *gcstate, int generation, const Figures &f, int64_t start, int64_t stop,
                 int64_t heapAtStart) noexcept {
    KvGCGenerationStats *st = gcstate->generation_stats;
    if (st == nullptr) return;
    KvGCStatsEntry *ring;
    int8_t *index;
    int size;
    if (generation == 0) {
        ring = st->young; index = &st->young_index; size = KV_GC_STATS_RING0;
    } else if (generation == 1) {
        ring = st->old1; index = &st->old1_index; size = KV_GC_STATS_RING_OLD;
    } else {
        ring = st->old2; index = &st->old2_index; size = KV_GC_STATS_RING_OLD;
    }
    uint32_t seq = __atomic_load_n(&st->sequence, __ATOMIC_RELAXED);
    __atomic_store_n(&st->sequence, seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    int oldIndex = *index;
    if (oldIndex < 0 || oldIndex >= size) oldIndex = 0;
    int newIndex = (oldIndex + 1) % size;
    *index = static_cast<int8_t>(newIndex);
    KvGCStatsEntry e = ring[oldIndex];
    e.ts_start = start;
    e.ts_stop = stop;
    e.collections += 1;
    e.collected += f.collected;
    e.uncollectable += f.uncollectable;
    e.candidates += f.candidates;
    e.duration += f.duration;
    e.heap_size = heapAtStart;
    ring[newIndex] = e;
    __atomic_store_n(&st->sequence, seq + 2, __ATOMIC_RELEASE);
}

int chooseGeneration(KvGCState *gcstate) noexcept {
    for (int i = 2; i >= 0; i--) {
        const KvGCGeneration &g = gcstate->generations[i];
        if (g.count <= g.threshold) continue;
        if (i == 2 && gcstate->survivors_pending < gcstate->survivors_total / 4) continue;
        return i;
    }
    return -1;
}

KvGCState *gcStateOf(KvThreadState *tstate) noexcept {
    if (tstate != nullptr && tstate->interp != nullptr) return &tstate->interp->gc;
    return currentGCState();
}

}  // namespace
}  // namespace kv

extern "C" {

int64_t _KvGC_CollectGeneration(KvThreadState *tstate, int generation, int reason) noexcept {
    using namespace kv;
    KvGCState *gcstate = gcStateOf(tstate);
    int32_t idle = 0;
    if (!__atomic_compare_exchange_n(&gcstate->collecting, &idle, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return 0;
    gcstate->frame = tstate ? static_cast<void *>(tstate->current_frame) : nullptr;
    if (generation < 0) generation = chooseGeneration(gcstate);
    if (generation < 0 || generation > 2) {
        gcstate->frame = nullptr;
        __atomic_exchange_n(&gcstate->collecting, 0, __ATOMIC_SEQ_CST);
        return 0;
    }

    Figures fig;
    if (reason != KV_GC_REASON_SHUTDOWN) invokeCallbacks(gcstate, "start", generation, fig);
    int64_t heapAtStart = gcstate->heap_size;
    int64_t start = perfCounterNs();

    if (gcstate->debug & KV_GC_DEBUG_STATS) {
        KvSys_WriteStderr("gc: collecting generation %d...\n", generation);
        char sizes[100];
        size_t used = 0;
        sizes[0] = '\0';
        for (int i = 0; i < 3 && used < sizeof sizes; i++) {
            int n = std::snprintf(sizes + used, sizeof sizes - used, " %zd",
                                  listLength(&gcstate->generations[i].head));
            if (n < 0) break;
            used += static_cast<size_t>(n);
        }
        KvSys_FormatStderr("gc: objects in each generation:%s\ngc: objects in permanent generation: %zd\n",
                           sizes, listLength(&gcstate->permanent.head));
    }

    if (generation + 1 < 3) gcstate->generations[generation + 1].count += 1;
    for (int i = 0; i <= generation; i++) gcstate->generations[i].count = 0;

    Link *young = &gcstate->generations[generation].head;
    for (int i = 0; i < generation; i++) listMerge(&gcstate->generations[i].head, young);
    Link *old = generation < 2 ? &gcstate->generations[generation + 1].head : young;

    Link unreachable;
    initHead(&unreachable);
    Kv_ssize_t survivors = 0;
    fig.candidates = deduceUnreachable(gcstate, young, &unreachable, &survivors);

    if (generation < 2) {
        if (generation == 1) gcstate->survivors_pending += survivors;
        listMerge(young, old);
    } else {
        gcstate->survivors_total = survivors;
        gcstate->survivors_pending = 0;
    }

    // Legacy finalizers keep everything they can reach.
    Link legacy;
    initHead(&legacy);
    clearUnreachableMarks(&unreachable);
    for (Link *l = nextOf(&unreachable), *next; l != &unreachable; l = next) {
        next = nextOf(l);
        if (KV_TYPE(gcObject(l))->tp_del != nullptr) {
            l->gc_prev &= ~KV_GC_PREV_COLLECTING;
            listMove(l, &legacy);
        }
    }
    for (Link *l = nextOf(&legacy); l != &legacy; l = nextOf(l)) {
        KvObject *op = gcObject(l);
        if (KvTraverseFn traverse = KV_TYPE(op)->tp_traverse) (void)traverse(op, visitMove, &legacy);
    }

    bool resurrect = false;
    if (gcstate->debug & KV_GC_DEBUG_COLLECTABLE) {
        debugObjects("collectable", &unreachable);
        resurrect = true;
    }

    fig.collected += handleWeakrefCallbacks(gcstate, &unreachable, old, &resurrect);
    finalizeGarbage(&unreachable, &resurrect);

    Link stillUnreachable;
    initHead(&stillUnreachable);
    if (resurrect) {
        for (Link *l = nextOf(&unreachable); l != &unreachable; l = nextOf(l))
            l->gc_prev &= ~KV_GC_PREV_COLLECTING;
        (void)deduceUnreachable(gcstate, &unreachable, &stillUnreachable, nullptr);
        clearUnreachableMarks(&stillUnreachable);
        for (Link *l = nextOf(&unreachable); l != &unreachable; l = nextOf(l))
            l->gc_prev &= ~KV_GC_PREV_COLLECTING;
        listMerge(&unreachable, old);
    } else {
        listMerge(&unreachable, &stillUnreachable);
    }

    clearWeakrefs(&stillUnreachable);
    fig.collected += listLength(&stillUnreachable);
    deleteGarbage(gcstate, &stillUnreachable, old);

    fig.uncollectable = listLength(&legacy);
    if (gcstate->debug & KV_GC_DEBUG_UNCOLLECTABLE) debugObjects("uncollectable", &legacy);

    int64_t stop = perfCounterNs();
    int64_t elapsed = stop - start;
    fig.duration = elapsed % 1000000000 == 0 ? static_cast<double>(elapsed / 1000000000)
                                              : static_cast<double>(elapsed) / 1e9;
    if (gcstate->debug & KV_GC_DEBUG_STATS) {
        KvSys_WriteStderr("gc: done, %zd unreachable, %zd uncollectable, %.4fs elapsed\n",
                          fig.collected + fig.uncollectable, fig.uncollectable, fig.duration);
    }

    bool appending = true;
    for (Link *l = nextOf(&legacy); l != &legacy && appending; l = nextOf(l)) {
        KvObject *op = gcObject(l);
        if ((gcstate->debug & KV_GC_DEBUG_SAVEALL) || KV_TYPE(op)->tp_del != nullptr)
            appendGarbageQuietly(gcstate, op, &appending);
    }
    listMerge(&legacy, old);

    if (generation == 2 && tstate != nullptr && tstate->interp != nullptr)
        _KvObject_DrainFreeLists(&tstate->interp->freelists, 0);

    if (KvErr_Occurred()) {
        if (reason == KV_GC_REASON_SHUTDOWN)
            KvErr_Clear();
        else
            KvErr_FormatUnraisable("Exception ignored in garbage collection");
    }

    recordStats(gcstate, generation, fig, start, stop, heapAtStart);
    if (reason != KV_GC_REASON_SHUTDOWN) invokeCallbacks(gcstate, "stop", generation, fig);

    gcstate->frame = nullptr;
    __atomic_exchange_n(&gcstate->collecting, 0, __ATOMIC_SEQ_CST);
    return fig.collected + fig.uncollectable;
}

Kv_ssize_t KvGC_Collect(void) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvGCState *gcstate = kv::gcStateOf(tstate);
    if (!gcstate->enabled) return 0;
    KvObject *saved = KvErr_GetRaisedException();
    int64_t n = _KvGC_CollectGeneration(tstate, 2, KV_GC_REASON_MANUAL);
    KvErr_Clear();
    KvErr_SetRaisedException(saved);
    return n;
}

int64_t _KvGC_RunScheduled(KvThreadState *tstate) noexcept {
    if (tstate == nullptr) return 0;
    uintptr_t was = __atomic_fetch_and(&tstate->eval_breaker, ~static_cast<uintptr_t>(KV_GC_SCHEDULED_BIT),
                                       __ATOMIC_SEQ_CST);
    if (!(was & KV_GC_SCHEDULED_BIT)) return 0;
    KvGCState *gcstate = kv::gcStateOf(tstate);
    if (!gcstate->enabled) return 0;
    // A caller's pending exception is not the collection's to report or clear.
    KvObject *saved = KvErr_GetRaisedException();
    int64_t n = _KvGC_CollectGeneration(tstate, -1, KV_GC_REASON_HEAP);
    KvErr_SetRaisedException(saved);
    return n;
}

void _KvGC_ReportShutdownGarbage(KvInterpreterState *interp) noexcept {
    KvGCState *gcstate = &interp->gc;
    if (gcstate->debug & KV_GC_DEBUG_SAVEALL) return;
    KvObject *garbage = gcstate->garbage;
    if (garbage == nullptr || !KvList_Check(garbage)) return;
    Kv_ssize_t n = KvList_GET_SIZE(garbage);
    if (n < 1) return;
    // The warning names "gc" as its file and module, so filters and the printed location
    // point at the collector rather than at whatever code happens to run finalisation.
    int rc;
    if (gcstate->debug & KV_GC_DEBUG_UNCOLLECTABLE)
        rc = KvErr_WarnExplicitFormat(KvExc_ResourceWarning, "gc", 0, "gc", nullptr,
                                      "gc: %zd uncollectable objects at shutdown", n);
    else
        rc = KvErr_WarnExplicitFormat(KvExc_ResourceWarning, "gc", 0, "gc", nullptr,
                                      "gc: %zd uncollectable objects at shutdown; use "
                                      "gc.set_debug(gc.DEBUG_UNCOLLECTABLE) to list them",
                                      n);
    if (rc < 0) KvErr_FormatUnraisable("Exception ignored in GC shutdown");
    if (gcstate->debug & KV_GC_DEBUG_UNCOLLECTABLE) {
        // Through sys.stderr, after the warning that went the same way, so the two stay in order.
        KvObject *repr = KvObject_Repr(garbage);
        KvObject *bytes = repr ? KvUnicode_EncodeFSDefault(repr) : nullptr;
        Kv_XDECREF(repr);
        if (bytes == nullptr) {
            KvErr_FormatUnraisable("Exception ignored in GC shutdown while formatting garbage");
        } else {
            KvSys_WriteStderr("      %s\n", KvBytes_AS_STRING(bytes));
            Kv_DECREF(bytes);
        }
    }
}

}  // extern "C"

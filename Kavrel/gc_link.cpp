// Kavrel/gc_link.cpp: the collector's link header outside a collection: allocation of
// collectable objects with their pre-header, tracking, the counting that schedules
// automatic collections, freezing, and the collector's part in interpreter life.
// Layout of a collectable block: [managed weakref, managed dict]? [KvGCLink] [object].

#include "internal/gc.h"

#include <cstdlib>
#include <cstring>

#include "internal/refcount.h"
#include "internal/state.h"
#include "errors.h"
#include "listobject.h"
#include "objectops.h"
#include "objimpl.h"

#include "internal/dict.h"
#include "internal/frame.h"

namespace kv {
namespace {

// Youngest generation first; _KvGC_InitState copies these into the state. countAllocation tests
// with a strict greater-than, so a count of 2000 schedules nothing and 2001 does.
constexpr int32_t kDefaultThresholds[3] = {2000, 10, 10};

// Makes the head a ring of one. A list walk ends when it meets the head again, so a head must pass
// through here before anything is linked to it.
void initHead(KvGCLink *head) noexcept {
    head->gc_next = reinterpret_cast<uintptr_t>(head);
    head->gc_prev = reinterpret_cast<uintptr_t>(head);
}

// Only gc_next is compared, because gc_prev may carry KV_GC_PREV_FLAGS bits. A zeroed head does
// not count as empty, which is why detachHead tests for zero first.
bool listEmpty(const KvGCLink *head) noexcept {
    return head->gc_next == reinterpret_cast<uintptr_t>(head);
}

/// Moves every link of `from` to the end of `to`; `from` is left empty.
void listMerge(KvGCLink *from, KvGCLink *to) noexcept {
    if (listEmpty(from)) return;
    // gc_prev shares its word with flag bits: they are masked off before it is used as an address,
    // and the flags of the node being changed are put back on rewriting. Appending A, B to a list
    // holding X gives X, A, B, with the gc_prev of `to` ending at B.
    KvGCLink *toLast = reinterpret_cast<KvGCLink *>(to->gc_prev & ~KV_GC_PREV_FLAGS);
    KvGCLink *first = reinterpret_cast<KvGCLink *>(from->gc_next);
    KvGCLink *last = reinterpret_cast<KvGCLink *>(from->gc_prev & ~KV_GC_PREV_FLAGS);
    toLast->gc_next = reinterpret_cast<uintptr_t>(first);
    first->gc_prev = reinterpret_cast<uintptr_t>(toLast) | (first->gc_prev & KV_GC_PREV_FLAGS);
    last->gc_next = reinterpret_cast<uintptr_t>(to);
    to->gc_prev = reinterpret_cast<uintptr_t>(last) | (to->gc_prev & KV_GC_PREV_FLAGS);
    // The moved links no longer lead back to `from`, so without this reset a later walk starting
    // there would run through the other ring and miss its end.
    initHead(from);
}

/// Unlinks a list head from its ring so the remaining ring no longer passes through it.
void detachHead(KvGCLink *head) noexcept {
    // Zero means the head was not initialised, so there are no addresses to follow.
    if (head->gc_next == 0) return;
    if (!listEmpty(head)) {
        KvGCLink *prev = reinterpret_cast<KvGCLink *>(head->gc_prev & ~KV_GC_PREV_FLAGS);
        KvGCLink *next = reinterpret_cast<KvGCLink *>(head->gc_next);
        // The members stay linked to each other. With a single member A, prev and next are both A,
        // so A becomes a ring of itself and unlinking it later touches no head whose memory may be
        // gone.
        prev->gc_next = reinterpret_cast<uintptr_t>(next);
        next->gc_prev = reinterpret_cast<uintptr_t>(prev) | (next->gc_prev & KV_GC_PREV_FLAGS);
    }
    initHead(head);
}

/// Basic size plus item bytes, rounded up to 8; false when it cannot be represented.
bool varSize(const KvTypeObject *tp, Kv_ssize_t n, size_t *out) noexcept {
    // Callers refuse a negative n first, since it would turn into a huge unsigned count here. In
    // 128 bits neither the product nor the rounding can wrap before the INT64_MAX test. Basic size
    // 25, item size 1 and n 4 give 29, then 36 with the low three bits cleared, which is 32.
    if (tp->tp_basicsize < 0 || tp->tp_itemsize < 0) return false;
    unsigned __int128 size = static_cast<unsigned __int128>(tp->tp_basicsize) +
                             static_cast<unsigned __int128>(n) * static_cast<uint64_t>(tp->tp_itemsize);
    size = (size + 7) & ~static_cast<unsigned __int128>(7);
    if (size > static_cast<unsigned __int128>(INT64_MAX)) return false;
    *out = static_cast<size_t>(size);
    return true;
}

/// Type, first reference and tracer report of a fresh collectable object.
void initObject(KvObject *op, KvTypeObject *tp) noexcept {
    op->ob_type = tp;
    // The instance holds a counted reference to its type. KvObject_GC_Del does not drop it.
    Kv_INCREF(tp);
    setFreshRefWord(op);
    reportCreate(op);
}

}  // namespace

// The stack visitors below compare their visitor with this pointer to recognise the decrementing
// pass. A pass subtracting through another function would not be recognised and would subtract for
// tagged references too.
KvVisitFn gcDecrementVisitor = gcVisitDecref;

/// Counts one allocation in the young generation and, once the count passes its threshold,
/// asks the thread to collect at its next safe point.
inline void countAllocation(KvThreadState *ts, KvGCState *gcstate) noexcept {
    // Nothing is collected here: only a bit in eval_breaker is set, so the caller may still be in
    // the middle of building an object. The count rises even while collection is disabled, and a
    // threshold of 0 turns scheduling off.
    KvGCGeneration &young = gcstate->generations[0];
    young.count++;
    if (young.count > young.threshold && gcstate->enabled && young.threshold &&
        !__atomic_load_n(&gcstate->collecting, __ATOMIC_RELAXED) && ts != nullptr &&
        ts->current_exception == nullptr &&
        !(__atomic_load_n(&ts->eval_breaker, __ATOMIC_RELAXED) & KV_GC_SCHEDULED_BIT)) {
        __atomic_fetch_or(&ts->eval_breaker, static_cast<uintptr_t>(KV_GC_SCHEDULED_BIT), __ATOMIC_SEQ_CST);
    }
}

// Tries the thread's interpreter, then the registered main one, then the one built into the
// runtime, so the result is non-null even without a thread state. young_head doubles as the mark
// that the lists are set up.
KvGCState *currentGCState() noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    KvInterpreterState *interp = ts ? ts->interp : _KvRuntime.interpreters_main;
    if (interp == nullptr) interp = &_KvRuntime.main_interpreter;
    KvGCState *gcstate = &interp->gc;
    // A state that start-up has not reached yet still gets working lists.
    if (gcstate->young_head == nullptr) _KvGC_InitState(gcstate);
    return gcstate;
}

}  // namespace kv

extern "C" {

// Leaves generation_stats, garbage and callbacks alone, as those need allocation and come from
// _KvGC_Init. Running it on a state with tracked objects would cut the heads off from them, so
// callers test young_head first.
void _KvGC_InitState(KvGCState *gcstate) noexcept {
    gcstate->enabled = 1;
    gcstate->debug = 0;
    for (int i = 0; i < 3; i++) {
        kv::initHead(&gcstate->generations[i].head);
        gcstate->generations[i].threshold = kv::kDefaultThresholds[i];
        gcstate->generations[i].count = 0;
    }
    kv::initHead(&gcstate->permanent.head);
    gcstate->permanent.threshold = 0;
    gcstate->permanent.count = 0;
    gcstate->collecting = 0;
    gcstate->frame = nullptr;
    gcstate->heap_size = 0;
    gcstate->survivors_total = 0;
    gcstate->survivors_pending = 0;
    gcstate->young_head = &gcstate->generations[0].head;
}

// Keeps lists that currentGCState has already set up, since objects may be on them by now. After a
// failure the earlier allocations stay in the state, where _KvGC_ReleaseState looks for them.
KvStatus _KvGC_Init(KvInterpreterState *interp) noexcept {
    KvGCState *gcstate = &interp->gc;
    if (gcstate->young_head == nullptr) _KvGC_InitState(gcstate);
    const KvStatus failed{1, "_KvGC_Init", "memory allocation failed", 0};
    gcstate->generation_stats =
        static_cast<KvGCGenerationStats *>(KvMem_RawCalloc(1, KV_GC_STATS_SIZE));
    if (gcstate->generation_stats == nullptr) return failed;
    gcstate->garbage = KvList_New(0);
    if (gcstate->garbage == nullptr) return failed;
    gcstate->callbacks = KvList_New(0);
    if (gcstate->callbacks == nullptr) return failed;
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvGC_ReleaseState(KvInterpreterState *interp) noexcept {
    KvGCState *gcstate = &interp->gc;
    // The two list objects go before the heads are detached, so that their release still finds the
    // rings whole. Objects that outlive the state remain linked among themselves.
    Kv_CLEAR(gcstate->garbage);
    Kv_CLEAR(gcstate->callbacks);
    KvMem_RawFree(gcstate->generation_stats);
    gcstate->generation_stats = nullptr;
    for (auto &gen : gcstate->generations) kv::detachHead(&gen.head);
    kv::detachHead(&gcstate->permanent.head);
}

int _KvGC_VisitStackRef(uintptr_t ref_bits, KvVisitFn visit, void *arg) noexcept {
    // Values 0 and 1 hold no address. A set low bit marks a tagged reference: the decrementing
    // pass skips it so that nothing is subtracted for it, while other visitors get the object with
    // the tag removed.
    if (ref_bits < 2) return 0;
    if ((ref_bits & 1) && visit == kv::gcDecrementVisitor) return 0;
    return visit(reinterpret_cast<KvObject *>(ref_bits & ~static_cast<uintptr_t>(1)), arg);
}

// Covers the slots below stackpointer, which must therefore be up to date before the visit. The
// first nonzero visitor result ends the walk and is returned.
int _KvGC_VisitFrameStack(KvEvalFrame *frame, KvVisitFn visit, void *arg) noexcept {
    bool decrement = visit == kv::gcDecrementVisitor;
    for (KvTaggedRef *slot = frame->frame_slots; slot < frame->stackpointer; ++slot) {
        uintptr_t bits = slot->bits;
        // Null (1), the error marker (2) and tagged small ints (low bits 3) name no object.
        if (bits < 3 || (bits & 3) == 3) continue;
        if ((bits & 1) && decrement) continue;
        if (int r = visit(reinterpret_cast<KvObject *>(bits & ~uintptr_t{1}), arg)) return r;
    }
    return 0;
}

void _KvGC_Freeze(KvInterpreterState *interp) noexcept {
    KvGCState *gcstate = &interp->gc;
    // Whole rings are spliced, so the cost does not grow with the number of objects.
    for (auto &gen : gcstate->generations) {
        kv::listMerge(&gen.head, &gcstate->permanent.head);
        gen.count = 0;
    }
}

// Zeroed links are the untracked state. The allocation is counted although the object is on no
// list yet, and KvObject_GC_Del takes it back whether or not the object was ever tracked.
void _KvObject_GC_Link(KvObject *op) noexcept {
    KvGCLink *link = kv::gcLink(op);
    link->gc_next = 0;
    link->gc_prev = 0;
    KvThreadState *ts = _KvThreadState_GET();
    kv::countAllocation(ts, kv::currentGCState());
}

void _KvObject_GC_CountAndTrack(KvObject *op) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    // The calling thread's interpreter is the usual answer; the general lookup covers the rest.
    KvInterpreterState *interp = ts ? ts->interp : nullptr;
    KvGCState *gcstate = interp && interp->gc.young_head ? &interp->gc : kv::currentGCState();
    kv::countAllocation(ts, gcstate);
    kv::gcTrack(gcstate, op);
}

KvObject *_KvObject_GC_Alloc(size_t basicsize, size_t presize) noexcept {
    // Compared by subtraction, so that an overflowing sum is not formed.
    if (basicsize > static_cast<size_t>(INT64_MAX) - presize) return KvErr_NoMemory();
    auto *block = static_cast<char *>(KvObject_Malloc(basicsize + presize));
    if (block == nullptr) return KvErr_NoMemory();
    // Clears the first two words of the block: the weakref and dict slots if the pre-header has
    // them, otherwise the link. The body stays uninitialised, and the caller must set the type and
    // reference word, as initObject does.
    std::memset(block, 0, 2 * sizeof(void *));
    auto *op = reinterpret_cast<KvObject *>(block + presize);
    _KvObject_GC_Link(op);
    return op;
}

KvObject *_KvObject_GC_New(KvTypeObject *tp) noexcept {
    if (tp->tp_basicsize < 0) return KvErr_NoMemory();
    size_t size = static_cast<size_t>(tp->tp_basicsize);
    bool inlineValues = (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) != 0;
    if (inlineValues) size += _KvObject_InlineValuesSize(tp);
    KvObject *op = _KvObject_GC_Alloc(size, kv::gcPreHeaderSize(tp));
    if (op == nullptr) return nullptr;
    kv::initObject(op, tp);
    if (inlineValues) _KvObject_PrepareInlineValues(op, tp);
    return op;
}

KvVarSizeObject *_KvObject_GC_NewVar(KvTypeObject *tp, Kv_ssize_t nitems) noexcept {
    if (nitems < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    size_t size;
    if (!kv::varSize(tp, nitems, &size)) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto *op = reinterpret_cast<KvVarSizeObject *>(_KvObject_GC_Alloc(size, kv::gcPreHeaderSize(tp)));
    if (op == nullptr) return nullptr;
    kv::initObject(&op->ob_base, tp);
    // The items themselves are not initialised; the caller has to fill them before tracking the
    // object.
    op->ob_size = nitems;
    return op;
}

KvObject *KvUnstable_Object_GC_NewWithExtraData(KvTypeObject *tp, size_t extra_size) noexcept {
    if (tp->tp_basicsize < 0 || extra_size > static_cast<size_t>(INT64_MAX - tp->tp_basicsize))
        return KvErr_NoMemory();
    size_t size = static_cast<size_t>(tp->tp_basicsize) + extra_size;
    KvObject *op = _KvObject_GC_Alloc(size, kv::gcPreHeaderSize(tp));
    if (op == nullptr) return nullptr;
    // Unlike _KvObject_GC_New, this zeroes everything behind the object header, extra bytes
    // included. The size test keeps the subtraction from wrapping.
    if (size > sizeof(KvObject)) std::memset(reinterpret_cast<char *>(op) + sizeof(KvObject), 0, size - sizeof(KvObject));
    kv::initObject(op, tp);
    return op;
}

KvVarSizeObject *_KvObject_GC_Resize(KvVarSizeObject *op, Kv_ssize_t nitems) noexcept {
    KvTypeObject *tp = op->ob_base.ob_type;
    if (nitems < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    size_t pre = kv::gcPreHeaderSize(tp);
    size_t size;
    if (!kv::varSize(tp, nitems, &size) || size > static_cast<size_t>(INT64_MAX) - pre) {
        KvErr_NoMemory();
        return nullptr;
    }
    // Moving a tracked block would leave its neighbours pointing at the old address.
    KvObject *obj = &op->ob_base;
    bool tracked = kv::gcIsTracked(obj);
    KvGCLink *oldPrev = nullptr;
    if (tracked) oldPrev = reinterpret_cast<KvGCLink *>(kv::gcLink(obj)->gc_prev & ~KV_GC_PREV_FLAGS);
    char *block = reinterpret_cast<char *>(op) - pre;
    char *moved = static_cast<char *>(KvObject_Realloc(block, size + pre));
    if (moved == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto *result = reinterpret_cast<KvVarSizeObject *>(moved + pre);
    // The reallocation copied the link, so the moved block still knows its neighbours and only
    // they need the new address. For the sole member of a list both neighbours are the head.
    if (tracked && moved != block) {
        KvGCLink *link = kv::gcLink(&result->ob_base);
        KvGCLink *next = reinterpret_cast<KvGCLink *>(link->gc_next);
        oldPrev->gc_next = reinterpret_cast<uintptr_t>(link);
        next->gc_prev = reinterpret_cast<uintptr_t>(link) | (next->gc_prev & KV_GC_PREV_FLAGS);
    }
    result->ob_size = nitems;
    return result;
}

void KvObject_GC_Del(void *ptr) noexcept {
    auto *op = static_cast<KvObject *>(ptr);
    size_t pre = kv::gcPreHeaderSize(op->ob_type);
    KvGCState *gcstate = kv::currentGCState();
    kv::gcUntrack(gcstate, op);
    // The count may have been reset since this object was allocated, by _KvGC_Freeze for one, so
    // it stops at zero.
    if (gcstate->generations[0].count > 0) gcstate->generations[0].count--;
    KvObject_Free(reinterpret_cast<char *>(op) - pre);
}

void KvObject_GC_Track(void *ptr) noexcept {
    auto *op = static_cast<KvObject *>(ptr);
    // Linking an object twice would corrupt the ring, so a second call ends the process.
    // KvObject_GC_UnTrack, by contrast, does nothing when repeated.
    if (kv::gcIsTracked(op)) {
        _KvObject_AssertFailed(op, nullptr, "object already tracked by the garbage collector",
                               __FILE__, __LINE__, "KvObject_GC_Track");
        std::abort();
    }
    kv::gcTrack(kv::currentGCState(), op);
}

void KvObject_GC_UnTrack(void *ptr) noexcept {
    auto *op = static_cast<KvObject *>(ptr);
    if (kv::gcIsTracked(op)) kv::gcUntrack(kv::currentGCState(), op);
}

// The parentheses keep the macro of the same name from expanding, so this defines a real function
// around it.
int (KvObject_IS_GC)(KvObject *op) noexcept { return KvObject_IS_GC(op) ? 1 : 0; }

int KvObject_GC_IsTracked(KvObject *op) noexcept {
    // The order matters: only a collectable object has a link in front of it to read.
    return KvObject_IS_GC(op) && kv::gcIsTracked(op) ? 1 : 0;
}

int KvObject_GC_IsFinalized(KvObject *op) noexcept {
    return KvObject_IS_GC(op) && kv::gcIsFinalized(op) ? 1 : 0;
}

int KvGC_Enable(void) noexcept {
    KvGCState *gcstate = kv::currentGCState();
    int old = gcstate->enabled;
    gcstate->enabled = 1;
    return old;
}

int KvGC_Disable(void) noexcept {
    KvGCState *gcstate = kv::currentGCState();
    int old = gcstate->enabled;
    gcstate->enabled = 0;
    return old;
}

int KvGC_IsEnabled(void) noexcept { return kv::currentGCState()->enabled; }

void KvUnstable_GC_VisitObjects(KvGCVisitObjectsFn callback, void *arg) noexcept {
    KvGCState *gcstate = kv::currentGCState();
    // Automatic collections are held off because they could relink the lists being walked. The
    // saved setting is restored on both ways out, overwriting a change made by the callback.
    // Frozen objects are visited as well.
    int saved = gcstate->enabled;
    gcstate->enabled = 0;
    KvGCLink *heads[4] = {&gcstate->generations[0].head, &gcstate->generations[1].head,
                          &gcstate->generations[2].head, &gcstate->permanent.head};
    for (KvGCLink *head : heads) {
        if (head == nullptr) continue;
        for (KvGCLink *link = reinterpret_cast<KvGCLink *>(head->gc_next); link != head;
             link = reinterpret_cast<KvGCLink *>(link->gc_next)) {
            KvObject *op = kv::gcObject(link);
            // Keeps the object alive while the callback runs; a zero result from it stops the
            // walk.
            Kv_INCREF(op);
            int keepGoing = callback(op, arg);
            Kv_DECREF(op);
            if (!keepGoing) {
                gcstate->enabled = saved;
                return;
            }
        }
    }
    gcstate->enabled = saved;
}

}  // extern "C"

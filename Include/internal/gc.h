// Include/internal/gc.h: the collector's link header, the per-interpreter collector
// state and the inline tracking steps that container constructors repeat.
// Invariant: an object is tracked exactly when the next word of its link is non-zero;
// every rewrite of a previous word keeps its two low flag bits.
#pragma once

#include <stdint.h>

#include "object.h"
#include "tolvane/initconfig.h"

struct KvInterpreterState;
struct KvThreadState;

/// 16 bytes immediately before the header of every object whose type has HAVE_GC.
typedef struct KvGCLink {
    uintptr_t gc_next;   // next link, 0 when untracked; bit 0: unreachable mark during a pass
    uintptr_t gc_prev;   // previous link | finalized (1) | collecting (2)
} KvGCLink;

#define KV_GC_PREV_FINALIZED ((uintptr_t)1)
#define KV_GC_PREV_COLLECTING ((uintptr_t)2)
#define KV_GC_PREV_FLAGS ((uintptr_t)3)
#define KV_GC_NEXT_UNREACHABLE ((uintptr_t)1)

typedef struct KvGCGeneration {
    KvGCLink head;
    int32_t threshold;
    int32_t count;
} KvGCGeneration;

/// The statistics block of the collection (1120 bytes); its layout belongs to the collection.
struct KvGCGenerationStats;

/// One per interpreter. The field order and widths are published to readers in other
/// processes (size 176; generation_stats at 104, collecting at 112, frame at 120).
typedef struct KvGCState {
    int32_t enabled;
    int32_t debug;
    KvGCGeneration generations[3];
    KvGCGeneration permanent;
    struct KvGCGenerationStats *generation_stats;
    int32_t collecting;                 // accessed atomically
    void *frame;                        // interpreter frame current when a collection started
    KvObject *garbage;                  // list
    KvObject *callbacks;                // list
    int64_t heap_size;
    int64_t survivors_total;
    int64_t survivors_pending;
    KvGCLink *young_head;
} KvGCState;

#define KV_GC_STATS_SIZE 1120
#define KV_GC_SCHEDULED_BIT 0x10u      // collection-scheduled bit of the eval-breaker word

#ifdef __cplusplus
static_assert(sizeof(KvGCState) == 176, "collector state layout is published");
static_assert(offsetof(KvGCState, generation_stats) == 104, "published offset");
static_assert(offsetof(KvGCState, collecting) == 112, "published offset");
static_assert(offsetof(KvGCState, frame) == 120, "published offset");
#endif

KV_BEGIN_DECLS

/// Fills the defaults of a new interpreter's collector state (enabled, thresholds
/// 2000/10/10, empty self-pointing lists, young_head at generation 0). Never fails.
KV_EXPORT void _KvGC_InitState(KvGCState *gcstate) KV_NOEXCEPT;
/// At interpreter creation: statistics block and the garbage/callbacks lists.
/// Needs lists; while they are unavailable the two fields stay null.
KV_EXPORT KvStatus _KvGC_Init(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// When the interpreter state is cleared: drops lists, frees statistics, unlinks heads.
KV_EXPORT void _KvGC_ReleaseState(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// Moves every generation onto the permanent one; heap_size is unchanged.
KV_EXPORT void _KvGC_Freeze(struct KvInterpreterState *interp) KV_NOEXCEPT;

/// Block of basic + pre-header bytes from the object domain, links zeroed, counted in
/// generation 0. Returns the object address, or null with MemoryError set.
KV_EXPORT KvObject *_KvObject_GC_Alloc(size_t basicsize, size_t presize) KV_NOEXCEPT;
/// Zeroes both link words, counts the allocation and schedules a collection when due.
KV_EXPORT void _KvObject_GC_Link(KvObject *op) KV_NOEXCEPT;
/// Visits the object of a tagged stack reference given by its word: 0 for null (below 2), 0
/// for a borrowed/immortal reference (bit 0) when `visit` is the collection's decrement
/// visitor, else visit(word without bit 0, arg).
KV_EXPORT int _KvGC_VisitStackRef(uintptr_t ref_bits, KvVisitFn visit, void *arg) KV_NOEXCEPT;

KV_END_DECLS

#ifdef __cplusplus
namespace kv {

inline KvGCLink *gcLink(KvObject *op) noexcept {
    return reinterpret_cast<KvGCLink *>(op) - 1;
}
inline KvObject *gcObject(KvGCLink *link) noexcept {
    return reinterpret_cast<KvObject *>(link + 1);
}
/// Bytes before the object: the link, plus the managed weakref/dict words when present.
inline size_t gcPreHeaderSize(const KvTypeObject *tp) noexcept {
    size_t n = (tp->tp_flags & Kv_TPFLAGS_HAVE_GC) ? sizeof(KvGCLink) : 0;
    if (tp->tp_flags & (Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF)) n += 16;
    return n;
}
inline bool gcIsTracked(KvObject *op) noexcept { return gcLink(op)->gc_next != 0; }
inline bool gcIsFinalized(KvObject *op) noexcept {
    return (gcLink(op)->gc_prev & KV_GC_PREV_FINALIZED) != 0;
}
inline void gcSetFinalized(KvObject *op) noexcept {
    gcLink(op)->gc_prev |= KV_GC_PREV_FINALIZED;
}

/// Appends a link at the end of the ring whose head is given (keeps the link's flags).
inline void gcListAppend(KvGCLink *link, KvGCLink *head) noexcept {
    KvGCLink *last = reinterpret_cast<KvGCLink *>(head->gc_prev & ~KV_GC_PREV_FLAGS);
    last->gc_next = reinterpret_cast<uintptr_t>(link);
    link->gc_prev = reinterpret_cast<uintptr_t>(last) | (link->gc_prev & KV_GC_PREV_FLAGS);
    link->gc_next = reinterpret_cast<uintptr_t>(head);
    head->gc_prev = reinterpret_cast<uintptr_t>(link) | (head->gc_prev & KV_GC_PREV_FLAGS);
}

/// Unlinks a tracked link; leaves only its finalized bit and a zero next word.
inline void gcListUnlink(KvGCLink *link) noexcept {
    KvGCLink *prev = reinterpret_cast<KvGCLink *>(link->gc_prev & ~KV_GC_PREV_FLAGS);
    KvGCLink *next = reinterpret_cast<KvGCLink *>(link->gc_next & ~KV_GC_NEXT_UNREACHABLE);
    prev->gc_next = reinterpret_cast<uintptr_t>(next);
    next->gc_prev = reinterpret_cast<uintptr_t>(prev) | (next->gc_prev & KV_GC_PREV_FLAGS);
    link->gc_prev &= KV_GC_PREV_FINALIZED;
    link->gc_next = 0;
}

/// The inline tracking step (no double-tracking check): append to the young list.
inline void gcTrack(KvGCState *gcstate, KvObject *op) noexcept {
    gcListAppend(gcLink(op), gcstate->young_head);
    gcstate->heap_size++;
}
/// The inline untracking step; an untracked object is left alone.
inline void gcUntrack(KvGCState *gcstate, KvObject *op) noexcept {
    KvGCLink *link = gcLink(op);
    if (link->gc_next == 0) return;
    gcListUnlink(link);
    gcstate->heap_size--;
}

/// The collection's decrement visitor, set by the collection code (null until then); the
/// visitors above skip references that add nothing to a count when given it.
extern KV_EXPORT KvVisitFn gcDecrementVisitor;

/// The collector state of the current thread's interpreter (defined with the tracking code).
KV_EXPORT KvGCState *currentGCState() noexcept;

}  // namespace kv
#endif

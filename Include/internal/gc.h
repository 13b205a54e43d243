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

/// One entry of a statistics ring (64 bytes, little-endian): running totals as they stood
/// after a collection of the ring's generation.
typedef struct KvGCStatsEntry {
    int64_t ts_start;        // performance-counter nanoseconds at the start of the last collection
    int64_t ts_stop;
    int64_t collections;
    int64_t collected;
    int64_t uncollectable;
    int64_t candidates;
    double duration;         // seconds, cumulative
    int64_t heap_size;       // heap_size when the last collection started
} KvGCStatsEntry;

#define KV_GC_STATS_RING0 11
#define KV_GC_STATS_RING_OLD 3

/// The statistics block (1120 bytes, raw domain). Another process copies it whole and
/// trusts the copy only when `sequence` was even and unchanged around the copy.
typedef struct KvGCGenerationStats {
    KvGCStatsEntry young[KV_GC_STATS_RING0];
    int8_t young_index;
    uint8_t young_fill[7];
    KvGCStatsEntry old1[KV_GC_STATS_RING_OLD];
    int8_t old1_index;
    uint8_t old1_fill[7];
    KvGCStatsEntry old2[KV_GC_STATS_RING_OLD];
    int8_t old2_index;
    uint8_t old2_fill[7];
    uint32_t sequence;       // odd while an entry is being written
    uint32_t fill;
} KvGCGenerationStats;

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
static_assert(sizeof(KvGCStatsEntry) == 64, "statistics entry layout is published");
static_assert(offsetof(KvGCStatsEntry, duration) == 48, "published offset");
static_assert(offsetof(KvGCStatsEntry, heap_size) == 56, "published offset");
static_assert(sizeof(KvGCGenerationStats) == KV_GC_STATS_SIZE, "statistics block layout is published");
static_assert(offsetof(KvGCGenerationStats, young_index) == 704, "published offset");
static_assert(offsetof(KvGCGenerationStats, old1) == 712, "published offset");
static_assert(offsetof(KvGCGenerationStats, old1_index) == 904, "published offset");
static_assert(offsetof(KvGCGenerationStats, old2) == 912, "published offset");
static_assert(offsetof(KvGCGenerationStats, old2_index) == 1104, "published offset");
static_assert(offsetof(KvGCGenerationStats, sequence) == 1112, "published offset");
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
/// For a record whose link words are already zero: counts the allocation as
/// _KvObject_GC_Link does and tracks the record, looking the collector state up once.
KV_EXPORT void _KvObject_GC_CountAndTrack(KvObject *op) KV_NOEXCEPT;
/// Visits the object of a tagged stack reference given by its word: 0 for null (below 2), 0
/// for a borrowed/immortal reference (bit 0) when `visit` is the collection's decrement
/// visitor, else visit(word without bit 0, arg).
KV_EXPORT int _KvGC_VisitStackRef(uintptr_t ref_bits, KvVisitFn visit, void *arg) KV_NOEXCEPT;
/// Visits the slots of an interpreter frame, its locals and then its value stack up to the
/// stack pointer (read again after each visit, as a visit may run code that moves it).
/// Null words and tagged small ints are skipped; a word with bit 0 set (borrowed, immortal or
/// deferred) is skipped only by the collection's decrement visitor, which must not subtract
/// a count the frame does not hold, while every other visitor sees the object. Returns the
/// first non-zero visit result, else 0.
struct KvEvalFrame;
KV_EXPORT int _KvGC_VisitFrameStack(struct KvEvalFrame *frame, KvVisitFn visit, void *arg) KV_NOEXCEPT;

/* The collection. */
#define KV_GC_DEBUG_STATS 1
#define KV_GC_DEBUG_COLLECTABLE 2
#define KV_GC_DEBUG_UNCOLLECTABLE 4
#define KV_GC_DEBUG_SAVEALL 32
#define KV_GC_DEBUG_LEAK 38

#define KV_GC_REASON_HEAP 0
#define KV_GC_REASON_SHUTDOWN 1
#define KV_GC_REASON_MANUAL 2

/// Collects `generation` (0..2, or -1 to pick by counts and thresholds) on the thread's
/// interpreter. Returns collected + uncollectable; 0 when a collection is already running.
KV_EXPORT int64_t _KvGC_CollectGeneration(struct KvThreadState *tstate, int generation,
                                          int reason) KV_NOEXCEPT;
/// Finalisation: warns about objects left in gc.garbage (and lists them when asked to).
KV_EXPORT void _KvGC_ReportShutdownGarbage(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// Safe point: when the allocation counts scheduled a collection, clears the scheduled bit
/// and runs the automatic collection. Returns what the collection returned, or 0.
KV_EXPORT int64_t _KvGC_RunScheduled(struct KvThreadState *tstate) KV_NOEXCEPT;
/// The built-in `gc` module: gives its definition to multi-phase initialisation.
KV_EXPORT KvObject *KvInit_gc(void) KV_NOEXCEPT;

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
/// The decrement visitor itself (defined with the collection).
KV_EXPORT int gcVisitDecref(KvObject *op, void *arg) noexcept;

/// The collector state of the current thread's interpreter (defined with the tracking code).
KV_EXPORT KvGCState *currentGCState() noexcept;

}  // namespace kv
#endif

// tests/capi/refcount_test.cpp: the count word and its inline rules, immortality, the
// reference tracer, finalisers, the full deallocation path with its trash chain, the
// collector's tracking and scheduling, and the draining of free lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "Kavrel.h"
#include "internal/frame.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace {

// ---- probe types ---------------------------------------------------------------------

std::vector<KvObject *> deallocated;
// Notes the pointer and leaves the memory alone, so objects on the stack can reach a count of 0
// and still have their words inspected.
void recordDealloc(KvObject *op) { deallocated.push_back(op); }

// Builds a bare type with every other slot zero. The static count word keeps the type's own count
// from moving as instances come and go. The type is returned by value, so the caller's variable
// has to outlive the objects that point to it.
KvTypeObject makeType(const char *name, Kv_ssize_t basic, uint32_t flags, KvDestructorFn dealloc) {
    KvTypeObject t{};
    t.ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
    t.tp_name = name;
    t.tp_basicsize = basic;
    t.tp_flags = flags;
    t.tp_dealloc = dealloc;
    return t;
}

KvTypeObject plainType = makeType("plain", sizeof(KvObject), 0, recordDealloc);

/// A collectable object with one child reference: chains of these nest as deep as we like.
struct Node {
    // Must stay the first member: the casts between Node and KvObject pointers depend on the two
    // sharing an address.
    KvObject ob;
    KvObject *child;
};
int64_t nodesFreed = 0;
// One entry per nodeDealloc call, in call order; tests clear it before the step they measure.
std::vector<int> trackedAtDealloc;
void nodeDealloc(KvObject *op) {
    // Sampled before the untracking below, which would otherwise make every entry 0.
    trackedAtDealloc.push_back(KvObject_GC_IsTracked(op));
    KvObject_GC_UnTrack(op);
    // Dropping the last reference to the child enters nodeDealloc again, so a chain recurses one
    // level per node. The node is already untracked here, so the collector's lists no longer hold
    // it while it is being taken apart.
    Kv_XDECREF(reinterpret_cast<Node *>(op)->child);
    nodesFreed++;
    KvObject_GC_Del(op);
}
KvTypeObject nodeType = makeType("node", sizeof(Node), Kv_TPFLAGS_HAVE_GC, nodeDealloc);

// Takes over the caller's reference to child, which may be null, and returns a tracked node with a
// count of 1. The child is stored before tracking because the collector may look at a tracked
// object's fields.
KvObject *newNode(KvObject *child) {
    auto *n = reinterpret_cast<Node *>(_KvObject_GC_New(&nodeType));
    n->child = child;
    KvObject_GC_Track(n);
    return &n->ob;
}

// ---- the count word ----------------------------------------------------------------------

TEST(Refcount, IncrementAndDecrementAroundTheImmortalBoundary) {
    // The low 32 bits act as a signed number for decrements: from 0x80000000 upward they are left
    // alone. Increments go on until 0xC0000000 and stop there, so counts between the two can rise
    // but not fall.
    struct Case {
        uint64_t word;
        uint64_t afterIncref;
        uint64_t afterDecref;
    } cases[] = {
        {1, 2, 0},                                               // decref to 0 deallocates
        {0xBFFFFFFFull, 0xC0000000ull, 0xBFFFFFFFull},           // negative: no decrement
        {0xC0000000ull, 0xC0000000ull, 0xC0000000ull},
        {0x7FFFFFFFull, 0x80000000ull, 0x7FFFFFFEull},
        {0x80000000ull, 0x80000001ull, 0x80000000ull},           // bit 31 set: never decrements
        {KV_STATIC_REFWORD, KV_STATIC_REFWORD, KV_STATIC_REFWORD},
    };
    for (const Case &c : cases) {
        // Two objects with the same starting word, so that the increment on one can't influence
        // what the decrement on the other sees.
        KvObject a{{c.word}, &plainType}, b{{c.word}, &plainType};
        deallocated.clear();
        Kv_INCREF(&a);
        EXPECT_EQ(a.ob_refword, c.afterIncref) << std::hex << c.word;
        Kv_DECREF(&b);
        EXPECT_EQ(b.ob_refword, c.afterDecref) << std::hex << c.word;
        EXPECT_EQ(deallocated.size(), c.afterDecref == 0 ? 1u : 0u);
        // The exported forms behave the same.
        KvObject e{{c.word}, &plainType}, f{{c.word}, &plainType};
        deallocated.clear();
        // Two increments on e must match one increment on g, which starts from the expected result
        // of the first. For word 1, e goes 1, 2, 3 and g goes 2, 3; for 0xBFFFFFFF, both end at
        // 0xC0000000.
        Kv_IncRef(&e);
        _Kv_IncRef(&e);
        Kv_DecRef(&f);
        EXPECT_EQ(deallocated.size(), c.afterDecref == 0 ? 1u : 0u);
        KvObject g{{c.afterIncref}, &plainType};
        Kv_IncRef(&g);
        EXPECT_EQ(e.ob_refword, g.ob_refword) << std::hex << c.word;
    }
    // The exported functions accept null and do nothing, and Kv_XNewRef passes null through.
    Kv_IncRef(nullptr);
    Kv_DecRef(nullptr);
    EXPECT_EQ(Kv_XNewRef(nullptr), nullptr);
}

TEST(Refcount, AccessorsAndPredicates) {
    KvObject o{{1}, &plainType};
    EXPECT_EQ(Kv_NewRef(&o), &o);
    EXPECT_EQ(Kv_REFCNT(&o), 2);
    // The count is 2 after Kv_NewRef, so the object is shared. Setting it back to 1 makes the same
    // query succeed.
    EXPECT_EQ(KvUnstable_Object_IsUniquelyReferenced(&o), 0);
    _Kv_SetRefcnt(&o, 1);
    EXPECT_EQ(KvUnstable_Object_IsUniquelyReferenced(&o), 1);
    EXPECT_EQ(Kv_TYPE(&o), &plainType);
    EXPECT_EQ(Kv_IS_TYPE(&o, &plainType), 1);
    EXPECT_EQ(Kv_Is(&o, &o), 1);
    KvObject imm{{KV_STATIC_REFWORD}, &plainType};
    // 3221225472 is 0xC0000000, the immortal count.
    EXPECT_EQ(Kv_REFCNT(&imm), 3221225472);
    // Setting a count on an immortal object is ignored; otherwise the 5 would make it mortal
    // again.
    _Kv_SetRefcnt(&imm, 5);
    EXPECT_EQ(imm.ob_refword, KV_STATIC_REFWORD);
    EXPECT_EQ(KvUnstable_IsImmortal(&imm), 1);
    EXPECT_EQ(KvUnstable_IsImmortal(&o), 0);
    KvVarSizeObject v{{{1}, &plainType}, 0};
    Kv_SET_SIZE(&v, 42);
    EXPECT_EQ(Kv_SIZE(&v.ob_base), 42);
    EXPECT_EQ(KvUnstable_Object_EnableDeferredRefcount(&o), 0);
}

// Counts set directly or raised many at once by repetition saturate at the immortal count once
// they would reach 2^31: a count cut back to 32 bits would free the object under its holders.
TEST(Refcount, LargeCountsSaturateAtTheImmortalCount) {
    constexpr int64_t k31 = int64_t{1} << 31;
    struct {
        int64_t count;
        uint32_t expect;
    } set[] = {
        {k31 - 1, 0x7FFFFFFFu}, {k31, KV_IMMORTAL_REFCNT}, {k31 + 1, KV_IMMORTAL_REFCNT},
        {(int64_t{1} << 32) + 1, KV_IMMORTAL_REFCNT},    // not cut to a count of 1
    };
    // The last row has 1 in its low 32 bits, so plain truncation would give a count of 1, and the
    // next release would free an object that is still in use.
    for (auto &c : set) {
        KvObject o{{1}, &plainType};
        _Kv_SetRefcnt(&o, c.count);
        EXPECT_EQ(o.ob_refcount, c.expect) << std::hex << c.count;
    }

    // (o,) * n and [o] * n add n references to o in one step
    constexpr uint32_t n = 10;
    // With n = 10 the first row starts at 0x7FFFFFF5 and ends at 0x7FFFFFFF, the highest mortal
    // count. The second starts at 0x7FFFFFF6, and its sum of 0x80000000 triggers saturation.
    struct {
        uint32_t held;    // o's count while the one-item container holds it
        uint32_t expect;  // after the repetition
    } repeat[] = {
        {0x7FFFFFFFu - n, 0x7FFFFFFFu},            // one below: the sum stays mortal
        {0x80000000u - n, KV_IMMORTAL_REFCNT},      // the sum reaches 2^31
        {0x80000000u - n + 1, KV_IMMORTAL_REFCNT},
        {0x80000000u, 0x80000000u},                 // bit 31 set: left alone
    };
    deallocated.clear();
    for (bool list : {false, true}) {
        for (auto &c : repeat) {
            // Declared ahead of both containers so that it is destroyed after them: their
            // destructors still release their references to it.
            KvObject o{{1}, &plainType};
            kv::Ref one{list ? KvList_New(1) : KvTuple_New(1)};
            ASSERT_TRUE(one);
            if (list) KvList_SET_ITEM(one.get(), 0, &o); else KvTuple_SET_ITEM(one.get(), 0, &o);
            // Planted after the item is stored, replacing the real count of 1. The value is large
            // enough that the eleven releases by the two containers can't bring it to 0, which is
            // why nothing may appear in deallocated.
            o.ob_refcount = c.held;
            kv::Ref many{KvSequence_Repeat(one.get(), n)};
            ASSERT_TRUE(many);
            EXPECT_EQ(o.ob_refcount, c.expect) << (list ? "list " : "tuple ") << std::hex << c.held;
        }
    }
    EXPECT_TRUE(deallocated.empty());
}

TEST(Refcount, NoneIsImmortal) {
    // A null type pointer means that None has not been set up, so there is nothing to check.
    if (Kv_None->ob_type == nullptr) GTEST_SKIP() << "None not built yet";
    EXPECT_EQ(Kv_REFCNT(Kv_None), 3221225472);
    EXPECT_EQ(KvUnstable_IsImmortal(Kv_None), 1);
    EXPECT_EQ(Kv_IsNone(Kv_None), 1);
    EXPECT_EQ(Kv_IsNone(Kv_True), 0);
    // Releasing a reference that was not taken is harmless here, since the immortal count does not
    // move.
    Kv_DECREF(Kv_None);
    EXPECT_EQ(Kv_REFCNT(Kv_None), 3221225472);
}

TEST(Refcount, TryIncRef) {
    // A count of 0 means that destruction has begun, so the attempt must fail and leave the word
    // at 0. The live object goes from 3 to 4. The immortal one reports success without its word
    // changing.
    KvObject dead{{0}, &plainType}, live{{3}, &plainType}, imm{{KV_STATIC_REFWORD}, &plainType};
    EXPECT_EQ(KvUnstable_TryIncRef(&dead), 0);
    EXPECT_EQ(dead.ob_refword, 0u);
    EXPECT_EQ(KvUnstable_TryIncRef(&live), 1);
    EXPECT_EQ(live.ob_refword, 4u);
    EXPECT_EQ(KvUnstable_TryIncRef(&imm), 1);
    EXPECT_EQ(imm.ob_refword, KV_STATIC_REFWORD);
}

TEST(Refcount, MakingObjectsImmortal) {
    // The string flag alone causes the refusal: s has a count of 1 and would otherwise qualify.
    // The object named two is refused for its second reference. Both words must stay as they were.
    KvTypeObject strLike = makeType("strlike", sizeof(KvObject), Kv_TPFLAGS_UNICODE_SUBCLASS, recordDealloc);
    KvObject s{{1}, &strLike}, two{{2}, &plainType};
    EXPECT_EQ(KvUnstable_SetImmortal(&s), 0);
    EXPECT_EQ(s.ob_refword, 1u);
    EXPECT_EQ(KvUnstable_SetImmortal(&two), 0);
    EXPECT_EQ(two.ob_refword, 2u);

    KvGCState *gc = kv::currentGCState();
    KvObject *n = newNode(nullptr);
    // Read after newNode has tracked the node, so the node is part of this figure and leaving the
    // collector's lists lowers it by one.
    int64_t heap = gc->heap_size;
    // Set beforehand to show that untracking clears the pointer part of gc_prev but keeps this
    // flag.
    kv::gcSetFinalized(n);
    EXPECT_EQ(KvUnstable_SetImmortal(n), 1);
    EXPECT_EQ(KvObject_GC_IsTracked(n), 0);
    EXPECT_EQ(gc->heap_size, heap - 1);
    EXPECT_EQ(kv::gcLink(n)->gc_prev, KV_GC_PREV_FINALIZED);   // only the finalized bit survives
    // The low half is the immortal count 0xC0000000; bit 48 is set above it. The decrement that
    // follows must change neither half.
    EXPECT_EQ(n->ob_refword, 0x00010000C0000000ull);
    Kv_DECREF(n);
    EXPECT_EQ(n->ob_refword, 0x00010000C0000000ull);
    // Release it the way finalisation releases runtime-made immortals.
    n->ob_refword = 0;
    // Called directly, because a decrement no longer acts on an immortal word. The node is
    // untracked by now, and nodeDealloc's own untracking has to cope with that.
    nodeDealloc(n);

    KvObject stat{{KV_STATIC_REFWORD}, &plainType};
    _Kv_SetImmortal(&stat);
    // An object that already has the static word keeps it; neither call may replace it with the
    // word given to objects made immortal at run time.
    _Kv_SetImmortalUntracked(&stat);
    EXPECT_EQ(stat.ob_refword, KV_STATIC_REFWORD);
    // Unlike KvUnstable_SetImmortal, this form does not ask for a sole reference: a count of 7 is
    // converted as well.
    KvObject m{{7}, &plainType};
    _Kv_SetImmortalUntracked(&m);
    EXPECT_EQ(m.ob_refword, 0x00010000C0000000ull);
}

TEST(Refcount, NewReferenceResetsTheWholeWord) {
    // The upper half is filled with junk too, so a reset of just the 32-bit count would leave
    // 0xDEADBEEF there and fail the check.
    KvObject o{{0xDEADBEEF12345678ull}, &plainType};
    _Kv_NewReference(&o);
    EXPECT_EQ(o.ob_refword, 1u);
    o.ob_refword = 99;
    _Kv_NewReferenceNoTotal(&o);
    EXPECT_EQ(o.ob_refword, 1u);
}

int visitCount = 0;
// Returns the caller's number so that the test can tell whether the visitor's result was passed
// back unchanged.
int countVisit(KvObject *, void *arg) {
    visitCount++;
    return *static_cast<int *>(arg);
}

TEST(Refcount, VisitTypeAndWeakrefListPointer) {
    KvObject o{{1}, &plainType};
    int rc = 7;
    visitCount = 0;
    EXPECT_EQ(_KvObject_VisitType(&o, countVisit, &rc), 7);
    EXPECT_EQ(visitCount, 1);
    // An object without a type gives 0 and the visitor is not called, so visitCount stays at 1.
    KvObject orphan{{1}, nullptr};
    EXPECT_EQ(_KvObject_VisitType(&orphan, countVisit, &rc), 0);
    EXPECT_EQ(visitCount, 1);

    KvTypeObject weakly = makeType("weakly", 40, 0, recordDealloc);
    // The result must be the address of the slot, 24 bytes into the object, and not the pointer
    // stored in it.
    weakly.tp_weaklistoffset = 24;
    alignas(16) unsigned char storage[40] = {};
    auto *w = reinterpret_cast<KvObject *>(storage);
    w->ob_refword = 1;
    w->ob_type = &weakly;
    EXPECT_EQ(reinterpret_cast<unsigned char *>(KvObject_GET_WEAKREFS_LISTPTR(w)), storage + 24);
}

// ---- the reference tracer ---------------------------------------------------------------

struct TraceLog {
    std::vector<std::pair<KvObject *, int>> events;
    bool raiseOnReplace = false;
};
// Has to be set before the tracer is installed, since traceInto filters on it from the first
// event.
KvTypeObject *tracedType = nullptr;   // only objects of this type are logged

int traceInto(KvObject *op, KvRefTracerEvent ev, void *data) {
    auto *log = static_cast<TraceLog *>(data);
    // The replacement event comes with a null object, so null is tested before the type is read,
    // and that event gets past the filter.
    if (op != nullptr && op->ob_type != tracedType) return 0;   // the runtime's own objects
    log->events.push_back({op, ev});
    if (ev == KvRefTracer_DESTROY) {
        // Holds only if the test emptied deallocated before the object was destroyed. The event
        // must come before tp_dealloc, while the object can still be read.
        EXPECT_TRUE(deallocated.empty()) << "reported after the memory went";
    }
    // The exception is left pending while the function still returns 0: the pending error, not the
    // return value, is what makes the replacement fail.
    if (ev == KvRefTracer_REPLACED && log->raiseOnReplace) KvErr_SetString(KvExc_RuntimeError, "no");
    return 0;
}
int otherTracer(KvObject *, KvRefTracerEvent, void *) { return 0; }

void freeingDealloc(KvObject *op) {
    deallocated.push_back(op);
    KvObject_Free(op);
}

TEST(RefTracer, ReportsCreationAndDestructionAndReplacement) {
    KvTypeObject freeing = makeType("freeing", sizeof(KvObject), 0, freeingDealloc);
    tracedType = &freeing;
    // The tracer keeps a pointer to this local, so it has to be removed before the test returns.
    TraceLog log;
    ASSERT_EQ(KvRefTracer_SetTracer(traceInto, &log), 0);
    void *data = nullptr;
    EXPECT_EQ(KvRefTracer_GetTracer(&data), traceInto);
    EXPECT_EQ(data, &log);
    // The data argument is optional; null just asks for the function.
    EXPECT_EQ(KvRefTracer_GetTracer(nullptr), traceInto);

    deallocated.clear();
    KvObject *op = _KvObject_New(&freeing);
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0], std::make_pair(op, static_cast<int>(KvRefTracer_CREATE)));
    Kv_DECREF(op);   // non-collected type: with a tracer it still takes the full path
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[1], std::make_pair(op, static_cast<int>(KvRefTracer_DESTROY)));
    EXPECT_EQ(deallocated.size(), 1u);

    // A replaced tracer that raises keeps its place.
    log.events.clear();
    log.raiseOnReplace = true;
    // The old tracer is told before the switch. Since it leaves an error pending, the setter
    // returns -1 and traceInto stays installed.
    EXPECT_EQ(KvRefTracer_SetTracer(otherTracer, nullptr), -1);
    EXPECT_EQ(KvRefTracer_GetTracer(nullptr), traceInto);
    ASSERT_NE(KvErr_Occurred(), nullptr);
    KvErr_Clear();
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0], std::make_pair(static_cast<KvObject *>(nullptr), static_cast<int>(KvRefTracer_REPLACED)));
    log.raiseOnReplace = false;
    log.events.clear();
    // Removing the tracer counts as a replacement too, so the old one gets a last event and then
    // both function and data read back as null.
    EXPECT_EQ(KvRefTracer_SetTracer(nullptr, nullptr), 0);
    EXPECT_EQ(log.events.size(), 1u);   // told once that it was replaced
    EXPECT_EQ(KvRefTracer_GetTracer(&data), nullptr);
    EXPECT_EQ(data, nullptr);
}

// ---- finalisers ----------------------------------------------------------------------------

int finalized = 0;
KvObject *resurrected = nullptr;
void countFinalize(KvObject *) { finalized++; }
// Stores a new reference in a global, which brings the count from 0 back to 1 in the middle of
// deallocation. The test has to release it.
void resurrectFinalize(KvObject *op) {
    finalized++;
    resurrected = Kv_NEWREF(op);
}

TEST(Finalizer, RunsOnceForCollectedTypesAndEveryTimeOtherwise) {
    KvTypeObject plain = makeType("fin", sizeof(KvObject), 0, recordDealloc);
    plain.tp_finalize = countFinalize;
    // A type without the collector flag has no link in front of its objects, so there is nowhere
    // to note that the finaliser ran. Two calls therefore run it twice.
    KvObject p{{1}, &plain};
    finalized = 0;
    KvObject_CallFinalizer(&p);
    KvObject_CallFinalizer(&p);
    EXPECT_EQ(finalized, 2);

    KvTypeObject gcType = makeType("gcfin", sizeof(Node), Kv_TPFLAGS_HAVE_GC, nodeDealloc);
    gcType.tp_finalize = countFinalize;
    KvObject *n = _KvObject_GC_New(&gcType);
    reinterpret_cast<Node *>(n)->child = nullptr;
    finalized = 0;
    EXPECT_EQ(KvObject_GC_IsFinalized(n), 0);
    KvObject_CallFinalizer(n);
    // The first call set the finalized bit in the object's link, so this one does nothing.
    KvObject_CallFinalizer(n);
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(KvObject_GC_IsFinalized(n), 1);
    // Frees the memory without going through nodeDealloc. That is enough here, as the node was
    // never tracked and its child is null.
    KvObject_GC_Del(n);

    KvTypeObject none = makeType("nofin", sizeof(KvObject), Kv_TPFLAGS_HAVE_GC, recordDealloc);
    // The type claims to be collectable, but this stack object has no link before it. Looking for
    // the finalized bit would read memory outside the object.
    KvObject q{{1}, &none};
    KvObject_CallFinalizer(&q);   // no tp_finalize: nothing, and no link is touched
}

void resurrectingDealloc(KvObject *op) {
    // A negative result means that the finaliser made a new reference. The object belongs to that
    // holder now, so the function must return without freeing it.
    if (KvObject_CallFinalizerFromDealloc(op) < 0) return;
    deallocated.push_back(op);
    KvObject_GC_Del(op);
}

TEST(Finalizer, ResurrectionStopsDeallocationOnce) {
    KvTypeObject t = makeType("phoenix", sizeof(KvObject), Kv_TPFLAGS_HAVE_GC, resurrectingDealloc);
    t.tp_finalize = resurrectFinalize;
    KvObject *op = _KvObject_GC_New(&t);
    finalized = 0;
    deallocated.clear();
    Kv_DECREF(op);
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(resurrected, op);
    EXPECT_EQ(op->ob_refcount, 1u);
    EXPECT_TRUE(deallocated.empty());
    // Drops the reference kept by the finaliser. Deallocation runs again, but the finalized bit is
    // set, so the finaliser is skipped and the object is freed this time.
    Kv_CLEAR(resurrected);
    EXPECT_EQ(finalized, 1);
    ASSERT_EQ(deallocated.size(), 1u);
    EXPECT_EQ(deallocated[0], op);
}

TEST(FinalizerDeathTest, FromDeallocNeedsAZeroCount) {
    // In this style the child process starts the test program afresh instead of continuing from a
    // fork, which is dependable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KvTypeObject t = makeType("alive", sizeof(KvObject), 0, recordDealloc);
    KvObject o{{2}, &t};
    EXPECT_DEATH(KvObject_CallFinalizerFromDealloc(&o),
                 "KvObject_CallFinalizerFromDealloc called on object with a non-zero refcount");
}

// ---- the deallocation path and the trash chain --------------------------------------------

/// Sets a soft stack limit close below the current frame so that deferral starts after a
/// few hundred KiB of recursion, whatever the thread's real limit.
class NearStackLimit {
public:
    // The address of a local stands in for the current stack position. The stack grows downward,
    // so subtracting room places the limit that many bytes of further recursion away.
    explicit NearStackLimit(uintptr_t room) : ts_(_KvThreadState_GET()), saved_(ts_->c_stack_soft_limit) {
        char here;
        ts_->c_stack_soft_limit = reinterpret_cast<uintptr_t>(&here) - room;
    }
    // Puts the old limit back on leaving the scope, also when an ASSERT returns early, so later
    // tests run with the thread's own setting.
    ~NearStackLimit() { ts_->c_stack_soft_limit = saved_; }

private:
    KvThreadState *ts_;
    uintptr_t saved_;
};

TEST(Dealloc, MillionNestedContainersFreeWithoutOverflow) {
    KvThreadState *ts = _KvThreadState_GET();
    ASSERT_NE(ts, nullptr);
    NearStackLimit limit(512 * 1024);
    KvObject *head = nullptr;
    // Each new node takes over the reference to the previous one, so every count is 1 and
    // releasing the head brings down the whole chain.
    for (int i = 0; i < 1000000; i++) head = newNode(head);
    nodesFreed = 0;
    trackedAtDealloc.clear();
    Kv_DECREF(head);
    EXPECT_EQ(nodesFreed, 1000000);
    // By the time the outermost release returns, the deferred objects must have been destroyed
    // too, with none left on the thread's chain.
    EXPECT_EQ(ts->delete_later, nullptr);
    // Deferred nodes were tracked when deposited and are tracked again before their turn.
    size_t untracked = 0;
    for (int t : trackedAtDealloc) untracked += t == 0;
    EXPECT_EQ(untracked, 0u);
}

TEST(Dealloc, MillionNestedListsFreeWithoutOverflow) {
    if (KvList_Type.tp_name == nullptr || KvList_Type.tp_dealloc == nullptr) GTEST_SKIP() << "lists not built yet";
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *head = KvList_New(0);
    ASSERT_NE(head, nullptr);
    for (int i = 0; i < 1000000; i++) {
        KvObject *outer = KvList_New(0);
        ASSERT_NE(outer, nullptr);
        ASSERT_EQ(KvList_Append(outer, head), 0);
        // The append took its own reference; dropping ours leaves the outer list as sole owner, so
        // that the final release reaches every level. This test runs with the thread's normal
        // stack limit.
        Kv_DECREF(head);
        head = outer;
    }
    Kv_DECREF(head);
    EXPECT_EQ(ts->delete_later, nullptr);
}

TEST(Dealloc, DepositAndDestroyChainRestoreTracking) {
    KvThreadState *ts = _KvThreadState_GET();
    KvGCState *gc = kv::currentGCState();
    KvObject *tracked = newNode(nullptr);
    // Created without KvObject_GC_Track, so heap_size doesn't include it and the chain has one
    // object of each kind.
    auto *untrackedNode = reinterpret_cast<Node *>(_KvObject_GC_New(&nodeType));
    untrackedNode->child = nullptr;
    KvObject *untracked = &untrackedNode->ob;
    int64_t heap = gc->heap_size;
    // The chain is for objects whose count has already dropped to 0, so that state is set by hand.
    tracked->ob_refcount = 0;
    untracked->ob_refcount = 0;
    _KvTrash_thread_deposit_object(ts, tracked);
    _KvTrash_thread_deposit_object(ts, untracked);
    // Depositing untracks the first node; the second was not tracked, so the total falls by one,
    // not two.
    EXPECT_EQ(gc->heap_size, heap - 1);
    EXPECT_EQ(ts->delete_later, untracked);
    // While deposited, an object's gc_next links to the one deposited before it, with the low bit
    // telling whether it was tracked. Here the bit is clear, so the word equals the plain pointer.
    EXPECT_EQ(kv::gcLink(untracked)->gc_next, reinterpret_cast<uintptr_t>(tracked));
    EXPECT_EQ(kv::gcLink(tracked)->gc_next, 1u);   // end of chain, was tracked
    trackedAtDealloc.clear();
    _KvTrash_thread_destroy_chain(ts);
    EXPECT_EQ(ts->delete_later, nullptr);
    ASSERT_EQ(trackedAtDealloc.size(), 2u);
    EXPECT_EQ(trackedAtDealloc[0], 0);   // the untracked one, deposited last, goes first
    EXPECT_EQ(trackedAtDealloc[1], 1);
    // Same figure as after the deposits: the tracked node was put back (+1) and then untracked by
    // nodeDealloc (-1).
    EXPECT_EQ(gc->heap_size, heap - 1);
}

// ---- collector tracking and scheduling ---------------------------------------------------

TEST(GCLink, TrackUntrackAndDelKeepCounts) {
    KvGCState *gc = kv::currentGCState();
    auto *n = reinterpret_cast<Node *>(_KvObject_GC_New(&nodeType));
    n->child = nullptr;
    KvObject *op = &n->ob;
    EXPECT_EQ(KvObject_IS_GC(op), 1);
    int64_t heap = gc->heap_size;
    KvObject_GC_Track(op);
    EXPECT_EQ(gc->heap_size, heap + 1);
    KvGCLink *link = kv::gcLink(op);
    // The lists are circular, so the last link points back to the head, and the head's gc_prev
    // points to the last link.
    EXPECT_EQ(reinterpret_cast<KvGCLink *>(link->gc_next), gc->young_head);   // appended last
    // The low bits of gc_prev hold flags and must be masked off before the word is used as a
    // pointer.
    EXPECT_EQ(reinterpret_cast<KvGCLink *>(gc->young_head->gc_prev & ~KV_GC_PREV_FLAGS), link);
    // Forced to 0 so that the deletion below would take it to -1 if the count were not held at
    // zero.
    gc->generations[0].count = 0;
    KvObject_GC_Del(op);   // untracks a tracked object
    EXPECT_EQ(gc->heap_size, heap);
    EXPECT_EQ(gc->generations[0].count, 0);   // never below zero

    KvTypeObject notNow = makeType("notnow", sizeof(KvObject), Kv_TPFLAGS_HAVE_GC, recordDealloc);
    // The type's own callback overrides the collector flag, so a flagged type can still have
    // instances that are not collectable.
    notNow.tp_is_gc = [](KvObject *) { return 0; };
    // No link precedes this object, so the tracked and finalized queries have to answer 0 from the
    // type alone.
    KvObject plainObj{{1}, &plainType};
    EXPECT_EQ(KvObject_IS_GC(&plainObj), 0);
    EXPECT_EQ(KvObject_GC_IsTracked(&plainObj), 0);
    EXPECT_EQ(KvObject_GC_IsFinalized(&plainObj), 0);
    KvObject notNowObj{{1}, &notNow};
    EXPECT_EQ(KvObject_IS_GC(&notNowObj), 0);
}

TEST(GCLinkDeathTest, TrackingTwiceIsFatal) {
    // newNode already tracks the node, so the second call is the fatal one. The block runs in the
    // child process, and the parent's lists are not touched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KvObject *n = newNode(nullptr);
            KvObject_GC_Track(n);
        },
        "object already tracked by the garbage collector");
}

TEST(GCLink, SchedulingFollowsTheYoungThreshold) {
    KvThreadState *ts = _KvThreadState_GET();
    KvGCState *gc = kv::currentGCState();
    KvGCState saved = *gc;
    auto scheduledAfterAlloc = [&](int32_t countBefore) {
        // Cleared first, so that a set bit afterwards can come only from this allocation.
        __atomic_and_fetch(&ts->eval_breaker, ~static_cast<uintptr_t>(KV_GC_SCHEDULED_BIT), __ATOMIC_SEQ_CST);
        gc->generations[0].count = countBefore;
        KvObject *op = _KvObject_GC_New(&nodeType);
        bool scheduled = (ts->eval_breaker & KV_GC_SCHEDULED_BIT) != 0;
        // An allocation is counted even when scheduling is suppressed, so this holds in every case
        // below.
        EXPECT_EQ(gc->generations[0].count, countBefore + 1);
        KvObject_GC_Del(op);
        return scheduled;
    };
    gc->generations[0].threshold = 2000;
    gc->enabled = 1;
    // The comparison is made after counting: 1999 + 1 = 2000 equals the threshold and isn't
    // enough, while 2000 + 1 = 2001 is.
    EXPECT_FALSE(scheduledAfterAlloc(1999));   // 2000 is not above the threshold
    EXPECT_TRUE(scheduledAfterAlloc(2000));
    gc->enabled = 0;
    EXPECT_FALSE(scheduledAfterAlloc(5000));
    gc->enabled = 1;
    // A threshold of 0 switches automatic collection off; it does not mean that every allocation
    // exceeds it.
    gc->generations[0].threshold = 0;
    EXPECT_FALSE(scheduledAfterAlloc(5000));
    gc->generations[0].threshold = 2000;
    gc->collecting = 1;
    EXPECT_FALSE(scheduledAfterAlloc(5000));
    gc->collecting = 0;
    // With an exception pending, no collection may be scheduled, even at 5001 against a threshold
    // of 2000.
    KvErr_SetString(KvExc_RuntimeError, "pending");
    EXPECT_FALSE(scheduledAfterAlloc(5000));
    KvErr_Clear();
    // Withdraws the request made by the 2001 case, so that no real collection follows from planted
    // counts. Just the four fields changed here are restored; the list heads in the saved copy are
    // not written back.
    __atomic_and_fetch(&ts->eval_breaker, ~static_cast<uintptr_t>(KV_GC_SCHEDULED_BIT), __ATOMIC_SEQ_CST);
    gc->enabled = saved.enabled;
    gc->collecting = saved.collecting;
    gc->generations[0].threshold = saved.generations[0].threshold;
    gc->generations[0].count = saved.generations[0].count;
}

TEST(GCLink, EnableDisableReturnThePreviousValue) {
    int was = KvGC_IsEnabled();
    // Both switches return the state before the call, which lets a caller restore it later, as the
    // last line does.
    EXPECT_EQ(KvGC_Disable(), was);
    EXPECT_EQ(KvGC_IsEnabled(), 0);
    EXPECT_EQ(KvGC_Disable(), 0);
    EXPECT_EQ(KvGC_Enable(), 0);
    EXPECT_EQ(KvGC_IsEnabled(), 1);
    if (!was) KvGC_Disable();
}

struct VisitLog {
    std::vector<KvObject *> seen;
    KvObject *stopAt = nullptr;
    int enabledDuring = -1;
};
int logVisit(KvObject *op, void *arg) {
    auto *log = static_cast<VisitLog *>(arg);
    log->seen.push_back(op);
    log->enabledDuring = KvGC_IsEnabled();
    // Nonzero means carry on and 0 means stop. With stopAt left null, no object matches and the
    // walk runs to the end.
    return op != log->stopAt;
}

TEST(GCLink, VisitObjectsWalksGenerationsThenFrozen) {
    KvGCState *gc = kv::currentGCState();
    KvObject *a = newNode(nullptr), *b = newNode(nullptr);
    KvObject *frozen = _KvObject_GC_New(&nodeType);
    reinterpret_cast<Node *>(frozen)->child = nullptr;
    // Linked by hand into the permanent list, bypassing KvObject_GC_Track, so heap_size has to be
    // raised as well. The untracking in nodeDealloc lowers it again.
    kv::gcListAppend(kv::gcLink(frozen), &gc->permanent.head);
    gc->heap_size++;
    VisitLog log;
    KvUnstable_GC_VisitObjects(logVisit, &log);
    // Collection is switched off during the walk, because a collection could move or free objects
    // in the lists being walked, and switched on again afterwards.
    EXPECT_EQ(log.enabledDuring, 0);
    EXPECT_EQ(KvGC_IsEnabled(), 1);
    // Objects of the runtime itself may be tracked too, so the test fixes a minimum and the
    // relative order, not an exact list.
    ASSERT_GE(log.seen.size(), 3u);
    EXPECT_EQ(log.seen.back(), frozen);
    auto ia = std::find(log.seen.begin(), log.seen.end(), a);
    auto ib = std::find(log.seen.begin(), log.seen.end(), b);
    ASSERT_NE(ia, log.seen.end());
    EXPECT_LT(ia, ib);
    VisitLog stop;
    stop.stopAt = a;
    KvUnstable_GC_VisitObjects(logVisit, &stop);
    // The object that stops the walk is still recorded, and collection must be enabled again on
    // this early exit too.
    EXPECT_EQ(stop.seen.back(), a);
    EXPECT_EQ(KvGC_IsEnabled(), 1);
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_DECREF(frozen);
}

TEST(GCLink, FreezeMovesEveryGenerationToPermanent) {
    // A separate interpreter state, so that the generations of the running one are not frozen.
    auto *interp = new KvInterpreterState{};
    KvGCState *gc = &interp->gc;
    _KvGC_InitState(gc);
    EXPECT_EQ(gc->generations[0].threshold, 2000);
    EXPECT_EQ(gc->generations[1].threshold, 10);
    EXPECT_EQ(gc->generations[2].threshold, 10);
    EXPECT_EQ(gc->young_head, &gc->generations[0].head);
    std::vector<KvObject *> objs;
    for (int g = 0; g < 3; g++) {
        for (int i = 0; i < 2; i++) {
            KvObject *op = _KvObject_GC_New(&nodeType);
            reinterpret_cast<Node *>(op)->child = nullptr;
            // Appended directly, because KvObject_GC_Track would use the running interpreter's
            // young list instead of these.
            kv::gcListAppend(kv::gcLink(op), &gc->generations[g].head);
            gc->heap_size++;
            objs.push_back(op);
        }
        gc->generations[g].count = 5;
    }
    _KvGC_Freeze(interp);
    for (auto &gen : gc->generations) {
        EXPECT_EQ(gen.head.gc_next, reinterpret_cast<uintptr_t>(&gen.head));
        EXPECT_EQ(gen.count, 0);
    }
    // Freezing moves links between lists and changes no total: 3 generations with 2 objects each
    // stay 6.
    EXPECT_EQ(gc->heap_size, 6);
    std::vector<KvObject *> order;
    for (auto *l = reinterpret_cast<KvGCLink *>(gc->permanent.head.gc_next); l != &gc->permanent.head;
         l = reinterpret_cast<KvGCLink *>(l->gc_next))
        order.push_back(kv::gcObject(l));
    // The permanent list must hold generation 0, then 1, then 2, each in its original order, which
    // is the order in which objs was filled.
    EXPECT_EQ(order, objs);
    // Releasing the state detaches the heads; the objects are left in a ring of their own.
    _KvGC_ReleaseState(interp);
    EXPECT_EQ(gc->permanent.head.gc_next, reinterpret_cast<uintptr_t>(&gc->permanent.head));
    for (KvObject *op : objs) {
        // A zero gc_next marks the object as untracked. The block is then freed from its true
        // start, one KvGCLink before the object.
        kv::gcLink(op)->gc_next = 0;
        KvObject_Free(reinterpret_cast<char *>(op) - sizeof(KvGCLink));
    }
    delete interp;
}

// ---- free lists ------------------------------------------------------------------------------

int freedByType = 0;
void countingFree(void *p) {
    freedByType++;
    KvObject_Free(p);
}

TEST(FreeLists, DrainEmptiesListsAndClosesThemWhenFinalising) {
    KvTypeObject heapish = makeType("recycled", 32, 0, recordDealloc);
    heapish.ob_base.ob_base.ob_refword = 1000;   // a mortal type: each drained object drops a reference
    heapish.tp_free = countingFree;
    auto fill = [&](KvFreeLists &fl) {
        // Six lists with three objects each make the 18 calls of countingFree expected below.
        for (KvFreeList *l : {&fl.floats, &fl.tuples[0], &fl.tuples[19], &fl.ints, &fl.slices, &fl.lists}) {
            for (int i = 0; i < 3; i++) {
                auto *op = static_cast<KvObject *>(KvObject_Malloc(32));
                // Draining reads the type of each block to find its tp_free and to drop the type
                // reference, so this has to be valid even in an otherwise unused block.
                op->ob_type = &heapish;
                ASSERT_TRUE(kv::freeListPush(l, op, 100));
            }
        }
        // These blocks have no type and are freed by allocator, so each has to come from the one
        // its list expects: KvMem_Malloc for the first two, KvMem_RawMalloc for the chunks.
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(kv::freeListPush(&fl.dictkeys, KvMem_Malloc(64), 100));
            ASSERT_TRUE(kv::freeListPush(&fl.unicode_writers, KvMem_Malloc(64), 100));
            ASSERT_TRUE(kv::freeListPush(&fl.mem_chunks, KvMem_RawMalloc(64), 100));
        }
    };
    KvFreeLists fl{};
    fill(fl);
    freedByType = 0;
    _KvObject_DrainFreeLists(&fl, 0);
    EXPECT_EQ(freedByType, 18);
    EXPECT_EQ(heapish.ob_base.ob_base.ob_refcount, 1000u - 18u);
    EXPECT_EQ(fl.floats.head, nullptr);
    EXPECT_EQ(fl.floats.count, 0);
    EXPECT_EQ(fl.dictkeys.count, 0);
    EXPECT_EQ(fl.mem_chunks.count, 2);   // raw chunks wait for finalisation
    EXPECT_NE(fl.mem_chunks.head, nullptr);

    fill(fl);
    _KvObject_DrainFreeLists(&fl, 1);
    // Reads the struct as an array of KvFreeList, which holds only while it has members of no
    // other type.
    const KvFreeList *all = reinterpret_cast<const KvFreeList *>(&fl);
    for (size_t i = 0; i < sizeof(KvFreeLists) / sizeof(KvFreeList); i++) {
        EXPECT_EQ(all[i].head, nullptr) << i;
        // An open empty list has count 0; -1 marks it as closed.
        EXPECT_EQ(all[i].count, -1) << i;
    }
    // A closed list looks full to its users.
    void *dummy[2] = {};
    // The limit of 100 isn't the cause of the refusal, as the list is empty. Because the push
    // fails, the stack block does not get linked in.
    EXPECT_FALSE(kv::freeListPush(&fl.floats, dummy, 100));
    EXPECT_EQ(kv::freeListPop(&fl.floats), nullptr);
}

KvObject *noArgs(KvObject *, KvObject *) { Kv_RETURN_NONE; }
KvMethodEntry gPlainEntry = {"plain", KV_CFUNC(noArgs), METH_ZEROARGS, nullptr};
KvObject *withClass(KvObject *, KvTypeObject *, KvObject *const *, Kv_ssize_t, KvObject *) { Kv_RETURN_NONE; }
KvMethodEntry gClassEntry = {"withclass", KV_CFUNC(withClass), METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr};

// Each kind keeps at most its own number of released objects: every release up to the limit
// is kept, and the one after it is given back to the allocator.
TEST(FreeLists, EachKindKeepsAtMostItsLimit) {
    KvFreeLists &fl = _KvInterpreterState_GET()->freelists;
    // These two are kept alive for the whole test, so that releasing bound methods and iterators
    // doesn't also release a function or a range into the lists.
    kv::Ref func{KvCFunction_NewEx(&gPlainEntry, nullptr, nullptr)};
    kv::Ref range{KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvRange_Type), "i", 5)};
    ASSERT_TRUE(func && range);
    const struct {
        const char *name;
        KvFreeList *list;
        int64_t limit;
        std::function<KvObject *()> make;
    } cases[] = {
        {"dicts", &fl.dicts, 80, [] { return KvDict_New(); }},
        {"dict keys", &fl.dictkeys, 80,
         [] {
             // The stored item makes the dict own a keys table, which is handed to the keys list
             // when the dict is released.
             KvObject *d = KvDict_New();
             EXPECT_EQ(KvDict_SetItemString(d, "k", Kv_None), 0);
             return d;
         }},
        {"bound methods", &fl.bound_methods, 20, [&] { return KvMethod_New(func.get(), Kv_None); }},
        {"built-in functions", &fl.cfunctions, 16, [] { return KvCFunction_NewEx(&gPlainEntry, nullptr, nullptr); }},
        {"built-in methods", &fl.cmethods, 16,
         [] { return KvCMethod_New(&gClassEntry, nullptr, nullptr, &KvBaseObject_Type); }},
        {"ranges", &fl.ranges, 6, [] { return KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvRange_Type), "i", 7); }},
        {"range iterators", &fl.range_iters, 6, [&] { return KvObject_GetIter(range.get()); }},
        {"slices", &fl.slices, 1, [] { return KvSlice_New(Kv_None, Kv_None, Kv_None); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // These are the interpreter's live lists and may hold leftovers from earlier work or from
        // the previous case. Passing 0 empties them but keeps them open.
        _KvObject_DrainFreeLists(&fl, 0);
        std::vector<KvObject *> made;
        // Makes limit + 1 objects that are alive together, so there is one more to release than
        // the list may keep.
        for (int64_t i = 0; i <= c.limit; i++) {
            made.push_back(c.make());
            ASSERT_NE(made.back(), nullptr);
        }
        ASSERT_EQ(c.list->count, 0);
        for (int64_t i = 0; i <= c.limit; i++) {
            Kv_DECREF(made[static_cast<size_t>(i)]);
            // For slices, with limit 1, the count is 1 after the first release and still 1 after
            // the second. For ranges it climbs to 6 and stays there at the seventh.
            EXPECT_EQ(c.list->count, std::min(i + 1, c.limit)) << "after release " << i + 1;
        }
    }
}

}  // namespace

namespace {

std::vector<KvObject *> stackVisits;
int recordStackVisit(KvObject *op, void *) {
    stackVisits.push_back(op);
    // Differs from the 6 of decrementVisit, so that the result shows which visitor was called; a
    // skipped reference gives 0.
    return 5;
}
int decrementVisit(KvObject *op, void *) {
    stackVisits.push_back(op);
    return 6;
}

TEST(GCLink, VisitStackRefSkipsNullAndUncountedReferences) {
    KvVisitFn savedDecrement = kv::gcDecrementVisitor;
    // The walk recognises the decrementing visitor by comparing with this global, so the test's
    // own function has to be installed, and the old one put back at the end.
    kv::gcDecrementVisitor = decrementVisit;
    // The alignment keeps the low address bits zero, which leaves them free for the tag.
    alignas(16) KvObject o{{1}, &plainType};
    uintptr_t word = reinterpret_cast<uintptr_t>(&o);
    struct Case {
        uintptr_t bits;
        KvVisitFn visit;
        int result;
    } cases[] = {{0, recordStackVisit, 0},        {1, recordStackVisit, 0},   {word, recordStackVisit, 5},
                 {word | 1, recordStackVisit, 5}, {word, decrementVisit, 6}, {word | 1, decrementVisit, 0}};
    for (const Case &c : cases) {
        stackVisits.clear();
        // A low bit of 1 marks a reference that is not counted. Other visitors still get the
        // object, with the bit removed; the decrementing visitor must not, as it would subtract a
        // reference that was never added to the count.
        EXPECT_EQ(_KvGC_VisitStackRef(c.bits, c.visit, nullptr), c.result) << c.bits;
        if (c.result) {
            ASSERT_EQ(stackVisits.size(), 1u);
            EXPECT_EQ(stackVisits[0], &o);
        } else {
            EXPECT_TRUE(stackVisits.empty());
        }
    }
    kv::gcDecrementVisitor = savedDecrement;
}

int collectStackVisit(KvObject *op, void *) {
    stackVisits.push_back(op);
    return 0;
}
// Does the same as collectStackVisit but has to be a separate function, because the walk tells
// visitors apart by address.
int collectDecrementVisit(KvObject *op, void *) {
    stackVisits.push_back(op);
    return 0;
}
// Stops at the second object it is given.
int stopAtSecondVisit(KvObject *op, void *) {
    stackVisits.push_back(op);
    // A nonzero result has to end the walk and come back to the caller; 9 can't be confused with a
    // normal finish.
    return stackVisits.size() == 2 ? 9 : 0;
}

TEST(GCLink, VisitFrameStackPassesBorrowedWordsOnlyToOtherVisitors) {
    KvVisitFn savedDecrement = kv::gcDecrementVisitor;
    kv::gcDecrementVisitor = collectDecrementVisit;
    alignas(16) KvObject owned{{1}, &plainType}, borrowed{{1}, &plainType};
    uintptr_t ownedWord = reinterpret_cast<uintptr_t>(&owned);
    uintptr_t borrowedWord = reinterpret_cast<uintptr_t>(&borrowed) | 1;
    // A frame record followed by room for its slots: null, a tagged small int, an owned and a
    // borrowed reference, and one word past the stack pointer that must not be read.
    alignas(16) unsigned char storage[sizeof(KvEvalFrame) + 8 * sizeof(KvTaggedRef)] = {};
    auto *frame = reinterpret_cast<KvEvalFrame *>(storage);
    KvTaggedRef *slots = frame->frame_slots;
    slots[0].bits = 1;
    // The two low bits set mark a small int, with the value above them: 21 * 4 + 3 = 87. It points
    // to no object, so visitors must not get it.
    slots[1].bits = (uintptr_t{21} << 2) | 3;
    slots[2].bits = ownedWord;
    slots[3].bits = borrowedWord;
    slots[4].bits = ownedWord;
    // Points one past the last live slot. Slot 4 holds a valid reference, so reading too far would
    // show up as an additional visit to owned.
    frame->stackpointer = slots + 4;
    struct Case {
        KvVisitFn visit;
        int result;
        std::vector<KvObject *> seen;
    } cases[] = {
        {collectStackVisit, 0, {&owned, &borrowed}},
        {collectDecrementVisit, 0, {&owned}},
        {stopAtSecondVisit, 9, {&owned, &borrowed}},
    };
    for (const Case &c : cases) {
        stackVisits.clear();
        EXPECT_EQ(_KvGC_VisitFrameStack(frame, c.visit, nullptr), c.result);
        EXPECT_EQ(stackVisits, c.seen);
    }
    kv::gcDecrementVisitor = savedDecrement;
}

}  // namespace

namespace {

TEST(Refcount, SetImmortalOnRuntimeObjects) {
    // A fresh string: strings become immortal only through interning.
    KvObject *s = KvUnicode_FromString("immortality is for interned strings only");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Kv_REFCNT(s), 1);
    // The count is 1, so the refusal comes from the object being a string and not from sharing.
    EXPECT_EQ(KvUnstable_SetImmortal(s), 0);
    EXPECT_EQ(KvUnstable_IsImmortal(s), 0);
    Kv_DECREF(s);

    KvObject *t = KvTuple_New(1);
    ASSERT_NE(t, nullptr);
    KvTuple_SET_ITEM(t, 0, KvList_New(0));
    // The second reference is what blocks immortality here. Afterwards one release undoes it and
    // the other frees the tuple together with the list it owns.
    Kv_INCREF(t);
    EXPECT_EQ(KvUnstable_SetImmortal(t), 0);   // count 2
    Kv_DECREF(t);
    Kv_DECREF(t);

    KvObject *list = KvList_New(0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(KvObject_GC_IsTracked(list), 1);
    int64_t heap = kv::currentGCState()->heap_size;
    // A tracked container with a single reference qualifies, and it leaves the collector's lists
    // in the process.
    EXPECT_EQ(KvUnstable_SetImmortal(list), 1);
    EXPECT_EQ(KvObject_GC_IsTracked(list), 0);
    EXPECT_EQ(kv::currentGCState()->heap_size, heap - 1);
    EXPECT_EQ(Kv_REFCNT(list), 3221225472);
    // Released the way finalisation releases immortals the runtime made itself.
    list->ob_refword = 0;
    // The type's deallocator is called directly, since a decrement would not have acted on the
    // immortal word.
    KV_TYPE(list)->tp_dealloc(list);
}

}  // namespace

// Declared by hand with C linkage, so the linker can't notice a changed signature; it has to be
// kept in step with the definition.
extern "C" KvStaticTypeRecord *_KvStaticType_GetState(KvInterpreterState *interp, KvTypeObject *type) noexcept;

namespace {

TEST(Refcount, StaticBuiltinTypesKeepTheirWeakrefListPerInterpreter) {
    KvTypeObject *list = &KvList_Type;
    ASSERT_TRUE(list->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN) << "list not readied as a static built-in";
    // The record belongs to one interpreter, so it is looked up through the current thread's
    // interpreter.
    KvStaticTypeRecord *rec = _KvStaticType_GetState(_KvThreadState_GET()->interp, list);
    ASSERT_NE(rec, nullptr);
    // For a static built-in type the list pointer must lead into this record, not to a slot in the
    // type object, which is shared between interpreters.
    EXPECT_EQ(KvObject_GET_WEAKREFS_LISTPTR(reinterpret_cast<KvObject *>(list)), &rec->weaklist);
}

}  // namespace

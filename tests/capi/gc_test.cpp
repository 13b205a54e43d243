// tests/capi/gc_test.cpp: cycle collection (unreachable cycles, finalizers, resurrection, weak
// references, legacy finalizers, counts, thresholds, statistics) and the gc module.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/gc.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

// --- a small collectable test object: one reference, weakly referenceable -------------------

struct Node {
    // Must stay first: the functions below cast between KvObject and Node pointers, which needs
    // both to start at the same address.
    KvObject ob_base;
    // The single owned reference, possibly null. Tests build cycles through it.
    KvObject *ref;
    // Head of the weak references to this node, found through tp_weaklistoffset and null while
    // there are none.
    KvObject *weaklist;
};

// This and the globals below steer and record what the finalizers do, since a finalizer receives
// nothing but the object.
int finalizeCalls = 0;
int delCalls = 0;
KvObject *resurrectInto = nullptr;      // finalizer appends self here when set
KvObject *watchedWeakref = nullptr;     // finalizer records what this weak reference returns
KvObject *seenFromFinalizer = nullptr;  // borrowed, only compared
// A collection never yields -1 here, so the 0 expected later proves that the nested call really
// ran.
int64_t nestedCollectResult = -1;
bool collectFromFinalizer = false;

// Reports the reference the node owns, and nothing else. The collector subtracts these visits from
// the reference counts to find objects held only from inside the heap, so a missed or extra visit
// would make it misjudge what is reachable. The weak reference list is left out because it owns
// nothing.
int nodeTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(reinterpret_cast<Node *>(self)->ref);
    return 0;
}

// Breaks a cycle by dropping the node's one strong reference. The field is null afterwards, which
// nodeDealloc accepts when it clears it again.
int nodeClear(KvObject *self) {
    Kv_CLEAR(reinterpret_cast<Node *>(self)->ref);
    return 0;
}

// The order matters. The finalizer runs first, on an intact object, and a negative result means it
// brought the object back, so nothing may be torn down. Untracking comes next so that a collection
// started by the later steps does not traverse a half-emptied node. Weak references are cleared
// before the contents go, and the memory is freed last.
void nodeDealloc(KvObject *self) {
    if (KV_TYPE(self)->tp_finalize && KvObject_CallFinalizerFromDealloc(self) < 0) return;
    KvObject_GC_UnTrack(self);
    if (reinterpret_cast<Node *>(self)->weaklist) KvObject_ClearWeakRefs(self);
    Kv_CLEAR(reinterpret_cast<Node *>(self)->ref);
    KV_TYPE(self)->tp_free(self);
}

// Each optional step is switched on by one of the globals above. The weak reference is read first,
// before the later steps can change anything. Appending self to a list adds an outside reference,
// and that is what resurrects the object.
void nodeFinalize(KvObject *self) {
    finalizeCalls++;
    if (watchedWeakref) seenFromFinalizer = KvWeakref_GetObject(watchedWeakref);
    // When a collection is what runs this finalizer, this asks for another one inside it, which
    // should be turned down with 0.
    if (collectFromFinalizer) nestedCollectResult = _KvGC_CollectGeneration(_KvThreadState_GET(), 2, KV_GC_REASON_MANUAL);
    if (resurrectInto) KvList_Append(resurrectInto, self);
}

void nodeDel(KvObject *) { delCalls++; }

// Defines a type with the shared Node slots plus whatever is passed at the end. C++ wants
// designated initialisers in declaration order, so an extra slot must be one declared after
// tp_free.
#define KV_NODE_TYPE(var, name, ...)                                                                   \
    KvTypeObject var = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = name,            \
                        .tp_basicsize = sizeof(Node), .tp_dealloc = nodeDealloc,                       \
                        .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC, .tp_traverse = nodeTraverse, \
                        .tp_clear = nodeClear, .tp_weaklistoffset = offsetof(Node, weaklist),           \
                        .tp_free = KvObject_GC_Del, __VA_ARGS__}

// Plain nodes have no finalizer of either kind; the null tp_del merely fills the macro's last
// argument.
KV_NODE_TYPE(NodeType, "Node", .tp_del = nullptr);
KV_NODE_TYPE(FinalNodeType, "FinalNode", .tp_finalize = nodeFinalize);
// Having tp_del set is what makes cycles through this type uncollectable.
KV_NODE_TYPE(LegacyNodeType, "LegacyNode", .tp_del = nodeDel);

// Returns a new reference and takes its own reference to ref. Both fields are filled before
// tracking starts, because a collection may traverse the node from that moment and would otherwise
// read uninitialised pointers.
KvObject *newNode(KvTypeObject *type, KvObject *ref = nullptr) {
    KvObject *op = _KvObject_GC_New(type);
    auto *n = reinterpret_cast<Node *>(op);
    n->ref = ref ? Kv_NEWREF(ref) : nullptr;
    n->weaklist = nullptr;
    KvObject_GC_Track(op);
    return op;
}

// Takes its own reference to the new target and drops the old one. A null target is allowed and
// serves to break a cycle by hand.
void setRef(KvObject *node, KvObject *ref) { Kv_XSETREF(reinterpret_cast<Node *>(node)->ref, Kv_XNEWREF(ref)); }

KvGCState *gcs() { return &_KvInterpreterState_GET()->gc; }

// Calls the collector directly, so it works even while automatic collection is disabled. The
// result counts the unreachable objects found, including those that could not be freed.
int64_t collect(int generation = 2) {
    return _KvGC_CollectGeneration(_KvThreadState_GET(), generation, KV_GC_REASON_MANUAL);
}

class GC : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, and GCModule inherits it, so KvType_Ready must also
    // return 0 for types that are already set up.
    static void SetUpTestSuite() {
        for (KvTypeObject *t : {&NodeType, &FinalNodeType, &LegacyNodeType}) ASSERT_EQ(KvType_Ready(t), 0);
    }
    void SetUp() override {
        // The globals are reset before the collection below, so a node left over from an earlier
        // test cannot resurrect itself into a list that no longer exists.
        finalizeCalls = delCalls = 0;
        resurrectInto = watchedWeakref = nullptr;
        collectFromFinalizer = false;
        savedDebug = gcs()->debug;
        collect();   // start from a heap without cyclic garbage
        ASSERT_EQ(KvErr_Occurred(), nullptr);
    }
    // Puts the debug flags back even if a test stopped halfway, and clears a stray exception after
    // reporting it so that it does not spill into the next test.
    void TearDown() override {
        gcs()->debug = savedDebug;
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        KvErr_Clear();
    }
    int savedDebug = 0;
};

// Weak references without callbacks tell whether an object died.
bool isDead(KvObject *wr) { return KvWeakref_GetObject(wr) == Kv_None; }

TEST_F(GC, CyclesOfListsAndDictsAreFreed) {
    // The list and the dict each hold themselves, giving two cycles of one object.
    KvObject *l = KvList_New(0);
    ASSERT_EQ(KvList_Append(l, l), 0);
    KvObject *d = KvDict_New();
    ASSERT_EQ(KvDict_SetItemString(d, "self", d), 0);
    // A node between a list and a dict shows the whole ring is freed.
    KvObject *ring = KvList_New(0);
    KvObject *n = newNode(&NodeType);
    KvObject *wr = KvWeakref_NewRef(n, nullptr);
    KvObject *d2 = KvDict_New();
    KvList_Append(ring, n);
    // Together with the append above and the store below this closes the ring: ring holds n, n
    // holds d2, and d2 holds ring.
    setRef(n, d2);
    KvDict_SetItemString(d2, "back", ring);
    // Drops the test's own references. The objects now live only through their cycles, which the
    // next check confirms for n.
    for (KvObject *o : {l, d, ring, n, d2}) Kv_DECREF(o);
    EXPECT_FALSE(isDead(wr));
    // One list, one dict and the three members of the ring make five.
    EXPECT_EQ(collect(), 5);
    EXPECT_TRUE(isDead(wr));
    EXPECT_EQ(collect(), 0);   // nothing left
    Kv_DECREF(wr);
}

TEST_F(GC, CollectHonoursEnabledButGenerationCollectDoesNot) {
    KvObject *l = KvList_New(0);
    KvList_Append(l, l);
    Kv_DECREF(l);
    KvGC_Disable();
    // While disabled this returns 0 and must leave the list in place, since the direct call on the
    // next line still has to find it.
    EXPECT_EQ(KvGC_Collect(), 0);
    EXPECT_EQ(collect(), 1);   // explicit collections run while disabled
    KvGC_Enable();
    // KvGC_Collect keeps a pending exception and its result.
    l = KvList_New(0);
    KvList_Append(l, l);
    Kv_DECREF(l);
    // The collection has to set this exception aside while it works and put it back at the end,
    // without letting it affect the count.
    KvErr_SetString(KvExc_ValueError, "kept");
    EXPECT_EQ(KvGC_Collect(), 1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_ValueError));
    KvErr_Clear();
}

TEST_F(GC, FinalizerRunsOnceAndResurrectionSurvives) {
    KvObject *keep = KvList_New(0);
    KvObject *n = newNode(&FinalNodeType);
    // The self-reference leaves n to the collector; without it the release below would free n at
    // once through nodeDealloc.
    setRef(n, n);
    KvObject *wr = KvWeakref_NewRef(n, nullptr);
    watchedWeakref = wr;
    resurrectInto = keep;
    collectFromFinalizer = true;
    Kv_DECREF(n);
    // The finalizer appends n to keep during the collection, so n is reachable again when the
    // collector looks a second time and the result is 0.
    EXPECT_EQ(collect(), 0);   // resurrected: nothing collected
    EXPECT_EQ(finalizeCalls, 1);
    EXPECT_EQ(seenFromFinalizer, n);          // weak reference still live during the finalizer
    EXPECT_EQ(nestedCollectResult, 0);         // no nested collection
    ASSERT_EQ(KvList_GET_SIZE(keep), 1);
    EXPECT_EQ(KvList_GET_ITEM(keep, 0), n);
    EXPECT_FALSE(isDead(wr));
    // This mark outlives the resurrection and is what keeps the finalizer from running again
    // below. The object must also still be tracked, or its cycle could never be found later.
    EXPECT_EQ(KvObject_GC_IsFinalized(n), 1);
    EXPECT_EQ(KvObject_GC_IsTracked(n), 1);
    // Let it die for good: the finalizer is not run a second time.
    resurrectInto = nullptr;
    watchedWeakref = nullptr;
    collectFromFinalizer = false;
    // Removes the outside reference, leaving just the self-cycle for the next collection.
    KvList_Clear(keep);
    EXPECT_EQ(collect(), 1);
    EXPECT_EQ(finalizeCalls, 1);
    EXPECT_TRUE(isDead(wr));
    Kv_DECREF(wr);
    Kv_DECREF(keep);
}

TEST_F(GC, WeakrefCallbacksRunOnlyForReferencesThatAreNotGarbage) {
    KvObject *log = KvList_New(0);
    // Used as the weak reference callback. It receives the weak reference itself, so the log tells
    // which callbacks ran.
    KvObject *append = KvObject_GetAttrString(log, "append");
    // a -> [b, wrInner] ; b -> a. wrInner (to b, with callback) is garbage itself.
    KvObject *a = newNode(&NodeType);
    KvObject *b = newNode(&NodeType, a);
    KvObject *inner = KvList_New(0);
    KvObject *wrInner = KvWeakref_NewRef(b, append);
    KvList_Append(inner, b);
    KvList_Append(inner, wrInner);
    setRef(a, inner);
    // Held by the test and therefore not garbage, which is why its callback must run when a dies.
    KvObject *wrOuter = KvWeakref_NewRef(a, append);
    KvObject *wrPlain = KvWeakref_NewRef(b, nullptr);
    // After this the group is held only from within itself, while the outer two weak references
    // stay with the test.
    for (KvObject *o : {b, inner, wrInner, a}) Kv_DECREF(o);
    EXPECT_EQ(collect(), 4);   // a, b, inner list, inner weak reference
    // One entry and not two: wrInner is part of the garbage, so its callback is dropped along with
    // it.
    ASSERT_EQ(KvList_GET_SIZE(log), 1);
    EXPECT_EQ(KvList_GET_ITEM(log, 0), wrOuter);
    EXPECT_TRUE(isDead(wrOuter));
    EXPECT_TRUE(isDead(wrPlain));
    for (KvObject *o : {wrOuter, wrPlain, append, log}) Kv_DECREF(o);
}

TEST_F(GC, LegacyFinalizersMakeTheirCyclesUncollectable) {
    KvObject *garbage = gcs()->garbage;
    ASSERT_NE(garbage, nullptr);
    // Other tests may have left entries in gc.garbage, so the checks are relative to this size.
    Kv_ssize_t before = KvList_GET_SIZE(garbage);
    // A copy by value, taken because the collection moves on to another ring entry. Each entry
    // carries the running totals, so the difference between two current entries covers just the
    // collections in between.
    KvGCStatsEntry stats0 = gcs()->generation_stats->old2[gcs()->generation_stats->old2_index];
    KvObject *legacy = newNode(&LegacyNodeType);
    KvObject *plain = newNode(&NodeType, legacy);
    setRef(legacy, plain);
    Kv_DECREF(legacy);
    Kv_DECREF(plain);
    // Both objects are unreachable and counted, although neither can be freed.
    EXPECT_EQ(collect(), 2);
    EXPECT_EQ(delCalls, 0);
    // Only the object with the legacy finalizer is put in the list. The plain node stays alive
    // because legacy still refers to it.
    ASSERT_EQ(KvList_GET_SIZE(garbage), before + 1);
    EXPECT_EQ(KvList_GET_ITEM(garbage, before), legacy);
    EXPECT_EQ(reinterpret_cast<Node *>(legacy)->ref, plain);   // not cleared
    EXPECT_EQ(reinterpret_cast<Node *>(plain)->ref, legacy);
    KvGCStatsEntry stats1 = gcs()->generation_stats->old2[gcs()->generation_stats->old2_index];
    EXPECT_EQ(stats1.uncollectable - stats0.uncollectable, 2);
    EXPECT_EQ(stats1.collections - stats0.collections, 1);
    // Breaking the cycle by hand and emptying gc.garbage frees both.
    setRef(legacy, nullptr);
    KvList_SetSlice(garbage, before, KvList_GET_SIZE(garbage), nullptr);
    EXPECT_EQ(collect(), 0);

    // Under DEBUG_SAVEALL every unreachable object goes to gc.garbage, nothing is freed.
    gcs()->debug = KV_GC_DEBUG_SAVEALL;
    KvObject *a = newNode(&NodeType);
    KvObject *b = newNode(&NodeType, a);
    setRef(a, b);
    KvObject *wr = KvWeakref_NewRef(a, nullptr);
    Kv_DECREF(a);
    Kv_DECREF(b);
    EXPECT_EQ(collect(), 2);
    EXPECT_EQ(KvList_GET_SIZE(garbage), before + 2);
    EXPECT_EQ(reinterpret_cast<Node *>(a)->ref, b);
    // Must be switched off before the nodes are released, or a later collection would go on saving
    // garbage instead of freeing it.
    gcs()->debug = 0;
    // With a's reference gone, b is held only by gc.garbage. Emptying the slice frees b, which
    // lets go of a as well.
    setRef(a, nullptr);
    KvList_SetSlice(garbage, before, KvList_GET_SIZE(garbage), nullptr);
    EXPECT_TRUE(isDead(wr));
    Kv_DECREF(wr);
}

TEST_F(GC, CountsAndTheAutomaticChoiceOfGeneration) {
    KvGCState *st = gcs();
    // The count of generation 2 goes up by one each time a younger generation is collected, so the
    // check after collect(1) is relative to this value.
    int c2 = st->generations[2].count;
    collect(1);
    EXPECT_EQ(st->generations[0].count, 0);
    EXPECT_EQ(st->generations[1].count, 0);
    EXPECT_EQ(st->generations[2].count, c2 + 1);
    // A full collection sets the counts of all three generations to zero.
    collect(2);
    for (auto &g : st->generations) EXPECT_EQ(g.count, 0);

    // The thresholds in force are 2000, 10 and 10, and a count must exceed its own: 2001 triggers
    // generation 0 and 2000 does not. Generation 2 also needs enough pending survivors compared
    // with the total, so 10 of 100 is refused and 25 of 100 is accepted. With a total of 0, no
    // pending ones are needed.
    struct Case {
        int counts[3];
        int64_t total, pending;
        int expectedOldest;   // generation collected (-1: none)
    } cases[] = {
        {{0, 0, 11}, 100, 10, -1},   // gen 2 over threshold but rationed; gen 1 not due
        {{0, 11, 11}, 100, 10, 1},   // rationed gen 2 falls back to gen 1
        {{0, 0, 11}, 0, 0, 2},       // no long-lived objects yet: gen 2 qualifies
        {{0, 0, 11}, 100, 25, 2},    // a quarter pending is enough
        {{2001, 0, 0}, 0, 0, 0},
        {{2000, 0, 0}, 0, 0, -1},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 3; i++) st->generations[i].count = c.counts[i];
        st->survivors_total = c.total;
        st->survivors_pending = c.pending;
        // Only the ring of the generation collected moves on, so comparing the indexes before and
        // after reveals the choice.
        int8_t idx[3] = {st->generation_stats->young_index, st->generation_stats->old1_index,
                         st->generation_stats->old2_index};
        // A generation of -1 leaves the choice to the collector, based on the counts and survivor
        // figures just written.
        _KvGC_CollectGeneration(_KvThreadState_GET(), -1, KV_GC_REASON_HEAP);
        int8_t after[3] = {st->generation_stats->young_index, st->generation_stats->old1_index,
                           st->generation_stats->old2_index};
        int collected = -1;
        for (int i = 0; i < 3; i++)
            if (idx[i] != after[i]) collected = i;
        EXPECT_EQ(collected, c.expectedOldest) << c.counts[0] << " " << c.counts[1] << " " << c.counts[2];
    }
    // Replaces the invented counts with real ones before other tests run.
    collect(2);
}

TEST_F(GC, AllocationThresholdSchedulesTheAutomaticCollection) {
    KvGCState *st = gcs();
    KvThreadState *ts = _KvThreadState_GET();
    int32_t saved = st->generations[0].threshold;
    // Earlier allocations may already have set the bit. Only this one is masked out, because the
    // same word carries other requests to the interpreter.
    __atomic_fetch_and(&ts->eval_breaker, ~static_cast<uintptr_t>(KV_GC_SCHEDULED_BIT), __ATOMIC_SEQ_CST);
    st->generations[0].threshold = 5;
    // Keeping the lists alive matters: freeing them would lower the allocation count again and the
    // threshold might not be reached.
    std::vector<KvObject *> lists;
    KvObject *l = KvList_New(0);
    KvList_Append(l, l);
    Kv_DECREF(l);   // one cycle for the automatic collection to find
    while (!(ts->eval_breaker & KV_GC_SCHEDULED_BIT) && lists.size() < 100) lists.push_back(KvList_New(0));
    EXPECT_TRUE(ts->eval_breaker & KV_GC_SCHEDULED_BIT);
    EXPECT_GT(st->generations[0].count, 5);
    // Set on purpose before the scheduled run, which must neither lose this exception nor report
    // it as its own.
    KvErr_SetString(KvExc_KeyError, "pending at the safe point");
    // At least the self-containing list must be found. The lower bound leaves room for other
    // garbage made along the way.
    EXPECT_GE(_KvGC_RunScheduled(ts), 1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_KeyError));   // kept, not reported
    KvErr_Clear();
    EXPECT_FALSE(ts->eval_breaker & KV_GC_SCHEDULED_BIT);
    EXPECT_EQ(st->generations[0].count, 0);
    EXPECT_EQ(_KvGC_RunScheduled(ts), 0);   // nothing scheduled any more
    // Threshold 0 or a disabled collector never schedules.
    for (int mode = 0; mode < 2; mode++) {
        // The first round switches scheduling off through a threshold of 0, the second through the
        // disabled flag with the threshold back at 5. Twenty new lists would be more than enough
        // to set the bit otherwise.
        st->generations[0].threshold = mode == 0 ? 0 : 5;
        if (mode == 1) KvGC_Disable();
        for (int i = 0; i < 20; i++) lists.push_back(KvList_New(0));
        EXPECT_FALSE(ts->eval_breaker & KV_GC_SCHEDULED_BIT) << mode;
        KvGC_Enable();
    }
    st->generations[0].threshold = saved;
    for (KvObject *o : lists) Kv_DECREF(o);
}

TEST_F(GC, AtomicTuplesAreUntrackedByACollection) {
    // Holds only a number and a string, neither of which can be part of a cycle.
    KvObject *atoms = Kv_BuildValue("(is)", 1, "a");
    KvObject *holder = KvList_New(0);
    // Holds a list, which could later come to refer back to the tuple, so it has to stay tracked.
    KvObject *withList = KvTuple_Pack(1, holder);
    ASSERT_EQ(KvObject_GC_IsTracked(atoms), 1);
    // Tuples start out tracked, and it is the collection that examines their items and drops those
    // that cannot take part in a cycle.
    collect();
    EXPECT_EQ(KvObject_GC_IsTracked(atoms), 0);
    EXPECT_EQ(KvObject_GC_IsTracked(withList), 1);
    for (KvObject *o : {atoms, holder, withList}) Kv_DECREF(o);
}

TEST_F(GC, ObjectsReachedLateAreBroughtBackFromTheUnreachableList) {
    // Each list is created before the one that holds it, so the walk first finds it with no
    // outside references; garbage self-cycles are interleaved, the last one at the very end.
    KvObject *prev = nullptr;
    for (int i = 0; i < 50; i++) {
        KvObject *cur = KvList_New(0);
        if (prev) {
            KvList_Append(cur, prev);
            KvList_Append(prev, cur);   // and back: the chain is one big cycle
            // The new list now holds prev, so the chain stays alive through its newest member
            // alone.
            Kv_DECREF(prev);
        }
        KvObject *junk = KvList_New(0);
        KvList_Append(junk, junk);
        Kv_DECREF(junk);
        prev = cur;
    }
    KvObject *head = prev;   // the only outside reference
    // Only the 50 self-containing lists are garbage. The 50 chained ones must all be rescued once
    // the walk reaches the last list, which has an outside reference.
    EXPECT_EQ(collect(0), 50);
    // Walk back along the first items: 49 steps from the last list to the first, all intact.
    Kv_ssize_t steps = 0;
    KvObject *l = head;
    // Inner lists hold two items, previous and next. The last list holds only its previous one and
    // the first only its next one, both of size 1. The extra condition lets the walk leave the
    // last list, and it then stops at the first.
    while (KvList_GET_SIZE(l) == 2 || (l == head && KvList_GET_SIZE(l) == 1)) {
        l = KvList_GET_ITEM(l, 0);
        EXPECT_EQ(KvObject_GC_IsTracked(l), 1);
        // Keeps a damaged chain from looping for ever; an intact one needs just 49 steps.
        if (++steps > 60) break;
    }
    EXPECT_EQ(steps, 49);
    EXPECT_EQ(KvList_GET_SIZE(l), 1);
    EXPECT_EQ(collect(), 0);
    Kv_DECREF(head);
    // With the outside reference gone the whole chain is garbage, and its 50 lists are found in
    // one go.
    EXPECT_EQ(collect(), 50);
}

TEST_F(GC, ImmortalObjectsAreUntrackedAndCallbackErrorsAreReported) {
    KvObject *l = KvList_New(0);
    ASSERT_EQ(KvObject_GC_IsTracked(l), 1);
    uint32_t savedCount = l->ob_refcount;
    // Writes the immortal marker straight into the count. The real count is kept so that the list
    // can be freed normally at the end.
    l->ob_refcount = KV_IMMORTAL_REFCNT;
    int64_t heap = gcs()->heap_size;
    // The collector drops immortal objects from its lists, since they can never become garbage,
    // and the heap size falls by one to match.
    collect();
    EXPECT_EQ(KvObject_GC_IsTracked(l), 0);
    EXPECT_EQ(gcs()->heap_size, heap - 1);
    l->ob_refcount = savedCount;
    Kv_DECREF(l);

    // A raising weak-reference callback is reported and the collection goes on.
    KvObject *empty = KvTuple_New(0);
    // Called with the weak reference as argument, this searches an empty tuple and so raises
    // ValueError each time.
    KvObject *raising = KvObject_GetAttrString(empty, "index");   // ().index(x) raises ValueError
    ASSERT_NE(raising, nullptr);
    KvObject *n = newNode(&NodeType);
    setRef(n, n);
    KvObject *wr = KvWeakref_NewRef(n, raising);
    Kv_DECREF(n);
    ::testing::internal::CaptureStderr();
    // The node is still counted and freed; the callback's error appears only as text on stderr and
    // is not left pending.
    EXPECT_EQ(collect(), 1);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Exception ignored on calling weakref callback"), std::string::npos) << out;
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    EXPECT_TRUE(isDead(wr));
    for (KvObject *o : {wr, raising, empty}) Kv_DECREF(o);
}

TEST_F(GC, DebugFlagsAndTheShutdownReport) {
    gcs()->debug = KV_GC_DEBUG_STATS | KV_GC_DEBUG_COLLECTABLE;
    KvObject *l = KvList_New(0);
    KvList_Append(l, l);
    std::string addr = std::to_string(reinterpret_cast<uintptr_t>(l));
    Kv_DECREF(l);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(collect(1), 1);
    // The report is written through a buffered text stream, so it has to be flushed before the
    // capture ends.
    kvtest::flushStderr();
    std::string out = ::testing::internal::GetCapturedStderr();
    // The lines go through sys.stderr, a text stream that ends its lines the console's way.
    for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
    // A match at position 0 requires the report to begin with the generation line; the later
    // checks accept their text anywhere.
    EXPECT_EQ(out.rfind("gc: collecting generation 1...\ngc: objects in each generation: ", 0), 0u) << out;
    EXPECT_NE(out.find("\ngc: objects in permanent generation: "), std::string::npos) << out;
    EXPECT_NE(out.find("gc: collectable <list 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("gc: done, 1 unreachable, 0 uncollectable, "), std::string::npos) << out;
    gcs()->debug = 0;

    // Three objects left in gc.garbage give one warning with the count.
    KvObject *garbage = gcs()->garbage;
    Kv_ssize_t before = KvList_GET_SIZE(garbage);
    KvObject *x = KvLong_FromLong(7);
    // The same number is added three times. The shutdown report counts entries, so this adds three
    // to the total.
    for (int i = 0; i < 3; i++) KvList_Append(garbage, x);
    Kv_DECREF(x);
    // Without flags the warning ends in a hint about set_debug. With DEBUG_UNCOLLECTABLE the
    // objects are listed instead. DEBUG_SAVEALL silences the report, since saved objects are then
    // expected. The second text is the beginning of the first, so the check for a listing is what
    // tells the two apart.
    struct {
        int debug;
        std::string expected;
    } cases[] = {
        {0, "gc: " + std::to_string(before + 3) + " uncollectable objects at shutdown; use "
            "gc.set_debug(gc.DEBUG_UNCOLLECTABLE) to list them"},
        {KV_GC_DEBUG_UNCOLLECTABLE, "gc: " + std::to_string(before + 3) + " uncollectable objects at shutdown"},
        {KV_GC_DEBUG_SAVEALL, ""},
    };
    kvtest::ShowAllWarnings show;  // resource warnings are hidden by default
    for (auto &c : cases) {
        gcs()->debug = c.debug;
        ::testing::internal::CaptureStderr();
        _KvGC_ReportShutdownGarbage(_KvInterpreterState_GET());
        kvtest::flushStderr();
        std::string text = ::testing::internal::GetCapturedStderr();
        if (c.expected.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        // filed under the collector itself, not under the code that ran finalisation
        EXPECT_NE(text.find("gc:0: ResourceWarning: "), std::string::npos) << text;
        bool listed = text.find("      [") != std::string::npos;
        EXPECT_EQ(listed, c.debug == KV_GC_DEBUG_UNCOLLECTABLE) << text;
    }
    gcs()->debug = 0;
    // Cuts the list back to its length before the test, releasing the three added references.
    KvList_SetSlice(garbage, before, KvList_GET_SIZE(garbage), nullptr);
}

KvObject *recordCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    // self is the log list: append (phase, info["collected"], generation)
    if (nargs != 2) return nullptr;
    // The dictionary lookups give borrowed values; the new tuple takes its own references to them.
    KvObject *entry = Kv_BuildValue("(OOO)", args[0], KvDict_GetItemString(args[1], "collected"),
                                    KvDict_GetItemString(args[1], "generation"));
    if (!entry) return nullptr;
    KvList_Append(self, entry);
    Kv_DECREF(entry);
    // True only for the first entry, so the nested request is made once, during the "start" call.
    // Its result goes into the log between the two phases.
    if (KvList_GET_SIZE(self) == 1) {
        // a collection requested from a callback returns at once
        KvObject *r = KvLong_FromLongLong(collect());
        KvList_Append(self, r);
        Kv_DECREF(r);
    }
    Kv_RETURN_NONE;
}
// Kept at namespace scope so that it outlasts the function object made from it.
KvMethodEntry recordDef = {"record", KV_CFUNC(recordCallback), METH_VECTOR, nullptr};

// Copies the text before releasing r, which owns the characters. A failed repr becomes "<error>"
// so that comparisons still have something to show.
std::string repr(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    std::string s = r ? KvUnicode_AsUTF8(r) : "<error>";
    Kv_XDECREF(r);
    return s;
}

TEST_F(GC, CallbacksSurroundEachCollectionButNotShutdown) {
    KvObject *log = KvList_New(0);
    KvObject *cb = KvCFunction_New(&recordDef, log);
    ASSERT_EQ(KvList_Append(gcs()->callbacks, cb), 0);
    KvObject *l = KvList_New(0);
    KvList_Append(l, l);
    Kv_DECREF(l);
    EXPECT_EQ(collect(1), 1);
    // The "start" call reports 0 collected because nothing has been examined yet, the bare 0 is
    // the refused nested request, and "stop" carries the final count. The last number in each
    // tuple is the generation.
    EXPECT_EQ(repr(log), "[('start', 0, 1), 0, ('stop', 1, 1)]");
    KvList_Clear(log);
    // A collection made for shutdown must not call back, so the log stays empty.
    _KvGC_CollectGeneration(_KvThreadState_GET(), 2, KV_GC_REASON_SHUTDOWN);
    EXPECT_EQ(KvList_GET_SIZE(log), 0);
    // Unregisters the callback, which would otherwise be called in later collections and write to
    // the log.
    KvList_SetSlice(gcs()->callbacks, 0, KvList_GET_SIZE(gcs()->callbacks), nullptr);
    Kv_DECREF(cb);
    Kv_DECREF(log);
}

TEST_F(GC, StatisticsRingsKeepRunningTotals) {
    KvGCGenerationStats *s = gcs()->generation_stats;
    ASSERT_NE(s, nullptr);
    uint32_t seq = s->sequence;
    int8_t idx = s->young_index;
    // A copy, because the full turn below overwrites this very entry.
    KvGCStatsEntry before = s->young[idx];
    // As many collections as the ring has entries bring the index back to where it began.
    for (int i = 0; i < KV_GC_STATS_RING0; i++) collect(0);   // a full turn of the ring
    EXPECT_EQ(s->young_index, idx);
    EXPECT_EQ(s->young[idx].collections, before.collections + KV_GC_STATS_RING0);
    // The sequence number goes up twice per collection, before and after the entry is written, so
    // it is even whenever no update is under way.
    EXPECT_EQ(s->sequence, seq + 2 * KV_GC_STATS_RING0);
    EXPECT_EQ(s->sequence % 2, 0u);
    // Adding the ring size before taking the remainder keeps the value from going negative: from
    // index 0 it gives the last entry. That entry was written one collection earlier, so its total
    // is lower by one.
    int8_t prev = static_cast<int8_t>((idx + KV_GC_STATS_RING0 - 1) % KV_GC_STATS_RING0);
    EXPECT_EQ(s->young[prev].collections, before.collections + KV_GC_STATS_RING0 - 1);
    EXPECT_GE(s->young[idx].ts_stop, s->young[idx].ts_start);
}

// --- the gc module ---------------------------------------------------------------------------

class GCModule : public GC {
protected:
    void SetUp() override {
        GC::SetUp();
        // Initialisation has several phases: KvInit_gc returns only a definition, the module is
        // made from it and a spec, and KvModule_Exec then fills it in. No attribute may be used
        // before that last step.
        KvObject *def = KvInit_gc();
        ASSERT_NE(def, nullptr);
        // An ordinary module object is used as the spec because it can hold the "name" attribute
        // that module creation reads.
        KvObject *spec = KvModule_New("spec");
        KvObject *name = KvUnicode_FromString("gc");
        KvObject_SetAttrString(spec, "name", name);
        Kv_DECREF(name);
        mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
        Kv_DECREF(spec);
        ASSERT_NE(mod, nullptr);
        ASSERT_EQ(KvModule_Exec(mod), 0);
    }
    void TearDown() override {
        // Released before the base class checks for a pending exception, so an error raised while
        // the module goes away is noticed too.
        Kv_XDECREF(mod);
        GC::TearDown();
    }
    // Shared by the two variadic helpers below, since the arguments can only be passed on as a
    // va_list. The format has to describe a tuple, because the result is used as the positional
    // arguments. Null means that the lookup, the building of arguments or the call failed, with
    // the exception still set.
    KvObject *callV(const char *name, const char *fmt, va_list va) {
        KvObject *f = KvObject_GetAttrString(mod, name);
        if (!f) return nullptr;
        KvObject *args = Kv_VaBuildValue(fmt, va);
        KvObject *r = args ? KvObject_Call(f, args, nullptr) : nullptr;
        Kv_XDECREF(args);
        Kv_DECREF(f);
        return r;
    }
    // Calls gc.<name>(args...) with the arguments built from a tuple format.
    KvObject *call(const char *name, const char *fmt = "()", ...) {
        va_list va;
        va_start(va, fmt);
        KvObject *r = callV(name, fmt, va);
        va_end(va);
        return r;
    }
    // The repr of the result, or "<ExcType>: <repr of the exception>".
    std::string callRepr(const char *name, const char *fmt = "()", ...) {
        va_list va;
        va_start(va, fmt);
        KvObject *r = callV(name, fmt, va);
        va_end(va);
        if (!r) {
            // Takes the exception out of the thread state, so an expected error does not trip the
            // check in TearDown. The type name appears twice in the result, as in "TypeError:
            // TypeError('...')".
            KvObject *exc = KvErr_GetRaisedException();
            std::string s = std::string(KV_TYPE(exc)->tp_name) + ": " + repr(exc);
            Kv_DECREF(exc);
            return s;
        }
        std::string s = repr(r);
        Kv_DECREF(r);
        return s;
    }
    KvObject *mod = nullptr;
};

TEST_F(GCModule, AttributesAreTheCollectorsLists) {
    KvObject *garbage = KvObject_GetAttrString(mod, "garbage");
    KvObject *callbacks = KvObject_GetAttrString(mod, "callbacks");
    // The module must expose the collector's own list objects and not copies, so that emptying
    // gc.garbage or adding a callback from a script takes effect.
    EXPECT_EQ(garbage, gcs()->garbage);
    EXPECT_EQ(callbacks, gcs()->callbacks);
    Kv_XDECREF(garbage);
    Kv_XDECREF(callbacks);
    // DEBUG_LEAK combines three of the others: 2 + 4 + 32 = 38.
    struct {
        const char *name;
        long value;
    } flags[] = {{"DEBUG_STATS", 1}, {"DEBUG_COLLECTABLE", 2}, {"DEBUG_UNCOLLECTABLE", 4},
                 {"DEBUG_SAVEALL", 32}, {"DEBUG_LEAK", 38}};
    for (auto &f : flags) {
        KvObject *v = KvObject_GetAttrString(mod, f.name);
        ASSERT_NE(v, nullptr) << f.name;
        EXPECT_EQ(KvLong_AsLong(v), f.value) << f.name;
        Kv_DECREF(v);
    }
}

TEST_F(GCModule, ControlFunctions) {
    EXPECT_EQ(callRepr("isenabled"), "True");
    EXPECT_EQ(callRepr("disable"), "None");
    EXPECT_EQ(callRepr("isenabled"), "False");
    EXPECT_EQ(gcs()->enabled, 0);
    EXPECT_EQ(callRepr("enable"), "None");
    EXPECT_EQ(callRepr("isenabled"), "True");

    EXPECT_EQ(callRepr("get_threshold"), "(2000, 10, 10)");
    // Fewer than three arguments change only the leading thresholds, so the other two keep their
    // value of 10.
    EXPECT_EQ(callRepr("set_threshold", "(i)", 0), "None");
    EXPECT_EQ(callRepr("get_threshold"), "(0, 10, 10)");
    EXPECT_EQ(callRepr("set_threshold", "(iii)", 700, -1, 5), "None");
    EXPECT_EQ(callRepr("get_threshold"), "(700, -1, 5)");
    EXPECT_EQ(callRepr("set_threshold", "()"), "TypeError: TypeError('gc.set_threshold requires 1 to 3 arguments')");
    EXPECT_EQ(callRepr("set_threshold", "(iiii)", 1, 2, 3, 4),
              "TypeError: TypeError('gc.set_threshold requires 1 to 3 arguments')");
    // The first argument is valid and the second is not. The read that follows shows that all
    // values are converted before any is stored.
    EXPECT_EQ(callRepr("set_threshold", "(is)", 1, "x").substr(0, 10), "TypeError:");
    EXPECT_EQ(callRepr("get_threshold"), "(700, -1, 5)");   // a failed call changes nothing
    // Restores the starting thresholds, on which CountsAndTheAutomaticChoiceOfGeneration depends.
    EXPECT_EQ(callRepr("set_threshold", "(iii)", 2000, 10, 10), "None");

    EXPECT_EQ(callRepr("set_debug", "(i)", 6), "None");
    EXPECT_EQ(callRepr("get_debug"), "6");
    // Two to the 40th does not fit in a 32-bit int, so the call must raise and not cut the value
    // down to its low bits, which would be 0.
    EXPECT_EQ(callRepr("set_debug", "(L)", 1LL << 40),
              "OverflowError: OverflowError('Kavrel int too large to convert to C int')");
    EXPECT_EQ(callRepr("set_debug", "(i)", 0), "None");

    // Valid generations are 0 to 2. Here -1 is refused too, although the internal function takes
    // it as a request to choose.
    EXPECT_EQ(callRepr("collect", "(i)", 3), "ValueError: ValueError('invalid generation')");
    EXPECT_EQ(callRepr("collect", "(i)", -1), "ValueError: ValueError('invalid generation')");
    KvObject *l = KvList_New(0);
    KvList_Append(l, l);
    Kv_DECREF(l);
    KvGC_Disable();   // gc.collect collects even when disabled
    EXPECT_EQ(callRepr("collect"), "1");
    KvGC_Enable();
    // by keyword
    KvObject *f = KvObject_GetAttrString(mod, "collect");
    // Passes the generation by name with an empty positional tuple, which checks the parameter's
    // spelling as well as its use.
    KvObject *kw = Kv_BuildValue("{si}", "generation", 1);
    KvObject *empty = KvTuple_New(0);
    KvObject *r = KvObject_Call(f, empty, kw);
    EXPECT_EQ(repr(r), "0");
    // The collection of generation 1 just made adds one to the count of generation 2; the full one
    // after it brings that back to zero.
    EXPECT_EQ(callRepr("get_count"), "(0, 0, 1)");
    for (KvObject *o : {f, kw, empty, r}) Kv_XDECREF(o);
    EXPECT_EQ(callRepr("collect"), "0");
    EXPECT_EQ(callRepr("get_count"), "(0, 0, 0)");
}

TEST_F(GCModule, TrackingAndReferenceQueries) {
    KvObject *one = KvLong_FromLong(1);
    KvObject *lst = Kv_BuildValue("[iss]", 1, "a", "b");
    KvObject *tup = Kv_BuildValue("(ii)", 1, 2);
    // Numbers cannot refer to other objects and are not tracked. The tuple of numbers is tracked
    // at first and loses that only through a collection.
    EXPECT_EQ(callRepr("is_tracked", "(O)", one), "False");
    EXPECT_EQ(callRepr("is_tracked", "(O)", lst), "True");
    EXPECT_EQ(callRepr("is_tracked", "(O)", tup), "True");
    EXPECT_EQ(callRepr("collect"), "0");
    EXPECT_EQ(callRepr("is_tracked", "(O)", tup), "False");
    EXPECT_EQ(callRepr("is_finalized", "(O)", lst), "False");

    // Several arguments are allowed and their referents are joined in one list; neither a number
    // nor a string has any.
    EXPECT_EQ(callRepr("get_referents", "(Os)", one, "a"), "[]");
    KvObject *referents = call("get_referents", "(O)", lst);   // the three items, in traversal order
    ASSERT_NE(referents, nullptr);
    EXPECT_EQ(KvList_GET_SIZE(referents), 3);
    for (Kv_ssize_t i = 0; i < 3; i++) EXPECT_EQ(KvSequence_Contains(referents, KvList_GET_ITEM(lst, i)), 1);
    Kv_DECREF(referents);

    KvObject *holder = KvList_New(0);
    KvList_Append(holder, lst);
    KvObject *refs = call("get_referrers", "(O)", lst);
    ASSERT_NE(refs, nullptr);
    EXPECT_EQ(KvSequence_Contains(refs, holder), 1);
    Kv_DECREF(refs);

    KvObject *all = call("get_objects");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(KvSequence_Contains(all, holder), 1);
    // The result list must not contain itself, though as a list it is a tracked object too.
    EXPECT_EQ(KvSequence_Contains(all, all), 0);
    // An argument of -1 means the same as no argument. By now the first result is an ordinary live
    // list, so it shows up in the second, which in turn leaves itself out.
    KvObject *same = call("get_objects", "(i)", -1);
    EXPECT_EQ(KvSequence_Contains(same, holder), 1);   // the same generations, in the same order
    EXPECT_EQ(KvSequence_Contains(same, all), 1);
    EXPECT_EQ(KvSequence_Contains(same, same), 0);
    Kv_DECREF(same);
    Kv_DECREF(all);
    EXPECT_EQ(callRepr("get_objects", "(i)", 3),
              "ValueError: ValueError('generation parameter must be less than the number of available "
              "generations (3)')");
    EXPECT_EQ(callRepr("get_objects", "(i)", -2), "ValueError: ValueError('generation parameter cannot be negative')");

    // Freezing hides objects from get_objects until they are unfrozen into generation 2.
    EXPECT_EQ(callRepr("freeze"), "None");
    EXPECT_EQ(callRepr("get_count"), "(0, 0, 0)");
    KvObject *frozen = call("get_objects");
    EXPECT_EQ(KvSequence_Contains(frozen, holder), 0);
    Kv_DECREF(frozen);
    KvObject *count = call("get_freeze_count");
    EXPECT_GT(KvLong_AsLong(count), 0);
    Kv_DECREF(count);
    EXPECT_EQ(callRepr("unfreeze"), "None");
    EXPECT_EQ(callRepr("get_freeze_count"), "0");
    // Unfreezing puts the objects into the oldest generation whatever generation they came from,
    // so holder must be found in generation 2.
    KvObject *gen2 = call("get_objects", "(i)", 2);
    EXPECT_EQ(KvSequence_Contains(gen2, holder), 1);
    Kv_DECREF(gen2);
    for (KvObject *o : {one, lst, tup, holder}) Kv_DECREF(o);
}

// Uncounted words of a generator's frame hold no count, yet introspection still sees them:
// the code of a finished generator whose code object is immortal (held as a borrowed word).
TEST_F(GCModule, FinishedGeneratorShowsItsBorrowedCode) {
    KvObject *globals = KvDict_New();
    // KvEval_GetBuiltins gives a borrowed reference, so there is nothing to release here.
    KvDict_SetItemString(globals, "__builtins__", KvEval_GetBuiltins());
    KvObject *done = KvRun_String("def steps():\n    yield 1\n", Kv_file_input, globals, globals);
    ASSERT_NE(done, nullptr);
    Kv_DECREF(done);
    KvObject *fn = KvDict_GetItemString(globals, "steps");
    ASSERT_NE(fn, nullptr);
    KvObject *code = KvFunction_GetCode(fn);
    // Has to happen before the generator is created, because that is when its frame takes the
    // code, and only an immortal one is held as an uncounted word.
    _Kv_SetImmortal(code);
    KvObject *gen = KvObject_CallNoArgs(fn);
    ASSERT_NE(gen, nullptr);
    while (KvObject *item = KvIter_Next(gen)) Kv_DECREF(item);
    // KvIter_Next returns null both at the end and on an error, so this tells a finished generator
    // from a failed one.
    ASSERT_FALSE(KvErr_Occurred());
    KvObject *referents = call("get_referents", "(O)", gen);
    ASSERT_NE(referents, nullptr);
    EXPECT_EQ(KvSequence_Contains(referents, code), 1) << repr(referents);
    Kv_DECREF(referents);
    Kv_DECREF(gen);
    Kv_DECREF(globals);
}

TEST_F(GCModule, GetStatsReportsRunningTotals) {
    KvObject *before = call("get_stats");
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(KvList_GET_SIZE(before), 3);
    // Entry 2 belongs to the oldest generation, the one a plain gc.collect() works on. It is
    // borrowed from the list, which therefore has to live until the comparisons are done.
    KvObject *d = KvList_GET_ITEM(before, 2);
    for (const char *key : {"collections", "collected", "uncollectable", "candidates", "duration"})
        EXPECT_NE(KvDict_GetItemString(d, key), nullptr) << key;
    // Stored as plain numbers so that the later comparison does not depend on whether a second
    // get_stats call reuses the dictionaries.
    long c0 = KvLong_AsLong(KvDict_GetItemString(d, "collections"));
    long k0 = KvLong_AsLong(KvDict_GetItemString(d, "collected"));
    KvObject *l = KvList_New(0);
    KvList_Append(l, l);
    Kv_DECREF(l);
    EXPECT_EQ(callRepr("collect"), "1");
    KvObject *after = call("get_stats");
    KvObject *d2 = KvList_GET_ITEM(after, 2);
    // One collection and one collected object are added to the earlier totals, showing that the
    // figures accumulate and do not describe just the latest run.
    EXPECT_EQ(KvLong_AsLong(KvDict_GetItemString(d2, "collections")), c0 + 1);
    EXPECT_EQ(KvLong_AsLong(KvDict_GetItemString(d2, "collected")), k0 + 1);
    Kv_DECREF(before);
    Kv_DECREF(after);
}

}  // namespace

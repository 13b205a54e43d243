// tests/capi/tuple_test.cpp: tuples: the empty tuple, hashing (value, caching, failure),
// representation, comparison, concatenation and repetition identities, the native
// accessors and their errors, resizing, free-list reuse and the tuple iterator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/freelist.h"
#include "internal/state.h"
#include "internal/tuple.h"



namespace {

// ---- fixture: an object whose hash is given and which compares by that value ----

struct Box {
    // The header has to stay the first member: the casts between KvObject * and Box * in this file
    // rely on both having the same address.
    KvObject ob_base;
    Kv_hash_t value;
    int lessCalls;
};

// Counts the KvCmp_LESS comparisons made by boxCompare. It is shared by the whole file, so a test
// sets it to zero just before the operation it measures.
int gLessCalls = 0;

// Returns the stored value unchanged, so a test that picks the values of its boxes also fixes the
// item hashes that a tuple combines.
Kv_hash_t boxHash(KvObject *o) { return reinterpret_cast<Box *>(o)->value; }
void boxDealloc(KvObject *o) { KvObject_Free(o); }
// Declared ahead because the initialiser of BoxType names this function while its body compares
// against the address of BoxType.
KvObject *boxCompare(KvObject *a, KvObject *b, int op);

// Has to pass through KvType_Ready before the first box is made, which SetUpTestSuite does.
KvTypeObject BoxType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "Box",
    .tp_basicsize = sizeof(Box),
    .tp_dealloc = boxDealloc,
    .tp_hash = boxHash,
    .tp_richcompare = boxCompare,
};

// Answers only less, equal and not equal, and only between two boxes. Every other request returns
// NotImplemented, which leaves the decision to the generic comparison code.
KvObject *boxCompare(KvObject *a, KvObject *b, int op) {
    // The exact type check comes before the casts below, since reading value from an object of
    // another type would read memory that is not a Box.
    if (KV_TYPE(a) != &BoxType || KV_TYPE(b) != &BoxType) Kv_RETURN_NOTIMPLEMENTED;
    Kv_hash_t x = reinterpret_cast<Box *>(a)->value, y = reinterpret_cast<Box *>(b)->value;
    bool r = false;
    switch (op) {
    case KvCmp_LESS: gLessCalls++; r = x < y; break;
    case KvCmp_EQUAL: r = x == y; break;
    case KvCmp_NOT_EQUAL: r = x != y; break;
    default: Kv_RETURN_NOTIMPLEMENTED;
    }
    // The caller owns the result of a comparison slot, so the shared bool is returned with a
    // reference of its own.
    return Kv_NEWREF(r ? Kv_True : Kv_False);
}

// Returns a new box that the caller owns. KvTuple_Pack adds references of its own, so the caller
// must still drop this one after packing.
KvObject *box(Kv_hash_t v) {
    Box *b = reinterpret_cast<Box *>(_KvObject_New(&BoxType));
    b->value = v;
    return &b->ob_base;
}

// Borrows s and copies its text. A null from the conversion becomes "<error>", because a
// std::string must not be built from a null pointer; the pending exception is not cleared here, so
// TearDown can still report it.
std::string text(KvObject *s) {
    const char *u = KvUnicode_AsUTF8(s);
    return u ? u : "<error>";
}

// Copies the text into s before releasing r, so the result does not depend on the life of the repr
// object.
std::string reprOf(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    if (!r) return "<error>";
    std::string s = text(r);
    Kv_DECREF(r);
    return s;
}

KvObject *str(const char *s) { return KvUnicode_FromString(s); }

/// A tuple of new strs.
KvObject *strTuple(std::vector<const char *> items) {
    // An empty list of items gives the shared empty tuple here, and the loop then stores nothing.
    KvObject *t = KvTuple_New(static_cast<Kv_ssize_t>(items.size()));
    // The tuple takes over the new reference from str, which is why no release follows the store.
    for (size_t i = 0; i < items.size(); i++) KvTuple_SET_ITEM(t, i, str(items[i]));
    return t;
}

class TupleTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite.
    static void SetUpTestSuite() { ASSERT_EQ(KvType_Ready(&BoxType), 0); }
    void TearDown() override {
        // A test has to consume each exception it provokes, usually through expectError. One that
        // is still pending fails the test at this point.
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        // Clears the leftover even after a failed expectation, so that it cannot disturb the next
        // test.
        KvErr_Clear();
    }
    // Takes the pending exception, which also clears it, and checks its class and, unless message
    // is null, its exact text. The ASSERT leaves only this helper, so the calling test carries on
    // when no exception was set.
    static void expectError(KvObject *type, const char *message) {
        KvObject *exc = KvErr_GetRaisedException();
        ASSERT_NE(exc, nullptr);
        EXPECT_TRUE(KvErr_GivenExceptionMatches(exc, type));
        if (message) {
            KvObject *s = KvObject_Str(exc);
            EXPECT_EQ(text(s), message);
            Kv_XDECREF(s);
        }
        Kv_DECREF(exc);
    }
};

// New with size zero, Pack without items and FromArray with a null array must all give the same
// object as kv::emptyTuple. Nothing is released here because the object is immortal.
TEST_F(TupleTest, EmptyTupleIsOneImmortalObjectWithItsHashPreset) {
    KvObject *e = KvTuple_New(0);
    EXPECT_EQ(e, kv::emptyTuple());
    EXPECT_EQ(KvTuple_Pack(0), e);
    EXPECT_EQ(KvTuple_FromArray(nullptr, 0), e);
    EXPECT_TRUE(KV_IS_IMMORTAL(e));
    EXPECT_FALSE(KvObject_GC_IsTracked(e));
    // Reads the cache field directly and before KvObject_Hash is called below, so it checks the
    // preset value and not one computed by this test.
    EXPECT_EQ(reinterpret_cast<KvTupleObject *>(e)->ob_cachedhash, 5740354900026072187LL);
    EXPECT_EQ(KvObject_Hash(e), 5740354900026072187LL);
    EXPECT_EQ(reprOf(e), "()");
}

// The items hash to exactly 1, 2 and 3, so the expected constant depends only on how the tuple
// combines item hashes and not on how strings or ints hash.
TEST_F(TupleTest, HashMatchesTheAlgorithmAndIsCached) {
    KvObject *t = KvTuple_Pack(3, box(1), box(2), box(3));
    // Pack takes new references: drop the creation ones.
    for (int i = 0; i < 3; i++) Kv_DECREF(KvTuple_GET_ITEM(t, i));
    // In this field -1 means "not computed yet". The same number signals failure when
    // KvObject_Hash returns it, so it can never be a valid cached hash.
    EXPECT_EQ(reinterpret_cast<KvTupleObject *>(t)->ob_cachedhash, -1);
    EXPECT_EQ(KvObject_Hash(t), 529344067295497451LL);
    EXPECT_EQ(reinterpret_cast<KvTupleObject *>(t)->ob_cachedhash, 529344067295497451LL);
    Kv_DECREF(t);
}

// The first item is hashable and the second is not, so the failure arrives when the computation is
// already under way.
TEST_F(TupleTest, FailedItemHashIsNotCachedAndIsRetried) {
    KvObject *t = KvTuple_New(2);
    KvTuple_SET_ITEM(t, 0, str("a"));
    KvTuple_SET_ITEM(t, 1, KvDict_New());
    EXPECT_EQ(KvObject_Hash(t), -1);
    expectError(KvExc_TypeError, "unhashable type: 'dict'");
    EXPECT_EQ(reinterpret_cast<KvTupleObject *>(t)->ob_cachedhash, -1);
    // The second attempt must raise again. If the first one had left a value in the cache, this
    // call would return it without an exception.
    EXPECT_EQ(KvObject_Hash(t), -1);
    expectError(KvExc_TypeError, nullptr);
    Kv_DECREF(t);
}

// A single item needs the trailing comma, since ('a') would read as a parenthesised string. From
// two items on there is none.
TEST_F(TupleTest, Representation) {
    struct Case {
        std::vector<const char *> items;
        const char *repr;
    } cases[] = {
        {{"a"}, "('a',)"},
        {{"a", "b"}, "('a', 'b')"},
        {{"x", "y", "z"}, "('x', 'y', 'z')"},
    };
    for (auto &c : cases) {
        KvObject *t = strTuple(c.items);
        EXPECT_EQ(reprOf(t), c.repr);
        Kv_DECREF(t);
    }
}

// The tuple holds the dict and the dict holds the tuple. When the repr reaches the tuple for the
// second time it prints (...) instead of recursing without end.
TEST_F(TupleTest, RecursiveRepresentationShowsEllipsis) {
    KvObject *d = KvDict_New();
    KvObject *t = KvTuple_Pack(1, d);
    ASSERT_EQ(KvDict_SetItemString(d, "k", t), 0);
    EXPECT_EQ(reprOf(t), "({'k': (...)},)");
    KvDict_Clear(d);  // break the cycle
    Kv_DECREF(t);
    Kv_DECREF(d);
}

// The first differing pair decides, as with 'c' against 'b' in the sixth row. If one tuple is a
// prefix of the other, length decides: ('a', 'b') is less than ('a', 'b', 'c'), and the empty
// tuple comes before ('a',).
TEST_F(TupleTest, RichComparison) {
    struct Case {
        std::vector<const char *> a, b;
        int op;
        bool expected;
    } cases[] = {
        {{"a", "b"}, {"a", "b", "c"}, KvCmp_LESS, true},
        {{"a", "b"}, {"a", "b", "c"}, KvCmp_GREATER_EQUAL, false},
        {{"a", "b"}, {"a", "b"}, KvCmp_EQUAL, true},
        {{"a", "b"}, {"a", "c"}, KvCmp_EQUAL, false},
        {{"a", "b"}, {"a", "c"}, KvCmp_NOT_EQUAL, true},
        {{"a", "c"}, {"a", "b"}, KvCmp_GREATER, true},
        {{}, {"a"}, KvCmp_LESS_EQUAL, true},
    };
    for (auto &c : cases) {
        KvObject *a = strTuple(c.a), *b = strTuple(c.b);
        // Comparing with exactly 1 or 0 also fails a row whose comparison ended in an error.
        EXPECT_EQ(KvObject_RichCompareBool(a, b, c.op), c.expected ? 1 : 0) << c.op;
        Kv_DECREF(a);
        Kv_DECREF(b);
    }
    KvObject *t = strTuple({"a"});
    KvObject *r = KvObject_RichCompare(t, Kv_None, KvCmp_LESS);  // NotImplemented both ways
    EXPECT_EQ(r, nullptr);
    expectError(KvExc_TypeError, nullptr);
    Kv_DECREF(t);
}

TEST_F(TupleTest, ComparisonOfFirstDifferenceUsesOnlyThatPair) {
    KvObject *a = box(7), *x = box(1), *y = box(2);
    // The tuples have the values (7, 1) and (7, 2) and share the very same first box, so that pair
    // can be settled by identity without calling boxCompare.
    KvObject *t1 = KvTuple_Pack(2, a, x), *t2 = KvTuple_Pack(2, a, y);
    gLessCalls = 0;
    EXPECT_EQ(KvObject_RichCompareBool(t1, t2, KvCmp_LESS), 1);
    EXPECT_EQ(gLessCalls, 1);  // only x < y; a == a is an identity hit
    // Without this reset the count of 1 from the ordering above would still be there.
    gLessCalls = 0;
    EXPECT_EQ(KvObject_RichCompareBool(t1, t2, KvCmp_EQUAL), 0);
    EXPECT_EQ(gLessCalls, 0);  // equality calls no ordering operator
    for (KvObject *o : {t1, t2, a, x, y}) Kv_DECREF(o);
}

TEST_F(TupleTest, ConcatenationAndRepetitionReturnOperandsWhenEqual) {
    KvObject *t = strTuple({"a", "b"});
    KvObject *e = kv::emptyTuple();
    KvObject *r;
    // The operand itself comes back, but as a new reference, so each of these results is released
    // although no tuple was made.
    EXPECT_EQ(r = _KvTuple_Concat(t, e), t);
    Kv_DECREF(r);
    EXPECT_EQ(r = _KvTuple_Concat(e, t), t);
    Kv_DECREF(r);
    EXPECT_EQ(r = _KvTuple_Repeat(t, 1), t);
    Kv_DECREF(r);
    // Zero and negative counts both give the immortal empty tuple, so these results need no
    // release.
    EXPECT_EQ(_KvTuple_Repeat(t, 0), e);
    EXPECT_EQ(_KvTuple_Repeat(t, -5), e);
    r = _KvTuple_Repeat(t, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reprOf(r), "('a', 'b', 'a', 'b', 'a', 'b')");
    Kv_DECREF(r);
    r = _KvTuple_Concat(t, t);
    EXPECT_EQ(reprOf(r), "('a', 'b', 'a', 'b')");
    Kv_DECREF(r);
    // One copy too many for the size type: with a 64-bit size, KV_SSIZE_T_MAX / 2 + 1 is 2^62, and
    // two items times 2^62 is 2^63, one more than the maximum. The product has to be refused
    // before any memory is sized from it.
    EXPECT_EQ(_KvTuple_Repeat(t, KV_SSIZE_T_MAX / 2 + 1), nullptr);
    expectError(KvExc_MemoryError, nullptr);
    KvObject *d = KvDict_New();
    EXPECT_EQ(_KvTuple_Concat(t, d), nullptr);
    expectError(KvExc_TypeError, "can only concatenate tuple (not \"dict\") to tuple");
    Kv_DECREF(d);
    Kv_DECREF(t);
}

TEST_F(TupleTest, RepetitionOfOneItemCountsAllReferencesAtOnce) {
    KvObject *s = str("only");
    KvObject *t = KvTuple_Pack(1, s);
    // Taken while both the local variable and t hold s, so the checks below measure only what the
    // repetition adds.
    Kv_ssize_t before = KV_REFCNT(s);
    KvObject *r = _KvTuple_Repeat(t, 5);
    ASSERT_EQ(KvTuple_GET_SIZE(r), 5);
    // All five slots hold the same pointer and each must own a reference. A lower count would free
    // the string too early when r dies.
    EXPECT_EQ(KV_REFCNT(s), before + 5);
    Kv_DECREF(r);
    EXPECT_EQ(KV_REFCNT(s), before);
    Kv_DECREF(t);
    Kv_DECREF(s);
}

TEST_F(TupleTest, NativeAccessorsAndTheirErrors) {
    KvObject *t = strTuple({"a", "b", "c"});
    EXPECT_EQ(KvTuple_Size(t), 3);
    // KvTuple_GetItem lends its result, so nothing is released here.
    EXPECT_EQ(text(KvTuple_GetItem(t, 2)), "c");
    EXPECT_EQ(KvTuple_GetItem(t, 3), nullptr);
    expectError(KvExc_IndexError, "tuple index out of range");
    EXPECT_EQ(KvTuple_GetItem(t, -1), nullptr);  // negative indices are out of range
    expectError(KvExc_IndexError, "tuple index out of range");

    KvObject *d = KvDict_New();
    // A dict plays the wrong type: the size call reports failure with -1 and the item call with
    // null.
    EXPECT_EQ(KvTuple_Size(d), -1);
    expectError(KvExc_SystemError, nullptr);
    EXPECT_EQ(KvTuple_GetItem(d, 0), nullptr);
    expectError(KvExc_SystemError, nullptr);
    Kv_DECREF(d);

    // A tuple with two references is published: no stores.
    Kv_INCREF(t);
    KvObject *v = str("v");
    Kv_ssize_t vref = KV_REFCNT(v);
    // This extra reference is the one that KvTuple_SetItem consumes, even when it fails. The
    // reference from str stays with the test, so v can still be inspected.
    Kv_INCREF(v);
    EXPECT_EQ(KvTuple_SetItem(t, 0, v), -1);
    expectError(KvExc_SystemError, nullptr);
    EXPECT_EQ(KV_REFCNT(v), vref);  // stolen and released
    // Back to one reference, so the stores below get past the check for shared tuples and reach
    // the index check.
    Kv_DECREF(t);
    Kv_INCREF(v);
    EXPECT_EQ(KvTuple_SetItem(t, 5, v), -1);
    expectError(KvExc_IndexError, "tuple assignment index out of range");
    Kv_INCREF(v);
    EXPECT_EQ(KvTuple_SetItem(t, 0, v), 0);
    EXPECT_EQ(KvTuple_GET_ITEM(t, 0), v);
    Kv_DECREF(v);
    Kv_DECREF(t);
}

// The tuple has four items, so a lower bound of -5 is raised to 0 and an upper bound of 100 is cut
// to 4. Bounds that cross, 3 and 1, give the empty tuple.
TEST_F(TupleTest, GetSliceClampsAndReturnsTheWholeTupleItself) {
    KvObject *t = strTuple({"a", "b", "c", "d"});
    struct Case {
        Kv_ssize_t lo, hi;
        const char *repr;
    } cases[] = {{-5, 2, "('a', 'b')"}, {1, 100, "('b', 'c', 'd')"}, {3, 1, "()"}, {2, 3, "('c',)"}};
    for (auto &c : cases) {
        KvObject *s = KvTuple_GetSlice(t, c.lo, c.hi);
        EXPECT_EQ(reprOf(s), c.repr);
        Kv_DECREF(s);
    }
    KvObject *whole = KvTuple_GetSlice(t, 0, 4);
    // A slice covering everything is the same object with one more reference, not a copy.
    EXPECT_EQ(whole, t);
    Kv_DECREF(whole);
    EXPECT_EQ(KvTuple_GetSlice(nullptr, 0, 1), nullptr);
    expectError(KvExc_SystemError, nullptr);
    Kv_DECREF(t);
}

// Strings cannot take part in a reference cycle, so a tuple of strings needs no tracking by the
// collector, while a single dict among the items is enough to require it.
TEST_F(TupleTest, PackTracksOnlyWhenAnItemIsCollected) {
    KvObject *s = str("s"), *d = KvDict_New();
    KvObject *plain = KvTuple_Pack(2, s, s);
    KvObject *withDict = KvTuple_Pack(2, s, d);
    EXPECT_FALSE(KvObject_GC_IsTracked(plain));
    EXPECT_TRUE(KvObject_GC_IsTracked(withDict));
    KvObject *fresh = KvTuple_New(2);  // KvTuple_New always tracks
    EXPECT_TRUE(KvObject_GC_IsTracked(fresh));
    // The two slots of fresh were never filled, so its deallocation also has to cope with null
    // items.
    for (KvObject *o : {plain, withDict, fresh, s, d}) Kv_DECREF(o);
}

TEST_F(TupleTest, ResizeGrowsShrinksAndRefusesSharedTuples) {
    KvObject *t = strTuple({"a", "b", "c"});
    // The address of t is passed because the call may replace the object; t has to be read again
    // afterwards.
    ASSERT_EQ(_KvTuple_Resize(&t, 5), 0);
    EXPECT_EQ(KvTuple_GET_SIZE(t), 5);
    // Slots gained by growing are null until the caller fills them, which the next two lines do.
    EXPECT_EQ(KvTuple_GET_ITEM(t, 4), nullptr);
    KvTuple_SET_ITEM(t, 3, str("d"));
    KvTuple_SET_ITEM(t, 4, str("e"));
    // Shrinking from five items to two releases 'c', 'd' and 'e'.
    ASSERT_EQ(_KvTuple_Resize(&t, 2), 0);
    EXPECT_EQ(reprOf(t), "('a', 'b')");
    ASSERT_EQ(_KvTuple_Resize(&t, 0), 0);
    // The pointer now names the immortal empty tuple, so no release follows.
    EXPECT_EQ(t, kv::emptyTuple());

    KvObject *shared = strTuple({"x"});
    KvObject *alias = Kv_NEWREF(shared);
    // Refusal consumes the reference passed in and sets the pointer to null. That leaves alias as
    // the only owner, with a count of 1.
    EXPECT_EQ(_KvTuple_Resize(&shared, 3), -1);
    EXPECT_EQ(shared, nullptr);
    expectError(KvExc_SystemError, nullptr);
    EXPECT_EQ(KV_REFCNT(alias), 1);
    Kv_DECREF(alias);
}

// The lists are indexed by length minus one: tuples[2] serves length three and tuples[0] length
// one. The twenty lists cover lengths 1 to 20.
TEST_F(TupleTest, FreeListsRecycleSmallTuplesOnly) {
    KvFreeLists *fl = &_KvInterpreterState_GET()->freelists;
    KvObject *t = strTuple({"a", "b", "c"});
    // Read after t exists, because creating t may itself have taken a block from this list.
    int64_t before = fl->tuples[2].count;
    Kv_DECREF(t);
    EXPECT_EQ(fl->tuples[2].count, before + 1);
    // Only the address is compared; t has been released and must not be read through any more.
    EXPECT_EQ(fl->tuples[2].head, static_cast<void *>(t));
    KvObject *again = KvTuple_New(3);
    EXPECT_EQ(again, t);  // the same block comes back
    EXPECT_EQ(fl->tuples[2].count, before);
    EXPECT_EQ(KV_REFCNT(again), 1);
    Kv_DECREF(again);

    // Length 21 is one past the longest recycled length, so releasing this tuple must leave all
    // twenty list heads as they were.
    KvObject *big = KvTuple_New(21);
    void *heads[20];
    for (int i = 0; i < 20; i++) heads[i] = fl->tuples[i].head;
    Kv_DECREF(big);
    for (int i = 0; i < 20; i++) EXPECT_EQ(fl->tuples[i].head, heads[i]);

    // A full list refuses more: fill size 1 up to its limit of 2000.
    std::vector<KvObject *> many;
    // All 2100 tuples are alive at once, which empties the list whatever it held before. Releasing
    // them refills it to 2000, and the other 100 blocks are not kept.
    for (int i = 0; i < 2100; i++) many.push_back(KvTuple_New(1));
    for (KvObject *o : many) Kv_DECREF(o);
    EXPECT_EQ(fl->tuples[0].count, 2000);
}

TEST_F(TupleTest, IteratorWalksAndExhausts) {
    KvObject *t = strTuple({"a", "b"});
    KvObject *it = KvObject_GetIter(t);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(KV_TYPE(it), &KvTupleIter_Type);
    // Calling the slot directly shows the bare protocol: a new reference for each item, then null
    // with no exception at the end.
    KvIterNextFn next = KV_TYPE(it)->tp_iternext;
    KvObject *a = next(it);
    EXPECT_EQ(text(a), "a");
    Kv_DECREF(a);
    KvObject *b = next(it);
    EXPECT_EQ(text(b), "b");
    Kv_DECREF(b);
    EXPECT_EQ(next(it), nullptr);
    // On exhaustion the iterator lets go of the tuple, so the next call has to cope with a null
    // iter_seq.
    EXPECT_EQ(reinterpret_cast<KvTupleIterObject *>(it)->iter_seq, nullptr);
    EXPECT_EQ(next(it), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(it);
    Kv_DECREF(t);
}

// This slot keeps no state: the caller passes an index and gets back the item with the next index.
// Index 0 gives 'a' and 1; index 1 is the end and gives null with the index unchanged.
TEST_F(TupleTest, VirtualIterationSlot) {
    KvObject *t = strTuple({"a"});
    KvItemIndexPair p = KvTuple_Type.tp_virtual_iter(t, 0);
    EXPECT_EQ(text(p.item), "a");
    EXPECT_EQ(p.index, 1);
    Kv_DECREF(p.item);
    p = KvTuple_Type.tp_virtual_iter(t, 1);
    EXPECT_EQ(p.item, nullptr);
    EXPECT_EQ(p.index, 1);
    Kv_DECREF(t);
}

TEST_F(TupleTest, SubscriptWithIndicesAndSlices) {
    KvObject *t = strTuple({"a", "b", "c", "d"});
    // Subscripting counts -1 from the end, unlike KvTuple_GetItem, which rejects it as out of
    // range.
    KvObject *m1 = KvLong_FromSsize_t(-1);
    KvObject *r = KvObject_GetItem(t, m1);
    EXPECT_EQ(text(r), "d");
    Kv_DECREF(r);
    Kv_DECREF(m1);
    // Three nulls stand for an omitted start, stop and step, as in t[:].
    KvObject *s = KvSlice_New(nullptr, nullptr, nullptr);
    r = KvObject_GetItem(t, s);
    EXPECT_EQ(r, t);  // the full slice of an exact tuple is the tuple
    Kv_DECREF(r);
    Kv_DECREF(s);
    KvObject *key = str("k");
    EXPECT_EQ(KvObject_GetItem(t, key), nullptr);
    expectError(KvExc_TypeError, "tuple indices must be integers or slices, not str");
    Kv_DECREF(key);
    Kv_DECREF(t);
}


/// The method's result as text (repr), or the error's type name.
std::string callMethod(KvObject *obj, const char *name, const char *format, KvObject *a = nullptr,
                       KvObject *b = nullptr, KvObject *c = nullptr) {
    // All three arguments are passed whatever the format says; only as many as it names are read,
    // and surplus variadic arguments are ignored.
    KvObject *r = KvObject_CallMethod(obj, name, format, a, b, c);
    if (!r) {
        // Taking the exception clears it, so an expected failure does not trip TearDown.
        KvObject *exc = KvErr_GetRaisedException();
        KvObject *s = KvObject_Str(exc);
        std::string out = std::string(KV_TYPE(exc)->tp_name) + ": " + text(s);
        Kv_XDECREF(s);
        Kv_DECREF(exc);
        return out;
    }
    std::string out = reprOf(r);
    Kv_DECREF(r);
    return out;
}

TEST_F(TupleTest, ConstructionCallsAndTheirErrors) {
    KvObject *tp = reinterpret_cast<KvObject *>(&KvTuple_Type);
    KvObject *t = strTuple({"a", "b"});
    KvObject *r = KvObject_CallOneArg(tp, t);
    EXPECT_EQ(r, t);  // an exact tuple comes back as is
    Kv_DECREF(r);
    r = KvObject_CallNoArgs(tp);
    EXPECT_EQ(r, kv::emptyTuple());
    KvObject *args[2] = {t, t};
    EXPECT_EQ(KvObject_Vectorcall(tp, args, 2, nullptr), nullptr);
    expectError(KvExc_TypeError, "tuple expected at most 1 argument, got 2");
    KvObject *kwnames = strTuple({"iterable"});
    // No positional arguments are counted, so the single keyword's value is args[0].
    EXPECT_EQ(KvObject_Vectorcall(tp, args, 0, kwnames), nullptr);
    expectError(KvExc_TypeError, "tuple() takes no keyword arguments");
    Kv_DECREF(kwnames);
    KvObject *d = KvDict_New();
    ASSERT_EQ(KvDict_SetItemString(d, "x", Kv_None), 0);
    r = KvObject_CallOneArg(tp, d);  // iterates the keys
    EXPECT_EQ(reprOf(r), "('x',)");
    Kv_XDECREF(r);
    Kv_DECREF(d);
    Kv_DECREF(t);
}

// With four items, a start of -2 becomes 2, where the second 'a' sits, and the result is counted
// from the front. A stop of -1 becomes 3 and is exclusive, so the 'c' at index 3 is not found.
TEST_F(TupleTest, IndexAndCountMethods) {
    KvObject *t = strTuple({"a", "b", "a", "c"});
    KvObject *a = str("a"), *z = str("z");
    KvObject *m2 = KvLong_FromSsize_t(-2), *zero = KvLong_FromSsize_t(0), *m1 = KvLong_FromSsize_t(-1);
    struct Case {
        const char *format;
        KvObject *x, *y, *w;
        const char *expect;
    } cases[] = {
        {"O", a, nullptr, nullptr, "0"},
        {"OO", a, m2, nullptr, "2"},  // the last two items only
        {"OOO", str("c"), zero, m1, "ValueError: tuple.index(x): x not in tuple"},
        {"O", z, nullptr, nullptr, "ValueError: tuple.index(x): x not in tuple"},
        {"OO", a, Kv_None, nullptr, "TypeError: slice indices must be integers or have an __index__ method"},
    };
    for (auto &c : cases) EXPECT_EQ(callMethod(t, "index", c.format, c.x, c.y, c.w), c.expect) << c.format;
    // The string made inside the table has no other name, so it is released through its row.
    Kv_DECREF(cases[2].x);
    // Called directly because callMethod passes at most three arguments.
    KvObject *four = KvObject_CallMethod(t, "index", "OOOO", a, a, a, a);
    EXPECT_EQ(four, nullptr);
    expectError(KvExc_TypeError, "index expected at most 3 arguments, got 4");
    EXPECT_EQ(callMethod(t, "count", "O", a), "2");
    EXPECT_EQ(callMethod(t, "count", "O", z), "0");
    EXPECT_EQ(callMethod(t, "__getnewargs__", nullptr), "(('a', 'b', 'a', 'c'),)");
    for (KvObject *o : {t, a, z, m2, zero, m1}) Kv_DECREF(o);
}

TEST_F(TupleTest, IteratorPicklingSupport) {
    KvObject *builtins = _KvInterpreterState_GET()->builtins;
    bool haveIter = builtins && KvDict_GetItemString(builtins, "iter") != nullptr;  // arrives with builtins
    KvObject *t = strTuple({"a", "b", "c"});
    KvObject *it = KvObject_GetIter(t);
    EXPECT_EQ(callMethod(it, "__length_hint__", nullptr), "3");
    // One step forward, so the pickled state below must carry index 1.
    KvObject *first = KV_TYPE(it)->tp_iternext(it);
    Kv_DECREF(first);
    std::string reduced;
    if (haveIter) {
        reduced = callMethod(it, "__reduce__", nullptr);
        EXPECT_NE(reduced.find("('a', 'b', 'c'),), 1)"), std::string::npos) << reduced;
    }
    KvObject *m5 = KvLong_FromSsize_t(-5), *big = KvLong_FromSsize_t(100);
    EXPECT_EQ(callMethod(it, "__setstate__", "O", m5), "None");
    // Out-of-range positions are clamped, not refused: -5 becomes 0, and 100 becomes 3, the length
    // of the tuple.
    EXPECT_EQ(reinterpret_cast<KvTupleIterObject *>(it)->iter_index, 0);
    EXPECT_EQ(callMethod(it, "__setstate__", "O", big), "None");
    EXPECT_EQ(reinterpret_cast<KvTupleIterObject *>(it)->iter_index, 3);
    // Stepping at the end makes the iterator drop its tuple, so the hint falls to 0 and __reduce__
    // has to describe an iterator over an empty tuple.
    EXPECT_EQ(KV_TYPE(it)->tp_iternext(it), nullptr);
    EXPECT_EQ(callMethod(it, "__length_hint__", nullptr), "0");
    if (haveIter) {
        reduced = callMethod(it, "__reduce__", nullptr);
        EXPECT_NE(reduced.find("((),))"), std::string::npos) << reduced;
    }
    for (KvObject *o : {it, t, m5, big}) Kv_DECREF(o);
}


TEST_F(TupleTest, DeepNestingRaisesInsteadOfCrashing) {
    KvObject *t = strTuple({"leaf"});
    for (int i = 0; i < 300000; i++) {
        KvObject *outer = KvTuple_New(1);
        // The outer tuple takes over the only reference to the inner one, so t alone owns the
        // whole chain.
        KvTuple_SET_ITEM(outer, 0, t);
        t = outer;
    }
    // Hashing descends one level per nested tuple and has to stop with RecursionError long before
    // the 300000th level.
    EXPECT_EQ(KvObject_Hash(t), -1);
    expectError(KvExc_RecursionError, nullptr);
    Kv_DECREF(t);  // deallocation of the whole chain must not exhaust the stack
}


TEST_F(TupleTest, FromTaggedReferences) {
    KvObject *s = str("counted");
    KvObject *d = KvDict_New();
    Kv_ssize_t dref = KV_REFCNT(d);
    KvTaggedRef refs[3] = {{reinterpret_cast<uintptr_t>(s)},                 // taken over
                           {reinterpret_cast<uintptr_t>(Kv_None) | 1},       // not counted
                           {reinterpret_cast<uintptr_t>(d) | 1}};            // borrowed: gets a reference
    KvObject *t = _KvTuple_FromStackRefStealOnSuccess(refs, 3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(KvTuple_GET_ITEM(t, 0), s);
    EXPECT_EQ(KvTuple_GET_ITEM(t, 1), Kv_None);
    EXPECT_EQ(KV_REFCNT(d), dref + 1);
    EXPECT_TRUE(KvObject_GC_IsTracked(t));  // the dict is a collected item
    // Also releases s, whose reference the tuple took over; that is why the test never releases s
    // itself, while d returns to its earlier count.
    Kv_DECREF(t);
    EXPECT_EQ(KV_REFCNT(d), dref);
    Kv_DECREF(d);
    EXPECT_EQ(_KvTuple_FromStackRefStealOnSuccess(nullptr, 0), kv::emptyTuple());
}

}  // namespace

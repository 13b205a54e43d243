// tests/capi/set_test.cpp: the set table, the algebra and the two set types.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Exercises sets through the C API, through methods called by name and through the object's own
// struct fields. Values are gathered in a list first and then handed to the set or frozenset
// constructor, so duplicates reach the constructor and are dropped there; the caller owns the
// result. The tests cover table growth, hashing, the operators, iteration and construction, and
// the last one refuses an allocation to see that a failed insertion changes nothing.
KvObject *intSet(std::initializer_list<long> values, KvTypeObject *type = &KvSet_Type) {
    KvObject *list = KvList_New(0);
    for (long v : values) {
        KvObject *o = KvLong_FromLong(static_cast<Kv_long>(v));
        KvList_Append(list, o);
        // The list keeps its own reference to the element, so the local one is given up in each
        // round.
        Kv_DECREF(o);
    }
    KvObject *s = type == &KvSet_Type ? KvSet_New(list) : KvFrozenSet_New(list);
    Kv_DECREF(list);
    return s;
}

// Calls a method by name and returns a new reference, or null with the error set. The count passed
// includes the receiver: 1 for call(f, "copy"), 2 for call(outer, "remove", inner).
KvObject *call(KvObject *obj, const char *name, KvObject *arg = nullptr) {
    KvObject *n = KvUnicode_FromString(name);
    KvObject *args[] = {obj, arg};
    KvObject *r = KvObject_VectorcallMethod(n, args, (arg ? 2 : 1) | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    Kv_DECREF(n);
    return r;
}

// A plain cast that takes no reference; the pointer is good only as long as the caller holds the
// set.
KvSetObj *raw(KvObject *s) { return reinterpret_cast<KvSetObj *>(s); }

TEST(SetTest, GrowthFromTheInlineTable) {
    KvObject *s = intSet({1, 2, 3, 4});
    // mask is the number of slots minus one, so 7 means eight slots, and four elements still fit
    // in the table embedded in the object.
    EXPECT_EQ(raw(s)->mask, 7);
    EXPECT_EQ(raw(s)->table, raw(s)->inline_table);
    KvObject *size = call(s, "__sizeof__");
    Kv_ssize_t basic = KvLong_AsSsize_t(size);
    Kv_DECREF(size);
    KvObject *five = KvLong_FromLong(5);
    // The fifth element moves the set from 8 inline slots to a separate table of 32, hence mask
    // 31. The reported size grows by exactly 32 entries, because the inline table is already part
    // of the basic size.
    ASSERT_EQ(KvSet_Add(s, five), 0);
    EXPECT_EQ(raw(s)->mask, 31);
    size = call(s, "__sizeof__");
    EXPECT_EQ(KvLong_AsSsize_t(size), basic + 32 * static_cast<Kv_ssize_t>(sizeof(KvSetEntry)));
    Kv_DECREF(size);
    // Re-adding a removed element reuses its deleted slot.
    Kv_ssize_t fill = raw(s)->fill;
    // If every re-added element took a fresh slot, fill would climb with each of the ten rounds;
    // it has to end where it started.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(KvSet_Discard(s, five), 1);
        ASSERT_EQ(KvSet_Add(s, five), 0);
    }
    EXPECT_EQ(raw(s)->fill, fill);
    Kv_DECREF(five);
    Kv_DECREF(s);
}

TEST(SetTest, PopEmptiesAndThenRaises) {
    KvObject *s = intSet({10, 20, 30});
    for (int i = 0; i < 3; ++i) {
        // Which element comes out is left open, so the test asks only for a non-null result, and
        // it owns each one it gets.
        KvObject *x = KvSet_Pop(s);
        ASSERT_NE(x, nullptr);
        Kv_DECREF(x);
    }
    EXPECT_EQ(KvSet_Pop(s), nullptr);
    EXPECT_EQ(pendingMessage(), "KeyError: 'pop from an empty set'");
    Kv_DECREF(s);
}

// Three frozensets with equal elements are reached by different routes: in order, reversed with a
// duplicate, and copied from a set that had held nine elements.
TEST(SetTest, FrozenHashIgnoresOrderSizeAndDeletions) {
    KvObject *a = intSet({1, 2, 3}, &KvFrozenSet_Type);
    KvObject *b = intSet({3, 2, 1, 1}, &KvFrozenSet_Type);
    // Nine elements force the larger table, and removing 4 to 9 leaves {1, 2, 3} in it. A hash
    // that depended on the table instead of the elements would make c differ from a.
    KvObject *big = intSet({1, 2, 3, 4, 5, 6, 7, 8, 9});
    for (long v : {4, 5, 6, 7, 8, 9}) {
        KvObject *o = KvLong_FromLong(static_cast<Kv_long>(v));
        KvSet_Discard(big, o);
        Kv_DECREF(o);
    }
    KvObject *c = KvFrozenSet_New(big);
    EXPECT_EQ(KvObject_Hash(a), KvObject_Hash(b));
    EXPECT_EQ(KvObject_Hash(a), KvObject_Hash(c));
    // -1 is the error return of the hash call, so a genuine hash must never have that value.
    EXPECT_NE(KvObject_Hash(a), -1);
    EXPECT_FALSE(KvObject_GC_IsTracked(a));  // ints cannot form cycles
    // The mutable set holds the same three elements but has no hash, so here -1 does mean an
    // error.
    EXPECT_EQ(KvObject_Hash(big), -1);
    EXPECT_EQ(pendingMessage().rfind("TypeError: ", 0), 0u);
    for (KvObject *o : {a, b, c, big}) Kv_DECREF(o);
}

TEST(SetTest, SetKeysAreRetriedAsFrozensets) {
    KvObject *inner = intSet({1, 2});
    KvObject *frozen = KvFrozenSet_New(inner);
    KvObject *outer = KvSet_New(nullptr);
    ASSERT_EQ(KvSet_Add(outer, frozen), 0);
    // inner is unhashable, yet this entry finds the equal frozenset by retrying with a frozen
    // form. The public KvSet_Contains below makes no such retry and reports the TypeError.
    EXPECT_EQ(_KvSet_Contains(outer, inner), 1);
    EXPECT_EQ(KvSet_Contains(outer, inner), -1);
    EXPECT_EQ(pendingMessage().rfind("TypeError: cannot use 'set' as a set element (", 0), 0u);
    // remove also retries, so passing the mutable set deletes the frozenset that equals it.
    KvObject *r = call(outer, "remove", inner);
    EXPECT_EQ(r, Kv_None);
    EXPECT_EQ(KvSet_Size(outer), 0);
    KvObject *absent = intSet({2});
    // The KeyError shows the set as the caller passed it, {2}, and not the frozen form used for
    // the retry.
    EXPECT_EQ(call(outer, "remove", absent), nullptr);
    EXPECT_EQ(pendingMessage(), "KeyError: {2}");
    for (KvObject *o : {inner, frozen, outer, absent}) Kv_DECREF(o);
}

TEST(SetTest, AlgebraAndComparisonTable) {
    KvObject *a = intSet({1, 2, 3});
    KvObject *b = intSet({2, 3, 4}, &KvFrozenSet_Type);
    struct Case {
        KvObject *(*op)(KvObject *, KvObject *);
        KvObject *x, *y;
        const char *want;
    };
    // The left operand decides the result type: a ^ b gives a set, b ^ a a frozenset with the same
    // elements. The last row passes one object as both operands.
    const Case cases[] = {
        {KvNumber_Or, a, b, "{1, 2, 3, 4}"},
        {KvNumber_And, a, b, "{2, 3}"},
        {KvNumber_Subtract, a, b, "{1}"},
        {KvNumber_Xor, a, b, "{1, 4}"},
        {KvNumber_Xor, b, a, "frozenset({1, 4})"},
        {KvNumber_Or, a, a, "{1, 2, 3}"},
    };
    for (const Case &c : cases) {
        KvObject *r = c.op(c.x, c.y);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(repr(r), c.want);
        Kv_DECREF(r);
    }
    KvObject *empty = KvSet_New(nullptr), *emptyFrozen = KvFrozenSet_New(nullptr);
    EXPECT_EQ(repr(empty), "set()");
    EXPECT_EQ(repr(emptyFrozen), "frozenset()");
    // Equality looks at the elements and ignores which of the two set types holds them.
    EXPECT_EQ(KvObject_RichCompareBool(empty, emptyFrozen, KvCmp_EQUAL), 1);
    KvObject *same = intSet({1, 2, 3});
    // Less-than means proper subset, so equal sets give 0 here and 1 for less-or-equal. Against a
    // list the comparison returns -1, an error and not a false.
    EXPECT_EQ(KvObject_RichCompareBool(a, same, KvCmp_LESS), 0);
    EXPECT_EQ(KvObject_RichCompareBool(a, same, KvCmp_LESS_EQUAL), 1);
    KvObject *list = KvList_New(0);
    EXPECT_EQ(KvObject_RichCompareBool(a, list, KvCmp_LESS), -1);
    EXPECT_EQ(pendingMessage().rfind("TypeError: ", 0), 0u);

    // Self operations: difference_update and symmetric_difference_update empty the set.
    KvObject *r = call(same, "difference_update", same);
    Kv_XDECREF(r);
    EXPECT_EQ(KvSet_Size(same), 0);
    for (KvObject *o : {a, b, empty, emptyFrozen, same, list}) Kv_DECREF(o);
}

TEST(SetTest, IterationDetectsSizeChangesStickily) {
    KvObject *s = intSet({1, 2, 3});
    KvObject *it = KvObject_GetIter(s);
    KvObject *x = KvIter_Next(it);
    Kv_DECREF(x);
    KvObject *nine = KvLong_FromLong(9);
    KvSet_Add(s, nine);
    EXPECT_EQ(KvIter_Next(it), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: Set changed size during iteration");
    // This brings the size back to three, the count the iterator started with. Comparing sizes
    // again would let it carry on, so the iterator must remember that it has already failed.
    KvSet_Discard(s, nine);
    EXPECT_EQ(KvIter_Next(it), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: Set changed size during iteration");
    Kv_DECREF(nine);
    Kv_DECREF(it);
    Kv_DECREF(s);
}

TEST(SetTest, ConstructorsAndFrozensetIdentity) {
    KvObject *f = intSet({1}, &KvFrozenSet_Type);
    KvObject *args = KvTuple_Pack(1, f);
    // An exact frozenset is immutable, so the constructor and copy may both hand back the same
    // object. Each still returns its own reference, which is why f, again and copied are all
    // released below.
    KvObject *again = KvObject_Call(reinterpret_cast<KvObject *>(&KvFrozenSet_Type), args, nullptr);
    EXPECT_EQ(again, f);
    KvObject *copied = call(f, "copy");
    EXPECT_EQ(copied, f);
    KvObject *two = KvTuple_Pack(2, f, f);
    EXPECT_EQ(KvObject_Call(reinterpret_cast<KvObject *>(&KvSet_Type), two, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: set expected at most 1 argument, got 2");
    for (KvObject *o : {f, args, again, copied, two}) Kv_DECREF(o);
}

}  // namespace

#include "fail_alloc.h"

namespace {

TEST(SetTest, FailedGrowthStoresNothing) {
    KvObject *s = intSet({1, 2, 3, 4});
    // Created before the injector starts counting, so that the first allocation it sees is the one
    // for the new table.
    KvObject *five = KvLong_FromLong(5);
    {
        kvtest::FailNthAllocation fail(1);  // the table that the fifth element needs
        EXPECT_EQ(KvSet_Add(s, five), -1);
        EXPECT_TRUE(fail.fired());
    }
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
    KvErr_Clear();
    // The failed insertion must leave the old table in use with its four elements, and no trace of
    // the fifth.
    EXPECT_EQ(KvSet_Size(s), 4);
    EXPECT_EQ(KvSet_Contains(s, five), 0);
    EXPECT_EQ(KvSet_Add(s, five), 0);  // and it still grows afterwards
    EXPECT_EQ(KvSet_Size(s), 5);
    Kv_DECREF(five);
    Kv_DECREF(s);
}

}  // namespace

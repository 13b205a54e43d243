// tests/capi/range_test.cpp: ranges: arithmetic, slicing, comparison and both iterators.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// range(args...) with int arguments.
KvObject *range(std::initializer_list<long long> args) {
    // The vector holds one reference per argument until the call returns; the loop after it gives
    // them back whether or not a range was made. With `{}` the call gets a count of 0. A rejected
    // argument list yields null with an error pending, which the caller must deal with.
    std::vector<KvObject *> objs;
    for (long long a : args) objs.push_back(KvLong_FromLongLong(a));
    KvObject *r = KvObject_Vectorcall(reinterpret_cast<KvObject *>(&KvRange_Type), objs.data(), objs.size(), nullptr);
    for (KvObject *o : objs) Kv_DECREF(o);
    return r;
}

// Collects what the iterator yields, in order. KvIter_Next hands over a new reference each time,
// so each item is released once its value is copied out. The items must be ints that fit a long
// long.
std::vector<long long> items(KvObject *iterable) {
    std::vector<long long> out;
    KvObject *it = KvObject_GetIter(iterable);
    while (KvObject *x = KvIter_Next(it)) {
        out.push_back(KvLong_AsLongLong(x));
        Kv_DECREF(x);
    }
    Kv_DECREF(it);
    return out;
}

// One more than the largest signed 32-bit value. The shift is done on 1LL because 1 << 31 would
// not fit a 32-bit int.
constexpr long long k2to31 = 1LL << 31;

TEST(RangeTest, LengthsAndItems) {
    struct Case {
        std::initializer_list<long long> args;
        std::vector<long long> want;
    };
    // The stop value is exclusive in both directions: {10, 0, -3} ends at 1 because the next item,
    // -2, lies past 0. The last two rows put items directly below 2^31; in the last one, 2^31 - 2
    // + 4 would pass the stop.
    const Case cases[] = {
        {{10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {{0, 10, 3}, {0, 3, 6, 9}},
        {{10, 0, -3}, {10, 7, 4, 1}},
        {{5, 5}, {}},
        {{5, 0}, {}},
        {{k2to31 - 2, k2to31 - 1}, {k2to31 - 2}},
        {{k2to31 - 10, k2to31 - 1, 4}, {k2to31 - 10, k2to31 - 6, k2to31 - 2}},
    };
    for (const Case &c : cases) {
        KvObject *r = range(c.args);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(KvObject_Size(r), static_cast<Kv_ssize_t>(c.want.size()));
        EXPECT_EQ(items(r), c.want);
        Kv_DECREF(r);
    }
}

TEST(RangeTest, IteratorKindFollowsTheGuards) {
    struct Case {
        std::initializer_list<long long> args;
        KvTypeObject *kind;
    };
    // Fitting bounds are not enough for the compact iterator: one step beyond the last item must
    // fit 32 bits too. In the first row that is 2^31 - 1, which fits. In the third it is 2^31 - 2
    // + 4 = 2^31 + 2, which does not, although start, stop and step are small enough.
    const Case cases[] = {
        {{k2to31 - 2, k2to31 - 1}, &KvRangeIter_Type},
        {{0, k2to31 + 5}, &KvLongRangeIter_Type},
        {{k2to31 - 10, k2to31 - 1, 4}, &KvLongRangeIter_Type},
    };
    for (const Case &c : cases) {
        KvObject *r = range(c.args);
        KvObject *it = KvObject_GetIter(r);
        EXPECT_EQ(KV_TYPE(it), c.kind);
        Kv_DECREF(it);
        Kv_DECREF(r);
    }
    // Reversed, this range runs from -1 down to -2^31, and one further step would be -2^31 - 1,
    // below the 32-bit minimum. Hence the long iterator again.
    KvObject *r = range({-k2to31, 0});
    KvObject *name = KvUnicode_FromString("__reversed__");
    KvObject *rev = KvObject_CallMethodObjArgs(r, name, nullptr);
    EXPECT_EQ(KV_TYPE(rev), &KvLongRangeIter_Type);
    KvObject *first = KvIter_Next(rev);
    EXPECT_EQ(repr(first), "-1");
    for (KvObject *o : {first, rev, name, r}) Kv_DECREF(o);
}

TEST(RangeTest, IndexingSlicingAndMembership) {
    KvObject *r = range({0, 10});
    KvObject *minusOne = KvLong_FromLong(-1), *ten = KvLong_FromLong(10);
    KvObject *last = KvObject_GetItem(r, minusOne);
    EXPECT_EQ(repr(last), "9");
    EXPECT_EQ(KvObject_GetItem(r, ten), nullptr);
    EXPECT_EQ(pendingMessage(), "IndexError: range object index out of range");
    // Null start and stop mean omitted bounds. With step -1 over ten items they become index 9 and
    // index -1, so the resulting stop of -1 is a real bound just below item 0.
    KvObject *backwards = KvSlice_New(nullptr, nullptr, minusOne);
    KvObject *rev = KvObject_GetItem(r, backwards);
    EXPECT_EQ(repr(rev), "range(9, -1, -1)");

    KvObject *evens = range({0, 20, 2});
    KvObject *two = KvLong_FromLong(2), *eight = KvLong_FromLong(8), *three = KvLong_FromLong(3);
    KvObject *sl = KvSlice_New(two, eight, three);
    // Slice indexes are mapped through the range's own start and step: start 0 + 2*2 = 4, stop 0 +
    // 8*2 = 16, step 2*3 = 6. The items are 4 and 10.
    KvObject *sub = KvObject_GetItem(evens, sl);
    EXPECT_EQ(repr(sub), "range(4, 16, 6)");

    KvObject *thirds = range({0, 10, 3});
    KvObject *four = KvLong_FromLong(4);
    EXPECT_EQ(KvSequence_Contains(thirds, three), 1);
    EXPECT_EQ(KvSequence_Contains(thirds, four), 0);
    KvObject *twoRange = range({2});
    // True compares equal to 1, which is in range(2), so membership goes by value and accepts a
    // bool.
    EXPECT_EQ(KvSequence_Contains(twoRange, Kv_True), 1);
    // The X form of the release is used because a lookup that failed its EXPECT leaves a null
    // here.
    for (KvObject *o : {r, minusOne, ten, last, backwards, rev, evens, two, eight, three, sl, sub, thirds, four,
                        twoRange}) {
        Kv_XDECREF(o);
    }
}

TEST(RangeTest, EqualityHashAndRepr) {
    struct Case {
        std::initializer_list<long long> a, b;
        bool equal;
    };
    // Ranges compare by the items they produce, not by their arguments. The first pair is empty on
    // both sides; the second holds just the item 1, so the differing steps 5 and 7 don't matter;
    // the third gives 0, 1, 2 against 0, 2.
    const Case cases[] = {
        {{0}, {2, 2}, true},
        {{1, 2, 5}, {1, 2, 7}, true},
        {{0, 3}, {0, 3, 2}, false},
    };
    for (const Case &c : cases) {
        KvObject *a = range(c.a), *b = range(c.b);
        EXPECT_EQ(KvObject_RichCompareBool(a, b, KvCmp_EQUAL), c.equal ? 1 : 0);
        // Equal ranges must hash alike. Unequal ones may still collide, so nothing is asked of
        // their hashes.
        if (c.equal) {
            EXPECT_EQ(KvObject_Hash(a), KvObject_Hash(b));
        }
        Kv_DECREF(a);
        Kv_DECREF(b);
    }
    KvObject *r = range({0, 5}), *s = range({0, 5, 2});
    EXPECT_EQ(repr(r), "range(0, 5)");
    EXPECT_EQ(repr(s), "range(0, 5, 2)");
    EXPECT_EQ(range({1, 2, 0}), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: range() arg 3 must not be zero");
    EXPECT_EQ(range({}), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: range expected at least 1 argument, got 0");
    Kv_DECREF(r);
    Kv_DECREF(s);
}

TEST(RangeTest, IteratorStateCanBeMovedButNotBeyondTheEnd) {
    KvObject *r = range({0, 10});
    KvObject *it = KvObject_GetIter(r);
    KvObject *name = KvUnicode_FromString("__setstate__");
    KvObject *neg = KvLong_FromLong(-5), *big = KvLong_FromLong(100);
    // A negative position is raised to 0, so the iterator still starts at the first item.
    KvObject *res = KvObject_CallMethodObjArgs(it, name, neg, nullptr);
    Kv_XDECREF(res);
    KvObject *x = KvIter_Next(it);
    EXPECT_EQ(repr(x), "0");
    Kv_DECREF(x);
    res = KvObject_CallMethodObjArgs(it, name, big, nullptr);
    Kv_XDECREF(res);
    // Position 100 is cut to the end of the ten items. Null with no error pending is how plain
    // exhaustion differs from a failure.
    EXPECT_EQ(KvIter_Next(it), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    for (KvObject *o : {r, it, name, neg, big}) Kv_DECREF(o);
}

}  // namespace

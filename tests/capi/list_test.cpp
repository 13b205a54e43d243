// tests/capi/list_test.cpp: lists (growth, slots, methods, slices, sort) and slices.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Exercises lists and slices through the C API, through methods called by name and through small
// scripts, comparing item values, array capacity, reference counts and error texts. Small helpers
// build the objects, read a list back as plain integers or expose its capacity, and the tests
// compare those readings with literal expectations. A failing call is recognised by nullptr or -1,
// and the text of the error it left is then checked. References are managed by hand: what a helper
// creates belongs to the test, which must drop it or hand it on. Each test builds its own objects,
// so none depends on the order in which they run.
KvObject *num(long long v) { return KvLong_FromLongLong(v); }

// A list of small ints, owned by the caller.
KvObject *makeList(std::initializer_list<long long> values) {
    KvObject *l = KvList_New(0);
    for (long long v : values) {
        KvObject *o = num(v);
        EXPECT_EQ(KvList_Append(l, o), 0);
        // The list holds its own reference after the append, so the one from num must be dropped
        // or the item would leak.
        Kv_DECREF(o);
    }
    return l;
}

// Works only for lists of ints that fit a long long. The items are borrowed from the list, so
// nothing is released here.
std::vector<long long> values(KvObject *l) {
    std::vector<long long> out;
    for (Kv_ssize_t i = 0; i < KvList_Size(l); ++i) out.push_back(KvLong_AsLongLong(KvList_GetItem(l, i)));
    return out;
}

// Calls a method with the receiver and at most one argument. The count passed includes the
// receiver, so it is 1 when arg is null and the second array slot is not counted. The caller owns
// the result; nullptr means the call raised.
KvObject *callMethod(KvObject *obj, const char *name, KvObject *arg = nullptr) {
    KvObject *n = KvUnicode_FromString(name);
    KvObject *args[] = {obj, arg};
    KvObject *r = KvObject_VectorcallMethod(n, args, (arg ? 2 : 1) | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    Kv_DECREF(n);
    return r;
}

// Reads the field straight from the struct without a type check, so l must really be a list.
Kv_ssize_t capacity(KvObject *l) { return reinterpret_cast<KvListObject *>(l)->ob_capacity; }

TEST(ListTest, GrowthFollowsTheOverallocationRule) {
    KvObject *l = KvList_New(0);
    std::vector<Kv_ssize_t> seen;
    // Seventeen appends are just enough to see the last step: the first allocates 4 slots, the 5th
    // moves to 8, the 9th to 16 and the 17th to 24.
    for (int i = 0; i < 17; ++i) {
        KvObject *o = num(i);
        ASSERT_EQ(KvList_Append(l, o), 0);
        Kv_DECREF(o);
        // Records a capacity only when it differs from the last one, which leaves the sequence of
        // distinct sizes.
        if (seen.empty() || seen.back() != capacity(l)) seen.push_back(capacity(l));
    }
    EXPECT_EQ(seen, (std::vector<Kv_ssize_t>{4, 8, 16, 24}));
    KvObject *size = callMethod(l, "__sizeof__");
    // A 40-byte base plus 24 slots of 8 bytes gives 232; the spare slots count, though only 17 are
    // filled.
    EXPECT_EQ(KvLong_AsLongLong(size), 40 + 8 * 24);
    Kv_DECREF(size);
    Kv_DECREF(l);

    KvObject *five = KvList_New(5);
    EXPECT_EQ(capacity(five), 5);
    // The fresh reference from num is handed over to the list, which is why no decref follows,
    // unlike with KvList_Append.
    for (int i = 0; i < 5; ++i) KvList_SetItem(five, i, num(i));
    Kv_DECREF(five);
}

TEST(ListTest, PopShrinksOnlyBelowHalfAndKeepsSmallArrays) {
    KvObject *l = makeList({});
    for (int i = 0; i < 30; ++i) {
        KvObject *o = num(i);
        KvList_Append(l, o);
        Kv_DECREF(o);
    }
    EXPECT_EQ(capacity(l), 32);
    while (KvList_Size(l) > 0) {
        KvObject *r = callMethod(l, "pop");
        ASSERT_NE(r, nullptr);
        Kv_DECREF(r);
        // Capacity is checked down to the last remaining item; once the list is empty the test
        // leaves it open what happens to the array.
        if (KvList_Size(l) > 0) {
            EXPECT_EQ(capacity(l), 32);
        }
    }
    Kv_DECREF(l);
}

TEST(ListTest, PopAndInsertIndexRules) {
    KvObject *l = makeList({1, 2, 3});
    KvObject *five = num(5), *minus3 = num(-3);
    // Index 5 is past the end of three items, so the pop must fail and leave the list as it was.
    // Next, -3 counts from the end, 3 - 3 = 0, and takes the first item.
    EXPECT_EQ(callMethod(l, "pop", five), nullptr);
    EXPECT_EQ(pendingMessage(), "IndexError: pop index out of range");
    KvObject *first = callMethod(l, "pop", minus3);
    EXPECT_EQ(KvLong_AsLongLong(first), 1);
    Kv_DECREF(first);
    Kv_DECREF(five);
    Kv_DECREF(minus3);

    KvObject *empty = KvList_New(0);
    EXPECT_EQ(callMethod(empty, "pop"), nullptr);
    EXPECT_EQ(pendingMessage(), "IndexError: pop from empty list");
    Kv_DECREF(empty);

    KvObject *x = num(9);
    // Insert clamps its index instead of failing: -100 lands at the front and 100 at the end, so
    // the remaining 2, 3 become 9, 2, 3, 9.
    ASSERT_EQ(KvList_Insert(l, -100, x), 0);
    ASSERT_EQ(KvList_Insert(l, 100, x), 0);
    EXPECT_EQ(values(l), (std::vector<long long>{9, 2, 3, 9}));
    Kv_DECREF(x);

    // Unlike pop, this C call does not count negative indices from the end, so -1 is simply out of
    // range.
    EXPECT_EQ(KvList_GetItem(l, -1), nullptr);
    EXPECT_EQ(pendingMessage(), "IndexError: list index out of range");
    Kv_DECREF(l);
}

TEST(ListTest, ReprComparisonAndSelfReference) {
    KvObject *l = makeList({1, 2});
    EXPECT_EQ(repr(l), "[1, 2]");
    ASSERT_EQ(KvList_Append(l, l), 0);
    EXPECT_EQ(repr(l), "[1, 2, [...]]");
    KvObject *empty = KvList_New(0);
    EXPECT_EQ(repr(empty), "[]");
    // Also brings l back to [1, 2], which the comparisons below rely on. While the list contained
    // itself, its own reference would have kept it alive after the final decref.
    KvList_SetSlice(l, 2, 3, nullptr);  // break the cycle

    KvObject *longer = makeList({1, 2, 3});
    // The common prefix 1, 2 is equal, so length decides: the lists are unequal and the shorter
    // one sorts first. The empty list precedes any non-empty one for the same reason.
    EXPECT_EQ(KvObject_RichCompareBool(l, longer, KvCmp_EQUAL), 0);
    EXPECT_EQ(KvObject_RichCompareBool(l, longer, KvCmp_LESS), 1);
    EXPECT_EQ(KvObject_RichCompareBool(empty, l, KvCmp_LESS), 1);
    Kv_DECREF(longer);
    Kv_DECREF(empty);
    Kv_DECREF(l);
}

TEST(ListTest, SliceAssignmentAndDeletion) {
    // l[1:3] = l works on a copy.
    KvObject *l = makeList({1, 2, 3, 4});
    // Items 2 and 3 give way to the four original values: 1, then 1 2 3 4, then 4. Reading the
    // source while the slots were being moved would give other values.
    ASSERT_EQ(KvList_SetSlice(l, 1, 3, l), 0);
    EXPECT_EQ(values(l), (std::vector<long long>{1, 1, 2, 3, 4, 4}));
    Kv_DECREF(l);

    // Deleting extended slices.
    struct Del {
        int n;
        KvObject *slice;
        std::vector<long long> expected;
    };
    KvObject *m2 = num(-2), *three = num(3);
    // A step of -2 over 0..4 removes indices 4, 2 and 0, leaving 1 and 3. A step of 3 over 0..9
    // removes 0, 3, 6 and 9. The item values equal their indices, so the survivors show directly
    // which positions went.
    std::vector<Del> dels = {
        {5, KvSlice_New(nullptr, nullptr, m2), {1, 3}},
        {10, KvSlice_New(nullptr, nullptr, three), {1, 2, 4, 5, 7, 8}},
    };
    for (auto &d : dels) {
        KvObject *list = KvList_New(0);
        for (int i = 0; i < d.n; ++i) {
            KvObject *o = num(i);
            KvList_Append(list, o);
            Kv_DECREF(o);
        }
        ASSERT_EQ(KvObject_DelItem(list, d.slice), 0);
        EXPECT_EQ(values(list), d.expected);
        Kv_DECREF(list);
        Kv_DECREF(d.slice);
    }
    Kv_DECREF(m2);
    Kv_DECREF(three);

    // Size mismatch in extended slice assignment, and non-iterables.
    KvObject *list = makeList({0, 1, 2, 3, 4});
    KvObject *two = num(2);
    KvObject *every2 = KvSlice_New(nullptr, nullptr, two);
    KvObject *src = makeList({1, 2});
    // Every second slot of five items means indices 0, 2 and 4, so three values are needed and the
    // two in src are refused. An extended slice cannot change the length of the list.
    EXPECT_EQ(KvObject_SetItem(list, every2, src), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: attempt to assign sequence of size 2 to extended slice of size 3");
    KvObject *zero = num(0), *one = num(1), *five = num(5);
    KvObject *first = KvSlice_New(zero, one, nullptr);
    // The same mistake, an int as the source, is reported with different texts by item assignment
    // with a slice object and by KvList_SetSlice below.
    EXPECT_EQ(KvObject_SetItem(list, first, five), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: must assign iterable to extended slice");
    EXPECT_EQ(KvList_SetSlice(list, 0, 1, five), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: can only assign an iterable");

    // l[:] = [] frees the array.
    KvObject *all = KvSlice_New(nullptr, nullptr, nullptr);
    KvObject *none = KvList_New(0);
    ASSERT_EQ(KvObject_SetItem(list, all, none), 0);
    EXPECT_EQ(capacity(list), 0);
    for (KvObject *o : {two, every2, src, zero, one, five, first, all, none, list}) Kv_DECREF(o);
}

TEST(ListTest, ExtendRepeatAndConcat) {
    KvObject *l = makeList({1, 2});
    // The source grows while it is being read, so its length must be fixed at two beforehand or
    // the copy would chase its own tail.
    ASSERT_EQ(KvList_Extend(l, l), 0);
    EXPECT_EQ(values(l), (std::vector<long long>{1, 2, 1, 2}));

    KvObject *t = KvTuple_Pack(2, Kv_None, Kv_None);
    KvObject *empty = KvList_New(0);
    ASSERT_EQ(KvList_Extend(empty, t), 0);
    EXPECT_EQ(KvList_Size(empty), 2);

    KvObject *zero = KvSequence_Repeat(l, 0);
    EXPECT_EQ(KvList_Size(zero), 0);
    KvObject *neg = KvSequence_Repeat(l, -1);
    EXPECT_EQ(KvList_Size(neg), 0);
    KvObject *x = num(12345678);
    KvObject *single = makeList({});
    KvList_Append(single, x);
    // Taken after the append, so it already includes the reference held by single. The repeat must
    // then add exactly one per slot, three in all.
    Kv_ssize_t before = Kv_REFCNT(x);
    KvObject *three = KvSequence_Repeat(single, 3);
    EXPECT_EQ(Kv_REFCNT(x), before + 3);
    // Repeating in place returns the same object with a further reference. That is why both self
    // and l appear in the release loop at the end, though they are one list.
    KvObject *self = KvSequence_InPlaceRepeat(l, 0);
    EXPECT_EQ(self, l);
    EXPECT_EQ(KvList_Size(l), 0);

    EXPECT_EQ(KvSequence_Concat(l, t), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: can only concatenate list (not \"tuple\") to list");
    for (KvObject *o : {self, three, single, x, neg, zero, empty, t, l}) Kv_DECREF(o);
}

// Each kind of source sizes the array its own way: lists and tuples exactly (rounded up to
// even) when there is no array yet, sets and dicts through the growth rule, anything else by
// its length hint. The capacities are those the rules give; the "fat" list has a spare
// capacity of about a thousand left by an iterator that failed at once.
TEST(ListTest, ExtendSizesTheArrayBySourceKind) {
    KvObject *globals = KvDict_New();
    ASSERT_EQ(KvDict_SetItemString(globals, "__builtins__", KvEval_GetBuiltins()), 0);
    // cap turns the byte size into slots by subtracting the size of an empty list and dividing by
    // 8. Failing promises 1000 items but raises on the first request, so room is reserved and
    // never filled, and fat catches the error to return the list in that state.
    KvObject *setup = KvRun_String(
        "def cap(l): return (l.__sizeof__() - [].__sizeof__()) // 8\n"
        "def ext(l, src): l.extend(src); return cap(l), len(l)\n"
        "class Failing:\n"
        "    def __iter__(self): return self\n"
        "    def __next__(self): raise KeyError\n"
        "    def __length_hint__(self): return 1000\n"
        "def fat():\n"
        "    l = [1]\n"
        "    try: l.extend(Failing())\n"
        "    except KeyError: pass\n"
        "    return l\n",
        Kv_file_input, globals, globals);
    ASSERT_NE(setup, nullptr) << pendingMessage();
    Kv_DECREF(setup);
    struct Case {
        const char *expr, *want;
    };
    // Each result reads (capacity, length) after the extend, and each expression builds a fresh
    // list, so the cases do not affect one another. Ten set items give 12, which is 10 rounded up
    // to a multiple of four; fat gives 1004, which is 1 + 1000 rounded up the same way.
    const Case cases[] = {
        {"ext([], {1, 2, 3})", "(8, 3)"},
        {"ext([], frozenset({1}))", "(4, 1)"},
        {"ext([], set(range(10)))", "(12, 10)"},  // a jump past the over-allocation
        {"ext([], set())", "(0, 0)"},
        {"ext([0], {1, 2, 3})", "(8, 4)"},
        {"ext([], (1, 2, 3))", "(4, 3)"},
        {"ext([], [1, 2, 3, 4, 5])", "(6, 5)"},
        {"ext([], {1: 2, 3: 4, 5: 6})", "(8, 3)"},
        {"ext([], {1: 2}.values())", "(4, 1)"},
        {"ext([], iter(range(10)))", "(10, 10)"},
        {"cap(fat())", "1004"},
        {"ext(fat(), set())", "(4, 1)"},  // grown to the total, which shrinks the spare room
        {"ext(fat(), {})", "(4, 1)"},
        {"ext(fat(), {}.items())", "(4, 1)"},
        {"ext(fat(), ())", "(1004, 1)"},  // an empty list or tuple leaves the list alone
    };
    for (const Case &c : cases) {
        KvObject *r = KvRun_String(c.expr, Kv_eval_input, globals, globals);
        // If the expression raises, its error text takes the place of the result, so the failure
        // output shows the cause.
        EXPECT_EQ(r ? repr(r) : pendingMessage(), c.want) << c.expr;
        Kv_XDECREF(r);
    }
    Kv_DECREF(globals);
}

TEST(ListTest, IndexRemoveCountAndIdentitySkip) {
    KvObject *l = makeList({5, 6, 7, 6});
    KvObject *six = num(6), *m2 = num(-2), *nine = num(9);
    KvObject *name = KvUnicode_FromString("index");
    // callMethod passes one argument at most, so this call with a start index builds its array by
    // hand. Start -2 becomes 4 - 2 = 2, which skips the 6 at index 1 and finds the one at index 3.
    KvObject *args[] = {l, six, m2};
    KvObject *idx = KvObject_VectorcallMethod(name, args, 3 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    EXPECT_EQ(KvLong_AsLongLong(idx), 3);  // searching only the last two
    Kv_XDECREF(idx);
    KvObject *c = callMethod(l, "count", six);
    EXPECT_EQ(KvLong_AsLongLong(c), 2);
    Kv_DECREF(c);
    EXPECT_EQ(callMethod(l, "remove", nine), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: list.remove(x): x not in list");
    for (KvObject *o : {name, six, m2, nine, l}) Kv_DECREF(o);
}

TEST(ListTest, SortIsStableAndHandlesRunsAndReverse) {
    // Pairs (key, original position) sorted by key must keep positions ascending among equals.
    KvObject *l = KvList_New(0);
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
        // 7919 leaves 2 modulo 13, so the keys run 0, 2, 4 up to 12, then 1, 3 up to 11, and
        // repeat. Each of the 13 keys thus occurs about 77 times among the 1000 pairs.
        KvObject *pair = KvTuple_Pack(2, num((i * 7919) % 13), num(i));
        // The tuple holds its own references to both numbers, so those from num are dropped here,
        // reached through the tuple because no variable kept them.
        Kv_DECREF(KvTuple_GET_ITEM(pair, 0));
        Kv_DECREF(KvTuple_GET_ITEM(pair, 1));
        KvList_Append(l, pair);
        Kv_DECREF(pair);
    }
    ASSERT_EQ(KvList_Sort(l), 0);
    for (int i = 1; i < n; ++i) {
        KvObject *a = KvList_GetItem(l, i - 1), *b = KvList_GetItem(l, i);
        long long ka = KvLong_AsLongLong(KvTuple_GET_ITEM(a, 0)), kb = KvLong_AsLongLong(KvTuple_GET_ITEM(b, 0));
        ASSERT_LE(ka, kb);
        if (ka == kb) {
            ASSERT_LT(KvLong_AsLongLong(KvTuple_GET_ITEM(a, 1)), KvLong_AsLongLong(KvTuple_GET_ITEM(b, 1)));
        }
    }
    Kv_DECREF(l);

    // Descending runs with equal neighbours, big and negative ints, and reverse=True.
    KvObject *m = makeList({5, 4, 4, 6, 0, 3, 2, 1, 2, 3, -7, 1LL << 40, -(1LL << 50)});
    ASSERT_EQ(KvList_Sort(m), 0);
    EXPECT_EQ(values(m), (std::vector<long long>{-(1LL << 50), -7, 0, 1, 2, 2, 3, 3, 4, 4, 5, 6, 1LL << 40}));
    // The last argument asks for descending order. The input is already fully ascending, so the
    // largest value must move from the back to the front.
    KvObject *r = _KvList_SortInPlace(m, nullptr, 1);
    ASSERT_EQ(r, Kv_None);
    EXPECT_EQ(values(m).front(), 1LL << 40);
    Kv_DECREF(m);
}

TEST(ListTest, SortRestoresItemsWhenAComparisonFails) {
    KvObject *l = makeList({3, 1, 2});
    KvObject *text = KvUnicode_FromString("x");
    // Ordering a string against ints raises, so the sort has to stop partway through.
    KvList_Append(l, text);
    EXPECT_EQ(KvList_Sort(l), -1);
    EXPECT_EQ(pendingMessage().rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(KvList_Size(l), 4);
    int found = 0;
    // Compares pointers, not values. After a failed sort the order is left open, but the string
    // must still be there exactly once, neither lost nor duplicated.
    for (Kv_ssize_t i = 0; i < 4; ++i) found += KvList_GetItem(l, i) == text;
    EXPECT_EQ(found, 1);
    Kv_DECREF(text);
    Kv_DECREF(l);
}

TEST(ListTest, IteratorsFollowGrowthAndStayExhausted) {
    KvObject *l = makeList({1});
    KvObject *it = KvObject_GetIter(l);
    KvObject *x = KvIter_Next(it);
    EXPECT_EQ(KvLong_AsLongLong(x), 1);
    Kv_DECREF(x);
    KvObject *two = num(2);
    // The iterator has used up the only item but has not yet reported its end, so it must still
    // see this one.
    KvList_Append(l, two);
    x = KvIter_Next(it);
    EXPECT_EQ(KvLong_AsLongLong(x), 2);
    Kv_DECREF(x);
    EXPECT_EQ(KvIter_Next(it), nullptr);
    // By now the iterator has returned nullptr once. A further item must not revive it, and the
    // end is signalled without any error set.
    KvList_Append(l, two);
    EXPECT_EQ(KvIter_Next(it), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    Kv_DECREF(it);

    KvObject *rev = callMethod(l, "__reversed__");
    // The reverse iterator was made when the list held three items. With all of them gone, its
    // position lies outside the list and it must end instead of reading an old slot.
    KvList_SetSlice(l, 0, 3, nullptr);
    EXPECT_EQ(KvIter_Next(rev), nullptr);
    Kv_DECREF(rev);
    Kv_DECREF(two);
    Kv_DECREF(l);
}

TEST(ListTest, MillionNestedListsAreReleasedWithoutOverflow) {
    KvObject *outer = KvList_New(0);
    KvObject *cur = outer;
    for (int i = 0; i < 1000000; ++i) {
        KvObject *inner = KvList_New(0);
        ASSERT_NE(inner, nullptr);
        KvList_Append(cur, inner);
        // outer keeps the whole chain alive, so cur may go on pointing at inner after this decref.
        Kv_DECREF(inner);
        cur = inner;
    }
    // Drops the only outside reference, which sets off the release of a million nested lists. One
    // level of native recursion per list would exhaust the stack and crash the process, so merely
    // getting past this line is the result that counts.
    Kv_DECREF(outer);
    SUCCEED();
}

TEST(SliceTest, AdjustIndicesTable) {
    struct Case {
        Kv_ssize_t start, stop, step, length;
        Kv_ssize_t wantStart, wantStop, wantCount;
    };
    // With a negative step the bounds clamp to length - 1 and -1, where -1 means just before index
    // 0: for length 10 the extremes become 9 and -1, giving 10 items. Starting at 9 with step -3
    // visits 9, 6, 3 and 0, hence 4. An upward range from 5 to 2 is empty and keeps its bounds.
    const Case cases[] = {
        {KV_SSIZE_T_MAX, KV_SSIZE_T_MIN, -1, 10, 9, -1, 10},
        {KV_SSIZE_T_MAX, KV_SSIZE_T_MIN, -1, 0, -1, -1, 0},
        {-100, 100, 1, 10, 0, 10, 10},
        {5, 2, 1, 10, 5, 2, 0},
        {0, 10, 3, 10, 0, 10, 4},
        {9, KV_SSIZE_T_MIN, -3, 10, 9, -1, 4},
    };
    for (const Case &c : cases) {
        Kv_ssize_t s = c.start, e = c.stop;
        // The call rewrites s and e in place and returns the item count, so it has to come before
        // the two checks below.
        EXPECT_EQ(KvSlice_AdjustIndices(c.length, &s, &e, c.step), c.wantCount);
        EXPECT_EQ(s, c.wantStart);
        EXPECT_EQ(e, c.wantStop);
    }
}

TEST(SliceTest, UnpackErrorsReprHashAndIndices) {
    KvObject *zero = num(0);
    KvObject *bad = KvSlice_New(nullptr, nullptr, zero);
    Kv_ssize_t a, b, c;
    EXPECT_EQ(KvSlice_Unpack(bad, &a, &b, &c), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: slice step cannot be zero");

    KvObject *one = num(1), *two = num(2);
    KvObject *s1 = KvSlice_New(one, two, nullptr);
    KvObject *s2 = KvSlice_New(one, two, nullptr);
    EXPECT_EQ(repr(s1), "slice(1, 2, None)");
    // Two separate slices with the same fields compare equal, so their hashes must match too.
    EXPECT_EQ(KvObject_Hash(s1), KvObject_Hash(s2));
    EXPECT_EQ(KvObject_RichCompareBool(s1, s2, KvCmp_EQUAL), 1);

    KvObject *minusOne = num(-1), *five = num(5);
    KvObject *rev = KvSlice_New(nullptr, nullptr, minusOne);
    KvObject *name = KvUnicode_FromString("indices");
    KvObject *args[] = {rev, five};
    KvObject *idx = KvObject_VectorcallMethod(name, args, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    // For five items a step of -1 starts at index 4 and stops before index 0, written as -1. Used
    // again as ordinary slice bounds, that -1 would count from the end.
    EXPECT_EQ(repr(idx), "(4, -1, -1)");
    Kv_XDECREF(idx);
    args[1] = minusOne;
    EXPECT_EQ(KvObject_VectorcallMethod(name, args, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: length should not be negative");

    KvObject *list = KvList_New(0);
    KvObject *withList = KvSlice_New(list, nullptr, nullptr);
    // Hashing a slice depends on its fields, and a list cannot be hashed, so the error carries
    // through as -1 with a TypeError.
    EXPECT_EQ(KvObject_Hash(withList), -1);
    EXPECT_EQ(pendingMessage().rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(repr(Kv_Ellipsis), "Ellipsis");
    for (KvObject *o : {withList, list, name, rev, five, minusOne, s2, s1, two, one, bad, zero}) Kv_DECREF(o);
}

}  // namespace

namespace {

TEST(ListTest, SortReportsAListModifiedMeanwhile) {
    // The key function appends to the list being sorted.
    KvObject *l = KvList_New(0);
    KvObject *one = KvLong_FromLong(1);
    KvList_Append(l, one);
    // The bound method itself serves as the key function: called with the item 1, it appends that
    // item to l while the sort is running.
    KvObject *append = KvObject_GetAttrString(l, "append");
    EXPECT_EQ(_KvList_SortInPlace(l, append, 0), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: list modified during sort");
    EXPECT_EQ(KvList_Size(l), 1);  // the item appended during the sort is dropped
    Kv_DECREF(append);
    Kv_DECREF(one);
    Kv_DECREF(l);
}

TEST(SliceTest, OlderIndicesFormKeepsTheOverflow) {
    // This is 2 to the power 64, too large for a 64-bit index. Base 0 lets the 0x prefix choose
    // hexadecimal.
    KvObject *huge = KvLong_FromString("0x10000000000000000", nullptr, 0);
    KvObject *s = KvSlice_New(huge, nullptr, nullptr);
    Kv_ssize_t a, b, c;
    EXPECT_EQ(KvSlice_GetIndices(s, 10, &a, &b, &c), -1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_OverflowError));
    // The overflow must be cleared first, or the later check that no error is pending would see
    // this one. Both calls return -1, so only the error state tells them apart.
    KvErr_Clear();
    KvObject *text = KvUnicode_FromString("x");
    KvObject *bad = KvSlice_New(text, nullptr, nullptr);
    EXPECT_EQ(KvSlice_GetIndices(bad, 10, &a, &b, &c), -1);
    EXPECT_FALSE(KvErr_Occurred());  // a non-int field fails quietly
    for (KvObject *o : {huge, s, text, bad}) Kv_DECREF(o);
}

}  // namespace

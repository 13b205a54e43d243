// tests/capi/eval_helpers_test.cpp: the loop's iteration, unpacking and pattern-matching
// helpers: for-loop steps over virtually iterated and ordinary iterables, unpacking with and
// without a starred target (slot order and every message), mapping and class patterns.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/eval_helpers.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

KvObject *intList(std::initializer_list<long> values) {
    KvObject *list = KvList_New(0);
    for (long v : values) {
        KvObject *i = KvLong_FromLong(v);
        KvList_Append(list, i);
        Kv_DECREF(i);
    }
    return list;
}

long asLong(KvObject *o) { return static_cast<long>(KvLong_AsLong(o)); }

// A for-loop over a list keeps the list and an index; the length is read at every step, so
// items appended during the loop are seen.
TEST(EvalHelpers, ForLoopOverAListSeesItGrow) {
    KvObject *list = intList({1, 2});
    KvTaggedRef index;
    KvTaggedRef held = _KvEval_GetIter(_KvRef_FromObjNew(list), &index, 0);
    ASSERT_FALSE(kvRefIsError(held));
    EXPECT_TRUE(kvRefIsTaggedInt(index));
    std::string seen;
    for (int step = 0; step < 10; step++) {
        KvTaggedRef item = _KvForIter_VirtualIteratorNext(_KvThreadState_GET(), nullptr, held, &index);
        ASSERT_FALSE(kvRefIsError(item));
        if (kvRefIsNull(item)) break;
        KvObject *o = _KvRef_AsNewObject(item);
        seen += std::to_string(asLong(o)) + " ";
        if (asLong(o) == 2) {
            KvObject *three = KvLong_FromLong(3);
            KvList_Append(list, three);
            Kv_DECREF(three);
        }
        Kv_DECREF(o);
    }
    EXPECT_EQ(seen, "1 2 3 ");
    _KvRef_Close(held);
    Kv_DECREF(list);
}

// Any other iterable is held as its iterator with a null index; the end is null, not an error.
TEST(EvalHelpers, ForLoopOverAnIterator) {
    KvObject *list = intList({4, 5});
    KvObject *it = KvObject_GetIter(list);
    KvTaggedRef index;
    KvTaggedRef held = _KvEval_GetIter(_KvRef_FromNewRef(it), &index, 0);
    ASSERT_FALSE(kvRefIsError(held));
    EXPECT_TRUE(kvRefIsNull(index));
    EXPECT_EQ(kvRefObject(held), it);  // iterators iterate themselves
    long sum = 0;
    KvTaggedRef item;
    while (!kvRefIsNull(item = _KvForIter_VirtualIteratorNext(_KvThreadState_GET(), nullptr, held, &index))) {
        ASSERT_FALSE(kvRefIsError(item));
        KvObject *o = _KvRef_AsNewObject(item);
        sum += asLong(o);
        Kv_DECREF(o);
    }
    EXPECT_EQ(sum, 9);
    EXPECT_FALSE(KvErr_Occurred());
    _KvRef_Close(held);
    Kv_DECREF(list);

    KvObject *none = Kv_NewRef(Kv_None);
    EXPECT_TRUE(kvRefIsError(_KvEval_GetIter(_KvRef_FromNewRef(none), &index, 0)));
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: 'NoneType' object is not iterable");
}

// Unpacks `value` with (before, after) into a fresh stack; "a b c" text of the slots from the
// top down (a starred list prints as [..]), or the error.
std::string unpack(KvObject *value, int before, int after) {
    KvTaggedRef stack[16];
    for (KvTaggedRef &r : stack) r = kvRefNull;
    KvTaggedRef *top = stack + 16;
    if (!_KvEval_UnpackIterableStackRef(_KvThreadState_GET(), value, before, after, top)) {
        for (KvTaggedRef &r : stack)
            if (!kvRefIsNull(r)) return "slots left behind";
        return kvtest::pendingMessage();
    }
    int n = before + (after < 0 ? 0 : after + 1);
    std::string out;
    for (int i = 1; i <= n; i++) {
        KvObject *o = _KvRef_AsNewObject(top[-i]);
        out += (i > 1 ? " " : "") + kvtest::repr(o);
        Kv_DECREF(o);
    }
    return out;
}

TEST(EvalHelpers, Unpacking) {
    KvObject *three = intList({1, 2, 3});
    KvObject *one = intList({1});
    KvObject *threeIter = KvObject_GetIter(three);
    KvObject *none = Kv_None;
    EXPECT_EQ(unpack(three, 3, -1), "1 2 3");
    EXPECT_EQ(unpack(three, 1, 1), "1 [2] 3");
    EXPECT_EQ(unpack(three, 0, 0), "[1, 2, 3]");
    EXPECT_EQ(unpack(three, 2, -1), "ValueError: too many values to unpack (expected 2, got 3)");
    EXPECT_EQ(unpack(threeIter, 2, -1), "ValueError: too many values to unpack (expected 2)");
    EXPECT_EQ(unpack(three, 4, -1), "ValueError: not enough values to unpack (expected 4, got 3)");
    EXPECT_EQ(unpack(one, 1, 1), "ValueError: not enough values to unpack (expected at least 2, got 1)");
    EXPECT_EQ(unpack(one, 2, 1), "ValueError: not enough values to unpack (expected at least 3, got 1)");
    EXPECT_EQ(unpack(none, 2, -1), "TypeError: cannot unpack non-iterable NoneType object");
    Kv_DECREF(threeIter);
    Kv_DECREF(three);
    Kv_DECREF(one);
}

std::string text(KvObject *o) {
    if (!o) return KvErr_Occurred() ? kvtest::pendingMessage() : "<no match>";
    std::string s = kvtest::repr(o);
    Kv_DECREF(o);
    return s;
}

TEST(EvalHelpers, MappingPatterns) {
    KvObject *d = KvDict_New();
    KvObject *a = KvUnicode_FromString("a"), *b = KvUnicode_FromString("b"), *c = KvUnicode_FromString("c");
    KvObject *one = KvLong_FromLong(1), *two = KvLong_FromLong(2);
    KvDict_SetItem(d, a, one);
    KvDict_SetItem(d, b, two);
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *keys = KvTuple_Pack(2, b, a);
    EXPECT_EQ(text(_KvEval_MatchKeys(ts, d, keys)), "(2, 1)");
    Kv_DECREF(keys);
    keys = KvTuple_Pack(2, a, c);
    EXPECT_EQ(text(_KvEval_MatchKeys(ts, d, keys)), "None");  // c is missing: no match
    Kv_DECREF(keys);
    keys = KvTuple_Pack(2, a, a);
    EXPECT_EQ(text(_KvEval_MatchKeys(ts, d, keys)), "ValueError: mapping pattern checks duplicate key ('a')");
    Kv_DECREF(keys);
    keys = KvTuple_New(0);
    EXPECT_EQ(text(_KvEval_MatchKeys(ts, d, keys)), "()");
    Kv_DECREF(keys);
    for (KvObject *o : {d, a, b, c, one, two}) Kv_DECREF(o);
}

// int matches itself as its single positional sub-pattern; keyword sub-patterns read
// attributes; the failures that are errors are told from plain mismatches.
TEST(EvalHelpers, ClassPatterns) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *five = KvLong_FromLong(5);
    KvObject *intType = reinterpret_cast<KvObject *>(&KvLong_Type);
    KvObject *real = KvUnicode_FromString("real"), *nope = KvUnicode_FromString("nope");
    EXPECT_EQ(text(_KvEval_MatchClass(ts, five, intType, 1, nullptr)), "(5,)");
    EXPECT_EQ(text(_KvEval_MatchClass(ts, five, intType, 0, nullptr)), "()");
    KvObject *kw = KvTuple_Pack(1, real);
    EXPECT_EQ(text(_KvEval_MatchClass(ts, five, intType, 1, kw)), "(5, 5)");
    Kv_DECREF(kw);
    kw = KvTuple_Pack(1, nope);
    EXPECT_EQ(text(_KvEval_MatchClass(ts, five, intType, 0, kw)), "<no match>");
    Kv_DECREF(kw);
    kw = KvTuple_Pack(2, real, real);
    // Without positional sub-patterns repeated keywords are the compiler's to refuse.
    EXPECT_EQ(text(_KvEval_MatchClass(ts, five, intType, 0, kw)), "(5, 5)");
    Kv_DECREF(kw);
    EXPECT_EQ(text(_KvEval_MatchClass(ts, five, intType, 2, nullptr)),
              "TypeError: int() accepts 1 positional sub-pattern (2 given)");
    EXPECT_EQ(text(_KvEval_MatchClass(ts, Kv_None, intType, 1, nullptr)), "<no match>");
    EXPECT_EQ(text(_KvEval_MatchClass(ts, five, five, 1, nullptr)), "TypeError: class pattern must refer to a class");
    for (KvObject *o : {five, real, nope}) Kv_DECREF(o);
}

TEST(EvalHelpers, WithSuggestions) {
    // A plain object offers neither pair of special methods.
    EXPECT_EQ(_KvEval_SpecialMethodCanSuggest(Kv_None, 0), 0);
    EXPECT_EQ(_KvEval_SpecialMethodCanSuggest(Kv_None, 2), 0);
    EXPECT_FALSE(KvErr_Occurred());
}


// Objects that cannot be awaited or async-iterated get the messages naming the statement.
TEST(EvalHelpers, AwaitAndAsyncForErrors) {
    EXPECT_EQ(text(_KvEval_GetANext(Kv_None)),
              "TypeError: 'async for' requires an iterator with __anext__ method, got NoneType");
    EXPECT_EQ(text(_KvEval_GetAwaitable(Kv_None, 1)),
              "TypeError: 'async with' received an object from __aenter__ that does not implement __await__: NoneType");
    EXPECT_EQ(text(_KvEval_GetAwaitable(Kv_None, 2)),
              "TypeError: 'async with' received an object from __aexit__ that does not implement __await__: NoneType");
    // A plain await keeps the error the awaitable lookup raised.
    std::string plain = text(_KvEval_GetAwaitable(Kv_None, 0));
    EXPECT_EQ(plain.rfind("TypeError: ", 0), 0u) << plain;
    EXPECT_EQ(plain.find("async with"), std::string::npos) << plain;
}
}  // namespace

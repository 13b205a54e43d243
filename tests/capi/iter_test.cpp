// tests/capi/iter_test.cpp: sequence and callable iterators, enumerate and reversed.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Exercises the native iterator objects directly through the C API, without running Kavrel source.
// intList builds inputs, drain pulls an iterator until it returns null and joins the reprs, and
// each test compares that text before releasing its own references. Every item is followed by one
// space, so a non-empty expected string ends in a space. Null ends the loop on exhaustion and on
// error alike, which is why some tests check the pending error separately.
std::string drain(KvObject *it) {
    std::string out;
    while (KvObject *x = KvIter_Next(it)) {
        KvObject *r = KvObject_Repr(x);
        out += KvUnicode_AsUTF8(r);
        out += ' ';
        Kv_DECREF(r);
        Kv_DECREF(x);
    }
    return out;
}

// The list keeps its own reference to each number, so the local one is dropped after the append.
// The caller owns the returned list.
KvObject *intList(std::initializer_list<long> values) {
    KvObject *l = KvList_New(0);
    for (long v : values) {
        KvObject *o = KvLong_FromLong(static_cast<Kv_long>(v));
        KvList_Append(l, o);
        Kv_DECREF(o);
    }
    return l;
}

TEST(IterTest, SequenceIteratorAndItsState) {
    KvObject *l = intList({1, 2, 3});
    KvObject *it = KvSeqIter_New(l);
    KvObject *name = KvUnicode_FromString("__setstate__");
    KvObject *neg = KvLong_FromLong(-5);
    // A negative position is clamped to the start: after -5 the drain still gives all three items.
    KvObject *r = KvObject_CallMethodObjArgs(it, name, neg, nullptr);
    Kv_XDECREF(r);
    EXPECT_EQ(drain(it), "1 2 3 ");
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(KvSeqIter_New(Kv_None), nullptr);
    EXPECT_EQ(pendingMessage().rfind("SystemError: ", 0), 0u);
    for (KvObject *o : {l, it, name, neg}) Kv_DECREF(o);
}

TEST(IterTest, CallableIteratorStopsAtTheSentinel) {
    KvObject *l = intList({7, 0, 5, 6});
    KvObject *popName = KvUnicode_FromString("pop");
    KvObject *pop = KvObject_GetAttr(l, popName);
    KvObject *zero = KvLong_FromLong(0);
    KvObject *it = KvCallIter_New(pop, zero);
    // pop takes from the end: 6, 5, then 0, which equals the sentinel and is consumed too, so only
    // 7 stays in the list.
    EXPECT_EQ(drain(it), "6 5 ");
    EXPECT_EQ(KvIter_Next(it), nullptr);  // exhausted for good
    EXPECT_EQ(KvList_Size(l), 1);
    Kv_DECREF(it);

    // A stop exception other than StopIteration: popping an empty list raises IndexError.
    KvObject *empty = KvList_New(0);
    KvObject *emptyPop = KvObject_GetAttr(empty, popName);
    // With a null sentinel no value ends the iteration; the IndexError does, and it is swallowed.
    KvObject *quiet = _KvCallIter_NewWithStop(emptyPop, nullptr, KvExc_IndexError);
    EXPECT_EQ(drain(quiet), "");
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(_KvCallIter_NewWithStop(emptyPop, nullptr, zero), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: catching classes that do not inherit from BaseException is not allowed");
    for (KvObject *o : {l, popName, pop, zero, empty, emptyPop, quiet}) Kv_DECREF(o);
}

TEST(IterTest, EnumerateSwitchesToIntsAtTheMaximum) {
    KvObject *l = intList({10, 20});
    // The first count still fits the native size type and the next one does not, so counting must
    // go on with unbounded ints.
    KvObject *start = KvLong_FromLongLong(KV_SSIZE_T_MAX);
    KvObject *args[] = {l, start};
    KvObject *en = KvObject_Vectorcall(reinterpret_cast<KvObject *>(&KvEnum_Type), args, 2, nullptr);
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(drain(en), "(9223372036854775807, 10) (9223372036854775808, 20) ");
    KvObject *bad = KvUnicode_FromString("x");
    KvObject *badArgs[] = {l, bad};
    EXPECT_EQ(KvObject_Vectorcall(reinterpret_cast<KvObject *>(&KvEnum_Type), badArgs, 2, nullptr), nullptr);
    EXPECT_EQ(pendingMessage().rfind("TypeError: ", 0), 0u);
    for (KvObject *o : {l, start, en, bad}) Kv_DECREF(o);
}

TEST(IterTest, ReversedOverSequences) {
    KvObject *t = KvTuple_Pack(3, Kv_None, Kv_True, Kv_False);
    KvObject *args[] = {t};
    KvObject *rev = KvObject_Vectorcall(reinterpret_cast<KvObject *>(&KvReversed_Type), args, 1, nullptr);
    ASSERT_NE(rev, nullptr);
    KvObject *name = KvUnicode_FromString("__setstate__");
    // Index 100 lies past the three-item tuple and is clamped to the last item, so nothing is
    // skipped.
    KvObject *hundred = KvLong_FromLong(100);
    KvObject *r = KvObject_CallMethodObjArgs(rev, name, hundred, nullptr);
    Kv_XDECREF(r);
    EXPECT_EQ(drain(rev), "False True None ");
    KvObject *none[] = {Kv_None};
    EXPECT_EQ(KvObject_Vectorcall(reinterpret_cast<KvObject *>(&KvReversed_Type), none, 1, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: 'NoneType' object is not reversible");
    for (KvObject *o : {t, rev, name, hundred}) Kv_DECREF(o);
}

}  // namespace

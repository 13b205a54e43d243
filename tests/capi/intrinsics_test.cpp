// tests/capi/intrinsics_test.cpp: the intrinsic tables behind CALL_INTRINSIC_1/2: names, the
// invalid entries, and the operations that need no running frame.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/intrinsics.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

KvObject *call1(int index, KvObject *value) {
    return _KvIntrinsics_UnaryFunctions[index].func(_KvThreadState_GET(), value);
}
KvObject *call2(int index, KvObject *a, KvObject *b) {
    return _KvIntrinsics_BinaryFunctions[index].func(_KvThreadState_GET(), a, b);
}

TEST(Intrinsics, Names) {
    KvObject *n = _KvCompile_GetUnaryIntrinsicName(12);
    EXPECT_EQ(kvtest::repr(n), "'INTRINSIC_BUILD_FROZENSET'");
    Kv_XDECREF(n);
    n = _KvCompile_GetBinaryIntrinsicName(7);
    EXPECT_EQ(kvtest::repr(n), "'INTRINSIC_MATCH_CLASS_ISINSTANCE'");
    Kv_XDECREF(n);
    for (int bad : {13, -1, 1000}) {
        EXPECT_EQ(_KvCompile_GetUnaryIntrinsicName(bad), nullptr);
        EXPECT_FALSE(KvErr_Occurred());
    }
    EXPECT_EQ(_KvCompile_GetBinaryIntrinsicName(8), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(call1(0, Kv_None), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: invalid intrinsic function");
    EXPECT_EQ(call2(0, Kv_None, Kv_None), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: invalid intrinsic function");
}

TEST(Intrinsics, UnaryOperations) {
    KvObject *five = KvLong_FromLong(-5);
    KvObject *r = call1(5, five);
    EXPECT_EQ(kvtest::repr(r), "-5");
    Kv_XDECREF(r);
    EXPECT_EQ(call1(5, Kv_None), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: bad operand type for unary +: 'NoneType'");

    // List to tuple moves the items and leaves the list empty.
    KvObject *list = KvList_New(0);
    KvList_Append(list, five);
    KvList_Append(list, Kv_None);
    r = call1(6, list);
    EXPECT_EQ(kvtest::repr(r), "(-5, None)");
    EXPECT_EQ(KvList_Size(list), 0);
    Kv_XDECREF(r);
    r = call1(6, list);
    EXPECT_EQ(kvtest::repr(r), "()");
    Kv_XDECREF(r);
    Kv_DECREF(list);

    KvObject *set = KvSet_New(nullptr);
    KvSet_Add(set, five);
    r = call1(12, set);
    EXPECT_EQ(r, set);
    EXPECT_TRUE(KvFrozenSet_CheckExact(r));
    Kv_XDECREF(r);
    Kv_DECREF(set);

    // A set someone else still holds must not be frozen under them: a new frozenset comes back.
    KvObject *shared = KvSet_New(nullptr);
    KvSet_Add(shared, five);
    Kv_INCREF(shared);  // the second holder
    r = call1(12, shared);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    EXPECT_NE(r, shared);
    EXPECT_TRUE(KvFrozenSet_CheckExact(r));
    EXPECT_TRUE(KvSet_CheckExact(shared));
    EXPECT_EQ(kvtest::repr(r), "frozenset({-5})");
    Kv_XDECREF(r);
    Kv_DECREF(shared);
    Kv_DECREF(shared);

    // A StopIteration leaving a body (no frame: a plain generator) becomes a RuntimeError with it
    // as cause and context; any other exception passes through.
    KvObject *stop = KvObject_CallNoArgs(KvExc_StopIteration);
    r = call1(3, stop);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(kvtest::repr(r), "RuntimeError('generator raised StopIteration')");
    KvObject *cause = KvException_GetCause(r);
    KvObject *context = KvException_GetContext(r);
    EXPECT_EQ(cause, stop);
    EXPECT_EQ(context, stop);
    Kv_XDECREF(cause);
    Kv_XDECREF(context);
    Kv_DECREF(r);
    KvObject *other = KvObject_CallNoArgs(KvExc_ValueError);
    r = call1(3, other);
    EXPECT_EQ(r, other);
    Kv_XDECREF(r);
    Kv_DECREF(other);
    Kv_DECREF(stop);

    // INTRINSIC_TYPEVAR: a type variable whose variance is inferred prints as its bare name.
    KvObject *tname = KvUnicode_FromString("T");
    KvObject *tv = call1(7, tname);
    ASSERT_NE(tv, nullptr);
    KvObject *text = KvObject_Repr(tv);
    EXPECT_EQ(KvUnicode_EqualToUTF8(text, "T"), 1);
    Kv_XDECREF(text);
    Kv_DECREF(tv);
    Kv_DECREF(tname);
    Kv_DECREF(five);
}

TEST(Intrinsics, BinaryOperations) {
    KvObject *set = KvSet_New(nullptr);
    KvObject *one = KvLong_FromLong(1);
    KvObject *r = call2(6, set, one);
    EXPECT_EQ(r, Kv_None);
    Kv_XDECREF(r);
    EXPECT_EQ(KvSet_Size(set), 1);
    EXPECT_EQ(call2(6, one, one), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: __conditional_annotations__ must be a set, not int");

    r = call2(7, one, reinterpret_cast<KvObject *>(&KvLong_Type));
    EXPECT_EQ(r, Kv_True);
    Kv_XDECREF(r);
    r = call2(7, one, KvExc_ValueError);
    EXPECT_EQ(r, Kv_False);
    Kv_XDECREF(r);
    EXPECT_EQ(call2(7, one, one), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: class pattern must refer to a class");

    // Nothing raised in any except* clause: nothing to re-raise.
    KvObject *orig = KvObject_CallNoArgs(KvExc_ValueError);
    KvObject *empty = KvList_New(0);
    r = call2(1, orig, empty);
    EXPECT_EQ(r, Kv_None) << kvtest::pendingMessage();
    Kv_XDECREF(r);
    Kv_DECREF(empty);
    Kv_DECREF(orig);
    Kv_DECREF(one);
    Kv_DECREF(set);
}

TEST(Intrinsics, ImportStarNeedsLocals) {
    // Outside a running frame there is no locals mapping to fill.
    KvObject *mod = KvModule_New("m");
    EXPECT_EQ(call1(2, mod), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: no locals found during 'import *'");
    Kv_DECREF(mod);
}

}  // namespace

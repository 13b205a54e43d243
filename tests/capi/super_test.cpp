// tests/capi/super_test.cpp: super(type[, obj]) — argument checking, the class searched,
// binding of what is found, and the super object's own attributes.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

KvObject *typeObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

KvObject *echoFirst(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    return Kv_NEWREF(nargs ? args[0] : Kv_None);
}
KvMethodEntry echoEntry = {"echo", KV_CFUNC(echoFirst), METH_VECTOR, nullptr};

class Super : public ::testing::Test {
protected:
    // B defines `prop` (a property returning the instance) and `cm` (a class method);
    // C(B) and D(C) add nothing; d is an instance of D.
    void SetUp() override {
        fn = KvCFunction_NewEx(&echoEntry, nullptr, nullptr);
        KvObject *prop = KvObject_CallOneArg(typeObj(&KvProperty_Type), fn);
        KvObject *cm = KvClassMethod_New(fn);
        B = KvObject_CallFunction(typeObj(&KvType_Type), "s()N", "B", Kv_BuildValue("{sNsN}", "prop", prop, "cm", cm));
        C = KvObject_CallFunction(typeObj(&KvType_Type), "s(O){}", "C", B);
        D = KvObject_CallFunction(typeObj(&KvType_Type), "s(O){}", "D", C);
        ASSERT_NE(D, nullptr) << pendingMessage();
        d = KvObject_CallNoArgs(D);
    }
    void TearDown() override {
        for (KvObject *o : {d, D, C, B, fn}) Kv_XDECREF(o);
    }
    KvObject *superOf(std::initializer_list<KvObject *> args) {
        KvObject *argv[4];
        size_t n = 0;
        for (KvObject *a : args) argv[n++] = a;
        return KvObject_Vectorcall(typeObj(&KvSuper_Type), argv, n, nullptr);
    }
    KvObject *fn = nullptr, *B = nullptr, *C = nullptr, *D = nullptr, *d = nullptr;
};

TEST_F(Super, ArgumentErrors) {
    KvObject *x = KvUnicode_FromString("x");
    KvObject *one = KvLong_FromLong(1);
    struct Case {
        std::initializer_list<KvObject *> args;
        std::string message;
    } cases[] = {
        {{typeObj(&KvLong_Type), x},
         "TypeError: super(type, obj): obj (instance of str) is not an instance or subtype of type (int)."},
        {{typeObj(&KvLong_Type), typeObj(&KvUnicode_Type)},
         "TypeError: super(type, obj): obj (type str) is not an instance or subtype of type (int)."},
        {{one}, "TypeError: super() argument 1 must be a type, not int"},
        {{C, d, d}, "TypeError: super() expected at most 2 arguments, got 3"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(superOf(c.args), nullptr);
        EXPECT_EQ(pendingMessage(), c.message);
    }
    KvObject *kwnames = Kv_BuildValue("(s)", "k");
    KvObject *argv[2] = {C, d};
    EXPECT_EQ(KvObject_Vectorcall(typeObj(&KvSuper_Type), argv, 1, kwnames), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: super() takes no keyword arguments");
    // Without a running frame the zero-argument form has nothing to look at.
    EXPECT_EQ(superOf({}), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: super(): no current frame");
    for (KvObject *o : {kwnames, one, x}) Kv_DECREF(o);
}

TEST_F(Super, LookupAndBinding) {
    KvObject *bound = superOf({C, d});
    ASSERT_NE(bound, nullptr) << pendingMessage();
    EXPECT_EQ(repr(bound), "<super: <class 'C'>, <D object>>");
    KvObject *v = KvObject_GetAttrString(bound, "prop");  // the property's getter gets d
    EXPECT_EQ(v, d);
    Kv_XDECREF(v);
    KvObject *cls = KvObject_GetAttrString(bound, "__class__");
    EXPECT_EQ(cls, typeObj(&KvSuper_Type));
    Kv_XDECREF(cls);
    KvObject *self = KvObject_GetAttrString(bound, "__self__");
    EXPECT_EQ(self, d);
    Kv_XDECREF(self);

    // super(C, D): a class method found after C binds to D.
    KvObject *classForm = superOf({C, D});
    KvObject *cm = KvObject_GetAttrString(classForm, "cm");
    ASSERT_NE(cm, nullptr) << pendingMessage();
    KvObject *r = KvObject_CallNoArgs(cm);
    EXPECT_EQ(r, D);
    Kv_XDECREF(r);
    Kv_XDECREF(cm);

    // Unbound: only the super type's own attributes.
    KvObject *unbound = superOf({C});
    EXPECT_EQ(repr(unbound), "<super: <class 'C'>, NULL>");
    EXPECT_EQ(KvObject_GetAttrString(unbound, "prop"), nullptr);
    EXPECT_NE(pendingMessage().find("AttributeError"), std::string::npos);
    KvObject *selfNone = KvObject_GetAttrString(unbound, "__self__");
    EXPECT_EQ(selfNone, Kv_None);
    Kv_XDECREF(selfNone);

    // An unbound super stored on a class binds when read through an instance.
    KvObject *rebound = KvSuper_Type.tp_descr_get(unbound, d, D);
    ASSERT_NE(rebound, nullptr) << pendingMessage();
    EXPECT_EQ(repr(rebound), "<super: <class 'C'>, <D object>>");

    // The lookup the interpreter uses directly, with the method form.
    int method = 0;
    KvObject *name = KvUnicode_FromString("prop");
    KvObject *found = _KvSuper_Lookup(reinterpret_cast<KvTypeObject *>(C), d, name, &method);
    EXPECT_EQ(found, d);
    EXPECT_EQ(method, 0);
    Kv_XDECREF(found);

    for (KvObject *o : {name, rebound, unbound, classForm, bound}) Kv_DECREF(o);
}

}  // namespace

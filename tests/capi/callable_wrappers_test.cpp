// tests/capi/callable_wrappers_test.cpp: cells, classmethod/staticmethod, bound and
// instance methods, and property — the small objects that give classes their binding rules.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Runs a call through the tuple-and-dict route. Tuple slots take over a reference, so each
// argument gets an extra one and the caller keeps its own. The result is a new reference, or null
// with the exception left for pendingMessage.
KvObject *call(KvObject *callable, std::initializer_list<KvObject *> args, KvObject *kwargs = nullptr) {
    KvObject *tuple = KvTuple_New(static_cast<Kv_ssize_t>(args.size()));
    Kv_ssize_t i = 0;
    for (KvObject *a : args) KvTuple_SET_ITEM(tuple, i++, Kv_NEWREF(a));
    KvObject *r = KvObject_Call(callable, tuple, kwargs);
    Kv_DECREF(tuple);
    return r;
}

// Gives a new reference the test must release, or null with the exception pending.
KvObject *getAttr(KvObject *o, const char *name) { return KvObject_GetAttrString(o, name); }

// Native callables for the wrappers to hold.
KvObject *echoFirst(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    // Returning the first argument makes binding visible: whatever a wrapper puts in front comes
    // back as the result. With no arguments the result is None.
    if (nargs == 0) return Kv_NEWREF(Kv_None);
    return Kv_NEWREF(args[0]);
}
// The returned count includes a self that a wrapper has put in front of the arguments.
KvObject *countArgs(KvObject *, KvObject *const *, Kv_ssize_t nargs) { return KvLong_FromSsize_t(nargs); }
KvObject *failing(KvObject *, KvObject *const *, Kv_ssize_t) {
    KvErr_SetString(KvExc_RuntimeError, "setter refused");
    return nullptr;
}

// The docstring up to the "--" line is the signature; the property test expects only "Return x."
// to be taken over as documentation.
KvMethodEntry echoEntry = {"echo", KV_CFUNC(echoFirst), METH_VECTOR, "echo(x)\n--\n\nReturn x."};
KvMethodEntry countEntry = {"count", KV_CFUNC(countArgs), METH_VECTOR, nullptr};
KvMethodEntry failEntry = {"refuse", KV_CFUNC(failing), METH_VECTOR, nullptr};

TEST(Cell, ContentsLifecycleAndErrors) {
    KvObject *five = KvLong_FromLong(5);
    KvObject *cellType = reinterpret_cast<KvObject *>(&KvCell_Type);

    KvObject *empty = call(cellType, {});
    ASSERT_NE(empty, nullptr);
    // The attribute and the C getter treat an empty cell differently: reading cell_contents raises
    // ValueError, while KvCell_Get gives null with no exception. A null from KvCell_Get therefore
    // needs KvErr_Occurred to tell empty from failed.
    EXPECT_EQ(getAttr(empty, "cell_contents"), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: Cell is empty");
    EXPECT_NE(repr(empty).find(": empty>"), std::string::npos);
    EXPECT_EQ(KvCell_Get(empty), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);  // empty is not an error

    KvObject *full = call(cellType, {five});
    KvObject *got = KvCell_Get(full);
    // The cell hands back the very object that was stored, with a new reference that is dropped
    // below.
    EXPECT_EQ(got, five);
    Kv_XDECREF(got);
    EXPECT_NE(repr(full).find(": int object at "), std::string::npos);

    // Deleting cell_contents empties the cell but keeps the attribute, so the assignment that
    // follows can fill it again.
    ASSERT_EQ(KvObject_DelAttrString(full, "cell_contents"), 0);
    EXPECT_EQ(KvCell_Get(full), nullptr);
    ASSERT_EQ(KvObject_SetAttrString(full, "cell_contents", five), 0);
    got = KvCell_Get(full);
    EXPECT_EQ(got, five);
    Kv_XDECREF(got);

    KvObject *kw = KvDict_New();
    KvDict_SetItemString(kw, "x", five);
    // A keyword is refused even though no positional argument is given, a call that would
    // otherwise make an empty cell.
    EXPECT_EQ(call(cellType, {}, kw), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: cell() takes no keyword arguments");
    EXPECT_EQ(call(cellType, {five, five}), nullptr);
    EXPECT_NE(pendingMessage().find("TypeError"), std::string::npos);

    KvObject *tuple = KvTuple_New(0);
    // Misuse reports name the source by its short path, not the compiler's file name.
    EXPECT_EQ(KvCell_Get(tuple), nullptr);
    // Compares the start of the text only, so what follows the source path is left open.
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/cellobject:", 0), 0u);
    EXPECT_EQ(KvCell_Set(tuple, five), -1);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/cellobject:", 0), 0u);
    KvObject *notDict = KvList_New(0);
    // The slot is called directly so that a list can arrive as the keywords argument.
    EXPECT_EQ(KvCell_Type.tp_new(&KvCell_Type, tuple, notDict), nullptr);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Kavrel/getargs:", 0), 0u);
    Kv_DECREF(notDict);

    Kv_DECREF(tuple);
    Kv_DECREF(kw);
    Kv_DECREF(full);
    Kv_DECREF(empty);
    Kv_DECREF(five);
}

TEST(Cell, OrderingPutsEmptyFirst) {
    KvObject *one = KvLong_FromLong(1), *two = KvLong_FromLong(2);
    // A null content creates an empty cell, as calling the type without arguments does.
    KvObject *e1 = KvCell_New(nullptr), *e2 = KvCell_New(nullptr);
    KvObject *c1 = KvCell_New(one), *c2 = KvCell_New(two);
    struct Case {
        KvObject *a, *b;
        bool lt, le, eq, ne, gt, ge;
    } cases[] = {
        {e1, e2, false, true, true, false, false, true},
        {e1, c1, true, true, false, true, false, false},
        {c1, e1, false, false, false, true, true, true},
        {c1, c2, true, true, false, true, false, false},
    };
    for (const Case &c : cases) {
        bool want[] = {c.lt, c.le, c.eq, c.ne, c.gt, c.ge};
        // The numbers 0 to 5 index want[], so its order (lt, le, eq, ne, gt, ge) must match the
        // numbering of the comparison constants. For e1 against c1 that reads true, true, false,
        // true, false, false.
        for (int op = 0; op < 6; op++) EXPECT_EQ(KvObject_RichCompareBool(c.a, c.b, op), want[op]) << op;
    }
    // Calling the slot directly exposes NotImplemented; the general comparison would go on to its
    // fallback and hide it.
    KvObject *r = KV_TYPE(c1)->tp_richcompare(c1, one, KvCmp_EQUAL);
    EXPECT_EQ(r, Kv_NotImplemented);
    Kv_XDECREF(r);
    for (KvObject *o : {one, two, e1, e2, c1, c2}) Kv_DECREF(o);
}

TEST(CallableWrappers, IdentityCopiedAndBinding) {
    KvObject *fn = KvCFunction_NewEx(&echoEntry, nullptr, nullptr);
    KvObject *cm = KvClassMethod_New(fn);
    KvObject *sm = KvStaticMethod_New(fn);
    ASSERT_NE(cm, nullptr);
    ASSERT_NE(sm, nullptr);
    for (KvObject *w : {cm, sm}) {
        KvObject *name = getAttr(w, "__name__");
        EXPECT_EQ(repr(name), "'echo'");
        Kv_XDECREF(name);
        KvObject *dict = getAttr(w, "__dict__");
        // The lookup in the dict gives a borrowed reference, so nothing is released for it. The
        // entry shows that the name was copied and is not forwarded from fn.
        EXPECT_EQ(KvDict_GetItemString(dict, "__name__") != nullptr, true);  // lives in the wrapper
        Kv_XDECREF(dict);
        for (const char *attr : {"__func__", "__wrapped__"}) {
            KvObject *f = getAttr(w, attr);
            EXPECT_EQ(f, fn);
            Kv_XDECREF(f);
        }
    }
    EXPECT_EQ(repr(cm).rfind("<classmethod(<built-in function echo>)>", 0), 0u);

    // A class method binds to the owner (the instance's type when no owner is given).
    KvObject *inst = KvLong_FromLong(7);
    // With a null owner the class comes from the instance: 7 is an int, so the bound self is the
    // int type and not 7.
    KvObject *bound = KV_TYPE(cm)->tp_descr_get(cm, inst, nullptr);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(KvMethod_Self(bound), reinterpret_cast<KvObject *>(&KvLong_Type));
    // The echo function returns its first argument, so calling with none must give back the class
    // that was put in front.
    KvObject *result = KvObject_CallNoArgs(bound);
    EXPECT_EQ(result, reinterpret_cast<KvObject *>(&KvLong_Type));
    Kv_XDECREF(result);
    Kv_DECREF(bound);

    // A static method returns the callable itself and calls it unchanged.
    KvObject *plain = KV_TYPE(sm)->tp_descr_get(sm, inst, nullptr);
    EXPECT_EQ(plain, fn);
    Kv_XDECREF(plain);
    // Calling the wrapper itself adds nothing in front: inst arrives as the first argument and is
    // echoed.
    result = call(sm, {inst});
    EXPECT_EQ(result, inst);
    Kv_XDECREF(result);

    // Wrapping something without identity attributes is fine.
    KvObject *wrapsInt = KvClassMethod_New(inst);
    ASSERT_NE(wrapsInt, nullptr);
    Kv_DECREF(wrapsInt);

    KvObject *kw = KvDict_New();
    KvDict_SetItemString(kw, "f", fn);
    EXPECT_EQ(call(reinterpret_cast<KvObject *>(&KvClassMethod_Type), {fn}, kw), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: classmethod() takes no keyword arguments");
    EXPECT_EQ(call(reinterpret_cast<KvObject *>(&KvStaticMethod_Type), {}), nullptr);
    EXPECT_NE(pendingMessage().find("TypeError: staticmethod"), std::string::npos);

    // __annotations__ deleted twice: the second time is an AttributeError naming the type.
    ASSERT_EQ(KvObject_SetAttrString(cm, "__annotations__", kw), 0);
    ASSERT_EQ(KvObject_DelAttrString(cm, "__annotations__"), 0);
    EXPECT_EQ(KvObject_DelAttrString(cm, "__annotations__"), -1);
    EXPECT_EQ(pendingMessage(), "AttributeError: 'classmethod' object has no attribute '__annotations__'");

    for (KvObject *o : {kw, inst, sm, cm, fn}) Kv_DECREF(o);
}

TEST(BoundMethod, EqualityHashReprAndConstructor) {
    KvObject *fn = KvCFunction_NewEx(&countEntry, nullptr, nullptr);
    // Two separate objects of equal value. Method equality goes by the identity of self, so m1 and
    // m2 share a and are equal, while m3 holds b and differs although 5000 == 5000.
    KvObject *a = KvLong_FromLong(5000), *b = KvLong_FromLong(5000);
    KvObject *m1 = KvMethod_New(fn, a), *m2 = KvMethod_New(fn, a), *m3 = KvMethod_New(fn, b);
    EXPECT_EQ(KvObject_RichCompareBool(m1, m2, KvCmp_EQUAL), 1);
    EXPECT_EQ(KvObject_Hash(m1), KvObject_Hash(m2));
    EXPECT_EQ(KvObject_RichCompareBool(m1, m3, KvCmp_EQUAL), 0);  // equal but distinct selves

    // self goes first; the vectorcall path and the tuple path agree.
    KvObject *x = KvLong_FromLong(3);
    // Two arguments plus the bound self make 3; the call without arguments below counts self alone
    // and gives 1.
    KvObject *n = call(m1, {x, x});
    EXPECT_EQ(KvLong_AsLong(n), 3);
    Kv_XDECREF(n);
    n = KvObject_CallNoArgs(m1);
    EXPECT_EQ(KvLong_AsLong(n), 1);
    Kv_XDECREF(n);

    // Rebinding returns the same object; function attributes show through.
    KvObject *again = KV_TYPE(m1)->tp_descr_get(m1, b, nullptr);
    EXPECT_EQ(again, m1);
    Kv_XDECREF(again);
    KvObject *name = getAttr(m1, "__name__");
    EXPECT_EQ(repr(name), "'count'");
    Kv_XDECREF(name);
    // Attributes of the function can be read through the method, but setting one on the method
    // fails. The error's text is not checked, so it is cleared by hand.
    EXPECT_EQ(KvObject_SetAttrString(m1, "extra", x), -1);
    KvErr_Clear();
    EXPECT_EQ(repr(m1), "<bound method count of 5000>");

    // The name shown comes from __qualname__, and from __name__ only when there is no
    // __qualname__ at all; a name that is not a str shows as "?".
    KvObject *globals = KvDict_New();
    // The class statement in the source needs the builtins to run, so they go into the globals
    // first.
    KvDict_SetItemString(globals, "__builtins__", KvEval_GetBuiltins());
    // w() builds a callable whose instance dict holds just the attributes it was given. The
    // class's own __name__ is not visible on its instances, so a plain w() has no name at all.
    KvObject *made = KvRun_String(
        "class W:\n"
        "    def __call__(self): pass\n"
        "def w(**attrs):\n"
        "    o = W()\n"
        "    o.__dict__.update(attrs)\n"
        "    return o\n",
        Kv_file_input, globals, globals);
    ASSERT_NE(made, nullptr);
    Kv_DECREF(made);
    struct {
        const char *callable;
        const char *shown;
    } names[] = {
        {"w(__qualname__='Q.q', __name__='q')", "<bound method Q.q of 5000>"},
        {"w(__name__='q')", "<bound method q of 5000>"},
        {"w(__qualname__=5, __name__='q')", "<bound method ? of 5000>"},
        {"w(__name__=5)", "<bound method ? of 5000>"},
        {"w()", "<bound method ? of 5000>"},
    };
    // The third row is the telling one: __qualname__ exists but is 5, so the repr shows "?" and
    // does not go on to __name__, although 'q' would be usable.
    for (const auto &row : names) {
        KvObject *callable = KvRun_String(row.callable, Kv_eval_input, globals, globals);
        ASSERT_NE(callable, nullptr) << row.callable;
        KvObject *bound = KvMethod_New(callable, a);
        EXPECT_EQ(repr(bound), row.shown) << row.callable;
        Kv_DECREF(bound);
        Kv_DECREF(callable);
    }
    Kv_DECREF(globals);

    KvObject *methodType = reinterpret_cast<KvObject *>(&KvMethod_Type);
    EXPECT_EQ(call(methodType, {x, a}), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: first argument must be callable");
    EXPECT_EQ(call(methodType, {fn, Kv_None}), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: instance must not be None");
    EXPECT_EQ(call(methodType, {fn}), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: method expected 2 arguments, got 1");
    // A null self from C is an internal misuse and gives SystemError, whereas None passed to the
    // type above is a TypeError.
    EXPECT_EQ(KvMethod_New(fn, nullptr), nullptr);
    EXPECT_NE(pendingMessage().find("SystemError"), std::string::npos);

    // Instance methods bind on instance access and pass through on class access.
    KvObject *im = KvInstanceMethod_New(fn);
    // A null object with an owner stands for access through the class: the wrapped function comes
    // back unbound.
    KvObject *viaClass = KV_TYPE(im)->tp_descr_get(im, nullptr, methodType);
    EXPECT_EQ(viaClass, fn);
    Kv_XDECREF(viaClass);
    KvObject *viaInstance = KV_TYPE(im)->tp_descr_get(im, a, nullptr);
    EXPECT_TRUE(KvMethod_Check(viaInstance));
    Kv_XDECREF(viaInstance);

    for (KvObject *o : {im, x, m1, m2, m3, a, b, fn}) Kv_DECREF(o);
}

TEST(Property, AccessorsMessagesAndCopies) {
    KvObject *getter = KvCFunction_NewEx(&echoEntry, nullptr, nullptr);
    KvObject *refuse = KvCFunction_NewEx(&failEntry, nullptr, nullptr);
    KvObject *propType = reinterpret_cast<KvObject *>(&KvProperty_Type);
    KvObject *inst = KvLong_FromLong(42);

    KvObject *p = call(propType, {getter});
    ASSERT_NE(p, nullptr);
    // The getter echoes its argument, so receiving inst back proves it was called with the
    // instance.
    KvObject *v = KV_TYPE(p)->tp_descr_get(p, inst, nullptr);
    EXPECT_EQ(v, inst);  // the getter is called with the instance
    Kv_XDECREF(v);
    v = KV_TYPE(p)->tp_descr_get(p, nullptr, propType);
    EXPECT_EQ(v, p);  // read through the class: the property itself
    Kv_XDECREF(v);
    KvObject *doc = getAttr(p, "__doc__");
    EXPECT_EQ(repr(doc), "'Return x.'");  // taken from the getter
    Kv_XDECREF(doc);

    // No setter or deleter: the deletion wording wins for deletions; names come from the getter.
    EXPECT_EQ(KV_TYPE(p)->tp_descr_set(p, inst, inst), -1);
    EXPECT_EQ(pendingMessage(), "AttributeError: property 'echo' of 'int' object has no setter");
    // A null value passed to the set slot means deletion, which is why the same slot gives the
    // deleter message here.
    EXPECT_EQ(KV_TYPE(p)->tp_descr_set(p, inst, nullptr), -1);
    EXPECT_EQ(pendingMessage(), "AttributeError: property 'echo' of 'int' object has no deleter");

    KvObject *bare = call(propType, {});
    // With no getter to take a name from and no __set_name__ call yet, the message leaves the name
    // out. After the call below, the same read reports 'answer'.
    EXPECT_EQ(KV_TYPE(bare)->tp_descr_get(bare, inst, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "AttributeError: property of 'int' object has no getter");
    KvObject *name = KvUnicode_FromString("answer");
    KvObject *setName = KvObject_GetAttrString(bare, "__set_name__");
    KvObject *r = call(setName, {propType, name});
    Kv_XDECREF(r);
    EXPECT_EQ(KV_TYPE(bare)->tp_descr_get(bare, inst, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "AttributeError: property 'answer' of 'int' object has no getter");

    // setter() copies: the new property keeps the getter, the name, and a setter that raises
    // propagates its own error.
    KvObject *withSetter = KvObject_CallMethod(bare, "setter", "O", refuse);
    ASSERT_NE(withSetter, nullptr);
    KvObject *pname = getAttr(withSetter, "__name__");
    EXPECT_EQ(repr(pname), "'answer'");
    Kv_XDECREF(pname);
    EXPECT_EQ(KV_TYPE(withSetter)->tp_descr_set(withSetter, inst, inst), -1);
    EXPECT_EQ(pendingMessage(), "RuntimeError: setter refused");

    for (KvObject *o : {withSetter, setName, name, bare, p, inst, refuse, getter}) Kv_DECREF(o);
}

}  // namespace

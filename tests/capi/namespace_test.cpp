// tests/capi/namespace_test.cpp: the simple namespace and sentinel types.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "namespaceobject.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Checks the namespace and sentinel types from native code, partly through ordinary calls and
// attribute access and partly by calling their internal functions directly. Most objects are made
// by calling the type through a small helper, and their state is judged by repr, by comparison or
// by the text of the pending error. The tests own the references they create and release them by
// hand, and where an object is made to hold itself they either break the cycle or leave it to the
// collector on purpose.
KvObject *nsType() { return reinterpret_cast<KvObject *>(&_KvNamespace_Type); }
KvObject *sentinelType() { return reinterpret_cast<KvObject *>(&KvSentinel_Type); }

// Calls `callable`; a null args means no positional arguments.
KvObject *call(KvObject *callable, KvObject *args, KvObject *kwargs) {
    // KvObject_Call is always given a tuple, so a null args is replaced by an empty one. `empty`
    // records only a tuple made here, so the release below never touches the caller's args.
    KvObject *empty = nullptr;
    if (!args) args = empty = KvTuple_New(0);
    KvObject *r = KvObject_Call(callable, args, kwargs);
    Kv_XDECREF(empty);
    return r;
}


// Takes over the references to args and kwargs, so a caller can pass a fresh Kv_BuildValue result
// directly and must not release it afterwards. The callable stays the caller's.
std::string callError(KvObject *callable, KvObject *args, KvObject *kwargs) {
    KvObject *r = call(callable, args, kwargs);
    EXPECT_EQ(r, nullptr);
    Kv_XDECREF(r);
    Kv_XDECREF(args);
    Kv_XDECREF(kwargs);
    return pendingMessage();
}

TEST(Namespace, KeywordsAndMappingBecomeAttributesInOrder) {
    KvObject *kw = Kv_BuildValue("{s:i,s:s}", "a", 1, "b", "x");
    KvObject *ns = call(nsType(), nullptr, kw);
    // The keyword dict goes before the namespace is looked at, so the attributes must live on
    // without it.
    Kv_DECREF(kw);
    ASSERT_NE(ns, nullptr) << pendingMessage();
    EXPECT_EQ(repr(ns), "namespace(a=1, b='x')");
    KvObject *a = KvObject_GetAttrString(ns, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(KvLong_AsLong(a), 1);
    Kv_DECREF(a);
    // Attributes set later land in the same dict, and deleted ones leave the repr.
    KvObject *v = KvLong_FromLong(7);
    ASSERT_EQ(KvObject_SetAttrString(ns, "c", v), 0);
    Kv_DECREF(v);
    ASSERT_EQ(KvObject_DelAttrString(ns, "a"), 0);
    EXPECT_EQ(repr(ns), "namespace(b='x', c=7)");
    KvObject *d = KvObject_GetAttrString(ns, "__dict__");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(KvDict_CheckExact(d));
    // Starting with a and b, adding c and deleting a leaves two entries.
    EXPECT_EQ(KvDict_Size(d), 2);
    Kv_DECREF(d);
    Kv_DECREF(ns);

    // A mapping and an iterable of pairs as the positional argument, keywords override.
    KvObject *args = Kv_BuildValue("({s:i,s:i})", "a", 1, "b", 1);
    kw = Kv_BuildValue("{s:i}", "b", 2);
    // The mapping gives a=1, b=1 and the keyword then sets b to 2; b keeps its place after a.
    ns = call(nsType(), args, kw);
    Kv_DECREF(args);
    Kv_DECREF(kw);
    ASSERT_NE(ns, nullptr) << pendingMessage();
    EXPECT_EQ(repr(ns), "namespace(a=1, b=2)");
    Kv_DECREF(ns);
    // The outer parentheses make the argument tuple, so the single positional argument is the list
    // [('p', 3)].
    args = Kv_BuildValue("([(si)])", "p", 3);
    ns = call(nsType(), args, nullptr);
    Kv_DECREF(args);
    ASSERT_NE(ns, nullptr) << pendingMessage();
    EXPECT_EQ(repr(ns), "namespace(p=3)");
    Kv_DECREF(ns);
}

TEST(Namespace, ConstructorErrors) {
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"({i:i})", "TypeError: keywords must be strings"},
        {"(ii)", "TypeError: SimpleNamespace expected at most 1 argument, got 2"},
        {"(i)", "TypeError: 'int' object is not iterable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Each format takes what it needs from the same two numbers: "({i:i})" gives ({1: 2},),
        // "(ii)" gives (1, 2) and "(i)" gives (1,), leaving the 2 unread.
        KvObject *args = Kv_BuildValue(c.args, 1, 2);
        // A null here would be turned into an empty tuple by call, and the constructor would then
        // be tested with no arguments.
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(callError(nsType(), args, nullptr), c.message);
    }
}

TEST(Namespace, ReprSkipsOddKeysAndGuardsRecursion) {
    KvObject *ns = _KvNamespace_New(nullptr);
    ASSERT_NE(ns, nullptr);
    // The keys below are put straight into the dict, as a number could not be set as an attribute
    // name. The pointer is borrowed and good only while ns keeps this dict.
    KvObject *dict = reinterpret_cast<KvNamespaceObject *>(ns)->ns_dict;
    KvObject *one = KvLong_FromLong(1);
    KvObject *empty = KvUnicode_FromString("");
    ASSERT_EQ(KvDict_SetItem(dict, one, one), 0);     // not text: skipped
    ASSERT_EQ(KvDict_SetItem(dict, empty, one), 0);   // empty: skipped
    ASSERT_EQ(KvDict_SetItemString(dict, "self", ns), 0);
    // The namespace is reached again through its own attribute, and the inner visit prints (...)
    // instead of descending without end.
    EXPECT_EQ(repr(ns), "namespace(self=namespace(...))");
    KvDict_Clear(dict);  // breaks the cycle
    EXPECT_EQ(repr(ns), "namespace()");
    Kv_DECREF(one);
    Kv_DECREF(empty);
    Kv_DECREF(ns);
}

TEST(Namespace, EqualityIsByContentsAndNeverWithDicts) {
    KvObject *kw = Kv_BuildValue("{s:i}", "a", 1);
    KvObject *x = _KvNamespace_New(kw);
    // Built from the same dict as x but a separate object, so equality with x can only come from
    // the contents.
    KvObject *y = _KvNamespace_New(kw);
    KvObject *kw2 = Kv_BuildValue("{s:i}", "a", 2);
    KvObject *z = _KvNamespace_New(kw2);
    ASSERT_TRUE(x && y && z);
    EXPECT_EQ(KvObject_RichCompareBool(x, y, KvCmp_EQUAL), 1);
    EXPECT_EQ(KvObject_RichCompareBool(x, z, KvCmp_EQUAL), 0);
    EXPECT_EQ(KvObject_RichCompareBool(x, z, KvCmp_NOT_EQUAL), 1);
    EXPECT_EQ(KvObject_RichCompareBool(x, kw, KvCmp_EQUAL), 0);
    // The direct call shows the refusal itself, which the boolean comparison above reports merely
    // as 0.
    KvObject *r = _KvNamespace_RichCompare(x, kw, KvCmp_EQUAL);
    EXPECT_EQ(r, Kv_NotImplemented);
    Kv_XDECREF(r);
    // Ordering is declined even between two namespaces that are equal.
    r = _KvNamespace_RichCompare(x, y, KvCmp_LESS);
    EXPECT_EQ(r, Kv_NotImplemented);
    Kv_XDECREF(r);
    EXPECT_EQ(KvObject_Hash(x), -1);  // unhashable: equality by contents
    // The failed hash leaves an error pending, which would otherwise leak into later calls.
    KvErr_Clear();
    Kv_DECREF(kw);
    Kv_DECREF(kw2);
    Kv_DECREF(x);
    Kv_DECREF(y);
    Kv_DECREF(z);
}

TEST(Namespace, ReduceAndReplace) {
    KvObject *kw = Kv_BuildValue("{s:i,s:i}", "a", 1, "b", 2);
    KvObject *ns = _KvNamespace_New(kw);
    Kv_DECREF(kw);
    ASSERT_NE(ns, nullptr);
    KvObject *red = KvObject_CallMethod(ns, "__reduce__", nullptr);
    ASSERT_NE(red, nullptr) << pendingMessage();
    ASSERT_TRUE(KvTuple_Check(red));
    // The three parts are the type, an empty argument tuple and the state, so a rebuilt object
    // starts empty and gets its attributes from the state.
    ASSERT_EQ(KvTuple_GET_SIZE(red), 3);
    EXPECT_EQ(KvTuple_GET_ITEM(red, 0), nsType());
    EXPECT_EQ(KvTuple_GET_SIZE(KvTuple_GET_ITEM(red, 1)), 0);
    // The state is the namespace's own dict, not a copy of it.
    EXPECT_EQ(KvTuple_GET_ITEM(red, 2), reinterpret_cast<KvNamespaceObject *>(ns)->ns_dict);
    Kv_DECREF(red);

    KvObject *method = KvObject_GetAttrString(ns, "__replace__");
    ASSERT_NE(method, nullptr);
    KvObject *changes = Kv_BuildValue("{s:i,s:i}", "b", 20, "c", 3);
    // b is overwritten in its place and c is added at the end, while the original keeps a=1, b=2.
    KvObject *copy = call(method, nullptr, changes);
    Kv_DECREF(changes);
    ASSERT_NE(copy, nullptr) << pendingMessage();
    EXPECT_NE(copy, ns);
    EXPECT_EQ(repr(copy), "namespace(a=1, b=20, c=3)");
    EXPECT_EQ(repr(ns), "namespace(a=1, b=2)");
    Kv_DECREF(copy);
    copy = call(method, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(KvObject_RichCompareBool(copy, ns, KvCmp_EQUAL), 1);
    Kv_DECREF(copy);
    // The argument tuple is built inline because callError releases it.
    EXPECT_EQ(callError(method, Kv_BuildValue("(i)", 1), nullptr),
              "TypeError: __replace__() takes no positional arguments");
    Kv_DECREF(method);
    Kv_DECREF(ns);
}

TEST(Namespace, SubclassShowsFullNameAndCopiesItsType) {
    // The zero entry ends the list, so the subclass adds no slots and shows purely inherited
    // behaviour.
    KvSlotEntry slots[] = {{0, nullptr}};
    KvType_Spec spec = {"m.P", 0, 0, Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE, slots};
    KvObject *bases = KvTuple_Pack(1, nsType());
    KvObject *sub = KvType_FromSpecWithBases(&spec, bases);
    Kv_DECREF(bases);
    ASSERT_NE(sub, nullptr) << pendingMessage();
    KvObject *kw = Kv_BuildValue("{s:i}", "a", 1);
    KvObject *ns = call(sub, nullptr, kw);
    Kv_DECREF(kw);
    ASSERT_NE(ns, nullptr) << pendingMessage();
    // A subclass prints its whole tp_name, where the base type prints just "namespace".
    EXPECT_EQ(repr(ns), "m.P(a=1)");
    EXPECT_EQ(_KvNamespace_Check(ns), 1);
    KvObject *copy = _KvNamespace_Copy(ns, nullptr);
    ASSERT_NE(copy, nullptr) << pendingMessage();
    // The copy is made with the type of its source, so a subclass does not decay to the base type.
    EXPECT_EQ(KV_TYPE(copy), reinterpret_cast<KvTypeObject *>(sub));
    EXPECT_EQ(KvObject_RichCompareBool(copy, ns, KvCmp_EQUAL), 1);
    Kv_DECREF(copy);
    // Sub-class arity errors name the part of tp_name after the dot.
    EXPECT_EQ(callError(sub, Kv_BuildValue("(ii)", 1, 2), nullptr),
              "TypeError: P expected at most 1 argument, got 2");
    Kv_DECREF(ns);
    Kv_DECREF(sub);
    EXPECT_EQ(_KvNamespace_Check(Kv_None), 0);

    // tp_name is UTF-8: a name outside ASCII is shown as its characters, not as its bytes, both
    // at the top level and where a namespace shows up inside itself.
    KvType_Spec wide = {"m.\xc3\x9c", 0, 0, Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE, slots};
    bases = KvTuple_Pack(1, nsType());
    sub = KvType_FromSpecWithBases(&wide, bases);
    Kv_DECREF(bases);
    ASSERT_NE(sub, nullptr) << pendingMessage();
    kw = Kv_BuildValue("{s:i}", "a", 1);
    ns = call(sub, nullptr, kw);
    Kv_DECREF(kw);
    ASSERT_NE(ns, nullptr) << pendingMessage();
    EXPECT_EQ(repr(ns), "m.\xc3\x9c(a=1)");
    ASSERT_EQ(KvObject_SetAttrString(ns, "me", ns), 0);
    EXPECT_EQ(repr(ns), "m.\xc3\x9c(a=1, me=m.\xc3\x9c(...))");
    // Removing the attribute breaks the cycle, so the release below can free the object without
    // the collector.
    ASSERT_EQ(KvObject_DelAttrString(ns, "me"), 0);
    Kv_DECREF(ns);
    Kv_DECREF(sub);
}

TEST(Sentinel, IdentityReprAndCopies) {
    KvObject *args = Kv_BuildValue("(s)", "MISSING");
    KvObject *s = call(sentinelType(), args, nullptr);
    Kv_DECREF(args);
    ASSERT_NE(s, nullptr) << pendingMessage();
    EXPECT_EQ(repr(s), "MISSING");
    // Copying gives back the same object, while reducing gives only the name as a string, which
    // pickling takes as the name of a global to look up. Identity would be lost if either built a
    // new sentinel.
    for (const char *m : {"__copy__", "__reduce__"}) {
        KvObject *r = KvObject_CallMethod(s, m, nullptr);
        ASSERT_NE(r, nullptr) << m;
        if (std::string(m) == "__copy__")
            EXPECT_EQ(r, s);
        else
            EXPECT_EQ(repr(r), "'MISSING'");
        Kv_DECREF(r);
    }
    KvObject *memo = KvDict_New();
    // A deep copy is the same object too, whatever the memo holds.
    KvObject *r = KvObject_CallMethod(s, "__deepcopy__", "O", memo);
    EXPECT_EQ(r, s);
    Kv_XDECREF(r);
    Kv_DECREF(memo);
    KvObject *name = KvObject_GetAttrString(s, "__name__");
    EXPECT_EQ(repr(name), "'MISSING'");
    Kv_XDECREF(name);
    KvObject *mod = KvObject_GetAttrString(s, "__module__");
    EXPECT_EQ(mod, Kv_None);  // made from native code: no calling module
    Kv_XDECREF(mod);
    // __module__ is writable, __name__ is not.
    KvObject *text = KvUnicode_FromString("m");
    EXPECT_EQ(KvObject_SetAttrString(s, "__module__", text), 0);
    EXPECT_EQ(KvObject_SetAttrString(s, "__name__", text), -1);
    // Only the write to __name__ failed; its error must go before the next calls.
    KvErr_Clear();
    Kv_DECREF(text);
    // Identity hash and identity equality.
    KvObject *args2 = Kv_BuildValue("(s)", "MISSING");
    // A second sentinel with the same name must differ from the first, since the name plays no
    // part in equality.
    KvObject *t = call(sentinelType(), args2, nullptr);
    Kv_DECREF(args2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(KvObject_RichCompareBool(s, t, KvCmp_EQUAL), 0);
    EXPECT_EQ(KvObject_RichCompareBool(s, s, KvCmp_EQUAL), 1);
    // -1 is how a hash reports failure, so any other value means the sentinel can be hashed.
    EXPECT_NE(KvObject_Hash(s), -1);
    Kv_DECREF(t);
    Kv_DECREF(s);
}

TEST(Sentinel, ReprKeywordAndNativeConstructor) {
    KvObject *args = Kv_BuildValue("(s)", "X");
    KvObject *kw = Kv_BuildValue("{s:s}", "repr", "<X>");
    KvObject *s = call(sentinelType(), args, kw);
    ASSERT_NE(s, nullptr) << pendingMessage();
    EXPECT_EQ(repr(s), "<X>");
    Kv_DECREF(s);
    Kv_DECREF(kw);
    // An explicit None counts as no repr given, so the name X is shown again. The args tuple
    // serves both calls and is released after the second.
    kw = Kv_BuildValue("{s:O}", "repr", Kv_None);
    s = call(sentinelType(), args, kw);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(repr(s), "X");
    Kv_DECREF(s);
    Kv_DECREF(kw);
    Kv_DECREF(args);

    // The arguments are name, module and repr: a null repr falls back to the name, and a null
    // module, as further down, reads as None.
    s = KvSentinel_New("N", "mod", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(KV_TYPE(s), &KvSentinel_Type);
    EXPECT_EQ(repr(s), "N");
    KvObject *mod = KvObject_GetAttrString(s, "__module__");
    EXPECT_EQ(repr(mod), "'mod'");
    Kv_XDECREF(mod);
    Kv_DECREF(s);
    s = KvSentinel_New("N", nullptr, "custom");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(repr(s), "custom");
    mod = KvObject_GetAttrString(s, "__module__");
    EXPECT_EQ(mod, Kv_None);
    Kv_XDECREF(mod);
    Kv_DECREF(s);
}

TEST(Sentinel, ArgumentErrorsAndNoSubclassing) {
    EXPECT_EQ(callError(sentinelType(), Kv_BuildValue("(O)", Kv_None), nullptr),
              "TypeError: sentinel() argument 1 must be str, not None");
    EXPECT_EQ(callError(sentinelType(), Kv_BuildValue("(s)", "A"), Kv_BuildValue("{s:i}", "repr", 5)),
              "TypeError: sentinel() argument 'repr' must be str or None, not int");
    // The name is positional-only, and there must be one.
    EXPECT_NE(callError(sentinelType(), nullptr, Kv_BuildValue("{s:s}", "name", "A")), "<none>");
    EXPECT_NE(callError(sentinelType(), Kv_BuildValue("(ss)", "A", "B"), nullptr), "<none>");

    KvSlotEntry slots[] = {{0, nullptr}};
    KvType_Spec spec = {"m.S", 0, 0, Kv_TPFLAGS_DEFAULT, slots};
    KvObject *bases = KvTuple_Pack(1, sentinelType());
    // The refusal comes from the base: sentinel does not accept subclasses, so no type is made and
    // the error names 'sentinel', not m.S.
    KvObject *sub = KvType_FromSpecWithBases(&spec, bases);
    Kv_DECREF(bases);
    EXPECT_EQ(sub, nullptr);
    // Does nothing when the test passes; it releases the type if one was made after all.
    Kv_XDECREF(sub);
    EXPECT_EQ(pendingMessage(), "TypeError: type 'sentinel' is not an acceptable base type");
}

}  // namespace

namespace {

// The collector's clear drops the namespace's dict and the sentinel's texts; a finaliser
// may still reach the object afterwards, so every operation must cope.
TEST(Namespace, ClearedObjectsStayUsable) {
    KvObject *kw = Kv_BuildValue("{s:i}", "a", 1);
    KvObject *ns = _KvNamespace_New(kw);
    // Stays intact with a=1, so the comparison below sets a cleared namespace against a filled
    // one.
    KvObject *other = _KvNamespace_New(kw);
    Kv_DECREF(kw);
    ASSERT_TRUE(ns && other);
    ASSERT_EQ(_KvNamespace_Clear(ns), 0);
    EXPECT_EQ(kvtest::repr(ns), "namespace()");
    EXPECT_EQ(KvObject_RichCompareBool(ns, other, KvCmp_EQUAL), 0);
    KvObject *red = _KvNamespace_Reduce(ns, nullptr);
    ASSERT_NE(red, nullptr);
    // Even with its dict dropped, the namespace must reduce to a tuple with a real dict as its
    // state.
    EXPECT_TRUE(KvDict_CheckExact(KvTuple_GET_ITEM(red, 2)));
    Kv_DECREF(red);
    // Cleared a second time so that the copy below starts without a dict, even if reducing has put
    // a new one in place.
    ASSERT_EQ(_KvNamespace_Clear(ns), 0);
    KvObject *copy = _KvNamespace_Copy(ns, nullptr);
    EXPECT_EQ(kvtest::repr(copy), "namespace()");
    Kv_XDECREF(copy);
    Kv_DECREF(other);
    Kv_DECREF(ns);

    KvObject *s = KvSentinel_New("S", "m", nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(_KvSentinel_Clear(s), 0);
    // With name and repr text both gone, a fixed placeholder is printed.
    EXPECT_EQ(kvtest::repr(s), "<sentinel>");
    KvObject *r = _KvSentinel_Reduce(s, nullptr);
    EXPECT_EQ(kvtest::repr(r), "''");
    Kv_XDECREF(r);
    Kv_DECREF(s);
}

}  // namespace

namespace {

// Both types take part in collection: a namespace holding itself and a sentinel whose
// __module__ is itself are freed once unreachable.
TEST(Namespace, SelfReferencingObjectsAreCollected) {
    // Garbage from earlier tests is collected first, so it cannot make up the count checked at the
    // end.
    KvGC_Collect();
    KvObject *ns = _KvNamespace_New(nullptr);
    ASSERT_NE(ns, nullptr);
    // The namespace's dict now holds the namespace, a cycle that reference counts alone cannot
    // free.
    ASSERT_EQ(KvObject_SetAttrString(ns, "me", ns), 0);
    KvObject *s = KvSentinel_New("S", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // The writable __module__ takes any object here, the sentinel included, which gives it a cycle
    // of its own.
    ASSERT_EQ(KvObject_SetAttrString(s, "__module__", s), 0);
    // An untracked object is never visited by the collector, so its cycle would stay for good.
    EXPECT_TRUE(KvObject_GC_IsTracked(ns));
    EXPECT_TRUE(KvObject_GC_IsTracked(s));
    Kv_DECREF(ns);
    Kv_DECREF(s);
    // The namespace, its dict and the sentinel.
    EXPECT_GE(KvGC_Collect(), 3);
}

}  // namespace

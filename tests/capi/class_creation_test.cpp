// tests/capi/class_creation_test.cpp: type(name, bases, namespace) — layout from
// __slots__, special names of the namespace, metaclass choice, __set_name__ and freezing.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/typeobject.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

KvObject *typeObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

/// New class from a name, a tuple of bases and namespace entries, or null.
KvObject *makeClass(const char *name, std::initializer_list<KvObject *> bases,
                    std::initializer_list<std::pair<KvObject *, KvObject *>> ns, KvObject *kwds = nullptr,
                    KvTypeObject *meta = &KvType_Type) {
    // The caller keeps its references to the bases and namespace entries. The result is a new
    // reference, or null with the exception left pending for the test to read.
    KvObject *b = KvTuple_New(static_cast<Kv_ssize_t>(bases.size()));
    Kv_ssize_t i = 0;
    // KvTuple_SET_ITEM takes over the reference it is given, hence the extra one made for each
    // base.
    for (KvObject *x : bases) KvTuple_SET_ITEM(b, i++, Kv_NEWREF(x));
    KvObject *d = KvDict_New();
    for (auto &kv : ns) KvDict_SetItem(d, kv.first, kv.second);
    // "N" hands the references to b and d over to args, so releasing args is enough; releasing
    // them here as well would drop them twice.
    KvObject *args = Kv_BuildValue("(sNN)", name, b, d);
    KvObject *cls = KvObject_Call(typeObj(meta), args, kwds);
    Kv_DECREF(args);
    return cls;
}

// Returns a new reference, which is why the tests wrap it in own(...).
KvObject *s(const char *text) { return KvUnicode_FromString(text); }

// Holds references until the end of the test, so they are released even when an ASSERT returns
// early. The call operator returns its argument, so it can wrap an expression in place. Null is
// accepted, as a refused class gives null. Borrowed pointers must not go in, since each item loses
// one reference.
struct Owned {
    std::vector<KvObject *> items;
    KvObject *operator()(KvObject *o) {
        items.push_back(o);
        return o;
    }
    ~Owned() {
        for (KvObject *o : items) Kv_XDECREF(o);
    }
};

TEST(ClassCreation, OneArgumentFormAndKeywords) {
    Owned own;
    KvObject *five = own(KvLong_FromLong(5));
    KvObject *t = KvObject_CallOneArg(typeObj(&KvType_Type), five);
    EXPECT_EQ(t, typeObj(&KvLong_Type));
    Kv_XDECREF(t);
    KvObject *kwnames = own(KvTuple_Pack(1, own(s("x"))));
    // One positional argument is announced, and the value of the keyword x follows it in the
    // array; kwnames tells the callee that it is there.
    KvObject *argv[2] = {five, five};
    EXPECT_EQ(KvObject_Vectorcall(typeObj(&KvType_Type), argv, 1, kwnames), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: type() takes no keyword arguments");
}

TEST(ClassCreation, LayoutFromSlots) {
    Owned own;
    KvObject *plain = own(makeClass("Plain", {}, {}));
    ASSERT_NE(plain, nullptr) << pendingMessage();
    auto *pt = reinterpret_cast<KvTypeObject *>(plain);
    // With an empty tuple of bases, object is filled in as the base. As no __slots__ is given,
    // instances get both a dict and weak reference support.
    EXPECT_EQ(pt->tp_base, &KvBaseObject_Type);
    EXPECT_EQ(repr(pt->tp_bases), "(<class 'object'>,)");
    EXPECT_TRUE(pt->tp_flags & Kv_TPFLAGS_MANAGED_DICT);
    EXPECT_TRUE(pt->tp_flags & Kv_TPFLAGS_MANAGED_WEAKREF);

    // Instances work: attributes land in the managed dict.
    KvObject *inst = own(KvObject_CallNoArgs(plain));
    ASSERT_NE(inst, nullptr) << pendingMessage();
    ASSERT_EQ(KvObject_SetAttrString(inst, "x", plain), 0);
    KvObject *x = KvObject_GetAttrString(inst, "x");
    EXPECT_EQ(x, plain);
    Kv_XDECREF(x);

    KvObject *one = own(makeClass("One", {}, {{own(s("__slots__")), own(s("a"))}}));
    ASSERT_NE(one, nullptr) << pendingMessage();
    auto *ot = reinterpret_cast<KvTypeObject *>(one);
    // A single string counts as one slot name, and the slot takes one 8-byte pointer on top of
    // object's size.
    EXPECT_EQ(ot->tp_basicsize, KvBaseObject_Type.tp_basicsize + 8);
    EXPECT_FALSE(ot->tp_flags & Kv_TPFLAGS_MANAGED_DICT);
    KvObject *oi = own(KvObject_CallNoArgs(one));
    ASSERT_EQ(KvObject_SetAttrString(oi, "a", one), 0);
    EXPECT_EQ(KvObject_SetAttrString(oi, "b", one), -1);  // no dict: only the slot
    KvErr_Clear();

    // Naming "__dict__" among the slots brings the dict back, but weak reference support stays off
    // because "__weakref__" is not listed.
    KvObject *withDict = own(makeClass("D", {}, {{own(s("__slots__")), own(Kv_BuildValue("(ss)", "a", "__dict__"))}}));
    ASSERT_NE(withDict, nullptr) << pendingMessage();
    auto *dt = reinterpret_cast<KvTypeObject *>(withDict);
    EXPECT_TRUE(dt->tp_flags & Kv_TPFLAGS_MANAGED_DICT);
    EXPECT_FALSE(dt->tp_flags & Kv_TPFLAGS_MANAGED_WEAKREF);

    KvObject *tupleSub = own(makeClass("T", {typeObj(&KvTuple_Type)}, {{own(s("__slots__")), own(s("a"))}}));
    ASSERT_NE(tupleSub, nullptr) << pendingMessage();
    // A tuple's items are stored inline and their number varies, so the slot has no fixed offset
    // from the start of the object. The member carries this flag to say that its offset counts
    // from behind the items.
    EXPECT_EQ(reinterpret_cast<KvTypeObject *>(tupleSub)->tp_members[0].flags & Kv_OFFSET_AFTER_ITEMS,
              Kv_OFFSET_AFTER_ITEMS);
}

TEST(ClassCreation, RefusedNamespaces) {
    Owned own;
    KvObject *slots = own(s("__slots__"));
    // One refused class per row: its bases, the one namespace entry that causes the refusal, and
    // the exact message expected, exception type included.
    struct Case {
        std::initializer_list<KvObject *> bases;
        KvObject *key;
        KvObject *value;
        std::string message;
    } cases[] = {
        {{typeObj(&KvLong_Type)}, slots, own(s("a")),
         "TypeError: arbitrary __slots__ not supported for subtype of 'int'"},
        {{}, slots, own(Kv_BuildValue("(ss)", "__dict__", "__dict__")),
         "TypeError: __dict__ slot disallowed: we already got one"},
        {{}, slots, own(Kv_BuildValue("(i)", 3)), "TypeError: __slots__ items must be strings, not 'int'"},
        {{}, slots, own(s("not valid")), "TypeError: __slots__ must be identifiers"},
        {{}, own(s("__qualname__")), own(KvLong_FromLong(1)), "TypeError: type __qualname__ must be a str, not int"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(makeClass("Bad", c.bases, {{c.key, c.value}}), nullptr);
        EXPECT_EQ(pendingMessage(), c.message);
    }
    // A class variable under a slot's name conflicts.
    EXPECT_EQ(makeClass("C", {}, {{slots, own(s("v"))}, {own(s("v")), own(KvLong_FromLong(1))}}), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: 'v' in __slots__ conflicts with class variable");
    // Keyword arguments reach object.__init_subclass__, which takes none.
    KvObject *kw = own(KvDict_New());
    KvDict_SetItemString(kw, "flag", Kv_True);
    EXPECT_EQ(makeClass("K", {}, {}, kw), nullptr);
    // Looks for just the exception type, so the wording of the message is free to change.
    EXPECT_NE(pendingMessage().find("TypeError"), std::string::npos);
}

TEST(ClassCreation, QualnameDocAndSetName) {
    Owned own;
    // Made without a getter, so the property has no function to take a name from. The name read at
    // the end can then come only from __set_name__.
    KvObject *prop = own(KvObject_CallNoArgs(typeObj(&KvProperty_Type)));
    KvObject *cls = own(makeClass("C", {},
                                  {{own(s("__qualname__")), own(s("Outer.C"))},
                                   {own(s("__doc__")), own(s("About C."))},
                                   {own(s("answer")), prop}}));
    ASSERT_NE(cls, nullptr) << pendingMessage();
    auto *ct = reinterpret_cast<KvTypeObject *>(cls);
    // The qualified name is kept in the heap type's own field, so the class namespace no longer
    // needs the entry.
    EXPECT_EQ(repr(reinterpret_cast<KvHeapType *>(ct)->ht_qualname), "'Outer.C'");
    EXPECT_EQ(KvDict_GetItemString(ct->tp_attrs, "__qualname__"), nullptr);  // consumed
    EXPECT_STREQ(ct->tp_doc, "About C.");
    // __set_name__ ran: the property knows its attribute name.
    KvObject *name = KvObject_GetAttrString(prop, "__name__");
    EXPECT_EQ(repr(name), "'answer'");
    Kv_XDECREF(name);
}

TEST(ClassCreation, MetaclassConflictAndFreeze) {
    Owned own;
    KvObject *metaA = own(makeClass("MetaA", {typeObj(&KvType_Type)}, {}));
    KvObject *metaB = own(makeClass("MetaB", {typeObj(&KvType_Type)}, {}));
    ASSERT_NE(metaA, nullptr) << pendingMessage();
    // The explicit __module__ is what makes the last message of this test read "m.A".
    KvObject *a = own(makeClass("A", {}, {{own(s("__module__")), own(s("m"))}}, nullptr,
                                reinterpret_cast<KvTypeObject *>(metaA)));
    KvObject *b = own(makeClass("B", {}, {}, nullptr, reinterpret_cast<KvTypeObject *>(metaB)));
    ASSERT_NE(a, nullptr) << pendingMessage();
    ASSERT_NE(b, nullptr) << pendingMessage();
    EXPECT_EQ(KV_TYPE(a), reinterpret_cast<KvTypeObject *>(metaA));
    // The most derived metaclass wins even when type itself is called.
    KvObject *sub = own(makeClass("Sub", {a}, {}));
    ASSERT_NE(sub, nullptr) << pendingMessage();
    EXPECT_EQ(KV_TYPE(sub), reinterpret_cast<KvTypeObject *>(metaA));
    // Neither MetaA nor MetaB derives from the other, so there is no most derived metaclass to
    // choose.
    EXPECT_EQ(makeClass("AB", {a, b}, {}), nullptr);
    EXPECT_EQ(pendingMessage(),
              "TypeError: metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
              "the metaclasses of all its bases");

    KvObject *plain = own(makeClass("P", {}, {}));
    auto *pt = reinterpret_cast<KvTypeObject *>(plain);
    // Allowed because the sole base is object; the class Q below shows that a mutable base blocks
    // freezing.
    ASSERT_EQ(KvType_Freeze(pt), 0);
    EXPECT_TRUE(pt->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE);
    EXPECT_EQ(KvObject_SetAttrString(plain, "x", plain), -1);
    KvErr_Clear();
    // Q inherits from A, which was never frozen. Freezing Q must fail, because a later change to A
    // would still show through in a class marked immutable.
    KvObject *child = own(makeClass("Q", {a}, {}));
    EXPECT_EQ(KvType_Freeze(reinterpret_cast<KvTypeObject *>(child)), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: Creating immutable type Q from mutable base m.A");
}

}  // namespace

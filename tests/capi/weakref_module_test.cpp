// tests/capi/weakref_module_test.cpp: the `_weakref` module, created from its definition
// and executed directly (no import system needed).

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/mod_weakref.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

// Builds a new module for each test and reaches its functions by attribute name, so lookup and
// argument checking are exercised together with the function bodies. call() does the work; error()
// and count() wrap it for calls expected to fail and for reference counts.
class WeakrefModule : public ::testing::Test {
protected:
    void SetUp() override {
        // The init function returns a module definition and not a finished module, so creation and
        // execution follow as two separate steps.
        KvObject *def = KvInit__weakref();
        ASSERT_NE(def, nullptr);
        // An ordinary module object serves as the spec, with `name` as the one attribute set on
        // it.
        KvObject *spec = KvModule_New("spec");
        KvObject *name = KvUnicode_FromString("_weakref");
        KvObject_SetAttrString(spec, "name", name);
        Kv_DECREF(name);
        mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
        // Released before the assertion, which returns from SetUp on failure and would otherwise
        // leak the spec.
        Kv_DECREF(spec);
        ASSERT_NE(mod, nullptr) << pendingMessage();
        ASSERT_EQ(KvModule_Exec(mod), 0) << pendingMessage();
    }
    // Also runs when SetUp stopped early, in which case mod may still be null.
    void TearDown() override { Kv_XDECREF(mod); }

    // Calls mod.<name>(*args); args is a new tuple (stolen) or null for ().
    KvObject *call(const char *name, KvObject *args) {
        KvObject *fn = KvObject_GetAttrString(mod, name);
        EXPECT_NE(fn, nullptr) << name;
        if (!args) args = KvTuple_New(0);
        // A failed lookup gives a null result instead of a call through a null function. The
        // arguments are released on both paths, so a caller must not use or release its tuple
        // afterwards.
        KvObject *r = fn ? KvObject_Call(fn, args, nullptr) : nullptr;
        Kv_XDECREF(fn);
        Kv_DECREF(args);
        return r;
    }
    // The call has to fail: a result is reported as a test failure and released, and the text of
    // the pending exception is returned for comparison.
    std::string error(const char *name, KvObject *args) {
        KvObject *r = call(name, args);
        EXPECT_EQ(r, nullptr) << name;
        Kv_XDECREF(r);
        return pendingMessage();
    }
    Kv_ssize_t count(KvObject *o) {
        KvObject *r = call("getweakrefcount", KvTuple_Pack(1, o));
        EXPECT_NE(r, nullptr) << pendingMessage();
        // A failed call yields -1, which no expected count equals, so the caller's comparison
        // fails too instead of reading a null result.
        Kv_ssize_t n = r ? KvLong_AsSsize_t(r) : -1;
        Kv_XDECREF(r);
        return n;
    }

    KvObject *mod = nullptr;
};

TEST_F(WeakrefModule, PublishesTheThreeTypes) {
    // "ref" and "ReferenceType" name the same type object, so four rows cover three types. The
    // check is on identity, not on equality.
    struct {
        const char *name;
        KvTypeObject *type;
    } attrs[] = {{"ref", &_KvWeakref_RefType},
                 {"ReferenceType", &_KvWeakref_RefType},
                 {"ProxyType", &_KvWeakref_ProxyType},
                 {"CallableProxyType", &_KvWeakref_CallableProxyType}};
    for (auto &a : attrs) {
        KvObject *v = KvObject_GetAttrString(mod, a.name);
        EXPECT_EQ(v, reinterpret_cast<KvObject *>(a.type)) << a.name;
        Kv_XDECREF(v);
    }
    KvObject *doc = KvObject_GetAttrString(mod, "__doc__");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(doc), "Weak-reference support module.");
    Kv_DECREF(doc);
}

TEST_F(WeakrefModule, CountsAndListsReferences) {
    // An int cannot be weakly referenced, yet asking for its references is no error: the count is
    // 0 and the list is empty.
    KvObject *i = KvLong_FromLong(12345);
    EXPECT_EQ(count(i), 0);
    KvObject *list = call("getweakrefs", KvTuple_Pack(1, i));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KvList_Size(list), 0);
    Kv_DECREF(list);
    Kv_DECREF(i);

    KvObject *s = KvSet_New(nullptr);
    EXPECT_EQ(count(s), 0);
    KvObject *plain = KvWeakref_NewRef(s, nullptr);
    KvObject *log = KvList_New(0);
    KvObject *append = KvObject_GetAttrString(log, "append");
    // A reference with a callback is an object of its own, so together with the plain one and the
    // proxy the set has three.
    KvObject *withCallback = KvWeakref_NewRef(s, append);
    KvObject *p = call("proxy", KvTuple_Pack(1, s));
    ASSERT_TRUE(plain && withCallback && p) << pendingMessage();
    EXPECT_EQ(KV_TYPE(p), &_KvWeakref_ProxyType);
    EXPECT_EQ(count(s), 3);
    list = call("getweakrefs", KvTuple_Pack(1, s));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(KvList_Size(list), 3);
    // Looks for each reference anywhere in the list, so the test does not depend on the order. The
    // items are borrowed and are not released.
    for (KvObject *r : {plain, withCallback, p}) {
        bool found = false;
        for (Kv_ssize_t k = 0; k < 3; k++) found = found || KvList_GetItem(list, k) == r;
        EXPECT_TRUE(found);
    }
    // The list owns a reference to each weak reference in it. It must go before p, or the proxy
    // would stay alive and the count below would remain 3 instead of falling to 2.
    Kv_DECREF(list);
    Kv_DECREF(p);
    EXPECT_EQ(count(s), 2);
    Kv_DECREF(s);  // the callback runs; the references stay, dead
    // Two weak references were still there when the set died, but only one had a callback, so the
    // log has a single entry.
    EXPECT_EQ(KvList_Size(log), 1);

    // A static built-in type keeps its list in the interpreter, not in the type object.
    KvObject *type = reinterpret_cast<KvObject *>(&KvFloat_Type);
    // Other code may already hold weak references to the float type, so the checks compare with
    // this starting count and not with 0.
    Kv_ssize_t before = count(type);
    // The callback forces a new reference object. Without one, an existing plain reference could
    // be reused and the count would not rise.
    KvObject *typeRef = KvWeakref_NewRef(type, append);
    ASSERT_NE(typeRef, nullptr) << pendingMessage();
    EXPECT_EQ(count(type), before + 1);
    Kv_DECREF(typeRef);
    EXPECT_EQ(count(type), before);

    EXPECT_EQ(error("getweakrefcount", nullptr),
              "TypeError: _weakref.getweakrefcount() takes exactly one argument (0 given)");
    for (KvObject *o : {plain, withCallback, append, log}) Kv_DECREF(o);
}

TEST_F(WeakrefModule, RemoveDeadWeakref) {
    KvObject *live = KvSet_New(nullptr);
    KvObject *doomed = KvSet_New(nullptr);
    KvObject *liveRef = KvWeakref_NewRef(live, nullptr);
    KvObject *deadRef = KvWeakref_NewRef(doomed, nullptr);
    // A reference and a proxy to the same set, because the function has to accept both kinds once
    // the set is gone.
    KvObject *deadProxy = KvWeakref_NewProxy(doomed, nullptr);
    Kv_DECREF(doomed);
    KvObject *d = KvDict_New();
    KvDict_SetItemString(d, "live", liveRef);
    KvDict_SetItemString(d, "dead", deadRef);
    KvDict_SetItemString(d, "deadproxy", deadProxy);
    KvObject *five = KvLong_FromLong(5);
    KvDict_SetItemString(d, "five", five);

    // Each key returns None, whether or not anything is removed. "missing" is ignored and "live"
    // is kept, while "dead" and "deadproxy" are deleted, so the dict goes from 4 entries to 2:
    // "live" and "five".
    for (const char *key : {"missing", "live", "dead", "deadproxy"}) {
        KvObject *r = call("_remove_dead_weakref", Kv_BuildValue("(Os)", d, key));
        EXPECT_EQ(r, Kv_None) << key << ": " << pendingMessage();
        Kv_XDECREF(r);
    }
    EXPECT_EQ(KvDict_Size(d), 2);
    EXPECT_EQ(KvDict_GetItemString(d, "live"), liveRef);
    EXPECT_EQ(KvDict_GetItemString(d, "dead"), nullptr);

    // The argument tuples are built here and given up by call(), so each row can be used only
    // once. The rows cover a value that is no weak reference, a first argument that is no dict, a
    // missing key and a key that cannot be hashed.
    struct Case {
        KvObject *args;
        const char *message;
    } cases[] = {
        {Kv_BuildValue("(Os)", d, "five"), "TypeError: not a weakref"},
        {Kv_BuildValue("([]s)", "live"), "TypeError: _remove_dead_weakref() argument 1 must be dict, not list"},
        {Kv_BuildValue("(O)", d), "TypeError: _remove_dead_weakref expected 2 arguments, got 1"},
        {Kv_BuildValue("(O[])", d), "TypeError: unhashable type: 'list'"},
    };
    for (Case &c : cases) EXPECT_EQ(error("_remove_dead_weakref", c.args), c.message);
    EXPECT_EQ(KvDict_Size(d), 2);  // failures leave the dict alone

    for (KvObject *o : {d, five, live, liveRef, deadRef, deadProxy}) Kv_DECREF(o);
}

TEST_F(WeakrefModule, ProxyKindsAndErrors) {
    // A class object is callable and weakly referenceable.
    KvSlotEntry slots[] = {{0, nullptr}};
    KvType_Spec spec = {"m.C", 0, 0, Kv_TPFLAGS_DEFAULT, slots};
    KvObject *cls = KvType_FromSpec(&spec);
    ASSERT_NE(cls, nullptr) << pendingMessage();
    KvObject *cp = call("proxy", KvTuple_Pack(1, cls));
    ASSERT_NE(cp, nullptr) << pendingMessage();
    EXPECT_EQ(KV_TYPE(cp), &_KvWeakref_CallableProxyType);
    Kv_DECREF(cp);

    KvObject *s = KvSet_New(nullptr);
    KvObject *a = call("proxy", KvTuple_Pack(1, s));
    // Without a callback a live proxy is reused, so both calls return the same object. Each still
    // returns a reference of its own, which is why a and b are both released.
    KvObject *b = call("proxy", KvTuple_Pack(2, s, Kv_None));  // None counts as no callback
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    Kv_DECREF(a);
    Kv_DECREF(b);

    KvObject *i = KvLong_FromLong(7);
    EXPECT_EQ(error("proxy", KvTuple_Pack(1, i)), "TypeError: cannot create weak reference to 'int' object");
    // The set itself is a valid target, so this error can only come from the callback argument.
    EXPECT_EQ(error("proxy", KvTuple_Pack(2, s, i)), "TypeError: callback must be callable or None, not 'int'");
    EXPECT_EQ(error("proxy", KvTuple_Pack(3, s, Kv_None, i)), "TypeError: proxy expected at most 2 arguments, got 3");
    EXPECT_EQ(error("proxy", nullptr), "TypeError: proxy expected at least 1 argument, got 0");
    Kv_DECREF(i);
    Kv_DECREF(s);
    Kv_DECREF(cls);
}

}  // namespace

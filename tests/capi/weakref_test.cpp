// tests/capi/weakref_test.cpp: weak references, proxies and clearing at death.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Sets are weakly referenceable and die as soon as their count reaches zero.
KvObject *target() { return KvSet_New(nullptr); }

// Null and None both mean no callback, so they give one shared reference. Proxies are shared in
// the same way, but separately from plain references.
TEST(WeakrefTest, CanonicalReferencesAreReused) {
    KvObject *s = target();
    KvObject *a = KvWeakref_NewRef(s, nullptr);
    KvObject *b = KvWeakref_NewRef(s, Kv_None);
    EXPECT_EQ(a, b);
    KvObject *p1 = KvWeakref_NewProxy(s, nullptr);
    KvObject *p2 = KvWeakref_NewProxy(s, nullptr);
    EXPECT_EQ(p1, p2);
    EXPECT_NE(p1, a);
    KvObject *got = nullptr;
    EXPECT_EQ(KvWeakref_GetRef(a, &got), 1);
    EXPECT_EQ(got, s);
    // KvWeakref_GetRef returned a strong reference. Unless it is released, the set would survive
    // the next line and the checks for a dead referent would fail.
    Kv_DECREF(got);
    Kv_DECREF(s);  // the referent dies
    EXPECT_EQ(KvWeakref_GetRef(a, &got), 0);
    EXPECT_EQ(KvWeakref_GetObject(a), Kv_None);
    EXPECT_EQ(KvObject_Size(p1), -1);
    EXPECT_EQ(pendingMessage(), "ReferenceError: weakly-referenced object no longer exists");
    KvObject *r = KvObject_Repr(a);
    EXPECT_NE(std::string(KvUnicode_AsUTF8(r)).find("; dead>"), std::string::npos);
    // a and b are one object, as are p1 and p2, but each call handed out its own reference, so
    // each is released.
    for (KvObject *o : {a, b, p1, p2, r}) Kv_DECREF(o);
}

TEST(WeakrefTest, CallbacksRunNewestFirstWithDeadReferences) {
    KvObject *s = target();
    KvObject *log = KvList_New(0);
    KvObject *append = KvObject_GetAttrString(log, "append");
    KvObject *refs[3];
    // References with a callback are never shared, even when the callback is the same, so three
    // are created. The log then holds them as 2, 1, 0.
    for (auto &r : refs) r = KvWeakref_NewRef(s, append);
    EXPECT_NE(refs[0], refs[1]);
    Kv_DECREF(s);
    ASSERT_EQ(KvList_Size(log), 3);
    EXPECT_EQ(KvList_GetItem(log, 0), refs[2]);
    EXPECT_EQ(KvList_GetItem(log, 1), refs[1]);
    EXPECT_EQ(KvList_GetItem(log, 2), refs[0]);
    EXPECT_EQ(_KvWeakref_IsDead(refs[0]), 1);
    for (KvObject *r : refs) Kv_DECREF(r);
    Kv_DECREF(append);
    Kv_DECREF(log);
}

TEST(WeakrefTest, CreationErrorsAndHashing) {
    KvObject *i = KvLong_FromLong(5);
    EXPECT_EQ(KvWeakref_NewRef(i, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: cannot create weak reference to 'int' object");
    // A frozenset is used because the hash checks below need a referent that is hashable as well
    // as weakly referenceable.
    KvObject *s = KvFrozenSet_New(nullptr);
    EXPECT_EQ(KvWeakref_NewRef(s, i), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: callback must be callable or None, not 'int'");
    KvObject *r = KvWeakref_NewRef(s, nullptr);
    EXPECT_EQ(KvObject_Hash(r), KvObject_Hash(s));
    KvObject *other = KvFrozenSet_New(nullptr);
    KvObject *r2 = KvWeakref_NewRef(other, nullptr);
    Kv_DECREF(other);
    // A weak reference takes its hash from its referent. This one was never hashed while the
    // referent lived, so there is no value to return.
    EXPECT_EQ(KvObject_Hash(r2), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: weak object has gone away");
    for (KvObject *o : {i, s, r, r2}) Kv_DECREF(o);
}

}  // namespace

// tests/capi/context_test.cpp: the persistent trie mapping (association, removal, node
// kinds, collisions, iteration, equality) and context variables (contexts, variables,
// tokens, switching and watchers).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/hamt.h"
#include "test_support.h"

namespace {

// Drives the mapping and the context API from C++ and compares results through their repr text, so
// a test reads as a run of updates followed by expected strings. Mapping updates return a new
// mapping, and the small holder below swaps it in and drops the previous one. Context tests work
// on the context pointer of the current thread state, which is taken out beforehand and put back
// afterwards, so that lazily created contexts do not leak into other tests. Failed calls are
// checked by their return value and then by the text of the pending error. Later tests cover
// interpreter-wide watcher slots, failing allocations, garbage-collected cycles and reuse of
// released contexts, and they release their references by hand.
KvObject *asObj(KvHamtObject *m) { return reinterpret_cast<KvObject *>(m); }

/// Owning holder of a mapping that tests rebind as they update it.
struct Map {
    // Owned reference, so the destructor and the two update methods must each balance it. The
    // destructor accepts null in case creation failed.
    KvHamtObject *m = _KvHamt_New();
    ~Map() { Kv_XDECREF(asObj(m)); }
    // Binds k to v and makes the result the current mapping. Neither argument's reference is taken
    // over, so callers still release their own. A failed assertion returns from this helper only,
    // leaving m as it was while the calling test carries on.
    void set(KvObject *k, KvObject *v) {
        KvHamtObject *n = _KvHamt_Assoc(m, k, v);
        ASSERT_NE(n, nullptr) << kvtest::pendingMessage();
        // The new mapping is already an owned reference, so it is stored without a further
        // increment and the previous mapping loses the one held here.
        Kv_SETREF(m, n);
    }
    // Removing an absent key yields the same mapping with one more reference; the swap below then
    // drops one, so the count still balances.
    void del(KvObject *k) {
        KvHamtObject *n = _KvHamt_Without(m, k);
        ASSERT_NE(n, nullptr) << kvtest::pendingMessage();
        Kv_SETREF(m, n);
    }
    // Turns the three outcomes of a lookup into one comparable string. The found value is borrowed
    // from the mapping and is not released here. A stored string shows up with quotes, as 'v', so
    // it cannot be confused with the <missing> marker.
    std::string get(KvObject *k) {
        KvObject *v = nullptr;
        int r = _KvHamt_Find(m, k, &v);
        if (r == KV_HAMT_ERROR) return "<error: " + kvtest::pendingMessage() + ">";
        return r == KV_HAMT_FOUND ? kvtest::repr(v) : "<missing>";
    }
    // Exposes the type name of the root node, which lets tests see when the tree changes its
    // internal layout although the contents look the same from outside.
    const char *rootKind() const { return KV_TYPE(m->h_root)->tp_name; }
};

/// Ints whose hashes fold to distinct lowest-five-bit chunks: 0..n-1.
KvObject *intKey(long v) { return KvLong_FromLong(v); }

// Collects the repr of each item in iteration order. The items are owned and released in the loop,
// while the view stays the caller's to release.
std::vector<std::string> iterate(KvObject *view) {
    std::vector<std::string> out;
    KvObject *it = KvObject_GetIter(view);
    while (KvObject *x = KvIter_Next(it)) {
        out.push_back(kvtest::repr(x));
        Kv_DECREF(x);
    }
    Kv_XDECREF(it);
    return out;
}

TEST(Hamt, AssocFindWithoutAndIdentityShortcuts) {
    Map map;
    KvObject *k = KvUnicode_FromString("k"), *v = KvUnicode_FromString("v"), *w = KvUnicode_FromString("w");
    map.set(k, v);
    EXPECT_EQ(_KvHamt_Len(map.m), 1);
    EXPECT_EQ(map.get(k), "'v'");
    KvHamtObject *same = _KvHamt_Assoc(map.m, k, v);
    EXPECT_EQ(same, map.m) << "binding the same value object returns the same mapping";
    // Even when the result is the same object it comes with its own reference, which has to be
    // dropped separately from the one held by map.
    Kv_DECREF(asObj(same));
    KvHamtObject *changed = _KvHamt_Assoc(map.m, k, w);
    EXPECT_NE(changed, map.m);
    EXPECT_EQ(map.get(k), "'v'") << "the old mapping is untouched";
    Kv_DECREF(asObj(changed));

    KvObject *absent = KvUnicode_FromString("absent");
    KvHamtObject *without = _KvHamt_Without(map.m, absent);
    EXPECT_EQ(without, map.m);
    Kv_DECREF(asObj(without));
    KvHamtObject *empty = _KvHamt_Without(map.m, k);
    KvHamtObject *canonicalEmpty = _KvHamt_New();
    // Comparing pointers is enough here because both sides are the one shared empty object, not
    // two mappings that happen to be empty.
    EXPECT_EQ(empty, canonicalEmpty) << "removing the last key gives the shared empty mapping";
    Kv_DECREF(asObj(empty));
    Kv_DECREF(asObj(canonicalEmpty));
    for (KvObject *o : {k, v, w, absent}) Kv_DECREF(o);
}

// Checks both layout thresholds of the root. Keys 0 to 16 fall into 17 different slots, which is
// one more than a bitmap root takes before it turns into an array node.
TEST(Hamt, SeventeenKeysMakeAnArrayNodeAndBack) {
    Map map;
    std::vector<KvObject *> keys;
    for (long i = 0; i < 17; i++) {
        keys.push_back(intKey(i));
        map.set(keys.back(), keys.back());
    }
    EXPECT_STREQ(map.rootKind(), "hamt_array_node");
    EXPECT_EQ(_KvHamt_Len(map.m), 17);
    for (long i = 0; i < 17; i++) EXPECT_EQ(map.get(keys[i]), std::to_string(i));
    map.del(keys[3]);
    // Sixteen entries remain, and the root is still an array node, so shrinking does not happen at
    // the same count that growing does.
    EXPECT_STREQ(map.rootKind(), "hamt_array_node");
    // This leaves 15 entries, the count at which the root goes back to a bitmap node. The lookups
    // that follow confirm that the conversion lost only the removed keys.
    map.del(keys[5]);
    EXPECT_STREQ(map.rootKind(), "hamt_bitmap_node");
    EXPECT_EQ(_KvHamt_Len(map.m), 15);
    EXPECT_EQ(map.get(keys[5]), "<missing>");
    EXPECT_EQ(map.get(keys[16]), "16");
    for (KvObject *k : keys) Kv_DECREF(k);
}

TEST(Hamt, CollisionsKeepInsertionOrderAndShrink) {
    // 2^32 + 1 and 1 fold to the same 32 bits: (h ^ (h >> 32)) drops the difference.
    Map map;
    // Folding xors the upper half of the hash into the lower one. For b the lower half is 0 and
    // the upper half is 1, giving 0 ^ 1 = 1, the same as a. These two therefore agree in every
    // five-bit chunk and no deeper level can separate them.
    KvObject *a = KvLong_FromLongLong(1), *b = KvLong_FromLongLong((1LL << 32) | 0), *c = KvLong_FromLongLong(0);
    // hash(a)=1 folds to 1; hash(b)=2^32 folds to 1; c=0 folds to 0 (different).
    map.set(a, a);
    map.set(b, b);
    map.set(c, c);
    EXPECT_EQ(map.get(a), "1");
    EXPECT_EQ(map.get(b), "4294967296");
    KvObject *keys = _KvHamt_NewIterKeys(map.m);
    std::vector<std::string> order = iterate(keys);
    Kv_DECREF(keys);
    ASSERT_EQ(order.size(), 3u);
    // Key 0 was added last but sits in slot 0, ahead of the colliding pair in slot 1. Insertion
    // order therefore holds only within a collision, not across the mapping.
    EXPECT_EQ(order[0], "0");
    EXPECT_EQ(order[1], "1") << "colliding keys iterate in insertion order";
    EXPECT_EQ(order[2], "4294967296");
    // Takes one of the two colliding keys away; the other must still be found once its partner is
    // gone. Emptying the mapping afterwards walks the same path down to zero entries.
    map.del(a);
    EXPECT_EQ(map.get(a), "<missing>");
    EXPECT_EQ(map.get(b), "4294967296");
    map.del(b);
    map.del(c);
    EXPECT_EQ(_KvHamt_Len(map.m), 0);
    for (KvObject *o : {a, b, c}) Kv_DECREF(o);
}

TEST(Hamt, HashFoldingMinusOneIsMinusTwo) {
    Map map;
    KvObject *m1 = KvLong_FromLong(-1), *m2 = KvLong_FromLong(-2);  // both hash to -2
    // Equal hashes must not merge the two keys. Both bindings have to survive, so the length below
    // is 2 and each lookup returns its own number.
    map.set(m1, m1);
    map.set(m2, m2);
    EXPECT_EQ(map.get(m1), "-1");
    EXPECT_EQ(map.get(m2), "-2");
    EXPECT_EQ(_KvHamt_Len(map.m), 2);
    Kv_DECREF(m1);
    Kv_DECREF(m2);
}

TEST(Hamt, ManyKeysRandomOrderRoundTrip) {
    Map map;
    std::vector<KvObject *> keys;
    for (long i = 0; i < 3000; i++) {
        // 7919 shares no factor with 3000, so i * 7919 % 3000 visits each number from 0 to 2999
        // once, in scattered order: 0, 1919, 838 and so on. The 3000 keys are therefore distinct,
        // which the length check relies on.
        keys.push_back(KvUnicode_FromFormat("key%ld", i * 7919 % 3000));
        map.set(keys.back(), keys.back());
    }
    EXPECT_EQ(_KvHamt_Len(map.m), 3000);
    KvObject *view = _KvHamt_NewIterItems(map.m);
    EXPECT_EQ(iterate(view).size(), 3000u);
    Kv_DECREF(view);
    // Removes the keys at even positions of the vector, half of the 3000. Position, not the number
    // in the key, decides what is gone, and the final loop tests the same parity.
    for (size_t i = 0; i < keys.size(); i += 2) map.del(keys[i]);
    EXPECT_EQ(_KvHamt_Len(map.m), 1500);
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(map.get(keys[i]) == "<missing>", i % 2 == 0) << i;
    for (KvObject *k : keys) Kv_DECREF(k);
}

TEST(Hamt, EqualityAndLanguageLevelSlots) {
    Map a, b;
    for (long i = 0; i < 40; i++) {
        KvObject *k = intKey(i);
        a.set(k, k);
        Kv_DECREF(k);
    }
    // The same 40 pairs go in from the highest key to the lowest, so the two mappings are built
    // along different paths.
    for (long i = 39; i >= 0; i--) {
        KvObject *k = intKey(i);
        b.set(k, k);
        Kv_DECREF(k);
    }
    EXPECT_EQ(_KvHamt_Eq(a.m, b.m), 1) << "order of building does not matter";
    EXPECT_EQ(KvObject_RichCompareBool(asObj(a.m), asObj(b.m), KvCmp_EQUAL), 1);
    KvObject *k0 = intKey(0), *other = KvUnicode_FromString("x");
    // Rebinds key 0 in b only. Both mappings still hold the same 40 keys, so the comparison has to
    // look at values to find the difference.
    b.set(k0, other);
    EXPECT_EQ(_KvHamt_Eq(a.m, b.m), 0);
    KvObject *d = KvDict_New();
    EXPECT_EQ(KvObject_RichCompareBool(asObj(a.m), d, KvCmp_EQUAL), 0) << "a dict is never equal";
    EXPECT_EQ(KvObject_Length(asObj(a.m)), 40);
    EXPECT_EQ(KvSequence_Contains(asObj(a.m), k0), 1);
    KvObject *missing = intKey(99);
    EXPECT_EQ(KvObject_GetItem(asObj(a.m), missing), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "KeyError: 99");
    // A hash of -1 signals failure, with the reason left as the pending error that the next check
    // reads.
    EXPECT_EQ(KvObject_Hash(asObj(a.m)), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: unhashable type: 'hamt'");
    for (KvObject *o : {k0, other, d, missing}) Kv_DECREF(o);
}

TEST(Hamt, EmptyMappingLookupsDoNotHash) {
    Map map;
    // A list cannot be hashed, so using it as a key reveals whether a lookup computes the hash at
    // all.
    KvObject *unhashable = KvList_New(0);
    KvObject *get = KvObject_GetAttrString(asObj(map.m), "get");
    ASSERT_NE(get, nullptr) << kvtest::pendingMessage();
    // With nothing stored, the lookup can answer None without touching the key. Once one entry
    // exists, the same call has to hash the list and fails.
    KvObject *r = KvObject_CallOneArg(get, unhashable);
    EXPECT_EQ(kvtest::repr(r), "None");
    Kv_XDECREF(r);
    KvObject *one = intKey(1);
    map.set(one, one);
    Kv_DECREF(get);
    // The method object fetched earlier is bound to the empty mapping, and map.set has since put a
    // different one in map.m. It must be fetched again, or the call would still ask the empty
    // mapping.
    get = KvObject_GetAttrString(asObj(map.m), "get");
    r = KvObject_CallOneArg(get, unhashable);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: unhashable type: 'list'");
    Kv_DECREF(get);
    Kv_DECREF(one);
    Kv_DECREF(unhashable);
}

TEST(Hamt, ViewTakenBeforeAnUpdateKeepsTheOldKeys) {
    Map map;
    KvObject *a = KvUnicode_FromString("a"), *b = KvUnicode_FromString("b");
    map.set(a, a);
    // The view refers to the mapping as it is now. The update on the next line swaps the holder to
    // a new mapping, so the view keeps the old one alive and still shows a single key.
    KvObject *view = _KvHamt_NewIterKeys(map.m);
    map.set(b, b);
    EXPECT_EQ(KvObject_Length(view), 1);
    EXPECT_EQ(iterate(view), std::vector<std::string>{"'a'"});
    Kv_DECREF(view);
    Kv_DECREF(a);
    Kv_DECREF(b);
}

}  // namespace

// ---- context variables ----

#include "internal/context.h"
#include "internal/state.h"

namespace {

/// Runs each test on a thread state without a current context, restoring it afterwards.
class Contexts : public ::testing::Test {
protected:
    // Owns the thread's former context while a test runs. The reference moves out of the thread
    // state and back again, so no count is changed for it.
    KvObject *saved = nullptr;
    void SetUp() override {
        KvThreadState *ts = _KvThreadState_GET();
        saved = ts->context;
        ts->context = nullptr;
    }
    // Releases whatever context the test left current, which may be none if it only read
    // variables, and only then puts the saved one back. Overwriting the pointer first would leak
    // the test's context.
    void TearDown() override {
        KvThreadState *ts = _KvThreadState_GET();
        Kv_XDECREF(ts->context);
        ts->context = saved;
    }
    static std::string get(KvObject *var, KvObject *dflt = nullptr) {
        KvObject *v = nullptr;
        if (KvContextVar_Get(var, dflt, &v) < 0) return "<error: " + kvtest::pendingMessage() + ">";
        if (v == nullptr) return "<none>";
        std::string s = kvtest::repr(v);
        Kv_DECREF(v);
        return s;
    }
    /// var.get() through the method (LookupError when unbound without defaults).
    static std::string methodGet(KvObject *var) {
        // Unlike the C function, the method has no way to return "no value", so the same situation
        // arrives as an error string.
        KvObject *r = KvObject_CallMethod(var, "get", nullptr);
        if (r == nullptr) return "<error: " + kvtest::pendingMessage() + ">";
        std::string s = kvtest::repr(r);
        Kv_DECREF(r);
        return s;
    }
};

TEST_F(Contexts, GetDefaultsAndLazyContext) {
    KvObject *plain = KvContextVar_New("plain", nullptr);
    KvObject *one = KvLong_FromLong(1), *two = KvLong_FromLong(2);
    KvObject *withDefault = KvContextVar_New("d", one);
    EXPECT_EQ(get(plain), "<none>");
    EXPECT_EQ(_KvThreadState_GET()->context, nullptr) << "reading never creates a context";
    std::string err = methodGet(plain);
    // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
    // repr holds an address that differs from run to run.
    EXPECT_EQ(err.rfind("<error: LookupError: <ContextVar name='plain' at ", 0), 0u) << err;
    EXPECT_EQ(get(withDefault), "1");
    EXPECT_EQ(get(withDefault, two), "2") << "the argument default wins";
    std::string r = kvtest::repr(withDefault);
    EXPECT_EQ(r.rfind("<ContextVar name='d' default=1 at ", 0), 0u) << r;
    for (KvObject *o : {plain, one, two, withDefault}) Kv_DECREF(o);
}

TEST_F(Contexts, SetResetAndTokens) {
    KvObject *var = KvContextVar_New("v", nullptr);
    KvObject *a = KvUnicode_FromString("a"), *b = KvUnicode_FromString("b");
    // The first set finds no earlier binding, so t1 records the missing marker instead of a value,
    // whereas t2 below records 'a'. Each token can undo exactly its own set.
    KvObject *t1 = KvContextVar_Set(var, a);
    ASSERT_NE(t1, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(get(var), "'a'");
    KvObject *t2 = KvContextVar_Set(var, b);
    EXPECT_EQ(get(var), "'b'");
    KvObject *old = KvObject_GetAttrString(t2, "old_value");
    EXPECT_EQ(kvtest::repr(old), "'a'");
    Kv_XDECREF(old);
    EXPECT_EQ(KvContextVar_Reset(var, t2), 0);
    EXPECT_EQ(get(var), "'a'");
    // A token works once. The second attempt fails even though the variable and the context are
    // the right ones.
    EXPECT_EQ(KvContextVar_Reset(var, t2), -1);
    std::string msg = kvtest::pendingMessage();
    EXPECT_NE(msg.find("has already been used once"), std::string::npos) << msg;
    KvObject *missing = KvObject_GetAttrString(t1, "old_value");
    EXPECT_EQ(kvtest::repr(missing), "<Token.MISSING>");
    Kv_XDECREF(missing);
    EXPECT_EQ(KvContextVar_Reset(var, t1), 0);
    EXPECT_EQ(get(var), "<none>") << "a missing old value removes the binding";
    std::string tr = kvtest::repr(t1);
    EXPECT_EQ(tr.rfind("<Token used var=<ContextVar name='v' at ", 0), 0u) << tr;

    KvObject *other = KvContextVar_New("other", nullptr);
    KvObject *t3 = KvContextVar_Set(var, a);
    // The token is unused and the context matches, so the variable mismatch is the one reason left
    // for this failure.
    EXPECT_EQ(KvContextVar_Reset(other, t3), -1);
    msg = kvtest::pendingMessage();
    EXPECT_NE(msg.find("was created by a different ContextVar"), std::string::npos) << msg;
    for (KvObject *o : {var, a, b, t1, t2, other, t3}) Kv_DECREF(o);
}

TEST_F(Contexts, RunIsolatesChangesAndTokensRememberTheirContext) {
    KvObject *var = KvContextVar_New("v", nullptr);
    KvObject *outer = KvUnicode_FromString("outer");
    KvObject *tok = KvContextVar_Set(var, outer);
    ASSERT_NE(tok, nullptr);
    // The copy is taken after the set, so it starts out with v bound to 'outer' and can then
    // diverge from the context it came from.
    KvObject *ctx = KvContext_CopyCurrent();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KvContext_Enter(ctx), 0);
    KvObject *inner = KvUnicode_FromString("inner");
    KvObject *tokInner = KvContextVar_Set(var, inner);
    EXPECT_EQ(get(var), "'inner'");
    // tok was made in the outer context, but the copy is current now, so the reset is refused and
    // 'inner' stays bound.
    EXPECT_EQ(KvContextVar_Reset(var, tok), -1);
    std::string msg = kvtest::pendingMessage();
    EXPECT_NE(msg.find("was created in a different Context"), std::string::npos) << msg;
    // A context cannot be entered again while it is active. The failed attempt does not disturb
    // the first entry, which the single exit below still ends.
    EXPECT_EQ(KvContext_Enter(ctx), -1);
    msg = kvtest::pendingMessage();
    EXPECT_NE(msg.find("is already entered"), std::string::npos) << msg;
    ASSERT_EQ(KvContext_Exit(ctx), 0);
    EXPECT_EQ(get(var), "'outer'") << "the caller's context is unchanged";
    EXPECT_EQ(KvContext_Exit(ctx), -1);
    msg = kvtest::pendingMessage();
    EXPECT_NE(msg.find("has not been entered"), std::string::npos) << msg;
    // Reads the binding straight from the context object, which works after leaving it and does
    // not make it current.
    KvObject *inCtx = KvObject_GetItem(ctx, var);
    EXPECT_EQ(kvtest::repr(inCtx), "'inner'") << "the entered context kept its change";
    Kv_XDECREF(inCtx);
    for (KvObject *o : {var, outer, tok, ctx, inner, tokInner}) Kv_DECREF(o);
}

TEST_F(Contexts, MappingSlotsAndEquality) {
    KvObject *var = KvContextVar_New("v", nullptr);
    KvObject *one = KvLong_FromLong(1), *five = KvLong_FromLong(5);
    KvObject *tok = KvContextVar_Set(var, one);
    KvObject *c1 = KvContext_CopyCurrent(), *c2 = KvContext_CopyCurrent();
    // The two copies are separate objects that compare equal because their bindings match.
    EXPECT_NE(c1, c2);
    EXPECT_EQ(KvObject_RichCompareBool(c1, c2, KvCmp_EQUAL), 1);
    EXPECT_EQ(KvObject_Length(c1), 1);
    EXPECT_EQ(KvSequence_Contains(c1, var), 1);
    EXPECT_EQ(KvObject_GetItem(c1, five), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: a ContextVar key was expected, got 5");
    // Returns -1 for a key of the wrong type, which is distinct from 0 for a variable that is
    // simply not bound.
    EXPECT_EQ(KvSequence_Contains(c1, five), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: a ContextVar key was expected, got 5");
    KvObject *args = KvTuple_Pack(1, five);
    EXPECT_EQ(KvObject_Call(reinterpret_cast<KvObject *>(&KvContext_Type), args, nullptr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: Context() does not accept any arguments");
    EXPECT_EQ(KvContext_Copy(five), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: an instance of Context was expected");
    EXPECT_EQ(KvObject_CallNoArgs(reinterpret_cast<KvObject *>(&KvContextToken_Type)), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "RuntimeError: Tokens can only be created by ContextVars");
    for (KvObject *o : {var, one, five, tok, c1, c2, args}) Kv_DECREF(o);
}

int watcherCalls = 0;
// Counts switches only; other event kinds pass without effect. Returning 0 reports success to the
// caller.
int countingWatcher(KvContextEvent event, KvObject *) {
    if (event == Kv_CONTEXT_SWITCHED) watcherCalls++;
    return 0;
}

// Fills all eight watcher slots, then frees them again. The ID checks need the interpreter to have
// no watcher registered on entry, since IDs are handed out from 0 upwards.
TEST_F(Contexts, Watchers) {
    int ids[8];
    for (int i = 0; i < 8; i++) {
        ids[i] = KvContext_AddWatcher(countingWatcher);
        ASSERT_EQ(ids[i], i);
    }
    EXPECT_EQ(KvContext_AddWatcher(countingWatcher), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "RuntimeError: no more context watcher IDs available");
    // Leaves only ID 0 registered, so that a switch makes a single call to the counter.
    for (int i = 1; i < 8; i++) ASSERT_EQ(KvContext_ClearWatcher(ids[i]), 0);
    // The two failures differ: 8 lies outside the valid range 0 to 7, while 3 is a valid ID whose
    // slot was just emptied.
    EXPECT_EQ(KvContext_ClearWatcher(8), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: Invalid context watcher ID 8");
    EXPECT_EQ(KvContext_ClearWatcher(3), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: No context watcher set for ID 3");
    watcherCalls = 0;
    KvObject *ctx = KvContext_New();
    uint64_t before = _KvThreadState_GET()->context_ver;
    ASSERT_EQ(KvContext_Enter(ctx), 0);
    ASSERT_EQ(KvContext_Exit(ctx), 0);
    // Entering and leaving are one switch each, so the single remaining watcher runs twice and the
    // thread's context version also moves on by 2.
    EXPECT_EQ(watcherCalls, 2);
    EXPECT_EQ(_KvThreadState_GET()->context_ver, before + 2);
    // Frees the last slot, because the following watcher test expects to be given ID 0 again.
    EXPECT_EQ(KvContext_ClearWatcher(ids[0]), 0);
    Kv_DECREF(ctx);
}

int otherWatcherCalls = 0;
int otherWatcher(KvContextEvent event, KvObject *) {
    if (event == Kv_CONTEXT_SWITCHED) otherWatcherCalls++;
    return 0;
}

// Each interpreter has eight watchers of its own: a sub-interpreter numbers its watchers from
// 0 whatever the main one holds, and a switch calls only the watchers of its own interpreter.
TEST_F(Contexts, WatchersBelongToTheirInterpreter) {
    KvThreadState *mainTs = KvThreadState_Get();
    int mainId = KvContext_AddWatcher(countingWatcher);
    ASSERT_EQ(mainId, 0);
    // The new interpreter's thread state becomes the current one, so the watcher and context calls
    // below act on it until mainTs is swapped back in.
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    int subIds[8];
    for (int i = 0; i < 8; i++) {
        subIds[i] = KvContext_AddWatcher(otherWatcher);
        EXPECT_EQ(subIds[i], i);
    }
    EXPECT_EQ(KvContext_AddWatcher(otherWatcher), -1);
    kvtest::pendingMessage();
    watcherCalls = otherWatcherCalls = 0;
    KvObject *ctx = KvContext_New();
    ASSERT_EQ(KvContext_Enter(ctx), 0);
    ASSERT_EQ(KvContext_Exit(ctx), 0);
    Kv_DECREF(ctx);
    // Eight watchers are registered and there are two switches, enter and exit, which makes 8 * 2
    // = 16 calls.
    EXPECT_EQ(otherWatcherCalls, 16);
    EXPECT_EQ(watcherCalls, 0);
    // Starts at 1 on purpose: ID 0 is still registered when the interpreter ends, so the checks
    // that follow also cover a watcher that was never cleared.
    for (int i = 1; i < 8; i++) EXPECT_EQ(KvContext_ClearWatcher(subIds[i]), 0);
    Kv_EndInterpreter(sub);
    // Needed before any further API call, since the thread state of the ended interpreter can no
    // longer be used.
    KvThreadState_Swap(mainTs);
    // The main interpreter's watcher is still its own, and the sub-interpreter's are gone with it.
    watcherCalls = otherWatcherCalls = 0;
    ctx = KvContext_New();
    ASSERT_EQ(KvContext_Enter(ctx), 0);
    ASSERT_EQ(KvContext_Exit(ctx), 0);
    Kv_DECREF(ctx);
    EXPECT_EQ(watcherCalls, 2);
    EXPECT_EQ(otherWatcherCalls, 0);
    // ID 1 was only ever handed out in the sub-interpreter during this test, so the main one
    // reports its slot as empty.
    EXPECT_EQ(KvContext_ClearWatcher(1), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: No context watcher set for ID 1");
    EXPECT_EQ(KvContext_ClearWatcher(mainId), 0);
}

}  // namespace

extern "C" KvObject *KvInit__contextvars(void) noexcept;

namespace {

TEST(ContextvarsModule, TypesAndCopyContext) {
    // The init function hands back a module definition, not a finished module. The module is then
    // created from the definition and a spec, and its contents are filled in by the separate exec
    // step, which must come before the attribute lookups.
    KvObject *def = KvInit__contextvars();
    ASSERT_NE(def, nullptr);
    // A plain module object serves as the spec, as it can carry the name attribute that creation
    // needs.
    KvObject *spec = KvModule_New("spec");
    KvObject *name = KvUnicode_FromString("_contextvars");
    KvObject_SetAttrString(spec, "name", name);
    Kv_DECREF(name);
    KvObject *mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
    Kv_DECREF(spec);
    ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
    ASSERT_EQ(KvModule_Exec(mod), 0) << kvtest::pendingMessage();
    for (const char *t : {"Context", "ContextVar", "Token"}) {
        KvObject *o = KvObject_GetAttrString(mod, t);
        EXPECT_NE(o, nullptr) << t << ": " << kvtest::pendingMessage();
        Kv_XDECREF(o);
    }
    KvObject *token = KvObject_GetAttrString(mod, "Token");
    KvObject *missing = token ? KvObject_GetAttrString(token, "MISSING") : nullptr;
    EXPECT_EQ(kvtest::repr(missing), "<Token.MISSING>");
    Kv_XDECREF(missing);
    Kv_XDECREF(token);
    KvObject *copy = KvObject_CallMethod(mod, "copy_context", nullptr);
    ASSERT_NE(copy, nullptr) << kvtest::pendingMessage();
    EXPECT_TRUE(KvContext_CheckExact(copy));
    Kv_DECREF(copy);
    Kv_DECREF(mod);
}

}  // namespace

#include "fail_alloc.h"

namespace {

TEST(Hamt, AllocationFailuresLeaveTheInputUnchanged) {
    // Grow a mapping to 40 keys with the nth allocation failing at each step.
    for (int n = 1; n < 200; n++) {
        Map map;
        bool fired = false;
        for (long i = 0; i < 40 && !fired; i++) {
            KvObject *k = intKey(i);
            KvHamtObject *next;
            {
                // The scope ends right after the update, so that the checks and messages below run
                // outside the failure guard.
                kvtest::FailNthAllocation fail(n);
                next = _KvHamt_Assoc(map.m, k, k);
                fired = fail.fired();
            }
            if (next == nullptr) {
                EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << kvtest::pendingMessage();
                KvErr_Clear();
                // Keys 0 to i - 1 went in before this step, so a mapping left alone by the failed
                // update still has length i.
                EXPECT_EQ(_KvHamt_Len(map.m), i) << "the input mapping is untouched";
            } else {
                Kv_SETREF(map.m, next);
            }
            Kv_DECREF(k);
        }
    }
}

TEST(Hamt, CyclesThroughValuesAreCollected) {
    KvObject *list = KvList_New(0);
    KvHamtObject *m = _KvHamt_New();
    KvObject *key = KvUnicode_FromString("self");
    KvHamtObject *withList = _KvHamt_Assoc(m, key, list);
    KvList_Append(list, asObj(withList));  // list -> mapping -> node -> list
    // Created while the mapping is still referenced. The weak reference does not keep it alive, so
    // it can show afterwards whether the collector freed it.
    KvObject *weak = KvWeakref_NewRef(asObj(withList), nullptr);
    ASSERT_NE(weak, nullptr) << kvtest::pendingMessage();
    // After these releases only the loop itself keeps the list and the mapping alive, so reference
    // counting alone cannot free them.
    Kv_DECREF(asObj(withList));
    Kv_DECREF(list);
    Kv_DECREF(asObj(m));
    Kv_DECREF(key);
    KvGC_Collect();
    EXPECT_EQ(KvWeakref_GetObject(weak), Kv_None) << "the cycle was freed";
    Kv_DECREF(weak);
}

TEST(ContextVarGc, CyclesThroughTheNameOrTheDefaultAreCollected) {
    // Each row builds a variable whose name or default leads back to the variable through a str
    // subclass instance's dict, then drops every outside reference.
    struct Row {
        const char *what;
        const char *source;
    } rows[] = {
        {"name", "class S(str): pass\ns = S('n')\nv = ContextVar(s)\ns.v = v\ns.m = mark\n"},
        {"default", "class S(str): pass\ns = S('d')\nv = ContextVar('n', default=s)\ns.v = v\ns.m = mark\n"},
    };
    for (const Row &row : rows) {
        KvObject *globals = KvDict_New();
        KvObject *mod = KvImport_ImportModule("_contextvars");
        ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
        KvObject *cls = KvObject_GetAttrString(mod, "ContextVar");
        KvDict_SetItemString(globals, "ContextVar", cls);
        // The mark is stored in the dict of the string instance s and serves as a probe. Once the
        // outside references are gone, it dies only when s and its dict do, which shows that the
        // cycle was broken.
        KvObject *mark = KvRun_String("type('Mark', (), {})()", Kv_eval_input, globals, globals);
        ASSERT_NE(mark, nullptr) << kvtest::pendingMessage();
        KvDict_SetItemString(globals, "mark", mark);
        KvObject *weak = KvWeakref_NewRef(mark, nullptr);
        KvObject *r = KvRun_String(row.source, Kv_file_input, globals, globals);
        ASSERT_NE(r, nullptr) << row.what << ": " << kvtest::pendingMessage();
        Kv_DECREF(r);
        // Drops the names the script left behind, including s, v and mark. Without this the
        // globals would still reach the cycle from outside.
        KvDict_Clear(globals);
        for (KvObject *o : {globals, mod, cls, mark}) Kv_DECREF(o);
        KvGC_Collect();
        EXPECT_EQ(KvWeakref_GetObject(weak), Kv_None) << "the cycle through the " << row.what << " was freed";
        Kv_DECREF(weak);
    }
}

}  // namespace

namespace {

TEST(ContextRun, ChangesStayInTheRunContext) {
    KvThreadState *ts = _KvThreadState_GET();
    // There is no fixture here, so the test moves the current context aside itself and restores it
    // at the end.
    KvObject *saved = ts->context;
    ts->context = nullptr;
    KvObject *var = KvContextVar_New("r", nullptr);
    KvObject *ctx = KvContext_New();
    KvObject *setMethod = KvObject_GetAttrString(var, "set");
    KvObject *value = KvUnicode_FromString("inside");
    // Calls var.set('inside') with ctx as the current context for the length of the call, and
    // passes back what set returned, the token.
    KvObject *token = KvObject_CallMethod(ctx, "run", "OO", setMethod, value);
    ASSERT_NE(token, nullptr) << kvtest::pendingMessage();
    KvObject *got = nullptr;
    // Success with a null result means unbound, so the status and the value are checked
    // separately.
    ASSERT_EQ(KvContextVar_Get(var, nullptr, &got), 0);
    EXPECT_EQ(got, nullptr) << "the caller's context did not change";
    KvObject *inCtx = KvObject_GetItem(ctx, var);
    EXPECT_EQ(kvtest::repr(inCtx), "'inside'");
    Kv_XDECREF(inCtx);
    EXPECT_EQ(KvObject_CallMethod(ctx, "run", nullptr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: run() missing 1 required positional argument");
    for (KvObject *o : {var, ctx, setMethod, value, token}) Kv_DECREF(o);
    Kv_XDECREF(ts->context);
    ts->context = saved;
}

}  // namespace

namespace {

TEST(ContextFreeList, ReleasedContextsAreReused) {
    KvObject *first = KvContext_New();
    ASSERT_NE(first, nullptr);
    // Kept only to compare addresses, since first must not be used once it is released. No other
    // context may be created or released between the two creations, or the address could differ.
    void *address = first;
    Kv_DECREF(first);
    KvObject *second = KvContext_New();
    EXPECT_EQ(static_cast<void *>(second), address);
    // A reused object has to come back with a fresh count of one, just like a newly allocated one.
    EXPECT_EQ(KV_REFCNT(second), 1);
    EXPECT_EQ(KvObject_Length(second), 0) << "a recycled context starts empty";
    Kv_DECREF(second);
}

}  // namespace

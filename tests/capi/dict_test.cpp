// tests/capi/dict_test.cpp: dicts: table growth and order after deletions and resizes,
// str-only to general conversion, lookups whose equality raises or mutates the dict, the
// error-suppressing and error-reporting lookups, iteration while mutating, watchers and
// keys versions, split tables, popitem/setdefault, merge/update/copy and views.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/freelist.h"
#include "internal/state.h"
#include "internal/tuple.h"
#include "internal/typeobject.h"
#include "fail_alloc.h"

namespace {

// ---- fixture: keys with a chosen hash and an equality hook ----

struct Box {
    // First field, so that a Box pointer and a KvObject pointer are the same address.
    KvObject ob_base;
    // Chosen by the test and returned unchanged by boxHash. Two boxes with the same hash but
    // different ids collide in the table without being equal.
    Kv_hash_t hash;
    // The only thing equality looks at. Two separate boxes with the same hash and id therefore act
    // as the same key.
    int id;
};

/// Runs inside every Box equality test; returning -1 makes the comparison raise.
std::function<int()> gEqHook;

Kv_hash_t boxHash(KvObject *o) { return reinterpret_cast<Box *>(o)->hash; }
void boxDealloc(KvObject *o) { KvObject_Free(o); }
// Declared ahead because BoxType needs the function, while its body needs the address of BoxType.
KvObject *boxCompare(KvObject *a, KvObject *b, int op);

KvTypeObject BoxType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "Box",
    .tp_basicsize = sizeof(Box),
    .tp_dealloc = boxDealloc,
    .tp_hash = boxHash,
    .tp_richcompare = boxCompare,
};

// Answers only equality between two boxes and leaves other combinations to the runtime. The hook
// runs before the ids are compared, so a test can raise or change the dict in the middle of a
// lookup.
KvObject *boxCompare(KvObject *a, KvObject *b, int op) {
    if (KV_TYPE(a) != &BoxType || KV_TYPE(b) != &BoxType || op != KvCmp_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    if (gEqHook && gEqHook() < 0) {
        KvErr_SetString(KvExc_ValueError, "eq failed");
        return nullptr;
    }
    return Kv_NEWREF(reinterpret_cast<Box *>(a)->id == reinterpret_cast<Box *>(b)->id ? Kv_True : Kv_False);
}

// Writes both fields right after the allocation and returns a new reference. The hash and the id
// are free parameters, so tests can build collisions and equal but distinct keys at will.
KvObject *box(Kv_hash_t hash, int id) {
    Box *b = reinterpret_cast<Box *>(_KvObject_New(&BoxType));
    b->hash = hash;
    b->id = id;
    return &b->ob_base;
}

KvObject *str(const std::string &s) { return KvUnicode_FromString(s.c_str()); }

std::string text(KvObject *s) {
    const char *u = s ? KvUnicode_AsUTF8(s) : nullptr;
    return u ? u : "<null>";
}

// A failing repr gives "<error>" and leaves its exception pending, so a test that did not expect
// the failure also fails in TearDown.
std::string reprOf(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    if (!r) return "<error>";
    std::string s = text(r);
    Kv_DECREF(r);
    return s;
}

KvDictObject *D(KvObject *d) { return reinterpret_cast<KvDictObject *>(d); }

/// Keys in iteration order, as text (Box keys as "#id").
std::vector<std::string> keysOf(KvObject *d) {
    // KvDict_Next lends the key and value without handing over references, so nothing is released.
    // The text is copied at once, which keeps the result valid after the dict changes. A box with
    // id 7 appears as "#7".
    std::vector<std::string> out;
    Kv_ssize_t pos = 0;
    KvObject *k, *v;
    while (KvDict_Next(d, &pos, &k, &v))
        out.push_back(KV_TYPE(k) == &BoxType ? "#" + std::to_string(reinterpret_cast<Box *>(k)->id) : text(k));
    return out;
}

// Creates a new string object on each call, so repeated use of the same text is matched by value.
// The dict keeps its own references, so the key is released here whether or not the insert worked.
// The value is only borrowed and defaults to None.
int setStr(KvObject *d, const std::string &k, KvObject *v = Kv_None) {
    KvObject *key = str(k);
    int r = KvDict_SetItem(d, key, v);
    Kv_DECREF(key);
    return r;
}

int delStr(KvObject *d, const std::string &k) {
    KvObject *key = str(k);
    int r = KvDict_DelItem(d, key);
    Kv_DECREF(key);
    return r;
}

// Shares one ready BoxType between the tests and checks after each that no exception is left. The
// equality hook is global state, so the fixture resets it too.
class DictTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(KvType_Ready(&BoxType), 0); }
    void TearDown() override {
        // Hooks may capture local variables of the finished test by reference, so the hook has to
        // go before anything else can compare two boxes.
        gEqHook = nullptr;
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        KvErr_Clear();
    }
    // Takes the pending exception and so clears it. Subclasses of the expected type are accepted,
    // and a null message skips the text check for errors whose wording is not part of the test.
    static void expectError(KvObject *type, const char *message) {
        KvObject *exc = KvErr_GetRaisedException();
        ASSERT_NE(exc, nullptr) << "no exception pending";
        EXPECT_TRUE(KvErr_GivenExceptionMatches(exc, type)) << KV_TYPE(exc)->tp_name;
        if (message) {
            KvObject *s = KvObject_Str(exc);
            EXPECT_EQ(text(s), message);
            Kv_XDECREF(s);
        }
        Kv_DECREF(exc);
    }
};

// ---- table layout, growth and order ----

TEST_F(DictTest, NewDictSharesTheEmptyTableAndFirstInsertBuildsEightSlots) {
    KvObject *d = KvDict_New();
    EXPECT_EQ(D(d)->ma_keytable, &_KvDict_EmptyKeys);
    KvObject *v;
    KvObject *k = str("a");
    // Looking into the shared empty table finds nothing and allocates nothing. The dict gets a
    // table of its own only with the insert that follows.
    EXPECT_EQ(_Kv_dict_lookup(d, k, KvObject_Hash(k), &v), IX_EMPTY);
    ASSERT_EQ(KvDict_SetItem(d, k, Kv_None), 0);
    // The field stores the base-2 logarithm, so 3 means eight slots. Such a table takes five
    // entries, and with one used, four remain.
    EXPECT_EQ(D(d)->ma_keytable->kt_log2size, 3);
    EXPECT_EQ(D(d)->ma_keytable->kt_kind, KEYS_STR);
    EXPECT_EQ(D(d)->ma_keytable->kt_usable, 4);
    // The shared table's count still has its fixed value after a dict has started on it and moved
    // away, so attaching to it and leaving it does no counting.
    EXPECT_EQ(_KvDict_EmptyKeys.kt_refcount, INT64_MIN);
    Kv_DECREF(k);
    Kv_DECREF(d);
}

TEST_F(DictTest, GrowthFollowsTheLiveCount) {
    KvObject *d = KvDict_New();
    struct Step {
        int keys;
        // Each pair of steps sits on a limit. A table is filled to two thirds: 5 of 8, 10 of 16,
        // 21 of 32 and 42 of 64. The sixth key therefore needs 16 slots, the eleventh 32, the
        // twenty-second 64, and 43 keys need 128.
        int log2size;
    } steps[] = {{5, 3}, {6, 4}, {10, 4}, {11, 5}, {21, 5}, {22, 6}, {43, 7}};
    int n = 0;
    for (auto &s : steps) {
        for (; n < s.keys; n++) ASSERT_EQ(setStr(d, "k" + std::to_string(n)), 0);
        EXPECT_EQ(D(d)->ma_keytable->kt_log2size, s.log2size) << s.keys << " keys";
    }
    Kv_DECREF(d);
}

TEST_F(DictTest, AlternatingInsertAndDeleteNeverGrowsPastEightSlots) {
    KvObject *d = KvDict_New();
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(setStr(d, "k" + std::to_string(i)), 0);
        // Each insert is followed by deleting the key before it, so at most two keys are alive.
        // Deleted entries use up room until the table is rebuilt, and the rebuild is sized by the
        // live keys. Sized by inserts, 200 of them would need a far larger table.
        if (i > 0) {
            ASSERT_EQ(delStr(d, "k" + std::to_string(i - 1)), 0);
        }
    }
    EXPECT_EQ(D(d)->ma_keytable->kt_log2size, 3);
    EXPECT_EQ(keysOf(d), std::vector<std::string>{"k199"});
    Kv_DECREF(d);
}

TEST_F(DictTest, OrderSurvivesDeletionsResizesAndReinsertion) {
    KvObject *d = KvDict_New();
    std::vector<std::string> expect;
    for (int i = 0; i < 100; i++) ASSERT_EQ(setStr(d, "k" + std::to_string(i)), 0);
    for (int i = 0; i < 100; i += 2) ASSERT_EQ(delStr(d, "k" + std::to_string(i)), 0);
    ASSERT_EQ(setStr(d, "k0"), 0);  // reinserted: goes to the end
    for (int i = 100; i < 300; i++) ASSERT_EQ(setStr(d, "k" + std::to_string(i)), 0);  // forces rebuilds
    // Expected order: the 50 odd keys that were never deleted, then k0, which lost its old place
    // when it was deleted, then k100 to k299. That makes 251 keys.
    for (int i = 1; i < 100; i += 2) expect.push_back("k" + std::to_string(i));
    expect.push_back("k0");
    for (int i = 100; i < 300; i++) expect.push_back("k" + std::to_string(i));
    EXPECT_EQ(keysOf(d), expect);
    EXPECT_EQ(KvDict_Size(d), static_cast<Kv_ssize_t>(expect.size()));
    Kv_DECREF(d);
}

TEST_F(DictTest, NonStrKeyConvertsStrOnlyTableKeepingOrder) {
    KvObject *d = KvDict_New();
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(setStr(d, k), 0);
    ASSERT_EQ(D(d)->ma_keytable->kt_kind, KEYS_STR);
    // A key that is not a str cannot live in a str-only table, so this insert converts it. The
    // three earlier keys have to keep their order, with the box placed after them.
    KvObject *b = box(42, 7);
    ASSERT_EQ(KvDict_SetItem(d, b, Kv_True), 0);
    EXPECT_EQ(D(d)->ma_keytable->kt_kind, KEYS_GENERAL);
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "b", "c", "#7"}));
    KvObject *probe = box(42, 7);  // equal, not identical
    EXPECT_EQ(KvDict_GetItemWithError(d, probe), Kv_True);
    Kv_DECREF(probe);
    Kv_DECREF(b);
    Kv_DECREF(d);
}

TEST_F(DictTest, PresizedDicts) {
    struct Case {
        Kv_ssize_t n;
        bool empty;
        // Up to five entries fit the smallest table, so the dict just starts on the shared empty
        // one. Six give 16 slots. At two thirds full, 100000 entries would need 2^18 slots, yet
        // the result is 2^17, so a large hint is honoured only up to a limit.
        int log2size;
    } cases[] = {{0, true, 0}, {5, true, 0}, {6, false, 4}, {100000, false, 17}};
    for (auto &c : cases) {
        KvObject *d = _KvDict_NewPresized(c.n);
        if (c.empty) {
            EXPECT_EQ(D(d)->ma_keytable, &_KvDict_EmptyKeys);
        } else {
            EXPECT_EQ(D(d)->ma_keytable->kt_log2size, c.log2size);
            // The type of the future keys is unknown at this point, so a presized table starts in
            // the general layout.
            EXPECT_EQ(D(d)->ma_keytable->kt_kind, KEYS_GENERAL);
        }
        Kv_DECREF(d);
    }
}

// ---- lookups that call out ----

TEST_F(DictTest, CollidingKeysAreFoundByEquality) {
    KvObject *d = KvDict_New();
    std::vector<KvObject *> keys;
    for (int i = 0; i < 20; i++) {
        // Because the hashes are equal, the hash alone cannot tell the keys apart and each lookup
        // has to use equality to find its key. The box is stored as its own value, which makes the
        // right answer easy to recognise.
        keys.push_back(box(5, i));  // all in one probe chain
        ASSERT_EQ(KvDict_SetItem(d, keys.back(), keys.back()), 0);
    }
    for (int i = 0; i < 20; i++) {
        KvObject *probe = box(5, i);
        EXPECT_EQ(KvDict_GetItemWithError(d, probe), keys[i]);
        Kv_DECREF(probe);
    }
    // Removes a key from the middle of the chain. The following probe has the same hash, so it
    // must get past the gap and the other keys before it can report the key as absent.
    ASSERT_EQ(KvDict_DelItem(d, keys[3]), 0);
    KvObject *probe = box(5, 3);
    EXPECT_EQ(KvDict_GetItemWithError(d, probe), nullptr);
    EXPECT_EQ(KvDict_DelItem(d, probe), -1);
    expectError(KvExc_KeyError, nullptr);
    Kv_DECREF(probe);
    for (KvObject *k : keys) Kv_DECREF(k);
    Kv_DECREF(d);
}

TEST_F(DictTest, EqualityThatRaisesFailsTheLookupAndLeavesTheDict) {
    KvObject *d = KvDict_New();
    KvObject *k = box(9, 1);
    ASSERT_EQ(KvDict_SetItem(d, k, Kv_None), 0);
    // From here each comparison of two boxes raises. The new key shares hash 9 with the stored
    // one, so the lookup cannot avoid comparing them.
    gEqHook = [] { return -1; };
    KvObject *other = box(9, 2);
    KvObject *v;
    EXPECT_EQ(_Kv_dict_lookup(d, other, 9, &v), IX_ERROR);
    expectError(KvExc_ValueError, "eq failed");
    EXPECT_EQ(KvDict_SetItem(d, other, Kv_None), -1);
    expectError(KvExc_ValueError, "eq failed");
    // The failed insert must not have added an entry: an error during the search is not the same
    // as "not found".
    EXPECT_EQ(KvDict_Size(d), 1);
    gEqHook = nullptr;
    Kv_DECREF(other);
    Kv_DECREF(k);
    Kv_DECREF(d);
}

TEST_F(DictTest, EqualityThatRebuildsTheTableRestartsTheLookup) {
    KvObject *d = KvDict_New();
    KvObject *k1 = box(9, 1), *k2 = box(9, 2);
    ASSERT_EQ(KvDict_SetItem(d, k1, Kv_False), 0);
    ASSERT_EQ(KvDict_SetItem(d, k2, Kv_True), 0);
    int calls = 0;
    // The first comparison adds 50 keys, which replaces the table that the lookup was walking. The
    // counter goes up before the inserts, so a nested comparison would not start them again.
    // Returning 0 lets the id comparison go ahead.
    gEqHook = [&] {
        if (calls++ == 0)  // grow the dict from inside the first comparison
            for (int i = 0; i < 50; i++) setStr(d, "x" + std::to_string(i));
        return 0;
    };
    KvObject *probe = box(9, 2);
    // The lookup has to start over in the new table and still find the second box by equality,
    // past the first one with the same hash.
    EXPECT_EQ(KvDict_GetItemWithError(d, probe), Kv_True);
    EXPECT_GT(calls, 1);
    gEqHook = nullptr;
    Kv_DECREF(probe);
    Kv_DECREF(k1);
    Kv_DECREF(k2);
    Kv_DECREF(d);
}

TEST_F(DictTest, NonStrKeysInStrTablesGoThroughEquality) {
    KvObject *d = KvDict_New();
    ASSERT_EQ(setStr(d, "a"), 0);
    KvObject *a = str("a");
    KvObject *k = box(KvObject_Hash(a), 1);  // same hash as the stored str, not equal to it
    KvObject *v;
    EXPECT_EQ(_Kv_dict_lookup(d, k, reinterpret_cast<Box *>(k)->hash, &v), IX_EMPTY);
    // IX_ERROR here only means that this shortcut cannot answer: it needs a str key and a str-only
    // table. No exception is set, as the later check on KvErr_Occurred confirms, so callers have
    // to fall back to a full lookup.
    EXPECT_EQ(_KvDictKeys_StringLookup(D(d)->ma_keytable, k), IX_ERROR);
    EXPECT_GE(_KvDictKeys_StringLookup(D(d)->ma_keytable, a), 0);
    ASSERT_EQ(KvDict_SetItem(d, k, Kv_None), 0);  // now general
    EXPECT_EQ(_KvDictKeys_StringLookup(D(d)->ma_keytable, a), IX_ERROR);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(k);
    Kv_DECREF(a);
    Kv_DECREF(d);
}

// ---- error reporting ----

TEST_F(DictTest, GetItemSuppressesErrorsWhileWithErrorReportsThem) {
    KvObject *d = KvDict_New();
    // A dict cannot be hashed, so using it as a key makes each lookup fail before the table is
    // searched.
    KvObject *unhashable = KvDict_New();
    EXPECT_EQ(KvDict_GetItem(d, unhashable), nullptr);  // reported as unraisable
    EXPECT_EQ(KvErr_Occurred(), nullptr);

    EXPECT_EQ(KvDict_GetItemWithError(d, unhashable), nullptr);
    expectError(KvExc_TypeError, "cannot use 'dict' as a dict key (unhashable type: 'dict')");
    // The index lookups word a failed hash like every other keyed entry.
    EXPECT_EQ(_KvDict_LookupIndex(d, unhashable), -1);
    expectError(KvExc_TypeError, "cannot use 'dict' as a dict key (unhashable type: 'dict')");
    // Starts as None rather than null, so the test can tell "not written" from "set to null".
    KvObject *found = Kv_None;
    EXPECT_EQ(_KvDict_LookupIndexAndValue(d, unhashable, &found), -1);
    EXPECT_EQ(found, Kv_None);  // left alone when the hash fails
    expectError(KvExc_TypeError, "cannot use 'dict' as a dict key (unhashable type: 'dict')");
    KvObject *frozen = KvFrozenDict_New(nullptr);
    EXPECT_EQ(_KvDict_LookupIndex(frozen, unhashable), -1);
    expectError(KvExc_TypeError, "cannot use 'dict' as a frozendict key (unhashable type: 'dict')");
    Kv_DECREF(frozen);

    // A pending exception survives the suppressing lookup.
    KvErr_SetString(KvExc_ValueError, "kept");
    EXPECT_EQ(KvDict_GetItem(d, unhashable), nullptr);
    expectError(KvExc_ValueError, "kept");

    // Given something that is not a dict, KvDict_GetItem returns null silently. KvDict_GetItemRef
    // reports SystemError and also resets its output to null, which is visible because out started
    // as None.
    KvObject *notDict = KvTuple_New(0);
    EXPECT_EQ(KvDict_GetItem(notDict, unhashable), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    KvObject *out = Kv_None;
    EXPECT_EQ(KvDict_GetItemRef(notDict, unhashable, &out), -1);
    EXPECT_EQ(out, nullptr);
    expectError(KvExc_SystemError, nullptr);
    EXPECT_EQ(KvDict_Pop(d, unhashable, &out), 0);  // empty: no hashing
    EXPECT_EQ(KvDict_GetItemString(d, "\xff"), nullptr);  // invalid UTF-8: reported, not raised
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(unhashable);
    Kv_DECREF(d);
}

TEST_F(DictTest, ItemInterfaceResults) {
    KvObject *d = KvDict_New();
    ASSERT_EQ(KvDict_SetItemString(d, "a", Kv_True), 0);
    KvObject *out;
    // The result has three states: 1 for found, with a new reference in out, 0 for absent, with
    // out set to null, and -1 for an error. Only the first gives the caller something to release.
    EXPECT_EQ(KvDict_GetItemStringRef(d, "a", &out), 1);
    EXPECT_EQ(out, Kv_True);
    Kv_DECREF(out);
    EXPECT_EQ(KvDict_GetItemStringRef(d, "b", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KvDict_ContainsString(d, "a"), 1);
    EXPECT_EQ(KvDict_ContainsString(d, "b"), 0);
    EXPECT_EQ(KvDict_DelItemString(d, "b"), -1);
    // The text of a KeyError is the repr of the key, hence the inner quotes.
    expectError(KvExc_KeyError, "'b'");
    KvObject *key = str("a");
    EXPECT_EQ(KvDict_Pop(d, key, &out), 1);
    EXPECT_EQ(out, Kv_True);
    Kv_DECREF(out);
    EXPECT_EQ(KvDict_Pop(d, key, &out), 0);
    // With a null default this variant raises KeyError for a missing key, where KvDict_Pop just
    // returns 0.
    EXPECT_EQ(_KvDict_Pop(d, key, nullptr), nullptr);
    expectError(KvExc_KeyError, "'a'");
    Kv_DECREF(key);
    EXPECT_EQ(KvDict_Size(nullptr), -1);
    expectError(KvExc_SystemError, nullptr);
    Kv_DECREF(d);
}

// ---- iteration ----

KvObject *nextOf(KvObject *it) { return KV_TYPE(it)->tp_iternext(it); }

TEST_F(DictTest, AddingDuringIterationFailsAtEveryLaterStep) {
    KvObject *d = KvDict_New();
    for (const char *k : {"a", "b"}) ASSERT_EQ(setStr(d, k), 0);
    KvObject *it = KvObject_GetIter(d);
    KvObject *first = nextOf(it);
    EXPECT_EQ(text(first), "a");
    Kv_DECREF(first);
    ASSERT_EQ(setStr(d, "c"), 0);
    // Asked twice because the failure has to last: after the first error the iterator must not
    // carry on as if the dict were unchanged.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nextOf(it), nullptr);
        expectError(KvExc_RuntimeError, "dictionary changed size during iteration");
    }
    Kv_DECREF(it);
    Kv_DECREF(d);
}

TEST_F(DictTest, ReplacingKeysDuringIterationIsDetected) {
    KvObject *d = KvDict_New();
    for (const char *k : {"a", "b"}) ASSERT_EQ(setStr(d, k), 0);
    KvObject *it = KvObject_GetIter(d);
    KvObject *first = nextOf(it);
    Kv_DECREF(first);
    // One key leaves and one arrives, so the size is 2 again and a size check alone sees nothing.
    // The iterator also counts the keys it still owes: after "a" and "b" none are due, yet it
    // meets "z", and that is when it raises.
    ASSERT_EQ(delStr(d, "a"), 0);
    ASSERT_EQ(setStr(d, "z"), 0);
    KvObject *second = nextOf(it);  // "b": still one expected
    EXPECT_EQ(text(second), "b");
    Kv_DECREF(second);
    EXPECT_EQ(nextOf(it), nullptr);
    expectError(KvExc_RuntimeError, "dictionary keys changed during iteration");
    EXPECT_EQ(nextOf(it), nullptr);  // exhausted now
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(it);
    Kv_DECREF(d);
}

TEST_F(DictTest, ReverseIterationAndPopItemOrder) {
    KvObject *d = KvDict_New();
    for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(setStr(d, k), 0);
    KvObject *item = _KvDict_PopLastItem(d);
    EXPECT_EQ(reprOf(item), "('d', None)");
    Kv_DECREF(item);
    ASSERT_EQ(setStr(d, "e"), 0);  // reuses the freed position
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "b", "c", "e"}));
    KvObject *it = _KvDictIter_New(d, &KvDictRevIterKey_Type);
    std::string seen;
    // Ends at the first null. An error would also end it, but it would leave the string short and
    // an exception for TearDown to find.
    for (KvObject *k; (k = nextOf(it));) {
        seen += text(k);
        Kv_DECREF(k);
    }
    EXPECT_EQ(seen, "ecba");
    Kv_DECREF(it);
    while (KvDict_Size(d)) Kv_DECREF(_KvDict_PopLastItem(d));
    EXPECT_EQ(_KvDict_PopLastItem(d), nullptr);
    // Double quoting again: the message is the argument of a KeyError and is shown as its repr.
    expectError(KvExc_KeyError, "'popitem(): dictionary is empty'");
    Kv_DECREF(d);
}

TEST_F(DictTest, ItemIteratorReusesItsPairOnlyWhenReleased) {
    KvObject *d = KvDict_New();
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(setStr(d, k), 0);
    KvObject *it = _KvDictIter_New(d, &KvDictIterItem_Type);
    KvObject *p1 = nextOf(it);
    KvObject *p2 = nextOf(it);  // p1 still held: a fresh tuple
    EXPECT_NE(p1, p2);
    // Keeps only the address for the comparison below, and is not used as an object after p2 has
    // been released.
    KvObject *held = p2;
    Kv_DECREF(p1);
    Kv_DECREF(p2);  // the iterator's pair (p1) is free again
    KvObject *p3 = nextOf(it);
    // Two addresses are acceptable: the iterator may reuse its own pair, or the allocator may hand
    // out the memory that p2 just gave back.
    EXPECT_TRUE(p3 == p1 || p3 == held);
    EXPECT_EQ(reprOf(p3), "('c', None)");
    // A reused tuple gets new contents, so a hash cached for the earlier pair would be wrong. -1
    // means that no hash is stored.
    EXPECT_EQ(reinterpret_cast<KvTupleObject *>(p3)->ob_cachedhash, -1);
    Kv_DECREF(p3);
    Kv_DECREF(it);
    Kv_DECREF(d);
}

// ---- watchers and keys versions ----

struct Event {
    // Copies of what a watcher was told. The key is stored as text, so the record stays valid
    // after the dict lets go of the key object.
    int event;
    std::string key;
};
std::vector<Event> gEvents;
// Owned reference taken by reviveWatcher, and null as long as nothing has been revived. The test
// that uses it has to clear it.
KvObject *gRevive = nullptr;

// Writes "" for an event without a key and "?" for a key that is not a str. It returns 0, so it
// never counts as a failed watcher.
int recordWatcher(KvDict_WatchEvent ev, KvObject *dict, KvObject *key, KvObject *) {
    std::string k = key && KvUnicode_Check(key) ? text(key) : (key ? "?" : "");
    gEvents.push_back({ev, k});
    return 0;
}
int failingWatcher(KvDict_WatchEvent, KvObject *, KvObject *, KvObject *) {
    KvErr_SetString(KvExc_RuntimeError, "watcher failed");
    return -1;
}

TEST_F(DictTest, WatcherIdsAndErrors) {
    std::vector<int> ids;
    for (int i = 0; i < 5; i++) ids.push_back(KvDict_AddWatcher(recordWatcher));
    // Five registrations get ids 3 to 7 and a sixth is refused, so ids 0 to 2 are not handed out
    // by KvDict_AddWatcher.
    for (int i = 0; i < 5; i++) EXPECT_EQ(ids[i], 3 + i);
    EXPECT_EQ(KvDict_AddWatcher(recordWatcher), -1);
    expectError(KvExc_RuntimeError, "no more dict watcher IDs available");
    KvObject *d = KvDict_New();
    // The first two ids lie outside the range, while id 1 is inside it but has no callback, and
    // each gets its own message. The last case has a good id and an object that is not a dict.
    struct Case {
        int id;
        KvObject *target;
        const char *message;
    } cases[] = {
        {8, d, "Invalid dict watcher ID 8"},
        {-1, d, "Invalid dict watcher ID -1"},
        {1, d, "No dict watcher set for ID 1"},
        {3, kv::emptyTuple(), "Cannot watch non-dictionary"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(KvDict_Watch(c.id, c.target), -1);
        expectError(KvExc_ValueError, c.message);
    }
    // Ids are a small shared supply, so they have to be given back. Otherwise later tests could
    // not register a watcher.
    for (int id : ids) EXPECT_EQ(KvDict_ClearWatcher(id), 0);
    EXPECT_EQ(KvDict_ClearWatcher(3), -1);
    expectError(KvExc_ValueError, "No dict watcher set for ID 3");
    Kv_DECREF(d);
}

TEST_F(DictTest, WatchersSeeEveryMutationBeforeItHappens) {
    int id = KvDict_AddWatcher(recordWatcher);
    ASSERT_GE(id, 3);
    gEvents.clear();
    KvObject *d = KvDict_New();
    ASSERT_EQ(KvDict_Watch(id, d), 0);
    KvObject *v = str("value");
    setStr(d, "a", v);
    setStr(d, "a", v);  // same object: no event in a combined dict
    setStr(d, "a", Kv_None);
    setStr(d, "b");
    delStr(d, "b");
    KvObject *popped = _KvDict_PopLastItem(d);
    Kv_DECREF(popped);
    setStr(d, "c");
    KvDict_Clear(d);
    KvDict_Clear(d);  // already empty: no event
    Kv_DECREF(d);
    std::vector<std::pair<int, std::string>> got;
    for (auto &e : gEvents) got.push_back({e.event, e.key});
    // Step by step: "a" is added, the repeated store is silent, None replaces the value, "b" is
    // added and deleted, and popitem deletes "a". Then "c" is added, the clear sends one event
    // without a key, the second clear is silent, and the last release reports deallocation.
    std::vector<std::pair<int, std::string>> want = {
        {KvDict_EVENT_ADDED, "a"},   {KvDict_EVENT_MODIFIED, "a"}, {KvDict_EVENT_ADDED, "b"},
        {KvDict_EVENT_DELETED, "b"}, {KvDict_EVENT_DELETED, "a"},  {KvDict_EVENT_ADDED, "c"},
        {KvDict_EVENT_CLEARED, ""},  {KvDict_EVENT_DEALLOCATED, ""},
    };
    EXPECT_EQ(got, want);
    Kv_DECREF(v);
    EXPECT_EQ(KvDict_ClearWatcher(id), 0);
}

TEST_F(DictTest, FailingWatcherDoesNotStopTheMutation) {
    int id = KvDict_AddWatcher(failingWatcher);
    KvObject *d = KvDict_New();
    ASSERT_EQ(KvDict_Watch(id, d), 0);
    EXPECT_EQ(setStr(d, "a"), 0);  // the failure goes to the unraisable hook
    EXPECT_EQ(KvDict_Size(d), 1);
    // Taken off before the release, so the failing callback is not run again for the deallocation.
    EXPECT_EQ(KvDict_Unwatch(id, d), 0);
    Kv_DECREF(d);
    EXPECT_EQ(KvDict_ClearWatcher(id), 0);
}

TEST_F(DictTest, WatchersSeeTheStoresOfModuleLevelLoops) {
    // Module-level code rebinds its names in place once it knows where they live; the
    // globals' watchers must still hear of every change.
    int id = KvDict_AddWatcher(recordWatcher);
    ASSERT_GE(id, 3);
    KvObject *g = KvDict_New();
    KvObject *builtins = KvImport_ImportModule("builtins");
    ASSERT_NE(builtins, nullptr);
    // The code needs builtins to find range. They are stored before the watch begins, so this
    // insert sends no event.
    ASSERT_EQ(KvDict_SetItemString(g, "__builtins__", builtins), 0);
    Kv_DECREF(builtins);
    ASSERT_EQ(KvDict_Watch(id, g), 0);
    gEvents.clear();
    KvObject *r = KvRun_String("x = 0\nfor i in range(4):\n    x = i\n    x = x + 0\n", Kv_file_input, g, g);
    ASSERT_NE(r, nullptr);
    Kv_DECREF(r);
    std::vector<std::pair<int, std::string>> got;
    // Keeps the two names the code assigns and drops other keys, so unrelated stores into the
    // globals cannot break the comparison.
    for (auto &e : gEvents)
        if (e.key == "x" || e.key == "i") got.push_back({e.event, e.key});
    // The value 0 rebinds x to the object it holds already: no event then.
    std::vector<std::pair<int, std::string>> want = {{KvDict_EVENT_ADDED, "x"}, {KvDict_EVENT_ADDED, "i"}};
    // For i = 1, 2 and 3 the loop first rebinds i and then x. "x = x + 0" gives the object x
    // already holds, so it adds no event. Together with the two ADDED events that makes eight.
    for (int i = 1; i < 4; i++) want.insert(want.end(), {{KvDict_EVENT_MODIFIED, "i"}, {KvDict_EVENT_MODIFIED, "x"}});
    EXPECT_EQ(got, want);
    EXPECT_EQ(KvDict_Unwatch(id, g), 0);
    Kv_DECREF(g);
    EXPECT_EQ(KvDict_ClearWatcher(id), 0);
}

TEST_F(DictTest, KeysVersionsChangeOnlyWithTheKeys) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvObject *d = KvDict_New();
    setStr(d, "a");
    // The version is handed out on request, and 0 means that none is assigned. A second request
    // without a change in between returns the same number.
    uint32_t v1 = _KvDict_GetKeysVersionForCurrentState(interp, D(d));
    EXPECT_NE(v1, 0u);
    EXPECT_EQ(_KvDict_GetKeysVersionForCurrentState(interp, D(d)), v1);
    setStr(d, "a", Kv_True);  // value replaced: version kept
    EXPECT_EQ(D(d)->ma_keytable->kt_version, v1);
    setStr(d, "b");
    // The field is read directly because asking through the function would assign a new version at
    // once. Adding a key has reset it to 0, and deleting one does the same below.
    EXPECT_EQ(D(d)->ma_keytable->kt_version, 0u);
    uint32_t v2 = _KvDict_GetKeysVersionForCurrentState(interp, D(d));
    // Numbers are not reused for the changed keys, so code that remembered the old version cannot
    // mistake the new table for the old one.
    EXPECT_GT(v2, v1);
    delStr(d, "b");
    EXPECT_EQ(D(d)->ma_keytable->kt_version, 0u);
    EXPECT_EQ(_KvDict_EmptyKeys.kt_version, 1u);
    Kv_DECREF(d);
}

// ---- split tables ----

/// A shared keys table without an owning type, as a heap type would make it.
KvDictKeysObject *sharedKeys() {
    static KvTypeObject owner = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = "Owner"};
    // The caller owns one reference to the table and gives it back with _KvDictKeys_Release. Dicts
    // made from the table hold it separately, so tests release the dicts and the table
    // independently.
    KvDictKeysObject *k = _KvDictKeys_NewSharedForType(&owner);
    reinterpret_cast<KvTypeObject **>(k)[-1] = nullptr;  // no owner to notify
    return k;
}

TEST_F(DictTest, SplitDictsShareKeysAndKeepTheirOwnOrder) {
    KvDictKeysObject *k = sharedKeys();
    KvObject *d1 = _KvDict_NewWithSharedKeys(k);
    KvObject *d2 = _KvDict_NewWithSharedKeys(k);
    ASSERT_NE(D(d1)->ma_splitvalues, nullptr);
    setStr(d1, "x");
    setStr(d1, "y");
    // The opposite order to d1. The names already exist in the shared table, so no entries are
    // added, and each dict has to remember its own insertion order next to its values.
    setStr(d2, "y");
    setStr(d2, "x");
    EXPECT_EQ(keysOf(d1), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(keysOf(d2), (std::vector<std::string>{"y", "x"}));
    // Four inserts but two names: the shared table stores each name once, for both dicts.
    EXPECT_EQ(k->kt_entrycount, 2);
    EXPECT_EQ(D(d1)->ma_keytable, D(d2)->ma_keytable);
    // A key the table knows but this dict lacks is absent.
    delStr(d2, "x");
    EXPECT_EQ(KvDict_ContainsString(d2, "x"), 0);
    EXPECT_EQ(D(d2)->ma_splitvalues, D(d2)->ma_splitvalues);
    // Copy shares the table; popitem converts to a combined table.
    KvObject *c = KvDict_Copy(d1);
    EXPECT_EQ(D(c)->ma_keytable, k);
    KvObject *it = _KvDictIter_New(d1, &KvDictRevIterKey_Type);
    KvObject *last = nextOf(it);
    EXPECT_EQ(text(last), "y");
    Kv_DECREF(last);
    Kv_DECREF(it);
    KvObject *item = _KvDict_PopLastItem(d1);
    EXPECT_EQ(reprOf(item), "('y', None)");
    Kv_DECREF(item);
    // A null here marks a combined table. Removing the last item gave d1 a table of its own, while
    // the copy still uses the shared keys and keeps both items.
    EXPECT_EQ(D(d1)->ma_splitvalues, nullptr);
    EXPECT_EQ(keysOf(c), (std::vector<std::string>{"x", "y"}));
    for (KvObject *o : {d1, d2, c}) Kv_DECREF(o);
    _KvDictKeys_Release(k);
}

TEST_F(DictTest, SplitDictSendsModifiedForTheSameValueAndConvertsOnOtherKeys) {
    int id = KvDict_AddWatcher(recordWatcher);
    KvDictKeysObject *k = sharedKeys();
    KvObject *d = _KvDict_NewWithSharedKeys(k);
    ASSERT_EQ(KvDict_Watch(id, d), 0);
    gEvents.clear();
    setStr(d, "a");
    // Stores the same None again. A split dict reports this as MODIFIED, whereas a combined dict
    // stays silent, as WatchersSeeEveryMutationBeforeItHappens shows.
    setStr(d, "a");
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[1].event, KvDict_EVENT_MODIFIED);
    // Shared tables hold only str keys, so the box forces the dict into a combined table. The
    // existing "a" has to move over and stay first.
    KvObject *b = box(1, 1);
    ASSERT_EQ(KvDict_SetItem(d, b, Kv_None), 0);
    EXPECT_EQ(D(d)->ma_splitvalues, nullptr);
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "#1"}));
    Kv_DECREF(b);
    Kv_DECREF(d);
    _KvDictKeys_Release(k);
    EXPECT_EQ(KvDict_ClearWatcher(id), 0);
}

TEST_F(DictTest, SetDefaultInSplitDicts) {
    KvDictKeysObject *k = sharedKeys();
    KvObject *d1 = _KvDict_NewWithSharedKeys(k);
    KvObject *d2 = _KvDict_NewWithSharedKeys(k);
    // Puts the name into the shared table through d1 alone. For d2 the key is then known to the
    // table but has no value, which is the case under test.
    setStr(d1, "known");
    KvObject *key = str("known");
    KvObject *out;
    // The result says whether the key was already there: 0 means the default was stored, 1 means
    // an existing value was found. The second call offers False and still gets True back.
    EXPECT_EQ(KvDict_SetDefaultRef(d2, key, Kv_True, &out), 0);
    EXPECT_EQ(out, Kv_True);
    Kv_DECREF(out);
    EXPECT_NE(D(d2)->ma_splitvalues, nullptr);  // stored in its values, still split
    EXPECT_EQ(KvDict_SetDefaultRef(d2, key, Kv_False, &out), 1);
    EXPECT_EQ(out, Kv_True);
    Kv_DECREF(out);
    Kv_DECREF(key);
    for (KvObject *o : {d1, d2}) Kv_DECREF(o);
    _KvDictKeys_Release(k);
}

// ---- merge, update, copy ----

KvObject *dictOf(std::vector<std::pair<std::string, KvObject *>> items) {
    // The items go in from left to right, so the order written in the call is the iteration order.
    // Values are borrowed, and the caller owns the new dict.
    KvObject *d = KvDict_New();
    for (auto &[k, v] : items) setStr(d, k, v);
    return d;
}

TEST_F(DictTest, MergeModes) {
    KvObject *src = dictOf({{"a", Kv_True}, {"b", Kv_True}});
    struct Case {
        int override;
        // "a" exists on both sides with different values. Mode 0 keeps the target's False and mode
        // 1 takes True from the source. "b" is missing in the target, so both modes add it.
        KvObject *expectA;
    } cases[] = {{0, Kv_False}, {1, Kv_True}};
    for (auto &c : cases) {
        KvObject *d = dictOf({{"a", Kv_False}});
        ASSERT_EQ(KvDict_Merge(d, src, c.override), 0);
        EXPECT_EQ(KvDict_GetItemString(d, "a"), c.expectA);
        EXPECT_EQ(KvDict_GetItemString(d, "b"), Kv_True);
        Kv_DECREF(d);
    }
    KvObject *d = dictOf({{"b", Kv_False}});
    KvObject *dup = nullptr;
    // -2 sets a shared key apart from a real error, which would be -1 with an exception. The key
    // comes back as an owned reference, so the caller can word its own message and then release
    // it.
    EXPECT_EQ(_KvDict_MergeUniq(d, src, &dup), -2);
    EXPECT_EQ(text(dup), "b");
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_XDECREF(dup);
    EXPECT_EQ(KvDict_Update(d, d), 0);  // with itself: nothing
    Kv_DECREF(d);
    Kv_DECREF(src);
}

TEST_F(DictTest, MergeIntoAnEmptyDictClonesTheTable) {
    KvObject *src = dictOf({{"a", Kv_True}, {"b", Kv_False}});
    KvObject *d = KvDict_New();
    ASSERT_EQ(KvDict_Update(d, src), 0);
    // The table is a copy, not shared: both dicts can change later without affecting each other.
    // The equal size fits a copy of the whole table.
    EXPECT_NE(D(d)->ma_keytable, D(src)->ma_keytable);
    EXPECT_EQ(D(d)->ma_keytable->kt_log2size, D(src)->ma_keytable->kt_log2size);
    EXPECT_EQ(keysOf(d), keysOf(src));
    EXPECT_EQ(KvObject_RichCompareBool(d, src, KvCmp_EQUAL), 1);
    Kv_DECREF(d);
    Kv_DECREF(src);
}

TEST_F(DictTest, CopyIsIndependentAndCompactsSparseTables) {
    KvObject *d = KvDict_New();
    for (int i = 0; i < 40; i++) setStr(d, "k" + std::to_string(i));
    // Leaves four live keys in a table sized for 40. Copying that as it stands would carry 36 dead
    // entries along, so the copy is built by inserting the live ones, and its entry count is 4.
    for (int i = 0; i < 36; i++) delStr(d, "k" + std::to_string(i));
    KvObject *c = KvDict_Copy(d);
    EXPECT_EQ(keysOf(c), keysOf(d));
    EXPECT_EQ(D(c)->ma_keytable->kt_entrycount, 4);  // re-inserted, not cloned
    EXPECT_TRUE(KvObject_GC_IsTracked(c));
    setStr(c, "new");
    EXPECT_EQ(KvDict_Size(d), 4);
    KvObject *dense = dictOf({{"x", Kv_None}});
    KvObject *c2 = KvDict_Copy(dense);
    EXPECT_EQ(keysOf(c2), std::vector<std::string>{"x"});
    for (KvObject *o : {d, c, dense, c2}) Kv_DECREF(o);
    EXPECT_EQ(KvDict_Copy(kv::emptyTuple()), nullptr);
    expectError(KvExc_SystemError, nullptr);
}

TEST_F(DictTest, MergeFromPairsValidatesEachElement) {
    KvObject *d = KvDict_New();
    // Holds the key True with the value False, so it is a valid pair. The triple behind it fails
    // at index 1, after the first pair has been merged, and the merge is not undone.
    KvObject *pair = KvTuple_Pack(2, Kv_True, Kv_False);
    KvObject *triple = KvTuple_Pack(3, Kv_True, Kv_True, Kv_True);
    KvObject *seq = KvTuple_Pack(2, pair, triple);
    EXPECT_EQ(KvDict_MergeFromSeq2(d, seq, 1), -1);
    expectError(KvExc_ValueError, "dictionary update sequence element #1 has length 3; 2 is required");
    EXPECT_EQ(KvDict_GetItemWithError(d, Kv_True), Kv_False);  // element #0 stays merged
    for (KvObject *o : {d, pair, triple, seq}) Kv_DECREF(o);
}

// ---- representation and comparison ----

TEST_F(DictTest, RepresentationAndEquality) {
    KvObject *d = KvDict_New();
    EXPECT_EQ(reprOf(d), "{}");
    KvObject *s = str("v");
    setStr(d, "a", s);
    // The dict now contains itself. Its repr must notice that it is already being printed and
    // write {...} instead of going round forever.
    setStr(d, "self", d);
    EXPECT_EQ(reprOf(d), "{'a': 'v', 'self': {...}}");
    KvObject *e = KvDict_New();
    setStr(e, "a", s);
    EXPECT_EQ(KvObject_RichCompareBool(d, e, KvCmp_EQUAL), 0);
    // Besides making the two dicts equal, this breaks the cycle, so the last release can free the
    // dict without help from the garbage collector.
    delStr(d, "self");
    EXPECT_EQ(KvObject_RichCompareBool(d, e, KvCmp_EQUAL), 1);
    KvObject *r = KvObject_RichCompare(d, e, KvCmp_LESS);
    EXPECT_EQ(r, nullptr);  // ordering is not defined
    expectError(KvExc_TypeError, nullptr);
    for (KvObject *o : {d, e, s}) Kv_DECREF(o);
}

TEST_F(DictTest, ListBuildersFollowIterationOrder) {
    KvObject *d = dictOf({{"b", Kv_True}, {"a", Kv_False}});
    KvObject *keys = KvDict_Keys(d), *values = KvDict_Values(d), *items = KvDict_Items(d);
    EXPECT_EQ(reprOf(keys), "['b', 'a']");
    EXPECT_EQ(reprOf(values), "[True, False]");
    EXPECT_EQ(reprOf(items), "[('b', True), ('a', False)]");
    for (KvObject *o : {d, keys, values, items}) Kv_DECREF(o);
}

// ---- views ----

TEST_F(DictTest, ViewsReprLengthAndMembership) {
    KvObject *d = dictOf({{"a", Kv_True}});
    KvObject *keys = _KvDict_NewView(d, &KvDictKeys_Type);
    KvObject *items = _KvDict_NewView(d, &KvDictItems_Type);
    EXPECT_EQ(reprOf(keys), "dict_keys(['a'])");
    EXPECT_EQ(KvObject_Size(items), 1);
    KvObject *a = str("a");
    KvObject *goodPair = KvTuple_Pack(2, a, Kv_True), *badPair = KvTuple_Pack(2, a, Kv_False);
    KvObject *triple = KvTuple_Pack(3, a, Kv_True, Kv_True);
    EXPECT_EQ(KvSequence_Contains(keys, a), 1);
    EXPECT_EQ(KvSequence_Contains(items, goodPair), 1);
    EXPECT_EQ(KvSequence_Contains(items, badPair), 0);
    // A tuple of the wrong length cannot be an item of any dict, so the answer is a plain no
    // rather than an error.
    EXPECT_EQ(KvSequence_Contains(items, triple), 0);
    EXPECT_EQ(_KvDict_NewView(a, &KvDictKeys_Type), nullptr);
    expectError(KvExc_TypeError, "dict_keys() requires a dict argument, not 'str'");
    for (KvObject *o : {d, keys, items, a, goodPair, badPair, triple}) Kv_DECREF(o);
}

}  // namespace

// ---- inline values of instances (heap types with a managed dict) ----

namespace {

KvObject *makeInstanceType() {
    // The slots and the spec are static and reused, but each call makes a new type with its own
    // shared keys. Tests therefore start from an unused table.
    static KvSlotEntry slots[] = {
        {Kv_tp_traverse, reinterpret_cast<void *>(_KvClassInstance_Traverse)},
        {Kv_tp_clear, reinterpret_cast<void *>(_KvClassInstance_Clear)},
        {Kv_tp_dealloc, reinterpret_cast<void *>(_KvClassInstance_Dealloc)},
        {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
        {0, nullptr},
    };
    // The size is that of a bare object, so instances have no fields of their own and attributes
    // go through the managed dict. The type also takes part in garbage collection and can be
    // subclassed.
    static KvType_Spec spec = {"dicttest.Inst", static_cast<int32_t>(sizeof(KvObject)), 0,
                               Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE, slots};
    return KvType_FromSpec(&spec);
}

KvDictKeysObject *sharedKeysOfType(KvObject *tp) {
    // Borrowed from the type, so it must not be released and is valid only while the type is
    // alive.
    return reinterpret_cast<KvDictKeysObject *>(reinterpret_cast<KvHeapType *>(tp)->heap_shared_keys);
}

}  // namespace

TEST_F(DictTest, InstancesKeepAttributesInlineUntilADictIsNeeded) {
    KvObject *tp = makeInstanceType();
    ASSERT_NE(tp, nullptr);
    // The spec did not ask for this flag. Creating the type added it, and the rest of the test
    // depends on it, because it is what puts the attribute values inside the instance.
    ASSERT_TRUE(reinterpret_cast<KvTypeObject *>(tp)->tp_flags & Kv_TPFLAGS_INLINE_VALUES);
    KvDictKeysObject *k = sharedKeysOfType(tp);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kt_kind, KEYS_SPLIT);
    EXPECT_EQ(k->kt_usable, 30);
    KvObject *a = KvObject_CallNoArgs(tp);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(k->kt_usable, 29);  // each instance lowers the room by one
    KvObject *b = KvObject_CallNoArgs(tp);
    EXPECT_EQ(k->kt_usable, 28);

    KvObject *v = str("value");
    ASSERT_EQ(KvObject_SetAttrString(a, "x", v), 0);
    ASSERT_EQ(KvObject_SetAttrString(a, "y", Kv_True), 0);
    EXPECT_EQ(k->kt_entrycount, 2);
    KvObject *got = KvObject_GetAttrString(a, "x");
    EXPECT_EQ(got, v);
    Kv_XDECREF(got);
    EXPECT_EQ(KvObject_GetAttrString(b, "x"), nullptr);  // known name, no value in b
    expectError(KvExc_AttributeError, nullptr);

    // __dict__ shares the inline record: changes are seen both ways.
    KvObject *d = KvObject_GenericGetDict(a, nullptr);
    // The dict does not copy the attributes but works on the instance's own record. "z" stored
    // through the dict shows up on the instance, and "w" set on the instance counts in the dict,
    // for four keys in all.
    ASSERT_NE(d, nullptr);
    EXPECT_NE(D(d)->ma_splitvalues, nullptr);
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"x", "y"}));
    ASSERT_EQ(setStr(d, "z", Kv_False), 0);
    got = KvObject_GetAttrString(a, "z");
    EXPECT_EQ(got, Kv_False);
    Kv_XDECREF(got);
    ASSERT_EQ(KvObject_SetAttrString(a, "w", Kv_None), 0);
    EXPECT_EQ(KvDict_Size(d), 4);

    // Deleting a never-set attribute names the type and the attribute.
    EXPECT_EQ(KvObject_SetAttrString(b, "never", nullptr), -1);
    expectError(KvExc_AttributeError, nullptr);

    // A non-str key moves a's attributes into a combined dict; b keeps its record.
    KvObject *key = box(3, 3);
    ASSERT_EQ(KvDict_SetItem(d, key, Kv_None), 0);
    EXPECT_EQ(D(d)->ma_splitvalues, nullptr);
    got = KvObject_GetAttrString(a, "x");
    EXPECT_EQ(got, v);
    Kv_XDECREF(got);
    ASSERT_EQ(KvObject_SetAttrString(b, "x", Kv_True), 0);
    got = KvObject_GetAttrString(b, "x");
    EXPECT_EQ(got, Kv_True);
    Kv_XDECREF(got);

    for (KvObject *o : {key, d, a, b, v, tp}) Kv_DECREF(o);
}

// ---- construction, fromkeys, operators ----

TEST_F(DictTest, ConstructionCalls) {
    KvObject *dt = reinterpret_cast<KvObject *>(&KvDict_Type);
    KvObject *src = dictOf({{"a", Kv_True}});
    // One positional argument followed by the keyword values in the order of kwnames: z gets False
    // and a gets None.
    KvObject *args[3] = {src, Kv_False, Kv_None};
    KvObject *kwnames = KvTuple_Pack(2, str("z"), str("a"));
    // The tuple keeps both names alive, so the references returned by str can be dropped.
    Kv_DECREF(KvTuple_GET_ITEM(kwnames, 0));
    Kv_DECREF(KvTuple_GET_ITEM(kwnames, 1));
    KvObject *d = KvObject_Vectorcall(dt, args, 1, kwnames);
    ASSERT_NE(d, nullptr);
    // "a" first comes from the mapping as True. The keyword then replaces its value but not its
    // place, and "z" goes to the end.
    EXPECT_EQ(reprOf(d), "{'a': None, 'z': False}");  // mapping first, keywords after, in order
    Kv_DECREF(d);
    EXPECT_EQ(KvObject_Vectorcall(dt, args, 2, nullptr), nullptr);
    expectError(KvExc_TypeError, "dict expected at most 1 argument, got 2");

    KvObject *ft = reinterpret_cast<KvObject *>(&KvFrozenDict_Type);
    KvObject *f = KvObject_CallOneArg(ft, src);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KV_TYPE(f), &KvFrozenDict_Type);
    KvObject *same = KvObject_CallOneArg(ft, f);
    EXPECT_EQ(same, f);  // an exact frozendict comes back as is
    Kv_DECREF(same);
    // The same frozendict plus one keyword. Returning the argument itself is no longer possible
    // here, so a new object with two entries is expected.
    KvObject *one[2] = {f, Kv_None};
    KvObject *kw1 = KvTuple_Pack(1, str("b"));
    Kv_DECREF(KvTuple_GET_ITEM(kw1, 0));
    KvObject *bigger = KvObject_Vectorcall(ft, one, 1, kw1);
    EXPECT_NE(bigger, f);
    EXPECT_EQ(KvDict_Size(bigger), 2);
    EXPECT_EQ(KvObject_RichCompareBool(f, src, KvCmp_EQUAL), 1);  // frozendict == dict
    EXPECT_EQ(KvDict_SetItemString(f, "x", Kv_None), -1);
    expectError(KvExc_TypeError, "frozendict object does not support item assignment");
    KvObject *ka = str("a");
    EXPECT_EQ(KvDict_DelItem(f, ka), -1);
    expectError(KvExc_TypeError, "frozendict object does not support item deletion");
    Kv_DECREF(ka);
    for (KvObject *o : {kwnames, kw1, f, bigger, src}) Kv_DECREF(o);
}

TEST_F(DictTest, FromKeysOfIterablesDictsAndSets) {
    KvObject *dt = reinterpret_cast<KvObject *>(&KvDict_Type);
    KvObject *keys = KvTuple_Pack(2, str("p"), str("q"));
    Kv_DECREF(KvTuple_GET_ITEM(keys, 0));
    Kv_DECREF(KvTuple_GET_ITEM(keys, 1));
    KvObject *d = _KvDict_FromKeys(dt, keys, Kv_True);
    EXPECT_EQ(reprOf(d), "{'p': True, 'q': True}");
    // From a dict only the keys are used: the True values are dropped and each key gets None.
    KvObject *fromDict = _KvDict_FromKeys(dt, d, Kv_None);
    EXPECT_EQ(reprOf(fromDict), "{'p': None, 'q': None}");
    KvObject *set = KvSet_New(keys);
    KvObject *fromSet = _KvDict_FromKeys(dt, set, Kv_False);
    // The order of a set is not fixed, so size and lookup are checked here instead of the repr.
    EXPECT_EQ(KvDict_Size(fromSet), 2);
    EXPECT_EQ(KvDict_GetItemString(fromSet, "q"), Kv_False);
    KvObject *ft = reinterpret_cast<KvObject *>(&KvFrozenDict_Type);
    KvObject *frozen = _KvDict_FromKeys(ft, keys, Kv_None);
    EXPECT_EQ(KV_TYPE(frozen), &KvFrozenDict_Type);
    EXPECT_TRUE(KvObject_GC_IsTracked(frozen));
    for (KvObject *o : {keys, d, fromDict, set, fromSet, frozen}) Kv_DECREF(o);
}

TEST_F(DictTest, OrOperators) {
    KvObject *a = dictOf({{"a", Kv_True}, {"b", Kv_True}});
    KvObject *b = dictOf({{"b", Kv_False}, {"c", Kv_False}});
    KvObject *r = KvNumber_Or(a, b);
    // "b" is in both: it keeps the place it had on the left and takes the value from the right.
    EXPECT_EQ(reprOf(r), "{'a': True, 'b': False, 'c': False}");
    Kv_DECREF(r);
    KvObject *list = KvList_New(0);
    EXPECT_EQ(KvNumber_Or(a, list), nullptr);  // NotImplemented both ways
    expectError(KvExc_TypeError, nullptr);
    KvObject *pair = KvTuple_Pack(2, Kv_None, Kv_None);
    ASSERT_EQ(KvList_Append(list, pair), 0);
    // Unlike the plain operator, which refused this list, the in-place form accepts a sequence of
    // pairs. The key None is new, so a grows to three entries, and a itself comes back with a new
    // reference.
    r = KvNumber_InPlaceOr(a, list);  // |= takes pairs
    EXPECT_EQ(r, a);
    Kv_XDECREF(r);
    EXPECT_EQ(KvDict_Size(a), 3);
    KvObject *ft = reinterpret_cast<KvObject *>(&KvFrozenDict_Type);
    KvObject *empty = KvObject_CallNoArgs(ft);
    KvObject *fb = KvObject_CallOneArg(ft, b);
    r = KvNumber_Or(empty, fb);
    // With an empty left side, the right-hand frozendict is returned as it is, without a copy.
    // When both sides have entries, the result takes the type of the left operand.
    EXPECT_EQ(r, fb);
    Kv_XDECREF(r);
    r = KvNumber_Or(fb, a);
    EXPECT_EQ(KV_TYPE(r), &KvFrozenDict_Type);
    Kv_XDECREF(r);
    for (KvObject *o : {a, b, list, pair, empty, fb}) Kv_DECREF(o);
}

// Gives three answers from one callback: 1 to delete, 0 to keep, and -2 without an exception for
// None, so the test can see how the caller treats a result that is neither.
int dropIfTrue(KvObject *value, void *) { return value == Kv_True ? 1 : (value == Kv_None ? -2 : 0); }

TEST_F(DictTest, ConditionalDeletionAndReplacement) {
    KvObject *d = dictOf({{"t", Kv_True}, {"n", Kv_None}, {"f", Kv_False}});
    KvObject *t = str("t"), *n = str("n"), *f = str("f"), *x = str("x");
    EXPECT_EQ(_KvDict_DelItemIf(d, t, dropIfTrue, nullptr), 1);
    EXPECT_EQ(_KvDict_DelItemIf(d, n, dropIfTrue, nullptr), 0);  // -2: kept, no error
    EXPECT_EQ(_KvDict_DelItemIf(d, x, dropIfTrue, nullptr), 0);
    // The replacement happens only if the current value is the expected object. The value is
    // False, so expecting True changes nothing and gives 0. The next call expects False and
    // succeeds.
    EXPECT_EQ(_KvDict_ReplaceIfSame(d, f, Kv_True, Kv_None), 0);
    EXPECT_EQ(_KvDict_ReplaceIfSame(d, f, Kv_False, Kv_None), 1);
    EXPECT_EQ(reprOf(d), "{'n': None, 'f': None}");
    KvObject *unhashable = KvDict_New();
    EXPECT_EQ(_KvDict_DelItemIf(d, unhashable, dropIfTrue, nullptr), -1);
    expectError(KvExc_TypeError, "unhashable type: 'dict'");  // passes unchanged
    for (KvObject *o : {d, t, n, f, x, unhashable}) Kv_DECREF(o);
}

TEST_F(DictTest, GlobalLoadsAndBuiltinsOfGlobals) {
    KvObject *globals = dictOf({{"g", Kv_True}, {"both", Kv_True}});
    KvObject *builtins = dictOf({{"b", Kv_False}, {"both", Kv_False}});
    struct Case {
        const char *name;
        // where is the dict in which the name was found, and null if it was in neither. "both" has
        // different values on the two sides, so the result shows that globals are searched first.
        KvObject *where, *value;
    } cases[] = {{"g", globals, Kv_True}, {"both", globals, Kv_True}, {"b", builtins, Kv_False},
                 {"none", nullptr, nullptr}};
    for (auto &c : cases) {
        KvObject *name = str(c.name);
        KvTaggedRef out;
        KvObject *where = _KvDict_LoadGlobalStackRef(D(globals), D(builtins), name, &out);
        EXPECT_EQ(where, c.where) << c.name;
        EXPECT_EQ(kv::taggedObject(out), c.value) << c.name;
        // Closed in each case, also when the name was not found and the reference is empty. The
        // returned dict, by contrast, is borrowed and not released.
        kv::taggedClose(out);
        Kv_DECREF(name);
    }
    KvObject *own = KvDict_New();
    ASSERT_EQ(KvDict_SetItemString(globals, "__builtins__", own), 0);
    KvObject *found = _KvDict_FindBuiltinsOfGlobals(globals);
    EXPECT_EQ(found, own);
    Kv_XDECREF(found);
    for (KvObject *o : {globals, builtins, own}) Kv_DECREF(o);
}

// ---- views ----

TEST_F(DictTest, SetViewAlgebraAndComparison) {
    KvObject *d1 = dictOf({{"a", Kv_True}, {"b", Kv_True}});
    KvObject *d2 = dictOf({{"b", Kv_False}, {"c", Kv_True}});
    KvObject *k1 = _KvDict_NewView(d1, &KvDictKeys_Type), *k2 = _KvDict_NewView(d2, &KvDictKeys_Type);
    KvObject *i1 = _KvDict_NewView(d1, &KvDictItems_Type), *i2 = _KvDict_NewView(d2, &KvDictItems_Type);
    // Takes over its argument and releases it, so the result of an operator can be passed straight
    // in. The elements are sorted first because a set has no fixed order to compare with.
    auto sorted = [](KvObject *set) {
        KvObject *list = KvSequence_List(set);
        KvList_Sort(list);
        std::string s = reprOf(list);
        Kv_DECREF(list);
        Kv_DECREF(set);
        return s;
    };
    EXPECT_EQ(sorted(KvNumber_And(k1, k2)), "['b']");
    EXPECT_EQ(sorted(KvNumber_Or(k1, k2)), "['a', 'b', 'c']");
    EXPECT_EQ(sorted(KvNumber_Subtract(k1, k2)), "['a']");
    EXPECT_EQ(sorted(KvNumber_Xor(k1, k2)), "['a', 'c']");
    // Items with a common key but different values: both pairs in the difference.
    EXPECT_EQ(sorted(KvNumber_Xor(i1, i2)), "[('a', True), ('b', False), ('b', True), ('c', True)]");
    KvObject *list = KvList_New(0);
    KvObject *b = str("b");
    KvList_Append(list, b);
    EXPECT_EQ(sorted(KvNumber_And(k1, list)), "['b']");
    EXPECT_EQ(sorted(KvNumber_And(list, k1)), "['b']");  // view on the right

    KvObject *set = KvSet_New(k1);
    EXPECT_EQ(KvObject_RichCompareBool(k1, set, KvCmp_EQUAL), 1);
    // "Less than" means proper subset. The set equals the view at first, so the answer is no. Once
    // "zz" is added, the view is strictly smaller and the answer turns to yes.
    EXPECT_EQ(KvObject_RichCompareBool(k1, set, KvCmp_LESS), 0);
    KvObject *zz = str("zz");
    ASSERT_EQ(KvSet_Add(set, zz), 0);
    Kv_DECREF(zz);
    EXPECT_EQ(KvObject_RichCompareBool(k1, set, KvCmp_LESS), 1);
    KvObject *r = KvObject_RichCompare(k1, list, KvCmp_EQUAL);
    EXPECT_EQ(r, Kv_False);  // NotImplemented both ways: identity
    Kv_XDECREF(r);
    // A view with entries shares them with itself, so it is not disjoint from itself. An empty
    // view has nothing to share, so the same question gives True further down.
    KvObject *isd = KvObject_CallMethod(k1, "isdisjoint", "O", k1);
    EXPECT_EQ(isd, Kv_False);
    Kv_XDECREF(isd);
    KvObject *e = KvDict_New();
    KvObject *ek = _KvDict_NewView(e, &KvDictKeys_Type);
    isd = KvObject_CallMethod(ek, "isdisjoint", "O", ek);
    EXPECT_EQ(isd, Kv_True);
    Kv_XDECREF(isd);
    for (KvObject *o : {d1, d2, k1, k2, i1, i2, list, b, set, e, ek}) Kv_DECREF(o);
}

TEST_F(DictTest, DeepNestingRaisesInsteadOfCrashing) {
    // Builds 100000 dicts, each holding the previous one under "k". The outer dict takes its own
    // reference and the local one is dropped, so the whole chain hangs on the single reference
    // returned.
    auto nest = [] {
        KvObject *d = KvDict_New();
        for (int i = 0; i < 100000; i++) {
            KvObject *outer = KvDict_New();
            KvDict_SetItemString(outer, "k", d);
            Kv_DECREF(d);
            d = outer;
        }
        return d;
    };
    // Two separate chains, so identity cannot settle the comparison. It has to go down level by
    // level until the recursion limit stops it, as the repr does.
    KvObject *a = nest(), *b = nest();
    EXPECT_EQ(KvObject_Repr(a), nullptr);
    expectError(KvExc_RecursionError, nullptr);
    EXPECT_EQ(KvObject_RichCompareBool(a, b, KvCmp_EQUAL), -1);
    expectError(KvExc_RecursionError, nullptr);
    Kv_DECREF(a);
    Kv_DECREF(b);
}

TEST_F(DictTest, SizeOfCountsOnlyTheDictsOwnPart) {
    KvDictKeysObject *k = sharedKeys();
    KvObject *d1 = _KvDict_NewWithSharedKeys(k), *d2 = _KvDict_NewWithSharedKeys(k);
    // 48 bytes for the dict plus one 8-byte value for each name the shared table can hold, used or
    // still free. The key table itself belongs to several dicts and is left out.
    EXPECT_EQ(_KvDict_SizeOf(D(d1)), 48 + 8 * (k->kt_usable + k->kt_entrycount));
    KvObject *c = dictOf({{"a", Kv_None}});
    // 48 + header 32 + 8 index bytes + 5 str entries of 16 bytes
    EXPECT_EQ(_KvDict_SizeOf(D(c)), 48 + 32 + 8 + 5 * 16);
    for (KvObject *o : {d1, d2, c}) Kv_DECREF(o);
    _KvDictKeys_Release(k);
}

TEST_F(DictTest, GenericMappingsMergeThroughKeysAndItemAccess) {
    KvObject *src = dictOf({{"a", Kv_True}, {"b", Kv_True}});
    KvObject *proxy = KvDictProxy_New(src);  // a mapping that is not dict-like
    ASSERT_NE(proxy, nullptr);
    KvObject *d = dictOf({{"b", Kv_False}});
    // The proxy cannot be read as a dict's table, so the merge has to ask it for keys and fetch
    // each value. Mode 0 still keeps the existing False under "b" and only adds "a".
    ASSERT_EQ(KvDict_Merge(d, proxy, 0), 0);
    EXPECT_EQ(reprOf(d), "{'b': False, 'a': True}");
    KvObject *dup = nullptr;
    KvObject *fresh = dictOf({{"a", Kv_None}});
    EXPECT_EQ(_KvDict_MergeUniq(fresh, proxy, &dup), -2);
    EXPECT_EQ(text(dup), "a");
    Kv_XDECREF(dup);
    ASSERT_EQ(KvDict_Update(d, proxy), 0);
    EXPECT_EQ(reprOf(d), "{'b': True, 'a': True}");
    for (KvObject *o : {src, proxy, d, fresh}) Kv_DECREF(o);
}

TEST_F(DictTest, ReplacingOrClearingAnInstanceDict) {
    KvObject *tp = makeInstanceType();
    ASSERT_NE(tp, nullptr);
    KvObject *a = KvObject_CallNoArgs(tp);
    ASSERT_EQ(KvObject_SetAttrString(a, "x", Kv_True), 0);
    KvObject *fresh = dictOf({{"y", Kv_False}});
    // The new dict takes the place of the instance's attributes instead of merging with them, so
    // "x" is gone and "y" appears.
    ASSERT_EQ(_KvObject_ReplaceManagedDict(a, fresh), 0);  // inline attributes are dropped
    EXPECT_EQ(KvObject_GetAttrString(a, "x"), nullptr);
    expectError(KvExc_AttributeError, nullptr);
    KvObject *y = KvObject_GetAttrString(a, "y");
    EXPECT_EQ(y, Kv_False);
    Kv_XDECREF(y);

    KvObject *b = KvObject_CallNoArgs(tp);
    ASSERT_EQ(KvObject_SetAttrString(b, "x", Kv_True), 0);
    KvObject *bd = KvObject_GenericGetDict(b, nullptr);  // shares b's inline record
    // The values were stored inside b, and bd was only using them there. Clearing must move them
    // out first, so that the outside reference to the dict stays usable. The sv_embedded check
    // confirms that they are no longer part of the instance.
    KvObject_ClearManagedDict(b);                          // the dict keeps the values
    EXPECT_EQ(KvDict_GetItemString(bd, "x"), Kv_True);
    EXPECT_EQ(D(bd)->ma_splitvalues->sv_embedded, 0);
    for (KvObject *o : {bd, a, b, fresh, tp}) Kv_DECREF(o);
}

TEST_F(DictTest, FullSharedKeysMoveNewNamesIntoADict) {
    KvObject *tp = makeInstanceType();
    ASSERT_NE(tp, nullptr);
    KvObject *a = KvObject_CallNoArgs(tp), *b = KvObject_CallNoArgs(tp);
    KvDictKeysObject *k = sharedKeysOfType(tp);
    // The table starts with room for 30 names and each of the two instances has lowered that by
    // one. Used and free places together stay at 28 while names are added.
    Kv_ssize_t room = k->kt_usable + k->kt_entrycount;  // 28 after two instances
    EXPECT_EQ(room, 28);
    // n0 to n27 fill the 28 places. n28 does not fit, so a's attributes move into a dict of its
    // own, and the remaining names go there.
    for (int i = 0; i < 40; i++) {
        KvObject *v = KvLong_FromSsize_t(i);
        ASSERT_EQ(KvObject_SetAttrString(a, ("n" + std::to_string(i)).c_str(), v), 0);
        Kv_DECREF(v);
    }
    EXPECT_EQ(k->kt_entrycount, room);  // the table never exceeds its room
    KvObject *d = KvObject_GenericGetDict(a, nullptr);
    EXPECT_EQ(D(d)->ma_splitvalues, nullptr);  // a's attributes moved into a dict of its own
    EXPECT_EQ(KvDict_Size(d), 40);
    std::vector<std::string> keys = keysOf(d);
    ASSERT_EQ(keys.size(), 40u);
    // The move happens in the middle of the loop, so checking the order shows that the early names
    // kept their places when they left the shared table.
    for (int i = 0; i < 40; i++) EXPECT_EQ(keys[i], "n" + std::to_string(i));
    // "n5" was among the first 28 names, so b can use the shared entry. That a moved away does not
    // affect it.
    ASSERT_EQ(KvObject_SetAttrString(b, "n5", Kv_True), 0);  // b still uses its inline record
    KvObject *got = KvObject_GetAttrString(b, "n5");
    EXPECT_EQ(got, Kv_True);
    Kv_XDECREF(got);
    for (KvObject *o : {d, a, b, tp}) Kv_DECREF(o);
}

// Takes a reference in the deallocation event, which stops the destruction. It does so only while
// gRevive is empty, so it never overwrites a reference it already holds.
int reviveWatcher(KvDict_WatchEvent ev, KvObject *dict, KvObject *, KvObject *) {
    if (ev == KvDict_EVENT_DEALLOCATED && !gRevive) gRevive = Kv_NEWREF(dict);
    return 0;
}

TEST_F(DictTest, WatcherCanReviveADyingDict) {
    int id = KvDict_AddWatcher(reviveWatcher);
    KvObject *d = dictOf({{"kept", Kv_True}});
    ASSERT_EQ(KvDict_Watch(id, d), 0);
    gRevive = nullptr;
    Kv_DECREF(d);
    ASSERT_EQ(gRevive, d);  // destruction abandoned: the watcher holds it now
    EXPECT_EQ(KvDict_GetItemString(gRevive, "kept"), Kv_True);
    // Has to come before the clear. Kv_CLEAR empties the variable before it drops the reference,
    // so a watcher still in place would revive the dict a second time.
    ASSERT_EQ(KvDict_Unwatch(id, gRevive), 0);
    Kv_CLEAR(gRevive);
    EXPECT_EQ(KvDict_ClearWatcher(id), 0);
}

// ---- frozendict ----

TEST_F(DictTest, FrozenDictHashReprAndConstruction) {
    KvObject *ab = dictOf({{"a", Kv_True}, {"b", Kv_False}});
    KvObject *ba = dictOf({{"b", Kv_False}, {"a", Kv_True}});
    KvObject *f1 = KvFrozenDict_New(ab), *f2 = KvFrozenDict_New(ba);
    ASSERT_NE(f1, nullptr);
    Kv_hash_t h1 = KvObject_Hash(f1);
    // -1 is the error result of hashing, so a valid hash can never have that value.
    EXPECT_NE(h1, -1);
    EXPECT_EQ(KvObject_Hash(f2), h1);  // independent of insertion order
    EXPECT_EQ(KvObject_RichCompareBool(f1, f2, KvCmp_EQUAL), 1);
    EXPECT_EQ(reprOf(f1), "frozendict({'a': True, 'b': False})");
    KvObject *empty = KvFrozenDict_New(nullptr);
    EXPECT_EQ(reprOf(empty), "frozendict()");
    KvObject *same = KvFrozenDict_New(f1);
    EXPECT_EQ(same, f1);
    Kv_DECREF(same);

    KvObject *withDict = KvDict_New();
    ASSERT_EQ(KvDict_SetItemString(withDict, "d", ab), 0);  // an unhashable value
    KvObject *f3 = KvFrozenDict_New(withDict);
    // Asked twice because a failed hash must not be cached: the second call has to raise again and
    // not return a stored number.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(KvObject_Hash(f3), -1);
        expectError(KvExc_TypeError, "unhashable type: 'dict'");
    }
    KvObject *args = KvObject_CallMethod(f1, "__getnewargs__", nullptr);
    ASSERT_NE(args, nullptr);
    // The argument is a plain dict, not the frozendict itself, so passing it back to the
    // constructor builds a new object with the same contents.
    EXPECT_EQ(KV_TYPE(KvTuple_GET_ITEM(args, 0)), &KvDict_Type);
    EXPECT_EQ(reprOf(args), "({'a': True, 'b': False},)");
    KvDict_Clear(f1);  // does nothing to a frozendict
    EXPECT_EQ(KvDict_Size(f1), 2);
    KvObject *key = KvDict_New();
    EXPECT_EQ(KvDict_GetItemWithError(f1, key), nullptr);
    expectError(KvExc_TypeError, "cannot use 'dict' as a frozendict key (unhashable type: 'dict')");
    for (KvObject *o : {ab, ba, f1, f2, empty, withDict, f3, args, key}) Kv_DECREF(o);
}

// ---- method arities, subclasses ----

KvObject *missingReturnsKey(KvObject *self, KvObject *key) { return Kv_NEWREF(key); }

TEST_F(DictTest, MissingHookOfSubclassesAndMethodArities) {
    static KvMethodEntry methods[] = {
        {"__missing__", KV_CFUNC(missingReturnsKey), METH_ONEARG, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static KvSlotEntry slots[] = {{Kv_tp_methods, methods}, {0, nullptr}};
    // The same size as the base dict, since the subclass adds no fields, only the method table.
    static KvType_Spec spec = {"dicttest.Defaulting", static_cast<int32_t>(sizeof(KvDictObject)), 0,
                               Kv_TPFLAGS_BASETYPE, slots};
    KvObject *tp = KvType_FromSpecWithBases(&spec, reinterpret_cast<KvObject *>(&KvDict_Type));
    // If the type cannot be made, the reason is in the pending exception. Its text is put into the
    // failure message, because a bare null check would hide it.
    if (!tp) {
        KvObject *e = KvErr_GetRaisedException();
        KvObject *s = KvObject_Str(e);
        FAIL() << text(s);
    }
    KvObject *d = KvObject_CallNoArgs(tp);
    ASSERT_NE(d, nullptr);
    KvObject *k = str("absent");
    KvObject *r = KvObject_GetItem(d, k);
    EXPECT_EQ(r, k);  // __missing__ answers
    Kv_XDECREF(r);
    KvObject *plain = KvDict_New();
    // A KeyError keeps its arguments in a tuple, so a tuple used as the key could be mistaken for
    // the argument list. The first argument has to be the key itself, not its first element.
    KvObject *tupleKey = KvTuple_Pack(2, k, k);
    EXPECT_EQ(KvObject_GetItem(plain, tupleKey), nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *excArgs = KvException_GetArgs(exc);
    EXPECT_EQ(KvTuple_GET_ITEM(excArgs, 0), tupleKey);  // the tuple is carried whole
    Kv_DECREF(excArgs);
    Kv_DECREF(exc);

    KvObject *three = KvObject_CallMethod(plain, "get", "OOO", k, k, k);
    EXPECT_EQ(three, nullptr);
    expectError(KvExc_TypeError, "get expected at most 2 arguments, got 3");
    KvObject *none = KvObject_CallMethod(plain, "pop", nullptr);
    EXPECT_EQ(none, nullptr);
    expectError(KvExc_TypeError, "pop expected at least 1 argument, got 0");
    // The dict is empty, so the default comes back and no KeyError is raised.
    KvObject *dflt = KvObject_CallMethod(plain, "pop", "OO", k, Kv_True);
    EXPECT_EQ(dflt, Kv_True);
    Kv_XDECREF(dflt);
    for (KvObject *o : {d, tp, k, plain, tupleKey}) Kv_DECREF(o);
}

TEST_F(DictTest, LengthHintDropsToZeroAfterASizeChange) {
    KvObject *d = dictOf({{"a", Kv_None}, {"b", Kv_None}});
    KvObject *it = KvObject_GetIter(d);
    KvObject *hint = KvObject_CallMethod(it, "__length_hint__", nullptr);
    EXPECT_EQ(reprOf(hint), "2");
    Kv_XDECREF(hint);
    // Adds a third key after the iterator was made for two. The hint answers 0 and does not raise,
    // although going on with the iteration would.
    setStr(d, "c");
    hint = KvObject_CallMethod(it, "__length_hint__", nullptr);
    EXPECT_EQ(reprOf(hint), "0");
    Kv_XDECREF(hint);
    Kv_DECREF(it);
    Kv_DECREF(d);
}

TEST_F(DictTest, FromKeysOnAFrozenDictSubclassRewrapsTheResult) {
    static KvSlotEntry slots[] = {{0, nullptr}};
    // Leaves room for one hash value behind the dict fields. The size of a plain dict object would
    // be too small for this base.
    static KvType_Spec spec = {"dicttest.Frozen", static_cast<int32_t>(sizeof(KvDictObject) + sizeof(Kv_hash_t)),
                               0, Kv_TPFLAGS_BASETYPE, slots};
    KvObject *tp = KvType_FromSpecWithBases(&spec, reinterpret_cast<KvObject *>(&KvFrozenDict_Type));
    ASSERT_NE(tp, nullptr);
    KvObject *keys = KvTuple_Pack(1, str("k"));
    Kv_DECREF(KvTuple_GET_ITEM(keys, 0));
    KvObject *r = _KvDict_FromKeys(tp, keys, Kv_True);
    ASSERT_NE(r, nullptr);
    // The result has the subclass as its exact type, and its repr uses the full name given in the
    // spec.
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(r)), tp);
    EXPECT_EQ(reprOf(r), "dicttest.Frozen({'k': True})");
    for (KvObject *o : {r, keys, tp}) Kv_DECREF(o);
}

TEST_F(DictTest, AllocationFailuresLeaveDictsConsistent) {
    std::vector<KvObject *> keys;
    for (int i = 0; i < 30; i++) keys.push_back(str("key" + std::to_string(i)));
    keys.push_back(box(77, 77));  // forces the conversion to a general table
    // Each round makes a later allocation fail, starting with the first. The loop ends with the
    // first round in which nothing failed, since by then n is beyond the last allocation, so no
    // fixed count has to be kept up to date.
    for (int n = 1;; n++) {
        KvObject *d = KvDict_New();
        KvObject *copy = nullptr, *items = nullptr;
        bool fired;
        Kv_ssize_t inserted = 0;
        {
            // Active only inside this block. The checks and releases below run with normal
            // allocation, so they cannot fail on their own account.
            kvtest::FailNthAllocation fail(n);
            for (KvObject *k : keys) {
                if (KvDict_SetItem(d, k, k) < 0) break;
                inserted++;
            }
            // The copy and the item list are tried only after all inserts worked. An error from an
            // earlier step therefore stays pending for the check below and is not followed by more
            // calls.
            if (inserted == static_cast<Kv_ssize_t>(keys.size())) {
                copy = KvDict_Copy(d);
                if (copy) items = KvDict_Items(copy);
            }
            fired = fail.fired();
        }
        if (!fired) {
            ASSERT_NE(items, nullptr);
            EXPECT_EQ(KvObject_Size(items), static_cast<Kv_ssize_t>(keys.size()));
        } else {
            ASSERT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << "allocation " << n;
            KvErr_Clear();
        }
        // Whatever failed, the items inserted so far are all there, in order.
        EXPECT_EQ(KvDict_Size(d), inserted);
        // Looks each key up again, which also shows that a table growth interrupted by the failure
        // left the old entries reachable.
        for (Kv_ssize_t i = 0; i < inserted; i++) EXPECT_EQ(KvDict_GetItemWithError(d, keys[i]), keys[i]);
        // The copy and the list can be null, depending on where the round stopped.
        for (KvObject *o : {d, copy, items}) Kv_XDECREF(o);
        if (!fired) {
            EXPECT_GT(n, 5);  // table growths, the copy and the item tuples each failed once
            break;
        }
    }
    for (KvObject *k : keys) Kv_DECREF(k);
}

// Borrowed: the test keeps the reference. The watcher sets it to null after use, so it acts only
// once.
KvObject *gMutateTarget = nullptr;
// The deletion inside the watcher sends another deletion event to the same watcher. This flag
// makes that inner call return at once instead of deleting again.
bool gMutating = false;

// Runs while popitem is about to remove the last entry and deletes that entry first. popitem
// therefore cannot rely on what it looked up before the event and has to look again.
int deletingWatcher(KvDict_WatchEvent ev, KvObject *dict, KvObject *key, KvObject *) {
    if (ev != KvDict_EVENT_DELETED || gMutating || !gMutateTarget) return 0;
    gMutating = true;
    int r = KvDict_DelItem(dict, gMutateTarget);  // removes the very item being popped
    gMutateTarget = nullptr;
    gMutating = false;
    return r;
}

TEST_F(DictTest, PopItemSurvivesAWatcherThatDeletesTheItem) {
    int id = KvDict_AddWatcher(deletingWatcher);
    KvObject *d = dictOf({{"first", Kv_True}, {"last", Kv_False}});
    ASSERT_EQ(KvDict_Watch(id, d), 0);
    gMutateTarget = str("last");
    // Saved because the watcher clears the global, and the test still has to release the string.
    KvObject *target = gMutateTarget;
    KvObject *item = _KvDict_PopLastItem(d);
    EXPECT_EQ(reprOf(item), "('first', True)");  // "last" went away under it: the new last item
    // Both entries are gone: the watcher deleted "last" and popitem removed "first". The size
    // would be wrong if one removal had been counted twice.
    EXPECT_EQ(KvDict_Size(d), 0);
    Kv_XDECREF(item);
    Kv_DECREF(target);
    Kv_DECREF(d);
    EXPECT_EQ(KvDict_ClearWatcher(id), 0);
}

TEST_F(DictTest, BadInternalCallsNameTheSourceFromTheTopOfTheTree) {
    // Static, so the lambdas in the table can use it without capturing anything. A lambda with
    // captures could not be stored as a plain function pointer.
    static KvObject *notDict = KvTuple_New(0);
    static KvObject *key = KvUnicode_FromString("k");
    struct Case {
        const char *name;
        // Returns true if the call reported failure in its own way. The exception itself is
        // checked in the loop, the same for each row.
        bool (*call)();
    };
    const Case cases[] = {
        {"SetItem", [] { return KvDict_SetItem(notDict, key, Kv_True) == -1; }},
        {"DelItem", [] { return KvDict_DelItem(notDict, key) == -1; }},
        {"GetItemRef", [] { KvObject *o; return KvDict_GetItemRef(notDict, key, &o) == -1; }},
        {"Size", [] { return KvDict_Size(nullptr) == -1; }},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.call()) << c.name;
        KvObject *exc = KvErr_GetRaisedException();
        ASSERT_NE(exc, nullptr) << c.name;
        EXPECT_TRUE(KvErr_GivenExceptionMatches(exc, KvExc_SystemError)) << c.name;
        KvObject *s = KvObject_Str(exc);
        std::string m = text(s);
        Kv_XDECREF(s);
        Kv_DECREF(exc);
        // Whatever folder or compiler cache built the runtime, the message reads the same.
        EXPECT_EQ(m.rfind("Objects/", 0), 0u) << c.name << ": " << m;
        EXPECT_EQ(m.find(".cpp:"), std::string::npos) << c.name << ": " << m;
    }
}

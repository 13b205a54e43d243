// Objects/set_ops.cpp: the set and frozenset types: methods, the set algebra with its
// fast paths, subset tests, comparison, representation and construction.
// Algebra results are instances of the base type, built untracked and tracked when
// complete.

#include <utility>

#include "Kavrel.h"
#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/object_reduce.h"
#include "internal/ref.h"
#include "internal/set.h"
#include "internal/typeobject.h"

namespace kv {
namespace {

// Implements the operators, methods, comparisons, repr and constructors of set and frozenset on
// top of table primitives such as setNext, setLookupKey, setInsertKey and setRemoveKey. Operators
// and methods are mostly thin entries over a few shared helpers (intersect, differenceOf,
// subtractFrom, toggle, isSubset) that choose a strategy from the kind and size of the other
// operand. The operators accept only sets and otherwise return NotImplemented, while the matching
// methods also take other iterables. Looking up a key can run that key's own comparison code, so
// loops hold a reference to the key in hand. Errors travel upward as -1 or nullptr.
KvObject *self(KvSetObj *so) noexcept { return reinterpret_cast<KvObject *>(so); }

// Maps a subclass to the built-in type beneath it, so that s & t on an instance of a set subclass
// gives a plain set. The argument must be set, frozenset or a subtype of one, as whatever is not a
// set is taken for a frozenset.
KvTypeObject *baseTypeOf(KvTypeObject *t) noexcept {
    if (t == &KvSet_Type || t == &KvFrozenSet_Type) return t;
    if (KvType_IsSubtype(t, &KvSet_Type)) return &KvSet_Type;
    return &KvFrozenSet_Type;
}

KvObject *makeOfBase(KvTypeObject *t, KvObject *iterable) noexcept { return setMake(baseTypeOf(t), iterable); }

// Hands a finished object to the collector and passes null through, so a failed construction can
// be wrapped without a check. Use it once per object, on one that is not tracked yet.
KvObject *tracked(KvObject *s) noexcept {
    if (s) KvObject_GC_Track(s);
    return s;
}

// Untracked copy of s as an instance of its base type.
KvObject *clone(KvObject *s) noexcept { return makeOfBase(KV_TYPE(s), s); }

// Walk of the active slots with the key held during the callback; f returns
// 1 continue, 0 stop, -1 error. Returns the last value of f (1 when the walk ended).
template <class F>
int walk(KvSetObj *so, F &&f) noexcept {
    Kv_ssize_t pos = 0;
    KvSetEntry *e;
    while (setNext(so, &pos, &e)) {
        KvObject *key = Kv_NEWREF(e->key);
        // The hash is copied out along with the key because the callback may run code that resizes
        // the table, after which e could point into freed memory. Nothing reads e once f has been
        // called.
        Kv_hash_t hash = e->hash;
        ++pos;
        int r = f(key, hash);
        Kv_DECREF(key);
        if (r <= 0) return r;
    }
    return 1;
}

// Returns a new, tracked set of the base type of s, and never s itself, not even when other is s.
// Callers that swap contents with the result rely on this.
KvObject *intersect(KvObject *s, KvObject *other) noexcept {
    if (other == s) return tracked(clone(s));
    Ref result(makeOfBase(KV_TYPE(s), nullptr));
    if (!result) return nullptr;
    KvSetObj *rs = asSet(result.get());
    if (isAnySet(other)) {
        KvSetObj *small = asSet(s), *large = asSet(other);
        // Walks the smaller set and probes the larger: with 3 and 1000 elements that is 3 lookups
        // instead of 1000. On equal sizes the operands are swapped, so other is the one walked.
        if (!(asSet(s)->used < asSet(other)->used)) std::swap(small, large);
        int r = walk(small, [&](KvObject *key, Kv_hash_t hash) {
            int found = setLookupKey(large, key, hash);
            if (found < 0) return -1;
            // setInsertKey is handed a reference of its own, separate from the one walk holds and
            // drops after the callback.
            if (found && setInsertKey(rs, Kv_NEWREF(key), hash) < 0) return -1;
            return 1;
        });
        if (r < 0) return nullptr;
        return tracked(result.release());
    }
    Ref it(KvObject_GetIter(other));
    if (!it) return nullptr;
    while (KvObject *item = KvIter_Next(it.get())) {
        Ref held(item);
        Kv_hash_t hash = KvObject_Hash(item);
        if (hash == -1) return nullptr;
        int found = setLookupKey(asSet(s), item, hash);
        if (found < 0) return nullptr;
        if (found) {
            if (setInsertKey(rs, Kv_NEWREF(item), hash) < 0) return nullptr;
            // Once the result is as large as s, no further item can add to it, so the rest of the
            // iterator is left unread. For s = {1, 2} and the items 2, 1, 5, 6 the loop ends after
            // 1.
            if (rs->used >= asSet(s)->used) break;
        }
    }
    // KvIter_Next returns null both at the end and on failure, and only the error indicator tells
    // the two apart. The same check closes the other iterator loops here.
    if (KvErr_Occurred()) return nullptr;
    return tracked(result.release());
}

int subtractFrom(KvSetObj *so, KvObject *other) noexcept;

// Difference by copying s and deleting from the copy. This suits a small other, or one that can
// only be iterated, since the number of removals follows other and not s.
KvObject *copyMinus(KvObject *s, KvObject *other) noexcept {
    KvObject *c = clone(s);
    if (!c) return nullptr;
    if (subtractFrom(asSet(c), other) < 0) {
        Kv_DECREF(c);
        return nullptr;
    }
    return c;
}

// Untracked result.
KvObject *differenceOf(KvObject *s, KvObject *other) noexcept {
    Kv_ssize_t otherSize;
    bool otherIsSet = isAnySet(other);
    bool otherIsDict = KvDict_CheckExact(other);
    if (otherIsSet) otherSize = asSet(other)->used;
    else if (otherIsDict) otherSize = KvDict_GET_SIZE(other);
    else return copyMinus(s, other);
    // With 100 elements in s the limit is 100 >> 2 = 25: an other of 24 is subtracted from a copy,
    // while one of 25 or more makes the code below walk s and keep the keys other lacks. With
    // fewer than 4 elements in s the limit is 0, so s is walked.
    if (otherSize < (asSet(s)->used >> 2)) return copyMinus(s, other);
    Ref result(makeOfBase(KV_TYPE(s), nullptr));
    if (!result) return nullptr;
    int r = walk(asSet(s), [&](KvObject *key, Kv_hash_t hash) {
        int present;
        if (otherIsDict) {
            KvObject *value = nullptr;
            Kv_ssize_t ix = _Kv_dict_lookup(other, key, hash, &value);
            if (ix == IX_ERROR) return -1;
            // For a dict only the keys count. A found index with a null value is treated as
            // absent, so both conditions are needed.
            present = ix != IX_EMPTY && value != nullptr;
        } else {
            present = setLookupKey(asSet(other), key, hash);
            if (present < 0) return -1;
        }
        if (!present && setInsertKey(asSet(result.get()), Kv_NEWREF(key), hash) < 0) return -1;
        return 1;
    });
    if (r < 0) return nullptr;
    return result.release();
}

// Removes in place the elements of other from so; returns 0, or -1 with an exception set. On
// failure the elements already removed stay removed.
int subtractFrom(KvSetObj *so, KvObject *other) noexcept {
    // Subtracting a set from itself is handled first, because the loop below would otherwise
    // delete from the very table it is walking.
    if (other == self(so)) return setClearAll(so);
    if (isAnySet(other)) {
        Ref o;
        // When other is more than about eight times larger, only the common elements are worth
        // walking. With 2 elements in so, an other of 24 (24 >> 3 = 3) is first cut down by
        // intersect, which probes just 2 keys, while one of 23 (23 >> 3 = 2) is walked directly.
        if (so->used < (asSet(other)->used >> 3)) {
            o.reset(intersect(self(so), other));
            if (!o) return -1;
        } else {
            o = Ref::borrow(other);
        }
        int r = walk(asSet(o.get()), [&](KvObject *key, Kv_hash_t hash) {
            return setRemoveKey(so, key, hash) < 0 ? -1 : 1;
        });
        if (r < 0) return -1;
    } else {
        Ref it(KvObject_GetIter(other));
        if (!it) return -1;
        while (KvObject *item = KvIter_Next(it.get())) {
            Ref held(item);
            Kv_hash_t hash;
            if (!setHashKey(item, &hash)) {
                return -1;
            }
            if (setRemoveKey(so, item, hash) < 0) return -1;
        }
        if (KvErr_Occurred()) return -1;
    }
    // fill less used is the number of slots still occupied by removed entries, which lengthen
    // later probes. With mask 31 the limit is 31 / 4 = 7, so the eighth such slot causes a rebuild
    // sized from the live count.
    if (static_cast<size_t>(so->fill - so->used) > static_cast<size_t>(so->mask) / 4) {
        return setRebuildTable(so, setGrowthTarget(so->used));
    }
    return 0;
}

// Removes the key when present, adds it otherwise.
int toggle(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept {
    int r = setRemoveKey(so, key, hash);
    // The return values follow walk's protocol: 1 to go on, -1 to stop with an error.
    // setRemoveKey's 0 for "was not there" is what triggers the insert.
    if (r < 0) return -1;
    if (r == 0 && setInsertKey(so, Kv_NEWREF(key), hash) < 0) return -1;
    return 1;
}

// other must not be so itself, since toggling changes the table being walked.
// symmetricDifferenceUpdate deals with that case before calling, and xorNew passes a fresh set as
// so.
int xorUpdateSet(KvSetObj *so, KvObject *other) noexcept {
    return walk(asSet(other), [&](KvObject *key, Kv_hash_t hash) { return toggle(so, key, hash); });
}

KvObject *symmetricDifferenceUpdate(KvObject *s, KvObject *other) noexcept {
    KvSetObj *so = asSet(s);
    if (other == s) {
        setClearAll(so);
        Kv_RETURN_NONE;
    }
    // Dict keys are already unique and come with stored hashes, so they can be toggled one by one
    // with no temporary set and no rehashing.
    if (KvDict_CheckExact(other)) {
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        Kv_hash_t hash;
        while (_KvDict_NextEntry(other, &pos, &key, &value, &hash)) {
            Ref held = Ref::borrow(key);
            if (toggle(so, key, hash) < 0) return nullptr;
        }
        Kv_RETURN_NONE;
    }
    if (isAnySet(other)) {
        if (xorUpdateSet(so, other) < 0) return nullptr;
        Kv_RETURN_NONE;
    }
    // Duplicates must be collapsed before toggling. With s = {1} and other = [2, 2], toggling item
    // by item would add 2 and then remove it again; through the temporary {2} the result is {1,
    // 2}.
    Ref tmp(tracked(makeOfBase(KV_TYPE(s), other)));
    if (!tmp) return nullptr;
    if (xorUpdateSet(so, tmp.get()) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Copies other, then toggles in the elements of s; the operation is symmetric, so starting from
// other is fine and setMake removes duplicates on the way. For s = {1, 2} and other = [2, 3, 3]
// the copy {2, 3} loses 2 and gains 1, giving {1, 3}. The type still comes from s.
KvObject *xorNew(KvObject *s, KvObject *other) noexcept {
    Ref result(makeOfBase(KV_TYPE(s), other));
    if (!result) return nullptr;
    if (xorUpdateSet(asSet(result.get()), s) < 0) return nullptr;
    return tracked(result.release());
}

KvObject *isSubset(KvObject *s, KvObject *other) noexcept;

KvObject *isDisjoint(KvObject *s, KvObject *other) noexcept {
    KvSetObj *so = asSet(s);
    // A set shares every element with itself, so it is disjoint from itself only when empty.
    if (other == s) return KvBool_FromLong(so->used == 0);
    // Only exact sets and frozensets are read through their tables. A subclass goes through the
    // iterator path below, so an __iter__ of its own is honoured.
    if (KvAnySet_CheckExact(other)) {
        KvSetObj *small = so, *large = asSet(other);
        if (!(so->used < large->used)) std::swap(small, large);
        int r = walk(small, [&](KvObject *key, Kv_hash_t hash) {
            int found = setLookupKey(large, key, hash);
            // A common key returns 0 and stops the walk, so walk's own result is the answer: 0 for
            // an overlap, 1 when the end was reached without one.
            return found < 0 ? -1 : found ? 0 : 1;
        });
        if (r < 0) return nullptr;
        return KvBool_FromLong(r);
    }
    Ref it(KvObject_GetIter(other));
    if (!it) return nullptr;
    while (KvObject *item = KvIter_Next(it.get())) {
        Ref held(item);
        Kv_hash_t hash;
        if (!setHashKey(item, &hash)) {
            return nullptr;
        }
        int found = setLookupKey(so, item, hash);
        if (found < 0) return nullptr;
        if (found) Kv_RETURN_FALSE;
    }
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_TRUE;
}

KvObject *isSubset(KvObject *s, KvObject *other) noexcept {
    if (!isAnySet(other)) {
        Ref tmp(intersect(s, other));
        if (!tmp) return nullptr;
        // The intersection holds just those elements of s that occur in other, so equal sizes mean
        // that none is missing. Duplicates in other do not matter: s = {1, 2} and [1, 1, 2] give 2
        // == 2.
        return KvBool_FromLong(asSet(tmp.get())->used == asSet(s)->used);
    }
    // A larger set cannot fit into a smaller one, which settles the question without a lookup.
    if (asSet(s)->used > asSet(other)->used) Kv_RETURN_FALSE;
    int r = walk(asSet(s), [&](KvObject *key, Kv_hash_t hash) {
        int found = setLookupKey(asSet(other), key, hash);
        return found < 0 ? -1 : found ? 1 : 0;
    });
    if (r < 0) return nullptr;
    return KvBool_FromLong(r);
}

// Between sets this is the subset test with the operands exchanged. For another iterable it stops
// at the first item that s lacks, so no temporary set is needed.
KvObject *isSuperset(KvObject *s, KvObject *other) noexcept {
    if (isAnySet(other)) return isSubset(other, s);
    Ref it(KvObject_GetIter(other));
    if (!it) return nullptr;
    while (KvObject *item = KvIter_Next(it.get())) {
        Ref held(item);
        Kv_hash_t hash;
        if (!setHashKey(item, &hash)) {
            return nullptr;
        }
        int found = setLookupKey(asSet(s), item, hash);
        if (found < 0) return nullptr;
        if (!found) Kv_RETURN_FALSE;
    }
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_TRUE;
}

KvObject *setRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    if (!isAnySet(w)) Kv_RETURN_NOTIMPLEMENTED;
    KvSetObj *a = asSet(v), *b = asSet(w);
    switch (op) {
        case KvCmp_EQUAL:
            if (a->used != b->used) Kv_RETURN_FALSE;
            // A cached hash of -1 means "not computed", so hashes are compared only when both are
            // known. Different hashes prove the sets unequal; equal ones prove nothing, and the
            // elements are still checked.
            if (a->hash != -1 && b->hash != -1 && a->hash != b->hash) Kv_RETURN_FALSE;
            // The sizes are equal here, so a subset test in one direction is enough for equality.
            return isSubset(v, w);
        case KvCmp_NOT_EQUAL: {
            KvObject *r = setRichCompare(v, w, KvCmp_EQUAL);
            if (!r) return nullptr;
            int t = KvObject_IsTrue(r);
            Kv_DECREF(r);
            if (t < 0) return nullptr;
            return KvBool_FromLong(!t);
        }
        case KvCmp_LESS_EQUAL:
            return isSubset(v, w);
        case KvCmp_GREATER_EQUAL:
            return isSuperset(v, w);
        case KvCmp_LESS:
            // The strict forms first rule out equal sizes: {1, 2} < {1, 2} fails at 2 >= 2, while
            // {1} < {1, 2} goes on to the subset test.
            if (a->used >= b->used) Kv_RETURN_FALSE;
            return isSubset(v, w);
        case KvCmp_GREATER:
            if (a->used <= b->used) Kv_RETURN_FALSE;
            return isSuperset(v, w);
    }
    Kv_RETURN_NOTIMPLEMENTED;
}

// remove and discard: an unhashable set key is retried as a frozenset.
int removeWithRetry(KvSetObj *so, KvObject *key) noexcept {
    Kv_hash_t hash = KvObject_Hash(key);
    int r = -1;
    if (hash == -1) setReportUnhashable(key);
    else r = setRemoveKey(so, key, hash);
    if (r >= 0) return r;
    // The retry is limited to a TypeError on a key that is itself a set; other failures reach the
    // caller unchanged. It lets s.remove({1}) find the element frozenset({1}), because the second
    // attempt uses the hash a frozenset with those contents has.
    if (!isSetOrSubclass(key) || !KvErr_ExceptionMatches(KvExc_TypeError)) return -1;
    KvErr_Clear();
    return setRemoveKey(so, key, frozensetComputeHash(asSet(key)));
}

KvObject *setReprSlot(KvObject *s) noexcept {
    int rc = Kv_ReprEnter(s);
    // A positive rc means s is already being printed further up the stack, so a short form such as
    // "set(...)" ends the recursion. Kv_ReprLeave is not called here, as the outer call still owns
    // the entry.
    if (rc != 0) {
        if (rc < 0) return nullptr;
        return KvUnicode_FromFormat("%s(...)", KV_TYPE(s)->tp_name);
    }
    KvObject *result = nullptr;
    if (asSet(s)->used == 0) {
        result = KvUnicode_FromFormat("%s()", KV_TYPE(s)->tp_name);
    } else {
        // Formatting goes through a list, so repr code of an element that changes the set does not
        // disturb the iteration.
        Ref list(KvSequence_List(s));
        if (list) {
            Ref listRepr(KvObject_Repr(list.get()));
            if (listRepr) {
                // Drops the list's brackets: "[1, 2]" becomes "1, 2", then "{1, 2}" for an exact
                // set or "frozenset({1, 2})" for a frozenset. A set subclass also shows its type
                // name.
                Ref inner(KvUnicode_Substring(listRepr.get(), 1, KvUnicode_GET_LENGTH(listRepr.get()) - 1));
                if (inner) {
                    result = KV_IS_TYPE(s, &KvSet_Type) ? KvUnicode_FromFormat("{%U}", inner.get())
                                                        : KvUnicode_FromFormat("%s({%U})", KV_TYPE(s)->tp_name, inner.get());
                }
            }
        }
    }
    // Reached on failure paths too, with result still null; without it the next repr of s would be
    // taken for a recursive one.
    Kv_ReprLeave(s);
    return result;
}

// ---- number suite -----------------------------------------------------------------

KvObject *setOr(KvObject *a, KvObject *b) noexcept {
    // Both operands are checked because a binary slot may be called with the set on either side.
    // The result takes its type from the left one: set | frozenset is a set, frozenset | set a
    // frozenset.
    if (!isAnySet(a) || !isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    Ref result(tracked(clone(a)));
    if (!result) return nullptr;
    if (b != a && setAbsorb(asSet(result.get()), b) < 0) return nullptr;
    return result.release();
}

KvObject *setAnd(KvObject *a, KvObject *b) noexcept {
    if (!isAnySet(a) || !isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    return intersect(a, b);
}

KvObject *setSub(KvObject *a, KvObject *b) noexcept {
    if (!isAnySet(a) || !isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    return tracked(differenceOf(a, b));
}

KvObject *setXor(KvObject *a, KvObject *b) noexcept {
    if (!isAnySet(a) || !isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    return xorNew(a, b);
}

KvObject *setIor(KvObject *a, KvObject *b) noexcept {
    if (!isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    if (setAbsorb(asSet(a), b) < 0) return nullptr;
    return Kv_NEWREF(a);
}

KvObject *setIand(KvObject *a, KvObject *b) noexcept {
    if (!isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    KvObject *r = intersect(a, b);
    if (!r) return nullptr;
    // The new elements are put in place before the old ones are dropped together with r, so code
    // run by their destruction already sees the final contents of a.
    setSwapContents(asSet(a), asSet(r));
    Kv_DECREF(r);
    return Kv_NEWREF(a);
}

KvObject *setIsub(KvObject *a, KvObject *b) noexcept {
    if (!isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    if (subtractFrom(asSet(a), b) < 0) return nullptr;
    return Kv_NEWREF(a);
}

KvObject *setIxor(KvObject *a, KvObject *b) noexcept {
    if (!isAnySet(b)) Kv_RETURN_NOTIMPLEMENTED;
    KvObject *r = symmetricDifferenceUpdate(a, b);
    if (!r) return nullptr;
    // The helper is also the body of a method and so returns None; that is released and a
    // returned, as an in-place operator must yield the object to be bound.
    Kv_DECREF(r);
    return Kv_NEWREF(a);
}

Kv_ssize_t setLen(KvObject *s) noexcept { return asSet(s)->used; }
int setContainsSlot(KvObject *s, KvObject *key) noexcept { return _KvSet_Contains(s, key); }

Kv_hash_t frozensetHash(KvObject *s) noexcept {
    KvSetObj *so = asSet(s);
    // The hash is computed on first use and then kept, which is sound because a frozenset's
    // elements do not change. -1 marks "not computed yet".
    if (so->hash != -1) return so->hash;
    so->hash = frozensetComputeHash(so);
    return so->hash;
}

// ---- methods ----------------------------------------------------------------------

KvObject *mAdd(KvObject *s, KvObject *key) noexcept {
    if (setAddObject(asSet(s), key) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *mClear(KvObject *s, KvObject *) noexcept {
    setClearAll(asSet(s));
    Kv_RETURN_NONE;
}

KvObject *mContains(KvObject *s, KvObject *key) noexcept {
    int r = _KvSet_Contains(s, key);
    if (r < 0) return nullptr;
    return KvBool_FromLong(r);
}

KvObject *mFrozenContains(KvObject *s, KvObject *key) noexcept {
    Kv_hash_t hash;
    if (!setHashKeyOrFrozen(key, &hash)) return nullptr;
    int r = frozensetLookup(asSet(s), key, hash);
    if (r < 0) return nullptr;
    return KvBool_FromLong(r);
}

KvObject *mCopy(KvObject *s, KvObject *) noexcept { return tracked(clone(s)); }

KvObject *mFrozenCopy(KvObject *s, KvObject *) noexcept {
    // An exact frozenset is immutable, so it can serve as its own copy. A subclass instance is
    // copied into a plain frozenset instead.
    if (KV_IS_TYPE(s, &KvFrozenSet_Type)) return Kv_NEWREF(s);
    return tracked(clone(s));
}

KvObject *mDiscard(KvObject *s, KvObject *key) noexcept {
    if (removeWithRetry(asSet(s), key) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *mRemove(KvObject *s, KvObject *key) noexcept {
    int r = removeWithRetry(asSet(s), key);
    if (r < 0) return nullptr;
    if (r == 0) {
        _KvErr_SetKeyError(key);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *mDifference(KvObject *s, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs == 0) return tracked(clone(s));
    // The first argument goes through differenceOf, which can choose the cheaper direction. The
    // others are subtracted in place, which is allowed because the result is still private to this
    // call.
    Ref result(differenceOf(s, args[0]));
    if (!result) return nullptr;
    for (Kv_ssize_t i = 1; i < nargs; ++i) {
        if (subtractFrom(asSet(result.get()), args[i]) < 0) return nullptr;
    }
    return tracked(result.release());
}

KvObject *mDifferenceUpdate(KvObject *s, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        if (subtractFrom(asSet(s), args[i]) < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *mIntersection(KvObject *s, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    // Without arguments a copy is returned here, so the release at the end cannot hand out s
    // itself.
    if (nargs == 0) return tracked(clone(s));
    Ref result = Ref::borrow(s);
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        KvObject *next = intersect(result.get(), args[i]);
        if (!next) return nullptr;
        // The replaced set is let go only after the next one has been built from it. Each pass
        // gives a new set, so s is read but not changed.
        result.reset(next);
    }
    return result.release();
}

KvObject *mIntersectionUpdate(KvObject *s, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KvObject *r = mIntersection(s, args, nargs);
    if (!r) return nullptr;
    // All arguments are processed before s is touched, so an error in a later one leaves s as
    // intersect found it, without a partial update.
    setSwapContents(asSet(s), asSet(r));
    Kv_DECREF(r);
    Kv_RETURN_NONE;
}

KvObject *mIsDisjoint(KvObject *s, KvObject *other) noexcept { return isDisjoint(s, other); }
KvObject *mIsSubset(KvObject *s, KvObject *other) noexcept { return isSubset(s, other); }
KvObject *mIsSuperset(KvObject *s, KvObject *other) noexcept { return isSuperset(s, other); }
KvObject *mPop(KvObject *s, KvObject *) noexcept { return setPop(asSet(s)); }

KvObject *mSizeof(KvObject *s, KvObject *) noexcept {
    KvSetObj *so = asSet(s);
    Kv_ssize_t size = KV_TYPE(s)->tp_basicsize;
    // The inline table is part of the object and already in tp_basicsize. A separate table adds
    // mask + 1 entries, for example 32 entries when mask is 31.
    if (so->table != so->inline_table) size += (so->mask + 1) * static_cast<Kv_ssize_t>(sizeof(KvSetEntry));
    return KvLong_FromSsize_t(size);
}

KvObject *mSymmetricDifference(KvObject *s, KvObject *other) noexcept { return xorNew(s, other); }
KvObject *mSymmetricDifferenceUpdate(KvObject *s, KvObject *other) noexcept {
    return symmetricDifferenceUpdate(s, other);
}

KvObject *mUnion(KvObject *s, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Ref result(makeOfBase(KV_TYPE(s), s));
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        // The result already starts as a copy of s, so passing s again would add nothing.
        if (args[i] != s && setAbsorb(asSet(result.get()), args[i]) < 0) return nullptr;
    }
    return tracked(result.release());
}

// Arguments are absorbed one after the other, so elements from earlier ones stay in s if a later
// one fails.
KvObject *mUpdate(KvObject *s, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        if (setAbsorb(asSet(s), args[i]) < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *mReduce(KvObject *s, KvObject *) noexcept {
    Ref items{KvSequence_List(s)};
    if (!items) return nullptr;
    Ref state{_KvObject_CallGetState(s, 0)};
    if (!state) return nullptr;
    // The tuple is (type, (list,), state): unpickling calls the type with the list and then
    // applies the state. The actual type is used, not the base type, so a subclass comes back as
    // itself.
    return Kv_BuildValue("(O(O)O)", KV_TYPE(s), items.get(), state.get());
}

// Rows the two types share, with one documentation each.
const KvMethodEntry kContainsDoc = {"__contains__", nullptr, METH_ONEARG | METH_REPLACE,
                                    "__contains__($self, object, /)\n--\n\nx.__contains__(y) <==> y in x."};
const KvMethodEntry kDifference = {
    "difference", KV_CFUNC(mDifference), METH_VECTOR,
    "difference($self, /, *others)\n--\n\nReturn a new set with elements in the set that are not in the others."};
const KvMethodEntry kIntersection = {
    "intersection", KV_CFUNC(mIntersection), METH_VECTOR,
    "intersection($self, /, *others)\n--\n\nReturn a new set with elements common to the set and all others."};
const KvMethodEntry kIsDisjoint = {"isdisjoint", KV_CFUNC(mIsDisjoint), METH_ONEARG,
                                   "isdisjoint($self, other, /)\n--\n\nReturn True if two sets have a null intersection."};
const KvMethodEntry kIsSubset = {"issubset", KV_CFUNC(mIsSubset), METH_ONEARG,
                                 "issubset($self, other, /)\n--\n\nReport whether another set contains this set."};
const KvMethodEntry kIsSuperset = {"issuperset", KV_CFUNC(mIsSuperset), METH_ONEARG,
                                   "issuperset($self, other, /)\n--\n\nReport whether this set contains another set."};
const KvMethodEntry kReduce = {"__reduce__", KV_CFUNC(mReduce), METH_ZEROARGS,
                               "__reduce__($self, /)\n--\n\nReturn state information for pickling."};
const KvMethodEntry kSizeof = {"__sizeof__", KV_CFUNC(mSizeof), METH_ZEROARGS,
                               "__sizeof__($self, /)\n--\n\nS.__sizeof__() -> size of S in memory, in bytes."};
const KvMethodEntry kSymmetricDifference = {
    "symmetric_difference", KV_CFUNC(mSymmetricDifference), METH_ONEARG,
    "symmetric_difference($self, other, /)\n--\n\nReturn a new set with elements in either the set or other but not both."};
const KvMethodEntry kUnion = {"union", KV_CFUNC(mUnion), METH_VECTOR,
                              "union($self, /, *others)\n--\n\nReturn a new set with elements from the set and all others."};
const char *const kCopyDoc = "copy($self, /)\n--\n\nReturn a shallow copy of a set.";

// The __contains__ row takes its name, flags and text from the shared record but its own function,
// as set and frozenset look keys up differently.
KvMethodEntry setMethods[] = {
    {"add", KV_CFUNC(mAdd), METH_ONEARG,
     "add($self, object, /)\n--\n\nAdd an element to a set.\n\nThis has no effect if the element is already present."},
    {"clear", KV_CFUNC(mClear), METH_ZEROARGS, "clear($self, /)\n--\n\nRemove all elements from this set."},
    {kContainsDoc.ml_name, KV_CFUNC(mContains), kContainsDoc.ml_flags, kContainsDoc.ml_doc},
    {"copy", KV_CFUNC(mCopy), METH_ZEROARGS, kCopyDoc},
    {"discard", KV_CFUNC(mDiscard), METH_ONEARG,
     "discard($self, object, /)\n--\n\nRemove an element from a set if it is a member.\n\n"
     "Unlike set.remove(), the discard() method does not raise\nan exception when an element is missing from the set."},
    kDifference,
    {"difference_update", KV_CFUNC(mDifferenceUpdate), METH_VECTOR,
     "difference_update($self, /, *others)\n--\n\nUpdate the set, removing elements found in others."},
    kIntersection,
    {"intersection_update", KV_CFUNC(mIntersectionUpdate), METH_VECTOR,
     "intersection_update($self, /, *others)\n--\n\nUpdate the set, keeping only elements found in it and all others."},
    kIsDisjoint,
    kIsSubset,
    kIsSuperset,
    {"pop", KV_CFUNC(mPop), METH_ZEROARGS,
     "pop($self, /)\n--\n\nRemove and return an arbitrary set element.\n\nRaises KeyError if the set is empty."},
    kReduce,
    {"remove", KV_CFUNC(mRemove), METH_ONEARG,
     "remove($self, object, /)\n--\n\nRemove an element from a set; it must be a member.\n\n"
     "If the element is not a member, raise a KeyError."},
    kSizeof,
    kSymmetricDifference,
    {"symmetric_difference_update", KV_CFUNC(mSymmetricDifferenceUpdate), METH_ONEARG,
     "symmetric_difference_update($self, other, /)\n--\n\n"
     "Update the set, keeping only elements found in either set, but not in both."},
    kUnion,
    {"update", KV_CFUNC(mUpdate), METH_VECTOR,
     "update($self, /, *others)\n--\n\nUpdate the set, adding elements from all others."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "sets are generic over the type of their elements"},
    {nullptr, nullptr, 0, nullptr},
};

// Holds no mutating methods; a frozenset must keep its contents because its hash is cached and it
// may be a key in other tables.
KvMethodEntry frozensetMethods[] = {
    {kContainsDoc.ml_name, KV_CFUNC(mFrozenContains), kContainsDoc.ml_flags, kContainsDoc.ml_doc},
    {"copy", KV_CFUNC(mFrozenCopy), METH_ZEROARGS, kCopyDoc},
    kDifference,
    kIntersection,
    kIsDisjoint,
    kIsSubset,
    kIsSuperset,
    kReduce,
    kSizeof,
    kSymmetricDifference,
    kUnion,
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "frozensets are generic over the type of their elements"},
    {nullptr, nullptr, 0, nullptr},
};

KvNumberSuite setAsNumber = {
    .nb_subtract = setSub,
    .nb_and = setAnd,
    .nb_xor = setXor,
    .nb_or = setOr,
    .nb_inplace_subtract = setIsub,
    .nb_inplace_and = setIand,
    .nb_inplace_xor = setIxor,
    .nb_inplace_or = setIor,
};

// There are no in-place slots, so fs |= other falls back to setOr and binds the name to a new
// object, leaving other holders of the old one unaffected.
KvNumberSuite frozensetAsNumber = {
    .nb_subtract = setSub,
    .nb_and = setAnd,
    .nb_xor = setXor,
    .nb_or = setOr,
};

KvSequenceSuite setAsSequence = {
    .sq_length = setLen,
    .sq_contains = setContainsSlot,
};

// ---- construction -------------------------------------------------------------------

KvObject *setNewSlot(KvTypeObject *type, KvObject *, KvObject *) noexcept { return tracked(setMake(type, nullptr)); }

// Fills the empty set made by setNewSlot, which ignores its arguments. The old contents are
// dropped before the iterable is read, so a failure part way leaves s with only what was absorbed
// until then.
int setInit(KvObject *s, KvObject *args, KvObject *kwds) noexcept {
    if (kwds && !_KvArg_NoKeywords("set", kwds)) return -1;
    KvObject *iterable = nullptr;
    if (!KvArg_UnpackTuple(args, KV_TYPE(s)->tp_name, 0, 1, &iterable)) return -1;
    KvSetObj *so = asSet(s);
    if (so->fill > 0) setClearAll(so);  // __init__ called again on a used set
    so->hash = -1;
    if (iterable) return setAbsorb(so, iterable);
    return 0;
}

KvObject *setVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("set", kwnames)) return nullptr;
    // nargsf can carry a flag bit besides the count, so the macro must be used to extract the
    // number.
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("set", nargs, 0, 1)) return nullptr;
    return tracked(setMake(reinterpret_cast<KvTypeObject *>(type), nargs ? args[0] : nullptr));
}

KvObject *frozensetMake(KvTypeObject *type, KvObject *iterable) noexcept {
    if (type == &KvFrozenSet_Type) {
        // Building a frozenset from an exact frozenset returns the same object, as neither can
        // change. Subclasses on either side are excluded, so frozenset(sub) gives a plain
        // frozenset and sub(fs) a new instance.
        if (iterable && KV_IS_TYPE(iterable, &KvFrozenSet_Type)) return Kv_NEWREF(iterable);
        KvObject *s = tracked(setMake(type, iterable));
        // Must follow tracked(), which would otherwise put the object back under the collector. It
        // is done only for the exact type, not for subclass instances.
        if (s) frozensetUntrackIfAtomic(s);
        return s;
    }
    return tracked(setMake(type, iterable));
}

KvObject *frozensetNewSlot(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // Keywords are refused for frozenset itself and for subclasses that kept its tp_init. A
    // subclass with its own __init__ may take keywords, so they are left for that method to judge.
    if ((type == &KvFrozenSet_Type || type->tp_init == KvFrozenSet_Type.tp_init) && kwds &&
        !_KvArg_NoKeywords("frozenset", kwds)) {
        return nullptr;
    }
    KvObject *iterable = nullptr;
    if (!KvArg_UnpackTuple(args, type->tp_name, 0, 1, &iterable)) return nullptr;
    return frozensetMake(type, iterable);
}

KvObject *frozensetVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("frozenset", kwnames)) return nullptr;
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("frozenset", nargs, 0, 1)) return nullptr;
    return frozensetMake(reinterpret_cast<KvTypeObject *>(type), nargs ? args[0] : nullptr);
}

}  // namespace
}  // namespace kv

extern "C" {

// A set can change, so hashing is refused. The allocator does not track, because the construction
// code does so itself through tracked() when the object is ready.
KvTypeObject KvSet_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "set",
    .tp_basicsize = sizeof(KvSetObj),
    .tp_dealloc = kv::setDealloc,
    .tp_repr = kv::setReprSlot,
    .tp_as_num = &kv::setAsNumber,
    .tp_as_seq = &kv::setAsSequence,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | _Kv_TPFLAGS_MATCH_SELF,
    .tp_doc = "set(iterable=(), /)\n--\n\nBuild an unordered collection of unique elements.",
    .tp_traverse = kv::setTraverse,
    .tp_clear = kv::setClearSlot,
    .tp_richcompare = kv::setRichCompare,
    .tp_weaklistoffset = offsetof(KvSetObj, weakref_list),
    .tp_iter = kv::setIter,
    .tp_methods = kv::setMethods,
    .tp_init = kv::setInit,
    .tp_alloc = _KvType_AllocNoTrack,
    .tp_new = kv::setNewSlot,
    .tp_free = KvObject_GC_Del,
    .tp_version_tag = 6,
    .tp_vectorcall = kv::setVectorcall,
};

// Shares its layout, deallocation, traversal, comparison and repr with set. No tp_init is given
// here: the contents are settled in tp_new, so calling __init__ again does not refill an existing
// frozenset as it does a set.
KvTypeObject KvFrozenSet_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "frozenset",
    .tp_basicsize = sizeof(KvSetObj),
    .tp_dealloc = kv::setDealloc,
    .tp_repr = kv::setReprSlot,
    .tp_as_num = &kv::frozensetAsNumber,
    .tp_as_seq = &kv::setAsSequence,
    .tp_hash = kv::frozensetHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | _Kv_TPFLAGS_MATCH_SELF,
    .tp_doc = "frozenset(iterable=(), /)\n--\n\nBuild an immutable unordered collection of unique elements.",
    .tp_traverse = kv::setTraverse,
    .tp_clear = kv::setClearSlot,
    .tp_richcompare = kv::setRichCompare,
    .tp_weaklistoffset = offsetof(KvSetObj, weakref_list),
    .tp_iter = kv::setIter,
    .tp_methods = kv::frozensetMethods,
    .tp_alloc = _KvType_AllocNoTrack,
    .tp_new = kv::frozensetNewSlot,
    .tp_free = KvObject_GC_Del,
    .tp_version_tag = 7,
    .tp_vectorcall = kv::frozensetVectorcall,
};

}  // extern "C"

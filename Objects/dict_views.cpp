// Objects/dict_views.cpp: the six dict iterators (keys, values, items; forward and
// reverse), with their two mutation checks and the reused result pair, and the three
// view types with membership, set algebra and set-like comparison.
// Invariant: a step checks the dict's count before it allocates, and re-reads the table.

#include "dict_internal.h"

#include "internal/tuple.h"

using namespace kv;

namespace kv {
namespace {

#define BAD_CALL() KvErr_BadInternalCall()

inline KvDictIterObject *asIter(KvObject *op) noexcept { return reinterpret_cast<KvDictIterObject *>(op); }
inline KvDictViewObject *asView(KvObject *op) noexcept { return reinterpret_cast<KvDictViewObject *>(op); }

// This and the next two helpers compare exact types. A type unknown to isItemType and isValueType
// yields keys, and one unknown to isReverseType starts at position 0.
bool isReverseType(KvTypeObject *tp) noexcept {
    return tp == &KvDictRevIterKey_Type || tp == &KvDictRevIterValue_Type || tp == &KvDictRevIterItem_Type;
}
bool isItemType(KvTypeObject *tp) noexcept { return tp == &KvDictIterItem_Type || tp == &KvDictRevIterItem_Type; }
bool isValueType(KvTypeObject *tp) noexcept {
    return tp == &KvDictIterValue_Type || tp == &KvDictRevIterValue_Type;
}

/// Ends the iteration for good.
KvObject *finish(KvDictIterObject *it) noexcept {
    // iter_dict is cleared before the reference is dropped, because destroying the dict can run
    // code that steps this iterator again. Null without an error means exhausted, and later steps
    // stop at once on the null iter_dict.
    KvObject *d = it->iter_dict;
    it->iter_dict = nullptr;
    Kv_XDECREF(d);
    return nullptr;
}

// Takes a borrowed key and value and returns an owned result. For items, the iterator's own pair
// is overwritten when nobody else holds it. A loop that unpacks and drops each pair keeps reusing
// one tuple, while a list that keeps the first pair raises its count to 2, so the next steps
// allocate new tuples.
KvObject *makeResult(KvDictIterObject *it, KvObject *key, KvObject *value) noexcept {
    KvTypeObject *tp = KV_TYPE(it);
    if (isItemType(tp)) {
        KvObject *pair = it->iter_pair;
        if (pair && pair->ob_refcount == 1) {
            // This is the caller's reference, next to the iterator's own. Taking it before the old
            // items are dropped means that a nested step, started by their destruction, sees a
            // count of 2 and leaves this pair alone.
            Kv_INCREF(pair);
            KvObject *oldk = KvTuple_GET_ITEM(pair, 0);
            KvObject *oldv = KvTuple_GET_ITEM(pair, 1);
            KvTuple_SET_ITEM(pair, 0, Kv_NEWREF(key));
            KvTuple_SET_ITEM(pair, 1, Kv_NEWREF(value));
            // Dropped after both slots hold their new items, so code run by this finds a complete
            // pair.
            Kv_DECREF(oldk);
            Kv_DECREF(oldv);
            _KvTuple_Rearm(pair);
            return pair;
        }
        return _KvTuple_FromPairSteal(Kv_NEWREF(key), Kv_NEWREF(value));
    }
    return Kv_NEWREF(isValueType(tp) ? value : key);
}

bool sizeChanged(KvDictIterObject *it) noexcept {
    if (asDict(it->iter_dict)->ma_count == it->iter_expected_count) return false;
    KvErr_SetString(KvExc_RuntimeError, "dictionary changed size during iteration");
    // No dict has a count of -1, so later steps keep failing even if the dict returns to its old
    // size.
    it->iter_expected_count = -1;
    return true;
}

// Reached when the count is unchanged but more entries turn up than the dict had at the start.
// With {a: 1}, deleting a and adding b after the first step keeps the count at 1, and b is then
// found with iter_remaining already at 0.
KvObject *keysChanged(KvDictIterObject *it) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "dictionary keys changed during iteration");
    return finish(it);
}

// iter_pos depends on the layout. With split values it indexes the insertion order, whose element
// gives the slot; in a combined table it indexes the entries, where deleted ones have a null value
// and are skipped. For the entries a, deleted, c, the steps return a from 0 and c from 2, and the
// next one finds position 3 past the end.
KvObject *iterNextForward(KvObject *op) noexcept {
    KvDictIterObject *it = asIter(op);
    if (!it->iter_dict) return nullptr;
    if (sizeChanged(it)) return nullptr;
    KvDictObject *mp = asDict(it->iter_dict);
    KvDictKeysObject *k = mp->ma_keytable;
    Kv_ssize_t i = it->iter_pos;
    KvObject *key, *value;
    if (mp->ma_splitvalues) {
        if (i >= mp->ma_count) return finish(it);
        Kv_ssize_t p = svOrder(mp->ma_splitvalues)[i];
        key = dkStrEntries(k)[p].me_key;
        value = mp->ma_splitvalues->sv_values[p];
    } else {
        Kv_ssize_t n = k->kt_entrycount;
        EntryView e{};
        while (i < n) {
            e = entryAt(mp, k, i);
            if (e.value) break;
            i++;
        }
        if (i >= n) return finish(it);
        key = e.key;
        value = e.value;
    }
    // Tested after an entry was found, so an iterator at its end finishes normally and just a
    // surplus entry raises the error.
    if (it->iter_remaining == 0) return keysChanged(it);
    // The position is saved before makeResult, which may run code that steps this iterator again.
    it->iter_pos = i + 1;
    it->iter_remaining--;
    return makeResult(it, key, value);
}

// Mirrors iterNextForward, walking from the last position down to 0. A position of -1 means
// nothing is left.
KvObject *iterNextReverse(KvObject *op) noexcept {
    KvDictIterObject *it = asIter(op);
    if (!it->iter_dict) return nullptr;
    if (sizeChanged(it)) return nullptr;
    KvDictObject *mp = asDict(it->iter_dict);
    KvDictKeysObject *k = mp->ma_keytable;
    Kv_ssize_t i = it->iter_pos;
    if (i < 0) return finish(it);
    KvObject *key, *value;
    if (mp->ma_splitvalues) {
        if (i >= mp->ma_count) return finish(it);
        Kv_ssize_t p = svOrder(mp->ma_splitvalues)[i];
        key = dkStrEntries(k)[p].me_key;
        value = mp->ma_splitvalues->sv_values[p];
    } else {
        // A rebuilt table can have fewer entries than when the iterator was made. The walk then
        // ends without an error instead of reading past the entries.
        if (i >= k->kt_entrycount) return finish(it);
        EntryView e{};
        while (i >= 0) {
            e = entryAt(mp, k, i);
            if (e.value) break;
            i--;
        }
        if (i < 0) return finish(it);
        key = e.key;
        value = e.value;
    }
    if (it->iter_remaining == 0) return keysChanged(it);
    it->iter_pos = i - 1;
    it->iter_remaining--;
    return makeResult(it, key, value);
}

// Untracking comes first, so a collection started by the releases cannot visit an iterator that is
// being torn down. iter_pair is null for key and value iterators.
void iterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asIter(op)->iter_dict);
    Kv_XDECREF(asIter(op)->iter_pair);
    KvObject_GC_Del(op);
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asIter(op)->iter_dict);
    Kv_VISIT(asIter(op)->iter_pair);
    return 0;
}

// Gives 0 for a finished iterator and for one whose dict changed size. The size error is left for
// the next step to raise.
KvObject *iterLengthHint(KvObject *op, KvObject *) noexcept {
    KvDictIterObject *it = asIter(op);
    Kv_ssize_t n = 0;
    if (it->iter_dict && asDict(it->iter_dict)->ma_count == it->iter_expected_count) n = it->iter_remaining;
    return KvLong_FromSsize_t(n);
}

// Saves what is left rather than the position, by running a copy of the iterator to its end. After
// one step over a, b, c the result is (iter, ([b, c],)), and the original does not move. A reverse
// iterator lists the rest in its own order, so walking that list forward continues correctly.
KvObject *iterReduce(KvObject *op, KvObject *) noexcept {
    KvDictIterObject *it = asIter(op);
    KvObject *tmp = _KvObject_GC_New(KV_TYPE(op));
    if (!tmp) return nullptr;
    KvDictIterObject *t = asIter(tmp);
    t->iter_dict = Kv_XNEWREF(it->iter_dict);
    t->iter_expected_count = it->iter_expected_count;
    t->iter_pos = it->iter_pos;
    // Sharing the pair raises its count to at least 2, so makeResult builds a new tuple for each
    // item and the list does not end up holding one pair many times.
    t->iter_pair = Kv_XNEWREF(it->iter_pair);
    t->iter_remaining = it->iter_remaining;
    KvObject *list = KvSequence_List(tmp);
    Kv_DECREF(tmp);
    if (!list) return nullptr;
    KvObject *iter = builtinNamed("iter");
    if (!iter) {
        Kv_DECREF(list);
        return nullptr;
    }
    // The N format hands over both references, so neither is released afterwards.
    return Kv_BuildValue("N(N)", iter, list);
}

KvMethodEntry iterMethods[] = {
    {"__length_hint__", KV_CFUNC(iterLengthHint), METH_ZEROARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(iterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- views ------------------------------------------------------------------

bool isSetView(KvObject *op) noexcept {
    // The values view is left out because values can repeat, so it takes no part in the set
    // operations.
    KvTypeObject *tp = KV_TYPE(op);
    return tp == &KvDictKeys_Type || tp == &KvDictItems_Type || KvType_IsSubtype(tp, &KvDictKeys_Type) ||
           KvType_IsSubtype(tp, &KvDictItems_Type);
}
bool isKeysView(KvObject *op) noexcept {
    return KV_IS_TYPE(op, &KvDictKeys_Type) || KvType_IsSubtype(KV_TYPE(op), &KvDictKeys_Type);
}
bool isItemsView(KvObject *op) noexcept {
    return KV_IS_TYPE(op, &KvDictItems_Type) || KvType_IsSubtype(KV_TYPE(op), &KvDictItems_Type);
}
bool isAnySet(KvObject *op) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    return tp == &KvSet_Type || tp == &KvFrozenSet_Type || KvType_IsSubtype(tp, &KvSet_Type) ||
           KvType_IsSubtype(tp, &KvFrozenSet_Type);
}

void viewDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asView(op)->view_dict);
    KvObject_GC_Del(op);
}

int viewTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asView(op)->view_dict);
    return 0;
}

Kv_ssize_t viewLength(KvObject *op) noexcept { return asDict(asView(op)->view_dict)->ma_count; }

KvObject *viewRepr(KvObject *op) noexcept {
    // A positive result means this view is already being printed further up, as when a dict
    // contains its own values view. The dots end that recursion.
    int rc = Kv_ReprEnter(op);
    if (rc != 0) return rc > 0 ? KvUnicode_FromString("...") : nullptr;
    KvObject *list = KvSequence_List(op);
    KvObject *r = nullptr;
    if (list) {
        r = KvUnicode_FromFormat("%s(%R)", KV_TYPE(op)->tp_name, list);
        Kv_DECREF(list);
    }
    // Has to run even when building the list failed, or the view would still count as being
    // printed.
    Kv_ReprLeave(op);
    return r;
}

KvObject *viewMapping(KvObject *op, void *) noexcept { return KvDictProxy_New(asView(op)->view_dict); }

KvGetSetEntry viewGetSet[] = {
    {"mapping", viewMapping, nullptr, "dictionary that this view refers to", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int keysContains(KvObject *op, KvObject *key) noexcept {
    return _KvDict_ContainsKey(asView(op)->view_dict, key);
}

// An object that is not a two-item tuple is simply absent, not an error. For {a: 1}, (a, 1) gives
// 1 and (a, 2) gives 0. The second item is compared but not hashed, so list values work. The owned
// reference in found keeps the value alive if the comparison changes the dict.
int itemsContains(KvObject *op, KvObject *obj) noexcept {
    if (!KvTuple_Check(obj) || KvTuple_GET_SIZE(obj) != 2) return 0;
    KvObject *found;
    int r = KvDict_GetItemRef(asView(op)->view_dict, KvTuple_GET_ITEM(obj, 0), &found);
    if (r <= 0) return r;
    r = KvObject_RichCompareBool(found, KvTuple_GET_ITEM(obj, 1), KvCmp_EQUAL);
    Kv_DECREF(found);
    return r;
}

/// Membership through the sequence contains slot, else the iterating search.
int containedIn(KvObject *container, KvObject *item) noexcept {
    KvSequenceSuite *sq = KV_TYPE(container)->tp_as_seq;
    if (sq && sq->sq_contains) return sq->sq_contains(container, item);
    return static_cast<int>(_KvSequence_ScanForItem(container, item, 3));
}

}  // namespace
}  // namespace kv



namespace kv {
namespace {

// Both sides hold distinct elements, so equal sizes plus containment one way prove equality. Sizes
// are compared first to avoid needless walks. For the keys a, b against the set a, b, c, v < w
// passes 2 < 3 and then tests both keys, while v > w fails on size and leaves ok at 0.
KvObject *viewRichCompare(KvObject *v, KvObject *w, int op) noexcept {
    if (!isAnySet(w) && !isSetView(w)) Kv_RETURN_NOTIMPLEMENTED;
    Kv_ssize_t lv = KvObject_Size(v);
    if (lv < 0) return nullptr;
    Kv_ssize_t lw = KvObject_Size(w);
    if (lw < 0) return nullptr;
    int ok = 0;
    switch (op) {
    case KvCmp_EQUAL:
    case KvCmp_NOT_EQUAL:
        if (lv == lw) ok = _KvDictView_AllContainedIn(v, w);
        // An error stays at -1 here; negating it would turn it into a plain false.
        if (op == KvCmp_NOT_EQUAL && ok >= 0) ok = !ok;
        break;
    case KvCmp_LESS:
        if (lv < lw) ok = _KvDictView_AllContainedIn(v, w);
        break;
    case KvCmp_LESS_EQUAL:
        if (lv <= lw) ok = _KvDictView_AllContainedIn(v, w);
        break;
    case KvCmp_GREATER:
        if (lv > lw) ok = _KvDictView_AllContainedIn(w, v);
        break;
    case KvCmp_GREATER_EQUAL:
        if (lv >= lw) ok = _KvDictView_AllContainedIn(w, v);
        break;
    default:
        Kv_RETURN_NOTIMPLEMENTED;
    }
    if (ok < 0) return nullptr;
    return Kv_NEWREF(ok ? Kv_True : Kv_False);
}

// A keys view on an exact dict or frozendict passes the dict itself, as iterating it gives the
// same keys. A subclass may iterate differently, so there the view is used. The set is new either
// way, which lets the operators below change it in place.
KvObject *toSet(KvObject *v) noexcept {
    if (isKeysView(v)) {
        KvObject *d = asView(v)->view_dict;
        if (KV_IS_TYPE(d, &KvDict_Type) || KV_IS_TYPE(d, &KvFrozenDict_Type)) return KvSet_New(d);
    }
    return KvSet_New(v);
}

// Calls a method of s by name. The argument count of 2 includes s as the receiver, and the caller
// owns the returned reference.
KvObject *callSetMethod(KvObject *s, const char *name, KvObject *arg) noexcept {
    KvObject *nameObj = KvUnicode_FromString(name);
    if (!nameObj) return nullptr;
    KvObject *args[2] = {s, arg};
    KvObject *r = KvObject_VectorcallMethod(nameObj, args, 2 | (static_cast<size_t>(1) << 63), nullptr);
    Kv_DECREF(nameObj);
    return r;
}

// Works on a new set, so a is untouched, and a itself may be a set when the view stands on the
// right of the operator.
KvObject *viewSub(KvObject *a, KvObject *b) noexcept {
    KvObject *s = toSet(a);
    if (!s) return nullptr;
    KvObject *r = callSetMethod(s, "difference_update", b);
    if (!r) {
        Kv_DECREF(s);
        return nullptr;
    }
    // The method's return value is not the answer; s holds the difference.
    Kv_DECREF(r);
    return s;
}

KvObject *viewOr(KvObject *a, KvObject *b) noexcept {
    KvObject *s = toSet(a);
    if (!s) return nullptr;
    if (_KvSet_Update(s, b) < 0) {
        Kv_DECREF(s);
        return nullptr;
    }
    return s;
}

KvObject *itemsSymmetricDifference(KvObject *first, KvObject *second) noexcept;

// Two items views take the dedicated routine, which works on their dicts and cancels equal pairs
// without hashing them as tuples. Other combinations go through a set, where each pair must be
// hashable.
KvObject *viewXor(KvObject *a, KvObject *b) noexcept {
    if (isItemsView(a) && isItemsView(b))
        return itemsSymmetricDifference(asView(a)->view_dict, asView(b)->view_dict);
    KvObject *s = toSet(a);
    if (!s) return nullptr;
    KvObject *r = callSetMethod(s, "symmetric_difference_update", b);
    if (!r) {
        Kv_DECREF(s);
        return nullptr;
    }
    Kv_DECREF(r);
    return s;
}

// Walks one side and probes the other, choosing the smaller side to walk when both sizes are at
// hand. The view may be the right operand, so the first swap puts a view in self.
KvObject *viewAnd(KvObject *self, KvObject *other) noexcept {
    if (!isSetView(self)) std::swap(self, other);
    Kv_ssize_t n = asDict(asView(self)->view_dict)->ma_count;
    if (KV_IS_TYPE(other, &KvSet_Type)) {
        Kv_ssize_t on = KvObject_Size(other);
        if (on < 0) return nullptr;
        // The set's own intersection walks the view and probes the set. With 3 keys, a set of 1000
        // goes this way for 3 probes, while a set of 2 falls through and is walked below.
        if (on >= n) {
            KvObject *name = KvUnicode_FromString("intersection");
            if (!name) return nullptr;
            KvObject *r = KvObject_CallMethodObjArgs(other, name, self, nullptr);
            Kv_DECREF(name);
            return r;
        }
    }
    // The larger of two views becomes the probed one, so 3 keys against 1000 take 3 lookups.
    if (isSetView(other) && asDict(asView(other)->view_dict)->ma_count > n) std::swap(self, other);
    Ref result(KvSet_New(nullptr));
    if (!result) return nullptr;
    Ref iter(KvObject_GetIter(other));
    if (!iter) return nullptr;
    // Read after the swaps, since self may by now be the other kind of view.
    bool keys = isKeysView(self);
    KvObject *item;
    int rc;
    while ((rc = KvIter_NextItem(iter.get(), &item)) > 0) {
        Ref held(item);
        int has = keys ? keysContains(self, item) : itemsContains(self, item);
        if (has < 0) return nullptr;
        if (has && KvSet_Add(result.get(), item) < 0) return nullptr;
    }
    if (rc < 0) return nullptr;
    return result.release();
}

// Takes dicts, not views. Pairs found in both are deleted from a copy of first, the unmatched
// pairs of second go into result, and what remains in the copy is added last. {a: 1, b: 2} against
// {a: 1, b: 3} drops a, adds (b, 3) and finally (b, 2). Only pairs that do not cancel out are
// hashed, so an unhashable value fails just for those.
KvObject *itemsSymmetricDifference(KvObject *first, KvObject *second) noexcept {
    Ref t(_KvDict_CopyCore(first, 0));
    if (!t) return nullptr;
    // _KvDict_CopyCore returns its result untracked, so tracking is up to this caller.
    KvObject_GC_Track(t.get());
    Ref result(KvSet_New(nullptr));
    if (!result) return nullptr;
    KvDictObject *src = asDict(second);
    Kv_ssize_t pos = 0;
    EntryView e;
    while (nextItem(src, &pos, &e)) {
        Ref key = Ref::borrow(e.key);
        Ref w = Ref::borrow(e.value);
        // Uses the hash already stored in second. A null result can mean a missing key or a failed
        // lookup, which the error check tells apart.
        KvObject *u = _KvDict_GetItem_KnownHash(t.get(), key.get(), e.hash);
        if (!u) {
            if (KvErr_Occurred()) return nullptr;
        } else {
            Ref uheld = Ref::borrow(u);
            int eq = KvObject_RichCompareBool(uheld.get(), w.get(), KvCmp_EQUAL);
            if (eq < 0) return nullptr;
            if (eq) {
                if (_KvDict_DelItem_KnownHash_LockHeld(t.get(), key.get(), e.hash) < 0) return nullptr;
                continue;
            }
        }
        KvObject *pair = _KvTuple_FromPairSteal(key.release(), w.release());
        if (!pair) return nullptr;
        int r = KvSet_Add(result.get(), pair);
        Kv_DECREF(pair);
        if (r < 0) return nullptr;
    }
    Ref items(_KvDict_NewView(t.get(), &KvDictItems_Type));
    if (!items || _KvSet_Update(result.get(), items.get()) < 0) return nullptr;
    return result.release();
}

// Stops at the first common element. When other is a larger set or set view, the swap makes it the
// container and walks self instead. Another iterable has no size to compare, so it is walked and
// probed against self.
KvObject *viewIsDisjoint(KvObject *self, KvObject *other) noexcept {
    // A view shares its elements with itself, so it is disjoint from itself only when empty.
    if (other == self) return Kv_NEWREF(viewLength(self) == 0 ? Kv_True : Kv_False);
    KvObject *container = self;
    if (isAnySet(other) || isSetView(other)) {
        Kv_ssize_t len = KvObject_Size(other);
        if (len < 0) return nullptr;
        if (len > viewLength(self)) std::swap(container, other);
    }
    Ref iter(KvObject_GetIter(other));
    if (!iter) return nullptr;
    KvObject *item;
    int rc;
    while ((rc = KvIter_NextItem(iter.get(), &item)) > 0) {
        int has = containedIn(container, item);
        Kv_DECREF(item);
        if (has < 0) return nullptr;
        if (has) return Kv_NEWREF(Kv_False);
    }
    if (rc < 0) return nullptr;
    return Kv_NEWREF(Kv_True);
}

KvObject *keysIter(KvObject *op) noexcept { return _KvDictIter_New(asView(op)->view_dict, &KvDictIterKey_Type); }
KvObject *itemsIter(KvObject *op) noexcept { return _KvDictIter_New(asView(op)->view_dict, &KvDictIterItem_Type); }
KvObject *valuesIter(KvObject *op) noexcept {
    return _KvDictIter_New(asView(op)->view_dict, &KvDictIterValue_Type);
}
KvObject *keysReversed(KvObject *op, KvObject *) noexcept {
    return _KvDictIter_New(asView(op)->view_dict, &KvDictRevIterKey_Type);
}
KvObject *itemsReversed(KvObject *op, KvObject *) noexcept {
    return _KvDictIter_New(asView(op)->view_dict, &KvDictRevIterItem_Type);
}
KvObject *valuesReversed(KvObject *op, KvObject *) noexcept {
    return _KvDictIter_New(asView(op)->view_dict, &KvDictRevIterValue_Type);
}

constexpr const char *kIsDisjointDoc = "Return True if the view and the given iterable have a null intersection.";

KvMethodEntry keysMethods[] = {
    {"isdisjoint", KV_CFUNC(viewIsDisjoint), METH_ONEARG, kIsDisjointDoc},
    {"__reversed__", KV_CFUNC(keysReversed), METH_ZEROARGS, "Return a reverse iterator over the dict keys."},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry itemsMethods[] = {
    {"isdisjoint", KV_CFUNC(viewIsDisjoint), METH_ONEARG, kIsDisjointDoc},
    {"__reversed__", KV_CFUNC(itemsReversed), METH_ZEROARGS, "Return a reverse iterator over the dict items."},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry valuesMethods[] = {
    {"__reversed__", KV_CFUNC(valuesReversed), METH_ZEROARGS, "Return a reverse iterator over the dict values."},
    {nullptr, nullptr, 0, nullptr},
};

KvSequenceSuite keysAsSequence = {.sq_length = viewLength, .sq_contains = keysContains};
KvSequenceSuite itemsAsSequence = {.sq_length = viewLength, .sq_contains = itemsContains};
// Without a contains slot, a membership test on the values has to walk them and compare.
KvSequenceSuite valuesAsSequence = {.sq_length = viewLength};
KvNumberSuite setViewAsNumber = {.nb_subtract = viewSub, .nb_and = viewAnd, .nb_xor = viewXor, .nb_or = viewOr};

}  // namespace
}  // namespace kv

// The iterator types share one struct, one method table and their release and traverse functions.
// Direction comes from next, and what a step returns comes from the type tests in makeResult, so a
// new type must also be added to those tests.
#define KV_DICT_ITER_TYPE(var, name, next, getattro)                              \
    KvTypeObject var = {                                                          \
        .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),                        \
        .tp_name = name,                                                          \
        .tp_basicsize = static_cast<Kv_ssize_t>(sizeof(KvDictIterObject)),        \
        .tp_dealloc = kv::iterDealloc,                                            \
        .tp_getattro = getattro,                                                  \
        .tp_flags = Kv_TPFLAGS_HAVE_GC,                                           \
        .tp_traverse = kv::iterTraverse,                                          \
        .tp_iter = KvObject_SelfIter,                                             \
        .tp_iternext = next,                                                      \
        .tp_methods = kv::iterMethods,                                            \
    };

// The values view passes null for num and cmp, which leaves it without the set operators and the
// set comparison.
#define KV_DICT_VIEW_TYPE(var, name, seq, num, cmp, methods, iter)                \
    KvTypeObject var = {                                                          \
        .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),                        \
        .tp_name = name,                                                          \
        .tp_basicsize = static_cast<Kv_ssize_t>(sizeof(KvDictViewObject)),        \
        .tp_dealloc = kv::viewDealloc,                                            \
        .tp_repr = kv::viewRepr,                                                  \
        .tp_as_num = num,                                                         \
        .tp_as_seq = seq,                                                         \
        .tp_getattro = KvObject_GenericGetAttr,                                   \
        .tp_flags = Kv_TPFLAGS_HAVE_GC,                                           \
        .tp_traverse = kv::viewTraverse,                                          \
        .tp_richcompare = cmp,                                                    \
        .tp_iter = iter,                                                          \
        .tp_methods = methods,                                                    \
        .tp_getset = kv::viewGetSet,                                              \
    };

extern "C" {

KV_DICT_ITER_TYPE(KvDictIterKey_Type, "dict_keyiterator", kv::iterNextForward, KvObject_GenericGetAttr)
KV_DICT_ITER_TYPE(KvDictIterValue_Type, "dict_valueiterator", kv::iterNextForward, KvObject_GenericGetAttr)
KV_DICT_ITER_TYPE(KvDictIterItem_Type, "dict_itemiterator", kv::iterNextForward, KvObject_GenericGetAttr)
KV_DICT_ITER_TYPE(KvDictRevIterKey_Type, "dict_reversekeyiterator", kv::iterNextReverse, nullptr)
KV_DICT_ITER_TYPE(KvDictRevIterValue_Type, "dict_reversevalueiterator", kv::iterNextReverse, nullptr)
KV_DICT_ITER_TYPE(KvDictRevIterItem_Type, "dict_reverseitemiterator", kv::iterNextReverse, nullptr)

KV_DICT_VIEW_TYPE(KvDictKeys_Type, "dict_keys", &kv::keysAsSequence, &kv::setViewAsNumber,
                  kv::viewRichCompare, kv::keysMethods, kv::keysIter)
KV_DICT_VIEW_TYPE(KvDictItems_Type, "dict_items", &kv::itemsAsSequence, &kv::setViewAsNumber,
                  kv::viewRichCompare, kv::itemsMethods, kv::itemsIter)
KV_DICT_VIEW_TYPE(KvDictValues_Type, "dict_values", &kv::valuesAsSequence, nullptr, nullptr,
                  kv::valuesMethods, kv::valuesIter)

KvObject *_KvDictIter_New(KvObject *d, KvTypeObject *itertype) noexcept {
    KvObject *op = _KvObject_GC_New(itertype);
    if (!op) return nullptr;
    KvDictIterObject *it = asIter(op);
    KvDictObject *mp = asDict(d);
    it->iter_dict = Kv_NEWREF(d);
    // Both counts start equal but serve different checks: the expected count detects a change of
    // size, and the remaining count detects surplus entries when the size is unchanged.
    it->iter_expected_count = mp->ma_count;
    it->iter_remaining = mp->ma_count;
    // Must be set before tracking, because allocating the pair below can start a collection that
    // traverses this iterator.
    it->iter_pair = nullptr;
    // A reverse walk starts at the last position of the layout in use. A combined table with 5
    // entries, 2 of them deleted, starts at 4 although the count is 3. An empty table gives -1, so
    // the first step finishes at once.
    if (isReverseType(itertype))
        it->iter_pos = (mp->ma_splitvalues ? mp->ma_count : mp->ma_keytable->kt_entrycount) - 1;
    else
        it->iter_pos = 0;
    KvObject_GC_Track(op);
    if (isItemType(itertype)) {
        // The placeholder pair gives makeResult a tuple to overwrite from the first step on.
        it->iter_pair = _KvTuple_FromPairSteal(Kv_NEWREF(Kv_None), Kv_NEWREF(Kv_None));
        if (!it->iter_pair) {
            Kv_DECREF(op);
            return nullptr;
        }
    }
    return op;
}

KvObject *_KvDict_NewView(KvObject *d, KvTypeObject *viewtype) noexcept {
    if (!d) {
        BAD_CALL();
        return nullptr;
    }
    if (!isDictLike(d)) {
        KvErr_Format(KvExc_TypeError, "%s() requires a dict argument, not '%s'", viewtype->tp_name,
                     KV_TYPE(d)->tp_name);
        return nullptr;
    }
    KvObject *op = _KvObject_GC_New(viewtype);
    if (!op) return nullptr;
    // The view owns a reference, so the dict lives at least as long as the view and later changes
    // show through it.
    asView(op)->view_dict = Kv_NEWREF(d);
    KvObject_GC_Track(op);
    return op;
}

KvObject *_KvDictView_ToSet(KvObject *v) noexcept { return toSet(v); }

// Returns 1 when each element of a is in b, 0 at the first that is not, and -1 on error. An empty
// a gives 1. This tests one direction, so equality also needs the size check made in
// viewRichCompare.
int _KvDictView_AllContainedIn(KvObject *a, KvObject *b) noexcept {
    Ref iter(KvObject_GetIter(a));
    if (!iter) return -1;
    int ok = 1;
    KvObject *item;
    int rc;
    while ((rc = KvIter_NextItem(iter.get(), &item)) > 0) {
        ok = containedIn(b, item);
        Kv_DECREF(item);
        // Leaves the loop on a miss and on a failed probe alike. The -1 of a failed probe is kept
        // in ok, because rc tells just about the iteration.
        if (ok != 1) break;
    }
    if (rc < 0) return -1;
    return ok;
}

// At least one argument must be a keys or items view, as viewAnd reads view_dict from the side it
// settles on as self.
KvObject *_KvDictView_And(KvObject *a, KvObject *b) noexcept { return viewAnd(a, b); }

// The arguments are the two dicts themselves, as in viewXor, which unwraps its views before the
// call.
KvObject *_KvDictItems_SymmetricDifference(KvObject *a, KvObject *b) noexcept {
    return itemsSymmetricDifference(a, b);
}

}  // extern "C"

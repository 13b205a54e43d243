// Objects/dict_update.cpp: filling a dict from another object (update, the three merge
// strategies), copying a dict or frozendict, and the | and |= operators.
// Merge modes: 0 keep existing values, 1 replace them, 2 stop at the first duplicate key.

#include "dict_internal.h"

#include <cstring>

using namespace kv;

namespace kv {
namespace {

#define BAD_CALL() KvErr_BadInternalCall()

/// Dict-like whose iteration is the dict's own (not overridden by a subclass).
bool iteratesAsDict(KvObject *src) noexcept {
    // A subclass with its own iteration may yield other keys than its table stores, so the merge
    // reads the table directly only when this holds.
    return isDictLike(src) && KV_TYPE(src)->tp_iter == KvDict_Type.tp_iter;
}

// Returns 0, -1 with an error set, or -2 with *dup holding a key the caller now owns. A dense
// source is cloned whole into an empty d; otherwise entries go in one at a time with their stored
// hashes. Stopping midway leaves the entries inserted so far in d.
int mergeDictSource(KvObject *d, KvObject *srcObj, int mode, KvObject **dup) noexcept {
    KvDictObject *mp = asDict(d);
    KvDictObject *src = asDict(srcObj);
    if (src == mp || src->ma_count == 0) return 0;
    // A source dict has no duplicate keys of its own, so an empty target needs no lookup per key.
    if (mp->ma_count == 0) mode = 1;
    KvDictKeysObject *sk = src->ma_keytable;
    // Cloning needs a source without deleted entries and a table that is not oversized. With
    // dkSize 64 the bound is 64 / 2 * 2 / 3 = 21, so 22 entries are cloned and 21 are inserted one
    // by one.
    if (mp->ma_count == 0 && !mp->ma_splitvalues && !src->ma_splitvalues &&
        src->ma_count == sk->kt_entrycount &&
        (sk->kt_log2size == kMinLog2Size || ((dkSize(sk) / 2) * 2) / 3 < src->ma_count)) {
        sendEvent(mp, KvDict_EVENT_CLONED, srcObj, nullptr);
        KvDictKeysObject *clone = _KvDictKeys_CloneCombined(src);
        if (!clone) return -1;
        KvDictKeysObject *old = mp->ma_keytable;
        mp->ma_keytable = clone;
        mp->ma_count = src->ma_count;
        _KvDictKeys_Release(old);
        return 0;
    }
    if (usableFraction(dkSize(mp->ma_keytable)) < src->ma_count) {
        // Grows once up front, assuming no shared keys: 10 present plus 20 new gives (30 * 3 + 1)
        // / 2 = 45, and bitLength(44) = 6 asks for 64 slots.
        uint64_t want = (static_cast<uint64_t>(mp->ma_count + src->ma_count) * 3 + 1) / 2;
        if (want < 8) want = 8;
        if (_KvDict_Resize(mp, bitLength(want - 1), sk->kt_kind != KEYS_GENERAL) < 0) return -1;
    }
    Kv_ssize_t noted = src->ma_count;
    Kv_ssize_t pos = 0;
    EntryView e;
    while (nextItem(src, &pos, &e)) {
        // The entry is only borrowed from src, and a key comparison below may run code that
        // removes it, so both references are held first.
        Ref key = Ref::borrow(e.key);
        Ref value = Ref::borrow(e.value);
        if (mode != 1) {
            KvObject *present;
            Kv_ssize_t ix = _Kv_dict_lookup(d, key.get(), e.hash, &present);
            if (ix == IX_ERROR) return -1;
            if (present) {
                // Mode 2 without a dup pointer skips the key, just as mode 0 does.
                if (mode == 2 && dup) {
                    *dup = key.release();
                    return -2;
                }
                goto next;
            }
        }
        if (mp->ma_keytable == emptyKeys()) {
            if (insertIntoEmpty(mp, key.release(), e.hash, value.release()) < 0) return -1;
        } else if (_KvDict_InsertStealing(mp, key.release(), e.hash, value.release()) < 0) {
            return -1;
        }
    next:
        if (src->ma_count != noted) {
            KvErr_SetString(KvExc_RuntimeError, "dict mutated during update");
            return -1;
        }
    }
    return 0;
}

// Lists the keys first and then fetches each value by key, so changes to src do not disturb the
// walk itself. Return values match mergeDictSource.
int mergeGenericMapping(KvObject *d, KvObject *src, int mode, KvObject **dup) noexcept {
    KvObject *list = _KvMapping_MethodResultAsList(src, _Kv_STR(keys));
    if (!list) return -1;
    Ref iter(KvObject_GetIter(list));
    Kv_DECREF(list);
    if (!iter) return -1;
    KvObject *key;
    int rc;
    while ((rc = KvIter_NextItem(iter.get(), &key)) > 0) {
        if (mode != 1) {
            int has = _KvDict_ContainsKey(d, key);
            if (has < 0) {
                Kv_DECREF(key);
                return -1;
            }
            if (has) {
                if (mode == 2 && dup) {
                    *dup = key;
                    return -2;
                }
                Kv_DECREF(key);
                continue;
            }
        }
        KvObject *value = KvObject_GetItem(src, key);
        if (!value) {
            Kv_DECREF(key);
            return -1;
        }
        if (_KvDict_SetItemStealing(asDict(d), key, value) < 0) return -1;
    }
    return rc < 0 ? -1 : 0;
}

// Gate for the public merge calls. _KvDict_Or does not pass through here, which lets it fill a new
// frozendict before handing it out.
int mergeChecked(KvObject *d, KvObject *src, int mode, KvObject **dup) noexcept {
    if (!d) {
        BAD_CALL();
        return -1;
    }
    if (KvDict_Check(d) && src) return _KvDict_MergeMapping(d, src, mode, dup);
    if (isFrozenLike(d)) {
        KvErr_SetString(KvExc_TypeError, "frozendict object does not support item assignment");
        return -1;
    }
    BAD_CALL();
    return -1;
}

}  // namespace
}  // namespace kv

extern "C" {

// Merges b over a copy of a, so {x: 1} | {x: 2} gives {x: 2}, and the result is frozen when a is.
// The copy is tracked by the collector once it is filled.
KvObject *_KvDict_Or(KvObject *a, KvObject *b) noexcept {
    if (!isDictLike(a) || !isDictLike(b)) Kv_RETURN_NOTIMPLEMENTED;
    KvObject *c = _KvDict_CopyCore(a, isFrozenLike(a));
    if (!c) return nullptr;
    if (_KvDict_UpdateFromArg(c, b) < 0) {
        Kv_DECREF(c);
        return nullptr;
    }
    KvObject_GC_Track(c);
    return c;
}

// An immutable operand can be returned itself when the other side is empty. An empty a with a
// plain dict b still takes the full path, because the result has to be a frozendict.
KvObject *_KvFrozenDict_Or(KvObject *a, KvObject *b) noexcept {
    if (KV_IS_TYPE(a, &KvFrozenDict_Type)) {
        if (asDict(a)->ma_count == 0 && KV_IS_TYPE(b, &KvFrozenDict_Type)) return Kv_NEWREF(b);
        if ((KV_IS_TYPE(b, &KvDict_Type) || KV_IS_TYPE(b, &KvFrozenDict_Type)) && asDict(b)->ma_count == 0)
            return Kv_NEWREF(a);
    }
    return _KvDict_Or(a, b);
}

// Accepts whatever update accepts, including a sequence of pairs, where _KvDict_Or needs two
// dicts. A failure partway leaves the merged entries in a.
KvObject *_KvDict_InplaceOr(KvObject *a, KvObject *b) noexcept {
    if (_KvDict_UpdateFromArg(a, b) != 0) return nullptr;
    return Kv_NEWREF(a);
}


// Does not check d, so the caller must have made sure it is a dict or a frozendict still being
// built.
int _KvDict_MergeMapping(KvObject *d, KvObject *src, int mode, KvObject **dup) noexcept {
    if (iteratesAsDict(src)) return mergeDictSource(d, src, mode, dup);
    return mergeGenericMapping(d, src, mode, dup);
}

// Turns [(1, 2), [3, 4]] into {1: 2, 3: 4}. With override a later pair replaces an earlier one,
// otherwise the first value stays. Pairs before a failing one remain in d.
int _KvDict_MergePairs(KvObject *d, KvObject *seq2, int override) noexcept {
    Ref iter(KvObject_GetIter(seq2));
    if (!iter) return -1;
    KvObject *item;
    int rc;
    for (Kv_ssize_t i = 0; (rc = KvIter_NextItem(iter.get(), &item)) > 0; i++) {
        Ref element(item);
        Ref fast(KvSequence_Fast(item, "object is not iterable"));
        if (!fast) {
            if (KvErr_ExceptionMatches(KvExc_TypeError))
                _KvErr_FormatNote("Cannot convert dictionary update sequence element #%zd to a sequence", i);
            return -1;
        }
        Kv_ssize_t n = KV_SIZE(fast.get());
        if (n != 2) {
            KvErr_Format(KvExc_ValueError,
                         "dictionary update sequence element #%zd has length %zd; 2 is required", i, n);
            return -1;
        }
        KvObject *key, *value;
        if (KvTuple_Check(fast.get())) {
            key = KvTuple_GET_ITEM(fast.get(), 0);
            value = KvTuple_GET_ITEM(fast.get(), 1);
        } else {
            key = KvList_GetItem(fast.get(), 0);
            value = KvList_GetItem(fast.get(), 1);
        }
        // Both are borrowed from fast, which may be the caller's own list, so they are held in
        // case hashing or comparing the key changes it.
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        int status = override ? _KvDict_SetItemStealing(asDict(d), k.release(), v.release())
                              : _KvDict_SetDefaultCore(d, k.get(), v.get(), nullptr, 0);
        if (status < 0) return -1;
    }
    return rc < 0 ? -1 : 0;
}

// The keys attribute is fetched merely as a test: an object that has it is merged as a mapping,
// another as a sequence of pairs. Exact dicts and frozendicts skip the lookup.
int _KvDict_UpdateFromArg(KvObject *d, KvObject *arg) noexcept {
    KvTypeObject *tp = KV_TYPE(arg);
    if (tp == &KvDict_Type || tp == &KvFrozenDict_Type) return _KvDict_MergeMapping(d, arg, 1, nullptr);
    KvObject *keys;
    int has = KvObject_GetOptionalAttr(arg, _Kv_STR(keys), &keys);
    if (has < 0) return -1;
    Kv_XDECREF(keys);
    if (has) return _KvDict_MergeMapping(d, arg, 1, nullptr);
    return _KvDict_MergePairs(d, arg, 1);
}

// Keywords are merged last and win: a positional {a: 1} with a=2 ends as a = 2. A bad keyword is
// found after the positional merge, which then stays in place.
int _KvDict_UpdateFromArgs(KvObject *d, KvObject *args, KvObject *kwds, const char *name) noexcept {
    KvObject *arg = nullptr;
    if (!KvArg_UnpackTuple(args, name, 0, 1, &arg)) return -1;
    if (arg) {
        int r = _KvDict_UpdateFromArg(d, arg);
        if (r != 0) return r;
    }
    if (kwds) {
        if (!KvArg_ValidateKeywordArguments(kwds)) return -1;
        return _KvDict_MergeMapping(d, kwds, 1, nullptr);
    }
    return 0;
}

int KvDict_Update(KvObject *d, KvObject *other) noexcept { return mergeChecked(d, other, 1, nullptr); }

// Folds override to 0 or 1, so passing 2 means replace and cannot select the duplicate stop.
int KvDict_Merge(KvObject *d, KvObject *other, int override) noexcept {
    return mergeChecked(d, other, override ? 1 : 0, nullptr);
}

int _KvDict_MergeUniq(KvObject *d, KvObject *other, KvObject **dup) noexcept {
    return mergeChecked(d, other, 2, dup);
}

int KvDict_MergeFromSeq2(KvObject *d, KvObject *seq2, int override) noexcept {
    if (d && KvDict_Check(d)) return _KvDict_MergePairs(d, seq2, override);
    if (d && isFrozenLike(d)) {
        KvErr_SetString(KvExc_TypeError, "frozendict object does not support item assignment");
        return -1;
    }
    BAD_CALL();
    return -1;
}

// Copies the value pointers without taking references. The caller must take them before using the
// copy, or else free just the block, as _KvDict_CopyCore does when its allocation fails.
KvSplitValues *_KvSplitValues_Copy(KvSplitValues *values) noexcept {
    size_t cap = values->sv_capacity;
    KvSplitValues *v = static_cast<KvSplitValues *>(KvMem_Malloc(splitValuesSize(cap)));
    if (!v) {
        KvErr_NoMemory();
        return nullptr;
    }
    v->sv_capacity = values->sv_capacity;
    v->sv_size = values->sv_size;
    v->sv_embedded = 0;
    v->sv_valid = 0;
    for (size_t i = 0; i < cap; i++) v->sv_values[i] = values->sv_values[i];
    std::memcpy(svOrder(v), svOrder(values), cap);
    return v;
}

// Makes a shallow copy and returns it untracked. Split dicts share the key table and copy just the
// values, dense combined tables are cloned, and the rest is rebuilt by a merge.
KvObject *_KvDict_CopyCore(KvObject *d, int as_frozen) noexcept {
    KvDictObject *mp = asDict(d);
    KvTypeObject *rtype = as_frozen ? &KvFrozenDict_Type : &KvDict_Type;
    if (mp->ma_count == 0) return newEmptyUntracked(as_frozen != 0);
    if (mp->ma_splitvalues) {
        KvSplitValues *v = _KvSplitValues_Copy(mp->ma_splitvalues);
        if (!v) return nullptr;
        KvObject *op = _KvObject_GC_New(rtype);
        if (!op) {
            KvMem_Free(v);
            return nullptr;
        }
        // Taken after the object allocation has succeeded, so the failure path above has no
        // references to undo.
        for (size_t i = 0; i < v->sv_capacity; i++) Kv_XINCREF(v->sv_values[i]);
        KvDictObject *r = asDict(op);
        r->ma_keytable = mp->ma_keytable;
        if (r->ma_keytable->kt_refcount >= 0) r->ma_keytable->kt_refcount++;
        r->ma_splitvalues = v;
        r->ma_count = mp->ma_count;
        r->ma_tagbits = 0;
        // The frozen type keeps a Kv_hash_t right behind the KvDictObject, which this branch and
        // the clone branch must each fill in.
        if (as_frozen) reinterpret_cast<Kv_hash_t *>(r + 1)[0] = -1;
        return op;
    }
    // With kt_entrycount 9 the bound is 6, so 6 live entries are cloned and 5 go to the merge
    // below. A subclass with its own iteration goes there too, so that its iteration is respected.
    if (KV_TYPE(d)->tp_iter == KvDict_Type.tp_iter &&
        mp->ma_count >= (2 * mp->ma_keytable->kt_entrycount) / 3) {
        KvDictKeysObject *clone = _KvDictKeys_CloneCombined(mp);
        if (!clone) return nullptr;
        KvObject *op = nullptr;
        if (!as_frozen) {
            op = static_cast<KvObject *>(freeListPop(&dictFreeLists()->dicts));
            if (op) reviveObject(op);
        }
        if (!op) op = _KvObject_GC_New(rtype);
        if (!op) {
            _KvDictKeys_Release(clone);
            return nullptr;
        }
        KvDictObject *r = asDict(op);
        r->ma_keytable = clone;
        r->ma_splitvalues = nullptr;
        r->ma_count = mp->ma_count;
        r->ma_tagbits = 0;
        if (as_frozen) reinterpret_cast<Kv_hash_t *>(r + 1)[0] = -1;
        return op;
    }
    KvObject *op = newEmptyUntracked(as_frozen != 0);
    if (!op) return nullptr;
    if (_KvDict_MergeMapping(op, d, 1, nullptr) < 0) {
        Kv_DECREF(op);
        return nullptr;
    }
    return op;
}

KvObject *KvDict_Copy(KvObject *d) noexcept {
    if (!d || !KvDict_Check(d)) {
        BAD_CALL();
        return nullptr;
    }
    KvObject *c = _KvDict_CopyCore(d, 0);
    if (c) KvObject_GC_Track(c);
    return c;
}

// Leaves out the type check of KvDict_Copy, so it can also turn a frozendict into a dict.
KvObject *_KvDict_CopyAsDict(KvObject *d) noexcept {
    KvObject *c = _KvDict_CopyCore(d, 0);
    if (c) KvObject_GC_Track(c);
    return c;
}

KvObject *_KvDict_CopyKeepKind(KvObject *d) noexcept { return _KvDict_CopyCore(d, isFrozenLike(d)); }

}  // extern "C"

// Kavrel/compile_consts.cpp: the name-to-index tables of a compilation unit and the
// constant cache through which equal constants become one object per compilation.
// A constant's identity key is either the constant itself (None, Ellipsis, exact int,
// str and code) or a tuple whose item 1 is the constant; so a key that is a tuple always
// holds its canonical instance at index 1.

#include "Kavrel.h"
#include "codeobject.h"
#include "compile_internal.h"
#include "internal/code.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace kv {
namespace {

/// New reference to the canonical instance that a key stands for.
KvObject *canonicalOf(KvObject *key) {
    if (KvTuple_CheckExact(key)) return Kv_NewRef(KvTuple_GET_ITEM(key, 1));
    return Kv_NewRef(key);
}

/// The identity key: constants that compare equal but behave differently (1, 1.0, True;
/// 0.0 and -0.0; 0j and -0j; b"" and "") get different keys. The code object's key serves
/// every kind but the tuple, whose key here must also carry the tuple itself at index 1.
KvObject *constKey(KvObject *o) {
    // Kinds other than the exact tuple, such as frozensets and slices, go straight to the code
    // object's key.
    if (!KvTuple_CheckExact(o)) return _KvCode_MakeConstIdentityKey(o);
    Kv_ssize_t n = KvTuple_GET_SIZE(o);
    Ref keys(KvTuple_New(n));
    if (!keys) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        // Recursing per item lets nested tuples differ by the kinds of their parts. For (1, "a"),
        // where int and str are their own keys, the result is ((1, "a"), (1, "a")): item keys at
        // index 0, the original tuple at index 1.
        KvObject *k = constKey(KvTuple_GET_ITEM(o, i));
        if (k == nullptr) return nullptr;
        KvTuple_SET_ITEM(keys.get(), i, k);
    }
    return KvTuple_Pack(2, keys.get(), o);
}

/// Replaces item 1 of a cached key (its canonical instance) by value.
void replaceCanonical(KvObject *key, KvObject *value) {
    // Storing into the slot does not release what it held, so the old reference is saved first and
    // dropped only once the slot is valid again. The key may already sit in a dict, so value must
    // equal the old instance or the key's hash would change.
    KvObject *old = KvTuple_GET_ITEM(key, 1);
    KvTuple_SET_ITEM(key, 1, Kv_NewRef(value));
    Kv_DECREF(old);
}

}  // namespace
}  // namespace kv

Kv_ssize_t _KvCompile_DictIndexAdd(KvObject *dict, KvObject *key) noexcept {
    KvObject *v = nullptr;
    if (KvDict_GetItemRef(dict, key, &v) < 0) return -1;
    if (v != nullptr) {
        Kv_ssize_t idx = KvLong_AsSsize_t(v);
        Kv_DECREF(v);
        return idx;
    }
    // The current size is the next free index, which keeps indices dense while entries are never
    // removed: with two keys stored, a new one gets 2, and adding the first again returns 0.
    Kv_ssize_t idx = KvDict_Size(dict);
    kv::Ref n(KvLong_FromSsize_t(idx));
    if (!n || KvDict_SetItem(dict, key, n.get()) < 0) return -1;
    return idx;
}

Kv_ssize_t _KvCompile_DictIndex(KvObject *dict, KvObject *key) noexcept {
    KvObject *v = nullptr;
    // A missing key and a failed lookup both give -1; only the error indicator tells them apart.
    if (KvDict_GetItemRef(dict, key, &v) <= 0) return -1;
    Kv_ssize_t idx = KvLong_AsSsize_t(v);
    Kv_DECREF(v);
    return idx;
}

KvObject *_KvCompile_ListToIndexDict(KvObject *list) noexcept {
    kv::Ref dict(KvDict_New());
    if (!dict) return nullptr;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list); i++) {
        kv::Ref n(KvLong_FromSsize_t(i));
        // A repeated item keeps its last position: ["a", "b", "a"] gives a=2, b=1. Items must be
        // distinct if _KvCompile_DictIndexAdd is to extend the dict, since it numbers by size.
        if (!n || KvDict_SetItem(dict.get(), KvList_GET_ITEM(list, i), n.get()) < 0) return nullptr;
    }
    return dict.release();
}

KvObject *_KvCompile_MergeConst(KvObject *cache, KvObject *o, int recursive) noexcept {
    if (o == Kv_None || o == Kv_Ellipsis) return Kv_NewRef(o);
    kv::Ref key(kv::constKey(o));
    if (!key) return nullptr;
    KvObject *stored = KvDict_SetDefault(cache, key.get(), key.get());  // borrowed
    if (stored == nullptr) return nullptr;
    // A different stored object means an equal constant came earlier, so its key is shared and o
    // is left alone. A tuple or frozenset gets a fresh key on each call, so getting that same key
    // back means it was just inserted and its parts still need merging.
    if (stored != key.get() || !recursive) return Kv_NewRef(stored);

    if (KvTuple_CheckExact(o)) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(o); i++) {
            KvObject *item = KvTuple_GET_ITEM(o, i);
            kv::Ref itemKey(_KvCompile_MergeConst(cache, item, 1));
            if (!itemKey) return nullptr;
            kv::Ref canonical(kv::canonicalOf(itemKey.get()));
            if (canonical.get() != item) {
                // The tuple is a fresh constant of this compilation, so it may be edited.
                KvTuple_SET_ITEM(o, i, canonical.release());
                // The slot has taken over the canonical reference; this drops the one it held on
                // item. The swap is between equal constants, so the tuple's hash, and its place in
                // the cache, stay valid.
                Kv_DECREF(item);
            }
        }
    } else if (KvFrozenSet_CheckExact(o) && KvSet_Size(o) > 0) {
        // A frozenset is not edited in place, so its merged members are collected and a new set is
        // built from them.
        kv::Ref members(KvList_New(0));
        if (!members) return nullptr;
        Kv_ssize_t pos = 0;
        KvObject *item = nullptr;
        Kv_hash_t hash;
        while (_KvSet_NextEntry(o, &pos, &item, &hash)) {
            kv::Ref itemKey(_KvCompile_MergeConst(cache, item, 1));
            if (!itemKey) return nullptr;
            kv::Ref canonical(kv::canonicalOf(itemKey.get()));
            if (KvList_Append(members.get(), canonical.get()) < 0) return nullptr;
        }
        kv::Ref rebuilt(KvFrozenSet_New(members.get()));
        if (!rebuilt) return nullptr;
        // This key object is the one in the cache, so later lookups get the rebuilt set too. o
        // itself is unchanged; callers must take the instance from the returned key.
        kv::replaceCanonical(key.get(), rebuilt.get());
    }
    return key.release();
}

int _KvCompile_MergeIntoConstCache(KvObject *cache, KvObject **obj) noexcept {
    // Without recursion only the object as a whole is shared, not its parts. On failure *obj is
    // left as it was.
    KvObject *key = _KvCompile_MergeConst(cache, *obj, 0);
    if (key == nullptr) return -1;
    KvObject *canonical = kv::canonicalOf(key);
    Kv_DECREF(key);
    Kv_SETREF(*obj, canonical);
    return 0;
}

KvObject *_KvCompile_ConstsDictToList(KvObject *consts) noexcept {
    Kv_ssize_t n = KvDict_Size(consts);
    kv::Ref list(KvList_New(n));
    if (!list) return nullptr;
    // Filling with None first gives every slot a real reference, so the loop below can always
    // release the old item, and early returns free a complete list.
    for (Kv_ssize_t i = 0; i < n; i++) KvList_SET_ITEM(list.get(), i, Kv_NewRef(Kv_None));
    KvObject *key = nullptr, *value = nullptr;
    Kv_ssize_t pos = 0;
    while (KvDict_Next(consts, &pos, &key, &value)) {
        Kv_ssize_t idx = KvLong_AsSsize_t(value);
        if (idx < 0 || idx >= n) {
            // A failed integer conversion also yields -1 with its own exception set, which is kept
            // rather than overwritten.
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "constant index out of range");
            return nullptr;
        }
        KvObject *old = KvList_GET_ITEM(list.get(), idx);
        KvList_SET_ITEM(list.get(), idx, kv::canonicalOf(key));
        Kv_DECREF(old);
    }
    return list.release();
}

KvObject *_KvCompile_InternConst(KvObject *cache, KvObject *o) noexcept {
    if (KvUnicode_CheckExact(o)) {
        KvObject *s = Kv_NewRef(o);
        // Interning may swap s for an equal string already interned, so the result can be a
        // different object from o.
        if (_KvCode_IsAsciiNameLike(s)) _KvUnicode_InternMortal(_KvInterpreterState_GET(), &s);
        return s;
    }
    if (KvTuple_CheckExact(o)) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(o); i++) {
            KvObject *item = KvTuple_GET_ITEM(o, i);
            KvObject *done = _KvCompile_InternConst(cache, item);
            if (done == nullptr) return nullptr;
            if (done != item) {
                // The new reference from the recursive call moves into the slot, and the slot's
                // former one is released next.
                KvTuple_SET_ITEM(o, i, done);
                Kv_DECREF(item);
            } else {
                Kv_DECREF(done);
            }
        }
        // Tuples are edited in place and returned as the same object, so an enclosing container
        // sees no change even when strings inside were swapped.
        return Kv_NewRef(o);
    }
    bool frozen = KvFrozenSet_CheckExact(o);
    if (!frozen && !KvSlice_Check(o)) return Kv_NewRef(o);

    // The lookup yields the cached key, whose instance may be another object equal to o; the work
    // below is done on that one.
    kv::Ref key(_KvCompile_MergeConst(cache, o, 0));
    if (!key) return nullptr;
    kv::Ref canonical(kv::canonicalOf(key.get()));
    bool changed = false;
    kv::Ref rebuilt;
    if (frozen) {
        kv::Ref members(KvList_New(0));
        if (!members) return nullptr;
        Kv_ssize_t pos = 0;
        KvObject *item = nullptr;
        Kv_hash_t hash;
        while (_KvSet_NextEntry(canonical.get(), &pos, &item, &hash)) {
            kv::Ref done(_KvCompile_InternConst(cache, item));
            if (!done) return nullptr;
            if (done.get() != item) changed = true;
            if (KvList_Append(members.get(), done.get()) < 0) return nullptr;
        }
        // Even with nothing changed, this may not be o, so callers must use the returned object.
        if (!changed) return canonical.release();
        rebuilt = kv::Ref(KvFrozenSet_New(members.get()));
    } else {
        auto *s = reinterpret_cast<KvSliceObj *>(canonical.get());
        KvObject *parts[3] = {s->start, s->stop, s->step};
        kv::Ref done[3];
        for (int i = 0; i < 3; i++) {
            done[i] = kv::Ref(_KvCompile_InternConst(cache, parts[i]));
            if (!done[i]) return nullptr;
            if (done[i].get() != parts[i]) changed = true;
        }
        if (!changed) return canonical.release();
        rebuilt = kv::Ref(KvSlice_New(done[0].get(), done[1].get(), done[2].get()));
    }
    if (!rebuilt) return nullptr;
    // Updating the cached key makes later merges of an equal constant return the rebuilt instance
    // instead of the one it replaces.
    kv::replaceCanonical(key.get(), rebuilt.get());
    return rebuilt.release();
}

Kv_ssize_t _KvCompile_AddConst(KvCompiler *c, KvObject *o) noexcept {
    // Merging comes first so that the unit's table is indexed by the shared key; adding an equal
    // constant again to the same unit returns its existing index.
    kv::Ref key(_KvCompile_MergeConst(c->const_cache, o, 1));
    if (!key) return -1;
    return _KvCompile_DictIndexAdd(c->unit->metadata.consts, key.get());
}

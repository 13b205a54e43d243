// Objects/dict_items.cpp: the native item interface of dicts: lookups (borrowed, by
// reference, error-suppressing), stores, deletions, pops, walking, the C-string variants,
// global loads for the evaluation loop, and the rewording of unhashable-key errors.

#include "dict_internal.h"

#include "internal/errors.h"
#include "internal/unicode.h"

using namespace kv;

namespace kv {
namespace {

#define BAD_CALL() KvErr_BadInternalCall()

constexpr const char *kGetItemMessage =
    "Exception ignored in KvDict_GetItem(); consider using KvDict_GetItemRef() or "
    "KvDict_GetItemWithError()";
constexpr const char *kGetItemStringMessage =
    "Exception ignored in KvDict_GetItemString(); consider using KvDict_GetItemStringRef()";

/// The error-swallowing lookup: never leaves a new exception, keeps a pending one.
KvObject *getItemSuppressing(KvObject *d, KvObject *key, const char *message) noexcept {
    // A null or non-dict receiver counts as a plain miss: nothing is raised and nothing is
    // reported.
    if (!d || !dictLikeInline(d)) return nullptr;
    // Set the caller's exception aside before hashing: a failing hash must not replace it.
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *saved = _KvErr_GetRaisedException(ts);
    KvObject *value = nullptr;
    Kv_hash_t hash = keyHash(key);
    if (hash == -1) {
        KvErr_FormatUnraisable("%s", message);
    } else {
        _Kv_dict_lookup(d, key, hash, &value);
        // No exception was pending when the lookup began, so one found here comes from the lookup.
        // A KeyError is dropped, since it says no more than "absent". Other kinds are put back
        // first because KvErr_FormatUnraisable reports the current exception.
        KvObject *exc = _KvErr_GetRaisedException(ts);
        if (exc) {
            if (!KvErr_GivenExceptionMatches(exc, KvExc_KeyError)) {
                _KvErr_SetRaisedException(ts, exc);
                KvErr_FormatUnraisable("%s", message);
            } else {
                Kv_DECREF(exc);
            }
        }
    }
    // Runs on the failed-hash path too. When saved is null, this leaves the caller with no
    // exception set.
    _KvErr_SetRaisedException(ts, saved);
    return value;
}

/// 1 / 0 / -1 with *result as KvDict_GetItemRef gives it; no receiver test.
int getItemRefKnownHash(KvObject *d, KvObject *key, Kv_hash_t hash, KvObject **result) noexcept {
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &value);
    if (ix == IX_ERROR) {
        *result = nullptr;
        return -1;
    }
    // The value decides, not the index: in a split table a key can have an index while this dict
    // holds no value for it, and that is still a miss.
    if (!value) {
        *result = nullptr;
        return 0;
    }
    *result = Kv_NEWREF(value);
    return 1;
}

// Hashes first, so a failing hash returns -1 before the table is read. The caller must already
// know that d is a dict.
int getItemRefUnchecked(KvObject *d, KvObject *key, KvObject **result) noexcept {
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) {
        *result = nullptr;
        return -1;
    }
    return getItemRefKnownHash(d, key, hash, result);
}

// Takes new references up front because both insert routines consume the ones they are given; the
// caller keeps its own. Nothing here tests the receiver.
int setItemKnownHash(KvObject *d, KvObject *key, KvObject *value, Kv_hash_t hash) noexcept {
    KvDictObject *mp = asDict(d);
    Kv_INCREF(key);
    Kv_INCREF(value);
    // The common empty table has no room for entries, so a dict still pointing at it must get a
    // table of its own with its first key.
    if (mp->ma_keytable == emptyKeys()) return insertIntoEmpty(mp, key, hash, value);
    return _KvDict_InsertStealing(mp, key, hash, value);
}

}  // namespace
}  // namespace kv

extern "C" {

// Replaces a pending TypeError by one that names the key's type and quotes the old text. For a key
// of type list and a pending message M, the result is: cannot use 'list' as a dict key (M).
void _KvDict_ReportUnhashableKey(KvObject *d, KvObject *key) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *exc = _KvErr_GetRaisedException(ts);
    // Only an exact TypeError is reworded; a subclass raised by a custom hash method passes
    // through unchanged. With nothing pending exc is null, and putting it back keeps the state
    // empty.
    if (!exc || KV_TYPE(exc) != reinterpret_cast<KvTypeObject *>(KvExc_TypeError)) {
        _KvErr_SetRaisedException(ts, exc);
        return;
    }
    bool frozen = d && isFrozenLike(d);
    KvErr_Format(KvExc_TypeError, frozen ? "cannot use '%T' as a frozendict key (%S)"
                                         : "cannot use '%T' as a dict key (%S)",
                 key, exc);
    // Released only now, because the format above still reads the text of exc.
    Kv_DECREF(exc);
}

KvObject *KvDict_GetItem(KvObject *d, KvObject *key) noexcept {
    return getItemSuppressing(d, key, kGetItemMessage);
}

// The result is borrowed. Null means either absent or failed, so the caller must check for a
// pending exception to tell the two apart.
KvObject *KvDict_GetItemWithError(KvObject *d, KvObject *key) noexcept {
    if (!d || !dictLikeInline(d)) {
        BAD_CALL();
        return nullptr;
    }
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) return nullptr;
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &value);
    return ix == IX_ERROR ? nullptr : value;
}

KvObject *_KvDict_GetItemStringWithError(KvObject *d, const char *key) noexcept {
    KvObject *k = KvUnicode_FromString(key);
    if (!k) return nullptr;
    KvObject *r = KvDict_GetItemWithError(d, k);
    // Dropping the temporary key leaves r valid, since r is borrowed from the dict and not from k.
    Kv_DECREF(k);
    return r;
}

// The hash is used as given. One that does not belong to the key sends the probe to other slots
// and makes a present key look absent.
KvObject *_KvDict_GetItem_KnownHash(KvObject *d, KvObject *key, Kv_hash_t hash) noexcept {
    if (!d || !dictLikeInline(d)) {
        BAD_CALL();
        return nullptr;
    }
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &value);
    return ix == IX_ERROR ? nullptr : value;
}

// Every path writes *result: a new reference with 1, null with 0 or -1. Callers can therefore
// release it without looking at the return code first.
int KvDict_GetItemRef(KvObject *d, KvObject *key, KvObject **result) noexcept {
    if (!key) {
        *result = nullptr;
        BAD_CALL();
        return -1;
    }
    if (!d || !dictLikeInline(d)) {
        *result = nullptr;
        BAD_CALL();
        return -1;
    }
    return getItemRefUnchecked(d, key, result);
}

int _KvDict_GetItemRefUnchecked(KvObject *d, KvObject *key, KvObject **result) noexcept {
    return getItemRefUnchecked(d, key, result);
}

int _KvDict_GetItemRef_KnownHash(KvObject *d, KvObject *key, Kv_hash_t hash, KvObject **result) noexcept {
    return getItemRefKnownHash(d, key, hash, result);
}

int _KvDict_GetItemRef_KnownHash_LockHeld(KvObject *d, KvObject *key, Kv_hash_t hash,
                                          KvObject **result) noexcept {
    return getItemRefKnownHash(d, key, hash, result);
}

// Folds both kinds of miss into -1: an empty slot, and an index whose value is null in this dict.
// A failed hash also gives -1 but with an exception set, while a failed lookup passes IX_ERROR
// through.
Kv_ssize_t _KvDict_LookupIndexAndValue(KvObject *d, KvObject *key, KvObject **value) noexcept {
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) return -1;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, value);
    if (ix >= 0 && !*value) return -1;
    return ix == IX_EMPTY ? -1 : ix;
}

Kv_ssize_t _KvDict_LookupIndex(KvObject *d, KvObject *key) noexcept {
    KvObject *value;
    return _KvDict_LookupIndexAndValue(d, key, &value);
}

// One hash serves both dicts. The returned pointer is borrowed and tells which dict held the name;
// null covers both "not found" and failure, which differ by the pending exception.
KvObject *_KvDict_LoadGlobalStackRef(KvDictObject *globals, KvDictObject *builtins, KvObject *name,
                                     KvTaggedRef *out) noexcept {
    Kv_hash_t hash = keyHash(name);
    if (hash == -1) {
        *out = kNullTaggedRef;
        return nullptr;
    }
    Kv_ssize_t ix = _KvDict_LookupIntoStackRef(globals, name, hash, out);
    // Going on to builtins with an exception pending could hide the failure behind a hit there.
    if (ix == IX_ERROR) return nullptr;
    if (!taggedIsNull(*out)) return reinterpret_cast<KvObject *>(globals);
    _KvDict_LookupIntoStackRef(builtins, name, hash, out);
    return taggedIsNull(*out) ? nullptr : reinterpret_cast<KvObject *>(builtins);
}

// Each successful result is a new reference, whether it comes from the entry, from a module's dict
// or from the interpreter's builtins.
KvObject *_KvDict_FindBuiltinsOfGlobals(KvObject *globals) noexcept {
    if (!globals || !dictLikeInline(globals)) {
        BAD_CALL();
        return nullptr;
    }
    KvObject *name = _Kv_STR(__builtins__);
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(globals, name, strHashOf(name), &value);
    if (ix == IX_ERROR) return nullptr;
    if (!value) {
        // Without a running frame the current builtins are the interpreter.s.
        KvObject *b = _KvInterpreterState_GET()->builtins;
        return b ? Kv_NEWREF(b) : nullptr;
    }
    // The entry may be a module or a namespace itself; for a module its dict is returned. The
    // pointer comparison spares plain modules the subtype check.
    KvTypeObject *tp = KV_TYPE(value);
    if (tp == &KvModule_Type || KvType_IsSubtype(tp, &KvModule_Type))
        return Kv_NEWREF(KvModule_GetDict(value));
    return Kv_NEWREF(value);
}

// What is handed out is borrowed, and key, value and hash may each be null when the caller does
// not need them.
int _KvDict_NextEntry(KvObject *d, Kv_ssize_t *pos, KvObject **key, KvObject **value,
                      Kv_hash_t *hash) noexcept {
    if (!d || !dictLikeInline(d)) return 0;
    EntryView e;
    // The walk advances a copy, so *pos keeps its old value when there is no further entry.
    Kv_ssize_t p = *pos;
    if (!nextItem(asDict(d), &p, &e)) return 0;
    *pos = p;
    if (key) *key = e.key;
    if (value) *value = e.value;
    if (hash) *hash = e.hash;
    return 1;
}

int KvDict_Next(KvObject *d, Kv_ssize_t *pos, KvObject **key, KvObject **value) noexcept {
    return _KvDict_NextEntry(d, pos, key, value, nullptr);
}

// Returns 0 when the store is not handled here, with value still owned by the caller, who must
// then use the general store. With 1 or -1 the reference to value has been taken over. On 1, *old
// holds the displaced reference for the caller to release, or null when the key is new.
int _KvDict_StoreStrKey(KvObject *d, KvObject *key, KvObject *value, KvObject **old) noexcept {
    // Only where the general store would find the entry without running code: a combined
    // table of str keys, whose probe compares strs by contents alone.
    *old = nullptr;
    if (KV_TYPE(d) != &KvDict_Type || !KvUnicode_CheckExact(key)) return 0;
    Kv_hash_t hash = strHash(key);
    KvDictObject *mp = asDict(d);
    KvDictKeysObject *k = mp->ma_keytable;
    // A str hash of -1 has not been computed yet, so that key goes to the general store. The empty
    // table is of kind KEYS_STR as well and has to be ruled out by its address.
    if (hash == -1 || mp->ma_splitvalues || k->kt_kind != KEYS_STR || k == emptyKeys()) return 0;
    Kv_ssize_t ix = findStrKey(k, key, hash);
    KvObject *prev = ix >= 0 ? dkStrEntries(k)[ix].me_value : nullptr;
    if (prev != nullptr) {
        // Storing the value already there changes nothing and sends no event; the caller's extra
        // reference goes back through *old.
        if (value != prev) {
            sendEvent(mp, KvDict_EVENT_MODIFIED, key, value);
            *valueSlot(mp, ix) = value;  // re-read: the watcher may have changed the table
        }
        *old = prev;
        return 1;
    }
    // The table needs its own reference to key, while the one to value moves in from the caller.
    // On failure both are dropped, so the caller must not release value again.
    Kv_INCREF(key);
    if (insertNewCombined(mp, hash, key, value) < 0) {
        Kv_DECREF(key);
        Kv_DECREF(value);
        return -1;
    }
    mp->ma_count++;
    return 1;
}

// The receiver is tested before the key is hashed, so a frozen dict fails without running the
// key's hash code.
int KvDict_SetItem(KvObject *d, KvObject *key, KvObject *value) noexcept {
    if (KV_DICT_CHECK_MUTABLE(d, false) < 0) return -1;
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) return -1;
    return setItemKnownHash(d, key, value, hash);
}

int _KvDict_SetItem_KnownHash(KvObject *d, KvObject *key, KvObject *value, Kv_hash_t hash) noexcept {
    if (KV_DICT_CHECK_MUTABLE(d, false) < 0) return -1;
    return setItemKnownHash(d, key, value, hash);
}

int _KvDict_SetItem_KnownHash_LockHeld(KvObject *d, KvObject *key, KvObject *value, Kv_hash_t hash) noexcept {
    return setItemKnownHash(d, key, value, hash);
}

int _KvDict_SetItem_LockHeld(KvObject *d, KvObject *key, KvObject *value) noexcept {
    // A null value asks for deletion, so one entry point serves both assignment and removal.
    if (!value) return KvDict_DelItem(d, key);
    return KvDict_SetItem(d, key, value);
}

int _KvDict_SetItem_Take2(KvObject *d, KvObject *key, KvObject *value) noexcept {
    return _KvDict_SetItemStealing(asDict(d), key, value);
}

// Makes the same choice as setItemKnownHash but adds no references: those to key and value pass
// from the caller into the table. The receiver is not tested.
int _KvDict_SetItem_Take2_KnownHash(KvObject *d, KvObject *key, KvObject *value, Kv_hash_t hash) noexcept {
    KvDictObject *mp = asDict(d);
    if (mp->ma_keytable == emptyKeys()) return insertIntoEmpty(mp, key, hash, value);
    return _KvDict_InsertStealing(mp, key, hash, value);
}

// Here the hash comes before the mutability test, the reverse of KvDict_SetItem, so an unhashable
// key on a frozen dict reports the hash error.
int KvDict_DelItem(KvObject *d, KvObject *key) noexcept {
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) return -1;
    return _KvDict_DelItem_KnownHash_LockHeld(d, key, hash);
}

int _KvDict_DelItem_KnownHash_LockHeld(KvObject *d, KvObject *key, Kv_hash_t hash) noexcept {
    if (KV_DICT_CHECK_MUTABLE(d, true) < 0) return -1;
    return delItemKnownHash(asDict(d), key, hash);
}

int _KvDict_DelItem_KnownHash(KvObject *d, KvObject *key, Kv_hash_t hash) noexcept {
    return _KvDict_DelItem_KnownHash_LockHeld(d, key, hash);
}

void KvDict_Clear(KvObject *d) noexcept {
    if (d) _KvDict_ClearUnlocked(d);
}

// Returns 1 when the key was removed, 0 when it was absent and -1 on failure. A null result means
// the caller does not want the value.
int KvDict_Pop(KvObject *d, KvObject *key, KvObject **result) noexcept {
    if (!key) {
        if (result) *result = nullptr;
        BAD_CALL();
        return -1;
    }
    if (KV_DICT_CHECK_MUTABLE(d, true) < 0) {
        if (result) *result = nullptr;
        return -1;
    }
    KvDictObject *mp = asDict(d);
    // An empty dict answers before hashing, so even an unhashable key gives 0 here and no error.
    if (mp->ma_count == 0) {
        if (result) *result = nullptr;
        return 0;
    }
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) {
        if (result) *result = nullptr;
        return -1;
    }
    return _KvDict_PopWithHash(mp, key, hash, result);
}

int KvDict_PopString(KvObject *d, const char *key, KvObject **result) noexcept {
    if (!key) {
        if (result) *result = nullptr;
        BAD_CALL();
        return -1;
    }
    KvObject *k = KvUnicode_FromString(key);
    if (!k) {
        if (result) *result = nullptr;
        return -1;
    }
    int r = KvDict_Pop(d, k, result);
    Kv_DECREF(k);
    return r;
}

// Both the popped value and the default come back as references the caller owns. KeyError is
// raised only when the key is absent and deflt is null.
KvObject *_KvDict_Pop(KvObject *d, KvObject *key, KvObject *deflt) noexcept {
    KvObject *value;
    int r = KvDict_Pop(d, key, &value);
    if (r < 0) return nullptr;
    if (r > 0) return value;
    if (deflt) return Kv_NEWREF(deflt);
    _KvErr_SetKeyError(key);
    return nullptr;
}

KvObject *KvDict_GetItemString(KvObject *d, const char *key) noexcept {
    KvObject *k = KvUnicode_FromString(key);
    // Failing to build the temporary str is also reported and swallowed, so the caller sees an
    // ordinary miss.
    if (!k) {
        KvErr_FormatUnraisable("%s", kGetItemStringMessage);
        return nullptr;
    }
    KvObject *r = getItemSuppressing(d, k, kGetItemStringMessage);
    Kv_DECREF(k);
    return r;
}

int KvDict_GetItemStringRef(KvObject *d, const char *key, KvObject **result) noexcept {
    if (!key) {
        *result = nullptr;
        BAD_CALL();
        return -1;
    }
    KvObject *k = KvUnicode_FromString(key);
    if (!k) {
        *result = nullptr;
        return -1;
    }
    int r = KvDict_GetItemRef(d, k, result);
    Kv_DECREF(k);
    return r;
}

int KvDict_SetItemString(KvObject *d, const char *key, KvObject *value) noexcept {
    // The key may stay in the dict, so it is interned: later lookups with the same interned name
    // match by identity and need no text comparison.
    KvObject *k = _KvUnicode_InternCString(_KvInterpreterState_GET(), key, 1);
    if (!k) return -1;
    int r = KvDict_SetItem(d, k, value);
    Kv_DECREF(k);
    return r;
}

int KvDict_DelItemString(KvObject *d, const char *key) noexcept {
    KvObject *k = KvUnicode_FromString(key);
    if (!k) return -1;
    int r = KvDict_DelItem(d, k);
    Kv_DECREF(k);
    return r;
}

int _KvDict_ContainsKey(KvObject *d, KvObject *key) noexcept {
    Kv_hash_t hash = keyHashFor(d, key);
    if (hash == -1) return -1;
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &value);
    // A failed lookup must be told apart first, because value alone would make it look like an
    // absent key.
    if (ix == IX_ERROR) return -1;
    return value != nullptr;
}

int KvDict_Contains(KvObject *d, KvObject *key) noexcept {
    if (!d || !dictLikeInline(d)) {
        BAD_CALL();
        return -1;
    }
    return _KvDict_ContainsKey(d, key);
}

int KvDict_ContainsString(KvObject *d, const char *key) noexcept {
    if (!key) {
        BAD_CALL();
        return -1;
    }
    KvObject *k = KvUnicode_FromString(key);
    if (!k) return -1;
    int r = KvDict_Contains(d, k);
    Kv_DECREF(k);
    return r;
}

// Real sizes are never negative, so -1 can only mean a bad receiver.
Kv_ssize_t KvDict_Size(KvObject *d) noexcept {
    if (!d || !dictLikeInline(d)) {
        BAD_CALL();
        return -1;
    }
    return asDict(d)->ma_count;
}

}  // extern "C"

// Objects/dict_keys.cpp: the dict keys table (creation, release, cloning), the dict
// object's allocation, and every key lookup.
// Invariant: a table is at most two thirds full, so every probe walk meets an empty slot.

#include "dict_internal.h"

#include <cstring>

#include "unicode_shortcopy.h"

namespace kv {
namespace {

// Builds an empty table with one reference. The block holds the header, then the index, then the
// entries. There are more slots than entries, since at most two thirds may fill: log2size 3 gives
// 8 slots and room for no more than 5 entries.
KvDictKeysObject *allocKeys(uint8_t log2size, bool strOnly) noexcept {
    Kv_ssize_t usable = usableFraction(Kv_ssize_t{1} << log2size);
    // This is a base-two logarithm as well: a value of 3 stands for 8 bytes of index.
    uint8_t ixbytes = log2IndexBytes(log2size);
    size_t esize = strOnly ? sizeof(KvDictStrEntry) : sizeof(KvDictGeneralEntry);
    KvDictKeysObject *k = nullptr;
    // Only str tables of the smallest size are recycled, because any block taken from this list
    // must have exactly the size needed. _KvDictKeys_Free applies the same test before it pushes
    // one.
    if (log2size == kMinLog2Size && strOnly)
        k = static_cast<KvDictKeysObject *>(freeListPop(&dictFreeLists()->dictkeys));
    if (!k) {
        // 2^64 slots and beyond are refused by the resize; below that only the
        // product can overflow, which a 128-bit sum catches.
        unsigned __int128 size = static_cast<unsigned __int128>(kDictKeysHeaderSize) +
                                 (static_cast<unsigned __int128>(1) << ixbytes) +
                                 static_cast<unsigned __int128>(esize) * static_cast<uint64_t>(usable);
        if (size > static_cast<unsigned __int128>(KV_SSIZE_T_MAX)) {
            KvErr_NoMemory();
            return nullptr;
        }
        k = static_cast<KvDictKeysObject *>(KvMem_Malloc(static_cast<size_t>(size)));
        if (!k) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    // Every field is set again because a recycled block still carries the contents of its former
    // table.
    k->kt_refcount = 1;
    k->kt_log2size = log2size;
    k->kt_log2indexbytes = ixbytes;
    k->kt_kind = strOnly ? KEYS_STR : KEYS_GENERAL;
    k->kt_version = 0;
    k->kt_usable = usable;
    k->kt_entrycount = 0;
    // Bytes of 0xFF read as -1 at any signed cell width, so one memset marks all slots empty
    // however wide the cells are.
    std::memset(k->kt_index, 0xFF, size_t{1} << ixbytes);
    std::memset(reinterpret_cast<char *>(k->kt_index) + (size_t{1} << ixbytes), 0,
                esize * static_cast<size_t>(usable));
    return k;
}

/// Equality of a stored key with the lookup key, with the restart rule: IX_CHANGED when
/// the comparison replaced the table or rebound the entry.
template <class Entry>
Kv_ssize_t compareEntry(KvDictObject *mp, KvDictKeysObject *k, Entry *e, Kv_ssize_t ix,
                        KvObject *key) noexcept {
    // The comparison may run code that deletes this entry, so the key is kept alive by a reference
    // of its own during the call.
    KvObject *startkey = e->me_key;
    Kv_INCREF(startkey);
    int cmp = KvObject_RichCompareBool(startkey, key, KvCmp_EQUAL);
    Kv_DECREF(startkey);
    if (cmp < 0) return IX_ERROR;
    // The table is compared first: once it has been replaced, k may be freed and e must no longer
    // be read.
    if (mp->ma_keytable != k || e->me_key != startkey) return IX_CHANGED;
    // A plain mismatch needs a code of its own, since IX_EMPTY would end the walk as a miss
    // although the key may sit in a later slot.
    return cmp > 0 ? ix : IX_EMPTY - 100;  // sentinel: keep probing
}

}  // namespace

// The two exact types are settled by comparing pointers; only other types pay for the subtype
// check.
bool isFrozenLike(KvObject *op) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    return tp == &KvFrozenDict_Type || (tp != &KvDict_Type && KvType_IsSubtype(tp, &KvFrozenDict_Type));
}

bool isDictLike(KvObject *op) noexcept { return KvDict_Check(op) || isFrozenLike(op); }

// Returns 0 for a dict or a dict subclass. A frozendict raises a TypeError worded after the
// deletion flag, and null or any other object is reported as a bad internal call at the caller's
// file and line.
int checkMutable(KvObject *op, bool deletion, const char *file, int line) noexcept {
    if (op && KvDict_Check(op)) return 0;
    if (op && isFrozenLike(op)) {
        KvErr_SetString(KvExc_TypeError, deletion ? "frozendict object does not support item deletion"
                                                  : "frozendict object does not support item assignment");
        return -1;
    }
    // file is the caller's __FILE__: named from the top of the tree like the core's own.
    _KvErr_BadInternalCallInTree(file, line);
    return -1;
}

// Returns a new reference, or null with an exception set. Because r starts as null, a missing
// builtins dict and a missing name end in the same AttributeError.
KvObject *builtinNamed(const char *name) noexcept {
    KvObject *builtins = _KvInterpreterState_GET()->builtins;
    KvObject *r = nullptr;
    if (builtins && KvDict_GetItemStringRef(builtins, name, &r) < 0) return nullptr;
    if (!r) KvErr_Format(KvExc_AttributeError, "%s", name);
    return r;
}

}  // namespace kv

using namespace kv;

namespace kv {
namespace {
Kv_ssize_t findGeneric(KvDictObject *mp, KvDictKeysObject *k, KvObject *key, Kv_hash_t hash) noexcept {
    KvDictGeneralEntry *ep0 = dkGeneralEntries(k);
    Kv_ssize_t result = IX_EMPTY;
    probe(k, hash, [&](size_t, Kv_ssize_t ix) {
        if (ix == IX_EMPTY) {
            result = IX_EMPTY;
            return true;
        }
        // A negative index other than IX_EMPTY marks a deleted entry. The walk must go on, or keys
        // that were stored further along the same path would be lost.
        if (ix < 0) return false;
        KvDictGeneralEntry *e = &ep0[ix];
        // Identity comes first: it calls no comparison code, and it finds a key that is not equal
        // to itself, such as a NaN.
        if (e->me_key == key) {
            result = ix;
            return true;
        }
        // Differing hashes rule the entry out without running the comparison, which may be
        // arbitrary code.
        if (e->me_hash == hash && e->me_key) {
            Kv_ssize_t r = compareEntry(mp, k, e, ix, key);
            if (r != IX_EMPTY - 100) {
                result = r;
                return true;
            }
        }
        return false;
    });
    return result;
}

// Serves keys that are not exactly str, such as instances of a str subclass, whose comparison can
// run code and change the dict.
Kv_ssize_t findOtherKeyInStrTable(KvDictObject *mp, KvDictKeysObject *k, KvObject *key,
                                  Kv_hash_t hash) noexcept {
    KvDictStrEntry *ep0 = dkStrEntries(k);
    Kv_ssize_t result = IX_EMPTY;
    probe(k, hash, [&](size_t, Kv_ssize_t ix) {
        if (ix == IX_EMPTY) {
            result = IX_EMPTY;
            return true;
        }
        if (ix < 0) return false;
        KvDictStrEntry *e = &ep0[ix];
        // Str entries store no hash of their own, so it is read from the key object.
        if (e->me_key && strHash(e->me_key) == hash) {
            Kv_ssize_t r = compareEntry(mp, k, e, ix, key);
            if (r != IX_EMPTY - 100) {
                result = r;
                return true;
            }
        }
        return false;
    });
    return result;
}
}  // namespace
}  // namespace kv

namespace kv {

/// The rest of a str key's probe walk from slot i, comparing texts. Out of line, so that the
/// walk that meets the key object itself (interned names, the usual case) calls nothing.
Kv_ssize_t findStrKeyByText(KvDictKeysObject *k, KvObject *key, Kv_hash_t hash, size_t i,
                            size_t perturb) noexcept {
    KvDictStrEntry *ep0 = dkStrEntries(k);
    size_t mask = (size_t{1} << k->kt_log2size) - 1;
    // The caller's walk hands over i and perturb in mid-course, so slot i is examined before the
    // first step is taken.
    for (;;) {
        Kv_ssize_t ix = ixGet(k, i);
        if (ix == IX_EMPTY) return IX_EMPTY;
        if (ix >= 0) {
            KvObject *ek = ep0[ix].me_key;
            if (ek == key || (ek && strHash(ek) == hash && sameStr(ek, key))) return ix;
        }
        // The shift feeds higher hash bits into the path: with mask 7, i = 2 and perturb 100,
        // perturb becomes 3 and the next slot is (10 + 3 + 1) & 7 = 6. Once perturb is 0 the step
        // visits every slot: from 3 it goes to 0, 1, 6, 7, 4, 5, 2 and back to 3. Inserts and
        // lookups must follow the same sequence.
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
}

namespace {

/// _Kv_dict_lookup for the tables and keys the str walk does not serve.
[[gnu::noinline]] Kv_ssize_t lookupOther(KvDictObject *mp, KvObject *key, Kv_hash_t hash,
                                         KvObject **value) noexcept {
    Kv_ssize_t ix;
    // After IX_CHANGED the search starts over with the table and its kind read afresh, because a
    // comparison may have replaced a str table by a general one.
    for (;;) {
        KvDictKeysObject *k = mp->ma_keytable;
        if (k->kt_kind == KEYS_GENERAL) {
            ix = findGeneric(mp, k, key, hash);
        } else if (KvUnicode_CheckExact(key)) {
            ix = findStrKey(k, key, hash);
        } else {
            ix = findOtherKeyInStrTable(mp, k, key, hash);
        }
        if (ix != IX_CHANGED) break;
    }
    *value = ix >= 0 ? *valueSlot(mp, ix) : nullptr;
    return ix;
}

}  // namespace
}  // namespace kv

extern "C" {

// The table that KvDict_New gives to each new dict. Its negative refcount keeps it from being
// counted or freed, and its index of -1 cells ends a probe at once as a miss. It has no room for
// entries, so stores recognise it by address and switch to a real table first.
KvDictKeysObject _KvDict_EmptyKeys = {
    INT64_MIN, 0, 3, KEYS_STR, 1, 0, 0,
    {-1, -1, -1, -1, -1, -1, -1, -1},
};

KvDictKeysObject *_KvDictKeys_New(uint8_t log2size, int str_only) noexcept {
    return allocKeys(log2size, str_only != 0);
}

// Gives back the block alone; the references held by its entries must have been dropped already,
// as _KvDictKeys_Release does.
void _KvDictKeys_Free(KvDictKeysObject *keys) noexcept {
    if (keys == emptyKeys()) return;
    if (keys->kt_kind == KEYS_SPLIT) {
        // The allocation of a split table begins one pointer before the keys, and the allocator
        // must be given that address.
        KvMem_Free(reinterpret_cast<void **>(keys) - 1);
        return;
    }
    // If the free list does not take the block, control falls through to the ordinary free.
    if (keys->kt_log2size == kMinLog2Size && keys->kt_kind == KEYS_STR &&
        freeListPush(&dictFreeLists()->dictkeys, keys, kDictKeysFreeLimit))
        return;
    KvMem_Free(keys);
}

void _KvDictKeys_Release(KvDictKeysObject *keys) noexcept {
    // A negative count marks a table that is not reference counted, such as the empty one.
    if (keys->kt_refcount < 0) return;
    if (--keys->kt_refcount > 0) return;
    // The entry count includes the holes left by deletions, so the loops below must accept null
    // keys and values.
    Kv_ssize_t n = keys->kt_entrycount;
    if (keys->kt_kind == KEYS_GENERAL) {
        KvDictGeneralEntry *e = dkGeneralEntries(keys);
        for (Kv_ssize_t i = 0; i < n; i++) {
            Kv_XDECREF(e[i].me_key);
            Kv_XDECREF(e[i].me_value);
        }
    } else {
        KvDictStrEntry *e = dkStrEntries(keys);
        for (Kv_ssize_t i = 0; i < n; i++) {
            Kv_XDECREF(e[i].me_key);
            Kv_XDECREF(e[i].me_value);
        }
    }
    _KvDictKeys_Free(keys);
}

// Copies the index and entries as one block, so order and holes carry over and nothing is
// rehashed. The dict must be combined, since the values of a split dict lie outside its table.
KvDictKeysObject *_KvDictKeys_CloneCombined(KvDictObject *orig) noexcept {
    KvDictKeysObject *src = orig->ma_keytable;
    size_t size = dictKeysSize(src);  // a combined table's block is exactly this
    KvDictKeysObject *k = static_cast<KvDictKeysObject *>(KvMem_Malloc(size));
    if (!k) {
        KvErr_NoMemory();
        return nullptr;
    }
    std::memcpy(k, src, size);
    // These two fields describe src, not the copy: the clone has a single owner and starts at
    // version 0 like any fresh table.
    k->kt_refcount = 1;
    k->kt_version = 0;
    Kv_ssize_t n = k->kt_entrycount;
    if (k->kt_kind == KEYS_GENERAL) {
        KvDictGeneralEntry *e = dkGeneralEntries(k);
        // The copied pointers own nothing until they are counted here. An entry without a value is
        // skipped, so its key must be null too: release drops every key it finds.
        for (Kv_ssize_t i = 0; i < n; i++)
            if (e[i].me_value) {
                Kv_INCREF(e[i].me_key);
                Kv_INCREF(e[i].me_value);
            }
    } else {
        KvDictStrEntry *e = dkStrEntries(k);
        for (Kv_ssize_t i = 0; i < n; i++)
            if (e[i].me_value) {
                Kv_INCREF(e[i].me_key);
                Kv_INCREF(e[i].me_value);
            }
    }
    return k;
}

// Takes over the caller's reference to keys, even on failure, when it is released. On failure
// values is freed only if the flag asks for it; otherwise it remains the caller's.
KvObject *_KvDict_NewWithKeys(KvDictKeysObject *keys, KvSplitValues *values, Kv_ssize_t count,
                              int free_values_on_failure) noexcept {
    KvObject *op = static_cast<KvObject *>(freeListPop(&dictFreeLists()->dicts));
    if (op) {
        reviveObject(op);
    } else {
        op = _KvObject_GC_New(&KvDict_Type);
        if (!op) {
            _KvDictKeys_Release(keys);
            if (values && free_values_on_failure) KvMem_Free(values);
            return nullptr;
        }
    }
    KvDictObject *mp = asDict(op);
    mp->ma_keytable = keys;
    mp->ma_splitvalues = values;
    mp->ma_count = count;
    mp->ma_tagbits = 0;
    // Tracking comes last, so that the collector meets the dict only after its fields have been
    // filled in.
    KvObject_GC_Track(op);
    return op;
}

KvObject *KvDict_New(void) noexcept { return _KvDict_NewWithKeys(emptyKeys(), nullptr, 0, 0); }

KvObject *_KvDict_NewWithSharedKeys(KvDictKeysObject *keys) noexcept {
    // One value cell for each entry the table can hold: 3 entries in use and 2 still free give a
    // capacity of 5.
    size_t capacity = static_cast<size_t>(keys->kt_entrycount + keys->kt_usable);
    KvSplitValues *v = static_cast<KvSplitValues *>(KvMem_Malloc(splitValuesSize(capacity)));
    if (!v) {
        KvErr_NoMemory();
        return nullptr;
    }
    v->sv_capacity = static_cast<uint8_t>(capacity);
    v->sv_size = 0;
    v->sv_embedded = 0;
    v->sv_valid = 0;
    // Counted only after the allocation has succeeded, so the failure path above has nothing to
    // undo. If creating the dict fails later, _KvDict_NewWithKeys drops this reference again.
    if (keys->kt_refcount >= 0) keys->kt_refcount++;
    // A null cell means that this dict has no value for the shared key, so all cells must be
    // cleared before the dict comes into use.
    for (size_t i = 0; i < capacity; i++) v->sv_values[i] = nullptr;
    return _KvDict_NewWithKeys(keys, v, 0, 1);
}

Kv_ssize_t _KvDictKeys_FindStrKey(KvDictKeysObject *k, KvObject *key, Kv_hash_t hash) noexcept {
    return findStrKey(k, key, hash);
}

// Finds a stored key from raw text without building a str. The hash must be the one a str with
// that text has. The returned key is borrowed. Null also comes back for split and general tables,
// so it does not prove the key absent.
KvObject *_KvDict_FindAsciiKey(KvObject *d, Kv_hash_t hash, const char *text, Kv_ssize_t n) noexcept {
    KvDictObject *mp = asDict(d);
    KvDictKeysObject *k = mp->ma_keytable;
    if (mp->ma_splitvalues || k->kt_kind != KEYS_STR) return nullptr;
    KvDictStrEntry *ep0 = dkStrEntries(k);
    KvObject *found = nullptr;
    probe(k, hash, [&](size_t, Kv_ssize_t ix) {
        if (ix == IX_EMPTY) return true;
        if (ix < 0) return false;
        KvObject *ek = ep0[ix].me_key;
        // The lengths are compared before the bytes, which keeps memcmp inside the stored text.
        if (ek && strHash(ek) == hash && strKind(ek) == 1 && strLength(ek) == n &&
            std::memcmp(strData(ek), text, static_cast<size_t>(n)) == 0) {
            found = ek;
            return true;
        }
        return false;
    });
    return found;
}

// Finds the slot that refers to a given entry, comparing entry numbers and no keys: if slot 6
// holds 2, asking for index 2 returns 6. The hash must be that entry's own, or the walk follows
// another path and may end with -1.
Kv_ssize_t _KvDictKeys_FindIndexSlot(KvDictKeysObject *k, Kv_hash_t hash, Kv_ssize_t index) noexcept {
    Kv_ssize_t result = -1;
    probe(k, hash, [&](size_t i, Kv_ssize_t ix) {
        if (ix == IX_EMPTY) return true;
        if (ix == index) {
            result = static_cast<Kv_ssize_t>(i);
            return true;
        }
        return false;
    });
    return result;
}

// Returns the first slot that is empty or left by a deletion, so deleted slots are reused. Keys
// are not compared: the caller must already know that the key is absent, or it would be entered
// twice.
Kv_ssize_t _KvDictKeys_FindFreeSlot(KvDictKeysObject *k, Kv_hash_t hash) noexcept {
    Kv_ssize_t result = -1;
    probe(k, hash, [&](size_t i, Kv_ssize_t ix) {
        if (ix < 0) {
            result = static_cast<Kv_ssize_t>(i);
            return true;
        }
        return false;
    });
    return result;
}

// The value handed out is borrowed. In a split dict the index can be valid while the value is
// null, so callers must test the value to learn whether the key is present.
Kv_ssize_t _Kv_dict_lookup(KvObject *d, KvObject *key, Kv_hash_t hash, KvObject **value) noexcept {
    KvDictObject *mp = asDict(d);
    KvDictKeysObject *k = mp->ma_keytable;
    // A str key in a str table compares without running code, so the table cannot change
    // under the walk: no retry loop, and the rest goes out of line.
    if (k->kt_kind == KEYS_GENERAL || !KvUnicode_CheckExact(key)) return lookupOther(mp, key, hash, value);
    Kv_ssize_t ix = findStrKey(k, key, hash);
    KvObject *v = nullptr;
    if (ix >= 0) v = mp->ma_splitvalues ? mp->ma_splitvalues->sv_values[ix] : dkStrEntries(k)[ix].me_value;
    *value = v;
    return ix;
}

Kv_ssize_t _KvDictKeys_StringLookup(KvDictKeysObject *keys, KvObject *key) noexcept {
    // IX_ERROR means here that this kind of lookup does not apply to the key or table; no
    // exception is set.
    if (!KvUnicode_CheckExact(key) || keys->kt_kind == KEYS_GENERAL) return IX_ERROR;
    return findStrKey(keys, key, strHashOf(key));
}

Kv_ssize_t _KvDictKeys_StringLookupSplit(KvDictKeysObject *keys, KvObject *key) noexcept {
    Kv_hash_t h = strHash(key);
    // A cached hash of -1 means not computed yet. If computing it fails, the error is cleared, so
    // callers get IX_ERROR with no exception pending.
    if (h == -1) {
        h = _KvUnicode_HashSlot(key);
        if (h == -1) {
            KvErr_Clear();
            return IX_ERROR;
        }
    }
    return findStrKey(keys, key, h);
}

Kv_ssize_t _KvDictKeys_StringLookupAndVersion(KvDictKeysObject *keys, KvObject *key,
                                              uint32_t *version) noexcept {
    // On this early return *version is not written, so callers must look at the index before using
    // it.
    if (!KvUnicode_CheckExact(key) || keys->kt_kind == KEYS_GENERAL) return IX_ERROR;
    Kv_ssize_t ix = findStrKey(keys, key, strHashOf(key));
    *version = _KvDictKeys_GetVersionForCurrentState(_KvInterpreterState_GET(), keys);
    return ix;
}

// Overwrites *value_addr without closing what it held, so the caller must not pass a slot that
// still owns a reference.
Kv_ssize_t _KvDict_LookupIntoStackRef(KvDictObject *mp, KvObject *key, Kv_hash_t hash,
                                      KvTaggedRef *value_addr) noexcept {
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(reinterpret_cast<KvObject *>(mp), key, hash, &value);
    *value_addr = taggedFromBorrowed(value);
    return ix;
}

// Returns 1 when found, 0 when absent and -1 on failure. Unlike _KvDict_LookupIntoStackRef it
// closes the reference that *ref held, and on a miss it leaves *ref as it was.
int _KvDict_LookupStrIntoStackRef(KvDictObject *mp, KvObject *key, KvTaggedRef *ref) noexcept {
    Kv_hash_t hash = strHashOf(key);
    KvObject *d = reinterpret_cast<KvObject *>(mp);
    // Closing the old reference may run code that drops the last other reference to the dict, so
    // one is held until the end.
    Kv_INCREF(d);
    KvObject *value;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &value);
    int rc;
    if (ix == IX_ERROR) {
        KvTaggedRef old = *ref;
        *ref = kNullTaggedRef;
        taggedClose(old);
        rc = -1;
    } else if (ix < 0 || !value) {
        rc = 0;
    } else {
        // The new value is in place before the old one is closed, so code run by the close does
        // not find the slot referring to a dying object.
        KvTaggedRef old = *ref;
        *ref = taggedFromBorrowed(value);
        taggedClose(old);
        rc = 1;
    }
    Kv_DECREF(d);
    return rc;
}

// Tables of the other kinds hold only str keys and need no scan. A general table may also hold
// nothing but strs, so its keys are checked one by one; instances of str subclasses count, and an
// empty table gives 1.
int _KvDict_AllKeysAreStrings(KvObject *d) noexcept {
    KvDictObject *mp = asDict(d);
    if (mp->ma_keytable->kt_kind != KEYS_GENERAL) return 1;
    Kv_ssize_t pos = 0;
    EntryView e;
    while (nextItem(mp, &pos, &e))
        if (!KvUnicode_Check(e.key)) return 0;
    return 1;
}

}  // extern "C"

extern "C" {

// Makes a single walk, so the result can be IX_CHANGED. The caller must then reload the dict's
// table and search again, as lookupOther does.
Kv_ssize_t _KvDictKeys_FindGeneric(KvDictObject *mp, KvDictKeysObject *keys, KvObject *key, Kv_hash_t hash) noexcept {
    return findGeneric(mp, keys, key, hash);
}

// Can return IX_CHANGED as well, and the table read on the retry may no longer be a str table.
Kv_ssize_t _KvDictKeys_FindOtherKeyInStrTable(KvDictObject *mp, KvDictKeysObject *keys, KvObject *key,
                                              Kv_hash_t hash) noexcept {
    return findOtherKeyInStrTable(mp, keys, key, hash);
}

}  // extern "C"

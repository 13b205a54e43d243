// Objects/dict_insert.cpp: every change of a dict's table: insertion (empty, combined,
// split), replacement, growth and rebuild, presized dicts, deletion, clearing, popping,
// conditional deletion and replacement, and fromkeys.
// Invariant: growth happens before anything is written, so a failed insertion leaves the
// dict unchanged; watcher events go out before the change is made.

#include "dict_internal.h"

#include <cstring>

namespace kv {
namespace {

// Fills the index of a fresh table whose first n entries are already in place. Each entry walks
// its own probe path and takes the first IX_EMPTY slot. Keys are not compared, so they must be
// distinct, and the index must have more slots than n or the walk never ends.
void buildIndexGeneral(KvDictKeysObject *k, Kv_ssize_t n) noexcept {
    KvDictGeneralEntry *e = dkGeneralEntries(k);
    for (Kv_ssize_t i = 0; i < n; i++)
        probe(k, e[i].me_hash, [&](size_t slot, Kv_ssize_t ix) {
            if (ix != IX_EMPTY) return false;
            ixSet(k, slot, i);
            return true;
        });
}

// Same as the general builder, but str entries have no hash field, so the hash is read from the
// key object.
void buildIndexStr(KvDictKeysObject *k, Kv_ssize_t n) noexcept {
    KvDictStrEntry *e = dkStrEntries(k);
    for (Kv_ssize_t i = 0; i < n; i++)
        probe(k, strHash(e[i].me_key), [&](size_t slot, Kv_ssize_t ix) {
            if (ix != IX_EMPTY) return false;
            ixSet(k, slot, i);
            return true;
        });
}

/// Split dicts never leave order gaps: every value in sv_order is live.
void appendSplitOrder(KvSplitValues *v, Kv_ssize_t ix) noexcept {
    // Positions are stored in one byte each, so a position in a shared table has to stay below
    // 256.
    svOrder(v)[v->sv_size] = static_cast<uint8_t>(ix);
    v->sv_size++;
}

}  // namespace

// Replaces the shared static empty table with a private one holding a single entry. The old table
// is not released, because no dict owns it. Both references are consumed, on failure as well.
int insertIntoEmpty(KvDictObject *mp, KvObject *key, Kv_hash_t hash, KvObject *value) noexcept {
    bool strKey = KvUnicode_CheckExact(key);
    KvDictKeysObject *k = _KvDictKeys_New(kMinLog2Size, strKey);
    if (!k) {
        Kv_DECREF(key);
        Kv_DECREF(value);
        return -1;
    }
    sendEvent(mp, KvDict_EVENT_ADDED, key, value);
    // The mask 7 matches the 8 slots of a kMinLog2Size table. Every slot is still free, so the
    // first probe position is taken without a walk: hash 13 goes to slot 5.
    ixSet(k, static_cast<size_t>(hash) & 7, 0);
    if (strKey) {
        dkStrEntries(k)[0] = {key, value};
    } else {
        dkGeneralEntries(k)[0] = {hash, key, value};
    }
    mp->ma_count = 1;
    k->kt_usable--;
    k->kt_entrycount = 1;
    mp->ma_keytable = k;
    return 0;
}

// The caller must already know that the key is absent, as no comparison happens here. On failure
// key and value still belong to the caller, and on success ma_count is left for the caller to
// raise.
int insertNewCombined(KvDictObject *mp, Kv_hash_t hash, KvObject *key, KvObject *value) noexcept {
    // A table of str entries has nowhere to keep a foreign key's hash, so it is rebuilt in the
    // general layout first. That rebuild also leaves free room, so the growth test below then
    // finds nothing to do.
    if (mp->ma_keytable->kt_kind != KEYS_GENERAL && !KvUnicode_CheckExact(key)) {
        if (_KvDict_Resize(mp, growthLog2(mp->ma_count), 0) < 0) return -1;
    }
    // Deletions do not give usable entries back, so a full table may hold few live items. The new
    // size follows the live count: 5 items give 16 slots, while 1 survivor gives 8. A split dict
    // whose shared table is full also comes through here and turns combined.
    if (mp->ma_keytable->kt_usable < 1) {
        if (_KvDict_Resize(mp, growthLog2(mp->ma_count), 1) < 0) return -1;
    }
    // Sent after the last step that can fail, so watchers do not hear of an insertion that is then
    // abandoned.
    sendEvent(mp, KvDict_EVENT_ADDED, key, value);
    // Read again here because a resize above may have swapped the table.
    KvDictKeysObject *k = mp->ma_keytable;
    // The set of keys is about to change, so the version given to the old contents must not
    // outlive it.
    k->kt_version = 0;
    Kv_ssize_t slot = _KvDictKeys_FindFreeSlot(k, hash);
    Kv_ssize_t pos = k->kt_entrycount;
    ixSet(k, static_cast<size_t>(slot), pos);
    if (k->kt_kind == KEYS_GENERAL) {
        dkGeneralEntries(k)[pos] = {hash, key, value};
    } else {
        dkStrEntries(k)[pos] = {key, value};
    }
    k->kt_usable--;
    k->kt_entrycount++;
    return 0;
}

// Storing the value that is already there sends no event and leaves the slot alone. The final
// decrement then drops the caller's extra reference. Otherwise the slot takes over the caller's
// reference, and the same decrement drops the one the dict held.
void replaceValue(KvDictObject *mp, KvObject *key, Kv_ssize_t ix, KvObject *old, KvObject *value) noexcept {
    if (value != old) {
        sendEvent(mp, KvDict_EVENT_MODIFIED, key, value);
        *valueSlot(mp, ix) = value;
    }
    Kv_DECREF(old);
}

// Takes the entry out completely before dropping any reference, since a decrement can run a
// destructor that looks at this dict. The old argument is the dict's own reference, so a caller
// that wants to keep the value must add one first.
void removeEntry(KvDictObject *mp, Kv_hash_t hash, Kv_ssize_t ix, KvObject *old) noexcept {
    mp->ma_count--;
    if (mp->ma_splitvalues) {
        // Only this instance's value goes. The key stays in the shared table, where other
        // instances may be using it.
        mp->ma_splitvalues->sv_values[ix] = nullptr;
        _KvSplitValues_RemoveFromOrder(mp->ma_splitvalues, ix);
    } else {
        KvDictKeysObject *k = mp->ma_keytable;
        Kv_ssize_t slot = _KvDictKeys_FindIndexSlot(k, hash, ix);
        k->kt_version = 0;
        // A dummy rather than an empty mark: lookups stop at IX_EMPTY, so keys that were placed
        // further along the same probe path would become unreachable. The entry stays behind as a
        // hole that a later resize squeezes out.
        ixSet(k, static_cast<size_t>(slot), IX_DUMMY);
        KvObject *oldkey;
        if (k->kt_kind == KEYS_GENERAL) {
            KvDictGeneralEntry *e = &dkGeneralEntries(k)[ix];
            oldkey = e->me_key;
            *e = {0, nullptr, nullptr};
        } else {
            KvDictStrEntry *e = &dkStrEntries(k)[ix];
            oldkey = e->me_key;
            *e = {nullptr, nullptr};
        }
        Kv_DECREF(oldkey);
    }
    Kv_DECREF(old);
}

int delItemKnownHash(KvDictObject *mp, KvObject *key, Kv_hash_t hash) noexcept {
    KvObject *old;
    Kv_ssize_t ix = _Kv_dict_lookup(reinterpret_cast<KvObject *>(mp), key, hash, &old);
    if (ix == IX_ERROR) return -1;
    // A split dict can find the key in the shared table and still have no value for it, which
    // counts as absent.
    if (ix < 0 || !old) {
        _KvErr_SetKeyError(key);
        return -1;
    }
    sendEvent(mp, KvDict_EVENT_DELETED, key, nullptr);
    removeEntry(mp, hash, ix, old);
    return 0;
}

KvObject *newEmptyUntracked(bool frozen) noexcept {
    KvTypeObject *tp = frozen ? &KvFrozenDict_Type : &KvDict_Type;
    KvObject *op = _KvType_AllocNoTrack(tp, 0);
    if (!op) return nullptr;
    KvDictObject *mp = asDict(op);
    mp->ma_count = 0;
    mp->ma_tagbits = 0;
    mp->ma_keytable = emptyKeys();
    mp->ma_splitvalues = nullptr;
    // A frozendict keeps its hash in the word right behind the dict fields. -1 cannot be a real
    // hash, so it stands for not computed yet.
    if (frozen) reinterpret_cast<Kv_hash_t *>(mp + 1)[0] = -1;
    return op;
}

}  // namespace kv

using namespace kv;

namespace kv {
namespace {

// Takes over d: the same reference comes back on success, and it is released on failure. Hashes
// come from the source's entries, so no key is hashed again.
KvObject *fromKeysOfDict(KvObject *d, KvObject *source, KvObject *value) noexcept {
    KvDictObject *mp = asDict(d);
    KvDictObject *src = asDict(source);
    // Sizing once up front avoids repeated growth: 5 keys fit 8 slots, 6 keys ask for 16. The
    // table is not made smaller than it already is.
    uint8_t want = log2ForCount(src->ma_count);
    uint8_t cur = mp->ma_keytable->kt_log2size;
    if (_KvDict_Resize(mp, want > cur ? want : cur, src->ma_keytable->kt_kind != KEYS_GENERAL) < 0) {
        Kv_DECREF(d);
        return nullptr;
    }
    Kv_ssize_t pos = 0;
    EntryView e;
    while (nextItem(src, &pos, &e)) {
        if (_KvDict_InsertStealing(mp, Kv_NEWREF(e.key), e.hash, Kv_NEWREF(value)) < 0) {
            Kv_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// Follows the same ownership rule for d as the dict variant. The general layout is chosen at once,
// so a set with mixed key types causes no conversion halfway through.
KvObject *fromKeysOfSet(KvObject *d, KvObject *set, KvObject *value) noexcept {
    KvDictObject *mp = asDict(d);
    Kv_ssize_t n = KvObject_Size(set);
    if (n < 0) {
        Kv_DECREF(d);
        return nullptr;
    }
    uint8_t want = log2ForCount(n);
    uint8_t cur = mp->ma_keytable->kt_log2size;
    if (_KvDict_Resize(mp, want > cur ? want : cur, 0) < 0) {
        Kv_DECREF(d);
        return nullptr;
    }
    Kv_ssize_t pos = 0;
    KvObject *key;
    Kv_hash_t hash;
    while (_KvSet_NextEntryRef(set, &pos, &key, &hash)) {
        // The key reference obtained from the set is handed straight on, so only the value needs a
        // new one. The insert consumes both even when it fails, which leaves only d to release.
        if (_KvDict_InsertStealing(mp, key, hash, Kv_NEWREF(value)) < 0) {
            Kv_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

}  // namespace
}  // namespace kv

extern "C" {

// Stores under a known hash and consumes key and value on every path. A str key on a split dict
// tries the shared table first; anything else goes through a lookup that either replaces the value
// or appends an entry.
int _KvDict_InsertStealing(KvDictObject *mp, KvObject *key, Kv_hash_t hash, KvObject *value) noexcept {
    if (mp->ma_splitvalues && KvUnicode_CheckExact(key)) {
        Kv_ssize_t ix = _KvDictKeys_InsertSharedKey(mp->ma_keytable, key, hash);
        if (ix != -1) {
            _KvDict_InsertSplitValue(mp, key, value, ix);
            // The shared table and the values array took references of their own, so both of the
            // caller's are dropped here.
            Kv_DECREF(key);
            Kv_DECREF(value);
            return 0;
        }
        // A -1 means the name is not in the shared table and that table is full. The key is
        // therefore new to this dict too, so no lookup is needed, and the lack of room makes this
        // call convert the dict to a combined one.
        if (insertNewCombined(mp, hash, key, value) < 0) {
            Kv_DECREF(key);
            Kv_DECREF(value);
            return -1;
        }
        mp->ma_count++;
        return 0;
    }
    // A split dict stops sharing its keys before a key that is not an exact str is looked up:
    // the shared table also holds names that only other instances used, and comparing the key
    // with those would run its __eq__ against keys this dict does not have.
    if (mp->ma_splitvalues && _KvDict_Resize(mp, growthLog2(mp->ma_count), 0) < 0) {
        Kv_DECREF(key);
        Kv_DECREF(value);
        return -1;
    }
    KvObject *old;
    Kv_ssize_t ix = _Kv_dict_lookup(reinterpret_cast<KvObject *>(mp), key, hash, &old);
    if (ix == IX_ERROR) {
        Kv_DECREF(key);
        Kv_DECREF(value);
        return -1;
    }
    if (ix >= 0 && old) {
        replaceValue(mp, key, ix, old, value);
        // The entry keeps its original key object; an equal key passed in later is only dropped.
        Kv_DECREF(key);
        return 0;
    }
    if (insertNewCombined(mp, hash, key, value) < 0) {
        Kv_DECREF(key);
        Kv_DECREF(value);
        return -1;
    }
    mp->ma_count++;
    return 0;
}

int _KvDict_SetItemStealing(KvDictObject *mp, KvObject *key, KvObject *value) noexcept {
    Kv_hash_t hash = keyHash(key);
    if (hash == -1) {
        _KvDict_ReportUnhashableKey(reinterpret_cast<KvObject *>(mp), key);
        Kv_DECREF(key);
        Kv_DECREF(value);
        return -1;
    }
    // The shared empty table must not be written to, so the first insertion goes to the routine
    // that allocates a table.
    if (mp->ma_keytable == emptyKeys()) return insertIntoEmpty(mp, key, hash, value);
    return _KvDict_InsertStealing(mp, key, hash, value);
}

// Returns the key's position in the shared table, adding it if there is room, or -1 if it is
// absent and the table is full. A shared table is not grown here.
Kv_ssize_t _KvDictKeys_InsertSharedKey(KvDictKeysObject *keys, KvObject *key, Kv_hash_t hash) noexcept {
    Kv_ssize_t ix = _KvDictKeys_FindStrKey(keys, key, hash);
    if (ix != IX_EMPTY || keys->kt_usable <= 0) return ix >= 0 ? ix : -1;
    keys->kt_version = 0;
    // The owning type's pointer lies in the word just before the keys object. The type is told of
    // the change before the new key becomes visible.
    KvTypeObject *owner = reinterpret_cast<KvTypeObject **>(keys)[-1];
    if (owner) _KvType_PropagateModified(owner);
    Kv_ssize_t slot = _KvDictKeys_FindFreeSlot(keys, hash);
    ix = keys->kt_entrycount;
    ixSet(keys, static_cast<size_t>(slot), ix);
    // Only the key is written: in a split dict the values live in each instance's own array, not
    // in the shared entry.
    dkStrEntries(keys)[ix].me_key = Kv_NEWREF(key);
    keys->kt_usable--;
    keys->kt_entrycount++;
    return ix;
}

// Takes its own reference to the value, unlike the stealing functions. Replacing a value keeps its
// place in the order; a new one is appended to the order and counted.
void _KvDict_InsertSplitValue(KvDictObject *mp, KvObject *key, KvObject *value, Kv_ssize_t ix) noexcept {
    KvSplitValues *v = mp->ma_splitvalues;
    KvObject *old = v->sv_values[ix];
    if (old) {
        sendEvent(mp, KvDict_EVENT_MODIFIED, key, value);
        v->sv_values[ix] = Kv_NEWREF(value);
        Kv_DECREF(old);
    } else {
        sendEvent(mp, KvDict_EVENT_ADDED, key, value);
        v->sv_values[ix] = Kv_NEWREF(value);
        appendSplitOrder(v, ix);
        mp->ma_count++;
    }
}

// Moves the live entries into a new table of 2^log2size slots, which must have room for ma_count
// of them. The result is combined, whatever the dict was before. With str_allowed 0 the layout
// becomes general even if all keys are str. A failed allocation returns before anything changes.
int _KvDict_Resize(KvDictObject *mp, uint8_t log2size, int str_allowed) noexcept {
    if (log2size >= 64) {
        KvErr_NoMemory();
        return -1;
    }
    KvDictKeysObject *oldk = mp->ma_keytable;
    bool strOnly = oldk->kt_kind != KEYS_GENERAL && str_allowed;
    KvDictKeysObject *newk = _KvDictKeys_New(log2size, strOnly);
    if (!newk) return -1;
    Kv_ssize_t n = mp->ma_count;
    if (mp->ma_splitvalues) {
        KvSplitValues *v = mp->ma_splitvalues;
        uint8_t *order = svOrder(v);
        KvDictStrEntry *src = dkStrEntries(oldk);
        for (Kv_ssize_t i = 0; i < n; i++) {
            // Insertion order decides the new positions: with order {2, 0}, shared entry 2 becomes
            // entry 0 and shared entry 0 becomes entry 1.
            Kv_ssize_t p = order[i];
            // The shared table keeps its own key references, so the new table needs fresh ones.
            // The values are moved without touching their counts.
            KvObject *key = Kv_NEWREF(src[p].me_key);
            if (strOnly) dkStrEntries(newk)[i] = {key, v->sv_values[p]};
            else dkGeneralEntries(newk)[i] = {strHash(key), key, v->sv_values[p]};
        }
        mp->ma_keytable = newk;
        _KvDictKeys_Release(oldk);
        if (v->sv_embedded) {
            // Embedded values are part of the instance and cannot be freed. They are marked
            // invalid and emptied without decrements, because the new table now owns those
            // references.
            v->sv_valid = 0;
            for (size_t i = 0; i < v->sv_capacity; i++) v->sv_values[i] = nullptr;
            v->sv_size = 0;
        } else {
            KvMem_Free(v);
        }
        mp->ma_splitvalues = nullptr;
    } else {
        Kv_ssize_t used = oldk->kt_entrycount;
        if (oldk->kt_kind == KEYS_GENERAL) {
            KvDictGeneralEntry *src = dkGeneralEntries(oldk), *dst = dkGeneralEntries(newk);
            // Without holes the entries can be copied as one block; otherwise only those with a
            // value are kept, closing the gaps in order.
            if (used == n) {
                std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(*dst));
            } else {
                for (Kv_ssize_t i = 0, j = 0; i < used; i++)
                    if (src[i].me_value) dst[j++] = src[i];
            }
        } else if (!strOnly) {
            KvDictStrEntry *src = dkStrEntries(oldk);
            KvDictGeneralEntry *dst = dkGeneralEntries(newk);
            for (Kv_ssize_t i = 0, j = 0; i < used; i++)
                if (src[i].me_value) dst[j++] = {strHash(src[i].me_key), src[i].me_key, src[i].me_value};
        } else {
            KvDictStrEntry *src = dkStrEntries(oldk), *dst = dkStrEntries(newk);
            if (used == n && oldk->kt_kind == KEYS_STR) {
                std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(*dst));
            } else {
                for (Kv_ssize_t i = 0, j = 0; i < used; i++)
                    if (src[i].me_value) dst[j++] = src[i];
            }
        }
        mp->ma_keytable = newk;
        // The copied entries carried their references along, so only the old table's memory is
        // given up here. The static empty table was never allocated.
        if (oldk != emptyKeys()) _KvDictKeys_Free(oldk);
    }
    if (newk->kt_kind == KEYS_GENERAL) buildIndexGeneral(newk, n);
    else buildIndexStr(newk, n);
    // A new table starts with its full allowance. With 5 items in 16 slots, usableFraction allows
    // 10, so 5 more fit before the next growth.
    newk->kt_usable -= n;
    newk->kt_entrycount = n;
    return 0;
}

KvObject *_KvDict_NewPresizedKind(Kv_ssize_t minused, int str_only) noexcept {
    // Up to 5 items fit the smallest table, which the first insertion allocates anyway.
    if (minused <= 5) return KvDict_New();
    // The presize stops at 2^17 slots. 87381 items still need exactly 17, while 87382 would need
    // 18; larger dicts start at 17 and grow as they fill.
    uint8_t k = minused >= 87382 ? 17 : log2ForCount(minused);
    KvDictKeysObject *keys = _KvDictKeys_New(k, str_only);
    if (!keys) return nullptr;
    return _KvDict_NewWithKeys(keys, nullptr, 0, 0);
}

KvObject *_KvDict_NewPresized(Kv_ssize_t minused) noexcept { return _KvDict_NewPresizedKind(minused, 0); }

// The offsets are strides, so with a stride of 2 keys and values can alternate in one array. A
// repeated key keeps its first position and takes the last value.
KvObject *_KvDict_FromItems(KvObject *const *keys, Kv_ssize_t keys_offset, KvObject *const *values,
                            Kv_ssize_t values_offset, Kv_ssize_t length) noexcept {
    // One key that is not an exact str rules out the str layout, so the scan stops there. Knowing
    // this first spares a rebuild during the inserts.
    bool strOnly = true;
    for (Kv_ssize_t i = 0; i < length; i++)
        if (!KvUnicode_CheckExact(keys[i * keys_offset])) {
            strOnly = false;
            break;
        }
    KvObject *d = _KvDict_NewPresizedKind(length, strOnly);
    if (!d) return nullptr;
    for (Kv_ssize_t i = 0; i < length; i++) {
        KvObject *v = Kv_NEWREF(values[i * values_offset]);
        KvObject *k = Kv_NEWREF(keys[i * keys_offset]);
        if (_KvDict_SetItemStealing(asDict(d), k, v) < 0) {
            Kv_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

void _KvSplitValues_RemoveFromOrder(KvSplitValues *values, Kv_ssize_t ix) noexcept {
    uint8_t *order = svOrder(values);
    int n = values->sv_size;
    for (int i = 0; i < n; i++) {
        if (order[i] == ix) {
            // Closes the gap so that the order stays dense: removing 1 from {3, 1, 4} moves one
            // byte and leaves {3, 4}. A position that is not listed changes nothing.
            std::memmove(order + i, order + i + 1, static_cast<size_t>(n - i - 1));
            values->sv_size--;
            return;
        }
    }
}

// Empties the dict's visible state before releasing the values, since their destructors may run
// code that reads or refills this dict.
void _KvDict_ClearUnlocked(KvObject *op) noexcept {
    if (!KvDict_Check(op)) return;
    KvDictObject *mp = asDict(op);
    KvDictKeysObject *oldk = mp->ma_keytable;
    if (oldk == emptyKeys()) return;
    sendEvent(mp, KvDict_EVENT_CLEARED, nullptr, nullptr);
    mp->ma_count = 0;
    KvSplitValues *v = mp->ma_splitvalues;
    if (v && v->sv_embedded) {
        // The dict stays split and keeps its embedded array, so the values are first moved aside.
        // The decrements then run against slots that are already null.
        KvObject *moved[256];
        Kv_ssize_t n = oldk->kt_entrycount;
        if (n > v->sv_capacity) n = v->sv_capacity;
        for (Kv_ssize_t i = 0; i < n; i++) {
            moved[i] = v->sv_values[i];
            v->sv_values[i] = nullptr;
        }
        v->sv_size = 0;
        for (Kv_ssize_t i = 0; i < n; i++) Kv_XDECREF(moved[i]);
    } else if (v) {
        // The dict is switched to the empty table first; after that the detached array and the old
        // table can be taken apart without the dict pointing at them.
        mp->ma_keytable = emptyKeys();
        mp->ma_splitvalues = nullptr;
        Kv_ssize_t n = oldk->kt_entrycount;
        if (n > v->sv_capacity) n = v->sv_capacity;
        for (Kv_ssize_t i = 0; i < n; i++) Kv_CLEAR(v->sv_values[i]);
        KvMem_Free(v);
        _KvDictKeys_Release(oldk);
    } else {
        mp->ma_keytable = emptyKeys();
        _KvDictKeys_Release(oldk);
    }
}

// Returns 1 if removed, 0 if absent, -1 on error. When result is given it is set in all three
// cases, to null unless a value was removed.
int _KvDict_PopWithHash(KvDictObject *mp, KvObject *key, Kv_hash_t hash, KvObject **result) noexcept {
    // An empty dict answers without a lookup, so no key comparison runs.
    if (mp->ma_count == 0) {
        if (result) *result = nullptr;
        return 0;
    }
    KvObject *old;
    Kv_ssize_t ix = _Kv_dict_lookup(reinterpret_cast<KvObject *>(mp), key, hash, &old);
    if (ix == IX_ERROR) {
        if (result) *result = nullptr;
        return -1;
    }
    if (ix < 0 || !old) {
        if (result) *result = nullptr;
        return 0;
    }
    sendEvent(mp, KvDict_EVENT_DELETED, key, nullptr);
    // removeEntry drops the dict's reference, so this extra one keeps the value alive for the
    // caller, or until the decrement below if no result is wanted.
    Kv_INCREF(old);
    removeEntry(mp, hash, ix, old);
    if (result) *result = old;
    else Kv_DECREF(old);
    return 1;
}

// The predicate sees the current value and decides: a positive answer deletes, 0 keeps the entry,
// -1 is passed on as an error. The result is 1 only if the entry was removed.
int _KvDict_DelItemIf(KvObject *d, KvObject *key, int (*predicate)(KvObject *, void *), void *arg) noexcept {
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return -1;
    KvObject *old;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &old);
    if (ix == IX_ERROR) return -1;
    if (ix < 0 || !old) return 0;
    int r = predicate(old, arg);
    if (r == -1) return -1;
    if (r <= 0) return 0;
    sendEvent(asDict(d), KvDict_EVENT_DELETED, key, nullptr);
    removeEntry(asDict(d), hash, ix, old);
    return 1;
}

int _KvDict_ReplaceIfSame(KvObject *d, KvObject *key, KvObject *expected, KvObject *value) noexcept {
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return -1;
    KvObject *old;
    Kv_ssize_t ix = _Kv_dict_lookup(d, key, hash, &old);
    if (ix == IX_ERROR) return -1;
    // The comparison is by identity, so an equal but different object counts as changed and
    // nothing is stored.
    if (ix < 0 || old != expected) return 0;
    // replaceValue consumes a reference, while this function only borrows value from its caller.
    Kv_INCREF(value);
    replaceValue(asDict(d), key, ix, old, value);
    return 1;
}

KvObject *_KvDict_FromKeys(KvObject *cls, KvObject *iterable, KvObject *value) noexcept {
    KvObject *d;
    bool rewrap = false;
    if (cls == reinterpret_cast<KvObject *>(&KvFrozenDict_Type)) {
        d = newEmptyUntracked(true);
    } else {
        d = _KvObject_CallWithoutArguments(cls);
    }
    if (!d) return nullptr;
    // A tracked frozen result came from the class's own constructor, so it is not filled in place.
    // Its items are copied into a private untracked frozendict, which is filled instead and passed
    // to cls at the end.
    if (isFrozenLike(d) && KvObject_GC_IsTracked(d)) {
        KvObject *f = newEmptyUntracked(true);
        if (!f) {
            Kv_DECREF(d);
            return nullptr;
        }
        if (_KvDict_MergeMapping(f, d, 1, nullptr) < 0) {
            Kv_DECREF(f);
            Kv_DECREF(d);
            return nullptr;
        }
        Kv_DECREF(d);
        d = f;
        rewrap = true;
    }
    KvTypeObject *dt = KV_TYPE(d);
    // Only exact types take the shortcuts; a subclass may have its own item storing or iteration
    // that has to run.
    if (dt == &KvDict_Type || dt == &KvFrozenDict_Type) {
        KvTypeObject *it = KV_TYPE(iterable);
        if (it == &KvDict_Type || it == &KvFrozenDict_Type) {
            d = fromKeysOfDict(d, iterable, value);
            goto finish;
        }
        if (it == &KvSet_Type || it == &KvFrozenSet_Type) {
            d = fromKeysOfSet(d, iterable, value);
            goto finish;
        }
    }
    {
        KvObject *iter = KvObject_GetIter(iterable);
        if (!iter) {
            Kv_DECREF(d);
            return nullptr;
        }
        KvObject *key;
        int rc;
        bool exact = KvDict_CheckExact(d);
        bool frozen = isFrozenLike(d);
        while ((rc = KvIter_NextItem(iter, &key)) > 0) {
            int status;
            if (exact) {
                status = _KvDict_SetItemStealing(asDict(d), Kv_NEWREF(key), Kv_NEWREF(value));
                Kv_DECREF(key);
            } else if (frozen) {
                // The iterator's key reference is handed over directly, so unlike the other two
                // branches there is no decrement afterwards.
                status = _KvDict_SetItemStealing(asDict(d), key, Kv_NEWREF(value));
            } else {
                // Goes through the generic store so that a subclass's own __setitem__ is called
                // for each key.
                status = KvObject_SetItem(d, key, value);
                Kv_DECREF(key);
            }
            if (status < 0) {
                // Makes a failed store look like a failed iteration, so one cleanup path after the
                // loop covers both.
                rc = -1;
                break;
            }
        }
        Kv_DECREF(iter);
        if (rc < 0) {
            Kv_DECREF(d);
            return nullptr;
        }
    }
finish:
    // The dict and set helpers have already released d when they return null.
    if (!d) return nullptr;
    if (rewrap) {
        KvObject *r = KvObject_CallOneArg(cls, d);
        Kv_DECREF(d);
        return r;
    }
    // Objects made by newEmptyUntracked reach the collector only now, once filled; one returned by
    // cls may be tracked already.
    if (!KvObject_GC_IsTracked(d)) KvObject_GC_Track(d);
    return d;
}

}  // extern "C"

// The named steps of insertion and deletion, for dict-like types built on these tables.
extern "C" {

// Writes index slots only: kt_usable and kt_entrycount are left for the caller to adjust, as
// _KvDict_Resize does after building.
void _KvDictKeys_BuildIndexGeneral(KvDictKeysObject *keys, Kv_ssize_t n) noexcept { buildIndexGeneral(keys, n); }
void _KvDictKeys_BuildIndexStr(KvDictKeysObject *keys, Kv_ssize_t n) noexcept { buildIndexStr(keys, n); }

int _KvDict_InsertIntoEmpty(KvDictObject *mp, KvObject *key, Kv_hash_t hash, KvObject *value) noexcept {
    return insertIntoEmpty(mp, key, hash, value);
}

// The caller must raise ma_count after success, and still owns key and value after a failure.
int _KvDict_InsertNewCombined(KvDictObject *mp, Kv_hash_t hash, KvObject *key, KvObject *value) noexcept {
    return insertNewCombined(mp, hash, key, value);
}

void _KvDict_ReplaceValue(KvDictObject *mp, KvObject *key, Kv_ssize_t ix, KvObject *old, KvObject *value) noexcept {
    replaceValue(mp, key, ix, old, value);
}

// The caller sends the DELETED event beforehand, and ix and old must come from a lookup with this
// same hash.
void _KvDict_RemoveEntry(KvDictObject *mp, Kv_hash_t hash, Kv_ssize_t ix, KvObject *old) noexcept {
    removeEntry(mp, hash, ix, old);
}

// On failure d has been released, so the caller must go on with the returned pointer and not with
// its own.
KvObject *_KvDict_FromKeysOfDict(KvObject *d, KvObject *source, KvObject *value) noexcept {
    return fromKeysOfDict(d, source, value);
}

KvObject *_KvDict_FromKeysOfSet(KvObject *d, KvObject *set, KvObject *value) noexcept {
    return fromKeysOfSet(d, set, value);
}

}  // extern "C"

// Objects/dict_internal.h: helpers shared by the dict sources (index slots, probing,
// key hashing, watcher events, free lists). Only Objects/dict*.cpp include it.
#pragma once

#include "internal/dict.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "internal/unicode.h"
#include "unicode_shortcopy.h"

namespace kv {

constexpr int64_t kDictFreeLimit = 80;
constexpr int64_t kDictKeysFreeLimit = 80;
constexpr int kMinLog2Size = 3;

inline KvFreeLists *dictFreeLists() noexcept { return &_KvInterpreterState_GET()->freelists; }

inline void reviveObject(KvObject *op) noexcept {
    op->ob_refword = 1;
    _Kv_NewReference(op);
}

inline KvDictKeysObject *emptyKeys() noexcept { return &_KvDict_EmptyKeys; }

inline bool isSplit(KvDictObject *mp) noexcept { return mp->ma_splitvalues != nullptr; }

// ---- index slots ----

inline Kv_ssize_t ixGet(const KvDictKeysObject *k, size_t i) noexcept {
    uint8_t log2 = k->kt_log2size;
    const void *ix = k->kt_index;
    if (log2 < 8) return static_cast<const int8_t *>(ix)[i];
    if (log2 < 16) return static_cast<const int16_t *>(ix)[i];
    if (log2 < 32) return static_cast<const int32_t *>(ix)[i];
    return static_cast<const int64_t *>(ix)[i];
}

inline void ixSet(KvDictKeysObject *k, size_t i, Kv_ssize_t v) noexcept {
    uint8_t log2 = k->kt_log2size;
    void *ix = k->kt_index;
    if (log2 < 8) static_cast<int8_t *>(ix)[i] = static_cast<int8_t>(v);
    else if (log2 < 16) static_cast<int16_t *>(ix)[i] = static_cast<int16_t>(v);
    else if (log2 < 32) static_cast<int32_t *>(ix)[i] = static_cast<int32_t>(v);
    else static_cast<int64_t *>(ix)[i] = v;
}

inline uint8_t log2IndexBytes(uint8_t log2size) noexcept {
    if (log2size < 8) return log2size;
    if (log2size < 16) return static_cast<uint8_t>(log2size + 1);
    if (log2size < 32) return static_cast<uint8_t>(log2size + 2);
    return static_cast<uint8_t>(log2size + 3);
}

inline Kv_ssize_t usableFraction(Kv_ssize_t slots) noexcept { return (slots << 1) / 3; }

/// The probe walk: calls step(slot index, slot value) until it returns true.
template <class Step>
inline void probe(const KvDictKeysObject *k, Kv_hash_t hash, Step step) noexcept {
    size_t mask = (size_t{1} << k->kt_log2size) - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t i = static_cast<size_t>(hash) & mask;
    for (;;) {
        if (step(i, ixGet(k, i))) return;
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
}

/// Bit length of x (0 for 0).
inline uint8_t bitLength(uint64_t x) noexcept {
    return x == 0 ? 0 : static_cast<uint8_t>(64 - __builtin_clzll(x));
}

/// log2 of the table a dict of `count` live items grows into.
inline uint8_t growthLog2(Kv_ssize_t count) noexcept {
    uint64_t want = static_cast<uint64_t>(3 * count);
    if (want < 8) want = 8;
    return bitLength(want - 1);
}

/// log2 for a table that must hold n items (k = 3 minimum).
inline uint8_t log2ForCount(Kv_ssize_t n) noexcept {
    uint64_t m = (3 * static_cast<uint64_t>(n) + 1) / 2;
    return m < 9 ? 3 : bitLength(m - 1);
}

// ---- hashing ----

/// The hash of a key as every dict entry point computes it; -1 with the error set.
inline Kv_hash_t keyHash(KvObject *key) noexcept {
    // An exact str cannot fail to hash: a word fresh from a split is hashed without the
    // generic dispatch.
    if (KvUnicode_CheckExact(key)) return strHashOf(key);
    return KvObject_Hash(key);
}

/// keyHash, with a failure reworded for the dict d.
inline Kv_hash_t keyHashFor(KvObject *d, KvObject *key) noexcept {
    Kv_hash_t h = keyHash(key);
    if (h == -1) _KvDict_ReportUnhashableKey(d, key);
    return h;
}

// ---- entries ----

/// Key, value and hash of the entry at a table position (value from the split values
/// when the dict is split).
struct EntryView {
    KvObject *key;
    KvObject *value;
    Kv_hash_t hash;
};

inline EntryView entryAt(KvDictObject *mp, KvDictKeysObject *k, Kv_ssize_t pos) noexcept {
    if (k->kt_kind == KEYS_GENERAL) {
        KvDictGeneralEntry *e = &dkGeneralEntries(k)[pos];
        return {e->me_key, e->me_value, e->me_hash};
    }
    KvDictStrEntry *e = &dkStrEntries(k)[pos];
    KvObject *v = mp->ma_splitvalues ? mp->ma_splitvalues->sv_values[pos] : e->me_value;
    return {e->me_key, v, e->me_key ? strHash(e->me_key) : 0};
}

/// Value slot of the entry at a position (the split values slot when split).
inline KvObject **valueSlot(KvDictObject *mp, Kv_ssize_t pos) noexcept {
    if (mp->ma_splitvalues) return &mp->ma_splitvalues->sv_values[pos];
    KvDictKeysObject *k = mp->ma_keytable;
    if (k->kt_kind == KEYS_GENERAL) return &dkGeneralEntries(k)[pos].me_value;
    return &dkStrEntries(k)[pos].me_value;
}

/// Walks the items in order by an iteration position (split: order index; combined:
/// entry position). Returns false at the end; re-reads the table at each call.
inline bool nextItem(KvDictObject *mp, Kv_ssize_t *pos, EntryView *out) noexcept {
    Kv_ssize_t i = *pos;
    if (i < 0) return false;
    KvDictKeysObject *k = mp->ma_keytable;
    if (mp->ma_splitvalues) {
        if (i >= mp->ma_count) return false;
        Kv_ssize_t p = svOrder(mp->ma_splitvalues)[i];
        *out = {dkStrEntries(k)[p].me_key, mp->ma_splitvalues->sv_values[p], 0};
        out->hash = strHash(out->key);
        *pos = i + 1;
        return true;
    }
    Kv_ssize_t n = k->kt_entrycount;
    for (; i < n; i++) {
        EntryView e = entryAt(mp, k, i);
        if (e.value) {
            *out = e;
            *pos = i + 1;
            return true;
        }
    }
    *pos = i;
    return false;
}

// ---- watchers ----

inline void sendEvent(KvDictObject *mp, KvDict_WatchEvent event, KvObject *key,
                      KvObject *value) noexcept {
    int bits = static_cast<int>(mp->ma_tagbits & 0xFF);
    if (bits) _KvDict_SendEvent(bits, event, mp, key, value);
}

// ---- shared helpers defined in the dict sources ----

/// Frozendict-like (frozendict or a subtype).
bool isFrozenLike(KvObject *op) noexcept;
/// The receiver test of changing entries: 0 ok; -1 with TypeError (frozendict) or the
/// bad-internal-call error.
int checkMutable(KvObject *op, bool deletion, const char *file, int line) noexcept;
/// checkMutable with its usual answer, a dict, found in line: every store and delete asks.
inline int checkMutableInline(KvObject *op, bool deletion, const char *file, int line) noexcept {
    if (op && KvDict_Check(op)) [[likely]]
        return 0;
    return checkMutable(op, deletion, file, line);
}
#define KV_DICT_CHECK_MUTABLE(op, del) ::kv::checkMutableInline((op), (del), __FILE__, __LINE__)
/// isDictLike with its usual answer, a dict, found in line.
inline bool dictLikeInline(KvObject *op) noexcept { return KvDict_Check(op) || isFrozenLike(op); }

/// Insert into the shared empty table; consumes key and value.
int insertIntoEmpty(KvDictObject *mp, KvObject *key, Kv_hash_t hash, KvObject *value) noexcept;
/// Appends a new entry (growing or converting the table first); takes over key and
/// value on success; the caller bumps ma_count.
int insertNewCombined(KvDictObject *mp, Kv_hash_t hash, KvObject *key, KvObject *value) noexcept;
/// Replaces a present value; consumes the new reference, drops old.
void replaceValue(KvDictObject *mp, KvObject *key, Kv_ssize_t ix, KvObject *old, KvObject *value) noexcept;
/// Removes a found entry; the DELETED event has been sent.
void removeEntry(KvDictObject *mp, Kv_hash_t hash, Kv_ssize_t ix, KvObject *old) noexcept;
/// Deletes by key with a known hash (no receiver test); KeyError when absent.
int delItemKnownHash(KvDictObject *mp, KvObject *key, Kv_hash_t hash) noexcept;
/// A new empty exact dict or frozendict (untracked), for copies and fromkeys.
KvObject *newEmptyUntracked(bool frozen) noexcept;

/// The managed dict word in front of an instance's collector link.
inline KvObject **managedDictSlot(KvObject *obj) noexcept {
    return reinterpret_cast<KvObject **>(gcLink(obj)) - 1;
}

/// Equality of two exact strs stored as dict keys or looked up as one.
inline bool sameStr(KvObject *a, KvObject *b) noexcept {
    Kv_ssize_t len = strLength(a);
    if (len != strLength(b)) return false;
    constexpr uint32_t kCompactAscii = KV_STR_COMPACT | KV_STR_ASCII;
    if ((_KvASCIIObject_CAST(a)->state & _KvASCIIObject_CAST(b)->state & kCompactAscii) == kCompactAscii &&
        len <= 16) {
        // Short ASCII keys, the usual ones: comparing the bytes in line costs less than the call.
        auto *pa = reinterpret_cast<const unsigned char *>(_KvASCIIObject_CAST(a) + 1);
        auto *pb = reinterpret_cast<const unsigned char *>(_KvASCIIObject_CAST(b) + 1);
        return sameShortBytes(pa, pb, static_cast<size_t>(len));
    }
    if (strKind(a) != strKind(b)) return false;
    return std::memcmp(strData(a), strData(b), static_cast<size_t>(len) * strKind(a)) == 0;
}

/// The rest of a str key's probe walk from slot i, where a stored key with the same hash but
/// another object was met: compares texts (dict_keys.cpp).
Kv_ssize_t findStrKeyByText(KvDictKeysObject *k, KvObject *key, Kv_hash_t hash, size_t i, size_t perturb) noexcept;

/// The probe walk with the index width fixed, so the loop does not test it at every slot.
template <class Ix>
inline Kv_ssize_t findStrKeyIn(KvDictKeysObject *k, const Ix *index, KvObject *key, Kv_hash_t hash) noexcept {
    KvDictStrEntry *ep0 = dkStrEntries(k);
    size_t mask = (size_t{1} << k->kt_log2size) - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t i = perturb & mask;
    for (;;) {
        Kv_ssize_t ix = index[i];
        if (ix >= 0) {
            KvObject *ek = ep0[ix].me_key;
            if (ek == key) return ix;
            if (ek && strHash(ek) == hash) return findStrKeyByText(k, key, hash, i, perturb);
        } else if (ix == IX_EMPTY) {
            return IX_EMPTY;
        }
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
}

/// The probe of a table of str keys for an exact str key: the lookup of nearly every name and
/// word, in line in the general lookup, dict.get and the str-key store.
inline Kv_ssize_t findStrKey(KvDictKeysObject *k, KvObject *key, Kv_hash_t hash) noexcept {
    uint8_t log2 = k->kt_log2size;
    const void *ix = k->kt_index;
    if (log2 < 8) return findStrKeyIn(k, static_cast<const int8_t *>(ix), key, hash);
    if (log2 < 16) return findStrKeyIn(k, static_cast<const int16_t *>(ix), key, hash);
    if (log2 < 32) return findStrKeyIn(k, static_cast<const int32_t *>(ix), key, hash);
    return findStrKeyIn(k, static_cast<const int64_t *>(ix), key, hash);
}

}  // namespace kv

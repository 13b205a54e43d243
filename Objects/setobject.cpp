// Objects/setobject.cpp: the set table shared by set and frozenset: open addressing
// with a 10-slot linear block before each perturbed jump, deleted-slot markers,
// growth, the frozen-content hash, the iterator and the native interface.
// Comparisons run Kavrel code that may mutate the set: probes hold a reference to the
// slot key and restart when the table or the slot changed underneath them.

#include "internal/set.h"

#include <cstring>
#include <utility>

#include "Kavrel.h"
#include "internal/dict.h"
#include "internal/eval_services.h"
#include "internal/typeobject.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Extra slots scanned after the home slot. probe and placeFresh must share this value, since an
// entry placed at one distance has to be found at the same distance.
constexpr Kv_ssize_t kLinearProbes = 9;

KvObject *dummyRepr(KvObject *) noexcept { return KvUnicode_FromString("<dummy key>"); }

// Table slots store the marker without taking a reference, so its count should not fall to zero;
// getting here means some code released a reference it did not own.
[[noreturn]] void dummyDealloc(KvObject *) noexcept { _Kv_FatalErrorFunc("dummy_dealloc", "deallocating <dummy key>"); }

KvTypeObject dummyType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "<dummy key> type",
    .tp_dealloc = dummyDealloc,
    .tp_repr = dummyRepr,
};

KvObject dummyStruct = KvObject_HEAD_INIT(&dummyType);

// The marker is compared by address alone. A deleted slot holds this key with hash -1, while an
// empty slot has a null key and hash 0.
inline KvObject *dummy() noexcept { return &dummyStruct; }
inline bool isEmptySlot(const KvSetEntry *e) noexcept { return e->key == nullptr && e->hash == 0; }
inline bool isActive(const KvSetEntry *e) noexcept { return e->key != nullptr && e->key != dummy(); }

// Equal keys by identity, by bytes for exact strs, else by a rich comparison (a
// reference to the slot key held across the call). 1, 0 or -1.
int keysEqual(KvObject *startkey, KvObject *key) noexcept {
    if (startkey == key) return 1;
    if (KvUnicode_CheckExact(startkey) && KvUnicode_CheckExact(key) && strLength(startkey) == strLength(key) &&
        strKind(startkey) == strKind(key)) {
        // Length times kind gives the byte count: 5 characters of kind 2 compare 10 bytes. Strings
        // that differ in length or kind skip this path and go through the rich comparison.
        return std::memcmp(strData(startkey), strData(key), static_cast<size_t>(strLength(key) * strKind(key))) == 0;
    }
    Kv_INCREF(startkey);
    int cmp = KvObject_RichCompareBool(startkey, key, KvCmp_EQUAL);
    Kv_DECREF(startkey);
    return cmp;
}

// Calls f(entry) over the probe sequence until it returns non-negative. f returns
// -2 to continue, -3 to restart from scratch, anything else to stop with that value.
template <class F>
int probe(KvSetObj *so, Kv_hash_t hash, F &&f) noexcept {
restart:
    size_t mask = static_cast<size_t>(so->mask);
    size_t i = static_cast<size_t>(hash) & mask;
    size_t perturb = static_cast<size_t>(hash);
    for (;;) {
        size_t block = i + kLinearProbes <= mask ? kLinearProbes + 1 : 1;
        for (size_t j = 0; j < block; ++j) {
            int r = f(&so->table[i + j]);
            if (r == -3) goto restart;
            if (r != -2) return r;
            mask = static_cast<size_t>(so->mask);
        }
        // Feeds the higher hash bits into the jump, so keys sharing a home slot soon part ways.
        // Once perturb reaches zero, i * 5 + 1 modulo a power of two cycles through every slot, so
        // an empty one is reached in the end.
        perturb >>= 5;
        i = (i * 5 + 1 + perturb) & mask;
    }
}

// Inserts without comparing keys, so the caller must know that the key is not in the table, that
// no deleted markers are there and that a free slot exists. It follows the same slot order as
// probe, or later lookups would miss the entry. The key reference passes to the table; fill and
// used are left to the caller.
void placeFresh(KvSetEntry *table, size_t mask, KvObject *key, Kv_hash_t hash) noexcept {
    size_t i = static_cast<size_t>(hash) & mask;
    if (table[i].key == nullptr) {
        table[i].hash = hash;
        table[i].key = key;
        return;
    }
    size_t perturb = static_cast<size_t>(hash);
    for (;;) {
        if (i + kLinearProbes <= mask) {
            for (size_t j = 1; j <= kLinearProbes; ++j) {
                if (table[i + j].key == nullptr) {
                    table[i + j].hash = hash;
                    table[i + j].key = key;
                    return;
                }
            }
        }
        perturb >>= 5;
        i = (i * 5 + 1 + perturb) & mask;
        if (table[i].key == nullptr) {
            table[i].hash = hash;
            table[i].key = key;
            return;
        }
    }
}

// 1 present, 0 absent, -1 error; restarts when a comparison changed the table.
int lookupMutable(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept {
    return probe(so, hash, [&](KvSetEntry *e) -> int {
        if (isEmptySlot(e)) return 0;
        // A deleted slot must not end the search, because the wanted key may have been placed
        // beyond it while the slot was still occupied.
        if (e->hash != hash || e->key == dummy()) return -2;
        KvObject *startkey = e->key;
        KvSetEntry *table = so->table;
        int cmp = keysEqual(startkey, key);
        if (cmp < 0) return -1;
        // The comparison may have rebuilt the table or replaced this slot's key, so its result no
        // longer says anything about the current contents. This check comes before e is used again
        // and before cmp is trusted.
        if (table != so->table || e->key != startkey) return -3;
        return cmp > 0 ? 1 : -2;
    });
}

// Scrambles each hash before the order-independent XOR in frozensetComputeHash. With raw hashes,
// {1, 2} and {0, 3} would both XOR to 3 and have the same size, so they would collide.
Kv_hash_t shuffleBits(Kv_uhash_t h) noexcept { return static_cast<Kv_hash_t>(((h ^ 89869747ull) ^ (h << 16)) * 3644798167ull); }

// An exact tuple that the collector no longer tracks counts as atomic. Other collectable keys
// count as possible cycle members even while untracked, since they may become tracked later.
bool mayBeInCycle(KvObject *key) noexcept {
    if (!KvObject_IS_GC(key)) return false;
    if (KvTuple_CheckExact(key)) return KvObject_GC_IsTracked(key);
    return true;
}

void setIterDealloc(KvObject *op) noexcept;
int setIterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept;
KvObject *setIterNext(KvObject *op) noexcept;

struct SetIterObj {
    KvObject ob_base;
    // Owned reference, set to null once the iterator is exhausted.
    KvSetObj *si_set;
    // The set's used count when iteration began; -1 after a size change was seen.
    Kv_ssize_t si_used;
    // Index of the next table slot to examine, not the number of items returned.
    Kv_ssize_t si_pos;
    // Items still to be returned, reported by setIterLengthHint.
    Kv_ssize_t len;
};

KvObject *setIterLengthHint(KvObject *op, KvObject *) noexcept {
    auto *si = reinterpret_cast<SetIterObj *>(op);
    Kv_ssize_t n = 0;
    // An exhausted iterator, or one whose set changed size, reports 0 rather than a stale count.
    if (si->si_set && si->si_used == si->si_set->used) n = si->len;
    return KvLong_FromSsize_t(n);
}

KvObject *setIterReduce(KvObject *op, KvObject *) noexcept {
    auto *si = reinterpret_cast<SetIterObj *>(op);
    // A copy of the state is drained so the iterator itself does not advance.
    SetIterObj tmp = *si;
    // The copied struct holds a bare pointer, so it needs its own reference for as long as the
    // list is being filled.
    Kv_XINCREF(tmp.si_set);
    KvObject *list = KvList_New(0);
    if (!list) {
        Kv_XDECREF(tmp.si_set);
        return nullptr;
    }
    // If the set changed size the list stays empty, and the pickled iterator will yield nothing.
    if (tmp.si_set && tmp.si_used == tmp.si_set->used) {
        KvSetEntry *entry;
        while (setNext(tmp.si_set, &tmp.si_pos, &entry)) {
            if (KvList_Append(list, entry->key) < 0) {
                Kv_DECREF(list);
                Kv_XDECREF(tmp.si_set);
                return nullptr;
            }
            ++tmp.si_pos;
        }
    }
    Kv_XDECREF(tmp.si_set);
    KvObject *name = KvUnicode_InternFromString("iter");
    if (!name) {
        Kv_DECREF(list);
        return nullptr;
    }
    KvObject *iterFn = _KvEval_GetBuiltin(name);
    Kv_DECREF(name);
    if (!iterFn) {
        Kv_DECREF(list);
        return nullptr;
    }
    // The N format units hand both references to the result, so neither is released here. The
    // result is the pair of the iter builtin and a one-element argument tuple holding the
    // remaining items.
    return Kv_BuildValue("N(N)", iterFn, list);
}

KvMethodEntry setIterMethods[] = {
    {"__length_hint__", KV_CFUNC(setIterLengthHint), METH_ZEROARGS, "How many items are left."},
    {"__reduce__", KV_CFUNC(setIterReduce), METH_ZEROARGS, "State for pickling."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool isAnySet(KvObject *op) noexcept {
    KvTypeObject *t = KV_TYPE(op);
    return t == &KvSet_Type || t == &KvFrozenSet_Type || KvType_IsSubtype(t, &KvSet_Type) ||
           KvType_IsSubtype(t, &KvFrozenSet_Type);
}

bool isSetOrSubclass(KvObject *op) noexcept {
    return KV_IS_TYPE(op, &KvSet_Type) || KvType_IsSubtype(KV_TYPE(op), &KvSet_Type);
}

// Lets an unhashable set be looked up by content, as in testing whether {1} is in a set that holds
// frozenset({1}). The hash is computed from the elements just as for a frozenset. Only a TypeError
// from a set key is replaced this way; other failures are reported and return false.
bool setHashKeyOrFrozen(KvObject *key, Kv_hash_t *hash) noexcept {
    *hash = KvObject_Hash(key);
    if (*hash != -1) return true;
    if (!isSetOrSubclass(key) || !KvErr_ExceptionMatches(KvExc_TypeError)) {
        setReportUnhashable(key);
        return false;
    }
    KvErr_Clear();
    *hash = frozensetComputeHash(asSet(key));
    return true;
}

// Leaves *pos on the entry it found, so the caller must add one before the next call or it will
// get the same entry again. The key in the entry is borrowed, and the entry pointer is valid only
// until the table changes.
bool setNext(KvSetObj *so, Kv_ssize_t *pos, KvSetEntry **entry) noexcept {
    Kv_ssize_t i = *pos;
    while (i <= so->mask && !isActive(&so->table[i])) ++i;
    *pos = i;
    if (i > so->mask) return false;
    *entry = &so->table[i];
    return true;
}

// Takes over the caller's reference to key on every path: stored on success, released if an equal
// key is present or an error occurs. A deleted slot met on the way is remembered but not filled at
// once, because an equal key may still lie further along; the walk must reach an empty slot first.
int setInsertKey(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept {
    KvSetEntry *freeslot = nullptr;
    int r = probe(so, hash, [&](KvSetEntry *e) -> int {
        if (isEmptySlot(e)) {
            if (freeslot) {
                if (freeslot->hash != -1) {  // reused while we compared
                    freeslot = nullptr;
                    return -3;
                }
                // fill stays the same, since it already counts deleted slots. That is also why
                // this path needs no growth check.
                so->used++;
                freeslot->hash = hash;
                freeslot->key = key;
                return 0;
            }
            // Growth is due when the new fill would reach three fifths of the mask. With mask 7
            // the fifth slot triggers it, as 5 * 5 = 25 is at least 21, while 4 * 5 = 20 is not.
            // Deleted slots count too, because they lengthen probes just as live keys do and would
            // otherwise use up the empty slots that end a walk.
            if (static_cast<size_t>(so->fill + 1) * 5 >= static_cast<size_t>(so->mask) * 3) {
                // Grow first: a growth that fails must leave the set as it was.
                if (setRebuildTable(so, setGrowthTarget(so->used + 1)) < 0) return 1;
                return -3;  // probe the new table
            }
            e->hash = hash;
            e->key = key;
            so->fill++;
            so->used++;
            return 0;
        }
        if (e->hash == hash && e->key != dummy()) {
            KvObject *startkey = e->key;
            KvSetEntry *table = so->table;
            int cmp = keysEqual(startkey, key);
            if (cmp < 0) return 1;
            if (table != so->table || e->key != startkey) {
                freeslot = nullptr;
                return -3;
            }
            if (cmp > 0) return 3;  // present already
            return -2;
        }
        // Hash -1 marks a deleted slot, as live keys do not carry that value. The last such slot
        // on the path wins.
        if (e->hash == -1) freeslot = e;
        return -2;
    });
    // Maps the probe codes: 0 means stored, 3 means an equal key was there, 1 means a comparison
    // or the growth failed with an exception set.
    switch (r) {
        case 0:
            return 0;
        case 3:
            Kv_DECREF(key);
            return 0;
        default:
            Kv_DECREF(key);
            return -1;
    }
}

int setAddObject(KvSetObj *so, KvObject *key) noexcept {
    Kv_hash_t hash;
    if (!setHashKey(key, &hash)) return -1;
    return setInsertKey(so, Kv_NEWREF(key), hash);
}

// Takes no reference to the slot key and has no restart, so it depends on the table and its keys
// staying put during a comparison. setLookupKey therefore sends only exact frozensets here; sets
// and all subclasses use lookupMutable.
int frozensetLookup(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept {
    return probe(so, hash, [&](KvSetEntry *e) -> int {
        if (e->key == nullptr) return 0;
        if (e->key == key) return 1;
        if (e->hash != hash || e->key == dummy()) return -2;
        int cmp = KvObject_RichCompareBool(e->key, key, KvCmp_EQUAL);
        if (cmp < 0) return -1;
        return cmp ? 1 : -2;
    });
}

int setLookupKey(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept {
    if (KV_IS_TYPE(so, &KvFrozenSet_Type)) return frozensetLookup(so, key, hash);
    return lookupMutable(so, key, hash);
}

// Returns 1 if removed, 0 if absent, -1 on error. The probe only locates the entry; the change is
// made afterwards, with no Kavrel code running between the last check and the write.
int setRemoveKey(KvSetObj *so, KvObject *key, Kv_hash_t hash) noexcept {
    KvSetEntry *found = nullptr;
    int r;
    if (KV_IS_TYPE(so, &KvFrozenSet_Type)) {
        r = probe(so, hash, [&](KvSetEntry *e) -> int {
            if (e->key == nullptr) return 0;
            if (e->key == key) {
                found = e;
                return 1;
            }
            if (e->hash != hash || e->key == dummy()) return -2;
            int cmp = KvObject_RichCompareBool(e->key, key, KvCmp_EQUAL);
            if (cmp < 0) return -1;
            if (cmp) {
                found = e;
                return 1;
            }
            return -2;
        });
    } else {
        r = probe(so, hash, [&](KvSetEntry *e) -> int {
            if (isEmptySlot(e)) return 0;
            if (e->hash != hash || e->key == dummy()) return -2;
            KvObject *startkey = e->key;
            KvSetEntry *table = so->table;
            int cmp = keysEqual(startkey, key);
            if (cmp < 0) return -1;
            if (table != so->table || e->key != startkey) return -3;
            if (cmp > 0) {
                found = e;
                return 1;
            }
            return -2;
        });
    }
    if (r != 1) return r;
    // The slot becomes a deleted marker before the old key is released, because that release can
    // run code that looks at this set. fill is unchanged: the slot still takes part in probes
    // until the next rebuild.
    KvObject *old = found->key;
    found->hash = -1;
    so->used--;
    found->key = dummy();
    Kv_DECREF(old);
    return 1;
}

// Moves the live entries to a table with more than minused slots, doubling from the minimum size,
// so a minused of 20 gives 32. Deleted markers are dropped, which makes a rebuild at the same size
// worthwhile. Entries move without touching reference counts. Allocation is done before the set is
// modified, so a failure leaves it intact.
int setRebuildTable(KvSetObj *so, Kv_ssize_t minused) noexcept {
    size_t newsize = KV_SET_MINSIZE;
    while (newsize <= static_cast<size_t>(minused)) newsize <<= 1;
    KvSetEntry *oldtable = so->table;
    bool oldIsInline = oldtable == so->inline_table;
    KvSetEntry smallCopy[KV_SET_MINSIZE];
    KvSetEntry *newtable;
    if (newsize == KV_SET_MINSIZE) {
        newtable = so->inline_table;
        if (oldIsInline) {
            // Already at the smallest size with no markers to drop, so a rebuild would change
            // nothing.
            if (so->fill == so->used) return 0;
            // The inline table is both source and destination, so its entries must be copied out
            // before the memset below wipes them.
            std::memcpy(smallCopy, oldtable, sizeof(smallCopy));
            oldtable = smallCopy;
        }
    } else {
        // Keeps the byte count passed to the allocator from overflowing. newsize is a power of
        // two, so the largest size accepted is 2^58 slots.
        if (newsize > (static_cast<size_t>(1) << 59) - 1) {
            KvErr_NoMemory();
            return -1;
        }
        newtable = static_cast<KvSetEntry *>(KvMem_Malloc(newsize * sizeof(KvSetEntry)));
        if (!newtable) {
            KvErr_NoMemory();
            return -1;
        }
    }
    Kv_ssize_t oldmask = so->mask;
    std::memset(newtable, 0, newsize * sizeof(KvSetEntry));
    so->table = nullptr;
    so->mask = static_cast<Kv_ssize_t>(newsize - 1);
    // Without deleted markers a plain null test is enough to pick out the live entries.
    if (so->fill == so->used) {
        for (Kv_ssize_t i = 0; i <= oldmask; ++i) {
            if (oldtable[i].key) placeFresh(newtable, newsize - 1, oldtable[i].key, oldtable[i].hash);
        }
    } else {
        so->fill = so->used;
        for (Kv_ssize_t i = 0; i <= oldmask; ++i) {
            if (isActive(&oldtable[i])) placeFresh(newtable, newsize - 1, oldtable[i].key, oldtable[i].hash);
        }
    }
    so->table = newtable;
    if (!oldIsInline) KvMem_Free(oldtable);
    return 0;
}

int setClearAll(KvSetObj *so) noexcept {
    KvSetEntry *table = so->table;
    bool separate = table != so->inline_table;
    KvSetEntry smallCopy[KV_SET_MINSIZE];
    Kv_ssize_t used = so->used;
    Kv_ssize_t mask = so->mask;
    if (!separate) {
        // Nothing to release, and the inline table is already blank.
        if (so->fill == 0) return 0;
        // The entries must survive the wipe of the inline table below, since their keys are
        // released from this copy afterwards.
        std::memcpy(smallCopy, table, sizeof(smallCopy));
        table = smallCopy;
    }
    // Empty first: a release below may run code that looks at the set.
    std::memset(so->inline_table, 0, sizeof(so->inline_table));
    so->table = so->inline_table;
    so->mask = KV_SET_MINSIZE - 1;
    so->used = 0;
    so->fill = 0;
    so->hash = -1;
    // Works on the saved table, mask and count, so keys added by code run during a release land in
    // the new table and are left alone. Counting used down ends the loop early when the rest holds
    // no live keys.
    for (Kv_ssize_t i = 0; i <= mask && used > 0; ++i) {
        if (isActive(&table[i])) {
            --used;
            Kv_DECREF(table[i].key);
        }
    }
    if (separate) KvMem_Free(table);
    return 0;
}

// Expects the hashing error to be pending. An exact TypeError is reworded to name the key's type,
// with the old message in brackets; a subclass of TypeError or another exception is put back as it
// was.
void setReportUnhashable(KvObject *key) noexcept {
    KvObject *exc = KvErr_GetRaisedException();
    if (exc && KV_TYPE(exc) == reinterpret_cast<KvTypeObject *>(KvExc_TypeError)) {
        KvErr_Format(KvExc_TypeError, "cannot use '%T' as a set element (%S)", key, exc);
        Kv_DECREF(exc);
    } else {
        KvErr_SetRaisedException(exc);
    }
}

int setAbsorb(KvSetObj *so, KvObject *other) noexcept {
    if (isAnySet(other)) {
        KvSetObj *o = asSet(other);
        if (o == so || o->used == 0) return 0;
        // Grows once up front instead of step by step. An empty set with mask 7 taking in 5 keys
        // has 25 >= 21, so it asks for more than 10 slots and gets 16. Duplicates are not
        // discounted, so the table may end up larger than needed.
        if ((so->fill + o->used) * 5 >= so->mask * 3) {
            if (setRebuildTable(so, (so->used + o->used) * 2) < 0) return -1;
        }
        // With equal masks both tables share the same probe order, so each entry can keep its slot
        // index. Markers in the source rule this out, as they would be copied as live keys.
        if (so->fill == 0 && so->mask == o->mask && o->fill == o->used) {
            for (Kv_ssize_t i = 0; i <= o->mask; ++i) {
                KvObject *key = o->table[i].key;
                if (key) {
                    so->table[i].key = Kv_NEWREF(key);
                    so->table[i].hash = o->table[i].hash;
                }
            }
            so->fill = o->fill;
            so->used = o->used;
            return 0;
        }
        if (so->fill == 0) {
            // placeFresh does not maintain the counters, so they are set here. Keys of another set
            // are already distinct, which is why no comparison is needed while this one is empty.
            so->fill = o->used;
            so->used = o->used;
            for (Kv_ssize_t i = 0; i <= o->mask; ++i) {
                if (isActive(&o->table[i])) {
                    placeFresh(so->table, static_cast<size_t>(so->mask), Kv_NEWREF(o->table[i].key), o->table[i].hash);
                }
            }
            return 0;
        }
        // The source's mask and table are read anew on each pass, because the comparisons inside
        // setInsertKey can run code that changes the other set.
        for (Kv_ssize_t i = 0; i <= o->mask; ++i) {
            if (isActive(&o->table[i]) && setInsertKey(so, Kv_NEWREF(o->table[i].key), o->table[i].hash) < 0) {
                return -1;
            }
        }
        return 0;
    }
    // An exact dict supplies stored hashes, so its keys are not hashed again. Dict subclasses take
    // the general iterator path below.
    if (KvDict_CheckExact(other)) {
        Kv_ssize_t n = KvDict_GET_SIZE(other);
        if ((so->fill + n) * 5 >= so->mask * 3) {
            if (setRebuildTable(so, (so->used + n) * 2) < 0) return -1;
        }
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        Kv_hash_t hash;
        while (_KvDict_NextEntry(other, &pos, &key, &value, &hash)) {
            if (setInsertKey(so, Kv_NEWREF(key), hash) < 0) return -1;
        }
        return 0;
    }
    KvObject *it = KvObject_GetIter(other);
    if (!it) return -1;
    while (KvObject *item = KvIter_Next(it)) {
        Kv_hash_t hash;
        if (!setHashKey(item, &hash)) {
            Kv_DECREF(item);
            Kv_DECREF(it);
            return -1;
        }
        // setInsertKey uses up one reference, so it gets a new one and the iterator's own
        // reference is released separately.
        if (setInsertKey(so, Kv_NEWREF(item), hash) < 0) {
            Kv_DECREF(item);
            Kv_DECREF(it);
            return -1;
        }
        Kv_DECREF(item);
    }
    Kv_DECREF(it);
    // A null item means either the end or an error raised by the iterator; the pending exception
    // tells them apart.
    return KvErr_Occurred() ? -1 : 0;
}

// XOR makes the result independent of slot order, so equal contents hash alike whatever the
// insertion history. The loop includes empty and deleted slots to avoid a branch, and their effect
// is then cancelled.
Kv_hash_t frozensetComputeHash(KvSetObj *so) noexcept {
    Kv_uhash_t h = 0;
    for (Kv_ssize_t i = 0; i <= so->mask; ++i) h ^= static_cast<Kv_uhash_t>(shuffleBits(static_cast<Kv_uhash_t>(so->table[i].hash)));
    // Pairs of equal values cancel under XOR, so only an odd count leaves a trace. With mask 7 and
    // fill 3 there are 5 empty slots, leaving one shuffled 0 to remove. The next line does the
    // same for deleted slots, whose hash is -1.
    if ((so->mask + 1 - so->fill) & 1) h ^= static_cast<Kv_uhash_t>(shuffleBits(0));
    if ((so->fill - so->used) & 1) h ^= static_cast<Kv_uhash_t>(shuffleBits(static_cast<Kv_uhash_t>(-1)));
    h ^= (static_cast<Kv_uhash_t>(so->used) + 1) * 1927868237ull;
    h ^= (h >> 11) ^ (h >> 25);
    h = h * 69069ull + 907133923ull;
    // -1 is reserved for errors and for a hash not yet computed, so a real result must not use it.
    if (h == static_cast<Kv_uhash_t>(-1)) h = 590923713ull;
    return static_cast<Kv_hash_t>(h);
}

// Returns the new object untracked; callers such as KvSet_New start tracking once it is filled.
// The fields are set before setAbsorb, which reads them, and before the failure path, whose
// release runs over the table.
KvObject *setMake(KvTypeObject *type, KvObject *iterable) noexcept {
    KvObject *op = _KvType_AllocNoTrack(type, 0);
    if (!op) return nullptr;
    KvSetObj *so = asSet(op);
    so->fill = 0;
    so->used = 0;
    so->mask = KV_SET_MINSIZE - 1;
    so->table = so->inline_table;
    so->hash = -1;
    so->finger = 0;
    so->weakref_list = nullptr;
    if (iterable && setAbsorb(so, iterable) < 0) {
        Kv_DECREF(op);
        return nullptr;
    }
    return op;
}

// A frozenset whose keys cannot take part in a reference cycle need not be visited by the
// collector. Subclass instances are left tracked, as they can hold other references.
void frozensetUntrackIfAtomic(KvObject *op) noexcept {
    if (!KV_IS_TYPE(op, &KvFrozenSet_Type)) return;
    KvSetObj *so = asSet(op);
    Kv_ssize_t pos = 0;
    KvSetEntry *e;
    while (setNext(so, &pos, &e)) {
        if (mayBeInCycle(e->key)) return;
        ++pos;
    }
    if (KvObject_GC_IsTracked(op)) KvObject_GC_UnTrack(op);
}

// Exchanges contents without touching key reference counts. A heap table changes hands by pointer,
// but an inline table is part of its object, so its entries are copied and the receiver points at
// its own inline storage. If only b is inline, a ends up on its own inline_table and b on a's
// former heap table.
void setSwapContents(KvSetObj *a, KvSetObj *b) noexcept {
    std::swap(a->fill, b->fill);
    std::swap(a->used, b->used);
    std::swap(a->mask, b->mask);
    KvSetEntry *ta = a->table, *tb = b->table;
    a->table = nullptr;
    b->table = nullptr;
    bool aInline = ta == a->inline_table, bInline = tb == b->inline_table;
    // a takes b's table and b takes a's; inline tables move by value.
    KvSetEntry *newA = bInline ? a->inline_table : tb;
    KvSetEntry *newB = aInline ? b->inline_table : ta;
    if (aInline || bInline) {
        KvSetEntry tmp[KV_SET_MINSIZE];
        std::memcpy(tmp, a->inline_table, sizeof(tmp));
        std::memcpy(a->inline_table, b->inline_table, sizeof(tmp));
        std::memcpy(b->inline_table, tmp, sizeof(tmp));
    }
    // Cached hashes may travel with the contents only between two frozen objects. If either is a
    // mutable set, both caches are reset to be computed again.
    bool bothFrozen = !isSetOrSubclass(reinterpret_cast<KvObject *>(a)) && !isSetOrSubclass(reinterpret_cast<KvObject *>(b));
    if (bothFrozen) {
        std::swap(a->hash, b->hash);
    } else {
        a->hash = -1;
        b->hash = -1;
    }
    a->table = newA;
    b->table = newB;
}

// The table's reference to the key passes to the caller, so no count changes here.
KvObject *setPop(KvSetObj *so) noexcept {
    if (so->used == 0) {
        KvErr_SetString(KvExc_KeyError, "pop from an empty set");
        return nullptr;
    }
    // The finger resumes the search where the last pop stopped, so emptying a set does not rescan
    // the same deleted slots each time. Masking keeps it in range after a resize or a wrap: a
    // finger of 8 with mask 7 starts at 0. The loop ends because used is above zero.
    Kv_ssize_t i = so->finger & so->mask;
    while (!isActive(&so->table[i])) {
        ++i;
        if (i > so->mask) i = 0;
    }
    KvObject *key = so->table[i].key;
    so->table[i].hash = -1;
    so->table[i].key = dummy();
    so->used--;
    so->finger = i + 1;
    return key;
}

void setDealloc(KvObject *op) noexcept {
    KvSetObj *so = asSet(op);
    // Tracking stops first, so that a collection started by one of the releases below does not
    // traverse a half-released table.
    KvObject_GC_UnTrack(op);
    if (so->weakref_list) KvObject_ClearWeakRefs(op);
    Kv_ssize_t used = so->used;
    for (Kv_ssize_t i = 0; i <= so->mask && used > 0; ++i) {
        if (isActive(&so->table[i])) {
            --used;
            Kv_DECREF(so->table[i].key);
        }
    }
    if (so->table != so->inline_table) KvMem_Free(so->table);
    KV_TYPE(op)->tp_free(op);
}

int setTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    KvSetObj *so = asSet(op);
    Kv_ssize_t pos = 0;
    KvSetEntry *e;
    while (setNext(so, &pos, &e)) {
        Kv_VISIT(e->key);
        ++pos;
    }
    return 0;
}

int setClearSlot(KvObject *op) noexcept { return setClearAll(asSet(op)); }

KvObject *setIter(KvObject *op) noexcept {
    auto *si = reinterpret_cast<SetIterObj *>(_KvObject_GC_New(&KvSetIter_Type));
    if (!si) return nullptr;
    si->si_set = reinterpret_cast<KvSetObj *>(Kv_NEWREF(op));
    si->si_used = asSet(op)->used;
    si->si_pos = 0;
    si->len = asSet(op)->used;
    // Tracking starts only after si_set is valid, since setIterTraverse reads it.
    KvObject_GC_Track(si);
    return reinterpret_cast<KvObject *>(si);
}

namespace {

void setIterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(reinterpret_cast<SetIterObj *>(op)->si_set);
    KvObject_GC_Del(op);
}

int setIterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<SetIterObj *>(op)->si_set);
    return 0;
}

KvObject *setIterNext(KvObject *op) noexcept {
    auto *si = reinterpret_cast<SetIterObj *>(op);
    KvSetObj *so = si->si_set;
    if (!so) return nullptr;
    if (si->si_used != so->used) {
        KvErr_SetString(KvExc_RuntimeError, "Set changed size during iteration");
        // used cannot be negative, so this mismatch is permanent: later calls raise again even if
        // the set returns to its old size.
        si->si_used = -1;
        return nullptr;
    }
    Kv_ssize_t pos = si->si_pos;
    KvSetEntry *e;
    if (setNext(so, &pos, &e)) {
        si->si_pos = pos + 1;
        si->len--;
        return Kv_NEWREF(e->key);
    }
    si->si_pos = pos;
    // Dropped from the iterator before the release, because freeing the set can run code that
    // reaches this iterator. Later calls then see null and end quietly.
    si->si_set = nullptr;
    Kv_DECREF(so);
    return nullptr;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Lets code outside the namespace recognise deleted slots by address.
KvObject *_KvSet_Dummy = &kv::dummyStruct;

KvTypeObject KvSetIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "set_iterator",
    .tp_basicsize = sizeof(kv::SetIterObj),
    .tp_dealloc = kv::setIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::setIterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::setIterNext,
    .tp_methods = kv::setIterMethods,
};

int KvSet_Check(KvObject *op) noexcept { return isSetOrSubclass(op); }
int KvFrozenSet_Check(KvObject *op) noexcept {
    return KV_IS_TYPE(op, &KvFrozenSet_Type) || KvType_IsSubtype(KV_TYPE(op), &KvFrozenSet_Type);
}
int KvAnySet_Check(KvObject *op) noexcept { return isAnySet(op); }
int KvAnySet_CheckExact(KvObject *op) noexcept { return KV_IS_TYPE(op, &KvSet_Type) || KV_IS_TYPE(op, &KvFrozenSet_Type); }

KvObject *KvSet_New(KvObject *iterable) noexcept {
    KvObject *s = setMake(&KvSet_Type, iterable);
    if (s) KvObject_GC_Track(s);
    return s;
}

KvObject *KvFrozenSet_New(KvObject *iterable) noexcept {
    KvObject *s = setMake(&KvFrozenSet_Type, iterable);
    if (s) {
        KvObject_GC_Track(s);
        // Done after filling, since the decision depends on the keys.
        frozensetUntrackIfAtomic(s);
    }
    return s;
}

Kv_ssize_t KvSet_Size(KvObject *anyset) noexcept {
    if (!anyset || !isAnySet(anyset)) {
        KvErr_BadInternalCall();
        return -1;
    }
    return asSet(anyset)->used;
}

int KvSet_Clear(KvObject *set) noexcept {
    if (!set || !isSetOrSubclass(set)) {
        KvErr_BadInternalCall();
        return -1;
    }
    return setClearAll(asSet(set));
}

// A set passed as key fails here with the hashing error; _KvSet_Contains instead falls back to the
// content hash.
int KvSet_Contains(KvObject *anyset, KvObject *key) noexcept {
    if (!anyset || !isAnySet(anyset)) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_hash_t hash;
    if (!setHashKey(key, &hash)) return -1;
    return setLookupKey(asSet(anyset), key, hash);
}

// Does not check anyset, so the caller must pass a set or frozenset.
int _KvSet_Contains(KvObject *anyset, KvObject *key) noexcept {
    Kv_hash_t hash;
    if (!setHashKeyOrFrozen(key, &hash)) return -1;
    return setLookupKey(asSet(anyset), key, hash);
}

int KvSet_Discard(KvObject *set, KvObject *key) noexcept {
    if (!set || !isSetOrSubclass(set)) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_hash_t hash;
    if (!setHashKey(key, &hash)) return -1;
    return setRemoveKey(asSet(set), key, hash);
}

int KvSet_Add(KvObject *anyset, KvObject *key) noexcept {
    if (!anyset) {
        KvErr_BadInternalCall();
        return -1;
    }
    // A frozenset may be filled only while the caller holds its sole reference, before other code
    // can have seen it or relied on its hash.
    if (!isSetOrSubclass(anyset)) {
        bool frozen = KV_IS_TYPE(anyset, &KvFrozenSet_Type) || KvType_IsSubtype(KV_TYPE(anyset), &KvFrozenSet_Type);
        if (!frozen || KV_REFCNT(anyset) != 1) {
            KvErr_BadInternalCall();
            return -1;
        }
        // An exact frozenset may have been untracked as atomic, as KvFrozenSet_New does for an
        // empty one. Adding a tracked key could close a cycle, so tracking is resumed.
        if (KV_IS_TYPE(anyset, &KvFrozenSet_Type) && !KvObject_GC_IsTracked(anyset) && KvObject_IS_GC(key) &&
            KvObject_GC_IsTracked(key)) {
            KvObject_GC_Track(anyset);
        }
    }
    return setAddObject(asSet(anyset), key);
}

KvObject *KvSet_Pop(KvObject *set) noexcept {
    if (!set || !isSetOrSubclass(set)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return setPop(asSet(set));
}

int _KvSet_Update(KvObject *set, KvObject *iterable) noexcept {
    if (!set || !isSetOrSubclass(set) || !iterable) {
        KvErr_BadInternalCall();
        return -1;
    }
    return setAbsorb(asSet(set), iterable);
}

// Uses up the caller's reference to key even when hashing fails; setInsertKey does so on the
// remaining paths.
int _KvSet_AddTakeRef(KvObject *set, KvObject *key) noexcept {
    Kv_hash_t hash;
    if (!setHashKey(key, &hash)) {
        Kv_DECREF(key);
        return -1;
    }
    return setInsertKey(asSet(set), key, hash);
}

// Returns 1 with a borrowed key, 0 at the end, -1 for a wrong argument. *pos starts at 0 and is
// moved past the entry here, unlike with setNext. key and hash are written only when 1 is
// returned.
int _KvSet_NextEntry(KvObject *anyset, Kv_ssize_t *pos, KvObject **key, Kv_hash_t *hash) noexcept {
    if (!anyset || !isAnySet(anyset)) {
        KvErr_BadInternalCall();
        return -1;
    }
    KvSetEntry *e;
    if (!setNext(asSet(anyset), pos, &e)) return 0;
    ++*pos;
    *key = e->key;
    *hash = e->hash;
    return 1;
}

int _KvSet_NextEntryRef(KvObject *anyset, Kv_ssize_t *pos, KvObject **key, Kv_hash_t *hash) noexcept {
    int r = _KvSet_NextEntry(anyset, pos, key, hash);
    // The new reference lets the caller keep the key while running code that may remove it from
    // the set.
    if (r == 1) Kv_INCREF(*key);
    return r;
}

}  // extern "C"

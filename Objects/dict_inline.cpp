// Objects/dict_inline.cpp: inline attribute values of class instances and their managed
// dicts: the shared keys of a heap type, the inline record of an instance, storing and
// finding attributes in it, the hand-over to a real dict, and generic __dict__ access.
// Invariant: a shared table only grows (at most 30 names), so a position handed out stays
// valid for every instance; an inline record that became invalid never becomes valid again.

#include "dict_internal.h"

#include <cstring>

using namespace kv;

namespace kv {
namespace {

// Keeps attribute values inside the instance and makes a real dict only when one is needed. A
// name's position in the type's shared table is the index of its value in the inline record of
// each instance. While sv_valid is set, lookups and stores use the record, and a dict built over
// it shares the same slots, so both show the same attributes. Before such a dict is replaced or
// cleared it gets a copy of the values, because it may outlive the instance.
constexpr Kv_ssize_t kSharedKeysMax = 30;
// Gives 2^6 = 64 index slots for at most 30 names, so a probe always meets an empty slot.
constexpr uint8_t kSharedLog2Size = 6;

// Only heap types have the larger struct; the cast on a static type would read past its end.
inline KvDictKeysObject *sharedKeysOf(KvTypeObject *tp) noexcept {
    if (!(tp->tp_flags & Kv_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<KvDictKeysObject *>(reinterpret_cast<KvHeapType *>(tp)->heap_shared_keys);
}

inline bool hasInlineValues(KvTypeObject *tp) noexcept { return (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) != 0; }
inline bool hasManagedDict(KvTypeObject *tp) noexcept { return (tp->tp_flags & Kv_TPFLAGS_MANAGED_DICT) != 0; }

/// The managed dict when it is split over this record.
inline KvDictObject *dictSharingRecord(KvObject *obj, KvSplitValues *values) noexcept {
    KvObject *d = *managedDictSlot(obj);
    return d && asDict(d)->ma_splitvalues == values ? asDict(d) : nullptr;
}

}  // namespace
}  // namespace kv

extern "C" {

KvDictKeysObject *_KvDictKeys_NewSharedForType(KvTypeObject *type) noexcept {
    size_t nslots = size_t{1} << kSharedLog2Size;
    size_t entries = static_cast<size_t>(usableFraction(static_cast<Kv_ssize_t>(nslots)));
    // The block holds a pointer to the type, the header, 64 index bytes and the entries. The
    // returned address lies one pointer past the start of the block, so freeing has to step back
    // by that much.
    size_t size = sizeof(void *) + kDictKeysHeaderSize + nslots + entries * sizeof(KvDictStrEntry);
    void **block = static_cast<void **>(KvMem_Malloc(size));
    if (!block) return nullptr;  // the type goes without shared keys; nothing is raised
    block[0] = type;
    KvDictKeysObject *k = reinterpret_cast<KvDictKeysObject *>(block + 1);
    k->kt_refcount = 1;
    k->kt_log2size = kSharedLog2Size;
    // Equals kt_log2size because each index slot takes one byte.
    k->kt_log2indexbytes = kSharedLog2Size;
    k->kt_kind = KEYS_SPLIT;
    k->kt_version = 0;
    k->kt_usable = kSharedKeysMax;
    k->kt_entrycount = 0;
    // A byte of 0xFF reads as -1 when signed, which marks a slot as empty.
    std::memset(k->kt_index, 0xFF, nslots);
    std::memset(dkStrEntries(k), 0, entries * sizeof(KvDictStrEntry));
    KvObject *tdict = _KvType_GetDict(type);
    if (tdict) {
        KvObject *name = KvUnicode_FromString("__static_attributes__");
        // Filling in names ahead of time is optional, so an error here is cleared and the table is
        // returned empty.
        if (!name) {
            KvErr_Clear();
            return k;
        }
        KvObject *attrs = KvDict_GetItem(tdict, name);
        Kv_DECREF(name);
        if (attrs && KvTuple_Check(attrs)) {
            for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(attrs); i++) {
                KvObject *item = KvTuple_GET_ITEM(attrs, i);
                // Skips items that are not exact strings or whose stored hash reads -1; the next
                // line skips duplicates, which would otherwise use up places.
                if (!KvUnicode_CheckExact(item) || strHash(item) == -1) continue;
                if (_KvDictKeys_FindStrKey(k, item, strHash(item)) >= 0) continue;
                if (k->kt_usable < 1) break;
                _KvDictKeys_InsertSharedKey(k, item, strHash(item));
            }
        }
    }
    return k;
}

// Uses free plus taken places, so the size does not depend on how many names are known yet: 30 + 0
// and 25 + 5 both give 30. Without a table the capacity is 0.
size_t _KvObject_InlineValuesSize(KvTypeObject *type) noexcept {
    KvDictKeysObject *k = sharedKeysOf(type);
    size_t n = k ? static_cast<size_t>(k->kt_usable + k->kt_entrycount) : 0;
    return splitValuesSize(n);
}

void _KvObject_PrepareInlineValues(KvObject *obj, KvTypeObject *type) noexcept {
    size_t capacity = initInlineValuesHeader(obj, sharedKeysOf(type));
    KvSplitValues *v = inlineValues(obj);
    // Every slot must be null before the object can be visited or cleared, since both walk the
    // full capacity.
    for (size_t i = 0; i < capacity; i++) v->sv_values[i] = nullptr;
    *managedDictSlot(obj) = nullptr;
}

KvObject *_KvDict_NewFromInlineValues(KvDictKeysObject *keys, KvSplitValues *values) noexcept {
    // A negative count is left alone; otherwise the new dict's hold on the table is counted.
    if (keys->kt_refcount >= 0) keys->kt_refcount++;
    Kv_ssize_t limit = keys->kt_entrycount + keys->kt_usable;
    if (limit > values->sv_capacity) limit = values->sv_capacity;
    // The table may know names that this instance never set, so the filled slots are counted: five
    // names with three values give 3.
    Kv_ssize_t count = 0;
    for (Kv_ssize_t i = 0; i < limit; i++)
        if (values->sv_values[i]) count++;
    return _KvDict_NewWithKeys(keys, values, count, 0);
}

// The slot owns the new dict and the caller gets a borrowed pointer. With an invalid record or no
// table the dict starts empty and independent.
KvObject *_KvObject_BuildDictFromInlineValues(KvObject *obj) noexcept {
    KvSplitValues *v = inlineValues(obj);
    KvDictKeysObject *k = sharedKeysOf(KV_TYPE(obj));
    KvObject *d = v->sv_valid && k ? _KvDict_NewFromInlineValues(k, v) : KvDict_New();
    if (!d) return nullptr;
    *managedDictSlot(obj) = d;
    return d;
}

KvObject *_KvObject_ManagedDictOrCreate(KvObject *obj) noexcept {
    KvObject *d = *managedDictSlot(obj);
    if (d) return d;
    return _KvObject_BuildDictFromInlineValues(obj);
}

// Returns 0 when the record is invalid, leaving out untouched, so the caller must look elsewhere.
// Returns 1 when the record has answered; a null out then means there is no such attribute.
int _KvObject_LookupInlineAttr(KvObject *obj, KvObject *name, KvObject **out) noexcept {
    KvSplitValues *v = inlineValues(obj);
    if (!v->sv_valid) return 0;
    KvDictKeysObject *k = sharedKeysOf(KV_TYPE(obj));
    Kv_ssize_t ix = k ? _KvDictKeys_FindStrKey(k, name, strHashOf(name)) : IX_EMPTY;
    *out = ix >= 0 && ix < v->sv_capacity ? Kv_XNEWREF(v->sv_values[ix]) : nullptr;
    return 1;
}

// Sets the attribute, or deletes it when value is null. A name that gets no position within the
// record, because the table is full or the name is not an exact str, is stored through the dict.
int _KvObject_StoreInlineAttr(KvObject *obj, KvSplitValues *values, KvObject *name, KvObject *value) noexcept {
    KvDictKeysObject *k = sharedKeysOf(KV_TYPE(obj));
    Kv_ssize_t ix = -1;
    if (k && KvUnicode_CheckExact(name)) ix = _KvDictKeys_InsertSharedKey(k, name, strHashOf(name));
    if (ix >= 0 && ix < values->sv_capacity) {
        KvObject *old = values->sv_values[ix];
        if (!old && !value) {
            KvErr_Format(KvExc_AttributeError, "'%.100s' object has no attribute '%U'", KV_TYPE(obj)->tp_name,
                         name);
            _KvObject_SetAttributeErrorContext(obj, name);
            return -1;
        }
        KvDictObject *md = dictSharingRecord(obj, values);
        if (md) {
            // Sent before the slot changes. No old value means added, no new value means deleted,
            // and both present means modified.
            KvDict_WatchEvent ev = !old ? KvDict_EVENT_ADDED : !value ? KvDict_EVENT_DELETED : KvDict_EVENT_MODIFIED;
            sendEvent(md, ev, name, value);
        }
        values->sv_values[ix] = Kv_XNEWREF(value);
        if (!old) {
            // The order list remembers the sequence in which attributes were set, which can differ
            // from their positions in the table.
            svOrder(values)[values->sv_size++] = static_cast<uint8_t>(ix);
            if (md) md->ma_count++;
            return 0;
        }
        if (!value) {
            _KvSplitValues_RemoveFromOrder(values, ix);
            if (md) md->ma_count--;
        }
        // Released last, because a destructor may run code that reads this instance; slot, order
        // and count already agree by then.
        Kv_DECREF(old);
        return 0;
    }
    KvObject *d = *managedDictSlot(obj);
    if (d) return _KvDict_SetItem_LockHeld(d, name, value);
    if (!k) {
        d = KvDict_New();
    } else {
        d = _KvDict_NewFromInlineValues(k, values);
    }
    if (!d) return -1;
    // The dict is stored in the instance only after this succeeds, so a half-made one is never
    // visible there.
    if (_KvDict_SetItem_LockHeld(d, name, value) < 0) {
        Kv_DECREF(d);
        return -1;
    }
    *managedDictSlot(obj) = d;
    return 0;
}

int KvObject_VisitManagedDict(KvObject *obj, KvVisitFn visit, void *arg) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    if (!hasManagedDict(tp)) return 0;
    KvObject *d = *managedDictSlot(obj);
    // With a dict present only the dict is visited; reporting a shared record here as well could
    // count its references twice.
    if (d) return visit(d, arg);
    if (hasInlineValues(tp)) {
        KvSplitValues *v = inlineValues(obj);
        if (v->sv_valid)
            for (size_t i = 0; i < v->sv_capacity; i++) Kv_VISIT(v->sv_values[i]);
    }
    return 0;
}

void _KvInlineValues_Clear(KvSplitValues *values) noexcept {
    if (!values->sv_valid) return;
    // Marked invalid before any value is released, since a destructor could otherwise look up
    // attributes in a half-cleared record.
    values->sv_valid = 0;
    values->sv_size = 0;
    for (size_t i = 0; i < values->sv_capacity; i++) Kv_CLEAR(values->sv_values[i]);
}

// Returns 0 at once if the dict does not use this record. If the copy fails it returns -1 and
// nothing has changed.
int _KvDict_UnlinkInlineValues(KvDictObject *mp, KvObject *obj) noexcept {
    KvSplitValues *v = inlineValues(obj);
    if (mp->ma_splitvalues != v) return 0;
    KvSplitValues *copy = _KvSplitValues_Copy(v);
    if (!copy) return -1;
    mp->ma_splitvalues = copy;
    v->sv_valid = 0;
    v->sv_size = 0;
    // The slots are nulled without a decref because their references now belong to the copy.
    for (size_t i = 0; i < v->sv_capacity; i++) v->sv_values[i] = nullptr;
    return 0;
}

int _KvObject_ReplaceManagedDict(KvObject *obj, KvObject *new_dict) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    KvObject **slot = managedDictSlot(obj);
    KvObject *old = *slot;
    // Without a dict the record holds the attributes, so it is cleared once the new dict is in
    // place.
    if (hasInlineValues(tp) && !old) {
        *slot = Kv_XNEWREF(new_dict);
        _KvInlineValues_Clear(inlineValues(obj));
        return 0;
    }
    // The old dict may still be referenced elsewhere and must stop pointing into the instance; on
    // failure the slot keeps it.
    if (hasInlineValues(tp) && _KvDict_UnlinkInlineValues(asDict(old), obj) < 0) return -1;
    *slot = Kv_XNEWREF(new_dict);
    Kv_XDECREF(old);
    return 0;
}

void KvObject_ClearManagedDict(KvObject *obj) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    KvObject **slot = managedDictSlot(obj);
    if (hasInlineValues(tp)) {
        KvSplitValues *v = inlineValues(obj);
        KvObject *d = *slot;
        if (!d) {
            _KvInlineValues_Clear(v);
            return;
        }
        KvDictObject *mp = asDict(d);
        if (mp->ma_splitvalues == v && _KvDict_UnlinkInlineValues(mp, obj) < 0) {
            KvErr_FormatUnraisable("Exception ignored while clearing an object managed dict");
            // Clearing must complete: empty the dict by force, the record holds the values.
            KvDictKeysObject *oldk = mp->ma_keytable;
            // The dict is emptied before the values are released, so code run by a destructor
            // finds it consistent.
            mp->ma_keytable = emptyKeys();
            mp->ma_splitvalues = nullptr;
            mp->ma_count = 0;
            _KvDictKeys_Release(oldk);
            _KvInlineValues_Clear(v);
        }
    }
    Kv_CLEAR(*slot);
}

// Returns a borrowed pointer, as the location owns the dict. Shared keys are used when the type
// has them.
KvObject *_KvObject_DictAtPointerOrCreate(KvObject *obj, KvObject **dictptr) noexcept {
    if (*dictptr) return *dictptr;
    KvDictKeysObject *k = sharedKeysOf(KV_TYPE(obj));
    KvObject *d = k ? _KvDict_NewWithSharedKeys(k) : KvDict_New();
    if (!d) return nullptr;
    *dictptr = d;
    return d;
}

KvObject *KvObject_GenericGetDict(KvObject *obj, void *) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    if (hasManagedDict(tp)) {
        KvObject *d = *managedDictSlot(obj);
        if (!d) {
            // A valid record gets a dict laid over it, so existing attributes appear there;
            // otherwise a new, empty one is made.
            if (hasInlineValues(tp) && inlineValues(obj)->sv_valid) {
                d = _KvObject_ManagedDictOrCreate(obj);
            } else {
                KvDictKeysObject *k = sharedKeysOf(tp);
                d = k ? _KvDict_NewWithSharedKeys(k) : KvDict_New();
                if (d) *managedDictSlot(obj) = d;
            }
            if (!d) return nullptr;
        }
        return Kv_NEWREF(d);
    }
    Kv_ssize_t off = tp->tp_dictoffset;
    if (off == 0) {
        KvErr_SetString(KvExc_AttributeError, "This object has no __dict__");
        return nullptr;
    }
    // A negative offset counts from the end of a variable-size object. With basic size 24, item
    // size 4 and ob_size -3, the end is 36, rounded up to 40, and -8 gives 32. The sign of ob_size
    // is dropped because it may carry other meaning.
    if (off < 0) {
        Kv_ssize_t n = KV_SIZE(obj);
        if (n < 0) n = -n;
        Kv_ssize_t end = n * tp->tp_itemsize + tp->tp_basicsize;
        end = (end + 7) & ~Kv_ssize_t{7};
        off += end;
    }
    KvObject **ptr = reinterpret_cast<KvObject **>(reinterpret_cast<char *>(obj) + off);
    KvObject *d = _KvObject_DictAtPointerOrCreate(obj, ptr);
    return d ? Kv_NEWREF(d) : nullptr;
}

// A dict created here stays in place even if the store then fails.
int _KvObjectDict_SetItem(KvTypeObject *tp, KvObject *obj, KvObject **dictptr, KvObject *key,
                          KvObject *value) noexcept {
    KvObject *d = _KvObject_DictAtPointerOrCreate(obj, dictptr);
    if (!d) return -1;
    return _KvDict_SetItem_LockHeld(d, key, value);
}

}  // extern "C"

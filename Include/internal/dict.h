// Include/internal/dict.h: the dict's keys table, split values and the runtime-internal
// dict interface (lookups by hash, stealing inserts, shared keys of heap types).
// The evaluation loop, the specialiser and the type machinery read these layouts directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "object.h"
#include "dictobject.h"

#ifndef KV_TAGGED_REF_DEFINED
#define KV_TAGGED_REF_DEFINED
/// A reference word: bit 0 set means not counted (immortal or borrowed); the value 1 is null.
typedef struct KvTaggedRef {
    uintptr_t bits;
} KvTaggedRef;
#endif

enum : uint8_t { KEYS_GENERAL = 0, KEYS_STR = 1, KEYS_SPLIT = 2 };

// Index slot values and lookup results.
constexpr Kv_ssize_t IX_EMPTY = -1;
constexpr Kv_ssize_t IX_DUMMY = -2;
constexpr Kv_ssize_t IX_ERROR = -3;
constexpr Kv_ssize_t IX_CHANGED = -4;

typedef struct KvDictGeneralEntry {
    Kv_hash_t me_hash;
    KvObject *me_key;
    KvObject *me_value;
} KvDictGeneralEntry;

typedef struct KvDictStrEntry {
    KvObject *me_key;
    KvObject *me_value;   // always null in a split table
} KvDictStrEntry;

/// One block: this header, 2^kt_log2indexbytes index bytes, then the entries.
/// A split table of a heap type has one more word in front naming the owning type.
typedef struct KvDictKeysObject {
    Kv_ssize_t kt_refcount;      // negative: never freed
    uint8_t kt_log2size;
    uint8_t kt_log2indexbytes;
    uint8_t kt_kind;
    uint32_t kt_version;         // 0: none assigned
    Kv_ssize_t kt_usable;
    Kv_ssize_t kt_entrycount;
    alignas(8) int8_t kt_index[8];  // the smallest index (the shared empty table's); really variable
} KvDictKeysObject;

constexpr size_t kDictKeysHeaderSize = offsetof(KvDictKeysObject, kt_index);

/// Values of a split dict (separate block, or an instance's inline values).
/// sv_order (sv_capacity bytes) follows sv_values[sv_capacity].
typedef struct KvSplitValues {
    uint8_t sv_capacity;
    uint8_t sv_size;
    uint8_t sv_embedded;
    uint8_t sv_valid;
    alignas(8) KvObject *sv_values[1];
} KvSplitValues;

constexpr size_t kSplitValuesHeaderSize = offsetof(KvSplitValues, sv_values);

KV_BEGIN_DECLS

/// The shared empty table of every empty dict: never written, never freed.
KV_EXPORT_DATA(KvDictKeysObject) _KvDict_EmptyKeys;

// ---- keys tables and lookup ----
KV_EXPORT KvDictKeysObject *_KvDictKeys_New(uint8_t log2size, int str_only) KV_NOEXCEPT;
KV_EXPORT void _KvDictKeys_Free(KvDictKeysObject *keys) KV_NOEXCEPT;
KV_EXPORT void _KvDictKeys_Release(KvDictKeysObject *keys) KV_NOEXCEPT;
KV_EXPORT KvDictKeysObject *_KvDictKeys_CloneCombined(KvDictObject *orig) KV_NOEXCEPT;
/// Takes over the table reference; on failure releases it (and frees values when asked).
KV_EXPORT KvObject *_KvDict_NewWithKeys(KvDictKeysObject *keys, KvSplitValues *values,
                                        Kv_ssize_t count, int free_values_on_failure) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_NewWithSharedKeys(KvDictKeysObject *keys) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_FindStrKey(KvDictKeysObject *keys, KvObject *key, Kv_hash_t hash) KV_NOEXCEPT;
/// The str key of a combined all-str table whose text is the n ASCII bytes at `text` and whose
/// hash is `hash`, borrowed; null when there is none, and for tables of other kinds.
KV_EXPORT KvObject *_KvDict_FindAsciiKey(KvObject *d, Kv_hash_t hash, const char *text,
                                         Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_FindIndexSlot(KvDictKeysObject *keys, Kv_hash_t hash,
                                               Kv_ssize_t index) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_FindFreeSlot(KvDictKeysObject *keys, Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_StringLookup(KvDictKeysObject *keys, KvObject *key) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_StringLookupSplit(KvDictKeysObject *keys, KvObject *key) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_StringLookupAndVersion(KvDictKeysObject *keys, KvObject *key,
                                                        uint32_t *version) KV_NOEXCEPT;
/// Tagged results (the null reference when absent).
KV_EXPORT Kv_ssize_t _KvDict_LookupIntoStackRef(KvDictObject *mp, KvObject *key, Kv_hash_t hash,
                                                KvTaggedRef *value_addr) KV_NOEXCEPT;
KV_EXPORT int _KvDict_LookupStrIntoStackRef(KvDictObject *mp, KvObject *key, KvTaggedRef *ref) KV_NOEXCEPT;
KV_EXPORT int _KvDict_AllKeysAreStrings(KvObject *d) KV_NOEXCEPT;
/// The dict in which the name was found (borrowed), or null; *out the tagged value or null.
KV_EXPORT KvObject *_KvDict_LoadGlobalStackRef(KvDictObject *globals, KvDictObject *builtins,
                                               KvObject *name, KvTaggedRef *out) KV_NOEXCEPT;

// ---- insertion, deletion, resizing ----
KV_EXPORT Kv_ssize_t _KvDictKeys_FindGeneric(KvDictObject *mp, KvDictKeysObject *keys, KvObject *key,
                                            Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_FindOtherKeyInStrTable(KvDictObject *mp, KvDictKeysObject *keys, KvObject *key,
                                                        Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT void _KvDictKeys_BuildIndexGeneral(KvDictKeysObject *keys, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT void _KvDictKeys_BuildIndexStr(KvDictKeysObject *keys, Kv_ssize_t n) KV_NOEXCEPT;
/// Consumes key and value (also on failure).
KV_EXPORT int _KvDict_InsertIntoEmpty(KvDictObject *mp, KvObject *key, Kv_hash_t hash, KvObject *value) KV_NOEXCEPT;
/// Takes over key and value on success; the caller adds one to ma_count.
KV_EXPORT int _KvDict_InsertNewCombined(KvDictObject *mp, Kv_hash_t hash, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT void _KvDict_ReplaceValue(KvDictObject *mp, KvObject *key, Kv_ssize_t ix, KvObject *old,
                                    KvObject *value) KV_NOEXCEPT;
KV_EXPORT void _KvDict_RemoveEntry(KvDictObject *mp, Kv_hash_t hash, Kv_ssize_t ix, KvObject *old) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_FromKeysOfDict(KvObject *d, KvObject *source, KvObject *value) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_FromKeysOfSet(KvObject *d, KvObject *set, KvObject *value) KV_NOEXCEPT;
/// Consumes key and value, also on failure.
KV_EXPORT int _KvDict_InsertStealing(KvDictObject *mp, KvObject *key, Kv_hash_t hash,
                                     KvObject *value) KV_NOEXCEPT;
KV_EXPORT int _KvDict_SetItemStealing(KvDictObject *mp, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDictKeys_InsertSharedKey(KvDictKeysObject *keys, KvObject *key,
                                                 Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT void _KvDict_InsertSplitValue(KvDictObject *mp, KvObject *key, KvObject *value,
                                        Kv_ssize_t ix) KV_NOEXCEPT;
KV_EXPORT int _KvDict_Resize(KvDictObject *mp, uint8_t log2size, int str_allowed) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_NewPresizedKind(Kv_ssize_t minused, int str_only) KV_NOEXCEPT;
KV_EXPORT void _KvSplitValues_RemoveFromOrder(KvSplitValues *values, Kv_ssize_t ix) KV_NOEXCEPT;
KV_EXPORT void _KvDict_ClearUnlocked(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int _KvDict_PopWithHash(KvDictObject *mp, KvObject *key, Kv_hash_t hash,
                                  KvObject **result) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_FromKeys(KvObject *cls, KvObject *iterable, KvObject *value) KV_NOEXCEPT;

// ---- item interface helpers ----
KV_EXPORT void _KvDict_ReportUnhashableKey(KvObject *d, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int _KvDict_SetDefaultCore(KvObject *d, KvObject *key, KvObject *deflt, KvObject **result,
                                     int want_new_ref) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDict_SizeOf(KvDictObject *mp) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_Subscript(KvObject *d, KvObject *key) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_SubscriptKnownHash(KvObject *d, KvObject *key, Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT int _KvDict_StoreSubscript(KvObject *d, KvObject *key, KvObject *value) KV_NOEXCEPT;
/// d[key] = value for an exact dict of str keys (not yet empty) and an exact str key whose
/// hash is known, the stores that compare no keys by their methods: 1 when stored, `value`
/// (a reference taken over) in place and *old the value it replaced, a reference for the
/// caller to drop (null for a new entry); -1 with the error set and `value` released; 0 with
/// nothing changed in every other case, left to the general store. Watchers are told as by
/// any store.
KV_EXPORT int _KvDict_StoreStrKey(KvObject *d, KvObject *key, KvObject *value, KvObject **old) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_KeysAsList(KvObject *d) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_ValuesAsList(KvObject *d) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_ItemsAsList(KvObject *d) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_ReprEntries(KvObject *d) KV_NOEXCEPT;
KV_EXPORT int _KvDict_EqualEntries(KvObject *a, KvObject *b) KV_NOEXCEPT;

// ---- watchers and keys versions ----
KV_EXPORT void _KvDict_SendEvent(int watcher_bits, KvDict_WatchEvent event, KvDictObject *mp,
                                 KvObject *key, KvObject *value) KV_NOEXCEPT;
struct KvInterpreterState;
KV_EXPORT uint32_t _KvDictKeys_GetVersionForCurrentState(struct KvInterpreterState *interp,
                                                          KvDictKeysObject *keys) KV_NOEXCEPT;
KV_EXPORT uint32_t _KvDict_GetKeysVersionForCurrentState(struct KvInterpreterState *interp,
                                                          KvDictObject *mp) KV_NOEXCEPT;

// ---- inline values and managed dicts (instances of heap types) ----
KV_EXPORT KvDictKeysObject *_KvDictKeys_NewSharedForType(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvObject_PrepareInlineValues(KvObject *obj, KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_NewFromInlineValues(KvDictKeysObject *keys, KvSplitValues *values) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_BuildDictFromInlineValues(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_ManagedDictOrCreate(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int _KvObject_StoreInlineAttr(KvObject *obj, KvSplitValues *values, KvObject *name,
                                        KvObject *value) KV_NOEXCEPT;
/// 0: the inline record is invalid (use the managed dict); 1: *out is a new reference or null.
KV_EXPORT int _KvObject_LookupInlineAttr(KvObject *obj, KvObject *name, KvObject **out) KV_NOEXCEPT;
KV_EXPORT void _KvInlineValues_Clear(KvSplitValues *values) KV_NOEXCEPT;
KV_EXPORT int _KvObject_ReplaceManagedDict(KvObject *obj, KvObject *new_dict) KV_NOEXCEPT;
KV_EXPORT int _KvDict_UnlinkInlineValues(KvDictObject *mp, KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_DictAtPointerOrCreate(KvObject *obj, KvObject **dictptr) KV_NOEXCEPT;
KV_EXPORT int _KvObjectDict_SetItem(KvTypeObject *tp, KvObject *obj, KvObject **dictptr, KvObject *key,
                                    KvObject *value) KV_NOEXCEPT;

// ---- update, merge, copy ----
KV_EXPORT int _KvDict_MergeMapping(KvObject *d, KvObject *src, int mode, KvObject **dup) KV_NOEXCEPT;
KV_EXPORT int _KvDict_MergePairs(KvObject *d, KvObject *seq2, int override) KV_NOEXCEPT;
KV_EXPORT int _KvDict_UpdateFromArg(KvObject *d, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvDict_UpdateFromArgs(KvObject *d, KvObject *args, KvObject *kwds, const char *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_CopyCore(KvObject *d, int as_frozen) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_CopyAsDict(KvObject *d) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_CopyKeepKind(KvObject *d) KV_NOEXCEPT;
KV_EXPORT KvSplitValues *_KvSplitValues_Copy(KvSplitValues *values) KV_NOEXCEPT;

// ---- iterators and views ----
KV_EXPORT KvObject *_KvDictIter_New(KvObject *d, KvTypeObject *itertype) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_NewView(KvObject *d, KvTypeObject *viewtype) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDictView_ToSet(KvObject *v) KV_NOEXCEPT;
KV_EXPORT int _KvDictView_AllContainedIn(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDictView_And(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDictItems_SymmetricDifference(KvObject *a, KvObject *b) KV_NOEXCEPT;

KV_END_DECLS

namespace kv {

inline KvDictObject *asDict(KvObject *op) noexcept { return reinterpret_cast<KvDictObject *>(op); }

/// Dict-like: a dict (subclass flag), or frozendict or a subtype of it.
bool isDictLike(KvObject *op) noexcept;
inline bool isDict(KvObject *op) noexcept { return KvDict_Check(op); }

inline Kv_ssize_t dkSize(const KvDictKeysObject *k) noexcept { return Kv_ssize_t{1} << k->kt_log2size; }

inline KvDictGeneralEntry *dkGeneralEntries(KvDictKeysObject *k) noexcept {
    return reinterpret_cast<KvDictGeneralEntry *>(reinterpret_cast<char *>(k->kt_index) +
                                                  (size_t{1} << k->kt_log2indexbytes));
}
inline KvDictStrEntry *dkStrEntries(KvDictKeysObject *k) noexcept {
    return reinterpret_cast<KvDictStrEntry *>(reinterpret_cast<char *>(k->kt_index) +
                                              (size_t{1} << k->kt_log2indexbytes));
}

/// Bytes a keys table stands for in size reports and copies: the fixed record, the index
/// array and two thirds of the slots as entries (the usable ones). A shared table's owner
/// word in front of it is not counted.
inline size_t dictKeysSize(const KvDictKeysObject *k) noexcept {
    size_t esize = k->kt_kind == KEYS_GENERAL ? sizeof(KvDictGeneralEntry) : sizeof(KvDictStrEntry);
    return kDictKeysHeaderSize + (size_t{1} << k->kt_log2indexbytes) +
           esize * static_cast<size_t>((dkSize(k) << 1) / 3);
}

inline uint8_t *svOrder(KvSplitValues *v) noexcept {
    return reinterpret_cast<uint8_t *>(&v->sv_values[v->sv_capacity]);
}
inline size_t splitValuesSize(size_t capacity) noexcept {
    return kSplitValuesHeaderSize + capacity * sizeof(KvObject *) + ((capacity + 7) & ~size_t{7});
}

/// Inline values of an instance (types with INLINE_VALUES): at tp_basicsize.
inline KvSplitValues *inlineValues(KvObject *obj) noexcept {
    return reinterpret_cast<KvSplitValues *>(reinterpret_cast<char *>(obj) + KV_TYPE(obj)->tp_basicsize);
}

/// Sets up the inline-values header of a new instance whose shared keys are `shared` (may be
/// null): the capacity takes one usable entry from the keys, as every new instance does, so
/// the keys stop growing in step with it. Returns the capacity; the value slots are untouched.
KV_ALWAYS_INLINE size_t initInlineValuesHeader(KvObject *obj, KvDictKeysObject *shared) noexcept {
    size_t capacity = 0;
    if (shared) {
        if (shared->kt_usable > 1) shared->kt_usable--;
        capacity = static_cast<size_t>(shared->kt_usable + shared->kt_entrycount);
    }
    KvSplitValues *v = inlineValues(obj);
    v->sv_capacity = static_cast<uint8_t>(capacity);
    v->sv_size = 0;
    v->sv_embedded = 1;
    v->sv_valid = 1;
    return capacity;
}

/// The builtin of that name (new reference), or null with AttributeError naming it.
KvObject *builtinNamed(const char *name) noexcept;

}  // namespace kv

/* requested by mem */
/// Bytes of the inline-values area a new instance of an INLINE_VALUES type needs: with n the
/// capacity of the type's cached shared keys (usable plus used entries), n rounded up to a
/// multiple of 8, plus (n + 1) * 8. Never raises.
extern "C" KV_EXPORT size_t _KvObject_InlineValuesSize(KvTypeObject *type) KV_NOEXCEPT;

/// The record of the six dict iterator types.
typedef struct KvDictIterObject {
    KvObject ob_base;
    KvObject *iter_dict;             // null once exhausted
    Kv_ssize_t iter_expected_count;  // -1 after a size change was seen
    Kv_ssize_t iter_pos;
    KvObject *iter_pair;             // item iterators: the reused 2-tuple
    Kv_ssize_t iter_remaining;
} KvDictIterObject;

/// The record of the dict view types.
typedef struct KvDictViewObject {
    KvObject ob_base;
    KvObject *view_dict;
} KvDictViewObject;

KV_BEGIN_DECLS
// Slots of dict and frozendict that other dict-like types build on.
KV_EXPORT KvObject *_KvDict_TypeNewSlot(KvTypeObject *type, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT int _KvDict_InitSlot(KvObject *self, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_VectorcallSlot(KvObject *type, KvObject *const *args, size_t nargsf,
                                           KvObject *kwnames) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFrozenDict_TypeNewSlot(KvTypeObject *type, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFrozenDict_VectorcallSlot(KvObject *type, KvObject *const *args, size_t nargsf,
                                                 KvObject *kwnames) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_Or(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFrozenDict_Or(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_InplaceOr(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_END_DECLS

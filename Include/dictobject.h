/* Include/dictobject.h: dicts (ordered hash tables), their watchers, iterators and views. */
#ifndef KV_DICTOBJECT_H
#define KV_DICTOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

struct KvDictKeysObject;
struct KvSplitValues;

#ifndef Kv_LIMITED_INTERFACE
typedef struct KvDictObject {
    KvObject ob_base;
    Kv_ssize_t ma_count;                   /* live items */
    uint64_t ma_tagbits;                   /* bits 0-7: watcher bits */
    struct KvDictKeysObject *ma_keytable;  /* never null */
    struct KvSplitValues *ma_splitvalues;  /* non-null exactly when split */
} KvDictObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvDict_Type;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT_DATA(KvTypeObject) KvFrozenDict_Type;
#endif
KV_EXPORT_DATA(KvTypeObject) KvDictIterKey_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictIterValue_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictIterItem_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictRevIterKey_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictRevIterValue_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictRevIterItem_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictKeys_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictItems_Type;
KV_EXPORT_DATA(KvTypeObject) KvDictValues_Type;

#define KvDict_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_DICT_SUBCLASS)
#define KvDict_CheckExact(op) KV_IS_TYPE((op), &KvDict_Type)
#ifndef Kv_LIMITED_INTERFACE
#define KvDict_GET_SIZE(op) (((KvDictObject *)(op))->ma_count)

/* Watchers: called before the change is written. 0, or negative with an exception set. */
typedef enum {
    KvDict_EVENT_ADDED = 0,
    KvDict_EVENT_MODIFIED = 1,
    KvDict_EVENT_DELETED = 2,
    KvDict_EVENT_CLONED = 3,
    KvDict_EVENT_CLEARED = 4,
    KvDict_EVENT_DEALLOCATED = 5
} KvDict_WatchEvent;
typedef int (*KvDictWatcherFn)(KvDict_WatchEvent event, KvObject *dict, KvObject *key,
                               KvObject *new_value);
#endif

/* Construction. */
KV_EXPORT KvObject *KvDict_New(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvDict_NewPresized(Kv_ssize_t minused) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_FromItems(KvObject *const *keys, Kv_ssize_t keys_offset,
                                      KvObject *const *values, Kv_ssize_t values_offset,
                                      Kv_ssize_t length) KV_NOEXCEPT;
#endif

/* Lookups. Borrowed results unless the name says Ref. These may run Kavrel code
   (hash and equality of keys). */
KV_EXPORT KvObject *KvDict_GetItem(KvObject *d, KvObject *key) KV_NOEXCEPT;
KV_EXPORT KvObject *KvDict_GetItemWithError(KvObject *d, KvObject *key) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvDict_GetItemStringWithError(KvObject *d, const char *key) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_GetItem_KnownHash(KvObject *d, KvObject *key, Kv_hash_t hash) KV_NOEXCEPT;
#endif
/* 1 with a new reference in *result, 0 absent, -1 error; *result null unless 1. */
KV_EXPORT int KvDict_GetItemRef(KvObject *d, KvObject *key, KvObject **result) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvDict_GetItemRef_KnownHash(KvObject *d, KvObject *key, Kv_hash_t hash,
                                           KvObject **result) KV_NOEXCEPT;
KV_EXPORT int _KvDict_GetItemRef_KnownHash_LockHeld(KvObject *d, KvObject *key, Kv_hash_t hash,
                                                    KvObject **result) KV_NOEXCEPT;
KV_EXPORT int _KvDict_GetItemRefUnchecked(KvObject *d, KvObject *key, KvObject **result) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvDict_GetItemString(KvObject *d, const char *key) KV_NOEXCEPT;
KV_EXPORT int KvDict_GetItemStringRef(KvObject *d, const char *key, KvObject **result) KV_NOEXCEPT;
KV_EXPORT int KvDict_Contains(KvObject *d, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int KvDict_ContainsString(KvObject *d, const char *key) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvDict_ContainsKey(KvObject *d, KvObject *key) KV_NOEXCEPT;
#endif
KV_EXPORT Kv_ssize_t KvDict_Size(KvObject *d) KV_NOEXCEPT;
/* Walks items by an opaque position starting at 0; 1 with borrowed key and value, 0 at the end. */
KV_EXPORT int KvDict_Next(KvObject *d, Kv_ssize_t *pos, KvObject **key, KvObject **value) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvDict_NextEntry(KvObject *d, Kv_ssize_t *pos, KvObject **key, KvObject **value,
                                Kv_hash_t *hash) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDict_LookupIndex(KvObject *d, KvObject *key) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvDict_LookupIndexAndValue(KvObject *d, KvObject *key, KvObject **value) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _Kv_dict_lookup(KvObject *d, KvObject *key, Kv_hash_t hash, KvObject **value) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDict_FindBuiltinsOfGlobals(KvObject *globals) KV_NOEXCEPT;
#endif

/* Changes. New references to key and value are taken unless the name says Take2. */
KV_EXPORT int KvDict_SetItem(KvObject *d, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvDict_SetItemString(KvObject *d, const char *key, KvObject *value) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvDict_SetItem_KnownHash(KvObject *d, KvObject *key, KvObject *value, Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT int _KvDict_SetItem_KnownHash_LockHeld(KvObject *d, KvObject *key, KvObject *value,
                                                 Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT int _KvDict_SetItem_LockHeld(KvObject *d, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int _KvDict_SetItem_Take2(KvObject *d, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int _KvDict_SetItem_Take2_KnownHash(KvObject *d, KvObject *key, KvObject *value,
                                              Kv_hash_t hash) KV_NOEXCEPT;
#endif
KV_EXPORT int KvDict_DelItem(KvObject *d, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int KvDict_DelItemString(KvObject *d, const char *key) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvDict_DelItem_KnownHash(KvObject *d, KvObject *key, Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT int _KvDict_DelItem_KnownHash_LockHeld(KvObject *d, KvObject *key, Kv_hash_t hash) KV_NOEXCEPT;
KV_EXPORT int _KvDict_DelItemIf(KvObject *d, KvObject *key,
                                int (*predicate)(KvObject *value, void *arg), void *arg) KV_NOEXCEPT;
KV_EXPORT int _KvDict_ReplaceIfSame(KvObject *d, KvObject *key, KvObject *expected,
                                    KvObject *value) KV_NOEXCEPT;
#endif
KV_EXPORT void KvDict_Clear(KvObject *d) KV_NOEXCEPT;
/* 1 removed (value new in *result when result is given), 0 absent, -1 error. */
KV_EXPORT int KvDict_Pop(KvObject *d, KvObject *key, KvObject **result) KV_NOEXCEPT;
KV_EXPORT int KvDict_PopString(KvObject *d, const char *key, KvObject **result) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvDict_Pop(KvObject *d, KvObject *key, KvObject *deflt) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvDict_SetDefault(KvObject *d, KvObject *key, KvObject *deflt) KV_NOEXCEPT;
KV_EXPORT int KvDict_SetDefaultRef(KvObject *d, KvObject *key, KvObject *deflt, KvObject **result) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvDict_PopLastItem(KvObject *d) KV_NOEXCEPT;
#endif

/* Lists in iteration order. */
KV_EXPORT KvObject *KvDict_Keys(KvObject *d) KV_NOEXCEPT;
KV_EXPORT KvObject *KvDict_Values(KvObject *d) KV_NOEXCEPT;
KV_EXPORT KvObject *KvDict_Items(KvObject *d) KV_NOEXCEPT;

/* Update, merge, copy. Merges: 0, -1 with an exception; _KvDict_MergeUniq also -2
   with the first duplicate key (new reference) in *dup and no exception. */
KV_EXPORT int KvDict_Update(KvObject *d, KvObject *other) KV_NOEXCEPT;
KV_EXPORT int KvDict_Merge(KvObject *d, KvObject *other, int override) KV_NOEXCEPT;
KV_EXPORT int KvDict_MergeFromSeq2(KvObject *d, KvObject *seq2, int override) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvDict_MergeUniq(KvObject *d, KvObject *other, KvObject **dup) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvDict_Copy(KvObject *d) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Frozendicts: a new frozendict from a mapping or an iterable of pairs (an exact frozendict
   is returned itself; null gives an empty one). */
KV_EXPORT KvObject *KvFrozenDict_New(KvObject *iterable) KV_NOEXCEPT;
#define KvFrozenDict_CheckExact(op) KV_IS_TYPE((op), &KvFrozenDict_Type)

/* Watchers. */
KV_EXPORT int KvDict_AddWatcher(KvDictWatcherFn callback) KV_NOEXCEPT;
KV_EXPORT int KvDict_ClearWatcher(int watcher_id) KV_NOEXCEPT;
KV_EXPORT int KvDict_Watch(int watcher_id, KvObject *dict) KV_NOEXCEPT;
KV_EXPORT int KvDict_Unwatch(int watcher_id, KvObject *dict) KV_NOEXCEPT;

/* Managed dicts of instances. */
KV_EXPORT int KvObject_VisitManagedDict(KvObject *obj, KvVisitFn visit, void *arg) KV_NOEXCEPT;
KV_EXPORT void KvObject_ClearManagedDict(KvObject *obj) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvObject_GenericGetDict(KvObject *obj, void *context) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_DICTOBJECT_H */

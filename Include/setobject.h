/* Include/setobject.h: sets and frozensets. */
#ifndef KV_SETOBJECT_H
#define KV_SETOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
#define KV_SET_MINSIZE 8

/* Empty: key null and hash 0; deleted: the dummy marker and hash -1. */
typedef struct KvSetEntry {
    KvObject *key;
    Kv_hash_t hash;
} KvSetEntry;

/* The field order is read from another process: do not reorder. */
typedef struct KvSetObj {
    KvObject ob_base;
    Kv_ssize_t fill;
    Kv_ssize_t used;
    Kv_ssize_t mask;
    KvSetEntry *table;
    Kv_hash_t hash;
    Kv_ssize_t finger;
    KvSetEntry inline_table[KV_SET_MINSIZE];
    KvObject *weakref_list;
} KvSetObj;
#endif

KV_EXPORT_DATA(KvTypeObject) KvSet_Type;
KV_EXPORT_DATA(KvTypeObject) KvFrozenSet_Type;
KV_EXPORT_DATA(KvTypeObject) KvSetIter_Type;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT_DATA(KvObject *) _KvSet_Dummy;
#endif

#define KvFrozenSet_CheckExact(op) KV_IS_TYPE((op), &KvFrozenSet_Type)
#define KvSet_CheckExact(op) KV_IS_TYPE((op), &KvSet_Type)
KV_EXPORT int KvSet_Check(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvFrozenSet_Check(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvAnySet_Check(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvAnySet_CheckExact(KvObject *op) KV_NOEXCEPT;

/* Iterable may be null. New reference, or null with the error set. */
KV_EXPORT KvObject *KvSet_New(KvObject *iterable) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFrozenSet_New(KvObject *iterable) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvSet_Size(KvObject *anyset) KV_NOEXCEPT;
KV_EXPORT int KvSet_Clear(KvObject *set) KV_NOEXCEPT;
/* 1, 0, or -1. May run Kavrel code (hash and equality). */
KV_EXPORT int KvSet_Contains(KvObject *anyset, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int KvSet_Discard(KvObject *set, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int KvSet_Add(KvObject *anyset, KvObject *key) KV_NOEXCEPT;
KV_EXPORT KvObject *KvSet_Pop(KvObject *set) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvSet_Update(KvObject *set, KvObject *iterable) KV_NOEXCEPT;
/* Consumes key, also on failure. */
KV_EXPORT int _KvSet_AddTakeRef(KvObject *set, KvObject *key) KV_NOEXCEPT;
/* Retries an unhashable set key as a frozenset. */
KV_EXPORT int _KvSet_Contains(KvObject *anyset, KvObject *key) KV_NOEXCEPT;
/* Borrowed key (Ref: new reference); 1, or 0 at the end. */
KV_EXPORT int _KvSet_NextEntry(KvObject *anyset, Kv_ssize_t *pos, KvObject **key, Kv_hash_t *hash) KV_NOEXCEPT;
KV_EXPORT int _KvSet_NextEntryRef(KvObject *anyset, Kv_ssize_t *pos, KvObject **key, Kv_hash_t *hash) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_SETOBJECT_H */

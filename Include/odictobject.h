/* Include/odictobject.h: the ordered dict, a dict subclass that keeps its own order list
   of keys beside the table so that the order can change (move_to_end, popitem at either
   end) without touching the table. */
#ifndef KV_ODICTOBJECT_H
#define KV_ODICTOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "odictobject.h is not part of the limited interface"
#endif

#include "object.h"
#include "dictobject.h"

KV_BEGIN_DECLS

typedef struct KvOrderNode {
    KvObject *node_key;  /* owned */
    Kv_hash_t node_hash;
    struct KvOrderNode *node_next;
    struct KvOrderNode *node_prev;
} KvOrderNode;

typedef struct KvOrderedDict {
    KvDictObject od_dict;
    KvOrderNode *order_head;
    KvOrderNode *order_tail;
    /* Node of each entry slot of the table, addressed by entry index; rebuilt whenever
       order_index_keys or the slot count no longer match the current table. */
    KvOrderNode **order_index;
    Kv_ssize_t order_index_size;
    struct KvDictKeysObject *order_index_keys; /* compared only, never owned */
    uint64_t order_stamp;                      /* bumped at every change of the list */
    KvObject *order_attrs;
    KvObject *order_weakrefs;
} KvOrderedDict;

KV_EXPORT_DATA(KvTypeObject) KvODict_Type;
KV_EXPORT_DATA(KvTypeObject) KvODictIter_Type;
KV_EXPORT_DATA(KvTypeObject) KvODictKeys_Type;
KV_EXPORT_DATA(KvTypeObject) KvODictItems_Type;
KV_EXPORT_DATA(KvTypeObject) KvODictValues_Type;

#define KvODict_Check(op) (KV_IS_TYPE((op), &KvODict_Type) || KvType_IsSubtype(KV_TYPE(op), &KvODict_Type))
#define KvODict_CheckExact(op) KV_IS_TYPE((op), &KvODict_Type)

KV_EXPORT KvObject *KvODict_New(void) KV_NOEXCEPT;
/* 0, or -1 with an exception set; the order list follows the table. */
KV_EXPORT int KvODict_SetItem(KvObject *od, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvODict_DelItem(KvObject *od, KvObject *key) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_ODICTOBJECT_H */

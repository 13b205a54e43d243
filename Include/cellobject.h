/* Include/cellobject.h: cells, the boxes through which closures share a variable. */
#ifndef KV_CELLOBJECT_H
#define KV_CELLOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "cellobject.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

typedef struct KvCellObject {
    KvObject ob_base;
    KvObject *ob_ref; /* owned contents; null while the cell is empty */
} KvCellObject;

KV_EXPORT_DATA(KvTypeObject) KvCell_Type;

#define KvCell_Check(op) (KV_TYPE(op) == &KvCell_Type)

/* New cell holding a new reference to obj (null: empty), or null with MemoryError. */
KV_EXPORT KvObject *KvCell_New(KvObject *obj) KV_NOEXCEPT;
/* New reference to the contents; null with nothing pending for an empty cell. */
KV_EXPORT KvObject *KvCell_Get(KvObject *cell) KV_NOEXCEPT;
/* Replaces the contents (obj may be null); 0, or -1 for a non-cell. */
KV_EXPORT int KvCell_Set(KvObject *cell, KvObject *obj) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_CELLOBJECT_H */

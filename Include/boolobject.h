/* Include/boolobject.h: booleans. */
#ifndef KV_BOOLOBJECT_H
#define KV_BOOLOBJECT_H

#include "object.h"

/* Gives C code the boolean type, an exact-type test for it and a conversion from an integer. */
KV_BEGIN_DECLS

/* requested by native */
KV_EXPORT_DATA(KvTypeObject) KvBool_Type;
#define KvBool_Check(op) KV_IS_TYPE((op), &KvBool_Type)
KV_EXPORT KvObject *KvBool_FromLong(Kv_long v) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_BOOLOBJECT_H */

/* Include/rangeobject.h: range objects and their iterators. */
#ifndef KV_RANGEOBJECT_H
#define KV_RANGEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* start, stop, step and length are exact ints; step is never 0. */
typedef struct KvRangeObj {
    KvObject ob_base;
    KvObject *start;
    KvObject *stop;
    KvObject *step;
    KvObject *length;
} KvRangeObj;

/* The evaluation loop advances these three fields itself: next value, step, values left. */
typedef struct KvRangeIterObj {
    KvObject ob_base;
    int32_t start;
    int32_t step;
    int32_t len;
} KvRangeIterObj;

typedef struct KvLongRangeIterObj {
    KvObject ob_base;
    KvObject *start;
    KvObject *step;
    KvObject *len;
} KvLongRangeIterObj;
#endif

KV_EXPORT_DATA(KvTypeObject) KvRange_Type;
KV_EXPORT_DATA(KvTypeObject) KvRangeIter_Type;
KV_EXPORT_DATA(KvTypeObject) KvLongRangeIter_Type;
#define KvRange_Check(op) KV_IS_TYPE((op), &KvRange_Type)

KV_END_DECLS

#endif /* KV_RANGEOBJECT_H */

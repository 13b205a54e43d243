/* Include/sliceobject.h: slices and the Ellipsis singleton. */
#ifndef KV_SLICEOBJECT_H
#define KV_SLICEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* Immutable; the fields are never null in a finished slice (None stands for omitted). */
typedef struct KvSliceObj {
    KvObject ob_base;
    KvObject *start;
    KvObject *stop;
    KvObject *step;
} KvSliceObj;
#endif

KV_EXPORT_DATA(KvTypeObject) KvSlice_Type;
KV_EXPORT_DATA(KvTypeObject) KvEllipsis_Type;
#define KvSlice_Check(op) KV_IS_TYPE((op), &KvSlice_Type)

#ifndef Kv_LIMITED_INTERFACE
/* Consumes start, stop and step (non-null), also on failure. */
KV_EXPORT KvObject *_KvBuildSlice_ConsumeRefs(KvObject *start, KvObject *stop, KvObject *step) KV_NOEXCEPT;
#endif
/* Null arguments stand for None; nothing is consumed. */
KV_EXPORT KvObject *KvSlice_New(KvObject *start, KvObject *stop, KvObject *step) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvSlice_FromIndices(Kv_ssize_t start, Kv_ssize_t stop) KV_NOEXCEPT;
#endif
/* 0, or -1 with the error set. The step is never 0 and never -2^63 afterwards. */
KV_EXPORT int KvSlice_Unpack(KvObject *slice, Kv_ssize_t *start, Kv_ssize_t *stop, Kv_ssize_t *step) KV_NOEXCEPT;
/* The number of selected items; cannot fail. */
KV_EXPORT Kv_ssize_t KvSlice_AdjustIndices(Kv_ssize_t length, Kv_ssize_t *start, Kv_ssize_t *stop,
                                           Kv_ssize_t step) KV_NOEXCEPT;
KV_EXPORT int KvSlice_GetIndicesEx(KvObject *slice, Kv_ssize_t length, Kv_ssize_t *start, Kv_ssize_t *stop,
                                   Kv_ssize_t *step, Kv_ssize_t *slicelength) KV_NOEXCEPT;
KV_EXPORT int KvSlice_GetIndices(KvObject *slice, Kv_ssize_t length, Kv_ssize_t *start, Kv_ssize_t *stop,
                                 Kv_ssize_t *step) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Arbitrary-size form; on failure all three outputs are null. */
KV_EXPORT int _KvSlice_GetLongIndices(KvObject *slice, KvObject *length, KvObject **start, KvObject **stop,
                                      KvObject **step) KV_NOEXCEPT;

/* Subscript bounds: an int or an object with __index__, clamped to the 64-bit range.
   The first form leaves *pi alone for None. 1 on success, 0 with TypeError. */
KV_EXPORT int _KvEval_SliceIndex(KvObject *v, Kv_ssize_t *pi) KV_NOEXCEPT;
KV_EXPORT int _KvEval_SliceIndexNotNone(KvObject *v, Kv_ssize_t *pi) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_SLICEOBJECT_H */

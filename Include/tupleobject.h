/* Include/tupleobject.h: tuples, the immutable sequences of object references. */
#ifndef KV_TUPLEOBJECT_H
#define KV_TUPLEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* Allocated by the collector's allocator (a link record lies in front).
   Items are never null in a finished tuple; only KvTuple_New hands out nulls. */
typedef struct KvTupleObject {
    KvVarSizeObject ob_base;
    Kv_hash_t ob_cachedhash;   /* -1 until computed */
    KvObject *ob_elems[1];     /* ob_size items, each an owned reference */
} KvTupleObject;

/* Shared layout of the sequence iterators. */
typedef struct KvTupleIterObject {
    KvObject ob_base;
    Kv_ssize_t iter_index;
    KvTupleObject *iter_seq;   /* null once exhausted */
} KvTupleIterObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvTuple_Type;
KV_EXPORT_DATA(KvTypeObject) KvTupleIter_Type;

#define KvTuple_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_TUPLE_SUBCLASS)
#define KvTuple_CheckExact(op) KV_IS_TYPE((op), &KvTuple_Type)

#ifndef Kv_LIMITED_INTERFACE
/* Unchecked inline forms. SET_ITEM neither releases the old item nor checks the index. */
#define _KvTuple_CAST(op) ((KvTupleObject *)(op))
#define KvTuple_GET_SIZE(op) (_KvTuple_CAST(op)->ob_base.ob_size)
#define KvTuple_GET_ITEM(op, i) (_KvTuple_CAST(op)->ob_elems[(i)])
#define KvTuple_ITEMS(op) (_KvTuple_CAST(op)->ob_elems)
KV_INLINE void _KvTuple_SET_ITEM_impl(KvObject *op, Kv_ssize_t i, KvObject *v) {
    _KvTuple_CAST(op)->ob_elems[i] = v;
}
#define KvTuple_SET_ITEM(op, i, v) _KvTuple_SET_ITEM_impl(_KvObject_CAST(op), (i), _KvObject_CAST(v))
#endif

/* New tuple of n null items, tracked; the empty tuple for n = 0. Null with the error set. */
KV_EXPORT KvObject *KvTuple_New(Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvTuple_Size(KvObject *t) KV_NOEXCEPT;
/* Borrowed item, or null with IndexError / SystemError. */
KV_EXPORT KvObject *KvTuple_GetItem(KvObject *t, Kv_ssize_t i) KV_NOEXCEPT;
/* Steals v (also on failure). Only for a tuple whose reference count is 1. */
KV_EXPORT int KvTuple_SetItem(KvObject *t, Kv_ssize_t i, KvObject *v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvTuple_GetSlice(KvObject *t, Kv_ssize_t lo, Kv_ssize_t hi) KV_NOEXCEPT;
/* New references to the n variadic objects. */
KV_EXPORT KvObject *KvTuple_Pack(Kv_ssize_t n, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *KvTuple_FromArray(KvObject *const *items, Kv_ssize_t n) KV_NOEXCEPT;

/* Raw allocation: items undefined, not tracked, n >= 1. */
KV_EXPORT KvObject *_KvTuple_AllocRaw(Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTuple_FromPair(KvObject *a, KvObject *b) KV_NOEXCEPT;
/* Consumes a and b, also on failure. */
KV_EXPORT KvObject *_KvTuple_FromPairSteal(KvObject *a, KvObject *b) KV_NOEXCEPT;
/* Consumes the n references, also on failure. */
KV_EXPORT KvObject *_KvTuple_FromArraySteal(KvObject *const *items, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTuple_BinarySlice(KvObject *t, KvObject *start, KvObject *stop) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTuple_Concat(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvTuple_Repeat(KvObject *t, Kv_ssize_t n) KV_NOEXCEPT;
/* 0, or -1 with *pt set to null (the old tuple released). */
KV_EXPORT int _KvTuple_Resize(KvObject **pt, Kv_ssize_t n) KV_NOEXCEPT;
/* For an exact tuple whose items the caller took over: frees the shell only. */
KV_EXPORT void _KvStolenTuple_Free(KvObject *t) KV_NOEXCEPT;
KV_EXPORT int _KvTuple_TryFreeListPush(KvObject *t) KV_NOEXCEPT;
/* Re-arms a reused 2-tuple: cached hash reset, tracked again when untracked. */
KV_EXPORT void _KvTuple_Rearm(KvObject *t) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_TUPLEOBJECT_H */

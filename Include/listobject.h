/* Include/listobject.h: lists, the mutable sequences of object references. */
#ifndef KV_LISTOBJECT_H
#define KV_LISTOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* Collected (a link record lies in front). Items 0..ob_size-1 are owned references;
   the array comes from the memory domain so it can be reallocated in place. */
typedef struct KvListObject {
    KvVarSizeObject ob_base;
    KvObject **ob_elems;
    Kv_ssize_t ob_capacity;
} KvListObject;

typedef struct KvListIterObject {
    KvObject ob_base;
    Kv_ssize_t iter_index;     /* -1 once exhausted */
    KvListObject *iter_seq;    /* null once exhausted */
} KvListIterObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvList_Type;
KV_EXPORT_DATA(KvTypeObject) KvListIter_Type;
KV_EXPORT_DATA(KvTypeObject) KvListRevIter_Type;

#define KvList_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_LIST_SUBCLASS)
#define KvList_CheckExact(op) KV_IS_TYPE((op), &KvList_Type)

#ifndef Kv_LIMITED_INTERFACE
/* Unchecked inline forms. SET_ITEM neither releases the old item nor checks the index. */
#define _KvList_CAST(op) ((KvListObject *)(op))
#define KvList_GET_SIZE(op) (_KvList_CAST(op)->ob_base.ob_size)
#define KvList_GET_ITEM(op, i) (_KvList_CAST(op)->ob_elems[(i)])
KV_INLINE void _KvList_SET_ITEM_impl(KvObject *op, Kv_ssize_t i, KvObject *v) {
    _KvList_CAST(op)->ob_elems[i] = v;
}
#define KvList_SET_ITEM(op, i, v) _KvList_SET_ITEM_impl(_KvObject_CAST(op), (i), _KvObject_CAST(v))
#endif

/* New list of size items, all null until set; null with MemoryError. */
KV_EXPORT KvObject *KvList_New(Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvList_Size(KvObject *list) KV_NOEXCEPT;
/* Borrowed, or null with IndexError. */
KV_EXPORT KvObject *KvList_GetItem(KvObject *list, Kv_ssize_t index) KV_NOEXCEPT;
/* New reference, or null with TypeError / IndexError. */
KV_EXPORT KvObject *KvList_GetItemRef(KvObject *list, Kv_ssize_t index) KV_NOEXCEPT;
/* Steals item (also on failure); 0, or -1 with IndexError. */
KV_EXPORT int KvList_SetItem(KvObject *list, Kv_ssize_t index, KvObject *item) KV_NOEXCEPT;
KV_EXPORT int KvList_Insert(KvObject *list, Kv_ssize_t where, KvObject *item) KV_NOEXCEPT;
KV_EXPORT int KvList_Append(KvObject *list, KvObject *item) KV_NOEXCEPT;
KV_EXPORT KvObject *KvList_GetSlice(KvObject *list, Kv_ssize_t low, Kv_ssize_t high) KV_NOEXCEPT;
/* v null deletes the range. */
KV_EXPORT int KvList_SetSlice(KvObject *list, Kv_ssize_t low, Kv_ssize_t high, KvObject *v) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int KvList_Extend(KvObject *list, KvObject *iterable) KV_NOEXCEPT;
KV_EXPORT int KvList_Clear(KvObject *list) KV_NOEXCEPT;
#endif
/* May run Kavrel code (comparisons). */
KV_EXPORT int KvList_Sort(KvObject *list) KV_NOEXCEPT;
KV_EXPORT int KvList_Reverse(KvObject *list) KV_NOEXCEPT;
KV_EXPORT KvObject *KvList_AsTuple(KvObject *list) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Runtime entry points. */
KV_EXPORT KvObject *_KvList_NewReserved(Kv_ssize_t n) KV_NOEXCEPT;
/* New reference, or null without an exception when the index is out of range. */
KV_EXPORT KvObject *_KvList_GetItemRef(KvObject *list, Kv_ssize_t i) KV_NOEXCEPT;
KV_EXPORT int _KvList_InsertAt(KvObject *list, Kv_ssize_t where, KvObject *v) KV_NOEXCEPT;
/* Consumes v, also on failure. */
KV_EXPORT int _KvList_AppendTakeRefListResize(KvObject *list, KvObject *v) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvList_CopyRange(KvObject *list, Kv_ssize_t low, Kv_ssize_t high) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvList_BinarySlice(KvObject *list, KvObject *start, KvObject *stop) KV_NOEXCEPT;
/* list[start:stop] = v for an exact list, an exact list or tuple v and bounds that are None or
   exact ints, the cases that run no code: 1 when done, -1 with the error set, 0 (nothing done,
   no error) for any other case. */
KV_EXPORT int _KvList_StoreBinarySlice(KvObject *list, KvObject *start, KvObject *stop, KvObject *v) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvList_SliceSubscript(KvObject *list, KvObject *slice) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvList_Extend(KvObject *list, KvObject *iterable) KV_NOEXCEPT;
KV_EXPORT int _KvList_ExtendFromIterable(KvObject *list, KvObject *iterable) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvList_Concat(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvList_AsTupleAndClear(KvObject *list) KV_NOEXCEPT;
/* Tagged words (bit 0 set: not counted). Consumes nothing on failure. */
KV_EXPORT KvObject *_KvList_FromStackRefStealOnSuccess(const uintptr_t *refs, Kv_ssize_t n) KV_NOEXCEPT;
/* New reference to None, or null with the error set. May run Kavrel code. */
KV_EXPORT KvObject *_KvList_SortInPlace(KvObject *list, KvObject *key, int reverse) KV_NOEXCEPT;
KV_EXPORT KvItemIndexPair _KvList_VirtualIter(KvObject *list, Kv_ssize_t index) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_LISTOBJECT_H */

/* Include/memoryobject.h: memoryview and the managed buffer it shares with the views
   derived from it, so that an exporter sees one export however many views exist. */
#ifndef KV_MEMORYOBJECT_H
#define KV_MEMORYOBJECT_H

#include "object.h"
#include "kvbuffer.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
#define KV_MB_RELEASED 0x1
#define KV_MB_FREE_FORMAT 0x2

typedef struct KvManagedBufferObj {
    KvObject ob_base;
    int32_t mb_flags;
    Kv_ssize_t mb_exports;  /* registered memoryviews not yet released */
    KvBufferView mb_master; /* obj owns the exporter */
} KvManagedBufferObj;

#define KV_MV_RELEASED 0x01
#define KV_MV_C 0x02
#define KV_MV_FORTRAN 0x04
#define KV_MV_SCALAR 0x08
#define KV_MV_INDIRECT 0x10
#define KV_MV_RESTRICTED 0x20

typedef struct KvMemoryViewObj {
    KvVarSizeObject ob_base;   /* ob_size = 3 * ndim */
    KvManagedBufferObj *mv_mbuf;
    Kv_hash_t mv_hash;
    int32_t mv_flags;
    Kv_ssize_t mv_exports;
    KvBufferView mv_view;      /* obj borrowed: mv_mbuf holds the exporter */
    KvObject *mv_weakreflist;
    Kv_ssize_t mv_extents[1];  /* shape[ndim], strides[ndim], suboffsets[ndim] */
} KvMemoryViewObj;
#endif

KV_EXPORT_DATA(KvTypeObject) KvMemoryView_Type;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT_DATA(KvTypeObject) _KvManagedBuffer_Type;
KV_EXPORT_DATA(KvTypeObject) _KvMemoryIter_Type;
#endif

#define KvMemoryView_Check(op) KV_IS_TYPE((op), &KvMemoryView_Type)
#ifndef Kv_LIMITED_INTERFACE
#define KvMemoryView_GET_BUFFER(op) (&((KvMemoryViewObj *)(op))->mv_view)
#define KvMemoryView_GET_BASE(op) (((KvMemoryViewObj *)(op))->mv_view.obj)
#endif

/* New references, or null with the error set. */
KV_EXPORT KvObject *KvMemoryView_FromObject(KvObject *obj) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvMemoryView_ViewOfObject(KvObject *obj, int flags) KV_NOEXCEPT;
#endif
/* flags: KvBUF_READ or KvBUF_WRITE; the caller keeps the memory alive. */
KV_EXPORT KvObject *KvMemoryView_FromMemory(char *mem, Kv_ssize_t size, int flags) KV_NOEXCEPT;
/* Copies the record; its arrays and memory must outlive the memoryview. */
KV_EXPORT KvObject *KvMemoryView_FromBuffer(const KvBufferView *info) KV_NOEXCEPT;
/* buffertype KvBUF_READ or KvBUF_WRITE; order 'C', 'F' or 'A' (others: ValueError). */
KV_EXPORT KvObject *KvMemoryView_GetContiguous(KvObject *obj, int buffertype, char order) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvManagedBuffer_Alloc(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvManagedBuffer_FromObject(KvObject *exporter, int flags) KV_NOEXCEPT;
/* src null: the master view. */
KV_EXPORT KvObject *_KvManagedBuffer_NewView(KvObject *mbuf, const KvBufferView *src) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvManagedBuffer_NewIncompleteView(KvObject *mbuf, const KvBufferView *src, int ndim) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_MEMORYOBJECT_H */

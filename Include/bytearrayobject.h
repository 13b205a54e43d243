/* Include/bytearrayobject.h: the mutable byte string. Its storage is a bytes object that
   the bytearray alone references, so the contents can be handed out without a copy and an
   empty bytearray shares the immortal empty bytes object. */
#ifndef KV_BYTEARRAYOBJECT_H
#define KV_BYTEARRAYOBJECT_H

#include "object.h"
#include "typeobject.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* Invariants: ob_bufdata <= ob_first, (ob_first - ob_bufdata) + ob_size <= ob_bufsize,
   ob_first[ob_size] == 0, and nothing moves the storage while ob_viewcount > 0. */
typedef struct KvByteArrayObject {
    KvVarSizeObject ob_base;
    Kv_ssize_t ob_bufsize;   /* capacity: length of ob_backing */
    char *ob_bufdata;        /* first byte of ob_backing's data */
    char *ob_first;          /* first byte of the contents */
    Kv_ssize_t ob_viewcount; /* open exports and temporary holds */
    KvObject *ob_backing;    /* owned bytes object holding the storage */
} KvByteArrayObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvByteArray_Type;
KV_EXPORT_DATA(KvTypeObject) KvByteArrayIter_Type;

#define KvByteArray_Check(op) (KV_IS_TYPE((op), &KvByteArray_Type) || KvType_IsSubtype(KV_TYPE(op), &KvByteArray_Type))
#define KvByteArray_CheckExact(op) KV_IS_TYPE((op), &KvByteArray_Type)
#ifndef Kv_LIMITED_INTERFACE
#define KvByteArray_AS_STRING(op) (((KvByteArrayObject *)(op))->ob_first)
#define KvByteArray_GET_SIZE(op) (((KvVarSizeObject *)(op))->ob_size)
#endif

/* New references, or null with the error set. */
KV_EXPORT KvObject *KvByteArray_FromStringAndSize(const char *data, Kv_ssize_t size) KV_NOEXCEPT;
/* Calls the bytearray type with obj: may run Kavrel code. */
KV_EXPORT KvObject *KvByteArray_FromObject(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *KvByteArray_Concat(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvByteArray_Size(KvObject *self) KV_NOEXCEPT;
KV_EXPORT char *KvByteArray_AsString(KvObject *self) KV_NOEXCEPT;
/* 0, or -1 with the error set (contents unchanged). */
KV_EXPORT int KvByteArray_Resize(KvObject *self, Kv_ssize_t size) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvByteArray_ResizeCore(KvObject *self, Kv_ssize_t size) KV_NOEXCEPT;
/* Replaces bytes [lo, hi) by source's bytes (null deletes); copies first, so source may be self. */
KV_EXPORT int _KvByteArray_SetSlice(KvObject *self, Kv_ssize_t lo, Kv_ssize_t hi, KvObject *source) KV_NOEXCEPT;
/* Appends an iterable of ints or a bytes-like object; self unchanged on failure. May run Kavrel code. */
KV_EXPORT KvObject *_KvByteArray_Extend(KvObject *self, KvObject *iterable) KV_NOEXCEPT;
/* Makes bytes, whose only reference the caller gives up, the storage of a new bytearray
   (no copy when bytes is exact, unshared and unhashed). */
KV_EXPORT KvObject *_KvByteArray_FromBytesSteal(KvObject *bytes) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_BYTEARRAYOBJECT_H */

/* Include/bytesobject.h: the immutable byte string and the bytes writer. */
#ifndef KV_BYTESOBJECT_H
#define KV_BYTESOBJECT_H

#include "object.h"

/* Gives C code the immutable byte string and a writer for results whose length is not known at the
   start. A bytes object keeps its data inline behind the header, so resizing can move the whole
   object; that is why the resize functions take a KvObject **. A writer is created, filled or
   grown, and then ended by one of the Finish functions or by KvBytesWriter_Discard. */
KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* ob_sval holds ob_size bytes followed by a NUL. */
typedef struct KvBytesObject {
    KvVarSizeObject ob_base;
    /* The hash depends on the contents, so the bytes must not change once this is filled in. */
    Kv_hash_t ob_cachedhash; /* -1 while not computed */
    /* The declared length of 1 already covers the NUL: 5 bytes of data need
       offsetof(KvBytesObject, ob_sval) + 6 bytes. */
    char ob_sval[1];
} KvBytesObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvBytes_Type;
KV_EXPORT_DATA(KvTypeObject) KvBytesIter_Type;
/* Accepts subclasses through a type flag, while KvBytes_CheckExact accepts only bytes itself. */
#define KvBytes_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_BYTES_SUBCLASS)
#define KvBytes_CheckExact(op) KV_IS_TYPE((op), &KvBytes_Type)
#ifndef Kv_LIMITED_INTERFACE
/* A bare cast with no type check, so op must already be known to be bytes. */
#define KvBytes_AS_STRING(op) (((KvBytesObject *)(op))->ob_sval)
#define KvBytes_GET_SIZE(op) (((KvVarSizeObject *)(op))->ob_size)
#endif

KV_EXPORT KvObject *KvBytes_FromStringAndSize(const char *data, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT KvObject *KvBytes_FromString(const char *str) KV_NOEXCEPT;
KV_EXPORT KvObject *KvBytes_FromObject(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvBytes_Size(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT char *KvBytes_AsString(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int KvBytes_AsStringAndSize(KvObject *obj, char **data, Kv_ssize_t *len) KV_NOEXCEPT;
KV_EXPORT void KvBytes_Concat(KvObject **pv, KvObject *w) KV_NOEXCEPT;
KV_EXPORT void KvBytes_ConcatAndDel(KvObject **pv, KvObject *w) KV_NOEXCEPT;
KV_EXPORT KvObject *KvBytes_Repr(KvObject *op, int smartquotes) KV_NOEXCEPT;
KV_EXPORT KvObject *KvBytes_Join(KvObject *sep, KvObject *iterable) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Internal services used across the runtime. */
KV_EXPORT KvObject *_KvBytes_AllocRaw(size_t size) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_CopyFromData(const void *data, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT void _KvBytes_InitHeader(KvObject *op, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT int _KvBytes_Resize(KvObject **pv, Kv_ssize_t newsize) KV_NOEXCEPT;
KV_EXPORT int _KvBytes_ResizeKeepOnError(KvObject **pv, Kv_ssize_t newsize) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_Repeat(KvObject *a, Kv_ssize_t count) KV_NOEXCEPT;
KV_EXPORT void _KvBytes_RepeatBuffer(char *dest, Kv_ssize_t len_dest, const char *src, Kv_ssize_t len_src) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_ConcatBuffers(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_ReprBuffer(const char *data, Kv_ssize_t size, int smartquotes,
                                        const char *type_name) KV_NOEXCEPT;

/* Bytes writer: build a bytes result of open size. */
typedef struct KvBytesWriter KvBytesWriter;
KV_EXPORT KvBytesWriter *KvBytesWriter_Create(Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT KvBytesWriter *_KvBytesWriter_CreateByteArray(Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT void KvBytesWriter_Discard(KvBytesWriter *writer) KV_NOEXCEPT;
KV_EXPORT KvObject *KvBytesWriter_Finish(KvBytesWriter *writer) KV_NOEXCEPT;
KV_EXPORT KvObject *KvBytesWriter_FinishWithSize(KvBytesWriter *writer, Kv_ssize_t size) KV_NOEXCEPT;
/* buf points one past the last byte written: with data at p and buf at p + 12, the result has 12
   bytes. */
KV_EXPORT KvObject *KvBytesWriter_FinishWithPointer(KvBytesWriter *writer, void *buf) KV_NOEXCEPT;
KV_EXPORT void *KvBytesWriter_GetData(KvBytesWriter *writer) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvBytesWriter_GetSize(KvBytesWriter *writer) KV_NOEXCEPT;
KV_EXPORT int KvBytesWriter_Resize(KvBytesWriter *writer, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT int KvBytesWriter_Grow(KvBytesWriter *writer, Kv_ssize_t size) KV_NOEXCEPT;
/* Growth can move the storage, so carry on from the returned pointer and drop buf. */
KV_EXPORT void *KvBytesWriter_GrowAndUpdatePointer(KvBytesWriter *writer, Kv_ssize_t size, void *buf) KV_NOEXCEPT;
KV_EXPORT int KvBytesWriter_WriteBytes(KvBytesWriter *writer, const void *bytes, Kv_ssize_t size) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_BYTESOBJECT_H */

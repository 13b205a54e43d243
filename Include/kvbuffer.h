/* Include/kvbuffer.h: the buffer record and the buffer protocol. A view is filled by the
   exporter's bf_getbuffer and released exactly once by KvBuffer_Release. */
#ifndef KV_KVBUFFER_H
#define KV_KVBUFFER_H

#include "object.h"

KV_BEGIN_DECLS

struct KvInterpreterState;

typedef struct KvBufferView {
    void *data;                 /* first element */
    KvObject *obj;              /* the exporter (owned); null once released */
    Kv_ssize_t byte_len;        /* total bytes */
    Kv_ssize_t itemsize;
    int32_t readonly;
    int32_t ndim;
    char *format;               /* struct-module notation; null means "B" */
    Kv_ssize_t *shape;          /* ndim extents, or null */
    Kv_ssize_t *strides;        /* ndim byte steps, or null (row-major contiguous) */
    Kv_ssize_t *suboffsets;     /* ndim values, or null; >= 0 means follow a pointer */
    void *private_slot;         /* the exporter's own */
} KvBufferView;

/* Request flags. */
#define KvBUF_SIMPLE 0
#define KvBUF_WRITABLE 0x0001
#define KvBUF_FORMAT 0x0004
#define KvBUF_ND 0x0008
#define KvBUF_STRIDES (0x0010 | KvBUF_ND)
#define KvBUF_C_CONTIGUOUS (0x0020 | KvBUF_STRIDES)
#define KvBUF_F_CONTIGUOUS (0x0040 | KvBUF_STRIDES)
#define KvBUF_ANY_CONTIGUOUS (0x0080 | KvBUF_STRIDES)
#define KvBUF_INDIRECT (0x0100 | KvBUF_STRIDES)
#define KvBUF_CONTIG (KvBUF_ND | KvBUF_WRITABLE)
#define KvBUF_CONTIG_RO (KvBUF_ND)
#define KvBUF_STRIDED (KvBUF_STRIDES | KvBUF_WRITABLE)
#define KvBUF_STRIDED_RO (KvBUF_STRIDES)
#define KvBUF_RECORDS (KvBUF_STRIDES | KvBUF_WRITABLE | KvBUF_FORMAT)
#define KvBUF_RECORDS_RO (KvBUF_STRIDES | KvBUF_FORMAT)
#define KvBUF_FULL (KvBUF_INDIRECT | KvBUF_WRITABLE | KvBUF_FORMAT)
#define KvBUF_FULL_RO (KvBUF_INDIRECT | KvBUF_FORMAT)
/* Direction flags of memory views over raw memory; never request flags. */
#define KvBUF_READ 0x100
#define KvBUF_WRITE 0x200

KV_EXPORT int KvObject_CheckBuffer(KvObject *obj) KV_NOEXCEPT;
/* 0, or -1 with the error set and the view untouched. */
KV_EXPORT int KvObject_GetBuffer(KvObject *obj, KvBufferView *view, int flags) KV_NOEXCEPT;
/* Harmless on a released view. */
KV_EXPORT void KvBuffer_Release(KvBufferView *view) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Releases in the exporter's interpreter (queued when that is not the current one).
   0, or -1 with the error set when the release could not be queued. */
KV_EXPORT int _KvBuffer_ReleaseInInterpreter(struct KvInterpreterState *interp,
                                             KvBufferView *view) KV_NOEXCEPT;
/* The same, then frees the record with the raw allocator. */
KV_EXPORT int _KvBuffer_ReleaseInInterpreterAndRawFree(struct KvInterpreterState *interp,
                                                       KvBufferView *view) KV_NOEXCEPT;
KV_EXPORT int _KvBuffer_ReleasePending(void *view) KV_NOEXCEPT;
#endif
KV_EXPORT int KvBuffer_FillInfo(KvBufferView *view, KvObject *exporter, void *buf, Kv_ssize_t len,
                                int readonly, int flags) KV_NOEXCEPT;
KV_EXPORT int KvBuffer_IsContiguous(const KvBufferView *view, char order) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvBuffer_IsRowMajor(const KvBufferView *view) KV_NOEXCEPT;
KV_EXPORT int _KvBuffer_IsColumnMajor(const KvBufferView *view) KV_NOEXCEPT;
#endif
KV_EXPORT void *KvBuffer_GetPointer(const KvBufferView *view, const Kv_ssize_t *indices) KV_NOEXCEPT;
KV_EXPORT void KvBuffer_FillContiguousStrides(int ndim, Kv_ssize_t *shape, Kv_ssize_t *strides,
                                              int itemsize, char order) KV_NOEXCEPT;
KV_EXPORT int KvBuffer_FromContiguous(const KvBufferView *view, const void *buf, Kv_ssize_t len,
                                      char order) KV_NOEXCEPT;
KV_EXPORT int KvBuffer_ToContiguous(void *buf, const KvBufferView *view, Kv_ssize_t len,
                                    char order) KV_NOEXCEPT;
KV_EXPORT int KvObject_CopyData(KvObject *dest, KvObject *src) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT void _KvBuffer_NextIndexRowMajor(int ndim, Kv_ssize_t *index,
                                           const Kv_ssize_t *shape) KV_NOEXCEPT;
KV_EXPORT void _KvBuffer_NextIndexColumnMajor(int ndim, Kv_ssize_t *index,
                                              const Kv_ssize_t *shape) KV_NOEXCEPT;
#endif
/* Item size of a struct format, or -1 with the error set. */
KV_EXPORT Kv_ssize_t KvBuffer_SizeFromFormat(const char *format) KV_NOEXCEPT;
KV_EXPORT int KvObject_CheckReadBuffer(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int KvObject_AsCharBuffer(KvObject *obj, const char **buffer,
                                    Kv_ssize_t *buffer_len) KV_NOEXCEPT;
KV_EXPORT int KvObject_AsReadBuffer(KvObject *obj, const void **buffer,
                                    Kv_ssize_t *buffer_len) KV_NOEXCEPT;
KV_EXPORT int KvObject_AsWriteBuffer(KvObject *obj, void **buffer,
                                     Kv_ssize_t *buffer_len) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_KVBUFFER_H */

/* Include/picklebufobject.h: the pickle buffer, which holds one view of another object so
   that large byte data can travel out of band. */
#ifndef KV_PICKLEBUFOBJECT_H
#define KV_PICKLEBUFOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "picklebufobject.h is not part of the limited interface"
#endif

#include "object.h"
#include "kvbuffer.h"

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvTypeObject) KvPickleBuffer_Type;

#define KvPickleBuffer_Check(op) KV_IS_TYPE((op), &KvPickleBuffer_Type)

/* New reference, or null with the error set. */
KV_EXPORT KvObject *KvPickleBuffer_FromObject(KvObject *obj) KV_NOEXCEPT;
/* Borrowed; valid while the pickle buffer lives and is not released. */
KV_EXPORT const KvBufferView *KvPickleBuffer_GetBuffer(KvObject *obj) KV_NOEXCEPT;
/* 0, or -1 with TypeError for another type; releasing twice is harmless. */
KV_EXPORT int KvPickleBuffer_Release(KvObject *obj) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_PICKLEBUFOBJECT_H */

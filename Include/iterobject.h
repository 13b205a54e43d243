/* Include/iterobject.h: iterators not tied to one container. */
#ifndef KV_ITEROBJECT_H
#define KV_ITEROBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvTypeObject) KvSeqIter_Type;
KV_EXPORT_DATA(KvTypeObject) KvCallIter_Type;
KV_EXPORT_DATA(KvTypeObject) KvEnum_Type;
KV_EXPORT_DATA(KvTypeObject) KvReversed_Type;

/* An iterator over seq[0], seq[1], ... until IndexError or StopIteration. */
KV_EXPORT KvObject *KvSeqIter_New(KvObject *seq) KV_NOEXCEPT;
/* Calls callable until it returns a value equal to stop_value (may be null). */
KV_EXPORT KvObject *KvCallIter_New(KvObject *callable, KvObject *stop_value) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* stop_exc null means StopIteration. */
KV_EXPORT KvObject *_KvCallIter_NewWithStop(KvObject *callable, KvObject *stop_value, KvObject *stop_exc) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_ITEROBJECT_H */

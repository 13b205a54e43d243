/* Include/classobject.h: bound methods and instance methods. */
#ifndef KV_CLASSOBJECT_H
#define KV_CLASSOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "classobject.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

typedef struct KvMethodObject {
    KvObject ob_base;
    KvObject *im_func;        /* owned callable */
    KvObject *im_self;        /* owned, never null */
    KvObject *im_weakreflist; /* weak-reference list head */
    KvVectorcallFn vectorcall;
} KvMethodObject;

typedef struct KvInstanceMethodObject {
    KvObject ob_base;
    KvObject *func; /* owned */
} KvInstanceMethodObject;

KV_EXPORT_DATA(KvTypeObject) KvMethod_Type;
KV_EXPORT_DATA(KvTypeObject) KvInstanceMethod_Type;

#define KvMethod_Check(op) (KV_TYPE(op) == &KvMethod_Type)
#define KvInstanceMethod_Check(op) (KV_TYPE(op) == &KvInstanceMethod_Type)

/* New bound method calling func with self first, or null (a null self is a bad call). */
KV_EXPORT KvObject *KvMethod_New(KvObject *func, KvObject *self) KV_NOEXCEPT;
/* Borrowed fields of an exact bound method; null with SystemError otherwise. */
KV_EXPORT KvObject *KvMethod_Function(KvObject *method) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMethod_Self(KvObject *method) KV_NOEXCEPT;
KV_EXPORT KvObject *KvInstanceMethod_New(KvObject *func) KV_NOEXCEPT;
KV_EXPORT KvObject *KvInstanceMethod_Function(KvObject *im) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_CLASSOBJECT_H */

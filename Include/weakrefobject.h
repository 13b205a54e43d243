/* Include/weakrefobject.h: weak references and proxies. */
#ifndef KV_WEAKREFOBJECT_H
#define KV_WEAKREFOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* Shared by the reference type and both proxy types. ref_object is None once cleared. */
typedef struct KvWeakReference {
    KvObject ob_base;
    KvObject *ref_object;
    KvObject *ref_callback;
    Kv_hash_t ref_hash;
    struct KvWeakReference *ref_prev;
    struct KvWeakReference *ref_next;
    KvVectorcallFn ref_vectorcall;
} KvWeakReference;
#endif

KV_EXPORT_DATA(KvTypeObject) _KvWeakref_RefType;
KV_EXPORT_DATA(KvTypeObject) _KvWeakref_ProxyType;
KV_EXPORT_DATA(KvTypeObject) _KvWeakref_CallableProxyType;

KV_EXPORT KvObject *KvWeakref_NewRef(KvObject *object, KvObject *callback) KV_NOEXCEPT;
KV_EXPORT KvObject *KvWeakref_NewProxy(KvObject *object, KvObject *callback) KV_NOEXCEPT;
/* 1 with a new reference to a live referent, 0 with null when dead, -1 on error. */
KV_EXPORT int KvWeakref_GetRef(KvObject *ref, KvObject **pobj) KV_NOEXCEPT;
/* Borrowed referent, or None when dead. */
KV_EXPORT KvObject *KvWeakref_GetObject(KvObject *ref) KV_NOEXCEPT;
KV_EXPORT int KvWeakref_IsDead(KvObject *ref) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvWeakref_IsDead(KvObject *ref) KV_NOEXCEPT;
KV_EXPORT void _KvWeakref_ClearRef(KvWeakReference *ref) KV_NOEXCEPT;
KV_EXPORT void KvUnstable_Object_ClearWeakRefsNoCallbacks(KvObject *object) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvWeakref_CreateOfType(KvTypeObject *type, KvObject *object, KvObject *callback) KV_NOEXCEPT;
KV_EXPORT int _KvWeakref_IsRef(KvObject *object) KV_NOEXCEPT;
KV_EXPORT void _KvWeakref_ClearAllNoCallbacks(KvObject *object) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_WEAKREFOBJECT_H */

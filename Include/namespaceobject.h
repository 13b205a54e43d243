/* Include/namespaceobject.h: the simple namespace and sentinel types. */
#ifndef KV_NAMESPACEOBJECT_H
#define KV_NAMESPACEOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "namespaceobject.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

/* Attributes live in ns_dict (never null once created). */
typedef struct KvNamespaceObject {
    KvObject ob_base;
    KvObject *ns_dict;
} KvNamespaceObject;

/* name and module are text (module may be None); repr is text or null. */
typedef struct KvSentinelObject {
    KvObject ob_base;
    KvObject *name;
    KvObject *module;
    KvObject *repr;
} KvSentinelObject;

KV_EXPORT_DATA(KvTypeObject) _KvNamespace_Type;
KV_EXPORT_DATA(KvTypeObject) KvSentinel_Type;

/// New namespace whose dict is a fresh copy of kwds (may be null); null on failure.
KV_EXPORT KvObject *_KvNamespace_New(KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT int _KvNamespace_Check(KvObject *op) KV_NOEXCEPT;
/// New namespace of ns's type with ns's attributes and then the changes. May run Kavrel code.
KV_EXPORT KvObject *_KvNamespace_Copy(KvObject *ns, KvObject *changes) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNamespace_TypeNew(KvTypeObject *type, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT int _KvNamespace_Init(KvObject *self, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT void _KvNamespace_Dealloc(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNamespace_Repr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT int _KvNamespace_Traverse(KvObject *self, KvVisitFn visit, void *arg) KV_NOEXCEPT;
KV_EXPORT int _KvNamespace_Clear(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNamespace_RichCompare(KvObject *a, KvObject *b, int op) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNamespace_Reduce(KvObject *self, KvObject *unused) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvNamespace_Replace(KvObject *self, KvObject *args, KvObject *kwargs) KV_NOEXCEPT;

/// New sentinel; module_name null gives a module of None. Null on failure.
KV_EXPORT KvObject *KvSentinel_New(const char *name, const char *module_name, const char *repr) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSentinel_TypeNew(KvTypeObject *type, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
/// name: text; module: text or None; repr: text or null.
KV_EXPORT KvObject *_KvSentinel_Create(KvTypeObject *type, KvObject *name, KvObject *module,
                                       KvObject *repr) KV_NOEXCEPT;
KV_EXPORT void _KvSentinel_Dealloc(KvObject *self) KV_NOEXCEPT;
KV_EXPORT int _KvSentinel_Traverse(KvObject *self, KvVisitFn visit, void *arg) KV_NOEXCEPT;
KV_EXPORT int _KvSentinel_Clear(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSentinel_Repr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSentinel_Copy(KvObject *self, KvObject *unused) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSentinel_DeepCopy(KvObject *self, KvObject *memo) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSentinel_Reduce(KvObject *self, KvObject *unused) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_NAMESPACEOBJECT_H */

/* Include/superobject.h: super, attribute lookup along an MRO starting after a class. */
#ifndef KV_SUPEROBJECT_H
#define KV_SUPEROBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "superobject.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

typedef struct KvSuperObject {
    KvObject ob_base;
    KvTypeObject *su_thisclass;  /* owned; the lookup starts after it */
    KvObject *su_self;           /* owned bound object, null when unbound */
    KvTypeObject *su_self_class; /* owned class whose MRO is searched, null when unbound */
} KvSuperObject;

KV_EXPORT_DATA(KvTypeObject) KvSuper_Type;

/* super(type, obj).name without a super object; *method (when given) is set to 1 when an
   unbound method descriptor is returned for the caller to call with obj. May run Kavrel code. */
KV_EXPORT KvObject *_KvSuper_Lookup(KvTypeObject *type, KvObject *obj, KvObject *name, int *method) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSuper_Vectorcall(KvObject *type, KvObject *const *args, size_t nargsf,
                                        KvObject *kwnames) KV_NOEXCEPT;
KV_EXPORT int _KvSuper_Init(KvObject *self, KvObject *args, KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT int _KvSuper_InitCore(KvSuperObject *su, KvTypeObject *type, KvObject *obj) KV_NOEXCEPT;
/* The zero-argument form: class and first argument of the running frame (new references).
   Defined with the evaluation frames. */
KV_EXPORT int _KvSuper_FromFrame(void *frame, KvTypeObject **type, KvObject **obj) KV_NOEXCEPT;
KV_EXPORT KvTypeObject *_KvSuper_Check(KvTypeObject *type, KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSuper_FindInMro(KvTypeObject *thisclass, KvTypeObject *search, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSuper_LookupCore(KvSuperObject *su, KvTypeObject *thisclass, KvObject *obj,
                                        KvTypeObject *search, KvObject *name, int *method) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSuper_GetAttr(KvObject *self, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSuper_DescrGet(KvObject *self, KvObject *obj, KvObject *owner) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSuper_Repr(KvObject *self) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_SUPEROBJECT_H */

/* Include/descrobject.h: descriptor objects, mapping proxies and method wrappers. */
#ifndef KV_DESCROBJECT_H
#define KV_DESCROBJECT_H

#include "object.h"
#include "methodobject.h"
#include "structmember.h"

KV_BEGIN_DECLS

struct KvSlotDef;

#ifndef Kv_LIMITED_INTERFACE
/* Fields every descriptor starts with. */
typedef struct KvDescrObject {
    KvObject ob_base;
    KvTypeObject *d_type;      /* owned: the defining type (__objclass__) */
    KvObject *d_name;          /* owned interned str (__name__) */
    KvObject *d_qualname;      /* owned str, null until first asked */
} KvDescrObject;

typedef struct KvMethodDescrObject {
    KvDescrObject d_common;
    KvMethodEntry *d_method;   /* not owned */
    KvVectorcallFn vectorcall;
} KvMethodDescrObject;

typedef struct KvMemberDescrObject {
    KvDescrObject d_common;
    KvMemberEntry *d_member;   /* not owned */
} KvMemberDescrObject;

typedef struct KvGetSetDescrObject {
    KvDescrObject d_common;
    KvGetSetEntry *d_getset;   /* not owned */
} KvGetSetDescrObject;

typedef struct KvWrapperDescrObject {
    KvDescrObject d_common;
    struct KvSlotDef *d_base;  /* not owned: the slot-table row */
    void *d_wrapped;           /* the wrapped slot function */
} KvWrapperDescrObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvMethodDescr_Type;
KV_EXPORT_DATA(KvTypeObject) KvClassMethodDescr_Type;
KV_EXPORT_DATA(KvTypeObject) KvMemberDescr_Type;
KV_EXPORT_DATA(KvTypeObject) KvGetSetDescr_Type;
KV_EXPORT_DATA(KvTypeObject) KvWrapperDescr_Type;

/// New descriptor, or null with the error set (bad call flags: SystemError).
KV_EXPORT KvObject *KvDescr_NewMethod(KvTypeObject *type, KvMethodEntry *method) KV_NOEXCEPT;
KV_EXPORT KvObject *KvDescr_NewClassMethod(KvTypeObject *type, KvMethodEntry *method) KV_NOEXCEPT;
KV_EXPORT KvObject *KvDescr_NewMember(KvTypeObject *type, KvMemberEntry *member) KV_NOEXCEPT;
KV_EXPORT KvObject *KvDescr_NewGetSet(KvTypeObject *type, KvGetSetEntry *getset) KV_NOEXCEPT;
KV_EXPORT KvObject *KvDescr_NewWrapper(KvTypeObject *type, struct KvSlotDef *base,
                                       void *wrapped) KV_NOEXCEPT;
/// 1 when the descriptor's type has a set slot, else 0.
KV_EXPORT int KvDescr_IsData(KvObject *descr) KV_NOEXCEPT;

KV_END_DECLS


/* slots */
KV_BEGIN_DECLS
KV_EXPORT_DATA(KvTypeObject) KvDictProxy_Type;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT_DATA(KvTypeObject) _KvMethodWrapper_Type;
#endif
/// New read-only proxy of a mapping (not a list or tuple), or null with TypeError.
KV_EXPORT KvObject *KvDictProxy_New(KvObject *mapping) KV_NOEXCEPT;
/// New method-wrapper binding a wrapper descriptor to self, or null with the error set.
KV_EXPORT KvObject *KvWrapper_New(KvObject *descr, KvObject *self) KV_NOEXCEPT;
KV_END_DECLS

/* property */
KV_BEGIN_DECLS
KV_EXPORT_DATA(KvTypeObject) KvProperty_Type;
KV_END_DECLS
#endif /* KV_DESCROBJECT_H */

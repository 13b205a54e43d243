/* Include/funcobject.h: wrappers that change how a callable stored in a class binds. */
#ifndef KV_FUNCOBJECT_H
#define KV_FUNCOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

/* classmethod and staticmethod share this layout. */
typedef struct KvCallableWrapperObject {
    KvObject ob_base;
    KvObject *cm_callable; /* owned; any object is accepted */
    KvObject *cm_dict;     /* owned instance dict, or null until first needed */
} KvCallableWrapperObject;

KV_EXPORT_DATA(KvTypeObject) KvClassMethod_Type;
KV_EXPORT_DATA(KvTypeObject) KvStaticMethod_Type;

/* New wrapper of the exact type around callable (identity attributes copied), or null. */
KV_EXPORT KvObject *KvClassMethod_New(KvObject *callable) KV_NOEXCEPT;
KV_EXPORT KvObject *KvStaticMethod_New(KvObject *callable) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_FUNCOBJECT_H */

/* Include/genericaliasobject.h: parameterised generic types (types.GenericAlias), the objects
   that subscripting a generic class such as list[int] makes. Extension types offer the same
   subscription by listing Kv_GenericAlias as their one-argument class method
   "__class_getitem__". */
#ifndef KV_GENERICALIASOBJECT_H
#define KV_GENERICALIASOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvTypeObject) Kv_GenericAliasType;

/* A new alias standing for origin[args] (an args that is not a tuple is taken as a tuple of
   that one item). Null with the error set. */
KV_EXPORT KvObject *Kv_GenericAlias(KvObject *origin, KvObject *args) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_GENERICALIASOBJECT_H */

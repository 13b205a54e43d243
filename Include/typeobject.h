/* Include/typeobject.h: type objects: readiness, lookup, specs, slots and accessors. */
#ifndef KV_TYPEOBJECT_H
#define KV_TYPEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_TYPEOBJECT_H */

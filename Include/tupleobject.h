/* Include/tupleobject.h: tuples. */
#ifndef KV_TUPLEOBJECT_H
#define KV_TUPLEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_TUPLEOBJECT_H */

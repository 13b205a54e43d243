/* Include/floatobject.h: floats. */
#ifndef KV_FLOATOBJECT_H
#define KV_FLOATOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_FLOATOBJECT_H */

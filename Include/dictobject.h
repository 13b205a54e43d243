/* Include/dictobject.h: dicts. */
#ifndef KV_DICTOBJECT_H
#define KV_DICTOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_DICTOBJECT_H */

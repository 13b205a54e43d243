/* Include/listobject.h: lists. */
#ifndef KV_LISTOBJECT_H
#define KV_LISTOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_LISTOBJECT_H */

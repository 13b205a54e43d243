/* Include/boolobject.h: booleans. */
#ifndef KV_BOOLOBJECT_H
#define KV_BOOLOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_BOOLOBJECT_H */

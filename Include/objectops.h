/* Include/objectops.h: generic object operations: attributes, repr, str, comparison, hashing, truth. */
#ifndef KV_OBJECTOPS_H
#define KV_OBJECTOPS_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_OBJECTOPS_H */

/* Include/hashtable.h: the generic hash table. */
#ifndef KV_HASHTABLE_H
#define KV_HASHTABLE_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_HASHTABLE_H */

/* Include/descrobject.h: descriptor objects, mapping proxies and method wrappers. */
#ifndef KV_DESCROBJECT_H
#define KV_DESCROBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_DESCROBJECT_H */

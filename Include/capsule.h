/* Include/capsule.h: capsules: named native pointers passed between modules. */
#ifndef KV_CAPSULE_H
#define KV_CAPSULE_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_CAPSULE_H */

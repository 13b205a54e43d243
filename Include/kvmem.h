/* Include/kvmem.h: the three memory domains and their allocators. */
#ifndef KV_KVMEM_H
#define KV_KVMEM_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_KVMEM_H */

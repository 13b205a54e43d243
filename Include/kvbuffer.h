/* Include/kvbuffer.h: the buffer record and the buffer protocol. */
#ifndef KV_KVBUFFER_H
#define KV_KVBUFFER_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_KVBUFFER_H */

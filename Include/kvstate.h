/* Include/kvstate.h: runtime, interpreter and thread states. */
#ifndef KV_KVSTATE_H
#define KV_KVSTATE_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_KVSTATE_H */

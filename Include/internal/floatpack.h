/* Include/internal/floatpack.h: every binary format the runtime reads or writes (marshal, the
   structure and array modules, pickling) converts doubles through the pack and unpack
   functions, which the public float header declares. */
#ifndef KV_INTERNAL_FLOATPACK_H
#define KV_INTERNAL_FLOATPACK_H

#include "floatobject.h"

#endif /* KV_INTERNAL_FLOATPACK_H */

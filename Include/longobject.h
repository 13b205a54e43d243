/* Include/longobject.h: arbitrary-precision integers. */
#ifndef KV_LONGOBJECT_H
#define KV_LONGOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_LONGOBJECT_H */

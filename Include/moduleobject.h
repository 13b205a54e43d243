/* Include/moduleobject.h: module objects and module definitions. */
#ifndef KV_MODULEOBJECT_H
#define KV_MODULEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_MODULEOBJECT_H */

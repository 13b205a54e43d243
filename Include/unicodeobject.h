/* Include/unicodeobject.h: the text object. */
#ifndef KV_UNICODEOBJECT_H
#define KV_UNICODEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_UNICODEOBJECT_H */

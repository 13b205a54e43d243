/* Include/methodobject.h: built-in function objects and the method definition record. */
#ifndef KV_METHODOBJECT_H
#define KV_METHODOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_METHODOBJECT_H */

/* Include/exceptions.h: the exception objects and their hierarchy. */
#ifndef KV_EXCEPTIONS_H
#define KV_EXCEPTIONS_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_EXCEPTIONS_H */

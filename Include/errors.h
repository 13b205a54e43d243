/* Include/errors.h: the error indicator and raising helpers. */
#ifndef KV_ERRORS_H
#define KV_ERRORS_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_ERRORS_H */

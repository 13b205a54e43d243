/* Include/objimpl.h: object allocation, finalisation and the collector's tracking interface. */
#ifndef KV_OBJIMPL_H
#define KV_OBJIMPL_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_OBJIMPL_H */

/* Include/modsupport.h: argument parsing, value building and module population. */
#ifndef KV_MODSUPPORT_H
#define KV_MODSUPPORT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_MODSUPPORT_H */

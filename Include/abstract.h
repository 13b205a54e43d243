/* Include/abstract.h: the call protocol and the number, sequence, mapping and iterator protocols. */
#ifndef KV_ABSTRACT_H
#define KV_ABSTRACT_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_ABSTRACT_H */

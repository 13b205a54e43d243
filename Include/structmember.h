/* Include/structmember.h: member definition records and member access by type code. */
#ifndef KV_STRUCTMEMBER_H
#define KV_STRUCTMEMBER_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_STRUCTMEMBER_H */

/* Include/structseq.h: struct sequences. */
#ifndef KV_STRUCTSEQ_H
#define KV_STRUCTSEQ_H

#include "object.h"

KV_BEGIN_DECLS

KV_END_DECLS

#endif /* KV_STRUCTSEQ_H */

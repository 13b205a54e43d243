/* Include/tolvane/crossinterp.h: the exception classes of work done across interpreters.
   Both are static classes readied for every interpreter, so the pointers stay valid for
   the whole life of the runtime and are the same in every interpreter. */
#ifndef KV_TOLVANE_CROSSINTERP_H
#define KV_TOLVANE_CROSSINTERP_H

#ifdef Kv_LIMITED_INTERFACE
#  error "crossinterp.h is not part of the limited interface"
#endif

#include "../object.h"

KV_BEGIN_DECLS

/* "concurrent.interpreters.InterpreterError", based on Exception. */
KV_EXPORT_DATA(KvObject *) KvExc_InterpreterError;
/* "concurrent.interpreters.InterpreterNotFoundError", based on InterpreterError. */
KV_EXPORT_DATA(KvObject *) KvExc_InterpreterNotFoundError;

KV_END_DECLS

#endif /* KV_TOLVANE_CROSSINTERP_H */

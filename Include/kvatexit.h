/* Include/kvatexit.h: native exit callbacks that run when an interpreter state is cleared. */
#ifndef KV_KVATEXIT_H
#define KV_KVATEXIT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "kvatexit.h is not part of the limited interface"
#endif

#include "object.h"
#include "kvstate.h"

KV_BEGIN_DECLS

typedef void (*KvAtExitFunc)(void *data);

/* Registers func(data) to run when `interp` is cleared, after its language-level exit
   functions and its modules; newest registration first. 0, or -1 with MemoryError.
   The caller must hold a current thread state (any interpreter). */
KV_EXPORT int KvUnstable_AtExit(KvInterpreterState *interp, KvAtExitFunc func, void *data) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_KVATEXIT_H */

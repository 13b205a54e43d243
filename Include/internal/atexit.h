// Include/internal/atexit.h: the per-interpreter exit-callback lists and the steps that
// finalisation calls to run them.
#pragma once

#include "kvatexit.h"

struct KvInterpreterState;

/// One native exit callback; records are chained newest first from
/// interp->atexit_native_callbacks and freed (KvMem_Free) just before their call.
struct KvAtExitCallback {
    KvAtExitFunc func;
    void *data;
    KvAtExitCallback *next;
};

KV_BEGIN_DECLS

/// Makes interp->atexit_callbacks if it does not exist yet; 0, or -1 with MemoryError.
KV_EXPORT int _KvAtExit_Init(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// Runs the language-level exit functions, newest first, on a copy of the list, then
/// empties the list. Never raises: failures go to the unraisable hook. Runs Kavrel code.
KV_EXPORT void _KvAtExit_RunCallbacks(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// 1 when language-level exit functions are registered, else 0.
KV_EXPORT int _KvAtExit_HasCallbacks(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// The interpreter-clearing step: drops the language-level list (without running it),
/// then takes the native chain and calls each record, newest first. Records pushed while
/// the chain runs are not called.
KV_EXPORT void _KvAtExit_Fini(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// atexit.unregister: removes every registration of func. 0, or -1 with an error set.
/// Runs Kavrel code (equality comparisons).
KV_EXPORT int _KvAtExit_Unregister(struct KvInterpreterState *interp, KvObject *func) KV_NOEXCEPT;

KV_END_DECLS

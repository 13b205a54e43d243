// Include/internal/eval_names.h: name lookup and imports for the evaluation loop, and the
// accessors through which native code reaches the running frame's namespaces.
#pragma once

#include "object.h"
#include "evaluation.h"
#include "compile.h"
#include "tolvane/compile.h"
#include "tolvane/eval.h"
#include "internal/dict.h"  // KvTaggedRef

struct KvThreadState;
struct KvEvalFrame;

extern "C" {
// ---- names (new references, or null with the error set) ----
/// Name lookup of module and class bodies: locals, globals, builtins.
KV_EXPORT KvObject *_KvEval_LoadName(KvThreadState *tstate, KvEvalFrame *frame, KvObject *name) KV_NOEXCEPT;
/// Global lookup into *out (a tagged reference, or null with the error set).
KV_EXPORT void _KvEval_LoadGlobalStackRef(KvObject *globals, KvObject *builtins, KvObject *name,
                                          KvTaggedRef *out) KV_NOEXCEPT;
/// Stores value (borrowed; null deletes) under name in locals. 0, or non-zero with the error.
KV_EXPORT int _KvEval_StoreName(KvThreadState *tstate, KvObject *value, KvObject *name,
                                KvObject *locals) KV_NOEXCEPT;
// _KvEval_GetBuiltin (a builtin of the current frame) is declared in internal/eval_services.h.

// ---- imports (may run Kavrel code) ----
KV_EXPORT KvObject *_KvEval_ImportName(KvThreadState *tstate, KvObject *builtins, KvObject *globals,
                                       KvObject *locals, KvObject *name, KvObject *fromlist,
                                       KvObject *level) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvEval_LazyImportName(KvThreadState *tstate, KvObject *builtins, KvObject *globals,
                                           KvObject *locals, KvObject *name, KvObject *fromlist,
                                           KvObject *level, int lazy) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvEval_CallImportFunction(KvThreadState *tstate, KvObject *import_func, KvObject *globals,
                                               KvObject *locals, KvObject *name, KvObject *fromlist,
                                               KvObject *level) KV_NOEXCEPT;
/// 1 when globals' __lazy_modules__ lists the module, 0 when not, -1 on error.
KV_EXPORT int _KvEval_ModuleListsLazy(KvThreadState *tstate, KvObject *globals, KvObject *name,
                                      KvObject *level) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvEval_ImportFrom(KvThreadState *tstate, KvObject *module, KvObject *name) KV_NOEXCEPT;

// ---- frame accessors (innermost complete frame) ----
// The public accessors are in evaluation.h.
KV_EXPORT KvObject *_KvEval_ThreadBuiltins(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvEval_SnapshotFrameLocals(KvThreadState *tstate) KV_NOEXCEPT;
/// The __main__ module's dict (borrowed) while the main program runs, else null.
KV_EXPORT KvObject *_KvEval_MainGlobalsIfRunningMain(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvGlobals_LookupBuiltins(KvObject *globals) KV_NOEXCEPT;
KV_EXPORT int _KvGlobals_StoreBuiltins(KvObject *globals, KvObject *builtins) KV_NOEXCEPT;
KV_EXPORT int _KvEval_SetDefaultBuiltins(KvThreadState *tstate, KvObject *globals) KV_NOEXCEPT;

// ---- other services ----
// The tracing level, the code-extra slots and KvEval_MergeCompilerFlags are public
// (tolvane/eval.h, tolvane/compile.h).
KV_EXPORT int _KvEval_ReplaceAsyncGenFirstIterHook(KvObject *hook) KV_NOEXCEPT;
KV_EXPORT int _KvEval_ReplaceAsyncGenFinalizerHook(KvObject *hook) KV_NOEXCEPT;
/// 1 on success, 0 on failure (a negative length fails without an error).
KV_EXPORT int _KvEval_UnpackIndices(KvObject *start, KvObject *stop, Kv_ssize_t length, Kv_ssize_t *out_start,
                                    Kv_ssize_t *out_stop) KV_NOEXCEPT;
}

namespace kv {
/// How a module found at `origin` (a str path) under the name `name` may hide another: 0 not
/// at all (or the configuration asks for a safe path); 1 it lies in the folder that start-up
/// put first on the search path; 2 it lies there and `name` is a standard-library module's;
/// -1 with the error set.
int moduleShadowing(KvObject *origin, KvObject *name) noexcept;
}  // namespace kv

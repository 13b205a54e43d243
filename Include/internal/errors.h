// Include/internal/errors.h: error-indicator operations on an explicit thread state, and
// the per-interpreter exception start-up and teardown steps.
#pragma once

#include <stdarg.h>

#include "object.h"
#include "../errors.h"  // the public header, not this one
#include "exceptions.h"
#include "tolvane/initconfig.h"
#include "internal/state.h"

KV_BEGIN_DECLS

KV_EXPORT void _KvErr_SetRaisedException(KvThreadState *tstate, KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvErr_GetRaisedException(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvErr_Clear(KvThreadState *tstate) KV_NOEXCEPT;
/// Steals all three. A value that is not an instance of type is instantiated.
KV_EXPORT void _KvErr_RestoreTriple(KvThreadState *tstate, KvObject *type, KvObject *value,
                                    KvObject *traceback) KV_NOEXCEPT;
/// May run Kavrel code.
KV_EXPORT void _KvErr_SetObject(KvThreadState *tstate, KvObject *exception, KvObject *value) KV_NOEXCEPT;
KV_EXPORT void _KvErr_SetString(KvThreadState *tstate, KvObject *exception, const char *message) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvErr_Format(KvThreadState *tstate, KvObject *exception, const char *format, ...) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvErr_FormatV(KvThreadState *tstate, KvObject *exception, const char *format,
                                   va_list vargs) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvErr_NoMemory(KvThreadState *tstate) KV_NOEXCEPT;
/// New instance of the class made from the value (neither stolen), or null.
KV_EXPORT KvObject *_KvErr_InstantiateException(KvObject *exception, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int _KvErr_ExceptionMatches(KvThreadState *tstate, KvObject *exc) KV_NOEXCEPT;
/// New 3-tuple (type or None, value or None, traceback or None) of a handled item.
KV_EXPORT KvObject *_KvErr_ExcInfoTupleOfStackEntry(KvErrStackItem *item) KV_NOEXCEPT;
KV_EXPORT KvErrStackItem *_KvErr_GetTopmostException(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvErr_GetHandledException(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvErr_ChainContextOnThread(KvThreadState *tstate, KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvErr_FormatFromCauseOnThread(KvThreadState *tstate, KvObject *exception,
                                                   const char *format, ...) KV_NOEXCEPT;
KV_EXPORT void _KvErr_NormalizeException(KvThreadState *tstate, KvObject **ptype, KvObject **pvalue,
                                         KvObject **ptb) KV_NOEXCEPT;

/// Exception classes: readiness for an interpreter, MemoryError free list, errno map.
KV_EXPORT KvStatus _KvExc_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvExc_InitGlobalObjects(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT KvStatus _KvExc_InitState(KvInterpreterState *interp) KV_NOEXCEPT;
/// Frees the free list and the errno map, then finalises the classes, last first.
KV_EXPORT void _KvExc_Fini(KvInterpreterState *interp) KV_NOEXCEPT;
/// Enters the classes, ExceptionGroup and the OSError aliases into the builtins module.
KV_EXPORT int _KvExc_RegisterInBuiltins(KvObject *builtins_module) KV_NOEXCEPT;
/// New instance of an ImportError subclass with its keyword fields, or null.
KV_EXPORT KvObject *_KvErr_MakeImportError(KvThreadState *tstate, KvObject *cls, KvObject *msg, KvObject *name,
                                           KvObject *path, KvObject *from_name) KV_NOEXCEPT;
/// errno for a Windows error code (22, EINVAL, for codes it does not know).
KV_EXPORT int _KvWin_ErrorToErrno(uint32_t code) KV_NOEXCEPT;
/// A MemoryError instance (new reference) or null; never allocates unless allowed.
KV_EXPORT KvObject *_KvMemoryError_Obtain(int allow_allocation, KvObject *args) KV_NOEXCEPT;

KV_END_DECLS

namespace kv {
}  // namespace kv

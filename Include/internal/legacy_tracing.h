// Include/internal/legacy_tracing.h: the thread's trace and profile functions, carried by
// monitoring tools 6 (profiler) and 7 (tracer). Everything here needs the interpreter lock.
#pragma once

#include "object.h"
#include "kvtrace.h"

struct KvFrameObj;

KV_BEGIN_DECLS

/// The type of the handlers registered as the two tools' callbacks.
KV_EXPORT_DATA(KvTypeObject) _KvLegacyEventHandler_Type;

/// Registers a handler reporting `what` for `event` and, unless -1, `event2` of `tool`.
/// 0, or -1 with the error set when the handler cannot be made.
KV_EXPORT int _KvLegacy_RegisterHandler(int tool, KvVectorcallFn handler, int what, int event,
                                        int event2) KV_NOEXCEPT;
/// Turns opcode events of the frame's code on or off for the tracer tool: 0, or -1 with the
/// error set.
KV_EXPORT int _KvEval_SetOpcodeTrace(struct KvFrameObj *frame, int enable) KV_NOEXCEPT;
/// Drops a thread's trace and profile functions as the thread state is cleared (no audit
/// event, nothing released: the caller releases the arguments). Never fails.
KV_EXPORT void _KvLegacy_ForgetThread(KvThreadState *tstate) KV_NOEXCEPT;

KV_END_DECLS

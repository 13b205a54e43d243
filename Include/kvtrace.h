/* Include/kvtrace.h: the native trace and profile hooks. A thread has at most one trace
   function and one profile function; the runtime calls them with the frame, one of the
   event codes below and a value (the returned value, the called built-in, an exception
   triple, or null). A non-zero result reports a failure with the error set. Every function
   here needs the interpreter lock. */
#ifndef KV_KVTRACE_H
#define KV_KVTRACE_H

#ifdef Kv_LIMITED_INTERFACE
#  error "kvtrace.h is not part of the limited interface"
#endif

#include "object.h"
#include "kvstate.h"

KV_BEGIN_DECLS

typedef int (*Kv_tracefunc)(KvObject *arg, KvObject *frame, int what, KvObject *value);

#define KvTrace_CALL 0
#define KvTrace_EXCEPTION 1
#define KvTrace_LINE 2
#define KvTrace_RETURN 3
#define KvTrace_C_CALL 4
#define KvTrace_C_EXCEPTION 5
#define KvTrace_C_RETURN 6
#define KvTrace_OPCODE 7

/* Install (func non-null) or remove (null) on the calling thread or on every thread of the
   calling thread's interpreter; `arg` is kept alive while installed. A failure is reported
   as unraisable, never returned. */
KV_EXPORT void KvEval_SetProfile(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT void KvEval_SetTrace(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT void KvEval_SetProfileAllThreads(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT void KvEval_SetTraceAllThreads(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT;

/* The same for one thread or one interpreter: 0, or -1 with the error set (the audit event
   "sys.setprofile" or "sys.settrace" comes first and may refuse). */
KV_EXPORT int _KvEval_SetProfile(KvThreadState *tstate, Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvEval_InstallTraceFunc(KvThreadState *tstate, Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvEval_InstallProfilerAllThreads(KvInterpreterState *interp, Kv_tracefunc func,
                                                KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvEval_InstallTracerAllThreads(KvInterpreterState *interp, Kv_tracefunc func,
                                              KvObject *arg) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_KVTRACE_H */

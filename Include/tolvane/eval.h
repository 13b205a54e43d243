/* Include/tolvane/eval.h: hooks for native tools that follow the evaluation loop: the tracing
   level of a thread, extra per-code-object slots, and reading an evaluation frame (the record
   on a thread's data stack that a frame object shows to Kavrel code). */
#ifndef KV_TOLVANE_EVAL_H
#define KV_TOLVANE_EVAL_H

#ifdef Kv_LIMITED_INTERFACE
#  error "eval.h is not part of the limited interface"
#endif

#include "../object.h"
#include "../kvstate.h"

KV_BEGIN_DECLS

struct KvEvalFrame;

/* Raise and lower the thread's tracing level; while it is above zero, trace and profile
   callbacks are not called. */
KV_EXPORT void KvThreadState_EnterTracing(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void KvThreadState_LeaveTracing(KvThreadState *tstate) KV_NOEXCEPT;

/* Reserves the next extra slot of every code object (read and written with
   KvUnstable_Code_GetExtra and KvUnstable_Code_SetExtra); free_func, which may be null,
   releases a value stored there when its code object dies. The index, or -1 without an error
   when all 254 slots are taken. */
typedef void (*KvCodeExtraFree)(void *);
KV_EXPORT Kv_ssize_t KvUnstable_Eval_RequestCodeExtraIndex(KvCodeExtraFree free_func) KV_NOEXCEPT;

/* The frame's code object (new reference); the byte offset of its current instruction; the
   source line of that instruction. */
KV_EXPORT KvObject *KvUnstable_InterpreterFrame_GetCode(struct KvEvalFrame *frame) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_InterpreterFrame_GetLasti(struct KvEvalFrame *frame) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_InterpreterFrame_GetLine(struct KvEvalFrame *frame) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_TOLVANE_EVAL_H */

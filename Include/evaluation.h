/* Include/evaluation.h: what native code may ask of the evaluation that called it: the namespaces
   and frame of the calling Kavrel code, the name and description of a callable, and the limit and
   guards of recursion. */
#ifndef KV_EVALUATION_H
#define KV_EVALUATION_H

#include "object.h"

KV_BEGIN_DECLS

/* Runs a code object in the namespaces (locals null: the globals serve as locals; the
   builtins come from the globals' "__builtins__"). New reference, or null with the error
   set. Runs Kavrel code. */
KV_EXPORT KvObject *KvEval_EvalCode(KvObject *co, KvObject *globals, KvObject *locals) KV_NOEXCEPT;
/* The same with arguments: argcount positional objects, kwcount name/value pairs (name
   first), defcount defaults, keyword-only defaults (a dict or null) and a closure tuple (or
   null). Every input is borrowed. */
KV_EXPORT KvObject *KvEval_EvalCodeEx(KvObject *co, KvObject *globals, KvObject *locals, KvObject *const *args,
                                      int argcount, KvObject *const *kws, int kwcount, KvObject *const *defs,
                                      int defcount, KvObject *kwdefs, KvObject *closure) KV_NOEXCEPT;

/* The innermost running frame and its namespaces. The first four are borrowed: the frame and
   the globals are null without an error when no Kavrel code runs, the locals null with one. */
KV_EXPORT KvObject *KvEval_GetFrame(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_GetGlobals(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_GetBuiltins(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_GetLocals(void) KV_NOEXCEPT;
/* The same namespaces as new references (the globals null without an error outside any frame). */
KV_EXPORT KvObject *KvEval_GetFrameLocals(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_GetFrameGlobals(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_GetFrameBuiltins(void) KV_NOEXCEPT;

/* A callable's name, and the text that follows it in messages ("()" for functions). */
KV_EXPORT const char *KvEval_GetFuncName(KvObject *func) KV_NOEXCEPT;
KV_EXPORT const char *KvEval_GetFuncDesc(KvObject *func) KV_NOEXCEPT;

KV_EXPORT int Kv_GetRecursionLimit(void) KV_NOEXCEPT;
/* Sets the interpreter's limit and shifts every thread's remaining budget by the change. */
KV_EXPORT void Kv_SetRecursionLimit(int limit) KV_NOEXCEPT;
/* 1 (exception set) when the machine stack is too deep to recurse; where ends the message. */
KV_EXPORT int Kv_EnterRecursiveCall(const char *where) KV_NOEXCEPT;
KV_EXPORT void Kv_LeaveRecursiveCall(void) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_EVALUATION_H */

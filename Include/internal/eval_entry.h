// Include/internal/eval_entry.h: binding a call's arguments into a new frame's slots, the frame
// push that wraps it for the loop's call instructions, and the native entries that run functions
// and code objects.
#pragma once

#include "Kavrel.h"
#include "internal/frame.h"
#include "internal/state.h"

extern "C" {

/// Fills the parameter slots of func's code from args[0 .. argcount + len(kwnames)): positional
/// words, then one value per keyword name. Every argument word is taken over, success or not.
/// 0, or -1 with TypeError (or the error of a failing comparison / allocation).
KV_EXPORT int _KvEval_BindArguments(KvThreadState *tstate, KvFunctionObj *func, KvTaggedRef *slots,
                                    KvTaggedRef *args, Kv_ssize_t argcount, KvObject *kwnames) KV_NOEXCEPT;
/// Pushes and sets up a frame for func (taken over) with locals (taken over, may be null) and
/// binds the arguments (taken over). The frame, or null with the exception set.
KV_EXPORT KvEvalFrame *_KvEvalFramePushAndInit(KvThreadState *tstate, KvTaggedRef func, KvObject *locals,
                                               KvTaggedRef *args, Kv_ssize_t argcount, KvObject *kwnames,
                                               KvEvalFrame *previous) KV_NOEXCEPT;
/// The same for a positional tuple and an optional keyword dict; consumes func, callargs, kwargs.
KV_EXPORT KvEvalFrame *_KvEvalFramePushAndInit_Ex(KvThreadState *tstate, KvTaggedRef func, KvObject *locals,
                                                  Kv_ssize_t nargs, KvObject *callargs, KvObject *kwargs,
                                                  KvEvalFrame *previous) KV_NOEXCEPT;
/// Runs a Kavrel function with borrowed object arguments. New reference or null. Runs Kavrel code.
KV_EXPORT KvObject *_KvEval_RunFunctionVector(KvThreadState *tstate, KvObject *func, KvObject *locals,
                                              KvObject *const *args, size_t argcount, KvObject *kwnames) KV_NOEXCEPT;
// KvEval_EvalCode and KvEval_EvalCodeEx are in evaluation.h.

// TypeError builders of the binding (each raises; the last returns non-zero when it raised).
KV_EXPORT void _KvEval_ReportMissing(KvThreadState *tstate, KvCodeObj *code, Kv_ssize_t count, Kv_ssize_t defcount,
                                     KvTaggedRef *slots, KvObject *qualname) KV_NOEXCEPT;
KV_EXPORT void _KvEval_FormatMissingNames(KvThreadState *tstate, const char *kind, KvObject *names,
                                          KvObject *qualname) KV_NOEXCEPT;
KV_EXPORT void _KvEval_ReportTooManyPositional(KvThreadState *tstate, KvCodeObj *code, Kv_ssize_t given,
                                               KvObject *defaults, KvTaggedRef *slots, KvObject *qualname,
                                               int hint) KV_NOEXCEPT;
KV_EXPORT int _KvEval_ReportPositionalAsKeyword(KvThreadState *tstate, KvCodeObj *code, Kv_ssize_t n_kw,
                                                KvObject *kwnames, KvObject *qualname) KV_NOEXCEPT;
}

// ---- recursion guards and stack-reference calls (Kavrel/eval_calls.cpp) ----
extern "C" {
/// Depth budget slow path: 0, or -1 with RecursionError (fatal below -50 while one is raised).
KV_EXPORT int _Kv_CheckRecursiveCallKv(KvThreadState *tstate) KV_NOEXCEPT;
/// 1 when a new frame must not run (exception set); pair with _Kv_LeaveFrameDepth.
KV_EXPORT int _Kv_EnterFrameDepth(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _Kv_LeaveFrameDepth(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _Kv_GuardNativeRecursion(KvThreadState *tstate, const char *where) KV_NOEXCEPT;
KV_EXPORT int _Kv_BelowSoftStackLimit(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _Kv_ReachedRecursionLimitWithMargin(KvThreadState *tstate, int margin) KV_NOEXCEPT;
/// Machine-stack bounds of the calling thread from the system.
KV_EXPORT void _Kv_InitializeRecursionLimits(KvThreadState *tstate) KV_NOEXCEPT;
/// Borrowed object pointers of n words (first argument at the result, a spare word before it) in
/// scratch (11 words, n <= 10) or a heap block; null with MemoryError. Free with _KvObjectArray_Free.
KV_EXPORT KvObject **_KvObjectArray_FromStackRefArray(KvTaggedRef *words, Kv_ssize_t n, KvObject **scratch) KV_NOEXCEPT;
KV_EXPORT void _KvObjectArray_Free(KvObject **args, KvObject **scratch) KV_NOEXCEPT;
/// Vectorcall of callable with the words; consumes callable, every word and kwnames. May run code.
KV_EXPORT KvObject *_Kv_VectorCall_StackRefSteal(KvTaggedRef callable, KvTaggedRef *args, Kv_ssize_t total,
                                                 KvTaggedRef kwnames) KV_NOEXCEPT;
/// Dict of n key/value pairs held alternately in 2n words; consumes the words.
KV_EXPORT KvObject *_Kv_BuildMap_StackRefSteal(KvTaggedRef *args, Kv_ssize_t n) KV_NOEXCEPT;
/// The same call, then the C_RETURN or C_RAISE event when instrumented (before the words go).
KV_EXPORT KvObject *_Kv_VectorCallInstrumentation_StackRefSteal(KvTaggedRef callable, KvTaggedRef *args,
                                                                Kv_ssize_t total, KvTaggedRef kwnames,
                                                                int instrumented, struct KvEvalFrame *frame,
                                                                uint16_t *instr, KvThreadState *tstate) KV_NOEXCEPT;
/// Calls of a built-in function's, a method descriptor's or a built-in class's native entry with
/// the words; they leave the words to the caller. The descriptor forms take args[0] as self.
KV_EXPORT KvObject *_Kv_BuiltinCallFast_StackRef(KvTaggedRef callable, KvTaggedRef *args, Kv_ssize_t total) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_BuiltinCallFastWithKeywords_StackRef(KvTaggedRef callable, KvTaggedRef *args,
                                                             Kv_ssize_t total) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCallMethodDescriptorFast_StackRef(KvTaggedRef callable, KvCFunctionFast cfunc, KvObject *self,
                                                         KvTaggedRef *args, Kv_ssize_t total) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCallMethodDescriptorFastWithKeywords_StackRef(KvTaggedRef callable,
                                                                     KvCFunctionFastWithKeywords cfunc,
                                                                     KvObject *self, KvTaggedRef *args,
                                                                     Kv_ssize_t total) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_CallBuiltinClass_StackRef(KvTaggedRef callable, KvTaggedRef *args, Kv_ssize_t total) KV_NOEXCEPT;
/// The n words joined into one str; consumes the words.
KV_EXPORT KvObject *_Kv_BuildString_StackRefSteal(KvTaggedRef *args, Kv_ssize_t n) KV_NOEXCEPT;
/// Method-form lookup of name on owner (consumed): *out gets the attribute or the unbound
/// method (null on error); the result is the owner in the method case, else null.
KV_EXPORT KvTaggedRef _Kv_LoadAttr_StackRefSteal(KvThreadState *tstate, KvTaggedRef owner, KvObject *name,
                                                 KvTaggedRef *out) KV_NOEXCEPT;
/// A null thread state at the loop's entry is fatal.
KV_EXPORT void _Kv_RequireThreadState(KvThreadState *tstate) KV_NOEXCEPT;
}

/* Include/frameobject.h: frame objects, the view that Kavrel code and native callers get of
   an evaluation frame (the record lives on a thread's data stack, inside a generator, or
   inside the frame object once the activation ended), and the write-through locals
   mapping of optimised frames. The record KvFrameObj is declared in
   internal/frameobject.h. */
#ifndef KV_FRAMEOBJECT_H
#define KV_FRAMEOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "frameobject.h is not part of the limited interface"
#endif

#include "object.h"
#include "codeobject.h"
#include "kvstate.h"

KV_BEGIN_DECLS

typedef struct KvFrameObj KvFrameObj;

KV_EXPORT_DATA(KvTypeObject) KvFrame_Type;
KV_EXPORT_DATA(KvTypeObject) KvFrameLocalsProxy_Type;

#define KvFrame_Check(op) KV_IS_TYPE((op), &KvFrame_Type)
#define KvFrameLocalsProxy_Check(op) KV_IS_TYPE((op), &KvFrameLocalsProxy_Type)

/* A frame object that owns a fresh frame for code (the thread state is ignored); locals
   may be null. New reference, or null with the error set. */
KV_EXPORT KvFrameObj *KvFrame_New(KvThreadState *tstate, KvCodeObj *code, KvObject *globals,
                                  KvObject *locals) KV_NOEXCEPT;

/* Frame arguments are borrowed. "New" results must be released by the caller. */
KV_EXPORT KvCodeObj *KvFrame_GetCode(KvFrameObj *frame) KV_NOEXCEPT;          /* new */
KV_EXPORT int KvFrame_GetLineNumber(KvFrameObj *frame) KV_NOEXCEPT;           /* -1: none */
KV_EXPORT int KvFrame_GetLasti(KvFrameObj *frame) KV_NOEXCEPT;                /* byte offset, -1: none */
/* The caller's frame object (new), or null: no older frame (no error) or failure (error set). */
KV_EXPORT KvFrameObj *KvFrame_GetBack(KvFrameObj *frame) KV_NOEXCEPT;
/* The locals mapping: a dict for unoptimised code, else a FrameLocalsProxy (new). */
KV_EXPORT KvObject *KvFrame_GetLocals(KvFrameObj *frame) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFrame_GetGlobals(KvFrameObj *frame) KV_NOEXCEPT;        /* new, None when unset */
KV_EXPORT KvObject *KvFrame_GetBuiltins(KvFrameObj *frame) KV_NOEXCEPT;       /* new, None when unset */
KV_EXPORT KvObject *KvFrame_GetGenerator(KvFrameObj *frame) KV_NOEXCEPT;      /* new, None when none */
/* Value of the variable (new), or null with NameError / TypeError. */
KV_EXPORT KvObject *KvFrame_GetVar(KvFrameObj *frame, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFrame_GetVarString(KvFrameObj *frame, const char *name) KV_NOEXCEPT;

/* Locals are always read and written through the proxy: these keep old callers working. */
KV_EXPORT int KvFrame_FastToLocalsWithError(KvFrameObj *frame) KV_NOEXCEPT;  /* always 0 */
KV_EXPORT void KvFrame_FastToLocals(KvFrameObj *frame) KV_NOEXCEPT;
KV_EXPORT void KvFrame_LocalsToFast(KvFrameObj *frame, int clear) KV_NOEXCEPT;

/* Runs the evaluation frame the frame object shows; new reference or null. Runs Kavrel code. */
KV_EXPORT KvObject *KvEval_EvalFrame(KvFrameObj *frame) KV_NOEXCEPT;
KV_EXPORT KvObject *KvEval_EvalFrameEx(KvFrameObj *frame, int throwflag) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_FRAMEOBJECT_H */

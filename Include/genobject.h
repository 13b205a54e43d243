/* Include/genobject.h: generators, coroutines and the coroutine wrapper. The object
   record (KvGenObj) embeds an evaluation frame and is declared in internal/gen.h; the
   native interface sees it only through these functions. */
#ifndef KV_GENOBJECT_H
#define KV_GENOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "genobject.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

typedef struct KvGenObj KvGenObj;
struct KvFrameObj;

/* Result of every am_send slot and of the generator resume core. */
typedef enum KvSendOutcome {
    KV_SEND_RETURN = 0, /* the frame returned; the result is the return value */
    KV_SEND_NEXT = 1,   /* the frame yielded; the result is the yielded value */
    KV_SEND_ERROR = -1  /* failure: null result, normally with an exception set */
} KvSendOutcome;

KV_EXPORT_DATA(KvTypeObject) KvGen_Type;
KV_EXPORT_DATA(KvTypeObject) KvCoro_Type;
KV_EXPORT_DATA(KvTypeObject) _KvCoroAwaitWrapper_Type;

#define KvGen_Check(op) (KV_IS_TYPE((op), &KvGen_Type) || KvType_IsSubtype(KV_TYPE(op), &KvGen_Type))
#define KvGen_CheckExact(op) KV_IS_TYPE((op), &KvGen_Type)
#define KvCoro_CheckExact(op) KV_IS_TYPE((op), &KvCoro_Type)

/* Generators, coroutines and asynchronous generators made from a frame object's own frame.
   The reference to the frame object is consumed, also on failure. A null name or qualified
   name is taken from the code object. */
KV_EXPORT KvObject *KvGen_New(struct KvFrameObj *frame) KV_NOEXCEPT;
KV_EXPORT KvObject *KvGen_NewWithQualName(struct KvFrameObj *frame, KvObject *name,
                                          KvObject *qualname) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCoro_New(struct KvFrameObj *frame, KvObject *name, KvObject *qualname) KV_NOEXCEPT;
KV_EXPORT KvObject *KvAsyncGen_New(struct KvFrameObj *frame, KvObject *name, KvObject *qualname) KV_NOEXCEPT;

/* New reference to the code object the generator runs. */
KV_EXPORT KvObject *KvGen_GetCode(KvGenObj *gen) KV_NOEXCEPT;

/* Guarded resume (send, __next__, am_send): *result is set in every case. */
KV_EXPORT KvSendOutcome _KvGen_ResumeSend(KvGenObj *gen, KvObject *value, KvObject **result) KV_NOEXCEPT;
/* Unguarded resume used after the caller's own state checks; may run Kavrel code. */
KV_EXPORT KvSendOutcome _KvGen_ResumeFrame(KvGenObj *gen, KvObject *value, KvObject **result,
                                           int throwflag) KV_NOEXCEPT;

/* Raises StopIteration with value as its single argument (none when value is null);
   0, or -1 when making the exception failed. */
KV_EXPORT int _KvGen_SetStopIterationValue(KvObject *value) KV_NOEXCEPT;
/* Takes a pending StopIteration out and stores a new reference to its value (None when
   it has none, or when nothing is pending); -1 leaving any other exception pending. */
KV_EXPORT int _KvGen_FetchStopIterationValue(KvObject **value) KV_NOEXCEPT;

/* The iterator that `await` drives for obj; new reference or null with TypeError. */
KV_EXPORT KvObject *_KvCoro_GetAwaitableIter(KvObject *obj) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_GENOBJECT_H */

/* Include/kvstate.h: runtime, interpreter and thread states.
   The records themselves are internal; the interface hands out pointers to them. */
#ifndef KV_KVSTATE_H
#define KV_KVSTATE_H

#include "object.h"

KV_BEGIN_DECLS

typedef struct KvInterpreterState KvInterpreterState;
typedef struct KvThreadState KvThreadState;
struct KvFrameObj;

/* The thread state of the calling thread; a fatal error when there is none. */
KV_EXPORT KvThreadState *KvThreadState_Get(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* The same, or null when the thread has no current thread state. */
KV_EXPORT KvThreadState *KvThreadState_GetUnchecked(void) KV_NOEXCEPT;
KV_EXPORT KvThreadState *_KvThreadState_UncheckedGet(void) KV_NOEXCEPT;
#endif
/* Makes tstate (or nobody, for null) the current thread state; returns the previous one. */
KV_EXPORT KvThreadState *KvThreadState_Swap(KvThreadState *tstate) KV_NOEXCEPT;
/* Declares that the thread now runs on the stack [start, start + size) (at least 48 KiB): 0, or -1
   with ValueError. The reset returns to the system stack's bounds. */
KV_EXPORT int KvUnstable_ThreadState_SetStackProtection(KvThreadState *tstate, void *stack_start_addr,
                                                        size_t stack_size) KV_NOEXCEPT;
KV_EXPORT void KvUnstable_ThreadState_ResetStackProtection(KvThreadState *tstate) KV_NOEXCEPT;
/* The interpreter of the calling thread; a fatal error when there is none. */
KV_EXPORT KvInterpreterState *KvInterpreterState_Get(void) KV_NOEXCEPT;

/* Plain field reads. */
KV_EXPORT KvInterpreterState *KvInterpreterState_Head(void) KV_NOEXCEPT;
KV_EXPORT KvInterpreterState *KvInterpreterState_Main(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvInterpreterState *_KvInterpreterState_Main(void) KV_NOEXCEPT;
#endif
KV_EXPORT KvInterpreterState *KvInterpreterState_Next(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT KvThreadState *KvInterpreterState_ThreadHead(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT KvThreadState *KvThreadState_Next(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT KvInterpreterState *KvThreadState_GetInterpreter(KvThreadState *tstate) KV_NOEXCEPT;
/* The thread state's unique id (1 for the first thread state of an interpreter). */
KV_EXPORT uint64_t KvThreadState_GetID(KvThreadState *tstate) KV_NOEXCEPT;
/* New reference to the thread's innermost frame that has begun running its code, or null
   (no such frame, or its frame object could not be made). */
KV_EXPORT struct KvFrameObj *KvThreadState_GetFrame(KvThreadState *tstate) KV_NOEXCEPT;
/* The id, or -1 with RuntimeError "no interpreter provided" for null. */
KV_EXPORT int64_t KvInterpreterState_GetID(KvInterpreterState *interp) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvInterpreterState_IsReady(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int32_t _KvInterpreterState_GetWhence(KvInterpreterState *interp) KV_NOEXCEPT;
#endif
/* Borrowed per-interpreter dict for extensions (created on first use), or null. */
KV_EXPORT KvObject *KvInterpreterState_GetDict(KvInterpreterState *interp) KV_NOEXCEPT;
/* Borrowed per-thread dict (created on first use), or null without an error. */
KV_EXPORT KvObject *KvThreadState_GetDict(void) KV_NOEXCEPT;

/* Creation and teardown. KvInterpreterState_New reports a failure as fatal. */
KV_EXPORT KvInterpreterState *KvInterpreterState_New(void) KV_NOEXCEPT;
KV_EXPORT void KvInterpreterState_Clear(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void KvInterpreterState_Delete(KvInterpreterState *interp) KV_NOEXCEPT;
/* New thread state of the interpreter bound to the calling thread, or null. */
KV_EXPORT KvThreadState *KvThreadState_New(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void KvThreadState_Clear(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void KvThreadState_Delete(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void KvThreadState_DeleteCurrent(void) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_KVSTATE_H */

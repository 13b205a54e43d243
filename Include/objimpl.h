/* Include/objimpl.h: object allocation, finalisation and the collector's tracking interface. */
#ifndef KV_OBJIMPL_H
#define KV_OBJIMPL_H

#include "object.h"
#include "kvmem.h"

KV_BEGIN_DECLS

/* Make memory an object of the type with one reference; null memory raises
   MemoryError and returns null. */
KV_EXPORT KvObject *KvObject_Init(KvObject *op, KvTypeObject *tp) KV_NOEXCEPT;
KV_EXPORT KvVarSizeObject *KvObject_InitVar(KvVarSizeObject *op, KvTypeObject *tp,
                                            Kv_ssize_t size) KV_NOEXCEPT;
/* New untracked object of a type without HAVE_GC (memory not zeroed), or null with
   MemoryError set. */
KV_EXPORT KvObject *_KvObject_New(KvTypeObject *tp) KV_NOEXCEPT;
KV_EXPORT KvVarSizeObject *_KvObject_NewVar(KvTypeObject *tp, Kv_ssize_t nitems) KV_NOEXCEPT;
#define KvObject_New(type, typeobj) ((type *)_KvObject_New(typeobj))
#define KvObject_NewVar(type, typeobj, n) ((type *)_KvObject_NewVar((typeobj), (n)))

/* Runs tp_finalize, at most once for collected types. May run Kavrel code. */
KV_EXPORT void KvObject_CallFinalizer(KvObject *self) KV_NOEXCEPT;
/* At the start of tp_dealloc: 0 to continue, -1 when the finaliser resurrected the object. */
KV_EXPORT int KvObject_CallFinalizerFromDealloc(KvObject *self) KV_NOEXCEPT;

/* The deferred-deallocation chain of a thread. */
struct KvThreadState;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT void _KvTrash_thread_deposit_object(struct KvThreadState *tstate, KvObject *op) KV_NOEXCEPT;
KV_EXPORT void _KvTrash_thread_destroy_chain(struct KvThreadState *tstate) KV_NOEXCEPT;
#endif

/* Collectable objects: returned untracked with one reference, or null with the error set. */
KV_EXPORT KvObject *_KvObject_GC_New(KvTypeObject *tp) KV_NOEXCEPT;
KV_EXPORT KvVarSizeObject *_KvObject_GC_NewVar(KvTypeObject *tp, Kv_ssize_t nitems) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *KvUnstable_Object_GC_NewWithExtraData(KvTypeObject *tp, size_t extra_size) KV_NOEXCEPT;
/* The object's possibly new address, or null with MemoryError (the object unchanged). */
KV_EXPORT KvVarSizeObject *_KvObject_GC_Resize(KvVarSizeObject *op, Kv_ssize_t nitems) KV_NOEXCEPT;
#endif
#define KvObject_GC_New(type, typeobj) ((type *)_KvObject_GC_New(typeobj))
#define KvObject_GC_NewVar(type, typeobj, n) ((type *)_KvObject_GC_NewVar((typeobj), (n)))
#ifndef Kv_LIMITED_INTERFACE
#define KvObject_GC_Resize(type, op, n) ((type *)_KvObject_GC_Resize(_KvVarObject_CAST(op), (n)))
#endif
/* tp_free of collectable types: untracks and frees from the start of the pre-header. */
KV_EXPORT void KvObject_GC_Del(void *op) KV_NOEXCEPT;

KV_EXPORT void KvObject_GC_Track(void *op) KV_NOEXCEPT;
KV_EXPORT void KvObject_GC_UnTrack(void *op) KV_NOEXCEPT;
KV_EXPORT int (KvObject_IS_GC)(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvObject_GC_IsTracked(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvObject_GC_IsFinalized(KvObject *op) KV_NOEXCEPT;

KV_EXPORT int KvGC_Enable(void) KV_NOEXCEPT;
KV_EXPORT int KvGC_Disable(void) KV_NOEXCEPT;
KV_EXPORT int KvGC_IsEnabled(void) KV_NOEXCEPT;

typedef int (*KvGCVisitObjectsFn)(KvObject *, void *);
#ifndef Kv_LIMITED_INTERFACE
/* Visits every tracked object (generations 0-2, then the frozen ones); 0 stops the walk. */
KV_EXPORT void KvUnstable_GC_VisitObjects(KvGCVisitObjectsFn callback, void *arg) KV_NOEXCEPT;
#endif

/* Clears the weak references to an object being destroyed and calls their callbacks. */
KV_EXPORT void KvObject_ClearWeakRefs(KvObject *object) KV_NOEXCEPT;

KV_END_DECLS

/* requested by gc */
KV_BEGIN_DECLS
/* Full collection unless automatic collection is disabled; the pending exception is kept. */
KV_EXPORT Kv_ssize_t KvGC_Collect(void) KV_NOEXCEPT;
KV_END_DECLS

#endif /* KV_OBJIMPL_H */

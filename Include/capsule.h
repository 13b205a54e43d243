/* Include/capsule.h: capsules: named native pointers passed between modules. */
#ifndef KV_CAPSULE_H
#define KV_CAPSULE_H

#include "object.h"

KV_BEGIN_DECLS

typedef void (*KvCapsule_Destructor)(KvObject *capsule);
typedef int (*KvCapsule_TraverseFn)(KvObject *capsule, KvVisitFn visit, void *arg);
typedef int (*KvCapsule_ClearFn)(KvObject *capsule);

KV_EXPORT_DATA(KvTypeObject) KvCapsule_Type;
#define KvCapsule_CheckExact(op) KV_IS_TYPE((op), &KvCapsule_Type)

/// New untracked capsule, or null (ValueError for a null pointer, MemoryError).
/// The name is not copied: it must outlive the capsule.
KV_EXPORT KvObject *KvCapsule_New(void *pointer, const char *name,
                                  KvCapsule_Destructor destructor) KV_NOEXCEPT;
/// 1 when op is a capsule with a non-null pointer and a matching name; never raises.
KV_EXPORT int KvCapsule_IsValid(KvObject *op, const char *name) KV_NOEXCEPT;
KV_EXPORT void *KvCapsule_GetPointer(KvObject *op, const char *name) KV_NOEXCEPT;
/// The name, which may be null: test KvErr_Occurred.
KV_EXPORT const char *KvCapsule_GetName(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvCapsule_Destructor KvCapsule_GetDestructor(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void *KvCapsule_GetContext(KvObject *op) KV_NOEXCEPT;
KV_EXPORT int KvCapsule_SetPointer(KvObject *op, void *pointer) KV_NOEXCEPT;
KV_EXPORT int KvCapsule_SetName(KvObject *op, const char *name) KV_NOEXCEPT;
KV_EXPORT int KvCapsule_SetDestructor(KvObject *op, KvCapsule_Destructor destructor) KV_NOEXCEPT;
KV_EXPORT int KvCapsule_SetContext(KvObject *op, void *context) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/// Makes the capsule collectable (tracks it once); both callbacks are required.
KV_EXPORT int _KvCapsule_SetTraverse(KvObject *op, KvCapsule_TraverseFn traverse,
                                     KvCapsule_ClearFn clear) KV_NOEXCEPT;
#endif
/// Imports the dotted name and returns the pointer of the capsule found there, or null.
/// Runs Kavrel code (imports). The second argument is ignored.
KV_EXPORT void *KvCapsule_Import(const char *name, int no_block) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_CAPSULE_H */

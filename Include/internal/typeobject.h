// Include/internal/typeobject.h: the type machinery's internal interface: static type
// state, lookup cache, MRO, readiness, type attributes, instances of classes.
#pragma once

#include <cstdint>

#include "object.h"
#include "typeobject.h"
#include "typeslots.h"
#include "internal/typestate.h"

struct KvInterpreterState;

#ifndef KV_TAGGED_REF_DEFINED
#define KV_TAGGED_REF_DEFINED
/// A reference word: bit 0 set means not counted (immortal or borrowed); the value 1 is null.
typedef struct KvTaggedRef {
    uintptr_t bits;
} KvTaggedRef;
#endif

namespace kv {
inline constexpr KvTaggedRef kNullTaggedRef{1};
inline KvObject *taggedObject(KvTaggedRef r) { return reinterpret_cast<KvObject *>(r.bits & ~uintptr_t{1}); }
inline bool taggedIsNull(KvTaggedRef r) { return r.bits == 1; }
/// Takes ownership of a new reference; immortal objects are tagged and their count dropped.
inline KvTaggedRef taggedFromNew(KvObject *op) {
    if (!op) return kNullTaggedRef;
    return KvTaggedRef{reinterpret_cast<uintptr_t>(op)};
}
/// Borrowed -> tagged: counted unless immortal.
inline KvTaggedRef taggedFromBorrowed(KvObject *op) {
    if (!op) return kNullTaggedRef;
    if (KV_IS_IMMORTAL(op)) return KvTaggedRef{reinterpret_cast<uintptr_t>(op) | 1};
    Kv_INCREF(op);
    return KvTaggedRef{reinterpret_cast<uintptr_t>(op)};
}
/// Turns a tagged reference into a new (counted) reference.
inline KvObject *taggedToNew(KvTaggedRef r) {
    if (taggedIsNull(r)) return nullptr;
    KvObject *op = taggedObject(r);
    if (r.bits & 1) Kv_INCREF(op);
    return op;
}
inline void taggedClose(KvTaggedRef r) {
    if (!taggedIsNull(r) && !(r.bits & 1)) Kv_DECREF(taggedObject(r));
}

inline bool isStaticBuiltin(KvTypeObject *t) { return (t->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN) != 0; }
inline bool isHeapType(KvTypeObject *t) { return (t->tp_flags & Kv_TPFLAGS_HEAPTYPE) != 0; }
inline KvHeapType *asHeap(KvTypeObject *t) { return reinterpret_cast<KvHeapType *>(t); }

/// The process-wide shared empty lookup table (never written, never freed).
KvTypeCacheTable *emptyTypeCache() noexcept;
/// A static type that no interpreter registers (one an extension readies once): every
/// interpreter reaches the one record, but its lookup table, subclass registry and weak
/// references belong to one interpreter each (KvTypesState::shared_statics).
inline bool isSharedStatic(KvTypeObject *t) {
    return (t->tp_flags & (Kv_TPFLAGS_HEAPTYPE | _Kv_TPFLAGS_STATIC_BUILTIN)) == 0;
}
/// Whether the current interpreter keeps those parts of shared static types in the type
/// records (the main interpreter does) rather than in its own map.
bool sharedStaticsInRecords() noexcept;
/// The current interpreter's state of the shared static type, made when missing and
/// `create` is set. Null when missing, or when memory ran out (no error is set).
KvSharedStaticTypeState *sharedStaticState(KvTypeObject *type, bool create) noexcept;
/// Releases what `interp` keeps of shared static types (weak references to them lose their
/// target); called while it is finalised and still current.
void releaseSharedStatics(KvInterpreterState *interp) noexcept;

/// Tp_getattro of `type` with missing-is-absence: new reference, or null with *missing
/// set to 1 and no exception. May run Kavrel code.
KvObject *typeGetAttrSuppress(KvTypeObject *type, KvObject *name, int *missing) noexcept;
/// The tp_getattro installed in `type` (for identity tests by the attribute code).
KvObject *typeGetAttro(KvObject *type, KvObject *name) noexcept;

}  // namespace kv

extern "C" {

// ---- static type state and accessors ----
KV_EXPORT KvStaticTypeRecord *_KvStaticType_GetState(KvInterpreterState *interp, KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvStaticType_ReleaseState(KvInterpreterState *interp, KvTypeObject *type, int isbuiltin,
                                          int final) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_BorrowDict(KvTypeObject *type) KV_NOEXCEPT;
/// The dict, or null while the type has none (it was never readied).
KV_EXPORT KvObject *_KvType_PeekDict(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_StoreDict(KvTypeObject *type, KvObject *dict) KV_NOEXCEPT;
KV_EXPORT void _KvType_StoreBases(KvTypeObject *type, KvObject *bases) KV_NOEXCEPT;
KV_EXPORT int _KvType_IsReadying(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_ClearReadying(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_BorrowSubclassRegistry(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_InitSubclasses(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvType_HasSubclassRegistry(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_DropSubclassRegistry(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvType_AppendSubclasses(KvTypeObject *type, KvObject *list) KV_NOEXCEPT;
/// New list of live immediate subclasses, or null.
KV_EXPORT KvObject *_KvType_SubclassList(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_PropagateMatchFlags(KvTypeObject *type, uint32_t bits) KV_NOEXCEPT;
KV_EXPORT void *_KvType_ReadSlotById(KvTypeObject *type, int id) KV_NOEXCEPT;
/// Used by the type-spec builder for every slot entry.
KV_EXPORT void _KvType_StoreSlotById(KvHeapType *type, const KvSlotEntry *entry) KV_NOEXCEPT;

// ---- version tags and lookup cache ----
KV_EXPORT uint32_t _KvType_FindCached(KvTypeObject *type, KvObject *name, KvTaggedRef *out) KV_NOEXCEPT;
/// 1 found, 0 absent, -1 failed (exception cleared); *out null on 0 and -1.
KV_EXPORT int _KvType_FindNameInMro(KvTypeObject *type, KvObject *name, KvTaggedRef *out) KV_NOEXCEPT;
KV_EXPORT int _KvType_EnsureVersionTag(KvInterpreterState *interp, KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_AssignVersion(KvTypeObject *type, uint32_t tag) KV_NOEXCEPT;
KV_EXPORT void _KvType_PropagateModified(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_CheckMroCacheable(KvTypeObject *type, KvObject *tuple) KV_NOEXCEPT;
/// Result of probing a type's lookup table: on a hit, `found` is 1 and `value` (possibly the
/// tagged null: known to be absent) is valid for `version`.
struct KvTypeCacheResult {
    KvTaggedRef value;
    int found;
    uint32_t version;
};
KV_EXPORT KvTypeCacheResult _KvTypeCache_Lookup(KvTypeObject *type, KvObject *name) KV_NOEXCEPT;
KV_EXPORT void _KvTypeCache_Insert(KvTypeCacheTable *table, KvObject *name, KvObject *value) KV_NOEXCEPT;
KV_EXPORT void _KvTypeCache_Invalidate(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvTypeCache_Release(KvTypeCacheTable *table) KV_NOEXCEPT;
KV_EXPORT KvTypeCacheTable **_KvTypeCache_Slot(KvTypeObject *type) KV_NOEXCEPT;

// ---- type attributes ----
KV_EXPORT KvObject *_KvType_QualNameGetter(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_ComputeModuleName(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT const char *_KvType_FindSignatureEnd(const char *text) KV_NOEXCEPT;
KV_EXPORT const char *_KvType_DocWithoutSignature(const char *name, const char *doc) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_TextSignatureFromDoc(const char *name, const char *doc, int flags) KV_NOEXCEPT;
KV_EXPORT int _KvType_MergeClassDict(KvObject *dict, KvObject *cls) KV_NOEXCEPT;

// ---- MRO ----
KV_EXPORT KvObject *_KvType_DefaultMro(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvType_MergeMro(KvObject *list, KvObject **seqs, Kv_ssize_t n) KV_NOEXCEPT;
/// Raises the inconsistent-order TypeError for the heads left at `positions`.
KV_EXPORT void _KvType_RaiseMroConflict(KvObject **seqs, Kv_ssize_t n, const Kv_ssize_t *positions) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_InvokeMro(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvType_UpdateMro(KvTypeObject *type, KvObject **old_mro) KV_NOEXCEPT;
KV_EXPORT KvTypeObject *_KvType_SolidBase(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvTypeObject *_KvType_BestBase(KvObject *bases) KV_NOEXCEPT;
/// 1 compatible; 0 with TypeError. class_mode: 1 for __class__, 0 for __bases__.
KV_EXPORT int _KvType_CompatibleForAssignment(KvTypeObject *subject, KvTypeObject *newto, const char *attr,
                                              int class_mode) KV_NOEXCEPT;

// ---- calling, allocation, special methods ----
KV_EXPORT KvObject *_KvType_AllocNoTrack(KvTypeObject *type, Kv_ssize_t nitems) KV_NOEXCEPT;
KV_EXPORT int _KvObject_LookupSpecialMethod(KvObject *name, KvTaggedRef *method, KvTaggedRef *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallUnboundNoArgs(int unbound, KvObject *callable, KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallSpecialWithArgs(KvObject *self, KvObject *name, KvObject *args,
                                                  KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallSpecialVector(KvObject *name, KvObject *const *args, size_t nargs) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallSpecialVectorOrNotImplemented(KvObject *name, KvObject *const *args,
                                                                size_t nargs) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallSpecialNoArgsCore(KvObject *self, KvObject *name, int *none_flag) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_CallSpecialOneArgCore(KvObject *self, KvObject *name, KvObject *arg,
                                                    int *none_flag) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_MaybeCallSpecialNoArgs(KvObject *self, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvObject_MaybeCallSpecialOneArg(KvObject *self, KvObject *name, KvObject *arg) KV_NOEXCEPT;

// ---- attribute access on tagged references, method lookup for call sites ----
KV_EXPORT KvTaggedRef _KvObject_GetAttrStackRef(KvObject *obj, KvObject *name) KV_NOEXCEPT;
/// 1: *method_slot is an unbound method, *self_slot keeps the object; 0: *method_slot is the
/// value and *self_slot is emptied; -1: both empty, exception set. Counted references.
KV_EXPORT int _KvObject_LookupMethodRef(struct KvThreadState *tstate, KvObject **self_slot, KvObject *name,
                                        KvObject **method_slot) KV_NOEXCEPT;

// ---- type attribute access and teardown ----
KV_EXPORT KvTaggedRef _KvType_GetAttrCore(KvTypeObject *type, KvObject *name, int *suppress) KV_NOEXCEPT;
KV_EXPORT void _KvType_LeaveBases(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_ReleaseInternals(KvTypeObject *type, int final) KV_NOEXCEPT;
KV_EXPORT void _KvStaticType_FiniForInterp(KvInterpreterState *interp, KvTypeObject *type, int isbuiltin,
                                           int final) KV_NOEXCEPT;

// ---- instances of classes ----
KV_EXPORT int _KvClassInstance_Traverse(KvObject *self, KvVisitFn visit, void *arg) KV_NOEXCEPT;
KV_EXPORT void _KvClassInstance_ClearSlotMembers(KvTypeObject *cls, KvObject *self) KV_NOEXCEPT;
KV_EXPORT int _KvClassInstance_Clear(KvObject *self) KV_NOEXCEPT;
KV_EXPORT void _KvClassInstance_Dealloc(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvClassInstance_GetDict(KvObject *self, void *closure) KV_NOEXCEPT;
KV_EXPORT int _KvClassInstance_SetDict(KvObject *self, KvObject *value, void *closure) KV_NOEXCEPT;
KV_EXPORT int _KvObject_StoreDict(KvObject *self, KvObject *value) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvClassInstance_GetWeakref(KvObject *self, void *closure) KV_NOEXCEPT;

// ---- readiness ----
KV_EXPORT int _KvType_ReadyCore(KvTypeObject *type, int initial, int finish) KV_NOEXCEPT;
KV_EXPORT int _KvType_InheritSpecial(KvTypeObject *type, KvTypeObject *base) KV_NOEXCEPT;
KV_EXPORT int _KvType_InheritSlots(KvTypeObject *type, KvTypeObject *base) KV_NOEXCEPT;
KV_EXPORT int _KvType_FillDict(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvType_AddMethods(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvType_RegisterWithBases(KvTypeObject *type) KV_NOEXCEPT;

// ---- class creation ----
/// Borrowed most derived metaclass of metatype and the bases' types, or null with TypeError.
KV_EXPORT KvTypeObject *_KvType_PickMetaclass(KvTypeObject *metatype, KvObject *bases) KV_NOEXCEPT;
/// type.__new__(name, bases, namespace). New class or null. Runs Kavrel code.
KV_EXPORT KvObject *_KvType_NewType(KvTypeObject *metatype, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_Vectorcall(KvObject *callable, KvObject *const *args, size_t nargsf,
                                       KvObject *kwnames) KV_NOEXCEPT;
/// Tells every attribute with __set_name__ its class and name. 0 or -1. Runs Kavrel code.
KV_EXPORT int _KvType_CallSetName(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvType_RegisterWithAllBases(KvTypeObject *type, KvObject *bases) KV_NOEXCEPT;
KV_EXPORT void _KvType_UnlinkFromBases(KvTypeObject *type, KvObject *bases) KV_NOEXCEPT;
KV_EXPORT int _KvStaticType_ReadyForInterp(KvInterpreterState *interp, KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT int _KvStaticType_RegisterForInterp(KvInterpreterState *interp, KvTypeObject *type, int is_builtin,
                                              int initial) KV_NOEXCEPT;

}  // extern "C"

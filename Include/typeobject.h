/* Include/typeobject.h: type objects: readiness, lookup, specs, slots and accessors. */
#ifndef KV_TYPEOBJECT_H
#define KV_TYPEOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

struct KvDictKeysObject;
struct KvInterpreterState;

#ifndef Kv_LIMITED_INTERFACE
/* A type made at run time (a class or a type from a spec). The suite pointers of the
   type record point at the embedded suites. */
typedef struct KvHeapType {
    KvTypeObject ht_type;
    KvAsyncSuite as_async;
    KvNumberSuite as_number;
    KvMappingSuite as_mapping;
    KvSequenceSuite as_sequence;
    KvBufferSuite as_buffer;
    KvObject *ht_name;              /* str: __name__ */
    KvObject *heap_slots;           /* tuple of __slots__ names, or null */
    KvObject *ht_qualname;          /* str: __qualname__ */
    struct KvDictKeysObject *heap_shared_keys;
    KvObject *heap_module;          /* owned, may be null */
    char *heap_name_copy;           /* owned (memory domain), may be null */
    void *heap_token;
    KvObject *heap_spec_getitem;    /* specialiser cache, not counted */
    uint32_t heap_spec_getitem_version;
    uint32_t heap_plain_dealloc_tag;   /* version tag under which instances were found to need
                                          no finaliser, slot or base work when freed; 0: none */
    KvObject *heap_spec_init;       /* specialiser cache, not counted */
} KvHeapType;

typedef int (*KvType_WatchCallback)(KvTypeObject *type);
#endif

/* ---- record, flags and slot access ---- */
/* The field a spec slot id names, or null (also for a missing suite). SystemError for ids
   that name no field; a caller tells failure by the pending exception. */
KV_EXPORT void *KvType_GetSlot(KvTypeObject *type, int slot) KV_NOEXCEPT;
KV_EXPORT uint32_t KvType_GetFlags(KvTypeObject *type) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int KvType_SUPPORTS_WEAKREFS(KvTypeObject *type) KV_NOEXCEPT;
/* Borrowed dict (the current interpreter's for static built-in types), or null. */
KV_EXPORT KvObject *_KvType_GetDict(KvTypeObject *type) KV_NOEXCEPT;
/* New reference to the type dict, or null. */
KV_EXPORT KvObject *KvType_GetDict(KvTypeObject *type) KV_NOEXCEPT;
/* Borrowed subclass registry, or null. */
KV_EXPORT KvObject *_KvType_LookupSubclasses(KvTypeObject *type) KV_NOEXCEPT;
/* New list of the types of the current interpreter's built-in static type records. */
KV_EXPORT KvObject *_KvStaticType_GetBuiltins(void) KV_NOEXCEPT;

/* ---- version tags, lookup and watchers ---- */
/* Borrowed reference or null; never leaves an exception. */
KV_EXPORT KvObject *_KvType_Lookup(KvTypeObject *type, KvObject *name) KV_NOEXCEPT;
/* New reference or null; never leaves an exception. */
KV_EXPORT KvObject *_KvType_LookupRef(KvTypeObject *type, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvType_LookupRefAndVersion(KvTypeObject *type, KvObject *name,
                                                uint32_t *version) KV_NOEXCEPT;
#endif
KV_EXPORT void KvType_Modified(KvTypeObject *type) KV_NOEXCEPT;
/* Makes the type immutable once every other entry of its MRO is; 0 or -1 with TypeError. */
KV_EXPORT int KvType_Freeze(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT unsigned int KvType_ClearCache(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int KvUnstable_Type_AssignVersionTag(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void _KvType_SetVersion(KvTypeObject *type, uint32_t version) KV_NOEXCEPT;
KV_EXPORT int _KvType_CacheInitForSpecialization(KvHeapType *type, KvObject *init,
                                                 uint32_t version) KV_NOEXCEPT;
KV_EXPORT int KvType_AddWatcher(KvType_WatchCallback callback) KV_NOEXCEPT;
KV_EXPORT int KvType_ClearWatcher(int watcher_id) KV_NOEXCEPT;
KV_EXPORT int KvType_Watch(int watcher_id, KvObject *type) KV_NOEXCEPT;
KV_EXPORT int KvType_Unwatch(int watcher_id, KvObject *type) KV_NOEXCEPT;

/* ---- naming and documentation ---- */
KV_EXPORT const char *_KvType_Name(KvTypeObject *type) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvType_GetFullyQualifiedName(KvTypeObject *type) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvType_JoinedQualName(KvTypeObject *type, char sep) KV_NOEXCEPT;
#endif

/* ---- MRO and subtypes ---- */
KV_EXPORT int KvType_IsSubtype(KvTypeObject *a, KvTypeObject *b) KV_NOEXCEPT;

/* ---- calling and allocation ---- */
KV_EXPORT KvObject *KvType_GenericAlloc(KvTypeObject *type, Kv_ssize_t nitems) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_GenericNew(KvTypeObject *type, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvType_NewManagedObject(KvTypeObject *type) KV_NOEXCEPT;
#endif

/* ---- readiness ---- */
/* 0 when the type is ready, -1 with an exception. */
KV_EXPORT int KvType_Ready(KvTypeObject *type) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvStaticType_InitForExtension(struct KvInterpreterState *interp,
                                             KvTypeObject *type) KV_NOEXCEPT;
#endif

/* ---- attribute access through the type's slots ---- */
/* New reference, or null with an exception (AttributeError carries name and obj). */
KV_EXPORT KvObject *KvObject_GetAttr(KvObject *obj, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvObject_GetAttrString(KvObject *obj, const char *name) KV_NOEXCEPT;
struct KvIdentifierRecord;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_GetAttrId(KvObject *obj, struct KvIdentifierRecord *id) KV_NOEXCEPT;
#endif
/* 1 with a new reference, 0 missing (no exception), -1 error. */
KV_EXPORT int KvObject_GetOptionalAttr(KvObject *obj, KvObject *name, KvObject **result) KV_NOEXCEPT;
KV_EXPORT int KvObject_GetOptionalAttrString(KvObject *obj, const char *name, KvObject **result) KV_NOEXCEPT;
KV_EXPORT int KvObject_HasAttrWithError(KvObject *obj, KvObject *name) KV_NOEXCEPT;
KV_EXPORT int KvObject_HasAttrStringWithError(KvObject *obj, const char *name) KV_NOEXCEPT;
/* 1 or 0; an error is reported as unraisable and gives 0. */
KV_EXPORT int KvObject_HasAttr(KvObject *obj, KvObject *name) KV_NOEXCEPT;
KV_EXPORT int KvObject_HasAttrString(KvObject *obj, const char *name) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvObject_HasAbstractFlag(KvObject *obj) KV_NOEXCEPT;
#endif
/* 0, or -1 with an exception; a null value deletes. May run Kavrel code. */
KV_EXPORT int KvObject_SetAttr(KvObject *obj, KvObject *name, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvObject_SetAttrString(KvObject *obj, const char *name, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvObject_DelAttr(KvObject *obj, KvObject *name) KV_NOEXCEPT;
KV_EXPORT int KvObject_DelAttrString(KvObject *obj, const char *name) KV_NOEXCEPT;

/* ---- generic attribute access ---- */
KV_EXPORT KvObject *KvObject_GenericGetAttr(KvObject *obj, KvObject *name) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvObject_GenericGetAttrWithDict(KvObject *obj, KvObject *name,
                                                     KvObject *dict, int suppress) KV_NOEXCEPT;
#endif
KV_EXPORT int KvObject_GenericSetAttr(KvObject *obj, KvObject *name, KvObject *value) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvObject_GenericSetAttrWithDict(KvObject *obj, KvObject *name, KvObject *value,
                                               KvObject *dict) KV_NOEXCEPT;
#endif
KV_EXPORT int KvObject_GenericSetDict(KvObject *obj, KvObject *value, void *closure) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject **_KvObject_GetDictPtr(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject **_KvObject_ComputedDictPtr(KvObject *obj) KV_NOEXCEPT;
/* 1: *method is an unbound function to call with obj first; 0: *method is the value,
   or null with an exception. */
KV_EXPORT int _KvObject_GetMethod(KvObject *obj, KvObject *name, KvObject **method) KV_NOEXCEPT;
/* Fills "name" and "obj" of a pending AttributeError; 1 only when filling failed. */
KV_EXPORT int _KvObject_SetAttributeErrorContext(KvObject *obj, KvObject *name) KV_NOEXCEPT;

/* ---- special-method lookup ---- */
/* New reference bound to obj, or null (no exception when absent). May run Kavrel code. */
KV_EXPORT KvObject *_KvObject_LookupSpecial(KvObject *obj, KvObject *name) KV_NOEXCEPT;
#endif

KV_END_DECLS


/* slots */
KV_BEGIN_DECLS
struct KvType_Spec;
struct KvSlotRecord;
struct KvModuleDef;

/* Heap types from specs: new reference, or null with the error set. bases may be null,
   a type or a tuple of types. */
KV_EXPORT KvObject *KvType_FromSpec(struct KvType_Spec *spec) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_FromSpecWithBases(struct KvType_Spec *spec, KvObject *bases) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_FromModuleAndSpec(KvObject *module, struct KvType_Spec *spec,
                                             KvObject *bases) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_FromMetaclass(KvTypeObject *metaclass, KvObject *module,
                                         struct KvType_Spec *spec, KvObject *bases) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_FromSlots(const struct KvSlotRecord *slots) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvType_MakeHeapType(const struct KvSlotRecord *slots, struct KvType_Spec *spec,
                                         KvTypeObject *metaclass, KvObject *module,
                                         KvObject *bases) KV_NOEXCEPT;
#endif

/* Accessors for extension modules. */
KV_EXPORT KvObject *KvType_GetName(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_GetQualName(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_GetModuleName(KvTypeObject *type) KV_NOEXCEPT;
/* Borrowed; TypeError for a static type or a heap type without a module. */
KV_EXPORT KvObject *KvType_GetModule(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *KvType_GetModule_DuringGC(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void *KvType_GetModuleState(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT void *KvType_GetModuleState_DuringGC(KvTypeObject *type) KV_NOEXCEPT;
/* Borrowed, never raises. */
KV_EXPORT KvObject *KvType_GetModuleByToken_DuringGC(KvTypeObject *type, const void *token) KV_NOEXCEPT;
/* New reference, or null with TypeError. */
KV_EXPORT KvObject *KvType_GetModuleByToken(KvTypeObject *type, const void *token) KV_NOEXCEPT;
/* Borrowed, or null with TypeError. */
KV_EXPORT KvObject *KvType_GetModuleByDef(KvTypeObject *type, struct KvModuleDef *def) KV_NOEXCEPT;
/* 1 found, 0 not found, -1 error; *result gets a borrowed (DuringGC) or new reference. */
KV_EXPORT int KvType_GetBaseByToken_DuringGC(KvTypeObject *type, void *token,
                                             KvTypeObject **result) KV_NOEXCEPT;
KV_EXPORT int KvType_GetBaseByToken(KvTypeObject *type, void *token,
                                    KvTypeObject **result) KV_NOEXCEPT;
KV_EXPORT void *KvObject_GetTypeData(KvObject *obj, KvTypeObject *cls) KV_NOEXCEPT;
KV_EXPORT void *KvObject_GetTypeData_DuringGC(KvObject *obj, KvTypeObject *cls) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvType_GetTypeDataSize(KvTypeObject *cls) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT void *KvObject_GetItemData(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT void *KvObject_GetItemData_DuringGC(KvObject *obj) KV_NOEXCEPT;
#endif
KV_END_DECLS
#endif /* KV_TYPEOBJECT_H */

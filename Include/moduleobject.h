/* Include/moduleobject.h: module objects and module definitions. */
#ifndef KV_MODULEOBJECT_H
#define KV_MODULEOBJECT_H

#include "object.h"
#include "methodobject.h"
#include "dictobject.h"
#include "typeslots.h"

// Describes native modules and declares how they are created, initialised and queried. A module
// comes from a KvModuleDef alone, from a definition with a spec, or from a slot array with a spec.
// In the multi-phase form, creation and execution are separate calls, so the module object exists
// before its exec code runs. The module object carries its own state block, state hooks and token,
// which the accessors take from the module rather than from a definition.
KV_BEGIN_DECLS

struct KvSlotEntry;
struct KvSlotRecord;

/* The head every module definition starts with. */
typedef struct KvModuleDef_Base {
    // Being the first member, this makes a static definition usable as a KvObject, with
    // KvModuleDef_Type as its type object.
    KvObject ob_base;
    KvObject *(*m_initfunc)(void);
    Kv_ssize_t m_index;
    KvObject *m_dictcopy;
} KvModuleDef_Base;

// The initialisers are positional, so they must follow the member order of KvModuleDef_Base:
// object head, m_initfunc, m_index, m_dictcopy.
#define KvModuleDef_HEAD_INIT { KvObject_HEAD_INIT(NULL), NULL, 0, NULL }

typedef struct KvModuleDef {
    KvModuleDef_Base m_base;
    const char *m_name;
    const char *m_doc;
    Kv_ssize_t m_size;               /* negative: no per-module state (single phase only) */
    // Ends with an entry whose ml_name is null; no count is stored.
    KvMethodEntry *m_methods;
    struct KvSlotEntry *m_slots;     /* non-null: multi-phase */
    KvTraverseFn m_traverse;
    KvInquiryFn m_clear;
    KvFreeFn m_free;
} KvModuleDef;

// Small integers cast to pointers, so that they fit where a pointer value is expected. The first
// equals a null pointer, so null here is an answer and not a missing value.
#define Kv_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED ((void *)0)
#define Kv_MOD_MULTIPLE_INTERPRETERS_SUPPORTED ((void *)1)
#define Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED ((void *)2)

/* Interface versions a module may declare. */
#define KAVREL_API_VERSION 1013
#define KAVREL_ABI_VERSION 3

typedef struct KvModuleObject {
    KvObject ob_base;
    KvObject *attr_dict;
    void *state_block;
    KvObject *weakref_list;
    KvObject *cached_name;
    // Tells whether module_token, a bare void *, may be treated as a KvModuleDef *. A module made
    // from a slot array has no such definition.
    uint8_t token_is_def;
    Kv_ssize_t state_size;
    // These hooks mirror m_traverse, m_clear and m_free of the definition, so a module built
    // without a KvModuleDef can have them too.
    KvTraverseFn state_traverse;
    KvInquiryFn state_clear;
    KvFreeFn state_free;
    void *module_token;
    int (*exec_func)(KvObject *);
} KvModuleObject;

KV_EXPORT_DATA(KvTypeObject) KvModule_Type;
KV_EXPORT_DATA(KvTypeObject) KvModuleDef_Type;

KV_EXPORT int KvModule_Check(KvObject *op) KV_NOEXCEPT;
#define KvModule_CheckExact(op) KV_IS_TYPE((op), &KvModule_Type)

/* Module objects. */
KV_EXPORT KvObject *KvModule_NewObject(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvModule_New(const char *name) KV_NOEXCEPT;
/// Borrowed.
KV_EXPORT KvObject *KvModule_GetDict(KvObject *m) KV_NOEXCEPT;
KV_EXPORT KvObject *KvModule_GetNameObject(KvObject *m) KV_NOEXCEPT;
KV_EXPORT const char *KvModule_GetName(KvObject *m) KV_NOEXCEPT;
KV_EXPORT KvObject *KvModule_GetFilenameObject(KvObject *m) KV_NOEXCEPT;
KV_EXPORT const char *KvModule_GetFilename(KvObject *m) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvModule_GetFileAttr(KvObject *m) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvModule_CopyFileName(KvObject *m, char *buffer) KV_NOEXCEPT;
#endif
KV_EXPORT KvModuleDef *KvModule_GetDef(KvObject *m) KV_NOEXCEPT;
KV_EXPORT void *KvModule_GetState(KvObject *m) KV_NOEXCEPT;
KV_EXPORT void *KvModule_GetState_DuringGC(KvObject *m) KV_NOEXCEPT;
// The size is stored through the pointer and the return value is the status, so a size of 0 stays
// distinct from an error.
KV_EXPORT int KvModule_GetStateSize(KvObject *m, Kv_ssize_t *size) KV_NOEXCEPT;
KV_EXPORT int KvModule_GetToken(KvObject *m, void **token) KV_NOEXCEPT;
KV_EXPORT int KvModule_GetToken_DuringGC(KvObject *m, void **token) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvModuleSpec_InitializingFlag(KvObject *spec) KV_NOEXCEPT;
KV_EXPORT int _KvModuleSpec_LocationOrigin(KvObject *spec, KvObject **origin) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvModule_GetDictAttr(KvObject *m) KV_NOEXCEPT;
/// Shutdown: replaces the dict's values by None in two passes, keeping __builtins__.
KV_EXPORT void _KvModule_WipeDict(KvObject *dict) KV_NOEXCEPT;
KV_EXPORT int _KvModule_InitDict(KvObject *m, KvObject *dict, KvObject *name, KvObject *doc) KV_NOEXCEPT;
/// Attribute lookup; suppress 1 answers null without AttributeError for a missing name.
KV_EXPORT KvObject *_KvModule_GetAttroImpl(KvObject *m, KvObject *name, int suppress) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvModule_GetAttro(KvObject *m, KvObject *name) KV_NOEXCEPT;
KV_EXPORT int _KvModule_DictWatcher(KvDict_WatchEvent event, KvObject *dict, KvObject *key,
                                    KvObject *new_value) KV_NOEXCEPT;
#endif

/* Module definitions and creation. */
KV_EXPORT KvObject *KvModuleDef_Init(KvModuleDef *def) KV_NOEXCEPT;
KV_EXPORT KvObject *KvModule_Create2(KvModuleDef *def, int apiver) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvModule_CreateFromDef(KvModuleDef *def, int apiver) KV_NOEXCEPT;
#endif
// Expands in the extension's own source, so the version passed is the one of the header it was
// compiled with (1013 here), not that of the running interpreter.
#define KvModule_Create(def) KvModule_Create2((def), KAVREL_API_VERSION)
KV_EXPORT KvObject *KvModule_FromDefAndSpec2(KvModuleDef *def, KvObject *spec, int apiver) KV_NOEXCEPT;
#define KvModule_FromDefAndSpec(def, spec) KvModule_FromDefAndSpec2((def), (spec), KAVREL_API_VERSION)
KV_EXPORT KvObject *KvModule_FromSlotsAndSpec(const struct KvSlotRecord *slots, KvObject *spec) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvModule_CheckApiVersion(const char *name, int apiver) KV_NOEXCEPT;
#endif
// Takes no definition, so what to run has to come from the module itself; KvModule_ExecDef is
// given the definition by its caller.
KV_EXPORT int KvModule_Exec(KvObject *m) KV_NOEXCEPT;
KV_EXPORT int KvModule_ExecDef(KvObject *m, KvModuleDef *def) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
// No size is passed, so state_size must already be set on the module.
KV_EXPORT int _KvModule_AllocState(KvObject *m) KV_NOEXCEPT;
KV_EXPORT int _KvModule_RunExec(KvObject *m, int (*exec)(KvObject *)) KV_NOEXCEPT;
#endif
// Built-in function objects keep a pointer to their entry without owning it, so the table must
// outlive them; use static storage, not a local array.
KV_EXPORT int KvModule_AddFunctions(KvObject *m, KvMethodEntry *functions) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvModule_AddFunctionsTo(KvObject *m, KvObject *name, KvMethodEntry *functions) KV_NOEXCEPT;
#endif
KV_EXPORT int KvModule_SetDocString(KvObject *m, const char *doc) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_MODULEOBJECT_H */

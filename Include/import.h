/* Include/import.h: the import system as embedders and extension modules reach it: the
   modules mapping, import entries, the built-in module table, frozen modules and the
   lazy-import switches. */
#ifndef KV_IMPORT_H
#define KV_IMPORT_H

#include "object.h"
#include "moduleobject.h"

KV_BEGIN_DECLS

/* One record of the built-in module table; a null name ends a table. */
typedef struct KvInittab {
    const char *name;
    KvObject *(*initfunc)(void);
} KvInittab;

#ifndef Kv_LIMITED_INTERFACE
/* One record of a frozen-module table; a null name ends a table. A negative size also
   marks a package, its absolute value being the length. */
typedef struct KvFrozenModule {
    const char *name;
    const unsigned char *code;
    int32_t size;
    int32_t is_package;
} KvFrozenModule;
#endif

/* The table of built-in modules in use (the static table until an embedder extends it). */
KV_EXPORT_DATA(KvInittab *) KvImport_Inittab;
#ifndef Kv_LIMITED_INTERFACE
/* The embedder's frozen-module table, null unless an embedder sets it. */
KV_EXPORT_DATA(const KvFrozenModule *) KvImport_FrozenModules;
#endif

/* The modules mapping (sys.modules). */
KV_EXPORT KvObject *KvImport_GetModuleDict(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_GetModule(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_AddModuleRef(const char *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_AddModuleObject(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_AddModule(const char *name) KV_NOEXCEPT;

/* Import entries. */
KV_EXPORT KvObject *KvImport_ImportModuleLevelObject(KvObject *name, KvObject *globals, KvObject *locals,
                                                     KvObject *fromlist, int level) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ImportModuleLevel(const char *name, KvObject *globals, KvObject *locals,
                                               KvObject *fromlist, int level) KV_NOEXCEPT;
/* The import with globals and a from-list but no level of its own: an absolute import. */
#define KvImport_ImportModuleEx(name, globals, locals, fromlist) \
    KvImport_ImportModuleLevel((name), (globals), (locals), (fromlist), 0)
KV_EXPORT KvObject *KvImport_Import(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ImportModule(const char *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ImportModuleNoBlock(const char *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ImportModuleAttr(KvObject *modname, KvObject *attrname) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ImportModuleAttrString(const char *modname, const char *attrname) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ReloadModule(KvObject *module) KV_NOEXCEPT;

/* Executing a code object as a module. */
KV_EXPORT KvObject *KvImport_ExecCodeModuleObject(KvObject *name, KvObject *code, KvObject *pathname,
                                                  KvObject *cpathname) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ExecCodeModuleWithPathnames(const char *name, KvObject *code, const char *pathname,
                                                         const char *cpathname) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ExecCodeModuleEx(const char *name, KvObject *code, const char *pathname) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ExecCodeModule(const char *name, KvObject *code) KV_NOEXCEPT;

KV_EXPORT KvObject *KvImport_GetImporter(KvObject *path) KV_NOEXCEPT;

/* Bytecode-cache identity. */
KV_EXPORT Kv_long KvImport_GetMagicNumber(void) KV_NOEXCEPT;
KV_EXPORT const char *KvImport_GetMagicTag(void) KV_NOEXCEPT;

/* The built-in module table, before start-up only. */
KV_EXPORT int KvImport_ExtendInittab(KvInittab *newtab) KV_NOEXCEPT;
KV_EXPORT int KvImport_AppendInittab(const char *name, KvObject *(*initfunc)(void)) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_CreateModuleFromInitfunc(KvObject *spec, KvObject *(*initfunc)(void)) KV_NOEXCEPT;

/* Frozen modules. */
KV_EXPORT int KvImport_ImportFrozenModuleObject(KvObject *name) KV_NOEXCEPT;
KV_EXPORT int KvImport_ImportFrozenModule(const char *name) KV_NOEXCEPT;

/* Per-module state lookup for single-phase modules. */
KV_EXPORT KvObject *KvState_FindModule(KvModuleDef *def) KV_NOEXCEPT;
KV_EXPORT int KvState_AddModule(KvObject *module, KvModuleDef *def) KV_NOEXCEPT;
KV_EXPORT int KvState_RemoveModule(KvModuleDef *def) KV_NOEXCEPT;

/* Lazy imports. */
KV_EXPORT_DATA(KvTypeObject) KvLazyImport_Type;
KV_EXPORT int KvImport_SetLazyImportsMode(int mode) KV_NOEXCEPT;
KV_EXPORT int KvImport_GetLazyImportsMode(void) KV_NOEXCEPT;
KV_EXPORT int KvImport_SetLazyImportsFilter(KvObject *filter) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_GetLazyImportsFilter(void) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* The profiler trampoline is not supported on this platform; both do nothing. */
KV_EXPORT int KvUnstable_PerfTrampoline_CompileCode(KvObject *code) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_PerfTrampoline_SetPersistAfterFork(int enable) KV_NOEXCEPT;
#endif

KV_EXPORT KvObject *KvInit__imp(void) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_IMPORT_H */

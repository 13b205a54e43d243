// Include/internal/import.h: the runtime side of the import system: start-up and
// shutdown steps, the import core's helpers, the module-definition registry and
// extension cache, extension loading, frozen lookups and lazy imports.
#pragma once

#include "../import.h"
#include "tolvane/initconfig.h"

struct KvThreadState;
struct KvInterpreterState;
struct KvEvalFrame;

/// The bytecode-cache identity.
inline constexpr int32_t kKvImportMagicNumber = 168627834;
inline constexpr const char kKvImportMagicTag[] = "tolvane-316";

/// Frozen-lookup statuses.
enum : int {
    KV_FROZEN_OKAY = 0,
    KV_FROZEN_BAD_NAME = 1,
    KV_FROZEN_NOT_FOUND = 2,
    KV_FROZEN_EXCLUDED = 4,
    KV_FROZEN_INVALID = 5,
};

/// What a frozen lookup found.
struct KvFrozenInfo {
    KvObject *nameobj;                 // borrowed: the name looked up
    const unsigned char *data;
    Kv_ssize_t size;
    uint8_t is_package;
    uint8_t is_alias;
    const char *origname;              // null: the module exists only frozen
};

/// One row of the frozen alias table; a null name ends it.
struct KvFrozenAlias {
    const char *name;
    const char *orig;
};

/// Origins of a module made by an init function.
enum : int32_t { KV_EXT_ORIGIN_CORE = 1, KV_EXT_ORIGIN_BUILTIN = 2, KV_EXT_ORIGIN_DYNAMIC = 3 };

/// One extension load attempt; object fields are strong references.
struct KvExtLoaderInfo {
    KvObject *filename;                // str or null (dynamic only)
    KvObject *name;                    // str, the full dotted name
    KvObject *name_encoded;            // bytes, the symbol form of the last component
    KvObject *path;                    // str: the file name (dynamic) or the name
    int32_t origin;
    const char *const *hook_prefixes;  // {init prefix, export prefix}
    const char *newcontext;            // UTF-8 of `name`, owned by it
};

/// What an init function returned.
struct KvExtInitResult {
    KvModuleDef *def;
    KvObject *module;
    int32_t kind;                      // 0 unknown, 1 single-phase, 2 multi-phase, 3 invalid
    struct Err {
        int32_t kind;
        KvObject *exc;
    } *err;
    Err err_storage;
};

/// Extension-cache record.
struct KvCachedExtension {
    KvModuleDef *def;
    KvObject *(*initfunc)(void);
    int64_t index;
    struct Copy {
        KvObject *dict;
        int64_t interpid;
    } *copied;
    Copy copied_storage;
    int32_t origin;
};

KV_BEGIN_DECLS

/// The frozen tables (bootstrap, standard library, test) and the alias table. They point
/// at empty tables until the build's frozen data is found.
KV_EXPORT_DATA(const KvFrozenModule *) _KvImport_FrozenBootstrap;
KV_EXPORT_DATA(const KvFrozenModule *) _KvImport_FrozenStdlib;
KV_EXPORT_DATA(const KvFrozenModule *) _KvImport_FrozenTest;
KV_EXPORT_DATA(const KvFrozenAlias *) _KvImport_FrozenAliases;
/// The marshalled path-calculation program, or null/0 when the build carries none.
KV_EXPORT const unsigned char *_KvImport_FrozenGetpath(Kv_ssize_t *size) KV_NOEXCEPT;

// ---- start-up and shutdown (called by the initialisation sequence) ----
/// Process state: copies KvImport_Inittab. Origin "_KvImport_Init" on failure.
KV_EXPORT KvStatus _KvImport_Init(void) KV_NOEXCEPT;
/// Frees the table copy and the extension cache (runtime finalisation).
KV_EXPORT void _KvImport_Fini(void) KV_NOEXCEPT;
/// Points KvImport_Inittab back at the static table and frees an embedder's extension.
KV_EXPORT void _KvImport_ResetInittab(void) KV_NOEXCEPT;
/// Bootstrap of _frozen_importlib and _imp; status "failed to initialize importlib".
KV_EXPORT KvStatus _KvImport_InitCore(KvThreadState *tstate, KvObject *sysmod, int importlib) KV_NOEXCEPT;
/// _install_external_importers + the zip hook; statuses from "_KvImport_InitExternal".
KV_EXPORT KvStatus _KvImport_InitExternal(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _KvImport_BootstrapImportlib(KvThreadState *tstate, KvObject *sysmod) KV_NOEXCEPT;
KV_EXPORT int _KvImport_InstallZipHook(KvThreadState *tstate, int verbose) KV_NOEXCEPT;
KV_EXPORT void _KvImport_ShutdownPathHooks(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvImport_ShutdownCore(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvImport_ReleaseCoreRefs(KvInterpreterState *interp) KV_NOEXCEPT;
/// The saved builtins functions: start-up stores `__import__`/`__lazy_import__` here.
KV_EXPORT void _KvImport_SetSavedImportFunctions(KvInterpreterState *interp, KvObject *import_func,
                                                 KvObject *lazy_import_func) KV_NOEXCEPT;
/// The import machinery module (_frozen_importlib), borrowed, or null.
KV_EXPORT KvObject *_KvImport_GetImportLib(void) KV_NOEXCEPT;

// ---- import core ----
KV_EXPORT int _KvImport_SetModule(KvObject *name, KvObject *module) KV_NOEXCEPT;
KV_EXPORT int _KvImport_SetModuleString(const char *name, KvObject *module) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_LookupModule(KvThreadState *tstate, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_GetOrCreateModuleIn(KvObject *modules, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_GetOrCreateModule(KvThreadState *tstate, KvObject *name) KV_NOEXCEPT;
KV_EXPORT void _KvImport_DropModule(KvThreadState *tstate, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_ResolveRelativeName(KvThreadState *tstate, KvObject *name, KvObject *globals,
                                                  int level) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_AbsoluteName(KvThreadState *tstate, KvObject *name, KvObject *globals,
                                           int level) KV_NOEXCEPT;
KV_EXPORT int _KvImport_AwaitModuleInit(KvInterpreterState *interp, KvObject *module, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_CallFindAndLoad(KvThreadState *tstate, KvObject *absname,
                                              const char *funcname) KV_NOEXCEPT;
KV_EXPORT void _KvImport_TrimImportlibFrames(KvThreadState *tstate) KV_NOEXCEPT;
/// The "__main__" entry of the modules mapping (new reference), None when absent.
KV_EXPORT KvObject *_KvImport_FetchMainModule(KvThreadState *tstate) KV_NOEXCEPT;
/// 0, or -1 with ModuleNotFoundError (missing/None) or ImportError "invalid __main__ module".
KV_EXPORT int _KvImport_ValidateMainModule(KvObject *module) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_ModuleDictForExec(KvThreadState *tstate, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_ExecCodeInModule(KvThreadState *tstate, KvObject *name, KvObject *dict,
                                               KvObject *code) KV_NOEXCEPT;
KV_EXPORT int _KvImport_RenameCodeFiles(KvObject *code, KvObject *oldname, KvObject *newname) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_PathImporterFor(KvInterpreterState *interp, KvObject *cache, KvObject *hooks,
                                              KvObject *path) KV_NOEXCEPT;
/// The import lock behind _imp.acquire_lock/release_lock/lock_held.
KV_EXPORT int _KvImport_AcquireLock(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvImport_ReleaseLock(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvImport_LockHeld(KvInterpreterState *interp) KV_NOEXCEPT;

// ---- module definition registry and extension cache ----
KV_EXPORT int _KvState_AddModule(KvThreadState *tstate, KvObject *module, KvModuleDef *def) KV_NOEXCEPT;
KV_EXPORT int _KvImport_SetIndexedModule(KvInterpreterState *interp, Kv_ssize_t index,
                                         KvObject *module) KV_NOEXCEPT;
KV_EXPORT int _KvImport_ClearIndexedModule(KvInterpreterState *interp, Kv_ssize_t index) KV_NOEXCEPT;
KV_EXPORT void _KvImport_EmptyModuleIndexList(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT KvCachedExtension *_KvImport_GetCachedExtension(KvObject *path, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvCachedExtension *_KvImport_SetCachedExtension(KvObject *path, KvObject *name, KvModuleDef *def,
                                                          KvObject *(*initfunc)(void), Kv_ssize_t index,
                                                          KvObject *dict, int32_t origin) KV_NOEXCEPT;
KV_EXPORT void _KvImport_DeleteCachedExtension(KvObject *path, KvObject *name) KV_NOEXCEPT;
KV_EXPORT int _KvImport_ClearExtension(KvObject *name, KvObject *filename) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_RunExtensionInit(KvThreadState *tstate, KvObject *(*initfunc)(void),
                                               KvExtLoaderInfo *info, KvObject *spec) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_ReloadSinglePhaseExtension(KvThreadState *tstate, KvCachedExtension *cached,
                                                         KvExtLoaderInfo *info) KV_NOEXCEPT;
KV_EXPORT int _KvImport_RejectLegacyExtensionInSubinterp(const char *name) KV_NOEXCEPT;
KV_EXPORT int _KvImport_RegisterBuiltinModuleObject(KvThreadState *tstate, KvObject *module, const char *name,
                                                    KvObject *modules) KV_NOEXCEPT;

// ---- extension loading ----
KV_EXPORT KvObject *_KvImport_CreateDynamic(KvObject *spec, KvObject *file) KV_NOEXCEPT;
KV_EXPORT int _KvExtLoader_InitInfo(KvExtLoaderInfo *info, KvObject *name, KvObject *spec,
                                    int32_t origin) KV_NOEXCEPT;
KV_EXPORT void _KvExtLoader_ClearInfo(KvExtLoaderInfo *info) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvExtLoader_EncodedName(KvObject *name, const char *const **prefixes) KV_NOEXCEPT;
KV_EXPORT void *_KvDynload_FindExportSymbol(const char *prefix, const char *shortname,
                                            KvObject *path) KV_NOEXCEPT;
KV_EXPORT int _KvExtLoader_RunInitFunction(KvObject *(*initfunc)(void), KvExtLoaderInfo *info,
                                           KvExtInitResult *result) KV_NOEXCEPT;
KV_EXPORT void _KvExtLoader_ApplyInitError(KvExtInitResult *result, const char *name) KV_NOEXCEPT;

// ---- built-in and frozen modules ----
KV_EXPORT KvObject *_KvImport_BuiltinModuleNames(void) KV_NOEXCEPT;
/// The runtime's copy of the table, null before start-up and after finalisation.
KV_EXPORT const KvInittab *_KvImport_InittabCopy(void) KV_NOEXCEPT;
/// 1 in the table with an init function, -1 without one, 0 absent.
KV_EXPORT int _KvImport_IsBuiltin(KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_CreateBuiltin(KvThreadState *tstate, KvObject *name, KvObject *spec,
                                            KvObject *(*initfunc)(void)) KV_NOEXCEPT;
KV_EXPORT int _KvImport_ExecBuiltinOrDynamic(KvObject *module) KV_NOEXCEPT;
KV_EXPORT int _KvImport_FindFrozen(KvObject *name, KvFrozenInfo *info) KV_NOEXCEPT;
KV_EXPORT void _KvImport_RaiseFrozenError(int status, KvObject *name) KV_NOEXCEPT;
/* trusted: the data is the built-in table entry, not bytes handed in by a caller. */
KV_EXPORT KvObject *_KvImport_UnmarshalFrozen(KvFrozenInfo *info, int trusted) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_FrozenModuleNames(void) KV_NOEXCEPT;
/// The interpreter's frozen-modules override (-1 off, 1 on, 0 follow the configuration).
KV_EXPORT void _KvImport_SetFrozenModulesOverride(KvInterpreterState *interp, int override) KV_NOEXCEPT;

// ---- lazy imports ----
KV_EXPORT KvObject *_KvLazyImport_New(KvEvalFrame *frame, KvObject *builtins, KvObject *name,
                                      KvObject *fromlist) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_DeferModuleImport(KvThreadState *tstate, KvObject *name, KvObject *builtins,
                                                KvObject *globals, KvObject *locals, KvObject *fromlist,
                                                int level) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvEval_LazyImportFrom(KvThreadState *tstate, KvEvalFrame *frame, KvObject *lazy,
                                           KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLazyImport_Reify(KvThreadState *tstate, KvObject *lazy, KvObject *name,
                                        KvObject *dict) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_LoadLazyImportTstate(KvThreadState *tstate, KvObject *lazy) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLazyImport_ResolveIfLazy(KvThreadState *tstate, KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvImport_ResolvePendingSubmoduleAttr(KvObject *module, KvObject *name, int suppress,
                                                          int *found) KV_NOEXCEPT;
KV_EXPORT int _KvImport_PublishLazySubmodule(KvThreadState *tstate, KvObject *name, int from_import) KV_NOEXCEPT;
/// The set of lazy objects this thread is resolving (borrowed, may be null).
KV_EXPORT KvObject *_KvThreadState_GetLazyResolving(KvThreadState *tstate) KV_NOEXCEPT;

KV_END_DECLS

/// What the build's frozen-data library hands over (its entry `_KvFrozenData_Tables`).
struct KvFrozenDataTables {
    uint32_t magic;                    // kKvFrozenDataMagic: the layout this runtime expects
    const KvFrozenModule *bootstrap;
    const KvFrozenModule *stdlib;
    const KvFrozenModule *test;
    const KvFrozenAlias *aliases;
    const unsigned char *getpath;      // null when the build has no path-calculation program
    Kv_ssize_t getpath_size;
};
inline constexpr uint32_t kKvFrozenDataMagic = 0x4B465A31u;

// Kavrel/import_builtin.cpp: modules that need no file: the built-in module table (and
// its extension before start-up), creating a built-in module by name, frozen-module
// lookups and native frozen imports, and the bootstrap that installs the import
// machinery written in Kavrel.
// Invariant: after start-up every table lookup reads the runtime's private copy, so an
// embedder's later changes to KvImport_Inittab cannot affect a running runtime.

#include "import_impl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal/lifecycle.h"
#include "traceback.h"

using kv::Ref;

namespace kv::imp {
// _KvImport_ResetInittab points KvImport_Inittab back at this array.
extern KvInittab staticInittab[];
}

namespace {

/// The runtime's copy of the table (made by _KvImport_Init), and an embedder's extended
/// table made before start-up (owned here, malloc'd because no runtime exists yet).
KvInittab *runtimeCopy = nullptr;
// Owned by malloc, realloc and free, never by KvMem_Raw*. It is null until the first successful
// extension and again after a reset.
KvInittab *extensionCopy = nullptr;

// Counts the rows before the one with a null name, so callers add 1 when they need room for the
// terminator.
size_t countRows(const KvInittab *tab) {
    size_t n = 0;
    while (tab[n].name != nullptr) n++;
    return n;
}

// Before _KvImport_Init and after _KvImport_Fini there is no copy, so lookups fall back to the
// public KvImport_Inittab.
const KvInittab *tableInUse() {
    return runtimeCopy != nullptr ? runtimeCopy : KvImport_Inittab;
}

// The per-interpreter override wins when non-zero: positive forces frozen modules on, negative
// forces them off. Zero defers to the configuration, which defaults to on.
bool frozenModulesEnabled(KvInterpreterState *interp) {
    int override = interp->imports.override_frozen_modules;
    if (override > 0) return true;
    if (override < 0) return false;
    return kv::imp::configInt("use_frozen_modules", 1) != 0;
}

// A null table counts as empty. The first matching row wins, so a later duplicate in the same
// table is never reached.
const KvFrozenModule *searchTable(const KvFrozenModule *tab, const char *name) {
    for (; tab != nullptr && tab->name != nullptr; tab++)
        if (std::strcmp(tab->name, name) == 0) return tab;
    return nullptr;
}

// Adds only names not already in the list, so a module present in several tables is reported once.
// On failure the list may be partly filled; the caller discards it.
int appendNames(KvObject *list, const KvFrozenModule *tab) {
    for (; tab != nullptr && tab->name != nullptr; tab++) {
        Ref n{KvUnicode_FromString(tab->name)};
        if (!n) return -1;
        int has = KvSequence_Contains(list, n.get());
        if (has < 0) return -1;
        if (!has && KvList_Append(list, n.get()) < 0) return -1;
    }
    return 0;
}

bool verbose() { return kv::imp::configInt("verbose", 0) != 0; }

KvStatus statusOk() { return KvStatus{0, nullptr, nullptr, 0}; }
KvStatus statusError(const char *origin, const char *message) { return KvStatus{1, origin, message, 0}; }

}  // namespace

namespace kv::imp {
// Null before _KvImport_Init succeeds and after _KvImport_Fini.
const KvInittab *inittabCopy() noexcept { return runtimeCopy; }
}  // namespace kv::imp

extern "C" {

// ---- the table ----

KvStatus _KvImport_Init(void) noexcept {
    // A second call without an intervening _KvImport_Fini is refused, which keeps the first copy
    // from leaking.
    if (runtimeCopy != nullptr) return statusError("_KvImport_Init", "global import state already initialized");
    // The extra row is the null terminator: a table of 3 modules copies 4 rows, and without the
    // last one every scan of the copy would run off its end.
    size_t n = countRows(KvImport_Inittab) + 1;
    auto *copy = static_cast<KvInittab *>(KvMem_RawMalloc(n * sizeof(KvInittab)));
    if (copy == nullptr) return statusError("_KvImport_Init", "memory allocation failed");
    // The copy is shallow. Rows are duplicated, but the name strings are still the originals and
    // must stay alive as long as the copy is used.
    std::memcpy(copy, KvImport_Inittab, n * sizeof(KvInittab));
    runtimeCopy = copy;
    return statusOk();
}

void _KvImport_ResetInittab(void) noexcept {
    // The public pointer moves back to the static table before the extension is freed, so it never
    // refers to released memory.
    __atomic_store_n(&KvImport_Inittab, &kv::imp::staticInittab[0], __ATOMIC_RELEASE);
    std::free(extensionCopy);
    extensionCopy = nullptr;
}

// Builds one heap table holding the current rows followed by the new ones, then publishes it.
// Returns 0 on success and -1 when the size is out of range or memory runs out; in both failures
// the published table is unchanged. Calling it while the runtime copy exists is a fatal error,
// since lookups would not see the new rows.
int KvImport_ExtendInittab(KvInittab *newtab) noexcept {
    if (runtimeCopy != nullptr)
        _Kv_FatalErrorFunc("KvImport_ExtendInittab", "KvImport_ExtendInittab() may not be called after Kv_Initialize()");
    size_t n = countRows(newtab);
    if (n == 0) return 0;
    size_t m = countRows(KvImport_Inittab);
    const size_t limit = (size_t{1} << 60) - 2;
    // Written as a subtraction so that n + m cannot wrap. The limit keeps n + m + 1 at or below
    // 2^60 - 1 rows, so with 16-byte rows the byte count still fits in 64 bits.
    if (n > limit || m > limit - n) return -1;
    // If the public table is already our own block it can be grown with realloc, which keeps its
    // rows. Otherwise, either on the first extension or after the embedder assigned its own table,
    // a fresh block is allocated and the current rows are copied in below.
    bool inPlace = KvImport_Inittab == extensionCopy;
    auto *grown = static_cast<KvInittab *>(std::realloc(inPlace ? extensionCopy : nullptr,
                                                        (n + m + 1) * sizeof(KvInittab)));
    if (grown == nullptr) return -1;
    if (!inPlace) std::memcpy(grown, KvImport_Inittab, m * sizeof(KvInittab));
    // With m = 2 existing rows and n = 1 new row, 4 rows were allocated: the new row lands at
    // index 2 and its terminator at index 3.
    std::memcpy(grown + m, newtab, (n + 1) * sizeof(KvInittab));
    grown[n + m] = KvInittab{nullptr, nullptr};
    // A previous extension that is no longer the public table has been replaced by the new block.
    // In the in-place case realloc has already dealt with the old block.
    if (!inPlace) std::free(extensionCopy);
    extensionCopy = grown;
    __atomic_store_n(&KvImport_Inittab, grown, __ATOMIC_RELEASE);
    return 0;
}

// The two-row table can live on the stack because the extension copies its rows, but the name
// pointer is kept, so the string must outlive the table. A null name makes the table empty, and
// the call returns 0 without adding anything.
int KvImport_AppendInittab(const char *name, KvObject *(*initfunc)(void)) noexcept {
    if (runtimeCopy != nullptr)
        _Kv_FatalErrorFunc("KvImport_AppendInittab", "KvImport_AppendInittab() may not be called after Kv_Initialize()");
    KvInittab row[2] = {{name, initfunc}, {nullptr, nullptr}};
    return KvImport_ExtendInittab(row);
}

// Resetting the pointer to null lets _KvImport_Init run again and reopens the table to extension.
// The embedder's extended table is left in place for that next start.
void _KvImport_Fini(void) noexcept {
    kv::imp::destroyExtensionCache();
    KvMem_RawFree(runtimeCopy);
    runtimeCopy = nullptr;
}

const KvInittab *_KvImport_InittabCopy(void) noexcept { return runtimeCopy; }

// Lists the names in table order without filtering duplicates.
KvObject *_KvImport_BuiltinModuleNames(void) noexcept {
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    for (const KvInittab *p = tableInUse(); p->name != nullptr; p++) {
        Ref n{KvUnicode_FromString(p->name)};
        if (!n || KvList_Append(list.get(), n.get()) < 0) return nullptr;
    }
    return list.release();
}

// Returns 1 for a built-in with an init function, -1 for one listed without, and 0 when the name
// is absent. The first row with the name decides.
int _KvImport_IsBuiltin(KvObject *name) noexcept {
    for (const KvInittab *p = tableInUse(); p->name != nullptr; p++)
        if (kv::imp::strEquals(name, p->name)) return p->initfunc == nullptr ? -1 : 1;
    return 0;
}

// ---- built-in modules ----

KvObject *_KvImport_CreateBuiltin(KvThreadState *tstate, KvObject *name, KvObject *spec,
                                  KvObject *(*initfunc)(void)) noexcept {
    // The guard below is declared only after the info was filled successfully; from then on every
    // return path clears it.
    KvExtLoaderInfo info{};
    if (_KvExtLoader_InitInfo(&info, name, spec, KV_EXT_ORIGIN_BUILTIN) < 0) return nullptr;
    struct Clear {
        KvExtLoaderInfo *i;
        ~Clear() { _KvExtLoader_ClearInfo(i); }
    } clear{&info};

    // Tries three sources in order: a cached earlier load, the caller's initfunc, then the
    // built-in table. A null initfunc is what requests the table lookup.
    KvCachedExtension *cached = _KvImport_GetCachedExtension(info.path, info.name);
    if (cached != nullptr && _KvImport_RejectLegacyExtensionInSubinterp(KvUnicode_AsUTF8(info.name)) == 0) {
        KvObject *mod = _KvImport_ReloadSinglePhaseExtension(tstate, cached, &info);
        if (mod != nullptr) {
            if (verbose()) KvSys_FormatStderr("import %U # previously loaded (%R)\n", info.name, info.path);
            return mod;
        }
    }
    // Reached when nothing was cached, the subinterpreter check refused, or the reload gave no
    // module. Only a raised exception ends the call; a reload that returned null without one drops
    // the stale cache entry and continues with a fresh initialization.
    if (KvErr_Occurred()) return nullptr;
    if (cached != nullptr) _KvImport_DeleteCachedExtension(info.path, info.name);

    if (initfunc != nullptr) return _KvImport_RunExtensionInit(tstate, initfunc, &info, spec);
    for (const KvInittab *p = tableInUse(); p->name != nullptr; p++) {
        if (!kv::imp::strEquals(info.name, p->name)) continue;
        if (p->initfunc != nullptr) return _KvImport_RunExtensionInit(tstate, p->initfunc, &info, spec);
        // A row without an init function, the -1 case of _KvImport_IsBuiltin, has nothing to run,
        // so the module is fetched or created by name.
        return _KvImport_GetOrCreateModule(tstate, info.name);
    }
    Ref msg{KvUnicode_FromFormat("%S module not found", info.name)};
    if (!msg) return nullptr;
    KvErr_SetImportErrorSubclass(KvExc_ModuleNotFoundError, msg.get(), info.name, nullptr);
    return nullptr;
}

KvObject *KvImport_CreateModuleFromInitfunc(KvObject *spec, KvObject *(*initfunc)(void)) noexcept {
    // Null must be stopped here, because _KvImport_CreateBuiltin would read it as a request to
    // search the table.
    if (initfunc == nullptr) {
        KvErr_Format(KvExc_SystemError, "%s:%d: bad argument to internal function", "Kavrel/import", __LINE__);
        return nullptr;
    }
    return _KvImport_CreateBuiltin(_KvThreadState_GET(), nullptr, spec, initfunc);
}

// Objects that are not modules, and modules that already have state, count as done and return 0,
// so repeating the call does not execute such a module twice.
int _KvImport_ExecBuiltinOrDynamic(KvObject *module) noexcept {
    if (!KvModule_Check(module)) return 0;
    if (KvModule_GetState(module) != nullptr) return 0;
    if (KvErr_Occurred()) return -1;
    return KvModule_Exec(module);
}

// ---- frozen modules ----

int _KvImport_FindFrozen(KvObject *nameobj, KvFrozenInfo *info) noexcept {
    // Cleared first, so a caller sees a zeroed record, not leftovers, when the name is bad or not
    // found.
    if (info != nullptr) *info = KvFrozenInfo{};
    if (nameobj == nullptr || nameobj == Kv_None || !KvUnicode_Check(nameobj)) return KV_FROZEN_BAD_NAME;
    Kv_ssize_t size = 0;
    const char *name = KvUnicode_AsUTF8AndSize(nameobj, &size);
    // A name with an embedded null is rejected, because strcmp would stop early: "a\0b" has size 3
    // but strlen 1 and would wrongly match "a". Any error from the UTF-8 conversion is cleared,
    // since the status code alone reports the failure.
    if (name == nullptr || std::strlen(name) != static_cast<size_t>(size)) {
        KvErr_Clear();
        return KV_FROZEN_BAD_NAME;
    }
    kv::imp::ensureFrozenTables();
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Search order sets precedence: bootstrap modules first, then the public
    // KvImport_FrozenModules, which can therefore shadow the stdlib and test tables. Only those
    // last two depend on the enable switch, so bootstrap modules are found even when it is off.
    const KvFrozenModule *p = searchTable(_KvImport_FrozenBootstrap, name);
    if (p == nullptr) p = searchTable(KvImport_FrozenModules, name);
    if (p == nullptr && frozenModulesEnabled(interp)) {
        p = searchTable(_KvImport_FrozenStdlib, name);
        if (p == nullptr) p = searchTable(_KvImport_FrozenTest, name);
    }
    if (p == nullptr) return KV_FROZEN_NOT_FOUND;
    // Filled before the code checks below, so excluded and invalid entries also describe
    // themselves to the caller.
    if (info != nullptr) {
        info->nameobj = nameobj;
        info->data = p->code;
        // A negative size marks a package: -120 yields size 120 with is_package set to 1. The
        // separate is_package field works as well.
        info->size = p->size < 0 ? -static_cast<Kv_ssize_t>(p->size) : p->size;
        info->is_package = (p->is_package || p->size < 0) ? 1 : 0;
        // By default the original name is the requested name; an alias row replaces it with the
        // module it stands for.
        info->origname = name;
        for (const KvFrozenAlias *a = _KvImport_FrozenAliases; a != nullptr && a->name != nullptr; a++) {
            if (std::strcmp(a->name, name) == 0) {
                info->origname = a->orig;
                info->is_alias = 1;
                break;
            }
        }
        // The name text belongs to the str object, which outlives the lookup record.
    }
    // A null code pointer means the module is listed but excluded, which differs from an entry
    // whose data is empty or starts with a zero byte.
    if (p->code == nullptr) return KV_FROZEN_EXCLUDED;
    if (p->code[0] == 0 || p->size == 0) return KV_FROZEN_INVALID;
    return KV_FROZEN_OKAY;
}

// Turns a lookup status into an ImportError; KV_FROZEN_OKAY raises nothing, and any status without
// its own message is reported as not found.
void _KvImport_RaiseFrozenError(int status, KvObject *name) noexcept {
    const char *fmt;
    switch (status) {
    case KV_FROZEN_OKAY: return;
    case KV_FROZEN_EXCLUDED: fmt = "Excluded frozen object named %R"; break;
    case KV_FROZEN_INVALID: fmt = "Frozen object named %R is invalid"; break;
    default: fmt = "No such frozen object named %R"; break;
    }
    Ref msg{KvUnicode_FromFormat(fmt, name)};
    if (!msg) KvErr_Clear();
    KvErr_SetImportError(msg.get(), name, nullptr);
}

// The flag picks which loader reads the data. Whatever exception the loader raised is replaced by
// the "is invalid" ImportError, while data that loads as something other than code gives a
// TypeError.
KvObject *_KvImport_UnmarshalFrozen(KvFrozenInfo *info, int trusted) noexcept {
    const char *data = reinterpret_cast<const char *>(info->data);
    Ref co{trusted ? _KvMarshal_LoadTrusted(data, info->size) : KvMarshal_ReadObjectFromString(data, info->size)};
    if (!co) {
        KvErr_Clear();
        _KvImport_RaiseFrozenError(KV_FROZEN_INVALID, info->nameobj);
        return nullptr;
    }
    if (!KvCode_Check(co.get())) {
        KvErr_Format(KvExc_TypeError, "frozen object %R is not a code object", info->nameobj);
        return nullptr;
    }
    return co.release();
}

// Returns 1 when the module was imported, 0 with no exception set by this function when the name
// is unusable or not frozen, and -1 with an exception otherwise.
int KvImport_ImportFrozenModuleObject(KvObject *name) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvFrozenInfo info;
    int status = _KvImport_FindFrozen(name, &info);
    if (status == KV_FROZEN_BAD_NAME || status == KV_FROZEN_NOT_FOUND) return 0;
    if (status != KV_FROZEN_OKAY) {
        _KvImport_RaiseFrozenError(status, name);
        return -1;
    }
    Ref co{_KvImport_UnmarshalFrozen(&info, 1)};
    if (!co) return -1;
    // The empty __path__ has to be in the module's dictionary before its code runs, so that the
    // code already sees itself as a package.
    if (info.is_package) {
        Ref m{_KvImport_GetOrCreateModule(tstate, name)};
        if (!m) return -1;
        Ref path{KvList_New(0)};
        if (!path || KvDict_SetItemString(KvModule_GetDict(m.get()), "__path__", path.get()) < 0) return -1;
    }
    Ref d{_KvImport_ModuleDictForExec(tstate, name)};
    if (!d) return -1;
    Ref m{_KvImport_ExecCodeInModule(tstate, name, d.get(), co.get())};
    if (!m) return -1;
    // Set after execution, so the module's own top-level code cannot read it yet. An alias without
    // an original name gets None.
    Ref orig{info.origname ? KvUnicode_FromString(info.origname) : Kv_NewRef(Kv_None)};
    if (!orig || KvDict_SetItemString(d.get(), "__origname__", orig.get()) < 0) return -1;
    return 1;
}

int KvImport_ImportFrozenModule(const char *name) noexcept {
    Ref n{KvUnicode_InternFromString(name)};
    if (!n) return -1;
    return KvImport_ImportFrozenModuleObject(n.get());
}

KvObject *_KvImport_FrozenModuleNames(void) noexcept {
    kv::imp::ensureFrozenTables();
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    // The tables are visited in a different order from the lookup, but under the same enable
    // switch, so both cover the same names.
    if (appendNames(list.get(), _KvImport_FrozenBootstrap) < 0) return nullptr;
    if (frozenModulesEnabled(_KvInterpreterState_GET())) {
        if (appendNames(list.get(), _KvImport_FrozenStdlib) < 0) return nullptr;
        if (appendNames(list.get(), _KvImport_FrozenTest) < 0) return nullptr;
    }
    if (appendNames(list.get(), KvImport_FrozenModules) < 0) return nullptr;
    return list.release();
}

void _KvImport_SetFrozenModulesOverride(KvInterpreterState *interp, int override) noexcept {
    interp->imports.override_frozen_modules = override;
}

// ---- the bootstrap ----

static KvObject *bootstrapImpModule(KvThreadState *tstate) noexcept {
    Ref name{KvUnicode_FromString("_imp")};
    if (!name) return nullptr;
    Ref attrs{KvDict_New()};
    if (!attrs || KvDict_SetItemString(attrs.get(), "name", name.get()) < 0) return nullptr;
    Ref spec{_KvNamespace_New(attrs.get())};
    if (!spec) return nullptr;
    Ref mod{_KvImport_CreateBuiltin(tstate, nullptr, spec.get(), nullptr)};
    if (!mod) return nullptr;
    if (_KvImport_ExecBuiltinOrDynamic(mod.get()) < 0) return nullptr;
    return mod.release();
}

// The order matters: the frozen importlib is loaded and stored on the interpreter, then _imp is
// created and registered, and only then can _install receive both sys and _imp.
int _KvImport_BootstrapImportlib(KvThreadState *tstate, KvObject *sysmod) noexcept {
    KvInterpreterState *interp = tstate->interp;
    bool talk = verbose();
    if (talk) kv::imp::writeStderr("import _frozen_importlib # frozen\n");
    int r = KvImport_ImportFrozenModule("_frozen_importlib");
    if (r <= 0) {
        // A result of 0 means not found without an exception, so one is set here to keep the rule
        // that -1 comes with an error.
        if (r == 0 && !KvErr_Occurred())
            KvErr_SetString(KvExc_ImportError, "frozen module _frozen_importlib not found");
        return -1;
    }
    Ref importlib{KvImport_AddModuleRef("_frozen_importlib")};
    if (!importlib) return -1;
    // The interpreter takes over the reference, and the macro drops the one it held before. The
    // later lookups read the module from this field.
    Kv_XSETREF(interp->imports.importlib, importlib.release());

    if (talk) kv::imp::writeStderr("import _imp # builtin\n");
    Ref imp{bootstrapImpModule(tstate)};
    if (!imp) return -1;
    if (_KvImport_SetModuleString("_imp", imp.get()) < 0) return -1;

    Ref install{KvObject_GetAttrString(interp->imports.importlib, "_install")};
    if (!install) return -1;
    Ref res{KvObject_CallFunctionObjArgs(install.get(), sysmod, imp.get(), nullptr)};
    return res ? 0 : -1;
}

// A missing path_hooks or a failed insert is an error, but failing to import zipimporter is
// tolerated: start-up goes on without the hook.
int _KvImport_InstallZipHook(KvThreadState *tstate, int verboseLevel) noexcept {
    Ref hooks{KvSys_GetAttrString("path_hooks")};
    if (!hooks) return -1;
    if (verboseLevel) kv::imp::writeStderr("# installing zipimport hook\n");
    Ref importer{KvImport_ImportModuleAttrString("zipimport", "zipimporter")};
    if (importer) {
        // Index 0 puts the zip importer ahead of hooks already registered.
        if (KvList_Insert(hooks.get(), 0, importer.get()) < 0) return -1;
        if (verboseLevel) kv::imp::writeStderr("# installed zipimport hook\n");
    } else {
        KvErr_Clear();
        if (verboseLevel) kv::imp::writeStderr("# can't import zipimport.zipimporter\n");
    }
    return 0;
}

KvStatus _KvImport_InitCore(KvThreadState *tstate, KvObject *sysmod, int importlib) noexcept {
    // With importlib set to 0 nothing is bootstrapped and success is returned. On failure the
    // exception stays pending, unlike in _KvImport_InitExternal, which prints it.
    if (importlib && _KvImport_BootstrapImportlib(tstate, sysmod) < 0)
        return statusError("_KvImport_InitCore", "failed to initialize importlib");
    return statusOk();
}

KvStatus _KvImport_InitExternal(KvThreadState *tstate) noexcept {
    auto printError = [] { KvErr_PrintEx(1); };
    KvObject *importlib = tstate->interp->imports.importlib;
    // A null importlib gives a null result with no exception, so the branch below supplies an
    // ImportError to print.
    Ref r{importlib ? KvObject_CallMethod(importlib, "_install_external_importers", nullptr) : nullptr};
    if (!r) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ImportError, "the import machinery is not installed");
        printError();
        return statusError("_KvImport_InitExternal", "external importer setup failed");
    }
    if (_KvImport_InstallZipHook(tstate, kv::imp::configInt("verbose", 0)) < 0) {
        printError();
        return statusError("_KvImport_InitExternal", "initializing zipimport failed");
    }
    return statusOk();
}

}  // extern "C"

// Kavrel/lifecycle.cpp: bringing the runtime up, in three phases an embedding program can
// also drive one by one: the process-wide record, pre-initialisation (allocators, locale),
// the core phase (configuration, main interpreter, thread state, types, sys, builtins, the
// import bootstrap) and the main phase (paths, importers, streams, __main__, site). A
// sub-interpreter goes through the same core and main phase minus the process-wide steps.
// Every step reports failure through a status naming the step; nothing here raises.
// Services of subsystems that are still being written are looked up by name, and their
// step is skipped while they are missing, so that the runtime always starts.

#include "lifecycle.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "bltinmodule.h"
#include "moduleobject.h"
#include "internal/abstract.h"
#include "internal/atexit.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/faulthandler.h"
#include "internal/eval_entry.h"
#include "internal/floatobj.h"
#include "internal/gc.h"
#include "internal/hash.h"
#include "internal/import.h"
#include "internal/initconfig.h"
#include "internal/codecs.h"
#include "internal/crossinterp.h"
#include "internal/datetime.h"
#include "internal/gil.h"
#include "internal/warnings.h"
#include "internal/lifecycle.h"
#include "internal/long.h"
#include "internal/obmalloc.h"
#include "internal/pathconfig.h"
#include "internal/signals.h"
#include "internal/state.h"
#include "internal/template.h"
#include "internal/sysmodule.h"
#include "internal/tracemalloc.h"
#include "internal/traceback.h"
#include "internal/typeslots.h"
#include "internal/unicode.h"
#include "winapi_programs.h"

namespace kv {
namespace {

// Set once the runtime record has been made ready; finalisation clears it, so the next
// start-up restores the record's initial image.
bool runtimeReady = false;

// A status of kind 0 means success. failed() looks at nothing but the kind, so origin and message
// matter only when it is non-zero.
constexpr KvStatus ok() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
// Only the two pointers are stored, so both texts must outlive the status. Callers pass string
// literals, which is what lets newInterpreter return a failure after it has torn the interpreter
// down.
constexpr KvStatus fail(const char *origin, const char *message) noexcept {
    return KvStatus{1, origin, message, 0};
}
inline bool failed(const KvStatus &st) noexcept { return st.kind != 0; }

// Prints a pending exception that explains a failed step (start-up can't raise it).
void printPendingError(int set_sys_last_vars) noexcept {
    // A step can fail through its status alone, with no exception set, and then there is nothing
    // to print.
    if (!KvErr_Occurred()) return;
    KvErr_PrintEx(set_sys_last_vars);
}

// ---- configuration helpers ----

void initCompatConfig(KvConfig *config) noexcept { _KvConfig_InitCompatConfig(config); }

// Callers run initBaseDefaults on dst first, so the copy starts from defined fields and not from
// raw stack memory.
KvStatus copyConfig(KvConfig *dst, const KvConfig *src) noexcept {
    return _KvConfig_Copy(dst, src);
}

void clearConfig(KvConfig *config) noexcept {
    KvConfig_Clear(config);
}

void initBaseDefaults(KvConfig *config) noexcept {
    _KvConfig_InitBaseDefaults(config);
}

// The hash secret, once per process and before anything is hashed: cached str hashes
// depend on it. Taken from the configuration when it says, else from KAVRELHASHSEED.
KvStatus initHashSecret(const KvConfig *config) noexcept {
    // If neither the configuration nor the environment gives a seed, both values stay 0 and the
    // secret is drawn at random.
    int useSeed = 0;
    uint32_t seed = 0;
    // A negative use_hash_seed means the configuration leaves the choice open. Zero or more
    // settles it, and the environment variable is then not even read.
    if (config->use_hash_seed >= 0) {
        useSeed = config->use_hash_seed;
        seed = static_cast<uint32_t>(config->hash_seed);
    } else {
        const char *env = std::getenv("KAVRELHASHSEED");
        // An unset variable, an empty one and the word "random" all lead to the same result:
        // useSeed stays 0.
        if (env && *env && std::strcmp(env, "random") != 0) {
            char *end = nullptr;
            // strtoull sets errno on overflow but does not reset it on success, so an ERANGE left
            // by an earlier call would make a good seed look out of range.
            errno = 0;
            unsigned long long v = std::strtoull(env, &end, 10);
            // The whole text has to be a number that fits 32 bits. "42" gives seed 42; "42x" stops
            // at the x and fails; "4294967296" is one past the limit and fails; "-1" wraps to the
            // largest unsigned value and fails on the range test.
            if (*end != '\0' || errno == ERANGE || v > 4294967295ull)
                return fail("config_init_hash_seed",
                            "KAVRELHASHSEED must be \"random\" or an integer in range [0; 4294967295]");
            useSeed = 1;
            seed = static_cast<uint32_t>(v);
        }
    }
    if (hashRandomizationInit(useSeed, seed) < 0)
        return fail("_Kv_HashRandomization_Init", "failed to get random numbers to initialize Kavrel");
    return ok();
}

// ---- core phase ----

KvStatus coreInitRuntime(const KvConfig *config) noexcept {
    KvProcessRuntime *runtime = &_KvRuntime;
    if (runtime->initialized.load()) return fail("kvcore_init_runtime", "main interpreter already initialized");
    KvStatus st = _KvConfig_Write(config, runtime);
    if (failed(st)) return st;
    // These may still hold values from an earlier finalisation, and Kv_IsFinalizing reports true
    // for as long as the pointer is set.
    runtime->finalizing.store(nullptr);
    runtime->finalizing_id = 0;
    // Other programs weigh what this one holds from its start, its current folder first.
    kv::win::RegisterThisProgram();
    (void)Kv_GetVersion();   // fills the version text once per process
    // This has to come before coreCreateInterpreter makes the interpreter and its types, because
    // their names are hashed with this secret.
    st = initHashSecret(config);
    if (failed(st)) return st;
    st = _KvImport_Init();
    if (failed(st)) return st;
    // Numbering starts again here, just before coreCreateInterpreter makes the main interpreter.
    runtime->interpreters_next_id = 0;
    return ok();
}

// Stops at the first step that fails and returns its status as it is. Nothing already set up is
// undone here; that is left to whoever is creating the interpreter.
KvStatus initTypes(KvInterpreterState *interp) noexcept {
    using Step = KvStatus (*)(KvInterpreterState *) noexcept;
    // Interning first: readying fills every built-in type's dict, and names interned as they
    // are made there are made once for all the types that share them, and are the very keys
    // later lookups compare by identity.
    const Step steps[] = {_KvUnicode_InitGlobalObjects, _KvTypes_InitTypes};
    // The array order is the run order, so moving an entry changes what the later steps can rely
    // on.
    for (Step s : steps) {
        KvStatus st = s(interp);
        if (failed(st)) return st;
    }
    // This step reports through an int and not a status, which is why the steps are split into two
    // tables around it.
    if (_KvTypes_PrepareSlotTable(interp) < 0) return fail("kvcore_init_builtins", "failed to init slotdefs");
    const Step more[] = {_KvLong_InitTypes, _KvFloat_InitTypes, _KvExc_InitTypes, _KvExc_InitGlobalObjects,
                         _KvExc_InitState};
    for (Step s : more) {
        KvStatus st = s(interp);
        if (failed(st)) return st;
    }
    KvStatus st = _KvErr_InitTypes(interp);
    if (failed(st)) return st;
    if (_KvContext_InitTypes() < 0) {
        // The status carries the report from here on, so the exception is dropped and not left
        // pending for code that runs later.
        KvErr_Clear();
        return fail("_KvContext_Init", "can't init context types");
    }
    // Here the exception is printed before the status is returned, since the status has no room
    // for its details.
    if (KvStatus st = _KvXI_InitTypes(interp); failed(st)) {
        printPendingError(0);
        return st;
    }
    if (KvStatus st = _KvInterpolation_InitTypes(interp); failed(st)) return st;
    if (KvStatus st = _KvDateTime_InitTypes(interp); failed(st)) return st;
    return ok();
}

// The result is used as a borrowed reference: callers don't release it, so the dict has to keep
// the object alive while it is in use. A missing name gives null, which callers test where they
// need the object.
KvObject *dictItem(KvObject *dict, const char *name) noexcept {
    KvObject *v = KvDict_GetItemString(dict, name);
    return v;
}

// Sets the lowest address bit, which object alignment leaves free, to mark a reference that the
// holder does not own. An object at 0x7f10 is stored as 0x7f11, so a reader has to mask the bit
// off before using the pointer.
uintptr_t borrowedTag(KvObject *o) noexcept { return reinterpret_cast<uintptr_t>(o) | 1u; }

// Keeps the copy that finalisation restores, and the saved import functions.
KvStatus finishBuiltins(KvInterpreterState *interp, KvObject *bdict) noexcept {
    // The copy is a snapshot, taken after the exceptions and the frozen extras are in the dict, so
    // it includes them. The name "open" is added only in the main phase by initSetBuiltinsOpen, so
    // this copy does not have it.
    KvObject *copy = KvDict_Copy(bdict);
    if (!copy) {
        KvErr_Clear();
        return fail("kvcore_init_builtins", "can't initialize builtins module");
    }
    // The interpreter takes over the new reference, and a copy held from before is released.
    Kv_XSETREF(interp->builtins_copy, copy);
    _KvImport_SetSavedImportFunctions(interp, dictItem(bdict, "__import__"), dictItem(bdict, "__lazy_import__"));
    return ok();
}

// Creates and registers the module, then keeps its dict as interp->builtins, which the rest of
// start-up fills and reads. Needs interp->modules to exist, and the types to be ready for the
// method look-ups. A failure after the dict is stored leaves it with the interpreter, so only
// local references are released on those paths.
KvStatus initBuiltins(KvThreadState *tstate, const KvConfig *config) noexcept {
    constexpr const char *origin = "kvcore_init_builtins";
    KvInterpreterState *interp = tstate->interp;
    KvObject *bimod = _KvBuiltins_CreateModule(interp);
    if (!bimod) {
        KvErr_Clear();
        return fail(origin, "can't initialize builtins module");
    }
    if (_KvImport_RegisterBuiltinModuleObject(tstate, bimod, "builtins", interp->modules) < 0) {
        KvErr_Clear();
        Kv_DECREF(bimod);
        return fail(origin, "can't initialize builtins module");
    }
    KvObject *bdict = KvModule_GetDict(bimod);
    // The module owns its dict and hands out a borrowed pointer, so the interpreter needs a
    // reference of its own before it stores it.
    Kv_INCREF(bdict);
    Kv_XSETREF(interp->builtins, bdict);
    // From here the registration in interp->modules keeps the module alive. bimod is used once
    // more below, as a borrowed pointer.
    Kv_DECREF(bimod);

    interp->callable_isinstance = dictItem(bdict, "isinstance");
    interp->callable_len = dictItem(bdict, "len");
    KvObject *all = dictItem(bdict, "all");
    KvObject *any = dictItem(bdict, "any");
    // The four names are checked together, because the constant table below must not receive a
    // null entry.
    if (!interp->callable_isinstance || !interp->callable_len || !all || !any)
        return fail(origin, "can't initialize builtins module");
    KvObject *empty = KvUnicode_FromStringAndSize("", 0);
    KvObject *minusOne = KvLong_FromLong(-1);
    KvObject *emptyTuple = KvTuple_New(0);
    // Any of the three may be the one that failed, hence the null-tolerant release of all of them.
    if (!empty || !minusOne || !emptyTuple) {
        Kv_XDECREF(empty);
        Kv_XDECREF(minusOne);
        Kv_XDECREF(emptyTuple);
        KvErr_Clear();
        return fail(origin, "can't initialize builtins module");
    }
    // All of these are immortal singletons already; the references taken above are not
    // owned by the table.
    KvObject *consts[14] = {KvExc_AssertionError,
                            KvExc_NotImplementedError,
                            reinterpret_cast<KvObject *>(&KvTuple_Type),
                            all,
                            any,
                            reinterpret_cast<KvObject *>(&KvList_Type),
                            reinterpret_cast<KvObject *>(&KvSet_Type),
                            Kv_None,
                            empty,
                            Kv_True,
                            Kv_False,
                            minusOne,
                            reinterpret_cast<KvObject *>(&KvFrozenSet_Type),
                            emptyTuple};
    // The position is the meaning here: slot 7 is None, slot 8 the empty string, slot 11 the
    // number -1 and slot 13 the empty tuple. Reordering the array would silently give a different
    // constant to code that reads by index.
    for (int i = 0; i < 14; i++) interp->common_consts[i] = borrowedTag(consts[i]);
    Kv_DECREF(empty);
    Kv_DECREF(minusOne);
    Kv_DECREF(emptyTuple);
    // Both methods are looked up on the type itself and not on an instance. This works only
    // because initTypes has already filled the type dicts.
    interp->callable_list_append = _KvType_Lookup(&KvList_Type, _Kv_STR(append));
    interp->callable_object_getattribute = _KvType_Lookup(&KvBaseObject_Type, _Kv_STR(__getattribute__));

    if (_KvExc_RegisterInBuiltins(bimod) < 0) {
        KvErr_Clear();
        return fail(origin, "failed to add exceptions to builtins");
    }
    // Without the import system there is nowhere to load the frozen extras from, so such a
    // start-up goes straight to the final copy.
    if (config->_install_importlib) {
        if (_KvBuiltins_InstallFrozenExtras(bdict) < 0) {
            // A build without the frozen module still starts: those names are extras.
            bool missing = KvErr_ExceptionMatches(KvExc_ImportError);
            if (!missing) {
                // Taking the exception out leaves no error pending while its text is built.
                // Building the text can itself fail, and the "?" in the message covers that case.
                KvObject *exc = KvErr_GetRaisedException();
                KvObject *text = exc ? KvObject_Str(exc) : nullptr;
                const char *utf8 = text ? KvUnicode_AsUTF8(text) : nullptr;
                std::fprintf(stderr, "kavrel: %s: %s\n", exc ? KV_TYPE(exc)->tp_name : "?", utf8 ? utf8 : "?");
                Kv_XDECREF(text);
                Kv_XDECREF(exc);
            }
            // Needed on both paths: it drops the tolerated ImportError, and in the other case
            // whatever was raised while the message was made.
            KvErr_Clear();
            if (!missing) {
                KvStatus st = fail(origin, "failed to add Kavrel-implemented builtins");
                return st;
            }
        }
    }
    return finishBuiltins(interp, bdict);
}

// Shared by the main interpreter and sub-interpreters. Both callers have run
// _KvInterpreter_InitGIL first, so tstate is current when objects are made. The order carries the
// dependencies: the collector before the types, the types before sys and builtins, and those two
// before the import bootstrap. A failure returns with the interpreter half built, and cleaning up
// is the caller's business.
KvStatus coreInterpInit(KvThreadState *tstate) noexcept {
    KvInterpreterState *interp = tstate->interp;
    const KvConfig *config = &interp->config;
    // Limits that are already set are kept; zero means that nobody has worked them out for this
    // thread state yet.
    if (tstate->c_stack_soft_limit == 0) {
        _Kv_InitializeRecursionLimits(tstate);
    }
    KvStatus st = _KvGC_Init(interp);
    if (failed(st)) return st;
    st = initTypes(interp);
    if (failed(st)) return st;
    if (_KvAtExit_Init(interp) < 0) {
        KvErr_Clear();
        return fail("_KvAtExit_Init", "memory allocation failed");
    }
    st = _KvWarnings_InitState(interp);
    if (failed(st)) return st;

    // This function owns the sys module reference once _KvSys_Create succeeds, so each later exit
    // has to release it.
    KvObject *sysmod = nullptr;
    st = _KvSys_Create(tstate, &sysmod);
    if (failed(st)) return st;

    st = initBuiltins(tstate, config);
    if (failed(st)) {
        Kv_XDECREF(sysmod);
        return st;
    }
    st = _KvXI_Init(interp);
    if (failed(st)) {
        printPendingError(0);
        Kv_XDECREF(sysmod);
        return st;
    }
    if (config->_install_importlib) {
        st = _KvImport_InitCore(tstate, sysmod, 1);
        if (failed(st)) {
            Kv_XDECREF(sysmod);
            return st;
        }
    }
    Kv_XDECREF(sysmod);
    return ok();
}

// Makes the main interpreter and its first thread state, and writes *tstate_p only on full
// success. Until then the caller sees the null that _KvLifecycle_InitCore stored there.
KvStatus coreCreateInterpreter(const KvConfig *config, KvThreadState **tstate_p) noexcept {
    KvStatus st = coreInitRuntime(config);
    if (failed(st)) return st;
    KvInterpreterState *interp = nullptr;
    st = _KvInterpreterState_New(nullptr, &interp);
    if (failed(st)) return st;
    // Records how the interpreter came about: 1 here for the main one, 2 for the legacy
    // Kv_NewInterpreter and 3 for Kv_NewInterpreterFromConfig.
    interp->whence = 1;
    interp->ready = 1;
    // Slot 2 is filled before the first module is created, so module dicts can be watched from the
    // start. Slot 0 is left for the builtins watcher that interpMain installs.
    interp->dict_watchers[2] = reinterpret_cast<void *>(&_KvModule_DictWatcher);
    initBaseDefaults(&interp->config);
    // The interpreter gets its own copy, because _KvLifecycle_InitCore clears the configuration
    // passed in here as soon as this returns.
    st = copyConfig(&interp->config, config);
    if (failed(st)) return st;
    _KvRuntime.gilstate_interp = interp;
    interp->feature_flags = 0x18C20;   // everything allowed except the extension check
    if (_KvObmalloc_SetupInterp(interp) < 0) return fail("kvcore_create_interpreter", "memory allocation failed");
    st = _KvTraceMalloc_Init();   // its tables exist before any object is made
    if (failed(st)) return st;

    KvThreadState *tstate = _KvThreadState_New(interp, 1);
    if (!tstate) return fail("kvcore_create_interpreter", "can't make first thread");
    _KvRuntime.main_tstate = tstate;
    _KvThreadState_Bind(tstate);
    // The value 2 asks for an own lock, which the main interpreter gets without conditions.
    st = _KvInterpreter_InitGIL(tstate, 2);
    if (failed(st)) return st;

    st = coreInterpInit(tstate);
    if (failed(st)) return st;
    // Set only after the whole core phase has succeeded. _KvLifecycle_InitCore reads this flag to
    // choose between creating and reconfiguring, and initMain refuses to run without it.
    _KvRuntime.core_initialized.store(1);
    *tstate_p = tstate;
    return ok();
}

// Used when the core is already up: the interpreter, its types and its modules stay as they are,
// and only the configuration is replaced. The calling thread must have a current thread state,
// since that is how the interpreter is found.
KvStatus coreReconfigure(const KvConfig *config, KvThreadState **tstate_p) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) return fail("kvinit_core_reconfigure", "failed to read thread state");
    KvInterpreterState *interp = tstate->interp;
    if (!interp) return fail("kvinit_core_reconfigure", "can't make main interpreter");
    KvStatus st = _KvConfig_Write(config, &_KvRuntime);
    if (failed(st)) return st;
    KvConfig fresh;
    initBaseDefaults(&fresh);
    // The copy is built on the side, so if it fails the interpreter still has its old
    // configuration intact.
    st = copyConfig(&fresh, config);
    if (failed(st)) return st;
    // The old texts must be released before the memcpy overwrites the only pointers to them.
    // Afterwards fresh must not be cleared, because its texts now belong to the interpreter.
    clearConfig(&interp->config);
    std::memcpy(&interp->config, &fresh, sizeof fresh);   // takes over the copied texts
    if (config->_install_importlib) {
        st = _KvPathConfig_UpdateGlobal(config);
        if (failed(st)) return st;
    }
    *tstate_p = tstate;
    return ok();
}

// ---- main phase ----

// Every change of the builtins dict is counted (saturating) so that cached look-ups of
// built-in names know when to look again.
int builtinsDictWatcher(KvDict_WatchEvent, KvObject *, KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    // The dict can change while no thread state is current, and then there is no interpreter whose
    // counter could be raised.
    if (tstate) {
        uint8_t &count = tstate->interp->counters.builtins_changes;
        // Staying at 255 keeps the counter from wrapping to 0, which would look like a dict that
        // had never changed.
        if (count < 255) count++;
    }
    return 0;
}

// Imports a module through the import system; null with the error set.
KvObject *importModule(const char *name) noexcept {
    return KvImport_ImportModule(name);
}

// Can run only once modules can be imported, hence its place in the main phase. It writes to the
// live builtins dict before interpMain starts watching it, so this addition is not counted as a
// change.
KvStatus initSetBuiltinsOpen() noexcept {
    KvObject *io = importModule("_io");
    if (!io) {
        KvErr_Clear();
        return fail("init_set_builtins_open", "can't initialize io.open");
    }
    KvObject *open = KvObject_GetAttrString(io, "open");
    // The attribute look-up returned its own reference, so open stays valid without the module
    // reference.
    Kv_DECREF(io);
    KvInterpreterState *interp = _KvInterpreterState_GET();
    int rc = open ? KvDict_SetItemString(interp->builtins, "open", open) : -1;
    Kv_XDECREF(open);
    if (rc < 0) {
        KvErr_Clear();
        return fail("init_set_builtins_open", "can't initialize io.open");
    }
    return ok();
}

KvStatus initImportSite() noexcept {
    KvObject *site = importModule("site");
    if (!site) {
        // The traceback is printed here because the status can only carry a fixed text, and a
        // failure inside site is usually explained by the exception.
        KvErr_PrintEx(0);
        return fail("init_import_site", "Failed to import the site module");
    }
    Kv_DECREF(site);
    return ok();
}

// Runs the main phase for any interpreter. Steps guarded by isMain touch process-wide state such
// as signals, the fault handler and the initialized flag, and a sub-interpreter must leave those
// alone. The order matters: encodings come before the streams, and the streams, open and __main__
// come before site, which runs code that may use them.
KvStatus interpMain(KvThreadState *tstate) noexcept {
    KvInterpreterState *interp = tstate->interp;
    bool isMain = interp == _KvRuntime.interpreters_main;
    KvConfig *config = &interp->config;
    // Without the import system none of the later steps can run, so the phase ends here and the
    // main interpreter already counts as initialised.
    if (!config->_install_importlib) {
        if (isMain) _KvRuntime.initialized.store(1);
        return ok();
    }
    KvStatus st = _KvConfig_InitImportSettings(config, 1);
    if (failed(st)) return st;
    // The 1 skips writing the configuration to the process record. For the main interpreter the
    // core phase has already done that, and a sub-interpreter must not change it for everybody.
    if (_KvInterpreter_UpdateFromConfig(tstate, 1) < 0) {
        KvErr_Clear();
        return fail("init_interp_main", "failed to update the Kavrel config");
    }
    if (interp->imports.importlib) {
        st = _KvImport_InitExternal(tstate);
        if (failed(st)) return st;
    }
    if (isMain) {
        st = _KvFaulthandler_Init(config->faulthandler);
        if (failed(st)) return st;
    }
    // The file system encoding is resolved through a codec, so the registry has to exist first.
    st = _KvCodec_SetupInterpreterRegistry(interp);
    if (failed(st)) return st;
    st = _KvUnicode_InitFSEncoding(tstate);
    if (failed(st)) return st;
    // The streams, sys.stdout.encoding included, then carry the codec's own name.
    if (config->stdio_encoding && _KvConfig_NormalizeCodecName(&config->stdio_encoding, "stdio_encoding") < 0)
        return fail("init_stdio_encoding", "failed to get the Kavrel codec name of the stdio encoding");
    if (isMain) {
        st = _KvSignal_Init(config->install_signal_handlers);
        if (failed(st)) return st;
    }
    // Both 0 and -1 leave tracing off; another value, say 5, is handed to _KvTraceMalloc_Begin.
    // Starting before the streams and site means that their allocations are traced too.
    if (isMain && config->tracemalloc != 0 && config->tracemalloc != -1) {
        if (_KvTraceMalloc_Begin(config->tracemalloc) < 0) {
            KvErr_Clear();
            return fail("init_interp_main", "can't start tracemalloc");
        }
    }
    st = _KvLifecycle_InitSysStreams(tstate);
    if (failed(st)) return st;
    st = initSetBuiltinsOpen();
    if (failed(st)) return st;
    st = _KvLifecycle_AddMainModule(interp);
    if (failed(st)) return st;
    if (isMain) {
        KvObject *warnoptions = nullptr;
        // On success this yields a reference of our own, or null when the key is missing. Both
        // cases are handled by the null-tolerant release at the end of the block.
        if (interp->sysdict && KvDict_GetItemStringRef(interp->sysdict, "warnoptions", &warnoptions) < 0) {
            KvErr_Clear();
            return fail("init_interp_main", "can't initialize warnings");
        }
        // The warnings module is imported at start-up only if there are options for it to process;
        // an empty list saves the import.
        if (warnoptions && KvList_Check(warnoptions) && KvList_GET_SIZE(warnoptions) > 0) {
            KvObject *w = importModule("warnings");
            // A failed import is reported with its traceback, but start-up goes on.
            if (!w) {
                std::fputs("'import warnings' failed; traceback:\n", stderr);
                KvErr_PrintEx(1);
            }
            Kv_XDECREF(w);
        }
        Kv_XDECREF(warnoptions);
    }
    if (config->site_import > 0) {
        st = initImportSite();
        if (failed(st)) return st;
    }
    if (config->lazy_imports == 0) return fail("init_interp_main", "KvConfig.lazy_imports=0 is not supported");
    // The mode is switched on only now, so the imports made by the steps above, site included, ran
    // before it took effect. A failure to switch is ignored.
    if (config->lazy_imports == 1) {
        if (KvImport_SetLazyImportsMode(1) < 0) KvErr_Clear();
    }
    if (!isMain && config->sys_path_0) {
        KvObject *path = interp->sysdict ? KvDict_GetItemString(interp->sysdict, "path") : nullptr;
        KvObject *entry = KvUnicode_FromWideChar(config->sys_path_0, -1);
        // The entry goes to the front: a path of [A, B] becomes [S, A, B]. A missing path, a path
        // that is not a list or a failed text conversion all end in -1 and share one error exit.
        int rc = (path && entry && KvList_Check(path)) ? KvList_Insert(path, 0, entry) : -1;
        Kv_XDECREF(entry);
        if (rc < 0) {
            KvErr_Clear();
            return fail("init_interp_main", "can't initialize sys.path[0]");
        }
    }
    if (!interp->dict_watchers[0]) interp->dict_watchers[0] = reinterpret_cast<void *>(&builtinsDictWatcher);
    // Watching starts last, so the names added while starting up do not use up the change counter.
    if (KvDict_Watch(0, interp->builtins) < 0) {
        KvErr_Clear();
        return fail("init_interp_main", "failed to set builtin dict watcher");
    }
    // Published only when every step is done, because newInterpreter and Kv_IsInitialized take
    // this flag to mean that the runtime is usable.
    if (isMain) _KvRuntime.initialized.store(1);
    return ok();
}

// Finishes a start-up that stopped after the core phase. If the main phase has already run, it
// only applies the current configuration again, this time with 0 so that the process record is
// rewritten as well.
KvStatus initMain(KvThreadState *tstate) noexcept {
    if (!_KvRuntime.core_initialized.load()) return fail("kvinit_main", "runtime core not initialized");
    if (_KvRuntime.initialized.load()) {
        if (_KvInterpreter_UpdateFromConfig(tstate, 0) < 0) {
            KvErr_Clear();
            return fail("kvinit_main_reconfigure", "fail to reconfigure Kavrel");
        }
        return ok();
    }
    return interpMain(tstate);
}


// ---- sub-interpreters ----

KvStatus initInterpSettings(KvInterpreterState *interp, const KvInterpreterConfig *config) noexcept {
    constexpr const char *origin = "init_interp_settings";
    // Of the accepted values 0 to 2 only 2 asks for an own lock, and newInterpreter grants it only
    // with an own allocator. So gil 2 with use_main_obmalloc 1 ends up as a shared lock, as do 0
    // and 1.
    if (config->gil < 0 || config->gil > 2) return fail(origin, "invalid interpreter config 'gil' value");
    // Both checks come before the first write, so a rejected configuration leaves the interpreter
    // as it was.
    if (!config->use_main_obmalloc && !config->check_multi_interp_extensions)
        return fail(origin, "per-interpreter obmalloc does not support single-phase init extension modules");
    uint32_t flags = 0;
    if (config->use_main_obmalloc) flags |= KV_FEATURE_USE_MAIN_OBMALLOC;
    if (config->allow_fork) flags |= KV_FEATURE_FORK;
    if (config->allow_exec) flags |= KV_FEATURE_EXEC;
    if (config->allow_threads) flags |= KV_FEATURE_THREADS;
    if (config->allow_daemon_threads) flags |= KV_FEATURE_DAEMON_THREADS;
    if (config->check_multi_interp_extensions) flags |= KV_FEATURE_CHECK_MULTI_INTERP_EXTENSIONS;
    interp->feature_flags = flags;
    // An interpreter on its own allocator keeps its own interned strings as well: its
    // objects never meet another interpreter's.
    interp->use_main_obmalloc = config->use_main_obmalloc ? 1 : 0;
    return ok();
}

// Undoes a creation that failed before the interpreter had a thread state.
void discardInterpreter(KvInterpreterState *interp) noexcept {
    // The texts in the configuration belong to the interpreter record, so they are released while
    // the record still exists.
    clearConfig(&interp->config);
    KvInterpreterState_Delete(interp);
}

// With `keepMark` the new interpreter stays marked as being made until the caller calls
// _KvInterpreterState_FinishCreating.
KvStatus newInterpreter(KvThreadState **tstate_p, const KvInterpreterConfig *config, int whence,
                        bool keepMark = false) noexcept {
    *tstate_p = nullptr;
    KvStatus st = _KvRuntime_EnsureInitialized();
    if (failed(st)) return st;
    if (!_KvRuntime.initialized.load()) return fail("new_interpreter", "Kv_Initialize must be called first");
    // Thread states of several interpreters now live on one OS thread: the GIL-state check
    // can no longer tell which one is right.
    _KvRuntime.gilstate_check_enabled = 0;

    // May be null when the calling thread has no current thread state. The new interpreter then
    // takes its configuration from the main one, and there is nothing to restore on failure.
    KvThreadState *save = _KvThreadState_GET();
    KvInterpreterState *interp = nullptr;
    st = _KvInterpreterState_NewMarked(save, &interp, 1);
    if (failed(st)) return st;
    interp->whence = whence;
    interp->ready = 1;
    interp->dict_watchers[2] = reinterpret_cast<void *>(&_KvModule_DictWatcher);

    // The caller's state has to let go of the thread before the new one is attached, since only
    // one can be current. It is attached again only on failure; after success the new state stays
    // current and switching back is up to the caller.
    if (save) _KvThreadState_Detach(save);
    auto restore = [save]() noexcept {
        if (save) _KvThreadState_Attach(save);
    };

    const KvConfig *src = save ? &save->interp->config : &_KvRuntime.interpreters_main->config;
    initBaseDefaults(&interp->config);
    // From here each step runs only if st is still good, so all failures before the thread state
    // exists meet in one clean-up below.
    st = copyConfig(&interp->config, src);
    if (!failed(st)) st = initInterpSettings(interp, config);
    if (!failed(st) && _KvObmalloc_SetupInterp(interp) < 0) st = fail("new_interpreter", "memory allocation failed");
    KvThreadState *tstate = nullptr;
    if (!failed(st)) {
        tstate = _KvThreadState_New(interp, 1);
        if (!tstate) st = fail("new_interpreter", "memory allocation failed");
    }
    // Without a thread state Kv_EndInterpreter can't be used, so the record is deleted directly.
    if (failed(st)) {
        discardInterpreter(interp);
        restore();
        return st;
    }
    _KvThreadState_Bind(tstate);
    // An own lock is granted only together with an own allocator: threads of two
    // interpreters that run at once must never carve blocks from one unlocked allocator.
    st = _KvInterpreter_InitGIL(tstate, config->gil == 2 && !config->use_main_obmalloc ? 2 : 1);
    if (!failed(st)) st = coreInterpInit(tstate);
    if (!failed(st)) st = interpMain(tstate);
    if (failed(st)) {
        // The status outlives the teardown; its texts are static.
        if (_KvThreadState_GET() != tstate) KvThreadState_Swap(tstate);
        // An error still pending on the new thread state must not leak into the code that the
        // teardown runs.
        KvErr_Clear();
        Kv_EndInterpreter(tstate);
        restore();
        return st;
    }
    // Callers that pass keepMark get the interpreter still marked and have to finish it
    // themselves.
    if (!keepMark) _KvInterpreterState_FinishCreating(interp);
    *tstate_p = tstate;
    return ok();
}
// All pre-initialisation entry points end here. The first successful call decides the settings:
// later calls return success without looking at the values in src, though a null src is still
// refused.
KvStatus preInitialize(const KvPreConfig *src, const KvMainArgs *args) noexcept {
    if (!src) return fail("_Kv_PreInitializeFromKvArgv", "preinitialization config is NULL");
    KvStatus st = _KvRuntime_EnsureInitialized();
    if (failed(st)) return st;
    KvProcessRuntime *runtime = &_KvRuntime;
    if (runtime->preinitialized.load()) return ok();
    runtime->preinitializing.store(1);
    // Reading completes the settings in a local copy, so the caller's structure stays unchanged.
    KvPreConfig preconfig = *src;
    st = _KvPreConfig_Read(&preconfig, args);
    if (failed(st)) return st;
    st = _KvPreConfig_Write(&preconfig);
    if (failed(st)) return st;
    runtime->preinitialized.store(1);
    runtime->preinitializing.store(0);
    return ok();
}

}  // namespace
}  // namespace kv

extern "C" {

// Entry points call this first, so the embedding program needs no separate set-up call. Once the
// record is ready it costs a single test. _KvLifecycle_MarkRuntimeNotReady makes the next call do
// the full set-up again.
KvStatus _KvRuntime_EnsureInitialized(void) KV_NOEXCEPT {
    if (kv::runtimeReady) return kv::ok();
    kv::runtimeReady = true;
    KvProcessRuntime *runtime = &_KvRuntime;
    // A second start-up after a finalisation: the state layer restores the record's image.
    KvStatus st = _KvRuntimeState_Init(runtime);
    if (kv::failed(st)) return st;
    KvPreConfig_InitKavrelConfig(&runtime->preconfig);
    runtime->preconfig.utf8_mode = -1;
    runtime->preconfig.coerce_c_locale = -1;
    runtime->preconfig.coerce_c_locale_warn = -1;
    runtime->thread_support_initialized = 1;
    runtime->record_initialized = 1;
    return kv::ok();
}

KvStatus _Kv_PreInitializeFromKvArgv(const KvPreConfig *preconfig, const KvMainArgs *args) KV_NOEXCEPT {
    return kv::preInitialize(preconfig, args);
}

// Null arguments mean that no command line takes part in the settings.
KvStatus Kv_PreInitialize(const KvPreConfig *preconfig) KV_NOEXCEPT {
    return kv::preInitialize(preconfig, nullptr);
}

KvStatus Kv_PreInitializeFromArgs(const KvPreConfig *preconfig, Kv_ssize_t argc, Kv_wchar **argv) KV_NOEXCEPT {
    // The second field tells which array is filled: 0 for wide strings, as here, and 1 for byte
    // strings. The arguments are referred to and not copied, so they must stay valid during the
    // call.
    KvMainArgs args{argc, 0, nullptr, argv};
    return kv::preInitialize(preconfig, &args);
}

KvStatus Kv_PreInitializeFromBytesArgs(const KvPreConfig *preconfig, Kv_ssize_t argc, char **argv) KV_NOEXCEPT {
    KvMainArgs args{argc, 1, argv, nullptr};
    return kv::preInitialize(preconfig, &args);
}

// Covers programs that go straight to a full configuration: the pre-configuration is derived from
// it. If pre-initialisation has already happened, the configuration has no influence on it any
// more.
KvStatus _KvConfig_PreInitialize(const KvConfig *config, const KvMainArgs *args) KV_NOEXCEPT {
    KvStatus st = _KvRuntime_EnsureInitialized();
    if (kv::failed(st)) return st;
    if (_KvRuntime.preinitialized.load()) return kv::ok();
    KvPreConfig preconfig;
    _KvPreConfig_InitFromConfig(&preconfig, config);
    // Declared at function level because args may point to it until preInitialize returns.
    KvMainArgs own{};
    // With parsing switched off, even arguments passed in explicitly are dropped. Otherwise
    // explicit ones win, and the configuration's own argv is used only if there are none.
    if (config->parse_argv == 0) {
        args = nullptr;
    } else if (!args && config->argv.count > 0) {
        own = KvMainArgs{config->argv.count, 0, nullptr, config->argv.entries};
        args = &own;
    }
    return kv::preInitialize(&preconfig, args);
}

// Brings up the core from a private copy of src, because reading fills in values and src must stay
// untouched. The same call serves a first start and a later reconfiguration.
KvStatus _KvLifecycle_InitCore(const KvConfig *src, KvThreadState **tstate_p) KV_NOEXCEPT {
    *tstate_p = nullptr;
    KvStatus st = _KvConfig_PreInitialize(src, nullptr);
    if (kv::failed(st)) return st;
    KvConfig config;
    kv::initBaseDefaults(&config);
    st = kv::copyConfig(&config, src);
    if (!kv::failed(st)) {
        st = _KvConfig_Read(&config);
    }
    if (!kv::failed(st)) {
        if (_KvRuntime.core_initialized.load())
            st = kv::coreReconfigure(&config, tstate_p);
        else
            st = kv::coreCreateInterpreter(&config, tstate_p);
    }
    // Reached on success and on failure once the copy exists. The interpreter holds its own copy
    // by now, so nothing it uses is released.
    kv::clearConfig(&config);
    return st;
}

// Sets up the lock and leaves tstate current and holding it, which the object creation in
// coreInterpInit depends on. The value 2 gives the interpreter its own lock; any other value makes
// it share one.
KvStatus _KvInterpreter_InitGIL(KvThreadState *tstate, int gil) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    interp->gil = nullptr;
    if (gil == 2) {
        if (!_KvRuntime.thread_support_initialized) _KvRuntime.thread_support_initialized = 1;
        interp->own_gil = 1;
    } else {
        interp->own_gil = 0;
    }
    // The lock records belong to the thread layer; attaching makes the state current.
    _KvEval_InitGIL(tstate, gil == 2);
    KvThreadState_Swap(tstate);
    tstate->attach_state = kKvTstateAttached;
    tstate->holds_gil = 1;
    return kv::ok();
}

// Applies the stored configuration to sys and, for the main interpreter, to the global path
// settings. Returns -1 with an exception set, so a status from a lower layer is turned into an
// exception here and callers clear it again.
int _KvInterpreter_UpdateFromConfig(KvThreadState *tstate, int only_sys) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    const KvConfig *config = &interp->config;
    if (!only_sys) {
        KvStatus st = _KvConfig_Write(config, &_KvRuntime);
        if (kv::failed(st)) {
            _KvErr_SetFromKvStatus(st);
            return -1;
        }
    }
    // The path configuration is global to the process, so a sub-interpreter must not overwrite it.
    if (interp == _KvRuntime.interpreters_main) {
        KvStatus st = _KvPathConfig_UpdateGlobal(config);
        if (kv::failed(st)) {
            _KvErr_SetFromKvStatus(st);
            return -1;
        }
    }
    // A negative value means no limit was configured, and the interpreter keeps the one it has.
    // Zero is a real setting and is stored.
    if (config->int_max_str_digits >= 0) interp->int_max_str_digits = config->int_max_str_digits;
    if (_KvSys_ApplyConfig(tstate) < 0) return -1;
    return 0;
}

// With _init_main set to 0 this stops after the core phase, and the program can adjust things
// before it calls _Kv_InitializeMain. tstate is read only after a successful core phase, which is
// what sets it.
KvStatus Kv_InitializeFromConfig(const KvConfig *config) KV_NOEXCEPT {
    if (!config) return kv::fail("Kv_InitializeFromConfig", "initialization config is NULL");
    KvStatus st = _KvRuntime_EnsureInitialized();
    if (kv::failed(st)) return st;
    KvThreadState *tstate = nullptr;
    st = _KvLifecycle_InitCore(config, &tstate);
    if (!kv::failed(st) && tstate->interp->config._init_main) st = kv::initMain(tstate);
    return st;
}

KvStatus _Kv_InitializeMain(void) KV_NOEXCEPT {
    KvStatus st = _KvRuntime_EnsureInitialized();
    if (kv::failed(st)) return st;
    // The core phase left its thread state current on the thread that ran it, so this call has to
    // come from a thread with a current state.
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) return kv::fail("kvinit_main", "runtime core not initialized");
    return kv::initMain(tstate);
}

// Does nothing if the runtime is already up. The void result leaves no way to report a failure, so
// a failed start ends the process through Kv_ExitStatusException.
void Kv_InitializeEx(int install_sigs) KV_NOEXCEPT {
    if (_KvRuntime.initialized.load() && kv::runtimeReady) return;
    KvStatus st = _KvRuntime_EnsureInitialized();
    if (kv::failed(st)) Kv_ExitStatusException(st);
    KvConfig config;
    kv::initCompatConfig(&config);
    config.install_signal_handlers = install_sigs;
    st = Kv_InitializeFromConfig(&config);
    // Cleared before the status is examined, since the exit path does not come back here.
    kv::clearConfig(&config);
    if (kv::failed(st)) Kv_ExitStatusException(st);
}

void Kv_Initialize(void) KV_NOEXCEPT { Kv_InitializeEx(1); }

int Kv_IsInitialized(void) KV_NOEXCEPT { return _KvRuntime.initialized.load(); }

int Kv_IsFinalizing(void) KV_NOEXCEPT { return _KvRuntime.finalizing.load() != nullptr; }

// Gives null if the locale can't be set. The returned text belongs to the C library and may be
// changed by a later setlocale call, so it has to be copied to be kept.
char *_Kv_SetLocaleFromEnv(int category) KV_NOEXCEPT { return std::setlocale(category, ""); }

// Finalisation's last step: the next start-up sets the record up from its image again.
void _KvLifecycle_MarkRuntimeNotReady(void) KV_NOEXCEPT { kv::runtimeReady = false; }

}  // extern "C"

extern "C" {

KvStatus _KvLifecycle_InitInterpSettings(KvInterpreterState *interp, const KvInterpreterConfig *config) KV_NOEXCEPT {
    return kv::initInterpSettings(interp, config);
}

KvStatus _KvLifecycle_NewInterpreter(KvThreadState **tstate_p, const KvInterpreterConfig *config,
                                     int whence) KV_NOEXCEPT {
    // The mark is kept, so the caller can complete its own set-up before it calls
    // _KvInterpreterState_FinishCreating.
    return kv::newInterpreter(tstate_p, config, whence, true);
}

// Failures come back as a status with *tstate_p null, and the caller's thread state is current
// again.
KvStatus Kv_NewInterpreterFromConfig(KvThreadState **tstate_p, const KvInterpreterConfig *config) KV_NOEXCEPT {
    return kv::newInterpreter(tstate_p, config, 3);
}

// Unlike Kv_NewInterpreterFromConfig this can't hand back a status, so a failure ends the process
// and callers never see null.
KvThreadState *Kv_NewInterpreter(void) KV_NOEXCEPT {
    // The legacy form: everything allowed, shared lock and allocator, no extension check.
    const KvInterpreterConfig legacy{1, 1, 1, 1, 1, 0, 1};
    KvThreadState *tstate = nullptr;
    KvStatus st = kv::newInterpreter(&tstate, &legacy, 2);
    if (kv::failed(st)) Kv_ExitStatusException(st);
    return tstate;
}

}  // extern "C"

// Modules/_singlephaseprobe/singlephaseprobe.cpp: a test-only library of single-phase modules,
// loaded by the tests under ten names. The variants differ in where their state lives (the
// library's globals, nowhere, the module itself), in looking up the module cache before creating
// anything, and in importing a helper module while being initialised; one of them only raises.
// Only the entry points are visible outside the library.
#include "Kavrel.h"

#include <cstdint>

namespace {

// Holds what one initialisation produces: a time stamp and three owned references. Once initState
// has returned, a record is either completely filled or completely cleared, because its failure
// path undoes the fields already set.
struct SinglephaseState {
    // A monotonic clock reading: it orders initialisations but gives no calendar date. Zero marks
    // a cleared record.
    KvTime_t initialized;
    KvObject *error;
    KvObject *int_const;
    KvObject *str_const;
};

// Shared by the definitions whose size is -1. Loading _singlephaseprobe_basic_copy therefore also
// changes what state_initialized reports for _singlephaseprobe.
SinglephaseState globalState = {};
// Stays -1 until basicInit is first called, and returns to -1 through clearGlobals. basicInit
// moves it to 0 before it tries anything, so 0 means attempts were made but none succeeded; two
// successful loads give 2.
int32_t globalInitCount = -1;
// An owned reference kept between calls of circularInit, so that a nested call meets the same
// module. clearStaticVar gives it up.
KvObject *circularModule = nullptr;

// Leaves the fields zero or null, so clearing the same record twice releases nothing twice.
// withStateInit depends on this: it clears the record itself when addState fails, and
// freeModuleState can come to the same record afterwards.
void clearState(SinglephaseState *state) noexcept {
    state->initialized = 0;
    Kv_CLEAR(state->error);
    Kv_CLEAR(state->int_const);
    Kv_CLEAR(state->str_const);
}

// Fills the fields by plain assignment without releasing what they held, so the record must be
// cleared beforehand. basicInit calls clearState for that reason, and withReinitInit starts from a
// zeroed local.
int initState(SinglephaseState *state) noexcept {
    // Wait for the clock to move, so that two initialisations never share a time stamp.
    KvTime_t t0 = 0;
    KvTime_t now = 0;
    if (KvTime_Monotonic(&t0) < 0) goto fail;
    // Readings equal to the first keep the loop going: for 500, 500, 501 the record gets 501.
    do {
        if (KvTime_Monotonic(&now) < 0) goto fail;
    } while (now == t0);
    state->initialized = now;
    state->error = KvErr_NewException("_singlephaseprobe.error", nullptr, nullptr);
    if (!state->error) goto fail;
    state->int_const = KvLong_FromLong(1969);
    if (!state->int_const) goto fail;
    state->str_const = KvUnicode_FromString("something different");
    if (!state->str_const) goto fail;
    return 0;
fail:
    // Fields not reached yet are still null in a record that started out cleared, so this one path
    // serves a failure at any step.
    clearState(state);
    return -1;
}

// Publishes the record as module attributes while the record keeps its own references, so either
// can be released without the other. A failure leaves the earlier attributes in place; the callers
// answer it by dropping the whole module.
int addState(KvObject *m, SinglephaseState *state) noexcept {
    if (KvModule_AddObjectRef(m, "error", state->error) != 0) return -1;
    if (KvModule_AddObjectRef(m, "int_const", state->int_const) != 0) return -1;
    if (KvModule_AddObjectRef(m, "str_const", state->str_const) != 0) return -1;
    // This is the same conversion stateInitialized uses, so attribute and function agree until the
    // record is cleared or refilled.
    return KvModule_Add(m, "_module_initialized", KvFloat_FromDouble(KvTime_AsSecondsDouble(state->initialized)));
}

/// The state record a module's functions use, chosen by its definition's state size.
SinglephaseState *stateFor(KvObject *m) noexcept {
    KvModuleDef *def = KvModule_GetDef(m);
    // Size 0 means the module keeps no record. That null comes without an exception, which is why
    // callers consult KvErr_Occurred before deciding between None and failure.
    if (!def || def->m_size == 0) return nullptr;
    if (def->m_size == -1) return &globalState;
    return static_cast<SinglephaseState *>(KvModule_GetState(m));
}

// Adds as unsigned, where overflow wraps modulo 2^32; the same overflow in signed arithmetic would
// be undefined. For example, 2147483647 + 1 gives -2147483648.
int32_t wrapAdd(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// ---- module functions --------------------------------------------------------------------

KvObject *lookUpSelf(KvObject *m, KvObject *) noexcept {
    KvModuleDef *def = KvModule_GetDef(m);
    if (!def) return nullptr;
    KvObject *found = KvState_FindModule(def);
    // No module registered for the definition: answer None rather than a null without an error.
    if (!found) return KvErr_Occurred() ? nullptr : Kv_NewRef(Kv_None);
    return Kv_NewRef(found);
}

KvObject *sumImpl(KvObject *, KvObject *args) noexcept {
    int32_t i = 0, j = 0;
    if (!KvArg_ParseTuple(args, "ll:sum", &i, &j)) return nullptr;
    return KvLong_FromLong(wrapAdd(i, j));
}

// Returns None for a module without a record, as with _singlephaseprobe_with_reinit, and 0.0 for a
// record that has been cleared.
KvObject *stateInitialized(KvObject *m, KvObject *) noexcept {
    SinglephaseState *state = stateFor(m);
    if (!state) {
        if (KvErr_Occurred()) return nullptr;
        return Kv_NewRef(Kv_None);
    }
    return KvFloat_FromDouble(KvTime_AsSecondsDouble(state->initialized));
}

KvObject *initializedCount(KvObject *, KvObject *) noexcept { return KvLong_FromLong(globalInitCount); }

// Resets the count along with the record, so the next successful basicInit reports 1 again.
// Attributes already added to loaded modules are not removed.
KvObject *clearGlobals(KvObject *, KvObject *) noexcept {
    clearState(&globalState);
    globalInitCount = -1;
    return Kv_NewRef(Kv_None);
}

// Empties the record only: the module's error, int_const and str_const attributes stay, while
// state_initialized answers 0.0 from then on.
KvObject *clearModuleState(KvObject *m, KvObject *) noexcept {
    SinglephaseState *state = stateFor(m);
    if (state) clearState(state);
    else if (KvErr_Occurred()) return nullptr;
    return Kv_NewRef(Kv_None);
}

// Once the variable is null, the next circularInit creates a new module instead of reusing the old
// one.
KvObject *clearStaticVar(KvObject *, KvObject *) noexcept {
    KvObject *held = circularModule;
    circularModule = nullptr;
    return held;  // the library's reference goes to the caller
}

#define KV_SP_LOOK_UP_SELF \
    {"look_up_self", KV_CFUNC(lookUpSelf), METH_ZEROARGS, \
     "look_up_self()\n\nReturn the module associated with this module's def.m_base.m_index."}
#define KV_SP_SUM {"sum", KV_CFUNC(sumImpl), METH_ARGTUPLE, "sum(i,j)\n\nReturn the sum of i and j."}
#define KV_SP_STATE_INITIALIZED \
    {"state_initialized", KV_CFUNC(stateInitialized), METH_ZEROARGS, \
     "state_initialized()\n\nReturn the seconds-since-epoch when the module state was initialized."}
#define KV_SP_END {nullptr, nullptr, 0, nullptr}

KvMethodEntry basicMethods[] = {
    KV_SP_LOOK_UP_SELF,
    KV_SP_SUM,
    KV_SP_STATE_INITIALIZED,
    {"initialized_count", KV_CFUNC(initializedCount), METH_ZEROARGS,
     "initialized_count()\n\nReturn how many times the module has been initialized."},
    {"_clear_globals", KV_CFUNC(clearGlobals), METH_ZEROARGS,
     "_clear_globals()\n\nFree all global state and set it to uninitialized."},
    KV_SP_END,
};

// Has no clearing function, because a definition of size 0 leaves no record behind to clear.
KvMethodEntry reinitMethods[] = {KV_SP_LOOK_UP_SELF, KV_SP_SUM, KV_SP_STATE_INITIALIZED, KV_SP_END};

KvMethodEntry stateMethods[] = {
    KV_SP_LOOK_UP_SELF,
    KV_SP_SUM,
    KV_SP_STATE_INITIALIZED,
    {"_clear_module_state", KV_CFUNC(clearModuleState), METH_ZEROARGS,
     "_clear_module_state()\n\nFree the module state and set it to uninitialized."},
    KV_SP_END,
};

KvMethodEntry circularMethods[] = {
    {"clear_static_var", KV_CFUNC(clearStaticVar), METH_ZEROARGS,
     "Clear the static variable and return its previous value."},
    KV_SP_END,
};

// ---- definitions -------------------------------------------------------------------------

// The with-state record holds references of its own: they go when its module does.
void freeModuleState(void *m) noexcept {
    if (SinglephaseState *state = stateFor(static_cast<KvObject *>(m))) clearState(state);
}

// An optional fourth argument is the definition's free function.
#define KV_SP_DEF(name, size, methods, ...) \
    {KvModuleDef_HEAD_INIT, name, "Test module " name, size, methods, nullptr, nullptr, nullptr, __VA_ARGS__}

KvModuleDef basicDef = KV_SP_DEF("_singlephaseprobe", -1, basicMethods);
KvModuleDef basicCopyDef = KV_SP_DEF("_singlephaseprobe_basic_copy", -1, basicMethods);
KvModuleDef withReinitDef = KV_SP_DEF("_singlephaseprobe_with_reinit", 0, reinitMethods);
// The positive size makes stateFor take the record from the module itself, so each module has its
// own, and freeModuleState must release its references.
KvModuleDef withStateDef =
    KV_SP_DEF("_singlephaseprobe_with_state", sizeof(SinglephaseState), stateMethods, freeModuleState);
// This definition and the next two have no method table, so none of their modules can reach
// stateFor. Their sizes select a kind of module and are never matched against SinglephaseState.
KvModuleDef checkCacheFirstDef = KV_SP_DEF("_singlephaseprobe_check_cache_first", -1, nullptr);
KvModuleDef withReinitCheckCacheFirstDef = KV_SP_DEF("_singlephaseprobe_with_reinit_check_cache_first", 0, nullptr);
KvModuleDef withStateCheckCacheFirstDef = KV_SP_DEF("_singlephaseprobe_with_state_check_cache_first", 42, nullptr);
KvModuleDef circularDef = KV_SP_DEF("_singlephaseprobe_circular", 0, circularMethods);

// Four fields of 8 bytes each: the time stamp and three 64-bit pointers.
static_assert(sizeof(SinglephaseState) == 32, "the state record is 32 bytes");

// ---- initialisations ---------------------------------------------------------------------

KvObject *basicInit(KvModuleDef *def) noexcept {
    if (globalInitCount == -1) globalInitCount = 0;
    KvObject *m = KvModule_Create2(def, 1013);
    if (!m) return nullptr;
    // Releases the references left by an earlier load, which initState would otherwise overwrite
    // and leak.
    clearState(&globalState);
    if (initState(&globalState) < 0 || addState(m, &globalState) < 0) {
        // If only addState failed, the global record remains filled; the next basicInit clears it
        // before reuse.
        Kv_DECREF(m);
        return nullptr;
    }
    globalInitCount++;
    return m;
}

// Builds a new module and new values on every call. The record is just a local used to carry the
// values into the module.
KvObject *withReinitInit() noexcept {
    KvObject *m = KvModule_Create2(&withReinitDef, 1013);
    if (!m) return nullptr;
    SinglephaseState local = {};
    int rv = initState(&local);
    if (rv == 0) rv = addState(m, &local);
    // Runs after success as well as failure: the module has its own references by now, and the
    // local's would leak on return.
    clearState(&local);
    if (rv < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    return m;
}

KvObject *withStateInit() noexcept {
    KvObject *m = KvModule_Create2(&withStateDef, 1013);
    if (!m) return nullptr;
    SinglephaseState *state = stateFor(m);
    // When initState fails it has already cleared the record, so only the module is left to drop.
    if (!state || initState(state) < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    if (addState(m, state) < 0) {
        clearState(state);
        Kv_DECREF(m);
        return nullptr;
    }
    return m;
}

// Returns the module already registered for the definition, with a new reference, and creates one
// only if the lookup finds nothing. A null lookup result has two meanings, so a pending exception
// is checked before creating.
KvObject *cacheFirstInit(KvModuleDef *def) noexcept {
    KvObject *cached = KvState_FindModule(def);
    if (cached) return Kv_NewRef(cached);
    if (KvErr_Occurred()) return nullptr;
    return KvModule_Create2(def, 1013);
}

constexpr const char *kCircularHelper = "test.test_import.data.circular_imports.singlephase";

// Stores the module before importing the helper; in the opposite order a nested call would find
// nothing stored and start the import again.
KvObject *circularInit() noexcept {
    if (!circularModule) {
        circularModule = KvModule_Create2(&circularDef, 1013);
        if (!circularModule) return nullptr;
    }
    // The helper may load this entry point again; that call finds the module stored above.
    KvObject *helper = KvImport_ImportModule(kCircularHelper);
    // The stored module survives a failed import, so a later call retries the import with that
    // same module.
    if (!helper) return nullptr;
    Kv_DECREF(helper);
    if (KvModule_AddStringConstant(circularModule, "helper_mod_name", kCircularHelper) < 0) return nullptr;
    // The variable keeps its reference and the caller receives a second one.
    return Kv_NewRef(circularModule);
}

}  // namespace

// ---- entry points --------------------------------------------------------------------------

#define KV_SP_EXPORT extern "C" __attribute__((visibility("default")))

KV_SP_EXPORT KvObject *KvInit__singlephaseprobe(void) noexcept { return basicInit(&basicDef); }
// Uses the same definition as the entry point above, so both names share one module registration
// as well as the globals.
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_basic_wrapper(void) noexcept { return basicInit(&basicDef); }
// Has a definition of its own, hence a separate registration, but still the same global record and
// count.
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_basic_copy(void) noexcept { return basicInit(&basicCopyDef); }
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_with_reinit(void) noexcept { return withReinitInit(); }
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_with_state(void) noexcept { return withStateInit(); }
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_check_cache_first(void) noexcept {
    return cacheFirstInit(&checkCacheFirstDef);
}
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_with_reinit_check_cache_first(void) noexcept {
    return cacheFirstInit(&withReinitCheckCacheFirstDef);
}
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_with_state_check_cache_first(void) noexcept {
    return cacheFirstInit(&withStateCheckCacheFirstDef);
}
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_circular(void) noexcept { return circularInit(); }
// Signals a failed initialisation by returning null with an exception set; no module is created.
KV_SP_EXPORT KvObject *KvInit__singlephaseprobe_raise_exception(void) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "evil");
    return nullptr;
}

// Modules/atexitmodule.cpp: exit callbacks. The `atexit` module keeps language-level exit
// functions in the interpreter state (so every import in one interpreter shares one list);
// native callbacks registered with KvUnstable_AtExit run later, when the state is cleared.
// Invariant: interp->atexit_callbacks, once made, is a list of (func, args tuple,
// kwargs dict) tuples, newest registration at index 0.

#include "internal/atexit.h"

#include "Kavrel.h"
#include "internal/state.h"

namespace kv {
namespace {

constexpr const char kModuleDoc[] =
    "allow programmer to define multiple exit functions to be executed\n"
    "upon normal program termination.\n\n"
    "Two public functions, register and unregister, are defined.\n";

// The list of the current thread's interpreter, made on first use so that an interpreter
// whose start-up did not make it still works.
KvObject *currentList() noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (_KvAtExit_Init(interp) < 0) return nullptr;
    return interp->atexit_callbacks;
}

KvObject *registerFunc(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (nargs == 0) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "register", "at least ",
                     Kv_ssize_t{1}, "", nargs);
        return nullptr;
    }
    KvObject *func = KvTuple_GET_ITEM(args, 0);
    if (!KvCallable_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    KvObject *list = currentList();
    if (!list) return nullptr;
    KvObject *rest = KvTuple_GetSlice(args, 1, nargs);
    if (!rest) return nullptr;
    // A dict of our own: the stored keywords must not change when the caller's do.
    KvObject *kw = kwargs ? KvDict_Copy(kwargs) : KvDict_New();
    if (!kw) {
        Kv_DECREF(rest);
        return nullptr;
    }
    KvObject *entry = KvTuple_Pack(3, func, rest, kw);
    Kv_DECREF(rest);
    Kv_DECREF(kw);
    if (!entry) return nullptr;
    int rc = KvList_Insert(list, 0, entry);
    Kv_DECREF(entry);
    if (rc < 0) return nullptr;
    return Kv_NewRef(func);
}

KvObject *unregisterFunc(KvObject *, KvObject *func) noexcept {
    if (_KvAtExit_Unregister(_KvInterpreterState_GET(), func) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *runExitFuncs(KvObject *, KvObject *) noexcept {
    _KvAtExit_RunCallbacks(_KvInterpreterState_GET());
    Kv_RETURN_NONE;
}

KvObject *clearFunc(KvObject *, KvObject *) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->atexit_callbacks && KvList_Clear(interp->atexit_callbacks) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *ncallbacks(KvObject *, KvObject *) noexcept {
    KvObject *list = _KvInterpreterState_GET()->atexit_callbacks;
    return KvLong_FromSsize_t(list ? KvList_GET_SIZE(list) : 0);
}

KvMethodEntry atexitMethods[] = {
    {"register", KV_CFUNC(registerFunc), METH_ARGTUPLE | METH_KWARGS,
     "register($module, func, /, *args, **kwargs)\n--\n\n"
     "Register a function to be executed upon normal program termination\n\n"
     "    func - function to be called at exit\n"
     "    args - optional arguments to pass to func\n"
     "    kwargs - optional keyword arguments to pass to func\n\n"
     "    func is returned to facilitate usage as a decorator."},
    {"unregister", KV_CFUNC(unregisterFunc), METH_ONEARG,
     "unregister($module, func, /)\n--\n\n"
     "Unregister an exit function which was previously registered using\n"
     "atexit.register\n\n"
     "    func - function to be unregistered"},
    {"_run_exitfuncs", KV_CFUNC(runExitFuncs), METH_ZEROARGS,
     "_run_exitfuncs($module, /)\n--\n\n"
     "Run all registered exit functions.\n\n"
     "If a callback raises an exception, it is logged with sys.unraisablehook."},
    {"_clear", KV_CFUNC(clearFunc), METH_ZEROARGS,
     "_clear($module, /)\n--\n\n"
     "Clear the list of previously registered exit functions."},
    {"_ncallbacks", KV_CFUNC(ncallbacks), METH_ZEROARGS,
     "_ncallbacks($module, /)\n--\n\n"
     "Return the number of registered exit functions."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo atexitAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry atexitSlots[] = {
    {Kv_mod_abi, &atexitAbiInfo},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef atexitModuleDef = {KvModuleDef_HEAD_INIT, "atexit", kModuleDoc, 0, atexitMethods, atexitSlots,
                               nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" {

int KvUnstable_AtExit(KvInterpreterState *interp, KvAtExitFunc func, void *data) noexcept {
    if (!_KvThreadState_GET()) {
        _Kv_FatalErrorFunc("KvUnstable_AtExit",
                           "the function must be called with the GIL held, after Kavrel initialization and "
                           "before Kavrel finalization, but the GIL is released (the current Kavrel thread "
                           "state is NULL)");
    }
    auto *record = static_cast<KvAtExitCallback *>(KvMem_Malloc(sizeof(KvAtExitCallback)));
    if (!record) {
        KvErr_NoMemory();
        return -1;
    }
    record->func = func;
    record->data = data;
    record->next = interp->atexit_native_callbacks;
    interp->atexit_native_callbacks = record;
    return 0;
}

int _KvAtExit_Init(KvInterpreterState *interp) noexcept {
    if (interp->atexit_callbacks) return 0;
    interp->atexit_callbacks = KvList_New(0);
    return interp->atexit_callbacks ? 0 : -1;
}

int _KvAtExit_HasCallbacks(KvInterpreterState *interp) noexcept {
    return interp->atexit_callbacks && KvList_GET_SIZE(interp->atexit_callbacks) > 0;
}

void _KvAtExit_RunCallbacks(KvInterpreterState *interp) noexcept {
    KvObject *list = interp->atexit_callbacks;
    if (!list) return;
    // The walk works on a copy, so that what the callbacks register or unregister cannot
    // disturb it; the list is emptied afterwards, which drops what they registered.
    KvObject *taken = KvList_GetSlice(list, 0, KvList_GET_SIZE(list));
    if (!taken) KvErr_FormatUnraisable("Exception ignored while copying atexit callbacks");
    if (taken) {
        KvThreadState *tstate = _KvThreadState_GET();
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(taken); ++i) {
            KvObject *entry = KvList_GET_ITEM(taken, i);
            KvObject *func = KvTuple_GET_ITEM(entry, 0);
            KvObject *result =
                _KvObject_CallWithThread(tstate, func, KvTuple_GET_ITEM(entry, 1), KvTuple_GET_ITEM(entry, 2));
            if (!result) {
                KvErr_FormatUnraisable("Exception ignored in atexit callback %R", func);
            } else {
                Kv_DECREF(result);
            }
        }
        Kv_DECREF(taken);
    }
    // A callback may have replaced the list: the one in place now is the one emptied.
    if (interp->atexit_callbacks && KvList_Clear(interp->atexit_callbacks) < 0)
        KvErr_FormatUnraisable("Exception ignored while clearing atexit callbacks");
}

void _KvAtExit_Fini(KvInterpreterState *interp) noexcept {
    // Detach before clearing: a finaliser run by the clearing may register again, which
    // makes a fresh list that the next round drops too.
    while (KvObject *list = interp->atexit_callbacks) {
        interp->atexit_callbacks = nullptr;
        if (KvList_Clear(list) < 0) KvErr_Clear();
        Kv_DECREF(list);
    }
    // Take the whole chain first: records pushed by a callback belong to a later clearing.
    KvAtExitCallback *record = interp->atexit_native_callbacks;
    interp->atexit_native_callbacks = nullptr;
    while (record) {
        KvAtExitFunc func = record->func;
        void *data = record->data;
        KvAtExitCallback *next = record->next;
        KvMem_Free(record);
        func(data);
        record = next;
    }
}

int _KvAtExit_Unregister(KvInterpreterState *interp, KvObject *func) noexcept {
    KvObject *list = interp->atexit_callbacks;
    if (!list) return 0;
    Kv_INCREF(list);
    int rc = 0;
    // Walk from the oldest end; every comparison may run code that changes the list, so
    // positions are re-checked after each one.
    for (Kv_ssize_t i = KvList_GET_SIZE(list) - 1; i >= 0;) {
        KvObject *entry = KvList_GetItemRef(list, i);
        if (!entry) {
            rc = -1;
            break;
        }
        int eq = KvObject_RichCompareBool(func, KvTuple_GET_ITEM(entry, 0), KvCmp_EQUAL);
        if (eq < 0) {
            Kv_DECREF(entry);
            rc = -1;
            break;
        }
        if (eq) {
            Kv_ssize_t size = KvList_GET_SIZE(list);
            Kv_ssize_t j = i < size - 1 ? i : size - 1;
            while (j >= 0 && KvList_GET_ITEM(list, j) != entry) --j;
            if (j >= 0) {
                if (KvList_SetSlice(list, j, j + 1, nullptr) < 0) {
                    Kv_DECREF(entry);
                    rc = -1;
                    break;
                }
                i = j;
            }
        }
        Kv_DECREF(entry);
        Kv_ssize_t size = KvList_GET_SIZE(list);
        i = (i < size ? i : size) - 1;
    }
    Kv_DECREF(list);
    return rc;
}

KV_EXPORT KvObject *KvInit_atexit(void) noexcept { return KvModuleDef_Init(&kv::atexitModuleDef); }

}  // extern "C"

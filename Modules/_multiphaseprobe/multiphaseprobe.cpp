// Modules/_multiphaseprobe/multiphaseprobe.cpp: a test-only library that the import system loads
// under many module names. Each exported entry point hands back a definition, a slot array or a
// deliberate defect, so that Kavrel tests can watch how module initialisation treats each one.
// Only the entry points are visible outside the library.
#include "Kavrel.h"

#include <cstdint>

namespace {

// Builds static module definitions and slot arrays, some well formed and some with one planted
// irregularity, and returns them from exported functions. A KvInit entry usually passes a
// KvModuleDef through KvModuleDef_Init, and a KvModExport hook returns a KvSlotRecord array
// directly. The create and exec callbacks named in those tables do the later work: they make the
// module object, add types and constants, or fail in a chosen way. Methods of StateAccessType
// reach a 32-bit counter in module state through their defining class. Definitions, slot arrays
// and the ABI record are static and shared, so one edit can affect several modules.
KvABIInfo abiInfo = {1, 0, 0x000A, 0x031000F0u, 0x031000F0u};

// Module functions add and subtract in 32 bits and wrap around on purpose; the arithmetic is
// done unsigned so that the wrap is defined.
int32_t wrapAdd(int32_t a, int32_t b) noexcept {
    // Adding 1 to 2147483647 gives 2147483648 as unsigned, which converts back to -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) noexcept {
    // Subtracting 1 from -2147483648 wraps the other way and gives 2147483647.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// ---- the Example type ------------------------------------------------------------------------

struct ExampleObject {
    // The object header has to stay first, because the callbacks cast between KvObject and
    // ExampleObject pointers.
    KvObject ob_base;
    // Owned dictionary of attributes set on the instance. It stays null until the first set or
    // delete, so readers must test it before use.
    KvObject *x_attr;
};

// Drops the attribute dictionary and leaves the field null, so a later lookup on the same object
// goes straight to the generic path.
void exampleFinalize(KvObject *self) noexcept {
    auto *ex = reinterpret_cast<ExampleObject *>(self);
    Kv_CLEAR(ex->x_attr);
}

// Reports the dictionary to the cycle collector, since an attribute value can refer back to the
// object that holds it. Kv_VISIT picks up the parameters visit and arg by name, so they can't be
// renamed.
int exampleTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<ExampleObject *>(self)->x_attr);
    return 0;
}

// Instance attributes win over those of the type: the dictionary is searched first, and the
// generic lookup, which finds methods such as demo, runs only on a miss.
KvObject *exampleGetattro(KvObject *self, KvObject *name) noexcept {
    auto *ex = reinterpret_cast<ExampleObject *>(self);
    if (ex->x_attr) {
        KvObject *v = KvDict_GetItemWithError(ex->x_attr, name);
        // The dictionary lookup gives a borrowed reference, while the caller expects one it owns.
        if (v) return Kv_NewRef(v);
        // A null result means either a missing key or a failed lookup. Only the pending exception
        // tells them apart, and a failure must not be hidden by the generic lookup.
        if (KvErr_Occurred()) return nullptr;
    }
    return KvObject_GenericGetAttr(self, name);
}

// Serves both assignment and deletion, with a null value meaning delete. Here the name is a C
// string, whereas exampleGetattro receives a name object.
int exampleSetattr(KvObject *self, char *name, KvObject *value) noexcept {  // the slot's own type
    auto *ex = reinterpret_cast<ExampleObject *>(self);
    // The dictionary is created on demand even for a delete, so deleting from a fresh object finds
    // an empty dictionary and takes the same missing-key path as any other.
    if (!ex->x_attr) {
        ex->x_attr = KvDict_New();
        if (!ex->x_attr) return -1;
    }
    if (value) return KvDict_SetItemString(ex->x_attr, name, value);
    int rv = KvDict_DelItemString(ex->x_attr, name);
    // Callers of del obj.name expect AttributeError, so the dictionary's KeyError is replaced.
    // Other errors pass through unchanged.
    if (rv < 0 && KvErr_ExceptionMatches(KvExc_KeyError)) {
        KvErr_SetString(KvExc_AttributeError, "delete non-existing Example attribute");
    }
    return rv;
}

// Takes at most one argument. A str comes back as a new reference to the same object; no argument,
// or an argument of another type, gives None.
KvObject *exampleDemo(KvObject *, KvObject *args) noexcept {
    KvObject *o = nullptr;
    if (!KvArg_ParseTuple(args, "|O:demo", &o)) return nullptr;
    if (o && KvUnicode_Check(o)) return Kv_NewRef(o);
    return Kv_NewRef(Kv_None);
}

// The entry with null fields ends the table, so new methods go above it.
KvMethodEntry exampleMethods[] = {
    {"demo", KV_CFUNC(exampleDemo), METH_ARGTUPLE, "demo() -> None"},
    {nullptr, nullptr, 0, nullptr},
};

// Each callback is stored as an untyped pointer, so the compiler can't check that its signature
// suits the slot id beside it. The zero id ends the list.
KvSlotEntry exampleSlots[] = {
    {Kv_tp_doc, const_cast<char *>("The Example type")},
    {Kv_tp_finalize, reinterpret_cast<void *>(exampleFinalize)},
    {Kv_tp_traverse, reinterpret_cast<void *>(exampleTraverse)},
    {Kv_tp_getattro, reinterpret_cast<void *>(exampleGetattro)},
    {Kv_tp_setattr, reinterpret_cast<void *>(exampleSetattr)},
    {Kv_tp_methods, exampleMethods},
    {0, nullptr},
};

// The garbage collection flag and the traverse slot belong together, and the size must cover
// x_attr as well as the header.
KvType_Spec exampleSpec = {"_testimportexec.Example", sizeof(ExampleObject), 0, Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
                           exampleSlots};

// ---- the Str type: a subclass of str that adds nothing -------------------------------------

KvSlotEntry strSlots[] = {
    {Kv_tp_base, nullptr},  // the text type, filled in by the exec before the type is made
    {0, nullptr},
};

// Both sizes are 0 because the type adds no storage to its base. The base pointer in strSlots is
// still null until multiphaseprobe_exec fills it in.
KvType_Spec strSpec = {"_testimportexec.Str", 0, 0, Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE, strSlots};

// ---- StateAccessType: methods reach the module state through their defining class -----------

int32_t *counterOf(KvTypeObject *definingClass) noexcept {
    return static_cast<int32_t *>(KvType_GetModuleState(definingClass));
}

KvObject *getDefiningModule(KvObject *, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                            KvObject *kwnames) noexcept {
    // Positional arguments are counted in nargs and keyword names arrive in kwnames, which may be
    // null or an empty tuple, so both forms have to be accepted as no arguments.
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "get_defining_module() takes no arguments");
        return nullptr;
    }
    KvObject *m = KvType_GetModule(cls);
    // The module lookup returns a borrowed reference, so a new one is taken for the caller.
    return m ? Kv_NewRef(m) : nullptr;
}

// Declared early because the definition it points to comes much further down, after the slot
// arrays it depends on.
KvModuleDef *nonmoduleDefPtr() noexcept;

// Searches from the type of self for a module made from nonmoduleDef. StateAccessType is never
// attached to such a module here, so the lookup is meant to fail and the null result is passed on.
KvObject *getModuleByDefBadDef(KvObject *self, KvTypeObject *, KvObject *const *, Kv_ssize_t nargs,
                               KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "getmodulebydef_bad_def() takes no arguments");
        return nullptr;
    }
    KvObject *m = KvType_GetModuleByDef(Kv_TYPE(self), nonmoduleDefPtr());
    return m ? Kv_NewRef(m) : nullptr;
}

// Reads the counter without changing it. In the smoke module, where execSmoke stores 258, the
// first call gives 258 if nothing has incremented it.
KvObject *getCount(KvObject *, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "get_count() takes no arguments");
        return nullptr;
    }
    int32_t *counter = counterOf(cls);
    if (!counter) return nullptr;
    return KvLong_FromLong(*counter);
}

// The order of the names fixes the indexes used below: n is argument 0 and twice is argument 1.
// The null ends the list.
const char *const clinicKeywords[] = {"n", "twice", nullptr};
_KvArg_Parser clinicParser = {nullptr, clinicKeywords, "increment_count_clinic", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// Adds n, or n doubled, to the counter. With the counter at 258, n=3 and twice=True add 6 and
// leave 264. All arguments are converted before the counter is touched, so a bad call leaves it
// unchanged.
KvObject *incrementCountClinic(KvObject *, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                               KvObject *kwnames) noexcept {
    // Two places, one for each keyword, start as null so that an argument the parser doesn't fill
    // in reads as absent.
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &clinicParser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    // The parser may return the caller's own array or buf. The caller's array holds only nargs
    // positional values, so an index beyond that must not be read; buf always has both places. For
    // a call with just n=5 passed by position, arg(1) gives null if argv is still args.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    int n = 1;
    int twice = 0;
    if (KvObject *o = arg(0)) {
        n = KvLong_AsInt(o);
        // -1 is also a valid value for n, so only a pending exception marks a failed conversion.
        if (n == -1 && KvErr_Occurred()) return nullptr;
    }
    if (KvObject *o = arg(1)) {
        twice = KvObject_IsTrue(o);
        // The truth test can run user code and raise, which it reports as a negative result.
        if (twice < 0) return nullptr;
    }
    int32_t *counter = counterOf(cls);
    if (!counter) return nullptr;
    *counter = wrapAdd(*counter, twice ? wrapAdd(n, n) : n);
    return Kv_NewRef(Kv_None);
}

// Does the argument handling by hand that incrementCountClinic leaves to the parser. As there, the
// counter is looked up and changed only after the checks have passed.
KvObject *incrementCountNoclinic(KvObject *, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                                 KvObject *kwnames) noexcept {
    // Allows zero or one positional argument, which makes the read of args[0] below valid whenever
    // nargs is 1.
    if (!_KvArg_CheckPositional("StateAccessTypeObject.decrement_count", nargs, 0, 1)) return nullptr;
    int32_t n = 1;
    if (nargs == 1) {
        int32_t v = KvLong_AsLong(args[0]);
        // As in the other increment method, -1 counts as an error only when an exception is
        // pending.
        if (v == -1 && KvErr_Occurred()) return nullptr;
        n = v;
    }
    if (kwnames && KvTuple_GET_SIZE(kwnames)) {
        if (KvTuple_GET_SIZE(kwnames) != 1 ||
            KvUnicode_CompareWithASCIIString(KvTuple_GET_ITEM(kwnames, 0), "twice") != 0) {
            KvErr_SetString(KvExc_TypeError, "decrement_count only takes 'twice' keyword argument");
            return nullptr;
        }
        n = wrapAdd(n, n);
    }
    int32_t *counter = counterOf(cls);
    if (!counter) return nullptr;
    *counter = wrapAdd(*counter, n);
    return Kv_NewRef(Kv_None);
}

// These flags select the calling convention that passes the defining class, an argument array with
// its count, and the keyword names. Every function in stateAccessMethods has that signature, and
// the two must change together.
constexpr int32_t kStateMethodFlags = METH_METHOD | METH_VECTOR | METH_KWARGS;

KvMethodEntry stateAccessMethods[] = {
    {"get_defining_module", KV_CFUNC(getDefiningModule), kStateMethodFlags,
     "get_defining_module($self, /)\n--\n\nReturn the module of the defining class.\n\n"
     "Also tests that result of KvType_GetModuleByDef matches\ndefining_class's module."},
    {"getmodulebydef_bad_def", KV_CFUNC(getModuleByDefBadDef), kStateMethodFlags,
     "getmodulebydef_bad_def($self, /)\n--\n\nTest that result of KvType_GetModuleByDef with a bad def is NULL."},
    {"get_count", KV_CFUNC(getCount), kStateMethodFlags,
     "get_count($self, /)\n--\n\nReturn the value of the module-state counter."},
    {"increment_count_clinic", KV_CFUNC(incrementCountClinic), kStateMethodFlags,
     "increment_count_clinic($self, /, n=1, *, twice=False)\n--\n\nAdd 'n' from the module-state counter.\n\n"
     "Pass 'twice' to double that amount.\n\nThis tests Argument Forge support for defining_class."},
    {"increment_count_noclinic", KV_CFUNC(incrementCountNoclinic), kStateMethodFlags,
     "decrement_count($self, /, n=1, *, twice=None)\n--\n\nAdd 'n' from the module-state counter.\n"
     "Pass 'twice' to double that amount.\n(This is to test both positional and keyword arguments."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry stateAccessSlots[] = {
    {Kv_tp_doc, const_cast<char *>("Type for testing per-module state access from methods.")},
    {Kv_tp_methods, stateAccessMethods},
    {0, nullptr},
};

// Used by both execStateAccess and execSmoke, so a change here reaches both modules. The size is
// that of a bare object because instances hold no data; the counter lives in the module.
KvType_Spec stateAccessSpec = {"_testimportexec.StateAccessType", sizeof(KvObject), 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_FINALIZE, stateAccessSlots};

// ---- module functions --------------------------------------------------------------------

KvObject *fooImpl(KvObject *, KvObject *args) noexcept {
    int32_t i = 0, j = 0;
    if (!KvArg_ParseTuple(args, "ll:foo", &i, &j)) return nullptr;
    return KvLong_FromLong(wrapAdd(i, j));
}

// Reached only through barMethods, which belongs to nonmoduleWithMethodsDef, so it is offered as a
// method on an object that is not a module.
KvObject *barImpl(KvObject *, KvObject *args) noexcept {
    int32_t i = 0, j = 0;
    if (!KvArg_ParseTuple(args, "ll:bar", &i, &j)) return nullptr;
    return KvLong_FromLong(wrapSub(i, j));
}

// Runs one of three module-state registration calls, chosen by number, on the module it was called
// from. Any other number does nothing and returns None.
KvObject *callStateRegistrationFunc(KvObject *mod, KvObject *args) noexcept {
    // The definition is fetched before the arguments are parsed, so a module without one fails
    // whatever was passed.
    KvModuleDef *def = KvModule_GetDef(mod);
    if (!def) return nullptr;
    int which = 0;
    if (!KvArg_ParseTuple(args, "i:call_state_registration_func", &which)) return nullptr;
    int rv = 0;
    switch (which) {
    case 0: {
        KvObject *found = KvState_FindModule(def);
        if (!found) {
            // Finding no registered module is a normal answer and becomes None; only a pending
            // exception turns it into a failure.
            if (KvErr_Occurred()) return nullptr;
            return Kv_NewRef(Kv_None);
        }
        // The registry keeps its own reference, so the caller is given a new one.
        return Kv_NewRef(found);
    }
    case 1: rv = KvState_AddModule(mod, def); break;
    case 2: rv = KvState_RemoveModule(def); break;
    default: return Kv_NewRef(Kv_None);
    }
    if (rv != 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// Shared by the main definition, its copy and the three definitions that vary the
// multiple-interpreters slot.
KvMethodEntry mainMethods[] = {
    {"foo", KV_CFUNC(fooImpl), METH_ARGTUPLE, "foo(i,j)\n\nReturn the sum of i and j."},
    {"call_state_registration_func", KV_CFUNC(callStateRegistrationFunc), METH_ARGTUPLE,
     "register_state(0): call KvState_FindModule()\nregister_state(1): call KvState_AddModule()\n"
     "register_state(2): call KvState_RemoveModule()"},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry barMethods[] = {
    {"bar", KV_CFUNC(barImpl), METH_ARGTUPLE, "bar(i,j)\n\nReturn the difference of i - j."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- exec functions ----------------------------------------------------------------------

int multiphaseprobe_exec(KvObject *m) noexcept {
    // This has to come before strSpec is used below, or Str would be made without its base. Each
    // run stores the same address, so running the exec for several modules does not change the
    // outcome.
    strSlots[0].pfunc = &KvUnicode_Type;
    if (KvModule_Add(m, "Example", KvType_FromSpec(&exampleSpec)) < 0) return -1;
    if (KvModule_Add(m, "error", KvErr_NewException("_testimportexec.error", nullptr, nullptr)) < 0) return -1;
    if (KvModule_Add(m, "Str", KvType_FromSpec(&strSpec)) < 0) return -1;
    if (KvModule_AddIntConstant(m, "int_const", 1969) != 0) return -1;
    if (KvModule_AddStringConstant(m, "str_const", "something different") != 0) return -1;
    return 0;
}

// Deliberately breaks the calling contract by reporting failure with no exception set. execRaise
// is the well-behaved counterpart.
int execFailSilently(KvObject *) noexcept { return -1; }

int execRaise(KvObject *) noexcept {
    KvErr_SetString(KvExc_SystemError, "bad exec function");
    return -1;
}

// The opposite defect to execFailSilently: success is reported while an exception is pending.
int execUnreportedException(KvObject *) noexcept {
    KvErr_SetString(KvExc_SystemError, "bad exec function");
    return 0;
}

// This and the next two functions sit in separate exec slots of execMultipleSlots. Each leaves its
// own attribute, so a module with a=1, b=2 and c=3 shows that all three ran.
int execAddA(KvObject *m) noexcept { return KvModule_AddIntConstant(m, "a", 1); }
int execAddB(KvObject *m) noexcept { return KvModule_AddIntConstant(m, "b", 2); }
int execAddC(KvObject *m) noexcept { return KvModule_AddIntConstant(m, "c", 3); }

// Checks that state exists before adding a type whose methods depend on it. The type is created
// with the module attached, which is what lets counterOf find the state later.
int execStateAccess(KvObject *m) noexcept {
    if (!KvModule_GetState(m)) return -1;
    KvObject *type = KvType_FromModuleAndSpec(m, &stateAccessSpec, nullptr);
    if (KvModule_Add(m, "StateAccessType", type) < 0) return -1;
    return 0;
}

int execSmoke(KvObject *m) noexcept {
    if (KvModule_AddIntConstant(m, "number", 147) != 0) return -1;
    // The state block is 4 bytes, as set in smokeSlots, which is just enough for one int32_t.
    auto *state = static_cast<int32_t *>(KvModule_GetState(m));
    if (!state) return -1;
    *state = 258;
    // Made from the same spec as StateAccessType but published as Example, so its counter methods
    // work on the 258 stored just above.
    KvObject *type = KvType_FromModuleAndSpec(m, &stateAccessSpec, nullptr);
    if (KvModule_Add(m, "Example", type) < 0) return -1;
    return 0;
}

// ---- create functions --------------------------------------------------------------------

extern KvModuleDef nonmoduleDef;
// Both definitions need declaring here because createNonmodule compares against their addresses,
// while their slot array in turn needs createNonmodule.
extern KvModuleDef nonmoduleWithMethodsDef;

KvModuleDef *nonmoduleDefPtr() noexcept { return &nonmoduleDef; }

// Returns a namespace object with the attribute three set to 3 in place of a module. Each error
// path releases what it owns before returning null.
KvObject *createNonmodule(KvObject *, KvModuleDef *def) noexcept {
    // Definitions are matched by address, not by name. createWithStateDef, negativeSizeDef and
    // nonmoduleExecDef also name this function, so if creation gets this far for them it ends in
    // SystemError.
    if (def != &nonmoduleDef && def != &nonmoduleWithMethodsDef) {
        KvErr_SetString(KvExc_SystemError, "def does not match");
        return nullptr;
    }
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    KvObject *three = KvLong_FromLong(3);
    if (!three) {
        Kv_DECREF(dict);
        return nullptr;
    }
    int rv = KvDict_SetItemString(dict, "three", three);
    // The dictionary holds its own reference to the number, so the local one is dropped at once,
    // before the result is checked, which covers both outcomes.
    Kv_DECREF(three);
    if (rv < 0) {
        Kv_DECREF(dict);
        return nullptr;
    }
    KvObject *ns = _KvNamespace_New(dict);
    // Released whether or not the namespace was made; if that failed, ns is null and is returned
    // as the error.
    Kv_DECREF(dict);
    return ns;
}

KvObject *createQuux(KvObject *, KvModuleDef *) noexcept { return KvModule_New("quux"); }
// Null with no exception set, so the importer has to notice the broken contract by itself.
// createRaise below fails in the proper way.
KvObject *createNull(KvObject *, KvModuleDef *) noexcept { return nullptr; }

KvObject *createRaise(KvObject *, KvModuleDef *) noexcept {
    KvErr_SetString(KvExc_SystemError, "bad create function");
    return nullptr;
}

// Returns a usable module while an exception is still pending, which is the defect under test.
KvObject *createUnreportedException(KvObject *, KvModuleDef *) noexcept {
    KvErr_SetString(KvExc_SystemError, "bad create function");
    return KvModule_New("foo");
}

// Returns a str where a module object is expected. Only the two create-nonmodule arrays for the
// export hooks use it.
KvObject *createText(KvObject *, KvModuleDef *) noexcept {
    return KvUnicode_FromString("is this \xf0\x9f\xa6\x8b... a module?");
}

// ---- smoke slot array functions ------------------------------------------------------------

const char testToken[2] = "x";

// Holds the ABI record and nothing else before the terminator. Its address is also handed out by
// getModexportMinimalSlots, so it needs static storage.
KvSlotRecord minimalSlots[] = {
    {Kv_mod_abi, KvSlot_INTPTR, {.sl_ptr = &abiInfo}},
    {0, 0, {.sl_value = 0}},
};

// Reads the value that execSmoke stored, so it gives 258 once the module has been executed.
KvObject *getStateInt(KvObject *m, KvObject *) noexcept {
    auto *state = static_cast<int32_t *>(KvModule_GetState(m));
    if (!state) return nullptr;
    return KvLong_FromLong(*state);
}

// Returns the address of testToken as an integer. smokeSlots registers the same address, so a test
// can compare the two; the contents of the array play no part.
KvObject *getTestToken(KvObject *, KvObject *) noexcept {
    return KvLong_FromVoidPtr(const_cast<char *>(testToken));
}

KvObject *getModexportMinimalSlots(KvObject *, KvObject *) noexcept { return KvLong_FromVoidPtr(minimalSlots); }

// Frees nothing itself; it checks that the state can still be reached while the module is being
// torn down.
void freeSmokeState(void *m) noexcept {
    if (!KvModule_GetState(static_cast<KvObject *>(m))) {
        // A free callback returns nothing and so cannot raise, which leaves the unraisable hook as
        // the way to report the error.
        KvErr_FormatUnraisable("Exception ignored in module %R free", static_cast<KvObject *>(m));
    }
}

KvMethodEntry smokeMethods[] = {
    {"get_state_int", KV_CFUNC(getStateInt), METH_ZEROARGS, nullptr},
    {"get_test_token", KV_CFUNC(getTestToken), METH_ZEROARGS, nullptr},
    {"get_modexport_minimal_slots", KV_CFUNC(getModexportMinimalSlots), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- definitions -------------------------------------------------------------------------

void *fn(int (*f)(KvObject *)) noexcept { return reinterpret_cast<void *>(f); }
void *fn(KvObject *(*f)(KvObject *, KvModuleDef *)) noexcept { return reinterpret_cast<void *>(f); }
// Stores a small integer in the pointer field of a slot; val(2) is the number 2 in pointer form
// and must never be dereferenced.
void *val(intptr_t v) noexcept { return reinterpret_cast<void *>(v); }

#define KV_MP_ABI {Kv_mod_abi, &abiInfo}
// Slot id 0 ends an array, so anything placed after it is ignored.
#define KV_MP_END {0, nullptr}

KvSlotEntry mainSlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(multiphaseprobe_exec)}, {Kv_mod_multiple_interpreters, val(2)},
                           {Kv_mod_gil, val(1)}, KV_MP_END};
// Has the same contents as mainSlots but belongs to mainCopyDef alone.
KvSlotEntry mainCopySlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(multiphaseprobe_exec)},
                               {Kv_mod_multiple_interpreters, val(2)}, {Kv_mod_gil, val(1)}, KV_MP_END};

KvModuleDef mainDef = {KvModuleDef_HEAD_INIT, "main", "Test module main", 0, mainMethods, mainSlots,
                       nullptr, nullptr, nullptr};
// Kept apart from mainDef because its entry point returns it without initialising it. Sharing
// mainDef would spoil that, as another entry point could already have initialised it.
KvModuleDef mainCopyDef = {KvModuleDef_HEAD_INIT, "main", "Test module main", 0, mainMethods, mainCopySlots,
                           nullptr, nullptr, nullptr};

// Shared by four definitions: the two that createNonmodule accepts, createWithStateDef and
// negativeSizeDef.
KvSlotEntry nonmoduleSlots[] = {KV_MP_ABI, {Kv_mod_create, fn(createNonmodule)}, KV_MP_END};
KvModuleDef nonmoduleDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_nonmodule",
                            "Test module _multiphaseprobe_nonmodule", 0, nullptr, nonmoduleSlots,
                            nullptr, nullptr, nullptr};
KvModuleDef nonmoduleWithMethodsDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_nonmodule_with_methods",
                                       "Test module _multiphaseprobe_nonmodule_with_methods", 0, barMethods,
                                       nonmoduleSlots, nullptr, nullptr, nullptr};

// Has neither a create nor an exec slot, so both modules that use it get default creation and stay
// empty of added content.
KvSlotEntry nonasciiSlots[] = {KV_MP_ABI, {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef czechDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_nonascii_latin", "Module named in Czech", 0,
                        nullptr, nonasciiSlots, nullptr, nullptr, nullptr};
KvModuleDef kanaDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_nonascii_kana", "Module named in Japanese", 0,
                       nullptr, nonasciiSlots, nullptr, nullptr, nullptr};

// The slot pointer itself is null, which differs from an array that holds only a terminator.
KvModuleDef nullSlotsDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_null_slots",
                            "Test module _multiphaseprobe_null_slots", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The first entry has an id far outside the normal range, and no ordinary slot comes with it, so
// the id is the only thing to object to.
KvSlotEntry badSlotLargeSlots[] = {{0xFFFF, nullptr}, KV_MP_END};
KvModuleDef badSlotLargeDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_bad_slot_large",
                               "Test module _multiphaseprobe_bad_slot_large", 0, nullptr, badSlotLargeSlots,
                               nullptr, nullptr, nullptr};
KvSlotEntry badSlotNegativeSlots[] = {{-1, nullptr}, KV_MP_END};
KvModuleDef badSlotNegativeDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_bad_slot_negative",
                                  "Test module _multiphaseprobe_bad_slot_negative", 0, nullptr, badSlotNegativeSlots,
                                  nullptr, nullptr, nullptr};

// Asks for 10 bytes of module state while naming a create function that does not make a module, a
// combination the importer has to handle.
KvModuleDef createWithStateDef = {KvModuleDef_HEAD_INIT, "create_with_state",
                                  "Not a KvModuleObject object, but requests per-module state", 10, nullptr,
                                  nonmoduleSlots, nullptr, nullptr, nullptr};
// A size of -1 is out of place in a definition with slots. sharedStateDef also has -1, but it goes
// through single-phase creation, where that value is allowed.
KvModuleDef negativeSizeDef = {KvModuleDef_HEAD_INIT, "negative_size", "KvModuleDef with negative m_size", -1,
                               nullptr, nonmoduleSlots, nullptr, nullptr, nullptr};

// The same function appears twice, so the duplicate slot is the only irregularity.
KvSlotEntry multipleCreateSlots[] = {KV_MP_ABI, {Kv_mod_create, fn(createQuux)}, {Kv_mod_create, fn(createQuux)},
                                     KV_MP_END};
KvModuleDef multipleCreateDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_multiple_create_slots",
                                 "Test module _multiphaseprobe_multiple_create_slots", 0, nullptr,
                                 multipleCreateSlots, nullptr, nullptr, nullptr};

KvSlotEntry createNullSlots[] = {KV_MP_ABI, {Kv_mod_create, fn(createNull)}, KV_MP_END};
KvModuleDef createNullDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_create_null",
                             "Test module _multiphaseprobe_create_null", 0, nullptr, createNullSlots,
                             nullptr, nullptr, nullptr};
KvSlotEntry createRaiseSlots[] = {{Kv_mod_create, fn(createRaise)}, KV_MP_END};
KvModuleDef createRaiseDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_create_null",
                              "Test module _multiphaseprobe_create_null", 0, nullptr, createRaiseSlots,
                              nullptr, nullptr, nullptr};
KvSlotEntry createUnreportedSlots[] = {KV_MP_ABI, {Kv_mod_create, fn(createUnreportedException)}, KV_MP_END};
KvModuleDef createUnreportedDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_create_unreported_exception",
                                   "Test module _multiphaseprobe_create_unreported_exception", 0, nullptr,
                                   createUnreportedSlots, nullptr, nullptr, nullptr};

// Combines a custom create function with an exec slot, so the importer may be asked to execute
// something that is not a module.
KvSlotEntry nonmoduleExecSlots[] = {KV_MP_ABI, {Kv_mod_create, fn(createNonmodule)},
                                    {Kv_mod_exec, fn(multiphaseprobe_exec)}, {Kv_mod_multiple_interpreters, val(2)},
                                    {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef nonmoduleExecDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_nonmodule_with_exec_slots",
                                "Test module _multiphaseprobe_nonmodule_with_exec_slots", 0, nullptr,
                                nonmoduleExecSlots, nullptr, nullptr, nullptr};

KvSlotEntry execErrSlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(execFailSilently)}, {Kv_mod_multiple_interpreters, val(2)},
                              {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef execErrDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_exec_err", "Test module _multiphaseprobe_exec_err",
                          0, nullptr, execErrSlots, nullptr, nullptr, nullptr};
KvSlotEntry execRaiseSlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(execRaise)}, {Kv_mod_multiple_interpreters, val(2)},
                                {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef execRaiseDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_exec_raise",
                            "Test module _multiphaseprobe_exec_raise", 0, nullptr, execRaiseSlots,
                            nullptr, nullptr, nullptr};
KvSlotEntry execUnreportedSlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(execUnreportedException)},
                                     {Kv_mod_multiple_interpreters, val(2)}, {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef execUnreportedDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_exec_unreported_exception",
                                 "Test module _multiphaseprobe_exec_unreported_exception", 0, nullptr,
                                 execUnreportedSlots, nullptr, nullptr, nullptr};
// Three exec slots in one array are legal, unlike the repeated create slot above; they are meant
// to run in the order listed.
KvSlotEntry execMultipleSlots[] = {{Kv_mod_exec, fn(execAddA)}, {Kv_mod_exec, fn(execAddB)},
                                   {Kv_mod_exec, fn(execAddC)}, {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef execMultipleDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_exec_multiple", nullptr, 0, nullptr,
                               execMultipleSlots, nullptr, nullptr, nullptr};

KvSlotEntry stateAccessModSlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(execStateAccess)},
                                     {Kv_mod_multiple_interpreters, val(2)}, {Kv_mod_gil, val(1)}, KV_MP_END};
// The state size of 4 is one int32_t, the counter that counterOf returns. Widening the counter
// means changing this number and the one in smokeSlots.
KvModuleDef stateAccessDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_meth_state_access",
                              "Module testing access to state from methods.", 4, nullptr, stateAccessModSlots,
                              nullptr, nullptr, nullptr};

// Has no slots because its entry point builds the finished module itself.
KvModuleDef sharedStateDef = {KvModuleDef_HEAD_INIT, "_test_module_state_shared",
                              "Regression Test module for single-phase init.", -1, nullptr, nullptr,
                              nullptr, nullptr, nullptr};

// Both entries carry the same value, so what is tested is the repetition and not a conflict.
KvSlotEntry twoMultiInterpSlots[] = {KV_MP_ABI, {Kv_mod_multiple_interpreters, val(2)},
                                     {Kv_mod_multiple_interpreters, val(2)}, {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef twoMultiInterpDef = {KvModuleDef_HEAD_INIT, "_multiphaseprobe_multiple_multiple_interpreters_slots",
                                 "Test module _multiphaseprobe_multiple_multiple_interpreters_slots", 0, nullptr,
                                 twoMultiInterpSlots, nullptr, nullptr, nullptr};

// This array and the next two match mainSlots except for the multiple-interpreters slot: the value
// is 0 here, 1 in sharedGilOnlySlots and 2 in mainSlots, and noMultiInterpSlots leaves the slot
// out.
KvSlotEntry nonIsolatedSlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(multiphaseprobe_exec)},
                                  {Kv_mod_multiple_interpreters, val(0)}, {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef nonIsolatedDef = {KvModuleDef_HEAD_INIT, "_test_non_isolated", "Test module _test_non_isolated", 0,
                              mainMethods, nonIsolatedSlots, nullptr, nullptr, nullptr};
KvSlotEntry sharedGilOnlySlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(multiphaseprobe_exec)},
                                    {Kv_mod_multiple_interpreters, val(1)}, {Kv_mod_gil, val(1)}, KV_MP_END};
KvModuleDef sharedGilOnlyDef = {KvModuleDef_HEAD_INIT, "_test_shared_gil_only", "Test module _test_shared_gil_only",
                                0, mainMethods, sharedGilOnlySlots, nullptr, nullptr, nullptr};
KvSlotEntry noMultiInterpSlots[] = {KV_MP_ABI, {Kv_mod_exec, fn(multiphaseprobe_exec)}, {Kv_mod_gil, val(1)},
                                    KV_MP_END};
KvModuleDef noMultiInterpDef = {KvModuleDef_HEAD_INIT, "_test_no_multiple_interpreter_slot",
                                "Test module _test_no_multiple_interpreter_slot", 0, mainMethods, noMultiInterpSlots,
                                nullptr, nullptr, nullptr};

// ---- slot arrays for the export hooks -------------------------------------------------------

KvSlotRecord ptrRec(uint16_t id, uint16_t flags, const void *p) noexcept {
    KvSlotRecord r{};
    r.sl_id = id;
    r.sl_flags = flags;
    r.sl_ptr = const_cast<void *>(p);
    return r;
}
KvSlotRecord intRec(uint16_t id, uint16_t flags, int64_t v) noexcept {
    KvSlotRecord r{};
    r.sl_id = id;
    r.sl_flags = flags;
    r.sl_int64 = v;
    return r;
}
// Accepts any function type and stores it in generic form, so nothing checks that the function
// suits the slot id. Each caller has to pair them correctly. The flags stay 0.
template <typename F>
KvSlotRecord fnRec(uint16_t id, F f) noexcept {
    KvSlotRecord r{};
    r.sl_id = id;
    r.sl_func = reinterpret_cast<void (*)(void)>(f);
    return r;
}
// A zeroed record has id 0, which ends an array. It must be defined before the arrays that copy
// it.
const KvSlotRecord kEnd{};

KvSlotRecord fromModexportSlots[] = {
    ptrRec(Kv_mod_abi, KvSlot_INTPTR, &abiInfo), ptrRec(Kv_mod_name, KvSlot_INTPTR, "_test_from_modexport"),
    intRec(Kv_mod_multiple_interpreters, KvSlot_INTPTR, 2), intRec(Kv_mod_gil, KvSlot_INTPTR, 1), kEnd};
// Differs from fromModexportSlots only in the module name and in the GIL slot, which is 0 here and
// 1 there.
KvSlotRecord fromModexportGilUsedSlots[] = {
    ptrRec(Kv_mod_abi, KvSlot_INTPTR, &abiInfo), ptrRec(Kv_mod_name, KvSlot_INTPTR, "_test_from_modexport_gil_used"),
    intRec(Kv_mod_multiple_interpreters, KvSlot_INTPTR, 2), intRec(Kv_mod_gil, KvSlot_INTPTR, 0), kEnd};
KvSlotRecord createNonmoduleRecs[] = {
    ptrRec(Kv_mod_abi, KvSlot_INTPTR, &abiInfo),
    ptrRec(Kv_mod_name, KvSlot_INTPTR, "_test_from_modexport_create_nonmodule"), fnRec(Kv_mod_create, createText),
    intRec(Kv_mod_multiple_interpreters, KvSlot_INTPTR, 2), intRec(Kv_mod_gil, KvSlot_INTPTR, 1), kEnd};
// Matches createNonmoduleRecs, including the module name, except for the GIL value of 0.
KvSlotRecord createNonmoduleGilUsedRecs[] = {
    ptrRec(Kv_mod_abi, KvSlot_INTPTR, &abiInfo),
    ptrRec(Kv_mod_name, KvSlot_INTPTR, "_test_from_modexport_create_nonmodule"), fnRec(Kv_mod_create, createText),
    intRec(Kv_mod_multiple_interpreters, KvSlot_INTPTR, 2), intRec(Kv_mod_gil, KvSlot_INTPTR, 0), kEnd};
// A valid array with no slots before its terminator, as opposed to the null pointer that another
// hook returns.
KvSlotRecord emptySlots[] = {kEnd};
// Describes a complete module through slots alone. Its parts depend on each other: the state size
// must fit the int32_t that execSmoke writes and getStateInt reads, and the token must be the
// address that getTestToken reports.
KvSlotRecord smokeSlots[] = {
    ptrRec(Kv_mod_abi, KvSlot_INTPTR, &abiInfo),
    ptrRec(Kv_mod_name, KvSlot_INTPTR, "_test_from_modexport_smoke"),
    ptrRec(Kv_mod_doc, KvSlot_INTPTR, "the expected docstring"),
    fnRec(Kv_mod_exec, execSmoke),
    intRec(Kv_mod_state_size, 0, 4),
    ptrRec(Kv_mod_methods, KvSlot_STATIC, smokeMethods),
    fnRec(Kv_mod_state_free, freeSmokeState),
    ptrRec(Kv_mod_token, KvSlot_INTPTR, testToken),
    intRec(Kv_mod_multiple_interpreters, KvSlot_INTPTR, 2),
    intRec(Kv_mod_gil, KvSlot_INTPTR, 1),
    kEnd};

}  // namespace

// ---- entry points --------------------------------------------------------------------------

#define KV_MP_EXPORT extern "C" __attribute__((visibility("default")))

KV_MP_EXPORT KvObject *KvInit__multiphaseprobe(void) noexcept { return KvModuleDef_Init(&mainDef); }
// A second name for the same definition, so both modules are made from one shared mainDef.
KV_MP_EXPORT KvObject *KvInit_x(void) noexcept { return KvModuleDef_Init(&mainDef); }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_nonmodule(void) noexcept { return KvModuleDef_Init(&nonmoduleDef); }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_nonmodule_with_methods(void) noexcept {
    return KvModuleDef_Init(&nonmoduleWithMethodsDef);
}
// The two KvInitU_ entries serve modules with non-ASCII names, which cannot appear directly in the
// exported symbol. The names inside the definitions stay in ASCII.
KV_MP_EXPORT KvObject *KvInitU__multiphaseprobe_zkouka_naten_jyc20hw0f(void) noexcept {
    return KvModuleDef_Init(&czechDef);
}
KV_MP_EXPORT KvObject *KvInitU_eckzbwbhc6jpgzcx415x(void) noexcept { return KvModuleDef_Init(&kanaDef); }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_null_slots(void) noexcept { return KvModuleDef_Init(&nullSlotsDef); }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_bad_slot_large(void) noexcept {
    return KvModuleDef_Init(&badSlotLargeDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_bad_slot_negative(void) noexcept {
    return KvModuleDef_Init(&badSlotNegativeDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_create_int_with_state(void) noexcept {
    return KvModuleDef_Init(&createWithStateDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_negative_size(void) noexcept {
    return KvModuleDef_Init(&negativeSizeDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_export_uninitialized(void) noexcept {
    // Skips KvModuleDef_Init on purpose. The cast relies on the definition starting with an object
    // header, which KvModuleDef_HEAD_INIT supplies.
    return reinterpret_cast<KvObject *>(&mainCopyDef);
}
// Null without an exception, in contrast to the next entry, which fails with one set.
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_export_null(void) noexcept { return nullptr; }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_export_raise(void) noexcept {
    KvErr_SetString(KvExc_SystemError, "bad export function");
    return nullptr;
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_export_unreported_exception(void) noexcept {
    // The exception is left pending while a good definition is returned, which is the
    // inconsistency being tested.
    KvErr_SetString(KvExc_SystemError, "bad export function");
    return KvModuleDef_Init(&mainDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_multiple_create_slots(void) noexcept {
    return KvModuleDef_Init(&multipleCreateDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_create_null(void) noexcept { return KvModuleDef_Init(&createNullDef); }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_create_raise(void) noexcept {
    return KvModuleDef_Init(&createRaiseDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_create_unreported_exception(void) noexcept {
    return KvModuleDef_Init(&createUnreportedDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_nonmodule_with_exec_slots(void) noexcept {
    return KvModuleDef_Init(&nonmoduleExecDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_exec_err(void) noexcept { return KvModuleDef_Init(&execErrDef); }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_exec_raise(void) noexcept { return KvModuleDef_Init(&execRaiseDef); }
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_exec_unreported_exception(void) noexcept {
    return KvModuleDef_Init(&execUnreportedDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_exec_multiple(void) noexcept {
    return KvModuleDef_Init(&execMultipleDef);
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_meth_state_access(void) noexcept {
    return KvModuleDef_Init(&stateAccessDef);
}
// Unlike the other entries that succeed, this one returns a finished module, not a definition. Its
// Error attribute is the built-in Exception class itself.
KV_MP_EXPORT KvObject *KvInit__test_module_state_shared(void) noexcept {
    KvObject *m = KvModule_Create2(&sharedStateDef, 1013);
    if (!m) return nullptr;
    if (KvModule_AddObjectRef(m, "Error", KvExc_Exception) < 0) {
        // The module is still owned here, so it has to be released before the failure is reported.
        Kv_DECREF(m);
        return nullptr;
    }
    return m;
}
KV_MP_EXPORT KvObject *KvInit__multiphaseprobe_multiple_multiple_interpreters_slots(void) noexcept {
    return KvModuleDef_Init(&twoMultiInterpDef);
}
KV_MP_EXPORT KvObject *KvInit__test_non_isolated(void) noexcept { return KvModuleDef_Init(&nonIsolatedDef); }
KV_MP_EXPORT KvObject *KvInit__test_shared_gil_only(void) noexcept { return KvModuleDef_Init(&sharedGilOnlyDef); }
KV_MP_EXPORT KvObject *KvInit__test_no_multiple_interpreter_slot(void) noexcept {
    return KvModuleDef_Init(&noMultiInterpDef);
}

// The array stays owned by this library, and each call returns the same one, so the caller must
// not free it.
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport(void) noexcept { return fromModexportSlots; }
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_gil_used(void) noexcept {
    return fromModexportGilUsedSlots;
}
// Returns null with no exception set; the hook that raises ValueError below covers the other kind
// of null.
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_null(void) noexcept { return nullptr; }
KV_MP_EXPORT KvObject *KvModInit__test_from_modexport_null(void) noexcept {
    KvErr_SetString(KvExc_AssertionError, "KvInit_ fallback called");
    return nullptr;
}
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_exception(void) noexcept {
    KvErr_SetString(KvExc_ValueError, "failed as requested");
    return nullptr;
}
KV_MP_EXPORT KvObject *KvModInit__test_from_modexport_exception(void) noexcept {
    KvErr_SetString(KvExc_AssertionError, "KvInit_ fallback called");
    return nullptr;
}
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_create_nonmodule(void) noexcept {
    return createNonmoduleRecs;
}
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_create_nonmodule_gil_used(void) noexcept {
    return createNonmoduleGilUsedRecs;
}
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_empty_slots(void) noexcept { return emptySlots; }
// Returns the same address that get_modexport_minimal_slots reports as an integer.
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_minimal_slots(void) noexcept { return minimalSlots; }
KV_MP_EXPORT KvSlotRecord *KvModExport__test_from_modexport_smoke(void) noexcept { return smokeSlots; }

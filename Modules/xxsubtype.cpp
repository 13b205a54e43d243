// Modules/xxsubtype.cpp: the example module xxsubtype: native subclasses of list and dict
// that carry one extra integer, with class and static methods, and a small benchmark of
// attribute lookup. The two types are static, shared by every interpreter; the first
// import readies them.

#include <cstddef>

#include "Kavrel.h"

#include "winapi.h"

namespace kv {
namespace {

// Builds two extension types on the built-in list and dict by placing an integer after the base
// object's own storage. An instance is initialised by the base type first and then gets a zero
// integer, which getstate and setstate read and write and a read-only attribute exposes. The list
// type publishes that attribute through a getter function, the dict type through a field offset.
// At import the exec step links each type to its base, readies it and only then adds it to the
// module.
struct QuuxList {
    KvListObject list;
    int32_t state;
};

// The base object must stay the first member, because the same pointer is used both as KvObject
// and, after a cast, as this struct.
struct QuuxDict {
    KvDictObject dict;
    int32_t state;
};

KvObject *quuxlistGetState(KvObject *self, KvObject *args) noexcept {
    if (!KvArg_ParseTuple(args, ":getstate")) return nullptr;
    return KvLong_FromLong(reinterpret_cast<QuuxList *>(self)->state);
}

KvObject *quuxlistSetState(KvObject *self, KvObject *args) noexcept {
    int state;
    if (!KvArg_ParseTuple(args, "i:setstate", &state)) return nullptr;
    reinterpret_cast<QuuxList *>(self)->state = state;
    Kv_RETURN_NONE;
}

KvObject *quuxdictGetState(KvObject *self, KvObject *args) noexcept {
    if (!KvArg_ParseTuple(args, ":getstate")) return nullptr;
    return KvLong_FromLong(reinterpret_cast<QuuxDict *>(self)->state);
}

KvObject *quuxdictSetState(KvObject *self, KvObject *args) noexcept {
    int state;
    if (!KvArg_ParseTuple(args, "i:setstate", &state)) return nullptr;
    reinterpret_cast<QuuxDict *>(self)->state = state;
    Kv_RETURN_NONE;
}

/// (first, the positional tuple, the keyword dict or None). A call spreading an empty
/// mapping passed no keywords, so it reads as None like a call without any.
KvObject *echoCall(KvObject *first, KvObject *args, KvObject *kw) noexcept {
    // A call with 1 and a=2 gives (first, (1,), {'a': 2}), while a null or empty kw gives None in
    // third place.
    bool none = kw == nullptr || (KvDict_Check(kw) && KvDict_GET_SIZE(kw) == 0);
    return Kv_BuildValue("(OOO)", first, args, none ? Kv_None : kw);
}

KvObject *classMeth(KvObject *cls, KvObject *args, KvObject *kw) noexcept { return echoCall(cls, args, kw); }
KvObject *staticMeth(KvObject *, KvObject *args, KvObject *kw) noexcept { return echoCall(Kv_None, args, kw); }

KvObject *quuxlistState(KvObject *self, void *) noexcept {
    return KvLong_FromLong(reinterpret_cast<QuuxList *>(self)->state);
}

int quuxlistInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    // The base initialiser gets the arguments unchanged and runs first; if it fails, state is not
    // touched. Running this again on a live object puts state back to 0.
    if (KvList_Type.tp_init(self, args, kwds) < 0) return -1;
    reinterpret_cast<QuuxList *>(self)->state = 0;
    return 0;
}

int quuxdictInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (KvDict_Type.tp_init(self, args, kwds) < 0) return -1;
    reinterpret_cast<QuuxDict *>(self)->state = 0;
    return 0;
}

// KV_CFUNC is applied to functions of different signatures, so the flags must match them: the
// METH_KWARGS entries take a third parameter, the others two.
KvMethodEntry quuxlistMethods[] = {
    {"getstate", KV_CFUNC(quuxlistGetState), METH_ARGTUPLE, "getstate() -> state"},
    {"setstate", KV_CFUNC(quuxlistSetState), METH_ARGTUPLE, "setstate(state)"},
    {"classmeth", KV_CFUNC(classMeth), METH_ARGTUPLE | METH_KWARGS | METH_CLASS, "classmeth(*args, **kw)"},
    {"staticmeth", KV_CFUNC(staticMeth), METH_ARGTUPLE | METH_KWARGS | METH_STATIC, "staticmeth(*args, **kw)"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only; setstate is the way to change it.
KvGetSetEntry quuxlistGetSets[] = {
    {"state", quuxlistState, nullptr, "an int variable for demonstration purposes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry quuxdictMethods[] = {
    {"getstate", KV_CFUNC(quuxdictGetState), METH_ARGTUPLE, "getstate() -> state"},
    {"setstate", KV_CFUNC(quuxdictSetState), METH_ARGTUPLE, "setstate(state)"},
    {nullptr, nullptr, 0, nullptr},
};

// No accessor function is involved here: the int is read at its byte offset in the struct, so the
// entry's type must agree with the field's 32 bits.
KvMemberEntry quuxdictMembers[] = {
    {"state", Kv_T_INT, offsetof(QuuxDict, state), Kv_READONLY, "an int variable for demonstration purposes"},
    {nullptr, 0, 0, 0, nullptr},
};

KvTypeObject quuxlistType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "xxsubtype.quuxlist",
    .tp_basicsize = sizeof(QuuxList),
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_methods = quuxlistMethods,
    .tp_getset = quuxlistGetSets,
    .tp_init = quuxlistInit,
};

KvTypeObject quuxdictType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "xxsubtype.quuxdict",
    .tp_basicsize = sizeof(QuuxDict),
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_methods = quuxdictMethods,
    .tp_members = quuxdictMembers,
    .tp_init = quuxdictInit,
};

/// Processor seconds spent looking the attribute up n times.
KvObject *bench(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name;
    int n = 1000;
    // n is optional and stays 1000 when left out; with zero or a negative n the loop does not run.
    if (!KvArg_ParseTuple(args, "OU|i", &obj, &name, &n)) return nullptr;
    int32_t t0 = kv::win::crtClock();
    for (int i = 0; i < n; ++i) {
        KvObject *v = KvObject_GetAttr(obj, name);
        if (!v) return nullptr;
        // Each lookup yields a new reference, which must be dropped or the loop would leak one per
        // pass.
        Kv_DECREF(v);
    }
    int32_t t1 = kv::win::crtClock();
    return KvFloat_FromDouble(static_cast<double>(t1 - t0) / 1000.0);
}

int xxsubtypeExec(KvObject *module) noexcept {
    // The base has to be in place before KvType_Ready, which inherits from it the slots the type
    // leaves unset.
    quuxdictType.tp_base = &KvDict_Type;
    if (KvType_Ready(&quuxdictType) < 0) return -1;
    quuxlistType.tp_base = &KvList_Type;
    if (KvType_Ready(&quuxlistType) < 0) return -1;
    if (KvModule_AddObjectRef(module, "quuxlist", reinterpret_cast<KvObject *>(&quuxlistType)) < 0) return -1;
    return KvModule_AddObjectRef(module, "quuxdict", reinterpret_cast<KvObject *>(&quuxdictType));
}

KvMethodEntry xxsubtypeMethods[] = {
    {"bench", KV_CFUNC(bench), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo xxsubtypeAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry xxsubtypeSlots[] = {
    {Kv_mod_abi, &xxsubtypeAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(xxsubtypeExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef xxsubtypeModuleDef = {
    KvModuleDef_HEAD_INIT,
    "xxsubtype",
    "xxsubtype shows how native code subclasses built-in types: quuxlist extends\n"
    "list and quuxdict extends dict, each with one extra integer field.\n"
    "The runtime's tests of descriptors and method binding need it; other\n"
    "programs have no use for it.",
    0,
    xxsubtypeMethods,
    xxsubtypeSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kv

// Returns the definition, not a finished module; xxsubtypeExec runs later from the slot table.
extern "C" KV_EXPORT KvObject *KvInit_xxsubtype(void) noexcept {
    return KvModuleDef_Init(&kv::xxsubtypeModuleDef);
}

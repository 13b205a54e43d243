// Modules/_typingmodule.cpp: the built-in module _typing, which publishes the typing
// primitives the runtime implements to the language-level typing module, and an identity
// function. The type-parameter classes are per interpreter: each interpreter's module
// publishes its own.

#include "Kavrel.h"

#include "internal/state.h"
#include "internal/typing.h"

namespace kv {
namespace {

KvObject *idfunc(KvObject *, KvObject *x) noexcept { return Kv_NewRef(x); }

/// The interpreter's typing types by their slot in KvInterpreterState::typing_types
/// (Generic, TypeVar, TypeVarTuple, ParamSpec, P.args, P.kwargs, evaluator), in the order
/// they are added.
const struct {
    const char *name;
    int slot;
} kInterpreterTypes[] = {
    {"TypeVar", 1}, {"TypeVarTuple", 2}, {"ParamSpec", 3}, {"ParamSpecArgs", 4}, {"ParamSpecKwargs", 5}, {"Generic", 0},
};

int typingExec(KvObject *module) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    for (const auto &t : kInterpreterTypes) {
        KvObject *type = interp->typing_types[t.slot];
        if (!type) {
            KvErr_Format(KvExc_SystemError, "the interpreter has no %s type", t.name);
            return -1;
        }
        if (KvModule_AddObjectRef(module, t.name, type) < 0) return -1;
    }
    if (KvModule_AddObjectRef(module, "TypeAliasType", reinterpret_cast<KvObject *>(&_KvTypeAlias_Type)) < 0 ||
        KvModule_AddObjectRef(module, "Union", reinterpret_cast<KvObject *>(&_KvUnion_Type)) < 0)
        return -1;
    return KvModule_AddObjectRef(module, "NoDefault", &_Kv_NoDefaultStruct);
}

KvMethodEntry typingMethods[] = {
    {"_idfunc", KV_CFUNC(idfunc), METH_ONEARG, "_idfunc($module, x, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo typingAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry typingSlots[] = {
    {Kv_mod_abi, &typingAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(typingExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef typingModuleDef = {KvModuleDef_HEAD_INIT, "_typing",
                               "Primitives and accelerators for the typing module.\n", 0, typingMethods,
                               typingSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__typing(void) noexcept { return KvModuleDef_Init(&kv::typingModuleDef); }

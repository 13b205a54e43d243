// Modules/_contextvars.cpp: the _contextvars module: the Context, ContextVar and Token
// types and copy_context().

#include "Kavrel.h"
#include "internal/context.h"

namespace kv {
namespace {

// Exposes the interpreter's context types and copy_context() as a module, with the work done by
// the KvContext functions. KvInit__contextvars only returns the definition; the import machinery
// then runs contextvarsExec to fill the module.
KvObject *copyContext(KvObject *, KvObject *) { return KvContext_CopyCurrent(); }

KvMethodEntry contextvarsMethods[] = {
    {"copy_context", KV_CFUNC(copyContext), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int contextvarsExec(KvObject *m) {
    // The types must be initialised before they are added to the module below.
    if (_KvContext_InitTypes() < 0) return -1;
    const struct {
        const char *name;
        KvTypeObject *type;
    } types[] = {{"Context", &KvContext_Type}, {"ContextVar", &KvContextVar_Type}, {"Token", &KvContextToken_Type}};
    // The first failure ends the import with -1, leaving the error set by KvModule_AddType in
    // place.
    for (const auto &t : types)
        if (KvModule_AddType(m, t.type) < 0) return -1;
    return 0;
}

KvABIInfo contextvarsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry contextvarsSlots[] = {
    {Kv_mod_abi, &contextvarsAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(contextvarsExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The state size is 0 because the module keeps no data of its own.
KvModuleDef contextvarsModuleDef = {KvModuleDef_HEAD_INIT, "_contextvars", "Context Variables", 0,
                                    contextvarsMethods, contextvarsSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__contextvars(void) noexcept {
    return KvModuleDef_Init(&kv::contextvarsModuleDef);
}

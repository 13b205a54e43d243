// Modules/_ffiprobe/module.cpp: the module face of the _ffiprobe test library. It is written
// against the limited interface alone, so that the library stays loadable the way third-party
// foreign-call libraries are.
#define Kv_LIMITED_INTERFACE
#include "Kavrel.h"

#include "ffiprobe.h"

namespace kv::ffiprobe {

KvObject *getGeneratedTestData(KvObject *, KvObject *name) noexcept;  // layouts.cpp

namespace {

KvObject *getLastTfArgS(KvObject *, KvObject *) noexcept { return KvLong_FromLongLong(last_signed_arg); }

KvObject *getLastTfArgU(KvObject *, KvObject *) noexcept {
    return KvLong_FromUnsignedLongLong(last_unsigned_arg);
}

// None is fetched through the constant table: the limited interface has no address for it.
KvObject *noneRef() noexcept {
    KvObject *none = Kv_GetConstantBorrowed(Kv_CONSTANT_NONE);
    Kv_IncRef(none);
    return none;
}

KvObject *funcSi(KvObject *, KvObject *args) noexcept {
    const char *text;
    int number;
    if (!KvArg_ParseTuple(args, "si", &text, &number)) return nullptr;
    return noneRef();
}

KvObject *func(KvObject *, KvObject *) noexcept { return noneRef(); }

KvMethodEntry methods[] = {
    {"get_last_tf_arg_s", getLastTfArgS, METH_ZEROARGS, nullptr},
    {"get_last_tf_arg_u", getLastTfArgU, METH_ZEROARGS, nullptr},
    {"func_si", funcSi, METH_ARGTUPLE, nullptr},
    {"func", func, METH_ZEROARGS, nullptr},
    {"get_generated_test_data", getGeneratedTestData, METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry slots[] = {
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_ffiprobe", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv::ffiprobe

KV_FFIPROBE_EXPORT KvObject *KvInit__ffiprobe(void) noexcept { return KvModuleDef_Init(&kv::ffiprobe::moduleDef); }

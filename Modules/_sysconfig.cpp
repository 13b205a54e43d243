// Modules/_sysconfig.cpp: the build variables only the runtime knows, for the standard
// library's sysconfig: the extension-module suffix, the ABI tag, the build kind flags and
// the platform name.

#include "Kavrel.h"

namespace kv {
namespace {

// Builds the answers for the standard library's sysconfig from constants fixed at compile time: a
// new dictionary on each configVars call and a platform string from getPlatform. Nothing is
// cached, so a caller may change the dictionary it gets without affecting later calls.
KvObject *configVars(KvObject *, KvObject *) noexcept {
    KvObject *vars = KvDict_New();
    if (!vars) return nullptr;
    // Consumes the reference to value whether or not the insertion works, since the dictionary
    // takes its own. A null value, from a failed creation, counts as failure and leaves its
    // exception set.
    auto store = [&](const char *key, KvObject *value) {
        bool ok = value && KvDict_SetItemString(vars, key, value) == 0;
        Kv_XDECREF(value);
        return ok;
    };
    // EXT_SUFFIX is a dot, the SOABI text and ".kvd", so the two strings must change together. The
    // chain stops at the first failure, and the half-filled dictionary is then dropped.
    if (!store("EXT_SUFFIX", KvUnicode_FromString(".tl316-win_amd64.kvd")) ||
        !store("SOABI", KvUnicode_FromString("tl316-win_amd64")) ||
        !store("Kv_GIL_DISABLED", KvLong_FromLong(0)) || !store("Kv_DEBUG", KvLong_FromLong(0))) {
        Kv_DECREF(vars);
        return nullptr;
    }
    return vars;
}

KvObject *getPlatform(KvObject *, KvObject *) noexcept { return KvUnicode_FromString("win-amd64"); }

KvMethodEntry sysconfigMethods[] = {
    {"config_vars", KV_CFUNC(configVars), METH_ZEROARGS,
     "config_vars($module, /)\n--\n\nReturns a dictionary containing build variables intended to be exposed by sysconfig."},
    {"get_platform", KV_CFUNC(getPlatform), METH_ZEROARGS,
     "get_platform($module, /)\n--\n\nReturn a string that identifies the current platform."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo sysconfigAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry sysconfigSlots[] = {
    {Kv_mod_abi, &sysconfigAbiInfo},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef sysconfigModuleDef = {KvModuleDef_HEAD_INIT, "_sysconfig", "A helper for the sysconfig module.", 0,
                                  sysconfigMethods, sysconfigSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__sysconfig(void) noexcept { return KvModuleDef_Init(&kv::sysconfigModuleDef); }

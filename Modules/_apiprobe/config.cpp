// Modules/_apiprobe/config.cpp: the configuration area of _apiprobe: reading run-time options by
// name, listing their names and setting the settable ones.
#include "apiprobe.h"
#include "tolvane/initconfig.h"

namespace {

// Lets scripts read, list and set run-time options through the native configuration calls. The
// functions hold no state: they parse a name, forward it, and pass a failure on as null with the
// error already set.
KvObject *config_get(KvObject *, KvObject *arg) noexcept {
    const char *name;
    if (!KvArg_Parse(arg, "s", &name)) return nullptr;
    return KvConfig_Get(name);
}

KvObject *config_getint(KvObject *, KvObject *arg) noexcept {
    const char *name;
    if (!KvArg_Parse(arg, "s", &name)) return nullptr;
    // The value comes back through a pointer, apart from the status, so an option whose value is
    // -1 is not mistaken for a failure.
    int value;
    if (KvConfig_GetInt(name, &value) < 0) return nullptr;
    return KvLong_FromLong(value);
}

KvObject *config_names(KvObject *, KvObject *) noexcept { return KvConfig_Names(); }

// The value is forwarded as a borrowed object without conversion; checking it is left to
// KvConfig_Set.
KvObject *config_set(KvObject *, KvObject *args) noexcept {
    const char *name;
    KvObject *value;
    if (!KvArg_ParseTuple(args, "sO", &name, &value)) return nullptr;
    if (KvConfig_Set(name, value) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvMethodEntry configMethods[] = {
    {"config_get", KV_CFUNC(config_get), METH_ONEARG, nullptr},
    {"config_getint", KV_CFUNC(config_getint), METH_ONEARG, nullptr},
    {"config_names", KV_CFUNC(config_names), METH_ZEROARGS, nullptr},
    {"config_set", KV_CFUNC(config_set), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_config(KvObject *m) noexcept { return KvModule_AddFunctions(m, configMethods); }

// Modules/_apiprobe/function.cpp: the function area of _apiprobe: the public accessors of
// function objects, returned as new references.
#include "apiprobe.h"

namespace {

// Reads and replaces the fields of function objects through the public accessors. The getters take
// an extra reference on what the accessor returns, because the caller will own the result. They
// differ in how they read a null: this helper passes it on as a failure, while optionalField can
// turn it into None. The setters share one routine that parses the arguments and calls the
// accessor it was given.
KvObject *newRefOrNull(KvObject *obj) noexcept { return obj ? Kv_NewRef(obj) : nullptr; }

/// The optional fields: a missing value is None unless the accessor raised.
KvObject *optionalField(KvObject *obj) noexcept {
    if (obj) return Kv_NewRef(obj);
    // Null has two meanings here, and only the pending exception separates them: a function
    // without defaults gives None, a refused argument gives the accessor's error.
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *function_get_code(KvObject *, KvObject *func) noexcept { return newRefOrNull(KvFunction_GetCode(func)); }
KvObject *function_get_globals(KvObject *, KvObject *func) noexcept {
    return newRefOrNull(KvFunction_GetGlobals(func));
}
KvObject *function_get_module(KvObject *, KvObject *func) noexcept {
    return newRefOrNull(KvFunction_GetModule(func));
}

// Reads the same field as function_get_module but without the accessor call, and reports a null
// field as None instead of passing the null on.
KvObject *function_get_module_macro(KvObject *, KvObject *func) noexcept {
    // The field is read directly, so only a function may reach it.
    if (!KvFunction_Check(func)) {
        KvErr_Format(KvExc_TypeError, "expected a function, got %T", func);
        return nullptr;
    }
    KvObject *module = reinterpret_cast<KvFunctionObj *>(func)->func_module;
    return Kv_NewRef(module ? module : Kv_None);
}

KvObject *function_get_defaults(KvObject *, KvObject *func) noexcept {
    return optionalField(KvFunction_GetDefaults(func));
}
KvObject *function_get_kw_defaults(KvObject *, KvObject *func) noexcept {
    return optionalField(KvFunction_GetKwDefaults(func));
}
KvObject *function_get_closure(KvObject *, KvObject *func) noexcept {
    return optionalField(KvFunction_GetClosure(func));
}

// Expects a (function, value) tuple. The setter receives both objects as they came, so any check
// on them is its own; its -1 is returned as null, leaving the exception it raised in place.
KvObject *setField(KvObject *args, int (*setter)(KvObject *, KvObject *)) noexcept {
    KvObject *func, *value;
    if (!KvArg_ParseTuple(args, "OO", &func, &value)) return nullptr;
    if (setter(func, value) == -1) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *function_set_defaults(KvObject *, KvObject *args) noexcept { return setField(args, KvFunction_SetDefaults); }
KvObject *function_set_kw_defaults(KvObject *, KvObject *args) noexcept {
    return setField(args, KvFunction_SetKwDefaults);
}
KvObject *function_set_closure(KvObject *, KvObject *args) noexcept { return setField(args, KvFunction_SetClosure); }

KvObject *function_get_annotations(KvObject *, KvObject *func) noexcept {
    return newRefOrNull(KvFunction_GetAnnotations(func));
}

// Getters take the function directly, setters take a tuple because setField parses one; changing a
// flag without its function would hand over the wrong kind of object.
KvMethodEntry functionMethods[] = {
    {"function_get_code", KV_CFUNC(function_get_code), METH_ONEARG, nullptr},
    {"function_get_globals", KV_CFUNC(function_get_globals), METH_ONEARG, nullptr},
    {"function_get_module", KV_CFUNC(function_get_module), METH_ONEARG, nullptr},
    {"function_get_module_macro", KV_CFUNC(function_get_module_macro), METH_ONEARG, nullptr},
    {"function_get_defaults", KV_CFUNC(function_get_defaults), METH_ONEARG, nullptr},
    {"function_set_defaults", KV_CFUNC(function_set_defaults), METH_ARGTUPLE, nullptr},
    {"function_get_kw_defaults", KV_CFUNC(function_get_kw_defaults), METH_ONEARG, nullptr},
    {"function_set_kw_defaults", KV_CFUNC(function_set_kw_defaults), METH_ARGTUPLE, nullptr},
    {"function_get_closure", KV_CFUNC(function_get_closure), METH_ONEARG, nullptr},
    {"function_set_closure", KV_CFUNC(function_set_closure), METH_ARGTUPLE, nullptr},
    {"function_get_annotations", KV_CFUNC(function_get_annotations), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_function(KvObject *m) noexcept { return KvModule_AddFunctions(m, functionMethods); }

// Modules/_apiprobe/fpcast.cpp: the function-pointer-cast area of _apiprobe. The same five
// do-nothing functions, declaring from none to four parameters, are installed under every
// calling convention, as methods and computed attributes, and as call slots, so that the tests
// see the runtime call each through the slot's own pointer type whatever the function declares.
#include "apiprobe.h"

// The casts are the point of this area: the function sanitizer must not stop the calls.
#if defined(__clang__)
#define FPCAST_TARGET __attribute__((no_sanitize("function")))
#else
#define FPCAST_TARGET
#endif

namespace {

// None is immortal, so the functions hand it out without taking a reference.
FPCAST_TARGET KvObject *apiprobe_fpcast0(void) { return Kv_None; }
FPCAST_TARGET KvObject *apiprobe_fpcast1(KvObject *) { return Kv_None; }
FPCAST_TARGET KvObject *apiprobe_fpcast2(KvObject *, KvObject *) { return Kv_None; }
FPCAST_TARGET KvObject *apiprobe_fpcast3(KvObject *, KvObject *, KvObject *) { return Kv_None; }
FPCAST_TARGET KvObject *apiprobe_fpcast4(KvObject *, KvObject *, KvObject *, KvObject *) { return Kv_None; }

KvObject *lastSetValue = nullptr;

int fpcastSetter1(KvObject *, KvObject *, void *) noexcept { return 0; }

int fpcastSetter2(KvObject *, KvObject *value, void *) noexcept {
    KvObject *old = lastSetValue;
    lastSetValue = value ? Kv_NewRef(value) : nullptr;
    Kv_XDECREF(old);
    return 0;
}

KvObject *fpcast_last_set_value(KvObject *, KvObject *) noexcept {
    return Kv_NewRef(lastSetValue ? lastSetValue : Kv_None);
}

template <typename Fn, typename Target>
Fn as(Target target) noexcept {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(target));
}

#define FN(N) as<KvCFunction>(apiprobe_fpcast##N)

KvMethodEntry fpcastModuleMethods[] = {
    {"fpcast_noargs0", FN(0), METH_ZEROARGS, nullptr},
    {"fpcast_noargs1", FN(1), METH_ZEROARGS, nullptr},
    {"fpcast_noargs2", FN(2), METH_ZEROARGS, nullptr},
    {"fpcast_noargs3", FN(3), METH_ZEROARGS, nullptr},
    {"fpcast_noargs4", FN(4), METH_ZEROARGS, nullptr},
    {"fpcast_o0", FN(0), METH_ONEARG, nullptr},
    {"fpcast_o1", FN(1), METH_ONEARG, nullptr},
    {"fpcast_o2", FN(2), METH_ONEARG, nullptr},
    {"fpcast_o3", FN(3), METH_ONEARG, nullptr},
    {"fpcast_varargs0", FN(0), METH_ARGTUPLE, nullptr},
    {"fpcast_varargs1", FN(1), METH_ARGTUPLE, nullptr},
    {"fpcast_varargs2", FN(2), METH_ARGTUPLE, nullptr},
    {"fpcast_varargs3", FN(3), METH_ARGTUPLE, nullptr},
    {"fpcast_kwargs0", FN(0), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"fpcast_kwargs1", FN(1), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"fpcast_kwargs2", FN(2), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"fpcast_kwargs3", FN(3), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"fpcast_last_set_value", KV_CFUNC(fpcast_last_set_value), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry fpcastTypeMethods[] = {
    {"noargs0", FN(0), METH_ZEROARGS, nullptr},
    {"noargs1", FN(1), METH_ZEROARGS, nullptr},
    {"noargs2", FN(2), METH_ZEROARGS, nullptr},
    {"noargs3", FN(3), METH_ZEROARGS, nullptr},
    {"noargs4", FN(4), METH_ZEROARGS, nullptr},
    {"o0", FN(0), METH_ONEARG, nullptr},
    {"o1", FN(1), METH_ONEARG, nullptr},
    {"o2", FN(2), METH_ONEARG, nullptr},
    {"o3", FN(3), METH_ONEARG, nullptr},
    {"varargs0", FN(0), METH_ARGTUPLE, nullptr},
    {"varargs1", FN(1), METH_ARGTUPLE, nullptr},
    {"varargs2", FN(2), METH_ARGTUPLE, nullptr},
    {"varargs3", FN(3), METH_ARGTUPLE, nullptr},
    {"kwargs0", FN(0), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"kwargs1", FN(1), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"kwargs2", FN(2), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"kwargs3", FN(3), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef FN

// getset4 installs the four-parameter function as its setter, which hands back the None
// pointer where a status is expected: the runtime must not take that for success.
KvGetSetEntry fpcastGetSet[] = {
    {"getset0", as<KvGetterFn>(apiprobe_fpcast0), nullptr, nullptr, nullptr},
    {"getset1", as<KvGetterFn>(apiprobe_fpcast1), fpcastSetter1, nullptr, nullptr},
    {"getset2", as<KvGetterFn>(apiprobe_fpcast2), fpcastSetter2, nullptr, nullptr},
    {"getset4", as<KvGetterFn>(apiprobe_fpcast4), as<KvSetterFn>(apiprobe_fpcast4), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvTypeObject fpcastTestType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_apiprobe.FpcastTestType",
    .tp_basicsize = sizeof(KvObject),
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_methods = fpcastTypeMethods,
    .tp_getset = fpcastGetSet,
    .tp_new = KvType_GenericNew,
};

#define FPCAST_CALLABLE(N)                                       \
    KvTypeObject fpcastCallable##N = {                           \
        .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),            \
        .tp_name = "_apiprobe.FpcastCallable" #N,                \
        .tp_basicsize = sizeof(KvObject),                        \
        .tp_call = as<KvTernaryFn>(apiprobe_fpcast##N),          \
        .tp_flags = Kv_TPFLAGS_DEFAULT,                          \
        .tp_new = KvType_GenericNew,                             \
    };

FPCAST_CALLABLE(0)
FPCAST_CALLABLE(1)
FPCAST_CALLABLE(2)
FPCAST_CALLABLE(3)
FPCAST_CALLABLE(4)

}  // namespace

int apiprobe_init_fpcast(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, fpcastModuleMethods) < 0) return -1;
    KvTypeObject *types[] = {&fpcastTestType,     &fpcastCallable0, &fpcastCallable1,
                             &fpcastCallable2,    &fpcastCallable3, &fpcastCallable4};
    for (KvTypeObject *type : types)
        if (KvModule_AddType(m, type) < 0) return -1;
    return 0;
}

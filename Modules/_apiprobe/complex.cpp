// Modules/_apiprobe/complex.cpp: the complex area of _apiprobe: conversion between complex
// objects and C complex values, and the C-level complex arithmetic, which reports domain and
// range errors through the C runtime's error number.
#include "apiprobe.h"

#include <cerrno>

namespace {

using kv::apiprobe::nullable;

/// The C value of a complex-like object; false with the conversion's error.
bool toCComplex(KvObject *obj, KvComplexValue *out) noexcept {
    *out = KvComplex_AsCComplex(obj);
    return !(out->real == -1.0 && KvErr_Occurred());
}

KvObject *complex_fromccomplex(KvObject *, KvObject *arg) noexcept {
    KvComplexValue value;
    if (!KvArg_Parse(arg, "D", &value)) return nullptr;
    return KvComplex_FromCComplex(value);
}

KvObject *complex_asccomplex(KvObject *, KvObject *arg) noexcept {
    KvComplexValue value;
    if (!toCComplex(nullable(arg), &value)) return nullptr;
    return KvComplex_FromCComplex(value);
}

using BinaryOp = KvComplexValue (*)(KvComplexValue, KvComplexValue);

/// The result and the error number the operation left, which is reset before the call.
KvObject *binaryProbe(KvObject *args, BinaryOp op) noexcept {
    KvComplexValue a, b;
    if (!KvArg_ParseTuple(args, "DD", &a, &b)) return nullptr;
    errno = 0;
    KvComplexValue res = op(a, b);
    int err = errno;
    return Kv_BuildValue("Di", &res, err);
}

KvObject *kv_c_sum(KvObject *, KvObject *args) noexcept { return binaryProbe(args, _Kv_c_sum); }
KvObject *kv_c_diff(KvObject *, KvObject *args) noexcept { return binaryProbe(args, _Kv_c_diff); }
KvObject *kv_c_prod(KvObject *, KvObject *args) noexcept { return binaryProbe(args, _Kv_c_prod); }
KvObject *kv_c_quot(KvObject *, KvObject *args) noexcept { return binaryProbe(args, _Kv_c_quot); }
KvObject *kv_c_pow(KvObject *, KvObject *args) noexcept { return binaryProbe(args, _Kv_c_pow); }

KvObject *kv_c_neg(KvObject *, KvObject *arg) noexcept {
    KvComplexValue value;
    if (!toCComplex(arg, &value)) return nullptr;
    return KvComplex_FromCComplex(_Kv_c_neg(value));
}

KvObject *kv_c_abs(KvObject *, KvObject *arg) noexcept {
    KvComplexValue value;
    if (!toCComplex(nullable(arg), &value)) return nullptr;
    // The number is deliberately not reset: the operation changes it only on overflow.
    double res = _Kv_c_abs(value);
    int err = errno;
    return Kv_BuildValue("di", res, err);
}

KvMethodEntry complexMethods[] = {
    {"complex_fromccomplex", KV_CFUNC(complex_fromccomplex), METH_ONEARG, nullptr},
    {"complex_asccomplex", KV_CFUNC(complex_asccomplex), METH_ONEARG, nullptr},
    {"_kv_c_sum", KV_CFUNC(kv_c_sum), METH_ARGTUPLE, nullptr},
    {"_kv_c_diff", KV_CFUNC(kv_c_diff), METH_ARGTUPLE, nullptr},
    {"_kv_c_neg", KV_CFUNC(kv_c_neg), METH_ONEARG, nullptr},
    {"_kv_c_prod", KV_CFUNC(kv_c_prod), METH_ARGTUPLE, nullptr},
    {"_kv_c_quot", KV_CFUNC(kv_c_quot), METH_ARGTUPLE, nullptr},
    {"_kv_c_pow", KV_CFUNC(kv_c_pow), METH_ARGTUPLE, nullptr},
    {"_kv_c_abs", KV_CFUNC(kv_c_abs), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_complex(KvObject *m) noexcept { return KvModule_AddFunctions(m, complexMethods); }

// Modules/_limitedprobe/complex.cpp: the complex-number functions of the stable interface.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// Lets Kavrel code test for complex numbers, build them from two doubles and read their parts
// back. Each handler makes one call of the stable interface and wraps what it gets as an object.
// The two readers share doubleResult, which separates a failure from a real value of -1.0. Of the
// type tests, this one accepts derived types, while the exact one compares the type alone.
KvObject *complex_check(KvObject *, KvObject *arg) noexcept {
    return KvLong_FromLong(isTypeOrSubtype(arg, &KvComplex_Type));
}

KvObject *complex_checkexact(KvObject *, KvObject *arg) noexcept {
    return KvLong_FromLong(Kv_TYPE(arg) == &KvComplex_Type);
}

KvObject *complex_fromdoubles(KvObject *, KvObject *args) noexcept {
    double real, imag;
    if (!KvArg_ParseTuple(args, "dd", &real, &imag)) return nullptr;
    return KvComplex_FromDoubles(real, imag);
}

// -1.0 is an error only with an exception set; otherwise it is the value.
KvObject *doubleResult(double value) noexcept {
    // A real part of -1.0 arrives here with no exception set and becomes a float as usual; for
    // other values the exception state is not looked at.
    if (value == -1.0 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(value);
}

KvObject *complex_realasdouble(KvObject *, KvObject *arg) noexcept {
    return doubleResult(KvComplex_RealAsDouble(nullable(arg)));
}

KvObject *complex_imagasdouble(KvObject *, KvObject *arg) noexcept {
    return doubleResult(KvComplex_ImagAsDouble(nullable(arg)));
}

KvMethodEntry complexMethods[] = {
    {"complex_check", KV_CFUNC(complex_check), METH_ONEARG, nullptr},
    {"complex_checkexact", KV_CFUNC(complex_checkexact), METH_ONEARG, nullptr},
    {"complex_fromdoubles", KV_CFUNC(complex_fromdoubles), METH_ARGTUPLE, nullptr},
    {"complex_realasdouble", KV_CFUNC(complex_realasdouble), METH_ONEARG, nullptr},
    {"complex_imagasdouble", KV_CFUNC(complex_imagasdouble), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_complex(KvObject *m) noexcept { return KvModule_AddFunctions(m, complexMethods) < 0 ? -1 : 0; }

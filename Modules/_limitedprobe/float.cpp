// Modules/_limitedprobe/float.cpp: the float functions of the stable interface.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// Lets Kavrel code test for floats, make them from text or a number, read their value and ask for
// the limits of the type. This test accepts derived types; the exact one next to it does not.
// Plain doubles from the interface are wrapped in a new float object, and float_asdouble must
// first tell a failure from a real -1.0.
KvObject *float_check(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(isTypeOrSubtype(arg, &KvFloat_Type)); }
KvObject *float_checkexact(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(Kv_TYPE(arg) == &KvFloat_Type); }
KvObject *float_fromstring(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? KvFloat_FromString(arg) : nullptr;
}

// The parser does the conversion, so an argument that is no number fails there and no float is
// made.
KvObject *float_fromdouble(KvObject *, KvObject *arg) noexcept {
    double value;
    if (!KvArg_Parse(arg, "d", &value)) return nullptr;
    return KvFloat_FromDouble(value);
}

// -1.0 is an error only with an exception set; otherwise it is the value.
KvObject *float_asdouble(KvObject *, KvObject *arg) noexcept {
    double value = KvFloat_AsDouble(nullable(arg));
    if (value == -1.0 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(value);
}

// Returned as it comes, being an object already; the two limits below are plain doubles and need
// wrapping.
KvObject *float_getinfo(KvObject *, KvObject *) noexcept { return KvFloat_GetInfo(); }
KvObject *float_getmax(KvObject *, KvObject *) noexcept { return KvFloat_FromDouble(KvFloat_GetMax()); }
KvObject *float_getmin(KvObject *, KvObject *) noexcept { return KvFloat_FromDouble(KvFloat_GetMin()); }

KvMethodEntry floatMethods[] = {
    {"float_check", KV_CFUNC(float_check), METH_ONEARG, nullptr},
    {"float_checkexact", KV_CFUNC(float_checkexact), METH_ONEARG, nullptr},
    {"float_fromstring", KV_CFUNC(float_fromstring), METH_ONEARG, nullptr},
    {"float_fromdouble", KV_CFUNC(float_fromdouble), METH_ONEARG, nullptr},
    {"float_asdouble", KV_CFUNC(float_asdouble), METH_ONEARG, nullptr},
    {"float_getinfo", KV_CFUNC(float_getinfo), METH_ZEROARGS, nullptr},
    {"float_getmax", KV_CFUNC(float_getmax), METH_ZEROARGS, nullptr},
    {"float_getmin", KV_CFUNC(float_getmin), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_float(KvObject *m) noexcept { return KvModule_AddFunctions(m, floatMethods) < 0 ? -1 : 0; }

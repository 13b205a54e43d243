// Modules/_apiprobe/number.cpp: the number-protocol area of _apiprobe: every function of the
// abstract number protocol, one to one, with None standing for a null operand so that tests see
// the protocol's own handling of null.
#include "apiprobe.h"

namespace {

KvObject *nullable(KvObject *obj) noexcept { return obj == Kv_None ? nullptr : obj; }

KvObject *number_check(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(KvNumber_Check(nullable(arg))); }

#define KV_NUMBER_UNARY(name, fn) \
    KvObject *name(KvObject *, KvObject *arg) noexcept { return fn(nullable(arg)); }

#define KV_NUMBER_BINARY(name, fn)                                      \
    KvObject *name(KvObject *, KvObject *args) noexcept {               \
        KvObject *a, *b;                                                \
        if (!KvArg_ParseTuple(args, "OO", &a, &b)) return nullptr;      \
        return fn(nullable(a), nullable(b));                            \
    }

// The modulus is passed as given: None is the protocol's own "no modulus".
#define KV_NUMBER_TERNARY(name, fn)                                         \
    KvObject *name(KvObject *, KvObject *args) noexcept {                   \
        KvObject *base, *exp, *mod = Kv_None;                               \
        if (!KvArg_ParseTuple(args, "OO|O", &base, &exp, &mod)) return nullptr; \
        return fn(nullable(base), nullable(exp), mod);                      \
    }

KV_NUMBER_BINARY(number_add, KvNumber_Add)
KV_NUMBER_BINARY(number_subtract, KvNumber_Subtract)
KV_NUMBER_BINARY(number_multiply, KvNumber_Multiply)
KV_NUMBER_BINARY(number_matrixmultiply, KvNumber_MatrixMultiply)
KV_NUMBER_BINARY(number_floordivide, KvNumber_FloorDivide)
KV_NUMBER_BINARY(number_truedivide, KvNumber_TrueDivide)
KV_NUMBER_BINARY(number_remainder, KvNumber_Remainder)
KV_NUMBER_BINARY(number_divmod, KvNumber_Divmod)
KV_NUMBER_TERNARY(number_power, KvNumber_Power)
KV_NUMBER_UNARY(number_negative, KvNumber_Negative)
KV_NUMBER_UNARY(number_positive, KvNumber_Positive)
KV_NUMBER_UNARY(number_absolute, KvNumber_Absolute)
KV_NUMBER_UNARY(number_invert, KvNumber_Invert)
KV_NUMBER_BINARY(number_lshift, KvNumber_Lshift)
KV_NUMBER_BINARY(number_rshift, KvNumber_Rshift)
KV_NUMBER_BINARY(number_and, KvNumber_And)
KV_NUMBER_BINARY(number_xor, KvNumber_Xor)
KV_NUMBER_BINARY(number_or, KvNumber_Or)
KV_NUMBER_BINARY(number_inplaceadd, KvNumber_InPlaceAdd)
KV_NUMBER_BINARY(number_inplacesubtract, KvNumber_InPlaceSubtract)
KV_NUMBER_BINARY(number_inplacemultiply, KvNumber_InPlaceMultiply)
KV_NUMBER_BINARY(number_inplacematrixmultiply, KvNumber_InPlaceMatrixMultiply)
KV_NUMBER_BINARY(number_inplacefloordivide, KvNumber_InPlaceFloorDivide)
KV_NUMBER_BINARY(number_inplacetruedivide, KvNumber_InPlaceTrueDivide)
KV_NUMBER_BINARY(number_inplaceremainder, KvNumber_InPlaceRemainder)
KV_NUMBER_TERNARY(number_inplacepower, KvNumber_InPlacePower)
KV_NUMBER_BINARY(number_inplacelshift, KvNumber_InPlaceLshift)
KV_NUMBER_BINARY(number_inplacershift, KvNumber_InPlaceRshift)
KV_NUMBER_BINARY(number_inplaceand, KvNumber_InPlaceAnd)
KV_NUMBER_BINARY(number_inplacexor, KvNumber_InPlaceXor)
KV_NUMBER_BINARY(number_inplaceor, KvNumber_InPlaceOr)
KV_NUMBER_UNARY(number_long, KvNumber_Long)
KV_NUMBER_UNARY(number_float, KvNumber_Float)
KV_NUMBER_UNARY(number_index, KvNumber_Index)

KvObject *number_tobase(KvObject *, KvObject *args) noexcept {
    KvObject *n;
    int base;
    if (!KvArg_ParseTuple(args, "Oi", &n, &base)) return nullptr;
    return KvNumber_ToBase(nullable(n), base);
}

KvObject *number_asssizet(KvObject *, KvObject *args) noexcept {
    KvObject *n, *exc;
    if (!KvArg_ParseTuple(args, "OO", &n, &exc)) return nullptr;
    Kv_ssize_t res = KvNumber_AsSsize_t(nullable(n), nullable(exc));
    if (res == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(res);
}

#define KV_NUMBER_ENTRY(name, flags) {#name, KV_CFUNC(name), flags, nullptr}

KvMethodEntry numberMethods[] = {
    KV_NUMBER_ENTRY(number_check, METH_ONEARG),
    KV_NUMBER_ENTRY(number_add, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_subtract, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_multiply, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_matrixmultiply, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_floordivide, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_truedivide, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_remainder, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_divmod, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_power, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_negative, METH_ONEARG),
    KV_NUMBER_ENTRY(number_positive, METH_ONEARG),
    KV_NUMBER_ENTRY(number_absolute, METH_ONEARG),
    KV_NUMBER_ENTRY(number_invert, METH_ONEARG),
    KV_NUMBER_ENTRY(number_lshift, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_rshift, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_and, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_xor, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_or, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplaceadd, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacesubtract, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacemultiply, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacematrixmultiply, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacefloordivide, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacetruedivide, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplaceremainder, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacepower, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacelshift, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacershift, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplaceand, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplacexor, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_inplaceor, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_long, METH_ONEARG),
    KV_NUMBER_ENTRY(number_float, METH_ONEARG),
    KV_NUMBER_ENTRY(number_index, METH_ONEARG),
    KV_NUMBER_ENTRY(number_tobase, METH_ARGTUPLE),
    KV_NUMBER_ENTRY(number_asssizet, METH_ARGTUPLE),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_number(KvObject *m) noexcept { return KvModule_AddFunctions(m, numberMethods); }

// Modules/_apiprobe/number.cpp: the number-protocol area of _apiprobe: every function of the
// abstract number protocol, one to one, with None standing for a null operand so that tests see
// the protocol's own handling of null.
#include "apiprobe.h"

namespace {

using UnaryFn = KvObject *(*)(KvObject *) noexcept;
using BinaryFn = KvObject *(*)(KvObject *, KvObject *) noexcept;
using TernaryFn = KvObject *(*)(KvObject *, KvObject *, KvObject *) noexcept;

using kv::apiprobe::nullable;

// The protocol function is a template argument, so each table row gets its own function with the
// signature the method table needs and no wrapper has to be written by hand. The pointer types
// above include noexcept, so only functions declared noexcept can be used here. The argument
// arrives directly, not in a tuple.
template <UnaryFn fn>
KvObject *unaryProbe(KvObject *, KvObject *arg) noexcept {
    return fn(nullable(arg));
}

// Same scheme for two operands, which come in a tuple. Each is mapped on its own, so a test can
// pass None on the left, on the right or on both sides. The result, null included, goes back as
// the protocol function gave it.
template <BinaryFn fn>
KvObject *binaryProbe(KvObject *, KvObject *args) noexcept {
    KvObject *a, *b;
    if (!KvArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    return fn(nullable(a), nullable(b));
}

// The modulus is passed as given: None is the protocol's own "no modulus".
template <TernaryFn fn>
KvObject *ternaryProbe(KvObject *, KvObject *args) noexcept {
    // The default matters when the third argument is left out: the parser then does not touch mod,
    // and (2, 5) reaches the protocol function as 2, 5, None.
    KvObject *base, *exp, *mod = Kv_None;
    if (!KvArg_ParseTuple(args, "OO|O", &base, &exp, &mod)) return nullptr;
    return fn(nullable(base), nullable(exp), mod);
}

// Returns the check's integer as a number object, not as a bool, so a test sees the exact value.
KvObject *number_check(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(KvNumber_Check(nullable(arg))); }

// Not covered by the templates, since the second operand is a C int. The base is passed on without
// a check, which leaves the response to an unsupported base to the protocol function.
KvObject *number_tobase(KvObject *, KvObject *args) noexcept {
    KvObject *n;
    int base;
    if (!KvArg_ParseTuple(args, "Oi", &n, &base)) return nullptr;
    return KvNumber_ToBase(nullable(n), base);
}

// Takes the number and the exception type to use on overflow. Both may be None, so a test can also
// reach the call with a null exception type.
KvObject *number_asssizet(KvObject *, KvObject *args) noexcept {
    KvObject *n, *exc;
    if (!KvArg_ParseTuple(args, "OO", &n, &exc)) return nullptr;
    Kv_ssize_t res = KvNumber_AsSsize_t(nullable(n), nullable(exc));
    // -1 is both a valid result and the error mark, so the error state has to decide: the number
    // -1 with no error set is returned as -1, while -1 with an error set becomes null.
    if (res == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(res);
}

// The flag has to agree with the wrapper's shape. unaryProbe and number_check read their argument
// directly and need METH_ONEARG; the others unpack a tuple and need METH_ARGTUPLE. KV_CFUNC would
// not tell a reader about a mix-up, so choose the flag together with the template when adding a
// row. The in-place operations use the same wrappers as the plain ones and return their result
// object; the last row ends the table.
KvMethodEntry numberMethods[] = {
    {"number_check", KV_CFUNC(number_check), METH_ONEARG, nullptr},
    {"number_add", KV_CFUNC(binaryProbe<KvNumber_Add>), METH_ARGTUPLE, nullptr},
    {"number_subtract", KV_CFUNC(binaryProbe<KvNumber_Subtract>), METH_ARGTUPLE, nullptr},
    {"number_multiply", KV_CFUNC(binaryProbe<KvNumber_Multiply>), METH_ARGTUPLE, nullptr},
    {"number_matrixmultiply", KV_CFUNC(binaryProbe<KvNumber_MatrixMultiply>), METH_ARGTUPLE, nullptr},
    {"number_floordivide", KV_CFUNC(binaryProbe<KvNumber_FloorDivide>), METH_ARGTUPLE, nullptr},
    {"number_truedivide", KV_CFUNC(binaryProbe<KvNumber_TrueDivide>), METH_ARGTUPLE, nullptr},
    {"number_remainder", KV_CFUNC(binaryProbe<KvNumber_Remainder>), METH_ARGTUPLE, nullptr},
    {"number_divmod", KV_CFUNC(binaryProbe<KvNumber_Divmod>), METH_ARGTUPLE, nullptr},
    {"number_power", KV_CFUNC(ternaryProbe<KvNumber_Power>), METH_ARGTUPLE, nullptr},
    {"number_negative", KV_CFUNC(unaryProbe<KvNumber_Negative>), METH_ONEARG, nullptr},
    {"number_positive", KV_CFUNC(unaryProbe<KvNumber_Positive>), METH_ONEARG, nullptr},
    {"number_absolute", KV_CFUNC(unaryProbe<KvNumber_Absolute>), METH_ONEARG, nullptr},
    {"number_invert", KV_CFUNC(unaryProbe<KvNumber_Invert>), METH_ONEARG, nullptr},
    {"number_lshift", KV_CFUNC(binaryProbe<KvNumber_Lshift>), METH_ARGTUPLE, nullptr},
    {"number_rshift", KV_CFUNC(binaryProbe<KvNumber_Rshift>), METH_ARGTUPLE, nullptr},
    {"number_and", KV_CFUNC(binaryProbe<KvNumber_And>), METH_ARGTUPLE, nullptr},
    {"number_xor", KV_CFUNC(binaryProbe<KvNumber_Xor>), METH_ARGTUPLE, nullptr},
    {"number_or", KV_CFUNC(binaryProbe<KvNumber_Or>), METH_ARGTUPLE, nullptr},
    {"number_inplaceadd", KV_CFUNC(binaryProbe<KvNumber_InPlaceAdd>), METH_ARGTUPLE, nullptr},
    {"number_inplacesubtract", KV_CFUNC(binaryProbe<KvNumber_InPlaceSubtract>), METH_ARGTUPLE, nullptr},
    {"number_inplacemultiply", KV_CFUNC(binaryProbe<KvNumber_InPlaceMultiply>), METH_ARGTUPLE, nullptr},
    {"number_inplacematrixmultiply", KV_CFUNC(binaryProbe<KvNumber_InPlaceMatrixMultiply>), METH_ARGTUPLE,
     nullptr},
    {"number_inplacefloordivide", KV_CFUNC(binaryProbe<KvNumber_InPlaceFloorDivide>), METH_ARGTUPLE, nullptr},
    {"number_inplacetruedivide", KV_CFUNC(binaryProbe<KvNumber_InPlaceTrueDivide>), METH_ARGTUPLE, nullptr},
    {"number_inplaceremainder", KV_CFUNC(binaryProbe<KvNumber_InPlaceRemainder>), METH_ARGTUPLE, nullptr},
    {"number_inplacepower", KV_CFUNC(ternaryProbe<KvNumber_InPlacePower>), METH_ARGTUPLE, nullptr},
    {"number_inplacelshift", KV_CFUNC(binaryProbe<KvNumber_InPlaceLshift>), METH_ARGTUPLE, nullptr},
    {"number_inplacershift", KV_CFUNC(binaryProbe<KvNumber_InPlaceRshift>), METH_ARGTUPLE, nullptr},
    {"number_inplaceand", KV_CFUNC(binaryProbe<KvNumber_InPlaceAnd>), METH_ARGTUPLE, nullptr},
    {"number_inplacexor", KV_CFUNC(binaryProbe<KvNumber_InPlaceXor>), METH_ARGTUPLE, nullptr},
    {"number_inplaceor", KV_CFUNC(binaryProbe<KvNumber_InPlaceOr>), METH_ARGTUPLE, nullptr},
    {"number_long", KV_CFUNC(unaryProbe<KvNumber_Long>), METH_ONEARG, nullptr},
    {"number_float", KV_CFUNC(unaryProbe<KvNumber_Float>), METH_ONEARG, nullptr},
    {"number_index", KV_CFUNC(unaryProbe<KvNumber_Index>), METH_ONEARG, nullptr},
    {"number_tobase", KV_CFUNC(number_tobase), METH_ARGTUPLE, nullptr},
    {"number_asssizet", KV_CFUNC(number_asssizet), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// There is no type to prepare in this area, so adding the table is the whole set-up and its status
// is returned directly.
int apiprobe_init_number(KvObject *m) noexcept { return KvModule_AddFunctions(m, numberMethods); }

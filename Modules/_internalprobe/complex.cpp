// Modules/_internalprobe/complex.cpp: the mixed complex and real arithmetic, with the error
// number each operation leaves.
#include "internalprobe.h"

#include <cerrno>

namespace {

using MixedFn = KvComplexValue (*)(KvComplexValue, double);
using ReverseFn = KvComplexValue (*)(double, KvComplexValue);

// The operation is a template argument, so each instance is an ordinary function that fits a
// method table entry.
template <MixedFn fn>
KvObject *complexReal(KvObject *, KvObject *args) noexcept {
    KvComplexValue a{};
    double x = 0;
    if (!KvArg_ParseTuple(args, "Dd", &a, &x)) return nullptr;
    // Cleared so that an error number from earlier work is not reported as this operation's.
    // Nothing may come between the operation and the reading of errno below.
    errno = 0;
    KvComplexValue r = fn(a, x);
    return Kv_BuildValue("Di", &r, errno);
}

// The mirror image for operations whose left operand is the real number, hence the swapped format
// and argument order.
template <ReverseFn fn>
KvObject *realComplex(KvObject *, KvObject *args) noexcept {
    KvComplexValue a{};
    double x = 0;
    if (!KvArg_ParseTuple(args, "dD", &x, &a)) return nullptr;
    errno = 0;
    KvComplexValue r = fn(x, a);
    return Kv_BuildValue("Di", &r, errno);
}

KvMethodEntry methods[] = {
    {"_kv_cr_sum", KV_CFUNC(complexReal<_Kv_cr_sum>), METH_ARGTUPLE, nullptr},
    {"_kv_cr_diff", KV_CFUNC(complexReal<_Kv_cr_diff>), METH_ARGTUPLE, nullptr},
    {"_kv_rc_diff", KV_CFUNC(realComplex<_Kv_rc_diff>), METH_ARGTUPLE, nullptr},
    {"_kv_cr_prod", KV_CFUNC(complexReal<_Kv_cr_prod>), METH_ARGTUPLE, nullptr},
    {"_kv_cr_quot", KV_CFUNC(complexReal<_Kv_cr_quot>), METH_ARGTUPLE, nullptr},
    {"_kv_rc_quot", KV_CFUNC(realComplex<_Kv_rc_quot>), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the functions to the module directly and returns that call's status.
int internalprobe_init_complex(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }

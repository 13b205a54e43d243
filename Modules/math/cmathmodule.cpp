// Modules/math/cmathmodule.cpp: the `cmath` module: argument conversion to complex values,
// the errno-to-exception mapping around the kernel of complex_kernel.cpp, and the functions
// of its own: log with a base, phase, polar, rect (with its special-value table), isclose
// and the classification predicates.

#include <cerrno>
#include <cmath>
#include <limits>

#include "complex_kernel.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "math_internal.h"

namespace kv::cmath {
namespace {

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr double I = std::numeric_limits<double>::infinity();
constexpr Complex U = {N, N};  // never read: both values finite, or computed

// rect(r, phi) for an infinite or NaN r or phi: [class of r][class of phi].
constexpr EdgeTable kRect = {
    {{I, N}, U, {-I, 0.}, {-I, -0.}, U, {I, N}, {I, N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{0., 0.}, U, U, U, U, {0., 0.}, {0., 0.}},
    {{0., 0.}, U, U, U, U, {0., 0.}, {0., 0.}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{I, N}, U, {I, -0.}, {I, 0.}, U, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, 0.}, {N, 0.}, {N, N}, {N, N}, {N, N}},
};

// A real part of -1.0 doubles as the error mark, so it counts as failure only if an exception is
// pending; a genuine -1+0j passes. No exception may be pending on entry, or that value would be
// taken for an error.
bool asComplex(KvObject *arg, Complex *out) noexcept {
    *out = KvComplex_AsCComplex(arg);
    return !(out->real == -1.0 && KvErr_Occurred());
}

/// Raises for a nonzero errno: EDOM ValueError, ERANGE OverflowError, else from errno.
KvObject *raiseErrno(int e) noexcept {
    if (e == EDOM)
        KvErr_SetString(KvExc_ValueError, "math domain error");
    else if (e == ERANGE)
        KvErr_SetString(KvExc_OverflowError, "math range error");
    else {
        // KvErr_SetFromErrno reads the global errno, which may have changed since the caller saved
        // e.
        errno = e;
        KvErr_SetFromErrno(KvExc_ValueError);
    }
    // The null result lets callers return this call directly.
    return nullptr;
}

// Any nonzero errno raises here, unlike in unary. The caller must therefore have cleared or set
// errno on purpose before the last calculation.
KvObject *complexResult(Complex r) noexcept {
    int e = errno;
    return e != 0 ? raiseErrno(e) : KvComplex_FromCComplex(r);
}

// Common path of the one-argument functions: convert, run the kernel function, then choose between
// exception and result by errno.
KvObject *unary(KvObject *arg, Complex (*f)(Complex)) noexcept {
    Complex z;
    if (!asComplex(arg, &z)) return nullptr;
    // The argument conversion may have left a stale errno, which would otherwise pass for a
    // verdict of the kernel.
    errno = 0;
    Complex r = f(z);
    int e = errno;
    // Only the domain and range verdicts of the kernel count here.
    return e == EDOM || e == ERANGE ? raiseErrno(e) : KvComplex_FromCComplex(r);
}

// One name serves both for the wrapper and for the kernel function it hands to unary. Functions
// that take further arguments or return something other than a complex have wrappers of their own
// below.
#define KV_UNARY(name) \
    KvObject *cmath_##name(KvObject *, KvObject *arg) noexcept { return unary(arg, cmath::name); }
KV_UNARY(acos)
KV_UNARY(acosh)
KV_UNARY(asin)
KV_UNARY(asinh)
KV_UNARY(atan)
KV_UNARY(atanh)
KV_UNARY(cos)
KV_UNARY(cosh)
KV_UNARY(exp)
KV_UNARY(log10)
KV_UNARY(sin)
KV_UNARY(sinh)
KV_UNARY(sqrt)
KV_UNARY(tan)
KV_UNARY(tanh)
#undef KV_UNARY

KvObject *cmath_log(KvObject *, math::Args args, Kv_ssize_t nargs) noexcept {
    // args[1] may be read only when nargs is 2, which this check and the later test guarantee
    // together.
    if (!_KvArg_CheckPositional("log", nargs, 1, 2)) return nullptr;
    Complex z;
    if (!asComplex(args[0], &z)) return nullptr;
    errno = 0;
    Complex x = cmath::log(z);
    // The logarithm of a zero is a domain error with or without a base: remember it
    // before the base's logarithm and the division set errno anew.
    int zeroArgument = errno == EDOM ? EDOM : 0;
    if (nargs == 2) {
        Complex base;
        // The base is converted before the remembered verdict is raised, so log(0, x) with an x
        // that cannot be converted reports the conversion error and not the domain error.
        if (!asComplex(args[1], &base)) return nullptr;
        Complex y = cmath::log(base);
        // Change of base: for log(8, 2) this is 2.0794 / 0.6931 = 3. complexResult judges errno as
        // it stands after this division.
        x = _Kv_c_quot(x, y);
    }
    if (zeroArgument) return raiseErrno(zeroArgument);
    return complexResult(x);
}

// atan2 respects the sign of a zero imaginary part: -1+0j gives pi and -1-0j gives -pi. errno is
// not consulted, so each converted argument yields a float.
KvObject *cmath_phase(KvObject *, KvObject *arg) noexcept {
    Complex z;
    if (!asComplex(arg, &z)) return nullptr;
    return KvFloat_FromDouble(std::atan2(z.imag, z.real));
}

KvObject *cmath_polar(KvObject *, KvObject *arg) noexcept {
    Complex z;
    if (!asComplex(arg, &z)) return nullptr;
    errno = 0;
    double r = _Kv_c_abs(z);
    // The magnitude of finite parts can exceed the double range; an errno reported for it raises
    // instead of returning a pair.
    if (errno != 0) return raiseErrno(errno);
    return Kv_BuildValue("(dd)", r, std::atan2(z.imag, z.real));
}

// Computes r*cos(phi) and r*sin(phi), with separate paths for non-finite input and for a zero
// angle. errno is set by hand and judged by complexResult.
KvObject *cmath_rect(KvObject *, math::Args args, Kv_ssize_t nargs) noexcept {
    double r, phi;
    if (!_KvArg_CheckPositional("rect", nargs, 2, 2) || !math::argAsDouble(args[0], &r) ||
        !math::argAsDouble(args[1], &phi))
        return nullptr;
    errno = 0;
    Complex z;
    if (!std::isfinite(r) || !std::isfinite(phi)) {
        // The signs depend on the quadrant of phi, which a table by class cannot hold. For r = inf
        // and phi = 2 the cosine is negative and the sine positive, giving (-inf, inf); r = -inf
        // flips both.
        if (std::isinf(r) && std::isfinite(phi) && phi != 0.0) {
            double sign = r > 0.0 ? 1.0 : -1.0;
            z = {sign * std::copysign(I, std::cos(phi)), sign * std::copysign(I, std::sin(phi))};
        } else {
            // What remains is a NaN, an infinite phi, or an infinite r with a zero phi. Both parts
            // finite cannot get here, so the U cells stay unread.
            z = kRect[partClass(r)][partClass(phi)];
        }
        // An infinite angle has no direction, so rect(2, inf) is a domain error. A zero r still
        // gives zero and a NaN r gives NaN, both without an exception.
        errno = r != 0.0 && !std::isnan(r) && std::isinf(phi) ? EDOM : 0;
    } else if (phi == 0.0) {
        // Multiplying by phi itself keeps the sign of the zero: r = -2 and phi = 0.0 give (-2,
        // -0.0).
        z = {r, r * phi};
    } else {
        z = {r * std::cos(phi), r * std::sin(phi)};
    }
    return complexResult(z);
}

KvObject *cmath_isclose(KvObject *, math::Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"a", "b", "rel_tol", "abs_tol", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "isclose", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[4];
    // Two arguments are required; argv[2] and argv[3] are null for an omitted tolerance, and the
    // defaults below then stand.
    if (!unpackArgs(args, nargs, kwnames, &parser, 2, 2, argv)) return nullptr;
    Complex a, b;
    double relTol = 1e-09, absTol = 0.0;
    if (!asComplex(argv[0], &a) || !asComplex(argv[1], &b)) return nullptr;
    if ((argv[2] && !math::argAsDouble(argv[2], &relTol)) || (argv[3] && !math::argAsDouble(argv[3], &absTol)))
        return nullptr;
    // A NaN tolerance passes this test, but each comparison with it further down is false, so it
    // never makes two values close.
    if (relTol < 0.0 || absTol < 0.0) {
        KvErr_SetString(KvExc_ValueError, "tolerances must be non-negative");
        return nullptr;
    }
    // Must come before the subtraction: two equal infinities are close, while their difference
    // would be NaN.
    if (a.real == b.real && a.imag == b.imag) Kv_RETURN_TRUE;
    // Without this line inf and 1 would count as close, because the difference inf is <= relTol *
    // inf.
    if (std::isinf(a.real) || std::isinf(a.imag) || std::isinf(b.real) || std::isinf(b.imag)) Kv_RETURN_FALSE;
    double diff = _Kv_c_abs(_Kv_c_diff(a, b));
    // Testing against both magnitudes makes the result independent of the argument order. For 1
    // and 1+1e-10 the difference 1e-10 is within 1e-9. For 0 and 1e-12 the bound is 1e-21, so the
    // default abs_tol of 0 gives False. A NaN part makes every comparison false.
    return KvBool_FromLong(diff <= relTol * _Kv_c_abs(b) || diff <= relTol * _Kv_c_abs(a) || diff <= absTol);
}

// test is a plain function pointer, so the lambdas passed in must not capture anything.
KvObject *classify(KvObject *arg, bool (*test)(Complex)) noexcept {
    Complex z;
    if (!asComplex(arg, &z)) return nullptr;
    return KvBool_FromLong(test(z));
}
KvObject *cmath_isfinite(KvObject *, KvObject *arg) noexcept {
    return classify(arg, [](Complex z) noexcept { return std::isfinite(z.real) && std::isfinite(z.imag); });
}
KvObject *cmath_isinf(KvObject *, KvObject *arg) noexcept {
    return classify(arg, [](Complex z) noexcept { return std::isinf(z.real) || std::isinf(z.imag); });
}
// One NaN part is enough, as one infinite part is for isinf; a value with parts inf and NaN
// therefore satisfies both predicates.
KvObject *cmath_isnan(KvObject *, KvObject *arg) noexcept {
    return classify(arg, [](Complex z) noexcept { return std::isnan(z.real) || std::isnan(z.imag); });
}

// For functions called with a single object: the name supplies the table key, the wrapper and the
// signature line. Entries with other argument lists are written out in full.
#define KV_ONE(name, doc) {#name, KV_CFUNC(cmath_##name), METH_ONEARG, #name "($module, z, /)\n--\n\n" doc}
// The flags must fit the C signatures: log and rect take no kwnames and carry METH_VECTOR alone,
// while isclose takes it and needs METH_KWARGS as well.
KvMethodEntry cmathMethods[] = {
    KV_ONE(acos, "Return the arc cosine of z."),
    KV_ONE(acosh, "Return the inverse hyperbolic cosine of z."),
    KV_ONE(asin, "Return the arc sine of z."),
    KV_ONE(asinh, "Return the inverse hyperbolic sine of z."),
    KV_ONE(atan, "Return the arc tangent of z."),
    KV_ONE(atanh, "Return the inverse hyperbolic tangent of z."),
    KV_ONE(cos, "Return the cosine of z."),
    KV_ONE(cosh, "Return the hyperbolic cosine of z."),
    KV_ONE(exp, "Return the exponential value e**z."),
    {"isclose", KV_CFUNC(cmath_isclose), METH_VECTOR | METH_KWARGS,
     "isclose($module, /, a, b, *, rel_tol=1e-09, abs_tol=0.0)\n--\n\n"
     "Determine whether two complex numbers are close in value."},
    KV_ONE(isfinite, "Return True if both the real and imaginary parts of z are finite, else False."),
    KV_ONE(isinf, "Checks if the real or imaginary part of z is infinite."),
    KV_ONE(isnan, "Checks if the real or imaginary part of z not a number (NaN)."),
    {"log", KV_CFUNC(cmath_log), METH_VECTOR,
     "log($module, z, base=<unrepresentable>, /)\n--\n\n"
     "log(z[, base]) -> the logarithm of z to the given base.\n\n"
     "If the base is not specified, returns the natural logarithm (base e) of z."},
    KV_ONE(log10, "Return the base-10 logarithm of z."),
    KV_ONE(phase, "Return argument, also known as the phase angle, of a complex."),
    KV_ONE(polar, "Convert a complex from rectangular coordinates to polar coordinates.\n\n"
                  "r is the distance from 0 and phi the phase angle."),
    {"rect", KV_CFUNC(cmath_rect), METH_VECTOR,
     "rect($module, r, phi, /)\n--\n\nConvert from polar coordinates to rectangular coordinates."},
    KV_ONE(sin, "Return the sine of z."),
    KV_ONE(sinh, "Return the hyperbolic sine of z."),
    KV_ONE(sqrt, "Return the square root of z."),
    KV_ONE(tan, "Return the tangent of z."),
    KV_ONE(tanh, "Return the hyperbolic tangent of z."),
    {nullptr, nullptr, 0, nullptr},
};
#undef KV_ONE

// Takes over the caller's reference to value and drops it whether or not the insertion works.
// Accepting null lets cmathExec pass a constructor's result unchecked; the exception is then
// already set.
int addConstant(KvObject *module, const char *name, KvObject *value) noexcept {
    if (value == nullptr) return -1;
    int rc = KvModule_AddObjectRef(module, name, value);
    Kv_DECREF(value);
    return rc;
}

// The || chain stops at the first failure, and each constant is created only when its turn comes,
// so no later object is left to release.
int cmathExec(KvObject *module) noexcept {
    if (addConstant(module, "pi", KvFloat_FromDouble(3.141592653589793)) < 0 ||
        addConstant(module, "e", KvFloat_FromDouble(2.718281828459045)) < 0 ||
        addConstant(module, "tau", KvFloat_FromDouble(6.283185307179586)) < 0 ||
        addConstant(module, "inf", KvFloat_FromDouble(I)) < 0 ||
        addConstant(module, "infj", KvComplex_FromDoubles(0.0, I)) < 0 ||
        addConstant(module, "nan", KvFloat_FromDouble(N)) < 0 ||
        addConstant(module, "nanj", KvComplex_FromDoubles(0.0, N)) < 0)
        return -1;
    return 0;
}

KvABIInfo cmathAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The exec slot makes cmathExec fill each module object; the list ends with the zero entry.
KvSlotEntry cmathSlots[] = {
    {Kv_mod_abi, &cmathAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(cmathExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef cmathModuleDef = {KvModuleDef_HEAD_INIT,
                              "cmath",
                              "This module provides access to mathematical functions for complex\nnumbers.",
                              0,
                              cmathMethods,
                              cmathSlots,
                              nullptr,
                              nullptr,
                              nullptr};

}  // namespace
}  // namespace kv::cmath

extern "C" KV_EXPORT KvObject *KvInit_cmath(void) noexcept { return KvModuleDef_Init(&kv::cmath::cmathModuleDef); }

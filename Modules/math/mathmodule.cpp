// Modules/math/mathmodule.cpp: the `math` module: argument conversion, the error policies
// shared by every function, the functions that are one C runtime call or a few lines, the
// method table and the exec step that takes over the integer functions of `math.integer`.
// errno is per thread: each function clears it right before the call it checks.

#include "math_internal.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/import.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "internal/typeobject.h"
#include "internal/unicode.h"

namespace kv::math {

// Converts one argument and writes out only on success. An exact float is read directly; anything
// else goes through KvFloat_AsDouble, which may run the object's own conversion code and raise.
bool argAsDouble(KvObject *arg, double *out) noexcept {
    if (KvFloat_CheckExact(arg)) {
        *out = KvFloat_AS_DOUBLE(arg);
        return true;
    }
    double x = KvFloat_AsDouble(arg);
    // -1.0 is also a legitimate value, so it signals failure only together with a pending
    // exception. Testing the value first avoids the exception lookup for nearly every input.
    if (x == -1.0 && KvErr_Occurred()) return false;
    *out = x;
    return true;
}

// Adds a shortcut for exact ints in front of argAsDouble, for loops over many items such as fsum,
// hypot and dist. An int too large for a double fails here with the conversion's exception, so
// callers just return null.
bool itemAsDouble(KvObject *item, double *out) noexcept {
    if (KvLong_CheckExact(item)) {
        double x = KvLong_AsDouble(item);
        if (x == -1.0 && KvErr_Occurred()) return false;
        *out = x;
        return true;
    }
    return argAsDouble(item, out);
}

// Turns a nonzero errno into an exception and returns true when the caller must stop. Call it only
// after finding errno nonzero: a zero would reach the last branch and be reported as an error.
// With raiseDomain false, EDOM returns true with no exception set, and the caller must raise its
// own.
bool errnoToError(double r, bool raiseDomain) noexcept {
    int e = errno;
    if (e == EDOM) {
        if (raiseDomain) KvErr_SetString(KvExc_ValueError, "math domain error");
        return true;
    }
    if (e == ERANGE) {
        // A tiny result is an underflow, which stands; a large one overflowed.
        if (std::fabs(r) < 1.5) return false;
        KvErr_SetString(KvExc_OverflowError, "math range error");
        return true;
    }
    // Any other code is unexpected from a math function, so the platform's own text for it is
    // reported as a ValueError.
    KvErr_SetFromErrno(KvExc_ValueError);
    return true;
}

// Raises ValueError and returns null, so callers can write it as their return value. A non-null
// message must hold exactly one %s, which receives the offending input: for sqrt of -1 the text
// ends in "got -1.0".
KvObject *domainError(double x, const char *message) noexcept {
    if (message == nullptr) {
        KvErr_SetString(KvExc_ValueError, "math domain error");
        return nullptr;
    }
    // The 'r' format gives the shortest text that reads back as the same double, and the flag adds
    // ".0" to whole values, so the number appears as repr would show it. The buffer belongs to
    // this function and is freed after formatting.
    char *text = KvOS_double_to_string(x, 'r', 0, KV_DBLFMT_ADD_DOT_0, nullptr);
    if (text == nullptr) return nullptr;
    KvErr_Format(KvExc_ValueError, message, text);
    KvMem_Free(text);
    return nullptr;
}

// Judges the result mainly by comparing it with the input, so it doesn't depend on whether the
// platform's library sets errno. The overflow flag says what an infinite result from a finite
// input means: too large a value, as for exp(1000), or a pole, as for atanh(1).
KvObject *unaryPolicy(KvObject *arg, double (*f)(double), bool overflow, const char *message) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    errno = 0;
    double r = f(x);
    // A NaN that was not passed in means x lies outside the function's domain. A NaN input gives a
    // NaN result without an exception.
    if (std::isnan(r) && !std::isnan(x)) return domainError(x, message);
    if (std::isinf(r) && std::isfinite(x)) {
        if (!overflow) return domainError(x, message);
        KvErr_SetString(KvExc_OverflowError, "math range error");
        return nullptr;
    }
    // errno counts only for finite results, since infinities and NaNs were settled above; an
    // infinite result that gets this far came from an infinite or NaN input. An underflow reported
    // as ERANGE passes through and is returned.
    if (std::isfinite(r) && errno != 0 && errnoToError(r, true)) return nullptr;
    return KvFloat_FromDouble(r);
}

// For functions that report their own errors through errno, which here decides alone: an infinite
// or NaN result with errno at zero is returned as it is.
KvObject *unaryErrnoPolicy(KvObject *arg, double (*f)(double), const char *message) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    errno = 0;
    double r = f(x);
    // Kept in a local because the EDOM test comes after another call, and errno may change during
    // any call.
    int e = errno;
    if (e != 0 && errnoToError(r, false)) return e == EDOM ? domainError(x, message) : nullptr;
    return KvFloat_FromDouble(r);
}

// The two-argument policy. The classification after the call overwrites errno for NaN and infinite
// results, so one check at the end covers both what the library reported and what the result
// shows.
KvObject *pairPolicy(Args args, Kv_ssize_t nargs, double (*f)(double, double), const char *name) noexcept {
    double x, y;
    if (!_KvArg_CheckPositional(name, nargs, 2, 2) || !argAsDouble(args[0], &x) || !argAsDouble(args[1], &y))
        return nullptr;
    errno = 0;
    double r = f(x, y);
    if (std::isnan(r))
        errno = !std::isnan(x) && !std::isnan(y) ? EDOM : 0;
    else if (std::isinf(r))
        errno = std::isfinite(x) && std::isfinite(y) ? ERANGE : 0;
    // For a NaN or infinite result, errno now depends on the inputs alone: finite inputs giving
    // infinity raise OverflowError, and a NaN born from non-NaN inputs raises ValueError. For a
    // finite result it is still whatever f left.
    if (errno != 0 && errnoToError(r, true)) return nullptr;
    return KvFloat_FromDouble(r);
}

namespace {

// Each text is used as a format by domainError, so the single %s has to stay.
constexpr const char kRangeMessage[] = "expected a number in range from -1 up to 1, got %s";
constexpr const char kFiniteMessage[] = "expected a finite input, got %s";
constexpr const char kGammaMessage[] = "expected a noninteger or positive integer, got %s";

// One wrapper per C function keeps the method table free of casts between overloads.
#define KV_UNARY(name, fn, overflow, message) \
    KvObject *math_##name(KvObject *, KvObject *arg) noexcept { return unaryPolicy(arg, fn, overflow, message); }
// The cmath functions are overloaded, so their names alone don't pick one address. A lambda
// without captures fixes the double version and converts to the plain function pointer the
// policies take.
#define KV_LIBM(fn) [](double x) noexcept { return std::fn(x); }

// The third argument is true just for cosh, exp, exp2, expm1 and sinh, whose results can exceed
// the double range for a finite input. For the others an infinity from a finite input counts as a
// domain error, and a null message selects the generic text.
KV_UNARY(acos, KV_LIBM(acos), false, kRangeMessage)
KV_UNARY(acosh, KV_LIBM(acosh), false, "expected argument value not less than 1, got %s")
KV_UNARY(acospi, acosHalfturns, false, kRangeMessage)
KV_UNARY(asin, KV_LIBM(asin), false, kRangeMessage)
KV_UNARY(asinh, KV_LIBM(asinh), false, nullptr)
KV_UNARY(asinpi, asinHalfturns, false, kRangeMessage)
KV_UNARY(atan, KV_LIBM(atan), false, nullptr)
KV_UNARY(atanh, KV_LIBM(atanh), false, "expected a number between -1 and 1, got %s")
KV_UNARY(atanpi, atanHalfturns, false, kRangeMessage)
KV_UNARY(cbrt, KV_LIBM(cbrt), false, nullptr)
KV_UNARY(cos, KV_LIBM(cos), false, kFiniteMessage)
KV_UNARY(cosh, KV_LIBM(cosh), true, nullptr)
KV_UNARY(cospi, cosHalfturns, false, kFiniteMessage)
KV_UNARY(exp, KV_LIBM(exp), true, nullptr)
KV_UNARY(exp2, KV_LIBM(exp2), true, nullptr)
KV_UNARY(expm1, KV_LIBM(expm1), true, nullptr)
KV_UNARY(fabs, KV_LIBM(fabs), false, nullptr)
KV_UNARY(log1p, log1pSigned, false, "expected argument value > -1, got %s")
KV_UNARY(sin, KV_LIBM(sin), false, kFiniteMessage)
KV_UNARY(sinh, KV_LIBM(sinh), true, nullptr)
KV_UNARY(sinpi, sinHalfturns, false, kFiniteMessage)
KV_UNARY(sqrt, KV_LIBM(sqrt), false, "expected a nonnegative input, got %s")
KV_UNARY(tan, KV_LIBM(tan), false, kFiniteMessage)
KV_UNARY(tanh, KV_LIBM(tanh), false, nullptr)
KV_UNARY(tanpi, tanHalfturns, false, "expected a finite input not equal to a half-integer, got %s")
#undef KV_UNARY

KvObject *math_gamma(KvObject *, KvObject *arg) noexcept { return unaryErrnoPolicy(arg, gammaReal, kGammaMessage); }
// lgamma shares gamma's message. Both rely on gammaReal and lgammaReal to set errno, as
// unaryErrnoPolicy looks at nothing else.
KvObject *math_lgamma(KvObject *, KvObject *arg) noexcept { return unaryErrnoPolicy(arg, lgammaReal, kGammaMessage); }

// The macro also turns the name into a string, so argument-count errors name the function as the
// method table does.
#define KV_PAIR(name, fn) \
    KvObject *math_##name(KvObject *, Args args, Kv_ssize_t nargs) noexcept { return pairPolicy(args, nargs, fn, #name); }
// The parameters are y first and x second, the order of the Python signature and of the C
// function.
KV_PAIR(atan2, [](double y, double x) noexcept { return std::atan2(y, x); })
KV_PAIR(atan2pi, atan2Halfturns)
KV_PAIR(copysign, [](double x, double y) noexcept { return std::copysign(x, y); })
KV_PAIR(remainder, ieeeRemainder)
#undef KV_PAIR

// erf and erfc never see a domain error; only glibc's errno is checked.
KvObject *errnoOnly(KvObject *arg, double (*f)(double)) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    errno = 0;
    double r = f(x);
    // errno is the only test, so a NaN or infinite argument passes through to the result.
    if (errno != 0 && errnoToError(r, true)) return nullptr;
    return KvFloat_FromDouble(r);
}
KvObject *math_erf(KvObject *, KvObject *arg) noexcept { return errnoOnly(arg, KV_LIBM(erf)); }
KvObject *math_erfc(KvObject *, KvObject *arg) noexcept { return errnoOnly(arg, KV_LIBM(erfc)); }
#undef KV_LIBM

// ceil and floor: an exact float directly, else the type's special method (whatever it
// returns), else the float value rounded.
KvObject *rounding(KvObject *x, KvObject *special, double (*f)(double)) noexcept {
    // Skips the special-method lookup for exact floats. A float subclass doesn't take this path,
    // so its own override is honoured.
    if (KvFloat_CheckExact(x)) return KvLong_FromDouble(f(KvFloat_AS_DOUBLE(x)));
    KvObject *r = _KvObject_CallSpecialNoArgsCore(x, special, nullptr);
    // Null without an exception means the type lacks the method, and only then does the float
    // fallback below run. An exception raised by the method itself is passed on.
    if (r != nullptr || KvErr_Occurred()) return r;
    double v = KvFloat_AsDouble(x);
    if (v == -1.0 && KvErr_Occurred()) return nullptr;
    return KvLong_FromDouble(f(v));
}
KvObject *math_ceil(KvObject *, KvObject *x) noexcept {
    return rounding(x, _Kv_STR(__ceil__), [](double v) noexcept { return std::ceil(v); });
}
KvObject *math_floor(KvObject *, KvObject *x) noexcept {
    return rounding(x, _Kv_STR(__floor__), [](double v) noexcept { return std::floor(v); });
}

KvObject *math_trunc(KvObject *, KvObject *x) noexcept {
    // Calls float's own integer conversion, which already truncates toward zero, and so avoids
    // looking up __trunc__.
    if (KvFloat_CheckExact(x)) return KvFloat_Type.tp_as_num->nb_int(x);
    // Unlike ceil and floor there is no fallback to a float value: a type without the method gets
    // a TypeError, while an error raised inside the method is left as it is.
    KvObject *r = _KvObject_CallSpecialNoArgsCore(x, _Kv_STR(__trunc__), nullptr);
    if (r == nullptr && !KvErr_Occurred())
        KvErr_Format(KvExc_TypeError, "type %.100s doesn't define __trunc__ method", KV_TYPE(x)->tp_name);
    return r;
}

KvObject *math_frexp(KvObject *, KvObject *arg) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    // C leaves the exponent unspecified for NaN and infinity, so these return x itself with
    // exponent 0. Zero joins them and keeps its sign. Otherwise the mantissa's magnitude is in
    // [0.5, 1): 8.0 gives (0.5, 4).
    if (std::isnan(x) || std::isinf(x) || x == 0.0) return Kv_BuildValue("(di)", x, 0);
    int e;
    double m = std::frexp(x, &e);
    return Kv_BuildValue("(di)", m, e);
}

KvObject *math_modf(KvObject *, KvObject *arg) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    // An infinity has no fractional part, so that half is a zero with the sign of x: -inf gives
    // (-0.0, -inf). Handling this and NaN here avoids relying on the platform's modf for special
    // values.
    if (std::isinf(x)) return Kv_BuildValue("(dd)", std::copysign(0.0, x), x);
    if (std::isnan(x)) return Kv_BuildValue("(dd)", x, x);
    double whole;
    double frac = std::modf(x, &whole);
    return Kv_BuildValue("(dd)", frac, whole);
}

// No errno or range check is made, so a product too large for a double is returned as an infinity,
// not raised as an error.
KvObject *scaled(KvObject *arg, double factor) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    return KvFloat_FromDouble(x * factor);
}
// The factor is 180 / pi rounded to a double, and the one in radians is pi / 180. Each conversion
// is one multiplication, so 180 degrees gives 3.141592653589793.
KvObject *math_degrees(KvObject *, KvObject *arg) noexcept { return scaled(arg, 57.29577951308232); }
KvObject *math_radians(KvObject *, KvObject *arg) noexcept { return scaled(arg, 0.017453292519943295); }

// pairPolicy without its error checks, for functions that cannot fail on any pair of doubles. Only
// the argument count and the conversions can raise.
KvObject *pairFast(Args args, Kv_ssize_t nargs, const char *name, double (*f)(double, double)) noexcept {
    double x, y;
    if (!_KvArg_CheckPositional(name, nargs, 2, 2) || !argAsDouble(args[0], &x) || !argAsDouble(args[1], &y))
        return nullptr;
    return KvFloat_FromDouble(f(x, y));
}
// When one argument is NaN, std::fmax returns the other, so a NaN comes back only if both are NaN.
// fmin behaves the same way.
KvObject *math_fmax(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return pairFast(args, nargs, "fmax", [](double x, double y) noexcept { return std::fmax(x, y); });
}
KvObject *math_fmin(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    return pairFast(args, nargs, "fmin", [](double x, double y) noexcept { return std::fmin(x, y); });
}

// The predicates read the bits, so they never depend on the FPU's modes.
uint64_t bitsOf(double x) noexcept {
    uint64_t u;
    // memcpy is the defined way to reinterpret the bytes; reading the double through an integer
    // pointer would break the aliasing rules.
    std::memcpy(&u, &x, sizeof u);
    return u;
}
// Shifting out the 52 fraction bits leaves the sign above the 11 exponent bits, and the mask
// removes the sign. 1.0 gives 1023; zeros and subnormals give 0; infinities and NaNs give 2047,
// which is 0x7FF.
unsigned biasedExponent(double x) noexcept { return static_cast<unsigned>(bitsOf(x) >> 52) & 0x7FF; }

// Shared by the tests below: the argument is converted first, so an int is judged by its double
// value and one too large raises instead of returning False.
KvObject *predicate(KvObject *arg, bool (*test)(double)) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    return KvBool_FromLong(test(x));
}
KvObject *math_isfinite(KvObject *, KvObject *a) noexcept {
    return predicate(a, [](double x) noexcept { return biasedExponent(x) != 0x7FF; });
}
KvObject *math_isnormal(KvObject *, KvObject *a) noexcept {
    // 1 to 2046 are the exponents of normal numbers. The two values left out belong to zeros and
    // subnormals (0) and to infinities and NaNs (2047), so zero is not normal.
    return predicate(a, [](double x) noexcept { return biasedExponent(x) >= 1 && biasedExponent(x) <= 2046; });
}
KvObject *math_issubnormal(KvObject *, KvObject *a) noexcept {
    // Zero shares the exponent field 0 with the subnormals, so it has to be excluded separately.
    return predicate(a, [](double x) noexcept { return biasedExponent(x) == 0 && x != 0.0; });
}
KvObject *math_isinf(KvObject *, KvObject *a) noexcept {
    return predicate(a, [](double x) noexcept { return std::fabs(x) == HUGE_VAL; });
}
KvObject *math_isnan(KvObject *, KvObject *a) noexcept {
    // NaN is the one value that differs from itself. Building with options that assume there are
    // no NaNs would let the compiler fold this to false.
    return predicate(a, [](double x) noexcept { return x != x; });
}
KvObject *math_signbit(KvObject *, KvObject *a) noexcept {
    // The sign bit is read directly because a comparison with zero would miss -0.0 and the sign of
    // a NaN.
    return predicate(a, [](double x) noexcept { return (bitsOf(x) >> 63) != 0; });
}

KvObject *math_isclose(KvObject *, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"a", "b", "rel_tol", "abs_tol", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "isclose", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[4];
    if (!unpackArgs(args, nargs, kwnames, &parser, 2, 2, argv)) return nullptr;
    // The defaults apply when a tolerance is omitted, which leaves a null in its argv slot. With
    // absTol at 0.0, nothing but zero itself is close to zero.
    double a, b, relTol = 1e-09, absTol = 0.0;
    if (!argAsDouble(argv[0], &a) || !argAsDouble(argv[1], &b)) return nullptr;
    if (argv[2] && !argAsDouble(argv[2], &relTol)) return nullptr;
    if (argv[3] && !argAsDouble(argv[3], &absTol)) return nullptr;
    // Checked before the equality shortcut, so a negative tolerance is an error even when a and b
    // are equal.
    if (relTol < 0.0 || absTol < 0.0) {
        KvErr_SetString(KvExc_ValueError, "tolerances must be non-negative");
        return nullptr;
    }
    // Needed for equal infinities, whose difference would be NaN, and it also answers exact
    // equality at once.
    if (a == b) Kv_RETURN_TRUE;
    // Without this, an infinite operand would make both the difference and the relative bound
    // infinite, and inf <= inf would call it close to any finite number.
    if (std::isinf(a) || std::isinf(b)) Kv_RETURN_FALSE;
    double diff = std::fabs(b - a);
    // Testing the relative bound against both operands makes the result symmetric in a and b. For
    // 100 and 101 with rel_tol 0.01, the difference 1 is within 1.01, so they are close. A NaN
    // operand fails all three comparisons and gives False.
    return KvBool_FromLong(diff <= std::fabs(relTol * b) || diff <= std::fabs(relTol * a) || diff <= absTol);
}

// ---- method table ----

#define KV_DOC(sig, text) sig "\n--\n\n" text
// Vector methods receive an argument array and a count, and must check the count themselves. The
// variant with METH_KWARGS also receives the keyword names, so its functions need the extra
// kwnames parameter.
constexpr int kVector = METH_VECTOR;
constexpr int kVectorKw = METH_VECTOR | METH_KWARGS;

// The flags must match each function's real signature, because KV_CFUNC hides the type from the
// compiler: METH_ONEARG passes one object, while kVector passes an array and a count. KV_DOC puts
// the "--" line between signature and text so that the runtime can split them; log's entry is
// written without it. The null entry ends the table and must stay last.
KvMethodEntry mathMethods[] = {
    {"acos", KV_CFUNC(math_acos), METH_ONEARG,
     KV_DOC("acos($module, x, /)", "Return the arc cosine (measured in radians) of x.")},
    {"acosh", KV_CFUNC(math_acosh), METH_ONEARG,
     KV_DOC("acosh($module, x, /)", "Return the inverse hyperbolic cosine of x.")},
    {"acospi", KV_CFUNC(math_acospi), METH_ONEARG,
     KV_DOC("acospi($module, x, /)", "Return the arc cosine of x, measured in half-turns.")},
    {"asin", KV_CFUNC(math_asin), METH_ONEARG,
     KV_DOC("asin($module, x, /)", "Return the arc sine (measured in radians) of x.")},
    {"asinh", KV_CFUNC(math_asinh), METH_ONEARG,
     KV_DOC("asinh($module, x, /)", "Return the inverse hyperbolic sine of x.")},
    {"asinpi", KV_CFUNC(math_asinpi), METH_ONEARG,
     KV_DOC("asinpi($module, x, /)", "Return the arc sine of x, measured in half-turns.")},
    {"atan", KV_CFUNC(math_atan), METH_ONEARG,
     KV_DOC("atan($module, x, /)", "Return the arc tangent (measured in radians) of x.")},
    {"atan2", KV_CFUNC(math_atan2), kVector,
     KV_DOC("atan2($module, y, x, /)", "Return the arc tangent (measured in radians) of y/x.\n\n"
                                       "Unlike atan(y/x), the signs of both x and y are considered.")},
    {"atanh", KV_CFUNC(math_atanh), METH_ONEARG,
     KV_DOC("atanh($module, x, /)", "Return the inverse hyperbolic tangent of x.")},
    {"atan2pi", KV_CFUNC(math_atan2pi), kVector,
     KV_DOC("atan2pi($module, y, x, /)", "Return the arc tangent of y/x, measured in half-turns.")},
    {"atanpi", KV_CFUNC(math_atanpi), METH_ONEARG,
     KV_DOC("atanpi($module, x, /)", "Return the arc tangent of x, measured in half-turns.")},
    {"cbrt", KV_CFUNC(math_cbrt), METH_ONEARG, KV_DOC("cbrt($module, x, /)", "Return the cube root of x.")},
    {"ceil", KV_CFUNC(math_ceil), METH_ONEARG,
     KV_DOC("ceil($module, x, /)", "Return the ceiling of x as an Integral.\n\n"
                                   "This is the smallest integer >= x.")},
    {"copysign", KV_CFUNC(math_copysign), kVector,
     KV_DOC("copysign($module, x, y, /)", "Return a float with the magnitude (absolute value) of x but the sign of y.")},
    {"cos", KV_CFUNC(math_cos), METH_ONEARG,
     KV_DOC("cos($module, x, /)", "Return the cosine of x (measured in radians).")},
    {"cosh", KV_CFUNC(math_cosh), METH_ONEARG, KV_DOC("cosh($module, x, /)", "Return the hyperbolic cosine of x.")},
    {"cospi", KV_CFUNC(math_cospi), METH_ONEARG,
     KV_DOC("cospi($module, x, /)", "Return the cosine of x, measured in half-turns.")},
    {"degrees", KV_CFUNC(math_degrees), METH_ONEARG,
     KV_DOC("degrees($module, x, /)", "Convert angle x from radians to degrees.")},
    {"dist", KV_CFUNC(mathDist), kVector,
     KV_DOC("dist($module, p, q, /)", "Return the Euclidean distance between two points p and q.")},
    {"erf", KV_CFUNC(math_erf), METH_ONEARG, KV_DOC("erf($module, x, /)", "Error function at x.")},
    {"erfc", KV_CFUNC(math_erfc), METH_ONEARG,
     KV_DOC("erfc($module, x, /)", "Complementary error function at x.")},
    {"exp", KV_CFUNC(math_exp), METH_ONEARG, KV_DOC("exp($module, x, /)", "Return e raised to the power of x.")},
    {"exp2", KV_CFUNC(math_exp2), METH_ONEARG, KV_DOC("exp2($module, x, /)", "Return 2 raised to the power of x.")},
    {"expm1", KV_CFUNC(math_expm1), METH_ONEARG,
     KV_DOC("expm1($module, x, /)", "Return exp(x)-1, accurate also for small x.")},
    {"fabs", KV_CFUNC(math_fabs), METH_ONEARG, KV_DOC("fabs($module, x, /)", "Return the absolute value of the float x.")},
    {"floor", KV_CFUNC(math_floor), METH_ONEARG,
     KV_DOC("floor($module, x, /)", "Return the floor of x as an Integral.\n\nThis is the largest integer <= x.")},
    {"fma", KV_CFUNC(mathFma), kVector,
     KV_DOC("fma($module, x, y, z, /)", "Fused multiply-add operation.\n\n"
                                        "Compute (x * y) + z with a single round.")},
    {"fmax", KV_CFUNC(math_fmax), kVector,
     KV_DOC("fmax($module, x, y, /)", "Return the larger of two floating-point arguments.")},
    {"fmod", KV_CFUNC(mathFmod), kVector,
     KV_DOC("fmod($module, x, y, /)", "Return fmod(x, y), according to platform C.\n\n"
                                      "x % y may differ.")},
    {"fmin", KV_CFUNC(math_fmin), kVector,
     KV_DOC("fmin($module, x, y, /)", "Return the smaller of two floating-point arguments.")},
    {"frexp", KV_CFUNC(math_frexp), METH_ONEARG,
     KV_DOC("frexp($module, x, /)", "Return the mantissa and exponent of x, as pair (m, e).\n\n"
                                    "m is a float and e is an int, such that x = m * 2.**e.")},
    {"fsum", KV_CFUNC(mathFsum), METH_ONEARG,
     KV_DOC("fsum($module, seq, /)", "Return an accurate floating-point sum of values in the iterable seq.")},
    {"gamma", KV_CFUNC(math_gamma), METH_ONEARG, KV_DOC("gamma($module, x, /)", "Gamma function at x.")},
    {"hypot", KV_CFUNC(mathHypot), kVector,
     KV_DOC("hypot($module, /, *coordinates)", "Multidimensional Euclidean distance from the origin to a point.")},
    {"isclose", KV_CFUNC(math_isclose), kVectorKw,
     KV_DOC("isclose($module, /, a, b, *, rel_tol=1e-09, abs_tol=0.0)",
            "Determine whether two floating-point numbers are close in value.")},
    {"isfinite", KV_CFUNC(math_isfinite), METH_ONEARG,
     KV_DOC("isfinite($module, x, /)", "Return True if x is neither an infinity nor a NaN, and False otherwise.")},
    {"isnormal", KV_CFUNC(math_isnormal), METH_ONEARG,
     KV_DOC("isnormal($module, x, /)", "Return True if x is normal, and False otherwise.")},
    {"issubnormal", KV_CFUNC(math_issubnormal), METH_ONEARG,
     KV_DOC("issubnormal($module, x, /)", "Return True if x is subnormal, and False otherwise.")},
    {"isinf", KV_CFUNC(math_isinf), METH_ONEARG,
     KV_DOC("isinf($module, x, /)", "Return True if x is a positive or negative infinity, and False otherwise.")},
    {"isnan", KV_CFUNC(math_isnan), METH_ONEARG,
     KV_DOC("isnan($module, x, /)", "Return True if x is a NaN (not a number), and False otherwise.")},
    {"ldexp", KV_CFUNC(mathLdexp), kVector,
     KV_DOC("ldexp($module, x, i, /)", "Return x * (2**i).\n\nThis is essentially the inverse of frexp().")},
    {"lgamma", KV_CFUNC(math_lgamma), METH_ONEARG,
     KV_DOC("lgamma($module, x, /)", "Natural logarithm of absolute value of Gamma function at x.")},
    {"log", KV_CFUNC(mathLog), kVector,
     "log(x, [base=math.e])\nReturn the logarithm of x to the given base.\n\n"
     "If the base is not specified, returns the natural logarithm (base e) of x."},
    {"log1p", KV_CFUNC(math_log1p), METH_ONEARG,
     KV_DOC("log1p($module, x, /)", "Return the natural logarithm of 1+x (base e).\n\n"
                                    "The result is computed in a way which is accurate for x near zero.")},
    {"log10", KV_CFUNC(mathLog10), METH_ONEARG,
     KV_DOC("log10($module, x, /)", "Return the base 10 logarithm of x.")},
    {"log2", KV_CFUNC(mathLog2), METH_ONEARG, KV_DOC("log2($module, x, /)", "Return the base 2 logarithm of x.")},
    {"modf", KV_CFUNC(math_modf), METH_ONEARG,
     KV_DOC("modf($module, x, /)", "Return the fractional and integer parts of x.\n\n"
                                   "Both results carry the sign of x and are floats.")},
    {"pow", KV_CFUNC(mathPow), kVector, KV_DOC("pow($module, x, y, /)", "Return x**y (x to the power of y).")},
    {"radians", KV_CFUNC(math_radians), METH_ONEARG,
     KV_DOC("radians($module, x, /)", "Convert angle x from degrees to radians.")},
    {"remainder", KV_CFUNC(math_remainder), kVector,
     KV_DOC("remainder($module, x, y, /)", "Difference between x and the closest integer multiple of y.\n\n"
                                           "Return x - n*y where n*y is the closest integer multiple of y.\n"
                                           "In the case where x is exactly halfway between two multiples of\n"
                                           "y, the nearest even value of n is used. The result is always exact.")},
    {"signbit", KV_CFUNC(math_signbit), METH_ONEARG,
     KV_DOC("signbit($module, x, /)", "Return True if the sign of x is negative and False otherwise.")},
    {"sin", KV_CFUNC(math_sin), METH_ONEARG, KV_DOC("sin($module, x, /)", "Return the sine of x (measured in radians).")},
    {"sinh", KV_CFUNC(math_sinh), METH_ONEARG, KV_DOC("sinh($module, x, /)", "Return the hyperbolic sine of x.")},
    {"sinpi", KV_CFUNC(math_sinpi), METH_ONEARG,
     KV_DOC("sinpi($module, x, /)", "Return the sine of x, measured in half-turns.")},
    {"sqrt", KV_CFUNC(math_sqrt), METH_ONEARG, KV_DOC("sqrt($module, x, /)", "Return the square root of x.")},
    {"tan", KV_CFUNC(math_tan), METH_ONEARG,
     KV_DOC("tan($module, x, /)", "Return the tangent of x (measured in radians).")},
    {"tanh", KV_CFUNC(math_tanh), METH_ONEARG, KV_DOC("tanh($module, x, /)", "Return the hyperbolic tangent of x.")},
    {"tanpi", KV_CFUNC(math_tanpi), METH_ONEARG,
     KV_DOC("tanpi($module, x, /)", "Return the tangent of x, measured in half-turns.")},
    {"sumprod", KV_CFUNC(mathSumprod), kVector,
     KV_DOC("sumprod($module, p, q, /)", "Return the sum of products of values from two iterables p and q.\n\n"
                                         "Roughly equivalent to:\n\n    sum(map(operator.mul, p, q, strict=True))")},
    {"trunc", KV_CFUNC(math_trunc), METH_ONEARG,
     KV_DOC("trunc($module, x, /)", "Truncates the Real x to the nearest Integral toward 0.\n\n"
                                    "Uses the __trunc__ magic method.")},
    {"prod", KV_CFUNC(mathProd), kVectorKw,
     KV_DOC("prod($module, iterable, /, *, start=1)",
            "Calculate the product of all the elements in the input iterable.\n\n"
            "The default start value for the product is 1.")},
    {"nextafter", KV_CFUNC(mathNextafter), kVectorKw,
     KV_DOC("nextafter($module, x, y, /, *, steps=None)",
            "Return the floating-point value the given number of steps after x towards y.\n\n"
            "If steps is not specified or is None, it defaults to 1.")},
    {"ulp", KV_CFUNC(mathUlp), METH_ONEARG,
     KV_DOC("ulp($module, x, /)", "Return the value of the least significant bit of the float x.")},
    {nullptr, nullptr, 0, nullptr},
};
#undef KV_DOC

// KvModule_AddObjectRef doesn't take over the caller's reference, so the new float is released
// here whether or not adding it worked. Returns a negative value with the exception set on
// failure.
int addFloat(KvObject *module, const char *name, double value) noexcept {
    KvObject *v = KvFloat_FromDouble(value);
    if (v == nullptr) return -1;
    int rc = KvModule_AddObjectRef(module, name, v);
    Kv_DECREF(v);
    return rc;
}

// Fills in a new module object and returns 0, or a negative value with an exception set, at the
// first step that fails. The chain of || stops at that point, so no later call runs with an
// exception pending.
int mathExec(KvObject *module) noexcept {
    if (addFloat(module, "pi", 3.141592653589793) < 0 || addFloat(module, "e", 2.718281828459045) < 0 ||
        addFloat(module, "tau", 6.283185307179586) < 0 || addFloat(module, "inf", HUGE_VAL) < 0 ||
        addFloat(module, "nan", std::numeric_limits<double>::quiet_NaN()) < 0)
        return -1;
    // The reference is held for the rest of the function, since the loop, the registration and the
    // final attribute all use the module.
    Ref integer{KvImport_ImportModule("_math_integer")};
    if (!integer) return -1;
    // These are the same function objects as in the integer module, not wrappers, so math.gcd and
    // math.integer.gcd are identical.
    for (const char *name : {"comb", "factorial", "gcd", "isqrt", "lcm", "perm"}) {
        Ref fn{KvObject_GetAttrString(integer.get(), name)};
        if (KvModule_AddObjectRef(module, name, fn.get()) < 0) return -1;
    }
    // Registering the module under its dotted name makes "import math.integer" work although math
    // is not a package. The attribute set next makes it reachable as math.integer after a plain
    // "import math".
    if (_KvImport_SetModuleString("math.integer", integer.get()) < 0) return -1;
    return KvModule_AddObjectRef(module, "integer", integer.get());
}

KvABIInfo mathAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Slots are read up to the zero entry. Setup is done by mathExec for each module object instead of
// once per process, which goes with the declared support for interpreters that each have their own
// GIL.
KvSlotEntry mathSlots[] = {
    {Kv_mod_abi, &mathAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(mathExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The size of 0 means that the module keeps no state of its own, so the three hooks at the end,
// which would handle such state, are null.
KvModuleDef mathModuleDef = {KvModuleDef_HEAD_INIT,
                             "math",
                             "This module provides access to the mathematical functions\n"
                             "defined by the C standard.",
                             0,
                             mathMethods,
                             mathSlots,
                             nullptr,
                             nullptr,
                             nullptr};

}  // namespace
}  // namespace kv::math

// The import system finds this function by name, so it needs C linkage and must be called KvInit_
// plus the module name. It only returns the definition; the module is created and mathExec run
// afterwards by the importer.
extern "C" KV_EXPORT KvObject *KvInit_math(void) noexcept { return KvModuleDef_Init(&kv::math::mathModuleDef); }

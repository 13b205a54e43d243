// Modules/math/math_special.cpp: the math routines that do more than call the C runtime:
// gamma and its logarithm (our own Lanczos sum, so results agree on every platform),
// trigonometry in half-turns with exact zeros, the IEEE remainder, the logarithms with
// their big-int path, pow's rules for infinities and NaN, and ldexp, fmod, fma,
// nextafter and ulp. The double routines report through errno like the C runtime.

#include "math_internal.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/long.h"
#include "internal/method_args.h"
#include "internal/ref.h"

namespace kv::math {
namespace {

// Implements real-valued functions in two layers. The double routines return a value and set errno
// on a domain or range error without clearing it first, so their callers must start from zero. The
// math* functions convert Python-style arguments, call these routines or the C library, and turn
// errno or a non-finite result into an exception. Gamma and its logarithm share lanczosRatio and
// use sinHalfturns to reflect negative arguments, while the logarithms share logWith for doubles
// and logOfInt for ints beyond the double range.
constexpr double kPi = 3.141592653589793;
constexpr double kLogPi = 1.1447298858494002;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The Lanczos sum's parameters: g and g - 1/2 are exact doubles.
constexpr double kLanczosG = 6.024680040776729583740234375;
constexpr double kLanczosGMinusHalf = 5.524680040776729583740234375;
constexpr int kLanczosTerms = 13;
// Entry i is the coefficient of x**i, as in the denominator table; both loops of lanczosRatio
// depend on this order.
constexpr double kLanczosNum[kLanczosTerms] = {
    23531376880.41076,  42919803642.6491,   35711959237.35567,  17921034426.03721, 6039542586.352028,
    1439720407.3117216, 248874557.86205417, 31426415.585400194, 2876370.6289353725, 186056.26539522348,
    8071.672002365816,  210.82427775157936, 2.5066282746310002};
// x(x+1)...(x+11) in rising powers of x.
constexpr double kLanczosDen[kLanczosTerms] = {0.0,      39916800.0, 120543840.0, 150917976.0, 105258076.0,
                                               45995730.0, 13339535.0, 2637558.0,   357423.0,    32670.0,
                                               1925.0,   66.0,       1.0};

// (n - 1)! for n = 1..23: exact in a double up to 22!.
constexpr auto kGammaIntegral = [] {
    struct Table {
        double v[23];
    } t{};
    // 21! no longer fits in 64 bits, so the running product needs the wider type.
    unsigned __int128 f = 1;
    for (int n = 1; n <= 23; ++n) {
        t.v[n - 1] = static_cast<double>(f);
        f *= static_cast<unsigned>(n);
    }
    return t;
}();
static_assert(kGammaIntegral.v[22] == 1124000727777607680000.0, "22! is exact");

// Evaluates both polynomials by Horner's rule and divides them. The denominator is 0 at x = 0, so
// callers deal with zero beforehand.
double lanczosRatio(double x) noexcept {
    double num = 0.0, den = 0.0;
    if (x < 5.0) {
        for (int i = kLanczosTerms - 1; i >= 0; --i) {
            num = num * x + kLanczosNum[i];
            den = den * x + kLanczosDen[i];
        }
    } else {
        // Powers of 1/x keep the sums from overflowing for large x.
        for (int i = 0; i < kLanczosTerms; ++i) {
            // Both sums come out divided by x**12, which cancels in the quotient.
            num = num / x + kLanczosNum[i];
            den = den / x + kLanczosDen[i];
        }
    }
    return num / den;
}

double logReal(double x) noexcept;
double log2Real(double x) noexcept;
double log10Real(double x) noexcept;

}  // namespace

// Integers up to 23 come from the table, tiny arguments from 1/x and the rest from the Lanczos
// formula, with negative ones reflected onto their absolute value.
double gammaReal(double x) noexcept {
    if (std::isnan(x) || x == HUGE_VAL) return x;
    if (x == -HUGE_VAL) {
        errno = EDOM;
        return kNaN;
    }
    if (x == 0.0) {
        errno = EDOM;
        return std::copysign(HUGE_VAL, x);
    }
    // Negative integers are poles. A positive x reads entry x - 1, so gamma(5) is entry 4, which
    // is 24.
    if (x == std::floor(x)) {
        if (x < 0.0) {
            errno = EDOM;
            return kNaN;
        }
        if (x <= 23.0) return kGammaIntegral.v[static_cast<int>(x) - 1];
    }
    double a = std::fabs(x);
    // This close to zero gamma(x) equals 1/x to double precision, and the reciprocal itself can
    // overflow for subnormal x.
    if (a < 1e-20) {
        double r = 1.0 / x;
        if (std::isinf(r)) errno = ERANGE;
        return r;
    }
    if (a > 200.0) {
        // The true value is too small for a double, so only its sign remains: at -200.5 the sine
        // is -1 and the result -0.0. errno stays untouched.
        if (x < 0.0) return 0.0 / sinHalfturns(x);
        errno = ERANGE;
        return HUGE_VAL;
    }
    double y = a + kLanczosGMinusHalf;
    // z is the rounding error of y, scaled for the correction below.
    double z;
    // Subtracting the larger addend first recovers the rounding error exactly; the other order
    // could round again.
    if (a > kLanczosGMinusHalf) {
        double t = y - a;
        z = t - kLanczosGMinusHalf;
    } else {
        double t = y - kLanczosGMinusHalf;
        z = t - a;
    }
    // The relative slope of y**(a - 0.5) * exp(-y) is -g/y, so an error z in y changes the result
    // by about z*g/y of itself. The positive branch adds that share back; the negative branch
    // subtracts it because the formula is inverted there.
    z = z * kLanczosG / y;
    double r;
    if (x < 0.0) {
        // Uses gamma(-a) = -pi / (a * sin(pi*a) * gamma(a)). The sine can't be zero, because
        // negative integers have already returned.
        r = -kPi / sinHalfturns(a) / a * std::exp(y) / lanczosRatio(a);
        r -= z * r;
        if (a < 140.0) {
            r /= std::pow(y, a - 0.5);
        } else {
            double s = std::pow(y, a / 2.0 - 0.25);
            r = r / s / s;
        }
    } else {
        r = lanczosRatio(a) / std::exp(y);
        r += z * r;
        if (a < 140.0) {
            r *= std::pow(y, a - 0.5);
        } else {
            // Past 140 the full power can overflow although gamma still fits, as for a = 150. Half
            // the exponent, applied twice, keeps the intermediate values in range.
            double s = std::pow(y, a / 2.0 - 0.25);
            r = r * s * s;
        }
    }
    if (std::isinf(r)) errno = ERANGE;
    return r;
}

double lgammaReal(double x) noexcept {
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return HUGE_VAL;
    // The logarithm is exactly 0 at 1 and 2, and the integers from 0 down are poles.
    if (x == std::floor(x) && x <= 2.0) {
        if (x <= 0.0) {
            errno = EDOM;
            return HUGE_VAL;
        }
        return 0.0;
    }
    double a = std::fabs(x);
    // Near zero |gamma(x)| is 1/|x|, whichever sign x has.
    if (a < 1e-20) return -std::log(a);
    // Takes logarithms of the factors instead of calling gammaReal, so arguments whose gamma
    // overflows still get a finite answer.
    double r = std::log(lanczosRatio(a)) - kLanczosG;
    r += (a - 0.5) * (std::log(a + kLanczosG - 0.5) - 1.0);
    // The logarithm of the reflection formula; the sine's absolute value is taken because the
    // result describes |gamma(x)|.
    if (x < 0.0) r = kLogPi - std::log(std::fabs(sinHalfturns(a))) - std::log(a) - r;
    if (std::isinf(r)) errno = ERANGE;
    return r;
}

// ---- half-turns: exact zeros and ones at the integers and half-integers ----

double sinHalfturns(double x) noexcept {
    if (!std::isfinite(x)) return std::sin(x);
    // fmod is exact, so the reduction to one period loses nothing even for large x.
    double a = std::fmod(std::fabs(x), 2.0);
    double s;
    // Picks the nearest half-integer and measures from there, so the library call sees an angle of
    // at most pi/4. For x = 1, a is 1, case 2 applies and sin(0) gives a true zero, which sin(pi)
    // in doubles would not.
    switch (static_cast<int>(std::round(2.0 * a))) {
    case 0: s = std::sin(a * kPi); break;
    case 1: s = std::cos((a - 0.5) * kPi); break;
    case 2: s = std::sin((1.0 - a) * kPi); break;
    case 3: s = -std::cos((a - 1.5) * kPi); break;
    default: s = std::sin((a - 2.0) * kPi); break;
    }
    return std::copysign(1.0, x) * s;
}

double cosHalfturns(double x) noexcept {
    if (!std::isfinite(x)) return std::cos(x);
    double m = std::round(x * 0.5);
    // r is the distance to the nearest even integer, from 0 to 1. For x = 2.5, m is 1 and r is
    // 0.5, which returns an exact zero below.
    double r = std::fabs(x - 2.0 * m);
    if (r <= 0.25) return std::cos(r * kPi);
    if (r == 0.5) return 0.0;
    if (r <= 0.75) return std::sin((0.5 - r) * kPi);
    return -std::cos((1.0 - r) * kPi);
}

double tanHalfturns(double x) noexcept {
    if (!std::isfinite(x)) return std::tan(x);
    double m = std::round(x * 0.5);
    double b = x - 2.0 * m;
    double c = std::fabs(b);
    if (c == 0.0) return std::copysign(0.0, x);
    // Zeros at odd integers take the sign opposite to x: 1 gives -0.0 and -1 gives +0.0.
    if (c == 1.0) return std::copysign(0.0, -x);
    if (c == 0.5) {
        errno = ERANGE;
        // The pole's sign follows the reduced argument: 0.5 gives +inf, while 1.5 reduces to -0.5
        // and gives -inf.
        return 1.0 / std::copysign(0.0, b);
    }
    if (c > 0.5) {
        // The tangent repeats every half-turn, so 0.75 becomes -0.25.
        b -= std::copysign(1.0, b);
        c = std::fabs(b);
    }
    if (c <= 0.25) return std::tan(b * kPi);
    // Uses tan(t) = 1 / tan(pi/2 - t) so that the library call stays away from the pole.
    return std::copysign(1.0 / std::tan((0.5 - c) * kPi), b);
}

// The inverse functions divide by pi and clamp what rounding pushed past the range.
double asinHalfturns(double x) noexcept {
    double r = std::asin(x) / kPi;
    // A NaN from an argument outside [-1, 1] fails the comparison and is returned as it is.
    return std::fabs(r) > 0.5 ? std::copysign(0.5, r) : r;
}

double atanHalfturns(double x) noexcept {
    double r = std::atan(x) / kPi;
    return std::fabs(r) > 0.5 ? std::copysign(0.5, r) : r;
}

double atan2Halfturns(double y, double x) noexcept {
    double r = std::atan2(y, x) / kPi;
    return std::fabs(r) > 1.0 ? std::copysign(1.0, r) : r;
}

double acosHalfturns(double x) noexcept {
    if (x >= 0.5) {
        // Near 1 acos loses digits; the half-angle arc sine keeps them.
        double t = std::asin(std::sqrt((1.0 - x) * 0.5));
        // acos(x) is twice asin(sqrt((1 - x) / 2)): for x = 0.5 the arc sine is pi/6 and the
        // result 1/3.
        return (t + t) / kPi;
    }
    double r = std::acos(x) / kPi;
    return r > 1.0 ? 1.0 : r;
}

// Returns x minus y times the integer nearest to x/y. Invalid operands give NaN without touching
// errno.
double ieeeRemainder(double x, double y) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        if (std::isnan(x)) return x;
        if (std::isnan(y)) return y;
        if (std::isinf(x)) return kNaN;
        return x;
    }
    if (y == 0.0) return kNaN;
    double ax = std::fabs(x), ay = std::fabs(y);
    double m = std::fmod(ax, ay);
    // Comparing m with the distance up to the next multiple avoids doubling m, which could
    // overflow.
    double c = ay - m;
    // Ties with |y| = 2 both have m = c = 1. For 3 the inner fmod is 1 and r is -1, since 3 = 2*2
    // - 1; for 5 it is 0 and r is 1, since 5 = 2*2 + 1.
    double r;
    if (m < c)
        r = m;
    else if (m > c)
        r = -c;
    else
        r = m - 2.0 * std::fmod(0.5 * (ax - m), ay);  // the tie goes to the even multiple
    return std::copysign(1.0, x) * r;
}

// Returning zero unchanged keeps the sign of -0.0 whatever the library does.
double log1pSigned(double x) noexcept { return x == 0.0 ? x : std::log1p(x); }

namespace {

// The logarithms: zero gives -inf and a negative number NaN, both with EDOM, so that the
// unary policy names the argument in its message.
double logWith(double x, double (*f)(double)) noexcept {
    if (std::isfinite(x)) {
        if (x > 0.0) return f(x);
        errno = EDOM;
        return x == 0.0 ? -HUGE_VAL : kNaN;
    }
    // NaN and +inf are their own logarithms and leave errno alone; -inf falls through to the
    // domain error.
    if (std::isnan(x) || x > 0.0) return x;
    errno = EDOM;
    return kNaN;
}
double logReal(double x) noexcept {
    return logWith(x, [](double v) noexcept { return std::log(v); });
}
double log2Real(double x) noexcept {
    return logWith(x, [](double v) noexcept { return std::log2(v); });
}
double log10Real(double x) noexcept {
    return logWith(x, [](double v) noexcept { return std::log10(v); });
}

KvObject *logOfInt(KvObject *n, double (*f)(double)) noexcept {
    if (!KvLong_IsPositive(n)) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "expected a positive input");
        return nullptr;
    }
    double x = KvLong_AsDouble(n);
    // -1.0 doubles as the failure marker, so the pending exception decides.
    if (x == -1.0 && KvErr_Occurred()) {
        if (!KvErr_ExceptionMatches(KvExc_OverflowError)) return nullptr;
        KvErr_Clear();
        // Too big for a double: log(m * 2**e) = e * log(2) + log(m).
        int64_t e;
        double m = _KvLong_Frexp(reinterpret_cast<KvLongObject *>(n), &e);
        // f(2.0) matches the base of f, so one formula serves all three logarithms. For 2**2000, m
        // is 0.5 and e is 2001, and log2 gives 2001 - 1 = 2000. fma rounds the sum once.
        return KvFloat_FromDouble(std::fma(f(2.0), static_cast<double>(e), f(m)));
    }
    return KvFloat_FromDouble(f(x));
}

KvObject *logAny(KvObject *arg, double (*f)(double)) noexcept {
    // Ints go first, so one too large for a float never passes through a failing float conversion.
    if (KvLong_Check(arg)) return logOfInt(arg, f);
    KvObject *r = unaryPolicy(arg, f, false, "expected a positive input, got %s");
    if (r != nullptr || !KvErr_ExceptionMatches(KvExc_OverflowError)) return r;
    // Without an index conversion there is no int to fall back on, and the OverflowError stays set
    // for the caller.
    KvNumberSuite *nb = KV_TYPE(arg)->tp_as_num;
    if (nb == nullptr || nb->nb_index == nullptr) return nullptr;
    // An index-convertible object too big for a float takes the int path.
    KvErr_Clear();
    Ref n{_KvNumber_Index(arg)};
    return n ? logOfInt(n.get(), f) : nullptr;
}

uint64_t bitsOf(double x) noexcept {
    // memcpy reads the bit pattern without breaking the aliasing rules.
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}
double fromBits(uint64_t u) noexcept {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Callers must clear errno before computing r, or a stale value could raise. When errnoToError
// returns false, as for an underflow, r is returned.
KvObject *floatOrErrno(double r) noexcept {
    if (errno != 0 && errnoToError(r, true)) return nullptr;
    return KvFloat_FromDouble(r);
}

}  // namespace

KvObject *mathLog(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("log", nargs, 1, 2)) return nullptr;
    Ref num{logAny(args[0], logReal)};
    if (!num || nargs == 1) return num.release();
    Ref den{logAny(args[1], logReal)};
    if (!den) return nullptr;
    // Base 1 makes the denominator zero, and the outcome is left to the object-level division.
    return KvNumber_TrueDivide(num.get(), den.get());
}

KvObject *mathLog2(KvObject *, KvObject *arg) noexcept { return logAny(arg, log2Real); }
KvObject *mathLog10(KvObject *, KvObject *arg) noexcept { return logAny(arg, log10Real); }

KvObject *mathPow(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    double x, y;
    if (!_KvArg_CheckPositional("pow", nargs, 2, 2) || !argAsDouble(args[0], &x) || !argAsDouble(args[1], &y))
        return nullptr;
    double r;
    errno = 0;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        // The C99 rules for infinities and NaN, spelled out so no platform quirk leaks in.
        if (std::isnan(x)) {
            // A zero exponent gives 1 even for a NaN base, and below a base of 1 gives 1 even for
            // a NaN exponent.
            r = y == 0.0 ? 1.0 : x;
        } else if (std::isnan(y)) {
            r = x == 1.0 ? 1.0 : y;
        } else if (std::isinf(x)) {
            // Only an odd integer exponent keeps the sign of an infinite base: (-inf)**3 is -inf,
            // (-inf)**2 is inf and (-inf)**-3 is -0.0.
            bool odd = std::isfinite(y) && std::fmod(std::fabs(y), 2.0) == 1.0;
            if (y > 0.0)
                r = odd ? x : std::fabs(x);
            else if (y == 0.0)
                r = 1.0;
            else
                r = odd ? std::copysign(0.0, x) : 0.0;
        } else if (std::fabs(x) == 1.0) {
            r = 1.0;
        } else if (y > 0.0 && std::fabs(x) > 1.0) {
            r = y;
        } else if (y < 0.0 && std::fabs(x) < 1.0) {
            // y is -inf here, so negating it gives the +inf that a base smaller than 1 in
            // magnitude grows to.
            r = -y;
        } else {
            r = 0.0;
        }
    } else {
        r = std::pow(x, y);
        // With finite operands, NaN means a negative base with a fractional exponent. An infinity
        // is a domain error for a zero base with a negative exponent and an overflow otherwise.
        if (std::isnan(r))
            errno = EDOM;
        else if (std::isinf(r))
            errno = x == 0.0 ? EDOM : ERANGE;
    }
    return floatOrErrno(r);
}

KvObject *mathLdexp(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    double x;
    if (!_KvArg_CheckPositional("ldexp", nargs, 2, 2) || !argAsDouble(args[0], &x)) return nullptr;
    if (!KvLong_Check(args[1])) {
        KvErr_SetString(KvExc_TypeError, "Expected an int as second argument to ldexp.");
        return nullptr;
    }
    int overflow;
    Kv_long i = KvLong_AsLongAndOverflow(args[1], &overflow);
    if (i == -1 && KvErr_Occurred()) return nullptr;
    if (overflow) i = overflow > 0 ? INT32_MAX : INT32_MIN;
    errno = 0;
    // Zeros, infinities and NaN don't change under scaling, so the size of the exponent doesn't
    // matter.
    if (x == 0.0 || !std::isfinite(x)) return KvFloat_FromDouble(x);
    double r = std::ldexp(x, i);
    if (std::fabs(r) < DBL_MIN) {
        // A subnormal result: scale x to the smallest normal exponent first, so that the
        // final multiplication is the only rounding.
        int e;
        // frexp gives a fraction in [0.5, 1), so exponent -1021 corresponds to DBL_MIN, the
        // smallest normal double.
        std::frexp(x, &e);
        int64_t shift = i;
        if (e > -1021) {
            x = std::ldexp(x, -1021 - e);
            shift += e + 1021;
        }
        // For x = 1 and i = -1074, x becomes 2**-1022 and shift -52, and the product is 2**-1074,
        // the smallest subnormal.
        r = std::ldexp(1.0, static_cast<int>(shift)) * x;
    }
    if (std::isinf(r)) errno = ERANGE;
    return floatOrErrno(r);
}

KvObject *mathFmod(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    double x, y;
    if (!_KvArg_CheckPositional("fmod", nargs, 2, 2) || !argAsDouble(args[0], &x) || !argAsDouble(args[1], &y))
        return nullptr;
    // A finite x is its own remainder for an infinite y, so the answer doesn't depend on the C
    // library.
    if (std::isinf(y) && std::isfinite(x)) return KvFloat_FromDouble(x);
    errno = 0;
    double r = std::fmod(x, y);
    // A zero remainder takes the sign of x: fmod(-4, 2) is -0.0.
    if (r == 0.0 && y != 0.0) r = std::copysign(r, x);
    // NaN counts as a domain error only when neither operand was NaN; otherwise errno is reset and
    // the NaN is returned.
    if (std::isnan(r)) errno = !std::isnan(x) && !std::isnan(y) ? EDOM : 0;
    return floatOrErrno(r);
}

KvObject *mathFma(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    double x, y, z;
    if (!_KvArg_CheckPositional("fma", nargs, 3, 3) || !argAsDouble(args[0], &x) || !argAsDouble(args[1], &y) ||
        !argAsDouble(args[2], &z))
        return nullptr;
    double r = std::fma(x, y, z);
    // Errors are judged from the operands, not errno: NaN without a NaN operand is invalid, as in
    // inf * 0, and an infinity from finite operands is an overflow. An infinity that came in with
    // an operand is returned.
    if (!std::isfinite(r)) {
        if (std::isnan(r)) {
            if (!std::isnan(x) && !std::isnan(y) && !std::isnan(z)) {
                KvErr_SetString(KvExc_ValueError, "invalid operation in fma");
                return nullptr;
            }
        } else if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
            KvErr_SetString(KvExc_OverflowError, "overflow in fma");
            return nullptr;
        }
    }
    return KvFloat_FromDouble(r);
}

KvObject *mathNextafter(KvObject *, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The two empty names make x and y positional-only; steps can also be given by keyword.
    static const char *const keywords[] = {"", "", "steps", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "nextafter", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[3];
    if (!unpackArgs(args, nargs, kwnames, &parser, 2, 2, argv)) return nullptr;
    double x, y;
    if (!argAsDouble(argv[0], &x) || !argAsDouble(argv[1], &y)) return nullptr;
    if (argv[2] == nullptr || argv[2] == Kv_None) return KvFloat_FromDouble(std::nextafter(x, y));
    Ref steps{KvNumber_Index(argv[2])};
    if (!steps) return nullptr;
    if (KvLong_IsNegative(steps.get())) {
        KvErr_SetString(KvExc_ValueError, "steps must be a non-negative integer");
        return nullptr;
    }
    uint64_t n = KvLong_AsUnsignedLongLong(steps.get());
    if (n == UINT64_MAX && KvErr_Occurred()) {
        if (!KvErr_ExceptionMatches(KvExc_OverflowError)) return nullptr;
        KvErr_Clear();  // more steps than doubles: the walk ends at y anyway
    }
    // The order matters: zero steps return x even when y is NaN.
    if (n == 0 || std::isnan(x)) return KvFloat_FromDouble(x);
    if (std::isnan(y)) return KvFloat_FromDouble(y);
    uint64_t ux = bitsOf(x), uy = bitsOf(y);
    if (ux == uy) return KvFloat_FromDouble(x);
    // The bit patterns of doubles of one sign are ordered like their magnitudes, so n
    // steps are n units of the pattern, crossing zero between -0.0 and +0.0.
    constexpr uint64_t kSign = uint64_t{1} << 63;
    // Without the sign bit each pattern counts the steps from zero.
    uint64_t ax = ux & ~kSign, ay = uy & ~kSign;
    uint64_t bits;
    if ((ux ^ uy) & kSign) {
        if (ax + ay <= n) return KvFloat_FromDouble(y);
        // From two units below zero towards a positive y, three steps end one unit above it: n -
        // ax is 1, with y's sign. When n equals ax, the result is a zero with x's sign.
        bits = ax < n ? (n - ax) | (uy & kSign) : ux - n;
    } else if (ax > ay) {
        if (ax - ay < n) return KvFloat_FromDouble(y);
        // The check above stops at y, so the magnitude stays between the two operands and the
        // subtraction can't reach the sign bit.
        bits = ux - n;
    } else {
        if (ay - ax < n) return KvFloat_FromDouble(y);
        bits = ux + n;
    }
    return KvFloat_FromDouble(fromBits(bits));
}

KvObject *mathUlp(KvObject *, KvObject *arg) noexcept {
    double x;
    if (!argAsDouble(arg, &x)) return nullptr;
    if (std::isnan(x)) return KvFloat_FromDouble(x);
    if (std::isinf(x)) return KvFloat_FromDouble(HUGE_VAL);
    double a = std::fabs(x);
    double b = std::nextafter(a, HUGE_VAL);
    // The largest finite double has only infinity above it, so the gap to its lower neighbour is
    // used.
    if (std::isinf(b)) return KvFloat_FromDouble(a - std::nextafter(a, -HUGE_VAL));
    return KvFloat_FromDouble(b - a);
}

}  // namespace kv::math

// Modules/math/complex_kernel.cpp: the complex elementary functions. Arguments with an
// infinite or NaN part take their result from a 7 x 7 table of the IEC 60559 complex special
// values (where that standard leaves a sign open, the tables make one fixed choice); finite
// arguments take paths that halve, scale or shift so that no intermediate overflows before
// the result must. The six trigonometric functions are the hyperbolic ones rotated.

#include "complex_kernel.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>

namespace kv::cmath {
namespace {

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr double I = std::numeric_limits<double>::infinity();
// Pi and its half, quarter and three quarters are the limiting angles that the tables below hold.
constexpr double P = 3.141592653589793;
constexpr double P2 = 1.5707963267948966;
constexpr double P4 = 0.7853981633974483;
constexpr double P34 = 2.356194490192345;
constexpr double kE = 2.718281828459045;
constexpr double kLn2 = 0.6931471805599453;
// Twice ln 2 turns the logarithm of a halved magnitude into that of the doubled one: ln(|z|/2) + 2
// ln 2 = ln(2|z|).
constexpr double k2Ln2 = 1.3862943611198906;
constexpr double kLn10 = 2.302585092994046;
// 53 times ln 2, which takes back a scaling by 2**53 after the logarithm.
constexpr double k53Ln2 = 36.7368005696771;

// Limits below which the finite paths cannot overflow: the largest double over 4, its log
// and its square root; and the square root of the smallest normal double.
constexpr double kLargePartLimit = DBL_MAX / 4.0;
constexpr double kLogLargePartLimit = 708.3964185322641;
constexpr double kSqrtLargePartLimit = 6.703903964971298e153;
constexpr double kSqrtSmallestNormal = 1.4916681462400413e-154;

// A cell that is never read: both parts finite, or a case computed instead.
constexpr Complex U = {N, N};

// In this and the following tables the row is the class of the real part and the column that of
// the imaginary part, in the order -inf, negative, -0, +0, positive, +inf, NaN. acos(inf+1i) reads
// row 5, column 4: {0, -inf}. The order has to match the numbering of PartClass.
constexpr EdgeTable kAcos = {
    {{P34, I}, {P, I}, {P, I}, {P, -I}, {P, -I}, {P34, -I}, {N, I}},
    {{P2, I}, U, U, U, U, {P2, -I}, {N, N}},
    {{P2, I}, U, U, U, U, {P2, -I}, {P2, N}},
    {{P2, I}, U, U, U, U, {P2, -I}, {P2, N}},
    {{P2, I}, U, U, U, U, {P2, -I}, {N, N}},
    {{P4, I}, {0., I}, {0., I}, {0., -I}, {0., -I}, {P4, -I}, {N, I}},
    {{N, I}, {N, N}, {N, N}, {N, N}, {N, N}, {N, -I}, {N, N}},
};

// Wherever the imaginary part is a number it carries the sign of y, except in the two cells with a
// zero real part and a NaN y.
constexpr EdgeTable kAcosh = {
    {{I, -P34}, {I, -P}, {I, -P}, {I, P}, {I, P}, {I, P34}, {I, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, P2}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, P2}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P4}, {I, -0.}, {I, -0.}, {I, 0.}, {I, 0.}, {I, P4}, {I, N}},
    {{I, N}, {N, N}, {N, N}, {N, N}, {N, N}, {I, N}, {N, N}},
};

constexpr EdgeTable kAsinh = {
    {{-I, -P4}, {-I, -0.}, {-I, -0.}, {-I, 0.}, {-I, 0.}, {-I, P4}, {-I, N}},
    {{-I, -P2}, U, U, U, U, {-I, P2}, {N, N}},
    {{-I, -P2}, U, U, U, U, {-I, P2}, {N, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P4}, {I, -0.}, {I, -0.}, {I, 0.}, {I, 0.}, {I, P4}, {I, N}},
    {{I, N}, {N, N}, {N, -0.}, {N, 0.}, {N, N}, {I, N}, {N, N}},
};

// An infinity in either part sends the real part to a zero with the sign of x, and the imaginary
// part to pi/2 with the sign of y.
constexpr EdgeTable kAtanh = {
    {{-0., -P2}, {-0., -P2}, {-0., -P2}, {-0., P2}, {-0., P2}, {-0., P2}, {-0., N}},
    {{-0., -P2}, U, U, U, U, {-0., P2}, {N, N}},
    {{-0., -P2}, U, U, U, U, {-0., P2}, {-0., N}},
    {{0., -P2}, U, U, U, U, {0., P2}, {0., N}},
    {{0., -P2}, U, U, U, U, {0., P2}, {N, N}},
    {{0., -P2}, {0., -P2}, {0., -P2}, {0., P2}, {0., P2}, {0., P2}, {0., N}},
    {{0., -P2}, {N, N}, {N, N}, {N, N}, {N, N}, {0., P2}, {N, N}},
};

// The U cells in the rows of an infinite real part belong to finite non-zero y, which cosh
// computes itself because the signs depend on the quadrant. The tables of exp, sinh and tanh leave
// out the same cells.
constexpr EdgeTable kCosh = {
    {{I, N}, U, {I, 0.}, {I, -0.}, U, {I, N}, {I, N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{N, 0.}, U, U, U, U, {N, 0.}, {N, 0.}},
    {{N, 0.}, U, U, U, U, {N, 0.}, {N, 0.}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{I, N}, U, {I, -0.}, {I, 0.}, U, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, 0.}, {N, 0.}, {N, N}, {N, N}, {N, N}},
};

constexpr EdgeTable kExp = {
    {{0., 0.}, U, {0., -0.}, {0., 0.}, U, {0., 0.}, {0., 0.}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{I, N}, U, {I, -0.}, {I, 0.}, U, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, -0.}, {N, 0.}, {N, N}, {N, N}, {N, N}},
};

// The imaginary part is the limiting angle of the point: -inf+inf*i lies on the diagonal of the
// second quadrant and gets 3pi/4.
constexpr EdgeTable kLog = {
    {{I, -P34}, {I, -P}, {I, -P}, {I, P}, {I, P}, {I, P34}, {I, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P2}, U, U, U, U, {I, P2}, {N, N}},
    {{I, -P4}, {I, -0.}, {I, -0.}, {I, 0.}, {I, 0.}, {I, P4}, {I, N}},
    {{I, N}, {N, N}, {N, N}, {N, N}, {N, N}, {I, N}, {N, N}},
};

constexpr EdgeTable kSinh = {
    {{-I, N}, U, {-I, -0.}, {-I, 0.}, U, {-I, N}, {-I, N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{0., N}, U, U, U, U, {0., N}, {0., N}},
    {{0., N}, U, U, U, U, {0., N}, {0., N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{I, N}, U, {I, -0.}, {I, 0.}, U, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, -0.}, {N, 0.}, {N, N}, {N, N}, {N, N}},
};

// An infinite imaginary part decides the result even beside a NaN real part: both parts become
// infinite.
constexpr EdgeTable kSqrt = {
    {{I, -I}, {0., -I}, {0., -I}, {0., I}, {0., I}, {I, I}, {N, I}},
    {{I, -I}, U, U, U, U, {I, I}, {N, N}},
    {{I, -I}, U, U, U, U, {I, I}, {N, N}},
    {{I, -I}, U, U, U, U, {I, I}, {N, N}},
    {{I, -I}, U, U, U, U, {I, I}, {N, N}},
    {{I, -I}, {I, -0.}, {I, -0.}, {I, 0.}, {I, 0.}, {I, I}, {I, N}},
    {{I, -I}, {N, N}, {N, N}, {N, N}, {N, N}, {I, I}, {N, N}},
};

constexpr EdgeTable kTanh = {
    {{-1., 0.}, U, {-1., -0.}, {-1., 0.}, U, {-1., 0.}, {-1., 0.}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{-0., N}, U, U, U, U, {-0., N}, {-0., N}},
    {{0., N}, U, U, U, U, {0., N}, {0., N}},
    {{N, N}, U, U, U, U, {N, N}, {N, N}},
    {{1., 0.}, U, {1., -0.}, {1., 0.}, U, {1., 0.}, {1., 0.}},
    {{N, N}, {N, N}, {N, -0.}, {N, 0.}, {N, N}, {N, N}, {N, N}},
};

// The gate in front of the tables. Finite arguments must not pass it, since their cells are U.
bool special(Complex z) noexcept { return !std::isfinite(z.real) || !std::isfinite(z.imag); }

// Leaves errno alone; exp, cosh, sinh and tanh set their own verdict after the lookup.
Complex lookup(const EdgeTable &table, Complex z) noexcept {
    return table[partClass(z.real)][partClass(z.imag)];
}

/// The table's value with errno cleared: the functions without domain errors at infinity.
Complex fromTable(const EdgeTable &table, Complex z) noexcept {
    errno = 0;
    return lookup(table, z);
}

/// An infinite real part with a finite non-zero imaginary part: exp, cosh and sinh grow
/// along the direction of y.
bool infiniteAlongY(Complex z) noexcept {
    // A zero y stays with the table, which returns a signed zero for the imaginary part; the
    // computed branch of exp, cosh and sinh would make it infinite.
    return std::isinf(z.real) && std::isfinite(z.imag) && z.imag != 0.0;
}

// Has to be the last step of a function: it overwrites whatever the library calls left in errno,
// such as a range error from an exponential that underflowed. A NaN part is not reported.
Complex withOverflowCheck(Complex r) noexcept {
    errno = std::isinf(r.real) || std::isinf(r.imag) ? ERANGE : 0;
    return r;
}

/// The quarter turn iz and back: -i * f(iz) for the odd trigonometric functions.
Complex rotated(Complex z) noexcept { return {-z.imag, z.real}; }
// Multiplies by -i: (a+bi) becomes b-ai. Writing the parts directly keeps the signs of zeros,
// which a complex multiplication could lose.
Complex unrotated(Complex s) noexcept { return {s.imag, -s.real}; }

}  // namespace

// Gives the row or column number for the special-value tables, so its results and the table layout
// must change together.
PartClass partClass(double x) noexcept {
    if (std::isnan(x)) return kNaN;
    // copysign exposes the sign bit of -0.0, which a comparison with zero does not see.
    bool negative = std::copysign(1.0, x) < 0.0;
    if (std::isinf(x)) return negative ? kNegInf : kPosInf;
    if (x == 0.0) return negative ? kNegZero : kPosZero;
    return negative ? kNegFinite : kPosFinite;
}

Complex sqrt(Complex z) noexcept {
    if (special(z)) return fromTable(kSqrt, z);
    double x = z.real, y = z.imag;
    // Zero needs its own exit because s would be 0 and the division below 0/0. The sign of a zero
    // y is kept.
    if (x == 0.0 && y == 0.0) return {0.0, y};
    double ax = std::fabs(x), ay = std::fabs(y), s;
    if (ax < DBL_MIN && ay < DBL_MIN) {
        // Subnormal parts: scale up by 2**53 so that the hypot keeps its digits.
        double sx = std::ldexp(ax, 53), sy = std::ldexp(ay, 53);
        // The root of a value scaled by 2**53 is too large by 2**26.5; shifting by -27 removes
        // that and also supplies the factor 1/sqrt(2) of the formula below.
        s = std::ldexp(std::sqrt(sx + std::hypot(sx, sy)), -27);
    } else {
        ax /= 8.0;
        // This is sqrt((|x| + |z|) / 2), with the parts divided by 8 so that the sum cannot
        // overflow. For 3+4i: 0.375 + hypot(0.375, 0.5) = 1, hence s = 2, d = 4/4 = 1 and the root
        // 2+1i.
        s = 2.0 * std::sqrt(ax + std::hypot(ax, ay / 8.0));
    }
    // Dividing avoids the subtraction |z| - |x|, which would lose digits when y is small.
    double d = ay / (2.0 * s);
    errno = 0;
    // For a negative x the two values change places, so -3+4i gives 1+2i. The real part is thus
    // never negative, and the sign of y, even that of a zero, selects the side of the branch cut.
    if (x >= 0.0) return {s, std::copysign(d, y)};
    return {d, std::copysign(s, y)};
}

Complex log(Complex z) noexcept {
    if (special(z)) return fromTable(kLog, z);
    double x = z.real, y = z.imag;
    double ax = std::fabs(x), ay = std::fabs(y), r;
    if (ax > kLargePartLimit || ay > kLargePartLimit) {
        // Halving keeps the hypot finite for parts near the largest double; adding ln 2 restores
        // the magnitude.
        r = std::log(std::hypot(ax / 2.0, ay / 2.0)) + kLn2;
    } else if (ax < DBL_MIN && ay < DBL_MIN) {
        if (ax == 0.0 && ay == 0.0) {
            // The exit for zero leaves before errno is cleared at the end. cmath_log and log10
            // depend on this EDOM surviving.
            errno = EDOM;
            return {-I, std::atan2(y, x)};
        }
        r = std::log(std::hypot(std::ldexp(ax, 53), std::ldexp(ay, 53))) - k53Ln2;
    } else {
        double h = std::hypot(ax, ay);
        if (0.71 <= h && h <= 1.73) {
            // Near the unit circle log(h) cancels; log1p of h*h - 1 computed exactly does not.
            double am = ax > ay ? ax : ay, an = ax > ay ? ay : ax;
            // With am the larger part this equals |z|**2 - 1, and half its log1p is the logarithm
            // of |z|. For 1+1e-10i the hypot rounds to 1 and its logarithm would be 0, while t =
            // 1e-20 gives 5e-21.
            double t = (am - 1.0) * (am + 1.0) + an * an;
            r = (t == 0.0 ? t : std::log1p(t)) / 2.0;
        } else {
            r = std::log(h);
        }
    }
    errno = 0;
    return {r, std::atan2(y, x)};
}

Complex acos(Complex z) noexcept {
    if (special(z)) return fromTable(kAcos, z);
    double x = z.real, y = z.imag;
    Complex r;
    if (std::fabs(x) > kLargePartLimit || std::fabs(y) > kLargePartLimit) {
        r.real = std::atan2(std::fabs(y), x);
        // The magnitude is ln(2|z|), the leading term of acos for large arguments, taken from
        // halved parts so that the hypot cannot overflow.
        r.imag = -std::copysign(std::log(std::hypot(x / 2.0, y / 2.0)) + k2Ln2, y);
    } else {
        // The roots of 1-z and 1+z, built part by part: for y = 0.0 the first needs -0.0, whereas
        // 0.0 - 0.0 would be +0.0 and pick the other side of the cut. For 2+0i, s1 = -1i and s2 =
        // 1.732, so the result is 0 - 1.317i.
        Complex s1 = sqrt({1.0 - x, -y});
        Complex s2 = sqrt({1.0 + x, y});
        r.real = 2.0 * std::atan2(s1.real, s2.real);
        r.imag = std::asinh(s2.real * s1.imag - s2.imag * s1.real);
    }
    errno = 0;
    return r;
}

Complex acosh(Complex z) noexcept {
    if (special(z)) return fromTable(kAcosh, z);
    double x = z.real, y = z.imag;
    Complex r;
    if (std::fabs(x) > kLargePartLimit || std::fabs(y) > kLargePartLimit) {
        r.real = std::log(std::hypot(x / 2.0, y / 2.0)) + k2Ln2;
        r.imag = std::atan2(y, x);
    } else {
        // The roots of z-1 and z+1. For z = 2 they are 1 and 1.732, and asinh(1.732) = 1.317 is
        // the real part.
        Complex s1 = sqrt({x - 1.0, y});
        Complex s2 = sqrt({x + 1.0, y});
        r.real = std::asinh(s1.real * s2.real + s1.imag * s2.imag);
        r.imag = 2.0 * std::atan2(s1.imag, s2.real);
    }
    errno = 0;
    return r;
}

Complex asinh(Complex z) noexcept {
    if (special(z)) return fromTable(kAsinh, z);
    double x = z.real, y = z.imag;
    Complex r;
    if (std::fabs(x) > kLargePartLimit || std::fabs(y) > kLargePartLimit) {
        double m = std::log(std::hypot(x / 2.0, y / 2.0)) + k2Ln2;
        // In both branches the real part ends up with the sign of x, as asinh is odd.
        r.real = y >= 0.0 ? std::copysign(m, x) : -std::copysign(m, -x);
        r.imag = std::atan2(y, std::fabs(x));
    } else {
        // The roots of 1-iz and 1+iz, with iz = -y+xi written out in parts.
        Complex s1 = sqrt({1.0 + y, -x});
        Complex s2 = sqrt({1.0 - y, x});
        r.real = std::asinh(s1.real * s2.imag - s2.real * s1.imag);
        r.imag = std::atan2(y, s1.real * s2.real - s1.imag * s2.imag);
    }
    errno = 0;
    return r;
}

Complex atanh(Complex z) noexcept {
    if (special(z)) return fromTable(kAtanh, z);
    double x = z.real, y = z.imag;
    if (x < 0.0) {
        // atanh is odd: work with a non-negative real part.
        Complex r = atanh({-x, -y});
        // The inner call sees a positive real part, so the recursion is one level deep. Its errno
        // stays in force: atanh(-1) returns a real part of -inf together with EDOM.
        return {-r.real, -r.imag};
    }
    double ay = std::fabs(y);
    Complex r;
    if (x > kSqrtLargePartLimit || ay > kSqrtLargePartLimit) {
        double h = std::hypot(x / 2.0, y / 2.0);
        // Equals x / |z|**2, since h is |z|/2. Dividing by h twice avoids h*h, which could
        // overflow.
        r.real = x / 4.0 / h / h;
        r.imag = std::copysign(P2, y);
    } else if (x == 1.0 && ay < kSqrtSmallestNormal) {
        // The pole at 1: infinite result and domain error, returned before errno is cleared below.
        if (ay == 0.0) {
            errno = EDOM;
            return {I, y};
        }
        // So close to the pole the square of ay would underflow and the general formula would
        // divide by zero or by a value short of digits; the roots keep ay in range.
        r.real = -std::log(std::sqrt(ay) / std::sqrt(std::hypot(ay, 2.0)));
        r.imag = std::copysign(std::atan2(2.0, -ay) / 2.0, y);
    } else {
        // 1+t is |1+z|**2 / |1-z|**2, so a quarter of its logarithm is the real part. For z = 0.5:
        // t = 2 / 0.25 = 8 and log1p(8) / 4 = 0.5493.
        double t = 4.0 * x / ((1.0 - x) * (1.0 - x) + ay * ay);
        r.real = (t == 0.0 ? t : std::log1p(t)) / 4.0;
        r.imag = -std::atan2(-2.0 * y, (1.0 - x) * (1.0 + x) - ay * ay) / 2.0;
    }
    errno = 0;
    return r;
}

Complex exp(Complex z) noexcept {
    double x = z.real, y = z.imag;
    if (special(z)) {
        Complex r;
        if (infiniteAlongY(z)) {
            // Just the signs of cosine and sine count, as the size is infinite or zero:
            // exp(-inf+2i) is -0 + 0i.
            double c = std::cos(y), s = std::sin(y);
            r = x > 0.0 ? Complex{std::copysign(I, c), std::copysign(I, s)}
                        : Complex{std::copysign(0.0, c), std::copysign(0.0, s)};
        } else {
            r = lookup(kExp, z);
        }
        // An infinite y leaves the direction undefined. With x = -inf the result is zero all the
        // same, and a NaN x stays NaN, so neither is an error.
        errno = std::isinf(y) && (std::isfinite(x) || x > 0.0) ? EDOM : 0;
        return r;
    }
    if (x > kLogLargePartLimit) {
        // exp(x) alone would overflow although the product with cos or sin may not.
        double l = std::exp(x - 1.0);
        // The factor e comes last, after cosine and sine have reduced the value. At 710 + 0.7854i
        // exp(710) is about 2.2e308, above the largest double, yet both parts are about 1.6e308
        // and come out finite.
        return withOverflowCheck({l * std::cos(y) * kE, l * std::sin(y) * kE});
    }
    double l = std::exp(x);
    return withOverflowCheck({l * std::cos(y), l * std::sin(y)});
}

Complex cosh(Complex z) noexcept {
    double x = z.real, y = z.imag;
    if (special(z)) {
        Complex r;
        if (infiniteAlongY(z)) {
            double c = std::copysign(I, std::cos(y)), s = std::copysign(I, std::sin(y));
            // cosh is even and sinh odd, so a negative x flips the imaginary part here, and in
            // sinh the real part.
            r = x > 0.0 ? Complex{c, s} : Complex{c, -s};
        } else {
            r = lookup(kCosh, z);
        }
        // Both infinite ends of x count as errors, unlike in exp, because cosh grows in both
        // directions; sinh follows the same rule.
        errno = std::isinf(y) && !std::isnan(x) ? EDOM : 0;
        return r;
    }
    if (std::fabs(x) > kLogLargePartLimit) {
        // Moves x one step towards zero and makes up for it with the factor e. At this size cosh
        // and sinh are both half an exponential, so the exchange costs no accuracy.
        double x1 = x - std::copysign(1.0, x);
        return withOverflowCheck({std::cos(y) * std::cosh(x1) * kE, std::sin(y) * std::sinh(x1) * kE});
    }
    return withOverflowCheck({std::cos(y) * std::cosh(x), std::sin(y) * std::sinh(x)});
}

Complex sinh(Complex z) noexcept {
    double x = z.real, y = z.imag;
    if (special(z)) {
        Complex r;
        if (infiniteAlongY(z)) {
            double c = std::copysign(I, std::cos(y)), s = std::copysign(I, std::sin(y));
            r = x > 0.0 ? Complex{c, s} : Complex{-c, s};
        } else {
            r = lookup(kSinh, z);
        }
        errno = std::isinf(y) && !std::isnan(x) ? EDOM : 0;
        return r;
    }
    if (std::fabs(x) > kLogLargePartLimit) {
        double x1 = x - std::copysign(1.0, x);
        return withOverflowCheck({std::cos(y) * std::sinh(x1) * kE, std::sin(y) * std::cosh(x1) * kE});
    }
    return withOverflowCheck({std::cos(y) * std::sinh(x), std::sin(y) * std::cosh(x)});
}

Complex tanh(Complex z) noexcept {
    double x = z.real, y = z.imag;
    if (special(z)) {
        Complex r;
        // The real part has settled at 1 or -1, and the imaginary part is a zero with the sign of
        // sin(2y).
        if (infiniteAlongY(z))
            r = {x > 0.0 ? 1.0 : -1.0, std::copysign(0.0, 2.0 * std::sin(y) * std::cos(y))};
        else
            r = lookup(kTanh, z);
        // With an infinite x the limit does not depend on y, so an infinite y is an error only
        // beside a finite x.
        errno = std::isinf(y) && std::isfinite(x) ? EDOM : 0;
        return r;
    }
    Complex r;
    if (std::fabs(x) > kLogLargePartLimit) {
        // Avoids cosh(x), which overflows a little further out. The exponential underflows at this
        // size, so the imaginary part is a zero that keeps the sign of sin(y)*cos(y).
        r = {std::copysign(1.0, x), 4.0 * std::sin(y) * std::cos(y) * std::exp(-2.0 * std::fabs(x))};
    } else {
        double tx = std::tanh(x), ty = std::tan(y), cx = 1.0 / std::cosh(x);
        double t = tx * ty;
        double denom = 1.0 + t * t;
        // cx is applied in two steps because cx*cx alone can underflow while ty, large near pi/2,
        // would still bring the product into range.
        r = {tx * (1.0 + ty * ty) / denom, ((ty / denom) * cx) * cx};
    }
    errno = 0;
    return r;
}

// asin(z) = -i asinh(iz). Rotating back is two assignments and a negation, so the errno of the
// hyperbolic function reaches the caller, here and in the functions below.
Complex asin(Complex z) noexcept { return unrotated(asinh(rotated(z))); }
// The poles of atan at i and -i turn into those of atanh: i rotates to -1 and yields EDOM.
Complex atan(Complex z) noexcept { return unrotated(atanh(rotated(z))); }
// cosh is even, so cos(z) = cosh(iz) needs no turn back.
Complex cos(Complex z) noexcept { return cosh(rotated(z)); }
// For z = 1 the rotated argument is -0+1i, sinh gives -0+0.841i, and turning back gives 0.841+0i.
Complex sin(Complex z) noexcept { return unrotated(sinh(rotated(z))); }
Complex tan(Complex z) noexcept { return unrotated(tanh(rotated(z))); }

Complex log10(Complex z) noexcept {
    Complex r = log(z);
    int saved = errno;  // the divisions must not disturb the logarithm's verdict
    // Both parts are divided, the angle included: log10(100) has the real part 4.605 / 2.3026 = 2.
    // For a zero argument the -inf stays and the saved EDOM is put back.
    r.real /= kLn10;
    r.imag /= kLn10;
    errno = saved;
    return r;
}

}  // namespace kv::cmath

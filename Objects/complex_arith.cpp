// Objects/complex_arith.cpp: arithmetic on complex values (no objects). Results follow
// the C99 annex rules for infinities: a product or quotient whose naive formula yields
// NaN + NaN j is recomputed when an operand was infinite, so that infinity survives.
// Errors go through errno only, so the math module can share these without raising.

#include "complexobject.h"

#include <cerrno>
#include <cmath>

namespace {

// Works on plain pairs of doubles passed by value, with separate forms for two pairs and for a
// pair beside a lone double. Products and quotients try the direct formula first. Only when both
// parts come out NaN do they use the helpers here, which turn an infinity into a signed 1 and
// other values or NaNs into a signed 0. Integer powers repeat the product, while general powers
// use polar form. Failures show as EDOM or ERANGE in errno, which the arithmetic does not always
// reset on success, so a caller that tests it must clear it first.
inline double box(double v) noexcept { return std::copysign(std::isinf(v) ? 1.0 : 0.0, v); }
// An infinity passes through unchanged, so it still has to go through box before it can serve as a
// finite factor.
inline double zeroIfNan(double v) noexcept { return std::isnan(v) ? std::copysign(0.0, v) : v; }

}  // namespace

extern "C" {

KvComplexValue _Kv_c_sum(KvComplexValue a, KvComplexValue b) noexcept { return {a.real + b.real, a.imag + b.imag}; }

// The imaginary part is copied, not added to 0.0, because -0.0 + 0.0 is +0.0 and the sign would be
// lost.
KvComplexValue _Kv_cr_sum(KvComplexValue a, double x) noexcept { return {a.real + x, a.imag}; }

KvComplexValue _Kv_c_diff(KvComplexValue a, KvComplexValue b) noexcept {
    return {a.real - b.real, a.imag - b.imag};
}

KvComplexValue _Kv_cr_diff(KvComplexValue a, double x) noexcept { return {a.real - x, a.imag}; }

// For 1 - (2+0j) the negation gives an imaginary part of -0.0, where 0.0 - 0.0 would give +0.0.
KvComplexValue _Kv_rc_diff(double x, KvComplexValue a) noexcept { return {x - a.real, -a.imag}; }

KvComplexValue _Kv_c_neg(KvComplexValue a) noexcept { return {-a.real, -a.imag}; }

KvComplexValue _Kv_c_prod(KvComplexValue a, KvComplexValue b) noexcept {
    double p = a.real, q = a.imag, r = b.real, s = b.imag;
    double real = r * p - s * q;
    double imag = r * q + s * p;
    // A single NaN part is kept as it is; an infinity beside a NaN already counts as an infinite
    // result.
    if (!std::isnan(real) || !std::isnan(imag)) return {real, imag};
    bool recompute = false;
    if (std::isinf(p) || std::isinf(q)) {
        p = box(p);
        q = box(q);
        r = zeroIfNan(r);
        s = zeroIfNan(s);
        recompute = true;
    }
    // Tested separately from the first operand, since both can be infinite and the block above
    // leaves infinities in r and s alone.
    if (std::isinf(r) || std::isinf(s)) {
        r = box(r);
        s = box(s);
        p = zeroIfNan(p);
        q = zeroIfNan(q);
        recompute = true;
    }
    // No operand is infinite here. With p = r = 1e200, q = NaN and s = 1, both sums are NaN
    // although r * p overflows; once q becomes 0 the recomputation gives infinity.
    if (!recompute && (std::isinf(r * p) || std::isinf(s * q) || std::isinf(s * p) || std::isinf(r * q))) {
        // The NaNs came from overflowing partial products: the true result is infinite.
        p = zeroIfNan(p);
        q = zeroIfNan(q);
        r = zeroIfNan(r);
        s = zeroIfNan(s);
        recompute = true;
    }
    if (recompute) {
        real = HUGE_VAL * (r * p - s * q);
        imag = HUGE_VAL * (r * q + s * p);
    }
    return {real, imag};
}

KvComplexValue _Kv_cr_prod(KvComplexValue a, double x) noexcept { return {a.real * x, a.imag * x}; }

// Both parts share the denominator d. For (1+2j)/(3+4j) the second branch runs: t = 0.75, d =
// 6.25, real = 2.75 / 6.25 = 0.44 and imag = 0.5 / 6.25 = 0.08.
KvComplexValue _Kv_c_quot(KvComplexValue a, KvComplexValue b) noexcept {
    double p = a.real, q = a.imag, r = b.real, s = b.imag;
    double absR = std::fabs(r), absS = std::fabs(s);
    KvComplexValue res;
    // Scaling by the larger part of the divisor keeps the intermediate products in range.
    if (absR >= absS) {
        // absR is the larger part here, so zero means the whole divisor is zero. The returned zero
        // is only a filler beside EDOM.
        if (absR == 0.0) {
            errno = EDOM;
            return {0.0, 0.0};
        }
        double t = s / r;
        double d = r + s * t;
        res = {(p + q * t) / d, (q - p * t) / d};
    } else if (absS >= absR) {
        double t = r / s;
        double d = r * t + s;
        res = {(p * t + q) / d, (q * t - p) / d};
    } else {
        // Both comparisons fail only when a part of the divisor is NaN.
        res = {NAN, NAN};
    }
    if (std::isnan(res.real) && std::isnan(res.imag)) {
        if ((std::isinf(p) || std::isinf(q)) && std::isfinite(r) && std::isfinite(s)) {
            double x = box(p), y = box(q);
            res = {HUGE_VAL * (x * r + y * s), HUGE_VAL * (y * r - x * s)};
        } else if ((std::isinf(r) || std::isinf(s)) && std::isfinite(p) && std::isfinite(q)) {
            double x = box(r), y = box(s);
            // Keeps just the signs of a zero result. A divisor of inf + inf j needs this, because
            // inf / inf makes t NaN.
            res = {0.0 * (p * x + q * y), 0.0 * (q * x - p * y)};
        }
    }
    return res;
}

KvComplexValue _Kv_cr_quot(KvComplexValue a, double x) noexcept {
    if (x == 0.0) {
        errno = EDOM;
        return {0.0, 0.0};
    }
    return {a.real / x, a.imag / x};
}

// Follows _Kv_c_quot with the dividend's imaginary terms left out instead of set to zero, so they
// cannot change the sign of a zero result.
KvComplexValue _Kv_rc_quot(double x, KvComplexValue a) noexcept {
    double r = a.real, s = a.imag;
    double absR = std::fabs(r), absS = std::fabs(s);
    KvComplexValue res;
    if (absR >= absS) {
        if (absR == 0.0) {
            errno = EDOM;
            return {0.0, 0.0};
        }
        double t = s / r;
        double d = r + s * t;
        res = {x / d, (-x * t) / d};
    } else if (absS >= absR) {
        double t = r / s;
        double d = r * t + s;
        res = {(t * x) / d, (-x) / d};
    } else {
        res = {NAN, NAN};
    }
    if (std::isnan(res.real) && std::isnan(res.imag) && std::isfinite(x) && (std::isinf(r) || std::isinf(s))) {
        double xb = box(r), yb = box(s);
        res = {(xb * x) * 0.0, (-x * yb) * 0.0};
    }
    return res;
}

// Judges by the result: an infinite part sets ERANGE if errno is clear, and a finite result drops
// an ERANGE left by underflow. Other codes, such as EDOM, stay.
void _KvComplex_AdjustRangeError(double real, double imag) noexcept {
    if (!std::isinf(real) && !std::isinf(imag)) {
        if (errno == ERANGE) errno = 0;
    } else if (errno == 0) {
        errno = ERANGE;
    }
}

KvComplexValue _Kv_c_pow(KvComplexValue a, KvComplexValue b) noexcept {
    KvComplexValue r;
    if (b.real == 0.0 && b.imag == 0.0) return {1.0, 0.0};
    if (a.real == 0.0 && a.imag == 0.0) {
        if (b.imag != 0.0 || b.real < 0.0) errno = EDOM;
        return {0.0, 0.0};
    }
    double v = std::hypot(a.real, a.imag);
    double len = std::pow(v, b.real);
    double at = std::atan2(a.imag, a.real);
    double phase = at * b.real;
    if (b.imag != 0.0) {
        len *= std::exp(-at * b.imag);
        phase += b.imag * std::log(v);
    }
    r = {len * std::cos(phase), len * std::sin(phase)};
    // Drops whatever the math calls left in errno. The early returns above do not reach this, so
    // they keep the caller's errno.
    errno = 0;
    if (std::isfinite(a.real) && std::isfinite(a.imag) && std::isfinite(b.real) && std::isfinite(b.imag))
        _KvComplex_AdjustRangeError(r.real, r.imag);
    return r;
}

double _Kv_c_abs(KvComplexValue a) noexcept {
    int saved = errno;
    if (std::isfinite(a.real) && std::isfinite(a.imag)) {
        double r = std::hypot(a.real, a.imag);
        errno = std::isinf(r) ? ERANGE : saved;
        return r;
    }
    errno = saved;
    // An infinite part wins over a NaN: the magnitude is infinite whatever the other is.
    if (std::isinf(a.real)) return std::fabs(a.real);
    if (std::isinf(a.imag)) return std::fabs(a.imag);
    return NAN;
}

// For n = 6 the first loop squares once, leaving a^2 and n = 3; the second squares to a^4 and
// multiplies, giving a^6. Negative powers are left to the caller, since n <= 0 yields 1.
KvComplexValue _KvComplex_IntPower(KvComplexValue a, Kv_ssize_t n) noexcept {
    if (n <= 0) return {1.0, 0.0};
    // Squaring from the lowest set bit avoids a first multiplication by 1 + 0j, which would
    // disturb signed zeros and infinities.
    while (!(n & 1)) {
        a = _Kv_c_prod(a, a);
        n >>= 1;
    }
    KvComplexValue result = a;
    n >>= 1;
    while (n > 0) {
        a = _Kv_c_prod(a, a);
        if (n & 1) result = _Kv_c_prod(result, a);
        n >>= 1;
    }
    return result;
}

}  // extern "C"

// Kavrel/dtoa.cpp: correctly rounded conversion between decimal text and binary64.
// Text -> double: an exact floating fast path when the digits and the power of ten are
// both exact doubles, otherwise exact big-integer division with round-half-even.
// Double -> digits: exact digit generation on big integers (value = r / s, with the
// half-gaps to the neighbouring doubles as m_minus / s and m_plus / s), stopping at the
// shortest round-tripping string or at the requested digit count.
// Nothing here raises: failures are reported through errno (ERANGE, ENOMEM).

#include "internal/floatobj.h"

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Kavrel.h"

namespace kv {
namespace {

// Enough for every operand used below: at most ~4000 bits in the parser (801 digits over
// 10^1131 with 66 extra quotient bits), ~1200 bits in digit generation.
constexpr int kBigWords = 160;

struct Big {
    int used = 1;  // at least one word; zero is one zero word
    uint32_t w[kBigWords];

    void setSmall(uint64_t v) noexcept {
        w[0] = static_cast<uint32_t>(v);
        w[1] = static_cast<uint32_t>(v >> 32);
        used = w[1] ? 2 : 1;
    }
    bool isZero() const noexcept { return used == 1 && w[0] == 0; }
    void trim() noexcept {
        while (used > 1 && w[used - 1] == 0) used--;
    }
    // this = this * m + a
    void mulAdd(uint32_t m, uint32_t a) noexcept {
        uint64_t carry = a;
        for (int i = 0; i < used; i++) {
            uint64_t t = static_cast<uint64_t>(w[i]) * m + carry;
            w[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        if (carry && used < kBigWords) w[used++] = static_cast<uint32_t>(carry);
        trim();
    }
    void mulPow10(int k) noexcept {
        while (k >= 9) {
            mulAdd(1000000000u, 0);
            k -= 9;
        }
        static const uint32_t p10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
        if (k > 0) mulAdd(p10[k], 0);
    }
    void shiftLeft(int bits) noexcept {
        if (isZero() || bits <= 0) return;
        int words = bits / 32, rem = bits % 32;
        int n = used;
        if (n + words + 1 > kBigWords) return;  // cannot happen for the operands above
        w[n + words] = 0;
        for (int i = n - 1; i >= 0; i--) {
            uint32_t v = w[i];
            if (rem) {
                w[i + words + 1] |= v >> (32 - rem);
                w[i + words] = v << rem;
            } else {
                w[i + words] = v;
            }
        }
        for (int i = 0; i < words; i++) w[i] = 0;
        used = n + words + 1;
        trim();
    }
    int bitLength() const noexcept {
        uint32_t top = w[used - 1];
        if (!top) return 0;
        return (used - 1) * 32 + (32 - __builtin_clz(top));
    }
};

int compare(const Big &a, const Big &b) noexcept {
    if (a.used != b.used) return a.used < b.used ? -1 : 1;
    for (int i = a.used - 1; i >= 0; i--) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
}

// a -= b, requires a >= b
void subtract(Big &a, const Big &b) noexcept {
    int64_t borrow = 0;
    for (int i = 0; i < a.used; i++) {
        int64_t t = static_cast<int64_t>(a.w[i]) - (i < b.used ? b.w[i] : 0) - borrow;
        borrow = t < 0;
        a.w[i] = static_cast<uint32_t>(t + (borrow ? (int64_t(1) << 32) : 0));
    }
    a.trim();
}

// a + b compared with c
int compareSum(const Big &a, const Big &b, const Big &c) noexcept {
    Big t = a;
    uint64_t carry = 0;
    int n = a.used > b.used ? a.used : b.used;
    for (int i = 0; i < n; i++) {
        uint64_t s = static_cast<uint64_t>(i < a.used ? a.w[i] : 0) + (i < b.used ? b.w[i] : 0) + carry;
        t.w[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
    t.used = n;
    if (carry) t.w[t.used++] = static_cast<uint32_t>(carry);
    return compare(t, c);
}

// One decimal digit of r / s (r < 10 s), leaving the remainder in r.
int quotientDigit(Big &r, const Big &s) noexcept {
    int d = 0;
    // Estimate from the top words, then correct; at most a few subtractions.
    while (compare(r, s) >= 0) {
        subtract(r, s);
        d++;
    }
    return d;
}

// ---------------------------------------------------------------- text -> double

const double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr int kKeepDigits = 800;  // beyond every digit an exact tie between doubles can have

// value = num / den * 2^bexp rounded to the nearest double, ties to even; sticky tells
// that the true value is slightly above num / den. Sets ERANGE on overflow.
double roundQuotient(Big &num, Big &den, bool sticky) noexcept {
    // Scale so that the quotient has 65 or 66 bits.
    int shift = 66 - (num.bitLength() - den.bitLength());
    if (shift > 0) {
        num.shiftLeft(shift);
    } else if (shift < 0) {
        den.shiftLeft(-shift);
    }
    // Restoring division, one quotient bit at a time.
    unsigned __int128 q = 0;
    int qbits = num.bitLength() - den.bitLength() + 1;
    for (int i = qbits; i >= 0; i--) {
        Big t = den;
        t.shiftLeft(i);
        if (compare(num, t) >= 0) {
            subtract(num, t);
            q |= static_cast<unsigned __int128>(1) << i;
        }
    }
    if (!num.isZero()) sticky = true;
    int len = 0;
    for (unsigned __int128 t = q; t; t >>= 1) len++;
    int exp2 = -shift;  // value = q * 2^exp2
    int top = exp2 + len - 1;
    if (top > 1023) {
        errno = ERANGE;
        return HUGE_VAL;
    }
    int keep = 53;
    if (top < -1022) keep = 53 - (-1022 - top);
    if (keep < 0) return 0.0;
    int drop = len - keep;
    uint64_t mant = static_cast<uint64_t>(q >> drop);
    bool half = drop > 0 && ((q >> (drop - 1)) & 1);
    bool below = drop > 1 && (q & ((static_cast<unsigned __int128>(1) << (drop - 1)) - 1)) != 0;
    if (half && (below || sticky || (mant & 1))) mant++;
    double r = std::ldexp(static_cast<double>(mant), exp2 + drop);
    if (std::isinf(r)) errno = ERANGE;
    return r;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" double _KvDtoa_StringToDouble(const char *s00, char **end) noexcept {
    const char *s = s00;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    const char *digitsStart = s;
    // Collect significant digits: skip leading zeros, remember where the point was.
    const char *firstSig = nullptr;
    int64_t nDigitsBeforePoint = 0, nAfterPoint = 0, leadingZerosAfterPoint = 0;
    bool sawDigit = false, sawPoint = false, sigStarted = false;
    int64_t nsig = 0;  // significant digits, counted from the first non-zero one
    int64_t sigAfterPoint = 0;
    for (;; s++) {
        char c = *s;
        if (c >= '0' && c <= '9') {
            sawDigit = true;
            if (sawPoint) nAfterPoint++;
            else nDigitsBeforePoint++;
            if (!sigStarted && c == '0') {
                if (sawPoint) leadingZerosAfterPoint++;
                continue;
            }
            if (!sigStarted) {
                sigStarted = true;
                firstSig = s;
            }
            nsig++;
            if (sawPoint) sigAfterPoint++;
        } else if (c == '.' && !sawPoint) {
            sawPoint = true;
        } else {
            break;
        }
    }
    if (!sawDigit || nsig > 1000000000 || nAfterPoint > 1000000000) {
        if (end) *end = const_cast<char *>(s00);
        return 0.0;
    }
    (void)digitsStart;
    // Exponent.
    int64_t exp10 = 0;
    if (*s == 'e' || *s == 'E') {
        const char *e = s + 1;
        bool eneg = false;
        if (*e == '+' || *e == '-') eneg = *e++ == '-';
        if (*e >= '0' && *e <= '9') {
            while (*e == '0') e++;
            const char *estart = e;
            int64_t v = 0;
            while (*e >= '0' && *e <= '9') {
                if (v <= 1100000000) v = v * 10 + (*e - '0');
                e++;
            }
            if (e - estart > 9 || v > 1100000000) v = 1100000000;
            exp10 = eneg ? -v : v;
            s = e;
        }
    }
    if (end) *end = const_cast<char *>(s);
    if (nsig == 0) return negative ? -0.0 : 0.0;

    // Gather the significant digits (skipping the point) into a compact buffer.
    char buf[kKeepDigits + 2];
    int nd = 0;
    bool truncatedNonZero = false;
    int64_t taken = 0;
    for (const char *p = firstSig; taken < nsig; p++) {
        if (*p == '.') continue;
        taken++;
        if (nd < kKeepDigits) {
            buf[nd++] = *p;
        } else if (*p != '0') {
            truncatedNonZero = true;
        }
    }
    // Decimal exponent of the last kept digit.
    int64_t intDigits = sigAfterPoint == nsig ? -leadingZerosAfterPoint : nsig - sigAfterPoint;
    // value = 0.D * 10^(intDigits + exp10); with D as an integer of all nsig digits:
    int64_t e = intDigits + exp10 - nsig;
    e += nsig - nd;  // digits dropped beyond the kept ones
    while (nd > 1 && buf[nd - 1] == '0') {
        nd--;
        e++;
    }
    double sign = negative ? -1.0 : 1.0;
    int64_t pos = e + nd;  // value in [10^(pos-1), 10^pos)
    if (pos > 310) {
        errno = ERANGE;
        return sign * HUGE_VAL;
    }
    if (pos < -324) return sign * 0.0;

    if (nd <= 15 && !truncatedNonZero && std::fegetround() == FE_TONEAREST) {
        double v = 0;
        for (int i = 0; i < nd; i++) v = v * 10 + (buf[i] - '0');
        if (e == 0) return sign * v;
        if (e > 0 && e <= 22) return sign * v * kExactPow10[e];
        if (e > 22 && e <= 37 - nd) return sign * (v * kExactPow10[15 - nd]) * kExactPow10[e - 15 + nd];
        if (e < 0 && e >= -22) return sign * v / kExactPow10[-e];
    }

    Big num, den;
    num.setSmall(0);
    for (int i = 0; i < nd; i++) num.mulAdd(10, static_cast<uint32_t>(buf[i] - '0'));
    den.setSmall(1);
    if (e >= 0) num.mulPow10(static_cast<int>(e));
    else den.mulPow10(static_cast<int>(-e));
    double r = roundQuotient(num, den, truncatedNonZero);
    return sign * r;
}

namespace kv {
namespace {

// Digit strings carry a small header so that a string from this engine is recognised
// when freed.
constexpr uint32_t kDigitsMagic = 0x6b76646fu;

char *allocDigits(size_t len) noexcept {
    char *block = static_cast<char *>(KvMem_Malloc(len + 1 + 8));
    if (!block) return nullptr;
    std::memcpy(block, &kDigitsMagic, 4);
    return block + 8;
}

char *constDigits(const char *text, int *decpt, int value, char **end) noexcept {
    size_t n = std::strlen(text);
    char *r = allocDigits(n);
    if (!r) return nullptr;
    std::memcpy(r, text, n + 1);
    *decpt = value;
    if (end) *end = r + n;
    return r;
}

// Carries one into the digit string buf[0..n); returns the new length (and bumps the
// position when the carry runs out of the first digit).
int roundUp(char *buf, int n, int *decpt) noexcept {
    int i = n - 1;
    while (i >= 0 && buf[i] == '9') i--;
    if (i < 0) {
        buf[0] = '1';
        (*decpt)++;
        return 1;
    }
    buf[i]++;
    return i + 1;
}

}  // namespace
}  // namespace kv

extern "C" char *_KvDtoa_DoubleToDigits(double d, int mode, int n, int *decpt, int *sign, char **end) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    *sign = static_cast<int>(bits >> 63);
    if (std::isinf(d)) return constDigits("Infinity", decpt, 9999, end);
    if (std::isnan(d)) return constDigits("NaN", decpt, 9999, end);
    if (d == 0) return constDigits("0", decpt, 1, end);
    if (mode < 0 || mode > 9) mode = 0;
    if (mode >= 6) mode -= 4;
    if (n > 2147482623) n = 2147482623;
    if (n < -2147482623) n = -2147482623;
    bool shortest = mode == 0 || mode == 1 || mode == 4 || mode == 5;
    bool fixed = mode >= 2;
    bool places = mode == 3 || mode == 5;

    int bexp = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t f = bits & ((uint64_t(1) << 52) - 1);
    int e2;
    if (bexp == 0) {
        e2 = -1074;
    } else {
        f |= uint64_t(1) << 52;
        e2 = bexp - 1075;
    }
    bool even = (f & 1) == 0;
    bool acceptBounds = even && mode != 1;
    bool unequalGaps = f == (uint64_t(1) << 52) && bexp > 1;

    // Integers below 10^15 in the shortest modes: their digits are exact.
    double ad = std::fabs(d);
    if (mode == 0 && ad < 1e15 && std::floor(ad) == ad) {
        char tmp[24];
        uint64_t v = static_cast<uint64_t>(ad);
        int len = 0;
        while (v) {
            tmp[len++] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        int p = len;
        char *r = allocDigits(static_cast<size_t>(len));
        if (!r) return nullptr;
        for (int i = 0; i < len; i++) r[i] = tmp[len - 1 - i];
        while (len > 1 && r[len - 1] == '0') len--;
        r[len] = '\0';
        *decpt = p;
        if (end) *end = r + len;
        return r;
    }

    Big r, s, mPlus, mMinus;
    r.setSmall(f);
    s.setSmall(1);
    mPlus.setSmall(1);
    mMinus.setSmall(1);
    int gapShift = unequalGaps ? 2 : 1;
    if (e2 >= 0) {
        r.shiftLeft(e2 + gapShift);
        s.shiftLeft(gapShift);
        mPlus.shiftLeft(e2 + (unequalGaps ? 1 : 0));
        mMinus.shiftLeft(e2);
    } else {
        r.shiftLeft(gapShift);
        s.shiftLeft(-e2 + gapShift);
        if (unequalGaps) mPlus.shiftLeft(1);
    }
    // Estimate k = floor(log10(d)).
    int fe;
    double m = std::frexp(ad, &fe);  // ad = m * 2^fe, m in [0.5, 1)
    int k = static_cast<int>(std::floor((m * 2 - 1.5) * 0.289529654602168 + 0.1760912590558 +
                                        (fe - 1) * 0.301029995663981));
    // Scale so that r / s = d / 10^(k + 1).
    int p = k + 1;
    if (p >= 0) {
        s.mulPow10(p);
    } else {
        r.mulPow10(-p);
        mPlus.mulPow10(-p);
        mMinus.mulPow10(-p);
    }
    // Fix the estimate: want 0.1 <= r / s < 1.
    while (compare(r, s) >= 0) {
        s.mulAdd(10, 0);
        p++;
    }
    for (;;) {
        Big t = r;
        t.mulAdd(10, 0);
        if (compare(t, s) >= 0) break;
        r = t;
        mPlus.mulAdd(10, 0);
        mMinus.mulAdd(10, 0);
        p--;
    }

    int64_t want = 0;
    if (fixed) {
        want = places ? static_cast<int64_t>(p) + n : (n < 1 ? 1 : n);
        if (want <= 0) {
            // Nothing before the rounding place: zero, or a single 1 one place up.
            int c = 1;
            if (want == 0) {
                Big t = r;
                t.shiftLeft(1);
                c = compare(t, s);
            }
            if (want == 0 && c > 0) {
                char *res = allocDigits(1);
                if (!res) return nullptr;
                res[0] = '1';
                res[1] = '\0';
                *decpt = p + 1;
                if (end) *end = res + 1;
                return res;
            }
            char *res = allocDigits(0);
            if (!res) return nullptr;
            res[0] = '\0';
            *decpt = places ? -n : p;
            if (end) *end = res;
            return res;
        }
    }
    // A binary64 value has at most 767 significant decimal digits; the rest are zeros.
    constexpr int kMaxDigits = 800;
    char buf[kMaxDigits + 2];
    int len = 0;
    bool done = false;
    while (!done) {
        r.mulAdd(10, 0);
        mPlus.mulAdd(10, 0);
        mMinus.mulAdd(10, 0);
        int digit = quotientDigit(r, s);
        if (shortest) {
            int cl = compare(r, mMinus);
            bool low = acceptBounds ? cl <= 0 : cl < 0;
            int ch = compareSum(r, mPlus, s);
            bool high = acceptBounds ? ch >= 0 : ch > 0;
            if (low || high) {
                bool up;
                if (low && high) {
                    Big t = r;
                    t.shiftLeft(1);
                    int c = compare(t, s);
                    up = c > 0 || (c == 0 && (digit & 1));
                } else {
                    up = high;
                }
                buf[len++] = static_cast<char>('0' + digit);
                if (up) len = roundUp(buf, len, &p);
                done = true;
                break;
            }
        }
        buf[len++] = static_cast<char>('0' + digit);
        if (r.isZero()) break;
        if ((fixed && len >= want) || len >= kMaxDigits) {
            Big t = r;
            t.shiftLeft(1);
            int c = compare(t, s);
            if (c > 0 || (c == 0 && (digit & 1))) len = roundUp(buf, len, &p);
            break;
        }
    }
    while (len > 1 && buf[len - 1] == '0') len--;
    char *res = allocDigits(static_cast<size_t>(len));
    if (!res) return nullptr;
    std::memcpy(res, buf, static_cast<size_t>(len));
    res[len] = '\0';
    *decpt = p;
    if (end) *end = res + len;
    return res;
}

extern "C" void _KvDtoa_FreeDigits(char *digits) noexcept {
    if (!digits) return;
    KvMem_Free(digits - 8);
}

extern "C" void _KvDtoa_ReleaseCaches(KvInterpreterState *) noexcept {
    // The engine keeps no per-interpreter memory between calls.
}

// Objects/long_div.cpp: int division (truncating core, floor family, correctly
// rounded true division), power with and without a modulus, modular inverses, the
// greatest common divisor and rounded division.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Kavrel.h"
#include "internal/long.h"

namespace kv {
namespace {

inline digit *digits(KvLongObject *v) noexcept { return v->long_value.ob_digit; }
inline KvObject *finish(KvLongObject *v) noexcept {
    return v ? _KvLong_CanonicalSmall(_KvLong_TrimZeroDigits(v)) : nullptr;
}

// 5 gives 3. Zero is tested apart because __builtin_clz(0) is undefined.
int bitLength(digit d) noexcept { return d ? 32 - __builtin_clz(d) : 0; }

KvObject *zeroDivision() noexcept {
    KvErr_SetString(KvExc_ZeroDivisionError, "division by zero");
    return nullptr;
}

// A subclass instance is copied so that results are plain ints; an exact int is shared with a new
// reference. Callers must therefore not write into the result unless they hold the sole reference.
KvObject *exactCopy(KvLongObject *a) noexcept {
    if (KV_IS_TYPE(a, &KvLong_Type)) return Kv_NEWREF(a);
    return _KvLong_Copy(a);
}

// Goes from the low digit up and returns the bits pushed out of the top digit, which the caller
// stores as an extra digit unless they are known to be 0.
digit shiftLeft(digit *z, const digit *a, Kv_ssize_t m, int d) noexcept {
    digit carry = 0;
    for (Kv_ssize_t i = 0; i < m; ++i) {
        twodigits acc = (static_cast<twodigits>(a[i]) << d) | carry;
        z[i] = static_cast<digit>(acc & kDigitMask);
        carry = static_cast<digit>(acc >> kDigitBits);
    }
    return carry;
}

// Goes from the top digit down and returns the low d bits that fell out; trueDivideImpl takes a
// nonzero return as a sign of an inexact result.
digit shiftRight(digit *z, const digit *a, Kv_ssize_t m, int d) noexcept {
    digit carry = 0;
    digit mask = (static_cast<digit>(1) << d) - 1;
    for (Kv_ssize_t i = m; i-- > 0;) {
        twodigits acc = (static_cast<twodigits>(carry) << kDigitBits) | a[i];
        carry = static_cast<digit>(acc & mask);
        z[i] = static_cast<digit>(acc >> d);
    }
    return carry;
}

// rem stays below n, so (rem * 2^30 + a[i]) / n fits one digit. a[i] is read before z[i] is
// written, so z may be a itself, as in trueDivideImpl. n must not be 0.
digit divSingle(digit *z, const digit *a, Kv_ssize_t m, digit n) noexcept {
    twodigits rem = 0;
    for (Kv_ssize_t i = m; i-- > 0;) {
        rem = (rem << kDigitBits) | a[i];
        digit hi = static_cast<digit>(rem / n);
        z[i] = hi;
        rem -= static_cast<twodigits>(hi) * n;
    }
    return static_cast<digit>(rem);
}

// Magnitude division for divisors of two or more digits (Algorithm D); quotient
// returned, remainder in *prem, both positive.
KvLongObject *divRemLarge(KvLongObject *v1, KvLongObject *w1, KvLongObject **prem) noexcept {
    // Needs at least two digits in w1 and no fewer digits in v1 than in w1. Both are copied
    // because the work scales w and overwrites v. On failure the result is null and the caller has
    // nothing to release.
    Kv_ssize_t sizeV = longDigitCount(v1), sizeW = longDigitCount(w1);
    KvLongObject *v = _KvLong_New(sizeV + 1);
    if (!v) return nullptr;
    KvLongObject *w = _KvLong_New(sizeW);
    if (!w) {
        Kv_DECREF(v);
        return nullptr;
    }
    // Scales both operands by 2^d so that the top digit of w is at least 2^29. The quotient stays
    // the same, and the digit estimates below are at most 2 too high; with a small top digit they
    // could be far off.
    int d = kDigitBits - bitLength(digits(w1)[sizeW - 1]);
    shiftLeft(digits(w), digits(w1), sizeW, d);
    digit carry = shiftLeft(digits(v), digits(v1), sizeV, d);
    // Keeps the top digit of v below that of w, with an extra zero digit if need be, so that k
    // quotient digits are enough. k can be 0 when both have equal length and v is the smaller.
    if (carry != 0 || digits(v)[sizeV - 1] >= digits(w)[sizeW - 1]) {
        digits(v)[sizeV] = carry;
        ++sizeV;
    }
    Kv_ssize_t k = sizeV - sizeW;
    KvLongObject *a = _KvLong_New(k);
    if (!a) {
        Kv_DECREF(w);
        Kv_DECREF(v);
        return nullptr;
    }
    digit *v0 = digits(v), *w0 = digits(w), *ak = digits(a) + k;
    digit wm1 = w0[sizeW - 1], wm2 = w0[sizeW - 2];
    for (digit *vk = v0 + k; vk-- > v0;) {
        // Polled once per quotient digit so that a huge division can be interrupted.
        if (KvErr_CheckSignals() < 0) {
            Kv_DECREF(a);
            Kv_DECREF(w);
            Kv_DECREF(v);
            *prem = nullptr;
            return nullptr;
        }
        digit vtop = vk[sizeW];
        twodigits vv = (static_cast<twodigits>(vtop) << kDigitBits) | vk[sizeW - 1];
        // Estimates from the top two digits of the window, then lowers q while the second digit of
        // w shows it to be too high. Once r reaches kDigitBase that test can no longer succeed.
        // Afterwards q is right or 1 too high.
        digit q = static_cast<digit>(vv / wm1);
        digit r = static_cast<digit>(vv - static_cast<twodigits>(wm1) * q);
        while (static_cast<twodigits>(wm2) * q > ((static_cast<twodigits>(r) << kDigitBits) | vk[sizeW - 2])) {
            --q;
            r += wm1;
            if (r >= kDigitBase) break;
        }
        // Subtract q * w from the window, with a signed carry.
        stwodigits zhi = 0;
        for (Kv_ssize_t i = 0; i < sizeW; ++i) {
            // z may be negative: the mask keeps it modulo 2^30 and the shift passes the borrow up
            // in zhi.
            stwodigits z = static_cast<stwodigits>(vk[i]) + zhi - static_cast<stwodigits>(q) * static_cast<stwodigits>(w0[i]);
            vk[i] = static_cast<digit>(z) & kDigitMask;
            zhi = z >> kDigitBits;  // arithmetic shift
        }
        // A borrow beyond the top digit means q was 1 too high, so w is added back once. The carry
        // out of that addition cancels the borrow and is dropped.
        if (static_cast<stwodigits>(vtop) + zhi < 0) {
            digit c = 0;
            for (Kv_ssize_t i = 0; i < sizeW; ++i) {
                c += vk[i] + w0[i];
                vk[i] = c & kDigitMask;
                c >>= kDigitBits;
            }
            --q;
        }
        *--ak = q;
    }
    // The low sizeW digits of v now hold the remainder times 2^d. w has done its work and serves
    // as the buffer for scaling it back.
    shiftRight(w0, v0, sizeW, d);
    Kv_DECREF(v);
    *prem = _KvLong_TrimZeroDigits(w);
    return _KvLong_TrimZeroDigits(a);
}

// Truncating division: q toward zero, r with the sign of a. Either output may be null.
int divRem(KvLongObject *a, KvLongObject *b, KvObject **pdiv, KvObject **prem) noexcept {
    Kv_ssize_t sizeA = longDigitCount(a), sizeB = longDigitCount(b);
    if (sizeB == 0) {
        zeroDivision();
        return -1;
    }
    // Length or top digit alone shows |a| < |b|: quotient 0, remainder a. Equal top digits go on
    // to the full division, which copes with a smaller a.
    if (sizeA < sizeB || (sizeA == sizeB && digits(a)[sizeA - 1] < digits(b)[sizeB - 1])) {
        if (prem) {
            *prem = exactCopy(a);
            if (!*prem) return -1;
        }
        if (pdiv) *pdiv = smallInt(0);
        return 0;
    }
    KvLongObject *z, *rem;
    if (sizeB == 1) {
        z = _KvLong_New(sizeA);
        if (!z) return -1;
        digit r = divSingle(digits(z), digits(a), sizeA, digits(b)[0]);
        rem = asLong(KvLong_FromLong(static_cast<Kv_long>(r)));
        if (!rem) {
            Kv_DECREF(z);
            return -1;
        }
        _KvLong_TrimZeroDigits(z);
    } else {
        z = divRemLarge(a, b, &rem);
        if (!z) return -1;
    }
    // The quotient is negative when the signs differ; the remainder takes a's sign.
    if (longIsNegative(a) != longIsNegative(b) && !longIsZero(z)) longFlipSign(z);
    if (longIsNegative(a) && !longIsZero(rem)) {
        // A one-digit remainder comes from KvLong_FromLong and may be a shared object, whose sign
        // must not be flipped in place; then a negated int replaces it.
        if (KV_REFCNT(rem) == 1 && !(rem->long_value.lv_tag & 4)) {
            longFlipSign(rem);
        } else {
            KvObject *n = _KvLong_NegativeOf(rem);
            Kv_DECREF(rem);
            if (!n) {
                Kv_DECREF(z);
                return -1;
            }
            rem = asLong(n);
        }
    }
    if (pdiv) *pdiv = finish(z);
    else Kv_DECREF(z);
    if (prem) *prem = finish(rem);
    else Kv_DECREF(rem);
    return 0;
}

// Hands back a quotient and remainder computed in a machine word. Either output may be null.
int wordDivmodResult(int64_t q, int64_t r, KvObject **pdiv, KvObject **pmod) noexcept {
    if (pdiv) {
        *pdiv = _KvLong_FromWideSigned(q);
        if (!*pdiv) return -1;
    }
    if (pmod) {
        *pmod = _KvLong_FromWideSigned(r);
        if (!*pmod) {
            // On -1 the caller owns neither result.
            if (pdiv) Kv_CLEAR(*pdiv);
            return -1;
        }
    }
    return 0;
}

// Floor division: the remainder takes the sign of b. Either output may be null.
int floorDivmod(KvLongObject *a, KvLongObject *b, KvObject **pdiv, KvObject **pmod) noexcept {
    if (longDigitCount(a) == 1 && longDigitCount(b) == 1) {
        stwodigits left = digits(a)[0], right = digits(b)[0];
        stwodigits q, r;
        // Works on magnitudes and rounds down when the signs differ. For -7 by 2, q = -(6 / 2) - 1
        // = -4 and r = 2 - 6 % 2 - 1 = 1. Using left - 1 keeps exact cases right: -6 by 2 gives
        // -(5 / 2) - 1 = -3 and 0.
        if (longIsNegative(a) == longIsNegative(b)) {
            q = left / right;
            r = left % right;
        } else {
            q = -((left - 1) / right) - 1;
            r = right - (left - 1) % right - 1;
        }
        if (longIsNegative(b)) r = -r;
        return wordDivmodResult(q, r, pdiv, pmod);
    }
    // Operands below 2^62 (a nonzero divisor) divide in a machine word.
    if (int64_t x, y; longDigitCount(b) != 0 && longAsSmallWide(a, &x) && longAsSmallWide(b, &y)) {
        // C++ rounds toward zero, so a remainder whose sign differs from y is moved by one y:
        // -2^30 by 3 gives -357913941 and -1, corrected to -357913942 and 2. A zero divisor goes
        // on to divRem, which raises the error.
        int64_t q = x / y, r = x % y;
        if (r != 0 && ((r ^ y) < 0)) {
            r += y;
            --q;
        }
        return wordDivmodResult(q, r, pdiv, pmod);
    }
    KvObject *div = nullptr, *mod = nullptr;
    // The remainder is requested even without pmod, because its sign decides whether the quotient
    // has to be lowered.
    if (divRem(a, b, pdiv ? &div : nullptr, &mod) < 0) return -1;
    // Adding b to the remainder and taking 1 from the quotient keeps div * b + mod equal to a.
    if (!longIsZero(asLong(mod)) && longIsNegative(asLong(mod)) != longIsNegative(b)) {
        KvObject *m2 = _KvLong_Sum(asLong(mod), b);
        Kv_DECREF(mod);
        mod = m2;
        if (!mod) {
            Kv_XDECREF(div);
            return -1;
        }
        if (div) {
            KvObject *d2 = _KvLong_Difference(asLong(div), asLong(smallInt(1)));
            Kv_DECREF(div);
            div = d2;
            if (!div) {
                Kv_DECREF(mod);
                return -1;
            }
        }
    }
    if (pdiv) *pdiv = div;
    if (pmod) *pmod = mod;
    else Kv_DECREF(mod);
    return 0;
}

// ---- greatest common divisor ----

KvObject *wordGcd(int64_t x, int64_t y) noexcept {
    // Negating as unsigned also works for the lowest int64_t, whose magnitude has no signed form.
    // In the loop gcd(x, 0) ends as |x| and gcd(0, 0) as 0.
    uint64_t u = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    uint64_t v = y < 0 ? 0 - static_cast<uint64_t>(y) : static_cast<uint64_t>(y);
    while (v != 0) {
        uint64_t t = u % v;
        u = v;
        v = t;
    }
    return KvLong_FromUnsignedLongLong(u);
}

// One Euclidean step on the owned pair: (a, b) becomes (b, a mod b).
int euclidStep(KvObject **a, KvObject **b) noexcept {
    // On failure the pair is unchanged and still belongs to the caller. *b must not be zero.
    KvObject *r;
    if (floorDivmod(asLong(*a), asLong(*b), nullptr, &r) < 0) return -1;
    Kv_DECREF(*a);
    *a = *b;
    *b = r;
    return 0;
}

// The top 60 bits of a digit array taken at the positions of another's top three digits.
uint64_t leadingBits(const KvLongObject *v, Kv_ssize_t top, int k) noexcept {
    // Digits past the end count as 0, since v may be shorter than the number that gave top and k.
    // The k bits of that number's top digit, 30 from the next and 30 - k from the third make 60.
    // Reading both operands at the same positions keeps them comparable.
    auto at = [&](Kv_ssize_t i) -> uint64_t {
        return i < longDigitCount(v) ? v->long_value.ob_digit[i] : 0;
    };
    return (at(top) << (2 * kDigitBits - k)) | (at(top - 1) << (kDigitBits - k)) | (at(top - 2) >> k);
}

// A digit array to write a step's result into: the operand itself when nothing else holds it,
// else a new int of n digits.
KvLongObject *resultRoom(KvObject *v, Kv_ssize_t n) noexcept {
    // The sole reference is required because the digits are overwritten; an int that its caller
    // still holds has more and stays unchanged.
    if (Kv_REFCNT(v) == 1 && KV_IS_TYPE(v, &KvLong_Type) && longDigitCount(asLong(v)) >= n) return asLong(v);
    return _KvLong_New(n);
}

// Several Euclidean steps at once for a >= b > 0 with a of three digits or more: the quotients
// are found on the leading 60 bits, and the full operands are rewritten once with the cofactors
// they add up to. Falls back to one exact step when the leading bits settle no quotient.
int lehmerStep(KvObject **pa, KvObject **pb) noexcept {
    KvLongObject *a = asLong(*pa), *b = asLong(*pb);
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    int k = bitLength(digits(a)[na - 1]);
    int64_t x = static_cast<int64_t>(leadingBits(a, na - 1, k));
    int64_t y = static_cast<int64_t>(leadingBits(b, na - 1, k));
    // b is so much smaller than a that it has no bits in the leading part, so the full division is
    // needed. This also keeps the first divisor y - C from being 0.
    if (y == 0) return euclidStep(pa, pb);
    // The cofactors stay below the 60-bit leading parts; the products are taken wide.
    __int128 A = 1, B = 0, C = 0, D = 1;
    int steps = 0;
    for (;;) {
        // x and y lack the low bits of a and b, so a quotient found on them could be off.
        // Comparing t with u, the cofactor bound, accepts q only when the cut-off bits cannot
        // change it.
        __int128 q = (x + A - 1) / (y - C);
        __int128 t = x - q * y;
        __int128 u = B + q * D;
        if (t < u) break;
        steps++;
        x = y;
        y = static_cast<int64_t>(t);
        __int128 nextD = A + q * C;
        A = D;
        B = C;
        C = u;
        D = nextD;
        // With t == u the next y - C would be 0, so the loop stops before dividing by it.
        if (t == u) break;
    }
    if (steps == 0) return euclidStep(pa, pb);
    // The loop keeps cofactors non-negative although their true signs alternate from step to step;
    // an odd count is rewritten to suit the sums below. One step with quotient q leaves A, B, C, D
    // = 1, 0, q, 1, which becomes 0, -1, -1, -q: the new a is b and the new b is a - q * b.
    if (steps & 1) {
        __int128 oldA = A, oldC = C;
        A = -B;
        B = -oldA;
        C = -D;
        D = -oldC;
    }
    // Both results are later remainders of the sequence, so neither is above b: nb digits hold them.
    KvLongObject *za = resultRoom(*pa, nb);
    if (!za) return -1;
    KvLongObject *zb = resultRoom(*pb, nb);
    if (!zb) {
        if (za != a) Kv_DECREF(za);
        return -1;
    }
    __int128 carryA = 0, carryB = 0;
    for (Kv_ssize_t i = 0; i < nb; ++i) {
        // Both digits are read before either is written, so za may be a and zb may be b. Digits of
        // a above nb are not needed, because the sums are right modulo 2^(30 * nb) and the results
        // fit in that.
        __int128 ai = digits(a)[i], bi = digits(b)[i];
        carryA += A * ai - B * bi;
        carryB += D * bi - C * ai;
        digits(za)[i] = static_cast<digit>(static_cast<uint64_t>(carryA) & kDigitMask);
        digits(zb)[i] = static_cast<digit>(static_cast<uint64_t>(carryB) & kDigitMask);
        carryA >>= kDigitBits;
        carryB >>= kDigitBits;
    }
    longSetSignAndSize(za, 1, nb);
    longSetSignAndSize(zb, 1, nb);
    // The old operands are released only now, since the loop above still reads them.
    if (za != a) Kv_SETREF(*pa, reinterpret_cast<KvObject *>(za));
    if (zb != b) Kv_SETREF(*pb, reinterpret_cast<KvObject *>(zb));
    *pa = reinterpret_cast<KvObject *>(_KvLong_TrimZeroDigits(asLong(*pa)));
    *pb = reinterpret_cast<KvObject *>(_KvLong_TrimZeroDigits(asLong(*pb)));
    return 0;
}

}  // namespace

// Contains a return, so it leaves the calling function; past it both operands can go through
// asLong.
#define KV_CHECK_BINOP(a, b) \
    if (!KvLong_Check(a) || !KvLong_Check(b)) Kv_RETURN_NOTIMPLEMENTED

KvObject *longFloorDiv(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    KvObject *q;
    if (floorDivmod(asLong(a), asLong(b), &q, nullptr) < 0) return nullptr;
    return q;
}

KvObject *longMod(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    KvObject *r;
    if (floorDivmod(asLong(a), asLong(b), nullptr, &r) < 0) return nullptr;
    return r;
}

KvObject *longDivmod(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    KvObject *q, *r;
    if (floorDivmod(asLong(a), asLong(b), &q, &r) < 0) return nullptr;
    return _KvTuple_FromPairSteal(q, r);
}

// Exact double of a magnitude below 2^53.
double smallMagnitude(KvLongObject *v) noexcept {
    Kv_ssize_t n = longDigitCount(v);
    double x = 0;
    // Partial sums are integers below 2^53 and therefore exact. The sign is ignored.
    for (Kv_ssize_t i = n; i-- > 0;) x = x * static_cast<double>(kDigitBase) + digits(v)[i];
    return x;
}

bool below2to53(KvLongObject *v) noexcept {
    Kv_ssize_t n = longDigitCount(v);
    // 30 bits from the low digit and at most 23 from the upper one make 53.
    return n <= 1 || (n == 2 && (digits(v)[1] >> 23) == 0);
}

namespace {

KvObject *trueDivideImpl(KvObject *aobj, KvObject *bobj) noexcept {
    KvLongObject *a = asLong(aobj), *b = asLong(bobj);
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    bool negate = longIsNegative(a) != longIsNegative(b);
    if (nb == 0) return zeroDivision();
    // The sign comes from both operands, so 0 / -5 gives -0.0.
    if (na == 0) return KvFloat_FromDouble(negate ? -0.0 : 0.0);
    if (below2to53(a) && below2to53(b)) {
        // Both operands are exact doubles, so one floating division is already correctly rounded.
        double r = smallMagnitude(a) / smallMagnitude(b);
        return KvFloat_FromDouble(negate ? -r : r);
    }
    Kv_ssize_t sizeDiff = na - nb;
    if (sizeDiff > kMaxLongDigits - 1) goto overflow;
    if (sizeDiff < -(kMaxLongDigits - 1)) return KvFloat_FromDouble(negate ? -0.0 : 0.0);
    {
        // The quotient lies between 2^(diff - 1) and 2^(diff + 1). Above 1024 it is too large for
        // a double; below -1075 it is under half the smallest subnormal and rounds to zero.
        int64_t diff = static_cast<int64_t>(sizeDiff) * kDigitBits + bitLength(digits(a)[na - 1]) -
                       bitLength(digits(b)[nb - 1]);
        if (diff > 1024) goto overflow;
        if (diff < -1075) return KvFloat_FromDouble(negate ? -0.0 : 0.0);
        // For normal results this leaves a quotient of 55 or 56 bits, 53 to keep and 2 or 3 for
        // rounding. 2^60 / 3 has diff = 59 and shift = 4, and 2^56 / 3 has 55 bits. The bound of
        // -1021 leaves fewer bits for subnormal results, which hold less precision.
        int64_t shift = std::max<int64_t>(diff, -1021) - 55;
        bool inexact = false;
        KvLongObject *x;
        if (shift <= 0) {
            Kv_ssize_t shiftDigits = static_cast<Kv_ssize_t>(-shift / kDigitBits);
            if (na >= kMaxLongDigits - 1 - shiftDigits) {
                KvErr_SetString(KvExc_OverflowError, "intermediate overflow during division");
                return nullptr;
            }
            x = _KvLong_New(na + shiftDigits + 1);
            if (!x) return nullptr;
            std::memset(digits(x), 0, static_cast<size_t>(shiftDigits) * sizeof(digit));
            digit rem = shiftLeft(digits(x) + shiftDigits, digits(a), na, static_cast<int>(-shift % kDigitBits));
            digits(x)[na + shiftDigits] = rem;
        } else {
            Kv_ssize_t shiftDigits = static_cast<Kv_ssize_t>(shift / kDigitBits);
            Kv_ssize_t xsize = na - shiftDigits;
            x = _KvLong_New(xsize);
            if (!x) return nullptr;
            digit rem = shiftRight(digits(x), digits(a) + shiftDigits, xsize, static_cast<int>(shift % kDigitBits));
            // Dropped nonzero bits must be remembered, or a value just above a tie would be
            // rounded as the tie.
            if (rem) inexact = true;
            for (Kv_ssize_t i = 0; i < shiftDigits && !inexact; ++i) inexact = digits(a)[i] != 0;
        }
        _KvLong_TrimZeroDigits(x);
        Kv_ssize_t xsize = longDigitCount(x);
        if (nb == 1) {
            digit rem = divSingle(digits(x), digits(x), xsize, digits(b)[0]);
            if (rem) inexact = true;
            _KvLong_TrimZeroDigits(x);
        } else {
            KvLongObject *rem;
            KvLongObject *q = divRemLarge(x, b, &rem);
            Kv_DECREF(x);
            if (!q) return nullptr;
            if (!longIsZero(rem)) inexact = true;
            Kv_DECREF(rem);
            x = q;
        }
        xsize = longDigitCount(x);
        // x has a top digit here: with diff at least -1075, the shift chosen above keeps the
        // quotient at 1 or more.
        int64_t xbits = (xsize - 1) * kDigitBits + bitLength(digits(x)[xsize - 1]);
        // The number of low bits to drop. For subnormal results the second term takes over, so
        // that the cut is made here and ldexp does not round a second time.
        int64_t extra = std::max<int64_t>(xbits, -1021 - shift) - 53;
        // Round half to even on the low digit; every bit below extra lies in digit 0.
        digit half = static_cast<digit>(1) << (extra - 1);
        // Inexactness is folded into bit 0, which lies below the half bit. With extra = 2, half is
        // 2 and 3 * half - 1 is 5: low bits 011 and 110 round up, while 010 is a tie whose kept
        // bit is even and rounds down.
        digit low = digits(x)[0] | (inexact ? 1 : 0);
        if ((low & half) && (low & (3 * half - 1))) digits(x)[0] += half;
        // A digit rounded up to 2^30 needs no carry, because the sum below takes it at full value.
        // With the low bits cleared, dx is exact.
        digits(x)[0] &= ~(2 * half - 1);
        double dx = 0;
        for (Kv_ssize_t i = xsize; i-- > 0;) dx = dx * static_cast<double>(kDigitBase) + digits(x)[i];
        Kv_DECREF(x);
        // Too large if the bits reach past 1024, or if they end exactly there and rounding has
        // carried dx up to the next power of two.
        if (shift + xbits >= 1024 && (shift + xbits > 1024 || dx == std::ldexp(1.0, static_cast<int>(xbits)))) {
            goto overflow;
        }
        double r = std::ldexp(dx, static_cast<int>(shift));
        return KvFloat_FromDouble(negate ? -r : r);
    }
overflow:
    KvErr_SetString(KvExc_OverflowError, "integer division result too large for a float");
    return nullptr;
}

}  // namespace

KvObject *longTrueDivide(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    return trueDivideImpl(a, b);
}

namespace {

// Product reduced by the modulus when there is one; consumes x.
KvObject *mulMod(KvObject *x, KvObject *y, KvObject *c) noexcept {
    // y may be x itself, as in squaring, since x is released after the product is made. x is gone
    // on failure too, so callers assign the result straight back to it.
    KvObject *p = _KvLong_Product(asLong(x), asLong(y));
    Kv_DECREF(x);
    if (!p || !c) return p;
    KvObject *r;
    int rc = floorDivmod(asLong(p), asLong(c), nullptr, &r);
    Kv_DECREF(p);
    return rc < 0 ? nullptr : r;
}

KvObject *inverseModulo(KvObject *a, KvObject *n) noexcept {
    KvObject *b = Kv_NEWREF(a), *nn = Kv_NEWREF(n);
    KvObject *c = smallInt(1), *d = smallInt(0);
    // Extended Euclid that tracks just the factor of a: b = c * a and nn = d * a hold modulo n.
    // For a = 3, n = 7, (b, nn, c, d) goes (3, 7, 1, 0), (7, 3, 0, 1), (3, 1, 1, -2), (1, 0, -2,
    // 7), so c = -2, and 3 * -2 = -6 is 1 modulo 7. The result can be negative; longPow reduces
    // it.
    while (!longIsZero(asLong(nn))) {
        KvObject *q, *r;
        if (floorDivmod(asLong(b), asLong(nn), &q, &r) < 0) goto error;
        KvObject *qd = _KvLong_Product(asLong(q), asLong(d));
        Kv_DECREF(q);
        if (!qd) {
            Kv_DECREF(r);
            goto error;
        }
        KvObject *e = _KvLong_Difference(asLong(c), asLong(qd));
        Kv_DECREF(qd);
        if (!e) {
            Kv_DECREF(r);
            goto error;
        }
        Kv_DECREF(b);
        b = nn;
        nn = r;
        Kv_DECREF(c);
        c = d;
        d = e;
    }
    // b is now the gcd of a and n, and an inverse exists only if that is 1.
    if (!(longIsCompact(asLong(b)) && longCompactValue(asLong(b)) == 1)) {
        KvErr_SetString(KvExc_ValueError, "base is not invertible for the given modulus");
        goto error;
    }
    Kv_DECREF(b);
    Kv_DECREF(nn);
    Kv_DECREF(d);
    return c;
error:
    Kv_DECREF(b);
    Kv_DECREF(nn);
    Kv_DECREF(c);
    Kv_DECREF(d);
    return nullptr;
}

int64_t numBits(KvObject *v) noexcept { return _KvLong_NumBits(v); }
bool bitAt(KvLongObject *e, int64_t i) noexcept {
    return (digits(e)[i / kDigitBits] >> (i % kDigitBits)) & 1;
}

}  // namespace

KvObject *longPow(KvObject *v, KvObject *w, KvObject *x) noexcept {
    if (!KvLong_Check(v) || !KvLong_Check(w)) Kv_RETURN_NOTIMPLEMENTED;
    if (x != Kv_None && !KvLong_Check(x)) Kv_RETURN_NOTIMPLEMENTED;
    KvObject *c = x == Kv_None ? nullptr : x;
    bool negativeOutput = false;
    KvObject *base = nullptr, *exp = Kv_NEWREF(w), *z = nullptr, *mod = nullptr;
    KvObject *table[16] = {};
    // Without a modulus a negative exponent leaves the integers, so the float power takes over.
    if (longIsNegative(asLong(w)) && !c) {
        Kv_DECREF(exp);
        return _KvFloat_Power(v, w, Kv_None);
    }
    if (c) {
        if (longIsZero(asLong(c))) {
            Kv_DECREF(exp);
            KvErr_SetString(KvExc_ValueError, "pow() 3rd argument cannot be 0");
            return nullptr;
        }
        // The work is done with the positive modulus; the code at done moves the result into the
        // negative range.
        if (longIsNegative(asLong(c))) {
            negativeOutput = true;
            mod = _KvLong_NegativeOf(asLong(c));
        } else {
            mod = Kv_NEWREF(c);
        }
        if (!mod) goto error;
        // Modulo 1 the answer is 0 even for exponent 0, which would give 1 below.
        if (longIsCompact(asLong(mod)) && longCompactValue(asLong(mod)) == 1) {
            z = smallInt(0);
            goto done;
        }
    }
    base = Kv_NEWREF(v);
    // A negative power is the positive power of the inverse, so base and exp are both replaced and
    // the code below sees a non-negative exponent.
    if (mod && longIsNegative(asLong(exp))) {
        KvObject *inv;
        KvObject *reduced;
        if (floorDivmod(asLong(base), asLong(mod), nullptr, &reduced) < 0) goto error;
        inv = inverseModulo(reduced, mod);
        Kv_DECREF(reduced);
        if (!inv) goto error;
        Kv_SETREF(base, inv);
        KvObject *pos = _KvLong_NegativeOf(asLong(exp));
        if (!pos) goto error;
        Kv_SETREF(exp, pos);
    }
    // A base as long as mod is left alone even if larger, since the first mulMod reduces it.
    if (mod && (longIsNegative(asLong(base)) || longDigitCount(asLong(base)) > longDigitCount(asLong(mod)))) {
        KvObject *r;
        if (floorDivmod(asLong(base), asLong(mod), nullptr, &r) < 0) goto error;
        Kv_SETREF(base, r);
    }
    {
        KvLongObject *e = asLong(exp);
        Kv_ssize_t ne = longDigitCount(e);
        if (ne == 0) {
            z = smallInt(1);
        } else if (ne == 1 && digits(e)[0] <= 3) {
            digit k = digits(e)[0];
            z = Kv_NEWREF(base);
            if (k == 1) {
                // Exponent 1 needs no product, but base may still be above mod; multiplying by 1
                // runs it through the reduction.
                z = mulMod(z, smallInt(1), mod);
            } else {
                for (digit i = 1; i < k && z; ++i) z = mulMod(z, base, mod);
            }
            if (!z) goto error;
        } else if (ne <= 2) {
            int64_t bits = numBits(exp);
            z = Kv_NEWREF(base);
            // The leading 1 bit is covered by z = base. For exponent 13 = 1101 the power goes from
            // 1 to 3 (square, multiply), 6 (square) and 13 (square, multiply).
            for (int64_t i = bits - 2; i >= 0; --i) {
                z = mulMod(z, z, mod);
                if (!z) goto error;
                if (bitAt(e, i)) {
                    z = mulMod(z, base, mod);
                    if (!z) goto error;
                }
            }
        } else {
            // Sliding window of 5 bits over a table of the odd powers base^1..base^31.
            table[0] = Kv_NEWREF(base);
            KvObject *square = mulMod(Kv_NEWREF(base), base, mod);
            if (!square) goto error;
            // table[i] holds base^(2i + 1), made from the entry before it times base^2.
            for (int i = 1; i < 16; ++i) {
                table[i] = mulMod(Kv_NEWREF(table[i - 1]), square, mod);
                if (!table[i]) {
                    Kv_DECREF(square);
                    goto error;
                }
            }
            Kv_DECREF(square);
            z = smallInt(1);
            int64_t i = numBits(exp) - 1;
            while (i >= 0) {
                if (!bitAt(e, i)) {
                    z = mulMod(z, z, mod);
                    if (!z) goto error;
                    --i;
                    continue;
                }
                // Open a window of up to 5 bits starting at bit i.
                int64_t j = std::max<int64_t>(i - 4, 0);
                while (!bitAt(e, j)) ++j;  // the window ends on a 1 bit
                // value is odd and at most 31, so value >> 1 is its table index. For the bits
                // 10110 the window shrinks to 1011: four squarings and one product with table[5],
                // which is base^11. The last 0 is left for the next round.
                unsigned value = 0;
                for (int64_t k = i; k >= j; --k) {
                    value = (value << 1) | (bitAt(e, k) ? 1u : 0u);
                    z = mulMod(z, z, mod);
                    if (!z) goto error;
                }
                z = mulMod(z, table[value >> 1], mod);
                if (!z) goto error;
                i = j - 1;
            }
        }
    }
done:
    // Gives a nonzero result the sign of the modulus: pow(2, 3, -5) finds 3 modulo 5 and returns 3
    // - 5 = -2.
    if (negativeOutput && z && !longIsZero(asLong(z))) {
        KvObject *adj = _KvLong_Difference(asLong(z), asLong(mod));
        Kv_SETREF(z, adj);
        if (!z) goto error;
    }
    for (KvObject *t : table) Kv_XDECREF(t);
    Kv_XDECREF(base);
    Kv_XDECREF(exp);
    Kv_XDECREF(mod);
    return z;
error:
    // Pointers not reached yet are still null, so this one exit serves failures at different
    // stages.
    for (KvObject *t : table) Kv_XDECREF(t);
    Kv_XDECREF(base);
    Kv_XDECREF(exp);
    Kv_XDECREF(mod);
    Kv_XDECREF(z);
    return nullptr;
}

#undef KV_CHECK_BINOP

}  // namespace kv

using namespace kv;

extern "C" {

KvObject *_KvLong_GCD(KvObject *aobj, KvObject *bobj) noexcept {
    KvLongObject *a = asLong(aobj), *b = asLong(bobj);
    // Two digits stay below 2^60 in magnitude and fit a machine word.
    if (longDigitCount(a) <= 2 && longDigitCount(b) <= 2) {
        int64_t x = 0, y = 0;
        (void)longAsSmallWide(a, &x);
        (void)longAsSmallWide(b, &y);
        return wordGcd(x, y);
    }
    // The loop below needs magnitudes. exactCopy may hand back the caller's own int; the added
    // reference stops resultRoom from overwriting it.
    KvObject *ta = longIsNegative(a) ? _KvLong_NegativeOf(a) : exactCopy(a);
    if (!ta) return nullptr;
    KvObject *tb = longIsNegative(b) ? _KvLong_NegativeOf(b) : exactCopy(b);
    if (!tb) {
        Kv_DECREF(ta);
        return nullptr;
    }
    if (_KvLong_ThreeWayCompare(asLong(ta), asLong(tb)) < 0) std::swap(ta, tb);
    // lehmerStep needs ta >= tb and keeps it so. Once ta is down to two digits, tb is as well, and
    // wordGcd can finish.
    while (longDigitCount(asLong(ta)) >= 3) {
        if (longIsZero(asLong(tb))) {
            Kv_DECREF(tb);
            return ta;
        }
        if (lehmerStep(&ta, &tb) < 0) {
            Kv_DECREF(ta);
            Kv_DECREF(tb);
            return nullptr;
        }
    }
    int64_t x = 0, y = 0;
    (void)longAsSmallWide(asLong(ta), &x);
    (void)longAsSmallWide(asLong(tb), &y);
    Kv_DECREF(ta);
    Kv_DECREF(tb);
    return wordGcd(x, y);
}

KvObject *_KvLong_DivmodNear(KvObject *a, KvObject *b) noexcept {
    if (!KvLong_Check(a) || !KvLong_Check(b)) {
        KvErr_SetString(KvExc_TypeError, "non-integer arguments in division");
        return nullptr;
    }
    KvObject *q, *r;
    if (divRem(asLong(a), asLong(b), &q, &r) < 0) return nullptr;
    // Taken from the operands because q may be 0 and then has no sign: -3 by 4 starts as 0 and -3
    // and must end as -1 and 1.
    bool quoNegative = longIsNegative(asLong(a)) != longIsNegative(asLong(b));
    KvObject *twice = _KvLong_Lshift(r, 1);
    if (!twice) goto error;
    // Gives 2r the sign of b, so that one comparison with b tells whether r is below, at or above
    // half of it.
    if (quoNegative) {
        KvObject *t = _KvLong_NegativeOf(asLong(twice));
        Kv_DECREF(twice);
        twice = t;
        if (!twice) goto error;
    }
    {
        Kv_ssize_t cmp = _KvLong_ThreeWayCompare(asLong(twice), asLong(b));
        Kv_DECREF(twice);
        bool bNegative = longIsNegative(asLong(b));
        bool qOdd = longDigitCount(asLong(q)) > 0 && (digits(asLong(q))[0] & 1);
        // Keeps q if r is less than half of b, or exactly half with q even. 5 by 2 stays at 2 and
        // 1; 7 by 2 is a tie with q = 3 odd and becomes 4 and -1.
        if ((bNegative ? cmp >= 0 : cmp <= 0) && (cmp != 0 || !qOdd)) return _KvTuple_FromPairSteal(q, r);
        KvObject *one = smallInt(1);
        // Moves q one step away from zero and shifts r by b to match, so that q * b + r is still
        // a.
        KvObject *q2 = quoNegative ? _KvLong_Difference(asLong(q), asLong(one)) : _KvLong_Sum(asLong(q), asLong(one));
        KvObject *r2 = quoNegative ? _KvLong_Sum(asLong(r), asLong(b)) : _KvLong_Difference(asLong(r), asLong(b));
        Kv_DECREF(q);
        Kv_DECREF(r);
        if (!q2 || !r2) {
            Kv_XDECREF(q2);
            Kv_XDECREF(r2);
            return nullptr;
        }
        return _KvTuple_FromPairSteal(q2, r2);
    }
error:
    Kv_DECREF(q);
    Kv_DECREF(r);
    return nullptr;
}

}  // extern "C"

// Objects/long_arith.cpp: int comparison, hashing, addition, subtraction,
// multiplication (schoolbook, Karatsuba, lopsided), shifts and bitwise operations.
// Every result is trimmed and canonicalised; compact operands are computed in 64 bits.

#include <algorithm>
#include <cstring>

#include "Kavrel.h"
#include "internal/long.h"

namespace kv {
namespace {

// Implements integer arithmetic on arrays of digits, least significant first, kDigitBits bits
// each. The number slots check operand types and hand over to the _KvLong_ functions, which try
// machine arithmetic first and otherwise pick a magnitude routine from the operand signs.
// Magnitude routines ignore signs, and the caller sets the sign on the new object before finish
// trims it. mulMagnitudes chooses the multiplication method by digit counts, and its larger
// methods call back into it. Null results pass up with the error left set.
constexpr Kv_ssize_t kKaratsubaCutoff = 70;
// Squaring in mulSchoolbook computes each cross product once, so it stays worthwhile up to twice
// the size.
constexpr Kv_ssize_t kKaratsubaSquareCutoff = 2 * kKaratsubaCutoff;

inline digit *digits(KvLongObject *v) noexcept { return v->long_value.ob_digit; }
inline KvObject *obj(KvLongObject *v) noexcept { return reinterpret_cast<KvObject *>(v); }
// Passes null through, so a call that can fail to allocate may be wrapped directly. A pending sign
// change must be made before this call, because the object returned may not be the one passed in.
inline KvObject *finish(KvLongObject *v) noexcept {
    return v ? _KvLong_CanonicalSmall(_KvLong_TrimZeroDigits(v)) : nullptr;
}

// abs(a) + abs(b), positive.
KvLongObject *addMagnitudes(KvLongObject *a, KvLongObject *b) noexcept {
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    // The sum needs at most one digit more than the longer operand; if that digit stays zero the
    // final trim removes it.
    KvLongObject *z = _KvLong_New(na + 1);
    if (!z) return nullptr;
    digit carry = 0;
    Kv_ssize_t i = 0;
    for (; i < nb; ++i) {
        carry += digits(a)[i] + digits(b)[i];
        digits(z)[i] = carry & kDigitMask;
        carry >>= kDigitBits;
    }
    for (; i < na; ++i) {
        carry += digits(a)[i];
        digits(z)[i] = carry & kDigitMask;
        carry >>= kDigitBits;
    }
    // The first loop covers both operands and the second only the longer one, so i equals na here
    // and the last carry, 0 or 1, fills the extra digit.
    digits(z)[i] = carry;
    return _KvLong_TrimZeroDigits(z);
}

// abs(a) - abs(b) with the sign of the difference.
KvObject *subMagnitudes(KvLongObject *a, KvLongObject *b) noexcept {
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    int sign = 1;
    if (na < nb) {
        sign = -1;
        std::swap(a, b);
        std::swap(na, nb);
    } else if (na == nb) {
        // With equal lengths the highest differing digit decides which magnitude is larger. Equal
        // digits above it cancel out, so the subtraction runs only up to that digit.
        Kv_ssize_t i = na;
        while (--i >= 0 && digits(a)[i] == digits(b)[i]) {
        }
        if (i < 0) return smallInt(0);
        if (digits(a)[i] < digits(b)[i]) {
            sign = -1;
            std::swap(a, b);
        }
        na = nb = i + 1;
    }
    KvLongObject *z = _KvLong_New(na);
    if (!z) return nullptr;
    digit borrow = 0;
    Kv_ssize_t i = 0;
    for (; i < nb; ++i) {
        // Unsigned wraparound carries the borrow: for 0 - 1 the low bits give kDigitMask and the
        // bit just above them is 1, which is taken from the next digit. The larger magnitude was
        // moved into a, so no borrow is left at the end.
        borrow = digits(a)[i] - digits(b)[i] - borrow;
        digits(z)[i] = borrow & kDigitMask;
        borrow = (borrow >> kDigitBits) & 1;
    }
    for (; i < na; ++i) {
        borrow = digits(a)[i] - borrow;
        digits(z)[i] = borrow & kDigitMask;
        borrow = (borrow >> kDigitBits) & 1;
    }
    if (sign < 0) longSetSignAndSize(z, -1, na);
    return finish(z);
}

// Works row by row, adding each partial product into the result, so the digits must start at zero.
// Signals are checked once per row, which lets a long multiplication be interrupted.
KvLongObject *mulSchoolbook(KvLongObject *a, KvLongObject *b) noexcept {
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    KvLongObject *z = _KvLong_New(na + nb);
    if (!z) return nullptr;
    std::memset(digits(z), 0, static_cast<size_t>(na + nb) * sizeof(digit));
    if (a == b) {
        // Each cross product once, doubled.
        for (Kv_ssize_t i = 0; i < na; ++i) {
            if (KvErr_CheckSignals() < 0) {
                Kv_DECREF(z);
                return nullptr;
            }
            twodigits f = digits(a)[i];
            digit *pz = digits(z) + 2 * i;
            // The square of digit i belongs at position 2 * i, and products with higher digits
            // follow from there. For digits d0, d1 the rows add d0 * d0 at 0, twice d0 * d1 at 1,
            // and d1 * d1 at 2.
            twodigits carry = *pz + f * f;
            *pz++ = static_cast<digit>(carry & kDigitMask);
            carry >>= kDigitBits;
            f <<= 1;
            for (Kv_ssize_t j = i + 1; j < na; ++j) {
                carry += *pz + digits(a)[j] * f;
                *pz++ = static_cast<digit>(carry & kDigitMask);
                carry >>= kDigitBits;
            }
            // The doubled factor can leave a carry wider than one digit, so it is spread over as
            // many digits as it needs.
            while (carry) {
                carry += *pz;
                *pz++ = static_cast<digit>(carry & kDigitMask);
                carry >>= kDigitBits;
            }
        }
    } else {
        for (Kv_ssize_t i = 0; i < na; ++i) {
            if (KvErr_CheckSignals() < 0) {
                Kv_DECREF(z);
                return nullptr;
            }
            twodigits f = digits(a)[i];
            twodigits carry = 0;
            digit *pz = digits(z) + i;
            for (Kv_ssize_t j = 0; j < nb; ++j) {
                carry += *pz + digits(b)[j] * f;
                *pz++ = static_cast<digit>(carry & kDigitMask);
                carry >>= kDigitBits;
            }
            // Position i + nb has not been touched by earlier rows and still holds zero, so adding
            // the carry cannot overflow the digit.
            if (carry) *pz += static_cast<digit>(carry & kDigitMask);
        }
    }
    return _KvLong_TrimZeroDigits(z);
}

// Splits n's magnitude at digit `size`: high and low parts, both trimmed.
int splitAt(KvLongObject *n, Kv_ssize_t size, KvLongObject **high, KvLongObject **low) noexcept {
    Kv_ssize_t total = longDigitCount(n);
    // If n has no more than size digits, the high part gets zero digits and the low part takes the
    // whole number.
    Kv_ssize_t sizeLo = std::min(total, size);
    Kv_ssize_t sizeHi = total - sizeLo;
    KvLongObject *hi = _KvLong_New(sizeHi);
    if (!hi) return -1;
    KvLongObject *lo = _KvLong_New(sizeLo);
    if (!lo) {
        Kv_DECREF(hi);
        return -1;
    }
    std::memcpy(digits(lo), digits(n), static_cast<size_t>(sizeLo) * sizeof(digit));
    std::memcpy(digits(hi), digits(n) + sizeLo, static_cast<size_t>(sizeHi) * sizeof(digit));
    *high = _KvLong_TrimZeroDigits(hi);
    *low = _KvLong_TrimZeroDigits(lo);
    return 0;
}

KvLongObject *mulMagnitudes(KvLongObject *a, KvLongObject *b) noexcept;

// For a much shorter a: cuts b into pieces of na digits and adds each product at the piece's
// offset. With 100 and 250 digits the pieces are 100, 100 and 50, at offsets 0, 100 and 200, so
// each multiplication is closer to balanced.
KvLongObject *mulLopsided(KvLongObject *a, KvLongObject *b) noexcept {
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    KvLongObject *ret = _KvLong_New(na + nb);
    if (!ret) return nullptr;
    std::memset(digits(ret), 0, static_cast<size_t>(na + nb) * sizeof(digit));
    KvLongObject *slice = _KvLong_New(na);
    if (!slice) {
        Kv_DECREF(ret);
        return nullptr;
    }
    Kv_ssize_t done = 0;
    while (nb > 0) {
        Kv_ssize_t take = std::min(nb, na);
        std::memcpy(digits(slice), digits(b) + done, static_cast<size_t>(take) * sizeof(digit));
        // The slice object is reused, so its size is set again each time, since the last trim may
        // have shortened it. Trimming matters because a piece of b can have zeros at its top, and
        // mulMagnitudes decides by digit count.
        longSetSignAndSize(slice, 1, take);
        _KvLong_TrimZeroDigits(slice);
        KvLongObject *product = mulMagnitudes(a, slice);
        if (!product) {
            Kv_DECREF(slice);
            Kv_DECREF(ret);
            return nullptr;
        }
        _KvLong_DigitsAddInPlace(digits(ret) + done, longDigitCount(ret) - done, digits(product),
                                 longDigitCount(product));
        Kv_DECREF(product);
        done += take;
        nb -= take;
    }
    Kv_DECREF(slice);
    return _KvLong_TrimZeroDigits(ret);
}

// Replaces four half-size products by three: the middle term is (ah + al) * (bh + bl) - ah * bh -
// al * bl. In decimal, 12 * 34 starts as 3 and 08, or 308; subtracting 80 and 30 and adding 3 * 7
// = 21 at the tens gives 408.
KvLongObject *mulKaratsuba(KvLongObject *a, KvLongObject *b) noexcept {
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    // Half of the longer operand. mulMagnitudes sends the case 2 * na <= nb elsewhere, so a has
    // more than shift digits and its high part is not empty.
    Kv_ssize_t shift = nb >> 1;
    KvLongObject *ah = nullptr, *al = nullptr, *bh = nullptr, *bl = nullptr;
    KvLongObject *ret = nullptr, *t1 = nullptr, *t2 = nullptr, *t3 = nullptr;
    bool square = a == b;
    if (splitAt(a, shift, &ah, &al) < 0) goto fail;
    if (square) {
        // Taking new references lets the square share the cleanup of the general case, and the
        // equal pointers let the recursive products use the squaring path too.
        bh = reinterpret_cast<KvLongObject *>(Kv_NEWREF(ah));
        bl = reinterpret_cast<KvLongObject *>(Kv_NEWREF(al));
    } else if (splitAt(b, shift, &bh, &bl) < 0) {
        goto fail;
    }
    ret = _KvLong_New(na + nb);
    if (!ret) goto fail;
    // ah*bh at 2*shift, al*bl at 0, zeros between and above.
    t1 = mulMagnitudes(ah, bh);
    if (!t1) goto fail;
    std::memcpy(digits(ret) + 2 * shift, digits(t1), static_cast<size_t>(longDigitCount(t1)) * sizeof(digit));
    {
        Kv_ssize_t i = na + nb - 2 * shift - longDigitCount(t1);
        if (i) std::memset(digits(ret) + 2 * shift + longDigitCount(t1), 0, static_cast<size_t>(i) * sizeof(digit));
    }
    t2 = mulMagnitudes(al, bl);
    if (!t2) goto fail;
    std::memcpy(digits(ret), digits(t2), static_cast<size_t>(longDigitCount(t2)) * sizeof(digit));
    {
        Kv_ssize_t i = 2 * shift - longDigitCount(t2);
        if (i) std::memset(digits(ret) + longDigitCount(t2), 0, static_cast<size_t>(i) * sizeof(digit));
    }
    {
        Kv_ssize_t i = longDigitCount(ret) - shift;
        // Both subtractions come before the addition, so the partial value can dip below zero and
        // borrow out of the top digit. The carry from adding t3 cancels that borrow, which is why
        // the returned values are ignored.
        _KvLong_DigitsSubInPlace(digits(ret) + shift, i, digits(t2), longDigitCount(t2));
        Kv_CLEAR(t2);
        _KvLong_DigitsSubInPlace(digits(ret) + shift, i, digits(t1), longDigitCount(t1));
        Kv_CLEAR(t1);
        t1 = addMagnitudes(ah, al);
        if (!t1) goto fail;
        Kv_CLEAR(ah);
        Kv_CLEAR(al);
        if (square) {
            t2 = reinterpret_cast<KvLongObject *>(Kv_NEWREF(t1));
        } else {
            t2 = addMagnitudes(bh, bl);
            if (!t2) goto fail;
        }
        Kv_CLEAR(bh);
        Kv_CLEAR(bl);
        t3 = mulMagnitudes(t1, t2);
        if (!t3) goto fail;
        Kv_CLEAR(t1);
        Kv_CLEAR(t2);
        _KvLong_DigitsAddInPlace(digits(ret) + shift, i, digits(t3), longDigitCount(t3));
        Kv_CLEAR(t3);
    }
    return _KvLong_TrimZeroDigits(ret);
fail:
    // All pointers start null and Kv_CLEAR resets those already released, so one cleanup path fits
    // a failure at any step.
    Kv_XDECREF(ret);
    Kv_XDECREF(ah);
    Kv_XDECREF(al);
    Kv_XDECREF(bh);
    Kv_XDECREF(bl);
    Kv_XDECREF(t1);
    Kv_XDECREF(t2);
    Kv_XDECREF(t3);
    return nullptr;
}

// Positive product of the magnitudes.
KvLongObject *mulMagnitudes(KvLongObject *a, KvLongObject *b) noexcept {
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    if (na > nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    // The shorter operand decides: 60 by 500 digits uses schoolbook, 100 by 250 the lopsided
    // split, and 100 by 150 Karatsuba. Comparing pointers recognises a square; equal values in
    // separate objects take the general path.
    if (na <= (a == b ? kKaratsubaSquareCutoff : kKaratsubaCutoff)) {
        if (na == 0) return _KvLong_New(0);
        return mulSchoolbook(a, b);
    }
    if (2 * na <= nb) return mulLopsided(a, b);
    return mulKaratsuba(a, b);
}

bool bothCompact(KvLongObject *a, KvLongObject *b) noexcept { return longIsCompact(a) && longIsCompact(b); }

// ---- slots --------------------------------------------------------------------------

#define KV_CHECK_BINOP(a, b)                                  \
    if (!KvLong_Check(a) || !KvLong_Check(b)) Kv_RETURN_NOTIMPLEMENTED

KvObject *longAdd(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    return _KvLong_Sum(asLong(a), asLong(b));
}
KvObject *longSub(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    return _KvLong_Difference(asLong(a), asLong(b));
}
KvObject *longMul(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    return _KvLong_Product(asLong(a), asLong(b));
}

// An instance of a subclass is copied, while an exact int is returned as itself with a new
// reference.
KvObject *longAsExact(KvObject *v) noexcept {
    if (KV_IS_TYPE(v, &KvLong_Type)) return Kv_NEWREF(v);
    return _KvLong_Copy(asLong(v));
}

KvObject *longNeg(KvObject *v) noexcept { return _KvLong_NegativeOf(asLong(v)); }

KvObject *longAbs(KvObject *v) noexcept {
    if (longIsNegative(asLong(v))) return longNeg(v);
    return longAsExact(v);
}

int longBool(KvObject *v) noexcept { return !longIsZero(asLong(v)); }

// Uses ~v = -(v + 1), so 5 gives -6 and -6 gives 5.
KvObject *longInvert(KvObject *v) noexcept {
    KvLongObject *l = asLong(v);
    if (longIsCompact(l)) return _KvLong_FromWideSigned(-longCompactValue(l) - 1);
    KvLongObject *one = asLong(smallInt(1));
    KvObject *x = _KvLong_Sum(l, one);
    if (!x) return nullptr;
    KvLongObject *r = asLong(x);
    // Takes the address of r, so the result must be read from r afterwards and not from x.
    _KvLong_NegateInPlace(&r);
    return obj(r);
}

KvObject *longFloat(KvObject *v) noexcept {
    double d = KvLong_AsDouble(v);
    // -1.0 is also a legitimate value, so only the error indicator tells a failure apart.
    if (d == -1.0 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(d);
}

// Shift counts: false with the error set; *big when the count does not fit 64 bits.
bool shiftCount(KvObject *b, int64_t *count, bool *big) noexcept {
    *big = false;
    // The sign is tested first, so a huge negative count is reported as negative rather than as
    // big. When *big is set, *count is left unwritten and must not be read.
    KvLongObject *n = asLong(b);
    if (longIsNegative(n)) {
        KvErr_SetString(KvExc_ValueError, "negative shift count");
        return false;
    }
    int overflow;
    long long c = KvLong_AsLongLongAndOverflow(b, &overflow);
    if (overflow) {
        *big = true;
        return true;
    }
    if (c == -1 && KvErr_Occurred()) return false;
    *count = c;
    return true;
}

KvObject *longRshift(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    int64_t count;
    bool big;
    if (!shiftCount(b, &count, &big)) return nullptr;
    // Follows the count check, so shifting zero by a negative count still raises an error.
    if (longIsZero(asLong(a))) return smallInt(0);
    // A count this large drops every digit, and rounding toward minus infinity leaves -1 for
    // negative values and 0 for others.
    if (big) return smallInt(longIsNegative(asLong(a)) ? -1 : 0);
    return _KvLong_Rshift(a, count);
}

KvObject *longLshift(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    int64_t count;
    bool big;
    if (!shiftCount(b, &count, &big)) return nullptr;
    // Comes before the size test, so zero shifted by a huge count is zero and not an overflow.
    if (longIsZero(asLong(a))) return smallInt(0);
    if (big) {
        KvErr_SetString(KvExc_OverflowError, "too many digits in integer");
        return nullptr;
    }
    return _KvLong_Lshift(a, count);
}

// Two's complement of a magnitude over n digits, in place.
void complement(digit *d, Kv_ssize_t n) noexcept {
    digit carry = 1;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        carry += d[i] ^ kDigitMask;
        d[i] = carry & kDigitMask;
        carry >>= kDigitBits;
    }
}

KvObject *bitOp(KvLongObject *a, char op, KvLongObject *b) noexcept {
    if (bothCompact(a, b)) {
        int64_t x = longCompactValue(a), y = longCompactValue(b);
        int64_t r = op == '&' ? (x & y) : op == '|' ? (x | y) : (x ^ y);
        return _KvLong_FromWideSigned(r);
    }
    // From here a has at least as many digits as b. All three operations are commutative, so the
    // swap does not change the result.
    if (longDigitCount(a) < longDigitCount(b)) std::swap(a, b);
    Kv_ssize_t na = longDigitCount(a), nb = longDigitCount(b);
    bool negA = longIsNegative(a), negB = longIsNegative(b);
    KvLongObject *ta = nullptr, *tb = nullptr;
    // Negative operands are turned into two's complement in a private copy, because the caller's
    // object must stay unchanged. Above its own digits such a number continues with ones, and a
    // non-negative one with zeros.
    if (negA) {
        ta = _KvLong_New(na);
        if (!ta) return nullptr;
        std::memcpy(digits(ta), digits(a), static_cast<size_t>(na) * sizeof(digit));
        complement(digits(ta), na);
        a = ta;
    }
    if (negB) {
        tb = _KvLong_New(nb);
        if (!tb) {
            Kv_XDECREF(ta);
            return nullptr;
        }
        std::memcpy(digits(tb), digits(b), static_cast<size_t>(nb) * sizeof(digit));
        complement(digits(tb), nb);
        b = tb;
    }
    bool negZ;
    Kv_ssize_t size;
    // size is where the result's digits stop differing from its sign extension. For '&' a
    // non-negative b clears all above nb, and for '|' a negative b sets all above nb, so nb is
    // enough; otherwise the digits of a are needed. For 2^30 + 5 and -4, '&' keeps both digits of
    // a and gives 2^30 + 4.
    switch (op) {
        case '&':
            negZ = negA && negB;
            size = negB ? na : nb;
            break;
        case '|':
            negZ = negA || negB;
            size = negB ? nb : na;
            break;
        default:
            negZ = negA != negB;
            size = na;
            break;
    }
    // A negative result gets one more digit, because converting back can carry: -2^30 has a zero
    // low digit with ones above it, and its magnitude needs two digits.
    KvLongObject *z = _KvLong_New(size + (negZ ? 1 : 0));
    if (!z) {
        Kv_XDECREF(ta);
        Kv_XDECREF(tb);
        return nullptr;
    }
    Kv_ssize_t i = 0;
    Kv_ssize_t common = std::min(nb, size);
    for (; i < common; ++i) {
        digit x = digits(a)[i], y = digits(b)[i];
        digits(z)[i] = op == '&' ? (x & y) : op == '|' ? (x | y) : (x ^ y);
    }
    for (; i < size; ++i) {
        digit x = digits(a)[i];
        // Above nb a negative b contributes ones: these flip a's digit for '^' and leave it
        // unchanged for '&'. The case '|' with a negative b does not get here, as size is then nb.
        digits(z)[i] = (op == '^' && negB) ? (x ^ kDigitMask) : x;
    }
    // Must wait until both loops are done, as a and b may point at these copies.
    Kv_XDECREF(ta);
    Kv_XDECREF(tb);
    if (negZ) {
        // The extra digit holds the sign extension, so the complement over size + 1 digits gives
        // the true magnitude.
        digits(z)[size] = kDigitMask;
        complement(digits(z), size + 1);
        longSetSignAndSize(z, -1, size + 1);
    } else if (size == 0) {
        Kv_DECREF(z);
        return smallInt(0);
    }
    return finish(z);
}

KvObject *longAnd(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    return bitOp(asLong(a), '&', asLong(b));
}
KvObject *longOr(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    return bitOp(asLong(a), '|', asLong(b));
}
KvObject *longXor(KvObject *a, KvObject *b) noexcept {
    KV_CHECK_BINOP(a, b);
    return bitOp(asLong(a), '^', asLong(b));
}

#undef KV_CHECK_BINOP

}  // namespace

KvObject *longRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    if (!KvLong_Check(a) || !KvLong_Check(b)) Kv_RETURN_NOTIMPLEMENTED;
    Kv_ssize_t c = _KvLong_ThreeWayCompare(asLong(a), asLong(b));
    bool r = false;
    switch (op) {
        case KvCmp_LESS: r = c < 0; break;
        case KvCmp_LESS_EQUAL: r = c <= 0; break;
        case KvCmp_EQUAL: r = c == 0; break;
        case KvCmp_NOT_EQUAL: r = c != 0; break;
        case KvCmp_GREATER: r = c > 0; break;
        case KvCmp_GREATER_EQUAL: r = c >= 0; break;
    }
    return r ? Kv_True : Kv_False;
}

Kv_hash_t longHash(KvObject *op) noexcept {
    KvLongObject *v = asLong(op);
    if (longIsCompact(v)) {
        Kv_hash_t x = longCompactValue(v);
        // -1 signals an error from a hash function, so that value is replaced by -2 here and at
        // the end.
        return x == -1 ? -2 : x;
    }
    Kv_ssize_t n = longDigitCount(v);
    // A value that is not compact has at least two digits, so both reads are in range.
    Kv_uhash_t x = (static_cast<Kv_uhash_t>(digits(v)[n - 1]) << kDigitBits) + digits(v)[n - 2];
    if (x >= KV_NUMHASH_MODULUS) x -= KV_NUMHASH_MODULUS;
    for (Kv_ssize_t i = n - 3; i >= 0; --i) {
        // Multiplies by 2^kDigitBits modulo KV_NUMHASH_MODULUS by rotating bits. This relies on
        // the modulus being 2^KV_NUMHASH_BITS - 1, which also serves as the mask. With modulus 31
        // and 2-bit digits, 13 gives (52 & 31) | (13 >> 3) = 21, and 52 mod 31 is 21.
        x = ((x << kDigitBits) & KV_NUMHASH_MODULUS) | (x >> (KV_NUMHASH_BITS - kDigitBits));
        x += digits(v)[i];
        if (x >= KV_NUMHASH_MODULUS) x -= KV_NUMHASH_MODULUS;
    }
    Kv_hash_t h = static_cast<Kv_hash_t>(x);
    if (longIsNegative(v)) h = -h;
    return h == -1 ? -2 : h;
}

// C++ requires designated initialisers to follow the order in which the struct declares its
// members, so a new slot has to go in at its declared place.
KvNumberSuite longAsNumber = {
    .nb_add = longAdd,
    .nb_subtract = longSub,
    .nb_multiply = longMul,
    .nb_remainder = longMod,
    .nb_divmod = longDivmod,
    .nb_power = longPow,
    .nb_negative = longNeg,
    .nb_positive = longAsExact,
    .nb_absolute = longAbs,
    .nb_bool = longBool,
    .nb_invert = longInvert,
    .nb_lshift = longLshift,
    .nb_rshift = longRshift,
    .nb_and = longAnd,
    .nb_xor = longXor,
    .nb_or = longOr,
    .nb_int = longAsExact,
    .nb_float = longFloat,
    .nb_floor_divide = longFloorDiv,
    .nb_true_divide = longTrueDivide,
    .nb_index = longAsExact,
};

}  // namespace kv

using namespace kv;

extern "C" {

// Requires m >= n. Past the end of y only the carry runs on, and the loop stops as soon as it is
// zero. The returned carry is nonzero when the sum does not fit in m digits.
digit _KvLong_DigitsAddInPlace(digit *x, Kv_ssize_t m, const digit *y, Kv_ssize_t n) noexcept {
    digit carry = 0;
    Kv_ssize_t i = 0;
    for (; i < n; ++i) {
        carry += x[i] + y[i];
        x[i] = carry & kDigitMask;
        carry >>= kDigitBits;
    }
    for (; carry && i < m; ++i) {
        carry += x[i];
        x[i] = carry & kDigitMask;
        carry >>= kDigitBits;
    }
    return carry;
}

// Counterpart of the addition, with the same m >= n requirement. A returned 1 means y was larger
// than x, and x then holds the difference modulo its width.
digit _KvLong_DigitsSubInPlace(digit *x, Kv_ssize_t m, const digit *y, Kv_ssize_t n) noexcept {
    digit borrow = 0;
    Kv_ssize_t i = 0;
    for (; i < n; ++i) {
        borrow = x[i] - y[i] - borrow;
        x[i] = borrow & kDigitMask;
        borrow = (borrow >> kDigitBits) & 1;
    }
    for (; borrow && i < m; ++i) {
        borrow = x[i] - borrow;
        x[i] = borrow & kDigitMask;
        borrow = (borrow >> kDigitBits) & 1;
    }
    return borrow;
}

// Only the sign of the result has meaning; its size varies with the branch taken.
Kv_ssize_t _KvLong_ThreeWayCompare(KvLongObject *a, KvLongObject *b) noexcept {
    if (a == b) return 0;
    if (bothCompact(a, b)) return longCompactValue(a) - longCompactValue(b);
    // A digit count with the sign applied orders most values without reading digits: -3 digits
    // come before 2 digits. This holds only for trimmed numbers, since leading zeros would make a
    // value look larger.
    Kv_ssize_t sa = longSign(a) * longDigitCount(a);
    Kv_ssize_t sb = longSign(b) * longDigitCount(b);
    if (sa != sb) return sa - sb;
    Kv_ssize_t i = longDigitCount(a);
    while (--i >= 0 && digits(a)[i] == digits(b)[i]) {
    }
    if (i < 0) return 0;
    Kv_ssize_t d = static_cast<Kv_ssize_t>(digits(a)[i]) - static_cast<Kv_ssize_t>(digits(b)[i]);
    // For two negative numbers the larger magnitude is the smaller value, so the difference is
    // turned round.
    return sa < 0 ? -d : d;
}

KvObject *_KvLong_Sum(KvLongObject *a, KvLongObject *b) noexcept {
    if (bothCompact(a, b)) return _KvLong_FromWideSigned(longCompactValue(a) + longCompactValue(b));
    // Operands below 2^62 add in a machine word.
    if (int64_t x, y; longAsSmallWide(a, &x) && longAsSmallWide(b, &y)) return _KvLong_FromWideSigned(x + y);
    // Equal signs add magnitudes and different signs subtract them. With a negative and b positive
    // the sum is abs(b) - abs(a), hence the swapped arguments.
    if (longIsNegative(a)) {
        if (longIsNegative(b)) {
            KvLongObject *z = addMagnitudes(a, b);
            // Flipping in place is possible because addMagnitudes returned a new object; it has to
            // happen before finish.
            if (z && !longIsZero(z)) longFlipSign(z);
            return finish(z);
        }
        return subMagnitudes(b, a);
    }
    if (longIsNegative(b)) return subMagnitudes(a, b);
    return finish(addMagnitudes(a, b));
}

KvObject *_KvLong_Difference(KvLongObject *a, KvLongObject *b) noexcept {
    if (bothCompact(a, b)) return _KvLong_FromWideSigned(longCompactValue(a) - longCompactValue(b));
    if (int64_t x, y; longAsSmallWide(a, &x) && longAsSmallWide(b, &y)) return _KvLong_FromWideSigned(x - y);
    if (longIsNegative(a)) {
        // (-7) - (-3) becomes abs(b) - abs(a) = 3 - 7 = -4.
        if (longIsNegative(b)) return subMagnitudes(b, a);
        KvLongObject *z = addMagnitudes(a, b);
        if (z && !longIsZero(z)) longFlipSign(z);
        return finish(z);
    }
    if (longIsNegative(b)) return finish(addMagnitudes(a, b));
    return subMagnitudes(a, b);
}

KvObject *_KvLong_Product(KvLongObject *a, KvLongObject *b) noexcept {
    if (bothCompact(a, b)) return _KvLong_FromWideSigned(longCompactValue(a) * longCompactValue(b));
    // So do products that fit one.
    if (int64_t x, y, p; longAsSmallWide(a, &x) && longAsSmallWide(b, &y) && !__builtin_mul_overflow(x, y, &p))
        return _KvLong_FromWideSigned(p);
    // Reached when an operand is too wide or the 64-bit product overflowed. The magnitude comes
    // back positive, and the sign is added when exactly one operand is negative.
    KvLongObject *z = mulMagnitudes(a, b);
    if (!z) return nullptr;
    if (longIsNegative(a) != longIsNegative(b) && !longIsZero(z)) longFlipSign(z);
    return finish(z);
}

KvObject *_KvLong_NegativeOf(KvLongObject *a) noexcept {
    if (longIsCompact(a)) return _KvLong_FromWideSigned(-longCompactValue(a));
    KvObject *c = _KvLong_Copy(a);
    if (!c) return nullptr;
    longFlipSign(asLong(c));
    return c;
}

// Rounds toward minus infinity, as two's complement would, although the digits hold a magnitude.
// The count must not be negative.
KvObject *_KvLong_Rshift(KvObject *aobj, int64_t count) noexcept {
    KvLongObject *a = asLong(aobj);
    if (longIsZero(a)) return smallInt(0);
    Kv_ssize_t wordshift = static_cast<Kv_ssize_t>(count / kDigitBits);
    int remshift = static_cast<int>(count % kDigitBits);
    if (longIsCompact(a)) {
        int64_t v = longCompactValue(a);
        if (wordshift > 0) return smallInt(v < 0 ? -1 : 0);
        return _KvLong_FromWideSigned(v >> remshift);
    }
    Kv_ssize_t n = longDigitCount(a);
    bool neg = longIsNegative(a);
    if (neg && remshift == 0) {
        if (wordshift == 0) return Kv_NEWREF(aobj);
        // One whole digit becomes a 30-bit shift so the rounding below has bits to add to.
        --wordshift;
        remshift = kDigitBits;
    }
    if (wordshift >= n) return smallInt(neg ? -1 : 0);
    Kv_ssize_t newsize = n - wordshift;
    KvLongObject *z = _KvLong_New(newsize);
    if (!z) return nullptr;
    // Rounding toward minus infinity: add 2^remshift - 1 (+1 if dropped digits are nonzero).
    twodigits accum = 0;
    if (neg) {
        accum = (static_cast<twodigits>(1) << remshift) - 1;
        // Digits dropped whole still count: if one of them is nonzero, the magnitude must round up
        // even when the bits shifted out of the next digit are all zero.
        for (Kv_ssize_t i = 0; i < wordshift; ++i) {
            if (digits(a)[i]) {
                accum += 1;
                break;
            }
        }
    }
    // Shift with carry over 60-bit windows.
    accum += digits(a)[wordshift];
    accum >>= remshift;
    // This is 0 when remshift was raised to a full digit above, and the loop then adds each digit
    // unshifted.
    int bits = kDigitBits - remshift;
    for (Kv_ssize_t i = 0, j = wordshift + 1; j < n; ++i, ++j) {
        accum += static_cast<twodigits>(digits(a)[j]) << bits;
        digits(z)[i] = static_cast<digit>(accum & kDigitMask);
        accum >>= kDigitBits;
    }
    digits(z)[newsize - 1] = static_cast<digit>(accum);
    longSetSignAndSize(z, neg ? -1 : 1, newsize);
    z = _KvLong_TrimZeroDigits(z);
    // A positive value can vanish entirely, for example a top digit of 1 with all lower digits
    // dropped and remshift 5.
    if (longDigitCount(z) == 0) {
        Kv_DECREF(z);
        return smallInt(0);
    }
    return finish(z);
}

KvObject *_KvLong_Lshift(KvObject *aobj, int64_t count) noexcept {
    KvLongObject *a = asLong(aobj);
    if (longIsZero(a)) return smallInt(0);
    Kv_ssize_t wordshift = static_cast<Kv_ssize_t>(count / kDigitBits);
    int remshift = static_cast<int>(count % kDigitBits);
    if (longIsCompact(a) && wordshift == 0) {
        // Multiplying by a power of two treats negative and positive values alike, and a compact
        // value shifted by less than one digit fits 64 bits.
        return _KvLong_FromWideSigned(longCompactValue(a) * (static_cast<int64_t>(1) << remshift));
    }
    Kv_ssize_t n = longDigitCount(a);
    // Compared before adding so the digit count cannot overflow; the top digit only exists
    // when bits are shifted across a digit boundary.
    if (wordshift > kMaxLongDigits - n - (remshift ? 1 : 0)) {
        KvErr_SetString(KvExc_OverflowError, "too many digits in integer");
        return nullptr;
    }
    Kv_ssize_t newsize = n + wordshift + (remshift ? 1 : 0);
    KvLongObject *z = _KvLong_New(newsize);
    if (!z) return nullptr;
    std::memset(digits(z), 0, static_cast<size_t>(wordshift) * sizeof(digit));
    twodigits accum = 0;
    Kv_ssize_t i = wordshift;
    for (Kv_ssize_t j = 0; j < n; ++i, ++j) {
        // The bits carried over lie below remshift, where the shifted digit has zeros, so OR acts
        // as addition. Digits 1, 1 shifted by 31 become 0, 2, 2, 0, and finish trims the top zero.
        accum |= static_cast<twodigits>(digits(a)[j]) << remshift;
        digits(z)[i] = static_cast<digit>(accum & kDigitMask);
        accum >>= kDigitBits;
    }
    // Without a bit shift there is no extra digit, and this store would overwrite the highest one.
    if (remshift) digits(z)[newsize - 1] = static_cast<digit>(accum);
    longSetSignAndSize(z, longSign(a), newsize);
    return finish(z);
}

}  // extern "C"

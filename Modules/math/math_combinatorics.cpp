// Modules/math/math_combinatorics.cpp: factorial, perm and comb of `math.integer`.
// Results that fit in 64 bits come from the odd-part tables and single word products;
// larger ones from balanced products, so that big multiplications see operands of
// similar size. The tables are computed here at compile time from their definitions.

#include "math_internal.h"

#include <cstdint>

#include "internal/long.h"
#include "internal/ref.h"

namespace kv::math {
namespace {

using u128 = unsigned __int128;
constexpr u128 kTwo64 = static_cast<u128>(1) << 64;

constexpr int bitLength(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// ---- tables ----

constexpr auto kSmallFactorials = [] {
    struct Table {
        uint32_t v[13];
    } t{};
    t.v[0] = 1;
    for (uint32_t n = 1; n <= 12; ++n) t.v[n] = t.v[n - 1] * n;
    return t;
}();
static_assert(kSmallFactorials.v[12] == 479001600u);

/// n (n-1) ... (n-k+1) < 2**64, without overflowing while finding out.
constexpr bool fallingFits(uint64_t n, unsigned k) {
    u128 r = 1;
    for (unsigned i = 0; i < k; ++i) {
        if (n < i) return true;  // a zero factor
        r *= n - i;
        if (r >= kTwo64) return false;
    }
    return true;
}

/// comb(n, k) when it is below `limit`, else `limit` (n >= k).
constexpr u128 combCapped(uint64_t n, uint64_t k, u128 limit) {
    uint64_t j = k < n - k ? k : n - k;
    u128 r = 1;
    for (uint64_t i = 1; i <= j; ++i) {
        r = r * (n - j + i) / i;  // comb(n - j + i, i): grows with i
        if (r >= limit) return limit;
    }
    return r;
}

/// The largest n in [lo, 2**64) with fits(n), for a predicate true up to a bound.
template <class Fits>
constexpr uint64_t largestFitting(uint64_t lo, Fits fits) {
    uint64_t hi = UINT64_MAX;
    if (fits(hi)) return hi;
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

constexpr auto kPermWordLimits = [] {
    struct Table {
        uint64_t v[21];
    } t{};
    for (unsigned k = 1; k <= 20; ++k) t.v[k] = largestFitting(k, [k](uint64_t n) { return fallingFits(n, k); });
    return t;
}();
static_assert(kPermWordLimits.v[1] == UINT64_MAX && kPermWordLimits.v[2] == 4294967296u &&
              kPermWordLimits.v[3] == 2642246u && kPermWordLimits.v[20] == 20u);

constexpr auto kCombTableLimits = [] {
    struct Table {
        uint8_t v[35];
    } t{};
    for (unsigned k = 2; k <= 34; ++k) {
        uint64_t n = k;
        while (n < 127 && combCapped(n + 1, k, kTwo64) < kTwo64) ++n;
        t.v[k] = static_cast<uint8_t>(n);
    }
    return t;
}();
static_assert(kCombTableLimits.v[15] == 127 && kCombTableLimits.v[16] == 116 && kCombTableLimits.v[31] == 67 &&
              kCombTableLimits.v[34] == 67);

constexpr auto kCombLoopLimits = [] {
    struct Table {
        uint64_t v[14];
    } t{};
    for (unsigned k = 1; k <= 13; ++k)
        t.v[k] = largestFitting(k, [k](uint64_t n) { return combCapped(n, k, kTwo64) * k < kTwo64; });
    return t;
}();
static_assert(kCombLoopLimits.v[1] == UINT64_MAX && kCombLoopLimits.v[2] == 4294967296u &&
              kCombLoopLimits.v[13] == 147u);

struct OddFactorials {
    uint64_t odd[128];      // the odd part of n! modulo 2**64
    uint64_t inverse[128];  // its inverse modulo 2**64
    uint8_t twos[128];      // the exponent of 2 in n!
};
constexpr OddFactorials kOdd = [] {
    OddFactorials t{};
    uint64_t acc = 1;
    for (unsigned n = 0; n < 128; ++n) {
        if (n > 0) acc *= n >> __builtin_ctz(n);
        t.odd[n] = acc;
        uint64_t inv = acc;  // Newton's iteration: each step doubles the correct low bits
        for (int i = 0; i < 6; ++i) inv *= 2 - acc * inv;
        t.inverse[n] = inv;
        t.twos[n] = static_cast<uint8_t>(n - __builtin_popcount(n));
    }
    return t;
}();
static_assert(kOdd.odd[5] * kOdd.inverse[5] == 1 && kOdd.odd[127] * kOdd.inverse[127] == 1);

// ---- helpers ----

/// The product of the odd numbers start, start+2, ... below stop, each of at most maxBits bits.
KvObject *oddRangeProduct(uint64_t start, uint64_t stop, int maxBits) noexcept {
    uint64_t factors = (stop - start) / 2;
    if (stop - start <= 65 && static_cast<uint64_t>(maxBits) * ((stop - start) >> 1) <= 32) {
        uint32_t total = 1;
        for (uint64_t j = start; j < stop; j += 2) total *= static_cast<uint32_t>(j);
        return KvLong_FromUnsignedLong(total);
    }
    uint64_t mid = (start + factors) | 1;
    Ref left{oddRangeProduct(start, mid, bitLength(mid - 2))};
    if (!left) return nullptr;
    Ref right{oddRangeProduct(mid, stop, maxBits)};
    return right ? KvNumber_Multiply(left.get(), right.get()) : nullptr;
}

/// The product of the odd parts of 1..n.
KvObject *oddPartOfFactorial(uint64_t n) noexcept {
    Ref inner{KvLong_FromLong(1)}, outer{KvLong_FromLong(1)};
    if (!inner || !outer) return nullptr;
    uint64_t upper = 3;
    for (int i = bitLength(n) - 2; i >= 0; --i) {
        uint64_t v = n >> i;
        if (v <= 2) continue;
        uint64_t lower = upper;
        upper = (v + 1) | 1;
        // inner becomes the product of the odd numbers up to n >> i.
        Ref part{oddRangeProduct(lower, upper, bitLength(upper - 2))};
        if (!part) return nullptr;
        inner.reset(KvNumber_Multiply(inner.get(), part.get()));
        if (!inner) return nullptr;
        outer.reset(KvNumber_Multiply(outer.get(), inner.get()));
        if (!outer) return nullptr;
    }
    return outer.release();
}

KvObject *smallPermOrComb(uint64_t n, uint64_t k, bool isComb) noexcept;

/// left * right, divided by comb(k, j) for combinations; consumes both (either may be null).
KvObject *splitProduct(KvObject *left, KvObject *right, bool isComb, uint64_t k, uint64_t j) noexcept {
    Ref l{left}, r{right};
    if (!l || !r) return nullptr;
    Ref product{KvNumber_Multiply(l.get(), r.get())};
    if (!product || !isComb) return product.release();
    Ref divisor{smallPermOrComb(k, j, true)};
    return divisor ? KvNumber_FloorDivide(product.get(), divisor.get()) : nullptr;
}

/// perm(n, k) or comb(n, k) for n >= k >= 1 in 64 bits: tables, word loops, or a split.
KvObject *smallPermOrComb(uint64_t n, uint64_t k, bool isComb) noexcept {
    if (!isComb) {
        if (k <= 20 && n <= kPermWordLimits.v[k]) {
            if (n < 128) {
                uint64_t r = kOdd.odd[n] * kOdd.inverse[n - k];
                return KvLong_FromUnsignedLongLong(r << (kOdd.twos[n] - kOdd.twos[n - k]));
            }
            uint64_t r = n;
            for (uint64_t i = 1; i < k; ++i) r *= n - i;
            return KvLong_FromUnsignedLongLong(r);
        }
    } else {
        if (k <= 34 && n <= kCombTableLimits.v[k]) {
            uint64_t r = kOdd.odd[n] * kOdd.inverse[n - k] * kOdd.inverse[k];
            return KvLong_FromUnsignedLongLong(r << (kOdd.twos[n] - kOdd.twos[n - k] - kOdd.twos[k]));
        }
        if (k <= 13 && n <= kCombLoopLimits.v[k]) {
            uint64_t r = n;
            for (uint64_t i = 2; i <= k; ++i) r = r * (n - i + 1) / i;  // exact at every step
            return KvLong_FromUnsignedLongLong(r);
        }
    }
    // perm(n, k) = perm(n, j) perm(n - j, k - j); comb divides by comb(k, j) as well.
    uint64_t j = k / 2;
    Ref left{smallPermOrComb(n, j, isComb)};
    if (!left) return nullptr;
    return splitProduct(left.release(), smallPermOrComb(n - j, k - j, isComb), isComb, k, j);
}

/// The same for an int n of any size and k < 2**63.
KvObject *splitPermOrComb(KvObject *n, uint64_t k, bool isComb) noexcept {
    if (k == 0) return KvLong_FromLong(1);
    if (k == 1) return Kv_NewRef(n);
    uint64_t j = k / 2;
    Ref left{splitPermOrComb(n, j, isComb)};
    if (!left) return nullptr;
    Ref jObj{KvLong_FromUnsignedLongLong(j)};
    if (!jObj) return nullptr;
    Ref rest{KvNumber_Subtract(n, jObj.get())};
    if (!rest) return nullptr;
    return splitProduct(left.release(), splitPermOrComb(rest.get(), k - j, isComb), isComb, k, j);
}

/// Both arguments through __index__, refusing negatives (n reported first).
bool nonNegativePair(KvObject *nArg, KvObject *kArg, Ref &n, Ref &k) noexcept {
    n.reset(KvNumber_Index(nArg));
    if (!n) return false;
    k.reset(KvNumber_Index(kArg));
    if (!k) return false;
    if (KvLong_IsNegative(n.get())) {
        KvErr_SetString(KvExc_ValueError, "n must be a non-negative integer");
        return false;
    }
    if (KvLong_IsNegative(k.get())) {
        KvErr_SetString(KvExc_ValueError, "k must be a non-negative integer");
        return false;
    }
    return true;
}

}  // namespace

KvObject *integerFactorial(KvObject *, KvObject *arg) noexcept {
    int overflow;
    Kv_long n = KvLong_AsLongAndOverflow(arg, &overflow);
    if (n == -1 && KvErr_Occurred()) return nullptr;
    if (overflow > 0) {
        KvErr_Format(KvExc_OverflowError, "factorial() argument should not exceed %d", static_cast<int>(INT32_MAX));
        return nullptr;
    }
    if (overflow < 0 || n < 0) {
        KvErr_SetString(KvExc_ValueError, "factorial() not defined for negative values");
        return nullptr;
    }
    if (n <= 12) return KvLong_FromUnsignedLong(kSmallFactorials.v[n]);
    Ref odd{oddPartOfFactorial(static_cast<uint64_t>(n))};
    if (!odd) return nullptr;
    // The factors of two, all at once: n minus the one bits of n.
    return _KvLong_Lshift(odd.get(), n - __builtin_popcount(static_cast<unsigned>(n)));
}

KvObject *integerPerm(KvObject *module, Args args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("perm", nargs, 1, 2)) return nullptr;
    if (nargs == 1 || args[1] == Kv_None) return integerFactorial(module, args[0]);
    Ref n, k;
    if (!nonNegativePair(args[0], args[1], n, k)) return nullptr;
    int less = KvObject_RichCompareBool(n.get(), k.get(), KvCmp_LESS);
    if (less < 0) return nullptr;
    if (less) return KvLong_FromLong(0);
    int overflow;
    long long kv = KvLong_AsLongLongAndOverflow(k.get(), &overflow);
    if (overflow) {
        KvErr_Format(KvExc_OverflowError, "k must not exceed %lld", static_cast<long long>(INT64_MAX));
        return nullptr;
    }
    if (kv == -1 && KvErr_Occurred()) return nullptr;
    long long nv = KvLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (!overflow && kv > 1) return smallPermOrComb(static_cast<uint64_t>(nv), static_cast<uint64_t>(kv), false);
    return splitPermOrComb(n.get(), static_cast<uint64_t>(kv), false);
}

KvObject *integerComb(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("comb", nargs, 2, 2)) return nullptr;
    Ref n, k;
    if (!nonNegativePair(args[0], args[1], n, k)) return nullptr;
    int overflow;
    long long nv = KvLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (!overflow) {
        long long kv = KvLong_AsLongLongAndOverflow(k.get(), &overflow);
        if (overflow || nv < kv) return KvLong_FromLong(0);
        if (nv - kv < kv) kv = nv - kv;
        if (kv < 2) return splitPermOrComb(n.get(), static_cast<uint64_t>(kv), true);
        return smallPermOrComb(static_cast<uint64_t>(nv), static_cast<uint64_t>(kv), true);
    }
    Ref d{KvNumber_Subtract(n.get(), k.get())};
    if (!d) return nullptr;
    if (KvLong_IsNegative(d.get())) return KvLong_FromLong(0);
    int dLess = KvObject_RichCompareBool(d.get(), k.get(), KvCmp_LESS);
    if (dLess < 0) return nullptr;
    long long kv = KvLong_AsLongLongAndOverflow(dLess ? d.get() : k.get(), &overflow);
    if (overflow) {
        KvErr_Format(KvExc_OverflowError, "min(n - k, k) must not exceed %lld", static_cast<long long>(INT64_MAX));
        return nullptr;
    }
    return splitPermOrComb(n.get(), static_cast<uint64_t>(kv), true);
}

}  // namespace kv::math

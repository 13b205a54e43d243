// Modules/math/math_integer.cpp: the `math.integer` module (built-in entry "_math_integer"):
// gcd, lcm and isqrt here, factorial, perm and comb in math_combinatorics.cpp. The `math`
// module copies all six functions into itself and registers this module as "math.integer".

#include "math_internal.h"

#include <cstdint>

#include "internal/long.h"
#include "internal/ref.h"

namespace kv::math {
namespace {

// Computes gcd, lcm and integer square roots on int objects of any size and publishes them, with
// the functions from math_combinatorics.cpp, as one module. Arguments go through an index
// conversion or an exact-int check first; gcd and lcm then fold them left to right into a running
// result held by a Ref, which frees it on the early error returns. The square root starts from a
// table-seeded word estimate, which is corrected directly for small inputs or refined by big-int
// Newton steps for large ones. A nullptr result means an exception is set.
bool isOne(KvObject *v) noexcept {
    auto *l = reinterpret_cast<KvLongObject *>(v);
    return longIsCompact(l) && longCompactValue(l) == 1;
}

KvObject *integerGcd(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (nargs == 0) return KvLong_FromLong(0);
    // Two exact ints need no index conversion, so this call goes straight to the GCD.
    if (nargs == 2 && KvLong_CheckExact(args[0]) && KvLong_CheckExact(args[1])) return _KvLong_GCD(args[0], args[1]);
    Ref r{KvNumber_Index(args[0])};
    if (!r) return nullptr;
    // A lone argument never reaches the GCD, so its sign is dropped here: gcd(-6) gives 6.
    if (nargs == 1) return KvNumber_Absolute(r.get());
    for (Kv_ssize_t i = 1; i < nargs; ++i) {
        // Every argument is converted, even when the result can no longer change.
        Ref x{_KvNumber_Index(args[i])};
        if (!x) return nullptr;
        // No later argument can change a divisor of 1: gcd(4, 9, 6) reaches 1 at the 9 and skips
        // the work for the 6.
        if (isOne(r.get())) continue;
        r.reset(_KvLong_GCD(r.get(), x.get()));
        if (!r) return nullptr;
    }
    return r.release();
}

KvObject *lcmOfPair(KvObject *a, KvObject *b) noexcept {
    // Zero has to be caught first: with both arguments zero the GCD is 0 and the division below
    // would fail.
    if (KvLong_IsZero(a) || KvLong_IsZero(b)) return KvLong_FromLong(0);
    Ref g{_KvLong_GCD(a, b)};
    if (!g) return nullptr;
    // Dividing before multiplying keeps the intermediate small, and the division is exact because
    // g divides a. For 4 and 6, g is 2, the quotient 2 and the product 12.
    Ref quotient{KvNumber_FloorDivide(a, g.get())};
    if (!quotient) return nullptr;
    Ref product{KvNumber_Multiply(quotient.get(), b)};
    return product ? KvNumber_Absolute(product.get()) : nullptr;
}

KvObject *integerLcm(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (nargs == 0) return KvLong_FromLong(1);
    Ref r{KvNumber_Index(args[0])};
    if (!r) return nullptr;
    if (nargs == 1) return KvNumber_Absolute(r.get());
    for (Kv_ssize_t i = 1; i < nargs; ++i) {
        Ref x{KvNumber_Index(args[i])};
        if (!x) return nullptr;
        // Once the result is 0 it stays 0, but the conversion above still rejects a later argument
        // of the wrong type.
        if (KvLong_IsZero(r.get())) continue;
        r.reset(lcmOfPair(r.get(), x.get()));
        if (!r) return nullptr;
    }
    return r.release();
}

// ---- isqrt ----

// Entry k - 64 is the integer nearest to sqrt(256k + 128), except that the last is 255:
// the first guess for a 64-bit value whose top byte is k.
constexpr auto kIsqrtSeed = [] {
    struct Table {
        uint8_t v[192];
    } t{};
    // The table starts at 64 because a value of at least 2**62 has a top byte of at least 64.
    for (unsigned k = 64; k < 256; ++k) {
        unsigned x = 256 * k + 128, s = 0;
        while ((s + 1) * (s + 1) <= x) ++s;
        // For integers, sqrt(x) lies above s + 1/2 exactly when x - s*s > s, so rounding needs no
        // fractions.
        unsigned nearest = x - s * s > s ? s + 1 : s;
        // For k = 255, x is 65408 and s is 255; the excess 383 rounds up to 256, which a uint8_t
        // can't hold, so it is clamped.
        t.v[k - 64] = static_cast<uint8_t>(nearest > 255 ? 255 : nearest);
    }
    return t;
}();
static_assert(kIsqrtSeed.v[0] == 128 && kIsqrtSeed.v[1] == 129 && kIsqrtSeed.v[2] == 130);
static_assert(kIsqrtSeed.v[188] == 254 && kIsqrtSeed.v[189] == 255 && kIsqrtSeed.v[190] == 255 && kIsqrtSeed.v[191] == 255);

/// An approximation of sqrt(m) for m in [2**62, 2**64): two Newton steps from the seed.
uint32_t isqrtWordEstimate(uint64_t m) noexcept {
    // The index is in range only for m >= 2**62, so callers must shift their value up first.
    uint32_t u = kIsqrtSeed.v[(m >> 56) - 64];
    // Each step averages the guess with m divided by the guess, at a finer scale. For m = 2**62
    // the seed 128 becomes 16384 + 16384 = 32768, and the next line gives 2**30 + 2**30 = 2**31,
    // the exact root.
    u = (u << 7) + static_cast<uint32_t>(m >> 41) / u;
    return (u << 15) + static_cast<uint32_t>((m >> 17) / u);
}

// Zero is handled apart because __builtin_clzll is undefined for it.
int bitLength(uint64_t v) noexcept { return v ? 64 - __builtin_clzll(v) : 0; }

KvObject *integerIsqrt(KvObject *, KvObject *arg) noexcept {
    Ref n{_KvNumber_Index(arg)};
    if (!n) return nullptr;
    if (KvLong_IsNegative(n.get())) {
        KvErr_SetString(KvExc_ValueError, "isqrt() argument must be nonnegative");
        return nullptr;
    }
    if (KvLong_IsZero(n.get())) return KvLong_FromLong(0);
    // The root has c + 1 bits: n = 10 has 4 bits, so c is 1 and the root 3 has 2 bits.
    int64_t c = (_KvLong_NumBits(n.get()) - 1) / 2;
    if (c <= 31) {
        uint64_t v = KvLong_AsUnsignedLongLong(n.get());
        // An even shift scales the root by a whole power of two. For v = 10 it is 60, so the
        // estimate is shifted back by 30.
        uint64_t m = v << (2 * (31 - c));
        uint64_t a = isqrtWordEstimate(m) >> (31 - c);
        // The estimate can be one too high but not too low; a fits in 32 bits, so the square can't
        // overflow.
        if (a * a > v) --a;
        return KvLong_FromUnsignedLongLong(a);
    }
    // Each pass roughly doubles the correct bits of a, from the top 32 of the estimate.
    int L = bitLength(static_cast<uint64_t>(c));
    // c is at least 32 here, so L is at least 6 and e starts as the top five bits of c, from 16 to
    // 31.
    int64_t e = c >> (L - 5);
    // This leaves the top 63 or 64 bits of n, the range the estimate requires.
    Ref top{_KvLong_Rshift(n.get(), 2 * c - 62)};
    if (!top) return nullptr;
    uint64_t m = KvLong_AsUnsignedLongLong(top.get());
    if (m == UINT64_MAX && KvErr_Occurred()) return nullptr;
    Ref a{KvLong_FromUnsignedLong(isqrtWordEstimate(m) >> (31 - e))};
    if (!a) return nullptr;
    // On entry a approximates the root of n >> 2*(c - e) with e + 1 bits, and the pass widens it
    // to d + 1 bits. For n = 2**64, c is 32, e is 16 and a is 2**16; the single pass adds 2**31
    // and 2**47 / 2**16 to give 2**32.
    for (int s = L - 6; s >= 0; --s) {
        int64_t d = c >> s;
        Ref shifted{_KvLong_Rshift(n.get(), 2 * c - e - d + 1)};
        if (!shifted) return nullptr;
        Ref q{KvNumber_FloorDivide(shifted.get(), a.get())};
        if (!q) return nullptr;
        Ref scaled{_KvLong_Lshift(a.get(), d - e - 1)};
        if (!scaled) return nullptr;
        a.reset(KvNumber_Add(scaled.get(), q.get()));
        if (!a) return nullptr;
        e = d;
    }
    // After the last pass a is either the floor of the root or one above it, so one comparison
    // settles it.
    Ref square{KvNumber_Multiply(a.get(), a.get())};
    if (!square) return nullptr;
    int tooBig = KvObject_RichCompareBool(n.get(), square.get(), KvCmp_LESS);
    if (tooBig < 0) return nullptr;
    if (!tooBig) return a.release();
    Ref one{KvLong_FromLong(1)};
    return one ? KvNumber_Subtract(a.get(), one.get()) : nullptr;
}

// ---- the module ----

KvMethodEntry integerMethods[] = {
    {"comb", KV_CFUNC(integerComb), METH_VECTOR,
     "comb($module, n, k, /)\n--\n\n"
     "Number of ways to choose k items from n items without repetition and without order.\n\n"
     "Evaluates to n! / (k! * (n - k)!) when k <= n and evaluates\n"
     "to zero when k > n.\n\n"
     "Also called the binomial coefficient because it is equivalent\n"
     "to the coefficient of k-th term in polynomial expansion of the\n"
     "expression (1 + x)**n.\n\n"
     "Raises ValueError if either of the arguments are negative."},
    {"factorial", KV_CFUNC(integerFactorial), METH_ONEARG, "factorial($module, n, /)\n--\n\nFind n!."},
    {"gcd", KV_CFUNC(integerGcd), METH_VECTOR, "gcd($module, /, *integers)\n--\n\nGreatest Common Divisor."},
    {"isqrt", KV_CFUNC(integerIsqrt), METH_ONEARG,
     "isqrt($module, n, /)\n--\n\nReturn the integer part of the square root of the input."},
    {"lcm", KV_CFUNC(integerLcm), METH_VECTOR, "lcm($module, /, *integers)\n--\n\nLeast Common Multiple."},
    {"perm", KV_CFUNC(integerPerm), METH_VECTOR,
     "perm($module, n, k=None, /)\n--\n\n"
     "Number of ways to choose k items from n items without repetition and with order.\n\n"
     "Evaluates to n! / (n - k)! when k <= n and evaluates\n"
     "to zero when k > n.\n\n"
     "If k is not specified or is None, then k defaults to n\n"
     "and the function returns n!.\n\n"
     "Raises ValueError if either of the arguments are negative."},
    {nullptr, nullptr, 0, nullptr},
};

// The import system names the module after its table entry; the functions and the module
// present themselves under the public dotted name.
int integerModuleSetup(KvObject *module) noexcept {
    Ref name{KvUnicode_FromString("math.integer")};
    if (!name || KvObject_SetAttrString(module, "__name__", name.get()) < 0) return -1;
    // Walks the method table up to its null entry, so a function added there is relabelled too.
    // The functions must already be attributes of the module when this runs.
    for (KvMethodEntry *entry = integerMethods; entry->ml_name; ++entry) {
        Ref fn{KvObject_GetAttrString(module, entry->ml_name)};
        if (!fn || KvObject_SetAttrString(fn.get(), "__module__", name.get()) < 0) return -1;
    }
    return 0;
}

KvABIInfo integerAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry integerSlots[] = {
    {Kv_mod_abi, &integerAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(integerModuleSetup)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef integerModuleDef = {KvModuleDef_HEAD_INIT,
                                "math.integer",
                                "This module provides access to integer related mathematical functions.",
                                0,
                                integerMethods,
                                integerSlots,
                                nullptr,
                                nullptr,
                                nullptr};

}  // namespace
}  // namespace kv::math

// Hands back the static definition rather than a finished module; integerModuleSetup runs later,
// through the exec slot.
extern "C" KV_EXPORT KvObject *KvInit__math_integer(void) noexcept {
    return KvModuleDef_Init(&kv::math::integerModuleDef);
}

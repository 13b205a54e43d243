// Modules/math/statisticsmodule.cpp: the `_statistics` module: the normal quantile for the
// language-level statistics code, by Wichura's rational approximations (Applied
// Statistics algorithm AS 241, PPND16: about 16 correct digits in all three regions).

#include <cmath>

#include "Kavrel.h"
#include "math_internal.h"

namespace kv::statistics {
namespace {

/// The polynomial with coefficients c[0] + c[1] r + ... + c[7] r^7.
double poly(const double (&c)[8], double r) noexcept {
    // Horner's rule from the highest coefficient down, so seven multiply-adds replace the powers
    // of r. With c[0] = 1, c[1] = 2, the rest 0 and r = 3, v stays 0 until i = 1 makes it 2, and i
    // = 0 gives 2 * 3 + 1 = 7.
    double v = c[7];
    for (int i = 6; i >= 0; --i) v = v * r + c[i];
    return v;
}

// Central region, |p - 0.5| <= 0.425.
constexpr double kA[8] = {3.387132872796366608,  133.14166789178437745, 1971.5909503065514427,
                          13731.693765509461125, 45921.953931549871457, 67265.770927008700853,
                          33430.575583588128105, 2509.0809287301226727};
// The denominator's constant term is 1, so at r = 0, the edge of the central region, poly(kB, r)
// is exactly 1.
constexpr double kB[8] = {1.0,
                          42.313330701600911252,
                          687.1870074920579083,
                          5394.1960214247511077,
                          21213.794301586595867,
                          39307.89580009271061,
                          28729.085735721942674,
                          5226.495278852545925};
// Intermediate region, sqrt(-log(min(p, 1 - p))) <= 5.
constexpr double kC[8] = {1.42343711074968357734, 4.6303378461565452959,   5.7694972214606914055,
                          3.64784832476320460504, 1.27045825245236838258,  0.24178072517745061177,
                          0.0227238449892691845833, 7.7454501427834140764e-4};
constexpr double kD[8] = {1.0,
                          2.05319162663775882187,
                          1.6763848301838038494,
                          0.68976733498510000455,
                          0.14810397642748007459,
                          0.0151986665636164571966,
                          5.475938084995344946e-4,
                          1.05075007164441684324e-9};
// Tail region.
constexpr double kE[8] = {6.6579046435011037772,   5.4637849111641143699,   1.7848265399172913358,
                          0.29656057182850489123,  0.026532189526576123093, 0.0012426609473880784386,
                          2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kF[8] = {1.0,
                          0.59983220655588793769,
                          0.13692988092273580531,
                          0.0148753612908506148525,
                          7.868691311456132591e-4,
                          1.8463183175100546818e-5,
                          1.4215117583164458887e-7,
                          2.04426310338993978564e-15};

/// The quantile, or -1.0 with ValueError: a -1.0 result without an error is genuine.
double normalDistInvCdf(double p, double mu, double sigma) noexcept {
    // Sets the exception and hands back the -1.0 marker together, so no exit can give one without
    // the other.
    auto undefined = [] {
        KvErr_SetString(KvExc_ValueError, "inv_cdf undefined for these parameters");
        return -1.0;
    };
    // The quantile is infinite at 0 and 1, so both ends are refused. A NaN p passes this test,
    // fails the later comparisons and comes out of the tail branch as NaN with no exception set.
    if (p <= 0.0 || p >= 1.0) return undefined();
    double q = p - 0.5, x;
    if (std::fabs(q) <= 0.425) {
        // 0.180625 is 0.425 squared, so r runs from 0.180625 at the median down to 0 at the
        // region's edge. At p = 0.5, q is 0, x is 0, and a finite sigma gives back mu itself.
        double r = 0.180625 - q * q;
        double den = poly(kB, r);
        if (den == 0.0) return undefined();
        x = q * poly(kA, r) / den;
        return mu + x * sigma;
    }
    // Works with the smaller of the two tails, which lies below about 0.075 here. For p = 0.975, q
    // is 0.475, r becomes 0.025, and the square root of -log(0.025) is about 1.92.
    double r = q <= 0.0 ? p : 1.0 - p;
    if (r <= 0.0 || r >= 1.0) return undefined();
    r = std::sqrt(-std::log(r));
    double num, den;
    // The border r = 5 is a tail probability of exp(-25), about 1.4e-11. Each fit is centred on
    // its own shift, so the subtraction must go with the matching pair of coefficient arrays.
    if (r <= 5.0) {
        r -= 1.6;
        num = poly(kC, r);
        den = poly(kD, r);
    } else {
        r -= 5.0;
        num = poly(kE, r);
        den = poly(kF, r);
    }
    if (den == 0.0) return undefined();
    x = num / den;
    // The fits give the upper-half quantile, and symmetry supplies the lower: 0.975 yields about
    // 1.96, and 0.025 the same x with its sign turned.
    if (q < 0.0) x = -x;
    return mu + x * sigma;
}

KvObject *statisticsInvCdf(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    // The arguments arrive as a bare array, so the count has to be settled before args[0] to
    // args[2] are read.
    if (nargs != 3) {
        KvErr_Format(KvExc_TypeError, "_normal_dist_inv_cdf expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    double v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = KvFloat_AsDouble(args[i]);
        // -1.0 is also a proper argument, for instance as mu, so the pending exception decides
        // whether the conversion failed.
        if (v[i] == -1.0 && KvErr_Occurred()) return nullptr;
    }
    double x = normalDistInvCdf(v[0], v[1], v[2]);
    // With mu = -1 and p = 0.5 the quantile really is -1.0, so the value alone cannot signal
    // failure.
    if (x == -1.0 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(x);
}

// The table ends at the null entry. The function receives no keyword names, which agrees with the
// slash in its signature marking the three parameters as positional.
KvMethodEntry statisticsMethods[] = {
    {"_normal_dist_inv_cdf", KV_CFUNC(statisticsInvCdf), METH_VECTOR,
     "_normal_dist_inv_cdf($module, p, mu, sigma, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No state and no exec step: the module is its method table. Its two slots carry the
// legacy ids that the slot reader maps to Kv_mod_multiple_interpreters and Kv_mod_gil.
constexpr int kLegacyMultipleInterpreters = 3, kLegacyGil = 4;
KvSlotEntry statisticsSlots[] = {
    {kLegacyMultipleInterpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {kLegacyGil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef statisticsModuleDef = {KvModuleDef_HEAD_INIT,
                                   "_statistics",
                                   "Accelerators for the statistics module.\n",
                                   0,
                                   statisticsMethods,
                                   statisticsSlots,
                                   nullptr,
                                   nullptr,
                                   nullptr};

}  // namespace
}  // namespace kv::statistics

// C linkage keeps the exported name unmangled, so that the import code can look it up by the
// module's name.
extern "C" KV_EXPORT KvObject *KvInit__statistics(void) noexcept {
    return KvModuleDef_Init(&kv::statistics::statisticsModuleDef);
}

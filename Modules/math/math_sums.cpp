// Modules/math/math_sums.cpp: fsum (exact partial sums, one final rounding), sumprod
// (machine-integer and triple-double accumulators while the inputs allow), prod, and the
// scaled, compensated Euclidean norm behind hypot and dist. Every step relies on exact
// IEEE 754 operations: this folder is built without contraction of multiply-adds.

#include "math_internal.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "internal/method_args.h"
#include "internal/ref.h"

namespace kv::math {
namespace {

// Quiet, so scaledNorm can return it without a floating-point trap; it is the result when a
// coordinate was NaN and none was infinite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- error-free transformations ----

struct Pair {
    // hi is the rounded result of one operation and lo the error that rounding left out. Dropping
    // lo gives back the plain rounded operation.
    double hi, lo;
};

/// x * y == hi + lo exactly.
Pair twoProduct(double x, double y) noexcept {
    double hi = x * y;
    // The fused operation rounds once, after subtracting hi from the full product, so it yields
    // the rounding error of the line above.
    return {hi, std::fma(x, y, -hi)};
}

/// a + b == hi + lo exactly, whatever the magnitudes.
Pair twoSum(double a, double b) noexcept {
    double x = a + b;
    // z is the part of b that reached x, and x - z the part of a; the two differences below
    // recover what each operand lost. The parentheses are the algorithm: reassociating them would
    // cancel the error term to zero.
    double z = x - a;
    return {x, (a - (x - z)) + (b - z)};
}

/// a + b == hi + lo exactly when |a| >= |b|.
Pair fastTwoSum(double a, double b) noexcept {
    // Three operations replace the six of twoSum because the larger operand comes first. With the
    // order reversed, lo could miss low bits of a.
    double hi = a + b;
    return {hi, (a - hi) + b};
}

// The next item of an iterator: a new reference, or nullptr at the end (error clear) or
// on failure (error set). A StopIteration raised by the iterator counts as the end.
KvObject *nextItem(KvObject *iter) noexcept {
    // The slot is called directly, so a null may mean the end or a failure. Clearing StopIteration
    // leaves callers one test, KvErr_Occurred(), to tell the two apart.
    KvObject *item = KV_TYPE(iter)->tp_iternext(iter);
    if (item == nullptr && KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_StopIteration)) KvErr_Clear();
    return item;
}

/// True when the 32-bit product a * b overflows: the wrapped product must agree with the
/// double product, or be within its rounding error.
bool longMulOverflows(Kv_long a, Kv_long b) noexcept {
    // Unsigned multiplication wraps by definition, where signed overflow would be undefined. In 32
    // bits, 65536 * 65536 wraps to 0 while the double product is 4294967296, so the gap is the
    // whole product and far above the 1/32 allowed below.
    auto wrapped = static_cast<Kv_long>(static_cast<Kv_ulong>(a) * static_cast<Kv_ulong>(b));
    double product = static_cast<double>(a) * static_cast<double>(b);
    double wrappedAsDouble = static_cast<double>(wrapped);
    if (wrappedAsDouble == product) return false;
    return !(32.0 * std::fabs(wrappedAsDouble - product) <= std::fabs(product));
}

// Consumes the reference to addend. A null addend means that creating it failed with the exception
// set, so callers can pass a constructor's result unchecked; on false they must return at once,
// since total may now be null.
bool replaceWithSum(Ref &total, KvObject *addend) noexcept {
    if (addend == nullptr) return false;
    Ref add{addend};
    total.reset(KvNumber_Add(total.get(), add.get()));
    return total.get() != nullptr;
}

// ---- fsum's partials ----

class Partials {
public:
    // p_ points at the inline array until the first growth, so this comparison tells whether there
    // is a heap block to free.
    ~Partials() {
        if (p_ != stack_) KvMem_Free(p_);
    }
    Kv_ssize_t size() const noexcept { return n_; }
    double &operator[](Kv_ssize_t i) noexcept { return p_[i]; }
    void truncate(Kv_ssize_t n) noexcept { n_ = n; }
    /// Appends x, growing the array; false with MemoryError.
    bool push(double x) noexcept {
        if (n_ >= cap_ && !grow()) return false;
        p_[n_++] = x;
        return true;
    }

private:
    bool grow() noexcept {
        Kv_ssize_t cap = cap_ * 2;
        double *p = nullptr;
        // The limit is tested by division before multiplying, so the byte count below cannot
        // overflow.
        if (n_ < cap && cap < KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(double))) {
            size_t bytes = static_cast<size_t>(cap) * sizeof(double);
            // The inline array cannot be handed to realloc, so the first growth allocates and
            // copies. p_ changes only after success, which leaves the old block for the destructor
            // when memory runs out.
            if (p_ == stack_) {
                p = static_cast<double *>(KvMem_Malloc(bytes));
                if (p) std::copy(p_, p_ + n_, p);
            } else {
                p = static_cast<double *>(KvMem_Realloc(p_, bytes));
            }
        }
        if (p == nullptr) {
            KvErr_SetString(KvExc_MemoryError, "math.fsum partials");
            return false;
        }
        p_ = p;
        cap_ = cap;
        return true;
    }

    static constexpr Kv_ssize_t kInline = 32;
    double stack_[kInline];
    double *p_ = stack_;
    Kv_ssize_t n_ = 0, cap_ = kInline;
};

// ---- sumprod's triple-length accumulator ----

struct TripleSum {
    // The running total is the unevaluated sum hi + lo + tiny, from the largest part to the
    // smallest.
    double hi = 0.0, lo = 0.0, tiny = 0.0;

    // Errors from the hi level move down into lo, and those from lo into tiny, so only tiny is
    // added up with rounding. The result is a new value, which lets mathSumprod inspect it and
    // keep the old total if hi is no longer finite.
    TripleSum plusProduct(double x, double y) const noexcept {
        Pair p = twoProduct(x, y);
        Pair s = twoSum(hi, p.hi);
        Pair r1 = twoSum(lo, p.lo);
        Pair r2 = twoSum(r1.hi, s.lo);
        return {s.hi, r2.hi, (tiny + r1.lo) + r2.lo};
    }
    double value() const noexcept {
        Pair s = twoSum(lo, hi);
        return (tiny + s.lo) + s.hi;
    }
};

/// A pair the float path takes: two exact floats, or an exact float with an exact int or
/// a bool. False when the pair leaves the path (an int too big for a double included).
bool floatPair(KvObject *p, KvObject *q, double *x, double *y) noexcept {
    // Bool needs its own test because the exact-int check rejects subclasses. Two ints fail the
    // condition below, so their product stays in exact integer arithmetic.
    auto intLike = [](KvObject *o) { return KvLong_CheckExact(o) || KvBool_Check(o); };
    bool pFloat = KvFloat_CheckExact(p), qFloat = KvFloat_CheckExact(q);
    if (!(pFloat && (qFloat || intLike(q))) && !(qFloat && intLike(p))) return false;
    *x = pFloat ? KvFloat_AS_DOUBLE(p) : KvLong_AsDouble(p);
    *y = qFloat ? KvFloat_AS_DOUBLE(q) : KvLong_AsDouble(q);
    // -1.0 is both a legal value and the conversion's error mark, so only the pending exception
    // decides. It is cleared because the caller can still multiply the objects themselves.
    if ((*x == -1.0 || *y == -1.0) && KvErr_Occurred()) {
        KvErr_Clear();
        return false;
    }
    return true;
}

// ---- the norm ----

double scaledNorm(Kv_ssize_t n, double *v, double max, bool foundNan) noexcept {
    if (std::isinf(max)) return max;  // an infinity wins over a NaN
    if (foundNan) return kNaN;
    // A single coordinate is its own norm, already nonnegative. A zero maximum must leave here, or
    // the correction step below would divide 0 by 0.
    if (max == 0.0 || n <= 1) return max;
    int e;
    // max lies in [2^(e-1), 2^e), so scaling by 2^-e puts the largest coordinate in [0.5, 1) and
    // keeps squares from overflowing. For (3, 4), e is 3 and the scale 1/8: 0.140625 + 0.25 =
    // 0.390625, whose root 0.625 divided by 1/8 gives 5.
    std::frexp(max, &e);
    // Below this bound ldexp(1.0, -e) would overflow: e = -1024 asks for 2^1024. Multiplying by
    // 2^1022 is undone by DBL_MIN, which is 2^-1022, and the enlarged max cannot enter this branch
    // again.
    if (e < -1023) {
        // Tiny subnormal coordinates: scale them up exactly, or their squares vanish.
        constexpr double kUp = 0x1p1022;
        for (Kv_ssize_t i = 0; i < n; ++i) v[i] *= kUp;
        return DBL_MIN * scaledNorm(n, v, max * kUp, false);
    }
    double scale = std::ldexp(1.0, -e);
    // Starting at 1.0 keeps csum at least as large as each square, as fastTwoSum requires, without
    // sorting the coordinates. The 1.0 is subtracted again before the root.
    double csum = 1.0, frac1 = 0.0, frac2 = 0.0;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        double x = v[i] * scale;
        Pair p = twoProduct(x, x);
        Pair s = fastTwoSum(csum, p.hi);
        csum = s.hi;
        frac1 += p.lo;
        frac2 += s.lo;
    }
    double h = std::sqrt((csum - 1.0) + (frac1 + frac2));
    // One Newton step on the exact residual corrects the square root's rounding.
    Pair p = twoProduct(-h, h);
    Pair s = fastTwoSum(csum, p.hi);
    csum = s.hi;
    frac1 += p.lo;
    frac2 += s.lo;
    double x = (csum - 1.0) + (frac1 + frac2);
    // x is the true sum minus h * h, and the slope of the square root at that sum is about 1 /
    // (2h).
    h += x / (2.0 * h);
    return h / scale;
}

/// Coordinates on the stack up to 16, else in a memory-domain block.
class Coordinates {
public:
    explicit Coordinates(Kv_ssize_t n) noexcept
        : v_(n <= kInline ? stack_ : static_cast<double *>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(double)))) {
        // The constructor cannot return a failure, so callers must test get() for null before the
        // first add.
        if (v_ == nullptr) KvErr_NoMemory();
    }
    ~Coordinates() {
        if (v_ != stack_) KvMem_Free(v_);
    }
    double *get() const noexcept { return v_; }
    // x must not be negative, since max_ starts at 0.0 and is compared without taking a magnitude.
    // A NaN fails that comparison and leaves max_ alone, hence the separate flag.
    void add(Kv_ssize_t i, double x) noexcept {
        v_[i] = x;
        if (std::isnan(x)) foundNan_ = true;
        if (x > max_) max_ = x;
    }
    // scaledNorm may rescale the stored values in place, so this is called once, after all n have
    // been added.
    double norm(Kv_ssize_t n) noexcept { return scaledNorm(n, v_, max_, foundNan_); }

private:
    static constexpr Kv_ssize_t kInline = 16;
    double stack_[kInline];
    double *v_;
    double max_ = 0.0;
    bool foundNan_ = false;
};

}  // namespace

KvObject *mathFsum(KvObject *, KvObject *seq) noexcept {
    Ref iter{KvObject_GetIter(seq)};
    if (!iter) return nullptr;
    Partials p;
    // Infinities and NaNs stay out of the partials. special adds up both kinds and becomes the
    // result; infSum adds up infinities alone and turns NaN only when both signs occurred.
    double special = 0.0, infSum = 0.0;
    for (;;) {
        KvObject *item = nextItem(iter.get());
        if (item == nullptr) {
            if (KvErr_Occurred()) return nullptr;
            break;
        }
        double x;
        bool ok = itemAsDouble(item, &x);
        Kv_DECREF(item);
        if (!ok) return nullptr;
        double xsave = x;
        Kv_ssize_t i = 0;
        // Folds x into the partials from smallest to largest, keeping each nonzero error in place;
        // i never passes j, so no unread partial is overwritten. For 1e100, 1, -1e100 the partials
        // become [1e100], [1, 1e100], [1], and the sum is 1 instead of 0.
        for (Kv_ssize_t j = 0; j < p.size(); ++j) {
            double y = p[j];
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            double hi = x + y;
            double lo = y - (hi - x);
            if (lo != 0.0) p[i++] = lo;
            x = hi;
        }
        p.truncate(i);
        if (x == 0.0) continue;
        if (std::isfinite(x)) {
            if (!p.push(x)) return nullptr;
            continue;
        }
        // A finite input that led to a nonfinite x means the partial sums themselves overflowed.
        if (std::isfinite(xsave)) {
            KvErr_SetString(KvExc_OverflowError, "intermediate overflow in fsum");
            return nullptr;
        }
        if (std::isinf(xsave)) infSum += xsave;
        special += xsave;
        p.truncate(0);
    }
    if (special != 0.0) {
        if (std::isnan(infSum)) {
            KvErr_SetString(KvExc_ValueError, "-inf + inf in fsum");
            return nullptr;
        }
        return KvFloat_FromDouble(special);
    }
    double hi = 0.0;
    Kv_ssize_t n = p.size();
    if (n > 0) {
        double lo = 0.0;
        hi = p[--n];
        // Adds from the largest partial down and stops at the first inexact addition; the partials
        // left over can matter only in a tie.
        while (n > 0) {
            double x = hi;
            double y = p[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0) break;
        }
        // Round half-way cases the way the exact sum says: the partials below decide.
        if (n > 0 && ((lo < 0.0 && p[n - 1] < 0.0) || (lo > 0.0 && p[n - 1] > 0.0))) {
            // Doubling lo tests for an exact tie. With partials 1e-16, 1, 1e16, hi rounds to 1e16
            // and lo is 1; hi + 2 is exact and the remaining 1e-16 is positive, so the result
            // moves up to 1e16 + 2.
            double y = lo * 2.0;
            double x = hi + y;
            if (y == x - hi) hi = x;
        }
    }
    return KvFloat_FromDouble(hi);
}

KvObject *mathSumprod(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("sumprod", nargs, 2, 2)) return nullptr;
    Ref pIter{KvObject_GetIter(args[0])};
    if (!pIter) return nullptr;
    Ref qIter{KvObject_GetIter(args[1])};
    if (!qIter) return nullptr;
    Ref total{KvLong_FromLong(0)};
    if (!total) return nullptr;
    bool intPath = true, intInUse = false;
    Kv_long intTotal = 0;
    bool floatPath = true, floatInUse = false;
    TripleSum floatTotal;
    for (;;) {
        Ref p{nextItem(pIter.get())};
        if (!p && KvErr_Occurred()) return nullptr;
        Ref q{nextItem(qIter.get())};
        if (!q && KvErr_Occurred()) return nullptr;
        // Both iterators are advanced before this test, so an extra item on either side is
        // noticed.
        if (!p != !q) {
            KvErr_SetString(KvExc_ValueError, "Inputs are not the same length");
            return nullptr;
        }
        bool finished = !p;
        if (intPath) {
            if (!finished && KvLong_CheckExact(p.get()) && KvLong_CheckExact(q.get())) {
                int o1, o2;
                Kv_long a = KvLong_AsLongAndOverflow(p.get(), &o1);
                Kv_long b = KvLong_AsLongAndOverflow(q.get(), &o2);
                if (!o1 && !o2 && !longMulOverflows(a, b)) {
                    Kv_long prod = a * b;
                    // The room left is computed first, so the test cannot overflow: with intTotal
                    // at 2147483000, a product of 647 fits and 648 does not.
                    bool fits = intTotal > 0 ? prod <= INT32_MAX - intTotal : prod >= INT32_MIN - intTotal;
                    if (fits) {
                        intTotal += prod;
                        intInUse = true;
                        continue;
                    }
                }
            }
            // Reached at the end of input or at the first pair the path cannot take. The path
            // closes for good, its subtotal moves into total, and the current pair falls through
            // to the next stage.
            intPath = false;
            if (intInUse && !replaceWithSum(total, KvLong_FromLong(intTotal))) return nullptr;
        }
        if (floatPath) {
            double x, y;
            if (!finished && floatPair(p.get(), q.get(), &x, &y)) {
                TripleSum next = floatTotal.plusProduct(x, y);
                // An infinite or NaN step is discarded; the earlier finite total is flushed and
                // this pair goes through object arithmetic, which settles the special value.
                if (std::isfinite(next.hi)) {
                    floatTotal = next;
                    floatInUse = true;
                    continue;
                }
            }
            floatPath = false;
            if (floatInUse && !replaceWithSum(total, KvFloat_FromDouble(floatTotal.value()))) return nullptr;
        }
        if (finished) return total.release();
        if (!replaceWithSum(total, KvNumber_Multiply(p.get(), q.get()))) return nullptr;
    }
}

KvObject *mathProd(KvObject *, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"", "start", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "prod", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, &parser, 1, 1, argv)) return nullptr;
    Ref iter{KvObject_GetIter(argv[0])};
    if (!iter) return nullptr;
    Ref result{argv[1] ? Kv_NewRef(argv[1]) : KvLong_FromLong(1)};
    if (!result) return nullptr;
    // Takes over the reference to carried and stores the product in result. A null carried means
    // boxing the accumulator failed, with the exception already set.
    auto multiplyIn = [&](KvObject *carried, KvObject *item) {
        if (carried == nullptr) return false;
        Ref left{carried};
        result.reset(KvNumber_Multiply(left.get(), item));
        return result.get() != nullptr;
    };
    if (KvLong_CheckExact(result.get())) {
        int overflow;
        Kv_long acc = KvLong_AsLongAndOverflow(result.get(), &overflow);
        if (!overflow) {
            for (;;) {
                Ref item{KvIter_Next(iter.get())};
                // KvIter_Next gives null for both the end and an error, so the pending exception
                // picks the outcome.
                if (!item) return KvErr_Occurred() ? nullptr : KvLong_FromLong(acc);
                if (KvLong_CheckExact(item.get())) {
                    int o;
                    Kv_long b = KvLong_AsLongAndOverflow(item.get(), &o);
                    if (!o && !longMulOverflows(acc, b)) {
                        acc *= b;
                        continue;
                    }
                }
                // The item that ended the fast loop is already consumed, so it is multiplied in
                // here before leaving; otherwise it would be lost.
                if (!multiplyIn(KvLong_FromLong(acc), item.get())) return nullptr;
                break;
            }
        }
    }
    // Also entered from the integer loop: after ints 2 and 3, an item 0.5 makes result the float
    // 3.0, and the rest continues unboxed.
    if (KvFloat_CheckExact(result.get())) {
        double acc = KvFloat_AS_DOUBLE(result.get());
        for (;;) {
            Ref item{KvIter_Next(iter.get())};
            if (!item) return KvErr_Occurred() ? nullptr : KvFloat_FromDouble(acc);
            if (KvFloat_CheckExact(item.get())) {
                acc *= KvFloat_AS_DOUBLE(item.get());
                continue;
            }
            if (KvLong_CheckExact(item.get())) {
                int o;
                Kv_long b = KvLong_AsLongAndOverflow(item.get(), &o);
                if (!o) {
                    acc *= static_cast<double>(b);
                    continue;
                }
            }
            if (!multiplyIn(KvFloat_FromDouble(acc), item.get())) return nullptr;
            break;
        }
    }
    for (;;) {
        Ref item{KvIter_Next(iter.get())};
        if (!item) return KvErr_Occurred() ? nullptr : result.release();
        // release() hands the old product to multiplyIn, which leaves result empty to receive the
        // new one.
        if (!multiplyIn(result.release(), item.get())) return nullptr;
    }
}

KvObject *mathHypot(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    // With no arguments nothing is added, and the norm of zero coordinates is 0.0.
    Coordinates v(nargs);
    if (!v.get()) return nullptr;
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        double x;
        if (!itemAsDouble(args[i], &x)) return nullptr;
        v.add(i, std::fabs(x));
    }
    return KvFloat_FromDouble(v.norm(nargs));
}

KvObject *mathDist(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("dist", nargs, 2, 2)) return nullptr;
    // Tuples are used as they are and other sequences are copied into one, so the length checked
    // below holds while item conversions run other code.
    auto asTuple = [](KvObject *o) { return KvTuple_Check(o) ? Kv_NewRef(o) : KvSequence_Tuple(o); };
    Ref p{asTuple(args[0])};
    if (!p) return nullptr;
    Ref q{asTuple(args[1])};
    if (!q) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(p.get());
    if (KvTuple_GET_SIZE(q.get()) != n) {
        KvErr_SetString(KvExc_ValueError, "both points must have the same number of dimensions");
        return nullptr;
    }
    Coordinates v(n);
    if (!v.get()) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        double px, qx;
        if (!itemAsDouble(KvTuple_GET_ITEM(p.get(), i), &px) || !itemAsDouble(KvTuple_GET_ITEM(q.get(), i), &qx))
            return nullptr;
        v.add(i, std::fabs(px - qx));
    }
    return KvFloat_FromDouble(v.norm(n));
}

}  // namespace kv::math

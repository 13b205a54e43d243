// Kavrel/clock.cpp: the runtime's clocks and the conversions between KvTime_t, Kavrel
// numbers, C time records and calendar fields.
// Invariant: every conversion either stores a value and returns 0, or raises and returns -1;
// the clocks never raise.

#include "internal/kvtime.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Kavrel.h"
#include "errors.h"
#include "exceptions.h"
#include "floatobject.h"
#include "longobject.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv {
namespace {

constexpr KvTime_t kNsPerSec = 1000000000;
constexpr int64_t kSecondsTo1601 = 11644473600;   // 1601-01-01 .. 1970-01-01

const char kTimeTOverflow[] = "timestamp out of range for platform time_t";
const char kKvTimeOverflow[] = "timestamp out of range for C KvTime_t";
const char kNaNMessage[] = "Invalid value NaN (not a number)";

void raiseTimeTOverflow() noexcept { KvErr_SetString(KvExc_OverflowError, kTimeTOverflow); }
void raiseKvTimeOverflow() noexcept { KvErr_SetString(KvExc_OverflowError, kKvTimeOverflow); }

// A product that overflows is pinned to the bound matching its true sign: operands of different
// sign give KvTime_MIN, otherwise KvTime_MAX. Zero needs no case, since it cannot overflow.
KvTime_t saturatingMul(KvTime_t a, KvTime_t b) noexcept {
    KvTime_t r;
    if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? KvTime_MIN : KvTime_MAX;
    return r;
}

// The upper bound is exclusive because 2^63 is a double but INT64_MAX is not. NaN fails both
// comparisons, so it counts as out of range. Callers test here before casting, as casting an
// out-of-range double is undefined.
bool inInt64Range(double d) noexcept { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

// Seconds and a fraction in units of `denominator`, with the fraction in [0, denominator).
int objectToSecondsAndFraction(KvObject *obj, int64_t *sec, int64_t *frac, int64_t denominator,
                               KvTime_round_t round) noexcept {
    if (KvFloat_Check(obj)) {
        double d = KvFloat_AsDouble(obj);
        if (std::isnan(d)) {
            *frac = 0;
            KvErr_SetString(KvExc_ValueError, kNaNMessage);
            return -1;
        }
        double intpart;
        double floatpart = std::modf(d, &intpart);
        // modf gives the fraction the sign of d. Only the fraction is scaled and rounded, so a
        // large whole part costs it no further precision.
        floatpart = _KvTime_RoundDouble(floatpart * static_cast<double>(denominator), round);
        // Rounding can fill a whole second: 1.9999999996 in nanoseconds rounds half-even to
        // 1000000000, which becomes fraction 0 and one more second.
        if (floatpart >= static_cast<double>(denominator)) {
            floatpart -= static_cast<double>(denominator);
            intpart += 1.0;
        } else if (floatpart < 0) {
            // Borrowing a second keeps the fraction non-negative: -1.25 in microseconds splits
            // into -1 and -250000, and is stored as -2 and 750000.
            floatpart += static_cast<double>(denominator);
            intpart -= 1.0;
        }
        // Tested after the carry or borrow, which may move the whole part. Infinity also ends
        // here, since modf leaves it in intpart.
        if (!inInt64Range(intpart)) {
            raiseTimeTOverflow();
            return -1;
        }
        *sec = static_cast<int64_t>(intpart);
        *frac = static_cast<int64_t>(floatpart);
        return 0;
    }
    int64_t s = _KvLong_AsTime_t(obj);
    // -1 is both a valid time and the failure value, so only a pending error tells them apart. No
    // error may be pending on entry, or a genuine -1 would be reported as a failure.
    if (s == -1 && KvErr_Occurred()) return -1;
    *sec = s;
    *frac = 0;
    return 0;
}

// `unit` is the number of nanoseconds in one unit of the object. Floats and objects without an
// index conversion go through double; integers stay in exact 64-bit arithmetic.
int fromObjectScaled(KvTime_t *t, KvObject *obj, KvTime_round_t round, KvTime_t unit) noexcept {
    if (KvFloat_Check(obj) || !KvIndex_Check(obj)) {
        double d = KvFloat_AsDouble(obj);
        if (d == -1.0 && KvErr_Occurred()) return -1;
        if (std::isnan(d)) {
            KvErr_SetString(KvExc_ValueError, kNaNMessage);
            return -1;
        }
        // Scaling comes before rounding, so the mode acts on whole nanoseconds: 1.5 ns becomes 1
        // with floor and 2 with ceiling.
        double ns = _KvTime_RoundDouble(d * static_cast<double>(unit), round);
        // Of the failure paths, only this one writes *t; the others leave it as it was.
        if (!inInt64Range(ns)) {
            *t = 0;
            raiseKvTimeOverflow();
            return -1;
        }
        *t = static_cast<KvTime_t>(ns);
        return 0;
    }
    KvObject *index = KvNumber_Index(obj);
    if (!index) return -1;
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(index, &overflow);
    // Released before the result is examined, so no later return can leak the index object.
    Kv_DECREF(index);
    if (v == -1 && KvErr_Occurred()) return -1;
    KvTime_t r;
    // The flag is tested first, so v is multiplied only when it holds the real value. With seconds
    // as the unit, 9223372036 still fits and 9223372037 overflows.
    if (overflow || __builtin_mul_overflow(static_cast<KvTime_t>(v), unit, &r)) {
        raiseKvTimeOverflow();
        return -1;
    }
    *t = r;
    return 0;
}

// Splits microseconds into seconds and 0..999,999 microseconds.
void splitMicroseconds(int64_t us, int64_t *sec, int32_t *usec) noexcept {
    // Division truncates toward zero, so a negative input leaves a negative remainder: -1 gives 0
    // and -1, corrected below to second -1 and 999999 microseconds.
    int64_t s = us / 1000000, u = us % 1000000;
    if (u < 0) {
        u += 1000000;
        s -= 1;
    }
    *sec = s;
    *usec = static_cast<int32_t>(u);
}

int toTimeval(KvTime_t t, KvTimeval *tv, KvTime_round_t round, bool raise) noexcept {
    int64_t sec;
    int32_t usec;
    // Rounding precedes the split, so a round-up to a full second carries into sec and usec never
    // reaches 1000000.
    splitMicroseconds(_KvTime_DivideRounded(t, 1000, round), &sec, &usec);
    // tv_sec is filled from 32 bits. Beyond that range the record is pinned to the nearer bound
    // with zero microseconds, and this happens even when an error is then raised.
    if (sec < INT32_MIN || sec > INT32_MAX) {
        tv->tv_sec = sec < 0 ? INT32_MIN : INT32_MAX;
        tv->tv_usec = 0;
        if (raise) {
            raiseTimeTOverflow();
            return -1;
        }
        return 0;
    }
    tv->tv_sec = static_cast<int32_t>(sec);
    tv->tv_usec = usec;
    return 0;
}

int readPerfCounter(KvTime_t *t, KvClockInfo *info) noexcept {
    int64_t numer = _KvRuntime.perf_numer, denom = _KvRuntime.perf_denom;
    // _KvTime_InitPerfCounter stores this ratio of nanoseconds per tick. Without a positive ratio,
    // one tick counts as one nanosecond.
    if (numer <= 0 || denom <= 0) numer = denom = 1;
    if (info) {
        info->implementation = "QueryPerformanceCounter()";
        info->monotonic = 1;
        info->adjustable = 0;
        info->resolution = static_cast<double>(numer) / static_cast<double>(denom) / 1e9;
    }
    int64_t ticks = 0;
    win::QueryPerformanceCounter(&ticks);
    if (denom == 1) {
        *t = saturatingMul(ticks, numer);
        return 0;
    }
    // Dividing before multiplying keeps the intermediate product from overflowing long before the
    // result would. With numer 1000 and denom 3, 10 ticks give 3 * 1000 plus 1 * 1000 / 3, so 3333
    // ns.
    KvTime_t whole = saturatingMul(ticks / denom, numer);
    KvTime_t part = saturatingMul(ticks % denom, numer) / denom;
    *t = _KvTime_Add(whole, part);
    return 0;
}

int readWallClock(KvTime_t *t, KvClockInfo *info) noexcept {
    if (info) {
        info->implementation = "GetSystemTimePreciseAsFileTime()";
        info->monotonic = 0;
        info->adjustable = 1;
        info->resolution = 1e-7;
    }
    win::FILETIME ft;
    win::GetSystemTimePreciseAsFileTime(&ft);
    // The high half must be widened before the shift, or its bits would be lost. The count is in
    // 100 ns units, hence the multiplication by 100 below.
    uint64_t units = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Shift to 1970 first: the 1601-based count in nanoseconds would overflow.
    *t = static_cast<KvTime_t>(units - 116444736000000000ULL) * 100;
    return 0;
}

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool isLeap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Negative timestamps, which the C library's 64-bit conversions refuse on Windows: through
// the FILETIME range, whose start bounds what can be represented.
int fileTimeToTm(int64_t seconds, struct tm *tm, bool local) noexcept {
    if (seconds < -kSecondsTo1601) {
        KvErr_SetString(KvExc_OverflowError, "timestamp out of range for Windows FILETIME");
        return -1;
    }
    time_t tt = static_cast<time_t>(seconds);
    struct tm out;
    std::memset(&out, 0, sizeof out);
    if ((local ? localtime_r(&tt, &out) : gmtime_r(&tt, &out)) == nullptr) {
        KvErr_SetFromWindowsErr(87);
        return -1;
    }
    int year = out.tm_year + 1900;
    // The day of the year is rebuilt from month and day, counting from 0. For 1 March 1968 it is
    // 59 + 1 - 1, plus 1 for the leap day, so 60.
    out.tm_yday = kDaysBeforeMonth[out.tm_mon] + out.tm_mday - 1 + ((isLeap(year) && out.tm_mon > 1) ? 1 : 0);
    // In a C time record a negative tm_isdst means that daylight saving is unknown; UTC has none,
    // so it gets 0.
    out.tm_isdst = local ? -1 : 0;
    *tm = out;
    return 0;
}

}  // namespace
}  // namespace kv

extern "C" {

// A return of -1 is ambiguous, so callers must also check KvErr_Occurred. Overflow gets the time_t
// message here; any other error is passed on untouched.
int64_t _KvLong_AsTime_t(KvObject *obj) KV_NOEXCEPT {
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) {
        kv::raiseTimeTOverflow();
        return -1;
    }
    return v;
}

KvObject *_KvLong_FromTime_t(int64_t seconds) KV_NOEXCEPT { return KvLong_FromLongLong(seconds); }

double _KvTime_RoundDouble(double x, KvTime_round_t round) KV_NOEXCEPT {
    switch (round) {
        case KvTime_ROUND_HALF_EVEN: {
            double r = std::round(x);
            // std::round sends ties away from zero, so an exact tie is redone at half scale to
            // reach the even neighbour: 2.5 first gives 3, then 2 * round(1.25) = 2.
            if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
            return r;
        }
        case KvTime_ROUND_CEILING:
            return std::ceil(x);
        case KvTime_ROUND_UP:
            // Rounds away from zero, unlike ceiling: -1.2 becomes -2 here and -1 there.
            return x >= 0 ? std::ceil(x) : std::floor(x);
        default:
            return std::floor(x);
    }
}

// Reports trouble only through *overflow and raises nothing. NaN sets the flag too, because it
// fails the range test.
KvTime_t _KvTime_FromDoubleRounded(double seconds, KvTime_round_t round, int *overflow) KV_NOEXCEPT {
    double ns = _KvTime_RoundDouble(seconds * 1e9, round);
    if (!kv::inInt64Range(ns)) {
        *overflow = 1;
        return 0;
    }
    *overflow = 0;
    return static_cast<KvTime_t>(ns);
}

// b must be positive, since only the sign of a is examined, and for the half-even case it must be
// even or 1, since ties are compared with b / 2. Truncated division is the starting point, and
// each mode then moves q by at most one.
KvTime_t _KvTime_DivideRounded(KvTime_t a, KvTime_t b, KvTime_round_t round) KV_NOEXCEPT {
    KvTime_t q = a / b, r = a % b;
    switch (round) {
        case KvTime_ROUND_FLOOR:
            // Truncation already floors non-negative values; -1500 / 1000 gives -1 remainder -500
            // and must become -2.
            return (a < 0 && r != 0) ? q - 1 : q;
        case KvTime_ROUND_CEILING:
            return (a >= 0 && r != 0) ? q + 1 : q;
        case KvTime_ROUND_UP:
            if (r == 0) return q;
            return a >= 0 ? q + 1 : q - 1;
        default: {
            KvTime_t absR = r < 0 ? -r : r;
            // A tie moves only an odd quotient: 2500 / 1000 stays 2, while 3500 / 1000 becomes 4.
            // The test for a non-zero remainder matters when b is 1, where b / 2 is 0 and an exact
            // odd quotient would look like a tie.
            if (absR > b / 2 || (absR == b / 2 && (q & 1) != 0 && absR != 0)) return a >= 0 ? q + 1 : q - 1;
            return q;
        }
    }
}

int64_t _KvTime_AsMicroseconds(KvTime_t t, KvTime_round_t round) KV_NOEXCEPT {
    return _KvTime_DivideRounded(t, 1000, round);
}

int64_t _KvTime_AsMilliseconds(KvTime_t t, KvTime_round_t round) KV_NOEXCEPT {
    return _KvTime_DivideRounded(t, 1000000, round);
}

double KvTime_AsSecondsDouble(KvTime_t t) KV_NOEXCEPT {
    // Whole seconds are divided as integers, avoiding the loss when t itself exceeds 2^53 ns,
    // about 104 days, and no longer fits a double exactly.
    if (t % kv::kNsPerSec == 0) return static_cast<double>(t / kv::kNsPerSec);
    return static_cast<double>(t) / 1e9;
}

// Cannot overflow: 2^31 seconds is about 2.1e18 ns, below the 64-bit limit of about 9.2e18.
KvTime_t _KvTime_FromSeconds(int32_t seconds) KV_NOEXCEPT { return static_cast<KvTime_t>(seconds) * kv::kNsPerSec; }

int _KvTime_FromSecondsObject(KvTime_t *t, KvObject *obj, KvTime_round_t round) KV_NOEXCEPT {
    return kv::fromObjectScaled(t, obj, round, kv::kNsPerSec);
}

int _KvTime_FromMillisecondsObject(KvTime_t *t, KvObject *obj, KvTime_round_t round) KV_NOEXCEPT {
    return kv::fromObjectScaled(t, obj, round, 1000000);
}

int _KvTime_ObjectToTime_t(KvObject *obj, int64_t *sec, KvTime_round_t round) KV_NOEXCEPT {
    if (KvFloat_Check(obj)) {
        double d = KvFloat_AsDouble(obj);
        if (std::isnan(d)) {
            KvErr_SetString(KvExc_ValueError, kv::kNaNMessage);
            return -1;
        }
        // Rounds to whole seconds before the range test, so -1.5 with floor gives -2. The modf
        // below then has no fraction to drop.
        d = _KvTime_RoundDouble(d, round);
        double intpart;
        std::modf(d, &intpart);
        if (!kv::inInt64Range(intpart)) {
            kv::raiseTimeTOverflow();
            return -1;
        }
        *sec = static_cast<int64_t>(intpart);
        return 0;
    }
    int64_t s = _KvLong_AsTime_t(obj);
    if (s == -1 && KvErr_Occurred()) return -1;
    *sec = s;
    return 0;
}

int _KvTime_ObjectToTimespec(KvObject *obj, int64_t *sec, int32_t *nsec, KvTime_round_t round) KV_NOEXCEPT {
    // Starting at 0 means *nsec is written as 0 on failure, while *sec is left untouched.
    int64_t frac = 0;
    int rc = kv::objectToSecondsAndFraction(obj, sec, &frac, 1000000000, round);
    *nsec = static_cast<int32_t>(frac);
    return rc;
}

int _KvTime_ObjectToTimeval(KvObject *obj, int64_t *sec, int32_t *usec, KvTime_round_t round) KV_NOEXCEPT {
    int64_t frac = 0;
    int rc = kv::objectToSecondsAndFraction(obj, sec, &frac, 1000000, round);
    *usec = static_cast<int32_t>(frac);
    return rc;
}

int _KvTime_AsTimeval(KvTime_t t, KvTimeval *tv, KvTime_round_t round) KV_NOEXCEPT {
    return kv::toTimeval(t, tv, round, true);
}

void _KvTime_AsTimeval_clamp(KvTime_t t, KvTimeval *tv, KvTime_round_t round) KV_NOEXCEPT {
    (void)kv::toTimeval(t, tv, round, false);
}

// Seconds stay 64-bit here, so there is no range to check and the call cannot fail.
int _KvTime_AsTimevalTime_t(KvTime_t t, int64_t *sec, int32_t *usec, KvTime_round_t round) KV_NOEXCEPT {
    kv::splitMicroseconds(_KvTime_DivideRounded(t, 1000, round), sec, usec);
    return 0;
}

KvTime_t _KvTime_Add(KvTime_t a, KvTime_t b) KV_NOEXCEPT {
    KvTime_t r;
    // A sum overflows only when both operands share a sign, so the sign of b alone picks the
    // bound.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? KvTime_MAX : KvTime_MIN;
    return r;
}

int KvTime_Time(KvTime_t *result) KV_NOEXCEPT { return kv::readWallClock(result, nullptr); }
int KvTime_TimeRaw(KvTime_t *result) KV_NOEXCEPT { return kv::readWallClock(result, nullptr); }
int _KvTime_TimeWithInfo(KvTime_t *t, KvClockInfo *info) KV_NOEXCEPT { return kv::readWallClock(t, info); }
// The monotonic and performance clocks take the same reading, so their values share one origin and
// scale.
int KvTime_Monotonic(KvTime_t *result) KV_NOEXCEPT { return kv::readPerfCounter(result, nullptr); }
int KvTime_MonotonicRaw(KvTime_t *result) KV_NOEXCEPT { return kv::readPerfCounter(result, nullptr); }
int KvTime_PerfCounter(KvTime_t *result) KV_NOEXCEPT { return kv::readPerfCounter(result, nullptr); }
int KvTime_PerfCounterRaw(KvTime_t *result) KV_NOEXCEPT { return kv::readPerfCounter(result, nullptr); }
int _KvTime_MonotonicWithInfo(KvTime_t *t, KvClockInfo *info) KV_NOEXCEPT { return kv::readPerfCounter(t, info); }
int _KvTime_PerfCounterWithInfo(KvTime_t *t, KvClockInfo *info) KV_NOEXCEPT { return kv::readPerfCounter(t, info); }

int _KvTime_InitPerfCounter(void) KV_NOEXCEPT {
    int64_t freq = 0;
    kv::win::QueryPerformanceFrequency(&freq);
    if (freq < 1) return -1;
    int64_t a = 1000000000, b = freq;
    // Euclid's algorithm leaves the greatest common divisor in a. At 10,000,000 ticks per second
    // it is 10,000,000, so the ratio becomes 100 / 1 and readPerfCounter can skip its division.
    while (b != 0) {
        int64_t r = a % b;
        a = b;
        b = r;
    }
    _KvRuntime.perf_numer = 1000000000 / a;
    _KvRuntime.perf_denom = freq / a;
    return 0;
}

int _KvTime_localtime(int64_t seconds, struct tm *tm) KV_NOEXCEPT {
    if (seconds < 0) return kv::fileTimeToTm(seconds, tm, true);
    if (int err = kv::win::crtLocaltime64s(tm, &seconds); err != 0) {
        // The function returns its error code, which must be put in errno for KvErr_SetFromErrno
        // to report it.
        errno = err;
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    return 0;
}

int _KvTime_gmtime(int64_t seconds, struct tm *tm) KV_NOEXCEPT {
    if (seconds < 0) return kv::fileTimeToTm(seconds, tm, false);
    errno = 0;
    if (int err = kv::win::crtGmtime64s(tm, &seconds); err != 0) {
        errno = err;
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    return 0;
}

KvTime_t _KvDeadline_Init(KvTime_t timeout) KV_NOEXCEPT {
    KvTime_t now = 0;
    (void)KvTime_MonotonicRaw(&now);
    // The saturating sum keeps a huge timeout at KvTime_MAX instead of wrapping into the past.
    return _KvTime_Add(now, timeout);
}

KvTime_t _KvDeadline_Get(KvTime_t deadline) KV_NOEXCEPT {
    KvTime_t now = 0;
    (void)KvTime_MonotonicRaw(&now);
    // Zero or negative once the deadline has passed. The deadline must come from the same
    // monotonic clock, as _KvDeadline_Init makes it.
    return deadline - now;
}

}  // extern "C"

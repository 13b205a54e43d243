// tests/capi/clock_test.cpp: rounding, conversions between KvTime_t and numbers or C time
// records, calendar fields of negative timestamps, timeout arguments and the clocks.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Kavrel.h"
#include "internal/kvtime.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

// One division: a nanosecond count, the rounding mode and the millisecond count it must give.
struct DivideCase {
    KvTime_t ns;
    KvTime_round_t mode;
    int64_t ms;
};

TEST(Clock, MillisecondsRoundInEveryMode) {
    // Negative values separate the modes: -1.5 ms gives -2 under FLOOR and UP, since UP moves away
    // from zero, but -1 under CEILING. HALF_EVEN sends ties to the even neighbour, so 2.5 becomes
    // 2 and 3.5 becomes 4.
    const DivideCase cases[] = {
        {-1'500'000, KvTime_ROUND_FLOOR, -2},     {-1'500'000, KvTime_ROUND_UP, -2},
        {-1'500'000, KvTime_ROUND_CEILING, -1},   {-1'500'000, KvTime_ROUND_HALF_EVEN, -2},
        {2'500'000, KvTime_ROUND_HALF_EVEN, 2},   {3'500'000, KvTime_ROUND_HALF_EVEN, 4},
        {2'600'000, KvTime_ROUND_HALF_EVEN, 3},   {1, KvTime_ROUND_UP, 1},
        {1, KvTime_ROUND_FLOOR, 0},               {-1, KvTime_ROUND_FLOOR, -1},
        {-1, KvTime_ROUND_CEILING, 0},            {4'000'000, KvTime_ROUND_UP, 4},
    };
    for (const DivideCase &c : cases)
        EXPECT_EQ(_KvTime_AsMilliseconds(c.ns, c.mode), c.ms) << c.ns << " mode " << c.mode;
}

TEST(Clock, SecondsDoubleIsExactForWholeSeconds) {
    // The expected values are exact in binary, so plain equality is right here.
    EXPECT_EQ(KvTime_AsSecondsDouble(1'500'000'000), 1.5);
    EXPECT_EQ(KvTime_AsSecondsDouble(3'000'000'000), 3.0);
    EXPECT_EQ(KvTime_AsSecondsDouble(-2'000'000'000), -2.0);
}

// "ok:<ns>" or "Type: message".
std::string fromSeconds(KvObject *obj, KvTime_round_t mode = KvTime_ROUND_FLOOR) {
    // Takes over the caller's reference to obj and releases it, which lets tests pass a freshly
    // made object inline.
    KvTime_t t = 0;
    std::string s = _KvTime_FromSecondsObject(&t, obj, mode) == 0 ? "ok:" + std::to_string(t) : pendingMessage();
    Kv_DECREF(obj);
    return s;
}

TEST(Clock, SecondsObjectsConvertOrOverflow) {
    // The largest 64-bit value is 9223372036854775807 ns, so 9223372036 whole seconds fit and one
    // more does not.
    EXPECT_EQ(fromSeconds(KvLong_FromLongLong(9'223'372'036)), "ok:9223372036000000000");
    EXPECT_EQ(fromSeconds(KvLong_FromLongLong(9'223'372'037)), "OverflowError: timestamp out of range for C KvTime_t");
    EXPECT_EQ(fromSeconds(KvFloat_FromDouble(1e10)), "OverflowError: timestamp out of range for C KvTime_t");
    EXPECT_EQ(fromSeconds(KvFloat_FromDouble(0.5)), "ok:500000000");
    // 1e-10 s is a tenth of a nanosecond; UP takes it to 1, and its negative to -1.
    EXPECT_EQ(fromSeconds(KvFloat_FromDouble(1e-10), KvTime_ROUND_UP), "ok:1");
    EXPECT_EQ(fromSeconds(KvFloat_FromDouble(-1e-10), KvTime_ROUND_UP), "ok:-1");
    EXPECT_EQ(fromSeconds(KvFloat_FromDouble(__builtin_nan(""))), "ValueError: Invalid value NaN (not a number)");
    EXPECT_EQ(fromSeconds(KvUnicode_FromString("1")).substr(0, 10), "TypeError:");
}

TEST(Clock, TimevalSplitsKeepMicrosecondsPositive) {
    KvObject *half = KvFloat_FromDouble(-0.5);
    int64_t sec = 0;
    int32_t usec = 0;
    // The fraction must not be negative, so -0.5 s is stored as -1 s plus 500000 µs.
    ASSERT_EQ(_KvTime_ObjectToTimeval(half, &sec, &usec, KvTime_ROUND_FLOOR), 0);
    Kv_DECREF(half);
    EXPECT_EQ(sec, -1);
    EXPECT_EQ(usec, 500000);

    KvTimeval tv{};
    // 2^32 seconds fit in KvTime_t but not in a 32-bit tv_sec. The plain conversion fails, while
    // the clamping one stops at 2147483647.
    KvTime_t big = 4'294'967'296LL * 1'000'000'000LL;
    EXPECT_EQ(_KvTime_AsTimeval(big, &tv, KvTime_ROUND_FLOOR), -1);
    EXPECT_EQ(pendingMessage(), "OverflowError: timestamp out of range for platform time_t");
    _KvTime_AsTimeval_clamp(big, &tv, KvTime_ROUND_FLOOR);
    EXPECT_EQ(tv.tv_sec, 2147483647);
    EXPECT_EQ(tv.tv_usec, 0);
    // FLOOR takes -1 ns down to -1 µs, which splits into -1 s plus 999999 µs.
    ASSERT_EQ(_KvTime_AsTimevalTime_t(-1, &sec, &usec, KvTime_ROUND_FLOOR), 0);
    EXPECT_EQ(sec, -1);
    EXPECT_EQ(usec, 999999);
}

TEST(Clock, NegativeTimestampsHaveCalendarFieldsUntil1601) {
    struct tm tm{};
    // One day before the epoch is Wednesday, 31 December 1969. Years count from 1900, while months
    // and days of the year count from 0.
    ASSERT_EQ(_KvTime_gmtime(-86400, &tm), 0);
    EXPECT_EQ(tm.tm_year, 69);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_wday, 3);
    EXPECT_EQ(tm.tm_yday, 364);
    EXPECT_EQ(tm.tm_isdst, 0);
    // FILETIME starts in 1601, at -11644473600, so this is one second too early.
    EXPECT_EQ(_KvTime_gmtime(-11'644'473'601LL, &tm), -1);
    EXPECT_EQ(pendingMessage(), "OverflowError: timestamp out of range for Windows FILETIME");
    ASSERT_EQ(_KvTime_localtime(-1, &tm), 0);
    EXPECT_EQ(tm.tm_isdst, -1);
}

TEST(Clock, ClocksAdvanceAndAgreeWithTheSystem) {
    KvTime_t a = 0, b = 0, wall = 0;
    // Reading order matters: b is taken after a, and comparing them requires both clocks to share
    // one origin.
    ASSERT_EQ(KvTime_Monotonic(&a), 0);
    ASSERT_EQ(KvTime_PerfCounterRaw(&b), 0);
    EXPECT_GE(b, a);
    ASSERT_EQ(KvTime_Time(&wall), 0);
    int64_t seconds = wall / 1'000'000'000;
    // The slack covers a second boundary passing between the two readings.
    EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(std::time(nullptr))), 2);
    KvClockInfo info{};
    ASSERT_EQ(_KvTime_MonotonicWithInfo(&a, &info), 0);
    EXPECT_STREQ(info.implementation, "QueryPerformanceCounter()");
    EXPECT_EQ(info.monotonic, 1);
    KvTime_t deadline = _KvDeadline_Init(1'000'000'000);
    KvTime_t left = _KvDeadline_Get(deadline);
    // Some time passes between the calls, so up to 100 ms may be lost, but never gained.
    EXPECT_GT(left, 900'000'000);
    EXPECT_LE(left, 1'000'000'000);
}

struct TimeoutCase {
    const char *arg;    // Kavrel expression, or null for none
    int blocking;
    const char *want;   // "ok:<ns>" or "Type: message"
};

TEST(Clock, TimeoutArgumentsFollowTheLockRules) {
    // A blocking call without a timeout gives -1 s. The last rows bracket the limit: 4294967 s is
    // 4294967000 ms, below 2^32, and 4294968 s is above it.
    const TimeoutCase cases[] = {
        {nullptr, 1, "ok:-1000000000"},
        {"None", 0, "ok:0"},
        {"0.5", 1, "ok:500000000"},
        {"1", 0, "ValueError: can't specify a timeout for a non-blocking call"},
        {"-1", 1, "ValueError: timeout value must be a non-negative number"},
        {"4294967", 1, "ok:4294967000000000"},
        {"4294968", 1, "OverflowError: timeout value is too large"},
    };
    KvObject *globals = KvDict_New();
    for (const TimeoutCase &c : cases) {
        // A missing argument stays null, which differs from the None object made by "None".
        KvObject *arg = c.arg ? KvRun_String(c.arg, Kv_eval_input, globals, globals) : nullptr;
        ASSERT_TRUE(!c.arg || arg) << pendingMessage();
        int64_t ns = 0;
        std::string got = KvThread_ParseTimeoutArg(arg, c.blocking, &ns) == 0 ? "ok:" + std::to_string(ns)
                                                                               : pendingMessage();
        EXPECT_EQ(got, c.want) << (c.arg ? c.arg : "<none>");
        // The argument may be null here, hence the X form.
        Kv_XDECREF(arg);
    }
    Kv_DECREF(globals);
}

}  // namespace

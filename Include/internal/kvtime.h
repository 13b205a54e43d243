// Include/internal/kvtime.h: time conversions with explicit rounding, calendar fields and
// deadlines. Every wait of the lock layer is a KvTime_t of the monotonic clock.
#pragma once

#include <ctime>

#include "kvthread.h"

/// Rounding modes of the conversions.
enum KvTime_round_t : int32_t {
    KvTime_ROUND_FLOOR = 0,
    KvTime_ROUND_CEILING = 1,
    KvTime_ROUND_HALF_EVEN = 2,
    KvTime_ROUND_UP = 3,                 // away from zero: a positive timeout never becomes 0
    KvTime_ROUND_TIMEOUT = KvTime_ROUND_UP,
};

struct KvClockInfo {
    const char *implementation;
    int32_t monotonic;
    int32_t adjustable;
    double resolution;
};

/// Windows C library layout: 32-bit seconds.
struct KvTimeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

KV_BEGIN_DECLS

KV_EXPORT int64_t _KvLong_AsTime_t(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_FromTime_t(int64_t seconds) KV_NOEXCEPT;
KV_EXPORT int _KvTime_ObjectToTime_t(KvObject *obj, int64_t *sec, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT int _KvTime_ObjectToTimespec(KvObject *obj, int64_t *sec, int32_t *nsec, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT int _KvTime_ObjectToTimeval(KvObject *obj, int64_t *sec, int32_t *usec, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT KvTime_t _KvTime_FromSeconds(int32_t seconds) KV_NOEXCEPT;
KV_EXPORT int _KvTime_FromSecondsObject(KvTime_t *t, KvObject *obj, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT int _KvTime_FromMillisecondsObject(KvTime_t *t, KvObject *obj, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT KvTime_t _KvTime_FromDoubleRounded(double seconds, KvTime_round_t round, int *overflow) KV_NOEXCEPT;
KV_EXPORT double _KvTime_RoundDouble(double x, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT KvTime_t _KvTime_DivideRounded(KvTime_t t, KvTime_t unit, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT int64_t _KvTime_AsMicroseconds(KvTime_t t, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT int64_t _KvTime_AsMilliseconds(KvTime_t t, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT int _KvTime_AsTimeval(KvTime_t t, KvTimeval *tv, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT void _KvTime_AsTimeval_clamp(KvTime_t t, KvTimeval *tv, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT int _KvTime_AsTimevalTime_t(KvTime_t t, int64_t *sec, int32_t *usec, KvTime_round_t round) KV_NOEXCEPT;
KV_EXPORT KvTime_t _KvTime_Add(KvTime_t a, KvTime_t b) KV_NOEXCEPT;   // saturating
KV_EXPORT int _KvTime_MonotonicWithInfo(KvTime_t *t, KvClockInfo *info) KV_NOEXCEPT;
KV_EXPORT int _KvTime_TimeWithInfo(KvTime_t *t, KvClockInfo *info) KV_NOEXCEPT;
KV_EXPORT int _KvTime_PerfCounterWithInfo(KvTime_t *t, KvClockInfo *info) KV_NOEXCEPT;
/// Calendar fields of a timestamp; -1 with OSError or OverflowError.
KV_EXPORT int _KvTime_localtime(int64_t seconds, struct tm *tm) KV_NOEXCEPT;
KV_EXPORT int _KvTime_gmtime(int64_t seconds, struct tm *tm) KV_NOEXCEPT;
/// Monotonic now + timeout (saturating); time left until a deadline.
KV_EXPORT KvTime_t _KvDeadline_Init(KvTime_t timeout) KV_NOEXCEPT;
KV_EXPORT KvTime_t _KvDeadline_Get(KvTime_t deadline) KV_NOEXCEPT;
/// Reads the performance-counter frequency into the runtime record; status-like: 0 or -1.
KV_EXPORT int _KvTime_InitPerfCounter(void) KV_NOEXCEPT;

/// What the fast date-time parser found; offset is KvStrptime_NO_OFFSET when the text had none.
struct KvStrptimeResult {
    int32_t year, month, day, hour, minute, second, microsecond, offset, yday;
};
#define KvStrptime_NO_OFFSET INT32_MIN
/// 1 when the string matched the format completely on the fast path (result filled), 0 when
/// the fast path does not apply or found no match; never raises.
KV_EXPORT int _KvTime_Strptime(KvObject *string, KvObject *format, KvStrptimeResult *result) KV_NOEXCEPT;

KV_END_DECLS

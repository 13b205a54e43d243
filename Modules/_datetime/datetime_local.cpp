// Modules/_datetime/datetime_local.cpp: where date-time values meet the clock, POSIX time stamps and
// the local time zone: now, fromtimestamp and their UTC forms, timestamp, astimezone, the
// date constructors from the clock and the capsule's time-stamp entries.
// Invariant: local time is reached only through _KvTime_localtime / _KvTime_gmtime, so the
// FILETIME limit before 1601 applies on every path.

#include <ctime>

#include "datetime_internal.h"

#include "internal/codecs.h"
#include "internal/kvtime.h"
#include "winapi.h"

namespace kv::dt {
namespace {

using Conversion = int (*)(int64_t, struct tm *);

// Both UTC and local readings are put on this one scale of seconds, so they can be subtracted from
// each other. The year is checked before ordinalOf sees it; callers test ok, not the returned
// value.
long long secondsFromFields(int y, int mo, int d, int h, int mi, int s, bool *ok) noexcept {
    *ok = false;
    if (y < kMinYear || y > kMaxYear) {
        KvErr_Format(KvExc_ValueError, "year must be in %d..%d, not %d", kMinYear, kMaxYear, y);
        return -1;
    }
    *ok = true;
    return static_cast<long long>(ordinalOf(y, mo, d)) * 86400 + h * 3600LL + mi * 60LL + s;
}

// The local wall-clock count of the instant whose UTC count is u; -1 with an error.
int localSeconds(long long u, long long *out) noexcept {
    struct tm tm{};
    if (_KvTime_localtime(u - kEpochSeconds, &tm) < 0) return -1;
    bool ok = false;
    *out = secondsFromFields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, &ok);
    return ok ? 0 : -1;
}

// Solves local(u) = t for the UTC count of a local wall-clock time, fold choosing between
// the two candidates of a repeated hour and the rule for a time inside a gap.
int localToUtcSeconds(int y, int mo, int d, int h, int mi, int s, int fold, long long *out) noexcept {
    // The offset is not known yet, so t is first read as if it were UTC to guess it. In a zone at
    // UTC-5, t = 12:00 gives lt = 07:00, a = -5 h and u1 = 17:00, which is converted back to test
    // the guess.
    bool ok = false;
    long long t = secondsFromFields(y, mo, d, h, mi, s, &ok);
    if (!ok) return -1;
    long long lt = 0;
    if (localSeconds(t, &lt) < 0) return -1;
    long long a = lt - t;
    long long u1 = t - a, t1 = 0;
    if (localSeconds(u1, &t1) < 0) return -1;
    long long b = 0;
    // u1 is a solution, but a repeated hour has two. The offset a day away, earlier for fold 0 and
    // later for fold 1, shows whether a change lies on that side. If clocks go back from UTC-4 to
    // UTC-5 at 06:00 UTC, 01:30 gives u1 = 05:30; fold 1 finds b = -5 h and so the second
    // candidate, 06:30.
    if (t1 == t) {
        long long u2 = fold ? u1 + 86400 : u1 - 86400, probe = 0;
        if (localSeconds(u2, &probe) < 0) return -1;
        b = probe - u2;
        if (a == b) {
            *out = u1;
            return 0;
        }
    } else {
        // The guess came from the wrong side of a change, so the offset in force at u1 is tried
        // instead.
        b = t1 - u1;
    }
    long long u2 = t - b, t2 = 0;
    if (localSeconds(u2, &t2) < 0) return -1;
    if (t2 == t) {
        *out = u2;
        return 0;
    }
    // u1 stands when the second candidate does not convert back to t. If neither does, t lies in a
    // gap: fold 0 takes the later candidate and fold 1 the earlier. For a jump from UTC-5 to UTC-4
    // at 07:00 UTC, 02:30 has the candidates 07:30 and 06:30 UTC.
    if (t1 == t) {
        *out = u1;
        return 0;
    }
    *out = fold ? (u1 < u2 ? u1 : u2) : (u1 > u2 ? u1 : u2);
    return 0;
}

// Shared last step of the clock and time-stamp constructors: conv chooses local or UTC fields, and
// tzinfo is attached without shifting them.
KvObject *fromPosix(KvObject *cls, Conversion conv, long long s, int us, KvObject *tzinfo) noexcept {
    struct tm tm{};
    if (conv(s, &tm) < 0) return nullptr;
    int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday, h = tm.tm_hour, mi = tm.tm_min;
    // The C library may report second 60 for a leap second, which the date-time types cannot hold.
    int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    int fold = 0;
    if (tzinfo == Kv_None && conv == _KvTime_localtime) {
        bool ok = false;
        long long r = secondsFromFields(y, mo, d, h, mi, sec, &ok);
        if (!ok) return nullptr;
        long long probe = 0;
        // transition is the change in UTC offset over the past day, negative when clocks went
        // back. At 06:30 UTC, after a change from UTC-4 to UTC-5 at 06:00, r is 01:30 and the
        // probe is 02:30 on the day before, so transition is -3600.
        if (localSeconds(s + kEpochSeconds - 86400, &probe) < 0) return nullptr;
        long long transition = r - probe - 86400;
        if (transition < 0) {
            long long probe2 = 0;
            // An hour earlier in that example the clock also read 01:30, so this is the second
            // pass and fold becomes 1. At 08:30 UTC the readings would be 03:30 and 02:30, and
            // fold stays 0.
            if (localSeconds(s + kEpochSeconds + transition, &probe2) < 0) return nullptr;
            if (probe2 == r) fold = 1;
        }
    }
    if (cls == reinterpret_cast<KvObject *>(&KvDateTime_DateTimeType))
        return dt_make_datetime(y, mo, d, h, mi, sec, us, tzinfo, fold, &KvDateTime_DateTimeType);
    // A subclass is built by calling it, with fold handed over separately from the eight
    // positional values.
    KvObject *args = Kv_BuildValue("(iiiiiiiO)", y, mo, d, h, mi, sec, us, tzinfo);
    if (args == nullptr) return nullptr;
    KvObject *r = callClassWithFold(cls, fold, args);
    Kv_DECREF(args);
    return r;
}

KvObject *nowWith(KvObject *cls, Conversion conv, KvObject *tzinfo) noexcept {
    win::FILETIME ft;
    win::GetSystemTimePreciseAsFileTime(&ft);
    uint64_t units = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    auto ns = static_cast<int64_t>(units * 100 + 0x5E6684F4B3960000ULL);
    // Rounds to the nearest microsecond, ties to the even one: 2500 ns gives 2 and 3500 ns gives
    // 4. Division truncates toward zero, so a negative count is rounded by stepping down.
    int64_t q = ns / 1000, r = ns % 1000;
    int64_t ar = r < 0 ? -r : r;
    if (ar > 500 || (ar == 500 && (q & 1))) q += ns >= 0 ? 1 : -1;
    int64_t s = q / 1000000, us = q % 1000000;
    // Borrows a second so that us lands in 0..999999: a count of -1 microsecond becomes second -1
    // with 999999.
    if (us < 0) {
        us += 1000000;
        s -= 1;
    }
    return fromPosix(cls, conv, s, static_cast<int>(us), tzinfo);
}

KvObject *fromStampObject(KvObject *cls, Conversion conv, KvObject *stamp, KvObject *tzinfo) noexcept {
    int64_t s = 0;
    int32_t us = 0;
    if (_KvTime_ObjectToTimeval(stamp, &s, &us, KvTime_ROUND_HALF_EVEN) < 0) return nullptr;
    return fromPosix(cls, conv, s, us, tzinfo);
}

// Consumes value and accepts null, so a maker's result can be passed straight in and its error
// carries through.
KvObject *callFromutc(KvObject *tz, KvObject *value) noexcept {
    if (value == nullptr) return nullptr;
    KvObject *r = KvObject_CallMethod(tz, "fromutc", "O", value);
    Kv_DECREF(value);
    return r;
}

KvObject *fromTimestamp(KvObject *cls, KvObject *stamp, KvObject *tz) noexcept {
    if (checkTzinfoArg(tz) < 0) return nullptr;
    // With a zone, the stamp first becomes UTC fields that already carry tz, and tz.fromutc then
    // shifts them to the zone's wall time. Without one, the local fields are final.
    KvObject *r = fromStampObject(cls, tz == Kv_None ? _KvTime_localtime : _KvTime_gmtime, stamp, tz);
    return tz == Kv_None ? r : callFromutc(tz, r);
}

// The fixed-offset zone in force locally at POSIX time s, named as the C library names it.
KvObject *localZoneAt(long long s) noexcept {
    struct tm local{}, utc{};
    if (_KvTime_localtime(s, &local) < 0) return nullptr;
    char zone[100];
    // strftime returns 0 when the name is empty or does not fit, and then the buffer contents
    // cannot be relied on. The terminator turns that case into an empty string; n is at most 99,
    // so the index stays inside zone.
    size_t n = std::strftime(zone, sizeof zone, "%Z", &local);
    zone[n] = '\0';
    if (_KvTime_gmtime(s, &utc) < 0) return nullptr;
    bool ok1 = false, ok2 = false;
    // The offset is the difference between the local and UTC readings of one instant. Days are
    // part of both counts, so 23:00 on 31 December against 04:00 on 1 January gives -18000 s.
    long long a = secondsFromFields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                    local.tm_min, local.tm_sec, &ok1);
    if (!ok1) return nullptr;
    long long b = secondsFromFields(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                    utc.tm_sec, &ok2);
    if (!ok2) return nullptr;
    KvObject *offset = dt_make_delta(0, static_cast<int>(a - b), 0, 1, &KvDateTime_DeltaType);
    if (offset == nullptr) return nullptr;
    KvObject *name = nullptr;
    // Without a name the zone is made from the offset alone. Bytes the locale cannot decode are
    // kept as lone surrogates instead of raising.
    if (n > 0) {
        name = KvUnicode_DecodeLocale(zone, "surrogateescape");
        if (name == nullptr) {
            Kv_DECREF(offset);
            return nullptr;
        }
    }
    KvObject *tz = dt_make_timezone(offset, name);
    Kv_DECREF(offset);
    Kv_XDECREF(name);
    return tz;
}

long long fieldsSeconds(const unsigned char *p) noexcept {
    return static_cast<long long>(ordinalOf(getYear(p), p[2], p[3])) * 86400 + p[4] * 3600LL + p[5] * 60LL + p[6];
}

}  // namespace

KvObject *dateFromTimestamp(KvObject *cls, KvObject *stamp) noexcept {
    int64_t s = 0;
    // Rounds down, so a stamp just before midnight keeps its day: -0.5 becomes -1, still 31
    // December 1969 in UTC.
    if (_KvTime_ObjectToTime_t(stamp, &s, KvTime_ROUND_FLOOR) < 0) return nullptr;
    struct tm tm{};
    if (_KvTime_localtime(s, &tm) < 0) return nullptr;
    return makeDateOfType(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, cls);
}

KvObject *dateToday(KvObject *cls, KvObject *) noexcept {
    if (cls == reinterpret_cast<KvObject *>(&KvDateTime_DateType)) {
        struct tm tm{};
        if (_KvTime_localtime(static_cast<int64_t>(std::time(nullptr)), &tm) < 0) return nullptr;
        return dt_make_date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, &KvDateTime_DateType);
    }
    // A subclass goes through its own fromtimestamp, so an override there also shapes the result
    // of this method.
    KvTime_t t = 0;
    (void)KvTime_Time(&t);
    return KvObject_CallMethod(cls, "fromtimestamp", "d", KvTime_AsSecondsDouble(t));
}

KvObject *dateTimeNow(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *tz = Kv_None;
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw > 1) {
        KvErr_Format(KvExc_TypeError, "now() takes at most 1 argument (%zd given)", nargs + nkw);
        return nullptr;
    }
    if (nargs == 1) tz = args[0];
    // A keyword's value follows the positional ones in args. The count check above allows one
    // value in total, so a keyword's value is at args[0].
    if (nkw == 1) {
        if (!KvUnicode_EqualToUTF8(KvTuple_GET_ITEM(kwnames, 0), "tz")) {
            KvErr_Format(KvExc_TypeError, "now() got an unexpected keyword argument '%U'", KvTuple_GET_ITEM(kwnames, 0));
            return nullptr;
        }
        tz = args[0];
    }
    if (checkTzinfoArg(tz) < 0) return nullptr;
    KvObject *r = nowWith(cls, tz == Kv_None ? _KvTime_localtime : _KvTime_gmtime, tz);
    return tz == Kv_None ? r : callFromutc(tz, r);
}

KvObject *dateTimeUtcNow(KvObject *cls, KvObject *) noexcept {
    if (KvErr_WarnEx(KvExc_DeprecationWarning,
                     "datetime.datetime.utcnow() is deprecated and scheduled for removal in a future version. Use "
                     "timezone-aware objects to represent datetimes in UTC: datetime.datetime.now(datetime.UTC).",
                     1) < 0)
        return nullptr;
    // The result is naive, UTC fields with no zone attached, so timestamp() would read it as local
    // time.
    return nowWith(cls, _KvTime_gmtime, Kv_None);
}

KvObject *dateTimeFromTimestampMeth(KvObject *cls, KvObject *args, KvObject *kwargs) noexcept {
    return capiDateTimeFromStamp(cls, args, kwargs);
}

KvObject *dateTimeUtcFromTimestamp(KvObject *cls, KvObject *stamp) noexcept {
    if (KvErr_WarnEx(KvExc_DeprecationWarning,
                     "datetime.datetime.utcfromtimestamp() is deprecated and scheduled for removal in a future "
                     "version. Use timezone-aware objects to represent datetimes in UTC: "
                     "datetime.datetime.fromtimestamp(timestamp, datetime.UTC).",
                     1) < 0)
        return nullptr;
    return fromStampObject(cls, _KvTime_gmtime, stamp, Kv_None);
}

KvObject *dateTimeTimestamp(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDateTime(self)->packed;
    if (!asDateTime(self)->tzinfo_flag) {
        long long s = 0;
        if (localToUtcSeconds(getYear(p), p[2], p[3], p[4], p[5], p[6], asDateTime(self)->fold, &s) < 0)
            return nullptr;
        // The epoch is subtracted in integers before the conversion to double, so the large
        // calendar count costs no precision.
        return KvFloat_FromDouble(static_cast<double>(s - kEpochSeconds) + getMicro(p + 7) / 1e6);
    }
    DateTimeModuleState *st = nullptr;
    KvObject *module = currentModule(&st);
    if (module == nullptr) return nullptr;
    // For an aware value the date-time subtraction takes care of the offset. The module reference
    // is held until st->epoch has been used.
    KvObject *delta = KvNumber_Subtract(self, st->epoch);
    Kv_DECREF(module);
    if (delta == nullptr) return nullptr;
    KvObject *r = KvObject_CallMethod(delta, "total_seconds", nullptr);
    Kv_DECREF(delta);
    return r;
}

KvObject *dateTimeAstimezone(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"tz", nullptr};
    KvObject *tz = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O:astimezone", kwlist, &tz)) return nullptr;
    if (checkTzinfoArg(tz) < 0) return nullptr;
    const unsigned char *p = asDateTime(self)->packed;
    int fold = asDateTime(self)->fold;
    KvObject *source = nullptr;
    bool naive = !asDateTime(self)->tzinfo_flag;
    // Runs at most twice: a tzinfo whose utcoffset is None sends the loop round again with naive
    // set, and the value is then treated as local time.
    for (;;) {
        if (naive) {
            long long s0 = 0, s1 = 0;
            if (localToUtcSeconds(getYear(p), p[2], p[3], p[4], p[5], p[6], fold, &s0) < 0) return nullptr;
            if (localToUtcSeconds(getYear(p), p[2], p[3], p[4], p[5], p[6], !fold, &s1) < 0) return nullptr;
            // In a repeated hour s0 is kept. In a gap the two candidates come in reversed order
            // and s1 is taken: for 02:30 with fold 0 and a jump from UTC-5 to UTC-4 at 07:00 UTC,
            // s0 is 07:30 and s1 is 06:30, so the zone from before the jump, UTC-5, is used.
            long long chosen = (s1 != s0 && (s0 < s1) == (fold != 0)) ? s1 : s0;
            source = localZoneAt(chosen - kEpochSeconds);
            if (source == nullptr) return nullptr;
        } else {
            source = Kv_NewRef(tzinfoOf(self));
        }
        if (source == tz) {
            Kv_DECREF(source);
            return Kv_NewRef(self);
        }
        KvObject *offset = callUtcOffset(source, self);
        if (offset == nullptr) {
            Kv_DECREF(source);
            return nullptr;
        }
        if (offset == Kv_None && !naive) {
            Kv_DECREF(offset);
            Kv_DECREF(source);
            naive = true;
            continue;
        }
        Kv_DECREF(source);
        if (offset == Kv_None) {
            Kv_DECREF(offset);
            KvErr_SetString(KvExc_ValueError, "local time zone has no offset");
            return nullptr;
        }
        // UTC fields of the same instant, tagged with the UTC zone.
        KvObject *moved = addDelta(self, offset, -1);
        Kv_DECREF(offset);
        if (moved == nullptr) return nullptr;
        // q points into moved, so moved has to live until the new object has been built from these
        // bytes.
        const unsigned char *q = asDateTime(moved)->packed;
        KvObject *target = tz;
        Kv_INCREF(target);
        if (target == Kv_None) {
            Kv_DECREF(target);
            // The local zone is looked up at this very instant, so the result carries the offset
            // in force on that date, not today's.
            target = localZoneAt(fieldsSeconds(q) - kEpochSeconds);
            if (target == nullptr) {
                Kv_DECREF(moved);
                return nullptr;
            }
        }
        // fromutc is given UTC fields that already carry the target zone, and KV_TYPE(self) keeps
        // the type of a subclass.
        KvObject *utc = dt_make_datetime(getYear(q), q[2], q[3], q[4], q[5], q[6], getMicro(q + 7), target,
                                         asDateTime(self)->fold, KV_TYPE(self));
        Kv_DECREF(moved);
        if (utc == nullptr) {
            Kv_DECREF(target);
            return nullptr;
        }
        KvObject *r = KvObject_CallMethod(target, "fromutc", "O", utc);
        Kv_DECREF(utc);
        Kv_DECREF(target);
        return r;
    }
}

KvObject *capiDateTimeFromStamp(KvObject *cls, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"timestamp", "tz", nullptr};
    KvObject *stamp = nullptr, *tz = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:fromtimestamp", kwlist, &stamp, &tz)) return nullptr;
    return fromTimestamp(cls, stamp, tz);
}

KvObject *capiDateFromStamp(KvObject *cls, KvObject *args) noexcept {
    KvObject *stamp = nullptr;
    if (!KvArg_UnpackTuple(args, "fromtimestamp", 1, 1, &stamp)) return nullptr;
    return dateFromTimestamp(cls, stamp);
}

}  // namespace kv::dt

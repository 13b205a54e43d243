// Modules/time/time_calendar.cpp: the calendar half of `time`: struct_time, the conversions
// between time stamps and broken-down time, asctime/ctime, strftime over the C runtime's
// wcsftime, strptime with its fast path, and the time-zone attributes.
// Invariant: the fast parser never raises and allocates nothing; anything it cannot decide
// goes to the language-level parser.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "time_internal.h"

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/kvtime.h"
#include "winapi.h"

namespace kv::timemod {
namespace {

// Moves time values between three shapes: seconds since 1970, the C record struct tm, and the
// Python-style struct_time object. Outgoing values pass through tmToStructTime, which shifts C
// conventions to the public ones; incoming tuples pass through tupleToTm, which shifts them back,
// and then, for asctime and strftime, through checkTm. Parsing tries a strict ASCII parser first
// and hands the untouched arguments to the _strptime module when that one declines. The
// struct_time type lives in the module state, so addStructTimeType has to run before a call that
// builds such a record.
KvStructSequence_FieldDef structTimeFields[] = {
    {"tm_year", "year, for example, 1993"},
    {"tm_mon", "month of year, range [1, 12]"},
    {"tm_mday", "day of month, range [1, 31]"},
    {"tm_hour", "hours, range [0, 23]"},
    {"tm_min", "minutes, range [0, 59]"},
    {"tm_sec", "seconds, range [0, 61])"},
    {"tm_wday", "day of week, range [0, 6], Monday is 0"},
    {"tm_yday", "day of year, range [1, 366]"},
    {"tm_isdst", "1 if summer time is in effect, 0 if not, and -1 if unknown"},
    {"tm_zone", "abbreviation of timezone name"},
    {"tm_gmtoff", "offset from UTC in seconds"},
    {nullptr, nullptr},
};

// Eleven fields are named but the count given here is 9, so the sequence keeps its nine integers;
// tm_zone and tm_gmtoff sit at indexes 9 and 10 and are filled separately in tmToStructTime.
KvStructSequence_Description structTimeDesc = {
    "time.struct_time",
    "The time value as returned by gmtime(), localtime(), and strptime(), and\n"
    " accepted by asctime(), mktime() and strftime().  May be considered as a\n"
    " sequence of 9 integers.\n\n"
    " Note that several fields' values are not the same as those defined by\n"
    " the C language standard for struct tm.  For example, the value of the\n"
    " field tm_year is the actual year, not year - 1900.  See individual\n"
    " fields' descriptions for details.",
    structTimeFields,
    9,
};

// Indexed by the C tm_wday, where Sunday is 0, not by the Monday-based number of struct_time. The
// names are fixed English, so asctime and ctime do not follow the locale.
const char *const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeap(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: floorDiv(-1, 400) is -1, not 0. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) noexcept {
    // January and February are counted with the previous year, which puts a leap day at the very
    // end of the shifted year and keeps it out of the month arithmetic.
    y -= m <= 2;
    int64_t era = floorDiv(y, 400);
    int64_t yoe = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before each month; January is month
    // 10 and yields 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day zero to 1970-01-01. For that date
    // y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Fills a struct_time of this module from a C record; zone null means None.
KvObject *tmToStructTime(KvObject *module, const struct tm &tm, const char *zone, int64_t gmtoff) noexcept {
    TimeState *st = stateOf(module);
    if (st == nullptr) return nullptr;
    KvObject *v = KvStructSequence_New(reinterpret_cast<KvTypeObject *>(st->struct_time));
    if (v == nullptr) return nullptr;
    // Year, month and day of year move from C's offsets to the public ranges, and the weekday from
    // Sunday-based to Monday-based: Sunday 0 becomes (0 + 6) % 7 = 6, Monday 1 becomes 0.
    int64_t items[9] = {static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, (tm.tm_wday + 6) % 7, tm.tm_yday + 1, tm.tm_isdst};
    for (int i = 0; i < 9; i++) {
        KvObject *item = KvLong_FromLongLong(items[i]);
        if (item == nullptr) {
            Kv_DECREF(v);
            return nullptr;
        }
        // The record takes over the reference to item, so it is not released here; on a later
        // failure, dropping v is the only cleanup needed.
        KvStructSequence_SetItem(v, i, item);
    }
    KvObject *zoneObj = zone ? KvUnicode_DecodeLocale(zone, "surrogateescape") : Kv_NewRef(Kv_None);
    if (zoneObj == nullptr) {
        Kv_DECREF(v);
        return nullptr;
    }
    KvStructSequence_SetItem(v, 9, zoneObj);
    KvObject *off = KvLong_FromLongLong(gmtoff);
    if (off == nullptr) {
        Kv_DECREF(v);
        return nullptr;
    }
    KvStructSequence_SetItem(v, 10, off);
    return v;
}

// The optional seconds argument of gmtime, localtime and ctime: None or missing is now.
int timestampArg(const char *name, KvObject *const *args, Kv_ssize_t nargs, int64_t *out) noexcept {
    if (!_KvArg_CheckPositional(name, nargs, 0, 1)) return -1;
    if (nargs == 0 || args[0] == Kv_None) {
        *out = static_cast<int64_t>(std::time(nullptr));
        return 0;
    }
    // Rounding goes toward minus infinity, so a stamp of -0.5 becomes -1 and fractions before 1970
    // fall in the right second.
    return _KvTime_ObjectToTime_t(args[0], out, KvTime_ROUND_FLOOR);
}

// Builds the struct_time for a stamp in local time, working out the UTC offset from the converted
// fields rather than asking the system for it.
KvObject *localStructTime(KvObject *module, int64_t when) noexcept {
    struct tm tm{};
    if (_KvTime_localtime(when, &tm) < 0) return nullptr;
    char zone[100];
    size_t n = std::strftime(zone, sizeof zone, "%Z", &tm);
    // strftime returns 0 and leaves the buffer contents unspecified when the name does not fit, so
    // the terminator is written at n to give an empty name in that case. n stays below the buffer
    // size, so the index is in range.
    zone[n] = '\0';
    // The local fields are read as though they were UTC, and their distance from the real stamp is
    // the offset, positive east of Greenwich. One hour ahead of UTC, stamp 0 shows as 01:00,
    // giving 3600 - 0 = 3600.
    int64_t asUtc = daysFromCivil(static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                    tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    return tmToStructTime(module, tm, zone, asUtc - when);
}

// Tuple or struct_time to a C record (no range check); the text after ';' names the caller.
int tupleToTm(KvObject *tuple, const char *format, struct tm *tm) noexcept {
    if (!KvTuple_Check(tuple)) {
        KvErr_SetString(KvExc_TypeError, "Tuple or struct_time argument required");
        return -1;
    }
    int y, mon, mday, hour, min, sec, wday, yday, isdst;
    // The format must describe exactly nine ints, since nine addresses are passed whatever it
    // says.
    if (!KvArg_ParseTuple(tuple, format, &y, &mon, &mday, &hour, &min, &sec, &wday, &yday, &isdst)) return -1;
    // Below this limit y - 1900 would overflow an int.
    if (y < INT_MIN + 1900) {
        KvErr_SetString(KvExc_OverflowError, "year out of range");
        return -1;
    }
    std::memset(tm, 0, sizeof *tm);
    tm->tm_year = y - 1900;
    tm->tm_mon = mon - 1;
    tm->tm_mday = mday;
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
    // Monday-based back to Sunday-based: 6 becomes 0. The remainder also wraps large values, so 7
    // becomes 1, while -2 stays negative as -1 and is left for checkTm to reject.
    tm->tm_wday = (wday + 1) % 7;
    tm->tm_yday = yday - 1;
    tm->tm_isdst = isdst;
    return 0;
}

// Returns -1 so that a check can set the exception and fail in one statement.
int rangeError(const char *message) noexcept {
    KvErr_SetString(KvExc_ValueError, message);
    return -1;
}

// The C runtime's limits on a record built from a tuple; month 0 and day 0 mean the first.
int checkTm(struct tm *tm) noexcept {
    // tupleToTm has already subtracted one, so a month given as 0 arrives here as -1.
    if (tm->tm_mon == -1)
        tm->tm_mon = 0;
    else if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return rangeError("month out of range");
    if (tm->tm_mday == 0)
        tm->tm_mday = 1;
    else if (static_cast<unsigned>(tm->tm_mday) > 31)
        return rangeError("day of month out of range");
    if (static_cast<unsigned>(tm->tm_hour) > 23) return rangeError("hour out of range");
    if (static_cast<unsigned>(tm->tm_min) > 59) return rangeError("minute out of range");
    // Seconds of 60 and 61 are let through, matching the range documented for tm_sec.
    if (static_cast<unsigned>(tm->tm_sec) > 61) return rangeError("seconds out of range");
    // Only the lower end needs a test, because the remainder taken in tupleToTm cannot exceed 6.
    if (tm->tm_wday < 0) return rangeError("day of week out of range");
    if (tm->tm_yday == -1)
        tm->tm_yday = 0;
    else if (static_cast<unsigned>(tm->tm_yday) > 365)
        return rangeError("day of year out of range");
    return 0;
}

// Shared by asctime and ctime. The day is padded to three columns, which supplies the space after
// the month: "Thu Jan  1 00:00:00 1970". Even with every number at its widest the text is 65
// characters, well inside the buffer.
KvObject *asctimeText(const struct tm &tm) noexcept {
    char buf[96];
    // The doubled remainder keeps both table indexes in range for negative values too; -1 % 7 is
    // -1, and (-1 + 7) % 7 is 6.
    std::snprintf(buf, sizeof buf, "%s %s%3d %.2d:%.2d:%.2d %lld", kWeekdayNames[((tm.tm_wday % 7) + 7) % 7],
                  kMonthNames[((tm.tm_mon % 12) + 12) % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(tm.tm_year) + 1900);
    return KvUnicode_FromString(buf);
}

// Formats one run of ASCII text (no NUL) with wcsftime, growing the output buffer until the
// result fits or the buffer reaches 256 times the run (then the result is taken as empty).
int formatRun(const Kv_wchar *run, size_t runLength, const struct tm &tm, Kv_wchar *&out, size_t &outSize,
              KvUnicodeWriter *writer) noexcept {
    for (;;) {
        if (outSize > static_cast<size_t>(INT64_MAX) / sizeof(Kv_wchar)) {
            KvErr_NoMemory();
            return -1;
        }
        // out and outSize are references owned by formatTime, so a buffer grown for one run is
        // reused by the next, and formatTime frees it on success and failure alike. On the first
        // call out is null and this acts as a plain allocation.
        auto *grown = static_cast<Kv_wchar *>(KvMem_Realloc(out, outSize * sizeof(Kv_wchar)));
        if (grown == nullptr) {
            KvErr_NoMemory();
            return -1;
        }
        out = grown;
        // wcsftime returns 0 both for errors and for an empty result, so errno is cleared first to
        // tell them apart.
        errno = 0;
        // By default the C runtime may end the process on a bad directive. The silent handler
        // turns that into an error code; it is set for this thread only and put back right after
        // the call.
        win::CrtInvalidParameterHandler previous =
            win::crtSetThreadLocalInvalidParameterHandler(_Kv_SilentInvalidParameterHandler);
        size_t n = win::crtWcsftime(out, outSize, run, &tm);
        // Saved before the handler is restored, so that call cannot disturb the value.
        int err = errno;
        win::crtSetThreadLocalInvalidParameterHandler(previous);
        if (n == 0 && err == CRT_EINVAL) {
            KvErr_SetString(KvExc_ValueError, "Invalid format string");
            return -1;
        }
        if (n == 0 && err == CRT_ENOMEM) {
            KvErr_NoMemory();
            return -1;
        }
        // Zero without an error may mean a short buffer or a truly empty result, as "%p" gives in
        // some locales, so growth has a limit. A run of 10 characters tries 1024, 2048 and 4096,
        // then stops because 4096 is not below 2560; a run of up to 4 characters is tried once.
        if (n == 0 && outSize < 256 * runLength) {
            outSize *= 2;
            continue;
        }
        if (n == 0) return 0;
        KvObject *piece = KvUnicode_FromWideChar(out, static_cast<Kv_ssize_t>(n));
        if (piece == nullptr) return -1;
        int r = KvUnicodeWriter_WriteStr(writer, piece);
        Kv_DECREF(piece);
        return r;
    }
}

KvObject *formatTime(KvObject *format, const struct tm &tm) noexcept {
    Kv_ssize_t length = KvUnicode_GetLength(format);
    if (length < 0) return nullptr;
    if (static_cast<size_t>(length) + 1 > static_cast<size_t>(INT64_MAX) / sizeof(Kv_wchar))
        return KvErr_NoMemory();
    // Sized for the whole format plus a terminator, so no single run can overflow it.
    auto *run = static_cast<Kv_wchar *>(KvMem_Malloc((static_cast<size_t>(length) + 1) * sizeof(Kv_wchar)));
    if (run == nullptr) return KvErr_NoMemory();
    KvUnicodeWriter *writer = KvUnicodeWriter_Create(0);
    if (writer == nullptr) {
        KvMem_Free(run);
        return nullptr;
    }
    Kv_wchar *out = nullptr;
    size_t outSize = 1024;
    Kv_ssize_t i = 0;
    int r = 0;
    while (r == 0 && i < length) {
        size_t n = 0;
        while (i < length) {
            Kv_UCS4 c = KvUnicode_READ_CHAR(format, i);
            // A NUL ends the run as well, since wcsftime would take it as the end of the format
            // and drop what follows.
            if (c < 1 || c > 127) break;
            run[n++] = static_cast<Kv_wchar>(c);
            i++;
        }
        run[n] = 0;
        if (n > 0) r = formatRun(run, n, tm, out, outSize, writer);
        if (r < 0) break;
        // Text the C runtime would not take, up to the next directive, goes through as it is.
        Kv_ssize_t start = i;
        while (i < length && KvUnicode_READ_CHAR(format, i) != '%') i++;
        if (i > start) r = KvUnicodeWriter_WriteSubstring(writer, format, start, i);
    }
    KvMem_Free(out);
    KvMem_Free(run);
    // The writer must be given up exactly once: discarded on failure, or consumed by Finish on
    // success.
    if (r < 0) {
        KvUnicodeWriter_Discard(writer);
        return nullptr;
    }
    return KvUnicodeWriter_Finish(writer);
}

// month must be 1 to 12; entry 0 only pads the table so that it can be indexed directly.
int monthDays(int year, int month) noexcept {
    static const int table[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : table[month];
}

// Covers tab to carriage return (9 to 13), the four separator controls (28 to 31) and the space,
// without consulting the locale.
bool asciiSpace(int c) noexcept { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32); }

// Reads between lo and hi digits at *pos; false when fewer than lo were found.
bool readDigits(const char *s, size_t len, size_t *pos, int lo, int hi, int *value, int *count) noexcept {
    int v = 0, n = 0;
    // Stopping at hi digits lets adjacent fields split without separators, as in "20240131" for
    // "%Y%m%d". *pos moves even when too few digits are found, so a caller has to give up after
    // false.
    while (n < hi && *pos < len && s[*pos] >= '0' && s[*pos] <= '9') {
        v = v * 10 + (s[*pos] - '0');
        (*pos)++;
        n++;
    }
    *value = v;
    *count = n;
    return n >= lo;
}

// Accepts nothing, "Z", "+HHMM" or "+HH:MM" with either sign, and stores seconds: "+05:30" gives
// (5 * 60 + 30) * 60 = 19800 and "-0130" gives -5400. Empty text succeeds and leaves *offset as it
// was, so the result still says there was no offset.
bool parseOffset(const char *s, size_t len, int32_t *offset) noexcept {
    if (len == 0) return true;
    if (len == 1 && s[0] == 'Z') {
        *offset = 0;
        return true;
    }
    if ((len != 5 && len != 6) || (s[0] != '+' && s[0] != '-')) return false;
    if (len == 6 && s[3] != ':') return false;
    // The minutes start one character later when a colon is present.
    const char *mm = len == 6 ? s + 4 : s + 3;
    const char digits[4] = {s[1], s[2], mm[0], mm[1]};
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    int hours = (s[1] - '0') * 10 + (s[2] - '0');
    int minutes = (mm[0] - '0') * 10 + (mm[1] - '0');
    if (hours > 23 || minutes > 59) return false;
    *offset = (s[0] == '-' ? -1 : 1) * (hours * 60 + minutes) * 60;
    return true;
}

// Returns 1 with *out filled, or 0 with *out untouched. Zero is not a verdict that the input is
// wrong, only that this parser will not decide, so doubtful cases can be declined freely.
int fastStrptime(const char *s, size_t slen, const char *f, size_t flen, KvStrptimeResult *out) noexcept {
    // Fields the format does not mention keep these defaults, so "%H:%M" yields a time on
    // 1900-01-01.
    KvStrptimeResult r{1900, 1, 1, 0, 0, 0, 0, KvStrptime_NO_OFFSET, 0};
    unsigned seen = 0;
    size_t pos = 0;
    for (size_t fi = 0; fi < flen; fi++) {
        char c = f[fi];
        if (asciiSpace(static_cast<unsigned char>(c))) {
            // A stretch of whitespace in the format needs at least one whitespace character in the
            // input, then swallows all that follow.
            if (pos >= slen || !asciiSpace(static_cast<unsigned char>(s[pos]))) return 0;
            while (fi + 1 < flen && asciiSpace(static_cast<unsigned char>(f[fi + 1]))) fi++;
            while (pos < slen && asciiSpace(static_cast<unsigned char>(s[pos]))) pos++;
            continue;
        }
        if (c != '%') {
            if (pos >= slen || s[pos] != c) return 0;
            pos++;
            continue;
        }
        if (fi + 1 >= flen) return 0;
        char d = f[++fi];
        if (d == '%') {
            if (pos >= slen || s[pos] != '%') return 0;
            pos++;
            continue;
        }
        static const char kDirectives[] = "YymdHMSfz";
        const char *where = std::strchr(kDirectives, d);
        // strchr also finds the terminator of the table, so a NUL in the format has to be refused
        // separately.
        if (where == nullptr || d == '\0') return 0;
        // The bit follows the position in kDirectives: Y is 0x1, y is 0x2, m is 0x4, d is 0x8. The
        // masks tested after the loop depend on that order, so a new directive belongs at the end.
        unsigned bit = 1u << (where - kDirectives);
        if (seen & bit) return 0;
        seen |= bit;
        if (d == 'z') {
            // The offset takes the whole rest of the input, so it is handled only as the last item
            // of the format.
            if (fi + 1 != flen) return 0;
            if (!parseOffset(s + pos, slen - pos, &r.offset)) return 0;
            pos = slen;
            continue;
        }
        int lo = 1, hi = 2, value = 0, count = 0;
        if (d == 'Y') lo = hi = 4;
        if (d == 'y') lo = hi = 2;
        if (d == 'f') hi = 6;
        // A day or hour may be padded with one space, which counts as the first of its two
        // columns; " 5" therefore reads one digit.
        if ((d == 'd' || d == 'H') && pos < slen && s[pos] == ' ') {
            pos++;
            hi = 1;
        }
        if (!readDigits(s, slen, &pos, lo, hi, &value, &count)) return 0;
        switch (d) {
            case 'Y': r.year = value; break;
            // Two-digit years turn at 69: 68 means 2068 and 69 means 1969.
            case 'y': r.year = value < 69 ? value + 2000 : value + 1900; break;
            case 'm':
                if (value < 1 || value > 12) return 0;
                r.month = value;
                break;
            case 'd':
                if (value < 1 || value > 31) return 0;
                r.day = value;
                break;
            case 'H':
                if (value > 23) return 0;
                r.hour = value;
                break;
            case 'M':
                if (value > 59) return 0;
                r.minute = value;
                break;
            case 'S':
                if (value > 61) return 0;
                r.second = value;
                break;
            case 'f':
                // The digits are a decimal fraction, so missing places are filled on the right:
                // "5" becomes 500000 microseconds.
                for (int k = count; k < 6; k++) value *= 10;
                r.microsecond = value;
                break;
            default: return 0;
        }
    }
    // Input left over after the format is used up also goes to the other parser.
    if (pos != slen) return 0;
    if ((seen & 0x3) == 0x3) return 0;
    // A day without any year is declined, as the default year 1900 would decide whether 29
    // February exists.
    if ((seen & 0x8) && !(seen & 0x3)) return 0;
    if (r.year < 1) return 0;
    // Checked after the loop because year, month and day may come in any order; 29 February 2023
    // is declined here.
    if (r.day > monthDays(r.year, r.month)) return 0;
    static const int before[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // Day of year counted from 1: for 1 March 2024, 59 + 1 + 1 = 61.
    r.yday = before[r.month] + (r.month > 2 && isLeap(r.year) ? 1 : 0) + r.day;
    *out = r;
    return 1;
}

}  // namespace

// A macro rather than a constant, so the compiler can join it to the string literals of both
// docstrings below.
#define KV_TIME_FORMAT_CODES \
    "Commonly used format codes:\n\n" \
    "%Y  Year with century as a decimal number.\n" \
    "%m  Month as a decimal number [01,12].\n" \
    "%d  Day of the month as a decimal number [01,31].\n" \
    "%H  Hour (24-hour clock) as a decimal number [00,23].\n" \
    "%M  Minute as a decimal number [00,59].\n" \
    "%S  Second as a decimal number [00,61].\n" \
    "%z  Time zone offset from UTC.\n" \
    "%a  Locale's abbreviated weekday name.\n" \
    "%A  Locale's full weekday name.\n" \
    "%b  Locale's abbreviated month name.\n" \
    "%B  Locale's full month name.\n" \
    "%c  Locale's appropriate date and time representation.\n" \
    "%I  Hour (12-hour clock) as a decimal number [01,12].\n" \
    "%p  Locale's equivalent of either AM or PM.\n\n" \
    "Other codes may be available on your platform.  See documentation for\n" \
    "the C library strftime function.\n"

const char kStrftimeDoc[] =
    "strftime(format[, time_tuple]) -> string\n\n"
    "Convert a time tuple to a string according to a format specification.\n"
    "See the library reference manual for formatting codes. When the time tuple\n"
    "is not present, current time as returned by localtime() is used.\n\n" KV_TIME_FORMAT_CODES;

const char kStrptimeDoc[] =
    "strptime(string[, format]) -> struct_time\n\n"
    "Parse a string to a time tuple according to a format specification.\n"
    "See the library reference manual for formatting codes (same as\n"
    "strftime()).\n\n" KV_TIME_FORMAT_CODES;

KvObject *gmtime(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    int64_t when = 0;
    if (timestampArg("gmtime", args, nargs, &when) < 0) return nullptr;
    struct tm tm{};
    errno = 0;
    if (_KvTime_gmtime(when, &tm) < 0) return nullptr;
    return tmToStructTime(module, tm, "UTC", 0);
}

KvObject *localtime(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    int64_t when = 0;
    if (timestampArg("localtime", args, nargs, &when) < 0) return nullptr;
    return localStructTime(module, when);
}

// Unlike ctime, which takes a stamp and treats None as now, this takes a tuple, and an explicit
// None is a TypeError from tupleToTm.
KvObject *asctime(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("asctime", nargs, 0, 1)) return nullptr;
    struct tm tm{};
    if (nargs == 0) {
        if (_KvTime_localtime(static_cast<int64_t>(std::time(nullptr)), &tm) < 0) return nullptr;
    } else if (tupleToTm(args[0], "iiiiiiiii;asctime(): illegal time tuple argument", &tm) < 0 || checkTm(&tm) < 0) {
        return nullptr;
    }
    return asctimeText(tm);
}

KvObject *ctime(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    int64_t when = 0;
    if (timestampArg("ctime", args, nargs, &when) < 0) return nullptr;
    struct tm tm{};
    if (_KvTime_localtime(when, &tm) < 0) return nullptr;
    return asctimeText(tm);
}

// Skips checkTm on purpose of range: the C runtime normalizes out-of-range fields itself, so a day
// of 32 rolls into the next month.
KvObject *mktime(KvObject *, KvObject *tuple) noexcept {
    struct tm tm{};
    if (tupleToTm(tuple, "iiiiiiiii;mktime(): illegal time tuple argument", &tm) < 0) return nullptr;
    tm.tm_wday = -1;  // left alone by a failing conversion
    int64_t t = win::crtMktime64(&tm);
    // -1 is also the valid stamp for one second before 1970, so it counts as failure only if
    // tm_wday is still -1; a successful conversion sets it to 0 to 6.
    if (t == -1 && tm.tm_wday == -1) {
        KvErr_SetString(KvExc_OverflowError, "mktime argument out of range");
        return nullptr;
    }
    return KvFloat_FromDouble(static_cast<double>(t));
}

KvObject *strftime(KvObject *, KvObject *args) noexcept {
    KvObject *format = nullptr, *tuple = nullptr;
    if (!KvArg_ParseTuple(args, "U|O:strftime", &format, &tuple)) return nullptr;
    struct tm tm{};
    if (tuple == nullptr) {
        if (_KvTime_localtime(static_cast<int64_t>(std::time(nullptr)), &tm) < 0) return nullptr;
    } else if (tupleToTm(tuple, "iiiiiiiii;strftime(): illegal time tuple argument", &tm) < 0 ||
               checkTm(&tm) < 0) {
        return nullptr;
    }
    long long year = static_cast<long long>(tm.tm_year) + 1900;
    // Checked before formatting, and for the current time as well as for a given tuple.
    if (year < 1 || year > 9999) {
        KvErr_SetString(KvExc_ValueError, "strftime() requires year in [1; 9999]");
        return nullptr;
    }
    // tupleToTm accepts any int for this flag, so it is narrowed to the three meanings -1, 0 and
    // 1.
    if (tm.tm_isdst < -1) tm.tm_isdst = -1;
    if (tm.tm_isdst > 1) tm.tm_isdst = 1;
    return formatTime(format, tm);
}

KvObject *strptime(KvObject *module, KvObject *args) noexcept {
    // Only the two-argument form is tried here; a call without a format goes straight to
    // _strptime, which also reports a wrong argument count.
    if (KvTuple_GET_SIZE(args) == 2) {
        KvStrptimeResult r;
        if (_KvTime_Strptime(KvTuple_GET_ITEM(args, 0), KvTuple_GET_ITEM(args, 1), &r)) {
            int64_t y = r.year - 1;
            // Days counted with 1 January of year 1, a Monday, as day 1. For 1970-01-01 this is
            // 719163; (719163 + 6) % 7 is 3, Thursday counted from Monday, and the line below
            // turns it into 4 for the C record.
            int64_t ordinal = 365 * y + y / 4 - y / 100 + y / 400 + r.yday;
            struct tm tm{};
            tm.tm_year = r.year - 1900;
            tm.tm_mon = r.month - 1;
            tm.tm_mday = r.day;
            tm.tm_hour = r.hour;
            tm.tm_min = r.minute;
            tm.tm_sec = r.second;
            tm.tm_wday = static_cast<int>((ordinal + 6) % 7 + 1) % 7;  // Sunday-based, as a C record
            tm.tm_yday = r.yday - 1;
            tm.tm_isdst = -1;
            KvObject *v = tmToStructTime(module, tm, nullptr, r.offset == KvStrptime_NO_OFFSET ? 0 : r.offset);
            // tmToStructTime can only store an integer offset, so without a parsed one its
            // placeholder 0 is replaced by None. The old item is released by hand before the slot
            // is overwritten.
            if (v != nullptr && r.offset == KvStrptime_NO_OFFSET) {
                Kv_DECREF(KvStructSequence_GetItem(v, 10));
                KvStructSequence_SetItem(v, 10, Kv_NewRef(Kv_None));
            }
            return v;
        }
    }
    // Invalid input gets its exception from this call, since the fast path leaves none.
    KvObject *parse = KvImport_ImportModuleAttrString("_strptime", "_strptime_time");
    if (parse == nullptr) return nullptr;
    KvObject *result = KvObject_Call(parse, args, nullptr);
    Kv_DECREF(parse);
    return result;
}

int addZoneAttributes(KvObject *module) noexcept {
    // Must come first, as it sets the runtime's zone and daylight values read below.
    win::crtTzset();
    long zone = win::crtTimezone();
    if (KvModule_AddIntConstant(module, "timezone", zone) < 0) return -1;
    // Summer time is taken to be one hour ahead. These values count seconds west of UTC, the
    // opposite sign to tm_gmtoff, so one hour east gives timezone -3600 and altzone -7200.
    if (KvModule_AddIntConstant(module, "altzone", zone - 3600) < 0) return -1;
    if (KvModule_AddIntConstant(module, "daylight", win::crtDaylight()) < 0) return -1;
    win::TIME_ZONE_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    (void)win::GetTimeZoneInformation(&info);
    // The names are fixed arrays of 32 characters, so the scan is bounded instead of relying on a
    // terminator.
    auto wideLength = [](const Kv_wchar *w) {
        Kv_ssize_t n = 0;
        while (n < 32 && w[n]) n++;
        return n;
    };
    // The N codes hand both new strings over to the tuple, so they need no release here.
    KvObject *names = Kv_BuildValue("(NN)", KvUnicode_FromWideChar(info.StandardName, wideLength(info.StandardName)),
                                    KvUnicode_FromWideChar(info.DaylightName, wideLength(info.DaylightName)));
    if (names == nullptr) return -1;
    int r = KvModule_AddObjectRef(module, "tzname", names);
    // The module holds its own reference after AddObjectRef, so the local one is dropped whether
    // or not that worked.
    Kv_DECREF(names);
    return r < 0 || KvErr_Occurred() ? -1 : 0;
}

int addStructTimeType(KvObject *module, TimeState *st) noexcept {
    KvTypeObject *type = _KvStructSequence_NewType(&structTimeDesc, Kv_TPFLAGS_IMMUTABLETYPE);
    if (type == nullptr) return -1;
    // The module state takes ownership of the new type and any earlier one is released.
    Kv_XSETREF(st->struct_time, reinterpret_cast<KvObject *>(type));
    return KvModule_AddType(module, type);
}

}  // namespace kv::timemod

// Entry point with C linkage to the fast parser: 1 means result is filled, 0 means the caller
// should use the full parser, with no exception left pending by the text conversion.
extern "C" int _KvTime_Strptime(KvObject *string, KvObject *format, KvStrptimeResult *result) KV_NOEXCEPT {
    // Subclasses of str are declined, as they may override behaviour that reading the raw text
    // would bypass.
    if (!KvUnicode_CheckExact(string) || !KvUnicode_CheckExact(format)) return 0;
    // For ASCII text one byte is one character, which the byte-wise parser relies on.
    if (!_KvUnicode_IS_ASCII(string) || !_KvUnicode_IS_ASCII(format)) return 0;
    Kv_ssize_t slen = 0, flen = 0;
    const char *s = KvUnicode_AsUTF8AndSize(string, &slen);
    const char *f = KvUnicode_AsUTF8AndSize(format, &flen);
    if (s == nullptr || f == nullptr) {
        KvErr_Clear();
        return 0;
    }
    return kv::timemod::fastStrptime(s, static_cast<size_t>(slen), f, static_cast<size_t>(flen), result);
}

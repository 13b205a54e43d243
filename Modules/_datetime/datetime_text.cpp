// Modules/_datetime/datetime_text.cpp: the text forms of the date-time types: the ISO 8601 readers
// and writers, the UTC offset text, strftime with the directives the module rewrites itself,
// ctime, and the strptime class methods with their fast path.
// Invariant: the readers work on the UTF-8 form and either produce every field or raise;
// range checks are left to the makers, which give their own messages.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "datetime_internal.h"

#include "internal/kvtime.h"

namespace kv::dt {
namespace {

const char *const kWeekdayAbbr[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char *const kMonthAbbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

KvObject *invalidIso(KvObject *text) noexcept {
    KvErr_Format(KvExc_ValueError, "Invalid isoformat string: %R", text);
    return nullptr;
}


// The UTF-8 form of a fromisoformat argument: 0, or -1 with the error set (TypeError for a
// non-str, the isoformat ValueError for text that cannot be encoded).
int isoText(KvObject *text, const char **s, Kv_ssize_t *n) noexcept {
    if (requireStr(text, "fromisoformat", "argument") < 0) return -1;
    *s = KvUnicode_AsUTF8AndSize(text, n);
    if (*s != nullptr) return 0;
    KvErr_Clear();
    invalidIso(text);
    return -1;
}
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads n digits at s; false when one is missing.
bool digits(const char *s, const char *end, int n, int *out) noexcept {
    // out is written only once n digits have been read, and the bound is tested before each
    // character is touched.
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (s + i >= end || !digit(s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// The date part: YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D], YYYYWww[D]; 0 or -1 (invalid).
int parseIsoDate(const char *s, Kv_ssize_t n, int *year, int *month, int *day) noexcept {
    const char *end = s + n;
    if (!digits(s, end, 4, year)) return -1;
    const char *p = s + 4;
    // The character after the year fixes the form, and the later separators must agree with it:
    // 2020-0101 and 202001-01 are both rejected.
    bool extended = p < end && *p == '-';
    if (extended) p++;
    if (p < end && *p == 'W') {
        p++;
        // A week without a weekday means its Monday.
        int week = 0, weekday = 1;
        if (!digits(p, end, 2, &week)) return -1;
        p += 2;
        if (p < end) {
            if (extended) {
                if (*p != '-') return -1;
                p++;
            }
            if (!digits(p, end, 1, &weekday)) return -1;
        }
        if (*year < kMinYear || *year > kMaxYear || week < 1 || week > 53 || (week == 53 && !hasIsoWeek53(*year)) ||
            weekday < 1 || weekday > 7)
            return -1;
        // Counts days from the Monday of week 1, which may fall in the previous year: 2020-W01-1
        // is 30 December 2019, so the year can change too. The ordinal is checked again because a
        // week at the end of the range can run past the last supported day.
        long long ordinal = static_cast<long long>(isoWeekOneMonday(*year)) + (week - 1) * 7LL + (weekday - 1);
        if (ordinal < 1 || ordinal > kMaxOrdinal) return -1;
        ymdFromOrdinal(static_cast<int>(ordinal), year, month, day);
        return 0;
    }
    if (!digits(p, end, 2, month)) return -1;
    p += 2;
    if (extended) {
        if (p >= end || *p != '-') return -1;
        p++;
    }
    if (!digits(p, end, 2, day)) return -1;
    return 0;
}

// Hour, minute, second and microsecond of [start, end); 0 or -1 (invalid).
int parseIsoTimeFields(const char *s, const char *end, int *h, int *m, int *sec, int *us) noexcept {
    *h = *m = *sec = *us = 0;
    // The zeroes set above matter on failure too: fields read before the fault keep their values
    // and the rest stay 0, which parseIsoTime relies on for its range checks.
    int *fields[3] = {h, m, sec};
    const char *p = s;
    bool extended = false;
    for (int i = 0; i < 3; i++) {
        if (!digits(p, end, 2, fields[i])) return -1;
        p += 2;
        // The character after the hour settles whether colons are required. Input may stop after
        // any complete group, so 12 and 12:30 are both valid.
        if (i == 0) extended = p < end && *p == ':';
        if (p == end) return 0;
        char c = *p;
        if (c == '.' || c == ',') {
            // A decimal point or comma is accepted after the seconds alone and needs at least one
            // character behind it.
            if (i != 2 || end - p == 1) return -1;
            p++;
            break;
        }
        // A lone character after a group is a dangling separator or digit, never a fraction.
        if (end - p == 1) return -1;
        // In the extended form a colon must part the groups and may not follow the seconds. In the
        // basic form nothing is skipped, and a stray character fails in digits on the next turn.
        if (extended) {
            if (c != ':' || i == 2) return -1;
            p++;
        } else if (i == 2) {
            break;  // basic form: the digits after the second are the fraction
        }
    }
    // The fraction: up to six digits scaled to microseconds, further digits dropped.
    int count = 0, v = 0;
    // The digit count selects the scale: .25 gives v = 25 and count = 2, so 25 * 10000 = 250000
    // microseconds. A seventh digit is dropped without rounding.
    while (p < end && count < 6) {
        if (!digit(*p)) return -1;
        v = v * 10 + (*p - '0');
        p++;
        count++;
    }
    if (count == 0) return -1;
    while (p < end && digit(*p)) p++;
    if (p != end) return -1;
    static const int scale[7] = {1, 100000, 10000, 1000, 100, 10, 1};
    *us = v * scale[count];
    return 0;
}

// The sign is applied to both offsetSeconds and offsetUs, so an offset of minus half a second is 0
// and -500000. hasOffset tells a zero offset from a missing one.
struct IsoTime {
    int hour, minute, second, us;
    int hasOffset, offsetSeconds, offsetUs;
};

// The time with its offset part; 0, -1 (invalid, no error set) or -2 (error set).
int parseIsoTime(const char *s, const char *end, IsoTime *t) noexcept {
    // The first Z, plus or minus ends the clock part. Callers pass text without a date, so a minus
    // here cannot be a date separator.
    const char *tz = s;
    while (tz < end && *tz != 'Z' && *tz != '+' && *tz != '-') tz++;
    if (parseIsoTimeFields(s, tz, &t->hour, &t->minute, &t->second, &t->us) < 0) return -1;
    t->hasOffset = 0;
    t->offsetSeconds = t->offsetUs = 0;
    if (tz == end) return 0;
    if (*tz == 'Z') {
        if (tz + 1 != end) return -1;
        t->hasOffset = 1;
        return 0;
    }
    int sign = *tz == '-' ? -1 : 1;
    int oh, om, os, ous;
    // r is not acted on at once. In an offset of +25: the lone colon is malformed, but oh already
    // holds 25 and the hour error is raised.
    int r = parseIsoTimeFields(tz + 1, end, &oh, &om, &os, &ous);
    // Range errors of the offset win over a malformed rest.
    if (oh > 23) {
        KvErr_Format(KvExc_ValueError, "hour must be in 0..23, not %i", oh);
        return -2;
    }
    if (om > 59) {
        KvErr_Format(KvExc_ValueError, "minute must be in 0..59, not %i", om);
        return -2;
    }
    if (os > 59) {
        KvErr_Format(KvExc_ValueError, "second must be in 0..59, not %i", os);
        return -2;
    }
    if (r < 0) return -1;
    t->hasOffset = 1;
    // An offset of -05:30 gives -(5 * 3600 + 30 * 60) = -19800.
    t->offsetSeconds = sign * (oh * 3600 + om * 60 + os);
    t->offsetUs = sign * ous;
    return 0;
}

// Accepts 24:00 as the end of a day. A result of 1 means the hour was set to 0 and the step to the
// next day is left to the caller; 0 means nothing changed, and -1 that ValueError is set.
int hour24Rule(IsoTime *t) noexcept {
    if (t->hour != 24) return 0;
    if (t->minute != 0 || t->second != 0 || t->us != 0) {
        KvErr_SetString(KvExc_ValueError, "minute, second, and microsecond must be 0 when hour is 24");
        return -1;
    }
    t->hour = 0;
    return 1;
}

// Formats the time part for a timespec name; -1 with ValueError for an unknown one.
int formatTimespec(char *buf, size_t size, const char *timespec, int h, int m, int s, int us) noexcept {
    // The name auto is resolved first, so the chain below treats it like a name from the caller.
    // Milliseconds are cut, not rounded: 999999 microseconds print as 999.
    if (std::strcmp(timespec, "auto") == 0) timespec = us ? "microseconds" : "seconds";
    if (std::strcmp(timespec, "hours") == 0)
        std::snprintf(buf, size, "%02d", h);
    else if (std::strcmp(timespec, "minutes") == 0)
        std::snprintf(buf, size, "%02d:%02d", h, m);
    else if (std::strcmp(timespec, "seconds") == 0)
        std::snprintf(buf, size, "%02d:%02d:%02d", h, m, s);
    else if (std::strcmp(timespec, "milliseconds") == 0)
        std::snprintf(buf, size, "%02d:%02d:%02d.%03d", h, m, s, us / 1000);
    else if (std::strcmp(timespec, "microseconds") == 0)
        std::snprintf(buf, size, "%02d:%02d:%02d.%06d", h, m, s, us);
    else {
        KvErr_SetString(KvExc_ValueError, "Unknown timespec value");
        return -1;
    }
    return 0;
}

// A missing argument means auto. A null result means an error is set, so callers must return at
// once.
const char *timespecArg(KvObject *timespec) noexcept {
    if (timespec == nullptr) return "auto";
    if (!KvUnicode_Check(timespec)) {
        requireStr(timespec, "isoformat", "argument 'timespec'");
        return nullptr;
    }
    return _KvUnicode_AsUTF8NoNUL(timespec);
}

// Appends the offset of tzinfo.utcoffset(arg) to text (consumed); null on error.
KvObject *withOffset(KvObject *text, KvObject *tzinfo, KvObject *arg) noexcept {
    // Null text passes through, so a maker's result can be given directly, and a value without a
    // zone gets no suffix.
    if (text == nullptr || tzinfo == Kv_None) return text;
    char buf[100];
    if (formatUtcOffset(buf, sizeof buf, ":", tzinfo, arg) < 0) {
        Kv_DECREF(text);
        return nullptr;
    }
    KvObject *tail = KvUnicode_FromString(buf);
    KvUnicode_AppendAndDel(&text, tail);
    return text;
}

// Whether the C library pads small years to four digits ("0099"), probed once.
bool platformPadsYears() noexcept {
    static int pads = -1;
    if (pads < 0) {
        // tm_year counts from 1900, so this is the year 99. The five bytes just hold four digits
        // and the terminator; a library that writes 99 returns n = 2 and the answer is false. The
        // result is kept for later calls.
        struct tm tm{};
        tm.tm_year = 99 - 1900;
        tm.tm_mday = 1;
        char buf[5] = {0};
        size_t n = std::strftime(buf, sizeof buf, "%Y", &tm);
        pads = n == 4 && std::strcmp(buf, "0099") == 0;
    }
    return pads == 1;
}

}  // namespace

// Writes an empty string and returns 0 when the offset is None, so callers can use buf without a
// special case; -1 means an error is set.
int formatUtcOffset(char *buf, size_t size, const char *sep, KvObject *tzinfo, KvObject *arg) noexcept {
    buf[0] = '\0';
    KvObject *off = callUtcOffset(tzinfo, arg);
    if (off == nullptr) return -1;
    if (off == Kv_None) {
        Kv_DECREF(off);
        return 0;
    }
    long long total = deltaMicros(off);
    Kv_DECREF(off);
    char sign = '+';
    // Dividing the absolute value keeps the sign out of the fields: -19800000000 microseconds give
    // secs = 19800, hours = 5 and minutes = 330 % 60 = 30, printed as -05:30.
    if (total < 0) {
        sign = '-';
        total = -total;
    }
    int us = static_cast<int>(total % 1000000);
    int secs = static_cast<int>(total / 1000000);
    int hours = secs / 3600, minutes = secs / 60 % 60, seconds = secs % 60;
    // Seconds are printed when they are not zero, and nonzero microseconds force them even at 00.
    if (us)
        std::snprintf(buf, size, "%c%02d%s%02d%s%02d.%06d", sign, hours, sep, minutes, sep, seconds, us);
    else if (seconds)
        std::snprintf(buf, size, "%c%02d%s%02d%s%02d", sign, hours, sep, minutes, sep, seconds);
    else
        std::snprintf(buf, size, "%c%02d%s%02d", sign, hours, sep, minutes);
    return 0;
}

int requireStr(KvObject *obj, const char *method, const char *argument) noexcept {
    if (KvUnicode_Check(obj)) return 0;
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", method, argument, "str",
                 obj == Kv_None ? "None" : KV_TYPE(obj)->tp_name);
    return -1;
}

KvObject *dateIsoformat(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDate(self)->packed;
    return KvUnicode_FromFormat("%04d-%02d-%02d", getYear(p), p[2], p[3]);
}

KvObject *timeIsoformat(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"timespec", nullptr};
    KvObject *timespec = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O:isoformat", kwlist, &timespec)) return nullptr;
    const char *spec = timespecArg(timespec);
    if (spec == nullptr) return nullptr;
    const unsigned char *p = asTime(self)->packed;
    char buf[64];
    if (formatTimespec(buf, sizeof buf, spec, p[0], p[1], p[2], getMicro(p + 3)) < 0) return nullptr;
    // A time has no date, so utcoffset is asked with None. A zone that answers None adds no
    // suffix.
    return withOffset(KvUnicode_FromString(buf), tzinfoOf(self), Kv_None);
}

KvObject *dateTimeIsoformat(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"sep", "timespec", nullptr};
    KvObject *sep = nullptr, *timespec = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OO:isoformat", kwlist, &sep, &timespec)) return nullptr;
    Kv_UCS4 sepChar = 'T';
    if (sep != nullptr) {
        if (!KvUnicode_Check(sep)) {
            KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "isoformat", "argument 'sep'",
                         "a unicode character", sep == Kv_None ? "None" : KV_TYPE(sep)->tp_name);
            return nullptr;
        }
        if (KvUnicode_GetLength(sep) != 1) {
            KvErr_Format(KvExc_TypeError, "isoformat(): argument 'sep' must be a unicode character, not a string of length %zd",
                         KvUnicode_GetLength(sep));
            return nullptr;
        }
        // The separator may be any single code point, so it is kept as Kv_UCS4 and formatted by
        // KvUnicode_FromFormat instead of going through the char buffer.
        sepChar = KvUnicode_ReadChar(sep, 0);
    }
    const char *spec = timespecArg(timespec);
    if (spec == nullptr) return nullptr;
    const unsigned char *p = asDateTime(self)->packed;
    char buf[64];
    if (formatTimespec(buf, sizeof buf, spec, p[4], p[5], p[6], getMicro(p + 7)) < 0) return nullptr;
    KvObject *text = KvUnicode_FromFormat("%04d-%02d-%02d%c%s", getYear(p), p[2], p[3], static_cast<int>(sepChar), buf);
    return withOffset(text, tzinfoOf(self), self);
}

// On success the caller owns the returned reference on each path. A zero offset, from Z or +00:00,
// gives the shared UTC object, and no offset gives None.
KvObject *timezoneFromOffsetFields(int hasOffset, int seconds, int us) noexcept {
    if (hasOffset != 1) return Kv_NewRef(Kv_None);
    if (seconds == 0 && us == 0) return Kv_NewRef(utcObj());
    KvObject *delta = dt_make_delta(0, seconds, us, 1, &KvDateTime_DeltaType);
    if (delta == nullptr) return nullptr;
    KvObject *tz = dt_make_timezone(delta, nullptr);
    Kv_DECREF(delta);
    return tz;
}

KvObject *dateFromIsoformat(KvObject *cls, KvObject *text) noexcept {
    Kv_ssize_t n = 0;
    const char *s = nullptr;
    if (isoText(text, &s, &n) < 0) return nullptr;
    int y, m, d;
    // The lengths match the accepted forms: 7 for 2020W01, 8 for 20200101, 2020-W01 or 2020W011,
    // and 10 for 2020-01-01 or 2020-W01-1.
    if ((n != 7 && n != 8 && n != 10) || parseIsoDate(s, n, &y, &m, &d) < 0) return invalidIso(text);
    return makeDateOfType(y, m, d, cls);
}

KvObject *timeFromIsoformat(KvObject *cls, KvObject *text) noexcept {
    Kv_ssize_t n = 0;
    const char *s = nullptr;
    if (isoText(text, &s, &n) < 0) return nullptr;
    if (n > 0 && s[0] == 'T') {
        s++;
        n--;
    }
    IsoTime t;
    int r = parseIsoTime(s, s + n, &t);
    // At -2 a range error is already set and must not be overwritten; -1 gets the general message.
    if (r == -2) return nullptr;
    if (r < 0) return invalidIso(text);
    // 24:00 becomes 00:00, and the result 1 is ignored because a time has no day to carry into.
    if (hour24Rule(&t) < 0) return nullptr;
    KvObject *tz = timezoneFromOffsetFields(t.hasOffset, t.offsetSeconds, t.offsetUs);
    if (tz == nullptr) return nullptr;
    KvObject *result;
    if (cls == reinterpret_cast<KvObject *>(&KvDateTime_TimeType))
        result = dt_make_time(t.hour, t.minute, t.second, t.us, tz, 0, &KvDateTime_TimeType);
    else
        result = KvObject_CallFunction(cls, "iiiiO", t.hour, t.minute, t.second, t.us, tz);
    Kv_DECREF(tz);
    return result;
}

KvObject *dateTimeFromIsoformat(KvObject *cls, KvObject *text) noexcept {
    if (requireStr(text, "fromisoformat", "argument") < 0) return nullptr;
    Kv_ssize_t len = KvUnicode_GetLength(text);
    // Seven characters are the shortest date, and this check also keeps the reads of s[4] and s[5]
    // below inside the text.
    if (len < 7) return invalidIso(text);
    // A lone surrogate as the separator would make the text unencodable; it is replaced.
    KvObject *source = Kv_NewRef(text);
    // These are the ends of the accepted date forms, where a separator can stand. The swap for T
    // is made in a copy, so error messages still show the original text.
    for (Kv_ssize_t pos : {7, 8, 10}) {
        if (pos >= len) break;
        Kv_UCS4 c = KvUnicode_ReadChar(text, pos);
        if (c >= 0xD800 && c <= 0xDFFF) {
            KvObject *head = KvUnicode_Substring(text, 0, pos);
            KvObject *tail = KvUnicode_Substring(text, pos + 1, len);
            KvObject *joined = head && tail ? KvUnicode_FromFormat("%UT%U", head, tail) : nullptr;
            Kv_XDECREF(head);
            Kv_XDECREF(tail);
            if (joined == nullptr) {
                Kv_DECREF(source);
                return nullptr;
            }
            Kv_SETREF(source, joined);
            break;
        }
    }
    Kv_ssize_t L = 0;
    const char *s = KvUnicode_AsUTF8AndSize(source, &L);
    if (s == nullptr) {
        KvErr_Clear();
        Kv_DECREF(source);
        return invalidIso(text);
    }
    Kv_ssize_t p;
    if (L == 7) {
        p = 7;
    } else if (s[4] == '-') {
        // 2020-W01T12 ends its date at 8, as no hyphen follows the week. In 2020-W01-1T12 position
        // 10 is no digit, so the date is 10 long; in 2020-W01-12:30 it is one, so the second
        // hyphen is the separator and the date ends at 8. The length tests come before the reads
        // of s[8] and s[10] and keep them inside the text.
        if (s[5] != 'W')
            p = 10;
        else if (L == 8 || s[8] != '-')
            p = 8;
        else if (L == 9) {
            Kv_DECREF(source);
            return invalidIso(text);
        } else if (L == 10 || !digit(s[10]))
            p = 10;
        else
            p = 8;
    } else if (s[4] == 'W') {
        // With a digit as the separator the parity of the run decides, since basic time groups
        // come in pairs: 2020W0151230 has k = 12 and ends its date at 7, while 2020W01591230 has k
        // = 13 and ends it at 8.
        Kv_ssize_t k = 7;
        while (k < L && digit(s[k])) k++;
        p = (k == 7 || k == 8) ? k : (k % 2 ? 8 : 7);
    } else {
        p = 8;
    }
    int y, mo, d;
    // p can lie past the end, as with a hyphenated text of 8 characters, so it is cut to L.
    if (parseIsoDate(s, p < L ? p : L, &y, &mo, &d) < 0) {
        Kv_DECREF(source);
        return invalidIso(text);
    }
    IsoTime t{0, 0, 0, 0, 0, 0, 0};
    if (p < L) {
        // The separator may take several bytes in UTF-8, and its first byte gives the width: 0xE2
        // means 3. A separator with nothing after it leaves an empty time, which parseIsoTime
        // rejects.
        unsigned char lead = static_cast<unsigned char>(s[p]);
        Kv_ssize_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const char *start = s + p + width;
        if (start > s + L) {
            Kv_DECREF(source);
            return invalidIso(text);
        }
        int r = parseIsoTime(start, s + L, &t);
        if (r == -2) {
            Kv_DECREF(source);
            return nullptr;
        }
        if (r < 0) {
            Kv_DECREF(source);
            return invalidIso(text);
        }
    }
    Kv_DECREF(source);
    // The day moves on before the object is made: 2020-12-31T24:00 becomes 2021-01-01T00:00. A bad
    // month or day skips this step and is left to the maker. Year 4, a leap year, replaces a year
    // below 1 so that daysInMonth gets a usable one.
    if (t.hour == 24 && mo >= 1 && mo <= 12 && d >= 1 && d <= daysInMonth(y < 1 ? 4 : y, mo)) {
        if (hour24Rule(&t) < 0) return nullptr;
        if (++d > daysInMonth(y < 1 ? 4 : y, mo)) {
            d = 1;
            if (++mo > 12) {
                mo = 1;
                ++y;
            }
        }
    }
    KvObject *tz = timezoneFromOffsetFields(t.hasOffset, t.offsetSeconds, t.offsetUs);
    if (tz == nullptr) return nullptr;
    KvObject *r = makeDateTimeOfType(y, mo, d, t.hour, t.minute, t.second, t.us, tz, cls);
    Kv_DECREF(tz);
    return r;
}

KvObject *formatCtime(KvObject *date, int hour, int minute, int second) noexcept {
    const unsigned char *p = asDate(date)->packed;
    int y = getYear(p);
    // The weekday table starts at Monday, so weekdayOf must count from Monday as 0, while months
    // count from 1. The day is padded with a blank, as C's ctime does.
    return KvUnicode_FromFormat("%s %s %2d %02d:%02d:%02d %04d", kWeekdayAbbr[weekdayOf(y, p[2], p[3])],
                                kMonthAbbr[p[2] - 1], p[3], hour, minute, second, y);
}

// Copies the format to out, replacing %z, %:z, %Z, %f, %1f to %6f and, for small years, %Y, %C, %F
// and %G with prepared text; the module's strftime then handles the rest. copied marks how much of
// the format has been taken over. Errors set err and leave the loop, so that the releases after it
// run on success and failure alike.
KvObject *strftimeImpl(KvObject *object, KvObject *format, KvObject *timetuple, KvObject *tzinfoArg) noexcept {
    Kv_ssize_t len = KvUnicode_GetLength(format);
    KvObject *zreplacement = nullptr, *colonz = nullptr, *Zreplacement = nullptr, *freplacement = nullptr;
    KvObject *yearText = nullptr;
    KvObject *out = KvUnicode_FromString("");
    bool changed = false;
    Kv_ssize_t copied = 0;
    int err = 0;
    long long year = -1;
    // When the platform pads years, year stays -1, which switches off the year branch below.
    if (!platformPadsYears()) {
        KvObject *item = KvSequence_GetItem(timetuple, 0);
        if (item == nullptr) err = 1;
        else {
            year = KvLong_AsLongLong(item);
            Kv_DECREF(item);
            if (year == -1 && KvErr_Occurred()) err = 1;
        }
    }
    // Appends the untouched format text since copied, then piece. It does not advance copied; the
    // caller does, because the width of the directive is known there.
    auto flushTo = [&](Kv_ssize_t upto, KvObject *piece) {
        if (err) return;
        KvObject *between = KvUnicode_Substring(format, copied, upto);
        if (between == nullptr) {
            err = 1;
            return;
        }
        KvUnicode_AppendAndDel(&out, between);
        if (out == nullptr) {
            err = 1;
            return;
        }
        KvUnicode_Append(&out, piece);
        if (out == nullptr) err = 1;
        changed = true;
    };
    // The bound leaves a lone percent sign at the end to be copied unchanged.
    for (Kv_ssize_t i = 0; !err && out && i + 1 < len; i++) {
        if (KvUnicode_ReadChar(format, i) != '%') continue;
        Kv_UCS4 c = KvUnicode_ReadChar(format, i + 1);
        Kv_ssize_t width = 2;
        KvObject *piece = nullptr;
        KvObject *tz = isTime(object) || isDateTime(object) ? tzinfoOf(object) : Kv_None;
        if (c == 'z' || (c == ':' && i + 2 < len && KvUnicode_ReadChar(format, i + 2) == 'z')) {
            KvObject **slot = c == 'z' ? &zreplacement : &colonz;
            if (c == ':') width = 3;
            // Each spelling is worked out once per call, so a repeated directive does not ask
            // utcoffset again. A value without a zone yields empty text.
            if (*slot == nullptr) {
                char buf[100] = {0};
                if (tz != Kv_None && formatUtcOffset(buf, sizeof buf, c == 'z' ? "" : ":", tz, tzinfoArg) < 0) {
                    err = 1;
                    break;
                }
                *slot = KvUnicode_FromString(buf);
                if (*slot == nullptr) {
                    err = 1;
                    break;
                }
            }
            piece = *slot;
        } else if (c == 'Z') {
            if (Zreplacement == nullptr) {
                Zreplacement = KvUnicode_FromString("");
                if (Zreplacement != nullptr && tz != Kv_None) {
                    KvObject *name = callTzname(tz, tzinfoArg);
                    if (name == nullptr) {
                        err = 1;
                        break;
                    }
                    if (name != Kv_None) {
                        // out is itself a format, so a percent sign in the name must be doubled to
                        // come out as one: A%B becomes A%%B. A str subclass may override replace,
                        // hence the type check.
                        KvObject *doubled = KvObject_CallMethod(name, "replace", "ss", "%", "%%");
                        if (doubled != nullptr && !KvUnicode_Check(doubled)) {
                            KvErr_SetString(KvExc_TypeError, "tzname.replace() did not return a string");
                            Kv_CLEAR(doubled);
                        }
                        Kv_SETREF(Zreplacement, doubled);
                    }
                    Kv_DECREF(name);
                }
                if (Zreplacement == nullptr) {
                    err = 1;
                    break;
                }
            }
            piece = Zreplacement;
        } else if (c == 'f' || (c >= '1' && c <= '6' && i + 2 < len && KvUnicode_ReadChar(format, i + 2) == 'f')) {
            if (freplacement == nullptr) {
                int us = isTime(object) ? getMicro(asTime(object)->packed + 3)
                         : isDateTime(object) ? getMicro(asDateTime(object)->packed + 7)
                                              : 0;
                freplacement = KvUnicode_FromFormat("%06d", us);
                if (freplacement == nullptr) {
                    err = 1;
                    break;
                }
            }
            if (c == 'f') {
                piece = freplacement;
            } else {
                width = 3;
                // Digits are cut, not rounded: 45678 microseconds are 045678, and %3f shows 045.
                // The cut text is temporary, so it is appended and released here instead of at the
                // common end of the loop.
                KvObject *cut = KvUnicode_Substring(freplacement, 0, c - '0');
                if (cut == nullptr) {
                    err = 1;
                    break;
                }
                flushTo(i, cut);
                Kv_DECREF(cut);
                copied = i + width;
                i += width - 1;
                continue;
            }
        } else if (year >= 0 && year < 1000 && (c == 'Y' || c == 'C' || c == 'F' || c == 'G')) {
            // Years below 1000 are padded here because the platform does not do it. %G needs the
            // ISO year, which can differ from the calendar year around 1 January, so strftime is
            // asked for it and its text is turned into a number.
            long long shown = year;
            if (c == 'G') {
                DateTimeModuleState *st = nullptr;
                KvObject *module = currentModule(&st);
                KvObject *g = module ? KvObject_CallFunction(st->strftime, "sO", "%G", timetuple) : nullptr;
                Kv_XDECREF(module);
                KvObject *gint = g ? KvNumber_Long(g) : nullptr;
                Kv_XDECREF(g);
                if (gint == nullptr) {
                    err = 1;
                    break;
                }
                shown = KvLong_AsLongLong(gint);
                Kv_DECREF(gint);
            }
            // For year 99, %Y gives 0099 and %C gives 00. %F gives 0099-%m-%d, where the remaining
            // directives are filled in by the final strftime call.
            char buf[32];
            if (c == 'Y' || c == 'G')
                std::snprintf(buf, sizeof buf, "%04lld", shown);
            else if (c == 'C')
                std::snprintf(buf, sizeof buf, "%02lld", shown / 100);
            else
                std::snprintf(buf, sizeof buf, "%04lld-%%m-%%d", shown);
            Kv_XSETREF(yearText, KvUnicode_FromString(buf));
            if (yearText == nullptr) {
                err = 1;
                break;
            }
            piece = yearText;
        } else {
            // Taking both characters at once keeps the z in %%z from being read as part of a
            // directive.
            i++;  // "%%" and every other directive pass through whole
            continue;
        }
        flushTo(i, piece);
        copied = i + width;
        i += width - 1;
    }
    KvObject *newFormat = nullptr;
    if (!err && out != nullptr) {
        // The text after the last replaced directive still has to be added; with no replacement
        // the caller's format is used as it is.
        if (changed) {
            KvObject *rest = KvUnicode_Substring(format, copied, len);
            KvUnicode_AppendAndDel(&out, rest);
            newFormat = out;
            out = nullptr;
        } else {
            newFormat = Kv_NewRef(format);
        }
    }
    Kv_XDECREF(out);
    Kv_XDECREF(zreplacement);
    Kv_XDECREF(colonz);
    Kv_XDECREF(Zreplacement);
    Kv_XDECREF(freplacement);
    Kv_XDECREF(yearText);
    if (newFormat == nullptr) return nullptr;
    DateTimeModuleState *st = nullptr;
    KvObject *module = currentModule(&st);
    KvObject *result = nullptr;
    if (module != nullptr) {
        result = KvObject_CallFunction(st->strftime, "OO", newFormat, timetuple);
        Kv_DECREF(module);
    }
    Kv_DECREF(newFormat);
    return result;
}

// kind is 0 for date, 1 for time and 2 for datetime, and indexes both the type table and the name
// table, so their order must agree.
KvObject *strptimeFor(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, int kind) noexcept {
    if (nargs != 2) {
        KvErr_Format(KvExc_TypeError, "strptime expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    if (requireStr(args[0], "strptime", "argument 1") < 0 || requireStr(args[1], "strptime", "argument 2") < 0)
        return nullptr;
    static KvTypeObject *const types[3] = {&KvDateTime_DateType, &KvDateTime_TimeType, &KvDateTime_DateTimeType};
    KvStrptimeResult r;
    // The fast parser is used for the exact types alone. A subclass, or input the parser does not
    // take, goes to the _strptime function below, which receives cls and supplies the result or
    // the error.
    if (cls == reinterpret_cast<KvObject *>(types[kind]) && _KvTime_Strptime(args[0], args[1], &r)) {
        if (kind == 0) return dt_make_date(r.year, r.month, r.day, types[0]);
        // The sentinel tells a missing offset, which leaves the value naive, from an offset of 0,
        // which gives UTC.
        KvObject *tz = r.offset == KvStrptime_NO_OFFSET ? Kv_NewRef(Kv_None) : timezoneFromOffsetFields(1, r.offset, 0);
        if (tz == nullptr) return nullptr;
        KvObject *result = kind == 1 ? dt_make_time(r.hour, r.minute, r.second, r.microsecond, tz, 0, types[1])
                                     : dt_make_datetime(r.year, r.month, r.day, r.hour, r.minute, r.second,
                                                        r.microsecond, tz, 0, types[2]);
        Kv_DECREF(tz);
        return result;
    }
    static const char *const names[3] = {"_strptime_datetime_date", "_strptime_datetime_time",
                                         "_strptime_datetime_datetime"};
    KvObject *parse = KvImport_ImportModuleAttrString("_strptime", names[kind]);
    if (parse == nullptr) return nullptr;
    KvObject *result = KvObject_CallFunction(parse, "OOO", cls, args[0], args[1]);
    Kv_DECREF(parse);
    return result;
}

}  // namespace kv::dt

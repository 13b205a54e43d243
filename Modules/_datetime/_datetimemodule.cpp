// Modules/_datetime/_datetimemodule.cpp: the date-time value types, their start-up readying with class
// attributes, the `_datetime` module and the capsule table other native modules borrow.
// Invariant: every stored value is valid (the makers check before they allocate), so the
// accessors and text forms never range-test. Objects are immutable except cached_hash.

#include <climits>
#include <cstddef>
#include <cstring>

#include "datetime_internal.h"

#include "Kavrel.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "structmember.h"

// Other native modules read these records directly, so their shape is part of the interface.
static_assert(offsetof(KvDeltaObj, cached_hash) == 16 && offsetof(KvDeltaObj, days) == 24 &&
              offsetof(KvDeltaObj, seconds) == 28 && offsetof(KvDeltaObj, microseconds) == 32 &&
              sizeof(KvDeltaObj) == 40);
// tzinfo_flag and packed sit at the same offsets in the date, time and date-time records.
// tzCarrierDealloc and the date accessors depend on this, as they read other kinds of value
// through DateObj.
static_assert(offsetof(KvDateObj, tzinfo_flag) == 24 && offsetof(KvDateObj, packed) == 25 &&
              sizeof(KvDateObj) == 32);
// Six packed bytes from 25 to 30, then fold. tzinfo comes last so that timeAlloc can leave it out.
static_assert(offsetof(KvTimeObj, packed) == 25 && offsetof(KvTimeObj, fold) == 31 &&
              offsetof(KvTimeObj, tzinfo) == 32 && sizeof(KvTimeObj) == 40);
// Ten packed bytes from 25 to 34: four for the date and six for the time. tzinfo is last here too,
// for dateTimeAlloc.
static_assert(offsetof(KvDateTimeObj, packed) == 25 && offsetof(KvDateTimeObj, fold) == 35 &&
              offsetof(KvDateTimeObj, tzinfo) == 40 && sizeof(KvDateTimeObj) == 48);
static_assert(offsetof(KvTimezoneObj, offset) == 16 && offsetof(KvTimezoneObj, name) == 24);
// Ties the table type to the 15 entries that _KvDateTime_CAPITable fills in by position.
static_assert(sizeof(KvDateTime_CAPI) == 15 * sizeof(void *));

namespace kv::dt {

// The conversion of every int field: a C int, refusing what does not fit
// in one with the C int OverflowError (a plain "i" would name C long for huge values).
int cIntField(KvObject *o, void *out) noexcept {
    // -1 is also a legal value, so only a pending error marks failure. The result follows the
    // converter convention: 1 for success, 0 for an error already set.
    int v = KvLong_AsInt(o);
    if (v == -1 && KvErr_Occurred()) return 0;
    *static_cast<int *>(out) = v;
    return 1;
}

// A null entry is an argument that was not given; its field keeps the value the caller put there.
// Stops at the first value that fails, with the fields before it already written.
int cIntFields(KvObject *const *given, int *const *fields, int n) noexcept {
    for (int i = 0; i < n; ++i)
        if (given[i] != nullptr && !cIntField(given[i], fields[i])) return 0;
    return 1;
}

// ---- calendar ----

int isLeap(int year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month is used as an index without a test, so callers must pass 1 to 12. Slot 0 is a filler
// that lets January be 1.
int daysInMonth(int year, int month) noexcept {
    static const int table[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : table[month];
}

// Days of the year before the month starts. For March in a leap year that is 59 + 1 = 60.
int daysBeforeMonth(int year, int month) noexcept {
    static const int before[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return before[month] + (month > 2 && isLeap(year) ? 1 : 0);
}

// Day 1 is January 1 of year 1. The zero-based day number is split into cycles of 400, 100, 4 and
// 1 years, and what is left is the day within the year. Ordinal 366 leaves n1 = 1 and n = 0, which
// is January 1 of year 2.
void ymdFromOrdinal(int ordinal, int *year, int *month, int *day) noexcept {
    int n = ordinal - 1;
    int n400 = n / 146097;
    n %= 146097;
    int n100 = n / 36524;
    n %= 36524;
    int n4 = n / 1461;
    n %= 1461;
    int n1 = n / 365;
    n %= 365;
    *year = n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1;
    // The long year of a cycle has one day more than the divisor allows for, so its last day shows
    // up as a fifth part. Ordinal 1461 gives n1 = 4 and year 5, which is corrected to December 31
    // of year 4.
    if (n1 == 4 || n100 == 4) {
        // The last day of a 4-year or 400-year cycle.
        *year -= 1;
        *month = 12;
        *day = 31;
        return;
    }
    // A guess from the day number that is either right or one too high. Day 31 gives 81 >> 5 = 2,
    // February. Day 30 gives 80 >> 5 = 2 as well, but 31 days precede February, so the step below
    // goes back to January 31.
    int m = (n + 50) >> 5;
    int preceding = daysBeforeMonth(*year, m);
    if (preceding > n) {
        m -= 1;
        preceding -= daysInMonth(*year, m);
    }
    *month = m;
    *day = n - preceding + 1;
}

int weekdayOf(int year, int month, int day) noexcept {
    return static_cast<int>(((ordinalOf(year, month, day) + 6) % 7 + 7) % 7);
}

// Week 1 is the week that holds the year's first Thursday. The Monday on or before January 1 is
// right unless January 1 falls after Thursday. In 2021 it was a Friday, wd = 4, so the result
// moves on from December 28 to January 4.
int isoWeekOneMonday(int year) noexcept {
    int first = ordinalOf(year, 1, 1);
    int wd = ((first + 6) % 7 + 7) % 7;
    int monday = first - wd;
    if (wd > 3) monday += 7;
    return monday;
}

// A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year, as 2020 did.
bool hasIsoWeek53(int year) noexcept {
    int wd = weekdayOf(year, 1, 1);
    return wd == 3 || (wd == 2 && isLeap(year));
}

// Returns -1 so that a caller can set the error and fail in a single return statement.
int dateOutOfRange() noexcept {
    KvErr_SetString(KvExc_OverflowError, "date value out of range");
    return -1;
}

// Brings a day that has run out of its month back into a real date, or fails with OverflowError.
// The month must already be 1 to 12, as it is used to index a table. One day too few or too many
// is handled in place, and anything further goes through the ordinal.
int normalizeDate(int *year, int *month, int *day) noexcept {
    int dim = daysInMonth(*year, *month);
    if (*day < 1 || *day > dim) {
        // Day 0 is the last day of the month before: March 0 in a leap year becomes February 29,
        // and January 0 becomes December 31 of the year before.
        if (*day == 0) {
            if (--*month < 1) {
                *month = 12;
                --*year;
            }
            *day = daysInMonth(*year < 1 ? 4 : *year, *month);
        } else if (*day == dim + 1) {
            *day = 1;
            if (++*month > 12) {
                *month = 1;
                ++*year;
            }
        } else {
            // Day 1 of the month serves as the base, and the sum is kept in 64 bits so that a
            // large day count cannot wrap before the range test.
            long long ordinal = static_cast<long long>(ordinalOf(*year, *month, 1)) - 1 + *day;
            if (ordinal < 1 || ordinal > kMaxOrdinal) return dateOutOfRange();
            ymdFromOrdinal(static_cast<int>(ordinal), year, month, day);
            return 0;
        }
    }
    // The in-place steps can leave the year range, for instance by one day past December 31 of
    // kMaxYear.
    if (*year < kMinYear || *year > kMaxYear) return dateOutOfRange();
    return 0;
}

namespace {
// Brings *low into 0..limit-1, carrying the floor quotient into *high.
void carry(long long *high, long long *low, long long limit) noexcept {
    // Values already in range skip the division. Otherwise -1 with a limit of 60 has the floor
    // quotient -1, which takes 1 from the higher unit and leaves 59.
    if (*low >= 0 && *low < limit) return;
    long long q = floorDiv(*low, limit);
    *high += q;
    *low -= q * limit;
}
}  // namespace

// The larger units take the carries, so after success each field is in its normal range. On
// failure some fields may already have been changed.
int normalizeDateTime(int *year, int *month, int *day, long long *hour, long long *minute, long long *second,
                      long long *us) noexcept {
    // Runs from the smallest unit to the largest, since each carry can push the next unit out of
    // range. One microsecond before midnight starts as -1 and ends as 23:59:59.999999 with the day
    // reduced by one.
    carry(second, us, 1000000);
    carry(minute, second, 60);
    carry(hour, minute, 60);
    // carry works on 64-bit values, so the day gets a wide copy that is tested before it is
    // narrowed again.
    long long d = *day;
    carry(&d, hour, 24);
    // A duration is at most about 2.7 million years of days: far outside the date range.
    if (d < -4000000 || d > 4000000) return dateOutOfRange();
    *day = static_cast<int>(d);
    return normalizeDate(year, month, day);
}

// The month has to be tested before the day, because daysInMonth uses it as an index.
int checkDateFields(int year, int month, int day) noexcept {
    if (year < kMinYear || year > kMaxYear) {
        KvErr_Format(KvExc_ValueError, "year must be in %d..%d, not %d", kMinYear, kMaxYear, year);
        return -1;
    }
    if (month < 1 || month > 12) {
        KvErr_Format(KvExc_ValueError, "month must be in 1..12, not %d", month);
        return -1;
    }
    int dim = daysInMonth(year, month);
    if (day < 1 || day > dim) {
        KvErr_Format(KvExc_ValueError, "day %i must be in range 1..%d for month %i in year %i", day, dim, month,
                     year);
        return -1;
    }
    return 0;
}

// Unsigned comparison makes every negative value fail with the same message as a too-large one.
int checkTimeFields(int hour, int minute, int second, int microsecond, int fold) noexcept {
    if (static_cast<unsigned>(hour) > 23) {
        KvErr_Format(KvExc_ValueError, "hour must be in 0..23, not %i", hour);
        return -1;
    }
    if (static_cast<unsigned>(minute) > 59) {
        KvErr_Format(KvExc_ValueError, "minute must be in 0..59, not %i", minute);
        return -1;
    }
    if (static_cast<unsigned>(second) > 59) {
        KvErr_Format(KvExc_ValueError, "second must be in 0..59, not %i", second);
        return -1;
    }
    if (static_cast<unsigned>(microsecond) > 999999) {
        KvErr_Format(KvExc_ValueError, "microsecond must be in 0..999999, not %i", microsecond);
        return -1;
    }
    if (static_cast<unsigned>(fold) > 1) {
        KvErr_Format(KvExc_ValueError, "fold must be either 0 or 1, not %i", fold);
        return -1;
    }
    return 0;
}

// None stands for a naive value. A null pointer is not accepted, as the type of the argument is
// read straight away.
int checkTzinfoArg(KvObject *tzinfo) noexcept {
    if (tzinfo == Kv_None || KvType_IsSubtype(KV_TYPE(tzinfo), &KvDateTime_TZInfoType)) return 0;
    KvErr_Format(KvExc_TypeError, "tzinfo argument must be None or of a tzinfo subclass, not type '%s'",
                 KV_TYPE(tzinfo)->tp_name);
    return -1;
}

// ---- packed fields ----


void putDate(unsigned char *p, int year, int month, int day) noexcept {
    // High byte first, so that comparing bytes also compares dates in time order. The year 2024 is
    // stored as 7 and 232.
    p[0] = static_cast<unsigned char>(year >> 8);
    p[1] = static_cast<unsigned char>(year & 0xFF);
    p[2] = static_cast<unsigned char>(month);
    p[3] = static_cast<unsigned char>(day);
}

void putTime(unsigned char *p, int hour, int minute, int second, int us) noexcept {
    p[0] = static_cast<unsigned char>(hour);
    p[1] = static_cast<unsigned char>(minute);
    p[2] = static_cast<unsigned char>(second);
    // Three bytes, high one first, hold the microseconds: 999999 is stored as 15, 66 and 63.
    // getMicro is used on these three bytes to read them back.
    p[3] = static_cast<unsigned char>((us >> 16) & 0xFF);
    p[4] = static_cast<unsigned char>((us >> 8) & 0xFF);
    p[5] = static_cast<unsigned char>(us & 0xFF);
}

bool isDelta(KvObject *o) noexcept { return KvType_IsSubtype(KV_TYPE(o), &KvDateTime_DeltaType); }
// Also true for a date-time, whose type has the date type as its base. Code that wants a plain
// date must test isDateTime as well.
bool isDate(KvObject *o) noexcept { return KvType_IsSubtype(KV_TYPE(o), &KvDateTime_DateType); }
bool isDateTime(KvObject *o) noexcept { return KvType_IsSubtype(KV_TYPE(o), &KvDateTime_DateTimeType); }
bool isTime(KvObject *o) noexcept { return KvType_IsSubtype(KV_TYPE(o), &KvDateTime_TimeType); }

// ---- allocation ----

// Our own static types get room with or without the trailing tzinfo slot. A subtype may carry
// a managed dict or slots placed after the record, which only the generic allocation knows how
// to lay out, so it always gets the full record from there.
KvObject *allocWithTzinfo(KvTypeObject *type, Kv_ssize_t hasTzinfo, KvTypeObject *own, size_t tzOffset) noexcept {
    if (type != own) return KvType_GenericAlloc(type, 0);
    // Without a tzinfo the block ends where the slot would begin: 32 bytes instead of 40 for a
    // time, and 40 instead of 48 for a date-time. The slot of such a value must not be read or
    // written.
    size_t size = hasTzinfo ? static_cast<size_t>(type->tp_basicsize) : tzOffset;
    auto *op = static_cast<KvObject *>(KvObject_Malloc(size));
    if (op == nullptr) return KvErr_NoMemory();
    return KvObject_Init(op, type);
}

// Installed as tp_alloc, where the second argument is normally an item count. dt_make_time uses it
// to say whether a tzinfo follows.
KvObject *timeAlloc(KvTypeObject *type, Kv_ssize_t hasTzinfo) noexcept {
    return allocWithTzinfo(type, hasTzinfo, &KvDateTime_TimeType, offsetof(TimeObj, tzinfo));
}

KvObject *dateTimeAlloc(KvTypeObject *type, Kv_ssize_t hasTzinfo) noexcept {
    return allocWithTzinfo(type, hasTzinfo, &KvDateTime_DateTimeType, offsetof(DateTimeObj, tzinfo));
}

void tzCarrierDealloc(KvObject *self) noexcept {
    // time and datetime share the flag position; only the slot offset differs.
    unsigned char flag = reinterpret_cast<DateObj *>(self)->tzinfo_flag;
    // Without the flag the slot may lie outside the allocated block, so it is not even read.
    if (flag) {
        if (isDateTime(self))
            Kv_DECREF(asDateTime(self)->tzinfo);
        else
            Kv_DECREF(asTime(self)->tzinfo);
    }
    // The block came from KvObject_Malloc for the exact types, which is why those types name
    // KvObject_Free as tp_free.
    KV_TYPE(self)->tp_free(self);
}

// Borrowed tzinfo or None.
KvObject *tzinfoOf(KvObject *self) noexcept {
    // The flag is tested before the slot for the same reason as in tzCarrierDealloc: a naive value
    // may have been allocated without it.
    if (isDateTime(self)) return asDateTime(self)->tzinfo_flag ? asDateTime(self)->tzinfo : Kv_None;
    return asTime(self)->tzinfo_flag ? asTime(self)->tzinfo : Kv_None;
}

// ---- singletons ----

}  // namespace kv::dt

extern "C" {
// Immortal static objects: the zero duration and the UTC zone live as long as the library.
static KvDeltaObj zeroDelta = {KvObject_HEAD_INIT(&KvDateTime_DeltaType), -1, 0, 0, 0};
// Its offset is the zero duration above and it has no name. The makers hand out this one object
// for a nameless zero offset, so timezoneRepr can recognise it by address.
static KvTimezoneObj utcZone = {KvObject_HEAD_INIT(&KvDateTime_TimeZoneType),
                                reinterpret_cast<KvObject *>(&zeroDelta), nullptr};
}

namespace kv::dt {

// No reference is added for the caller. Code that later drops one does no harm, because the object
// is immortal; the same goes for utcObj.
KvObject *zeroDeltaObj() noexcept { return reinterpret_cast<KvObject *>(&zeroDelta); }
KvObject *utcObj() noexcept { return reinterpret_cast<KvObject *>(&utcZone); }

// C++ division rounds toward zero, so the quotient is lowered when there is a remainder and the
// signs differ. -1 / 60 gives 0 and becomes -1, while -60 / 60 stays -1.
long long floorDiv(long long a, long long b) noexcept {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Builds a delta record without checks; the caller guarantees normalised, in-range fields.
KvObject *newDeltaRaw(int days, int seconds, int us, KvTypeObject *type) noexcept {
    KvObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) return nullptr;
    DeltaObj *d = asDelta(op);
    // -1 means that no hash has been computed yet; deltaHash fills it in on first use.
    d->cached_hash = -1;
    d->days = days;
    d->seconds = seconds;
    d->microseconds = us;
    return op;
}

// A normalised duration keeps its sign in days alone, so minus one minute is days -1 and seconds
// 86340. Days -1 with nothing else is exactly minus 24 hours, which is excluded, as is plus 24
// hours with days 1.
bool offsetInRange(KvObject *delta) noexcept {
    DeltaObj *d = asDelta(delta);
    return d->days == 0 || (d->days == -1 && (d->seconds != 0 || d->microseconds != 0));
}

// Takes its own references to offset and name and checks neither. The range test belongs to the
// caller, and a null name means that none was given.
KvObject *newTimezoneRaw(KvObject *offset, KvObject *name) noexcept {
    KvTypeObject *type = &KvDateTime_TimeZoneType;
    KvObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) return nullptr;
    asTz(op)->offset = Kv_NewRef(offset);
    asTz(op)->name = name ? Kv_NewRef(name) : nullptr;
    return op;
}

// Maps a three-way difference to the answer for one operator; only the sign of diff matters. True
// and False are returned without a new reference.
KvObject *compareResult(long long diff, int op) noexcept {
    bool r = false;
    switch (op) {
        case KvCmp_LESS: r = diff < 0; break;
        case KvCmp_LESS_EQUAL: r = diff <= 0; break;
        case KvCmp_EQUAL: r = diff == 0; break;
        case KvCmp_NOT_EQUAL: r = diff != 0; break;
        case KvCmp_GREATER: r = diff > 0; break;
        case KvCmp_GREATER_EQUAL: r = diff >= 0; break;
        default: break;
    }
    return r ? Kv_True : Kv_False;
}

// memcmp promises only a sign, so it is reduced to -1, 0 or 1. This orders packed fields by time
// because larger units come first.
long long compareBytes(const unsigned char *a, const unsigned char *b, size_t n) noexcept {
    int c = std::memcmp(a, b, n);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- timedelta ----

KvObject *deltaRepr(KvObject *self) noexcept {
    // Builds the argument list piece by piece and names the parts that are not zero, as in
    // datetime.timedelta(days=1, seconds=5). Minus one microsecond shows its stored form: days=-1,
    // seconds=86399, microseconds=999999.
    DeltaObj *d = asDelta(self);
    KvObject *args = KvUnicode_FromString("");
    if (args == nullptr) return nullptr;
    // Stays empty until a part has been written, so the first part gets no comma.
    const char *sep = "";
    if (d->days != 0) {
        Kv_SETREF(args, KvUnicode_FromFormat("days=%d", d->days));
        if (args == nullptr) return nullptr;
        sep = ", ";
    }
    if (d->seconds != 0) {
        // The new text is made from the old one before Kv_SETREF releases the old one.
        Kv_SETREF(args, KvUnicode_FromFormat("%U%sseconds=%d", args, sep, d->seconds));
        if (args == nullptr) return nullptr;
        sep = ", ";
    }
    if (d->microseconds != 0) {
        Kv_SETREF(args, KvUnicode_FromFormat("%U%smicroseconds=%d", args, sep, d->microseconds));
        if (args == nullptr) return nullptr;
    }
    // A zero duration has named no part, and a bare 0 is shown instead.
    if (KvUnicode_GetLength(args) == 0) Kv_SETREF(args, KvUnicode_FromString("0"));
    if (args == nullptr) return nullptr;
    KvObject *r = KvUnicode_FromFormat("%s(%S)", KV_TYPE(self)->tp_name, args);
    Kv_DECREF(args);
    return r;
}

// Only the day count can be negative, so minus one microsecond reads "-1 day, 23:59:59.999999".
KvObject *deltaStr(KvObject *self) noexcept {
    DeltaObj *d = asDelta(self);
    int us = d->microseconds, seconds = d->seconds;
    int minutes = seconds / 60;
    seconds %= 60;
    int hours = minutes / 60;
    minutes %= 60;
    if (d->days != 0) {
        const char *plural = (d->days == 1 || d->days == -1) ? "" : "s";
        if (us)
            return KvUnicode_FromFormat("%d day%s, %d:%02d:%02d.%06d", d->days, plural, hours, minutes, seconds, us);
        return KvUnicode_FromFormat("%d day%s, %d:%02d:%02d", d->days, plural, hours, minutes, seconds);
    }
    if (us) return KvUnicode_FromFormat("%d:%02d:%02d.%06d", hours, minutes, seconds, us);
    return KvUnicode_FromFormat("%d:%02d:%02d", hours, minutes, seconds);
}

KvObject *deltaRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    if (!isDelta(other)) Kv_RETURN_NOTIMPLEMENTED;
    DeltaObj *a = asDelta(self), *b = asDelta(other);
    // Comparing days, then seconds, then microseconds is enough because the fields are normalised,
    // so one duration has one form.
    long long diff = static_cast<long long>(a->days) - b->days;
    if (diff == 0) diff = a->seconds - b->seconds;
    if (diff == 0) diff = a->microseconds - b->microseconds;
    return compareResult(diff, op);
}

Kv_hash_t deltaHash(KvObject *self) noexcept {
    DeltaObj *d = asDelta(self);
    // Values do not change, so the hash can be kept. It is taken from a tuple of the three fields
    // that deltaRichCompare looks at, so equal durations hash alike.
    if (d->cached_hash != -1) return d->cached_hash;
    KvObject *t = Kv_BuildValue("(iii)", d->days, d->seconds, d->microseconds);
    if (t == nullptr) return -1;
    Kv_hash_t h = KvObject_Hash(t);
    Kv_DECREF(t);
    d->cached_hash = h;
    return h;
}

KvMemberEntry deltaMembers[] = {
    {"days", Kv_T_INT, offsetof(DeltaObj, days), Kv_READONLY, "Number of days."},
    {"seconds", Kv_T_INT, offsetof(DeltaObj, seconds), Kv_READONLY, "Number of seconds (>= 0 and less than 1 day)."},
    {"microseconds", Kv_T_INT, offsetof(DeltaObj, microseconds), Kv_READONLY,
     "Number of microseconds (>= 0 and less than 1 second)."},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- date ----

KvObject *dateRepr(KvObject *self) noexcept {
    const unsigned char *p = asDate(self)->packed;
    // Shows the type's own name, so a subtype is printed under its name.
    return KvUnicode_FromFormat("%s(%d, %d, %d)", KV_TYPE(self)->tp_name, getYear(p), p[2], p[3]);
}

// Looks the method up on the object, so that a subtype which overrides isoformat changes its str()
// too.
KvObject *strViaIsoformat(KvObject *self) noexcept { return KvObject_CallMethod(self, "isoformat", nullptr); }

KvObject *dateRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    // A date and a datetime never compare: they would be equal by their date bytes alone.
    if (!isDate(other) || isDateTime(other) || isDateTime(self)) Kv_RETURN_NOTIMPLEMENTED;
    // The four packed date bytes sort in time order.
    return compareResult(compareBytes(asDate(self)->packed, asDate(other)->packed, 4), op);
}

// Hashes the same four bytes that dateRichCompare compares, which keeps equal dates equal in hash.
Kv_hash_t dateHash(KvObject *self) noexcept {
    DateObj *d = asDate(self);
    if (d->cached_hash == -1) d->cached_hash = Kv_HashBuffer(d->packed, 4);
    return d->cached_hash;
}

// Also serves date-times, whose packed bytes start at the same offset with the same four date
// bytes.
KvObject *getYearAttr(KvObject *self, void *) noexcept { return KvLong_FromLong(getYear(asDate(self)->packed)); }
KvObject *getMonthAttr(KvObject *self, void *) noexcept { return KvLong_FromLong(asDate(self)->packed[2]); }
KvObject *getDayAttr(KvObject *self, void *) noexcept { return KvLong_FromLong(asDate(self)->packed[3]); }

KvGetSetEntry dateGetSet[] = {
    {"year", getYearAttr, nullptr, nullptr, nullptr},
    {"month", getMonthAttr, nullptr, nullptr, nullptr},
    {"day", getDayAttr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- time ----

// The tails go on "name(...)" by replacing the closing parenthesis; the input is consumed.
KvObject *reprAddTzinfo(KvObject *repr, KvObject *tzinfo) noexcept {
    // A null from the step before is passed on, so the repr functions can chain these helpers
    // without testing in between.
    if (repr == nullptr || tzinfo == Kv_None) return repr;
    // Drops the closing parenthesis, which the format below puts back after the new argument.
    KvObject *head = KvUnicode_Substring(repr, 0, KvUnicode_GetLength(repr) - 1);
    Kv_DECREF(repr);
    if (head == nullptr) return nullptr;
    KvObject *r = KvUnicode_FromFormat("%U, tzinfo=%R)", head, tzinfo);
    Kv_DECREF(head);
    return r;
}

// Leaves a fold of 0 out of the text, since that is the default.
KvObject *reprAddFold(KvObject *repr, int fold) noexcept {
    if (repr == nullptr || fold == 0) return repr;
    KvObject *head = KvUnicode_Substring(repr, 0, KvUnicode_GetLength(repr) - 1);
    Kv_DECREF(repr);
    if (head == nullptr) return nullptr;
    KvObject *r = KvUnicode_FromFormat("%U, fold=%d)", head, fold);
    Kv_DECREF(head);
    return r;
}

// Trailing zero parts are left out: 10:30 is shown as (10, 30). Seconds appear when they or the
// microseconds are not zero, because the arguments go by position.
KvObject *timeRepr(KvObject *self) noexcept {
    TimeObj *t = asTime(self);
    const unsigned char *p = t->packed;
    const char *name = KV_TYPE(self)->tp_name;
    int us = getMicro(p + 3);
    KvObject *r;
    if (us)
        r = KvUnicode_FromFormat("%s(%d, %d, %d, %d)", name, p[0], p[1], p[2], us);
    else if (p[2])
        r = KvUnicode_FromFormat("%s(%d, %d, %d)", name, p[0], p[1], p[2]);
    else
        r = KvUnicode_FromFormat("%s(%d, %d)", name, p[0], p[1]);
    // tzinfo comes before fold here, while dateTimeRepr adds them in the other order. Swapping the
    // calls would change the text.
    r = reprAddTzinfo(r, tzinfoOf(self));
    return reprAddFold(r, t->fold);
}

// tzinfo.<method>(arg) with its result checked: a new reference to a timedelta strictly
// within a day or to None, or null with the error set. A None tzinfo gives None.
KvObject *callOffsetMethod(KvObject *tzinfo, const char *method, KvObject *arg) noexcept {
    if (tzinfo == Kv_None) return Kv_NewRef(Kv_None);
    KvObject *off = KvObject_CallMethod(tzinfo, method, "O", arg);
    // A failure and a None answer are both final and need no further test.
    if (off == nullptr || off == Kv_None) return off;
    if (!isDelta(off)) {
        KvErr_Format(KvExc_TypeError, "tzinfo.%s() must return None or timedelta, not '%.200s'", method,
                     KV_TYPE(off)->tp_name);
        Kv_DECREF(off);
        return nullptr;
    }
    // Offsets of a day or more are refused here, so the code that subtracts offsets later works
    // with small, normalised values.
    if (!offsetInRange(off)) {
        KvErr_Format(KvExc_ValueError,
                     "offset must be a timedelta strictly between -timedelta(hours=24) and "
                     "timedelta(hours=24), not %R",
                     off);
        Kv_DECREF(off);
        return nullptr;
    }
    return off;
}

// The offset is asked for with None for a time and with the value itself for a date-time;
// ClockView keeps that argument.
KvObject *callUtcOffset(KvObject *tzinfo, KvObject *arg) noexcept {
    return callOffsetMethod(tzinfo, "utcoffset", arg);
}

KvObject *callTzname(KvObject *tzinfo, KvObject *arg) noexcept {
    if (tzinfo == Kv_None) return Kv_NewRef(Kv_None);
    KvObject *name = KvObject_CallMethod(tzinfo, "tzname", "O", arg);
    // Null, None and strings go back to the caller as they are; another type is released and
    // turned into a TypeError.
    if (name == nullptr || name == Kv_None || KvUnicode_Check(name)) return name;
    KvErr_Format(KvExc_TypeError, "tzinfo.tzname() must return None or a string, not '%s'", KV_TYPE(name)->tp_name);
    Kv_DECREF(name);
    return nullptr;
}

// Used on offsets that callOffsetMethod has tested, whose magnitude stays below 86400000000.
long long deltaMicros(KvObject *delta) noexcept {
    DeltaObj *d = asDelta(delta);
    return static_cast<long long>(d->days) * 86400000000LL + d->seconds * 1000000LL + d->microseconds;
}

// Two None values count as the same offset, while None and a duration do not. Separate objects of
// equal length do.
bool sameOffset(KvObject *a, KvObject *b) noexcept {
    return a == b || (a != Kv_None && b != Kv_None && deltaMicros(a) == deltaMicros(b));
}

// Appends "+HH:MM[:SS[.ffffff]]" for the tzinfo's offset; nothing when it has none.
// What the time-of-day and date-time comparisons and hashes share. A value is seen through
// its packed bytes (for equal offsets) and its local microsecond count (for different ones).
struct ClockView {
    // Points into the value itself, so the view must not outlive the object it was made from.
    const unsigned char *packed;
    // 6 for a time and 10 for a date-time. fold lies outside these bytes, so byte comparison
    // ignores it.
    size_t size;
    // Wall-clock microseconds before any offset is taken off; for a date-time they include the
    // days of its ordinal.
    long long localMicros;
    KvObject *tzinfo;  // borrowed, None when naive
    // What utcoffset is called with: None for a time, the date-time itself otherwise. Borrowed.
    KvObject *offsetArg;
};

// Whole years first, with their leap days, then the days before the month and the day itself.
// January 1 of 2000 gives 729635 + 499 - 19 + 4 + 1 = 730120. The month is used as an index and
// must be 1 to 12.
int ordinalOf(int year, int month, int day) noexcept {
    static const int before[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400 + before[month] + (month > 2 && isLeap(year)) + day;
}

// Midnight counts as 0. A time has no date, so its tzinfo is asked about None and may well answer
// None.
ClockView timeView(KvObject *self) noexcept {
    const unsigned char *p = asTime(self)->packed;
    long long secs = p[0] * 3600LL + p[1] * 60 + p[2];
    return {p, 6, secs * 1000000 + getMicro(p + 3), tzinfoOf(self), Kv_None};
}

ClockView dateTimeView(KvObject *self) noexcept {
    const unsigned char *p = asDateTime(self)->packed;
    // Counting from the ordinal lets values on different days be compared after their offsets are
    // taken off. Even the year 9999 stays near 3.2e17, within 64 bits.
    long long days = ordinalOf(getYear(p), p[2], p[3]);
    long long secs = days * 86400 + p[4] * 3600LL + p[5] * 60 + p[6];
    return {p, 10, secs * 1000000 + getMicro(p + 7), tzinfoOf(self), self};
}

// Whether the value's offset changes when its fold is flipped: 1 yes, 0 no, -1 error.
int offsetDependsOnFold(KvObject *dt, KvObject *offset) noexcept {
    // The value is read as a date-time, so compareClocks may come here only when foldRule is set,
    // as dateTimeRichCompare does.
    DateTimeObj *t = asDateTime(dt);
    const unsigned char *p = t->packed;
    // Makes a twin that differs in fold alone, with the same type and tzinfo, and then asks the
    // tzinfo about it.
    KvObject *flipped = dt_make_datetime(getYear(p), p[2], p[3], p[4], p[5], p[6], getMicro(p + 7), tzinfoOf(dt),
                                         !t->fold, KV_TYPE(dt));
    if (flipped == nullptr) return -1;
    KvObject *other = callUtcOffset(tzinfoOf(dt), flipped);
    Kv_DECREF(flipped);
    if (other == nullptr) return -1;
    // An answer of None where the first was a duration counts as a difference.
    int differs = other != offset && !sameOffset(other, offset);
    Kv_DECREF(other);
    return differs;
}

KvObject *compareClocks(const ClockView &a, const ClockView &b, int op, const char *naiveAwareError,
                        bool foldRule = false) noexcept {
    // Values that share one tzinfo object, or are both naive, are compared by their wall-clock
    // bytes. utcoffset is not called and fold plays no part.
    if (a.tzinfo == b.tzinfo) return compareResult(compareBytes(a.packed, b.packed, a.size), op);
    KvObject *offA = callUtcOffset(a.tzinfo, a.offsetArg);
    if (offA == nullptr) return nullptr;
    KvObject *offB = callUtcOffset(b.tzinfo, b.offsetArg);
    // The first offset is already held and has to be released before this return.
    if (offB == nullptr) {
        Kv_DECREF(offA);
        return nullptr;
    }
    KvObject *result = nullptr;
    // The order is known if both offsets are missing or both are present. One naive and one aware
    // value cannot be placed on one time line.
    bool known = sameOffset(offA, offB) || (offA != Kv_None && offB != Kv_None);
    if (known) {
        // With equal offsets the bytes decide. Otherwise each offset is taken off first: 12:00 at
        // +02:00 and 10:00 at +00:00 both come to 36000000000 microseconds, so they are equal.
        long long diff = sameOffset(offA, offB)
                             ? compareBytes(a.packed, b.packed, a.size)
                             : (a.localMicros - deltaMicros(offA)) - (b.localMicros - deltaMicros(offB));
        // Two spellings of one instant are still unequal when either names a different
        // instant with its fold flipped (a repeated hour).
        if (diff == 0 && foldRule && (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL)) {
            int amb = offsetDependsOnFold(a.offsetArg, offA);
            // The second value is asked only if the first does not depend on fold. An error from
            // the first call keeps its negative value.
            if (amb == 0) amb = offsetDependsOnFold(b.offsetArg, offB);
            // LLONG_MIN serves as the error mark, which real differences do not come near. The
            // result then stays null, with the error of the failed call set.
            if (amb < 0) diff = LLONG_MIN;
            else if (amb) diff = 1;
        }
        if (diff != LLONG_MIN) result = compareResult(diff < 0 ? -1 : (diff > 0 ? 1 : 0), op);
    } else if (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) {
        // A naive and an aware value are simply unequal, while the ordering operators raise
        // TypeError.
        result = op == KvCmp_NOT_EQUAL ? Kv_True : Kv_False;
    } else {
        KvErr_SetString(KvExc_TypeError, naiveAwareError);
        result = nullptr;
    }
    Kv_DECREF(offA);
    Kv_DECREF(offB);
    return result;
}

// Aware values hash as the UTC-adjusted duration, so equal instants in different zones
// hash alike; naive ones hash their packed bytes.
Kv_hash_t hashClock(const ClockView &v) noexcept {
    // For a naive value callUtcOffset returns None without calling anything. A tzinfo that answers
    // None leads to the same branch.
    KvObject *off = callUtcOffset(v.tzinfo, v.offsetArg);
    if (off == nullptr) return -1;
    if (off == Kv_None) {
        Kv_DECREF(off);
        return Kv_HashBuffer(v.packed, static_cast<Kv_ssize_t>(v.size));
    }
    // The instant in UTC. For a time it can be negative: 01:00 at +02:00 gives minus one hour.
    long long total = v.localMicros - deltaMicros(off);
    Kv_DECREF(off);
    // Floor division keeps the rest within a day. Minus one hour becomes day -1 and 82800 seconds,
    // the form a duration needs, so no normalising is asked for below.
    long long days = floorDiv(total, 86400000000LL);
    long long rest = total - days * 86400000000LL;
    KvObject *delta = dt_make_delta(static_cast<int>(days), static_cast<int>(rest / 1000000),
                                    static_cast<int>(rest % 1000000), 0, &KvDateTime_DeltaType);
    if (delta == nullptr) return -1;
    Kv_hash_t h = KvObject_Hash(delta);
    Kv_DECREF(delta);
    return h;
}

KvObject *timeRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    if (!isTime(other)) Kv_RETURN_NOTIMPLEMENTED;
    // Leaves foldRule off: a time does not get the repeated-hour test, which needs a date-time.
    return compareClocks(timeView(self), timeView(other), op, "can't compare offset-naive and offset-aware times");
}

// A fold-1 value hashes as its fold-0 twin, so that a tzinfo that looks at fold cannot make
// two equal values hash apart.
Kv_hash_t timeHash(KvObject *self) noexcept {
    TimeObj *t = asTime(self);
    if (t->cached_hash != -1) return t->cached_hash;
    const unsigned char *p = t->packed;
    // The twin keeps the type and tzinfo, and only fold is set back. With fold 0 the value itself
    // is used.
    KvObject *base = t->fold ? dt_make_time(p[0], p[1], p[2], getMicro(p + 3), tzinfoOf(self), 0, KV_TYPE(self))
                             : Kv_NewRef(self);
    if (base == nullptr) return -1;
    Kv_hash_t h = hashClock(timeView(base));
    Kv_DECREF(base);
    // A failed hash is not stored, so a later call tries again.
    if (h != -1) t->cached_hash = h;
    return h;
}

// A time's packed bytes are hour, minute, second and three bytes of microseconds.
KvObject *getHour(KvObject *self, void *) noexcept { return KvLong_FromLong(asTime(self)->packed[0]); }
KvObject *getMinute(KvObject *self, void *) noexcept { return KvLong_FromLong(asTime(self)->packed[1]); }
KvObject *getSecond(KvObject *self, void *) noexcept { return KvLong_FromLong(asTime(self)->packed[2]); }
KvObject *getMicrosecond(KvObject *self, void *) noexcept {
    return KvLong_FromLong(getMicro(asTime(self)->packed + 3));
}
// Shared with the date-time type, since tzinfoOf tells the two layouts apart.
KvObject *getTimeTzinfo(KvObject *self, void *) noexcept { return Kv_NewRef(tzinfoOf(self)); }
KvObject *getTimeFold(KvObject *self, void *) noexcept { return KvLong_FromLong(asTime(self)->fold); }

KvGetSetEntry timeGetSet[] = {
    {"hour", getHour, nullptr, nullptr, nullptr},
    {"minute", getMinute, nullptr, nullptr, nullptr},
    {"second", getSecond, nullptr, nullptr, nullptr},
    {"microsecond", getMicrosecond, nullptr, nullptr, nullptr},
    {"tzinfo", getTimeTzinfo, nullptr, nullptr, nullptr},
    {"fold", getTimeFold, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- datetime ----

KvObject *dateTimeRepr(KvObject *self) noexcept {
    DateTimeObj *t = asDateTime(self);
    const unsigned char *p = t->packed;
    const char *name = KV_TYPE(self)->tp_name;
    // The microseconds of a date-time start at byte 7, after four date bytes and three for the
    // clock.
    int us = getMicro(p + 7);
    KvObject *r;
    // Works as in timeRepr: seconds are shown if they or the microseconds are not zero, and
    // microseconds only if they are not zero.
    if (us)
        r = KvUnicode_FromFormat("%s(%d, %d, %d, %d, %d, %d, %d)", name, getYear(p), p[2], p[3], p[4], p[5], p[6], us);
    else if (p[6])
        r = KvUnicode_FromFormat("%s(%d, %d, %d, %d, %d, %d)", name, getYear(p), p[2], p[3], p[4], p[5], p[6]);
    else
        r = KvUnicode_FromFormat("%s(%d, %d, %d, %d, %d)", name, getYear(p), p[2], p[3], p[4], p[5]);
    // fold is added first, so it stands before tzinfo in the text.
    r = reprAddFold(r, t->fold);
    return reprAddTzinfo(r, tzinfoOf(self));
}

// Passes a space as the separator between date and time, and respects an overriding isoformat.
KvObject *dateTimeStr(KvObject *self) noexcept { return KvObject_CallMethod(self, "isoformat", "s", " "); }


KvObject *dateTimeRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    // A plain date is turned away here, which matches what dateRichCompare does from its side.
    if (!isDateTime(other)) Kv_RETURN_NOTIMPLEMENTED;
    return compareClocks(dateTimeView(self), dateTimeView(other), op,
                         "can't compare offset-naive and offset-aware datetimes", true);
}

Kv_hash_t dateTimeHash(KvObject *self) noexcept {
    DateTimeObj *t = asDateTime(self);
    if (t->cached_hash != -1) return t->cached_hash;
    const unsigned char *p = t->packed;
    // Uses the fold-0 twin as timeHash does, so that two values differing in fold alone get the
    // same hash.
    KvObject *base = t->fold ? dt_make_datetime(getYear(p), p[2], p[3], p[4], p[5], p[6], getMicro(p + 7),
                                                tzinfoOf(self), 0, KV_TYPE(self))
                             : Kv_NewRef(self);
    if (base == nullptr) return -1;
    Kv_hash_t h = hashClock(dateTimeView(base));
    Kv_DECREF(base);
    if (h != -1) t->cached_hash = h;
    return h;
}

// The clock bytes follow the four date bytes, so the hour is byte 4.
KvObject *getDtHour(KvObject *self, void *) noexcept { return KvLong_FromLong(asDateTime(self)->packed[4]); }
KvObject *getDtMinute(KvObject *self, void *) noexcept { return KvLong_FromLong(asDateTime(self)->packed[5]); }
KvObject *getDtSecond(KvObject *self, void *) noexcept { return KvLong_FromLong(asDateTime(self)->packed[6]); }
KvObject *getDtMicrosecond(KvObject *self, void *) noexcept {
    return KvLong_FromLong(getMicro(asDateTime(self)->packed + 7));
}
KvObject *getDtFold(KvObject *self, void *) noexcept { return KvLong_FromLong(asDateTime(self)->fold); }

// Year, month and day are missing because the date type is the base and its getters fit this
// layout.
KvGetSetEntry dateTimeGetSet[] = {
    {"hour", getDtHour, nullptr, nullptr, nullptr},
    {"minute", getDtMinute, nullptr, nullptr, nullptr},
    {"second", getDtSecond, nullptr, nullptr, nullptr},
    {"microsecond", getDtMicrosecond, nullptr, nullptr, nullptr},
    {"tzinfo", getTimeTzinfo, nullptr, nullptr, nullptr},
    {"fold", getDtFold, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- tzinfo and timezone ----

void timezoneDealloc(KvObject *self) noexcept {
    // Both references belong to the zone; name may be null, which Kv_CLEAR accepts.
    Kv_CLEAR(asTz(self)->offset);
    Kv_CLEAR(asTz(self)->name);
    KV_TYPE(self)->tp_free(self);
}

KvObject *timezoneRepr(KvObject *self) noexcept {
    const char *name = KV_TYPE(self)->tp_name;
    TimezoneObj *tz = asTz(self);
    // Only the shared UTC object is shown this way. A zone with a zero offset and a name of its
    // own shows both arguments.
    if (self == utcObj()) return KvUnicode_FromFormat("%s.utc", name);
    if (tz->name) return KvUnicode_FromFormat("%s(%R, %R)", name, tz->offset, tz->name);
    return KvUnicode_FromFormat("%s(%R)", name, tz->offset);
}

KvObject *timezoneStr(KvObject *self) noexcept {
    TimezoneObj *tz = asTz(self);
    // A given name wins over a text made from the offset.
    if (tz->name) return Kv_NewRef(tz->name);
    DeltaObj *d = asDelta(tz->offset);
    if (self == utcObj() || (d->days == 0 && d->seconds == 0 && d->microseconds == 0))
        return KvUnicode_FromString("UTC");
    char sign = '+';
    int seconds = d->seconds, us = d->microseconds;
    if (d->days < 0) {
        // Negating keeps the normalised form: within a day the magnitude is 86400 s minus the value.
        sign = '-';
        // An offset of minus 5:30 is stored as day -1 and 66600 seconds. 86400 - 66600 leaves
        // 19800 seconds, which prints as UTC-05:30.
        long long total = 86400000000LL - (seconds * 1000000LL + us);
        seconds = static_cast<int>(total / 1000000);
        us = static_cast<int>(total % 1000000);
    }
    int hours = seconds / 3600, minutes = seconds / 60 % 60, secs = seconds % 60;
    // Seconds and microseconds appear only when needed, so most usual offsets print as hours and
    // minutes.
    if (us) return KvUnicode_FromFormat("UTC%c%02d:%02d:%02d.%06d", sign, hours, minutes, secs, us);
    if (secs) return KvUnicode_FromFormat("UTC%c%02d:%02d:%02d", sign, hours, minutes, secs);
    return KvUnicode_FromFormat("UTC%c%02d:%02d", sign, hours, minutes);
}

KvObject *timezoneRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    if (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    // An exact type test is enough, since the type lacks Kv_TPFLAGS_BASETYPE and cannot be
    // subclassed.
    if (!KV_IS_TYPE(other, &KvDateTime_TimeZoneType)) Kv_RETURN_NOTIMPLEMENTED;
    // Zones are equal when their offsets are, whatever their names. timezoneHash uses the offset
    // alone for the same reason.
    return deltaRichCompare(asTz(self)->offset, asTz(other)->offset, op);
}

Kv_hash_t timezoneHash(KvObject *self) noexcept { return deltaHash(asTz(self)->offset); }

KvObject *timezoneGetName(KvObject *self, void *) noexcept {
    return Kv_NewRef(asTz(self)->name ? asTz(self)->name : Kv_None);
}

KvGetSetEntry timezoneGetSet[] = {
    {"name", timezoneGetName, nullptr, "Name given when the timezone was created.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type argument can be ignored because the zone type has no subtypes. The argument types are
// tested here, and dt_make_timezone tests the range.
KvObject *timezoneNew(KvTypeObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"offset", "name", nullptr};
    KvObject *offset = nullptr, *name = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:timezone", kwlist, &offset, &name)) return nullptr;
    if (!isDelta(offset)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "timezone", "argument 'offset'",
                     "datetime.timedelta", KV_TYPE(offset)->tp_name);
        return nullptr;
    }
    // Leaving the name out is allowed, but passing None for it is an error.
    if (name != nullptr && !KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "timezone", "argument 'name'",
                     "str", name == Kv_None ? "None" : KV_TYPE(name)->tp_name);
        return nullptr;
    }
    // May return the shared UTC object instead of a new one.
    return dt_make_timezone(offset, name);
}

}  // namespace kv::dt

extern "C" {

// Subclassing is allowed, so dt_make_delta and the arithmetic must take the wanted type into
// account. There is no tp_alloc entry here, as the record has a fixed size and holds no
// references.
KvTypeObject KvDateTime_DeltaType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "datetime.timedelta",
    .tp_basicsize = sizeof(KvDeltaObj),
    .tp_repr = kv::dt::deltaRepr,
    .tp_as_num = &kv::dt::deltaAsNumber,
    .tp_hash = kv::dt::deltaHash,
    .tp_str = kv::dt::deltaStr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "timedelta(days=0, seconds=0, microseconds=0, milliseconds=0, minutes=0,\n"
              "          hours=0, weeks=0)\n--\n\n"
              "Difference between two datetime values.\n\n"
              "All arguments are optional and default to 0.\n"
              "Arguments may be integers or floats, and may be positive or negative.",
    .tp_richcompare = kv::dt::deltaRichCompare,
    .tp_methods = kv::dt::deltaMethods,
    .tp_members = kv::dt::deltaMembers,
    .tp_new = kv::dt::deltaNew,
};

// Readied before the date-time type, which names it as its base.
KvTypeObject KvDateTime_DateType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "datetime.date",
    .tp_basicsize = sizeof(KvDateObj),
    .tp_repr = kv::dt::dateRepr,
    .tp_as_num = &kv::dt::dateAsNumber,
    .tp_hash = kv::dt::dateHash,
    .tp_str = kv::dt::strViaIsoformat,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "date(year, month, day)\n--\n\nConcrete date type.",
    .tp_richcompare = kv::dt::dateRichCompare,
    .tp_methods = kv::dt::dateMethods,
    .tp_getset = kv::dt::dateGetSet,
    .tp_new = kv::dt::dateNew,
};

// tp_alloc, tp_dealloc and tp_free belong together: the first may leave out the tzinfo slot, the
// second reads the flag before the slot, and the third matches the allocator.
KvTypeObject KvDateTime_TimeType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "datetime.time",
    .tp_basicsize = sizeof(KvTimeObj),
    .tp_dealloc = kv::dt::tzCarrierDealloc,
    .tp_repr = kv::dt::timeRepr,
    .tp_hash = kv::dt::timeHash,
    .tp_str = kv::dt::strViaIsoformat,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "time(hour=0, minute=0, second=0, microsecond=0, tzinfo=None, *, fold=0)\n--\n\n"
              "Time with time zone.\n\n"
              "All arguments are optional. tzinfo may be None, or an instance of\n"
              "a tzinfo subclass. The remaining arguments may be ints.",
    .tp_richcompare = kv::dt::timeRichCompare,
    .tp_methods = kv::dt::timeMethods,
    .tp_getset = kv::dt::timeGetSet,
    .tp_alloc = kv::dt::timeAlloc,
    .tp_new = kv::dt::timeNew,
    .tp_free = KvObject_Free,
};

// Has the date type as its base, so isDate accepts these values and the date getters apply.
// Comparison, hash and text are its own, because the time of day and the offset count as well.
KvTypeObject KvDateTime_DateTimeType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "datetime.datetime",
    .tp_basicsize = sizeof(KvDateTimeObj),
    .tp_dealloc = kv::dt::tzCarrierDealloc,
    .tp_repr = kv::dt::dateTimeRepr,
    .tp_as_num = &kv::dt::dateTimeAsNumber,
    .tp_hash = kv::dt::dateTimeHash,
    .tp_str = kv::dt::dateTimeStr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "datetime(year, month, day, hour=0, minute=0, second=0, microsecond=0,\n"
              "         tzinfo=None, *, fold=0)\n--\n\n"
              "A combination of a date and a time.\n\n"
              "The year, month and day arguments are required. tzinfo may be None, or\n"
              "an instance of a tzinfo subclass. The remaining arguments may be ints.",
    .tp_richcompare = kv::dt::dateTimeRichCompare,
    .tp_methods = kv::dt::dateTimeMethods,
    .tp_getset = kv::dt::dateTimeGetSet,
    .tp_base = &KvDateTime_DateType,
    .tp_alloc = kv::dt::dateTimeAlloc,
    .tp_new = kv::dt::dateTimeNew,
    .tp_free = KvObject_Free,
};

// Holds no data of its own, and KvType_GenericNew creates it without looking at arguments.
KvTypeObject KvDateTime_TZInfoType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "datetime.tzinfo",
    .tp_basicsize = sizeof(KvObject),
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "Abstract base class for time zone info objects.\n\n"
              "Subclasses must override the tzname(), utcoffset() and dst() methods.",
    .tp_methods = kv::dt::tzinfoMethods,
    .tp_new = KvType_GenericNew,
};

// No Kv_TPFLAGS_BASETYPE, so the zone stays final; timezoneNew and timezoneRichCompare depend on
// that.
KvTypeObject KvDateTime_TimeZoneType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "datetime.timezone",
    .tp_basicsize = sizeof(KvTimezoneObj),
    .tp_dealloc = kv::dt::timezoneDealloc,
    .tp_repr = kv::dt::timezoneRepr,
    .tp_hash = kv::dt::timezoneHash,
    .tp_str = kv::dt::timezoneStr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "timezone(offset, name=<unrepresentable>)\n--\n\nFixed offset from UTC implementation of tzinfo.",
    .tp_richcompare = kv::dt::timezoneRichCompare,
    .tp_methods = kv::dt::timezoneMethods,
    .tp_getset = kv::dt::timezoneGetSet,
    .tp_base = &KvDateTime_TZInfoType,
    .tp_new = kv::dt::timezoneNew,
};

// ---- makers ----

KvObject *dt_make_date(int year, int month, int day, KvTypeObject *type) noexcept {
    // Checked before allocating, so a failure has nothing to release.
    if (kv::dt::checkDateFields(year, month, day) < 0) return nullptr;
    KvObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) return nullptr;
    KvDateObj *d = kv::dt::asDate(op);
    d->cached_hash = -1;
    // A date has no tzinfo. The flag is still set, because its position is shared with the types
    // that do.
    d->tzinfo_flag = 0;
    kv::dt::putDate(d->packed, year, month, day);
    return op;
}

KvObject *dt_make_time(int hour, int minute, int second, int microsecond, KvObject *tzinfo, int fold,
                       KvTypeObject *type) noexcept {
    if (kv::dt::checkTimeFields(hour, minute, second, microsecond, fold) < 0) return nullptr;
    if (kv::dt::checkTzinfoArg(tzinfo) < 0) return nullptr;
    // Passed to tp_alloc as the item count, which timeAlloc reads as "leave room for a tzinfo".
    int has = tzinfo != Kv_None;
    KvObject *op = type->tp_alloc(type, has);
    if (op == nullptr) return nullptr;
    KvTimeObj *t = kv::dt::asTime(op);
    t->cached_hash = -1;
    t->tzinfo_flag = static_cast<unsigned char>(has);
    kv::dt::putTime(t->packed, hour, minute, second, microsecond);
    t->fold = static_cast<unsigned char>(fold);
    // Written only when the slot was asked for. For a naive value it may lie beyond the end of the
    // block.
    if (has) t->tzinfo = Kv_NewRef(tzinfo);
    return op;
}

KvObject *dt_make_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond,
                           KvObject *tzinfo, int fold, KvTypeObject *type) noexcept {
    // The date is tested before the time and the tzinfo last, which decides the error shown when
    // several arguments are wrong.
    if (kv::dt::checkDateFields(year, month, day) < 0) return nullptr;
    if (kv::dt::checkTimeFields(hour, minute, second, microsecond, fold) < 0) return nullptr;
    if (kv::dt::checkTzinfoArg(tzinfo) < 0) return nullptr;
    int has = tzinfo != Kv_None;
    KvObject *op = type->tp_alloc(type, has);
    if (op == nullptr) return nullptr;
    KvDateTimeObj *t = kv::dt::asDateTime(op);
    t->cached_hash = -1;
    t->tzinfo_flag = static_cast<unsigned char>(has);
    kv::dt::putDate(t->packed, year, month, day);
    // The time part starts after the four date bytes and has the same layout as in a time value.
    kv::dt::putTime(t->packed + 4, hour, minute, second, microsecond);
    t->fold = static_cast<unsigned char>(fold);
    if (has) t->tzinfo = Kv_NewRef(tzinfo);
    return op;
}

KvObject *dt_make_delta(int days, int seconds, int microseconds, int normalize, KvTypeObject *type) noexcept {
    // Carries go through 64 bits so that extreme caller values cannot wrap before the range test.
    long long d = days, s = seconds, us = microseconds;
    // With normalize at 0 the caller promises seconds in 0..86399 and microseconds in 0..999999;
    // only the day range is tested then.
    if (normalize) {
        // Microseconds go first, as their carry can push the seconds out of range. A single -1
        // becomes 999999 with seconds -1, and then 86399 with days -1.
        if (us < 0 || us > 999999) {
            long long q = kv::dt::floorDiv(us, 1000000);
            us -= q * 1000000;
            s += q;
        }
        if (s < 0 || s > 86399) {
            long long q = kv::dt::floorDiv(s, 86400);
            s -= q * 86400;
            d += q;
        }
    }
    // Tested after the carries, since they can move the day count over the limit.
    if (d < -kv::dt::kMaxDeltaDays || d > kv::dt::kMaxDeltaDays) {
        // The message shows the carried day count; an int's range always holds it here.
        KvErr_Format(KvExc_OverflowError, "days=%lld; must have magnitude <= %d", d, kv::dt::kMaxDeltaDays);
        return nullptr;
    }
    // Exact zero durations share one object. A subtype gets a new instance, so the result has the
    // type that was asked for.
    if (d == 0 && s == 0 && us == 0 && type == &KvDateTime_DeltaType) return kv::dt::zeroDeltaObj();
    return kv::dt::newDeltaRaw(static_cast<int>(d), static_cast<int>(s), static_cast<int>(us), type);
}

KvObject *dt_make_timezone(KvObject *offset, KvObject *name) noexcept {
    // The offset is read without a type test; timezoneNew makes that test for its callers, and
    // others must pass a duration.
    KvDeltaObj *d = kv::dt::asDelta(offset);
    // A zero offset with a name does not take this path, since the shared zone has none. It gets a
    // zone of its own.
    if (name == nullptr && d->days == 0 && d->seconds == 0 && d->microseconds == 0) return kv::dt::utcObj();
    if (!kv::dt::offsetInRange(offset)) {
        KvErr_Format(KvExc_ValueError,
                     "offset must be a timedelta strictly between -timedelta(hours=24) and "
                     "timedelta(hours=24), not %R",
                     offset);
        return nullptr;
    }
    return kv::dt::newTimezoneRaw(offset, name);
}

KvObject *_KvDateTime_ZeroDelta(void) noexcept { return kv::dt::zeroDeltaObj(); }
KvObject *_KvDateTime_Utc(void) noexcept { return kv::dt::utcObj(); }

}  // extern "C"

namespace kv::dt {

// The plain table entries take no fold and pass 0. Callers that need it use the full makers at the
// end of the table.
KvObject *capiDateTimeMaker(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s, int32_t us,
                            KvObject *tz, KvTypeObject *type) noexcept {
    return dt_make_datetime(y, mo, d, h, mi, s, us, tz, 0, type);
}

KvObject *capiTimeMaker(int32_t h, int32_t mi, int32_t s, int32_t us, KvObject *tz, KvTypeObject *type) noexcept {
    return dt_make_time(h, mi, s, us, tz, 0, type);
}


}  // namespace kv::dt

extern "C" {

// Borrowers find the entries by position, so their order and types are part of the interface.
KvDateTime_CAPI _KvDateTime_CAPITable = {
    &KvDateTime_DateType,
    &KvDateTime_DateTimeType,
    &KvDateTime_TimeType,
    &KvDateTime_DeltaType,
    &KvDateTime_TZInfoType,
    reinterpret_cast<KvObject *>(&utcZone),
    dt_make_date,
    kv::dt::capiDateTimeMaker,
    kv::dt::capiTimeMaker,
    dt_make_delta,
    dt_make_timezone,
    kv::dt::capiDateTimeFromStamp,
    kv::dt::capiDateFromStamp,
    dt_make_datetime,
    dt_make_time,
};

}  // extern "C"

// ---- start-up readying ----

namespace kv::dt {

// Class attributes go into the type's dict for the current interpreter; a value of null
// means its maker failed.
int setClassAttr(KvTypeObject *type, const char *name, KvObject *value) noexcept {
    if (value == nullptr) return -1;
    KvObject *dict = _KvType_GetDict(type);
    int r = dict ? KvDict_SetItemString(dict, name, value) : -1;
    // Takes over the reference to value and drops it whether or not the store worked, so callers
    // can pass a fresh object directly.
    Kv_DECREF(value);
    return r;
}

// Skips the range test of dt_make_timezone, which suits the fixed offsets passed by setClassAttrs.
KvObject *timezoneForOffset(int days, int seconds, int normalize) noexcept {
    KvObject *offset = dt_make_delta(days, seconds, 0, normalize, &KvDateTime_DeltaType);
    if (offset == nullptr) return nullptr;
    // Needs no release of offset, as the zero duration is immortal.
    if (offset == zeroDeltaObj()) return utcObj();
    KvObject *tz = newTimezoneRaw(offset, nullptr);
    Kv_DECREF(offset);
    return tz;
}

KvObject *rawDate(int y, int m, int d) noexcept { return dt_make_date(y, m, d, &KvDateTime_DateType); }

// The types must be ready first, because the makers use tp_alloc and setClassAttr writes into the
// type's dict. Stops at the first failure.
int setClassAttrs() noexcept {
    KvTypeObject *delta = &KvDateTime_DeltaType;
    // The smallest step is one microsecond. newDeltaRaw is enough here, as these fields are
    // already normalised.
    if (setClassAttr(delta, "resolution", newDeltaRaw(0, 0, 1, delta)) < 0 ||
        setClassAttr(delta, "min", newDeltaRaw(-kMaxDeltaDays, 0, 0, delta)) < 0 ||
        setClassAttr(delta, "max", newDeltaRaw(kMaxDeltaDays, 86399, 999999, delta)) < 0)
        return -1;
    KvTypeObject *date = &KvDateTime_DateType;
    if (setClassAttr(date, "min", rawDate(1, 1, 1)) < 0 || setClassAttr(date, "max", rawDate(9999, 12, 31)) < 0 ||
        setClassAttr(date, "resolution", newDeltaRaw(1, 0, 0, delta)) < 0)
        return -1;
    KvTypeObject *time = &KvDateTime_TimeType;
    if (setClassAttr(time, "min", dt_make_time(0, 0, 0, 0, Kv_None, 0, time)) < 0 ||
        setClassAttr(time, "max", dt_make_time(23, 59, 59, 999999, Kv_None, 0, time)) < 0 ||
        setClassAttr(time, "resolution", newDeltaRaw(0, 0, 1, delta)) < 0)
        return -1;
    KvTypeObject *dt = &KvDateTime_DateTimeType;
    if (setClassAttr(dt, "min", dt_make_datetime(1, 1, 1, 0, 0, 0, 0, Kv_None, 0, dt)) < 0 ||
        setClassAttr(dt, "max", dt_make_datetime(9999, 12, 31, 23, 59, 59, 999999, Kv_None, 0, dt)) < 0 ||
        setClassAttr(dt, "resolution", newDeltaRaw(0, 0, 1, delta)) < 0)
        return -1;
    KvTypeObject *tz = &KvDateTime_TimeZoneType;
    // Day -1 plus 60 seconds is -23:59, and 86340 seconds is +23:59: the outermost whole minutes
    // that offsetInRange accepts.
    if (setClassAttr(tz, "utc", utcObj()) < 0 || setClassAttr(tz, "min", timezoneForOffset(-1, 60, 1)) < 0 ||
        setClassAttr(tz, "max", timezoneForOffset(0, 86340, 0)) < 0)
        return -1;
    return 0;
}

// ---- module ----

constexpr int kStateFields = 11;
// The state is walked as an array of object pointers. A field of another type, or a count that is
// not updated, has to stop the build here.
static_assert(sizeof(DateTimeModuleState) == kStateFields * sizeof(KvObject *));

KvObject **stateFields(DateTimeModuleState *st) noexcept { return reinterpret_cast<KvObject **>(st); }

DateTimeModuleState *stateOf(KvObject *module) noexcept {
    return static_cast<DateTimeModuleState *>(KvModule_GetState(module));
}

// Accepts null and a partly filled state, and can run twice, because Kv_CLEAR leaves null behind.
void stateClear(DateTimeModuleState *st) noexcept {
    if (st == nullptr) return;
    KvObject **f = stateFields(st);
    for (int i = 0; i < kStateFields; i++) Kv_CLEAR(f[i]);
}

// The key in the interpreter's dict that holds a weak reference to the module registered last, or
// None once it has been forgotten.
constexpr const char kRegistryKey[] = "cached_datetime_module";

// ---- IsoCalendarDate ----

KvObject *isoItem(KvObject *self, Kv_ssize_t i) noexcept { return Kv_NewRef(KvTuple_GET_ITEM(self, i)); }
// The attributes are the tuple items under other names, so there is no second copy to keep in
// step.
KvObject *isoYear(KvObject *self, void *) noexcept { return isoItem(self, 0); }
KvObject *isoWeek(KvObject *self, void *) noexcept { return isoItem(self, 1); }
KvObject *isoWeekday(KvObject *self, void *) noexcept { return isoItem(self, 2); }

KvObject *isoRepr(KvObject *self) noexcept {
    return KvUnicode_FromFormat("%.200s(year=%S, week=%S, weekday=%S)", KV_TYPE(self)->tp_name,
                                KvTuple_GET_ITEM(self, 0), KvTuple_GET_ITEM(self, 1), KvTuple_GET_ITEM(self, 2));
}

// Accepts ints that fit a C int and does not test whether the week exists.
KvObject *isoNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"year", "week", "weekday", nullptr};
    KvObject *given[3];
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO:IsoCalendarDate", kwlist, &given[0], &given[1], &given[2]))
        return nullptr;
    int y, w, wd;
    int *fields[3] = {&y, &w, &wd};
    if (!cIntFields(given, fields, 3)) return nullptr;
    // The double parentheses build an argument tuple with one item, the three-part tuple, because
    // the tuple constructor takes a single iterable.
    KvObject *items = Kv_BuildValue("((iii))", y, w, wd);
    if (items == nullptr) return nullptr;
    // Calling the constructor of tuple with this type gives an instance of it with the items in
    // place.
    KvObject *r = KvTuple_Type.tp_new(type, items, nullptr);
    Kv_DECREF(items);
    return r;
}

// Instances keep their heap type alive, so the collector must see that edge too.
int isoTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    // Visited apart from the items, which the tuple's own function handles.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    return KvTuple_Type.tp_traverse(self, visit, arg);
}

// Pickles as the plain tuple, so that loading needs no date-time module.
KvObject *isoReduce(KvObject *self, KvObject *) noexcept {
    KvObject *plain = KvSequence_Tuple(self);
    if (plain == nullptr) return nullptr;
    // N hands over the reference to plain, so it is not released here.
    return Kv_BuildValue("(O(N))", reinterpret_cast<KvObject *>(&KvTuple_Type), plain);
}

KvMethodEntry isoMethods[] = {
    {"__reduce__", KV_CFUNC(isoReduce), METH_ZEROARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry isoGetSet[] = {
    {"year", isoYear, nullptr, nullptr, nullptr},
    {"week", isoWeek, nullptr, nullptr, nullptr},
    {"weekday", isoWeekday, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No entry for length, indexing, comparison or hash: those come from the tuple base that stateInit
// passes in.
KvSlotEntry isoSlots[] = {
    {Kv_tp_repr, reinterpret_cast<void *>(isoRepr)},
    {Kv_tp_doc, const_cast<char *>("The result of date.isocalendar() or datetime.isocalendar()\n\n"
                                   "This object may be accessed either as a tuple of\n"
                                   "  ((year, week, weekday)\n"
                                   "or via the object attributes as named in the above tuple.")},
    {Kv_tp_methods, isoMethods},
    {Kv_tp_getset, isoGetSet},
    {Kv_tp_new, reinterpret_cast<void *>(isoNew)},
    {Kv_tp_traverse, reinterpret_cast<void *>(isoTraverse)},
    {0, nullptr},
};

KvType_Spec isoSpec = {"datetime.IsoCalendarDate", 0, 0,
                       Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, isoSlots};

// A cached attribute of the time module; a module that cannot provide it fails the import of
// this one, since timetuple() and strftime() would have nothing to call.
int importTimeAttr(const char *name, KvObject **slot) noexcept {
    *slot = KvImport_ImportModuleAttrString("time", name);
    // On failure the slot is null and the import error stays set for the caller.
    return *slot ? 0 : -1;
}

// Fills a new module's state, either from scratch or from the module registered before it. It may
// stop halfway; moduleExec then clears what was filled.
int stateInit(DateTimeModuleState *st, KvObject *module, KvObject *previous) noexcept {
    // Made anew for each module, since a heap type belongs to the module it was created with.
    st->iso_calendar_date_type =
        KvType_FromModuleAndSpec(module, &isoSpec, reinterpret_cast<KvObject *>(&KvTuple_Type));
    if (st->iso_calendar_date_type == nullptr) return -1;
    if (previous != nullptr) {
        DateTimeModuleState *old = stateOf(previous);
        if (old == nullptr) return -1;
        KvObject **dst = stateFields(st), **src = stateFields(old);
        // Starts at 1 because field 0 is the type made above, so that type has to stay the first
        // field. Null entries in the old state are copied as null.
        for (int i = 1; i < kStateFields; i++) dst[i] = Kv_XNewRef(src[i]);
        return 0;
    }
    if ((st->us_per_ms = KvLong_FromLong(1000)) == nullptr) return -1;
    if ((st->us_per_second = KvLong_FromLong(1000000)) == nullptr) return -1;
    if ((st->us_per_minute = KvLong_FromLong(60000000)) == nullptr) return -1;
    if ((st->seconds_per_day = KvLong_FromLong(86400)) == nullptr) return -1;
    // This and the next two values do not fit a 32-bit C long. A double holds them exactly.
    if ((st->us_per_hour = KvLong_FromDouble(3.6e9)) == nullptr) return -1;
    if ((st->us_per_day = KvLong_FromDouble(8.64e10)) == nullptr) return -1;
    if ((st->us_per_week = KvLong_FromDouble(6.048e11)) == nullptr) return -1;
    // An aware value in UTC, so it can be set against other aware date-times.
    st->epoch = dt_make_datetime(1970, 1, 1, 0, 0, 0, 0, utcObj(), 0, &KvDateTime_DateTimeType);
    if (st->epoch == nullptr) return -1;
    if (importTimeAttr("struct_time", &st->struct_time) < 0) return -1;
    return importTimeAttr("strftime", &st->strftime);
}

// New reference to the module registered last in this interpreter, null when there is none
// (no error), or null with an error set; err tells the two apart.
KvObject *findCurrentModule(int *err) noexcept {
    *err = 0;
    KvObject *dict = KvInterpreterState_GetDict(_KvInterpreterState_GET());
    // A missing dict counts as "nothing registered" here, while moduleExecSteps treats it as an
    // error.
    if (dict == nullptr) {
        KvErr_Clear();
        return nullptr;
    }
    KvObject *entry = nullptr;
    if (KvDict_GetItemStringRef(dict, kRegistryKey, &entry) < 0) {
        *err = 1;
        return nullptr;
    }
    // None is what forgetCurrentModule leaves behind.
    if (entry == nullptr || entry == Kv_None) {
        Kv_XDECREF(entry);
        return nullptr;
    }
    KvObject *module = nullptr;
    // A dead weak reference leaves module null without an error, so the caller sees the same as
    // with no entry.
    int r = KvWeakref_GetRef(entry, &module);
    Kv_DECREF(entry);
    if (r < 0) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "expected a weakref");
        *err = 1;
        return nullptr;
    }
    return module;
}

// Returns a new reference and fills in the state, which stays usable while the caller holds that
// reference. Null means that an error is set.
KvObject *currentModule(DateTimeModuleState **state) noexcept {
    int err = 0;
    KvObject *module = findCurrentModule(&err);
    if (err) return nullptr;
    // The module may have been collected since its last use, so it is imported again.
    if (module == nullptr) module = KvImport_ImportModule("_datetime");
    if (module == nullptr) return nullptr;
    *state = stateOf(module);
    if (*state == nullptr) {
        Kv_DECREF(module);
        return nullptr;
    }
    return module;
}

void forgetCurrentModule(KvObject *module) noexcept {
    // Cleaning up can run while an exception is on its way. It is set aside so that the calls
    // below start clean, and is put back at the end.
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *dict = KvInterpreterState_GetDict(_KvInterpreterState_GET());
    bool failedStep = dict == nullptr;
    if (dict != nullptr) {
        KvObject *entry = nullptr;
        if (KvDict_GetItemStringRef(dict, kRegistryKey, &entry) < 0) {
            failedStep = true;
        } else {
            // Stays false for a missing entry, a None entry and a dead weak reference, and the key
            // is then set to None.
            bool keep = false;
            if (entry != nullptr && entry != Kv_None) {
                KvObject *current = nullptr;
                if (KvWeakref_GetRef(entry, &current) < 0) {
                    failedStep = true;
                    // If the entry cannot be read it is left alone, and the failure is reported
                    // below.
                    keep = true;
                } else {
                    // A newer module may have registered itself in the meantime, and its entry
                    // must survive the clearing of an older one.
                    keep = current != nullptr && current != module;
                    Kv_XDECREF(current);
                }
            }
            Kv_XDECREF(entry);
            if (!keep && KvDict_SetItemString(dict, kRegistryKey, Kv_None) < 0) failedStep = true;
        }
    }
    // There is no caller to return an error to, so it is reported as unraisable.
    if (failedStep) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "interpreter dictionary unavailable");
        KvErr_FormatUnraisable("Exception ignored while clearing _datetime module");
    }
    KvErr_SetRaisedException(saved);
}

// The work of an import, in an order where registration comes last: a module that fails earlier is
// not left in the interpreter's dict.
int moduleExecSteps(KvObject *module, DateTimeModuleState *st, KvObject *previous) noexcept {
    KvTypeObject *types[] = {&KvDateTime_DateType,  &KvDateTime_DateTimeType, &KvDateTime_TimeType,
                             &KvDateTime_DeltaType, &KvDateTime_TZInfoType,   &KvDateTime_TimeZoneType};
    for (KvTypeObject *t : types) {
        // The type names carry the prefix "datetime.", and the module attribute is the part after
        // the last dot.
        const char *dot = std::strrchr(t->tp_name, '.');
        if (KvModule_AddObjectRef(module, dot ? dot + 1 : t->tp_name, reinterpret_cast<KvObject *>(t)) < 0)
            return -1;
    }
    if (stateInit(st, module, previous) < 0) return -1;
    KvObject *minYear = KvLong_FromLong(kMinYear);
    if (minYear == nullptr) return -1;
    int r = KvModule_AddObjectRef(module, "MINYEAR", minYear);
    Kv_DECREF(minYear);
    if (r < 0 || KvModule_AddIntConstant(module, "MAXYEAR", kMaxYear) < 0) return -1;
    if (KvModule_AddObjectRef(module, "UTC", utcObj()) < 0) return -1;
    // The capsule points at a static table, so it has no destructor.
    KvObject *capsule = KvCapsule_New(&_KvDateTime_CAPITable, KvDateTime_CAPSULE_NAME, nullptr);
    if (capsule == nullptr) return -1;
    r = KvModule_AddObjectRef(module, "datetime_CAPI", capsule);
    Kv_DECREF(capsule);
    if (r < 0) return -1;
    KvObject *dict = KvInterpreterState_GetDict(_KvInterpreterState_GET());
    if (dict == nullptr) {
        KvErr_Clear();
        KvErr_SetString(KvExc_RuntimeError, "interpreter dictionary unavailable");
        return -1;
    }
    // A weak reference, so that the registration does not keep the module alive.
    KvObject *ref = KvWeakref_NewRef(module, nullptr);
    if (ref == nullptr) return -1;
    r = KvDict_SetItemString(dict, kRegistryKey, ref);
    Kv_DECREF(ref);
    return r;
}

int moduleExec(KvObject *module) noexcept {
    // Start-up normally readies the types; an embedding whose start-up skipped that step
    // still gets working types and class attributes on first import.
    if (!(KvDateTime_DateType.tp_flags & Kv_TPFLAGS_READY) || _KvType_GetDict(&KvDateTime_DateType) == nullptr) {
        KvStatus st = _KvDateTime_InitTypes(_KvInterpreterState_GET());
        if (st.kind != 0) {
            KvErr_SetString(KvExc_RuntimeError, st.message);
            return -1;
        }
    }
    int err = 0;
    // Held until the end, so that the old state cannot go away while stateInit copies from it.
    KvObject *previous = findCurrentModule(&err);
    if (err) return -1;
    DateTimeModuleState *st = stateOf(module);
    int r = st ? moduleExecSteps(module, st, previous) : -1;
    // Drops whatever the failed steps had stored; a null state is accepted.
    if (r < 0) stateClear(st);
    Kv_XDECREF(previous);
    return r < 0 ? -1 : 0;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // The state may be missing if the collector runs before it has been allocated.
    auto *st = static_cast<DateTimeModuleState *>(KvModule_GetState_DuringGC(module));
    if (st == nullptr) return 0;
    Kv_VISIT(st->iso_calendar_date_type);
    Kv_VISIT(st->struct_time);
    Kv_VISIT(st->strftime);
    return 0;
}

// Releases the state first and then the registration, so that a later lookup does not find an
// emptied module.
int moduleClear(KvObject *module) noexcept {
    stateClear(static_cast<DateTimeModuleState *>(KvModule_GetState_DuringGC(module)));
    forgetCurrentModule(module);
    return 0;
}

// Repeats the clearing for a module the collector did not clear. A second run does no harm, as the
// fields are null by then and the module is compared by address only.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo datetimeAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry datetimeSlots[] = {
    {Kv_mod_abi, &datetimeAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvMethodEntry datetimeMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// Reserves room for one DateTimeModuleState in each module object, so interpreters do not share
// one.
KvModuleDef datetimeModuleDef = {KvModuleDef_HEAD_INIT,
                                 "_datetime",
                                 "Fast implementation of the datetime module.",
                                 sizeof(DateTimeModuleState),
                                 datetimeMethods,
                                 datetimeSlots,
                                 moduleTraverse,
                                 moduleClear,
                                 moduleFree};

}  // namespace kv::dt

extern "C" {

// Readies the types base first: date before date-time, and tzinfo before timezone. Class
// attributes follow, because they are instances of these types.
KvStatus _KvDateTime_InitTypes(KvInterpreterState *interp) noexcept {
    KvTypeObject *types[] = {&KvDateTime_DateType,  &KvDateTime_DateTimeType, &KvDateTime_TimeType,
                             &KvDateTime_DeltaType, &KvDateTime_TZInfoType,   &KvDateTime_TimeZoneType};
    for (KvTypeObject *t : types) {
        if (_KvStaticType_InitForExtension(interp, t) < 0) {
            // The outcome travels in the returned status, so no exception is left pending.
            KvErr_Clear();
            return KvStatus{1, "_KvDateTime_InitTypes", "could not initialize static types", 0};
        }
    }
    if (kv::dt::setClassAttrs() < 0) {
        KvErr_Clear();
        return KvStatus{1, "_KvDateTime_InitTypes", "memory allocation failed", 0};
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvDateTime_FiniTypes(KvInterpreterState *interp) noexcept {
    // Subtypes before their bases, the reverse of readying.
    KvTypeObject *types[] = {&KvDateTime_TimeZoneType, &KvDateTime_TZInfoType, &KvDateTime_DeltaType,
                             &KvDateTime_TimeType,     &KvDateTime_DateTimeType, &KvDateTime_DateType};
    // Tells the call for the main interpreter from those for the others, which share these static
    // types.
    const int final = interp == _KvRuntime.interpreters_main ? 1 : 0;
    for (KvTypeObject *t : types) {
        // Skips a type that was not readied, for instance when start-up stopped early.
        if (t->tp_flags & Kv_TPFLAGS_READY) _KvStaticType_FiniForInterp(interp, t, 0, final);
    }
}

// Returns the definition; the module itself is filled later, when moduleExec runs from its slot.
KvObject *KvInit__datetime(void) noexcept { return KvModuleDef_Init(&kv::dt::datetimeModuleDef); }

}  // extern "C"

// Modules/_datetime/datetime_types.cpp: the constructors (with their pickled-state paths), class
// methods, methods and arithmetic of date, time and datetime, and the behaviour of tzinfo
// and timezone. The records, makers, reprs, comparisons and hashes are in
// Modules/_datetimemodule.cpp; the text forms in Modules/datetime_text.cpp; time stamps and
// local time in Modules/datetime_local.cpp.
// Invariant: a pickled state runs the same field checks as the ordinary constructor, so no
// path yields a value outside the calendar (year 0, day 40, hour 30).

#include <cstring>

#include "datetime_internal.h"

#include "internal/object_reduce.h"

namespace kv::dt {
namespace {

// The %s takes the type name handed to stateBytes as kind: "date", "time" or "datetime".
const char kLatin1Message[] =
    "Failed to encode latin1 string when unpickling a %s object. pickle.load(data, encoding='latin1') is assumed.";

// The bytes of a pickled state in arg when it has the length and passes the first test;
// *holder keeps a Latin-1 encoding of a str alive. Returns 1 (state found), 0 (not a state)
// or -1 (error).
int stateBytes(KvObject *arg, Kv_ssize_t length, int index, int lo, int hi, const char *kind,
               const unsigned char **out, KvObject **holder) noexcept {
    *holder = nullptr;
    // A bytes argument is read in place: *out points into arg and *holder stays null, so arg has
    // to outlive the reading of the state.
    if (KvBytes_Check(arg)) {
        // A wrong length is no error at this point; 0 sends the constructor on to its ordinary
        // argument parsing, which judges the argument instead.
        if (KvBytes_GET_SIZE(arg) != length) return 0;
        auto *p = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(arg));
        // Length 4 with index 2 is the state of a date, whose month byte has no fold bit: read as
        // signed, 0x83 becomes -125 and fails the 1 to 12 test. In a datetime's state the same
        // byte is masked to month 3, and dateTimeFromState reads the fold bit later.
        int v = index == 2 && length == 4 ? static_cast<signed char>(p[index]) : (p[index] & 0x7F);
        if (v < lo || v > hi) return 0;
        *out = p;
        return 1;
    }
    // In a str state one character stands for one byte, so the length and the range can be tested
    // before anything is encoded.
    if (KvUnicode_Check(arg)) {
        if (KvUnicode_GetLength(arg) != length) return 0;
        Kv_UCS4 c = KvUnicode_ReadChar(arg, index);
        // Only the fold bit is masked off: a character above U+00FF keeps its high bits, so it
        // fails the range test and the call falls through to the ordinary constructor.
        int v = index == 2 && length == 4 ? static_cast<int>(c) : static_cast<int>(c & ~static_cast<Kv_UCS4>(0x80));
        // This test comes before the encoding, so a string that fails it returns 0 and cannot
        // raise the Latin-1 error.
        if (v < lo || v > hi) return 0;
        KvObject *bytes = KvUnicode_AsLatin1String(arg);
        if (bytes == nullptr) {
            // Even when the tested character passes, another one above U+00FF makes the encoding
            // fail. That one exception is replaced by a ValueError with advice on loading; other
            // errors pass through unchanged.
            if (KvErr_ExceptionMatches(KvExc_UnicodeEncodeError)) {
                KvErr_Clear();
                KvErr_Format(KvExc_ValueError, kLatin1Message, kind);
            }
            return -1;
        }
        *holder = bytes;
        *out = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(bytes));
        // The bytes now belong to the new object in *holder. The caller has to release it, but not
        // before it has finished reading *out.
        return 1;
    }
    return 0;
}

// The tzinfo that comes with a state skips the keyword parsing of the constructor, so it is
// checked on its own: None or an instance of tzinfo or a subclass passes, and other objects raise
// TypeError before a maker sees them.
int checkStateTzinfo(KvObject *tzinfo) noexcept {
    if (tzinfo == Kv_None || KvType_IsSubtype(KV_TYPE(tzinfo), &KvDateTime_TZInfoType)) return 0;
    KvErr_SetString(KvExc_TypeError, "bad tzinfo state arg");
    return -1;
}

// The reference is borrowed from the object; the O code of Kv_BuildValue takes its own when the
// type goes into a tuple.
KvObject *typeOf(KvObject *o) noexcept { return reinterpret_cast<KvObject *>(KV_TYPE(o)); }

// This compares identity and ignores inheritance on purpose: a subclass must fail the test, so
// that its own constructor is called instead of a direct maker.
bool isExactly(KvObject *cls, KvTypeObject *type) noexcept { return cls == reinterpret_cast<KvObject *>(type); }

// Null means that the argument was not passed, so an explicit None still replaces the current
// tzinfo. The result is borrowed.
KvObject *tzinfoArgOr(KvObject *given, KvObject *current) noexcept { return given ? given : current; }

int reduceProto(KvObject *proto, int *out) noexcept {
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(proto, &overflow);
    // A result of -1 can be a real value, so the error indicator decides. An int too big for long
    // long sets overflow without raising, and the next test turns that into an OverflowError.
    if (v == -1 && KvErr_Occurred()) return -1;
    // A value such as 2147483648 fits in v but not in an int, so it has to be refused before the
    // cast.
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

// (type(self), (state[, tzinfo])) with the fold bit in byte foldIndex for protocols above 3.
KvObject *reduceWithFold(KvObject *self, const unsigned char *packed, Kv_ssize_t size, int foldIndex, int fold,
                         int proto) noexcept {
    // Ten bytes hold the larger of the two states, that of a datetime; a time uses the first six.
    // Working on a copy keeps the fold bit out of the value's own packed bytes.
    unsigned char buf[10];
    std::memcpy(buf, packed, static_cast<size_t>(size));
    // With fold 1, month 10 is written as 0x8A from protocol 4 on. At protocol 3 and below the
    // byte stays 0x0A and the fold is lost.
    if (proto > 3 && fold) buf[foldIndex] |= 0x80;
    KvObject *state = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(buf), size);
    if (state == nullptr) return nullptr;
    KvObject *tz = tzinfoOf(self);
    // The N code hands state over to the tuple, so it is not released here. A tzinfo of None is
    // left out, which gives the one-argument form that clockFromStateArgs also accepts.
    KvObject *args = tz == Kv_None ? Kv_BuildValue("(N)", state) : Kv_BuildValue("(NO)", state, tz);
    if (args == nullptr) return nullptr;
    return Kv_BuildValue("(ON)", typeOf(self), args);
}

// The pickled form of a time or datetime for a protocol: the fold bit sits in the hour byte
// of a time and in the month byte of a datetime.
KvObject *clockReduceFor(KvObject *self, int proto) noexcept {
    // Months go up to 12 and hours up to 23, so the top bit of either byte is free to carry the
    // fold.
    if (isDateTime(self)) return reduceWithFold(self, asDateTime(self)->packed, 10, 2, asDateTime(self)->fold, proto);
    return reduceWithFold(self, asTime(self)->packed, 6, 0, asTime(self)->fold, proto);
}

KvObject *clockReduceEx(KvObject *self, KvObject *proto) noexcept {
    int p = 0;
    if (reduceProto(proto, &p) < 0) return nullptr;
    return clockReduceFor(self, p);
}

// Plain __reduce__ is given no protocol number and acts as for protocol 2, so its state carries no
// fold.
KvObject *clockReduce(KvObject *self, KvObject *) noexcept { return clockReduceFor(self, 2); }

// Calls a subclass value's own class with the built arguments (consumed), adding fold as a
// keyword only when it is set.
KvObject *rebuildAsSubclass(KvObject *self, int fold, KvObject *args) noexcept {
    // The tuple is built in the caller's argument list, so a failed build arrives here as null
    // with the error already set.
    if (args == nullptr) return nullptr;
    KvObject *r = callClassWithFold(typeOf(self), fold, args);
    Kv_DECREF(args);
    return r;
}

// ---- date ----

KvObject *dateFromState(KvTypeObject *type, const unsigned char *p) noexcept {
    // stateBytes looked at the month alone; year and day are left to the field checks behind
    // dt_make_date, the same maker that dateNew uses for ordinary arguments.
    return dt_make_date(getYear(p), p[2], p[3], type);
}

KvObject *dateFromOrdinal(KvObject *cls, KvObject *arg) noexcept {
    int ordinal = 0;
    if (!cIntField(arg, &ordinal)) return nullptr;
    if (ordinal < 1) {
        KvErr_SetString(KvExc_ValueError, "ordinal must be >= 1");
        return nullptr;
    }
    int y, m, d;
    // Ordinals past the last day of kMaxYear are stopped before ymdFromOrdinal. The message names
    // year 10000 however far beyond the end the ordinal lies.
    if (ordinal > kMaxOrdinal) {
        KvErr_Format(KvExc_ValueError, "year must be in %d..%d, not %d", kMinYear, kMaxYear, 10000);
        return nullptr;
    }
    ymdFromOrdinal(ordinal, &y, &m, &d);
    // The class the method was called on decides the result, so a subclass gets an instance built
    // by its own constructor.
    return makeDateOfType(y, m, d, cls);
}

KvObject *dateFromIsocalendar(KvObject *cls, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"year", "week", "day", nullptr};
    KvObject *given[3];
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO:fromisocalendar", kwlist, &given[0], &given[1], &given[2]))
        return nullptr;
    int year, week, day;
    int *fields[3] = {&year, &week, &day};
    if (!cIntFields(given, fields, 3)) return nullptr;
    if (year < kMinYear || year > kMaxYear) {
        KvErr_Format(KvExc_ValueError, "year must be in %d..%d, not %d", kMinYear, kMaxYear, year);
        return nullptr;
    }
    // Week 53 exists in some ISO years only: 2020 has it and 2021 does not. Week 53 of 2021 is
    // therefore refused and not rolled over into 2022.
    if (week < 1 || week > 53 || (week == 53 && !hasIsoWeek53(year))) {
        KvErr_Format(KvExc_ValueError, "Invalid week: %d", week);
        return nullptr;
    }
    if (day < 1 || day > 7) {
        KvErr_Format(KvExc_ValueError, "Invalid weekday: %d (range is [1, 7])", day);
        return nullptr;
    }
    // For year 2024, week 9, day 4 the Monday of week one is 2024-01-01; adding 8 * 7 + 3 = 59
    // days gives 2024-02-29.
    long long ordinal = static_cast<long long>(isoWeekOneMonday(year)) + (week - 1) * 7LL + (day - 1);
    // The last ISO week of year 9999 runs past the calendar: day 5 of week 52 is 9999-12-31, so
    // days 6 and 7 pass the earlier tests and have to be stopped here.
    if (ordinal > kMaxOrdinal) {
        KvErr_Format(KvExc_ValueError, "year must be in %d..%d, not %d", kMinYear, kMaxYear, 10000);
        return nullptr;
    }
    int y, m, d;
    ymdFromOrdinal(static_cast<int>(ordinal), &y, &m, &d);
    return makeDateOfType(y, m, d, cls);
}

// A date has no clock fields, so the text shows midnight.
KvObject *dateCtime(KvObject *self, KvObject *) noexcept { return formatCtime(self, 0, 0, 0); }

KvObject *dateStrftime(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"format", nullptr};
    KvObject *format = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:strftime", kwlist, &format)) return nullptr;
    if (requireStr(format, "strftime", "argument 'format'") < 0) return nullptr;
    // The method is looked up by name, so a subclass that overrides timetuple also changes what
    // strftime prints.
    KvObject *tuple = KvObject_CallMethod(self, "timetuple", nullptr);
    if (tuple == nullptr) return nullptr;
    KvObject *r = strftimeImpl(self, format, tuple, self);
    Kv_DECREF(tuple);
    return r;
}

KvObject *formatDunder(KvObject *self, KvObject *format) noexcept {
    if (requireStr(format, "__format__", "argument") < 0) return nullptr;
    // A format of length zero gives the same text as str(). Other formats go to strftime by name,
    // which lets date, time and datetime share this function and respects overrides in subclasses.
    if (KvUnicode_GetLength(format) == 0) return KvObject_Str(self);
    return KvObject_CallMethod(self, "strftime", "O", format);
}

KvObject *dateTimetuple(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDate(self)->packed;
    // The clock fields are zero, and the flag of -1 says that it is not known whether daylight
    // saving applies.
    return makeStructTime(getYear(p), p[2], p[3], 0, 0, 0, -1);
}

KvObject *dateIsocalendar(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDate(self)->packed;
    int year = getYear(p);
    int t = ordinalOf(year, p[2], p[3]);
    int monday = isoWeekOneMonday(year);
    // Both week and day count from 0 here, and 1 is added when the result is built. Floor division
    // makes dates before the Monday of week one come out as week -1, not 0.
    long long week = floorDiv(t - monday, 7), day = (t - monday) - week * 7;
    // Such a date belongs to the last week of the year before. For 2021-01-01 the Monday of week
    // one is 2021-01-04, three days later; counted from 2019-12-30 the distance is 368 days, so
    // week is 52 and day 4, reported as 2020, week 53, day 5.
    if (week < 0) {
        --year;
        monday = isoWeekOneMonday(year);
        week = floorDiv(t - monday, 7);
        day = (t - monday) - week * 7;
    } else if (week >= 52 && year < kMaxYear && t >= isoWeekOneMonday(year + 1)) {
        // The last days of December can belong to week one of the next year: 2024-12-30 is 364
        // days after 2024-01-01, so week is 52, and it is itself the Monday that starts ISO year
        // 2025. The weekday already computed stays right, because both years count from a Monday.
        ++year;
        week = 0;
    }
    DateTimeModuleState *st = nullptr;
    KvObject *module = currentModule(&st);
    if (module == nullptr) return nullptr;
    // The outer parentheses make a one-item argument tuple around the (year, week, day) tuple,
    // since tuple's tp_new expects a single iterable.
    KvObject *items = Kv_BuildValue("((iii))", year, static_cast<int>(week + 1), static_cast<int>(day + 1));
    // Going through the tp_new of tuple with the module's own type creates the named result
    // without calling that type's constructor.
    KvObject *r = items ? KvTuple_Type.tp_new(reinterpret_cast<KvTypeObject *>(st->iso_calendar_date_type), items, nullptr)
                        : nullptr;
    Kv_XDECREF(items);
    // The type was reached through st, which comes from the module, so the module reference is
    // held until the result exists.
    Kv_DECREF(module);
    return r;
}

KvObject *dateIsoweekday(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDate(self)->packed;
    // weekdayOf counts from Monday as 0, while the ISO form runs from 1 to 7.
    return KvLong_FromLong(weekdayOf(getYear(p), p[2], p[3]) + 1);
}

KvObject *dateWeekday(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDate(self)->packed;
    return KvLong_FromLong(weekdayOf(getYear(p), p[2], p[3]));
}

KvObject *dateToordinal(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDate(self)->packed;
    return KvLong_FromLong(ordinalOf(getYear(p), p[2], p[3]));
}

KvObject *dateReplace(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"year", "month", "day", nullptr};
    const unsigned char *p = asDate(self)->packed;
    // The current fields are the starting values; an argument that is not passed stays null in
    // given and leaves its field as it is.
    int y = getYear(p), m = p[2], d = p[3];
    KvObject *given[3] = {};
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOO:replace", kwlist, &given[0], &given[1], &given[2]))
        return nullptr;
    int *fields[3] = {&y, &m, &d};
    if (!cIntFields(given, fields, 3)) return nullptr;
    // The new combination is checked as a whole: asking for month 2 on 31 January gives 31
    // February, which is refused and not moved to a valid day.
    return makeDateOfType(y, m, d, typeOf(self));
}

KvObject *dateReduce(KvObject *self, KvObject *) noexcept {
    // The four packed bytes are the whole state, and dateNew recognises them by length and month.
    // A date has no fold, so no form that depends on the protocol is needed.
    KvObject *state = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(asDate(self)->packed), 4);
    if (state == nullptr) return nullptr;
    return Kv_BuildValue("(O(N))", typeOf(self), state);
}

KvObject *dateFromIsoformatMeth(KvObject *cls, KvObject *text) noexcept { return dateFromIsoformat(cls, text); }

KvObject *dateStrptime(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    // The last argument tells strptimeFor what to build: 0 for a date, 1 for a time and 2 for a
    // datetime.
    return strptimeFor(cls, args, nargs, 0);
}

KvObject *dateAdd(KvObject *a, KvObject *b) noexcept {
    // A datetime has its own addition, which keeps the clock fields, so it must be turned away
    // before the date test below.
    if (isDateTime(a) || isDateTime(b)) Kv_RETURN_NOTIMPLEMENTED;
    // Addition works in both orders, so the date is picked out first and the other operand has to
    // be the timedelta.
    KvObject *date = isDate(a) ? a : b;
    KvObject *delta = date == a ? b : a;
    if (!isDate(date) || !isDelta(delta)) Kv_RETURN_NOTIMPLEMENTED;
    const unsigned char *p = asDate(date)->packed;
    int y = getYear(p), m = p[2];
    // The days field alone counts: adding 36 hours, stored as 1 day and 43200 seconds, moves the
    // date by one day. The sum is made in long long, ahead of the range test.
    long long d = static_cast<long long>(p[3]) + asDelta(delta)->days;
    // The calendar has fewer than 3.7 million days, so a day number outside these bounds cannot
    // lead to a valid date. The test keeps the numbers given to normalizeDate small without
    // refusing a reachable result.
    if (d < -4000000 || d > 4000000) {
        KvErr_SetString(KvExc_OverflowError, "date value out of range");
        return nullptr;
    }
    int day = static_cast<int>(d);
    // normalizeDate carries the excess days into month and year: 2024-01-31 plus 30 days starts as
    // day 61 of January and becomes 2024-03-01. A failure leaves its error set.
    if (normalizeDate(&y, &m, &day) < 0) return nullptr;
    return makeDateOfType(y, m, day, typeOf(date));
}

KvObject *dateSubtract(KvObject *a, KvObject *b) noexcept {
    // Subtraction has a fixed order: the left operand must be a plain date, since a timedelta
    // minus a date has no meaning. NotImplemented lets the interpreter try the other operand.
    if (isDateTime(a) || isDateTime(b) || !isDate(a)) Kv_RETURN_NOTIMPLEMENTED;
    const unsigned char *p = asDate(a)->packed;
    if (isDate(b)) {
        const unsigned char *q = asDate(b)->packed;
        // Ordinals turn the difference into plain subtraction: 2024-03-01 minus 2024-02-01 is 29
        // days, and the result is negative when b is later.
        int days = ordinalOf(getYear(p), p[2], p[3]) - ordinalOf(getYear(q), q[2], q[3]);
        return dt_make_delta(days, 0, 0, 0, &KvDateTime_DeltaType);
    }
    if (isDelta(b)) {
        int y = getYear(p), m = p[2];
        // As in dateAdd the seconds are ignored, which shows with negative deltas: minus 36 hours
        // is stored as -2 days and 43200 seconds, so subtracting it moves the date two days
        // forward.
        long long d = static_cast<long long>(p[3]) - asDelta(b)->days;
        if (d < -4000000 || d > 4000000) {
            KvErr_SetString(KvExc_OverflowError, "date value out of range");
            return nullptr;
        }
        int day = static_cast<int>(d);
        if (normalizeDate(&y, &m, &day) < 0) return nullptr;
        return makeDateOfType(y, m, day, typeOf(a));
    }
    Kv_RETURN_NOTIMPLEMENTED;
}

// ---- time ----

KvObject *timeFromState(KvTypeObject *type, const unsigned char *p, KvObject *tzinfo) noexcept {
    if (checkStateTzinfo(tzinfo) < 0) return nullptr;
    // The fold bit is read before the hour is masked: a first byte of 0x81 means hour 1 with fold
    // 1.
    int fold = (p[0] & 0x80) ? 1 : 0;
    return dt_make_time(p[0] & 0x7F, p[1], p[2], getMicro(p + 3), tzinfo, fold, type);
}

// A time has no date to offer, so the zone's methods receive None here, where the datetime
// versions pass the value itself.
KvObject *timeUtcoffset(KvObject *self, KvObject *) noexcept { return callUtcOffset(tzinfoOf(self), Kv_None); }
KvObject *timeDst(KvObject *self, KvObject *) noexcept { return callOffsetMethod(tzinfoOf(self), "dst", Kv_None); }
KvObject *timeTzname(KvObject *self, KvObject *) noexcept { return callTzname(tzinfoOf(self), Kv_None); }

KvObject *timeStrftime(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"format", nullptr};
    KvObject *format = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:strftime", kwlist, &format)) return nullptr;
    if (requireStr(format, "strftime", "argument 'format'") < 0) return nullptr;
    const unsigned char *p = asTime(self)->packed;
    // A time is formatted as if on 1 January 1900, which was a Monday: weekday 0, day of the year
    // 1, daylight saving unknown. Date codes in the format print that day.
    KvObject *tuple = Kv_BuildValue("(iiiiiiiii)", 1900, 1, 1, p[0], p[1], p[2], 0, 1, -1);
    if (tuple == nullptr) return nullptr;
    KvObject *r = strftimeImpl(self, format, tuple, Kv_None);
    Kv_DECREF(tuple);
    return r;
}

KvObject *timeReplace(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"hour", "minute", "second", "microsecond", "tzinfo", "fold", nullptr};
    TimeObj *t = asTime(self);
    const unsigned char *p = t->packed;
    int h = p[0], mi = p[1], s = p[2], us = getMicro(p + 3), fold = t->fold;
    // Starting from the current zone means that leaving tzinfo out keeps it, while passing None
    // removes it. It is parsed straight into tz because cIntFields handles the integer fields
    // only.
    KvObject *tz = tzinfoOf(self);
    KvObject *given[5] = {};
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOOOO$O:replace", kwlist, &given[0], &given[1], &given[2],
                                     &given[3], &tz, &given[4]))
        return nullptr;
    int *fields[5] = {&h, &mi, &s, &us, &fold};
    if (!cIntFields(given, fields, 5)) return nullptr;
    // The exact type goes to the maker directly; a subclass is rebuilt through its own
    // constructor, which receives the fold as a keyword only when it is set.
    if (KV_IS_TYPE(self, &KvDateTime_TimeType)) return dt_make_time(h, mi, s, us, tz, fold, &KvDateTime_TimeType);
    return rebuildAsSubclass(self, fold, Kv_BuildValue("(iiiiO)", h, mi, s, us, tz));
}

KvObject *timeFromIsoformatMeth(KvObject *cls, KvObject *text) noexcept { return timeFromIsoformat(cls, text); }

KvObject *timeStrptime(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return strptimeFor(cls, args, nargs, 1);
}

// ---- datetime ----

KvObject *dateTimeFromState(KvTypeObject *type, const unsigned char *p, KvObject *tzinfo) noexcept {
    if (checkStateTzinfo(tzinfo) < 0) return nullptr;
    // The fold shares the month byte: 0x8B is month 11 with fold 1. Both parts are taken from the
    // same byte, the fold first and the masked month in the call below.
    int fold = (p[2] & 0x80) ? 1 : 0;
    return dt_make_datetime(getYear(p), p[2] & 0x7F, p[3], p[4], p[5], p[6], getMicro(p + 7), tzinfo, fold, type);
}

KvObject *dateTimeCombine(KvObject *cls, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"date", "time", "tzinfo", nullptr};
    KvObject *date = nullptr, *time = nullptr, *tzinfo = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O:combine", kwlist, &date, &time, &tzinfo)) return nullptr;
    if (!isDate(date)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "combine", "argument 'date'",
                     "datetime.date", date == Kv_None ? "None" : KV_TYPE(date)->tp_name);
        return nullptr;
    }
    if (!isTime(time)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "combine", "argument 'time'",
                     "datetime.time", time == Kv_None ? "None" : KV_TYPE(time)->tp_name);
        return nullptr;
    }
    // Without a tzinfo argument the zone of the time is kept; an explicit None gives a naive
    // result even when the time had a zone.
    KvObject *tz = tzinfoArgOr(tzinfo, tzinfoOf(time));
    const unsigned char *d = asDate(date)->packed, *t = asTime(time)->packed;
    // The fold belongs to the time operand and goes along with it, on the direct path as well as
    // through a subclass constructor.
    int fold = asTime(time)->fold;
    if (isExactly(cls, &KvDateTime_DateTimeType))
        return dt_make_datetime(getYear(d), d[2], d[3], t[0], t[1], t[2], getMicro(t + 3), tz, fold,
                                &KvDateTime_DateTimeType);
    KvObject *callArgs = Kv_BuildValue("(iiiiiiiO)", getYear(d), d[2], d[3], t[0], t[1], t[2], getMicro(t + 3), tz);
    if (callArgs == nullptr) return nullptr;
    // callClassWithFold does not consume the tuple, so it is released here whether or not the call
    // succeeded.
    KvObject *r = callClassWithFold(cls, fold, callArgs);
    Kv_DECREF(callArgs);
    return r;
}

KvObject *dateTimeDate(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDateTime(self)->packed;
    // The result is a plain date even when self belongs to a subclass of datetime.
    return dt_make_date(getYear(p), p[2], p[3], &KvDateTime_DateType);
}

KvObject *dateTimeTime(KvObject *self, KvObject *) noexcept {
    // The clock part starts at byte 4 and has the layout of a time's state, hour, minute, second
    // and three bytes of microseconds, so the same offsets serve for both types.
    const unsigned char *p = asDateTime(self)->packed + 4;
    // The zone is dropped but the fold is kept; dateTimeTimetz differs only in passing the zone
    // on.
    return dt_make_time(p[0], p[1], p[2], getMicro(p + 3), Kv_None, asDateTime(self)->fold, &KvDateTime_TimeType);
}

KvObject *dateTimeTimetz(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDateTime(self)->packed + 4;
    return dt_make_time(p[0], p[1], p[2], getMicro(p + 3), tzinfoOf(self), asDateTime(self)->fold,
                        &KvDateTime_TimeType);
}

KvObject *dateTimeCtime(KvObject *self, KvObject *) noexcept {
    const unsigned char *p = asDateTime(self)->packed;
    return formatCtime(self, p[4], p[5], p[6]);
}

KvObject *dateTimeTimetuple(KvObject *self, KvObject *) noexcept {
    // The flag stays at -1, unknown, for a naive value and for a zone whose dst() returns None.
    // Otherwise it is 1 for a nonzero dst() and 0 for a zero one.
    int flag = -1;
    KvObject *tz = tzinfoOf(self);
    if (tz != Kv_None) {
        KvObject *dst = callOffsetMethod(tz, "dst", self);
        if (dst == nullptr) return nullptr;
        if (dst != Kv_None) flag = KvObject_IsTrue(dst) ? 1 : 0;
        Kv_DECREF(dst);
    }
    const unsigned char *p = asDateTime(self)->packed;
    return makeStructTime(getYear(p), p[2], p[3], p[4], p[5], p[6], flag);
}

KvObject *dateTimeUtctimetuple(KvObject *self, KvObject *) noexcept {
    // The extra reference lets the code after the branch release moved in the same way, whether it
    // is self or a shifted copy.
    KvObject *moved = Kv_NewRef(self);
    KvObject *tz = tzinfoOf(self);
    if (tz != Kv_None) {
        KvObject *off = callUtcOffset(tz, self);
        if (off == nullptr) {
            Kv_DECREF(moved);
            return nullptr;
        }
        // The offset is subtracted to reach UTC: 01:30 at two hours east becomes 23:30 on the day
        // before. With an offset of None the value is used as it stands.
        if (off != Kv_None) Kv_SETREF(moved, addDelta(self, off, -1));
        Kv_DECREF(off);
        // The test waits until off is released, so a shift that leaves the calendar returns its
        // error without leaking the offset.
        if (moved == nullptr) return nullptr;
    }
    const unsigned char *p = asDateTime(moved)->packed;
    // UTC has no daylight saving, so the flag is a fixed 0.
    KvObject *r = makeStructTime(getYear(p), p[2], p[3], p[4], p[5], p[6], 0);
    Kv_DECREF(moved);
    return r;
}

KvObject *dateTimeUtcoffset(KvObject *self, KvObject *) noexcept { return callUtcOffset(tzinfoOf(self), self); }
KvObject *dateTimeDst(KvObject *self, KvObject *) noexcept { return callOffsetMethod(tzinfoOf(self), "dst", self); }
KvObject *dateTimeTzname(KvObject *self, KvObject *) noexcept { return callTzname(tzinfoOf(self), self); }

KvObject *dateTimeReplace(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"year",   "month",       "day",    "hour", "minute",
                                         "second", "microsecond", "tzinfo", "fold", nullptr};
    DateTimeObj *t = asDateTime(self);
    const unsigned char *p = t->packed;
    int y = getYear(p), mo = p[2], d = p[3], h = p[4], mi = p[5], s = p[6], us = getMicro(p + 7), fold = t->fold;
    KvObject *tz = tzinfoOf(self);
    KvObject *given[8] = {};
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOO$O:replace", kwlist, &given[0], &given[1], &given[2],
                                     &given[3], &given[4], &given[5], &given[6], &tz, &given[7]))
        return nullptr;
    int *fields[8] = {&y, &mo, &d, &h, &mi, &s, &us, &fold};
    // Arguments that were not passed are null and keep the values read from self; the zone is
    // handled apart because it is not an integer.
    if (!cIntFields(given, fields, 8)) return nullptr;
    if (KV_IS_TYPE(self, &KvDateTime_DateTimeType))
        return dt_make_datetime(y, mo, d, h, mi, s, us, tz, fold, &KvDateTime_DateTimeType);
    return rebuildAsSubclass(self, fold, Kv_BuildValue("(iiiiiiiO)", y, mo, d, h, mi, s, us, tz));
}

KvObject *dateTimeFromIsoformatMeth(KvObject *cls, KvObject *text) noexcept {
    return dateTimeFromIsoformat(cls, text);
}

KvObject *dateTimeStrptime(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return strptimeFor(cls, args, nargs, 2);
}

KvObject *dateTimeAdd(KvObject *a, KvObject *b) noexcept {
    // Both operand orders reach addDelta with the datetime first, since it takes the result's type
    // and zone from that argument.
    if (isDateTime(a) && isDelta(b)) return addDelta(a, b, 1);
    if (isDelta(a) && isDateTime(b)) return addDelta(b, a, 1);
    Kv_RETURN_NOTIMPLEMENTED;
}

KvObject *dateTimeSub(KvObject *a, KvObject *b) noexcept {
    // The left operand must be a datetime. A timedelta on the right shifts it back, through
    // addDelta with factor -1, and a datetime on the right gives a timedelta.
    if (!isDateTime(a)) Kv_RETURN_NOTIMPLEMENTED;
    if (isDelta(b)) return addDelta(a, b, -1);
    if (isDateTime(b)) return dateTimeSubtract(a, b);
    Kv_RETURN_NOTIMPLEMENTED;
}

// The pickled-state path of time and datetime: one or two positional arguments, the state
// and an optional tzinfo. 1 with the value (or null and the error) in *out, 0 when the
// arguments are not a state.
int clockFromStateArgs(KvTypeObject *type, KvObject *args, Kv_ssize_t length, int index, int lo, int hi,
                       const char *kind, KvObject *(*make)(KvTypeObject *, const unsigned char *, KvObject *),
                       KvObject **out) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // States come with one or two positional arguments, so other counts can skip the byte tests.
    if (n != 1 && n != 2) return 0;
    const unsigned char *p = nullptr;
    KvObject *holder = nullptr;
    int r = stateBytes(KvTuple_GET_ITEM(args, 0), length, index, lo, hi, kind, &p, &holder);
    if (r == 0) return 0;
    *out = r < 0 ? nullptr : make(type, p, n == 2 ? KvTuple_GET_ITEM(args, 1) : Kv_None);
    // This release has to follow the call of make, because for a str state p points into the
    // holder.
    Kv_XDECREF(holder);
    // A failure also returns 1, with null in *out and the error set, so the constructors return at
    // once and do not parse the same arguments a second time.
    return 1;
}

// ---- tzinfo and timezone ----

KvObject *tzinfoMustOverride(const char *name) noexcept {
    // The base class has no answers of its own; the returned null lets the three methods below
    // pass the error on in one expression.
    KvErr_Format(KvExc_NotImplementedError, "a tzinfo subclass must implement %s()", name);
    return nullptr;
}

KvObject *tzinfoTzname(KvObject *, KvObject *) noexcept { return tzinfoMustOverride("tzname"); }
KvObject *tzinfoUtcoffset(KvObject *, KvObject *) noexcept { return tzinfoMustOverride("utcoffset"); }
KvObject *tzinfoDst(KvObject *, KvObject *) noexcept { return tzinfoMustOverride("dst"); }

int checkFromutcArg(KvObject *self, KvObject *dt) noexcept {
    if (!isDateTime(dt)) {
        KvErr_SetString(KvExc_TypeError, "fromutc: argument must be a datetime");
        return -1;
    }
    // Identity is required, not equality: the caller must already have attached this very zone to
    // the UTC fields, so a datetime carrying another zone or none is refused.
    if (tzinfoOf(dt) != self) {
        KvErr_SetString(KvExc_ValueError, "fromutc: dt.tzinfo is not self");
        return -1;
    }
    return 0;
}

KvObject *tzinfoFromutc(KvObject *self, KvObject *dt) noexcept {
    if (checkFromutcArg(self, dt) < 0) return nullptr;
    // The incoming fields are UTC, yet the zone reads them as its local time. The steps below
    // allow for that by finding the standard offset first and asking for dst() again.
    KvObject *off = callUtcOffset(self, dt);
    if (off == nullptr) return nullptr;
    if (off == Kv_None) {
        Kv_DECREF(off);
        KvErr_SetString(KvExc_ValueError, "fromutc: non-None utcoffset() result required");
        return nullptr;
    }
    KvObject *dst = callOffsetMethod(self, "dst", dt);
    // Null and None both end the conversion, but only None needs a new error; after null the one
    // from dst() is already set.
    if (dst == nullptr || dst == Kv_None) {
        Kv_DECREF(off);
        if (dst != nullptr) {
            Kv_DECREF(dst);
            KvErr_SetString(KvExc_ValueError, "fromutc: non-None dst() result required");
        }
        return nullptr;
    }
    // utcoffset() minus dst() is the standard offset. With an offset of -4 hours and a dst of 1
    // hour it is -5 hours, so 16:00 UTC first becomes 11:00 standard time.
    KvObject *diff = KvNumber_Subtract(off, dst);
    Kv_DECREF(off);
    Kv_DECREF(dst);
    if (diff == nullptr) return nullptr;
    KvObject *result = addDelta(dt, diff, 1);
    Kv_DECREF(diff);
    if (result == nullptr) return nullptr;
    // Now dst() is asked about the time in standard terms. If it answers 1 hour for 11:00, the
    // final result is 12:00.
    KvObject *dst2 = callOffsetMethod(self, "dst", result);
    if (dst2 == nullptr) {
        Kv_DECREF(result);
        return nullptr;
    }
    if (dst2 == Kv_None) {
        Kv_DECREF(dst2);
        Kv_DECREF(result);
        KvErr_SetString(KvExc_ValueError, "fromutc: tz.dst() gave inconsistent results; cannot convert");
        return nullptr;
    }
    // A zero dst() needs no second shift. If the addition fails, result becomes null and is
    // returned with the error set.
    if (KvObject_IsTrue(dst2)) Kv_SETREF(result, addDelta(result, dst2, 1));
    Kv_DECREF(dst2);
    return result;
}

KvObject *tzinfoReduce(KvObject *self, KvObject *) noexcept {
    KvObject *getinitargs = nullptr;
    // The attribute is optional: a missing one leaves getinitargs null, and the object is then
    // rebuilt with no arguments. Other lookup errors stop the reduction.
    if (KvObject_GetOptionalAttrString(self, "__getinitargs__", &getinitargs) < 0) return nullptr;
    KvObject *args;
    if (getinitargs != nullptr) {
        args = KvObject_CallNoArgs(getinitargs);
        Kv_DECREF(getinitargs);
    } else {
        args = KvTuple_New(0);
    }
    if (args == nullptr) return nullptr;
    KvObject *state = _KvObject_GetState(self);
    if (state == nullptr) {
        Kv_DECREF(args);
        return nullptr;
    }
    // The N codes pass args and state to the tuple, so neither is released here; the type is
    // borrowed and takes the O code.
    return Kv_BuildValue("(ONN)", typeOf(self), args, state);
}

// A fixed zone ignores its argument but still rejects what could never be a date-time.
int checkZoneArg(const char *method, KvObject *dt) noexcept {
    if (dt == Kv_None || isDateTime(dt)) return 0;
    KvErr_Format(KvExc_TypeError, "%s(dt) argument must be a datetime instance or None, not %.200s", method,
                 KV_TYPE(dt)->tp_name);
    return -1;
}

KvObject *timezoneUtcoffset(KvObject *self, KvObject *dt) noexcept {
    // The stored offset is returned with a new reference and without looking at dt beyond the type
    // check.
    return checkZoneArg("utcoffset", dt) < 0 ? nullptr : Kv_NewRef(asTz(self)->offset);
}
KvObject *timezoneDst(KvObject *, KvObject *dt) noexcept {
    // A fixed zone has no notion of daylight saving, so the answer is None and not a zero
    // timedelta.
    return checkZoneArg("dst", dt) < 0 ? nullptr : Kv_NewRef(Kv_None);
}
KvObject *timezoneTzname(KvObject *self, KvObject *dt) noexcept {
    return checkZoneArg("tzname", dt) < 0 ? nullptr : KvObject_Str(self);
}

// The general tzinfoFromutc cannot serve here, since it refuses a dst() of None, which timezoneDst
// returns. With a fixed offset a single addition is enough.
KvObject *timezoneFromutc(KvObject *self, KvObject *dt) noexcept {
    if (checkFromutcArg(self, dt) < 0) return nullptr;
    return addDelta(dt, asTz(self)->offset, 1);
}

KvObject *timezoneGetinitargs(KvObject *self, KvObject *) noexcept {
    TimezoneObj *tz = asTz(self);
    // A zone without a name is pickled with its offset alone, so that rebuilding it does not
    // invent a name argument. tzinfoReduce looks this method up by its attribute name.
    if (tz->name == nullptr) return Kv_BuildValue("(O)", tz->offset);
    return Kv_BuildValue("(OO)", tz->offset, tz->name);
}

}  // namespace

KvObject *makeDateOfType(int year, int month, int day, KvObject *cls) noexcept {
    if (isExactly(cls, &KvDateTime_DateType)) return dt_make_date(year, month, day, &KvDateTime_DateType);
    // The date class methods can be called on datetime as well; the result is then midnight with
    // no zone.
    if (isExactly(cls, &KvDateTime_DateTimeType))
        return dt_make_datetime(year, month, day, 0, 0, 0, 0, Kv_None, 0, &KvDateTime_DateTimeType);
    // Other classes are called with three integers, so a subclass constructor has to accept year,
    // month and day.
    return KvObject_CallFunction(cls, "iii", year, month, day);
}

KvObject *makeDateTimeOfType(int y, int mo, int d, int h, int mi, int s, int us, KvObject *tzinfo,
                             KvObject *cls) noexcept {
    // The fold is not a parameter and is set to 0, so the results of arithmetic through addDelta
    // do not inherit it. The subclass call below leaves it out as well.
    if (isExactly(cls, &KvDateTime_DateTimeType))
        return dt_make_datetime(y, mo, d, h, mi, s, us, tzinfo, 0, &KvDateTime_DateTimeType);
    return KvObject_CallFunction(cls, "iiiiiiiO", y, mo, d, h, mi, s, us, tzinfo);
}

KvObject *callClassWithFold(KvObject *cls, int fold, KvObject *args) noexcept {
    // Passing fold only when it is set lets subclasses whose constructor has no such parameter
    // keep working for ordinary values. The args tuple stays the caller's to release in either
    // case.
    if (!fold) return KvObject_Call(cls, args, nullptr);
    KvObject *kwargs = Kv_BuildValue("{s:i}", "fold", fold);
    if (kwargs == nullptr) return nullptr;
    KvObject *r = KvObject_Call(cls, args, kwargs);
    Kv_DECREF(kwargs);
    return r;
}

KvObject *makeStructTime(int y, int mo, int d, int h, int mi, int s, int dst) noexcept {
    DateTimeModuleState *st = nullptr;
    KvObject *module = currentModule(&st);
    if (module == nullptr) return nullptr;
    // The doubled parentheses pass one nine-item tuple as the single argument. The day of the year
    // counts from 1: for 2024-03-01 it is 60 + 1 = 61.
    KvObject *r = KvObject_CallFunction(st->struct_time, "((iiiiiiiii))", y, mo, d, h, mi, s, weekdayOf(y, mo, d),
                                        daysBeforeMonth(y, mo) + d, dst);
    Kv_DECREF(module);
    return r;
}

KvObject *addDelta(KvObject *dt, KvObject *delta, int factor) noexcept {
    const unsigned char *p = asDateTime(dt)->packed;
    // The factor is 1 to add and -1 to subtract, and it applies to each field alike. Subtracting
    // minus one second, stored as -1 day and 86399 seconds, from 12:00:00 gives day + 1 and second
    // -86399, which normalizes to 12:00:01 on the same day.
    DeltaObj *dd = asDelta(delta);
    int y = getYear(p), mo = p[2];
    long long day = p[3] + static_cast<long long>(factor) * dd->days;
    long long h = p[4], mi = p[5];
    long long s = p[6] + static_cast<long long>(factor) * dd->seconds;
    long long us = getMicro(p + 7) + static_cast<long long>(factor) * dd->microseconds;
    // As in dateAdd, such a day number cannot lead back into the calendar, and the test makes the
    // cast to int below lossless. The other fields may be out of range at this point.
    if (day < -4000000 || day > 4000000) {
        KvErr_SetString(KvExc_OverflowError, "date value out of range");
        return nullptr;
    }
    int d = static_cast<int>(day);
    // Carries run from microseconds up to the year: 2024-02-28 23:59:30 plus 45 seconds starts as
    // second 75 and ends as 2024-02-29 00:00:15.
    if (normalizeDateTime(&y, &mo, &d, &h, &mi, &s, &us) < 0) return nullptr;
    // The zone is copied without asking it for an offset, so the arithmetic is on local clock
    // time, even across a change of daylight saving. Type and zone both come from dt.
    return makeDateTimeOfType(y, mo, d, static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s),
                              static_cast<int>(us), tzinfoOf(dt), typeOf(dt));
}

KvObject *dateTimeSubtract(KvObject *left, KvObject *right) noexcept {
    KvObject *tz1 = tzinfoOf(left), *tz2 = tzinfoOf(right);
    KvObject *off1 = Kv_NewRef(Kv_None), *off2 = Kv_NewRef(Kv_None);
    // Two values that share the same tzinfo object are compared by their clock fields alone.
    // Offsets matter only between different objects, so both stay None when the zones are
    // identical.
    if (tz1 != tz2) {
        Kv_SETREF(off1, callUtcOffset(tz1, left));
        if (off1 == nullptr) {
            Kv_DECREF(off2);
            return nullptr;
        }
        Kv_SETREF(off2, callUtcOffset(tz2, right));
        if (off2 == nullptr) {
            Kv_DECREF(off1);
            return nullptr;
        }
    }
    // One offset without the other means a mix of naive and aware values, which has no defined
    // difference. A zone whose utcoffset() gives None counts as naive.
    if ((off1 == Kv_None) != (off2 == Kv_None)) {
        Kv_DECREF(off1);
        Kv_DECREF(off2);
        KvErr_SetString(KvExc_TypeError, "can't subtract offset-naive and offset-aware datetimes");
        return nullptr;
    }
    long long offdiff = 0;
    // Subtracting the right offset from the left one gives the part of the clock difference that
    // is due to the zones: 12:00 at +2 hours minus 12:00 at +1 hour has an offdiff of one hour, so
    // the result is -1 hour.
    if (off1 != Kv_None && !sameOffset(off1, off2)) offdiff = deltaMicros(off1) - deltaMicros(off2);
    Kv_DECREF(off1);
    Kv_DECREF(off2);
    const unsigned char *a = asDateTime(left)->packed, *b = asDateTime(right)->packed;
    int days = ordinalOf(getYear(a), a[2], a[3]) - ordinalOf(getYear(b), b[2], b[3]);
    // The clock difference can be negative, for instance -3600 when left is 01:00 and right is
    // 02:00; it is not normalized here.
    long long secs = ((a[4] - b[4]) * 60LL + (a[5] - b[5])) * 60 + (a[6] - b[6]);
    long long us = getMicro(a + 7) - getMicro(b + 7) - offdiff;
    // Carry the offset difference (less than two days) into whole days before the maker.
    long long extraDays = floorDiv(us, 86400000000LL);
    // After the floor division us lies between 0 and one day, so the division and remainder below
    // yield no negative parts. An offdiff of one hour gives extraDays -1 and 82800 seconds.
    us -= extraDays * 86400000000LL;
    secs += us / 1000000;
    us %= 1000000;
    // Unlike dateSubtract, this passes 1 as the fourth argument, since secs may still be negative
    // or exceed one day and the maker has to carry it into the days.
    return dt_make_delta(days + static_cast<int>(extraDays), static_cast<int>(secs), static_cast<int>(us), 1,
                         &KvDateTime_DeltaType);
}

KvObject *dateNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    if (KvTuple_GET_SIZE(args) == 1) {
        const unsigned char *p = nullptr;
        KvObject *holder = nullptr;
        // A state of a date is four bytes with the month, 1 to 12, at index 2.
        int r = stateBytes(KvTuple_GET_ITEM(args, 0), 4, 2, 1, 12, "date", &p, &holder);
        if (r < 0) return nullptr;
        if (r == 1) {
            KvObject *d = dateFromState(type, p);
            // For a str state p points into holder, so the date is built before the release.
            Kv_XDECREF(holder);
            return d;
        }
    }
    // Every argument is looked for before any is converted: a lone bytes or str that is not a
    // valid state is then reported as the missing month, not as a year of the wrong type.
    static const char *const kwlist[] = {"year", "month", "day", nullptr};
    KvObject *given[3];
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO", kwlist, &given[0], &given[1], &given[2])) return nullptr;
    int year, month, day;
    int *fields[3] = {&year, &month, &day};
    if (!cIntFields(given, fields, 3)) return nullptr;
    // The maker receives the requested type directly, so a subclass instance is created here
    // without calling makeDateOfType, which would call the class again.
    return dt_make_date(year, month, day, type);
}

KvObject *timeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *fromState = nullptr;
    // A time's state is six bytes and is recognised by its hour, 0 to 23, at index 0, after the
    // fold bit is masked off.
    int r = clockFromStateArgs(type, args, 6, 0, 0, 23, "time", timeFromState, &fromState);
    if (r != 0) return fromState;
    static const char *const kwlist[] = {"hour", "minute", "second", "microsecond", "tzinfo", "fold", nullptr};
    // Counts and keywords are refused before any field is converted, as for date and datetime.
    KvObject *given[5] = {};
    KvObject *tzinfo = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOOOO$O:time", kwlist, &given[0], &given[1], &given[2],
                                     &given[3], &tzinfo, &given[4]))
        return nullptr;
    // The defaults make time() midnight without a zone; cIntFields overwrites just the fields that
    // were given.
    int hour = 0, minute = 0, second = 0, us = 0, fold = 0;
    int *fields[5] = {&hour, &minute, &second, &us, &fold};
    if (!cIntFields(given, fields, 5)) return nullptr;
    return dt_make_time(hour, minute, second, us, tzinfo, fold, type);
}

KvObject *dateTimeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *fromState = nullptr;
    // A datetime's state is ten bytes with the month at index 2, as in a date's state; the length
    // tells the two apart, and here the month byte may carry the fold.
    int r = clockFromStateArgs(type, args, 10, 2, 1, 12, "datetime", dateTimeFromState, &fromState);
    if (r != 0) return fromState;
    static const char *const kwlist[] = {"year",   "month",       "day",    "hour", "minute",
                                         "second", "microsecond", "tzinfo", "fold", nullptr};
    // As for date, every argument is looked for before any is converted: a lone bytes or str
    // that is not a valid state is reported as the missing month, not as a year of the wrong
    // type. Absent optional fields stay null and keep their defaults.
    KvObject *given[8] = {};
    KvObject *tzinfo = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOO$O", kwlist, &given[0], &given[1], &given[2],
                                     &given[3], &given[4], &given[5], &given[6], &tzinfo, &given[7]))
        return nullptr;
    int year, month, day, hour = 0, minute = 0, second = 0, us = 0, fold = 0;
    int *fields[8] = {&year, &month, &day, &hour, &minute, &second, &us, &fold};
    // The first three fields have no defaults because the parse above guarantees that they were
    // given; the rest start at zero.
    if (!cIntFields(given, fields, 8)) return nullptr;
    return dt_make_datetime(year, month, day, hour, minute, second, us, tzinfo, fold, type);
}

// These two functions decline datetime operands, so mixed expressions are left to the datetime
// suite below.
KvNumberSuite dateAsNumber = {
    .nb_add = dateAdd,
    .nb_subtract = dateSubtract,
};

KvNumberSuite dateTimeAsNumber = {
    .nb_add = dateTimeAdd,
    .nb_subtract = dateTimeSub,
};

// In this and the following tables METH_CLASS makes the first argument the class, which is how the
// constructors by name learn what to build. The entry of nulls ends the table and must stay last.
KvMethodEntry dateMethods[] = {
    {"today", KV_CFUNC(dateToday), METH_ZEROARGS | METH_CLASS, "today($type, /)\n--\n\nCurrent date or datetime."},
    {"fromtimestamp", KV_CFUNC(dateFromTimestamp), METH_ONEARG | METH_CLASS, "fromtimestamp($type, timestamp, /)\n--\n\nCreate a date from a POSIX timestamp.\n\nThe timestamp is a number, e.g. created via time.time(), that is interpreted\nas local time."},
    {"fromordinal", KV_CFUNC(dateFromOrdinal), METH_ONEARG | METH_CLASS, "fromordinal($type, ordinal, /)\n--\n\nConstruct a date from a proleptic Gregorian ordinal.\n\nJanuary 1 of year 1 is day 1."},
    {"fromisoformat", KV_CFUNC(dateFromIsoformatMeth), METH_ONEARG | METH_CLASS, "fromisoformat($type, string, /)\n--\n\nConstruct a date from a string in ISO 8601 format."},
    {"fromisocalendar", KV_CFUNC(dateFromIsocalendar), METH_ARGTUPLE | METH_KWARGS | METH_CLASS, "fromisocalendar($type, /, year, week, day)\n--\n\nConstruct a date from the ISO year, week number and weekday.\n\nThis is the inverse of the date.isocalendar() function."},
    {"strptime", KV_CFUNC(dateStrptime), METH_VECTOR | METH_CLASS, "strptime($type, string, format, /)\n--\n\nParse string according to the given date format (like time.strptime())."},
    {"ctime", KV_CFUNC(dateCtime), METH_ZEROARGS, "Return ctime() style string."},
    {"strftime", KV_CFUNC(dateStrftime), METH_ARGTUPLE | METH_KWARGS, "format -> strftime() style string."},
    {"__format__", KV_CFUNC(formatDunder), METH_ONEARG, "Formats self with strftime."},
    {"timetuple", KV_CFUNC(dateTimetuple), METH_ZEROARGS, "Return time tuple, compatible with time.localtime()."},
    {"isocalendar", KV_CFUNC(dateIsocalendar), METH_ZEROARGS, "Return a named tuple containing ISO year, week number, and weekday."},
    {"isoformat", KV_CFUNC(dateIsoformat), METH_ZEROARGS, "Return string in ISO 8601 format, YYYY-MM-DD."},
    {"isoweekday", KV_CFUNC(dateIsoweekday), METH_ZEROARGS, "Return the day of the week represented by the date.\nMonday == 1 ... Sunday == 7"},
    {"toordinal", KV_CFUNC(dateToordinal), METH_ZEROARGS, "Return proleptic Gregorian ordinal.  January 1 of year 1 is day 1."},
    {"weekday", KV_CFUNC(dateWeekday), METH_ZEROARGS, "Return the day of the week represented by the date.\nMonday == 0 ... Sunday == 6"},
    {"replace", KV_CFUNC(dateReplace), METH_ARGTUPLE | METH_KWARGS, "Return date with new specified fields."},
    {"__replace__", KV_CFUNC(dateReplace), METH_ARGTUPLE | METH_KWARGS, "The same as replace()."},
    {"__reduce__", KV_CFUNC(dateReduce), METH_ZEROARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

// The fold makes the state depend on the protocol, so time and datetime offer __reduce_ex__ beside
// __reduce__, where date has the latter alone.
KvMethodEntry timeMethods[] = {
    {"fromisoformat", KV_CFUNC(timeFromIsoformatMeth), METH_ONEARG | METH_CLASS, "fromisoformat($type, string, /)\n--\n\nConstruct a time from a string in ISO 8601 format."},
    {"strptime", KV_CFUNC(timeStrptime), METH_VECTOR | METH_CLASS, "strptime($type, string, format, /)\n--\n\nParse string according to the given time format (like time.strptime())."},
    {"isoformat", KV_CFUNC(timeIsoformat), METH_ARGTUPLE | METH_KWARGS, "Return string in ISO 8601 format, [HH[:MM[:SS[.mmm[uuu]]]]][+HH:MM].\n\nThe optional argument timespec specifies the number of additional terms\nof the time to include. Valid options are 'auto', 'hours', 'minutes',\n'seconds', 'milliseconds' and 'microseconds'.\n"},
    {"strftime", KV_CFUNC(timeStrftime), METH_ARGTUPLE | METH_KWARGS, "format -> strftime() style string."},
    {"__format__", KV_CFUNC(formatDunder), METH_ONEARG, "Formats self with strftime."},
    {"utcoffset", KV_CFUNC(timeUtcoffset), METH_ZEROARGS, "Return self.tzinfo.utcoffset(self)."},
    {"tzname", KV_CFUNC(timeTzname), METH_ZEROARGS, "Return self.tzinfo.tzname(self)."},
    {"dst", KV_CFUNC(timeDst), METH_ZEROARGS, "Return self.tzinfo.dst(self)."},
    {"replace", KV_CFUNC(timeReplace), METH_ARGTUPLE | METH_KWARGS, "Return time with new specified fields."},
    {"__replace__", KV_CFUNC(timeReplace), METH_ARGTUPLE | METH_KWARGS, "The same as replace()."},
    {"__reduce_ex__", KV_CFUNC(clockReduceEx), METH_ONEARG, "__reduce_ex__(proto) -> (cls, state)"},
    {"__reduce__", KV_CFUNC(clockReduce), METH_ZEROARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

// Entries such as replace, strptime, ctime and timetuple repeat names from dateMethods because a
// datetime must also handle its clock fields and zone.
KvMethodEntry dateTimeMethods[] = {
    {"now", KV_CFUNC(dateTimeNow), METH_VECTOR | METH_KWARGS | METH_CLASS, "Returns new datetime object representing current time local to tz.\n\n  tz\n    Timezone object.\n\nIf no tz is specified, uses local timezone."},
    {"utcnow", KV_CFUNC(dateTimeUtcNow), METH_ZEROARGS | METH_CLASS, "Return a new datetime representing UTC day and time."},
    {"fromtimestamp", KV_CFUNC(dateTimeFromTimestampMeth), METH_ARGTUPLE | METH_KWARGS | METH_CLASS, "timestamp[, tz] -> tz's local time from POSIX timestamp."},
    {"utcfromtimestamp", KV_CFUNC(dateTimeUtcFromTimestamp), METH_ONEARG | METH_CLASS, "Construct a naive UTC datetime from a POSIX timestamp."},
    {"strptime", KV_CFUNC(dateTimeStrptime), METH_VECTOR | METH_CLASS, "strptime($type, string, format, /)\n--\n\nParse string according to the given date and time format (like time.strptime())."},
    {"combine", KV_CFUNC(dateTimeCombine), METH_ARGTUPLE | METH_KWARGS | METH_CLASS, "Construct a datetime from a given date and a given time."},
    {"fromisoformat", KV_CFUNC(dateTimeFromIsoformatMeth), METH_ONEARG | METH_CLASS, "fromisoformat($type, string, /)\n--\n\nConstruct a datetime from a string in ISO 8601 format."},
    {"date", KV_CFUNC(dateTimeDate), METH_ZEROARGS, "Return date object with same year, month and day."},
    {"time", KV_CFUNC(dateTimeTime), METH_ZEROARGS, "Return time object with same time but with tzinfo=None."},
    {"timetz", KV_CFUNC(dateTimeTimetz), METH_ZEROARGS, "Return time object with same time and tzinfo."},
    {"ctime", KV_CFUNC(dateTimeCtime), METH_ZEROARGS, "Return ctime() style string."},
    {"timetuple", KV_CFUNC(dateTimeTimetuple), METH_ZEROARGS, "Return time tuple, compatible with time.localtime()."},
    {"timestamp", KV_CFUNC(dateTimeTimestamp), METH_ZEROARGS, "Return POSIX timestamp as float."},
    {"utctimetuple", KV_CFUNC(dateTimeUtctimetuple), METH_ZEROARGS, "Return UTC time tuple, compatible with time.localtime()."},
    {"isoformat", KV_CFUNC(dateTimeIsoformat), METH_ARGTUPLE | METH_KWARGS, "[sep] -> string in ISO 8601 format, YYYY-MM-DDT[HH[:MM[:SS[.mmm[uuu]]]]][+HH:MM].\nsep is used to separate the year from the time, and defaults to 'T'.\nThe optional argument timespec specifies the number of additional terms\nof the time to include. Valid options are 'auto', 'hours', 'minutes',\n'seconds', 'milliseconds' and 'microseconds'.\n"},
    {"utcoffset", KV_CFUNC(dateTimeUtcoffset), METH_ZEROARGS, "Return self.tzinfo.utcoffset(self)."},
    {"tzname", KV_CFUNC(dateTimeTzname), METH_ZEROARGS, "Return self.tzinfo.tzname(self)."},
    {"dst", KV_CFUNC(dateTimeDst), METH_ZEROARGS, "Return self.tzinfo.dst(self)."},
    {"replace", KV_CFUNC(dateTimeReplace), METH_ARGTUPLE | METH_KWARGS, "Return datetime with new specified fields."},
    {"__replace__", KV_CFUNC(dateTimeReplace), METH_ARGTUPLE | METH_KWARGS, "The same as replace()."},
    {"astimezone", KV_CFUNC(dateTimeAstimezone), METH_ARGTUPLE | METH_KWARGS, "tz -> convert to local time in new timezone tz\n"},
    {"__reduce_ex__", KV_CFUNC(clockReduceEx), METH_ONEARG, "__reduce_ex__(proto) -> (cls, state)"},
    {"__reduce__", KV_CFUNC(clockReduce), METH_ZEROARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

// The first three entries raise NotImplementedError until a subclass supplies its own; fromutc is
// built on utcoffset and dst and works once those do.
KvMethodEntry tzinfoMethods[] = {
    {"tzname", KV_CFUNC(tzinfoTzname), METH_ONEARG, "datetime -> string name of time zone."},
    {"utcoffset", KV_CFUNC(tzinfoUtcoffset), METH_ONEARG,
     "datetime -> timedelta showing offset from UTC, negative values indicating West of UTC"},
    {"dst", KV_CFUNC(tzinfoDst), METH_ONEARG, "datetime -> DST offset as timedelta positive east of UTC."},
    {"fromutc", KV_CFUNC(tzinfoFromutc), METH_ONEARG, "datetime in UTC -> datetime in local time."},
    {"__reduce__", KV_CFUNC(tzinfoReduce), METH_ZEROARGS, "-> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no __reduce__ here; __getinitargs__ supplies the constructor arguments under the name
// that tzinfoReduce looks for.
KvMethodEntry timezoneMethods[] = {
    {"tzname", KV_CFUNC(timezoneTzname), METH_ONEARG,
     "If name is specified when timezone is created, returns the name.  Otherwise returns offset as "
     "'UTC(+|-)HH:MM'."},
    {"utcoffset", KV_CFUNC(timezoneUtcoffset), METH_ONEARG, "Return fixed offset."},
    {"dst", KV_CFUNC(timezoneDst), METH_ONEARG, "Return None."},
    {"fromutc", KV_CFUNC(timezoneFromutc), METH_ONEARG, "datetime in UTC -> datetime in local time."},
    {"__getinitargs__", KV_CFUNC(timezoneGetinitargs), METH_ZEROARGS, "pickle support"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv::dt

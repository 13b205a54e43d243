// Modules/_zonecache/zone_data.cpp: a zone's data and the offset questions asked of it.
// The reader in zonecache._common turns a compiled zone file into six values; from them
// this file builds the transition tables (in UTC and in wall-clock time for both folds),
// the local time types, and the rule that carries the zone past its last transition,
// parsed from a POSIX-style TZ string. The lookups then answer utcoffset, dst, tzname and
// fromutc, settling repeated and skipped local times by the fold.
#include "zone_internal.h"

#include <cstring>
#include <initializer_list>

namespace kv::zonecache {
namespace {

// Answers time zone questions by comparing plain second counts against sorted tables, and by a
// yearly rule past their end. loadZoneData must succeed before either lookup runs: it checks the
// indices, derives the daylight offsets, then builds the wall tables, the types and the rule, and
// empties the zone again if a step fails. typeAtLocal searches the wall table picked by the fold,
// while zoneFromUtc searches the UTC table and works out the fold itself. Transition entries are
// pointers into the zone's own type array, and equal offsets share one cached timedelta.
constexpr int64_t kEpochOrdinal = 719163;   // 1970-01-01
constexpr int64_t kSecondsPerDay = 86400;

// ---- calendar ------------------------------------------------------------------------------

bool isLeap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month is 1 to 12; entry 0 of the table is filler so that the month can index it directly.
int daysInMonth(int year, int month) noexcept {
    static const int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month];
}

/// The proleptic Gregorian ordinal, 1 for 0001-01-01.
int64_t ordinalOf(int year, int month, int day) noexcept {
    // Days before each month in a common year. The leap day is added separately, and only from
    // March on, because January and February come before it.
    static const int kBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int64_t y = year - 1;
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400 + kBefore[month];
    if (month > 2 && isLeap(year)) days += 1;
    return days + day;
}

// The rule's moment in `year`, in seconds since 1970 on the wall clock in force just before the
// change; callers apply the UTC offset themselves.
int64_t monthWeekDayTime(const TransitionRule *rule, int year) noexcept {
    const auto &r = rule->mwd;
    int64_t first = ordinalOf(year, r.month, 1);
    // Ordinal 1 was a Monday, and (1 + 6) % 7 gives 0 for it.
    int f = static_cast<int>((first + 6) % 7);   // 0 Monday
    // The rule counts weekdays from 0 for Sunday, so f + 1 brings the first of the month to the
    // same count, and the second % 7 keeps the remainder from going negative. For M3.2.0 in 2024,
    // 1 March is a Friday, f is 4, (0 - 5) wraps to 2, and 2 + 1 + 7 gives 10 March.
    int day = ((r.weekday - (f + 1)) % 7 + 7) % 7 + 1 + (r.week - 1) * 7;
    // Week 5 means the last such weekday. For M10.5.0 in 2024 the sum is 6 + 28 = 34, past 31, so
    // the day becomes 27. One step back is enough, since the sum is at most 35.
    if (day > daysInMonth(year, r.month)) day -= 7;
    return (ordinalOf(year, r.month, day) - kEpochOrdinal) * kSecondsPerDay + r.hour * 3600 + r.minute * 60 +
           r.second;
}

// The same kind of wall-clock moment for the "Jn" and "n" forms.
int64_t dayOfYearTime(const TransitionRule *rule, int year) noexcept {
    const auto &r = rule->doy;
    // One less than the day number of 1 January, so that adding a day count starting at 1 lands on
    // the right day.
    int64_t base = ordinalOf(year, 1, 1) - kEpochOrdinal - 1;
    // The J form does not count 29 February: J60 is 1 March in every year, so in a leap year it
    // becomes day 61. The plain form starts at 0 and does count the leap day, so it is just moved
    // up by one.
    int64_t d = r.julian ? r.day + (r.day >= 60 && isLeap(year) ? 1 : 0) : r.day + 1;
    return (base + d) * kSecondsPerDay + r.hour * 3600 + r.minute * 60 + r.second;
}

// ---- shared timedeltas ---------------------------------------------------------------------

/// The cached timedelta of `seconds` (a new reference), or null.
KvObject *timedeltaOf(ZoneModuleState *st, int32_t seconds) noexcept {
    KvObject *key = KvLong_FromLong(seconds);
    if (!key) return nullptr;
    KvObject *value = nullptr;
    int rc = KvDict_GetItemRef(st->timedelta_cache, key, &value);
    if (rc == 0) {
        KvObject *made = datetimeApi->DeltaMaker(0, seconds, 0, 1, datetimeApi->DeltaType);
        if (made) {
            // The entry that ends up in the cache is the one returned, even if another was stored
            // under this key since the lookup; the one made here is then dropped.
            rc = KvDict_SetDefaultRef(st->timedelta_cache, key, made, &value);
            Kv_DECREF(made);
        } else {
            rc = -1;
        }
    }
    Kv_DECREF(key);
    return rc < 0 ? nullptr : value;
}

// Leaves the pointers null, so clearing an entry twice, or one that was never filled, does
// nothing.
void clearType(LocalType *t) noexcept {
    Kv_CLEAR(t->utc_offset);
    Kv_CLEAR(t->dst_offset);
    Kv_CLEAR(t->abbreviation);
}

// Fills a zeroed entry and takes its own reference to the abbreviation, so the caller still
// releases its own. On failure the entry is emptied again.
int makeType(ZoneModuleState *st, LocalType *t, int32_t offset, int32_t dst, KvObject *abbreviation) noexcept {
    t->utc_offset = timedeltaOf(st, offset);
    t->dst_offset = t->utc_offset ? timedeltaOf(st, dst) : nullptr;
    t->abbreviation = Kv_XNewRef(abbreviation);
    t->utc_offset_seconds = offset;
    // This one test covers both timedeltas, because dst_offset is left null when utc_offset could
    // not be made.
    if (!t->dst_offset) {
        clearType(t);
        return -1;
    }
    return 0;
}

void clearRule(ZoneRule *rule) noexcept {
    clearType(&rule->standard);
    clearType(&rule->daylight);
    KvMem_Free(rule->start_rule);
    KvMem_Free(rule->end_rule);
    // Zeroing drops the freed rule pointers. A failed buildRule clears the rule, and freeZoneData
    // then clears it again, which would otherwise free them twice.
    std::memset(rule, 0, sizeof *rule);
}

/// Takes over `start` and `end` whatever the outcome.
int buildRule(ZoneModuleState *st, KvObject *std_abbr, KvObject *dst_abbr, int32_t std_offset, int32_t dst_offset,
              TransitionRule *start, TransitionRule *end, ZoneRule *out) noexcept {
    std::memset(out, 0, sizeof *out);
    // Stored before any step that can fail, so that clearRule frees them on the error paths.
    out->start_rule = start;
    out->end_rule = end;
    if (makeType(st, &out->standard, std_offset, 0, std_abbr) < 0) {
        clearRule(out);
        return -1;
    }
    // A null dst_abbr means a zone without daylight time, and dst_offset is then ignored.
    if (dst_abbr) {
        if (makeType(st, &out->daylight, dst_offset, dst_offset - std_offset, dst_abbr) < 0) {
            clearRule(out);
            return -1;
        }
        // For EST5EDT this is -14400 - (-18000) = 3600. It is negative when the daylight offset
        // lies west of the standard one, and the lookups handle that sign separately.
        out->dst_shift = dst_offset - std_offset;
        out->standard_only = 0;
    } else {
        out->standard_only = 1;
    }
    return 0;
}

// ---- TZ rule strings -----------------------------------------------------------------------

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, independent of the locale. The terminating NUL fails both tests, so the
// scans below stop at the end of the string.
bool isLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/// Reads min..max digits; false when fewer than min are there.
bool readDigits(const char **pp, int min, int max, int *out) noexcept {
    // Works on a copy of the cursor, so a failed read leaves the caller's position and value
    // alone. Digits beyond max stay unread: "123" with max 2 gives 12 and leaves the "3".
    const char *p = *pp;
    int value = 0, n = 0;
    while (n < max && isDigit(*p)) {
        value = value * 10 + (*p++ - '0');
        ++n;
    }
    if (n < min) return false;
    *pp = p;
    *out = value;
    return true;
}

/// An abbreviation, "<...>" or letters: 1 read, 0 malformed, -1 with an error set.
int parseAbbreviation(const char **pp, KvObject **out) noexcept {
    const char *p = *pp, *start, *end;
    if (*p == '<') {
        start = ++p;
        while (isLetter(*p) || isDigit(*p) || *p == '+' || *p == '-') ++p;
        // The brackets must enclose at least one character and be closed. They are not part of the
        // name: "<+03>-3" gives "+03" and leaves "-3" for the offset.
        if (p == start || *p != '>') return 0;
        end = p++;
    } else {
        start = p;
        while (isLetter(*p)) ++p;
        if (p == start) return 0;
        end = p;
    }
    *out = KvUnicode_FromStringAndSize(start, end - start);
    if (!*out) return -1;
    *pp = p;
    return 1;
}

/// An optional ":" and exactly two digits; false when the colon is there without them.
bool readClockPart(const char **pp, int *out) noexcept {
    *out = 0;
    // A missing part counts as zero, so "5" and "5:00" mean the same.
    if (**pp != ':') return true;
    const char *p = *pp + 1;
    // The second character is looked at only if the first is a digit, which keeps the read within
    // the terminated string.
    if (!isDigit(p[0]) || !isDigit(p[1])) return false;
    *out = (p[0] - '0') * 10 + (p[1] - '0');
    *pp = p + 2;
    return true;
}

/// An offset from UTC as written in the string (west positive), as seconds east of UTC.
bool parseOffset(const char **pp, int32_t *out) noexcept {
    const char *p = *pp;
    bool east = false;
    // A minus sign means east of Greenwich here; no sign and "+" both mean west.
    if (*p == '-' || *p == '+') east = *p++ == '-';
    int hours, minutes, seconds;
    // Up to three digits are taken, but anything above 24 hours is refused.
    if (!readDigits(&p, 1, 3, &hours) || hours > 24) return false;
    if (!readClockPart(&p, &minutes) || !readClockPart(&p, &seconds)) return false;
    // "5" gives 18000 and is stored as -18000, while "-3:30" gives 12600 and stays positive.
    int32_t total = hours * 3600 + minutes * 60 + seconds;
    *out = east ? total : -total;
    *pp = p;
    return true;
}

/// A transition rule ("Mm.w.d", "Jn" or "n", with an optional "/time"): 1 read, 0
/// malformed or out of range, -1 with MemoryError.
int parseTransitionRule(const char **pp, TransitionRule **out) noexcept {
    // The cursor and the result are written only on success; a malformed rule is freed here, so
    // the caller has nothing to release.
    const char *p = *pp;
    auto *rule = static_cast<TransitionRule *>(KvMem_Calloc(1, sizeof(TransitionRule)));
    if (!rule) {
        KvErr_NoMemory();
        return -1;
    }
    bool ok;
    int a = 0, b = 0, c = 0;
    if (*p == 'M') {
        ++p;
        // The && chain stops at the first part that does not fit, so the cursor moves past a dot
        // only after the dot has been seen. The range checks sit in the same chain, and week 5 is
        // allowed as the last one of the month.
        ok = readDigits(&p, 1, 2, &a) && *p == '.' && (++p, readDigits(&p, 1, 1, &b)) && *p == '.' &&
             (++p, readDigits(&p, 1, 1, &c)) && a >= 1 && a <= 12 && b >= 1 && b <= 5 && c <= 6;
        rule->year_function = monthWeekDayTime;
        rule->mwd.month = static_cast<uint8_t>(a);
        rule->mwd.week = static_cast<uint8_t>(b);
        rule->mwd.weekday = static_cast<uint8_t>(c);
    } else if (*p == 'J') {
        ++p;
        ok = readDigits(&p, 1, 3, &a) && a >= 1 && a <= 365;
        rule->year_function = dayOfYearTime;
        rule->doy.julian = 1;
        rule->doy.day = static_cast<uint16_t>(a);
    } else {
        ok = readDigits(&p, 1, 3, &a) && a <= 365;
        rule->year_function = dayOfYearTime;
        rule->doy.julian = 0;
        rule->doy.day = static_cast<uint16_t>(a);
    }
    // Without a "/time" part the change happens at 02:00.
    int hours = 2, minutes = 0, seconds = 0;
    if (ok && *p == '/') {
        ++p;
        bool negative = false;
        if (*p == '-' || *p == '+') negative = *p++ == '-';
        // Up to 167 hours, one less than seven days, so the time may fall on a later day than the
        // rule names.
        ok = readDigits(&p, 1, 3, &hours) && hours <= 167 && readClockPart(&p, &minutes) &&
             readClockPart(&p, &seconds);
        // The sign covers the whole time, so minutes and seconds are turned round as well:
        // "/-1:30" is 90 minutes before midnight, or 22:30 on the day before.
        if (negative) {
            hours = -hours;
            minutes = -minutes;
            seconds = -seconds;
        }
    }
    if (!ok) {
        KvMem_Free(rule);
        return 0;
    }
    // The year function also tells which of the two field groups, mwd or doy, this rule uses.
    if (rule->year_function == monthWeekDayTime) {
        rule->mwd.hour = static_cast<int16_t>(hours);
        rule->mwd.minute = static_cast<int8_t>(minutes);
        rule->mwd.second = static_cast<int8_t>(seconds);
    } else {
        rule->doy.hour = static_cast<int16_t>(hours);
        rule->doy.minute = static_cast<int8_t>(minutes);
        rule->doy.second = static_cast<int8_t>(seconds);
    }
    *out = rule;
    *pp = p;
    return 1;
}

// Reads the name and offset of standard time, then optionally those of daylight time with its two
// rules. `out` is written only through buildRule, so a syntax error leaves it untouched.
int parseTzString(ZoneModuleState *st, KvObject *tz_bytes, ZoneRule *out) noexcept {
    const char *text = KvBytes_AsString(tz_bytes);
    if (!text) return -1;
    // The parser stops at the first NUL, so "EST5\0EDT" would silently become "EST5".
    if (std::strlen(text) != static_cast<size_t>(KvBytes_Size(tz_bytes))) {
        KvErr_Format(KvExc_ValueError, "TZ string contains a null byte: %R", tz_bytes);
        return -1;
    }
    const char *p = text;
    KvObject *std_abbr = nullptr, *dst_abbr = nullptr;
    TransitionRule *start = nullptr, *end = nullptr;
    int32_t std_offset = 0, dst_offset = 0;
    int rc = -1;
    int got = parseAbbreviation(&p, &std_abbr);
    if (got <= 0) {
        // Zero means bad syntax and needs a message here; a negative result already has its error
        // set.
        if (got == 0) KvErr_Format(KvExc_ValueError, "Invalid STD format in %R", tz_bytes);
        goto done;
    }
    if (!parseOffset(&p, &std_offset)) {
        KvErr_Format(KvExc_ValueError, "Invalid STD offset in %R", tz_bytes);
        goto done;
    }
    // The string may end after the standard part, as in "EST5", which makes a rule without
    // daylight time.
    if (*p == '\0') {
        rc = buildRule(st, std_abbr, nullptr, std_offset, 0, nullptr, nullptr, out);
        goto done;
    }
    got = parseAbbreviation(&p, &dst_abbr);
    if (got <= 0) {
        if (got == 0) KvErr_Format(KvExc_ValueError, "Invalid DST format in %R", tz_bytes);
        goto done;
    }
    // Daylight time is one hour ahead of standard unless the string gives an offset of its own.
    if (*p == ',') {
        dst_offset = std_offset + 3600;
    } else if (!parseOffset(&p, &dst_offset)) {
        KvErr_Format(KvExc_ValueError, "Invalid DST offset in %R", tz_bytes);
        goto done;
    }
    // Both rules are required. If the second one fails, the first is still held in `start` and is
    // freed at the end.
    for (TransitionRule **slot : {&start, &end}) {
        if (*p != ',') {
            KvErr_Format(KvExc_ValueError, "Missing transition rules in TZ string: %R", tz_bytes);
            goto done;
        }
        ++p;
        got = parseTransitionRule(&p, slot);
        if (got <= 0) {
            if (got == 0) KvErr_Format(KvExc_ValueError, "Malformed transition rule in TZ string: %R", tz_bytes);
            goto done;
        }
    }
    if (*p != '\0') {
        KvErr_Format(KvExc_ValueError, "Extraneous characters at end of TZ string: %R", tz_bytes);
        goto done;
    }
    rc = buildRule(st, std_abbr, dst_abbr, std_offset, dst_offset, start, end, out);
    // buildRule takes them even when it fails, so they must not reach the frees below.
    start = end = nullptr;   // the rule has them now
done:
    KvMem_Free(start);
    KvMem_Free(end);
    Kv_XDECREF(std_abbr);
    Kv_XDECREF(dst_abbr);
    return rc;
}

// ---- the reader's values -------------------------------------------------------------------

/// Item `i` of a sequence as a signed 64-bit value; false with the error set.
bool itemAsInt64(KvObject *seq, Kv_ssize_t i, int64_t *out) noexcept {
    // Since -1 is also a valid value, one second before 1970, the error indicator decides whether
    // it is a failure.
    KvObject *item = KvSequence_GetItem(seq, i);
    if (!item) return false;
    *out = KvLong_AsLongLong(item);
    Kv_DECREF(item);
    return !(*out == -1 && KvErr_Occurred());
}

/// The daylight part of each type's offset, derived from the neighbouring standard types.
void deriveDaylightOffsets(uint64_t transition_count, uint64_t type_count, const Kv_ssize_t *trans_idx,
                           const int32_t *utcoff, const uint8_t *isdst, int32_t *dstoff) noexcept {
    uint64_t assigned = 0;
    for (uint64_t i = 1; i < transition_count && assigned < type_count; ++i) {
        Kv_ssize_t t = trans_idx[i], prev = trans_idx[i - 1];
        if (!isdst[t] || dstoff[t] != 0) continue;
        int32_t value = 0;
        // Coming from standard time at -18000 into a daylight type at -14400 gives 3600. If the
        // type before is also daylight or has the same offset, the transition after it may be
        // tried instead.
        if (!isdst[prev] && utcoff[t] != utcoff[prev]) {
            value = utcoff[t] - utcoff[prev];
        } else if (static_cast<uint64_t>(t) < type_count - 1 && i + 1 < transition_count) {
            Kv_ssize_t next = trans_idx[i + 1];
            if (!isdst[next] && utcoff[t] != utcoff[next]) value = utcoff[t] - utcoff[next];
        }
        if (value != 0) {
            dstoff[t] = value;
            ++assigned;
        }
    }
    // A daylight type with no usable neighbour gets one hour.
    if (assigned < type_count) {
        for (uint64_t i = 0; i < type_count; ++i)
            if (isdst[i] && dstoff[i] == 0) dstoff[i] = 3600;
    }
}

// Asks for at least one byte, so a null result means failure and not an empty table.
int64_t *newInt64Array(uint64_t n) noexcept {
    return static_cast<int64_t *>(KvMem_Malloc(n ? n * sizeof(int64_t) : 1));
}

/// The zone's local time type of a local timestamp after the last transition (or without
/// transitions), by its rule for `year`.
const LocalType *ruleTypeLocal(const ZoneRule *rule, int year, int64_t ts, int fold) noexcept {
    if (rule->standard_only) return &rule->standard;
    // Both moments are on the wall clock before the change: the start in standard time, the end in
    // daylight time.
    int64_t start = rule->start_rule->year_function(rule->start_rule, year);
    int64_t end = rule->end_rule->year_function(rule->end_rule, year);
    // With a shift of 3600 and changes at 02:00, fold 0 gives start 03:00 and end 02:00, so a
    // skipped 02:30 is standard and the first 01:30 in autumn is daylight. Fold 1 gives start
    // 02:00 and end 01:00, so 02:30 is daylight and the second 01:30 is standard. With a negative
    // shift the repeated hour comes at the start, so the cases swap.
    if ((fold == 1 && rule->dst_shift >= 0) || (fold == 0 && rule->dst_shift < 0)) end -= rule->dst_shift;
    else start += rule->dst_shift;
    // Where daylight time runs over the new year, start lies after end, and the daylight part is
    // what falls outside the stretch between them.
    bool daylight = start < end ? (start <= ts && ts < end) : (ts < end || ts >= start);
    return daylight ? &rule->daylight : &rule->standard;
}

/// The number of values in sorted `a` not greater than `x`.
uint64_t bisectRight(const int64_t *a, uint64_t n, int64_t x) noexcept {
    uint64_t lo = 0, hi = n;
    // Everything before lo is at most x and everything from hi on is greater. For {10, 20, 20, 30}
    // and 20 the result is 3, so the entry in force is at the result minus 1.
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (x < a[mid]) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

/// The local timestamp (seconds from 1970 as if local time were UTC) of a date-time object,
/// its year and fold; false with the error set.
bool localStamp(KvObject *dt, int64_t *ts, int *year, int *fold) noexcept {
    // The cast needs a date-time instance, so callers check with isDateTime first. Microseconds
    // are left out, as transitions fall on whole seconds.
    auto *rec = reinterpret_cast<KvDateTimeObj *>(dt);
    // The year takes two bytes, high byte first: 7 and 232 give 2024. Year and fold are read from
    // the record for subclasses too.
    const unsigned char *d = rec->packed;
    *year = d[0] << 8 | d[1];
    *fold = rec->fold ? 1 : 0;
    if (KV_TYPE(dt) == datetimeApi->DateTimeType) {
        *ts = (ordinalOf(*year, d[2], d[3]) - kEpochOrdinal) * kSecondsPerDay + d[4] * 3600 + d[5] * 60 + d[6];
        return true;
    }
    // A subclass may redefine its fields: ask it.
    KvObject *ord = KvObject_CallMethod(dt, "toordinal", nullptr);
    if (!ord) return false;
    Kv_long ordinal = KvLong_AsLong(ord);
    Kv_DECREF(ord);
    // The value alone does not prove a failure, so the error indicator is asked as well.
    if (ordinal == -1 && KvErr_Occurred()) return false;
    int64_t clock[3];
    const char *names[3] = {"hour", "minute", "second"};
    for (int i = 0; i < 3; ++i) {
        KvObject *v = KvObject_GetAttrString(dt, names[i]);
        if (!v) return false;
        clock[i] = KvLong_AsLong(v);
        Kv_DECREF(v);
        if (clock[i] == -1 && KvErr_Occurred()) return false;
    }
    *ts = (ordinal - kEpochOrdinal) * kSecondsPerDay + clock[0] * 3600 + clock[1] * 60 + clock[2];
    return true;
}

bool isDateTime(KvObject *op) noexcept { return KvType_IsSubtype(KV_TYPE(op), datetimeApi->DateTimeType); }

}  // namespace

// Works on a half-built zone too, and resets it so that another call finds nothing to free.
void freeZoneData(ZoneObject *zone) noexcept {
    KvMem_Free(zone->utc_transitions);
    KvMem_Free(zone->wall_transitions[0]);
    KvMem_Free(zone->wall_transitions[1]);
    KvMem_Free(zone->transition_types);
    if (zone->types) {
        // type_count must still be set here. Entries that were never filled are null because the
        // array is allocated zeroed.
        for (uint64_t i = 0; i < zone->type_count; ++i) clearType(&zone->types[i]);
        KvMem_Free(zone->types);
    }
    clearRule(&zone->rule_after_last);
    zone->utc_transitions = zone->wall_transitions[0] = zone->wall_transitions[1] = nullptr;
    zone->transition_types = nullptr;
    // This and the transition entries only point into `types`, so they are dropped without a
    // release of their own.
    zone->type_before_first = nullptr;
    zone->types = nullptr;
    zone->transition_count = zone->type_count = 0;
    zone->is_fixed_offset = 0;
}

int loadZoneData(ZoneModuleState *st, ZoneObject *zone, KvObject *file_obj) noexcept {
    KvObject *data = KvObject_CallMethod(st->common_module, "load_data", "O", file_obj);
    if (!data) return -1;
    if (!KvTuple_CheckExact(data)) {
        KvErr_Format(KvExc_TypeError, "Invalid data result type: %R", data);
        Kv_DECREF(data);
        return -1;
    }
    int rc = -1;
    Kv_ssize_t *trans_idx = nullptr;
    int32_t *utcoff = nullptr, *dstoff = nullptr;
    uint8_t *isdst = nullptr;
    // These are borrowed from the tuple, so `data` has to stay alive until the end of the
    // function.
    KvObject *idx_seq = KvTuple_GetItem(data, 0), *utc_seq = KvTuple_GetItem(data, 1),
             *off_seq = KvTuple_GetItem(data, 2), *dst_seq = KvTuple_GetItem(data, 3),
             *abbr_seq = KvTuple_GetItem(data, 4), *tz_str = KvTuple_GetItem(data, 5);
    // Declared without values because the gotos below jump forward, and C++ does not allow a jump
    // past an initialization.
    Kv_ssize_t n_trans, n_types;
    int truth;
    // A tuple that has a sixth item has the first five as well, so this one test covers them all.
    if (!tz_str) goto done;
    n_trans = KvObject_Size(utc_seq);
    // The second size is not asked for once the first has failed.
    n_types = n_trans < 0 ? -1 : KvObject_Size(off_seq);
    if (n_types < 0) goto done;
    zone->transition_count = static_cast<uint64_t>(n_trans);
    zone->type_count = static_cast<uint64_t>(n_types);

    zone->utc_transitions = newInt64Array(zone->transition_count);
    trans_idx = static_cast<Kv_ssize_t *>(KvMem_Malloc((n_trans ? n_trans : 1) * sizeof(Kv_ssize_t)));
    utcoff = static_cast<int32_t *>(KvMem_Malloc((n_types ? n_types : 1) * sizeof(int32_t)));
    dstoff = static_cast<int32_t *>(KvMem_Calloc(n_types ? n_types : 1, sizeof(int32_t)));
    isdst = static_cast<uint8_t *>(KvMem_Calloc(n_types ? n_types : 1, 1));
    if (!zone->utc_transitions || !trans_idx || !utcoff || !dstoff || !isdst) {
        KvErr_NoMemory();
        goto done;
    }
    for (Kv_ssize_t i = 0; i < n_trans; ++i) {
        int64_t index;
        if (!itemAsInt64(utc_seq, i, &zone->utc_transitions[i]) || !itemAsInt64(idx_seq, i, &index)) goto done;
        // The unsigned cast turns a negative index into a huge one, so one comparison refuses both
        // ends. With no types every index is refused, so a zone with transitions has at least one
        // type.
        if (static_cast<uint64_t>(index) >= zone->type_count) {
            KvErr_Format(KvExc_ValueError, "Invalid transition index found while reading TZif: %zd",
                         static_cast<Kv_ssize_t>(index));
            goto done;
        }
        trans_idx[i] = static_cast<Kv_ssize_t>(index);
    }
    for (Kv_ssize_t i = 0; i < n_types; ++i) {
        KvObject *item = KvSequence_GetItem(off_seq, i);
        if (!item) goto done;
        Kv_long off = KvLong_AsLong(item);
        Kv_DECREF(item);
        if (off == -1 && KvErr_Occurred()) goto done;
        utcoff[i] = off;
        item = KvSequence_GetItem(dst_seq, i);
        if (!item) goto done;
        truth = KvObject_IsTrue(item);
        Kv_DECREF(item);
        if (truth < 0) goto done;
        isdst[i] = static_cast<uint8_t>(truth);
    }
    // Needs every offset and daylight flag loaded, and must come before the types are made from
    // its results.
    deriveDaylightOffsets(zone->transition_count, zone->type_count, trans_idx, utcoff, isdst, dstoff);

    if (n_trans > 0) {
        zone->wall_transitions[0] = newInt64Array(zone->transition_count);
        zone->wall_transitions[1] = newInt64Array(zone->transition_count);
        if (!zone->wall_transitions[0] || !zone->wall_transitions[1]) {
            KvErr_NoMemory();
            goto done;
        }
        for (Kv_ssize_t i = 0; i < n_trans; ++i) {
            // The type before the first transition is taken to be type 0 here.
            int32_t a = i == 0 ? utcoff[0] : utcoff[trans_idx[i - 1]];
            int32_t b = utcoff[trans_idx[i]];
            int64_t utc = zone->utc_transitions[i];
            // Table 0 takes the larger offset and table 1 the smaller. Going from -14400 to -18000
            // at 06:00 UTC gives 02:00 and 01:00, so 01:30 comes before the change with fold 0 and
            // after it with fold 1. Going forward at 07:00 UTC gives 03:00 and 02:00.
            zone->wall_transitions[0][i] = utc + (a > b ? a : b);
            zone->wall_transitions[1][i] = utc + (a > b ? b : a);
        }
    }

    // Zeroed, so that freeZoneData can clear every entry if a later one fails.
    zone->types = static_cast<LocalType *>(KvMem_Calloc(n_types ? n_types : 1, sizeof(LocalType)));
    if (!zone->types) {
        KvErr_NoMemory();
        goto done;
    }
    for (Kv_ssize_t i = 0; i < n_types; ++i) {
        KvObject *abbr = KvSequence_GetItem(abbr_seq, i);
        if (!abbr) goto done;
        int made = makeType(st, &zone->types[i], utcoff[i], dstoff[i], abbr);
        Kv_DECREF(abbr);
        if (made < 0) goto done;
    }
    zone->transition_types =
        static_cast<LocalType **>(KvMem_Malloc((n_trans ? n_trans : 1) * sizeof(LocalType *)));
    if (!zone->transition_types) {
        KvErr_NoMemory();
        goto done;
    }
    // Points into the array just filled, which therefore must not be moved or resized while the
    // zone is in use.
    for (Kv_ssize_t i = 0; i < n_trans; ++i) zone->transition_types[i] = &zone->types[trans_idx[i]];

    zone->type_before_first = nullptr;
    // Times before the first transition use the first standard type in the list, or type 0 if all
    // are daylight.
    for (Kv_ssize_t i = 0; i < n_types; ++i) {
        if (!isdst[i]) {
            zone->type_before_first = &zone->types[i];
            break;
        }
    }
    if (!zone->type_before_first && n_types > 0) zone->type_before_first = &zone->types[0];

    truth = KvObject_IsTrue(tz_str);
    if (truth < 0) goto done;
    if (truth) {
        if (parseTzString(st, tz_str, &zone->rule_after_last) < 0) goto done;
    } else {
        if (n_types == 0) {
            KvErr_SetString(KvExc_ValueError, "No time zone information found.");
            goto done;
        }
        // Without a TZ string the zone keeps the type it ended on: that of the last transition, or
        // the last one listed when there are no transitions.
        LocalType *last = n_trans > 0 ? zone->transition_types[n_trans - 1] : &zone->types[n_types - 1];
        if (buildRule(st, last->abbreviation, nullptr, last->utc_offset_seconds, 0, nullptr, nullptr,
                      &zone->rule_after_last) < 0)
            goto done;
        // buildRule gives its standard type a daylight part of zero. If the zone ended in daylight
        // time, the real value is put back, so that dst still reports it.
        truth = KvObject_IsTrue(last->dst_offset);
        if (truth < 0) goto done;
        if (truth) Kv_SETREF(zone->rule_after_last.standard.dst_offset, Kv_NEWREF(last->dst_offset));
    }

    // A fixed zone gives one answer for all times, so it can also answer for None. That takes a
    // rule without daylight time and either no types at all or a single one equal to the rule's in
    // offset, daylight part and name.
    if (n_types >= 2 || !zone->rule_after_last.standard_only) {
        zone->is_fixed_offset = 0;
    } else if (n_types == 0) {
        zone->is_fixed_offset = 1;
    } else {
        const LocalType &only = zone->types[0], &std_type = zone->rule_after_last.standard;
        int same = KvObject_RichCompareBool(only.utc_offset, std_type.utc_offset, KvCmp_EQUAL);
        if (same > 0) same = KvObject_RichCompareBool(only.dst_offset, std_type.dst_offset, KvCmp_EQUAL);
        if (same > 0) same = KvObject_RichCompareBool(only.abbreviation, std_type.abbreviation, KvCmp_EQUAL);
        if (same < 0) goto done;
        zone->is_fixed_offset = static_cast<uint8_t>(same);
    }
    rc = 0;
// Both outcomes pass through here. On failure the zone is emptied, so the caller never sees part
// of a table.
done:
    KvMem_Free(trans_idx);
    KvMem_Free(utcoff);
    KvMem_Free(dstoff);
    KvMem_Free(isdst);
    Kv_DECREF(data);
    if (rc < 0) freeZoneData(zone);
    return rc;
}

LocalType *typeAtLocal(ZoneModuleState *st, ZoneObject *zone, KvObject *dt, const char *name) noexcept {
    // None carries no time, so there is an answer only if the zone's offset never changes;
    // otherwise the module's shared no_type is returned.
    if (dt == Kv_None) return zone->is_fixed_offset ? &zone->rule_after_last.standard : &st->no_type;
    if (!isDateTime(dt)) {
        KvErr_Format(KvExc_TypeError, "%s(dt) argument must be a datetime instance or None, not %T", name, dt);
        return nullptr;
    }
    int64_t ts;
    int year, fold;
    if (!localStamp(dt, &ts, &year, &fold)) return nullptr;
    uint64_t n = zone->transition_count;
    if (n > 0) {
        // The fold is 0 or 1 and picks the wall table directly.
        const int64_t *wall = zone->wall_transitions[fold];
        if (ts < wall[0]) return zone->type_before_first;
        // The line above has ruled out times before the first entry, so the count is at least 1
        // and the index cannot go below zero. A time equal to the last entry still belongs to the
        // table.
        if (ts <= wall[n - 1]) return zone->transition_types[bisectRight(wall, n, ts) - 1];
    }
    // The result points into the zone or the module state, so callers borrow it; null is kept for
    // errors.
    return const_cast<LocalType *>(ruleTypeLocal(&zone->rule_after_last, year, ts, fold));
}

KvObject *zoneFromUtc(ZoneObject *zone, KvObject *dt) noexcept {
    if (!isDateTime(dt)) {
        KvErr_SetString(KvExc_TypeError, "fromutc: argument must be a datetime");
        return nullptr;
    }
    auto *rec = reinterpret_cast<KvDateTimeObj *>(dt);
    KvObject *tzinfo = rec->tzinfo_flag ? rec->tzinfo : Kv_None;
    // The very same zone object is required, not just an equal one.
    if (tzinfo != reinterpret_cast<KvObject *>(zone)) {
        KvErr_SetString(KvExc_ValueError, "fromutc: dt.tzinfo is not self");
        return nullptr;
    }
    int64_t ts;
    int year, ignored_fold;
    // The fields of `dt` hold UTC here, so this stamp is a UTC one and can be compared with the
    // UTC table.
    if (!localStamp(dt, &ts, &year, &ignored_fold)) return nullptr;
    int fold = 0;
    const LocalType *type;
    uint64_t n = zone->transition_count;
    const int64_t *utc = zone->utc_transitions;
    if (n > 0 && ts < utc[0]) {
        type = zone->type_before_first;
    } else if (n > 0 && ts <= utc[n - 1]) {
        uint64_t k = bisectRight(utc, n, ts);
        type = zone->transition_types[k - 1];
        const LocalType *previous = k >= 2 ? zone->transition_types[k - 2] : zone->type_before_first;
        // After a step back the clock repeats as many seconds as the offset dropped: from -14400
        // to -18000 that is 3600, and times less than that after the change get fold 1. After a
        // step forward the difference is negative and the test fails.
        fold = ts - utc[k - 1] < static_cast<int64_t>(previous->utc_offset_seconds) - type->utc_offset_seconds;
    } else {
        const ZoneRule *rule = &zone->rule_after_last;
        if (rule->standard_only) {
            type = &rule->standard;
        } else {
            // The start is written in standard time and the end in daylight time, so each loses
            // its own offset: 02:00 at -18000 becomes 07:00 UTC, and 02:00 at -14400 becomes 06:00
            // UTC.
            int64_t start = rule->start_rule->year_function(rule->start_rule, year) - rule->standard.utc_offset_seconds;
            int64_t end = rule->end_rule->year_function(rule->end_rule, year) - rule->daylight.utc_offset_seconds;
            bool daylight = start < end ? (start <= ts && ts < end) : (ts < end || ts >= start);
            type = daylight ? &rule->daylight : &rule->standard;
            // The repeated stretch follows the end of daylight time when the shift is positive,
            // and its start when the shift is negative.
            if (rule->dst_shift > 0) fold = end <= ts && ts < end + rule->dst_shift;
            else fold = start <= ts && ts < start - rule->dst_shift;
        }
        // The table branch stops at the last transition itself, so the hour repeated after that
        // transition falls in this branch and must be checked against the type before it.
        if (n > 0) {
            const LocalType *before_last = n >= 2 ? zone->transition_types[n - 2] : zone->type_before_first;
            int64_t d = static_cast<int64_t>(before_last->utc_offset_seconds) - type->utc_offset_seconds;
            if (d > 0 && ts < utc[n - 1] + d) fold = 1;
        }
    }
    KvObject *result = KvNumber_Add(dt, type->utc_offset);
    if (!result || !fold) return result;
    // The fold may be written straight into the result only if it is a plain datetime that nobody
    // else holds. Otherwise its own replace method makes the copy.
    if (KV_TYPE(result) == datetimeApi->DateTimeType && Kv_REFCNT(result) == 1) {
        reinterpret_cast<KvDateTimeObj *>(result)->fold = 1;
        return result;
    }
    KvObject *replace = KvObject_GetAttrString(result, "replace");
    Kv_DECREF(result);
    if (!replace) return nullptr;
    KvObject *args = KvTuple_New(0);
    // Each step runs only if the one before it worked, so a failure ends in a null result and the
    // releases below still apply.
    KvObject *kwargs = args ? Kv_BuildValue("{si}", "fold", 1) : nullptr;
    KvObject *folded = kwargs ? KvObject_Call(replace, args, kwargs) : nullptr;
    Kv_XDECREF(args);
    Kv_XDECREF(kwargs);
    Kv_DECREF(replace);
    return folded;
}

}  // namespace kv::zonecache

// Modules/_datetime/datetime_internal.h: what the files of the date-time module share: the record
// views, the calendar arithmetic, the checked calls into tzinfo objects, the module state
// and the methods and slots that the type tables in Modules/_datetimemodule.cpp name.
#pragma once

#include <cstddef>

#include "internal/datetime.h"

#include "Kavrel.h"

namespace kv::dt {

using DeltaObj = KvDeltaObj;
using DateObj = KvDateObj;
using TimeObj = KvTimeObj;
using DateTimeObj = KvDateTimeObj;
using TimezoneObj = KvTimezoneObj;

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;
constexpr int kMaxOrdinal = 3652059;
constexpr int kMaxDeltaDays = 999999999;
constexpr long long kEpochSeconds = 62135683200LL;  // dt_seconds_from_fields of 1970-01-01

struct DateTimeModuleState {
    KvObject *iso_calendar_date_type;
    KvObject *us_per_ms;
    KvObject *us_per_second;
    KvObject *us_per_minute;
    KvObject *us_per_hour;
    KvObject *us_per_day;
    KvObject *us_per_week;
    KvObject *seconds_per_day;
    KvObject *epoch;
    KvObject *struct_time;
    KvObject *strftime;
};

/// A new reference to the module registered in this interpreter (imported when there is
/// none) with its state; null with the error set.
KvObject *currentModule(DateTimeModuleState **state) noexcept;

// ---- records ----
inline DeltaObj *asDelta(KvObject *o) noexcept { return reinterpret_cast<DeltaObj *>(o); }
inline DateObj *asDate(KvObject *o) noexcept { return reinterpret_cast<DateObj *>(o); }
inline TimeObj *asTime(KvObject *o) noexcept { return reinterpret_cast<TimeObj *>(o); }
inline DateTimeObj *asDateTime(KvObject *o) noexcept { return reinterpret_cast<DateTimeObj *>(o); }
inline TimezoneObj *asTz(KvObject *o) noexcept { return reinterpret_cast<TimezoneObj *>(o); }
bool isDelta(KvObject *o) noexcept;
bool isDate(KvObject *o) noexcept;
bool isDateTime(KvObject *o) noexcept;
bool isTime(KvObject *o) noexcept;
inline int getYear(const unsigned char *p) noexcept { return p[0] * 256 + p[1]; }
inline int getMicro(const unsigned char *p) noexcept { return (p[0] << 16) | (p[1] << 8) | p[2]; }
/// The stored tzinfo of a time or datetime, borrowed, or None.
KvObject *tzinfoOf(KvObject *self) noexcept;
KvObject *zeroDeltaObj() noexcept;
KvObject *utcObj() noexcept;
int cIntField(KvObject *o, void *out) noexcept;
/// Converts each given object (null: absent, the field keeps its value) into its int field, in
/// order, after the caller has unpacked all of them; 0 with the error set at the first failure.
int cIntFields(KvObject *const *given, int *const *fields, int n) noexcept;

// ---- calendar ----
int isLeap(int year) noexcept;
int daysInMonth(int year, int month) noexcept;
int daysBeforeMonth(int year, int month) noexcept;
int ordinalOf(int year, int month, int day) noexcept;
void ymdFromOrdinal(int ordinal, int *year, int *month, int *day) noexcept;
/// 0 = Monday .. 6 = Sunday, by floor modulo so that no ordinal indexes a table negatively.
int weekdayOf(int year, int month, int day) noexcept;
int isoWeekOneMonday(int year) noexcept;
bool hasIsoWeek53(int year) noexcept;
/// Brings a day that may be out of its month into range; -1 with OverflowError "date value
/// out of range" when the result leaves years 1..9999.
int normalizeDate(int *year, int *month, int *day) noexcept;
/// The carries of a date-time after adding a duration (fields may be far out of range).
int normalizeDateTime(int *year, int *month, int *day, long long *hour, long long *minute, long long *second,
                      long long *us) noexcept;
long long floorDiv(long long a, long long b) noexcept;
int checkDateFields(int year, int month, int day) noexcept;
int checkTimeFields(int hour, int minute, int second, int microsecond, int fold) noexcept;
int checkTzinfoArg(KvObject *tzinfo) noexcept;

// ---- shared operations ----
KvObject *compareResult(long long diff, int op) noexcept;
long long compareBytes(const unsigned char *a, const unsigned char *b, size_t n) noexcept;
long long deltaMicros(KvObject *delta) noexcept;
/// tzinfo.<method>(arg) with the result checked (None or a timedelta within a day).
KvObject *callOffsetMethod(KvObject *tzinfo, const char *method, KvObject *arg) noexcept;
KvObject *callUtcOffset(KvObject *tzinfo, KvObject *arg) noexcept;
KvObject *callTzname(KvObject *tzinfo, KvObject *arg) noexcept;
bool sameOffset(KvObject *a, KvObject *b) noexcept;
KvObject *deltaFromMicrosObj(KvObject *count, KvTypeObject *type) noexcept;
KvObject *deltaToMicrosObj(KvObject *delta) noexcept;
KvObject *makeDateOfType(int year, int month, int day, KvObject *cls) noexcept;
KvObject *makeDateTimeOfType(int y, int mo, int d, int h, int mi, int s, int us, KvObject *tzinfo,
                             KvObject *cls) noexcept;
KvObject *callClassWithFold(KvObject *cls, int fold, KvObject *args) noexcept;
KvObject *makeStructTime(int y, int mo, int d, int h, int mi, int s, int dst) noexcept;
KvObject *addDelta(KvObject *dt, KvObject *delta, int factor) noexcept;
KvObject *dateTimeSubtract(KvObject *left, KvObject *right) noexcept;
KvObject *reprAddTzinfo(KvObject *repr, KvObject *tzinfo) noexcept;
KvObject *reprAddFold(KvObject *repr, int fold) noexcept;
/// Appends the offset text ("+HH<sep>MM[<sep>SS[.ffffff]]") of tzinfo.utcoffset(arg).
int formatUtcOffset(char *buf, size_t size, const char *sep, KvObject *tzinfo, KvObject *arg) noexcept;
/// 0 when obj is a str, else -1 with the shared TypeError ("%.200s() %.200s must be %.50s, not
/// %.50s") naming the method and the argument.
int requireStr(KvObject *obj, const char *method, const char *argument) noexcept;

// ---- timedelta (Modules/datetime_delta.cpp) ----
extern KvNumberSuite deltaAsNumber;
extern KvMethodEntry deltaMethods[];
KvObject *deltaNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept;

// ---- date, time, datetime, tzinfo (Modules/datetime_types.cpp) ----
extern KvNumberSuite dateAsNumber;
extern KvNumberSuite dateTimeAsNumber;
extern KvMethodEntry dateMethods[];
extern KvMethodEntry timeMethods[];
extern KvMethodEntry dateTimeMethods[];
extern KvMethodEntry tzinfoMethods[];
extern KvMethodEntry timezoneMethods[];
KvObject *dateNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept;
KvObject *timeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept;
KvObject *dateTimeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept;
KvObject *timeRichCompare(KvObject *self, KvObject *other, int op) noexcept;
KvObject *dateTimeRichCompare(KvObject *self, KvObject *other, int op) noexcept;

// ---- text (Modules/datetime_text.cpp) ----
KvObject *dateFromIsoformat(KvObject *cls, KvObject *text) noexcept;
KvObject *timeFromIsoformat(KvObject *cls, KvObject *text) noexcept;
KvObject *dateTimeFromIsoformat(KvObject *cls, KvObject *text) noexcept;
KvObject *timeIsoformat(KvObject *self, KvObject *args, KvObject *kwargs) noexcept;
KvObject *dateTimeIsoformat(KvObject *self, KvObject *args, KvObject *kwargs) noexcept;
KvObject *dateIsoformat(KvObject *self, KvObject *) noexcept;
KvObject *strftimeImpl(KvObject *object, KvObject *format, KvObject *timetuple, KvObject *tzinfoArg) noexcept;
KvObject *formatCtime(KvObject *date, int hour, int minute, int second) noexcept;
KvObject *strptimeFor(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, int kind) noexcept;
KvObject *timezoneFromOffsetFields(int hasOffset, int seconds, int us) noexcept;

// ---- time stamps and local time (Modules/datetime_local.cpp) ----
KvObject *dateFromTimestamp(KvObject *cls, KvObject *stamp) noexcept;
KvObject *dateToday(KvObject *cls, KvObject *) noexcept;
KvObject *dateTimeNow(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *dateTimeUtcNow(KvObject *cls, KvObject *) noexcept;
KvObject *dateTimeFromTimestampMeth(KvObject *cls, KvObject *args, KvObject *kwargs) noexcept;
KvObject *dateTimeUtcFromTimestamp(KvObject *cls, KvObject *stamp) noexcept;
KvObject *dateTimeTimestamp(KvObject *self, KvObject *) noexcept;
KvObject *dateTimeAstimezone(KvObject *self, KvObject *args, KvObject *kwargs) noexcept;
KvObject *capiDateTimeFromStamp(KvObject *cls, KvObject *args, KvObject *kwargs) noexcept;
KvObject *capiDateFromStamp(KvObject *cls, KvObject *args) noexcept;

}  // namespace kv::dt

// Modules/_apiprobe/datetime.cpp: the date-time area of _apiprobe and the small second module
// _apiprobe_datetime that shares its table. Both reach the date-time module's capsule through
// one library-wide pointer, imported once and published with a compare-and-exchange so that two
// interpreters importing at once end with the same record.
#include "apiprobe.h"

#include <atomic>

namespace {

// Probes the date-time module's native record: reading fields out of its objects, testing their
// types and building new ones through the record's function pointers. The probes get the record
// from api(), which returns the shared pointer or runs importDateTimeApi() when it is still null.
// The test function and the second module's exec step call importDateTimeApi() directly, so its
// consistency check runs there too. Once set, the pointer is not cleared or replaced, and a failed
// import leaves it null so that a later call can try again.
std::atomic<KvDateTime_CAPI *> dateTimeApi{nullptr};
int importRuns = 0;  // import attempts so far; read and written under the interpreter lock

/// Imports the capsule unless some earlier step did. A pointer that is set although no step
/// ever ran means something else wrote it, which the test reports.
int importDateTimeApi() noexcept {
    if (dateTimeApi.load()) {
        // A set pointer with a zero count cannot come from the code below, which raises the count
        // before it stores anything.
        if (importRuns == 0) {
            KvErr_SetString(KvExc_AssertionError, "KvDateTime_CAPI somehow initialized");
            return -1;
        }
        return 0;
    }
    // Counted before the attempt, so a failed import counts as well. The order also ensures that
    // the pointer is not set while the count is still zero.
    importRuns++;
    if (!dateTimeApi.load()) {
        auto *api = static_cast<KvDateTime_CAPI *>(KvCapsule_Import(KvDateTime_CAPSULE_NAME, 0));
        if (api) {
            // The exchange stores the new record only if the pointer is still null. If another
            // interpreter stored one first, that record stays and this one is dropped.
            KvDateTime_CAPI *expected = nullptr;
            dateTimeApi.compare_exchange_strong(expected, api);
        }
    }
    // Read again instead of using the imported pointer, because the exchange may have lost to
    // another interpreter. Null here means the import failed, and its error is still set.
    KvDateTime_CAPI *api = dateTimeApi.load();
    if (!api) return -1;
    // The record is shared by the whole library, and its five types are expected to be static
    // ones, not heap types created at run time.
    KV_APIPROBE_ASSERT(!(api->DateType->tp_flags & Kv_TPFLAGS_HEAPTYPE));
    KV_APIPROBE_ASSERT(!(api->TimeType->tp_flags & Kv_TPFLAGS_HEAPTYPE));
    KV_APIPROBE_ASSERT(!(api->DateTimeType->tp_flags & Kv_TPFLAGS_HEAPTYPE));
    KV_APIPROBE_ASSERT(!(api->DeltaType->tp_flags & Kv_TPFLAGS_HEAPTYPE));
    KV_APIPROBE_ASSERT(!(api->TZInfoType->tp_flags & Kv_TPFLAGS_HEAPTYPE));
    return 0;
}

/// The record for a probe. Called from _apiprobe before any import step, a probe imports the
/// capsule itself rather than following a null pointer.
KvDateTime_CAPI *api() noexcept {
    // The local variable hides the function's own name from here on. In the common case the record
    // is already there and this load is the whole cost.
    KvDateTime_CAPI *api = dateTimeApi.load();
    if (api) return api;
    // The pointer is loaded again after a successful import because importDateTimeApi() returns a
    // status, not the record.
    return importDateTimeApi() < 0 ? nullptr : dateTimeApi.load();
}

/// The tzinfo of a time or date-time record: the object's zone, or None.
template <typename Record>
KvObject *tzinfoOf(KvObject *obj) noexcept {
    auto *rec = reinterpret_cast<Record *>(obj);
    // The zone field is read only when the flag says there is one. The result is borrowed; callers
    // pass it to Kv_BuildValue with "O", which takes its own reference.
    return rec->tzinfo_flag ? rec->tzinfo : Kv_None;
}

/// The accessors read the record fields directly, so a value of the wrong kind would be read
/// as garbage: refuse it instead.
bool requireType(KvObject *obj, KvTypeObject *type, const char *what) noexcept {
    // Subtypes pass as well, since they begin with the same record layout as their base.
    if (KvType_IsSubtype(Kv_TYPE(obj), type)) return true;
    KvErr_Format(KvExc_TypeError, "expected a %s, got %T", what, obj);
    return false;
}

// Joins three bytes, highest first, into one number. The bytes 1, 226, 64 give 65536 + 57856 + 64
// = 123456 microseconds.
int micro(const unsigned char *p) noexcept { return (p[0] << 16) | (p[1] << 8) | p[2]; }

// Returns the time part of a date-time: hour, minute, second, microsecond and zone. The date fills
// packed bytes 0 to 3, so the time starts at byte 4 and the microseconds take bytes 7 to 9.
KvObject *datetime_date_get(KvObject *, KvObject *obj) noexcept {
    KvDateTime_CAPI *capi = api();
    // The record must be checked first, because the type to compare with is read from it. Both
    // failures have already set their error.
    if (!capi || !requireType(obj, capi->DateTimeType, "datetime")) return nullptr;
    const unsigned char *p = reinterpret_cast<KvDateTimeObj *>(obj)->packed;
    return Kv_BuildValue("(iiiiO)", p[4], p[5], p[6], micro(p + 7), tzinfoOf<KvDateTimeObj>(obj));
}

// Returns the three stored fields as they are, without adding them up into one duration.
KvObject *datetime_delta_get(KvObject *, KvObject *obj) noexcept {
    KvDateTime_CAPI *capi = api();
    if (!capi || !requireType(obj, capi->DeltaType, "timedelta")) return nullptr;
    auto *d = reinterpret_cast<KvDeltaObj *>(obj);
    return Kv_BuildValue("(iii)", d->days, d->seconds, d->microseconds);
}

KvObject *datetime_get(KvObject *, KvObject *obj) noexcept {
    KvDateTime_CAPI *capi = api();
    if (!capi || !requireType(obj, capi->DateType, "date")) return nullptr;
    const unsigned char *p = reinterpret_cast<KvDateObj *>(obj)->packed;
    // The year takes two bytes, high byte first: 7 and 232 give 7 * 256 + 232 = 2024. Month and
    // day take one byte each.
    return Kv_BuildValue("(iii)", (p[0] << 8) | p[1], p[2], p[3]);
}

// A time record has no date in front, so the hour is at byte 0 and the microseconds start at byte
// 3, four bytes earlier than in a date-time.
KvObject *datetime_time_get(KvObject *, KvObject *obj) noexcept {
    KvDateTime_CAPI *capi = api();
    if (!capi || !requireType(obj, capi->TimeType, "time")) return nullptr;
    const unsigned char *p = reinterpret_cast<KvTimeObj *>(obj)->packed;
    return Kv_BuildValue("(iiiiO)", p[0], p[1], p[2], micro(p + 3), tzinfoOf<KvTimeObj>(obj));
}

// Shared body of the five type checks. The caller names a member of the record instead of passing
// a type, because the record may not be imported until api() runs in here.
KvObject *checkType(KvObject *args, KvTypeObject *KvDateTime_CAPI::*field) noexcept {
    KvObject *obj;
    int exact = 0;
    if (!KvArg_ParseTuple(args, "O|p", &obj, &exact)) return nullptr;
    KvDateTime_CAPI *capi = api();
    if (!capi) return nullptr;
    KvTypeObject *type = capi->*field;
    // With exact set, the object's type must be the very one in the record; otherwise subtypes
    // match too. An instance of a subclass of date thus gives true by default and false with
    // exact.
    bool match = exact ? Kv_TYPE(obj) == type : KvType_IsSubtype(Kv_TYPE(obj), type);
    return KvBool_FromLong(match);
}

KvObject *datetime_check_date(KvObject *, KvObject *args) noexcept {
    return checkType(args, &KvDateTime_CAPI::DateType);
}
KvObject *datetime_check_datetime(KvObject *, KvObject *args) noexcept {
    return checkType(args, &KvDateTime_CAPI::DateTimeType);
}
KvObject *datetime_check_delta(KvObject *, KvObject *args) noexcept {
    return checkType(args, &KvDateTime_CAPI::DeltaType);
}
KvObject *datetime_check_time(KvObject *, KvObject *args) noexcept {
    return checkType(args, &KvDateTime_CAPI::TimeType);
}
KvObject *datetime_check_tzinfo(KvObject *, KvObject *args) noexcept {
    return checkType(args, &KvDateTime_CAPI::TZInfoType);
}

// The macro flag of the constructors chose between two spellings of one record entry; both
// reach the same entry here, so it is parsed and otherwise has no effect.

KvObject *get_date_fromdate(KvObject *, KvObject *args) noexcept {
    int macro, year, month, day;
    if (!KvArg_ParseTuple(args, "piii", &macro, &year, &month, &day)) return nullptr;
    KvDateTime_CAPI *capi = api();
    // Year, month and day go to the maker as parsed, with no range check here, so a rejected date
    // comes back as the maker's null and error.
    return capi ? capi->DateMaker(year, month, day, capi->DateType) : nullptr;
}

KvObject *get_date_fromtimestamp(KvObject *, KvObject *args) noexcept {
    KvObject *ts;
    int macro = 0;
    if (!KvArg_ParseTuple(args, "O|p", &ts, &macro)) return nullptr;
    KvDateTime_CAPI *capi = api();
    if (!capi) return nullptr;
    // The record entry takes the class and a tuple of arguments, like a class method call, so the
    // timestamp is wrapped in a one-element tuple.
    KvObject *tsargs = KvTuple_Pack(1, ts);
    if (!tsargs) return nullptr;
    KvObject *rv = capi->DateFromStamp(reinterpret_cast<KvObject *>(capi->DateType), tsargs);
    // The tuple is released whether or not the call succeeded; rv is returned afterwards even when
    // it is null.
    Kv_DECREF(tsargs);
    return rv;
}

KvObject *get_datetime_fromdateandtime(KvObject *, KvObject *args) noexcept {
    int macro, year, month, day, hour, minute, second, usecond;
    if (!KvArg_ParseTuple(args, "piiiiiii", &macro, &year, &month, &day, &hour, &minute, &second, &usecond))
        return nullptr;
    KvDateTime_CAPI *capi = api();
    // The zone argument is None, so the result carries no time zone.
    return capi ? capi->DateTimeMaker(year, month, day, hour, minute, second, usecond, Kv_None,
                                      capi->DateTimeType)
                : nullptr;
}

KvObject *get_datetime_fromdateandtimeandfold(KvObject *, KvObject *args) noexcept {
    int macro, year, month, day, hour, minute, second, usecond, fold;
    // The format needs one letter for each variable: "p" for the flag and eight "i" for the
    // numbers from year to fold. A mismatch would make the parser write through wrong pointers.
    if (!KvArg_ParseTuple(args, "piiiiiiii", &macro, &year, &month, &day, &hour, &minute, &second, &usecond,
                          &fold))
        return nullptr;
    KvDateTime_CAPI *capi = api();
    return capi ? capi->DateTimeFoldMaker(year, month, day, hour, minute, second, usecond, Kv_None, fold,
                                          capi->DateTimeType)
                : nullptr;
}

// The zone must be passed even when it is not wanted, because it comes before the optional flags.
KvObject *get_datetime_fromtimestamp(KvObject *, KvObject *args) noexcept {
    KvObject *ts, *tzinfo;
    int usetz = 0, macro = 0;
    if (!KvArg_ParseTuple(args, "OO|pp", &ts, &tzinfo, &usetz, &macro)) return nullptr;
    KvDateTime_CAPI *capi = api();
    if (!capi) return nullptr;
    // Without usetz the zone is left out of the tuple altogether, which differs from passing None
    // as a second element.
    KvObject *tsargs = usetz ? KvTuple_Pack(2, ts, tzinfo) : KvTuple_Pack(1, ts);
    if (!tsargs) return nullptr;
    KvObject *rv = capi->DateTimeFromStamp(reinterpret_cast<KvObject *>(capi->DateTimeType), tsargs, nullptr);
    Kv_DECREF(tsargs);
    return rv;
}

KvObject *get_delta_fromdsu(KvObject *, KvObject *args) noexcept {
    int macro, days, seconds, useconds;
    if (!KvArg_ParseTuple(args, "piii", &macro, &days, &seconds, &useconds)) return nullptr;
    KvDateTime_CAPI *capi = api();
    // The three amounts are passed on as parsed and may be negative, as make_timezones_capi()
    // shows with its own call to the same maker.
    return capi ? capi->DeltaMaker(days, seconds, useconds, 1, capi->DeltaType) : nullptr;
}

KvObject *get_time_fromtime(KvObject *, KvObject *args) noexcept {
    int macro, hour, minute, second, usecond;
    if (!KvArg_ParseTuple(args, "piiii", &macro, &hour, &minute, &second, &usecond)) return nullptr;
    KvDateTime_CAPI *capi = api();
    return capi ? capi->TimeMaker(hour, minute, second, usecond, Kv_None, capi->TimeType) : nullptr;
}

// Differs from get_time_fromtime() in the extra fold value and in using the record's fold-aware
// entry.
KvObject *get_time_fromtimeandfold(KvObject *, KvObject *args) noexcept {
    int macro, hour, minute, second, usecond, fold;
    if (!KvArg_ParseTuple(args, "piiiii", &macro, &hour, &minute, &second, &usecond, &fold)) return nullptr;
    KvDateTime_CAPI *capi = api();
    return capi ? capi->TimeFoldMaker(hour, minute, second, usecond, Kv_None, fold, capi->TimeType) : nullptr;
}

KvObject *get_timezone_utc_capi(KvObject *, KvObject *args) noexcept {
    int macro = 0;
    if (!KvArg_ParseTuple(args, "|p", &macro)) return nullptr;
    KvDateTime_CAPI *capi = api();
    if (!capi) return nullptr;
    // The record keeps its own reference to this zone, so the caller must be given a new one.
    return Kv_NewRef(capi->UtcTimeZone);
}

/// Three zones of one offset: (offset, first name), (offset, second name), (offset, third).
KvObject *threeZones(KvDateTime_CAPI *capi, KvObject *offset, KvObject *n1, KvObject *n2,
                     KvObject *n3) noexcept {
    // A null name is allowed and goes straight to the maker. The offset and names stay owned by
    // the caller, which releases them afterwards.
    KvObject *zones[3] = {capi->TimeZoneMaker(offset, n1), capi->TimeZoneMaker(offset, n2),
                          capi->TimeZoneMaker(offset, n3)};
    KvObject *rv = nullptr;
    if (zones[0] && zones[1] && zones[2]) rv = KvTuple_New(3);
    if (!rv) {
        // Some zones may be null while others were created, hence the null-tolerant release. This
        // path also covers a failed tuple allocation, when all three zones exist.
        for (KvObject *z : zones) Kv_XDECREF(z);
        return nullptr;
    }
    // The tuple takes over the three references, so they must not be released after this loop.
    for (int i = 0; i < 3; i++) KvTuple_SET_ITEM(rv, i, zones[i]);
    return rv;
}

KvObject *make_timezones_capi(KvObject *, KvObject *) noexcept {
    KvDateTime_CAPI *capi = api();
    if (!capi) return nullptr;
    // The offset is -18000 seconds, which is -18000 / 3600 = -5 hours. The first two zones get the
    // name and the third gets none.
    KvObject *offset = capi->DeltaMaker(0, -18000, 0, 1, capi->DeltaType);
    KvObject *name = KvUnicode_FromString("EST");
    // If either object could not be made, no zone is attempted; the releases below accept null, so
    // one exit serves both outcomes.
    KvObject *rv = (offset && name) ? threeZones(capi, offset, name, name, nullptr) : nullptr;
    Kv_XDECREF(offset);
    Kv_XDECREF(name);
    return rv;
}

// The mirror case of make_timezones_capi(): a zero offset, with the first two zones unnamed and
// the third given the empty text constant as its name.
KvObject *get_timezones_offset_zero(KvObject *, KvObject *) noexcept {
    KvDateTime_CAPI *capi = api();
    if (!capi) return nullptr;
    KvObject *offset = capi->DeltaMaker(0, 0, 0, 1, capi->DeltaType);
    KvObject *name = Kv_GetConstant(Kv_CONSTANT_TEXT_EMPTY);
    KvObject *rv = (offset && name) ? threeZones(capi, offset, nullptr, nullptr, name) : nullptr;
    Kv_XDECREF(offset);
    Kv_XDECREF(name);
    return rv;
}

KvObject *test_datetime_capi(KvObject *, KvObject *) noexcept {
    // Calls the import step directly instead of api(), which would return early on a set pointer
    // and skip the check of the count.
    if (importDateTimeApi() < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Both modules use this table, so a changed entry shows up in each. The null entry ends it.
KvMethodEntry datetimeMethods[] = {
    {"KvDateTime_DATE_GET", KV_CFUNC(datetime_date_get), METH_ONEARG, nullptr},
    {"KvDateTime_DELTA_GET", KV_CFUNC(datetime_delta_get), METH_ONEARG, nullptr},
    {"KvDateTime_GET", KV_CFUNC(datetime_get), METH_ONEARG, nullptr},
    {"KvDateTime_TIME_GET", KV_CFUNC(datetime_time_get), METH_ONEARG, nullptr},
    {"datetime_check_date", KV_CFUNC(datetime_check_date), METH_ARGTUPLE, nullptr},
    {"datetime_check_datetime", KV_CFUNC(datetime_check_datetime), METH_ARGTUPLE, nullptr},
    {"datetime_check_delta", KV_CFUNC(datetime_check_delta), METH_ARGTUPLE, nullptr},
    {"datetime_check_time", KV_CFUNC(datetime_check_time), METH_ARGTUPLE, nullptr},
    {"datetime_check_tzinfo", KV_CFUNC(datetime_check_tzinfo), METH_ARGTUPLE, nullptr},
    {"get_date_fromdate", KV_CFUNC(get_date_fromdate), METH_ARGTUPLE, nullptr},
    {"get_date_fromtimestamp", KV_CFUNC(get_date_fromtimestamp), METH_ARGTUPLE, nullptr},
    {"get_datetime_fromdateandtime", KV_CFUNC(get_datetime_fromdateandtime), METH_ARGTUPLE, nullptr},
    {"get_datetime_fromdateandtimeandfold", KV_CFUNC(get_datetime_fromdateandtimeandfold), METH_ARGTUPLE,
     nullptr},
    {"get_datetime_fromtimestamp", KV_CFUNC(get_datetime_fromtimestamp), METH_ARGTUPLE, nullptr},
    {"get_delta_fromdsu", KV_CFUNC(get_delta_fromdsu), METH_ARGTUPLE, nullptr},
    {"get_time_fromtime", KV_CFUNC(get_time_fromtime), METH_ARGTUPLE, nullptr},
    {"get_time_fromtimeandfold", KV_CFUNC(get_time_fromtimeandfold), METH_ARGTUPLE, nullptr},
    {"get_timezone_utc_capi", KV_CFUNC(get_timezone_utc_capi), METH_ARGTUPLE, nullptr},
    {"get_timezones_offset_zero", KV_CFUNC(get_timezones_offset_zero), METH_ZEROARGS, nullptr},
    {"make_timezones_capi", KV_CFUNC(make_timezones_capi), METH_ZEROARGS, nullptr},
    {"test_datetime_capi", KV_CFUNC(test_datetime_capi), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the second module is executed, so its import fails if the capsule cannot be loaded.
int datetimeModuleExec(KvObject *) noexcept { return importDateTimeApi(); }

// Declares that the module may be loaded in several interpreters, including ones with their own
// lock. The zero entry ends the list.
KvSlotEntry datetimeModuleSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(datetimeModuleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef datetimeModuleDef = {KvModuleDef_HEAD_INIT, "_apiprobe_datetime", nullptr, 0, datetimeMethods,
                                 datetimeModuleSlots, nullptr, nullptr, nullptr};

}  // namespace

// Adds the functions without importing the capsule; the probes do that on first use through api().
int apiprobe_init_datetime(KvObject *m) noexcept { return KvModule_AddFunctions(m, datetimeMethods); }

// Must keep C linkage, default visibility and this exact name, because the import system finds the
// function by the module's name. It hands back the definition, and the exec slot runs later.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__apiprobe_datetime(void) noexcept {
    return KvModuleDef_Init(&datetimeModuleDef);
}

// tests/capi/datetime_test.cpp: the date-time capsule as other native modules use it, the
// record layout they read, and the module's registration in the interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "internal/datetime.h"
#include "kavrel_fixture.h"

namespace {

// The repr of a new reference (released here), or "Type: message" of the error.
std::string take(KvObject *o) {
    // A null result is turned into the text of its error, so one table can list successes and
    // failures side by side.
    if (o == nullptr) return kvtest::pendingMessage();
    std::string s = kvtest::repr(o);
    Kv_DECREF(o);
    return s;
}

// SetUp imports the module, reads its capsule and leaves the table pointer in api for the tests.
// module_ is an owned reference, released in TearDown, while api is a plain pointer that nobody
// frees. Objects a test gets from the makers are its own to release, either directly or by handing
// them to take.
class DateTimeCapi : public kvtest::KavrelCode {
protected:
    void SetUp() override {
        KavrelCode::SetUp();
        module_ = KvImport_ImportModule("_datetime");
        ASSERT_NE(module_, nullptr) << kvtest::pendingMessage();
        KvObject *capsule = KvObject_GetAttrString(module_, "datetime_CAPI");
        ASSERT_NE(capsule, nullptr) << kvtest::pendingMessage();
        api = static_cast<KvDateTime_CAPI *>(KvCapsule_GetPointer(capsule, KvDateTime_CAPSULE_NAME));
        // Dropping the capsule leaves api usable, because it points to the static
        // _KvDateTime_CAPITable and not to memory owned by the capsule.
        Kv_DECREF(capsule);
        ASSERT_NE(api, nullptr) << kvtest::pendingMessage();
    }
    void TearDown() override {
        // TearDown also runs when an assertion has stopped SetUp early, so module_ may still be
        // null here. The release comes before the base class teardown, the reverse of the order in
        // SetUp.
        Kv_XDECREF(module_);
        KavrelCode::TearDown();
    }
    KvDateTime_CAPI *api = nullptr;
    KvObject *module_ = nullptr;
};

TEST_F(DateTimeCapi, CapsuleIsTheOneStaticTable) {
    // These checks compare addresses, so an equal copy of the table, or a second UTC object, would
    // fail them.
    EXPECT_EQ(api, &_KvDateTime_CAPITable);
    EXPECT_EQ(api->DateType, &KvDateTime_DateType);
    EXPECT_EQ(api->DateTimeType->tp_base, api->DateType);
    EXPECT_EQ(api->UtcTimeZone, _KvDateTime_Utc());
    KvObject *utc = KvObject_GetAttrString(module_, "UTC");
    EXPECT_EQ(utc, api->UtcTimeZone);
    Kv_XDECREF(utc);
}

TEST_F(DateTimeCapi, MakersCheckAndNormalise) {
    KvTypeObject *delta = api->DeltaType;
    KvObject *tz = api->UtcTimeZone;
    // Each row holds a call to run later and the repr or error it must give. The delta rows show
    // the carrying: 90000 seconds become 1 day and 3600 seconds, and -1 microsecond borrows a
    // whole day. In the last row 2147483647 microseconds add 2147 seconds, and the resulting
    // 2147485794 seconds are 24855 days and 13794 seconds. The day limit applies after the carry,
    // so 999999999 days plus 86400 seconds overflows.
    struct Row {
        std::function<KvObject *()> make;
        const char *want;
    } rows[] = {
        {[&] { return api->DateMaker(2020, 1, 2, api->DateType); }, "datetime.date(2020, 1, 2)"},
        {[&] { return api->DateMaker(2021, 2, 29, api->DateType); },
         "ValueError: day 29 must be in range 1..28 for month 2 in year 2021"},
        {[&] { return api->DateMaker(10000, 1, 1, api->DateType); }, "ValueError: year must be in 1..9999, not 10000"},
        {[&] { return api->DateMaker(2020, 0, 1, api->DateType); }, "ValueError: month must be in 1..12, not 0"},
        {[&] { return api->DateTimeMaker(2020, 1, 2, 3, 4, 5, 6, tz, api->DateTimeType); },
         "datetime.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)"},
        {[&] { return api->DateTimeFoldMaker(2020, 1, 2, 3, 4, 0, 0, Kv_None, 1, api->DateTimeType); },
         "datetime.datetime(2020, 1, 2, 3, 4, fold=1)"},
        {[&] { return api->DateTimeMaker(2020, 1, 2, 3, 60, 0, 0, Kv_None, api->DateTimeType); },
         "ValueError: minute must be in 0..59, not 60"},
        {[&] { return api->TimeMaker(23, 59, 59, 999999, Kv_None, api->TimeType); },
         "datetime.time(23, 59, 59, 999999)"},
        {[&] { return api->TimeFoldMaker(1, 2, 3, 0, Kv_None, 2, api->TimeType); },
         "ValueError: fold must be either 0 or 1, not 2"},
        {[&] { return api->TimeMaker(-1, 0, 0, 0, Kv_None, api->TimeType); },
         "ValueError: hour must be in 0..23, not -1"},
        {[&] { return api->TimeMaker(0, 0, 0, 0, Kv_True, api->TimeType); },
         "TypeError: tzinfo argument must be None or of a tzinfo subclass, not type 'bool'"},
        {[&] { return api->DeltaMaker(0, 90000, 0, 1, delta); },
         "datetime.timedelta(days=1, seconds=3600)"},
        {[&] { return api->DeltaMaker(0, 0, -1, 1, delta); },
         "datetime.timedelta(days=-1, seconds=86399, microseconds=999999)"},
        {[&] { return api->DeltaMaker(999999999, 86400, 0, 1, delta); },
         "OverflowError: days=1000000000; must have magnitude <= 999999999"},
        {[&] { return api->DeltaMaker(-999999999, 0, -1, 1, delta); },
         "OverflowError: days=-1000000000; must have magnitude <= 999999999"},
        {[&] { return api->DeltaMaker(0, 0x7fffffff, 0x7fffffff, 1, delta); },
         "datetime.timedelta(days=24855, seconds=13794, microseconds=483647)"},
    };
    for (const Row &r : rows) EXPECT_EQ(take(r.make()), r.want);
}

TEST_F(DateTimeCapi, SingletonsAndTimeZones) {
    // The calls that pass 0 as the fourth argument give fields already in range, unlike the table
    // rows above, which pass 1 and rely on carrying.
    KvObject *zero = api->DeltaMaker(0, 0, 0, 0, api->DeltaType);
    EXPECT_EQ(zero, _KvDateTime_ZeroDelta());
    KvObject *utc = api->TimeZoneMaker(zero, nullptr);
    EXPECT_EQ(utc, api->UtcTimeZone);
    Kv_XDECREF(utc);
    KvObject *zname = KvUnicode_FromString("Z");
    // A zero offset alone gives the shared UTC object, but with a name the zone must keep that
    // name, as the repr shows.
    EXPECT_EQ(take(api->TimeZoneMaker(zero, zname)), "datetime.timezone(datetime.timedelta(0), 'Z')");
    Kv_XDECREF(zname);
    Kv_XDECREF(zero);

    // The bounds are exclusive, so exactly one day is refused in both directions.
    KvObject *day = api->DeltaMaker(1, 0, 0, 0, api->DeltaType);
    EXPECT_EQ(take(api->TimeZoneMaker(day, nullptr)),
              "ValueError: offset must be a timedelta strictly between -timedelta(hours=24) and "
              "timedelta(hours=24), not datetime.timedelta(days=1)");
    Kv_XDECREF(day);
    KvObject *minusDay = api->DeltaMaker(-1, 0, 0, 0, api->DeltaType);
    EXPECT_EQ(take(api->TimeZoneMaker(minusDay, nullptr)).substr(0, 11), "ValueError:");
    Kv_XDECREF(minusDay);
    // This is -1 day plus 86399.999999 seconds, that is, one microsecond below zero. Its days
    // field equals that of the refused minusDay, so the range check has to weigh the whole offset
    // and not the days alone.
    KvObject *minusOne = api->DeltaMaker(-1, 86399, 999999, 0, api->DeltaType);
    KvObject *tz = api->TimeZoneMaker(minusOne, nullptr);
    ASSERT_NE(tz, nullptr) << kvtest::pendingMessage();
    KvObject *text = KvObject_Str(tz);
    EXPECT_STREQ(KvUnicode_AsUTF8(text), "UTC-00:00:00.000001");
    Kv_XDECREF(text);
    Kv_DECREF(tz);
    Kv_XDECREF(minusOne);
}

TEST_F(DateTimeCapi, PackedLayoutIsBigEndian) {
    KvObject *date = api->DateMaker(2020, 1, 2, api->DateType);
    ASSERT_NE(date, nullptr);
    // The year takes two bytes, high byte first: 2020 is 0x07E4. Month and day take one byte each.
    const unsigned char wantDate[] = {0x07, 0xE4, 0x01, 0x02};
    EXPECT_EQ(std::memcmp(reinterpret_cast<KvDateObj *>(date)->packed, wantDate, 4), 0);
    EXPECT_EQ(reinterpret_cast<KvDateObj *>(date)->cached_hash, -1);
    Kv_DECREF(date);

    KvObject *dt = api->DateTimeMaker(9999, 12, 31, 23, 59, 59, 999999, api->UtcTimeZone, api->DateTimeType);
    ASSERT_NE(dt, nullptr);
    auto *rec = reinterpret_cast<KvDateTimeObj *>(dt);
    // Ten bytes: 9999 is 0x270F, then month, day, hour, minute and second take one byte each, and
    // 999999 is 0x0F423F in three bytes. Native modules read these positions directly, so a change
    // of order or width breaks them.
    const unsigned char wantDt[] = {0x27, 0x0F, 0x0C, 0x1F, 23, 59, 59, 0x0F, 0x42, 0x3F};
    EXPECT_EQ(std::memcmp(rec->packed, wantDt, 10), 0);
    EXPECT_EQ(rec->tzinfo_flag, 1);
    EXPECT_EQ(rec->tzinfo, api->UtcTimeZone);
    Kv_DECREF(dt);

    // A delta is held in three separate integers instead of packed bytes. Only days carries the
    // sign; -1 microsecond is stored as -1, 86399 and 999999.
    KvObject *delta = api->DeltaMaker(0, 0, -1, 1, api->DeltaType);
    ASSERT_NE(delta, nullptr);
    auto *d = reinterpret_cast<KvDeltaObj *>(delta);
    EXPECT_EQ(d->days, -1);
    EXPECT_EQ(d->seconds, 86399);
    EXPECT_EQ(d->microseconds, 999999);
    Kv_DECREF(delta);
}

TEST_F(DateTimeCapi, ClassAttributesAndRegistry) {
    // The first row also binds the name d that the later rows use, so it must stay first. The
    // smallest zone offset, -1 day plus 60 seconds, is -23:59, the mirror of the largest.
    static const Case cases[] = {
        {"import _datetime as d\nd.timezone.min", "datetime.timezone(datetime.timedelta(days=-1, seconds=60))"},
        {"str(d.timezone.max)", "'UTC+23:59'"},
        {"d.timedelta.max.days", "999999999"},
        {"d.datetime.min", "datetime.datetime(1, 1, 1, 0, 0)"},
        {"d.date.resolution", "datetime.timedelta(days=1)"},
        {"d.timezone.utc is d.UTC", "True"},
        {"(d.MINYEAR, d.MAXYEAR)", "(1, 9999)"},
    };
    runTable(cases);
    KvObject *dict = KvInterpreterState_GetDict(_KvInterpreterState_GET());
    ASSERT_NE(dict, nullptr);
    KvObject *ref = nullptr;
    // The registry entry is a weak reference to the module, not the module itself. The lookup and
    // KvWeakref_GetRef each hand out a reference, and both are released below.
    ASSERT_EQ(KvDict_GetItemStringRef(dict, "cached_datetime_module", &ref), 1);
    KvObject *target = nullptr;
    EXPECT_EQ(KvWeakref_GetRef(ref, &target), 1);
    EXPECT_EQ(target, module_);
    Kv_XDECREF(target);
    Kv_DECREF(ref);
}

// Runs last: it leaves the registry empty, as clearing the newest module must.
TEST_F(DateTimeCapi, SecondModuleSharesConstantsAndTakesOverRegistry) {
    // The second module is built from the definition of the first, with a spec that carries
    // nothing but a name.
    KvModuleDef *def = KvModule_GetDef(module_);
    ASSERT_NE(def, nullptr);
    KvObject *kw = Kv_BuildValue("{s:s}", "name", "_datetime");
    ASSERT_NE(kw, nullptr);
    KvObject *spec = _KvNamespace_New(kw);
    Kv_DECREF(kw);
    ASSERT_NE(spec, nullptr) << kvtest::pendingMessage();
    KvObject *second = KvModule_FromDefAndSpec(def, spec);
    Kv_DECREF(spec);
    ASSERT_NE(second, nullptr) << kvtest::pendingMessage();
    // Creating the module object is not enough: its state is filled by this execution step, and
    // the checks below read that state and the registry.
    ASSERT_EQ(KvModule_ExecDef(second, def), 0) << kvtest::pendingMessage();

    // Field order of the state: the IsoCalendarDate type first, the epoch ninth.
    auto *first = static_cast<KvObject **>(KvModule_GetState(module_));
    auto *next = static_cast<KvObject **>(KvModule_GetState(second));
    ASSERT_NE(first[8], nullptr);
    // The epoch is one object shared by both modules, while the first slot, a type, is made anew
    // for each.
    EXPECT_EQ(first[8], next[8]);
    EXPECT_NE(first[0], next[0]);
    EXPECT_EQ(kvtest::repr(next[8]), "datetime.datetime(1970, 1, 1, 0, 0, tzinfo=datetime.timezone.utc)");

    KvObject *dict = KvInterpreterState_GetDict(_KvInterpreterState_GET());
    KvObject *ref = nullptr, *target = nullptr;
    ASSERT_EQ(KvDict_GetItemStringRef(dict, "cached_datetime_module", &ref), 1);
    EXPECT_EQ(KvWeakref_GetRef(ref, &target), 1);
    EXPECT_EQ(target, second);
    Kv_XDECREF(target);
    Kv_DECREF(ref);

    // The clear function is called directly while second is still referenced, so the change in the
    // registry comes from clearing and not from the module's destruction. The key stays present
    // with None as its value, which is why the lookup still returns 1, and the first module is not
    // put back.
    EXPECT_EQ(def->m_clear(second), 0);
    ASSERT_EQ(KvDict_GetItemStringRef(dict, "cached_datetime_module", &ref), 1);
    EXPECT_EQ(ref, Kv_None);
    Kv_DECREF(ref);
    Kv_DECREF(second);
}

// The two time-stamp entries, bound the way other modules bind the capsule (through the
// language-level datetime module), give what the class methods give.
TEST_F(DateTimeCapi, TimeStampEntriesMatchTheClassMethods) {
    auto *table = static_cast<KvDateTime_CAPI *>(KvCapsule_Import(KvDateTime_CAPSULE_NAME, 0));
    ASSERT_EQ(table, api) << kvtest::pendingMessage();
    // The later eval calls need the name datetime, which this import binds.
    ASSERT_EQ(run("import datetime\nNone"), "None");

    // The fraction .25 is exact in binary, so it gives 250000 microseconds without rounding.
    // Without a zone the result is in local time and depends on the machine, so the expected text
    // is computed by the class method instead of written out.
    KvObject *args = Kv_BuildValue("(d)", 1000000.25);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(take(table->DateTimeFromStamp(reinterpret_cast<KvObject *>(table->DateTimeType), args, nullptr)),
              eval("datetime.datetime.fromtimestamp(1000000.25)"));
    EXPECT_EQ(take(table->DateFromStamp(reinterpret_cast<KvObject *>(table->DateType), args)),
              eval("datetime.date.fromtimestamp(1000000.25)"));
    // With UTC the answer is fixed and can be written out: 1000000 seconds are 11 days and 49600
    // seconds, which is 12 January at 13:46:40.
    KvObject *kwargs = Kv_BuildValue("{s:O}", "tz", table->UtcTimeZone);
    ASSERT_NE(kwargs, nullptr);
    EXPECT_EQ(take(table->DateTimeFromStamp(reinterpret_cast<KvObject *>(table->DateTimeType), args, kwargs)),
              "datetime.datetime(1970, 1, 12, 13, 46, 40, 250000, tzinfo=datetime.timezone.utc)");
    Kv_DECREF(kwargs);
    Kv_DECREF(args);

    // The argument errors of the class methods.
    KvObject *none = KvTuple_New(0);
    // The entries take an argument tuple as a method would, so a wrong count is found at run time
    // and reported in the class method's words.
    EXPECT_EQ(take(table->DateFromStamp(reinterpret_cast<KvObject *>(table->DateType), none)),
              "TypeError: fromtimestamp expected 1 argument, got 0");
    Kv_DECREF(none);
    KvObject *nan = Kv_BuildValue("(d)", std::nan(""));
    EXPECT_EQ(take(table->DateTimeFromStamp(reinterpret_cast<KvObject *>(table->DateTimeType), nan, nullptr)),
              "ValueError: Invalid value NaN (not a number)");
    Kv_DECREF(nan);
}

}  // namespace

// Modules/_apiprobe/time.cpp: the clock area of _apiprobe. The raw clocks set no exception, so
// they run with the interpreter lock released and a failure is reported here.
#include "apiprobe.h"

namespace {

// The argument must be an int object: the check comes first, so a float or str gets a TypeError
// naming its type.
KvObject *time_as_seconds_double(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    if (!KvArg_ParseTuple(args, "O", &obj)) return nullptr;
    if (!KvLong_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "expect int, got %T", obj);
        return nullptr;
    }
    long long ns = KvLong_AsLongLong(obj);
    // -1 is both a legal value and the error marker, so the pending exception decides. A real -1
    // goes on to be converted, while an int too large for long long returns null here.
    if (ns == -1 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(KvTime_AsSecondsDouble(ns));
}

// Used for the clocks that report their own failure: a negative rc returns null without setting an
// exception here, so the clock must have set one. The asserts hold it to t == 0 on failure and to
// exactly 0 on success.
KvObject *readClock(int (*clock)(KvTime_t *)) noexcept {
    KvTime_t t;
    int rc = clock(&t);
    if (rc < 0) {
        KV_APIPROBE_ASSERT(t == 0);
        return nullptr;
    }
    KV_APIPROBE_ASSERT(rc == 0);
    return KvFloat_FromDouble(KvTime_AsSecondsDouble(t));
}

KvObject *readRawClock(int (*clock)(KvTime_t *), const char *failure) noexcept {
    KvTime_t t;
    KvThreadState *saved = KvEval_SaveThread();
    int rc = clock(&t);
    // The interpreter lock must be back before either outcome, since setting the exception and
    // creating the float both need it. Between save and restore only the local t is touched.
    KvEval_RestoreThread(saved);
    if (rc < 0) {
        KvErr_SetString(KvExc_RuntimeError, failure);
        return nullptr;
    }
    return KvFloat_FromDouble(KvTime_AsSecondsDouble(t));
}

KvObject *time_monotonic(KvObject *, KvObject *) noexcept { return readClock(KvTime_Monotonic); }
KvObject *time_perf_counter(KvObject *, KvObject *) noexcept { return readClock(KvTime_PerfCounter); }
KvObject *time_time(KvObject *, KvObject *) noexcept { return readClock(KvTime_Time); }
KvObject *time_monotonic_raw(KvObject *, KvObject *) noexcept {
    return readRawClock(KvTime_MonotonicRaw, "KvTime_MonotonicRaw() failed");
}
KvObject *time_perf_counter_raw(KvObject *, KvObject *) noexcept {
    return readRawClock(KvTime_PerfCounterRaw, "KvTime_PerfCounterRaw() failed");
}
KvObject *time_time_raw(KvObject *, KvObject *) noexcept {
    return readRawClock(KvTime_TimeRaw, "KvTime_TimeRaw() failed");
}

KvMethodEntry timeMethods[] = {
    {"KvTime_AsSecondsDouble", KV_CFUNC(time_as_seconds_double), METH_ARGTUPLE, nullptr},
    {"KvTime_Monotonic", KV_CFUNC(time_monotonic), METH_ZEROARGS, nullptr},
    {"KvTime_MonotonicRaw", KV_CFUNC(time_monotonic_raw), METH_ZEROARGS, nullptr},
    {"KvTime_PerfCounter", KV_CFUNC(time_perf_counter), METH_ZEROARGS, nullptr},
    {"KvTime_PerfCounterRaw", KV_CFUNC(time_perf_counter_raw), METH_ZEROARGS, nullptr},
    {"KvTime_Time", KV_CFUNC(time_time), METH_ZEROARGS, nullptr},
    {"KvTime_TimeRaw", KV_CFUNC(time_time_raw), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_time(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, timeMethods) < 0) return -1;
    KvObject *minValue = KvLong_FromInt64(KvTime_MIN);
    if (!minValue) return -1;
    // KvModule_AddObject takes over the reference only on success, so the failure path has to
    // release it.
    if (KvModule_AddObject(m, "KvTime_MIN", minValue) < 0) {
        Kv_DECREF(minValue);
        return -1;
    }
    KvObject *maxValue = KvLong_FromInt64(KvTime_MAX);
    if (!maxValue) return -1;
    if (KvModule_AddObject(m, "KvTime_MAX", maxValue) < 0) {
        Kv_DECREF(maxValue);
        return -1;
    }
    return 0;
}

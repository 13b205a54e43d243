// Modules/_internalprobe/time.cpp: the internal time conversions with each rounding mode.
#include "internalprobe.h"

#include "internal/kvtime.h"

namespace {

// The four rounding modes; the test is unsigned, so a negative mode is refused too.
bool checkRounding(int round) noexcept {
    if (static_cast<unsigned int>(round) > 3u) {
        KvErr_SetString(KvExc_ValueError, "invalid rounding");
        return false;
    }
    return true;
}

bool nanoseconds(KvObject *obj, KvTime_t *ns) noexcept {
    int64_t v = 0;
    if (KvLong_AsInt64(obj, &v) < 0) return false;
    *ns = v;
    return true;
}

/// The (value, rounding mode) pair every conversion here takes; false with an exception set.
bool valueAndRounding(KvObject *args, KvObject **obj, KvTime_round_t *round) noexcept {
    int mode = 0;
    if (!KvArg_ParseTuple(args, "Oi", obj, &mode) || !checkRounding(mode)) return false;
    *round = static_cast<KvTime_round_t>(mode);
    return true;
}

/// The same pair with the value as nanoseconds. Some conversions read the value before they
/// look at the mode, and so report a bad value first.
bool nanosecondsAndRounding(KvObject *args, KvTime_t *ns, KvTime_round_t *round, bool valueFirst) noexcept {
    KvObject *obj = nullptr;
    int mode = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &mode)) return false;
    if (valueFirst ? !nanoseconds(obj, ns) || !checkRounding(mode) : !checkRounding(mode) || !nanoseconds(obj, ns))
        return false;
    *round = static_cast<KvTime_round_t>(mode);
    return true;
}

KvObject *fromSeconds(KvObject *, KvObject *args) noexcept {
    int seconds = 0;
    if (!KvArg_ParseTuple(args, "i", &seconds)) return nullptr;
    return KvLong_FromInt64(_KvTime_FromSeconds(seconds));
}

KvObject *fromSecondsObject(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    KvTime_round_t round;
    if (!valueAndRounding(args, &obj, &round)) return nullptr;
    KvTime_t t = 0;
    if (_KvTime_FromSecondsObject(&t, obj, round) < 0) return nullptr;
    return KvLong_FromInt64(t);
}

KvObject *timevalPair(const KvTimeval &tv) noexcept {
    return Kv_BuildValue("Nl", KvLong_FromInt64(tv.tv_sec), static_cast<Kv_long>(tv.tv_usec));
}

KvObject *asTimeval(KvObject *, KvObject *args) noexcept {
    KvTime_t ns = 0;
    KvTime_round_t round;
    if (!nanosecondsAndRounding(args, &ns, &round, false)) return nullptr;
    KvTimeval tv{};
    if (_KvTime_AsTimeval(ns, &tv, round) < 0) return nullptr;
    return timevalPair(tv);
}

KvObject *asTimevalClamp(KvObject *, KvObject *args) noexcept {
    KvTime_t ns = 0;
    KvTime_round_t round;
    if (!nanosecondsAndRounding(args, &ns, &round, false)) return nullptr;
    KvTimeval tv{};
    _KvTime_AsTimeval_clamp(ns, &tv, round);
    return timevalPair(tv);
}

// The millisecond and microsecond conversions, which convert the value before they look at
// the rounding.
template <int64_t (*Convert)(KvTime_t, KvTime_round_t)>
KvObject *asUnits(KvObject *, KvObject *args) noexcept {
    KvTime_t ns = 0;
    KvTime_round_t round;
    if (!nanosecondsAndRounding(args, &ns, &round, true)) return nullptr;
    return KvLong_FromInt64(Convert(ns, round));
}

KvObject *objectToTimeT(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    KvTime_round_t round;
    if (!valueAndRounding(args, &obj, &round)) return nullptr;
    int64_t sec = 0;
    if (_KvTime_ObjectToTime_t(obj, &sec, round) == -1) return nullptr;
    return _KvLong_FromTime_t(sec);
}

// The seconds and a fraction (microseconds or nanoseconds) of a value.
template <int (*Convert)(KvObject *, int64_t *, int32_t *, KvTime_round_t)>
KvObject *objectToPair(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    KvTime_round_t round;
    if (!valueAndRounding(args, &obj, &round)) return nullptr;
    int64_t sec = 0;
    int32_t fraction = 0;
    if (Convert(obj, &sec, &fraction, round) == -1) return nullptr;
    return Kv_BuildValue("Nl", _KvLong_FromTime_t(sec), static_cast<Kv_long>(fraction));
}

KvMethodEntry methods[] = {
    {"_KvTime_AsMicroseconds", KV_CFUNC(asUnits<_KvTime_AsMicroseconds>), METH_ARGTUPLE, nullptr},
    {"_KvTime_AsMilliseconds", KV_CFUNC(asUnits<_KvTime_AsMilliseconds>), METH_ARGTUPLE, nullptr},
    {"_KvTime_AsTimeval", KV_CFUNC(asTimeval), METH_ARGTUPLE, nullptr},
    {"_KvTime_AsTimeval_clamp", KV_CFUNC(asTimevalClamp), METH_ARGTUPLE, nullptr},
    {"_KvTime_FromSeconds", KV_CFUNC(fromSeconds), METH_ARGTUPLE, nullptr},
    {"_KvTime_FromSecondsObject", KV_CFUNC(fromSecondsObject), METH_ARGTUPLE, nullptr},
    {"_KvTime_ObjectToTime_t", KV_CFUNC(objectToTimeT), METH_ARGTUPLE, nullptr},
    {"_KvTime_ObjectToTimespec", KV_CFUNC(objectToPair<_KvTime_ObjectToTimespec>), METH_ARGTUPLE, nullptr},
    {"_KvTime_ObjectToTimeval", KV_CFUNC(objectToPair<_KvTime_ObjectToTimeval>), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_time(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }

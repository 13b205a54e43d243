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

KvObject *fromSeconds(KvObject *, KvObject *args) noexcept {
    int seconds = 0;
    if (!KvArg_ParseTuple(args, "i", &seconds)) return nullptr;
    return KvLong_FromInt64(_KvTime_FromSeconds(seconds));
}

KvObject *fromSecondsObject(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !checkRounding(round)) return nullptr;
    KvTime_t t = 0;
    if (_KvTime_FromSecondsObject(&t, obj, static_cast<KvTime_round_t>(round)) < 0) return nullptr;
    return KvLong_FromInt64(t);
}

KvObject *timevalPair(const KvTimeval &tv) noexcept {
    return Kv_BuildValue("Nl", KvLong_FromInt64(tv.tv_sec), static_cast<Kv_long>(tv.tv_usec));
}

KvObject *asTimeval(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    KvTime_t ns = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !checkRounding(round) || !nanoseconds(obj, &ns))
        return nullptr;
    KvTimeval tv{};
    if (_KvTime_AsTimeval(ns, &tv, static_cast<KvTime_round_t>(round)) < 0) return nullptr;
    return timevalPair(tv);
}

KvObject *asTimevalClamp(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    KvTime_t ns = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !checkRounding(round) || !nanoseconds(obj, &ns))
        return nullptr;
    KvTimeval tv{};
    _KvTime_AsTimeval_clamp(ns, &tv, static_cast<KvTime_round_t>(round));
    return timevalPair(tv);
}

// These two convert the value before they look at the rounding.
KvObject *asMilliseconds(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    KvTime_t ns = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !nanoseconds(obj, &ns) || !checkRounding(round))
        return nullptr;
    return KvLong_FromInt64(_KvTime_AsMilliseconds(ns, static_cast<KvTime_round_t>(round)));
}

KvObject *asMicroseconds(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    KvTime_t ns = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !nanoseconds(obj, &ns) || !checkRounding(round))
        return nullptr;
    return KvLong_FromInt64(_KvTime_AsMicroseconds(ns, static_cast<KvTime_round_t>(round)));
}

KvObject *objectToTimeT(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !checkRounding(round)) return nullptr;
    int64_t sec = 0;
    if (_KvTime_ObjectToTime_t(obj, &sec, static_cast<KvTime_round_t>(round)) == -1) return nullptr;
    return _KvLong_FromTime_t(sec);
}

KvObject *objectToTimeval(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !checkRounding(round)) return nullptr;
    int64_t sec = 0;
    int32_t usec = 0;
    if (_KvTime_ObjectToTimeval(obj, &sec, &usec, static_cast<KvTime_round_t>(round)) == -1) return nullptr;
    return Kv_BuildValue("Nl", _KvLong_FromTime_t(sec), static_cast<Kv_long>(usec));
}

KvObject *objectToTimespec(KvObject *, KvObject *args) noexcept {
    KvObject *obj = nullptr;
    int round = 0;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &round) || !checkRounding(round)) return nullptr;
    int64_t sec = 0;
    int32_t nsec = 0;
    if (_KvTime_ObjectToTimespec(obj, &sec, &nsec, static_cast<KvTime_round_t>(round)) == -1) return nullptr;
    return Kv_BuildValue("Nl", _KvLong_FromTime_t(sec), static_cast<Kv_long>(nsec));
}

KvMethodEntry methods[] = {
    {"_KvTime_AsMicroseconds", KV_CFUNC(asMicroseconds), METH_ARGTUPLE, nullptr},
    {"_KvTime_AsMilliseconds", KV_CFUNC(asMilliseconds), METH_ARGTUPLE, nullptr},
    {"_KvTime_AsTimeval", KV_CFUNC(asTimeval), METH_ARGTUPLE, nullptr},
    {"_KvTime_AsTimeval_clamp", KV_CFUNC(asTimevalClamp), METH_ARGTUPLE, nullptr},
    {"_KvTime_FromSeconds", KV_CFUNC(fromSeconds), METH_ARGTUPLE, nullptr},
    {"_KvTime_FromSecondsObject", KV_CFUNC(fromSecondsObject), METH_ARGTUPLE, nullptr},
    {"_KvTime_ObjectToTime_t", KV_CFUNC(objectToTimeT), METH_ARGTUPLE, nullptr},
    {"_KvTime_ObjectToTimespec", KV_CFUNC(objectToTimespec), METH_ARGTUPLE, nullptr},
    {"_KvTime_ObjectToTimeval", KV_CFUNC(objectToTimeval), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_time(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }

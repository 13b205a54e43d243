// Modules/_apiprobe/weakref.cpp: the weak-reference area of _apiprobe: dereferencing a weak
// reference into a strong one and asking whether its target is gone.
#include "apiprobe.h"

namespace {

KvObject *kvweakref_getref(KvObject *, KvObject *ref) noexcept {
    if (ref == Kv_None) ref = nullptr;
    KvObject *obj = UNINITIALIZED_PTR;
    int res = KvWeakref_GetRef(ref, &obj);
    if (res == -1 && KvErr_Occurred()) {
        KV_APIPROBE_ASSERT(obj == NULL);
        return nullptr;
    }
    if (!obj) return Kv_BuildValue("i", res);
    KV_APIPROBE_ASSERT(obj != UNINITIALIZED_PTR);
    return Kv_BuildValue("iN", res, obj);
}

KvObject *kvweakref_isdead(KvObject *, KvObject *ref) noexcept {
    if (ref == Kv_None) ref = nullptr;
    int res = KvWeakref_IsDead(ref);
    if (res == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromLong(res);
}

KvMethodEntry weakrefMethods[] = {
    {"kvweakref_getref", KV_CFUNC(kvweakref_getref), METH_ONEARG, nullptr},
    {"kvweakref_isdead", KV_CFUNC(kvweakref_isdead), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_weakref(KvObject *m) noexcept { return KvModule_AddFunctions(m, weakrefMethods); }

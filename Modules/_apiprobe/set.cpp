// Modules/_apiprobe/set.cpp: the set area of _apiprobe: the set header's size and the object
// header's type and size setters.
#include "apiprobe.h"

namespace {

KvObject *set_get_size(KvObject *, KvObject *arg) noexcept {
    if (arg == Kv_None || !KvAnySet_Check(arg)) {
        KvErr_SetString(KvExc_TypeError, "set_get_size: expected a set or a frozenset");
        return nullptr;
    }
    Kv_ssize_t size = reinterpret_cast<KvSetObj *>(arg)->used;
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromSsize_t(size);
}

KvObject *test_set_type_size(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvList_New(0);
    if (!obj) return nullptr;
    KV_APIPROBE_ASSERT(Kv_IS_TYPE(obj, &KvList_Type));
    KV_APIPROBE_ASSERT(Kv_SIZE(obj) == 0);
    // Setting the fields to the values they already hold must leave a sound object.
    obj->ob_type = &KvList_Type;
    Kv_SET_SIZE(reinterpret_cast<KvVarSizeObject *>(obj), 0);
    KV_APIPROBE_ASSERT(Kv_IS_TYPE(obj, &KvList_Type));
    KV_APIPROBE_ASSERT(Kv_SIZE(obj) == 0);
    Kv_DECREF(obj);
    Kv_RETURN_NONE;
}

KvMethodEntry setMethods[] = {
    {"set_get_size", KV_CFUNC(set_get_size), METH_ONEARG, nullptr},
    {"test_set_type_size", KV_CFUNC(test_set_type_size), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_set(KvObject *m) noexcept { return KvModule_AddFunctions(m, setMethods); }

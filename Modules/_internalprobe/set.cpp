// Modules/_internalprobe/set.cpp: two internal set functions, with the item and hash
// out-parameters checked against markers.
#include "internalprobe.h"

using namespace kv::internalprobe;

namespace {

// The core functions take no null and no other object for a set: the probes refuse both instead of
// handing them on (SystemError for None, TypeError for anything else that is no set).
bool isSetArgument(KvObject *obj) noexcept {
    if (obj == Kv_None) {
        KvErr_SetString(KvExc_SystemError, "set argument must not be None");
        return false;
    }
    if (!KvAnySet_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "expected a set, got %s", KV_TYPE(obj)->tp_name);
        return false;
    }
    return true;
}

KvObject *setUpdate(KvObject *, KvObject *args) noexcept {
    KvObject *set = nullptr, *iterable = nullptr;
    if (!KvArg_ParseTuple(args, "OO", &set, &iterable)) return nullptr;
    if (!isSetArgument(set)) return nullptr;
    if (iterable == Kv_None) iterable = nullptr;
    int rc = _KvSet_Update(set, iterable);
    if (rc == -1) {
        KV_INTERNALPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_INTERNALPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(rc);
}

KvObject *setNextEntry(KvObject *, KvObject *args) noexcept {
    KvObject *set = nullptr;
    Kv_ssize_t pos = 0;
    if (!KvArg_ParseTuple(args, "On", &set, &pos)) return nullptr;
    if (!isSetArgument(set)) return nullptr;
    KvObject *const itemMarker = reinterpret_cast<KvObject *>(const_cast<char *>(kUninitialized));
    KvObject *item = itemMarker;
    Kv_hash_t hash = kUninitializedSize;
    int rc = _KvSet_NextEntryRef(set, &pos, &item, &hash);
    if (rc == 1) {
        KvObject *result = Kv_BuildValue("innO", 1, pos, hash, item);
        Kv_DECREF(item);
        return result;
    }
    KV_INTERNALPROBE_ASSERT(item == itemMarker);
    KV_INTERNALPROBE_ASSERT(hash == kUninitializedSize);
    if (rc == -1) return nullptr;
    KV_INTERNALPROBE_ASSERT(rc == 0);
    Kv_RETURN_NONE;
}

KvMethodEntry methods[] = {
    {"set_update", KV_CFUNC(setUpdate), METH_ARGTUPLE, nullptr},
    {"set_next_entry", KV_CFUNC(setNextEntry), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_set(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }

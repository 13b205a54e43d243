// Modules/_internalprobe/set.cpp: two internal set functions, with the item and hash
// out-parameters checked against markers.
#include "internalprobe.h"

using namespace kv::internalprobe;

namespace {

KvObject *setUpdate(KvObject *, KvObject *args) noexcept {
    KvObject *set = nullptr, *iterable = nullptr;
    if (!KvArg_ParseTuple(args, "OO", &set, &iterable)) return nullptr;
    // None stands for a null set, and any object is handed on: the core function refuses what is no set.
    if (set == Kv_None) set = nullptr;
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
    if (set == Kv_None) set = nullptr;
    // The position indexes the set's table: a negative one would be read in front of it.
    if (pos < 0) {
        KvErr_SetString(KvExc_ValueError, "set_next_entry: position must not be negative");
        return nullptr;
    }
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

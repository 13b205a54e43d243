// Modules/_internalprobe/typecache.cpp: the per-type attribute cache.
#include "internalprobe.h"

#include "internal/frame.h"
#include "internal/typeobject.h"

namespace {

// Lets Kavrel code query and invalidate a type's attribute cache. Both entry points pass their
// argument through one type check before casting it; a lookup gives a (found, value, version)
// tuple.
bool isType(KvObject *obj) noexcept {
    if (KvType_Check(obj)) return true;
    KvErr_SetString(KvExc_TypeError, "expected a type");
    return false;
}

KvObject *typeCacheLookup(KvObject *, KvObject *args) noexcept {
    KvObject *type = nullptr, *name = nullptr;
    if (!KvArg_ParseTuple(args, "OU", &type, &name)) return nullptr;
    if (!isType(type)) return nullptr;
    // The "U" format also admits str subclasses, which are refused here.
    if (!KvUnicode_CheckExact(name)) {
        KvErr_SetString(KvExc_TypeError, "name must be a str");
        return nullptr;
    }
    // Interning may swap the pointer and drop the old reference, so name needs one of its own.
    Kv_INCREF(name);
    KvUnicode_InternInPlace(&name);
    if (name == nullptr) return nullptr;
    KvTypeCacheResult r = _KvTypeCache_Lookup(reinterpret_cast<KvTypeObject *>(type), name);
    Kv_DECREF(name);
    KvObject *value = kvRefIsNull(r.value) ? Kv_NewRef(Kv_None) : Kv_NewRef(kvRefObject(r.value));
    // value holds its own reference by now, so the lookup's is dropped when the low bit is 0; with
    // 1 none is owned.
    if (!kvRefIsNull(r.value) && (r.value.bits & 1) == 0) Kv_DECREF(kvRefObject(r.value));   // an owned reference
    // "N" hands value's reference to the tuple, so no decref follows.
    return Kv_BuildValue("(iNk)", r.found, value, static_cast<Kv_ulong>(r.version));
}

KvObject *typeCacheInvalidate(KvObject *, KvObject *type) noexcept {
    if (!isType(type)) return nullptr;
    _KvTypeCache_Invalidate(reinterpret_cast<KvTypeObject *>(type));
    Kv_RETURN_NONE;
}

KvMethodEntry methods[] = {
    {"type_cache_lookup", KV_CFUNC(typeCacheLookup), METH_ARGTUPLE, nullptr},
    {"type_cache_invalidate", KV_CFUNC(typeCacheInvalidate), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_typecache(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }

// Modules/_weakref.cpp: the `_weakref` built-in module, which publishes the weak-reference
// types and queries an object's list of weak references.
// Nothing here runs Kavrel code between looking an entry up and deleting it, so
// _remove_dead_weakref removes exactly the entry it tested.

#include "Kavrel.h"
#include "internal/mod_weakref.h"
#include "internal/ref.h"

namespace kv {
namespace {

constexpr const char kModuleDoc[] = "Weak-reference support module.";

// The head of the object's list, or null when its type has no weak-reference support.
KvWeakReference *listHead(KvObject *object) noexcept {
    if (KV_TYPE(object)->tp_weaklistoffset == 0) return nullptr;
    return reinterpret_cast<KvWeakReference *>(*KvObject_GET_WEAKREFS_LISTPTR(object));
}

KvObject *getWeakrefCount(KvObject *, KvObject *object) noexcept {
    Kv_ssize_t count = 0;
    // Entries being destroyed are still counted: they are on the list until their dealloc.
    for (KvWeakReference *r = listHead(object); r != nullptr; r = r->ref_next) count++;
    return KvLong_FromSsize_t(count);
}

KvObject *getWeakrefs(KvObject *, KvObject *object) noexcept {
    kv::Ref result(KvList_New(0));
    if (!result) return nullptr;
    for (KvWeakReference *r = listHead(object); r != nullptr; r = r->ref_next) {
        KvObject *entry = reinterpret_cast<KvObject *>(r);
        if (KV_REFCNT(entry) == 0) continue;  // being destroyed: must not be resurrected
        if (KvList_Append(result.get(), entry) < 0) return nullptr;
    }
    return result.release();
}

bool isWeakrefType(KvTypeObject *t) noexcept {
    if (t == &_KvWeakref_RefType || t == &_KvWeakref_ProxyType || t == &_KvWeakref_CallableProxyType)
        return true;
    return KvType_IsSubtype(t, &_KvWeakref_RefType) != 0;
}

// 1 when `value` is a dead weak reference, 0 when live, -1 (TypeError) when not one at all.
int isDeadWeakref(KvObject *value, void *) noexcept {
    if (!isWeakrefType(KV_TYPE(value))) {
        KvErr_SetString(KvExc_TypeError, "not a weakref");
        return -1;
    }
    KvObject *referent = reinterpret_cast<KvWeakReference *>(value)->ref_object;
    return referent == Kv_None || KV_REFCNT(referent) == 0;
}

KvObject *removeDeadWeakref(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_remove_dead_weakref", nargs, 2, 2)) return nullptr;
    if (!KvDict_Check(args[0])) {
        _KvArg_BadArgument("_remove_dead_weakref", "argument 1", "dict", args[0]);
        return nullptr;
    }
    if (_KvDict_DelItemIf(args[0], args[1], isDeadWeakref, nullptr) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *proxy(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("proxy", nargs, 1, 2)) return nullptr;
    KvObject *callback = nargs > 1 && args[1] != Kv_None ? args[1] : nullptr;
    return KvWeakref_NewProxy(args[0], callback);
}

int weakrefExec(KvObject *module) noexcept {
    struct Entry {
        const char *name;
        KvTypeObject *type;
    } entries[] = {
        {"ref", &_KvWeakref_RefType},
        {"ReferenceType", &_KvWeakref_RefType},
        {"ProxyType", &_KvWeakref_ProxyType},
        {"CallableProxyType", &_KvWeakref_CallableProxyType},
    };
    for (const Entry &e : entries)
        if (KvModule_AddObjectRef(module, e.name, reinterpret_cast<KvObject *>(e.type)) < 0) return -1;
    return 0;
}

KvMethodEntry weakrefMethods[] = {
    {"getweakrefcount", KV_CFUNC(getWeakrefCount), METH_ONEARG,
     "getweakrefcount($module, object, /)\n--\n\nReturn the number of weak references to 'object'."},
    {"getweakrefs", KV_CFUNC(getWeakrefs), METH_ONEARG,
     "getweakrefs($module, object, /)\n--\n\nReturn a list of all weak reference objects pointing to 'object'."},
    {"_remove_dead_weakref", KV_CFUNC(removeDeadWeakref), METH_VECTOR,
     "_remove_dead_weakref($module, dct, key, /)\n--\n\n"
     "Atomically remove key from dict if it points to a dead weakref."},
    {"proxy", KV_CFUNC(proxy), METH_VECTOR,
     "proxy($module, object, callback=None, /)\n--\n\n"
     "Create a proxy object that weakly references 'object'.\n\n"
     "'callback', if given, is called with a reference to the\n"
     "proxy when 'object' is about to be finalized."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo weakrefAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry weakrefSlots[] = {
    {Kv_mod_abi, &weakrefAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(weakrefExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef weakrefModuleDef = {KvModuleDef_HEAD_INIT, "_weakref", kModuleDoc, 0, weakrefMethods, weakrefSlots,
                                nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KvObject *KvInit__weakref(void) noexcept { return KvModuleDef_Init(&kv::weakrefModuleDef); }

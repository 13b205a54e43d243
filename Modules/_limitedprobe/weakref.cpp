// Modules/_limitedprobe/weakref.cpp: weak references and proxies through the stable interface:
// the type checks, made by comparing with the exported types, and the two constructors.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// Instances of subclasses count as references too; the direct comparison settles the plain case
// without a subtype test.
bool isRef(KvObject *obj) noexcept {
    KvTypeObject *tp = Kv_TYPE(obj);
    return tp == &_KvWeakref_RefType || KvType_IsSubtype(tp, &_KvWeakref_RefType);
}

// Two distinct types count as proxies, and both are matched exactly, with no subtype test.
bool isProxy(KvObject *obj) noexcept {
    KvTypeObject *tp = Kv_TYPE(obj);
    return tp == &_KvWeakref_ProxyType || tp == &_KvWeakref_CallableProxyType;
}

KvObject *flag(bool value) noexcept { return KvLong_FromLong(value ? 1 : 0); }

KvObject *kvweakref_check(KvObject *, KvObject *arg) noexcept {
    KvObject *obj = nullable(arg);
    // This has to come first, because isRef and isProxy read the object's type.
    if (!objectGiven(obj)) return nullptr;
    return flag(isRef(obj) || isProxy(obj));
}

KvObject *kvweakref_checkref(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? flag(isRef(arg)) : nullptr;
}

// Stricter than kvweakref_checkref: an instance of a subclass of the reference type gives 0 here
// and 1 there.
KvObject *kvweakref_checkrefexact(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? flag(Kv_TYPE(arg) == &_KvWeakref_RefType) : nullptr;
}

KvObject *kvweakref_checkproxy(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? flag(isProxy(arg)) : nullptr;
}

// An absent callback is null; a None callback goes through as None.
KvObject *kvweakref_newref(KvObject *, KvObject *args) noexcept {
    // callback starts as null because parsing leaves it untouched when the optional second
    // argument is absent; obj is required, so it is set whenever parsing succeeds.
    KvObject *obj, *callback = nullptr;
    if (!KvArg_ParseTuple(args, "O|O", &obj, &callback)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    return KvWeakref_NewRef(nullable(obj), callback);
}

KvObject *kvweakref_newproxy(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *callback = nullptr;
    if (!KvArg_ParseTuple(args, "O|O", &obj, &callback)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    // As with kvweakref_newref, the constructor's result is returned unchecked, so a null goes
    // straight back to the caller.
    return KvWeakref_NewProxy(nullable(obj), callback);
}

// The flag must match how a function reads its second parameter: the checks take the object
// itself, while the constructors parse an argument tuple.
KvMethodEntry weakrefMethods[] = {
    {"kvweakref_check", KV_CFUNC(kvweakref_check), METH_ONEARG, nullptr},
    {"kvweakref_checkref", KV_CFUNC(kvweakref_checkref), METH_ONEARG, nullptr},
    {"kvweakref_checkrefexact", KV_CFUNC(kvweakref_checkrefexact), METH_ONEARG, nullptr},
    {"kvweakref_checkproxy", KV_CFUNC(kvweakref_checkproxy), METH_ONEARG, nullptr},
    {"kvweakref_newref", KV_CFUNC(kvweakref_newref), METH_ARGTUPLE, nullptr},
    {"kvweakref_newproxy", KV_CFUNC(kvweakref_newproxy), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_weakref(KvObject *m) noexcept { return KvModule_AddFunctions(m, weakrefMethods) < 0 ? -1 : 0; }

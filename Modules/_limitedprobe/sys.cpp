// Modules/_limitedprobe/sys.cpp: reading and writing attributes of the sys module through the
// stable interface. An absent attribute comes back as the AttributeError class itself, a value no
// real attribute holds, so a test can tell "absent" from every present value.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// The outcome of an optional lookup: the value, the AttributeError class for "absent", or null.
KvObject *optionalResult(int r, KvObject *value, const char *fatal) noexcept {
    // The asserts tie each code to its side effects: -1 needs a null value and a pending error, 0
    // needs a null value. Only code 1 passes the value on, and the reference the lookup returned
    // goes to the caller with it.
    switch (r) {
        case -1:
            KV_LIMITEDPROBE_ASSERT(value == nullptr);
            KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
            return nullptr;
        case 0:
            KV_LIMITEDPROBE_ASSERT(value == nullptr);
            return Kv_NewRef(KvExc_AttributeError);
        case 1:
            return value;
        default:
            Kv_FatalError(fatal);
    }
}

// None counts as a null name and is refused before the call, so past the check the raw pointer and
// its nullable form are the same.
KvObject *sys_getattr(KvObject *, KvObject *name) noexcept {
    return objectGiven(nullable(name)) ? KvSys_GetAttr(name) : nullptr;
}

// The size is there because the z# format writes one. Only the pointer goes on, so the name ends
// at its first NUL.
KvObject *sys_getattrstring(KvObject *, KvObject *arg) noexcept {
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_Parse(arg, "z#", &name, &size)) return nullptr;
    return KvSys_GetAttrString(name);
}

KvObject *sys_getoptionalattr(KvObject *, KvObject *name) noexcept {
    if (!objectGiven(nullable(name))) return nullptr;
    // Starting from a marker rather than null lets the asserts in optionalResult prove that the
    // call itself stored null for codes -1 and 0.
    KvObject *value = reinterpret_cast<KvObject *>(UNINITIALIZED_PTR);
    int r = KvSys_GetOptionalAttr(nullable(name), &value);
    return optionalResult(r, value, "KvSys_GetOptionalAttr() returned invalid code");
}

KvObject *sys_getoptionalattrstring(KvObject *, KvObject *arg) noexcept {
    KvObject *value = reinterpret_cast<KvObject *>(UNINITIALIZED_PTR);
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_Parse(arg, "z#", &name, &size)) return nullptr;
    int r = KvSys_GetOptionalAttrString(name, &value);
    return optionalResult(r, value, "KvSys_GetOptionalAttrString() returned invalid code");
}

KvObject *sys_getobject(KvObject *, KvObject *arg) noexcept {
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_Parse(arg, "z#", &name, &size)) return nullptr;
    // The result is borrowed, so a new reference is taken before it is returned. The same step
    // covers the AttributeError class that stands for null.
    KvObject *value = KvSys_GetObject(name);
    return Kv_NewRef(value ? value : KvExc_AttributeError);
}

KvObject *sys_setobject(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    KvObject *value;
    // None as the value reaches the interface as null, while a null name stops at textGiven.
    if (!KvArg_ParseTuple(args, "z#O", &name, &size, &value)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    return intResult(KvSys_SetObject(name, nullable(value)));
}

KvObject *sys_getxoptions(KvObject *, KvObject *) noexcept {
    // The options object is borrowed as well; returning it without a new reference would let the
    // caller release one it never owned.
    KvObject *options = KvSys_GetXOptions();
    return options ? Kv_NewRef(options) : nullptr;
}

// The flag of each entry must match how its function reads its argument: METH_ONEARG hands over
// the object itself, METH_ARGTUPLE a tuple to parse. The null entry ends the table.
KvMethodEntry sysMethods[] = {
    {"sys_getattr", KV_CFUNC(sys_getattr), METH_ONEARG, nullptr},
    {"sys_getattrstring", KV_CFUNC(sys_getattrstring), METH_ONEARG, nullptr},
    {"sys_getoptionalattr", KV_CFUNC(sys_getoptionalattr), METH_ONEARG, nullptr},
    {"sys_getoptionalattrstring", KV_CFUNC(sys_getoptionalattrstring), METH_ONEARG, nullptr},
    {"sys_getobject", KV_CFUNC(sys_getobject), METH_ONEARG, nullptr},
    {"sys_setobject", KV_CFUNC(sys_setobject), METH_ARGTUPLE, nullptr},
    {"sys_getxoptions", KV_CFUNC(sys_getxoptions), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_sys(KvObject *m) noexcept { return KvModule_AddFunctions(m, sysMethods) < 0 ? -1 : 0; }

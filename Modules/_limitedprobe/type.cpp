// Modules/_limitedprobe/type.cpp: type objects through the stable interface: the name accessors,
// readying, modification notice, freezing, the method cache, flags and subtype tests. The flag
// words are published as module constants; a long is 32 bits, so the top flag reads negative.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// The type argument of the type probes, or null with the error set. The interface reads the
// type's fields without testing what it was given, so None (null) is refused with SystemError
// and any object that is not a type with TypeError, rather than read as one.
KvTypeObject *typeArg(KvObject *obj) noexcept {
    obj = nullable(obj);
    if (!objectGiven(obj)) return nullptr;
    if (!isTypeOrSubtype(obj, &KvType_Type)) {
        KvErr_Format(KvExc_TypeError, "expected a type, not %T", obj);
        return nullptr;
    }
    return reinterpret_cast<KvTypeObject *>(obj);
}

KvSlotEntry heapTypeNameSlots[] = {{0, nullptr}};

// The module part of the name is another module's on purpose: the accessors must split it off.
KvType_Spec heapTypeNameSpec = {"_apiprobe.HeapTypeNameType", static_cast<int32_t>(sizeof(KvObject)), 0,
                                Kv_TPFLAGS_DEFAULT, heapTypeNameSlots};

KvObject *get_heaptype_for_name(KvObject *, KvObject *) noexcept { return KvType_FromSpec(&heapTypeNameSpec); }

// A name getter applied to the checked type argument.
template <KvObject *(*Get)(KvTypeObject *)>
KvObject *typeName(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *type = typeArg(arg);
    return type ? Get(type) : nullptr;
}

KvObject *type_ready(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *type = typeArg(arg);
    if (!type) return nullptr;
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    if (KvType_Ready(type) < 0) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    Kv_RETURN_NONE;
}

KvObject *type_modified(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *type = typeArg(arg);
    if (!type) return nullptr;
    KvType_Modified(type);
    Kv_RETURN_NONE;
}

KvObject *type_freeze(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *type = typeArg(arg);
    if (!type || KvType_Freeze(type) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *type_clearcache(KvObject *, KvObject *) noexcept {
    unsigned int tag = KvType_ClearCache();
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromUnsignedLong(tag);
}

KvObject *type_getflags(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *type = typeArg(arg);
    if (!type) return nullptr;
    uint32_t flags = KvType_GetFlags(type);
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromUnsignedLong(flags);
}

KvObject *type_issubtype(KvObject *, KvObject *args) noexcept {
    KvObject *a, *b;
    if (!KvArg_ParseTuple(args, "O!O!", &KvType_Type, &a, &KvType_Type, &b)) return nullptr;
    return KvLong_FromLong(
        KvType_IsSubtype(reinterpret_cast<KvTypeObject *>(a), reinterpret_cast<KvTypeObject *>(b)));
}

KvMethodEntry typeMethods[] = {
    {"get_heaptype_for_name", KV_CFUNC(get_heaptype_for_name), METH_ZEROARGS, nullptr},
    {"get_type_name", KV_CFUNC(typeName<KvType_GetName>), METH_ONEARG, nullptr},
    {"get_type_qualname", KV_CFUNC(typeName<KvType_GetQualName>), METH_ONEARG, nullptr},
    {"get_type_fullyqualname", KV_CFUNC(typeName<KvType_GetFullyQualifiedName>), METH_ONEARG, nullptr},
    {"get_type_module_name", KV_CFUNC(typeName<KvType_GetModuleName>), METH_ONEARG, nullptr},
    {"type_ready", KV_CFUNC(type_ready), METH_ONEARG, nullptr},
    {"type_modified", KV_CFUNC(type_modified), METH_ONEARG, nullptr},
    {"type_freeze", KV_CFUNC(type_freeze), METH_ONEARG, nullptr},
    {"type_clearcache", KV_CFUNC(type_clearcache), METH_ZEROARGS, nullptr},
    {"type_getflags", KV_CFUNC(type_getflags), METH_ONEARG, nullptr},
    {"type_issubtype", KV_CFUNC(type_issubtype), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

struct FlagConstant {
    const char *name;
    uint32_t value;
};

// The pattern-matching flag is the runtime's own and has no name under the limited switch; the
// module still publishes its value so that tests can read flag words whole.
constexpr uint32_t kMatchSelf = 0x400000u;

constexpr FlagConstant flagConstants[] = {
    {"Kv_TPFLAGS_DEFAULT", Kv_TPFLAGS_DEFAULT},
    {"Kv_TPFLAGS_HAVE_FINALIZE", Kv_TPFLAGS_HAVE_FINALIZE},
    {"Kv_TPFLAGS_HAVE_GC", Kv_TPFLAGS_HAVE_GC},
    {"Kv_TPFLAGS_HAVE_VERSION_TAG", Kv_TPFLAGS_HAVE_VERSION_TAG},
    {"Kv_TPFLAGS_HAVE_VECTORCALL", Kv_TPFLAGS_HAVE_VECTORCALL},
    {"Kv_TPFLAGS_DISALLOW_INSTANTIATION", Kv_TPFLAGS_DISALLOW_INSTANTIATION},
    {"Kv_TPFLAGS_IMMUTABLETYPE", Kv_TPFLAGS_IMMUTABLETYPE},
    {"Kv_TPFLAGS_HEAPTYPE", Kv_TPFLAGS_HEAPTYPE},
    {"Kv_TPFLAGS_BASETYPE", Kv_TPFLAGS_BASETYPE},
    {"Kv_TPFLAGS_READY", Kv_TPFLAGS_READY},
    {"Kv_TPFLAGS_READYING", Kv_TPFLAGS_READYING},
    {"Kv_TPFLAGS_METHOD_DESCRIPTOR", Kv_TPFLAGS_METHOD_DESCRIPTOR},
    {"Kv_TPFLAGS_VALID_VERSION_TAG", Kv_TPFLAGS_VALID_VERSION_TAG},
    {"Kv_TPFLAGS_IS_ABSTRACT", Kv_TPFLAGS_IS_ABSTRACT},
    {"_Kv_TPFLAGS_MATCH_SELF", kMatchSelf},
    {"Kv_TPFLAGS_ITEMS_AT_END", Kv_TPFLAGS_ITEMS_AT_END},
    {"Kv_TPFLAGS_LONG_SUBCLASS", Kv_TPFLAGS_LONG_SUBCLASS},
    {"Kv_TPFLAGS_LIST_SUBCLASS", Kv_TPFLAGS_LIST_SUBCLASS},
    {"Kv_TPFLAGS_TUPLE_SUBCLASS", Kv_TPFLAGS_TUPLE_SUBCLASS},
    {"Kv_TPFLAGS_BYTES_SUBCLASS", Kv_TPFLAGS_BYTES_SUBCLASS},
    {"Kv_TPFLAGS_UNICODE_SUBCLASS", Kv_TPFLAGS_UNICODE_SUBCLASS},
    {"Kv_TPFLAGS_DICT_SUBCLASS", Kv_TPFLAGS_DICT_SUBCLASS},
    {"Kv_TPFLAGS_BASE_EXC_SUBCLASS", Kv_TPFLAGS_BASE_EXC_SUBCLASS},
    {"Kv_TPFLAGS_TYPE_SUBCLASS", Kv_TPFLAGS_TYPE_SUBCLASS},
};

}  // namespace

int limitedprobe_init_type(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, typeMethods) < 0) return -1;
    for (const FlagConstant &c : flagConstants) {
        // A 32-bit C long: bit 31 arrives as the negative number it is when read signed.
        if (KvModule_AddIntConstant(m, c.name, static_cast<Kv_long>(static_cast<int32_t>(c.value))) < 0) return -1;
    }
    return 0;
}

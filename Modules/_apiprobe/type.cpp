// Modules/_apiprobe/type.cpp: the type area of _apiprobe: type dictionaries, slots of static
// types, version tags and the stored bases and method resolution order.
#include "apiprobe.h"

namespace {

// Holds just the terminator, so the type built from it defines no slots of its own.
KvSlotEntry noSlots[] = {{0, nullptr}};

// The instance size is that of a bare object, as the type adds no fields.
KvType_Spec heapTypeNameSpec = {"_apiprobe.HeapTypeNameType", static_cast<int32_t>(sizeof(KvObject)), 0,
                                Kv_TPFLAGS_DEFAULT, noSlots};

KvObject *test_get_type_dict(KvObject *, KvObject *) noexcept {
    // KvType_GetDict returns a new reference, for a static type as for a heap type, so each dict
    // is released below. The KvDict_GetItemString results are borrowed and are only compared with
    // null.
    KvObject *intDict = KvType_GetDict(&KvLong_Type);
    KV_APIPROBE_ASSERT(intDict != NULL);
    KV_APIPROBE_ASSERT(KvDict_Check(intDict));
    KV_APIPROBE_ASSERT(KvDict_GetItemString(intDict, "to_bytes") != NULL);
    Kv_DECREF(intDict);

    KvObject *heapType = KvType_FromSpec(&heapTypeNameSpec);
    KV_APIPROBE_ASSERT(heapType != NULL);
    // The attribute is set before the dictionary is fetched, so finding "new_attr" there shows
    // that the dict reflects what was stored on the type.
    KV_APIPROBE_ASSERT(KvObject_SetAttrString(heapType, "new_attr", Kv_None) >= 0);
    KvObject *heapDict = KvType_GetDict(reinterpret_cast<KvTypeObject *>(heapType));
    KV_APIPROBE_ASSERT(heapDict != NULL);
    KV_APIPROBE_ASSERT(KvDict_GetItemString(heapDict, "new_attr") != NULL);
    Kv_DECREF(heapDict);
    Kv_DECREF(heapType);
    Kv_RETURN_NONE;
}

KvObject *test_get_statictype_slots(KvObject *, KvObject *) noexcept {
    KvTypeObject *type = &KvLong_Type;
    // The expected pointers are read from the fields of the same type, so the test compares two
    // routes to one value. Null is the right answer for slots that int does not fill, such as
    // tp_call.
    struct {
        int slot;
        void *expected;
        const char *message;
    } checks[] = {
        {Kv_tp_new, reinterpret_cast<void *>(type->tp_new), "mismatch: tp_new of long"},
        {Kv_tp_repr, reinterpret_cast<void *>(type->tp_repr), "mismatch: tp_repr of long"},
        {Kv_tp_call, nullptr, "mismatch: tp_call of long"},
        {Kv_nb_add, reinterpret_cast<void *>(type->tp_as_num->nb_add), "mismatch: nb_add of long"},
        {Kv_mp_length, nullptr, "mismatch: mp_length of long"},
        {101, nullptr, "mismatch: mod_name of long"},
    };
    for (auto &check : checks) {
        void *got = KvType_GetSlot(type, check.slot);
        // A module slot names no type field: asking for it gives null with a SystemError.
        if (!got && check.slot == 101 && KvErr_ExceptionMatches(KvExc_SystemError)) KvErr_Clear();
        // Null alone is no failure, since some entries expect it. Null with an exception still
        // pending after the special case above is one.
        if (!got && KvErr_Occurred()) return nullptr;
        if (got != check.expected) {
            KvErr_SetString(KvExc_AssertionError, check.message);
            return nullptr;
        }
    }
    // Slot 0 is the list terminator and names nothing, so the lookup must give null. The
    // SystemError that comes with it is cleared below; any other exception fails the test.
    void *zero = KvType_GetSlot(type, 0);
    if (zero) {
        KvErr_SetString(KvExc_AssertionError, "mismatch: slot 0 of long");
        return nullptr;
    }
    if (KvErr_ExceptionMatches(KvExc_SystemError)) KvErr_Clear();
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

/// The type accessors below read fields of their argument, so anything else is refused.
KvTypeObject *asType(KvObject *obj) noexcept {
    // The result is the same object under another pointer type, with no new reference, so callers
    // must not release it.
    if (KvType_Check(obj)) return reinterpret_cast<KvTypeObject *>(obj);
    KvErr_Format(KvExc_TypeError, "expected a type, got %T", obj);
    return nullptr;
}

KvObject *type_get_version(KvObject *, KvObject *obj) noexcept {
    KvTypeObject *type = asType(obj);
    if (!type) return nullptr;
    // The tag is read as it stands; unlike type_assign_version, this probe does not ask for one to
    // be assigned.
    KvObject *res = KvLong_FromUnsignedLong(type->tp_version_tag);
    if (!res) KV_APIPROBE_ASSERT(KvErr_Occurred());
    return res;
}

KvObject *type_assign_version(KvObject *, KvObject *obj) noexcept {
    // None would fail asType as well; testing it first gives it a message of its own.
    if (obj == Kv_None) {
        KvErr_SetString(KvExc_TypeError, "expected a type, got None");
        return nullptr;
    }
    KvTypeObject *type = asType(obj);
    if (!type) return nullptr;
    // The interface's int result is returned as it is, so the caller sees whether a tag could be
    // assigned.
    return KvLong_FromLong(KvUnstable_Type_AssignVersionTag(type));
}

KvObject *type_get_tp_bases(KvObject *, KvObject *obj) noexcept {
    KvTypeObject *type = asType(obj);
    if (!type) return nullptr;
    // The field itself is returned, not a copy, so it needs a new reference. A null field shows as
    // None, because returning null would signal an error.
    return Kv_NewRef(type->tp_bases ? type->tp_bases : Kv_None);
}

KvObject *type_get_tp_mro(KvObject *, KvObject *obj) noexcept {
    KvTypeObject *type = asType(obj);
    if (!type) return nullptr;
    // Null is mapped to None here as for the bases.
    return Kv_NewRef(type->tp_mro ? type->tp_mro : Kv_None);
}

KvMethodEntry typeMethods[] = {
    {"test_get_type_dict", KV_CFUNC(test_get_type_dict), METH_ZEROARGS, nullptr},
    {"test_get_statictype_slots", KV_CFUNC(test_get_statictype_slots), METH_ZEROARGS, nullptr},
    {"type_get_version", KV_CFUNC(type_get_version), METH_ONEARG, "type->tp_version_tag"},
    {"type_assign_version", KV_CFUNC(type_assign_version), METH_ONEARG, "KvUnstable_Type_AssignVersionTag"},
    {"type_get_tp_bases", KV_CFUNC(type_get_tp_bases), METH_ONEARG, nullptr},
    {"type_get_tp_mro", KV_CFUNC(type_get_tp_mro), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_type(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, typeMethods) < 0) return -1;
    // Name and value pairs that become module constants. The loop stops at the first one that
    // fails, leaving those already added in the module.
    const struct {
        const char *name;
        long value;
    } flags[] = {{"_Kv_TPFLAGS_STATIC_BUILTIN", 2}, {"Kv_TPFLAGS_INLINE_VALUES", 4},
                 {"Kv_TPFLAGS_MANAGED_WEAKREF", 8}, {"Kv_TPFLAGS_MANAGED_DICT", 16},
                 {"Kv_TPFLAGS_SEQUENCE", 32},       {"Kv_TPFLAGS_MAPPING", 64}};
    for (auto &flag : flags)
        if (KvModule_AddIntConstant(m, flag.name, flag.value) < 0) return -1;
    return 0;
}

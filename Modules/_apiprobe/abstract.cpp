// Modules/_apiprobe/abstract.cpp: the abstract-protocol area of _apiprobe: the lookups that tell
// "absent" from "error", the presence tests that report errors, the iterator steps, the
// fast-sequence accessors and attribute deletion while an exception is pending.
#include "apiprobe.h"

namespace {

using kv::apiprobe::nullable;

using kv::apiprobe::optionalResult;
using kv::apiprobe::statusResult;

// The lookup's code and its output are judged together by optionalResult: a found value is
// returned as it is, absence gives the AttributeError class as an ordinary result, and an error
// gives null.
KvObject *object_getoptionalattr(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name;
    if (!KvArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    // Preset to a marker that is not null. optionalResult asserts null for the codes -1 and 0, so
    // a call that forgets to write its output ends the process instead of passing unnoticed.
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvObject_GetOptionalAttr(nullable(obj), nullable(name), &value);
    return optionalResult("object_getoptionalattr", "KvObject_GetOptionalAttr", rc, value, KvExc_AttributeError);
}

// Same path as object_getoptionalattr, with the name passed as C text.
KvObject *object_getoptionalattrstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *name;
    // The "#" in the format stores a length here; the lookup takes the bare pointer, so the length
    // goes unused.
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvObject_GetOptionalAttrString(nullable(obj), name, &value);
    return optionalResult("object_getoptionalattrstring", "KvObject_GetOptionalAttrString", rc, value,
                          KvExc_AttributeError);
}

// No output variable is involved, so statusResult does the judging: 0 or 1 becomes an integer and
// must come without an exception, while -1 must come with one.
KvObject *object_hasattrwitherror(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name;
    if (!KvArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    return statusResult(KvObject_HasAttrWithError(nullable(obj), nullable(name)));
}

KvObject *object_hasattrstringwitherror(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    return statusResult(KvObject_HasAttrStringWithError(nullable(obj), name));
}

// The mapping twin of object_getoptionalattr; a missing key is reported as the KeyError class,
// returned and not raised.
KvObject *mapping_getoptionalitem(KvObject *, KvObject *args) noexcept {
    KvObject *mapping, *key;
    if (!KvArg_ParseTuple(args, "OO", &mapping, &key)) return nullptr;
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvMapping_GetOptionalItem(nullable(mapping), nullable(key), &value);
    return optionalResult("mapping_getoptionalitem", "KvMapping_GetOptionalItem", rc, value, KvExc_KeyError);
}

// The key goes to the interface as C text, with no key object made here.
KvObject *mapping_getoptionalitemstring(KvObject *, KvObject *args) noexcept {
    KvObject *mapping;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &mapping, &key, &size)) return nullptr;
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvMapping_GetOptionalItemString(nullable(mapping), key, &value);
    return optionalResult("mapping_getoptionalitemstring", "KvMapping_GetOptionalItemString", rc, value,
                          KvExc_KeyError);
}

// A null item has two meanings, told apart by the pending exception: with one it is an error,
// without one the iterator is exhausted. Exhaustion gives None, the same result as an item that is
// None.
KvObject *iter_next(KvObject *, KvObject *iter) noexcept {
    KvObject *item = KvIter_Next(iter);
    if (item) return item;
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

// Unlike iter_next, the error is read from the return code, and the assertions check that the
// code, the item and the pending exception agree.
KvObject *iter_nextitem(KvObject *, KvObject *iter) noexcept {
    KvObject *item = UNINITIALIZED_PTR;
    int rc = KvIter_NextItem(iter, &item);
    if (rc < 0) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        // `item` started as the marker, so this proves that the call wrote null on failure.
        KV_APIPROBE_ASSERT(item == NULL);
        return nullptr;
    }
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    // No error and no item means the end of the iteration.
    if (!item) Kv_RETURN_NONE;
    return item;
}

// None is turned into null first, so the null test has to come before the type checks that read
// the object.
KvObject *sequence_fast_get_size(KvObject *, KvObject *seq) noexcept {
    seq = nullable(seq);
    // The accessor reads the header of a list or tuple; anything else has no such count.
    if (!seq || !(KvList_Check(seq) || KvTuple_Check(seq))) {
        KvErr_SetString(KvExc_TypeError, "sequence_fast_get_size: expected a list or a tuple");
        return nullptr;
    }
    return KvLong_FromSsize_t(KvSequence_Fast_GET_SIZE(seq));
}

KvObject *sequence_fast_get_item(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &seq, &index)) return nullptr;
    seq = nullable(seq);
    if (!seq || !(KvList_Check(seq) || KvTuple_Check(seq))) {
        KvErr_SetString(KvExc_TypeError, "sequence_fast_get_item: expected a list or a tuple");
        return nullptr;
    }
    // The accessor itself does not look at the length; the probe does, so that a test can pass
    // any index without reading outside the item array.
    if (index < 0 || index >= KvSequence_Fast_GET_SIZE(seq)) {
        KvErr_SetString(KvExc_IndexError, "sequence_fast_get_item: index out of range");
        return nullptr;
    }
    // The macros read the slot without taking a reference, so one is added for the caller; the X
    // form also lets an empty slot through as null.
    KvObject *item = KvList_Check(seq) ? KvList_GET_ITEM(seq, index) : KvTuple_GET_ITEM(seq, index);
    return Kv_XNewRef(item);
}

// Sets the caller's exception first and then deletes the attribute by storing null, to see whether
// the deletion leaves the pending exception in place.
KvObject *object_setattr_null_exc(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name, *exc;
    if (!KvArg_ParseTuple(args, "OOO", &obj, &name, &exc)) return nullptr;
    KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
    // The check applies when the deletion succeeded. Null is returned either way, so the caller
    // sees whichever exception is pending.
    if (KvObject_SetAttr(obj, name, nullptr) >= 0) KV_APIPROBE_ASSERT(KvErr_Occurred());
    return nullptr;
}

// The same experiment as object_setattr_null_exc, through the call that takes the name as C text.
KvObject *object_setattrstring_null_exc(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *exc;
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#O", &obj, &name, &size, &exc)) return nullptr;
    KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
    if (KvObject_SetAttrString(obj, name, nullptr) >= 0) KV_APIPROBE_ASSERT(KvErr_Occurred());
    return nullptr;
}

// The two iterator probes are published under the names of the interface calls they drive, not
// under their C++ names.
KvMethodEntry abstractMethods[] = {
    {"object_getoptionalattr", KV_CFUNC(object_getoptionalattr), METH_ARGTUPLE, nullptr},
    {"object_getoptionalattrstring", KV_CFUNC(object_getoptionalattrstring), METH_ARGTUPLE, nullptr},
    {"object_hasattrwitherror", KV_CFUNC(object_hasattrwitherror), METH_ARGTUPLE, nullptr},
    {"object_hasattrstringwitherror", KV_CFUNC(object_hasattrstringwitherror), METH_ARGTUPLE, nullptr},
    {"mapping_getoptionalitem", KV_CFUNC(mapping_getoptionalitem), METH_ARGTUPLE, nullptr},
    {"mapping_getoptionalitemstring", KV_CFUNC(mapping_getoptionalitemstring), METH_ARGTUPLE, nullptr},
    {"KvIter_Next", KV_CFUNC(iter_next), METH_ONEARG, nullptr},
    {"KvIter_NextItem", KV_CFUNC(iter_nextitem), METH_ONEARG, nullptr},
    {"sequence_fast_get_size", KV_CFUNC(sequence_fast_get_size), METH_ONEARG, nullptr},
    {"sequence_fast_get_item", KV_CFUNC(sequence_fast_get_item), METH_ARGTUPLE, nullptr},
    {"object_setattr_null_exc", KV_CFUNC(object_setattr_null_exc), METH_ARGTUPLE, nullptr},
    {"object_setattrstring_null_exc", KV_CFUNC(object_setattrstring_null_exc), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_abstract(KvObject *m) noexcept { return KvModule_AddFunctions(m, abstractMethods); }

// Modules/_apiprobe/tuple.cpp: the tuple area of _apiprobe: the header-level accessors, the
// in-place item store and resize that the interface allows on fresh tuples, and construction
// from an array.
#include "apiprobe.h"

namespace {

using kv::apiprobe::nullable;

// Stands for "the tuple's own size" in tuple_fromarray.
constexpr Kv_ssize_t kOwnSize = 0x0E1EB01F;

// Tuple subclasses pass as well. Null is tested first, so the result of nullable() can be handed
// in directly. The accessor macros used afterwards check nothing themselves.
bool requireTuple(KvObject *obj, const char *probe) noexcept {
    if (obj && KvTuple_Check(obj)) return true;
    KvErr_Format(KvExc_TypeError, "%s: expected a tuple", probe);
    return false;
}

// The tuple must have passed requireTuple already. Indices do not count from the end: a tuple of
// three accepts 0 to 2, and -1 raises IndexError.
bool indexInside(KvObject *tuple, Kv_ssize_t index, const char *probe) noexcept {
    if (index >= 0 && index < KvTuple_GET_SIZE(tuple)) return true;
    KvErr_Format(KvExc_IndexError, "%s: index out of range", probe);
    return false;
}

/// A new tuple holding the same items (null slots stay null), so that a probe can change it
/// in place without touching its argument.
KvObject *copyTuple(KvObject *tuple) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(tuple);
    KvObject *copy = KvTuple_New(n);
    if (!copy) return nullptr;
    // KvTuple_SET_ITEM takes over the reference it is given, so each item needs a new one; the X
    // form lets an empty slot through as null.
    for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(copy, i, Kv_XNewRef(KvTuple_GET_ITEM(tuple, i)));
    return copy;
}

KvObject *tuple_get_size(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireTuple(arg, "tuple_get_size")) return nullptr;
    Kv_ssize_t size = KvTuple_GET_SIZE(arg);
    KV_APIPROBE_ASSERT((size == -1) == (KvErr_Occurred() != NULL));
    return KvLong_FromSsize_t(size);
}

KvObject *tuple_get_item(KvObject *, KvObject *args) noexcept {
    KvObject *tuple;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &tuple, &index)) return nullptr;
    tuple = nullable(tuple);
    if (!requireTuple(tuple, "tuple_get_item") || !indexInside(tuple, index, "tuple_get_item")) return nullptr;
    // The macro hands out a borrowed item, so the caller gets a reference of its own.
    return Kv_XNewRef(KvTuple_GET_ITEM(tuple, index));
}

KvObject *tuple_set_item(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *item;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "OnO", &obj, &index, &item)) return nullptr;
    obj = nullable(obj);
    item = nullable(item);
    if (!requireTuple(obj, "tuple_set_item") || !indexInside(obj, index, "tuple_set_item")) return nullptr;
    KvObject *target;
    // An exact tuple is copied and the copy changed. A subclass instance is changed in place and
    // returned with a new reference, because copyTuple would turn it into a plain tuple.
    if (KvTuple_CheckExact(obj)) {
        target = copyTuple(obj);
        if (!target) return nullptr;
    } else {
        target = Kv_NewRef(obj);
    }
    // KvTuple_SET_ITEM does not release what the slot held, so the old item is fetched first and
    // dropped after the new one is in place.
    KvObject *old = KvTuple_GET_ITEM(target, index);
    KvTuple_SET_ITEM(target, index, Kv_XNewRef(item));
    Kv_XDECREF(old);
    return target;
}

KvObject *tuple_resize(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t newsize;
    int makeNew = 1;
    if (!KvArg_ParseTuple(args, "On|p", &obj, &newsize, &makeNew)) return nullptr;
    obj = nullable(obj);
    KvObject *ref;
    if (makeNew) {
        if (!requireTuple(obj, "_tuple_resize")) return nullptr;
        ref = copyTuple(obj);
        if (!ref) return nullptr;
    } else {
        // With the flag off, the caller's object goes to the resize as it is, without type check
        // or copy, so null and other types reach the interface's own handling.
        ref = Kv_XNewRef(obj);
    }
    // The resize may move the tuple and so updates ref; on failure it has already dropped the
    // tuple and set ref to null, leaving nothing to release here.
    if (_KvTuple_Resize(&ref, newsize) == -1) {
        KV_APIPROBE_ASSERT(ref == NULL);
        return nullptr;
    }
    return ref;
}

KvObject *check_tuple_item_is_null(KvObject *, KvObject *args) noexcept {
    KvObject *tuple;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &tuple, &index)) return nullptr;
    if (!requireTuple(tuple, "_check_tuple_item_is_NULL") || !indexInside(tuple, index, "_check_tuple_item_is_NULL"))
        return nullptr;
    // Gives 1 for an empty slot and 0 for a filled one, without ever handing the null out as an
    // object.
    return KvLong_FromLong(KvTuple_GET_ITEM(tuple, index) == nullptr);
}

KvObject *tuple_fromarray(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t size = kOwnSize;
    if (!KvArg_ParseTuple(args, "O|n", &obj, &size)) return nullptr;
    // None stands for a null array, with size 0 unless the caller gave one; an explicit size goes
    // to the interface unchecked.
    if (obj == Kv_None) return KvTuple_FromArray(nullptr, size == kOwnSize ? 0 : size);
    if (!KvTuple_Check(obj)) {
        KvErr_SetString(KvExc_TypeError, "expect a tuple");
        return nullptr;
    }
    Kv_ssize_t own = KvTuple_GET_SIZE(obj);
    if (size == kOwnSize) size = own;
    // The array is the tuple's own item array: reading stops at its end.
    if (size < 0 || size > own) {
        KvErr_SetString(KvExc_ValueError, "tuple_fromarray: size outside the tuple");
        return nullptr;
    }
    // The new tuple takes a reference to each item, which a null slot cannot give. Only the part
    // to be copied is scanned: with size 2 of a tuple of three, an empty third slot does not
    // matter.
    for (Kv_ssize_t i = 0; i < size; ++i) {
        if (!KvTuple_GET_ITEM(obj, i)) {
            KvErr_SetString(KvExc_ValueError, "tuple_fromarray: the tuple has an empty slot");
            return nullptr;
        }
    }
    return KvTuple_FromArray(KvTuple_ITEMS(obj), size);
}

KvMethodEntry tupleMethods[] = {
    {"tuple_get_size", KV_CFUNC(tuple_get_size), METH_ONEARG, nullptr},
    {"tuple_get_item", KV_CFUNC(tuple_get_item), METH_ARGTUPLE, nullptr},
    {"tuple_set_item", KV_CFUNC(tuple_set_item), METH_ARGTUPLE, nullptr},
    {"_tuple_resize", KV_CFUNC(tuple_resize), METH_ARGTUPLE, nullptr},
    {"_check_tuple_item_is_NULL", KV_CFUNC(check_tuple_item_is_null), METH_ARGTUPLE, nullptr},
    {"tuple_fromarray", KV_CFUNC(tuple_fromarray), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_tuple(KvObject *m) noexcept { return KvModule_AddFunctions(m, tupleMethods); }

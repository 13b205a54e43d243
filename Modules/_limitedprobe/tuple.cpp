// Modules/_limitedprobe/tuple.cpp: the tuple functions of the stable interface. Item assignment
// on an exact tuple works on a fresh copy, so tuples the caller shares are never changed.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

KvObject *tuple_check(KvObject *, KvObject *arg) noexcept {
    if (!objectGiven(nullable(arg))) return nullptr;
    return KvLong_FromLong((KvType_GetFlags(Kv_TYPE(arg)) & Kv_TPFLAGS_TUPLE_SUBCLASS) ? 1 : 0);
}

KvObject *tuple_checkexact(KvObject *, KvObject *arg) noexcept {
    if (!objectGiven(nullable(arg))) return nullptr;
    return KvLong_FromLong(Kv_TYPE(arg) == &KvTuple_Type ? 1 : 0);
}

// A failed conversion reaches the constructor as -1 on purpose: the test watches what it does.
KvObject *tuple_new(KvObject *, KvObject *arg) noexcept { return KvTuple_New(KvLong_AsSsize_t(arg)); }

// The variadic interface reads as many objects as the size says, so a size beyond the objects
// given is refused here rather than letting it read arguments that were never passed.
KvObject *tuple_pack(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t size;
    KvObject *first = nullptr, *second = nullptr;
    if (!KvArg_ParseTuple(args, "n|OO", &size, &first, &second)) return nullptr;
    Kv_ssize_t given = second ? 2 : first ? 1 : 0;
    if (size > given) {
        KvErr_Format(KvExc_ValueError, "tuple_pack: size %zd is larger than the %zd objects given", size, given);
        return nullptr;
    }
    // The items packed are read later as objects: None does not stand for a null item there.
    if ((size >= 1 && !objectGiven(nullable(first))) || (size >= 2 && !objectGiven(nullable(second)))) return nullptr;
    if (second) return KvTuple_Pack(size, nullable(first), nullable(second));
    if (first) return KvTuple_Pack(size, nullable(first));
    return KvTuple_Pack(size);
}

KvObject *tuple_size(KvObject *, KvObject *arg) noexcept {
    Kv_ssize_t r = KvTuple_Size(nullable(arg));
    if (r == -1) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromSsize_t(r);
}

KvObject *tuple_getitem(KvObject *, KvObject *args) noexcept {
    KvObject *tuple;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &tuple, &index)) return nullptr;
    KvObject *item = KvTuple_GetItem(nullable(tuple), index);
    return item ? Kv_NewRef(item) : nullptr;
}

KvObject *tuple_getslice(KvObject *, KvObject *args) noexcept {
    KvObject *tuple;
    Kv_ssize_t low, high;
    if (!KvArg_ParseTuple(args, "Onn", &tuple, &low, &high)) return nullptr;
    return KvTuple_GetSlice(nullable(tuple), low, high);
}

KvObject *tuple_setitem(KvObject *, KvObject *args) noexcept {
    KvObject *tuple, *value;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "OnO", &tuple, &index, &value)) return nullptr;
    value = nullable(value);
    if (Kv_TYPE(tuple) == &KvTuple_Type) {
        Kv_ssize_t size = KvTuple_Size(tuple);
        if (size < 0) return nullptr;
        KvObject *copy = KvTuple_New(size);
        if (!copy) return nullptr;
        for (Kv_ssize_t i = 0; i < size; ++i) {
            KvObject *item = KvTuple_GetItem(tuple, i);
            if (KvTuple_SetItem(copy, i, Kv_XNewRef(item)) < 0) {
                Kv_DECREF(copy);
                return nullptr;
            }
        }
        if (KvTuple_SetItem(copy, index, Kv_XNewRef(value)) < 0) {
            Kv_DECREF(copy);
            return nullptr;
        }
        return copy;
    }
    tuple = nullable(tuple);
    if (KvTuple_SetItem(tuple, index, Kv_XNewRef(value)) < 0) return nullptr;
    return Kv_NewRef(tuple);
}

KvMethodEntry tupleMethods[] = {
    {"tuple_check", KV_CFUNC(tuple_check), METH_ONEARG, nullptr},
    {"tuple_checkexact", KV_CFUNC(tuple_checkexact), METH_ONEARG, nullptr},
    {"tuple_new", KV_CFUNC(tuple_new), METH_ONEARG, nullptr},
    {"tuple_pack", KV_CFUNC(tuple_pack), METH_ARGTUPLE, nullptr},
    {"tuple_size", KV_CFUNC(tuple_size), METH_ONEARG, nullptr},
    {"tuple_getitem", KV_CFUNC(tuple_getitem), METH_ARGTUPLE, nullptr},
    {"tuple_getslice", KV_CFUNC(tuple_getslice), METH_ARGTUPLE, nullptr},
    {"tuple_setitem", KV_CFUNC(tuple_setitem), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_tuple(KvObject *m) noexcept { return KvModule_AddFunctions(m, tupleMethods) < 0 ? -1 : 0; }

// Modules/_limitedprobe/list.cpp: the list functions of the stable interface.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// A list or an instance of a list subclass gives 1, since the subclass flag is tested rather than
// the type itself. The argument skips nullable, so None is judged as an ordinary object and gives
// 0.
KvObject *list_check(KvObject *, KvObject *arg) noexcept {
    return KvLong_FromLong((KvType_GetFlags(Kv_TYPE(arg)) & Kv_TPFLAGS_LIST_SUBCLASS) != 0);
}

// Compares the type pointer, so an instance of a list subclass gives 0 here although list_check
// gives 1 for it.
KvObject *list_check_exact(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(Kv_TYPE(arg) == &KvList_Type); }

// The converted size is used as it comes: a failed conversion reaches the list as -1.
KvObject *list_new(KvObject *, KvObject *arg) noexcept { return KvList_New(KvLong_AsSsize_t(arg)); }

KvObject *list_size(KvObject *, KvObject *arg) noexcept { return sizeResult(KvList_Size(nullable(arg))); }

// KvList_GetItem's result passes through newRefOrNull because a function called by the interpreter
// must hand back a reference the caller owns, or null on failure.
KvObject *list_getitem(KvObject *, KvObject *args) noexcept {
    KvObject *list;
    Kv_ssize_t i;
    if (!KvArg_ParseTuple(args, "On", &list, &i)) return nullptr;
    return newRefOrNull(KvList_GetItem(nullable(list), i));
}

// Takes the same arguments as list_getitem, but KvList_GetItemRef already yields an owned
// reference. Wrapping it in newRefOrNull as well would leave one reference too many.
KvObject *list_get_item_ref(KvObject *, KvObject *args) noexcept {
    KvObject *list;
    Kv_ssize_t i;
    if (!KvArg_ParseTuple(args, "On", &list, &i)) return nullptr;
    return KvList_GetItemRef(nullable(list), i);
}

// The list takes over the reference given to it, also when it refuses the item.
KvObject *list_setitem(KvObject *, KvObject *args) noexcept {
    KvObject *list, *value;
    Kv_ssize_t i;
    if (!KvArg_ParseTuple(args, "OnO", &list, &i, &value)) return nullptr;
    value = nullable(value);
    // The args tuple keeps its own reference to value, so the one the list takes over has to be
    // added here. Without it the object would end up one reference short.
    if (value) Kv_INCREF(value);
    return intResult(KvList_SetItem(nullable(list), i, value));
}

// No reference is added for value, in contrast to list_setitem: an insert does not use up the
// caller's reference. list_append works the same way.
KvObject *list_insert(KvObject *, KvObject *args) noexcept {
    KvObject *list, *value;
    Kv_ssize_t i;
    if (!KvArg_ParseTuple(args, "OnO", &list, &i, &value)) return nullptr;
    return intResult(KvList_Insert(nullable(list), i, nullable(value)));
}

KvObject *list_append(KvObject *, KvObject *args) noexcept {
    KvObject *list, *value;
    if (!KvArg_ParseTuple(args, "OO", &list, &value)) return nullptr;
    return intResult(KvList_Append(nullable(list), nullable(value)));
}

// Both bounds go to the list exactly as parsed, so out of range or reversed values are for
// KvList_GetSlice to deal with.
KvObject *list_getslice(KvObject *, KvObject *args) noexcept {
    KvObject *list;
    Kv_ssize_t low, high;
    if (!KvArg_ParseTuple(args, "Onn", &list, &low, &high)) return nullptr;
    return KvList_GetSlice(nullable(list), low, high);
}

// Null items delete the slice.
KvObject *list_setslice(KvObject *, KvObject *args) noexcept {
    KvObject *list, *items;
    Kv_ssize_t low, high;
    // The format letters must follow the order and C types of the pointers: "n" writes a
    // Kv_ssize_t, and a plain int there would be overrun.
    if (!KvArg_ParseTuple(args, "OnnO", &list, &low, &high, &items)) return nullptr;
    return intResult(KvList_SetSlice(nullable(list), low, high, nullable(items)));
}

// Sorting and reversing give a C status, which intResult turns into the returned object.
// list_astuple gets an object and passes it straight on.
KvObject *list_sort(KvObject *, KvObject *arg) noexcept { return intResult(KvList_Sort(nullable(arg))); }
KvObject *list_reverse(KvObject *, KvObject *arg) noexcept { return intResult(KvList_Reverse(nullable(arg))); }
KvObject *list_astuple(KvObject *, KvObject *arg) noexcept { return KvList_AsTuple(nullable(arg)); }

// The flag in a row must match how its function reads its second parameter: METH_ONEARG delivers
// the object itself, METH_ARGTUPLE a tuple for KvArg_ParseTuple. The null row ends the table,
// whose length is not passed along.
KvMethodEntry listMethods[] = {
    {"list_check", KV_CFUNC(list_check), METH_ONEARG, nullptr},
    {"list_check_exact", KV_CFUNC(list_check_exact), METH_ONEARG, nullptr},
    {"list_new", KV_CFUNC(list_new), METH_ONEARG, nullptr},
    {"list_size", KV_CFUNC(list_size), METH_ONEARG, nullptr},
    {"list_getitem", KV_CFUNC(list_getitem), METH_ARGTUPLE, nullptr},
    {"list_get_item_ref", KV_CFUNC(list_get_item_ref), METH_ARGTUPLE, nullptr},
    {"list_setitem", KV_CFUNC(list_setitem), METH_ARGTUPLE, nullptr},
    {"list_insert", KV_CFUNC(list_insert), METH_ARGTUPLE, nullptr},
    {"list_append", KV_CFUNC(list_append), METH_ARGTUPLE, nullptr},
    {"list_getslice", KV_CFUNC(list_getslice), METH_ARGTUPLE, nullptr},
    {"list_setslice", KV_CFUNC(list_setslice), METH_ARGTUPLE, nullptr},
    {"list_sort", KV_CFUNC(list_sort), METH_ONEARG, nullptr},
    {"list_reverse", KV_CFUNC(list_reverse), METH_ONEARG, nullptr},
    {"list_astuple", KV_CFUNC(list_astuple), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Folds a negative status into -1 and anything else into 0.
int limitedprobe_init_list(KvObject *m) noexcept { return KvModule_AddFunctions(m, listMethods) < 0 ? -1 : 0; }

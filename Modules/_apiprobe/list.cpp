// Modules/_apiprobe/list.cpp: the list area of _apiprobe: the header-level size and item
// accessors and the list functions that report errors through their result.
#include "apiprobe.h"

namespace {

using kv::apiprobe::nullable;

/// The header accessors read fields that only lists have.
bool requireList(KvObject *obj, const char *probe) noexcept {
    // The null test comes first so that KvList_Check is not handed a null pointer. Subclasses of
    // list pass as well.
    if (obj && KvList_Check(obj)) return true;
    KvErr_Format(KvExc_TypeError, "%s: expected a list", probe);
    return false;
}

KvObject *list_get_size(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireList(arg, "list_get_size")) return nullptr;
    Kv_ssize_t size = KvList_GET_SIZE(arg);
    // A result of -1 and a pending exception must occur together or not at all. For a real list
    // both sides are false, since a length is never negative.
    KV_APIPROBE_ASSERT((size == -1) == (KvErr_Occurred() != NULL));
    return KvLong_FromSsize_t(size);
}

KvObject *list_get_item(KvObject *, KvObject *args) noexcept {
    KvObject *list;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &list, &index)) return nullptr;
    list = nullable(list);
    if (!requireList(list, "list_get_item")) return nullptr;
    // The accessor itself does not look at the length; the probe keeps reads inside the items.
    if (index < 0 || index >= KvList_GET_SIZE(list)) {
        KvErr_SetString(KvExc_IndexError, "list_get_item: index out of range");
        return nullptr;
    }
    // The accessor returns a borrowed reference that the list still owns, so the caller gets a new
    // one of its own.
    return Kv_XNewRef(KvList_GET_ITEM(list, index));
}

KvObject *list_set_item(KvObject *, KvObject *args) noexcept {
    KvObject *list, *item;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "OnO", &list, &index, &item)) return nullptr;
    list = nullable(list);
    if (!requireList(list, "list_set_item")) return nullptr;
    // The limit here is the allocated capacity, not the length as in list_get_item. With 3 items
    // and room for 4, index 3 is accepted, and the length stays 3.
    if (index < 0 || index >= reinterpret_cast<KvListObject *>(list)->ob_capacity) {
        KvErr_SetString(KvExc_IndexError, "list_set_item: index out of range");
        return nullptr;
    }
    // The list takes over the reference it is given, while the argument tuple keeps its own, so an
    // extra one is made first.
    KvList_SET_ITEM(list, index, Kv_XNewRef(nullable(item)));
    Kv_RETURN_NONE;
}

// Turns a status into a probe result: -1 must come with an exception and becomes null, while other
// values are returned as an integer, so success shows up as 0.
KvObject *listResult(int rc) noexcept {
    if (rc == -1) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    return KvLong_FromLong(rc);
}

// There is no requireList here or in list_extend, so a wrong argument reaches the list function
// itself and its own error result is what the caller sees.
KvObject *list_clear(KvObject *, KvObject *arg) noexcept { return listResult(KvList_Clear(nullable(arg))); }

KvObject *list_extend(KvObject *, KvObject *args) noexcept {
    KvObject *list, *iterable;
    if (!KvArg_ParseTuple(args, "OO", &list, &iterable)) return nullptr;
    return listResult(KvList_Extend(nullable(list), nullable(iterable)));
}

KvObject *test_list_api(KvObject *, KvObject *) noexcept {
    constexpr long count = 30;
    // The new list already has length 30, but its slots are empty until the loop fills them.
    // Releasing it half filled is allowed, which the error path in the loop relies on.
    KvObject *list = KvList_New(count);
    if (!list) return nullptr;
    for (long i = 0; i < count; ++i) {
        KvObject *v = KvLong_FromLong(i);
        if (!v) {
            Kv_DECREF(list);
            return nullptr;
        }
        // The list now owns v, so v is not released here.
        KvList_SET_ITEM(list, i, v);
    }
    if (KvList_Reverse(list) != 0) {
        Kv_DECREF(list);
        return nullptr;
    }
    for (long i = 0; i < count; ++i) {
        // The slots were filled with 0 to 29, so after the reversal slot i must hold 29 - i: slot
        // 0 holds 29 and slot 29 holds 0.
        if (KvLong_AsLong(KvList_GET_ITEM(list, i)) != count - 1 - i) {
            KvErr_SetString(KvExc_AssertionError, "test_list_api: reverse screwed up");
            Kv_DECREF(list);
            return nullptr;
        }
    }
    Kv_DECREF(list);
    Kv_RETURN_NONE;
}

KvMethodEntry listMethods[] = {
    {"list_get_size", KV_CFUNC(list_get_size), METH_ONEARG, nullptr},
    {"list_get_item", KV_CFUNC(list_get_item), METH_ARGTUPLE, nullptr},
    {"list_set_item", KV_CFUNC(list_set_item), METH_ARGTUPLE, nullptr},
    {"list_clear", KV_CFUNC(list_clear), METH_ONEARG, nullptr},
    {"list_extend", KV_CFUNC(list_extend), METH_ARGTUPLE, nullptr},
    {"test_list_api", KV_CFUNC(test_list_api), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_list(KvObject *m) noexcept { return KvModule_AddFunctions(m, listMethods); }

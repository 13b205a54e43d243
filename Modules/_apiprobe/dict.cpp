// Modules/_apiprobe/dict.cpp: the dict area of _apiprobe: the lookups, set-default and pop
// functions that hand out strong references, iteration while values are replaced, and the type
// tests of dicts of either kind.
#include "apiprobe.h"

namespace {

using kv::apiprobe::nullable;

using kv::apiprobe::invalidCode;
using kv::apiprobe::optionalResult;
using kv::apiprobe::statusResult;

// Exercises the native dict calls and checks their contract, above all what they leave in output
// pointers. Outputs start as UNINITIALIZED_PTR, so a call that forgets to write one can be told
// from a call that stored null. Object arguments pass through nullable(), which lets a script send
// a null pointer, and shared helpers such as statusResult() and optionalResult() turn return codes
// into script results. The iteration test stands alone and builds its own dicts.
KvObject *dict_containsstring(KvObject *, KvObject *args) noexcept {
    KvObject *dict;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    return statusResult(KvDict_ContainsString(nullable(dict), key));
}

KvObject *dict_getitemref(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key;
    if (!KvArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    // The marker is neither null nor a real object, so optionalResult() gets the code together
    // with whatever the call really stored.
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvDict_GetItemRef(nullable(dict), nullable(key), &value);
    return optionalResult("dict_getitemref", "KvDict_GetItemRef", rc, value, KvExc_KeyError);
}

KvObject *dict_getitemstringref(KvObject *, KvObject *args) noexcept {
    KvObject *dict;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    KvObject *value = UNINITIALIZED_PTR;
    // The size filled in by "z#" is not passed on; the lookup receives just the key pointer.
    int rc = KvDict_GetItemStringRef(nullable(dict), key, &value);
    return optionalResult("dict_getitemstringref", "KvDict_GetItemStringRef", rc, value, KvExc_KeyError);
}

KvObject *dict_setdefault(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key, *deflt;
    if (!KvArg_ParseTuple(args, "OOO", &dict, &key, &deflt)) return nullptr;
    // This older call returns a borrowed reference, so a new one is taken for the caller. The
    // null-tolerant form lets a failure through with its error.
    return Kv_XNewRef(KvDict_SetDefault(nullable(dict), nullable(key), nullable(deflt)));
}

KvObject *dict_setdefaultref(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key, *deflt;
    if (!KvArg_ParseTuple(args, "OOO", &dict, &key, &deflt)) return nullptr;
    // Converted before the call because the result is compared with deflt below, and both sides
    // must be the same pointer.
    deflt = nullable(deflt);
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvDict_SetDefaultRef(nullable(dict), nullable(key), deflt, &value);
    if (rc == -1) {
        KV_APIPROBE_ASSERT(value == NULL);
        return nullptr;
    }
    // Code 0 means the key was missing and the default was inserted, so the value must be the
    // default itself. Code 1 means an existing value was found. In both cases value is a strong
    // reference that passes to the caller.
    if (rc == 0) {
        KV_APIPROBE_ASSERT(value == deflt);
        return value;
    }
    if (rc == 1) return value;
    // Reached on a code other than -1, 0 or 1. No return follows, so invalidCode() must not come
    // back.
    invalidCode("dict_setdefaultref", "KvDict_SetDefaultRef");
}

/// The result code and the popped value (None when the key was missing).
KvObject *popResult(int rc, KvObject *value) noexcept {
    // On failure the output must have been set to null, not left at the marker, and the error is
    // passed on.
    if (rc < 0) {
        KV_APIPROBE_ASSERT(value == NULL);
        return nullptr;
    }
    if (rc == 0) {
        KV_APIPROBE_ASSERT(value == NULL);
        // A new reference to None is needed because the "N" format below uses one up, just as it
        // does with a popped value.
        value = Kv_NewRef(Kv_None);
    } else {
        KV_APIPROBE_ASSERT(value != NULL);
    }
    // "N" hands the reference over to the tuple, so nothing is released here. A missing key gives
    // (0, None); a popped 5 gives (1, 5).
    return Kv_BuildValue("iN", rc, value);
}

KvObject *dict_pop(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key;
    if (!KvArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvDict_Pop(nullable(dict), nullable(key), &value);
    return popResult(rc, value);
}

// Passes null for the output, which tells the call to drop the removed value; the script sees the
// status alone.
KvObject *dict_pop_null(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key;
    if (!KvArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    return statusResult(KvDict_Pop(nullable(dict), nullable(key), nullptr));
}

KvObject *dict_popstring(KvObject *, KvObject *args) noexcept {
    KvObject *dict;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    KvObject *value = UNINITIALIZED_PTR;
    int rc = KvDict_PopString(nullable(dict), key, &value);
    return popResult(rc, value);
}

KvObject *dict_popstring_null(KvObject *, KvObject *args) noexcept {
    KvObject *dict;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    return statusResult(KvDict_PopString(nullable(dict), key, nullptr));
}

// Builds dicts of 0 to 199 entries that map j to j, then adds one to each value while iterating.
// With i = 3, {0: 0, 1: 1, 2: 2} becomes {0: 1, 1: 2, 2: 3} in 3 steps. Replacing the value of an
// existing key adds no entry, so the iteration may go on.
KvObject *test_dict_iteration(KvObject *, KvObject *) noexcept {
    for (long i = 0; i < 200; ++i) {
        KvObject *dict = KvDict_New();
        if (!dict) return nullptr;
        for (long j = 0; j < i; ++j) {
            KvObject *v = KvLong_FromLong(j);
            if (!v || KvDict_SetItem(dict, v, v) < 0) {
                // v may be null here if creating the number failed, hence the null-tolerant
                // release.
                Kv_XDECREF(v);
                Kv_DECREF(dict);
                return nullptr;
            }
            // The dict holds its own references as key and value, so the local one can go.
            Kv_DECREF(v);
        }
        Kv_ssize_t pos = 0;
        long steps = 0;
        KvObject *key = UNINITIALIZED_PTR, *value = UNINITIALIZED_PTR;
        while (KvDict_Next(dict, &pos, &key, &value)) {
            KV_APIPROBE_ASSERT(key != UNINITIALIZED_PTR);
            KV_APIPROBE_ASSERT(value != UNINITIALIZED_PTR);
            // value is borrowed from the dict and may die once it is replaced below, so the number
            // is read first.
            long n = KvLong_AsLong(value);
            // -1 is also a valid number, so the error state decides whether the conversion failed.
            KvObject *next = (n == -1 && KvErr_Occurred()) ? nullptr : KvLong_FromLong(n + 1);
            if (!next || KvDict_SetItem(dict, key, next) < 0) {
                Kv_XDECREF(next);
                Kv_DECREF(dict);
                return nullptr;
            }
            Kv_DECREF(next);
            ++steps;
            // Reset for the next round, so that the checks at the top of the loop prove a fresh
            // write and not a leftover.
            key = UNINITIALIZED_PTR;
            value = UNINITIALIZED_PTR;
        }
        // The final call, which returns false, must leave both outputs untouched. For the empty
        // dict at i = 0 this is the first call.
        KV_APIPROBE_ASSERT(key == UNINITIALIZED_PTR);
        KV_APIPROBE_ASSERT(value == UNINITIALIZED_PTR);
        // Released before the count is compared, so the failure return below has nothing left to
        // free.
        Kv_DECREF(dict);
        if (steps != i) {
            KvErr_SetString(KvExc_AssertionError, "test_dict_iteration: dict iteration went wrong ");
            return nullptr;
        }
    }
    Kv_RETURN_NONE;
}

/// The type tests read the type of their argument, which a null pointer does not have.
KvTypeObject *typeOf(KvObject *arg) noexcept {
    if (arg) return Kv_TYPE(arg);
    // Sets an error, so the callers can simply return null when they get no type.
    KvErr_BadInternalCall();
    return nullptr;
}

// The direct comparison settles the exact type at once; the subtype walk is needed for classes
// derived from it.
bool isFrozenDict(KvTypeObject *tp) noexcept { return tp == &KvFrozenDict_Type || KvType_IsSubtype(tp, &KvFrozenDict_Type); }

KvObject *frozendict_check(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *tp = typeOf(nullable(arg));
    return tp ? KvLong_FromLong(isFrozenDict(tp)) : nullptr;
}

// Compares the type itself, so an instance of a subclass gives 0 here but 1 from
// frozendict_check().
KvObject *frozendict_checkexact(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *tp = typeOf(nullable(arg));
    return tp ? KvLong_FromLong(tp == &KvFrozenDict_Type) : nullptr;
}

KvObject *anydict_check(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *tp = typeOf(nullable(arg));
    // Dict subclasses are recognised by a type flag, while frozen dicts need the separate test by
    // type.
    return tp ? KvLong_FromLong(KvType_FastSubclass(tp, Kv_TPFLAGS_DICT_SUBCLASS) || isFrozenDict(tp)) : nullptr;
}

KvObject *anydict_checkexact(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *tp = typeOf(nullable(arg));
    // Accepts exactly two types; subclasses of either give 0.
    return tp ? KvLong_FromLong(tp == &KvDict_Type || tp == &KvFrozenDict_Type) : nullptr;
}

KvObject *frozendict_new(KvObject *, KvObject *arg) noexcept { return KvFrozenDict_New(nullable(arg)); }

// Entries with METH_ONEARG receive the object itself, which nullable() then converts; the others
// parse a tuple or, for the iteration test, ignore the argument.
KvMethodEntry dictMethods[] = {
    {"dict_containsstring", KV_CFUNC(dict_containsstring), METH_ARGTUPLE, nullptr},
    {"dict_getitemref", KV_CFUNC(dict_getitemref), METH_ARGTUPLE, nullptr},
    {"dict_getitemstringref", KV_CFUNC(dict_getitemstringref), METH_ARGTUPLE, nullptr},
    {"dict_setdefault", KV_CFUNC(dict_setdefault), METH_ARGTUPLE, nullptr},
    {"dict_setdefaultref", KV_CFUNC(dict_setdefaultref), METH_ARGTUPLE, nullptr},
    {"dict_pop", KV_CFUNC(dict_pop), METH_ARGTUPLE, nullptr},
    {"dict_pop_null", KV_CFUNC(dict_pop_null), METH_ARGTUPLE, nullptr},
    {"dict_popstring", KV_CFUNC(dict_popstring), METH_ARGTUPLE, nullptr},
    {"dict_popstring_null", KV_CFUNC(dict_popstring_null), METH_ARGTUPLE, nullptr},
    {"test_dict_iteration", KV_CFUNC(test_dict_iteration), METH_ZEROARGS, nullptr},
    {"frozendict_check", KV_CFUNC(frozendict_check), METH_ONEARG, nullptr},
    {"frozendict_checkexact", KV_CFUNC(frozendict_checkexact), METH_ONEARG, nullptr},
    {"anydict_check", KV_CFUNC(anydict_check), METH_ONEARG, nullptr},
    {"anydict_checkexact", KV_CFUNC(anydict_checkexact), METH_ONEARG, nullptr},
    {"frozendict_new", KV_CFUNC(frozendict_new), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_dict(KvObject *m) noexcept { return KvModule_AddFunctions(m, dictMethods); }

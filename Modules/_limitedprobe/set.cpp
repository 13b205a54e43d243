// Modules/_limitedprobe/set.cpp: the set and frozenset functions of the stable interface, and
// fixed self-tests of adding to a frozenset nothing else has seen yet, of its tracking by the
// collector, and of the membership test's refusal of an unhashable key.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// The type tests report through their return value alone, so an exception pending here would mean
// a test went wrong; the assertion catches that before the answer becomes the integer 0 or 1.
KvObject *checkResult(bool r) noexcept {
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(r);
}

// The argument is used as given, not passed through nullable, so None is an ordinary object whose
// type is no set and the answer is 0. Instances of subclasses count.
KvObject *set_check(KvObject *, KvObject *arg) noexcept { return checkResult(isTypeOrSubtype(arg, &KvSet_Type)); }
// Compares type pointers, so an instance of a subclass of set gives 0 here and 1 from set_check.
KvObject *set_checkexact(KvObject *, KvObject *arg) noexcept { return checkResult(Kv_TYPE(arg) == &KvSet_Type); }

KvObject *frozenset_check(KvObject *, KvObject *arg) noexcept {
    return checkResult(isTypeOrSubtype(arg, &KvFrozenSet_Type));
}

KvObject *frozenset_checkexact(KvObject *, KvObject *arg) noexcept {
    return checkResult(Kv_TYPE(arg) == &KvFrozenSet_Type);
}

// Neither of the two types derives from the other, so both have to be tested. The pointer
// comparisons come first and spare exact sets and frozensets the walk through the base types.
KvObject *anyset_check(KvObject *, KvObject *arg) noexcept {
    KvTypeObject *type = Kv_TYPE(arg);
    return checkResult(type == &KvSet_Type || type == &KvFrozenSet_Type || KvType_IsSubtype(type, &KvSet_Type) ||
                       KvType_IsSubtype(type, &KvFrozenSet_Type));
}

KvObject *anyset_checkexact(KvObject *, KvObject *arg) noexcept {
    return checkResult(Kv_TYPE(arg) == &KvSet_Type || Kv_TYPE(arg) == &KvFrozenSet_Type);
}

// An absent iterable is null; None is passed on as None.
KvObject *set_new(KvObject *, KvObject *args) noexcept {
    KvObject *iterable = nullptr;
    if (!KvArg_ParseTuple(args, "|O", &iterable)) return nullptr;
    return KvSet_New(iterable);
}

// Follows the same rule as set_new: the initial null survives when the argument is left out,
// because an optional format unit does not write its target then.
KvObject *frozenset_new(KvObject *, KvObject *args) noexcept {
    KvObject *iterable = nullptr;
    if (!KvArg_ParseTuple(args, "|O", &iterable)) return nullptr;
    return KvFrozenSet_New(iterable);
}

// nullable turns None into a null pointer, which lets a script probe how the runtime answers a
// null set. The same holds for the functions below that use it.
KvObject *set_size(KvObject *, KvObject *arg) noexcept { return sizeResult(KvSet_Size(nullable(arg))); }

// The runtime's answer has three values: 1 for present, 0 for absent, negative with an exception
// set. It must go through intResult so that the last becomes a raised exception and not a number.
KvObject *set_contains(KvObject *, KvObject *args) noexcept {
    KvObject *set, *key;
    if (!KvArg_ParseTuple(args, "OO", &set, &key)) return nullptr;
    return intResult(KvSet_Contains(nullable(set), nullable(key)));
}

KvObject *set_add(KvObject *, KvObject *args) noexcept {
    KvObject *set, *key;
    if (!KvArg_ParseTuple(args, "OO", &set, &key)) return nullptr;
    return intResult(KvSet_Add(nullable(set), nullable(key)));
}

KvObject *set_discard(KvObject *, KvObject *args) noexcept {
    KvObject *set, *key;
    if (!KvArg_ParseTuple(args, "OO", &set, &key)) return nullptr;
    return intResult(KvSet_Discard(nullable(set), nullable(key)));
}

KvObject *set_pop(KvObject *, KvObject *arg) noexcept { return KvSet_Pop(nullable(arg)); }
KvObject *set_clear(KvObject *, KvObject *arg) noexcept { return intResult(KvSet_Clear(nullable(arg))); }

// ---- self-tests -------------------------------------------------------------------------------

KvObject *testFailed(const char *test, const char *check) noexcept {
    // Sets the exception and hands back null, so a test can report and leave in one return
    // statement. The caller must release its references before that.
    KvErr_Format(KvExc_AssertionError, "%s: %s", test, check);
    return nullptr;
}

// A frozenset may be filled through KvSet_Add only while its creator holds the sole reference, so
// fs must not be handed to anything else before the add.
KvObject *test_frozenset_add_in_capi(KvObject *, KvObject *) noexcept {
    KvObject *fs = KvFrozenSet_New(nullptr);
    if (!fs) return nullptr;
    KvObject *num = KvLong_FromLong(1);
    if (!num) {
        Kv_DECREF(fs);
        return nullptr;
    }
    // result stays null unless the value was found. contains stays -1 when the add fails and turns
    // negative when the lookup fails; both calls have then set their own exception, so neither
    // branch below runs.
    KvObject *result = nullptr;
    int contains = -1;
    if (KvSet_Add(fs, num) == 0) contains = KvSet_Contains(fs, num);
    if (contains == 0)
        KvErr_SetString(KvExc_ValueError, "set does not contain expected value");
    else if (contains > 0)
        result = noneRef();
    // All three outcomes meet here, so the two references are given back once, whatever happened
    // above.
    Kv_DECREF(fs);
    Kv_DECREF(num);
    return result;
}

KvObject *test_frozenset_add_in_capi_tracking_immutable(KvObject *, KvObject *) noexcept {
    KvObject *fs = KvFrozenSet_New(nullptr);
    if (!fs) return nullptr;
    // The constant is a borrowed reference and must not be released; fs is the one object this
    // test owns.
    if (KvSet_Add(fs, Kv_GetConstantBorrowed(Kv_CONSTANT_TRUE)) < 0) {
        Kv_DECREF(fs);
        return nullptr;
    }
    // The state has to be read before the release, which frees the frozenset.
    bool tracked = KvObject_GC_IsTracked(fs);
    Kv_DECREF(fs);
    if (tracked)
        return testFailed("test_frozenset_add_in_capi_tracking_immutable",
                          "frozenset with only bool should not be GC tracked");
    return noneRef();
}

KvObject *test_frozenset_add_in_capi_tracking(KvObject *, KvObject *) noexcept {
    const char *test = "test_frozenset_add_in_capi_tracking";
    KvObject *fs = KvFrozenSet_New(nullptr);
    if (!fs) return nullptr;
    // The element must be an object the collector tracks. A new exception class is one, while an
    // integer or a bool would not be.
    KvObject *el = KvErr_NewException("_limitedprobe.kv_set_add", nullptr, nullptr);
    if (!el) {
        Kv_DECREF(fs);
        return nullptr;
    }
    // Checks the premise first: with an untracked element the final check on the frozenset would
    // prove nothing.
    if (!KvObject_GC_IsTracked(el)) {
        Kv_DECREF(fs);
        Kv_DECREF(el);
        return testFailed(test, "test object should be tracked");
    }
    if (KvSet_Add(fs, el) < 0) {
        Kv_DECREF(fs);
        Kv_DECREF(el);
        return nullptr;
    }
    // The frozenset holds its own reference to the element, so this one can go before the tracking
    // state is read.
    Kv_DECREF(el);
    bool tracked = KvObject_GC_IsTracked(fs);
    Kv_DECREF(fs);
    if (!tracked) return testFailed(test, "frozenset with with GC tracked object should be tracked");
    return noneRef();
}

// The script-level "in" operator looks up a set key as if it were a frozenset. KvSet_Contains must
// not do so, and has to raise TypeError instead.
KvObject *test_set_contains_does_not_convert_unhashable_key(KvObject *, KvObject *) noexcept {
    KvObject *outer = KvSet_New(nullptr);
    if (!outer) return nullptr;
    KvObject *needle = KvSet_New(nullptr);
    if (!needle) {
        Kv_DECREF(outer);
        return nullptr;
    }
    KvObject *num = KvLong_FromLong(42);
    if (!num || KvSet_Add(needle, num) < 0) {
        // num may be null here, as the condition also covers a failed creation, hence the
        // null-tolerant release.
        Kv_XDECREF(num);
        Kv_DECREF(needle);
        Kv_DECREF(outer);
        return nullptr;
    }
    int result = KvSet_Contains(outer, needle);
    Kv_DECREF(num);
    Kv_DECREF(needle);
    Kv_DECREF(outer);
    // Both 0 and 1 count as failure: even for the empty outer set, the key has to be hashed and
    // refused.
    if (result >= 0) {
        KvErr_SetString(KvExc_AssertionError, "KvSet_Contains should have raised TypeError for unhashable key");
        return nullptr;
    }
    // An exception of another kind stays pending and becomes the test's own error. The expected
    // TypeError has to be cleared, since a non-null result must not be returned with an exception
    // set.
    if (!KvErr_ExceptionMatches(KvExc_TypeError)) return nullptr;
    KvErr_Clear();
    return noneRef();
}

// The flag must fit how a function reads its second parameter: the object itself for METH_ONEARG,
// a tuple to parse for METH_ARGTUPLE. The null name ends the table.
KvMethodEntry setMethods[] = {
    {"set_check", KV_CFUNC(set_check), METH_ONEARG, nullptr},
    {"set_checkexact", KV_CFUNC(set_checkexact), METH_ONEARG, nullptr},
    {"frozenset_check", KV_CFUNC(frozenset_check), METH_ONEARG, nullptr},
    {"frozenset_checkexact", KV_CFUNC(frozenset_checkexact), METH_ONEARG, nullptr},
    {"anyset_check", KV_CFUNC(anyset_check), METH_ONEARG, nullptr},
    {"anyset_checkexact", KV_CFUNC(anyset_checkexact), METH_ONEARG, nullptr},
    {"set_new", KV_CFUNC(set_new), METH_ARGTUPLE, nullptr},
    {"frozenset_new", KV_CFUNC(frozenset_new), METH_ARGTUPLE, nullptr},
    {"set_size", KV_CFUNC(set_size), METH_ONEARG, nullptr},
    {"set_contains", KV_CFUNC(set_contains), METH_ARGTUPLE, nullptr},
    {"set_add", KV_CFUNC(set_add), METH_ARGTUPLE, nullptr},
    {"set_discard", KV_CFUNC(set_discard), METH_ARGTUPLE, nullptr},
    {"set_pop", KV_CFUNC(set_pop), METH_ONEARG, nullptr},
    {"set_clear", KV_CFUNC(set_clear), METH_ONEARG, nullptr},
    {"test_frozenset_add_in_capi", KV_CFUNC(test_frozenset_add_in_capi), METH_ZEROARGS, nullptr},
    {"test_frozenset_add_in_capi_tracking", KV_CFUNC(test_frozenset_add_in_capi_tracking), METH_ZEROARGS, nullptr},
    {"test_frozenset_add_in_capi_tracking_immutable", KV_CFUNC(test_frozenset_add_in_capi_tracking_immutable),
     METH_ZEROARGS, nullptr},
    {"test_set_contains_does_not_convert_unhashable_key", KV_CFUNC(test_set_contains_does_not_convert_unhashable_key),
     METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_set(KvObject *m) noexcept { return KvModule_AddFunctions(m, setMethods) < 0 ? -1 : 0; }

// Modules/_limitedprobe/object.cpp: the constant table of the stable interface, and fixed
// self-tests of reference counting (the inline forms from the header and the exported functions)
// and of object identity.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

KvObject *get_constant(KvObject *, KvObject *args) noexcept {
    int id;
    if (!KvArg_ParseTuple(args, "i", &id)) return nullptr;
    // The id is parsed as a signed int and then cast, so -1 arrives as the largest unsigned value
    // and it is left to the lookup to refuse it.
    KvObject *obj = Kv_GetConstant(static_cast<unsigned int>(id));
    // A null result without a pending error would break the calling convention, so the probe
    // checks that the lookup explained its refusal.
    if (!obj) KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
    // Kv_GetConstant gives a reference of its own, so it can be returned as it is;
    // get_constant_borrowed has to add one first.
    return obj;
}

KvObject *get_constant_borrowed(KvObject *, KvObject *args) noexcept {
    int id;
    if (!KvArg_ParseTuple(args, "i", &id)) return nullptr;
    KvObject *obj = Kv_GetConstantBorrowed(static_cast<unsigned int>(id));
    if (!obj) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    // The lookup lends its reference, while the interpreter will release the one it gets from this
    // function. Without the increment that release would be one too many.
    _Kv_IncRef(obj);
    return obj;
}

// The constants are immortal: the references taken here need no release.
KvObject *test_constants(KvObject *, KvObject *) noexcept {
    // Compares addresses: the constant from the table must be the very object the header's name
    // stands for.
    KV_LIMITEDPROBE_ASSERT(Kv_None == Kv_GetConstant(Kv_CONSTANT_NONE));
    KV_LIMITEDPROBE_ASSERT(Kv_False == Kv_GetConstant(Kv_CONSTANT_FALSE));
    KV_LIMITEDPROBE_ASSERT(Kv_True == Kv_GetConstant(Kv_CONSTANT_TRUE));
    KV_LIMITEDPROBE_ASSERT(Kv_Ellipsis == Kv_GetConstant(Kv_CONSTANT_ELLIPSIS));
    KV_LIMITEDPROBE_ASSERT(Kv_NotImplemented == Kv_GetConstant(Kv_CONSTANT_NOT_IMPLEMENTED));
    // Walks the ids by counting up, which relies on them being consecutive from NONE to
    // NOT_IMPLEMENTED. Both lookups must give the same object for each id.
    for (unsigned int id = Kv_CONSTANT_NONE; id <= Kv_CONSTANT_NOT_IMPLEMENTED; id++)
        KV_LIMITEDPROBE_ASSERT(Kv_GetConstant(id) == Kv_GetConstantBorrowed(id));
    return noneRef();
}

// The leak tests balance their counts; a test run watching the total count sees any slip.
KvObject *test_incref_doesnt_leak(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvLong_FromLong(0);
    if (!obj) return nullptr;
    // The creation gives one reference and the two increments add two, so three releases bring the
    // balance back to zero.
    Kv_INCREF(obj);
    Kv_INCREF(obj);
    Kv_DECREF(obj);
    Kv_DECREF(obj);
    Kv_DECREF(obj);
    return noneRef();
}

KvObject *test_xincref_doesnt_leak(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvLong_FromLong(0);
    if (!obj) return nullptr;
    Kv_INCREF(obj);
    // The same balance as in the plain test, with one increment going through the form that
    // accepts null.
    Kv_XINCREF(obj);
    Kv_DECREF(obj);
    Kv_DECREF(obj);
    Kv_DECREF(obj);
    return noneRef();
}

KvObject *test_decref_doesnt_leak(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvLong_FromLong(0);
    if (!obj) return nullptr;
    Kv_DECREF(obj);
    return noneRef();
}

KvObject *test_xdecref_doesnt_leak(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvLong_FromLong(0);
    if (!obj) return nullptr;
    // Releases the one reference from the creation, through the form that accepts null, here with
    // a real object.
    Kv_XDECREF(obj);
    return noneRef();
}

KvObject *test_incref_decref_API(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvLong_FromLong(0);
    if (!obj) return nullptr;
    // Uses the exported functions instead of the inline forms: one reference from the creation,
    // one added, two released.
    Kv_IncRef(obj);
    Kv_DecRef(obj);
    Kv_DecRef(obj);
    return noneRef();
}

// The clear operation on a plain variable and on an element of an array.
KvObject *test_kv_clear(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvList_New(0);
    if (!obj) return nullptr;
    Kv_CLEAR(obj);
    // Clearing must both drop the reference and null the variable, so there is nothing left to
    // release afterwards.
    KV_LIMITEDPROBE_ASSERT(obj == NULL);
    // The array element shows that the operation works on an expression such as slots[0] as well
    // as on a plain name.
    KvObject *slots[1] = {KvList_New(0)};
    if (!slots[0]) return nullptr;
    Kv_CLEAR(slots[0]);
    KV_LIMITEDPROBE_ASSERT(slots[0] == NULL);
    return noneRef();
}

// Both forms of replacing a reference: the plain one and the one that tolerates null.
KvObject *test_kv_setref(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvList_New(0);
    if (!obj) return nullptr;
    KvObject *other = KvList_New(0);
    if (!other) {
        // The first list is already owned at this point and would leak if the second could not be
        // made.
        Kv_DECREF(obj);
        return nullptr;
    }
    // Releases the first list and moves the second one's reference into obj. No count is added, so
    // obj and other now share one reference.
    Kv_SETREF(obj, other);
    KV_LIMITEDPROBE_ASSERT(obj == other);
    // Releases the second list through obj. Releasing other as well would drop the same reference
    // twice.
    Kv_DECREF(obj);

    KvObject *xobj = KvList_New(0);
    if (!xobj) return nullptr;
    KvObject *xother = KvList_New(0);
    if (!xother) {
        Kv_DECREF(xobj);
        return nullptr;
    }
    Kv_XSETREF(xobj, xother);
    KV_LIMITEDPROBE_ASSERT(xobj == xother);
    // Replacing with null drops the last reference to the second list, so no release follows.
    Kv_XSETREF(xobj, NULL);
    KV_LIMITEDPROBE_ASSERT(xobj == NULL);
    return noneRef();
}

KvObject *test_refcount_macros(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvList_New(0);
    if (!obj) return nullptr;
    // A newly made list has one owner, which gives the test an exact count to start from.
    KV_LIMITEDPROBE_ASSERT(Kv_REFCNT(obj) == 1);
    Kv_INCREF(obj);
    KV_LIMITEDPROBE_ASSERT(Kv_REFCNT(obj) == 2);
    Kv_DECREF(obj);
    Kv_XINCREF(obj);
    // The count went from 2 to 1 with the plain decrement and back to 2 with the null-tolerant
    // increment. The two releases below take it to 0.
    KV_LIMITEDPROBE_ASSERT(Kv_REFCNT(obj) == 2);
    Kv_XDECREF(obj);
    Kv_DECREF(obj);
    return noneRef();
}

KvObject *test_refcount_funcs(KvObject *, KvObject *) noexcept {
    KvObject *obj = KvList_New(0);
    if (!obj) return nullptr;
    KV_LIMITEDPROBE_ASSERT(Kv_REFCNT(obj) == 1);
    // Returns the object it was given with one more reference, so ref and obj are the same address
    // and the count is 2.
    KvObject *ref = Kv_NewRef(obj);
    KV_LIMITEDPROBE_ASSERT(ref == obj);
    KV_LIMITEDPROBE_ASSERT(Kv_REFCNT(obj) == 2);
    // Back to 1, so that the check after Kv_XNewRef can expect 2 again.
    Kv_DECREF(ref);
    KvObject *xref = Kv_XNewRef(obj);
    KV_LIMITEDPROBE_ASSERT(xref == obj);
    KV_LIMITEDPROBE_ASSERT(Kv_REFCNT(obj) == 2);
    Kv_DECREF(xref);
    // Null goes in and null comes out, with no count to change.
    KV_LIMITEDPROBE_ASSERT(Kv_XNewRef(NULL) == NULL);
    Kv_DECREF(obj);
    return noneRef();
}

// Compile-time operations: nothing is left to check once the module has compiled.
KvObject *test_min_max_abs_macros(KvObject *, KvObject *) noexcept { return noneRef(); }

KvObject *test_kv_is_macros(KvObject *, KvObject *) noexcept {
    KvObject *o_none = Kv_GetConstantBorrowed(Kv_CONSTANT_NONE);
    KvObject *o_true = Kv_GetConstantBorrowed(Kv_CONSTANT_TRUE);
    KvObject *o_false = Kv_GetConstantBorrowed(Kv_CONSTANT_FALSE);
    // A new list is a distinct object, so it must differ from the three constants. The constants
    // are borrowed, and obj alone is released at the end.
    KvObject *obj = KvList_New(0);
    if (!obj) return nullptr;
    KV_LIMITEDPROBE_ASSERT(obj == obj);
    KV_LIMITEDPROBE_ASSERT(!(obj == o_none));
    KV_LIMITEDPROBE_ASSERT(o_none == o_none);
    KV_LIMITEDPROBE_ASSERT(!(obj == o_none));
    KV_LIMITEDPROBE_ASSERT(o_true == o_true);
    // True and False are compared in both orders, here and below, and must differ either way.
    KV_LIMITEDPROBE_ASSERT(!(o_false == o_true));
    KV_LIMITEDPROBE_ASSERT(!(obj == o_true));
    KV_LIMITEDPROBE_ASSERT(o_false == o_false);
    KV_LIMITEDPROBE_ASSERT(!(o_true == o_false));
    KV_LIMITEDPROBE_ASSERT(!(obj == o_false));
    Kv_DECREF(obj);
    return noneRef();
}

KvObject *test_kv_is_funcs(KvObject *, KvObject *) noexcept {
    KvObject *o_none = Kv_GetConstantBorrowed(Kv_CONSTANT_NONE);
    KvObject *o_true = Kv_GetConstantBorrowed(Kv_CONSTANT_TRUE);
    KvObject *o_false = Kv_GetConstantBorrowed(Kv_CONSTANT_FALSE);
    KvObject *obj = KvList_New(0);
    if (!obj) return nullptr;
    // The checks of test_kv_is_macros again, this time through the Kv_Is call rather than a direct
    // pointer comparison.
    KV_LIMITEDPROBE_ASSERT(Kv_Is(obj, obj));
    KV_LIMITEDPROBE_ASSERT(!Kv_Is(obj, o_none));
    KV_LIMITEDPROBE_ASSERT(Kv_Is(o_none, o_none));
    KV_LIMITEDPROBE_ASSERT(!Kv_Is(obj, o_none));
    KV_LIMITEDPROBE_ASSERT(Kv_Is(o_true, o_true));
    KV_LIMITEDPROBE_ASSERT(!Kv_Is(o_false, o_true));
    KV_LIMITEDPROBE_ASSERT(!Kv_Is(obj, o_true));
    KV_LIMITEDPROBE_ASSERT(Kv_Is(o_false, o_false));
    KV_LIMITEDPROBE_ASSERT(!Kv_Is(o_true, o_false));
    KV_LIMITEDPROBE_ASSERT(!Kv_Is(obj, o_false));
    Kv_DECREF(obj);
    return noneRef();
}

// The two constant lookups unpack an id from a tuple and need METH_ARGTUPLE; the self-tests take
// no arguments. A new test becomes callable once it has a row above the null one.
KvMethodEntry objectMethods[] = {
    {"get_constant", KV_CFUNC(get_constant), METH_ARGTUPLE, nullptr},
    {"get_constant_borrowed", KV_CFUNC(get_constant_borrowed), METH_ARGTUPLE, nullptr},
    {"test_constants", KV_CFUNC(test_constants), METH_ZEROARGS, nullptr},
    {"test_xincref_doesnt_leak", KV_CFUNC(test_xincref_doesnt_leak), METH_ZEROARGS, nullptr},
    {"test_incref_doesnt_leak", KV_CFUNC(test_incref_doesnt_leak), METH_ZEROARGS, nullptr},
    {"test_xdecref_doesnt_leak", KV_CFUNC(test_xdecref_doesnt_leak), METH_ZEROARGS, nullptr},
    {"test_decref_doesnt_leak", KV_CFUNC(test_decref_doesnt_leak), METH_ZEROARGS, nullptr},
    {"test_incref_decref_API", KV_CFUNC(test_incref_decref_API), METH_ZEROARGS, nullptr},
    {"test_kv_clear", KV_CFUNC(test_kv_clear), METH_ZEROARGS, nullptr},
    {"test_kv_setref", KV_CFUNC(test_kv_setref), METH_ZEROARGS, nullptr},
    {"test_refcount_macros", KV_CFUNC(test_refcount_macros), METH_ZEROARGS, nullptr},
    {"test_refcount_funcs", KV_CFUNC(test_refcount_funcs), METH_ZEROARGS, nullptr},
    {"test_min_max_abs_macros", KV_CFUNC(test_min_max_abs_macros), METH_ZEROARGS, nullptr},
    {"test_kv_is_macros", KV_CFUNC(test_kv_is_macros), METH_ZEROARGS, nullptr},
    {"test_kv_is_funcs", KV_CFUNC(test_kv_is_funcs), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the table to the module m; a negative status becomes -1, anything else 0.
int limitedprobe_init_object(KvObject *m) noexcept { return KvModule_AddFunctions(m, objectMethods) < 0 ? -1 : 0; }

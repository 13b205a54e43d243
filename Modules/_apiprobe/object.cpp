// Modules/_apiprobe/object.cpp: the object area of _apiprobe: printing objects to C streams,
// reference-count queries and tweaks of the unstable interface, managed dictionaries, the
// debugging dump and sentinel objects.
#include "apiprobe.h"

#include <cstdio>

namespace {

// Counts runs of myTypeDealloc. test_kv_try_inc_ref resets it first, so repeated runs of the test
// each start from 0.
int myTypeDeallocs = 0;

/// The witness of the try-incref test: by the time the object dies, a try-incref must refuse.
void myTypeDealloc(KvObject *op) noexcept {
    // The count is checked on both sides of the refused try-incref, which shows that the refusal
    // also leaves the count at 0.
    KV_APIPROBE_ASSERT(Kv_REFCNT(op) == 0);
    KV_APIPROBE_ASSERT(!KvUnstable_TryIncRef(op));
    KV_APIPROBE_ASSERT(Kv_REFCNT(op) == 0);
    // Counted before the memory is given back; test_kv_try_inc_ref reads the counter afterwards,
    // when the object itself can no longer be looked at.
    myTypeDeallocs++;
    Kv_TYPE(op)->tp_free(op);
}

// Adds no fields to the plain object head; the type exists for its tp_dealloc. It is readied by
// the test that uses it, not at module set-up.
KvTypeObject myType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MyType",
    .tp_basicsize = sizeof(KvObject),
    .tp_dealloc = myTypeDealloc,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
};

/// Prints obj (null allowed) to a fresh file; 0, or -1 with the error set.
int printToFile(KvObject *filename, const char *mode, KvObject *obj, int flags) noexcept {
    // The mode decides what happens to the file: "w+" creates or empties it, while "r" needs an
    // existing file and gives a stream that cannot be written.
    FILE *fp = Kv_fopen(filename, mode);
    if (!fp) return -1;
    // The status is kept in rc so that the stream is closed on the failure path as well.
    int rc = KvObject_Print(obj, fp, flags);
    std::fclose(fp);
    return rc;
}

// Takes exactly three arguments: the object, the file name and the choice between str and repr.
KvObject *call_kvobject_print(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *filename, *printRaw;
    if (!KvArg_UnpackTuple(args, "call_kvobject_print", 3, 3, &obj, &filename, &printRaw)) return nullptr;
    // Only the True object itself selects str: 1 or another true value prints the repr.
    int flags = printRaw == Kv_True ? KvPrint_AS_STR : 0;
    if (printToFile(filename, "w+", obj, flags) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Passes a real null pointer as the object, which call_kvobject_print cannot do because its
// arguments are always objects.
KvObject *kvobject_print_null(KvObject *, KvObject *filename) noexcept {
    if (printToFile(filename, "w+", nullptr, 0) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Prints an object whose count is 0 and returns the text expected in the file, so the test can
// compare the two. The address is known only here, which is why the expected text is built in
// native code.
KvObject *kvobject_print_noref_object(KvObject *, KvObject *filename) noexcept {
    KvObject *text = KvUnicode_FromString("Quux quux quux");
    if (!text) return nullptr;
    // The count of an immortal object must not be overwritten, so in that case it is left alone
    // both here and when it is restored.
    bool mortal = !KV_IS_IMMORTAL(text);
    if (mortal) text->ob_refcount = 0;
    char expected[100];
    // Formatted while the count is still changed: for a mortal string the text begins with
    // "<refcnt 0 at ".
    std::snprintf(expected, sizeof(expected), "<refcnt %lld at %p>", static_cast<long long>(Kv_REFCNT(text)),
                  static_cast<void *>(text));
    int rc = printToFile(filename, "w+", text, 0);
    // Has to come before the Kv_DECREF below, which needs a count of 1 to bring it to 0 and free
    // the string.
    if (mortal) text->ob_refcount = 1;
    Kv_DECREF(text);
    if (rc < 0) return nullptr;
    return KvUnicode_FromString(expected);
}

// Opens the file for reading only, so that the print itself meets a stream error. The file must
// already exist, or the failure comes from opening it instead.
KvObject *kvobject_print_os_error(KvObject *, KvObject *filename) noexcept {
    KvObject *text = KvUnicode_FromString("Quux quux quux");
    if (!text) return nullptr;
    int rc = printToFile(filename, "r", text, 0);
    Kv_DECREF(text);
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *kvobject_clear_weakrefs_no_callbacks(KvObject *, KvObject *obj) noexcept {
    KvUnstable_Object_ClearWeakRefsNoCallbacks(obj);
    Kv_RETURN_NONE;
}

KvObject *kvobject_enable_deferred_refcount(KvObject *, KvObject *obj) noexcept {
    return KvLong_FromLong(KvUnstable_Object_EnableDeferredRefcount(obj));
}

KvObject *kvobject_is_unique_temporary(KvObject *, KvObject *obj) noexcept {
    return KvLong_FromLong(KvUnstable_Object_IsUniqueReferencedTemporary(obj));
}

// Asks about a fresh list held by a local C variable, as a counterpart to the probe that asks
// about its argument. The answer is stored before the list is released.
KvObject *kvobject_is_unique_temporary_new_object(KvObject *, KvObject *) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    int result = KvUnstable_Object_IsUniqueReferencedTemporary(list);
    Kv_DECREF(list);
    return KvLong_FromLong(result);
}

// Follows one object through its counts: 1 after creation, 2 after the try-incref, then two
// decrefs down to 0, which runs myTypeDealloc once.
KvObject *test_kv_try_inc_ref(KvObject *, KvObject *) noexcept {
    if (KvType_Ready(&myType) < 0) return nullptr;
    myTypeDeallocs = 0;
    KvObject *obj = _KvObject_New(&myType);
    if (!obj) return nullptr;
    // Comes before the first try-incref, which is expected to succeed from here on.
    KvUnstable_EnableTryIncRef(obj);
    if (!KvUnstable_TryIncRef(obj)) {
        // The try-incref added nothing in this branch, so there is a single reference to drop.
        Kv_DECREF(obj);
        KvErr_SetString(KvExc_AssertionError, "KvUnstable_TryIncRef failed");
        return nullptr;
    }
    Kv_DECREF(obj);
    Kv_DECREF(obj);
    KV_APIPROBE_ASSERT(myTypeDeallocs == 1);
    Kv_RETURN_NONE;
}

// Covers two cases: a bare object on the stack, where the call must report 1 and take effect, and
// a string, where it must report 0 and change nothing.
KvObject *test_kv_set_immortal(KvObject *, KvObject *) noexcept {
    KvObject onStack{};
    onStack.ob_refcount = 1;
    onStack.ob_type = &KvBaseObject_Type;
    KV_APIPROBE_ASSERT(!KvUnstable_IsImmortal(&onStack));
    KV_APIPROBE_ASSERT(KvUnstable_SetImmortal(&onStack) == 1);
    KV_APIPROBE_ASSERT(KvUnstable_IsImmortal(&onStack));
    // Would bring an ordinary count of 1 to 0 and deallocate stack memory; the object is immortal
    // by now, and the next line checks that it still is.
    Kv_DECREF(&onStack);
    KV_APIPROBE_ASSERT(KvUnstable_IsImmortal(&onStack));
    // A second call on an object that is already immortal reports 0.
    KV_APIPROBE_ASSERT(KvUnstable_SetImmortal(&onStack) == 0);

    KvObject *text = KvUnicode_FromString("test");
    if (!text) return nullptr;
    KV_APIPROBE_ASSERT(!KvUnstable_IsImmortal(text));
    KV_APIPROBE_ASSERT(KvUnstable_SetImmortal(text) == 0);
    KV_APIPROBE_ASSERT(!KvUnstable_IsImmortal(text));
    // The string stayed mortal, so its reference has to be released as usual.
    Kv_DECREF(text);
    Kv_RETURN_NONE;
}

KvObject *clear_managed_dict(KvObject *, KvObject *obj) noexcept {
    // The managed dict lives in memory only its types have: anything else is refused.
    if (!KvType_HasFeature(Kv_TYPE(obj), Kv_TPFLAGS_MANAGED_DICT)) {
        KvErr_Format(KvExc_TypeError, "%T objects have no managed dict", obj);
        return nullptr;
    }
    KvObject_ClearManagedDict(obj);
    Kv_RETURN_NONE;
}

KvObject *is_uniquely_referenced(KvObject *, KvObject *obj) noexcept {
    return KvBool_FromLong(KvUnstable_Object_IsUniquelyReferenced(obj));
}

// Dumps the object, with None standing for null, and can do so with the thread state detached to
// exercise that situation.
KvObject *kvobject_dump(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    int releaseGil = 0;
    if (!KvArg_ParseTuple(args, "O|i", &obj, &releaseGil)) return nullptr;
    if (obj == Kv_None) obj = nullptr;
    if (releaseGil) {
        // The saved state must be restored before the function goes on, since creating the return
        // value needs an attached thread state.
        KvThreadState *saved = KvEval_SaveThread();
        KvObject_Dump(obj);
        KvEval_RestoreThread(saved);
    } else {
        KvObject_Dump(obj);
    }
    Kv_RETURN_NONE;
}

// The two optional strings stay null when left out and are passed to KvSentinel_New that way.
KvObject *kvsentinel_new(KvObject *, KvObject *args) noexcept {
    const char *name, *moduleName = nullptr, *repr = nullptr;
    if (!KvArg_ParseTuple(args, "s|ss", &name, &moduleName, &repr)) return nullptr;
    return KvSentinel_New(name, moduleName, repr);
}

// Compares the type pointer directly, the same test as kvsentinel_checkexact.
KvObject *kvsentinel_check(KvObject *, KvObject *obj) noexcept {
    return KvBool_FromLong(Kv_TYPE(obj) == &KvSentinel_Type);
}

KvObject *kvsentinel_checkexact(KvObject *, KvObject *obj) noexcept {
    return KvBool_FromLong(Kv_TYPE(obj) == &KvSentinel_Type);
}

// METH_ONEARG rows receive the object itself, METH_ARGTUPLE rows a tuple to unpack, and
// METH_ZEROARGS rows ignore their second parameter.
KvMethodEntry objectMethods[] = {
    {"call_kvobject_print", KV_CFUNC(call_kvobject_print), METH_ARGTUPLE, nullptr},
    {"kvobject_print_null", KV_CFUNC(kvobject_print_null), METH_ONEARG, nullptr},
    {"kvobject_print_noref_object", KV_CFUNC(kvobject_print_noref_object), METH_ONEARG, nullptr},
    {"kvobject_print_os_error", KV_CFUNC(kvobject_print_os_error), METH_ONEARG, nullptr},
    {"kvobject_clear_weakrefs_no_callbacks", KV_CFUNC(kvobject_clear_weakrefs_no_callbacks), METH_ONEARG, nullptr},
    {"kvobject_enable_deferred_refcount", KV_CFUNC(kvobject_enable_deferred_refcount), METH_ONEARG, nullptr},
    {"kvobject_is_unique_temporary", KV_CFUNC(kvobject_is_unique_temporary), METH_ONEARG, nullptr},
    {"kvobject_is_unique_temporary_new_object", KV_CFUNC(kvobject_is_unique_temporary_new_object), METH_ZEROARGS,
     nullptr},
    {"test_kv_try_inc_ref", KV_CFUNC(test_kv_try_inc_ref), METH_ZEROARGS, nullptr},
    {"test_kv_set_immortal", KV_CFUNC(test_kv_set_immortal), METH_ZEROARGS, nullptr},
    {"clear_managed_dict", KV_CFUNC(clear_managed_dict), METH_ONEARG, nullptr},
    {"is_uniquely_referenced", KV_CFUNC(is_uniquely_referenced), METH_ONEARG, nullptr},
    {"kvobject_dump", KV_CFUNC(kvobject_dump), METH_ARGTUPLE, nullptr},
    {"kvsentinel_new", KV_CFUNC(kvsentinel_new), METH_ARGTUPLE, nullptr},
    {"kvsentinel_check", KV_CFUNC(kvsentinel_check), METH_ONEARG, nullptr},
    {"kvsentinel_checkexact", KV_CFUNC(kvsentinel_checkexact), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// myType is not readied here; test_kv_try_inc_ref does that when it runs.
int apiprobe_init_object(KvObject *m) noexcept { return KvModule_AddFunctions(m, objectMethods); }

// Modules/_apiprobe/buildvalue.cpp: probes of _apiprobe's main table for building values from
// format strings, capsules, weak references, struct-sequence types, argument converters, the
// error indicator's corner cases, warnings and a few conversions. The scenario probes report a
// broken promise through the module's error class with the probe's name in front.
#include "apiprobe.h"
#include "structseq.h"
#include "internal/codecs.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

using namespace kv::apiprobe;

namespace {

// Formats "probe: what" into the module's error class and returns null in each case, so a probe
// can end with "return failWith(...)". It needs the self that the probe was called with, because
// the class is looked up through the state of that module.
KvObject *failWith(KvObject *self, const char *probe, const char *what) noexcept {
    KvErr_Format(probeState(self)->error, "%s: %s", probe, what);
    return nullptr;
}

// ---- simple probes ----------------------------------------------------------------------------

KvObject *set_errno(KvObject *, KvObject *args) noexcept {
    // The value is parsed as a C int and stored only after the parse succeeded, so a bad argument
    // leaves errno to whatever the parser did with it.
    int value;
    if (!KvArg_ParseTuple(args, "i:set_errno", &value)) return nullptr;
    errno = value;
    Kv_RETURN_NONE;
}

// Succeeds without checking anything. The method table registers it under four test names, so a
// pass under one of those names says nothing about the API.
KvObject *do_nothing(KvObject *, KvObject *) noexcept { Kv_RETURN_NONE; }

// This probe and the two after it hand a null object to the API and pass its result straight back,
// so the caller sees exactly what the API makes of null.
KvObject *kvobject_repr_from_null(KvObject *, KvObject *) noexcept { return KvObject_Repr(nullptr); }
KvObject *kvobject_str_from_null(KvObject *, KvObject *) noexcept { return KvObject_Str(nullptr); }
KvObject *kvobject_bytes_from_null(KvObject *, KvObject *) noexcept { return KvObject_Bytes(nullptr); }

KvObject *kv_buildvalue(KvObject *, KvObject *args) noexcept {
    const char *format;
    // Slots start as null because the ten objects are optional and the parser leaves the slots of
    // absent ones untouched.
    KvObject *o[10] = {};
    if (!KvArg_ParseTuple(args, "s|OOOOOOOOOO", &format, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7],
                          &o[8], &o[9]))
        return nullptr;
    // None stands for a null pointer, which a caller cannot pass otherwise. With the arguments
    // ("OO", None, x) the call below becomes Kv_BuildValue("OO", NULL, x, NULL, ...).
    for (KvObject *&item : o)
        if (item == Kv_None) item = nullptr;
    // All ten slots are passed whatever the format says. The format alone decides how many are
    // read, so it must not ask for more than ten, nor for units that expect something other than
    // an object pointer.
    return Kv_BuildValue(format, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9]);
}

KvObject *kv_buildvalue_ints(KvObject *, KvObject *args) noexcept {
    const char *format;
    // Numbers that are not given stay zero. The values travel as unsigned int, so the format must
    // use int-sized units: "(ii)" with 3 and 4 builds (3, 4), while a pointer or a wider unit
    // would read the wrong thing.
    unsigned int v[10] = {};
    if (!KvArg_ParseTuple(args, "s|IIIIIIIIII", &format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                          &v[8], &v[9]))
        return nullptr;
    return Kv_BuildValue(format, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
}

// Breaks the calling convention on purpose: null promises a pending exception, and the clear makes
// sure that there is none. The caller of the method has to cope with that.
KvObject *return_null_without_error(KvObject *, KvObject *) noexcept {
    KvErr_Clear();
    return nullptr;
}

// The opposite breach, also on purpose: a valid result comes back while a ValueError is still
// pending.
KvObject *return_result_with_error(KvObject *, KvObject *) noexcept {
    KvErr_SetNone(KvExc_ValueError);
    Kv_RETURN_NONE;
}

KvObject *getitem_with_error(KvObject *, KvObject *args) noexcept {
    KvObject *container, *key;
    if (!KvArg_ParseTuple(args, "OO", &container, &key)) return nullptr;
    // The exception is set before the lookup, so KvObject_GetItem starts with an error already
    // pending. The probe shows how the lookup behaves in that state, and its result is returned as
    // it is.
    KvErr_SetString(KvExc_ValueError, "bug");
    return KvObject_GetItem(container, key);
}

KvObject *raise_SIGINT_then_send_None(KvObject *, KvObject *args) noexcept {
    KvObject *gen;
    if (!KvArg_ParseTuple(args, "O", &gen)) return nullptr;
    // std::raise returns only after the signal handler has run, so the signal has already been
    // delivered when send(None) enters the generator. The order matters: raising after the call
    // would leave the generator's start untouched.
    std::raise(SIGINT);
    return KvObject_CallMethod(gen, "send", "O", Kv_None);
}

KvObject *stack_pointer(KvObject *, KvObject *) noexcept {
    // The address of this local shows roughly how deep the C stack is. It is meant as a number to
    // compare, since the variable is gone once the function returns and the address must not be
    // dereferenced.
    volatile int local = 0;
    return KvLong_FromVoidPtr(const_cast<int *>(&local));
}

KvObject *sequence_repeat(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    // The count is signed and goes on unchecked, so zero and negative counts reach
    // KvSequence_Repeat as the caller gave them.
    Kv_ssize_t count;
    if (!KvArg_ParseTuple(args, "On", &seq, &count)) return nullptr;
    return KvSequence_Repeat(seq, count);
}

KvObject *sequence_inplace_repeat(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    Kv_ssize_t count;
    if (!KvArg_ParseTuple(args, "On", &seq, &count)) return nullptr;
    // Same arguments as sequence_repeat, but through the in-place call, so a sequence that
    // supports it may be changed and returned itself.
    return KvSequence_InPlaceRepeat(seq, count);
}

KvObject *bad_get(KvObject *, KvObject *args) noexcept {
    KvObject *self, *obj, *cls;
    if (!KvArg_ParseTuple(args, "OOO", &self, &obj, &cls)) return nullptr;
    // Calling cls can run arbitrary code, and self is used only after that code has returned. The
    // call matters for its side effects: its result is dropped, and an exception from it ends the
    // probe before the repr.
    KvObject *res = KvObject_CallNoArgs(cls);
    if (!res) return nullptr;
    Kv_DECREF(res);
    return KvObject_Repr(self);
}

KvObject *kvnumber_tobase(KvObject *, KvObject *args) noexcept {
    KvObject *number;
    // The base is not checked here, so an unsupported one is left for KvNumber_ToBase to deal
    // with.
    int base;
    if (!KvArg_ParseTuple(args, "Oi:kvnumber_tobase", &number, &base)) return nullptr;
    return KvNumber_ToBase(number, base);
}

KvObject *get_feature_macros(KvObject *, KvObject *) noexcept {
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    // The values are literals, not tests of the preprocessor, so changing a build setting does not
    // change what this reports. A new macro needs its own entry with its value written out.
    const struct {
        const char *name;
        bool value;
    } macros[] = {{"HAVE_FORK", false},    {"MS_WINDOWS", true},     {"KV_HAVE_THREAD_NATIVE_ID", true},
                  {"Kv_REF_DEBUG", false}, {"Kv_TRACE_REFS", false}, {"USE_STACKCHECK", true}};
    for (const auto &macro : macros) {
        // On failure the half-filled dict is released and the exception from the insertion is
        // passed on, so a caller gets either the full table or none.
        if (KvDict_SetItemString(dict, macro.name, macro.value ? Kv_True : Kv_False) < 0) {
            Kv_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

KvObject *function_set_warning(KvObject *, KvObject *) noexcept {
    // A negative result means that the warning was turned into an exception, which must be passed
    // on by returning null. Returning None here would leave that exception pending.
    if (KvErr_WarnEx(KvExc_RuntimeWarning, "Testing KvErr_WarnEx", 2) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *test_soft_deprecated_macros(KvObject *, KvObject *) noexcept {
    char buf[4];
    // Four bytes cover the three letters and the terminator, which the strcmp below relies on.
    std::memcpy(buf, "abc", 4);
    KV_APIPROBE_ASSERT(strcmp(buf, "abc") == 0);
    Kv_RETURN_NONE;
}

// ---- Kv_BuildValue and its "N" and "p" units --------------------------------------------------

KvObject *test_buildvalue_p(KvObject *self, KvObject *) noexcept {
    // "p" takes a C int as a truth value: 3 is not 1 but must still give the True singleton, and 0
    // below must give False.
    KvObject *res = Kv_BuildValue("p", 3);
    if (!res) return nullptr;
    // The comparison is by identity and its outcome is saved first, because res must not be used
    // after its reference is released.
    bool ok = res == Kv_True;
    Kv_DECREF(res);
    if (!ok) return failWith(self, "test_buildvalue_p", "Kv_BuildValue(\"p\", 3) returned wrong result");
    res = Kv_BuildValue("p", 0);
    if (!res) return nullptr;
    ok = res == Kv_False;
    Kv_DECREF(res);
    if (!ok) return failWith(self, "test_buildvalue_p", "Kv_BuildValue(\"p\", 0) returned wrong result");
    Kv_RETURN_NONE;
}

// Converter for the "O&" unit that succeeds: it ignores its argument and returns a new reference,
// which the build takes over.
KvObject *returnNone(void *) noexcept { Kv_RETURN_NONE; }

// Converter for "O&" that fails as a converter must, with an exception set and null returned.
// buildvalueNCase uses it to stop a build before "N" has been handled.
KvObject *raiseValueError(void *) noexcept {
    KvErr_SetNone(KvExc_ValueError);
    return nullptr;
}

/// "N" hands its reference over whether the build succeeds or fails: the list must end with
/// only the reference this routine keeps.
int buildvalueNCase(KvObject *self, const char *fmt) noexcept {
    KvObject *error = probeState(self)->error;
    KvObject *arg = KvList_New(0);
    if (!arg) return -1;
    // The list now has two references: one for "N" to take over, one kept here so that the count
    // can still be read after the build.
    Kv_INCREF(arg);
    KvObject *res = Kv_BuildValue(fmt, returnNone, nullptr, arg);
    if (!res) {
        // One release is enough although two references were taken, since a failed build must have
        // used up the one given to "N".
        Kv_DECREF(arg);
        return -1;
    }
    Kv_DECREF(res);
    // The result held the list through the "N" reference. With the result gone, the count must
    // have gone from 2 to 1; a 2 means that "N" took a reference of its own instead of the one it
    // was given.
    if (Kv_REFCNT(arg) != 1) {
        KvErr_Format(error, "test_buildvalue_N: arg was not decrefed in successful Kv_BuildValue(\"%s\")", fmt);
        Kv_DECREF(arg);
        return -1;
    }
    // The count goes back to 2 for the failing build. The converter comes before "N" in the
    // format, so the build has failed by the time it reaches the list and must still release it.
    Kv_INCREF(arg);
    res = Kv_BuildValue(fmt, raiseValueError, nullptr, arg);
    // Failure needs both signs, a null result and a pending exception. Either one missing is
    // reported.
    if (res != nullptr || !KvErr_Occurred()) {
        Kv_XDECREF(res);
        KvErr_Format(error, "test_buildvalue_N: Kv_BuildValue(\"%s\") didn't complain", fmt);
        Kv_DECREF(arg);
        return -1;
    }
    // The ValueError was expected, so it is cleared before the count is checked; otherwise a
    // passing case would return 0 with an exception pending.
    KvErr_Clear();
    if (Kv_REFCNT(arg) != 1) {
        KvErr_Format(error, "test_buildvalue_N: arg was not decrefed in failed Kv_BuildValue(\"%s\")", fmt);
        Kv_DECREF(arg);
        return -1;
    }
    Kv_DECREF(arg);
    return 0;
}

KvObject *test_buildvalue_N(KvObject *self, KvObject *) noexcept {
    KvObject *arg = KvList_New(0);
    if (!arg) return nullptr;
    // As in buildvalueNCase, one reference is for "N" and one is kept. A lone "N" must return the
    // same object, so res and arg then account for the two references expected below.
    Kv_INCREF(arg);
    KvObject *res = Kv_BuildValue("N", arg);
    if (res != arg) {
        Kv_XDECREF(res);
        Kv_DECREF(arg);
        Kv_DECREF(arg);
        return failWith(self, "test_buildvalue_N", "Kv_BuildValue(\"N\") returned wrong result");
    }
    if (Kv_REFCNT(arg) != 2) {
        Kv_DECREF(res);
        Kv_DECREF(arg);
        return failWith(self, "test_buildvalue_N", "arg was not decrefed in Kv_BuildValue(\"N\")");
    }
    Kv_DECREF(res);
    Kv_DECREF(arg);
    // The formats put the pair in no container, a tuple, a list and a dict. In "{O&N}" the list is
    // the value under the key None; in the last one the keys are () and ((),), so both converter
    // result and list are values.
    for (const char *fmt : {"O&N", "(O&N)", "[O&N]", "{O&N}", "{()O&(())N}"})
        if (buildvalueNCase(self, fmt) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// ---- capsules -----------------------------------------------------------------------------------

// The texts the capsule probe hands out; the destructor compares by address, not by content.
const char capsulePointer[] = "capsule pointer";
// Names are compared by address as well, so the probe must pass this array and not an equal
// literal.
const char capsuleName[] = "capsule name";
const char capsuleContext[] = "capsule context";

// These are globals because a destructor receives nothing but the capsule. It counts its calls and
// leaves its verdict here, and capsuleCheck reads both.
int capsuleDestructorCalls = 0;
const char *capsuleError = nullptr;
// Static storage, because the error pointer in test_capsule still refers to this text after the
// loop that wrote it has been left.
char capsuleMessage[256];

// Runs both by direct call and when a capsule is released. Each call is counted, but once a
// mismatch is recorded the comparisons are skipped, so the first message is the one reported.
void capsuleDestructor(KvObject *capsule) noexcept {
    capsuleDestructorCalls++;
    if (capsuleError) return;
    if (KvCapsule_GetContext(capsule) != capsuleContext)
        capsuleError = "context did not match in destructor!";
    else if (KvCapsule_GetDestructor(capsule) != capsuleDestructor)
        capsuleError = "destructor did not match in destructor!  (woah!)";
    else if (KvCapsule_GetName(capsule) != capsuleName)
        capsuleError = "name did not match in destructor!";
    else if (KvCapsule_GetPointer(capsule, capsuleName) != capsulePointer)
        capsuleError = "pointer did not match in destructor!";
}

struct KnownCapsule {
    const char *name;
    const char *module;
    const char *attribute;
};

// The name is the dotted path for KvCapsule_Import; module and attribute are its two halves, used
// to fetch the same capsule by hand. A null name ends the table.
KnownCapsule knownCapsules[] = {
    {"_socket.CAPI", "_socket", "CAPI"},
    {"_curses._C_API", "_curses", "_C_API"},
    {"datetime.datetime_CAPI", "datetime", "datetime_CAPI"},
    {nullptr, nullptr, nullptr},
};

/// The message of the destructor step that failed, or null: a recorded mismatch, or a
/// destructor that was never called. A passing step starts the next one from zero.
const char *capsuleCheck() noexcept {
    // The mismatch goes first, since a destructor that was called but saw wrong values is the more
    // precise finding.
    if (capsuleError) return capsuleError;
    if (capsuleDestructorCalls == 0) return "destructor not called!";
    capsuleDestructorCalls = 0;
    return nullptr;
}

KvObject *test_capsule(KvObject *self, KvObject *) noexcept {
    const char *error = nullptr;
    KvObject *object = KvCapsule_New(const_cast<char *>(capsulePointer), capsuleName, capsuleDestructor);
    if (!object) return nullptr;
    KvCapsule_SetContext(object, const_cast<char *>(capsuleContext));
    // Called by hand first, so the getters are checked on a live capsule. capsuleCheck then sets
    // the count from 1 back to 0, and the release below must bring it to 1 again by itself.
    capsuleDestructor(object);
    if ((error = capsuleCheck())) goto failed;
    Kv_DECREF(object);
    object = nullptr;
    if ((error = capsuleCheck())) goto failed;

    // This capsule starts with a different pointer and name and no destructor. Each is then
    // replaced through its setter, so the direct destructor call below proves that the setters
    // took effect.
    object = KvCapsule_New(knownCapsules, "ignored", nullptr);
    if (!object) return nullptr;
    KvCapsule_SetPointer(object, const_cast<char *>(capsulePointer));
    KvCapsule_SetName(object, capsuleName);
    KvCapsule_SetDestructor(object, capsuleDestructor);
    KvCapsule_SetContext(object, const_cast<char *>(capsuleContext));
    capsuleDestructor(object);
    if ((error = capsuleCheck())) goto failed;
    {
        // The block keeps this variable out of scope at the failed label; C++ does not allow a
        // goto to jump forward past an initialised variable into its scope. A wrong name must give
        // both an exception and a null pointer, and the two are checked separately.
        void *pointer = KvCapsule_GetPointer(object, "the wrong name");
        if (!KvErr_Occurred()) {
            error = "KvCapsule_GetPointer should have failed but did not!";
            goto failed;
        }
        KvErr_Clear();
        if (pointer) {
            error = pointer == capsulePointer ? "KvCapsule_GetPointer should not have returned the internal pointer!"
                                              : "KvCapsule_GetPointer should have returned NULL pointer but did not!";
            goto failed;
        }
    }
    // With the destructor removed, the release must leave the count at 0, where the last
    // capsuleCheck put it.
    KvCapsule_SetDestructor(object, nullptr);
    Kv_DECREF(object);
    // Cleared after each release because the failed label releases object again if it is not null.
    object = nullptr;
    if (capsuleDestructorCalls) {
        error = "destructor called when it should not have been!";
        goto failed;
    }

    for (KnownCapsule *known = knownCapsules; known->name; known++) {
        KvObject *module = KvImport_ImportModule(known->module);
        if (!module) {
            // A module this build does not have is skipped.
            KvErr_Clear();
            continue;
        }
        // The import by dotted name gives the reference pointer. Below, the same capsule is
        // fetched as a module attribute and asked for its pointer under a wrong name, which must
        // not yield it.
        void *pointer = KvCapsule_Import(known->name, 0);
        if (!pointer) {
            std::snprintf(capsuleMessage, sizeof capsuleMessage, "%s module: \"%s\" attribute: \"%s\"",
                          "KvCapsule_GetPointer returned NULL unexpectedly!", known->module, known->attribute);
            Kv_DECREF(module);
            // The import's own exception is dropped because failWith reports the failure through
            // the module's error class instead.
            KvErr_Clear();
            error = capsuleMessage;
            goto failed;
        }
        KvObject *attribute = KvObject_GetAttrString(module, known->attribute);
        if (!attribute) {
            Kv_DECREF(module);
            // A plain return is enough here: object is already null, and the exception from the
            // attribute lookup is passed on.
            return nullptr;
        }
        void *other = KvCapsule_GetPointer(attribute, "weebles wobble but they don't fall down");
        const char *what = nullptr;
        if (!KvErr_Occurred()) {
            what = "KvCapsule_GetPointer should have failed but did not!";
        } else {
            KvErr_Clear();
            if (other)
                what = other == pointer ? "KvCapsule_GetPointer should not have returned its internal pointer!"
                                        : "KvCapsule_GetPointer should have returned NULL pointer but did not!";
        }
        // Both references are released before the verdict is acted on, so the failing and the
        // passing path clean up alike.
        Kv_DECREF(attribute);
        Kv_DECREF(module);
        if (what) {
            std::snprintf(capsuleMessage, sizeof capsuleMessage, "%s module: \"%s\" attribute: \"%s\"", what,
                          known->module, known->attribute);
            error = capsuleMessage;
            goto failed;
        }
    }
    Kv_RETURN_NONE;

// Reached with object either live or null, hence the release that accepts null. The error text is
// a literal or capsuleMessage, so releasing the capsule does not affect it.
failed:
    Kv_XDECREF(object);
    return failWith(self, "test_capsule", error);
}

// ---- argument converters ------------------------------------------------------------------------

KvObject *argparsingFirst = nullptr;
// Holds a counted reference of its own, unlike argparsingFirst, whose reference is the parser's to
// clean up when a later converter fails.
KvObject *argparsingSecond = nullptr;

/// Takes a reference to what the first converter produced, then fails without an exception,
/// so that the parser has to clean up after the first converter.
int failingConverter(KvObject *, void *) noexcept {
    KV_APIPROBE_ASSERT(argparsingFirst != NULL);
    argparsingSecond = Kv_NewRef(argparsingFirst);
    return 0;
}

KvObject *argparsing(KvObject *, KvObject *args) noexcept {
    argparsingFirst = nullptr;
    argparsingSecond = nullptr;
    if (KvArg_ParseTuple(args, "O&O&", KvUnicode_FSConverter, &argparsingFirst, failingConverter, &argparsingSecond))
        Kv_RETURN_NONE;
    // Null means that the parse stopped before the second converter ran, for example on a bad
    // first argument, so that exception is passed on.
    if (!argparsingSecond) return nullptr;
    // If the first converter made a fresh object, the count went from 1 to 2 in failingConverter
    // and must be back at 1 after the parser's cleanup. A 2 would mean that the first reference
    // was left behind.
    KvObject *count = KvLong_FromSsize_t(Kv_REFCNT(argparsingSecond));
    Kv_CLEAR(argparsingSecond);
    // The failed parse was the point of the probe, so its exception must not stay pending next to
    // a valid result.
    KvErr_Clear();
    return count;
}

// ---- weak references ------------------------------------------------------------------------------

bool isWeakref(KvObject *op) noexcept {
    // Subclasses of the reference type count as weak references, while the two proxy types are
    // matched exactly.
    return KvType_IsSubtype(Kv_TYPE(op), &_KvWeakref_RefType) || Kv_IS_TYPE(op, &_KvWeakref_ProxyType) ||
           Kv_IS_TYPE(op, &_KvWeakref_CallableProxyType);
}

KvObject *test_weakref_capi(KvObject *, KvObject *) noexcept {
    // Calls type("TypeName", (), {}), which gives an empty class. Its instance keeps the class
    // alive, so the class reference can be dropped right after the instance is made.
    KvObject *cls = KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvType_Type), "s(){}", "TypeName");
    if (!cls) return nullptr;
    KvObject *obj = KvObject_CallNoArgs(cls);
    Kv_DECREF(cls);
    if (!obj) return nullptr;
    Kv_ssize_t refcnt = Kv_REFCNT(obj);

    KvObject *weakref = KvWeakref_NewRef(obj, nullptr);
    if (!weakref) {
        Kv_DECREF(obj);
        return nullptr;
    }
    KV_APIPROBE_ASSERT(Kv_TYPE(weakref) == &_KvWeakref_RefType);
    KV_APIPROBE_ASSERT(Kv_REFCNT(obj) == refcnt);

    // The marker is neither null nor a valid object, so the checks on ref show that
    // KvWeakref_GetRef wrote to it, also when it reports a dead reference or an error.
    KvObject *ref = UNINITIALIZED_PTR;
    KV_APIPROBE_ASSERT(KvWeakref_GetRef(weakref, &ref) == 1);
    KV_APIPROBE_ASSERT(ref == obj);
    KV_APIPROBE_ASSERT(!KvWeakref_IsDead(weakref));
    KV_APIPROBE_ASSERT(Kv_REFCNT(obj) == (refcnt + 1));
    Kv_DECREF(ref);

    // Unlike the reference from KvWeakref_GetRef, this one is borrowed: the count stays at 1 and
    // there is nothing to release. After the release of obj below, borrowed must not be used.
    KvObject *borrowed = KvWeakref_GetObject(weakref);
    KV_APIPROBE_ASSERT(borrowed == obj);
    KV_APIPROBE_ASSERT(Kv_REFCNT(borrowed) == 1);
    // Drops the last strong reference, so the object dies here. From now on the weak reference
    // must report itself dead, with 0 and null but no error.
    Kv_DECREF(obj);
    KV_APIPROBE_ASSERT(KvWeakref_IsDead(weakref));
    ref = UNINITIALIZED_PTR;
    KV_APIPROBE_ASSERT(KvWeakref_GetRef(weakref, &ref) == 0);
    KV_APIPROBE_ASSERT(ref == NULL);

    // None is a valid object of the wrong type. Two of the calls must answer with TypeError, while
    // KvWeakref_GetObject must raise SystemError. The clear after each check keeps one call's
    // exception from satisfying the next check.
    KvObject *invalid = Kv_None;
    KV_APIPROBE_ASSERT(!isWeakref(invalid));
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    ref = UNINITIALIZED_PTR;
    KV_APIPROBE_ASSERT(KvWeakref_GetRef(invalid, &ref) == -1);
    KV_APIPROBE_ASSERT(ref == NULL);
    KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_TypeError));
    KvErr_Clear();
    KV_APIPROBE_ASSERT(KvWeakref_IsDead(invalid) == -1);
    KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_TypeError));
    KvErr_Clear();
    KV_APIPROBE_ASSERT(KvWeakref_GetObject(invalid) == NULL);
    KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_SystemError));
    KvErr_Clear();

    ref = UNINITIALIZED_PTR;
    // For a null reference SystemError is expected from all three calls, also from the two that
    // raised TypeError for None.
    KV_APIPROBE_ASSERT(KvWeakref_GetRef(NULL, &ref) == -1);
    KV_APIPROBE_ASSERT(ref == NULL);
    KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_SystemError));
    KvErr_Clear();
    KV_APIPROBE_ASSERT(KvWeakref_IsDead(NULL) == -1);
    KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_SystemError));
    KvErr_Clear();
    KV_APIPROBE_ASSERT(KvWeakref_GetObject(NULL) == NULL);
    KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_SystemError));
    KvErr_Clear();

    Kv_DECREF(weakref);
    Kv_RETURN_NONE;
}

// ---- struct-sequence types ------------------------------------------------------------------------

KvObject *test_structseq_newtype_doesnt_leak(KvObject *, KvObject *) noexcept {
    KvStructSequence_FieldDef fields[] = {
        {"foo", "foo value"},
        {KvStructSequence_UnnamedField, "some hidden value"},
        {nullptr, nullptr},
    };
    // The final 1 is the number of fields visible as tuple items. The second of the two fields is
    // therefore hidden, and the null entry ends the array.
    KvStructSequence_Description descr = {"_apiprobe.test_descr", "This is used to test for memory leaks in NewType",
                                          fields, 1};
    KvTypeObject *type = KvStructSequence_NewType(&descr);
    if (!type) return nullptr;
    KV_APIPROBE_ASSERT(KvType_Check(type));
    KV_APIPROBE_ASSERT(KvType_FastSubclass(type, Kv_TPFLAGS_TUPLE_SUBCLASS));
    // The probe does not measure anything itself. A leak in making or freeing the type shows only
    // to a caller that compares references or memory across calls.
    Kv_DECREF(type);
    Kv_RETURN_NONE;
}

KvObject *test_structseq_newtype_null_descr_doc(KvObject *, KvObject *) noexcept {
    KvStructSequence_FieldDef fields[] = {{nullptr, nullptr}};
    // The smallest description: no doc text, no fields but the end marker, and a visible count of
    // 0. A type must still be made from it.
    KvStructSequence_Description descr = {"_apiprobe.test_descr", nullptr, fields, 0};
    KvTypeObject *type = KvStructSequence_NewType(&descr);
    KV_APIPROBE_ASSERT(type != NULL);
    KV_APIPROBE_ASSERT(KvType_Check(type));
    KV_APIPROBE_ASSERT(KvType_FastSubclass(type, Kv_TPFLAGS_TUPLE_SUBCLASS));
    Kv_DECREF(type);
    Kv_RETURN_NONE;
}

// The flag must match how the function reads its arguments: those that call KvArg_ParseTuple need
// METH_ARGTUPLE, the others METH_ZEROARGS. The null entry ends the table and must stay last.
KvMethodEntry buildvalueMethods[] = {
    {"set_errno", KV_CFUNC(set_errno), METH_ARGTUPLE, nullptr},
    {"test_config", KV_CFUNC(do_nothing), METH_ZEROARGS, nullptr},
    {"test_sizeof_c_types", KV_CFUNC(do_nothing), METH_ZEROARGS, nullptr},
    {"test_structseq_newtype_doesnt_leak", KV_CFUNC(test_structseq_newtype_doesnt_leak), METH_ZEROARGS, nullptr},
    {"test_structseq_newtype_null_descr_doc", KV_CFUNC(test_structseq_newtype_null_descr_doc), METH_ZEROARGS,
     nullptr},
    {"kvobject_repr_from_null", KV_CFUNC(kvobject_repr_from_null), METH_ZEROARGS, nullptr},
    {"kvobject_str_from_null", KV_CFUNC(kvobject_str_from_null), METH_ZEROARGS, nullptr},
    {"kvobject_bytes_from_null", KV_CFUNC(kvobject_bytes_from_null), METH_ZEROARGS, nullptr},
    {"test_capsule", KV_CFUNC(test_capsule), METH_ZEROARGS, nullptr},
    {"kv_buildvalue", KV_CFUNC(kv_buildvalue), METH_ARGTUPLE, nullptr},
    {"kv_buildvalue_ints", KV_CFUNC(kv_buildvalue_ints), METH_ARGTUPLE, nullptr},
    {"test_buildvalue_N", KV_CFUNC(test_buildvalue_N), METH_ZEROARGS, nullptr},
    {"test_buildvalue_p", KV_CFUNC(test_buildvalue_p), METH_ZEROARGS, nullptr},
    {"argparsing", KV_CFUNC(argparsing), METH_ARGTUPLE, nullptr},
    {"return_null_without_error", KV_CFUNC(return_null_without_error), METH_ZEROARGS, nullptr},
    {"return_result_with_error", KV_CFUNC(return_result_with_error), METH_ZEROARGS, nullptr},
    {"getitem_with_error", KV_CFUNC(getitem_with_error), METH_ARGTUPLE, nullptr},
    {"raise_SIGINT_then_send_None", KV_CFUNC(raise_SIGINT_then_send_None), METH_ARGTUPLE, nullptr},
    {"stack_pointer", KV_CFUNC(stack_pointer), METH_ZEROARGS, nullptr},
    {"sequence_repeat", KV_CFUNC(sequence_repeat), METH_ARGTUPLE, nullptr},
    {"sequence_inplace_repeat", KV_CFUNC(sequence_inplace_repeat), METH_ARGTUPLE, nullptr},
    {"bad_get", KV_CFUNC(bad_get), METH_ARGTUPLE, nullptr},
    {"kvnumber_tobase", KV_CFUNC(kvnumber_tobase), METH_ARGTUPLE, nullptr},
    {"get_feature_macros", KV_CFUNC(get_feature_macros), METH_ZEROARGS, nullptr},
    {"test_macros", KV_CFUNC(do_nothing), METH_ZEROARGS, nullptr},
    {"test_weakref_capi", KV_CFUNC(test_weakref_capi), METH_ZEROARGS, nullptr},
    {"function_set_warning", KV_CFUNC(function_set_warning), METH_ZEROARGS, nullptr},
    {"test_critical_sections", KV_CFUNC(do_nothing), METH_ZEROARGS, nullptr},
    {"test_soft_deprecated_macros", KV_CFUNC(test_soft_deprecated_macros), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table sits in the unnamed namespace, so this function is the way for other code to reach it.
// The pointer stays valid for the whole run because the table is static.
const KvMethodEntry *apiprobe_buildvalue_methods() noexcept { return buildvalueMethods; }

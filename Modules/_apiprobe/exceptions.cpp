// Modules/_apiprobe/exceptions.cpp: the error-indicator area of _apiprobe. Its functions set,
// restore and fetch the pending and the handled exception, report unraisable errors, print
// exceptions, make exception classes, move the positions of the Unicode errors, and reach the
// fatal-error path; several leave an exception pending on purpose for the caller to inspect.
#include "apiprobe.h"
#include "traceback.h"

#include <cerrno>

using namespace kv::apiprobe;

namespace {

// ---- the class whose instantiation never ends ---------------------------------------------------

/// Raising the class instantiates it, which runs this again: only the recursion limit stops it.
int recursingInit(KvObject *self, KvObject *, KvObject *) noexcept {
    // Taken from the instance and not from the static type object, so a subclass that inherits
    // this initialiser raises itself again.
    KvObject *type = reinterpret_cast<KvObject *>(Kv_TYPE(self));
    // The type pointer is borrowed from self, so a reference of its own keeps it alive while the
    // error is being set.
    Kv_INCREF(type);
    KvErr_SetObject(type, nullptr);
    Kv_DECREF(type);
    return -1;
}

// tp_base is missing here because apiprobe_init_exceptions fills it in at run time, before the
// type is made ready. The instance size is that of the base exception structure, since instances
// carry those fields and add none.
KvTypeObject recursingInfinitelyError = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "RecursingInfinitelyError",
    .tp_basicsize = sizeof(KvBaseExceptionObject),
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "Instantiating this exception starts infinite recursion.",
    .tp_init = recursingInit,
};

// ---- the pending exception -------------------------------------------------------------------------

KvObject *err_restore(KvObject *, KvObject *args) noexcept {
    // Parts that are not given stay null, so a call with one argument restores a type without a
    // value or traceback.
    KvObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    switch (KvTuple_Size(args)) {
        // Each case takes the last of its arguments and falls through to the earlier ones: three
        // arguments pick up traceback, value and type in that order. The references are new
        // because KvErr_Restore takes them over. The default case has taken none, so it has
        // nothing to release.
        case 3: traceback = Kv_NewRef(KvTuple_GET_ITEM(args, 2)); [[fallthrough]];
        case 2: value = Kv_NewRef(KvTuple_GET_ITEM(args, 1)); [[fallthrough]];
        case 1: type = Kv_NewRef(KvTuple_GET_ITEM(args, 0)); break;
        default: KvErr_SetString(KvExc_TypeError, "wrong number of arguments"); return nullptr;
    }
    KvErr_Restore(type, value, traceback);
    KV_APIPROBE_ASSERT(KvErr_Occurred());
    // Returning null is the intended result here: the restored exception reaches the caller as if
    // the probe had raised it.
    return nullptr;
}

// The pending exception is read as an exception instance wherever it is handled: anything else
// (None standing for none) is refused before it is set.
bool raisable(const char *probe, KvObject *exc) noexcept {
    // Null stands for no exception and is accepted, so callers can pass an optional argument
    // without testing it first.
    if (!exc || KvExceptionInstance_Check(exc)) return true;
    KvErr_Format(KvExc_TypeError, "%s: expected an exception, not %T", probe, exc);
    return false;
}

// Null leaves the error indicator as it is and does not clear it. The reference is new because
// KvErr_SetRaisedException takes it over, while the callers only borrow exc from their arguments.
void setRaised(KvObject *exc) noexcept {
    if (exc) KvErr_SetRaisedException(Kv_NewRef(exc));
}

KvObject *err_writeunraisable(KvObject *, KvObject *args) noexcept {
    KvObject *exc, *obj;
    if (!KvArg_ParseTuple(args, "OO", &exc, &obj)) return nullptr;
    // The check runs before anything is set, so a refusal leaves just its own TypeError pending.
    if (!raisable("err_writeunraisable", nullable(exc))) return nullptr;
    setRaised(nullable(exc));
    // The report consumes the pending exception. That is what allows the None below, since a
    // normal return with an error still set would itself be a fault.
    KvErr_WriteUnraisable(nullable(obj));
    Kv_RETURN_NONE;
}

/// The interface reads one argument per conversion, of the kind the conversion names, and the
/// probe can only hand it objects: a format is taken only when every conversion reads one of the
/// objects given, of a kind it accepts ("%U" a str, "%N" a type, the others any object).
bool formatTakesObjects(const char *format, KvObject *const *objects) noexcept {
    // Counts the objects consumed so far, so it is also the index of the one the next conversion
    // will read.
    int used = 0;
    for (const char *f = format; *f; f++) {
        if (*f != '%') continue;
        // In "%%" the second sign is skipped and no object is consumed.
        if (*++f == '%') continue;
        while (*f == '-' || *f == '#') f++;
        while (*f >= '0' && *f <= '9') f++;
        // Flags, width and precision are stepped over to reach the conversion letter: for
        // "%-10.3R" the scan passes "-", "10" and ".3" and stops at R. A "*" is not stepped over,
        // so it fails the test below, as it would read an integer argument.
        if (*f == '.')
            for (f++; *f >= '0' && *f <= '9';) f++;
        // Ten is the size of the caller's array, and slots that were not supplied are null. "%S
        // %R" with a single object therefore fails at the second conversion.
        KvObject *o = used < 10 ? objects[used] : nullptr;
        // A format that ends right after "%" makes c the terminating zero. That fits nothing, so
        // the function returns before the loop could step past the end of the string.
        char c = *f;
        // Letters such as d or s are refused because they would read the object pointer as an
        // integer or as C text.
        bool fits = o && (c == 'S' || c == 'R' || c == 'A' || c == 'T' || (c == 'U' && KvUnicode_Check(o)) ||
                          (c == 'N' && KvType_Check(o)));
        if (!fits) {
            KvErr_SetString(KvExc_ValueError,
                            "err_formatunraisable: each conversion of the format must read one of the objects given");
            return false;
        }
        // Objects left over after the last conversion are not an error; the formatter does not
        // read them.
        used++;
    }
    return true;
}

KvObject *err_formatunraisable(KvObject *, KvObject *args) noexcept {
    KvObject *exc;
    const char *format;
    Kv_ssize_t length;
    // Zeroed so that arguments not given stay null, which is how formatTakesObjects notices that a
    // conversion has no object.
    KvObject *o[10] = {};
    if (!KvArg_ParseTuple(args, "Oz#|OOOOOOOOOO", &exc, &format, &length, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5],
                          &o[6], &o[7], &o[8], &o[9]))
        return nullptr;
    if (!raisable("err_formatunraisable", nullable(exc))) return nullptr;
    // A null format has no conversions to check. This runs before setRaised, so the ValueError it
    // may set does not meet an exception that is already pending.
    if (format && !formatTakesObjects(format, o)) return nullptr;
    setRaised(nullable(exc));
    // All ten slots are passed whatever the format says. The check above has made sure that the
    // conversions reach only slots holding an object.
    KvErr_FormatUnraisable(format, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9]);
    Kv_RETURN_NONE;
}

KvObject *err_set_raised(KvObject *, KvObject *exc) noexcept {
    if (!raisable("err_set_raised", nullable(exc))) return nullptr;
    KvErr_SetRaisedException(Kv_NewRef(exc));
    KV_APIPROBE_ASSERT(KvErr_Occurred());
    return nullptr;
}

// Prints through one of two interfaces: the newer takes the exception alone, the legacy one takes
// type, value and traceback separately.
KvObject *exception_print(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("exception_print", nargs, 1, 2)) return nullptr;
    KvObject *exc = args[0];
    int legacy = 0;
    if (nargs == 2) {
        // Truth testing can run the object's own code and fail, so the result has three outcomes
        // and a negative one is passed on as an error.
        legacy = KvObject_IsTrue(args[1]);
        if (legacy < 0) return nullptr;
    }
    if (!legacy) {
        KvErr_DisplayException(exc);
    } else {
        // Only an exception instance has a traceback to ask for, and any other object is displayed
        // with null. The getter returns an owned reference, so it is released after the display.
        KvObject *tb = KvExceptionInstance_Check(exc) ? KvException_GetTraceback(exc) : nullptr;
        KvErr_Display(reinterpret_cast<KvObject *>(Kv_TYPE(exc)), exc, tb);
        Kv_XDECREF(tb);
    }
    Kv_RETURN_NONE;
}

KvObject *fatal_error(KvObject *, KvObject *args) noexcept {
    const char *message;
    int release_gil = 0;
    if (!KvArg_ParseTuple(args, "y|p:fatal_error", &message, &release_gil)) return nullptr;
    // The saved thread state is dropped on purpose: the next call ends the process, so nothing
    // will ever need to restore it.
    if (release_gil) KvEval_SaveThread();
    // This call does not return, which is why the function has no return statement after it.
    _Kv_FatalErrorFunc("_apiprobe_fatal_error_impl", message);
}

KvObject *make_exception_with_doc(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The order fixes the indexes used below: 0 is the name, 1 the doc, 2 the base and 3 the dict.
    static const char *const keywords[] = {"name", "doc", "base", "dict", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "make_exception_with_doc", nullptr, 0, 0, 0, 0, 0, nullptr,
                                   nullptr};
    KvObject *buf[4] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 4, 0, 0, buf);
    if (!argv) return nullptr;
    // Without keywords the unpacker hands back the caller's array, which ends after nargs items;
    // with them it fills buf, where a parameter not given stays null. Counting the arguments
    // would miss a later parameter given by keyword while an earlier one is left out.
    Kv_ssize_t filled = argv == buf ? 4 : nargs;
    // For ("n", base=X) argv is buf, so index 1 reads as null and index 2 as X. For ("n", "d")
    // argv is the caller's array of two, and asking for index 2 gives null without touching memory
    // past its end.
    auto optional = [&](Kv_ssize_t i) { return i < filled ? argv[i] : nullptr; };
    // argv[0] is read without the helper because the unpacker requires at least one argument.
    if (!KvUnicode_Check(argv[0])) {
        _KvArg_BadArgument("make_exception_with_doc", "argument 'name'", "str", argv[0]);
        return nullptr;
    }
    const char *name = _KvUnicode_AsUTF8NoNUL(argv[0]);
    if (!name) return nullptr;
    const char *doc = nullptr;
    KvObject *base = optional(2), *dict = optional(3);
    // Only a doc that was left out skips this block. An explicit None is a given object, so it
    // fails the check for str.
    if (KvObject *given = optional(1)) {
        if (!KvUnicode_Check(given)) {
            _KvArg_BadArgument("make_exception_with_doc", "argument 'doc'", "str", given);
            return nullptr;
        }
        doc = _KvUnicode_AsUTF8NoNUL(given);
        if (!doc) return nullptr;
    }
    return KvErr_NewExceptionWithDoc(name, doc, base, dict);
}

// On success the probe still returns null, because the exception it has set is the result the
// caller wants to see.
KvObject *exc_set_object(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("exc_set_object", nargs, 2, 2)) return nullptr;
    KvErr_SetObject(args[0], args[1]);
    return nullptr;
}

// Sets an error and takes it back at once, so the caller receives the value as an ordinary result
// and no exception stays pending.
KvObject *exc_set_object_fetch(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("exc_set_object_fetch", nargs, 2, 2)) return nullptr;
    KvErr_SetObject(args[0], args[1]);
    // The marker differs from null, so the assertions can tell a slot that the fetch set to null
    // from one it never wrote.
    KvObject *type = UNINITIALIZED_PTR, *value = UNINITIALIZED_PTR, *tb = UNINITIALIZED_PTR;
    KvErr_Fetch(&type, &value, &tb);
    KV_APIPROBE_ASSERT(type != UNINITIALIZED_PTR);
    KV_APIPROBE_ASSERT(value != UNINITIALIZED_PTR);
    KV_APIPROBE_ASSERT(tb != UNINITIALIZED_PTR);
    // The fetch hands over three references. Type and traceback are released, either of which may
    // be null, and the one for value passes to the caller.
    Kv_XDECREF(type);
    Kv_XDECREF(tb);
    return value;
}

KvObject *err_givenexceptionmatches(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("err_givenexceptionmatches", nargs, 2, 2)) return nullptr;
    // An error already pending would make the second assertion meaningless. Together the two show
    // that the match itself raises nothing.
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    int matches = KvErr_GivenExceptionMatches(args[0], args[1]);
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvBool_FromLong(matches);
}

KvObject *err_setstring(KvObject *, KvObject *args) noexcept {
    KvObject *exc;
    const char *value;
    Kv_ssize_t length;
    if (!KvArg_ParseTuple(args, "Oz#:err_setstring", &exc, &value, &length)) return nullptr;
    // The message is read as text: None (null) would be followed.
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "err_setstring: the message must not be None");
        return nullptr;
    }
    KvErr_SetString(nullable(exc), value);
    return nullptr;
}

KvObject *err_setfromerrnowithfilename(KvObject *, KvObject *args) noexcept {
    int error;
    KvObject *exc;
    const char *value;
    Kv_ssize_t length;
    if (!KvArg_ParseTuple(args, "iOz#:err_setfromerrnowithfilename", &error, &exc, &value, &length))
        return nullptr;
    // Set after the arguments are parsed and right before the call that reads it, since library
    // calls in between may change errno.
    errno = error;
    // The format lets the file name be None, in which case value is null here.
    KvErr_SetFromErrnoWithFilename(nullable(exc), value);
    return nullptr;
}

// Raises the given exception with a tuple of the integers from 0 to count - 1 as its value: a
// count of 3 gives (0, 1, 2), and 0 gives an empty tuple.
KvObject *raise_exception(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("raise_exception", nargs, 2, 2)) return nullptr;
    int count = KvLong_AsInt(args[1]);
    // -1 can also be a real argument, so it counts as a failed conversion only when an error is
    // pending. A genuine -1 goes on to KvTuple_New.
    if (count == -1 && KvErr_Occurred()) return nullptr;
    KvObject *tuple = KvTuple_New(count);
    if (!tuple) return nullptr;
    for (int i = 0; i < count; i++) {
        KvObject *v = KvLong_FromLong(i);
        if (!v) {
            // The tuple may be partly filled at this point; releasing it also releases the numbers
            // already stored in it.
            Kv_DECREF(tuple);
            return nullptr;
        }
        // The tuple takes over the reference to v, so v is not released separately.
        KvTuple_SET_ITEM(tuple, i, v);
    }
    KvErr_SetObject(args[0], tuple);
    // The probe gives up its own reference once the error has been set, because KvErr_SetObject
    // keeps what it needs.
    Kv_DECREF(tuple);
    return nullptr;
}

KvObject *raise_memoryerror(KvObject *, KvObject *) noexcept { return KvErr_NoMemory(); }

// ---- the handled exception ------------------------------------------------------------------------

KvObject *set_exc_info(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("set_exc_info", nargs, 3, 3)) return nullptr;
    KvObject *type = UNINITIALIZED_PTR, *value = UNINITIALIZED_PTR, *tb = UNINITIALIZED_PTR;
    // The old triple is read before the new one is installed. The caller gets it back and can pass
    // it in again to restore the earlier state.
    KvErr_GetExcInfo(&type, &value, &tb);
    // New references are needed because the call takes them over, while args only lends them.
    KvErr_SetExcInfo(Kv_NewRef(args[0]), Kv_NewRef(args[1]), Kv_NewRef(args[2]));
    // A tuple item must not be null, so missing parts become None. The tuple takes references of
    // its own, which is why the three fetched ones are released below.
    KvObject *result = KvTuple_Pack(3, type ? type : Kv_None, value ? value : Kv_None, tb ? tb : Kv_None);
    Kv_XDECREF(type);
    Kv_XDECREF(value);
    Kv_XDECREF(tb);
    return result;
}

KvObject *set_exception(KvObject *, KvObject *new_exc) noexcept {
    // set_exc_info may have installed any object as the handled value; it is handed back as it is.
    KvObject *exc = KvErr_GetHandledException();
    // The old exception was fetched above because this call replaces it. Unlike the arguments of
    // KvErr_SetExcInfo, new_exc is passed without a new reference.
    KvErr_SetHandledException(new_exc);
    // No handled exception reads as None: a bare null would be a failure without an error.
    return exc ? exc : Kv_NewRef(Kv_None);
}

KvObject *traceback_print(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("traceback_print", nargs, 2, 2)) return nullptr;
    if (KvTraceBack_Print(args[0], args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *unstable_exc_prep_reraise_star(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("unstable_exc_prep_reraise_star", nargs, 2, 2)) return nullptr;
    return KvUnstable_Exc_PrepReraiseStar(args[0], args[1]);
}

// ---- the Unicode errors' positions --------------------------------------------------------------

using PositionGetter = int (*)(KvObject *, Kv_ssize_t *);
using PositionSetter = int (*)(KvObject *, Kv_ssize_t);

// Common body of the six getter probes; the function pointer selects both the exception kind and
// the start or end position.
KvObject *getPosition(KvObject *exc, PositionGetter getter) noexcept {
    Kv_ssize_t position;
    if (getter(exc, &position) < 0) return nullptr;
    // A getter that reports success is still not expected to deliver -1. That value is treated as
    // a failure, and the assertion demands an error to go with it.
    if (position == -1) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromSsize_t(position);
}

// Counterpart of getPosition for the six setters. The position is not checked for range here, so
// negative values reach the setter as given.
KvObject *setPosition(KvObject *args, PositionSetter setter) noexcept {
    KvObject *exc;
    Kv_ssize_t position;
    if (!KvArg_ParseTuple(args, "On", &exc, &position)) return nullptr;
    if (setter(exc, position) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The two spellings are needed because kind goes into the probe's name and Kind into the runtime
// function's. The preprocessor cannot change case, so one cannot be derived from the other.
#define POSITION_PROBES(kind, Kind)                                                                      \
    KvObject *unicode_##kind##_get_start(KvObject *, KvObject *exc) noexcept {                           \
        return getPosition(exc, KvUnicode##Kind##Error_GetStart);                                        \
    }                                                                                                    \
    KvObject *unicode_##kind##_set_start(KvObject *, KvObject *args) noexcept {                          \
        return setPosition(args, KvUnicode##Kind##Error_SetStart);                                       \
    }                                                                                                    \
    KvObject *unicode_##kind##_get_end(KvObject *, KvObject *exc) noexcept {                             \
        return getPosition(exc, KvUnicode##Kind##Error_GetEnd);                                          \
    }                                                                                                    \
    KvObject *unicode_##kind##_set_end(KvObject *, KvObject *args) noexcept {                            \
        return setPosition(args, KvUnicode##Kind##Error_SetEnd);                                         \
    }

// This line, for example, defines unicode_encode_get_start, which calls
// KvUnicodeEncodeError_GetStart, and three more like it. The method table lists the generated
// names by hand, so another kind needs its four entries there too.
POSITION_PROBES(encode, Encode)
POSITION_PROBES(decode, Decode)
POSITION_PROBES(translate, Translate)
#undef POSITION_PROBES

KvMethodEntry exceptionMethods[] = {
    {"err_restore", KV_CFUNC(err_restore), METH_ARGTUPLE, nullptr},
    {"err_writeunraisable", KV_CFUNC(err_writeunraisable), METH_ARGTUPLE, nullptr},
    {"err_formatunraisable", KV_CFUNC(err_formatunraisable), METH_ARGTUPLE, nullptr},
    {"err_set_raised", KV_CFUNC(err_set_raised), METH_ONEARG, nullptr},
    {"exception_print", KV_CFUNC(exception_print), METH_VECTOR,
     "exception_print($module, exception, legacy=False, /)\n--\n\nTo test the format of exceptions as printed out."},
    {"fatal_error", KV_CFUNC(fatal_error), METH_ARGTUPLE, nullptr},
    {"make_exception_with_doc", KV_CFUNC(make_exception_with_doc), METH_VECTOR | METH_KWARGS,
     "make_exception_with_doc($module, /, name, doc=<unrepresentable>, base=<unrepresentable>,\n"
     "                        dict=<unrepresentable>)\n--\n\n"
     "Test KvErr_NewExceptionWithDoc (also exercise KvErr_NewException).\n\n"
     "Run by tests/lang/apiprobe/exceptions.kv."},
    {"exc_set_object", KV_CFUNC(exc_set_object), METH_VECTOR,
     "exc_set_object($module, exception, obj, /)\n--\n\n"},
    {"exc_set_object_fetch", KV_CFUNC(exc_set_object_fetch), METH_VECTOR,
     "exc_set_object_fetch($module, exception, obj, /)\n--\n\n"},
    {"err_givenexceptionmatches", KV_CFUNC(err_givenexceptionmatches), METH_VECTOR,
     "err_givenexceptionmatches($module, err, exc, /)\n--\n\nTest KvErr_GivenExceptionMatches()."},
    {"err_setstring", KV_CFUNC(err_setstring), METH_ARGTUPLE, nullptr},
    {"err_setfromerrnowithfilename", KV_CFUNC(err_setfromerrnowithfilename), METH_ARGTUPLE, nullptr},
    {"raise_exception", KV_CFUNC(raise_exception), METH_VECTOR,
     "raise_exception($module, exception, num_args, /)\n--\n\n"},
    {"raise_memoryerror", KV_CFUNC(raise_memoryerror), METH_ZEROARGS, nullptr},
    {"set_exc_info", KV_CFUNC(set_exc_info), METH_VECTOR,
     "set_exc_info($module, new_type, new_value, new_tb, /)\n--\n\n"},
    {"set_exception", KV_CFUNC(set_exception), METH_ONEARG, "set_exception($module, new_exc, /)\n--\n\n"},
    {"traceback_print", KV_CFUNC(traceback_print), METH_VECTOR,
     "traceback_print($module, traceback, file, /)\n--\n\nTo test the format of tracebacks as printed out."},
    {"unstable_exc_prep_reraise_star", KV_CFUNC(unstable_exc_prep_reraise_star), METH_VECTOR,
     "unstable_exc_prep_reraise_star($module, orig, excs, /)\n--\n\nTo test KvUnstable_Exc_PrepReraiseStar."},
    {"unicode_encode_get_start", KV_CFUNC(unicode_encode_get_start), METH_ONEARG, nullptr},
    {"unicode_decode_get_start", KV_CFUNC(unicode_decode_get_start), METH_ONEARG, nullptr},
    {"unicode_translate_get_start", KV_CFUNC(unicode_translate_get_start), METH_ONEARG, nullptr},
    {"unicode_encode_set_start", KV_CFUNC(unicode_encode_set_start), METH_ARGTUPLE, nullptr},
    {"unicode_decode_set_start", KV_CFUNC(unicode_decode_set_start), METH_ARGTUPLE, nullptr},
    {"unicode_translate_set_start", KV_CFUNC(unicode_translate_set_start), METH_ARGTUPLE, nullptr},
    {"unicode_encode_get_end", KV_CFUNC(unicode_encode_get_end), METH_ONEARG, nullptr},
    {"unicode_decode_get_end", KV_CFUNC(unicode_decode_get_end), METH_ONEARG, nullptr},
    {"unicode_translate_get_end", KV_CFUNC(unicode_translate_get_end), METH_ONEARG, nullptr},
    {"unicode_encode_set_end", KV_CFUNC(unicode_encode_set_end), METH_ARGTUPLE, nullptr},
    {"unicode_decode_set_end", KV_CFUNC(unicode_decode_set_end), METH_ARGTUPLE, nullptr},
    {"unicode_translate_set_end", KV_CFUNC(unicode_translate_set_end), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_exceptions(KvObject *m) noexcept {
    // The base is known only at run time, and it must be in place before KvType_Ready, which
    // builds the type from what it inherits.
    recursingInfinitelyError.tp_base = reinterpret_cast<KvTypeObject *>(KvExc_Exception);
    if (KvType_Ready(&recursingInfinitelyError) < 0) return -1;
    // This variant takes its own reference, so there is nothing to release on failure and the
    // static type object stays valid either way.
    if (KvModule_AddObjectRef(m, "RecursingInfinitelyError", reinterpret_cast<KvObject *>(&recursingInfinitelyError)) <
        0)
        return -1;
    // The result of adding the table is the result of the whole init. If it fails, the exception
    // class added above stays in the module.
    return KvModule_AddFunctions(m, exceptionMethods);
}

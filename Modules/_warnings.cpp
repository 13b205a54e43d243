// Modules/_warnings.cpp: the `_warnings` module, the front of the warnings engine that the
// Kavrel `warnings` module builds on. Its attributes are the interpreter's own filter
// list, once registry, default action and context variable as they were when the module
// was executed; later replacements by `warnings` reach the engine through that module.

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/warnings.h"

using kv::Ref;

namespace kv {
namespace {

// Checks the arguments of the warning calls and hands them to the engine, which works on a state
// kept per interpreter. warnFunc settles the category and the stack level itself, while
// warnExplicitFunc is given the location and runs the engine under the state's lock. That same
// lock is open to callers: they take it, change the filters, report the change and release it, in
// this order. The module object holds no state of its own.
constexpr const char kModuleDoc[] =
    "_warnings provides basic warning filtering support.\n"
    "It is a helper module to speed up interpreter start-up.";

// Null always comes with an exception set. One already raised by the lookup is kept, and the
// RuntimeError is added just when there is none.
_KvInterpWarningState *currentState() noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (!interp) {
        KvErr_SetString(KvExc_RuntimeError, "warnings_get_state: could not identify current interpreter");
        return nullptr;
    }
    _KvInterpWarningState *st = _KvWarnings_GetState(interp);
    if (!st && !KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "the warnings state is already released");
    return st;
}

// Returns null in every case, so that a caller can report and leave in one statement. None is
// shown as "None" instead of its type name, and the precisions limit the length of each part.
KvObject *typeErrorArg(const char *func, const char *arg, const char *expected, KvObject *got) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", func, arg, expected,
                 got == Kv_None ? "None" : KV_TYPE(got)->tp_name);
    return nullptr;
}

// The category of a warn() call, borrowed; null with TypeError.
KvObject *warnCategory(KvObject *message, KvObject *category) noexcept {
    // A message that is itself a Warning instance decides the category by its type, and the
    // category argument is then ignored without being checked.
    int isWarning = KvObject_IsInstance(message, KvExc_Warning);
    if (isWarning < 0) return nullptr;
    if (isWarning) return reinterpret_cast<KvObject *>(KV_TYPE(message));
    if (!category || category == Kv_None) return KvExc_UserWarning;
    // Settles that category is a class before the subclass test, so that an instance or a string
    // gets the message naming its type.
    if (!KvType_Check(category)) {
        KvErr_Format(KvExc_TypeError, "category must be a Warning subclass, not '%T'", category);
        return nullptr;
    }
    int sub = KvObject_IsSubclass(category, KvExc_Warning);
    if (sub < 0) return nullptr;
    if (!sub) {
        KvErr_Format(KvExc_TypeError, "category must be a Warning subclass, not class '%N'", category);
        return nullptr;
    }
    return category;
}

KvObject *warnFunc(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"message", "category", "stacklevel", "source", "skip_file_prefixes",
                                           nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "warn", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[5] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 4, 0, 0, buf);
    if (!argv) return nullptr;
    // The unpacking may return args itself when there is nothing to rearrange, and that array has
    // just nargs entries, so reading argv[4] after two arguments would run past its end. In buf,
    // arguments left out are null.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    KvObject *message = arg(0);
    KvObject *category = arg(1);
    KvObject *source = arg(3);
    KvObject *prefixes = arg(4);
    int64_t stacklevel = 1;
    if (KvObject *level = arg(2)) {
        // Accepts any object that converts to an integer index. As -1 is also a valid level, the
        // error indicator tells it from a failed conversion.
        Ref index{KvNumber_Index(level)};
        if (!index) return nullptr;
        stacklevel = KvLong_AsLongLong(index.get());
        if (stacklevel == -1 && KvErr_Occurred()) return nullptr;
    }
    if (prefixes && !KvTuple_Check(prefixes))
        return typeErrorArg("warn", "argument 'skip_file_prefixes'", "tuple", prefixes);
    KvObject *cat = warnCategory(message, category);
    if (!cat) return nullptr;
    // An empty tuple counts as no prefixes and must be dropped before the next line, or it would
    // raise the level. With the default level 1, a tuple of one prefix gives level 2, while ()
    // leaves it at 1.
    if (prefixes && KvTuple_GET_SIZE(prefixes) == 0) prefixes = nullptr;
    if (prefixes && stacklevel < 2) stacklevel = 2;
    return _KvWarnings_Warn(message, cat, static_cast<Kv_ssize_t>(stacklevel), source, prefixes);
}

KvObject *warnExplicitFunc(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"message", "category", "filename", "lineno", "module",
                                           "registry", "module_globals", "source", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "warn_explicit", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[8] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 4, 8, 0, 0, buf);
    if (!argv) return nullptr;
    // Works as in warnFunc: the bounds test matters for the four optional arguments, since the
    // first four are required. The category is passed on as given, without warnCategory.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    KvObject *message = arg(0), *category = arg(1), *filename = arg(2), *linenoObj = arg(3);
    KvObject *module = arg(4), *registry = arg(5), *globals = arg(6), *source = arg(7);
    if (!KvUnicode_Check(filename)) return typeErrorArg("warn_explicit", "argument 'filename'", "str", filename);
    int lineno = KvLong_AsInt(linenoObj);
    if (lineno == -1 && KvErr_Occurred()) return nullptr;
    // An omitted registry is treated as None, whereas an omitted module stays null, which keeps it
    // apart from an explicit None.
    if (!registry) registry = Kv_None;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    Ref sourceline;
    if (globals && globals != Kv_None) {
        if (!KvDict_Check(globals) && !KvType_IsSubtype(KV_TYPE(globals), &KvFrozenDict_Type)) {
            KvErr_Format(KvExc_TypeError, "module_globals must be a dict or a frozendict, not %T", globals);
            return nullptr;
        }
        // Runs before the lock is taken, so the loader is not called with the lock held. Null
        // without an exception means that no source line was found, and the warning goes on
        // without one.
        sourceline.reset(_KvWarnings_SourceLineFromLoader(interp, globals, lineno));
        if (!sourceline && KvErr_Occurred()) return nullptr;
    }
    _KvInterpWarningState *st = currentState();
    if (!st) return nullptr;
    // Held until the function returns, which covers the whole engine call, and released on failure
    // as well.
    kv::warn::LockGuard guard(st->lock);
    return _KvWarnings_Explicit(_KvThreadState_GET(), category, message, filename, lineno, module, registry,
                                sourceline.get(), source);
}

KvObject *filtersMutated(KvObject *, KvObject *) noexcept {
    _KvInterpWarningState *st = currentState();
    if (!st) return nullptr;
    // The version may change only under the lock, so _acquire_lock has to come first and
    // _release_lock after.
    if (!st->lock.isLocked()) {
        KvErr_SetString(KvExc_RuntimeError, "warnings lock is not held");
        return nullptr;
    }
    st->version++;
    Kv_RETURN_NONE;
}

KvObject *acquireLock(KvObject *, KvObject *) noexcept {
    _KvInterpWarningState *st = currentState();
    if (!st) return nullptr;
    st->lock.lock();
    Kv_RETURN_NONE;
}

KvObject *releaseLock(KvObject *, KvObject *) noexcept {
    _KvInterpWarningState *st = currentState();
    if (!st) return nullptr;
    // release reports false when there was nothing to release, which becomes a RuntimeError and
    // not a silent success.
    if (!st->lock.release()) {
        KvErr_SetString(KvExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

int moduleExec(KvObject *module) noexcept {
    _KvInterpWarningState *st = currentState();
    if (!st) return -1;
    // Each call takes its own reference and leaves the state's in place, so both sides share one
    // object: a change made inside the filter list is seen by both. The chain stops at the first
    // failure.
    if (KvModule_AddObjectRef(module, "filters", st->filters) < 0 ||
        KvModule_AddObjectRef(module, "_onceregistry", st->onceregistry) < 0 ||
        KvModule_AddObjectRef(module, "_defaultaction", st->defaultaction) < 0 ||
        KvModule_AddObjectRef(module, "_warnings_context", st->context) < 0)
        return -1;
    return 0;
}

KvMethodEntry warningsMethods[] = {
    {"warn", KV_CFUNC(warnFunc), METH_VECTOR | METH_KWARGS,
     "warn($module, /, message, category=None, stacklevel=1, source=None, *,\n"
     "     skip_file_prefixes=())\n--\n\n"
     "Issue a warning, or maybe ignore it or raise an exception.\n\n"
     "  message\n    Text of the warning message.\n"
     "  category\n    The Warning category subclass. Defaults to UserWarning.\n"
     "  stacklevel\n    How far up the call stack to make this warning appear. A value of 2 for\n"
     "    example attributes the warning to the caller of the code calling warn().\n"
     "  source\n    If supplied, the destroyed object which emitted a ResourceWarning\n"
     "  skip_file_prefixes\n    An optional tuple of module filename prefixes indicating frames to skip\n"
     "    during stacklevel computations for stack frame attribution."},
    {"warn_explicit", KV_CFUNC(warnExplicitFunc), METH_VECTOR | METH_KWARGS,
     "warn_explicit($module, /, message, category, filename, lineno,\n"
     "              module=<unrepresentable>, registry=None,\n"
     "              module_globals=None, source=None)\n--\n\n"
     "Issue a warning, or maybe ignore it or raise an exception."},
    {"_filters_mutated_lock_held", KV_CFUNC(filtersMutated), METH_ZEROARGS,
     "_filters_mutated_lock_held($module, /)\n--\n\n"},
    {"_acquire_lock", KV_CFUNC(acquireLock), METH_ZEROARGS, "_acquire_lock($module, /)\n--\n\n"},
    {"_release_lock", KV_CFUNC(releaseLock), METH_ZEROARGS, "_release_lock($module, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo warningsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry warningsSlots[] = {
    {Kv_mod_abi, &warningsAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The size 0 and the three null hooks go together: there is no module state to visit, clear or
// free.
KvModuleDef warningsModuleDef = {KvModuleDef_HEAD_INIT, "_warnings", kModuleDoc, 0, warningsMethods,
                                 warningsSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__warnings(void) noexcept { return KvModuleDef_Init(&kv::warningsModuleDef); }

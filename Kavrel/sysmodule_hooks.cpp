// Kavrel/sysmodule_hooks.cpp: the replaceable hooks of sys (display, except, breakpoint,
// unraisable) and the bridge between Kavrel-level trace/profile functions and the
// thread's native trace and profile functions.

#include "sysmodule_impl.h"

#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "fileobject.h"
#include "import.h"
#include "traceback.h"
#include "kvtrace.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/sysmodule.h"
#include "internal/traceback.h"

using kv::Ref;

namespace kv::sys {
namespace {

// The position in this table is the event number passed as what, so the order is fixed: 2 gives
// "line" and 7 gives "opcode". The trace trampoline also relies on 0 being "call".
const char *const kEventNames[8] = {"call", "exception", "line", "return",
                                    "c_call", "c_exception", "c_return", "opcode"};

// Returns a new reference, or null with an exception set. Numbers outside 0 to 7 raise SystemError
// instead of indexing past the table.
KvObject *eventName(int what) {
    // A new str per call: a cached one would not survive a finalisation of the runtime.
    if (what < 0 || what >= 8) {
        KvErr_Format(KvExc_SystemError, "unknown trace event %d", what);
        return nullptr;
    }
    return KvUnicode_FromString(kEventNames[what]);
}

/// The module registered as "builtins" (new reference), or null.
KvObject *builtinsModule() {
    Ref name{KvUnicode_FromString("builtins")};
    if (!name) return nullptr;
    return KvImport_GetModule(name.get());
}

int installTrace(KvThreadState *tstate, Kv_tracefunc fn, KvObject *arg) {
    return _KvEval_InstallTraceFunc(tstate, fn, arg);
}

int installProfile(KvThreadState *tstate, Kv_tracefunc fn, KvObject *arg) {
    return _KvEval_SetProfile(tstate, fn, arg);
}

// The flag picks the profiler or the tracer slot for the threads of the current interpreter. A
// null fn uninstalls, and a negative result means failure.
int installAll(Kv_tracefunc fn, KvObject *arg, bool profile) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    return profile ? _KvEval_InstallProfilerAllThreads(interp, fn, arg) : _KvEval_InstallTracerAllThreads(interp, fn, arg);
}

// Calls the callback with the three positional arguments (frame, event name, arg). A null arg is
// replaced by None because the callback must receive real objects. The caller owns the result;
// null means an exception is set.
KvObject *callTraceFunction(KvObject *callback, KvObject *frame, int what, KvObject *arg) {
    Ref name{eventName(what)};
    if (!name) return nullptr;
    KvObject *args[3] = {frame, name.get(), arg != nullptr ? arg : Kv_None};
    return KvObject_Vectorcall(callback, args, 3, nullptr);
}

// A warning filter may turn this warning into an exception, and no status is returned, so callers
// must check KvErr_Occurred afterwards.
void warnUnimportable(const char *target) {
    KvErr_WarnFormat(KvExc_RuntimeWarning, 0, "Ignoring unimportable $KAVRELBREAKPOINT: \"%s\"", target);
}

}  // namespace

// ---- displayhook ----

KvObject *displayhook(KvObject *, KvObject *obj) noexcept {
    // Writes the repr of obj and a newline to sys.stdout, then stores obj in builtins as `_`. The
    // store comes last, so when output fails `_` is left as None rather than naming a value that
    // was not fully shown.
    Ref builtins{builtinsModule()};
    if (!builtins) {
        // The lookup can come back empty without raising, so an error is supplied here only if
        // none is pending.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "lost builtins module");
        return nullptr;
    }
    // None prints nothing and leaves the earlier `_` untouched, which is why this test precedes
    // the reset below.
    if (obj == Kv_None) Kv_RETURN_NONE;
    // While the repr runs, `_` must not keep the previous value alive through it.
    if (KvObject_SetAttrString(builtins.get(), "_", Kv_None) < 0) return nullptr;
    Ref out{KvSys_GetAttrString("stdout")};
    if (!out) return nullptr;
    if (out.get() == Kv_None) {
        KvErr_SetString(KvExc_RuntimeError, "lost sys.stdout");
        return nullptr;
    }
    if (KvFile_WriteObject(obj, out.get(), 0) != 0) {
        // Only an encoding failure has a fallback, which writes an escaped form of the same repr.
        // Other errors from the repr or the stream go to the caller.
        if (!KvErr_ExceptionMatches(KvExc_UnicodeEncodeError)) return nullptr;
        KvErr_Clear();
        if (_KvSys_DisplayUnencodable(out.get(), obj) < 0) return nullptr;
    }
    if (KvFile_WriteString("\n", out.get()) != 0) return nullptr;
    if (KvObject_SetAttrString(builtins.get(), "_", obj) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// ---- excepthook ----

KvObject *excepthook(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    // Exactly three arguments are required, but only the value and the traceback are used; the
    // first is ignored.
    if (!_KvArg_CheckPositional("excepthook", nargs, 3, 3)) return nullptr;
    KvErr_Display(nullptr, args[1], args[2]);
    Kv_RETURN_NONE;
}

// ---- breakpointhook ----

KvObject *breakpointhook(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // Resolves a dotted name to a callable and forwards the arguments to it unchanged. A target
    // that cannot be found produces a warning and None, so a bad setting does not stop the
    // program.
    const char *target = "pdb.set_trace";
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->interp->config.use_environment != 0) {
        const char *env = std::getenv("KAVRELBREAKPOINT");
        // An empty variable counts as unset and keeps the default.
        if (env != nullptr && env[0] != '\0') target = env;
    }
    // Only the exact text "0" disables. "00" is taken as a name in builtins and ends in the
    // warning when it is not found.
    if (std::strcmp(target, "0") == 0) Kv_RETURN_NONE;   // breakpoints disabled
    // A private copy: the environment may change while the import below runs code.
    size_t len = std::strlen(target);
    char *copy = static_cast<char *>(KvMem_RawMalloc(len + 1));
    if (copy == nullptr) return KvErr_NoMemory();
    std::memcpy(copy, target, len + 1);
    // The split is at the last dot, so "a.b.c" gives module "a.b" and attribute "c". A name
    // without a dot is looked up in builtins, and one whose only dot comes first, such as ".c",
    // has no module part and is reported at once.
    const char *dot = std::strrchr(copy, '.');
    Ref modName, attrName;
    if (dot == nullptr) {
        modName.reset(KvUnicode_FromString("builtins"));
        attrName.reset(KvUnicode_FromString(copy));
    } else if (dot == copy) {
        // Starting with no pending exception lets the check after the warning see only what the
        // warning itself raised.
        KvErr_Clear();
        warnUnimportable(copy);
        KvMem_RawFree(copy);
        if (KvErr_Occurred()) return nullptr;
        Kv_RETURN_NONE;
    } else {
        modName.reset(KvUnicode_FromStringAndSize(copy, dot - copy));
        attrName.reset(KvUnicode_FromString(dot + 1));
    }
    if (!modName || !attrName) {
        // The copy is raw memory with no owner object, so each way out from here on has to free it
        // by hand.
        KvMem_RawFree(copy);
        return nullptr;
    }
    Ref module;
    module.reset(KvImport_Import(modName.get()));
    Ref hook;
    // A failed import leaves hook empty too, so both kinds of failure are handled by the one block
    // below.
    if (module) hook.reset(KvObject_GetAttr(module.get(), attrName.get()));
    if (!hook) {
        // Other exceptions, for instance a SyntaxError in the imported module, are passed on
        // rather than reduced to a warning.
        if (KvErr_ExceptionMatches(KvExc_ImportError) || KvErr_ExceptionMatches(KvExc_AttributeError)) {
            KvErr_Clear();
            warnUnimportable(copy);
            KvMem_RawFree(copy);
            if (KvErr_Occurred()) return nullptr;
            Kv_RETURN_NONE;
        }
        KvMem_RawFree(copy);
        return nullptr;
    }
    KvMem_RawFree(copy);
    module.reset();
    return KvObject_Vectorcall(hook.get(), args, static_cast<size_t>(nargs), kwnames);
}

// ---- unraisablehook ----

KvObject *unraisablehook(KvObject *, KvObject *arg) noexcept {
    // The type must match exactly, subclasses included in the refusal, because the five fields are
    // then read by position.
    if (Kv_TYPE(arg) != &_KvErr_UnraisableHookArgsType) {
        KvErr_SetString(KvExc_TypeError, "sys.unraisablehook argument type must be UnraisableHookArgs");
        return nullptr;
    }
    KvObject *f[5];
    for (int i = 0; i < 5; i++) f[i] = KvStructSequence_GetItem(arg, i);
    if (_KvErr_WriteUnraisableToStderr(_KvThreadState_GET(), f[0], f[1], f[2], f[3], f[4]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// ---- trace and profile ----

KvObject *settrace(KvObject *, KvObject *fn) noexcept {
    // None uninstalls. Otherwise the native function is the trampoline, and fn travels along as
    // the callback argument the trampoline receives with each event.
    int r = fn == Kv_None ? installTrace(_KvThreadState_GET(), nullptr, nullptr)
                          : installTrace(_KvThreadState_GET(), _KvSys_TraceTrampoline, fn);
    if (r < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *settraceAllThreads(KvObject *, KvObject *fn) noexcept {
    int r = fn == Kv_None ? installAll(nullptr, nullptr, false) : installAll(_KvSys_TraceTrampoline, fn, false);
    if (r < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *setprofile(KvObject *, KvObject *fn) noexcept {
    int r = fn == Kv_None ? installProfile(_KvThreadState_GET(), nullptr, nullptr)
                          : installProfile(_KvThreadState_GET(), _KvSys_ProfileTrampoline, fn);
    if (r < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *setprofileAllThreads(KvObject *, KvObject *fn) noexcept {
    int r = fn == Kv_None ? installAll(nullptr, nullptr, true) : installAll(_KvSys_ProfileTrampoline, fn, true);
    if (r < 0) return nullptr;
    Kv_RETURN_NONE;
}

}  // namespace kv::sys

extern "C" {

int _KvSys_DisplayUnencodable(KvObject *stream, KvObject *obj) noexcept {
    Ref encodingObj{KvObject_GetAttrString(stream, "encoding")};
    if (!encodingObj) return -1;
    const char *encoding = KvUnicode_AsUTF8(encodingObj.get());
    if (encoding == nullptr) return -1;
    Ref repr{KvObject_Repr(obj)};
    if (!repr) return -1;
    Ref encoded{KvObject_CallMethod(repr.get(), "encode", "(ss)", encoding, "backslashreplace")};
    if (!encoded) return -1;
    KvObject *buffer = nullptr;
    // A stream without a buffer attribute is not an error; it leaves buffer null and selects the
    // text path below.
    if (KvObject_GetOptionalAttrString(stream, "buffer", &buffer) < 0) return -1;
    if (buffer != nullptr) {
        Ref bufferRef{buffer};
        Ref res{KvObject_CallMethod(buffer, "write", "(O)", encoded.get())};
        return res ? 0 : -1;
    }
    // Decoding the escaped bytes with the same encoding gives text that the stream can now encode.
    // It is written raw because it is already a repr, and a second one would add quotes.
    Ref text{KvObject_CallMethod(encoded.get(), "decode", "(ss)", encoding, "strict")};
    if (!text) return -1;
    return KvFile_WriteObject(text.get(), stream, Kv_PRINT_RAW) != 0 ? -1 : 0;
}

// Hands each event to the same callback and ignores what it returns, unlike the trace trampoline.
// Returns -1 with the callback's exception set on failure.
int _KvSys_ProfileTrampoline(KvObject *callback, KvObject *frame, int what, KvObject *arg) noexcept {
    KvObject *result = kv::sys::callTraceFunction(callback, frame, what, arg);
    if (result == nullptr) {
        // A failing profiler is removed so it is not called again on this thread.
        KvObject *exc = KvErr_GetRaisedException();
        (void)kv::sys::installProfile(_KvThreadState_GET(), nullptr, nullptr);
        // The exception was set aside so that removing the profiler runs without one pending and
        // cannot replace it.
        KvErr_SetRaisedException(exc);
        return -1;
    }
    Kv_DECREF(result);
    return 0;
}

// A call event goes to the thread-wide callback, and later events go to the function stored in the
// frame's f_trace. Whatever the function returns, unless None, becomes the new f_trace, so a
// callback chooses frame by frame whether tracing continues.
int _KvSys_TraceTrampoline(KvObject *callback, KvObject *frame, int what, KvObject *arg) noexcept {
    Ref fn;
    if (what == 0) {
        fn = Ref::borrow(callback);
    } else {
        KvObject *local = nullptr;
        if (KvObject_GetOptionalAttrString(frame, "f_trace", &local) < 0) return -1;
        fn.reset(local);
        // A missing f_trace and one set to None mean the same: this frame is not traced, and the
        // event is dropped with success.
        if (fn.get() == Kv_None) fn.reset();
    }
    if (!fn) return 0;
    KvObject *result = kv::sys::callTraceFunction(fn.get(), frame, what, arg);
    if (result == nullptr) {
        KvObject *exc = KvErr_GetRaisedException();
        (void)kv::sys::installTrace(_KvThreadState_GET(), nullptr, nullptr);
        // Tracing is switched off for the thread and for this frame. An error while clearing the
        // frame is discarded so that the callback's own exception is the one reported.
        if (KvObject_SetAttrString(frame, "f_trace", Kv_None) < 0) KvErr_Clear();
        KvErr_SetRaisedException(exc);
        return -1;
    }
    int r = 0;
    // None leaves f_trace as it was: a new frame stays untraced, while a frame already traced
    // keeps its current function.
    if (result != Kv_None) r = KvObject_SetAttrString(frame, "f_trace", result);
    Kv_DECREF(result);
    return r;
}

}  // extern "C"

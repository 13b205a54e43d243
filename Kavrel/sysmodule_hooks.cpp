// Kavrel/sysmodule_hooks.cpp: the replaceable hooks of sys (display, except, breakpoint,
// unraisable) and the bridge between Kavrel-level trace/profile functions and the
// evaluation loop's native callback slots.

#include "sysmodule_impl.h"

#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "fileobject.h"
#include "import.h"
#include "traceback.h"
#include "internal/late_bound.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/sysmodule.h"
#include "internal/traceback.h"

using kv::Ref;

// The evaluation loop's installers of native trace/profile callbacks; found by name.
extern "C" {
typedef int (*KvNativeTraceFn)(KvObject *obj, KvObject *frame, int what, KvObject *arg);
KV_EXPORT int _KvEval_InstallTraceFunc(KvThreadState *tstate, KvNativeTraceFn func, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvEval_SetProfile(KvThreadState *tstate, KvNativeTraceFn func, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvEval_InstallTracerAllThreads(KvInterpreterState *interp, KvNativeTraceFn func,
                                              KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvEval_InstallProfilerAllThreads(KvInterpreterState *interp, KvNativeTraceFn func,
                                                KvObject *arg) KV_NOEXCEPT;
}

namespace kv::sys {
namespace {

const char *const kEventNames[8] = {"call", "exception", "line", "return",
                                    "c_call", "c_exception", "c_return", "opcode"};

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

// Fallback installers used while the evaluation loop has none of its own: they keep the
// per-thread slots that gettrace/getprofile read, after the same audit event.
int storeTrace(KvThreadState *tstate, KvNativeTraceFn fn, KvObject *arg, bool profile) {
    if (KvSys_Audit(profile ? "sys.setprofile" : "sys.settrace", nullptr) < 0) return -1;
    KvObject *&slot = profile ? tstate->c_profileobj : tstate->c_traceobj;
    void *&fnSlot = profile ? tstate->c_profilefunc : tstate->c_tracefunc;
    fnSlot = fn != nullptr ? reinterpret_cast<void *>(fn) : nullptr;
    Kv_XSETREF(slot, fn != nullptr ? Kv_XNewRef(arg) : nullptr);
    return 0;
}

int installTrace(KvThreadState *tstate, KvNativeTraceFn fn, KvObject *arg) {
    if (auto install = KV_LATE_BOUND(_KvEval_InstallTraceFunc)) return install(tstate, fn, arg);
    return storeTrace(tstate, fn, arg, false);
}

int installProfile(KvThreadState *tstate, KvNativeTraceFn fn, KvObject *arg) {
    if (auto install = KV_LATE_BOUND(_KvEval_SetProfile)) return install(tstate, fn, arg);
    return storeTrace(tstate, fn, arg, true);
}

int installAll(KvNativeTraceFn fn, KvObject *arg, bool profile) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (profile) {
        if (auto all = KV_LATE_BOUND(_KvEval_InstallProfilerAllThreads)) return all(interp, fn, arg);
    } else if (auto all = KV_LATE_BOUND(_KvEval_InstallTracerAllThreads)) {
        return all(interp, fn, arg);
    }
    // Without the loop's walker, the thread list is walked here under the runtime lock.
    for (KvThreadState *t = interp->threads_head; t != nullptr; t = t->next) {
        if (storeTrace(t, fn, arg, profile) < 0) return -1;
    }
    return 0;
}

KvObject *callTraceFunction(KvObject *callback, KvObject *frame, int what, KvObject *arg) {
    Ref name{eventName(what)};
    if (!name) return nullptr;
    KvObject *args[3] = {frame, name.get(), arg != nullptr ? arg : Kv_None};
    return KvObject_Vectorcall(callback, args, 3, nullptr);
}

void warnUnimportable(const char *target) {
    KvErr_WarnFormat(KvExc_RuntimeWarning, 0, "Ignoring unimportable $KAVRELBREAKPOINT: \"%s\"", target);
}

}  // namespace

// ---- displayhook ----

KvObject *displayhook(KvObject *, KvObject *obj) noexcept {
    Ref builtins{builtinsModule()};
    if (!builtins) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "lost builtins module");
        return nullptr;
    }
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
    if (!_KvArg_CheckPositional("excepthook", nargs, 3, 3)) return nullptr;
    KvErr_Display(nullptr, args[1], args[2]);
    Kv_RETURN_NONE;
}

// ---- breakpointhook ----

KvObject *breakpointhook(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    const char *target = "pdb.set_trace";
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->interp->config.use_environment != 0) {
        const char *env = std::getenv("KAVRELBREAKPOINT");
        if (env != nullptr && env[0] != '\0') target = env;
    }
    if (std::strcmp(target, "0") == 0) Kv_RETURN_NONE;   // breakpoints disabled
    // A private copy: the environment may change while the import below runs code.
    size_t len = std::strlen(target);
    char *copy = static_cast<char *>(KvMem_RawMalloc(len + 1));
    if (copy == nullptr) return KvErr_NoMemory();
    std::memcpy(copy, target, len + 1);
    const char *dot = std::strrchr(copy, '.');
    Ref modName, attrName;
    if (dot == nullptr) {
        modName.reset(KvUnicode_FromString("builtins"));
        attrName.reset(KvUnicode_FromString(copy));
    } else if (dot == copy) {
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
        KvMem_RawFree(copy);
        return nullptr;
    }
    Ref module;
    module.reset(KvImport_Import(modName.get()));
    Ref hook;
    if (module) hook.reset(KvObject_GetAttr(module.get(), attrName.get()));
    if (!hook) {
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
    if (KvObject_GetOptionalAttrString(stream, "buffer", &buffer) < 0) return -1;
    if (buffer != nullptr) {
        Ref bufferRef{buffer};
        Ref res{KvObject_CallMethod(buffer, "write", "(O)", encoded.get())};
        return res ? 0 : -1;
    }
    Ref text{KvObject_CallMethod(encoded.get(), "decode", "(ss)", encoding, "strict")};
    if (!text) return -1;
    return KvFile_WriteObject(text.get(), stream, Kv_PRINT_RAW) != 0 ? -1 : 0;
}

int _KvSys_ProfileTrampoline(KvObject *callback, KvObject *frame, int what, KvObject *arg) noexcept {
    KvObject *result = kv::sys::callTraceFunction(callback, frame, what, arg);
    if (result == nullptr) {
        // A failing profiler is removed so it is not called again on this thread.
        KvObject *exc = KvErr_GetRaisedException();
        (void)kv::sys::installProfile(_KvThreadState_GET(), nullptr, nullptr);
        KvErr_SetRaisedException(exc);
        return -1;
    }
    Kv_DECREF(result);
    return 0;
}

int _KvSys_TraceTrampoline(KvObject *callback, KvObject *frame, int what, KvObject *arg) noexcept {
    Ref fn;
    if (what == 0) {
        fn = Ref::borrow(callback);
    } else {
        KvObject *local = nullptr;
        if (KvObject_GetOptionalAttrString(frame, "f_trace", &local) < 0) return -1;
        fn.reset(local);
        if (fn.get() == Kv_None) fn.reset();
    }
    if (!fn) return 0;
    KvObject *result = kv::sys::callTraceFunction(fn.get(), frame, what, arg);
    if (result == nullptr) {
        KvObject *exc = KvErr_GetRaisedException();
        (void)kv::sys::installTrace(_KvThreadState_GET(), nullptr, nullptr);
        if (KvObject_SetAttrString(frame, "f_trace", Kv_None) < 0) KvErr_Clear();
        KvErr_SetRaisedException(exc);
        return -1;
    }
    int r = 0;
    if (result != Kv_None) r = KvObject_SetAttrString(frame, "f_trace", result);
    Kv_DECREF(result);
    return r;
}

}  // extern "C"

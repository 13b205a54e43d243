// Kavrel/warnings_entry.cpp: the native entry points through which the runtime and
// extension modules issue warnings, and the reports of coroutines never awaited.
// They never print on failure: a failing warning (including one that a filter turned into
// an error) is an exception for the caller, except in the two finaliser reports, which
// run where no caller could handle one and so route everything to the unraisable hook.

#include "warnings.h"

#include <cstdarg>
#include <cstring>

#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/warnings.h"

using kv::Ref;

namespace kv {
namespace {

// A C-string file name is read in the file-system encoding; bytes that are not UTF-8 fail the call.
KvObject *decodeFilename(const char *name) noexcept {
    // name must be a non-null, zero-terminated string, since its length is measured with strlen.
    // Callers put the new reference in a Ref and turn a null result into -1.
    return KvUnicode_DecodeFSDefaultAndSize(name, static_cast<Kv_ssize_t>(std::strlen(name)));
}

// Shared last step of the entry points that place a warning by stack level rather than by file and
// line. A null category becomes RuntimeWarning. What the engine returns matters only as a sign of
// success: the object is released on return, and null becomes -1 with the exception left for the
// caller.
int warnObject(KvObject *category, KvObject *message, Kv_ssize_t stackLevel, KvObject *source) noexcept {
    if (!category) category = KvExc_RuntimeWarning;
    Ref res{_KvWarnings_Warn(message, category, stackLevel, source, nullptr)};
    return res ? 0 : -1;
}

// Formats first, so a formatting failure returns -1 before the engine is asked anything. vargs is
// consumed but not ended here: the entry point that called va_start must also call va_end.
int warnFormatV(KvObject *source, KvObject *category, Kv_ssize_t stackLevel, const char *format,
                va_list vargs) noexcept {
    Ref message{KvUnicode_FromFormatV(format, vargs)};
    if (!message) return -1;
    return warnObject(category, message.get(), stackLevel, source);
}

// Runs the engine at an explicit location under the warnings lock.
int explicitLocked(KvObject *category, KvObject *message, KvObject *filename, int lineno, KvObject *module,
                   KvObject *registry) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    _KvInterpWarningState *st = _KvWarnings_GetState(tstate->interp);
    // A missing state is an error only when an exception came with it; otherwise the caller gets
    // 0, as if the warning had been issued.
    if (!st) return KvErr_Occurred() ? -1 : 0;  // dropped after teardown
    kv::warn::LockGuard guard(st->lock);
    // res is declared after guard and so is destroyed first: the engine's result is released while
    // the lock is still held.
    Ref res{_KvWarnings_Explicit(tstate, category, message, filename, lineno, module, registry, nullptr, nullptr)};
    return res ? 0 : -1;
}

// Returns a new reference to obj.__qualname__, or to the repr of obj when that lookup fails. The
// lookup's exception is cleared before repr runs, so null means that repr itself failed.
KvObject *qualifiedName(KvObject *obj) noexcept {
    KvObject *name = KvObject_GetAttrString(obj, "__qualname__");
    if (name) return name;
    KvErr_Clear();
    return KvObject_Repr(obj);
}

}  // namespace
}  // namespace kv

extern "C" {

int KvErr_WarnEx(KvObject *category, const char *message, Kv_ssize_t stack_level) KV_NOEXCEPT {
    Ref text{KvUnicode_FromString(message)};
    if (!text) return -1;
    return kv::warnObject(category, text.get(), stack_level, nullptr);
}

int KvErr_WarnFormat(KvObject *category, Kv_ssize_t stack_level, const char *format, ...) KV_NOEXCEPT {
    va_list vargs;
    va_start(vargs, format);
    // The result waits in r because va_end has to run in the function that called va_start, before
    // it returns.
    int r = kv::warnFormatV(nullptr, category, stack_level, format, vargs);
    va_end(vargs);
    return r;
}

// Differs from KvErr_WarnFormat in handing source on to the engine; the finaliser reports below
// pass the object being finalised this way.
int _KvErr_WarnFormatWithSource(KvObject *source, KvObject *category, Kv_ssize_t stack_level, const char *format,
                                ...) KV_NOEXCEPT {
    va_list vargs;
    va_start(vargs, format);
    int r = kv::warnFormatV(source, category, stack_level, format, vargs);
    va_end(vargs);
    return r;
}

int KvErr_ResourceWarning(KvObject *source, Kv_ssize_t stack_level, const char *format, ...) KV_NOEXCEPT {
    va_list vargs;
    va_start(vargs, format);
    int r = kv::warnFormatV(source, KvExc_ResourceWarning, stack_level, format, vargs);
    va_end(vargs);
    return r;
}

int KvErr_WarnExplicitObject(KvObject *category, KvObject *message, KvObject *filename, int lineno,
                             KvObject *module, KvObject *registry) KV_NOEXCEPT {
    if (!category) category = KvExc_RuntimeWarning;
    return kv::explicitLocked(category, message, filename, lineno, module, registry);
}

int KvErr_WarnExplicit(KvObject *category, const char *message, const char *filename, int lineno,
                       const char *module, KvObject *registry) KV_NOEXCEPT {
    Ref text{KvUnicode_FromString(message)};
    Ref file{kv::decodeFilename(filename)};
    if (!text || !file) return -1;
    // mod stays empty when module is null, so the engine receives null and can tell an absent
    // module name from a given one.
    Ref mod;
    if (module) {
        mod.reset(KvUnicode_FromString(module));
        if (!mod) return -1;
    }
    return KvErr_WarnExplicitObject(category, text.get(), file.get(), lineno, mod.get(), registry);
}

int KvErr_WarnExplicitFormat(KvObject *category, const char *filename, int lineno, const char *module,
                             KvObject *registry, const char *format, ...) KV_NOEXCEPT {
    Ref file{kv::decodeFilename(filename)};
    if (!file) return -1;
    Ref mod;
    if (module) {
        mod.reset(KvUnicode_FromString(module));
        if (!mod) return -1;
    }
    // Both names are converted before va_start, so their early returns need no va_end.
    va_list vargs;
    va_start(vargs, format);
    Ref message{KvUnicode_FromFormatV(format, vargs)};
    va_end(vargs);
    if (!message) return -1;
    return kv::explicitLocked(category, message.get(), file.get(), lineno, mod.get(), registry);
}

// Tries the hook in the warnings module first and falls back to a plain RuntimeWarning. Enter it
// with no exception pending: the check after the hook would report that one as if it had arisen
// here.
void _KvWarn_CoroutineNeverAwaited(KvObject *coro) KV_NOEXCEPT {
    bool warned = false;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Imported only while imports are still possible: this runs from finalisers too.
    bool canImport = _KvRuntime.finalizing.load() == nullptr && !interp->finalizing;
    Ref fn;
    if (canImport) {
        KvObject *name = KvUnicode_InternFromString("warnings");
        KvObject *module = name ? KvImport_Import(name) : nullptr;
        Kv_XDECREF(name);
        if (module) {
            KvObject *attr = nullptr;
            if (KvObject_GetOptionalAttrString(module, "_warn_unawaited_coroutine", &attr) >= 0) fn.reset(attr);
            Kv_DECREF(module);
        } else if (KvErr_ExceptionMatches(KvExc_ImportError)) {
            // Failing to import the module just means there is no hook. Other exceptions stay set
            // and are reported below.
            KvErr_Clear();
        }
    }
    if (fn) {
        Ref res{KvObject_CallOneArg(fn.get(), coro)};
        // A RuntimeWarning raised by the hook is the warning itself turned into an error, so it
        // must not be issued a second time. Another exception, say a TypeError, leaves warned
        // false: it is reported, and the plain warning follows.
        if (res || KvErr_ExceptionMatches(KvExc_RuntimeWarning)) warned = true;
    }
    if (KvErr_Occurred()) KvErr_FormatUnraisable("Exception ignored while finalizing coroutine %R", coro);
    if (!warned) {
        Ref qualname{kv::qualifiedName(coro)};
        if (!qualname ||
            _KvErr_WarnFormatWithSource(coro, KvExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                        qualname.get()) < 0)
            KvErr_FormatUnraisable("Exception ignored while finalizing coroutine %R", coro);
    }
}

void _KvWarn_AsyncGenMethodNeverAwaited(KvObject *agen, KvObject *method) KV_NOEXCEPT {
    // An exception may already be on its way when the finaliser runs. It is set aside because the
    // KvErr_Clear in qualifiedName, or a report below, would otherwise wipe it.
    KvObject *pending = KvErr_GetRaisedException();
    Ref qualname{kv::qualifiedName(agen)};
    if (!qualname || _KvErr_WarnFormatWithSource(agen, KvExc_RuntimeWarning, 1,
                                                 "coroutine method %R of %R was never awaited", method,
                                                 qualname.get()) < 0)
        KvErr_FormatUnraisable("Exception ignored while finalizing async generator %R", agen);
    // Restoring comes last, after each failure above has gone to the unraisable hook. With nothing
    // set aside, pending is null and no exception remains.
    KvErr_SetRaisedException(pending);
}

}  // extern "C"

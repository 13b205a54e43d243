// Kavrel/unraisable.cpp: reporting exceptions that no caller can receive (finalisers,
// callbacks, hooks): the exception is packed with a message and the object concerned into
// an UnraisableHookArgs record for sys.unraisablehook, or printed to sys.stderr when there
// is no hook or handing over failed. A report never raises and leaves no exception behind.

#include "internal/traceback.h"

#include <stdio.h>
#include <stdlib.h>

#include "Kavrel.h"
#include "fileobject.h"
#include "structseq.h"
#include "internal/errors.h"
#include "internal/frameobject.h"
#include "internal/ref.h"
#include "internal/typeobject.h"

namespace kv {
namespace {

// An exception is taken off the thread, given a traceback if it has none, and offered to
// sys.unraisablehook as a five-field record. format_unraisable_v drives this for both public entry
// points, of which one passes a message and the other an object. Without a hook, writeReport
// prints the same values as text, first through the traceback module and, if that fails, piece by
// piece. A failure on the way to the hook is reported in place of the first exception. The steps
// share the thread's pending exception, so leftovers are cleared between them.
KvStructSequence_FieldDef hookArgsFields[] = {
    {"exc_type", "Exception type"},
    {"exc_value", "Exception value"},
    {"exc_traceback", "Exception traceback"},
    {"err_msg", "Error message"},
    {"object", "Object causing the exception"},
    {nullptr, nullptr},
};

// The 5 must match the named fields above and the loop in _KvErr_MakeUnraisableHookArgs, which
// fills the slots by position.
KvStructSequence_Description hookArgsDesc = {
    "UnraisableHookArgs",
    "UnraisableHookArgs\n\nType used to pass arguments to sys.unraisablehook.",
    hookArgsFields,
    5,
};

inline KvObject *orNone(KvObject *o) { return o != nullptr ? o : Kv_None; }
inline bool isSet(KvObject *o) { return o != nullptr && o != Kv_None; }

int writeStr(KvObject *file, const char *text) { return KvFile_WriteString(text, file); }
int writeObj(KvObject *file, KvObject *obj) { return KvFile_WriteObject(obj, file, Kv_PRINT_RAW); }

[[noreturn]] void fatalNoThread() {
    const char *message =
        "the function must be called with the GIL held, after Kavrel initialization and before Kavrel "
        "finalization, but the GIL is released (the current Kavrel thread state is NULL)";
    _Kv_FatalErrorFunc("format_unraisable_v", message);
}

/// The standard library's writer; true when it printed the report.
bool primaryWriter(KvObject *value, KvObject *file) {
    // A failure here can leave an exception set; writeReport clears it before falling back to its
    // own output.
    Ref print{KvImport_ImportModuleAttrString("traceback", "_print_exception_bltin")};
    if (!print || !KvCallable_Check(print.get())) return false;
    KvObject *args[] = {value, file};
    Ref result{KvObject_Vectorcall(print.get(), args, 2, nullptr)};
    return static_cast<bool>(result);
}

// Returns -1 when a write fails or there is no type to show, perhaps with an exception pending.
// With the message "Oops" and an object whose repr is <f>, the heading is "Oops: <f>"; the object
// alone gives "Exception ignored in: <f>", and the message alone gives "Oops:".
int writeReport(KvObject *type, KvObject *value, KvObject *tb, KvObject *msg, KvObject *obj, KvObject *file) {
    if (isSet(obj)) {
        if (isSet(msg)) {
            if (writeObj(file, msg) < 0 || writeStr(file, ": ") < 0) return -1;
        } else if (writeStr(file, "Exception ignored in: ") < 0) {
            return -1;
        }
        // repr() can run the object's own code and raise, so a placeholder takes its place and the
        // report goes on.
        Ref repr{KvObject_Repr(obj)};
        if (!repr) {
            KvErr_Clear();
            if (writeStr(file, "<object repr() failed>") < 0) return -1;
        } else if (writeObj(file, repr.get()) < 0) {
            return -1;
        }
        if (writeStr(file, "\n") < 0) return -1;
    } else if (isSet(msg)) {
        if (writeObj(file, msg) < 0 || writeStr(file, ":\n") < 0) return -1;
    }
    if (value != nullptr && primaryWriter(value, file)) return 0;
    KvErr_Clear();
    if (isSet(tb)) {
        if (_KvTraceBack_PrintWithHeader(tb, file) < 0) KvErr_Clear();
    }
    if (!isSet(type)) return -1;
    KvObject *moduleObj = nullptr;
    if (KvObject_GetOptionalAttrString(type, "__module__", &moduleObj) < 0) KvErr_Clear();
    Ref module{moduleObj};
    // The modules builtins and __main__ are left out of the name: ValueError prints as
    // "ValueError", but a class Err in module pkg prints as "pkg.Err".
    if (!module || !KvUnicode_Check(module.get())) {
        KvErr_Clear();
        if (writeStr(file, "<unknown>") < 0) return -1;
    } else if (!_KvUnicode_EqualToASCIIString(module.get(), "builtins") &&
               !_KvUnicode_EqualToASCIIString(module.get(), "__main__")) {
        if (writeObj(file, module.get()) < 0 || writeStr(file, ".") < 0) return -1;
    }
    Ref qualname{KvType_Check(type) ? KvType_GetQualName(reinterpret_cast<KvTypeObject *>(type)) : nullptr};
    if (!qualname || !KvUnicode_Check(qualname.get())) {
        KvErr_Clear();
        if (writeStr(file, "<unknown>") < 0) return -1;
    } else if (writeObj(file, qualname.get()) < 0) {
        return -1;
    }
    if (isSet(value)) {
        if (writeStr(file, ": ") < 0) return -1;
        Ref text{KvObject_Str(value)};
        if (!text) {
            KvErr_Clear();
            if (writeStr(file, "<exception str() failed>") < 0) return -1;
        } else if (writeObj(file, text.get()) < 0) {
            return -1;
        }
    }
    if (writeStr(file, "\n") < 0) return -1;
    return _KvFile_CallFlush(file) < 0 ? -1 : 0;
}

/// A traceback entry for the innermost complete frame of the thread, or null.
KvObject *tracebackOfCurrentFrame() {
    // Null is an ordinary result, so errors on the way are cleared and the caller goes on without
    // a traceback.
    KvEvalFrame *frame = _KvEval_CurrentCompleteFrame();
    if (frame == nullptr) return nullptr;
    KvObject *fo = _KvFrame_EnsureFrameObject(frame);
    KvObject *tb = fo ? _KvTraceBack_FromFrame(nullptr, fo) : nullptr;
    if (tb == nullptr) KvErr_Clear();
    return tb;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Being a global it starts zeroed, so a null tp_name tells the functions below that the type has
// not been readied.
KvTypeObject _KvErr_UnraisableHookArgsType;

KvStatus _KvErr_InitTypes(KvInterpreterState *interp) noexcept {
    if (_KvStructSequence_ReadyBuiltin(interp, &_KvErr_UnraisableHookArgsType, &kv::hookArgsDesc, 0) < 0)
        return KvStatus{1, "_KvErr_InitTypes", "failed to initialize UnraisableHookArgs type", 0};
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvErr_FiniTypes(KvInterpreterState *interp) noexcept {
    if (_KvErr_UnraisableHookArgsType.tp_name == nullptr) return;
    _KvStaticType_FiniForInterp(interp, &_KvErr_UnraisableHookArgsType, 1, _KvInterpreterState_Main() == interp);
}

KvObject *_KvErr_MakeUnraisableHookArgs(KvThreadState *tstate, KvObject *type, KvObject *value, KvObject *tb,
                                        KvObject *msg, KvObject *obj) noexcept {
    // The record type is readied at start-up; an embedding that skipped that step still
    // gets a usable record.
    if (_KvErr_UnraisableHookArgsType.tp_name == nullptr) {
        KvStatus st = _KvErr_InitTypes(tstate->interp);
        if (st.kind != 0) {
            if (!(tstate->current_exception != nullptr)) KvErr_SetString(KvExc_RuntimeError, st.message);
            return nullptr;
        }
    }
    KvObject *record = KvStructSequence_New(&_KvErr_UnraisableHookArgsType);
    if (record == nullptr) return nullptr;
    KvObject *items[] = {type, value, tb, msg, obj};
    // Null items become None, so a hook can read every field. Each slot gets a new reference, and
    // the caller keeps its own.
    for (int i = 0; i < 5; ++i) KvStructSequence_SetItem(record, i, Kv_NewRef(kv::orNone(items[i])));
    // The loop checks no results, so a pending exception is the only sign of failure. Callers must
    // therefore come in with none pending.
    if ((tstate->current_exception != nullptr)) {
        Kv_DECREF(record);
        return nullptr;
    }
    return record;
}

int _KvErr_WriteUnraisableToFile(KvThreadState *, KvObject *type, KvObject *value, KvObject *tb, KvObject *msg,
                                 KvObject *obj, KvObject *file) noexcept {
    Ref holdFile = Ref::borrow(file);
    return kv::writeReport(type, value, tb, msg, obj, file);
}

// Returns 0 without printing when sys.stderr is missing or None, as there is nowhere to write. -1
// means that the lookup or the report failed, and an exception may be left for the caller to
// clear.
int _KvErr_WriteUnraisableToStderr(KvThreadState *tstate, KvObject *type, KvObject *value, KvObject *tb,
                                   KvObject *msg, KvObject *obj) noexcept {
    KvObject *sysdict = tstate->interp->sysdict;
    if (sysdict == nullptr) return 0;
    KvObject *file = nullptr;
    if (KvDict_GetItemStringRef(sysdict, "stderr", &file) < 0) return -1;
    Ref hold{file};
    if (!hold || hold.get() == Kv_None) return 0;
    return kv::writeReport(type, value, tb, msg, obj, file);
}

// The exception is taken off the thread first, so that the later calls start with none pending. A
// failure to get a traceback or format the message only leaves that item out; a failure in
// building the record, looking up the hook, auditing or calling goes to report_failure.
void format_unraisable_v(const char *format, va_list va, KvObject *obj) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) kv::fatalNoThread();
    Ref holdObj = Ref::borrow(obj);
    Ref value{_KvErr_GetRaisedException(tstate)};
    // With nothing raised, only the line naming the object is printed, and the hook is not called.
    if (!value) {
        _KvErr_WriteUnraisableToStderr(tstate, nullptr, nullptr, nullptr, nullptr, obj);
        _KvErr_Clear(tstate);
        return;
    }
    Ref type = Ref::borrow(reinterpret_cast<KvObject *>(KV_TYPE(value.get())));
    Ref tb{KvException_GetTraceback(value.get())};
    if (tb && tb.get() == Kv_None) tb.reset();
    if (!tb) {
        tb = Ref(kv::tracebackOfCurrentFrame());
        // The entry is also stored on the exception, because primaryWriter passes on only the
        // exception and the file.
        if (tb && KvException_SetTraceback(value.get(), tb.get()) < 0) _KvErr_Clear(tstate);
    }
    Ref msg;
    if (format != nullptr) {
        // Formatting uses up the list, and the caller still has to end its own, so a copy is read.
        va_list copy;
        va_copy(copy, va);
        msg = Ref(KvUnicode_FromFormatV(format, copy));
        va_end(copy);
        // An error left pending here would make _KvErr_MakeUnraisableHookArgs throw away its
        // finished record.
        if (!msg) _KvErr_Clear(tstate);
    }

    const char *failure = nullptr;  // message of the step whose failure is reported instead
    KvObject *failureObj = nullptr;
    // Declared before the first goto, since C++ forbids jumping forward past an initialised
    // variable in the same scope. The braces around later locals serve the same rule.
    Ref hook;
    Ref record{_KvErr_MakeUnraisableHookArgs(tstate, type.get(), value.get(), tb.get(), msg.get(), obj)};
    if (!record) {
        failure = "Exception ignored while building sys.unraisablehook arguments";
        failureObj = obj;
        goto report_failure;
    }
    {
        KvObject *sysdict = tstate->interp->sysdict;
        KvObject *found = nullptr;
        if (sysdict == nullptr) goto default_writer;
        // failure is still null here, so the default text at report_failure is used, with no
        // object.
        if (KvDict_GetItemStringRef(sysdict, "unraisablehook", &found) < 0) goto report_failure;
        hook = Ref(found);
        if (!hook) goto default_writer;
    }
    // This comes before the None test, so the audit event is raised even for a hook set to None,
    // but not for a missing one.
    if (KvSys_Audit("sys.unraisablehook", "OO", hook.get(), record.get()) < 0) {
        failure = "Exception ignored in audit hook";
        goto report_failure;
    }
    if (hook.get() == Kv_None) goto default_writer;
    {
        Ref result{KvObject_CallOneArg(hook.get(), record.get())};
        if (result) goto done;
        failureObj = hook.get();
        goto report_failure;
    }

default_writer:
    _KvErr_WriteUnraisableToStderr(tstate, type.get(), value.get(), tb.get(), msg.get(), obj);
    goto done;

report_failure: {
    Ref failureMsg{KvUnicode_FromString(failure ? failure : "Exception ignored in sys.unraisablehook")};
    // From here on the type, value and traceback are those of the exception that the failed step
    // raised, not the original ones.
    Ref newValue{_KvErr_GetRaisedException(tstate)};
    Ref failureHold = Ref::borrow(failureObj);
    if (!failureMsg) _KvErr_Clear(tstate);
    KvObject *newType = newValue ? reinterpret_cast<KvObject *>(KV_TYPE(newValue.get())) : nullptr;
    Ref newTb{newValue ? KvException_GetTraceback(newValue.get()) : nullptr};
    _KvErr_WriteUnraisableToStderr(tstate, newType, newValue.get(), newTb.get(), failureMsg.get(), failureObj);
}

done:
    // The results of the writers are ignored above, so an error they left behind is dropped here.
    _KvErr_Clear(tstate);
}

// Variadic only to obtain a va_list for format_unraisable_v, which does not read it when the
// format is null.
static void reportWithoutFormat(KvObject *obj, ...) noexcept {
    va_list va;
    va_start(va, obj);
    format_unraisable_v(nullptr, va, obj);
    va_end(va);
}

void KvErr_FormatUnraisable(const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    format_unraisable_v(format, va, nullptr);
    va_end(va);
}

void KvErr_WriteUnraisable(KvObject *obj) noexcept { reportWithoutFormat(obj); }

}  // extern "C"

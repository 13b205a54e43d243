// Kavrel/crossinterp_session.cpp: sessions that run work in another interpreter from the
// calling OS thread, the shared namespaces that carry values in and out of them, snapshots
// of exceptions raised over there, and the creation and ending of sub-interpreters for
// that use.
// Invariant: objects never cross; values cross as records made and released in their
// owner, and errors of the target come back as snapshots (types and texts only).

#include "internal/crossinterp.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/gil.h"
#include "internal/lifecycle.h"
#include "internal/import.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/signals.h"
#include "internal/thread.h"

namespace kv {
namespace {

// ---- small helpers -------------------------------------------------------------------------

/// A raw copy of a str's UTF-8 text; the str must hold no NUL. Null with the error set.
char *copyText(KvObject *str) noexcept {
    if (!KvUnicode_Check(str)) {
        KvErr_Format(KvExc_TypeError, "expected str, got %.200s", KV_TYPE(str)->tp_name);
        return nullptr;
    }
    Kv_ssize_t size = 0;
    const char *utf8 = KvUnicode_AsUTF8AndSize(str, &size);
    if (!utf8) return nullptr;
    if (std::strlen(utf8) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "found embedded NULL character");
        return nullptr;
    }
    char *copy = _KvMem_RawCopyString(utf8);
    if (!copy) KvErr_NoMemory();
    return copy;
}

bool pendingIsNotShareable(KvThreadState *tstate) noexcept {
    KvObject *type = _KvXIData_GetNotShareableErrorType(tstate);
    return type && _KvErr_ExceptionMatches(tstate, type);
}

/// Raises `type(message)` with the pending exception as __cause__ (and context).
void raiseWithCause(KvObject *type, const char *message) noexcept {
    KvObject *cause = KvErr_GetRaisedException();
    KvErr_SetString(type, message);
    if (cause) {
        KvObject *exc = KvErr_GetRaisedException();
        KvException_SetCause(exc, Kv_NewRef(cause));
        KvException_SetContext(exc, cause);
        KvErr_SetRaisedException(exc);
    }
}

// ---- shared namespaces -----------------------------------------------------------------------

struct NsItem {
    char *name;
    KvXIData *xidata;                  // raw domain; null until filled
};

/// Header of a namespace; `count` items follow it in the same raw block.
struct Namespace {
    Kv_ssize_t count;
    Kv_ssize_t names_filled;
    Kv_ssize_t values_filled;

    NsItem *items() noexcept { return reinterpret_cast<NsItem *>(this + 1); }
};

void freeNamespaceNow(Namespace *ns) noexcept {
    KvObject *pending = KvErr_GetRaisedException();
    NsItem *items = ns->items();
    for (Kv_ssize_t i = 0; i < ns->count; i++) {
        KvMem_RawFree(items[i].name);
        xiReleaseKeepingError(items[i].xidata);
        items[i] = NsItem{};
    }
    KvErr_SetRaisedException(pending);
}

int freeNamespaceContents(void *arg) noexcept {
    freeNamespaceNow(static_cast<Namespace *>(arg));
    return 0;
}

/// Frees a namespace; records owned by another interpreter are released there.
void freeNamespace(Namespace *ns) noexcept {
    if (!ns) return;
    int64_t owner = -1;
    NsItem *items = ns->items();
    for (Kv_ssize_t i = 0; i < ns->count && owner < 0; i++) {
        if (items[i].xidata) owner = items[i].xidata->interpid;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    if (owner >= 0 && tstate && tstate->interp->id != owner) {
        KvObject *pending = KvErr_GetRaisedException();
        if (_KvInterp_CallThenRawFree(owner, freeNamespaceContents, ns) == 0) {
            KvErr_SetRaisedException(pending);
            return;
        }
        if (!KvErr_ExceptionMatches(KvExc_InterpreterNotFoundError)) {
            // No memory to hand it over: the contents stay held.
            KvErr_FormatUnraisable("Exception ignored while freeing a shared namespace");
            KvErr_SetRaisedException(pending);
            return;
        }
        // An owner that takes nothing more: each record is given up on its own below.
        KvErr_Clear();
        KvErr_SetRaisedException(pending);
    }
    freeNamespaceNow(ns);
    KvMem_RawFree(ns);
}

/// The names of a dict's items; null with the error set (TypeError for a non-str key).
Namespace *newNamespace(KvObject *dict) noexcept {
    Kv_ssize_t n = KvDict_Size(dict);
    if (n < 0) return nullptr;
    size_t bytes = sizeof(Namespace) + static_cast<size_t>(n) * sizeof(NsItem);
    auto *ns = static_cast<Namespace *>(KvMem_RawCalloc(1, bytes));
    if (!ns) {
        KvErr_NoMemory();
        return nullptr;
    }
    ns->count = n;
    Kv_ssize_t pos = 0, i = 0;
    KvObject *key = nullptr, *value = nullptr;
    while (i < n && KvDict_Next(dict, &pos, &key, &value)) {
        if (!KvUnicode_Check(key)) {
            KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
            freeNamespace(ns);
            return nullptr;
        }
        ns->items()[i].name = copyText(key);
        if (!ns->items()[i].name) {
            freeNamespace(ns);
            return nullptr;
        }
        ns->names_filled = ++i;
    }
    ns->count = i;   // a dict changed meanwhile keeps only what was named
    return ns;
}

/// Makes a record for every named value in the current interpreter. On failure the records
/// made so far are released, and `failcode` (when given) becomes -9 for a not-shareable error.
int fillNamespace(KvThreadState *tstate, Namespace *ns, KvObject *dict, int fallback, int32_t *failcode) noexcept {
    NsItem *items = ns->items();
    for (Kv_ssize_t i = 0; i < ns->count; i++) {
        KvObject *value = nullptr;
        int found = KvDict_GetItemStringRef(dict, items[i].name, &value);
        if (found < 0) goto error;
        if (found == 0) continue;   // a str-subclass key that does not look up as plain text
        {
            Ref hold{value};
            KvXIData *xidata = _KvXIData_New();
            if (!xidata) goto error;
            if (_KvObject_GetXIData(tstate, value, fallback, xidata) < 0) {
                KvMem_RawFree(xidata);
                goto error;
            }
            items[i].xidata = xidata;
            ns->values_filled++;
        }
    }
    return 0;
error:
    if (failcode && pendingIsNotShareable(tstate)) *failcode = kKvXINotShareable;
    {
        KvObject *pending = KvErr_GetRaisedException();
        for (Kv_ssize_t i = 0; i < ns->count; i++) {
            if (items[i].xidata) {
                xiReleaseKeepingError(items[i].xidata);
                items[i].xidata = nullptr;
            }
        }
        ns->values_filled = 0;
        KvErr_SetRaisedException(pending);
    }
    return -1;
}

/// Rebuilds every filled value in the current interpreter and stores it in `dict`.
int applyNamespace(Namespace *ns, KvObject *dict) noexcept {
    NsItem *items = ns->items();
    for (Kv_ssize_t i = 0; i < ns->count; i++) {
        if (!items[i].xidata) continue;
        Ref name{KvUnicode_FromString(items[i].name)};
        if (!name) return -1;
        Ref value{_KvXIData_NewObject(items[i].xidata)};
        if (!value || KvDict_SetItem(dict, name.get(), value.get()) < 0) return -1;
    }
    return 0;
}

// ---- snapshots -------------------------------------------------------------------------------

void clearExcInfo(KvXIExcInfo *info) noexcept {
    KvMem_RawFree(info->name);
    KvMem_RawFree(info->qualname);
    KvMem_RawFree(info->module);
    KvMem_RawFree(info->msg);
    KvMem_RawFree(info->errdisplay);
    *info = KvXIExcInfo{};
}

bool excInfoIsEmpty(const KvXIExcInfo *info) noexcept { return !info->name && !info->msg; }

/// Copies an optional str (None or absent: left null); -1 on failure.
int copyOptional(KvObject *value, char **out) noexcept {
    if (!value || value == Kv_None) return 0;
    *out = copyText(value);
    return *out ? 0 : -1;
}

/// The traceback text of an exception from the traceback module, one final newline
/// removed; null (and no error) when the module cannot produce it.
KvObject *displayOf(KvObject *exc) noexcept {
    Ref cls{KvImport_ImportModuleAttrString("traceback", "TracebackException")};
    Ref text;
    if (cls) {
        Ref from{KvObject_GetAttrString(cls.get(), "from_exception")};
        Ref args{KvTuple_Pack(1, exc)};
        Ref kwargs{KvDict_New()};
        if (from && args && kwargs && KvDict_SetItemString(kwargs.get(), "save_exc_type", Kv_False) == 0 &&
            KvDict_SetItemString(kwargs.get(), "lookup_lines", Kv_False) == 0) {
            Ref te{KvObject_Call(from.get(), args.get(), kwargs.get())};
            Ref lines;
            if (te) lines.reset(KvObject_CallMethod(te.get(), "format", nullptr));
            Ref empty{KvUnicode_FromString("")};
            if (lines && empty) text.reset(KvUnicode_Join(empty.get(), lines.get()));
        }
    }
    if (text && KvUnicode_Check(text.get())) {
        Kv_ssize_t n = KvUnicode_GetLength(text.get());
        if (n > 0 && KvUnicode_ReadChar(text.get(), n - 1) == '\n') {
            text.reset(KvUnicode_Substring(text.get(), 0, n - 1));
        }
    }
    if (!text || !KvUnicode_Check(text.get())) {
        KvErr_Clear();
        return nullptr;
    }
    return text.release();
}

/// Fills a snapshot from an exception (instance or class); the message of the failure, or
/// null on success (the error then stays pending).
const char *excInfoFromException(KvXIExcInfo *info, KvObject *exc) noexcept {
    KvTypeObject *type = KvType_Check(exc) ? reinterpret_cast<KvTypeObject *>(exc) : KV_TYPE(exc);
    {
        Ref name{KvType_GetName(type)};
        Ref qualname{KvType_GetQualName(type)};
        Ref module{KvType_GetModuleName(type)};
        if (!name || !qualname || !module || copyOptional(name.get(), &info->name) < 0 ||
            copyOptional(qualname.get(), &info->qualname) < 0 || copyOptional(module.get(), &info->module) < 0) {
            return "error while initializing exception type snapshot";
        }
    }
    Ref msg{KvObject_Str(exc)};
    if (!msg) return "error while formatting exception";
    info->msg = copyText(msg.get());
    if (!info->msg) return "error while copying exception message";
    if (!KvType_Check(exc)) {
        if (Ref display{displayOf(exc)}) {
            info->errdisplay = copyText(display.get());
            if (!info->errdisplay) KvErr_Clear();
        }
    }
    return nullptr;
}

/// Fills a snapshot from a snapshot object; the message of the failure or null.
const char *excInfoFromObject(KvXIExcInfo *info, KvObject *obj) noexcept {
    KvObject *raw = nullptr;
    if (KvObject_GetOptionalAttrString(obj, "type", &raw) < 0) return "error while initializing exception type snapshot";
    Ref type{raw};
    if (!type) {
        KvErr_SetString(KvExc_AttributeError, "type");
        return "exception snapshot missing 'type' attribute";
    }
    const struct {
        const char *attr;
        char **out;
    } typeParts[] = {{"__name__", &info->name}, {"__qualname__", &info->qualname}, {"__module__", &info->module}};
    for (const auto &part : typeParts) {
        KvObject *value = nullptr;
        if (KvObject_GetOptionalAttrString(type.get(), part.attr, &value) < 0) {
            return "error while initializing exception type snapshot";
        }
        Ref hold{value};
        if (copyOptional(value, part.out) < 0) return "error while initializing exception type snapshot";
    }
    if (KvObject_GetOptionalAttrString(obj, "msg", &raw) < 0) return "error while copying exception message";
    Ref msg{raw};
    if (!msg) {
        KvErr_SetString(KvExc_AttributeError, "msg");
        return "exception snapshot missing 'msg' attribute";
    }
    if (copyOptional(msg.get(), &info->msg) < 0) return "error while copying exception message";
    if (KvObject_GetOptionalAttrString(obj, "errdisplay", &raw) < 0) {
        return "error while copying exception error display";
    }
    Ref display{raw};
    if (!display) {
        KvErr_SetString(KvExc_AttributeError, "errdisplay");
        return "exception snapshot missing 'errdisplay' attribute";
    }
    if (copyOptional(display.get(), &info->errdisplay) < 0) return "error while copying exception error display";
    return nullptr;
}

bool isException(KvObject *obj) noexcept {
    return KvExceptionInstance_Check(obj) || KvExceptionClass_Check(obj);
}

/// Fills `info`; 0, or -1 with a plain Exception naming the step (caused by the failure).
int initExcInfo(KvXIExcInfo *info, KvObject *exc) noexcept {
    *info = KvXIExcInfo{};
    if (isException(exc)) {
        KvObject *cls = KvExceptionClass_Check(exc) ? exc : reinterpret_cast<KvObject *>(KV_TYPE(exc));
        if (KvErr_GivenExceptionMatches(cls, KvExc_MemoryError)) return 0;   // empty
    }
    const char *failure = isException(exc) ? excInfoFromException(info, exc) : excInfoFromObject(info, exc);
    if (!failure) return 0;
    clearExcInfo(info);
    raiseWithCause(KvExc_Exception, failure);
    return -1;
}

/// "module.Name: message" and its shorter forms; a new str or None.
KvObject *formatExcInfo(const KvXIExcInfo *info) noexcept {
    if (!info->name) {
        if (info->msg) return KvUnicode_FromString(info->msg);
        return Kv_NewRef(Kv_None);
    }
    const char *shown = info->qualname ? info->qualname : info->name;
    const char *module = info->module;
    if (module && (std::strcmp(module, "builtins") == 0 || std::strcmp(module, "__main__") == 0)) module = nullptr;
    if (module) {
        if (info->msg) return KvUnicode_FromFormat("%s.%s: %s", module, shown, info->msg);
        return KvUnicode_FromFormat("%s.%s", module, shown);
    }
    if (info->msg) return KvUnicode_FromFormat("%s: %s", shown, info->msg);
    return KvUnicode_FromString(shown);
}

/// Raises the snapshot as `type`: its traceback text when recorded, else its formatted form.
void raiseExcInfo(const KvXIExcInfo *info, KvObject *type) noexcept {
    Ref value;
    if (info->errdisplay) {
        value.reset(KvUnicode_FromString(info->errdisplay));
        if (!value) KvErr_Clear();
    }
    if (!value) value.reset(formatExcInfo(info));
    if (!value) return;
    KvErr_SetObject(type, value.get());
}

KvObject *excInfoAsObject(const KvXIExcInfo *info) noexcept {
    Ref typeAttrs{KvDict_New()};
    if (!typeAttrs) return nullptr;
    const struct {
        const char *attr;
        const char *text;
    } typeParts[] = {{"__name__", info->name}, {"__qualname__", info->qualname}, {"__module__", info->module}};
    for (const auto &part : typeParts) {
        Ref value = part.text ? Ref{KvUnicode_FromString(part.text)} : Ref::borrow(Kv_None);
        if (!value || KvDict_SetItemString(typeAttrs.get(), part.attr, value.get()) < 0) return nullptr;
    }
    Ref type{_KvNamespace_New(typeAttrs.get())};
    if (!type) return nullptr;
    Ref attrs{KvDict_New()};
    if (!attrs || KvDict_SetItemString(attrs.get(), "type", type.get()) < 0) return nullptr;
    Ref msg = info->msg ? Ref{KvUnicode_FromString(info->msg)} : Ref::borrow(Kv_None);
    if (!msg || KvDict_SetItemString(attrs.get(), "msg", msg.get()) < 0) return nullptr;
    Ref formatted{formatExcInfo(info)};
    if (!formatted || KvDict_SetItemString(attrs.get(), "formatted", formatted.get()) < 0) return nullptr;
    if (info->errdisplay) {
        Ref display{KvUnicode_FromString(info->errdisplay)};
        if (!display) {
            KvErr_Clear();
        } else if (KvDict_SetItemString(attrs.get(), "errdisplay", display.get()) < 0) {
            return nullptr;
        }
    }
    return _KvNamespace_New(attrs.get());
}

// ---- failures and error records ---------------------------------------------------------------

void clearFailure(KvXIFailure *failure) noexcept {
    if (failure->msg_owned) KvMem_RawFree(const_cast<char *>(failure->msg));
    *failure = KvXIFailure{};
}

/// What went wrong in a session: the failure (null or `own`) and the snapshot.
struct XIError {
    KvInterpreterState *interp = nullptr;
    KvXIFailure *failure = nullptr;
    KvXIFailure own{};
    KvXIExcInfo uncaught{};

    bool empty() const noexcept { return !failure && excInfoIsEmpty(&uncaught); }
    void setFailure(int32_t code, const char *msg) noexcept {
        clearFailure(&own);
        own.code = code;
        own.msg = msg;
        failure = &own;
    }
    void clear() noexcept {
        clearFailure(&own);
        failure = nullptr;
        clearExcInfo(&uncaught);
    }
};

/// Takes the pending exception of `tstate` into the error record. A MemoryError (which
/// snapshots as empty) is recorded as running out of memory, so that it is never taken for
/// success. -1 when the snapshot could not be made: the record then holds code -3 or -2.
int captureError(KvThreadState *tstate, XIError *err, const KvXIFailure *override) noexcept {
    if (override && override->code == kKvXIUncaughtException) override = nullptr;
    int rc = 0;
    err->interp = tstate->interp;
    if (KvObject *exc = _KvErr_GetRaisedException(tstate)) {
        Ref hold{exc};
        if (override && override->code == kKvXIAlreadyRunning) {
            // the target's own error says nothing the caller needs
        } else if (initExcInfo(&err->uncaught, exc) < 0) {
            bool nomem = _KvErr_ExceptionMatches(tstate, KvExc_MemoryError);
            _KvErr_Clear(tstate);
            err->setFailure(nomem ? kKvXINoMemory : kKvXIOtherError, nullptr);
            return -1;
        } else if (KvErr_GivenExceptionMatches(exc, KvExc_MemoryError) && !override) {
            err->setFailure(kKvXINoMemory, nullptr);
        }
    }
    if (override && rc == 0) err->setFailure(override->code, override->msg);
    return rc;
}

void raiseForCode(int32_t code, const char *msg) noexcept {
    switch (code) {
    case kKvXIOtherError:
        if (msg) KvErr_SetString(KvExc_InterpreterError, msg);
        else KvErr_SetNone(KvExc_InterpreterError);
        break;
    case kKvXINoMemory:
        KvErr_NoMemory();
        break;
    case kKvXIAlreadyRunning:
        KvErr_SetString(KvExc_InterpreterError, msg ? msg : "interpreter already running");
        break;
    case kKvXIMainNsFailure:
        KvErr_SetString(KvExc_InterpreterError, msg ? msg : "failed to get __main__ namespace");
        break;
    case kKvXIApplyNsFailure:
        KvErr_SetString(KvExc_InterpreterError, msg ? msg : "failed to apply namespace to __main__");
        break;
    case kKvXIPreserveFailure:
        KvErr_SetString(KvExc_InterpreterError, msg ? msg : "failed to preserve objects across session");
        break;
    case kKvXIExcPropagationFailure:
        KvErr_SetString(KvExc_InterpreterError, msg ? msg : "failed to transfer exception between interpreters");
        break;
    default:
        KvErr_Format(KvExc_RuntimeError, "unsupported error code %d", static_cast<int>(code));
        break;
    }
}

/// Turns the error record into an exception in the caller, or (for an uncaught exception)
/// into a snapshot object in `result`. Frees the record's texts.
void raiseError(KvThreadState *tstate, XIError *err, KvXISessionResult *result) noexcept {
    int32_t code = err->failure ? err->failure->code : kKvXINoError;
    const char *msg = err->failure ? err->failure->msg : nullptr;
    if (code == kKvXINoError || code == kKvXIUncaughtException) {
        if (KvObject *obj = excInfoAsObject(&err->uncaught)) {
            if (result) {
                Kv_XSETREF(result->excinfo, obj);
            } else {
                Kv_DECREF(obj);
            }
        }
    } else if (code == kKvXINotShareable) {
        KvObject *cause = nullptr;
        if (!excInfoIsEmpty(&err->uncaught)) {
            raiseExcInfo(&err->uncaught, KvExc_Exception);
            cause = _KvErr_GetRaisedException(tstate);
        }
        xiRaiseNotShareable(tstate, cause, "%s", msg ? msg : "object does not support cross-interpreter data");
    } else {
        raiseForCode(code, msg);
        if (!excInfoIsEmpty(&err->uncaught)) {
            KvObject *first = _KvErr_GetRaisedException(tstate);
            raiseExcInfo(&err->uncaught, KvExc_InterpreterError);
            KvObject *snapshot = _KvErr_GetRaisedException(tstate);
            if (first && snapshot) KvException_SetContext(first, snapshot);
            else Kv_XDECREF(snapshot);
            _KvErr_SetRaisedException(tstate, first);
        }
    }
    err->clear();
}

// ---- sessions --------------------------------------------------------------------------------

int decrefHandedOver(void *obj) noexcept {
    Kv_DECREF(static_cast<KvObject *>(obj));
    return 0;
}

/// Drops a reference to an object of the main interpreter: here on one of its threads, else
/// handed to it. An object the main interpreter no longer takes is left alone.
void dropMainObject(KvObject *obj) noexcept {
    KvInterpreterState *main = _KvInterpreterState_Main();
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate && tstate->interp == main) {
        Kv_DECREF(obj);
        return;
    }
    KvObject *pending = KvErr_GetRaisedException();
    if (!main || _KvInterpreterState_DeferCall(main->id, decrefHandedOver, obj, 0) < 0) KvErr_Clear();
    KvErr_SetRaisedException(pending);
}

bool sessionActive(const KvXISession *session) noexcept { return session->status == 1; }

void endSession(KvXISession *session) noexcept {
    Kv_CLEAR(session->main_ns);
    Kv_CLEAR(session->preserved);
    if (session->running) _KvInterpreterState_SetNotRunningMain(session->init_tstate->interp);
    if (session->switched) {
        KvThreadState *init = session->init_tstate;
        // Signals stop asking the state before it goes.
        if (session->guest) _KvSignal_RestoreMainThreadGuest(session->prev_guest);
        KvThreadState_Clear(init);
        _KvThreadState_Detach(init);
        _KvThreadState_Attach(session->prev_tstate);
        if (session->own_init_tstate) KvThreadState_Delete(init);
    }
    *session = KvXISession{};
}

/// Moves the session's preserved values out. `*out_ns` gets a namespace to bind in the caller
/// when the session switched. 0, or a failure code with the error pending.
int32_t transferPreserved(KvXISession *session, KvXISessionResult *result, Namespace **out_ns) noexcept {
    *out_ns = nullptr;
    if (!session->preserved) return 0;
    if (!session->switched) {
        Kv_XSETREF(result->preserved, session->preserved);
        session->preserved = nullptr;
        return 0;
    }
    if (KvDict_Size(session->preserved) == 0) return 0;
    Namespace *ns = newNamespace(session->preserved);
    if (!ns) return kKvXIPreserveFailure;
    int32_t code = kKvXIPreserveFailure;
    if (fillNamespace(session->init_tstate, ns, session->preserved, kKvXIDataFullFallback, &code) < 0) {
        freeNamespace(ns);
        return code;
    }
    Kv_CLEAR(session->preserved);
    *out_ns = ns;
    return 0;
}

}  // namespace
}  // namespace kv

extern "C" {

// ---- failures ------------------------------------------------------------------------------

KvXIFailure *_KvXI_NewFailure(void) KV_NOEXCEPT {
    auto *failure = static_cast<KvXIFailure *>(KvMem_RawCalloc(1, sizeof(KvXIFailure)));
    if (!failure) KvErr_NoMemory();
    return failure;
}

void _KvXI_FreeFailure(KvXIFailure *failure) KV_NOEXCEPT {
    if (!failure) return;
    kv::clearFailure(failure);
    KvMem_RawFree(failure);
}

int _KvXI_GetFailureCode(KvXIFailure *failure) KV_NOEXCEPT { return failure ? failure->code : 0; }

void _KvXI_InitFailureUTF8(KvXIFailure *failure, int code, const char *msg) KV_NOEXCEPT {
    kv::clearFailure(failure);
    failure->code = code;
    failure->msg = msg;
}

int _KvXI_InitFailure(KvXIFailure *failure, int code, KvObject *obj) KV_NOEXCEPT {
    kv::clearFailure(failure);
    failure->code = code;
    if (!obj) return 0;
    kv::Ref text{KvObject_Str(obj)};
    char *msg = text ? kv::copyText(text.get()) : nullptr;
    if (!msg) return -1;
    failure->msg = msg;
    failure->msg_owned = 1;
    return 0;
}

int _KvXI_UnwrapNotShareableError(KvThreadState *tstate, KvXIFailure *failure) KV_NOEXCEPT {
    if (!kv::pendingIsNotShareable(tstate)) return -1;
    KvObject *exc = _KvErr_GetRaisedException(tstate);
    if (failure && _KvXI_InitFailure(failure, kKvXINotShareable, exc) < 0) {
        Kv_DECREF(exc);
        return -1;
    }
    KvObject *cause = KvException_GetCause(exc);
    if (cause) {
        Kv_DECREF(exc);
        _KvErr_SetRaisedException(tstate, cause);
    } else {
        _KvErr_SetRaisedException(tstate, exc);
    }
    return 0;
}

// ---- snapshots -----------------------------------------------------------------------------

KvXIExcInfo *_KvXI_NewExcInfo(KvObject *exc) KV_NOEXCEPT {
    if (!exc || exc == Kv_None) {
        KvErr_SetString(KvExc_ValueError, "missing exc");
        return nullptr;
    }
    auto *info = static_cast<KvXIExcInfo *>(KvMem_RawCalloc(1, sizeof(KvXIExcInfo)));
    if (!info) {
        KvErr_NoMemory();
        return nullptr;
    }
    if (kv::initExcInfo(info, exc) < 0) {
        KvMem_RawFree(info);
        return nullptr;
    }
    return info;
}

void _KvXI_FreeExcInfo(KvXIExcInfo *info) KV_NOEXCEPT {
    if (!info) return;
    kv::clearExcInfo(info);
    KvMem_RawFree(info);
}

KvObject *_KvXI_FormatExcInfo(KvXIExcInfo *info) KV_NOEXCEPT { return kv::formatExcInfo(info); }

KvObject *_KvXI_ExcInfoAsObject(KvXIExcInfo *info) KV_NOEXCEPT { return kv::excInfoAsObject(info); }

// ---- sessions ------------------------------------------------------------------------------

KvXISession *_KvXI_NewSession(void) KV_NOEXCEPT {
    auto *session = static_cast<KvXISession *>(KvMem_RawCalloc(1, sizeof(KvXISession)));
    if (!session) KvErr_NoMemory();
    return session;
}

void _KvXI_FreeSession(KvXISession *session) KV_NOEXCEPT { KvMem_RawFree(session); }

KvObject *_KvXI_GetMainNamespace(KvXISession *session, KvXIFailure *failure) KV_NOEXCEPT {
    if (!kv::sessionActive(session)) {
        KvErr_SetString(KvExc_RuntimeError, "session not active");
        return nullptr;
    }
    if (session->main_ns) return session->main_ns;
    kv::Ref main{_KvImport_FetchMainModule(session->init_tstate)};
    KvObject *dict = nullptr;
    if (main && _KvImport_ValidateMainModule(main.get()) == 0) dict = KvModule_GetDict(main.get());
    if (!dict) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "__main__ is not a module");
        if (failure) _KvXI_InitFailureUTF8(failure, kKvXIMainNsFailure, nullptr);
        return nullptr;
    }
    session->main_ns = Kv_NewRef(dict);
    return dict;
}

int _KvXI_Preserve(KvXISession *session, const char *name, KvObject *value, KvXIFailure *failure) KV_NOEXCEPT {
    if (!kv::sessionActive(session)) {
        KvErr_SetString(KvExc_RuntimeError, "session not active");
        return -1;
    }
    if (!session->preserved) {
        session->preserved = KvDict_New();
        if (!session->preserved) {
            kv::raiseWithCause(KvExc_RuntimeError, "failed to initialize preserved objects");
            if (failure) _KvXI_InitFailureUTF8(failure, kKvXIPreserveFailure, nullptr);
            return -1;
        }
    }
    if (KvDict_SetItemString(session->preserved, name, value) < 0) {
        kv::raiseWithCause(KvExc_RuntimeError, "failed to preserve object");
        if (failure) _KvXI_InitFailureUTF8(failure, kKvXIPreserveFailure, nullptr);
        return -1;
    }
    return 0;
}

KvObject *_KvXI_GetPreserved(KvXISessionResult *result, const char *name) KV_NOEXCEPT {
    if (!result->preserved) return nullptr;
    KvObject *value = nullptr;
    if (KvDict_GetItemStringRef(result->preserved, name, &value) < 0) return nullptr;
    return value;
}

void _KvXI_ClearResult(KvXISessionResult *result) KV_NOEXCEPT {
    Kv_CLEAR(result->preserved);
    Kv_CLEAR(result->excinfo);
}

int _KvXI_Enter(KvXISession *session, KvInterpreterState *interp, KvObject *nsupdates,
                KvXISessionResult *result) KV_NOEXCEPT {
    KvThreadState *prev = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(prev, "_KvXI_Enter");
    auto setCode = [result](int32_t code) noexcept {
        if (result) result->errcode = code;
    };
    // Values are made in the caller's interpreter, before anything switches.
    kv::Namespace *ns = nullptr;
    if (nsupdates) {
        Kv_ssize_t size = KvDict_Size(nsupdates);
        if (size < 0) {
            setCode(kKvXIApplyNsFailure);
            return -1;
        }
        if (size > 0) {
            ns = kv::newNamespace(nsupdates);
            if (!ns) {
                setCode(kKvXIApplyNsFailure);
                return -1;
            }
            int32_t code = kKvXIUncaughtException;
            if (kv::fillNamespace(prev, ns, nsupdates, kKvXIDataOnly, &code) < 0) {
                setCode(code);
                kv::freeNamespace(ns);
                return -1;
            }
        }
    }

    KvThreadState *tstate = prev;
    bool switched = false;
    if (prev->interp != interp) {
        tstate = _KvThreadState_NewBound(interp, 5);
        if (!tstate) {
            kv::freeNamespace(ns);
            KvErr_NoMemory();
            setCode(kKvXINoMemory);
            return -1;
        }
        _KvThreadState_Detach(prev);
        _KvThreadState_Attach(tstate);
        switched = true;
    }
    *session = KvXISession{};
    session->status = 1;
    session->switched = switched ? 1 : 0;
    session->own_init_tstate = switched ? 1 : 0;
    session->prev_tstate = prev;
    session->init_tstate = tstate;
    // A thread that only calls native functions here never reaches a check that would run
    // what other interpreters handed back: each switch in does, so that repeated calls do
    // not pile up the releases of the values they return. Before signals can reach this
    // thread here: a release has nobody to hand a KeyboardInterrupt to, and would lose it.
    if (switched) _KvEval_RunDeferredCalls(interp);
    // On the main thread a signal must reach the code run here: its handlers are the main
    // interpreter's, and this thread is the one that runs them.
    if (switched && _KvThread_CurrentId() == _KvRuntime.main_thread) {
        session->guest = 1;
        session->prev_guest = _KvSignal_SetMainThreadGuest(tstate);
    }

    KvXIFailure failure{};
    if (_KvInterpreterState_SetRunningMain(interp) < 0) {
        failure.code = kKvXIAlreadyRunning;
    } else {
        session->running = 1;
        if (!ns) return 0;
        KvObject *mainNs = _KvXI_GetMainNamespace(session, &failure);
        if (mainNs) {
            if (kv::applyNamespace(ns, mainNs) == 0) {
                kv::freeNamespace(ns);
                return 0;
            }
            failure.code = kKvXIApplyNsFailure;
        }
    }
    setCode(failure.code);
    kv::XIError err;
    kv::captureError(tstate, &err, &failure);
    kv::endSession(session);
    kv::freeNamespace(ns);
    kv::raiseError(prev, &err, nullptr);
    return -1;
}

int _KvXI_Exit(KvXISession *session, KvXIFailure *override, KvXISessionResult *result) KV_NOEXCEPT {
    if (override && override->code == kKvXINoError) override = nullptr;
    KvThreadState *tstate = session->init_tstate;
    KvObject *left = tstate->current_exception;
    const bool interrupted = left && KvErr_GivenExceptionMatches(left, KvExc_KeyboardInterrupt);
    kv::XIError err;
    if ((tstate->current_exception != nullptr)) {
        kv::captureError(tstate, &err, override);
    } else if (override) {
        err.interp = tstate->interp;
        err.setFailure(override->code, override->msg);
    }
    kv::Namespace *preservedNs = nullptr;
    if (result) {
        int32_t code = kv::transferPreserved(session, result, &preservedNs);
        if (code != 0) {
            if (!err.empty()) {
                KvErr_FormatUnraisable("Exception ignored while capturing preserved objects");
            } else {
                KvXIFailure transfer{code, nullptr, 0};
                kv::captureError(tstate, &err, &transfer);
            }
        }
    }
    // Code that caught the KeyboardInterrupt a signal gave it has dealt with that signal: the
    // main interpreter must not raise the handler's exception for it a second time. Only
    // now, since capturing what went wrong runs code here that a signal may still stop.
    KvObject *handledInterrupt = session->guest ? _KvSignal_GuestLeaving(tstate, interrupted) : nullptr;
    KvThreadState *caller = session->prev_tstate;
    kv::endSession(session);
    if (handledInterrupt) kv::dropMainObject(handledInterrupt);

    KvObject *preserved = nullptr;
    if (preservedNs) {
        preserved = KvDict_New();
        if (!preserved || kv::applyNamespace(preservedNs, preserved) < 0) {
            Kv_CLEAR(preserved);
            if (err.empty()) {
                int32_t code = kv::pendingIsNotShareable(caller) ? kKvXINotShareable : kKvXIPreserveFailure;
                KvXIFailure failure{code, nullptr, 0};
                kv::captureError(caller, &err, &failure);
            } else {
                KvErr_FormatUnraisable("Exception ignored while capturing preserved objects");
            }
        }
        kv::freeNamespace(preservedNs);
    }
    if (result) {
        if (preserved) Kv_XSETREF(result->preserved, preserved);
        result->errcode = err.failure ? err.failure->code : kKvXINoError;
    } else {
        Kv_XDECREF(preserved);
    }
    if (!err.failure && kv::excInfoIsEmpty(&err.uncaught)) return 0;
    if (result && !err.failure) result->errcode = kKvXIUncaughtException;
    kv::raiseError(caller, &err, result);
    if (result && !result->excinfo && !(caller->current_exception != nullptr)) {
        result->errcode = kKvXIExcPropagationFailure;
        KvErr_SetString(KvExc_InterpreterError, "failed to transfer exception between interpreters");
    }
    return -1;
}

// ---- creating and ending interpreters -------------------------------------------------------

KvInterpreterState *_KvXI_NewInterpreter(const KvInterpreterConfig *config, const int32_t *whence,
                                         KvThreadState **p_tstate, KvThreadState **p_save) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvXI_NewInterpreterMarked(config, whence, p_tstate, p_save);
    if (interp) _KvInterpreterState_FinishCreating(interp);
    return interp;
}

KvInterpreterState *_KvXI_NewInterpreterMarked(const KvInterpreterConfig *config, const int32_t *whence,
                                               KvThreadState **p_tstate, KvThreadState **p_save) KV_NOEXCEPT {
    KvThreadState *save = _KvThreadState_GET();
    KvInterpreterConfig isolated{0, 0, 0, 1, 0, 1, 2};
    if (!config) config = &isolated;
    KvThreadState *tstate = nullptr;
    // The life cycle detaches the caller's thread state and leaves the new one attached.
    KvStatus st = _KvLifecycle_NewInterpreter(&tstate, config, whence ? *whence : 4);
    if (st.kind != 0 || !tstate) {
        if (KvThreadState *left = _KvThreadState_GET(); left && left != save) _KvThreadState_Detach(left);
        if (save && _KvThreadState_GET() != save) _KvThreadState_Attach(save);
        _KvErr_SetFromKvStatus(st);
        KvObject *context = KvErr_GetRaisedException();
        KvErr_SetString(KvExc_InterpreterError, "sub-interpreter creation failed");
        if (context) _KvErr_ChainContextOnThread(_KvThreadState_GET(), context);
        if (p_tstate) *p_tstate = nullptr;
        if (p_save) *p_save = nullptr;
        return nullptr;
    }
    KvInterpreterState *interp = tstate->interp;
    if (p_tstate) {
        *p_tstate = tstate;
        if (p_save) *p_save = save;
        return interp;
    }
    KvThreadState_Clear(tstate);
    _KvThreadState_Detach(tstate);
    if (save) _KvThreadState_Attach(save);
    KvThreadState_Delete(tstate);
    if (p_save) *p_save = nullptr;
    return interp;
}

void _KvXI_EndInterpreter(KvInterpreterState *interp, KvThreadState *tstate, KvThreadState *save) KV_NOEXCEPT {
    KvThreadState *current = _KvThreadState_GET();
    KvThreadState *remembered = nullptr;
    if (tstate) {
        if (tstate != current) {
            if (current) _KvThreadState_Detach(current);
            _KvThreadState_Attach(tstate);
            remembered = current;
        }
    } else if (current && current->interp == interp) {
        tstate = current;
    } else {
        tstate = _KvThreadState_NewBound(interp, 2);
        if (!tstate) _Kv_FatalErrorFunc("_KvXI_EndInterpreter", "thread state allocation failed");
        if (current) _KvThreadState_Detach(current);
        _KvThreadState_Attach(tstate);
        remembered = current;
    }
    Kv_EndInterpreter(tstate);
    if (KvThreadState *left = _KvThreadState_GET()) _KvThreadState_Detach(left);
    KvThreadState *back = save ? save : remembered;
    if (back) _KvThreadState_Attach(back);
}

}  // extern "C"

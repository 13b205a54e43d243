// Kavrel/errors.cpp: the per-thread error indicator, raising, matching, the handled-
// exception stack and chaining.
// Invariant: the indicator holds null or one strong reference to an exception instance;
// every store puts the new value in place before the old one is released, because the
// release may run finalisers that look at the indicator.

#include "internal/errors.h"


#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "abstract.h"
#include "objectops.h"
#include "tupleobject.h"
#include "typeobject.h"
#include "unicodeobject.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Raises, matches, chains and normalises exceptions through one slot per thread,
// current_exception. Raising by text or format funnels into _KvErr_SetObject, which turns a class
// and a value into an instance, links the handled exception as its context and stores it in the
// slot. Taking the pending exception empties the slot and hands its reference to the caller, who
// must store it again or release it. Handled exceptions live apart, in the stack that starts at
// tstate->exc_info. Functions without a thread parameter look up the current thread and mostly
// forward to a variant that takes one.
inline bool isExceptionClass(KvObject *o) noexcept { return o && KvExceptionClass_Check(o); }
inline bool isExceptionInstance(KvObject *o) noexcept { return o && KvExceptionInstance_Check(o); }
// The result is borrowed from the object, so callers that hand it out or keep it take a new
// reference first.
inline KvObject *typeOf(KvObject *o) noexcept { return reinterpret_cast<KvObject *>(KV_TYPE(o)); }
// An unchecked cast: the caller must already know that `o` is an exception instance before reading
// its fields.
inline KvBaseExceptionObject *asExc(KvObject *o) noexcept {
    return reinterpret_cast<KvBaseExceptionObject *>(o);
}

// A backstop for threads whose stack bounds are unknown.
constexpr int kMaxMatchDepth = 2000;

// True when the native stack is within two 16 KiB units of the thread's soft limit.
bool stackNearlyExhausted(int depth) noexcept {
    // `depth` counts only when there is no thread state or no known limit; otherwise the real
    // stack position decides.
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate || tstate->c_stack_soft_limit == 0) return depth >= kMaxMatchDepth;
    // The frame address stands for current stack use. The stack grows towards lower addresses, so
    // falling below the limit plus 32768 bytes means that little room is left.
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here < tstate->c_stack_soft_limit + 2 * 16 * 1024;
}

// Returns 1 or 0 and has no error result. `given` may be a class or an instance, and `exc` a class
// or a tuple nested to any depth; null on either side is no match.
int givenMatches(KvObject *given, KvObject *exc, int depth) noexcept {
    if (!given || !exc) return 0;
    if (KvTuple_Check(exc)) {
        // Only tuples recurse, so the stack is checked here and not for plain classes.
        if (stackNearlyExhausted(depth)) {
            // Matching cannot fail: the overflow is reported and counts as no match.
            KvObject *saved = KvErr_GetRaisedException();
            KvErr_SetString(KvExc_RecursionError, "maximum recursion depth exceeded while checking exception tuple");
            KvErr_FormatUnraisable("Exception ignored while checking exception tuple");
            // Puts back whatever was pending on entry, null included, so a match test leaves the
            // caller's error as it found it.
            KvErr_SetRaisedException(saved);
            return 0;
        }
        Kv_ssize_t n = KvTuple_GET_SIZE(exc);
        for (Kv_ssize_t i = 0; i < n; i++) {
            // The first matching item ends the search, and an empty tuple matches nothing. For (A,
            // (B, C)) the inner classes are tested at depth 2.
            if (givenMatches(given, KvTuple_GET_ITEM(exc, i), depth + 1)) return 1;
        }
        return 0;
    }
    // An instance is judged by its class, so from here on both sides are compared as classes.
    if (isExceptionInstance(given)) given = typeOf(given);
    if (isExceptionClass(given) && isExceptionClass(exc)) {
        return KvType_IsSubtype(reinterpret_cast<KvTypeObject *>(given),
                                reinterpret_cast<KvTypeObject *>(exc));
    }
    // Anything that is not a pair of exception classes matches only by identity.
    return given == exc;
}

// Makes the handled exception the context of `value`, first cutting any link in the
// handled exception's context chain that leads back to `value`.
void chainHandledContext(KvThreadState *tstate, KvObject *value) noexcept {
    // Borrowed from the handled-exception stack, which keeps its own reference; the link made at
    // the end needs a new one.
    KvObject *handled = _KvErr_GetTopmostException(tstate)->exc_value;
    if (!handled || handled == Kv_None || handled == value) return;
    // Native code may hand over any object as the handled exception; only an exception has a
    // context chain to walk and can be one.
    if (!KvExceptionInstance_Check(handled)) return;
    // Two cursors: `slow` advances at half speed so that an existing cycle that does
    // not pass through `value` ends the walk instead of hanging it.
    KvObject *o = handled;
    KvObject *slow = handled;
    bool toggle = false;
    for (;;) {
        KvObject *c = asExc(o)->context;
        if (!c) break;
        // With handled H -> A -> value, A's context is cleared and the final link gives value -> H
        // -> A. Without the cut, the chain would run in a circle.
        if (c == value) {
            KvException_SetContext(o, nullptr);
            break;
        }
        o = c;
        if (o == slow) break;
        // Moves `slow` on every second step. For H -> A -> B -> A, `o` goes A, B, A while `slow`
        // goes H, A, so they meet at A on the third step and the walk ends.
        if (toggle) slow = asExc(slow)->context;
        toggle = !toggle;
    }
    KvException_SetContext(value, Kv_NEWREF(handled));
}

// Raises the class with the message, then makes the exception that was pending both its
// cause and its context (replacing the context that raising chained).
void formatFromCauseV(KvThreadState *tstate, KvObject *exception, const char *format, va_list vargs) noexcept {
    // The pending exception has to be taken out first, because _KvErr_FormatV clears the indicator
    // and would release it.
    KvObject *cause = _KvErr_GetRaisedException(tstate);
    _KvErr_FormatV(tstate, exception, format, vargs);
    KvObject *exc = _KvErr_GetRaisedException(tstate);
    // If raising left nothing pending, the earlier exception goes back as it was.
    if (!exc) {
        _KvErr_SetRaisedException(tstate, cause);
        return;
    }
    if (cause) {
        // The two links need a reference each: the cause gets a new one, and the context gets the
        // one taken from the indicator.
        KvException_SetCause(exc, Kv_NEWREF(cause));
        KvException_SetContext(exc, cause);
    }
    _KvErr_SetRaisedException(tstate, exc);
}

// Called with the instantiation failure pending: annotate it with what was being
// raised. Takes over `value`.
void noteNormalizationFailure(KvThreadState *tstate, KvObject *exception, KvObject *value) noexcept {
    // Held in a local while the note is built, so errors from repr or formatting can be cleared
    // without losing the real failure.
    KvObject *failure = _KvErr_GetRaisedException(tstate);
    const char *tpName = reinterpret_cast<KvTypeObject *>(exception)->tp_name;
    KvObject *repr = KvObject_Repr(value);
    // A value whose repr fails must not hide the failure being annotated, so a placeholder stands
    // in for it.
    if (!repr) {
        _KvErr_Clear(tstate);
        repr = KvUnicode_FromString("<unknown>");
    }
    KvObject *note = nullptr;
    if (repr) {
        note = KvUnicode_FromFormat("Normalization failed: type=%s args=%S", tpName, repr);
        Kv_DECREF(repr);
    } else {
        // Even the placeholder could not be created; the note then names the type alone.
        _KvErr_Clear(tstate);
        note = KvUnicode_FromFormat("Normalization failed: type=%s", tpName);
    }
    if (note && isExceptionInstance(failure)) {
        if (_KvException_AddNote(failure, note) < 0) _KvErr_Clear(tstate);
    }
    // Drops an error left by building the note. The note is optional, and the failure goes out
    // without it if need be.
    _KvErr_Clear(tstate);
    Kv_XDECREF(note);
    Kv_XDECREF(value);
    _KvErr_SetRaisedException(tstate, failure);
}

}  // namespace
}  // namespace kv

extern "C" {

// Takes over the caller's reference to `exc`; null empties the slot. The old exception is read
// first and released last.
void _KvErr_SetRaisedException(KvThreadState *tstate, KvObject *exc) KV_NOEXCEPT {
    KvObject *old = tstate->current_exception;
    tstate->current_exception = exc;
    Kv_XDECREF(old);
}

void KvErr_SetRaisedException(KvObject *exc) KV_NOEXCEPT {
    _KvErr_SetRaisedException(_KvThreadState_GET(), exc);
}

// Moves the reference out instead of copying it: the caller becomes the owner, and nothing is
// pending until something is stored again.
KvObject *_KvErr_GetRaisedException(KvThreadState *tstate) KV_NOEXCEPT {
    KvObject *exc = tstate->current_exception;
    tstate->current_exception = nullptr;
    return exc;
}

KvObject *KvErr_GetRaisedException(void) KV_NOEXCEPT {
    return _KvErr_GetRaisedException(_KvThreadState_GET());
}

// Returns the pending exception's class as a borrowed reference, valid only while that exception
// lives. Null means nothing is pending, or that the thread has no state.
KvObject *KvErr_Occurred(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate || !tstate->current_exception) return nullptr;
    return kv::typeOf(tstate->current_exception);
}

void _KvErr_Clear(KvThreadState *tstate) KV_NOEXCEPT { _KvErr_SetRaisedException(tstate, nullptr); }

void KvErr_Clear(void) KV_NOEXCEPT { _KvErr_Clear(_KvThreadState_GET()); }

void KvErr_Fetch(KvObject **ptype, KvObject **pvalue, KvObject **ptraceback) KV_NOEXCEPT {
    // Splits the pending instance into three owned references. The value receives the indicator's
    // own reference, while type and traceback are new ones; the traceback stays null if the
    // instance has none.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) {
        *ptype = *pvalue = *ptraceback = nullptr;
        return;
    }
    *ptype = Kv_NEWREF(kv::typeOf(exc));
    *pvalue = exc;
    *ptraceback = Kv_XNEWREF(kv::asExc(exc)->traceback);
}

KvObject *_KvErr_InstantiateException(KvObject *exception, KvObject *value) KV_NOEXCEPT {
    KvObject *result;
    // The value's shape picks the call: null or None gives no arguments, a tuple is spread, and
    // anything else is one argument. So (1, 2) calls exception(1, 2), but the list [1, 2] arrives
    // as a single argument. `value` stays the caller's.
    if (!value || value == Kv_None) result = KvObject_CallNoArgs(exception);
    else if (KvTuple_Check(value)) result = KvObject_Call(exception, value, nullptr);
    else result = KvObject_CallOneArg(exception, value);
    if (!result) return nullptr;
    // Calling a class can return any object, so the result is checked before other code reads
    // exception fields from it.
    if (!kv::isExceptionInstance(result)) {
        KvErr_Format(KvExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %s",
                     exception, KV_TYPE(result)->tp_name);
        // Released only after the message has read the type name from it.
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

// Takes over all three references on every path, failures included, so callers must not release
// them afterwards.
void _KvErr_RestoreTriple(KvThreadState *tstate, KvObject *type, KvObject *value,
                          KvObject *traceback) KV_NOEXCEPT {
    if (!type) {
        _KvErr_Clear(tstate);
        Kv_XDECREF(value);
        Kv_XDECREF(traceback);
        return;
    }
    KvObject *exc;
    // The class must be exactly `type`. An instance of a subclass is passed to the constructor as
    // an argument instead.
    if (value && kv::isExceptionInstance(value) && kv::typeOf(value) == type) {
        exc = value;
    } else {
        exc = _KvErr_InstantiateException(type, value);
        Kv_XDECREF(value);
        // The instantiation error is already pending and takes the place of the one being
        // restored.
        if (!exc) {
            Kv_DECREF(type);
            Kv_XDECREF(traceback);
            return;
        }
    }
    if (traceback) {
        int rc = KvException_SetTraceback(exc, traceback);
        // The instance holds the traceback by itself once it is set, so the reference passed in is
        // released whether or not that worked.
        Kv_DECREF(traceback);
        if (rc < 0) {
            Kv_DECREF(exc);
            Kv_DECREF(type);
            return;
        }
    }
    _KvErr_SetRaisedException(tstate, exc);
    Kv_DECREF(type);
}

void KvErr_Restore(KvObject *type, KvObject *value, KvObject *traceback) KV_NOEXCEPT {
    _KvErr_RestoreTriple(_KvThreadState_GET(), type, value, traceback);
}

void _KvErr_SetObject(KvThreadState *tstate, KvObject *exception, KvObject *value) KV_NOEXCEPT {
    // The report comes back through this function with SystemError as the class, which passes this
    // test and so ends the recursion.
    if (!kv::isExceptionClass(exception)) {
        _KvErr_Format(tstate, KvExc_SystemError,
                      "_KvErr_SetObject: exception %R is not a BaseException subclass", exception);
        return;
    }
    // The caller keeps its reference. This one is ours to give to the indicator, to replace with a
    // new instance, or to release on failure.
    Kv_XINCREF(value);
    bool usable = false;
    if (kv::isExceptionInstance(value)) {
        // An instance of `exception` or of a subclass is raised as it stands; any other instance
        // becomes a constructor argument. If the check itself fails, its error stays pending.
        int r = _KvObject_IsSubclassWithThread(tstate, kv::typeOf(value), exception);
        if (r < 0) {
            Kv_DECREF(value);
            return;
        }
        usable = r > 0;
    }
    if (!usable) {
        // The constructor may run arbitrary code, so no older error is left pending while it does.
        _KvErr_Clear(tstate);
        KvObject *exc = _KvErr_InstantiateException(exception, value);
        if (!exc) {
            // Passes on our reference to `value`, which is why there is no release before
            // returning.
            kv::noteNormalizationFailure(tstate, exception, value);
            return;
        }
        Kv_XSETREF(value, exc);
    }
    // Linked before the instance is stored, so it is already chained when it becomes the pending
    // exception.
    kv::chainHandledContext(tstate, value);
    // The instance keeps its own traceback; storing it makes it the pending exception.
    _KvErr_SetRaisedException(tstate, value);
}

void KvErr_SetObject(KvObject *exception, KvObject *value) KV_NOEXCEPT {
    _KvErr_SetObject(_KvThreadState_GET(), exception, value);
}

void KvErr_SetNone(KvObject *exception) KV_NOEXCEPT {
    // A null value makes the constructor run without arguments.
    _KvErr_SetObject(_KvThreadState_GET(), exception, nullptr);
}

void _KvErr_SetString(KvThreadState *tstate, KvObject *exception, const char *message) KV_NOEXCEPT {
    KvObject *text = KvUnicode_FromString(message);
    if (!text) return;   // the decoding error is pending instead
    _KvErr_SetObject(tstate, exception, text);
    // _KvErr_SetObject took its own reference, so the local one goes whether raising worked or
    // not.
    Kv_DECREF(text);
}

void KvErr_SetString(KvObject *exception, const char *message) KV_NOEXCEPT {
    _KvErr_SetString(_KvThreadState_GET(), exception, message);
}

KvObject *_KvErr_FormatV(KvThreadState *tstate, KvObject *exception, const char *format,
                         va_list vargs) KV_NOEXCEPT {
    // A pending exception is dropped, not chained: only handled exceptions become context.
    _KvErr_Clear(tstate);
    // If formatting fails, its own error stays pending in place of `exception`. The result is null
    // either way, so a caller can return it directly as its failure value.
    KvObject *message = KvUnicode_FromFormatV(format, vargs);
    if (message) {
        _KvErr_SetObject(tstate, exception, message);
        Kv_DECREF(message);
    }
    return nullptr;
}

KvObject *_KvErr_Format(KvThreadState *tstate, KvObject *exception, const char *format, ...) KV_NOEXCEPT {
    va_list vargs;
    va_start(vargs, format);
    _KvErr_FormatV(tstate, exception, format, vargs);
    va_end(vargs);
    return nullptr;
}

KvObject *KvErr_FormatV(KvObject *exception, const char *format, va_list vargs) KV_NOEXCEPT {
    return _KvErr_FormatV(_KvThreadState_GET(), exception, format, vargs);
}

KvObject *KvErr_Format(KvObject *exception, const char *format, ...) KV_NOEXCEPT {
    va_list vargs;
    va_start(vargs, format);
    _KvErr_FormatV(_KvThreadState_GET(), exception, format, vargs);
    va_end(vargs);
    return nullptr;
}

int KvErr_BadArgument(void) KV_NOEXCEPT {
    KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
    return 0;
}

#undef KvErr_BadInternalCall
// The #undef above keeps a macro of the same name from being expanded inside this definition.
void KvErr_BadInternalCall(void) KV_NOEXCEPT {
    KvErr_SetString(KvExc_SystemError, "bad argument to internal function");
}

void _KvErr_BadInternalCall(const char *filename, int lineno) KV_NOEXCEPT {
    KvErr_Format(KvExc_SystemError, "%s:%d: bad argument to internal function", filename, lineno);
}

void _KvErr_BadInternalCallInTree(const char *filename, int lineno) KV_NOEXCEPT {
    // The compiler names a source as it was given on its command line: absolute, relative to
    // the build folder ("../Objects/x.cpp"), or through it ("/b/build/../Objects/x.cpp") when a
    // compiler cache rewrites paths. This file's own name shows the tree's prefix in the same
    // form; the rest is cut by hand.
    std::string_view path = filename ? filename : "?";
    std::string_view self = __FILE__;
    constexpr std::string_view selfInTree = "Kavrel/errors.cpp";
    if (self.ends_with(selfInTree)) {
        // With this file known as "/src/Kavrel/errors.cpp" the root is "/src/", and
        // "/src/Objects/x.cpp" becomes "Objects/x.cpp".
        std::string_view root = self.substr(0, self.size() - selfInTree.size());
        if (!root.empty() && path.starts_with(root)) path.remove_prefix(root.size());
    }
    // Cuts through the last "/../" by skipping its four characters, so "/b/build/../Objects/x.cpp"
    // leaves "Objects/x.cpp".
    if (size_t up = path.rfind("/../"); up != std::string_view::npos) path.remove_prefix(up + 4);
    for (;;) {
        // Loops because prefixes can be stacked: "../.././x.cpp" needs three rounds.
        if (path.starts_with("../")) path.remove_prefix(3);
        else if (path.starts_with("./")) path.remove_prefix(2);
        else break;
    }
    if (path.ends_with(".cpp")) path.remove_suffix(4);
    char text[256];
    // A string_view has no terminator where its suffix was cut, hence the explicit length. Paths
    // over 255 bytes are shortened to fit the buffer.
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(path.size()), path.data());
    KvErr_Format(KvExc_SystemError, "%s:%d: bad argument to internal function", text, lineno);
}

KvObject *_KvErr_NoMemory(KvThreadState *tstate) KV_NOEXCEPT {
    // Early in start-up the exception type has no type of its own yet, so there is nothing that
    // could be raised.
    if (KV_TYPE(KvExc_MemoryError) == nullptr) {
        _Kv_FatalErrorFunc("_KvErr_NoMemory",
                           "Out of memory and KvExc_MemoryError is not initialized yet");
    }
    // Never allocates: a free-listed instance or the interpreter's last-resort one.
    KvObject *exc = _KvMemoryError_Obtain(0, nullptr);
    _KvErr_SetRaisedException(tstate, exc);
    return nullptr;
}

KvObject *KvErr_NoMemory(void) KV_NOEXCEPT { return _KvErr_NoMemory(_KvThreadState_GET()); }

void _KvErr_SetKeyError(KvObject *key) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _KvErr_Clear(tstate);
    // The instance is built here because _KvErr_SetObject would spread a tuple key: (1, 2) must
    // give one argument, not two.
    KvObject *exc = KvObject_CallOneArg(KvExc_KeyError, key);
    if (!exc) return;
    // Passing the instance's own class makes it usable as it is, so no second instance is created.
    _KvErr_SetObject(tstate, kv::typeOf(exc), exc);
    Kv_DECREF(exc);
}

void _KvErr_FormatNote(const char *format, ...) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    // Taken out while the note is formatted, so an error from formatting cannot overwrite it. With
    // nothing pending the call does nothing.
    KvObject *exc = _KvErr_GetRaisedException(tstate);
    if (!exc) return;
    va_list vargs;
    va_start(vargs, format);
    KvObject *note = KvUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    if (!note) {
        // The formatting error stays pending and the original exception becomes its context, so
        // neither is lost.
        _KvErr_ChainContextOnThread(tstate, exc);
        return;
    }
    int rc = _KvException_AddNote(exc, note);
    Kv_DECREF(note);
    if (rc < 0) {
        _KvErr_ChainContextOnThread(tstate, exc);
        return;
    }
    _KvErr_SetRaisedException(tstate, exc);
}

int KvErr_GivenExceptionMatches(KvObject *given, KvObject *exc) KV_NOEXCEPT {
    return kv::givenMatches(given, exc, 0);
}

int _KvErr_ExceptionMatches(KvThreadState *tstate, KvObject *exc) KV_NOEXCEPT {
    // Borrowed; an empty indicator matches nothing, whatever `exc` is.
    KvObject *cur = tstate->current_exception;
    if (!cur) return 0;
    return kv::givenMatches(kv::typeOf(cur), exc, 0);
}

int KvErr_ExceptionMatches(KvObject *exc) KV_NOEXCEPT {
    return _KvErr_ExceptionMatches(_KvThreadState_GET(), exc);
}

KvErrStackItem *_KvErr_GetTopmostException(KvThreadState *tstate) KV_NOEXCEPT {
    // Entries with a null value are passed over in favour of older ones, whereas None is not null
    // and stops the walk. If all are null, the oldest entry is returned, so the result itself is
    // not null.
    KvErrStackItem *item = tstate->exc_info;
    while (item->exc_value == nullptr && item->previous_item != nullptr) item = item->previous_item;
    return item;
}

KvObject *_KvErr_GetHandledException(KvThreadState *tstate) KV_NOEXCEPT {
    KvObject *v = _KvErr_GetTopmostException(tstate)->exc_value;
    // Both null and None mean that nothing is being handled, and callers see only null.
    if (!v || v == Kv_None) return nullptr;
    return Kv_NEWREF(v);
}

KvObject *KvErr_GetHandledException(void) KV_NOEXCEPT {
    return _KvErr_GetHandledException(_KvThreadState_GET());
}

void KvErr_SetHandledException(KvObject *exc) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    // None is stored as null, which lets lookups fall through to an older entry. The caller keeps
    // its reference to `exc`.
    KvObject *v = (exc == Kv_None) ? nullptr : Kv_XNEWREF(exc);
    // Writes to the innermost entry, even when the exception visible until now came from an older
    // one.
    Kv_XSETREF(tstate->exc_info->exc_value, v);
}

void KvErr_GetExcInfo(KvObject **ptype, KvObject **pvalue, KvObject **ptraceback) KV_NOEXCEPT {
    // All non-null results are new references. With nothing handled, type and traceback are None,
    // while the value is null or None, as stored.
    KvObject *v = _KvErr_GetTopmostException(_KvThreadState_GET())->exc_value;
    if (v && v != Kv_None) {
        *ptype = Kv_NEWREF(kv::typeOf(v));
        *pvalue = Kv_NEWREF(v);
        // Only an exception instance has a traceback field; any other handled value has none.
        KvObject *tb = KvExceptionInstance_Check(v) ? kv::asExc(v)->traceback : nullptr;
        *ptraceback = Kv_NEWREF(tb ? tb : Kv_None);
    } else {
        *ptype = Kv_NEWREF(Kv_None);
        *pvalue = Kv_XNEWREF(v);
        *ptraceback = Kv_NEWREF(Kv_None);
    }
}

void KvErr_SetExcInfo(KvObject *type, KvObject *value, KvObject *traceback) KV_NOEXCEPT {
    // Only the value counts, since type and traceback are derived from it when read. All three
    // references are taken over, and the value's is released because the setter took its own.
    KvErr_SetHandledException(value);
    Kv_XDECREF(value);
    Kv_XDECREF(type);
    Kv_XDECREF(traceback);
}

// Takes over `exc`. If another error is pending, `exc` becomes its context; otherwise `exc`
// becomes the pending exception again.
void _KvErr_ChainContextOnThread(KvThreadState *tstate, KvObject *exc) KV_NOEXCEPT {
    if (!exc) return;
    if (tstate->current_exception) KvException_SetContext(tstate->current_exception, exc);
    else _KvErr_SetRaisedException(tstate, exc);
}

void _KvErr_ChainExceptions1(KvObject *exc) KV_NOEXCEPT {
    _KvErr_ChainContextOnThread(_KvThreadState_GET(), exc);
}

KvObject *_KvErr_FormatFromCauseOnThread(KvThreadState *tstate, KvObject *exception,
                                         const char *format, ...) KV_NOEXCEPT {
    va_list vargs;
    va_start(vargs, format);
    kv::formatFromCauseV(tstate, exception, format, vargs);
    va_end(vargs);
    return nullptr;
}

KvObject *_KvErr_FormatFromCause(KvObject *exception, const char *format, ...) KV_NOEXCEPT {
    va_list vargs;
    va_start(vargs, format);
    kv::formatFromCauseV(_KvThreadState_GET(), exception, format, vargs);
    va_end(vargs);
    return nullptr;
}

void _KvErr_NormalizeException(KvThreadState *tstate, KvObject **ptype, KvObject **pvalue,
                               KvObject **ptb) KV_NOEXCEPT {
    // Extra recursion room while constructors run. Each way out of the loop is a break, so the
    // matching decrement below is reached.
    tstate->recursion_headroom++;
    int failures = 0;
    for (;;) {
        KvObject *type = *ptype;
        if (!type) break;
        KvObject *value = *pvalue;
        if (!value) {
            // None stands for no value and makes the constructor run without arguments.
            value = Kv_NEWREF(Kv_None);
            *pvalue = value;
        }
        // A type that is not an exception class cannot be instantiated, so the pair is left as
        // given.
        if (!kv::isExceptionClass(type)) break;
        bool failed = false;
        if (kv::isExceptionInstance(value)) {
            int r = _KvObject_IsSubclassWithThread(tstate, kv::typeOf(value), type);
            if (r < 0) {
                failed = true;
            } else if (r > 0) {
                if (kv::typeOf(value) != type) {
                    // An instance of a subclass is kept, and the type is narrowed to its real
                    // class so that the two agree.
                    Kv_SETREF(*ptype, Kv_NEWREF(kv::typeOf(value)));
                }
                break;
            }
        }
        if (!failed) {
            // Also reached by an instance of an unrelated class, which then serves as the
            // constructor argument.
            KvObject *inst = _KvErr_InstantiateException(type, value);
            if (inst) {
                Kv_SETREF(*pvalue, inst);
                // A constructor may choose a subclass (OSError picks one by its error number):
                // the type must then name it, as for a given instance, or restoring the pair
                // would wrap the instance in a second one of the class asked for.
                if (kv::typeOf(inst) == type) break;
                int r = _KvObject_IsSubclassWithThread(tstate, kv::typeOf(inst), type);
                if (r > 0) Kv_SETREF(*ptype, Kv_NEWREF(kv::typeOf(inst)));
                if (r >= 0) break;
            }
        }
        // Failure: the new error replaces the triple and normalisation starts over.
        Kv_CLEAR(*ptype);
        Kv_CLEAR(*pvalue);
        ++failures;
        // The 32nd failure is replaced by a RecursionError, which gets its own chance to
        // normalise. The 33rd is still retried, and the 34th ends the process below.
        if (failures == 32) {
            _KvErr_SetString(tstate, KvExc_RecursionError,
                             "maximum recursion depth exceeded while normalizing an exception");
        }
        // Moves the new error out of the indicator and into the triple for the next round.
        KvObject *exc = _KvErr_GetRaisedException(tstate);
        if (!exc) break;
        *ptype = Kv_NEWREF(kv::typeOf(exc));
        *pvalue = exc;
        KvObject *tb = kv::asExc(exc)->traceback;
        // The earlier traceback is kept when the new error has none of its own.
        if (tb) Kv_XSETREF(*ptb, Kv_NEWREF(tb));
        if (failures >= 34) {
            if (kv::givenMatches(*ptype, KvExc_MemoryError, 0)) {
                _Kv_FatalErrorFunc("_KvErr_NormalizeException",
                                   "Cannot recover from MemoryErrors while normalizing exceptions.");
            }
            _Kv_FatalErrorFunc("_KvErr_NormalizeException",
                               "Cannot recover from the recursive normalization of an exception.");
        }
    }
    tstate->recursion_headroom--;
}

void KvErr_NormalizeException(KvObject **ptype, KvObject **pvalue, KvObject **ptb) KV_NOEXCEPT {
    _KvErr_NormalizeException(_KvThreadState_GET(), ptype, pvalue, ptb);
}

}  // extern "C"

extern "C" KvObject *_KvErr_ExcInfoTupleOfStackEntry(KvErrStackItem *item) KV_NOEXCEPT {
    KvObject *v = item->exc_value;
    if (!v || v == Kv_None) return KvTuple_Pack(3, Kv_None, Kv_None, Kv_None);
    KvObject *tb = kv::asExc(v)->traceback;
    return KvTuple_Pack(3, kv::typeOf(v), v, tb ? tb : Kv_None);
}

extern "C" void _KvErr_SetLocaleString(KvObject *exception, const char *message) KV_NOEXCEPT {
    // The locale encoding is UTF-8 here (UTF-8 mode), decoded with "surrogateescape".
    Kv_ssize_t len = static_cast<Kv_ssize_t>(std::strlen(message));
    // Bytes that are not valid UTF-8 become lone surrogates instead of a decoding error: byte 0xFF
    // turns into U+DCFF. System messages can therefore still be raised.
    KvObject *text = KvUnicode_DecodeUTF8(message, len, "surrogateescape");
    if (!text) return;
    KvErr_SetObject(exception, text);
    Kv_DECREF(text);
}

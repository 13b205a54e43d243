// Kavrel/eval_exceptions.cpp: exception services of the evaluation loop: finding the handler of
// a failing instruction in the exception table, the raise statement, the checks of except and
// except* clauses and the except* split, and the exact messages for unbound names and bad
// argument unpacking. Kept apart from the loop so the slow paths stay out of its body.

#include "internal/eval_exceptions.h"

#include "Kavrel.h"
#include "codeobject.h"
#include "internal/errors.h"
#include "internal/frame.h"
#include "internal/monitoring_engine.h"
#include "internal/state.h"

// Frames and tracebacks are built by other parts of the runtime; they are looked up when the
// except* wrapper needs a traceback entry for the current frame.
extern "C" KvObject *_KvFrame_GetFrameObject(struct KvEvalFrame *frame) KV_NOEXCEPT;
extern "C" KvObject *_KvTraceBack_FromFrame(KvObject *tb_next, KvObject *frame_object) KV_NOEXCEPT;

namespace kv {
namespace {

constexpr int kBinarySearchThreshold = 40;   // bytes of table below which a linear scan is cheaper
// Code whose co_flags carry this bit gets no event from _KvEval_FireExceptionEvent, whichever
// tools listen.
constexpr int32_t kCodeNoExceptionEvents = 0x2000000;

/// One variable-length number at *p (6-bit groups, most significant first, 0x40 = more).
int readVarint(const unsigned char **p) noexcept {
    // Masking with 0x3f drops both the 0x40 continuation bit and the 0x80 bit that marks the first
    // byte of a table entry. The bytes 0x42 0x05 give 2, then (2 << 6) | 5 = 133, and *p ends just
    // past them. There is no end pointer here, so the caller checks that a first byte exists and
    // the table has to end on a complete number.
    const unsigned char *q = *p;
    int value = *q & 0x3f;
    while (*q & 0x40) {
        ++q;
        value = (value << 6) | (*q & 0x3f);
    }
    *p = q + 1;
    return value;
}

/// Calls an exception class for `raise C` / `raise ... from C`: a new instance, or null.
KvObject *instantiate(KvThreadState *tstate, KvObject *cls) noexcept {
    KvObject *value = KvObject_CallNoArgs(cls);
    if (!value) return nullptr;
    // A class may return anything from its call, so the result is checked before it is used as an
    // exception. The wrong object is released only after the message has used its type.
    if (!KvExceptionInstance_Check(value)) {
        _KvErr_Format(tstate, KvExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                      cls, reinterpret_cast<KvObject *>(KV_TYPE(value)));
        Kv_DECREF(value);
        return nullptr;
    }
    return value;
}

bool isExceptionClass(KvObject *o) noexcept { return KvType_Check(o) && KvExceptionClass_Check(o); }

/// 1 when t is a subclass of BaseExceptionGroup, 0 when not, -1 on error.
int isGroupClass(KvThreadState *tstate, KvObject *t) noexcept {
    return _KvObject_IsSubclassWithThread(tstate, t, KvExc_BaseExceptionGroup);
}

/// Whether a monitoring tool listens for `event` on `code` (as last instrumented).
bool toolsListen(KvObject *code, int event) noexcept {
    // A null or non-code object counts as "nobody listens", so the monitor functions below can
    // pass on whatever the frame holds.
    return code != nullptr && KvCode_Check(code) && _KvMonitoring_CodeListens(reinterpret_cast<KvCodeObj *>(code), event);
}

/// The code unit at index `instr` of the frame's code, or null outside it.
uint16_t *unitAt(KvEvalFrame *frame, KvObject *code, int instr) noexcept {
    // The bound is in 16-bit code units, not bytes, matching the pointer arithmetic below. The
    // code itself is not tested for null, so callers rule that out first.
    auto *co = reinterpret_cast<KvCodeObj *>(code);
    if (frame == nullptr || instr < 0 || instr >= co->ob_base.ob_size) return nullptr;
    return co->co_code_adaptive + instr;
}

/// A new traceback entry for the frame, or null.
KvObject *tracebackHere(KvEvalFrame *frame) noexcept {
    if (!frame) return nullptr;
    KvObject *frameObject = _KvFrame_GetFrameObject(frame);
    if (!frameObject) return nullptr;
    return _KvTraceBack_FromFrame(nullptr, frameObject);
}

}  // namespace
}  // namespace kv

extern "C" {

// Returns 1 with the handler's target, stack depth and lasti flag, or 0 when no entry covers the
// instruction; the outputs are meaningful only after a 1. Each entry is four numbers (start,
// length, target, depth and flag combined), and entries must be sorted by start, since both the
// binary and the linear search stop on that order.
int _KvEval_FindHandler(KvObject *table, int index, int *target, int *depth, int *lasti) KV_NOEXCEPT {
    if (!table || !KvBytes_Check(table)) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(table));
    const unsigned char *end = p + KvBytes_GET_SIZE(table);
    if (p == end) return 0;
    if (end - p > kv::kBinarySearchThreshold) {
        const unsigned char *q = p;
        // An index before the first entry has no handler. Passing this test also sets up the rule
        // the halving keeps: the entry at p starts at or before index, and an entry at a moved end
        // starts after it.
        if (kv::readVarint(&q) > index) return 0;
        while (end - p > kv::kBinarySearchThreshold) {
            // The midpoint can fall inside an entry, so it is moved back to a byte with 0x80 set,
            // which only the first byte of an entry has. Only the start number is decoded to
            // choose the half.
            const unsigned char *mid = p + (end - p) / 2;
            while (!(*mid & 0x80)) --mid;  // back to the start of that entry
            const unsigned char *r = mid;
            if (index < kv::readVarint(&r)) end = mid;
            else p = mid;
        }
    }
    while (p < end) {
        int start = kv::readVarint(&p);
        // Later entries start even further on, so none of them can cover the index either.
        if (index < start) return 0;
        // A table that stops in the middle of an entry is treated as having no handler.
        if (p >= end) return 0;
        int length = kv::readVarint(&p);
        // The range is half open: start 10 and length 4 cover 10 to 13, while index 14 moves on to
        // the next entry without decoding this one's target and depth.
        if (index < start + length) {
            if (p >= end) return 0;
            *target = kv::readVarint(&p);
            if (p >= end) return 0;
            // The lowest bit is the lasti flag and the rest is the depth: 7 gives depth 3 with
            // lasti 1, and 6 gives depth 3 with lasti 0.
            int dl = kv::readVarint(&p);
            *depth = dl >> 1;
            *lasti = dl & 1;
            return 1;
        }
        while (p < end && !(*p & 0x80)) ++p;  // skip to the next entry
    }
    return 0;
}

// Returns 1 only when a bare raise has put the handled exception back as the pending one. Every
// other path returns 0 with an error set, including a successful `raise X`, so 0 does not mean
// that the raise itself failed. The references to exc and cause are consumed on all paths.
int _KvEval_DoRaise(KvThreadState *tstate, KvObject *exc, KvObject *cause) KV_NOEXCEPT {
    if (!exc) {
        Kv_XDECREF(cause);
        KvErrStackItem *item = _KvErr_GetTopmostException(tstate);
        KvObject *handled = item ? item->exc_value : nullptr;
        if (!handled || handled == Kv_None) {
            _KvErr_SetString(tstate, KvExc_RuntimeError, "No active exception to reraise");
            return 0;
        }
        // Native code may have made any object the handled one: only an exception is raised.
        if (!KvExceptionInstance_Check(handled)) {
            _KvErr_SetString(tstate, KvExc_TypeError, "exceptions must derive from BaseException");
            return 0;
        }
        // The handled-exception stack keeps its own reference, so the pending error needs a new
        // one.
        _KvErr_SetRaisedException(tstate, Kv_NewRef(handled));
        return 1;
    }
    KvObject *value = nullptr;
    if (kv::isExceptionClass(exc)) {
        value = kv::instantiate(tstate, exc);
        if (!value) goto fail;
    } else if (KvExceptionInstance_Check(exc)) {
        value = Kv_NewRef(exc);
    } else {
        _KvErr_SetString(tstate, KvExc_TypeError, "exceptions must derive from BaseException");
        goto fail;
    }
    // A class given as cause is instantiated like the raised one. None becomes a null cause, and
    // KvException_SetCause is still called for it because that call is what suppresses the
    // context. If the cause is unusable, the new exception is dropped and the error about the
    // cause is raised instead.
    if (cause) {
        KvObject *fixed;
        if (kv::isExceptionClass(cause)) {
            fixed = kv::instantiate(tstate, cause);
            if (!fixed) goto fail;
        } else if (KvExceptionInstance_Check(cause)) {
            fixed = Kv_NewRef(cause);
        } else if (cause == Kv_None) {
            fixed = nullptr;
        } else {
            _KvErr_SetString(tstate, KvExc_TypeError, "exception causes must derive from BaseException");
            goto fail;
        }
        KvException_SetCause(value, fixed);  // steals; also suppresses the context
    }
    // The success path runs on into the cleanup below: value is still owned here after this call
    // and has to be released along with exc and cause.
    _KvErr_SetObject(tstate, reinterpret_cast<KvObject *>(KV_TYPE(value)), value);
fail:
    Kv_XDECREF(value);
    Kv_DECREF(exc);
    Kv_XDECREF(cause);
    return 0;
}

int _KvEval_CheckExceptStarTypeValid(KvThreadState *tstate, KvObject *match_type) KV_NOEXCEPT {
    // The ordinary except check comes first, so the group tests below see only what it accepted.
    if (_KvEval_CheckExceptTypeValid(match_type) < 0) return -1;
    auto refuse = [&]() {
        _KvErr_SetString(tstate, KvExc_TypeError,
                         "catching ExceptionGroup with except* is not allowed. Use except instead.");
        return -1;
    };
    if (KvTuple_Check(match_type)) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(match_type); ++i) {
            // One group class anywhere refuses the whole tuple: for (ValueError, ExceptionGroup)
            // the first item gives 0 and the second gives 1. A failed subclass test returns -1 and
            // keeps its own error rather than the refusal message. An empty tuple passes.
            int r = kv::isGroupClass(tstate, KvTuple_GET_ITEM(match_type, i));
            if (r < 0) return -1;
            if (r) return refuse();
        }
        return 0;
    }
    int r = kv::isGroupClass(tstate, match_type);
    if (r < 0) return -1;
    return r ? refuse() : 0;
}

// Divides exc_value into the part this clause handles and the part left for later clauses. On 0
// both outputs are new references, with None standing for an empty part; on -1 both are null and
// an error is set.
int _KvEval_ExceptionGroupMatch(KvEvalFrame *frame, KvObject *exc_value, KvObject *match_type, KvObject **match_out,
                                KvObject **rest_out) KV_NOEXCEPT {
    *match_out = *rest_out = nullptr;
    // None means there is nothing left to match, so both parts are None.
    if (exc_value == Kv_None) {
        *match_out = Kv_NewRef(Kv_None);
        *rest_out = Kv_NewRef(Kv_None);
        return 0;
    }
    bool isGroup = KvType_IsSubtype(KV_TYPE(exc_value), reinterpret_cast<KvTypeObject *>(KvExc_BaseExceptionGroup)) != 0;
    // This tests the exception object itself, not the members of a group. A match hands over the
    // whole exception and leaves None as the rest.
    if (KvErr_GivenExceptionMatches(exc_value, match_type)) {
        if (isGroup) {
            *match_out = Kv_NewRef(exc_value);
        } else {
            // A bare exception caught by except* is handed over wrapped in a group.
            KvObject *one = KvTuple_Pack(1, exc_value);
            if (!one) return -1;
            KvObject *group = _KvExc_CreateExceptionGroup("", one);
            Kv_DECREF(one);
            if (!group) return -1;
            // A null traceback has two meanings: there was no frame, and the group simply goes
            // without one, or building it failed. The KvErr_Occurred test below tells them apart.
            if (KvObject *tb = kv::tracebackHere(frame)) {
                int rc = KvException_SetTraceback(group, tb);
                Kv_DECREF(tb);
                if (rc < 0) {
                    Kv_DECREF(group);
                    return -1;
                }
            } else if (KvErr_Occurred()) {
                Kv_DECREF(group);
                return -1;
            }
            *match_out = group;
        }
        *rest_out = Kv_NewRef(Kv_None);
        return 0;
    }
    // A bare exception cannot be divided, so without a match it goes on whole to the next clause.
    if (!isGroup) {
        *match_out = Kv_NewRef(Kv_None);
        *rest_out = Kv_NewRef(exc_value);
        return 0;
    }
    // A group that does not match as a whole is divided by its members: one holding a ValueError
    // and a TypeError, matched against ValueError, yields a group for each. A subclass can
    // override split, so the shape of the result is checked before its items are read.
    KvObject *pair = KvObject_CallMethod(exc_value, "split", "(O)", match_type);
    if (!pair) return -1;
    if (!KvTuple_CheckExact(pair)) {
        KvErr_Format(KvExc_TypeError, "%.200s.split must return a tuple, not %.200s", KV_TYPE(exc_value)->tp_name,
                     KV_TYPE(pair)->tp_name);
        Kv_DECREF(pair);
        return -1;
    }
    if (KvTuple_GET_SIZE(pair) != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s.split must return a 2-tuple, got tuple of size %zd",
                     KV_TYPE(exc_value)->tp_name, KvTuple_GET_SIZE(pair));
        Kv_DECREF(pair);
        return -1;
    }
    *match_out = Kv_NewRef(KvTuple_GET_ITEM(pair, 0));
    *rest_out = Kv_NewRef(KvTuple_GET_ITEM(pair, 1));
    Kv_DECREF(pair);
    return 0;
}

void _KvEval_FormatExcCheckArg(KvThreadState *tstate, KvObject *exc_type, const char *format,
                               KvObject *name) KV_NOEXCEPT {
    // A missing name or one that cannot be encoded ends the function early; in the second case the
    // encoding error is what stays pending.
    if (!name) return;
    const char *text = KvUnicode_AsUTF8(name);
    if (!text) return;
    _KvErr_Format(tstate, exc_type, format, text);
    // Only the exact NameError type gets its name attribute filled in; an UnboundLocalError leaves
    // here with just the message.
    if (exc_type != KvExc_NameError) return;
    // The exception is taken out of the error state while its attribute is set, so clearing a
    // failure of that extra step cannot lose the NameError itself. It is put back at the end.
    KvObject *exc = _KvErr_GetRaisedException(tstate);
    if (exc && KvErr_GivenExceptionMatches(exc, KvExc_NameError)) {
        KvObject *current = KvObject_GetAttrString(exc, "name");
        if (!current) {
            KvErr_Clear();
        } else {
            // A name that is already set is kept.
            if (current == Kv_None && KvObject_SetAttrString(exc, "name", name) < 0) KvErr_Clear();
            Kv_DECREF(current);
        }
    }
    _KvErr_SetRaisedException(tstate, exc);
}

void _KvEval_FormatExcUnbound(KvThreadState *tstate, KvObject *code, int slot) KV_NOEXCEPT {
    // An error that is already pending explains the failure better and is not replaced.
    if (KvErr_Occurred()) return;
    auto *co = reinterpret_cast<KvCodeObj *>(code);
    if (!co->co_localsplusnames || slot < 0 || slot >= KvTuple_GET_SIZE(co->co_localsplusnames)) return;
    KvObject *name = KvTuple_GET_ITEM(co->co_localsplusnames, slot);
    // Free variables occupy the last slots: with 5 slots of which 2 are free, slots 0 to 2 are
    // reported as local and slots 3 and 4 as free.
    if (slot < co->co_slotcount - co->co_freecount) {
        _KvEval_FormatExcCheckArg(tstate, KvExc_UnboundLocalError,
                                  "cannot access local variable '%s' where it is not associated with a value", name);
    } else {
        _KvEval_FormatExcCheckArg(tstate, KvExc_NameError,
                                  "cannot access free variable '%s' where it is not associated with a value in "
                                  "enclosing scope",
                                  name);
    }
}

int _Kv_Check_ArgsIterable(KvThreadState *tstate, KvObject *func, KvObject *args) KV_NOEXCEPT {
    (void)func;
    KvTypeObject *tp = KV_TYPE(args);
    // Either tp_iter or the older sq_item protocol makes a value iterable. Dict subclasses are
    // kept out of the second test because sq_item on a mapping does not mean access by position.
    if (tp->tp_iter || (!KvDict_Check(args) && tp->tp_as_seq && tp->tp_as_seq->sq_item)) return 0;
    _KvErr_Format(tstate, KvExc_TypeError, "Value after * must be an iterable, not %.200s", tp->tp_name);
    return -1;
}

void _KvEval_FormatKwargsError(KvThreadState *tstate, KvObject *func, KvObject *kwargs,
                               KvObject *duplicate_key) KV_NOEXCEPT {
    if (duplicate_key) {
        KvObject *description = func ? _KvObject_FunctionStr(func) : nullptr;
        // Failing to describe the function must not hide the real error, so that failure is
        // cleared and %V falls back to the plain word "function".
        if (!description) KvErr_Clear();
        _KvErr_Format(tstate, KvExc_TypeError, "%V got multiple values for keyword argument '%S'", description,
                      "function", duplicate_key);
        Kv_XDECREF(description);
        return;
    }
    // Only an AttributeError can mean that the value is no mapping; anything else was raised while
    // reading it and stays as it is.
    if (!KvErr_ExceptionMatches(KvExc_AttributeError)) return;
    KvObject *attributeError = _KvErr_GetRaisedException(tstate);
    KvObject *keys = nullptr;
    // The lookup decides what the AttributeError meant. Without a keys attribute the value is no
    // mapping and gets the TypeError; with one, the error came from elsewhere and is restored
    // unchanged. The original is taken out beforehand so that the lookup runs with no error
    // pending.
    int has = KvObject_GetOptionalAttrString(kwargs, "keys", &keys);
    Kv_XDECREF(keys);
    if (has == 0) {
        Kv_DECREF(attributeError);
        _KvErr_Format(tstate, KvExc_TypeError, "Value after ** must be a mapping, not %T", kwargs);
        return;
    }
    if (has < 0) {
        // The probe raised: that error stands, with the original one as its context.
        _KvErr_ChainContextOnThread(tstate, attributeError);
        return;
    }
    _KvErr_SetRaisedException(tstate, attributeError);
}

// Expects the exception to be pending. Returns 0 with it pending again, or the callback's failure
// code with the callback's exception in its place. Nothing is fired when the code opts out, the
// instruction is out of range or no exception is pending.
int _KvEval_FireExceptionEvent(KvThreadState *tstate, KvEvalFrame *frame, KvObject *code, int instr,
                               int event) KV_NOEXCEPT {
    auto *co = reinterpret_cast<KvCodeObj *>(code);
    if (co == nullptr || (co->co_flags & kv::kCodeNoExceptionEvents)) return 0;
    uint16_t *unit = kv::unitAt(frame, code, instr);
    if (unit == nullptr) return 0;
    // The callbacks see the exception while none is pending; it is pending again after
    // them, unless a callback failed: its exception takes the place.
    KvObject *exc = _KvErr_GetRaisedException(tstate);
    if (exc == nullptr) return 0;
    int rc = _Kv_call_instrumentation_arg(tstate, event, frame, unit, exc);
    if (rc == 0) _KvErr_SetRaisedException(tstate, exc);
    else Kv_DECREF(exc);
    return rc;
}

// The listener test comes first, so without a tool the pending exception is never taken out and
// put back. The reraise, throw and unwind variants below follow the same pattern, each with its
// own event.
int _KvEval_MonitorRaise(KvThreadState *tstate, KvEvalFrame *frame, KvObject *code, int instr) KV_NOEXCEPT {
    if (!kv::toolsListen(code, KV_MONITOR_RAISE)) return 0;
    return _KvEval_FireExceptionEvent(tstate, frame, code, instr, KV_MONITOR_RAISE);
}

int _KvEval_MonitorReraise(KvThreadState *tstate, KvEvalFrame *frame, KvObject *code, int instr) KV_NOEXCEPT {
    if (!kv::toolsListen(code, KV_MONITOR_RERAISE)) return 0;
    return _KvEval_FireExceptionEvent(tstate, frame, code, instr, KV_MONITOR_RERAISE);
}

int _KvEval_MonitorThrow(KvThreadState *tstate, KvEvalFrame *frame, KvObject *code, int instr) KV_NOEXCEPT {
    if (!kv::toolsListen(code, KV_MONITOR_KV_THROW)) return 0;
    return _KvEval_FireExceptionEvent(tstate, frame, code, instr, KV_MONITOR_KV_THROW);
}

int _KvEval_MonitorUnwind(KvThreadState *tstate, KvEvalFrame *frame, KvObject *code, int instr) KV_NOEXCEPT {
    if (!kv::toolsListen(code, KV_MONITOR_KV_UNWIND)) return 0;
    return _KvEval_FireExceptionEvent(tstate, frame, code, instr, KV_MONITOR_KV_UNWIND);
}

int _KvEval_MonitorHandled(KvThreadState *tstate, KvEvalFrame *frame, KvObject *code, int instr,
                           KvObject *exc) KV_NOEXCEPT {
    if (!kv::toolsListen(code, KV_MONITOR_EXCEPTION_HANDLED)) return 0;
    uint16_t *unit = kv::unitAt(frame, code, instr);
    if (unit == nullptr) return 0;
    // The exception arrives as an argument here instead of being pending, so the error state is
    // neither emptied nor restored around the callbacks.
    return _Kv_call_instrumentation_arg(tstate, KV_MONITOR_EXCEPTION_HANDLED, frame, unit, exc);
}

int _KvEval_MonitorStopIteration(KvThreadState *tstate, KvEvalFrame *frame, KvObject *code, int instr,
                                 KvObject *value) KV_NOEXCEPT {
    if (!kv::toolsListen(code, KV_MONITOR_STOP_ITERATION)) return 0;
    KvObject *stop = KvObject_CallOneArg(KvExc_StopIteration, value);
    if (!stop) return -1;
    // The StopIteration exists only for the tools: it is made pending because the event function
    // reads it from there, and is cleared again afterwards so that the loop carries on without an
    // error. If a callback fails, its own exception stays pending and -1 is returned.
    _KvErr_SetRaisedException(tstate, stop);
    if (_KvEval_FireExceptionEvent(tstate, frame, code, instr, KV_MONITOR_STOP_ITERATION) < 0) return -1;
    KvErr_Clear();
    return 0;
}

int _KvEval_NoToolsForUnwind(KvThreadState *tstate, KvObject *code) KV_NOEXCEPT {
    (void)tstate;
    // Also true for a null or non-code object, since toolsListen reports no listener for those.
    return !kv::toolsListen(code, KV_MONITOR_KV_UNWIND);
}

}  // extern "C"

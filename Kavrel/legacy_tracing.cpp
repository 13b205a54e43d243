// Kavrel/legacy_tracing.cpp: the thread's trace and profile functions over execution
// monitoring. The profiler and the tracer are monitoring tools 6 and 7; their callbacks are
// handler objects that turn a monitoring event into a call of the thread's native trace or
// profile function with the classic event code. A tool's events are on for the whole
// interpreter while at least one of its threads has such a function, and off once the last
// one is removed, so that code nobody traces goes back to its plain opcodes.
// Invariant: interp->tracing_threads (profiling_threads) counts the interpreter's threads
// whose c_tracefunc (c_profilefunc) is set.

#include "internal/legacy_tracing.h"

#include <iterator>

#include "Kavrel.h"
#include "internal/code.h"
#include "internal/eval_names.h"
#include "internal/frame.h"
#include "internal/frameobject.h"
#include "internal/monitoring_engine.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

constexpr int kProfiler = kKvMonitoringProfilerTool;
constexpr int kTracer = kKvMonitoringTracerTool;

constexpr uint32_t bit(int event) { return 1u << event; }
constexpr uint32_t kProfilerEvents =
    bit(KV_MONITORING_EVENT_KV_START) | bit(KV_MONITORING_EVENT_KV_RESUME) | bit(KV_MONITORING_EVENT_KV_RETURN) |
    bit(KV_MONITORING_EVENT_KV_YIELD) | bit(KV_MONITORING_EVENT_CALL) | bit(KV_MONITORING_EVENT_KV_UNWIND) |
    bit(KV_MONITORING_EVENT_KV_THROW);
constexpr uint32_t kTracerEvents =
    bit(KV_MONITORING_EVENT_KV_START) | bit(KV_MONITORING_EVENT_KV_RESUME) | bit(KV_MONITORING_EVENT_KV_RETURN) |
    bit(KV_MONITORING_EVENT_KV_YIELD) | bit(KV_MONITORING_EVENT_LINE) | bit(KV_MONITORING_EVENT_JUMP) |
    bit(KV_MONITORING_EVENT_STOP_ITERATION) | bit(KV_MONITORING_EVENT_RAISE) | bit(KV_MONITORING_EVENT_KV_UNWIND) |
    bit(KV_MONITORING_EVENT_KV_THROW);
static_assert(kProfilerEvents == 0x601F && kTracerEvents == 0x6CAF);
constexpr uint32_t kInstructionEvent = bit(KV_MONITORING_EVENT_INSTRUCTION);

struct LegacyHandler {
    KvObject ob_base;
    KvVectorcallFn vectorcall;
    int what;
};

LegacyHandler *asHandler(KvObject *o) { return reinterpret_cast<LegacyHandler *>(o); }
KvObject *asObj(KvFrameObj *f) { return reinterpret_cast<KvObject *>(f); }

constexpr const char *kMissingProfileFrame = "Missing frame when calling profile function.";
constexpr const char *kMissingTraceFrame = "Missing frame when calling trace function.";

/// The frame object of the innermost complete frame (borrowed), or null with SystemError.
KvFrameObj *currentFrameObject(const char *missing) {
    KvEvalFrame *f = _KvEval_CurrentCompleteFrame();
    KvObject *fo = f != nullptr ? _KvFrame_EnsureFrameObject(f) : nullptr;
    if (fo == nullptr) {
        KvErr_Clear();
        KvErr_SetString(KvExc_SystemError, missing);
    }
    return reinterpret_cast<KvFrameObj *>(fo);
}

/// Adds or removes INSTRUCTION in the tracer's local events of the code; nothing is written
/// when the event is already as wanted. 0, or -1 with the error.
int setOpcodeEvents(KvCodeObj *co, bool on) {
    uint32_t events = _KvMonitoring_GetCodeEvents(co, kTracer);
    if (((events & kInstructionEvent) != 0) == on) return 0;
    if (co->co_monitoring_data == nullptr) return on ? _KvMonitoring_SetCodeEvents(co, kTracer, kInstructionEvent) : 0;
    return _KvMonitoring_SetCodeEvents(co, kTracer, on ? events | kInstructionEvent : events & ~kInstructionEvent);
}

KvCodeObj *codeOfFrame(KvFrameObj *f) { return kvFrameCode(f->frame_ptr); }

// ---- calling the profile function (tool 6) ----

KvObject *callProfile(LegacyHandler *self, KvObject *value) {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->c_profilefunc == nullptr) Kv_RETURN_NONE;
    KvFrameObj *frame = currentFrameObject(kMissingProfileFrame);
    if (frame == nullptr) return nullptr;
    auto fn = reinterpret_cast<Kv_tracefunc>(tstate->c_profilefunc);
    // The profile function may remove itself (and so its argument) while it runs.
    Ref keepFrame = Ref::borrow(asObj(frame));
    Ref keepArg{Kv_XNewRef(tstate->c_profileobj)};
    if (fn(keepArg.get(), asObj(frame), self->what, value) != 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *profileNoValue(KvObject *self, KvObject *const *, size_t, KvObject *) {
    return callProfile(asHandler(self), Kv_None);
}

KvObject *profileReturn(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *) {
    return callProfile(asHandler(self), KvVectorcall_NARGS(nargsf) > 2 ? args[2] : Kv_None);
}

KvObject *profileUnwind(KvObject *self, KvObject *const *, size_t, KvObject *) {
    return callProfile(asHandler(self), nullptr);
}

/// CALL, C_RETURN and C_RAISE: only built-in callables are reported (a Kavrel function
/// reports its own start); a method descriptor is reported bound to its object.
KvObject *profileCCall(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *) {
    if (KvVectorcall_NARGS(nargsf) < 4) Kv_RETURN_NONE;
    KvObject *callable = args[2];
    KvObject *arg0 = args[3];
    if (KvCFunction_Check(callable)) return callProfile(asHandler(self), callable);
    if (KV_TYPE(callable) == &KvMethodDescr_Type && arg0 != &_KvInstrumentation_MISSING) {
        Ref bound{KV_TYPE(callable)->tp_descr_get(callable, arg0, reinterpret_cast<KvObject *>(KV_TYPE(arg0)))};
        if (!bound) return nullptr;
        return callProfile(asHandler(self), bound.get());
    }
    Kv_RETURN_NONE;
}

// ---- calling the trace function (tool 7) ----

/// The call itself, for a frame already found; the line override is reset afterwards.
KvObject *callTraceOn(KvThreadState *tstate, KvFrameObj *frame, int what, KvObject *value) {
    if (frame->f_trace_opcodes && setOpcodeEvents(codeOfFrame(frame), true) < 0) return nullptr;
    auto fn = reinterpret_cast<Kv_tracefunc>(tstate->c_tracefunc);
    Ref keepFrame = Ref::borrow(asObj(frame));
    Ref keepArg{Kv_XNewRef(tstate->c_traceobj)};
    int err = fn(keepArg.get(), asObj(frame), what, value);
    frame->f_lineno = 0;
    if (err != 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *callTrace(LegacyHandler *self, KvObject *value) {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->c_tracefunc == nullptr) Kv_RETURN_NONE;
    KvFrameObj *frame = currentFrameObject(kMissingTraceFrame);
    if (frame == nullptr) return nullptr;
    return callTraceOn(tstate, frame, self->what, value);
}

KvObject *traceNoValue(KvObject *self, KvObject *const *, size_t, KvObject *) {
    return callTrace(asHandler(self), Kv_None);
}

KvObject *traceReturn(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *) {
    return callTrace(asHandler(self), KvVectorcall_NARGS(nargsf) > 2 ? args[2] : Kv_None);
}

KvObject *traceUnwind(KvObject *self, KvObject *const *, size_t, KvObject *) {
    return callTrace(asHandler(self), nullptr);
}

KvObject *traceException(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *) {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->c_tracefunc == nullptr || KvVectorcall_NARGS(nargsf) < 3) Kv_RETURN_NONE;
    KvObject *exc = args[2];
    Ref tb{KvExceptionInstance_Check(exc) ? KvException_GetTraceback(exc) : nullptr};
    Ref triple{KvTuple_Pack(3, reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc, tb ? tb.get() : Kv_None)};
    if (!triple) return nullptr;
    return callTrace(asHandler(self), triple.get());
}

/// A line number argument as an int: -1 with OverflowError when it does not fit.
int lineArgument(KvObject *o) {
    int overflow = 0;
    Kv_long v = KvLong_AsLongAndOverflow(o, &overflow);
    if (overflow || v > INT32_MAX || v < INT32_MIN) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return -1;
    }
    return static_cast<int>(v);
}

/// A line event as the line tool reports it, with the frame's line shown during the call.
KvObject *traceLineOn(KvThreadState *tstate, KvFrameObj *frame, int what, int line) {
    if (!frame->f_trace_lines || line < 0) Kv_RETURN_NONE;
    frame->f_lineno = line;
    return callTraceOn(tstate, frame, what, Kv_None);
}

KvObject *traceLine(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *) {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->c_tracefunc == nullptr || KvVectorcall_NARGS(nargsf) < 2) Kv_RETURN_NONE;
    int line = lineArgument(args[1]);
    if (line == -1 && KvErr_Occurred()) return nullptr;
    KvFrameObj *frame = currentFrameObject(kMissingTraceFrame);
    if (frame == nullptr) return nullptr;
    return traceLineOn(tstate, frame, asHandler(self)->what, line);
}

/// JUMP: a backward jump that stays on one line is the only way a loop written on one line
/// reports its next round; every other jump is left to the LINE event at its target, and
/// is switched off at its instruction.
KvObject *traceJump(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *) {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->c_tracefunc == nullptr || KvVectorcall_NARGS(nargsf) < 3) Kv_RETURN_NONE;
    int from = lineArgument(args[1]);
    if (from == -1 && KvErr_Occurred()) return nullptr;
    int to = lineArgument(args[2]);
    if (to == -1 && KvErr_Occurred()) return nullptr;
    from /= 2;
    to /= 2;
    if (from < to || !KvCode_Check(args[0])) return Kv_NewRef(&_KvInstrumentation_DISABLE);
    auto *co = reinterpret_cast<KvCodeObj *>(args[0]);
    auto *data = static_cast<KvCodeMonitoringData *>(co->co_monitoring_data);
    if (data == nullptr || data->lines == nullptr) return Kv_NewRef(&_KvInstrumentation_DISABLE);
    int fromLine = _KvMonitoring_LineOf(co, data->lines, from);
    int toLine = _KvMonitoring_LineOf(co, data->lines, to);
    if (fromLine != toLine) return Kv_NewRef(&_KvInstrumentation_DISABLE);
    auto *frame = reinterpret_cast<KvFrameObj *>(KvEval_GetFrame());
    if (frame == nullptr) {
        KvErr_SetString(KvExc_SystemError, kMissingTraceFrame);
        return nullptr;
    }
    return traceLineOn(tstate, frame, asHandler(self)->what, toLine);
}

KvObject *traceInstruction(KvObject *self, KvObject *const *, size_t, KvObject *) {
    KvFrameObj *frame = currentFrameObject(kMissingTraceFrame);
    if (frame == nullptr) return nullptr;
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->c_tracefunc != nullptr && frame->f_trace_opcodes) {
        return callTraceOn(tstate, frame, asHandler(self)->what, Kv_None);
    }
    // Nobody traces this frame's opcodes any more: stop paying for the events.
    if (setOpcodeEvents(codeOfFrame(frame), false) < 0) return nullptr;
    Kv_RETURN_NONE;
}

void handlerDealloc(KvObject *self) { KvObject_Free(self); }

// ---- registration and installation ----

struct Registration {
    KvVectorcallFn fn;
    int what;
    int event;
    int event2;
};

const Registration kProfilerHandlers[] = {
    {profileNoValue, KvTrace_CALL, KV_MONITORING_EVENT_KV_START, KV_MONITORING_EVENT_KV_RESUME},
    {profileNoValue, KvTrace_CALL, KV_MONITORING_EVENT_KV_THROW, -1},
    {profileReturn, KvTrace_RETURN, KV_MONITORING_EVENT_KV_RETURN, KV_MONITORING_EVENT_KV_YIELD},
    {profileUnwind, KvTrace_RETURN, KV_MONITORING_EVENT_KV_UNWIND, -1},
    {profileCCall, KvTrace_C_CALL, KV_MONITORING_EVENT_CALL, -1},
    {profileCCall, KvTrace_C_RETURN, KV_MONITORING_EVENT_C_RETURN, -1},
    {profileCCall, KvTrace_C_EXCEPTION, KV_MONITORING_EVENT_C_RAISE, -1},
};

const Registration kTracerHandlers[] = {
    {traceNoValue, KvTrace_CALL, KV_MONITORING_EVENT_KV_START, KV_MONITORING_EVENT_KV_RESUME},
    {traceNoValue, KvTrace_CALL, KV_MONITORING_EVENT_KV_THROW, -1},
    {traceReturn, KvTrace_RETURN, KV_MONITORING_EVENT_KV_RETURN, -1},
    {traceReturn, KvTrace_RETURN, KV_MONITORING_EVENT_KV_YIELD, -1},
    {traceException, KvTrace_EXCEPTION, KV_MONITORING_EVENT_RAISE, KV_MONITORING_EVENT_STOP_ITERATION},
    {traceLine, KvTrace_LINE, KV_MONITORING_EVENT_LINE, -1},
    {traceUnwind, KvTrace_RETURN, KV_MONITORING_EVENT_KV_UNWIND, -1},
    {traceJump, KvTrace_LINE, KV_MONITORING_EVENT_JUMP, -1},
    {traceInstruction, KvTrace_OPCODE, KV_MONITORING_EVENT_INSTRUCTION, -1},
};

/// Registers the tool's handlers the first time a function is installed for it; a failure
/// leaves the interpreter unmarked, so the next installation tries again.
int ensureRegistered(KvInterpreterState *interp, bool trace) {
    uint8_t &done = trace ? interp->legacy_tracer_registered : interp->legacy_profiler_registered;
    if (done) return 0;
    int tool = trace ? kTracer : kProfiler;
    const Registration *rows = trace ? kTracerHandlers : kProfilerHandlers;
    size_t count = trace ? std::size(kTracerHandlers) : std::size(kProfilerHandlers);
    for (size_t i = 0; i < count; ++i)
        if (_KvLegacy_RegisterHandler(tool, rows[i].fn, rows[i].what, rows[i].event, rows[i].event2) < 0) return -1;
    done = 1;
    return 0;
}

struct Slots {
    void *&fn;
    KvObject *&arg;
};

Slots slotsOf(KvThreadState *t, bool trace) {
    if (trace) return {t->c_tracefunc, t->c_traceobj};
    return {t->c_profilefunc, t->c_profileobj};
}

/// Replaces one thread's function and argument, keeping the count; the old argument is
/// handed back for the caller to release.
KvObject *swapFunction(KvThreadState *t, Kv_tracefunc func, KvObject *arg, bool trace) {
    Slots s = slotsOf(t, trace);
    int64_t &count = trace ? t->interp->tracing_threads : t->interp->profiling_threads;
    bool had = s.fn != nullptr;
    KvObject *old = s.arg;
    s.fn = reinterpret_cast<void *>(func);
    s.arg = Kv_XNewRef(arg);
    if (!had && func != nullptr) ++count;
    else if (had && func == nullptr) --count;
    return old;
}

/// Opcode tracing asked for by the thread's current frame object before its trace
/// function came.
int opcodeEventsForThread(KvThreadState *t) {
    KvEvalFrame *f = t->current_frame;
    if (f == nullptr || f->frame_object == nullptr) return 0;
    auto *fo = reinterpret_cast<KvFrameObj *>(f->frame_object);
    if (!fo->f_trace_opcodes) return 0;
    return setOpcodeEvents(kvFrameCode(f), true);
}

int setToolEvents(KvInterpreterState *interp, bool trace) {
    int64_t count = trace ? interp->tracing_threads : interp->profiling_threads;
    uint32_t events = count != 0 ? (trace ? kTracerEvents : kProfilerEvents) : 0;
    return _KvMonitoring_SetGlobalEvents(trace ? kTracer : kProfiler, events);
}

int installOne(KvThreadState *tstate, Kv_tracefunc func, KvObject *arg, bool trace) {
    if (KvSys_Audit(trace ? "sys.settrace" : "sys.setprofile", nullptr) < 0) return -1;
    KvInterpreterState *interp = tstate->interp;
    if (ensureRegistered(interp, trace) < 0) return -1;
    KvObject *old = swapFunction(tstate, func, arg, trace);
    int rc = setToolEvents(interp, trace);
    if (rc == 0 && trace && interp->tracing_threads != 0) rc = opcodeEventsForThread(tstate);
    Kv_XDECREF(old);
    return rc;
}

int installAll(KvInterpreterState *interp, Kv_tracefunc func, KvObject *arg, bool trace) {
    if (KvSys_Audit(trace ? "sys.settrace" : "sys.setprofile", nullptr) < 0) return -1;
    if (ensureRegistered(interp, trace) < 0) return -1;
    // The old arguments are released only after the thread list is unlocked: their
    // finalisers may run Kavrel code.
    interp->runtime->interpreters_mutex.lock();
    size_t threads = 0;
    for (KvThreadState *t = interp->threads_head; t != nullptr; t = t->next) ++threads;
    auto **olds = static_cast<KvObject **>(KvMem_RawMalloc((threads + 1) * sizeof(KvObject *)));
    if (olds == nullptr) {
        interp->runtime->interpreters_mutex.unlock();
        KvErr_NoMemory();
        return -1;
    }
    size_t n = 0;
    for (KvThreadState *t = interp->threads_head; t != nullptr; t = t->next) olds[n++] = swapFunction(t, func, arg, trace);
    int rc = 0;
    if (trace && interp->tracing_threads != 0)
        for (KvThreadState *t = interp->threads_head; t != nullptr && rc == 0; t = t->next) rc = opcodeEventsForThread(t);
    interp->runtime->interpreters_mutex.unlock();
    if (rc == 0) rc = setToolEvents(interp, trace);
    for (size_t i = 0; i < n; ++i) Kv_XDECREF(olds[i]);
    KvMem_RawFree(olds);
    return rc;
}

void reportUnraisable(const char *where) {
    KvErr_FormatUnraisable("Exception ignored in %s", where);
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KvTypeObject _KvLegacyEventHandler_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "sys.legacy_event_handler",
    .tp_basicsize = sizeof(LegacyHandler),
    .tp_dealloc = handlerDealloc,
    .tp_vectorcall_off = offsetof(LegacyHandler, vectorcall),
    .tp_call = KvVectorcall_Call,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_VECTORCALL | Kv_TPFLAGS_DISALLOW_INSTANTIATION,
};

int _KvLegacy_RegisterHandler(int tool, KvVectorcallFn handler, int what, int event, int event2) KV_NOEXCEPT {
    if (!(_KvLegacyEventHandler_Type.tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(&_KvLegacyEventHandler_Type) < 0)
        return -1;
    auto *h = KvObject_New(LegacyHandler, &_KvLegacyEventHandler_Type);
    if (h == nullptr) return -1;
    h->vectorcall = handler;
    h->what = what;
    auto *obj = reinterpret_cast<KvObject *>(h);
    Kv_XDECREF(_KvMonitoring_SetToolCallback(tool, event, obj));
    if (event2 >= 0) Kv_XDECREF(_KvMonitoring_SetToolCallback(tool, event2, obj));
    Kv_DECREF(obj);
    return 0;
}

int _KvEval_SetOpcodeTrace(KvFrameObj *frame, int enable) KV_NOEXCEPT {
    return setOpcodeEvents(codeOfFrame(frame), enable != 0);
}

void _KvLegacy_ForgetThread(KvThreadState *tstate) KV_NOEXCEPT {
    bool profiled = tstate->c_profilefunc != nullptr;
    bool traced = tstate->c_tracefunc != nullptr;
    tstate->c_profilefunc = nullptr;
    tstate->c_tracefunc = nullptr;
    KvInterpreterState *interp = tstate->interp;
    if (interp == nullptr) return;
    if (profiled) --interp->profiling_threads;
    if (traced) --interp->tracing_threads;
    // Only a thread that ends in a live interpreter switches the tools off itself (it holds
    // the lock, and the code it would re-instrument is all still there); otherwise the next
    // installation does.
    if (tstate != _KvThreadState_GET() || interp->finalizing || interp->runtime == nullptr ||
        interp->runtime->finalizing.load() != nullptr)
        return;
    if ((!profiled || interp->profiling_threads != 0) && (!traced || interp->tracing_threads != 0)) return;
    KvObject *pending = KvErr_GetRaisedException();
    if (profiled && interp->profiling_threads == 0 && setToolEvents(interp, false) < 0)
        KvErr_FormatUnraisable("Exception ignored while removing the profile function of an ending thread");
    if (traced && interp->tracing_threads == 0 && setToolEvents(interp, true) < 0)
        KvErr_FormatUnraisable("Exception ignored while removing the trace function of an ending thread");
    KvErr_SetRaisedException(pending);
}

int _KvEval_SetProfile(KvThreadState *tstate, Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    return installOne(tstate, func, arg, false);
}

int _KvEval_InstallTraceFunc(KvThreadState *tstate, Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    return installOne(tstate, func, arg, true);
}

int _KvEval_InstallProfilerAllThreads(KvInterpreterState *interp, Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    return installAll(interp, func, arg, false);
}

int _KvEval_InstallTracerAllThreads(KvInterpreterState *interp, Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    return installAll(interp, func, arg, true);
}

void KvEval_SetProfile(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    if (_KvEval_SetProfile(_KvThreadState_GET(), func, arg) < 0) reportUnraisable("KvEval_SetProfile");
}

void KvEval_SetTrace(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    if (_KvEval_InstallTraceFunc(_KvThreadState_GET(), func, arg) < 0) reportUnraisable("KvEval_SetTrace");
}

void KvEval_SetProfileAllThreads(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    if (_KvEval_InstallProfilerAllThreads(_KvInterpreterState_GET(), func, arg) < 0)
        reportUnraisable("KvEval_SetProfileAllThreads");
}

void KvEval_SetTraceAllThreads(Kv_tracefunc func, KvObject *arg) KV_NOEXCEPT {
    if (_KvEval_InstallTracerAllThreads(_KvInterpreterState_GET(), func, arg) < 0)
        reportUnraisable("KvEval_SetTraceAllThreads");
}

}  // extern "C"

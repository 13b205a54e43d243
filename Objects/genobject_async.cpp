// Objects/genobject_async.cpp: asynchronous generators — a generator record whose every
// step is requested through an awaitable ("async_generator_asend" for __anext__/asend,
// "async_generator_athrow" for athrow/aclose) — and the wrapper that marks a value the
// body yielded, so an awaitable can tell it from a value passed out by an inner await.
// Invariant: gen_running_async is 1 exactly while one awaitable of the generator is
// between its first drive and its end; a second awaitable is refused at its first drive.

#include "internal/typing.h"
#include "internal/gen.h"

#include "Kavrel.h"
#include "internal/descr.h"
#include "internal/errors.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/state.h"
#include "structmember.h"

#include <cstddef>

namespace kv {
namespace {

// Drives an async generator's body one step at a time through awaitables that callers send into,
// throw into or close. The generator methods run the thread's hooks, then allocate an awaitable in
// the init state; its first drive claims gen_running_async, and later drives forward to the gen::
// functions until the step ends. What the body gives back is sorted by type: a Wrapped object ends
// the step, and anything else is passed up unchanged to whoever drives the awaitable. A done
// awaitable refuses further sends and throws.
enum StepState : uint8_t { kStepInit = 0, kStepRunning = 1, kStepDone = 2 };

// Every `async for` step makes one asend awaitable and one wrapped value; both are recycled
// through the interpreter's free lists instead of going back to the allocator.
constexpr int64_t kRecycledMax = 80;

// The lists hang off the interpreter state, so a dead object is parked with the interpreter that
// is current when it dies.
KvFreeLists *freeLists() { return &_KvInterpreterState_GET()->freelists; }

/// A recycled object of the list (count 1, reported to a reference tracer) or null. Its
/// finalised mark is cleared: the finaliser must run again for the object's new life.
KvObject *takeRecycled(KvFreeList *fl) {
    KvObject *op = _KvFreeList_Take(fl);
    if (op != nullptr) gcLink(op)->gc_prev = 0;
    return op;
}

/// Keeps a dead, untracked object for reuse, or frees it when the list is full.
void recycle(KvFreeList *fl, KvObject *op) {
    // The push is refused once kRecycledMax objects are kept: with 80 parked asend awaitables, the
    // next dead one goes to KvObject_GC_Del. The caller must have released the owned fields
    // already, because nothing here clears them.
    if (!freeListPush(fl, op, kRecycledMax)) KvObject_GC_Del(op);
}

// Awaitable of one __anext__() or asend(v) step. It owns the generator, so a pending step keeps
// the generator alive, and value stays held until dealloc even after it has been sent.
struct ASend {
    KvObject ob_base;
    KvGenObj *gen;     // owned
    KvObject *value;   // owned or null: sent on the first step
    // A StepState. If it is still kStepInit when the object dies, the awaitable was dropped
    // without being driven, and the finaliser warns.
    uint8_t state;
};

// Awaitable of one athrow() or aclose() step. A null type is the mode switch: the code below tells
// aclose from athrow by testing it, so an athrow must keep its type until dealloc.
struct AThrow {
    KvObject ob_base;
    KvGenObj *gen;     // owned
    KvObject *type;    // owned, null for aclose()
    KvObject *tb;      // owned or null
    KvObject *value;   // owned or null
    uint8_t state;
};

struct Wrapped {
    KvObject ob_base;
    KvObject *value;  // owned
};

KvGenObj *asGen(KvObject *op) { return reinterpret_cast<KvGenObj *>(op); }
KvObject *asObj(void *op) { return static_cast<KvObject *>(op); }
bool isWrapped(KvObject *o) { return KV_IS_TYPE(o, &_KvAsyncGenWrappedItem_Type); }

/// Consults the thread's hooks once per generator; 0, or -1 when the first-iteration
/// hook raised.
int runHooks(KvGenObj *gen) {
    if (gen->gen_hooks_done) return 0;
    // Set before the hook is called, so a hook that itself calls asend() or the like does not run
    // the hooks again, and a hook that raised is not retried on the next call.
    gen->gen_hooks_done = 1;
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate->async_gen_finalizer != nullptr) {
        // The field may already hold something else, so its old content is released as the
        // finaliser goes in.
        Kv_XSETREF(gen->gen_origin_or_finalizer, Kv_NEWREF(tstate->async_gen_finalizer));
    }
    KvObject *firstiter = tstate->async_gen_firstiter;
    if (firstiter != nullptr) {
        // The hook may replace the thread's first-iteration hook while it runs; the extra
        // reference keeps this callable alive until the call returns.
        Kv_INCREF(firstiter);
        KvObject *r = KvObject_CallOneArg(firstiter, asObj(gen));
        Kv_DECREF(firstiter);
        if (r == nullptr) return -1;
        Kv_DECREF(r);
    }
    return 0;
}

/// Marks the generator closed when a step ended with the exceptions that finish it.
void noteEnd(KvGenObj *gen) {
    // A null result without an exception means the body ran to its end, so StopAsyncIteration is
    // supplied here and callers can rely on an error being set.
    if (!KvErr_Occurred()) KvErr_SetNone(KvExc_StopAsyncIteration);
    // Another exception, say a ValueError from the body, goes on without setting gen_closed. The
    // flag makes a later athrow() or aclose() awaitable stop at its first send instead of throwing
    // into the body.
    if (KvErr_ExceptionMatches(KvExc_StopAsyncIteration) || KvErr_ExceptionMatches(KvExc_GeneratorExit)) {
        gen->gen_closed = 1;
    }
}

/// Unwrapping, send form.
KvSendOutcome unwrapSend(KvGenObj *gen, KvObject *value, KvObject **result) {
    // Takes over the reference to value and sorts it three ways. Null is an error, once noteEnd
    // has recorded a finishing exception. A Wrapped is KV_SEND_RETURN with the inner value, so
    // `yield 7` gives 7. Anything else is KV_SEND_NEXT and handed on untouched, because an inner
    // await produced it and the step is still open. gen_running_async is left alone: the caller
    // must call endStep after the first two outcomes.
    if (value == nullptr) {
        noteEnd(gen);
        *result = nullptr;
        return KV_SEND_ERROR;
    }
    if (isWrapped(value)) {
        *result = Kv_NEWREF(reinterpret_cast<Wrapped *>(value)->value);
        // The inner value has its own reference by now, so it survives even if this frees the
        // wrapper.
        Kv_DECREF(value);
        return KV_SEND_RETURN;
    }
    *result = value;
    return KV_SEND_NEXT;
}

/// Unwrapping, object form: a yielded value completes the awaitable with StopIteration.
KvObject *unwrapObject(KvGenObj *gen, KvObject *value) {
    // Null comes back both for a real error and for a yielded value, and callers treat either as
    // the end of the step. A non-null return means the body is suspended in an inner await.
    KvObject *result = nullptr;
    KvSendOutcome outcome = unwrapSend(gen, value, &result);
    if (outcome == KV_SEND_RETURN) {
        _KvGen_SetStopIterationValue(result);
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

// Needs a pending exception. StopIteration counts too, because unwrapObject reports a yielded
// value that way, so closing an asend awaitable accepts such a yield as a finished step.
bool matchesEndOfClose() {
    return KvErr_ExceptionMatches(KvExc_StopIteration) || KvErr_ExceptionMatches(KvExc_StopAsyncIteration) ||
           KvErr_ExceptionMatches(KvExc_GeneratorExit);
}

// Runs from finalisers, which have no caller to raise to, so a failure to build the name is
// reported as unraisable and the warning is given up.
void warnNeverAwaited(KvGenObj *gen, const char *method) {
    KvObject *name = KvUnicode_FromString(method);
    if (name == nullptr) {
        KvErr_FormatUnraisable("Exception ignored while finalizing generator %R", asObj(gen));
        return;
    }
    _KvWarn_AsyncGenMethodNeverAwaited(asObj(gen), name);
    Kv_DECREF(name);
}

// ---- asend ---------------------------------------------------------------------------

/// First-drive entry shared by every path: false (state DONE, error set) when another
/// awaitable of the generator is running.
bool enterFirst(uint8_t &state, KvGenObj *gen, const char *refusal) {
    state = kStepRunning;
    if (gen->gen_running_async) {
        // The refused awaitable is spent: it cannot be retried when the other one finishes, and
        // its finaliser does not warn, since the state has left kStepInit. gen_running_async is
        // not touched, because the claim belongs to the other awaitable.
        state = kStepDone;
        KvErr_SetString(KvExc_RuntimeError, refusal);
        return false;
    }
    gen->gen_running_async = 1;
    return true;
}

// Counterpart of enterFirst, for paths that end a claimed step. If gen_running_async stayed at 1,
// later awaitables of this generator would be refused as already running.
void endStep(uint8_t &state, KvGenObj *gen) {
    state = kStepDone;
    gen->gen_running_async = 0;
}

constexpr const char kASendReuse[] = "cannot reuse already awaited __anext__()/asend()";
constexpr const char kAThrowReuse[] = "cannot reuse already awaited aclose()/athrow()";
constexpr const char kAnextRunning[] = "anext(): asynchronous generator is already running";

// Core of an asend step, shared by send(), next() and the async send slot. Example for asend(5):
// the first drive with None sends 5 into the body. If the body then awaits something, the outcome
// is KV_SEND_NEXT and the state stays running, and later values go straight through. When the body
// yields 7, the outcome is KV_SEND_RETURN with 7 and the state is done.
int asendSend(KvObject *self, KvObject *value, KvObject **result) {
    auto *o = reinterpret_cast<ASend *>(self);
    *result = nullptr;
    if (o->state == kStepDone) {
        KvErr_SetString(KvExc_RuntimeError, kASendReuse);
        return KV_SEND_ERROR;
    }
    if (o->state == kStepInit) {
        if (!enterFirst(o->state, o->gen, kAnextRunning)) return KV_SEND_ERROR;
        // A non-None value given on the first drive wins over the stored one. The stored value is
        // null for __anext__(), which becomes None in the send below.
        if (value == nullptr || value == Kv_None) value = o->value;
    }
    KvObject *r = gen::send(asObj(o->gen), value ? value : Kv_None);
    KvSendOutcome outcome = unwrapSend(o->gen, r, result);
    // KV_SEND_NEXT is a suspension inside the step, so the claim on the generator is kept across
    // it.
    if (outcome != KV_SEND_NEXT) endStep(o->state, o->gen);
    return outcome;
}

// Method form of asendSend. The finished value has to travel as StopIteration, since a plain
// return would look like something passed up by an inner await. On error, result is still null and
// is returned as such.
KvObject *asendSendMethod(KvObject *self, KvObject *value) {
    KvObject *result = nullptr;
    if (asendSend(self, value, &result) == KV_SEND_RETURN) {
        _KvGen_SetStopIterationValue(result);
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

// Null serves as well as None here: on the first step either selects the stored value, and later
// either is sent as None.
KvObject *asendNext(KvObject *self) { return asendSendMethod(self, nullptr); }

// Throwing as the first drive claims the generator just as a send does, and the stored value is
// then not sent at all. A body that catches the exception and yields ends the step with
// StopIteration.
KvObject *asendThrow(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    auto *o = reinterpret_cast<ASend *>(self);
    if (o->state == kStepDone) {
        KvErr_SetString(KvExc_RuntimeError, kASendReuse);
        return nullptr;
    }
    if (o->state == kStepInit && !enterFirst(o->state, o->gen, kAnextRunning)) return nullptr;
    KvObject *r = unwrapObject(o->gen, gen::throwMethod(asObj(o->gen), args, nargs));
    if (r == nullptr) endStep(o->state, o->gen);
    return r;
}

KvObject *asendClose(KvObject *self, KvObject *) {
    auto *o = reinterpret_cast<ASend *>(self);
    if (o->state == kStepDone) Kv_RETURN_NONE;
    KvObject *r = nullptr;
    // If enterFirst refuses, r stays null with RuntimeError set. endStep is skipped because the
    // claim belongs to another awaitable, and the error matches none of the closing exceptions, so
    // it reaches the caller.
    if (o->state != kStepInit || enterFirst(o->state, o->gen, kAnextRunning)) {
        r = unwrapObject(o->gen, gen::throwCore(o->gen, true, KvExc_GeneratorExit, nullptr, nullptr));
        // The body awaited again instead of exiting. It is still suspended inside this step, so
        // the claim is kept.
        if (r != nullptr) {
            Kv_DECREF(r);
            KvErr_SetString(KvExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        }
        endStep(o->state, o->gen);
    }
    if (matchesEndOfClose()) {
        KvErr_Clear();
        Kv_RETURN_NONE;
    }
    return nullptr;
}

// Fills the await slot of both awaitables and the async-iterator slot of the generator, since
// these objects are their own iterators.
KvObject *selfAwait(KvObject *self) { return Kv_NEWREF(self); }

void asendFinalize(KvObject *self) {
    auto *o = reinterpret_cast<ASend *>(self);
    if (o->state == kStepInit) warnNeverAwaited(o->gen, "asend");
}

int asendTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    auto *o = reinterpret_cast<ASend *>(self);
    Kv_VISIT(o->gen);
    Kv_VISIT(o->value);
    return 0;
}

void asendDealloc(KvObject *self) {
    auto *o = reinterpret_cast<ASend *>(self);
    // A driven awaitable has nothing to report, so the finaliser is skipped for it. A negative
    // result stops the teardown with the fields still intact.
    if (o->state == kStepInit && KvObject_CallFinalizerFromDealloc(self) < 0) return;
    // Untracked before the fields are cleared, so a collection set off by these releases does not
    // traverse a half-cleared object.
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(o->gen);
    Kv_CLEAR(o->value);
    recycle(&freeLists()->async_gen_asends, self);
}

KvObject *newASend(KvGenObj *gen, KvObject *value) {
    // A recycled object keeps its old state byte, so the fields are set again before tracking.
    // Without the reset to kStepInit, a reused object could be refused as already awaited.
    KvObject *op = takeRecycled(&freeLists()->async_gen_asends);
    if (op == nullptr) op = _KvObject_GC_New(&_KvAsyncGenASend_Type);
    auto *o = reinterpret_cast<ASend *>(op);
    if (o == nullptr) return nullptr;
    o->gen = reinterpret_cast<KvGenObj *>(Kv_NEWREF(asObj(gen)));
    o->value = Kv_XNEWREF(value);
    o->state = kStepInit;
    KvObject_GC_Track(o);
    return asObj(o);
}

// ---- athrow / aclose -------------------------------------------------------------------

const char *runningRefusal(AThrow *o) {
    return o->type == nullptr ? "aclose(): asynchronous generator is already running"
                              : "athrow(): asynchronous generator is already running";
}

/// Error end of an athrow/aclose step.
KvObject *athrowErrorEnd(AThrow *o) {
    endStep(o->state, o->gen);
    // For aclose() the finishing exceptions mean success, so they become an empty StopIteration
    // and the await evaluates to None. For athrow() they go on to the caller.
    if (o->type == nullptr &&
        (KvErr_ExceptionMatches(KvExc_StopAsyncIteration) || KvErr_ExceptionMatches(KvExc_GeneratorExit))) {
        KvErr_Clear();
        KvErr_SetNone(KvExc_StopIteration);
    }
    return nullptr;
}

// The yielded value is dropped, as aclose() has no way to deliver it. The step still ends, so the
// generator is not left marked as running after the error.
KvObject *ignoredExit(AThrow *o, KvObject *value) {
    Kv_DECREF(value);
    endStep(o->state, o->gen);
    KvErr_SetString(KvExc_RuntimeError, "async generator ignored GeneratorExit");
    return nullptr;
}

/// aclose mode: what the body gave back after GeneratorExit was thrown in.
KvObject *acloseOutcome(AThrow *o, KvObject *r) {
    if (r == nullptr) return athrowErrorEnd(o);
    if (isWrapped(r)) return ignoredExit(o, r);
    // An inner await in the body's cleanup gave this; the step stays open so that the next send
    // can resume it.
    return r;
}

// Drives an athrow or aclose step. The first drive throws the exception into the body; later
// drives just send, carrying the body through awaits in its handlers. The order of the checks
// matters: done, then finished body, then running step, and the first-drive rules last.
KvObject *athrowSend(KvObject *self, KvObject *value) {
    auto *o = reinterpret_cast<AThrow *>(self);
    KvGenObj *gen = o->gen;
    if (o->state == kStepDone) {
        KvErr_SetString(KvExc_RuntimeError, kAThrowReuse);
        return nullptr;
    }
    // With the frame gone there is nothing to throw into, so the awaitable completes with
    // StopIteration, before the gen_closed test below could raise StopAsyncIteration instead.
    if (gen->gi_frame_state == KV_GEN_FRAME_CLEARED) {
        o->state = kStepDone;
        KvErr_SetNone(KvExc_StopIteration);
        return nullptr;
    }
    if (o->state == kStepRunning) {
        KvObject *r = gen::send(asObj(gen), value ? value : Kv_None);
        if (o->type != nullptr) {
            r = unwrapObject(gen, r);
            if (r == nullptr) endStep(o->state, gen);
            return r;
        }
        return acloseOutcome(o, r);
    }
    // Checked before enterFirst, so this mistake leaves the state at kStepInit and the awaitable
    // can still be driven with None.
    if (value != nullptr && value != Kv_None) {
        KvErr_SetString(KvExc_RuntimeError, "can't send non-None value to a just-started coroutine");
        return nullptr;
    }
    if (!enterFirst(o->state, gen, runningRefusal(o))) return nullptr;
    // An earlier finishing exception or aclose() has closed the generator; the claim just taken is
    // given back at once.
    if (gen->gen_closed) {
        endStep(o->state, gen);
        KvErr_SetNone(KvExc_StopAsyncIteration);
        return nullptr;
    }
    if (o->type == nullptr) {
        // Set before GeneratorExit goes in, so the flag holds even while the body is suspended in
        // its cleanup or when that cleanup raises.
        gen->gen_closed = 1;
        return acloseOutcome(o, gen::throwCore(gen, false, KvExc_GeneratorExit, nullptr, nullptr));
    }
    KvObject *r = unwrapObject(gen, gen::throwCore(gen, false, o->type, o->value, o->tb));
    // Null includes the case where the body caught the exception and yielded: StopIteration then
    // carries the value, and athrowErrorEnd leaves it alone for athrow().
    return r != nullptr ? r : athrowErrorEnd(o);
}

KvObject *athrowNext(KvObject *self) { return athrowSend(self, Kv_None); }

// Throws the caller's exception, not the stored one, so when this is the first drive the stored
// type is not raised at all. In aclose mode the outcome is translated in the same way as for
// sends.
KvObject *athrowThrow(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    auto *o = reinterpret_cast<AThrow *>(self);
    if (o->state == kStepDone) {
        KvErr_SetString(KvExc_RuntimeError, kAThrowReuse);
        return nullptr;
    }
    if (o->state == kStepInit && !enterFirst(o->state, o->gen, runningRefusal(o))) return nullptr;
    KvObject *r = gen::throwMethod(asObj(o->gen), args, nargs);
    if (o->type != nullptr) {
        r = unwrapObject(o->gen, r);
        if (r == nullptr) endStep(o->state, o->gen);
        return r;
    }
    if (r == nullptr) {
        endStep(o->state, o->gen);
    } else if (isWrapped(r)) {
        endStep(o->state, o->gen);
        Kv_DECREF(r);
        r = nullptr;
        KvErr_SetString(KvExc_RuntimeError, "async generator ignored GeneratorExit");
    }
    // The pending exception may be the RuntimeError just set, which matches neither type and
    // passes through.
    if (r == nullptr &&
        (KvErr_ExceptionMatches(KvExc_StopAsyncIteration) || KvErr_ExceptionMatches(KvExc_GeneratorExit))) {
        KvErr_Clear();
        KvErr_SetNone(KvExc_StopIteration);
    }
    return r;
}

// Goes through athrowThrow, so closing an undriven awaitable also claims the generator and throws
// GeneratorExit into its body. A RuntimeError from a refusal or an ignored exit is not swallowed.
KvObject *athrowClose(KvObject *self, KvObject *) {
    auto *o = reinterpret_cast<AThrow *>(self);
    if (o->state == kStepDone) Kv_RETURN_NONE;
    KvObject *exitType = KvExc_GeneratorExit;
    KvObject *r = athrowThrow(self, &exitType, 1);
    if (r != nullptr) {
        Kv_DECREF(r);
        KvErr_SetString(KvExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (matchesEndOfClose()) {
        KvErr_Clear();
        Kv_RETURN_NONE;
    }
    return nullptr;
}

void athrowFinalize(KvObject *self) {
    auto *o = reinterpret_cast<AThrow *>(self);
    if (o->state == kStepInit) warnNeverAwaited(o->gen, o->type == nullptr ? "aclose" : "athrow");
}

int athrowTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    auto *o = reinterpret_cast<AThrow *>(self);
    Kv_VISIT(o->gen);
    Kv_VISIT(o->type);
    Kv_VISIT(o->tb);
    Kv_VISIT(o->value);
    return 0;
}

// These objects are not recycled. The finaliser is called in any state and tests for kStepInit
// itself.
void athrowDealloc(KvObject *self) {
    auto *o = reinterpret_cast<AThrow *>(self);
    if (KvObject_CallFinalizerFromDealloc(self) < 0) return;
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(o->gen);
    Kv_CLEAR(o->type);
    Kv_CLEAR(o->tb);
    Kv_CLEAR(o->value);
    KvObject_GC_Del(self);
}

// Null for type, value and tb makes an aclose awaitable. Tracking comes last, when a traversal
// finds the fields set.
KvObject *newAThrow(KvGenObj *gen, KvObject *type, KvObject *value, KvObject *tb) {
    auto *o = reinterpret_cast<AThrow *>(_KvObject_GC_New(&_KvAsyncGenThrowAwaitable_Type));
    if (o == nullptr) return nullptr;
    o->gen = reinterpret_cast<KvGenObj *>(Kv_NEWREF(asObj(gen)));
    o->type = Kv_XNEWREF(type);
    o->value = Kv_XNEWREF(value);
    o->tb = Kv_XNEWREF(tb);
    o->state = kStepInit;
    KvObject_GC_Track(o);
    return asObj(o);
}

// ---- wrapped values ------------------------------------------------------------------

int wrappedTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(reinterpret_cast<Wrapped *>(self)->value);
    return 0;
}

void wrappedDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    // Has to come before recycling: a parked wrapper would keep the yielded value alive, and reuse
    // would overwrite the pointer without releasing it.
    Kv_CLEAR(reinterpret_cast<Wrapped *>(self)->value);
    recycle(&freeLists()->async_gen_values, self);
}

// ---- the async_generator type ----------------------------------------------------------

KvObject *agenANext(KvObject *self) {
    // The hooks run when the method is called, not when the awaitable is first driven, so a
    // failing hook means that no awaitable is made.
    if (runHooks(asGen(self)) < 0) return nullptr;
    return newASend(asGen(self), nullptr);
}

KvObject *agenASend(KvObject *self, KvObject *value) {
    if (runHooks(asGen(self)) < 0) return nullptr;
    return newASend(asGen(self), value);
}

KvObject *agenAClose(KvObject *self, KvObject *) {
    if (runHooks(asGen(self)) < 0) return nullptr;
    return newAThrow(asGen(self), nullptr, nullptr, nullptr);
}

KvObject *agenAThrow(KvObject *self, KvObject *args) {
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // A warning filter can turn this into an exception, and the call then stops before the hooks
    // run or an awaitable exists.
    if (n > 1 && KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "%s",
                                  "the (type, exc, tb) signature of athrow() is deprecated, use the "
                                  "single-arg signature instead.") < 0) {
        return nullptr;
    }
    // Comes before the argument count is checked, so athrow() without arguments still uses up the
    // one-time hook call before it fails.
    if (runHooks(asGen(self)) < 0) return nullptr;
    KvObject *type = nullptr, *value = nullptr, *tb = nullptr;
    if (!KvArg_UnpackTuple(args, "athrow", 1, 3, &type, &value, &tb)) return nullptr;
    return newAThrow(asGen(self), type, value, tb);
}

int agenTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    KvGenObj *gen = asGen(self);
    Kv_VISIT(gen->gen_origin_or_finalizer);
    Kv_VISIT(gen->gen_name);
    Kv_VISIT(gen->gen_qualname);
    return gen::traverseFrame(gen, visit, arg);
}

KvMethodEntry asendMethods[] = {
    {"send", KV_CFUNC(asendSendMethod), METH_ONEARG, gen::sendDoc},
    {"throw", KV_CFUNC(asendThrow), METH_VECTOR, gen::throwDoc},
    {"close", KV_CFUNC(asendClose), METH_ZEROARGS, gen::closeDoc},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry athrowMethods[] = {
    {"send", KV_CFUNC(athrowSend), METH_ONEARG, gen::sendDoc},
    {"throw", KV_CFUNC(athrowThrow), METH_VECTOR, gen::throwDoc},
    {"close", KV_CFUNC(athrowClose), METH_ZEROARGS, gen::closeDoc},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry agenMethods[] = {
    {"asend", KV_CFUNC(agenASend), METH_ONEARG, "asend(v) -> send 'v' in generator."},
    {"athrow", KV_CFUNC(agenAThrow), METH_ARGTUPLE,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator.\n"
     "the (type, val, tb) signature is deprecated, \nand may be removed in a future version of Kavrel."},
    {"aclose", KV_CFUNC(agenAClose), METH_ZEROARGS, "aclose() -> raise GeneratorExit inside generator."},
    {"__sizeof__", KV_CFUNC(gen::sizeOf), METH_ZEROARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "async generators are generic over the types of their yield and send values"},
    {nullptr, nullptr, 0, nullptr},
};

char kAgFrame[] = "ag_frame", kAgCode[] = "ag_code";

KvGetSetEntry agenGetSet[] = {
    {"__name__", gen::getName, gen::setName, "name of the async generator", nullptr},
    {"__qualname__", gen::getQualname, gen::setQualname, "qualified name of the async generator", nullptr},
    {"ag_await", gen::getDelegate, nullptr, "object being awaited on, or None", nullptr},
    {"ag_frame", gen::getFrame, nullptr, nullptr, kAgFrame},
    {"ag_code", gen::getCode, nullptr, nullptr, kAgCode},
    {"ag_suspended", gen::getSuspended, nullptr, nullptr, nullptr},
    {"ag_state", gen::getState, nullptr, "state of the async generator", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Reads gen_running_async, so it is true for the whole of a step, including while the body is
// suspended in an inner await.
KvMemberEntry agenMembers[] = {
    {"ag_running", Kv_T_BOOLBYTE, offsetof(KvGenObj, gen_running_async), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvAsyncSuite agenAsync = {nullptr, selfAwait, agenANext, gen::amSend};
KvAsyncSuite asendAsync = {selfAwait, nullptr, nullptr, asendSend};
// No direct send slot: these awaitables are driven through tp_iternext and the send method, while
// asend ones also offer asendSend, which returns the value without raising StopIteration.
KvAsyncSuite athrowAsync = {selfAwait, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" {

// The frame lives inside the generator object: the fixed part ends where frame_slots begins, and
// the 8-byte items after it supply the slots.
KvTypeObject KvAsyncGen_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "async_generator",
    .tp_basicsize = static_cast<Kv_ssize_t>(offsetof(KvGenObj, gi_iframe) + offsetof(KvEvalFrame, frame_slots)),
    .tp_itemsize = 8,
    .tp_dealloc = kv::gen::dealloc,
    .tp_as_async = &kv::agenAsync,
    .tp_repr = kv::gen::repr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::agenTraverse,
    .tp_weaklistoffset = offsetof(KvGenObj, gen_weakrefs),
    .tp_methods = kv::agenMethods,
    .tp_members = kv::agenMembers,
    .tp_getset = kv::agenGetSet,
    .tp_finalize = kv::gen::finalize,
};

KvTypeObject _KvAsyncGenASend_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "async_generator_asend",
    .tp_basicsize = sizeof(kv::ASend),
    .tp_dealloc = kv::asendDealloc,
    .tp_as_async = &kv::asendAsync,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::asendTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::asendNext,
    .tp_methods = kv::asendMethods,
    .tp_finalize = kv::asendFinalize,
};

KvTypeObject _KvAsyncGenThrowAwaitable_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "async_generator_athrow",
    .tp_basicsize = sizeof(kv::AThrow),
    .tp_dealloc = kv::athrowDealloc,
    .tp_as_async = &kv::athrowAsync,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::athrowTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::athrowNext,
    .tp_methods = kv::athrowMethods,
    .tp_finalize = kv::athrowFinalize,
};

KvTypeObject _KvAsyncGenWrappedItem_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "async_generator_wrapped_value",
    .tp_basicsize = sizeof(kv::Wrapped),
    .tp_dealloc = kv::wrappedDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::wrappedTraverse,
};

// Lets native callers drive an asend awaitable without a StopIteration being built. The cast is
// unchecked, so awaitable must be an asend object.
KvSendOutcome _KvAsyncGenASend_Send(KvObject *awaitable, KvObject *value, KvObject **result) noexcept {
    return static_cast<KvSendOutcome>(kv::asendSend(awaitable, value, result));
}

// Takes its own reference to value, so the caller keeps the one it has. Returns null when the
// allocation fails.
KvObject *_KvAsyncGenValueWrapperNew(KvThreadState *, KvObject *value) noexcept {
    KvObject *op = kv::takeRecycled(&kv::freeLists()->async_gen_values);
    if (op == nullptr) op = _KvObject_GC_New(&_KvAsyncGenWrappedItem_Type);
    auto *w = reinterpret_cast<kv::Wrapped *>(op);
    if (w == nullptr) return nullptr;
    w->value = Kv_NEWREF(value);
    KvObject_GC_Track(w);
    return reinterpret_cast<KvObject *>(w);
}

}  // extern "C"

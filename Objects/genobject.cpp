// Objects/genobject.cpp: generators and coroutines — one object record with an embedded
// evaluation frame, resumed one step at a time through the evaluation loop — with send,
// throw and close, delegation to an inner iterator, finalisation, the two types and the
// coroutine wrapper returned by __await__.
// Invariant: gi_frame_state is the only guard against re-entry; while it is RUNNING the
// frame is on a thread's frame chain and its handled-exception entry is linked into the
// thread, and both links are undone by the loop before control returns here.

#include "internal/typing.h"
#include "internal/gen.h"

#include "Kavrel.h"
#include "internal/typeslots.h"
#include "codeobject.h"
#include "funcobject.h"
#include "internal/dict.h"
#include "internal/errors.h"
#include "internal/frameobject.h"
#include "internal/gc.h"
#include "internal/opcode.h"
#include "internal/ref.h"
#include "structmember.h"

#include <cstddef>

using kv::Ref;

namespace kv {
namespace {

// ---- frame adaptor: the few word-level operations on the embedded frame ----------------

constexpr uintptr_t kNullRef = 1;  // the null tagged word

// The adaptors below are the one place that looks inside a tagged word: bit 0 set means the word
// holds no count on its object, so code that releases or visits a reference has to test it first.
uintptr_t bitsOf(KvTaggedRef r) { return r.bits; }
KvTaggedRef refFromBits(uintptr_t bits) { return KvTaggedRef{bits}; }
KvObject *refObject(KvTaggedRef r) { return kvRefObject(r); }
// Rejects the words 0, 1 (null) and 2, and any word whose two low bits are both set. A word with
// just bit 0 set above an address still passes, since it names a real object that is merely
// uncounted.
bool isObjectRef(KvTaggedRef r) { return bitsOf(r) > 2 && (bitsOf(r) & 3) != 3; }

KvCodeObj *frameCode(KvEvalFrame *frame) { return kvFrameCode(frame); }
// The thread state and this unit use two struct types for the same frame record, so these casts
// change the view and not the address. Pointers may therefore be compared after conversion in
// either direction.
KvInterpreterFrame *asThreadFrame(KvEvalFrame *frame) { return reinterpret_cast<KvInterpreterFrame *>(frame); }
KvEvalFrame *fromThreadFrame(KvInterpreterFrame *frame) { return reinterpret_cast<KvEvalFrame *>(frame); }

/// Pushes a new reference, tagged (uncounted) when the object is immortal.
void pushValue(KvEvalFrame *frame, KvObject *value) {
    // The stack gets its own reference, so the caller keeps the one it passed in and stays
    // responsible for it.
    kvFrameStackPush(frame, _KvRef_FromObjNew(value));
}

/// A frame that holds nothing yet: executable None (borrowed), every pointer null.
void initEmptyFrame(KvEvalFrame *frame) {
    // Setting bit 0 on the address of None makes the word uncounted, so closeCodeRef can run on a
    // frame that never received code without releasing a reference that was not taken.
    frame->executable = refFromBits(reinterpret_cast<uintptr_t>(Kv_None) | 1);
    frame->previous = nullptr;
    frame->func_ref = refFromBits(kNullRef);
    frame->frame_globals = nullptr;
    frame->frame_builtins = nullptr;
    frame->frame_locals = nullptr;
    frame->frame_object = nullptr;
    frame->instr_ptr = nullptr;
    // An empty stack has its pointer at the first slot. The slots themselves are not initialised
    // here, so nothing may read them until the frame is filled.
    frame->stackpointer = frame->frame_slots;
    frame->resume_offset = 0;
    frame->owner = KV_FRAME_OWNED_BY_GENERATOR;
    frame->frame_bits = 0;
}

// A cleared generator keeps only its code. A borrowed code word (an immortal code object)
// holds no count, so only the collection's decrement visitor passes it over; other visitors,
// such as introspection, still see the code.
int visitCodeRef(KvEvalFrame *frame, KvVisitFn visit, void *arg) {
    KvTaggedRef r = frame->executable;
    // Words that hold no object are skipped for all visitors. Subtracting an uncounted reference
    // during collection would make the code object look less referenced than it is.
    if (!isObjectRef(r) || ((bitsOf(r) & 1) && visit == kv::gcDecrementVisitor)) return 0;
    return visit(refObject(r), arg);
}

void closeCodeRef(KvEvalFrame *frame) {
    KvTaggedRef r = frame->executable;
    // The word is nulled before the count is dropped, so code run by the release finds no stale
    // pointer in the frame, and a second call does nothing.
    frame->executable = refFromBits(kNullRef);
    if (isObjectRef(r) && !(bitsOf(r) & 1)) Kv_DECREF(refObject(r));
}

/// Runs the frame through the installed evaluator, else the default loop.
KvObject *runFrame(KvThreadState *tstate, KvEvalFrame *frame, int throwflag) {
    using EvalFn = KvObject *(*)(KvThreadState *, KvEvalFrame *, int) noexcept;
    // The hook is stored as an untyped pointer and must have exactly this signature. Both
    // evaluators take the same arguments, so callers need not know which one ran.
    if (void *custom = tstate->interp->eval_frame) return reinterpret_cast<EvalFn>(custom)(tstate, frame, throwflag);
    return _KvEval_EvalFrameDefault(tstate, frame, throwflag);
}

/// The frame object exposing the frame, made on demand; borrowed, or null with the error.
KvObject *frameObjectOf(KvEvalFrame *frame) {
    // An existing frame object is reused, so repeated requests give the same object. The frame
    // keeps the reference; callers that hand it out must add their own, as getFrame does.
    if (frame->frame_object != nullptr) return frame->frame_object;
    return _KvFrame_MakeAndSetFrameObject(frame);
}

/// The thread's coroutine origin-tracking depth (0: off).
int originDepth(KvThreadState *tstate) { return tstate->coro_origin_depth; }

bool isTraceback(KvObject *tb) { return KvTraceBack_Check(tb); }

// The order is part of the contract: the value indexes kTexts directly and picks the row of names
// in stateName, so a new or moved entry means changing both tables.
enum class Kind { Generator, Coroutine, AsyncGen };

// One row of messages per Kind, so the shared resume and close paths can word their errors for the
// object at hand without branching.
struct KindTexts {
    const char *justStarted;      // first send of a non-None value
    const char *alreadyExecuting; // re-entrant resume
    const char *ignoredExit;      // yield while being closed
};

constexpr KindTexts kTexts[] = {
    {"can't send non-None value to a just-started generator", "generator already executing",
     "generator ignored GeneratorExit"},
    {"can't send non-None value to a just-started coroutine", "coroutine already executing",
     "coroutine ignored GeneratorExit"},
    {"can't send non-None value to a just-started async generator", "async generator already executing",
     "async generator ignored GeneratorExit"},
};

KvObject *asObj(KvGenObj *gen) { return reinterpret_cast<KvObject *>(gen); }
KvGenObj *asGen(KvObject *op) { return reinterpret_cast<KvGenObj *>(op); }

// Only the three generator-like types share this record and none can be subclassed.
Kind kindOf(KvGenObj *gen) {
    KvTypeObject *t = KV_TYPE(asObj(gen));
    if (t == &KvCoro_Type) return Kind::Coroutine;
    if (t == &KvGen_Type) return Kind::Generator;
    return Kind::AsyncGen;
}

// The result refers to a static table and stays valid for the life of the program.
const KindTexts &texts(KvGenObj *gen) { return kTexts[static_cast<int>(kindOf(gen))]; }

KvCodeObj *codeOf(KvGenObj *gen) { return frameCode(&gen->gi_iframe); }

void raiseAlreadyExecuting(KvGenObj *gen) { KvErr_SetString(KvExc_ValueError, texts(gen).alreadyExecuting); }

void raiseReusedCoroutine() { KvErr_SetString(KvExc_RuntimeError, "cannot reuse already awaited coroutine"); }

// Takes the generator's frame off the thread chain bookkeeping the remote inspector reads
// and releases everything it owns except its code.
void dropFrame(KvGenObj *gen) {
    // Callers set the state to CLEARED before coming here. Releasing locals can run arbitrary code
    // that reaches this generator again, and that code must find it finished instead of resuming a
    // half-cleared frame.
    KvThreadState *tstate = _KvThreadState_GET();
    KvEvalFrame *frame = &gen->gi_iframe;
    // The marker must not keep pointing at a frame that is going away, so it moves to the next
    // outer frame, and the sequence number tells a reader that it changed. This has to come before
    // previous is nulled below.
    if (tstate->last_profiled_frame == asThreadFrame(frame)) {
        tstate->last_profiled_frame = asThreadFrame(frame->previous);
        tstate->last_profiled_frame_seq++;
    }
    frame->previous = nullptr;
    _KvFrame_ClearExceptCode(frame);
    Kv_CLEAR(gen->gen_exc_state.exc_value);
}

/// "Return to exception": how send and the throw paths report a return.
KvObject *returnAsException(KvGenObj *gen, KvObject *value) {
    // Consumes the reference to value on all paths and returns null with an exception set. An
    // async generator's return value is discarded, because StopAsyncIteration is raised without
    // one.
    if (kindOf(gen) == Kind::AsyncGen) {
        Kv_DECREF(value);
        KvErr_SetNone(KvExc_StopAsyncIteration);
        return nullptr;
    }
    // None is reported as a StopIteration without arguments, whose value attribute reads as None
    // anyway; this saves building the exception instance explicitly.
    if (value == Kv_None) {
        KvErr_SetNone(KvExc_StopIteration);
    } else {
        _KvGen_SetStopIterationValue(value);
    }
    Kv_DECREF(value);
    return nullptr;
}

KvObject *finishSend(KvGenObj *gen, KvSendOutcome outcome, KvObject *result) {
    // A yielded value passes straight through. On KV_SEND_ERROR the result is null and the
    // exception is already set, so returning it unchanged is the right report as well.
    return outcome == KV_SEND_RETURN ? returnAsException(gen, result) : result;
}

// Links the generator's frame in front of the thread's current frame, so that tracebacks
// raised by a delegate show the delegating generator too; undone by the destructor.
class ChainLink {
public:
    explicit ChainLink(KvGenObj *gen) : tstate_(_KvThreadState_GET()), frame_(&gen->gi_iframe) {
        // The old head is kept here as well as in frame_->previous, so the destructor can restore
        // the thread without relying on what the frame holds by then.
        saved_ = tstate_->current_frame;
        frame_->previous = fromThreadFrame(saved_);
        tstate_->current_frame = asThreadFrame(frame_);
    }
    ~ChainLink() {
        // If the marker came to rest on the linked frame while the delegate ran, it is moved back
        // to the saved frame, since this frame is about to leave the chain.
        if (tstate_->last_profiled_frame == asThreadFrame(frame_)) {
            tstate_->last_profiled_frame = saved_;
            tstate_->last_profiled_frame_seq++;
        }
        tstate_->current_frame = saved_;
        frame_->previous = nullptr;
    }
    ChainLink(const ChainLink &) = delete;
    ChainLink &operator=(const ChainLink &) = delete;

private:
    KvThreadState *tstate_;
    KvEvalFrame *frame_;
    KvInterpreterFrame *saved_;
};

/// The object being delegated to: second from the top of the value stack.
KvObject *delegateOf(KvGenObj *gen) { return refObject(gen->gi_iframe.stackpointer[-2]); }

KvObject *closeMethod(KvObject *self, KvObject *);

// 0 when closed, -1 when closing failed (error set). A failing look-up of "close" is
// reported and treated as absent: the delegating generator still has to finish.
int closeDelegate(KvObject *delegate) {
    // Exact generators and coroutines are closed directly, without an attribute look-up. The value
    // their close returns is of no interest and is dropped.
    if (KvGen_CheckExact(delegate) || KvCoro_CheckExact(delegate)) {
        KvObject *r = _KvGen_Close(asGen(delegate));
        if (r == nullptr) return -1;
        Kv_DECREF(r);
        return 0;
    }
    KvObject *method = nullptr;
    // The interned name is kept across calls, so the string is made on first use. Failure to make
    // it counts as a failed close, unlike a failed look-up of the attribute.
    static KvObject *closeCache = nullptr;
    KvObject *closeName = _KvSlot_InternedName(&closeCache, "close");
    if (closeName == nullptr) return -1;
    // Three outcomes: negative for an error other than a missing attribute, 0 for no such
    // attribute, positive with a new reference in method. Plain iterators without a close method
    // take the middle path and count as closed.
    int found = KvObject_GetOptionalAttr(delegate, closeName, &method);
    if (found < 0) {
        KvErr_FormatUnraisable("Exception ignored while closing generator %R", delegate);
        return 0;
    }
    if (found == 0) return 0;
    KvObject *r = KvObject_CallNoArgs(method);
    Kv_DECREF(method);
    if (r == nullptr) return -1;
    Kv_DECREF(r);
    return 0;
}

// The resume instruction after a yield at handler depth 1 carries this bit: closing there
// can finish the generator without running its body, as no handler could observe it.
bool canCloseWithoutRunning(KvGenObj *gen) {
    // A code unit is 16 bits with the opcode in the low byte and its argument in the high byte:
    // 0x0380 would split into opcode 0x80 and argument 3.
    uint16_t unit = *gen->gi_iframe.instr_ptr;
    int opcode = unit & 0xFF, oparg = unit >> 8;
    // The resume instruction may have been rewritten in place to a specialised or instrumented
    // form, so all four opcodes count. Any other instruction at this point means the shortcut does
    // not apply.
    bool isResume = opcode == Op::RESUME || opcode == Op::RESUME_CHECK || opcode == Op::RESUME_CHECK_JIT ||
                    opcode == Op::INSTRUMENTED_RESUME;
    if (!isResume || !(oparg & RESUME_OPARG_DEPTH1_MASK)) return false;
    // A tool listening for unwinds must see the frame go; monitoring state is opaque
    // here, so any instrumented code takes the running path.
    return codeOf(gen)->co_monitoring_data == nullptr;
}

/// Raising the thrown exception: 0 with it pending, -1 with a TypeError instead.
int raiseThrown(KvObject *type, KvObject *value, KvObject *tb) {
    KvThreadState *tstate = _KvThreadState_GET();
    // An explicit None traceback is treated like an omitted one.
    if (tb == Kv_None) tb = nullptr;
    if (tb != nullptr && !isTraceback(tb)) {
        KvErr_SetString(KvExc_TypeError, "throw() third argument must be a traceback object");
        return -1;
    }
    // From here on the three locals own their references. Success hands them to the restore call
    // at the end, and the error paths release them under the failed label, so no exit between may
    // return directly.
    Kv_INCREF(type);
    Kv_XINCREF(value);
    Kv_XINCREF(tb);
    if (KvExceptionClass_Check(type)) {
        // Works in place: given a class with an optional value it leaves an instance in value, and
        // may replace all three pointers. If building the instance fails, the failure takes the
        // place of the thrown exception and is what gets raised.
        _KvErr_NormalizeException(tstate, &type, &value, &tb);
    } else if (KvExceptionInstance_Check(type)) {
        if (value != nullptr && value != Kv_None) {
            KvErr_SetString(KvExc_TypeError, "instance exception may not have a separate value");
            goto failed;
        }
        Kv_XDECREF(value);
        // The reference held in type moves over to value, and type then gets a fresh reference to
        // the class. For throw(ValueError("x")) the triple becomes ValueError, that instance, and
        // its traceback.
        value = type;
        type = Kv_NEWREF(reinterpret_cast<KvObject *>(KV_TYPE(value)));
        // Without an explicit traceback the instance keeps the one it already carries, so
        // rethrowing a caught exception preserves where it came from.
        if (tb == nullptr) {
            tb = KvException_GetTraceback(value);  // new reference or null
        }
    } else {
        KvErr_Format(KvExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     KV_TYPE(type)->tp_name);
        goto failed;
    }
    _KvErr_RestoreTriple(tstate, type, value, tb);
    return 0;
failed:
    Kv_DECREF(type);
    Kv_XDECREF(value);
    Kv_XDECREF(tb);
    return -1;
}

/// Resumes with the pending exception raised at the yield point; a return becomes the
/// method's exception.
KvObject *resumeThrowing(KvGenObj *gen) {
    KvObject *result = nullptr;
    // None is pushed in place of a sent value; it must be non-null, so that a return of None comes
    // back as KV_SEND_RETURN and not as silent exhaustion. The caller has already set the state to
    // RUNNING.
    KvSendOutcome outcome = _KvGen_ResumeFrame(gen, Kv_None, &result, 1);
    return finishSend(gen, outcome, result);
}

// Throws into the generator, or into its delegate first if there is one. The arguments are
// borrowed. closeOnExit selects whether a GeneratorExit closes the delegate or is thrown into it
// like other exceptions.
KvObject *throwCore(KvGenObj *gen, bool closeOnExit, KvObject *type, KvObject *value, KvObject *tb) {
    int8_t state = gen->gi_frame_state;
    if (state == KV_GEN_FRAME_RUNNING) {
        raiseAlreadyExecuting(gen);
        return nullptr;
    }
    if (state == KV_GEN_FRAME_CLEARED) {
        // A finished coroutine reports reuse and ignores what was thrown. The other kinds raise
        // the thrown exception at the caller, as there is no body left that could handle it.
        if (kindOf(gen) == Kind::Coroutine) {
            raiseReusedCoroutine();
        } else {
            raiseThrown(type, value, tb);
        }
        return nullptr;
    }
    // Marked before the delegate is touched, because its close or throw method can run arbitrary
    // code that calls back into this generator; such a call then fails as already executing. Paths
    // that leave without resuming the frame must put the old state back.
    gen->gi_frame_state = KV_GEN_FRAME_RUNNING;
    if (state == KV_GEN_FRAME_DELEGATING) {
        Ref delegate = Ref::borrow(delegateOf(gen));
        KvObject *ret = nullptr;
        // When closing the delegate fails, its error is already pending and is raised in this
        // generator in place of the GeneratorExit. When it succeeds, the GeneratorExit itself is
        // raised here.
        if (closeOnExit && KvErr_GivenExceptionMatches(type, KvExc_GeneratorExit)) {
            int err = closeDelegate(delegate.get());
            delegate = Ref();
            if (err < 0) return resumeThrowing(gen);
            goto throwHere;
        }
        if (KvGen_CheckExact(delegate.get()) || KvCoro_CheckExact(delegate.get())) {
            ChainLink link(gen);
            // Recursion walks the delegation chain: with A awaiting B awaiting C, the exception
            // reaches C first, and A and B stay RUNNING and linked meanwhile. It moves outwards
            // one level at a time if the inner one does not yield.
            ret = throwCore(asGen(delegate.get()), closeOnExit, type, value, tb);
        } else {
            static KvObject *throwCache = nullptr;
            KvObject *throwName = _KvSlot_InternedName(&throwCache, "throw");
            KvObject *method = nullptr;
            int found = throwName == nullptr ? -1 : KvObject_GetOptionalAttr(delegate.get(), throwName, &method);
            if (found < 0) {
                // The frame has not moved and no exception was delivered, so the generator goes
                // back to waiting on its delegate and the look-up error goes to the caller.
                gen->gi_frame_state = KV_GEN_FRAME_DELEGATING;
                return nullptr;
            }
            // A delegate without a throw method cannot receive the exception, so it is raised at
            // this generator's own yield point.
            if (found == 0) goto throwHere;
            {
                ChainLink link(gen);
                // A missing value or traceback ends the argument list, so the delegate sees
                // the one-argument form whenever the caller used it.
                ret = KvObject_CallFunctionObjArgs(method, type, value, tb,
                                                   nullptr);
            }
            Kv_DECREF(method);
        }
        // The local hold on the delegate is given up before the frame runs again, so it does not
        // prolong the delegate's life while the body continues.
        delegate = Ref();
        // The delegate ended, either with an error or with a StopIteration carrying its return
        // value. Either way the exception is raised in this frame, which decides how to go on.
        if (ret == nullptr) return resumeThrowing(gen);
        // The delegate yielded again, so this generator is still waiting on it. Its value is
        // passed out without running the outer frame at all.
        gen->gi_frame_state = KV_GEN_FRAME_DELEGATING;
        return ret;
    }
throwHere:
    // Bad arguments leave a TypeError for the caller and must not disturb the generator, so the
    // saved state, CREATED or one of the suspended ones, is put back.
    if (raiseThrown(type, value, tb) < 0) {
        gen->gi_frame_state = state;
        return nullptr;
    }
    return resumeThrowing(gen);
}

// ---- methods -------------------------------------------------------------------------

KvObject *sendMethod(KvObject *self, KvObject *value) {
    KvGenObj *gen = asGen(self);
    KvObject *result = nullptr;
    // The value is passed on as non-null even when it is None. This separates send(None) on a
    // finished generator, which ends in a StopIteration here, from plain iteration, which ends
    // without an exception.
    KvSendOutcome outcome = _KvGen_ResumeSend(gen, value, &result);
    return finishSend(gen, outcome, result);
}

KvObject *iterNext(KvObject *self) {
    KvObject *result = nullptr;
    KvSendOutcome outcome = _KvGen_ResumeSend(asGen(self), nullptr, &result);
    if (outcome == KV_SEND_RETURN) {
        // A return of None is signalled by null without an exception, which the iterator protocol
        // accepts as the end. Other values need a StopIteration to carry them.
        if (result != Kv_None) _KvGen_SetStopIterationValue(result);
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

KvObject *closeMethod(KvObject *self, KvObject *) { return _KvGen_Close(asGen(self)); }

KvObject *throwMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (nargs < 1) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "throw", "at least ",
                     static_cast<Kv_ssize_t>(1), "", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "throw", "at most ",
                     static_cast<Kv_ssize_t>(3), "s", nargs);
        return nullptr;
    }
    // If warnings are turned into errors, the call stops here before anything is thrown, and the
    // generator stays as it was.
    if (nargs > 1 &&
        KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "%s",
                         "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                         "signature instead.") < 0) {
        return nullptr;
    }
    // Omitted arguments are passed on as null and not as None; throwCore relies on that to end the
    // argument list early when it calls a delegate's throw method.
    return throwCore(asGen(self), true, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
}

KvObject *sizeofMethod(KvObject *self, KvObject *) {
    // The same slot count that _Kv_MakeCoro hands to allocate, so the two expressions must change
    // together. With a co_framesize of 16 it gives 6 slots, and the reported size is 152 + 8 * 6 =
    // 200 bytes.
    Kv_ssize_t frameSlots = codeOf(asGen(self))->co_framesize - 10;
    return KvLong_FromSsize_t(static_cast<Kv_ssize_t>(offsetof(KvGenObj, gi_iframe) + offsetof(KvEvalFrame, frame_slots)) +
                              8 * frameSlots);
}

// ---- attributes ----------------------------------------------------------------------

KvObject *getName(KvObject *self, void *) { return Kv_NEWREF(asGen(self)->gen_name); }
KvObject *getQualname(KvObject *self, void *) { return Kv_NEWREF(asGen(self)->gen_qualname); }

int setNameField(KvObject *&field, KvObject *value, const char *message) {
    // A null value means that the attribute is being deleted, which is refused with the same
    // message. The getters rely on the field being non-null once the object has been handed out.
    if (value == nullptr || !KvUnicode_Check(value)) {
        KvErr_SetString(KvExc_TypeError, message);
        return -1;
    }
    // The new string is in place before the old one is released, so the field is valid at any
    // moment other code can look at it.
    Kv_SETREF(field, Kv_NEWREF(value));
    return 0;
}
int setName(KvObject *self, KvObject *v, void *) {
    return setNameField(asGen(self)->gen_name, v, "__name__ must be set to a string object");
}
int setQualname(KvObject *self, KvObject *v, void *) {
    return setNameField(asGen(self)->gen_qualname, v, "__qualname__ must be set to a string object");
}

KvObject *getDelegate(KvObject *self, void *) {
    KvGenObj *gen = asGen(self);
    // While the generator runs, the stack slot may hold anything, so the delegate is reported just
    // for the DELEGATING state and None stands for the rest.
    if (gen->gi_frame_state != KV_GEN_FRAME_DELEGATING) Kv_RETURN_NONE;
    return Kv_NEWREF(delegateOf(gen));
}
KvObject *getRunning(KvObject *self, void *) {
    return KvBool_FromLong(asGen(self)->gi_frame_state == KV_GEN_FRAME_RUNNING);
}
KvObject *getSuspended(KvObject *self, void *) {
    return KvBool_FromLong(_KvGen_IsSuspended(asGen(self)->gi_frame_state));
}

// Shared immortal names, one per state and kind, made on first use.
KvObject *stateName(KvGenObj *gen) {
    static const char *const kNames[3][4] = {
        {"GEN_CREATED", "GEN_SUSPENDED", "GEN_RUNNING", "GEN_CLOSED"},
        {"CORO_CREATED", "CORO_SUSPENDED", "CORO_RUNNING", "CORO_CLOSED"},
        {"AGEN_CREATED", "AGEN_SUSPENDED", "AGEN_RUNNING", "AGEN_CLOSED"},
    };
    static KvObject *cache[3][4] = {};
    int state = gen->gi_frame_state;
    // Depends on the numeric order of the states: 0 is created, 1 to 3 are the suspended ones, 4
    // is running and anything above is closed. A coroutine in state 4 gets row 1, column 2:
    // CORO_RUNNING.
    int column = state == 0 ? 0 : state <= 3 ? 1 : state == 4 ? 2 : 3;
    int row = static_cast<int>(kindOf(gen));
    // The cache keeps its own reference to the name; the caller gets a further one.
    KvObject *name = _KvSlot_InternedName(&cache[row][column], kNames[row][column]);
    return name ? Kv_NEWREF(name) : nullptr;
}
KvObject *getState(KvObject *self, void *) { return stateName(asGen(self)); }

KvObject *getFrame(KvObject *self, void *closure) {
    KvGenObj *gen = asGen(self);
    // The audit hook comes before the state test, so an access is announced even when the answer
    // is None. The closure holds the attribute's name, which lets gi_frame and cr_frame share this
    // getter.
    if (KvSys_Audit("object.__getattr__", "Os", self, static_cast<const char *>(closure)) < 0) return nullptr;
    if (gen->gi_frame_state == KV_GEN_FRAME_CLEARED) Kv_RETURN_NONE;
    KvObject *fo = frameObjectOf(&gen->gi_iframe);
    return Kv_XNEWREF(fo);
}

KvObject *getCode(KvObject *self, void *closure) {
    if (KvSys_Audit("object.__getattr__", "Os", self, static_cast<const char *>(closure)) < 0) return nullptr;
    // Works in any state, because clearing a frame leaves its code word in place until
    // deallocation.
    return KvGen_GetCode(asGen(self));
}

KvObject *genRepr(KvObject *self) {
    const char *kind = kindOf(asGen(self)) == Kind::Coroutine ? "coroutine"
                       : kindOf(asGen(self)) == Kind::Generator ? "generator"
                                                                 : "async_generator";
    return KvUnicode_FromFormat("<%s object %S at %p>", kind, asGen(self)->gen_qualname, self);
}

// ---- life cycle ----------------------------------------------------------------------

int traverseFrame(KvGenObj *gen, KvVisitFn visit, void *arg) {
    // A cleared frame has given up its locals and stack, so just the code word is visited. Walking
    // the full frame is valid in the other states.
    int r = gen->gi_frame_state == KV_GEN_FRAME_CLEARED ? visitCodeRef(&gen->gi_iframe, visit, arg)
                                                        : _KvFrame_VisitRefs(&gen->gi_iframe, visit, arg);
    if (r != 0) return r;
    Kv_VISIT(gen->gen_exc_state.exc_value);
    return 0;
}

int genTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    KvGenObj *gen = asGen(self);
    Kv_VISIT(gen->gen_name);
    Kv_VISIT(gen->gen_qualname);
    return traverseFrame(gen, visit, arg);
}

void genFinalize(KvObject *self) {
    KvGenObj *gen = asGen(self);
    // Nothing is left to run or to warn about once the frame is cleared.
    if (gen->gi_frame_state == KV_GEN_FRAME_CLEARED) return;
    KvObject *hook = gen->gen_origin_or_finalizer;
    // An async generator with a finaliser hook is handed to the hook instead of being closed here.
    // The hook may store the object and so keep it alive, which genDealloc allows for.
    if (kindOf(gen) == Kind::AsyncGen && hook != nullptr && !gen->gen_closed) {
        // Finalisation can happen while an unrelated exception is in flight. It is set aside so
        // that the hook starts without a pending error, and restored afterwards; errors from the
        // hook are reported and not propagated.
        KvObject *saved = KvErr_GetRaisedException();
        KvObject *r = KvObject_CallOneArg(hook, self);
        if (r == nullptr) {
            KvErr_FormatUnraisable("Exception ignored while finalizing generator %R", self);
        } else {
            Kv_DECREF(r);
        }
        KvErr_SetRaisedException(saved);
        return;
    }
    KvObject *saved = KvErr_GetRaisedException();
    // A coroutine that was never started is reported and not closed. Its frame remains, and
    // genDealloc clears it later.
    if ((codeOf(gen)->co_flags & KV_CO_COROUTINE) && gen->gi_frame_state == KV_GEN_FRAME_CREATED) {
        _KvWarn_CoroutineNeverAwaited(self);
    } else {
        // Closing raises GeneratorExit in a suspended body, so its finally blocks run before the
        // object goes away.
        KvObject *r = _KvGen_Close(gen);
        if (r == nullptr) {
            if (KvErr_Occurred()) KvErr_FormatUnraisable("Exception ignored while closing generator %R", self);
        } else {
            Kv_DECREF(r);
        }
    }
    KvErr_SetRaisedException(saved);
}

void genDealloc(KvObject *self) {
    KvGenObj *gen = asGen(self);
    KvObject_GC_UnTrack(self);
    // Weak references are cleared before the finaliser runs, so they cannot be used to reach the
    // object during or after it.
    if (gen->gen_weakrefs != nullptr) KvObject_ClearWeakRefs(self);
    // The finaliser runs arbitrary code and may resurrect the object, in which case it must
    // already be tracked again; otherwise the early return would leave a live object unknown to
    // the collector.
    KvObject_GC_Track(self);
    if (KvObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(gen->gen_origin_or_finalizer);
    // Reached when finalisation did not finish the frame, for example for a coroutine that was
    // never awaited. The state changes first, as dropFrame requires.
    if (gen->gi_frame_state != KV_GEN_FRAME_CLEARED) {
        gen->gi_frame_state = KV_GEN_FRAME_CLEARED;
        dropFrame(gen);
    }
    // The frame clearing above spares the code word, so it is released here, after the last step
    // that may need the code.
    closeCodeRef(&gen->gi_iframe);
    Kv_CLEAR(gen->gen_name);
    Kv_CLEAR(gen->gen_qualname);
    KvObject_GC_Del(self);
}

/// An object of the type sized for code, with an empty frame (state CLEARED, executable
/// None); not tracked yet.
KvGenObj *allocate(KvTypeObject *type, Kv_ssize_t slots) {
    // The slots are the variable-size part of the object and follow the frame record directly, so
    // locals and value stack live in the same allocation as the generator.
    KvGenObj *gen = reinterpret_cast<KvGenObj *>(_KvObject_GC_NewVar(type, slots));
    if (gen == nullptr) return nullptr;
    gen->gen_weakrefs = nullptr;
    gen->gen_name = nullptr;
    gen->gen_qualname = nullptr;
    gen->gen_exc_state.exc_value = nullptr;
    gen->gen_exc_state.previous_item = nullptr;
    gen->gen_origin_or_finalizer = nullptr;
    gen->gen_hooks_done = 0;
    gen->gen_closed = 0;
    gen->gen_running_async = 0;
    // Starting as CLEARED makes a half-built object harmless to traverse and to deallocate:
    // neither path looks at the frame beyond its code word.
    gen->gi_frame_state = KV_GEN_FRAME_CLEARED;
    initEmptyFrame(&gen->gi_iframe);
    return gen;
}

/// Records where a new coroutine was made; 0, or -1 with the error set.
int recordOrigin(KvGenObj *coro) {
    KvThreadState *tstate = _KvThreadState_GET();
    int depth = originDepth(tstate);
    if (depth == 0) return 0;
    KvEvalFrame *frame = fromThreadFrame(tstate->current_frame);
    // The current frame is the one being turned into the coroutine, so the origin starts at its
    // caller. Frames still being set up are skipped, as they have no usable position.
    frame = frame == nullptr ? nullptr : frame->previous;
    while (frame != nullptr && _KvFrame_IsUnfinished(frame)) frame = frame->previous;
    KvObject *origin = _KvCoro_ComputeOrigin(depth, frame);
    if (origin == nullptr) return -1;
    coro->gen_origin_or_finalizer = origin;
    return 0;
}

// ---- coroutine wrapper ---------------------------------------------------------------

struct AwaitWrapper {
    KvObject ob_base;
    KvObject *coroutine;  // owned
};

KvObject *coroAwait(KvObject *coro) {
    // The wrapper is a separate object because the coroutine type has no iterator slot; awaiting
    // needs something that can be iterated.
    auto *w = reinterpret_cast<AwaitWrapper *>(_KvObject_GC_New(&_KvCoroAwaitWrapper_Type));
    if (w == nullptr) return nullptr;
    w->coroutine = Kv_NEWREF(coro);
    // Tracked after the field is set, so the collector cannot visit an uninitialised pointer.
    KvObject_GC_Track(w);
    return reinterpret_cast<KvObject *>(w);
}

// Borrowed; the wrapper's own reference keeps the coroutine alive for the length of the call. The
// coroutine's state is shared, so two wrappers on one coroutine advance the same frame.
KvObject *wrappedCoro(KvObject *self) { return reinterpret_cast<AwaitWrapper *>(self)->coroutine; }

KvObject *wrapperNext(KvObject *self) {
    KvObject *result = nullptr;
    // Same end-of-iteration protocol as iterNext: null without an exception for None, a
    // StopIteration for other return values.
    KvSendOutcome outcome = _KvGen_ResumeSend(asGen(wrappedCoro(self)), nullptr, &result);
    if (outcome == KV_SEND_RETURN) {
        if (result != Kv_None) _KvGen_SetStopIterationValue(result);
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}
KvObject *wrapperSend(KvObject *self, KvObject *value) { return sendMethod(wrappedCoro(self), value); }
KvObject *wrapperThrow(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    return throwMethod(wrappedCoro(self), args, nargs);
}
KvObject *wrapperClose(KvObject *self, KvObject *) { return _KvGen_Close(asGen(wrappedCoro(self))); }

int wrapperTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(wrappedCoro(self));
    return 0;
}

void wrapperDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(reinterpret_cast<AwaitWrapper *>(self)->coroutine);
    KvObject_GC_Del(self);
}

// ---- tables --------------------------------------------------------------------------

}  // namespace

// Shared with the asynchronous generator's awaitables, which document their methods alike.
namespace gen {
// The extern is needed because a const object at namespace scope otherwise has internal linkage,
// and other translation units could not refer to it.
extern const char sendDoc[] =
    "send(value) -> send 'value' into generator,\nreturn next yielded value or raise StopIteration.";
extern const char throwDoc[] =
    "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\n"
    "StopIteration.\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of Kavrel.";
extern const char closeDoc[] = "close() -> raise GeneratorExit inside generator.";
}  // namespace gen

namespace {

constexpr const char kCoroSendDoc[] =
    "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.";
constexpr const char kCoroThrowDoc[] =
    "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
    "raise\nStopIteration.\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of "
    "Kavrel.";
constexpr const char kCoroCloseDoc[] = "close() -> raise GeneratorExit inside coroutine.";
constexpr const char kSizeofDoc[] = "gen.__sizeof__() -> size of gen in memory, in bytes";

KvMethodEntry genMethods[] = {
    {"send", KV_CFUNC(sendMethod), METH_ONEARG, gen::sendDoc},
    {"throw", KV_CFUNC(throwMethod), METH_VECTOR, gen::throwDoc},
    {"close", KV_CFUNC(closeMethod), METH_ZEROARGS, gen::closeDoc},
    {"__sizeof__", KV_CFUNC(sizeofMethod), METH_ZEROARGS, kSizeofDoc},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "generators are generic over the types of their yield, send, and return values"},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry coroMethods[] = {
    {"send", KV_CFUNC(sendMethod), METH_ONEARG, kCoroSendDoc},
    {"throw", KV_CFUNC(throwMethod), METH_VECTOR, kCoroThrowDoc},
    {"close", KV_CFUNC(closeMethod), METH_ZEROARGS, kCoroCloseDoc},
    {"__sizeof__", KV_CFUNC(sizeofMethod), METH_ZEROARGS, kSizeofDoc},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "coroutines are generic over the types of their yield, send, and return values"},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry wrapperMethods[] = {
    {"send", KV_CFUNC(wrapperSend), METH_ONEARG, kCoroSendDoc},
    {"throw", KV_CFUNC(wrapperThrow), METH_VECTOR, kCoroThrowDoc},
    {"close", KV_CFUNC(wrapperClose), METH_ZEROARGS, kCoroCloseDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Writable arrays and not literals, because the closure slot of an attribute entry takes a pointer
// to non-const data. The getters read them as the attribute name for the audit event.
char kGiFrame[] = "gi_frame", kGiCode[] = "gi_code", kCrFrame[] = "cr_frame", kCrCode[] = "cr_code";

KvGetSetEntry genGetSet[] = {
    {"__name__", getName, setName, "name of the generator", nullptr},
    {"__qualname__", getQualname, setQualname, "qualified name of the generator", nullptr},
    {"gi_yieldfrom", getDelegate, nullptr, "object being iterated by yield from, or None", nullptr},
    {"gi_running", getRunning, nullptr, nullptr, nullptr},
    {"gi_frame", getFrame, nullptr, nullptr, kGiFrame},
    {"gi_suspended", getSuspended, nullptr, nullptr, nullptr},
    {"gi_code", getCode, nullptr, nullptr, kGiCode},
    {"gi_state", getState, nullptr, "state of the generator", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvGetSetEntry coroGetSet[] = {
    {"__name__", getName, setName, "name of the coroutine", nullptr},
    {"__qualname__", getQualname, setQualname, "qualified name of the coroutine", nullptr},
    {"cr_await", getDelegate, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", getRunning, nullptr, nullptr, nullptr},
    {"cr_frame", getFrame, nullptr, nullptr, kCrFrame},
    {"cr_code", getCode, nullptr, nullptr, kCrCode},
    {"cr_suspended", getSuspended, nullptr, nullptr, nullptr},
    {"cr_state", getState, nullptr, "state of the coroutine", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Exposes the field that recordOrigin and KvCoro_New fill. With tracking off it stays null and
// reads as None.
KvMemberEntry coroMembers[] = {
    {"cr_origin", Kv_T_OBJREF_OR_NONE, offsetof(KvGenObj, gen_origin_or_finalizer), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Generators have a send slot but no await slot, so _KvCoro_GetAwaitableIter accepts one just when
// its code is flagged as an iterable coroutine.
KvAsyncSuite genAsync = {nullptr, nullptr, nullptr, gen::amSend};
KvAsyncSuite coroAsync = {coroAwait, nullptr, nullptr, gen::amSend};

// Ends where the frame's slots begin, since those are counted separately through tp_itemsize. The
// assertion makes a change in either record's layout fail the build.
constexpr Kv_ssize_t kBasicSize = static_cast<Kv_ssize_t>(offsetof(KvGenObj, gi_iframe) + offsetof(KvEvalFrame, frame_slots));
static_assert(kBasicSize == 152, "generator basic size");

}  // namespace

namespace gen {
// The forwarders give other units names for functions that have internal linkage above. The kv::
// prefix matters where the names coincide: an unqualified allocate here would find this function
// again and recurse without end.
KvGenObj *allocate(KvTypeObject *type, Kv_ssize_t slots) { return kv::allocate(type, slots); }
KvObject *send(KvObject *self, KvObject *value) { return sendMethod(self, value); }
KvObject *throwMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    return kv::throwMethod(self, args, nargs);
}
KvObject *throwCore(KvGenObj *g, bool closeOnExit, KvObject *type, KvObject *value, KvObject *tb) {
    return kv::throwCore(g, closeOnExit, type, value, tb);
}
// Hands yields and returns back as an outcome code plus a value, which spares the caller from
// creating and catching a StopIteration for a return.
int amSend(KvObject *self, KvObject *value, KvObject **result) {
    return _KvGen_ResumeSend(asGen(self), value, result);
}
void dealloc(KvObject *self) { genDealloc(self); }
void finalize(KvObject *self) { genFinalize(self); }
KvObject *repr(KvObject *self) { return genRepr(self); }
int traverseFrame(KvGenObj *g, KvVisitFn visit, void *arg) { return kv::traverseFrame(g, visit, arg); }
KvObject *sizeOf(KvObject *self, KvObject *unused) { return sizeofMethod(self, unused); }
KvObject *getName(KvObject *self, void *c) { return kv::getName(self, c); }
int setName(KvObject *self, KvObject *value, void *c) { return kv::setName(self, value, c); }
KvObject *getQualname(KvObject *self, void *c) { return kv::getQualname(self, c); }
int setQualname(KvObject *self, KvObject *value, void *c) { return kv::setQualname(self, value, c); }
KvObject *getDelegate(KvObject *self, void *c) { return kv::getDelegate(self, c); }
KvObject *getSuspended(KvObject *self, void *c) { return kv::getSuspended(self, c); }
KvObject *getState(KvObject *self, void *c) { return kv::getState(self, c); }
KvObject *getFrame(KvObject *self, void *c) { return kv::getFrame(self, c); }
KvObject *getCode(KvObject *self, void *c) { return kv::getCode(self, c); }
}  // namespace gen

}  // namespace kv

extern "C" {

// There is no tp_new and no base-type flag, so generators come from the creation functions in this
// unit and the type cannot be subclassed, which kindOf depends on.
KvTypeObject KvGen_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "generator",
    .tp_basicsize = kv::kBasicSize,
    .tp_itemsize = 8,
    .tp_dealloc = kv::genDealloc,
    .tp_as_async = &kv::genAsync,
    .tp_repr = kv::genRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::genTraverse,
    .tp_weaklistoffset = offsetof(KvGenObj, gen_weakrefs),
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::iterNext,
    .tp_methods = kv::genMethods,
    .tp_getset = kv::genGetSet,
    .tp_finalize = kv::genFinalize,
};

// Differs from the generator type in having an await slot and no tp_iter or tp_iternext: a
// coroutine cannot be looped over directly and is driven through send or its wrapper.
KvTypeObject KvCoro_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "coroutine",
    .tp_basicsize = kv::kBasicSize,
    .tp_itemsize = 8,
    .tp_dealloc = kv::genDealloc,
    .tp_as_async = &kv::coroAsync,
    .tp_repr = kv::genRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::genTraverse,
    .tp_weaklistoffset = offsetof(KvGenObj, gen_weakrefs),
    .tp_methods = kv::coroMethods,
    .tp_members = kv::coroMembers,
    .tp_getset = kv::coroGetSet,
    .tp_finalize = kv::genFinalize,
};

// Iterable, unlike the coroutine it wraps, and it has fixed size because the frame stays in the
// coroutine.
KvTypeObject _KvCoroAwaitWrapper_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "coroutine_wrapper",
    .tp_basicsize = sizeof(kv::AwaitWrapper),
    .tp_dealloc = kv::wrapperDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "A wrapper object implementing __await__ for coroutines.",
    .tp_traverse = kv::wrapperTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::wrapperNext,
    .tp_methods = kv::wrapperMethods,
};

KvObject *_Kv_MakeCoro(KvObject *func) noexcept {
    auto *fn = reinterpret_cast<KvFunctionObj *>(func);
    auto *code = reinterpret_cast<KvCodeObj *>(fn->func_code);
    // Masking keeps the three kind flags and ignores the rest, so a generator whose code also
    // carries the iterable-coroutine flag still becomes a plain generator.
    int kind = code->co_flags & (KV_CO_GENERATOR | KV_CO_COROUTINE | KV_CO_ASYNC_GENERATOR);
    KvTypeObject *type = kind == KV_CO_GENERATOR        ? &KvGen_Type
                         : kind == KV_CO_ASYNC_GENERATOR ? &KvAsyncGen_Type
                                                         : &KvCoro_Type;
    // The object comes back with an empty frame and in state CLEARED; this function does not fill
    // the frame, so the result cannot be resumed until the caller has done so.
    KvGenObj *gen = kv::allocate(type, code->co_framesize - 10);
    if (gen == nullptr) return nullptr;
    gen->gen_name = Kv_NEWREF(fn->func_name);
    gen->gen_qualname = Kv_NEWREF(fn->func_qualname);
    KvObject_GC_Track(gen);
    // Failure can simply release the object: with the state still CLEARED the finaliser returns at
    // once and the deallocator does not touch the frame.
    if (type == &KvCoro_Type && kv::recordOrigin(gen) < 0) {
        Kv_DECREF(gen);
        return nullptr;
    }
    return reinterpret_cast<KvObject *>(gen);
}

// Returns a tuple of (filename, line, name) entries, innermost first. The frame passed in must be
// null or complete, as skipping of unfinished frames starts with its callers.
KvObject *_KvCoro_ComputeOrigin(int depth, KvEvalFrame *frame) noexcept {
    int n = 0;
    // The chain is walked once just to count, because the tuple needs its size up front. With a
    // depth of 5 and 3 complete frames n ends at 3; with a depth of 2 it stops at 2.
    for (KvEvalFrame *f = frame; f != nullptr && n < depth; n++) {
        f = f->previous;
        while (f != nullptr && _KvFrame_IsUnfinished(f)) f = f->previous;
    }
    KvObject *origin = KvTuple_New(n);
    if (origin == nullptr) return nullptr;
    KvEvalFrame *f = frame;
    // Repeats the counting walk step for step, so f is non-null for all n rounds. A change to the
    // skipping rule has to be made in both loops.
    for (int i = 0; i < n; i++) {
        KvCodeObj *code = kv::frameCode(f);
        int line = KvCode_Addr2Line(code, static_cast<int>(KvUnstable_InterpreterFrame_GetLasti(f)));
        KvObject *entry = Kv_BuildValue("OiO", code->co_filename, line, code->co_name);
        if (entry == nullptr) {
            Kv_DECREF(origin);
            return nullptr;
        }
        // The tuple takes over the reference to entry, so it is not released here. Releasing a
        // partly filled tuple on failure is fine, as unfilled items are null.
        KvTuple_SET_ITEM(origin, i, entry);
        f = f->previous;
        while (f != nullptr && _KvFrame_IsUnfinished(f)) f = f->previous;
    }
    return origin;
}

// Entry point for next and send. A null value means plain iteration. KV_SEND_ERROR without an
// exception set stands for exhaustion in that case, so callers must not assume an error is
// pending.
KvSendOutcome _KvGen_ResumeSend(KvGenObj *gen, KvObject *value, KvObject **result) noexcept {
    *result = nullptr;
    switch (gen->gi_frame_state) {
    case KV_GEN_FRAME_CREATED:
        // A body that has not started has no yield expression to receive a value, so just None or
        // null is accepted. The refusal leaves the state as CREATED.
        if (value != nullptr && value != Kv_None) {
            KvErr_SetString(KvExc_TypeError, kv::texts(gen).justStarted);
            return KV_SEND_ERROR;
        }
        break;
    case KV_GEN_FRAME_RUNNING:
        kv::raiseAlreadyExecuting(gen);
        return KV_SEND_ERROR;
    case KV_GEN_FRAME_CLEARED:
        if (kv::kindOf(gen) == kv::Kind::Coroutine) {
            kv::raiseReusedCoroutine();
            return KV_SEND_ERROR;
        }
        // Sending to a finished generator counts as an immediate return of None, while iterating
        // it ends silently.
        if (value == nullptr) return KV_SEND_ERROR;  // plain exhaustion
        *result = Kv_None;
        return KV_SEND_RETURN;
    default:
        break;
    }
    // Set before the frame runs, so a nested attempt to resume the same generator lands in the
    // RUNNING case above.
    gen->gi_frame_state = KV_GEN_FRAME_RUNNING;
    return _KvGen_ResumeFrame(gen, value, result, 0);
}

// Expects the state to be RUNNING already and, with throwflag set, an exception pending.
// Afterwards the state tells what happened: suspended means a yield, anything else means the frame
// finished.
KvSendOutcome _KvGen_ResumeFrame(KvGenObj *gen, KvObject *value, KvObject **result, int throwflag) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvEvalFrame *frame = &gen->gi_iframe;
    *result = nullptr;
    // The pushed value becomes the result of the yield expression on which the frame stopped.
    kv::pushValue(frame, value == nullptr ? Kv_None : value);

    // Puts the generator's handled exception on top of the thread's stack of them, so the body
    // sees its own and not the caller's. It must happen before the re-raise below, which takes its
    // context from the top entry.
    gen->gen_exc_state.previous_item = tstate->exc_info;
    tstate->exc_info = &gen->gen_exc_state;

    if (throwflag && gen->gen_exc_state.exc_value != nullptr && gen->gen_exc_state.exc_value != Kv_None) {
        // Re-raise so that the thrown exception's context is what the generator handles.
        KvObject *exc = _KvErr_GetRaisedException(tstate);
        if (exc != nullptr) {
            _KvErr_SetObject(tstate, reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
            Kv_DECREF(exc);
        }
    }

    KvObject *ret = kv::runFrame(tstate, frame, throwflag);
    // The state is tested before ret, because a yielded None and a returned None look the same.
    if (_KvGen_IsSuspended(gen->gi_frame_state)) {
        *result = ret;
        return KV_SEND_NEXT;
    }
    if (ret == nullptr) return KV_SEND_ERROR;
    // Return of None during plain iteration becomes the exception-free end, so a for loop does not
    // pay for a StopIteration. Async generators are excluded, as their end has to be reported
    // explicitly.
    if (ret == Kv_None && value == nullptr && kv::kindOf(gen) != kv::Kind::AsyncGen) {
        Kv_DECREF(ret);
        return KV_SEND_ERROR;
    }
    *result = ret;
    return KV_SEND_RETURN;
}

// Counterpart of the linking in _KvGen_ResumeFrame for a frame that has finished running. The
// state and the thread's handled-exception link are settled first, since clearing the locals can
// run arbitrary code.
void _KvGen_ClearFrameOfGenerator(KvThreadState *tstate, KvEvalFrame *frame) noexcept {
    KvGenObj *gen = _KvGen_FromFrame(frame);
    gen->gi_frame_state = KV_GEN_FRAME_CLEARED;
    // The entry lives inside the generator, so leaving the thread pointing at it would dangle once
    // the generator is freed.
    tstate->exc_info = gen->gen_exc_state.previous_item;
    gen->gen_exc_state.previous_item = nullptr;
    frame->previous = nullptr;
    _KvFrame_ClearExceptCode(frame);
    Kv_CLEAR(gen->gen_exc_state.exc_value);
}

// Returns the value the generator returned while closing, None if there was nothing to return, or
// null with an error.
KvObject *_KvGen_Close(KvGenObj *gen) noexcept {
    int8_t state = gen->gi_frame_state;
    // The body has not begun, so no handler or finally block can be waiting and the frame is
    // simply dropped.
    if (state == KV_GEN_FRAME_CREATED) {
        gen->gi_frame_state = KV_GEN_FRAME_CLEARED;
        kv::dropFrame(gen);
        Kv_RETURN_NONE;
    }
    if (state == KV_GEN_FRAME_CLEARED) Kv_RETURN_NONE;
    if (state == KV_GEN_FRAME_RUNNING) {
        kv::raiseAlreadyExecuting(gen);
        return nullptr;
    }
    // Blocks re-entry while the delegate's close method runs, which may be arbitrary code.
    gen->gi_frame_state = KV_GEN_FRAME_RUNNING;
    int err = 0;
    if (state == KV_GEN_FRAME_DELEGATING) {
        Ref delegate = Ref::borrow(kv::delegateOf(gen));
        // The inner iterator is closed before the outer body sees anything, so cleanup goes from
        // the inside out.
        err = kv::closeDelegate(delegate.get());
    }
    // Dropping the frame gives the same result as running it here, as no handler in the body would
    // notice. A delegate's failure still goes to the caller.
    if (kv::canCloseWithoutRunning(gen)) {
        gen->gi_frame_state = KV_GEN_FRAME_CLEARED;
        kv::dropFrame(gen);
        if (err == 0) Kv_RETURN_NONE;
        return nullptr;
    }
    // If closing the delegate failed, its exception is pending and is raised in the body instead
    // of GeneratorExit.
    if (err == 0) KvErr_SetNone(KvExc_GeneratorExit);
    KvObject *result = nullptr;
    KvSendOutcome outcome = _KvGen_ResumeFrame(gen, Kv_None, &result, 1);
    if (outcome == KV_SEND_RETURN) return result;
    // The body caught the exit and yielded again. The yielded value is dropped and the generator
    // stays suspended, so it can still be resumed or closed later.
    if (outcome == KV_SEND_NEXT) {
        Kv_DECREF(result);
        KvErr_SetString(KvExc_RuntimeError, kv::texts(gen).ignoredExit);
        return nullptr;
    }
    // GeneratorExit escaping from the body is the normal way to finish and is swallowed. Other
    // exceptions raised during cleanup reach the caller.
    if (KvErr_ExceptionMatches(KvExc_GeneratorExit)) {
        KvErr_Clear();
        Kv_RETURN_NONE;
    }
    return nullptr;
}

int _KvGen_SetStopIterationValue(KvObject *value) noexcept {
    if (value == nullptr) {
        KvErr_SetNone(KvExc_StopIteration);
        return 0;
    }
    // Passed as the one positional argument, so a tuple stays one value.
    KvObject *exc = KvObject_CallOneArg(KvExc_StopIteration, value);
    // If the instance cannot be built, the error from that attempt is left pending in place of the
    // StopIteration.
    if (exc == nullptr) return -1;
    KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
    Kv_DECREF(exc);
    return 0;
}

// Inverse of the function above: takes a pending StopIteration off the thread and yields its
// value. No pending exception counts as a result of None; another exception is left pending and
// gives -1 without writing pvalue.
int _KvGen_FetchStopIterationValue(KvObject **pvalue) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *value = nullptr;
    if (KvErr_ExceptionMatches(KvExc_StopIteration)) {
        KvObject *exc = _KvErr_GetRaisedException(tstate);
        // The value gets its own reference before the exception that holds it is released.
        value = Kv_XNEWREF(reinterpret_cast<KvStopIterationObject *>(exc)->value);
        Kv_DECREF(exc);
    } else if (KvErr_Occurred()) {
        return -1;
    }
    *pvalue = value == nullptr ? Kv_None : value;
    return 0;
}

KvObject *KvGen_GetCode(KvGenObj *gen) noexcept { return Kv_NEWREF(reinterpret_cast<KvObject *>(kv::codeOf(gen))); }

KvObject *_KvCoro_GetAwaitableIter(KvObject *o) noexcept {
    // A generator qualifies when its code carries the iterable-coroutine flag; such objects are
    // awaited by using them directly, without a call to am_await.
    auto isCoroutineLike = [](KvObject *x) {
        return KvCoro_CheckExact(x) ||
               (KvGen_CheckExact(x) && (kv::codeOf(kv::asGen(x))->co_flags & KV_CO_ITERABLE_COROUTINE));
    };
    if (isCoroutineLike(o)) return Kv_NEWREF(o);
    KvTypeObject *t = KV_TYPE(o);
    if (t->tp_as_async != nullptr && t->tp_as_async->am_await != nullptr) {
        KvObject *res = t->tp_as_async->am_await(o);
        if (res == nullptr) return nullptr;
        // An await method that returns a coroutine is refused, since the result is going to be
        // iterated and a coroutine is not an iterator.
        if (isCoroutineLike(res)) {
            KvErr_Format(KvExc_TypeError, "%T.__await__() must return an iterator, not coroutine", o);
            Kv_DECREF(res);
            return nullptr;
        }
        KvIterNextFn next = KV_TYPE(res)->tp_iternext;
        if (next == nullptr) {
            KvErr_Format(KvExc_TypeError, "%T.__await__() must return an iterator, not %T", o, res);
            Kv_DECREF(res);
            return nullptr;
        }
        return res;
    }
    KvErr_Format(KvExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
    return nullptr;
}

}  // extern "C"

// ---- creation from a frame object ------------------------------------------------------

namespace kv {
namespace {

/// A generator-like object of the type made from the frame object's own frame; consumes
/// the reference to the frame object. The frame object's record belongs to the frame
/// objects, which lend their frame through two accessors.
KvObject *newFromFrameObject(KvTypeObject *type, KvFrameObj *frameObj, KvObject *name, KvObject *qualname) {
    KvObject *fo = reinterpret_cast<KvObject *>(frameObj);
    // Borrowed from the frame object, as is code below; both are read before the frame object is
    // released.
    KvEvalFrame *src = _KvFrameObject_GetFrame(frameObj);
    KvCodeObj *code = kvFrameCode(src);
    // Space for the code's local slots plus its deepest value stack, which the copied frame needs
    // to be able to run.
    KvGenObj *gen = allocate(type, code->co_slotcount + code->co_stacksize);
    if (gen == nullptr) {
        Kv_DECREF(fo);
        return nullptr;
    }
    _KvFrame_Duplicate(src, &gen->gi_iframe);
    // Unlike in _Kv_MakeCoro, the frame is complete at this point, so the object is ready for its
    // first resume.
    gen->gi_frame_state = KV_GEN_FRAME_CREATED;
    // The frame object is pointed at the copy inside the generator, so anyone still holding it
    // sees the frame that will actually run. The owner is set after the copy, overwriting whatever
    // owner came along with it.
    _KvFrameObject_SetFrame(frameObj, &gen->gi_iframe);
    gen->gi_iframe.owner = KV_FRAME_OWNED_BY_GENERATOR;
    Kv_DECREF(fo);
    // code is still valid after the release above, because the generator's own frame now refers to
    // it. Missing names fall back to those recorded in the code object.
    gen->gen_name = Kv_NEWREF(name != nullptr ? name : code->co_name);
    gen->gen_qualname = Kv_NEWREF(qualname != nullptr ? qualname : code->co_qualname);
    KvObject_GC_Track(gen);
    return reinterpret_cast<KvObject *>(gen);
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *KvGen_NewWithQualName(KvFrameObj *frame, KvObject *name, KvObject *qualname) noexcept {
    return kv::newFromFrameObject(&KvGen_Type, frame, name, qualname);
}

KvObject *KvGen_New(KvFrameObj *frame) noexcept { return KvGen_NewWithQualName(frame, nullptr, nullptr); }

KvObject *KvCoro_New(KvFrameObj *frame, KvObject *name, KvObject *qualname) noexcept {
    KvObject *coro = kv::newFromFrameObject(&KvCoro_Type, frame, name, qualname);
    if (coro == nullptr) return nullptr;
    KvThreadState *tstate = _KvThreadState_GET();
    int depth = kv::originDepth(tstate);
    if (depth > 0) {
        // Starts at the current complete frame itself and not at its caller, unlike recordOrigin:
        // here no frame for the new coroutine is on the thread's chain.
        KvObject *origin = _KvCoro_ComputeOrigin(depth, _KvEval_CurrentCompleteFrame());
        if (origin == nullptr) {
            Kv_DECREF(coro);
            return nullptr;
        }
        reinterpret_cast<KvGenObj *>(coro)->gen_origin_or_finalizer = origin;
    }
    return coro;
}

KvObject *KvAsyncGen_New(KvFrameObj *frame, KvObject *name, KvObject *qualname) noexcept {
    return kv::newFromFrameObject(&KvAsyncGen_Type, frame, name, qualname);
}

}  // extern "C"

// Objects/frameobject.cpp: frame objects, the "frame" type that shows an evaluation frame to
// Kavrel code and native callers, and the runtime hooks that make one for a live frame and
// move an ending frame into it.
// Invariant: frame_ptr->frame_object == this object; the object owns frame_data's references
// only while frame_ptr is &frame_data and frame_data.owner is 2.

#include "internal/frameobject.h"

#include "Kavrel.h"
#include "funcobject.h"
#include "structmember.h"
#include "internal/gen.h"
#include "internal/legacy_tracing.h"
#include "internal/errors.h"
#include "internal/opcode.h"
#include "internal/ref.h"
#include "internal/state.h"

// Defined with the warnings (Kavrel/warnings_entry.cpp); no header declares it.
extern "C" {
KV_EXPORT void _KvWarn_CoroutineNeverAwaited(KvObject *coro) KV_NOEXCEPT;
}

namespace kv {
namespace {

// The cast checks nothing, so op must already be known to be a frame. The type's own slots get
// that from the type; KvEval_EvalFrameEx, which can be handed another object, tests with
// KvFrame_Check first.
inline KvFrameObj *asFrame(KvObject *op) noexcept { return reinterpret_cast<KvFrameObj *>(op); }
inline KvObject *asObj(KvFrameObj *f) noexcept { return reinterpret_cast<KvObject *>(f); }
// Gives either the object's own frame_data or a live frame stored elsewhere. The pointer is null
// between _KvFrame_New_NoTrack and the caller's assignment of frame_ptr, so an object in that
// state must not come here.
inline KvEvalFrame *shown(KvObject *op) noexcept { return asFrame(op)->frame_ptr; }

/// True while the object owns the frame record it shows.
inline bool ownsFrame(KvFrameObj *f) noexcept {
    // The address is compared first because frame_data is left unfilled until a frame is built in
    // it or moved into it. Reading its owner field before that would give an arbitrary value.
    return f->frame_ptr == &f->frame_data && f->frame_data.owner == KV_FRAME_OWNED_BY_FRAME_OBJECT;
}

/// Closes the slots from the top down and empties the value stack.
void closeSlots(KvEvalFrame *frame) noexcept {
    // The range starts at the local variables, not at the value stack, so this unbinds the locals
    // too. The stack pointer is lowered before the references go, because releasing one can run a
    // finalizer that looks at this frame, and it must then find the frame empty. A second call
    // finds n == 0.
    Kv_ssize_t n = frame->stackpointer - frame->frame_slots;
    frame->stackpointer = frame->frame_slots;
    _KvRef_ClearRange(frame->frame_slots, n);
}

/// The references a frame object keeps besides its frame; what the collector clears.
void clearOwnFields(KvFrameObj *f) noexcept {
    Kv_CLEAR(f->f_trace);
    Kv_CLEAR(f->extra_locals);
    Kv_CLEAR(f->locals_snapshot);
    Kv_CLEAR(f->overwritten_locals);
}

// Shared by the collector and the clear() method. The code, the function and back_link stay, so a
// cleared frame can still report its code, line and outer frame. frame_ptr may still be null if no
// frame was ever attached.
void collectorClearCore(KvFrameObj *f) noexcept {
    clearOwnFields(f);
    KvEvalFrame *frame = f->frame_ptr;
    if (frame == nullptr) return;
    closeSlots(frame);
    // The field is emptied before the reference is dropped, so code run by the release doesn't
    // find a dying mapping through the frame.
    KvObject *locals = frame->frame_locals;
    frame->frame_locals = nullptr;
    Kv_XDECREF(locals);
}

int frameClear(KvObject *op) {
    collectorClearCore(asFrame(op));
    return 0;
}

// The frame's references are visited only when this object owns them. Those of a live frame belong
// to the thread or the generator that holds it, and reporting them here as well would give the
// collector more references than really exist.
int frameTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    KvFrameObj *f = asFrame(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(f->back_link));
    Kv_VISIT(f->f_trace);
    Kv_VISIT(f->extra_locals);
    Kv_VISIT(f->locals_snapshot);
    Kv_VISIT(f->overwritten_locals);
    if (f->frame_ptr != nullptr && f->frame_ptr->owner == KV_FRAME_OWNED_BY_FRAME_OBJECT) {
        // The frame's link to this very object is not a reference it owns.
        KvObject *self = f->frame_ptr->frame_object;
        f->frame_ptr->frame_object = nullptr;
        int r = _KvFrame_VisitRefs(f->frame_ptr, visit, arg);
        // Put back before r is tested, so a visitor that stops the walk early still leaves the
        // link in place.
        f->frame_ptr->frame_object = self;
        if (r) return r;
    }
    return 0;
}

// Teardown depends on who owns the frame. For a live frame elsewhere just the object's own fields
// are dropped; for an owned frame its code, function, locals and slots go as well.
void frameDealloc(KvObject *op) {
    KvFrameObj *f = asFrame(op);
    // Untracking comes first so that a collection started by one of the releases below can't
    // traverse a half-dismantled object. The test is needed because _KvFrameObject_NewForFrame
    // hands out untracked objects, which may die without having been tracked.
    if (KvObject_GC_IsTracked(op)) KvObject_GC_UnTrack(op);
    if (f->frame_weakrefs != nullptr) KvObject_ClearWeakRefs(op);
    if (ownsFrame(f)) {
        KvEvalFrame *frame = &f->frame_data;
        // Code and function are taken out into local variables and their fields set to null before
        // anything is released. The code goes last, after the slots and the function that were
        // used with it.
        KvTaggedRef code = frame->executable;
        KvTaggedRef func = frame->func_ref;
        frame->executable = kvRefNull;
        frame->func_ref = kvRefNull;
        KvObject *locals = frame->frame_locals;
        frame->frame_locals = nullptr;
        closeSlots(frame);
        _KvRef_Close(func);
        Kv_XDECREF(locals);
        _KvRef_Close(code);
    }
    // This is the one place that drops the link to the outer frame; neither clearing path touches
    // it.
    Kv_CLEAR(f->back_link);
    clearOwnFields(f);
    KvObject_GC_Del(op);
}

// Borrowed: the result lives as long as the frame does. KvFrame_GetCode is the variant that
// returns a new reference.
KvCodeObj *codeOf(KvObject *op) noexcept { return kvFrameCode(shown(op)); }

KvObject *frameRepr(KvObject *op) {
    KvCodeObj *code = codeOf(op);
    return KvUnicode_FromFormat("<frame at %p, file %R, line %d, code %S>", op, code->co_filename,
                                KvFrame_GetLineNumber(asFrame(op)), code->co_name);
}

// ---- attributes ----

KvObject *getBack(KvObject *op, void *) {
    KvObject *back = reinterpret_cast<KvObject *>(KvFrame_GetBack(asFrame(op)));
    // A null result means either that there is no outer frame or that making its object failed.
    // The error indicator tells the two apart, and just the first becomes None.
    if (back == nullptr) {
        if (KvErr_Occurred()) return nullptr;
        Kv_RETURN_NONE;
    }
    return back;
}

KvObject *getLocals(KvObject *op, void *) { return KvFrame_GetLocals(asFrame(op)); }

KvObject *getLineno(KvObject *op, void *) {
    int line = KvFrame_GetLineNumber(asFrame(op));
    // A negative number means that the current instruction has no source line, which Kavrel code
    // sees as None.
    if (line < 0) Kv_RETURN_NONE;
    return KvLong_FromLong(line);
}

// Declared early because the attribute table needs its address; the body is further down with the
// other jump rules.
int setLineno(KvObject *op, KvObject *value, void *);

KvObject *getTrace(KvObject *op, void *) {
    KvObject *t = asFrame(op)->f_trace;
    return Kv_NewRef(t != nullptr ? t : Kv_None);
}

int setTrace(KvObject *op, KvObject *value, void *) {
    KvFrameObj *f = asFrame(op);
    // Assigning None and deleting the attribute both arrive at the same state, a null f_trace,
    // which getTrace shows as None.
    if (value == Kv_None) value = nullptr;
    if (value == f->f_trace) return 0;
    // A frame that asked for opcode events before it had a trace function gets them now.
    if (value != nullptr && f->f_trace_opcodes && _KvEval_SetOpcodeTrace(f, 1) < 0) return -1;
    // Stored after the opcode tracing call has succeeded, so a failure leaves the former trace
    // function in place. The field takes its own reference to the new function.
    Kv_XSETREF(f->f_trace, Kv_XNewRef(value));
    return 0;
}

KvObject *getLasti(KvObject *op, void *) { return KvLong_FromLong(KvFrame_GetLasti(asFrame(op))); }

KvObject *getGlobals(KvObject *op, void *) { return KvFrame_GetGlobals(asFrame(op)); }
KvObject *getBuiltins(KvObject *op, void *) { return KvFrame_GetBuiltins(asFrame(op)); }

KvObject *getCode(KvObject *op, void *) {
    // Audit hooks see the read before the code object is handed out and can refuse it by raising.
    // Native callers of KvFrame_GetCode don't pass through this event.
    if (KvSys_Audit("object.__getattr__", "Os", op, "f_code") < 0) return nullptr;
    return reinterpret_cast<KvObject *>(KvFrame_GetCode(asFrame(op)));
}

KvObject *getTraceOpcodes(KvObject *op, void *) { return KvBool_FromLong(asFrame(op)->f_trace_opcodes); }

int setTraceOpcodes(KvObject *op, KvObject *value, void *) {
    if (value == nullptr) {
        KvErr_Format(KvExc_AttributeError, "attribute 'f_trace_opcodes' of '%.100s' objects cannot be deleted",
                     KV_TYPE(op)->tp_name);
        return -1;
    }
    if (!KvBool_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "attribute value type must be bool");
        return -1;
    }
    KvFrameObj *f = asFrame(op);
    bool on = value == Kv_True;
    // Switching on without a trace function just records the wish in f_trace_opcodes, and setTrace
    // acts on it once a function is set. Switching off goes to the evaluator in either case.
    if (!on || f->f_trace != nullptr) {
        if (_KvEval_SetOpcodeTrace(f, on) < 0) return -1;
    }
    // Written last, so the attribute keeps its old value when the evaluator refuses the change.
    f->f_trace_opcodes = on;
    return 0;
}

KvObject *getGenerator(KvObject *op, void *) { return KvFrame_GetGenerator(asFrame(op)); }

// A null second function makes an attribute read-only. The three entries with a setter also
// receive deletion, as a null value: f_trace accepts it, while f_lineno and f_trace_opcodes raise
// AttributeError.
KvGetSetEntry frameGetSet[] = {
    {"f_back", getBack, nullptr, nullptr, nullptr},
    {"f_locals", getLocals, nullptr, nullptr, nullptr},
    {"f_lineno", getLineno, setLineno, nullptr, nullptr},
    {"f_trace", getTrace, setTrace, nullptr, nullptr},
    {"f_lasti", getLasti, nullptr, nullptr, nullptr},
    {"f_globals", getGlobals, nullptr, nullptr, nullptr},
    {"f_builtins", getBuiltins, nullptr, nullptr, nullptr},
    {"f_code", getCode, nullptr, nullptr, nullptr},
    {"f_trace_opcodes", getTraceOpcodes, setTraceOpcodes, nullptr, nullptr},
    {"f_generator", getGenerator, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A plain byte that is read and written directly, because changing it needs no further action.
// f_trace_opcodes goes through a setter instead, since the evaluator has to be told.
KvMemberEntry frameMembers[] = {
    {"f_trace_lines", Kv_T_BOOLBYTE, offsetof(KvFrameObj, f_trace_lines), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- methods ----

KvObject *frameClearMethod(KvObject *op, KvObject *) {
    // What happens depends on the owner of the frame. A generator's frame is cleared by closing
    // the generator if it has not started, a frame on a thread's stack is refused as executing,
    // and what remains is cleared in place.
    KvFrameObj *f = asFrame(op);
    KvEvalFrame *frame = f->frame_ptr;
    if (frame->owner == KV_FRAME_OWNED_BY_GENERATOR) {
        KvGenObj *gen = _KvGen_FromFrame(frame);
        int8_t state = gen->gi_frame_state;
        // The generator has already let go of its frame contents, so there is nothing to do and
        // repeated calls succeed.
        if (state == KV_GEN_FRAME_CLEARED) Kv_RETURN_NONE;
        if (state == KV_GEN_FRAME_RUNNING) {
            KvErr_SetString(KvExc_RuntimeError, "cannot clear an executing frame");
            return nullptr;
        }
        if (_KvGen_IsSuspended(state)) {
            KvErr_SetString(KvExc_RuntimeError, "cannot clear an suspended frame");
            return nullptr;
        }
        // The states handled above leave a generator that was created but not started. Closing
        // such a coroutine would hide that nobody awaited it, so the warning is given first.
        if (kvFrameCode(frame)->co_flags & KV_CO_COROUTINE) {
            _KvWarn_CoroutineNeverAwaited(reinterpret_cast<KvObject *>(gen));
        }
        // Closing a generator that never started drops its frame; the locals then move here.
        Ref keep = Ref::borrow(reinterpret_cast<KvObject *>(gen));
        // The reference in keep holds the generator through the close and whatever code that runs,
        // even if the caller's last one goes away meanwhile.
        KvObject *r = _KvGen_Close(gen);
        if (r == nullptr) return nullptr;
        Kv_DECREF(r);
        // Ownership is tested afresh because the close may have moved the frame into this object
        // and changed f->frame_ptr. The local variable frame may be stale by now and must not be
        // used after the close.
        if (ownsFrame(f)) collectorClearCore(f);
        Kv_RETURN_NONE;
    }
    if (frame->owner == KV_FRAME_OWNED_BY_THREAD) {
        KvErr_SetString(KvExc_RuntimeError, "cannot clear an executing frame");
        return nullptr;
    }
    collectorClearCore(f);
    Kv_RETURN_NONE;
}

KvObject *frameSizeOf(KvObject *op, KvObject *) {
    KvCodeObj *code = codeOf(op);
    // The fixed part ends where the slots begin, and the slots take 8 bytes apiece. co_framesize
    // counts the frame header too, so that is subtracted: with co_framesize equal to
    // kvFrameHeaderWords + 6, the result is the fixed part plus 48.
    Kv_ssize_t size = static_cast<Kv_ssize_t>(offsetof(KvFrameObj, frame_data) + offsetof(KvEvalFrame, frame_slots)) +
                      8 * static_cast<Kv_ssize_t>(code->co_framesize - kvFrameHeaderWords);
    return KvLong_FromSsize_t(size);
}

KvMethodEntry frameMethods[] = {
    {"clear", KV_CFUNC(frameClearMethod), METH_ZEROARGS,
     "clear($self, /)\n--\n\nClear all references held by the frame."},
    {"__sizeof__", KV_CFUNC(frameSizeOf), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nReturn the size of the frame in memory, in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- jumping (assignment to f_lineno) ----

int setLineno(KvObject *op, KvObject *value, void *) {
    if (value == nullptr) {
        KvErr_Format(KvExc_AttributeError, "attribute 'f_lineno' of '%.100s' objects cannot be deleted",
                     KV_TYPE(op)->tp_name);
        return -1;
    }
    // An exact int is required, so instances of int subclasses are refused as well, with
    // ValueError rather than TypeError.
    if (!KvLong_CheckExact(value)) {
        KvErr_SetString(KvExc_ValueError, "lineno must be an integer");
        return -1;
    }
    KvThreadState *tstate = KvThreadState_Get();
    // The thread state records which trace event is being delivered. It is negative when no trace
    // function is running, which the default branch reports separately from an unknown event
    // number.
    int event = tstate->what_event;
    switch (event) {
    case 0:
        KvErr_SetString(KvExc_ValueError, "can't jump from the 'call' trace event of a new frame");
        return -1;
    // This group alone goes on to the jump. The other cases differ just in the message they raise,
    // and they return before the frame is touched.
    case 1: case 3: case 5: case 7: case 8: case 9: case 18:
        break;
    case 2: case 6: case 11: case 12: case 13: case 14: case 17:
        KvErr_SetString(KvExc_ValueError, "can only jump from a 'line' trace event");
        return -1;
    case 4: case 16:
        KvErr_SetString(KvExc_ValueError, "can't jump during a call");
        return -1;
    default:
        if (event < 0) {
            KvErr_SetString(KvExc_ValueError, "f_lineno can only be set in a trace function");
            return -1;
        }
        KvErr_SetString(KvExc_SystemError, "unexpected event type");
        return -1;
    }
    // Whether the line exists and the value stack allows the jump is decided there, and so is the
    // range check on the number.
    return _KvFrame_JumpToLine(asFrame(op), value);
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// The basic size stops at frame_slots and the item size is one slot, so the object, its frame
// record and the slots form a single block. That is what lets an ending frame be copied into an
// object allocated earlier without needing memory at that moment.
KvTypeObject KvFrame_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "frame",
    .tp_basicsize = static_cast<Kv_ssize_t>(offsetof(KvFrameObj, frame_data) + offsetof(KvEvalFrame, frame_slots)),
    .tp_itemsize = sizeof(KvTaggedRef),
    .tp_dealloc = kv::frameDealloc,
    .tp_repr = kv::frameRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::frameTraverse,
    .tp_clear = kv::frameClear,
    .tp_weaklistoffset = offsetof(KvFrameObj, frame_weakrefs),
    .tp_methods = kv::frameMethods,
    .tp_members = kv::frameMembers,
    .tp_getset = kv::frameGetSet,
};

// Returns an object with a null frame_ptr and frame_data not filled in. The caller must point
// frame_ptr at a frame before using it, and must not have it tracked while its contents can't be
// traversed.
KvFrameObj *_KvFrame_New_NoTrack(KvCodeObj *code) noexcept {
    // Room for the local variables and the deepest value stack: 3 variables and a stack size of 4
    // give 7 slots. It is reserved even when the object at first shows a live frame, since that
    // frame may later be moved in.
    Kv_ssize_t slots = static_cast<Kv_ssize_t>(code->co_slotcount) + code->co_stacksize;
    KvFrameObj *f = KvObject_GC_NewVar(KvFrameObj, &KvFrame_Type, slots);
    if (f == nullptr) return nullptr;
    f->back_link = nullptr;
    f->frame_ptr = nullptr;
    f->f_trace = nullptr;
    // Zero means that the line is worked out from the instruction pointer; KvFrame_GetLineNumber
    // uses the field just when it is positive.
    f->f_lineno = 0;
    f->f_trace_lines = 1;
    f->f_trace_opcodes = 0;
    f->extra_locals = nullptr;
    f->locals_snapshot = nullptr;
    f->overwritten_locals = nullptr;
    f->frame_weakrefs = nullptr;
    return f;
}

// Builds a frame that has not run and is owned by its object from the start, with a function made
// for it out of code and globals. Null or wrongly typed code or globals give an internal-call
// error; locals may be null.
KvFrameObj *KvFrame_New(KvThreadState *, KvCodeObj *code, KvObject *globals, KvObject *locals) noexcept {
    if (code == nullptr || !KvCode_Check(reinterpret_cast<KvObject *>(code)) || globals == nullptr ||
        !KvDict_Check(globals)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvObject *builtins = _KvDict_FindBuiltinsOfGlobals(globals);
    if (builtins == nullptr) return nullptr;
    KvFrameConstructor desc{};
    desc.fc_globals = globals;
    desc.fc_builtins = builtins;
    desc.fc_name = code->co_name;
    desc.fc_qualname = code->co_name;
    desc.fc_code = reinterpret_cast<KvObject *>(code);
    Ref func{reinterpret_cast<KvObject *>(_KvFunction_NewFromParts(&desc))};
    // The lookup's reference is dropped as soon as the function has been built, before its result
    // is checked, so the failure path doesn't leak it.
    Kv_DECREF(builtins);
    if (!func) return nullptr;
    KvFrameObj *f = _KvFrame_New_NoTrack(code);
    // This is the last step that can fail. After it the frame is filled in without an early
    // return, so a partly built frame isn't handed to the deallocator.
    if (f == nullptr) return nullptr;
    KvEvalFrame *frame = &f->frame_data;
    auto *fn = reinterpret_cast<KvFunctionObj *>(func.get());
    frame->previous = nullptr;
    frame->func_ref = _KvRef_FromObjNew(func.get());
    frame->executable = _KvRef_FromObjNew(reinterpret_cast<KvObject *>(code));
    // Globals and builtins are borrowed from the function. They stay valid because func_ref holds
    // a counted reference to that function, which is also why the local reference in func may go
    // at return.
    frame->frame_globals = fn->func_globals;
    frame->frame_builtins = fn->func_builtins;
    frame->frame_locals = Kv_XNewRef(locals);
    frame->frame_bits = 0;
    // A link without a count. A counted one would make the object keep itself alive.
    frame->frame_object = reinterpret_cast<KvObject *>(f);
    frame->resume_offset = 0;
    // The value stack is empty, so the pointer sits just above the variables. Those slots must be
    // set to null before anyone sees the frame, because closeSlots releases what lies below the
    // pointer.
    frame->stackpointer = frame->frame_slots + code->co_slotcount;
    for (int i = 0; i < code->co_slotcount; ++i) frame->frame_slots[i] = kvRefNull;
    f->frame_ptr = frame;
    frame->owner = KV_FRAME_OWNED_BY_FRAME_OBJECT;
    // Counts as complete, as if the prologue had run.
    frame->instr_ptr = code->co_code_adaptive + code->co_first_traceable + 1;
    // Tracked last, since a collection can traverse the object from here on and reads the owner,
    // slots and references set above.
    KvObject_GC_Track(f);
    return f;
}

KvCodeObj *KvFrame_GetCode(KvFrameObj *frame) noexcept {
    return reinterpret_cast<KvCodeObj *>(Kv_NewRef(reinterpret_cast<KvObject *>(kvFrameCode(frame->frame_ptr))));
}

int KvFrame_GetLasti(KvFrameObj *frame) noexcept {
    KvEvalFrame *f = frame->frame_ptr;
    Kv_ssize_t units = f->instr_ptr - kvFrameFirstUnit(f);
    // A code unit is two bytes and callers expect a byte offset, so 5 units past the first gives
    // 10. A frame still ahead of its first unit gives -1.
    return units < 0 ? -1 : static_cast<int>(2 * units);
}

int KvFrame_GetLineNumber(KvFrameObj *frame) noexcept {
    // A positive f_lineno overrides the computed line. A jump sets it back to 0 so that the new
    // position shows.
    if (frame->f_lineno > 0) return frame->f_lineno;
    KvEvalFrame *f = frame->frame_ptr;
    return KvCode_Addr2Line(kvFrameCode(f), static_cast<int>(2 * (f->instr_ptr - kvFrameFirstUnit(f))));
}

KvFrameObj *KvFrame_GetBack(KvFrameObj *frame) noexcept {
    // The link saved when the frame ended comes first, because the chain of running frames it once
    // stood in may be gone by now.
    if (frame->back_link != nullptr) return reinterpret_cast<KvFrameObj *>(Kv_NewRef(asObj(frame->back_link)));
    KvEvalFrame *prev = frame->frame_ptr->previous;
    while (prev != nullptr && _KvFrame_IsUnfinished(prev)) prev = prev->previous;
    // Null without an exception marks the outermost frame; null from the next step comes with one.
    // getBack relies on this difference.
    if (prev == nullptr) return nullptr;
    KvObject *fo = _KvFrame_EnsureFrameObject(prev);
    return fo ? reinterpret_cast<KvFrameObj *>(Kv_NewRef(fo)) : nullptr;
}

KvObject *KvFrame_GetLocals(KvFrameObj *frame) noexcept { return _KvFrame_LocalsForFrame(frame->frame_ptr); }

KvObject *KvFrame_GetGlobals(KvFrameObj *frame) noexcept {
    KvObject *g = frame->frame_ptr->frame_globals;
    return Kv_NewRef(g != nullptr ? g : Kv_None);
}

KvObject *KvFrame_GetBuiltins(KvFrameObj *frame) noexcept {
    KvObject *b = frame->frame_ptr->frame_builtins;
    return Kv_NewRef(b != nullptr ? b : Kv_None);
}

KvObject *KvFrame_GetGenerator(KvFrameObj *frame) noexcept {
    KvEvalFrame *f = frame->frame_ptr;
    // Once a generator's frame has been moved into the object its owner changes, so from then on
    // the answer is None.
    if (f->owner != KV_FRAME_OWNED_BY_GENERATOR) Kv_RETURN_NONE;
    return Kv_NewRef(reinterpret_cast<KvObject *>(_KvGen_FromFrame(f)));
}

// Looks a variable up by name in the slots and returns a new reference. The first slot with that
// name decides: if it is unbound, the search stops with NameError instead of trying later slots.
KvObject *KvFrame_GetVar(KvFrameObj *frameObj, KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "name must be str, not %s", KV_TYPE(name)->tp_name);
        return nullptr;
    }
    KvEvalFrame *frame = frameObj->frame_ptr;
    KvCodeObj *code = kvFrameCode(frame);
    uint16_t *first = code->co_code_adaptive;
    // A closure frame that has not started yet: its free variables are not copied in; do
    // what its first instruction would.
    if (frame->instr_ptr <= first && Kv_SIZE(reinterpret_cast<KvObject *>(code)) > 0 && (first[0] & 0xFF) == kv::Op::COPY_FREE_VARS &&
        !kvRefIsNull(frame->func_ref) && !kvRefIsTaggedInt(frame->func_ref) &&
        KvFunction_Check(kvRefObject(frame->func_ref))) {
        KvObject *closure = reinterpret_cast<KvFunctionObj *>(kvRefObject(frame->func_ref))->func_closure;
        int nfree = code->co_freecount;
        // Free variables occupy the last slots: with 5 slots and 2 free variables they are slots 3
        // and 4. The loop is also bounded by the closure's length, and it fills empty slots only,
        // so no reference is overwritten.
        int offset = code->co_slotcount - nfree;
        for (int i = 0; closure != nullptr && i < nfree && i < KvTuple_GET_SIZE(closure); ++i)
            if (kvRefIsNull(frame->frame_slots[offset + i]))
                frame->frame_slots[offset + i] = _KvRef_FromObjNew(KvTuple_GET_ITEM(closure, i));
        frame->instr_ptr = first + 1;  // the loop resumes after the copy it would have made
    }
    const uint8_t *kinds = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(code->co_slotkinds));
    for (int i = 0; i < code->co_slotcount; ++i) {
        KvObject *slotName = KvTuple_GET_ITEM(code->co_localsplusnames, i);
        // Identical string objects match at once; the character comparison is for equal strings
        // that are distinct objects.
        if (slotName != name) {
            int eq = KvUnicode_Check(slotName) ? KvUnicode_Compare(slotName, name) : 1;
            // -1 means both "sorts before" and "failed", so the error indicator has to be asked
            // before the slot is passed over.
            if (eq == -1 && KvErr_Occurred()) return nullptr;
            if (eq != 0) continue;
        }
        uint8_t kind = kinds[i];
        if ((kind & KV_SLOT_FREE) && !(code->co_flags & KV_CO_OPTIMIZED)) break;
        // A slot at or above the stack pointer isn't live. After clear() the pointer stands at the
        // first slot, so every name is then reported as missing. A null pointer skips this test.
        if (frame->stackpointer != nullptr && frame->frame_slots + i >= frame->stackpointer) break;
        KvTaggedRef r = frame->frame_slots[i];
        if (kvRefIsNull(r)) break;
        if (kvRefIsTaggedInt(r)) return _KvFrame_TaggedIntObject(frame, r);  // the binding keeps it
        KvObject *value = kvRefObject(r);
        // The slot of a captured variable is unwrapped only if it really holds a cell; otherwise
        // its content is taken as the value. An empty cell gives null and counts as unbound.
        if ((kind & (KV_SLOT_FREE | KV_SLOT_CELL)) && KvCell_Check(value)) value = reinterpret_cast<KvCellObject *>(value)->ob_ref;
        if (value == nullptr) break;
        return Kv_NewRef(value);
    }
    KvErr_Format(KvExc_NameError, "variable %R does not exist", name);
    return nullptr;
}

KvObject *KvFrame_GetVarString(KvFrameObj *frame, const char *name) noexcept {
    Ref n{KvUnicode_FromString(name)};
    if (!n) return nullptr;
    return KvFrame_GetVar(frame, n.get());
}

// These three change nothing and report success. f_locals asks _KvFrame_LocalsForFrame at each
// read, so callers have no separate copy to bring up to date through them.
int KvFrame_FastToLocalsWithError(KvFrameObj *) noexcept { return 0; }
void KvFrame_FastToLocals(KvFrameObj *) noexcept {}
void KvFrame_LocalsToFast(KvFrameObj *, int) noexcept {}

int _KvFrame_IsEntryFrame(KvFrameObj *frame) noexcept {
    KvEvalFrame *prev = frame->frame_ptr->previous;
    // True when the record just outside this one belongs to the native stack, which means native
    // code entered the evaluator here. A frame with nothing outside it gives 0.
    return prev != nullptr && prev->owner == KV_FRAME_OWNED_BY_NATIVE_STACK;
}

KvEvalFrame *_KvFrameObject_GetFrame(KvFrameObj *frame) noexcept { return frame->frame_ptr; }

void _KvFrameObject_SetFrame(KvFrameObj *frame, KvEvalFrame *target) noexcept {
    // Pointing away from frame_data also ends ownership, since ownsFrame compares addresses. If
    // the target already links to a different object, that link is left alone.
    frame->frame_ptr = target;
    // The copied link was this object's uncounted self-reference; the new frame owns one.
    if (target->frame_object == asObj(frame)) Kv_INCREF(asObj(frame));
    else if (target->frame_object == nullptr) target->frame_object = Kv_NewRef(asObj(frame));
}

KvObject *_KvFrameObject_NewForFrame(KvEvalFrame *frame) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    // A frame object may be wanted while an exception is in flight, so that exception is set aside
    // during the allocation. If the allocation fails, its own error stays set and the saved one is
    // dropped.
    KvObject *saved = _KvErr_GetRaisedException(tstate);
    KvFrameObj *f = _KvFrame_New_NoTrack(kvFrameCode(frame));
    if (f == nullptr) {
        Kv_XDECREF(saved);
        return nullptr;
    }
    _KvErr_SetRaisedException(tstate, saved);
    // The object merely borrows the live frame. It is returned untracked, and the frame's link
    // back to it is not set here; tracking follows when the frame is moved in.
    f->frame_ptr = frame;
    return asObj(f);
}

// Called as a frame ends while its object survives. The contents are copied into frame_data, the
// object becomes the owner, and the outer frame is recorded while the chain of running frames can
// still be followed.
void _KvFrame_MoveIntoFrameObject(KvObject *frameObject, KvEvalFrame *frame) noexcept {
    KvFrameObj *f = asFrame(frameObject);
    KvEvalFrame *copy = &f->frame_data;
    KvCodeObj *code = kvFrameCode(frame);
    _KvFrame_Duplicate(frame, copy);
    // The ending frame still releases its own reference to the code.
    if (!kvRefIsBorrowed(frame->executable)) Kv_INCREF(reinterpret_cast<KvObject *>(code));
    // The self-link is not counted, as in KvFrame_New.
    copy->frame_object = frameObject;
    f->frame_ptr = copy;
    copy->owner = KV_FRAME_OWNED_BY_FRAME_OBJECT;
    // A frame that ended before its first traceable instruction is moved just past it, the same
    // position KvFrame_New uses, so it counts as complete.
    if (copy->instr_ptr < code->co_code_adaptive + code->co_first_traceable)
        copy->instr_ptr = code->co_code_adaptive + code->co_first_traceable + 1;
    KvEvalFrame *prev = frame->previous;
    while (prev != nullptr && _KvFrame_IsUnfinished(prev)) prev = prev->previous;
    if (prev != nullptr && f->back_link == nullptr) {
        // Making the outer frame's object can allocate and fail, so an exception already in flight
        // is put aside and restored whatever the outcome.
        KvThreadState *tstate = KvThreadState_Get();
        KvObject *saved = _KvErr_GetRaisedException(tstate);
        KvObject *back = _KvFrame_EnsureFrameObject(prev);
        if (back != nullptr) f->back_link = reinterpret_cast<KvFrameObj *>(Kv_NewRef(back));
        else _KvErr_Clear(tstate);  // the link stays empty; moving never fails
        _KvErr_SetRaisedException(tstate, saved);
    }
    if (!KvObject_GC_IsTracked(frameObject)) KvObject_GC_Track(frameObject);
}

void _KvFrameObject_TakeFrame(KvObject *frameObject, KvEvalFrame *frame) noexcept {
    _KvFrame_MoveIntoFrameObject(frameObject, frame);
}

KvObject *_KvFrame_GetFrameObject(KvEvalFrame *frame) noexcept { return _KvFrame_EnsureFrameObject(frame); }

KvObject *KvEval_EvalFrame(KvFrameObj *frame) noexcept { return KvEval_EvalFrameEx(frame, 0); }

// Runs a copy of the object's frame on the thread's stack from the first instruction. throwflag is
// handed on to the evaluator unchanged.
KvObject *KvEval_EvalFrameEx(KvFrameObj *frameObj, int throwflag) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    if (frameObj == nullptr || !KvFrame_Check(asObj(frameObj))) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Only a frame the object owns can run: a live frame is already running (or suspended
    // in its generator), and running it a second time would tear it down twice.
    if (!ownsFrame(frameObj)) {
        KvErr_SetString(KvExc_RuntimeError, "cannot run a frame that is already executing");
        return nullptr;
    }
    KvEvalFrame *src = &frameObj->frame_data;
    KvCodeObj *code = kvFrameCode(src);
    auto *run = reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(tstate, static_cast<size_t>(code->co_framesize)));
    if (run == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    // The run takes the slots over; the object keeps its code, function and locals.
    _KvFrame_Duplicate(src, run);
    // The duplicate shares its references with the source, and both will release them, so code,
    // function and locals gain one count each. Borrowed references and tagged integers carry no
    // count and are skipped.
    if (!kvRefIsBorrowed(src->executable)) Kv_INCREF(reinterpret_cast<KvObject *>(code));
    if (!kvRefIsNull(src->func_ref) && !kvRefIsBorrowed(src->func_ref) && !kvRefIsTaggedInt(src->func_ref))
        Kv_INCREF(kvRefObject(src->func_ref));
    Kv_XINCREF(run->frame_locals);
    // The variables now belong to the run. Their slots here are set to null so they aren't
    // released twice, which leaves this object showing them as unbound.
    src->stackpointer = src->frame_slots + code->co_slotcount;
    for (int i = 0; i < code->co_slotcount; ++i) src->frame_slots[i] = kvRefNull;
    // The run doesn't link back to frameObj, which goes on showing its own record instead of
    // following the execution.
    run->frame_object = nullptr;
    run->owner = KV_FRAME_OWNED_BY_THREAD;
    // The stored pointer stands past the prologue, but a real run has to execute it, so the start
    // is the very first unit.
    run->instr_ptr = code->co_code_adaptive;
    // A fresh run starts with an empty value stack.
    KvTaggedRef *base = run->frame_slots + code->co_slotcount;
    if (run->stackpointer > base) _KvRef_ClearRange(base, run->stackpointer - base);
    run->stackpointer = base;
    using EvalFn = KvObject *(*)(KvThreadState *, KvEvalFrame *, int) noexcept;
    // An evaluator installed on the interpreter replaces the default one and receives the same
    // prepared frame.
    if (void *custom = tstate->interp->eval_frame) return reinterpret_cast<EvalFn>(custom)(tstate, run, throwflag);
    return _KvEval_EvalFrameDefault(tstate, run, throwflag);
}

}  // extern "C"

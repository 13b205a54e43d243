// Kavrel/frame.cpp: tagged references and evaluation frames: set-up, copying, clearing and
// popping, the complete-frame rule and the collector's view of a frame.
// Invariant: slots [0, stackpointer) of a frame hold valid words (null = 1); a frame owned
// by the thread lives on the data stack and is popped in strict LIFO order.

#include "internal/frame.h"

#include <assert.h>
#include <string.h>

#include "Kavrel.h"
#include "funcobject.h"
#include "internal/gc.h"
#include "internal/gen.h"
#include "internal/int_fast.h"
#include "internal/specialize.h"
#include "internal/state.h"

// The frame-object constructors of Objects/frameobject.cpp; no header declares them.
extern "C" {
KV_EXPORT KvObject *_KvFrameObject_NewForFrame(KvEvalFrame *frame) KV_NOEXCEPT;
KV_EXPORT void _KvFrameObject_TakeFrame(KvObject *frame_object, KvEvalFrame *frame) KV_NOEXCEPT;
}

namespace kv {
namespace {

constexpr uint32_t kImmortalBit = 0x80000000u;  // the 32-bit count reads negative

bool isImmortal(KvObject *o) { return (o->ob_refcount & kImmortalBit) != 0; }

}  // namespace
}  // namespace kv

// ---- tagged references ----

KvTaggedRef _KvRef_FromNewRef(KvObject *obj) noexcept {
    uintptr_t bits = reinterpret_cast<uintptr_t>(obj);
    return KvTaggedRef{kv::isImmortal(obj) ? bits | kvTagBorrowed : bits};
}

KvTaggedRef _KvRef_FromObjNew(KvObject *obj) noexcept {
    if (kv::isImmortal(obj)) return KvTaggedRef{reinterpret_cast<uintptr_t>(obj) | kvTagBorrowed};
    Kv_INCREF(obj);
    return KvTaggedRef{reinterpret_cast<uintptr_t>(obj)};
}

KvTaggedRef _KvRef_Borrow(KvObject *obj) noexcept {
    return KvTaggedRef{reinterpret_cast<uintptr_t>(obj) | kvTagBorrowed};
}

KvObject *_KvRef_AsNewObject(KvTaggedRef r) noexcept {
    assert(!kvRefIsTaggedInt(r));
    KvObject *o = kvRefObject(r);
    if (kvRefIsBorrowed(r)) Kv_INCREF(o);
    return o;
}

KvTaggedRef _KvRef_MakeOwned(KvTaggedRef r) noexcept {
    if ((r.bits & 3) != 1 || kvRefIsNull(r)) return r;
    KvObject *o = kvRefObject(r);
    if (kv::isImmortal(o)) return r;
    Kv_INCREF(o);
    return KvTaggedRef{r.bits & ~uintptr_t{1}};
}

void _KvRef_Close(KvTaggedRef r) noexcept {
    if (r.bits & 1) return;  // borrowed, immortal, tagged int or null
    if (r.bits < 3) return;  // the error marker
    Kv_DECREF(reinterpret_cast<KvObject *>(r.bits));
}

void _KvRef_ClearRange(KvTaggedRef *slots, Kv_ssize_t n) noexcept {
    for (Kv_ssize_t i = n - 1; i >= 0; --i) {
        KvTaggedRef old = slots[i];
        slots[i] = kvRefNull;
        _KvRef_Close(old);
    }
}

// ---- one int object per binding ----
// A tagged int is a value without an address, but a program that lets it escape may ask for
// its identity. A binding holds one object however often it escapes, so the first escape of
// a value outside the cached range makes an object and writes it back into the frame's
// locals; a later escape of the same binding finds it there. Copies of a local on the value
// stack cannot be told from other words of the same value (nor from the loop's own counters
// there, such as iteration indexes), so the stack is left alone and only the locals are
// consulted.

namespace kv {
namespace {

/// The local slots of f that hold valid words: none once the frame is cleared, and none in
/// the loop's entry frame (a return to native code boxes its value there; it has no code).
Kv_ssize_t localSlotCount(const KvEvalFrame *f) {
    if (f->owner == KV_FRAME_OWNED_BY_NATIVE_STACK) return 0;
    Kv_ssize_t n = kvFrameCode(f)->co_slotcount;
    if (f->stackpointer != nullptr && f->stackpointer - f->frame_slots < n) n = f->stackpointer - f->frame_slots;
    return n;
}

/// The object the last escape on this thread made, with the frame and the word it was made
/// for. A copy of that binding still waiting on the value stack finds it here, even when
/// another local of the frame holds an equal int. The pointer is trusted only once a local
/// of the frame is seen to hold it (and so keeps it alive).
struct LastBoxed {
    const KvEvalFrame *frame;
    uintptr_t word;
    KvObject *object;
};
thread_local LastBoxed lastBoxed{};

/// What the locals of f hold for tagged int w: the word itself, or else the int object of its
/// value that a copy of w gets (borrowed, or null): the one the last escape in f made for w,
/// else the first one. One pass: it runs at every escape of a value outside the cached range.
struct LocalsView {
    bool holdsWord;
    KvObject *equal;
};
LocalsView viewLocals(const KvEvalFrame *f, KvTaggedRef w) {
    intptr_t v = kvRefTaggedIntValue(w);
    KvObject *preferred = lastBoxed.frame == f && lastBoxed.word == w.bits ? lastBoxed.object : nullptr;
    KvObject *equal = nullptr;
    Kv_ssize_t n = localSlotCount(f);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        uintptr_t bits = f->frame_slots[i].bits;
        if (bits == w.bits) return {true, nullptr};
        if (bits < 3 || (bits & 3) == 3) continue;  // null, the error marker, a tagged int
        if (equal != nullptr && (preferred == nullptr || equal == preferred)) continue;  // settled
        KvObject *o = reinterpret_cast<KvObject *>(bits & ~uintptr_t{1});
        if (!isCompactInt(o) || _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(o)) != v) continue;
        if (equal == nullptr || o == preferred) equal = o;
    }
    return {false, equal};
}

/// Gives every local of f holding word w a new reference to o; false when none held it.
bool writeBack(KvEvalFrame *f, KvTaggedRef w, KvObject *o) {
    bool any = false;
    Kv_ssize_t n = localSlotCount(f);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (f->frame_slots[i].bits != w.bits) continue;
        Kv_INCREF(o);
        f->frame_slots[i] = KvTaggedRef{reinterpret_cast<uintptr_t>(o)};
        any = true;
    }
    return any;
}

/// Where frame f stands for the thread reading it.
enum class Reach {
    Chain,    // on this thread's chain of running frames
    Alone,    // runs nowhere: a suspended generator's frame, or one kept by its frame object
    Foreign,  // runs on another thread
    Leaving,  // this thread's, leaving its caller's chain: its callers may still share its words
};

/// Whether a binding read in f may be written back into f and into its callers and callees.
/// Only this thread's own frames, and frames that run nowhere, may be written: another
/// thread's are its own. The frame reading its own locals is the thread's current one, so
/// the usual walk ends at once.
Reach reachOf(const KvEvalFrame *f) {
    KvThreadState *ts = _KvThreadState_GET();
    for (const KvEvalFrame *g = ts ? ts->current_frame : nullptr; g != nullptr; g = g->previous)
        if (g == f) return Reach::Chain;
    if (f->owner == KV_FRAME_OWNED_BY_FRAME_OBJECT) return Reach::Alone;
    if (f->owner == KV_FRAME_OWNED_BY_GENERATOR &&
        _KvGen_FromFrame(const_cast<KvEvalFrame *>(f))->gi_frame_state < KV_GEN_FRAME_RUNNING)
        return Reach::Alone;
    return Reach::Foreign;
}

/// True when f received its arguments from f->previous, so that a binding of f may be one
/// of the caller's. A generator's frame is linked under whoever resumes it, which passed it
/// nothing; a frame called from native code has no Kavrel caller.
bool calledByPrevious(const KvEvalFrame *f) {
    return f->owner != KV_FRAME_OWNED_BY_GENERATOR && f->previous != nullptr &&
           f->previous->owner != KV_FRAME_OWNED_BY_NATIVE_STACK;
}

/// Gives o to the callers up from f that passed f the word w, as far as they hold it.
void writeBackCallers(KvEvalFrame *f, KvTaggedRef w, KvObject *o) {
    for (KvEvalFrame *g = f; calledByPrevious(g); g = g->previous)
        if (!writeBack(g->previous, w, o)) break;
}

/// The object of a tagged int w outside the cached range, read in frame f: a new reference,
/// or null with MemoryError set.
KvObject *bindingObject(KvEvalFrame *f, KvTaggedRef w, bool leaving = false) {
    intptr_t v = kvRefTaggedIntValue(w);
    LocalsView seen = viewLocals(f, w);
    if (seen.holdsWord) {
        Reach reach = leaving ? Reach::Leaving : reachOf(f);
        // Another thread's frame is read as it is: an object of the value, with nothing
        // written into a frame that thread may be running.
        if (reach == Reach::Foreign) return longFromWideInline(v);
        // Every local holding the word gets the object: the binding this copy came from is
        // among them, and the others cannot be told from it. Arguments move into a callee as
        // they are, so the callers up the chain that hold the word get it too: a caller's
        // binding passed down is the callee's.
        KvObject *o = longFromWideInline(v);
        if (o == nullptr) return nullptr;
        writeBack(f, w, o);
        lastBoxed = LastBoxed{f, w.bits, o};
        if (reach == Reach::Alone) return o;
        if (reach == Reach::Leaving) {
            writeBackCallers(f, w, o);
            return o;
        }
        // Read through a view of a frame that has callees running (a debugger looking at a
        // caller), the callees that f passed arguments to may hold the binding too.
        KvThreadState *ts = _KvThreadState_GET();
        KvEvalFrame *top = ts->current_frame;
        for (KvEvalFrame *g = top; g != f; g = g->previous)
            if (!calledByPrevious(g)) top = g->previous;  // g and those above were not passed f's words
        for (KvEvalFrame *g = top; g != f; g = g->previous) writeBack(g, w, o);
        writeBackCallers(f, w, o);
        return o;
    }
    // The binding was given its object while this copy waited on the value stack.
    if (seen.equal != nullptr) return Kv_NewRef(seen.equal);
    return longFromWideInline(v);
}

}  // namespace
}  // namespace kv

KvObject *_KvFrame_TaggedIntObject(KvEvalFrame *frame, KvTaggedRef w) noexcept {
    intptr_t v = kvRefTaggedIntValue(w);
    if (kv::isSmallInt(v) || frame == nullptr) return kv::longFromWideInline(v);
    return kv::bindingObject(frame, w);
}

int _KvFrame_BoxTaggedInts(KvEvalFrame *frame, KvTaggedRef *slots, Kv_ssize_t n) noexcept {
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvTaggedRef w = slots[i];
        if (!kvRefIsTaggedInt(w)) continue;
        KvObject *o = _KvFrame_TaggedIntObject(frame, w);
        if (o == nullptr) return -1;
        slots[i] = _KvRef_FromNewRef(o);
        if (kv::isImmortal(o)) continue;  // a cached int: every copy gets it anyway
        // Two copies of one value among the same inputs (`(t, t)` of a value bound nowhere
        // here) are one object too.
        for (Kv_ssize_t j = i + 1; j < n; ++j) {
            if (slots[j].bits != w.bits) continue;
            Kv_INCREF(o);
            slots[j] = KvTaggedRef{reinterpret_cast<uintptr_t>(o)};
        }
    }
    return 0;
}

int _KvFrame_TaggedIntIs(KvEvalFrame *frame, KvTaggedRef w, KvObject *obj) noexcept {
    intptr_t v = kvRefTaggedIntValue(w);
    if (kv::isSmallInt(v)) return obj == kv::smallIntInline(v);
    if (frame == nullptr || !kv::isCompactInt(obj) || _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(obj)) != v)
        return 0;
    // Boxing w would make a new object while a local holds the word, and otherwise give the
    // local int of that value, if any: only the latter can be obj.
    kv::LocalsView seen = kv::viewLocals(frame, w);
    return !seen.holdsWord && seen.equal == obj;
}

int _KvFrame_BindsTaggedInt(KvEvalFrame *frame, KvTaggedRef w) noexcept {
    kv::LocalsView seen = kv::viewLocals(frame, w);
    return seen.holdsWord || seen.equal != nullptr;
}

namespace kv {
namespace {

/// The caller of f whose locals may share f's bindings, or null (native code called f).
KvEvalFrame *kavrelCaller(const KvEvalFrame *f) {
    return calledByPrevious(f) ? f->previous : nullptr;
}

/// True when word w of a local of f is a value outside the cached range that a local of
/// the caller holds too.
bool sharedWithCaller(const KvEvalFrame *caller, KvTaggedRef w) {
    return kvRefIsTaggedInt(w) && !isSmallInt(kvRefTaggedIntValue(w)) && viewLocals(caller, w).holdsWord;
}

/// _KvFrame_ShareTaggedArgs for a frame that leaves its caller while an exception may be on
/// its way out: the exception is kept; without memory the values stay tagged.
void shareLeavingFrame(KvEvalFrame *f) {
    KvEvalFrame *caller = kavrelCaller(f);
    if (caller == nullptr) return;
    Kv_ssize_t n = localSlotCount(f), i = 0;
    while (i < n && !sharedWithCaller(caller, f->frame_slots[i])) ++i;
    if (i == n) return;
    KvObject *pending = KvErr_GetRaisedException();
    if (_KvFrame_ShareTaggedArgs(f) < 0) KvErr_Clear();
    KvErr_SetRaisedException(pending);
}

}  // namespace
}  // namespace kv

int _KvFrame_ShareTaggedArgs(KvEvalFrame *frame) noexcept {
    KvEvalFrame *caller = kv::kavrelCaller(frame);
    if (caller == nullptr) return 0;
    Kv_ssize_t n = kv::localSlotCount(frame);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvTaggedRef w = frame->frame_slots[i];
        if (!kv::sharedWithCaller(caller, w)) continue;
        KvObject *o = kv::bindingObject(frame, w, true);  // into this frame's locals and the caller's
        if (o == nullptr) return -1;
        Kv_DECREF(o);
    }
    return 0;
}

// ---- frames ----

int _KvThreadState_FitsFrame(KvThreadState *tstate, Kv_ssize_t size) noexcept {
    return tstate->datastack_top != nullptr && size < tstate->datastack_limit - tstate->datastack_top;
}

void _KvFrame_Setup(KvThreadState *, KvEvalFrame *f, KvTaggedRef func_ref, KvObject *locals, KvCodeObj *code,
                    int null_from, KvEvalFrame *previous) noexcept {
    f->previous = previous;
    f->func_ref = func_ref;
    f->executable = _KvRef_FromObjNew(reinterpret_cast<KvObject *>(code));
    KvObject *func = kvRefIsNull(func_ref) ? nullptr : kvRefObject(func_ref);
    if (func && KvFunction_Check(func)) {
        auto *fn = reinterpret_cast<KvFunctionObj *>(func);
        f->frame_globals = fn->func_globals;
        f->frame_builtins = fn->func_builtins;
    } else {
        f->frame_globals = nullptr;
        f->frame_builtins = nullptr;
    }
    f->frame_locals = locals;
    kvFrameStartState(f, code, null_from);
}

KvEvalFrame *_KvFrame_PushForFunction(KvThreadState *tstate, KvTaggedRef func_ref, int null_from,
                                      KvEvalFrame *previous) noexcept {
    auto *fn = reinterpret_cast<KvFunctionObj *>(kvRefObject(func_ref));
    auto *code = reinterpret_cast<KvCodeObj *>(fn->func_code);
    auto *f = reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(tstate, static_cast<size_t>(code->co_framesize)));
    if (f == nullptr) return nullptr;
    _KvFrame_Setup(tstate, f, func_ref, nullptr, code, null_from, previous);
    return f;
}

KvEvalFrame *_KvFrame_PushShim(KvThreadState *tstate, KvCodeObj *code, KvEvalFrame *previous) noexcept {
    auto *f = reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(tstate, static_cast<size_t>(code->co_framesize)));
    if (f == nullptr) return nullptr;
    kvFrameStartShim(f, code, previous);
    return f;
}

void _KvFrame_Duplicate(KvEvalFrame *src, KvEvalFrame *dst) noexcept {
    dst->executable = _KvRef_MakeOwned(src->executable);
    dst->func_ref = _KvRef_MakeOwned(src->func_ref);
    dst->previous = nullptr;
    dst->frame_globals = src->frame_globals;
    dst->frame_builtins = src->frame_builtins;
    dst->frame_locals = src->frame_locals;
    dst->frame_object = src->frame_object;
    dst->instr_ptr = src->instr_ptr;
    dst->frame_bits &= ~1u;
    Kv_ssize_t n = src->stackpointer - src->frame_slots;
    dst->stackpointer = dst->frame_slots + n;
    for (Kv_ssize_t i = 0; i < n; ++i) dst->frame_slots[i] = _KvRef_MakeOwned(src->frame_slots[i]);
}

void _KvFrame_ClearLocals(KvEvalFrame *f) noexcept {
    Kv_ssize_t n = f->stackpointer - f->frame_slots;
    f->stackpointer = f->frame_slots;
    _KvRef_ClearRange(f->frame_slots, n);
    KvObject *locals = f->frame_locals;
    f->frame_locals = nullptr;
    Kv_XDECREF(locals);
}

void _KvFrame_ClearExceptCode(KvEvalFrame *f) noexcept {
    if (KvObject *fo = f->frame_object) {
        f->frame_object = nullptr;
        if (static_cast<int32_t>(fo->ob_refcount) != 1) {
            // Someone else holds the frame object: the locals now live on in it, out of reach
            // of the caller, whose bindings they may share: those become one object first.
            kv::shareLeavingFrame(f);
            _KvFrameObject_TakeFrame(fo, f);
            Kv_DECREF(fo);
            return;
        }
        Kv_DECREF(fo);
    }
    _KvFrame_ClearLocals(f);
    KvTaggedRef func = f->func_ref;
    f->func_ref = kvRefNull;
    _KvRef_Close(func);
}

void _KvEval_ClearThreadFrame(KvThreadState *tstate, KvEvalFrame *f) noexcept {
    _KvFrame_ClearExceptCode(f);
    KvTaggedRef code = f->executable;
    f->executable = kvRefNull;
    _KvRef_Close(code);
    _KvThreadState_PopFrame(tstate, reinterpret_cast<KvObject **>(f));
}

void _KvEval_FrameClearAndPop(KvThreadState *tstate, KvEvalFrame *f) noexcept {
    if (tstate->last_profiled_frame == f) {
        tstate->last_profiled_frame = tstate->current_frame;
        ++tstate->last_profiled_frame_seq;
    }
    if (f->owner == KV_FRAME_OWNED_BY_THREAD) {
        _KvEval_ClearThreadFrame(tstate, f);
        return;
    }
    // A generator's frame: its object records the end (frame state, handled-exception link).
    _KvGen_ClearFrameOfGenerator(tstate, f);
    tstate->gen_yielded = 0;
}

int _KvFrame_IsUnfinished(const KvEvalFrame *f) noexcept {
    if (f->owner >= KV_FRAME_OWNED_BY_NATIVE_STACK) return 1;
    if (f->owner == KV_FRAME_OWNED_BY_GENERATOR) return 0;
    KvCodeObj *co = kvFrameCode(f);
    return f->instr_ptr < co->co_code_adaptive + co->co_first_traceable;
}

KvEvalFrame *_KvEval_CurrentCompleteFrame(void) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    for (KvEvalFrame *f = tstate->current_frame; f; f = f->previous)
        if (!_KvFrame_IsUnfinished(f)) return f;
    return nullptr;
}

int _KvFrame_VisitRefs(KvEvalFrame *f, KvVisitFn visit, void *arg) noexcept {
    auto visitObj = [&](KvObject *o) { return o ? visit(o, arg) : 0; };
    if (int r = visitObj(f->frame_object)) return r;
    if (int r = visitObj(f->frame_locals)) return r;
    if (!kvRefIsNull(f->func_ref)) {
        if (int r = visitObj(kvRefObject(f->func_ref))) return r;
    }
    if (int r = visitObj(kvRefObject(f->executable))) return r;
    // Borrowed words hold no count, so only the collection's decrement visitor passes them
    // over; introspection and the reachability pass still see what the frame refers to.
    return _KvGC_VisitFrameStack(f, visit, arg);
}

KvObject *KvUnstable_InterpreterFrame_GetCode(KvEvalFrame *f) noexcept {
    return Kv_NewRef(reinterpret_cast<KvObject *>(kvFrameCode(f)));
}

int KvUnstable_InterpreterFrame_GetLasti(KvEvalFrame *f) noexcept {
    return static_cast<int>(2 * (f->instr_ptr - kvFrameFirstUnit(f)));
}

int KvUnstable_InterpreterFrame_GetLine(KvEvalFrame *f) noexcept {
    return KvCode_Addr2Line(kvFrameCode(f), KvUnstable_InterpreterFrame_GetLasti(f));
}

KvObject *_KvFrame_MakeAndSetFrameObject(KvEvalFrame *f) noexcept {
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *fo = _KvFrameObject_NewForFrame(f);
    if (fo == nullptr) {
        Kv_XDECREF(saved);
        return nullptr;
    }
    KvErr_SetRaisedException(saved);
    f->frame_object = fo;
    return fo;
}

KvObject *_KvFrame_EnsureFrameObject(KvEvalFrame *f) noexcept {
    if (f->frame_object) return f->frame_object;
    return _KvFrame_MakeAndSetFrameObject(f);
}

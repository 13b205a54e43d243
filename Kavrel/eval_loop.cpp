// Kavrel/eval_loop.cpp: the evaluation loop. One invocation runs frames until control
// returns to the entry frame it built on the machine stack; calls and returns between
// Kavrel frames replace the current frame instead of recursing. Handler bodies come from
// the instruction definition (Kavrel/bytecodes.kvb) through build/generated/opcode_handlers.inc.
//
// Registers: `frame`, `next_instr` (the unit after the running instruction's caches),
// `stack_pointer` (first free value-stack slot) and `tstate`; `frame->instr_ptr` is set to
// the running instruction before its body starts, so whatever the body calls sees it.

#include "internal/eval.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/code.h"
#include "internal/dict.h"
#include "internal/eval_exceptions.h"
#include "internal/eval_handlers_support.h"
#include "internal/eval_helpers.h"
#include "internal/eval_names.h"
#include "internal/monitoring_engine.h"
#include "internal/frameobject.h"
#include "internal/gen.h"
#include "internal/opcode.h"
#include "internal/state.h"
#include "internal/template.h"
#include "internal/long.h"
#include "internal/list.h"
#include "internal/method_call_fast.h"
#include "internal/attr_fast.h"
#include "internal/float_fast.h"
#include "internal/int_fast.h"
#include "internal/unicode.h"
#include "internal/specialize.h"
#include "internal/eval_entry.h"
#include "internal/gc.h"
#include "internal/typeobject.h"
#include "internal/ref.h"
#include "kvatexit.h"

// A second build of this loop (a test module's own evaluator) defines KV_EVAL_LOOP_COUNTING: its entry
// gets another name and two counters see the generic RESUME (also its instrumented form) and
// LOAD_CONST. The core's build defines nothing here, so its handlers are untouched.
#if defined(KV_EVAL_LOOP_COUNTING)
extern "C" {
extern uint32_t kvEvalLoopResumeCount;
extern uint32_t kvEvalLoopLoadConstCount;
KvObject *Test_EvalFrame(KvThreadState *tstate, KvEvalFrame *frame, int throwflag) noexcept;
}
#define KV_EVAL_LOOP_ENTRY Test_EvalFrame
#define KV_COUNT_INSTRUCTION(num)                                                  \
    do {                                                                           \
        if constexpr ((num) == Op::RESUME || (num) == Op::INSTRUMENTED_RESUME) ++kvEvalLoopResumeCount; \
        if constexpr ((num) == Op::LOAD_CONST) ++kvEvalLoopLoadConstCount;       \
    } while (0);
#else
#define KV_EVAL_LOOP_ENTRY _KvEval_EvalFrameDefault
#define KV_COUNT_INSTRUCTION(num)
#endif

// The handlers use the inline forms of the tagged-reference helpers.
#define _KvRef_Close(r) kvRefClose(r)
#define _KvRef_FromNewRef(o) kvRefSteal(o)
#define _KvRef_FromObjNew(o) kvRefNew(o)
#define _KvRef_Borrow(o) kvRefBorrow(o)

// Defined by the traceback, pending-work, recursion-guard and fatal-error code; no header
// declares them.
extern "C" {
KV_EXPORT int KvTraceBack_Here(KvObject *frame_object) KV_NOEXCEPT;
KV_EXPORT int _Kv_HandlePending(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _Kv_CheckRecursiveCallKv(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _Kv_FatalErrorFunc(const char *func, const char *message) KV_NOEXCEPT;
}

namespace kv {
namespace {

// The entry frame's trampoline: a return lands on the first INTERPRETER_EXIT, a yield
// (which resumes two units further) on the second.
const uint16_t kEntryTrampoline[] = {
    Op::NOP, Op::INTERPRETER_EXIT, Op::NOP, Op::INTERPRETER_EXIT, static_cast<uint16_t>(Op::RESUME | (8 << 8)),
};

[[noreturn]] void fatal(const char *message) {
    _Kv_FatalErrorFunc("_KvEval_EvalFrameDefault", message);
    fprintf(stderr, "Fatal Kavrel error: _KvEval_EvalFrameDefault: %s\n", message);
    abort();
}

// Entry frame: header plus one slot and one spare word.
struct EntryFrame {
    KvEvalFrame frame;
    KvTaggedRef extra;
};

// The frame work of a simple call and its return, in line. The frame functions do the same
// for every caller; a call-heavy program spends more on calling them than on their work.
KV_ALWAYS_INLINE KvTaggedRef refMakeOwned(KvTaggedRef r) {
    if ((r.bits & 3) != 1 || r.bits == 1) return r;  // owned, a tagged int or null
    KvObject *o = kvRefObject(r);
    if (kvObjectIsImmortal(o)) return r;
    Kv_INCREF(o);
    return KvTaggedRef{r.bits & ~uintptr_t{1}};
}

// The method the generic method-form load of `name` on `owner` finds, as the specialised
// form with inline values would: a method of the type, with no instance attribute of that
// name. Borrowed; null when the owner does not have that shape (the full lookup decides).
KV_ALWAYS_INLINE KvObject *cachedMethod(KvThreadState *tstate, KvTaggedRef ownerRef, KvObject *name) {
    if (kvRefIsTaggedInt(ownerRef)) return nullptr;
    KvObject *owner = kvRefObject(ownerRef);
    KvTypeObject *tp = KV_TYPE(owner);
    if (!(tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) || !inlineValues(owner)->sv_valid) return nullptr;
    uint32_t tag = tp->tp_version_tag;
    if (const auto *e = tstate->interp->findMethodCacheEntry(tp, name, tag);
        e != nullptr && tag != 0 && e->method != nullptr)
        return e->method;
    return _KvEval_FillMethodCache(tstate, owner, name);
}

// The inline-value slot through which a generic load (want kSlotLoad) or store (kSlotStore)
// of `name` on `owner` may go, as the specialised instance-value forms would: null when the
// owner does not have that shape or the type decides otherwise (the full path then runs).
KV_ALWAYS_INLINE KvObject **cachedSlot(KvThreadState *tstate, KvTaggedRef ownerRef, KvObject *name, int want) {
    if (kvRefIsTaggedInt(ownerRef)) return nullptr;
    KvObject *owner = kvRefObject(ownerRef);
    KvTypeObject *tp = KV_TYPE(owner);
    if (!(tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES)) return nullptr;
    KvSplitValues *values = inlineValues(owner);
    if (!values->sv_valid) return nullptr;
    uint32_t tag = tp->tp_version_tag;
    int slot;
    if (const auto *e = tstate->interp->findMethodCacheEntry(tp, name, tag); e != nullptr && tag != 0)
        slot = (e->access & want) ? e->slot : -1;  // a method's entry has no access either
    else
        slot = _KvEval_FillSlotCache(tstate, owner, name, want);
    // Instances made before the class's shared keys grew have fewer value slots.
    if (slot < 0 || slot >= values->sv_capacity) return nullptr;
    return &values->sv_values[slot];
}

// The current chunk of the thread's data stack has room for a frame of `words` words, as the
// strict room test of a push asks: one addition and one comparison of addresses. (Both bounds
// are null before the first chunk, which then has no room.)
KV_ALWAYS_INLINE bool frameFits(KvThreadState *tstate, Kv_ssize_t words) {
    return reinterpret_cast<uintptr_t>(tstate->datastack_top) + static_cast<uintptr_t>(words) * sizeof(KvObject *) <
           reinterpret_cast<uintptr_t>(tstate->datastack_limit);
}

// The frame of function `fn` (whose reference func_ref it takes over) on the thread's data
// stack, which the caller made sure has room; slots from null_from on start empty.
KV_ALWAYS_INLINE KvEvalFrame *pushFunctionFrame(KvThreadState *tstate, KvTaggedRef func_ref, KvFunctionObj *fn,
                                                int null_from, KvEvalFrame *previous) {
    auto *code = reinterpret_cast<KvCodeObj *>(fn->func_code);
    auto *f = reinterpret_cast<KvEvalFrame *>(tstate->datastack_top);
    tstate->datastack_top += code->co_framesize;
    f->previous = previous;
    f->func_ref = func_ref;
    // Code objects of functions are seldom immortal: the count goes up in line.
    auto *codeObj = reinterpret_cast<KvObject *>(code);
    if (__builtin_expect(kvObjectIsImmortal(codeObj), 0)) {
        f->executable = kvRefBorrow(codeObj);
    } else {
        Kv_INCREF(codeObj);
        f->executable = KvTaggedRef{reinterpret_cast<uintptr_t>(codeObj)};
    }
    f->frame_globals = fn->func_globals;  // the callers take only exact functions
    f->frame_builtins = fn->func_builtins;
    f->frame_locals = nullptr;
    kvFrameStartState(f, code, null_from);
    return f;
}

// Clears a finished frame and pops it. A frame of a generator, one with a frame object or a
// locals mapping, or the profiler's last takes the general path. `top` is the frame's first free
// slot (the general path finds it in the frame).
KV_ALWAYS_INLINE void clearAndPopFrame(KvThreadState *tstate, KvEvalFrame *f, KvTaggedRef *top) {
    // The frame object and the locals mapping are tested together: either sends the frame
    // the general way.
    if (f->owner != KV_FRAME_OWNED_BY_THREAD ||
        (reinterpret_cast<uintptr_t>(f->frame_object) | reinterpret_cast<uintptr_t>(f->frame_locals)) != 0 ||
        tstate->last_profiled_frame == f) {
        f->stackpointer = top;
        _KvEval_FrameClearAndPop(tstate, f);
        return;
    }
    // Nothing can reach this frame any more (no frame object, no longer current, not walked
    // by the collector): its words need no clearing before their references go, and its
    // stack pointer is never read again.
    KvTaggedRef *slots = f->frame_slots;
    while (top > slots) kvRefClose(*--top);
    kvRefClose(f->func_ref);
    // The code object: a counted word unless it is immortal (never null here).
    if (__builtin_expect(!(f->executable.bits & kvTagBorrowed), 1)) Kv_DECREF(kvRefObject(f->executable));
    // The first frame of a chunk after the first hands the chunk back.
    KvDataStackChunk *chunk = tstate->datastack_chunk;
    if (reinterpret_cast<KvObject **>(f) == chunk->data && chunk->previous != nullptr)
        _KvThreadState_PopFrame(tstate, reinterpret_cast<KvObject **>(f));
    else
        tstate->datastack_top = reinterpret_cast<KvObject **>(f);
}

bool isExactDictOrFrozen(KvObject *m) { return KvDict_CheckExact(m) || KvFrozenDict_CheckExact(m); }

// The cell a DEREF instruction names. Code read from a damaged file may name a slot that
// holds no cell (MAKE_CELL or COPY_FREE_VARS never ran for it): refuse it.
KvCellObject *cellIn(KvTaggedRef r) {
    KvObject *o = kvRefObject(r);
    if (kvRefIsTaggedInt(r) || o == nullptr || !KvCell_Check(o)) {
        KvErr_SetString(KvExc_SystemError, "the slot holds no cell");
        return nullptr;
    }
    return reinterpret_cast<KvCellObject *>(o);
}

// SET_FUNCTION_ATTRIBUTE: the function must be one and the value of the field's type (a
// closure: one cell per free variable of the code). Sets SystemError when not.
bool functionAttributeFits(int which, KvObject *fn, KvObject *value) {
    bool fits = fn != nullptr && KvFunction_Check(fn);
    if (fits && which == 1) fits = KvTuple_Check(value);
    if (fits && which == 2) fits = KvDict_Check(value);
    if (fits && which == 8) {
        auto *code = reinterpret_cast<KvCodeObj *>(reinterpret_cast<KvFunctionObj *>(fn)->func_code);
        fits = KvTuple_Check(value) && KvTuple_GET_SIZE(value) == code->co_freecount;
        for (Kv_ssize_t i = 0; fits && i < KvTuple_GET_SIZE(value); ++i) fits = KvCell_Check(KvTuple_GET_ITEM(value, i));
    }
    if (!fits) KvErr_Format(KvExc_SystemError, "SET_FUNCTION_ATTRIBUTE %d: value of the wrong type", which);
    return fits;
}

// Global lookup of LOAD_GLOBAL and LOAD_FROM_DICT_OR_GLOBALS. Exact dicts take the dict
// fast path; anything else, such as the arbitrary mapping exec() accepts as __builtins__
// or a dict subclass as globals, goes through the general lookup, which uses the mappings'
// subscript. A frame without builtins (embedders may run one) looks in its globals only.
void loadGlobal(KvEvalFrame *frame, KvObject *name, KvTaggedRef *dest) {
    KvObject *globals = frame->frame_globals, *builtins = frame->frame_builtins;
    if (builtins == nullptr) {
        KvObject *v = nullptr;
        *dest = KvMapping_GetOptionalItem(globals, name, &v) > 0 ? _KvRef_FromNewRef(v) : kvRefNull;
    } else if (isExactDictOrFrozen(globals) && isExactDictOrFrozen(builtins)) {
        _KvDict_LoadGlobalStackRef(reinterpret_cast<KvDictObject *>(globals),
                                   reinterpret_cast<KvDictObject *>(builtins), name, dest);
        // A lazy import bound here is resolved and replaced by the general path; the
        // second lookup is paid only on that first load.
        if (kvRefIsNull(*dest) || kvRefIsError(*dest) || KV_TYPE(kvRefObject(*dest)) != &KvLazyImport_Type) return;
        _KvRef_Close(*dest);
        _KvEval_LoadGlobalStackRef(globals, builtins, name, dest);
    } else {
        _KvEval_LoadGlobalStackRef(globals, builtins, name, dest);
    }
}

// The initialiser-check code that a specialised class call returns through after a simple
// __init__: EXIT_INIT_CHECK, RETURN_VALUE and a RESUME that is never reached, so its frames
// never count as started (no traceback entry; frame walkers pass over them). One interpreter
// owns it, until that interpreter is cleared; any other takes the generic call. Interpreters
// with their own lock run at once, so ownership is claimed atomically before the code is made;
// the code itself is touched only by the owner's threads.
std::atomic<KvInterpreterState *> initShimOwner{nullptr};
std::atomic<KvInterpreterState *> initShimRetired{nullptr};
KvCodeObj *initShim = nullptr;

void dropInitShim(void *) {
    KvCodeObj *code = initShim;
    initShim = nullptr;
    initShimRetired.store(initShimOwner.load());
    Kv_XDECREF(code);
    initShimOwner.store(nullptr, std::memory_order_release);
}

KvCodeObj *initCleanupCode(KvInterpreterState *interp) {
    KvInterpreterState *owner = initShimOwner.load(std::memory_order_acquire);
    if (interp == owner) return initShim;   // null while the owner is still making it
    if (owner != nullptr || interp == initShimRetired.load() || interp->finalizing) return nullptr;
    if (!initShimOwner.compare_exchange_strong(owner, interp, std::memory_order_acq_rel)) return nullptr;
    const uint16_t units[] = {Op::EXIT_INIT_CHECK, Op::RETURN_VALUE, Op::RESUME};
    Ref bytes(KvBytes_FromStringAndSize(reinterpret_cast<const char *>(units), sizeof units));
    Ref empty(KvBytes_FromStringAndSize("", 0));
    Ref none(KvTuple_New(0));
    Ref name(KvUnicode_FromString("__init__"));
    KvCodeObj *code = nullptr;
    if (bytes && empty && none && name)
        code = KvUnstable_Code_New(0, 0, 0, 2, 0x2000001, bytes.get(), none.get(), none.get(), none.get(),
                                   none.get(), none.get(), name.get(), name.get(), name.get(), 0, empty.get(),
                                   empty.get());
    if (code != nullptr && KvUnstable_AtExit(interp, dropInitShim, nullptr) < 0) Kv_CLEAR(code);
    if (code == nullptr) {
        KvErr_Clear();
        initShimRetired.store(interp);  // never try again here
        initShimOwner.store(nullptr, std::memory_order_release);
        return nullptr;
    }
    initShim = code;
    return code;
}

// The code was instrumented for an older monitoring version than the interpreter's.
inline bool kvCodeMonitoringStale(const KvCodeObj *co, KvInterpreterState *interp) {
    return co->co_monitoring_version != (interp->instrumentation_version.load(std::memory_order_relaxed) & ~uint64_t{0xFF});
}

// The guards of the bound-method forms that bind in general: when they hold, the method
// is spread so its function sees the object first, as the generic call does.
bool spreadBoundMethod(KvThreadState *tstate, KvTaggedRef *base, const uint16_t *instr) {
    if (tstate->interp->eval_frame != nullptr || !kvRefIsNull(base[1]) || tstate->recursion_remaining < 2)
        return false;
    KvObject *callable = kvRefObject(base[0]);
    if (KV_TYPE(callable) != &KvMethod_Type) return false;
    auto *m = reinterpret_cast<KvMethodObject *>(callable);
    if (KV_TYPE(m->im_func) != &KvFunction_Type ||
        reinterpret_cast<KvFunctionObj *>(m->im_func)->func_version != readU32(instr + kCallFuncVersion))
        return false;
    KvTaggedRef method = base[0];
    base[0] = kvRefNew(m->im_func);
    base[1] = kvRefNew(m->im_self);
    kvRefClose(method);
    return true;
}

// The frame of a plain function that an instruction other than a call enters (a property's
// getter, a class's __getattribute__ or __getitem__): `nargs` values move from the caller's
// stack into its first slots. The caller tested the data stack's room.
KvEvalFrame *pushFunctionFrame(KvThreadState *tstate, KvEvalFrame *caller, KvFunctionObj *fn, KvTaggedRef *args,
                               int nargs) {
    KvEvalFrame *pushed = _KvFrame_PushForFunction(tstate, kvRefNew(reinterpret_cast<KvObject *>(fn)), nargs, caller);
    // Owned: the caller's local that lent a value may be rebound while the callee runs.
    for (int i = 0; i < nargs; ++i) pushed->frame_slots[i] = _KvRef_MakeOwned(args[i]);
    return pushed;
}

// FOR_ITER_GEN and SEND_GEN after their guards (the generator now marked running): the
// value sent in goes onto the generator's stack, its handled-exception item on top of the
// thread's chain, and its frame after the caller's. A yield or return unlinks both.
KvEvalFrame *linkGenerator(KvThreadState *tstate, KvEvalFrame *caller, KvGenObj *gen, KvTaggedRef value) {
    KvEvalFrame *gf = &gen->gi_iframe;
    *gf->stackpointer++ = value;
    gen->gen_exc_state.previous_item = tstate->exc_info;
    tstate->exc_info = &gen->gen_exc_state;
    gf->previous = caller;
    return gf;
}

[[maybe_unused]] KvObject *commonConstantUncached(KvThreadState *tstate, int index) {
    switch (index) {
        case CONSTANT_ASSERTIONERROR: return KvExc_AssertionError;
        case CONSTANT_NOTIMPLEMENTEDERROR: return KvExc_NotImplementedError;
        case CONSTANT_BUILTIN_TUPLE: return reinterpret_cast<KvObject *>(&KvTuple_Type);
        case CONSTANT_BUILTIN_LIST: return reinterpret_cast<KvObject *>(&KvList_Type);
        case CONSTANT_BUILTIN_SET: return reinterpret_cast<KvObject *>(&KvSet_Type);
        case CONSTANT_BUILTIN_FROZENSET: return reinterpret_cast<KvObject *>(&KvFrozenSet_Type);
        case CONSTANT_NONE: return Kv_None;
        case CONSTANT_TRUE: return Kv_True;
        case CONSTANT_FALSE: return Kv_False;
        case CONSTANT_EMPTY_TUPLE: return KvTuple_New(0);  // the shared immortal empty tuple
        case CONSTANT_BUILTIN_ALL:
        case CONSTANT_BUILTIN_ANY: {
            // The functions the builtins held when the interpreter started: the compiled fast
            // paths of all() and any() compare the name they load with these, so a program that
            // rebinds builtins.all must not make its replacement look like the original.
            if (uintptr_t tagged = tstate->interp->common_consts[index])
                return reinterpret_cast<KvObject *>(tagged & ~uintptr_t{1});
            KvObject *builtins = tstate->interp->builtins;
            return builtins ? KvDict_GetItemString(builtins, index == CONSTANT_BUILTIN_ALL ? "all" : "any")
                            : nullptr;
        }
        default: return nullptr;
    }
}

// ---- int arithmetic on machine words ----

/// Both operands within 32 bits, the most negative value left out (its quotient by -1 has
/// no 32-bit form).
KV_ALWAYS_INLINE bool fitsNarrowDivision(int64_t a, int64_t b) {
    constexpr uint64_t kSpan = 0xFFFFFFFEull, kBias = 0x7FFFFFFFull;
    return static_cast<uint64_t>(a) + kBias <= kSpan && static_cast<uint64_t>(b) + kBias <= kSpan;
}

/// Floor quotient of 32-bit operands (d != 0, not INT32_MIN / -1): it rounds down.
KV_ALWAYS_INLINE int32_t floorQuotient32(int32_t n, int32_t d) {
    int32_t q = n / d;
    return (n % d != 0 && ((n ^ d) < 0)) ? q - 1 : q;
}

/// The binary operator `oparg` on ints of magnitude below 2^62 held in words: true with the
/// result in *v, false when the operator is not one of these or the int type must decide
/// (a product or left shift past 64 bits, a zero divisor, a negative shift).
KV_ALWAYS_INLINE bool intWordOp(int oparg, int64_t a, int64_t b, int64_t *v) {
    switch (oparg) {
        case NB_ADD:
        case NB_INPLACE_ADD: *v = a + b; return true;
        case NB_SUBTRACT:
        case NB_INPLACE_SUBTRACT: *v = a - b; return true;
        case NB_MULTIPLY:
        case NB_INPLACE_MULTIPLY: return !__builtin_mul_overflow(a, b, v);
        case NB_REMAINDER:
        case NB_INPLACE_REMAINDER:
            if (b == 0) return false;
            // Narrow operands (every one-digit int) take the much cheaper 32-bit division.
            if (fitsNarrowDivision(a, b)) *v = static_cast<int32_t>(a) % static_cast<int32_t>(b);
            else *v = a % b;
            if (*v != 0 && ((*v ^ b) < 0)) *v += b;
            return true;
        case NB_FLOOR_DIVIDE:
        case NB_INPLACE_FLOOR_DIVIDE:
            if (b == 0) return false;
            if (fitsNarrowDivision(a, b)) {
                *v = floorQuotient32(static_cast<int32_t>(a), static_cast<int32_t>(b));
                return true;
            }
            *v = a / b;
            if (a % b != 0 && ((a ^ b) < 0)) --*v;
            return true;
        case NB_RSHIFT:
        case NB_INPLACE_RSHIFT:
            if (b < 0) return false;
            *v = b >= 63 ? (a < 0 ? -1 : 0) : a >> b;
            return true;
        case NB_LSHIFT:
        case NB_INPLACE_LSHIFT:
            if (b < 0) return false;
            if (a == 0) {
                *v = 0;
                return true;
            }
            // Shifting back must give the operand again: no bit, the sign included, fell off.
            if (b >= 63) return false;
            *v = static_cast<int64_t>(static_cast<uint64_t>(a) << b);
            return (*v >> b) == a;
        case NB_AND:
        case NB_INPLACE_AND: *v = a & b; return true;
        case NB_OR:
        case NB_INPLACE_OR: *v = a | b; return true;
        case NB_XOR:
        case NB_INPLACE_XOR: *v = a ^ b; return true;
        default: return false;
    }
}

// ---- int operands and results on the value stack ----
// An int result stays off the heap while it lives in the loop: the word holds it tagged
// (within the one-digit range) or is the cached object of a small value. Either form, and an
// exact one-digit int object, is an operand of the machine-word paths.

/// A value-stack word is a tagged int when bit 1 is set (see kvAnyTaggedInt): one test.
KV_ALWAYS_INLINE bool stackTaggedInt(KvTaggedRef r) { return (r.bits & 2) != 0; }

/// Both words tagged ints: their words then order as their values do, and the sum or
/// difference of two words, less or plus the tag, is the word of the sum or difference.
KV_ALWAYS_INLINE bool bothStackTagged(KvTaggedRef l, KvTaggedRef r) { return (l.bits & r.bits & 2) != 0; }

/// Turns the tagged ints among n words from `slots` that have a cached object into borrowed
/// references to it; true when no tagged int is left (larger values need an allocation,
/// which the shared boxing path makes). Borrowing suits: the cached objects never die.
KV_ALWAYS_INLINE bool boxSmallTaggedInts(KvTaggedRef *slots, Kv_ssize_t n) {
    bool done = true;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (!stackTaggedInt(slots[i])) continue;
        intptr_t v = kvRefTaggedIntValue(slots[i]);
        if (isSmallInt(v)) slots[i] = KvTaggedRef{reinterpret_cast<uintptr_t>(smallIntInline(v)) | 1};
        else done = false;
    }
    return done;
}

/// The value of a tagged small int or an exact one-digit int object; false for anything else.
/// (A stack word with bit 1 set is a tagged int: see kvAnyTaggedInt.)
KV_ALWAYS_INLINE bool compactOperand(KvTaggedRef r, int64_t *v) {
    if (!stackTaggedInt(r)) {
        KvObject *o = kvRefObject(r);
        if (!isCompactInt(o)) return false;
        *v = _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(o));
        return true;
    }
    *v = kvRefTaggedIntValue(r);
    return true;
}

/// Both operands of a binary int form: one test covers the common case of two objects.
KV_ALWAYS_INLINE bool compactOperands(KvTaggedRef l, KvTaggedRef r, int64_t *a, int64_t *b) {
    if (!stackTaggedInt(KvTaggedRef{l.bits | r.bits})) {
        KvObject *lo = kvRefObject(l), *ro = kvRefObject(r);
        if (!isCompactInt(ro) || !isCompactInt(lo)) return false;
        *a = _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(lo));
        *b = _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(ro));
        return true;
    }
    return compactOperand(r, b) && compactOperand(l, a);
}

/// The truth of a value-stack word, a tagged int included: 1, 0, or -1 with the error set.
KV_ALWAYS_INLINE int stackTruth(KvTaggedRef v) {
    KvObject *o = kvRefObject(v);
    if (o == Kv_True) return 1;
    if (o == Kv_False) return 0;
    if (stackTaggedInt(v)) return kvRefTaggedIntValue(v) != 0;
    return KvObject_IsTrue(o);
}

/// The value of a tagged int or an exact int that isWordInt accepts (below 2^62 in magnitude,
/// so that a sum or difference of two stays inside a word); false for anything else.
KV_ALWAYS_INLINE bool wordOperand(KvTaggedRef r, int64_t *v) {
    if (stackTaggedInt(r)) {
        *v = kvRefTaggedIntValue(r);
        return true;
    }
    KvObject *o = kvRefObject(r);
    if (!isWordInt(o)) return false;
    *v = wordIntValue(reinterpret_cast<KvLongObject *>(o));
    return true;
}

/// Both operands of the generic int path, which also takes ints past one digit (a counter
/// grown past one, a product of two-digit ints); the one-digit case is tested first, as it is
/// the common one.
KV_ALWAYS_INLINE bool wordOperands(KvTaggedRef l, KvTaggedRef r, int64_t *a, int64_t *b) {
    return compactOperands(l, r, a, b) || (wordOperand(r, b) && wordOperand(l, a));
}

/// The word of int result v: a tagged int in the one-digit range (small values too: the int
/// handlers take them on the fast path, and object code gets the cached objects when it needs
/// them), or the null word 1 when it needs an int object.
KV_ALWAYS_INLINE uintptr_t intResultWord(int64_t v) {
    if (kvFitsTaggedInt(v)) return kvRefFromTaggedInt(static_cast<intptr_t>(v)).bits;
    return kvRefNull.bits;
}

/// The word of int result v, making an int object when it is out of the tagged range;
/// kvRefError when that fails (MemoryError set).
KV_ALWAYS_INLINE KvTaggedRef intResultRef(int64_t v) {
    uintptr_t w = intResultWord(v);
    if (w != kvRefNull.bits) return KvTaggedRef{w};
    KvObject *o = longFromWideInline(v);
    return o ? kvRefSteal(o) : kvRefError;
}

/// The word of an int object for v, which is out of the tagged range but below 2^60 in
/// magnitude (a sum, product or bitwise result of one-digit ints): the null word 1, with no
/// error left set, when it cannot be made. Out of line: the handlers keep only the tagged case.
__attribute__((noinline)) uintptr_t wideIntResultWord(int64_t v) {
    // Past the tagged range is past one digit: neither the cached ints nor the one-digit free
    // list can serve it.
    static_assert(kvTaggedIntLimit == kDigitBase);
    KvObject *o = refTracer.func == nullptr ? wideSignedInline(_KvInterpreterState_GET(), v) : nullptr;
    if (o == nullptr) o = _KvLong_FromWideSigned(v);
    if (o == nullptr) {
        KvErr_Clear();  // the generic form computes it again and reports the failure
        return kvRefNull.bits;
    }
    return kvRefSteal(o).bits;
}

using BinaryFn = KvObject *(*)(KvObject *, KvObject *);

// BINARY_OP's generic operators, by oparg.
const BinaryFn kBinaryOps[] = {
    KvNumber_Add, KvNumber_And, KvNumber_FloorDivide, KvNumber_Lshift, KvNumber_MatrixMultiply,
    KvNumber_Multiply, KvNumber_Remainder, KvNumber_Or, _KvNumber_PowerNoMod, KvNumber_Rshift,
    KvNumber_Subtract, KvNumber_TrueDivide, KvNumber_Xor, KvNumber_InPlaceAdd, KvNumber_InPlaceAnd,
    KvNumber_InPlaceFloorDivide, KvNumber_InPlaceLshift, KvNumber_InPlaceMatrixMultiply,
    KvNumber_InPlaceMultiply, KvNumber_InPlaceRemainder, KvNumber_InPlaceOr, _KvNumber_InPlacePowerNoMod,
    KvNumber_InPlaceRshift, KvNumber_InPlaceSubtract, KvNumber_InPlaceTrueDivide, KvNumber_InPlaceXor,
    KvObject_GetItem,
};
constexpr int kBinaryOpCount = sizeof kBinaryOps / sizeof kBinaryOps[0];

/// Operator `Op` on two exact ints, at least one longer than one digit: on machine words
/// when both are below 2^62 and the result fits, else the generic operator.
template <int Op>
KvObject *intBinaryOpWide(KvObject *l, KvObject *r) {
    int64_t a = 0, b = 0, v = 0;
    if (longAsSmallWide(reinterpret_cast<KvLongObject *>(l), &a) &&
        longAsSmallWide(reinterpret_cast<KvLongObject *>(r), &b) && intWordOp(Op, a, b, &v))
        return longFromWideInline(v);
    return kBinaryOps[Op](l, r);
}

// The operators for two exact ints: the word-sized forms where intWordOp has one. The loop
// calls through this table or the generic one at the same place, so that the one-digit path
// beside it keeps its registers.
const BinaryFn kIntBinaryOps[] = {
    intBinaryOpWide<NB_ADD>, intBinaryOpWide<NB_AND>, intBinaryOpWide<NB_FLOOR_DIVIDE>, intBinaryOpWide<NB_LSHIFT>,
    KvNumber_MatrixMultiply, intBinaryOpWide<NB_MULTIPLY>, intBinaryOpWide<NB_REMAINDER>, intBinaryOpWide<NB_OR>,
    _KvNumber_PowerNoMod, intBinaryOpWide<NB_RSHIFT>, intBinaryOpWide<NB_SUBTRACT>, KvNumber_TrueDivide,
    intBinaryOpWide<NB_XOR>, intBinaryOpWide<NB_INPLACE_ADD>, intBinaryOpWide<NB_INPLACE_AND>,
    intBinaryOpWide<NB_INPLACE_FLOOR_DIVIDE>, intBinaryOpWide<NB_INPLACE_LSHIFT>, KvNumber_InPlaceMatrixMultiply,
    intBinaryOpWide<NB_INPLACE_MULTIPLY>, intBinaryOpWide<NB_INPLACE_REMAINDER>, intBinaryOpWide<NB_INPLACE_OR>,
    _KvNumber_InPlacePowerNoMod, intBinaryOpWide<NB_INPLACE_RSHIFT>, intBinaryOpWide<NB_INPLACE_SUBTRACT>,
    KvNumber_InPlaceTrueDivide, intBinaryOpWide<NB_INPLACE_XOR>, KvObject_GetItem,
};
static_assert(sizeof kIntBinaryOps == sizeof kBinaryOps, "one entry per operator");
static_assert(NB_ADD == 0 && NB_LSHIFT == 3 && NB_INPLACE_XOR == 25, "the tables follow the operator numbers");

// The attribute slot of the owner `ownerRef` that the STORE_ATTR_INSTANCE_VALUE at `store`
// would write, or null wherever that instruction's guards would refuse the owner: lets an
// operator whose result is about to be stored there see which object the slot holds.
KV_ALWAYS_INLINE KvObject **instanceValueStoreSlot(KvTaggedRef ownerRef, const uint16_t *store) {
    if (kvRefIsTaggedInt(ownerRef)) return nullptr;
    KvObject *owner = kvRefObject(ownerRef);
    KvTypeObject *tp = KV_TYPE(owner);
    if (!versionMatches(tp->tp_version_tag, readU32(store + kStoreAttrVersion)) ||
        *(reinterpret_cast<KvObject **>(gcLink(owner)) - 1) != nullptr)
        return nullptr;
    KvSplitValues *values = inlineValues(owner);
    uint16_t offset = store[kStoreAttrIndex];
    Kv_ssize_t index = (offset - tp->tp_basicsize - 8) >> 3;
    if (!values->sv_valid || index < 0 || index >= values->sv_capacity) return nullptr;
    return reinterpret_cast<KvObject **>(reinterpret_cast<char *>(owner) + offset);
}

// `obj.attr op= float`, compiled as the operator, SWAP 2 (code unit `swap`, which the
// caller has seen) and a STORE_ATTR_INSTANCE_VALUE, on the owner `ownerRef` and the exact
// float `left` just loaded from that attribute: true, with v given to the attribute's float,
// when that float has no reference but the attribute and the stack slot, so that the store
// would put the same object back. The caller then does what the two instructions do.
KV_ALWAYS_INLINE bool floatIntoStoredAttribute(KvTaggedRef ownerRef, KvTaggedRef left, const uint16_t *swap,
                                               double v) {
    if ((swap[1] & 0xFF) != Op::STORE_ATTR_INSTANCE_VALUE ||
        (left.bits & 1) || refTracer.func != nullptr)
        return false;
    auto *f = reinterpret_cast<KvObject *>(left.bits);
    if (static_cast<int32_t>(f->ob_refcount) != 2) return false;
    KvObject **slot = instanceValueStoreSlot(ownerRef, swap + 1);
    if (slot == nullptr || *slot != f) return false;
    KvFloat_AS_DOUBLE(f) = v;
    return true;
}

// ---- names of module-level code ----
// Module-level code reads and writes its names through LOAD_NAME and STORE_NAME, its
// locals being its globals. A hint per name remembers the value slot of the entry that
// held the name, guarded by the dict's identity and the keys versions of the tables, so a
// loop at module level skips the hash lookups; anything unusual (other locals, dict
// subclasses, lazy imports) takes the generic path. STORE_GLOBAL uses the same hints.

/// The hint of name `oparg`: every code object has a derived cache with a hint per name
/// (a shared one, all vacant, until the code makes its own), so nothing needs testing.
KV_ALWAYS_INLINE KvNameHint *nameHint(KvEvalFrame *frame, int oparg) {
    return &kvCodeNameHints(static_cast<KvCodeDerivedCache *>(kvFrameCode(frame)->co_derived_cache))[oparg];
}

/// True when hint `h` still says where `dict` (which may be null) binds the name. A hint
/// with a dict has a non-zero version, which that dict's table keeps only while its keys
/// stay where they were. The type test covers another object made at the address of a
/// dict that has gone.
KV_ALWAYS_INLINE bool nameHintHolds(const KvNameHint *h, KvObject *dict) {
    return h->dict == dict && KvDict_CheckExact(dict) && asDict(dict)->ma_keytable->kt_version == h->keys_version;
}

/// The value of a name that module-level code did not bind when hint `h` still finds it
/// in the builtins, else null: out of line, so that the names the code binds itself are
/// read with one test fewer.
__attribute__((noinline)) KvObject *hintedBuiltinValue(KvEvalFrame *frame, const KvNameHint *h) {
    KvObject *globals = frame->frame_globals, *builtins = frame->frame_builtins;
    if (h->dict != kvNameHintForBuiltins(globals) || frame->frame_locals != globals || !KvDict_CheckExact(globals) ||
        asDict(globals)->ma_keytable->kt_version != h->keys_version || builtins == nullptr ||
        !KvDict_CheckExact(builtins) || asDict(builtins)->ma_keytable->kt_version != h->builtins_version)
        return nullptr;
    KvObject *v = *h->value_slot;
    if (v == nullptr || KV_TYPE(v) == &KvLazyImport_Type) return nullptr;
    return v;
}

/// The value bound to name `oparg` (borrowed) when its hint holds, else null.
KV_ALWAYS_INLINE KvObject *hintedNameValue(KvEvalFrame *frame, int oparg) {
    KvNameHint *h = nameHint(frame, oparg);
    if (!nameHintHolds(h, frame->frame_locals)) return hintedBuiltinValue(frame, h);
    KvObject *v = *h->value_slot;
    if (v == nullptr || KV_TYPE(v) == &KvLazyImport_Type) return nullptr;
    return v;
}

/// True when a store into `dict` tells nobody anything, so that a value that is no lazy
/// import may move straight into its slot: the dict has no watcher bit but the module
/// watcher's (id 2). Slot 2 only ever holds the module watcher, which acts on lazy imports
/// alone, or nothing once cleared; ids handed out start at 3.
KV_ALWAYS_INLINE bool storeIsUnwatched(KvDictObject *mp) {
    constexpr uint64_t kModuleWatcherBit = 1 << 2;
    return (mp->ma_tagbits & 0xFF & ~kModuleWatcherBit) == 0;
}

/// The part of storeHintedName past its tests, for the stores that are not a plain object
/// moving into a slot nobody watches over a value that is no int: `old`, the value in
/// `slot`, is replaced by `v`.
__attribute__((noinline)) bool storeHintedNameRest(KvEvalFrame *frame, KvObject *dict, int oparg, KvObject **slot,
                                                   KvObject *old, KvTaggedRef v) {
    auto *mp = asDict(dict);
    bool unwatched = storeIsUnwatched(mp);
    KvObject *value;
    if (kvRefIsTaggedInt(v)) {
        // The int in the slot is in use or cannot take the value: the object the word stands
        // for replaces it.
        value = _KvFrame_TaggedIntObject(frame, v);
        if (value == nullptr) {
            KvErr_Clear();  // the generic store boxes it again and reports the failure
            return false;
        }
    } else {
        value = kvRefObject(v);
        if (kvRefIsBorrowed(v)) Kv_INCREF(value);
    }
    if (unwatched && KV_TYPE(value) != &KvLazyImport_Type) {
        *slot = value;
        // A counter rebinds its name to a new int each round: its old one goes back to a
        // free list in line.
        if (KV_TYPE(old) == &KvLong_Type) wordIntDecref(old);
        else Kv_DECREF(old);
    } else {
        // The generic store's change: watchers first.
        KvDictStrEntry *entries = dkStrEntries(mp->ma_keytable);
        Kv_ssize_t ix = reinterpret_cast<KvDictStrEntry *>(reinterpret_cast<char *>(slot) -
                                                           offsetof(KvDictStrEntry, me_value)) - entries;
        _KvDict_ReplaceValue(mp, KvTuple_GET_ITEM(kvFrameCode(frame)->co_names, oparg), ix, old, value);
    }
    return true;
}

/// Drops the reference a hinted store held to `old`, an int; true, for the store.
__attribute__((noinline)) bool dropIntStoredOver(KvObject *old) {
    wordIntDecref(old);
    return true;
}

/// Frees `old`, whose last reference a hinted store has just dropped; true, for the store.
__attribute__((noinline)) bool freeValueStoredOver(KvObject *old) {
    _Kv_Dealloc(old);
    return true;
}

/// Rebinds name `oparg` of `dict` (the frame's locals or globals) when its hint holds and
/// the name is bound there, and returns true having consumed `v`; false (v untouched, no
/// error set) otherwise. `v` may be a tagged int, boxed here when the int in the slot
/// cannot take its value (rebindHintedIntInPlace). Kept out of line: inlined, it made the
/// loop's code worse for every other instruction. An object or a cached small int going
/// into a dict nobody watches (a string a loop rebuilds, a counter's first values) is
/// stored here with no register saved and no call but the one that lets the old value go;
/// the rest goes on in storeHintedNameRest.
__attribute__((noinline)) bool storeHintedName(KvThreadState *, KvEvalFrame *frame, KvObject *dict, int oparg,
                                               KvTaggedRef v) {
    KvNameHint *h = nameHint(frame, oparg);
    if (!nameHintHolds(h, dict) || kvRefIsNull(v)) return false;
    KvObject **slot = h->value_slot;
    KvObject *old = *slot;
    if (old == nullptr) return false;
    KvObject *value;
    if (kvRefIsTaggedInt(v)) {
        intptr_t n = kvRefTaggedIntValue(v);
        if (!isSmallInt(n) || !storeIsUnwatched(asDict(dict)))
            return storeHintedNameRest(frame, dict, oparg, slot, old, v);
        value = smallIntInline(n);  // immortal: no count to take
    } else {
        value = kvRefObject(v);
        if (!storeIsUnwatched(asDict(dict)) || KV_TYPE(value) == &KvLazyImport_Type)
            return storeHintedNameRest(frame, dict, oparg, slot, old, v);
        if (kvRefIsBorrowed(v)) Kv_INCREF(value);
    }
    *slot = value;
    int32_t c = static_cast<int32_t>(old->ob_refcount);
    if (c < 0) return true;  // immortal
    // A counter rebinds its name to a new int each round: its old one goes back to a free
    // list in line.
    if (KV_TYPE(old) == &KvLong_Type) return dropIntStoredOver(old);
    old->ob_refcount = static_cast<uint32_t>(c - 1);
    return c != 1 || freeValueStoredOver(old);
}

/// The common case of storeHintedName, in line in the store handlers: a tagged int `v`
/// rebinding a name whose hint holds and whose int has no other reference, in a dict
/// nobody watches, takes the value in that int object. True when done (v consumed).
KV_ALWAYS_INLINE bool rebindHintedIntInPlace(KvEvalFrame *frame, KvObject *dict, int oparg, KvTaggedRef v) {
    if (!stackTaggedInt(v)) return false;  // `v` comes from the value stack
    intptr_t n = kvRefTaggedIntValue(v);
    if (isSmallInt(n)) return false;  // the cached object is what the slot must hold
    KvNameHint *h = nameHint(frame, oparg);
    if (!nameHintHolds(h, dict)) return false;
    KvObject *old = *h->value_slot;
    // A count of exactly 1 is a mortal object's (immortal counts are negative as 32 bits):
    // only the dict holds the int, so nobody can tell it from a new one. It has room for
    // one digit. A reference tracer would miss a creation and a destruction.
    if (old == nullptr || KV_TYPE(old) != &KvLong_Type || old->ob_refcount != 1 ||
        !_KvLong_IsCompact(reinterpret_cast<KvLongObject *>(old)) || !storeIsUnwatched(asDict(dict)) ||
        refTracer.func != nullptr)
        return false;
    // A value that a local binds too must go in as that binding's object (function code
    // only: module code keeps its names in the dict).
    if (kvFrameCode(frame)->co_slotcount != 0 && _KvFrame_BindsTaggedInt(frame, v)) return false;
    auto *lo = reinterpret_cast<KvLongObject *>(old);
    lo->long_value.lv_tag = n < 0 ? (1 << _KvLong_NON_SIZE_BITS) | 2 : 1 << _KvLong_NON_SIZE_BITS;
    lo->long_value.ob_digit[0] = static_cast<digit>(n < 0 ? -n : n);
    return true;
}

/// After a generic load or store of name `oparg` in `dict` (the module-level namespace,
/// or the globals a STORE_GLOBAL wrote): records where the name is bound now, or, when
/// `builtins` is given and the name is missing from `dict`, where the builtins hold it. A
/// hint that keeps missing (a loop that adds names, say) is refilled ever more rarely, so
/// that keys versions are not spent at the rate of the loop.
void refillNameHint(KvEvalFrame *frame, int oparg, KvObject *name, KvObject *dict, KvObject *builtins) {
    if (dict == nullptr || !KvDict_CheckExact(dict)) return;
    // A code with a cache of its own has its hints at hand; one still on the shared cache gets
    // its own here.
    KvCodeObj *co = kvFrameCode(frame);
    auto *cache = static_cast<KvCodeDerivedCache *>(co->co_derived_cache);
    KvNameHint *hints = cache->name_hint_count != 0 ? kvCodeNameHints(cache) : _KvCode_NameHints(co);
    if (hints == nullptr) return;
    KvNameHint &h = hints[oparg];
    if (h.misses != UINT32_MAX) h.misses++;
    uint32_t m = h.misses;
    // Module bodies mostly bind and read a name once or twice: only a name that keeps
    // coming back is worth the lookup that makes its hint.
    if (m < 3 || (m > 16 && (m & (m - 1)) != 0 && (m & 0x3FF) != 0)) return;
    h.dict = kvNameHintVacant();
    KvDictKeysObject *gk = asDict(dict)->ma_keytable;
    if (gk->kt_kind != KEYS_STR || gk == &_KvDict_EmptyKeys) return;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    Kv_ssize_t ix = _KvDictKeys_StringLookup(gk, name);
    KvObject **slot = nullptr;
    uint32_t bver = 0;
    if (ix >= 0) {
        slot = &dkStrEntries(gk)[ix].me_value;
    } else {
        if (ix != IX_EMPTY || builtins == nullptr || !KvDict_CheckExact(builtins)) return;
        KvDictKeysObject *bk = asDict(builtins)->ma_keytable;
        if (bk->kt_kind != KEYS_STR || bk == &_KvDict_EmptyKeys) return;
        Kv_ssize_t bix = _KvDictKeys_StringLookup(bk, name);
        if (bix < 0) return;
        bver = _KvDictKeys_GetVersionForCurrentState(interp, bk);
        if (bver == 0) return;
        slot = &dkStrEntries(bk)[bix].me_value;
    }
    uint32_t gver = _KvDictKeys_GetVersionForCurrentState(interp, gk);
    if (gver == 0) return;
    h.value_slot = slot;
    h.keys_version = gver;
    h.builtins_version = bver;
    h.dict = bver != 0 ? kvNameHintForBuiltins(dict) : dict;
}

/// The module-level form: only where the locals are the globals.
inline void refillModuleNameHint(KvEvalFrame *frame, int oparg, KvObject *name) {
    if (frame->frame_locals == frame->frame_globals)
        refillNameHint(frame, oparg, name, frame->frame_globals, frame->frame_builtins);
}

/// A slice part that needs no code to become a number: None (false from `present`) or an
/// int that fits a word, tagged or compact. False for anything else, which the slice object
/// and its conversions handle.
inline bool plainSlicePart(KvTaggedRef r, bool *present, Kv_ssize_t *value) {
    if (kvRefIsTaggedInt(r)) {
        *present = true;
        *value = kvRefTaggedIntValue(r);
        return true;
    }
    KvObject *o = kvRefObject(r);
    *present = o != Kv_None;
    if (!*present) return true;
    if (!isCompactInt(o)) return false;
    *value = _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(o));
    return true;
}

/// The numbers of a slice of parts[0..n) (start, stop and, when n is 3, step) as a slice
/// object would unpack them, when all are plain and the step is not 0.
__attribute__((noinline)) bool plainSliceNumbers(const KvTaggedRef *parts, int n, Kv_ssize_t *start,
                                                Kv_ssize_t *stop, Kv_ssize_t *step) {
    bool hasStart, hasStop, hasStep = false;
    if (!plainSlicePart(parts[0], &hasStart, start) || !plainSlicePart(parts[1], &hasStop, stop)) return false;
    if (n == 3 && !plainSlicePart(parts[2], &hasStep, step)) return false;
    if (!hasStep) *step = 1;
    if (*step == 0) return false;  // the slice object raises its ValueError
    if (!hasStart) *start = *step < 0 ? KV_SSIZE_T_MAX : 0;
    if (!hasStop) *stop = *step < 0 ? KV_SSIZE_T_MIN : KV_SSIZE_T_MAX;
    return true;
}

/// `a[lo:hi] = v` for the four words under `top` (v, a, lo, hi) when a is an exact list, v an
/// exact list or tuple and the bounds are plain: 1 when stored, -1 with the error set, 0 for
/// any other case. Out of line: it keeps the loop's other handlers' registers as they were.
__attribute__((noinline)) int storePlainListSlice(const KvTaggedRef *top) {
    KvTaggedRef c = top[-3], v = top[-4];
    Kv_ssize_t lo, hi, step;
    if (kvRefIsTaggedInt(c) || kvRefIsTaggedInt(v) || !KvList_CheckExact(kvRefObject(c)) ||
        !(KvList_CheckExact(kvRefObject(v)) || KvTuple_CheckExact(kvRefObject(v))) ||
        !plainSliceNumbers(top - 2, 2, &lo, &hi, &step))
        return 0;
    // Clamped as the slice assignment does (in line: the library's adjustment is a call).
    Kv_ssize_t size = KvList_GET_SIZE(kvRefObject(c));
    for (Kv_ssize_t *x : {&lo, &hi}) {
        if (*x < 0) {
            *x += size;
            if (*x < 0) *x = 0;
        } else if (*x > size) {
            *x = size;
        }
    }
    return KvList_SetSlice(kvRefObject(c), lo, hi, kvRefObject(v)) < 0 ? -1 : 1;
}

}  // namespace
}  // namespace kv

using namespace kv;

// The second build calls the core's copy of this one, as its handlers call every other core function.
#if !defined(KV_EVAL_LOOP_COUNTING)
KvObject *_KvEval_CommonConstant(KvThreadState *tstate, int index) noexcept {
    // The empty string and -1 come from the runtime's shared singletons (the empty-string
    // object and the small-integer cache), so the borrowed pointer stays valid.
    KvObject *v = nullptr;
    if (index == CONSTANT_EMPTY_STR || index == CONSTANT_MINUS_ONE) {
        v = index == CONSTANT_EMPTY_STR ? KvUnicode_FromString("") : KvLong_FromLong(-1);
        if (v) Kv_DECREF(v);
    } else if (index >= 0 && index < _KvOpcode_CommonConstantCount) {
        v = commonConstantUncached(tstate, index);
        if (index == CONSTANT_EMPTY_TUPLE && v) Kv_DECREF(v);  // KvTuple_New(0) is the shared one
    }
    if (v == nullptr && !KvErr_Occurred())
        KvErr_Format(KvExc_SystemError, "common constant %d is not available", index);
    return v;
}
#endif

KvObject *KV_EVAL_LOOP_ENTRY(KvThreadState *tstate, KvEvalFrame *frame, int throwflag) noexcept {
    if (tstate == nullptr) _Kv_RequireThreadState(tstate);

    // Each native boundary nests one loop invocation on the machine stack; the depth
    // counter alone cannot see how much of it the native callers in between used.
    if (kv::stackGuard(tstate, "") < 0) {
        _KvEval_FrameClearAndPop(tstate, frame);
        return nullptr;
    }

    EntryFrame entry;
    memset(&entry, 0, sizeof entry);
    entry.frame.executable = _KvRef_Borrow(Kv_None);
    entry.frame.previous = tstate->current_frame;
    entry.frame.func_ref = _KvRef_Borrow(Kv_None);
    entry.frame.owner = KV_FRAME_OWNED_BY_NATIVE_STACK;
    entry.frame.frame_slots[0] = kvRefNull;
    entry.frame.stackpointer = entry.frame.frame_slots + 1;
    entry.frame.instr_ptr = const_cast<uint16_t *>(kEntryTrampoline) + 1;
    frame->previous = &entry.frame;
    tstate->current_frame = frame;

    uint16_t *next_instr = nullptr;
    uint16_t *this_instr = nullptr;
    uint16_t *prev_instr = nullptr;  // set only on entry to the instrumented handlers
    KvTaggedRef *stack_pointer = nullptr;
    int opcode = 0;
    int oparg = 0;
    int box_count = 0;  // inputs for box_inputs

#include "opcode_targets.inc"
#if defined(KV_USE_COMPUTED_GOTO) && KV_USE_COMPUTED_GOTO
#define KV_GOTO_HANDLER() goto *kvOpcodeTargets[opcode]
// The table sends opcodes without a handler to labels that read the opcode again from the
// unit, so that the dispatch's copy need not live past the jump. A re-dispatch may run an
// opcode other than the unit's: its table goes to the shared paths directly. (A plain
// computed goto: tests on the way made GCC share the handlers' dispatch jumps.)
#define KV_REDISPATCH() goto *kvOpcodeRedispatchTargets[opcode]
#else
#define KV_GOTO_HANDLER() goto dispatch_switch
#define KV_REDISPATCH() goto dispatch_switch
#endif

// Which byte of a code unit in memory holds the opcode (its low half).
constexpr int kOpcodeByte = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 1;
// Each handler sets next_instr to the instruction after its own (a constant step), so going
// on is a load of the unit and a jump: no table on the way, and every handler jumps from
// a place of its own, which the branch predictor tells apart. The unit's two bytes are
// read apart: two loads that each land in the register their value lives in, where one
// load would be split by shifts and moves.
#define DISPATCH()                                                              \
    do {                                                                        \
        this_instr = next_instr;                                                \
        opcode = reinterpret_cast<const uint8_t *>(this_instr)[kOpcodeByte];    \
        oparg = reinterpret_cast<const uint8_t *>(this_instr)[1 - kOpcodeByte]; \
        KV_GOTO_HANDLER();                                                      \
    } while (0)
#define JUMPBY(n) (next_instr += (n))
// A conditional jump's one cache unit keeps its last sixteen outcomes (bit 0 the newest, 1
// for taken), in its plain and its instrumented form alike.
#define RECORD_BRANCH(taken) (this_instr[1] = static_cast<uint16_t>((this_instr[1] << 1) | ((taken) ? 1 : 0)))
// The fall-through edge's NOT_TAKEN only marks the branch for monitoring, so a plain jump
// steps over it (an instrumented one runs it, to report the branch).
#define CONDITIONAL_JUMP(taken)                                          \
    do {                                                                 \
        bool taken_ = (taken);                                           \
        RECORD_BRANCH(taken_);                                           \
        if (taken_) JUMPBY(oparg);                                       \
        else if ((*next_instr & 0xFF) == Op::NOT_TAKEN) JUMPBY(1);       \
    } while (0)
#define PEEK(n) (stack_pointer[-(n)])
#define PUSH(r) (*stack_pointer++ = (r))
#define POP() (*--stack_pointer)
#define STACK_SHRINK(n) (stack_pointer -= (n))
#define GETLOCAL(i) (frame->frame_slots[(i)])
// Turns a tagged int on top into the object that stands for it (a cached one in line): for
// the stores that take most escaping values.
#define BOX_TOP()                                                                          \
    do {                                                                                   \
        if (kvRefIsTaggedInt(PEEK(1))) {                                                   \
            intptr_t kv_v = kvRefTaggedIntValue(PEEK(1));                                  \
            KvObject *kv_boxed =                                                           \
                isSmallInt(kv_v) ? smallIntInline(kv_v) : _KvFrame_TaggedIntObject(frame, PEEK(1)); \
            if (kv_boxed == nullptr) goto error;                                           \
            PEEK(1) = kvRefSteal(kv_boxed);                                                \
        }                                                                                  \
    } while (0)
// Turns tagged ints among the top n words into the objects that stand for them (a handler
// that takes tagged words does so before its inputs reach object code).
#define BOX_INPUTS(n)                                                                      \
    do {                                                                                   \
        if (kvAnyTaggedInt(stack_pointer, (n)) && _KvFrame_BoxTaggedInts(frame, stack_pointer - (n), (n)) < 0) \
            goto error;                                                                    \
    } while (0)
#define SAVE_STACK() (frame->stackpointer = stack_pointer)
// A warm call of a built-in method descriptor whose guard held goes straight to the method
// when the site has the shape of `convention` (method_call_fast.h); otherwise the handler
// goes on to its general path.
#define CALL_METHOD_DESCR_DIRECT(convention)                                                  \
    do {                                                                                      \
        KvTaggedRef *kv_base = stack_pointer - oparg - 2;                                     \
        KvObject *kv_callable = kvRefObject(kv_base[0]), *kv_res = nullptr;                   \
        SAVE_STACK();                                                                         \
        if (kv::callMethodDescrDirect(tstate, kv_callable, kv_base, oparg, (convention), &kv_res)) { \
            stack_pointer = kv_base;                                                          \
            SAVE_STACK();                                                                     \
            if (kv_res == nullptr) goto error;                                                \
            PUSH(kvRefSteal(kv_res));                                                         \
            if (this_instr == kvFrameFirstUnit(frame) || (this_instr[-1] & 0xFF) != Op::LOAD_SPECIAL) \
                CHECK_EVAL_BREAKER();                                                         \
            DISPATCH();                                                                       \
        }                                                                                     \
    } while (0)
// Replaces the top `n` stack words (inputs already closed) by the int result `word` of an
// operator form or, when the next instruction is a plain STORE_FAST (an assignment or `+=`
// into a local), does that store here: the result never touches the stack and the store
// costs no dispatch. The old value is closed last, as STORE_FAST closes it, with the store as
// the frame's current instruction.
#define RESULT_OR_STORE_FAST(n, word)                                       \
    do {                                                                    \
        uint32_t kv_store = *next_instr;                                    \
        if ((kv_store & 0xFF) == Op::STORE_FAST) {                          \
            STACK_SHRINK(n);                                                \
            frame->instr_ptr = next_instr++;                                \
            KvTaggedRef kv_old = GETLOCAL(kv_store >> 8);                   \
            GETLOCAL(kv_store >> 8) = (word);                               \
            kvRefCloseRecyclingNumber(kv_old);                              \
        } else {                                                            \
            PEEK(n) = (word);                                               \
            STACK_SHRINK((n) - 1);                                          \
        }                                                                   \
    } while (0)
// Replaces the two exact floats on top (not yet closed) by the float result `v` of an
// operator on them. When the next instruction is a plain STORE_FAST, the result is stored
// there directly: into the local's own float when the local holds the only reference to one
// (no float is made or freed, the usual case for a loop's running values), else as a result
// made from the operands, with the old value closed last as STORE_FAST closes it. For
// `obj.attr op= value` whose attribute float nothing else holds, that float takes the result
// and the SWAP and STORE_ATTR_INSTANCE_VALUE that follow are done here. No float for the
// result: the error path, with both operands still on the stack.
#define FLOAT_RESULT(v)                                                               \
    do {                                                                              \
        double kv_v = (v);                                                            \
        uint32_t kv_next = *next_instr;                                               \
        if ((kv_next & 0xFF) == Op::STORE_FAST) {                                     \
            KvTaggedRef *kv_slot = &GETLOCAL(kv_next >> 8);                           \
            if (kvRefFloatIntoSoleLocal(*kv_slot, kv_v)) {                            \
                kvRefCloseExactFloat(PEEK(1));                                        \
                kvRefCloseExactFloat(PEEK(2));                                        \
                STACK_SHRINK(2);                                                      \
                frame->instr_ptr = next_instr++;                                      \
            } else {                                                                  \
                KvTaggedRef kv_res = kvRefFloatResult(PEEK(2), PEEK(1), kv_v);        \
                if (kvRefIsNull(kv_res)) goto error;                                  \
                STACK_SHRINK(2);                                                      \
                frame->instr_ptr = next_instr++;                                      \
                KvTaggedRef kv_old = *kv_slot;                                        \
                *kv_slot = kv_res;                                                    \
                kvRefCloseRecyclingNumber(kv_old);                                    \
            }                                                                         \
            DISPATCH();                                                               \
        }                                                                             \
        if (kv_next == (Op::SWAP | (2 << 8)) && floatIntoStoredAttribute(PEEK(3), PEEK(2), next_instr, kv_v)) { \
            /* The attribute keeps its float: only the stack's reference to it goes. */ \
            --reinterpret_cast<KvObject *>(PEEK(2).bits)->ob_refcount;               \
            kvRefCloseExactFloat(PEEK(1));                                            \
            frame->instr_ptr = next_instr + 1;                                        \
            next_instr += 2 + OpCaches::STORE_ATTR;                                   \
            KvTaggedRef kv_owner = PEEK(3);                                           \
            STACK_SHRINK(3);                                                          \
            SAVE_STACK(); /* the owner's finaliser may run code */                    \
            kvRefClose(kv_owner);                                                     \
            DISPATCH();                                                               \
        }                                                                             \
        KvTaggedRef kv_res = kvRefFloatResult(PEEK(2), PEEK(1), kv_v);                \
        if (kvRefIsNull(kv_res)) goto error;                                          \
        STACK_SHRINK(1);                                                              \
        PEEK(1) = kv_res;                                                             \
    } while (0)
// Re-dispatch the running instruction as another opcode, keeping its (extended) argument:
// how a specialiser hands over to the form it chose and a failed guard to the generic path.
#define DISPATCH_SAME_OPARG()                 \
    do {                                      \
        opcode = *this_instr & 0xFF;          \
        goto dispatch_opcode;                 \
    } while (0)
#define DEOPT_IF(cond)                        \
    do {                                      \
        if (cond) {                           \
            opcode = _KvOpcode_Deopt[opcode]; \
            goto dispatch_opcode;             \
        }                                     \
    } while (0)
// The generic handler of a family that specialises: when the counter fires, the specialiser
// rewrites the instruction, which runs again in its new form; when it stays generic (a failed
// attempt, now backed off) this execution goes on without ticking. Otherwise the counter ticks.
// An instruction run for an instrumented form (the unit holds another opcode) never
// specialises: that would undo the instrumentation.
#define SPECIALIZE_OR_TICK(specialise)                                         \
    do {                                                                       \
        if (counterFires(this_instr[kCacheCounter])) {                         \
            if (_KvOpcode_Deopt[*this_instr & 0xFF] == opcode) {              \
                SAVE_STACK();                                                  \
                specialise;                                                    \
                if ((*this_instr & 0xFF) != opcode) DISPATCH_SAME_OPARG();     \
            }                                                                  \
        } else {                                                               \
            this_instr[kCacheCounter] = counterAdvance(this_instr[kCacheCounter]); \
        }                                                                      \
    } while (0)
// Fires a jump or branch event from `src` to `dest` (not while a callback runs) and goes on
// where the event leaves execution: `dest`, or where a callback moved the frame.
#define INSTRUMENTED_JUMP(src, dest, event)                                                  \
    do {                                                                                     \
        uint16_t *kv_dest = (dest);                                                          \
        if (tstate->tracing == 0) {                                                          \
            SAVE_STACK();                                                                    \
            uint16_t *kv_to = _Kv_call_instrumentation_jump(this_instr, tstate, (event), frame, (src), kv_dest); \
            if (kv_to == nullptr) {                                                          \
                next_instr = kv_dest + 1;                                                    \
                goto error;                                                                  \
            }                                                                                \
            kv_dest = kv_to;                                                                 \
            stack_pointer = frame->stackpointer;                                             \
        }                                                                                    \
        next_instr = kv_dest;                                                                \
    } while (0)
#define CHECK_EVAL_BREAKER()                                                  \
    do {                                                                      \
        if (__atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED) & 0xFF) { \
            SAVE_STACK();                                                     \
            if (_Kv_HandlePending(tstate) != 0) goto error;                   \
        }                                                                     \
    } while (0)

// Starts the frame an in-line call has just pushed for code `co` (the depth already taken).
// When its first unit is RESUME_CHECK and that check would pass (no request pending, the code
// instrumented for the current version), the check is made here, where the code object is at
// hand, and the frame starts past it: the registers are those the unit would leave, and the
// frame's instr_ptr stays on it until the next handler stores its own. Otherwise the frame
// starts at its first unit as any other.
#define START_PUSHED_FRAME(co)                                                                  \
    do {                                                                                        \
        next_instr = (co)->co_code_adaptive;                                                    \
        if ((*next_instr & 0xFF) != Op::RESUME_CHECK ||                                         \
            __atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED) != (co)->co_monitoring_version) \
            goto start_frame_counted;                                                           \
        stack_pointer = frame->frame_slots + (co)->co_slotcount;                                \
        next_instr += kvUnitsToNext[Op::RESUME_CHECK];                                          \
        DISPATCH();                                                                             \
    } while (0)
// The item a FOR_ITER form has just made, `v`, for the instruction after it. The loop variable
// is most often a plain local or, at module level, a hinted name: the value goes there without
// a dispatch, with the store as the frame's current instruction, as the store would.
// `in_place` is tried first for a STORE_NAME (a form whose value can rebind the name's own
// object); any other hinted store is made as the store's own handler makes it, so the watchers
// it tells see the store running. Anything else gets the item pushed.
#define STORE_LOOP_ITEM(v, in_place)                                         \
    do {                                                                     \
        uint32_t kv_store = *next_instr;                                     \
        if ((kv_store & 0xFF) == Op::STORE_FAST) {                           \
            frame->instr_ptr = next_instr++;                                 \
            KvTaggedRef kv_old = GETLOCAL(kv_store >> 8);                    \
            GETLOCAL(kv_store >> 8) = (v);                                   \
            kvRefCloseRecyclingNumber(kv_old);                               \
            DISPATCH();                                                      \
        }                                                                    \
        if ((kv_store & 0xFF) == Op::STORE_NAME) {                           \
            if (in_place) {                                                  \
                frame->instr_ptr = next_instr++;                             \
                DISPATCH();                                                  \
            }                                                                \
            PUSH(v);                                                         \
            frame->instr_ptr = next_instr;                                   \
            if (storeHintedName(tstate, frame, frame->frame_locals, kv_store >> 8, PEEK(1))) { \
                STACK_SHRINK(1);                                             \
                ++next_instr;                                                \
            }                                                                \
            DISPATCH();                                                      \
        }                                                                    \
        PUSH(v);                                                             \
    } while (0)
// CALL_KV_EXACT_ARGS and CALL_BOUND_METHOD_EXACT_ARGS after their guards, with `fnobj` the
// function they checked (a bound method already spread): a simple function given exactly its
// positional arguments has its frame pushed without binding. Each handler expands its own
// copy, so the function found by the guards stays at hand and the caller's resume offset is a
// constant.
#define ENTER_EXACT_ARGS(fnobj)                                                                    \
    do {                                                                                           \
        KvTaggedRef *kv_base = stack_pointer - oparg - 2;                                          \
        auto *kv_fn = reinterpret_cast<KvFunctionObj *>(fnobj);                                    \
        auto *kv_co = reinterpret_cast<KvCodeObj *>(kv_fn->func_code);                            \
        bool kv_hasSelf = !kvRefIsNull(kv_base[1]);                                                \
        int kv_total = oparg + (kv_hasSelf ? 1 : 0);                                               \
        /* Near the depth limit the generic call raises RecursionError; without room it grows the stack. */ \
        DEOPT_IF(kv_co->co_argcount != kv_total || tstate->recursion_remaining < 2 ||             \
                 !frameFits(tstate, kv_co->co_framesize));                                         \
        KvTaggedRef *kv_args = kv_hasSelf ? kv_base + 1 : kv_base + 2;                             \
        KvEvalFrame *kv_pushed = pushFunctionFrame(tstate, refMakeOwned(kv_base[0]), kv_fn, kv_total, frame); \
        for (int kv_i = 0; kv_i < kv_total; ++kv_i) kv_pushed->frame_slots[kv_i] = kv_args[kv_i];  \
        stack_pointer = kv_base;                                                                   \
        SAVE_STACK();                                                                              \
        frame->resume_offset = static_cast<uint16_t>(1 + OpCaches::CALL);                          \
        frame = tstate->current_frame = kv_pushed;                                                 \
        /* The guard left room under the depth limit: the depth is taken without the test. */     \
        tstate->recursion_remaining--;                                                             \
        START_PUSHED_FRAME(kv_co);                                                                 \
    } while (0)

    if (throwflag) {
        // The depth is taken as for any frame that starts: an exhausted budget raises
        // RecursionError in place of the exception being thrown, unless one is already on
        // its way. As on every other way out, the frame's caller (the entry frame) is current
        // while the frame goes, so a sampler's marker on it moves to the caller, not onto itself.
        if (tstate->recursion_remaining-- <= 0 && _Kv_CheckRecursiveCallKv(tstate) != 0) {
            ++tstate->recursion_remaining;
            tstate->current_frame = &entry.frame;
            _KvEval_FrameClearAndPop(tstate, frame);
            entry.frame.resume_offset = 0;
            tstate->current_frame = entry.frame.previous;
            return nullptr;
        }
        next_instr = frame->instr_ptr;
        stack_pointer = frame->stackpointer;
        {
            KvCodeObj *co = kvFrameCode(frame);
            (void)_Kv_Instrument(co, tstate->interp);
            if (co->co_monitoring_data)
                _KvEval_MonitorThrow(tstate, frame, reinterpret_cast<KvObject *>(co),
                                     static_cast<int>(next_instr - co->co_code_adaptive));
        }
        goto error;
    }

start_frame:
    if (tstate->recursion_remaining-- <= 0) {
        if (_Kv_CheckRecursiveCallKv(tstate) != 0) {
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_RecursionError, "maximum recursion depth exceeded");
            goto exit_unwind;
        }
    }
// Entered with the depth already taken by the call forms whose guard left room for it.
start_frame_counted:
    next_instr = frame->instr_ptr;
    stack_pointer = frame->stackpointer;

    this_instr = next_instr;
    opcode = *this_instr & 0xFF;
    oparg = *this_instr >> 8;
// A handler re-dispatched as another opcode (a guard that failed, a specialiser that chose a
// form) sets the step again; the labels for opcodes without a handler need it from here.
dispatch_opcode:
    next_instr = this_instr + kvUnitsToNext[opcode];
    KV_REDISPATCH();

#if !(defined(KV_USE_COMPUTED_GOTO) && KV_USE_COMPUTED_GOTO)
dispatch_switch:
#endif
    switch (opcode) {
#if defined(KV_USE_COMPUTED_GOTO) && KV_USE_COMPUTED_GOTO
#define KV_LABEL(name, num) \
    case num:                 \
    TARGET_##name:
#else
#define KV_LABEL(name, num) case num:
#endif
// Every handler first stores its own address (an instrumented one reads the previous
// instruction's before) and where the next instruction is. A handler runs only for its own
// opcode, so it restates that as a constant: the dispatch's copy then dies at the jump
// instead of holding a register through every handler.
#define KV_INSTRUCTION(name, num, units) \
    KV_LABEL(name, num)                  \
    KV_COUNT_INSTRUCTION(num)            \
    opcode = (num);                      \
    frame->instr_ptr = this_instr;       \
    next_instr = this_instr + (units);
#define KV_INSTRUMENTED_INSTRUCTION(name, num, units) \
    KV_LABEL(name, num)                               \
    KV_COUNT_INSTRUCTION(num)                         \
    opcode = (num);                                   \
    prev_instr = frame->instr_ptr;                    \
    frame->instr_ptr = this_instr;                    \
    next_instr = this_instr + (units);
#define KV_END_INSTRUCTION() DISPATCH();
#include "opcode_handlers.inc"
#undef KV_LABEL
        default:
            if (_KvOpcode_OpName[opcode] != nullptr) goto kv_no_handler;
            goto kv_unknown_opcode;
    }

enter_general: {
    // CALL_KV_GENERAL, CALL_BOUND_METHOD_GENERAL and the CALL_KW forms that enter a frame,
    // after their guards (a bound method already spread): the general binder fills the
    // frame from the arguments and any keyword names, which are taken over either way.
    bool kw = _KvOpcode_Deopt[opcode] == Op::CALL_KW;
    KvTaggedRef kwnames = kw ? _KvRef_MakeOwned(POP()) : kvRefNull;
    KvTaggedRef *base = stack_pointer - oparg - 2;
    bool hasSelf = !kvRefIsNull(base[1]);
    KvTaggedRef *args = hasSelf ? base + 1 : base + 2;
    int total = oparg + (hasSelf ? 1 : 0);
    KvObject *names = kw ? kvRefObject(kwnames) : nullptr;
    KvTaggedRef func = _KvRef_MakeOwned(base[0]);
    base[0] = kvRefNull;
    SAVE_STACK();
    KvEvalFrame *pushed = _KvEvalFramePushAndInit(tstate, func, nullptr, args, total - (names ? KvTuple_GET_SIZE(names) : 0),
                                                  names, frame);
    _KvRef_Close(kwnames);
    stack_pointer = base;
    SAVE_STACK();
    if (pushed == nullptr) goto error;
    frame->resume_offset = static_cast<uint16_t>(next_instr - this_instr);
    frame = tstate->current_frame = pushed;
    goto start_frame;
}

call_function_ex: {
    // CALL_FUNCTION_EX and its forms: the guards only chose which of the generic paths runs.
    int _KvEval_HandlerCallEx(KvThreadState *, KvEvalFrame *, KvTaggedRef *, KvEvalFrame **, KvObject **) noexcept;
    KvTaggedRef *base = stack_pointer - 4;
    KvEvalFrame *pushed = nullptr;
    KvObject *res = nullptr;
    SAVE_STACK();
    int rc = _KvEval_HandlerCallEx(tstate, frame, base, &pushed, &res);
    stack_pointer = base;
    SAVE_STACK();
    if (rc < 0) goto error;
    if (rc > 0) {
        frame->resume_offset = static_cast<uint16_t>(next_instr - this_instr);
        frame = tstate->current_frame = pushed;
        goto start_frame;
    }
    PUSH(_KvRef_FromNewRef(res));
    if (this_instr == kvFrameFirstUnit(frame) || (this_instr[-1] & 0xFF) != Op::LOAD_SPECIAL) CHECK_EVAL_BREAKER();
    DISPATCH();
}

call_native: {
    // A specialised call whose guards held on a native callable: one vector call.
    KvTaggedRef *base = stack_pointer - oparg - 2;
    bool hasSelf = !kvRefIsNull(base[1]);
    SAVE_STACK();
    KvObject *res = _Kv_VectorCall_StackRefSteal(base[0], hasSelf ? base + 1 : base + 2, oparg + (hasSelf ? 1 : 0),
                                                 kvRefNull);
    stack_pointer = base;  // every input was consumed, whatever the outcome
    SAVE_STACK();
    if (res == nullptr) goto error;
    PUSH(kvRefSteal(res));
    if (this_instr == kvFrameFirstUnit(frame) || (this_instr[-1] & 0xFF) != Op::LOAD_SPECIAL) CHECK_EVAL_BREAKER();
    DISPATCH();
}

box_inputs:
    // A handler that does not take tagged ints found some among its inputs: they become int
    // objects and the instruction starts again. Most are small (constants, counters, flags):
    // their cached objects are borrowed in line; the others get their bindings' objects.
    SAVE_STACK();
    if (!boxSmallTaggedInts(stack_pointer - box_count, box_count) &&
        _KvFrame_BoxTaggedInts(frame, stack_pointer - box_count, box_count) < 0)
        goto error;
    goto dispatch_opcode;

#if defined(KV_USE_COMPUTED_GOTO) && KV_USE_COMPUTED_GOTO
    // Reached from DISPATCH() only, where the opcode is the unit's own.
kv_no_handler_unit: __attribute__((unused));  // in the table only while an opcode lacks a handler
    opcode = *this_instr & 0xFF;
    goto kv_no_handler;
kv_unknown_unit:
    opcode = *this_instr & 0xFF;
    goto kv_unknown_opcode;
    KV_REDISPATCH_STUBS
#endif

kv_no_handler:
    // A specialised or instrumented form (from marshalled or hand-made code) behaves as its
    // base instruction, cache units included.
    if (int base = baseOpcode(opcode); base != opcode) {
        opcode = base;
        goto dispatch_opcode;
    }
    KvErr_Format(KvExc_SystemError, "the instruction %s cannot run yet", _KvOpcode_OpName[opcode]);
    goto error;

unbound_local:
    // The loads the compiler proved bound still look: code from a damaged file may name an
    // unbound slot.
    _KvEval_FormatExcCheckArg(tstate, KvExc_UnboundLocalError,
                              "cannot access local variable '%s' where it is not associated with a value",
                              KvTuple_GET_ITEM(kvFrameCode(frame)->co_localsplusnames, oparg));
    goto error;

kv_unknown_opcode:
    // The one handler that reports the previous instruction: undo the advance.
    next_instr = this_instr;
    frame->instr_ptr = this_instr > kvFrameFirstUnit(frame) ? this_instr - 1 : this_instr;
    KvErr_Format(KvExc_SystemError, "%U:%d: unknown opcode %d", kvFrameCode(frame)->co_filename,
                 KvUnstable_InterpreterFrame_GetLine(frame), opcode);
    goto error;

error:
    SAVE_STACK();
    if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "error return without exception set");
    if (!_KvFrame_IsUnfinished(frame)) {
        KvObject *fo = _KvFrame_EnsureFrameObject(frame);
        if (fo) KvTraceBack_Here(fo);
    }
    if (KvCodeObj *co = kvFrameCode(frame); co->co_monitoring_data)
        _KvEval_MonitorRaise(tstate, frame, reinterpret_cast<KvObject *>(co),
                             static_cast<int>(next_instr - co->co_code_adaptive) - 1);
    goto exception_unwind;

monitor_reraise:
    // An exception that already carries its traceback is raised again.
    if (KvCodeObj *co = kvFrameCode(frame); co->co_monitoring_data)
        _KvEval_MonitorReraise(tstate, frame, reinterpret_cast<KvObject *>(co),
                               static_cast<int>(this_instr - co->co_code_adaptive));
exception_unwind: {
    KvCodeObj *co = kvFrameCode(frame);
    int offset = static_cast<int>(next_instr - co->co_code_adaptive) - 1;
    KvExceptionTableEntry handler{};
    KvTaggedRef *base = kvFrameStackBase(frame);
    bool found = offset >= 0 &&
                 _KvExceptionTable_Find(reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(co->co_exceptiontable)),
                                        KvBytes_GET_SIZE(co->co_exceptiontable), offset, &handler) == 1;
    // A table from arbitrary bytes must not send the loop outside the code or the stack.
    if (found && (handler.target < 0 || handler.target >= codeUnitCount(co) || handler.depth < 0 ||
                  handler.depth > stack_pointer - base ||
                  handler.depth + handler.lasti + 1 > co->co_stacksize))
        found = false;
    if (!found) {
        while (stack_pointer > base) _KvRef_Close(POP());
        SAVE_STACK();  // the frame teardown must not close what was just closed
        if (co->co_monitoring_data) _KvEval_MonitorUnwind(tstate, frame, reinterpret_cast<KvObject *>(co), offset);
        goto exit_unwind;
    }
    while (stack_pointer > base + handler.depth) _KvRef_Close(POP());
    if (handler.lasti) PUSH(kvRefFromTaggedInt(frame->instr_ptr - co->co_code_adaptive));
    PUSH(_KvRef_FromNewRef(KvErr_GetRaisedException()));
    next_instr = co->co_code_adaptive + handler.target;
    if (co->co_monitoring_data && _KvMonitoring_CodeListens(co, KV_MONITORING_EVENT_EXCEPTION_HANDLED)) {
        SAVE_STACK();
        if (_KvEval_MonitorHandled(tstate, frame, reinterpret_cast<KvObject *>(co), handler.target,
                                   kvRefObject(PEEK(1))) < 0)
            goto exception_unwind;  // the callback's error, searched from the handler's position
        stack_pointer = frame->stackpointer;
    }
    DISPATCH();
}

exit_unwind:
    ++tstate->recursion_remaining;
    tstate->current_frame = frame->previous;
    {
        KvEvalFrame *caller = frame->previous;
        _KvEval_FrameClearAndPop(tstate, frame);
        caller->resume_offset = 0;
        if (caller == &entry.frame) {
            tstate->current_frame = entry.frame.previous;
            return nullptr;
        }
        frame = caller;
        next_instr = frame->instr_ptr;
        stack_pointer = frame->stackpointer;
        // The call instruction is the caller's current one: its unit is where it failed.
        next_instr = frame->instr_ptr + kvUnitsToNext[*frame->instr_ptr & 0xFF];
        goto error;
    }

    // Reached by the return handlers: the value is on the caller's stack already.
resume_caller:
    next_instr = frame->instr_ptr + frame->resume_offset;
    stack_pointer = frame->stackpointer;
    DISPATCH();

    // A yield resumes its caller two units past its instr_ptr (after SEND/FOR_ITER_GEN's
    // cache, or at the entry frame's second INTERPRETER_EXIT).
resume_caller_after_yield:
    next_instr = frame->instr_ptr + 2;
    stack_pointer = frame->stackpointer;
    DISPATCH();

#undef DISPATCH
#undef JUMPBY
#undef PEEK
#undef PUSH
#undef POP
#undef STACK_SHRINK
#undef GETLOCAL
#undef BOX_INPUTS
#undef BOX_TOP
#undef SAVE_STACK
#undef CHECK_EVAL_BREAKER
#undef START_PUSHED_FRAME
#undef ENTER_EXACT_ARGS
#undef STORE_LOOP_ITEM
#undef INSTRUMENTED_JUMP
#undef DISPATCH_SAME_OPARG
#undef DEOPT_IF
#undef SPECIALIZE_OR_TICK
#undef KV_GOTO_HANDLER
}

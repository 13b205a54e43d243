// Include/internal/frame.h: evaluation frames, the tagged references in their slots, and
// the thread's data stack from which frames are taken last-in, first-out.
//
// A frame is a ten-word header followed by co_slotcount local slots (locals, cells, free
// variables) and co_stacksize value-stack slots, co_framesize words in all. Offsets of the
// header are part of the system's contract (debug layout, remote inspection).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "object.h"
#include "codeobject.h"
#include "kvstate.h"
#include "tolvane/eval.h"
#include "internal/tuple.h"  // KvTaggedRef

// ---- tagged references ----
// bit 0 set: not counted (borrowed or immortal); both low bits set: a tagged small int;
// the value 1 is null, 2 the error marker of helpers that return a tagged word.

inline constexpr uintptr_t kvTagBorrowed = 1;
inline constexpr KvTaggedRef kvRefNull = {1};
inline constexpr KvTaggedRef kvRefError = {2};

inline bool kvRefIsNull(KvTaggedRef r) { return r.bits == 1; }
inline bool kvRefIsError(KvTaggedRef r) { return r.bits == 2; }
inline bool kvRefIsTaggedInt(KvTaggedRef r) { return (r.bits & 3) == 3; }
inline bool kvRefIsBorrowed(KvTaggedRef r) { return (r.bits & 1) != 0; }
/// The object of a usable reference (tagged ints have none: check first).
inline KvObject *kvRefObject(KvTaggedRef r) { return reinterpret_cast<KvObject *>(r.bits & ~uintptr_t{1}); }
inline KvTaggedRef kvRefFromTaggedInt(intptr_t v) { return KvTaggedRef{(static_cast<uintptr_t>(v) << 2) | 3}; }
inline intptr_t kvRefTaggedIntValue(KvTaggedRef r) { return static_cast<intptr_t>(r.bits) >> 2; }
// Tagged small ints made from int results cover the one-digit range of int objects, so that
// either form of an operand takes the same machine-word paths.
inline constexpr intptr_t kvTaggedIntLimit = intptr_t{1} << 30;
inline bool kvFitsTaggedInt(int64_t v) { return -kvTaggedIntLimit < v && v < kvTaggedIntLimit; }
/// True when one of the n value-stack words below top is a tagged small int. Among the words
/// a stack holds (objects, borrowed objects, null, tagged ints) only tagged ints have bit 1.
inline bool kvAnyTaggedInt(const KvTaggedRef *top, Kv_ssize_t n) {
    uintptr_t acc = 0;
    for (Kv_ssize_t i = 1; i <= n; ++i) acc |= top[-i].bits;
    return (acc & 2) != 0;
}

KV_BEGIN_DECLS
/// Takes over a new (owned) reference; immortal objects come back tagged. Never fails.
KV_EXPORT KvTaggedRef _KvRef_FromNewRef(KvObject *obj) KV_NOEXCEPT;
/// A counted reference to obj (the count is incremented unless obj is immortal).
KV_EXPORT KvTaggedRef _KvRef_FromObjNew(KvObject *obj) KV_NOEXCEPT;
/// Borrows obj: bit 0 set, count untouched.
KV_EXPORT KvTaggedRef _KvRef_Borrow(KvObject *obj) KV_NOEXCEPT;
/// New (owned) object reference from a tagged one (consumes r). Tagged ints: not allowed.
KV_EXPORT KvObject *_KvRef_AsNewObject(KvTaggedRef r) KV_NOEXCEPT;
/// Makes r owned (used when references move out of a frame into something that outlives it).
KV_EXPORT KvTaggedRef _KvRef_MakeOwned(KvTaggedRef r) KV_NOEXCEPT;
/// Releases r (counted references only; null, tagged ints and borrowed words are ignored).
KV_EXPORT void _KvRef_Close(KvTaggedRef r) KV_NOEXCEPT;
/// Sets n slots to null from the top down, closing each old word.
KV_EXPORT void _KvRef_ClearRange(KvTaggedRef *slots, Kv_ssize_t n) KV_NOEXCEPT;

struct KvEvalFrame;
// A binding of a tagged int escapes as one object however often it escapes: these find or
// make that object through the locals of the frame the word was read in and of the callers
// that passed it down (frame.cpp).
/// The int object tagged int w of `frame` stands for: a new reference, or null with
/// MemoryError set. The locals holding the word, in `frame` and in its callers up the chain
/// that hold it too, are given the object.
KV_EXPORT KvObject *_KvFrame_TaggedIntObject(KvEvalFrame *frame, KvTaggedRef w) KV_NOEXCEPT;
/// Replaces the tagged ints among n words of `frame`'s value stack by the objects they stand
/// for (counted). 0, or -1 with MemoryError set (the words done so far keep their objects).
KV_EXPORT int _KvFrame_BoxTaggedInts(KvEvalFrame *frame, KvTaggedRef *slots, Kv_ssize_t n) KV_NOEXCEPT;
/// 1 when tagged int w of `frame` stands for obj, else 0 (nothing is made or changed).
KV_EXPORT int _KvFrame_TaggedIntIs(KvEvalFrame *frame, KvTaggedRef w, KvObject *obj) KV_NOEXCEPT;
/// 1 when a local of `frame` holds tagged int w or an int object of its value, else 0.
KV_EXPORT int _KvFrame_BindsTaggedInt(KvEvalFrame *frame, KvTaggedRef w) KV_NOEXCEPT;
/// Before a new frame leaves its caller's chain (a generator's, which later runs under
/// whoever resumes it): each tagged int among its locals that a local of the caller holds
/// too becomes one object in both. 0, or -1 with MemoryError set.
KV_EXPORT int _KvFrame_ShareTaggedArgs(KvEvalFrame *frame) KV_NOEXCEPT;
KV_END_DECLS

// ---- frames ----

/// Who owns a frame's memory.
enum KvFrameOwner : uint8_t {
    KV_FRAME_OWNED_BY_THREAD = 0,        // the thread's data stack
    KV_FRAME_OWNED_BY_GENERATOR = 1,     // embedded in a generator/coroutine object
    KV_FRAME_OWNED_BY_FRAME_OBJECT = 2,  // moved into a frame object
    KV_FRAME_OWNED_BY_NATIVE_STACK = 3,  // the loop's entry frame on the machine stack
};

struct KvEvalFrame {
    KvTaggedRef executable;         // 0: code object (None for entry frames)
    KvEvalFrame *previous;          // 8: the calling frame
    KvTaggedRef func_ref;           // 16: the function, or None (borrowed)
    KvObject *frame_globals;        // 24: borrowed
    KvObject *frame_builtins;       // 32: borrowed
    KvObject *frame_locals;         // 40: owned, or null for optimised frames
    KvObject *frame_object;         // 48: owned, or null
    uint16_t *instr_ptr;            // 56: current/next code unit in co_code_adaptive
    KvTaggedRef *stackpointer;      // 64: first free slot while not running the loop
    uint16_t resume_offset;         // 72: caller resumes this many units after instr_ptr
    uint8_t owner;                  // 74: KvFrameOwner
    uint8_t frame_bits;             // 75: reserved; bit 0 always cleared
    uint32_t padding_;
    KvTaggedRef frame_slots[1];     // 80: co_slotcount locals then the value stack
};
/// The older name of the same record (the thread state uses it).
typedef KvEvalFrame KvInterpreterFrame;

static_assert(offsetof(KvEvalFrame, previous) == 8, "frame layout");
static_assert(offsetof(KvEvalFrame, func_ref) == 16, "frame layout");
static_assert(offsetof(KvEvalFrame, instr_ptr) == 56, "frame layout");
static_assert(offsetof(KvEvalFrame, resume_offset) == 72, "frame layout");
static_assert(offsetof(KvEvalFrame, owner) == 74, "frame layout");
static_assert(offsetof(KvEvalFrame, frame_slots) == 80, "frame layout");
static_assert(sizeof(KvEvalFrame) == 88, "frame layout: header plus one slot");

/// Words in the frame header.
inline constexpr int kvFrameHeaderWords = 10;

inline KvCodeObj *kvFrameCode(const KvEvalFrame *f) {
    return reinterpret_cast<KvCodeObj *>(kvRefObject(f->executable));
}
inline uint16_t *kvFrameFirstUnit(const KvEvalFrame *f) { return kvFrameCode(f)->co_code_adaptive; }
inline KvTaggedRef *kvFrameLocals(KvEvalFrame *f) { return f->frame_slots; }
inline KvTaggedRef *kvFrameStackBase(KvEvalFrame *f) { return f->frame_slots + kvFrameCode(f)->co_slotcount; }
inline void kvFrameStackPush(KvEvalFrame *f, KvTaggedRef r) { *f->stackpointer++ = r; }
inline KvTaggedRef kvFrameStackPop(KvEvalFrame *f) { return *--f->stackpointer; }
// A new frame's execution state: no frame object yet, at its first unit with an empty value
// stack, owned by the thread, and slots from null_from on empty. The generic set-up and the
// loop's in-line call path share it so that they can't drift apart.
inline void kvFrameStartState(KvEvalFrame *f, KvCodeObj *code, int null_from) {
    // resume_offset, owner (the thread), the reserved flag byte (no bit of it is ever set) and
    // the padding share one word: a single store of zero sets them all.
    static_assert(offsetof(KvEvalFrame, padding_) + sizeof f->padding_ == offsetof(KvEvalFrame, frame_slots) &&
                      KV_FRAME_OWNED_BY_THREAD == 0,
                  "the word after stackpointer holds only these fields");
    const uint64_t zero = 0;
    __builtin_memcpy(&f->resume_offset, &zero, sizeof zero);
    f->stackpointer = f->frame_slots + code->co_slotcount;
    f->instr_ptr = code->co_code_adaptive;
    f->frame_object = nullptr;
    for (int i = null_from; i < code->co_slotcount; ++i) f->frame_slots[i] = kvRefNull;
}

KV_BEGIN_DECLS

// ---- the thread's data stack ----
// _KvThreadState_PushFrame(tstate, words) / _KvThreadState_PopFrame(tstate, words) live in
// internal/state.h (they hand out KvObject** words; a frame is those words).
/// True when the current chunk has room for size words.
KV_EXPORT int _KvThreadState_FitsFrame(KvThreadState *tstate, Kv_ssize_t size) KV_NOEXCEPT;

// ---- set-up, copy, clear ----
/// Initialises a reserved frame to run code; func_ref and locals are taken over; slots from
/// null_from to co_slotcount-1 become null (the caller filled those below).
KV_EXPORT void _KvFrame_Setup(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef func_ref, KvObject *locals,
                              KvCodeObj *code, int null_from, KvEvalFrame *previous) KV_NOEXCEPT;
/// Reserves co_framesize words (the caller tested _KvThreadState_FitsFrame) and sets up a frame
/// for the function (a function object, taken over). Reads code/globals/builtins from it.
KV_EXPORT KvEvalFrame *_KvFrame_PushForFunction(KvThreadState *tstate, KvTaggedRef func_ref, int null_from,
                                                KvEvalFrame *previous) KV_NOEXCEPT;
/// Frame for a code object without a function (its first stack slot counts as occupied);
/// null when no memory could be reserved (no exception set).
KV_EXPORT KvEvalFrame *_KvFrame_PushShim(KvThreadState *tstate, KvCodeObj *code, KvEvalFrame *previous) KV_NOEXCEPT;
/// Copies src into dst (references made owned; previous null; owner left to the caller).
KV_EXPORT void _KvFrame_Duplicate(KvEvalFrame *src, KvEvalFrame *dst) KV_NOEXCEPT;
/// Closes the slots and drops the locals mapping.
KV_EXPORT void _KvFrame_ClearLocals(KvEvalFrame *frame) KV_NOEXCEPT;
/// Releases everything the frame owns except `executable` (may move it into its frame object).
KV_EXPORT void _KvFrame_ClearExceptCode(KvEvalFrame *frame) KV_NOEXCEPT;
/// Clears a thread-owned frame, releases its code and pops it.
KV_EXPORT void _KvEval_ClearThreadFrame(KvThreadState *tstate, KvEvalFrame *frame) KV_NOEXCEPT;
/// The one call that ends an activation: thread frames are cleared and popped, generator
/// frames cleared in place.
KV_EXPORT void _KvEval_FrameClearAndPop(KvThreadState *tstate, KvEvalFrame *frame) KV_NOEXCEPT;

// ---- queries ----
/// True for entry frames (owner 3) and frames still in their prologue.
KV_EXPORT int _KvFrame_IsUnfinished(const KvEvalFrame *frame) KV_NOEXCEPT;
/// The innermost complete frame of the current thread, or null.
KV_EXPORT KvEvalFrame *_KvEval_CurrentCompleteFrame(void) KV_NOEXCEPT;
/// Reports the frame's references to the collector; the first non-zero visit result.
KV_EXPORT int _KvFrame_VisitRefs(KvEvalFrame *frame, KvVisitFn visit, void *arg) KV_NOEXCEPT;
// The KvUnstable_InterpreterFrame_ readers are in tolvane/eval.h.

// ---- frame objects (the frame-object type itself lives in Objects/frameobject.cpp) ----
/// Creates and links the frame object (borrowed, the frame owns it), or null with MemoryError.
KV_EXPORT KvObject *_KvFrame_MakeAndSetFrameObject(KvEvalFrame *frame) KV_NOEXCEPT;
/// frame_object, created when missing (borrowed), or null with the error set.
KV_EXPORT KvObject *_KvFrame_EnsureFrameObject(KvEvalFrame *frame) KV_NOEXCEPT;

// ---- the loop ----
/// Runs the frame until it returns or raises; new reference or null. May run Kavrel code.
KV_EXPORT KvObject *_KvEval_EvalFrameDefault(KvThreadState *tstate, KvEvalFrame *frame, int throwflag) KV_NOEXCEPT;

KV_END_DECLS

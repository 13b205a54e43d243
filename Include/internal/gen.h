// Include/internal/gen.h: the generator-like object record shared by generators,
// coroutines and asynchronous generators, its frame states, and what the evaluation
// loop needs to create and resume one.
// Invariant: the field offsets are read by other processes (debug layout): the name at
// 24, the state byte at 67 and the embedded frame at 72; never reorder them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "genobject.h"
#include "internal/frame.h"
#include "internal/state.h"

/// Values of KvGenObj::gi_frame_state.
enum KvGenFrameState : int8_t {
    KV_GEN_FRAME_CREATED = 0,     // never resumed
    KV_GEN_FRAME_SUSPENDED = 1,   // stopped at a plain yield
    KV_GEN_FRAME_DELEGATING = 2,  // stopped inside `yield from` / `await`; delegate at stack[-2]
    KV_GEN_FRAME_RESERVED = 3,    // never set; counts as suspended
    KV_GEN_FRAME_RUNNING = 4,     // on a thread's frame chain
    KV_GEN_FRAME_CLEARED = 5,     // finished; only the code reference is left
};

struct KvGenObj {
    // A plain header: the frame-slot count (co_framesize - 10) follows from the code
    // object, so the fields keep the offsets other processes read.
    KvObject ob_base;
    KvObject *gen_weakrefs;             // weak-reference list head
    KvObject *gen_name;                 // owned str
    KvObject *gen_qualname;             // owned str
    // The generator's own handled-exception entry: exc_value is what its code is
    // handling (owned or null); previous_item is the thread's top entry while it runs.
    KvErrStackItem gen_exc_state;
    KvObject *gen_origin_or_finalizer;  // coroutine origin tuple / async-gen finaliser hook
    uint8_t gen_hooks_done;             // async generators only
    uint8_t gen_closed;                 // async generators only
    uint8_t gen_running_async;          // async generators only
    int8_t gi_frame_state;              // KvGenFrameState
    KvEvalFrame gi_iframe;              // owner 1, followed by its slots
};

static_assert(offsetof(KvGenObj, gen_name) == 24, "debug layout: gen_name");
static_assert(offsetof(KvGenObj, gen_exc_state) == 40, "debug layout: handled exception");
static_assert(offsetof(KvGenObj, gen_origin_or_finalizer) == 56, "debug layout: origin");
static_assert(offsetof(KvGenObj, gi_frame_state) == 67, "debug layout: frame state");
static_assert(offsetof(KvGenObj, gi_iframe) == 72, "debug layout: embedded frame");

/// The generator whose embedded frame this is (the frame's owner must be 1).
inline KvGenObj *_KvGen_FromFrame(KvEvalFrame *frame) {
    return reinterpret_cast<KvGenObj *>(reinterpret_cast<char *>(frame) - offsetof(KvGenObj, gi_iframe));
}

/// Suspended: stopped at a yield (states 1 to 3).
inline bool _KvGen_IsSuspended(int state) {
    return state >= KV_GEN_FRAME_SUSPENDED && state <= KV_GEN_FRAME_RESERVED;
}

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvTypeObject) KvAsyncGen_Type;
KV_EXPORT_DATA(KvTypeObject) _KvAsyncGenASend_Type;
KV_EXPORT_DATA(KvTypeObject) _KvAsyncGenThrowAwaitable_Type;
KV_EXPORT_DATA(KvTypeObject) _KvAsyncGenWrappedItem_Type;

// KvAsyncGen_New is in genobject.h.
/// The send slot of the asend awaitable; the loop's send instruction calls it directly.
KV_EXPORT KvSendOutcome _KvAsyncGenASend_Send(KvObject *awaitable, KvObject *value, KvObject **result) KV_NOEXCEPT;
/// Marks a value yielded by an asynchronous generator's body; new reference or null.
KV_EXPORT KvObject *_KvAsyncGenValueWrapperNew(KvThreadState *tstate, KvObject *value) KV_NOEXCEPT;

/// A new generator, coroutine or asynchronous generator for the function (chosen by its
/// code flags), in state CLEARED with an empty frame of the right size; the caller (the
/// return-generator instruction) duplicates its frame into gi_iframe, sets owner 1 and
/// state CREATED. Null with the error set.
KV_EXPORT KvObject *_Kv_MakeCoro(KvObject *func) KV_NOEXCEPT;

/// The origin tuple of a coroutine created under frame, at most depth entries, innermost
/// caller first; null with the error set.
KV_EXPORT KvObject *_KvCoro_ComputeOrigin(int depth, KvEvalFrame *frame) KV_NOEXCEPT;

/// close() of a generator-like object: None, or null with the error set.
KV_EXPORT KvObject *_KvGen_Close(KvGenObj *gen) KV_NOEXCEPT;

/// Ends the activation of a generator's frame (its return or escaping exception): state
/// CLEARED, the thread's handled-exception entry restored, the frame cleared in place.
KV_EXPORT void _KvGen_ClearFrameOfGenerator(KvThreadState *tstate, KvEvalFrame *frame) KV_NOEXCEPT;

KV_END_DECLS

// Pieces of the generator machinery the asynchronous generator reuses.
namespace kv::gen {
KvGenObj *allocate(KvTypeObject *type, Kv_ssize_t slots);
KvObject *send(KvObject *self, KvObject *value);  // `send`: a return becomes the stop exception
KvObject *throwMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs);
KvObject *throwCore(KvGenObj *gen, bool closeOnExit, KvObject *type, KvObject *value, KvObject *tb);
int amSend(KvObject *self, KvObject *value, KvObject **result);
void dealloc(KvObject *self);
void finalize(KvObject *self);
KvObject *repr(KvObject *self);
int traverseFrame(KvGenObj *gen, KvVisitFn visit, void *arg);  // frame (or code) and handled exception
extern const char sendDoc[];  // the generator methods' documentation texts
extern const char throwDoc[];
extern const char closeDoc[];
KvObject *sizeOf(KvObject *self, KvObject *);
KvObject *getName(KvObject *self, void *);
int setName(KvObject *self, KvObject *value, void *);
KvObject *getQualname(KvObject *self, void *);
int setQualname(KvObject *self, KvObject *value, void *);
KvObject *getDelegate(KvObject *self, void *);
KvObject *getSuspended(KvObject *self, void *);
KvObject *getState(KvObject *self, void *);
KvObject *getFrame(KvObject *self, void *attrName);  // closure: the attribute name for the audit
KvObject *getCode(KvObject *self, void *attrName);
}  // namespace kv::gen

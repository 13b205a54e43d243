// Include/internal/eval_helpers.h: the out-of-line steps of the evaluation loop's iteration,
// unpacking, pattern-matching and await instructions, and its periodic checks.
#pragma once

#include "Kavrel.h"
#include "internal/frame.h"

struct KvThreadState;
struct KvEvalFrame;
struct KvGenObj;

extern "C" {

/// Starts a for-loop (kind 0) or a delegation (kind != 0; 3 = "yield from" in a plain
/// generator). Takes over `iterable`. Returns the object to keep on the stack (the iterable
/// itself for virtually iterated types and self-iterators, else its iterator) and stores the
/// index state in *index_out (tagged int 0 for virtual iteration, else null); the error
/// marker (kvRefError) on failure.
KV_EXPORT KvTaggedRef _KvEval_GetIter(KvTaggedRef iterable, KvTaggedRef *index_out, int kind) KV_NOEXCEPT;

/// One step of a for-loop: the next item (owned tagged word), kvRefNull at the end, or
/// kvRefError with the error set. Updates *index_state for virtual iteration.
KV_EXPORT KvTaggedRef _KvForIter_VirtualIteratorNext(KvThreadState *tstate, KvEvalFrame *frame,
                                                     KvTaggedRef iterable, KvTaggedRef *index_state) KV_NOEXCEPT;

/// Unpacks `value` (borrowed) into the slots below `top`, first item highest. `after` is -1 for
/// a plain unpacking, else the number of targets after the starred one. 1, or 0 with the error
/// set and nothing left in the slots.
KV_EXPORT int _KvEval_UnpackIterableStackRef(KvThreadState *tstate, KvObject *value, int before, int after,
                                             KvTaggedRef *top) KV_NOEXCEPT;

/// Values of a mapping pattern: a new tuple; None (new reference) when a key is missing; null
/// with the error set on failure.
KV_EXPORT KvObject *_KvEval_MatchKeys(KvThreadState *tstate, KvObject *subject, KvObject *keys) KV_NOEXCEPT;

/// Attributes of a class pattern: a new tuple of nargs + len(kwnames) values; null without an
/// error when the subject does not match, null with the error set on failure.
KV_EXPORT KvObject *_KvEval_MatchClass(KvThreadState *tstate, KvObject *subject, KvObject *cls, Kv_ssize_t nargs,
                                       KvObject *kwnames) KV_NOEXCEPT;

/// One attribute of a class pattern (new reference); null without an error when missing.
/// `seen` (a set or null) refuses a second sub-pattern for one attribute.
KV_EXPORT KvObject *_KvEval_MatchClassAttr(KvThreadState *tstate, KvObject *subject, KvObject *cls, KvObject *name,
                                           KvObject *seen) KV_NOEXCEPT;

/// The awaitable of one "async for" step (new reference), or null with the error set.
KV_EXPORT KvObject *_KvEval_GetANext(KvObject *aiter) KV_NOEXCEPT;

/// The awaitable iterator of an await (new reference); kind 1/2: after an async with's enter/exit.
KV_EXPORT KvObject *_KvEval_GetAwaitable(KvObject *iterable, int kind) KV_NOEXCEPT;

/// Rewrites a failed await's error with the async-with messages (kind 1/2) for native callers.
KV_EXPORT void _KvEval_FormatAwaitableError(KvThreadState *tstate, KvTypeObject *type, int kind) KV_NOEXCEPT;

/// Whether an object that failed a with (kind 0/1) or async with (kind 2/3) would suit the other
/// statement: 1 or 0, -1 with the error set.
KV_EXPORT int _KvEval_SpecialMethodCanSuggest(KvObject *self, int kind) KV_NOEXCEPT;

/// Marks a generator running: 1, or 0 when it is already running or finished.
KV_EXPORT int _KvGen_TryStartExecuting(KvGenObj *gen) KV_NOEXCEPT;

/// The loop's periodic checks: 0, or -1 with the error of the pending work.
KV_EXPORT int _KvEval_CheckPeriodic(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT int _KvEval_CheckPeriodicUnlessAfterSpecial(KvThreadState *tstate, KvEvalFrame *frame) KV_NOEXCEPT;

}  // extern "C"

// Include/internal/eval_handlers_support.h: the bulkier steps of the evaluation loop's call
// instructions, kept out of the handler bodies so the loop stays small. C++ linkage: the
// handler bodies declare the ones they use at block scope, with exactly these signatures.
#pragma once

#include "Kavrel.h"
#include "internal/frame.h"

/// Outcome of a call helper: a value to push, a frame to enter, or an error (exception set).
enum KvEvalCallOutcome : int { KV_CALL_ERROR = -1, KV_CALL_VALUE = 0, KV_CALL_FRAME = 1 };

/// CALL / CALL_KW: base[0] callable, base[1] self-or-null, base[2..] oparg arguments, then
/// kwnames (a tuple, or null). Consumes every input word in every outcome. A Kavrel function is
/// not run here: its frame comes back in *pushed (previous = frame) for the loop to enter.
KV_EXPORT int _KvEval_HandlerCall(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef *base, int oparg,
                        KvTaggedRef kwnames, KvEvalFrame **pushed, KvObject **result) noexcept;
/// CALL_FUNCTION_EX: base[0] callable, base[1] self-or-null, base[2] positional arguments,
/// base[3] keyword mapping or null. Consumes the four words in every outcome.
KV_EXPORT int _KvEval_HandlerCallEx(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef *base, KvEvalFrame **pushed,
                          KvObject **result) noexcept;
/// Entries of the intrinsic tables (operands borrowed); new reference or null.
KV_EXPORT KvObject *_KvEval_HandlerIntrinsic1(KvThreadState *tstate, int index, KvObject *value) noexcept;
KV_EXPORT KvObject *_KvEval_HandlerIntrinsic2(KvThreadState *tstate, int index, KvObject *first, KvObject *second) noexcept;
/// BUILD_STRING: concatenates n text pieces (borrowed words); new reference or null.
KV_EXPORT KvObject *_KvEval_HandlerJoinPieces(KvTaggedRef *pieces, Kv_ssize_t n) noexcept;
/// UNPACK_SEQUENCE / UNPACK_EX through the shared unpacking service; 1 or 0 (exception set).
KV_EXPORT int _KvEval_HandlerUnpack(KvThreadState *tstate, KvObject *seq, int before, int after, KvTaggedRef *top) noexcept;
/// LIST_EXTEND failure: a non-iterable after * becomes the dedicated TypeError.
KV_EXPORT void _KvEval_HandlerStarError(KvObject *iterable) noexcept;
/// BINARY_SLICE: slices the container with start/stop (borrowed); new reference or null.
KV_EXPORT KvObject *_KvEval_HandlerBinarySlice(KvObject *container, KvObject *start, KvObject *stop) noexcept;
/// BUILD_MAP: dict of `pairs` key/value pairs; consumes the 2 * pairs words.
KV_EXPORT KvObject *_KvEval_HandlerBuildMap(KvTaggedRef *items, Kv_ssize_t pairs) noexcept;
/// GET_ITER / FOR_ITER through the shared iteration services (same contracts).
/// CALL_BUILTIN_CLASS: the iterator of range(start, stop, step) for values below 2^30 in
/// magnitude and a non-zero step, without the range object; new reference or null.
KV_EXPORT KvObject *_KvRange_SmallIter(int32_t start, int32_t stop, int32_t step) noexcept;
KV_EXPORT KvTaggedRef _KvEval_HandlerGetIter(KvTaggedRef iterable, KvTaggedRef *index_out, int kind) noexcept;
KV_EXPORT KvTaggedRef _KvEval_HandlerForIterNext(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef iterable,
                                       KvTaggedRef *index_state) noexcept;
/// CHECK_EXC_MATCH: 0 when type may follow except, -1 with TypeError.
KV_EXPORT int _KvEval_HandlerCheckExceptType(KvObject *type) noexcept;
/// IMPORT_NAME (mode: bits 0-1 of the argument) and IMPORT_FROM; new reference or null.
KV_EXPORT KvObject *_KvEval_HandlerImportName(KvThreadState *tstate, KvEvalFrame *frame, KvObject *name, KvObject *fromlist,
                                    KvObject *level, int mode) noexcept;
KV_EXPORT KvObject *_KvEval_HandlerImportFrom(KvThreadState *tstate, KvEvalFrame *frame, KvObject *module,
                                    KvObject *name) noexcept;
/// LOAD_FROM_DICT_OR_*: a lazy import found in a class namespace, resolved and rebound there.
/// Takes over value; new reference or null.
KV_EXPORT KvObject *_KvEval_HandlerReifyFound(KvThreadState *tstate, KvObject *value, KvObject *name,
                                   KvObject *mapping) noexcept;
/// LOAD_SPECIAL: fills the (method, self-or-null) pair for row index; 0, or -1 with the error.
KV_EXPORT int _KvEval_HandlerLookupSpecial(KvThreadState *tstate, int index, KvTaggedRef *method, KvTaggedRef *self) noexcept;
/// Await and pattern-matching services (same contracts as the shared helpers they forward to).
KV_EXPORT KvObject *_KvEval_HandlerGetAwaitable(KvObject *iterable, int kind) noexcept;
KV_EXPORT KvObject *_KvEval_HandlerGetANext(KvObject *aiter) noexcept;
KV_EXPORT KvObject *_KvEval_HandlerMatchKeys(KvThreadState *tstate, KvObject *subject, KvObject *keys) noexcept;
KV_EXPORT KvObject *_KvEval_HandlerMatchClass(KvThreadState *tstate, KvObject *subject, KvObject *cls, Kv_ssize_t nargs,
                                    KvObject *names) noexcept;
/// The generic method-form load on a miss of the interpreter's method cache: fills the entry
/// of `owner`'s type and `name` when the type qualifies and returns the method (borrowed), or
/// null (never with an error set) when the full lookup must decide.
KV_EXPORT KvObject *_KvEval_FillMethodCache(KvThreadState *tstate, KvObject *owner, KvObject *name) noexcept;
/// The same for a generic attribute load or store (`want` 1 or 2, as the cache entry's
/// bits): fills the entry that gives the inline-value slot of `name` on instances of
/// `owner`'s type when the type qualifies and returns that slot when it serves `want`, or
/// -1 (never with an error set) when the full lookup must decide.
KV_EXPORT int _KvEval_FillSlotCache(KvThreadState *tstate, KvObject *owner, KvObject *name, int want) noexcept;
/// The instrumented CALL / CALL_KW: as _KvEval_HandlerCall, with the call events fired for instr.
KV_EXPORT int _KvEval_HandlerCallMonitored(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *instr,
                                           KvTaggedRef *base, int oparg, KvTaggedRef kwnames, KvEvalFrame **pushed,
                                           KvObject **result) noexcept;
/// The instrumented CALL_FUNCTION_EX: consumes the four words; new reference or null.
KV_EXPORT KvObject *_KvEval_HandlerCallExMonitored(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *instr,
                                                   KvTaggedRef *base) noexcept;

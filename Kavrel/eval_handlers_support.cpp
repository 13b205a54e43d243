// Kavrel/eval_handlers_support.cpp: steps of the call, building and unpacking instructions
// that are too long for a handler body. They never run Kavrel frames themselves: a call to a
// Kavrel function hands its new frame back so the loop enters it without nesting.

#include "internal/eval_handlers_support.h"

#include "internal/eval_entry.h"
#include "internal/eval_exceptions.h"
#include "internal/eval_helpers.h"
#include "internal/eval_names.h"
#include "internal/eval_services.h"
#include "internal/import.h"
#include "internal/typeobject.h"
#include "internal/intrinsics.h"
#include "internal/monitoring_engine.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace {

void closeWords(KvTaggedRef *words, Kv_ssize_t n) {
    for (Kv_ssize_t i = n - 1; i >= 0; --i) {
        _KvRef_Close(words[i]);
        words[i] = kvRefNull;
    }
}

// Entered inline only when nothing could observe the difference: the exact function type with
// the ordinary entry, and no replacement frame evaluator installed.
bool runsInline(KvThreadState *tstate, KvObject *callable) {
    if (KV_TYPE(callable) != &KvFunction_Type) return false;
    if (reinterpret_cast<KvFunctionObj *>(callable)->vectorcall != _KvFunction_Vectorcall) return false;
    return tstate->interp->eval_frame == nullptr;
}

// Optimised code keeps its variables in slots; other code sees its globals as locals.
KvObject *localsFor(KvObject *callable) {
    auto *fn = reinterpret_cast<KvFunctionObj *>(callable);
    auto *co = reinterpret_cast<KvCodeObj *>(fn->func_code);
    return (co->co_flags & KV_CO_OPTIMIZED) ? nullptr : Kv_NewRef(fn->func_globals);
}


// C_RETURN after a native call that succeeded (a failing callback makes the call fail),
// C_RAISE after one that failed.
void reportNativeOutcome(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *instr, KvObject *callable,
                         KvObject *arg0, KvObject **result) {
    if (*result == nullptr) {
        _Kv_call_instrumentation_exc2(tstate, KV_MONITORING_EVENT_C_RAISE, frame, instr, callable, arg0);
    } else if (_Kv_call_instrumentation_2args(tstate, KV_MONITORING_EVENT_C_RETURN, frame, instr, callable, arg0) < 0) {
        Kv_CLEAR(*result);
    }
}

// The calls of CALL and CALL_KW. With `monitorAt` (the instrumented forms) the CALL event is
// fired first, and a call that does not run inline reports C_RETURN or C_RAISE afterwards.
int callFromStack(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *monitorAt, KvTaggedRef *base, int oparg,
                  KvTaggedRef kwnames, KvEvalFrame **pushed, KvObject **result) {
    *pushed = nullptr;
    *result = nullptr;
    KvObject *callable = kvRefObject(base[0]);
    // A bound method called plainly: spread it so the function sees its object first.
    if (kvRefIsNull(base[1]) && KV_TYPE(callable) == &KvMethod_Type) {
        auto *m = reinterpret_cast<KvMethodObject *>(callable);
        KvTaggedRef old = base[0];
        base[0] = _KvRef_FromObjNew(m->im_func);
        base[1] = _KvRef_FromObjNew(m->im_self);
        _KvRef_Close(old);
        callable = kvRefObject(base[0]);
    }
    bool hasSelf = !kvRefIsNull(base[1]);
    KvTaggedRef *args = hasSelf ? base + 1 : base + 2;
    Kv_ssize_t total = oparg + (hasSelf ? 1 : 0);
    KvObject *names = kvRefIsNull(kwnames) ? nullptr : kvRefObject(kwnames);
    Kv_ssize_t nKw = names ? KvTuple_GET_SIZE(names) : 0;
    KvObject *arg0 = nullptr;
    if (monitorAt != nullptr) {
        arg0 = total > 0 ? kvRefObject(args[0]) : &_KvInstrumentation_MISSING;
        if (_Kv_call_instrumentation_2args(tstate, KV_MONITORING_EVENT_CALL, frame, monitorAt, callable, arg0) < 0) {
            closeWords(base, oparg + 2);
            _KvRef_Close(kwnames);
            return KV_CALL_ERROR;
        }
    }
    if (runsInline(tstate, callable)) {
        KvObject *locals = localsFor(callable);
        KvTaggedRef func = _KvRef_MakeOwned(base[0]);
        base[0] = kvRefNull;
        if (!hasSelf) base[1] = kvRefNull;
        KvEvalFrame *f = _KvEvalFramePushAndInit(tstate, func, locals, args, total - nKw, names, frame);
        for (Kv_ssize_t i = 0; i < total; ++i) args[i] = kvRefNull;  // taken over either way
        _KvRef_Close(kwnames);
        if (f == nullptr) return KV_CALL_ERROR;
        *pushed = f;
        return KV_CALL_FRAME;
    }
    KvTaggedRef func = base[0];
    base[0] = kvRefNull;
    if (!hasSelf) base[1] = kvRefNull;
    if (monitorAt == nullptr) {
        *result = _Kv_VectorCall_StackRefSteal(func, args, total, kwnames);
        return *result ? KV_CALL_VALUE : KV_CALL_ERROR;
    }
    // The call takes the words over: keep what the C_RETURN and C_RAISE events report.
    Kv_INCREF(callable);
    Kv_INCREF(arg0);
    *result = _Kv_VectorCall_StackRefSteal(func, args, total, kwnames);
    reportNativeOutcome(tstate, frame, monitorAt, callable, arg0, result);
    Kv_DECREF(arg0);
    Kv_DECREF(callable);
    return *result ? KV_CALL_VALUE : KV_CALL_ERROR;
}

// A tuple of the positional arguments of CALL_FUNCTION_EX (the method object left apart by the
// load goes first), or null with the error set and the four words closed.
KvObject *callExArguments(KvThreadState *tstate, KvTaggedRef *base) {
    KvObject *callable = kvRefObject(base[0]);
    KvObject *callargs = kvRefObject(base[2]);
    if (KvTuple_CheckExact(callargs) && kvRefIsNull(base[1])) return Kv_NewRef(callargs);
    if (!KvTuple_CheckExact(callargs) && _Kv_Check_ArgsIterable(tstate, callable, callargs) < 0) {
        closeWords(base, 4);
        return nullptr;
    }
    KvObject *seq = KvSequence_Tuple(callargs);
    if (seq && !kvRefIsNull(base[1])) {
        Kv_ssize_t n = KvTuple_GET_SIZE(seq);
        KvObject *withSelf = KvTuple_New(n + 1);
        if (withSelf) {
            KvTuple_SET_ITEM(withSelf, 0, Kv_NewRef(kvRefObject(base[1])));
            for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(withSelf, i + 1, Kv_NewRef(KvTuple_GET_ITEM(seq, i)));
        }
        Kv_DECREF(seq);
        seq = withSelf;
    }
    if (seq == nullptr) closeWords(base, 4);
    return seq;
}

}  // namespace

int _KvEval_HandlerCall(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef *base, int oparg,
                        KvTaggedRef kwnames, KvEvalFrame **pushed, KvObject **result) noexcept {
    return callFromStack(tstate, frame, nullptr, base, oparg, kwnames, pushed, result);
}

int _KvEval_HandlerCallMonitored(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *instr, KvTaggedRef *base,
                                 int oparg, KvTaggedRef kwnames, KvEvalFrame **pushed, KvObject **result) noexcept {
    return callFromStack(tstate, frame, instr, base, oparg, kwnames, pushed, result);
}

int _KvEval_HandlerCallEx(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef *base, KvEvalFrame **pushed,
                          KvObject **result) noexcept {
    *pushed = nullptr;
    *result = nullptr;
    KvObject *callable = kvRefObject(base[0]);
    KvObject *kwargs = kvRefIsNull(base[3]) ? nullptr : kvRefObject(base[3]);
    KvObject *tuple = callExArguments(tstate, base);
    if (tuple == nullptr) return KV_CALL_ERROR;
    if (kwargs) Kv_INCREF(kwargs);
    if (runsInline(tstate, callable)) {
        KvObject *locals = localsFor(callable);
        KvTaggedRef func = _KvRef_MakeOwned(base[0]);
        base[0] = kvRefNull;
        closeWords(base + 1, 3);
        KvEvalFrame *f = _KvEvalFramePushAndInit_Ex(tstate, func, locals, KvTuple_GET_SIZE(tuple), tuple, kwargs, frame);
        if (f == nullptr) return KV_CALL_ERROR;
        *pushed = f;
        return KV_CALL_FRAME;
    }
    *result = KvObject_Call(callable, tuple, kwargs);
    Kv_XDECREF(kwargs);
    Kv_DECREF(tuple);
    closeWords(base, 4);
    return *result ? KV_CALL_VALUE : KV_CALL_ERROR;
}

KvObject *_KvEval_HandlerCallExMonitored(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *instr,
                                         KvTaggedRef *base) noexcept {
    KvObject *tuple = callExArguments(tstate, base);
    if (tuple == nullptr) return nullptr;
    KvObject *callable = Kv_NewRef(kvRefObject(base[0]));
    KvObject *kwargs = kvRefIsNull(base[3]) ? nullptr : Kv_NewRef(kvRefObject(base[3]));
    closeWords(base, 4);
    KvObject *arg0 = KvTuple_GET_SIZE(tuple) ? KvTuple_GET_ITEM(tuple, 0) : &_KvInstrumentation_MISSING;
    KvObject *result = nullptr;
    if (_Kv_call_instrumentation_2args(tstate, KV_MONITORING_EVENT_CALL, frame, instr, callable, arg0) == 0) {
        result = KvObject_Call(callable, tuple, kwargs);
        // A Kavrel function or method reports its own start and return.
        if (KV_TYPE(callable) != &KvFunction_Type && KV_TYPE(callable) != &KvMethod_Type)
            reportNativeOutcome(tstate, frame, instr, callable, arg0, &result);
    }
    Kv_XDECREF(kwargs);
    Kv_DECREF(tuple);
    Kv_DECREF(callable);
    return result;
}

KvObject *_KvEval_HandlerIntrinsic1(KvThreadState *tstate, int index, KvObject *value) noexcept {
    if (index < 0 || index >= KV_INTRINSIC1_COUNT) {
        KvErr_Format(KvExc_ValueError, "invalid intrinsic function %d", index);
        return nullptr;
    }
    return _KvIntrinsics_UnaryFunctions[index].func(tstate, value);
}

KvObject *_KvEval_HandlerIntrinsic2(KvThreadState *tstate, int index, KvObject *first, KvObject *second) noexcept {
    if (index < 0 || index >= KV_INTRINSIC2_COUNT) {
        KvErr_Format(KvExc_ValueError, "invalid intrinsic function %d", index);
        return nullptr;
    }
    return _KvIntrinsics_BinaryFunctions[index].func(tstate, first, second);
}

KvObject *_KvEval_HandlerJoinPieces(KvTaggedRef *pieces, Kv_ssize_t n) noexcept {
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *piece = kvRefObject(pieces[i]);
        if (!KvUnicode_Check(piece)) {
            _KvUnicodeWriter_Dealloc(&writer);
            KvErr_Format(KvExc_SystemError, "BUILD_STRING piece is %.200s, not str", KV_TYPE(piece)->tp_name);
            return nullptr;
        }
        if (_KvUnicodeWriter_WriteStr(&writer, piece) < 0) {
            _KvUnicodeWriter_Dealloc(&writer);
            return nullptr;
        }
    }
    return _KvUnicodeWriter_Finish(&writer);
}

int _KvEval_HandlerUnpack(KvThreadState *tstate, KvObject *seq, int before, int after, KvTaggedRef *top) noexcept {
    return _KvEval_UnpackIterableStackRef(tstate, seq, before, after, top);
}

void _KvEval_HandlerStarError(KvObject *iterable) noexcept {
    if (!KvErr_ExceptionMatches(KvExc_TypeError)) return;
    if (KV_TYPE(iterable)->tp_iter != nullptr || KvSequence_Check(iterable)) return;
    KvErr_Clear();
    KvErr_Format(KvExc_TypeError, "Value after * must be an iterable, not %.200s", KV_TYPE(iterable)->tp_name);
}

KvObject *_KvEval_HandlerBinarySlice(KvObject *container, KvObject *start, KvObject *stop) noexcept {
    if (KvList_CheckExact(container)) return _KvList_BinarySlice(container, start, stop);
    if (KvTuple_CheckExact(container)) return _KvTuple_BinarySlice(container, start, stop);
    if (KvUnicode_CheckExact(container)) return _KvUnicode_BinarySlice(container, start, stop);
    KvObject *slice = KvSlice_New(start, stop, nullptr);
    if (slice == nullptr) return nullptr;
    KvObject *r = KvObject_GetItem(container, slice);
    Kv_DECREF(slice);
    return r;
}

KvObject *_KvEval_HandlerBuildMap(KvTaggedRef *items, Kv_ssize_t pairs) noexcept {
    return _Kv_BuildMap_StackRefSteal(items, pairs);
}

KvTaggedRef _KvEval_HandlerGetIter(KvTaggedRef iterable, KvTaggedRef *index_out, int kind) noexcept {
    return _KvEval_GetIter(iterable, index_out, kind);
}

KvTaggedRef _KvEval_HandlerForIterNext(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef iterable,
                                       KvTaggedRef *index_state) noexcept {
    return _KvForIter_VirtualIteratorNext(tstate, frame, iterable, index_state);
}

int _KvEval_HandlerCheckExceptType(KvObject *type) noexcept {
    return _KvEval_CheckExceptTypeValid(type);
}

KvObject *_KvEval_HandlerImportName(KvThreadState *tstate, KvEvalFrame *frame, KvObject *name, KvObject *fromlist,
                                    KvObject *level, int mode) noexcept {
    // Bit 1 forces an eager import; otherwise the lazy-import service decides, told by bit 0
    // whether the statement was written lazy.
    if ((mode & 2) == 0)
        return _KvEval_LazyImportName(tstate, frame->frame_builtins, frame->frame_globals,
                                      frame->frame_locals ? frame->frame_locals : Kv_None, name, fromlist, level,
                                      mode & 1);
    return _KvEval_ImportName(tstate, frame->frame_builtins, frame->frame_globals,
                              frame->frame_locals ? frame->frame_locals : Kv_None, name, fromlist, level);
}

KvObject *_KvEval_HandlerImportFrom(KvThreadState *tstate, KvEvalFrame *frame, KvObject *module,
                                    KvObject *name) noexcept {
    if (KV_TYPE(module) == &KvLazyImport_Type) return _KvEval_LazyImportFrom(tstate, frame, module, name);
    return _KvEval_ImportFrom(tstate, module, name);
}

KvObject *_KvEval_HandlerReifyFound(KvThreadState *tstate, KvObject *value, KvObject *name,
                                   KvObject *mapping) noexcept {
    KvObject *resolved = _KvLazyImport_Reify(tstate, value, name, mapping);
    Kv_DECREF(value);
    return resolved;
}

int _KvEval_HandlerLookupSpecial(KvThreadState *tstate, int index, KvTaggedRef *method, KvTaggedRef *self) noexcept {
    static const char *const names[] = {"__enter__", "__exit__", "__aenter__", "__aexit__"};
    static const char *const protocol[] = {"the context manager protocol", "the asynchronous context manager protocol"};
    if (index < 0 || index > 3) {
        KvErr_Format(KvExc_ValueError, "invalid special method %d", index);
        return -1;
    }
    KvObject *name = KvUnicode_InternFromString(names[index]);
    if (name == nullptr) return -1;
    int found = _KvObject_LookupSpecialMethod(name, method, self);
    Kv_DECREF(name);
    if (found < 0) return -1;
    if (found > 0) return 0;
    if (KvErr_Occurred()) return -1;
    KvObject *owner = kvRefObject(*self);
    bool async = index >= 2;
    if (_KvEval_SpecialMethodCanSuggest(owner, index))
        KvErr_Format(KvExc_TypeError,
                     "'%T' object does not support %s (missed %s method) but it supports %s. Did you mean to use '%s'?",
                     owner, protocol[async], names[index], protocol[!async], async ? "with" : "async with");
    else
        KvErr_Format(KvExc_TypeError, "'%T' object does not support %s (missed %s method)", owner, protocol[async],
                     names[index]);
    return -1;
}

// The zero-argument super(): the class comes from the __class__ cell the compiler gives
// methods that use super, the object from the method's first argument.
extern "C" KV_EXPORT int _KvSuper_FromFrame(void *framePtr, KvTypeObject **type, KvObject **obj) noexcept {
    auto *frame = static_cast<KvEvalFrame *>(framePtr);
    KvCodeObj *co = kvFrameCode(frame);
    if (co->co_argcount == 0) {
        KvErr_SetString(KvExc_RuntimeError, "super(): no arguments");
        return -1;
    }
    KvTaggedRef slot0 = frame->frame_slots[0];
    if (kvRefIsNull(slot0)) {
        KvErr_SetString(KvExc_RuntimeError, "super(): arg[0] deleted");
        return -1;
    }
    KvObject *first = kvRefObject(slot0);
    kv::Ref boxed;  // the int object of a tagged first argument
    if (kvRefIsTaggedInt(slot0)) {
        boxed.reset(_KvFrame_TaggedIntObject(frame, slot0));
        if (!boxed) return -1;
        first = boxed.get();
    }
    auto kinds = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(co->co_slotkinds));
    bool started = frame->instr_ptr >= co->co_code_adaptive;
    if ((kinds[0] & KV_SLOT_CELL) && started && KvCell_Check(first)) {
        first = reinterpret_cast<KvCellObject *>(first)->ob_ref;
        if (first == nullptr) {
            KvErr_SetString(KvExc_RuntimeError, "super(): arg[0] deleted");
            return -1;
        }
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(co->co_localsplusnames);
    for (Kv_ssize_t i = n - co->co_freecount; i < n; ++i) {
        KvObject *name = KvTuple_GET_ITEM(co->co_localsplusnames, i);
        if (!KvUnicode_Check(name) || !KvUnicode_EqualToUTF8(name, "__class__")) continue;
        KvTaggedRef cellRef = frame->frame_slots[i];
        KvObject *cell = kvRefIsNull(cellRef) ? nullptr : kvRefObject(cellRef);
        if (cell == nullptr || !KvCell_Check(cell)) {
            KvErr_SetString(KvExc_RuntimeError, "super(): bad __class__ cell");
            return -1;
        }
        KvObject *cls = reinterpret_cast<KvCellObject *>(cell)->ob_ref;
        if (cls == nullptr) {
            KvErr_SetString(KvExc_RuntimeError, "super(): empty __class__ cell");
            return -1;
        }
        if (!KvType_Check(cls)) {
            KvErr_Format(KvExc_RuntimeError, "super(): __class__ is not a type (%s)", KV_TYPE(cls)->tp_name);
            return -1;
        }
        *type = reinterpret_cast<KvTypeObject *>(Kv_NewRef(cls));
        *obj = Kv_NewRef(first);
        return 0;
    }
    KvErr_SetString(KvExc_RuntimeError, "super(): __class__ cell not found");
    return -1;
}

KvObject *_KvEval_HandlerGetAwaitable(KvObject *iterable, int kind) noexcept {
    return _KvEval_GetAwaitable(iterable, kind);
}

KvObject *_KvEval_HandlerGetANext(KvObject *aiter) noexcept {
    return _KvEval_GetANext(aiter);
}

KvObject *_KvEval_HandlerMatchKeys(KvThreadState *tstate, KvObject *subject, KvObject *keys) noexcept {
    return _KvEval_MatchKeys(tstate, subject, keys);
}

KvObject *_KvEval_HandlerMatchClass(KvThreadState *tstate, KvObject *subject, KvObject *cls, Kv_ssize_t nargs,
                                    KvObject *names) noexcept {
    return _KvEval_MatchClass(tstate, subject, cls, nargs, names);
}

KvObject *_KvEval_FillMethodCache(KvThreadState *tstate, KvObject *owner, KvObject *name) noexcept {
    KvTypeObject *tp = KV_TYPE(owner);
    // Only a heap type's own tags are never handed out again in this interpreter, and only an
    // immortal name can be kept without a reference.
    if (!(tp->tp_flags & Kv_TPFLAGS_HEAPTYPE) || tp->tp_getattro != KvObject_GenericGetAttr ||
        !KvUnicode_CheckExact(name) || !KV_IS_IMMORTAL(name))
        return nullptr;
    KvDictKeysObject *keys = reinterpret_cast<KvHeapType *>(tp)->heap_shared_keys;
    if (keys == nullptr) return nullptr;
    uint32_t version = 0;
    KvObject *method = _KvType_LookupRefAndVersion(tp, name, &version);
    if (KvErr_Occurred()) KvErr_Clear();
    if (method == nullptr) return nullptr;
    Kv_DECREF(method);  // the type's dicts hold it while the tag stands
    // A descriptor whose class could change would need the check on every load.
    uint32_t flags = KV_TYPE(method)->tp_flags;
    if (version == 0 || version != tp->tp_version_tag || !(flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) ||
        !(flags & Kv_TPFLAGS_IMMUTABLETYPE))
        return nullptr;
    // A name among the shared keys may be an attribute of this object. A name outside them
    // is no object's attribute while the tag stands: adding a key changes the type.
    Kv_ssize_t ix = _KvDictKeys_StringLookupSplit(keys, name);
    if (ix < 0 && KvErr_Occurred()) KvErr_Clear();
    if (ix >= 0 || version != tp->tp_version_tag) return nullptr;
    tstate->interp->methodCacheEntryForFill(tp, name) = {tp, name, method, version};
    return method;
}

int _KvEval_FillSlotCache(KvThreadState *tstate, KvObject *owner, KvObject *name, int want) noexcept {
    KvTypeObject *tp = KV_TYPE(owner);
    // As for methods: only a heap type's tags and immortal names can be kept.
    if (!(tp->tp_flags & Kv_TPFLAGS_HEAPTYPE) || !(tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) ||
        !KvUnicode_CheckExact(name) || !KV_IS_IMMORTAL(name))
        return -1;
    uint8_t access = (tp->tp_getattro == KvObject_GenericGetAttr ? KvInterpreterState::kSlotLoad : 0) |
                     (tp->tp_setattro == KvObject_GenericSetAttr ? KvInterpreterState::kSlotStore : 0);
    KvDictKeysObject *keys = reinterpret_cast<KvHeapType *>(tp)->heap_shared_keys;
    if (keys == nullptr) return -1;
    uint32_t version = 0;
    KvObject *descr = _KvType_LookupRefAndVersion(tp, name, &version);
    if (KvErr_Occurred()) KvErr_Clear();
    if (descr != nullptr) {
        // A data descriptor decides both ways; so might any descriptor whose class could
        // still gain a setter. What the class holds otherwise is shadowed by the instance.
        KvTypeObject *dt = KV_TYPE(descr);
        bool shadowed = dt->tp_descr_set == nullptr && (dt->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE);
        Kv_DECREF(descr);
        if (!shadowed) access = 0;
    }
    if (version == 0 || version != tp->tp_version_tag) return -1;
    Kv_ssize_t ix = _KvDictKeys_StringLookupSplit(keys, name);
    if (ix < 0 && KvErr_Occurred()) KvErr_Clear();
    if (version != tp->tp_version_tag) return -1;
    // A name the cache cannot serve (or a type whose hooks take the access) is remembered too,
    // with no access, so that such a site pays the lookups once per version of the type.
    if (ix < 0 || ix > 0xFFFF) access = 0;
    tstate->interp->methodCacheEntryForFill(tp, name) = {tp, name, nullptr, version,
                                                          static_cast<uint16_t>(access ? ix : 0), access};
    return (access & want) ? static_cast<int>(ix) : -1;
}

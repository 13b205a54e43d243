// Objects/iterobject.cpp: iterators not tied to one container: the sequence iterator,
// the callable iterator, enumerate and reversed.
// Each is active until a step finds the end, then exhausted for good; calls out may
// re-enter, so state is re-checked after every call.

#include "Kavrel.h"
#include "internal/typing.h"
#include "internal/call.h"
#include "internal/eval_services.h"
#include "internal/long.h"
#include "internal/ref.h"

// Steps through a sequence by index in either direction, calls a function until a stop value or
// stop exception appears, and pairs another iterator's items with a running count. Objects come
// from KvSeqIter_New, KvCallIter_New and _KvCallIter_NewWithStop, or from the enumerate and
// reversed type slots, and are then driven through tp_iternext. The forward and reverse index
// iterators share one struct, where a negative index or a null sequence marks the end. Pickling
// emits a constructor call, plus a state for __setstate__ where the arguments alone can't restore
// the position or stop condition.
typedef struct KvSeqIterObj {
    KvObject ob_base;
    // Index of the next fetch: counts up from 0 going forward, down from length - 1 in reversed. A
    // negative value means exhausted.
    Kv_ssize_t iter_index;
    // Owned reference, dropped on exhaustion so that a finished iterator doesn't keep the sequence
    // alive.
    KvObject *iter_seq;
} KvSeqIterObj;

// Calls calliter_callable once per step and ends on a matching result or a matching exception.
typedef struct KvCallIterObj {
    KvObject ob_base;
    // Owned; null is the exhausted mark.
    KvObject *calliter_callable;
    // Owned or null. Null means that no result ends the iteration, only an exception.
    KvObject *calliter_stopvalue;
    // Owned and set from construction on; exhaustion leaves it in place.
    KvObject *calliter_stopexc;
} KvCallIterObj;

// Takes items from enum_source and numbers them, first with a machine integer, then with an int
// object once that range is used up.
typedef struct KvEnumObj {
    KvObject ob_base;
    // Next count while below KV_SSIZE_T_MAX. At that value it stays put and enum_bigcount takes
    // over.
    Kv_ssize_t enum_count;
    KvObject *enum_source;
    // Result tuple kept for reuse, so that a loop which unpacks each pair needs no new tuple per
    // step.
    KvObject *enum_pair;
    // Next count as an int object, or null as long as enum_count is enough.
    KvObject *enum_bigcount;
    // The addend for enum_bigcount. It is not released in enumDealloc and not visited in
    // enumTraverse.
    KvObject *enum_one;
} KvEnumObj;

namespace kv {
namespace {

// Returns null with the error left set if the name can't be interned or the lookup fails. Callers
// pass the result to the "N" format, which takes over the reference.
KvObject *builtin(const char *name) noexcept {
    Ref n(KvUnicode_InternFromString(name));
    if (!n) return nullptr;
    return _KvEval_GetBuiltin(n.get());
}

// Turns IndexError and StopIteration from an item fetch into a plain end by clearing them. Any
// other exception stays set and gives false, so the caller's null return reports it.
bool endsIteration() noexcept {
    if (KvErr_ExceptionMatches(KvExc_IndexError) || KvErr_ExceptionMatches(KvExc_StopIteration)) {
        KvErr_Clear();
        return true;
    }
    return false;
}

// The length through sq_length, with the messages of the index-based iterators.
Kv_ssize_t sequenceLength(KvObject *seq) noexcept {
    KvTypeObject *t = KV_TYPE(seq);
    if (t->tp_as_seq && t->tp_as_seq->sq_length) return t->tp_as_seq->sq_length(seq);
    // A type with only a mapping length gets a different message from one with no length at all.
    if (t->tp_as_map && t->tp_as_map->mp_length) {
        KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", t->tp_name);
    } else {
        KvErr_Format(KvExc_TypeError, "object of type '%.200s' has no len()", t->tp_name);
    }
    return -1;
}

// ---- sequence iterator ------------------------------------------------------------

KvSeqIterObj *asSeqIter(KvObject *op) noexcept { return reinterpret_cast<KvSeqIterObj *>(op); }

void seqIterDealloc(KvObject *op) noexcept {
    // Untracking comes first because releasing a reference can run other code and start a
    // collection, which must not traverse a half-destroyed object.
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asSeqIter(op)->iter_seq);
    KvObject_GC_Del(op);
}

int seqIterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asSeqIter(op)->iter_seq);
    return 0;
}

// Null without an exception means the end, null with one means an error. An error other than the
// two end exceptions leaves the index alone, so the next call retries the same item.
KvObject *seqIterNext(KvObject *op) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    KvSeqIterObj *it = asSeqIter(op);
    if (it->iter_index < 0 || !it->iter_seq) return nullptr;
    // The step after this index would overflow. __setstate__ can put the index here directly.
    if (it->iter_index == KV_SSIZE_T_MAX) {
        KvErr_SetString(KvExc_OverflowError, "iter index too large");
        return nullptr;
    }
    // The index is copied because the fetch can run code that steps or resets this same iterator.
    Kv_ssize_t index = it->iter_index;
    KvObject *item = KvSequence_GetItem(it->iter_seq, index);
    if (item) {
        // If a nested step exhausted the iterator during the fetch, the index is -1 and must stay
        // so; writing index + 1 would undo the end mark.
        if (it->iter_index >= 0) it->iter_index = index + 1;
        return item;
    }
    if (endsIteration()) {
        it->iter_index = -1;
        Kv_CLEAR(it->iter_seq);
    }
    return nullptr;
}

// Remaining items are the current length minus the index, computed afresh since the sequence may
// have changed size.
KvObject *seqIterLengthHint(KvObject *op, KvObject *) noexcept {
    KvSeqIterObj *it = asSeqIter(op);
    if (it->iter_index < 0 || !it->iter_seq) return KvLong_FromLong(0);
    KvTypeObject *t = KV_TYPE(it->iter_seq);
    bool hasSq = t->tp_as_seq && t->tp_as_seq->sq_length;
    bool hasMp = t->tp_as_map && t->tp_as_map->mp_length;
    // Without any length the hint is declined rather than failed, so that callers can go on
    // without an estimate.
    if (!hasSq && !hasMp) Kv_RETURN_NOTIMPLEMENTED;
    if (!hasSq) {
        KvErr_Format(KvExc_TypeError, "%.200s is not a sequence", t->tp_name);
        return nullptr;
    }
    Kv_ssize_t n = t->tp_as_seq->sq_length(it->iter_seq);
    if (n < 0) return nullptr;
    n -= it->iter_index;
    // The sequence may have shrunk below the index: length 3 at index 5 gives -2, reported as 0.
    return KvLong_FromSsize_t(n < 0 ? 0 : n);
}

KvObject *seqIterReduce(KvObject *op, KvObject *) noexcept {
    KvSeqIterObj *it = asSeqIter(op);
    // The lookup is a call out, so it comes before the state is read; otherwise the test and the
    // values packed below could be stale.
    KvObject *iterFn = builtin("iter");
    if (!iterFn) return nullptr;
    // Rebuilds as iter(seq) followed by __setstate__(index).
    if (it->iter_index >= 0 && it->iter_seq) return Kv_BuildValue("N(O)n", iterFn, it->iter_seq, it->iter_index);
    // An exhausted iterator pickles as iter(()), which yields nothing.
    return Kv_BuildValue("N(())", iterFn);
}

// Negative states become 0, and there is no upper clamp: an index past the end just finishes at
// the next step. An exhausted iterator ignores the call, having no sequence to go back to.
KvObject *seqIterSetState(KvObject *op, KvObject *state) noexcept {
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    if (index == -1 && KvErr_Occurred()) return nullptr;
    KvSeqIterObj *it = asSeqIter(op);
    if (it->iter_seq && it->iter_index >= 0) it->iter_index = index < 0 ? 0 : index;
    Kv_RETURN_NONE;
}

// ---- callable iterator ------------------------------------------------------------

KvCallIterObj *asCallIter(KvObject *op) noexcept { return reinterpret_cast<KvCallIterObj *>(op); }

void callIterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    KvCallIterObj *it = asCallIter(op);
    Kv_XDECREF(it->calliter_callable);
    Kv_XDECREF(it->calliter_stopvalue);
    Kv_XDECREF(it->calliter_stopexc);
    KvObject_GC_Del(op);
}

int callIterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    KvCallIterObj *it = asCallIter(op);
    Kv_VISIT(it->calliter_callable);
    Kv_VISIT(it->calliter_stopvalue);
    Kv_VISIT(it->calliter_stopexc);
    return 0;
}

// There are three ways to stop: a result equal to the stop value, an exception matching
// calliter_stopexc, or exhaustion by a nested call. Other errors propagate and leave the iterator
// active.
KvObject *callIterNext(KvObject *op) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    KvCallIterObj *it = asCallIter(op);
    if (!it->calliter_callable) return nullptr;
    KvObject *result = KvObject_CallNoArgs(it->calliter_callable);
    // The callable may have stepped this iterator to its end while running. Its result is then
    // dropped below instead of being yielded after the end.
    if (result && it->calliter_callable) {
        if (!it->calliter_stopvalue) return result;
        int ok = KvObject_RichCompareBool(it->calliter_stopvalue, result, KvCmp_EQUAL);
        if (ok == 0) return result;
        // A comparison error gives -1: the result is released and the error returned, but the
        // iterator isn't exhausted.
        if (ok == 1) {
            Kv_CLEAR(it->calliter_callable);
            Kv_CLEAR(it->calliter_stopvalue);
        }
        Kv_DECREF(result);
        return nullptr;
    }
    if (!result) {
        KvObject *exc = KvErr_Occurred();
        if (exc && KvErr_GivenExceptionMatches(exc, it->calliter_stopexc)) {
            KvErr_Clear();
            Kv_CLEAR(it->calliter_callable);
            Kv_CLEAR(it->calliter_stopvalue);
        } else if (exc && KvErr_GivenExceptionMatches(exc, KvExc_StopIteration)) {
            // With another stop exception configured, a StopIteration from the callable would look
            // like a normal end to the consumer. It is therefore raised as a RuntimeError with the
            // original as its cause.
            _KvErr_FormatFromCause(KvExc_RuntimeError, "callable raised StopIteration");
        }
    }
    Kv_XDECREF(result);
    return nullptr;
}

// Picks the shortest form that iter() can rebuild, adding a state only when the two-argument call
// can't express the stop condition. The builtin lookup precedes the state reads, as in
// seqIterReduce.
KvObject *callIterReduce(KvObject *op, KvObject *) noexcept {
    KvCallIterObj *it = asCallIter(op);
    KvObject *iterFn = builtin("iter");
    if (!iterFn) return nullptr;
    if (!it->calliter_callable) return Kv_BuildValue("N(())", iterFn);
    if (!it->calliter_stopvalue) {
        // None is a placeholder argument; the state's empty tuple then removes it as stop value on
        // restore.
        return Kv_BuildValue("N(OO)(()O)", iterFn, it->calliter_callable, Kv_None, it->calliter_stopexc);
    }
    if (it->calliter_stopexc == KvExc_StopIteration) {
        return Kv_BuildValue("N(OO)", iterFn, it->calliter_callable, it->calliter_stopvalue);
    }
    // For callable f, stop value 0 and ValueError, this gives iter(f, None) with the state ((0,),
    // ValueError).
    return Kv_BuildValue("N(OO)((O)O)", iterFn, it->calliter_callable, Kv_None, it->calliter_stopvalue,
                         it->calliter_stopexc);
}

// The state is (values, exception), where values holds zero or one stop value. The inner tuple
// keeps "no stop value" distinct from a stop value of None.
KvObject *callIterSetState(KvObject *op, KvObject *state) noexcept {
    if (!KvTuple_Check(state) || KvTuple_GET_SIZE(state) != 2 || !KvTuple_Check(KvTuple_GET_ITEM(state, 0)) ||
        KvTuple_GET_SIZE(KvTuple_GET_ITEM(state, 0)) > 1) {
        KvErr_SetString(KvExc_TypeError, "invalid state for callable_iterator");
        return nullptr;
    }
    KvObject *exc = KvTuple_GET_ITEM(state, 1);
    // Checked before any field changes, so a rejected state leaves the iterator as it was.
    if (_KvEval_CheckExceptTypeValid(exc) < 0) return nullptr;
    KvCallIterObj *it = asCallIter(op);
    if (it->calliter_callable) {
        KvObject *values = KvTuple_GET_ITEM(state, 0);
        Kv_XSETREF(it->calliter_stopvalue, KvTuple_GET_SIZE(values) ? Kv_NEWREF(KvTuple_GET_ITEM(values, 0)) : nullptr);
        Kv_XSETREF(it->calliter_stopexc, Kv_NEWREF(exc));
    }
    Kv_RETURN_NONE;
}

// ---- enumerate --------------------------------------------------------------------

KvEnumObj *asEnum(KvObject *op) noexcept { return reinterpret_cast<KvEnumObj *>(op); }

// Shared by tp_new and vectorcall; a null start means 0. Each failure path drops op, which runs
// enumDealloc, so the owned fields are set to null before anything can fail.
KvObject *enumMake(KvTypeObject *type, KvObject *iterable, KvObject *start) noexcept {
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KvEnumObj *en = asEnum(op);
    en->enum_count = 0;
    en->enum_bigcount = nullptr;
    en->enum_source = nullptr;
    en->enum_pair = nullptr;
    en->enum_one = smallInt(1);
    if (start) {
        KvObject *s = KvNumber_Index(start);
        if (!s) {
            Kv_DECREF(op);
            return nullptr;
        }
        Kv_ssize_t n = KvLong_AsSsize_t(s);
        if (n == -1 && KvErr_Occurred()) {
            // The start doesn't fit Kv_ssize_t. The int object s is kept as the count, its
            // reference moving into enum_bigcount, and KV_SSIZE_T_MAX sends enumNext down the big
            // path. This serves far negative starts as well.
            KvErr_Clear();
            en->enum_bigcount = s;
            en->enum_count = KV_SSIZE_T_MAX;
        } else {
            en->enum_count = n;
            Kv_DECREF(s);
        }
    }
    en->enum_source = KvObject_GetIter(iterable);
    if (!en->enum_source) {
        Kv_DECREF(op);
        return nullptr;
    }
    // The None values are only fillers until the first step swaps in a real pair.
    en->enum_pair = _KvTuple_FromPairSteal(Kv_None, Kv_None);
    if (!en->enum_pair) {
        Kv_DECREF(op);
        return nullptr;
    }
    return op;
}

KvObject *enumNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    static const char *const keywords[] = {"iterable", "start", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "enumerate", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {nullptr, nullptr};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwds, nullptr, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    // Counts positional and keyword arguments together, so argv[1] is read only if start was
    // really passed.
    Kv_ssize_t given = nargs + (kwds ? KvDict_Size(kwds) : 0);
    return enumMake(type, argv[0], given > 1 ? argv[1] : nullptr);
}

KvObject *enumVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    // Purely positional calls skip the keyword parser.
    if (!kwnames && (nargs == 1 || nargs == 2)) return enumMake(tp, args[0], nargs == 2 ? args[1] : nullptr);
    static const char *const keywords[] = {"iterable", "start", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "enumerate", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {nullptr, nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    Kv_ssize_t given = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    return enumMake(tp, argv[0], given > 1 ? argv[1] : nullptr);
}

void enumDealloc(KvObject *op) noexcept {
    // Untracks only if still tracked, unlike the two dealloc functions above, whose types can't be
    // subclassed. Freeing goes through tp_free for the same reason.
    if (KvObject_GC_IsTracked(op)) KvObject_GC_UnTrack(op);
    KvEnumObj *en = asEnum(op);
    Kv_XDECREF(en->enum_source);
    Kv_XDECREF(en->enum_pair);
    Kv_XDECREF(en->enum_bigcount);
    KV_TYPE(op)->tp_free(op);
}

int enumTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    KvEnumObj *en = asEnum(op);
    Kv_VISIT(en->enum_source);
    Kv_VISIT(en->enum_pair);
    Kv_VISIT(en->enum_bigcount);
    return 0;
}

// Keeps no end mark of its own: after the source reports its end, a further call simply asks the
// source again.
KvObject *enumNext(KvObject *op) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    KvEnumObj *en = asEnum(op);
    KvObject *item = KV_TYPE(en->enum_source)->tp_iternext(en->enum_source);
    // Covers both end and error, as the source left it. The count hasn't moved yet.
    if (!item) return nullptr;
    KvObject *next;
    if (en->enum_count == KV_SSIZE_T_MAX) {
        // Reached when counting arrives at KV_SSIZE_T_MAX, or when that was the start. The first
        // big step yields this value and stores the next one up.
        if (!en->enum_bigcount) {
            en->enum_bigcount = KvLong_FromSsize_t(KV_SSIZE_T_MAX);
            if (!en->enum_bigcount) {
                Kv_DECREF(item);
                return nullptr;
            }
        }
        // The old count's reference moves into the pair, while the sum replaces it in the field.
        next = en->enum_bigcount;
        en->enum_bigcount = KvNumber_Add(next, en->enum_one);
        if (!en->enum_bigcount) {
            en->enum_bigcount = next;  // keep the count as it was
            Kv_DECREF(item);
            return nullptr;
        }
    } else {
        next = KvLong_FromSsize_t(en->enum_count);
        if (!next) {
            Kv_DECREF(item);
            return nullptr;
        }
        en->enum_count++;
    }
    KvObject *pair = en->enum_pair;
    // A count of 1 means the enumerator alone holds the tuple, so changing it can't be noticed. If
    // a caller kept the last pair, as list(enumerate(x)) does, a new tuple is built below.
    if (KV_REFCNT(pair) == 1) {
        // This reference is for the caller. Taken first, it also makes a nested step during the
        // releases below see a count of 2 and leave the tuple alone.
        Kv_INCREF(pair);
        KvObject *oldIndex = KvTuple_GET_ITEM(pair, 0);
        KvObject *oldItem = KvTuple_GET_ITEM(pair, 1);
        KvTuple_SET_ITEM(pair, 0, next);
        KvTuple_SET_ITEM(pair, 1, item);
        // The old values are released only after both slots hold new ones, since a release can run
        // code.
        Kv_DECREF(oldIndex);
        Kv_DECREF(oldItem);
        _KvTuple_Rearm(pair);
        return pair;
    }
    return _KvTuple_FromPairSteal(next, item);
}

// Needs no __setstate__: the source already stands at its current position, and the next count is
// passed as start.
KvObject *enumReduce(KvObject *op, KvObject *) noexcept {
    KvEnumObj *en = asEnum(op);
    auto *type = reinterpret_cast<KvObject *>(KV_TYPE(op));
    if (en->enum_bigcount) return Kv_BuildValue("O(OO)", type, en->enum_source, en->enum_bigcount);
    return Kv_BuildValue("O(On)", type, en->enum_source, en->enum_count);
}

// ---- reversed ---------------------------------------------------------------------

KvObject *reversedMake(KvTypeObject *type, KvObject *seq) noexcept {
    // An object's own __reversed__ wins, and its result is returned as is, whatever its type. Only
    // without one is the index-based iterator built.
    Ref name(KvUnicode_InternFromString("__reversed__"));
    if (!name) return nullptr;
    KvObject *method = _KvObject_LookupSpecial(seq, name.get());
    if (method) {
        // Setting __reversed__ to None is how a class opts out, even if it supports indexing.
        if (method == Kv_None) {
            Kv_DECREF(method);
            KvErr_Format(KvExc_TypeError, "'%.200s' object is not reversible", KV_TYPE(seq)->tp_name);
            return nullptr;
        }
        KvObject *r = KvObject_CallNoArgs(method);
        Kv_DECREF(method);
        return r;
    }
    // Tells a failed lookup from a method that just isn't there.
    if (KvErr_Occurred()) return nullptr;
    KvTypeObject *t = KV_TYPE(seq);
    // Dict subclasses are refused because their subscripts are keys, not positions.
    if (KvType_HasFeature(t, Kv_TPFLAGS_DICT_SUBCLASS) || !t->tp_as_seq || !t->tp_as_seq->sq_item) {
        KvErr_Format(KvExc_TypeError, "'%.200s' object is not reversible", t->tp_name);
        return nullptr;
    }
    Kv_ssize_t n = sequenceLength(seq);
    if (n < 0) return nullptr;
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    // An empty sequence gives -1, so the iterator starts out exhausted.
    asSeqIter(op)->iter_index = n - 1;
    asSeqIter(op)->iter_seq = Kv_NEWREF(seq);
    return op;
}

KvObject *reversedNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // Keywords are refused for reversed itself and for subclasses that inherit its tp_init. A
    // subclass with its own tp_init may accept them.
    if ((type == &KvReversed_Type || type->tp_init == KvReversed_Type.tp_init) && kwds &&
        !_KvArg_NoKeywords("reversed", kwds)) {
        return nullptr;
    }
    if (!_KvArg_CheckPositional("reversed", KvTuple_GET_SIZE(args), 1, 1)) return nullptr;
    return reversedMake(type, KvTuple_GET_ITEM(args, 0));
}

KvObject *reversedVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("reversed", kwnames)) return nullptr;
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("reversed", nargs, 1, 1)) return nullptr;
    return reversedMake(reinterpret_cast<KvTypeObject *>(type), args[0]);
}

void reversedDealloc(KvObject *op) noexcept {
    if (KvObject_GC_IsTracked(op)) KvObject_GC_UnTrack(op);
    Kv_XDECREF(asSeqIter(op)->iter_seq);
    KV_TYPE(op)->tp_free(op);
}

// After index 0 is yielded the index is -1, but the sequence is released only by the following
// call.
KvObject *reversedNext(KvObject *op) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    KvSeqIterObj *it = asSeqIter(op);
    if (it->iter_index >= 0 && it->iter_seq) {
        KvObject *item = KvSequence_GetItem(it->iter_seq, it->iter_index);
        if (item) {
            it->iter_index--;
            return item;
        }
        // The return value is ignored: unlike the forward iterator, this one is finished by any
        // failed fetch. An error that isn't an end exception still reaches the caller.
        endsIteration();
    }
    it->iter_index = -1;
    Kv_CLEAR(it->iter_seq);
    return nullptr;
}

KvObject *reversedLengthHint(KvObject *op, KvObject *) noexcept {
    KvSeqIterObj *it = asSeqIter(op);
    if (it->iter_index == -1 || !it->iter_seq) return KvLong_FromLong(0);
    Kv_ssize_t n = sequenceLength(it->iter_seq);
    if (n < 0) return nullptr;
    // At index 4 five items remain; if the sequence has shrunk to 3, the next fetch would be out
    // of range, so the hint is 0.
    return KvLong_FromSsize_t(n < it->iter_index + 1 ? 0 : it->iter_index + 1);
}

KvObject *reversedReduce(KvObject *op, KvObject *) noexcept {
    KvSeqIterObj *it = asSeqIter(op);
    auto *type = reinterpret_cast<KvObject *>(KV_TYPE(op));
    // The exhausted form is built on an empty tuple, so it yields nothing when restored.
    if (it->iter_index == -1 || !it->iter_seq) return Kv_BuildValue("O(())", type);
    return Kv_BuildValue("O(O)n", type, it->iter_seq, it->iter_index);
}

KvObject *reversedSetState(KvObject *op, KvObject *state) noexcept {
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    if (index == -1 && KvErr_Occurred()) return nullptr;
    KvSeqIterObj *it = asSeqIter(op);
    if (it->iter_index == -1 || !it->iter_seq) Kv_RETURN_NONE;
    Kv_ssize_t n = sequenceLength(it->iter_seq);
    if (n < 0) return nullptr;
    // Clamps to -1 through n - 1. With length 3, a state of 10 becomes 2, and -5 becomes -1, which
    // ends the iteration.
    if (index < -1) index = -1;
    else if (index > n - 1) index = n - 1;
    it->iter_index = index;
    Kv_RETURN_NONE;
}

KvMethodEntry seqIterMethods[] = {
    {"__length_hint__", KV_CFUNC(seqIterLengthHint), METH_ZEROARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(seqIterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(seqIterSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry callIterMethods[] = {
    {"__reduce__", KV_CFUNC(callIterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(callIterSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry enumMethods[] = {
    {"__reduce__", KV_CFUNC(enumReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "'enumerate' objects are generic over the type of their values"},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry reversedMethods[] = {
    {"__length_hint__", KV_CFUNC(reversedLengthHint), METH_ZEROARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(reversedReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(reversedSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

// Has neither tp_new nor the base-type flag here; KvSeqIter_New creates the instances.
KvTypeObject KvSeqIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "iterator",
    .tp_basicsize = sizeof(KvSeqIterObj),
    .tp_dealloc = kv::seqIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::seqIterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::seqIterNext,
    .tp_methods = kv::seqIterMethods,
};

KvTypeObject KvCallIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "callable_iterator",
    .tp_basicsize = sizeof(KvCallIterObj),
    .tp_dealloc = kv::callIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::callIterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::callIterNext,
    .tp_methods = kv::callIterMethods,
};

// Subclassable, so allocation and freeing go through type slots. tp_new and tp_vectorcall both end
// in enumMake and must accept the same arguments.
KvTypeObject KvEnum_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "enumerate",
    .tp_basicsize = sizeof(KvEnumObj),
    .tp_dealloc = kv::enumDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "enumerate(iterable, start=0)\n--\n\nReturn an enumerate object.\n\n  iterable\n"
              "    an object supporting iteration\n\nThe enumerate object yields pairs containing a count (from start, which\n"
              "defaults to zero) and a value yielded by the iterable argument.\n\n"
              "enumerate is useful for obtaining an indexed list:\n    (0, seq[0]), (1, seq[1]), (2, seq[2]), ...",
    .tp_traverse = kv::enumTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::enumNext,
    .tp_methods = kv::enumMethods,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::enumNew,
    .tp_free = KvObject_GC_Del,
    .tp_vectorcall = kv::enumVectorcall,
};

// Can borrow seqIterTraverse because its instances have the KvSeqIterObj layout.
KvTypeObject KvReversed_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "reversed",
    .tp_basicsize = sizeof(KvSeqIterObj),
    .tp_dealloc = kv::reversedDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "reversed(object, /)\n--\n\nReturn a reverse iterator over the values of the given sequence.",
    .tp_traverse = kv::seqIterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::reversedNext,
    .tp_methods = kv::reversedMethods,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::reversedNew,
    .tp_free = KvObject_GC_Del,
    .tp_vectorcall = kv::reversedVectorcall,
};

// Takes only objects with sq_item that aren't dict subclasses; anything else is treated as a
// caller's mistake and raises an internal-call error instead of a TypeError.
KvObject *KvSeqIter_New(KvObject *seq) noexcept {
    KvTypeObject *t = KV_TYPE(seq);
    if (KvType_HasFeature(t, Kv_TPFLAGS_DICT_SUBCLASS) || !t->tp_as_seq || !t->tp_as_seq->sq_item) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    auto *it = reinterpret_cast<KvSeqIterObj *>(_KvObject_GC_New(&KvSeqIter_Type));
    if (!it) return nullptr;
    it->iter_index = 0;
    it->iter_seq = Kv_NEWREF(seq);
    // Tracking waits until every field is set, as the collector may traverse the object from here
    // on.
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

// A null stopValue means stopping by exception only; a null stopExc means StopIteration. The
// exception is validated before anything is allocated, so that failure needs no cleanup.
KvObject *_KvCallIter_NewWithStop(KvObject *callable, KvObject *stopValue, KvObject *stopExc) noexcept {
    if (stopExc && _KvEval_CheckExceptTypeValid(stopExc) < 0) return nullptr;
    if (!stopExc) stopExc = KvExc_StopIteration;
    auto *it = reinterpret_cast<KvCallIterObj *>(_KvObject_GC_New(&KvCallIter_Type));
    if (!it) return nullptr;
    it->calliter_callable = Kv_NEWREF(callable);
    it->calliter_stopvalue = Kv_XNEWREF(stopValue);
    it->calliter_stopexc = Kv_NEWREF(stopExc);
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

KvObject *KvCallIter_New(KvObject *callable, KvObject *stopValue) noexcept {
    return _KvCallIter_NewWithStop(callable, stopValue, nullptr);
}

}  // extern "C"

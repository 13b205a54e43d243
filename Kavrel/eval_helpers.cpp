// Kavrel/eval_helpers.cpp: out-of-line steps of the evaluation loop's iteration, unpacking,
// pattern-matching and await instructions, and its periodic checks. Every helper releases
// what it made on all paths; the pattern helpers tell "no match" (null or None without an
// error) from a failure (null with the error set).

#include "internal/eval_helpers.h"

#include "internal/gen.h"
#include "internal/state.h"
#include "internal/code.h"
#include "internal/eval_exceptions.h"

// Steps called out of line to do the object-level work behind for loops, unpacking, match
// statements, await, with statements and periodic checks. They answer through return values plus
// the pending error, so the caller must look at both where null can mean two things. The iteration
// pair shares an index slot: _KvEval_GetIter sets it to a tagged 0 or to null, and
// _KvForIter_VirtualIteratorNext reads it to choose between stepping by position and calling
// tp_iternext. Unpacking writes downwards from a stack top supplied by the caller, and class
// matching builds a tuple of attributes through _KvEval_MatchClassAttr, with a set of seen names
// passed between them.
extern "C" int _Kv_HandlePending(KvThreadState *tstate) KV_NOEXCEPT;

namespace kv {
namespace {

// A tagged int has no object behind it, so its type is given directly instead of being read
// through the reference.
KvTypeObject *refType(KvTaggedRef r) {
    return kvRefIsTaggedInt(r) ? &KvLong_Type : KV_TYPE(kvRefObject(r));
}

// "cannot unpack" applies only to objects that offer no way to iterate at all; a dict
// subclass never counts as a sequence.
bool iterableLooking(KvTypeObject *t) {
    if (t->tp_iter) return true;
    // Has to come before the sq_item test, or a dict subclass with no tp_iter but with sq_item
    // would pass as iterable.
    if (KvType_FastSubclass(t, Kv_TPFLAGS_DICT_SUBCLASS)) return false;
    return t->tp_as_seq && t->tp_as_seq->sq_item;
}

// Closes the n words written so far below top (slots top[-1] .. top[-n]).
void closeWritten(KvTaggedRef *top, int n) {
    for (int i = 1; i <= n; i++) {
        _KvRef_Close(top[-i]);
        // The slot is nulled so that it no longer names a reference that has been closed.
        top[-i] = kvRefNull;
    }
}

// Replaces the error of a failed await with the async-with messages when the operand's type
// cannot be awaited at all.
void awaitableError(KvTypeObject *type, int kind) {
    // A type that has am_await failed for some other reason, so its own error stays. Kinds other
    // than 1 and 2 also leave the error as it is.
    if (type->tp_as_async && type->tp_as_async->am_await) return;
    if (kind == 1)
        KvErr_Format(KvExc_TypeError,
                     "'async with' received an object from __aenter__ that does not implement __await__: %.100s",
                     type->tp_name);
    else if (kind == 2)
        KvErr_Format(KvExc_TypeError,
                     "'async with' received an object from __aexit__ that does not implement __await__: %.100s",
                     type->tp_name);
}

// Both names are found on the type and their values are descriptors.
int hasDescriptors(KvObject *self, const char *first, const char *second) {
    KvTypeObject *type = KV_TYPE(self);
    // Gives 1 when both names pass, 0 at the first one that is absent or lacks tp_descr_get, and
    // -1 with an error set.
    for (const char *name : {first, second}) {
        KvObject *key = KvUnicode_InternFromString(name);
        if (!key) return -1;
        KvObject *value = _KvType_Lookup(type, key);  // borrowed; never raises
        Kv_DECREF(key);
        if (!value) {
            if (KvErr_Occurred()) return -1;
            return 0;
        }
        if (!KV_TYPE(value)->tp_descr_get) return 0;
    }
    return 1;
}

}  // namespace
}  // namespace kv

// Returns the reference to loop over, or kvRefError. The iterable comes back unchanged when it can
// be stepped by index, is its own iterator, or is a coroutine that the kind admits; otherwise a
// new iterator takes its place.
KvTaggedRef _KvEval_GetIter(KvTaggedRef iterable, KvTaggedRef *index_out, int kind) KV_NOEXCEPT {
    KvTypeObject *type = kv::refType(iterable);
    // Types with tp_virtual_iter need no iterator object: the container stays on the stack and the
    // tagged index, starting at 0, holds the position.
    if (type->tp_virtual_iter) {
        *index_out = kvRefFromTaggedInt(0);
        return iterable;
    }
    *index_out = kvRefNull;
    if (type->tp_iter == KvObject_SelfIter) return iterable;
    KvObject *obj = kvRefIsTaggedInt(iterable) ? nullptr : kvRefObject(iterable);
    // Kind 0 gives coroutines no special treatment and lets them go on to KvObject_GetIter.
    // Nonzero kinds accept an exact coroutine as it is, except kind 3, which refuses it.
    if (kind != 0 && obj && KvCoro_CheckExact(obj)) {
        if (kind == 3) {
            KvErr_SetString(KvExc_TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator");
            _KvRef_Close(iterable);
            return kvRefError;
        }
        return iterable;
    }
    // KvObject_GetIter needs a real object, so a tagged int is boxed first.
    KvObject *operand = kvRefIsTaggedInt(iterable) ? KvLong_FromSsize_t(kvRefTaggedIntValue(iterable))
                                                   : _KvRef_AsNewObject(iterable);
    if (!operand) return kvRefError;
    KvObject *iter = KvObject_GetIter(operand);
    Kv_DECREF(operand);
    if (!iter) return kvRefError;
    return _KvRef_FromNewRef(iter);
}

// Gives the next item, kvRefNull when the loop is finished, or kvRefError with an error set. A
// null index means the iterable is a real iterator.
KvTaggedRef _KvForIter_VirtualIteratorNext(KvThreadState *tstate, KvEvalFrame *frame, KvTaggedRef iterable,
                                           KvTaggedRef *index_state) KV_NOEXCEPT {
    KvObject *obj = kvRefObject(iterable);
    if (!kvRefIsNull(*index_state)) {
        // The length is read at every step, so a list that grows during the loop is seen.
        KvItemIndexPair next = KV_TYPE(obj)->tp_virtual_iter(obj, kvRefTaggedIntValue(*index_state));
        // Without an item, a negative index signals an error and any other value means the end.
        // The stored index moves on only when an item was produced.
        if (!next.item) return next.index < 0 ? kvRefError : kvRefNull;
        *index_state = kvRefFromTaggedInt(next.index);
        return _KvRef_FromNewRef(next.item);
    }
    KvObject *item = KV_TYPE(obj)->tp_iternext(obj);
    if (item) return _KvRef_FromNewRef(item);
    if (KvErr_Occurred()) {
        // Only StopIteration counts as the end of the loop; other errors pass to the caller.
        if (!KvErr_ExceptionMatches(KvExc_StopIteration)) return kvRefError;
        // The loop ends normally, but monitoring still sees the StopIteration raised.
        if (frame && frame->instr_ptr && !kvRefIsNull(frame->executable)) {
            KvObject *code = kvRefObject(frame->executable);
            if (KvCode_Check(code)) {
                auto *co = reinterpret_cast<KvCodeObj *>(code);
                // Position of the instruction in code units: a pointer 12 units past the start of
                // the code gives 12.
                int instr = static_cast<int>(frame->instr_ptr - kv::codeUnits(co));
                // If reporting the event fails, the normal end of the loop turns into an error.
                if (_KvEval_MonitorRaise(tstate, frame, code, instr) < 0) return kvRefError;
            }
        }
        // kvRefNull promises a plain end, so no error may stay pending.
        KvErr_Clear();
    }
    return kvRefNull;
}

// Returns 1 on success and 0 with an error set. An `after` of -1 means there is no starred target
// and the count must match exactly. The first item lands in top[-1], nearest the top. For before =
// 1, after = 2 and the values 1 to 5, top[-1] is 1, top[-2] is the list [2, 3], top[-3] is 4 and
// top[-4] is 5.
int _KvEval_UnpackIterableStackRef(KvThreadState *tstate, KvObject *value, int before, int after,
                                   KvTaggedRef *top) KV_NOEXCEPT {
    (void)tstate;
    KvObject *it = KvObject_GetIter(value);
    if (!it) {
        // Only a TypeError from a type with no way to iterate is reworded; an error raised by the
        // type's own iteration code is kept.
        if (KvErr_ExceptionMatches(KvExc_TypeError) && !kv::iterableLooking(KV_TYPE(value))) {
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "cannot unpack non-iterable %.200s object", KV_TYPE(value)->tp_name);
        }
        return 0;
    }
    int written = 0;
    for (int i = 0; i < before; i++) {
        KvObject *item = KV_TYPE(it)->tp_iternext(it);
        if (!item) {
            if (!KvErr_Occurred()) {
                // With before = 2, after = 1 and a single item, the message reads "expected at
                // least 3, got 1".
                if (after == -1)
                    KvErr_Format(KvExc_ValueError, "not enough values to unpack (expected %d, got %d)", before, i);
                else
                    KvErr_Format(KvExc_ValueError, "not enough values to unpack (expected at least %d, got %d)",
                                 before + after, i);
            }
            goto error;
        }
        top[-1 - written] = _KvRef_FromNewRef(item);
        // Counts the filled slots, so that the error path closes these and no others.
        written++;
    }
    if (after == -1) {
        // An exact unpack has to ask for one item too many to learn that the iterator is
        // exhausted.
        KvObject *extra = KV_TYPE(it)->tp_iternext(it);
        if (!extra) {
            if (KvErr_Occurred()) goto error;
            Kv_DECREF(it);
            return 1;
        }
        Kv_DECREF(extra);
        // The total is reported only for exact built-in containers, whose size is known without
        // consuming more items, and only if it really exceeds the expected count.
        if ((KvList_CheckExact(value) || KvTuple_CheckExact(value) || KvDict_CheckExact(value)) &&
            KvObject_Size(value) > before) {
            KvErr_Format(KvExc_ValueError, "too many values to unpack (expected %d, got %zd)", before,
                         KvObject_Size(value));
        } else {
            KvErr_Format(KvExc_ValueError, "too many values to unpack (expected %d)", before);
        }
        goto error;
    }
    {
        KvObject *rest = KvSequence_List(it);
        if (!rest) goto error;
        Kv_ssize_t n = KvList_GET_SIZE(rest);
        // The list holds what followed the first `before` items, so the total is before + n. With
        // before = 1, after = 2 and n = 1 the message says 3 expected, 2 got.
        if (n < after) {
            KvErr_Format(KvExc_ValueError, "not enough values to unpack (expected at least %d, got %zd)",
                         before + after, before + n);
            Kv_DECREF(rest);
            goto error;
        }
        // The last `after` items go to the stack; the list keeps the middle ones.
        for (int j = 0; j < after; j++) {
            KvObject *item = KvList_GET_ITEM(rest, n - after + j);
            // The list only lends the item, and the slice deletion below drops the list's own
            // reference, so the stack needs one first.
            Kv_INCREF(item);
            top[-2 - before - j] = _KvRef_FromNewRef(item);
        }
        // Cuts the tail off the list. On failure the `after` slots are undone here, because
        // closeWritten covers only the leading ones.
        if (KvList_SetSlice(rest, n - after, n, nullptr) < 0) {
            for (int j = 0; j < after; j++) {
                _KvRef_Close(top[-2 - before - j]);
                top[-2 - before - j] = kvRefNull;
            }
            Kv_DECREF(rest);
            goto error;
        }
        top[-1 - before] = _KvRef_FromNewRef(rest);
        Kv_DECREF(it);
        return 1;
    }
error:
    kv::closeWritten(top, written);
    Kv_DECREF(it);
    return 0;
}

// Returns a tuple of values in the order of the keys, None if a key is missing, or null on error.
KvObject *_KvEval_MatchKeys(KvThreadState *tstate, KvObject *subject, KvObject *keys) KV_NOEXCEPT {
    (void)tstate;
    Kv_ssize_t nkeys = KvTuple_GET_SIZE(keys);
    if (nkeys == 0) return KvTuple_New(0);
    KvObject *get = nullptr;
    KvObject *seen = nullptr, *dummy = nullptr, *values = nullptr;
    KvObject *getName = KvUnicode_InternFromString("get");
    if (!getName) return nullptr;
    get = KvObject_GetAttr(subject, getName);
    Kv_DECREF(getName);
    if (!get) return nullptr;
    // A fresh sentinel cannot be a value the mapping holds.
    if (!(seen = KvSet_New(nullptr)) ||
        !(dummy = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(&KvBaseObject_Type))) ||
        !(values = KvTuple_New(nkeys)))
        goto fail;
    for (Kv_ssize_t i = 0; i < nkeys; i++) {
        KvObject *key = KvTuple_GET_ITEM(keys, i);
        // Nonzero covers both a duplicate and a failed lookup; the pending error tells them apart,
        // and only a duplicate gets the new message.
        if (KvSet_Contains(seen, key) != 0 || KvSet_Add(seen, key) < 0) {
            if (!KvErr_Occurred()) KvErr_Format(KvExc_ValueError, "mapping pattern checks duplicate key (%R)", key);
            goto fail;
        }
        // Passing the sentinel as the default lets a stored None count as a found value.
        KvObject *args[2] = {key, dummy};
        KvObject *value = KvObject_Vectorcall(get, args, 2, nullptr);
        if (!value) goto fail;
        if (value == dummy) {
            Kv_DECREF(value);
            // Releasing the partly filled tuple also releases the values fetched so far.
            Kv_DECREF(values);
            values = Kv_NewRef(Kv_None);
            break;
        }
        KvTuple_SET_ITEM(values, i, value);
    }
    Kv_DECREF(get);
    Kv_DECREF(seen);
    Kv_DECREF(dummy);
    return values;
fail:
    Kv_XDECREF(get);
    Kv_XDECREF(seen);
    Kv_XDECREF(dummy);
    Kv_XDECREF(values);
    return nullptr;
}

// Returns a new reference, or null without an error if the attribute is absent. A null `seen`
// skips the duplicate check.
KvObject *_KvEval_MatchClassAttr(KvThreadState *tstate, KvObject *subject, KvObject *cls, KvObject *name,
                                 KvObject *seen) KV_NOEXCEPT {
    (void)tstate;
    if (seen) {
        if (KvSet_Contains(seen, name) != 0 || KvSet_Add(seen, name) < 0) {
            if (!KvErr_Occurred())
                KvErr_Format(KvExc_TypeError, "%s() got multiple sub-patterns for attribute %R",
                             reinterpret_cast<KvTypeObject *>(cls)->tp_name, name);
            return nullptr;
        }
    }
    KvObject *attr = nullptr;
    (void)KvObject_GetOptionalAttr(subject, name, &attr);
    return attr;
}

// The result holds the positional attributes first, then the keyword ones. Null without an error
// means that the subject is no instance or lacks an attribute.
KvObject *_KvEval_MatchClass(KvThreadState *tstate, KvObject *subject, KvObject *cls, Kv_ssize_t nargs,
                             KvObject *kwnames) KV_NOEXCEPT {
    if (!KvType_Check(cls)) {
        KvErr_SetString(KvExc_TypeError, "class pattern must refer to a class");
        return nullptr;
    }
    int inst = _KvObject_IsInstanceWithThread(tstate, subject, cls);
    if (inst <= 0) return nullptr;
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 0 && nkw == 0) return KvTuple_New(0);
    auto *type = reinterpret_cast<KvTypeObject *>(cls);
    KvObject *seen = nullptr, *matchArgs = nullptr, *attrs = nullptr;
    bool matchSelf = false;
    Kv_ssize_t i = 0;
    // The set is made only when there is a positional pattern and at least two patterns in total,
    // since a single one cannot clash.
    if (nargs > 0 && nargs + nkw >= 2 && !(seen = KvSet_New(nullptr))) return nullptr;
    if (!(attrs = KvTuple_New(nargs + nkw))) goto fail;
    if (nargs > 0) {
        KvObject *name = KvUnicode_InternFromString("__match_args__");
        if (!name) goto fail;
        int found = KvObject_GetOptionalAttr(cls, name, &matchArgs);
        Kv_DECREF(name);
        if (found < 0) goto fail;
        Kv_ssize_t allowed;
        if (matchArgs) {
            if (!KvTuple_CheckExact(matchArgs)) {
                KvErr_Format(KvExc_TypeError, "%s.__match_args__ must be a tuple (got %s)", type->tp_name,
                             KV_TYPE(matchArgs)->tp_name);
                goto fail;
            }
            allowed = KvTuple_GET_SIZE(matchArgs);
        } else {
            // Without __match_args__, a type carrying this flag accepts one positional pattern,
            // which matches the subject itself; other types accept none.
            matchSelf = (type->tp_flags & _Kv_TPFLAGS_MATCH_SELF) != 0;
            allowed = matchSelf ? 1 : 0;
        }
        if (allowed < nargs) {
            KvErr_Format(KvExc_TypeError, "%s() accepts %zd positional sub-pattern%s (%zd given)", type->tp_name,
                         allowed, allowed == 1 ? "" : "s", nargs);
            goto fail;
        }
        if (matchSelf) {
            KvTuple_SET_ITEM(attrs, 0, Kv_NewRef(subject));
            // The check above has already limited nargs to 1 here, so the positional part is
            // complete. matchArgs is null in this case and must not be indexed.
            i = 1;
        } else {
            for (; i < nargs; i++) {
                KvObject *attrName = KvTuple_GET_ITEM(matchArgs, i);
                if (!KvUnicode_CheckExact(attrName)) {
                    KvErr_Format(KvExc_TypeError, "__match_args__ elements must be strings (got %s)",
                                 KV_TYPE(attrName)->tp_name);
                    goto fail;
                }
                KvObject *attr = _KvEval_MatchClassAttr(tstate, subject, cls, attrName, seen);
                if (!attr) goto fail;
                KvTuple_SET_ITEM(attrs, i, attr);
            }
        }
    }
    // The index carries on from the positional part: with two positional patterns, the first
    // keyword attribute goes to slot 2.
    for (Kv_ssize_t k = 0; k < nkw; k++, i++) {
        KvObject *attr = _KvEval_MatchClassAttr(tstate, subject, cls, KvTuple_GET_ITEM(kwnames, k), seen);
        if (!attr) goto fail;
        KvTuple_SET_ITEM(attrs, i, attr);
    }
    Kv_XDECREF(seen);
    Kv_XDECREF(matchArgs);
    return attrs;
fail:
    Kv_XDECREF(seen);
    Kv_XDECREF(matchArgs);
    Kv_XDECREF(attrs);
    return nullptr;
}

KvObject *_KvEval_GetANext(KvObject *aiter) KV_NOEXCEPT {
    KvTypeObject *type = KV_TYPE(aiter);
    // For an exact async generator the result of am_anext is returned directly, without the
    // awaitable check below.
    if (type == &KvAsyncGen_Type) return type->tp_as_async->am_anext(aiter);
    if (!type->tp_as_async || !type->tp_as_async->am_anext) {
        KvErr_Format(KvExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s",
                     type->tp_name);
        return nullptr;
    }
    KvObject *next = type->tp_as_async->am_anext(aiter);
    if (!next) return nullptr;
    KvObject *awaitable = _KvCoro_GetAwaitableIter(next);
    // Keeps the original failure as the cause of the new TypeError. `next` is released only
    // afterwards, as the message reads its type name.
    if (!awaitable)
        _KvErr_FormatFromCause(KvExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                               KV_TYPE(next)->tp_name);
    Kv_DECREF(next);
    return awaitable;
}

KvObject *_KvEval_GetAwaitable(KvObject *iterable, int kind) KV_NOEXCEPT {
    KvObject *iter = _KvCoro_GetAwaitableIter(iterable);
    if (!iter) {
        kv::awaitableError(KV_TYPE(iterable), kind);
        return nullptr;
    }
    // An exact coroutine that is delegating or reserved already has an awaiter, so a second await
    // is refused and the reference just obtained is dropped.
    if (KvCoro_CheckExact(iter)) {
        int8_t state = reinterpret_cast<KvGenObj *>(iter)->gi_frame_state;
        if (state == KV_GEN_FRAME_DELEGATING || state == KV_GEN_FRAME_RESERVED) {
            Kv_DECREF(iter);
            KvErr_SetString(KvExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
    }
    return iter;
}

void _KvEval_FormatAwaitableError(KvThreadState *tstate, KvTypeObject *type, int kind) KV_NOEXCEPT {
    (void)tstate;
    kv::awaitableError(type, kind);
}

// Kinds 0 and 1 look for the async pair of methods, 2 and 3 for the plain pair. The result is 1, 0
// or -1 as from hasDescriptors; any other kind is fatal.
int _KvEval_SpecialMethodCanSuggest(KvObject *self, int kind) KV_NOEXCEPT {
    switch (kind) {
        case 0:
        case 1:
            return kv::hasDescriptors(self, "__aenter__", "__aexit__");
        case 2:
        case 3:
            return kv::hasDescriptors(self, "__enter__", "__exit__");
        default:
            Kv_FatalError("_KvEval_SpecialMethodCanSuggest: unsupported special method");
    }
}

// Claims the generator for running: 1 if claimed, 0 if refused. The comparison relies on the
// numeric order of the states, as each one from KV_GEN_FRAME_RUNNING upwards refuses.
int _KvGen_TryStartExecuting(KvGenObj *gen) KV_NOEXCEPT {
    if (gen->gi_frame_state >= KV_GEN_FRAME_RUNNING) return 0;
    gen->gi_frame_state = KV_GEN_FRAME_RUNNING;
    return 1;
}

int _KvEval_CheckPeriodic(KvThreadState *tstate) KV_NOEXCEPT {
    // Only the low eight bits ask for work: 0x300 returns 0 at once, while 0x301 goes on to the
    // handler.
    if ((__atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED) & 0xff) == 0) return 0;
    return _Kv_HandlePending(tstate);
}

// The code unit just before instr_ptr holds the previous opcode in its low byte. A frame without
// an instr_ptr gets the ordinary check.
int _KvEval_CheckPeriodicUnlessAfterSpecial(KvThreadState *tstate, KvEvalFrame *frame) KV_NOEXCEPT {
    // Nothing may run between loading a with statement's special method and calling it.
    if (frame->instr_ptr && (frame->instr_ptr[-1] & 0xff) == kv::Op::LOAD_SPECIAL) return 0;
    return _KvEval_CheckPeriodic(tstate);
}

// Modules/_functools/functools_partial.cpp: functools.partial, a callable that stores a function with
// leading positional arguments (some of them Placeholder slots that call-time arguments
// fill) and keyword arguments; and the Placeholder singleton's type. A call holds its own
// references to the stored parts, since the wrapped call may replace them.

#include <cstddef>

#include "functools_internal.h"

#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/ref.h"
#include "internal/typeobject.h"

namespace kv::functools {
namespace {

// A call combines args, keywords and placeholder_count, so the count must equal the number of
// Placeholder items in args; partialNew and partialSetState set them together. The object owns
// func, args, keywords and dict.
struct PartialObject {
    KvObject ob_base;
    KvObject *func;
    KvObject *args;                // tuple; a Placeholder never comes last
    KvObject *keywords;            // dict, never null once built
    // Instance attributes, null until a __dict__ is needed. partialNew tests this to decide
    // whether an inner partial can be flattened.
    KvObject *dict;
    KvObject *weakrefs;
    KvObject *placeholder;         // borrowed: the module state keeps it alive
    Kv_ssize_t placeholder_count;
    KvVectorcallFn vectorcall;
};

// Pins the layout at build time: func directly after the object header, the other fields in this
// order. Reordering them stops the build.
static_assert(offsetof(PartialObject, func) == sizeof(KvObject) &&
              offsetof(PartialObject, args) < offsetof(PartialObject, keywords) &&
              offsetof(PartialObject, keywords) < offsetof(PartialObject, dict) &&
              offsetof(PartialObject, dict) < offsetof(PartialObject, weakrefs) &&
              offsetof(PartialObject, weakrefs) < offsetof(PartialObject, placeholder) &&
              offsetof(PartialObject, placeholder) < offsetof(PartialObject, placeholder_count) &&
              offsetof(PartialObject, placeholder_count) < offsetof(PartialObject, vectorcall));

PartialObject *asPartial(KvObject *op) noexcept { return reinterpret_cast<PartialObject *>(op); }

KvObject *partialVectorcall(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept;

// Has to run after each change of func. The fast entry is offered only when func supports
// vectorcall itself; with null here, calls fall back to tp_call, which is partialCall.
void setVectorcall(PartialObject *p) noexcept {
    p->vectorcall = KvVectorcall_Function(p->func) ? partialVectorcall : nullptr;
}

// Compares by identity, so an argument whose == accepts anything is not miscounted. Callers that
// know the last item is no Placeholder pass n - 1.
Kv_ssize_t countPlaceholders(KvObject *const *items, Kv_ssize_t n, KvObject *placeholder) noexcept {
    Kv_ssize_t count = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) count += items[i] == placeholder;
    return count;
}

// True means failure with the error set. Each Placeholder needs one call-time positional: with P
// for Placeholder and (P, 2, P, 4) stored, one argument fails, while a third is simply appended.
bool missingArguments(PartialObject *p, Kv_ssize_t nargs) noexcept {
    if (nargs >= p->placeholder_count) return false;
    KvErr_Format(KvExc_TypeError, "missing positional arguments in 'partial' call; expected at least %zd, got %zd",
                 p->placeholder_count, nargs);
    return true;
}

/// The stored positionals with each Placeholder replaced by the next call-time argument,
/// followed by the call-time arguments left over, written to `out`.
void fillPositionals(PartialObject *p, KvObject *stored, KvObject *const *args, Kv_ssize_t nargs,
                     KvObject **out) noexcept {
    // Stored (P, 2, P, 4) called with 7, 8, 9 gives 7, 2, 8, 4, 9. `out` needs room for sn + nargs
    // - placeholder_count pointers and receives borrowed references. Reading args[j++] has no
    // bounds check, so missingArguments has to pass first.
    Kv_ssize_t sn = KvTuple_GET_SIZE(stored), j = 0, k = 0;
    for (Kv_ssize_t i = 0; i < sn; ++i) {
        KvObject *item = KvTuple_GET_ITEM(stored, i);
        out[k++] = (p->placeholder_count > 0 && item == p->placeholder) ? args[j++] : item;
    }
    while (j < nargs) out[k++] = args[j++];
}

/// A new dict copying a dict or frozendict; null with the error set.
KvObject *copyKeywords(KvObject *kw) noexcept {
    Ref copy{KvDict_New()};
    if (!copy || KvDict_Merge(copy.get(), kw, 1) < 0) return nullptr;
    return copy.release();
}

// Refuses bad arguments before allocating, then flattens an inner partial, so that
// partial(partial(f, 1), 2) stores f with (1, 2) and a call goes through one layer instead of two.
KvObject *partialNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    Kv_ssize_t total = KvTuple_GET_SIZE(args);
    if (total < 1) {
        KvErr_SetString(KvExc_TypeError, "type 'partial' takes at least one argument");
        return nullptr;
    }
    KvObject *func = KvTuple_GET_ITEM(args, 0);
    if (!KV_TYPE(func)->tp_call) {
        KvErr_SetString(KvExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    FunctoolsState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *placeholder = st->placeholder;
    Kv_ssize_t n = total - 1;
    // Other code builds on this rule: counting can skip the last item, and a lone stored
    // positional is known to be a real value in partialVectorcall.
    if (n > 0 && KvTuple_GET_ITEM(args, total - 1) == placeholder) {
        KvErr_SetString(KvExc_TypeError, "trailing Placeholders are not allowed");
        return nullptr;
    }
    if (kwargs) {
        // Placeholders are filled by position only, so one stored as a keyword value would reach
        // func unreplaced.
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(kwargs, &pos, &key, &value)) {
            if (value == placeholder) {
                KvErr_SetString(KvExc_TypeError, "Placeholder cannot be passed as a keyword argument");
                return nullptr;
            }
        }
    }
    KvObject *storedArgs = nullptr, *storedKw = nullptr;
    Kv_ssize_t storedCount = 0;
    // A partial with instance attributes is wrapped as it is, so that they stay visible.
    if (KvType_IsSubtype(KV_TYPE(func), st->partial_type) && !asPartial(func)->dict) {
        // These pointers are borrowed from inner, which the args tuple keeps alive during the
        // construction. From here on func is what inner wrapped.
        PartialObject *inner = asPartial(func);
        storedArgs = inner->args;
        storedKw = inner->keywords;
        storedCount = inner->placeholder_count;
        func = inner->func;
    }
    // The new object starts with null fields, so an early return below can drop it half built:
    // partialDealloc accepts null in each of them.
    Ref self{type->tp_alloc(type, 0)};
    if (!self) return nullptr;
    PartialObject *p = asPartial(self.get());
    p->func = Kv_NewRef(func);
    p->placeholder = placeholder;
    Ref newArgs{KvTuple_GetSlice(args, 1, total)};
    if (!newArgs) return nullptr;
    Kv_ssize_t count = n > 0 ? countPlaceholders(KvTuple_ITEMS(newArgs.get()), n - 1, placeholder) : 0;
    // New positionals first fill the inner partial's Placeholders, and the rest extend the tuple.
    // Stored (P, 2, P, 4) with new 7, 8, 9 has sn 4, storedCount 2 and n 3, so size is 5 and the
    // result (7, 2, 8, 4, 9). With only 7, size stays 4 and the result is (7, 2, P, 4), with one
    // Placeholder left.
    if (storedCount > 0 && n > 0) {
        Kv_ssize_t sn = KvTuple_GET_SIZE(storedArgs);
        Kv_ssize_t size = sn + (n > storedCount ? n - storedCount : 0);
        Ref merged{KvTuple_New(size)};
        if (!merged) return nullptr;
        Kv_ssize_t j = 0, k = 0;
        for (Kv_ssize_t i = 0; i < sn; ++i) {
            KvObject *item = KvTuple_GET_ITEM(storedArgs, i);
            if (item == placeholder && j < n) {
                item = KvTuple_GET_ITEM(newArgs.get(), j++);
                --storedCount;
            }
            KvTuple_SET_ITEM(merged.get(), k++, Kv_NewRef(item));
        }
        while (j < n) KvTuple_SET_ITEM(merged.get(), k++, Kv_NewRef(KvTuple_GET_ITEM(newArgs.get(), j++)));
        p->args = merged.release();
        // Placeholders among the new arguments that filled stored slots no longer count.
        p->placeholder_count = countPlaceholders(KvTuple_ITEMS(p->args), size, placeholder);
    } else if (storedArgs) {
        // Nothing is filled here: either the stored tuple has no Placeholder or there are no new
        // positionals. The two counts therefore just add up.
        p->args = KvSequence_Concat(storedArgs, newArgs.get());
        if (!p->args) return nullptr;
        p->placeholder_count = storedCount + count;
    } else {
        p->args = newArgs.release();
        p->placeholder_count = count;
    }
    // New keywords override stored ones, in a copy, so the inner partial keeps its own dict
    // unchanged. A failed copy in either branch is caught by the null check that follows.
    if (storedKw && KvDict_GET_SIZE(storedKw) > 0) {
        p->keywords = KvDict_Copy(storedKw);
        if (p->keywords && kwargs && KvDict_Merge(p->keywords, kwargs, 1) < 0) return nullptr;
    } else {
        p->keywords = kwargs ? copyKeywords(kwargs) : KvDict_New();
    }
    if (!p->keywords) return nullptr;
    setVectorcall(p);
    return self.release();
}

/// The keyword part of a fast call when stored keywords exist: call-time keywords already
/// stored override them in a copy; the others follow the stored ones. Fills the values
/// after the tn positionals in `stack` and returns the names tuple, or null with the error set.
KvObject *mergeKeywords(KvObject *stored, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                        KvObject **stack, Kv_ssize_t tn, Kv_ssize_t *matchedOut) noexcept {
    // From tn on, `stack` holds sk stored values, then up to k new values, then k scratch slots at
    // tn + tk that keep the new names until the tuple can be sized. Stored {a: 1, b: 2} called
    // with a=9, c=3 puts a into a copy (matched 1) and counts c as new (t 1), giving names (a, b,
    // c) and values 9, 2, 3.
    Kv_ssize_t sk = KvDict_GET_SIZE(stored), k = kwnames ? KvTuple_GET_SIZE(kwnames) : 0, t = 0, matched = 0;
    Kv_ssize_t tk = sk + k;
    Ref copy;
    for (Kv_ssize_t i = 0; i < k; ++i) {
        KvObject *name = KvTuple_GET_ITEM(kwnames, i), *value = args[nargs + i];
        int present = KvDict_Contains(stored, name);
        if (present < 0) return nullptr;
        if (present) {
            if (!copy) {
                // Copied only at the first override, so a call without overrides costs no copy and
                // one with them leaves the partial's own dict alone.
                copy.reset(KvDict_Copy(stored));
                if (!copy) return nullptr;
            }
            // Setting a key that is already present changes neither the size nor the order of the
            // dict, so sk remains right for the loop over `source`.
            if (KvDict_SetItem(copy.get(), name, value) < 0) return nullptr;
            ++matched;
        } else {
            stack[tn + sk + t] = value;
            stack[tn + tk + t] = name;
            ++t;
        }
    }
    Ref names{KvTuple_New(sk + t)};
    if (!names) return nullptr;
    // The new names go behind the sk places reserved for stored keys, because a name and its value
    // must have the same position in the two sequences.
    for (Kv_ssize_t i = 0; i < t; ++i) KvTuple_SET_ITEM(names.get(), sk + i, Kv_NewRef(stack[tn + tk + i]));
    KvObject *source = copy ? copy.get() : stored;
    Kv_ssize_t pos = 0, i = 0;
    KvObject *key, *value;
    while (KvDict_Next(source, &pos, &key, &value) && i < sk) {
        KvTuple_SET_ITEM(names.get(), i, Kv_NewRef(key));
        stack[tn + i] = value;
        ++i;
    }
    // The copy may go: its values are the caller's or the stored dict's, both held for the call.
    *matchedOut = matched;
    return names.release();
}

KvObject *partialVectorcall(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    PartialObject *p = asPartial(self);
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (missingArguments(p, nargs)) return nullptr;
    Ref func = Ref::borrow(p->func), stored = Ref::borrow(p->args), kw = Ref::borrow(p->keywords);
    Kv_ssize_t sn = KvTuple_GET_SIZE(stored.get()), sk = KvDict_GET_SIZE(kw.get());
    Kv_ssize_t k = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    if (sk == 0) {
        // missingArguments has passed with nargs 0, so there are no Placeholders and the stored
        // tuple's items can be handed over as they are.
        if (nargs + k == 0) return KvObject_Vectorcall(func.get(), KvTuple_ITEMS(stored.get()), sn, nullptr);
        // The offset flag lets a callee overwrite args[-1] during the call if it restores it
        // afterwards. The single stored item goes there, so no array has to be built. The flag is
        // not passed on, because the slot before that one was not lent to us.
        if (sn == 1 && (nargsf & KV_VECTORCALL_OFFSET_FLAG)) {
            auto **slot = const_cast<KvObject **>(args - 1);
            KvObject *saved = *slot;
            *slot = KvTuple_GET_ITEM(stored.get(), 0);
            KvObject *result = KvObject_Vectorcall(func.get(), slot, nargs + 1, kwnames);
            *slot = saved;
            return result;
        }
    }
    Kv_ssize_t tn = sn + nargs - p->placeholder_count, tk = sk + k;
    // The extra k slots are the scratch space for names in mergeKeywords, needed only with stored
    // keywords. With sn 2, nargs 3, no Placeholders, sk 2 and k 2, tn is 5, tk is 4 and size is
    // 11, one more than `small` holds.
    Kv_ssize_t size = tn + tk + (sk > 0 ? k : 0);
    KvObject *small[10];
    KvObject **stack = small;
    if (size > 10) {
        // Keeps the byte count passed to KvMem_Malloc from wrapping around.
        if (static_cast<size_t>(size) > static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(KvObject *)) {
            KvErr_NoMemory();
            return nullptr;
        }
        stack = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(size) * sizeof(KvObject *)));
        if (!stack) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    Ref names;
    KvObject *result = nullptr;
    if (sk == 0) {
        for (Kv_ssize_t i = 0; i < k; ++i) stack[tn + i] = args[nargs + i];
        // Takes a reference so that `names` owns its tuple in both branches; it stays null for a
        // call without keywords.
        names.reset(kwnames ? Kv_NewRef(kwnames) : nullptr);
    } else {
        Kv_ssize_t matched = 0;
        names.reset(mergeKeywords(kw.get(), args, nargs, kwnames, stack, tn, &matched));
        if (!names) goto done;
        // Slots no longer needed at the end: the k name slots and one for each overridden keyword.
        // Without them exactly tn + sk + t remain. Only a heap array is shrunk, and only when the
        // saving is worth a reallocation.
        Kv_ssize_t m = matched + k;
        if (stack != small && m > 6 && m > size / 10) {
            auto *smaller = static_cast<KvObject **>(
                KvMem_Realloc(stack, static_cast<size_t>(size - m) * sizeof(KvObject *)));
            // A failed KvMem_Realloc leaves the old block valid, and `stack` still points to it,
            // so the code at done frees it.
            if (!smaller) {
                KvErr_NoMemory();
                goto done;
            }
            stack = smaller;
        }
    }
    // The keyword part was written from index tn on, so the first tn slots are still free for the
    // positionals.
    fillPositionals(p, stored.get(), args, nargs, stack);
    result = KvObject_Vectorcall(func.get(), stack, tn, names.get());
done:
    if (stack != small) KvMem_Free(stack);
    return result;
}

// The tuple and dict form of partialVectorcall, used when func has no vectorcall. It applies the
// same Placeholder and override rules.
KvObject *partialCall(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    PartialObject *p = asPartial(self);
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (missingArguments(p, nargs)) return nullptr;
    Ref func = Ref::borrow(p->func), stored = Ref::borrow(p->args), kw = Ref::borrow(p->keywords);
    Ref callKw;
    if (KvDict_GET_SIZE(kw.get()) == 0) {
        // With no stored keywords the caller's dict is passed through uncopied; it may be null.
        callKw = Ref::borrow(kwargs);
    } else {
        callKw.reset(KvDict_Copy(kw.get()));
        if (!callKw || (kwargs && KvDict_Merge(callKw.get(), kwargs, 1) < 0)) return nullptr;
    }
    Ref callArgs;
    if (p->placeholder_count > 0) {
        Kv_ssize_t n = KvTuple_GET_SIZE(stored.get()) + nargs - p->placeholder_count;
        callArgs.reset(KvTuple_New(n));
        if (!callArgs) return nullptr;
        fillPositionals(p, stored.get(), KvTuple_ITEMS(args), nargs, KvTuple_ITEMS(callArgs.get()));
        // fillPositionals writes borrowed pointers, but a tuple owns its items, so each one gets
        // its reference here, before anything can release the tuple.
        for (Kv_ssize_t i = 0; i < n; ++i) Kv_INCREF(KvTuple_GET_ITEM(callArgs.get(), i));
    } else {
        callArgs.reset(KvSequence_Concat(stored.get(), args));
        if (!callArgs) return nullptr;
    }
    return KvObject_Call(func.get(), callArgs.get(), callKw.get());
}

KvObject *partialGet(KvObject *self, KvObject *obj, KvObject *type) noexcept {
    return bindToInstance(self, obj, type);
}

// Each argument is added to the text with a comma in front, so partial(f, 1, a=2) collects ", 1,
// a=2". The last format puts that right after func and needs no special case for a partial without
// arguments.
KvObject *partialRepr(KvObject *self) noexcept {
    // A positive result means this object's repr is already running, as when a partial contains
    // itself; the three dots end the recursion. After a zero result, exits go through done so that
    // Kv_ReprLeave matches this call.
    int entered = Kv_ReprEnter(self);
    if (entered < 0) return nullptr;
    if (entered > 0) return KvUnicode_FromString("...");
    PartialObject *p = asPartial(self);
    Ref func = Ref::borrow(p->func), stored = Ref::borrow(p->args), kw = Ref::borrow(p->keywords);
    Ref text{KvUnicode_FromString("")};
    Ref result;
    Ref module, qualname;
    if (!text) goto done;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(stored.get()); ++i) {
        text.reset(KvUnicode_FromFormat("%U, %R", text.get(), KvTuple_GET_ITEM(stored.get(), i)));
        if (!text) goto done;
    }
    {
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(kw.get(), &pos, &key, &value)) {
            // Formatting may run Python code that changes the dict, so key and value are held
            // until the text is made.
            Ref hold = Ref::borrow(value);
            Ref keyHold = Ref::borrow(key);
            text.reset(KvUnicode_FromFormat("%U, %S=%R", text.get(), keyHold.get(), hold.get()));
            if (!text) goto done;
        }
    }
    module.reset(_KvType_ComputeModuleName(KV_TYPE(self)));
    if (!module) goto done;
    qualname.reset(_KvType_QualNameGetter(KV_TYPE(self)));
    if (!qualname) goto done;
    result.reset(KvUnicode_FromFormat("%S.%S(%R%U)", module.get(), qualname.get(), func.get(), text.get()));
done:
    Kv_ReprLeave(self);
    return result.release();
}

// Pickles as the type, (func,) for the constructor, and a four-part state for __setstate__. The
// state overwrites whatever partialNew set up from func alone. A missing instance dict travels as
// None.
KvObject *partialReduce(KvObject *self, KvObject *) noexcept {
    PartialObject *p = asPartial(self);
    return Kv_BuildValue("O(O)(OOOO)", reinterpret_cast<KvObject *>(KV_TYPE(self)), p->func, p->func, p->args,
                         p->keywords, p->dict ? p->dict : Kv_None);
}

KvObject *partialSetState(KvObject *self, KvObject *state) noexcept {
    KvObject *func, *fnargs, *kw, *dict;
    // Short-circuiting matters: the later type checks read variables that are set only once the
    // tuple has been parsed.
    if (!KvTuple_Check(state) || !KvArg_ParseTuple(state, "OOOO", &func, &fnargs, &kw, &dict) ||
        !KV_TYPE(func)->tp_call || !KvTuple_Check(fnargs) || (kw != Kv_None && !KvDict_Check(kw)) ||
        (dict != Kv_None && !KvDict_Check(dict))) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "invalid partial state");
        return nullptr;
    }
    PartialObject *p = asPartial(self);
    Kv_ssize_t n = KvTuple_GET_SIZE(fnargs);
    if (n > 0 && KvTuple_GET_ITEM(fnargs, n - 1) == p->placeholder) {
        KvErr_SetString(KvExc_TypeError, "trailing Placeholders are not allowed");
        return nullptr;
    }
    Kv_ssize_t count = n > 0 ? countPlaceholders(KvTuple_ITEMS(fnargs), n - 1, p->placeholder) : 0;
    // Exact tuples and dicts are shared, and subclass instances are converted to plain ones.
    // Everything that can fail comes before the first change to the object, so an error leaves the
    // partial as it was.
    Ref newArgs{KvTuple_CheckExact(fnargs) ? Kv_NewRef(fnargs) : KvSequence_Tuple(fnargs)};
    if (!newArgs) return nullptr;
    Ref newKw{kw == Kv_None ? KvDict_New() : KvDict_CheckExact(kw) ? Kv_NewRef(kw) : KvDict_Copy(kw)};
    if (!newKw) return nullptr;
    // These take over the old references and release them at return. Releasing may run arbitrary
    // code, which then finds the new fields already in place.
    Ref oldFunc{p->func}, oldArgs{p->args}, oldKw{p->keywords}, oldDict{p->dict};
    p->func = Kv_NewRef(func);
    p->args = newArgs.release();
    p->keywords = newKw.release();
    p->placeholder_count = count;
    p->dict = dict == Kv_None ? nullptr : Kv_NewRef(dict);
    setVectorcall(p);
    Kv_RETURN_NONE;
}

// Visits the references an instance owns, including the one to its heap type. The borrowed
// placeholder is left out, since visiting it would upset the collector's reference counts.
int partialTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    PartialObject *p = asPartial(self);
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(p->func);
    Kv_VISIT(p->args);
    Kv_VISIT(p->keywords);
    Kv_VISIT(p->dict);
    return 0;
}

int partialClear(KvObject *self) noexcept {
    PartialObject *p = asPartial(self);
    Kv_CLEAR(p->func);
    Kv_CLEAR(p->args);
    Kv_CLEAR(p->keywords);
    Kv_CLEAR(p->dict);
    return 0;
}

// The order is needed: untrack first, so the collector never sees a half-cleared object; clear
// weak references before the fields; release the type last, because its tp_free is still used.
void partialDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    if (asPartial(self)->weakrefs) KvObject_ClearWeakRefs(self);
    partialClear(self);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry partialMethods[] = {
    {"__reduce__", KV_CFUNC(partialReduce), METH_ZEROARGS, nullptr},
    {"__setstate__", KV_CFUNC(partialSetState), METH_ONEARG, nullptr},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "partial is generic over the wrapped function's return type"},
    {nullptr, nullptr, 0, nullptr},
};

// The three offset entries are not ordinary attributes: type creation reads them to find the weak
// reference list, the instance dict and the vectorcall pointer in each object.
KvMemberEntry partialMembers[] = {
    {"func", Kv_T_OBJREF, offsetof(PartialObject, func), Kv_READONLY, "function object to use in future partial calls"},
    {"args", Kv_T_OBJREF, offsetof(PartialObject, args), Kv_READONLY, "tuple of arguments to future partial calls"},
    {"keywords", Kv_T_OBJREF, offsetof(PartialObject, keywords), Kv_READONLY,
     "dictionary of keyword arguments to future partial calls"},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(PartialObject, weakrefs), Kv_READONLY, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(PartialObject, dict), Kv_READONLY, nullptr},
    {"__vectorcalloffset__", Kv_T_KVSSIZET, offsetof(PartialObject, vectorcall), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry partialGetSets[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry partialSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(partialDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(partialRepr)},
    {Kv_tp_call, reinterpret_cast<void *>(partialCall)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(KvObject_GenericSetAttr)},
    {Kv_tp_doc, const_cast<char *>("partial(func, /, *args, **keywords)\n--\n\n"
                                   "Create a new function with partial application of the given arguments\n"
                                   "and keywords.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(partialTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(partialClear)},
    {Kv_tp_methods, partialMethods},
    {Kv_tp_members, partialMembers},
    {Kv_tp_getset, partialGetSets},
    {Kv_tp_descr_get, reinterpret_cast<void *>(partialGet)},
    {Kv_tp_new, reinterpret_cast<void *>(partialNew)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

// The vectorcall flag works together with the __vectorcalloffset__ member. Python code may
// subclass the type but cannot change its attributes.
KvType_Spec partialSpec = {"functools.partial", static_cast<int32_t>(sizeof(PartialObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_HAVE_VECTORCALL |
                               Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                           partialSlots};

// ---- Placeholder ----------------------------------------------------------------------------------

KvObject *placeholderNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    if (KvTuple_GET_SIZE(args) > 0 || (kwargs && KvDict_GET_SIZE(kwargs) > 0)) {
        KvErr_SetString(KvExc_TypeError, "PlaceholderType takes no arguments");
        return nullptr;
    }
    FunctoolsState *st = stateOfType(type);
    if (!st) return nullptr;
    // Later calls get the stored instance back, which the identity comparisons in the partial code
    // depend on.
    if (st->placeholder) return Kv_NewRef(st->placeholder);
    KvObject *made = type->tp_alloc(type, 0);
    if (made && !st->placeholder) st->placeholder = Kv_NewRef(made);
    return made;
}

KvObject *placeholderRepr(KvObject *) noexcept { return KvUnicode_FromString("Placeholder"); }
// A plain string from __reduce__ tells pickle to look the object up as a global by that name, so
// loading yields the existing singleton instead of a second instance.
KvObject *placeholderReduce(KvObject *, KvObject *) noexcept { return KvUnicode_FromString("Placeholder"); }

int placeholderTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    return 0;
}

// The type is read before self is freed, and the reference the instance held on it is dropped
// last.
void placeholderDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry placeholderMethods[] = {
    {"__reduce__", KV_CFUNC(placeholderReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry placeholderSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(placeholderDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(placeholderRepr)},
    {Kv_tp_doc, const_cast<char *>("The type of the Placeholder singleton.\n\n"
                                   "Used as a placeholder for partial arguments.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(placeholderTraverse)},
    {Kv_tp_methods, placeholderMethods},
    {Kv_tp_new, reinterpret_cast<void *>(placeholderNew)},
    {0, nullptr},
};

KvType_Spec placeholderSpec = {"functools._PlaceholderType", static_cast<int32_t>(sizeof(KvObject)), 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, placeholderSlots};

}  // namespace

// Access without an instance, as through the class, returns the object itself; otherwise a bound
// method passes obj as the first call-time argument. With m = partial(f, 1) in a class, obj.m(2)
// calls f(1, obj, 2).
KvObject *bindToInstance(KvObject *self, KvObject *obj, KvObject *) noexcept {
    if (!obj || obj == Kv_None) return Kv_NewRef(self);
    return KvMethod_New(self, obj);
}

// The type is created for this module, which is what lets stateOfType find the state again.
// Returns a new reference, or null on failure.
KvTypeObject *makePartialType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &partialSpec, nullptr));
}

KvTypeObject *makePlaceholderType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &placeholderSpec, nullptr));
}

}  // namespace kv::functools

// Kavrel/eval_entry.cpp: argument binding for calls of Kavrel functions, the frame push that
// wraps it, and the native entries that run functions and code objects.
// Ownership: the binding takes over every argument word it is given, on success and failure alike,
// so the callers never have to work out which words were already moved.

#include "internal/eval_entry.h"

#include <string.h>

#include "internal/ref.h"
#include "internal/tuple.h"

extern "C" KV_EXPORT KvObject *_Kv_CalculateSuggestions(KvObject *candidates, KvObject *name) KV_NOEXCEPT;

namespace kv {
namespace {

constexpr int kLocalArgs = 8;   // calls with at most this many arguments convert on the stack

KvCodeObj *codeOf(KvFunctionObj *f) { return reinterpret_cast<KvCodeObj *>(f->func_code); }

// Names and frame slots share one index: the name at i belongs to slots[i], with the co_argcount
// positional parameters first and the keyword-only ones after them. The reference is borrowed from
// the code object's tuple.
KvObject *paramName(KvCodeObj *co, Kv_ssize_t i) { return KvTuple_GET_ITEM(co->co_localsplusnames, i); }

/// The str items of a list joined with ", "; new reference or null.
KvObject *joinWithCommas(KvObject *list) {
    kv::Ref sep{KvUnicode_FromString(", ")};
    if (!sep) return nullptr;
    KvUnicodeWriter *w = KvUnicodeWriter_Create(0);
    if (!w) return nullptr;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list); i++) {
        // The test on i comes first, so no separator is written before item 0. A failed write must
        // discard the writer, because only the finishing call below turns it into a string.
        if ((i && KvUnicodeWriter_WriteStr(w, sep.get()) < 0) ||
            KvUnicodeWriter_WriteStr(w, KvList_GET_ITEM(list, i)) < 0) {
            KvUnicodeWriter_Discard(w);
            return nullptr;
        }
    }
    return KvUnicodeWriter_Finish(w);
}

// Two bit patterns, 0 and 1, count as holding no object. The binding relies on this to tell
// unfilled parameters from filled ones, so slots must hold one of them before binding starts.
bool isEmptySlot(KvTaggedRef r) { return r.bits == 0 || r.bits == 1; }

// Closes the half-open range [from, to) and skips empty words, so a range with from equal to to
// does nothing. Each word is overwritten before its reference is dropped, so the array never shows
// a reference that has already been given up.
void closeRange(KvTaggedRef *words, Kv_ssize_t from, Kv_ssize_t to) {
    for (Kv_ssize_t i = from; i < to; i++) {
        KvTaggedRef w = words[i];
        words[i] = kvRefNull;
        if (!isEmptySlot(w)) _KvRef_Close(w);
    }
}

/// Slot index of the parameter named `name` among co_localsplusnames[posonly .. total), -1 when
/// absent, -2 with the error of a failing comparison.
Kv_ssize_t findKeywordSlot(KvCodeObj *co, KvObject *name, Kv_ssize_t total) {
    // Identity is tried over all the names before any comparison, which settles the usual case of
    // shared name strings cheaply. The second pass catches equal strings that are distinct
    // objects. Both start after the positional-only parameters, so a keyword with such a name
    // comes back as absent.
    for (Kv_ssize_t j = co->co_posonlyargcount; j < total; j++)
        if (paramName(co, j) == name) return j;
    for (Kv_ssize_t j = co->co_posonlyargcount; j < total; j++) {
        int eq = KvObject_RichCompareBool(paramName(co, j), name, KvCmp_EQUAL);
        if (eq < 0) return -2;
        if (eq > 0) return j;
    }
    return -1;
}

// Raises the TypeError for a keyword that fits no parameter. The suggestion is optional: a failure
// while collecting candidates or computing it is cleared, so the caller still gets the TypeError
// and not a secondary error.
void unexpectedKeyword(KvThreadState *tstate, KvCodeObj *co, KvObject *qualname, KvObject *name, Kv_ssize_t total) {
    KvObject *suggestion = nullptr;
    kv::Ref candidates{KvList_New(0)};
    bool ok = candidates.get() != nullptr;
    // Positional-only names are left out, since suggesting one would point to a name that cannot
    // be passed by keyword.
    for (Kv_ssize_t j = co->co_posonlyargcount; ok && j < total; j++)
        ok = KvList_Append(candidates.get(), paramName(co, j)) == 0;
    if (!ok) {
        KvErr_Clear();
    } else {
        suggestion = _Kv_CalculateSuggestions(candidates.get(), name);
        if (!suggestion) KvErr_Clear();
    }
    if (suggestion && suggestion != Kv_None)
        KvErr_Format(KvExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", qualname,
                     name, suggestion);
    else
        KvErr_Format(KvExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, name);
    Kv_XDECREF(suggestion);
    (void)tstate;
}

/// The self-parameter hint of the too-many-positional error.
bool selfHint(KvFunctionObj *func, KvCodeObj *co, KvObject *first, Kv_ssize_t argcount) {
    // The hint needs exactly one argument too many. A method written as f(x) and called as
    // obj.f(1) receives 2 arguments for a co_argcount of 1, which fits; a call with 3 does not.
    if (!first || argcount != co->co_argcount + 1) return false;
    KvTypeObject *tp = KV_TYPE(first);
    if (KvType_HasFeature(tp, Kv_TPFLAGS_TYPE_SUBCLASS)) return false;
    if (co->co_argcount > 0) {
        const char *name = KvUnicode_AsUTF8(paramName(co, 0));
        if (!name) {
            KvErr_Clear();
            return false;
        }
        // A first parameter with one of these names shows that the definition already has its
        // receiver, so the surplus argument has another cause.
        if (strcmp(name, "self") == 0 || strcmp(name, "cls") == 0) return false;
    }
    // Last, the function must be what the first argument's type finds under the code's name. A
    // plain function that merely got one argument too many fails this test.
    return _KvType_Lookup(tp, co->co_name) == reinterpret_cast<KvObject *>(func);
}

// Runs the frame through the interpreter's own evaluation hook when one is set, otherwise through
// the default loop. Neither this helper nor its caller clears the frame afterwards.
KvObject *runFrame(KvThreadState *tstate, KvEvalFrame *frame) {
    using EvalFn = KvObject *(*)(KvThreadState *, KvEvalFrame *, int);
    if (tstate->interp->eval_frame) return reinterpret_cast<EvalFn>(tstate->interp->eval_frame)(tstate, frame, 0);
    return _KvEval_EvalFrameDefault(tstate, frame, 0);
}

}  // namespace
}  // namespace kv

extern "C" {

// Expects at least one name and may shorten the list it is given. When building the text fails, it
// returns with that failure's exception set in place of the TypeError.
void _KvEval_FormatMissingNames(KvThreadState *, const char *kind, KvObject *names, KvObject *qualname) KV_NOEXCEPT {
    Kv_ssize_t n = KvList_GET_SIZE(names);
    kv::Ref joined;
    if (n == 1) {
        joined = kv::Ref::borrow(KvList_GET_ITEM(names, 0));
    } else if (n == 2) {
        joined.reset(KvUnicode_FromFormat("%U and %U", KvList_GET_ITEM(names, 0), KvList_GET_ITEM(names, 1)));
    } else {
        // For three or more names the last two become the tail and are cut from the list. With
        // 'a', 'b' and 'c' the tail is ", 'b', and 'c'", the list shrinks to 'a', and the result
        // reads "'a', 'b', and 'c'". The count n was taken before the cut, so the message still
        // says 3.
        kv::Ref tail{KvUnicode_FromFormat(", %U, and %U", KvList_GET_ITEM(names, n - 2), KvList_GET_ITEM(names, n - 1))};
        if (!tail || KvList_SetSlice(names, n - 2, n, nullptr) < 0) return;
        kv::Ref head{kv::joinWithCommas(names)};
        if (!head) return;
        joined.reset(KvUnicode_Concat(head.get(), tail.get()));
    }
    if (!joined) return;
    KvErr_Format(KvExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname, n, kind,
                 n == 1 ? "" : "s", joined.get());
}

// The sign of defcount selects the group: 0 or more means positional parameters, a negative value
// means keyword-only ones. Callers must have stored the available keyword-only defaults already,
// so that a slot still empty is one that is really missing.
void _KvEval_ReportMissing(KvThreadState *tstate, KvCodeObj *co, Kv_ssize_t count, Kv_ssize_t defcount,
                           KvTaggedRef *slots, KvObject *qualname) KV_NOEXCEPT {
    Kv_ssize_t from, to;
    const char *kind;
    if (defcount >= 0) {
        from = 0;
        // Parameters covered by defaults sit at the end and are not examined. With 4 positional
        // parameters and 1 default, slots 0 to 2 are checked.
        to = co->co_argcount - defcount;
        kind = "positional";
    } else {
        from = co->co_argcount;
        to = co->co_argcount + co->co_kwonlyargcount;
        kind = "keyword-only";
    }
    kv::Ref names{KvList_New(0)};
    if (!names) return;
    for (Kv_ssize_t i = from; i < to && KvList_GET_SIZE(names.get()) < count; i++) {
        if (!kv::isEmptySlot(slots[i])) continue;
        // The repr supplies the quotes around each name in the message.
        kv::Ref r{KvObject_Repr(kv::paramName(co, i))};
        if (!r || KvList_Append(names.get(), r.get()) < 0) return;
    }
    _KvEval_FormatMissingNames(tstate, kind, names.get(), qualname);
}

void _KvEval_ReportTooManyPositional(KvThreadState *, KvCodeObj *co, Kv_ssize_t given, KvObject *defaults,
                                     KvTaggedRef *slots, KvObject *qualname, int hint) KV_NOEXCEPT {
    Kv_ssize_t P = co->co_argcount;
    Kv_ssize_t kwonlyGiven = 0;
    // The binding calls this before it fills in keyword-only defaults, so the count covers just
    // the values that the call itself passed.
    for (Kv_ssize_t i = P; i < P + co->co_kwonlyargcount; i++)
        if (!kv::isEmptySlot(slots[i])) kwonlyGiven++;
    kv::Ref sig;
    bool plural;
    if (defaults && KvTuple_Check(defaults) && KvTuple_GET_SIZE(defaults) > 0) {
        // With 3 positional parameters, 2 of them with defaults, this gives "from 1 to 3". The
        // range form takes the plural whatever its numbers are.
        sig.reset(KvUnicode_FromFormat("from %zd to %zd", P - KvTuple_GET_SIZE(defaults), P));
        plural = true;
    } else {
        sig.reset(KvUnicode_FromFormat("%zd", P));
        plural = P != 1;
    }
    if (!sig) return;
    kv::Ref extra;
    if (kwonlyGiven > 0)
        extra.reset(KvUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                         given == 1 ? "" : "s", kwonlyGiven, kwonlyGiven == 1 ? "" : "s"));
    else
        extra.reset(KvUnicode_FromString(""));
    if (!extra) return;
    // The extra text sits directly after the number. With 4 positional values and 1 keyword-only
    // value it reads "but 4 positional arguments (and 1 keyword-only argument) were given";
    // without keyword-only values it is just "but 4 were given".
    KvErr_Format(KvExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given%s", qualname, sig.get(),
                 plural ? "s" : "", given, extra.get(), given == 1 && kwonlyGiven == 0 ? "was" : "were",
                 hint ? ". Did you forget the 'self' parameter in the function definition?" : "");
}

// Returns 0 when no keyword names a positional-only parameter and 1 when an exception is set. That
// exception may be the TypeError or a failure met on the way, so the caller just stops on 1.
// Matches are listed in parameter order, not in call order.
int _KvEval_ReportPositionalAsKeyword(KvThreadState *, KvCodeObj *co, Kv_ssize_t n_kw, KvObject *kwnames,
                                      KvObject *qualname) KV_NOEXCEPT {
    kv::Ref found{KvList_New(0)};
    if (!found) return 1;
    for (Kv_ssize_t k = 0; k < co->co_posonlyargcount; k++) {
        KvObject *param = kv::paramName(co, k);
        for (Kv_ssize_t i = 0; i < n_kw; i++) {
            KvObject *kw = KvTuple_GET_ITEM(kwnames, i);
            int eq = kw == param ? 1 : KvObject_RichCompareBool(param, kw, KvCmp_EQUAL);
            if (eq < 0) return 1;
            if (eq > 0 && KvList_Append(found.get(), kw) < 0) return 1;
        }
    }
    if (KvList_GET_SIZE(found.get()) == 0) return 0;
    kv::Ref joined{kv::joinWithCommas(found.get())};
    if (!joined) return 1;
    KvErr_Format(KvExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 qualname, joined.get());
    return 1;
}

// The args array holds argcount positional values followed by one value per entry of kwnames.
// Words are moved into slots, and by the time defaults are considered every one has been moved or
// closed. Returns 0, or -1 with an exception; slots may then be partly filled, and clearing them
// is left to the owner of the frame.
int _KvEval_BindArguments(KvThreadState *tstate, KvFunctionObj *func, KvTaggedRef *slots, KvTaggedRef *args,
                          Kv_ssize_t argcount, KvObject *kwnames) KV_NOEXCEPT {
    KvCodeObj *co = kv::codeOf(func);
    const Kv_ssize_t P = co->co_argcount, K = co->co_kwonlyargcount, T = P + K;
    const Kv_ssize_t nKw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    const bool varargs = (co->co_flags & KV_CO_VARARGS) != 0;
    KvObject *qualname = func->func_qualname;
    KvObject *kwdict = nullptr;
    if (co->co_flags & KV_CO_VARKEYWORDS) {
        kwdict = KvDict_New();
        if (!kwdict) {
            kv::closeRange(args, 0, argcount + nKw);
            return -1;
        }
        // The *args tuple takes slot T and the **kwargs dict the one after it, or T itself without
        // *args. For f(a, b, *args, k, **kw), P is 2, K is 1 and T is 3, so the tuple goes to slot
        // 3 and the dict to slot 4. From here on the slot owns the dict and kwdict is just a
        // borrowed pointer.
        slots[varargs ? T + 1 : T] = _KvRef_FromNewRef(kwdict);
    }
    kv::Ref first;
    // Remembered for the self hint at the end, because args[0] is moved away or closed before the
    // error can be reported.
    if (argcount > P && !varargs) first = kv::Ref::borrow(kvRefObject(args[0]));

    Kv_ssize_t n = argcount < P ? argcount : P;
    for (Kv_ssize_t i = 0; i < n; i++) {
        // The reference moves and the source word is emptied, so a single owner remains.
        slots[i] = args[i];
        args[i] = kvRefNull;
    }
    if (varargs) {
        KvObject *extra;
        if (argcount == n) {
            extra = KvTuple_New(0);
        } else {
            // The tuple takes the references over only if it could be built. On success the words
            // must be emptied without closing them; on failure they still own their values and are
            // closed below with the keyword values.
            extra = _KvTuple_FromStackRefStealOnSuccess(args + n, argcount - n);
            if (extra)
                for (Kv_ssize_t i = n; i < argcount; i++) args[i] = kvRefNull;
        }
        if (!extra) {
            kv::closeRange(args, n, argcount + nKw);
            return -1;
        }
        slots[T] = _KvRef_FromNewRef(extra);
    } else {
        // Surplus positional values are dropped here, but the error waits until the keywords are
        // bound. The report can then count keyword-only values, and a keyword error takes
        // precedence. Without a surplus the range is empty.
        kv::closeRange(args, n, argcount);
    }

    for (Kv_ssize_t i = 0; i < nKw; i++) {
        KvObject *name = KvTuple_GET_ITEM(kwnames, i);
        KvTaggedRef *value = &args[argcount + i];
        // Closes the current keyword value and those after it; the earlier ones have already been
        // moved or closed. The exception must be set before this is called.
        auto fail = [&]() {
            kv::closeRange(args, argcount + i, argcount + nKw);
            return -1;
        };
        if (!KvUnicode_Check(name)) {
            KvErr_Format(KvExc_TypeError, "%U() keywords must be strings", qualname);
            return fail();
        }
        Kv_ssize_t j = kv::findKeywordSlot(co, name, T);
        if (j == -2) return fail();
        if (j >= 0) {
            // The slot may have been filled by a positional value or by an earlier keyword. A call
            // f(1, a=2) with a in slot 0 ends here.
            if (!kv::isEmptySlot(slots[j])) {
                KvErr_Format(KvExc_TypeError, "%U() got multiple values for argument '%S'", qualname, name);
                return fail();
            }
            slots[j] = *value;
            *value = kvRefNull;
            continue;
        }
        // A name that matches no keyword-capable parameter goes to **kwargs. This includes
        // positional-only names, which may therefore appear as extra keywords without an error.
        if (kwdict) {
            if (KvDict_SetItem(kwdict, name, kvRefObject(*value)) < 0) return fail();
            _KvRef_Close(*value);
            *value = kvRefNull;
            continue;
        }
        // Tried before the general message because it explains the mistake more exactly. When it
        // returns 0, no exception is set yet and the unexpected-keyword error follows.
        if (co->co_posonlyargcount > 0 && _KvEval_ReportPositionalAsKeyword(tstate, co, nKw, kwnames, qualname))
            return fail();
        kv::unexpectedKeyword(tstate, co, qualname, name, T);
        return fail();
    }

    if (argcount < P) {
        KvObject *defaults = func->func_defaults;
        Kv_ssize_t D = defaults ? KvTuple_GET_SIZE(defaults) : 0;
        // The first m positional parameters have no default. Keywords may have filled some of
        // them, so the slots are tested rather than counted from argcount.
        Kv_ssize_t m = P - D;
        Kv_ssize_t missing = 0;
        for (Kv_ssize_t i = argcount; i < m; i++)
            if (kv::isEmptySlot(slots[i])) missing++;
        if (missing) {
            _KvEval_ReportMissing(tstate, co, missing, D, slots, qualname);
            // Nothing in args needs closing on this return or the later ones: those words were all
            // moved or closed above.
            return -1;
        }
        // Starts at the first default that positional values did not already cover. With P of 4, D
        // of 2 and 3 positional values, m is 2 and i starts at 1, so only slot 3 is considered. A
        // slot filled by keyword keeps its value.
        for (Kv_ssize_t i = n > m ? n - m : 0; i < D; i++)
            if (kv::isEmptySlot(slots[m + i])) slots[m + i] = _KvRef_FromNewRef(Kv_NEWREF(KvTuple_GET_ITEM(defaults, i)));
    } else if (argcount > P && !varargs) {
        bool hint = kv::selfHint(func, co, first.get(), argcount);
        _KvEval_ReportTooManyPositional(tstate, co, argcount, func->func_defaults, slots, qualname, hint);
        return -1;
    }

    if (K > 0) {
        Kv_ssize_t missing = 0;
        for (Kv_ssize_t i = P; i < T; i++) {
            if (!kv::isEmptySlot(slots[i])) continue;
            if (func->func_kwdefaults && KvDict_Check(func->func_kwdefaults)) {
                KvObject *def = nullptr;
                int r = KvDict_GetItemRef(func->func_kwdefaults, kv::paramName(co, i), &def);
                if (r < 0) return -1;
                if (r > 0) {
                    // The lookup handed back a new reference, and the slot takes it over.
                    slots[i] = _KvRef_FromNewRef(def);
                    continue;
                }
            }
            // Counting goes on past the first gap so that one error can name all the missing
            // keyword-only parameters.
            missing++;
        }
        if (missing) {
            _KvEval_ReportMissing(tstate, co, missing, -1, slots, qualname);
            return -1;
        }
    }
    return 0;
}

// Consumes func, locals and the words in args on success and failure alike; the storage of args
// stays with the caller. Returns the bound frame, not yet run, or null with an exception.
KvEvalFrame *_KvEvalFramePushAndInit(KvThreadState *tstate, KvTaggedRef func, KvObject *locals, KvTaggedRef *args,
                                     Kv_ssize_t argcount, KvObject *kwnames, KvEvalFrame *previous) KV_NOEXCEPT {
    auto *fn = reinterpret_cast<KvFunctionObj *>(kvRefObject(func));
    KvCodeObj *co = kv::codeOf(fn);
    auto *frame =
        reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(tstate, static_cast<size_t>(co->co_framesize)));
    Kv_ssize_t nKw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    if (!frame) {
        // No frame exists yet to own these references, so each is released by hand. After the
        // setup call below, clearing the frame is enough.
        _KvRef_Close(func);
        Kv_XDECREF(locals);
        kv::closeRange(args, 0, argcount + nKw);
        KvErr_NoMemory();
        return nullptr;
    }
    _KvFrame_Setup(tstate, frame, func, locals, co, 0, previous);
    if (_KvEval_BindArguments(tstate, fn, kvFrameLocals(frame), args, argcount, kwnames) < 0) {
        // The frame is about to be given up, so the profiler's marker must not keep pointing at
        // it. It moves back to the current frame, and the sequence number changes along with it.
        if (tstate->last_profiled_frame == frame) {
            tstate->last_profiled_frame = tstate->current_frame;
            ++tstate->last_profiled_frame_seq;
        }
        _KvEval_ClearThreadFrame(tstate, frame);
        return nullptr;
    }
    return frame;
}

// Turns a tuple and an optional dict of arguments into the word array that the plain push expects.
// It consumes func, locals, callargs and kwargs on every path. A null or empty dict takes the
// shorter branch without names.
KvEvalFrame *_KvEvalFramePushAndInit_Ex(KvThreadState *tstate, KvTaggedRef func, KvObject *locals, Kv_ssize_t nargs,
                                        KvObject *callargs, KvObject *kwargs, KvEvalFrame *previous) KV_NOEXCEPT {
    KvObject *const *items = &KvTuple_GET_ITEM(callargs, 0);
    KvEvalFrame *frame = nullptr;
    if (kwargs && KvDict_Check(kwargs) && KvDict_GET_SIZE(kwargs) > 0) {
        KvObject *kwnames = nullptr;
        KvObject *const *stack = _KvStack_UnpackDict(tstate, items, nargs, kwargs, &kwnames);
        if (!stack) {
            // This return skips the shared releases at the end, so it drops all four references
            // itself.
            _KvRef_Close(func);
            Kv_XDECREF(locals);
            Kv_DECREF(callargs);
            Kv_DECREF(kwargs);
            return nullptr;
        }
        Kv_ssize_t nKw = KvTuple_GET_SIZE(kwnames);
        auto *words = static_cast<KvTaggedRef *>(KvMem_Malloc(static_cast<size_t>(nargs + nKw + 1) * sizeof(KvTaggedRef)));
        if (!words) {
            KvErr_NoMemory();
            // The keyword values have not been moved into words yet, so this variant must release
            // them together with the array.
            _KvStack_UnpackDict_Free(stack, nargs, kwnames);
            _KvRef_Close(func);
            Kv_XDECREF(locals);
        } else {
            for (Kv_ssize_t i = 0; i < nargs; i++) words[i] = _KvRef_FromObjNew(stack[i]);
            // Positional entries are borrowed and need a new reference, while the keyword values
            // are owned by the unpacked array and are moved. That is why the array is later freed
            // with the variant that does not drop references.
            for (Kv_ssize_t i = 0; i < nKw; i++) words[nargs + i] = _KvRef_FromNewRef(stack[nargs + i]);
            frame = _KvEvalFramePushAndInit(tstate, func, locals, words, nargs, kwnames, previous);
            KvMem_Free(words);
            _KvStack_UnpackDict_FreeNoDecRef(stack, kwnames);
        }
    } else {
        KvTaggedRef local[kv::kLocalArgs];
        KvTaggedRef *words = local;
        if (nargs > kv::kLocalArgs) {
            if (static_cast<size_t>(nargs) > SIZE_MAX / sizeof(KvTaggedRef))
                words = nullptr;
            else
                words = static_cast<KvTaggedRef *>(KvMem_Malloc(static_cast<size_t>(nargs) * sizeof(KvTaggedRef)));
        }
        if (!words) {
            KvErr_NoMemory();
            _KvRef_Close(func);
            Kv_XDECREF(locals);
        } else {
            for (Kv_ssize_t i = 0; i < nargs; i++) words[i] = _KvRef_FromObjNew(items[i]);
            frame = _KvEvalFramePushAndInit(tstate, func, locals, words, nargs, nullptr, previous);
            // The push has taken the references in the words, so just the storage is left to free.
            if (words != local) KvMem_Free(words);
        }
    }
    Kv_DECREF(callargs);
    Kv_XDECREF(kwargs);
    return frame;
}

// Borrows everything it is given and makes new references for the push, which consumes them. The
// values in args follow the same layout as the binding: argcount positional ones, then one per
// name in kwnames.
KvObject *_KvEval_RunFunctionVector(KvThreadState *tstate, KvObject *func, KvObject *locals, KvObject *const *args,
                                    size_t argcount, KvObject *kwnames) KV_NOEXCEPT {
    Kv_ssize_t nKw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    Kv_ssize_t total = static_cast<Kv_ssize_t>(argcount) + nKw;
    KvTaggedRef local[kv::kLocalArgs];
    KvTaggedRef *words = local;
    if (total > kv::kLocalArgs) {
        words = static_cast<size_t>(total) > SIZE_MAX / sizeof(KvTaggedRef)
                    ? nullptr
                    : static_cast<KvTaggedRef *>(KvMem_Malloc(static_cast<size_t>(total) * sizeof(KvTaggedRef)));
        if (!words) return KvErr_NoMemory();
    }
    // Taken only after the allocation has succeeded, so the early return above has nothing to
    // release.
    Kv_XINCREF(locals);
    for (Kv_ssize_t i = 0; i < total; i++) words[i] = _KvRef_FromObjNew(args[i]);
    KvEvalFrame *frame = _KvEvalFramePushAndInit(tstate, _KvRef_FromObjNew(func), locals, words,
                                                 static_cast<Kv_ssize_t>(argcount), kwnames, nullptr);
    if (words != local) KvMem_Free(words);
    if (!frame) return nullptr;
    return kv::runFrame(tstate, frame);
}

// Wraps the code object in a temporary function without defaults or closure and calls it with no
// arguments. Code that has required parameters therefore fails in the binding with a TypeError. A
// null locals means that globals serve as both namespaces.
KvObject *KvEval_EvalCode(KvObject *co, KvObject *globals, KvObject *locals) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    kv::Ref builtins{_KvDict_FindBuiltinsOfGlobals(globals)};
    if (!builtins) return nullptr;
    KvObject *name = reinterpret_cast<KvCodeObj *>(co)->co_name;
    KvFrameConstructor desc{globals, builtins.get(), name, name, co, nullptr, nullptr, nullptr};
    kv::Ref func{reinterpret_cast<KvObject *>(_KvFunction_NewFromParts(&desc))};
    builtins.reset();
    if (!func) return nullptr;
    return _KvEval_RunFunctionVector(tstate, func.get(), locals ? locals : globals, nullptr, 0, nullptr);
}

// Keywords arrive in kws as a flat run of name and value pairs, kwcount pairs long. They are split
// into a tuple of names and an array of values so that the call can go through the same path as a
// vector call.
KvObject *KvEval_EvalCodeEx(KvObject *co, KvObject *globals, KvObject *locals, KvObject *const *args, int argcount,
                            KvObject *const *kws, int kwcount, KvObject *const *defs, int defcount, KvObject *kwdefs,
                            KvObject *closure) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    // Native callers may hand over anything; a missing code object or namespace is their error,
    // not a reason to crash.
    if (co == nullptr || !KvCode_Check(co)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (globals == nullptr) {
        KvErr_SetString(KvExc_SystemError, "KvEval_EvalCodeEx: NULL globals");
        return nullptr;
    }
    kv::Ref defaults{KvTuple_New(defcount > 0 ? defcount : 0)};
    if (!defaults) return nullptr;
    for (int i = 0; i < defcount; i++) KvTuple_SET_ITEM(defaults.get(), i, Kv_NEWREF(defs[i]));
    kv::Ref builtins{_KvDict_FindBuiltinsOfGlobals(globals)};
    if (!builtins) return nullptr;
    kv::Ref kwnames;
    KvObject **merged = nullptr;
    KvObject *const *callArgs = args;
    if (kwcount > 0) {
        kwnames.reset(KvTuple_New(kwcount));
        if (!kwnames) return nullptr;
        merged = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(argcount + kwcount) * sizeof(KvObject *)));
        if (!merged) return KvErr_NoMemory();
        for (int i = 0; i < argcount; i++) merged[i] = args[i];
        for (int i = 0; i < kwcount; i++) {
            KvTuple_SET_ITEM(kwnames.get(), i, Kv_NEWREF(kws[2 * i]));
            // With argcount 2 and kwcount 1, merged holds args[0], args[1] and kws[1], while the
            // names tuple holds kws[0]. The array just borrows its entries, so freeing it later
            // drops no references.
            merged[argcount + i] = kws[2 * i + 1];
        }
        callArgs = merged;
    }
    KvObject *name = reinterpret_cast<KvCodeObj *>(co)->co_name;
    KvFrameConstructor desc{globals, builtins.get(), name, name, co, defaults.get(), kwdefs, closure};
    kv::Ref func{reinterpret_cast<KvObject *>(_KvFunction_NewFromParts(&desc))};
    KvObject *result = nullptr;
    if (func)
        result = _KvEval_RunFunctionVector(tstate, func.get(), locals ? locals : globals, callArgs,
                                           static_cast<size_t>(argcount), kwnames.get());
    KvMem_Free(merged);
    return result;
}

}  // extern "C"

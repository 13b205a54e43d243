// Objects/object.cpp: operations every object supports through its type's slots (text
// forms, comparison, hashing, truth, dir), the None and NotImplemented singletons, the
// constants table of the limited interface, the static type registry and the repr guard.

#include "internal/abstract.h"


#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "internal/typeslots.h"
#include "internal/bytes.h"
#include "internal/call.h"
#include "internal/errors.h"
#include "internal/eval_names.h"
#include "internal/frame.h"
#include "internal/ref.h"
#include "internal/typing.h"
#include "internal/state.h"
#include "internal/tracemalloc.h"
#include "internal/typeobject.h"
#include "internal/unicode.h"


namespace kv {

// Generic operations here find a slot in the object's type, call it and check the result, with
// fallbacks for empty slots. Repr, str, printing and comparison pass a stack guard before they
// recurse. The rest is shared data: the None and NotImplemented objects with their types, a table
// of constants, and an array of static types that _KvTypes_InitTypes readies front to back and
// _KvTypes_FiniTypes takes down back to front. Kv_ReprEnter and Kv_ReprLeave work as a pair over a
// per-thread list of the objects being printed.
KvObject *nullArgument() noexcept {
    if (!KvErr_Occurred())
        KvErr_SetString(KvExc_SystemError, "null argument to internal routine");
    return nullptr;
}

namespace {

/// An immortal interned str for a name that has no static string; borrowed, or null
/// with the error set. Made once per process.
KvObject *immortalName(KvObject *&cache, const char *text) noexcept { return _KvSlot_InternedName(&cache, text); }

// Filled on first use and shared by Kv_ReprEnter and Kv_ReprLeave, so both reach the same entry of
// the thread's dict.
KvObject *g_reprKey = nullptr;

// Tests a flag bit on the type, so str subclasses pass without a walk through their bases.
bool isText(KvObject *o) noexcept { return KvType_FastSubclass(KV_TYPE(o), Kv_TPFLAGS_UNICODE_SUBCLASS); }

}  // namespace
}  // namespace kv

// ---- text forms ---------------------------------------------------------------------

extern "C" KvObject *KvObject_Repr(KvObject *v) noexcept {
    if (KvErr_CheckSignals()) return nullptr;
    // A null pointer gives a readable text instead of an error, which lets debugging code print
    // whatever it holds.
    if (!v) return KvUnicode_FromString("<NULL>");
    KvTypeObject *tp = KV_TYPE(v);
    if (!tp->tp_repr) return KvUnicode_FromFormat("<%s object at %p>", tp->tp_name, (void *)v);
    // Nested containers come back through here once per level, so very deep nesting ends in an
    // exception instead of a stack overflow.
    if (kv::stackGuard(_KvThreadState_GET(), " while getting the repr of an object")) return nullptr;
    KvObject *res = tp->tp_repr(v);
    if (!res) return nullptr;
    // The slot may run user code that returns anything, while callers rely on getting a str; an
    // instance of a str subclass is accepted.
    if (!kv::isText(res)) {
        KvErr_Format(KvExc_TypeError, "%T.__repr__() must return a str, not %T", v, res);
        Kv_DECREF(res);
        return nullptr;
    }
    return res;
}

extern "C" KvObject *KvObject_Str(KvObject *v) noexcept {
    if (KvErr_CheckSignals()) return nullptr;
    if (!v) return KvUnicode_FromString("<NULL>");
    // Only an exact str is its own text. A subclass instance goes on to tp_str, which the subclass
    // may have overridden.
    if (KV_IS_TYPE(v, &KvUnicode_Type)) return Kv_NEWREF(v);
    KvTypeObject *tp = KV_TYPE(v);
    // KvObject_Repr has its own guard and result check, so neither is repeated for this fallback.
    if (!tp->tp_str) return KvObject_Repr(v);
    if (kv::stackGuard(_KvThreadState_GET(), " while getting the str of an object")) return nullptr;
    KvObject *res = tp->tp_str(v);
    if (!res) return nullptr;
    if (!kv::isText(res)) {
        KvErr_Format(KvExc_TypeError, "%T.__str__() must return a str, not %T", v, res);
        Kv_DECREF(res);
        return nullptr;
    }
    return res;
}

extern "C" KvObject *KvObject_ASCII(KvObject *v) noexcept {
    kv::Ref repr{KvObject_Repr(v)};
    if (!repr) return nullptr;
    // An ASCII repr is handed back as it is. Otherwise each character outside ASCII becomes an
    // escape: é turns into the four characters \xe9, and the bytes are then decoded back to a str.
    if (_KvUnicode_IS_ASCII(repr.get())) return repr.release();
    kv::Ref ascii{_KvUnicode_EncodeASCIIWithErrors(repr.get(), "backslashreplace")};
    if (!ascii) return nullptr;
    return KvUnicode_DecodeASCII(KvBytes_AS_STRING(ascii.get()), KV_SIZE(ascii.get()), nullptr);
}

extern "C" KvObject *_KvObject_CallBytesMethod(KvObject *v) noexcept {
    kv::Ref func{_KvObject_LookupSpecial(v, _Kv_STR(__bytes__))};
    // Null without an error set means the object has no __bytes__; null with one means the lookup
    // failed. KvObject_Bytes relies on this difference.
    if (!func) return nullptr;
    KvObject *result = kv::callNoArgs(func.get());
    if (result && !KvType_FastSubclass(KV_TYPE(result), Kv_TPFLAGS_BYTES_SUBCLASS)) {
        KvErr_Format(KvExc_TypeError, "%T.__bytes__() must return a bytes, not %T", v, result);
        Kv_CLEAR(result);
    }
    return result;
}

extern "C" KvObject *KvObject_Bytes(KvObject *v) noexcept {
    if (!v) {
        return _KvBytes_CopyFromData("<NULL>", 6);
    }
    if (KV_IS_TYPE(v, &KvBytes_Type)) return Kv_NEWREF(v);
    KvObject *result = _KvObject_CallBytesMethod(v);
    // Only a missing __bytes__ may reach the general conversion; going on with an error set would
    // hide the failure of the method.
    if (result || KvErr_Occurred()) return result;
    return KvBytes_FromObject(v);
}

extern "C" int KvObject_Print(KvObject *op, FILE *fp, int flags) noexcept {
    if (KvErr_CheckSignals()) return -1;
    if (kv::stackGuard(_KvThreadState_GET(), " printing an object")) return -1;
    // An error flag left from earlier output would be taken by the ferror test below for a failure
    // of this write.
    clearerr(fp);
    int ret = 0;
    if (!op) {
        fputs("<nil>", fp);
    } else if (op->ob_refcount == 0) {
        // With no references left the object may be partly torn down, so its repr is not run and
        // just the count and address are shown.
        fprintf(fp, "<refcnt %lld at %p>", (long long)KV_REFCNT(op), (void *)op);
    } else {
        kv::Ref s{(flags & KvPrint_AS_STR) ? KvObject_Str(op) : KvObject_Repr(op)};
        // Returning here keeps the exception raised by the repr; the block at the end would
        // replace it with one built from errno.
        if (!s) return -1;
        if (!kv::isText(s.get())) {
            KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
            return -1;
        }
        Kv_ssize_t len = 0;
        const char *t = KvUnicode_AsUTF8AndSize(s.get(), &len);
        if (!t) return -1;
        // Writing by length prints text with embedded null characters in full. A short write
        // counts as failure.
        if (fwrite(t, 1, static_cast<size_t>(len), fp) != static_cast<size_t>(len)) ret = -1;
    }
    if (ret == -1 || ferror(fp)) {
        // clearerr may change errno, and the exception is built from errno, so the value is saved
        // around the call.
        int err = errno;
        clearerr(fp);
        errno = err;
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    return 0;
}

// A heuristic on pointer values: it rejects those up to 255, null included, the top 256 values and
// three repeated-byte patterns. The address is tested before the type pointer is read through it.
// A result of 0 means only that neither pointer matched, not that the object is alive.
extern "C" int _KvObject_IsFreed(KvObject *op) noexcept {
    auto looksFreed = [](uintptr_t p) {
        return p <= 255 || p >= static_cast<uintptr_t>(-256) || p == 0xCDCDCDCDCDCDCDCDull ||
               p == 0xDDDDDDDDDDDDDDDDull || p == 0xFDFDFDFDFDFDFDFDull;
    };
    if (looksFreed(reinterpret_cast<uintptr_t>(op))) return 1;
    return looksFreed(reinterpret_cast<uintptr_t>(op->ob_type)) ? 1 : 0;
}

extern "C" void KvObject_Dump(KvObject *op) noexcept {
    if (_KvObject_IsFreed(op)) {
        fprintf(stderr, "<object at %p is freed>\n", (void *)op);
        fflush(stderr);
        return;
    }
    fprintf(stderr, "object address  : %p\n", (void *)op);
    fprintf(stderr, "object refcount : %lld\n", (long long)KV_REFCNT(op));
    // Output is flushed before each riskier step, so what is already known gets out even if a
    // damaged object crashes the process.
    fflush(stderr);
    KvTypeObject *type = KV_TYPE(op);
    fprintf(stderr, "object type     : %p\n", (void *)type);
    fprintf(stderr, "object type name: %s\n", type ? type->tp_name : "NULL");
    fprintf(stderr, "object repr     : ");
    fflush(stderr);
    // repr runs Kavrel code, which needs a thread state attached: a thread that let the lock
    // go (or never had one) takes the one bound to it, or one made for it.
    KvGILState_STATE gil = KvGILState_Ensure();
    // The caller's exception is set aside because repr must start without one. It is put back
    // before the thread state is released, and errors from printing are dropped.
    KvObject *exc = KvErr_GetRaisedException();
    (void)KvObject_Print(op, stderr, 0);
    KvErr_Clear();
    KvErr_SetRaisedException(exc);
    KvGILState_Release(gil);
    fprintf(stderr, "\n");
    fflush(stderr);
}

// Prints in order of rising risk: first the location and expression, which need no object, then
// the traceback and dump, and last the fatal error. The object is looked into only if
// _KvObject_IsFreed does not reject it.
extern "C" void _KvObject_AssertFailed(KvObject *obj, const char *expr, const char *msg, const char *file,
                                       int line, const char *function) noexcept {
    fprintf(stderr, "%s:%d: ", file, line);
    if (function) fprintf(stderr, "%s: ", function);
    fflush(stderr);
    if (expr)
        fprintf(stderr, "Assertion \"%s\" failed", expr);
    else
        fprintf(stderr, "Assertion failed");
    if (msg) fprintf(stderr, ": %s", msg);
    fprintf(stderr, "\n");
    fflush(stderr);
    if (_KvObject_IsFreed(obj)) {
        fprintf(stderr, "<object at %p is freed>\n", (void *)obj);
    } else {
        // Where the object was made often tells more than the object itself.
        _KvTraceMalloc_DumpTraceback(2, reinterpret_cast<const void *>(_KvTraceMalloc_ObjectBlock(obj)));
        KvObject_Dump(obj);
        fprintf(stderr, "\n");
    }
    fflush(stderr);
    _Kv_FatalErrorFunc("_KvObject_AssertFailed", "_KvObject_AssertFailed");
}

extern "C" void _Kv_BreakPoint(void) noexcept {}

// Builds a display name for messages: qualname f in module m gives "m.f()", while a function from
// builtins, or one whose module is missing or None, gives just "f()".
extern "C" KvObject *_KvObject_FunctionStr(KvObject *func) noexcept {
    KvObject *qualname = nullptr;
    int rc = KvObject_GetOptionalAttr(func, _Kv_STR(__qualname__), &qualname);
    if (rc < 0) return nullptr;
    // Zero means the attribute is absent and no error is set, so the object's ordinary text serves
    // instead.
    if (rc == 0) return KvObject_Str(func);
    kv::Ref q{qualname};
    KvObject *module = nullptr;
    rc = KvObject_GetOptionalAttr(func, _Kv_STR(__module__), &module);
    if (rc < 0) return nullptr;
    kv::Ref m{module};
    if (m && m.get() != Kv_None) {
        int eq = KvObject_RichCompareBool(m.get(), _Kv_STR(builtins), KvCmp_EQUAL);
        if (eq < 0) return nullptr;
        if (eq > 0) return KvUnicode_FromFormat("%S()", q.get());
        return KvUnicode_FromFormat("%S.%S()", m.get(), q.get());
    }
    return KvUnicode_FromFormat("%S()", q.get());
}

// ---- comparison ---------------------------------------------------------------------

extern "C" KvObject *_KvObject_RichCompareWithThread(KvThreadState *tstate, KvObject *v, KvObject *w,
                                                     int op) noexcept {
    (void)tstate;
    KvTypeObject *tv = KV_TYPE(v);
    KvTypeObject *tw = KV_TYPE(w);
    bool checkedReverse = false;
    KvRichCmpFn f;
    KvObject *res;
    // If the right operand's type is a proper subclass of the left's, it is asked first, so an
    // override in the subclass wins. Its slot receives the operands exchanged, which is why the
    // operator is swapped too: v < w is asked as w > v.
    if (tw != tv && (f = tw->tp_richcompare) != nullptr && KvType_IsSubtype(tw, tv)) {
        checkedReverse = true;
        res = f(w, v, kv::kSwappedOp[op]);
        // NotImplemented means "ask the next one", so its reference is dropped. A null result
        // differs from it and returns at once with its error.
        if (res != Kv_NotImplemented) return res;
        Kv_DECREF(res);
    }
    if ((f = tv->tp_richcompare) != nullptr) {
        res = f(v, w, op);
        if (res != Kv_NotImplemented) return res;
        Kv_DECREF(res);
    }
    // The flag keeps a subclass slot from being asked twice. Operands of the same type do get a
    // second call, with the order exchanged.
    if (!checkedReverse && (f = tw->tp_richcompare) != nullptr) {
        res = f(w, v, kv::kSwappedOp[op]);
        if (res != Kv_NotImplemented) return res;
        Kv_DECREF(res);
    }
    // Nobody gave an answer. Equality then falls back to identity and cannot fail, while an
    // ordering has no sensible default and raises.
    switch (op) {
    case KvCmp_EQUAL:
        return Kv_NEWREF(v == w ? Kv_True : Kv_False);
    case KvCmp_NOT_EQUAL:
        return Kv_NEWREF(v != w ? Kv_True : Kv_False);
    default:
        KvErr_Format(KvExc_TypeError, "'%s' not supported between instances of '%.100s' and '%.100s'",
                     kv::kOpSymbol[op], tv->tp_name, tw->tp_name);
        return nullptr;
    }
}

extern "C" KvObject *KvObject_RichCompare(KvObject *v, KvObject *w, int op) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!v || !w) {
        // A null operand often comes from a call that failed earlier; its error says more than a
        // new one, so it is kept.
        if (!KvErr_Occurred()) KvErr_BadInternalCall();
        return nullptr;
    }
    if (kv::stackGuard(tstate, " in comparison")) return nullptr;
    return _KvObject_RichCompareWithThread(tstate, v, w, op);
}

extern "C" int KvObject_RichCompareBool(KvObject *v, KvObject *w, int op) noexcept {
    // Identity settles equality without asking the type. An object whose own comparison says it
    // differs from itself therefore counts as equal here, though not through KvObject_RichCompare.
    if (v == w) {
        if (op == KvCmp_EQUAL) return 1;
        if (op == KvCmp_NOT_EQUAL) return 0;
    }
    KvObject *res = KvObject_RichCompare(v, w, op);
    if (!res) return -1;
    int ok;
    // A comparison may return any object. The two bools are recognised by address; others go
    // through KvObject_IsTrue, whose -1 for an error is passed on.
    if (res == Kv_True)
        ok = 1;
    else if (res == Kv_False)
        ok = 0;
    else
        ok = KvObject_IsTrue(res);
    Kv_DECREF(res);
    return ok;
}

// ---- hash, truth, small predicates --------------------------------------------------

extern "C" Kv_hash_t KvObject_HashNotImplemented(KvObject *v) noexcept {
    KvErr_Format(KvExc_TypeError, "unhashable type: '%.200s'", KV_TYPE(v)->tp_name);
    // -1 is the error value of hash functions, so a real hash must not use it.
    return -1;
}

extern "C" Kv_hash_t KvObject_Hash(KvObject *v) noexcept {
    KvTypeObject *tp = KV_TYPE(v);
    if (tp->tp_hash) return tp->tp_hash(v);
    // A static type that nobody readied yet has inherited nothing; readying may give it
    // object's hash.
    if (!(tp->tp_flags & Kv_TPFLAGS_READY)) {
        if (KvType_Ready(tp) < 0) return -1;
        if (tp->tp_hash) return tp->tp_hash(v);
    }
    return KvObject_HashNotImplemented(v);
}

extern "C" int KvObject_IsTrue(KvObject *v) noexcept {
    if (v == Kv_True) return 1;
    if (v == Kv_False || v == Kv_None) return 0;
    KvTypeObject *tp = KV_TYPE(v);
    Kv_ssize_t res;
    // The order decides when a type has several slots: nb_bool beats a length, and a mapping
    // length beats a sequence length. An object with none of them is true.
    if (tp->tp_as_num && tp->tp_as_num->nb_bool)
        res = tp->tp_as_num->nb_bool(v);
    else if (tp->tp_as_map && tp->tp_as_map->mp_length)
        res = tp->tp_as_map->mp_length(v);
    else if (tp->tp_as_seq && tp->tp_as_seq->sq_length)
        res = tp->tp_as_seq->sq_length(v);
    else
        return 1;
    // A length may not fit in an int: 4294967296 cast to 32 bits would be 0, meaning false.
    // Positive values become 1 first; 0 and the error value -1 pass through the cast.
    return res > 0 ? 1 : static_cast<int>(res);
}

extern "C" int KvObject_Not(KvObject *v) noexcept {
    int res = KvObject_IsTrue(v);
    // Without this test an error would become 0, because -1 == 0 is false, and the caller would
    // read it as an answer.
    if (res < 0) return res;
    return res == 0;
}

extern "C" int KvCallable_Check(KvObject *x) noexcept { return x != nullptr && KV_TYPE(x)->tp_call != nullptr; }

extern "C" KvObject *KvObject_SelfIter(KvObject *obj) noexcept { return Kv_NEWREF(obj); }

extern "C" KvObject *_KvObject_IterNextUnsupported(KvObject *self) noexcept {
    KvErr_Format(KvExc_TypeError, "'%.200s' object is not iterable", KV_TYPE(self)->tp_name);
    return nullptr;
}

extern "C" KvObject *_KvObject_CallWithoutArguments(KvObject *callable) noexcept {
    return kv::vectorcall(callable, nullptr, 0, nullptr);
}

// ---- dir() --------------------------------------------------------------------------

extern "C" KvObject *_KvObject_DirOfObject(KvObject *obj) noexcept {
    kv::Ref dirfunc{_KvObject_LookupSpecial(obj, _Kv_STR(__dir__))};
    if (!dirfunc) {
        // The lookup also gives null without an error, when the type has no such method; just that
        // case needs a TypeError of its own.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, "object does not provide __dir__");
        return nullptr;
    }
    kv::Ref result{kv::callNoArgs(dirfunc.get())};
    if (!result) return nullptr;
    // A new list is made so that __dir__ may return any iterable, and a list it still holds is not
    // reordered by the sort. Sorting fails if the names can't be compared.
    kv::Ref sorted{KvSequence_List(result.get())};
    if (!sorted) return nullptr;
    if (KvList_Sort(sorted.get()) < 0) return nullptr;
    return sorted.release();
}

extern "C" KvObject *_KvObject_DirOfLocals(void) noexcept {
    kv::Ref locals;
    KvThreadState *tstate = _KvThreadState_GET();
    // A running frame supplies its locals. Without one the main module's globals are tried, and
    // the snapshot is called only if that gave neither a dict nor an error, so a pending error is
    // not overwritten.
    if (_KvEval_CurrentCompleteFrame() != nullptr) {
        locals.reset(_KvEval_SnapshotFrameLocals(tstate));
    } else {
        KvObject *mainDict = _KvEval_MainGlobalsIfRunningMain();
        if (mainDict) {
            locals = kv::Ref::borrow(mainDict);
        } else if (!KvErr_Occurred()) {
            locals.reset(_KvEval_SnapshotFrameLocals(tstate));
        }
    }
    if (!locals) return nullptr;
    kv::Ref names;
    // Exact dict and frozendict are read directly. Other mappings, subclasses included, have their
    // own keys() called, so an override takes effect.
    if (KV_IS_TYPE(locals.get(), &KvDict_Type) || KV_IS_TYPE(locals.get(), &KvFrozenDict_Type)) {
        names.reset(KvDict_Keys(locals.get()));
    } else {
        kv::Ref keys{kv::callMethodNoArgs(locals.get(), _Kv_STR(keys))};
        if (keys) names.reset(KvSequence_List(keys.get()));
    }
    if (!names) return nullptr;
    if (!KvType_FastSubclass(KV_TYPE(names.get()), Kv_TPFLAGS_LIST_SUBCLASS)) {
        KvErr_Format(KvExc_TypeError, "dir(): expected keys() of locals to be a list, not '%.200s'",
                     KV_TYPE(names.get())->tp_name);
        return nullptr;
    }
    if (KvList_Sort(names.get()) < 0) return nullptr;
    return names.release();
}

extern "C" KvObject *KvObject_Dir(KvObject *obj) noexcept {
    // Null stands for dir() without an argument, which lists the current scope.
    return obj == nullptr ? _KvObject_DirOfLocals() : _KvObject_DirOfObject(obj);
}

// ---- None and NotImplemented ----------------------------------------------------------

extern "C" KvObject *_KvNone_Repr(KvObject *) noexcept { return Kv_NEWREF(_Kv_STR(None)); }

extern "C" KvObject *_KvNone_New(KvTypeObject *, KvObject *args, KvObject *kwargs) noexcept {
    // Both a null and an empty kwargs count as no keywords.
    if (KV_SIZE(args) != 0 || (kwargs && KvDict_Size(kwargs) != 0)) {
        KvErr_SetString(KvExc_TypeError, "NoneType takes no arguments");
        return nullptr;
    }
    // Calling the type gives the existing object, not a new one. No reference is added, which
    // relies on None being immortal.
    return Kv_None;
}

// Unbalanced releases could bring the count to zero. Making the object immortal again restores it,
// since static storage can't be freed.
extern "C" void _KvNone_Dealloc(KvObject *o) noexcept { _Kv_SetImmortal(o); }

extern "C" int _KvNone_Bool(KvObject *) noexcept { return 0; }

// A fixed number, not derived from the address, so it is the same in each run.
extern "C" Kv_hash_t _KvNone_Hash(KvObject *) noexcept { return 0xFCA86420; }

extern "C" KvObject *_KvNotImplemented_Repr(KvObject *) noexcept { return Kv_NEWREF(_Kv_STR(NotImplemented)); }

extern "C" KvObject *_KvNotImplemented_Reduce(KvObject *, KvObject *) noexcept {
    // A reduce that returns a string makes pickle store a global name, so loading yields this same
    // singleton.
    return Kv_NEWREF(_Kv_STR(NotImplemented));
}

extern "C" KvObject *_KvNotImplemented_New(KvTypeObject *, KvObject *args, KvObject *kwargs) noexcept {
    if (KV_SIZE(args) != 0 || (kwargs && KvDict_Size(kwargs) != 0)) {
        KvErr_SetString(KvExc_TypeError, "NotImplementedType takes no arguments");
        return nullptr;
    }
    return Kv_NotImplemented;
}

extern "C" void _KvNotImplemented_Dealloc(KvObject *o) noexcept { _Kv_SetImmortal(o); }

extern "C" int _KvNotImplemented_Bool(KvObject *) noexcept {
    // KvObject_IsTrue passes this error on, so testing the result of a direct comparison method
    // call raises instead of quietly counting as true.
    KvErr_SetString(KvExc_TypeError, "NotImplemented should not be used in a boolean context");
    return -1;
}

namespace kv {
namespace {

KvNumberSuite noneAsNumber = {.nb_bool = _KvNone_Bool};
KvNumberSuite notImplementedAsNumber = {.nb_bool = _KvNotImplemented_Bool};

KvMethodEntry notImplementedMethods[] = {
    {"__reduce__", KV_CFUNC(_KvNotImplemented_Reduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

// Slots left out here (comparison, attribute access, ...) come from the base object
// when the type is readied.
KV_EXPORT KvTypeObject _KvNone_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "NoneType",
    .tp_basicsize = 0,
    .tp_dealloc = _KvNone_Dealloc,
    .tp_repr = _KvNone_Repr,
    .tp_as_num = &kv::noneAsNumber,
    .tp_hash = _KvNone_Hash,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "NoneType()\n--\n\nThe type of the None singleton.",
    .tp_new = _KvNone_New,
};

KV_EXPORT KvTypeObject _KvNotImplemented_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "NotImplementedType",
    .tp_basicsize = 0,
    .tp_dealloc = _KvNotImplemented_Dealloc,
    .tp_repr = _KvNotImplemented_Repr,
    .tp_as_num = &kv::notImplementedAsNumber,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "NotImplementedType()\n--\n\nThe type of the NotImplemented singleton.",
    .tp_methods = kv::notImplementedMethods,
    .tp_new = _KvNotImplemented_New,
};

// These two static objects are the singletons; as each has one fixed address, code can test for
// them by comparing pointers.
KV_EXPORT KvObject _Kv_NoneStruct = KvObject_HEAD_INIT(&_KvNone_Type);
KV_EXPORT KvObject _Kv_NotImplementedStruct = KvObject_HEAD_INIT(&_KvNotImplemented_Type);

}  // extern "C"

// ---- constants ------------------------------------------------------------------------

namespace kv {
namespace {

// Slots 5..9 are the runtime's static 0, 1, "", b"" and (); they are filled once the
// objects exist (start-up, or the first request) and never change afterwards.
KvObject *constants[10] = {Kv_None, Kv_False, Kv_True, Kv_Ellipsis, Kv_NotImplemented,
                           nullptr, nullptr, nullptr, nullptr, nullptr};

// Gives a new reference, or null. The default branch sets no error, so both callers add one when
// none is pending.
KvObject *makeConstant(unsigned id) noexcept {
    switch (id) {
    case Kv_CONSTANT_INT_ZERO:
    case Kv_CONSTANT_INT_ONE:
        return KvLong_FromLong(id == Kv_CONSTANT_INT_ONE ? 1 : 0);
    case Kv_CONSTANT_TEXT_EMPTY:
        return Kv_NEWREF(_Kv_EMPTY_STR());
    case Kv_CONSTANT_BYTES_EMPTY:
        return _KvBytes_CopyFromData("", 0);
    case Kv_CONSTANT_TUPLE_EMPTY:
        return KvTuple_New(0);
    default:
        return nullptr;
    }
}

}  // namespace
}  // namespace kv

extern "C" int _Kv_InitConstants(void) noexcept {
    for (unsigned id = Kv_CONSTANT_INT_ZERO; id <= Kv_CONSTANT_TUPLE_EMPTY; id++) {
        // Filled slots are skipped, so a repeated call, or one after Kv_GetConstant has already
        // made some of them, creates just what is missing.
        if (kv::constants[id]) continue;
        KvObject *o = kv::makeConstant(id);
        if (!o) {
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "constant is not available yet");
            return -1;
        }
        // The objects are immortal; the table needs no reference of its own.
        kv::constants[id] = o;
        Kv_DECREF(o);
    }
    return 0;
}

extern "C" KvObject *Kv_GetConstant(unsigned int constant_id) noexcept {
    // Valid ids are 0 to 9, the ten slots of the table. The parameter is unsigned, so a negative
    // argument arrives as a huge number and is caught here too.
    if (constant_id >= 10) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvObject *o = kv::constants[constant_id];
    // A request before start-up has filled the slot makes the object now and keeps it for later
    // calls.
    if (!o) {
        o = kv::makeConstant(constant_id);
        if (!o) {
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "constant is not available yet");
            return nullptr;
        }
        kv::constants[constant_id] = o;
        Kv_DECREF(o);
    }
    return o;
}

extern "C" KvObject *Kv_GetConstantBorrowed(unsigned int constant_id) noexcept {
    // Immortal objects make owned and borrowed references interchangeable, so one function serves
    // both.
    return Kv_GetConstant(constant_id);
}

// ---- the static type registry ----------------------------------------------------------

namespace kv {
namespace {

// Each landed row names its type's symbol through a weak alias, so a type whose file is
// not in the library yet reads as null. Rows whose owner has not written the type at all
// are KV_STATIC_TYPE_PENDING: they stay null until the row is changed here.
#define KV_STATIC_TYPE(sym, name) static KvTypeObject wr_##sym __attribute__((weakref(#sym)));
// The list is included twice: here to declare the weak aliases, and below to fill the array. Rows
// without a symbol declare nothing now but become null entries there, so every row keeps its
// position.
#define KV_STATIC_TYPE_PENDING(name)
#define KV_STATIC_TYPE_EMPTY()
#include "internal/static_types.def"

// The order of rows matters, since teardown runs through them backwards.
KvTypeObject *const registry[] = {
#define KV_STATIC_TYPE(sym, name) &wr_##sym,
#define KV_STATIC_TYPE_PENDING(name) nullptr,
#define KV_STATIC_TYPE_EMPTY() nullptr,
#include "internal/static_types.def"
};
// _KvTypes_FiniTypes counts down from this constant, so a mismatch would skip rows or read past
// the array.
static_assert(sizeof registry / sizeof registry[0] == kStaticTypeRegistrySize);

/// A slot counts when its symbol resolved and the storage is a real type record (the
/// library keeps zeroed placeholders for a few types whose files are still missing).
bool usable(KvTypeObject *t) noexcept { return t != nullptr && t->tp_name != nullptr; }

}  // namespace

// Entries can be null or unnamed placeholders, so callers have to test each one as usable does.
KvTypeObject *const *staticTypeRegistry() noexcept { return registry; }

}  // namespace kv

namespace kv {
KvObject *objectReduce(KvInterpreterState *interp) noexcept { return interp->object_reduce; }
}  // namespace kv

extern "C" KvStatus _KvTypes_InitTypes(KvInterpreterState *interp) noexcept {
    // None compares like a plain object; the base object's comparison is only reachable
    // through its type record.
    if (!_KvNone_Type.tp_richcompare) _KvNone_Type.tp_richcompare = KvBaseObject_Type.tp_richcompare;
    // A failure returns at once and leaves the earlier types readied; _KvTypes_FiniTypes can deal
    // with such a half-finished state.
    for (KvTypeObject *type : kv::registry) {
        if (!kv::usable(type)) continue;
        if (_KvStaticType_ReadyForInterp(interp, type) < 0)
            return KvStatus{1, "_KvTypes_InitTypes", "Can't initialize builtin type", 0};
    }
    // This waits until the loop has readied the types. The pointer is borrowed from the base
    // object's dict, and an absent __reduce__ without an error is stored as null.
    KvObject *dict = _KvType_BorrowDict(&KvBaseObject_Type);
    KvObject *reduce = dict ? KvDict_GetItemWithError(dict, _Kv_STR(__reduce__)) : nullptr;
    if (!reduce && KvErr_Occurred())
        return KvStatus{1, "_KvTypes_InitTypes", "Can't get __reduce__ from base object", 0};
    interp->object_reduce = reduce;
    if (_KvTyping_InitTypes(interp) < 0) return KvStatus{1, "_KvTypes_InitTypes", "Can't initialize generic types", 0};
    return KvStatus{0, nullptr, nullptr, 0};
}

extern "C" void _KvTypes_FiniTypes(KvInterpreterState *interp) noexcept {
    kv::releaseSharedStatics(interp);
    _KvTyping_ClearInterpTypes(interp);
    // Being borrowed, the pointer is just forgotten, and this happens before the types are
    // finalized.
    interp->object_reduce = nullptr;
    Kv_CLEAR(interp->types.instance_dict_descr);
    Kv_CLEAR(interp->types.instance_weakref_descr);
    // The type records are shared by all interpreters, so only the main one asks for the final
    // teardown.
    bool final = interp == &_KvRuntime.main_interpreter;
    // Last first: a type's dict may hold objects whose types sit earlier in the registry.
    for (size_t i = kv::kStaticTypeRegistrySize; i-- > 0;) {
        // Testing i before the decrement takes an unsigned index down to 0 without wrapping: a
        // size of 3 visits 2, 1, 0.
        KvTypeObject *type = kv::registry[i];
        if (!kv::usable(type) || !(type->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN)) continue;
        // Only types this interpreter registered (a failed start-up may stop half way).
        if (type->tp_subclass_refs == nullptr) continue;
        KvStaticTypeRecord *rec = _KvStaticType_GetState(interp, type);
        // A record that is absent or belongs to another type means this interpreter has no state
        // for the type, so there is nothing to undo.
        if (rec == nullptr || rec->type != type) continue;
        _KvStaticType_FiniForInterp(interp, type, 1, final ? 1 : 0);
    }
}

// ---- the repr guard --------------------------------------------------------------------

extern "C" int Kv_ReprEnter(KvObject *obj) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    // The result is 0 to go on, 1 if obj is already being printed, -1 on error. Without a thread
    // state or its dict there is nowhere to keep the list, so printing goes on unguarded.
    if (!tstate) return 0;
    KvObject *dict = KvThreadState_GetDict();
    if (!dict) return 0;
    KvObject *key = kv::immortalName(kv::g_reprKey, "Kv_Repr");
    if (!key) return -1;
    KvObject *list = nullptr;
    int rc = KvDict_GetItemRef(dict, key, &list);
    if (rc < 0) return -1;
    kv::Ref owned{list};
    // The first use in a thread creates the list and stores it in the dict, which then keeps it
    // for later calls.
    if (rc == 0) {
        owned.reset(KvList_New(0));
        if (!owned) return -1;
        if (KvDict_SetItem(dict, key, owned.get()) < 0) return -1;
    }
    Kv_ssize_t n = KvList_Size(owned.get());
    // The search starts at the newest entry and compares addresses, since an equality test could
    // run user code and recurse.
    for (Kv_ssize_t i = n - 1; i >= 0; i--) {
        if (KvList_GetItem(owned.get(), i) == obj) return 1;
    }
    // Pushed only when not found, so an object is listed once however deep the nesting;
    // Kv_ReprLeave has to follow each 0 result.
    if (KvList_Append(owned.get(), obj) < 0) return -1;
    return 0;
}

extern "C" void Kv_ReprLeave(KvObject *obj) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) return;
    // A failed repr arrives here with its exception pending. It is taken off so that the lookups
    // below start without one.
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *dict = KvThreadState_GetDict();
    KvObject *key = dict ? kv::immortalName(kv::g_reprKey, "Kv_Repr") : nullptr;
    KvObject *list = nullptr;
    if (key && KvDict_GetItemRef(dict, key, &list) > 0 &&
        KvType_FastSubclass(KV_TYPE(list), Kv_TPFLAGS_LIST_SUBCLASS)) {
        Kv_ssize_t n = KvList_Size(list);
        for (Kv_ssize_t i = n - 1; i >= 0; i--) {
            // Removes one mark and stops. If a contains b, the list is [a, b] while b prints, and
            // leaving b gives [a], so a stays guarded.
            if (KvList_GetItem(list, i) == obj) {
                (void)KvList_SetSlice(list, i, i + 1, nullptr);
                break;
            }
        }
    }
    // The lookup gave an owned reference; it is null if the entry was not found.
    Kv_XDECREF(list);
    // Errors of the bookkeeping are dropped: the caller's exception, if any, wins.
    KvErr_Clear();
    KvErr_SetRaisedException(exc);
}

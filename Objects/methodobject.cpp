// Objects/methodobject.cpp: built-in function objects (builtin_function_or_method and
// builtin_method): a method entry bound to an optional self and module.
// Invariant: `vectorcall` always matches the entry's calling convention; it is null only
// for the argument-tuple conventions, which go through the call slot.

#include "methodobject.h"

#include "Kavrel.h"
#include "internal/descr.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/ref.h"
#include "internal/eval_services.h"
#include "internal/state.h"
#include "internal/typeobject.h"


namespace kv {

// Treats a missing text and an empty one alike: both come back as None. Otherwise the result is a
// new string holding what _KvType_DocWithoutSignature leaves of the doc.
KvObject *methodDoc(const char *name, const char *doc) noexcept {
    const char *text = _KvType_DocWithoutSignature(name, doc);
    if (text == nullptr || *text == '\0') Kv_RETURN_NONE;
    return KvUnicode_FromString(text);
}

KvObject *methodTextSignature(const char *name, const char *doc, int flags) noexcept {
    return _KvType_TextSignatureFromDoc(name, doc, flags);
}

namespace {

// Unchecked cast: callers must already know that op has the KvCFunctionObject layout, either
// because it came through one of the type's slots or because KvCFunction_Check passed.
KvCFunctionObject *asFunc(KvObject *op) { return reinterpret_cast<KvCFunctionObject *>(op); }

/// The first argument handed to the implementation: null for static methods.
KvObject *selfFor(KvCFunctionObject *f) {
    // m_self may still hold an object for a METH_STATIC entry. It is withheld from the
    // implementation here, while repr, comparison and hashing read m_self directly and do see it.
    return (f->m_ml->ml_flags & METH_STATIC) ? nullptr : f->m_self;
}

// Accepts null, so callers may pass m_self straight in. A function whose self is a module is
// presented as a plain function rather than as a bound method.
bool isModule(KvObject *op) { return op && KvModule_Check(op); }

/// Raises "%U takes no keyword arguments" when kwnames holds names; 0 when none.
int refuseKeywords(KvObject *func, KvObject *kwnames) {
    // An empty kwnames tuple counts as no keywords, so a caller need not turn it into null first.
    if (kwnames == nullptr || KvTuple_GET_SIZE(kwnames) == 0) return 0;
    // If the description cannot be built, the TypeError is skipped and the failure is still
    // reported through -1, so callers need no separate path for it.
    Ref desc{_KvObject_FunctionStr(func)};
    if (desc) KvErr_Format(KvExc_TypeError, "%U takes no keyword arguments", desc.get());
    return -1;
}

// The format must consume a string object and then a Kv_ssize_t, in that order, because desc and
// given are passed that way. The result is -1 in either case; the callers here ignore it and
// return null themselves.
int wrongCount(KvObject *func, const char *fmt, Kv_ssize_t given) {
    Ref desc{_KvObject_FunctionStr(func)};
    if (desc) KvErr_Format(KvExc_TypeError, fmt, desc.get(), given);
    return -1;
}

// Serves METH_VECTOR without METH_KWARGS. The implementation has no parameter for keyword names,
// so they have to be refused before the call or they would be lost silently.
KvObject *vectorcallVector(KvObject *func, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    KvThreadState *ts = _KvThreadState_GET();
    if (refuseKeywords(func, kwnames) < 0) return nullptr;
    // A negative result ends the call before the implementation runs, so nothing has to be undone.
    if (enterNativeCall(ts) < 0) return nullptr;
    KvCFunctionObject *f = asFunc(func);
    // ml_meth is stored under one generic function type whatever its real signature. Casting it
    // back is valid only because cfunctionVectorcallFor picked this wrapper from the same flags;
    // calling through a mismatched type would be undefined behaviour.
    auto impl = reinterpret_cast<KvCFunctionFast>(reinterpret_cast<void (*)(void)>(f->m_ml->ml_meth));
    return impl(selfFor(f), args, KvVectorcall_NARGS(nargsf));
}

// Keyword names go to the implementation unchecked, and their values follow the positional ones in
// args. For f(1, k=2), args holds 1 and 2, the count passed is 1 and kwnames is ('k',).
KvObject *vectorcallVectorKw(KvObject *func, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    KvThreadState *ts = _KvThreadState_GET();
    if (enterNativeCall(ts) < 0) return nullptr;
    KvCFunctionObject *f = asFunc(func);
    auto impl = reinterpret_cast<KvCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)(void)>(f->m_ml->ml_meth));
    return impl(selfFor(f), args, KvVectorcall_NARGS(nargsf), kwnames);
}

// Reached only for entries with METH_METHOD, which KvCMethod_New builds as the larger
// KvCMethodObject. That makes the cast and the read of mm_class valid.
KvObject *vectorcallMethod(KvObject *func, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    KvThreadState *ts = _KvThreadState_GET();
    if (enterNativeCall(ts) < 0) return nullptr;
    KvCMethodObject *m = reinterpret_cast<KvCMethodObject *>(func);
    auto impl = reinterpret_cast<KvCMethod>(reinterpret_cast<void (*)(void)>(m->func.m_ml->ml_meth));
    // The defining class travels as a separate argument because self may be an instance of a
    // subclass, from which that class could not be told.
    return impl(selfFor(&m->func), m->mm_class, args, KvVectorcall_NARGS(nargsf), kwnames);
}

KvObject *vectorcallNoArgs(KvObject *func, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    KvThreadState *ts = _KvThreadState_GET();
    // Keywords are refused before the count is looked at, so a call such as f(1, k=2) reports the
    // keyword and not the extra positional argument.
    if (refuseKeywords(func, kwnames) < 0) return nullptr;
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (nargs != 0) {
        wrongCount(func, "%U takes no arguments (%zd given)", nargs);
        return nullptr;
    }
    if (enterNativeCall(ts) < 0) return nullptr;
    KvCFunctionObject *f = asFunc(func);
    // The implementation still has the two-parameter signature; its second argument is null under
    // this convention.
    return f->m_ml->ml_meth(selfFor(f), nullptr);
}

KvObject *vectorcallOneArg(KvObject *func, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    KvThreadState *ts = _KvThreadState_GET();
    if (refuseKeywords(func, kwnames) < 0) return nullptr;
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    // This test is what makes reading args[0] below valid: with a count of 0 there may be no
    // element there.
    if (nargs != 1) {
        wrongCount(func, "%U takes exactly one argument (%zd given)", nargs);
        return nullptr;
    }
    if (enterNativeCall(ts) < 0) return nullptr;
    KvCFunctionObject *f = asFunc(func);
    // The single argument is passed bare and not wrapped in a tuple, borrowed from the caller's
    // array for the length of the call.
    return f->m_ml->ml_meth(selfFor(f), args[0]);
}

/// Call slot: the argument-tuple conventions; the others delegate to vectorcall.
KvObject *cfunctionCall(KvObject *func, KvObject *args, KvObject *kwargs) {
    KvCFunctionObject *f = asFunc(func);
    int flags = f->m_ml->ml_flags;
    // The other conventions have a vectorcall entry, so the tuple and dict are handed over for
    // conversion. For the tuple conventions that entry is null and the call must be made here.
    if (!(flags & METH_ARGTUPLE)) return KvVectorcall_Call(func, args, kwargs);
    KvObject *result;
    if (flags & METH_KWARGS) {
        auto impl = reinterpret_cast<KvCFunctionWithKeywords>(
            reinterpret_cast<void (*)(void)>(f->m_ml->ml_meth));
        // kwargs is passed as received and may be null, so a METH_KWARGS implementation has to
        // cope with having no dict.
        result = impl(selfFor(f), args, kwargs);
    } else {
        // An empty dict is accepted like a null one: f(**{}) is a valid call to a function without
        // keywords.
        if (kwargs != nullptr && KvDict_GET_SIZE(kwargs) != 0) {
            KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", f->m_ml->ml_name);
            return nullptr;
        }
        result = f->m_ml->ml_meth(selfFor(f), args);
    }
    KvThreadState *ts = _KvThreadState_GET();
    // Both tuple branches meet here so that the raw result is checked before it reaches the
    // caller. Delegated calls have returned above and do not pass this point.
    return _Kv_CheckFunctionResult(ts, func, result, nullptr);
}

void cfunctionDealloc(KvObject *op) {
    KvCFunctionObject *f = asFunc(op);
    // Must come before any field is cleared: a collection started by the releases below could
    // otherwise traverse a half-dismantled object.
    KvObject_GC_UnTrack(op);
    if (f->m_weakreflist != nullptr) {
        KvObject_ClearWeakRefs(op);
    }
    // self may own the entry: read what we need of it before releasing self.
    int flags = f->m_ml->ml_flags;
    // The flag, not the type, tells whether mm_class exists. KvCMethod_New keeps the two in step,
    // so a plain function is never read past its end.
    if (flags & METH_METHOD) {
        KvCMethodObject *m = reinterpret_cast<KvCMethodObject *>(op);
        Kv_CLEAR(m->mm_class);
    }
    Kv_CLEAR(f->m_self);
    Kv_CLEAR(f->m_module);
    KvFreeLists &fl = _KvInterpreterState_GET()->freelists;
    // The two kinds differ in size, so each must return to the list that KvCMethod_New takes it
    // from. The saved flags decide, because the entry may be gone once self is released.
    KvFreeList *list = (flags & METH_METHOD) ? &fl.cmethods : &fl.cfunctions;
    if (!freeListPush(list, op, KV_CFUNCTION_FREELIST_MAX)) KvObject_GC_Del(op);
}

int cfunctionTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    KvCFunctionObject *f = asFunc(op);
    // The collector must be shown the same references that cfunctionDealloc releases; one left out
    // here would keep cycles through it from being found.
    if (f->m_ml->ml_flags & METH_METHOD) Kv_VISIT(reinterpret_cast<KvCMethodObject *>(op)->mm_class);
    Kv_VISIT(f->m_self);
    Kv_VISIT(f->m_module);
    return 0;
}

KvObject *cfunctionRepr(KvObject *op) {
    KvCFunctionObject *f = asFunc(op);
    // A function with no self or with a module as self prints only its name, as in <built-in
    // function len>. Another self adds its type name and address, as in <built-in method append of
    // list object at 0x...>.
    if (f->m_self == nullptr || isModule(f->m_self))
        return KvUnicode_FromFormat("<built-in function %s>", f->m_ml->ml_name);
    return KvUnicode_FromFormat("<built-in method %s of %s object at %p>", f->m_ml->ml_name,
                                KV_TYPE(f->m_self)->tp_name, f->m_self);
}

// Equality means the same self by identity and the same implementation pointer. Two separately
// created objects for one method of one instance are therefore equal, while methods of two equal
// but distinct lists are not. Ordering comparisons and foreign types give NotImplemented.
KvObject *cfunctionRichcompare(KvObject *a, KvObject *b, int op) {
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || !KvCFunction_Check(a) || !KvCFunction_Check(b))
        Kv_RETURN_NOTIMPLEMENTED;
    KvCFunctionObject *x = asFunc(a);
    KvCFunctionObject *y = asFunc(b);
    bool eq = x->m_self == y->m_self &&
              reinterpret_cast<void *>(x->m_ml->ml_meth) == reinterpret_cast<void *>(y->m_ml->ml_meth);
    if (op == KvCmp_NOT_EQUAL) eq = !eq;
    return Kv_NEWREF(eq ? Kv_True : Kv_False);
}

Kv_hash_t pointerHash(const void *p) {
    uint64_t y = reinterpret_cast<uint64_t>(p);
    // This is a rotation, not a plain shift, so no bits are lost: 0x1230 becomes 0x123, and 0x1238
    // becomes 0x123 with the 8 moved to the top four bits.
    y = (y >> 4) | (y << 60);  // the low bits of an aligned address carry nothing
    Kv_hash_t h = static_cast<Kv_hash_t>(y);
    // A hash of -1 is reserved for reporting an error, so that value is moved to -2.
    return h == -1 ? -2 : h;
}

Kv_hash_t cfunctionHash(KvObject *op) {
    KvCFunctionObject *f = asFunc(op);
    // Combines exactly the two pointers that cfunctionRichcompare compares, so equal functions
    // hash alike. A null self contributes 0. The combined value can be -1 even when neither part
    // is, hence the second adjustment.
    Kv_hash_t h = pointerHash(f->m_self) ^ pointerHash(reinterpret_cast<void *>(f->m_ml->ml_meth));
    return h == -1 ? -2 : h;
}

KvObject *getDoc(KvObject *op, void *) {
    KvCFunctionObject *f = asFunc(op);
    return methodDoc(f->m_ml->ml_name, f->m_ml->ml_doc);
}

KvObject *getName(KvObject *op, void *) { return KvUnicode_FromString(asFunc(op)->m_ml->ml_name); }

KvObject *getQualname(KvObject *op, void *) {
    KvCFunctionObject *f = asFunc(op);
    if (f->m_self == nullptr || isModule(f->m_self)) return KvUnicode_FromString(f->m_ml->ml_name);
    // A method bound to a class is qualified by that class itself, one bound to an instance by the
    // instance's type. Thus dict.fromkeys gives "dict.fromkeys" and [].append gives "list.append".
    KvObject *type = KvType_Check(f->m_self) ? f->m_self : reinterpret_cast<KvObject *>(KV_TYPE(f->m_self));
    Ref qual{KvObject_GetAttrString(type, "__qualname__")};
    if (!qual) return nullptr;
    // __qualname__ is an ordinary attribute lookup and a metaclass may supply any object, so the
    // type is checked before formatting.
    if (!KvUnicode_Check(qual.get())) {
        KvErr_SetString(KvExc_TypeError, "<method>.__class__.__qualname__ is not a unicode object");
        return nullptr;
    }
    return KvUnicode_FromFormat("%S.%s", qual.get(), f->m_ml->ml_name);
}

KvObject *getSelf(KvObject *op, void *) {
    KvObject *self = KvCFunction_GetSelf(op);
    // GetSelf lends its reference, so a new one is taken for the caller. A static method shows
    // None here even if m_self is set.
    return Kv_NEWREF(self ? self : Kv_None);
}

KvObject *getTextSignature(KvObject *op, void *) {
    KvCFunctionObject *f = asFunc(op);
    return methodTextSignature(f->m_ml->ml_name, f->m_ml->ml_doc, f->m_ml->ml_flags);
}

// Follows the pickle protocol's two forms. A plain function reduces to its name, to be looked up
// as a global; a bound method reduces to a call, so [].append becomes getattr([], 'append').
KvObject *cfunctionReduce(KvObject *op, KvObject *) {
    KvCFunctionObject *f = asFunc(op);
    if (f->m_self == nullptr || isModule(f->m_self)) return KvUnicode_FromString(f->m_ml->ml_name);
    Ref name{KvUnicode_FromString("getattr")};
    if (!name) return nullptr;
    KvObject *getattrFn = _KvEval_GetBuiltin(name.get());
    if (getattrFn == nullptr) return nullptr;
    // N hands over the reference held in getattrFn, while O takes a new one to self, so only
    // getattrFn is given up here.
    return Kv_BuildValue("N(Os)", getattrFn, f->m_self, f->m_ml->ml_name);
}

KvMethodEntry cfunctionMethods[] = {
    {"__reduce__", KV_CFUNC(cfunctionReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry cfunctionMembers[] = {
    {"__module__", Kv_T_OBJREF_OR_NONE, offsetof(KvCFunctionObject, m_module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry cfunctionGetset[] = {
    {"__doc__", getDoc, nullptr, nullptr, nullptr},
    {"__name__", getName, nullptr, nullptr, nullptr},
    {"__qualname__", getQualname, nullptr, nullptr, nullptr},
    {"__self__", getSelf, nullptr, nullptr, nullptr},
    {"__text_signature__", getTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Readiness gives a type without documentation of its own a `__doc__` of None in its dict,
// which would hide the getter above from methods bound with their defining class: the
// subtype carries the getter itself.
KvGetSetEntry cmethodGetset[] = {
    {"__doc__", getDoc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// Takes a recycled object of the kind or allocates a new untracked one.
KvObject *takeOrAlloc(KvFreeList *list, KvTypeObject *type) {
    // A recycled object still has unset or stale fields apart from its count and type. The caller
    // must fill every one before tracking it.
    KvObject *op = _KvFreeList_Take(list);
    if (op == nullptr) return _KvObject_GC_New(type);
    op->ob_type = type;
    return op;
}

}  // namespace

// Maps the calling convention to its wrapper. Null has two meanings, told apart by ok: true for
// the tuple conventions, which go through cfunctionCall, and false, with SystemError set, for an
// unsupported combination.
KvVectorcallFn cfunctionVectorcallFor(const KvMethodEntry *ml, bool *ok) noexcept {
    *ok = true;
    // Flags outside the mask, which do not affect how arguments are passed, are dropped first so
    // that they cannot make a valid convention miss its case.
    switch (ml->ml_flags & METH_CONVENTION_MASK) {
    case METH_ARGTUPLE:
    case METH_ARGTUPLE | METH_KWARGS: return nullptr;
    case METH_ZEROARGS: return vectorcallNoArgs;
    case METH_ONEARG: return vectorcallOneArg;
    case METH_VECTOR: return vectorcallVector;
    case METH_VECTOR | METH_KWARGS: return vectorcallVectorKw;
    case METH_METHOD | METH_VECTOR | METH_KWARGS: return vectorcallMethod;
    default:
        KvErr_Format(KvExc_SystemError, "%s() method: bad call flags", ml->ml_name);
        *ok = false;
        return nullptr;
    }
}

}  // namespace kv

extern "C" {

// Returns null without setting an error when the list is empty; takeOrAlloc relies on that to fall
// back to a fresh allocation.
KvObject *_KvFreeList_Take(KvFreeList *fl) noexcept {
    KvObject *op = static_cast<KvObject *>(kv::freeListPop(fl));
    if (op != nullptr) _Kv_NewReference(op);  // count 1, reported to a reference tracer if one is set
    return op;
}

KvTypeObject KvCFunction_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "builtin_function_or_method",
    .tp_basicsize = sizeof(KvCFunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::cfunctionDealloc,
    .tp_vectorcall_off = offsetof(KvCFunctionObject, vectorcall),
    .tp_repr = kv::cfunctionRepr,
    .tp_hash = kv::cfunctionHash,
    .tp_call = kv::cfunctionCall,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_HAVE_VECTORCALL,
    .tp_traverse = kv::cfunctionTraverse,
    .tp_richcompare = kv::cfunctionRichcompare,
    .tp_weaklistoffset = offsetof(KvCFunctionObject, m_weakreflist),
    .tp_methods = kv::cfunctionMethods,
    .tp_members = kv::cfunctionMembers,
    .tp_getset = kv::cfunctionGetset,
};

KvTypeObject KvCMethod_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "builtin_method",
    .tp_basicsize = sizeof(KvCMethodObject),
    .tp_getset = kv::cmethodGetset,
    .tp_base = &KvCFunction_Type,
};

int KvCFunction_Check(KvObject *op) noexcept {
    // The two exact types are compared first, which spares the usual case the subtype walk.
    KvTypeObject *t = KV_TYPE(op);
    return t == &KvCFunction_Type || t == &KvCMethod_Type || KvType_IsSubtype(t, &KvCFunction_Type);
}

KvObject *KvCFunction_New(KvMethodEntry *ml, KvObject *self) noexcept {
    return KvCMethod_New(ml, self, nullptr, nullptr);
}

KvObject *KvCFunction_NewEx(KvMethodEntry *ml, KvObject *self, KvObject *module) noexcept {
    return KvCMethod_New(ml, self, module, nullptr);
}

// Takes its own references to self, module and cls but stores ml as a bare pointer, so the entry
// must live as long as the function does, either as static data or owned by self.
KvObject *KvCMethod_New(KvMethodEntry *ml, KvObject *self, KvObject *module, KvTypeObject *cls) noexcept {
    bool ok;
    // Chosen before anything is allocated, so bad flags fail with nothing to release.
    KvVectorcallFn vc = kv::cfunctionVectorcallFor(ml, &ok);
    if (!ok) return nullptr;
    KvFreeLists &fl = _KvInterpreterState_GET()->freelists;
    KvObject *op;
    if (ml->ml_flags & METH_METHOD) {
        // The class and the flag must come together. The flag alone would leave mm_class empty for
        // vectorcallMethod, and a class alone would have no field to live in.
        if (cls == nullptr) {
            KvErr_SetString(KvExc_SystemError,
                            "attempting to create KvCMethod with a METH_METHOD flag but no class");
            return nullptr;
        }
        op = kv::takeOrAlloc(&fl.cmethods, &KvCMethod_Type);
        if (op == nullptr) return nullptr;
        reinterpret_cast<KvCMethodObject *>(op)->mm_class =
            reinterpret_cast<KvTypeObject *>(Kv_NEWREF(cls));
    } else {
        if (cls != nullptr) {
            KvErr_SetString(KvExc_SystemError,
                            "attempting to create KvCFunction with class but no METH_METHOD flag");
            return nullptr;
        }
        op = kv::takeOrAlloc(&fl.cfunctions, &KvCFunction_Type);
        if (op == nullptr) return nullptr;
    }
    KvCFunctionObject *f = reinterpret_cast<KvCFunctionObject *>(op);
    f->m_weakreflist = nullptr;
    f->m_ml = ml;
    f->m_self = Kv_XNEWREF(self);
    f->m_module = Kv_XNEWREF(module);
    f->vectorcall = vc;
    // Tracking comes last because cfunctionTraverse reads m_ml, m_self and m_module, which hold no
    // valid values in a new or recycled object until the lines above have run.
    KvObject_GC_Track(op);
    return op;
}

KvCFunction KvCFunction_GetFunction(KvObject *op) noexcept {
    if (op == nullptr || !KvCFunction_Check(op)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return reinterpret_cast<KvCFunctionObject *>(op)->m_ml->ml_meth;
}

// Returns a borrowed reference. Null is ambiguous: for a static method or an unbound function it
// comes without an error, for a wrong argument with one, so callers that care must check the error
// state.
KvObject *KvCFunction_GetSelf(KvObject *op) noexcept {
    if (op == nullptr || !KvCFunction_Check(op)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvCFunctionObject *f = reinterpret_cast<KvCFunctionObject *>(op);
    return (f->m_ml->ml_flags & METH_STATIC) ? nullptr : f->m_self;
}

// Failure is -1 with an error set.
int KvCFunction_GetFlags(KvObject *op) noexcept {
    if (op == nullptr || !KvCFunction_Check(op)) {
        KvErr_BadInternalCall();
        return -1;
    }
    return reinterpret_cast<KvCFunctionObject *>(op)->m_ml->ml_flags;
}

}  // extern "C"

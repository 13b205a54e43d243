// Objects/mappingproxy.cpp: the read-only mapping proxy (a type's __dict__ and other
// read-only namespaces) and the method-wrapper (a slot function bound to one object).
// Invariant: a proxy never hands its mapping to foreign comparison code; both objects are
// immutable after creation.

#include "descrobject.h"

#include "Kavrel.h"
#include "internal/typing.h"
#include "internal/typeslots.h"
#include "internal/descr.h"
#include "internal/ref.h"
#include "internal/eval_services.h"
#include "internal/dict.h"


namespace kv {
namespace {

// Implements two immutable objects that forward their work elsewhere. The proxy holds a strong
// reference to a mapping and passes lookups, iteration, hashing, printing and its named methods to
// it, while its type tables offer no slot that stores or deletes an item. The wrapper holds a slot
// descriptor and an object, and a call hands both to _KvWrapper_RawCall. KvDictProxy_New and
// KvWrapper_New fill the fields before the collector starts tracking the object; the dealloc
// functions go the other way, untracking first and dropping references afterwards.
struct MappingProxy {
    KvObject ob_base;
    KvObject *mapping;
};

// Both references are owned, set in KvWrapper_New and dropped in wrapperDealloc. Equality and hash
// rest on these two pointers alone, so changing either after creation would break a dict that
// holds the wrapper as a key.
struct MethodWrapper {
    KvObject ob_base;
    KvWrapperDescrObject *descr;
    KvObject *self;
};

MappingProxy *asProxy(KvObject *op) { return reinterpret_cast<MappingProxy *>(op); }
MethodWrapper *asWrapper(KvObject *op) { return reinterpret_cast<MethodWrapper *>(op); }

// ---- mapping proxy ----

Kv_ssize_t proxyLength(KvObject *self) { return KvObject_Size(asProxy(self)->mapping); }

KvObject *proxySubscript(KvObject *self, KvObject *key) {
    return KvObject_GetItem(asProxy(self)->mapping, key);
}

// An exact dict is asked directly, another type through its own sq_contains, and a type without
// that slot is scanned item by item, so the cost then grows with the mapping's length.
int proxyContains(KvObject *self, KvObject *key) {
    KvObject *m = asProxy(self)->mapping;
    if (KvDict_CheckExact(m)) return KvDict_Contains(m, key);
    KvSequenceSuite *sq = KV_TYPE(m)->tp_as_seq;
    if (sq && sq->sq_contains) return sq->sq_contains(m, key);
    return static_cast<int>(_KvSequence_ScanForItem(m, key, KV_ITERSEARCH_CONTAINS));
}

KvObject *proxyIter(KvObject *self) { return KvObject_GetIter(asProxy(self)->mapping); }
Kv_hash_t proxyHash(KvObject *self) { return KvObject_Hash(asProxy(self)->mapping); }
KvObject *proxyStr(KvObject *self) { return KvObject_Str(asProxy(self)->mapping); }
KvObject *proxyRepr(KvObject *self) {
    return KvUnicode_FromFormat("mappingproxy(%R)", asProxy(self)->mapping);
}

// Ordering operators yield NotImplemented. Only self is unwrapped here: when other is a proxy too,
// its mapping is reached if the comparison is tried from the other side, which enters this
// function again with the roles swapped.
KvObject *proxyRichCompare(KvObject *self, KvObject *other, int op) {
    if (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    KvObject *m = asProxy(self)->mapping;
    KvTypeObject *ot = KV_TYPE(other);
    // These are exact type tests, so a dict subclass counts as foreign: its overridden __eq__
    // would receive the left operand as an argument.
    const bool trustedOther = ot == &KvDict_Type || ot == &KvFrozenDict_Type || ot == &KvDictProxy_Type;
    // The copy is shallow: keys and values are shared, but insertions made through the argument
    // stay out of the original. Each such comparison costs one pass over the dict.
    if (KvDict_CheckExact(m) && !trustedOther) {
        // Foreign comparison code could keep what it is given: give it a copy.
        Ref copy{KvDict_Copy(m)};
        if (!copy) return nullptr;
        return KvObject_RichCompare(copy.get(), other, op);
    }
    return KvObject_RichCompare(m, other, op);
}

// Either operand can be the proxy, because a binary slot is also tried for the right-hand side: in
// `{} | proxy` it is b that gets unwrapped. The result of KvNumber_Or is returned as it is, not
// wrapped in a new proxy.
KvObject *proxyOr(KvObject *a, KvObject *b) {
    if (KV_IS_TYPE(a, &KvDictProxy_Type) || KvType_IsSubtype(KV_TYPE(a), &KvDictProxy_Type)) a = asProxy(a)->mapping;
    if (KV_IS_TYPE(b, &KvDictProxy_Type) || KvType_IsSubtype(KV_TYPE(b), &KvDictProxy_Type)) b = asProxy(b)->mapping;
    return KvNumber_Or(a, b);
}

// Raises on each call, so `|=` cannot fall through to proxyOr and rebind its target to a merged
// mapping.
KvObject *proxyInplaceOr(KvObject *self, KvObject *) {
    KvErr_Format(KvExc_TypeError, "'|=' is not supported by %s; use '|' instead", KV_TYPE(self)->tp_name);
    return nullptr;
}

// Looks the method up by name on the mapping and calls it with the mapping as its only argument,
// so a subclass's override is honoured. The array only borrows the proxy's reference.
KvObject *callMappingMethod(KvObject *self, const char *name) {
    Ref nameObj{KvUnicode_InternFromString(name)};
    if (!nameObj) return nullptr;
    KvObject *args[1] = {asProxy(self)->mapping};
    return KvObject_VectorcallMethod(nameObj.get(), args, 1, nullptr);
}

// The default starts as None and is forwarded even when omitted, so get(k) reaches the mapping as
// get(k, None) and its get must accept two arguments.
KvObject *proxyGet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    KvObject *key = nullptr, *dflt = Kv_None;
    if (!_KvArg_UnpackPositionalArray(args, nargs, "get", 1, 2, &key, &dflt)) return nullptr;
    Ref nameObj{KvUnicode_InternFromString("get")};
    if (!nameObj) return nullptr;
    KvObject *callArgs[3] = {asProxy(self)->mapping, key, dflt};
    return KvObject_VectorcallMethod(nameObj.get(), callArgs, 3, nullptr);
}

KvObject *proxyKeys(KvObject *self, KvObject *) { return callMappingMethod(self, "keys"); }
KvObject *proxyValues(KvObject *self, KvObject *) { return callMappingMethod(self, "values"); }
KvObject *proxyItems(KvObject *self, KvObject *) { return callMappingMethod(self, "items"); }
KvObject *proxyCopy(KvObject *self, KvObject *) { return callMappingMethod(self, "copy"); }
KvObject *proxyReversed(KvObject *self, KvObject *) { return callMappingMethod(self, "__reversed__"); }

// The type argument is not consulted: the result has exactly KvDictProxy_Type. KvDictProxy_New
// validates the mapping, so script and C callers meet the same check.
KvObject *proxyNew(KvTypeObject *type, KvObject *args, KvObject *kwds) {
    static const char *const kwlist[] = {"mapping", nullptr};
    KvObject *mapping = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O:mappingproxy", kwlist, &mapping)) return nullptr;
    return KvDictProxy_New(mapping);
}

void proxyDealloc(KvObject *self) {
    // Untracking comes first so that a collection started while the reference is dropped cannot
    // traverse a half-destroyed proxy.
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(asProxy(self)->mapping);
    KvObject_GC_Del(self);
}

int proxyTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(asProxy(self)->mapping);
    return 0;
}

KvMappingSuite proxyAsMapping = {proxyLength, proxySubscript, nullptr};

KvSequenceSuite proxyAsSequence = {
    .sq_contains = proxyContains,
};

KvNumberSuite proxyAsNumber = {
    .nb_or = proxyOr,
    .nb_inplace_or = proxyInplaceOr,
};

KvMethodEntry proxyMethods[] = {
    {"get", KV_CFUNC(proxyGet), METH_VECTOR,
     "get($self, key, default=None, /)\n--\n\nThe mapping's get(key, default)."},
    {"keys", KV_CFUNC(proxyKeys), METH_ZEROARGS, "The mapping's keys()."},
    {"values", KV_CFUNC(proxyValues), METH_ZEROARGS, "The mapping's values()."},
    {"items", KV_CFUNC(proxyItems), METH_ZEROARGS, "The mapping's items()."},
    {"copy", KV_CFUNC(proxyCopy), METH_ZEROARGS, "The mapping's copy()."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Return a generic alias of the class."},
    {"__reversed__", KV_CFUNC(proxyReversed), METH_ZEROARGS,
     "The mapping's __reversed__()."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- method-wrapper ----

KvObject *wrapperCall(KvObject *self, KvObject *args, KvObject *kwds) {
    MethodWrapper *w = asWrapper(self);
    return _KvWrapper_RawCall(w->descr, w->self, args, kwds);
}

// Compares by pointer identity, so the bound object's own __eq__ is not run. For != on an
// identical pair, eq is true and the operator test is false, which gives False.
KvObject *wrapperRichCompare(KvObject *a, KvObject *b, int op) {
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || !KV_IS_TYPE(a, &_KvMethodWrapper_Type) ||
        !KV_IS_TYPE(b, &_KvMethodWrapper_Type))
        Kv_RETURN_NOTIMPLEMENTED;
    MethodWrapper *wa = asWrapper(a), *wb = asWrapper(b);
    bool eq = wa->descr == wb->descr && wa->self == wb->self;
    return KvBool_FromLong((op == KvCmp_EQUAL) == eq);
}

Kv_hash_t wrapperHash(KvObject *self) {
    MethodWrapper *w = asWrapper(self);
    Kv_hash_t h = Kv_HashPointer(w->self) ^ Kv_HashPointer(w->descr);
    // A hash of -1 is reserved for signalling an error, so that value is moved to -2. Equal
    // wrappers hash alike because both functions use the same two pointers.
    return h == -1 ? -2 : h;
}

KvObject *wrapperRepr(KvObject *self) {
    MethodWrapper *w = asWrapper(self);
    return KvUnicode_FromFormat("<method-wrapper '%s' of %s object at %p>", w->descr->d_base->name,
                                KV_TYPE(w->self)->tp_name, static_cast<void *>(w->self));
}

// Describes the wrapper as the call getattr(object, name), so unpickling binds the slot again by
// name.
KvObject *wrapperReduce(KvObject *self, KvObject *) {
    MethodWrapper *w = asWrapper(self);
    Ref name{KvUnicode_InternFromString("getattr")};
    if (!name) return nullptr;
    KvObject *getattrFn = _KvEval_GetBuiltin(name.get());
    if (!getattrFn) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "builtins are not available");
        return nullptr;
    }
    // N gives away the reference held in getattrFn, so it is not released here; the O entries take
    // references of their own.
    return Kv_BuildValue("N(OO)", getattrFn, w->self, w->descr->d_common.d_name);
}

KvObject *wrapperObjclass(KvObject *self, void *) {
    return Kv_NEWREF(asWrapper(self)->descr->d_common.d_type);
}

KvObject *wrapperName(KvObject *self, void *) {
    return KvUnicode_FromString(asWrapper(self)->descr->d_base->name);
}

KvObject *wrapperQualname(KvObject *self, void *) {
    return KvObject_GetAttrString(reinterpret_cast<KvObject *>(asWrapper(self)->descr), "__qualname__");
}

KvObject *wrapperDoc(KvObject *self, void *) {
    const KvSlotDef *def = asWrapper(self)->descr->d_base;
    return methodDoc(def->name, def->doc);
}

KvObject *wrapperTextSignature(KvObject *self, void *) {
    const KvSlotDef *def = asWrapper(self)->descr->d_base;
    return methodTextSignature(def->name, def->doc, 0);
}

void wrapperDealloc(KvObject *self) {
    MethodWrapper *w = asWrapper(self);
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(w->descr);
    Kv_CLEAR(w->self);
    KvObject_GC_Del(self);
}

int wrapperTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(asWrapper(self)->descr);
    Kv_VISIT(asWrapper(self)->self);
    return 0;
}

KvMemberEntry wrapperMembers[] = {
    {"__self__", Kv_T_OBJREF, offsetof(MethodWrapper, self), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry wrapperGetset[] = {
    {"__objclass__", wrapperObjclass, nullptr, nullptr, nullptr},
    {"__name__", wrapperName, nullptr, nullptr, nullptr},
    {"__qualname__", wrapperQualname, nullptr, nullptr, nullptr},
    {"__doc__", wrapperDoc, nullptr, nullptr, nullptr},
    {"__text_signature__", wrapperTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry wrapperMethods[] = {
    {"__reduce__", KV_CFUNC(wrapperReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject KvDictProxy_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "mappingproxy",
    .tp_basicsize = sizeof(kv::MappingProxy),
    .tp_itemsize = 0,
    .tp_dealloc = kv::proxyDealloc,
    .tp_repr = kv::proxyRepr,
    .tp_as_num = &kv::proxyAsNumber,
    .tp_as_seq = &kv::proxyAsSequence,
    .tp_as_map = &kv::proxyAsMapping,
    .tp_hash = kv::proxyHash,
    .tp_str = kv::proxyStr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_MAPPING,
    .tp_doc = "mappingproxy(mapping)\n--\n\nRead-only proxy of a mapping.",
    .tp_traverse = kv::proxyTraverse,
    .tp_richcompare = kv::proxyRichCompare,
    .tp_iter = kv::proxyIter,
    .tp_methods = kv::proxyMethods,
    .tp_new = kv::proxyNew,
};

KvTypeObject _KvMethodWrapper_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "method-wrapper",
    .tp_basicsize = sizeof(kv::MethodWrapper),
    .tp_itemsize = 0,
    .tp_dealloc = kv::wrapperDealloc,
    .tp_repr = kv::wrapperRepr,
    .tp_hash = kv::wrapperHash,
    .tp_call = kv::wrapperCall,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::wrapperTraverse,
    .tp_richcompare = kv::wrapperRichCompare,
    .tp_methods = kv::wrapperMethods,
    .tp_members = kv::wrapperMembers,
    .tp_getset = kv::wrapperGetset,
};

KvObject *KvDictProxy_New(KvObject *mapping) noexcept {
    KvTypeObject *t = KV_TYPE(mapping);
    // Lists and tuples also answer subscripts and would pass KvMapping_Check, so they and their
    // subclasses are turned away by type flag.
    if (!KvMapping_Check(mapping) ||
        (t->tp_flags & (Kv_TPFLAGS_LIST_SUBCLASS | Kv_TPFLAGS_TUPLE_SUBCLASS))) {
        KvErr_Format(KvExc_TypeError, "mappingproxy() argument must be a mapping, not %s", t->tp_name);
        return nullptr;
    }
    kv::MappingProxy *p = KvObject_GC_New(kv::MappingProxy, &KvDictProxy_Type);
    if (!p) return nullptr;
    // The field is set before tracking, since proxyTraverse may run as soon as the collector knows
    // the object.
    p->mapping = Kv_NEWREF(mapping);
    KvObject_GC_Track(reinterpret_cast<KvObject *>(p));
    return reinterpret_cast<KvObject *>(p);
}

// descr is cast without a check and must be a wrapper descriptor, because wrapperCall and
// wrapperRepr rely on its layout. The caller keeps its own references to both arguments.
KvObject *KvWrapper_New(KvObject *descr, KvObject *self) noexcept {
    kv::MethodWrapper *w = KvObject_GC_New(kv::MethodWrapper, &_KvMethodWrapper_Type);
    if (!w) return nullptr;
    w->descr = reinterpret_cast<KvWrapperDescrObject *>(Kv_NEWREF(descr));
    w->self = Kv_NEWREF(self);
    KvObject_GC_Track(reinterpret_cast<KvObject *>(w));
    return reinterpret_cast<KvObject *>(w);
}

}  // extern "C"

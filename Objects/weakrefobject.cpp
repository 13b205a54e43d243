// Objects/weakrefobject.cpp: weak references and the two proxy types, the referent's
// list of live references, and clearing at the referent's death.
// List order: the callback-less basic reference first, then the basic proxy, then the
// others, most recent first. Creation reuses the two canonical ones.

#include "Kavrel.h"
#include "internal/typing.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Proxies and references share the KvWeakReference layout, so this unchecked cast serves both. The
// caller must have established that the object is one of them.
inline KvWeakReference *asRef(KvObject *op) noexcept { return reinterpret_cast<KvWeakReference *>(op); }
inline KvObject *obj(KvWeakReference *r) noexcept { return reinterpret_cast<KvObject *>(r); }

bool isProxy(KvObject *op) noexcept {
    return KV_IS_TYPE(op, &_KvWeakref_ProxyType) || KV_IS_TYPE(op, &_KvWeakref_CallableProxyType);
}
bool isRefOrProxy(KvObject *op) noexcept { return _KvWeakref_IsRef(op) || isProxy(op); }

// The referent, or null when dead (cleared, or its count already at zero).
KvObject *liveReferent(KvWeakReference *r) noexcept {
    // The referent is not owned, so its count can reach zero while the pointer is still set,
    // namely between the last release and the clearing of the list. Handing it out then would
    // revive a dying object. The result is borrowed.
    KvObject *o = r->ref_object;
    if (o == Kv_None || KV_REFCNT(o) == 0) return nullptr;
    return o;
}

// The head pointer is stored with the referent itself, so this is valid only for a type whose
// tp_weaklistoffset is not zero.
KvWeakReference **listHead(KvObject *object) noexcept {
    return reinterpret_cast<KvWeakReference **>(KvObject_GET_WEAKREFS_LISTPTR(object));
}

// Exact types only. A subclass instance may carry state of its own, so it must not be shared or
// skipped as a basic reference.
bool isCanonicalType(KvTypeObject *t) noexcept {
    return t == &_KvWeakref_RefType || t == &_KvWeakref_ProxyType || t == &_KvWeakref_CallableProxyType;
}

// The basic reference and basic proxy present at the head of the list.
void findCanonical(KvWeakReference *head, KvWeakReference **basicRef, KvWeakReference **basicProxy) noexcept {
    *basicRef = nullptr;
    *basicProxy = nullptr;
    // Canonical entries have no callback and stand first, so a head with a callback means that
    // neither is present.
    if (!head || head->ref_callback) return;
    KvWeakReference *candidate = head;
    if (KV_IS_TYPE(head, &_KvWeakref_RefType)) {
        *basicRef = head;
        // The basic proxy is second when a basic reference precedes it, and otherwise at the head.
        candidate = head->ref_next;
    }
    if (candidate && !candidate->ref_callback && isProxy(obj(candidate))) *basicProxy = candidate;
}

// Both neighbours are relinked. prev->ref_next is overwritten last, since the lines before still
// read the old successor.
void insertAfter(KvWeakReference *r, KvWeakReference *prev) noexcept {
    r->ref_prev = prev;
    r->ref_next = prev->ref_next;
    if (prev->ref_next) prev->ref_next->ref_prev = r;
    prev->ref_next = r;
}

// A null ref_prev marks the first entry; the old head, if there is one, must point back to the new
// one.
void insertHead(KvWeakReference *r, KvWeakReference **head) noexcept {
    r->ref_prev = nullptr;
    r->ref_next = *head;
    if (*head) (*head)->ref_prev = r;
    *head = r;
}

// Keeps the order that findCanonical and KvObject_ClearWeakRefs depend on. With a basic reference
// R, a basic proxy P and an older entry A in the list, a new entry B with a callback goes right
// after P, giving R, P, B, A.
void insertIntoList(KvWeakReference *r, KvWeakReference **head) noexcept {
    KvWeakReference *basicRef, *basicProxy;
    findCanonical(*head, &basicRef, &basicProxy);
    bool isBasicRef = !r->ref_callback && KV_IS_TYPE(r, &_KvWeakref_RefType);
    bool isBasicProxy = !r->ref_callback && isProxy(obj(r));
    if (isBasicRef) insertHead(r, head);
    else if (isBasicProxy) basicRef ? insertAfter(r, basicRef) : insertHead(r, head);
    else if (basicProxy) insertAfter(r, basicProxy);
    else if (basicRef) insertAfter(r, basicRef);
    else insertHead(r, head);
}

void clearRefAndCallback(KvObject *op) noexcept {
    KvWeakReference *r = asRef(op);
    // Unlinking comes first, because dropping the callback can run other code, which must not find
    // this reference in the list.
    _KvWeakref_ClearRef(r);
    Kv_CLEAR(r->ref_callback);
}

// ---- the reference type -------------------------------------------------------------

KvObject *refCall(KvObject *self, KvObject *const *, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("weakref", kwnames)) return nullptr;
    if (!_KvArg_CheckPositional("weakref", KvVectorcall_NARGS(nargsf), 0, 0)) return nullptr;
    KvObject *o = liveReferent(asRef(self));
    return Kv_NEWREF(o ? o : Kv_None);
}

void refDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    clearRefAndCallback(op);
    // Freed through the actual type's slot, since this type can be subclassed.
    KV_TYPE(op)->tp_free(op);
}

// Only the callback is owned. Visiting the referent would report to the collector a reference that
// is not held. The proxy types use this function too.
int refTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asRef(op)->ref_callback);
    return 0;
}

// After this the reference reads as dead and its callback can no longer fire. Shared with the
// proxies.
int refClear(KvObject *op) noexcept {
    clearRefAndCallback(op);
    return 0;
}

Kv_hash_t refHash(KvObject *op) noexcept {
    KvWeakReference *r = asRef(op);
    // The cached value outlives the referent, so a reference hashed once in time stays usable as a
    // dictionary key. One never hashed before the death raises TypeError.
    if (r->ref_hash != -1) return r->ref_hash;
    KvObject *o = liveReferent(r);
    if (!o) {
        KvErr_SetString(KvExc_TypeError, "weak object has gone away");
        return -1;
    }
    // Hashing can run code that drops the last other reference, so the referent is held meanwhile.
    // A failed hash stores -1, which means not computed, and the next call tries again.
    Kv_INCREF(o);
    r->ref_hash = KvObject_Hash(o);
    Kv_DECREF(o);
    return r->ref_hash;
}

KvObject *refRepr(KvObject *op) noexcept {
    KvObject *o = liveReferent(asRef(op));
    if (!o) return KvUnicode_FromFormat("<weakref at %p; dead>", op);
    // Held because the name lookup below can run code of the referent.
    Ref held = Ref::borrow(o);
    Ref nameKey(KvUnicode_InternFromString("__name__"));
    if (!nameKey) return nullptr;
    KvObject *name = _KvObject_LookupSpecial(o, nameKey.get());
    // A missing name without an exception is no failure; the shorter text without a name is used
    // then. A name that is not a string is treated the same way.
    if (!name && KvErr_Occurred()) return nullptr;
    KvObject *r;
    if (name && KvUnicode_Check(name)) r = KvUnicode_FromFormat("<weakref at %p; to '%T' at %p (%U)>", op, o, o, name);
    else r = KvUnicode_FromFormat("<weakref at %p; to '%T' at %p>", op, o, o);
    Kv_XDECREF(name);
    return r;
}

KvObject *refRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || !isRefOrProxy(a) || !isRefOrProxy(b)) {
        Kv_RETURN_NOTIMPLEMENTED;
    }
    // Two live references compare as their referents do. As soon as one side is dead, identity
    // decides, so a dead reference equals itself but not another one, even if both had the same
    // referent.
    KvObject *oa = liveReferent(asRef(a)), *ob = liveReferent(asRef(b));
    if (oa && ob) {
        Ref ha = Ref::borrow(oa), hb = Ref::borrow(ob);
        return KvObject_RichCompare(oa, ob, op);
    }
    bool same = a == b;
    return KvBool_FromLong(op == KvCmp_EQUAL ? same : !same);
}

// The argument checks shared by new, init and the type's fast call.
bool refArgsOk(KvTypeObject *type, Kv_ssize_t nargs, bool refuseKeywords, KvObject *kwds) noexcept {
    if (refuseKeywords && kwds && !_KvArg_NoKeywords("ReferenceType", kwds)) return false;
    return _KvArg_CheckPositional("ReferenceType", nargs, 1, 2) != 0;
}

// Keywords are refused unless a subclass has its own tp_init, which may accept them. The limit of
// one or two positional arguments holds in either case.
KvObject *refNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    bool refuse = type == &_KvWeakref_RefType || type->tp_init == _KvWeakref_RefType.tp_init;
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!refArgsOk(type, nargs, refuse, kwds)) return nullptr;
    return _KvWeakref_CreateOfType(type, KvTuple_GET_ITEM(args, 0), nargs > 1 ? KvTuple_GET_ITEM(args, 1) : nullptr);
}

// Only checks arguments, as refNew has already finished the object. That matters because creation
// may return an existing shared reference, which must not be set up again. Keywords pass here when
// a subclass has its own tp_new.
int refInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    bool refuse = type == &_KvWeakref_RefType || type->tp_new == _KvWeakref_RefType.tp_new;
    return refArgsOk(type, KvTuple_GET_SIZE(args), refuse, kwds) ? 0 : -1;
}

// Creates a reference straight from the argument array, without going through refNew and refInit,
// and so repeats their checks. args[0] exists because at least one argument was required.
KvObject *refTypeVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("ReferenceType", kwnames)) return nullptr;
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("ReferenceType", nargs, 1, 2)) return nullptr;
    return _KvWeakref_CreateOfType(reinterpret_cast<KvTypeObject *>(type), args[0], nargs > 1 ? args[1] : nullptr);
}

// A null callback is shown as None. That includes a reference whose referent has died, because
// KvObject_ClearWeakRefs takes the callback out.
KvMemberEntry refMembers[] = {
    {"__callback__", Kv_T_OBJREF_OR_NONE, static_cast<Kv_ssize_t>(offsetof(KvWeakReference, ref_callback)), Kv_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- proxies ----------------------------------------------------------------------

// A new reference to the referent of a proxy (ReferenceError when dead), or to the
// object itself when it is no proxy.
KvObject *unwrap(KvObject *o) noexcept {
    if (!isProxy(o)) return Kv_NEWREF(o);
    KvObject *r = liveReferent(asRef(o));
    if (!r) {
        KvErr_SetString(KvExc_ReferenceError, "weakly-referenced object no longer exists");
        return nullptr;
    }
    return Kv_NEWREF(r);
}

// The operation is a template argument, so each instantiation is a plain function that fits a type
// slot. The Ref keeps the referent alive until the operation returns.
template <KvObject *(*F)(KvObject *)>
KvObject *unary(KvObject *p) noexcept {
    Ref o(unwrap(p));
    if (!o) return nullptr;
    return F(o.get());
}

// Both operands are unwrapped, because a slot can be called with the proxy on either side: in 3 +
// p, the 3 passes through unchanged and p becomes its referent.
template <KvObject *(*F)(KvObject *, KvObject *)>
KvObject *binary(KvObject *a, KvObject *b) noexcept {
    Ref x(unwrap(a));
    if (!x) return nullptr;
    Ref y(unwrap(b));
    if (!y) return nullptr;
    return F(x.get(), y.get());
}

// Power can arrive with None as its third operand, which unwrap passes on as it is.
template <KvObject *(*F)(KvObject *, KvObject *, KvObject *)>
KvObject *ternary(KvObject *a, KvObject *b, KvObject *c) noexcept {
    Ref x(unwrap(a));
    if (!x) return nullptr;
    Ref y(unwrap(b));
    if (!y) return nullptr;
    Ref z(unwrap(c));
    if (!z) return nullptr;
    return F(x.get(), y.get(), z.get());
}

// The name goes through unwrap as well, which leaves an ordinary string unchanged.
KvObject *proxyGetAttr(KvObject *p, KvObject *name) noexcept { return binary<KvObject_GetAttr>(p, name); }

// A null value, the slot's form of deletion, is handed on unchanged.
int proxySetAttr(KvObject *p, KvObject *name, KvObject *value) noexcept {
    Ref o(unwrap(p));
    if (!o) return -1;
    return KvObject_SetAttr(o.get(), name, value);
}

// Unlike refRichCompare, this supports all operators the referents do, and raises ReferenceError
// for a dead side instead of falling back to identity.
KvObject *proxyRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    Ref x(unwrap(a));
    if (!x) return nullptr;
    Ref y(unwrap(b));
    if (!y) return nullptr;
    return KvObject_RichCompare(x.get(), y.get(), op);
}

KvObject *proxyCall(KvObject *p, KvObject *args, KvObject *kwargs) noexcept {
    Ref o(unwrap(p));
    if (!o) return nullptr;
    return KvObject_Call(o.get(), args, kwargs);
}

// The proxy types fill tp_iternext for whatever they refer to, so whether the referent is an
// iterator is only found out here. Without the test, KvIter_Next would be called on an object that
// has no such slot.
KvObject *proxyNext(KvObject *p) noexcept {
    Ref o(unwrap(p));
    if (!o) return nullptr;
    KvIterNextFn next = KV_TYPE(o.get())->tp_iternext;
    if (!next || next == _KvObject_IterNextUnsupported) {
        KvErr_Format(KvExc_TypeError, "Weakref proxy referenced a non-iterator '%.200s' object",
                     KV_TYPE(o.get())->tp_name);
        return nullptr;
    }
    return KvIter_Next(o.get());
}

Kv_ssize_t proxyLength(KvObject *p) noexcept {
    Ref o(unwrap(p));
    if (!o) return -1;
    return KvObject_Size(o.get());
}

// Only the container is unwrapped; the value is searched for as given, even if it is a proxy.
int proxyContains(KvObject *p, KvObject *value) noexcept {
    Ref o(unwrap(p));
    if (!o) return -1;
    return KvSequence_Contains(o.get(), value);
}

int proxyAssSubscript(KvObject *p, KvObject *key, KvObject *value) noexcept {
    Ref o(unwrap(p));
    if (!o) return -1;
    // One slot covers both assignment and deletion, and a null value means deletion.
    return value ? KvObject_SetItem(o.get(), key, value) : KvObject_DelItem(o.get(), key);
}

// Truth is that of the referent; a dead proxy gives -1 with ReferenceError rather than false.
int proxyBool(KvObject *p) noexcept {
    Ref o(unwrap(p));
    if (!o) return -1;
    return KvObject_IsTrue(o.get());
}

// Describes the proxy itself, so it works on a dead one too. The str slot, in contrast, goes to
// the referent and raises when that is gone.
KvObject *proxyRepr(KvObject *p) noexcept {
    KvObject *o = liveReferent(asRef(p));
    if (!o) return KvUnicode_FromFormat("<weakproxy at %p; dead>", p);
    return KvUnicode_FromFormat("<weakproxy at %p; to '%T' at %p>", p, o, o);
}

// For operations that have no type slot to forward: the method is looked up by name on the
// referent. The null ends the argument list.
KvObject *callNamed(KvObject *p, const char *method) noexcept {
    Ref o(unwrap(p));
    if (!o) return nullptr;
    Ref name(KvUnicode_InternFromString(method));
    if (!name) return nullptr;
    return KvObject_CallMethodObjArgs(o.get(), name.get(), nullptr);
}

KvObject *proxyBytes(KvObject *p, KvObject *) noexcept { return callNamed(p, "__bytes__"); }
KvObject *proxyReversed(KvObject *p, KvObject *) noexcept { return callNamed(p, "__reversed__"); }

void proxyDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    clearRefAndCallback(op);
    // Freed directly rather than through the type's slot, as neither proxy type is declared as a
    // base for subclasses.
    KvObject_GC_Del(op);
}

// The in-place slots return the result of the referent's operation, not a new proxy. After p += x
// the name p is therefore bound to that result.
KvNumberSuite proxyAsNumber = {
    .nb_add = binary<KvNumber_Add>,
    .nb_subtract = binary<KvNumber_Subtract>,
    .nb_multiply = binary<KvNumber_Multiply>,
    .nb_remainder = binary<KvNumber_Remainder>,
    .nb_divmod = binary<KvNumber_Divmod>,
    .nb_power = ternary<KvNumber_Power>,
    .nb_negative = unary<KvNumber_Negative>,
    .nb_positive = unary<KvNumber_Positive>,
    .nb_absolute = unary<KvNumber_Absolute>,
    .nb_bool = proxyBool,
    .nb_invert = unary<KvNumber_Invert>,
    .nb_lshift = binary<KvNumber_Lshift>,
    .nb_rshift = binary<KvNumber_Rshift>,
    .nb_and = binary<KvNumber_And>,
    .nb_xor = binary<KvNumber_Xor>,
    .nb_or = binary<KvNumber_Or>,
    .nb_int = unary<KvNumber_Long>,
    .nb_float = unary<KvNumber_Float>,
    .nb_inplace_add = binary<KvNumber_InPlaceAdd>,
    .nb_inplace_subtract = binary<KvNumber_InPlaceSubtract>,
    .nb_inplace_multiply = binary<KvNumber_InPlaceMultiply>,
    .nb_inplace_remainder = binary<KvNumber_InPlaceRemainder>,
    .nb_inplace_power = ternary<KvNumber_InPlacePower>,
    .nb_inplace_lshift = binary<KvNumber_InPlaceLshift>,
    .nb_inplace_rshift = binary<KvNumber_InPlaceRshift>,
    .nb_inplace_and = binary<KvNumber_InPlaceAnd>,
    .nb_inplace_xor = binary<KvNumber_InPlaceXor>,
    .nb_inplace_or = binary<KvNumber_InPlaceOr>,
    .nb_floor_divide = binary<KvNumber_FloorDivide>,
    .nb_true_divide = binary<KvNumber_TrueDivide>,
    .nb_inplace_floor_divide = binary<KvNumber_InPlaceFloorDivide>,
    .nb_inplace_true_divide = binary<KvNumber_InPlaceTrueDivide>,
    .nb_index = unary<KvNumber_Index>,
    .nb_matrix_multiply = binary<KvNumber_MatrixMultiply>,
    .nb_inplace_matrix_multiply = binary<KvNumber_InPlaceMatrixMultiply>,
};

// Only length and containment are given here; item access goes through the mapping suite.
KvSequenceSuite proxyAsSequence = {
    .sq_length = proxyLength,
    .sq_contains = proxyContains,
};

KvMappingSuite proxyAsMapping = {
    .mp_length = proxyLength,
    .mp_subscript = binary<KvObject_GetItem>,
    .mp_ass_subscript = proxyAssSubscript,
};

KvMethodEntry refMethods[] = {
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Weakrefs are generic over the type of the referenced object."},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry proxyMethods[] = {
    {"__bytes__", KV_CFUNC(proxyBytes), METH_ZEROARGS, nullptr},
    {"__reversed__", KV_CFUNC(proxyReversed), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Calls on an instance go through the function pointer stored at tp_vectorcall_off, for which
// KvVectorcall_Call is the general entry. Every creation path must therefore set ref_vectorcall,
// as _KvWeakref_CreateOfType does.
KvTypeObject _KvWeakref_RefType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "weakref.ReferenceType",
    .tp_basicsize = sizeof(KvWeakReference),
    .tp_dealloc = kv::refDealloc,
    .tp_vectorcall_off = offsetof(KvWeakReference, ref_vectorcall),
    .tp_repr = kv::refRepr,
    .tp_hash = kv::refHash,
    .tp_call = KvVectorcall_Call,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "ReferenceType(object, callback=None, /)\n--\n\nCreate a weak reference to object.\n\n"
              "Calling the reference returns object, or None once it has been garbage\n"
              "collected.  If callback is given, it is called with the reference as\n"
              "its only argument when object is about to be finalized.",
    .tp_traverse = kv::refTraverse,
    .tp_clear = kv::refClear,
    .tp_richcompare = kv::refRichCompare,
    .tp_methods = kv::refMethods,
    .tp_members = kv::refMembers,
    .tp_init = kv::refInit,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::refNew,
    .tp_free = KvObject_GC_Del,
    .tp_vectorcall = kv::refTypeVectorcall,
};

// Has no tp_call, so a proxy for an object that cannot be called does not look callable itself.
KvTypeObject _KvWeakref_ProxyType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "weakref.ProxyType",
    .tp_basicsize = sizeof(KvWeakReference),
    .tp_dealloc = kv::proxyDealloc,
    .tp_repr = kv::proxyRepr,
    .tp_as_num = &kv::proxyAsNumber,
    .tp_as_seq = &kv::proxyAsSequence,
    .tp_as_map = &kv::proxyAsMapping,
    .tp_str = kv::unary<KvObject_Str>,
    .tp_getattro = kv::proxyGetAttr,
    .tp_setattro = kv::proxySetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::refTraverse,
    .tp_clear = kv::refClear,
    .tp_richcompare = kv::proxyRichCompare,
    .tp_iter = kv::unary<KvObject_GetIter>,
    .tp_iternext = kv::proxyNext,
    .tp_methods = kv::proxyMethods,
};

// Differs from the plain proxy type in its name and in tp_call. KvWeakref_NewProxy chooses between
// the two by the referent's type.
KvTypeObject _KvWeakref_CallableProxyType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "weakref.CallableProxyType",
    .tp_basicsize = sizeof(KvWeakReference),
    .tp_dealloc = kv::proxyDealloc,
    .tp_repr = kv::proxyRepr,
    .tp_as_num = &kv::proxyAsNumber,
    .tp_as_seq = &kv::proxyAsSequence,
    .tp_as_map = &kv::proxyAsMapping,
    .tp_call = kv::proxyCall,
    .tp_str = kv::unary<KvObject_Str>,
    .tp_getattro = kv::proxyGetAttr,
    .tp_setattro = kv::proxySetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::refTraverse,
    .tp_clear = kv::refClear,
    .tp_richcompare = kv::proxyRichCompare,
    .tp_iter = kv::unary<KvObject_GetIter>,
    .tp_iternext = kv::proxyNext,
};

// Subclasses of the reference type count, proxies do not; isRefOrProxy covers both.
int _KvWeakref_IsRef(KvObject *o) noexcept {
    KvTypeObject *t = KV_TYPE(o);
    if (t == &_KvWeakref_RefType) return 1;
    return KvType_IsSubtype(t, &_KvWeakref_RefType);
}

KvObject *_KvWeakref_CreateOfType(KvTypeObject *type, KvObject *object, KvObject *callback) noexcept {
    // A zero offset means that the type has no place for a list of references, so listHead must
    // not be used on it.
    if (KV_TYPE(object)->tp_weaklistoffset == 0) {
        KvErr_Format(KvExc_TypeError, "cannot create weak reference to '%s' object", KV_TYPE(object)->tp_name);
        return nullptr;
    }
    // None and no callback are made the same here, so that passing None can still reuse a shared
    // reference.
    if (callback == Kv_None) callback = nullptr;
    if (callback && !KV_TYPE(callback)->tp_call) {
        KvErr_Format(KvExc_TypeError, "callback must be callable or None, not '%T'", callback);
        return nullptr;
    }
    KvWeakReference **head = listHead(object);
    // Only a callback-less request for one of the exact types may share. A callback belongs to one
    // particular reference, and a subclass instance may have state of its own.
    if (!callback && isCanonicalType(type)) {
        KvWeakReference *basicRef, *basicProxy;
        findCanonical(*head, &basicRef, &basicProxy);
        KvWeakReference *reuse = type == &_KvWeakref_RefType ? basicRef : basicProxy;
        // A count of zero means that the entry is being destroyed but is not yet unlinked; handing
        // it out would revive it. A new one is made instead.
        if (reuse && KV_REFCNT(reuse) != 0) return Kv_NEWREF(reuse);
    }
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KvWeakReference *r = asRef(op);
    r->ref_prev = nullptr;
    r->ref_next = nullptr;
    // Stored without taking a reference, which is what makes it weak. The referent's deallocation
    // must therefore clear the list before its memory goes.
    r->ref_object = object;
    r->ref_hash = -1;
    // The callback is owned, unlike the referent, and null is allowed.
    r->ref_callback = Kv_XNEWREF(callback);
    r->ref_vectorcall = kv::refCall;
    // Allocation may have run code that added references: read the head again.
    kv::insertIntoList(r, listHead(object));
    return op;
}

KvObject *KvWeakref_NewRef(KvObject *object, KvObject *callback) noexcept {
    return _KvWeakref_CreateOfType(&_KvWeakref_RefType, object, callback);
}

KvObject *KvWeakref_NewProxy(KvObject *object, KvObject *callback) noexcept {
    // Callability is settled at creation from the referent's type and does not change for this
    // proxy afterwards.
    KvTypeObject *type = object && KV_TYPE(object)->tp_call ? &_KvWeakref_CallableProxyType : &_KvWeakref_ProxyType;
    return _KvWeakref_CreateOfType(type, object, callback);
}

// Returns 1 with a new reference in *pobj, 0 when the referent is dead, or -1 with an exception.
// In the last two cases *pobj is null.
int KvWeakref_GetRef(KvObject *ref, KvObject **pobj) noexcept {
    *pobj = nullptr;
    if (!ref) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!kv::isRefOrProxy(ref)) {
        KvErr_SetString(KvExc_TypeError, "expected a weakref");
        return -1;
    }
    KvObject *o = kv::liveReferent(asRef(ref));
    if (!o) return 0;
    *pobj = Kv_NEWREF(o);
    return 1;
}

// The result is borrowed, and None stands for a dead referent. A caller that goes on to run other
// code should take its own reference first, as nothing here keeps the object alive. Null is
// returned only for a wrong argument.
KvObject *KvWeakref_GetObject(KvObject *ref) noexcept {
    if (!ref || !kv::isRefOrProxy(ref)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvObject *o = kv::liveReferent(asRef(ref));
    return o ? o : Kv_None;
}

// Returns 1 for dead, 0 for alive and -1 for an error. As -1 also counts as true, callers must
// test for it separately.
int KvWeakref_IsDead(KvObject *ref) noexcept {
    if (!ref) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!kv::isRefOrProxy(ref)) {
        KvErr_Format(KvExc_TypeError, "expected a weakref, got %T", ref);
        return -1;
    }
    return _KvWeakref_IsDead(ref);
}

// Makes no type check: the argument must already be known to be a reference or proxy.
int _KvWeakref_IsDead(KvObject *ref) noexcept { return kv::liveReferent(asRef(ref)) == nullptr; }

// Unlinks one reference and marks it dead, but leaves its callback in place for the caller to deal
// with. With A, B, C in the list, clearing B links A and C to each other; clearing A moves the
// head to B.
void _KvWeakref_ClearRef(KvWeakReference *r) noexcept {
    // None marks a reference that is already cleared and unlinked, so a second call does nothing.
    if (r->ref_object == Kv_None) return;
    KvWeakReference **head = listHead(r->ref_object);
    if (*head == r) *head = r->ref_next;
    if (r->ref_prev) r->ref_prev->ref_next = r->ref_next;
    if (r->ref_next) r->ref_next->ref_prev = r->ref_prev;
    r->ref_prev = nullptr;
    r->ref_next = nullptr;
    // Overwritten last, because the list head was found through it. There is no release, as the
    // referent was not owned.
    r->ref_object = Kv_None;
}

// Each step removes the first entry, so the loop ends with an empty list. The type must support
// weak references; KvUnstable_Object_ClearWeakRefsNoCallbacks tests that first.
void _KvWeakref_ClearAllNoCallbacks(KvObject *object) noexcept {
    KvWeakReference **head = listHead(object);
    while (*head) _KvWeakref_ClearRef(*head);
}

void KvUnstable_Object_ClearWeakRefsNoCallbacks(KvObject *object) noexcept {
    if (KV_TYPE(object)->tp_weaklistoffset != 0) _KvWeakref_ClearAllNoCallbacks(object);
}

// Meant for a deallocator, when the count is already zero. All references are cleared before the
// first callback runs, so no callback can reach the dying object through another reference.
void KvObject_ClearWeakRefs(KvObject *object) noexcept {
    if (!object || KV_TYPE(object)->tp_weaklistoffset == 0 || KV_REFCNT(object) != 0) {
        KvErr_BadInternalCall();
        return;
    }
    KvWeakReference **head = listHead(object);
    // Canonical references never call anything.
    while (*head && !(*head)->ref_callback && kv::isCanonicalType(KV_TYPE(*head))) _KvWeakref_ClearRef(*head);
    // What remains has a callback or is of a subclass. With a basic reference, a basic proxy and
    // two references with callbacks, the first two are gone by now, count is 2 and the tuple gets
    // four slots.
    Kv_ssize_t count = 0;
    for (KvWeakReference *r = *head; r; r = r->ref_next) ++count;
    if (count == 0) return;
    // An object can die while an exception is pending. It is set aside so that the callbacks start
    // without it, and put back at the end.
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *tuple = KvTuple_New(count * 2);
    if (!tuple) {
        // Without memory for the tuple the callbacks are given up, but the references must still
        // be cleared, or they would point at freed memory.
        _KvWeakref_ClearAllNoCallbacks(object);
        KvErr_FormatUnraisable("Exception ignored while clearing object weakrefs");
        KvErr_SetRaisedException(saved);
        return;
    }
    Kv_ssize_t pairs = 0;
    while (*head) {
        KvWeakReference *r = *head;
        KvObject *callback = r->ref_callback;
        // Ownership of the callback moves from the reference to this function, and from here into
        // the tuple or to the release below.
        r->ref_callback = nullptr;
        _KvWeakref_ClearRef(r);
        // A reference whose own count is zero is being destroyed; putting it into the tuple would
        // revive it, so its callback is not called.
        if (KV_REFCNT(r) != 0) {
            KvTuple_SET_ITEM(tuple, pairs * 2, Kv_NEWREF(r));
            // SET_ITEM takes over the reference. None fills the slot of a subclass instance
            // without a callback, and the loop below skips it.
            KvTuple_SET_ITEM(tuple, pairs * 2 + 1, callback ? callback : Kv_NEWREF(Kv_None));
            ++pairs;
        } else {
            Kv_XDECREF(callback);  // the reference itself is being destroyed
        }
    }
    // Callbacks run in list order, so the most recently created reference comes first. The tuple
    // keeps references and callbacks alive throughout.
    for (Kv_ssize_t i = 0; i < pairs; ++i) {
        KvObject *callback = KvTuple_GET_ITEM(tuple, i * 2 + 1);
        if (callback == Kv_None) continue;
        KvObject *result = KvObject_CallOneArg(callback, KvTuple_GET_ITEM(tuple, i * 2));
        // A failing callback is reported and does not stop the others, as a deallocator has no
        // caller to pass the exception to.
        if (result) Kv_DECREF(result);
        else KvErr_FormatUnraisable("Exception ignored while calling weakref callback %R", callback);
    }
    // Unused slots still hold null: fill them so the tuple can be released.
    for (Kv_ssize_t i = pairs * 2; i < count * 2; ++i) KvTuple_SET_ITEM(tuple, i, Kv_NEWREF(Kv_None));
    // Releasing the tuple can destroy references and callbacks and so run more code, which is why
    // the saved exception is restored only afterwards.
    Kv_DECREF(tuple);
    KvErr_SetRaisedException(saved);
}

}  // extern "C"

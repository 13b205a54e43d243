// Objects/descrobject.cpp: method, class-method, member and getset descriptors, and the
// parts every descriptor kind shares (the wrapper descriptor reuses them).
// Invariant: d_type and d_name are set for every live descriptor; d_qualname is only a
// cache and may be null.

#include "descrobject.h"

#include "Kavrel.h"
#include "internal/descr.h"
#include "internal/ref.h"
#include "internal/state.h"

#include "internal/eval_services.h"

// Turns entries of native method, member and getset tables into objects tied to a type, so that
// attribute access and calls can reach native code. Each KvDescr_New* function builds the common
// part through descrNew and then stores a pointer to the table entry; the entry is not copied, so
// it must outlive the descriptor. Binding, reading, writing and direct calls first check the
// object against d_type, because what follows hands it to code made for that type's layout. Method
// descriptors run through a vectorcall pointer chosen once from ml_flags; class-method descriptors
// bind first and then call the bound object.
extern "C" KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;

namespace kv {

namespace {

// The cast checks nothing: every descriptor struct must begin with the KvDescrObject fields, or
// the shared functions would read the wrong memory.
KvDescrObject *asDescr(KvObject *op) { return reinterpret_cast<KvDescrObject *>(op); }

/// The descriptor's name for "%V" in messages: its str name, or null so that the "?"
/// fallback passed beside it shows.
KvObject *nameForMessage(KvDescrObject *d) {
    return d->d_name && KvUnicode_Check(d->d_name) ? d->d_name : nullptr;
}

// Searches the method resolution order when there is one, and otherwise follows tp_base, which
// also works for a type whose MRO has not been set up.
bool typeHasInMro(KvTypeObject *t, KvTypeObject *target) {
    KvObject *mro = t->tp_mro;
    if (mro != nullptr && KvTuple_Check(mro)) {
        Kv_ssize_t n = KvTuple_GET_SIZE(mro);
        for (Kv_ssize_t i = 0; i < n; i++)
            if (KvTuple_GET_ITEM(mro, i) == reinterpret_cast<KvObject *>(target)) return true;
        // An MRO tuple is the final word: the tp_base chain is not tried after it.
        return false;
    }
    for (KvTypeObject *b = t; b != nullptr; b = b->tp_base)
        if (b == target) return true;
    // The root object type is accepted even if the chain ends without showing it, since every
    // object is an instance of it.
    return target == &KvBaseObject_Type;
}

}  // namespace

// Allocates a descriptor of the given kind and fills the common fields. It returns a new
// reference, or null with an exception set; the caller must still set its own fields, such as
// d_method. A null type is tolerated here, but descrCheck and descrRepr dereference d_type.
KvDescrObject *descrNew(KvTypeObject *descrtype, KvTypeObject *type, const char *name) noexcept {
    KvDescrObject *d = reinterpret_cast<KvDescrObject *>(KvType_GenericAlloc(descrtype, 0));
    if (d == nullptr) return nullptr;
    d->d_type = reinterpret_cast<KvTypeObject *>(Kv_XNEWREF(reinterpret_cast<KvObject *>(type)));
    d->d_name = KvUnicode_InternFromString(name);
    d->d_qualname = nullptr;
    // This check comes after all three fields are set, because dropping the only reference runs
    // the deallocator, which clears each of them.
    if (d->d_name == nullptr) {
        Kv_DECREF(d);
        return nullptr;
    }
    return d;
}

// Variant for a name that is already an object. It takes its own reference and does not test for
// str, which is one reason why nameForMessage and descrGetQualname do.
KvDescrObject *descrNewNamed(KvTypeObject *descrtype, KvTypeObject *type, KvObject *name) noexcept {
    KvDescrObject *d = reinterpret_cast<KvDescrObject *>(KvType_GenericAlloc(descrtype, 0));
    if (d == nullptr) return nullptr;
    d->d_type = reinterpret_cast<KvTypeObject *>(Kv_XNEWREF(reinterpret_cast<KvObject *>(type)));
    d->d_name = Kv_NewRef(name);
    d->d_qualname = nullptr;
    return d;
}

// Untracking comes first, so that a collection started by one of the releases below cannot
// traverse a half-cleared object. The table entry pointers of the descriptor kinds are not
// released, as they are not owned.
void descrDealloc(KvObject *self) noexcept {
    KvDescrObject *d = asDescr(self);
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(d->d_type);
    Kv_CLEAR(d->d_name);
    Kv_CLEAR(d->d_qualname);
    KvObject_GC_Del(self);
}

// The type has to be reported because a cycle is normal here: a type's dict holds the descriptor
// and the descriptor holds the type.
int descrTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asDescr(self)->d_type);
    return 0;
}

// Returns 0 if obj may be used with this descriptor, or -1 with TypeError. A descriptor of a base
// type accepts an instance of a subtype, as the base is in the subtype's MRO, but not the other
// way round. The exact match is tried first to save the walk. obj must not be null.
int descrCheck(KvDescrObject *d, KvObject *obj) noexcept {
    KvTypeObject *t = KV_TYPE(obj);
    if (t == d->d_type || typeHasInMro(t, d->d_type)) return 0;
    KvErr_Format(KvExc_TypeError, "descriptor '%V' for '%.100s' objects doesn't apply to a '%.100s' object",
                 nameForMessage(d), "?", d->d_type->tp_name, t->tp_name);
    return -1;
}

// For kind "method", name "append" and type "list" the text is <method 'append' of 'list'
// objects>; a descriptor of the root object type leaves out the "of" part.
KvObject *descrRepr(KvDescrObject *d, const char *kind) noexcept {
    if (d->d_type == &KvBaseObject_Type)
        return KvUnicode_FromFormat("<%s '%V'>", kind, nameForMessage(d), "?");
    return KvUnicode_FromFormat("<%s '%V' of '%s' objects>", kind, nameForMessage(d), "?",
                                d->d_type->tp_name);
}

// Reduces to a call that finds the descriptor again by name: "append" of list becomes (getattr,
// (list, "append")). The table pointer itself could not be pickled.
KvObject *descrReduce(KvObject *self, KvObject *) noexcept {
    KvDescrObject *d = asDescr(self);
    Ref name{KvUnicode_FromString("getattr")};
    if (!name) return nullptr;
    KvObject *getattrFn = _KvEval_GetBuiltin(name.get());
    if (getattrFn == nullptr) return nullptr;
    // "N" gives the getattrFn reference away to the result, while each "O" takes a new one, so
    // nothing is released here.
    return Kv_BuildValue("N(OO)", getattrFn, d->d_type, d->d_name);
}

namespace {

// Joins the type's __qualname__ and the name with a dot, so "Outer.Inner" and "run" give
// "Outer.Inner.run", and keeps the text for later reads. Returns a new reference.
KvObject *descrGetQualname(KvObject *self, void *) {
    KvDescrObject *d = asDescr(self);
    // The acquire load pairs with the release in the exchange below: whoever sees the pointer also
    // sees the finished string behind it.
    if (KvObject *known = __atomic_load_n(&d->d_qualname, __ATOMIC_ACQUIRE)) return Kv_NEWREF(known);
    if (d->d_name == nullptr || !KvUnicode_Check(d->d_name)) {
        KvErr_SetString(KvExc_TypeError, "<descriptor>.__name__ is not a unicode object");
        return nullptr;
    }
    Ref typeQual{KvObject_GetAttrString(reinterpret_cast<KvObject *>(d->d_type), "__qualname__")};
    if (!typeQual) return nullptr;
    // The attribute lookup can run a metatype's own code and return something other than a str, so
    // the result is tested before it is formatted.
    if (!KvUnicode_Check(typeQual.get())) {
        KvErr_SetString(KvExc_TypeError, "<descriptor>.__objclass__.__qualname__ is not a unicode object");
        return nullptr;
    }
    KvObject *text = KvUnicode_FromFormat("%S.%S", typeQual.get(), d->d_name);
    if (text == nullptr) return nullptr;
    // For a mortal descriptor the cache keeps the reference that came from formatting and the
    // caller gets a second one; descrDealloc releases the cached one.
    if (!KV_IS_IMMORTAL(self)) {
        d->d_qualname = text;
        return Kv_NEWREF(text);
    }
    // The descriptor of a type every interpreter shares: interpreters under locks of their
    // own may fill it at once, and the text outlives the one that made it. It is immortal
    // before anyone else can see it, and one text wins; the other, never shown, is freed.
    _Kv_SetImmortal(text);
    KvObject *expected = nullptr;
    // On failure the exchange writes the winner's pointer into expected, and its acquire order
    // makes that text readable at once.
    if (!__atomic_compare_exchange_n(&d->d_qualname, &expected, text, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // The count is set back to 1 because a decref has no effect on an immortal object, and the
        // losing text would leak.
        text->ob_refcount = 1;
        Kv_DECREF(text);
        return Kv_NEWREF(expected);
    }
    // No extra reference is taken for the caller: the text is immortal, so its count no longer
    // matters.
    return text;
}

}  // namespace

// These entries read the fields by offset, so they fit any type whose struct starts with
// KvDescrObject; all four types below share the table.
KvMemberEntry descrMembers[] = {
    {"__objclass__", Kv_T_OBJREF, offsetof(KvDescrObject, d_type), Kv_READONLY, nullptr},
    {"__name__", Kv_T_OBJREF, offsetof(KvDescrObject, d_name), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry descrQualnameGetset[] = {
    {"__qualname__", descrGetQualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// ---- method descriptors --------------------------------------------------------------

KvMethodDescrObject *asMethod(KvObject *op) { return reinterpret_cast<KvMethodDescrObject *>(op); }

/// Shared check of the method-descriptor calls: the object to apply to is present and
/// of the right type. Returns 0, or -1 with TypeError.
int methodCheckObj(KvObject *descr, Kv_ssize_t nargs, KvObject *const *args) {
    // Without this test a call with no arguments would read args[0] beyond the end of the array.
    if (nargs < 1) {
        Ref desc{_KvObject_FunctionStr(descr)};
        // If the descriptive text could not be built, the exception from that attempt stays set
        // and the result is still -1. The other argument checks follow the same pattern.
        if (desc) KvErr_Format(KvExc_TypeError, "unbound method %U needs an argument", desc.get());
        return -1;
    }
    return descrCheck(asDescr(descr), args[0]);
}

// Returns 0 when there are no keywords, and an empty kwnames tuple counts as none; otherwise -1
// with an exception set.
int methodRefuseKw(KvObject *descr, KvObject *kwnames) {
    if (kwnames == nullptr || KvTuple_GET_SIZE(kwnames) == 0) return 0;
    Ref desc{_KvObject_FunctionStr(descr)};
    if (desc) KvErr_Format(KvExc_TypeError, "%U takes no keyword arguments", desc.get());
    return -1;
}

// Restores the real signature of the stored function pointer. Calling through the wrong Fn is
// undefined behaviour, so each caller must use the type that belongs to its flags;
// methodDescrVectorcallFor keeps the two in step.
template <class Fn>
Fn implOf(KvObject *descr) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(asMethod(descr)->d_method->ml_meth));
}

// Calling convention with a tuple: args[0] is the object and the rest is packed. With nargs 3 the
// native function receives args[0] and a tuple of args[1] and args[2].
KvObject *mdVarargs(KvObject *descr, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (methodCheckObj(descr, nargs, args) < 0 || methodRefuseKw(descr, kwnames) < 0) return nullptr;
    Ref tuple{KvTuple_FromArray(args + 1, nargs - 1)};
    if (!tuple) return nullptr;
    // A negative result ends the call before native code runs, and the Ref gives the tuple back.
    if (enterNativeCall(_KvThreadState_GET()) < 0) return nullptr;
    return asMethod(descr)->d_method->ml_meth(args[0], tuple.get());
}

// As mdVarargs, but keywords are collected in a dict. Without keywords the function receives a
// null dict, not an empty one.
KvObject *mdVarargsKw(KvObject *descr, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (methodCheckObj(descr, nargs, args) < 0) return nullptr;
    Ref tuple{KvTuple_FromArray(args + 1, nargs - 1)};
    if (!tuple) return nullptr;
    Ref kwdict;
    if (kwnames != nullptr && KvTuple_GET_SIZE(kwnames) > 0) {
        Kv_ssize_t nkw = KvTuple_GET_SIZE(kwnames);
        // In a vectorcall the keyword values follow the positional arguments directly: with nargs
        // 2 and one keyword, its value is args[2]. Both strides are 1 because names and values lie
        // in separate arrays.
        kwdict.reset(_KvDict_FromItems(&KvTuple_GET_ITEM(kwnames, 0), 1, args + nargs, 1, nkw));
        if (!kwdict) return nullptr;
    }
    if (enterNativeCall(_KvThreadState_GET()) < 0) return nullptr;
    return implOf<KvCFunctionWithKeywords>(descr)(args[0], tuple.get(), kwdict.get());
}

// Builds no tuple: the function gets a pointer into the caller's array, just past the object, and
// the count without it.
KvObject *mdFast(KvObject *descr, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (methodCheckObj(descr, nargs, args) < 0 || methodRefuseKw(descr, kwnames) < 0) return nullptr;
    if (enterNativeCall(_KvThreadState_GET()) < 0) return nullptr;
    return implOf<KvCFunctionFast>(descr)(args[0], args + 1, nargs - 1);
}

// Passes kwnames on as it came, possibly null. The values need no moving, as they still follow the
// nargs - 1 positional arguments that the function sees.
KvObject *mdFastKw(KvObject *descr, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (methodCheckObj(descr, nargs, args) < 0) return nullptr;
    if (enterNativeCall(_KvThreadState_GET()) < 0) return nullptr;
    return implOf<KvCFunctionFastWithKeywords>(descr)(args[0], args + 1, nargs - 1, kwnames);
}

// Also passes d_type, the class that defines the method, and not the type of args[0]; for an
// instance of a subclass the two differ.
KvObject *mdMethod(KvObject *descr, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (methodCheckObj(descr, nargs, args) < 0) return nullptr;
    if (enterNativeCall(_KvThreadState_GET()) < 0) return nullptr;
    return implOf<KvCMethod>(descr)(args[0], asDescr(descr)->d_type, args + 1, nargs - 1, kwnames);
}

KvObject *mdNoArgs(KvObject *descr, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (methodCheckObj(descr, nargs, args) < 0 || methodRefuseKw(descr, kwnames) < 0) return nullptr;
    // nargs includes the object, so 1 means no real argument. The message subtracts it again:
    // nargs 3 reports "(2 given)".
    if (nargs != 1) {
        Ref desc{_KvObject_FunctionStr(descr)};
        if (desc) KvErr_Format(KvExc_TypeError, "%U takes no arguments (%zd given)", desc.get(), nargs - 1);
        return nullptr;
    }
    if (enterNativeCall(_KvThreadState_GET()) < 0) return nullptr;
    return asMethod(descr)->d_method->ml_meth(args[0], nullptr);
}

KvObject *mdOneArg(KvObject *descr, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (methodCheckObj(descr, nargs, args) < 0 || methodRefuseKw(descr, kwnames) < 0) return nullptr;
    // The object and its single argument make 2. That argument is then passed directly as args[1],
    // without a tuple around it.
    if (nargs != 2) {
        Ref desc{_KvObject_FunctionStr(descr)};
        if (desc)
            KvErr_Format(KvExc_TypeError, "%U takes exactly one argument (%zd given)", desc.get(), nargs - 1);
        return nullptr;
    }
    if (enterNativeCall(_KvThreadState_GET()) < 0) return nullptr;
    return asMethod(descr)->d_method->ml_meth(args[0], args[1]);
}

// Access through the type, with a null obj, returns the descriptor itself; with an object it
// returns a new bound method. The type is checked while binding, so a bound method cannot be made
// for an object of another type.
KvObject *methodGet(KvObject *self, KvObject *obj, KvObject *owner) {
    if (obj == nullptr) return Kv_NEWREF(self);
    KvMethodDescrObject *d = asMethod(self);
    if (descrCheck(asDescr(self), obj) < 0) return nullptr;
    if (d->d_method->ml_flags & METH_METHOD) {
        // The owner is only validated: the class handed on below is d_type. A null owner is
        // accepted.
        if (owner != nullptr && !KvType_Check(owner)) {
            KvErr_Format(KvExc_TypeError, "descriptor '%V' needs a type, not '%s', as arg 2",
                         nameForMessage(asDescr(self)), "?", KV_TYPE(owner)->tp_name);
            return nullptr;
        }
        return KvCMethod_New(d->d_method, obj, nullptr, asDescr(self)->d_type);
    }
    return KvCMethod_New(d->d_method, obj, nullptr, nullptr);
}

KvObject *methodRepr(KvObject *self) { return descrRepr(asDescr(self), "method"); }

// __doc__ and __text_signature__ are both derived from the single ml_doc string, so a change to
// its layout affects both.
KvObject *methodGetDoc(KvObject *self, void *) {
    KvMethodEntry *ml = asMethod(self)->d_method;
    return methodDoc(ml->ml_name, ml->ml_doc);
}

KvObject *methodGetTextSignature(KvObject *self, void *) {
    KvMethodEntry *ml = asMethod(self)->d_method;
    return methodTextSignature(ml->ml_name, ml->ml_doc, ml->ml_flags);
}

KvMethodEntry reduceMethods[] = {
    {"__reduce__", KV_CFUNC(descrReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Used by method and class-method descriptors alike, since both are KvMethodDescrObject.
// __qualname__ is listed again because a type has just one tp_getset table.
KvGetSetEntry methodGetset[] = {
    {"__doc__", methodGetDoc, nullptr, nullptr, nullptr},
    {"__qualname__", descrGetQualname, nullptr, nullptr, nullptr},
    {"__text_signature__", methodGetTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- class-method descriptors ------------------------------------------------------

KvObject *classmethodGet(KvObject *self, KvObject *obj, KvObject *owner) {
    KvMethodDescrObject *d = asMethod(self);
    KvDescrObject *common = asDescr(self);
    // An owner that is given decides alone and obj is ignored; only without one is the class taken
    // from obj.
    if (owner == nullptr) {
        if (obj == nullptr) {
            KvErr_Format(KvExc_TypeError, "descriptor '%V' for type '%.100s' needs either an object or a type",
                         nameForMessage(common), "?", common->d_type->tp_name);
            return nullptr;
        }
        owner = reinterpret_cast<KvObject *>(KV_TYPE(obj));
    }
    if (!KvType_Check(owner)) {
        KvErr_Format(KvExc_TypeError, "descriptor '%V' for type '%.100s' needs a type, not a '%.100s' as arg 2",
                     nameForMessage(common), "?", common->d_type->tp_name, KV_TYPE(owner)->tp_name);
        return nullptr;
    }
    KvTypeObject *ownerType = reinterpret_cast<KvTypeObject *>(owner);
    // Accepts d_type itself and its subclasses. A class method of dict can bind to a subclass of
    // dict, but not to int.
    if (!KvType_IsSubtype(ownerType, common->d_type)) {
        KvErr_Format(KvExc_TypeError, "descriptor '%V' requires a subtype of '%.100s' but received '%.100s'",
                     nameForMessage(common), "?", common->d_type->tp_name, ownerType->tp_name);
        return nullptr;
    }
    // The bound object is the class that was asked for, while cls names the defining one. For Sub
    // derived from Base, where Base holds the method, they are Sub and Base.
    KvTypeObject *cls = (d->d_method->ml_flags & METH_METHOD) ? common->d_type : nullptr;
    return KvCMethod_New(d->d_method, owner, nullptr, cls);
}

// Called directly, the descriptor takes the class as its first argument. It binds through
// classmethodGet, so the same checks apply as for attribute access.
KvObject *classmethodCall(KvObject *self, KvObject *args, KvObject *kwargs) {
    KvDescrObject *common = asDescr(self);
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (n < 1) {
        KvErr_Format(KvExc_TypeError, "descriptor '%V' of '%.100s' object needs an argument",
                     nameForMessage(common), "?", common->d_type->tp_name);
        return nullptr;
    }
    KvObject *owner = KvTuple_GET_ITEM(args, 0);
    Ref bound{classmethodGet(self, nullptr, owner)};
    if (!bound) return nullptr;
    // The arguments are read in place from the tuple, starting at index 1. With n equal to 1 that
    // address is the end of the items, but the count is 0 and nothing is read.
    return _KvObject_VectorcallDictWithThread(_KvThreadState_GET(), bound.get(), &KvTuple_GET_ITEM(args, 1),
                                              static_cast<size_t>(n - 1), kwargs);
}

// The kind is "method" here too, so the text does not tell the two method kinds apart.
KvObject *classmethodRepr(KvObject *self) { return descrRepr(asDescr(self), "method"); }

// ---- member descriptors ------------------------------------------------------------

KvMemberDescrObject *asMember(KvObject *op) { return reinterpret_cast<KvMemberDescrObject *>(op); }

KvObject *memberGet(KvObject *self, KvObject *obj, KvObject *) {
    if (obj == nullptr) return Kv_NEWREF(self);
    if (descrCheck(asDescr(self), obj) < 0) return nullptr;
    KvMemberEntry *m = asMember(self)->d_member;
    // The audit event comes before the read, so that a hook can refuse it: a negative result
    // returns without touching the field.
    if (m->flags & Kv_AUDIT_ON_READ) {
        if (KvSys_Audit("object.__getattr__", "Os", obj, m->name) < 0) return nullptr;
    }
    return KvMember_GetOne(reinterpret_cast<const char *>(obj), m);
}

// A null value is a request to delete, and KvMember_SetOne has to deal with it. obj must not be
// null, since descrCheck reads its type.
int memberSet(KvObject *self, KvObject *obj, KvObject *value) {
    if (descrCheck(asDescr(self), obj) < 0) return -1;
    return KvMember_SetOne(reinterpret_cast<char *>(obj), asMember(self)->d_member, value);
}

KvObject *memberRepr(KvObject *self) { return descrRepr(asDescr(self), "member"); }

// An entry without documentation gives None and not an error.
KvObject *memberGetDoc(KvObject *self, void *) {
    const char *doc = asMember(self)->d_member->doc;
    if (doc == nullptr) Kv_RETURN_NONE;
    return KvUnicode_FromString(doc);
}

KvGetSetEntry memberGetset[] = {
    {"__doc__", memberGetDoc, nullptr, nullptr, nullptr},
    {"__qualname__", descrGetQualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- getset descriptors ------------------------------------------------------------

KvGetSetDescrObject *asGetSet(KvObject *op) { return reinterpret_cast<KvGetSetDescrObject *>(op); }

// An entry without a getter describes an attribute that can't be read, which is reported as
// AttributeError. The closure pointer is passed through untouched, so one getter can serve several
// entries.
KvObject *getsetGet(KvObject *self, KvObject *obj, KvObject *) {
    if (obj == nullptr) return Kv_NEWREF(self);
    if (descrCheck(asDescr(self), obj) < 0) return nullptr;
    KvGetSetEntry *gs = asGetSet(self)->d_getset;
    if (gs->get != nullptr) return gs->get(obj, gs->closure);
    KvErr_Format(KvExc_AttributeError, "attribute '%V' of '%.100s' objects is not readable",
                 nameForMessage(asDescr(self)), "?", asDescr(self)->d_type->tp_name);
    return nullptr;
}

// Assignment and deletion share this path: a deletion arrives as a null value and goes to the
// setter unchanged.
int getsetSet(KvObject *self, KvObject *obj, KvObject *value) {
    if (descrCheck(asDescr(self), obj) < 0) return -1;
    KvGetSetEntry *gs = asGetSet(self)->d_getset;
    if (gs->set != nullptr) {
        // Any non-zero status is a failure; one that comes without an exception is the setter's
        // fault and must not pass for success or leave the caller without an error.
        int rc = gs->set(obj, value, gs->closure);
        if (rc == 0) return 0;
        // A setter returning 1 with an exception set keeps that exception; one returning 1 without
        // it gets a SystemError. Both end as -1.
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_SystemError,
                         "setter of attribute '%V' of '%.100s' objects returned %d without an exception",
                         nameForMessage(asDescr(self)), "?", asDescr(self)->d_type->tp_name, rc);
        return -1;
    }
    KvErr_Format(KvExc_AttributeError, "attribute '%V' of '%.100s' objects is not writable",
                 nameForMessage(asDescr(self)), "?", asDescr(self)->d_type->tp_name);
    return -1;
}

KvObject *getsetRepr(KvObject *self) { return descrRepr(asDescr(self), "attribute"); }

KvObject *getsetGetDoc(KvObject *self, void *) {
    const char *doc = asGetSet(self)->d_getset->doc;
    if (doc == nullptr) Kv_RETURN_NONE;
    return KvUnicode_FromString(doc);
}

KvGetSetEntry getsetGetset[] = {
    {"__doc__", getsetGetDoc, nullptr, nullptr, nullptr},
    {"__qualname__", descrGetQualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Picks the entry point once, at creation, so that calls need not look at the flags. METH_ARGTUPLE
// with METH_KWARGS gives mdVarargsKw, for example. Bits outside the mask play no part, and a
// combination not listed gives null, which KvDescr_NewMethod turns into SystemError.
KvVectorcallFn methodDescrVectorcallFor(KvMethodEntry *ml) {
    switch (ml->ml_flags & METH_CONVENTION_MASK) {
    case METH_ARGTUPLE: return mdVarargs;
    case METH_ARGTUPLE | METH_KWARGS: return mdVarargsKw;
    case METH_ZEROARGS: return mdNoArgs;
    case METH_ONEARG: return mdOneArg;
    case METH_VECTOR: return mdFast;
    case METH_VECTOR | METH_KWARGS: return mdFastKw;
    case METH_METHOD | METH_VECTOR | METH_KWARGS: return mdMethod;
    default: return nullptr;
    }
}

}  // namespace
}  // namespace kv

extern "C" {

// Tuple-and-dict calls go through KvVectorcall_Call to the same per-object pointer as vectorcalls.
// The method-descriptor flag lets a caller skip the bound method and pass the object as first
// argument, which works because the md* functions expect it in args[0].
KvTypeObject KvMethodDescr_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "method_descriptor",
    .tp_basicsize = sizeof(KvMethodDescrObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::descrDealloc,
    .tp_vectorcall_off = offsetof(KvMethodDescrObject, vectorcall),
    .tp_repr = kv::methodRepr,
    .tp_call = KvVectorcall_Call,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_HAVE_VECTORCALL | Kv_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = kv::descrTraverse,
    .tp_methods = kv::reduceMethods,
    .tp_members = kv::descrMembers,
    .tp_getset = kv::methodGetset,
    .tp_descr_get = kv::methodGet,
};

// Has no vectorcall flag or offset, although the struct has the field: calls must go through
// classmethodCall, which binds to a class first.
KvTypeObject KvClassMethodDescr_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "classmethod_descriptor",
    .tp_basicsize = sizeof(KvMethodDescrObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::descrDealloc,
    .tp_repr = kv::classmethodRepr,
    .tp_call = kv::classmethodCall,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::descrTraverse,
    .tp_members = kv::descrMembers,
    .tp_getset = kv::methodGetset,
    .tp_descr_get = kv::classmethodGet,
};

// Having tp_descr_set makes this a data descriptor, so it takes precedence over an instance dict
// entry of the same name.
KvTypeObject KvMemberDescr_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "member_descriptor",
    .tp_basicsize = sizeof(KvMemberDescrObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::descrDealloc,
    .tp_repr = kv::memberRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::descrTraverse,
    .tp_methods = kv::reduceMethods,
    .tp_members = kv::descrMembers,
    .tp_getset = kv::memberGetset,
    .tp_descr_get = kv::memberGet,
    .tp_descr_set = kv::memberSet,
};

// The set slot is present even for entries without a setter, so an assignment reports "not
// writable" and does not end up in the instance dict.
KvTypeObject KvGetSetDescr_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "getset_descriptor",
    .tp_basicsize = sizeof(KvGetSetDescrObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::descrDealloc,
    .tp_repr = kv::getsetRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::descrTraverse,
    .tp_members = kv::descrMembers,
    .tp_getset = kv::getsetGetset,
    .tp_descr_get = kv::getsetGet,
    .tp_descr_set = kv::getsetSet,
};

// The flags are checked before anything is allocated, so the error path has nothing to release.
KvObject *KvDescr_NewMethod(KvTypeObject *type, KvMethodEntry *method) noexcept {
    KvVectorcallFn vc = kv::methodDescrVectorcallFor(method);
    if (vc == nullptr) {
        KvErr_Format(KvExc_SystemError, "%s() method: bad call flags", method->ml_name);
        return nullptr;
    }
    auto *d = reinterpret_cast<KvMethodDescrObject *>(kv::descrNew(&KvMethodDescr_Type, type, method->ml_name));
    if (d == nullptr) return nullptr;
    d->d_method = method;
    d->vectorcall = vc;
    return reinterpret_cast<KvObject *>(d);
}

KvObject *KvDescr_NewClassMethod(KvTypeObject *type, KvMethodEntry *method) noexcept {
    auto *d =
        reinterpret_cast<KvMethodDescrObject *>(kv::descrNew(&KvClassMethodDescr_Type, type, method->ml_name));
    if (d == nullptr) return nullptr;
    d->d_method = method;
    // Set to null explicitly because the type does not offer vectorcall and nothing may call
    // through this field.
    d->vectorcall = nullptr;
    return reinterpret_cast<KvObject *>(d);
}

KvObject *KvDescr_NewMember(KvTypeObject *type, KvMemberEntry *member) noexcept {
    // memberGet and memberSet pass the start of the object, so an offset counted from anywhere
    // else must have been converted beforehand.
    if (member->flags & Kv_RELATIVE_OFFSET) {
        KvErr_SetString(KvExc_SystemError, "KvDescr_NewMember used with Kv_RELATIVE_OFFSET");
        return nullptr;
    }
    auto *d = reinterpret_cast<KvMemberDescrObject *>(kv::descrNew(&KvMemberDescr_Type, type, member->name));
    if (d == nullptr) return nullptr;
    d->d_member = member;
    return reinterpret_cast<KvObject *>(d);
}

KvObject *KvDescr_NewGetSet(KvTypeObject *type, KvGetSetEntry *getset) noexcept {
    auto *d = reinterpret_cast<KvGetSetDescrObject *>(kv::descrNew(&KvGetSetDescr_Type, type, getset->name));
    if (d == nullptr) return nullptr;
    d->d_getset = getset;
    return reinterpret_cast<KvObject *>(d);
}

// Looks at the type's slot and not at the table entry, so a getset descriptor without a setter
// still counts as data.
int KvDescr_IsData(KvObject *descr) noexcept { return KV_TYPE(descr)->tp_descr_set != nullptr; }

}  // extern "C"

// Objects/boundmethod.cpp: bound methods (a callable paired with the object it applies to)
// and instance methods (the adapter that makes any callable bind like a function).
// Bound methods are made on every method read through an instance, so freed ones are
// recycled through the interpreter's free list.

#include "classobject.h"

#include "Kavrel.h"
#include "internal/descr.h"
#include "compile.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "kvhash.h"

#include <cstddef>

namespace kv {
namespace {

// Upper limit of freed bound methods kept per interpreter; beyond it methodDealloc returns the
// memory to the collector's allocator.
constexpr int64_t kBoundMethodFreeListMax = 20;

// An unchecked cast: callers must already know the type, from the slot they run in or from
// KvMethod_Check.
inline KvMethodObject *asMethod(KvObject *op) noexcept { return reinterpret_cast<KvMethodObject *>(op); }
inline KvInstanceMethodObject *asInstanceMethod(KvObject *op) noexcept {
    return reinterpret_cast<KvInstanceMethodObject *>(op);
}

// Puts the bound object in front of the arguments, so `m(1, 2)` calls `im_func(im_self, 1, 2)`.
// The count word and keyword names are forwarded unchanged.
KvObject *methodVectorcall(KvObject *method, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    KvMethodObject *m = asMethod(method);
    return _KvObject_VectorcallWithFirst(_KvThreadState_GET(), m->im_func, m->im_self, args, nargsf, kwnames);
}

// Attributes of the method type win; anything else is the function's.
KvObject *methodGetAttro(KvObject *obj, KvObject *name) {
    // Serves both the method and the instancemethod type, so nothing before the fallback may
    // assume which struct `obj` is.
    KvTypeObject *type = KV_TYPE(obj);
    // A type whose setup has not run yet is completed first, since the lookup depends on it.
    if (!(type->tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(type) < 0) return nullptr;
    KvObject *descr = _KvType_LookupRef(type, name);
    if (descr != nullptr) {
        KvObject *result;
        // A descriptor found on the type is bound to the method object itself, as `__self__` and
        // `__doc__` are; a plain value is returned as it is. `descr` is held across the getter,
        // which may run code that changes the type.
        if (KV_TYPE(descr)->tp_descr_get != nullptr) {
            result = KV_TYPE(descr)->tp_descr_get(descr, obj, reinterpret_cast<KvObject *>(type));
        } else {
            result = Kv_NEWREF(descr);
        }
        Kv_DECREF(descr);
        return result;
    }
    // A null lookup means either absent or failed, and only absence may go on to the function.
    if (KvErr_Occurred()) return nullptr;
    KvObject *func = KvMethod_Check(obj) ? asMethod(obj)->im_func : asInstanceMethod(obj)->func;
    return KvObject_GetAttr(func, name);
}

// The `__doc__` entries on the method types are found before the function's attributes, so they
// have to forward here explicitly; the result is the wrapped callable's text.
KvObject *docOfFunction(KvObject *func) noexcept {
    KvObject *name = KvUnicode_InternFromString("__doc__");
    if (name == nullptr) return nullptr;
    KvObject *doc = KvObject_GetAttr(func, name);
    Kv_DECREF(name);
    return doc;
}

KvObject *methodGetDoc(KvObject *self, void *) { return docOfFunction(asMethod(self)->im_func); }
KvObject *instanceMethodGetDoc(KvObject *self, void *) { return docOfFunction(asInstanceMethod(self)->func); }

void methodDealloc(KvObject *op) {
    KvMethodObject *m = asMethod(op);
    // Untracked before the fields are released, so a collection set off by the releases below
    // cannot traverse a half-dismantled object.
    KvObject_GC_UnTrack(op);
    // Weak references are cleared while the function and the bound object are still held, so
    // callbacks run before anything is taken apart.
    if (m->im_weakreflist != nullptr) KvObject_ClearWeakRefs(op);
    Kv_DECREF(m->im_func);
    Kv_DECREF(m->im_self);
    KvFreeList *list = &_KvInterpreterState_GET()->freelists.bound_methods;
    // The push fails when the list already holds its maximum, and the object is then really freed.
    // A pushed one keeps stale fields, which KvMethod_New overwrites when it takes the object
    // again.
    if (!freeListPush(list, op, kBoundMethodFreeListMax)) KvObject_GC_Del(op);
}

int methodTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    // Reports the two strong references, so the collector can find cycles such as an object that
    // stores its own bound method. The weak-reference list owns nothing and is left out.
    Kv_VISIT(asMethod(op)->im_func);
    Kv_VISIT(asMethod(op)->im_self);
    return 0;
}

// Functions are compared by equality but the bound objects by identity: the same method read from
// two distinct instances is unequal even if the instances compare equal. Ordering and foreign
// types give NotImplemented.
KvObject *methodRichCompare(KvObject *a, KvObject *b, int op) {
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || !KvMethod_Check(a) || !KvMethod_Check(b))
        Kv_RETURN_NOTIMPLEMENTED;
    int eq = KvObject_RichCompareBool(asMethod(a)->im_func, asMethod(b)->im_func, KvCmp_EQUAL);
    if (eq < 0) return nullptr;
    bool same = eq == 1 && asMethod(a)->im_self == asMethod(b)->im_self;
    if (op == KvCmp_NOT_EQUAL) same = !same;
    return Kv_NEWREF(same ? Kv_True : Kv_False);
}

// Follows methodRichCompare: the function contributes its value hash and the bound object its
// address. Equal methods therefore hash alike, and an unhashable instance does not make its
// methods unhashable.
Kv_hash_t methodHash(KvObject *op) {
    Kv_hash_t x = KvObject_Hash(asMethod(op)->im_func);
    if (x == -1) return -1;
    x ^= Kv_HashPointer(asMethod(op)->im_self);
    // -1 is reserved for errors, so a mixed hash that happens to be -1 becomes -2.
    return x == -1 ? -2 : x;
}

/// New reference to attribute `id` of obj when it exists (whatever its type); null
/// otherwise, with an error only when the read failed.
KvObject *optionalAttr(KvObject *obj, const char *id, bool *failed) noexcept {
    *failed = false;
    KvObject *name = KvUnicode_InternFromString(id);
    KvObject *value = nullptr;
    // Interning can fail too, in which case `name` is null; hence the null-tolerant release.
    if (name == nullptr || KvObject_GetOptionalAttr(obj, name, &value) < 0) {
        *failed = true;
        Kv_XDECREF(name);
        return nullptr;
    }
    Kv_DECREF(name);
    return value;
}

/// As optionalAttr, but a value that is not a str counts as missing.
KvObject *optionalTextAttr(KvObject *obj, const char *id, bool *failed) noexcept {
    KvObject *value = optionalAttr(obj, id, failed);
    // Dropping the value leaves `failed` false, so the caller sees a missing attribute and not an
    // error.
    if (value != nullptr && !KvUnicode_Check(value)) Kv_CLEAR(value);
    return value;
}

KvObject *methodRepr(KvObject *op) {
    KvMethodObject *m = asMethod(op);
    bool failed = false;
    // __name__ is only the fallback for a callable without __qualname__; a qualname that
    // is there but not a str shows as "?" rather than sending us on to __name__.
    KvObject *name = optionalAttr(m->im_func, "__qualname__", &failed);
    // The failure flag has to be checked as well, or an error raised by the first read would be
    // followed by a second lookup.
    if (name == nullptr && !failed) name = optionalAttr(m->im_func, "__name__", &failed);
    if (failed) return nullptr;
    if (name != nullptr && !KvUnicode_Check(name)) Kv_CLEAR(name);
    // `%V` takes the name if there is one and the string after it otherwise. The bound object's
    // repr runs here and may fail, which makes the result null; the name is released either way.
    KvObject *result = KvUnicode_FromFormat("<bound method %V of %R>", name, "?", m->im_self);
    Kv_XDECREF(name);
    return result;
}

// Describes the method as a call, `getattr(im_self, name)`, so that loading it looks the method up
// afresh on the restored object.
KvObject *methodReduce(KvObject *op, KvObject *) {
    KvMethodObject *m = asMethod(op);
    KvObject *nameKey = KvUnicode_InternFromString("__name__");
    if (nameKey == nullptr) return nullptr;
    KvObject *name = KvObject_GetAttr(m->im_func, nameKey);
    Kv_DECREF(nameKey);
    if (name == nullptr) return nullptr;
    // A private name is stored on the class in mangled form, and getattr does no mangling: `__f`
    // on class `A` has to be asked for as `_A__f`. For a method bound to a class, that class
    // supplies the prefix, not its metaclass.
    if (_Kv_IsPrivateName(name)) {
        KvTypeObject *cls = KvType_Check(m->im_self) ? reinterpret_cast<KvTypeObject *>(m->im_self)
                                                     : KV_TYPE(m->im_self);
        KvObject *clsName = KvType_GetName(cls);
        if (clsName == nullptr) {
            Kv_DECREF(name);
            return nullptr;
        }
        KvObject *mangled = _Kv_Mangle(clsName, name);
        Kv_DECREF(clsName);
        // Swaps in the mangled name and releases the old one, even when mangling failed and the
        // new value is null.
        Kv_SETREF(name, mangled);
        if (name == nullptr) return nullptr;
    }
    KvObject *getattrFn = nullptr;
    // Looked up at each call in the interpreter's builtins, where a program may have replaced or
    // deleted the entry; a deleted one gives the RuntimeError below.
    KvObject *builtins = _KvInterpreterState_GET()->builtins;
    if (builtins != nullptr && KvDict_GetItemStringRef(builtins, "getattr", &getattrFn) < 0) {
        Kv_DECREF(name);
        return nullptr;
    }
    if (getattrFn == nullptr) {
        Kv_DECREF(name);
        KvErr_SetString(KvExc_RuntimeError, "lost builtins.getattr");
        return nullptr;
    }
    // `N` hands over the references to `getattrFn` and `name`, so they are not released here,
    // while `O` adds one to the bound object.
    return Kv_BuildValue("N(ON)", getattrFn, m->im_self, name);
}

// A method that is already bound stays as it is: stored as a class attribute and read through an
// instance, it keeps its original `im_self`.
KvObject *methodDescrGet(KvObject *self, KvObject *, KvObject *) { return Kv_NEWREF(self); }

KvObject *methodTypeNew(KvTypeObject *, KvObject *args, KvObject *kwargs) {
    if (!_KvArg_NoKeywords("method", kwargs)) return nullptr;
    // Requires exactly two positional arguments, which the unchecked tuple reads below rely on.
    if (!_KvArg_CheckPositional("method", KvTuple_GET_SIZE(args), 2, 2)) return nullptr;
    KvObject *func = KvTuple_GET_ITEM(args, 0);
    KvObject *self = KvTuple_GET_ITEM(args, 1);
    if (!KvCallable_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    // None is refused only here; KvMethod_New rejects null alone, so native callers can bind None.
    if (self == nullptr || self == Kv_None) {
        KvErr_SetString(KvExc_TypeError, "instance must not be None");
        return nullptr;
    }
    return KvMethod_New(func, self);
}

// ---- instance methods ----

void instanceMethodDealloc(KvObject *op) {
    // As in methodDealloc, untracked before the reference is dropped. There is no free list for
    // this type.
    KvObject_GC_UnTrack(op);
    Kv_DECREF(asInstanceMethod(op)->func);
    KvObject_GC_Del(op);
}

int instanceMethodTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    Kv_VISIT(asInstanceMethod(op)->func);
    return 0;
}

// A direct call adds no first argument; the adapter supplies one only when it is read through an
// instance.
KvObject *instanceMethodCall(KvObject *self, KvObject *args, KvObject *kwargs) {
    return _KvObject_CallWithThread(_KvThreadState_GET(), asInstanceMethod(self)->func, args, kwargs);
}

// Reading through the class passes a null instance and gives back the bare callable. Reading
// through an instance gives a bound method, which is how a callable without binding of its own
// comes to act like a function.
KvObject *instanceMethodDescrGet(KvObject *self, KvObject *instance, KvObject *) {
    KvObject *func = asInstanceMethod(self)->func;
    if (instance == nullptr) return Kv_NEWREF(func);
    return KvMethod_New(func, instance);
}

KvObject *instanceMethodRichCompare(KvObject *a, KvObject *b, int op) {
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || !KvInstanceMethod_Check(a) ||
        !KvInstanceMethod_Check(b))
        Kv_RETURN_NOTIMPLEMENTED;
    int eq = KvObject_RichCompareBool(asInstanceMethod(a)->func, asInstanceMethod(b)->func, KvCmp_EQUAL);
    if (eq < 0) return nullptr;
    // `eq` is 0 or 1 here, as errors have already returned, so logical negation is enough.
    if (op == KvCmp_NOT_EQUAL) eq = !eq;
    return Kv_NEWREF(eq ? Kv_True : Kv_False);
}

KvObject *instanceMethodRepr(KvObject *self) {
    bool failed = false;
    // Just `__name__` is consulted; if it is absent or not a str the repr shows `?`.
    KvObject *name = optionalTextAttr(asInstanceMethod(self)->func, "__name__", &failed);
    if (failed) return nullptr;
    KvObject *result = KvUnicode_FromFormat("<instancemethod %V at %p>", name, "?", self);
    Kv_XDECREF(name);
    return result;
}

// Checks that the argument is callable, which KvInstanceMethod_New does not do for native callers.
KvObject *instanceMethodTypeNew(KvTypeObject *, KvObject *args, KvObject *kwargs) {
    if (!_KvArg_NoKeywords("instancemethod", kwargs)) return nullptr;
    if (!_KvArg_CheckPositional("instancemethod", KvTuple_GET_SIZE(args), 1, 1)) return nullptr;
    KvObject *func = KvTuple_GET_ITEM(args, 0);
    if (!KvCallable_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    return KvInstanceMethod_New(func);
}

constexpr const char *kFuncDoc = "the function (or other callable) implementing a method";

// Read-only because both fields feed the hash: changing one would lose a method already used as a
// dict key.
KvMemberEntry methodMembers[] = {
    {"__func__", Kv_T_OBJREF, offsetof(KvMethodObject, im_func), Kv_READONLY, kFuncDoc},
    {"__self__", Kv_T_OBJREF, offsetof(KvMethodObject, im_self), Kv_READONLY,
     "the instance to which a method is bound"},
    {nullptr, 0, 0, 0, nullptr},
};

// The null setter makes `__doc__` read-only; it has to be changed on the function.
KvGetSetEntry methodGetSet[] = {
    {"__doc__", methodGetDoc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry methodMethods[] = {
    {"__reduce__", KV_CFUNC(methodReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry instanceMethodMembers[] = {
    {"__func__", Kv_T_OBJREF, offsetof(KvInstanceMethodObject, func), Kv_READONLY, kFuncDoc},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry instanceMethodGetSet[] = {
    {"__doc__", instanceMethodGetDoc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

// The vectorcall offset points at a field in each object, and tp_call goes through
// KvVectorcall_Call to that same field, so both ways of calling end in methodVectorcall. Whatever
// creates a method must fill the field in.
KvTypeObject KvMethod_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "method",
    .tp_basicsize = sizeof(KvMethodObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::methodDealloc,
    .tp_vectorcall_off = offsetof(KvMethodObject, vectorcall),
    .tp_repr = kv::methodRepr,
    .tp_hash = kv::methodHash,
    .tp_call = KvVectorcall_Call,
    .tp_getattro = kv::methodGetAttro,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "method(function, instance, /)\n--\n\nCreate a bound instance method object.",
    .tp_traverse = kv::methodTraverse,
    .tp_richcompare = kv::methodRichCompare,
    .tp_weaklistoffset = offsetof(KvMethodObject, im_weakreflist),
    .tp_methods = kv::methodMethods,
    .tp_members = kv::methodMembers,
    .tp_getset = kv::methodGetSet,
    .tp_descr_get = kv::methodDescrGet,
    .tp_new = kv::methodTypeNew,
};

// Shares methodGetAttro with the method type but has no vectorcall field; calls go through
// instanceMethodCall with a tuple and dict.
KvTypeObject KvInstanceMethod_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "instancemethod",
    .tp_basicsize = sizeof(KvInstanceMethodObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::instanceMethodDealloc,
    .tp_repr = kv::instanceMethodRepr,
    .tp_call = kv::instanceMethodCall,
    .tp_getattro = kv::methodGetAttro,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "instancemethod(function, /)\n--\n\nBind a function to a class.",
    .tp_traverse = kv::instanceMethodTraverse,
    .tp_richcompare = kv::instanceMethodRichCompare,
    .tp_members = kv::instanceMethodMembers,
    .tp_getset = kv::instanceMethodGetSet,
    .tp_descr_get = kv::instanceMethodDescrGet,
    .tp_new = kv::instanceMethodTypeNew,
};

// Returns a new reference holding its own references to both arguments. A null `self` is reported
// as an internal error; `func` is not checked and must not be null.
KvObject *KvMethod_New(KvObject *func, KvObject *self) noexcept {
    if (self == nullptr) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Takes a recycled object first and allocates only when the list is empty. Either way the
    // fields are not to be trusted, so all four are set below.
    KvObject *op = _KvFreeList_Take(&_KvInterpreterState_GET()->freelists.bound_methods);
    if (op == nullptr) {
        op = _KvObject_GC_New(&KvMethod_Type);
        if (op == nullptr) return nullptr;
    }
    KvMethodObject *m = kv::asMethod(op);
    m->im_weakreflist = nullptr;
    m->im_func = Kv_NEWREF(func);
    m->im_self = Kv_NEWREF(self);
    m->vectorcall = kv::methodVectorcall;
    // Tracking comes last, since from here on the collector may call methodTraverse and needs
    // valid fields.
    KvObject_GC_Track(op);
    return op;
}

// Returns a borrowed reference, valid while the method lives; a caller that keeps it longer must
// take its own. KvMethod_Self works the same way.
KvObject *KvMethod_Function(KvObject *method) noexcept {
    if (method == nullptr || !KvMethod_Check(method)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::asMethod(method)->im_func;
}

KvObject *KvMethod_Self(KvObject *method) noexcept {
    if (method == nullptr || !KvMethod_Check(method)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::asMethod(method)->im_self;
}

// `func` must not be null, and its callability is not checked. Tracking waits until the field is
// set, as in KvMethod_New.
KvObject *KvInstanceMethod_New(KvObject *func) noexcept {
    KvInstanceMethodObject *im = KvObject_GC_New(KvInstanceMethodObject, &KvInstanceMethod_Type);
    if (im == nullptr) return nullptr;
    im->func = Kv_NEWREF(func);
    KvObject_GC_Track(im);
    return reinterpret_cast<KvObject *>(im);
}

// The result is borrowed from the adapter. Null or an object of another type gives an
// internal-call error, not a crash.
KvObject *KvInstanceMethod_Function(KvObject *im) noexcept {
    if (im == nullptr || !KvInstanceMethod_Check(im)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::asInstanceMethod(im)->func;
}

}  // extern "C"

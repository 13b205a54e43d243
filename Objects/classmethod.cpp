// Objects/classmethod.cpp: classmethod and staticmethod, twin wrappers that bind a stored
// callable to the owner class or not at all. Both copy the callable's identity attributes
// into their own instance dict so that they look like what they wrap.

#include "funcobject.h"

#include "Kavrel.h"
#include "classobject.h"
#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/state.h"

#include <cstddef>

namespace kv {
namespace {

// Provides two descriptor types over one struct that holds a callable and an instance dict.
// Construction goes through newWrapper and setCallable, which stores the callable and copies its
// identity attributes; allocation, collection, members and attribute tables are shared. The types
// part ways on attribute access: classmethodGet returns a method bound to the class,
// staticmethodGet the bare callable, and only staticmethod objects can be called directly.
// Annotation attributes are fetched from the callable on first read and kept in the wrapper's dict
// afterwards.
inline KvCallableWrapperObject *asWrapper(KvObject *op) noexcept {
    return reinterpret_cast<KvCallableWrapperObject *>(op);
}

// Identity attributes copied from the callable, in this order.
constexpr const char *kIdentityNames[] = {"__module__", "__name__", "__qualname__", "__doc__"};

/// Stores callable and copies its identity attributes; 0 or -1. A store of the object
/// already held is a no-op, so the initialiser that follows creation does no extra work.
int setCallable(KvObject *self, KvObject *callable) noexcept {
    // The callable is stored before its attributes are copied, so a failure below returns -1 with
    // the new callable in place and perhaps only some of the attributes.
    KvCallableWrapperObject *w = asWrapper(self);
    if (w->cm_callable == callable) return 0;
    Kv_XSETREF(w->cm_callable, Kv_NEWREF(callable));
    for (const char *id : kIdentityNames) {
        KvObject *name = KvUnicode_InternFromString(id);
        if (name == nullptr) return -1;
        KvObject *value = nullptr;
        // The result is positive when found, zero when absent and negative on error. An absent
        // attribute is skipped without an exception, so a callable lacking __name__ can still be
        // wrapped.
        int found = KvObject_GetOptionalAttr(callable, name, &value);
        int rc = found < 0 ? -1 : 0;
        // Going through the ordinary attribute store puts the value in the wrapper's own dict and
        // leaves the callable unchanged.
        if (found > 0) rc = KvObject_SetAttr(self, name, value);
        // Value is still null when the lookup found nothing, so this release must accept null;
        // both references are dropped before the error return.
        Kv_XDECREF(value);
        Kv_DECREF(name);
        if (rc < 0) return -1;
    }
    return 0;
}

// Memory is released through tp_free because both types can be subclassed, and a subclass may
// bring its own way of freeing.
void wrapperDealloc(KvObject *op) {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asWrapper(op)->cm_callable);
    Kv_XDECREF(asWrapper(op)->cm_dict);
    KV_TYPE(op)->tp_free(op);
}

// Both references must be reported: a function can reach its class, whose dict holds this wrapper,
// and the instance dict can hold anything a user stores in it.
int wrapperTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    Kv_VISIT(asWrapper(op)->cm_callable);
    Kv_VISIT(asWrapper(op)->cm_dict);
    return 0;
}

int wrapperClear(KvObject *op) {
    Kv_CLEAR(asWrapper(op)->cm_callable);
    Kv_CLEAR(asWrapper(op)->cm_dict);
    return 0;
}

/// The one positional argument of construction and initialisation, borrowed, or null.
KvObject *soleArgument(const char *name, KvObject *args, KvObject *kwargs) noexcept {
    // The result is borrowed from args, so it lives only as long as the caller's tuple;
    // setCallable takes its own reference.
    KvObject *callable = nullptr;
    if (!_KvArg_NoKeywords(name, kwargs)) return nullptr;
    if (!KvArg_UnpackTuple(args, name, 1, 1, &callable)) return nullptr;
    return callable;
}

// Allocation zeroes the struct, so cm_callable starts null and the first setCallable with a real
// callable does the full copy. On failure the half-built wrapper is released, which frees whatever
// had been stored.
KvObject *newWrapper(KvTypeObject *type, KvObject *callable) noexcept {
    KvObject *self = KvType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    if (setCallable(self, callable) < 0) {
        Kv_DECREF(self);
        return nullptr;
    }
    return self;
}

KvObject *wrapperNewFor(const char *name, KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *callable = soleArgument(name, args, kwargs);
    return callable == nullptr ? nullptr : newWrapper(type, callable);
}

KvObject *classmethodNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) {
    return wrapperNewFor("classmethod", type, args, kwargs);
}
KvObject *staticmethodNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) {
    return wrapperNewFor("staticmethod", type, args, kwargs);
}

// After a normal construction the same callable arrives again and setCallable returns at once. An
// explicit second call with a different callable replaces the old one and copies its attributes
// over the earlier ones.
int classmethodInit(KvObject *self, KvObject *args, KvObject *kwargs) {
    KvObject *callable = soleArgument("classmethod", args, kwargs);
    return callable == nullptr ? -1 : setCallable(self, callable);
}
int staticmethodInit(KvObject *self, KvObject *args, KvObject *kwargs) {
    KvObject *callable = soleArgument("staticmethod", args, kwargs);
    return callable == nullptr ? -1 : setCallable(self, callable);
}

// The instance serves only to supply a class when owner is null, so the two must not both be null.
// Binding to owner rather than to the defining class means that access through a subclass passes
// the subclass as first argument.
KvObject *classmethodGet(KvObject *self, KvObject *instance, KvObject *owner) {
    if (owner == nullptr) owner = reinterpret_cast<KvObject *>(KV_TYPE(instance));
    return KvMethod_New(asWrapper(self)->cm_callable, owner);
}

// Instance and owner are ignored, so access through the class and through an instance gives the
// same callable.
KvObject *staticmethodGet(KvObject *self, KvObject *, KvObject *) {
    return Kv_NEWREF(asWrapper(self)->cm_callable);
}

// Lets the wrapper be called without attribute access first, for example inside the class body
// that is still defining it. Arguments are passed on unchanged.
KvObject *staticmethodCall(KvObject *self, KvObject *args, KvObject *kwargs) {
    return _KvObject_CallWithThread(_KvThreadState_GET(), asWrapper(self)->cm_callable, args, kwargs);
}

KvObject *classmethodRepr(KvObject *self) {
    return KvUnicode_FromFormat("<classmethod(%R)>", asWrapper(self)->cm_callable);
}
KvObject *staticmethodRepr(KvObject *self) {
    return KvUnicode_FromFormat("<staticmethod(%R)>", asWrapper(self)->cm_callable);
}

// The flag is asked of the callable on each read, so it is never cached. A negative answer is an
// error and is passed on as null.
KvObject *isAbstract(KvObject *self, void *) {
    int flag = _KvObject_HasAbstractFlag(asWrapper(self)->cm_callable);
    if (flag < 0) return nullptr;
    return Kv_NEWREF(flag ? Kv_True : Kv_False);
}

// __annotations__ and __annotate__: the first read caches the callable's value in the
// wrapper's dict; later reads and writes only touch the dict.
KvObject *readThroughDict(KvObject *self, const char *id) noexcept {
    // Returns a new reference to the dict, creating it if the wrapper has none yet, so it must be
    // released on the way out.
    KvObject *dict = KvObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) return nullptr;
    KvObject *name = KvUnicode_InternFromString(id);
    KvObject *result = nullptr;
    // Zero means the key is absent and no error occurred, the one case that consults the callable.
    // A hit has already filled result, and an error leaves it null and falls through to the
    // clean-up.
    if (name != nullptr && KvDict_GetItemRef(dict, name, &result) == 0) {
        result = KvObject_GetAttr(asWrapper(self)->cm_callable, name);
        // A value that could not be cached is dropped, so the caller sees the failure instead of a
        // result with an exception pending.
        if (result != nullptr && KvDict_SetItem(dict, name, result) < 0) Kv_CLEAR(result);
    }
    Kv_XDECREF(name);
    Kv_DECREF(dict);
    return result;
}

// A null value asks for deletion. The callable is never modified, so after a cached entry is
// deleted the next read fetches the callable's value again.
int writeThroughDict(KvObject *self, KvObject *value, const char *id) noexcept {
    KvObject *dict = KvObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) return -1;
    KvObject *name = KvUnicode_InternFromString(id);
    int rc = -1;
    if (name != nullptr) {
        if (value != nullptr) {
            rc = KvDict_SetItem(dict, name, value);
        } else {
            rc = KvDict_DelItem(dict, name);
            // The dict reports a missing key as KeyError, but attribute deletion is expected to
            // raise AttributeError, so that one error is translated; others pass through as they
            // are.
            if (rc < 0 && KvErr_ExceptionMatches(KvExc_KeyError)) {
                KvErr_Clear();
                KvErr_Format(KvExc_AttributeError, "'%.200s' object has no attribute '%U'",
                             KV_TYPE(self)->tp_name, name);
            }
        }
    }
    Kv_XDECREF(name);
    Kv_DECREF(dict);
    return rc;
}

KvObject *getAnnotations(KvObject *self, void *) { return readThroughDict(self, "__annotations__"); }
int setAnnotations(KvObject *self, KvObject *v, void *) { return writeThroughDict(self, v, "__annotations__"); }
KvObject *getAnnotate(KvObject *self, void *) { return readThroughDict(self, "__annotate__"); }
int setAnnotate(KvObject *self, KvObject *v, void *) { return writeThroughDict(self, v, "__annotate__"); }

// Both names expose the same slot and are read-only. Replacing the callable has to go through
// setCallable, which also refreshes the copied attributes.
KvMemberEntry wrapperMembers[] = {
    {"__func__", Kv_T_OBJREF_OR_NONE, offsetof(KvCallableWrapperObject, cm_callable), Kv_READONLY, nullptr},
    {"__wrapped__", Kv_T_OBJREF_OR_NONE, offsetof(KvCallableWrapperObject, cm_callable), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The null setter makes __isabstractmethod__ read-only, while the two annotation entries accept
// both assignment and deletion.
KvGetSetEntry wrapperGetSet[] = {
    {"__isabstractmethod__", isAbstract, nullptr, nullptr, nullptr},
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {"__annotations__", getAnnotations, setAnnotations, nullptr, nullptr},
    {"__annotate__", getAnnotate, setAnnotate, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry wrapperMethods[] = {
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Parameterise the class: a generic alias of it with the given arguments."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

// The dict offset is what gives instances the dict that setCallable and the annotation accessors
// write to. There is no tp_call, so a classmethod object has to be bound through tp_descr_get
// before use.
KvTypeObject KvClassMethod_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "classmethod",
    .tp_basicsize = sizeof(KvCallableWrapperObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::wrapperDealloc,
    .tp_repr = kv::classmethodRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "classmethod(function, /)\n--\n\n"
              "Convert a function to be a class method.\n\n"
              "A class method receives the class as implicit first argument,\n"
              "just like an instance method receives the instance.",
    .tp_traverse = kv::wrapperTraverse,
    .tp_clear = kv::wrapperClear,
    .tp_methods = kv::wrapperMethods,
    .tp_members = kv::wrapperMembers,
    .tp_getset = kv::wrapperGetSet,
    .tp_descr_get = kv::classmethodGet,
    .tp_dictoffset = offsetof(KvCallableWrapperObject, cm_dict),
    .tp_init = kv::classmethodInit,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::classmethodNew,
    .tp_free = KvObject_GC_Del,
};

// Differs from KvClassMethod_Type in its repr, binding, construction and initialisation functions,
// and in having tp_call; a change to the shared tables affects both types.
KvTypeObject KvStaticMethod_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "staticmethod",
    .tp_basicsize = sizeof(KvCallableWrapperObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::wrapperDealloc,
    .tp_repr = kv::staticmethodRepr,
    .tp_call = kv::staticmethodCall,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "staticmethod(function, /)\n--\n\n"
              "Convert a function to be a static method.\n\n"
              "A static method does not receive an implicit first argument.",
    .tp_traverse = kv::wrapperTraverse,
    .tp_clear = kv::wrapperClear,
    .tp_methods = kv::wrapperMethods,
    .tp_members = kv::wrapperMembers,
    .tp_getset = kv::wrapperGetSet,
    .tp_descr_get = kv::staticmethodGet,
    .tp_dictoffset = offsetof(KvCallableWrapperObject, cm_dict),
    .tp_init = kv::staticmethodInit,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::staticmethodNew,
    .tp_free = KvObject_GC_Del,
};

// Native callers skip the argument parsing and the initialiser; newWrapper alone leaves the object
// complete. The caller keeps its own reference to callable.
KvObject *KvClassMethod_New(KvObject *callable) noexcept { return kv::newWrapper(&KvClassMethod_Type, callable); }
KvObject *KvStaticMethod_New(KvObject *callable) noexcept { return kv::newWrapper(&KvStaticMethod_Type, callable); }

}  // extern "C"

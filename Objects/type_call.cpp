// Objects/type_call.cpp: calling a type, generic instance allocation, and looking up and
// calling special methods on an object's type (never its instance dict).

#include "type_deps.h"

#include <cstring>

#include "internal/gc.h"
#include "internal/refcount.h"

using namespace kv;

namespace {


// Tests a flag on the attribute's type, not on the attribute. A method descriptor can be called
// with self as its first argument instead of being bound first, so callers can skip tp_descr_get
// and save a temporary bound object.
bool isUnbound(KvObject *attr) { return (KV_TYPE(attr)->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) != 0; }

// Result of a special-method lookup: the attribute and whether the unbound convention applies.
// The attribute is null when absent (no exception) or when binding failed (exception set).
struct Special {
    Ref attr;
    // When true, the caller must pass self as the first argument. When false, self is already
    // bound in or the attribute is no descriptor, and self must be left out.
    bool unbound = false;
};

// The search starts at the object's type, so an attribute stored on the instance is never found.
// With a null attr, callers tell "absent" from "binding failed" by KvErr_Occurred().
Special lookupSpecialFor(KvObject *self, KvObject *name) {
    Special s;
    KvTypeObject *tp = KV_TYPE(self);
    s.attr.reset(_KvType_LookupRef(tp, name));
    if (!s.attr) return s;
    if (isUnbound(s.attr.get())) {
        s.unbound = true;
        return s;
    }
    // The old attribute stays referenced until get() has returned, because reset() runs only
    // afterwards. A null result leaves attr null with the getter's exception pending.
    if (KvDescrGetFn get = KV_TYPE(s.attr.get())->tp_descr_get)
        s.attr.reset(get(s.attr.get(), self, reinterpret_cast<KvObject *>(tp)));
    return s;
}

// Core of the two maybe-call forms: args[0] is self, nargs counts it.
KvObject *callSpecialCore(KvObject *const *args, size_t nargs, KvObject *name, int *noneFlag) {
    KvObject *self = args[0];
    KvTypeObject *tp = KV_TYPE(self);
    Ref attr{_KvType_LookupRef(tp, name)};
    // Absent: null with no exception, and *noneFlag keeps the value the caller gave it.
    if (!attr) return nullptr;
    if (noneFlag) *noneFlag = 0;
    // None is reported through the flag only to callers that pass one; otherwise it goes on and is
    // called like any other attribute.
    if (attr.get() == Kv_None && noneFlag) {
        *noneFlag = 1;
        return nullptr;
    }
    if (isUnbound(attr.get())) return KvObject_Vectorcall(attr.get(), args, nargs, nullptr);
    if (KvDescrGetFn get = KV_TYPE(attr.get())->tp_descr_get) {
        attr.reset(get(attr.get(), self, reinterpret_cast<KvObject *>(tp)));
        if (!attr) {
            // An AttributeError raised while binding counts as "no such method" and is dropped.
            // Other exceptions stay pending, so callers must check for one after a null result.
            if (KvErr_ExceptionMatches(KvExc_AttributeError)) KvErr_Clear();
            return nullptr;
        }
    }
    // Self is already bound, so it is skipped: for {self, arg} with nargs 2, the call gets args +
    // 1 and a count of 1. The offset flag lets the callee borrow the slot before its first
    // argument for a while, which is valid here because that slot is args[0].
    return KvObject_Vectorcall(attr.get(), args + 1, (nargs - 1) | KV_VECTORCALL_OFFSET_FLAG, nullptr);
}

}  // namespace

// ---- slots of `type` ----

KvObject *kv::typeCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    auto *type = reinterpret_cast<KvTypeObject *>(self);
    Kv_ssize_t nargs = args ? KvTuple_GET_SIZE(args) : 0;
    // The one-argument form belongs to `type` itself; a metaclass derived from it goes straight to
    // tp_new. One argument with keywords falls through to the count check and is refused.
    if (type == &KvType_Type) {
        bool noKw = !kwds || KvDict_Size(kwds) == 0;
        if (nargs == 1 && noKw) return Kv_NEWREF(KV_TYPE(KvTuple_GET_ITEM(args, 0)));
        if (nargs != 3) {
            KvErr_SetString(KvExc_TypeError, "type() takes 1 or 3 arguments");
            return nullptr;
        }
    }
    if (!type->tp_new) {
        KvErr_Format(KvExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    KvObject *obj = type->tp_new(type, args, kwds);
    obj = _Kv_CheckFunctionResult(_KvThreadState_GET(), self, obj, nullptr);
    if (!obj) return nullptr;
    // tp_new may return an object of an unrelated class. It is handed back as it is, without
    // running any initializer.
    if (!_KvObject_HasTypeOrSubtype(obj, type)) return obj;
    // The initializer comes from the object's own type, which may be a subclass of the type that
    // was called.
    KvTypeObject *objType = KV_TYPE(obj);
    if (objType->tp_init && objType->tp_init(obj, args, kwds) < 0) {
        Kv_DECREF(obj);
        return nullptr;
    }
    return obj;
}

// Only checks the shape of the call and stores nothing in self. Keywords are refused beside a
// single argument but accepted with three.
int kv::typeInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    Kv_ssize_t nargs = args ? KvTuple_GET_SIZE(args) : 0;
    if (nargs == 1 && kwds && KvDict_Check(kwds) && KvDict_Size(kwds) != 0) {
        KvErr_SetString(KvExc_TypeError, "type.__init__() takes no keyword arguments");
        return -1;
    }
    if (nargs != 1 && nargs != 3) {
        KvErr_SetString(KvExc_TypeError, "type.__init__() takes 1 or 3 arguments");
        return -1;
    }
    return 0;
}

extern "C" {

// ---- allocation ----

KvObject *_KvType_AllocNoTrack(KvTypeObject *type, Kv_ssize_t nitems) noexcept {
    if (nitems < 0) nitems = 0;
    // (basicsize + (n + 1) * itemsize + 7) rounded down to 8, computed without overflow.
    __int128 objSize = static_cast<__int128>(type->tp_basicsize) +
                       static_cast<__int128>(nitems + 1) * type->tp_itemsize + 7;
    // For basicsize 24, itemsize 8 and 2 items: 24 + 3 * 8 + 7 = 55, rounded down to 48. The sum
    // thus has room for one item more than was asked for.
    objSize &= ~static_cast<__int128>(7);
    // Bytes placed in front of the object: 0, 16 or 32. The managed words come first and the
    // collector's link sits directly before the object.
    size_t pre = 0;
    if (type->tp_flags & Kv_TPFLAGS_HAVE_GC) pre += 16;
    if (type->tp_flags & (Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF)) pre += 16;
    // The shared keys of the class decide the room for its inline values, as
    // _KvObject_InlineValuesSize and _KvObject_PrepareInlineValues do (read here once).
    KvDictKeysObject *shared = nullptr;
    if (type->tp_flags & Kv_TPFLAGS_INLINE_VALUES) {
        if (type->tp_flags & Kv_TPFLAGS_HEAPTYPE)
            shared = reinterpret_cast<KvDictKeysObject *>(reinterpret_cast<KvHeapType *>(type)->heap_shared_keys);
        // Free plus used entries give the full capacity of the shared keys, so each key the class
        // can still add already has a slot. Without shared keys the record is sized for zero
        // values.
        size_t n = shared ? static_cast<size_t>(shared->kt_usable + shared->kt_entrycount) : 0;
        objSize += static_cast<__int128>(splitValuesSize(n));
    }
    __int128 total = objSize + pre;
    // A size below the object header would make the length of the later memset wrap around. Both
    // this and an oversized request end as a memory error.
    if (objSize < static_cast<__int128>(sizeof(KvObject)) || total > KV_SSIZE_T_MAX) {
        KvErr_NoMemory();
        return nullptr;
    }
    char *mem = static_cast<char *>(KvObject_Malloc(static_cast<size_t>(total)));
    if (!mem) {
        KvErr_NoMemory();
        return nullptr;
    }
    // Clears the first 16 bytes only. With a 32-byte prefix those are the managed words, and the
    // collector's link after them is not touched here.
    if (pre) std::memset(mem, 0, 16);
    auto *obj = reinterpret_cast<KvObject *>(mem + pre);
    if (type->tp_flags & Kv_TPFLAGS_HAVE_GC) _KvObject_GC_Link(obj);
    // Clears all that follows the header, inline values included, so fields not yet filled in read
    // as null or zero.
    std::memset(reinterpret_cast<char *>(obj) + sizeof(KvObject), 0, static_cast<size_t>(objSize) - sizeof(KvObject));
    obj->ob_type = type;
    Kv_INCREF(type);
    obj->ob_refword = 1;
    kv::reportCreate(obj);
    // Only types with items have a size field; for others this store would land on an ordinary
    // field.
    if (type->tp_itemsize != 0) KV_SET_SIZE(obj, nitems);
    if (type->tp_flags & Kv_TPFLAGS_INLINE_VALUES) {
        initInlineValuesHeader(obj, shared);  // the record's value slots are already clear
        *(reinterpret_cast<KvObject **>(obj) - 3) = nullptr;  // the managed dict
    }
    // The object is not yet tracked by the collector; KvType_GenericAlloc does that for its
    // callers.
    return obj;
}

KvObject *KvType_GenericAlloc(KvTypeObject *type, Kv_ssize_t nitems) noexcept {
    // Instances of ordinary classes: no items, so the size needs no overflow care, and the
    // collector is counted and tracking done in one step. The result is what the general
    // path below makes (a reference tracer, which watches every creation, takes that path).
    constexpr unsigned long kPlain =
        Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_INLINE_VALUES | Kv_TPFLAGS_HEAPTYPE;
    // All four flags must be present, not just one of them. With itemsize 0 the nitems argument
    // has no effect on the size.
    if ((type->tp_flags & kPlain) == kPlain && type->tp_itemsize == 0 &&
        type->tp_basicsize >= static_cast<Kv_ssize_t>(sizeof(KvObject)) && kv::refTracer.func == nullptr) {
        auto *shared = reinterpret_cast<KvDictKeysObject *>(reinterpret_cast<KvHeapType *>(type)->heap_shared_keys);
        size_t n = shared ? static_cast<size_t>(shared->kt_usable + shared->kt_entrycount) : 0;
        // Same rounding as the general path: a basicsize of 20 becomes 24, and 24 stays 24.
        size_t objSize = ((static_cast<size_t>(type->tp_basicsize) + 7) & ~size_t{7}) + splitValuesSize(n);
        // Managed weak-reference and dict words, then the collector's link.
        constexpr size_t kPre = 32;
        char *mem = static_cast<char *>(KvObject_Malloc(objSize + kPre));
        if (!mem) {
            KvErr_NoMemory();
            return nullptr;
        }
        // One clear covers prefix, object and inline values, so the managed dict word needs no
        // store of its own.
        std::memset(mem, 0, objSize + kPre);
        auto *obj = reinterpret_cast<KvObject *>(mem + kPre);
        obj->ob_type = type;
        Kv_INCREF(type);
        obj->ob_refword = 1;
        initInlineValuesHeader(obj, shared);
        // Tracking comes last, since the collector may visit a tracked object and needs its type
        // and inline values header in place.
        _KvObject_GC_CountAndTrack(obj);
        return obj;
    }
    KvObject *obj = _KvType_AllocNoTrack(type, nitems);
    // A new record is in no list yet: the tracking step needs no test.
    if (obj && (type->tp_flags & Kv_TPFLAGS_HAVE_GC)) kv::gcTrack(kv::currentGCState(), obj);
    return obj;
}

KvObject *_KvType_NewManagedObject(KvTypeObject *type) noexcept {
    KvObject *obj = KvType_GenericAlloc(type, 0);
    // Makes sure a null result comes with an exception, even if the allocator set none.
    if (!obj && !KvErr_Occurred()) KvErr_NoMemory();
    return obj;
}

// Ignores the arguments and goes through tp_alloc, so a type's own allocator is respected.
KvObject *KvType_GenericNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    return type->tp_alloc(type, 0);
}

// ---- special methods ----

KvObject *_KvObject_LookupSpecial(KvObject *obj, KvObject *name) noexcept {
    // Binds even method descriptors, so the result is called without self. It is a new reference,
    // or null with no exception when the attribute is absent.
    KvTypeObject *tp = KV_TYPE(obj);
    KvObject *attr = _KvType_LookupRef(tp, name);
    if (!attr) return nullptr;
    if (KvDescrGetFn get = KV_TYPE(attr)->tp_descr_get) {
        KvObject *bound = get(attr, obj, reinterpret_cast<KvObject *>(tp));
        Kv_DECREF(attr);
        return bound;
    }
    return attr;
}

// Returns 1 when found, 0 when absent and -1 when binding failed. On entry *self holds the object;
// if it is still set after a 1, the caller must pass it as the first argument.
int _KvObject_LookupSpecialMethod(KvObject *name, KvTaggedRef *method, KvTaggedRef *self) noexcept {
    KvObject *obj = taggedObject(*self);
    KvTypeObject *tp = KV_TYPE(obj);
    KvObject *attr = _KvType_LookupRef(tp, name);
    if (!attr) {
        *method = kNullTaggedRef;
        return 0;
    }
    if (isUnbound(attr)) {
        *method = taggedFromNew(attr);
        return 1;
    }
    if (KvDescrGetFn get = KV_TYPE(attr)->tp_descr_get) {
        KvObject *bound = get(attr, obj, reinterpret_cast<KvObject *>(tp));
        Kv_DECREF(attr);
        if (!bound) {
            *method = kNullTaggedRef;
            return -1;
        }
        attr = bound;
    }
    *method = taggedFromNew(attr);
    // Self is released only after binding, which needed the object. The null left in *self tells
    // the caller to pass no self. On the 0 and -1 returns *self is left alone.
    taggedClose(*self);
    *self = kNullTaggedRef;
    return 1;
}

KvObject *_KvObject_CallUnboundNoArgs(int unbound, KvObject *callable, KvObject *self) noexcept {
    if (unbound) return KvObject_CallOneArg(callable, self);
    return KvObject_CallNoArgs(callable);
}

// args holds the arguments without self, which is put in front only for an unbound method. An
// absent method becomes an AttributeError carrying the name, while a binding error is kept.
KvObject *_KvObject_CallSpecialWithArgs(KvObject *self, KvObject *name, KvObject *args,
                                        KvObject *kwargs) noexcept {
    Special s = lookupSpecialFor(self, name);
    if (!s.attr) {
        if (!KvErr_Occurred()) KvErr_SetObject(KvExc_AttributeError, name);
        return nullptr;
    }
    KvThreadState *ts = _KvThreadState_GET();
    if (s.unbound) return _KvObject_CallWithFirst(ts, s.attr.get(), self, args, kwargs);
    return _KvObject_CallWithThread(ts, s.attr.get(), args, kwargs);
}

// args[0] is self and nargs counts it, so nargs must be at least 1; with 0 the subtraction below
// would wrap.
KvObject *_KvObject_CallSpecialVector(KvObject *name, KvObject *const *args, size_t nargs) noexcept {
    KvObject *self = args[0];
    Special s = lookupSpecialFor(self, name);
    if (!s.attr) {
        if (!KvErr_Occurred()) KvErr_SetObject(KvExc_AttributeError, name);
        return nullptr;
    }
    if (s.unbound) return KvObject_Vectorcall(s.attr.get(), args, nargs, nullptr);
    return KvObject_Vectorcall(s.attr.get(), args + 1, (nargs - 1) | KV_VECTORCALL_OFFSET_FLAG, nullptr);
}

KvObject *_KvObject_CallSpecialVectorOrNotImplemented(KvObject *name, KvObject *const *args,
                                                      size_t nargs) noexcept {
    KvObject *self = args[0];
    Special s = lookupSpecialFor(self, name);
    if (!s.attr) {
        if (KvErr_Occurred()) {
            // Only an AttributeError from binding is turned into NotImplemented. Errors raised by
            // the call itself further down, AttributeError included, reach the caller.
            if (!KvErr_ExceptionMatches(KvExc_AttributeError)) return nullptr;
            KvErr_Clear();
        }
        Kv_RETURN_NOTIMPLEMENTED;
    }
    if (s.unbound) return KvObject_Vectorcall(s.attr.get(), args, nargs, nullptr);
    return KvObject_Vectorcall(s.attr.get(), args + 1, (nargs - 1) | KV_VECTORCALL_OFFSET_FLAG, nullptr);
}

KvObject *_KvObject_CallSpecialNoArgsCore(KvObject *self, KvObject *name, int *none_flag) noexcept {
    // If the method gets bound, the core passes args + 1 with a count of 0, and this single slot
    // is the one the offset flag lends out.
    KvObject *args[1] = {self};
    return callSpecialCore(args, 1, name, none_flag);
}

KvObject *_KvObject_CallSpecialOneArgCore(KvObject *self, KvObject *name, KvObject *arg,
                                          int *none_flag) noexcept {
    KvObject *args[2] = {self, arg};
    return callSpecialCore(args, 2, name, none_flag);
}

// Without a flag, null means either an absent method or a failed call; only a pending exception
// tells them apart.
KvObject *_KvObject_MaybeCallSpecialNoArgs(KvObject *self, KvObject *name) noexcept {
    return _KvObject_CallSpecialNoArgsCore(self, name, nullptr);
}

KvObject *_KvObject_MaybeCallSpecialOneArg(KvObject *self, KvObject *name, KvObject *arg) noexcept {
    return _KvObject_CallSpecialOneArgCore(self, name, arg, nullptr);
}

}  // extern "C"

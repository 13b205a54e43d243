// Objects/abstract_iter.cpp: isinstance and issubclass for any pair of objects (metaclass
// hooks, tuples nested to any depth, unions, and class-like objects that only have
// __class__ and __bases__), and the iterator protocol.

#include "internal/call.h"

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

#include "internal/typing.h"


namespace kv {
namespace {

bool isUnion(KvObject *o) noexcept { return KV_IS_TYPE(o, &_KvUnion_Type); }

/// A next operation is a tp_iternext that is neither null nor the placeholder.
bool hasNext(KvTypeObject *tp) noexcept {
    return tp->tp_iternext != nullptr && tp->tp_iternext != &_KvObject_IterNextUnsupported;
}

bool isType(KvObject *o) noexcept { return KvType_Check(o); }

}  // namespace
}  // namespace kv

// ---- class-like objects ------------------------------------------------------------------

extern "C" KvObject *_KvObject_BasesTupleOf(KvObject *cls) noexcept {
    KvObject *bases = nullptr;
    (void)KvObject_GetOptionalAttr(cls, _Kv_STR(__bases__), &bases);
    if (bases && !KvTuple_Check(bases)) Kv_CLEAR(bases);
    return bases;
}

extern "C" int _KvObject_RequireClassLike(KvObject *cls, const char *error) noexcept {
    KvObject *bases = _KvObject_BasesTupleOf(cls);
    if (!bases) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, error);
        return 0;
    }
    Kv_DECREF(bases);
    return 1;
}

extern "C" int _KvObject_BasesReach(KvObject *derived, KvObject *cls) noexcept {
    kv::Ref held;   // keeps `derived` alive while we walk into its bases
    for (;;) {
        if (derived == cls) return 1;
        kv::Ref bases{_KvObject_BasesTupleOf(derived)};
        held = std::move(bases);
        if (!held) return KvErr_Occurred() ? -1 : 0;
        Kv_ssize_t n = KvTuple_GET_SIZE(held.get());
        if (n == 0) return 0;
        if (n == 1) {
            derived = KvTuple_GET_ITEM(held.get(), 0);
            continue;
        }
        if (kv::stackGuard(_KvThreadState_GET(), " in __issubclass__")) return -1;
        for (Kv_ssize_t i = 0; i < n; i++) {
            int r = _KvObject_BasesReach(KvTuple_GET_ITEM(held.get(), i), cls);
            if (r != 0) return r;
        }
        return 0;
    }
}

extern "C" int _KvObject_InstanceOfPlain(KvObject *inst, KvObject *cls) noexcept {
    if (kv::isType(cls)) {
        if (_KvObject_HasTypeOrSubtype(inst, reinterpret_cast<KvTypeObject *>(cls))) return 1;
        KvObject *icls = nullptr;
        if (KvObject_GetOptionalAttr(inst, _Kv_STR(__class__), &icls) < 0) return -1;
        kv::Ref c{icls};
        if (c && c.get() != reinterpret_cast<KvObject *>(KV_TYPE(inst)) && kv::isType(c.get()))
            return KvType_IsSubtype(reinterpret_cast<KvTypeObject *>(c.get()), reinterpret_cast<KvTypeObject *>(cls));
        return 0;
    }
    if (!_KvObject_RequireClassLike(cls, "isinstance() arg 2 must be a type, a tuple of types, or a union"))
        return -1;
    KvObject *icls = nullptr;
    if (KvObject_GetOptionalAttr(inst, _Kv_STR(__class__), &icls) < 0) return -1;
    if (!icls) return 0;
    kv::Ref c{icls};
    return _KvObject_BasesReach(c.get(), cls);
}

extern "C" int _KvObject_SubclassOfPlain(KvObject *derived, KvObject *cls) noexcept {
    if (kv::isType(cls) && kv::isType(derived))
        return KvType_IsSubtype(reinterpret_cast<KvTypeObject *>(derived), reinterpret_cast<KvTypeObject *>(cls));
    if (!_KvObject_RequireClassLike(derived, "issubclass() arg 1 must be a class")) return -1;
    if (!kv::isUnion(cls) &&
        !_KvObject_RequireClassLike(cls, "issubclass() arg 2 must be a class, a tuple of classes, or a union"))
        return -1;
    return _KvObject_BasesReach(derived, cls);
}

extern "C" int _KvObject_CallCheckHook(KvThreadState *tstate, KvObject *cls, KvObject *name, const char *suffix,
                                       KvObject *arg, KvObject **result) noexcept {
    *result = nullptr;
    kv::Ref found{_KvType_LookupRef(KV_TYPE(cls), name)};
    if (!found) return 0;
    KvTypeObject *ft = KV_TYPE(found.get());
    bool unbound = (ft->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) != 0;
    if (!unbound && ft->tp_descr_get) {
        KvObject *bound = ft->tp_descr_get(found.get(), cls, reinterpret_cast<KvObject *>(KV_TYPE(cls)));
        if (!bound) return -1;
        found.reset(bound);
    }
    if (kv::stackGuard(tstate, suffix)) return -1;
    KvObject *args[2] = {cls, arg};
    *result = unbound ? kv::vectorcall(tstate, found.get(), args, 2, nullptr)
                      : kv::vectorcall(tstate, found.get(), args + 1, 1, nullptr);
    return *result ? 1 : -1;
}

extern "C" int _KvObject_IsInstanceWithThread(KvThreadState *tstate, KvObject *inst, KvObject *cls) noexcept {
    if (reinterpret_cast<KvObject *>(KV_TYPE(inst)) == cls) return 1;
    if (KvType_CheckExact(cls)) return _KvObject_InstanceOfPlain(inst, cls);
    if (kv::isUnion(cls)) cls = _KvUnion_Args(cls);
    if (KvTuple_Check(cls)) {
        if (kv::stackGuard(tstate, " in __instancecheck__")) return -1;
        // Hold the tuple: a hook may drop the last other reference to it.
        kv::Ref tuple = kv::Ref::borrow(cls);
        Kv_ssize_t n = KvTuple_GET_SIZE(cls);
        for (Kv_ssize_t i = 0; i < n; i++) {
            int r = _KvObject_IsInstanceWithThread(tstate, inst, KvTuple_GET_ITEM(cls, i));
            if (r != 0) return r;
        }
        return 0;
    }
    KvObject *res = nullptr;
    int rc = _KvObject_CallCheckHook(tstate, cls, _Kv_STR(__instancecheck__), " in __instancecheck__", inst, &res);
    if (rc < 0) return -1;
    if (rc > 0) {
        int ok = KvObject_IsTrue(res);
        Kv_DECREF(res);
        return ok;
    }
    return _KvObject_InstanceOfPlain(inst, cls);
}

extern "C" int KvObject_IsInstance(KvObject *inst, KvObject *cls) noexcept {
    if (!inst || !cls) return kv::nullArgumentInt();
    return _KvObject_IsInstanceWithThread(_KvThreadState_GET(), inst, cls);
}

extern "C" int _KvObject_IsSubclassWithThread(KvThreadState *tstate, KvObject *derived, KvObject *cls) noexcept {
    if (KvType_CheckExact(cls)) {
        if (derived == cls) return 1;
        return _KvObject_SubclassOfPlain(derived, cls);
    }
    if (kv::isUnion(cls)) cls = _KvUnion_Args(cls);
    if (KvTuple_Check(cls)) {
        if (kv::stackGuard(tstate, " in __subclasscheck__")) return -1;
        kv::Ref tuple = kv::Ref::borrow(cls);
        Kv_ssize_t n = KvTuple_GET_SIZE(cls);
        for (Kv_ssize_t i = 0; i < n; i++) {
            int r = _KvObject_IsSubclassWithThread(tstate, derived, KvTuple_GET_ITEM(cls, i));
            if (r != 0) return r;
        }
        return 0;
    }
    KvObject *res = nullptr;
    int rc = _KvObject_CallCheckHook(tstate, cls, _Kv_STR(__subclasscheck__), " in __subclasscheck__", derived, &res);
    if (rc < 0) return -1;
    if (rc > 0) {
        int ok = KvObject_IsTrue(res);
        Kv_DECREF(res);
        return ok;
    }
    return _KvObject_SubclassOfPlain(derived, cls);
}

extern "C" int KvObject_IsSubclass(KvObject *derived, KvObject *cls) noexcept {
    if (!derived || !cls) return kv::nullArgumentInt();
    return _KvObject_IsSubclassWithThread(_KvThreadState_GET(), derived, cls);
}

// ---- iterators ----------------------------------------------------------------------------

extern "C" KvObject *KvObject_GetIter(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    KvTypeObject *t = KV_TYPE(o);
    if (!t->tp_iter) {
        if (KvSequence_Check(o)) {
            return KvSeqIter_New(o);
        }
        KvErr_Format(KvExc_TypeError, "'%.200s' object is not iterable", t->tp_name);
        return nullptr;
    }
    KvObject *res = t->tp_iter(o);
    if (res && !kv::hasNext(KV_TYPE(res))) {
        KvErr_Format(KvExc_TypeError, "%T.__iter__() must return an iterator, not %T", o, res);
        Kv_DECREF(res);
        return nullptr;
    }
    return res;
}

extern "C" KvObject *KvObject_GetAIter(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    KvTypeObject *t = KV_TYPE(o);
    if (!t->tp_as_async || !t->tp_as_async->am_aiter) {
        KvErr_Format(KvExc_TypeError, "'%.200s' object is not an async iterable", t->tp_name);
        return nullptr;
    }
    KvObject *it = t->tp_as_async->am_aiter(o);
    if (it && !KvAIter_Check(it)) {
        KvErr_Format(KvExc_TypeError, "%T.__aiter__() must return an async iterator, not %T", o, it);
        Kv_DECREF(it);
        return nullptr;
    }
    return it;
}

extern "C" int KvIter_Check(KvObject *obj) noexcept { return kv::hasNext(KV_TYPE(obj)); }

extern "C" int KvAIter_Check(KvObject *obj) noexcept {
    KvAsyncSuite *as = KV_TYPE(obj)->tp_as_async;
    return as != nullptr && as->am_anext != nullptr &&
           as->am_anext != reinterpret_cast<KvUnaryFn>(&_KvObject_IterNextUnsupported);
}

extern "C" KvObject *KvIter_Next(KvObject *iter) noexcept {
    if (!iter) return kv::nullArgument();
    KvIterNextFn next = KV_TYPE(iter)->tp_iternext;
    if (!next) {
        KvErr_Format(KvExc_TypeError, "expected an iterator, got '%T'", iter);
        return nullptr;
    }
    KvObject *result = next(iter);
    if (!result && KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_StopIteration)) KvErr_Clear();
    return result;
}

extern "C" int KvIter_NextItem(KvObject *iter, KvObject **item) noexcept {
    if (!iter) {
        *item = nullptr;
        return kv::nullArgumentInt();
    }
    KvIterNextFn next = KV_TYPE(iter)->tp_iternext;
    if (!next) {
        *item = nullptr;
        KvErr_Format(KvExc_TypeError, "expected an iterator, got '%T'", iter);
        return -1;
    }
    *item = next(iter);
    if (*item) return 1;
    if (!KvErr_Occurred()) return 0;
    if (KvErr_ExceptionMatches(KvExc_StopIteration)) {
        KvErr_Clear();
        return 0;
    }
    return -1;
}

extern "C" int KvIter_Send(KvObject *iter, KvObject *arg, KvObject **result) noexcept {
    if (!iter) {
        *result = nullptr;
        return kv::nullArgumentInt();
    }
    KvTypeObject *tp = KV_TYPE(iter);
    if (tp->tp_as_async && tp->tp_as_async->am_send) return tp->tp_as_async->am_send(iter, arg, result);
    if (arg == Kv_None && kv::hasNext(tp))
        *result = tp->tp_iternext(iter);
    else
        *result = kv::callMethodOneArg(iter, _Kv_STR(send), arg);
    if (*result) return 1;
    return _KvGen_FetchStopIterationValue(result) == 0 ? 0 : -1;
}

extern "C" KvIterSendPair _KvIter_Send(KvObject *iter, KvObject *arg) noexcept {
    KvIterSendPair pair{nullptr, 0};
    pair.status = KvIter_Send(iter, arg, &pair.object);
    return pair;
}

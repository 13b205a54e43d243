// Modules/_functools/functools_keywrapper.cpp: functools.KeyWrapper, the key object that cmp_to_key makes:
// calling it wraps a value, and comparing two wrapped values asks the user's comparison.

#include <cstddef>

#include "functools_internal.h"

#include "internal/ref.h"

namespace kv::functools {
namespace {

// A comparison function is turned into orderable key objects in two steps. newKeyWrapper makes a
// wrapper that has compare but no obj; calling it makes another wrapper of the same type, with the
// same compare and the value as obj. Comparing two such keys calls compare on both values and
// tests its result against zero with the requested operator.
struct KeyWrapperObject {
    KvObject ob_base;
    KvObject *compare;
    KvObject *obj;       // null until the wrapper is called
};

KeyWrapperObject *asWrapper(KvObject *op) noexcept { return reinterpret_cast<KeyWrapperObject *>(op); }

KvObject *wrap(KvTypeObject *type, KvObject *compare, KvObject *obj) noexcept {
    KeyWrapperObject *w = KvObject_GC_New(KeyWrapperObject, type);
    if (!w) return nullptr;
    // Both fields are set before tracking starts, so the collector never visits an uninitialised
    // pointer.
    w->compare = Kv_NewRef(compare);
    w->obj = Kv_XNewRef(obj);
    KvObject_GC_Track(w);
    return reinterpret_cast<KvObject *>(w);
}

KvObject *kwCall(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"obj", nullptr};
    KvObject *obj;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:K", const_cast<char **>(keywords), &obj)) return nullptr;
    // self is left unchanged, so one wrapper can make keys for a whole sequence.
    return wrap(KV_TYPE(self), asWrapper(self)->compare, obj);
}

KvObject *kwRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    if (KV_TYPE(other) != KV_TYPE(self)) {
        KvErr_SetString(KvExc_TypeError, "other argument must be K instance");
        return nullptr;
    }
    KeyWrapperObject *a = asWrapper(self), *b = asWrapper(other);
    // A wrapper that was never called has no value to compare, so it raises instead of passing
    // null on.
    if (!a->obj || !b->obj) {
        KvErr_SetString(KvExc_AttributeError, "object");
        return nullptr;
    }
    KvObject *pair[2] = {a->obj, b->obj};
    // The comparison may run code that replaces obj on either wrapper, so the values and the
    // function are held until the call is over.
    Ref hold1 = Ref::borrow(a->obj), hold2 = Ref::borrow(b->obj), compare = Ref::borrow(a->compare);
    Ref res{KvObject_Vectorcall(compare.get(), pair, 2, nullptr)};
    if (!res) return nullptr;
    Ref zero{KvLong_FromLong(0)};
    if (!zero) return nullptr;
    // Any operator works this way: if compare returns -1, "less than" asks -1 < 0 and is true,
    // while "greater than" is false.
    return KvObject_RichCompare(res.get(), zero.get(), op);
}

KvObject *kwTextSignature(KvObject *, void *) noexcept { return KvUnicode_FromString("(obj)"); }

int kwTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    // Each instance holds a reference to its heap type, so the type is visited along with the
    // fields.
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(asWrapper(self)->compare);
    Kv_VISIT(asWrapper(self)->obj);
    return 0;
}

int kwClear(KvObject *self) noexcept {
    Kv_CLEAR(asWrapper(self)->compare);
    Kv_CLEAR(asWrapper(self)->obj);
    return 0;
}

void kwDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    // Untracking comes first so that the collector cannot visit a half-cleared object. The type is
    // released last because tp_free is read from it.
    KvObject_GC_UnTrack(self);
    kwClear(self);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// The flags are 0, not read-only, so obj can be replaced from outside.
KvMemberEntry kwMembers[] = {
    {"obj", Kv_T_OBJREF, offsetof(KeyWrapperObject, obj), 0, "Value wrapped by a key function."},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry kwGetSets[] = {
    {"__text_signature__", kwTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry kwSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(kwDealloc)},
    {Kv_tp_call, reinterpret_cast<void *>(kwCall)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(kwTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(kwClear)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(kwRichCompare)},
    {Kv_tp_members, kwMembers},
    {Kv_tp_getset, kwGetSets},
    {0, nullptr},
};

// Direct instantiation is disallowed, so wrappers come from newKeyWrapper or from calling an
// existing one.
KvType_Spec kwSpec = {"functools.KeyWrapper", static_cast<int32_t>(sizeof(KeyWrapperObject)), 0,
                      Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                          Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                      kwSlots};

}  // namespace

KvObject *newKeyWrapper(FunctoolsState *st, KvObject *compare) noexcept {
    return wrap(st->key_wrapper_type, compare, nullptr);
}

KvTypeObject *makeKeyWrapperType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &kwSpec, nullptr));
}

}  // namespace kv::functools

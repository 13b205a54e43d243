// Modules/_collections/collections_tuplegetter.cpp: collections._tuplegetter, the read-only descriptor that
// named-tuple classes use to read one field of the tuple by its position.

#include <cstddef>

#include "collections_internal.h"

#include "internal/method_args.h"
#include "internal/ref.h"

namespace kv::collections {
namespace {

// Reading a named-tuple field ends up in tgGet, which takes the position stored in the descriptor
// and returns that item of the instance. tgNew fills the position and the doc object, and no code
// here changes the position afterwards. tgReduce hands back the type with the same two values, so
// a copy is rebuilt through tgNew. The type is created at run time from tgSpec, so an instance
// owns a reference to its type as well as to its doc.
struct TupleGetterObject {
    KvObject ob_base;
    Kv_ssize_t index;
    KvObject *doc;
};

// The index must directly follow the object header with no padding, and doc must come later;
// reordering the fields stops the build.
static_assert(offsetof(TupleGetterObject, index) == sizeof(KvObject) &&
              offsetof(TupleGetterObject, doc) > offsetof(TupleGetterObject, index));

TupleGetterObject *asGetter(KvObject *op) noexcept { return reinterpret_cast<TupleGetterObject *>(op); }

KvObject *tgNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    if (kwargs && KvDict_GET_SIZE(kwargs) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "_tuplegetter");
        return nullptr;
    }
    if (!_KvArg_CheckPositional("_tuplegetter", KvTuple_GET_SIZE(args), 2, 2)) return nullptr;
    Kv_ssize_t index;
    // The index is converted before allocation, so a bad argument leaves nothing to release. No
    // range check is made here; tgGet does that against the actual tuple.
    if (!sizeArg(KvTuple_GET_ITEM(args, 0), &index)) return nullptr;
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    asGetter(self)->index = index;
    asGetter(self)->doc = Kv_NewRef(KvTuple_GET_ITEM(args, 1));
    return self;
}

KvObject *tgGet(KvObject *self, KvObject *obj, KvObject *) noexcept {
    // Access through the class arrives without an instance and yields the descriptor itself.
    if (!obj || obj == Kv_None) return Kv_NewRef(self);
    Kv_ssize_t index = asGetter(self)->index;
    if (!KvTuple_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "descriptor for index '%zd' for tuple subclasses doesn't apply to '%s' object",
                     index, KV_TYPE(obj)->tp_name);
        return nullptr;
    }
    // The unsigned cast lets one comparison catch both ends: for a 3-tuple, index 3 fails as 3 >=
    // 3, and -1 becomes a huge value and fails too.
    if (static_cast<size_t>(index) >= static_cast<size_t>(KvTuple_GET_SIZE(obj))) {
        KvErr_SetString(KvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return Kv_NewRef(KvTuple_GET_ITEM(obj, index));
}

// A null value means deletion. Having this slot also makes the type a data descriptor, so it wins
// over an instance dictionary entry of the same name.
int tgSet(KvObject *, KvObject *, KvObject *value) noexcept {
    KvErr_SetString(KvExc_AttributeError, value ? "can't set attribute" : "can't delete attribute");
    return -1;
}

KvObject *tgReduce(KvObject *self, KvObject *) noexcept {
    return Kv_BuildValue("(O(nO))", reinterpret_cast<KvObject *>(KV_TYPE(self)), asGetter(self)->index,
                         asGetter(self)->doc);
}

KvObject *tgRepr(KvObject *self) noexcept {
    return KvUnicode_FromFormat("%s(%zd, %R)", shortTypeName(KV_TYPE(self)), asGetter(self)->index,
                                asGetter(self)->doc);
}

int tgTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(asGetter(self)->doc);
    return 0;
}

int tgClear(KvObject *self) noexcept {
    Kv_CLEAR(asGetter(self)->doc);
    return 0;
}

// The collector must stop tracking the object before its fields go. The type is released last
// because tp_free is reached through it.
void tgDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(asGetter(self)->doc);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry tgMethods[] = {
    {"__reduce__", KV_CFUNC(tgReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry tgMembers[] = {
    {"__doc__", Kv_T_OBJREF_OR_NONE, offsetof(TupleGetterObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry tgSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(tgDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(tgRepr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(tgTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(tgClear)},
    {Kv_tp_methods, tgMethods},
    {Kv_tp_members, tgMembers},
    {Kv_tp_descr_get, reinterpret_cast<void *>(tgGet)},
    {Kv_tp_descr_set, reinterpret_cast<void *>(tgSet)},
    {Kv_tp_new, reinterpret_cast<void *>(tgNew)},
    {0, nullptr},
};

KvType_Spec tgSpec = {"collections._tuplegetter", static_cast<int32_t>(sizeof(TupleGetterObject)), 0,
                      Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, tgSlots};

}  // namespace

KvTypeObject *makeTupleGetterType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &tgSpec, nullptr));
}

}  // namespace kv::collections

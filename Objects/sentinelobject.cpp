// Objects/sentinelobject.cpp: unique named marker objects. A sentinel keeps its identity
// through copying, and pickles as a reference to the global of its name.

#include "namespaceobject.h"

#include "Kavrel.h"
#include "internal/typing.h"
#include "internal/ref.h"
#include "internal/state.h"

#include <cstddef>

namespace kv {
namespace {

// Defines the sentinel type: small collector-tracked objects holding a name, a module and an
// optional repr string. Both constructors, the type's own call and the C-level KvSentinel_New,
// check or convert their arguments and then meet in _KvSentinel_Create, the one place where an
// instance is allocated and its fields are filled. Copying and deep copying hand back the same
// object, so identity tests keep working on the result. The fields may be null once the collector
// has cleared an instance, and the repr and reduce code allow for that.
inline KvSentinelObject *asSentinel(KvObject *op) noexcept { return reinterpret_cast<KvSentinelObject *>(op); }

// The name is read-only because __reduce__ returns it as the global to look up. __module__ has no
// such flag, so code may rebind it, to an arbitrary object if it likes.
KvMemberEntry sentinelMembers[] = {
    {"__name__", Kv_T_OBJREF_OR_NONE, offsetof(KvSentinelObject, name), Kv_READONLY, nullptr},
    {"__module__", Kv_T_OBJREF_OR_NONE, offsetof(KvSentinelObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry sentinelMethods[] = {
    {"__copy__", KV_CFUNC(_KvSentinel_Copy), METH_ZEROARGS, nullptr},
    {"__deepcopy__", KV_CFUNC(_KvSentinel_DeepCopy), METH_ONEARG, nullptr},
    {"__reduce__", KV_CFUNC(_KvSentinel_Reduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only the | slot is filled, so an expression such as MISSING | int is handled by the same
// function that builds type unions.
KvNumberSuite sentinelAsNumber = [] {
    KvNumberSuite s{};
    s.nb_or = _Kv_union_type_or;
    return s;
}();

}  // namespace
}  // namespace kv

extern "C" {

// The flags leave out the base-type flag, so the type cannot be subclassed. Hashing is the generic
// one for objects, which matches the lack of a comparison slot: two sentinels with equal names
// stay different keys.
KvTypeObject KvSentinel_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "sentinel",
    .tp_basicsize = sizeof(KvSentinelObject),
    .tp_itemsize = 0,
    .tp_dealloc = _KvSentinel_Dealloc,
    .tp_repr = _KvSentinel_Repr,
    .tp_as_num = &kv::sentinelAsNumber,
    .tp_hash = KvObject_GenericHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "sentinel(name, /, *, repr=None)\n--\n\nCreate a unique sentinel object with the given name.",
    .tp_traverse = _KvSentinel_Traverse,
    .tp_clear = _KvSentinel_Clear,
    .tp_methods = kv::sentinelMethods,
    .tp_members = kv::sentinelMembers,
    .tp_new = _KvSentinel_TypeNew,
    .tp_free = KvObject_GC_Del,
};

// Takes its own references to name, module and repr, so callers keep and release theirs. A null
// repr is stored as null and means that the name serves as the repr.
KvObject *_KvSentinel_Create(KvTypeObject *type, KvObject *name, KvObject *module, KvObject *repr) noexcept {
    KvObject *self = _KvObject_GC_New(type);
    if (self == nullptr) return nullptr;
    KvSentinelObject *s = kv::asSentinel(self);
    s->name = Kv_NewRef(name);
    s->module = Kv_NewRef(module);
    s->repr = repr ? Kv_NewRef(repr) : nullptr;
    // Tracking comes last, since the collector may traverse the object from this point on and must
    // find its fields set.
    KvObject_GC_Track(self);
    return self;
}

KvObject *_KvSentinel_TypeNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // One positional-only name, and the keyword-only "repr".
    static const char *const kwlist[] = {"", "repr", nullptr};
    KvObject *name = nullptr;
    // Starting from None makes an omitted repr and an explicit repr=None take the same path below.
    KvObject *repr = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O|$O:sentinel", kwlist, &name, &repr)) return nullptr;
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("sentinel", "argument 1", "str", name);
        return nullptr;
    }
    if (repr == Kv_None) {
        // None becomes null here, the form _KvSentinel_Create and _KvSentinel_Repr expect for "no
        // repr given".
        repr = nullptr;
    } else if (!KvUnicode_Check(repr)) {
        _KvArg_BadArgument("sentinel", "argument 'repr'", "str or None", repr);
        return nullptr;
    }
    return _KvSentinel_Create(type, name, _KvTyping_CallerModule(), repr);
}

// Returns a new reference, or nullptr when one of the strings cannot be made. A null module_name
// stores None as the module, and a null repr leaves the name to serve as repr.
KvObject *KvSentinel_New(const char *name, const char *module_name, const char *repr) noexcept {
    kv::Ref nameObj(KvUnicode_FromString(name));
    if (!nameObj) return nullptr;
    kv::Ref moduleObj = module_name ? kv::Ref(KvUnicode_FromString(module_name)) : kv::Ref::borrow(Kv_None);
    if (!moduleObj) return nullptr;
    kv::Ref reprObj;
    if (repr != nullptr) {
        reprObj.reset(KvUnicode_FromString(repr));
        if (!reprObj) return nullptr;
    }
    return _KvSentinel_Create(&KvSentinel_Type, nameObj.get(), moduleObj.get(), reprObj.get());
}

void _KvSentinel_Dealloc(KvObject *self) noexcept {
    // Untracking comes first, so the collector cannot visit the object while its fields are being
    // dropped.
    KvObject_GC_UnTrack(self);
    _KvSentinel_Clear(self);
    KV_TYPE(self)->tp_free(self);
}

// Cycles are possible because __module__ is writable: after s.__module__ = [s], the list and the
// sentinel keep each other alive until the collector breaks the loop.
int _KvSentinel_Traverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    KvSentinelObject *s = kv::asSentinel(self);
    Kv_VISIT(s->name);
    Kv_VISIT(s->module);
    Kv_VISIT(s->repr);
    return 0;
}

int _KvSentinel_Clear(KvObject *self) noexcept {
    KvSentinelObject *s = kv::asSentinel(self);
    Kv_CLEAR(s->name);
    Kv_CLEAR(s->module);
    Kv_CLEAR(s->repr);
    return 0;
}

KvObject *_KvSentinel_Repr(KvObject *self) noexcept {
    KvSentinelObject *s = kv::asSentinel(self);
    KvObject *text = s->repr ? s->repr : s->name;
    if (text == nullptr) return KvUnicode_FromString("<sentinel>");  // cleared by the collector
    return Kv_NewRef(text);
}

KvObject *_KvSentinel_Copy(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }

// The memo argument is ignored: no new object is made, so there is nothing to record in it.
KvObject *_KvSentinel_DeepCopy(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }

KvObject *_KvSentinel_Reduce(KvObject *self, KvObject *) noexcept {
    KvObject *name = kv::asSentinel(self)->name;
    return name ? Kv_NewRef(name) : KvUnicode_FromString("");
}

}  // extern "C"

// Objects/unionobject.cpp: typing.Union, what `int | str` makes, and the builder every union
// goes through. Members keep the order of first appearance; nested unions are flattened, None
// becomes the None type, and duplicates are decided by equality (a set for the hashable
// members, a linear scan for the others).

#include "internal/typing.h"

#include "internal/ref.h"

#include <climits>
#include <cstddef>

namespace kv {
namespace {

// The cast is unchecked: the caller must know that the object is a union, either from isUnion or
// because a type slot handed it in as self.
inline KvUnionObj *asUnion(KvObject *o) noexcept { return reinterpret_cast<KvUnionObj *>(o); }

// This is an exact type match, so an instance of a subtype would not be treated as a union.
inline bool isUnion(KvObject *o) noexcept { return KV_IS_TYPE(o, &_KvUnion_Type); }

KvObject *noneType() noexcept { return reinterpret_cast<KvObject *>(&_KvNone_Type); }

// Untracking comes first so that the collector cannot traverse a half-released object. Weak
// references are cleared while the fields are still intact, since their callbacks can run other
// code. XDECREF is needed because unhashable_args and parameters may be null.
void unionDealloc(KvObject *self) noexcept {
    KvUnionObj *u = asUnion(self);
    KvObject_GC_UnTrack(self);
    if (u->weakreflist) KvObject_ClearWeakRefs(self);
    Kv_XDECREF(u->args);
    Kv_XDECREF(u->hashable_args);
    Kv_XDECREF(u->unhashable_args);
    Kv_XDECREF(u->parameters);
    KV_TYPE(self)->tp_free(self);
}

int unionTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    KvUnionObj *u = asUnion(self);
    Kv_VISIT(u->args);
    Kv_VISIT(u->hashable_args);
    Kv_VISIT(u->unhashable_args);
    Kv_VISIT(u->parameters);
    return 0;
}

// The hash is that of the frozen set, so it ignores order: int | str and str | int hash alike, as
// unionEqual requires.
Kv_hash_t unionHash(KvObject *self) noexcept {
    KvUnionObj *u = asUnion(self);
    if (u->unhashable_args) {
        Kv_ssize_t n = KvTuple_GET_SIZE(u->unhashable_args);
        // Members are hashed again so that the caller sees a member's own error, such as the one a
        // list raises. The general message below is reached only if each of them hashes
        // successfully this time.
        for (Kv_ssize_t i = 0; i < n; ++i)
            if (KvObject_Hash(KvTuple_GET_ITEM(u->unhashable_args, i)) == -1) return -1;
        KvErr_Format(KvExc_TypeError, "union contains %zd unhashable elements", n);
        return -1;
    }
    return KvObject_Hash(u->hashable_args);
}

/// Every item of `a` is in `b` (by ==): 1, 0, or -1 on error.
int allContained(KvObject *a, KvObject *b) noexcept {
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(a); ++i) {
        int has = KvSequence_Contains(b, KvTuple_GET_ITEM(a, i));
        if (has <= 0) return has;
    }
    return 1;
}

// Order plays no part: the hashable members compare as sets, the others by mutual containment.
// Returns 1, 0, or -1 with an exception set.
int unionEqual(KvUnionObj *a, KvUnionObj *b) noexcept {
    int eq = KvObject_RichCompareBool(a->hashable_args, b->hashable_args, KvCmp_EQUAL);
    if (eq <= 0) return eq;
    // A null tuple means that the builder met no unhashable member, so one null and one non-null
    // side cannot be equal.
    if (!a->unhashable_args && !b->unhashable_args) return 1;
    if (!a->unhashable_args || !b->unhashable_args) return 0;
    if (KvTuple_GET_SIZE(a->unhashable_args) != KvTuple_GET_SIZE(b->unhashable_args)) return 0;
    int rc = allContained(a->unhashable_args, b->unhashable_args);
    if (rc <= 0) return rc;
    // Equal sizes and one direction do not settle it: with a user-defined ==, two items of a may
    // both match the same item of b. The second pass catches a b item that is left without a
    // match.
    return allContained(b->unhashable_args, a->unhashable_args);
}

// Unions have no ordering, and a comparison with something else is left to the other operand
// through NotImplemented.
KvObject *unionRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    if (!isUnion(b) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL)) Kv_RETURN_NOTIMPLEMENTED;
    int eq = unionEqual(asUnion(a), asUnion(b));
    if (eq < 0) return nullptr;
    return KvBool_FromLong(op == KvCmp_EQUAL ? eq : !eq);
}

KvObject *unionRepr(KvObject *self) noexcept {
    KvObject *args = asUnion(self)->args;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // The size passed allows six characters a member, so three members give 18. When 6 * n would
    // overflow, n itself is used.
    KvUnicodeWriter *w = KvUnicodeWriter_Create(n > KV_SSIZE_T_MAX / 6 ? n : 6 * n);
    if (!w) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if ((i > 0 && KvUnicodeWriter_WriteASCII(w, " | ", 3) < 0) ||
            _KvTyping_WriteTypeRepr(w, KvTuple_GET_ITEM(args, i)) < 0) {
            // The writer is still owned here: each path must either discard it or finish it.
            KvUnicodeWriter_Discard(w);
            return nullptr;
        }
    }
    return KvUnicodeWriter_Finish(w);
}

// Computed on first use and kept in the union. The result is borrowed from that cache; null means
// an error, and the next call tries again.
KvObject *unionParameters(KvUnionObj *u) noexcept {
    if (!u->parameters) u->parameters = _KvTyping_CollectParameters(u->args);
    return u->parameters;
}

// The substituted arguments go through the builder again, because substitution can create
// duplicates or nested unions. For T | int subscripted with int, the arguments become int and int,
// and the result is plain int.
KvObject *unionSubscript(KvObject *self, KvObject *item) noexcept {
    KvObject *params = unionParameters(asUnion(self));
    if (!params) return nullptr;
    Ref args(_KvTyping_SubstituteParameters(self, asUnion(self)->args, params, item));
    if (!args) return nullptr;
    return _KvUnion_FromTuple(args.get());
}

KvObject *unionGetAttro(KvObject *self, KvObject *name) noexcept {
    // This one name is answered by the type instead of the instance; the others take the generic
    // lookup.
    if (KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "__module__"))
        return KvObject_GetAttr(reinterpret_cast<KvObject *>(KV_TYPE(self)), name);
    return KvObject_GenericGetAttr(self, name);
}

KvObject *getName(KvObject *, void *) noexcept { return KvUnicode_FromString("Union"); }

KvObject *getOrigin(KvObject *self, void *) noexcept { return Kv_NewRef(reinterpret_cast<KvObject *>(KV_TYPE(self))); }

KvObject *getParameters(KvObject *self, void *) noexcept {
    KvObject *p = unionParameters(asUnion(self));
    // The cached tuple is borrowed, so the caller gets a reference of its own. Otherwise releasing
    // the result would take away the union's reference.
    return p ? Kv_NewRef(p) : nullptr;
}

// Class creation calls this hook for a base that is not itself a type, so raising here is what
// rejects a union as a base class.
KvObject *mroEntries(KvObject *self, KvObject *) noexcept {
    KvErr_Format(KvExc_TypeError, "Cannot subclass %R", self);
    return nullptr;
}

// Several parameters arrive as one tuple and become separate members; a single one, as in
// Union[int], comes back as int itself.
KvObject *classGetItem(KvObject *, KvObject *item) noexcept { return _KvUnion_FromTuple(item); }

// Read-only, because the hashable and unhashable parts were derived from args at build time and
// would no longer match a replaced tuple.
KvMemberEntry unionMembers[] = {
    {"__args__", Kv_T_OBJREF, offsetof(KvUnionObj, args), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry unionGetSets[] = {
    {"__name__", getName, nullptr, nullptr, nullptr},
    {"__qualname__", getName, nullptr, nullptr, nullptr},
    {"__origin__", getOrigin, nullptr, nullptr, nullptr},
    {"__parameters__", getParameters, nullptr, "Type variables in the types.UnionType.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry unionMethods[] = {
    {"__mro_entries__", KV_CFUNC(mroEntries), METH_ONEARG, nullptr},
    {"__class_getitem__", KV_CFUNC(classGetItem), METH_ONEARG | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only the | operator is filled in; value initialisation leaves the other slots null.
KvNumberSuite unionAsNumber = [] {
    KvNumberSuite s{};
    s.nb_or = _KvUnion_NumberOr;
    return s;
}();

KvMappingSuite unionAsMapping = {nullptr, unionSubscript, nullptr};

/// A builder fed with left then right.
KvObject *unionOfPair(KvObject *left, KvObject *right, bool checked) noexcept {
    KvUnionBuilder b;
    // A failed Init leaves nothing behind to release. After a failed add the builder must be
    // released here, whereas Build does that itself.
    if (!_KvUnionBuilder_Init(&b, checked)) return nullptr;
    if (!_KvUnionBuilder_AddArg(&b, left) || !_KvUnionBuilder_AddArg(&b, right)) {
        _KvUnionBuilder_Release(&b);
        return nullptr;
    }
    return _KvUnionBuilder_Build(&b);
}

}  // namespace
}  // namespace kv

extern "C" {

// A non-zero tp_weaklistoffset is what lets unions be weakly referenced, and it obliges
// unionDealloc to clear those references.
KvTypeObject _KvUnion_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "typing.Union",
    .tp_basicsize = sizeof(KvUnionObj),
    .tp_itemsize = 0,
    .tp_dealloc = kv::unionDealloc,
    .tp_repr = kv::unionRepr,
    .tp_as_num = &kv::unionAsNumber,
    .tp_as_map = &kv::unionAsMapping,
    .tp_hash = kv::unionHash,
    .tp_getattro = kv::unionGetAttro,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "Represent a union type\n\nE.g. for int | str",
    .tp_traverse = kv::unionTraverse,
    .tp_richcompare = kv::unionRichCompare,
    .tp_weaklistoffset = offsetof(KvUnionObj, weakreflist),
    .tp_methods = kv::unionMethods,
    .tp_members = kv::unionMembers,
    .tp_getset = kv::unionGetSets,
    .tp_alloc = KvType_GenericAlloc,
    .tp_free = KvObject_GC_Del,
};

// Every field is set before the first allocation can fail, so Release may be called even after a
// false return. unhashable_args stays null until a member needs it.
bool _KvUnionBuilder_Init(KvUnionBuilder *b, bool checked) noexcept {
    b->unhashable_args = nullptr;
    b->checked = checked;
    b->hashable_args = nullptr;
    b->args = KvList_New(0);
    if (!b->args) return false;
    b->hashable_args = KvSet_New(nullptr);
    if (!b->hashable_args) {
        Kv_CLEAR(b->args);
        return false;
    }
    return true;
}

void _KvUnionBuilder_Release(KvUnionBuilder *b) noexcept {
    Kv_CLEAR(b->args);
    Kv_CLEAR(b->hashable_args);
    Kv_CLEAR(b->unhashable_args);
}

// Adds one member, without converting None or flattening unions; AddArg does that. A duplicate
// counts as success: int, str, int leaves int and str in args. After false, release the builder,
// since the set may already hold a member that args lacks.
bool _KvUnionBuilder_AddUnchecked(KvUnionBuilder *b, KvObject *member) noexcept {
    if (KvObject_Hash(member) != -1) {
        int has = KvSet_Contains(b->hashable_args, member);
        if (has < 0) return false;
        if (has) return true;
        if (KvSet_Add(b->hashable_args, member) < 0) return false;
    } else {
        // Whatever the hash raised, the member is kept and compared by equality instead.
        KvErr_Clear();
        // The list is created by the first unhashable member; later ones are searched for in it by
        // ==.
        if (b->unhashable_args) {
            int has = KvSequence_Contains(b->unhashable_args, member);
            if (has < 0) return false;
            if (has) return true;
        } else if (!(b->unhashable_args = KvList_New(0))) {
            return false;
        }
        if (KvList_Append(b->unhashable_args, member) < 0) return false;
    }
    return KvList_Append(b->args, member) == 0;
}

// The order matters: None is converted first, then a union is flattened through its args, and only
// a remaining single member is type-checked.
bool _KvUnionBuilder_AddArg(KvUnionBuilder *b, KvObject *member) noexcept {
    if (member == Kv_None) member = kv::noneType();
    if (kv::isUnion(member)) return _KvUnionBuilder_AddTuple(b, kv::asUnion(member)->args);
    if (!b->checked) return _KvUnionBuilder_AddUnchecked(b, member);
    // The check may return a different object from the one passed in, and that result is what gets
    // stored.
    kv::Ref checked(_KvUnion_TypeCheck(member));
    return checked && _KvUnionBuilder_AddUnchecked(b, checked.get());
}

// Stops at the first failure and keeps the members added so far. An empty tuple succeeds, and
// Build reports the missing members.
bool _KvUnionBuilder_AddTuple(KvUnionBuilder *b, KvObject *tuple) noexcept {
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(tuple); ++i)
        if (!_KvUnionBuilder_AddArg(b, KvTuple_GET_ITEM(tuple, i))) return false;
    return true;
}

// Uses up the builder: the local guard releases it on each return path, failed or not.
KvObject *_KvUnionBuilder_Build(KvUnionBuilder *b) noexcept {
    struct Release {
        KvUnionBuilder *b;
        ~Release() { _KvUnionBuilder_Release(b); }
    } release{b};
    Kv_ssize_t n = KvList_GET_SIZE(b->args);
    if (n == 0) {
        KvErr_SetString(KvExc_TypeError, "Cannot take a Union of no types.");
        return nullptr;
    }
    // A single distinct member is returned as it is, so Union[int, int] is int. The new reference
    // is taken before the guard empties the list.
    if (n == 1) return Kv_NewRef(KvList_GET_ITEM(b->args, 0));
    kv::Ref args(KvList_AsTuple(b->args));
    if (!args) return nullptr;
    // Created even when no member is hashable, so unionHash and unionEqual can use it without a
    // null test.
    kv::Ref hashable(KvFrozenSet_New(b->hashable_args));
    if (!hashable) return nullptr;
    kv::Ref unhashable;
    if (b->unhashable_args) {
        unhashable.reset(KvList_AsTuple(b->unhashable_args));
        if (!unhashable) return nullptr;
    }
    KvUnionObj *u = KvObject_GC_New(KvUnionObj, &_KvUnion_Type);
    if (!u) return nullptr;
    // Ownership moves only once the object exists; until then the Ref variables clean up on
    // failure.
    u->args = args.release();
    u->hashable_args = hashable.release();
    u->unhashable_args = unhashable.release();
    u->parameters = nullptr;
    u->weakreflist = nullptr;
    // Tracking comes last, because from here on the collector may traverse the fields.
    KvObject_GC_Track(u);
    return reinterpret_cast<KvObject *>(u);
}

// A quick test without calls into typing code. A string fails it, for example, while None passes.
bool _KvUnion_IsUnionable(KvObject *obj) noexcept {
    return obj == Kv_None || KvType_Check(obj) || KV_IS_TYPE(obj, &KvSentinel_Type) || kv::isUnion(obj) ||
           KV_IS_TYPE(obj, &_KvTypeAlias_Type) || KV_IS_TYPE(obj, &Kv_GenericAliasType) ||
           KvType_IsSubtype(KV_TYPE(obj), &Kv_GenericAliasType);
}

// Returns a new reference or null with an error. What the quick test refuses is left to typing's
// own check, which receives the message to use.
KvObject *_KvUnion_TypeCheck(KvObject *obj) noexcept {
    if (obj == Kv_None) return Kv_NewRef(kv::noneType());
    if (_KvUnion_IsUnionable(obj)) return Kv_NewRef(obj);
    kv::Ref message(KvUnicode_FromString("Union[arg, ...]: each arg must be a type."));
    if (!message) return nullptr;
    KvObject *args[] = {obj, message.get()};
    return _KvTyping_CallByName("_type_check", args, 2);
}

KvObject *_Kv_union_type_or(KvObject *left, KvObject *right) noexcept {
    // NotImplemented gives the other operand its chance. Operands that pass need no second check,
    // hence the unchecked builder.
    if (!_KvUnion_IsUnionable(left) || !_KvUnion_IsUnionable(right)) Kv_RETURN_NOTIMPLEMENTED;
    return kv::unionOfPair(left, right, false);
}

// Unlike _Kv_union_type_or, this runs the full check on both operands, so an unsuitable one
// raises.
KvObject *_KvUnion_NumberOr(KvObject *left, KvObject *right) noexcept { return kv::unionOfPair(left, right, true); }

KvObject *_KvUnion_FromTuple(KvObject *obj) noexcept {
    KvUnionBuilder b;
    if (!_KvUnionBuilder_Init(&b, true)) return nullptr;
    // Only an exact tuple is spread into members; anything else, a tuple subclass included, is
    // taken as one member. An empty tuple ends in Build's TypeError.
    bool ok = KvTuple_CheckExact(obj) ? _KvUnionBuilder_AddTuple(&b, obj) : _KvUnionBuilder_AddArg(&b, obj);
    if (!ok) {
        _KvUnionBuilder_Release(&b);
        return nullptr;
    }
    return _KvUnionBuilder_Build(&b);
}

// Returns a borrowed reference, valid while the union lives. The argument must be a union, as
// nothing is tested.
KvObject *_KvUnion_Args(KvObject *self) noexcept { return kv::asUnion(self)->args; }

}  // extern "C"

// Objects/namespaceobject.cpp: the simple namespace, an object whose attributes are the
// entries of its own dict (reached through tp_dictoffset by the generic attribute code).
// Invariant: ns_dict is a dict from tp_new to deallocation; only collection clears it, and
// dictOf gives such a cleared namespace a fresh empty dict instead of reading null.

#include "namespaceobject.h"

#include "Kavrel.h"
#include "internal/ref.h"

#include <cstddef>
#include <cstring>

namespace kv {
namespace {

// Every operation on a namespace works on the one dict in ns_dict, so setting an attribute and
// changing that dict are the same act. Creation runs TypeNew, which makes the dict, then Init,
// which merges an optional mapping and after it the keywords. Repr, comparison, reduce and copy
// fetch the dict through dictOf, so they still work after the collector has cleared the object.
// Replace passes its keywords to Copy, which builds another object of the same type and layers the
// changes on top. Failures come back as null or -1.
inline KvNamespaceObject *asNs(KvObject *op) noexcept { return reinterpret_cast<KvNamespaceObject *>(op); }

/// Borrowed dict of the namespace, or null with MemoryError.
KvObject *dictOf(KvObject *self) noexcept {
    // Binding the field by reference stores the new dict back, so attributes set on a cleared
    // namespace are kept.
    KvObject *&d = asNs(self)->ns_dict;
    if (d == nullptr) d = KvDict_New();
    return d;
}

// Merges a keyword-style dict into the namespace, rejecting non-text keys first.
int mergeKeywords(KvObject *nsDict, KvObject *kw) noexcept {
    // Checking before merging means a dict with a non-text key leaves the namespace untouched. The
    // 1 lets incoming entries replace existing ones.
    if (!KvArg_ValidateKeywordArguments(kw)) return -1;
    return KvDict_Merge(nsDict, kw, 1);
}

// The constructor's name in messages: the part of tp_name after its last dot.
const char *shortName(KvTypeObject *type) noexcept {
    // "types.SimpleNamespace" gives "SimpleNamespace"; a name without a dot is used whole. The
    // result points into tp_name and must not be freed.
    const char *dot = std::strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

// Read-only covers the binding, not the contents: __dict__ can't be assigned, yet entries added to
// the dict become attributes.
KvMemberEntry namespaceMembers[] = {
    {"__dict__", Kv_T_OBJREF_OR_NONE, offsetof(KvNamespaceObject, ns_dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry namespaceMethods[] = {
    {"__reduce__", KV_CFUNC(_KvNamespace_Reduce), METH_ZEROARGS, "Return state information for pickling"},
    {"__replace__", KV_CFUNC(_KvNamespace_Replace), METH_ARGTUPLE | METH_KWARGS,
     "__replace__($self, /, **changes)\n--\n\nReturn a copy with the specified attributes"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

// The HAVE_GC flag, traverse, clear and the GC free function belong together; changing one alone
// breaks collection or freeing.
KvTypeObject _KvNamespace_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "types.SimpleNamespace",
    .tp_basicsize = sizeof(KvNamespaceObject),
    .tp_itemsize = 0,
    .tp_dealloc = _KvNamespace_Dealloc,
    .tp_repr = _KvNamespace_Repr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "SimpleNamespace(mapping_or_iterable=(), /, **kwargs)\n--\n\n"
              "A simple attribute-based namespace.",
    .tp_traverse = _KvNamespace_Traverse,
    .tp_clear = _KvNamespace_Clear,
    .tp_richcompare = _KvNamespace_RichCompare,
    .tp_methods = kv::namespaceMethods,
    .tp_members = kv::namespaceMembers,
    .tp_dictoffset = offsetof(KvNamespaceObject, ns_dict),
    .tp_init = _KvNamespace_Init,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = _KvNamespace_TypeNew,
    .tp_free = KvObject_GC_Del,
};

KvObject *_KvNamespace_TypeNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    kv::asNs(self)->ns_dict = KvDict_New();
    if (kv::asNs(self)->ns_dict == nullptr) {
        // The deallocator runs on this half-built object, so it has to cope with a null ns_dict;
        // Kv_CLEAR does.
        Kv_DECREF(self);
        return nullptr;
    }
    return self;
}

// Bypasses Init, so keys are not checked for being text and the caller answers for them. Null kwds
// gives an empty namespace.
KvObject *_KvNamespace_New(KvObject *kwds) noexcept {
    kv::Ref ns(_KvNamespace_TypeNew(&_KvNamespace_Type, nullptr, nullptr));
    if (!ns) return nullptr;
    if (kwds != nullptr && KvDict_Merge(kv::asNs(ns.get())->ns_dict, kwds, 1) < 0) return nullptr;
    return ns.release();
}

int _KvNamespace_Check(KvObject *op) noexcept {
    return KV_IS_TYPE(op, &_KvNamespace_Type) || KvType_IsSubtype(KV_TYPE(op), &_KvNamespace_Type);
}

// Merges into the existing dict and removes nothing, so a second call adds to the first.
// SimpleNamespace({"a": 1, "b": 2}, b=3) ends with a=1 and b=3, as keywords go last.
int _KvNamespace_Init(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    KvObject *arg = nullptr;
    if (!KvArg_UnpackTuple(args, kv::shortName(KV_TYPE(self)), 0, 1, &arg)) return -1;
    KvObject *dict = kv::dictOf(self);
    if (dict == nullptr) return -1;
    if (arg != nullptr) {
        kv::Ref mapping;
        // Only an exact dict is used directly; anything else, dict subclasses included, is first
        // turned into a plain dict by calling the dict type.
        if (KvDict_CheckExact(arg)) {
            mapping = kv::Ref::borrow(arg);
        } else {
            mapping.reset(KvObject_CallOneArg(reinterpret_cast<KvObject *>(&KvDict_Type), arg));
            if (!mapping) return -1;
        }
        if (kv::mergeKeywords(dict, mapping.get()) < 0) return -1;
    }
    if (kwds != nullptr && kv::mergeKeywords(dict, kwds) < 0) return -1;
    return 0;
}

void _KvNamespace_Dealloc(KvObject *self) noexcept {
    // Dropping the dict can run other code, so the collector must stop seeing the object first.
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(kv::asNs(self)->ns_dict);
    KV_TYPE(self)->tp_free(self);
}

KvObject *_KvNamespace_Repr(KvObject *self) noexcept {
    const char *name = KV_IS_TYPE(self, &_KvNamespace_Type) ? "namespace" : KV_TYPE(self)->tp_name;
    int entered = Kv_ReprEnter(self);
    // A positive result means self is already being printed further up: with ns.me = ns the text
    // is namespace(me=namespace(...)). Kv_ReprLeave is not called here, as it would remove the
    // outer call's mark.
    if (entered != 0) return entered > 0 ? KvUnicode_FromFormat("%s(...)", name) : nullptr;

    // From here on failures leave result null and fall through, because the mark set by
    // Kv_ReprEnter must be removed on every path.
    KvObject *result = nullptr;
    KvObject *dict = kv::dictOf(self);
    kv::Ref keys(dict ? KvDict_Keys(dict) : nullptr);
    // tp_name is UTF-8, so a subclass name outside ASCII must be decoded, not copied bytewise.
    kv::Ref nameText(keys ? KvUnicode_FromString(name) : nullptr);
    if (nameText) {
        _KvUnicodeWriter w;
        _KvUnicodeWriter_Init(&w);
        bool ok = _KvUnicodeWriter_WriteStr(&w, nameText.get()) == 0 && _KvUnicodeWriter_WriteChar(&w, '(') == 0;
        bool first = true;
        // The keys are a snapshot: a repr of a value may delete later entries.
        for (Kv_ssize_t i = 0; ok && i < KvList_GET_SIZE(keys.get()); i++) {
            KvObject *key = KvList_GET_ITEM(keys.get(), i);
            if (!KvUnicode_Check(key) || KvUnicode_GetLength(key) == 0) continue;
            KvObject *value = nullptr;
            // The value comes back as an owned reference, which keeps it alive while %R runs, even
            // if its repr deletes the entry.
            int found = KvDict_GetItemRef(dict, key, &value);
            if (found < 0) { ok = false; break; }
            if (found == 0) continue;
            kv::Ref item(KvUnicode_FromFormat("%U=%R", key, value));
            Kv_DECREF(value);
            if (!item || (!first && _KvUnicodeWriter_WriteASCIIString(&w, ", ", 2) < 0) ||
                _KvUnicodeWriter_WriteStr(&w, item.get()) < 0) {
                ok = false;
                break;
            }
            // Changed only once an entry is written, so skipped keys cause no stray separator.
            first = false;
        }
        if (ok && _KvUnicodeWriter_WriteChar(&w, ')') == 0) {
            result = _KvUnicodeWriter_Finish(&w);
        } else {
            _KvUnicodeWriter_Dealloc(&w);
        }
    }
    Kv_ReprLeave(self);
    return result;
}

int _KvNamespace_Traverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(kv::asNs(self)->ns_dict);
    return 0;
}

int _KvNamespace_Clear(KvObject *self) noexcept {
    Kv_CLEAR(kv::asNs(self)->ns_dict);
    return 0;
}

KvObject *_KvNamespace_RichCompare(KvObject *a, KvObject *b, int op) noexcept {
    // Types need not match: a subclass instance equals a plain namespace if the dicts are equal.
    // Ordering, or an operand of another kind, gives NotImplemented.
    if ((op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) && _KvNamespace_Check(a) && _KvNamespace_Check(b)) {
        KvObject *da = kv::dictOf(a);
        KvObject *db = da ? kv::dictOf(b) : nullptr;
        return db ? KvObject_RichCompare(da, db, op) : nullptr;
    }
    Kv_RETURN_NOTIMPLEMENTED;
}

KvObject *_KvNamespace_Reduce(KvObject *self, KvObject *) noexcept {
    KvObject *dict = kv::dictOf(self);
    kv::Ref empty(dict ? KvTuple_New(0) : nullptr);
    if (!empty) return nullptr;
    // Unpickling calls the type with the empty tuple, then applies dict as state. This is the live
    // dict, not a copy.
    return KvTuple_Pack(3, reinterpret_cast<KvObject *>(KV_TYPE(self)), empty.get(), dict);
}

KvObject *_KvNamespace_Copy(KvObject *ns, KvObject *changes) noexcept {
    // Calling the type runs a subclass's own constructor, which must therefore work without
    // arguments.
    kv::Ref copy(KvObject_CallNoArgs(reinterpret_cast<KvObject *>(KV_TYPE(ns))));
    if (!copy) return nullptr;
    // An overridden constructor may return any object, and reading ns_dict from a foreign one
    // would touch the wrong memory.
    if (!_KvNamespace_Check(copy.get())) {
        KvErr_Format(KvExc_TypeError, "expect %N type, but %T() returned '%T' object", &_KvNamespace_Type, ns,
                     copy.get());
        return nullptr;
    }
    KvObject *dict = kv::dictOf(copy.get());
    KvObject *from = dict ? kv::dictOf(ns) : nullptr;
    // Order matters: the original's entries replace what the constructor set, then changes replace
    // those. From a=1, b=2 with b=3 comes a=1, b=3. Values are shared, not copied.
    if (from == nullptr || KvDict_Merge(dict, from, 1) < 0) return nullptr;
    if (changes != nullptr && KvDict_Merge(dict, changes, 1) < 0) return nullptr;
    return copy.release();
}

KvObject *_KvNamespace_Replace(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    if (args != nullptr && KvTuple_GET_SIZE(args) != 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no positional arguments", "__replace__");
        return nullptr;
    }
    kv::Ref changes = kv::Ref::borrow(kwargs);
    if (!changes) {
        changes.reset(KvDict_New());
        if (!changes) return nullptr;
    }
    return _KvNamespace_Copy(self, changes.get());
}

}  // extern "C"

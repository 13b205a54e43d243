// Modules/_collections/collections_defaultdict.cpp: collections.defaultdict, a dict whose missing keys are
// filled by calling a stored factory. The dict part is the core dict's own record and
// slots; this file adds the factory around them.

#include <cstddef>

#include "collections_internal.h"

#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/ref.h"

namespace kv::collections {
namespace {

// Derives a mapping type from the core dict: each slot defined here deals with the factory, and
// those for init, repr, traversal, clearing and deallocation pass the entries on to the matching
// slot of KvDict_Type. ddInit stores the factory, and a failed lookup reaches ddMissing, which
// calls it and stores the result. Copying, the | operator and pickling rebuild an object by
// calling its own type with the factory first, so a subclass with another constructor signature
// must override them. An unset factory can be null or None, and code that reads the field has to
// accept both.
struct DefaultDictObject {
    KvDictObject dict;
    KvObject *default_factory;   // null: unset
};

// The factory must begin exactly where the dict record ends, because the dict's own slots receive
// this object and treat its front as a plain KvDictObject.
static_assert(offsetof(DefaultDictObject, default_factory) == sizeof(KvDictObject));

DefaultDictObject *asDefaultDict(KvObject *op) noexcept { return reinterpret_cast<DefaultDictObject *>(op); }

/// The factory, or None when unset (borrowed).
KvObject *factoryOrNone(KvObject *op) noexcept {
    KvObject *f = asDefaultDict(op)->default_factory;
    // ddCopy and ddOr pass this in a null-terminated argument list, where a null factory would end
    // the list early and lose the arguments after it.
    return f ? f : Kv_None;
}

KvObject *ddMissing(KvObject *op, KvObject *key) noexcept {
    KvObject *factory = asDefaultDict(op)->default_factory;
    // Null means ddInit got no factory, None that one was passed or assigned explicitly; both turn
    // the miss into KeyError.
    if (!factory || factory == Kv_None) {
        // The key is wrapped because a bare tuple would be spread into the exception's arguments:
        // a missing (1, 2) would give KeyError(1, 2) instead of KeyError((1, 2)).
        Ref args{KvTuple_Pack(1, key)};
        if (args) KvErr_SetObject(KvExc_KeyError, args.get());
        return nullptr;
    }
    // The factory may replace itself on this dict while running.
    Ref hold = Ref::borrow(factory);
    Ref value{KvObject_CallNoArgs(hold.get())};
    if (!value) return nullptr;
    KvObject *stored = nullptr;
    // The factory may itself have added this key. Set-default then keeps the existing entry and
    // hands it back through stored, so the caller gets the object that is really in the dict.
    if (_KvDict_SetDefaultCore(op, key, value.get(), &stored, 1) < 0) return nullptr;
    return stored;
}

KvObject *ddCopy(KvObject *op, KvObject *) noexcept {
    return KvObject_CallFunctionObjArgs(reinterpret_cast<KvObject *>(KV_TYPE(op)), factoryOrNone(op), op, nullptr);
}

KvObject *ddReduce(KvObject *op, KvObject *) noexcept {
    KvObject *factory = asDefaultDict(op)->default_factory;
    // An unset factory gives empty constructor arguments, so the rebuilt object starts unset as
    // well.
    Ref args{factory && factory != Kv_None ? KvTuple_Pack(1, factory) : KvTuple_New(0)};
    if (!args) return nullptr;
    Ref name{KvUnicode_InternFromString("items")};
    if (!name) return nullptr;
    KvObject *self = op;
    Ref items{KvObject_VectorcallMethod(name.get(), &self, 1 | KV_VECTORCALL_OFFSET_FLAG, nullptr)};
    if (!items) return nullptr;
    Ref it{KvObject_GetIter(items.get())};
    if (!it) return nullptr;
    return KvTuple_Pack(5, reinterpret_cast<KvObject *>(KV_TYPE(op)), args.get(), Kv_None, Kv_None, it.get());
}

KvObject *ddRepr(KvObject *op) noexcept {
    Ref base{KvDict_Type.tp_repr(op)};
    if (!base) return nullptr;
    KvObject *factory = asDefaultDict(op)->default_factory;
    Ref text;
    if (!factory) {
        text.reset(KvUnicode_FromString("None"));
    } else {
        Ref hold = Ref::borrow(factory);
        // A factory's repr can lead back to this dict, for example when it is a bound method of
        // the dict itself. Marking the factory as being printed makes the nested visit print dots
        // and ends the recursion.
        int entered = Kv_ReprEnter(hold.get());
        if (entered < 0) return nullptr;
        if (entered > 0) {
            text.reset(KvUnicode_FromString("..."));
        } else {
            text.reset(KvObject_Repr(hold.get()));
            Kv_ReprLeave(hold.get());
        }
    }
    if (!text) return nullptr;
    return KvUnicode_FromFormat("%s(%U, %U)", shortTypeName(KV_TYPE(op)), text.get(), base.get());
}


KvType_Spec &defaultDictSpec() noexcept;

// Either operand may be the defaultdict, and the left one decides when both are. The result takes
// type and factory from that side, starts with left's entries and lets right's overwrite them: {1:
// a} | {1: b, 2: c} gives {1: b, 2: c}.
KvObject *ddOr(KvObject *left, KvObject *right) noexcept {
    KvTypeObject *found = nullptr;
    if (KvType_GetBaseByToken(KV_TYPE(left), &defaultDictSpec(), &found) < 0) return nullptr;
    Kv_XDECREF(reinterpret_cast<KvObject *>(found));
    KvObject *self = found ? left : right;
    KvObject *other = found ? right : left;
    if (!KvDict_Check(other) && !KvType_IsSubtype(KV_TYPE(other), &KvFrozenDict_Type)) Kv_RETURN_NOTIMPLEMENTED;
    Ref result{KvObject_CallFunctionObjArgs(reinterpret_cast<KvObject *>(KV_TYPE(self)), factoryOrNone(self), left,
                                            nullptr)};
    if (!result) return nullptr;
    if (KvDict_Merge(result.get(), right, 1) < 0) return nullptr;
    return result.release();
}

int ddTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(asDefaultDict(op)->default_factory);
    return KvDict_Type.tp_traverse(op, visit, arg);
}

int ddClear(KvObject *op) noexcept {
    Kv_CLEAR(asDefaultDict(op)->default_factory);
    return KvDict_Type.tp_clear(op);
}

// Untracking comes first so that the collector cannot visit a half-destroyed object. The type is
// read before the dict's slot frees the object, and its reference is dropped last.
void ddDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asDefaultDict(op)->default_factory);
    KvDict_Type.tp_dealloc(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Splits off the first positional argument: defaultdict(list, {1: 2}, a=3) stores list and
// initialises the dict part with ({1: 2},) and a=3. Checks and slicing come before the field is
// touched, so a first argument that is not callable leaves the old factory in place.
int ddInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *factory = nullptr;
    Ref rest;
    if (args && KvTuple_GET_SIZE(args) > 0) {
        factory = KvTuple_GET_ITEM(args, 0);
        if (factory != Kv_None && !KV_TYPE(factory)->tp_call) {
            KvErr_SetString(KvExc_TypeError, "first argument must be callable or None");
            return -1;
        }
        rest.reset(KvSequence_GetSlice(args, 1, KvTuple_GET_SIZE(args)));
        if (!rest) return -1;
    } else {
        rest.reset(KvTuple_New(0));
        if (!rest) return -1;
    }
    DefaultDictObject *dd = asDefaultDict(op);
    // Kept even when the dict part below fails.
    Ref previous{dd->default_factory};
    // The old factory is released when previous goes out of scope, after the field has its new
    // value, because that release can run code that reads the field.
    dd->default_factory = Kv_XNewRef(factory);
    return KvDict_Type.tp_init(op, rest.get(), kwargs);
}

KvMethodEntry ddMethods[] = {
    {"__missing__", KV_CFUNC(ddMissing), METH_ONEARG,
     "__missing__(key) # Called by __getitem__ for missing key; pseudo-code:\n"
     "  if self.default_factory is None: raise KeyError((key,))\n"
     "  self[key] = value = self.default_factory()\n"
     "  return value\n"},
    {"copy", KV_CFUNC(ddCopy), METH_ZEROARGS, "D.copy() -> a shallow copy of D."},
    {"__copy__", KV_CFUNC(ddCopy), METH_ZEROARGS, "D.copy() -> a shallow copy of D."},
    {"__reduce__", KV_CFUNC(ddReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "defaultdicts are generic over two types, signifying (respectively) the types of the dictionary's keys and "
     "values"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry ddMembers[] = {
    {"default_factory", Kv_T_OBJREF_OR_NONE, offsetof(DefaultDictObject, default_factory), 0,
     "Factory for default value called by __missing__()."},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry ddSlots[] = {
    {Kv_tp_token, nullptr},   // the KvType_Spec record itself becomes the type's token
    {Kv_tp_dealloc, reinterpret_cast<void *>(ddDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(ddRepr)},
    {Kv_nb_or, reinterpret_cast<void *>(ddOr)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_doc, const_cast<char *>("defaultdict(default_factory=None, /, [...]) --> dict with default factory\n\n"
                                   "The default factory is called without arguments to produce\n"
                                   "a new value when a key is not present, in __getitem__ only.\n"
                                   "A defaultdict compares equal to a dict with the same items.\n"
                                   "All remaining arguments are treated the same as if they were\n"
                                   "passed to the dict constructor, including keyword arguments.\n")},
    {Kv_tp_traverse, reinterpret_cast<void *>(ddTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(ddClear)},
    {Kv_tp_methods, ddMethods},
    {Kv_tp_members, ddMembers},
    {Kv_tp_init, reinterpret_cast<void *>(ddInit)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

// The address of this record is the token that ddOr looks for among the bases of left.
KvType_Spec ddSpec = {"collections.defaultdict", static_cast<int32_t>(sizeof(DefaultDictObject)), 0,
                      Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                      ddSlots};

KvType_Spec &defaultDictSpec() noexcept { return ddSpec; }

}  // namespace

KvTypeObject *makeDefaultDictType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(
        KvType_FromModuleAndSpec(module, &ddSpec, reinterpret_cast<KvObject *>(&KvDict_Type)));
}

}  // namespace kv::collections

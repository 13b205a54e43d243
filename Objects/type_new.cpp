// Objects/type_new.cpp: class creation — type(name, bases, namespace) and the class
// statement's final call — plus the __set_name__ pass and type freezing.
// The namespace passed in is never changed: every conversion works on the copy that
// becomes the class dict. The class joins its bases' subclass registries only after it
// is ready, so a failure before that leaves no trace in the bases.

#include "type_deps.h"

#include "cellobject.h"
#include "compile.h"
#include "funcobject.h"
#include "superobject.h"
#include "internal/eval_names.h"

#include <cstring>

using namespace kv;

namespace {

KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }
KvTypeObject *asType(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }

/// Everything one class creation carries between its steps.
struct NewContext {
    // Starts as the metaclass that was called. newGetBases may replace it with a more derived one,
    // so later steps allocate through this field and not through the original argument.
    KvTypeObject *metatype = nullptr;
    KvObject *args = nullptr;
    KvObject *kwds = nullptr;
    // Borrowed from the argument tuple, like name. newInit copies it into the class dict, and only
    // the copy is edited.
    KvObject *origDict = nullptr;
    KvObject *name = nullptr;
    KvObject *bases = nullptr;  // owned while the context lives
    // The base whose instance layout is extended. The context holds no reference to it; newInit
    // takes the one that the type keeps.
    KvTypeObject *base = nullptr;
    KvObject *slots = nullptr;  // owned: the final sorted slot names, or null
    Kv_ssize_t nslot = 0;
    // The two add flags say what this class supplies itself. The two mayAdd flags are false where
    // base already has the storage, so that it is not added twice.
    bool addDict = false;
    bool addWeak = false;
    bool mayAddDict = false;
    bool mayAddWeak = false;
    ~NewContext() {
        Kv_XDECREF(bases);
        Kv_XDECREF(slots);
    }
};

/// Whether `a` is `b` or derives from it, for types that may not be ready yet.
bool isSubtypeLoose(KvTypeObject *a, KvTypeObject *b) {
    // A type with an MRO can be tested through secondary bases too. Without one only the tp_base
    // chain can be followed.
    if (a->tp_mro) return KvType_IsSubtype(a, b);
    for (KvTypeObject *t = a; t; t = t->tp_base)
        if (t == b) return true;
    // The chain of an unready type may stop early, because readying is what fills in a missing
    // tp_base. Each type still counts as derived from the root object type.
    return b == &KvBaseObject_Type;
}

bool isPlainFunction(KvObject *value) {
    return KvFunction_Check(value);
}

/// The mangled form of a private name inside class `cls`, or a new reference to name.
KvObject *mangle(KvObject *cls, KvObject *name) {
    return _Kv_Mangle(cls, name);
}

// ---- bases and metaclass ----

/// 1 with ctx.bases/base set, 0 when the creation was handed to another metaclass
/// (*handed holds its result), -1 on error.
int newGetBases(NewContext &ctx, KvObject **handed) {
    Kv_ssize_t nbases = KvTuple_GET_SIZE(ctx.bases);
    if (nbases == 0) {
        ctx.base = &KvBaseObject_Type;
        Kv_SETREF(ctx.bases, KvTuple_Pack(1, asObj(&KvBaseObject_Type)));
        return ctx.bases ? 1 : -1;
    }
    for (Kv_ssize_t i = 0; i < nbases; i++) {
        KvObject *b = KvTuple_GET_ITEM(ctx.bases, i);
        if (KvType_Check(b)) continue;
        KvObject *entries = nullptr;
        // A non-type base is refused here only if it offers __mro_entries__. One without it passes
        // the loop and goes on to the metaclass choice, where its own type is compared like a
        // metaclass.
        if (KvObject_GetOptionalAttr(b, internedName("__mro_entries__"), &entries) < 0) return -1;
        if (entries != nullptr) {
            Kv_DECREF(entries);
            KvErr_SetString(KvExc_TypeError,
                            "type() doesn't support MRO entry resolution; use types.new_class()");
            return -1;
        }
    }
    KvTypeObject *winner = _KvType_PickMetaclass(ctx.metatype, ctx.bases);
    if (winner == nullptr) return -1;
    // A winner that inherits _KvType_NewType would only lead back here, so the work goes on with
    // the metatype swapped. If its tp_new differs, it gets the untouched arguments and makes the
    // class. Example: type('C', (B,), {}) where B's metaclass M overrides __new__ ends in M's
    // tp_new, and 0 tells the caller to return that result.
    if (winner != ctx.metatype) {
        if (winner->tp_new != _KvType_NewType) {
            if (winner->tp_new == nullptr) {
                KvErr_Format(KvExc_TypeError, "cannot create '%.400s' instances", winner->tp_name);
                return -1;
            }
            *handed = winner->tp_new(winner, ctx.args, ctx.kwds);
            return 0;
        }
        ctx.metatype = winner;
    }
    ctx.base = _KvType_BestBase(ctx.bases);
    return ctx.base ? 1 : -1;
}

// ---- slots ----

int newSlotNames(NewContext &ctx, KvObject *dict, KvObject *items) {
    // Drops the two names that became flags in readSlots, mangles the rest, refuses clashes with
    // the namespace and sorts. Example: __slots__ = ('b', '__dict__', 'a') with addDict set gives
    // ('a', 'b') and nslot 2.
    Ref list{KvList_New(0)};
    if (!list) return -1;
    KvObject *dictName = internedName("__dict__");
    KvObject *weakName = internedName("__weakref__");
    static const char *const kAllowed[] = {"__qualname__", "__classcell__", "__classdictcell__"};
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(items); i++) {
        KvObject *item = KvTuple_GET_ITEM(items, i);
        if ((ctx.addDict && KvUnicode_Compare(item, dictName) == 0) ||
            (ctx.addWeak && KvUnicode_Compare(item, weakName) == 0))
            continue;
        // The clash test needs the mangled name because that is the key the class body stored: in
        // class C the slot __x is looked up and kept as _C__x.
        Ref mangled{mangle(ctx.name, item)};
        if (!mangled) return -1;
        int present = KvDict_Contains(dict, mangled.get());
        if (present < 0) return -1;
        if (present) {
            bool allowed = false;
            // These names may stand in the namespace as well as in __slots__, because newSetAttrs
            // removes them from the class dict before readying adds the slot descriptors.
            for (const char *a : kAllowed) allowed = allowed || KvUnicode_EqualToUTF8(mangled.get(), a);
            if (!allowed) {
                KvErr_Format(KvExc_ValueError, "%R in __slots__ conflicts with class variable", mangled.get());
                return -1;
            }
        }
        if (KvList_Append(list.get(), mangled.get()) < 0) return -1;
    }
    // newDescriptors gives out offsets by position in this tuple, so sorting makes the layout
    // independent of the order in which the class listed its slots.
    if (KvList_Sort(list.get()) < 0) return -1;
    ctx.slots = KvList_AsTuple(list.get());
    if (!ctx.slots) return -1;
    ctx.nslot = KvTuple_GET_SIZE(ctx.slots);
    return 0;
}

// Settles the dict and weak reference flags and the slot tuple. It must run before the type is
// allocated, because tp_alloc is given the slot count.
int readSlots(NewContext &ctx, KvObject *dict) {
    KvObject *raw = nullptr;
    int found = KvDict_GetItemRef(dict, internedName("__slots__"), &raw);
    if (found < 0) return -1;
    ctx.mayAddDict = ctx.base->tp_dictoffset == 0;
    ctx.mayAddWeak = ctx.base->tp_weaklistoffset == 0 && ctx.base->tp_itemsize == 0;
    // Without __slots__ the class gets whatever base leaves open. With it, even when empty, a dict
    // or weak references come only from naming them or from another base in inheritFromOtherBases.
    if (found == 0) {
        ctx.addDict = ctx.mayAddDict;
        ctx.addWeak = ctx.mayAddWeak;
        return 0;
    }
    Ref slotsIn{raw};
    // A lone string is one slot name and not a sequence of letters: 'ab' gives the slot ab, not a
    // and b.
    Ref items{KvUnicode_Check(raw) ? KvTuple_Pack(1, raw) : KvSequence_Tuple(raw)};
    if (!items) return -1;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(items.get()); i++) {
        KvObject *item = KvTuple_GET_ITEM(items.get(), i);
        if (!KvUnicode_Check(item)) {
            KvErr_Format(KvExc_TypeError, "__slots__ items must be strings, not '%.200s'", KV_TYPE(item)->tp_name);
            return -1;
        }
        if (!KvUnicode_IsIdentifier(item)) {
            KvErr_SetString(KvExc_TypeError, "__slots__ must be identifiers");
            return -1;
        }
        if (KvUnicode_EqualToUTF8(item, "__dict__")) {
            // Refused when base already has a dict, and also when the name is listed twice, since
            // the first occurrence has set addDict.
            if (!ctx.mayAddDict || ctx.addDict) {
                KvErr_SetString(KvExc_TypeError, "__dict__ slot disallowed: we already got one");
                return -1;
            }
            ctx.addDict = true;
        } else if (KvUnicode_EqualToUTF8(item, "__weakref__")) {
            if (!ctx.mayAddWeak || ctx.addWeak) {
                KvErr_SetString(KvExc_TypeError, "__weakref__ slot disallowed: we already got one");
                return -1;
            }
            ctx.addWeak = true;
        }
    }
    return newSlotNames(ctx, dict, items.get());
}

// Secondary bases may still give instances a dict or weak references.
void inheritFromOtherBases(NewContext &ctx) {
    Kv_ssize_t nbases = KvTuple_GET_SIZE(ctx.bases);
    if (nbases <= 1) return;
    // Only base decides the layout, so storage seen in another base has to be added anew. Example:
    // C(A, B) with empty __slots__, where A is the layout base without a dict and B has one, ends
    // with addDict true.
    bool wantDict = ctx.mayAddDict && !ctx.addDict;
    bool wantWeak = ctx.mayAddWeak && !ctx.addWeak;
    for (Kv_ssize_t i = 0; i < nbases && (wantDict || wantWeak); i++) {
        KvTypeObject *b = asType(KvTuple_GET_ITEM(ctx.bases, i));
        if (b == ctx.base) continue;
        if (wantDict && b->tp_dictoffset != 0) {
            ctx.addDict = true;
            wantDict = false;
        }
        if (wantWeak && b->tp_weaklistoffset != 0) {
            ctx.addWeak = true;
            wantWeak = false;
        }
    }
}

/// New, uninitialised-but-consistent heap type, or null.
KvTypeObject *newInit(NewContext &ctx) {
    Ref dict{_KvDict_CopyAsDict(ctx.origDict)};
    if (!dict) return nullptr;
    if (readSlots(ctx, dict.get()) < 0) return nullptr;
    inheritFromOtherBases(ctx);
    // The slot count becomes the item count of the type object, which reserves the member entries
    // that newDescriptors fills.
    KvObject *typeObj = ctx.metatype->tp_alloc(ctx.metatype, ctx.nslot);
    if (!typeObj) return nullptr;
    KvTypeObject *type = asType(typeObj);
    KvHeapType *ht = reinterpret_cast<KvHeapType *>(type);
    type->tp_flags = Kv_TPFLAGS_HEAPTYPE | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC;
    // The suites are part of the heap type itself, so each class can have its own functions. As
    // the pointers are set, _KvType_ReadyCore does not make the class share its base's suites.
    type->tp_as_async = &ht->as_async;
    type->tp_as_num = &ht->as_number;
    type->tp_as_seq = &ht->as_sequence;
    type->tp_as_map = &ht->as_mapping;
    type->tp_as_buf = &ht->as_buffer;
    type->tp_bases = Kv_NEWREF(ctx.bases);
    type->tp_base = asType(Kv_NEWREF(asObj(ctx.base)));
    type->tp_dealloc = _KvClassInstance_Dealloc;
    type->tp_traverse = _KvClassInstance_Traverse;
    type->tp_clear = _KvClassInstance_Clear;
    type->tp_alloc = KvType_GenericAlloc;
    type->tp_free = KvObject_GC_Del;
    ht->ht_name = Kv_NEWREF(ctx.name);
    ht->heap_module = nullptr;
    ht->heap_name_copy = nullptr;
    ht->heap_token = nullptr;
    type->tp_attrs = dict.release();
    // The member entries point into the UTF-8 text of these strings, so the type must keep the
    // tuple alive.
    if (ctx.nslot > 0) ht->heap_slots = Kv_NEWREF(ctx.slots);
    return type;
}

// ---- special names of the namespace ----

KvObject *sharedDescriptor(bool dict) {
    // Each descriptor is made on first use and kept in the interpreter state, so the classes of
    // one interpreter share it. A failed creation leaves the slot null and the next call tries
    // again.
    KvTypesState &st = _KvInterpreterState_GET()->types;
    KvObject *&slot = dict ? st.instance_dict_descr : st.instance_weakref_descr;
    if (slot == nullptr) {
        static KvGetSetEntry entries[] = {
            {"__dict__", _KvClassInstance_GetDict, _KvClassInstance_SetDict, "dictionary for instance variables",
             nullptr},
            {"__weakref__", _KvClassInstance_GetWeakref, nullptr,
             "list of weak references to the object", nullptr},
        };
        slot = KvDescr_NewGetSet(&KvBaseObject_Type, &entries[dict ? 0 : 1]);
    }
    return slot;
}

// Turns slot names and flags into an instance layout. With a base tp_basicsize of 16 and the slots
// a and b, the offsets are 16 and 24 and the new tp_basicsize is 32. It must run before
// _KvType_ReadyCore, which makes the descriptors from tp_members.
int newDescriptors(NewContext &ctx, KvTypeObject *type) {
    KvTypeObject *base = ctx.base;
    KvMemberEntry *members = static_cast<KvMemberEntry *>(KvObject_GetItemData(asObj(type)));
    if (ctx.nslot > 0) {
        // Variable-sized items would occupy the place right after the base part where slots go.
        // Only tuple subclasses are let through, and the flag below marks their slots as lying
        // after the items.
        if (base->tp_itemsize != 0 && !(base->tp_flags & Kv_TPFLAGS_TUPLE_SUBCLASS)) {
            KvErr_Format(KvExc_TypeError, "arbitrary __slots__ not supported for subtype of '%s'", base->tp_name);
            return -1;
        }
        int flags = (base->tp_itemsize != 0 && !(base->tp_flags & Kv_TPFLAGS_ITEMS_AT_END)) ? Kv_OFFSET_AFTER_ITEMS : 0;
        for (Kv_ssize_t i = 0; i < ctx.nslot; i++) {
            const char *text = KvUnicode_AsUTF8(KvTuple_GET_ITEM(ctx.slots, i));
            if (!text) return -1;
            members[i] = KvMemberEntry{text, Kv_T_OBJREF, base->tp_basicsize + 8 * i, flags, nullptr};
        }
    }
    // Managed storage adds nothing to tp_basicsize. _KvType_ReadyCore accepts only these markers,
    // or 0, together with the two flags.
    if (ctx.addWeak) {
        type->tp_flags |= Kv_TPFLAGS_MANAGED_WEAKREF;
        type->tp_weaklistoffset = -32;
    }
    if (ctx.addDict) {
        type->tp_flags |= Kv_TPFLAGS_MANAGED_DICT;
        type->tp_dictoffset = -1;
    }
    type->tp_basicsize = base->tp_basicsize + 8 * ctx.nslot;
    type->tp_itemsize = base->tp_itemsize;
    type->tp_members = members;
    // Both offsets are still 0 if the storage is merely inherited, since _KvType_InheritSpecial
    // runs later. A subclass of a class with a dict therefore gets no second __dict__ descriptor.
    struct {
        bool wanted;
        const char *name;
    } extras[] = {{type->tp_dictoffset != 0, "__dict__"}, {type->tp_weaklistoffset != 0, "__weakref__"}};
    for (auto &e : extras) {
        if (!e.wanted) continue;
        KvObject *descr = sharedDescriptor(std::strcmp(e.name, "__dict__") == 0);
        if (!descr) return -1;
        KvObject *prev = KvDict_SetDefault(type->tp_attrs, internedName(e.name), descr);
        if (!prev) return -1;
    }
    return 0;
}

/// Takes a cell stored under `id`, fills it with value and removes the key.
int fillClassCell(KvObject *dict, const char *id, KvObject *value) {
    // The cell is how functions of the class body reach their class, as super() without arguments
    // does. Once filled it has done its work, so the key does not stay behind as a class
    // attribute. A missing key is no error.
    KvObject *key = internedName(id);
    KvObject *cell = nullptr;
    int found = KvDict_GetItemRef(dict, key, &cell);
    if (found <= 0) return found;
    Ref held{cell};
    if (!KvCell_Check(cell)) {
        KvErr_Format(KvExc_TypeError, "%s must be a nonlocal cell, not %.200R", id, KV_TYPE(cell));
        return -1;
    }
    if (KvCell_Set(cell, value) < 0) return -1;
    return KvDict_DelItem(dict, key);
}

/// Wraps a plain function stored under `id` with `wrap`.
int wrapFunction(KvObject *dict, const char *id, KvObject *(*wrap)(KvObject *) noexcept) {
    KvObject *key = internedName(id);
    KvObject *value = nullptr;
    int found = KvDict_GetItemRef(dict, key, &value);
    if (found <= 0) return found;
    Ref held{value};
    // Other values, such as an explicit staticmethod object, stay as they are and are not wrapped
    // twice.
    if (!isPlainFunction(value)) return 0;
    Ref wrapped{wrap(value)};
    if (!wrapped) return -1;
    return KvDict_SetItem(dict, key, wrapped.get());
}

int newSetAttrs(NewContext &ctx, KvTypeObject *type) {
    KvHeapType *ht = reinterpret_cast<KvHeapType *>(type);
    KvObject *dict = type->tp_attrs;
    if (!KvUnicode_Check(ctx.name)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return -1;
    }
    Kv_ssize_t len = 0;
    const char *name = KvUnicode_AsUTF8AndSize(ctx.name, &len);
    if (!name) return -1;
    // tp_name is a C string, so an embedded null would cut it short: A, null, B has len 3 but
    // strlen 1.
    if (std::strlen(name) != static_cast<size_t>(len)) {
        KvErr_SetString(KvExc_ValueError, "type name must not contain null characters");
        return -1;
    }
    type->tp_name = name;

    int hasModule = KvDict_Contains(dict, internedName("__module__"));
    if (hasModule < 0) return -1;
    // A namespace without __module__, as in a direct type() call, takes the module name from the
    // globals of the running code. If there are none, or they lack __name__, the key is left out.
    if (!hasModule) {
        KvObject *globals = KvEval_GetGlobals();
        if (globals != nullptr) {
            KvObject *modName = nullptr;
            if (KvDict_GetItemRef(globals, internedName("__name__"), &modName) < 0) return -1;
            if (modName != nullptr) {
                int rc = KvDict_SetItem(dict, internedName("__module__"), modName);
                Kv_DECREF(modName);
                if (rc < 0) return -1;
            }
        }
    }

    KvObject *qualname = nullptr;
    int found = KvDict_GetItemRef(dict, internedName("__qualname__"), &qualname);
    if (found < 0) return -1;
    if (found) {
        if (!KvUnicode_Check(qualname)) {
            KvErr_Format(KvExc_TypeError, "type __qualname__ must be a str, not %s", KV_TYPE(qualname)->tp_name);
            Kv_DECREF(qualname);
            return -1;
        }
        // The reference from the lookup passes to the type here, so the failure path below must
        // not drop it.
        ht->ht_qualname = qualname;
        if (KvDict_DelItem(dict, internedName("__qualname__")) < 0) return -1;
    } else {
        ht->ht_qualname = Kv_NEWREF(ht->ht_name);
    }

    KvObject *doc = nullptr;
    if (KvDict_GetItemRef(dict, internedName("__doc__"), &doc) < 0) return -1;
    if (doc != nullptr) {
        Ref held{doc};
        if (KvUnicode_Check(doc)) {
            Kv_ssize_t dlen = 0;
            const char *text = KvUnicode_AsUTF8AndSize(doc, &dlen);
            if (!text) return -1;
            char *copy = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(dlen) + 1));
            if (!copy) {
                KvErr_NoMemory();
                return -1;
            }
            std::memcpy(copy, text, static_cast<size_t>(dlen) + 1);
            type->tp_doc = copy;
        }
    }

    // __new__ gets the class as an explicit first argument and so becomes static. The other two
    // are called on the class and become class methods.
    if (wrapFunction(dict, "__new__", KvStaticMethod_New) < 0) return -1;
    if (wrapFunction(dict, "__init_subclass__", KvClassMethod_New) < 0) return -1;
    if (wrapFunction(dict, "__class_getitem__", KvClassMethod_New) < 0) return -1;
    if (newDescriptors(ctx, type) < 0) return -1;

    // The __dict__ and __weakref__ accessors already stand in the class dict as shared
    // descriptors, so readying has no accessor table to walk.
    type->tp_getset = nullptr;
    if (type->tp_dictoffset != 0 || ctx.nslot > 0) {
        KvTypeObject *base = ctx.base;
        if (!base->tp_getattr && !base->tp_getattro) type->tp_getattro = KvObject_GenericGetAttr;
        if (!base->tp_setattr && !base->tp_setattro) type->tp_setattro = KvObject_GenericSetAttr;
    }
    // Filled near the end, because from here on the functions of the class body can reach the
    // unfinished type.
    if (fillClassCell(dict, "__classcell__", asObj(type)) < 0) return -1;
    if (fillClassCell(dict, "__classdictcell__", dict) < 0) return -1;
    return 0;
}

/// super(type, type).__init_subclass__(**kwds); the result is dropped.
int callInitSubclass(KvTypeObject *type, KvObject *kwds) {
    // The lookup starts after type in its own MRO, so a class that defines __init_subclass__ does
    // not run it for itself; only an ancestor's version is called.
    Ref bound{_KvSuper_Lookup(type, asObj(type), internedName("__init_subclass__"), nullptr)};
    if (!bound) return -1;
    Ref empty{KvTuple_New(0)};
    if (!empty) return -1;
    Ref result{KvObject_Call(bound.get(), empty.get(), kwds)};
    return result ? 0 : -1;
}

int warnNonStringKeys(KvTypeObject *type) {
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    while (KvDict_Next(type->tp_attrs, &pos, &key, &value)) {
        if (KvUnicode_Check(key)) continue;
        // The first such key ends the search, so a class gives at most one warning. If warnings
        // are errors, this fails the class creation.
        return KvErr_WarnFormat(KvExc_RuntimeWarning, 1, "non-string key in the __dict__ of class %.200s",
                                type->tp_name);
    }
    return 0;
}

KvObject *newImpl(NewContext &ctx) {
    KvTypeObject *type = newInit(ctx);
    if (!type) return nullptr;
    Ref typeRef{asObj(type)};
    if (newSetAttrs(ctx, type) < 0) return nullptr;
    // With finish 0, readying neither sets the READY flag nor joins the bases. Both wait until the
    // dispatchers are in place, so that a walk over subclasses does not meet a type with
    // half-filled slots.
    if (_KvType_ReadyCore(type, 1, 0) < 0) return nullptr;
    _KvType_InstallDispatchers(type);
    type->tp_flags |= Kv_TPFLAGS_READY;
    if (_KvType_RegisterWithBases(type) < 0) return nullptr;
    if (warnNonStringKeys(type) < 0) return nullptr;
    // User code runs only from here on, when the class is complete and registered.
    if (_KvType_CallSetName(type) < 0) return nullptr;
    if (callInitSubclass(type, ctx.kwds) < 0) return nullptr;
    return typeRef.release();
}

}  // namespace

extern "C" {

// Keeps the most derived metaclass seen so far. Starting from type, bases with the metaclasses M
// and then M2, a subclass of M, move the winner to M and then to M2. If M and M2 are unrelated,
// neither test holds and the conflict is raised.
KvTypeObject *_KvType_PickMetaclass(KvTypeObject *metatype, KvObject *bases) noexcept {
    KvTypeObject *winner = metatype;
    Kv_ssize_t n = KvTuple_GET_SIZE(bases);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvTypeObject *t = KV_TYPE(KvTuple_GET_ITEM(bases, i));
        if (isSubtypeLoose(winner, t)) continue;
        if (isSubtypeLoose(t, winner)) {
            winner = t;
            continue;
        }
        KvErr_SetString(KvExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return winner;
}

KvObject *_KvType_NewType(KvTypeObject *metatype, KvObject *args, KvObject *kwds) noexcept {
    NewContext ctx;
    ctx.metatype = metatype;
    ctx.args = args;
    ctx.kwds = kwds;
    KvObject *bases = nullptr;
    if (!KvArg_ParseTuple(args, "UO!O:type.__new__", &ctx.name, &KvTuple_Type, &bases, &ctx.origDict))
        return nullptr;
    if (!KvDict_Check(ctx.origDict) && !KvFrozenDict_CheckExact(ctx.origDict) &&
        !KvType_IsSubtype(KV_TYPE(ctx.origDict), &KvFrozenDict_Type)) {
        KvErr_Format(KvExc_TypeError, "type.__new__() argument 3 must be dict or frozendict, not %T", ctx.origDict);
        return nullptr;
    }
    // The context needs its own reference because newGetBases may replace the tuple and the
    // destructor drops whatever is there.
    ctx.bases = Kv_NEWREF(bases);
    KvObject *handed = nullptr;
    int rc = newGetBases(ctx, &handed);
    // handed is null after an error, so one return serves both -1 and 0.
    if (rc <= 0) return handed;
    return newImpl(ctx);
}

KvObject *_KvType_Vectorcall(KvObject *callable, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    // type(x) is a query for an object's type and creates nothing. Only type itself answers it; a
    // metaclass called with one argument takes the ordinary call path.
    if (callable == asObj(&KvType_Type) && nargs == 1) {
        if (kwnames != nullptr && KvTuple_GET_SIZE(kwnames) != 0) {
            KvErr_Format(KvExc_TypeError, "%s() takes no keyword arguments", "type");
            return nullptr;
        }
        return Kv_NEWREF(asObj(KV_TYPE(args[0])));
    }
    return _KvObject_MakeTpCall(_KvThreadState_GET(), callable, args, nargs, kwnames);
}

int _KvType_CallSetName(KvTypeObject *type) noexcept {
    // The loop walks a copy because a __set_name__ method may change the class dict, which must
    // not happen during KvDict_Next.
    Ref copy{KvDict_Copy(_KvType_GetDict(type))};
    if (!copy) return -1;
    KvObject *setName = internedName("__set_name__");
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    while (KvDict_Next(copy.get(), &pos, &key, &value)) {
        // Functions and strings, most of any class body, are of immutable built-in types
        // that define no __set_name__ on their MRO: the lookup could only fail.
        if (KV_TYPE(value) == &KvFunction_Type || KV_TYPE(value) == &KvUnicode_Type) continue;
        Ref method{_KvObject_LookupSpecial(value, setName)};
        if (!method) {
            // A null method without a pending error only means that the value has no __set_name__.
            if (KvErr_Occurred()) return -1;
            continue;
        }
        Ref result{KvObject_CallFunctionObjArgs(method.get(), asObj(type), key, nullptr)};
        if (!result) {
            _KvErr_FormatNote("Error calling __set_name__ on '%.100s' instance %R in '%.100s'",
                              KV_TYPE(value)->tp_name, key, type->tp_name);
            return -1;
        }
    }
    return 0;
}

int KvType_Freeze(KvTypeObject *type) noexcept {
    KvObject *mro = type->tp_mro;
    if (mro == nullptr || !KvTuple_Check(mro)) {
        KvErr_SetString(KvExc_TypeError, "unable to get the type MRO");
        return -1;
    }
    Ref held{Kv_NEWREF(mro)};
    // A mutable ancestor could still change what the frozen type inherits, so each entry after the
    // type itself must be immutable already.
    for (Kv_ssize_t i = 1; i < KvTuple_GET_SIZE(mro); i++) {
        KvObject *entry = KvTuple_GET_ITEM(mro, i);
        if (!(asType(entry)->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE)) {
            KvErr_Format(KvExc_TypeError, "Creating immutable type %s from mutable base %N", type->tp_name, entry);
            return -1;
        }
    }
    type->tp_flags |= Kv_TPFLAGS_IMMUTABLETYPE;
    KvType_Modified(type);
    return 0;
}

}  // extern "C"

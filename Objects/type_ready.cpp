// Objects/type_ready.cpp: readying a type (dict, base, bases, MRO, constructor, dict
// filling, slot inheritance, subclass registration) and the per-interpreter registration
// of static types.
// A failed run clears the readying mark but keeps what it already set; a second run
// starts again and reuses it.

#include "type_deps.h"

#include "internal/unicode.h"

#include <cstdlib>
#include <cstring>

using namespace kv;

namespace {

// One entry serves all types: addNewEntry binds the type as the function's self, which is how the
// wrapper can tell them apart.
KvMethodEntry gNewEntry = {
    "__new__", KV_CFUNC(_KvType_ConstructorWrapper), METH_VECTOR | METH_KWARGS,
    "__new__($type, *args, **kwargs)\n--\n\n"
    "Create and return a new object.  See help(type) for accurate signature."};

KvTypeObject *asType(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }

// A static built-in type is shared by interpreters, so its mark lives in the current interpreter's
// record. Other types carry it in their own flags.
void markReadying(KvTypeObject *type) {
    if (isStaticBuiltin(type))
        _KvStaticType_GetState(_KvInterpreterState_GET(), type)->readying = 1;
    else
        type->tp_flags |= Kv_TPFLAGS_READYING;
}

// An entry that is already there stays, so a __new__ from a class body is not replaced by the
// wrapper.
int addNewEntry(KvTypeObject *type, KvObject *dict) {
    KvObject *key = internedName("__new__");
    if (!key) return -1;
    int r = KvDict_Contains(dict, key);
    if (r != 0) return r < 0 ? -1 : 0;
    Ref fn{KvCFunction_NewEx(&gNewEntry, reinterpret_cast<KvObject *>(type), nullptr)};
    if (!fn) return -1;
    return KvDict_SetItem(dict, key, fn.get());
}

/// The process-wide entry of a static type registered with the interpreters.
KvStaticTypeEntry &runtimeEntry(KvTypeObject *type) {
    KvStaticTypeRecord *rec = _KvStaticType_GetState(_KvInterpreterState_GET(), type);
    // For a registered static type tp_subclass_refs holds its index plus one and not a pointer.
    // Built-in types use the first part of the table and extension types the part after it: a
    // stored 3 means index 2, found at entry 2 or at kKvMaxBuiltinStaticTypes + 2.
    size_t index = reinterpret_cast<uintptr_t>(type->tp_subclass_refs) - 1;
    return runtimeTypesState().static_types[rec->isbuiltin ? index : kKvMaxBuiltinStaticTypes + index];
}

int addMembers(KvTypeObject *type, KvObject *dict) {
    for (KvMemberEntry *m = type->tp_members; m && m->name; m++) {
        if (m->flags & Kv_RELATIVE_OFFSET) {
            KvErr_SetString(KvExc_SystemError, "KvDescr_NewMember used with Kv_RELATIVE_OFFSET");
            return -1;
        }
        Ref d{KvDescr_NewMember(type, m)};
        if (!d) return -1;
        if (dictSetDefault(dict, reinterpret_cast<KvDescrObject *>(d.get())->d_name, d.get()) < 0) return -1;
    }
    return 0;
}

int addGetSets(KvTypeObject *type, KvObject *dict) {
    for (KvGetSetEntry *g = type->tp_getset; g && g->name; g++) {
        Ref d{KvDescr_NewGetSet(type, g)};
        if (!d) return -1;
        if (dictSetDefault(dict, reinterpret_cast<KvDescrObject *>(d.get())->d_name, d.get()) < 0) return -1;
    }
    return 0;
}

int addDoc(KvTypeObject *type, KvObject *dict) {
    KvObject *key = internedName("__doc__");
    if (!key) return -1;
    int r = KvDict_Contains(dict, key);
    if (r != 0) return r < 0 ? -1 : 0;
    // Without a text the entry is None, so a lookup through the MRO stops here and does not show
    // the docstring of a base.
    if (!type->tp_doc) return KvDict_SetItem(dict, key, Kv_None);
    Ref doc{KvUnicode_FromString(_KvType_DocWithoutSignature(type->tp_name, type->tp_doc))};
    if (!doc) return -1;
    return KvDict_SetItem(dict, key, doc.get());
}

/// What readying itself puts in a type's dict: its methods, members and accessors, "__doc__"
/// and "__new__". The dict is made that big at once; the slot wrappers, which only a walk of
/// the slot table counts, may still grow it.
Kv_ssize_t ownEntries(KvTypeObject *type) {
    Kv_ssize_t n = 2;
    for (KvMethodEntry *ml = type->tp_methods; ml && ml->ml_name; ml++) n++;
    for (KvMemberEntry *m = type->tp_members; m && m->name; m++) n++;
    for (KvGetSetEntry *g = type->tp_getset; g && g->name; g++) n++;
    return n;
}

// Fills single functions where both types have the suite. A suite that is null in type is skipped
// here; _KvType_ReadyCore later shares the base's whole table instead.
void inheritSuites(KvTypeObject *type, KvTypeObject *b, KvTypeObject *bb) {
// A function is taken only if b defines it itself, that is, if it differs from the one in b's base
// bb. If b had merely inherited nb_add from bb, copying it now would hide the nb_add of a type
// that stands between b and bb in the MRO. The walk over the MRO reaches bb in its own turn.
#define SUITE_COPY(suite, field)                                                        \
    if (!type->suite->field && b->suite->field && (!bbs || b->suite->field != bbs->field)) \
        type->suite->field = b->suite->field;
    if (type->tp_as_num && b->tp_as_num) {
        KvNumberSuite *bbs = bb ? bb->tp_as_num : nullptr;
        SUITE_COPY(tp_as_num, nb_add) SUITE_COPY(tp_as_num, nb_subtract) SUITE_COPY(tp_as_num, nb_multiply)
        SUITE_COPY(tp_as_num, nb_remainder) SUITE_COPY(tp_as_num, nb_divmod) SUITE_COPY(tp_as_num, nb_power)
        SUITE_COPY(tp_as_num, nb_negative) SUITE_COPY(tp_as_num, nb_positive) SUITE_COPY(tp_as_num, nb_absolute)
        SUITE_COPY(tp_as_num, nb_bool) SUITE_COPY(tp_as_num, nb_invert) SUITE_COPY(tp_as_num, nb_lshift)
        SUITE_COPY(tp_as_num, nb_rshift) SUITE_COPY(tp_as_num, nb_and) SUITE_COPY(tp_as_num, nb_xor)
        SUITE_COPY(tp_as_num, nb_or) SUITE_COPY(tp_as_num, nb_int) SUITE_COPY(tp_as_num, nb_float)
        SUITE_COPY(tp_as_num, nb_inplace_add) SUITE_COPY(tp_as_num, nb_inplace_subtract)
        SUITE_COPY(tp_as_num, nb_inplace_multiply) SUITE_COPY(tp_as_num, nb_inplace_remainder)
        SUITE_COPY(tp_as_num, nb_inplace_power) SUITE_COPY(tp_as_num, nb_inplace_lshift)
        SUITE_COPY(tp_as_num, nb_inplace_rshift) SUITE_COPY(tp_as_num, nb_inplace_and)
        SUITE_COPY(tp_as_num, nb_inplace_xor) SUITE_COPY(tp_as_num, nb_inplace_or)
        SUITE_COPY(tp_as_num, nb_floor_divide) SUITE_COPY(tp_as_num, nb_true_divide)
        SUITE_COPY(tp_as_num, nb_inplace_floor_divide) SUITE_COPY(tp_as_num, nb_inplace_true_divide)
        SUITE_COPY(tp_as_num, nb_index) SUITE_COPY(tp_as_num, nb_matrix_multiply)
        SUITE_COPY(tp_as_num, nb_inplace_matrix_multiply)
    }
    if (type->tp_as_async && b->tp_as_async) {
        KvAsyncSuite *bbs = bb ? bb->tp_as_async : nullptr;
        SUITE_COPY(tp_as_async, am_await) SUITE_COPY(tp_as_async, am_aiter) SUITE_COPY(tp_as_async, am_anext)
    }
    if (type->tp_as_seq && b->tp_as_seq) {
        KvSequenceSuite *bbs = bb ? bb->tp_as_seq : nullptr;
        SUITE_COPY(tp_as_seq, sq_length) SUITE_COPY(tp_as_seq, sq_concat) SUITE_COPY(tp_as_seq, sq_repeat)
        SUITE_COPY(tp_as_seq, sq_item) SUITE_COPY(tp_as_seq, sq_ass_item) SUITE_COPY(tp_as_seq, sq_contains)
        SUITE_COPY(tp_as_seq, sq_inplace_concat) SUITE_COPY(tp_as_seq, sq_inplace_repeat)
    }
    if (type->tp_as_map && b->tp_as_map) {
        KvMappingSuite *bbs = bb ? bb->tp_as_map : nullptr;
        SUITE_COPY(tp_as_map, mp_length) SUITE_COPY(tp_as_map, mp_subscript)
        SUITE_COPY(tp_as_map, mp_ass_subscript)
    }
    if (type->tp_as_buf && b->tp_as_buf) {
        KvBufferSuite *bbs = bb ? bb->tp_as_buf : nullptr;
        SUITE_COPY(tp_as_buf, bf_getbuffer) SUITE_COPY(tp_as_buf, bf_releasebuffer)
    }
#undef SUITE_COPY
}

// Whether the instances of a new type with a managed dict can keep their attributes inline
// after the basic size. They are made by the nearest ancestor with a creation function of its
// own; a native extension type that has no inline values itself may use the room after its
// basic size for data of its own (extra data), so its subclasses keep their attributes in the
// managed dict instead.
bool creatorLaysOutInlineValues(KvTypeObject *type) {
    for (KvTypeObject *b = type->tp_base; b; b = b->tp_base) {
        // A type whose tp_new is the slot function, or the same as its base's, does not create the
        // instances itself, so the search goes on upwards.
        if (b->tp_new == &_KvSlot_New) continue;
        if (b->tp_base && b->tp_new == b->tp_base->tp_new) continue;
        return !isHeapType(b) || (b->tp_flags & Kv_TPFLAGS_INLINE_VALUES);
    }
    return true;
}

int registerWith(KvTypeObject *type, KvTypeObject *base) {
    // The link is made before the registry is fetched: making it may run a collection
    // that changes the registry.
    Ref link{newSubclassLink(type)};
    if (!link) return -1;
    KvObject *reg = _KvType_InitSubclasses(base);
    if (!reg) return -1;
    // The link is both key and value. _KvType_UnlinkFromBases makes a fresh link to the same type,
    // finds the entry by equality and gets the stored link back.
    return KvDict_SetItem(reg, link.get(), link.get());
}

// A static type readied once is one record for every interpreter: interpreters under locks
// of their own read its bases, MRO and dict, and what these hold, at the same time, and the
// interpreter that readied it may end long before the others. So nothing reachable from
// them (short of other types and modules, which have owners of their own) is counted or
// freed again, and the names the readying interpreter interned are kept out of what its
// finalisation takes back.
int pinShared(KvObject *op, void *) {
    // The signature is that of a traverse visitor, so the function can pass itself to tp_traverse
    // and reach whatever the object holds. Returning 0 lets the walk go on.
    if (!op || KvType_Check(op) || KvModule_Check(op)) return 0;
    if (KvUnicode_CheckExact(op)) {
        unsigned state = strInterned(op);
        if (state == SSTATE_INTERNED_MORTAL || state == SSTATE_INTERNED_IMMORTAL) {
            // Only the main interpreter's names last as long as the process.
            _Kv_SetImmortal(op);
            strSetInterned(op, sharedStaticsInRecords() ? SSTATE_INTERNED_IMMORTAL : SSTATE_INTERNED_IMMORTAL_STATIC);
        }
    }
    // An object that is already immortal counts as done and its contents are not walked. Interned
    // strings also end here, as they were made immortal just above.
    if (KV_IS_IMMORTAL(op)) return 0;
    _Kv_SetImmortal(op);   // before the walk: it ends cycles
    if (KvDict_Check(op)) {
        // The collector's walk skips the str keys.
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(op, &pos, &key, &value)) {
            pinShared(key, nullptr);
            pinShared(value, nullptr);
        }
    } else if (KvTraverseFn walk = KV_TYPE(op)->tp_traverse; walk && KvObject_IS_GC(op)) walk(op, pinShared, nullptr);
    return 0;
}

// What pinning keeps is never freed, and the type that points at it may itself go (a type
// in a library that is unloaded, or one a test made on its stack): a process-wide list keeps
// it reachable, so a leak check sees it as the kept memory it is. Readying a static type
// runs one at a time in the process, so the list needs no lock of its own.
struct PinnedRoots {
    KvObject **items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};
PinnedRoots gPinnedRoots;

void keepReachable(KvObject *op) {
    if (!op) return;
    PinnedRoots &r = gPinnedRoots;
    // The room grows to 16, 32, 64 and so on. A failed realloc leaves the old block valid, so
    // items is replaced only after success.
    if (r.count == r.capacity) {
        size_t grown = r.capacity ? 2 * r.capacity : 16;
        auto *bigger = static_cast<KvObject **>(std::realloc(r.items, grown * sizeof(KvObject *)));
        if (!bigger) return;   // only the leak check's view of the kept memory is lost
        r.items = bigger;
        r.capacity = grown;
    }
    r.items[r.count++] = op;
}

void immortalizeSharedParts(KvTypeObject *type) {
    pinShared(type->tp_bases, nullptr);
    pinShared(type->tp_mro, nullptr);
    pinShared(type->tp_attrs, nullptr);
    keepReachable(type->tp_bases);
    keepReachable(type->tp_mro);
    keepReachable(type->tp_attrs);
}

KvMutex gStaticReadyMutex;
// Counts the nested KvType_Ready calls of this thread. Only the outermost one locks and unlocks,
// since a thread that waited for a mutex it holds itself would never go on.
thread_local int tStaticReadyDepth = 0;

}  // namespace

int kv::dictSetDefault(KvObject *dict, KvObject *key, KvObject *value) noexcept {
    // The call tells an inserted key from one that was already present. Both count as success
    // here, so an existing entry silently stays.
    return KvDict_SetDefaultRef(dict, key, value, nullptr) < 0 ? -1 : 0;
}

extern "C" {

int _KvType_InheritSpecial(KvTypeObject *type, KvTypeObject *base) noexcept {
    // The flag and both functions are inherited together, and only if the type gives neither
    // function itself. This must happen before the slot walk, where _KvType_InheritSlots compares
    // the HAVE_GC flags to choose tp_free.
    if (!(type->tp_flags & Kv_TPFLAGS_HAVE_GC) && (base->tp_flags & Kv_TPFLAGS_HAVE_GC) && !type->tp_traverse &&
        !type->tp_clear) {
        type->tp_flags |= Kv_TPFLAGS_HAVE_GC;
        type->tp_traverse = base->tp_traverse;
        type->tp_clear = base->tp_clear;
    }
    type->tp_flags |= base->tp_flags & (Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF);
    // In these four fields 0 means unset, so a value of the type's own is kept. A static type that
    // gives no size thus gets instances as large as its base's.
    if (type->tp_basicsize == 0) type->tp_basicsize = base->tp_basicsize;
    if (type->tp_itemsize == 0) type->tp_itemsize = base->tp_itemsize;
    if (type->tp_weaklistoffset == 0) type->tp_weaklistoffset = base->tp_weaklistoffset;
    if (type->tp_dictoffset == 0) type->tp_dictoffset = base->tp_dictoffset;
    struct FastCase {
        KvTypeObject *of;
        uint32_t flag;
    };
    const FastCase cases[] = {
        {asType(KvExc_BaseException), Kv_TPFLAGS_BASE_EXC_SUBCLASS},
        {&KvType_Type, Kv_TPFLAGS_TYPE_SUBCLASS},
        {&KvLong_Type, Kv_TPFLAGS_LONG_SUBCLASS},
        {&KvBytes_Type, Kv_TPFLAGS_BYTES_SUBCLASS},
        {&KvUnicode_Type, Kv_TPFLAGS_UNICODE_SUBCLASS},
        {&KvTuple_Type, Kv_TPFLAGS_TUPLE_SUBCLASS},
        {&KvList_Type, Kv_TPFLAGS_LIST_SUBCLASS},
        {&KvDict_Type, Kv_TPFLAGS_DICT_SUBCLASS},
    };
    for (const FastCase &c : cases) {
        // The first match ends the search, so at most one of these flags is added here. Only the
        // exception entry can be null, since the others are addresses of objects.
        if (c.of && KvType_IsSubtype(base, c.of)) {
            type->tp_flags |= c.flag;
            break;
        }
    }
    type->tp_flags |= base->tp_flags & (_Kv_TPFLAGS_MATCH_SELF | Kv_TPFLAGS_ITEMS_AT_END);
    return 0;
}

int _KvType_InheritSlots(KvTypeObject *type, KvTypeObject *b) noexcept {
    // Called for each type after this one in the MRO, nearest first: the first that defines a slot
    // fills it, and later calls find it taken. bb serves the same test as in inheritSuites, that b
    // really defines the function.
    KvTypeObject *bb = b->tp_base;
    inheritSuites(type, b, bb);
#define COPYSLOT(f) \
    if (!type->f && b->f && (!bb || b->f != bb->f)) type->f = b->f;
    COPYSLOT(tp_dealloc)
    if (!type->tp_getattr && !type->tp_getattro) {
        // The two fields are alternatives for one operation and move as a pair. If a type sets
        // either of them, it takes neither from b; otherwise an inherited function could compete
        // with its own.
        type->tp_getattr = b->tp_getattr;
        type->tp_getattro = b->tp_getattro;
    }
    if (!type->tp_setattr && !type->tp_setattro) {
        type->tp_setattr = b->tp_setattr;
        type->tp_setattro = b->tp_setattro;
    }
    // The vectorcall flag has to be decided before tp_call is copied, because its test asks
    // whether tp_call is still null. After the copy the answer would be wrong for a type that
    // merely inherits its call.
    COPYSLOT(tp_repr)
    COPYSLOT(tp_vectorcall_off)
    if (!type->tp_call && (b->tp_flags & Kv_TPFLAGS_HAVE_VECTORCALL)) type->tp_flags |= Kv_TPFLAGS_HAVE_VECTORCALL;
    COPYSLOT(tp_call)
    COPYSLOT(tp_str)
    if (!type->tp_richcompare && !type->tp_hash) {
        // Equality and hash are inherited only together, and only if the class dict defines
        // neither. A class with just its own __eq__ therefore does not get b's hash, which might
        // disagree with it; _KvType_ReadyCore then finds tp_hash null and marks the class
        // unhashable.
        KvObject *dict = _KvType_PeekDict(type);
        int has = 0;
        if (dict) {
            KvObject *eq = internedName("__eq__");
            KvObject *hash = internedName("__hash__");
            if (!eq || !hash) return -1;
            has = KvDict_Contains(dict, eq);
            if (has == 0) has = KvDict_Contains(dict, hash);
            if (has < 0) return -1;
        }
        if (!has) {
            type->tp_richcompare = b->tp_richcompare;
            type->tp_hash = b->tp_hash;
        }
    }
    // After these copies the method descriptor flag is passed on only to an immutable type that
    // ended up with b's tp_descr_get. In a mutable class __get__ could be replaced later, and the
    // flag would no longer be true.
    COPYSLOT(tp_iter)
    COPYSLOT(tp_iternext)
    COPYSLOT(tp_descr_get)
    if (b->tp_descr_get && b->tp_descr_get == type->tp_descr_get && (type->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) &&
        (b->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR))
        type->tp_flags |= Kv_TPFLAGS_METHOD_DESCRIPTOR;
    COPYSLOT(tp_descr_set)
    COPYSLOT(tp_dictoffset)
    COPYSLOT(tp_init)
    COPYSLOT(tp_alloc)
    COPYSLOT(tp_is_gc)
    COPYSLOT(tp_finalize)
    if ((type->tp_flags & Kv_TPFLAGS_HAVE_GC) == (b->tp_flags & Kv_TPFLAGS_HAVE_GC)) {
        COPYSLOT(tp_free)
    } else if ((type->tp_flags & Kv_TPFLAGS_HAVE_GC) && !type->tp_free && b->tp_free == KvObject_Free) {
        // Here the type takes part in garbage collection and b does not. Its instances are
        // allocated for the collector, so b's plain KvObject_Free would not fit them.
        type->tp_free = KvObject_GC_Del;
    }
#undef COPYSLOT
    return 0;
}

int _KvType_AddMethods(KvTypeObject *type) noexcept {
    KvObject *dict = _KvType_BorrowDict(type);
    for (KvMethodEntry *ml = type->tp_methods; ml && ml->ml_name; ml++) {
        if ((ml->ml_flags & METH_CLASS) && (ml->ml_flags & METH_STATIC)) {
            KvErr_SetString(KvExc_ValueError, "method cannot be both class and static");
            return -1;
        }
        Ref value;
        Ref key;
        if (ml->ml_flags & METH_CLASS) {
            value.reset(KvDescr_NewClassMethod(type, ml));
            if (!value) return -1;
            key = Ref::borrow(reinterpret_cast<KvDescrObject *>(value.get())->d_name);
        } else if (ml->ml_flags & METH_STATIC) {
            Ref module{_KvType_ComputeModuleName(type)};
            if (!module) {
                // A type without a module name is accepted, and the function is then made with a
                // null module. Any other error ends the call.
                if (!KvErr_ExceptionMatches(KvExc_AttributeError)) return -1;
                KvErr_Clear();
            }
            Ref fn{KvCFunction_NewEx(ml, reinterpret_cast<KvObject *>(type), module.get())};
            if (!fn) return -1;
            value.reset(KvStaticMethod_New(fn.get()));
            if (!value) return -1;
            // A staticmethod object carries no name as a descriptor does, so the key is built from
            // the C text.
            key.reset(KvUnicode_FromString(ml->ml_name));
            if (!key) return -1;
        } else {
            value.reset(KvDescr_NewMethod(type, ml));
            if (!value) return -1;
            key = Ref::borrow(reinterpret_cast<KvDescrObject *>(value.get())->d_name);
        }
        // METH_REPLACE lets the method win over an entry that is already there, for example a slot
        // wrapper of the same name. Without it the earlier entry stays.
        int r = (ml->ml_flags & METH_REPLACE) ? KvDict_SetItem(dict, key.get(), value.get())
                                               : dictSetDefault(dict, key.get(), value.get());
        if (r < 0) return -1;
    }
    return 0;
}

int _KvType_FillDict(KvTypeObject *type) noexcept {
    KvObject *dict = _KvType_BorrowDict(type);
    // The order decides who wins, because the later steps normally keep what they find: slot
    // wrappers go before methods, and methods before members and accessors.
    if (_KvType_AddSlotWrappers(type) < 0) return -1;
    if (_KvType_AddMethods(type) < 0) return -1;
    if (addMembers(type, dict) < 0) return -1;
    if (addGetSets(type, dict) < 0) return -1;
    return addDoc(type, dict);
}

int _KvType_RegisterWithBases(KvTypeObject *type) noexcept {
    KvObject *bases = type->tp_bases;
    if (!bases) return 0;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(bases); i++) {
        KvObject *b = KvTuple_GET_ITEM(bases, i);
        if (!KvType_Check(b)) continue;
        // Stops at the first failure; links already made in earlier bases stay.
        if (registerWith(type, asType(b)) < 0) return -1;
    }
    return 0;
}

// Unlike _KvType_RegisterWithBases this tries the remaining bases after a failure and reports -1
// at the end. It does not test the entries, so each of them must be a type.
int _KvType_RegisterWithAllBases(KvTypeObject *type, KvObject *bases) noexcept {
    int res = 0;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(bases); i++) {
        if (registerWith(type, asType(KvTuple_GET_ITEM(bases, i))) < 0) res = -1;
    }
    return res;
}

void _KvType_UnlinkFromBases(KvTypeObject *type, KvObject *bases) noexcept {
    if (!bases) return;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(bases); i++) {
        KvObject *b = KvTuple_GET_ITEM(bases, i);
        if (!KvType_Check(b)) continue;
        KvObject *reg = _KvType_BorrowSubclassRegistry(asType(b));
        if (!reg) continue;
        // Unlinking goes as far as it can: errors are cleared and the next base is tried, since
        // the caller gets no result. A registry that becomes empty is dropped with its last entry.
        Ref key{newSubclassLink(type)};
        if (!key) {
            KvErr_Clear();
            continue;
        }
        KvObject *stored = nullptr;
        if (KvDict_Pop(reg, key.get(), &stored) < 0) KvErr_Clear();
        if (stored) {
            clearSubclassLink(stored);
            Kv_DECREF(stored);
        }
        if (KvDict_Size(reg) == 0) _KvType_DropSubclassRegistry(asType(b));
    }
}

// initial is 1 when the type's own fields are filled for the first time, and 0 when another
// interpreter only needs its own dict and registrations for a static type. finish 0 leaves the
// READY flag and the bases' registries to the caller, as newImpl does. Failing steps break out of
// the one-pass loop, so that the readying mark is cleared on each path.
int _KvType_ReadyCore(KvTypeObject *type, int initial, int finish) noexcept {
    markReadying(type);
    int res = -1;
    const bool staticLater = isStaticBuiltin(type) && !initial;
    KvObject *dict;
    KvTypeObject *base;
    do {
        if (!type->tp_name) {
            KvErr_SetString(KvExc_SystemError, "Type does not define the tp_name field.");
            break;
        }
        _KvTypeCache_Invalidate(type);
        dict = _KvType_BorrowDict(type);
        // A class made by a class statement arrives with its dict. A static type has none on its
        // first run or in a new interpreter and gets an empty one of the expected size.
        if (!dict) {
            dict = _KvDict_NewPresizedKind(ownEntries(type), 1);
            if (!dict) break;
            _KvType_StoreDict(type, dict);
        }
        base = type->tp_base;
        if (!base && type != &KvBaseObject_Type) {
            base = &KvBaseObject_Type;
            // Only heap types own a reference to tp_base; a static type just points at it.
            if (isHeapType(type)) Kv_INCREF(base);
            type->tp_base = base;
        }
        // The steps below read the base's slots, flags and sizes, so it has to be ready first.
        // This call is what nests KvType_Ready within one thread.
        if (base && !_KvType_PeekDict(base) && KvType_Ready(base) < 0) break;
        // A static type's instances must have room for every field its base keeps in them (0 means
        // "the base's size" and is filled in below). Heap types check their layout where they are
        // built, knowing which allocator will make their instances.
        if (initial && base && !isHeapType(type) && type->tp_basicsize != 0 &&
            type->tp_basicsize < base->tp_basicsize) {
            KvErr_Format(KvExc_TypeError, "tp_basicsize for type '%s' (%zd) is too small for base '%s' (%zd)",
                         type->tp_name, type->tp_basicsize, base->tp_name, base->tp_basicsize);
            break;
        }
        // A static type may leave its own type unset and then takes its base's metaclass.
        if (!KV_TYPE(type) && base) reinterpret_cast<KvObject *>(type)->ob_type = KV_TYPE(base);
        // Bases and MRO are stored in the type and shared by the interpreters, so a later one must
        // not compute them again.
        if (!staticLater) {
            if (!type->tp_bases) {
                KvObject *bases = base ? KvTuple_Pack(1, reinterpret_cast<KvObject *>(base)) : KvTuple_New(0);
                if (!bases) break;
                _KvType_StoreBases(type, bases);
            }
            if (_KvType_UpdateMro(type, nullptr) < 0) break;
            // A static type can outlive a heap type, and other interpreters use it too, so an MRO
            // that contains a heap type is refused.
            if (!isHeapType(type)) {
                bool bad = false;
                KvObject *mro = type->tp_mro;
                for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(mro) && !bad; i++) {
                    KvTypeObject *e = asType(KvTuple_GET_ITEM(mro, i));
                    if (isHeapType(e)) {
                        KvErr_Format(KvExc_TypeError,
                                     "type '%.100s' is not dynamically allocated but its base type '%.100s' "
                                     "is dynamically allocated",
                                     type->tp_name, e->tp_name);
                        bad = true;
                    }
                }
                if (bad) break;
            }
        }
        // A static type directly below the root object that gives no tp_new cannot be
        // instantiated, and does not quietly take the root's constructor. With any other base it
        // inherits tp_new a few lines below.
        if (!type->tp_new && base == &KvBaseObject_Type && !isHeapType(type) && initial)
            type->tp_flags |= Kv_TPFLAGS_DISALLOW_INSTANTIATION;
        if (type->tp_flags & Kv_TPFLAGS_DISALLOW_INSTANTIATION) {
            if (initial) type->tp_new = nullptr;
        } else if (!type->tp_new) {
            // Recorded before tp_new is inherited, because afterwards the field no longer shows
            // whether the type defined it itself.
            if (initial && isStaticBuiltin(type)) runtimeEntry(type).defines_new.store(false);
            if (initial && base) type->tp_new = base->tp_new;
        } else {
            // A static type shared by the interpreters gets its "__new__" entry in each of them
            // exactly when its first readying gave it one: every interpreter sees the same dict.
            if (initial && isStaticBuiltin(type)) runtimeEntry(type).defines_new.store(true);
            // A later interpreter must ask the record. Example: a static type inherited tp_new in
            // its first run, so defines_new is false. In the second interpreter tp_new is set and
            // this branch is reached, but no __new__ entry is added, just as in the first.
            bool ownEntry = staticLater ? runtimeEntry(type).defines_new.load()
                                        : initial || !base || type->tp_new != base->tp_new;
            if (ownEntry && addNewEntry(type, dict) < 0) break;
        }
        // Must come before slot inheritance. Otherwise the slot wrappers would also cover
        // functions that were merely inherited, and the dict would show them as the type's own.
        if (_KvType_FillDict(type) < 0) break;
        if (initial) {
            if (base && _KvType_InheritSpecial(type, base) < 0) break;
            KvObject *mro = type->tp_mro;
            bool failed = false;
            // Entry 0 is the type itself and is skipped.
            for (Kv_ssize_t i = 1; i < KvTuple_GET_SIZE(mro) && !failed; i++) {
                KvObject *e = KvTuple_GET_ITEM(mro, i);
                if (!KvType_Check(e)) continue;
                if (_KvType_InheritSlots(type, asType(e)) < 0) failed = true;
                constexpr uint32_t kMatch = Kv_TPFLAGS_SEQUENCE | Kv_TPFLAGS_MAPPING;
                // The nearest MRO entry with either mark decides, so the two marks cannot come
                // from two different ancestors.
                if (!(type->tp_flags & kMatch)) type->tp_flags |= asType(e)->tp_flags & kMatch;
            }
            if (failed) break;
            if (base) {
                // Whole suites are shared only after the walk. Had the type pointed at its base's
                // table earlier, _KvType_InheritSlots would have written functions of later MRO
                // entries into the base.
                if (!type->tp_as_async) type->tp_as_async = base->tp_as_async;
                if (!type->tp_as_num) type->tp_as_num = base->tp_as_num;
                if (!type->tp_as_seq) type->tp_as_seq = base->tp_as_seq;
                if (!type->tp_as_map) type->tp_as_map = base->tp_as_map;
                if (!type->tp_as_buf) type->tp_as_buf = base->tp_as_buf;
            }
            constexpr uint32_t kGcBase = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE;
            // Subclasses inherit tp_free, so a type that can be subclassed and takes part in
            // garbage collection needs a free function that fits objects allocated for the
            // collector.
            if ((type->tp_flags & kGcBase) == kGcBase && (!type->tp_free || type->tp_free == KvObject_Free)) {
                KvErr_Format(KvExc_TypeError,
                             "type '%.100s' participates in gc and is a base type but has inappropriate "
                             "tp_free slot",
                             type->tp_name);
                break;
            }
            if (type->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
                // The offset may be unset or already hold the marker. Any other value would
                // describe a second place for the dict, and the same rule holds for the weak
                // reference list below.
                if (type->tp_dictoffset != 0 && type->tp_dictoffset != -1) {
                    KvErr_Format(KvExc_TypeError,
                                 "type %s has the Kv_TPFLAGS_MANAGED_DICT flag but tp_dictoffset is set",
                                 type->tp_name);
                    break;
                }
                if (!(type->tp_flags & Kv_TPFLAGS_HAVE_GC)) {
                    KvErr_Format(KvExc_SystemError,
                                 "type %s has the Kv_TPFLAGS_MANAGED_DICT flag but not Kv_TPFLAGS_HAVE_GC flag",
                                 type->tp_name);
                    break;
                }
                type->tp_dictoffset = -1;
            }
            if (type->tp_flags & Kv_TPFLAGS_MANAGED_WEAKREF) {
                if (type->tp_weaklistoffset != 0 && type->tp_weaklistoffset != -32) {
                    KvErr_Format(KvExc_TypeError,
                                 "type %s has the Kv_TPFLAGS_MANAGED_WEAKREF flag but tp_weaklistoffset is set",
                                 type->tp_name);
                    break;
                }
                if (!(type->tp_flags & Kv_TPFLAGS_HAVE_GC)) {
                    KvErr_Format(KvExc_SystemError,
                                 "type %s has the Kv_TPFLAGS_MANAGED_WEAKREF flag but not Kv_TPFLAGS_HAVE_GC flag",
                                 type->tp_name);
                    break;
                }
                type->tp_weaklistoffset = -32;
            }
        }
        // tp_hash is still null if inheritance was held back. Without a __hash__ in the dict, None
        // is stored there, so that both the attribute and the slot say the type is unhashable. An
        // existing __hash__ is left alone.
        if (!type->tp_hash) {
            KvObject *key = internedName("__hash__");
            if (!key) break;
            int r = KvDict_Contains(dict, key);
            if (r < 0) break;
            if (r == 0) {
                if (KvDict_SetItem(dict, key, Kv_None) < 0) break;
                type->tp_hash = KvObject_HashNotImplemented;
            }
        }
        // This also runs when another interpreter readies a static type, because the subclass
        // registries of static types belong to the interpreter's records.
        if (finish && _KvType_RegisterWithBases(type) < 0) break;
        if (initial) {
            if ((type->tp_flags & Kv_TPFLAGS_MANAGED_DICT) && !isHeapType(type)) {
                KvErr_Format(KvExc_SystemError,
                             "type %s has the Kv_TPFLAGS_MANAGED_DICT flag but not Kv_TPFLAGS_HEAPTYPE flag",
                             type->tp_name);
                break;
            }
            if (type->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
                KvHeapType *ht = asHeap(type);
                // A repeated run after a failure finds the key table already made and keeps it.
                if (!ht->heap_shared_keys) {
                    ht->heap_shared_keys = _KvDictKeys_NewSharedForType(type);
                    if (!ht->heap_shared_keys) {
                        KvErr_NoMemory();
                        break;
                    }
                }
                // Inline values take the room after the basic size, so they need instances without
                // variable-sized items there.
                if (type->tp_itemsize == 0 && creatorLaysOutInlineValues(type))
                    type->tp_flags |= Kv_TPFLAGS_INLINE_VALUES;
            }
            if ((type->tp_flags & Kv_TPFLAGS_HAVE_GC) && !type->tp_traverse) {
                KvErr_Format(KvExc_SystemError,
                             "type %s has the Kv_TPFLAGS_HAVE_GC flag but has no traverse function", type->tp_name);
                break;
            }
            // Without a managed dict, a negative offset is added to the basic size. With
            // tp_basicsize 16, an offset of -8 gives 8 and passes, while -16 gives 0 and is
            // refused.
            if (type->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
                if (type->tp_dictoffset != -1) {
                    KvErr_Format(KvExc_SystemError,
                                 "type %s has the Kv_TPFLAGS_MANAGED_DICT flag but tp_dictoffset is set to "
                                 "incompatible value",
                                 type->tp_name);
                    break;
                }
            } else if (type->tp_dictoffset <= 15 && type->tp_dictoffset + type->tp_basicsize <= 0) {
                KvErr_Format(KvExc_SystemError, "type %s has a tp_dictoffset that is too small", type->tp_name);
                break;
            }
        }
        if (finish && initial && isSharedStatic(type)) immortalizeSharedParts(type);   // before others see it
        // This flag publishes the type: KvType_Ready returns at once when it sees it, without
        // taking the mutex. Everything other interpreters read must be complete and pinned before.
        if (finish && initial) type->tp_flags |= Kv_TPFLAGS_READY;
        _KvTypeCache_Invalidate(type);   // drop anything cached against the half-filled dict
        res = 0;
    } while (false);
    _KvType_ClearReadying(type);
    return res;
}

int KvType_Ready(KvTypeObject *type) noexcept {
    if (type->tp_flags & Kv_TPFLAGS_READY) return 0;
    if (isHeapType(type)) return _KvType_ReadyCore(type, 1, 1);
    // A static type is readied by whichever interpreter reaches it first, and interpreters
    // under locks of their own may reach it at once: one readying at a time in the whole
    // process (waiting with the lock released). Readying a base inside a readying keeps
    // the hold this thread already has.
    if (tStaticReadyDepth++ == 0) KvMutex_Lock(&gStaticReadyMutex);
    int rc = 0;
    // Tested again under the lock, since another interpreter may have readied the type while this
    // thread waited.
    if (!(type->tp_flags & Kv_TPFLAGS_READY)) {
        // Set before readying starts, because _KvType_InheritSlots passes the method descriptor
        // flag only to types that are already immutable.
        type->tp_flags |= Kv_TPFLAGS_IMMUTABLETYPE;
        auto *op = reinterpret_cast<KvObject *>(type);
        if (static_cast<int32_t>(op->ob_refcount) >= 0) {
            op->ob_lifeflags = KV_LIFEFLAG_IMMORTAL;
            op->ob_refcount = KV_IMMORTAL_REFCNT;
        }
        rc = _KvType_ReadyCore(type, 1, 1);
    }
    if (--tStaticReadyDepth == 0) KvMutex_Unlock(&gStaticReadyMutex);
    return rc;
}

int _KvStaticType_RegisterForInterp(KvInterpreterState *interp, KvTypeObject *type, int is_builtin,
                                    int initial) noexcept {
    // Takes or reads the type's index, enters the type in the process-wide table and in this
    // interpreter's record, then readies it. The part after the ready call undoes these steps on
    // failure.
    KvTypesState &st = interp->types;
    KvRuntimeTypesState &rt = runtimeTypesState();
    size_t index;
    if (initial) {
        if (is_builtin) {
            // Built-in types are numbered by how many this interpreter has registered so far, so
            // the count doubles as the next free index.
            index = static_cast<size_t>(st.num_builtins_initialized);
            if (index >= kKvMaxBuiltinStaticTypes) {
                KvErr_Format(KvExc_SystemError, "too many built-in static types (at most %d)",
                             kKvMaxBuiltinStaticTypes);
                return -1;
            }
        } else {
            // A spin lock, held only for a few loads and stores. The limit is checked inside it,
            // so a full table does not move the counter on.
            while (st.types_mutex.exchange(1, std::memory_order_acquire)) {
            }
            index = static_cast<size_t>(st.next_extension_index);
            bool full = index >= kKvMaxExtensionStaticTypes;
            if (!full) st.next_extension_index++;
            st.types_mutex.store(0, std::memory_order_release);
            if (full) {
                KvErr_Format(KvExc_SystemError, "too many static types of extension modules (at most %d)",
                             kKvMaxExtensionStaticTypes);
                return -1;
            }
        }
        // The built-in flag must be there before readying, because it makes the dict and registry
        // accessors use the interpreter's record and not the type's own fields.
        type->tp_flags |= _Kv_TPFLAGS_STATIC_BUILTIN | Kv_TPFLAGS_IMMUTABLETYPE;
        if (type->tp_version_tag == 0) _KvType_AssignVersion(type, nextGlobalVersionTag());
        // Stored plus one, so that null still means no registration: index 0 is kept as 1.
        type->tp_subclass_refs = reinterpret_cast<void *>(static_cast<uintptr_t>(index + 1));
    } else {
        index = reinterpret_cast<uintptr_t>(type->tp_subclass_refs) - 1;
        size_t cap = is_builtin ? kKvMaxBuiltinStaticTypes : kKvMaxExtensionStaticTypes;
        // An unregistered type has null here, and 0 - 1 wraps round to the largest size_t, so this
        // one test catches it too.
        if (index >= cap) {
            KvErr_Format(KvExc_SystemError, "static type '%s' has no valid registration", type->tp_name);
            return -1;
        }
    }
    KvStaticTypeEntry &entry = rt.static_types[is_builtin ? index : kKvMaxBuiltinStaticTypes + index];
    entry.interp_count.fetch_add(1);
    if (initial) entry.type.store(type, std::memory_order_release);
    KvStaticTypeRecord &rec = is_builtin ? st.builtins[index] : st.for_extensions[index];
    // The record starts without a dict, which makes _KvType_ReadyCore build a new one for this
    // interpreter.
    rec = KvStaticTypeRecord{type, is_builtin ? 1 : 0, 0, nullptr, nullptr, nullptr, emptyTypeCache()};
    if (is_builtin) {
        st.num_builtins_initialized++;
    } else {
        while (st.types_mutex.exchange(1, std::memory_order_acquire)) {
        }
        st.num_extensions++;
        st.types_mutex.store(0, std::memory_order_release);
    }
    if (_KvType_ReadyCore(type, initial, 1) == 0) return 0;

    // What the failed readying stored in the record is released first; resetting the record before
    // that would lose the pointers.
    _KvWeakref_ClearAllNoCallbacks(reinterpret_cast<KvObject *>(type));
    Kv_CLEAR(rec.dict);
    Kv_CLEAR(rec.subclasses);
    _KvTypeCache_Release(rec.typecache);
    rec = KvStaticTypeRecord{};
    entry.interp_count.fetch_sub(1);
    // Only a failed first registration withdraws the type from the table. After a failure in a
    // later interpreter it stays registered for the others, so its index and flag must remain.
    if (initial) {
        entry.type.store(nullptr, std::memory_order_release);
        type->tp_subclass_refs = nullptr;
        // Without a record the flag would send its accessors to a record it does not own.
        type->tp_flags &= ~_Kv_TPFLAGS_STATIC_BUILTIN;
    }
    if (is_builtin) {
        st.num_builtins_initialized--;
    } else {
        while (st.types_mutex.exchange(1, std::memory_order_acquire)) {
        }
        // Single indexes are not given back, as higher ones may be in use. Numbering starts again
        // at 0 only when no extension type is registered here any more.
        if (--st.num_extensions == 0) st.next_extension_index = 0;
        st.types_mutex.store(0, std::memory_order_release);
    }
    return -1;
}

int _KvStaticType_ReadyForInterp(KvInterpreterState *interp, KvTypeObject *type) noexcept {
    // The main interpreter does the first readying of a built-in type; the others only add their
    // own record and dict.
    return _KvStaticType_RegisterForInterp(interp, type, 1, interp == &_KvRuntime.main_interpreter);
}

int _KvStaticType_InitForExtension(KvInterpreterState *interp, KvTypeObject *type) noexcept {
    // An extension type may be met first by any interpreter, so the READY flag tells whether its
    // fields still have to be filled.
    return _KvStaticType_RegisterForInterp(interp, type, 0, !(type->tp_flags & Kv_TPFLAGS_READY));
}

}  // extern "C"

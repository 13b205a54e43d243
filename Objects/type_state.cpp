// Objects/type_state.cpp: where a type keeps its dict, subclass registry and readying mark
// (in the interpreter's record for static built-in types), slot access by spec id.
// Invariant: a type with _Kv_TPFLAGS_STATIC_BUILTIN has tp_subclass_refs = record index + 1.

#include "type_deps.h"

#include <cstddef>
#include <cstring>

#include "internal/alloc_guard.h"

namespace kv {
namespace {

// Finds the storage that belongs to a type in the running interpreter, then reads or writes it.
// Accessors pick one of three homes: a static built-in uses the interpreter's record, found
// through the index kept in tp_subclass_refs; a shared static type outside the main interpreter
// uses an entry in a per-interpreter hash map; other types use their own fields. Subclass
// registries are dicts of links that walkers turn back into live types. Slot access by id goes
// through a table of suite and offset. A static type's record has to be released last, because its
// dict and registry are reached through it.
KvRuntimeTypesState gRuntimeTypes;

KvTypesState &typesState(KvInterpreterState *interp) { return interp->types; }

// Undoes the index + 1 encoding: a stored 1 gives record 0. A null field wraps to the largest
// size_t, which fails the range checks callers make before indexing.
size_t staticIndex(KvTypeObject *t) { return reinterpret_cast<uintptr_t>(t->tp_subclass_refs) - 1; }

void lockExt(KvTypesState &st) {
    // A failed exchange overwrites expected with the value it found, so the loop resets it to 0;
    // otherwise the next try would succeed against a lock that is already held. The lock is not
    // recursive.
    uint8_t expected = 0;
    while (!st.types_mutex.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
}
void unlockExt(KvTypesState &st) { st.types_mutex.store(0, std::memory_order_release); }

// ---- subclass registry links ----
// The registry maps a link to itself; a link names its subclass without owning it. A
// type leaving its bases removes its links (and clears the pointer) before its memory
// goes, so a link never dangles. Links hash and compare by the subclass address, which
// lets a fresh link find the stored one.
struct SubclassLink {
    KvObject ob_base;
    KvTypeObject *target;
};

// Frees the link's memory and leaves the target's reference count alone, since the link holds no
// reference to it.
void linkDealloc(KvObject *op) { KvObject_Free(op); }
Kv_hash_t linkHash(KvObject *op);
KvObject *linkCompare(KvObject *a, KvObject *b, int op);

// Never readied: dicts only call its hash and comparison, and readying would register it
// as a subclass of object, which needs a link.
KvTypeObject gSubclassLinkType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "subclass_link",
    .tp_basicsize = sizeof(SubclassLink),
    .tp_dealloc = linkDealloc,
    .tp_hash = linkHash,
    .tp_flags = Kv_TPFLAGS_IMMUTABLETYPE,
    .tp_richcompare = linkCompare,
    .tp_free = KvObject_Free,
};

Kv_hash_t linkHash(KvObject *op) {
    // The shift drops low address bits that alignment tends to leave equal, so a target at 0x1000
    // hashes to 256.
    Kv_hash_t h = static_cast<Kv_hash_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<SubclassLink *>(op)->target) >> 4);
    // A hash function returns -1 to signal an error, so a real hash of that value is moved to -2.
    return h == -1 ? -2 : h;
}
KvObject *linkCompare(KvObject *a, KvObject *b, int op) {
    if (KV_TYPE(b) != &gSubclassLinkType || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL))
        Kv_RETURN_NOTIMPLEMENTED;
    bool eq = reinterpret_cast<SubclassLink *>(a)->target == reinterpret_cast<SubclassLink *>(b)->target;
    // One test serves both operators. With different targets eq is false, so EQUAL compares true
    // with false and answers False, while NOT_EQUAL compares false with false and answers True.
    if ((op == KvCmp_EQUAL) == eq) Kv_RETURN_TRUE;
    Kv_RETURN_FALSE;
}

}  // namespace

KvRuntimeTypesState &runtimeTypesState() noexcept { return gRuntimeTypes; }

/// New link naming `sub`, or null with MemoryError.
KvObject *newSubclassLink(KvTypeObject *sub) noexcept {
    auto *link = static_cast<SubclassLink *>(KvObject_Malloc(sizeof(SubclassLink)));
    if (!link) return KvErr_NoMemory();
    KvObject_Init(&link->ob_base, &gSubclassLinkType);
    // The subclass is stored without taking a reference. The target must be set before the link is
    // used as a key, because its hash and equality come from this address.
    link->target = sub;
    return &link->ob_base;
}

/// The live subclass a registry value names (borrowed), or null.
KvTypeObject *subclassLinkTarget(KvObject *value) noexcept {
    if (KV_TYPE(value) != &gSubclassLinkType) return nullptr;
    KvTypeObject *t = reinterpret_cast<SubclassLink *>(value)->target;
    // A count of zero means the subclass is already being destroyed though its link is still
    // registered. Reporting it as absent keeps callers from taking a new reference to a dying
    // type.
    if (!t || KV_REFCNT(t) == 0) return nullptr;
    return t;
}

// Once cleared, the link no longer equals a fresh link for the same subclass, so a lookup by that
// subclass cannot find it. Values of another type are ignored.
void clearSubclassLink(KvObject *value) noexcept {
    if (KV_TYPE(value) == &gSubclassLinkType) reinterpret_cast<SubclassLink *>(value)->target = nullptr;
}

}  // namespace kv

using namespace kv;

namespace {

// Resolves against the current interpreter, so the same static type yields a different record in
// each one.
KvStaticTypeRecord *stateOf(KvTypeObject *t) {
    return _KvStaticType_GetState(_KvInterpreterState_GET(), t);
}

// Where a spec slot id's field lives.
enum SlotHome : uint8_t { kNone, kTp, kAm, kNb, kSq, kMp, kBf };
// The offset counts from the start of the structure that home names, not from the start of the
// type, except for kTp where the two are the same.
struct SlotPlace {
    SlotHome home;
    uint16_t offset;
};

#define TP(f) {kTp, offsetof(KvTypeObject, f)}
#define AM(f) {kAm, offsetof(KvAsyncSuite, f)}
#define NB(f) {kNb, offsetof(KvNumberSuite, f)}
#define SQ(f) {kSq, offsetof(KvSequenceSuite, f)}
#define MP(f) {kMp, offsetof(KvMappingSuite, f)}
#define BF(f) {kBf, offsetof(KvBufferSuite, f)}
#define NONE {kNone, 0}
// Indexed by spec slot id, 0..91.
constexpr SlotPlace kSlotPlaces[] = {
    NONE, NONE, NONE, NONE, NONE,                                   // 0-4
    MP(mp_subscript), NB(nb_absolute), NB(nb_add), NB(nb_and), NB(nb_bool),
    NB(nb_divmod), NB(nb_float), NB(nb_floor_divide), NB(nb_index), NB(nb_inplace_add),
    NB(nb_inplace_and), NB(nb_inplace_floor_divide), NB(nb_inplace_lshift), NB(nb_inplace_multiply),
    NB(nb_inplace_or), NB(nb_inplace_power), NB(nb_inplace_remainder), NB(nb_inplace_rshift),
    NB(nb_inplace_subtract), NB(nb_inplace_true_divide), NB(nb_inplace_xor), NB(nb_int),
    NB(nb_invert), NB(nb_lshift), NB(nb_multiply), NB(nb_negative), NB(nb_or), NB(nb_positive),
    NB(nb_power), NB(nb_remainder), NB(nb_rshift), NB(nb_subtract), NB(nb_true_divide),
    NB(nb_xor), SQ(sq_ass_item), SQ(sq_concat), SQ(sq_contains), SQ(sq_inplace_concat),
    SQ(sq_inplace_repeat), SQ(sq_item), SQ(sq_length), SQ(sq_repeat), TP(tp_alloc), TP(tp_base),
    TP(tp_bases), TP(tp_call), TP(tp_clear), TP(tp_dealloc), TP(tp_del), TP(tp_descr_get),
    TP(tp_descr_set), TP(tp_doc), TP(tp_getattr), TP(tp_getattro), TP(tp_hash), TP(tp_init),
    TP(tp_is_gc), TP(tp_iter), TP(tp_iternext), TP(tp_methods), TP(tp_new), TP(tp_repr),
    TP(tp_richcompare), TP(tp_setattr), TP(tp_setattro), TP(tp_str), TP(tp_traverse),
    TP(tp_members), TP(tp_getset), TP(tp_free), NB(nb_matrix_multiply),
    NB(nb_inplace_matrix_multiply), AM(am_await), AM(am_aiter), AM(am_anext), TP(tp_finalize),
    AM(am_send), TP(tp_vectorcall),
    NONE, NONE, NONE, NONE, NONE,                                   // 83-87
    BF(bf_getbuffer), BF(bf_releasebuffer), MP(mp_ass_subscript), MP(mp_length),
};
#undef TP
#undef AM
#undef NB
#undef SQ
#undef MP
#undef BF
#undef NONE
// Lookups index the table directly by id, so a dropped or extra row would shift the ones after it.
// The count catches that, but not two rows that were swapped.
static_assert(sizeof(kSlotPlaces) / sizeof(kSlotPlaces[0]) == 92, "one place per slot id up to 91");

// The suite pointers may be null when a type has no such suite, so the result must be checked
// before an offset is added.
char *suiteBase(KvTypeObject *t, SlotHome home) {
    switch (home) {
    case kTp: return reinterpret_cast<char *>(t);
    case kAm: return reinterpret_cast<char *>(t->tp_as_async);
    case kNb: return reinterpret_cast<char *>(t->tp_as_num);
    case kSq: return reinterpret_cast<char *>(t->tp_as_seq);
    case kMp: return reinterpret_cast<char *>(t->tp_as_map);
    case kBf: return reinterpret_cast<char *>(t->tp_as_buf);
    default: return nullptr;
    }
}

const char *slotName(int id) {
    if (id >= 0 && id < _Kv_slot_count) return _KvSlot_names[id];
    return "<unknown_slot>";
}

}  // namespace

// ---- shared static types ----
// The map of one interpreter from a shared static type to what it keeps of it. Entries are
// never removed: static types outlive every interpreter but the one that loaded them.

namespace {

bool isMainInterp(KvInterpreterState *interp) {
    return interp == _KvRuntime.interpreters_main || interp == &_KvRuntime.main_interpreter;
}

// The mask is a power of two minus one, so masking stands in for a modulo. With 8 entries the mask
// is 7, and a type at 0x5590 starts at 0x559 & 7 = 1.
size_t sharedHome(KvTypeObject *type, uint32_t mask) { return (reinterpret_cast<uintptr_t>(type) >> 4) & mask; }

// Linear probing that wraps at the end of the table. It needs at least one empty entry or it would
// not stop, and the type must not be in the map yet or it would be entered twice.
size_t freeSlot(KvSharedStaticTypeState *map, uint32_t mask, KvTypeObject *type) {
    size_t i = sharedHome(type, mask);
    while (map[i].type) i = (i + 1) & mask;
    return i;
}

}  // namespace

// True in the main interpreter, where a shared static type keeps its state in its own fields;
// elsewhere callers go to the map below.
bool kv::sharedStaticsInRecords() noexcept { return isMainInterp(_KvInterpreterState_GET()); }

// Finds this interpreter's entry for the type and, with create set, adds a missing one. The
// pointer leads into the table itself, so a later call that grows the table makes it stale. Null
// means either not found or, when creating, out of memory; no exception is set here, so the caller
// has to report it.
KvSharedStaticTypeState *kv::sharedStaticState(KvTypeObject *type, bool create) noexcept {
    KvTypesState &st = _KvInterpreterState_GET()->types;
    KvSharedStaticTypeState *map = st.shared_statics;
    uint32_t mask = st.shared_statics_mask;
    if (map) {
        for (size_t i = sharedHome(type, mask);; i = (i + 1) & mask) {
            if (map[i].type == type) return &map[i];
            // Entries are not removed one by one, so an empty entry proves the type was not stored
            // further along the probe path.
            if (!map[i].type) break;
        }
    }
    if (!create) return nullptr;
    uint32_t capacity = map ? mask + 1 : 0;
    // Keeps the table at most three quarters full, which also guarantees the empty entry that ends
    // a probe. With 8 entries the sixth insertion fits, as 24 > 24 is false, while the seventh
    // gives 28 > 24 and grows the table to 16. An absent table has capacity 0, so the first
    // insertion allocates 8.
    if (4 * (st.shared_statics_used + 1) > 3 * capacity) {
        uint32_t grown = capacity ? capacity * 2 : 8;
        auto *bigger = static_cast<KvSharedStaticTypeState *>(KvMem_RawCalloc(grown, sizeof(KvSharedStaticTypeState)));
        // The old table and its mask are untouched at this point, so a failed growth loses no
        // entries.
        if (!bigger) return nullptr;
        // Entries are placed anew instead of copied in order, because the wider mask changes where
        // each one's probe starts.
        for (uint32_t j = 0; j < capacity; j++)
            if (map[j].type) bigger[freeSlot(bigger, grown - 1, map[j].type)] = map[j];
        KvMem_RawFree(map);
        st.shared_statics = map = bigger;
        st.shared_statics_mask = mask = grown - 1;
    }
    KvSharedStaticTypeState &s = map[freeSlot(map, mask, type)];
    s = KvSharedStaticTypeState{type, emptyTypeCache(), nullptr, nullptr};
    st.shared_statics_used++;
    return &s;
}

// Null here is not a failure: it says the map holds no list for this type, either because it is
// not a shared static or because this is the main interpreter.
KvObject **kv::sharedStaticWeaklist(KvTypeObject *type) noexcept {
    if (!isSharedStatic(type) || sharedStaticsInRecords()) return nullptr;
    // The callers cannot fail, and without room for the few words that record this
    // interpreter's list there is nowhere to keep its references.
    KvSharedStaticTypeState *s = sharedStaticState(type, true);
    if (!s) _Kv_FatalErrorFunc("KvObject_GET_WEAKREFS_LISTPTR", "out of memory");
    return &s->weaklist;
}

void kv::releaseSharedStatics(KvInterpreterState *interp) noexcept {
    KvTypesState &st = interp->types;
    // The pointer test is needed because an absent table also has mask 0, and i <= mask alone
    // would then read entry 0.
    for (uint32_t i = 0; st.shared_statics && i <= st.shared_statics_mask; i++) {
        KvSharedStaticTypeState &s = st.shared_statics[i];
        if (!s.type) continue;
        // The type outlives this interpreter: its weak references here lose their target.
        _KvWeakref_ClearAllNoCallbacks(reinterpret_cast<KvObject *>(s.type));
        Kv_CLEAR(s.subclasses);
        _KvTypeCache_Release(s.typecache);
        // The released cache is replaced at once by the shared empty one, so the entry does not
        // keep a pointer it no longer owns.
        s.typecache = emptyTypeCache();
    }
    KvMem_RawFree(st.shared_statics);
    st.shared_statics = nullptr;
    st.shared_statics_mask = 0;
    st.shared_statics_used = 0;
}

extern "C" {

// ---- static type records ----

KvStaticTypeRecord *_KvStaticType_GetState(KvInterpreterState *interp, KvTypeObject *type) noexcept {
    KvTypesState &st = typesState(interp);
    size_t i = staticIndex(type);
    // Built-in and extension indexes both start at 0, so the number alone cannot tell them apart.
    // The built-in record is taken when it names this very type; otherwise the index is looked up
    // among the extensions.
    if (i < kKvMaxBuiltinStaticTypes && st.builtins[i].type == type) return &st.builtins[i];
    if (i < kKvMaxExtensionStaticTypes) return &st.for_extensions[i];
    return &st.builtins[i < kKvMaxBuiltinStaticTypes ? i : 0];
}

KvObject *_KvStaticType_GetBuiltins(void) noexcept {
    KvTypesState &st = typesState(_KvInterpreterState_GET());
    Kv_ssize_t n = st.num_builtins_initialized;
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *t = reinterpret_cast<KvObject *>(st.builtins[i].type);
        // A record without a type becomes None, so a position in the list stays equal to the
        // record index.
        if (KvList_Append(list, t ? t : Kv_None) < 0) {
            Kv_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

void _KvStaticType_ReleaseState(KvInterpreterState *interp, KvTypeObject *type, int isbuiltin,
                                int final) noexcept {
    KvTypesState &st = typesState(interp);
    // The index is read before anything is cleared, since the final branch below wipes the field
    // that encodes it.
    size_t i = staticIndex(type);
    KvRuntimeTypesState &rt = runtimeTypesState();
    // The runtime-wide table holds built-ins first and extensions after them, so extension 2 sits
    // at kKvMaxBuiltinStaticTypes + 2.
    size_t entry = isbuiltin ? i : kKvMaxBuiltinStaticTypes + i;
    if (isbuiltin) {
        if (i < kKvMaxBuiltinStaticTypes) st.builtins[i].type = nullptr;
    } else if (i < kKvMaxExtensionStaticTypes) {
        st.for_extensions[i].type = nullptr;
    }
    if (entry < kKvMaxBuiltinStaticTypes + kKvMaxExtensionStaticTypes) {
        rt.static_types[entry].interp_count.fetch_sub(1);
        if (final) {
            rt.static_types[entry].type.store(nullptr, std::memory_order_release);
            // After this the type has no index and its record can't be found through it, so the
            // dict and registry must already have been released.
            type->tp_subclass_refs = nullptr;
        }
    }
    if (isbuiltin) {
        st.num_builtins_initialized--;
    } else {
        lockExt(st);
        // Numbering restarts only when the last extension type is gone; resetting earlier could
        // hand out an index still in use.
        if (--st.num_extensions == 0) st.next_extension_index = 0;
        unlockExt(st);
    }
}

// ---- accessors ----

KvObject *_KvType_BorrowDict(KvTypeObject *type) noexcept {
    if (isStaticBuiltin(type)) return stateOf(type)->dict;
    return type->tp_attrs;
}

KvObject *_KvType_PeekDict(KvTypeObject *type) noexcept { return _KvType_BorrowDict(type); }

KvObject *_KvType_GetDict(KvTypeObject *type) noexcept { return _KvType_BorrowDict(type); }

// Unlike the three accessors above, this one hands the caller its own reference; a missing dict
// passes through as null.
KvObject *KvType_GetDict(KvTypeObject *type) noexcept { return Kv_XNEWREF(_KvType_BorrowDict(type)); }

// Takes over the caller's reference and does not release the dict it replaces. Teardown therefore
// reads the old dict first, stores null, and then drops the reference itself.
void _KvType_StoreDict(KvTypeObject *type, KvObject *dict) noexcept {
    if (isStaticBuiltin(type)) {
        KvStaticTypeRecord *rec = stateOf(type);
        rec->dict = dict;
    } else {
        type->tp_attrs = dict;
    }
}

void _KvType_StoreBases(KvTypeObject *type, KvObject *bases) noexcept {
    // The tuple sits in the type object, which interpreters share for a static built-in, so
    // ordinary reference counts must not free it. Final teardown destroys it explicitly.
    if (isStaticBuiltin(type) && bases) _Kv_SetImmortal(bases);
    type->tp_bases = bases;
}

int _KvType_IsReadying(KvTypeObject *type) noexcept {
    // The flags word of a static built-in is shared between interpreters, while readying happens
    // in each, so the mark is kept in the record.
    if (isStaticBuiltin(type)) return stateOf(type)->readying;
    return (type->tp_flags & Kv_TPFLAGS_READYING) != 0;
}

void _KvType_ClearReadying(KvTypeObject *type) noexcept {
    if (isStaticBuiltin(type))
        stateOf(type)->readying = 0;
    else
        type->tp_flags &= ~Kv_TPFLAGS_READYING;
}

KvObject *_KvType_BorrowSubclassRegistry(KvTypeObject *type) noexcept {
    // This test must come first: for a static built-in tp_subclass_refs holds a number, and the
    // cast at the end would treat it as an object.
    if (isStaticBuiltin(type)) return stateOf(type)->subclasses;
    if (isSharedStatic(type) && !sharedStaticsInRecords()) {
        // Reading does not create an entry, so a query allocates nothing and a type without one
        // simply has no registry.
        KvSharedStaticTypeState *s = sharedStaticState(type, false);
        return s ? s->subclasses : nullptr;
    }
    return static_cast<KvObject *>(type->tp_subclass_refs);
}

KvObject *_KvType_LookupSubclasses(KvTypeObject *type) noexcept { return _KvType_BorrowSubclassRegistry(type); }

// Returns the existing registry or makes an empty one. The result is borrowed, as the place it is
// stored in owns the reference; null means failure with an exception set.
KvObject *_KvType_InitSubclasses(KvTypeObject *type) noexcept {
    KvObject *reg = _KvType_BorrowSubclassRegistry(type);
    if (reg) return reg;
    reg = KvDict_New();
    if (!reg) return nullptr;
    if (isStaticBuiltin(type)) {
        stateOf(type)->subclasses = reg;
    } else if (isSharedStatic(type) && !sharedStaticsInRecords()) {
        KvSharedStaticTypeState *s = sharedStaticState(type, true);
        if (!s) {
            // The new dict has no owner yet on this path, so it is dropped here.
            Kv_DECREF(reg);
            return KvErr_NoMemory();
        }
        s->subclasses = reg;
    } else {
        type->tp_subclass_refs = reg;
    }
    return reg;
}

int _KvType_HasSubclassRegistry(KvTypeObject *type) noexcept { return _KvType_BorrowSubclassRegistry(type) != nullptr; }

// In all three branches the stored pointer is cleared before the reference is dropped, so code run
// by the dict's destruction finds no registry instead of a half-destroyed one.
void _KvType_DropSubclassRegistry(KvTypeObject *type) noexcept {
    KvObject *reg;
    if (isStaticBuiltin(type)) {
        KvStaticTypeRecord *rec = stateOf(type);
        reg = rec->subclasses;
        rec->subclasses = nullptr;
    } else if (isSharedStatic(type) && !sharedStaticsInRecords()) {
        KvSharedStaticTypeState *s = sharedStaticState(type, false);
        reg = s ? s->subclasses : nullptr;
        if (s) s->subclasses = nullptr;
    } else {
        reg = static_cast<KvObject *>(type->tp_subclass_refs);
        type->tp_subclass_refs = nullptr;
    }
    Kv_XDECREF(reg);
}

// Adds to the caller's list without emptying it. A type with no registry counts as success, and a
// failed append stops the walk and gives -1.
int _KvType_AppendSubclasses(KvTypeObject *type, KvObject *list) noexcept {
    KvObject *reg = _KvType_BorrowSubclassRegistry(type);
    if (!reg) return 0;
    return forEachSubclassIn(reg, [&](KvTypeObject *sub) {
               return KvList_Append(list, reinterpret_cast<KvObject *>(sub)) == 0;
           })
               ? 0
               : -1;
}

KvObject *_KvType_SubclassList(KvTypeObject *type) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    if (_KvType_AppendSubclasses(type, list) < 0) {
        Kv_DECREF(list);
        return nullptr;
    }
    return list;
}

// The bits passed in must lie within the sequence and mapping flags, since they are OR-ed into the
// flags word unfiltered.
void _KvType_PropagateMatchFlags(KvTypeObject *type, uint32_t bits) noexcept {
    constexpr uint32_t kBoth = Kv_TPFLAGS_SEQUENCE | Kv_TPFLAGS_MAPPING;
    if (type->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) return;
    // Ends the recursion where the type already agrees, taking its subclasses to agree too. It
    // also stops a class reached through two bases from being processed twice.
    if ((type->tp_flags & kBoth) == bits) return;
    // Both flags are cleared before the new ones go in, so a type marked as a mapping that
    // receives the sequence bit ends up with that bit alone.
    type->tp_flags = (type->tp_flags & ~kBoth) | bits;
    KvObject *reg = _KvType_BorrowSubclassRegistry(type);
    if (!reg) return;
    // Snapshot first: the recursion must not walk a registry that changes under it.
    KvObject *snapshot = KvDict_Copy(reg);
    if (!snapshot) {
        KvErr_Clear();
        return;
    }
    forEachSubclassIn(snapshot, [&](KvTypeObject *sub) {
        _KvType_PropagateMatchFlags(sub, bits);
        return true;
    });
    Kv_DECREF(snapshot);
}

// ---- slot access by spec id ----

void *_KvType_ReadSlotById(KvTypeObject *type, int id) noexcept {
    if (id == Kv_slot_invalid) {
        KvErr_Format(KvExc_SystemError, "invalid slot (Kv_slot_invalid, %u)", 65535u);
        return nullptr;
    }
    // Handled ahead of the table because the token lives in the heap part of a type; other types
    // have none and give null without an error.
    if (id == Kv_tp_token) return isHeapType(type) ? asHeap(type)->heap_token : nullptr;
    // The range tests must precede the table access. Ids 0 to 4 and 83 to 87 are within range but
    // have no place, so they are rejected too.
    if (id < 0 || id > 91 || kSlotPlaces[id].home == kNone) {
        KvErr_Format(KvExc_SystemError, "invalid %s slot %d (%s)", "KvType_GetSlot", id, slotName(id));
        return nullptr;
    }
    char *base = suiteBase(type, kSlotPlaces[id].home);
    if (!base) return nullptr;
    void *value;
    // Copying the bytes reads function and data pointers alike without casting between their
    // types.
    std::memcpy(&value, base + kSlotPlaces[id].offset, sizeof value);
    return value;
}

void *KvType_GetSlot(KvTypeObject *type, int slot) noexcept {
    // Only the low 16 bits select the slot: 0x10007 becomes 7, which is nb_add, and -1 becomes
    // 65535, which is rejected below.
    int id = slot & 0xFFFF;
    switch (id) {
    // Ids 1 to 4 are accepted as other numbers for buffer and mapping slots whose table rows are
    // at 88 to 91, so they are translated before the lookup.
    case 1: id = Kv_bf_getbuffer; break;
    case 2: id = Kv_bf_releasebuffer; break;
    case 3: id = Kv_mp_ass_subscript; break;
    case 4: id = Kv_mp_length; break;
    default:
        if ((id >= 84 && id <= 87) || id == 94 || (id >= 100 && id <= 106) || id > 108) id = Kv_slot_invalid;
    }
    return _KvType_ReadSlotById(type, id);
}

// Ids without a table row are skipped silently, so a caller that wants an error must check them
// beforehand.
void _KvType_StoreSlotById(KvHeapType *type, const KvSlotEntry *entry) noexcept {
    int id = entry->slot & 0xFFFF;
    if (id < 5 || id > 91 || (id >= 83 && id <= 87)) return;
    SlotHome home = kSlotPlaces[id].home;
    char *base = nullptr;
    switch (home) {
    case kTp: base = reinterpret_cast<char *>(&type->ht_type); break;
    // Writes go to the suites embedded in the heap type, not through the tp_as pointers, so it
    // does not matter whether those are set yet.
    case kAm: base = reinterpret_cast<char *>(&type->as_async); break;
    case kNb: base = reinterpret_cast<char *>(&type->as_number); break;
    case kSq: base = reinterpret_cast<char *>(&type->as_sequence); break;
    case kMp: base = reinterpret_cast<char *>(&type->as_mapping); break;
    case kBf: base = reinterpret_cast<char *>(&type->as_buffer); break;
    default: return;
    }
    void *value = entry->pfunc;
    std::memcpy(base + kSlotPlaces[id].offset, &value, sizeof value);
}

uint32_t KvType_GetFlags(KvTypeObject *type) noexcept { return type->tp_flags; }

int KvType_SUPPORTS_WEAKREFS(KvTypeObject *type) noexcept { return type->tp_weaklistoffset != 0; }

}  // extern "C"

// Collects the live subclasses up front, so a caller can work through them while the registry
// changes. Whatever was in out is discarded, and a type without a registry succeeds with an empty
// result.
bool kv::subclassSnapshot(KvTypeObject *type, std::vector<Ref> &out) noexcept {
    out.clear();
    KvObject *reg = _KvType_BorrowSubclassRegistry(type);
    if (!reg) return true;
    // A class may have as many subclasses as the program made.
    return growOrNoMemory([&] {
        forEachSubclassIn(reg, [&](KvTypeObject *sub) {
            out.push_back(Ref::borrow(reinterpret_cast<KvObject *>(sub)));
            return true;
        });
    });
}

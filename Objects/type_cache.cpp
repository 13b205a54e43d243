// Objects/type_cache.cpp: version tags, the per-type attribute lookup table, MRO search
// and type watchers.
// Invariant: a type without a tag has no tagged subclass, so invalidation stops there.
// Table entries hold a counted name and an uncounted value: the dicts along the MRO own
// the values, and any change of those dicts clears the tag and with it the table.

#include "type_deps.h"

#include <atomic>
#include <cstddef>

using namespace kv;

namespace {

constexpr uint32_t kMaxTagsPerType = 1000;
constexpr uint16_t kTagsWithdrawn = 30000;
constexpr uint32_t kMaxGlobalTag = 131071;
constexpr uint32_t kMaxCacheCapacity = 65536;

struct EmptyTable {
    KvTypeCacheTable head;
    KvTypeCacheEntry rest[7];
};
EmptyTable gEmptyTable = {{7, 0, 0, 0, {{nullptr, nullptr}}}, {}};

// A shared static type's table for the current interpreter. Null when it has none here yet
// and `create` is false, or when there was no room to record one.
[[gnu::noinline]] KvTypeCacheTable **sharedStaticSlot(KvTypeObject *type, bool create) {
    if (sharedStaticsInRecords()) return &type->tp_typecache;
    KvSharedStaticTypeState *s = sharedStaticState(type, create);
    return s ? &s->typecache : nullptr;
}

// Where a type's table lives in the current interpreter. A static built-in type keeps it in
// this interpreter's record, found here by its index without the call that every lookup
// would otherwise pay.
inline KvTypeCacheTable **slotOf(KvTypeObject *type, bool create) {
    if (isHeapType(type)) [[likely]]
        return &type->tp_typecache;
    if (!isStaticBuiltin(type)) return sharedStaticSlot(type, create);
    KvTypesState &st = _KvInterpreterState_GET()->types;
    size_t i = reinterpret_cast<uintptr_t>(type->tp_subclass_refs) - 1;
    if (i < kKvMaxBuiltinStaticTypes && st.builtins[i].type == type) return &st.builtins[i].typecache;
    return &_KvStaticType_GetState(_KvInterpreterState_GET(), type)->typecache;
}

KvTypeCacheTable *tableOf(KvTypeObject *type) {
    KvTypeCacheTable **slot = slotOf(type, false);
    KvTypeCacheTable *t = slot ? *slot : nullptr;
    return t ? t : &gEmptyTable.head;
}

size_t tableBytes(uint32_t capacity) {
    return offsetof(KvTypeCacheTable, entries) + size_t{capacity} * sizeof(KvTypeCacheEntry);
}

Kv_hash_t strHash(KvObject *name) { return reinterpret_cast<KvAsciiStrHeader *>(name)->hash; }

void insertEntry(KvTypeCacheTable *table, KvObject *name, KvObject *value) {
    uint32_t i = static_cast<uint32_t>(strHash(name)) & table->mask;
    while (table->entries[i].name && table->entries[i].name != name) i = (i + 1) & table->mask;
    if (table->entries[i].name) return;
    table->entries[i].name = Kv_NEWREF(name);
    table->entries[i].value = value;
    table->used++;
    table->usable--;
}

KvTypeCacheResult probeTable(KvTypeObject *type, KvObject *name) {
    KvTypeCacheTable *table = tableOf(type);
    uint32_t i = static_cast<uint32_t>(strHash(name)) & table->mask;
    for (;;) {
        KvObject *n = table->entries[i].name;
        if (!n) return {kNullTaggedRef, 0, 0};
        if (n == name) break;
        i = (i + 1) & table->mask;
    }
    if (table->version != type->tp_version_tag || table->version == 0) return {kNullTaggedRef, 0, 0};
    return {taggedFromBorrowed(table->entries[i].value), 1, table->version};
}

void withdrawTags(KvTypeObject *type) {
    type->tp_version_tag = 0;
    _KvTypeCache_Invalidate(type);
    type->tp_version_count = kTagsWithdrawn;
    if (isHeapType(type)) {
        asHeap(type)->heap_spec_getitem = nullptr;
        asHeap(type)->heap_plain_dealloc_tag = 0;
    }
}

// Caches (name -> value) under the type's current tag, growing the table when full.
void cacheResult(KvTypeObject *type, KvObject *name, KvObject *value) {
    KvTypeCacheTable **slot = slotOf(type, true);
    if (!slot) return;   // no room to record a table here: the lookup stays uncached
    KvTypeCacheTable *table = *slot ? *slot : &gEmptyTable.head;
    if (table->version != type->tp_version_tag && table != &gEmptyTable.head) {
        // Entries made under another tag never match again; start over.
        _KvTypeCache_Invalidate(type);
        table = &gEmptyTable.head;
    }
    if (table->usable == 0) {
        uint32_t capacity = table->used == 0 ? 8 : (table->mask + 1) * 2;
        if (capacity > kMaxCacheCapacity) return;
        auto *grown = static_cast<KvTypeCacheTable *>(KvMem_Calloc(1, tableBytes(capacity)));
        if (!grown) return;
        grown->mask = capacity - 1;
        grown->usable = capacity - capacity / 4;
        grown->used = 0;
        grown->version = type->tp_version_tag;
        for (uint32_t i = 0; i <= table->mask; i++)
            if (table->entries[i].name) insertEntry(grown, table->entries[i].name, table->entries[i].value);
        *slot = grown;
        _KvTypeCache_Release(table);
        table = grown;
    }
    insertEntry(table, name, value);
}

}  // namespace

KvTypeCacheTable *kv::emptyTypeCache() noexcept { return &gEmptyTable.head; }

extern "C" {

KvTypeCacheTable **_KvTypeCache_Slot(KvTypeObject *type) noexcept { return slotOf(type, true); }

void _KvTypeCache_Release(KvTypeCacheTable *table) noexcept {
    if (!table || table == &gEmptyTable.head) return;
    for (uint32_t i = 0; i <= table->mask; i++) Kv_XDECREF(table->entries[i].name);
    KvMem_Free(table);
}

KvTypeCacheResult _KvTypeCache_Lookup(KvTypeObject *type, KvObject *name) noexcept { return probeTable(type, name); }

void _KvTypeCache_Insert(KvTypeCacheTable *table, KvObject *name, KvObject *value) noexcept {
    // A full table (the shared empty one included) must grow first; writing it would corrupt it.
    if (!table || table->usable == 0) return;
    insertEntry(table, name, value);
}

void _KvTypeCache_Invalidate(KvTypeObject *type) noexcept {
    KvTypeCacheTable **slot = slotOf(type, false);
    if (!slot) return;
    KvTypeCacheTable *old = *slot;
    *slot = &gEmptyTable.head;
    _KvTypeCache_Release(old);
}

// ---- version tags ----

void _KvType_AssignVersion(KvTypeObject *type, uint32_t tag) noexcept {
    type->tp_version_tag = tag;
    if (tag != 0 && type->tp_version_count < kTagsWithdrawn) type->tp_version_count++;
}

void _KvType_SetVersion(KvTypeObject *type, uint32_t version) noexcept { _KvType_AssignVersion(type, version); }

int _KvType_EnsureVersionTag(KvInterpreterState *interp, KvTypeObject *type) noexcept {
    if (type->tp_version_tag != 0) return 1;
    if (!(type->tp_flags & Kv_TPFLAGS_READY) || type->tp_version_count >= kMaxTagsPerType) return 0;
    if (KvObject *bases = type->tp_bases) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(bases); i++) {
            KvObject *b = KvTuple_GET_ITEM(bases, i);
            if (KvType_Check(b) && !_KvType_EnsureVersionTag(interp, reinterpret_cast<KvTypeObject *>(b)))
                return 0;
        }
    }
    uint32_t tag;
    if (type->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
        auto &counter = runtimeTypesState().next_version_tag;
        uint32_t cur = counter.load();
        do {
            if (cur >= kMaxGlobalTag) return 0;
        } while (!counter.compare_exchange_weak(cur, cur + 1));
        // A static type is shared by interpreters that may run under locks of their own: the
        // first one to tag it wins, and the others take its tag.
        uint32_t none = 0;
        if (!std::atomic_ref<uint32_t>(type->tp_version_tag).compare_exchange_strong(none, cur + 1)) return 1;
        if (type->tp_version_count < kTagsWithdrawn) type->tp_version_count++;
        return 1;
    } else {
        uint32_t &next = interp->types.next_version_tag;
        if (next == 0) return 0;
        tag = next++;
    }
    _KvType_AssignVersion(type, tag);
    return 1;
}

int KvUnstable_Type_AssignVersionTag(KvTypeObject *type) noexcept {
    return _KvType_EnsureVersionTag(_KvInterpreterState_GET(), type);
}

unsigned int KvType_ClearCache(void) noexcept {
    return _KvInterpreterState_GET()->types.next_version_tag - 1;
}

void _KvType_PropagateModified(KvTypeObject *type) noexcept {
    if (type->tp_version_tag == 0) return;
    std::vector<Ref> subs;
    // Invalidation cannot be skipped, and this reports no errors. Without room for a snapshot the
    // registry is walked in place instead (a watcher that changes it meanwhile may make the walk
    // miss a class that was just added, which has no cached entries yet); the MemoryError of the
    // failed snapshot gives way to whatever was pending before.
    KvObject *pending = KvErr_GetRaisedException();
    bool snapped = subclassSnapshot(type, subs);
    KvErr_Clear();
    KvErr_SetRaisedException(pending);
    if (snapped) {
        for (Ref &sub : subs) _KvType_PropagateModified(reinterpret_cast<KvTypeObject *>(sub.get()));
    } else {
        if (KvObject *reg = _KvType_BorrowSubclassRegistry(type)) {
            Ref hold = Ref::borrow(reg);
            forEachSubclassIn(reg, [](KvTypeObject *sub) {
                Ref held = Ref::borrow(reinterpret_cast<KvObject *>(sub));
                _KvType_PropagateModified(sub);
                return true;
            });
        }
    }
    if (type->tp_watcher_bits) {
        KvTypesState &st = _KvInterpreterState_GET()->types;
        for (int i = 0; i < kKvTypeMaxWatchers; i++) {
            if (!(type->tp_watcher_bits & (1u << i)) || !st.type_watchers[i]) continue;
            if (st.type_watchers[i](type) < 0)
                writeUnraisable("Exception ignored in type watcher callback #%d for %R", i, type);
        }
    }
    type->tp_version_tag = 0;
    _KvTypeCache_Invalidate(type);
    if (isHeapType(type)) {
        asHeap(type)->heap_spec_getitem = nullptr;
        asHeap(type)->heap_plain_dealloc_tag = 0;
    }
}

void KvType_Modified(KvTypeObject *type) noexcept { _KvType_PropagateModified(type); }

void _KvType_CheckMroCacheable(KvTypeObject *type, KvObject *tuple) noexcept {
    KvTypeObject *meta = KV_TYPE(type);
    if (meta != &KvType_Type) {
        KvObject *name = internedName("mro");
        KvObject *a = name ? _KvType_Lookup(meta, name) : nullptr;
        KvObject *b = name ? _KvType_Lookup(&KvType_Type, name) : nullptr;
        if (a != b) {
            withdrawTags(type);
            return;
        }
    }
    if (!tuple) return;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(tuple); i++) {
        KvObject *b = KvTuple_GET_ITEM(tuple, i);
        if (!KvType_Check(b)) {
            withdrawTags(type);
            return;
        }
        auto *bt = reinterpret_cast<KvTypeObject *>(b);
        if (bt->tp_version_count >= kTagsWithdrawn || !KvType_IsSubtype(type, bt)) {
            withdrawTags(type);
            return;
        }
    }
}

int _KvType_CacheInitForSpecialization(KvHeapType *type, KvObject *init, uint32_t version) noexcept {
    if (!init || version == 0 || version != type->ht_type.tp_version_tag) return 0;
    type->heap_spec_init = init;
    return 1;
}

// ---- lookup ----

int _KvType_FindNameInMro(KvTypeObject *type, KvObject *name, KvTaggedRef *out) noexcept {
    *out = kNullTaggedRef;
    Kv_hash_t hash = KvUnicode_CheckExact(name) ? strHash(name) : -1;
    if (hash == -1) {
        hash = KvObject_Hash(name);
        if (hash == -1) {
            KvErr_Clear();
            return -1;
        }
    }
    if (!type->tp_mro) {
        if (_KvType_IsReadying(type)) return -1;
        if (KvType_Ready(type) < 0) {
            KvErr_Clear();
            return -1;
        }
        if (!type->tp_mro) return -1;
    }
    // A lookup can run code that replaces the MRO; keep this one alive for the walk.
    Ref mro = Ref::borrow(type->tp_mro);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(mro.get()); i++) {
        KvObject *base = KvTuple_GET_ITEM(mro.get(), i);
        if (!KvType_Check(base)) continue;
        KvObject *dict = _KvType_BorrowDict(reinterpret_cast<KvTypeObject *>(base));
        if (!dict) continue;
        KvObject *value = nullptr;
        Kv_ssize_t ix = _Kv_dict_lookup(dict, name, hash, &value);
        if (ix == -3) {
            KvErr_Clear();
            return -1;
        }
        if (ix >= 0 && value) {
            *out = taggedFromBorrowed(value);
            return 1;
        }
    }
    return 0;
}

namespace {

// A lookup the table could not answer: search the MRO, caching the result where allowed.
[[gnu::noinline]] uint32_t findUncached(KvTypeObject *type, KvObject *name, KvTaggedRef *out) noexcept {
    *out = kNullTaggedRef;
    // Nothing is cached while a type is being readied: its dict is still filling up.
    bool cacheable = KvUnicode_CheckExact(name) && isInterned(name) && (type->tp_flags & Kv_TPFLAGS_READY) &&
                     !_KvType_IsReadying(type);
    if (!cacheable) {
        _KvType_FindNameInMro(type, name, out);
        return 0;
    }
    uint32_t tag = type->tp_version_tag;
    if (tag == 0) {
        if (type->tp_version_count >= kMaxTagsPerType) {
            _KvType_FindNameInMro(type, name, out);
            return 0;
        }
        _KvType_EnsureVersionTag(_KvInterpreterState_GET(), type);
        tag = type->tp_version_tag;
    }
    if (_KvType_FindNameInMro(type, name, out) < 0) return 0;
    if (tag == 0 || type->tp_version_tag != tag) return tag;
    cacheResult(type, name, taggedIsNull(*out) ? nullptr : taggedObject(*out));
    return tag;
}

}  // namespace

uint32_t _KvType_FindCached(KvTypeObject *type, KvObject *name, KvTaggedRef *out) noexcept {
    // A hit needs no more checks than these: entries are only made for interned names of
    // ready types outside readying, readying empties the table, and a stale table keeps the
    // tag it was filled under.
    if (KvUnicode_CheckExact(name) && (type->tp_flags & Kv_TPFLAGS_READY)) [[likely]] {
        KvTypeCacheTable **slot = slotOf(type, false);
        if (KvTypeCacheTable *table = slot ? *slot : nullptr) {
            uint32_t version = table->version;
            if (version == type->tp_version_tag && version != 0) {
                uint32_t i = static_cast<uint32_t>(strHash(name)) & table->mask;
                for (KvObject *n; (n = table->entries[i].name) != nullptr; i = (i + 1) & table->mask) {
                    if (n == name) {
                        *out = taggedFromBorrowed(table->entries[i].value);
                        return version;
                    }
                }
            }
        }
    }
    return findUncached(type, name, out);
}

KvObject *_KvType_Lookup(KvTypeObject *type, KvObject *name) noexcept {
    KvTaggedRef ref;
    _KvType_FindCached(type, name, &ref);
    KvObject *value = taggedIsNull(ref) ? nullptr : taggedObject(ref);
    taggedClose(ref);   // the dicts along the MRO keep the value alive
    return value;
}

KvObject *_KvType_LookupRef(KvTypeObject *type, KvObject *name) noexcept {
    KvTaggedRef ref;
    _KvType_FindCached(type, name, &ref);
    return taggedToNew(ref);
}

KvObject *_KvType_LookupRefAndVersion(KvTypeObject *type, KvObject *name, uint32_t *version) noexcept {
    KvTaggedRef ref;
    uint32_t v = _KvType_FindCached(type, name, &ref);
    if (version) *version = v;
    return taggedToNew(ref);
}

// ---- watchers ----

static int checkWatcherId(KvTypesState &st, int id) {
    if (id < 0 || id >= kKvTypeMaxWatchers) {
        KvErr_Format(KvExc_ValueError, "Invalid type watcher ID %d", id);
        return -1;
    }
    if (!st.type_watchers[id]) {
        KvErr_Format(KvExc_ValueError, "No type watcher set for ID %d", id);
        return -1;
    }
    return 0;
}

int KvType_AddWatcher(KvType_WatchCallback callback) noexcept {
    KvTypesState &st = _KvInterpreterState_GET()->types;
    for (int i = 1; i < kKvTypeMaxWatchers; i++) {
        if (!st.type_watchers[i]) {
            st.type_watchers[i] = callback;
            return i;
        }
    }
    KvErr_SetString(KvExc_RuntimeError, "no more type watcher IDs available");
    return -1;
}

int KvType_ClearWatcher(int watcher_id) noexcept {
    KvTypesState &st = _KvInterpreterState_GET()->types;
    if (checkWatcherId(st, watcher_id) < 0) return -1;
    st.type_watchers[watcher_id] = nullptr;
    return 0;
}

int KvType_Watch(int watcher_id, KvObject *obj) noexcept {
    if (!KvType_Check(obj)) {
        KvErr_SetString(KvExc_ValueError, "Cannot watch non-type");
        return -1;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (checkWatcherId(interp->types, watcher_id) < 0) return -1;
    auto *type = reinterpret_cast<KvTypeObject *>(obj);
    _KvType_EnsureVersionTag(interp, type);
    type->tp_watcher_bits |= static_cast<uint8_t>(1u << watcher_id);
    return 0;
}

int KvType_Unwatch(int watcher_id, KvObject *obj) noexcept {
    if (!KvType_Check(obj)) {
        KvErr_SetString(KvExc_ValueError, "Cannot watch non-type");
        return -1;
    }
    if (checkWatcherId(_KvInterpreterState_GET()->types, watcher_id) < 0) return -1;
    reinterpret_cast<KvTypeObject *>(obj)->tp_watcher_bits &= static_cast<uint8_t>(~(1u << watcher_id));
    return 0;
}

}  // extern "C"

uint32_t kv::nextGlobalVersionTag() noexcept {
    auto &counter = runtimeTypesState().next_version_tag;
    uint32_t cur = counter.load();
    do {
        if (cur >= kMaxGlobalTag) return 0;
    } while (!counter.compare_exchange_weak(cur, cur + 1));
    return cur + 1;
}

// Kavrel/hashtable.cpp: a chained hash table over pointer-sized keys and values.
// It never raises and never touches objects, so it works without the interpreter lock
// when its allocator does. Entries keep their hash, so resizing calls no hash function.
// Invariant: nbuckets is a power of two, at least 16.

#include "hashtable.h"

#include <cstring>

#include "kvmem.h"

namespace kv {
namespace {

// The smallest bucket count: a new table starts here and no rehash goes below it. It is a power of
// two because every doubling in roundUpPow2 starts from it, and bucketOf masks instead of
// dividing.
constexpr size_t kMinBuckets = 16;
// An insert that lifts the load above this makes the table grow. With 16 buckets, 8 entries give
// exactly 0.5 and stay; the ninth gives 0.5625 and triggers a rehash.
constexpr float kHighLoad = 0.5f;
// A steal that leaves the load below this tries to shrink. For example, 3 entries in 32 buckets
// give about 0.094, and the table goes back to 16.
constexpr float kLowLoad = 0.1f;
// Divides twice the entry count to get the wanted buckets. Above the minimum size this leaves a
// load of roughly 0.15 to 0.3, between the two limits, so a resize does not at once provoke the
// opposite one.
constexpr float kResizeTarget = 0.6f;

// Doubles from the minimum until n is covered: 30 gives 32. The bound on p stops a shift that
// would overflow to zero and loop forever; the result may then be below n, and rehash rejects such
// a size.
size_t roundUpPow2(size_t n) noexcept {
    if (n <= kMinBuckets) return kMinBuckets;
    size_t p = kMinBuckets;
    while (p < n && p <= SIZE_MAX / 2) p <<= 1;
    return p;
}

// The mask equals a modulo only while nbuckets is a power of two.
inline size_t bucketOf(const KvHashtable *ht, Kv_uhash_t hash) noexcept {
    return static_cast<size_t>(hash) & (ht->nbuckets - 1);
}

/// Rebuckets the table for its entry count: 0, or -1 with the table unchanged.
int rehash(KvHashtable *ht) noexcept {
    // Nine entries want about 30 buckets, which rounds to 32; zero entries want none and get the
    // minimum.
    size_t wanted = static_cast<size_t>(static_cast<float>(ht->nentries) * 2.0f / kResizeTarget);
    size_t count = roundUpPow2(wanted);
    if (count == ht->nbuckets) return 0;
    if (count > SIZE_MAX / sizeof(KvHashtableEntry *)) return -1;
    size_t bytes = count * sizeof(KvHashtableEntry *);
    // The new array is obtained before any entry moves, so a failed allocation leaves the old
    // chains whole.
    auto **buckets = static_cast<KvHashtableEntry **>(ht->alloc.malloc(bytes));
    if (buckets == nullptr) return -1;
    std::memset(buckets, 0, bytes);
    for (size_t i = 0; i < ht->nbuckets; i++) {
        KvHashtableEntry *e = ht->buckets[i];
        while (e) {
            // Saved first, because e->next is overwritten when the entry is pushed onto the head
            // of its new chain. Pushing at the head can also change the order within a chain.
            KvHashtableEntry *next = e->next;
            size_t b = static_cast<size_t>(e->key_hash) & (count - 1);
            e->next = buckets[b];
            buckets[b] = e;
            e = next;
        }
    }
    ht->alloc.free(ht->buckets);
    ht->nbuckets = count;
    ht->buckets = buckets;
    return 0;
}

inline float load(const KvHashtable *ht) noexcept {
    return static_cast<float>(ht->nentries) / static_cast<float>(ht->nbuckets);
}

// Runs the optional destroy functions on key and value before freeing the entry that holds them,
// then nulls the slots. The bucket array stays allocated, so the table is empty but still usable.
void destroyEntries(KvHashtable *ht) noexcept {
    for (size_t i = 0; i < ht->nbuckets; i++) {
        KvHashtableEntry *e = ht->buckets[i];
        while (e) {
            KvHashtableEntry *next = e->next;
            if (ht->key_destroy_func) ht->key_destroy_func(e->key);
            if (ht->value_destroy_func) ht->value_destroy_func(e->value);
            ht->alloc.free(e);
            e = next;
        }
        ht->buckets[i] = nullptr;
    }
    ht->nentries = 0;
}

}  // namespace
}  // namespace kv

extern "C" {

// Rotates right by four bits, so pointers aligned to 16 bytes differ in the bits that the bucket
// mask keeps: 0x1230 becomes 0x123 and lands in bucket 3 of 16, not bucket 0. The four low bits
// move to the top and are not lost.
Kv_uhash_t _Kv_hashtable_hash_ptr(const void *key) noexcept {
    uintptr_t a = reinterpret_cast<uintptr_t>(key);
    return static_cast<Kv_uhash_t>((a << 60) | (a >> 4));   // low bits are alignment zeros
}

int _Kv_hashtable_compare_direct(const void *key1, const void *key2) noexcept {
    return key1 == key2;
}

size_t _Kv_hashtable_size(const KvHashtable *ht) noexcept {
    return sizeof(KvHashtable) + ht->nbuckets * sizeof(KvHashtableEntry *) +
           ht->nentries * sizeof(KvHashtableEntry);
}

size_t _Kv_hashtable_len(const KvHashtable *ht) noexcept { return ht->nentries; }

// Compares the stored hash first, so compare_func runs only for entries whose full hash matches.
// It must return nonzero for equal keys.
KvHashtableEntry *_Kv_hashtable_get_entry_generic(KvHashtable *ht, const void *key) noexcept {
    Kv_uhash_t h = ht->hash_func(key);
    for (KvHashtableEntry *e = ht->buckets[kv::bucketOf(ht, h)]; e; e = e->next)
        if (e->key_hash == h && ht->compare_func(key, e->key)) return e;
    return nullptr;
}

// Used when the table hashes and compares plain pointers: one pointer comparison settles the
// match, with no indirect calls and no hash check.
KvHashtableEntry *_Kv_hashtable_get_entry_ptr(KvHashtable *ht, const void *key) noexcept {
    Kv_uhash_t h = _Kv_hashtable_hash_ptr(key);
    for (KvHashtableEntry *e = ht->buckets[kv::bucketOf(ht, h)]; e; e = e->next)
        if (e->key == key) return e;
    return nullptr;
}

// Removes the entry and hands its value to the caller without running either destroy function.
// Null means an absent key or a stored null value.
void *_Kv_hashtable_steal(KvHashtable *ht, const void *key) noexcept {
    Kv_uhash_t h = ht->hash_func(key);
    // The slot points at the link leading to e, first the bucket head and then the previous
    // entry's next, so unlinking needs no special case for the head.
    KvHashtableEntry **slot = &ht->buckets[kv::bucketOf(ht, h)];
    for (KvHashtableEntry *e = *slot; e; slot = &e->next, e = e->next) {
        if (e->key_hash != h || !ht->compare_func(key, e->key)) continue;
        *slot = e->next;
        ht->nentries--;
        void *value = e->value;
        ht->alloc.free(e);
        if (kv::load(ht) < kv::kLowLoad) (void)kv::rehash(ht);   // a failed shrink is harmless
        return value;
    }
    return nullptr;
}

// Adds an entry without looking for an equal key, so the caller must make sure the key is absent.
// Returns -1 with the table as it was when memory runs out.
int _Kv_hashtable_set(KvHashtable *ht, const void *key, void *value) noexcept {
    auto *e = static_cast<KvHashtableEntry *>(ht->alloc.malloc(sizeof(KvHashtableEntry)));
    if (e == nullptr) return -1;
    e->key_hash = ht->hash_func(key);
    e->key = const_cast<void *>(key);
    e->value = value;
    // Counted before the load test so that rehash sizes the table for the new entry as well; the
    // failure path takes the count back.
    ht->nentries++;
    if (kv::load(ht) > kv::kHighLoad && kv::rehash(ht) < 0) {
        ht->nentries--;
        ht->alloc.free(e);
        return -1;
    }
    // Computed after the possible rehash, since a new bucket count changes the mask.
    size_t b = kv::bucketOf(ht, e->key_hash);
    e->next = ht->buckets[b];
    ht->buckets[b] = e;
    return 0;
}

// Null stands both for an absent key and for a stored null; a caller that must tell them apart
// needs the entry itself.
void *_Kv_hashtable_get(KvHashtable *ht, const void *key) noexcept {
    KvHashtableEntry *e = ht->get_entry_func(ht, key);
    return e ? e->value : nullptr;
}

// Stops at the first nonzero result of func and returns it. The next link is read after func
// returns, so func must not remove entries or add any, which could rebucket the table.
int _Kv_hashtable_foreach(KvHashtable *ht, KvHashtable_ForeachFn func, void *user_data) noexcept {
    for (size_t i = 0; i < ht->nbuckets; i++) {
        for (KvHashtableEntry *e = ht->buckets[i]; e; e = e->next) {
            int rc = func(ht, e->key, e->value, user_data);
            if (rc) return rc;
        }
    }
    return 0;
}

KvHashtable *_Kv_hashtable_new_full(KvHashtable_HashFn hash_func, KvHashtable_CompareFn compare_func,
                                    KvHashtable_DestroyFn key_destroy_func,
                                    KvHashtable_DestroyFn value_destroy_func,
                                    KvHashtableAllocator *allocator) noexcept {
    // The allocator is copied into the table, so the caller's struct need not outlive this call.
    // The table, its buckets and its entries all come from that one allocator.
    KvHashtableAllocator alloc = allocator ? *allocator : KvHashtableAllocator{KvMem_Malloc, KvMem_Free};
    auto *ht = static_cast<KvHashtable *>(alloc.malloc(sizeof(KvHashtable)));
    if (ht == nullptr) return nullptr;
    size_t bytes = kv::kMinBuckets * sizeof(KvHashtableEntry *);
    ht->buckets = static_cast<KvHashtableEntry **>(alloc.malloc(bytes));
    if (ht->buckets == nullptr) {
        alloc.free(ht);
        return nullptr;
    }
    std::memset(ht->buckets, 0, bytes);
    ht->nentries = 0;
    ht->nbuckets = kv::kMinBuckets;
    ht->hash_func = hash_func;
    ht->compare_func = compare_func;
    ht->key_destroy_func = key_destroy_func;
    ht->value_destroy_func = value_destroy_func;
    ht->alloc = alloc;
    // The pointer-only lookup is valid only when both functions are the direct ones; a custom
    // compare could call two different pointers equal.
    ht->get_entry_func = (hash_func == _Kv_hashtable_hash_ptr && compare_func == _Kv_hashtable_compare_direct)
                             ? _Kv_hashtable_get_entry_ptr
                             : _Kv_hashtable_get_entry_generic;
    return ht;
}

KvHashtable *_Kv_hashtable_new(KvHashtable_HashFn hash_func, KvHashtable_CompareFn compare_func) noexcept {
    return _Kv_hashtable_new_full(hash_func, compare_func, nullptr, nullptr, nullptr);
}

// After the entries are gone, rehash goes back to the minimum bucket count. If that allocation
// fails, the larger empty array simply stays in use.
void _Kv_hashtable_clear(KvHashtable *ht) noexcept {
    kv::destroyEntries(ht);
    (void)kv::rehash(ht);
}

void _Kv_hashtable_destroy(KvHashtable *ht) noexcept {
    kv::destroyEntries(ht);
    ht->alloc.free(ht->buckets);
    ht->alloc.free(ht);
}

}  // extern "C"

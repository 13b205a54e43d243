/* Include/hashtable.h: a chained hash table over pointer-sized keys and values.
   It never raises and needs no interpreter lock: its memory comes from the allocator
   pair given at creation (the memory domain by default). A table has no lock. */
#ifndef KV_HASHTABLE_H
#define KV_HASHTABLE_H

#ifdef Kv_LIMITED_INTERFACE
#  error "hashtable.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

typedef struct KvHashtableEntry {
    struct KvHashtableEntry *next;
    Kv_uhash_t key_hash;
    void *key;
    void *value;
} KvHashtableEntry;

struct KvHashtable;
typedef struct KvHashtable KvHashtable;

typedef Kv_uhash_t (*KvHashtable_HashFn)(const void *key);
typedef int (*KvHashtable_CompareFn)(const void *key1, const void *key2);
typedef void (*KvHashtable_DestroyFn)(void *key);
typedef KvHashtableEntry *(*KvHashtable_GetEntryFn)(KvHashtable *ht, const void *key);

typedef struct KvHashtableAllocator {
    void *(*malloc)(size_t size);
    void (*free)(void *ptr);
} KvHashtableAllocator;

struct KvHashtable {
    size_t nentries;
    size_t nbuckets;
    KvHashtableEntry **buckets;
    KvHashtable_GetEntryFn get_entry_func;
    KvHashtable_HashFn hash_func;
    KvHashtable_CompareFn compare_func;
    KvHashtable_DestroyFn key_destroy_func;
    KvHashtable_DestroyFn value_destroy_func;
    KvHashtableAllocator alloc;
};

typedef int (*KvHashtable_ForeachFn)(KvHashtable *ht, const void *key, const void *value,
                                     void *user_data);

KV_EXPORT Kv_uhash_t _Kv_hashtable_hash_ptr(const void *key) KV_NOEXCEPT;
KV_EXPORT int _Kv_hashtable_compare_direct(const void *key1, const void *key2) KV_NOEXCEPT;

/* New table, or null when memory runs out. */
KV_EXPORT KvHashtable *_Kv_hashtable_new(KvHashtable_HashFn hash_func,
                                         KvHashtable_CompareFn compare_func) KV_NOEXCEPT;
KV_EXPORT KvHashtable *_Kv_hashtable_new_full(KvHashtable_HashFn hash_func,
                                              KvHashtable_CompareFn compare_func,
                                              KvHashtable_DestroyFn key_destroy_func,
                                              KvHashtable_DestroyFn value_destroy_func,
                                              KvHashtableAllocator *allocator) KV_NOEXCEPT;
KV_EXPORT void _Kv_hashtable_destroy(KvHashtable *ht) KV_NOEXCEPT;
KV_EXPORT void _Kv_hashtable_clear(KvHashtable *ht) KV_NOEXCEPT;
/* Adds an entry (a present key gets a second, newer one): 0, or -1 with the table unchanged. */
KV_EXPORT int _Kv_hashtable_set(KvHashtable *ht, const void *key, void *value) KV_NOEXCEPT;
/* The value, or null when absent (a stored null reads the same). */
KV_EXPORT void *_Kv_hashtable_get(KvHashtable *ht, const void *key) KV_NOEXCEPT;
/* Removes the newest entry of the key and returns its value; destroy functions not called. */
KV_EXPORT void *_Kv_hashtable_steal(KvHashtable *ht, const void *key) KV_NOEXCEPT;
KV_EXPORT int _Kv_hashtable_foreach(KvHashtable *ht, KvHashtable_ForeachFn func,
                                    void *user_data) KV_NOEXCEPT;
KV_EXPORT size_t _Kv_hashtable_size(const KvHashtable *ht) KV_NOEXCEPT;
KV_EXPORT size_t _Kv_hashtable_len(const KvHashtable *ht) KV_NOEXCEPT;
KV_EXPORT KvHashtableEntry *_Kv_hashtable_get_entry_generic(KvHashtable *ht, const void *key) KV_NOEXCEPT;
KV_EXPORT KvHashtableEntry *_Kv_hashtable_get_entry_ptr(KvHashtable *ht, const void *key) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_HASHTABLE_H */

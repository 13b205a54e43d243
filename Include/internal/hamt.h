// Include/internal/hamt.h: the persistent hash-array mapped trie, an immutable mapping
// whose updates return new mappings sharing every unchanged node with the old one.
// Contexts keep their variable bindings in it.
#pragma once

#include <stdint.h>

#include "object.h"

/// Sparse node: entry i is slots[2i] (key, or null) and slots[2i+1] (value, or the child
/// node when the key is null), ordered by bit index. ob_size = number of slots.
struct KvHamtBitmapNode {
    KvVarSizeObject ob_base;
    uint32_t b_bitmap;
    KvObject *b_array[1];
};

/// Dense node: children indexed directly by the 5-bit chunk.
struct KvHamtArrayNode {
    KvObject ob_base;
    KvObject *a_array[32];
    Kv_ssize_t a_count;  // non-null children
};

/// Keys whose folded hashes are equal, in insertion order. ob_size = number of slots.
struct KvHamtCollisionNode {
    KvVarSizeObject ob_base;
    int32_t c_hash;
    KvObject *c_array[1];
};

/// The mapping.
struct KvHamtObject {
    KvObject ob_base;
    KvObject *h_root;
    KvObject *h_weakreflist;
    Kv_ssize_t h_count;
};

/// Depth-first iteration state: one node and position per level; level -1 = finished.
struct KvHamtIteratorState {
    KvObject *i_nodes[8];  // borrowed from the mapping the iterator holds
    Kv_ssize_t i_pos[8];
    int8_t i_level;
};

/// The "keys", "items" and "values" views (each its own iterator).
struct KvHamtIterator {
    KvObject ob_base;
    KvHamtObject *hi_obj;
    KvHamtIteratorState hi_iter;
    KvObject *(*hi_yield)(KvObject *key, KvObject *value);
};

enum KvHamtFindResult : int { KV_HAMT_ERROR = 0, KV_HAMT_NOT_FOUND = 1, KV_HAMT_FOUND = 2 };

extern "C" {
KV_EXPORT_DATA(KvTypeObject) _KvHamt_Type;             // "hamt"
KV_EXPORT_DATA(KvTypeObject) _KvHamt_BitmapNode_Type;  // "hamt_bitmap_node"
KV_EXPORT_DATA(KvTypeObject) _KvHamt_ArrayNode_Type;   // "hamt_array_node"
KV_EXPORT_DATA(KvTypeObject) _KvHamt_CollisionNode_Type;  // "hamt_collision_node"
KV_EXPORT_DATA(KvTypeObject) _KvHamtKeys_Type;         // "keys"
KV_EXPORT_DATA(KvTypeObject) _KvHamtValues_Type;       // "values"
KV_EXPORT_DATA(KvTypeObject) _KvHamtItems_Type;        // "items"

/// The empty mapping (immortal; every empty result is this object). New reference.
KV_EXPORT KvHamtObject *_KvHamt_New(void) KV_NOEXCEPT;
/// The mapping with key bound to val; the same mapping when key already holds that very
/// object. New reference, or null (hash or comparison error, MemoryError).
KV_EXPORT KvHamtObject *_KvHamt_Assoc(KvHamtObject *o, KvObject *key, KvObject *val) KV_NOEXCEPT;
/// The mapping without key (the same mapping when absent, the empty one when the last
/// key goes). New reference, or null.
KV_EXPORT KvHamtObject *_KvHamt_Without(KvHamtObject *o, KvObject *key) KV_NOEXCEPT;
/// Looks key up: KV_HAMT_FOUND with *val borrowed, KV_HAMT_NOT_FOUND, or KV_HAMT_ERROR.
/// May run Kavrel code (hash and ==).
KV_EXPORT int _KvHamt_Find(KvHamtObject *o, KvObject *key, KvObject **val) KV_NOEXCEPT;
/// 1 equal, 0 not, -1 error. May run Kavrel code.
KV_EXPORT int _KvHamt_Eq(KvHamtObject *a, KvHamtObject *b) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvHamt_Len(KvHamtObject *o) KV_NOEXCEPT;
/// New views over the mapping.
KV_EXPORT KvObject *_KvHamt_NewIterKeys(KvHamtObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvHamt_NewIterValues(KvHamtObject *o) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvHamt_NewIterItems(KvHamtObject *o) KV_NOEXCEPT;
/// The empty mapping, for the probe modules. New reference.
KV_EXPORT KvObject *_KvContext_NewHamtForTests(void) KV_NOEXCEPT;
}

/// Exact-type check of the mapping.
inline bool kvHamtCheck(KvObject *o) { return KV_TYPE(o) == &_KvHamt_Type; }

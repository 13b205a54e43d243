// Objects/odictobject_internal.h: what the ordered dict's sources share: the node index
// and list operations, and the iterator constructor. Only Objects/odictobject*.cpp
// include it.
#pragma once

#include "odictobject.h"

namespace kv::odict {

// Iterator kinds: bit 1 reversed, 2 keys, 4 values (items = keys | values).
constexpr int kIterReversed = 1;
constexpr int kIterKeys = 2;
constexpr int kIterValues = 4;

inline KvOrderedDict *asOD(KvObject *op) noexcept { return reinterpret_cast<KvOrderedDict *>(op); }
inline KvObject *asObj(KvOrderedDict *od) noexcept { return reinterpret_cast<KvObject *>(od); }

/// RuntimeError "OrderedDict mutated during iteration"; null.
KvObject *mutatedError() noexcept;
/// Entry index of key (the next free entry index when the table lacks it), with the node
/// index brought up to date first; -1 with an exception.
Kv_ssize_t entryIndex(KvOrderedDict *od, KvObject *key, Kv_hash_t hash) noexcept;
/// The key's node, or null (an exception set only on failure).
KvOrderNode *findNode(KvOrderedDict *od, KvObject *key) noexcept;
int appendNode(KvOrderedDict *od, KvObject *key, Kv_hash_t hash) noexcept;
void unlinkNode(KvOrderedDict *od, KvOrderNode *node) noexcept;
int dropNode(KvOrderedDict *od, KvOrderNode *node, KvObject *key, Kv_hash_t hash) noexcept;
void clearNodes(KvOrderedDict *od) noexcept;
int setItemWithHash(KvOrderedDict *od, KvObject *key, KvObject *value, Kv_hash_t hash) noexcept;
KvObject *popKeyWithHash(KvOrderedDict *od, KvObject *key, KvObject *deflt, Kv_hash_t hash) noexcept;
/// 1 same key order, 0 different, -1 error.
int keysInSameOrder(KvOrderedDict *a, KvOrderedDict *b) noexcept;
int addPairs(KvObject *self, KvObject *pairs) noexcept;
int updateFromArg(KvObject *self, KvObject *arg) noexcept;

}  // namespace kv::odict

extern "C" KvObject *_KvODictIter_New(KvObject *od, int kind) noexcept;

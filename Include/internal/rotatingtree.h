// Include/internal/rotatingtree.h: an intrusive binary search tree keyed by addresses that
// balances itself by chance: one lookup in eight rotates each node it passes over its
// parent with probability one half, so keys looked up often drift towards the root and a
// chain built from ascending keys breaks up. Callers embed RotNode at the start of their own
// records and own all memory; the tree allocates nothing and takes no lock. The random bits
// come from one process-wide generator under its own mutex.
#pragma once

#include <stdint.h>

#include "kvport.h"

struct RotNode {
    uintptr_t key;   // compared as an unsigned number; unique within a tree
    RotNode *left;   // smaller keys
    RotNode *right;  // larger keys
};

/// Called for each node by RotTree_Walk; a non-zero result stops the walk.
typedef int (*RotTreeVisit)(RotNode *node, void *arg);

KV_BEGIN_DECLS

/// The next `bits` random bits (1 to 31), in [0, 2^bits). Safe from any thread.
KV_EXPORT int32_t rot_random_bits(int32_t bits) KV_NOEXCEPT;
/// The node with `key`, or null. May reshape the tree (and change *root) but keeps its keys.
KV_EXPORT RotNode *RotTree_Find(RotNode **root, uintptr_t key) KV_NOEXCEPT;
/// Adds a node whose key is not in the tree yet; its children are reset.
KV_EXPORT void RotTree_Insert(RotNode **root, RotNode *node) KV_NOEXCEPT;
/// Visits every node in ascending key order; the visitor may free the node it is given.
/// Returns the first non-zero visitor result, else 0.
KV_EXPORT int RotTree_Walk(RotNode *root, RotTreeVisit visit, void *arg) KV_NOEXCEPT;

KV_END_DECLS

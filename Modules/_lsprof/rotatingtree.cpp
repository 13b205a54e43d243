// Modules/_lsprof/rotatingtree.cpp: the profiler's self-adjusting search tree and its random bits.
// Invariant: an in-order walk yields the keys in ascending order; rotations never change
// that order, only the depth of the nodes.

#include "internal/rotatingtree.h"

#include "Kavrel.h"

namespace kv {
namespace {

// A 32-bit multiplicative generator handing out its output a few bits at a time. It is
// shared by every tree of every interpreter, so each draw takes the lock: the state must
// never be read half-updated by another thread.
uint32_t rotRandomValue = 1;
uint32_t rotRandomStream = 0;
KvMutex rotRandomLock{};

constexpr uint32_t kMultiplier = 1082527;

RotNode *plainFind(RotNode *node, uintptr_t key) noexcept {
    while (node != nullptr && node->key != key) node = key < node->key ? node->left : node->right;
    return node;
}

}  // namespace
}  // namespace kv

int32_t rot_random_bits(int32_t bits) noexcept {
    KvMutex_Lock(&kv::rotRandomLock);
    uint32_t limit = 1u << bits;
    if (kv::rotRandomStream < limit) {
        kv::rotRandomValue *= kv::kMultiplier;
        kv::rotRandomStream = kv::rotRandomValue;
    }
    auto result = static_cast<int32_t>(kv::rotRandomStream & (limit - 1));
    kv::rotRandomStream >>= bits;
    KvMutex_Unlock(&kv::rotRandomLock);
    return result;
}

RotNode *RotTree_Find(RotNode **root, uintptr_t key) noexcept {
    // Seven lookups in eight only read the tree.
    if (rot_random_bits(3) != 4) return kv::plainFind(*root, key);
    RotNode **slot = root;
    RotNode *node = *slot;
    if (node == nullptr) return nullptr;
    for (;;) {
        if (node->key == key) return node;
        bool rotate = rot_random_bits(1) == 0;
        RotNode *next;
        if (key < node->key) {
            next = node->left;
            if (next == nullptr) return nullptr;
            if (rotate) {
                // next rises into node's place; node becomes its right child.
                node->left = next->right;
                next->right = node;
                *slot = next;
            } else {
                slot = &node->left;
            }
        } else {
            next = node->right;
            if (next == nullptr) return nullptr;
            if (rotate) {
                node->right = next->left;
                next->left = node;
                *slot = next;
            } else {
                slot = &node->right;
            }
        }
        node = next;
    }
}

void RotTree_Insert(RotNode **root, RotNode *node) noexcept {
    while (*root != nullptr) root = node->key < (*root)->key ? &(*root)->left : &(*root)->right;
    node->left = nullptr;
    node->right = nullptr;
    *root = node;
}

int RotTree_Walk(RotNode *root, RotTreeVisit visit, void *arg) noexcept {
    while (root != nullptr) {
        if (int result = RotTree_Walk(root->left, visit, arg)) return result;
        // Read before the visit: the visitor may free the node.
        RotNode *right = root->right;
        if (int result = visit(root, arg)) return result;
        root = right;
    }
    return 0;
}

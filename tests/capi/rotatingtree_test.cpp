// tests/capi/rotatingtree_test.cpp: the profiler's randomised search tree: the process-wide
// random bits, lookups that reshape a degenerate chain without losing or reordering keys,
// and walks that stop early or free the nodes they visit.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Kavrel.h"
#include "internal/rotatingtree.h"

namespace {

// Must run first in this program: nothing else draws before it. The first refill multiplies
// the initial value 1 by 1082527; it is refilled again (1082527 squared, modulo 2^32) once
// fewer bits are left than a draw asks for, the leftover bits being dropped.
TEST(RotatingTree, FirstDrawsFollowTheGenerator) {
    struct Draw {
        int32_t bits, want;
    };
    const Draw draws[] = {{3, 7}, {3, 3}, {1, 0}, {3, 1}, {3, 1}, {3, 4}, {3, 0},  // 1082527
                          {3, 1}, {3, 0}, {1, 1}, {1, 1}};                          // 3633601217
    for (const Draw &d : draws) EXPECT_EQ(rot_random_bits(d.bits), d.want) << d.bits;
}

struct Tree {
    std::vector<std::unique_ptr<RotNode>> nodes;
    RotNode *root = nullptr;

    void add(uintptr_t key) {
        nodes.push_back(std::make_unique<RotNode>());
        nodes.back()->key = key;
        RotTree_Insert(&root, nodes.back().get());
    }
    int depth(uintptr_t key) const {
        int d = 0;
        for (RotNode *n = root; n; n = key < n->key ? n->left : n->right, ++d)
            if (n->key == key) return d;
        return -1;
    }
    std::vector<uintptr_t> keys() const {
        std::vector<uintptr_t> out;
        RotTree_Walk(
            root,
            [](RotNode *n, void *arg) {
                static_cast<std::vector<uintptr_t> *>(arg)->push_back(n->key);
                return 0;
            },
            &out);
        return out;
    }
};

TEST(RotatingTree, EmptyTreeFindsAndWalksNothing) {
    RotNode *root = nullptr;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(RotTree_Find(&root, 42), nullptr);
    EXPECT_EQ(root, nullptr);
    int visits = 0;
    EXPECT_EQ(RotTree_Walk(root, [](RotNode *, void *arg) { return ++*static_cast<int *>(arg), 0; }, &visits), 0);
    EXPECT_EQ(visits, 0);
}

TEST(RotatingTree, LookupsShortenAnAscendingChainAndKeepTheOrder) {
    constexpr uintptr_t kCount = 64;
    Tree t;
    std::vector<uintptr_t> want;
    for (uintptr_t k = 2; k <= 2 * kCount; k += 2) {  // even keys: odd ones are missing
        t.add(k);
        want.push_back(k);
    }
    ASSERT_EQ(t.depth(2 * kCount), static_cast<int>(kCount - 1));  // a chain of right children
    for (int i = 0; i < 2000; ++i) {
        RotNode *n = RotTree_Find(&t.root, 2 * kCount);
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(n->key, 2 * kCount);
    }
    EXPECT_LT(t.depth(2 * kCount), static_cast<int>(kCount - 1) / 2);
    EXPECT_EQ(t.keys(), want);
    // Missing keys below, between and above the stored ones: never found, whatever rotations
    // happen on the way, and the stored keys stay as they were.
    for (int round = 0; round < 50; ++round)
        for (uintptr_t k = 1; k <= 2 * kCount + 1; k += 2) ASSERT_EQ(RotTree_Find(&t.root, k), nullptr) << k;
    EXPECT_EQ(t.keys(), want);
    for (uintptr_t k : want) {
        RotNode *n = RotTree_Find(&t.root, k);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->key, k);
    }
}

TEST(RotatingTree, WalkMayFreeTheNodeItVisits) {
    RotNode *root = nullptr;
    const uintptr_t keys[] = {50, 20, 80, 10, 30, 70, 90, 25, 35, 5};
    for (uintptr_t k : keys) {
        auto *n = new RotNode{k, nullptr, nullptr};
        RotTree_Insert(&root, n);
    }
    std::vector<uintptr_t> seen;
    int r = RotTree_Walk(
        root,
        [](RotNode *n, void *arg) {
            static_cast<std::vector<uintptr_t> *>(arg)->push_back(n->key);
            // Scribble before freeing: a walk that read the node afterwards would follow junk.
            n->left = n->right = reinterpret_cast<RotNode *>(uintptr_t{0xDEAD});
            delete n;
            return 0;
        },
        &seen);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen, (std::vector<uintptr_t>{5, 10, 20, 25, 30, 35, 50, 70, 80, 90}));
}

TEST(RotatingTree, WalkStopsAtTheFirstNonZeroResult) {
    Tree t;
    for (uintptr_t k : {4, 2, 6, 1, 3, 5, 7}) t.add(k);
    std::vector<uintptr_t> seen;
    int r = RotTree_Walk(
        t.root,
        [](RotNode *n, void *arg) {
            static_cast<std::vector<uintptr_t> *>(arg)->push_back(n->key);
            return n->key == 5 ? -7 : 0;
        },
        &seen);
    EXPECT_EQ(r, -7);
    EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
}

}  // namespace

// tests/capi/hashtable_test.cpp: the generic hash table: growth and shrink points,
// duplicate keys, removal, iteration, clearing and allocation failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kavrel.h"

namespace {

// Drives the chained hash table through its C interface, using made-up pointers as keys and values
// so that nothing has to be allocated for them. key(0) is 16 and key(8) is 144: the added 16 keeps
// index 0 from being null, so a null result can mean a missing key. Tests on the fixture get a
// fresh table keyed by pointer identity, while the others build their own with string, constant or
// logging callbacks. Those callbacks reach their results through `destroyLog` and `budget`, which
// must be set before the table calls that use them.
void *key(uintptr_t i) { return reinterpret_cast<void *>(i * 16 + 16); }

// Hashes the text rather than the address, so equal strings held in different buffers get the same
// hash. The cast to unsigned char stops bytes above 127 from being sign-extended before the XOR.
Kv_uhash_t strHash(const void *k) {
    Kv_uhash_t h = 1469598103934665603ull;
    for (const char *p = static_cast<const char *>(k); *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return h;
}
// Building a std::string makes == compare characters. Comparing the two pointers would tell k1 and
// k2 apart in the duplicate test.
int strEqual(const void *a, const void *b) {
    return std::string(static_cast<const char *>(a)) == static_cast<const char *>(b);
}
Kv_uhash_t constantHash(const void *) { return 7; }   // every key in one chain

// The table has no destroy callbacks, which is what lets tests insert pointers that refer to no
// object.
struct HashtableTest : ::testing::Test {
    KvHashtable *ht = nullptr;
    void SetUp() override {
        ht = _Kv_hashtable_new(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct);
        ASSERT_NE(ht, nullptr);
    }
    void TearDown() override { _Kv_hashtable_destroy(ht); }
};

TEST_F(HashtableTest, GrowsAfterTheNinthInsertionAndReportsSize) {
    EXPECT_EQ(ht->nbuckets, 16u);
    // Hashing and comparing by pointer is expected to select the specialised lookup. The string
    // test checks that other functions select the generic one.
    EXPECT_EQ(ht->get_entry_func, _Kv_hashtable_get_entry_ptr);
    for (uintptr_t i = 0; i < 8; i++) ASSERT_EQ(_Kv_hashtable_set(ht, key(i), key(i + 100)), 0);
    EXPECT_EQ(ht->nbuckets, 16u);   // 8 / 16 is not above one half
    ASSERT_EQ(_Kv_hashtable_set(ht, key(8), key(108)), 0);
    EXPECT_EQ(ht->nbuckets, 32u);   // 9 * 2 / 0.6 = 30 -> 32
    EXPECT_EQ(_Kv_hashtable_len(ht), 9u);
    // 256 follows the 32 buckets and 288 follows the nine entries; with the fixed 80 the total is
    // 624.
    EXPECT_EQ(_Kv_hashtable_size(ht), 80u + 8u * 32u + 32u * 9u);
    for (uintptr_t i = 0; i < 9; i++) EXPECT_EQ(_Kv_hashtable_get(ht, key(i)), key(i + 100));
    EXPECT_EQ(_Kv_hashtable_get(ht, key(999)), nullptr);
}

TEST_F(HashtableTest, ShrinksOnRemovalButNeverBelowSixteen) {
    for (uintptr_t i = 0; i < 200; i++) ASSERT_EQ(_Kv_hashtable_set(ht, key(i), key(i)), 0);
    size_t big = ht->nbuckets;
    // The last growth comes at entry 129, just above half of 256: 129 * 2 / 0.6 = 430, which
    // rounds up to 512. 200 entries stay below half of that.
    EXPECT_GE(big, 512u);
    for (uintptr_t i = 0; i < 200; i++) {
        EXPECT_EQ(_Kv_hashtable_steal(ht, key(i)), key(i));
        // Every remaining key stays reachable across each shrink.
        if (i % 37 == 0) {
            // Runs for i = 0, 37, 74, 111, 148 and 185, so lookups are checked at several table
            // sizes without a full scan on each removal.
            for (uintptr_t j = i + 1; j < 200; j++) ASSERT_EQ(_Kv_hashtable_get(ht, key(j)), key(j));
        }
    }
    EXPECT_EQ(ht->nentries, 0u);
    EXPECT_EQ(ht->nbuckets, 16u);
}

TEST_F(HashtableTest, MissingKeyStealChangesNothing) {
    ASSERT_EQ(_Kv_hashtable_set(ht, key(1), key(2)), 0);
    EXPECT_EQ(_Kv_hashtable_steal(ht, key(5)), nullptr);
    EXPECT_EQ(_Kv_hashtable_len(ht), 1u);
    EXPECT_EQ(_Kv_hashtable_get(ht, key(1)), key(2));
}

// Setting an equal key adds a second entry instead of replacing the first. Each steal then removes
// just the newest match, which uncovers the older value.
TEST(Hashtable, DuplicateKeysNewestFirstAndGenericLookup) {
    KvHashtable *ht = _Kv_hashtable_new(strHash, strEqual);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(ht->get_entry_func, _Kv_hashtable_get_entry_generic);
    // The addresses of these statics serve as distinct values; their contents are not read.
    static char v1, v2;
    std::string k1 = "alpha", k2 = "alpha";   // equal text, different addresses
    ASSERT_EQ(_Kv_hashtable_set(ht, k1.c_str(), &v1), 0);
    ASSERT_EQ(_Kv_hashtable_set(ht, k2.c_str(), &v2), 0);
    EXPECT_EQ(_Kv_hashtable_len(ht), 2u);
    EXPECT_EQ(_Kv_hashtable_get(ht, "alpha"), &v2);
    EXPECT_EQ(_Kv_hashtable_steal(ht, "alpha"), &v2);
    EXPECT_EQ(_Kv_hashtable_get(ht, "alpha"), &v1);
    EXPECT_EQ(_Kv_hashtable_steal(ht, "alpha"), &v1);
    EXPECT_EQ(_Kv_hashtable_steal(ht, "alpha"), nullptr);
    _Kv_hashtable_destroy(ht);
}

TEST(Hashtable, CollidingHashesStillCompareKeys) {
    KvHashtable *ht = _Kv_hashtable_new(constantHash, strEqual);
    ASSERT_NE(ht, nullptr);
    static char a, b, c;
    ASSERT_EQ(_Kv_hashtable_set(ht, "a", &a), 0);
    ASSERT_EQ(_Kv_hashtable_set(ht, "b", &b), 0);
    ASSERT_EQ(_Kv_hashtable_set(ht, "c", &c), 0);
    EXPECT_EQ(_Kv_hashtable_get(ht, "b"), &b);
    // With the newest entry first the chain reads c, b, a, so this unlinks the tail and must leave
    // the entries before it linked.
    EXPECT_EQ(_Kv_hashtable_steal(ht, "a"), &a);
    EXPECT_EQ(_Kv_hashtable_get(ht, "c"), &c);
    EXPECT_EQ(_Kv_hashtable_get(ht, "a"), nullptr);
    _Kv_hashtable_destroy(ht);
}

struct ForeachLog {
    int calls = 0;
    // The count is at least 1 when it is compared, so -1 never matches and the walk runs to the
    // end.
    int stopAt = -1;
};
// Counts before comparing, so stopAt = 3 returns 42 from the third call, and foreach must hand
// that value back.
int countUntil(KvHashtable *, const void *, const void *, void *data) {
    auto *log = static_cast<ForeachLog *>(data);
    log->calls++;
    return log->calls == log->stopAt ? 42 : 0;
}

TEST_F(HashtableTest, ForeachVisitsAllOrStopsAtFirstNonZero) {
    // Null values still count as entries and must be visited.
    for (uintptr_t i = 0; i < 10; i++) ASSERT_EQ(_Kv_hashtable_set(ht, key(i), nullptr), 0);
    ForeachLog all;
    EXPECT_EQ(_Kv_hashtable_foreach(ht, countUntil, &all), 0);
    EXPECT_EQ(all.calls, 10);
    ForeachLog stop;
    stop.stopAt = 3;
    EXPECT_EQ(_Kv_hashtable_foreach(ht, countUntil, &stop), 42);
    EXPECT_EQ(stop.calls, 3);
}

// Must point to a live vector whenever a table using logKey or logValue destroys entries.
std::vector<std::string> *destroyLog;
void logKey(void *k) { destroyLog->push_back("k" + std::to_string(reinterpret_cast<uintptr_t>(k))); }
void logValue(void *v) { destroyLog->push_back("v" + std::to_string(reinterpret_cast<uintptr_t>(v))); }

TEST(Hashtable, ClearDestroysKeyThenValueAndResetsBuckets) {
    std::vector<std::string> log;
    destroyLog = &log;
    KvHashtable *ht = _Kv_hashtable_new_full(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct,
                                             logKey, logValue, nullptr);
    ASSERT_NE(ht, nullptr);
    for (uintptr_t i = 1; i <= 20; i++)
        ASSERT_EQ(_Kv_hashtable_set(ht, reinterpret_cast<void *>(i * 16), reinterpret_cast<void *>(i * 16 + 1)), 0);
    // Steal never calls the destroy functions.
    EXPECT_EQ(_Kv_hashtable_steal(ht, reinterpret_cast<void *>(16)), reinterpret_cast<void *>(17));
    EXPECT_TRUE(log.empty());
    _Kv_hashtable_clear(ht);
    // 20 entries less the stolen one leave 19, each logging a key and a value: 38 lines.
    ASSERT_EQ(log.size(), 38u);
    for (size_t i = 0; i < log.size(); i += 2) {
        ASSERT_EQ(log[i][0], 'k');
        ASSERT_EQ(log[i + 1][0], 'v');
        // Values were stored as key + 1, so "k32" must be followed by "v33". This proves that the
        // pair belongs to one entry.
        EXPECT_EQ(std::stoul(log[i].substr(1)) + 1, std::stoul(log[i + 1].substr(1)));
    }
    EXPECT_EQ(_Kv_hashtable_len(ht), 0u);
    EXPECT_EQ(ht->nbuckets, 16u);
    _Kv_hashtable_destroy(ht);
    EXPECT_EQ(log.size(), 38u);
}

// An allocator that fails after a budget of successful calls.
int budget = 0;
// The budget drops on refused calls too and goes negative, so allocation keeps failing until a
// test sets it again. Freeing gives nothing back.
void *limitedMalloc(size_t n) { return budget-- > 0 ? std::malloc(n) : nullptr; }
void plainFree(void *p) { std::free(p); }

TEST(Hashtable, AllocationFailuresLeaveTheTableUnchanged) {
    KvHashtableAllocator alloc{limitedMalloc, plainFree};
    budget = 1;   // the record, but not the bucket array
    EXPECT_EQ(_Kv_hashtable_new_full(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct, nullptr, nullptr, &alloc),
              nullptr);
    budget = 2 + 8;   // table, buckets, eight entries
    KvHashtable *ht = _Kv_hashtable_new_full(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct, nullptr,
                                             nullptr, &alloc);
    ASSERT_NE(ht, nullptr);
    for (uintptr_t i = 0; i < 8; i++) ASSERT_EQ(_Kv_hashtable_set(ht, key(i), key(i)), 0);
    EXPECT_EQ(_Kv_hashtable_set(ht, key(8), key(8)), -1);   // no entry
    budget = 1;                                                // entry, but not the grown array
    EXPECT_EQ(_Kv_hashtable_set(ht, key(8), key(8)), -1);
    // Both failures, one before an entry exists and one after, must leave the eight old entries
    // and the bucket count as they were.
    EXPECT_EQ(_Kv_hashtable_len(ht), 8u);
    EXPECT_EQ(ht->nbuckets, 16u);
    EXPECT_EQ(_Kv_hashtable_get(ht, key(8)), nullptr);
    for (uintptr_t i = 0; i < 8; i++) EXPECT_EQ(_Kv_hashtable_get(ht, key(i)), key(i));
    _Kv_hashtable_destroy(ht);
}

TEST(Hashtable, PointerHashRotatesRightByFour) {
    // 0x1234 shifted right by four is 0x123, and the low digit 4 wraps round to bits 60 to 63.
    // Pointers that are multiples of 16 thus differ in their lowest hash bits: key(0) gives 1 and
    // key(1) gives 2.
    EXPECT_EQ(_Kv_hashtable_hash_ptr(reinterpret_cast<void *>(0x1234)), 0x123u | (0x4ull << 60));
    EXPECT_EQ(_Kv_hashtable_compare_direct(key(1), key(1)), 1);
    EXPECT_EQ(_Kv_hashtable_compare_direct(key(1), key(2)), 0);
}

}  // namespace

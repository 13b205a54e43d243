// tests/capi/memory_test.cpp: the memory domains (size checks, allocator kinds, get/set,
// debug hooks, string copies), the small-object allocator (size classes, pool capacity,
// realloc, arena release, unaligned arenas, block counts, the in-line steps) and the
// allocation of plain and collectable objects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "Kavrel.h"
#include "internal/gc.h"
#include "internal/obmalloc.h"
#include "internal/state.h"

namespace {

constexpr size_t k2Pow63 = static_cast<size_t>(1) << 63;

/// Restores the three domain records (and the debug flag) when a test is done with them.
class SavedAllocators {
public:
    SavedAllocators() {
        for (int d = 0; d < 3; d++) KvMem_GetAllocator(static_cast<KvMemAllocatorDomain>(d), &saved_[d]);
        debug_ = kv::allocators().debug_hooks_active;
    }
    ~SavedAllocators() {
        for (int d = 0; d < 3; d++) KvMem_SetAllocator(static_cast<KvMemAllocatorDomain>(d), &saved_[d]);
        kv::allocators().debug_hooks_active = debug_;
    }

private:
    KvAllocatorRecord saved_[3];
    int debug_;
};

TEST(MemoryDomains, OversizeRequestsFailWithoutAnError) {
    EXPECT_EQ(KvMem_RawMalloc(k2Pow63), nullptr);
    EXPECT_EQ(KvMem_RawCalloc(static_cast<size_t>(1) << 62, 4), nullptr);
    EXPECT_EQ(KvMem_Malloc(k2Pow63), nullptr);
    EXPECT_EQ(KvMem_Calloc(static_cast<size_t>(1) << 62, 4), nullptr);
    EXPECT_EQ(KvObject_Malloc(k2Pow63), nullptr);
    EXPECT_EQ(KvObject_Calloc(static_cast<size_t>(1) << 62, 4), nullptr);
    void *p = KvMem_RawMalloc(8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KvMem_RawRealloc(p, k2Pow63), nullptr);   // the block stays valid
    KvMem_RawFree(p);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
}

TEST(MemoryDomains, EveryDomainAllocatesReallocatesAndZeroes) {
    struct Domain {
        void *(*malloc)(size_t);
        void *(*calloc)(size_t, size_t);
        void *(*realloc)(void *, size_t);
        void (*free)(void *);
    } domains[] = {{KvMem_RawMalloc, KvMem_RawCalloc, KvMem_RawRealloc, KvMem_RawFree},
                   {KvMem_Malloc, KvMem_Calloc, KvMem_Realloc, KvMem_Free},
                   {KvObject_Malloc, KvObject_Calloc, KvObject_Realloc, KvObject_Free}};
    for (const Domain &d : domains) {
        for (size_t size : {0, 1, 100, 512, 513, 5000}) {
            auto *p = static_cast<unsigned char *>(d.calloc(size, 1));
            ASSERT_NE(p, nullptr) << size;
            for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << size;
            std::memset(p, 0x5A, size);
            auto *q = static_cast<unsigned char *>(d.realloc(p, size * 2 + 1));
            ASSERT_NE(q, nullptr);
            for (size_t i = 0; i < size; i++) ASSERT_EQ(q[i], 0x5A) << size;
            d.free(q);
        }
        d.free(nullptr);
    }
}

TEST(MemoryDomains, AllocatorKindsAreRecognisedByName) {
    SavedAllocators restore;
    struct Case {
        int kind;
        const char *name;
    } cases[] = {{1, "kvmalloc"}, {2, "kvmalloc_debug"}, {3, "malloc"}, {4, "malloc_debug"},
                 {5, "kvmalloc"}, {6, "kvmalloc_debug"}, {7, "mimalloc"}, {8, "mimalloc_debug"}};
    for (const Case &c : cases) {
        ASSERT_EQ(_KvMem_InstallAllocatorKind(c.kind), 0);
        ASSERT_NE(_KvMem_GetCurrentAllocatorName(), nullptr) << c.kind;
        EXPECT_STREQ(_KvMem_GetCurrentAllocatorName(), c.name);
        EXPECT_EQ(kv::allocators().debug_hooks_active, c.kind % 2 == 0 ? 1 : 0);
        // Blocks made under a kind go back to the same kind.
        void *blocks[3] = {KvMem_RawMalloc(0), KvMem_Malloc(0), KvObject_Malloc(24)};
        for (void *b : blocks) EXPECT_NE(b, nullptr) << c.kind;
        KvMem_RawFree(blocks[0]);
        KvMem_Free(blocks[1]);
        KvObject_Free(blocks[2]);
        EXPECT_EQ(_KvMem_AllocatorKindFromName(c.name) % 2, c.kind % 2);
    }
    EXPECT_EQ(_KvMem_InstallAllocatorKind(9), -1);
    EXPECT_EQ(_KvMem_InstallAllocatorKind(-1), -1);
    EXPECT_STREQ(_KvMem_GetCurrentAllocatorName(), "mimalloc_debug");   // unchanged by refusals
    EXPECT_EQ(_KvMem_AllocatorKindFromName("default"), 1);
    EXPECT_EQ(_KvMem_AllocatorKindFromName("mimalloc"), 7);
    EXPECT_EQ(_KvMem_AllocatorKindFromName("kvmalloc_debug"), 6);
    EXPECT_EQ(_KvMem_AllocatorKindFromName("tcmalloc"), -1);
}

void *spyMalloc(void *ctx, size_t n) { return std::malloc(n ? n : 1); }
void *spyCalloc(void *ctx, size_t a, size_t b) { return std::calloc(a ? a : 1, b ? b : 1); }
void *spyRealloc(void *ctx, void *p, size_t n) { return std::realloc(p, n ? n : 1); }
void spyFree(void *ctx, void *p) { std::free(p); }

TEST(MemoryDomains, GetAndSetRecords) {
    SavedAllocators restore;
    KvAllocatorRecord rec;
    std::memset(&rec, 0xAB, sizeof rec);
    KvMem_GetAllocator(static_cast<KvMemAllocatorDomain>(5), &rec);
    EXPECT_EQ(rec.ctx, nullptr);
    EXPECT_EQ(rec.malloc, nullptr);
    EXPECT_EQ(rec.calloc, nullptr);
    EXPECT_EQ(rec.realloc, nullptr);
    EXPECT_EQ(rec.free, nullptr);

    ASSERT_EQ(_KvMem_InstallAllocatorKind(5), 0);
    KvAllocatorRecord custom{&rec, spyMalloc, spyCalloc, spyRealloc, spyFree};
    KvMem_SetAllocator(static_cast<KvMemAllocatorDomain>(7), &custom);   // ignored
    EXPECT_STREQ(_KvMem_GetCurrentAllocatorName(), "kvmalloc");
    KvMem_SetAllocator(KvMemDomain_Mem, &custom);
    KvAllocatorRecord back;
    KvMem_GetAllocator(KvMemDomain_Mem, &back);
    EXPECT_EQ(std::memcmp(&back, &custom, sizeof back), 0);
    EXPECT_EQ(_KvMem_GetCurrentAllocatorName(), nullptr);
    void *p = KvMem_Malloc(10);
    ASSERT_NE(p, nullptr);
    KvMem_Free(p);
}

TEST(MemoryDomains, DebugHooksWrapEachDomainOnce) {
    SavedAllocators restore;
    ASSERT_EQ(_KvMem_InstallAllocatorKind(5), 0);
    KvMem_SetupDebugHooks();
    KvMem_SetupDebugHooks();
    auto &a = kv::allocators();
    EXPECT_EQ(a.raw.malloc, _KvMem_DebugRawMalloc);
    EXPECT_EQ(a.mem.malloc, _KvMem_DebugMalloc);
    EXPECT_EQ(a.obj.malloc, _KvMem_DebugMalloc);
    EXPECT_EQ(a.raw.ctx, &a.debug_raw);
    EXPECT_NE(a.debug_raw.alloc.malloc, _KvMem_DebugRawMalloc);
    EXPECT_NE(a.debug_mem.alloc.malloc, _KvMem_DebugMalloc);
    EXPECT_EQ(a.debug_obj.alloc.malloc, _KvObmalloc_Malloc);
    EXPECT_STREQ(_KvMem_GetCurrentAllocatorName(), "kvmalloc_debug");
}

// A wrapped record that keeps freed blocks for inspection instead of releasing them.
std::vector<unsigned char *> keptBlocks;
void keepFree(void *, void *p) { keptBlocks.push_back(static_cast<unsigned char *>(p)); }

KvDebugAllocContext spyContext(char api) {
    return KvDebugAllocContext{api, {nullptr, spyMalloc, spyCalloc, spyRealloc, keepFree}};
}

TEST(MemoryDebugHooks, FramesFillsAndErases) {
    KvDebugAllocContext ctx = spyContext('m');
    auto *p = static_cast<unsigned char *>(_KvMem_DebugMalloc(&ctx, 10));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], 0xCD);
    for (int i = 0; i < 8; i++) EXPECT_EQ(p[10 + i], 0xFD);
    for (int i = 1; i <= 7; i++) EXPECT_EQ(p[-i], 0xFD);
    EXPECT_EQ(p[-8], 'm');
    EXPECT_EQ(p[-9], 10);   // big-endian size, low byte last
    keptBlocks.clear();
    _KvMem_DebugFree(&ctx, p);
    ASSERT_EQ(keptBlocks.size(), 1u);
    EXPECT_EQ(keptBlocks[0], p - 16);
    for (int i = 0; i < 34; i++) EXPECT_EQ(keptBlocks[0][i], 0xDD) << i;
    std::free(keptBlocks[0]);

    auto *z = static_cast<unsigned char *>(_KvMem_DebugRawMalloc(&ctx, 0));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(z[i], 0xFD);   // the trailer starts at p
    auto *c = static_cast<unsigned char *>(_KvMem_DebugRawCalloc(&ctx, 3, 5));
    for (int i = 0; i < 15; i++) EXPECT_EQ(c[i], 0);
    keptBlocks.clear();
    _KvMem_DebugRawFree(&ctx, z);
    _KvMem_DebugRawFree(&ctx, c);
    for (auto *b : keptBlocks) std::free(b);
    EXPECT_EQ(_KvMem_DebugRawMalloc(&ctx, k2Pow63 - 24), nullptr);
}

TEST(MemoryDebugHooks, ReallocKeepsDataAndCleansTheGrowth) {
    KvDebugAllocContext ctx = spyContext('r');
    auto *p = static_cast<unsigned char *>(_KvMem_DebugRawMalloc(&ctx, 200));
    for (int i = 0; i < 200; i++) p[i] = static_cast<unsigned char>(i);
    p = static_cast<unsigned char *>(_KvMem_DebugRawRealloc(&ctx, p, 300));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 200; i++) ASSERT_EQ(p[i], static_cast<unsigned char>(i)) << i;
    for (int i = 200; i < 300; i++) ASSERT_EQ(p[i], 0xCD) << i;
    p = static_cast<unsigned char *>(_KvMem_DebugRawRealloc(&ctx, p, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], static_cast<unsigned char>(i)) << i;
    for (int i = 0; i < 8; i++) EXPECT_EQ(p[100 + i], 0xFD);
    // Small blocks are saved whole.
    p = static_cast<unsigned char *>(_KvMem_DebugRawRealloc(&ctx, p, 20));
    for (int i = 0; i < 20; i++) ASSERT_EQ(p[i], static_cast<unsigned char>(i)) << i;
    EXPECT_EQ(_KvMem_DebugRawRealloc(&ctx, p, k2Pow63), nullptr);   // refused, block intact
    for (int i = 0; i < 20; i++) ASSERT_EQ(p[i], static_cast<unsigned char>(i)) << i;
    keptBlocks.clear();
    _KvMem_DebugRawFree(&ctx, p);
    for (auto *b : keptBlocks) std::free(b);
}

TEST(MemoryDebugHooksDeathTest, CorruptionAndWrongDomainAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KvDebugAllocContext ctx = spyContext('m');
            auto *p = static_cast<unsigned char *>(_KvMem_DebugRawMalloc(&ctx, 10));
            p[10] = 0;
            _KvMem_DebugRawFree(&ctx, p);
        },
        "at tail\\+0: 0x00 \\*\\*\\* OUCH(.|\n)*bad trailing pad byte");
    EXPECT_DEATH(
        {
            KvDebugAllocContext octx = spyContext('o');
            KvDebugAllocContext mctx = spyContext('m');
            void *p = _KvMem_DebugRawMalloc(&octx, 10);
            _KvMem_DebugRawFree(&mctx, p);
        },
        "bad ID: Allocated using API 'o', verified using API 'm'");
    EXPECT_DEATH(
        {
            KvDebugAllocContext ctx = spyContext('m');
            auto *p = static_cast<unsigned char *>(_KvMem_DebugRawMalloc(&ctx, 10));
            p[-3] = 1;
            _KvMem_DebugRawFree(&ctx, p);
        },
        "bad leading pad byte");
}

TEST(MemoryDebugHooksDeathTest, DomainsOfARunningKindCheckTheirCallers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            _KvMem_InstallAllocatorKind(2);
            void *p = KvObject_Malloc(10);
            KvMem_Free(p);
        },
        "bad ID: Allocated using API 'o', verified using API 'm'");
    EXPECT_DEATH(
        {
            _KvMem_InstallAllocatorKind(6);
            std::thread t([] {
                KvMem_RawFree(KvMem_RawMalloc(10));   // the raw domain needs no thread state
                std::fputs("raw ok\n", stderr);
                KvMem_Malloc(10);
            });
            t.join();
        },
        "raw ok(.|\n)*_KvMem_DebugMalloc: Kavrel memory allocator called without holding the GIL");
}

TEST(MemoryDomains, MimallocBlocksAreCountedFromItsHeap) {
    SavedAllocators restore;
    ASSERT_EQ(_KvMem_InstallAllocatorKind(7), 0);
    KvInterpreterState *interp = _KvThreadState_GET()->interp;
    int64_t before = _KvInterpreterState_GetAllocatedBlocks(interp);
    std::vector<void *> blocks;
    for (int i = 0; i < 300; i++) blocks.push_back(KvObject_Malloc(40));
    EXPECT_GE(_KvInterpreterState_GetAllocatedBlocks(interp), before + 300);
    for (void *b : blocks) KvObject_Free(b);
    EXPECT_LT(_KvInterpreterState_GetAllocatedBlocks(interp), before + 300);
}

TEST(MemoryDomains, StringCopies) {
    const Kv_wchar empty[] = {0};
    Kv_wchar *w = _KvMem_RawCopyWideString(empty);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], 0);
    KvMem_RawFree(w);
    const Kv_wchar text[] = {u'k', u'\u00e9', u'v', 0};
    w = _KvMem_RawCopyWideString(text);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::memcmp(w, text, sizeof text), 0);
    KvMem_RawFree(w);
    w = _KvMem_CopyWideStringLibc(text);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::memcmp(w, text, sizeof text), 0);
    std::free(w);
    char *s = _KvMem_RawCopyString("abc");
    EXPECT_STREQ(s, "abc");
    KvMem_RawFree(s);
    s = _KvMem_Strdup("");
    EXPECT_STREQ(s, "");
    KvMem_Free(s);
}

// ---- the small-object allocator, on a private state -------------------------------------

/// Points the current interpreter at a fresh allocator state for the test's duration, so
/// pools and arenas start empty. Nothing but the test allocates from it meanwhile.
class PrivateObmalloc : public ::testing::Test {
protected:
    void SetUp() override {
        ts_ = _KvThreadState_GET();
        ASSERT_NE(ts_, nullptr);
        fake_ = new KvInterpreterState{};
        ASSERT_EQ(_KvObmalloc_SetupInterp(fake_), 0);
        ASSERT_NE(fake_->obmalloc, ts_->interp->obmalloc);
        saved_ = ts_->interp->obmalloc;
        ts_->interp->obmalloc = fake_->obmalloc;
        st_ = fake_->obmalloc;
    }
    void TearDown() override {
        ts_->interp->obmalloc = saved_;
        _KvObmalloc_ReleaseInterp(fake_);
        KvMem_RawFree(fake_->obmalloc);
        delete fake_;
    }
    static KvPoolHeader *pool(void *p) {
        return reinterpret_cast<KvPoolHeader *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{16383});
    }
    void *alloc(size_t n) { return _KvObmalloc_Malloc(nullptr, n); }
    void release(void *p) { _KvObmalloc_Free(nullptr, p); }

    KvThreadState *ts_ = nullptr;
    KvInterpreterState *fake_ = nullptr;
    KvObmallocState *saved_ = nullptr;
    KvObmallocState *st_ = nullptr;
};

TEST_F(PrivateObmalloc, SizeClassesAndRawPassThrough) {
    struct Case {
        size_t size;
        int cls;   // -1: served by the raw domain
    } cases[] = {{1, 0}, {16, 0}, {17, 1}, {48, 2}, {500, 31}, {512, 31}, {513, -1}, {0, -1}, {100000, -1}};
    for (const Case &c : cases) {
        int64_t rawBefore = st_->raw_allocated_blocks;
        void *p = alloc(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        if (c.cls < 0) {
            EXPECT_FALSE(kv::obmallocAddressInRange(st_, p)) << c.size;
            EXPECT_EQ(st_->raw_allocated_blocks, rawBefore + 1) << c.size;
            release(p);
            EXPECT_EQ(st_->raw_allocated_blocks, rawBefore) << c.size;
        } else {
            EXPECT_TRUE(kv::obmallocAddressInRange(st_, p)) << c.size;
            EXPECT_EQ(pool(p)->szidx, static_cast<uint32_t>(c.cls)) << c.size;
            EXPECT_EQ(st_->raw_allocated_blocks, rawBefore);
            release(p);
        }
    }
    release(nullptr);
    EXPECT_EQ(st_->raw_allocated_blocks, 0);
}

TEST_F(PrivateObmalloc, PoolCapacityPerClass) {
    struct Case {
        size_t size;
        size_t perPool;
    } cases[] = {{16, 1021}, {512, 31}, {48, 340}};
    for (const Case &c : cases) {
        std::vector<void *> blocks;
        std::map<KvPoolHeader *, size_t> perPool;
        for (size_t i = 0; i < c.perPool * 3; i++) {
            void *p = alloc(c.size);
            ASSERT_NE(p, nullptr);
            blocks.push_back(p);
            perPool[pool(p)]++;
        }
        EXPECT_EQ(perPool.size(), 3u) << c.size;
        std::set<void *> distinct(blocks.begin(), blocks.end());
        EXPECT_EQ(distinct.size(), blocks.size());
        for (auto &[pl, n] : perPool) {
            EXPECT_EQ(n, c.perPool) << c.size;
            EXPECT_EQ(pl->allocated, c.perPool);
            for (void *b : blocks) {   // every block lies inside its pool, after the header
                if (pool(b) == pl) {
                    ASSERT_GE(reinterpret_cast<char *>(b) - reinterpret_cast<char *>(pl), 48);
                }
            }
        }
        for (void *b : blocks) release(b);
    }
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
}

TEST_F(PrivateObmalloc, ReallocKeepsMovesOrPassesThrough) {
    auto *p = static_cast<unsigned char *>(alloc(64));
    for (int i = 0; i < 64; i++) p[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(_KvObmalloc_Realloc(nullptr, p, 49), p);
    EXPECT_EQ(_KvObmalloc_Realloc(nullptr, p, 64), p);
    auto *q = static_cast<unsigned char *>(_KvObmalloc_Realloc(nullptr, p, 48));
    ASSERT_NE(q, p);
    EXPECT_EQ(pool(q)->szidx, 2u);
    for (int i = 0; i < 48; i++) ASSERT_EQ(q[i], i);
    auto *r = static_cast<unsigned char *>(_KvObmalloc_Realloc(nullptr, q, 600));
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(kv::obmallocAddressInRange(st_, r));
    EXPECT_EQ(st_->raw_allocated_blocks, 1);   // the move allocated through the pass-through path
    for (int i = 0; i < 48; i++) ASSERT_EQ(r[i], i);
    // A raw block stays raw whatever its new size.
    auto *s = static_cast<unsigned char *>(_KvObmalloc_Realloc(nullptr, r, 10));
    EXPECT_FALSE(kv::obmallocAddressInRange(st_, s));
    for (int i = 0; i < 10; i++) ASSERT_EQ(s[i], i);
    EXPECT_EQ(st_->raw_allocated_blocks, 1);
    release(s);
    EXPECT_EQ(st_->raw_allocated_blocks, 0);
    void *n = _KvObmalloc_Realloc(nullptr, nullptr, 32);
    EXPECT_TRUE(kv::obmallocAddressInRange(st_, n));
    release(n);
    auto *z = static_cast<unsigned char *>(_KvObmalloc_Calloc(nullptr, 4, 100));
    for (int i = 0; i < 400; i++) ASSERT_EQ(z[i], 0);
    EXPECT_TRUE(kv::obmallocAddressInRange(st_, z));
    release(z);
}

TEST_F(PrivateObmalloc, EmptyArenasAreReleasedExceptTheLastUsable) {
    // 512-byte blocks: 31 per pool, about 1,984 per arena; fill four arenas.
    std::vector<void *> blocks;
    for (int i = 0; i < 4 * 64 * 31; i++) blocks.push_back(alloc(512));
    EXPECT_GE(st_->narenas_currently_allocated, 4u);
    uint64_t peak = st_->narenas_currently_allocated;
    EXPECT_EQ(st_->narenas_highwater, peak);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), static_cast<int64_t>(blocks.size()));
    // Free in an interleaved order so arenas empty out of order.
    for (size_t start = 0; start < 3; start++)
        for (size_t i = start; i < blocks.size(); i += 3) release(blocks[i]);
    EXPECT_EQ(st_->narenas_currently_allocated, 1u);
    EXPECT_EQ(st_->ntimes_arena_allocated, peak);
    size_t stillInside = 0;
    for (void *b : blocks) stillInside += kv::obmallocAddressInRange(st_, b);
    EXPECT_LE(stillInside, 64u * 31u);   // only the one kept arena still maps
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
    // The sorted usable list keeps working after the churn.
    std::vector<void *> again;
    for (int i = 0; i < 3000; i++) again.push_back(alloc(16 + (i % 32) * 16));
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 3000);
    for (void *b : again) release(b);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
}

// Puts an arena source in place of the current one and puts the old one back when asked, or
// at the latest when the test ends, so that a failed assertion leaves the next test the real one.
class ArenaSourceSwap {
  public:
    explicit ArenaSourceSwap(KvArenaAllocatorRecord source) : source_(source) {
        KvObject_GetArenaAllocator(&saved_);
        install();
    }
    ~ArenaSourceSwap() { restore(); }
    void install() {
        KvObject_SetArenaAllocator(&source_);
        installed_ = true;
    }
    void restore() {
        if (installed_) KvObject_SetArenaAllocator(&saved_);
        installed_ = false;
    }

  private:
    KvArenaAllocatorRecord source_, saved_;
    bool installed_ = false;
};

// An arena source that hands out bases 4 KiB past a 16 KiB boundary.
std::map<void *, void *> unalignedBases;
void *unalignedAlloc(void *, size_t size) {
    void *raw = std::aligned_alloc(16384, size + 16384);
    if (raw == nullptr) return nullptr;
    void *base = static_cast<char *>(raw) + 4096;
    unalignedBases[base] = raw;
    return base;
}
void unalignedFree(void *, void *p, size_t) {
    if (p == nullptr) return;
    std::free(unalignedBases[p]);
    unalignedBases.erase(p);
}

TEST_F(PrivateObmalloc, UnalignedArenaHasSixtyThreePoolsAndStraddlesTwoRanges) {
    ArenaSourceSwap unaligned({nullptr, unalignedAlloc, unalignedFree});
    std::vector<void *> blocks;
    for (int i = 0; i < 63 * 31; i++) blocks.push_back(alloc(512));
    unaligned.restore();
    ASSERT_EQ(st_->narenas_currently_allocated, 1u);
    KvArenaRecord &ao = st_->arenas[pool(blocks[0])->arenaindex];
    EXPECT_EQ(ao.ntotalpools, 63u);
    EXPECT_EQ(ao.nfreepools, 0u);
    EXPECT_EQ(ao.address % 16384, 4096u);
    uintptr_t lo = ~uintptr_t{0}, hi = 0;
    for (void *b : blocks) {
        ASSERT_TRUE(kv::obmallocAddressInRange(st_, b));
        lo = std::min(lo, reinterpret_cast<uintptr_t>(b));
        hi = std::max(hi, reinterpret_cast<uintptr_t>(b));
    }
    EXPECT_LT(lo, ao.address + 16384);                 // first pool starts at the next boundary
    EXPECT_GE(hi, ao.address + (1u << 20) - 16384 - 512);
    EXPECT_FALSE(kv::obmallocAddressInRange(st_, reinterpret_cast<void *>(ao.address - 16)));
    EXPECT_FALSE(kv::obmallocAddressInRange(st_, reinterpret_cast<void *>(ao.address + (1u << 20))));
    for (void *b : blocks) release(b);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
    // Teardown hands every arena back to the source that made it.
    unaligned.install();
    _KvObmalloc_ReleaseInterp(fake_);
    unaligned.restore();
    EXPECT_TRUE(unalignedBases.empty());
}

// Random churn over every size class and the raw path; each block carries a pattern that
// must survive until it is freed, so overlapping or lost blocks show up.
TEST_F(PrivateObmalloc, RandomChurnKeepsBlocksIntact) {
    struct Live {
        unsigned char *p;
        size_t size;
        unsigned char tag;
    };
    std::vector<Live> live;
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    auto check = [&](const Live &l) {
        for (size_t i = 0; i < l.size; i++) ASSERT_EQ(l.p[i], l.tag) << l.size;
    };
    for (int step = 0; step < 200000; step++) {
        uint64_t r = next();
        size_t size = (r >> 8) % 100 == 0 ? 513 + (r >> 20) % 3000 : 1 + (r >> 20) % 512;
        unsigned char tag = static_cast<unsigned char>(r >> 40);
        int op = live.size() < 5000 ? static_cast<int>(r % 3) : 1 + static_cast<int>(r % 2);
        if (op == 0 || live.empty()) {
            auto *p = static_cast<unsigned char *>(alloc(size));
            ASSERT_NE(p, nullptr);
            std::memset(p, tag, size);
            live.push_back({p, size, tag});
        } else {
            size_t i = (r >> 32) % live.size();
            ASSERT_NO_FATAL_FAILURE(check(live[i]));
            if (op == 1) {
                release(live[i].p);
                live[i] = live.back();
                live.pop_back();
            } else {
                auto *q = static_cast<unsigned char *>(_KvObmalloc_Realloc(nullptr, live[i].p, size));
                ASSERT_NE(q, nullptr);
                for (size_t k = 0; k < std::min(size, live[i].size); k++) ASSERT_EQ(q[k], live[i].tag);
                std::memset(q, tag, size);
                live[i] = {q, size, tag};
            }
        }
    }
    for (const Live &l : live) {
        ASSERT_NO_FATAL_FAILURE(check(l));
        release(l.p);
    }
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
    EXPECT_EQ(st_->raw_allocated_blocks, 0);
    EXPECT_LE(st_->narenas_currently_allocated, 1u);
}

TEST_F(PrivateObmalloc, BlockCountsIncludeRawPassThrough) {
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
    void *a = alloc(10), *b = alloc(300), *c = alloc(4096);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 3);
    release(a);
    release(c);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 1);
    release(b);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
}

// A record wrapping the object domain's own: counts the requests it passes on.
struct CountingDomain {
    KvAllocatorRecord inner;
    long mallocs = 0;
    long frees = 0;
};
void *countingMalloc(void *ctx, size_t n) {
    auto *d = static_cast<CountingDomain *>(ctx);
    d->mallocs++;
    return d->inner.malloc(d->inner.ctx, n);
}
void *countingCalloc(void *ctx, size_t a, size_t b) {
    auto *d = static_cast<CountingDomain *>(ctx);
    d->mallocs++;
    return d->inner.calloc(d->inner.ctx, a, b);
}
void *countingRealloc(void *ctx, void *p, size_t n) {
    auto *d = static_cast<CountingDomain *>(ctx);
    return d->inner.realloc(d->inner.ctx, p, n);
}
void countingFree(void *ctx, void *p) {
    auto *d = static_cast<CountingDomain *>(ctx);
    d->frees++;
    d->inner.free(d->inner.ctx, p);
}

/// 2**n as a new int.
KvObject *powerOfTwo(long n) {
    KvObject *one = KvLong_FromLong(1), *shift = KvLong_FromLong(n);
    KvObject *r = KvNumber_Lshift(one, shift);
    Kv_DECREF(one);
    Kv_DECREF(shift);
    return r;
}

// Ints of two and three digits take their blocks from the current interpreter's pools in line
// and give them back there at once, with the same results as the full path, which still does
// everything else: a pool's last free block, a full or emptying pool, a result whose block is
// wider than its digits need or came from the raw domain, an object domain wrapped by another
// record.
TEST_F(PrivateObmalloc, WideIntsTakeAndGiveBackTheirBlocksAsTheFullPathWould) {
    // Whatever kind the process runs on, the object domain here is the allocator itself.
    SavedAllocators restore;
    KvAllocatorRecord own{nullptr, _KvObmalloc_Malloc, _KvObmalloc_Calloc, _KvObmalloc_Realloc, _KvObmalloc_Free};
    KvMem_SetAllocator(KvMemDomain_Object, &own);
    constexpr size_t kPerPool = (16384 - 48) / 32;
    std::vector<KvObject *> ints;
    for (size_t i = 0; i < 3 * kPerPool; i++) ints.push_back(KvLong_FromLongLong((1LL << 31) + i));
    std::map<KvPoolHeader *, size_t> perPool;
    for (size_t i = 0; i < ints.size(); i++) {
        ASSERT_NE(ints[i], nullptr);
        ASSERT_EQ(KvLong_AsLongLong(ints[i]), (1LL << 31) + static_cast<long long>(i));
        perPool[pool(ints[i])]++;
        if (i % kPerPool != 0) {   // each pool hands out its blocks in address order
            ASSERT_EQ(reinterpret_cast<char *>(ints[i]), reinterpret_cast<char *>(ints[i - 1]) + 32) << i;
        }
    }
    ASSERT_EQ(perPool.size(), 3u);
    for (auto &[p, n] : perPool) {
        EXPECT_EQ(n, kPerPool);
        EXPECT_EQ(p->allocated, kPerPool);
        EXPECT_EQ(p->szidx, 1u);
    }
    // 2**40 as the difference of two longer ints sits in the block made for their digit count:
    // 64 bytes beside them, or 828 from the raw domain.
    for (long bits : {270L, 6000L}) {
        KvObject *high = powerOfTwo(bits), *low = powerOfTwo(40);
        KvObject *lower = KvNumber_Subtract(high, low);
        KvObject *r = KvNumber_Subtract(high, lower);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(KvLong_AsLongLong(r), 1LL << 40);
        bool raw = !kv::obmallocAddressInRange(st_, r);
        EXPECT_EQ(raw, bits == 6000);
        int64_t blocks = _KvInterpreterState_GetAllocatedBlocks(fake_), rawBlocks = st_->raw_allocated_blocks;
        Kv_DECREF(r);
        EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), blocks - 1) << bits;
        EXPECT_EQ(st_->raw_allocated_blocks, rawBlocks - (raw ? 1 : 0)) << bits;
        Kv_DECREF(high);
        Kv_DECREF(low);
        Kv_DECREF(lower);
    }
    // Every third int first (into full pools), then the rest; each pool's last one empties it.
    for (size_t start = 0; start < 3; start++)
        for (size_t i = start; i < ints.size(); i += 3) Kv_DECREF(ints[i]);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
    EXPECT_LE(st_->narenas_currently_allocated, 1u);

    // Through another record every block goes through it, both ways, even where the pools
    // have blocks to spare.
    KvObject *keep[] = {KvLong_FromLongLong(1LL << 40), KvLong_FromLongLong(1LL << 40),
                        KvLong_FromLongLong(1LL << 61), KvLong_FromLongLong(1LL << 61)};
    CountingDomain counting;
    KvMem_GetAllocator(KvMemDomain_Object, &counting.inner);
    KvAllocatorRecord wrapped{&counting, countingMalloc, countingCalloc, countingRealloc, countingFree};
    KvMem_SetAllocator(KvMemDomain_Object, &wrapped);
    for (long long v : {1LL << 40, -(1LL << 61), 1LL << 40}) Kv_DECREF(KvLong_FromLongLong(v));
    KvMem_SetAllocator(KvMemDomain_Object, &counting.inner);
    EXPECT_EQ(counting.mallocs, 3);
    EXPECT_EQ(counting.frees, 3);
    for (KvObject *v : keep) Kv_DECREF(v);
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
}

// An arena source that places arenas alternately in two address ranges 64 GiB apart, so the
// arena map has a bottom node for each and lookups move between them.
struct FarArenas {
    std::map<void *, bool> held;
    // The second range starts 5 MiB further into its 16 GiB than the first: no arena of one
    // has the same place in its range as an arena of the other.
    uintptr_t next[2] = {uintptr_t{0x300000000000}, uintptr_t{0x300000000000} + (uintptr_t{1} << 36) + (5u << 20)};
    int turn = 0;
} farArenas;
void *farAlloc(void *, size_t size) {
    for (int tries = 0; tries < 64; tries++) {
        uintptr_t &at = farArenas.next[farArenas.turn];
        void *p = mmap(reinterpret_cast<void *>(at), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        at += 2 * size;   // a gap after each, so the address past an arena is in none
        if (p == MAP_FAILED) continue;
        farArenas.turn ^= 1;
        farArenas.held[p] = true;
        return p;
    }
    return nullptr;
}
void farFree(void *, void *p, size_t size) {
    if (p == nullptr) return;
    munmap(p, size);
    farArenas.held.erase(p);
}

TEST_F(PrivateObmalloc, LookupsMoveBetweenArenasFarApart) {
    ArenaSourceSwap far({nullptr, farAlloc, farFree});
    // 512-byte blocks fill an arena with 64 * 31 blocks; take three arenas' worth.
    // The source stays in place until the state is gone: arenas emptied meanwhile go back to it.
    std::vector<void *> blocks;
    for (int i = 0; i < 3 * 64 * 31; i++) blocks.push_back(alloc(512));
    std::vector<void *> raw;
    for (int i = 0; i < 64; i++) raw.push_back(alloc(600 + i));
    std::set<uintptr_t> ranges;
    for (void *b : blocks) {
        ASSERT_NE(b, nullptr);
        ranges.insert(reinterpret_cast<uintptr_t>(b) >> 34);
    }
    if (ranges.size() < 2) {
        for (void *b : blocks) release(b);
        for (void *r : raw) release(r);
        far.restore();
        GTEST_SKIP() << "no arenas could be placed 64 GiB apart";
    }
    // Alternate between the ranges, the raw blocks and just outside each arena.
    for (size_t i = 0; i < blocks.size(); i += 97) {
        EXPECT_TRUE(kv::obmallocAddressInRange(st_, blocks[i]));
        EXPECT_FALSE(kv::obmallocAddressInRange(st_, raw[i % raw.size()]));
        KvArenaRecord &ao = st_->arenas[pool(blocks[i])->arenaindex];
        EXPECT_FALSE(kv::obmallocAddressInRange(st_, reinterpret_cast<void *>(ao.address - 16)));
        EXPECT_FALSE(kv::obmallocAddressInRange(st_, reinterpret_cast<void *>(ao.address + (1u << 20))));
    }
    // Freed in an order that crosses between the ranges and the raw domain at every step.
    int64_t rawBefore = st_->raw_allocated_blocks;
    for (size_t i = 0; i < blocks.size(); i++) {
        release(blocks[(i * 7919) % blocks.size()]);
        if (i < raw.size()) release(raw[i]);
    }
    EXPECT_EQ(st_->raw_allocated_blocks, rawBefore - static_cast<int64_t>(raw.size()));
    EXPECT_EQ(_KvInterpreterState_GetAllocatedBlocks(fake_), 0);
    _KvObmalloc_ReleaseInterp(fake_);
    far.restore();
    EXPECT_TRUE(farArenas.held.empty());
}

// A fresh pool hands out its blocks in address order, one block size apart, whatever the
// size class and across page boundaries; a block freed meanwhile is handed out next, and
// then the order resumes where it stopped.
TEST_F(PrivateObmalloc, FreshPoolsHandOutBlocksInAddressOrder) {
    for (size_t size : {16u, 48u, 208u, 496u, 512u}) {
        std::vector<char *> got;
        char *first = static_cast<char *>(alloc(size));
        KvPoolHeader *p = pool(first);
        size_t perPool = (16384 - 48) / ((size + 15) & ~size_t{15});
        got.push_back(first);
        for (size_t i = 1; i < perPool; i++) {
            char *b = static_cast<char *>(alloc(size));
            if (i == perPool / 2) {
                release(b);
                ASSERT_EQ(alloc(size), b) << size;
            }
            got.push_back(b);
        }
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(pool(got[i]), p) << size << " " << i;
            ASSERT_EQ(got[i], first + i * ((size + 15) & ~size_t{15})) << size << " " << i;
        }
        EXPECT_EQ(p->allocated, perPool);
        char *more = static_cast<char *>(alloc(size));
        EXPECT_NE(pool(more), p) << size;   // the pool is full now
        release(more);
        for (char *b : got) release(b);
    }
}
// The default arena source puts two arenas in each region. Arenas must stay aligned and
// apart, freeing one must leave its twin's contents alone, a freed arena must be usable
// when handed out again, and a region must be unmapped once both its arenas are free.
TEST(DefaultArenaSource, PairedArenasAreAlignedApartAndReleasedTogether) {
    constexpr uintptr_t kArena = uintptr_t{1} << 20;
    KvArenaAllocatorRecord src;
    KvObject_GetArenaAllocator(&src);
    auto mapped = [](uintptr_t p, size_t n) { return msync(reinterpret_cast<void *>(p), n, MS_ASYNC) == 0; };
    auto intact = [&](uintptr_t p, unsigned char fill) {
        auto *b = reinterpret_cast<unsigned char *>(p);
        for (uintptr_t i = 0; i < kArena; i += 4093)
            if (b[i] != fill) return false;
        return b[kArena - 1] == fill;
    };
    std::map<uintptr_t, unsigned char> live;   // arena -> its fill byte
    auto take = [&](unsigned char fill) {
        auto p = reinterpret_cast<uintptr_t>(src.alloc(src.ctx, kArena));
        EXPECT_NE(p, 0u);
        EXPECT_EQ(p % kArena, 0u);
        for (auto &[q, f] : live) EXPECT_TRUE(p + kArena <= q || q + kArena <= p) << "overlap";
        std::memset(reinterpret_cast<void *>(p), fill, kArena);
        live[p] = fill;
        return p;
    };
    auto give = [&](uintptr_t p) {
        src.free(src.ctx, reinterpret_cast<void *>(p), kArena);
        live.erase(p);
    };
    for (unsigned char f = 1; f <= 7; f++) take(f);
    // At most one arena went into a region held before the test, so three pairs are ours.
    std::vector<uintptr_t> pairs;
    for (auto &[p, f] : live)
        if (p % (2 * kArena) == 0 && live.count(p + kArena)) pairs.push_back(p);
    ASSERT_GE(pairs.size(), 3u);

    // One arena of a pair goes: its twin keeps its bytes, and the region stays.
    give(pairs[0]);
    EXPECT_TRUE(intact(pairs[0] + kArena, live[pairs[0] + kArena]));
    EXPECT_TRUE(mapped(pairs[0], 2 * kArena));
    take(0x55);   // probably the freed arena again: it must be whole and writable
    for (auto &[p, f] : live) EXPECT_TRUE(intact(p, f)) << std::hex << p;

    // Both arenas of a pair go, upper first or lower first: the region is unmapped.
    give(pairs[1] + kArena);
    give(pairs[1]);
    EXPECT_FALSE(mapped(pairs[1], 2 * kArena));
    give(pairs[2]);
    // A second release of the same arena must not take its live twin with it.
    src.free(src.ctx, reinterpret_cast<void *>(pairs[2]), kArena);
    EXPECT_TRUE(intact(pairs[2] + kArena, live[pairs[2] + kArena]));
    give(pairs[2] + kArena);
    EXPECT_FALSE(mapped(pairs[2], 2 * kArena));
    for (auto &[p, f] : live) EXPECT_TRUE(intact(p, f)) << std::hex << p;
    while (!live.empty()) give(live.begin()->first);

    // Other sizes get regions of their own.
    void *odd = src.alloc(src.ctx, 3 * 4096);
    ASSERT_NE(odd, nullptr);
    std::memset(odd, 1, 3 * 4096);
    src.free(src.ctx, odd, 3 * 4096);
    EXPECT_FALSE(mapped(reinterpret_cast<uintptr_t>(odd), 4096));
}

// ---- object allocation ----------------------------------------------------------------

// An object-domain spy that records the size of every request.
std::vector<size_t> objectRequests;
KvAllocatorRecord wrappedObject;
void *sizeSpyMalloc(void *, size_t n) {
    objectRequests.push_back(n);
    return wrappedObject.malloc(wrappedObject.ctx, n);
}
void *sizeSpyRealloc(void *, void *p, size_t n) {
    objectRequests.push_back(n);
    return wrappedObject.realloc(wrappedObject.ctx, p, n);
}
void *sizeSpyCalloc(void *, size_t a, size_t b) { return wrappedObject.calloc(wrappedObject.ctx, a, b); }
void sizeSpyFree(void *, void *p) { wrappedObject.free(wrappedObject.ctx, p); }

class ObjectAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        KvMem_GetAllocator(KvMemDomain_Object, &wrappedObject);
        KvAllocatorRecord spy{nullptr, sizeSpyMalloc, sizeSpyCalloc, sizeSpyRealloc, sizeSpyFree};
        KvMem_SetAllocator(KvMemDomain_Object, &spy);
        objectRequests.clear();
    }
    void TearDown() override { KvMem_SetAllocator(KvMemDomain_Object, &wrappedObject); }

    static KvTypeObject makeType(Kv_ssize_t basic, Kv_ssize_t item, uint32_t flags) {
        KvTypeObject t{};
        t.ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
        t.tp_name = "probe";
        t.tp_basicsize = basic;
        t.tp_itemsize = item;
        t.tp_flags = flags;
        return t;
    }
};

TEST_F(ObjectAlloc, NewVarRoundsSizesUpToEight) {
    struct Case {
        Kv_ssize_t basic, item, n;
        size_t expected;
    } cases[] = {{24, 8, 3, 48}, {24, 1, 5, 32}, {24, 1, 0, 24}, {17, 0, 9, 24}};
    for (const Case &c : cases) {
        KvTypeObject t = makeType(c.basic, c.item, 0);
        objectRequests.clear();
        KvVarSizeObject *op = _KvObject_NewVar(&t, c.n);
        ASSERT_NE(op, nullptr);
        ASSERT_EQ(objectRequests.size(), 1u);
        EXPECT_EQ(objectRequests[0], c.expected) << c.basic << "+" << c.n << "*" << c.item;
        EXPECT_EQ(op->ob_size, c.n);
        EXPECT_EQ(op->ob_base.ob_refword, 1u);
        EXPECT_EQ(op->ob_base.ob_type, &t);
        KvObject_Free(op);
    }
}

TEST_F(ObjectAlloc, SizesThatWouldWrapRaiseMemoryError) {
    KvTypeObject t = makeType(32, 16, 0);
    KvTypeObject g = makeType(32, 16, Kv_TPFLAGS_HAVE_GC);
    struct Case {
        Kv_ssize_t n;
    } cases[] = {{INT64_MAX}, {INT64_MAX / 16}, {INT64_MAX / 16 - 1}, {-1}};
    for (const Case &c : cases) {
        objectRequests.clear();
        EXPECT_EQ(_KvObject_NewVar(&t, c.n), nullptr) << c.n;
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << c.n;
        KvErr_Clear();
        if (c.n >= 0) {
            EXPECT_EQ(_KvObject_GC_NewVar(&g, c.n), nullptr) << c.n;
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << c.n;
            KvErr_Clear();
        }
        // Never a small block (raising MemoryError may itself allocate an exception object).
        for (size_t r : objectRequests) EXPECT_GE(r, 64u) << c.n;
    }
    KvTypeObject neg = makeType(-8, 0, 0);
    EXPECT_EQ(_KvObject_New(&neg), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
    KvErr_Clear();
    EXPECT_EQ(KvObject_Init(nullptr, &t), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
    KvErr_Clear();
}

TEST_F(ObjectAlloc, CollectableObjectsCarryAPreHeader) {
    struct Case {
        uint32_t flags;
        size_t pre;
    } cases[] = {{Kv_TPFLAGS_HAVE_GC, 16},
                 {Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_MANAGED_DICT, 32},
                 {Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_MANAGED_WEAKREF, 32}};
    for (const Case &c : cases) {
        KvTypeObject t = makeType(40, 8, c.flags);
        objectRequests.clear();
        KvVarSizeObject *op = _KvObject_GC_NewVar(&t, 3);
        ASSERT_NE(op, nullptr);
        ASSERT_EQ(objectRequests.size(), 1u);
        EXPECT_EQ(objectRequests[0], 64 + c.pre);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(op) % 16, 0u);
        EXPECT_EQ(kv::gcLink(&op->ob_base)->gc_next, 0u);
        EXPECT_EQ(kv::gcLink(&op->ob_base)->gc_prev, 0u);
        if (c.pre == 32) {
            auto *words = reinterpret_cast<uintptr_t *>(op) - 4;
            EXPECT_EQ(words[0], 0u);
            EXPECT_EQ(words[1], 0u);
        }
        EXPECT_EQ(KvObject_GC_IsTracked(&op->ob_base), 0);
        KvObject_GC_Track(op);
        EXPECT_EQ(KvObject_GC_IsTracked(&op->ob_base), 1);
        // Resizing a tracked object keeps the ring intact, wherever the block lands.
        objectRequests.clear();
        KvVarSizeObject *grown = _KvObject_GC_Resize(op, 200);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(objectRequests.back(), 40 + 1600 + c.pre);
        EXPECT_EQ(grown->ob_size, 200);
        EXPECT_EQ(KvObject_GC_IsTracked(&grown->ob_base), 1);
        KvObject_GC_UnTrack(grown);
        KvObject_GC_UnTrack(grown);   // a second untrack does nothing
        EXPECT_EQ(KvObject_GC_IsTracked(&grown->ob_base), 0);
        KvObject_GC_Track(grown);
        KvObject_GC_Del(grown);
    }
}

TEST_F(ObjectAlloc, GcNewVarRejectsNegativeCountsAndFailedResizeKeepsTheObject) {
    KvTypeObject t = makeType(32, 8, Kv_TPFLAGS_HAVE_GC);
    EXPECT_EQ(_KvObject_GC_NewVar(&t, -1), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_SystemError));
    KvErr_Clear();
    KvVarSizeObject *op = _KvObject_GC_NewVar(&t, 2);
    ASSERT_NE(op, nullptr);
    op->ob_size = 2;
    EXPECT_EQ(_KvObject_GC_Resize(op, INT64_MAX / 4), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
    KvErr_Clear();
    EXPECT_EQ(op->ob_size, 2);
    EXPECT_EQ(op->ob_base.ob_refword, 1u);
    KvObject_GC_Del(op);
}

TEST_F(ObjectAlloc, ExtraDataIsZeroed) {
    KvTypeObject t = makeType(32, 0, Kv_TPFLAGS_HAVE_GC);
    KvObject *op = KvUnstable_Object_GC_NewWithExtraData(&t, 100);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(objectRequests.back(), 132u + 16u);
    auto *bytes = reinterpret_cast<unsigned char *>(op);
    for (int i = 16; i < 132; i++) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(op->ob_refword, 1u);
    KvObject_GC_Del(op);
}

}  // namespace

#include "fail_alloc.h"

namespace {

// Every allocation a list-and-tuple build makes can fail; each failure is a clean
// MemoryError and the operation succeeds once no allocation is refused.
KvObject *buildNested() {
    KvObject *list = KvList_New(0);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < 20; i++) {
        KvObject *t = KvTuple_New(25);   // too big for the tuple free lists
        if (t == nullptr || KvList_Append(list, t) < 0) {
            Kv_XDECREF(t);
            Kv_DECREF(list);
            return nullptr;
        }
        Kv_DECREF(t);
    }
    return list;
}

TEST(FailNthAllocation, WalksEveryMemoryErrorPath) {
    int failures = 0;
    for (int n = 1; n < 1000; n++) {
        kvtest::FailNthAllocation fail(n);
        KvObject *r = buildNested();
        if (!fail.fired()) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(KvErr_Occurred(), nullptr);
            EXPECT_LT(fail.requests(), n);
            Kv_DECREF(r);
            break;
        }
        EXPECT_EQ(r, nullptr) << n;
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << n;
        KvErr_Clear();
        failures++;
    }
    EXPECT_GE(failures, 20);   // at least each tuple
}

}  // namespace

namespace {

TEST(MemoryDomains, ProcessBlockCountFollowsAllocations) {
    if (_KvMem_GetCurrentAllocatorName() == nullptr ||
        std::strncmp(_KvMem_GetCurrentAllocatorName(), "kvmalloc", 8) != 0)
        GTEST_SKIP() << "counts come from the small-object allocator";
    int64_t before = _KvMem_CountAllBlocks(nullptr);
    EXPECT_GT(before, 0);
    void *small = KvObject_Malloc(24);
    void *big = KvMem_Malloc(100000);
    EXPECT_EQ(_KvMem_CountAllBlocks(nullptr), before + 2);
    KvObject_Free(small);
    KvMem_Free(big);
    EXPECT_EQ(_KvMem_CountAllBlocks(nullptr), before);
}

}  // namespace

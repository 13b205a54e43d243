// Objects/obmalloc.cpp: the small-object allocator behind the memory and object domains.
// Requests of 1-512 bytes come from 16 KiB pools carved out of 1 MiB arenas; anything
// else goes to the raw domain. Blocks carry no header: free tells our blocks from raw
// ones with a three-level radix map that records which 1 MiB ranges hold arenas.
// Invariants: a pool on its class's used list always has a non-null free block; the
// usable-arena list is sorted by free-pool count, fewest first.

#include "internal/obmalloc_inline.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <mimalloc.h>

#include "internal/state.h"

namespace kv {

void (*obmallocStatsHook)(KvObmallocState *state) = obmallocPrintStats;

namespace {

using namespace kv::obm;

constexpr uintptr_t kPoolMask = kPoolSize - 1;
constexpr uintptr_t kArenaMask = kArenaSize - 1;
// The system page. Pools are aligned to whole pages, so a block offset in a pool tells its page.
constexpr uint32_t kPageSize = 4096;

KvObmallocState gMainState;     // shared by the main interpreter and those that ask for it
bool gMainStateReady = false;

// Set once an interpreter gets a state of its own. Until then every thread allocates from
// the main state, and the thread-state lookup on each allocation is skipped.
std::atomic<bool> gAnyOwnState{false};

int statsDecision = -1;         // -1 undecided, 0 no, 1 print before each new arena

inline uint32_t blockSize(uint32_t cls) noexcept { return (cls + 1) << 4; }

void initClassLists(KvObmallocState *st) noexcept {
    for (uint32_t c = 0; c < kClasses; c++) {
        KvPoolHeader *h = listHead(st, c);
        st->usedpools[2 * c] = h;
        st->usedpools[2 * c + 1] = h;
    }
}

// ---- the arena map ----------------------------------------------------------------------
inline uintptr_t rootIndex(uintptr_t a) noexcept { return a >> 49; }
inline uintptr_t midIndex(uintptr_t a) noexcept { return (a >> 34) & 0x7FFF; }

KvArenaMapEntry *mapEntry(KvObmallocState *st, uintptr_t a, bool create) noexcept {
    KvArenaMapMid *&mid = st->arena_map_root[rootIndex(a)];
    if (mid == nullptr) {
        if (!create) return nullptr;
        mid = static_cast<KvArenaMapMid *>(KvMem_RawCalloc(1, sizeof(KvArenaMapMid)));
        if (mid == nullptr) return nullptr;
        st->arena_map_mid_count++;
    }
    KvArenaMapBottom *&bot = mid->bottoms[midIndex(a)];
    if (bot == nullptr) {
        if (!create) return nullptr;
        bot = static_cast<KvArenaMapBottom *>(KvMem_RawCalloc(1, sizeof(KvArenaMapBottom)));
        if (bot == nullptr) return nullptr;
        st->arena_map_bot_count++;
    }
    return &bot->entries[botIndex(a)];
}

/// Records (or clears) an arena in the map; false when a node could not be allocated.
bool mapMark(KvObmallocState *st, uintptr_t base, bool used) noexcept {
    int32_t tail = static_cast<int32_t>(base & kArenaMask);
    KvArenaMapEntry *e = mapEntry(st, base, used);
    if (e == nullptr) return !used;
    if (tail == 0) {
        e->tail_hi = used ? -1 : 0;
        return true;
    }
    e->tail_hi = used ? tail : 0;
    // An unaligned arena reaches into the next 1 MiB range up to the same tail.
    KvArenaMapEntry *next = mapEntry(st, base + kArenaSize, used);
    if (next == nullptr) {
        if (used) e->tail_hi = 0;
        return !used;
    }
    next->tail_lo = used ? tail : 0;
    return true;
}

/// The walk from the root, for an address outside the range the state last looked up; it
/// makes the range of a bottom node it finds the one looked up.
[[gnu::noinline]] bool inArenaWalk(KvObmallocState *st, uintptr_t a) noexcept {
    KvArenaMapMid *mid = st->arena_map_root[rootIndex(a)];
    if (mid == nullptr) return false;
    KvArenaMapBottom *bot = mid->bottoms[midIndex(a)];
    if (bot == nullptr) return false;
    st->arena_map_hot_key = ~(a >> kBottomShift);
    st->arena_map_hot_bottom = bot;
    return entryHolds(&bot->entries[botIndex(a)], a);
}

/// The free path's lookup: one compare and one load when the address lies in the 16 GiB
/// range looked up last, which holds every arena of a usual process; no node creation.
inline bool inArena(KvObmallocState *st, const void *p) noexcept {
    int hot = inArenaHot(st, p);
    if (hot >= 0) return hot != 0;
    return inArenaWalk(st, reinterpret_cast<uintptr_t>(p));
}

// ---- arenas -------------------------------------------------------------------------------
void decideStats() noexcept {
    // Once a thread state exists its interpreter's configuration says whether the environment
    // may be read (-E and -I turn it off); before that there is nothing to ask yet.
    KvThreadState *ts = _KvThreadState_GET();
    if (ts != nullptr && ts->interp != nullptr && ts->interp->config.use_environment == 0) {
        statsDecision = 0;
        return;
    }
    const char *v = std::getenv("KAVRELMALLOCSTATS");
    statsDecision = (v != nullptr && *v != '\0') ? 1 : 0;
}

KvArenaRecord *newArena(KvObmallocState *st) noexcept {
    if (statsDecision < 0) decideStats();
    if (statsDecision == 1 && obmallocStatsHook) obmallocStatsHook(st);

    if (st->unused_arena_objects == nullptr) {
        // Growing moves the array; safe because only full arenas (off every list) exist now.
        uint32_t count = st->maxarenas ? st->maxarenas << 1 : kInitialArenas;
        if (count <= st->maxarenas) return nullptr;
        auto *grown = static_cast<KvArenaRecord *>(
            KvMem_RawRealloc(st->arenas, static_cast<size_t>(count) * sizeof(KvArenaRecord)));
        if (grown == nullptr) return nullptr;
        st->arenas = grown;
        for (uint32_t i = st->maxarenas; i < count; i++) {
            grown[i].address = 0;
            grown[i].nextarena = i + 1 < count ? &grown[i + 1] : nullptr;
        }
        st->unused_arena_objects = &grown[st->maxarenas];
        st->maxarenas = count;
    }

    KvArenaRecord *ao = st->unused_arena_objects;
    KvArenaAllocatorRecord &arena = allocators().arena;
    void *mem = arena.alloc(arena.ctx, kArenaSize);
    if (mem == nullptr) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    if (!mapMark(st, base, true)) {
        mapMark(st, base, false);
        arena.free(arena.ctx, mem, kArenaSize);
        return nullptr;
    }
    st->unused_arena_objects = ao->nextarena;
    ao->address = base;
    st->narenas_currently_allocated++;
    st->ntimes_arena_allocated++;
    if (st->narenas_currently_allocated > st->narenas_highwater)
        st->narenas_highwater = st->narenas_currently_allocated;
    ao->freepools = nullptr;
    ao->pool_address = base;
    ao->nfreepools = kPoolsPerArena;
    uintptr_t excess = base & kPoolMask;
    if (excess != 0) {
        ao->nfreepools--;
        ao->pool_address += kPoolSize - excess;
    }
    ao->ntotalpools = ao->nfreepools;
    return ao;
}

void *allocFromNewPool(KvObmallocState *st, uint32_t cls) noexcept {
    if (st->usable_arenas == nullptr) {
        KvArenaRecord *ao = newArena(st);
        if (ao == nullptr) return nullptr;
        ao->nextarena = ao->prevarena = nullptr;
        st->usable_arenas = ao;
        st->nfp2lasta[ao->nfreepools] = ao;
    }
    KvArenaRecord *ao = st->usable_arenas;
    if (st->nfp2lasta[ao->nfreepools] == ao) st->nfp2lasta[ao->nfreepools] = nullptr;
    if (ao->nfreepools > 1) st->nfp2lasta[ao->nfreepools - 1] = ao;

    KvPoolHeader *pool = ao->freepools;
    if (pool != nullptr) {
        ao->freepools = pool->nextpool;
    } else {
        pool = reinterpret_cast<KvPoolHeader *>(ao->pool_address);
        pool->arenaindex = static_cast<uint32_t>(ao - st->arenas);
        pool->szidx = kNeverUsedClass;
        ao->pool_address += kPoolSize;
    }
    if (--ao->nfreepools == 0) {
        st->usable_arenas = ao->nextarena;
        if (st->usable_arenas) st->usable_arenas->prevarena = nullptr;
    }

    KvPoolHeader *head = listHead(st, cls);
    pool->nextpool = head;
    pool->prevpool = head;
    head->nextpool = pool;
    head->prevpool = pool;
    pool->allocated = 1;
    if (pool->szidx == cls) {
        void *bp = pool->freeblock;
        pool->freeblock = *static_cast<void **>(bp);
        return bp;
    }
    uint32_t s = blockSize(cls);
    pool->szidx = cls;
    char *bp = reinterpret_cast<char *>(pool) + kPoolHeader;
    pool->nextoffset = kPoolHeader + 2 * s;
    pool->maxnextoffset = kPoolSize - s;
    pool->freeblock = bp + s;
    *static_cast<void **>(pool->freeblock) = nullptr;
    return bp;
}

void *rawPassThrough(KvObmallocState *st, void *p) noexcept {
    if (p) st->raw_allocated_blocks++;
    return p;
}

/// Everything takeBlock leaves: the last free block of a pool (then carving, or unlinking the
/// full pool), a new pool, and the raw domain. Kept out of line so the common path needs no
/// stack frame.
[[gnu::noinline]] void *smallMallocSlow(KvObmallocState *st, size_t n) noexcept {
    if (n - 1 <= kSmallLimit - 1) {
        uint32_t cls = sizeClass(n);
        KvPoolHeader *head = listHead(st, cls);
        KvPoolHeader *pool = head->nextpool;
        if (pool == head) {
            if (void *fresh = allocFromNewPool(st, cls)) return fresh;
        } else {
            // The pool's free chain holds this one block.
            pool->allocated++;
            void *bp = pool->freeblock;
            pool->freeblock = nullptr;
            if (pool->nextoffset <= pool->maxnextoffset) {
                // Carve every untouched block that starts in the page of the next one, chained
                // in address order: one trip here per page instead of one per block. The
                // blocks are handed out in the order carving one at a time gives, and no page
                // is written before that would write it.
                char *base = reinterpret_cast<char *>(pool);
                uint32_t size = blockSize(pool->szidx);
                uint32_t off = pool->nextoffset;
                uint32_t pageLast = off | (kPageSize - 1);
                uint32_t lastStart = pageLast < pool->maxnextoffset ? pageLast : pool->maxnextoffset;
                pool->freeblock = base + off;
                for (; off + size <= lastStart; off += size)
                    *reinterpret_cast<void **>(base + off) = base + off + size;
                *reinterpret_cast<void **>(base + off) = nullptr;
                pool->nextoffset = off + size;
                return bp;
            }
            // The pool is full: off the list until a block comes back.
            KvPoolHeader *next = pool->nextpool;
            KvPoolHeader *prev = pool->prevpool;
            next->prevpool = prev;
            prev->nextpool = next;
            return bp;
        }
    }
    if (n > static_cast<size_t>(INT64_MAX)) return nullptr;
    return rawPassThrough(st, KvMem_RawMalloc(n));
}

inline void *smallMalloc(KvObmallocState *st, size_t n) noexcept {
    if (n - 1 <= kSmallLimit - 1) {
        if (void *bp = takeBlock(st, sizeClass(n))) return bp;
    }
    return smallMallocSlow(st, n);
}

void releaseArena(KvObmallocState *st, KvArenaRecord *ao) noexcept {
    if (ao->prevarena == nullptr) {
        st->usable_arenas = ao->nextarena;
    } else {
        ao->prevarena->nextarena = ao->nextarena;
    }
    if (ao->nextarena) ao->nextarena->prevarena = ao->prevarena;
    ao->nextarena = st->unused_arena_objects;
    st->unused_arena_objects = ao;
    mapMark(st, ao->address, false);
    KvArenaAllocatorRecord &arena = allocators().arena;
    arena.free(arena.ctx, reinterpret_cast<void *>(ao->address), kArenaSize);
    ao->address = 0;
    st->narenas_currently_allocated--;
}

/// The free of block `p` that returnBlock leaves: one that fills an empty free chain (the
/// pool was full) or empties the pool.
[[gnu::noinline]] void freeChangingPool(KvObmallocState *st, void *p) noexcept {
    KvPoolHeader *pool = poolOf(p);
    void *lastfree = pool->freeblock;
    *static_cast<void **>(p) = lastfree;
    pool->freeblock = p;
    pool->allocated--;
    if (lastfree == nullptr) {
        // It was full: back at the end of its class's list.
        KvPoolHeader *head = listHead(st, pool->szidx);
        KvPoolHeader *last = head->prevpool;
        pool->nextpool = head;
        pool->prevpool = last;
        last->nextpool = pool;
        head->prevpool = pool;
        return;
    }

    // The pool is empty: give it back to its arena.
    KvPoolHeader *next = pool->nextpool;
    KvPoolHeader *prev = pool->prevpool;
    next->prevpool = prev;
    prev->nextpool = next;
    KvArenaRecord *ao = &st->arenas[pool->arenaindex];
    pool->nextpool = ao->freepools;
    ao->freepools = pool;

    uint32_t f = ao->nfreepools;
    KvArenaRecord *lastForF = st->nfp2lasta[f];
    if (lastForF == ao) {
        KvArenaRecord *p2 = ao->prevarena;
        st->nfp2lasta[f] = (p2 != nullptr && p2->nfreepools == f) ? p2 : nullptr;
    }
    uint32_t nf = f + 1;
    ao->nfreepools = nf;

    if (nf == ao->ntotalpools && ao->nextarena != nullptr) {
        releaseArena(st, ao);
        return;
    }
    if (f == 0) {
        ao->nextarena = st->usable_arenas;
        ao->prevarena = nullptr;
        if (st->usable_arenas) st->usable_arenas->prevarena = ao;
        st->usable_arenas = ao;
        if (st->nfp2lasta[1] == nullptr) st->nfp2lasta[1] = ao;
        return;
    }
    if (st->nfp2lasta[nf] == nullptr) st->nfp2lasta[nf] = ao;
    if (lastForF == ao) return;
    // Move it just after the last arena with f free pools to keep the list sorted.
    if (ao->prevarena) {
        ao->prevarena->nextarena = ao->nextarena;
    } else {
        st->usable_arenas = ao->nextarena;
    }
    ao->nextarena->prevarena = ao->prevarena;
    ao->prevarena = lastForF;
    ao->nextarena = lastForF->nextarena;
    if (ao->nextarena) ao->nextarena->prevarena = ao;
    lastForF->nextarena = ao;
}

inline void smallFreeInPool(KvObmallocState *st, void *p) noexcept {
    if (!returnBlock(p)) freeChangingPool(st, p);
}

inline void smallFree(KvObmallocState *st, void *p) noexcept {
    if (!inArena(st, p)) {
        KvMem_RawFree(p);
        st->raw_allocated_blocks--;
        return;
    }
    smallFreeInPool(st, p);
}

int64_t countBlocks(KvObmallocState *st) noexcept {
    int64_t n = st->raw_allocated_blocks;
    for (uint32_t i = 0; i < st->maxarenas; i++) {
        KvArenaRecord &ao = st->arenas[i];
        if (ao.address == 0) continue;
        uintptr_t pool = (ao.address + kPoolMask) & ~kPoolMask;
        for (; pool < ao.pool_address; pool += kPoolSize)
            n += reinterpret_cast<KvPoolHeader *>(pool)->allocated;
    }
    return n;
}

bool mimallocAreaCount(const mi_heap_t *, const mi_heap_area_t *area, void *block, size_t,
                       void *arg) noexcept {
    if (block == nullptr) *static_cast<int64_t *>(arg) += static_cast<int64_t>(area->used);
    return true;
}

int64_t mimallocBlocks() noexcept {
    int64_t n = 0;
    mi_heap_visit_blocks(mi_heap_get_default(), false, mimallocAreaCount, &n);
    return n;
}

KvObmallocState *mainState() noexcept {
    if (!gMainStateReady) {
        initClassLists(&gMainState);
        gMainStateReady = true;
    }
    return &gMainState;
}

/// The state the calling thread allocates from; the exported form below is for tests.
inline KvObmallocState *stateForCall() noexcept {
    if (!gAnyOwnState.load(std::memory_order_relaxed)) return mainState();
    KvThreadState *ts = _KvThreadState_GET();
    if (ts != nullptr && ts->interp != nullptr && ts->interp->obmalloc != nullptr) return ts->interp->obmalloc;
    return mainState();
}

/// The state a free goes to: as above, except that the main state need not be set up. One
/// that has not been has no arena, so the lookup finds no block of its own, as after set-up.
inline KvObmallocState *stateForFree() noexcept {
    if (!gAnyOwnState.load(std::memory_order_relaxed)) return &gMainState;
    return stateForCall();
}

// States of ended interpreters whose blocks outlive them; never freed.
struct RetainedState {
    KvObmallocState *state;
    RetainedState *next;
};
std::atomic<RetainedState *> gRetained{nullptr};

void retainState(KvObmallocState *st) noexcept {
    auto *node = static_cast<RetainedState *>(KvMem_RawMalloc(sizeof(RetainedState)));
    if (!node) return;   // the state is kept all the same, only no longer listed
    node->state = st;
    node->next = gRetained.load(std::memory_order_relaxed);
    while (!gRetained.compare_exchange_weak(node->next, node)) {
    }
}

bool ownsState(KvInterpreterState *interp) noexcept {
    return interp == _KvRuntime.interpreters_main || interp == &_KvRuntime.main_interpreter ||
           (interp->obmalloc != nullptr && interp->obmalloc != &gMainState);
}

}  // namespace

KvObmallocState *currentObmallocState() noexcept { return stateForCall(); }

bool obmallocAddressInRange(KvObmallocState *state, const void *ptr) noexcept {
    return inArena(state, ptr);
}

}  // namespace kv

extern "C" {

void *_KvObmalloc_Malloc(void *, size_t size) noexcept {
    return kv::smallMalloc(kv::stateForCall(), size);
}

void *_KvObmalloc_Calloc(void *, size_t nelem, size_t elsize) noexcept {
    KvObmallocState *st = kv::stateForCall();
    if (elsize != 0 && nelem > static_cast<size_t>(INT64_MAX) / elsize) return nullptr;
    size_t n = nelem * elsize;
    if (n - 1 <= kv::obm::kSmallLimit - 1) {
        void *p = kv::smallMalloc(st, n);
        if (p) std::memset(p, 0, n);
        return p;
    }
    return kv::rawPassThrough(st, KvMem_RawCalloc(nelem, elsize));
}

void *_KvObmalloc_Realloc(void *, void *ptr, size_t size) noexcept {
    KvObmallocState *st = kv::stateForCall();
    if (ptr == nullptr) return kv::smallMalloc(st, size);
    if (kv::inArena(st, ptr)) {
        size_t s = kv::blockSize(kv::poolOf(ptr)->szidx);
        // Keep the block when the request still uses more than three quarters of it.
        if (size <= s && 4 * size > 3 * s) return ptr;
        void *bp = kv::smallMalloc(st, size);
        if (bp == nullptr) return nullptr;
        std::memcpy(bp, ptr, size < s ? size : s);
        kv::smallFreeInPool(st, ptr);
        return bp;
    }
    if (size > static_cast<size_t>(INT64_MAX)) return nullptr;
    return KvMem_RawRealloc(ptr, size);
}

void _KvObmalloc_Free(void *, void *ptr) noexcept {
    if (ptr == nullptr) return;
    kv::smallFree(kv::stateForFree(), ptr);
}

int _KvObmalloc_SetupInterp(KvInterpreterState *interp) noexcept {
    bool shareMain = interp == &_KvRuntime.main_interpreter || _KvRuntime.interpreters_main == nullptr ||
                     interp == _KvRuntime.interpreters_main;
#ifdef KV_FEATURE_USE_MAIN_OBMALLOC
    shareMain = shareMain || (interp->feature_flags & KV_FEATURE_USE_MAIN_OBMALLOC) != 0;
#endif
    if (shareMain) {
        interp->obmalloc = kv::mainState();
        return 0;
    }
    auto *st = static_cast<KvObmallocState *>(KvMem_RawCalloc(1, sizeof(KvObmallocState)));
    if (st == nullptr) return -1;
    kv::initClassLists(st);
    __atomic_store_n(&interp->obmalloc, st, __ATOMIC_RELEASE);
    kv::gAnyOwnState.store(true, std::memory_order_relaxed);
    return 0;
}

void _KvObmalloc_ReleaseInterp(KvInterpreterState *interp) noexcept {
    auto &alloc = kv::allocators();
    if (kv::objectDomainIsMimalloc()) {
        __atomic_fetch_add(&alloc.leaked_blocks, _KvInterpreterState_GetAllocatedBlocks(interp), __ATOMIC_RELAXED);
        return;
    }
    KvObmallocState *st = interp->obmalloc;
    if (st == nullptr || !kv::ownsState(interp)) return;
    int64_t leaked = kv::countBlocks(st);
    __atomic_fetch_add(&alloc.leaked_blocks, leaked, __ATOMIC_RELAXED);
    if (st == &kv::gMainState) return;
    // Blocks left behind (a static type readied here keeps its dict and names) keep their
    // arenas, and the state that maps them, for good: the state goes on a list the process
    // holds, so that a leak check sees it kept rather than lost.
    if (leaked != 0) {
        kv::retainState(st);
        return;
    }
    for (uint32_t i = 0; i < st->maxarenas; i++)
        alloc.arena.free(alloc.arena.ctx, reinterpret_cast<void *>(st->arenas[i].address),
                         kv::obm::kArenaSize);
    KvMem_RawFree(st->arenas);
    st->arenas = nullptr;
    st->maxarenas = 0;
    for (auto *&mid : st->arena_map_root) {
        if (mid == nullptr) continue;
        for (auto *&bot : mid->bottoms) {
            KvMem_RawFree(bot);
            bot = nullptr;
        }
        KvMem_RawFree(mid);
        mid = nullptr;
    }
    interp->obmalloc = nullptr;
    KvMem_RawFree(st);
}

int64_t _KvInterpreterState_GetAllocatedBlocks(KvInterpreterState *interp) noexcept {
    if (kv::objectDomainIsMimalloc()) return kv::mimallocBlocks();
    if (!kv::ownsState(interp))
        _Kv_FatalErrorFunc("_KvInterpreterState_GetAllocatedBlocks",
                           "the interpreter doesn't have its own allocator");
    KvObmallocState *st = interp->obmalloc;
    return st ? kv::countBlocks(st) : 0;
}

int64_t _KvMem_CountAllBlocks(void *) noexcept {
    int64_t n = 0;
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    if (_KvRuntime.finalizing.load() != nullptr) {
        if (main) n += _KvInterpreterState_GetAllocatedBlocks(main);
    } else {
        // Only interpreters under the caller's lock are counted: one under another lock
        // allocates meanwhile, one still being made or ending has no settled state.
        KvThreadState *ts = _KvThreadState_GET();
        void *lock = ts && ts->interp ? __atomic_load_n(&ts->interp->gil, __ATOMIC_RELAXED) : nullptr;
        _KvRuntime.interpreters_mutex.lock();
        for (KvInterpreterState *i = _KvRuntime.interpreters_head; i; i = i->next) {
            bool otherLock = __atomic_load_n(&i->gil, __ATOMIC_RELAXED) != lock;
            if (lock != nullptr && (otherLock || i->finalizing)) continue;
            if (kv::ownsState(i)) n += _KvInterpreterState_GetAllocatedBlocks(i);
        }
        _KvRuntime.interpreters_mutex.unlock();
    }
    auto &alloc = kv::allocators();
    return n + __atomic_load_n(&alloc.leaked_blocks, __ATOMIC_RELAXED) + alloc.last_final_blocks;
}

void _KvMem_RecordFinalBlocks(void) noexcept {
    auto &alloc = kv::allocators();
    int64_t total = alloc.leaked_blocks + alloc.last_final_blocks;
    alloc.leaked_blocks = 0;
    alloc.last_final_blocks = total;
}

}  // extern "C"

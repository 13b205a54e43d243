// Include/internal/obmalloc_inline.h: the small-object allocator's two common steps in line:
// taking a block from the first pool of its size class, and giving a block back to a pool
// that neither fills nor empties by it. The allocator itself runs on these same steps; the
// in-line forms let objects that come and go at the rate of a loop (ints past one digit)
// skip the chain of calls in between (the domain's record, the state lookup, the allocator
// and, on release, the type's deallocator). Whatever else a request needs (a pool that runs
// dry, fills or empties, another domain allocator, a block of the raw domain) is left to the
// allocator's functions, untouched.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "internal/obmalloc.h"

namespace kv {

/// True while the object domain's record is the small-object allocator's own (no debug hooks,
/// no tracing wrapper, no other kind), so that its blocks may be taken and given back in line.
/// Every change of the records sets it anew (Kavrel/allocators.cpp). Exported for the second
/// build of the evaluation loop, which compiles these paths too.
KV_EXPORT_BOUND_DATA extern bool objectDomainDirect;

namespace obm {

/// The size class of a request of 1..kSmallLimit bytes.
inline uint32_t sizeClass(size_t n) noexcept { return static_cast<uint32_t>((n - 1) >> 4); }

inline KvPoolHeader *poolOf(const void *p) noexcept {
    return reinterpret_cast<KvPoolHeader *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kPoolSize - 1});
}

/// The pseudo-pool whose next/prev links are the two slots of a class's list head.
inline KvPoolHeader *listHead(KvObmallocState *st, uint32_t cls) noexcept {
    return reinterpret_cast<KvPoolHeader *>(reinterpret_cast<char *>(&st->usedpools[2 * cls]) -
                                            offsetof(KvPoolHeader, nextpool));
}

// Addresses sharing a >> kBottomShift share a root and a mid index of the arena map: one
// bottom node, whose entries cover 1 MiB each.
inline constexpr unsigned kBottomShift = 34;
inline uintptr_t botIndex(uintptr_t a) noexcept { return (a >> 20) & ((uintptr_t{1} << kMapBotBits) - 1); }

/// Whether a map entry counts an address as inside an arena.
inline bool entryHolds(const KvArenaMapEntry *e, uintptr_t a) noexcept {
    int32_t tail = static_cast<int32_t>(a & (kArenaSize - 1));
    return tail < e->tail_lo || (tail >= e->tail_hi && e->tail_hi != 0);
}

/// 1 when `p` lies in an arena of `st`, 0 when it does not, -1 when the range looked up last
/// does not cover it (the caller then walks the map from its root).
inline int inArenaHot(KvObmallocState *st, const void *p) noexcept {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (st->arena_map_hot_key != ~(a >> kBottomShift)) return -1;
    return entryHolds(&st->arena_map_hot_bottom->entries[botIndex(a)], a);
}

/// A block of class `cls` from the first pool on its list, when the pool keeps a free block
/// after it; null, with nothing changed, otherwise.
KV_ALWAYS_INLINE void *takeBlock(KvObmallocState *st, uint32_t cls) noexcept {
    KvPoolHeader *head = listHead(st, cls);
    KvPoolHeader *pool = head->nextpool;
    if (pool == head) return nullptr;
    void *bp = pool->freeblock;  // never null on the list
    void *next = *static_cast<void **>(bp);
    if (next == nullptr) return nullptr;
    pool->freeblock = next;
    pool->allocated++;
    return bp;
}

/// Puts block `p` back on its pool's free chain when the pool was not full and keeps another
/// block in use; false, with nothing changed, otherwise. `p` must be a block of an arena.
KV_ALWAYS_INLINE bool returnBlock(void *p) noexcept {
    KvPoolHeader *pool = poolOf(p);
    void *lastfree = pool->freeblock;
    if (lastfree == nullptr || pool->allocated == 1) return false;
    *static_cast<void **>(p) = lastfree;
    pool->freeblock = p;
    pool->allocated--;
    return true;
}

// A class list head lies at the start of the state, which runs on for more than a pool past it
// (the arena map root), so an address whose pool would be a head is inside the state.
static_assert(sizeof(KvObmallocState) >= sizeof(KvObmallocState::usedpools) + kPoolSize);

/// Whether block `p`, most likely one of `n` bytes, lies in an arena of `st`. The first pool
/// on its class's list hands out and takes back a loop's blocks, so one compare settles
/// most; the map settles the rest. (An empty list's first entry is its head, inside the
/// state, where no block lies.)
KV_ALWAYS_INLINE bool ownsBlock(KvObmallocState *st, const void *p, size_t n) noexcept {
    if (n - 1 < kSmallLimit && poolOf(p) == listHead(st, sizeClass(n))->nextpool) return true;
    return inArenaHot(st, p) == 1;
}

}  // namespace obm

/// A block of `n` bytes of the object domain taken in line from `st`, the calling
/// interpreter's allocator state (null when it has none), when that domain is the
/// small-object allocator itself and the common case applies; null, with nothing changed and
/// no error set, when the caller must go through KvObject_Malloc.
KV_ALWAYS_INLINE void *objectBlockInline(KvObmallocState *st, size_t n) noexcept {
    if (n - 1 >= obm::kSmallLimit || !objectDomainDirect || st == nullptr) return nullptr;
    return obm::takeBlock(st, obm::sizeClass(n));
}

/// Gives back a block of the object domain, in line where the common case applies, else
/// through KvObject_Free; `st` as above, `n` the size the block was most likely asked with.
KV_ALWAYS_INLINE void objectFreeInline(KvObmallocState *st, void *p, size_t n) noexcept {
    if (objectDomainDirect && st != nullptr && obm::ownsBlock(st, p, n) &&
        obm::returnBlock(p))
        return;
    KvObject_Free(p);
}

}  // namespace kv

// Include/internal/obmalloc.h: the small-object allocator's per-interpreter state and the
// process-wide allocator records of the three memory domains.
// Invariant: the usable-arena list is sorted by free-pool count, fewest first, and
// last_for[n] names the last arena of that list with n free pools (or null).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "kvmem.h"

struct KvInterpreterState;

namespace kv::obm {
inline constexpr uint32_t kAlignment = 16;
inline constexpr uint32_t kSmallLimit = 512;
inline constexpr uint32_t kClasses = kSmallLimit / kAlignment;      // 32
inline constexpr uint32_t kPoolSize = 16384;
inline constexpr uint32_t kPoolHeader = 48;
inline constexpr uint32_t kArenaSize = 1u << 20;
inline constexpr uint32_t kPoolsPerArena = kArenaSize / kPoolSize;  // 64
inline constexpr uint32_t kInitialArenas = 16;
inline constexpr uint32_t kNeverUsedClass = 0xFFFF;
inline constexpr uint32_t kMapRootBits = 15;
inline constexpr uint32_t kMapMidBits = 15;
inline constexpr uint32_t kMapBotBits = 14;
}  // namespace kv::obm

/// Header at the start of each 16 KiB pool (48 bytes).
typedef struct KvPoolHeader {
    uint32_t allocated;
    uint32_t pad_;
    void *freeblock;                 // first free block; each holds the next
    struct KvPoolHeader *nextpool;   // used-list link (free-pool list link when free)
    struct KvPoolHeader *prevpool;
    uint32_t arenaindex;
    uint32_t szidx;                  // size class, 0xFFFF when never used
    uint32_t nextoffset;             // offset of the next never-used block
    uint32_t maxnextoffset;          // 16384 - block size
} KvPoolHeader;

typedef struct KvArenaRecord {
    uintptr_t address;               // 0 when the record is idle
    uintptr_t pool_address;          // where the next never-carved pool begins
    uint32_t nfreepools;
    uint32_t ntotalpools;
    KvPoolHeader *freepools;
    struct KvArenaRecord *nextarena;
    struct KvArenaRecord *prevarena;
} KvArenaRecord;

/// One bottom entry covers one 1 MiB range of addresses.
typedef struct KvArenaMapEntry {
    int32_t tail_hi;
    int32_t tail_lo;
} KvArenaMapEntry;
typedef struct KvArenaMapBottom {
    KvArenaMapEntry entries[1u << kv::obm::kMapBotBits];
} KvArenaMapBottom;
typedef struct KvArenaMapMid {
    KvArenaMapBottom *bottoms[1u << kv::obm::kMapMidBits];
} KvArenaMapMid;

/// The allocator state of one interpreter (zeroed when created).
typedef struct KvObmallocState {
    KvPoolHeader *usedpools[2 * kv::obm::kClasses];  // next/prev of a pseudo-pool per class
    KvArenaRecord *arenas;
    uint32_t maxarenas;
    KvArenaRecord *unused_arena_objects;
    KvArenaRecord *usable_arenas;
    KvArenaRecord *nfp2lasta[kv::obm::kPoolsPerArena + 1];
    uint64_t narenas_currently_allocated;
    uint64_t ntimes_arena_allocated;
    uint64_t narenas_highwater;
    int64_t raw_allocated_blocks;
    KvArenaMapMid *arena_map_root[1u << kv::obm::kMapRootBits];
    int32_t arena_map_mid_count;
    int32_t arena_map_bot_count;
    // The bottom node of the 16 GiB range last looked up, and the complement of that range's
    // number (zero, as a fresh state holds, names no range). Bottom nodes live as long as the
    // state, so the pair never goes stale; it spares the free path two dependent loads.
    uintptr_t arena_map_hot_key;
    KvArenaMapBottom *arena_map_hot_bottom;
} KvObmallocState;

/// The debug-hook context of one domain: its API id and the record it wraps.
typedef struct KvDebugAllocContext {
    char api_id;
    KvAllocatorRecord alloc;
} KvDebugAllocContext;

/// Process-wide allocator records. Changed only at start-up or by embedders that
/// guarantee no concurrent allocation, so allocations read them without a lock.
typedef struct KvAllocatorsRuntime {
    KvAllocatorRecord raw;
    KvAllocatorRecord mem;
    KvAllocatorRecord obj;
    KvDebugAllocContext debug_raw;
    KvDebugAllocContext debug_mem;
    KvDebugAllocContext debug_obj;
    int debug_hooks_active;
    KvArenaAllocatorRecord arena;
    int64_t leaked_blocks;          // blocks left by deleted interpreters
    int64_t last_final_blocks;      // the count at the end of the previous finalisation
} KvAllocatorsRuntime;

KV_BEGIN_DECLS

KV_EXPORT void *_KvObmalloc_Malloc(void *ctx, size_t size) KV_NOEXCEPT;
KV_EXPORT void *_KvObmalloc_Calloc(void *ctx, size_t nelem, size_t elsize) KV_NOEXCEPT;
KV_EXPORT void *_KvObmalloc_Realloc(void *ctx, void *ptr, size_t size) KV_NOEXCEPT;
KV_EXPORT void _KvObmalloc_Free(void *ctx, void *ptr) KV_NOEXCEPT;
/// At interpreter creation: 0, or -1 when a private state cannot be allocated.
KV_EXPORT int _KvObmalloc_SetupInterp(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// At interpreter deletion: records leaked blocks and frees the interpreter's arenas.
KV_EXPORT void _KvObmalloc_ReleaseInterp(struct KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int64_t _KvInterpreterState_GetAllocatedBlocks(struct KvInterpreterState *interp) KV_NOEXCEPT;
/// Counts over the process; the runtime argument is unused (there is one runtime).
KV_EXPORT int64_t _KvMem_CountAllBlocks(void *runtime) KV_NOEXCEPT;
/// Records the process-wide count at the end of a finalisation.
KV_EXPORT void _KvMem_RecordFinalBlocks(void) KV_NOEXCEPT;

/// Debug hooks: each wraps the record saved in its KvDebugAllocContext (ctx).
KV_EXPORT void *_KvMem_DebugRawMalloc(void *ctx, size_t size) KV_NOEXCEPT;
KV_EXPORT void *_KvMem_DebugRawCalloc(void *ctx, size_t nelem, size_t elsize) KV_NOEXCEPT;
KV_EXPORT void *_KvMem_DebugRawRealloc(void *ctx, void *ptr, size_t size) KV_NOEXCEPT;
KV_EXPORT void _KvMem_DebugRawFree(void *ctx, void *ptr) KV_NOEXCEPT;
KV_EXPORT void *_KvMem_DebugMalloc(void *ctx, size_t size) KV_NOEXCEPT;
KV_EXPORT void *_KvMem_DebugCalloc(void *ctx, size_t nelem, size_t elsize) KV_NOEXCEPT;
KV_EXPORT void *_KvMem_DebugRealloc(void *ctx, void *ptr, size_t size) KV_NOEXCEPT;
KV_EXPORT void _KvMem_DebugFree(void *ctx, void *ptr) KV_NOEXCEPT;
/// Ends the process with a diagnosis when the block's framing is damaged.
KV_EXPORT void _KvMem_DebugCheckBlock(const char *func, char api, const void *p) KV_NOEXCEPT;
KV_EXPORT void _KvMem_DebugDumpBlock(const void *p) KV_NOEXCEPT;

/* Allocator statistics (write to `out`; nothing is allocated from the memory domains). */
/// 1 when the report of the object domain's allocator was printed, 0 when that allocator
/// is neither kvmalloc nor mimalloc.
KV_EXPORT int _KvObject_DebugMallocStats(FILE *out) KV_NOEXCEPT;
/// "label<spaces to column 35>=<value with thousands commas, 21 wide>\n"; returns value.
KV_EXPORT size_t _KvObmalloc_PrintStatLine(FILE *out, const char *label, size_t value) KV_NOEXCEPT;
/// A stat line for "<count> <type_name>s * <size> bytes each" with value count x size.
KV_EXPORT void _KvObmalloc_PrintBlockStat(FILE *out, int count, const char *type_name,
                                          Kv_ssize_t size) KV_NOEXCEPT;

KV_END_DECLS

namespace kv {

/// The allocator records; a static initial state before start-up chooses a kind. The domain
/// records change through KvMem_SetAllocator and the kind and hook installers, which keep
/// objectDomainDirect (obmalloc_inline.h) in step.
KV_EXPORT KvAllocatorsRuntime &allocators() noexcept;
/// The state the calling thread's interpreter allocates from (the static main state
/// when there is no thread state yet).
KV_EXPORT KvObmallocState *currentObmallocState() noexcept;
/// True when `ptr` lies inside an arena of `state`.
KV_EXPORT bool obmallocAddressInRange(KvObmallocState *state, const void *ptr) noexcept;
/// Statistics printing before each new arena (KAVRELMALLOCSTATS); points at
/// obmallocPrintStats (Objects/obmalloc_stats.cpp); null disables it.
extern void (*obmallocStatsHook)(KvObmallocState *state);
/// The hook the statistics report installs: the kvmalloc report of `state` on stderr.
void obmallocPrintStats(KvObmallocState *state) noexcept;
/// True when the object domain (looked at through the debug hooks) is the mimalloc set.
bool objectDomainIsMimalloc() noexcept;
/// True when the object domain (looked at through the debug hooks) is the kvmalloc set.
bool objectDomainIsKvmalloc() noexcept;

}  // namespace kv

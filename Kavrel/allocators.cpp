// Kavrel/allocators.cpp: the three memory domains, the allocator kinds chosen at start-up,
// the get/set interface, the arena allocator, string copies and deferred frees.
// Invariant: allocation reads the domain records without a lock; only the get/set
// operations take the allocator lock, and records change only when no allocation can
// run concurrently (start-up, or an embedder that guarantees it).

#include "internal/obmalloc_inline.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <mimalloc.h>

#include "internal/state.h"
#include "winapi.h"

namespace kv {

// The records start as the small-object allocator's own (gAllocators below).
bool objectDomainDirect = true;

namespace {

constexpr size_t kMaxRequest = static_cast<size_t>(INT64_MAX);

// ---- the libc set: zero-byte requests ask the C library for one byte -----------------
void *libcMalloc(void *, size_t size) noexcept { return std::malloc(size ? size : 1); }
void *libcCalloc(void *, size_t nelem, size_t elsize) noexcept {
    if (nelem == 0 || elsize == 0) {
        nelem = 1;
        elsize = 1;
    }
    return std::calloc(nelem, elsize);
}
void *libcRealloc(void *, void *ptr, size_t size) noexcept {
    return std::realloc(ptr, size ? size : 1);
}
void libcFree(void *, void *ptr) noexcept { std::free(ptr); }

// ---- the mimalloc set: the calling thread's default heap --------------------------------
void *mimallocMalloc(void *, size_t size) noexcept { return mi_malloc(size); }
void *mimallocCalloc(void *, size_t nelem, size_t elsize) noexcept { return mi_calloc(nelem, elsize); }
void *mimallocRealloc(void *, void *ptr, size_t size) noexcept { return mi_realloc(ptr, size); }
void mimallocFree(void *, void *ptr) noexcept { mi_free(ptr); }

constexpr KvAllocatorRecord kLibc{nullptr, libcMalloc, libcCalloc, libcRealloc, libcFree};
constexpr KvAllocatorRecord kKvmalloc{nullptr, _KvObmalloc_Malloc, _KvObmalloc_Calloc,
                                      _KvObmalloc_Realloc, _KvObmalloc_Free};
// One copy per domain, told apart by their contexts.
char mimallocTags[3];
const KvAllocatorRecord kMimalloc[3] = {
    {&mimallocTags[0], mimallocMalloc, mimallocCalloc, mimallocRealloc, mimallocFree},
    {&mimallocTags[1], mimallocMalloc, mimallocCalloc, mimallocRealloc, mimallocFree},
    {&mimallocTags[2], mimallocMalloc, mimallocCalloc, mimallocRealloc, mimallocFree},
};

// ---- the default arena allocator -----------------------------------------------------
// Arenas come two to a large-page region. Where the system backs such a region with one
// huge page, a fresh arena costs one page fault instead of one per 4 KiB page touched,
// which was most of the memory cost of start-up. A region lives while either arena in it
// does; a freed arena whose twin is still in use gives its pages back (MEM_RESET) and is
// the next one handed out. Requests of any other size get a region of their own.
constexpr size_t kPairedArena = obm::kArenaSize;
constexpr size_t kPairRegion = 2 * kPairedArena;
constexpr uintptr_t kHalvesMask = 3;   // bit 0: the lower arena is in use, bit 1: the upper

// The regions, sorted by base address; each word is a base with its halves-in-use bits.
// Kept with the C library's allocator: the raw domain may be wrapped by a tracer.
struct ArenaRegions {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uintptr_t *words = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    size_t halfFree = 0;   // regions with exactly one arena in use
} gArenaRegions;

/// The index of the first region whose base is not below `base`.
size_t regionSlot(uintptr_t base) noexcept {
    size_t lo = 0, hi = gArenaRegions.count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if ((gArenaRegions.words[mid] & ~kHalvesMask) < base) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

/// A free arena of a region already held, or null; under the lock.
void *takeFreeHalf() noexcept {
    ArenaRegions &r = gArenaRegions;
    if (r.halfFree == 0) return nullptr;
    for (size_t i = 0; i < r.count; i++) {
        uintptr_t w = r.words[i];
        if ((w & kHalvesMask) == kHalvesMask) continue;
        uintptr_t bit = (w & 1) ? 2 : 1;
        r.words[i] = w | bit;
        r.halfFree--;
        return reinterpret_cast<void *>((w & ~kHalvesMask) + (bit == 2 ? kPairedArena : 0));
    }
    return nullptr;
}

/// A new region whose lower arena is handed out, or null; under the lock.
void *takeNewRegion() noexcept {
    ArenaRegions &r = gArenaRegions;
    if (r.count == r.capacity) {
        size_t grown = r.capacity ? 2 * r.capacity : 16;
        auto *words = static_cast<uintptr_t *>(std::realloc(r.words, grown * sizeof(uintptr_t)));
        if (words == nullptr) return nullptr;
        r.words = words;
        r.capacity = grown;
    }
    void *mem = kv::win::VirtualAlloc(nullptr, kPairRegion, MEM_COMMIT | MEM_RESERVE | MEM_LARGE_PAGES,
                                      PAGE_READWRITE);
    if (mem == nullptr) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    size_t at = regionSlot(base);
    std::memmove(&r.words[at + 1], &r.words[at], (r.count - at) * sizeof(uintptr_t));
    r.words[at] = base | 1;
    r.count++;
    r.halfFree++;
    return mem;
}

void *arenaAlloc(void *, size_t size) noexcept {
    if (size == kPairedArena) {
        pthread_mutex_lock(&gArenaRegions.lock);
        void *mem = takeFreeHalf();
        if (mem == nullptr) mem = takeNewRegion();
        pthread_mutex_unlock(&gArenaRegions.lock);
        if (mem != nullptr) return mem;
    }
    return kv::win::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

/// Gives back an arena of a paired region; false when `ptr` lies in no such region.
bool freeHalf(void *ptr) noexcept {
    ArenaRegions &r = gArenaRegions;
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    uintptr_t base = p & ~(kPairRegion - 1);
    pthread_mutex_lock(&r.lock);
    size_t at = regionSlot(base);
    if (at == r.count || (r.words[at] & ~kHalvesMask) != base) {
        pthread_mutex_unlock(&r.lock);
        return false;
    }
    uintptr_t bit = p == base ? 1 : 2;
    if (!(r.words[at] & bit)) {
        // Already free: releasing the region by its address would take the twin with it.
        pthread_mutex_unlock(&r.lock);
        return true;
    }
    uintptr_t left = (r.words[at] & kHalvesMask) & ~bit;
    if (left == 0) {
        std::memmove(&r.words[at], &r.words[at + 1], (r.count - at - 1) * sizeof(uintptr_t));
        r.count--;
        r.halfFree--;
        pthread_mutex_unlock(&r.lock);
        kv::win::VirtualFree(reinterpret_cast<void *>(base), 0, MEM_RELEASE);
        return true;
    }
    // The pages go back before the arena can be handed out again.
    kv::win::VirtualAlloc(ptr, kPairedArena, MEM_RESET, PAGE_READWRITE);
    r.words[at] = base | left;
    r.halfFree++;
    pthread_mutex_unlock(&r.lock);
    return true;
}

void arenaFree(void *, void *ptr, size_t size) noexcept {
    if (ptr == nullptr) return;
    if (size == kPairedArena && (reinterpret_cast<uintptr_t>(ptr) & (kPairedArena - 1)) == 0 && freeHalf(ptr))
        return;
    kv::win::VirtualFree(ptr, 0, MEM_RELEASE);
}

KvAllocatorsRuntime gAllocators = {
    kLibc,
    kKvmalloc,
    kKvmalloc,
    {'r', kLibc},
    {'m', kKvmalloc},
    {'o', kKvmalloc},
    0,
    {nullptr, arenaAlloc, arenaFree},
    0,
    0,
};

pthread_mutex_t gAllocatorLock = PTHREAD_MUTEX_INITIALIZER;

class AllocatorLock {
public:
    AllocatorLock() noexcept { pthread_mutex_lock(&gAllocatorLock); }
    ~AllocatorLock() { pthread_mutex_unlock(&gAllocatorLock); }
    AllocatorLock(const AllocatorLock &) = delete;
    AllocatorLock &operator=(const AllocatorLock &) = delete;
};

bool sameRecord(const KvAllocatorRecord &a, const KvAllocatorRecord &b) noexcept {
    return a.ctx == b.ctx && a.malloc == b.malloc && a.calloc == b.calloc &&
           a.realloc == b.realloc && a.free == b.free;
}

KvAllocatorRecord *domainRecord(int domain) noexcept {
    switch (domain) {
    case KvMemDomain_Raw: return &gAllocators.raw;
    case KvMemDomain_Mem: return &gAllocators.mem;
    case KvMemDomain_Object: return &gAllocators.obj;
    default: return nullptr;
    }
}

// A caller may hand any integer as the domain (C has no range for enums), and reading an
// out-of-range value as the enum is undefined in C++: take its bytes as the int it is.
int rawDomain(const KvMemAllocatorDomain &domain) noexcept {
    static_assert(sizeof(KvMemAllocatorDomain) == sizeof(int));
    int raw;
    std::memcpy(&raw, &domain, sizeof raw);
    return raw;
}

KvDebugAllocContext *debugContext(int domain) noexcept {
    switch (domain) {
    case KvMemDomain_Raw: return &gAllocators.debug_raw;
    case KvMemDomain_Mem: return &gAllocators.debug_mem;
    default: return &gAllocators.debug_obj;
    }
}

bool hasDebugHooks(int domain) noexcept {
    KvAllocatorRecord *rec = domainRecord(domain);
    return domain == KvMemDomain_Raw ? rec->malloc == _KvMem_DebugRawMalloc
                                     : rec->malloc == _KvMem_DebugMalloc;
}

/// After any change of the records, under the lock: whether the object domain is now the
/// small-object allocator itself (what it does with its context is nothing).
void noteObjectRecord() noexcept {
    const KvAllocatorRecord &obj = gAllocators.obj;
    objectDomainDirect = obj.malloc == _KvObmalloc_Malloc && obj.free == _KvObmalloc_Free;
}

void installDebugHooksUnlocked() noexcept {
    for (int d = 0; d < 3; d++) {
        if (hasDebugHooks(d)) continue;
        KvAllocatorRecord *rec = domainRecord(d);
        KvDebugAllocContext *ctx = debugContext(d);
        ctx->alloc = *rec;
        if (d == KvMemDomain_Raw)
            *rec = {ctx, _KvMem_DebugRawMalloc, _KvMem_DebugRawCalloc, _KvMem_DebugRawRealloc,
                    _KvMem_DebugRawFree};
        else
            *rec = {ctx, _KvMem_DebugMalloc, _KvMem_DebugCalloc, _KvMem_DebugRealloc,
                    _KvMem_DebugFree};
    }
    gAllocators.debug_hooks_active = 1;
    noteObjectRecord();
}

/// The record a domain allocates with, seen through the debug hooks when it carries them.
const KvAllocatorRecord &effectiveRecord(int domain) noexcept {
    if (hasDebugHooks(domain)) return debugContext(domain)->alloc;
    return *domainRecord(domain);
}

const char *kindName(const KvAllocatorRecord &raw, const KvAllocatorRecord &mem,
                     const KvAllocatorRecord &obj, bool debug) noexcept {
    if (sameRecord(raw, kLibc)) {
        if (sameRecord(mem, kLibc) && sameRecord(obj, kLibc)) return debug ? "malloc_debug" : "malloc";
        if (sameRecord(mem, kKvmalloc) && sameRecord(obj, kKvmalloc))
            return debug ? "kvmalloc_debug" : "kvmalloc";
    }
    if (sameRecord(raw, kMimalloc[0]) && sameRecord(mem, kMimalloc[1]) && sameRecord(obj, kMimalloc[2]))
        return debug ? "mimalloc_debug" : "mimalloc";
    return nullptr;
}

}  // namespace

KvAllocatorsRuntime &allocators() noexcept { return gAllocators; }

bool objectDomainIsMimalloc() noexcept {
    return sameRecord(effectiveRecord(KvMemDomain_Object), kMimalloc[2]);
}

bool objectDomainIsKvmalloc() noexcept {
    return sameRecord(effectiveRecord(KvMemDomain_Object), kKvmalloc);
}

// ---- deferred frees --------------------------------------------------------------------
// A chunk of the queue: links, read and write indexes, then (pointer, goal) pairs.
struct DeferredChunk {
    DeferredChunk *next;
    DeferredChunk *prev;
    size_t readIndex;
    size_t writeIndex;
    struct Entry {
        uintptr_t ptr;
        uint64_t goal;
    } entries[1];
};

}  // namespace kv

extern "C" {

void *KvMem_RawMalloc(size_t size) noexcept {
    if (size > kv::kMaxRequest) return nullptr;
    auto &r = kv::gAllocators.raw;
    return r.malloc(r.ctx, size);
}
void *KvMem_RawCalloc(size_t nelem, size_t elsize) noexcept {
    if (elsize != 0 && nelem > kv::kMaxRequest / elsize) return nullptr;
    auto &r = kv::gAllocators.raw;
    return r.calloc(r.ctx, nelem, elsize);
}
void *KvMem_RawRealloc(void *ptr, size_t new_size) noexcept {
    if (new_size > kv::kMaxRequest) return nullptr;
    auto &r = kv::gAllocators.raw;
    return r.realloc(r.ctx, ptr, new_size);
}
void KvMem_RawFree(void *ptr) noexcept {
    auto &r = kv::gAllocators.raw;
    r.free(r.ctx, ptr);
}

void *KvMem_Malloc(size_t size) noexcept {
    if (size > kv::kMaxRequest) return nullptr;
    auto &r = kv::gAllocators.mem;
    return r.malloc(r.ctx, size);
}
void *KvMem_Calloc(size_t nelem, size_t elsize) noexcept {
    if (elsize != 0 && nelem > kv::kMaxRequest / elsize) return nullptr;
    auto &r = kv::gAllocators.mem;
    return r.calloc(r.ctx, nelem, elsize);
}
void *KvMem_Realloc(void *ptr, size_t new_size) noexcept {
    if (new_size > kv::kMaxRequest) return nullptr;
    auto &r = kv::gAllocators.mem;
    return r.realloc(r.ctx, ptr, new_size);
}
void KvMem_Free(void *ptr) noexcept {
    auto &r = kv::gAllocators.mem;
    r.free(r.ctx, ptr);
}

void *KvObject_Malloc(size_t size) noexcept {
    if (size > kv::kMaxRequest) return nullptr;
    auto &r = kv::gAllocators.obj;
    return r.malloc(r.ctx, size);
}
void *KvObject_Calloc(size_t nelem, size_t elsize) noexcept {
    if (elsize != 0 && nelem > kv::kMaxRequest / elsize) return nullptr;
    auto &r = kv::gAllocators.obj;
    return r.calloc(r.ctx, nelem, elsize);
}
void *KvObject_Realloc(void *ptr, size_t new_size) noexcept {
    if (new_size > kv::kMaxRequest) return nullptr;
    auto &r = kv::gAllocators.obj;
    return r.realloc(r.ctx, ptr, new_size);
}
void KvObject_Free(void *ptr) noexcept {
    auto &r = kv::gAllocators.obj;
    r.free(r.ctx, ptr);
}

void KvMem_GetAllocator(KvMemAllocatorDomain domain, KvAllocatorRecord *allocator) noexcept {
    kv::AllocatorLock lock;
    KvAllocatorRecord *rec = kv::domainRecord(kv::rawDomain(domain));
    *allocator = rec ? *rec : KvAllocatorRecord{nullptr, nullptr, nullptr, nullptr, nullptr};
}

void KvMem_SetAllocator(KvMemAllocatorDomain domain, KvAllocatorRecord *allocator) noexcept {
    kv::AllocatorLock lock;
    if (KvAllocatorRecord *rec = kv::domainRecord(kv::rawDomain(domain))) *rec = *allocator;
    kv::noteObjectRecord();
}

void KvObject_GetArenaAllocator(KvArenaAllocatorRecord *allocator) noexcept {
    kv::AllocatorLock lock;
    *allocator = kv::gAllocators.arena;
}

void KvObject_SetArenaAllocator(KvArenaAllocatorRecord *allocator) noexcept {
    kv::AllocatorLock lock;
    kv::gAllocators.arena = *allocator;
}

void KvMem_SetupDebugHooks(void) noexcept {
    kv::AllocatorLock lock;
    kv::installDebugHooksUnlocked();
}

const char *_KvMem_GetCurrentAllocatorName(void) noexcept {
    kv::AllocatorLock lock;
    auto &a = kv::gAllocators;
    if (const char *name = kv::kindName(a.raw, a.mem, a.obj, false)) return name;
    if (!kv::hasDebugHooks(0) || !kv::hasDebugHooks(1) || !kv::hasDebugHooks(2)) return nullptr;
    return kv::kindName(a.debug_raw.alloc, a.debug_mem.alloc, a.debug_obj.alloc, true);
}

int _KvMem_InstallAllocatorKind(int kind) noexcept {
    if (kind < 0 || kind > 8) return -1;
    if (kind == 0) return 0;
    kv::AllocatorLock lock;
    auto &a = kv::gAllocators;
    switch (kind) {
    case 1: case 2: case 5: case 6:
        a.raw = kv::kLibc;
        a.mem = kv::kKvmalloc;
        a.obj = kv::kKvmalloc;
        break;
    case 3: case 4:
        a.raw = a.mem = a.obj = kv::kLibc;
        break;
    default:
        a.raw = kv::kMimalloc[0];
        a.mem = kv::kMimalloc[1];
        a.obj = kv::kMimalloc[2];
        break;
    }
    if (kind % 2 == 0) {
        kv::installDebugHooksUnlocked();
    } else {
        a.debug_hooks_active = 0;
        kv::noteObjectRecord();
    }
    return 0;
}

int _KvMem_AllocatorKindFromName(const char *name) noexcept {
    static const char *const kNames[] = {"default", "debug", "malloc", "malloc_debug", "kvmalloc",
                                         "kvmalloc_debug", "mimalloc", "mimalloc_debug"};
    if (name == nullptr) return -1;
    for (int i = 0; i < 8; i++)
        if (std::strcmp(name, kNames[i]) == 0) return i + 1;
    return -1;
}

Kv_wchar *_KvMem_RawCopyWideString(const Kv_wchar *str) noexcept {
    size_t len = 0;
    while (str[len] != 0) len++;
    if (len > (static_cast<size_t>(1) << 62) - 2) return nullptr;
    size_t size = (len + 1) * sizeof(Kv_wchar);
    auto *copy = static_cast<Kv_wchar *>(KvMem_RawMalloc(size));
    if (copy) std::memcpy(copy, str, size);
    return copy;
}

char *_KvMem_RawCopyString(const char *str) noexcept {
    size_t size = std::strlen(str) + 1;
    auto *copy = static_cast<char *>(KvMem_RawMalloc(size));
    if (copy) std::memcpy(copy, str, size);
    return copy;
}

char *_KvMem_Strdup(const char *str) noexcept {
    size_t size = std::strlen(str) + 1;
    auto *copy = static_cast<char *>(KvMem_Malloc(size));
    if (copy) std::memcpy(copy, str, size);
    return copy;
}

Kv_wchar *_KvMem_CopyWideStringLibc(const Kv_wchar *str) noexcept {
    size_t len = 0;
    while (str[len] != 0) len++;
    if (len > (static_cast<size_t>(1) << 62) - 2) return nullptr;
    size_t size = (len + 1) * sizeof(Kv_wchar);
    auto *copy = static_cast<Kv_wchar *>(std::malloc(size));
    if (copy) std::memcpy(copy, str, size);
    return copy;
}

// Without a free-threaded mode no thread can still be reading a queued block once its
// owner's thread state is cleared, so every goal counts as reached.
void _KvMem_RunDeferredFrees(void *queue, KvThreadState *tstate) noexcept {
    auto *head = static_cast<kv::DeferredChunk *>(queue);
    if (head == nullptr || head->next == nullptr) return;
    while (head->next != head) {
        kv::DeferredChunk *chunk = head->next;
        while (chunk->readIndex < chunk->writeIndex) {
            uintptr_t p = chunk->entries[chunk->readIndex++].ptr;
            if (p & 1) {
                Kv_DECREF(reinterpret_cast<KvObject *>(p - 1));
            } else {
                KvMem_Free(reinterpret_cast<void *>(p));
            }
        }
        chunk->prev->next = chunk->next;
        chunk->next->prev = chunk->prev;
        KvMem_Free(chunk);
    }
}

}  // extern "C"

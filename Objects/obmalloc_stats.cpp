// Objects/obmalloc_stats.cpp: the allocator statistics report of the object domain
// (small-object allocator or mimalloc) and the stat-line helpers other reports reuse.
// The report only reads allocator state; it allocates nothing from the domains it
// describes, so it can run before each new arena is created.

#include "internal/obmalloc.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <mimalloc.h>

namespace kv {
namespace {

using namespace kv::obm;

// The header comes off before the pool is cut into blocks, so both the capacity of a pool and its
// unusable tail are worked out from this figure, not from kPoolSize.
constexpr size_t kPoolUsable = kPoolSize - kPoolHeader;   // 16,336 bytes of blocks per pool
constexpr size_t kMapRootBytes = (size_t{1} << kMapRootBits) * sizeof(void *);
constexpr size_t kMapMidBytes = sizeof(KvArenaMapMid);
constexpr size_t kMapBotBytes = sizeof(KvArenaMapBottom);

// Classes step by 16 bytes: class 0 gives 16, class 1 gives 32 and class 31 gives 512.
inline size_t blockSize(uint32_t cls) noexcept { return (static_cast<size_t>(cls) + 1) << 4; }

// Decimal digits with a comma between each group of three.
void groupDigits(size_t value, char *out, size_t outSize) noexcept {
    // A comma goes in front of digit i when the number of digits still to come, n - i, is a
    // multiple of three. For 1234567, n is 7, so commas land before i = 1 and i = 4, giving
    // 1,234,567. The i > 0 test stops 123456 from starting with a comma.
    char digits[32];
    int n = std::snprintf(digits, sizeof digits, "%zu", value);
    size_t j = 0;
    for (int i = 0; i < n && j + 1 < outSize; i++) {
        // A comma is written only if the digit after it and the terminator still fit, so a short
        // buffer cuts the number but does not end it on a comma. outSize must be at least 1,
        // because the terminator is stored in any case.
        if (i > 0 && (n - i) % 3 == 0 && j + 2 < outSize) out[j++] = ',';
        out[j++] = digits[i];
    }
    out[j] = '\0';
}

// Sums over the pools of one size class, kept as counts of pools and blocks. The byte figures come
// later, when each count is multiplied by the block size.
struct ClassTotals {
    size_t pools = 0;
    size_t inUse = 0;
    size_t available = 0;
};

void printKvmallocStats(FILE *out, KvObmallocState *st) noexcept {
    std::fprintf(out, "Small block threshold = %d, in %u size classes.\n", static_cast<int>(kSmallLimit),
                 static_cast<unsigned>(kClasses));

    ClassTotals classes[kClasses];
    size_t arenasInUse = 0;
    size_t freePools = 0;
    size_t alignmentLoss = 0;
    // The arena table may still be null, which the loop condition covers; the report then prints
    // zeros. Within the table, an address of 0 marks a slot that holds no arena.
    for (uint32_t i = 0; st->arenas != nullptr && i < st->maxarenas; i++) {
        const KvArenaRecord &a = st->arenas[i];
        if (a.address == 0) continue;
        arenasInUse++;
        freePools += a.nfreepools;
        uintptr_t base = a.address;
        // Pools start on multiples of kPoolSize, a power of two. If the arena begins 100 bytes
        // past such a boundary, kPoolSize - 100 bytes are skipped at the front and 100 are left
        // over at the end, so the loss is one whole pool whatever the offset, given an arena size
        // that is a multiple of the pool size.
        if ((base & (kPoolSize - 1)) != 0) {
            base += kPoolSize - (base & (kPoolSize - 1));
            alignmentLoss += kPoolSize;
        }
        for (uintptr_t p = base; p < a.pool_address; p += kPoolSize) {
            const KvPoolHeader *pool = reinterpret_cast<const KvPoolHeader *>(p);
            // A pool without allocated blocks adds nothing to a class, and the szidx test keeps
            // the index inside classes[].
            if (pool->allocated == 0 || pool->szidx >= kClasses) continue;
            ClassTotals &c = classes[pool->szidx];
            c.pools++;
            c.inUse += pool->allocated;
            // Capacity minus use: a class 0 pool holds 16,336 / 16 = 1,021 blocks, so with 1,000
            // in use it adds 21.
            c.available += kPoolUsable / blockSize(pool->szidx) - pool->allocated;
        }
    }

    std::fputs("\nclass   size   num pools   blocks in use  avail blocks\n"
               "-----   ----   ---------   -------------  ------------\n",
               out);
    size_t allocatedBytes = 0, availableBytes = 0, totalPools = 0, quantization = 0;
    for (uint32_t cls = 0; cls < kClasses; cls++) {
        const ClassTotals &c = classes[cls];
        if (c.pools == 0) continue;
        size_t size = blockSize(cls);
        std::fprintf(out, "%5u %6u %11zu %15zu %13zu\n", cls, static_cast<unsigned>(size), c.pools, c.inUse,
                     c.available);
        allocatedBytes += size * c.inUse;
        availableBytes += size * c.available;
        totalPools += c.pools;
        // The tail of a pool too short for another block. With 48-byte blocks, 340 fit into 16,336
        // bytes and 16 bytes per pool are lost.
        quantization += (kPoolUsable % size) * c.pools;
    }

    std::fputc('\n', out);
    _KvObmalloc_PrintStatLine(out, "# arenas allocated total", st->ntimes_arena_allocated);
    // Reclaimed arenas are not counted on their own; they are those ever allocated less those
    // found in use by the walk above.
    _KvObmalloc_PrintStatLine(out, "# arenas reclaimed", st->ntimes_arena_allocated - arenasInUse);
    _KvObmalloc_PrintStatLine(out, "# arenas highwater mark", st->narenas_highwater);
    _KvObmalloc_PrintStatLine(out, "# arenas allocated current", arenasInUse);
    char label[128];
    std::snprintf(label, sizeof label, "%zu arenas * %d bytes/arena", arenasInUse, static_cast<int>(kArenaSize));
    _KvObmalloc_PrintStatLine(out, label, arenasInUse * kArenaSize);

    std::fputc('\n', out);
    // Each stat line returns its value, so the total grows as the lines are printed. For every
    // pool counted in a class, block bytes, header and quantization add up to exactly kPoolSize,
    // which makes the total comparable with the arena bytes printed above.
    size_t total = _KvObmalloc_PrintStatLine(out, "# bytes in allocated blocks", allocatedBytes);
    total += _KvObmalloc_PrintStatLine(out, "# bytes in available blocks", availableBytes);
    std::snprintf(label, sizeof label, "%u unused pools * %d bytes", static_cast<unsigned>(freePools),
                  static_cast<int>(kPoolSize));
    total += _KvObmalloc_PrintStatLine(out, label, freePools * kPoolSize);
    total += _KvObmalloc_PrintStatLine(out, "# bytes lost to pool headers", kPoolHeader * totalPools);
    total += _KvObmalloc_PrintStatLine(out, "# bytes lost to quantization", quantization);
    total += _KvObmalloc_PrintStatLine(out, "# bytes lost to arena alignment", alignmentLoss);
    _KvObmalloc_PrintStatLine(out, "Total", total);

    size_t mids = static_cast<size_t>(st->arena_map_mid_count);
    size_t bots = static_cast<size_t>(st->arena_map_bot_count);
    std::fputs("\narena map counts\n", out);
    _KvObmalloc_PrintStatLine(out, "# arena map mid nodes", mids);
    _KvObmalloc_PrintStatLine(out, "# arena map bot nodes", bots);
    std::fputc('\n', out);
    // The sum starts afresh, since the map's nodes are not part of the arena bytes. The root is a
    // fixed array and counts in full even when no arena exists.
    total = _KvObmalloc_PrintStatLine(out, "# bytes lost to arena map root", kMapRootBytes);
    total += _KvObmalloc_PrintStatLine(out, "# bytes lost to arena map mid", mids * kMapMidBytes);
    total += _KvObmalloc_PrintStatLine(out, "# bytes lost to arena map bot", bots * kMapBotBytes);
    _KvObmalloc_PrintStatLine(out, "Total", total);
}

struct MimallocTotals {
    size_t blocks = 0;
    size_t bytes = 0;
    size_t bytesWithOverhead = 0;
    size_t reserved = 0;
    size_t committed = 0;
};

// Runs once per heap area and adds it to the MimallocTotals behind arg. Returning true keeps the
// visit going; false would end it early and leave the sums short.
bool visitArea(const mi_heap_t *, const mi_heap_area_t *area, void *block, size_t, void *arg) noexcept {
    if (block != nullptr) return true;  // areas only: blocks are not visited
    auto *t = static_cast<MimallocTotals *>(arg);
    t->blocks += area->used;
    t->bytes += area->used * area->block_size;
    t->bytesWithOverhead += area->used * area->full_block_size;
    t->reserved += area->reserved;
    t->committed += area->committed;
    return true;
}

void printMimallocStats(FILE *out) noexcept {
    std::fprintf(out, "Small block threshold = %zu, in %u size classes.\n", size_t{8192}, 73u);
    std::fprintf(out, "Medium block threshold = %zu\n", size_t{65536});
    std::fprintf(out, "Large object max size = %zu\n", size_t{16777216});
    MimallocTotals t;
    // Passing false asks for areas without their blocks, and the heap is the calling thread's
    // default one, so the sums cover that heap.
    mi_heap_visit_blocks(mi_heap_get_default(), false, visitArea, &t);
    std::fprintf(out, "    Allocated Blocks: %zd\n", static_cast<Kv_ssize_t>(t.blocks));
    std::fprintf(out, "    Allocated Bytes: %zd\n", static_cast<Kv_ssize_t>(t.bytes));
    std::fprintf(out, "    Allocated Bytes w/ Overhead: %zd\n", static_cast<Kv_ssize_t>(t.bytesWithOverhead));
    std::fprintf(out, "    Bytes Reserved: %zd\n", static_cast<Kv_ssize_t>(t.reserved));
    std::fprintf(out, "    Bytes Committed: %zd\n", static_cast<Kv_ssize_t>(t.committed));
}

}  // namespace

// Prints the small-object allocator's figures without asking which allocator serves the object
// domain. The state must not be null, as the report dereferences it.
void obmallocPrintStats(KvObmallocState *state) noexcept {
    printKvmallocStats(stderr, state);
    std::fflush(stderr);
}

}  // namespace kv

extern "C" {

// Pads the label to 35 columns and right-aligns the value in 21. A longer label is printed whole
// and shifts the value to the right. The value is handed back so that callers can add up totals.
size_t _KvObmalloc_PrintStatLine(FILE *out, const char *label, size_t value) noexcept {
    std::fputs(label, out);
    for (size_t i = std::strlen(label); i < 35; i++) std::fputc(' ', out);
    char grouped[40];
    kv::groupDigits(value, grouped, sizeof grouped);
    std::fprintf(out, "=%21s\n", grouped);
    return value;
}

void _KvObmalloc_PrintBlockStat(FILE *out, int count, const char *type_name, Kv_ssize_t size) noexcept {
    char text[128];
    char line[160];
    // Three objects of type "int" at 24 bytes read "3 ints * 24 bytes each" with the value 72. The
    // padded line is at least 49 characters, past the 35-column label width, so no more blanks are
    // added. The count must not be negative, because it is converted to size_t.
    std::snprintf(text, sizeof text, "%d %ss * %zd bytes each", count, type_name, size);
    std::snprintf(line, sizeof line, "%48s ", text);
    _KvObmalloc_PrintStatLine(out, line, static_cast<size_t>(count) * static_cast<size_t>(size));
}

// Returns 1 when a report was written and 0 when the object domain is served by neither allocator,
// in which case nothing is printed.
int _KvObject_DebugMallocStats(FILE *out) noexcept {
    if (kv::objectDomainIsMimalloc()) {
        kv::printMimallocStats(out);
        return 1;
    }
    if (!kv::objectDomainIsKvmalloc()) return 0;
    kv::printKvmallocStats(out, kv::currentObmallocState());
    return 1;
}

}  // extern "C"

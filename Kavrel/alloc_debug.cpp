// Kavrel/alloc_debug.cpp: the debug hooks that frame every block of a domain to catch
// overruns, frees through the wrong domain and use of freed or unwritten memory.
// Block layout for n requested bytes, p the address handed out:
//   p-16: n (8 bytes, big-endian) | p-8: API id | p-7: 7 forbidden bytes | p: data | p+n: 8 forbidden bytes

#include "internal/obmalloc.h"

#include <cstdio>
#include <cstring>

#include "internal/state.h"
#include "internal/tracemalloc.h"

namespace kv {
namespace {

// Fills data bytes that the caller has not written yet: a fresh block from malloc, or the part
// that a realloc added.
constexpr unsigned char kCleanByte = 0xCD;
// Overwrites a block just before it is freed, and its saved parts before a realloc, so a stale
// pointer reads this pattern rather than plausible old data.
constexpr unsigned char kDeadByte = 0xDD;
constexpr unsigned char kForbiddenByte = 0xFD;
// 16 bytes in front of the data and 8 behind it.
constexpr size_t kOverhead = 24;
// Leaves room for the frame: adding kOverhead to a permitted request can neither wrap nor exceed
// INT64_MAX.
constexpr size_t kMaxDebugRequest = static_cast<size_t>(INT64_MAX) - kOverhead;

// Stores the lowest byte last: n = 300 (0x12C) leaves 0x01 in at[6], 0x2C in at[7] and zeros
// before them. readSize must use the same order.
void writeSize(unsigned char *at, size_t n) noexcept {
    for (int i = 7; i >= 0; i--) {
        at[i] = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
}
size_t readSize(const unsigned char *at) noexcept {
    size_t n = 0;
    for (int i = 0; i < 8; i++) n = (n << 8) | at[i];
    return n;
}

/// Writes the header and trailer around p for n bytes.
void frame(unsigned char *p, size_t n, char api) noexcept {
    writeSize(p - 16, n);
    p[-8] = static_cast<unsigned char>(api);
    std::memset(p - 7, kForbiddenByte, 7);
    // With n = 5 the trailer covers p+5 to p+12, so it may start at any alignment; it is written
    // and checked bytewise.
    std::memset(p + n, kForbiddenByte, 8);
}

// Returns null when the request is too large or the wrapped allocator fails. A zero-byte request
// still gets a distinct framed block, whose trailer starts at p itself.
void *debugAlloc(bool zero, KvDebugAllocContext *ctx, size_t nbytes) noexcept {
    if (nbytes > kMaxDebugRequest) return nullptr;
    size_t total = nbytes + kOverhead;
    auto *base = static_cast<unsigned char *>(zero ? ctx->alloc.calloc(ctx->alloc.ctx, 1, total)
                                                   : ctx->alloc.malloc(ctx->alloc.ctx, total));
    if (base == nullptr) return nullptr;
    unsigned char *p = base + 16;
    frame(p, nbytes, ctx->api_id);
    // A zeroed block is left alone, since the frame lies wholly outside its data and calloc's
    // zeros are still there.
    if (!zero && nbytes > 0) std::memset(p, kCleanByte, nbytes);
    return p;
}

// Only the mem and object entry points call this; the raw ones work without a thread state.
void requireThreadState(const char *func) noexcept {
    if (_KvThreadState_GET() == nullptr)
        _Kv_FatalErrorFunc(func, "Kavrel memory allocator called without holding the GIL");
}

}  // namespace
}  // namespace kv

extern "C" {

void *_KvMem_DebugRawMalloc(void *ctx, size_t size) noexcept {
    return kv::debugAlloc(false, static_cast<KvDebugAllocContext *>(ctx), size);
}

void *_KvMem_DebugRawCalloc(void *ctx, size_t nelem, size_t elsize) noexcept {
    // Dividing first ensures that the product below cannot wrap; a zero elsize skips the division
    // and becomes a zero-byte request.
    if (elsize != 0 && nelem > kv::kMaxDebugRequest / elsize) return nullptr;
    return kv::debugAlloc(true, static_cast<KvDebugAllocContext *>(ctx), nelem * elsize);
}

void _KvMem_DebugRawFree(void *ctx, void *ptr) noexcept {
    if (ptr == nullptr) return;
    auto *c = static_cast<KvDebugAllocContext *>(ctx);
    _KvMem_DebugCheckBlock("_KvMem_DebugRawFree", c->api_id, ptr);
    auto *p = static_cast<unsigned char *>(ptr);
    // The size has to be read before the fill below, which erases the header too.
    size_t n = kv::readSize(p - 16);
    std::memset(p - 16, kv::kDeadByte, n + kv::kOverhead);
    // The wrapped allocator knows the block by its own address, 16 bytes before the data.
    c->alloc.free(c->alloc.ctx, p - 16);
}

// The wrapped realloc may move or release the old block, so the old contents are erased beforehand
// and put back afterwards. On failure the old block is restored and stays valid for the caller.
void *_KvMem_DebugRawRealloc(void *ctx, void *ptr, size_t m) noexcept {
    auto *c = static_cast<KvDebugAllocContext *>(ctx);
    if (ptr == nullptr) return kv::debugAlloc(false, c, m);
    _KvMem_DebugCheckBlock("_KvMem_DebugRawRealloc", c->api_id, ptr);
    // Refused before anything is erased, so the old block is untouched.
    if (m > kv::kMaxDebugRequest) return nullptr;
    auto *p = static_cast<unsigned char *>(ptr);
    size_t n = kv::readSize(p - 16);
    // Save the bytes we keep, then erase so stale pointers into the old block read dead bytes.
    unsigned char head[64], tail[64];
    unsigned char small[128];
    // Large blocks have only their first and last 64 data bytes saved and erased, which bounds the
    // extra work; the wrapped realloc carries the middle over. Blocks up to 128 bytes are saved
    // and erased whole.
    if (n > 128) {
        std::memcpy(head, p, 64);
        std::memcpy(tail, p + n - 64, 64);
        std::memset(p - 16, kv::kDeadByte, 16 + 64);
        std::memset(p + n - 64, kv::kDeadByte, 64 + 8);
    } else {
        std::memcpy(small, p, n);
        std::memset(p - 16, kv::kDeadByte, n + kv::kOverhead);
    }
    auto *base = static_cast<unsigned char *>(c->alloc.realloc(c->alloc.ctx, p - 16, m + kv::kOverhead));
    bool failed = base == nullptr;
    // The old block is still there but partly erased. Pointing base at it and setting m back to n
    // lets the code below rebuild its frame and data in full.
    if (failed) {
        base = p - 16;
        m = n;
    }
    unsigned char *q = base + 16;
    kv::frame(q, m, c->api_id);
    if (n > 128) {
        std::memcpy(q, head, m < 64 ? m : 64);
        // Restores only the part of the tail that still fits. Shrinking n = 200 to m = 150 puts 14
        // bytes back at q+136; with m = 136 or less none of the tail survives.
        if (n - 64 < m) std::memcpy(q + n - 64, tail, (m - (n - 64)) < 64 ? m - (n - 64) : 64);
    } else {
        std::memcpy(q, small, n < m ? n : m);
    }
    if (failed) return nullptr;
    if (m > n) std::memset(q + n, kv::kCleanByte, m - n);
    return q;
}

// Checks the thread state, then shares the raw path, as do the three functions below. A damaged
// block is therefore reported under the raw function's name.
void *_KvMem_DebugMalloc(void *ctx, size_t size) noexcept {
    kv::requireThreadState("_KvMem_DebugMalloc");
    return _KvMem_DebugRawMalloc(ctx, size);
}
void *_KvMem_DebugCalloc(void *ctx, size_t nelem, size_t elsize) noexcept {
    kv::requireThreadState("_KvMem_DebugCalloc");
    return _KvMem_DebugRawCalloc(ctx, nelem, elsize);
}
void *_KvMem_DebugRealloc(void *ctx, void *ptr, size_t size) noexcept {
    kv::requireThreadState("_KvMem_DebugRealloc");
    return _KvMem_DebugRawRealloc(ctx, ptr, size);
}
void _KvMem_DebugFree(void *ctx, void *ptr) noexcept {
    kv::requireThreadState("_KvMem_DebugFree");
    _KvMem_DebugRawFree(ctx, ptr);
}

// Checks from the front: the API id, then the leading pad, and only then the trailer, because
// finding the trailer relies on the size stored in the header. Each failure dumps the block before
// the fatal error.
void _KvMem_DebugCheckBlock(const char *func, char api, const void *ptr) noexcept {
    auto *p = static_cast<const unsigned char *>(ptr);
    char stored = static_cast<char>(p[-8]);
    if (stored != api) {
        _KvMem_DebugDumpBlock(ptr);
        char msg[96];
        std::snprintf(msg, sizeof msg, "bad ID: Allocated using API '%c', verified using API '%c'",
                      stored, api);
        _Kv_FatalErrorFunc(func, msg);
    }
    for (int i = 1; i <= 7; i++) {
        if (p[-i] != kv::kForbiddenByte) {
            _KvMem_DebugDumpBlock(ptr);
            _Kv_FatalErrorFunc(func, "bad leading pad byte");
        }
    }
    size_t n = kv::readSize(p - 16);
    for (int i = 0; i < 8; i++) {
        if (p[n + i] != kv::kForbiddenByte) {
            _KvMem_DebugDumpBlock(ptr);
            _Kv_FatalErrorFunc(func, "bad trailing pad byte");
        }
    }
}

// Decides nothing about the block, only prints what it finds. A null pointer gets just the address
// line, as there is no header to read.
void _KvMem_DebugDumpBlock(const void *ptr) noexcept {
    auto *p = static_cast<const unsigned char *>(ptr);
    std::fprintf(stderr, "Debug memory block at address p=%p:", ptr);
    if (p == nullptr) {
        std::fprintf(stderr, "\n");
        return;
    }
    std::fprintf(stderr, " API '%c'\n", static_cast<char>(p[-8]));
    size_t n = kv::readSize(p - 16);
    std::fprintf(stderr, "    %zu bytes originally requested\n", n);
    std::fprintf(stderr, "    The %d pad bytes at p-%d are ", 7, 7);
    bool ok = true;
    // A first pass gives the verdict; the bytes are listed one by one only when some differ.
    for (int i = 7; i >= 1; i--) ok = ok && p[-i] == kv::kForbiddenByte;
    if (ok) {
        std::fprintf(stderr, "FORBIDDENBYTE, as expected.\n");
    } else {
        std::fprintf(stderr, "not all FORBIDDENBYTE (0x%02x):\n", kv::kForbiddenByte);
        for (int i = 7; i >= 1; i--) {
            std::fprintf(stderr, "        at p-%d: 0x%02x", i, p[-i]);
            if (p[-i] != kv::kForbiddenByte) std::fprintf(stderr, " *** OUCH");
            std::fprintf(stderr, "\n");
        }
        std::fprintf(stderr, "    Because memory is corrupted at the start, the count of bytes requested\n"
                             "       may be bogus, and checking the trailing pad bytes may segfault.\n");
    }
    // Located through the stored size, so it is only as reliable as the header.
    const unsigned char *tail = p + n;
    std::fprintf(stderr, "    The %d pad bytes at tail=%p are ", 8, static_cast<const void *>(tail));
    ok = true;
    for (int i = 0; i < 8; i++) ok = ok && tail[i] == kv::kForbiddenByte;
    if (ok) {
        std::fprintf(stderr, "FORBIDDENBYTE, as expected.\n");
    } else {
        std::fprintf(stderr, "not all FORBIDDENBYTE (0x%02x):\n", kv::kForbiddenByte);
        for (int i = 0; i < 8; i++) {
            std::fprintf(stderr, "        at tail+%d: 0x%02x", i, tail[i]);
            if (tail[i] != kv::kForbiddenByte) std::fprintf(stderr, " *** OUCH");
            std::fprintf(stderr, "\n");
        }
    }
    if (n > 0) {
        std::fprintf(stderr, "    Data at p:");
        size_t i = 0;
        for (; i < n && i < 8; i++) std::fprintf(stderr, " %02x", p[i]);
        // Shows at most the first and last 8 bytes. For n = 20 it prints bytes 0 to 7, an
        // ellipsis, then 12 to 19; for n = 16 the rest follows on without a gap.
        if (n - i > 8) {
            std::fprintf(stderr, " ...");
            i = n - 8;
        }
        for (; i < n; i++) std::fprintf(stderr, " %02x", p[i]);
        std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    // Where the block came from is often the quickest way to the code that damaged it.
    if (_KvTraceMalloc_IsTracing()) _KvTraceMalloc_DumpTraceback(2, ptr);
}

}  // extern "C"

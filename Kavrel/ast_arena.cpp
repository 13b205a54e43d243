// Kavrel/ast_arena.cpp: the compilation arena (a chain of bump-allocated blocks plus a
// list of objects kept alive with it) and the arena sequence constructors.

#include <stdint.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/arena.h"

namespace {

constexpr uint64_t kDefaultBlockSize = 8192;
constexpr uint64_t kAlignment = 8;

uint64_t paddingToAlign(const unsigned char *p) {
    uintptr_t rem = reinterpret_cast<uintptr_t>(p) % kAlignment;
    return rem ? kAlignment - rem : 0;
}

/// New block with `capacity` usable bytes, or null (no exception set: callers choose
/// the error).
KvArenaBlock *newBlock(uint64_t capacity) {
    if (capacity > static_cast<uint64_t>(INT64_MAX) - sizeof(KvArenaBlock)) return nullptr;
    void *mem = KvMem_Malloc(sizeof(KvArenaBlock) + capacity);
    if (!mem) return nullptr;
    auto *b = static_cast<KvArenaBlock *>(mem);
    b->capacity = capacity;
    b->data = static_cast<unsigned char *>(mem) + sizeof(KvArenaBlock);
    b->offset = paddingToAlign(b->data);
    b->next = nullptr;
    return b;
}

void freeChain(KvArenaBlock *b) {
    while (b) {
        KvArenaBlock *next = b->next;
        KvMem_Free(b);
        b = next;
    }
}

/// Shared body of every sequence constructor: header plus max(n, 1) zeroed slots.
void *newSeq(Kv_ssize_t n, KvArena *arena) {
    constexpr uint64_t kSlot = sizeof(void *);
    constexpr uint64_t kBase = sizeof(KvAstTypedSeq<void>);  // header with one slot
    if (n < 0 || (n > 0 && static_cast<uint64_t>(n - 1) > UINT64_MAX / kSlot)) {
        KvErr_NoMemory();
        return nullptr;
    }
    uint64_t extra = n > 0 ? kSlot * static_cast<uint64_t>(n - 1) : 0;
    if (extra > UINT64_MAX - kBase) {
        KvErr_NoMemory();
        return nullptr;
    }
    uint64_t size = kBase + extra;
    void *mem = _KvArena_Malloc(arena, size);
    if (!mem) return nullptr;
    memset(mem, 0, size);
    auto *seq = static_cast<KvAstTypedSeq<void> *>(mem);
    seq->count = n;
    seq->elements = seq->slots;
    return mem;
}

}  // namespace

extern "C" {

KvArena *_KvArena_New(void) noexcept {
    auto *arena = static_cast<KvArena *>(KvMem_Malloc(sizeof(KvArena)));
    if (!arena) {
        KvErr_NoMemory();
        return nullptr;
    }
    arena->head = newBlock(kDefaultBlockSize);
    if (!arena->head) {
        KvMem_Free(arena);
        KvErr_NoMemory();
        return nullptr;
    }
    arena->current = arena->head;
    arena->objects = KvList_New(0);
    if (!arena->objects) {
        freeChain(arena->head);
        KvMem_Free(arena);
        KvErr_NoMemory();
        return nullptr;
    }
    return arena;
}

void _KvArena_Free(KvArena *arena) noexcept {
    freeChain(arena->head);
    // Objects go after the blocks: nothing in a block is ever dereferenced again.
    Kv_DECREF(arena->objects);
    KvMem_Free(arena);
}

void *_KvArena_Malloc(KvArena *arena, size_t size) noexcept {
    // Rounding up a size within 7 of the top would wrap to a tiny request and hand out
    // a pointer the caller then overruns by almost the whole address space.
    if (size > SIZE_MAX - (kAlignment - 1)) {
        KvErr_NoMemory();
        return nullptr;
    }
    uint64_t n = (static_cast<uint64_t>(size) + (kAlignment - 1)) & ~(kAlignment - 1);
    KvArenaBlock *b = arena->current;
    if (n > b->capacity - b->offset) {
        KvArenaBlock *fresh = newBlock(n > kDefaultBlockSize ? n : kDefaultBlockSize);
        if (!fresh) {
            KvErr_NoMemory();
            return nullptr;
        }
        b->next = fresh;
        b = fresh;
    }
    void *p = b->data + b->offset;
    b->offset += n;
    if (arena->current->next) arena->current = arena->current->next;
    return p;
}

int _KvArena_AddKvObject(KvArena *arena, KvObject *obj) noexcept {
    if (KvList_Append(arena->objects, obj) < 0) return -1;
    Kv_DECREF(obj);
    return 0;
}

#define KV_AST_SEQ_DEF(suffix, elem, seq)                               \
    seq *_KvArenaSeq_New##suffix(Kv_ssize_t n, KvArena *arena) noexcept { \
        return static_cast<seq *>(newSeq(n, arena));                   \
    }
KV_AST_SEQ_KINDS(KV_AST_SEQ_DEF)
#undef KV_AST_SEQ_DEF

KvAstIntSeq *_KvArenaSeq_NewInt(Kv_ssize_t n, KvArena *arena) noexcept {
    auto *seq = static_cast<KvAstIntSeq *>(newSeq(n, arena));
    if (seq) seq->elements = reinterpret_cast<int32_t *>(seq->slots);
    return seq;
}

}  // extern "C"

// Include/internal/arena.h: the compilation arena and the arena sequences through which
// syntax-tree nodes hold their variable-length children.
#pragma once

#include <stdint.h>

#include "object.h"

KV_BEGIN_DECLS

/// One block of the chain: header and usable bytes in one allocation, the bytes right
/// after the header.
typedef struct KvArenaBlock {
    uint64_t capacity;          // usable bytes after the header
    uint64_t offset;            // bytes of the usable area already handed out
    struct KvArenaBlock *next;  // null for the last block
    unsigned char *data;        // first usable byte
} KvArenaBlock;

/// Bump allocator for one compilation. Nothing in it is freed on its own: the whole
/// chain and the kept objects go at once in _KvArena_Free.
typedef struct KvArena {
    KvArenaBlock *head;     // never null in a live arena
    KvArenaBlock *current;  // serves the next request; always the last block
    KvObject *objects;      // list: one reference per hand-over
} KvArena;

/// New arena with one empty 8192-byte block, or null with MemoryError.
KV_EXPORT KvArena *_KvArena_New(void) KV_NOEXCEPT;
/// Frees every block and releases every object handed over; arena must not be null.
KV_EXPORT void _KvArena_Free(KvArena *arena) KV_NOEXCEPT;
/// 8-byte-aligned, uncleared memory valid until the arena is freed, or null with
/// MemoryError (also for sizes whose rounding or block would not fit 64 bits).
KV_EXPORT void *_KvArena_Malloc(KvArena *arena, size_t size) KV_NOEXCEPT;
/// Steals the reference on success (0); on failure (-1, error set) the caller keeps it.
KV_EXPORT int _KvArena_AddKvObject(KvArena *arena, KvObject *obj) KV_NOEXCEPT;

KV_END_DECLS

#ifdef __cplusplus
/// Arena sequence: `elements` points at slots[0]; there is always room for one slot,
/// and a fresh sequence is zero-filled. A null sequence reads as empty.
template <class T>
struct KvAstTypedSeq {
    Kv_ssize_t count;
    T **elements;
    T *slots[1];
};

struct KvAstExpr;
struct KvAstStmt;
struct KvAstComprehension;
struct KvAstExceptHandler;
struct KvAstArg;
struct KvAstKeyword;
struct KvAstAlias;
struct KvAstWithItem;
struct KvAstMatchCase;
struct KvAstPattern;
struct KvAstTypeIgnore;
struct KvAstTypeParam;

/// Element type, sequence type and constructor name of every pointer sequence.
#define KV_AST_SEQ_KINDS(X)                                  \
    X(Generic, void, KvAstSeq)                               \
    X(Identifier, KvObject, KvAstIdentifierSeq)              \
    X(Stmt, KvAstStmt, KvAstStmtSeq)                         \
    X(Expr, KvAstExpr, KvAstExprSeq)                         \
    X(Comprehension, KvAstComprehension, KvAstComprehensionSeq) \
    X(ExceptHandler, KvAstExceptHandler, KvAstExceptHandlerSeq) \
    X(Arg, KvAstArg, KvAstArgSeq)                            \
    X(Keyword, KvAstKeyword, KvAstKeywordSeq)                \
    X(Alias, KvAstAlias, KvAstAliasSeq)                      \
    X(WithItem, KvAstWithItem, KvAstWithItemSeq)             \
    X(MatchCase, KvAstMatchCase, KvAstMatchCaseSeq)          \
    X(Pattern, KvAstPattern, KvAstPatternSeq)                \
    X(TypeIgnore, KvAstTypeIgnore, KvAstTypeIgnoreSeq)       \
    X(TypeParam, KvAstTypeParam, KvAstTypeParamSeq)

#define KV_AST_SEQ_ALIAS(suffix, elem, seq) using seq = KvAstTypedSeq<elem>;
KV_AST_SEQ_KINDS(KV_AST_SEQ_ALIAS)
#undef KV_AST_SEQ_ALIAS

/// Sequence of 32-bit integers packed from the first slot; sized like a pointer sequence
/// of the same count, so it always has spare room.
struct KvAstIntSeq {
    Kv_ssize_t count;
    int32_t *elements;
    void *slots[1];
};

/// Length of a sequence field; null counts as empty.
template <class S>
inline Kv_ssize_t kvAstSeqLen(const S *seq) { return seq ? seq->count : 0; }

extern "C" {
#define KV_AST_SEQ_DECL(suffix, elem, seq) \
    KV_EXPORT seq *_KvArenaSeq_New##suffix(Kv_ssize_t n, KvArena *arena) KV_NOEXCEPT;
KV_AST_SEQ_KINDS(KV_AST_SEQ_DECL)
#undef KV_AST_SEQ_DECL
/// Entries are int32_t (comparison operators); null with MemoryError on failure.
KV_EXPORT KvAstIntSeq *_KvArenaSeq_NewInt(Kv_ssize_t n, KvArena *arena) KV_NOEXCEPT;
}
#endif

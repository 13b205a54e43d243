// Kavrel/ast_nodes.cpp: the syntax-tree constructors, one per row of
// internal/ast_nodes.def. Each checks its required fields in order, then takes one record
// from the arena and fills in the kind, the fields and the positions; nothing else is
// examined here (the validator and the grammar own the deeper checks).

#include "Kavrel.h"
#include "internal/ast.h"

namespace {

/// Null with the ValueError set; `message` is the full literal built from the row.
template <class T>
T *missingField(const char *message) {
    KvErr_SetString(KvExc_ValueError, message);
    return nullptr;
}

}  // namespace

// A required pointer is absent when null, a required enumerator when 0: `!field` covers both.
#define KV_AST_CHECK_REQ(rec, owner, name) \
    if (!name) return missingField<rec>("field '" #name "' is required for " #owner);
#define KV_AST_CHECK_OPT(rec, owner, name)
#define KV_AST_CHECK_NUM(rec, owner, name)
#define KV_AST_CHECK_OPTSEQ(rec, owner, name)
#define KV_AST_APPLY_CHECK(M, ...) M(__VA_ARGS__)  // not KV_AST_CALL: that one is already expanding
#define KV_AST_CHECK(c, type, name, req) KV_AST_APPLY_CHECK(KV_AST_CHECK_##req, KV_AST_UNPAREN c, name)
#define KV_AST_STORE_KIND(c, type, name, req) node->v.c.name = name;
#define KV_AST_STORE_RECORD(c, type, name, req) node->name = name;
#define KV_AST_POSSTORE_POS     \
    node->lineno = lineno;      \
    node->col_offset = col_offset; \
    node->end_lineno = end_lineno; \
    node->end_col_offset = end_col_offset;
#define KV_AST_POSSTORE_NOPOS

#define KV_AST_KIND_DEF(category, Kind, ctor, ...)                                        \
    KV_AST_REC_##category *ctor(KV_AST_EACH(KV_AST_PARAM, Kind, __VA_ARGS__)              \
                                    KV_AST_CAT(KV_AST_POSPARAMS_, KV_AST_POS_##category)  \
                                        KvArena *arena) noexcept {                        \
        KV_AST_EACH(KV_AST_CHECK, (KV_AST_REC_##category, Kind), __VA_ARGS__)             \
        auto *node = static_cast<KV_AST_REC_##category *>(                                \
            _KvArena_Malloc(arena, sizeof(KV_AST_REC_##category)));                       \
        if (!node) return nullptr;                                                        \
        node->kind = KvAstKind_##Kind;                                                    \
        KV_AST_EACH(KV_AST_STORE_KIND, Kind, __VA_ARGS__)                                 \
        KV_AST_CAT(KV_AST_POSSTORE_, KV_AST_POS_##category)                               \
        return node;                                                                      \
    }

#define KV_AST_RECORD_DEF(name, record, ctor, positions, ...)                              \
    record *ctor(KV_AST_EACH(KV_AST_PARAM, name, __VA_ARGS__)                              \
                     KV_AST_POSPARAMS_##positions KvArena *arena) noexcept {               \
        KV_AST_EACH(KV_AST_CHECK, (record, name), __VA_ARGS__)                             \
        auto *node = static_cast<record *>(_KvArena_Malloc(arena, sizeof(record)));        \
        if (!node) return nullptr;                                                         \
        KV_AST_EACH(KV_AST_STORE_RECORD, name, __VA_ARGS__)                                \
        KV_AST_POSSTORE_##positions                                                        \
        return node;                                                                       \
    }

extern "C" {
#define AST_KIND KV_AST_KIND_DEF
#define AST_RECORD KV_AST_RECORD_DEF
#include "internal/ast_nodes.def"
}

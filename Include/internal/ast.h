// Include/internal/ast.h: syntax-tree records, kind numbers and constructors, all built
// from the rows of internal/ast_nodes.def. Records live in a KvArena and are never freed
// on their own; object fields (identifiers, strings, constants) are kept alive by the
// arena's object list, not by the record.
#pragma once

#include <stdint.h>

#include "object.h"
#include "internal/arena.h"

// Expands one table of node rows again and again, each time under different row macros, so that
// enumerations, record structs and constructor prototypes come from the same rows. The aliases
// turn a row's type token into a C++ type, KV_AST_EACH walks a row's field list, and small
// per-category tables supply the record name and position suffix. The order of steps matters: row
// macros must be in place before an include of the table, and a category's struct macro must
// replace its enum macro before the next include. Whoever holds a sum record reads `kind` first,
// then the union member of that kind.
struct KvAstMod;
struct KvAstArguments;

// ---- field types, by the type token of a field row ----
using KvAst_T_identifier = KvObject *;
using KvAst_T_string = KvObject *;
using KvAst_T_constant = KvObject *;
using KvAst_T_int = int32_t;
using KvAst_T_expr_context = int32_t;
using KvAst_T_boolop = int32_t;
using KvAst_T_operator = int32_t;
using KvAst_T_unaryop = int32_t;
using KvAst_T_cmpop = int32_t;
using KvAst_T_mod = KvAstMod *;
using KvAst_T_stmt = KvAstStmt *;
using KvAst_T_expr = KvAstExpr *;
using KvAst_T_excepthandler = KvAstExceptHandler *;
using KvAst_T_pattern = KvAstPattern *;
using KvAst_T_type_ignore = KvAstTypeIgnore *;
using KvAst_T_type_param = KvAstTypeParam *;
using KvAst_T_comprehension = KvAstComprehension *;
using KvAst_T_arguments = KvAstArguments *;
using KvAst_T_arg = KvAstArg *;
using KvAst_T_keyword = KvAstKeyword *;
using KvAst_T_alias = KvAstAlias *;
using KvAst_T_withitem = KvAstWithItem *;
using KvAst_T_match_case = KvAstMatchCase *;
using KvAst_T_identifier_seq = KvAstIdentifierSeq *;
using KvAst_T_cmpop_seq = KvAstIntSeq *;
using KvAst_T_stmt_seq = KvAstStmtSeq *;
using KvAst_T_expr_seq = KvAstExprSeq *;
using KvAst_T_excepthandler_seq = KvAstExceptHandlerSeq *;
using KvAst_T_pattern_seq = KvAstPatternSeq *;
using KvAst_T_type_ignore_seq = KvAstTypeIgnoreSeq *;
using KvAst_T_type_param_seq = KvAstTypeParamSeq *;
using KvAst_T_comprehension_seq = KvAstComprehensionSeq *;
using KvAst_T_arg_seq = KvAstArgSeq *;
using KvAst_T_keyword_seq = KvAstKeywordSeq *;
using KvAst_T_alias_seq = KvAstAliasSeq *;
using KvAst_T_withitem_seq = KvAstWithItemSeq *;
using KvAst_T_match_case_seq = KvAstMatchCaseSeq *;

// ---- applying a macro to every (type, name, REQ|OPT) field of a row: M(ctx, type, name, req) ----
#define KV_AST_CAT_I(a, b) a##b
// The extra step lets the arguments expand before they are pasted. Pasting directly in KV_AST_EACH
// would form the token KV_AST_EACH_KV_AST_NARGS instead of, say, KV_AST_EACH_2.
#define KV_AST_CAT(a, b) KV_AST_CAT_I(a, b)
#define KV_AST_UNPAREN(...) __VA_ARGS__
// Once KV_AST_UNPAREN has stripped a field's parentheses, its commas must be seen afresh as
// separators. Passing through here rescans them, so M gets four arguments: context, type, name,
// req.
#define KV_AST_CALL(M, ...) M(__VA_ARGS__)
#define KV_AST_NARGS_I(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
// The arguments push the countdown to the right, and N picks whatever lands ninth. With two
// fields, the first eight slots hold a, b, 8, 7, 6, 5, 4, 3 and N is 2; with none, N is 0. Eight
// fields is the limit, as it is for Kind::fields in ast_objects.h: a ninth field would itself be
// taken as N.
#define KV_AST_NARGS(...) KV_AST_NARGS_I(__VA_ARGS__ __VA_OPT__(, ) 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KV_AST_EACH_0(M, c, ...)
#define KV_AST_EACH_1(M, c, a) KV_AST_CALL(M, c, KV_AST_UNPAREN a)
// A macro cannot expand itself again, so the loop is a ladder: each step applies M to the first
// field and hands the rest to the step one lower.
#define KV_AST_EACH_2(M, c, a, ...) KV_AST_CALL(M, c, KV_AST_UNPAREN a) KV_AST_EACH_1(M, c, __VA_ARGS__)
#define KV_AST_EACH_3(M, c, a, ...) KV_AST_CALL(M, c, KV_AST_UNPAREN a) KV_AST_EACH_2(M, c, __VA_ARGS__)
#define KV_AST_EACH_4(M, c, a, ...) KV_AST_CALL(M, c, KV_AST_UNPAREN a) KV_AST_EACH_3(M, c, __VA_ARGS__)
#define KV_AST_EACH_5(M, c, a, ...) KV_AST_CALL(M, c, KV_AST_UNPAREN a) KV_AST_EACH_4(M, c, __VA_ARGS__)
#define KV_AST_EACH_6(M, c, a, ...) KV_AST_CALL(M, c, KV_AST_UNPAREN a) KV_AST_EACH_5(M, c, __VA_ARGS__)
#define KV_AST_EACH_7(M, c, a, ...) KV_AST_CALL(M, c, KV_AST_UNPAREN a) KV_AST_EACH_6(M, c, __VA_ARGS__)
#define KV_AST_EACH_8(M, c, a, ...) KV_AST_CALL(M, c, KV_AST_UNPAREN a) KV_AST_EACH_7(M, c, __VA_ARGS__)
#define KV_AST_EACH(M, c, ...) KV_AST_CAT(KV_AST_EACH_, KV_AST_NARGS(__VA_ARGS__))(M, c, __VA_ARGS__)

// `req` is dropped, so the struct does not show which fields may be absent.
#define KV_AST_MEMBER(c, type, name, req) KvAst_T_##type name;
// The trailing comma is valid even after the last field because the prototypes put the arena
// parameter at the end.
#define KV_AST_PARAM(c, type, name, req) KvAst_T_##type name,

// ---- per-category record names and whether records carry positions ----
#define KV_AST_REC_mod KvAstMod
#define KV_AST_REC_stmt KvAstStmt
#define KV_AST_REC_expr KvAstExpr
#define KV_AST_REC_excepthandler KvAstExceptHandler
#define KV_AST_REC_pattern KvAstPattern
#define KV_AST_REC_type_ignore KvAstTypeIgnore
#define KV_AST_REC_type_param KvAstTypeParam
// These suffixes shape only the constructor prototypes. The sum structs below write out their
// position members by hand, so giving a category positions, or taking them away, means changing
// both places.
#define KV_AST_POS_mod NOPOS
#define KV_AST_POS_stmt POS
#define KV_AST_POS_expr POS
#define KV_AST_POS_excepthandler POS
#define KV_AST_POS_pattern POS
#define KV_AST_POS_type_ignore NOPOS
#define KV_AST_POS_type_param POS
// Category::positionOffset in ast_objects.h records only where lineno is and relies on the other
// three following it directly, so keep the four together.
#define KV_AST_POSMEMBERS_POS int32_t lineno, col_offset, end_lineno, end_col_offset;
#define KV_AST_POSMEMBERS_NOPOS
#define KV_AST_POSPARAMS_POS int32_t lineno, int32_t col_offset, int32_t end_lineno, int32_t end_col_offset,
#define KV_AST_POSPARAMS_NOPOS

// ---- enumerations: a field of enumeration type holds the number (0 = absent) ----
// Each enum takes the rows of one enumeration; numbering restarts at 1 in each.
#define KV_AST_ENUMROW_expr_context(name)
#define KV_AST_ENUMROW_boolop(name)
#define KV_AST_ENUMROW_operator(name)
#define KV_AST_ENUMROW_unaryop(name)
#define KV_AST_ENUMROW_cmpop(name)
// Pasting the row's enumeration name selects one KV_AST_ENUMROW_ macro. All but one of them are
// empty during an include, so only the wanted enumeration's rows produce text.
#define KV_AST_ENUMERATOR(enumeration, name) KV_AST_ENUMROW_##enumeration(name)

#undef KV_AST_ENUMROW_expr_context
#define KV_AST_ENUMROW_expr_context(name) KvAst_##name,
// The enumerators are unscoped and share the KvAst_ prefix, so a name may not occur in two
// enumerations. Numbers follow row order: the first row gets 1, and moving rows renumbers them.
enum KvAstExprContextValue : int32_t {
    KvAst_expr_context_absent_ = 0,
#define AST_ENUMERATOR KV_AST_ENUMERATOR
#include "internal/ast_nodes.def"
};
#undef KV_AST_ENUMROW_expr_context
// Emptied again before the next enum; otherwise these names would be declared a second time there.
#define KV_AST_ENUMROW_expr_context(name)

#undef KV_AST_ENUMROW_boolop
#define KV_AST_ENUMROW_boolop(name) KvAst_##name,
enum KvAstBoolOpValue : int32_t {
    KvAst_boolop_absent_ = 0,
#define AST_ENUMERATOR KV_AST_ENUMERATOR
#include "internal/ast_nodes.def"
};
#undef KV_AST_ENUMROW_boolop
#define KV_AST_ENUMROW_boolop(name)

#undef KV_AST_ENUMROW_operator
#define KV_AST_ENUMROW_operator(name) KvAst_##name,
enum KvAstOperatorValue : int32_t {
    KvAst_operator_absent_ = 0,
#define AST_ENUMERATOR KV_AST_ENUMERATOR
#include "internal/ast_nodes.def"
};
#undef KV_AST_ENUMROW_operator
#define KV_AST_ENUMROW_operator(name)

#undef KV_AST_ENUMROW_unaryop
#define KV_AST_ENUMROW_unaryop(name) KvAst_##name,
enum KvAstUnaryOpValue : int32_t {
    KvAst_unaryop_absent_ = 0,
#define AST_ENUMERATOR KV_AST_ENUMERATOR
#include "internal/ast_nodes.def"
};
#undef KV_AST_ENUMROW_unaryop
#define KV_AST_ENUMROW_unaryop(name)

#undef KV_AST_ENUMROW_cmpop
#define KV_AST_ENUMROW_cmpop(name) KvAst_##name,
// These numbers are also kept in sequences: KvAst_T_cmpop_seq is a KvAstIntSeq, not a sequence of
// pointers.
enum KvAstCmpOpValue : int32_t {
    KvAst_cmpop_absent_ = 0,
#define AST_ENUMERATOR KV_AST_ENUMERATOR
#include "internal/ast_nodes.def"
};
#undef KV_AST_ENUMROW_cmpop
#define KV_AST_ENUMROW_cmpop(name)

// ---- sum categories: kind numbers and records ----
// Each record: `kind` (from 1), one union holding the fields of the record's own kind,
// then the four positions for the categories that have them.
#define KV_AST_KIND_ENUM(Kind, ...) KvAstKind_##Kind,
#define KV_AST_KIND_UNION(Kind, ctor, ...) struct { KV_AST_EACH(KV_AST_MEMBER, Kind __VA_OPT__(, ) __VA_ARGS__) } Kind;

#define AST_KIND_mod KV_AST_KIND_ENUM
enum KvAstModKind : int32_t { KvAstModKind_absent_ = 0,
#include "internal/ast_nodes.def"
};
// Same rows, second reading: the first include made the numbers, this one makes a union member for
// each kind.
#define AST_KIND_mod KV_AST_KIND_UNION
struct KvAstMod {
    int32_t kind;
    union {
#include "internal/ast_nodes.def"
    } v;
};

#define AST_KIND_stmt KV_AST_KIND_ENUM
enum KvAstStmtKind : int32_t { KvAstStmtKind_absent_ = 0,
#include "internal/ast_nodes.def"
};
#define AST_KIND_stmt KV_AST_KIND_UNION
struct KvAstStmt {
    int32_t kind;
    union {
#include "internal/ast_nodes.def"
    } v;
    // Standing after the union, the positions have the same offset whatever the kind, so one
    // offset per category is enough.
    KV_AST_POSMEMBERS_POS
};

#define AST_KIND_expr KV_AST_KIND_ENUM
enum KvAstExprKind : int32_t { KvAstExprKind_absent_ = 0,
#include "internal/ast_nodes.def"
};
#define AST_KIND_expr KV_AST_KIND_UNION
// The record has one size for all kinds, which lets the precompile pass turn a node into a
// `Constant` or `JoinedStr` in place. The kinds' fields share storage, so read any old field still
// needed before writing the new ones.
struct KvAstExpr {
    int32_t kind;
    union {
#include "internal/ast_nodes.def"
    } v;
    KV_AST_POSMEMBERS_POS
};

#define AST_KIND_excepthandler KV_AST_KIND_ENUM
enum KvAstExceptHandlerKind : int32_t { KvAstExceptHandlerKind_absent_ = 0,
#include "internal/ast_nodes.def"
};
#define AST_KIND_excepthandler KV_AST_KIND_UNION
struct KvAstExceptHandler {
    int32_t kind;
    union {
#include "internal/ast_nodes.def"
    } v;
    KV_AST_POSMEMBERS_POS
};

#define AST_KIND_pattern KV_AST_KIND_ENUM
enum KvAstPatternKind : int32_t { KvAstPatternKind_absent_ = 0,
#include "internal/ast_nodes.def"
};
#define AST_KIND_pattern KV_AST_KIND_UNION
struct KvAstPattern {
    int32_t kind;
    union {
#include "internal/ast_nodes.def"
    } v;
    KV_AST_POSMEMBERS_POS
};

#define AST_KIND_type_ignore KV_AST_KIND_ENUM
enum KvAstTypeIgnoreKind : int32_t { KvAstTypeIgnoreKind_absent_ = 0,
#include "internal/ast_nodes.def"
};
#define AST_KIND_type_ignore KV_AST_KIND_UNION
// Has no positions, in step with KV_AST_POS_type_ignore.
struct KvAstTypeIgnore {
    int32_t kind;
    union {
#include "internal/ast_nodes.def"
    } v;
};

#define AST_KIND_type_param KV_AST_KIND_ENUM
enum KvAstTypeParamKind : int32_t { KvAstTypeParamKind_absent_ = 0,
#include "internal/ast_nodes.def"
};
#define AST_KIND_type_param KV_AST_KIND_UNION
struct KvAstTypeParam {
    int32_t kind;
    union {
#include "internal/ast_nodes.def"
    } v;
    KV_AST_POSMEMBERS_POS
};

// ---- single records: fields in order, then positions for arg, keyword and alias ----
#define AST_RECORD(name, record, ctor, positions, ...) \
    struct record {                                    \
        KV_AST_EACH(KV_AST_MEMBER, name, __VA_ARGS__)  \
        KV_AST_POSMEMBERS_##positions                  \
    };
#include "internal/ast_nodes.def"

// ---- constructors: fields in order, the positions when the record has them, the arena.
// Result: the new record, or null with ValueError (absent required field, nothing
// allocated) or MemoryError set.
#define KV_AST_KIND_PROTO(category, Kind, ctor, ...)                              \
    KV_EXPORT KV_AST_REC_##category *ctor(                                        \
        KV_AST_EACH(KV_AST_PARAM, Kind __VA_OPT__(, ) __VA_ARGS__)                \
            KV_AST_CAT(KV_AST_POSPARAMS_, KV_AST_POS_##category) KvArena *arena) KV_NOEXCEPT;
// The row itself carries POS or NOPOS, and the struct and this prototype both paste that token, so
// the two agree without a per-category table.
#define KV_AST_RECORD_PROTO(name, record, ctor, positions, ...)                   \
    KV_EXPORT record *ctor(KV_AST_EACH(KV_AST_PARAM, name, __VA_ARGS__)           \
                               KV_AST_POSPARAMS_##positions KvArena *arena) KV_NOEXCEPT;
extern "C" {
// Unlike AST_KIND_stmt and its siblings, this macro takes the category as its first argument, so
// one include declares the constructors of all sum categories. C linkage rules out overloads, so
// each constructor needs its own name.
#define AST_KIND KV_AST_KIND_PROTO
#define AST_RECORD KV_AST_RECORD_PROTO
#include "internal/ast_nodes.def"
}

// Parser/pipe_builders.cpp: the builders behind the pipe operator and the checkpoint statement.
// The parser resolves a pipe into a call while building the tree, so the compiler only ever sees
// a `Pipe` node for a right-hand side that is not a call.

#include <string.h>

#include "Kavrel.h"
#include "internal/parser.h"
#include "peg_internal.h"

namespace kv::peg {
namespace {

/// A Name whose identifier is exactly "_", the placeholder that receives the piped value.
bool isPlaceholder(const KvAstExpr *e) {
    if (!e || e->kind != KvAstKind_Name || !e->v.Name.id) return false;
    KvObject *id = e->v.Name.id;
    // The length is tested first so that character 0 is read only from an identifier that has one.
    // `__` and `_x` fail here and stay ordinary names.
    return KvUnicode_GetLength(id) == 1 && KvUnicode_READ_CHAR(id, 0) == '_';
}

}  // namespace
}  // namespace kv::peg

extern "C" {

// The piped value goes to the first positional argument that is a bare `_`, else to the first
// keyword value that is one, else in front of the arguments. So `x |> f(a, _)` gives `f(a, x)`, `x
// |> f(k=_)` gives `f(k=x)` and `x |> f(a)` gives `f(x, a)`. The new call takes the span passed
// in, not that of the right-hand side.
KvAstExpr *_KvParser_PipeCall(KvPegParser *p, KvAstExpr *left, KvAstExpr *right, int lineno, int col_offset,
                              int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    if (!left || !right) return nullptr;
    if (right->kind != KvAstKind_Call)
        return _KvAST_Pipe(left, right, lineno, col_offset, end_lineno, end_col_offset, arena);
    const auto &call = right->v.Call;
    if (!call.func) {
        KvErr_SetString(KvExc_ValueError, "field 'func' is required for Call");
        return nullptr;
    }
    Kv_ssize_t nargs = kvAstSeqLen(call.args);
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        // The argument itself is tested, not what lies inside it: the `_` in `f(g(_))` is not
        // found, and the result is `f(x, g(_))`.
        if (!kv::peg::isPlaceholder(call.args->elements[i])) continue;
        KvAstExprSeq *args = _KvArenaSeq_NewExpr(nargs, arena);
        if (!args) return nullptr;
        // A fresh sequence is filled, so the right-hand Call node keeps its own arguments. Index i
        // alone changes; a second `_` further on stays a name.
        for (Kv_ssize_t k = 0; k < nargs; k++) args->elements[k] = k == i ? left : call.args->elements[k];
        return _KvAST_MakeCall(call.func, args, call.keywords, lineno, col_offset, end_lineno, end_col_offset, arena);
    }
    Kv_ssize_t nkw = kvAstSeqLen(call.keywords);
    for (Kv_ssize_t i = 0; i < nkw; i++) {
        KvAstKeyword *kw = call.keywords->elements[i];
        if (!kv::peg::isPlaceholder(kw->value)) continue;
        KvAstKeywordSeq *keywords = _KvArenaSeq_NewKeyword(nkw, arena);
        if (!keywords) return nullptr;
        for (Kv_ssize_t k = 0; k < nkw; k++) keywords->elements[k] = call.keywords->elements[k];
        // The replaced keyword keeps its own name and source span, and its place among the others.
        keywords->elements[i] = _KvAST_MakeKeyword(kw->arg, left, kw->lineno, kw->col_offset, kw->end_lineno,
                                                   kw->end_col_offset, arena);
        if (!keywords->elements[i]) return nullptr;
        return _KvAST_MakeCall(call.func, call.args, keywords, lineno, col_offset, end_lineno, end_col_offset, arena);
    }
    // With no placeholder the value becomes argument 0 and the rest move up by one; `x |> f()`
    // gives `f(x)`.
    KvAstExprSeq *args = _KvArenaSeq_NewExpr(nargs + 1, arena);
    if (!args) return nullptr;
    args->elements[0] = left;
    for (Kv_ssize_t k = 0; k < nargs; k++) args->elements[k + 1] = call.args->elements[k];
    return _KvAST_MakeCall(call.func, args, call.keywords, lineno, col_offset, end_lineno, end_col_offset, arena);
}

// Lowers the statement to an expression statement that calls the name `checkpoint`, with value as
// its single positional argument and the clauses as keywords. Each node made here carries the span
// of the whole statement.
KvAstStmt *_KvParser_CheckpointStatement(KvPegParser *p, KvAstExpr *value, KvAstExpr *alias, KvAstExpr *ledger,
                                         int lineno, int col_offset, int end_lineno, int end_col_offset,
                                         KvArena *arena) KV_NOEXCEPT {
    int l = lineno, c = col_offset, el = end_lineno, ec = end_col_offset;
    KvObject *name = _KvParser_MakeIdentifier(p, "checkpoint");
    if (!name) return nullptr;
    KvAstExpr *func = _KvAST_MakeName(name, KvAst_Load, l, c, el, ec, arena);
    if (!func) return nullptr;
    KvAstExprSeq *args = _KvArenaSeq_NewExpr(1, arena);
    if (!args) return nullptr;
    args->elements[0] = value;
    KvAstKeywordSeq *keywords = nullptr;
    // The count must match the clauses that the loop below stores. With neither clause, keywords
    // stays null and the call has none.
    int nkw = (alias ? 1 : 0) + (ledger ? 1 : 0);
    if (nkw) {
        keywords = _KvArenaSeq_NewKeyword(nkw, arena);
        if (!keywords) return nullptr;
        int k = 0;
        const struct { const char *word; KvAstExpr *value; } clauses[] = {{"alias", alias}, {"ledger", ledger}};
        for (const auto &clause : clauses) {
            // k moves only for a clause that is present, so a lone ledger lands in slot 0; with
            // both, alias comes first.
            if (!clause.value) continue;
            KvObject *id = _KvParser_MakeIdentifier(p, clause.word);
            if (!id) return nullptr;
            keywords->elements[k] = _KvAST_MakeKeyword(id, clause.value, l, c, el, ec, arena);
            if (!keywords->elements[k++]) return nullptr;
        }
    }
    KvAstExpr *call = _KvAST_MakeCall(func, args, keywords, l, c, el, ec, arena);
    if (!call) return nullptr;
    return _KvAST_MakeExpr(call, l, c, el, ec, arena);
}

}  // extern "C"

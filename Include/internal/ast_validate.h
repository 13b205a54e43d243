// Include/internal/ast_validate.h: the check of syntax trees built from node objects. The
// compiler assumes what the grammar guarantees (contexts, non-empty bodies, sane positions,
// constant types); a program-built tree can break any of it, so such trees pass through
// here before any other use. Parsed trees are not checked.
//
// Every check only reads the tree and returns 1 when valid, 0 with the exception set at the
// first node that breaks an invariant.
#pragma once

#include "object.h"
#include "internal/arena.h"
#include "internal/ast.h"

extern "C" {

/// The whole tree under a module root. May run Kavrel code (iteration of frozenset constants).
KV_EXPORT int _KvAST_CheckModule(KvAstMod *mod) KV_NOEXCEPT;

KV_EXPORT int _KvAST_CheckStmts(KvAstStmtSeq *stmts) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckStmt(KvAstStmt *s) KV_NOEXCEPT;
/// ctx: the context the expression must have (KvAst_Load, KvAst_Store, KvAst_Del).
KV_EXPORT int _KvAST_CheckExpr(KvAstExpr *e, int ctx) KV_NOEXCEPT;
/// star_ok: 1 where a MatchStar may stand (directly inside a MatchSequence).
KV_EXPORT int _KvAST_CheckPattern(KvAstPattern *p, int star_ok) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckMatchValue(KvAstExpr *e) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckComprehensions(KvAstComprehensionSeq *gens) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckArguments(KvAstArguments *args) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckArgs(KvAstArgSeq *args) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckTypeParams(KvAstTypeParamSeq *params) KV_NOEXCEPT;
/// owner: "Import" or "ImportFrom", for the empty-list message.
KV_EXPORT int _KvAST_CheckAliases(KvAstAliasSeq *aliases, const char *owner) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckAssignTargets(KvAstExprSeq *targets, int ctx) KV_NOEXCEPT;
/// May run Kavrel code (iteration of a frozenset).
KV_EXPORT int _KvAST_CheckConstant(KvObject *value) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckName(KvObject *identifier) KV_NOEXCEPT;
KV_EXPORT int _KvAST_CheckCapture(KvObject *identifier) KV_NOEXCEPT;

}  // extern "C"

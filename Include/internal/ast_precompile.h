// Include/internal/ast_precompile.h: the pass every syntax tree goes through between parsing
// and code generation: `__debug__` to a constant, printf-style `%` with a tuple to an f-string
// tree, constant folding inside match patterns, docstring handling, and the warnings for
// return/break/continue leaving a `finally` block.
//
// The pass changes the arena records in place; new nodes, sequences and objects go into the
// tree's arena. Every visit returns 1 on success and 0 with an exception set.
#pragma once

#include <stdint.h>

#include "object.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/codegen_growarray.h"

/// One level of the context stack; exactly one flag is set in each pushed entry.
struct KvFinallyContext {
    uint8_t inside_finally;
    uint8_t inside_function;
    uint8_t inside_loop;
};
static_assert(sizeof(KvFinallyContext) == 3, "the context stack stores 3-byte items");

/// State of one run of the pass.
struct KvPreCompileState {
    KvObject *filename;            // borrowed; given to the warnings
    KvObject *module;              // borrowed or null; given to the warnings
    int optimize;                  // never negative; 2 and above drop docstrings
    int features;                  // future-feature flags; only "annotations" is consulted
    int check_only;                // non-zero: no __debug__, percent-format or pattern rewrite
    int warn_finally;              // non-zero: warn about control flow leaving `finally`
    KvGrowArray finally_contexts;  // items of KvFinallyContext; index 0 unused
    int finally_depth;             // entries 1..finally_depth are live, innermost last
};

extern "C" {

/// Runs the pass over `mod` (Module, Interactive or Expression; other roots are left alone).
/// 1, or 0 with the exception set (rewrites made before the failure stay). May run Kavrel
/// code (warnings, number operations of pattern constants).
KV_EXPORT int _KvAST_PreCompilePass(KvAstMod *mod, KvArena *arena, KvObject *filename, int optimize,
                                    int features, int check_only, int warn_finally,
                                    KvObject *module) KV_NOEXCEPT;

// The visits, one per node category; (node, arena, state) -> 1 or 0.
KV_EXPORT int _KvAST_PreCompileStmt(KvAstStmt *s, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
KV_EXPORT int _KvAST_PreCompileExpr(KvAstExpr *e, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
KV_EXPORT int _KvAST_PreCompilePattern(KvAstPattern *p, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
/// A module, function or class body, with the docstring steps.
KV_EXPORT int _KvAST_PreCompileBody(KvAstStmtSeq *body, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
KV_EXPORT int _KvAST_PreCompileArguments(KvAstArguments *a, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
KV_EXPORT int _KvAST_PreCompileComprehension(KvAstComprehension *c, KvArena *arena,
                                             KvPreCompileState *state) KV_NOEXCEPT;
KV_EXPORT int _KvAST_PreCompileHandler(KvAstExceptHandler *h, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
KV_EXPORT int _KvAST_PreCompileWithItem(KvAstWithItem *w, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
KV_EXPORT int _KvAST_PreCompileTypeParam(KvAstTypeParam *t, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;

/// Turns a `BinOp` of a str constant `%` a tuple display into a `JoinedStr` in place when every
/// conversion is a plain %s/%r/%a (with optional flags, width below 100 and precision); leaves
/// it alone otherwise. 1, or 0 with the exception set.
KV_EXPORT int _KvAST_PercentFormatToJoinedStr(KvAstExpr *binop, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
/// Folds a unary +/- of a constant, or a chain of constant + and -, into one `Constant` in
/// place; a computation that raises leaves the node as it was. 1, or 0 with the exception set.
KV_EXPORT int _KvAST_FoldPatternConstant(KvAstExpr *e, KvArena *arena, KvPreCompileState *state) KV_NOEXCEPT;
/// Steals `value` (may be null: the computation raised) and turns `node` into a `Constant`
/// holding it. Null value: 1 with the error cleared, or 0 for KeyboardInterrupt. 0 when the
/// arena cannot take the value.
KV_EXPORT int _KvAST_ReplaceWithConstant(KvAstExpr *node, KvObject *value, KvArena *arena) KV_NOEXCEPT;
/// Pushes a context with one flag set. 1, or 0 with MemoryError.
KV_EXPORT int _KvAST_PushFinallyContext(KvPreCompileState *state, int inside_finally, int inside_function,
                                        int inside_loop) KV_NOEXCEPT;
/// SyntaxWarning "'<what>' in a 'finally' block" at the statement. 1, or 0 when the warning
/// became an error. May run Kavrel code.
KV_EXPORT int _KvAST_WarnControlFlowInFinally(KvPreCompileState *state, KvAstStmt *s, const char *what) KV_NOEXCEPT;

}  // extern "C"

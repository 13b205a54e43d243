// Include/internal/codegen.h: the code generator, which walks a module's syntax tree and
// appends instructions to the instruction sequence of the current compilation unit.
// Every operation takes the compiler state and returns 0, or -1 with the exception set
// (the first failure ends the whole compilation; nothing is rolled back). Operations that
// evaluate nothing at compile time never run Kavrel code; warnings may run the warnings
// filters.
#pragma once

#include <stdint.h>

#include "object.h"
#include "internal/ast.h"
#include "internal/compiler.h"

extern "C" {

// ---- framework ----

/// LOAD_CONST of a borrowed constant (merged through the compiler's constant cache).
KV_EXPORT int _KvEmit_LoadConst(KvCompiler *c, KvSourceLocation loc, KvObject *obj) KV_NOEXCEPT;
/// The same for a new reference, consumed in every case; null (an error already set)
/// returns -1 without emitting.
KV_EXPORT int _KvEmit_LoadConstSteal(KvCompiler *c, KvSourceLocation loc, KvObject *obj) KV_NOEXCEPT;
/// `opcode` with (index of the mangled name in `table`) << shift | low.
KV_EXPORT int _KvEmit_NameIndexed(KvCompiler *c, KvSourceLocation loc, int opcode, KvObject *table,
                                  KvObject *name, int shift, int low) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_LoadClassDictCell(KvCompiler *c, KvSourceLocation loc) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_CallExitWithNones(KvCompiler *c, KvSourceLocation loc) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_PopExceptReraise(KvCompiler *c, KvSourceLocation loc) KV_NOEXCEPT;
/// The delegation loop behind await / yield from; three values must be on the stack.
KV_EXPORT int _KvEmit_AwaitLoop(KvCompiler *c, KvSourceLocation loc, int after_await) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_Yield(KvCompiler *c, KvSourceLocation loc) KV_NOEXCEPT;
/// One comparison of a chain; `op` is the tree's comparison operator (Eq 1 ... NotIn 10).
KV_EXPORT int _KvEmit_CompareOp(KvCompiler *c, KvSourceLocation loc, int op) KV_NOEXCEPT;
/// SyntaxWarning for `is` / `is not` against a literal; 0, or -1 when the warning raised.
KV_EXPORT int _KvGen_CheckIdentityCompare(KvCompiler *c, KvAstExpr *compare) KV_NOEXCEPT;

/// Block stack of the current unit. Push fails with SyntaxError "too many statically nested
/// blocks" at `loc` when 21 blocks are open.
KV_EXPORT int _KvGen_PushBlock(KvCompiler *c, int kind, int body_label, KvSourceLocation loc,
                               int exit_label, const void *payload) KV_NOEXCEPT;
KV_EXPORT void _KvGen_PopBlock(KvCompiler *c) KV_NOEXCEPT;
/// Exit code of one block; `loc` may become absent for the code that follows.
KV_EXPORT int _KvGen_UnwindBlock(KvCompiler *c, KvSourceLocation *loc, KvNestedBlock *block,
                                 int keep_value) KV_NOEXCEPT;
/// Exit code of every open block from the top down, stopping at the innermost loop when
/// `loop` is given (*loop is then that block, or null when there is none). The stack is
/// unchanged afterwards.
KV_EXPORT int _KvGen_UnwindBlockStack(KvCompiler *c, KvSourceLocation *loc, int keep_value,
                                      KvNestedBlock **loop) KV_NOEXCEPT;

/// Enters a new unit and emits its prologue; on failure the unit is already left.
KV_EXPORT int _KvGen_EnterScope(KvCompiler *c, KvObject *name, int scope_kind, void *key,
                                int firstlineno, KvObject *private_name,
                                KvCodeUnitMetadata *metadata) KV_NOEXCEPT;
KV_EXPORT int _KvGen_EnterModuleScope(KvCompiler *c, KvAstMod *mod) KV_NOEXCEPT;

// ---- statements and bodies ----
KV_EXPORT int _KvGen_Statement(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_ModuleBody(KvCompiler *c, KvSourceLocation loc, KvAstStmtSeq *stmts,
                                int is_interactive) KV_NOEXCEPT;
KV_EXPORT int _KvGen_Body(KvCompiler *c, KvSourceLocation loc, KvAstStmtSeq *stmts,
                          int is_interactive) KV_NOEXCEPT;
KV_EXPORT int _KvGen_Import(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_ImportFrom(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_ImportAs(KvCompiler *c, KvSourceLocation loc, KvObject *name,
                              KvObject *asname) KV_NOEXCEPT;

// ---- conditionals, loops and jumps ----
/// Jumps to `label` when the truth of `e` equals `cond`, else falls through.
KV_EXPORT int _KvGen_JumpIf(KvCompiler *c, KvSourceLocation loc, KvAstExpr *e, int label,
                            int cond) KV_NOEXCEPT;
KV_EXPORT int _KvGen_If(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_While(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_For(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_AsyncFor(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_Return(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_Assert(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;

// ---- functions, lambdas and closures ----
KV_EXPORT int _KvGen_FunctionDef(KvCompiler *c, KvAstStmt *s, int is_async) KV_NOEXCEPT;
/// Flags 1 (defaults tuple pushed) | 2 (keyword-only defaults dict pushed), or -1.
KV_EXPORT int _KvGen_Defaults(KvCompiler *c, KvSourceLocation loc, KvAstArguments *args) KV_NOEXCEPT;
KV_EXPORT int _KvGen_Lambda(KvCompiler *c, KvAstExpr *e) KV_NOEXCEPT;
/// Function creation from a finished code object with the attribute values `flags` names
/// already pushed.
KV_EXPORT int _KvGen_MakeClosure(KvCompiler *c, KvSourceLocation loc, KvObject *code,
                                 int flags) KV_NOEXCEPT;
KV_EXPORT int _KvGen_ApplyDecorators(KvCompiler *c, KvAstExprSeq *decorators) KV_NOEXCEPT;
KV_EXPORT int _KvGen_WrapStopIteration(KvCompiler *c) KV_NOEXCEPT;
/// Annotations of a function definition: pushes its annotate function and returns 16, or
/// returns 0 when there is nothing to annotate; -1 on error.
KV_EXPORT int _KvGen_FunctionAnnotations(KvCompiler *c, KvSourceLocation loc, KvAstStmt *s) KV_NOEXCEPT;
/// Builds the tuple of a type-parameter list inside its scope.
KV_EXPORT int _KvGen_TypeParams(KvCompiler *c, KvAstTypeParamSeq *params) KV_NOEXCEPT;

// ---- exception handling and context managers ----
KV_EXPORT int _KvGen_TryExcept(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_TryFinally(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_TryStarExcept(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_TryStarFinally(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_With(KvCompiler *c, KvAstStmt *s, int item) KV_NOEXCEPT;
KV_EXPORT int _KvGen_AsyncWith(KvCompiler *c, KvAstStmt *s, int item) KV_NOEXCEPT;

// ---- expressions, calls, targets ----
KV_EXPORT int _KvEmit_Expression(KvCompiler *c, KvAstExpr *e, int result_discarded) KV_NOEXCEPT;
/// One name load, store or delete (context KvAst_Load / KvAst_Store / KvAst_Del).
KV_EXPORT int _KvEmit_NameAccess(KvCompiler *c, KvSourceLocation loc, KvObject *name,
                                 int context) KV_NOEXCEPT;
/// Closes a unit: LOAD_CONST None (when add_none) and RETURN_VALUE, without location.
KV_EXPORT int _KvEmit_ReturnNoneAtEnd(KvCompiler *c, int add_none) KV_NOEXCEPT;
/// Name of the static type of a node, for warning texts; null when it has none.
KV_EXPORT const char *_KvEmit_StaticTypeName(KvAstExpr *e) KV_NOEXCEPT;
/// Builds a list, set or tuple (as_tuple: a list turned into a tuple) from elements that
/// may be starred; extra_name is loaded as one more element; already_pushed items below.
KV_EXPORT int _KvEmit_ElementsWithStars(KvCompiler *c, KvSourceLocation loc, KvAstExprSeq *elts,
                                        KvObject *extra_name, int already_pushed, int build_op,
                                        int add_op, int extend_op, int as_tuple) KV_NOEXCEPT;
/// 1 for a slice without step with a non-constant bound (pushed as two bounds), else 0.
KV_EXPORT int _KvEmit_IsTwoPartSlice(KvAstExpr *slice) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_SliceBounds(KvCompiler *c, KvAstExpr *slice) KV_NOEXCEPT;
/// 1 when an attribute load on super() can use LOAD_SUPER_ATTR, 0 when not, -1 on error.
KV_EXPORT int _KvEmit_IsPlainSuper(KvCompiler *c, KvAstExpr *attribute) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_SuperOperands(KvCompiler *c, KvAstExpr *super_call) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_Call(KvCompiler *c, KvAstExpr *call) KV_NOEXCEPT;
/// SyntaxError "keyword argument repeated: %U" at the second of two equal keyword names.
KV_EXPORT int _KvEmit_CheckDuplicateKeywords(KvCompiler *c, KvAstKeywordSeq *keywords) KV_NOEXCEPT;
/// Pushes the arguments and the call instruction; callable and its second slot are pushed.
KV_EXPORT int _KvEmit_CallArguments(KvCompiler *c, KvSourceLocation loc, int already_pushed,
                                    KvAstExprSeq *args, KvObject *extra_name,
                                    KvAstKeywordSeq *keywords) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_UnpackTarget(KvCompiler *c, KvSourceLocation loc, KvAstExprSeq *elts) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_AugmentedAssign(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_AnnotatedAssign(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
/// LOAD_CONST of an annotation's source text (the "annotations" future feature).
KV_EXPORT int _KvGen_AnnotationAsText(KvCompiler *c, KvAstExpr *annotation) KV_NOEXCEPT;

// ---- comprehensions ----
KV_EXPORT int _KvEmit_Comprehension(KvCompiler *c, KvAstExpr *e, int result_discarded) KV_NOEXCEPT;

// ---- classes, type parameters, type aliases, annotations, patterns ----
KV_EXPORT int _KvGen_ClassDef(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_TypeAlias(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;
KV_EXPORT int _KvGen_DeferredAnnotations(KvCompiler *c, KvSourceLocation loc) KV_NOEXCEPT;
/// Enters an annotate scope (one positional-only format parameter) keyed by key and emits
/// the format guard; on failure the scope is already left.
KV_EXPORT int _KvGen_EnterAnnotateScope(KvCompiler *c, KvSourceLocation loc, const void *key,
                                        KvObject *name) KV_NOEXCEPT;
KV_EXPORT int _KvGen_AnnotateFormatCheck(KvCompiler *c, KvSourceLocation loc) KV_NOEXCEPT;
/// RETURN_VALUE, assembly (add_none: the implicit None), scope exit, the parameter renamed
/// to `format`, and the function made with the attribute values `flags` names.
KV_EXPORT int _KvGen_LeaveAnnotateScope(KvCompiler *c, KvSourceLocation loc, int add_none,
                                        int flags) KV_NOEXCEPT;
/// Replaces the first local name of a finished code object by `format`.
KV_EXPORT int _KvGen_RenameFormatParameter(KvObject *code) KV_NOEXCEPT;
KV_EXPORT int _KvEmit_MatchStatement(KvCompiler *c, KvAstStmt *s) KV_NOEXCEPT;

}  // extern "C"

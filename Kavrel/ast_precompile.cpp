// Kavrel/ast_precompile.cpp: the walk every tree takes between parsing and code generation.
// It rewrites a few node shapes in place (arena records, so a node keeps its identity when it
// changes kind) and warns about return/break/continue that would swallow an exception by
// leaving a `finally` block. Folding of ordinary operators is left to the optimiser; only
// match patterns fold here, because the pattern compiler needs plain constants.

#include "internal/ast_precompile.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/parser.h"
#include "internal/state.h"

namespace kv {
namespace {

// Bit tested in the features word. While it is set, argument annotations, return annotations and
// the annotations of annotated assignments are skipped by the walk, so no rewrite reaches inside
// them.
constexpr int kFutureAnnotations = 0x1000000;
// Starting size of the context array, not a nesting limit: each push reserves room before it
// writes.
constexpr int32_t kFinallyInitialCount = 20;

using State = KvPreCompileState;

/// The machine-stack guard of every statement, expression and pattern visit.
bool stackOk() noexcept {
    // A nonzero guard result means failure. Callers return 0 at once, which unwinds the whole
    // walk, because recursion depth follows the nesting of the source and would otherwise run off
    // the machine stack.
    return stackGuard(_KvThreadState_GET(), " during compilation") == 0;
}

bool annotationsDeferred(const State *st) noexcept { return (st->features & kFutureAnnotations) != 0; }

// Like the other visitors here, returns 1 to go on and 0 to abandon the walk with an error set.
// Null elements are skipped rather than refused. Nodes are rewritten in place, so the sequence's
// pointers never need storing back.
int visitExprs(KvAstExprSeq *seq, KvArena *arena, State *st) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstExpr *e = seq->elements[i];
        if (e && !_KvAST_PreCompileExpr(e, arena, st)) return 0;
    }
    return 1;
}

int visitStmts(KvAstStmtSeq *seq, KvArena *arena, State *st) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstStmt *s = seq->elements[i];
        if (s && !_KvAST_PreCompileStmt(s, arena, st)) return 0;
    }
    return 1;
}

int visitPatterns(KvAstPatternSeq *seq, KvArena *arena, State *st) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstPattern *p = seq->elements[i];
        if (p && !_KvAST_PreCompilePattern(p, arena, st)) return 0;
    }
    return 1;
}

int visitTypeParams(KvAstTypeParamSeq *seq, KvArena *arena, State *st) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstTypeParam *t = seq->elements[i];
        if (t && !_KvAST_PreCompileTypeParam(t, arena, st)) return 0;
    }
    return 1;
}

// Takes the comprehension clauses in source order. The callers visit the element expression before
// calling this, although at run time the clauses are evaluated first; the rewrites do not depend
// on that order.
int visitGenerators(KvAstComprehensionSeq *seq, KvArena *arena, State *st) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstComprehension *c = seq->elements[i];
        if (c && !_KvAST_PreCompileComprehension(c, arena, st)) return 0;
    }
    return 1;
}

// Looks at the value alone. Shared by call keywords and class keywords, and a keyword without a
// value is passed over.
int visitKeywordValues(KvAstKeywordSeq *seq, KvArena *arena, State *st) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstKeyword *k = seq->elements[i];
        if (k && k->value && !_KvAST_PreCompileExpr(k->value, arena, st)) return 0;
    }
    return 1;
}

// For child slots that may be null. The expression visitor reads the kind without a null check, so
// optional children have to come through here or be tested by the caller.
int visitOptional(KvAstExpr *e, KvArena *arena, State *st) noexcept {
    return e ? _KvAST_PreCompileExpr(e, arena, st) : 1;
}

// An absent argument, an absent annotation and deferred annotations all count as success, so
// callers can pass the vararg and kwarg slots without testing them first.
int visitAnnotation(KvAstArg *a, KvArena *arena, State *st) noexcept {
    if (!a || !a->annotation || annotationsDeferred(st)) return 1;
    return _KvAST_PreCompileExpr(a->annotation, arena, st);
}

int visitAnnotations(KvAstArgSeq *seq, KvArena *arena, State *st) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i)
        if (!visitAnnotation(seq->elements[i], arena, st)) return 0;
    return 1;
}

// Must pair with a successful push. The callers pop before they look at the result of the visit,
// so the depth is balanced on the failure path too.
void popContext(State *st) noexcept { st->finally_depth--; }

// Contexts are numbered from 1: depth 0 means none and slot 0 is never written, so the index is
// the depth itself and not depth minus one. Do not call this at depth 0. Fetch the pointer again
// after a push, since the array may have been replaced by a larger one.
const KvFinallyContext *innermostContext(const State *st) noexcept {
    return static_cast<const KvFinallyContext *>(st->finally_contexts.items) + st->finally_depth;
}

/// Return warns when the innermost context is a `finally` outside any function body nested in
/// it; break/continue when it is a `finally` without a loop nested in it.
int checkFinally(State *st, KvAstStmt *s, const char *what, bool isReturn) noexcept {
    // The depth test protects the lookup below, which has no valid slot to read when nothing has
    // been pushed.
    if (!st->warn_finally || st->finally_depth <= 0) return 1;
    const KvFinallyContext *ctx = innermostContext(st);
    // Only the top context is consulted. A break in a for loop that sits inside a finally block
    // sees the loop's context, whose inside_finally is 0, and stays silent.
    if (!ctx->inside_finally) return 1;
    if (isReturn ? ctx->inside_function : ctx->inside_loop) return 1;
    return _KvAST_WarnControlFlowInFinally(st, s, what);
}

// Decides what counts as a docstring: an expression statement holding a constant of exactly the
// str type. Bytes, numbers and joined strings do not match, and a null statement gives false.
bool isStrConstantExpr(const KvAstStmt *s) noexcept {
    return s && s->kind == KvAstKind_Expr && s->v.Expr.value->kind == KvAstKind_Constant &&
           KvUnicode_CheckExact(s->v.Expr.value->v.Constant.value);
}

/// A str handed to the arena; null with the error set (the reference is released).
KvObject *arenaOwned(KvObject *o, KvArena *arena) noexcept {
    // Passing null through lets a creating call be nested directly in the argument, with one check
    // for both kinds of failure. After success the arena holds the reference and the caller must
    // not release it.
    if (!o) return nullptr;
    if (_KvArena_AddKvObject(arena, o) < 0) {
        Kv_DECREF(o);
        return nullptr;
    }
    return o;
}

// For text pieces made by the percent rewrite, which have no source position of their own; -1
// fills all four position fields. The value must already belong to the arena.
KvAstExpr *unplacedConstant(KvObject *value, KvArena *arena) noexcept {
    return _KvAST_MakeConstant(value, nullptr, -1, -1, -1, -1, arena);
}

// ---- percent formatting ----

enum class Conv { ok, unsupported, failed };

/// Scans the literal text at *pos up to the next lone "%" (or the end) and appends it as a
/// Constant when not empty, "%%" collapsed. false with the error set when the str fails.
bool percentLiteralPart(KvObject *fmt, Kv_ssize_t len, Kv_ssize_t *pos, KvAstExprSeq *values,
                        KvArena *arena) noexcept {
    // For "a%%b%s" starting at 0, the scan steps over "a", the pair and "b", then stops at index
    // 4, the "%" before "s". The text is "a%b" and *pos becomes 4.
    Kv_ssize_t start = *pos, i = start;
    bool pairs = false;
    while (i < len) {
        if (KvUnicode_READ_CHAR(fmt, i) == '%') {
            // A "%" that is the last character has no partner, so it counts as lone. The scan
            // stops on it, and percentConversion then finds no conversion character and reports it
            // as unsupported.
            if (i + 1 < len && KvUnicode_READ_CHAR(fmt, i + 1) == '%') {
                pairs = true;
                i += 2;
                continue;
            }
            break;
        }
        ++i;
    }
    *pos = i;
    // Adjacent conversions such as "%s%s" have no text between them, so no empty constant is
    // appended.
    if (i == start) return true;
    KvObject *text;
    if (!pairs) {
        text = KvUnicode_Substring(fmt, start, i);
    } else {
        // The length hint is an upper bound, as each pair shrinks to one character.
        KvUnicodeWriter *w = KvUnicodeWriter_Create(i - start);
        if (!w) return false;
        for (Kv_ssize_t j = start; j < i; ++j) {
            Kv_UCS4 ch = KvUnicode_READ_CHAR(fmt, j);
            if (ch == '%') ++j;  // the pair's second "%" is the one written
            if (KvUnicodeWriter_WriteChar(w, ch) < 0) {
                // The writer is finished or discarded on each path. Leaving this out would leak
                // its buffer when a write fails.
                KvUnicodeWriter_Discard(w);
                return false;
            }
        }
        text = KvUnicodeWriter_Finish(w);
    }
    // A null from either the substring or the writer passes through here and is caught by the
    // single test that follows.
    text = arenaOwned(text, arena);
    if (!text) return false;
    KvAstExpr *c = unplacedConstant(text, arena);
    if (!c) return false;
    // count serves as the append index, and nothing here checks the capacity. The caller must have
    // allocated enough slots and set count to 0.
    values->elements[values->count++] = c;
    return true;
}

bool isDigit(Kv_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

/// Reads one or two decimal digits at *pos; a third makes the conversion unsupported.
bool readSmallNumber(KvObject *fmt, Kv_ssize_t len, Kv_ssize_t *pos, int *out) noexcept {
    int value = 0, digits = 0;
    while (*pos < len && isDigit(KvUnicode_READ_CHAR(fmt, *pos))) {
        // The two-digit limit keeps values at 99 or below, which is what bounds the spec buffer in
        // percentConversion. "42s" yields 42 and stops on "s"; "123s" fails on its third digit.
        // *pos may already have moved on failure, so callers pass a local index.
        if (++digits > 2) return false;
        value = value * 10 + static_cast<int>(KvUnicode_READ_CHAR(fmt, *pos) - '0');
        ++*pos;
    }
    *out = value;
    return true;
}

/// One conversion starting after its "%": a FormattedValue of `arg` appended to `values`.
Conv percentConversion(KvObject *fmt, Kv_ssize_t len, Kv_ssize_t *pos, KvAstExpr *arg,
                       KvAstExprSeq *values, KvArena *arena) noexcept {
    // Works on a copy, so *pos moves only once the whole conversion has been recognised.
    Kv_ssize_t i = *pos;
    bool leftAlign = false;
    for (;;) {
        // The format ended within the flags, as in "%-", or straight after the "%".
        if (i >= len) return Conv::unsupported;
        Kv_UCS4 c = KvUnicode_READ_CHAR(fmt, i);
        // Only "-" matters later. The other flags have no effect on the string conversions
        // accepted below, so they are consumed and dropped. In "%05s" the 0 is taken here as a
        // flag and the width read next is 5.
        if (c == '-') leftAlign = true;
        else if (c != '+' && c != ' ' && c != '#' && c != '0') break;
        ++i;
    }
    // -1 stands for not given. Zero cannot serve, because a precision of 0 is meaningful and cuts
    // the text to nothing.
    int width = -1, precision = -1;
    if (isDigit(KvUnicode_READ_CHAR(fmt, i))) {
        if (!readSmallNumber(fmt, len, &i, &width)) return Conv::unsupported;
        if (i >= len) return Conv::unsupported;
    }
    if (KvUnicode_READ_CHAR(fmt, i) == '.') {
        ++i;
        if (i >= len) return Conv::unsupported;
        // A point without digits means precision 0, so "%.s" produces the spec ".0".
        precision = 0;
        if (isDigit(KvUnicode_READ_CHAR(fmt, i))) {
            if (!readSmallNumber(fmt, len, &i, &precision)) return Conv::unsupported;
            if (i >= len) return Conv::unsupported;
        }
    }
    // The index is in range here, as each step above that moved it returned when it reached the
    // end.
    Kv_UCS4 conv = KvUnicode_READ_CHAR(fmt, i);
    // Numeric conversions such as "%d", a "*" width and mapping keys such as "%(name)s" all end up
    // here and are left to run time. The three accepted letters carry over directly as the
    // conversion of a FormattedValue.
    if (conv != 's' && conv != 'r' && conv != 'a') return Conv::unsupported;
    *pos = i + 1;

    // At most ">99.99": fits easily.
    char spec[16];
    int n = 0;
    // Percent formatting pads on the left by default, while the format protocol aligns str to the
    // left, so ">" is added unless "-" was seen. "%10.3s" becomes ">10.3" and "%-10.3s" becomes
    // "10.3".
    if (width >= 0) n += snprintf(spec + n, sizeof spec - n, leftAlign ? "%d" : ">%d", width);
    if (precision >= 0) n += snprintf(spec + n, sizeof spec - n, ".%d", precision);
    // Stays null when neither width nor precision was given, so a plain "%s" carries no format
    // spec.
    KvAstExpr *formatSpec = nullptr;
    if (n > 0) {
        KvObject *text = arenaOwned(KvUnicode_FromStringAndSize(spec, n), arena);
        if (!text) return Conv::failed;
        formatSpec = unplacedConstant(text, arena);
        if (!formatSpec) return Conv::failed;
    }
    // The argument node is reused, not copied, and lends its position. If the rewrite is given up
    // later, this wrapper is simply left unreferenced in the arena and the original tuple still
    // holds the argument.
    KvAstExpr *fv = _KvAST_MakeFormattedValue(arg, static_cast<int32_t>(conv), formatSpec, arg->lineno,
                                              arg->col_offset, arg->end_lineno, arg->end_col_offset, arena);
    if (!fv) return Conv::failed;
    values->elements[values->count++] = fv;
    return Conv::ok;
}

// ---- traversal of the kinds ----

int visitFunction(KvAstTypeParamSeq *typeParams, KvAstArguments *args, KvAstStmtSeq *body,
                  KvAstExprSeq *decorators, KvAstExpr *returns, KvArena *arena, State *st) noexcept {
    if (!visitTypeParams(typeParams, arena, st)) return 0;
    if (args && !_KvAST_PreCompileArguments(args, arena, st)) return 0;
    // The function context hides an enclosing finally: a return inside a def nested in a finally
    // block leaves only that function. Parameters, decorators and the return annotation hold
    // expressions, not statements, so they are visited outside the context.
    if (!_KvAST_PushFinallyContext(st, 0, 1, 0)) return 0;
    int ok = _KvAST_PreCompileBody(body, arena, st);
    popContext(st);
    if (!ok || !visitExprs(decorators, arena, st)) return 0;
    // With deferred annotations the return annotation is left as parsed.
    if (returns && !annotationsDeferred(st)) return _KvAST_PreCompileExpr(returns, arena, st);
    return 1;
}

int visitLoopBody(KvAstStmtSeq *body, KvAstStmtSeq *orelse, KvArena *arena, State *st) noexcept {
    if (!_KvAST_PushFinallyContext(st, 0, 0, 1)) return 0;
    int ok = visitStmts(body, arena, st);
    // The context goes before the else clause is visited, because a break there belongs to an
    // outer loop. In a finally block, a break in the else part of a for loop therefore meets the
    // finally context again and is reported.
    popContext(st);
    return ok && visitStmts(orelse, arena, st);
}

int visitTry(KvAstStmtSeq *body, KvAstExceptHandlerSeq *handlers, KvAstStmtSeq *orelse,
             KvAstStmtSeq *finalbody, KvArena *arena, State *st) noexcept {
    // The try body, the handlers and the else part get no context of their own. They inherit the
    // enclosing one, so a return in a try body that itself lies within a finally block still
    // warns.
    if (!visitStmts(body, arena, st)) return 0;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(handlers); ++i) {
        KvAstExceptHandler *h = handlers->elements[i];
        if (h && !_KvAST_PreCompileHandler(h, arena, st)) return 0;
    }
    if (!visitStmts(orelse, arena, st)) return 0;
    // Pushed just for the finally statements, even when there are none; an empty or null sequence
    // succeeds without reading the context.
    if (!_KvAST_PushFinallyContext(st, 1, 0, 0)) return 0;
    int ok = visitStmts(finalbody, arena, st);
    popContext(st);
    return ok;
}

/// The `__debug__` name read as a constant of the optimisation level.
int debugRewrite(KvAstExpr *e, KvArena *arena, State *st) noexcept {
    // Only reads are replaced. A name being stored to or deleted keeps its Name node, since a
    // constant cannot be a target.
    if (st->check_only || e->v.Name.ctx != KvAst_Load) return 1;
    KvObject *id = e->v.Name.id;
    if (!id || !KvUnicode_Check(id) || KvUnicode_CompareWithASCIIString(id, "__debug__") != 0) return 1;
    // Any nonzero optimize gives False. The new reference taken below is handed over to
    // _KvAST_ReplaceWithConstant, which stores it in the arena or releases it.
    KvObject *value = st->optimize ? Kv_False : Kv_True;
    return _KvAST_ReplaceWithConstant(e, Kv_NewRef(value), arena);
}

}  // namespace
}  // namespace kv

using kv::State;

extern "C" {

int _KvAST_PreCompilePass(KvAstMod *mod, KvArena *arena, KvObject *filename, int optimize, int features,
                          int check_only, int warn_finally, KvObject *module) KV_NOEXCEPT {
    // Lives for one pass. The context array inside it is the only memory the pass frees itself;
    // new nodes and constants go to the caller's arena.
    State st{};
    st.filename = filename;
    st.module = module;
    st.optimize = optimize;
    st.features = features;
    st.check_only = check_only;
    st.warn_finally = warn_finally;
    st.finally_contexts.items = nullptr;
    st.finally_contexts.allocated = 0;
    // The array is untyped, so this size has to match the KvFinallyContext casts used when a
    // context is written or read.
    st.finally_contexts.item_size = sizeof(KvFinallyContext);
    st.finally_contexts.initial_count = kv::kFinallyInitialCount;
    st.finally_depth = 0;

    // A null module, or a kind not listed in the switch, is left unchanged and counts as success.
    int ok = 1;
    if (mod) {
        switch (mod->kind) {
            case KvAstKind_Module:
                ok = _KvAST_PreCompileBody(mod->v.Module.body, arena, &st);
                break;
            case KvAstKind_Interactive:
                // Interactive input goes through the plain statement visitor, not the body
                // visitor, so a string typed on its own is neither removed nor wrapped as a
                // docstring would be.
                ok = kv::visitStmts(mod->v.Interactive.body, arena, &st);
                break;
            case KvAstKind_Expression:
                ok = _KvAST_PreCompileExpr(mod->v.Expression.body, arena, &st);
                break;
            default:
                break;
        }
    }
    // Reached after success and failure alike, so the array does not leak when the walk stops
    // early.
    if (st.finally_contexts.items) KvMem_Free(st.finally_contexts.items);
    return ok;
}

// Used for modules, functions and classes, the bodies whose leading string is a docstring. Blocks
// such as those of if, for and with use visitStmts instead.
int _KvAST_PreCompileBody(KvAstStmtSeq *body, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(body);
    // Recorded before anything changes, because after a removal the head is a different statement.
    // A true value that survives to the end means the head is the real docstring and must not be
    // wrapped.
    bool docstring = n > 0 && kv::isStrConstantExpr(body->elements[0]);
    if (docstring && st->optimize >= 2) {
        KvAstStmt *doc = body->elements[0];
        if (n == 1) {
            // Removing the only statement would leave an empty body, so a Pass takes its slot. It
            // starts where the string did and ends four columns later, the length of "pass".
            KvAstStmt *pass = _KvAST_MakePass(doc->lineno, doc->col_offset, doc->lineno, doc->col_offset + 4, arena);
            if (!pass) return 0;
            body->elements[0] = pass;
        } else {
            // The ranges overlap, hence memmove. With n of 3, two pointers move down one slot and
            // count becomes 2.
            memmove(&body->elements[0], &body->elements[1], static_cast<size_t>(n - 1) * sizeof(KvAstStmt *));
            body->count = --n;
        }
        // Makes the check after the visit apply to the new head. With the statements "a", "b" and
        // a call at optimize 2, "a" is dropped and "b" is then wrapped, so it does not become the
        // docstring.
        docstring = false;
    }
    if (!kv::visitStmts(body, arena, st)) return 0;
    // A string statement that now heads the body would be read as its docstring by the
    // compiler; wrapping it in a JoinedStr keeps it an ordinary expression statement.
    if (!docstring && kvAstSeqLen(body) > 0 && kv::isStrConstantExpr(body->elements[0])) {
        KvAstStmt *first = body->elements[0];
        KvAstExprSeq *values = _KvArenaSeq_NewExpr(1, arena);
        if (!values) return 0;
        values->elements[0] = first->v.Expr.value;
        KvAstExpr *joined = _KvAST_MakeJoinedStr(values, first->lineno, first->col_offset, first->end_lineno,
                                                 first->end_col_offset, arena);
        if (!joined) return 0;
        first->v.Expr.value = joined;
    }
    return 1;
}

// Dispatches on the kind and reads only the union member that belongs to it. s must not be null;
// visitStmts filters nulls out. Each chain of && stops at the first child that fails.
int _KvAST_PreCompileStmt(KvAstStmt *s, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    if (!kv::stackOk()) return 0;
    switch (s->kind) {
        case KvAstKind_FunctionDef: {
            auto &f = s->v.FunctionDef;
            return kv::visitFunction(f.type_params, f.args, f.body, f.decorator_list, f.returns, arena, st);
        }
        case KvAstKind_AsyncFunctionDef: {
            auto &f = s->v.AsyncFunctionDef;
            return kv::visitFunction(f.type_params, f.args, f.body, f.decorator_list, f.returns, arena, st);
        }
        case KvAstKind_ClassDef: {
            auto &c = s->v.ClassDef;
            // The class body goes through the body visitor because it may open with a docstring.
            return kv::visitTypeParams(c.type_params, arena, st) && kv::visitExprs(c.bases, arena, st) &&
                   kv::visitKeywordValues(c.keywords, arena, st) && _KvAST_PreCompileBody(c.body, arena, st) &&
                   kv::visitExprs(c.decorator_list, arena, st);
        }
        case KvAstKind_Return:
            // The warning comes before the value is visited. If it is raised as an error, the walk
            // stops here and the value is left alone.
            return kv::checkFinally(st, s, "return", true) && kv::visitOptional(s->v.Return.value, arena, st);
        case KvAstKind_Delete:
            return kv::visitExprs(s->v.Delete.targets, arena, st);
        case KvAstKind_Assign:
            return kv::visitExprs(s->v.Assign.targets, arena, st) && kv::visitOptional(s->v.Assign.value, arena, st);
        case KvAstKind_TypeAlias:
            return kv::visitOptional(s->v.TypeAlias.name, arena, st) &&
                   kv::visitTypeParams(s->v.TypeAlias.type_params, arena, st) &&
                   kv::visitOptional(s->v.TypeAlias.value, arena, st);
        case KvAstKind_AugAssign:
            return kv::visitOptional(s->v.AugAssign.target, arena, st) &&
                   kv::visitOptional(s->v.AugAssign.value, arena, st);
        case KvAstKind_AnnAssign: {
            auto &a = s->v.AnnAssign;
            if (!kv::visitOptional(a.target, arena, st)) return 0;
            // Only the annotation depends on the deferral flag; the target and the value are
            // visited either way.
            if (!kv::annotationsDeferred(st) && !kv::visitOptional(a.annotation, arena, st)) return 0;
            return kv::visitOptional(a.value, arena, st);
        }
        case KvAstKind_For:
            return kv::visitOptional(s->v.For.target, arena, st) && kv::visitOptional(s->v.For.iter, arena, st) &&
                   kv::visitLoopBody(s->v.For.body, s->v.For.orelse, arena, st);
        case KvAstKind_AsyncFor:
            return kv::visitOptional(s->v.AsyncFor.target, arena, st) &&
                   kv::visitOptional(s->v.AsyncFor.iter, arena, st) &&
                   kv::visitLoopBody(s->v.AsyncFor.body, s->v.AsyncFor.orelse, arena, st);
        case KvAstKind_While:
            return kv::visitOptional(s->v.While.test, arena, st) &&
                   kv::visitLoopBody(s->v.While.body, s->v.While.orelse, arena, st);
        case KvAstKind_If:
            return kv::visitOptional(s->v.If.test, arena, st) && kv::visitStmts(s->v.If.body, arena, st) &&
                   kv::visitStmts(s->v.If.orelse, arena, st);
        case KvAstKind_With:
        case KvAstKind_AsyncWith: {
            // The two kinds keep their fields in different union members, so the kind has to
            // select the member before the shared loop can run.
            KvAstWithItemSeq *items = s->kind == KvAstKind_With ? s->v.With.items : s->v.AsyncWith.items;
            KvAstStmtSeq *body = s->kind == KvAstKind_With ? s->v.With.body : s->v.AsyncWith.body;
            for (Kv_ssize_t i = 0; i < kvAstSeqLen(items); ++i) {
                KvAstWithItem *w = items->elements[i];
                if (w && !_KvAST_PreCompileWithItem(w, arena, st)) return 0;
            }
            return kv::visitStmts(body, arena, st);
        }
        case KvAstKind_Match: {
            if (!kv::visitOptional(s->v.Match.subject, arena, st)) return 0;
            KvAstMatchCaseSeq *cases = s->v.Match.cases;
            for (Kv_ssize_t i = 0; i < kvAstSeqLen(cases); ++i) {
                KvAstMatchCase *c = cases->elements[i];
                // A null case is skipped as a whole. Within a case, the pattern goes to the
                // pattern visitor, while the guard is an ordinary expression.
                if (!c) continue;
                if (c->pattern && !_KvAST_PreCompilePattern(c->pattern, arena, st)) return 0;
                if (!kv::visitOptional(c->guard, arena, st) || !kv::visitStmts(c->body, arena, st)) return 0;
            }
            return 1;
        }
        case KvAstKind_Raise:
            return kv::visitOptional(s->v.Raise.exc, arena, st) && kv::visitOptional(s->v.Raise.cause, arena, st);
        case KvAstKind_Try:
            return kv::visitTry(s->v.Try.body, s->v.Try.handlers, s->v.Try.orelse, s->v.Try.finalbody, arena, st);
        case KvAstKind_TryStar:
            return kv::visitTry(s->v.TryStar.body, s->v.TryStar.handlers, s->v.TryStar.orelse,
                                s->v.TryStar.finalbody, arena, st);
        case KvAstKind_Assert:
            return kv::visitOptional(s->v.Assert.test, arena, st) && kv::visitOptional(s->v.Assert.msg, arena, st);
        case KvAstKind_Expr:
            return kv::visitOptional(s->v.Expr.value, arena, st);
        case KvAstKind_Break:
            return kv::checkFinally(st, s, "break", false);
        case KvAstKind_Continue:
            return kv::checkFinally(st, s, "continue", false);
        default:  // imports, global, nonlocal, pass, and kinds this pass does not know
            return 1;
    }
}

// Children are visited before the node itself is rewritten, so the two rewrites made here, of
// percent formats and of the debug name, see operands that are already final. e must not be null.
int _KvAST_PreCompileExpr(KvAstExpr *e, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    if (!kv::stackOk()) return 0;
    using kv::visitOptional;
    using kv::visitExprs;
    switch (e->kind) {
        case KvAstKind_BoolOp:
            return visitExprs(e->v.BoolOp.values, arena, st);
        case KvAstKind_NamedExpr:
            return visitOptional(e->v.NamedExpr.value, arena, st);
        case KvAstKind_BinOp:
            // The rewrite comes last because it may turn this node into a JoinedStr, after which
            // the BinOp fields are no longer valid. Formats nested in the argument tuple have been
            // converted by then.
            return visitOptional(e->v.BinOp.left, arena, st) && visitOptional(e->v.BinOp.right, arena, st) &&
                   _KvAST_PercentFormatToJoinedStr(e, arena, st);
        case KvAstKind_Pipe:
            return visitOptional(e->v.Pipe.left, arena, st) && visitOptional(e->v.Pipe.right, arena, st);
        case KvAstKind_UnaryOp:
            return visitOptional(e->v.UnaryOp.operand, arena, st);
        case KvAstKind_Lambda:
            if (e->v.Lambda.args && !_KvAST_PreCompileArguments(e->v.Lambda.args, arena, st)) return 0;
            return visitOptional(e->v.Lambda.body, arena, st);
        case KvAstKind_IfExp:
            return visitOptional(e->v.IfExp.test, arena, st) && visitOptional(e->v.IfExp.body, arena, st) &&
                   visitOptional(e->v.IfExp.orelse, arena, st);
        case KvAstKind_Dict:
            return visitExprs(e->v.Dict.keys, arena, st) && visitExprs(e->v.Dict.values, arena, st);
        case KvAstKind_Set:
            return visitExprs(e->v.Set.elts, arena, st);
        case KvAstKind_List:
            return visitExprs(e->v.List.elts, arena, st);
        case KvAstKind_Tuple:
            return visitExprs(e->v.Tuple.elts, arena, st);
        case KvAstKind_ListComp:
            return visitOptional(e->v.ListComp.elt, arena, st) &&
                   kv::visitGenerators(e->v.ListComp.generators, arena, st);
        case KvAstKind_SetComp:
            return visitOptional(e->v.SetComp.elt, arena, st) &&
                   kv::visitGenerators(e->v.SetComp.generators, arena, st);
        case KvAstKind_GeneratorExp:
            return visitOptional(e->v.GeneratorExp.elt, arena, st) &&
                   kv::visitGenerators(e->v.GeneratorExp.generators, arena, st);
        case KvAstKind_DictComp:
            return visitOptional(e->v.DictComp.key, arena, st) && visitOptional(e->v.DictComp.value, arena, st) &&
                   kv::visitGenerators(e->v.DictComp.generators, arena, st);
        case KvAstKind_Await:
            return visitOptional(e->v.Await.value, arena, st);
        case KvAstKind_YieldFrom:
            return visitOptional(e->v.YieldFrom.value, arena, st);
        case KvAstKind_Attribute:
            return visitOptional(e->v.Attribute.value, arena, st);
        case KvAstKind_Starred:
            return visitOptional(e->v.Starred.value, arena, st);
        case KvAstKind_Yield:
            return visitOptional(e->v.Yield.value, arena, st);
        case KvAstKind_Compare:
            return visitOptional(e->v.Compare.left, arena, st) && visitExprs(e->v.Compare.comparators, arena, st);
        case KvAstKind_Call:
            return visitOptional(e->v.Call.func, arena, st) && visitExprs(e->v.Call.args, arena, st) &&
                   kv::visitKeywordValues(e->v.Call.keywords, arena, st);
        case KvAstKind_FormattedValue:
            return visitOptional(e->v.FormattedValue.value, arena, st) &&
                   visitOptional(e->v.FormattedValue.format_spec, arena, st);
        case KvAstKind_Interpolation:
            return visitOptional(e->v.Interpolation.value, arena, st) &&
                   visitOptional(e->v.Interpolation.format_spec, arena, st);
        case KvAstKind_JoinedStr:
            return visitExprs(e->v.JoinedStr.values, arena, st);
        case KvAstKind_TemplateStr:
            return visitExprs(e->v.TemplateStr.values, arena, st);
        case KvAstKind_Subscript:
            return visitOptional(e->v.Subscript.value, arena, st) && visitOptional(e->v.Subscript.slice, arena, st);
        case KvAstKind_Slice:
            return visitOptional(e->v.Slice.lower, arena, st) && visitOptional(e->v.Slice.upper, arena, st) &&
                   visitOptional(e->v.Slice.step, arena, st);
        case KvAstKind_Name:
            return kv::debugRewrite(e, arena, st);
        default:  // Constant, and kinds this pass does not know
            return 1;
    }
}

int _KvAST_PreCompilePattern(KvAstPattern *p, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    if (!kv::stackOk()) return 0;
    switch (p->kind) {
        case KvAstKind_MatchValue:
            // Values go to the constant folder instead of the expression visitor, so the debug
            // name and percent formats are not rewritten in them.
            return p->v.MatchValue.value ? _KvAST_FoldPatternConstant(p->v.MatchValue.value, arena, st) : 1;
        case KvAstKind_MatchSequence:
            return kv::visitPatterns(p->v.MatchSequence.patterns, arena, st);
        case KvAstKind_MatchOr:
            return kv::visitPatterns(p->v.MatchOr.patterns, arena, st);
        case KvAstKind_MatchMapping: {
            KvAstExprSeq *keys = p->v.MatchMapping.keys;
            // Mapping keys are values to compare with, so they are folded like a MatchValue.
            for (Kv_ssize_t i = 0; i < kvAstSeqLen(keys); ++i) {
                KvAstExpr *k = keys->elements[i];
                if (k && !_KvAST_FoldPatternConstant(k, arena, st)) return 0;
            }
            return kv::visitPatterns(p->v.MatchMapping.patterns, arena, st);
        }
        case KvAstKind_MatchClass:
            // The class is an ordinary expression, evaluated at run time, and takes the normal
            // visitor.
            return kv::visitOptional(p->v.MatchClass.cls, arena, st) &&
                   kv::visitPatterns(p->v.MatchClass.patterns, arena, st) &&
                   kv::visitPatterns(p->v.MatchClass.kwd_patterns, arena, st);
        case KvAstKind_MatchAs:
            return p->v.MatchAs.pattern ? _KvAST_PreCompilePattern(p->v.MatchAs.pattern, arena, st) : 1;
        default:  // MatchSingleton, MatchStar
            return 1;
    }
}

// Shared by functions and lambdas. Default values are visited even when annotations are deferred,
// because they are still evaluated.
int _KvAST_PreCompileArguments(KvAstArguments *a, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    return kv::visitAnnotations(a->posonlyargs, arena, st) && kv::visitAnnotations(a->args, arena, st) &&
           kv::visitAnnotation(a->vararg, arena, st) && kv::visitAnnotations(a->kwonlyargs, arena, st) &&
           kv::visitExprs(a->kw_defaults, arena, st) && kv::visitAnnotation(a->kwarg, arena, st) &&
           kv::visitExprs(a->defaults, arena, st);
}

int _KvAST_PreCompileComprehension(KvAstComprehension *c, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    return kv::visitOptional(c->target, arena, st) && kv::visitOptional(c->iter, arena, st) &&
           kv::visitExprs(c->ifs, arena, st);
}

int _KvAST_PreCompileHandler(KvAstExceptHandler *h, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    if (h->kind != KvAstKind_ExceptHandler) return 1;
    // The type may be null, which stands for a handler without one. Statements in the handler see
    // whatever context surrounds the whole try.
    return kv::visitOptional(h->v.ExceptHandler.type, arena, st) && kv::visitStmts(h->v.ExceptHandler.body, arena, st);
}

int _KvAST_PreCompileWithItem(KvAstWithItem *w, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    return kv::visitOptional(w->context_expr, arena, st) && kv::visitOptional(w->optional_vars, arena, st);
}

// Bounds and defaults are visited whatever the annotation flag says.
int _KvAST_PreCompileTypeParam(KvAstTypeParam *t, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    switch (t->kind) {
        case KvAstKind_TypeVar:
            return kv::visitOptional(t->v.TypeVar.bound, arena, st) &&
                   kv::visitOptional(t->v.TypeVar.default_value, arena, st);
        case KvAstKind_ParamSpec:
            return kv::visitOptional(t->v.ParamSpec.default_value, arena, st);
        case KvAstKind_TypeVarTuple:
            return kv::visitOptional(t->v.TypeVarTuple.default_value, arena, st);
        default:
            return 1;
    }
}

// Returns 1 both when the node was rewritten and when it was left alone, and 0 only on an error.
// Parts are built to one side and the node is overwritten at the very end, so giving up halfway
// leaves the expression as it was.
int _KvAST_PercentFormatToJoinedStr(KvAstExpr *e, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    if (st->check_only || e->kind != KvAstKind_BinOp || e->v.BinOp.op != KvAst_Mod) return 1;
    KvAstExpr *left = e->v.BinOp.left, *right = e->v.BinOp.right;
    // The right side must be a literal tuple. In "%s" % x the value of x might itself be a tuple,
    // whose items would then be the arguments, and that is not known until run time.
    if (!left || !right || left->kind != KvAstKind_Constant || right->kind != KvAstKind_Tuple) return 1;
    KvObject *fmt = left->v.Constant.value;
    if (!fmt || !KvUnicode_Check(fmt)) return 1;
    KvAstExprSeq *args = right->v.Tuple.elts;
    Kv_ssize_t nargs = kvAstSeqLen(args);
    // A starred item expands to an unknown number of arguments, so conversions could not be
    // matched to them one by one.
    for (Kv_ssize_t i = 0; i < nargs; ++i)
        if (!args->elements[i] || args->elements[i]->kind == KvAstKind_Starred) return 1;

    // n conversions and at most n + 1 literal parts between them.
    KvAstExprSeq *values = _KvArenaSeq_NewExpr(2 * nargs + 1, arena);
    if (!values) return 0;
    // The helpers append at count, so it has to start at 0 and not at the allocated size. Slots
    // left over stay beyond count.
    values->count = 0;
    Kv_ssize_t len = KvUnicode_GET_LENGTH(fmt), pos = 0, used = 0;
    // For "Hi %s!" with one argument: the literal "Hi " leaves pos at 3, the conversion moves it
    // to 5, the literal "!" takes it to 6 and the loop ends with three values and used at 1.
    for (;;) {
        if (!kv::percentLiteralPart(fmt, len, &pos, values, arena)) return 0;
        if (pos >= len) break;
        // Tested before the argument is indexed, which also covers an empty tuple, where there is
        // no element to read.
        if (used == nargs) return 1;  // more conversions than arguments: leave it to run time
        ++pos;                         // the "%"
        switch (kv::percentConversion(fmt, len, &pos, args->elements[used], values, arena)) {
            case kv::Conv::ok:
                ++used;
                break;
            case kv::Conv::unsupported:
                return 1;
            case kv::Conv::failed:
                return 0;
        }
    }
    if (used < nargs) return 1;  // arguments left over: run time raises for it
    KvAstExpr *joined = _KvAST_MakeJoinedStr(values, e->lineno, e->col_offset, e->end_lineno, e->end_col_offset, arena);
    if (!joined) return 0;
    *e = *joined;  // the node keeps its identity for whoever points at it
    return 1;
}

// A return of 1 means no error, not that folding happened; callers that need a constant must check
// the kind again. Only a sign on a constant and sums or differences ending in a constant are
// handled; other shapes stay as they are.
int _KvAST_FoldPatternConstant(KvAstExpr *e, KvArena *arena, KvPreCompileState *st) KV_NOEXCEPT {
    if (st->check_only) return 1;
    if (e->kind == KvAstKind_UnaryOp) {
        int op = e->v.UnaryOp.op;
        KvAstExpr *operand = e->v.UnaryOp.operand;
        if ((op != KvAst_USub && op != KvAst_UAdd) || !operand || operand->kind != KvAstKind_Constant) return 1;
        KvObject *v = operand->v.Constant.value;
        // The operation runs before the call overwrites the node, so the operand is still
        // readable. If it fails, it yields null and the node keeps its UnaryOp.
        return _KvAST_ReplaceWithConstant(e, op == KvAst_USub ? KvNumber_Negative(v) : KvNumber_Positive(v), arena);
    }
    if (e->kind == KvAstKind_BinOp) {
        int op = e->v.BinOp.op;
        KvAstExpr *left = e->v.BinOp.left, *right = e->v.BinOp.right;
        if ((op != KvAst_Add && op != KvAst_Sub) || !left || !right || right->kind != KvAstKind_Constant) return 1;
        // A long chain such as 1-2-3-... recurses down its left spine.
        if (!kv::stackOk()) return 0;
        // The left side is folded in place first. For -1+2j the unary node becomes the constant
        // -1, and the sum then gives (-1+2j).
        if (!_KvAST_FoldPatternConstant(left, arena, st)) return 0;
        // The left side may have been left unfolded without any error; then this node cannot be
        // folded either.
        if (left->kind != KvAstKind_Constant) return 1;
        KvObject *a = left->v.Constant.value, *b = right->v.Constant.value;
        return _KvAST_ReplaceWithConstant(e, op == KvAst_Add ? KvNumber_Add(a, b) : KvNumber_Subtract(a, b), arena);
    }
    return 1;
}

// Takes over the caller's reference to value. Null is accepted and means that computing the value
// failed with an error set.
int _KvAST_ReplaceWithConstant(KvAstExpr *node, KvObject *value, KvArena *arena) KV_NOEXCEPT {
    if (!value) {
        // A failed computation just leaves the node unfolded, so its error is cleared. An
        // interrupt from the user must not be lost this way and ends the walk.
        if (KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) return 0;
        KvErr_Clear();
        return 1;
    }
    if (_KvArena_AddKvObject(arena, value) < 0) {
        // The arena did not take the reference, so it is released here; the node has not been
        // touched yet.
        Kv_DECREF(value);
        return 0;
    }
    // Writing the Constant fields overwrites the union, so old operands must not be read through
    // the node afterwards. The position fields keep the source range of the original expression.
    node->kind = KvAstKind_Constant;
    node->v.Constant.value = value;
    node->v.Constant.kind = nullptr;
    return 1;
}

int _KvAST_PushFinallyContext(KvPreCompileState *st, int inside_finally, int inside_function,
                              int inside_loop) KV_NOEXCEPT {
    // On failure the depth is unchanged, so the caller must not pop.
    if (_KvGrowArray_Reserve(&st->finally_contexts, st->finally_depth + 1) < 0) return 0;
    st->finally_depth++;
    // items is read after the reserve because it is null before the first push and may change when
    // the array grows.
    auto *ctx = static_cast<KvFinallyContext *>(st->finally_contexts.items) + st->finally_depth;
    ctx->inside_finally = static_cast<uint8_t>(inside_finally != 0);
    ctx->inside_function = static_cast<uint8_t>(inside_function != 0);
    ctx->inside_loop = static_cast<uint8_t>(inside_loop != 0);
    return 1;
}

int _KvAST_WarnControlFlowInFinally(KvPreCompileState *st, KvAstStmt *s, const char *what) KV_NOEXCEPT {
    KvObject *msg = KvUnicode_FromFormat("'%s' in a 'finally' block", what);
    if (!msg) return 0;
    // Tree columns count from 0 and the warning's columns from 1, so column 4 is reported as 5.
    // Line numbers are passed unchanged.
    int rc = _KvErr_EmitSyntaxWarning(msg, st->filename, s->lineno, s->col_offset + 1, s->end_lineno,
                                      s->end_col_offset + 1, st->module);
    Kv_DECREF(msg);
    // A negative result means the warning became an exception, for example under a filter that
    // turns warnings into errors, and this stops the walk.
    return rc < 0 ? 0 : 1;
}

}  // extern "C"

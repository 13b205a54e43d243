// Kavrel/ast_validate.cpp: checks a tree that a program built from node objects before the
// compiler sees it. The code generator trusts every invariant the grammar gives parsed trees;
// each check here turns a broken one into a ValueError/TypeError at the first bad node
// instead of a crash or a wrong program later. Nothing is changed or allocated.

#include "internal/ast_validate.h"

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/state.h"

// The complex type is not in every build of the library; constants are compared with it
// only when it exists.
extern "C" KvTypeObject KvComplex_Type;

namespace kv {
namespace {

// Walks a module, statement, expression or pattern tree and stops at the first broken rule.
// _KvAST_CheckModule starts the walk over a whole tree; statements, expressions and patterns
// recurse through their own checkers, and the local helpers take the lists and shapes they share.
// A check returns 1 to go on and 0 with an exception set, so checks chain with &&, and the order
// in a chain decides which error is reported. Expression checks carry the context the parent
// needs: Load, Store or Del. A node kind with no case raises SystemError.
const char *contextName(int ctx) noexcept {
    return ctx == KvAst_Load ? "Load" : ctx == KvAst_Store ? "Store" : "Del";
}

// Turns the guard's 0 for success into true. Statements, expressions, patterns and nested
// constants ask it before they recurse, so a very deep tree ends in an exception and not in an
// overrun of the C stack.
bool stackOk() noexcept { return stackGuard(_KvThreadState_GET(), " during compilation") == 0; }

// Returns 0, the failure value, so that a check can raise and return in one statement.
int valueError(const char *message) noexcept {
    KvErr_SetString(KvExc_ValueError, message);
    return 0;
}

int emptyError(const char *field, const char *owner) noexcept {
    KvErr_Format(KvExc_ValueError, "empty %s on %s", field, owner);
    return 0;
}

/// The declared names themselves may be anything, but the symbol table reads each one, so a
/// hole left by a None element of the list must stop here.
int checkDeclaredNames(KvAstIdentifierSeq *names) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(names); ++i)
        if (!names->elements[i]) return valueError("None disallowed in identifier list");
    return 1;
}

// Works for any record with the four position fields. Lines must not run backwards, and a negative
// start is accepted only when the end equals it: lines -1 to -1 pass this rule, while -1 to 5
// fails.
template <class R>
int checkPositions(const R *n) noexcept {
    if (n->end_lineno < n->lineno) {
        KvErr_Format(KvExc_ValueError, "AST node line range (%d, %d) is not valid", n->lineno, n->end_lineno);
        return 0;
    }
    if ((n->lineno < 0 && n->lineno != n->end_lineno) || (n->col_offset < 0 && n->col_offset != n->end_col_offset)) {
        KvErr_Format(KvExc_ValueError, "AST node column range (%d, %d) for line range (%d, %d) is not valid",
                     n->col_offset, n->end_col_offset, n->lineno, n->end_lineno);
        return 0;
    }
    if (n->lineno == n->end_lineno && n->end_col_offset < n->col_offset) {
        KvErr_Format(KvExc_ValueError, "line %d, column %d-%d is not a valid range", n->lineno, n->col_offset,
                     n->end_col_offset);
        return 0;
    }
    return 1;
}

bool isExact(KvObject *o, KvTypeObject *type) noexcept { return type && KV_TYPE(o) == type; }

KvTypeObject *complexType() noexcept { return &KvComplex_Type; }

bool isExactComplex(KvObject *o) noexcept { return isExact(o, complexType()); }

/// An expression list: null entries are rejected unless the field allows them.
int checkExprs(KvAstExprSeq *seq, int ctx, bool nullOk) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstExpr *e = seq->elements[i];
        if (!e) {
            // Dict keys and keyword-only defaults are the fields that pass nullOk; a null there
            // stands for an unpacking or for a required parameter.
            if (nullOk) continue;
            return valueError("None disallowed in expression list");
        }
        if (!_KvAST_CheckExpr(e, ctx)) return 0;
    }
    return 1;
}

// Absent is valid here, while _KvAST_CheckExpr refuses null; choosing between the two is how a
// caller says whether a field is required.
int checkOptional(KvAstExpr *e, int ctx) noexcept { return e ? _KvAST_CheckExpr(e, ctx) : 1; }

/// Pattern lists have no null entries in a well-formed tree; the object converter can still
/// produce one from a None element.
int checkPatterns(KvAstPatternSeq *seq, int starOk) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); ++i) {
        KvAstPattern *p = seq->elements[i];
        if (!p) return valueError("None disallowed in pattern list");
        if (!_KvAST_CheckPattern(p, starOk)) return 0;
    }
    return 1;
}

// The grammar has no empty suite, only one filled with pass, so an empty list is refused. Optional
// suites such as orelse go to _KvAST_CheckStmts directly and may be empty.
int checkBody(KvAstStmtSeq *body, const char *owner) noexcept {
    if (kvAstSeqLen(body) == 0) return emptyError("body", owner);
    return _KvAST_CheckStmts(body);
}

int checkKeywordValues(KvAstKeywordSeq *kws) noexcept {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(kws); ++i) {
        KvAstKeyword *k = kws->elements[i];
        if (!k) return valueError("None disallowed in keyword list");
        if (!_KvAST_CheckExpr(k->value, KvAst_Load)) return 0;
    }
    return 1;
}

// Serves both function kinds, which differ only in the name used in messages. The body is checked
// first, so an empty body is reported before a bad name or argument.
int checkFunction(KvAstStmtSeq *body, const char *owner, KvObject *name, KvAstTypeParamSeq *typeParams,
                  KvAstArguments *args, KvAstExprSeq *decorators, KvAstExpr *returns) noexcept {
    return checkBody(body, owner) && _KvAST_CheckName(name) && _KvAST_CheckTypeParams(typeParams) &&
           (!args || _KvAST_CheckArguments(args)) && checkExprs(decorators, KvAst_Load, false) &&
           checkOptional(returns, KvAst_Load);
}

int checkTry(KvAstStmtSeq *body, KvAstExceptHandlerSeq *handlers, KvAstStmtSeq *orelse, KvAstStmtSeq *finalbody,
             bool star) noexcept {
    const char *owner = star ? "TryStar" : "Try";
    if (!checkBody(body, owner)) return 0;
    if (kvAstSeqLen(handlers) == 0 && kvAstSeqLen(finalbody) == 0) {
        return valueError(star ? "TryStar has neither except handlers nor finalbody"
                               : "Try has neither except handlers nor finalbody");
    }
    // With the test above passed, this is the case of a final block and an else block but no
    // handler. Else runs only after a body that raised nothing, and the grammar ties it to an
    // except clause.
    if (kvAstSeqLen(handlers) == 0 && kvAstSeqLen(orelse) != 0) {
        return valueError(star ? "TryStar has orelse but no except handlers" : "Try has orelse but no except handlers");
    }
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(handlers); ++i) {
        KvAstExceptHandler *h = handlers->elements[i];
        if (!h) return valueError("None disallowed in handler list");
        if (h->kind != KvAstKind_ExceptHandler) {
            KvErr_SetString(KvExc_SystemError, "unexpected exception handler");
            return 0;
        }
        if (!star && !checkPositions(h)) return 0;
        auto &eh = h->v.ExceptHandler;
        if (!checkOptional(eh.type, KvAst_Load)) return 0;
        if (!star && eh.name && !_KvAST_CheckName(eh.name)) return 0;
        if (!checkBody(eh.body, "ExceptHandler")) return 0;
    }
    return _KvAST_CheckStmts(finalbody) && _KvAST_CheckStmts(orelse);
}

int checkWith(KvAstWithItemSeq *items, KvAstStmtSeq *body, const char *owner) noexcept {
    if (kvAstSeqLen(items) == 0) return emptyError("items", owner);
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(items); ++i) {
        KvAstWithItem *w = items->elements[i];
        if (!w) return valueError("None disallowed in withitem list");
        // The context expression is read and the optional target is assigned, so the x in "with
        // f() as x" must carry Store.
        if (!_KvAST_CheckExpr(w->context_expr, KvAst_Load) || !checkOptional(w->optional_vars, KvAst_Store)) return 0;
    }
    return checkBody(body, owner);
}

int checkFor(KvAstExpr *target, KvAstExpr *iter, KvAstStmtSeq *body, KvAstStmtSeq *orelse,
             const char *owner) noexcept {
    return _KvAST_CheckExpr(target, KvAst_Store) && _KvAST_CheckExpr(iter, KvAst_Load) && checkBody(body, owner) &&
           _KvAST_CheckStmts(orelse);
}

int checkMatch(KvAstStmt *s) noexcept {
    auto &m = s->v.Match;
    if (!_KvAST_CheckExpr(m.subject, KvAst_Load)) return 0;
    if (kvAstSeqLen(m.cases) == 0) return emptyError("cases", "Match");
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(m.cases); ++i) {
        KvAstMatchCase *c = m.cases->elements[i];
        if (!c) return valueError("None disallowed in match_case list");
        // The 0 refuses a star pattern at the top of a case; one is allowed only as a direct item
        // of a sequence pattern.
        if (!_KvAST_CheckPattern(c->pattern, 0) || !checkOptional(c->guard, KvAst_Load) ||
            !checkBody(c->body, "match_case"))
            return 0;
    }
    return 1;
}

/// A Constant of one of the listed exact types.
bool constantOf(KvAstExpr *e, bool intOk, bool floatOk, bool complexOk) noexcept {
    if (!e || e->kind != KvAstKind_Constant || !e->v.Constant.value) return false;
    KvObject *v = e->v.Constant.value;
    return (intOk && KvLong_CheckExact(v)) || (floatOk && KvFloat_CheckExact(v)) || (complexOk && isExactComplex(v));
}

// Accepts a number with at most one sign: -1 and +2.5 pass, but --1 does not, because the operand
// must itself be a constant. Complex is left out, since this is the real part of a literal such as
// -1 + 2j.
bool signedRealConstant(KvAstExpr *e) noexcept {
    if (constantOf(e, true, true, false)) return true;
    return e && e->kind == KvAstKind_UnaryOp && (e->v.UnaryOp.op == KvAst_USub || e->v.UnaryOp.op == KvAst_UAdd) &&
           constantOf(e->v.UnaryOp.operand, true, true, false);
}

// Walks inward through the attributes to the innermost value: a.b.C ends at the name a and passes,
// while f().C ends at a call and fails.
bool isNameOrAttributeChain(KvAstExpr *e) noexcept {
    while (e && e->kind == KvAstKind_Attribute) e = e->v.Attribute.value;
    return e && e->kind == KvAstKind_Name;
}

}  // namespace
}  // namespace kv

extern "C" {

int _KvAST_CheckModule(KvAstMod *mod) KV_NOEXCEPT {
    // The null test guards the read of kind. Bodies go to _KvAST_CheckStmts instead of checkBody
    // because an empty module is valid.
    switch (mod ? mod->kind : 0) {
        case KvAstKind_Module:
            return _KvAST_CheckStmts(mod->v.Module.body);
        case KvAstKind_Interactive:
            return _KvAST_CheckStmts(mod->v.Interactive.body);
        case KvAstKind_Expression:
            return _KvAST_CheckExpr(mod->v.Expression.body, KvAst_Load);
        case KvAstKind_FunctionType:
            return kv::checkExprs(mod->v.FunctionType.argtypes, KvAst_Load, false) &&
                   _KvAST_CheckExpr(mod->v.FunctionType.returns, KvAst_Load);
        default:
            KvErr_SetString(KvExc_SystemError, "impossible module node");
            return 0;
    }
}

int _KvAST_CheckStmts(KvAstStmtSeq *stmts) KV_NOEXCEPT {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(stmts); ++i) {
        KvAstStmt *s = stmts->elements[i];
        if (!s) return kv::valueError("None disallowed in statement list");
        if (!_KvAST_CheckStmt(s)) return 0;
    }
    return 1;
}

int _KvAST_CheckStmt(KvAstStmt *s) KV_NOEXCEPT {
    using kv::checkOptional;
    // Positions are common to the statement kinds, so they are checked once before the switch. The
    // stack test also has to come first, since most cases recurse into further statements or
    // expressions.
    if (!kv::checkPositions(s) || !kv::stackOk()) return 0;
    switch (s->kind) {
        case KvAstKind_FunctionDef: {
            auto &f = s->v.FunctionDef;
            return kv::checkFunction(f.body, "FunctionDef", f.name, f.type_params, f.args, f.decorator_list,
                                     f.returns);
        }
        case KvAstKind_AsyncFunctionDef: {
            auto &f = s->v.AsyncFunctionDef;
            return kv::checkFunction(f.body, "AsyncFunctionDef", f.name, f.type_params, f.args, f.decorator_list,
                                     f.returns);
        }
        case KvAstKind_ClassDef: {
            auto &c = s->v.ClassDef;
            return kv::checkBody(c.body, "ClassDef") && _KvAST_CheckName(c.name) &&
                   _KvAST_CheckTypeParams(c.type_params) && kv::checkExprs(c.bases, KvAst_Load, false) &&
                   kv::checkKeywordValues(c.keywords) && kv::checkExprs(c.decorator_list, KvAst_Load, false);
        }
        case KvAstKind_Return:
            return checkOptional(s->v.Return.value, KvAst_Load);
        case KvAstKind_Delete:
            // The context passed is the one each target must already carry: del x needs a Name
            // marked Del, and one marked Load is an error.
            return _KvAST_CheckAssignTargets(s->v.Delete.targets, KvAst_Del);
        case KvAstKind_Assign:
            return _KvAST_CheckAssignTargets(s->v.Assign.targets, KvAst_Store) &&
                   _KvAST_CheckExpr(s->v.Assign.value, KvAst_Load);
        case KvAstKind_TypeAlias: {
            auto &t = s->v.TypeAlias;
            // Tested before _KvAST_CheckExpr, which would let an attribute or a subscript through
            // as a valid Store target. The null test comes first so that kind can be read.
            if (!t.name || t.name->kind != KvAstKind_Name) {
                KvErr_SetString(KvExc_TypeError, "TypeAlias with non-Name name");
                return 0;
            }
            return _KvAST_CheckExpr(t.name, KvAst_Store) && _KvAST_CheckTypeParams(t.type_params) &&
                   _KvAST_CheckExpr(t.value, KvAst_Load);
        }
        case KvAstKind_AugAssign:
            return _KvAST_CheckExpr(s->v.AugAssign.target, KvAst_Store) &&
                   _KvAST_CheckExpr(s->v.AugAssign.value, KvAst_Load);
        case KvAstKind_AnnAssign: {
            auto &a = s->v.AnnAssign;
            // simple marks a bare name, as in x: int, and is 0 for a.b: int and (x): int. A target
            // that is marked simple but is not a Name contradicts itself.
            if (a.simple && (!a.target || a.target->kind != KvAstKind_Name)) {
                KvErr_SetString(KvExc_TypeError, "AnnAssign with simple non-Name target");
                return 0;
            }
            return _KvAST_CheckExpr(a.target, KvAst_Store) && checkOptional(a.value, KvAst_Load) &&
                   _KvAST_CheckExpr(a.annotation, KvAst_Load);
        }
        case KvAstKind_For:
            return kv::checkFor(s->v.For.target, s->v.For.iter, s->v.For.body, s->v.For.orelse, "For");
        case KvAstKind_AsyncFor:
            return kv::checkFor(s->v.AsyncFor.target, s->v.AsyncFor.iter, s->v.AsyncFor.body, s->v.AsyncFor.orelse,
                                "AsyncFor");
        case KvAstKind_While:
            return _KvAST_CheckExpr(s->v.While.test, KvAst_Load) && kv::checkBody(s->v.While.body, "While") &&
                   _KvAST_CheckStmts(s->v.While.orelse);
        case KvAstKind_If:
            return _KvAST_CheckExpr(s->v.If.test, KvAst_Load) && kv::checkBody(s->v.If.body, "If") &&
                   _KvAST_CheckStmts(s->v.If.orelse);
        case KvAstKind_With:
            return kv::checkWith(s->v.With.items, s->v.With.body, "With");
        case KvAstKind_AsyncWith:
            return kv::checkWith(s->v.AsyncWith.items, s->v.AsyncWith.body, "AsyncWith");
        case KvAstKind_Match:
            return kv::checkMatch(s);
        case KvAstKind_Raise:
            // A cause has meaning only beside an exception: raise with neither re-raises and
            // passes, while a cause alone has no source form.
            if (s->v.Raise.exc) {
                return _KvAST_CheckExpr(s->v.Raise.exc, KvAst_Load) && checkOptional(s->v.Raise.cause, KvAst_Load);
            }
            if (s->v.Raise.cause) return kv::valueError("Raise with cause but no exception");
            return 1;
        case KvAstKind_Try:
            return kv::checkTry(s->v.Try.body, s->v.Try.handlers, s->v.Try.orelse, s->v.Try.finalbody, false);
        case KvAstKind_TryStar:
            return kv::checkTry(s->v.TryStar.body, s->v.TryStar.handlers, s->v.TryStar.orelse,
                                s->v.TryStar.finalbody, true);
        case KvAstKind_Assert:
            return _KvAST_CheckExpr(s->v.Assert.test, KvAst_Load) && checkOptional(s->v.Assert.msg, KvAst_Load);
        case KvAstKind_Import:
            return _KvAST_CheckAliases(s->v.Import.names, "Import");
        case KvAstKind_ImportFrom:
            // The level counts leading dots, so 0 is an absolute import and a negative count has
            // no meaning.
            if (s->v.ImportFrom.level < 0) return kv::valueError("Negative ImportFrom level");
            return _KvAST_CheckAliases(s->v.ImportFrom.names, "ImportFrom");
        case KvAstKind_Global:
            return kvAstSeqLen(s->v.Global.names) ? kv::checkDeclaredNames(s->v.Global.names)
                                                  : kv::emptyError("names", "Global");
        case KvAstKind_Nonlocal:
            return kvAstSeqLen(s->v.Nonlocal.names) ? kv::checkDeclaredNames(s->v.Nonlocal.names)
                                                    : kv::emptyError("names", "Nonlocal");
        case KvAstKind_Expr:
            return _KvAST_CheckExpr(s->v.Expr.value, KvAst_Load);
        case KvAstKind_Pass:
        case KvAstKind_Break:
        case KvAstKind_Continue:
            return 1;
        default:
            KvErr_SetString(KvExc_SystemError, "unexpected statement");
            return 0;
    }
}

int _KvAST_CheckAssignTargets(KvAstExprSeq *targets, int ctx) KV_NOEXCEPT {
    if (kvAstSeqLen(targets) == 0) return kv::emptyError("targets", ctx == KvAst_Del ? "Delete" : "Assign");
    return kv::checkExprs(targets, ctx, false);
}

int _KvAST_CheckAliases(KvAstAliasSeq *aliases, const char *owner) KV_NOEXCEPT {
    if (kvAstSeqLen(aliases) == 0) return kv::emptyError("names", owner);
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(aliases); ++i) {
        KvAstAlias *a = aliases->elements[i];
        if (!a) return kv::valueError("None disallowed in alias list");
        if (!_KvAST_CheckName(a->name)) return 0;
        if (a->asname && !_KvAST_CheckName(a->asname)) return 0;
    }
    return 1;
}

// Goes over the kind twice. The first switch compares the context stored in the node with the one
// the parent asks for; the second checks the fields. Kinds without a context are values only, so
// they pass for Load and are refused as targets. A null expression is an error here, so optional
// fields must come through checkOptional.
int _KvAST_CheckExpr(KvAstExpr *e, int ctx) KV_NOEXCEPT {
    using kv::checkOptional;
    if (!e) {
        // Required fields are present after conversion; a hand-made record may still lack one.
        KvErr_SetString(KvExc_ValueError, "None disallowed in expression");
        return 0;
    }
    if (!kv::checkPositions(e) || !kv::stackOk()) return 0;

    int actual = 0;
    bool hasContext = true;
    switch (e->kind) {
        case KvAstKind_Attribute: actual = e->v.Attribute.ctx; break;
        case KvAstKind_Subscript: actual = e->v.Subscript.ctx; break;
        case KvAstKind_Starred: actual = e->v.Starred.ctx; break;
        case KvAstKind_Name:
            // The identifier is checked here and not in the second switch, so a name such as True
            // is reported before a context mismatch.
            if (!_KvAST_CheckName(e->v.Name.id)) return 0;
            actual = e->v.Name.ctx;
            break;
        case KvAstKind_List: actual = e->v.List.ctx; break;
        case KvAstKind_Tuple: actual = e->v.Tuple.ctx; break;
        default:
            hasContext = false;
            // A call or a binary operation stores no context, so an assignment to f() fails here,
            // before the children are visited.
            if (ctx != KvAst_Load) {
                KvErr_Format(KvExc_ValueError, "expression which can't be assigned to in %s context",
                             kv::contextName(ctx));
                return 0;
            }
            break;
    }
    // When a Store tuple holds a Name marked Load, the tuple itself passes and the walk fails here
    // at the Name, with a message that Store was needed and Load was found.
    if (hasContext && actual != ctx) {
        KvErr_Format(KvExc_ValueError, "expression must have %s context but has %s instead", kv::contextName(ctx),
                     kv::contextName(actual));
        return 0;
    }

    switch (e->kind) {
        case KvAstKind_BoolOp:
            if (kvAstSeqLen(e->v.BoolOp.values) < 2) return kv::valueError("BoolOp with less than 2 values");
            return kv::checkExprs(e->v.BoolOp.values, KvAst_Load, false);
        case KvAstKind_NamedExpr:
            // A named expression can bind a plain name only, so (a.b := 1) is a TypeError.
            if (!e->v.NamedExpr.target || e->v.NamedExpr.target->kind != KvAstKind_Name) {
                KvErr_SetString(KvExc_TypeError, "NamedExpr target must be a Name");
                return 0;
            }
            return _KvAST_CheckExpr(e->v.NamedExpr.value, KvAst_Load);
        case KvAstKind_BinOp:
            return _KvAST_CheckExpr(e->v.BinOp.left, KvAst_Load) && _KvAST_CheckExpr(e->v.BinOp.right, KvAst_Load);
        case KvAstKind_Pipe:
            return _KvAST_CheckExpr(e->v.Pipe.left, KvAst_Load) && _KvAST_CheckExpr(e->v.Pipe.right, KvAst_Load);
        case KvAstKind_UnaryOp:
            return _KvAST_CheckExpr(e->v.UnaryOp.operand, KvAst_Load);
        case KvAstKind_Lambda:
            return (!e->v.Lambda.args || _KvAST_CheckArguments(e->v.Lambda.args)) &&
                   _KvAST_CheckExpr(e->v.Lambda.body, KvAst_Load);
        case KvAstKind_IfExp:
            return _KvAST_CheckExpr(e->v.IfExp.test, KvAst_Load) && _KvAST_CheckExpr(e->v.IfExp.body, KvAst_Load) &&
                   _KvAST_CheckExpr(e->v.IfExp.orelse, KvAst_Load);
        case KvAstKind_Dict:
            // Keys and values are paired by position, so the lengths must agree before the entries
            // are looked at. A null key is an unpacking such as **d, whose mapping sits in values;
            // a null value has no meaning and is refused.
            if (kvAstSeqLen(e->v.Dict.keys) != kvAstSeqLen(e->v.Dict.values))
                return kv::valueError("Dict doesn't have the same number of keys as values");
            return kv::checkExprs(e->v.Dict.keys, KvAst_Load, true) &&
                   kv::checkExprs(e->v.Dict.values, KvAst_Load, false);
        case KvAstKind_Set:
            return kv::checkExprs(e->v.Set.elts, KvAst_Load, false);
        case KvAstKind_ListComp:
            return _KvAST_CheckComprehensions(e->v.ListComp.generators) &&
                   _KvAST_CheckExpr(e->v.ListComp.elt, KvAst_Load);
        case KvAstKind_SetComp:
            return _KvAST_CheckComprehensions(e->v.SetComp.generators) &&
                   _KvAST_CheckExpr(e->v.SetComp.elt, KvAst_Load);
        case KvAstKind_GeneratorExp:
            return _KvAST_CheckComprehensions(e->v.GeneratorExp.generators) &&
                   _KvAST_CheckExpr(e->v.GeneratorExp.elt, KvAst_Load);
        case KvAstKind_DictComp:
            // A null value is accepted: the key then holds the mapping to unpack, the form the
            // unparser prints with two stars.
            return _KvAST_CheckComprehensions(e->v.DictComp.generators) &&
                   _KvAST_CheckExpr(e->v.DictComp.key, KvAst_Load) && checkOptional(e->v.DictComp.value, KvAst_Load);
        case KvAstKind_Await:
            return _KvAST_CheckExpr(e->v.Await.value, KvAst_Load);
        case KvAstKind_YieldFrom:
            return _KvAST_CheckExpr(e->v.YieldFrom.value, KvAst_Load);
        case KvAstKind_Yield:
            return checkOptional(e->v.Yield.value, KvAst_Load);
        case KvAstKind_Compare: {
            auto &c = e->v.Compare;
            // a < b < c holds a in left, two operators in ops, and b and c in comparators, so the
            // two lists must match one to one and cannot be empty.
            if (kvAstSeqLen(c.comparators) == 0) return kv::valueError("Compare with no comparators");
            if (kvAstSeqLen(c.ops) != kvAstSeqLen(c.comparators))
                return kv::valueError("Compare has a different number of comparators and operands");
            return kv::checkExprs(c.comparators, KvAst_Load, false) && _KvAST_CheckExpr(c.left, KvAst_Load);
        }
        case KvAstKind_Call:
            return _KvAST_CheckExpr(e->v.Call.func, KvAst_Load) && kv::checkExprs(e->v.Call.args, KvAst_Load, false) &&
                   kv::checkKeywordValues(e->v.Call.keywords);
        case KvAstKind_FormattedValue:
            return _KvAST_CheckExpr(e->v.FormattedValue.value, KvAst_Load) &&
                   checkOptional(e->v.FormattedValue.format_spec, KvAst_Load);
        case KvAstKind_Interpolation:
            return _KvAST_CheckExpr(e->v.Interpolation.value, KvAst_Load) &&
                   checkOptional(e->v.Interpolation.format_spec, KvAst_Load);
        case KvAstKind_JoinedStr:
            return kv::checkExprs(e->v.JoinedStr.values, KvAst_Load, false);
        case KvAstKind_TemplateStr:
            return kv::checkExprs(e->v.TemplateStr.values, KvAst_Load, false);
        case KvAstKind_Constant:
            return _KvAST_CheckConstant(e->v.Constant.value);
        case KvAstKind_Attribute:
            // Only the outer node is the target: in a.b = 1 the a is read, so the inner expression
            // is checked for Load whatever ctx says. Subscript does the same for its value and
            // index.
            return _KvAST_CheckExpr(e->v.Attribute.value, KvAst_Load);
        case KvAstKind_Subscript:
            return _KvAST_CheckExpr(e->v.Subscript.slice, KvAst_Load) &&
                   _KvAST_CheckExpr(e->v.Subscript.value, KvAst_Load);
        case KvAstKind_Starred:
            // A star hands down its own context, already known to equal ctx: in *rest, x = y the
            // name rest must be Store too. List and Tuple do the same with their elements.
            return _KvAST_CheckExpr(e->v.Starred.value, e->v.Starred.ctx);
        case KvAstKind_Name:
            return 1;
        case KvAstKind_List:
            return kv::checkExprs(e->v.List.elts, e->v.List.ctx, false);
        case KvAstKind_Tuple:
            return kv::checkExprs(e->v.Tuple.elts, e->v.Tuple.ctx, false);
        case KvAstKind_Slice:
            return checkOptional(e->v.Slice.lower, KvAst_Load) && checkOptional(e->v.Slice.upper, KvAst_Load) &&
                   checkOptional(e->v.Slice.step, KvAst_Load);
        default:
            KvErr_SetString(KvExc_SystemError, "unexpected expression");
            return 0;
    }
}

int _KvAST_CheckComprehensions(KvAstComprehensionSeq *gens) KV_NOEXCEPT {
    if (kvAstSeqLen(gens) == 0) return kv::valueError("comprehension with no generators");
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(gens); ++i) {
        KvAstComprehension *c = gens->elements[i];
        if (!c) return kv::valueError("None disallowed in comprehension list");
        // The target is assigned on each round, so it needs Store, while the iterable and the
        // conditions are read.
        if (!_KvAST_CheckExpr(c->target, KvAst_Store) || !_KvAST_CheckExpr(c->iter, KvAst_Load) ||
            !kv::checkExprs(c->ifs, KvAst_Load, false))
            return 0;
    }
    return 1;
}

int _KvAST_CheckArgs(KvAstArgSeq *args) KV_NOEXCEPT {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(args); ++i) {
        KvAstArg *a = args->elements[i];
        if (!a) return kv::valueError("None disallowed in arg list");
        if (!kv::checkPositions(a) || !kv::checkOptional(a->annotation, KvAst_Load)) return 0;
    }
    return 1;
}

int _KvAST_CheckArguments(KvAstArguments *args) KV_NOEXCEPT {
    if (!_KvAST_CheckArgs(args->posonlyargs) || !_KvAST_CheckArgs(args->args)) return 0;
    if (args->vararg && !kv::checkOptional(args->vararg->annotation, KvAst_Load)) return 0;
    if (!_KvAST_CheckArgs(args->kwonlyargs)) return 0;
    if (args->kwarg && !kv::checkOptional(args->kwarg->annotation, KvAst_Load)) return 0;
    // Defaults fill the positional parameters from the right, so there may be fewer but not more:
    // one positional-only and one ordinary parameter with three defaults gives 3 > 2 and fails.
    if (kvAstSeqLen(args->defaults) > kvAstSeqLen(args->posonlyargs) + kvAstSeqLen(args->args))
        return kv::valueError("more positional defaults than args on arguments");
    // Keyword-only defaults are paired with their parameters by position, so the lengths must be
    // equal, with a null entry for a required parameter; hence the true passed for them below.
    if (kvAstSeqLen(args->kw_defaults) != kvAstSeqLen(args->kwonlyargs))
        return kv::valueError("length of kwonlyargs is not the same as kw_defaults on arguments");
    return kv::checkExprs(args->defaults, KvAst_Load, false) && kv::checkExprs(args->kw_defaults, KvAst_Load, true);
}

int _KvAST_CheckTypeParams(KvAstTypeParamSeq *params) KV_NOEXCEPT {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(params); ++i) {
        KvAstTypeParam *t = params->elements[i];
        // The symbol table and the code generator follow every entry, so a hole left by a None
        // element of the list must stop here.
        if (!t) return kv::valueError("None disallowed in type parameter list");
        if (!kv::checkPositions(t)) return 0;
        switch (t->kind) {
            case KvAstKind_TypeVar:
                if (!_KvAST_CheckName(t->v.TypeVar.name) || !kv::checkOptional(t->v.TypeVar.bound, KvAst_Load) ||
                    !kv::checkOptional(t->v.TypeVar.default_value, KvAst_Load))
                    return 0;
                break;
            case KvAstKind_ParamSpec:
                if (!_KvAST_CheckName(t->v.ParamSpec.name) ||
                    !kv::checkOptional(t->v.ParamSpec.default_value, KvAst_Load))
                    return 0;
                break;
            case KvAstKind_TypeVarTuple:
                if (!_KvAST_CheckName(t->v.TypeVarTuple.name) ||
                    !kv::checkOptional(t->v.TypeVarTuple.default_value, KvAst_Load))
                    return 0;
                break;
            default:
                KvErr_SetString(KvExc_SystemError, "unexpected type parameter");
                return 0;
        }
    }
    return 1;
}

int _KvAST_CheckConstant(KvObject *value) KV_NOEXCEPT {
    // Null is a missing value. The constant None is the Kv_None object, which passes below.
    if (!value) {
        KvErr_SetString(KvExc_ValueError, "None disallowed in Constant");
        return 0;
    }
    if (value == Kv_None || value == Kv_Ellipsis) return 1;
    // The exact checks turn away subclasses of the literal types. Bool can do with the ordinary
    // check because it cannot be subclassed.
    if (KvLong_CheckExact(value) || KvFloat_CheckExact(value) || kv::isExactComplex(value) || KvBool_Check(value) ||
        KvUnicode_CheckExact(value) || KvBytes_CheckExact(value))
        return 1;
    if (KvTuple_CheckExact(value) || KvFrozenSet_CheckExact(value)) {
        // A container is accepted only when its items are, down through nested containers, so (1,
        // (2, [])) fails on the inner list and the message names list. The guard is asked again
        // because this recursion does not pass through _KvAST_CheckExpr.
        if (!kv::stackOk()) return 0;
        KvObject *it = KvObject_GetIter(value);
        if (!it) return 0;
        int ok = 1;
        while (KvObject *item = KvIter_Next(it)) {
            // The item is a new reference and is released before the result is looked at, so
            // leaving the loop early leaks nothing; the iterator is released after the loop on
            // both paths.
            ok = _KvAST_CheckConstant(item);
            Kv_DECREF(item);
            if (!ok) break;
        }
        Kv_DECREF(it);
        // KvIter_Next gives null both at the end and on an error, so the error indicator has to
        // tell them apart.
        if (ok && KvErr_Occurred()) ok = 0;
        return ok;
    }
    if (!KvErr_Occurred())
        KvErr_Format(KvExc_TypeError, "got an invalid type in Constant: %s", _KvType_Name(KV_TYPE(value)));
    return 0;
}

int _KvAST_CheckName(KvObject *identifier) KV_NOEXCEPT {
    // A missing name or an object that is not a string passes: this check only keeps the three
    // constants from being used as names. A caller that needs a name must test for null itself, as
    // the MatchClass case does for its keyword attributes.
    if (!identifier || !KvUnicode_Check(identifier)) return 1;
    // The parser reads these three words as constants, so a node that has one as its identifier
    // would be a name no source text can express.
    for (const char *constant : {"None", "True", "False"}) {
        if (KvUnicode_CompareWithASCIIString(identifier, constant) == 0) {
            KvErr_Format(KvExc_ValueError, "identifier field can't represent '%s' constant", constant);
            return 0;
        }
    }
    return 1;
}

int _KvAST_CheckCapture(KvObject *identifier) KV_NOEXCEPT {
    // An underscore in a pattern is the wildcard and binds nothing, which the tree shows by a null
    // name, so a capture with the text "_" cannot come from source.
    if (identifier && KvUnicode_Check(identifier) && KvUnicode_CompareWithASCIIString(identifier, "_") == 0) {
        KvErr_SetString(KvExc_ValueError, "can't capture name '_' in patterns");
        return 0;
    }
    return _KvAST_CheckName(identifier);
}

int _KvAST_CheckMatchValue(KvAstExpr *e) KV_NOEXCEPT {
    // Running the general check first means that e and a constant's value are known to be non-null
    // when the type checks below read them.
    if (!_KvAST_CheckExpr(e, KvAst_Load)) return 0;
    switch (e->kind) {
        case KvAstKind_Constant: {
            KvObject *v = e->v.Constant.value;
            // True is not an exact int, so it fails here along with False and None; those belong
            // to MatchSingleton.
            if (KvLong_CheckExact(v) || KvFloat_CheckExact(v) || KvBytes_CheckExact(v) || kv::isExactComplex(v) ||
                KvUnicode_CheckExact(v))
                return 1;
            return kv::valueError("unexpected constant inside of a literal pattern");
        }
        case KvAstKind_Attribute:
        case KvAstKind_JoinedStr:
        case KvAstKind_TemplateStr:
            return 1;
        case KvAstKind_UnaryOp:
            // One sign is allowed on a number, complex included: -1 and -2j pass, ~1 and -x do
            // not.
            if ((e->v.UnaryOp.op == KvAst_USub || e->v.UnaryOp.op == KvAst_UAdd) &&
                kv::constantOf(e->v.UnaryOp.operand, true, true, true))
                return 1;
            break;
        case KvAstKind_BinOp:
            // This is the shape of a complex literal: -1 + 2j has a signed real on the left and a
            // complex constant on the right. 1 + 2 fails because its right side is an int.
            if ((e->v.BinOp.op == KvAst_Add || e->v.BinOp.op == KvAst_Sub) && kv::signedRealConstant(e->v.BinOp.left) &&
                kv::constantOf(e->v.BinOp.right, false, false, true))
                return 1;
            break;
        default:
            break;
    }
    // Reached by the cases that break as well as by kinds with no case, so a refused sign or sum
    // gets this general message.
    return kv::valueError("patterns may only match literals and attribute lookups");
}

// star_ok is 1 only for the direct items of a sequence pattern. The other calls here pass 0, so
// the permission is not inherited: a star inside an or-pattern is refused even when that
// or-pattern is itself an item of a sequence.
int _KvAST_CheckPattern(KvAstPattern *p, int star_ok) KV_NOEXCEPT {
    if (!p) return kv::valueError("None disallowed in pattern list");
    if (!kv::checkPositions(p) || !kv::stackOk()) return 0;
    switch (p->kind) {
        case KvAstKind_MatchValue:
            return _KvAST_CheckMatchValue(p->v.MatchValue.value);
        case KvAstKind_MatchSingleton: {
            KvObject *v = p->v.MatchSingleton.value;
            // None is recognised by identity and the booleans by type, so 1 and 0 are refused
            // although they equal True and False.
            if (v == Kv_None || (v && KvBool_Check(v))) return 1;
            return kv::valueError("MatchSingleton can only contain True, False and None");
        }
        case KvAstKind_MatchSequence:
            return kv::checkPatterns(p->v.MatchSequence.patterns, 1);
        case KvAstKind_MatchMapping: {
            auto &m = p->v.MatchMapping;
            if (kvAstSeqLen(m.keys) != kvAstSeqLen(m.patterns))
                return kv::valueError("MatchMapping doesn't have the same number of keys as patterns");
            if (m.rest && !_KvAST_CheckCapture(m.rest)) return 0;
            for (Kv_ssize_t i = 0; i < kvAstSeqLen(m.keys); ++i) {
                KvAstExpr *k = m.keys->elements[i];
                if (!k) return kv::valueError("None disallowed in pattern key list");
                if (k->kind == KvAstKind_Constant) {
                    KvObject *v = k->v.Constant.value;
                    // None, True and False are valid keys, but _KvAST_CheckMatchValue would refuse
                    // them, so they skip it.
                    if (v == Kv_None || (v && KvBool_Check(v))) continue;
                }
                if (!_KvAST_CheckMatchValue(k)) return 0;
            }
            return kv::checkPatterns(m.patterns, 0);
        }
        case KvAstKind_MatchClass: {
            auto &c = p->v.MatchClass;
            // Keyword names and their patterns are two parallel lists: Point(x=0) has one entry in
            // each.
            if (kvAstSeqLen(c.kwd_attrs) != kvAstSeqLen(c.kwd_patterns))
                return kv::valueError("MatchClass doesn't have the same number of keyword attributes as patterns");
            if (!_KvAST_CheckExpr(c.cls, KvAst_Load)) return 0;
            // The general check has already run, so the walk starts at a non-null node whose inner
            // expressions are valid.
            if (!kv::isNameOrAttributeChain(c.cls))
                return kv::valueError("MatchClass cls field can only contain Name or Attribute nodes.");
            for (Kv_ssize_t i = 0; i < kvAstSeqLen(c.kwd_attrs); ++i) {
                KvObject *name = c.kwd_attrs->elements[i];
                if (!name) return kv::valueError("None disallowed in identifier list");
                if (!_KvAST_CheckName(name)) return 0;
            }
            return kv::checkPatterns(c.patterns, 0) && kv::checkPatterns(c.kwd_patterns, 0);
        }
        case KvAstKind_MatchStar:
            if (!star_ok) return kv::valueError("can't use MatchStar here");
            return p->v.MatchStar.name ? _KvAST_CheckCapture(p->v.MatchStar.name) : 1;
        case KvAstKind_MatchAs: {
            auto &a = p->v.MatchAs;
            if (a.name && !_KvAST_CheckCapture(a.name)) return 0;
            // Three forms are valid: with neither part it is the wildcard, a name alone is a
            // capture, and both together are "pattern as name". A pattern without a name would say
            // no more than the pattern itself.
            if (a.pattern && !a.name) return kv::valueError("MatchAs must specify a target name if a pattern is given");
            return a.pattern ? _KvAST_CheckPattern(a.pattern, 0) : 1;
        }
        case KvAstKind_MatchOr:
            // A single alternative would be just that pattern, with no bar in the source.
            if (kvAstSeqLen(p->v.MatchOr.patterns) < 2) return kv::valueError("MatchOr requires at least 2 patterns");
            return kv::checkPatterns(p->v.MatchOr.patterns, 0);
        default:
            KvErr_SetString(KvExc_SystemError, "unexpected pattern");
            return 0;
    }
}

}  // extern "C"

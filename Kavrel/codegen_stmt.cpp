// Kavrel/codegen_stmt.cpp: statement dispatch, simple statements, imports and the bodies
// of modules, interactive input and classes.

#include "codegen_impl.h"

#include "errors.h"
#include "listobject.h"
#include "longobject.h"
#include "tupleobject.h"
#include "internal/unicode.h"

namespace kv::cg {
namespace {

// Turns statement nodes into instructions appended to the current unit. Control runs from
// _KvGen_ModuleBody through _KvGen_Body to _KvGen_Statement, which sends a node to its handler and
// wraps the compound kinds in withDepth. A statement consumes what it pushes, so the next one
// starts at the same stack depth. withDepth and _KvCompile_DeferAnnotation share the unit's
// conditional_block_depth, which tells whether an annotation stands inside a compound statement. A
// failing step ends generation with a negative result and leaves the instructions emitted so far
// in the unit.
KvIdentifierRecord kCondAnnotationsId = KV_IDENTIFIER_INIT("__conditional_annotations__");

// Import modes carried in the low two bits of IMPORT_NAME's argument.
constexpr int kImportDefault = 0;
// The mode sits below the name index: index 5 with this mode gives the argument 5 * 4 + 1 = 21.
constexpr int kImportLazy = 1;
constexpr int kImportEager = 2;

// Index of the first dot at or after start, or -1. For "a.b.c", start 0 gives 1, start 2 gives 3
// and start 4 gives -1.
Kv_ssize_t findDot(KvObject *name, Kv_ssize_t start) {
    Kv_ssize_t n = KvUnicode_GET_LENGTH(name);
    for (Kv_ssize_t i = start; i < n; i++) {
        if (KvUnicode_READ_CHAR(name, i) == '.') return i;
    }
    return -1;
}

bool isStarName(KvObject *name) { return isAsciiName(name, "*"); }

bool futureAnnotations(KvCompiler *c) { return (c->future.features & KV_CO_FUTURE_ANNOTATIONS) != 0; }

// The compound statements that make a class-body annotation conditional.
bool isCompound(int kind) {
    // Keep this list in step with the switch in withDepth: a kind named here but not there would
    // reach its default, emit nothing and still count as success.
    switch (kind) {
        case KvAstKind_For:
        case KvAstKind_AsyncFor:
        case KvAstKind_While:
        case KvAstKind_If:
        case KvAstKind_With:
        case KvAstKind_AsyncWith:
        case KvAstKind_Match:
        case KvAstKind_Try:
        case KvAstKind_TryStar:
            return true;
        default:
            return false;
    }
}

// The value is evaluated once, before any target, and the targets are then stored from left to
// right.
int assign(KvCompiler *c, KvAstStmt *s) {
    Loc loc = locOf(s);
    KvAstExprSeq *targets = s->v.Assign.targets;
    Kv_ssize_t n = kvAstSeqLen(targets);
    if (_KvEmit_Expression(c, s->v.Assign.value, 0) < 0) return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        // A store consumes the top of the stack, so every target but the last needs its own copy.
        // For a = b = v the order is v, COPY 1, store a, store b, and the stack is level again.
        if (i < n - 1 && emit(c, loc, COPY, 1)) return -1;
        if (_KvEmit_Expression(c, targets->elements[i], 0) < 0) return -1;
    }
    return 0;
}

int expressionStatement(KvCompiler *c, KvAstStmt *s) {
    Loc loc = locOf(s);
    KvAstExpr *value = s->v.Expr.value;
    // The current unit is never on unit_stack, so an empty stack means the outermost unit. An
    // expression inside a function typed at the prompt is therefore dropped, not printed. This
    // test precedes the one for constants, so a bare 3 at the prompt is still shown. The intrinsic
    // leaves a result of its own, hence the POP_TOP.
    if (c->interactive && KvList_GET_SIZE(c->unit_stack) == 0) {
        if (_KvEmit_Expression(c, value, 0) || emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_PRINT) ||
            emit(c, kNoLoc, POP_TOP))
            return -1;
        return 0;
    }
    // A constant statement (a docstring-like string, a bare number) costs nothing at run time.
    if (value->kind == KvAstKind_Constant) return emit(c, loc, NOP);
    if (_KvEmit_Expression(c, value, 1) < 0) return -1;
    return emit(c, kNoLoc, POP_TOP);
}

// No POP_TOP follows a target, unlike in expressionStatement: visiting a delete target must leave
// nothing on the stack.
int deleteStatement(KvCompiler *c, KvAstStmt *s) {
    KvAstExprSeq *targets = s->v.Delete.targets;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(targets); i++) {
        if (_KvEmit_Expression(c, targets->elements[i], 0) < 0) return -1;
    }
    return 0;
}

// The count tells RAISE_VARARGS how many values to take: 0 for a bare raise, 1 for raise e, 2 for
// raise e from x, with the exception pushed below its cause. A cause is looked at only when there
// is an exception.
int raiseStatement(KvCompiler *c, KvAstStmt *s) {
    int count = 0;
    if (s->v.Raise.exc != nullptr) {
        if (_KvEmit_Expression(c, s->v.Raise.exc, 0) < 0) return -1;
        count = 1;
        if (s->v.Raise.cause != nullptr) {
            if (_KvEmit_Expression(c, s->v.Raise.cause, 0) < 0) return -1;
            count = 2;
        }
    }
    return emit(c, locOf(s), RAISE_VARARGS, count);
}

int breakStatement(KvCompiler *c, KvAstStmt *s) {
    Loc loc = locOf(s);
    KvNestedBlock *loop = nullptr;
    // The NOP gives the break a line of its own even if the jump is later folded away. Unwinding
    // then deals with the blocks opened inside the loop and reports the loop through the pointer,
    // which stays null when there is none.
    if (emit(c, loc, NOP) || _KvGen_UnwindBlockStack(c, &loc, 0, &loop)) return -1;
    if (loop == nullptr) return _KvCompile_RaiseSyntaxError(c, locOf(s), "'break' outside loop");
    // Leaving the loop also drops what the loop itself keeps on the stack, such as a for loop's
    // iterator, so this must come before the jump.
    if (_KvGen_UnwindBlock(c, &loc, loop, 0) < 0) return -1;
    return emit(c, loc, JUMP, loop->exit_label);
}

int continueStatement(KvCompiler *c, KvAstStmt *s) {
    Loc loc = locOf(s);
    KvNestedBlock *loop = nullptr;
    if (emit(c, loc, NOP) || _KvGen_UnwindBlockStack(c, &loc, 0, &loop)) return -1;
    if (loop == nullptr) {
        return _KvCompile_RaiseSyntaxError(c, locOf(s), "'continue' not properly in loop");
    }
    // The loop block is not unwound here, in contrast to breakStatement: the next round still
    // needs what the loop keeps on the stack.
    return emit(c, loc, JUMP, loop->body_label);
}

// Returns one of the modes, or a negative value with a SyntaxError raised; no mode is negative, so
// callers test for < 0. The star check comes first, so a lazy star import inside a function is
// reported as a star error.
int importMode(KvCompiler *c, Loc loc, bool lazy, bool star) {
    if (lazy) {
        if (star) return _KvCompile_RaiseSyntaxError(c, loc, "cannot lazy import *");
        if (c->unit->scope_kind != UNIT_MODULE) {
            return _KvCompile_RaiseSyntaxError(c, loc, "lazy imports only allowed in module scope");
        }
        return kImportLazy;
    }
    // Star imports, imports outside module scope and imports within try, except or finally blocks
    // are marked eager; other unmarked imports get the default.
    if (star || c->unit->scope_kind != UNIT_MODULE || _KvCompile_InImportRestrictingBlock(c)) {
        return kImportEager;
    }
    return kImportDefault;
}

// IMPORT_FROM takes the plain (unmangled) name's index in the names table.
int importFrom(KvCompiler *c, Loc loc, KvObject *name) {
    Kv_ssize_t idx = _KvCompile_DictIndexAdd(c->unit->metadata.names, name);
    if (idx < 0) return -1;
    return emit(c, loc, IMPORT_FROM, static_cast<int>(idx));
}

int withDepth(KvCompiler *c, KvAstStmt *s) {
    // The depth covers the whole statement, nested bodies included. A function or class inside it
    // gets a fresh unit whose depth starts at 0, so its own annotations are not affected by the
    // block around it.
    c->unit->conditional_block_depth++;
    int r;
    switch (s->kind) {
        case KvAstKind_For: r = _KvGen_For(c, s); break;
        case KvAstKind_AsyncFor: r = _KvGen_AsyncFor(c, s); break;
        case KvAstKind_While: r = _KvGen_While(c, s); break;
        case KvAstKind_If: r = _KvGen_If(c, s); break;
        case KvAstKind_With: r = _KvGen_With(c, s, 0); break;
        case KvAstKind_AsyncWith: r = _KvGen_AsyncWith(c, s, 0); break;
        case KvAstKind_Match: r = _KvEmit_MatchStatement(c, s); break;
        case KvAstKind_Try:
            // A try with both handlers and a finally part goes to the finally generator; the
            // except generator is chosen only when the finally body is empty.
            r = kvAstSeqLen(s->v.Try.finalbody) ? _KvGen_TryFinally(c, s) : _KvGen_TryExcept(c, s);
            break;
        case KvAstKind_TryStar:
            r = kvAstSeqLen(s->v.TryStar.finalbody) ? _KvGen_TryStarFinally(c, s)
                                                    : _KvGen_TryStarExcept(c, s);
            break;
        default: r = 0; break;
    }
    // The result is held in r instead of being returned from the switch, so the depth is lowered
    // after a failure too.
    c->unit->conditional_block_depth--;
    return r;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

int _KvGen_Statement(KvCompiler *c, KvAstStmt *s) noexcept {
    // Runs before anything is emitted, so a refusal adds no instructions for this statement.
    if (guardStack() < 0) return -1;
    if (isCompound(s->kind)) return withDepth(c, s);
    switch (s->kind) {
        case KvAstKind_FunctionDef: return _KvGen_FunctionDef(c, s, 0);
        case KvAstKind_AsyncFunctionDef: return _KvGen_FunctionDef(c, s, 1);
        case KvAstKind_ClassDef: return _KvGen_ClassDef(c, s);
        case KvAstKind_TypeAlias: return _KvGen_TypeAlias(c, s);
        case KvAstKind_Return: return _KvGen_Return(c, s);
        case KvAstKind_Delete: return deleteStatement(c, s);
        case KvAstKind_Assign: return assign(c, s);
        case KvAstKind_AugAssign: return _KvEmit_AugmentedAssign(c, s);
        case KvAstKind_AnnAssign: return _KvEmit_AnnotatedAssign(c, s);
        case KvAstKind_Raise: return raiseStatement(c, s);
        case KvAstKind_Assert: return _KvGen_Assert(c, s);
        case KvAstKind_Import: return _KvGen_Import(c, s);
        case KvAstKind_ImportFrom: return _KvGen_ImportFrom(c, s);
        // These declarations produce no code: their effect lies in the scopes that the symbol
        // table reports for the names.
        case KvAstKind_Global:
        case KvAstKind_Nonlocal: return 0;
        case KvAstKind_Expr: return expressionStatement(c, s);
        case KvAstKind_Pass: return emit(c, locOf(s), NOP);
        case KvAstKind_Break: return breakStatement(c, s);
        case KvAstKind_Continue: return continueStatement(c, s);
        // A kind without a case is accepted silently, so a new statement kind needs an entry here
        // or its code will be absent.
        default: return 0;
    }
}

int _KvGen_ModuleBody(KvCompiler *c, KvSourceLocation loc, KvAstStmtSeq *stmts,
                      int is_interactive) noexcept {
    // The empty set is stored before the body runs, so that it exists by the time a conditional
    // annotation is reached.
    if (c->unit->symtable_entry->has_conditional_annotations) {
        KvObject *name = ident(&kCondAnnotationsId);
        if (name == nullptr) return -1;
        Kv_ssize_t idx = _KvCompile_DictIndexAdd(c->unit->metadata.names, name);
        if (idx < 0 || emit(c, loc, BUILD_SET, 0) || emit(c, loc, STORE_NAME, static_cast<int>(idx)))
            return -1;
    }
    return _KvGen_Body(c, loc, stmts, is_interactive);
}

int _KvGen_Body(KvCompiler *c, KvSourceLocation loc, KvAstStmtSeq *stmts, int is_interactive) noexcept {
    KvSymtableEntry *e = c->unit->symtable_entry;
    // With the future feature on, annotations are set up at the start of the body; otherwise they
    // are generated at its end.
    if (futureAnnotations(c) && e->annotations_used && emit(c, loc, SETUP_ANNOTATIONS)) return -1;
    Kv_ssize_t n = kvAstSeqLen(stmts);
    if (n == 0) return 0;
    Kv_ssize_t first = 0;
    // has_docstring guarantees that statement 0 is a constant expression, which the unchecked
    // casts below rely on. Interactive input takes the ordinary path, so a leading string there is
    // printed and not stored.
    if (!is_interactive && e->has_docstring) {
        KvAstExpr *doc = stmts->elements[0]->v.Expr.value;
        KvObject *cleaned = _KvCompile_CleanDoc(doc->v.Constant.value);
        if (_KvEmit_LoadConstSteal(c, locOf(doc), cleaned) < 0 ||
            _KvEmit_NameAccess(c, kNoLoc, _Kv_STR(__doc__), KvAst_Store) < 0)
            return -1;
        // The docstring statement has been dealt with, so the loop starts after it.
        first = 1;
    }
    for (Kv_ssize_t i = first; i < n; i++) {
        if (_KvGen_Statement(c, stmts->elements[i]) < 0) return -1;
    }
    // Must follow the loop, since visiting the statements is what fills the list of deferred
    // annotations.
    if (!futureAnnotations(c)) return _KvGen_DeferredAnnotations(c, loc);
    return 0;
}

int _KvGen_Import(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvAstAliasSeq *names = s->v.Import.names;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(names); i++) {
        KvAstAlias *alias = names->elements[i];
        // IMPORT_NAME takes a level and a list of names from the stack. Level 0 means an absolute
        // import, and None as the list makes it yield the top package for a dotted name.
        if (_KvEmit_LoadConstSteal(c, loc, KvLong_FromLong(0)) < 0 ||
            _KvEmit_LoadConst(c, loc, Kv_None) < 0)
            return -1;
        int mode = importMode(c, loc, s->v.Import.is_lazy != 0, false);
        if (mode < 0) return -1;
        if (_KvEmit_NameIndexed(c, loc, IMPORT_NAME, c->unit->metadata.names, alias->name, 2, mode) < 0)
            return -1;
        if (alias->asname != nullptr) {
            if (_KvGen_ImportAs(c, loc, alias->name, alias->asname) < 0) return -1;
            continue;
        }
        // A dotted import without "as" binds its first part: import a.b.c loads all three modules
        // but stores a.
        Kv_ssize_t dot = findDot(alias->name, 0);
        if (dot < 0) {
            if (_KvEmit_NameAccess(c, loc, alias->name, KvAst_Store) < 0) return -1;
        } else {
            KvObject *head = KvUnicode_Substring(alias->name, 0, dot);
            if (head == nullptr) return -1;
            int r = _KvEmit_NameAccess(c, loc, head, KvAst_Store);
            Kv_DECREF(head);
            if (r < 0) return -1;
        }
    }
    return 0;
}

int _KvGen_ImportAs(KvCompiler *c, KvSourceLocation loc, KvObject *name, KvObject *asname) noexcept {
    Kv_ssize_t dot = findDot(name, 0);
    // On entry the top package is on the stack. For a.b.c as m: IMPORT_FROM b gives [a, b], the
    // swap and pop leave [b], IMPORT_FROM c gives [b, c], then m takes c and the final pop drops
    // b.
    if (dot >= 0) {
        Kv_ssize_t len = KvUnicode_GET_LENGTH(name);
        Kv_ssize_t pos = dot + 1;
        for (;;) {
            Kv_ssize_t next = findDot(name, pos);
            Kv_ssize_t end = next < 0 ? len : next;
            KvObject *part = KvUnicode_Substring(name, pos, end);
            if (part == nullptr) return -1;
            int r = importFrom(c, loc, part);
            Kv_DECREF(part);
            if (r < 0) return -1;
            if (next < 0) break;
            if (emit(c, loc, SWAP, 2) || emit(c, loc, POP_TOP)) return -1;
            pos = next + 1;
        }
        if (_KvEmit_NameAccess(c, loc, asname, KvAst_Store) < 0) return -1;
        return emit(c, loc, POP_TOP);
    }
    return _KvEmit_NameAccess(c, loc, asname, KvAst_Store);
}

int _KvGen_ImportFrom(KvCompiler *c, KvAstStmt *s) noexcept {
    Loc loc = locOf(s);
    KvAstAliasSeq *names = s->v.ImportFrom.names;
    Kv_ssize_t n = kvAstSeqLen(names);
    if (_KvEmit_LoadConstSteal(c, loc, KvLong_FromLong(s->v.ImportFrom.level)) < 0) return -1;
    KvObject *fromlist = KvTuple_New(n);
    if (fromlist == nullptr) return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *name = names->elements[i]->name;
        // KvTuple_SET_ITEM steals a reference, while the alias keeps its own.
        Kv_INCREF(name);
        KvTuple_SET_ITEM(fromlist, i, name);
    }
    if (_KvEmit_LoadConstSteal(c, loc, fromlist) < 0) return -1;
    bool star = n > 0 && isStarName(names->elements[0]->name);
    int mode = importMode(c, loc, s->v.ImportFrom.is_lazy != 0, star);
    if (mode < 0) return -1;
    // A relative import such as from . import x names no module; the level pushed earlier
    // identifies the package.
    KvObject *module = s->v.ImportFrom.module ? s->v.ImportFrom.module : _Kv_EMPTY_STR();
    if (_KvEmit_NameIndexed(c, loc, IMPORT_NAME, c->unit->metadata.names, module, 2, mode) < 0)
        return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstAlias *alias = names->elements[i];
        if (i == 0 && star) {
            // The intrinsic takes the module and leaves a result to pop. Nothing else remains on
            // the stack, so the final POP_TOP must be skipped.
            if (emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_IMPORT_STAR) || emit(c, kNoLoc, POP_TOP))
                return -1;
            return 0;
        }
        // IMPORT_FROM leaves the module beneath the fetched value, so it serves every name in turn
        // and is popped once after the loop.
        if (importFrom(c, loc, alias->name) < 0) return -1;
        KvObject *store = alias->asname ? alias->asname : alias->name;
        if (_KvEmit_NameAccess(c, loc, store, KvAst_Store) < 0) return -1;
    }
    return emit(c, loc, POP_TOP);
}

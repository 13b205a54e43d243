// tests/capi/symtable_tree.h: a small builder of syntax trees for the compiler tests, so
// symbol tables and scopes can be checked without the parser. Every node gets the line
// the builder is told (`at(line)`), column 0 to 1; names and strings are interned and kept
// alive by the arena.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/ast.h"

// Positions of a node made by the builder: the current line, columns 0 to 1.
#define KV_TEST_POS line_, 0, line_, 1

namespace kvtest {

// Creates syntax-tree nodes through the _KvAST_Make constructors, allocating nodes and sequences
// in one arena that the builder owns. Expression methods give pointers that statement methods
// take, and module() or expression() turns the result into a root. The current line is shared
// state: at() changes it for the nodes made afterwards and leaves existing ones alone. Trees stay
// valid only as long as the builder, so a test must finish with them before it goes out of scope.
class TreeBuilder {
public:
    TreeBuilder() : arena_(_KvArena_New()) {}
    // Frees the nodes, the sequences and the string and number objects registered with the arena
    // in one go, so nothing handed out by the builder is released on its own. The pointer is null
    // if the arena could not be created.
    ~TreeBuilder() {
        if (arena_) _KvArena_Free(arena_);
    }
    // A copy would hold the same arena pointer, and both destructors would then free it. Declaring
    // these also keeps the compiler from adding move operations.
    TreeBuilder(const TreeBuilder &) = delete;
    TreeBuilder &operator=(const TreeBuilder &) = delete;

    KvArena *arena() { return arena_; }
    /// Line given to the nodes made from now on.
    TreeBuilder &at(int line) {
        line_ = line;
        return *this;
    }
    int line() const { return line_; }

    // The new reference goes to the arena, so the returned pointer is borrowed and callers must
    // not release it. Interning makes equal names share one object.
    KvObject *id(const char *s) {
        KvObject *o = KvUnicode_InternFromString(s);
        _KvArena_AddKvObject(arena_, o);
        return o;
    }

    // ---- expressions ----
    KvAstExpr *name(const char *n, int ctx = KvAst_Load) { return _KvAST_MakeName(id(n), ctx, KV_TEST_POS, arena_); }
    KvAstExpr *store(const char *n) { return name(n, KvAst_Store); }
    KvAstExpr *str(const char *s) { return constant(KvUnicode_FromString(s)); }
    KvAstExpr *num(long v) { return constant(KvLong_FromLong(v)); }
    // Takes over the caller's reference by registering it with the arena. Pass a fresh object, as
    // str() and num() do, and don't release it afterwards.
    KvAstExpr *constant(KvObject *owned) {
        _KvArena_AddKvObject(arena_, owned);
        return _KvAST_MakeConstant(owned, nullptr, KV_TEST_POS, arena_);
    }
    // Without arguments this still passes a sequence, of size 0, whereas callKw() passes nullptr
    // for the positional arguments.
    KvAstExpr *call(KvAstExpr *f, std::initializer_list<KvAstExpr *> args = {}) {
        return _KvAST_MakeCall(f, exprs(args), nullptr, KV_TEST_POS, arena_);
    }
    // Builds a call with exactly one keyword argument and no positional ones: callKw(f, "k", v)
    // stands for `f(k=v)`.
    KvAstExpr *callKw(KvAstExpr *f, const char *kw, KvAstExpr *value) {
        KvAstKeywordSeq *k = _KvArenaSeq_NewKeyword(1, arena_);
        k->elements[0] = _KvAST_MakeKeyword(id(kw), value, KV_TEST_POS, arena_);
        return _KvAST_MakeCall(f, nullptr, k, KV_TEST_POS, arena_);
    }
    // The context applies to the outer attribute only, and `v` keeps its own. For the target of
    // `x.a = 1`, pass KvAst_Store here and leave x as a load.
    KvAstExpr *attr(KvAstExpr *v, const char *a, int ctx = KvAst_Load) {
        return _KvAST_MakeAttribute(v, id(a), ctx, KV_TEST_POS, arena_);
    }
    // The target is made through store(), because a named expression binds it: walrus("x", num(1))
    // stands for `(x := 1)`.
    KvAstExpr *walrus(const char *target, KvAstExpr *value) {
        return _KvAST_MakeNamedExpr(store(target), value, KV_TEST_POS, arena_);
    }
    KvAstExpr *await(KvAstExpr *v) { return _KvAST_MakeAwait(v, KV_TEST_POS, arena_); }
    KvAstExpr *yield(KvAstExpr *v = nullptr) { return _KvAST_MakeYield(v, KV_TEST_POS, arena_); }
    KvAstExpr *lambda(std::initializer_list<const char *> params, KvAstExpr *body) {
        return _KvAST_MakeLambda(arguments(params), body, KV_TEST_POS, arena_);
    }
    /// [elt for target in iter] (kind: 'l'ist, 's'et, 'g'enerator expression).
    KvAstExpr *comp(char kind, KvAstExpr *elt, const char *target, KvAstExpr *iter, bool isAsync = false) {
        // There is exactly one `for` clause and it has no conditions. Any kind other than 's' or
        // 'g' falls through to the list form, so 'l' is never tested for.
        KvAstComprehensionSeq *g = _KvArenaSeq_NewComprehension(1, arena_);
        g->elements[0] = _KvAST_MakeComprehension(store(target), iter, nullptr, isAsync ? 1 : 0, arena_);
        if (kind == 's') return _KvAST_MakeSetComp(elt, g, KV_TEST_POS, arena_);
        if (kind == 'g') return _KvAST_MakeGeneratorExp(elt, g, KV_TEST_POS, arena_);
        return _KvAST_MakeListComp(elt, g, KV_TEST_POS, arena_);
    }

    // ---- statements ----
    KvAstStmt *expr(KvAstExpr *e) { return _KvAST_MakeExpr(e, KV_TEST_POS, arena_); }
    KvAstStmt *assign(const char *target, KvAstExpr *value) {
        return _KvAST_MakeAssign(exprs({store(target)}), value, nullptr, KV_TEST_POS, arena_);
    }
    // Uses the target as it is, so the caller must already have given it the store context.
    // assign() does that itself for plain names.
    KvAstStmt *assignTo(KvAstExpr *target, KvAstExpr *value) {
        return _KvAST_MakeAssign(exprs({target}), value, nullptr, KV_TEST_POS, arena_);
    }
    KvAstStmt *ret(KvAstExpr *v = nullptr) { return _KvAST_MakeReturn(v, KV_TEST_POS, arena_); }
    KvAstStmt *pass() { return _KvAST_MakePass(KV_TEST_POS, arena_); }
    KvAstStmt *global(std::initializer_list<const char *> names) {
        return _KvAST_MakeGlobal(identifiers(names), KV_TEST_POS, arena_);
    }
    KvAstStmt *nonlocal(std::initializer_list<const char *> names) {
        return _KvAST_MakeNonlocal(identifiers(names), KV_TEST_POS, arena_);
    }
    // With a null value the node is a bare annotation, `x: T`, which declares the name without
    // assigning to it.
    KvAstStmt *annAssign(const char *target, KvAstExpr *annotation, KvAstExpr *value = nullptr) {
        return _KvAST_MakeAnnAssign(store(target), annotation, value, 1, KV_TEST_POS, arena_);
    }
    KvAstStmt *ifStmt(KvAstExpr *test, std::initializer_list<KvAstStmt *> body) {
        return _KvAST_MakeIf(test, stmts(body), nullptr, KV_TEST_POS, arena_);
    }
    // A null module leaves the name out, as relative imports need: importFrom(nullptr, {"a"}, 1)
    // stands for `from . import a`. Each name becomes an alias without an `as` part.
    KvAstStmt *importFrom(const char *module, std::initializer_list<const char *> names, int level = 0,
                          int lazy = 0) {
        KvAstAliasSeq *a = _KvArenaSeq_NewAlias(static_cast<Kv_ssize_t>(names.size()), arena_);
        Kv_ssize_t i = 0;
        for (const char *n : names) a->elements[i++] = _KvAST_MakeAlias(id(n), nullptr, KV_TEST_POS, arena_);
        return _KvAST_MakeImportFrom(module ? id(module) : nullptr, a, level, lazy, KV_TEST_POS, arena_);
    }
    // The name is stored whole, so "a.b" becomes one identifier containing the dot and is not
    // split.
    KvAstStmt *import(const char *name, int lazy = 0) {
        KvAstAliasSeq *a = _KvArenaSeq_NewAlias(1, arena_);
        a->elements[0] = _KvAST_MakeAlias(id(name), nullptr, KV_TEST_POS, arena_);
        return _KvAST_MakeImport(a, lazy, KV_TEST_POS, arena_);
    }
    KvAstStmt *tryFinally(std::initializer_list<KvAstStmt *> body, std::initializer_list<KvAstStmt *> fin) {
        return _KvAST_MakeTry(stmts(body), nullptr, nullptr, stmts(fin), KV_TEST_POS, arena_);
    }
    KvAstStmt *func(const char *n, std::initializer_list<const char *> params, std::initializer_list<KvAstStmt *> body,
                    bool isAsync = false) {
        // Both constructors receive the same arguments, so an async function differs from a plain
        // one only in its node kind. The last nullptr before the position is the slot that
        // genericFunc() fills with type parameters.
        if (isAsync)
            return _KvAST_MakeAsyncFunctionDef(id(n), arguments(params), stmts(body), nullptr, nullptr, nullptr,
                                               nullptr, KV_TEST_POS, arena_);
        return _KvAST_MakeFunctionDef(id(n), arguments(params), stmts(body), nullptr, nullptr, nullptr, nullptr, KV_TEST_POS,
                                      arena_);
    }
    /// A generic function `def n[T](): body`.
    KvAstStmt *genericFunc(const char *n, const char *typeParam, std::initializer_list<KvAstStmt *> body) {
        KvAstTypeParamSeq *tps = _KvArenaSeq_NewTypeParam(1, arena_);
        tps->elements[0] = _KvAST_MakeTypeVar(id(typeParam), nullptr, nullptr, KV_TEST_POS, arena_);
        return _KvAST_MakeFunctionDef(id(n), arguments({}), stmts(body), nullptr, nullptr, nullptr, tps, KV_TEST_POS, arena_);
    }
    KvAstStmt *cls(const char *n, std::initializer_list<KvAstStmt *> body) {
        return _KvAST_MakeClassDef(id(n), nullptr, nullptr, stmts(body), nullptr, nullptr, KV_TEST_POS, arena_);
    }

    KvAstMod *module(std::initializer_list<KvAstStmt *> body) { return _KvAST_MakeModule(stmts(body), nullptr, arena_); }
    KvAstMod *expression(KvAstExpr *e) { return _KvAST_MakeExpression(e, arena_); }

    // All names land in one sequence, and the other parameter slots stay null. Columns advance by
    // 3: the first parameter spans 0 to 1, the second 3 to 4, the third 6 to 7.
    KvAstArguments *arguments(std::initializer_list<const char *> params) {
        KvAstArgSeq *a = _KvArenaSeq_NewArg(static_cast<Kv_ssize_t>(params.size()), arena_);
        Kv_ssize_t i = 0;
        int col = 0;
        for (const char *p : params) {
            // Distinct columns, so errors about one parameter can be located.
            a->elements[i++] = _KvAST_MakeArg(id(p), nullptr, nullptr, line_, col, line_, col + 1, arena_);
            col += 3;
        }
        return _KvAST_MakeArguments(nullptr, a, nullptr, nullptr, nullptr, nullptr, nullptr, arena_);
    }
    // Copies the pointers into an arena sequence, because the array behind an initializer_list is
    // gone once the calling expression ends. The size is fixed up front and the loop fills each
    // slot.
    KvAstStmtSeq *stmts(std::initializer_list<KvAstStmt *> list) {
        KvAstStmtSeq *s = _KvArenaSeq_NewStmt(static_cast<Kv_ssize_t>(list.size()), arena_);
        Kv_ssize_t i = 0;
        for (KvAstStmt *x : list) s->elements[i++] = x;
        return s;
    }
    KvAstExprSeq *exprs(std::initializer_list<KvAstExpr *> list) {
        KvAstExprSeq *s = _KvArenaSeq_NewExpr(static_cast<Kv_ssize_t>(list.size()), arena_);
        Kv_ssize_t i = 0;
        for (KvAstExpr *x : list) s->elements[i++] = x;
        return s;
    }
    KvAstIdentifierSeq *identifiers(std::initializer_list<const char *> list) {
        KvAstIdentifierSeq *s = _KvArenaSeq_NewIdentifier(static_cast<Kv_ssize_t>(list.size()), arena_);
        Kv_ssize_t i = 0;
        for (const char *x : list) s->elements[i++] = id(x);
        return s;
    }

private:
    KvArena *arena_;
    // Starts at 1, so trees built without calling at() still have a line that counts from 1.
    int line_ = 1;
};

}  // namespace kvtest

#undef KV_TEST_POS

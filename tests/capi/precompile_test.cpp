// tests/capi/precompile_test.cpp: the tree dump helper the parser tests share, and the
// pre-compilation pass over syntax trees.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/ast_precompile.h"
#include "internal/parser.h"
#include "internal/state.h"
#include "ast_dump.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

// Owns one KvArena for the length of a test. Nodes are built in it, and objects given to own() are
// registered with it, so no test frees a node by hand. Anything read from a tree must be read
// while this object is in scope. Copying is deleted because two copies would both free the same
// arena.
struct Arena {
    KvArena *a = _KvArena_New();
    ~Arena() { if (a) _KvArena_Free(a); }
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    /// A string or int owned by the arena.
    KvObject *str(const char *s) { return own(KvUnicode_FromString(s)); }
    KvObject *num(long v) { return own(KvLong_FromLong(v)); }
    // Hands the caller's reference to the arena. If registration fails the reference is dropped
    // here and null is returned, so the object is not leaked. A null argument, such as a failed
    // constructor's result, comes back as null, which lets str() and num() pass theirs on
    // unchecked.
    KvObject *own(KvObject *o) {
        if (!o || _KvArena_AddKvObject(a, o) < 0) {
            Kv_XDECREF(o);
            return nullptr;
        }
        return o;
    }
    // The end column is the start column plus the byte length of the identifier, so name("x")
    // spans 1:0-1:1 and a three-letter name at column 4 ends at column 7.
    KvAstExpr *name(const char *id, int line = 1, int col = 0) {
        return _KvAST_MakeName(str(id), KvAst_Load, line, col, line,
                               col + static_cast<int>(strlen(id)), a);
    }
    // The width cannot be worked out from an object, so the caller gives endCol. The default of 1
    // suits a one-digit number at column 0.
    KvAstExpr *constant(KvObject *v, int line = 1, int col = 0, int endCol = 1) {
        return _KvAST_MakeConstant(v, nullptr, line, col, line, endCol, a);
    }
    // Shared body of exprs() and stmts(). T is named by the caller, while S follows from the typed
    // constructor passed as make. Items are stored in list order and null items are kept, which
    // the dict test needs for its unpacking key.
    template <class T, class S>
    S *seq(std::initializer_list<T *> items, S *(*make)(Kv_ssize_t, KvArena *)) {
        S *s = make(static_cast<Kv_ssize_t>(items.size()), a);
        Kv_ssize_t i = 0;
        for (T *x : items) s->elements[i++] = x;
        return s;
    }
    KvAstExprSeq *exprs(std::initializer_list<KvAstExpr *> items) {
        return seq<KvAstExpr>(items, _KvArenaSeq_NewExpr);
    }
    KvAstStmtSeq *stmts(std::initializer_list<KvAstStmt *> items) {
        return seq<KvAstStmt>(items, _KvArenaSeq_NewStmt);
    }
};

// ---- the dump helper ----

TEST(AstDump, ExpressionStatementInModule) {
    Arena ar;
    // The tree for x + 1, with the constant placed at columns 4 to 5 so that the positioned dump
    // below can tell it from the operator node, which covers 0 to 5.
    KvAstExpr *sum = _KvAST_MakeBinOp(ar.name("x"), KvAst_Add, ar.constant(ar.num(1), 1, 4, 5),
                                      1, 0, 1, 5, ar.a);
    KvAstStmt *st = _KvAST_MakeExpr(sum, 1, 0, 1, 5, ar.a);
    KvAstMod *m = _KvAST_MakeModule(ar.stmts({st}), nullptr, ar.a);
    ASSERT_NE(m, nullptr) << kvtest::pendingMessage();
    // Without the second argument positions are left out. With true, each positioned node gets
    // @line:col-endLine:endCol after its name, while Module, Load and Add have no position to
    // show.
    EXPECT_EQ(kvtest::astDump(m),
              "Module(body=[Expr(value=BinOp(left=Name(id='x', ctx=Load()), op=Add(), "
              "right=Constant(value=1)))])");
    EXPECT_EQ(kvtest::astDump(m, true),
              "Module(body=[Expr@1:0-1:5(value=BinOp@1:0-1:5(left=Name@1:0-1:1(id='x', ctx=Load()), "
              "op=Add(), right=Constant@1:4-1:5(value=1)))])");
}

TEST(AstDump, SequencesEnumeratorsRecordsAndAbsentFields) {
    Arena ar;
    // {**d, 'k': None} — the null key of an unpacking prints as None.
    KvAstExprSeq *keys = ar.exprs({nullptr, ar.constant(ar.str("k"))});
    KvAstExprSeq *values = ar.exprs({ar.name("d"), ar.constant(Kv_None)});
    // Keys and values are parallel sequences of equal length: the null key at index 0 pairs with
    // the name d at index 0 of values.
    KvAstExpr *dict = _KvAST_MakeDict(keys, values, 1, 0, 1, 15, ar.a);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(kvtest::astDump(dict),
              "Dict(keys=[None, Constant(value='k')], values=[Name(id='d', ctx=Load()), "
              "Constant(value=None)])");

    // a < b not in c: comparison operators are an integer sequence.
    KvAstIntSeq *ops = _KvArenaSeq_NewInt(2, ar.a);
    ops->elements[0] = KvAst_Lt;
    ops->elements[1] = KvAst_NotIn;
    // A chained comparison keeps one left operand and then as many operators as comparators, here
    // two of each.
    KvAstExpr *cmp = _KvAST_MakeCompare(ar.name("a"), ops, ar.exprs({ar.name("b"), ar.name("c")}),
                                        1, 0, 1, 14, ar.a);
    EXPECT_EQ(kvtest::astDump(cmp),
              "Compare(left=Name(id='a', ctx=Load()), ops=[Lt(), NotIn()], "
              "comparators=[Name(id='b', ctx=Load()), Name(id='c', ctx=Load())])");

    // from ..m import x as y: identifiers, integers and the positioned alias record.
    KvAstAliasSeq *names = _KvArenaSeq_NewAlias(1, ar.a);
    names->elements[0] = _KvAST_MakeAlias(ar.str("x"), ar.str("y"), 1, 15, 1, 21, ar.a);
    // The 2 is the relative import level, one for each leading dot. It is dumped after the names
    // as level=2.
    KvAstStmt *imp = _KvAST_MakeImportFrom(ar.str("m"), names, 2, 0, 1, 0, 1, 21, ar.a);
    EXPECT_EQ(kvtest::astDump(imp), "ImportFrom(module='m', names=[alias(name='x', asname='y')], level=2)");
    EXPECT_EQ(kvtest::astDump(imp, true),
              "ImportFrom@1:0-1:21(module='m', names=[alias@1:15-1:21(name='x', asname='y')], level=2)");

    // An empty module and a field-less statement.
    EXPECT_EQ(kvtest::astDump(_KvAST_MakeModule(nullptr, nullptr, ar.a)), "Module()");
    EXPECT_EQ(kvtest::astDump(_KvAST_MakePass(1, 0, 1, 4, ar.a)), "Pass()");
    // The cast picks the expression overload of astDump, since a bare nullptr would not say which
    // node type is meant.
    EXPECT_EQ(kvtest::astDump(static_cast<KvAstExpr *>(nullptr)), "None");
    EXPECT_EQ(kvtest::astDumpSeq(ar.exprs({ar.name("q")})), "[Name(id='q', ctx=Load())]");
}

TEST(AstDump, BrokenTreesStayVisible) {
    Arena ar;
    KvAstExpr *n = ar.name("x");
    // Zero is not one of the context enumerators, so the dump prints a marker in its place and
    // still shows the fields around it.
    n->v.Name.ctx = 0;  // a required enumerator missing
    EXPECT_EQ(kvtest::astDump(n), "Name(id='x', ctx=<null>)");
    // With an unknown kind the dump cannot tell which fields the node has. It prints just the
    // marker, so the context broken above no longer appears.
    n->kind = 999;
    EXPECT_EQ(kvtest::astDump(n), "<bad expr kind 999>");
}

}  // namespace

// ---- the pre-compilation pass ----

namespace {

/// Compact tree building for the pass tests; every node is placed at line 1, columns given.
struct Trees : Arena {
    KvAstExpr *bin(KvAstExpr *l, int op, KvAstExpr *r) { return _KvAST_MakeBinOp(l, op, r, 1, 0, 1, 20, a); }
    KvAstExpr *unary(int op, KvAstExpr *x) { return _KvAST_MakeUnaryOp(op, x, 1, 0, 1, 5, a); }
    KvAstExpr *tuple(std::initializer_list<KvAstExpr *> elts) {
        return _KvAST_MakeTuple(exprs(elts), KvAst_Load, 1, 10, 1, 20, a);
    }
    // The end column is one more than the byte length of the text, so s("two") spans 1:0-1:4. The
    // docstring test relies on this when it compares positions.
    KvAstExpr *s(const char *text) { return constant(str(text), 1, 0, 1 + static_cast<int>(strlen(text))); }
    KvAstExpr *n(long v) { return constant(num(v)); }
    KvAstStmt *expr(KvAstExpr *e, int line = 1) { return _KvAST_MakeExpr(e, line, 0, line, 9, a); }
    KvAstStmt *ret(int line) { return _KvAST_MakeReturn(nullptr, line, 4, line, 10, a); }
    KvAstStmt *brk(int line) { return _KvAST_MakeBreak(line, 4, line, 9, a); }
    KvAstStmt *cont(int line) { return _KvAST_MakeContinue(line, 4, line, 12, a); }
    KvAstStmt *pass() { return _KvAST_MakePass(1, 0, 1, 4, a); }
    // The try body is a lone Pass, with no handlers and no else, so whatever warning a test sees
    // must come from the statements given for the finally block.
    KvAstStmt *tryFinally(std::initializer_list<KvAstStmt *> finalbody) {
        return _KvAST_MakeTry(stmts({pass()}), nullptr, nullptr, stmts(finalbody), 1, 0, 9, 0, a);
    }
    // The loop target needs a Store context, so it is built directly instead of with name(), which
    // makes Load names.
    KvAstStmt *forLoop(std::initializer_list<KvAstStmt *> body) {
        return _KvAST_MakeFor(_KvAST_MakeName(str("x"), KvAst_Store, 1, 4, 1, 5, a), name("y"), stmts(body),
                              nullptr, nullptr, 1, 0, 9, 0, a);
    }
    KvAstStmt *whileLoop(std::initializer_list<KvAstStmt *> body) {
        return _KvAST_MakeWhile(name("c"), stmts(body), nullptr, 1, 0, 9, 0, a);
    }
    // A function f with no parameters, decorators or annotations. Its body is the only part that a
    // test varies.
    KvAstStmt *def(std::initializer_list<KvAstStmt *> body) {
        return _KvAST_MakeFunctionDef(str("f"), _KvAST_MakeArguments(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                     nullptr, nullptr, a),
                                      stmts(body), nullptr, nullptr, nullptr, nullptr, 1, 0, 9, 0, a);
    }
    KvAstMod *module(std::initializer_list<KvAstStmt *> body) { return _KvAST_MakeModule(stmts(body), nullptr, a); }

    /// Runs the pass on a module; "ok" or the pending error.
    std::string run(KvAstMod *m, int optimize = 0, int check_only = 0, int warn_finally = 1) {
        // A builder that failed yields a null module. Returning text instead of running the pass
        // makes the test's comparison fail with the cause in its message.
        if (!m) return "<no tree: " + kvtest::pendingMessage() + ">";
        KvObject *file = KvUnicode_FromString("<test>");
        // The pass returns 1 on success, and any other result is turned into the pending error's
        // text. The literal 0 is the feature flags argument, which the annotation test varies by
        // calling the pass itself.
        int rc = _KvAST_PreCompilePass(m, a, file, optimize, 0, check_only, warn_finally, nullptr);
        Kv_XDECREF(file);
        return rc == 1 ? "ok" : kvtest::pendingMessage();
    }
    /// The pass over one expression statement; the statement's value afterwards.
    std::string runExpr(KvAstExpr *e, int optimize = 0, int check_only = 0) {
        // The leading Pass keeps the expression out of the docstring position. Otherwise a plain
        // string at level 2 would be dropped or replaced, and index 1 below would not find the
        // statement.
        KvAstMod *m = module({pass(), expr(e)});
        std::string r = run(m, optimize, check_only);
        if (r != "ok") return r;
        // The value is read back through the statement and not through e, so the result is what a
        // later consumer of the tree would find there.
        return kvtest::astDump(m->v.Module.body->elements[1]->v.Expr.value);
    }
};

// Expected dump of one formatted name. conv is the character code of the conversion letter: 115
// for s, 114 for r and 97 for a. A null spec leaves format_spec out, as the dump omits absent
// fields.
std::string fv(const char *id, int conv, const char *spec = nullptr) {
    std::string s = "FormattedValue(value=Name(id='" + std::string(id) + "', ctx=Load()), conversion=" +
                    std::to_string(conv);
    if (spec) s += ", format_spec=Constant(value='" + std::string(spec) + "')";
    return s + ")";
}

TEST(PreCompile, PercentFormatBecomesJoinedStr) {
    // In % formatting a width pads on the left, while format specs left-align strings by default.
    // So "%5s" needs the spec ">5" and "%-5s" just "5". A dot without digits means precision 0,
    // which turns "%7.r" into ">7.0". The flags 0, +, space and # add nothing to the spec. Widths
    // and precisions of two digits are converted, as in "%-12.34s", but three digits leave the
    // operator in place.
    struct Case {
        const char *format;
        // Size of the right-hand tuple. It must equal the number of conversions: "%s %s" with one
        // argument and "%s" with two both stay as they are, so that the mismatch is raised when
        // the program runs. "%%" uses up no argument.
        int nargs;
        std::string expected;  // empty: the BinOp stays
    } cases[] = {
        {"%s and %r", 2, "JoinedStr(values=[" + fv("a", 115) + ", Constant(value=' and '), " + fv("b", 114) + "])"},
        {"<%5s>", 1, "JoinedStr(values=[Constant(value='<'), " + fv("a", 115, ">5") + ", Constant(value='>')])"},
        {"%-5s", 1, "JoinedStr(values=[" + fv("a", 115, "5") + "])"},
        {"%.3a", 1, "JoinedStr(values=[" + fv("a", 97, ".3") + "])"},
        {"%05s", 1, "JoinedStr(values=[" + fv("a", 115, ">5") + "])"},
        {"%+ #s", 1, "JoinedStr(values=[" + fv("a", 115) + "])"},
        {"%7.r", 1, "JoinedStr(values=[" + fv("a", 114, ">7.0") + "])"},
        {"%-12.34s", 1, "JoinedStr(values=[" + fv("a", 115, "12.34") + "])"},
        {"100%%", 0, "JoinedStr(values=[Constant(value='100%')])"},
        {"%%%s%%", 1, "JoinedStr(values=[Constant(value='%'), " + fv("a", 115) + ", Constant(value='%')])"},
        {"", 0, "JoinedStr()"},
        {"\xc3\xa9%s\xe2\x82\xac", 1,
         "JoinedStr(values=[Constant(value='\xc3\xa9'), " + fv("a", 115) + ", Constant(value='\xe2\x82\xac')])"},
        // Left for run time:
        {"%123s", 1, ""}, {"%d", 1, ""}, {"%(k)s", 1, ""}, {"%*s", 1, ""}, {"%s %s", 1, ""},
        {"%s", 2, ""}, {"abc %", 0, ""}, {"%s %", 1, ""}, {"%5", 1, ""}, {"%.", 1, ""}, {"%.123s", 1, ""},
    };
    const char *names[] = {"a", "b"};
    for (const Case &c : cases) {
        // Each case gets its own arena and tree, because the pass rewrites nodes in place.
        Trees t;
        std::vector<KvAstExpr *> args;
        // The argument count is known only at run time, so the sequence is allocated by size
        // instead of through exprs(). With nargs 0 the right operand is an empty tuple, as in
        // '100%%' % ().
        KvAstExprSeq *elts = _KvArenaSeq_NewExpr(c.nargs, t.a);
        for (int i = 0; i < c.nargs; ++i) elts->elements[i] = t.name(names[i]);
        KvAstExpr *tup = _KvAST_MakeTuple(elts, KvAst_Load, 1, 10, 1, 20, t.a);
        KvAstExpr *e = t.bin(t.s(c.format), KvAst_Mod, tup);
        // Taken before the pass runs, since e itself is changed by it. For the cases with no
        // expected text this dump is the expected result.
        std::string before = kvtest::astDump(e);
        std::string after = t.runExpr(e);
        EXPECT_EQ(after, c.expected.empty() ? before : c.expected) << "format: " << c.format;
    }
}

TEST(PreCompile, PercentFormatPositionsAndIdentity) {
    Trees t;
    KvAstExpr *arg = _KvAST_MakeName(t.str("v"), KvAst_Load, 2, 3, 2, 4, t.a);
    KvAstExpr *e = _KvAST_MakeBinOp(t.s("x=%s"), KvAst_Mod, _KvAST_MakeTuple(t.exprs({arg}), KvAst_Load, 2, 2, 2, 6, t.a),
                                    1, 0, 2, 6, t.a);
    KvAstMod *m = t.module({t.expr(e)});
    ASSERT_EQ(t.run(m), "ok");
    // The parent statement still points at the same node, so code holding a pointer to the
    // operator sees the JoinedStr without any parent being updated.
    EXPECT_EQ(m->v.Module.body->elements[0]->v.Expr.value, e) << "rewritten in place";
    EXPECT_EQ(kvtest::astDump(e, true),
              "JoinedStr@1:0-2:6(values=[Constant@-1:-1--1:-1(value='x='), "
              "FormattedValue@2:3-2:4(value=Name@2:3-2:4(id='v', ctx=Load()), conversion=115)])");
}

TEST(PreCompile, PercentFormatNeedsStrTupleAndNoStarred) {
    Trees t;
    // Not a tuple display on the right.
    EXPECT_EQ(t.runExpr(t.bin(t.s("%s"), KvAst_Mod, t.name("a"))),
              "BinOp(left=Constant(value='%s'), op=Mod(), right=Name(id='a', ctx=Load()))");
    // A starred element: the argument count is unknown.
    KvAstExpr *star = _KvAST_MakeStarred(t.name("a"), KvAst_Load, 1, 11, 1, 13, t.a);
    EXPECT_EQ(t.runExpr(t.bin(t.s("%s"), KvAst_Mod, t.tuple({star}))),
              "BinOp(left=Constant(value='%s'), op=Mod(), right=Tuple(elts=[Starred(value=Name(id='a', "
              "ctx=Load()), ctx=Load())], ctx=Load()))");
    // Another operator, a bytes format, and check-only.
    EXPECT_EQ(t.runExpr(t.bin(t.s("%s"), KvAst_Add, t.tuple({t.name("a")}))).substr(0, 6), "BinOp(");
    // The format has to be a str. Formatting with bytes gives bytes, which a JoinedStr cannot
    // express.
    KvAstExpr *bytesFmt = t.constant(t.own(KvBytes_FromString("%s")));
    EXPECT_EQ(t.runExpr(t.bin(bytesFmt, KvAst_Mod, t.tuple({t.name("a")}))).substr(0, 6), "BinOp(");
    // The trailing arguments are optimize 0 and check_only 1. Comparing the first six characters
    // is enough to show that the root is still an operator node.
    EXPECT_EQ(t.runExpr(t.bin(t.s("%s"), KvAst_Mod, t.tuple({t.name("a")})), 0, 1).substr(0, 6), "BinOp(");
    // Operands are visited first, so a nested format inside an argument is rewritten too.
    KvAstExpr *inner = t.bin(t.s("%r"), KvAst_Mod, t.tuple({t.name("b")}));
    // The inner operator becomes a JoinedStr holding b with conversion 114. The outer one then
    // wraps that node as its argument with conversion 115, between the literals '[' and ']'.
    EXPECT_EQ(t.runExpr(t.bin(t.s("[%s]"), KvAst_Mod, t.tuple({inner}))),
              "JoinedStr(values=[Constant(value='['), FormattedValue(value=JoinedStr(values=[" + fv("b", 114) +
                  "]), conversion=115), Constant(value=']')])");
}

TEST(PreCompile, DebugName) {
    // The replacement is True at level 0 and False at levels 1 and 2. It needs a Load context and
    // a full run: as a target of assignment or deletion, or with check_only set, the name stays a
    // Name.
    struct Case {
        int optimize, check_only, ctx;
        const char *expected;
    } cases[] = {
        {0, 0, KvAst_Load, "Constant(value=True)"},
        {1, 0, KvAst_Load, "Constant(value=False)"},
        {2, 0, KvAst_Load, "Constant(value=False)"},
        {0, 1, KvAst_Load, "Name(id='__debug__', ctx=Load())"},
        {0, 0, KvAst_Store, "Name(id='__debug__', ctx=Store())"},
        {0, 0, KvAst_Del, "Name(id='__debug__', ctx=Del())"},
    };
    for (const Case &c : cases) {
        Trees t;
        KvAstExpr *e = _KvAST_MakeName(t.str("__debug__"), c.ctx, 1, 0, 1, 9, t.a);
        EXPECT_EQ(t.runExpr(e, c.optimize, c.check_only), c.expected) << c.optimize << c.check_only << c.ctx;
    }
    Trees t;
    // The identifier must match in full, so a name lacking the trailing underscores is left alone.
    EXPECT_EQ(t.runExpr(t.name("__debug")), "Name(id='__debug', ctx=Load())");
    // Inside a deeper expression, and the position survives the change of kind.
    KvAstExpr *d = _KvAST_MakeName(t.str("__debug__"), KvAst_Load, 1, 4, 1, 13, t.a);
    KvAstExpr *call = _KvAST_MakeCall(t.name("f"), t.exprs({d}), nullptr, 1, 0, 1, 14, t.a);
    EXPECT_EQ(t.runExpr(call), "Call(func=Name(id='f', ctx=Load()), args=[Constant(value=True)])");
    // d still points at the argument node after the call is processed, which shows that the name
    // was turned into a constant in place and kept its columns 4 to 13.
    EXPECT_EQ(kvtest::astDump(d, true), "Constant@1:4-1:13(value=True)");
}

/// match s: case <value>: pass — the case's pattern after the pass.
std::string foldedPattern(Trees &t, KvAstPattern *pattern, int check_only = 0) {
    // Value patterns occur only inside a match statement, so the pattern is wrapped in a one-case
    // match with no guard before the module goes through the pass.
    KvAstMatchCaseSeq *cases = _KvArenaSeq_NewMatchCase(1, t.a);
    cases->elements[0] = _KvAST_MakeMatchCase(pattern, nullptr, t.stmts({t.pass()}), t.a);
    KvAstStmt *match = _KvAST_MakeMatch(t.name("s"), cases, 1, 0, 2, 8, t.a);
    std::string r = t.run(t.module({match}), 0, check_only);
    // The pattern is dumped through the caller's pointer, which works because folding changes the
    // expression nodes below it in place. If the pass fails, its error text is returned and will
    // not match the expected dump.
    return r == "ok" ? kvtest::astDump(pattern) : r;
}

KvAstPattern *valuePattern(Trees &t, KvAstExpr *e) { return _KvAST_MakeMatchValue(e, 1, 0, 1, 5, t.a); }

TEST(PreCompile, PatternConstantsFold) {
    Trees t;
    KvObject *twoAndHalf = t.own(KvFloat_FromDouble(2.5));
    // Left operands are folded first, so -1 - 2 becomes -1 and then -3, and (1 + 2) - 10 becomes 3
    // and then -7. A unary minus on the right blocks the whole node: in 1 - (-2) neither the
    // subtraction nor the inner -2 is folded.
    struct Case {
        KvAstExpr *value;
        const char *expected;
    } cases[] = {
        {t.unary(KvAst_USub, t.n(1)), "MatchValue(value=Constant(value=-1))"},
        {t.unary(KvAst_UAdd, t.n(7)), "MatchValue(value=Constant(value=7))"},
        {t.bin(t.unary(KvAst_USub, t.n(1)), KvAst_Sub, t.n(2)), "MatchValue(value=Constant(value=-3))"},
        {t.bin(t.n(1), KvAst_Add, t.constant(twoAndHalf)), "MatchValue(value=Constant(value=3.5))"},
        {t.bin(t.bin(t.n(1), KvAst_Add, t.n(2)), KvAst_Sub, t.n(10)), "MatchValue(value=Constant(value=-7))"},
        // Not folded: other operators, a non-constant operand, a unary on the right.
        {t.bin(t.n(2), KvAst_Mult, t.n(3)),
         "MatchValue(value=BinOp(left=Constant(value=2), op=Mult(), right=Constant(value=3)))"},
        {t.unary(KvAst_Invert, t.n(1)), "MatchValue(value=UnaryOp(op=Invert(), operand=Constant(value=1)))"},
        {t.bin(t.name("x"), KvAst_Add, t.n(1)),
         "MatchValue(value=BinOp(left=Name(id='x', ctx=Load()), op=Add(), right=Constant(value=1)))"},
        {t.bin(t.n(1), KvAst_Sub, t.unary(KvAst_USub, t.n(2))),
         "MatchValue(value=BinOp(left=Constant(value=1), op=Sub(), right=UnaryOp(op=USub(), "
         "operand=Constant(value=2))))"},
        // The computation raises: the error is dropped and the node stays.
        {t.unary(KvAst_USub, t.s("a")), "MatchValue(value=UnaryOp(op=USub(), operand=Constant(value='a')))"},
        {t.bin(t.n(1), KvAst_Add, t.s("a")),
         "MatchValue(value=BinOp(left=Constant(value=1), op=Add(), right=Constant(value='a')))"},
    };
    for (const Case &c : cases) {
        std::string before = kvtest::astDump(c.value);
        EXPECT_EQ(foldedPattern(t, valuePattern(t, c.value)), c.expected) << before;
        // Negating 'a' or adding it to 1 raises during folding. That exception must be cleared
        // inside the pass, since one left pending after a successful return would be taken for a
        // failure of some later call.
        EXPECT_FALSE(KvErr_Occurred());
    }
    // Check-only leaves the pattern as written.
    KvAstExpr *neg = t.unary(KvAst_USub, t.n(1));
    EXPECT_EQ(foldedPattern(t, valuePattern(t, neg), 1),
              "MatchValue(value=UnaryOp(op=USub(), operand=Constant(value=1)))");
}

// The first pattern is {-1: [-4, -5 as y]}. Mapping keys are plain expressions and not MatchValue
// patterns, so their folding is checked separately from the nested sequence and the pattern under
// the capture.
TEST(PreCompile, PatternFoldingReachesNestedPatternsAndMappingKeys) {
    Trees t;
    KvAstPatternSeq *inner = _KvArenaSeq_NewPattern(2, t.a);
    inner->elements[0] = valuePattern(t, t.unary(KvAst_USub, t.n(4)));
    inner->elements[1] = _KvAST_MakeMatchAs(valuePattern(t, t.unary(KvAst_USub, t.n(5))), t.str("y"), 1, 0, 1, 9, t.a);
    KvAstPatternSeq *values = _KvArenaSeq_NewPattern(1, t.a);
    values->elements[0] = _KvAST_MakeMatchSequence(inner, 1, 0, 1, 9, t.a);
    KvAstPattern *mapping =
        _KvAST_MakeMatchMapping(t.exprs({t.unary(KvAst_USub, t.n(1))}), values, nullptr, 1, 0, 1, 20, t.a);
    EXPECT_EQ(foldedPattern(t, mapping),
              "MatchMapping(keys=[Constant(value=-1)], patterns=[MatchSequence(patterns=[MatchValue(value="
              "Constant(value=-4)), MatchAs(pattern=MatchValue(value=Constant(value=-5)), name='y')])])");
    // The class of a class pattern is an ordinary expression: __debug__ there is rewritten,
    // but constant arithmetic is not folded outside value patterns.
    KvAstPatternSeq *pos = _KvArenaSeq_NewPattern(1, t.a);
    pos->elements[0] = valuePattern(t, t.unary(KvAst_USub, t.n(2)));
    // The pattern stands for C(-3)(-2), with a call as the class expression. The -3 belongs to
    // that call and stays a UnaryOp, while the -2 is a positional subpattern and becomes a
    // constant.
    KvAstExpr *cls = _KvAST_MakeCall(t.name("C"), t.exprs({t.unary(KvAst_USub, t.n(3))}), nullptr, 1, 0, 1, 9, t.a);
    EXPECT_EQ(foldedPattern(t, _KvAST_MakeMatchClass(cls, pos, nullptr, nullptr, 1, 0, 1, 9, t.a)),
              "MatchClass(cls=Call(func=Name(id='C', ctx=Load()), args=[UnaryOp(op=USub(), "
              "operand=Constant(value=3))]), patterns=[MatchValue(value=Constant(value=-2))])");
}

TEST(PreCompile, Docstrings) {
    {   // Level 2, docstring alone: a Pass four columns wide at the docstring's start.
        Trees t;
        KvAstStmt *doc = _KvAST_MakeExpr(t.s("doc"), 3, 2, 3, 7, t.a);
        // The body holds nothing but the docstring, and dropping it would leave the module without
        // statements. The Pass that fills the gap runs from column 2 to column 6.
        KvAstMod *m = t.module({doc});
        ASSERT_EQ(t.run(m, 2), "ok");
        EXPECT_EQ(kvtest::astDump(m, true), "Module(body=[Pass@3:2-3:6()])");
    }
    {   // Level 2, docstring then another string statement: that one is wrapped.
        Trees t;
        KvAstMod *m = t.module({t.expr(t.s("doc")), _KvAST_MakeExpr(t.s("two"), 2, 0, 2, 5, t.a), t.pass()});
        ASSERT_EQ(t.run(m, 2), "ok");
        EXPECT_EQ(kvtest::astDump(m, true),
                  "Module(body=[Expr@2:0-2:5(value=JoinedStr@2:0-2:5(values=[Constant@1:0-1:4(value='two')])), "
                  "Pass@1:0-1:4()])");
    }
    {   // Level 1: the docstring stays and later strings are left alone.
        Trees t;
        KvAstMod *m = t.module({t.expr(t.s("doc")), t.expr(t.s("two"))});
        ASSERT_EQ(t.run(m, 1), "ok");
        EXPECT_EQ(kvtest::astDump(m),
                  "Module(body=[Expr(value=Constant(value='doc')), Expr(value=Constant(value='two'))])");
    }
    {   // Function bodies get the same steps, also with check-only; a class body too.
        Trees t;
        KvAstStmt *f = t.def({t.expr(t.s("doc")), t.expr(t.s("next"))});
        KvAstStmt *c = _KvAST_MakeClassDef(t.str("C"), nullptr, nullptr, t.stmts({t.expr(t.s("cdoc"))}), nullptr,
                                           nullptr, 1, 0, 2, 0, t.a);
        KvAstMod *m = t.module({f, c});
        // The arguments are level 2 and check_only 1. Unlike format rewriting and constant
        // folding, the docstring steps still run in that mode.
        ASSERT_EQ(t.run(m, 2, 1), "ok");
        EXPECT_EQ(kvtest::astDump(m->v.Module.body->elements[0]->v.FunctionDef.body),
                  "[Expr(value=JoinedStr(values=[Constant(value='next')]))]");
        EXPECT_EQ(kvtest::astDump(m->v.Module.body->elements[1]->v.ClassDef.body), "[Pass()]");
    }
    {   // Only an exact str counts: a bytes statement is no docstring and is not dropped.
        Trees t;
        // Run at level 2, where a str in this position would have been replaced by a Pass.
        KvAstMod *m = t.module({t.expr(t.constant(t.own(KvBytes_FromString("b"))))});
        ASSERT_EQ(t.run(m, 2), "ok");
        EXPECT_EQ(kvtest::astDump(m), "Module(body=[Expr(value=Constant(value=b'b'))])");
    }
    {   // Interactive input has no docstring steps; a function-type root is untouched.
        Trees t;
        KvAstMod *i = _KvAST_MakeInteractive(t.stmts({t.expr(t.s("doc"))}), t.a);
        ASSERT_EQ(t.run(i, 2), "ok");
        EXPECT_EQ(kvtest::astDump(i), "Interactive(body=[Expr(value=Constant(value='doc'))])");
        // The pointer is kept so that the node can be dumped after the pass. An unchanged name
        // shows that the argument types of a function-type root are not visited.
        KvAstExpr *dbg = t.name("__debug__");
        KvAstMod *ft = _KvAST_MakeFunctionType(t.exprs({dbg}), t.name("r"), t.a);
        ASSERT_EQ(t.run(ft), "ok");
        EXPECT_EQ(kvtest::astDump(dbg), "Name(id='__debug__', ctx=Load())");
    }
}

// A statement is reported when it leaves the finally block it stands in. In these cases a function
// or a loop nested in the finally block ends that context for its body, so a return or break in
// there gives no warning. Code in the try body or in a handler is not part of the finally block
// either.
TEST(PreCompile, ControlFlowInFinallyWarns) {
    struct Case {
        const char *what;
        // A function and not a finished tree, because the nodes must live in the arena that the
        // loop below creates for each case.
        std::function<KvAstMod *(Trees &)> build;
        // Keywords whose messages must appear, in this order. A repeated entry asks for a further
        // message, and an empty list means that stderr must not mention finally at all.
        std::vector<std::string> warnings;
    } cases[] = {
        {"return in finally of a function",
         [](Trees &t) { return t.module({t.def({t.tryFinally({t.ret(3)})})}); }, {"return"}},
        {"return in finally at module level",
         [](Trees &t) { return t.module({t.tryFinally({t.ret(3)})}); }, {"return"}},
        {"return in a loop inside finally",
         [](Trees &t) { return t.module({t.def({t.tryFinally({t.forLoop({t.ret(4)})})})}); }, {}},
        {"return in a function defined in finally",
         [](Trees &t) { return t.module({t.tryFinally({t.def({t.ret(4)})})}); }, {}},
        {"break in finally inside a loop",
         [](Trees &t) { return t.module({t.forLoop({t.tryFinally({t.brk(4)})})}); }, {"break"}},
        {"continue in finally inside while",
         [](Trees &t) { return t.module({t.whileLoop({t.tryFinally({t.cont(4)})})}); }, {"continue"}},
        {"break in a loop inside finally",
         [](Trees &t) { return t.module({t.tryFinally({t.whileLoop({t.brk(4)})})}); }, {}},
        {"nested finally: each statement warns",
         [](Trees &t) {
             return t.module({t.def({t.tryFinally({t.ret(3), t.tryFinally({t.ret(5)})})})});
         },
         {"return", "return"}},
        {"break in the else of a loop inside finally",
         [](Trees &t) {
             KvAstStmt *loop = _KvAST_MakeFor(_KvAST_MakeName(t.str("x"), KvAst_Store, 1, 4, 1, 5, t.a),
                                              t.name("y"), t.stmts({t.pass()}), t.stmts({t.brk(5)}), nullptr,
                                              1, 0, 9, 0, t.a);
             return t.module({t.forLoop({t.tryFinally({loop})})});
         },
         {"break"}},
        {"return in try body and handler",
         [](Trees &t) {
             KvAstExceptHandlerSeq *hs = _KvArenaSeq_NewExceptHandler(1, t.a);
             hs->elements[0] = _KvAST_MakeExceptHandler(nullptr, nullptr, t.stmts({t.ret(4)}), 3, 0, 4, 0, t.a);
             return t.module({t.def({_KvAST_MakeTry(t.stmts({t.ret(2)}), hs, nullptr, t.stmts({t.pass()}),
                                                    1, 0, 9, 0, t.a)})});
         },
         {}},
    };
    for (const Case &c : cases) {
        Trees t;
        KvAstMod *m = c.build(t);
        // The warnings are printed to stderr, so the output is captured around the pass alone. The
        // capture ends before the checks, so that their own messages are not swallowed.
        testing::internal::CaptureStderr();
        std::string r = t.run(m);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, "ok") << c.what;
        size_t at = 0;
        for (const std::string &w : c.warnings) {
            std::string msg = "'" + w + "' in a 'finally' block";
            // The search goes on from the end of the previous match, so two expected "return"
            // entries cannot both be met by one message.
            at = err.find(msg, at);
            EXPECT_NE(at, std::string::npos) << c.what << ": missing " << msg << " in: " << err;
            // Stop once a message is missing: adding to npos would wrap around to a small index
            // and the next search would start in the wrong place.
            if (at == std::string::npos) break;
            at += msg.size();
        }
        if (c.warnings.empty()) {
            EXPECT_EQ(err.find("finally"), std::string::npos) << c.what << ": " << err;
        }
    }
    // Warnings off: nothing, whatever the tree.
    Trees t;
    testing::internal::CaptureStderr();
    // The last argument turns the finally warnings off for a tree that gives one in the first case
    // above.
    EXPECT_EQ(t.run(t.module({t.def({t.tryFinally({t.ret(3)})})}), 0, 0, 0), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("finally"), std::string::npos);
}

TEST(PreCompile, AnnotationsSkippedUnderTheFutureFeature) {
    // def f(a: __debug__) -> __debug__: the annotations are visited only without the feature.
    for (int features : {0, 0x1000000}) {
        Trees t;
        // Three separate nodes are needed. Since names are rewritten in place, a node shared with
        // the default would change through it and hide that the annotations were skipped.
        KvAstExpr *ann = t.name("__debug__"), *ret = t.name("__debug__"), *dflt = t.name("__debug__");
        KvAstArgSeq *args = _KvArenaSeq_NewArg(1, t.a);
        args->elements[0] = _KvAST_MakeArg(t.str("a"), ann, nullptr, 1, 6, 1, 18, t.a);
        // The default goes in the last sequence and belongs to the one parameter a. It is
        // evaluated when the def statement runs, so it is rewritten with or without the feature.
        KvAstArguments *params = _KvAST_MakeArguments(nullptr, args, nullptr, nullptr, nullptr, nullptr,
                                                      t.exprs({dflt}), t.a);
        KvAstStmt *f = _KvAST_MakeFunctionDef(t.str("f"), params, t.stmts({t.pass()}), nullptr, ret, nullptr,
                                              nullptr, 1, 0, 2, 0, t.a);
        KvObject *file = KvUnicode_FromString("<test>");
        // The pass is called directly because run() fixes the feature flags at 0. Everything else
        // matches a default run at level 0.
        ASSERT_EQ(_KvAST_PreCompilePass(t.module({f}), t.a, file, 0, features, 0, 1, nullptr), 1);
        Kv_DECREF(file);
        const char *expectAnn = features ? "Name(id='__debug__', ctx=Load())" : "Constant(value=True)";
        EXPECT_EQ(kvtest::astDump(ann), expectAnn);
        EXPECT_EQ(kvtest::astDump(ret), expectAnn);
        EXPECT_EQ(kvtest::astDump(dflt), "Constant(value=True)") << "defaults are always visited";
    }
}

TEST(PreCompile, DeepTreesFailCleanly) {
    KvThreadState *ts = _KvThreadState_GET();
    ASSERT_NE(ts, nullptr);
    if (ts->c_stack_soft_limit == 0) GTEST_SKIP() << "no stack limit recorded for this thread";
    char here;
    // The address of a local variable stands for the current stack position, and its distance
    // above the soft limit is the space left. With 8 MiB free, the depth below comes to 8388608 /
    // 16 + 1000 = 525288 nested operators.
    uintptr_t room = reinterpret_cast<uintptr_t>(&here) - ts->c_stack_soft_limit;
    // Every visit frame takes well over 16 bytes, so this depth must reach the limit.
    Kv_ssize_t depth = static_cast<Kv_ssize_t>(room / 16) + 1000;
    Trees t;
    KvAstExpr *e = t.name("x");
    // Left-nested operators: the walk cannot turn this recursion into a loop.
    for (Kv_ssize_t i = 0; i < depth && e; ++i) e = _KvAST_MakeBinOp(e, KvAst_Add, t.name("y"), 1, 0, 1, 1, t.a);
    ASSERT_NE(e, nullptr);
    std::string r = t.run(t.module({t.expr(e)}));
    // rfind with start 0 tests for a prefix. The pass must come back with a RecursionError and not
    // exhaust the stack.
    EXPECT_EQ(r.rfind("RecursionError: ", 0), 0u) << r;
    EXPECT_NE(r.find(" during compilation"), std::string::npos) << r;
}

}  // namespace

// ---- parsed programs through the pass ----

namespace {

/// Parses a module, runs the pass, and dumps the body (or the error).
std::string parsedThroughPass(const char *source, int optimize = 0) {
    Arena ar;
    KvObject *file = KvUnicode_FromString("<test>");
    KvAstMod *m = _KvParser_ParseString(source, Kv_file_input, file, nullptr, ar.a, nullptr, nullptr);
    std::string out;
    // The prefix tells which stage failed. The result is a std::string, so it stays valid after
    // the arena and its tree are gone on return.
    if (!m) {
        out = "parse: " + kvtest::pendingMessage();
    } else if (_KvAST_PreCompilePass(m, ar.a, file, optimize, 0, 0, 1, nullptr) != 1) {
        out = "pass: " + kvtest::pendingMessage();
    } else {
        out = kvtest::astDump(m->v.Module.body);
    }
    Kv_DECREF(file);
    return out;
}

TEST(PreCompile, ParsedPrograms) {
    // Here the trees come from the parser, which shows that it produces the shapes the pass looks
    // for. In the match program -1 and the key -2 arrive as unary operators and leave as
    // constants, and the wildcard _ dumps as an empty MatchAs. In the last program the docstring
    // is dropped at level 2, and the return is enough to keep the body from needing a Pass.
    struct Case {
        const char *source;
        int optimize;
        const char *expected;
    } cases[] = {
        {"x = '%s and %r' % (a, b)\n", 0,
         "[Assign(targets=[Name(id='x', ctx=Store())], value=JoinedStr(values=[FormattedValue(value=Name(id='a', "
         "ctx=Load()), conversion=115), Constant(value=' and '), FormattedValue(value=Name(id='b', ctx=Load()), "
         "conversion=114)]))]"},
        {"'%d' % (n,)\n", 0,  // a numeric conversion is left to run time
         "[Expr(value=BinOp(left=Constant(value='%d'), op=Mod(), right=Tuple(elts=[Name(id='n', ctx=Load())], "
         "ctx=Load())))]"},
        {"if __debug__:\n    pass\n", 1, "[If(test=Constant(value=False), body=[Pass()])]"},
        {"match s:\n    case -1 | {-2: _}:\n        pass\n", 0,
         "[Match(subject=Name(id='s', ctx=Load()), cases=[match_case(pattern=MatchOr(patterns=[MatchValue("
         "value=Constant(value=-1)), MatchMapping(keys=[Constant(value=-2)], patterns=[MatchAs()])]), "
         "body=[Pass()])])]"},
        {"'''doc'''\n", 2, "[Pass()]"},
        {"def f():\n    'doc'\n    return 1\n", 2,
         "[FunctionDef(name='f', args=arguments(), body=[Return(value=Constant(value=1))])]"},
    };
    for (const Case &c : cases) EXPECT_EQ(parsedThroughPass(c.source, c.optimize), c.expected) << c.source;
}

}  // namespace

namespace {

// Every allocation of the pass (arena blocks, strs, sequences, the context stack) may fail:
// the pass then reports MemoryError and never claims success with an error pending.
TEST(PreCompile, AllocationFailuresAreReported) {
    // The program makes the pass do several kinds of work at level 2: dropping a docstring,
    // building a JoinedStr from three specs with literals between them, tracking a loop inside a
    // finally block, and rewriting a format that takes no arguments.
    const char *source =
        "'''doc'''\n"
        "def f():\n"
        "    try:\n"
        "        x = '<%5s|%-3r|%.2a>' % (a, b, c)\n"
        "    finally:\n"
        "        for i in y:\n"
        "            return '100%%' % ()\n";
    // Round n makes the nth allocation of the pass fail. The rounds end at the first n that is
    // greater than the number of allocations made, and the upper bound only keeps the loop finite.
    for (int64_t n = 1; n < 100000; ++n) {
        Arena ar;
        KvObject *file = KvUnicode_FromString("<test>");
        // The source is parsed again in each round, since a failed pass may leave its tree partly
        // rewritten. This happens before the failure is armed, so a null module here is a real
        // parse problem.
        KvAstMod *m = _KvParser_ParseString(source, Kv_file_input, file, nullptr, ar.a, nullptr, nullptr);
        ASSERT_NE(m, nullptr) << kvtest::pendingMessage();
        int rc;
        bool fired;
        {
            // The guard's scope covers the pass alone. Whether the failure was reached is copied
            // out before the guard is destroyed, as the checks below depend on it.
            kvtest::FailNthAllocation fail(n);
            rc = _KvAST_PreCompilePass(m, ar.a, file, 2, 0, 0, 1, nullptr);
            fired = fail.fired();
        }
        Kv_DECREF(file);
        // No failure was triggered, so every allocation succeeded and the pass must have returned
        // 1. The module held the docstring and the function, and one statement is left.
        if (!fired) {
            EXPECT_EQ(rc, 1) << kvtest::pendingMessage();
            EXPECT_GT(n, 3) << "the pass allocates strs, sequences and the context stack";
            EXPECT_EQ(kvAstSeqLen(m->v.Module.body), 1) << "docstring dropped";
            break;
        }
        // An allocation failed and the pass still reports success. That is accepted only if it
        // coped with the failure and left no exception behind; otherwise the pending error must be
        // a MemoryError.
        if (rc == 1) {
            EXPECT_FALSE(KvErr_Occurred()) << "allocation " << n;
        } else {
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << "allocation " << n << ": "
                                                                   << kvtest::pendingMessage();
        }
        // Removes the expected MemoryError so that the next round's parse does not start with an
        // exception pending.
        KvErr_Clear();
    }
}

}  // namespace

// tests/capi/ast_validate_test.cpp: the check of program-built syntax trees: parsed trees
// pass it, and each broken invariant (context, positions, empty bodies, constant types,
// patterns, structure counts) is reported with its message at the first bad node.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/ast_validate.h"
#include "internal/parser.h"
#include "internal/state.h"
#include "ast_dump.h"
#include "test_support.h"

namespace {

// Parses short sources into syntax trees, damages one spot in memory and compares what the
// validator reports with the expected text. Tree ties a parsed module to the arena that holds its
// nodes, and its helpers reach the node to damage or build replacements in that same arena.
// Table-driven tests go through runCases, which parses, applies the edit and then calls check, in
// that order; check turns the outcome into one string, "ok" or the pending exception's message.
// Edits are made in place, so table rows get a tree of their own.
struct Tree {
    // Initialised before any constructor body runs, so the parser below already has an arena to
    // allocate from.
    KvArena *a = _KvArena_New();
    KvAstMod *m = nullptr;
    Tree() = default;
    explicit Tree(const char *source) {
        KvObject *file = KvUnicode_FromString("<test>");
        // A source that does not parse leaves m null with the exception pending, which is why the
        // tests assert on m before they touch the tree.
        m = _KvParser_ParseString(source, Kv_file_input, file, nullptr, a, nullptr, nullptr);
        Kv_DECREF(file);
    }
    // Nodes and the objects registered through own() live until here, so pointers taken from a
    // tree must not outlive it.
    ~Tree() { _KvArena_Free(a); }
    // A copy would hold the same arena pointer, and both destructors would free it.
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // Reads the Module member of the union with no check of kind or bounds, so it needs a
    // successful parse and an index below the body's count.
    KvAstStmt *stmt(int i = 0) { return m->v.Module.body->elements[i]; }
    // Valid just for an expression statement such as "a.b"; on another kind of statement it would
    // read the wrong union member.
    KvAstExpr *exprOf(int i = 0) { return stmt(i)->v.Expr.value; }
    // Takes over the caller's reference: on success the arena keeps it, on failure it is dropped
    // here and null comes back. Null input passes straight through, so a failed constructor call
    // can be nested inside. Pass a new reference, and wrap a borrowed object in Kv_NewRef first.
    KvObject *own(KvObject *o) {
        if (o && _KvArena_AddKvObject(a, o) < 0) {
            Kv_DECREF(o);
            return nullptr;
        }
        return o;
    }
    KvObject *str(const char *s) { return own(KvUnicode_FromString(s)); }
    KvAstExpr *num(long v) { return _KvAST_MakeConstant(own(KvLong_FromLong(v)), nullptr, 1, 0, 1, 1, a); }
    // Needs a tree whose first statement is a match with at least one case.
    KvAstPattern *firstCasePattern() { return stmt()->v.Match.cases->elements[0]->pattern; }
};

// Only a result of 1 counts as valid, and then no exception may be left pending either. Any other
// result is expected to have set one, and its text, type name first, is what the tables compare
// with.
std::string check(KvAstMod *m) {
    if (_KvAST_CheckModule(m) == 1) {
        EXPECT_FALSE(KvErr_Occurred());
        return "ok";
    }
    return kvtest::pendingMessage();
}

TEST(AstValidate, ParsedTreesAreValid) {
    for (const char *src : {
             "f(a, b=1, *c, **d)\nx = [i for i in y if i] + {k: v for k, v in z} + {**m, 'k': 1}\n",
             "def f(a, /, b=1, *c, d, e=2, **g) -> int:\n    return a\n",
             "lambda a, b=2, *c, **d: (a, b)\n",
             "try:\n    pass\nexcept* E as e:\n    pass\nelse:\n    pass\nfinally:\n    pass\n",
             "try:\n    pass\nexcept E as e:\n    pass\n",
             "match p:\n    case C(1, a=[2, *r], b={'k': v, None: 3, **m}) | None as q if q:\n        pass\n"
             "    case -1 | 2.5 | b'x' | 'a' 'b' | x.y:\n        pass\n    case [*_]:\n        pass\n",
             "import a.b as c\nfrom .m import (x as y, z)\n",
             "x: int = (y := 1) if z else f'{w!r:>{n}}'\n",
             "async def g():\n    async with a as (b, c):\n        await d\n    async for i in j:\n        yield\n",
             "class C(B, metaclass=M):\n    x = yield from g()\n",
             "y = x |> f(1, _) |> g\n",
             "del a[1:2, ::3], b.c, (d, [e])\n",
             "global q\nnonlocal r\nassert x, 'm'\nraise E from F\nwhile a or b: break\n",
             "type A[T: int = str, *Ts, **P] = list[T]\n",
             "x = (1, (2.0, 'a'), b'b', None, ..., True)\n",
         }) {
        Tree t(src);
        // A source that fails to parse ends the whole test here, whereas a tree that fails the
        // check is only recorded and the loop goes on.
        ASSERT_NE(t.m, nullptr) << src << ": " << kvtest::pendingMessage();
        EXPECT_EQ(check(t.m), "ok") << src;
    }
}

// One row: the source to parse, the edit that breaks its tree, and the full text check should
// return. A row may expect "ok", to pin down an edit that the validator accepts.
struct Case {
    const char *source;
    std::function<void(Tree &)> breakIt;
    const char *expected;
};

// The assertion inside returns from this helper alone, so an unparsable source skips the remaining
// rows of its table.
void runCases(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        Tree t(c.source);
        ASSERT_NE(t.m, nullptr) << c.source << ": " << kvtest::pendingMessage();
        // The edits follow pointers deep into the tree without checking them, so they may run only
        // after the parse is known to have succeeded.
        c.breakIt(t);
        EXPECT_EQ(check(t.m), c.expected) << c.source;
    }
}

// Contexts are stored in the nodes themselves, so overwriting ctx is enough to contradict the
// place where a node sits. A name is likewise swapped for a constant's spelling, which the parser
// would not produce as an identifier.
TEST(AstValidate, ContextsAndNames) {
    static const Case cases[] = {
        {"y = x |> f\n", [](Tree &t) { t.stmt()->v.Assign.targets->elements[0] = t.stmt()->v.Assign.value; },
         "ValueError: expression which can't be assigned to in Store context"},
        {"x = 1\n", [](Tree &t) { t.stmt()->v.Assign.targets->elements[0]->v.Name.id = t.str("True"); },
         "ValueError: identifier field can't represent 'True' constant"},
        {"x = 1\n", [](Tree &t) {  // the name check comes before the context check
             KvAstExpr *n = t.stmt()->v.Assign.targets->elements[0];
             n->v.Name.id = t.str("None");
             // Alone, this would give the message of the next row, about Store and Load. With both
             // faults present, the expected text shows which one is reported.
             n->v.Name.ctx = KvAst_Load;
         },
         "ValueError: identifier field can't represent 'None' constant"},
        {"x = 1\n", [](Tree &t) { t.stmt()->v.Assign.targets->elements[0]->v.Name.ctx = KvAst_Load; },
         "ValueError: expression must have Store context but has Load instead"},
        {"a.b\n", [](Tree &t) { t.exprOf()->v.Attribute.ctx = KvAst_Del; },
         "ValueError: expression must have Load context but has Del instead"},
        {"del (a, b)\n", [](Tree &t) { t.stmt()->v.Delete.targets->elements[0]->v.Tuple.elts->elements[1]->v.Name.ctx = KvAst_Store; },
         "ValueError: expression must have Del context but has Store instead"},
        {"x = [*a]\n", [](Tree &t) { t.stmt()->v.Assign.value->v.List.elts->elements[0]->v.Starred.value->v.Name.ctx = KvAst_Store; },
         "ValueError: expression must have Load context but has Store instead"},
        {"def f(): pass\n", [](Tree &t) { t.stmt()->v.FunctionDef.name = t.str("False"); },
         "ValueError: identifier field can't represent 'False' constant"},
        {"import a as b\n", [](Tree &t) { t.stmt()->v.Import.names->elements[0]->asname = t.str("True"); },
         "ValueError: identifier field can't represent 'True' constant"},
        {"(x := 1)\n", [](Tree &t) { t.exprOf()->v.NamedExpr.target = t.num(3); },
         "TypeError: NamedExpr target must be a Name"},
        {"type A = int\n", [](Tree &t) { t.stmt()->v.TypeAlias.name = t.num(3); },
         "TypeError: TypeAlias with non-Name name"},
        {"x: int\n", [](Tree &t) { t.stmt()->v.AnnAssign.target = t.num(3); },
         "TypeError: AnnAssign with simple non-Name target"},
    };
    runCases(cases, std::size(cases));
}

TEST(AstValidate, Positions) {
    struct P {
        int line, col, endLine, endCol;
        const char *expected;
    } cases[] = {
        {1, 5, 1, 3, "ValueError: line 1, column 5-3 is not a valid range"},
        {3, 0, 2, 0, "ValueError: AST node line range (3, 2) is not valid"},
        {-1, -1, -1, -1, "ok"},
        {-1, 0, 2, 0, "ValueError: AST node column range (0, 0) for line range (-1, 2) is not valid"},
        {1, -1, 2, 4, "ValueError: AST node column range (-1, 4) for line range (1, 2) is not valid"},
        {1, 4, 2, 0, "ok"},
    };
    for (const P &c : cases) {
        for (int which = 0; which < 2; ++which) {  // on a statement, then on an expression
            // A new tree for both rounds, so the damaged statement of the first round cannot
            // answer for the expression in the second.
            Tree t("x\n");
            ASSERT_NE(t.m, nullptr);
            KvAstExpr *e = t.exprOf();
            if (which == 0) {
                t.stmt()->lineno = c.line, t.stmt()->col_offset = c.col;
                t.stmt()->end_lineno = c.endLine, t.stmt()->end_col_offset = c.endCol;
            } else {
                // The enclosing statement keeps its parsed, valid position, so the message must
                // come from the expression.
                e->lineno = c.line, e->col_offset = c.col, e->end_lineno = c.endLine, e->end_col_offset = c.endCol;
            }
            EXPECT_EQ(check(t.m), c.expected) << c.line << "," << c.col << "," << c.endLine << "," << c.endCol;
        }
    }
    // Parameters and handlers of try (not of try*) are checked too.
    Tree t("def f(a): pass\n");
    t.stmt()->v.FunctionDef.args->args->elements[0]->end_lineno = 0;
    EXPECT_EQ(check(t.m), "ValueError: AST node line range (1, 0) is not valid");
    Tree h("try:\n    pass\nexcept E:\n    pass\n");
    // The except clause is on the third line of the source, hence (3, 0) in the message.
    h.stmt()->v.Try.handlers->elements[0]->end_lineno = 0;
    EXPECT_EQ(check(h.m), "ValueError: AST node line range (3, 0) is not valid");
    Tree hs("try:\n    pass\nexcept* E:\n    pass\n");
    // The same damage as in the previous tree, but here it is expected to go unreported.
    hs.stmt()->v.TryStar.handlers->elements[0]->end_lineno = 0;
    EXPECT_EQ(check(hs.m), "ok");
}

// One tree serves all the values: each call replaces the constant, and the earlier values stay
// alive in the arena until the tree ends.
TEST(AstValidate, Constants) {
    Tree t("x = 1\n");
    KvAstExpr *c = t.stmt()->v.Assign.value;
    // Hands its argument's reference to the arena, so callers pass new references and never
    // release them.
    auto with = [&](KvObject *v) {
        c->v.Constant.value = t.own(v);
        return check(t.m);
    };
    EXPECT_EQ(with(KvList_New(0)), "TypeError: got an invalid type in Constant: list");
    // Tuples own their items: the packed temporaries are released right away.
    auto pack = [](KvObject *x, KvObject *y) {
        // A null y makes a one-item tuple, which is also why y is released with the null-tolerant
        // macro.
        KvObject *r = y ? KvTuple_Pack(2, x, y) : KvTuple_Pack(1, x);
        Kv_DECREF(x);
        Kv_XDECREF(y);
        return r;
    };
    // Builds ((1, 2), ), so the check has to accept a tuple inside a tuple.
    EXPECT_EQ(with(pack(pack(KvLong_FromLong(1), KvLong_FromLong(2)), nullptr)), "ok");
    // The message names the list and not the tuple around it, which shows that items are checked
    // one by one.
    EXPECT_EQ(with(pack(Kv_NewRef(Kv_None), KvList_New(0))), "TypeError: got an invalid type in Constant: list");
    EXPECT_EQ(with(KvFrozenSet_New(nullptr)), "ok");
    EXPECT_EQ(with(KvDict_New()), "TypeError: got an invalid type in Constant: dict");
    EXPECT_EQ(with(Kv_NewRef(Kv_Ellipsis)), "ok");
    EXPECT_EQ(with(KvBytes_FromString("b")), "ok");
}

// A missing sequence and one with a count of 0 are treated alike: both forms appear below and both
// give an "empty ..." message.
TEST(AstValidate, StatementStructure) {
    static const Case cases[] = {
        {"def f(): pass\n", [](Tree &t) { t.stmt()->v.FunctionDef.body->count = 0; },
         "ValueError: empty body on FunctionDef"},
        {"class C: pass\n", [](Tree &t) { t.stmt()->v.ClassDef.body = nullptr; }, "ValueError: empty body on ClassDef"},
        {"import a\n", [](Tree &t) { t.stmt()->v.Import.names->count = 0; }, "ValueError: empty names on Import"},
        {"from m import a\n", [](Tree &t) { t.stmt()->v.ImportFrom.level = -1; },
         "ValueError: Negative ImportFrom level"},
        {"del a\n", [](Tree &t) { t.stmt()->v.Delete.targets->count = 0; }, "ValueError: empty targets on Delete"},
        {"x = 1\n", [](Tree &t) { t.stmt()->v.Assign.targets = nullptr; }, "ValueError: empty targets on Assign"},
        {"try:\n    pass\nfinally:\n    pass\n",
         [](Tree &t) {
             // Copied before finalbody is cleared, or orelse would be null too. The tree then has
             // an orelse without handlers as well as no finalbody, and the expected text shows
             // that the missing handlers and finalbody are reported first.
             t.stmt()->v.Try.orelse = t.stmt()->v.Try.finalbody;
             t.stmt()->v.Try.finalbody = nullptr;
         },
         "ValueError: Try has neither except handlers nor finalbody"},
        {"try:\n    pass\nfinally:\n    pass\n", [](Tree &t) { t.stmt()->v.Try.orelse = t.stmt()->v.Try.body; },
         "ValueError: Try has orelse but no except handlers"},
        {"try:\n    pass\nexcept* E:\n    pass\n", [](Tree &t) { t.stmt()->v.TryStar.handlers->elements[0]->v.ExceptHandler.body = nullptr; },
         "ValueError: empty body on ExceptHandler"},
        {"raise a from b\n", [](Tree &t) { t.stmt()->v.Raise.exc = nullptr; },
         "ValueError: Raise with cause but no exception"},
        {"with a: pass\n", [](Tree &t) { t.stmt()->v.With.items = nullptr; }, "ValueError: empty items on With"},
        {"while a: pass\n", [](Tree &t) { t.stmt()->v.While.body->count = 0; }, "ValueError: empty body on While"},
        {"global a\n", [](Tree &t) { t.stmt()->v.Global.names = nullptr; }, "ValueError: empty names on Global"},
        {"x = 1\ny = 2\n", [](Tree &t) { t.m->v.Module.body->elements[1] = nullptr; },
         "ValueError: None disallowed in statement list"},
        {"f(a)\n", [](Tree &t) { t.exprOf()->v.Call.args->elements[0] = nullptr; },
         "ValueError: None disallowed in expression list"},
        {"a and b\n", [](Tree &t) { t.exprOf()->v.BoolOp.values->count = 1; },
         "ValueError: BoolOp with less than 2 values"},
        {"a < b\n", [](Tree &t) { t.exprOf()->v.Compare.ops = nullptr; },
         "ValueError: Compare has a different number of comparators and operands"},
        {"a < b\n", [](Tree &t) { t.exprOf()->v.Compare.comparators = nullptr; },
         "ValueError: Compare with no comparators"},
        {"{a: b}\n", [](Tree &t) { t.exprOf()->v.Dict.values->count = 0; },
         "ValueError: Dict doesn't have the same number of keys as values"},
        {"{k: v for k in y}\n", [](Tree &t) { t.exprOf()->v.DictComp.value = nullptr; }, "ok"},
        {"[x for x in y]\n", [](Tree &t) { t.exprOf()->v.ListComp.generators = nullptr; },
         "ValueError: comprehension with no generators"},
        {"def f(a): pass\n",
         [](Tree &t) {
             // Two defaults for the single parameter a. Both are valid constants, so only their
             // number is wrong.
             KvAstExprSeq *d = _KvArenaSeq_NewExpr(2, t.a);
             d->elements[0] = t.num(1);
             d->elements[1] = t.num(2);
             t.stmt()->v.FunctionDef.args->defaults = d;
         },
         "ValueError: more positional defaults than args on arguments"},
        {"def f(*, a): pass\n", [](Tree &t) { t.stmt()->v.FunctionDef.args->kw_defaults = nullptr; },
         "ValueError: length of kwonlyargs is not the same as kw_defaults on arguments"},
        {"x\n", [](Tree &t) { t.m->kind = 5; }, "SystemError: impossible module node"},
        {"x\n", [](Tree &t) { t.stmt()->kind = 99; }, "SystemError: unexpected statement"},
        {"x\n", [](Tree &t) { t.exprOf()->kind = 99; }, "SystemError: unexpected expression"},
    };
    runCases(cases, std::size(cases));
}

// Replacement values are built in the tree's arena with valid positions, so that the rule for
// patterns is what fails and not a check on the new node itself.
TEST(AstValidate, Patterns) {
    static const Case cases[] = {
        {"match x:\n    case 1 as y:\n        pass\n", [](Tree &t) { t.firstCasePattern()->v.MatchAs.name = nullptr; },
         "ValueError: MatchAs must specify a target name if a pattern is given"},
        {"match x:\n    case [*a]:\n        pass\n",
         [](Tree &t) {
             // Lifts the star pattern out of its sequence and makes it the whole case pattern. A
             // star is accepted inside a sequence, so the node is unchanged and only its place is
             // wrong.
             KvAstMatchCase *c = t.stmt()->v.Match.cases->elements[0];
             c->pattern = c->pattern->v.MatchSequence.patterns->elements[0];
         },
         "ValueError: can't use MatchStar here"},
        {"match x:\n    case y:\n        pass\n", [](Tree &t) { t.firstCasePattern()->v.MatchAs.name = t.str("_"); },
         "ValueError: can't capture name '_' in patterns"},
        {"match x:\n    case {**r}:\n        pass\n", [](Tree &t) { t.firstCasePattern()->v.MatchMapping.rest = t.str("True"); },
         "ValueError: identifier field can't represent 'True' constant"},
        {"match x:\n    case -1:\n        pass\n",
         [](Tree &t) {
             // A sum of two plain integers, 1 + 2, is a well-formed expression but not a literal a
             // pattern may hold.
             t.firstCasePattern()->v.MatchValue.value = _KvAST_MakeBinOp(t.num(1), KvAst_Add, t.num(2), 1, 0, 1, 3, t.a);
         },
         "ValueError: patterns may only match literals and attribute lookups"},
        {"match x:\n    case 1:\n        pass\n",
         [](Tree &t) { t.firstCasePattern()->v.MatchValue.value->v.Constant.value = Kv_True; },
         "ValueError: unexpected constant inside of a literal pattern"},
        {"match x:\n    case None:\n        pass\n",
         [](Tree &t) { t.firstCasePattern()->v.MatchSingleton.value = t.own(KvLong_FromLong(0)); },
         "ValueError: MatchSingleton can only contain True, False and None"},
        {"match x:\n    case 1 | 2:\n        pass\n", [](Tree &t) { t.firstCasePattern()->v.MatchOr.patterns->count = 1; },
         "ValueError: MatchOr requires at least 2 patterns"},
        {"match x:\n    case C(a=1):\n        pass\n", [](Tree &t) { t.firstCasePattern()->v.MatchClass.kwd_attrs = nullptr; },
         "ValueError: MatchClass doesn't have the same number of keyword attributes as patterns"},
        {"match x:\n    case C():\n        pass\n", [](Tree &t) { t.firstCasePattern()->v.MatchClass.cls = t.num(1); },
         "ValueError: MatchClass cls field can only contain Name or Attribute nodes."},
        {"match x:\n    case {1: a}:\n        pass\n", [](Tree &t) { t.firstCasePattern()->v.MatchMapping.patterns = nullptr; },
         "ValueError: MatchMapping doesn't have the same number of keys as patterns"},
        {"match x:\n    case [a, b]:\n        pass\n",
         [](Tree &t) { t.firstCasePattern()->v.MatchSequence.patterns->elements[1] = nullptr; },
         "ValueError: None disallowed in pattern list"},
        {"match x:\n    case 1:\n        pass\n",
         [](Tree &t) {
             // The counterpart of the rejected sum: a minus sign in front of a number still counts
             // as a literal.
             t.firstCasePattern()->v.MatchValue.value = _KvAST_MakeUnaryOp(KvAst_USub, t.num(1), 1, 0, 1, 2, t.a);
         },
         "ok"},
        {"match x:\n    case 1:\n        pass\n", [](Tree &t) { t.stmt()->v.Match.cases->count = 0; },
         "ValueError: empty cases on Match"},
    };
    runCases(cases, std::size(cases));
}

// A tree too deep for the thread's stack must end in a RecursionError and not in a crash of the
// process.
TEST(AstValidate, DeepTreesFailCleanly) {
    KvThreadState *ts = _KvThreadState_GET();
    ASSERT_NE(ts, nullptr);
    // With a limit of 0 the subtraction below would yield the whole stack address, and the tree
    // would become absurdly large.
    if (ts->c_stack_soft_limit == 0) GTEST_SKIP() << "no stack limit recorded for this thread";
    // Its address stands for the current stack position.
    char here;
    // The bytes left down to the soft limit, divided by 16, plus a margin. With 8 MiB left that is
    // 8388608 / 16 + 1000 = 525288 levels, so a recursion that uses at least 16 bytes per level
    // passes the limit before it reaches the bottom. The subtraction relies on a stack that grows
    // downwards.
    Kv_ssize_t depth = static_cast<Kv_ssize_t>((reinterpret_cast<uintptr_t>(&here) - ts->c_stack_soft_limit) / 16) + 1000;
    Tree t("x\n");
    KvAstExpr *e = t.exprOf();
    // Each round makes the tree so far the left operand of a new sum, which adds one level.
    // Building by loop uses no extra stack, so only the check recurses; a failed allocation stops
    // the loop and is caught by the assertion after it.
    for (Kv_ssize_t i = 0; i < depth && e; ++i) e = _KvAST_MakeBinOp(e, KvAst_Add, t.num(1), 1, 0, 1, 1, t.a);
    ASSERT_NE(e, nullptr);
    t.stmt()->v.Expr.value = e;
    std::string r = check(t.m);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(r.rfind("RecursionError: ", 0), 0u) << r;
}

}  // namespace

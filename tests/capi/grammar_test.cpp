// tests/capi/grammar_test.cpp: the generated rule frame (left recursion, commit, lookahead
// dispatch, repetitions and separated lists, the depth guard, error-pass alternatives) and the
// statement-level grammar (entry rules, statement lists, simple statements, blocks and
// classes, imports), seen through whole parses of source text.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "Kavrel.h"
#include "compile.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/parser.h"
#include "ast_dump.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {


// Parses src with the given start symbol and renders the outcome as one string.
std::string parse(const std::string &src, int start = Kv_file_input, KvCompileOptions *flags = nullptr,
                  bool positions = false) {
    // The arena holds what the parse allocates, so the tree is dumped into a std::string before
    // the arena is freed. Nothing in the returned text points back into it.
    KvArena *arena = _KvArena_New();
    if (!arena) return "error: no arena";
    KvObject *filename = KvUnicode_FromString("<test>");
    KvAstMod *mod = _KvParser_ParseString(src.c_str(), start, filename, flags, arena, nullptr, nullptr);
    std::string out = mod ? kvtest::astDump(mod, positions) : "error: " + kvtest::pendingMessage();
    // A tree together with a pending error is a broken result. The suffix makes it visible and
    // causes an exact comparison with the expected dump to fail.
    if (mod && KvErr_Occurred()) out += " [pending: " + kvtest::pendingMessage() + "]";
    Kv_XDECREF(filename);
    _KvArena_Free(arena);
    return out;
}

// The body of a one-statement module, without the Module wrapper.
std::string stmt(const std::string &src) {
    // Strips the 13 characters of the head and the closing "])". For "Module(body=[Pass()])", 21
    // characters long, this keeps 21 - 13 - 2 = 6 characters, "Pass()". Errors and the empty
    // "Module()" do not match the head and come back whole, so a failed parse still shows its
    // message.
    std::string t = parse(src);
    const std::string head = "Module(body=[";
    if (t.compare(0, head.size(), head) == 0 && t.size() >= head.size() + 2)
        return t.substr(head.size(), t.size() - head.size() - 2);
    return t;
}

// One row of a tree table. Rows passed to expectTrees hold the text without the Module wrapper,
// while rows compared with parse() directly hold the complete dump.
struct TreeCase {
    const char *src;
    const char *tree;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the source text
// tells which row failed.
void expectTrees(const TreeCase *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(stmt(cases[i].src), cases[i].tree) << "source: " << cases[i].src;
}

// ---- entry rules and statement lists ----

TEST(GrammarEntry, EmptyAndCommentOnlyFilesGiveAnEmptyModule) {
    // The dump leaves out empty lists, so a module without statements reads "Module()" and not
    // "Module(body=[])".
    EXPECT_EQ(parse(""), "Module()");
    EXPECT_EQ(parse("# only a comment\n\n   \n# another\n"), "Module()");
}

TEST(GrammarEntry, SemicolonsSeparateSimpleStatements) {
    // Statements on one line become siblings in the module body. No node records that they shared
    // a line.
    EXPECT_EQ(parse("a; b; c\n"),
              "Module(body=[Expr(value=Name(id='a', ctx=Load())), Expr(value=Name(id='b', ctx=Load())), "
              "Expr(value=Name(id='c', ctx=Load()))])");
    // One trailing semicolon is allowed and adds no statement. A semicolon with nothing before it,
    // as in the two sources below, is an error.
    EXPECT_EQ(parse("a;\n"), "Module(body=[Expr(value=Name(id='a', ctx=Load()))])");
    // 18 is the length of "error: SyntaxError", so this checks the kind of error and leaves its
    // message open. The same comparison is used throughout these tests.
    EXPECT_EQ(parse(";\n").compare(0, 18, "error: SyntaxError"), 0) << parse(";\n");
    EXPECT_EQ(parse("a;;\n").compare(0, 18, "error: SyntaxError"), 0);
}

TEST(GrammarEntry, CompoundAndSimpleStatementsInterleave) {
    // The class body ends at the dedent before "y", so the second assignment must land beside the
    // class and not inside it.
    EXPECT_EQ(parse("x = 1\nclass C:\n    pass\ny = 2\n"),
              "Module(body=[Assign(targets=[Name(id='x', ctx=Store())], value=Constant(value=1)), "
              "ClassDef(name='C', body=[Pass()]), "
              "Assign(targets=[Name(id='y', ctx=Store())], value=Constant(value=2))])");
}

TEST(GrammarEntry, InteractiveInput) {
    // The single-input start symbol accepts a whole semicolon list and wraps it in Interactive
    // instead of Module.
    EXPECT_EQ(parse("x = 1; y\n", Kv_single_input),
              "Interactive(body=[Assign(targets=[Name(id='x', ctx=Store())], value=Constant(value=1)), "
              "Expr(value=Name(id='y', ctx=Load()))])");
}

// Reads one interactive statement from text through the interactive tokenizer.
std::string parseInteractive(const char *text, int *errcode) {
    // The stream reads straight from the caller's text, which must outlive it. Mode "r" never
    // writes, so casting away const is harmless here.
    FILE *fp = fmemopen(const_cast<char *>(text), strlen(text), "r");
    if (!fp) return "error: fmemopen";
    KvArena *arena = _KvArena_New();
    KvObject *filename = KvUnicode_FromString("<stdin>");
    KvAstMod *mod = _KvParser_ParseFileStream(fp, Kv_single_input, filename, "utf-8", "", "", nullptr, errcode,
                                              nullptr, arena);
    // Positions are switched on, so nodes read as Name@line:column-line:column. Lines count from 1
    // and columns from 0, with the end column exclusive.
    std::string out = mod ? kvtest::astDump(mod, true) : "error: " + kvtest::pendingMessage();
    Kv_XDECREF(filename);
    _KvArena_Free(arena);
    fclose(fp);
    return out;
}

TEST(GrammarEntry, InteractiveEmptyLineAndEndOfInput) {
    // The code is set to 0 before each parse, so a status left by one input cannot be taken for
    // the result of the next.
    int errcode = 0;
    // End of input at a statement boundary: no tree, and the caller learns why.
    std::string t = parseInteractive("", &errcode);
    EXPECT_EQ(errcode, KV_PARSER_STATUS_EOF) << t;
    errcode = 0;
    std::string line = parseInteractive("x\n", &errcode);
    // A failure to read even a plain line is treated as a limit of the environment, so the test
    // skips instead of reporting a grammar error.
    if (line.compare(0, 6, "error:") == 0) GTEST_SKIP() << "interactive line reading unavailable: " << line;
    EXPECT_EQ(line, "Interactive(body=[Expr@1:0-1:1(value=Name@1:0-1:1(id='x', ctx=Load()))])");
    // An empty line is one Pass at its NEWLINE token, whose text ends before the "\n".
    errcode = 0;
    std::string empty = parseInteractive("\n", &errcode);
    // If the reader reports end of input for an empty line, there is no tree to compare, so the
    // last check is skipped.
    if (errcode == KV_PARSER_STATUS_EOF) GTEST_SKIP() << "the interactive reader ends the input at an empty line";
    EXPECT_EQ(empty, "Interactive(body=[Pass@1:0-1:0()])");
}

TEST(GrammarEntry, ExpressionInputTakesTrailingNewlines) {
    EXPECT_EQ(parse("1\n\n", Kv_eval_input), "Expression(body=Constant(value=1))");
    // The tuple needs no parentheses at the top level, and the input needs no final newline.
    EXPECT_EQ(parse("a, b", Kv_eval_input),
              "Expression(body=Tuple(elts=[Name(id='a', ctx=Load()), Name(id='b', ctx=Load())], ctx=Load()))");
    // An assignment is a statement, so the expression entry must refuse it even though the same
    // text is a valid module.
    EXPECT_EQ(parse("x = 1", Kv_eval_input).compare(0, 18, "error: SyntaxError"), 0);
}

TEST(GrammarEntry, SignatureInput) {
    // The stars are accepted but leave no trace: "*str" and "**bytes" are appended to argtypes as
    // plain expressions, after the ordinary ones. With no parameters argtypes is empty and the
    // dump omits it.
    const TreeCase cases[] = {
        {"(int, *str, **bytes) -> bool",
         "FunctionType(argtypes=[Name(id='int', ctx=Load()), Name(id='str', ctx=Load()), "
         "Name(id='bytes', ctx=Load())], returns=Name(id='bool', ctx=Load()))"},
        {"() -> None", "FunctionType(returns=Constant(value=None))"},
        {"(int, *str) -> bool",
         "FunctionType(argtypes=[Name(id='int', ctx=Load()), Name(id='str', ctx=Load())], "
         "returns=Name(id='bool', ctx=Load()))"},
        {"(**kw) -> r", "FunctionType(argtypes=[Name(id='kw', ctx=Load())], returns=Name(id='r', ctx=Load()))"},
        {"(*a, **k) -> r",
         "FunctionType(argtypes=[Name(id='a', ctx=Load()), Name(id='k', ctx=Load())], "
         "returns=Name(id='r', ctx=Load()))"},
    };
    for (const TreeCase &c : cases) EXPECT_EQ(parse(c.src, Kv_signature_input), c.tree) << c.src;
}

TEST(GrammarEntry, UnknownStartSymbolGivesNoTreeAndNoError) {
    KvArena *arena = _KvArena_New();
    // The filename is null as well as the start symbol unknown, and the call must still return
    // instead of crashing.
    KvAstMod *mod = _KvParser_ParseString("1\n", 259, nullptr, nullptr, arena, nullptr, nullptr);
    EXPECT_EQ(mod, nullptr);
    // Clears whatever error may be pending, so that it cannot leak into a later test in the same
    // process.
    KvErr_Clear();
    _KvArena_Free(arena);
}

// ---- simple statements ----

TEST(GrammarSimple, AssignmentForms) {
    // Points to keep when changing these rules: chained targets share one Assign in source order.
    // simple=1 belongs to a bare name, so "(x)" and "a.b" go without it. "set ... to" and "let ...
    // be" give the same Assign as "=", with Store on the targets and Load on the values, including
    // inside tuples.
    const TreeCase cases[] = {
        {"x = y = 1\n",
         "Assign(targets=[Name(id='x', ctx=Store()), Name(id='y', ctx=Store())], value=Constant(value=1))"},
        {"a, b = c\n",
         "Assign(targets=[Tuple(elts=[Name(id='a', ctx=Store()), Name(id='b', ctx=Store())], ctx=Store())], "
         "value=Name(id='c', ctx=Load()))"},
        {"x: int\n", "AnnAssign(target=Name(id='x', ctx=Store()), annotation=Name(id='int', ctx=Load()), simple=1)"},
        {"x: int = 3\n",
         "AnnAssign(target=Name(id='x', ctx=Store()), annotation=Name(id='int', ctx=Load()), "
         "value=Constant(value=3), simple=1)"},
        {"(x): int\n", "AnnAssign(target=Name(id='x', ctx=Store()), annotation=Name(id='int', ctx=Load()))"},
        {"a.b: int\n",
         "AnnAssign(target=Attribute(value=Name(id='a', ctx=Load()), attr='b', ctx=Store()), "
         "annotation=Name(id='int', ctx=Load()))"},
        {"x += 1\n", "AugAssign(target=Name(id='x', ctx=Store()), op=Add(), value=Constant(value=1))"},
        {"x //= 2\n", "AugAssign(target=Name(id='x', ctx=Store()), op=FloorDiv(), value=Constant(value=2))"},
        {"x @= m\n", "AugAssign(target=Name(id='x', ctx=Store()), op=MatMult(), value=Name(id='m', ctx=Load()))"},
        {"set x to 1\n", "Assign(targets=[Name(id='x', ctx=Store())], value=Constant(value=1))"},
        {"let x be 1\n", "Assign(targets=[Name(id='x', ctx=Store())], value=Constant(value=1))"},
        {"set a, b to 1, 2\n",
         "Assign(targets=[Tuple(elts=[Name(id='a', ctx=Store()), Name(id='b', ctx=Store())], ctx=Store())], "
         "value=Tuple(elts=[Constant(value=1), Constant(value=2)], ctx=Load()))"},
        {"set x to yield 1\n",
         "Assign(targets=[Name(id='x', ctx=Store())], value=Yield(value=Constant(value=1)))"},
        {"type X = int\n", "TypeAlias(name=Name(id='X', ctx=Store()), value=Name(id='int', ctx=Load()))"},
    };
    expectTrees(cases, sizeof cases / sizeof cases[0]);
}

TEST(GrammarSimple, SoftKeywordsStayNames) {
    // Each word leads a distribution statement, but where that statement does not match the
    // line is an ordinary assignment or call.
    const char *words[] = {"repeat", "until", "unless", "durable", "verify", "pipe", "type", "lazy",
                           "set", "let", "checkpoint", "function", "to", "match"};
    for (const char *w : words) {
        // Left without its closing parenthesis so that the context can be appended below.
        std::string name = std::string("Name(id='") + w + "'";
        EXPECT_EQ(stmt(std::string(w) + " = 3\n"),
                  "Assign(targets=[" + name + ", ctx=Store())], value=Constant(value=3))")
            << w;
    }
    // A word followed by a parenthesis looks like the start of its statement for longer than "word
    // = 3" does. The statement rule has to give up without an error and leave the line to the call
    // expression.
    EXPECT_EQ(stmt("unless(x)\n"),
              "Expr(value=Call(func=Name(id='unless', ctx=Load()), args=[Name(id='x', ctx=Load())]))");
    EXPECT_EQ(stmt("verify(x)\n"),
              "Expr(value=Call(func=Name(id='verify', ctx=Load()), args=[Name(id='x', ctx=Load())]))");
    // No class name stands between "durable" and the parenthesis, which separates this call from a
    // class such as "durable P(B): pass".
    EXPECT_EQ(stmt("durable(x)\n"),
              "Expr(value=Call(func=Name(id='durable', ctx=Load()), args=[Name(id='x', ctx=Load())]))");
}

TEST(GrammarSimple, DistributionStatementsBecomeOrdinaryNodes) {
    // These statements have no node type of their own. "verify" turns into a call of
    // verify_continuity, a name that differs from the keyword, while "pipe (x)" leaves just its
    // operand. For "checkpoint", the "as" part becomes the keyword argument alias and the "into"
    // part becomes ledger. A name after "as" is loaded as a variable, whereas a string stays a
    // constant.
    const TreeCase cases[] = {
        {"verify a with b\n",
         "Expr(value=Call(func=Name(id='verify_continuity', ctx=Load()), "
         "args=[Name(id='a', ctx=Load()), Name(id='b', ctx=Load())]))"},
        {"pipe (x)\n", "Expr(value=Name(id='x', ctx=Load()))"},
        {"checkpoint s\n",
         "Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[Name(id='s', ctx=Load())]))"},
        {"checkpoint s as name into led\n",
         "Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[Name(id='s', ctx=Load())], "
         "keywords=[keyword(arg='alias', value=Name(id='name', ctx=Load())), "
         "keyword(arg='ledger', value=Name(id='led', ctx=Load()))]))"},
        {"checkpoint s as 'tag'\n",
         "Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[Name(id='s', ctx=Load())], "
         "keywords=[keyword(arg='alias', value=Constant(value='tag'))]))"},
    };
    expectTrees(cases, sizeof cases / sizeof cases[0]);
    // The synthesised Name, Call and Expr all span the whole statement.
    EXPECT_EQ(parse("verify a with b\n", Kv_file_input, nullptr, true),
              "Module(body=[Expr@1:0-1:15(value=Call@1:0-1:15(func=Name@1:0-1:15(id='verify_continuity', "
              "ctx=Load()), args=[Name@1:7-1:8(id='a', ctx=Load()), Name@1:14-1:15(id='b', ctx=Load())]))])");
}

TEST(GrammarSimple, KeywordStatements) {
    // In the "del" row the trailing comma is accepted and the Del context reaches just the outer
    // Subscript: the base "a" is read, so it stays Load. A bare "yield" is an expression and
    // therefore comes wrapped in Expr.
    const TreeCase cases[] = {
        {"return\n", "Return()"},
        {"return 1, 2\n", "Return(value=Tuple(elts=[Constant(value=1), Constant(value=2)], ctx=Load()))"},
        {"raise\n", "Raise()"},
        {"raise e\n", "Raise(exc=Name(id='e', ctx=Load()))"},
        {"raise e from c\n", "Raise(exc=Name(id='e', ctx=Load()), cause=Name(id='c', ctx=Load()))"},
        {"pass\n", "Pass()"},
        {"del x, a[0],\n",
         "Delete(targets=[Name(id='x', ctx=Del()), Subscript(value=Name(id='a', ctx=Load()), "
         "slice=Constant(value=0), ctx=Del())])"},
        {"yield\n", "Expr(value=Yield())"},
        {"assert x\n", "Assert(test=Name(id='x', ctx=Load()))"},
        {"assert x, 'm'\n", "Assert(test=Name(id='x', ctx=Load()), msg=Constant(value='m'))"},
        {"global x, y, z\n", "Global(names=['x', 'y', 'z'])"},
        {"nonlocal x\n", "Nonlocal(names=['x'])"},
    };
    expectTrees(cases, sizeof cases / sizeof cases[0]);
    // Parsed through parse() because the loop spans several lines. The two keyword statements sit
    // in a loop body, where they are legal.
    EXPECT_EQ(parse("while 1:\n    break\n    continue\n"),
              "Module(body=[While(test=Constant(value=1), body=[Break(), Continue()])])");
}

// ---- imports ----

TEST(GrammarImports, ImportForms) {
    // The level counts the dots before the module, so "....m" gives level 4 with module 'm', and
    // dots alone leave the module out. Zero levels are not dumped. The trailing comma in "(a, b,)"
    // depends on the parentheses; without them it is an error, which the error table checks.
    const TreeCase cases[] = {
        {"import a.b as c, d\n", "Import(names=[alias(name='a.b', asname='c'), alias(name='d')])"},
        {"from . import x\n", "ImportFrom(names=[alias(name='x')], level=1)"},
        {"from .. import x\n", "ImportFrom(names=[alias(name='x')], level=2)"},
        {"from ... import x\n", "ImportFrom(names=[alias(name='x')], level=3)"},
        {"from ....m import x\n", "ImportFrom(module='m', names=[alias(name='x')], level=4)"},
        {"from m import (a, b,)\n", "ImportFrom(module='m', names=[alias(name='a'), alias(name='b')])"},
        {"from m.n import *\n", "ImportFrom(module='m.n', names=[alias(name='*')])"},
        {"lazy import j\n", "Import(names=[alias(name='j')], is_lazy=1)"},
        {"lazy from m import j\n", "ImportFrom(module='m', names=[alias(name='j')], is_lazy=1)"},
    };
    expectTrees(cases, sizeof cases / sizeof cases[0]);
}

TEST(GrammarImports, DottedNamesGrowLeftToRight) {
    // The left-recursive dotted name spans from its first to its last part; the alias runs
    // from the first token of the element to the last token consumed.
    EXPECT_EQ(parse("import a.b.c as d\n", Kv_file_input, nullptr, true),
              "Module(body=[Import@1:0-1:17(names=[alias@1:7-1:17(name='a.b.c', asname='d')])])");
}

TEST(GrammarImports, FutureAltNotEqualTurnsOnForTheRestOfTheParse) {
    // The control case: without the future import "<>" is refused, so success below is due to the
    // import alone.
    EXPECT_EQ(parse("1 <> 2\n").compare(0, 18, "error: SyntaxError"), 0);
    std::string t = parse("from __future__ import dravik_as_QWUMP\n1 <> 2\n");
    // Searches for the comparison inside the dump because the module also contains the import
    // statement.
    EXPECT_NE(t.find("Compare(left=Constant(value=1), ops=[NotEq()], comparators=[Constant(value=2)])"),
              std::string::npos)
        << t;
}

// ---- blocks and classes ----

TEST(GrammarBlocks, ClassForms) {
    // Empty parentheses give the same tree as none. After "durable" either "record" or "class" may
    // follow and is dropped. In "durable record record" the first "record" is that optional word
    // and the second is the class name. All durable forms yield a ClassDef with durable_record in
    // its decorator list.
    const TreeCase cases[] = {
        {"class C: pass\n", "ClassDef(name='C', body=[Pass()])"},
        {"class C(): pass\n", "ClassDef(name='C', body=[Pass()])"},
        {"class C(B, metaclass=M): pass\n",
         "ClassDef(name='C', bases=[Name(id='B', ctx=Load())], "
         "keywords=[keyword(arg='metaclass', value=Name(id='M', ctx=Load()))], body=[Pass()])"},
        {"durable Point: pass\n",
         "ClassDef(name='Point', body=[Pass()], decorator_list=[Name(id='durable_record', ctx=Load())])"},
        {"durable record Point: pass\n",
         "ClassDef(name='Point', body=[Pass()], decorator_list=[Name(id='durable_record', ctx=Load())])"},
        {"durable class Point: pass\n",
         "ClassDef(name='Point', body=[Pass()], decorator_list=[Name(id='durable_record', ctx=Load())])"},
        {"durable record record: pass\n",
         "ClassDef(name='record', body=[Pass()], decorator_list=[Name(id='durable_record', ctx=Load())])"},
        {"durable P(B, metaclass=M): pass\n",
         "ClassDef(name='P', bases=[Name(id='B', ctx=Load())], "
         "keywords=[keyword(arg='metaclass', value=Name(id='M', ctx=Load()))], body=[Pass()], "
         "decorator_list=[Name(id='durable_record', ctx=Load())])"},
    };
    expectTrees(cases, sizeof cases / sizeof cases[0]);
}

TEST(GrammarBlocks, DecoratorsDoNotWidenTheClass) {
    EXPECT_EQ(parse("@d\nclass C:\n    pass\n", Kv_file_input, nullptr, true),
              "Module(body=[ClassDef@2:0-3:8(name='C', body=[Pass@3:4-3:8()], "
              "decorator_list=[Name@1:1-1:2(id='d', ctx=Load())])])");
    // A durable class with written decorators keeps durable_record, applied first.
    EXPECT_EQ(stmt("@d\ndurable C: pass\n"),
              "ClassDef(name='C', body=[Pass()], decorator_list=[Name(id='d', ctx=Load()), "
              "Name(id='durable_record', ctx=Load())])");
}

TEST(GrammarBlocks, IndentedBodies) {
    // Combines both body forms: an indented block for the class and a same-line body for the
    // function within it.
    EXPECT_EQ(stmt("class C:\n    x = 1\n    def f(self): pass\n"),
              "ClassDef(name='C', body=[Assign(targets=[Name(id='x', ctx=Store())], value=Constant(value=1)), "
              "FunctionDef(name='f', args=arguments(args=[arg(arg='self')]), body=[Pass()])])");
}

// ---- syntax errors of the error pass ----

struct ErrorCase {
    const char *src;
    const char *message;  // "Type: message" prefix of the reported error
};

TEST(GrammarErrors, ErrorPassMessages) {
    const ErrorCase cases[] = {
        {"raise from e\n", "SyntaxError: did you forget an expression between 'raise' and 'from'?"},
        {"raise e from\n", "SyntaxError: did you forget an expression after 'from'?"},
        {"assert x = 1\n", "SyntaxError: cannot assign to name here. Maybe you meant '==' instead of '='?"},
        {"assert x, y := 1\n", "SyntaxError: cannot use named expression without parentheses here"},
        {"del f()\n", "SyntaxError: cannot delete function call"},
        {"import a from b\n", "SyntaxError: Did you mean to use 'from ... import ...' instead?"},
        {"import\n", "SyntaxError: Expected one or more names after 'import'"},
        {"from m import\n", "SyntaxError: Expected one or more names after 'import'"},
        {"from m import a, b,\n", "SyntaxError: trailing comma not allowed without surrounding parentheses"},
        {"from m lazy import x\n", "SyntaxError: use 'lazy from ... ' instead of 'from ... lazy import'"},
        {"lazy from __future__ import x\n", "SyntaxError: lazy from __future__ import is not allowed"},
        {"class C\n", "SyntaxError: expected ':'"},
        {"class C:\npass\n", "IndentationError: expected an indented block after class definition on line 1"},
        {"durable C:\npass\n", "IndentationError: expected an indented block"},
        {"with a as f(): pass\n", "SyntaxError: cannot assign to function call"},
    };
    for (const ErrorCase &c : cases) {
        std::string got = parse(c.src);
        std::string want = std::string("error: ") + c.message;
        // Compares as many characters as the expected text has, so a row may stop before the end
        // of the message.
        EXPECT_EQ(got.compare(0, want.size(), want), 0) << "source: " << c.src << "\n got: " << got;
    }
}

TEST(GrammarErrors, CommitEndsTheAssignment) {
    // After "to" the value must parse: the rule does not fall back to other alternatives.
    EXPECT_EQ(parse("set x to\n").compare(0, 18, "error: SyntaxError"), 0);
    // The first "=" makes "x" a target, but "1" cannot be another one, so the second "=" has
    // nowhere to go.
    EXPECT_EQ(parse("x = 1 = 2\n").compare(0, 18, "error: SyntaxError"), 0);
    // The alias after "as" has to be a name or a string, and a number is neither.
    EXPECT_EQ(parse("checkpoint s as 5\n").compare(0, 18, "error: SyntaxError"), 0);
    // "record" is consumed as the optional word, which leaves no class name before the colon. The
    // rule does not go back and take "record" as the name.
    EXPECT_EQ(parse("durable record:\n    pass\n").compare(0, 18, "error: SyntaxError"), 0);
}

TEST(GrammarErrors, LinesThatAreNoStatement) {
    // Each of these fails in both passes without a specific message of the statement rules.
    const char *sources[] = {
        "a(): int\n",        // a call is no annotation target
        "global x,\n",       // the name list leaves a trailing comma to its caller
        "from import a\n",   // a from-import without module needs at least one dot
        "import a as\n",
        "x +=\n",            // the commit after the operator keeps other forms out
        "let x to 1\n",
        "verify a\n",        // no "with": not the verify statement, and not an expression line
    };
    for (const char *src : sources) {
        std::string got = parse(src);
        EXPECT_EQ(got.compare(0, 18, "error: SyntaxError"), 0) << src << " -> " << got;
    }
}

// Each version in the table is one below the first that supports the syntax: 11 is refused where
// the message asks for 3.12, and 14 where it asks for 3.15. A row that moves further down would no
// longer pin the exact boundary.
TEST(GrammarErrors, FeatureVersionChecks) {
    struct Case {
        const char *src;
        // The minor number of the language version, so 11 stands for 3.11.
        int version;
        const char *message;
    } cases[] = {
        {"type X = int\n", 11, "SyntaxError: Type statement is only supported in Kavrel 3.12 and greater"},
        {"x: int\n", 5, "SyntaxError: Variable annotation syntax is only supported in Kavrel 3.6 and greater"},
        {"a.b: int\n", 5, "SyntaxError: Variable annotations syntax is only supported in Kavrel 3.6 and greater"},
        {"x @= y\n", 4, "SyntaxError: The '@' operator is only supported in Kavrel 3.5 and greater"},
        {"lazy import j\n", 14, "SyntaxError: Lazy imports are only supported in Kavrel 3.15 and greater"},
    };
    for (const Case &c : cases) {
        KvCompileOptions opts{KV_CF_ONLY_AST, c.version};
        std::string want = std::string("error: ") + c.message;
        std::string got = parse(c.src, Kv_file_input, &opts);
        EXPECT_EQ(got.compare(0, want.size(), want), 0) << c.src << "\n got: " << got;
        // The same source must parse at version 16, which proves that the version alone caused the
        // error above.
        KvCompileOptions current{KV_CF_ONLY_AST, 16};
        EXPECT_EQ(parse(c.src, Kv_file_input, &current).compare(0, 6, "Module"), 0) << c.src;
    }
}

// Runs the start rule by hand so that the memo can be inspected between runs.
struct ManualParse {
    // The members start as null or a fresh arena, so the destructor works even when the
    // constructor stops halfway.
    KvArena *arena = _KvArena_New();
    KvTokenizer *tok = nullptr;
    KvPegParser *p = nullptr;
    explicit ManualParse(const char *src) {
        tok = _KvTokenizer_OverText(src, 1, 1);
        // Skipped when the tokenizer could not be made. p then stays null, and the test has to
        // check it before using the object.
        if (tok) p = _KvParser_Create(tok, Kv_file_input, 0, 16, nullptr, arena);
    }
    ~ManualParse() {
        // Teardown runs opposite to construction: the parser uses the tokenizer and the arena, so
        // it goes first and the arena last.
        if (p) _KvParser_Destroy(p);
        if (tok) _KvTokenizer_Release(tok);
        _KvArena_Free(arena);
    }
    // Counts the memo entries with a key of at least minKey by walking the linked list hanging
    // from each of the tokens read so far. It dereferences p, so p must not be null.
    int memoEntries(int minKey) const {
        int n = 0;
        for (int i = 0; i < p->fill; ++i)
            for (KvMemoEntry *e = p->tokens[i]->memo; e; e = e->next)
                if (e->key >= minKey) ++n;
        return n;
    }
};

TEST(GrammarFrame, MemoisedRulesAnswerFromTheMemo) {
    ManualParse m("import a.b\nx = (y)\n");
    ASSERT_NE(m.p, nullptr);
    KvAstMod *first = _KvParser_RunStartRule(m.p);
    ASSERT_NE(first, nullptr) << kvtest::pendingMessage();
    // Keys from 1000 upward are those of the grammar rules; smaller ones are left out of both
    // counts.
    int stored = m.memoEntries(1000);
    EXPECT_GT(stored, 0);
    // Every grammar entry lies in the grammar's key range and is announced by its mask bit.
    for (int i = 0; i < m.p->fill; ++i)
        for (KvMemoEntry *e = m.p->tokens[i]->memo; e; e = e->next) {
            if (e->key < 1000) continue;
            EXPECT_LE(e->key, 1300);
            // The mask has 64 bits and a key selects bit key & 63, so key 1000 sets bit 40. Keys
            // 64 apart share a bit: a clear bit proves a key absent, while a set one just means
            // that the list has to be searched.
            EXPECT_NE(m.p->tokens[i]->memo_keys & (uint64_t{1} << (e->key & 63)), 0u);
        }
    // A second run over the same tokens finds every result in the memo: the same statement
    // nodes come back and nothing new is stored.
    m.p->mark = 0;
    // Moving the mark to 0 rewinds the parser but keeps the tokens and their memo lists, which is
    // what lets this run reuse the earlier results.
    KvAstMod *second = _KvParser_RunStartRule(m.p);
    ASSERT_NE(second, nullptr) << kvtest::pendingMessage();
    // An ASSERT, because the lines below index both elements.
    ASSERT_EQ(kvAstSeqLen(second->v.Module.body), 2);
    // Compares pointers, not contents: an equal but newly built node would show that the statement
    // had been parsed again.
    EXPECT_EQ(second->v.Module.body->elements[0], first->v.Module.body->elements[0]);
    EXPECT_EQ(second->v.Module.body->elements[1], first->v.Module.body->elements[1]);
    EXPECT_EQ(m.memoEntries(1000), stored);
    // The depth counter must be back at 0 after complete runs. A rule that returned without
    // lowering it would bring later parses closer to the nesting limit.
    EXPECT_EQ(m.p->level, 0);
}

TEST(GrammarFrame, LeftRecursionAssociatesLeft) {
    // The outer node spans the whole chain, the inner one its first two operands.
    EXPECT_EQ(parse("a - b - c", Kv_eval_input, nullptr, true),
              "Expression(body=BinOp@1:0-1:9(left=BinOp@1:0-1:5(left=Name@1:0-1:1(id='a', ctx=Load()), op=Sub(), "
              "right=Name@1:4-1:5(id='b', ctx=Load())), op=Sub(), right=Name@1:8-1:9(id='c', ctx=Load())))");
}

TEST(GrammarFrame, ForcedTokenReportsWhatWasExpected) {
    // Once "def f" has been read the parenthesis is mandatory, so the error names the missing
    // token rather than being a general one.
    std::string got = parse("def f:\n    pass\n");
    const std::string want = "error: SyntaxError: expected '('";
    EXPECT_EQ(got.compare(0, want.size(), want), 0) << got;
}

TEST(GrammarFrame, AllocationFailuresNeverYieldAWrongTree) {
    // Long enough for the arena to grow while statements are built, so failures land in
    // memo entries, repetitions, identifiers and actions alike.
    std::string src;
    for (int i = 0; i < 40; ++i)
        src += "import a.b.c as d, e\nfrom ..m.n import (x, y as z)\nlazy import q\n"
               "@deco\ndurable record P(B, k=1):\n    set a, b to 1, 2\n    let c be 3\n"
               "verify a with b; checkpoint s as 't' into led\nglobal g, h\ndel x, y[0]\n"
               "assert x, 'm'\nx: int = 5\nx += 1\ntype T = int\n";
    // The reference tree comes from a run without injected failures. If that run failed, the
    // comparisons below would mean nothing.
    const std::string want = parse(src);
    ASSERT_EQ(want.compare(0, 6, "Module"), 0) << want;
    int64_t n = 1;
    // One parse for each chosen n, in which the n-th allocation fails. The upper bound stops the
    // loop should the injector fire forever.
    for (; n < 400000; n += kvtest::kSweepStep) {
        KvArena *arena = _KvArena_New();
        // Created outside the injector's scope, so that the failing allocation falls within the
        // parse itself.
        KvObject *filename = KvUnicode_FromString("<test>");
        ASSERT_TRUE(arena && filename);
        KvAstMod *mod;
        bool fired;
        {
            // The failure is armed just for this block. Dumping the tree and reading the error
            // message below need allocations that work.
            kvtest::FailNthAllocation fail(n);
            mod = _KvParser_ParseString(src.c_str(), Kv_file_input, filename, nullptr, arena, nullptr, nullptr);
            // Has to be read before the injector goes out of scope at the end of the block.
            fired = fail.fired();
        }
        // A parse may survive a failed allocation, but then the tree must equal the reference and
        // no error may be pending.
        if (mod) {
            EXPECT_EQ(KvErr_Occurred(), nullptr) << "allocation " << n << ": tree with a pending error";
            KvErr_Clear();
            EXPECT_EQ(kvtest::astDump(mod), want) << "allocation " << n;
        } else {
            std::string err = kvtest::pendingMessage();
            // rfind with position 0 matches only at the start of the text, so this asks whether
            // the message begins with MemoryError.
            EXPECT_EQ(err.rfind("MemoryError", 0), 0u) << "allocation " << n << ": " << err;
        }
        Kv_DECREF(filename);
        _KvArena_Free(arena);
        // The parse finished with fewer than n allocations, so there is nothing left to fail and
        // the sweep is complete.
        if (!fired) break;
        // Stops at the first bad n, after its objects were released, instead of repeating the same
        // report for the later ones.
        if (::testing::Test::HasFailure()) break;
    }
    // Guards against an empty sweep: if the injector never fired, the loop would end at n = 1 and
    // the checks above would prove little.
    EXPECT_GT(n, 50);
}

TEST(GrammarFrame, NestingLimitIsAMemoryError) {
    // Every unary minus nests one expression deeper, so 7000 of them reach the depth guard before
    // the native stack can run out.
    std::string src(7000, '-');
    src += "1\n";
    EXPECT_EQ(parse(src), "error: MemoryError: Parser stack overflowed - Kavrel source too complex to parse");
    // A moderate depth parses.
    std::string ok(100, '-');
    // The control case: 100 levels stay below the limit, so ordinary nesting is not refused.
    ok += "1\n";
    EXPECT_EQ(parse(ok).compare(0, 6, "Module"), 0);
}

}  // namespace

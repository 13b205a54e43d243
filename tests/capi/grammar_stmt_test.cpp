// tests/capi/grammar_stmt_test.cpp: compound statements parsed from source and compared as
// tree dumps (conditionals and loops with the distribution's unless/until/for each/repeat,
// with and try, function definitions and parameter lists, match and patterns, type
// parameters), and the syntax errors these statements raise, with their exact locations.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/parser.h"
#include "ast_dump.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

/// Options of one parse: feature version (0 = current), type comments, positions in the dump.
struct Options {
    // The minor number of the language version, so 4 makes the parser act as version 3.4. Zero
    // cannot be requested as a real version, because parse() replaces it with
    // KV_PARSER_DEFAULT_FEATURE_VERSION.
    int featureVersion = 0;
    bool typeComments = false;
    // Passed on to astDump. Node positions are written as @line:column-endline:endcolumn with
    // columns counted from 0, while the error offsets from takeError() count from 1, so the first
    // character of a line is 0 in a dump and 1 in an error.
    bool positions = false;
    int64_t failAllocation = 0;  // when > 0: that allocation of the parse itself is refused
    // Owned by the caller and written by parse() only when failAllocation is above zero. Otherwise
    // the pointed-to value keeps what the caller put there, and a null pointer means the answer is
    // not wanted.
    bool *failed = nullptr;      // receives whether it was reached
};

/// "Type: message @line:offset-endline:endoffset" for the pending syntax error (offsets are the
/// 1-based character offsets the error carries); "Type: message" for any other exception.
std::string takeError() {
    // This takes the exception out of the pending state and hands over a reference, which both
    // later paths must settle: one gives it back to the error state, the other releases it at the
    // end.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<no error>";
    std::string s = std::string(KV_TYPE(exc)->tp_name) + ": ";
    // Subclasses pass this test as well, which is why the IndentationError cases below also carry
    // a location. Comparing with 1 sends a failed check down the same path as a plain "no".
    if (KvObject_IsInstance(exc, KvExc_SyntaxError) != 1) {
        // pendingMessage() works on the pending error, so the exception has to be put back before
        // the call. The reference goes with it, hence no release on this path.
        KvErr_SetRaisedException(exc);
        return s + kvtest::pendingMessage();
    }
    // Renders one attribute of the exception as text. A failed lookup becomes "<message>" inside
    // the result instead of stopping the helper, so the mismatch shows up in the test's
    // comparison.
    auto attr = [&](const char *name) -> std::string {
        KvObject *v = KvObject_GetAttrString(exc, name);
        if (!v) return "<" + kvtest::pendingMessage() + ">";
        std::string r;
        // Strings such as the message are taken as they are, and None is spelled out. Other
        // values, such as line number 2, go through str() and become "2".
        if (KvUnicode_Check(v)) {
            r = KvUnicode_AsUTF8(v);
        } else if (v == Kv_None) {
            r = "None";
        } else {
            KvObject *str = KvObject_Str(v);
            // The text is copied into r before str is released, since the UTF-8 buffer belongs to
            // the string object.
            r = str ? KvUnicode_AsUTF8(str) : "?";
            Kv_XDECREF(str);
        }
        Kv_DECREF(v);
        return r;
    };
    // For "if x" without its colon this yields "SyntaxError: expected ':' @1:5-1:5". lineOnly()
    // depends on the " @" separator and on the colon after the line number, so a change of format
    // here must be made there too.
    s += attr("msg") + " @" + attr("lineno") + ":" + attr("offset") + "-" + attr("end_lineno") + ":" +
         attr("end_offset");
    Kv_DECREF(exc);
    return s;
}

/// Parses src as a module. Returns the dump of its first statement, or the error as takeError()
/// renders it, prefixed with "error: ".
std::string parse(const std::string &src, const Options &o = {}) {
    // The tree lives in this arena, so the arena may be freed only after the dump has been turned
    // into a string of its own.
    KvArena *arena = _KvArena_New();
    if (!arena) return "error: " + kvtest::pendingMessage();
    // KV_CF_ONLY_AST asks for the tree without compiling it. The type comment flag is added on
    // request, and the second member is the feature version with 0 already replaced by the
    // default.
    KvCompileOptions flags{KV_CF_ONLY_AST | (o.typeComments ? KV_CF_TYPE_COMMENTS : 0),
                           o.featureVersion ? o.featureVersion : KV_PARSER_DEFAULT_FEATURE_VERSION};
    KvObject *filename = KvUnicode_FromString("<test>");
    KvAstMod *mod;
    if (o.failAllocation > 0) {
        // The guard is created after the arena and the file name and ends with this block. The
        // count therefore covers the parse alone, and neither the set-up nor the dump can meet the
        // refused allocation.
        kvtest::FailNthAllocation fail(o.failAllocation);
        mod = _KvParser_ParseString(src.c_str(), Kv_file_input, filename, &flags, arena, nullptr, nullptr);
        // fired() has to be read while the guard still exists. A false answer means that the parse
        // finished with fewer allocations than the number asked for.
        if (o.failed) *o.failed = fail.fired();
    } else {
        mod = _KvParser_ParseString(src.c_str(), Kv_file_input, filename, &flags, arena, nullptr, nullptr);
    }
    std::string out;
    if (!mod) {
        out = "error: " + takeError();
    } else if (KvErr_Occurred()) {
        // A tree returned while an error is still set gets a text of its own. It does not begin
        // with "error: ", so the allocation test at the end of the file cannot mistake it for a
        // properly reported failure.
        out = "tree with a pending error: " + kvtest::pendingMessage();
    } else if (mod->kind != KvAstKind_Module) {
        out = "not a module";
    } else if (kvAstSeqLen(mod->v.Module.body) == 0) {
        // The dump below reads element 0, so an empty body has to be caught first.
        out = "<empty body>";
    } else {
        // Only the first statement is dumped. A test source may hold more statements, but a wrong
        // tree for a later one would go unnoticed.
        out = kvtest::astDump(mod->v.Module.body->elements[0], o.positions);
    }
    Kv_XDECREF(filename);
    _KvArena_Free(arena);
    return out;
}

/// A version-check error is located at the last token the parser read, which depends on how far
/// the rules looked ahead; tests of those keep only the message and the line.
std::string lineOnly(std::string error) {
    // The search runs from the end because the location is the last part of the text, whatever the
    // message itself contains. An error without a location, or a plain tree dump without " @", is
    // returned unchanged.
    size_t at = error.rfind(" @");
    if (at == std::string::npos) return error;
    // Starting at the " @" skips the colons of "error:" and of the type name. From "... greater
    // @1:9-1:10" the cut leaves "... greater @1".
    size_t colon = error.find(':', at);
    return colon == std::string::npos ? error : error.substr(0, colon);
}

/// The pattern of the first case of «match s:» with one case «case <pattern>: pass».
std::string pattern(const std::string &text) {
    std::string dump = parse("match s:\n    case " + text + ":\n        pass\n");
    // The dump must begin with this head and end with the tail, which fixes the subject, the
    // single case, the absence of a guard and the body. What lies between them is the pattern.
    const std::string head = "Match(subject=Name(id='s', ctx=Load()), cases=[match_case(pattern=";
    const std::string tail = ", body=[Pass()])])";
    // The length is checked before the tail is compared, so the subtraction in that comparison
    // cannot wrap below zero and head and tail cannot overlap. A dump that does not fit, such as
    // an error, is returned whole, so the failing test shows it.
    if (dump.compare(0, head.size(), head) != 0 || dump.size() < head.size() + tail.size() ||
        dump.compare(dump.size() - tail.size(), tail.size(), tail) != 0)
        return dump;
    return dump.substr(head.size(), dump.size() - head.size() - tail.size());
}

// One row of a test table. In most tables src is a whole module and expected is the exact text
// from parse(); the pattern table puts just the pattern text in src and compares with pattern().
struct Case {
    const char *src;
    const char *expected;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the wrong rows. The
// source is added to the message because the line number alone does not tell which row failed.
void expectAll(const Case *cases, size_t n, const Options &o = {}) {
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(parse(cases[i].src, o), cases[i].expected) << "source: " << cases[i].src;
}
// The array length is deduced from the argument, so a table can grow without a count to keep in
// step. The call inside passes an explicit length and therefore picks the pointer overload, not
// this template again.
template <size_t N>
void expectAll(const Case (&cases)[N], const Options &o = {}) {
    expectAll(cases, N, o);
}

// Shorthands for the dumps.
#define NAME(x) "Name(id='" x "', ctx=Load())"
// These macros work by joining adjacent string literals, so their arguments must be literals and
// not variables. Load marks a name that is read, Store one that is assigned, as the target of a
// loop or of "as" is.
#define STORE(x) "Name(id='" x "', ctx=Store())"
// The argument may itself be a chain of literals and macros, as in EXPR("Call(func=" NAME("step")
// ")").
#define EXPR(x) "Expr(value=" x ")"

// ---- conditionals ------------------------------------------------------------------------------

TEST(GrammarStmt, Conditionals) {
    // An elif has no node of its own: it becomes an If that is the sole entry of the orelse list
    // before it, so two elif branches nest two levels deep. The two walrus rows show that
    // parentheses around the condition leave no trace in the tree.
    const Case cases[] = {
        {"if a: x\n", "If(test=" NAME("a") ", body=[" EXPR(NAME("x")) "])"},
        {"if a:\n    x\nelif b:\n    y\nelif c:\n    z\nelse:\n    w\n",
         "If(test=" NAME("a") ", body=[" EXPR(NAME("x")) "], orelse=[If(test=" NAME("b") ", body=[" EXPR(NAME("y"))
         "], orelse=[If(test=" NAME("c") ", body=[" EXPR(NAME("z")) "], orelse=[" EXPR(NAME("w")) "])])])"},
        {"if (n := 1): pass\n", "If(test=NamedExpr(target=" STORE("n") ", value=Constant(value=1)), body=[Pass()])"},
        {"if n := 1: pass\n", "If(test=NamedExpr(target=" STORE("n") ", value=Constant(value=1)), body=[Pass()])"},
        // "unless" negates its own condition only; elif and else keep theirs.
        {"unless x: a\n", "If(test=UnaryOp(op=Not(), operand=" NAME("x") "), body=[" EXPR(NAME("a")) "])"},
        {"unless a:\n    x\nelif b:\n    y\nelse:\n    z\n",
         "If(test=UnaryOp(op=Not(), operand=" NAME("a") "), body=[" EXPR(NAME("x")) "], orelse=[If(test=" NAME("b")
         ", body=[" EXPR(NAME("y")) "], orelse=[" EXPR(NAME("z")) "])])"},
        // The soft keywords stay names when the statement rules fail.
        {"unless = 1\n", "Assign(targets=[" STORE("unless") "], value=Constant(value=1))"},
        {"unless (x)\n", EXPR("Call(func=" NAME("unless") ", args=[" NAME("x") "])")},
        {"unless.x = 1\n", "Assign(targets=[Attribute(value=" NAME("unless") ", attr='x', ctx=Store())], value=Constant(value=1))"},
    };
    expectAll(cases);
}

TEST(GrammarStmt, NegationSpansTheStatement) {
    // The Not node has no token in the source, so it borrows the span of the whole statement, 1:0
    // to 1:11. The operand keeps its own place, 1:7 to 1:8.
    EXPECT_EQ(parse("unless x: a\n", {.positions = true}),
              "If@1:0-1:11(test=UnaryOp@1:0-1:11(op=Not(), operand=Name@1:7-1:8(id='x', ctx=Load())), "
              "body=[Expr@1:10-1:11(value=Name@1:10-1:11(id='a', ctx=Load()))])");
    // With a body on the next line both the While and its Not node end at 2:10, the end of
    // "step()" after four spaces of indentation.
    EXPECT_EQ(parse("until done:\n    step()\n", {.positions = true}),
              "While@1:0-2:10(test=UnaryOp@1:0-2:10(op=Not(), operand=Name@1:6-1:10(id='done', ctx=Load())), "
              "body=[Expr@2:4-2:10(value=Call@2:4-2:10(func=Name@2:4-2:8(id='step', ctx=Load())))])");
    // An elif's If spans from its keyword to the end of the chain it heads.
    EXPECT_EQ(parse("if a: x\nelif b: y\nelse: z\n", {.positions = true}),
              "If@1:0-3:7(test=Name@1:3-1:4(id='a', ctx=Load()), body=[Expr@1:6-1:7(value=Name@1:6-1:7(id='x', "
              "ctx=Load()))], orelse=[If@2:0-3:7(test=Name@2:5-2:6(id='b', ctx=Load()), body=[Expr@2:8-2:9(value="
              "Name@2:8-2:9(id='y', ctx=Load()))], orelse=[Expr@3:6-3:7(value=Name@3:6-3:7(id='z', ctx=Load()))])])");
}

// ---- loops -------------------------------------------------------------------------------------

TEST(GrammarStmt, Loops) {
    // Shared by the rows with and without "each", because the extra word must leave no mark in the
    // tree.
    const char *forX = "For(target=" STORE("x") ", iter=" NAME("xs") ", body=[Pass()])";
    // The last two rows have no colon after a header, so "until" falls back to an ordinary name.
    // In the tuple row the loop variables are in Store context, while the iterated tuple, with its
    // starred item, is in Load context.
    const Case cases[] = {
        {"while x: a\nelse: b\n", "While(test=" NAME("x") ", body=[" EXPR(NAME("a")) "], orelse=[" EXPR(NAME("b")) "])"},
        {"until done: step()\nelse: pass\n",
         "While(test=UnaryOp(op=Not(), operand=" NAME("done") "), body=[" EXPR("Call(func=" NAME("step") ")")
         "], orelse=[Pass()])"},
        {"for x in xs: pass\n", forX},
        {"for each x in xs: pass\n", forX},
        // "each" alone before "in" is the loop variable.
        {"for each in xs: pass\n", "For(target=" STORE("each") ", iter=" NAME("xs") ", body=[Pass()])"},
        {"for x, y in a, *b: pass\nelse: pass\n",
         "For(target=Tuple(elts=[" STORE("x") ", " STORE("y") "], ctx=Store()), iter=Tuple(elts=[" NAME("a")
         ", Starred(value=" NAME("b") ", ctx=Load())], ctx=Load()), body=[Pass()], orelse=[Pass()])"},
        {"async for each x in xs: pass\n", "AsyncFor(target=" STORE("x") ", iter=" NAME("xs") ", body=[Pass()])"},
        {"async for x in xs: pass\n", "AsyncFor(target=" STORE("x") ", iter=" NAME("xs") ", body=[Pass()])"},
        {"until = 2\n", "Assign(targets=[" STORE("until") "], value=Constant(value=2))"},
        {"until(x)\n", EXPR("Call(func=" NAME("until") ", args=[" NAME("x") "])")},
    };
    expectAll(cases);
}

TEST(GrammarStmt, RepeatIsAForOverRange) {
    // Builds the expected tree around the dump of the count: the loop variable is "_" and the
    // count is the single argument of range. It has no orelse part, so the row with an else branch
    // is written out in full.
    auto loop = [](const char *count) {
        return std::string("For(target=" STORE("_") ", iter=Call(func=" NAME("range") ", args=[") + count +
               "]), body=[Pass()])";
    };
    EXPECT_EQ(parse("repeat 3 times: pass\n"), loop("Constant(value=3)"));
    // Both "time" and "times" are accepted as the unit word, and the next line shows that it can
    // be left out. The tree has no place for it, so the three forms differ only in the count.
    EXPECT_EQ(parse("repeat 1 time: pass\n"), loop("Constant(value=1)"));
    EXPECT_EQ(parse("repeat n: pass\n"), loop(NAME("n")));
    // The count is a full expression and the unit word comes after it, so "n * 2 times" repeats n
    // * 2 times and does not take "times" as part of the product.
    EXPECT_EQ(parse("repeat n * 2 times:\n    pass\n"),
              loop("BinOp(left=" NAME("n") ", op=Mult(), right=Constant(value=2))"));
    // A count named "times" is the count, not the unit word.
    EXPECT_EQ(parse("repeat times: pass\n"), loop(NAME("times")));
    // Up to the closing parenthesis this reads like a call of a function named repeat. The colon
    // decides, as the same text without it shows further down.
    EXPECT_EQ(parse("repeat (3):\n    pass\n"), loop("Constant(value=3)"));
    EXPECT_EQ(parse("repeat 2: pass\nelse: pass\n"),
              "For(target=" STORE("_") ", iter=Call(func=" NAME("range")
              ", args=[Constant(value=2)]), body=[Pass()], orelse=[Pass()])");
    // Without ":" the line is an ordinary statement.
    EXPECT_EQ(parse("repeat (3)\n"), EXPR("Call(func=" NAME("repeat") ", args=[Constant(value=3)])"));
    EXPECT_EQ(parse("repeat = 3\n"), "Assign(targets=[" STORE("repeat") "], value=Constant(value=3))");
    // Every synthesised node takes the whole statement's span.
    EXPECT_EQ(parse("repeat 3 times: pass\n", {.positions = true}),
              "For@1:0-1:20(target=Name@1:0-1:20(id='_', ctx=Store()), iter=Call@1:0-1:20(func=Name@1:0-1:20("
              "id='range', ctx=Load()), args=[Constant@1:7-1:8(value=3)]), body=[Pass@1:16-1:20()])");
}

TEST(GrammarStmt, ConditionalAndLoopErrors) {
    const Case cases[] = {
        {"if x\n    pass\n", "error: SyntaxError: expected ':' @1:5-1:5"},
        {"if x:\npass\n", "error: IndentationError: expected an indented block after 'if' statement on line 1 @2:1-2:5"},
        {"if x: pass\nelif y\n", "error: SyntaxError: expected ':' @2:7-2:7"},
        {"if x: pass\nelif y:\npass\n",
         "error: IndentationError: expected an indented block after 'elif' statement on line 2 @3:1-3:5"},
        {"if x: pass\nelse:\npass\n",
         "error: IndentationError: expected an indented block after 'else' statement on line 2 @3:1-3:5"},
        {"if x: pass\nelse: pass\nelif y: pass\n", "error: SyntaxError: 'elif' block follows an 'else' block @3:1-3:5"},
        // The ":" after else is forced: the parse stops at the token found in its place.
        {"if x: pass\nelse pass\n", "error: SyntaxError: expected ':' @2:6-2:10"},
        {"while x\n", "error: SyntaxError: expected ':' @1:8-1:8"},
        {"while x:\npass\n",
         "error: IndentationError: expected an indented block after 'while' statement on line 1 @2:1-2:5"},
        {"for x in y\n", "error: SyntaxError: expected ':' @1:11-1:11"},
        {"for x in y:\npass\n",
         "error: IndentationError: expected an indented block after 'for' statement on line 1 @2:1-2:5"},
        {"async for x in y:\npass\n",
         "error: IndentationError: expected an indented block after 'for' statement on line 1 @2:1-2:5"},
    };
    expectAll(cases);
}

TEST(GrammarStmt, LoopVersionChecks) {
    EXPECT_EQ(lineOnly(parse("async for each x in xs: pass\n", {.featureVersion = 4})),
              "error: SyntaxError: Async for loops are only supported in Kavrel 3.5 and greater @1");
    // Version 5 is the first that accepts the statement. Testing both sides of the limit, 4 and 5,
    // catches a check that is off by one.
    EXPECT_EQ(parse("async for x in xs: pass\n", {.featureVersion = 5}),
              "AsyncFor(target=" STORE("x") ", iter=" NAME("xs") ", body=[Pass()])");
}

TEST(GrammarStmt, LoopTypeComments) {
    // The comment is stored as a field of the loop without its "# type:" prefix, so only 'int'
    // remains. It sits after the colon and before the indented body, and the with statement below
    // follows the same layout.
    EXPECT_EQ(parse("for x in y:  # type: int\n    pass\n", {.typeComments = true}),
              "For(target=" STORE("x") ", iter=" NAME("y") ", body=[Pass()], type_comment='int')");
    EXPECT_EQ(parse("with a as b:  # type: int\n    pass\n", {.typeComments = true}),
              "With(items=[withitem(context_expr=" NAME("a") ", optional_vars=" STORE("b")
              ")], body=[Pass()], type_comment='int')");
}

// ---- with and try --------------------------------------------------------------------------------

TEST(GrammarStmt, WithAndTry) {
    // A parenthesised item list loses its parentheses and its trailing comma, so only the items
    // are left in the tree. Parts that are absent, such as the target of "with a" or the type of a
    // bare except, are left out of the dump, and "except*" turns the whole statement into a
    // TryStar.
    const Case cases[] = {
        {"with a: pass\n", "With(items=[withitem(context_expr=" NAME("a") ")], body=[Pass()])"},
        {"with (a as b, c as d,): pass\n",
         "With(items=[withitem(context_expr=" NAME("a") ", optional_vars=" STORE("b") "), withitem(context_expr="
         NAME("c") ", optional_vars=" STORE("d") ")], body=[Pass()])"},
        {"with a as (b, c), d as e.f: pass\n",
         "With(items=[withitem(context_expr=" NAME("a") ", optional_vars=Tuple(elts=[" STORE("b") ", " STORE("c")
         "], ctx=Store())), withitem(context_expr=" NAME("d") ", optional_vars=Attribute(value=" NAME("e")
         ", attr='f', ctx=Store()))], body=[Pass()])"},
        {"with a as b, c: pass\n",
         "With(items=[withitem(context_expr=" NAME("a") ", optional_vars=" STORE("b") "), withitem(context_expr="
         NAME("c") ")], body=[Pass()])"},
        // Parentheses that do not hold the whole item list are part of the first item.
        {"with (a).f(): pass\n",
         "With(items=[withitem(context_expr=Call(func=Attribute(value=" NAME("a")
         ", attr='f', ctx=Load())))], body=[Pass()])"},
        {"async with a as b: pass\n",
         "AsyncWith(items=[withitem(context_expr=" NAME("a") ", optional_vars=" STORE("b") ")], body=[Pass()])"},
        {"async with (a, b): pass\n",
         "AsyncWith(items=[withitem(context_expr=" NAME("a") "), withitem(context_expr=" NAME("b")
         ")], body=[Pass()])"},
        {"try:\n    pass\nfinally:\n    pass\n", "Try(body=[Pass()], finalbody=[Pass()])"},
        {"try:\n    pass\nexcept E as e:\n    pass\nexcept:\n    pass\nelse:\n    pass\nfinally:\n    pass\n",
         "Try(body=[Pass()], handlers=[ExceptHandler(type=" NAME("E") ", name='e', body=[Pass()]), "
         "ExceptHandler(body=[Pass()])], orelse=[Pass()], finalbody=[Pass()])"},
        {"try:\n    pass\nexcept (A, B):\n    pass\n",
         "Try(body=[Pass()], handlers=[ExceptHandler(type=Tuple(elts=[" NAME("A") ", " NAME("B")
         "], ctx=Load()), body=[Pass()])])"},
        // Several types without parentheses and without "as" give the same tuple.
        {"try:\n    pass\nexcept A, B:\n    pass\n",
         "Try(body=[Pass()], handlers=[ExceptHandler(type=Tuple(elts=[" NAME("A") ", " NAME("B")
         "], ctx=Load()), body=[Pass()])])"},
        {"try:\n    pass\nexcept* E as e:\n    pass\nexcept* F:\n    pass\n",
         "TryStar(body=[Pass()], handlers=[ExceptHandler(type=" NAME("E") ", name='e', body=[Pass()]), "
         "ExceptHandler(type=" NAME("F") ", body=[Pass()])])"},
    };
    expectAll(cases);
}

TEST(GrammarStmt, WithAndTryErrors) {
    // The spans show what each rule blames. The trailing comma error covers the comma alone,
    // 1:12-1:13, the unparenthesised types run from the first type to the end of the "as" name,
    // 3:8-3:17, and a bad target is marked by itself, as x.y at 3:13-3:16.
    const Case cases[] = {
        {"with a as b,:\n    pass\n", "error: SyntaxError: the last 'with' item has a trailing comma @1:12-1:13"},
        {"with a\n", "error: SyntaxError: expected ':' @1:7-1:7"},
        {"with (a, b)\n", "error: SyntaxError: expected ':' @1:12-1:12"},
        {"with a:\npass\n",
         "error: IndentationError: expected an indented block after 'with' statement on line 1 @2:1-2:5"},
        {"with (a as b):\npass\n",
         "error: IndentationError: expected an indented block after 'with' statement on line 1 @2:1-2:5"},
        {"try\n", "error: SyntaxError: expected ':' @1:4-1:4"},
        {"try:\n    pass\nfinally\n", "error: SyntaxError: expected ':' @3:8-3:8"},
        {"try:\n    pass\nexcept A, B as e:\n    pass\n",
         "error: SyntaxError: multiple exception types must be parenthesized when using 'as' @3:8-3:17"},
        {"try:\n    pass\nexcept E as x.y:\n    pass\n",
         "error: SyntaxError: cannot use except statement with attribute @3:13-3:16"},
        {"try:\n    pass\nexcept* E as x[0]:\n    pass\n",
         "error: SyntaxError: cannot use except* statement with subscript @3:14-3:18"},
        // The try-level error rule runs first in the error pass.
        {"try:\n    pass\nexcept A:\n    pass\nexcept* B:\n    pass\n",
         "error: SyntaxError: cannot have both 'except' and 'except*' on the same 'try' @5:1-5:8"},
        {"try:\n    pass\nx = 1\n", "error: SyntaxError: expected 'except' or 'finally' block @3:1-3:2"},
        {"try:\n    pass\nexcept* :\n    pass\n", "error: SyntaxError: expected one or more exception types @3:9-3:10"},
        {"try:\n    pass\nexcept E\n", "error: SyntaxError: expected ':' @3:9-3:9"},
        {"try:\n    pass\nexcept\n", "error: SyntaxError: expected ':' @3:7-3:7"},
        {"try:\n    pass\nexcept E:\npass\n",
         "error: IndentationError: expected an indented block after 'except' statement on line 3 @4:1-4:5"},
        {"try:\n    pass\nexcept* E:\npass\n",
         "error: IndentationError: expected an indented block after 'except*' statement on line 3 @4:1-4:5"},
        {"try:\n    pass\nfinally:\npass\n",
         "error: IndentationError: expected an indented block after 'finally' statement on line 3 @4:1-4:5"},
    };
    expectAll(cases);
}

TEST(GrammarStmt, WithAndTryVersionChecks) {
    EXPECT_EQ(lineOnly(parse("async with a: pass\n", {.featureVersion = 4})),
              "error: SyntaxError: Async with statements are only supported in Kavrel 3.5 and greater @1");
    EXPECT_EQ(lineOnly(parse("try:\n    pass\nexcept* E:\n    pass\n", {.featureVersion = 10})),
              "error: SyntaxError: Exception groups are only supported in Kavrel 3.11 and greater @4");
    EXPECT_EQ(lineOnly(parse("try:\n    pass\nexcept A, B:\n    pass\n", {.featureVersion = 13})),
              "error: SyntaxError: except expressions without parentheses are only supported in Kavrel 3.14 and "
              "greater @4");
}

// ---- function definitions and parameters -------------------------------------------------------

TEST(GrammarStmt, FunctionDefinitions) {
    // One expected text for three spellings: "def", "function" and "to" with a parameter list must
    // give the same tree, so nothing in the result tells which word was used.
    const char *fx = "FunctionDef(name='f', args=arguments(args=[arg(arg='x')]), body=[Return(value=" NAME("x") ")])";
    // Decorators are listed in source order, with d before e.f(1). A definition opened without a
    // parameter list gets the same empty arguments node as one written with "()".
    const Case cases[] = {
        {"def f(x): return x\n", fx},
        {"function f(x): return x\n", fx},
        {"to f(x): return x\n", fx},
        // "function" and "to" also open a definition without a parameter list.
        {"to greet: pass\n", "FunctionDef(name='greet', args=arguments(), body=[Pass()])"},
        {"function greet:\n    pass\n", "FunctionDef(name='greet', args=arguments(), body=[Pass()])"},
        {"def f(): pass\n", "FunctionDef(name='f', args=arguments(), body=[Pass()])"},
        {"async def f(): pass\n", "AsyncFunctionDef(name='f', args=arguments(), body=[Pass()])"},
        {"async function f(): pass\n", "AsyncFunctionDef(name='f', args=arguments(), body=[Pass()])"},
        {"async function f: pass\n", "AsyncFunctionDef(name='f', args=arguments(), body=[Pass()])"},
        {"async to f: pass\n", "AsyncFunctionDef(name='f', args=arguments(), body=[Pass()])"},
        {"function f(x) -> T: pass\n",
         "FunctionDef(name='f', args=arguments(args=[arg(arg='x')]), body=[Pass()], returns=" NAME("T") ")"},
        {"@d\nasync def f(): pass\n",
         "AsyncFunctionDef(name='f', args=arguments(), body=[Pass()], decorator_list=[" NAME("d") "])"},
        {"@d\n@e.f(1)\nfunction f: pass\n",
         "FunctionDef(name='f', args=arguments(), body=[Pass()], decorator_list=[" NAME("d")
         ", Call(func=Attribute(value=" NAME("e") ", attr='f', ctx=Load()), args=[Constant(value=1)])])"},
        // The words stay names elsewhere.
        {"to = 1\n", "Assign(targets=[" STORE("to") "], value=Constant(value=1))"},
        {"function(x)\n", EXPR("Call(func=" NAME("function") ", args=[" NAME("x") "])")},
    };
    expectAll(cases);
    // Decorators do not widen the node.
    EXPECT_EQ(parse("@d\nfunction f: pass\n", {.positions = true}),
              "FunctionDef@2:0-2:16(name='f', args=arguments(), body=[Pass@2:12-2:16()], "
              "decorator_list=[Name@1:1-1:2(id='d', ctx=Load())])");
}

TEST(GrammarStmt, ParameterLists) {
    // Returns the dump of the whole definition, not only its parameters, so a syntax error in a
    // list appears in full in the comparison. The args helper wraps the expected fields to match.
    auto def = [](const char *params) { return parse(std::string("def f(") + params + "): pass\n"); };
    auto args = [](const char *fields) {
        return std::string("FunctionDef(name='f', args=arguments(") + fields + "), body=[Pass()])";
    };
    // kw_defaults runs parallel to kwonlyargs, so c without a default holds its place with None.
    // The defaults list has no such gaps: it holds just the values given, and they belong to the
    // last positional parameters, here b.
    EXPECT_EQ(def("a, /, b=1, *, c, **k"),
              args("posonlyargs=[arg(arg='a')], args=[arg(arg='b')], kwonlyargs=[arg(arg='c')], kw_defaults=[None], "
                   "kwarg=arg(arg='k'), defaults=[Constant(value=1)]"));
    EXPECT_EQ(def("a=1, /"), args("posonlyargs=[arg(arg='a')], defaults=[Constant(value=1)]"));
    // Positional-only and ordinary parameters share one defaults list. With a, b and c in that
    // order, the two values 1 and 2 belong to b and c, on both sides of the slash.
    EXPECT_EQ(def("a, b=1, /, c=2"),
              args("posonlyargs=[arg(arg='a'), arg(arg='b')], args=[arg(arg='c')], "
                   "defaults=[Constant(value=1), Constant(value=2)]"));
    EXPECT_EQ(def("a, b"), args("args=[arg(arg='a'), arg(arg='b')]"));
    // The trailing comma is accepted and leaves no trace. One default for two parameters means
    // that a has none and b has 1.
    EXPECT_EQ(def("a, b=1,"), args("args=[arg(arg='a'), arg(arg='b')], defaults=[Constant(value=1)]"));
    EXPECT_EQ(def("a: int = 1"),
              args("args=[arg(arg='a', annotation=" NAME("int") ")], defaults=[Constant(value=1)]"));
    EXPECT_EQ(def("*a, b=2, c"),
              args("vararg=arg(arg='a'), kwonlyargs=[arg(arg='b'), arg(arg='c')], kw_defaults=[Constant(value=2), None]"));
    // The annotation of a starred parameter may itself be starred, which gives a Starred node in
    // Load context instead of a plain name.
    EXPECT_EQ(def("*a: *Ts"),
              args("vararg=arg(arg='a', annotation=Starred(value=" NAME("Ts") ", ctx=Load()))"));
    // A bare star makes no vararg entry. Its effect is that the parameters after it become
    // keyword-only.
    EXPECT_EQ(def("*, a"), args("kwonlyargs=[arg(arg='a')], kw_defaults=[None]"));
    EXPECT_EQ(def("**k"), args("kwarg=arg(arg='k')"));
    EXPECT_EQ(def("*a, **k,"), args("vararg=arg(arg='a'), kwarg=arg(arg='k')"));
    // Positions of a parameter run from its name to the end of its annotation.
    EXPECT_EQ(parse("def f(a: int): pass\n", {.positions = true}),
              "FunctionDef@1:0-1:19(name='f', args=arguments(args=[arg@1:6-1:12(arg='a', annotation="
              "Name@1:9-1:12(id='int', ctx=Load()))]), body=[Pass@1:15-1:19()])");
}

TEST(GrammarStmt, ParameterTypeComments) {
    // The comment stands after the comma but belongs to the parameter before it, so 'int' goes to
    // a and 'str' to b.
    EXPECT_EQ(parse("def f(a,  # type: int\n      b,  # type: str\n      ):\n    pass\n", {.typeComments = true}),
              "FunctionDef(name='f', args=arguments(args=[arg(arg='a', type_comment='int'), arg(arg='b', "
              "type_comment='str')]), body=[Pass()])");
    // After the colon the comment describes the whole signature and is stored on the definition
    // itself, while the parameter a stays without one.
    EXPECT_EQ(parse("def f(a):  # type: (int) -> None\n    pass\n", {.typeComments = true}),
              "FunctionDef(name='f', args=arguments(args=[arg(arg='a')]), body=[Pass()], "
              "type_comment='(int) -> None')");
}

TEST(GrammarStmt, FunctionErrors) {
    // Errors about an order or a repetition point at the later token: in "*a, *b" it is the second
    // star at 1:11, and in "**k, a" the name after the comma at 1:12. A bare star with no named
    // parameter behind it is blamed itself, at 1:7.
    const Case cases[] = {
        {"def greet: pass\n", "error: SyntaxError: expected '(' @1:10-1:11"},
        // "to" takes a parameter list only without "async".
        {"async to f(): pass\n", "error: SyntaxError: invalid syntax @1:11-1:12"},
        {"def f()\n    pass\n", "error: SyntaxError: expected ':' @1:8-1:8"},
        {"def f():\npass\n",
         "error: IndentationError: expected an indented block after function definition on line 1 @2:1-2:5"},
        {"def f(*): pass\n", "error: SyntaxError: named parameters must follow bare * @1:7-1:8"},
        {"def f(*, **k): pass\n", "error: SyntaxError: named parameters must follow bare * @1:7-1:8"},
        {"def f(*a=1): pass\n", "error: SyntaxError: var-positional parameter cannot have default value @1:9-1:10"},
        {"def f(**k=1): pass\n", "error: SyntaxError: var-keyword parameter cannot have default value @1:10-1:11"},
        {"def f(**k, a): pass\n", "error: SyntaxError: parameters cannot follow var-keyword parameter @1:12-1:13"},
        {"def f(**k, *a): pass\n", "error: SyntaxError: parameters cannot follow var-keyword parameter @1:12-1:13"},
        {"def f(a=): pass\n", "error: SyntaxError: expected default value expression @1:8-1:9"},
        {"def f(*a, *b): pass\n", "error: SyntaxError: * may appear only once @1:11-1:12"},
        {"def f(*, a, *b): pass\n", "error: SyntaxError: * may appear only once @1:13-1:14"},
    };
    expectAll(cases);
    // The span 1:19-1:22 covers just the text "int" and not the "# type:" before it. The option is
    // needed here, since the rule works on type comment tokens.
    EXPECT_EQ(parse("def f(*,  # type: int\n      a): pass\n", {.typeComments = true}),
              "error: SyntaxError: bare * has associated type comment @1:19-1:22");
}

// In the error pass a well-formed definition stands as a statement spanning it, so the position of
// the last statement begun (the error's _metadata) comes from the definition.
TEST(GrammarStmt, WellFormedDefinitionInTheErrorPass) {
    // The parser is called directly because the test needs the exception object, while parse()
    // would reduce it to text and release it.
    KvArena *arena = _KvArena_New();
    ASSERT_NE(arena, nullptr);
    KvObject *filename = KvUnicode_FromString("<test>");
    const char *src = "x = 0\n@d\n  # comment\nasync def f(): pass\nx = = 1\n";
    EXPECT_EQ(_KvParser_ParseString(src, Kv_file_input, filename, nullptr, arena, nullptr, nullptr), nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    KvObject *meta = KvObject_GetAttrString(exc, "_metadata");
    EXPECT_EQ(kvtest::repr(meta).substr(0, 7), "(4, 0, ");
    Kv_XDECREF(meta);
    Kv_DECREF(exc);
    Kv_DECREF(filename);
    _KvArena_Free(arena);
}

TEST(GrammarStmt, FunctionVersionChecks) {
    EXPECT_EQ(lineOnly(parse("def f(a, /): pass\n", {.featureVersion = 7})),
              "error: SyntaxError: Positional-only parameters are only supported in Kavrel 3.8 and greater @1");
    EXPECT_EQ(lineOnly(parse("async def f(): pass\n", {.featureVersion = 4})),
              "error: SyntaxError: Async functions are only supported in Kavrel 3.5 and greater @1");
    // Version 8 is the first to accept the slash, so this pairs with the refusal under version 7
    // above. The default of a positional-only parameter goes into the common defaults list.
    EXPECT_EQ(parse("def f(a=1, /): pass\n", {.featureVersion = 8}),
              "FunctionDef(name='f', args=arguments(posonlyargs=[arg(arg='a')], defaults=[Constant(value=1)]), "
              "body=[Pass()])");
}

// ---- match and patterns ---------------------------------------------------------------------------

TEST(GrammarStmt, MatchStatement) {
    // The comma alone makes a tuple of the subject, so "match a,:" matches on a tuple of one
    // element. The underscore becomes a MatchAs without a name, and a guard appears in the dump
    // only for the case that has one.
    const Case cases[] = {
        {"match x:\n    case 1:\n        pass\n    case y if y > 0:\n        pass\n",
         "Match(subject=" NAME("x") ", cases=[match_case(pattern=MatchValue(value=Constant(value=1)), body=[Pass()]), "
         "match_case(pattern=MatchAs(name='y'), guard=Compare(left=" NAME("y")
         ", ops=[Gt()], comparators=[Constant(value=0)]), body=[Pass()])])"},
        {"match a, *b:\n    case _:\n        pass\n",
         "Match(subject=Tuple(elts=[" NAME("a") ", Starred(value=" NAME("b")
         ", ctx=Load())], ctx=Load()), cases=[match_case(pattern=MatchAs(), body=[Pass()])])"},
        {"match a,:\n    case _:\n        pass\n",
         "Match(subject=Tuple(elts=[" NAME("a") "], ctx=Load()), cases=[match_case(pattern=MatchAs(), body=[Pass()])])"},
        // "match" and "case" stay names when the statement does not parse.
        {"match = 1\n", "Assign(targets=[" STORE("match") "], value=Constant(value=1))"},
        {"match(x)\n", EXPR("Call(func=" NAME("match") ", args=[" NAME("x") "])")},
        {"case = 2\n", "Assign(targets=[" STORE("case") "], value=Constant(value=2))"},
    };
    expectAll(cases);
}

TEST(GrammarStmt, Patterns) {
    // A plain name captures, while a dotted name is a value to compare with, and "_" alone is a
    // wildcard although "_x" is a capture. The comma separates a group from a sequence: "(x)" is x
    // itself, "(x,)" a sequence of one. In mappings and classes the keys or attribute names and
    // their patterns are parallel lists, and "**r" is kept apart as rest.
    const Case cases[] = {
        {"1", "MatchValue(value=Constant(value=1))"},
        {"1 | 2", "MatchOr(patterns=[MatchValue(value=Constant(value=1)), MatchValue(value=Constant(value=2))])"},
        {"+1", "MatchValue(value=UnaryOp(op=UAdd(), operand=Constant(value=1)))"},
        {"-1", "MatchValue(value=UnaryOp(op=USub(), operand=Constant(value=1)))"},
        {"'a' 'b'", "MatchValue(value=Constant(value='ab'))"},
        {"None", "MatchSingleton(value=None)"},
        {"True | False", "MatchOr(patterns=[MatchSingleton(value=True), MatchSingleton(value=False)])"},
        {"x", "MatchAs(name='x')"},
        {"_", "MatchAs()"},
        {"_x", "MatchAs(name='_x')"},
        {"(1 | 2)", "MatchOr(patterns=[MatchValue(value=Constant(value=1)), MatchValue(value=Constant(value=2))])"},
        {"[a, (b, *c)]",
         "MatchSequence(patterns=[MatchAs(name='a'), MatchSequence(patterns=[MatchAs(name='b'), MatchStar(name='c')])])"},
        {"(x)", "MatchAs(name='x')"},
        {"(x,)", "MatchSequence(patterns=[MatchAs(name='x')])"},
        {"()", "MatchSequence()"},
        {"[]", "MatchSequence()"},
        {"x, y", "MatchSequence(patterns=[MatchAs(name='x'), MatchAs(name='y')])"},
        {"[*_, x]", "MatchSequence(patterns=[MatchStar(), MatchAs(name='x')])"},
        {"[1, *rest,]", "MatchSequence(patterns=[MatchValue(value=Constant(value=1)), MatchStar(name='rest')])"},
        {"*a, b", "MatchSequence(patterns=[MatchStar(name='a'), MatchAs(name='b')])"},
        {"a.b", "MatchValue(value=Attribute(value=" NAME("a") ", attr='b', ctx=Load()))"},
        {"a.b.c",
         "MatchValue(value=Attribute(value=Attribute(value=" NAME("a") ", attr='b', ctx=Load()), attr='c', ctx=Load()))"},
        {"1 | 2 as y",
         "MatchAs(pattern=MatchOr(patterns=[MatchValue(value=Constant(value=1)), MatchValue(value=Constant(value=2))]), "
         "name='y')"},
        {"[x] as y", "MatchAs(pattern=MatchSequence(patterns=[MatchAs(name='x')]), name='y')"},
        {"{}", "MatchMapping()"},
        {"{**r}", "MatchMapping(rest='r')"},
        {"{'k': v, **r,}", "MatchMapping(keys=[Constant(value='k')], patterns=[MatchAs(name='v')], rest='r')"},
        {"{None: 1, a.b: _, -2: [x]}",
         "MatchMapping(keys=[Constant(value=None), Attribute(value=" NAME("a")
         ", attr='b', ctx=Load()), UnaryOp(op=USub(), operand=Constant(value=2))], patterns=[MatchValue(value="
         "Constant(value=1)), MatchAs(), MatchSequence(patterns=[MatchAs(name='x')])])"},
        {"P()", "MatchClass(cls=" NAME("P") ")"},
        {"P(x, y=1)",
         "MatchClass(cls=" NAME("P") ", patterns=[MatchAs(name='x')], kwd_attrs=['y'], kwd_patterns=[MatchValue(value="
         "Constant(value=1))])"},
        {"m.P(a=_, b=[c],)",
         "MatchClass(cls=Attribute(value=" NAME("m") ", attr='P', ctx=Load()), kwd_attrs=['a', 'b'], "
         "kwd_patterns=[MatchAs(), MatchSequence(patterns=[MatchAs(name='c')])])"},
        {"P(1, 2,)",
         "MatchClass(cls=" NAME("P") ", patterns=[MatchValue(value=Constant(value=1)), MatchValue(value="
         "Constant(value=2))])"},
    };
    // The table holds bare patterns, so it goes through pattern() and not expectAll(), which would
    // parse them as whole modules.
    for (const Case &c : cases) EXPECT_EQ(pattern(c.src), c.expected) << "pattern: " << c.src;
}

// In "(x)" the brackets stand at columns 14 and 16, and x is reported as 2:15-2:16. The square
// brackets do belong to their pattern, 2:9-2:18, and the "as" pattern runs on to the end of y at
// 2:23.
TEST(GrammarStmt, PatternPositions) {
    // A parenthesised pattern is the inner node itself, with the inner span.
    EXPECT_EQ(parse("match s:\n    case [*r, (x)] as y:\n        pass\n", {.positions = true}),
              "Match@1:0-3:12(subject=Name@1:6-1:7(id='s', ctx=Load()), cases=[match_case(pattern=MatchAs@2:9-2:23("
              "pattern=MatchSequence@2:9-2:18(patterns=[MatchStar@2:10-2:12(name='r'), MatchAs@2:15-2:16(name='x')]), "
              "name='y'), body=[Pass@3:8-3:12()])])");
}

TEST(GrammarStmt, MatchErrors) {
    // A misplaced run of positional patterns is marked as a whole, so "2, y" gives 2:17-2:21 where
    // a single 2 ends at 2:18. The double star error points at the name after the stars,
    // 2:13-2:14, and a case outside a match is marked up to and including its colon.
    const Case cases[] = {
        {"match x:\n    case 1 + 2:\n        pass\n",
         "error: SyntaxError: imaginary number required in complex literal @2:14-2:15"},
        {"match x:\n    case P(x=1, 2):\n        pass\n",
         "error: SyntaxError: positional patterns follow keyword patterns @2:17-2:18"},
        {"match x:\n    case P(x=1, 2, y):\n        pass\n",
         "error: SyntaxError: positional patterns follow keyword patterns @2:17-2:21"},
        {"match x:\n    case {**r, 1: v}:\n        pass\n",
         "error: SyntaxError: double star pattern must be the last (right-most) subpattern in the mapping pattern "
         "@2:13-2:14"},
        {"match x:\n    case y\n", "error: SyntaxError: expected ':' @2:11-2:11"},
        {"match x:\n    case y:\n    pass\n",
         "error: IndentationError: expected an indented block after 'case' statement on line 2 @3:5-3:9"},
        {"match x:\npass\n",
         "error: IndentationError: expected an indented block after 'match' statement on line 1 @2:1-2:5"},
        {"case x:\n    pass\n", "error: SyntaxError: case statement must be inside match statement @1:1-1:8"},
        // The error pass re-reads a call of a function named match as a header missing its ":"; the
        // message is placed at the last token read, here the end of the faulty line after it.
        {"match(x)\nif\n", "error: SyntaxError: expected ':' @2:3-2:3"},
    };
    expectAll(cases);
    EXPECT_EQ(lineOnly(parse("match x:\n    case 1:\n        pass\n", {.featureVersion = 9})),
              "error: SyntaxError: Pattern matching is only supported in Kavrel 3.10 and greater @3");
}

TEST(GrammarStmt, ComplexLiteralPatterns) {
    // Imaginary literals need the complex number type; without it the literal itself fails.
    if (parse("x = 1j\n").find("complex numbers are not available") != std::string::npos)
        GTEST_SKIP() << "complex numbers are not available";
    // The minus belongs to the real part alone, so the tree is (-1) + 2j: a UnaryOp as the left
    // operand of an Add, all inside one MatchValue.
    EXPECT_EQ(pattern("-1 + 2j"),
              "MatchValue(value=BinOp(left=UnaryOp(op=USub(), operand=Constant(value=1)), op=Add(), right="
              "Constant(value=2j)))");
    EXPECT_EQ(pattern("1.5 - 2j"), "MatchValue(value=BinOp(left=Constant(value=1.5), op=Sub(), right=Constant(value=2j)))");
    // The left operand has to be real, so the error marks the first literal, 2:10-2:12. In the
    // table above, "1 + 2" fails on its right operand for the opposite reason.
    EXPECT_EQ(parse("match x:\n    case 1j + 2j:\n        pass\n"),
              "error: SyntaxError: real number required in complex literal @2:10-2:12");
}

// ---- type parameters ----------------------------------------------------------------------------

TEST(GrammarStmt, TypeParameters) {
    // Returns the dump of the type parameters alone. An error text does not start with the head
    // and is returned whole, which lets a failing case show its message.
    auto tp = [](const char *params, const Options &o = {}) {
        std::string dump = parse(std::string("def f[") + params + "](): pass\n", o);
        const std::string head = "FunctionDef(name='f', args=arguments(), body=[Pass()], type_params=[";
        // The extra 2 stands for the closing "])" that is cut off below. Checking the length first
        // keeps that subtraction from wrapping.
        if (dump.compare(0, head.size(), head) != 0 || dump.size() < head.size() + 2) return dump;
        return dump.substr(head.size(), dump.size() - head.size() - 2);
    };
    EXPECT_EQ(tp("T, *Ts, **P"), "TypeVar(name='T'), TypeVarTuple(name='Ts'), ParamSpec(name='P')");
    EXPECT_EQ(tp("T,"), "TypeVar(name='T')");
    EXPECT_EQ(tp("T: int"), "TypeVar(name='T', bound=" NAME("int") ")");
    // A parenthesised list is kept as a Tuple in the bound field, so the tree has no separate
    // field for constraints. The error table below does make the distinction in its wording.
    EXPECT_EQ(tp("T: (int, str)"),
              "TypeVar(name='T', bound=Tuple(elts=[" NAME("int") ", " NAME("str") "], ctx=Load()))");
    EXPECT_EQ(tp("T: int = str"), "TypeVar(name='T', bound=" NAME("int") ", default_value=" NAME("str") ")");
    EXPECT_EQ(tp("T = int"), "TypeVar(name='T', default_value=" NAME("int") ")");
    // The default of a TypeVarTuple may be starred and comes out as a Starred node. The default of
    // a ParamSpec on the next line is an ordinary list expression.
    EXPECT_EQ(tp("*Ts = *U"), "TypeVarTuple(name='Ts', default_value=Starred(value=" NAME("U") ", ctx=Load()))");
    EXPECT_EQ(tp("**P = [int]"), "ParamSpec(name='P', default_value=List(elts=[" NAME("int") "], ctx=Load()))");
    EXPECT_EQ(tp("T = int", {.featureVersion = 13}), "TypeVar(name='T', default_value=" NAME("int") ")");
    EXPECT_EQ(parse("class C[T]: pass\n"), "ClassDef(name='C', body=[Pass()], type_params=[TypeVar(name='T')])");

    // The span of a forbidden bound starts at the colon and ends with the bound, 1:10-1:15 for ":
    // int". A parenthesised tuple changes the message from "bound" to "constraints". The empty
    // list is reported with an empty span at the closing bracket.
    const Case errors[] = {
        {"def f[](): pass\n", "error: SyntaxError: Type parameter list cannot be empty @1:7-1:7"},
        {"def f[*Ts: int](): pass\n", "error: SyntaxError: cannot use bound with TypeVarTuple @1:10-1:15"},
        {"def f[*Ts: (int, str)](): pass\n",
         "error: SyntaxError: cannot use constraints with TypeVarTuple @1:10-1:22"},
        {"def f[**P: int](): pass\n", "error: SyntaxError: cannot use bound with ParamSpec @1:10-1:15"},
        {"def f[**P: (a, b)](): pass\n", "error: SyntaxError: cannot use constraints with ParamSpec @1:10-1:18"},
    };
    expectAll(errors);
    // Version 12 already accepts the parameter list, so the refusal here is about the default
    // alone. Version 11, tested last, refuses the list itself.
    EXPECT_EQ(lineOnly(parse("def f[T = int](): pass\n", {.featureVersion = 12})),
              "error: SyntaxError: Type parameter defaults are only supported in Kavrel 3.13 and greater @1");
    EXPECT_EQ(lineOnly(parse("def f[*Ts = *U](): pass\n", {.featureVersion = 12})),
              "error: SyntaxError: Type parameter defaults are only supported in Kavrel 3.13 and greater @1");
    EXPECT_EQ(lineOnly(parse("def f[T](): pass\n", {.featureVersion = 11})),
              "error: SyntaxError: Type parameter lists are only supported in Kavrel 3.12 and greater @1");
}

// ---- memory exhaustion -------------------------------------------------------------------------

// Fails each allocation of a parse in turn: every run must give either the full tree or an
// error, never a tree built around a failed helper with the error left pending.
TEST(GrammarStmt, AllocationFailuresNeverLeaveAWrongTree) {
    // The sources are short but reach different tree-building helpers: synthesised loops, the
    // added Not, mapping and class patterns, a full parameter list with type parameters, and the
    // tuple made from bare exception types. A new helper is covered only if a source here uses it.
    const char *sources[] = {
        "repeat 3 times: pass\n",
        "unless a: x\nelif b: y\n",
        "match a, b:\n    case {'k': v, **r}:\n        pass\n    case P(x, y=1):\n        pass\n",
        "def f[T](a, /, b=1, *c, d, **e) -> T:\n    pass\n",
        "try:\n    pass\nexcept A, B:\n    pass\n",
    };
    for (const char *src : sources) {
        const std::string expected = parse(src);
        // The reference run must succeed, or the later comparisons would accept a constant
        // failure. The search for "error" also finds the text about a tree with a pending error,
        // so no source here may contain that word itself.
        ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
        // The number grows until a run no longer reaches it, which ends the loop through the break
        // below. The upper limit only keeps a parse that would go on hitting refusals from looping
        // without end.
        for (int64_t n = 1; n < 100000; ++n) {
            bool fired = false;
            std::string got = parse(src, {.failAllocation = n, .failed = &fired});
            // Not fired means that the parse made fewer than n allocations, so the earlier turns
            // have refused them one by one. This undisturbed run must give the reference tree,
            // which also shows that the failures before it left no lasting damage.
            if (!fired) {
                EXPECT_EQ(got, expected);
                // At least 10 allocations must have been seen. A much smaller number would mean
                // that the failing allocator does not reach the parser's requests, and the test
                // would then pass without checking anything.
                EXPECT_GT(n, 10) << "the parse of " << src << " made almost no allocations";
                break;
            }
            // A constructor given the null of a failed inner step reports the missing field.
            bool memory = got.rfind("error: MemoryError", 0) == 0;
            // The two parts are tested together because a ValueError with some other message is
            // not the known follow-up of a refused allocation and must fail the test. rfind with
            // position 0 is a test for a prefix.
            bool missingField = got.rfind("error: ValueError", 0) == 0 && got.find("is required for") != std::string::npos;
            // The full tree is accepted even when an allocation was refused, as the parser may get
            // over the loss. Other results must be one of the two known errors, and a tree with a
            // pending error matches neither.
            if (got != expected) {
                EXPECT_TRUE(memory || missingField) << "allocation " << n << " gave: " << got;
            }
        }
    }
}

}  // namespace

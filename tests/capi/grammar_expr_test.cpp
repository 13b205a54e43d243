// tests/capi/grammar_expr_test.cpp: the expression grammar through the string parse entry:
// precedence and associativity, the pipe, primaries and slices, displays and comprehensions,
// string runs with f-strings and t-strings, lambdas, call arguments and targets, and the syntax
// errors the expression rules raise (message and location).
//
// Trees are compared as ast_dump.h text, shortened so a table row stays readable: a loaded
// name prints as its identifier, a simple constant as its repr, Load contexts are dropped and
// Store/Del names print as x:Store / x:Del.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "Kavrel.h"
#include "ast_dump.h"
#include "fail_alloc.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/ast_unparse.h"
#include "internal/parser.h"
#include "test_support.h"

namespace {

// Rewrites dump text in five passes whose order matters. Whole loaded names must collapse before
// the general ", ctx=Load()" removal, since loadName needs that text to match. For example,
// Name(id='a', ctx=Load()) becomes a, while Tuple(elts=[a], ctx=Load()) becomes Tuple(elts=[a]).
// In a dump with positions the node name is followed by "@1:0-1:1", so names and constants there
// stay in long form and only lose their Load context.
std::string shorten(std::string s) {
    static const std::regex loadName(R"(Name\(id='([^']*)', ctx=Load\(\)\))");
    static const std::regex ctxName(R"(Name\(id='([^']*)', ctx=(Store|Del)\(\)\))");
    static const std::regex loadCtx(R"(, ctx=Load\(\))");
    static const std::regex onlyLoadCtx(R"(\(ctx=Load\(\)\))");
    // The value may hold no comma or parenthesis, so a constant with a second field, such as
    // Constant(value='xy', kind='u'), is left whole. A string containing one of those characters
    // also keeps its long form, and a table row has to spell it that way.
    static const std::regex constant(R"(Constant\(value=([^(),]*)\))");
    s = std::regex_replace(s, loadName, "$1");
    s = std::regex_replace(s, ctxName, "$1:$2");
    s = std::regex_replace(s, loadCtx, "");
    s = std::regex_replace(s, onlyLoadCtx, "()");
    s = std::regex_replace(s, constant, "$1");
    return s;
}

// Reads an integer attribute for an error location. A missing attribute or one that is not an
// integer gives -99, which then shows up in the compared text instead of stopping the test.
long intAttr(KvObject *o, const char *name) {
    KvObject *v = KvObject_GetAttrString(o, name);
    long r = v && KvLong_Check(v) ? static_cast<long>(KvLong_AsLongLong(v)) : -99;
    Kv_XDECREF(v);
    // Drops the error a failed lookup leaves behind. The exception being described is unaffected,
    // because takeError already holds it as an object of its own.
    KvErr_Clear();
    return r;
}

// "Type: message (line:offset-end_line:end_offset)" for a pending syntax error (1-based
// character offsets, as reported), "Type: message" for any other exception.
std::string takeError() {
    // The exception is held by this reference until the end of the function, so the attribute
    // lookups below may raise and clear errors of their own without losing it.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<no error>";
    std::string s = std::string(KV_TYPE(exc)->tp_name) + ": ";
    KvObject *msg = KvObject_GetAttrString(exc, "msg");
    // A string "msg" attribute is what marks a syntax error here. Every other exception, such as a
    // MemoryError, takes the else branch and is written without a location.
    if (msg && KvUnicode_Check(msg)) {
        s += KvUnicode_AsUTF8(msg);
        s += " (" + std::to_string(intAttr(exc, "lineno")) + ":" + std::to_string(intAttr(exc, "offset")) + "-" +
             std::to_string(intAttr(exc, "end_lineno")) + ":" + std::to_string(intAttr(exc, "end_offset")) + ")";
    } else {
        // The lookup of "msg" may have raised, and that error must be gone before str() runs on
        // the exception.
        KvErr_Clear();
        KvObject *str = KvObject_Str(exc);
        // If str() itself fails the text becomes "Type: ?", so the helper still returns something
        // a test can print.
        s += str ? KvUnicode_AsUTF8(str) : "?";
        Kv_XDECREF(str);
    }
    Kv_XDECREF(msg);
    Kv_DECREF(exc);
    return s;
}

// Outcome of one parse. Tests read success or failure from which of the two strings is filled, so
// parse sets one and leaves the other empty.
struct ParseResult {
    std::string tree;   // shortened dump of the body, empty on failure
    std::string error;  // takeError() text, empty on success
};

// Parses src with start symbol `start`; feature >= 0 asks for that minor version (through the
// AST-only flag, the only way a caller picks an older grammar).
ParseResult parse(const std::string &src, int start, int feature = -1, int extraFlags = 0, bool positions = false,
                  int64_t failNth = 0, bool *fired = nullptr) {
    ParseResult r;
    KvArena *arena = _KvArena_New();
    if (!arena) {
        // Without an arena nothing can be parsed, so the failure is reported in the same form as a
        // parse error and no cleanup is due.
        r.error = takeError();
        return r;
    }
    // Starts from the default grammar version with the caller's extra flags. The block below adds
    // to those flags, so a test may combine them with an older version.
    KvCompileOptions opts{extraFlags, KV_PARSER_DEFAULT_FEATURE_VERSION};
    if (feature >= 0) {
        opts.flags |= KV_CF_ONLY_AST;
        opts.feature_version = feature;
    }
    // Created before the failure injector exists, so its allocations are not counted and
    // allocation number 1 belongs to the parser call.
    KvObject *filename = KvUnicode_FromString("<test>");
    KvAstMod *mod;
    {
        // The injector lives in an optional so that it exists only when failNth is positive, and
        // the braces end its life right after the parse. Building the error text and the tree dump
        // must run with allocation working normally, otherwise the harness would fail instead of
        // the parser.
        std::optional<kvtest::FailNthAllocation> fail;
        if (failNth > 0) fail.emplace(failNth);
        mod = _KvParser_ParseString(src.c_str(), start, filename, &opts, arena, nullptr, nullptr);
        // Must be read before the closing brace destroys the injector. With no injector the test
        // of the optional stops first and the result is false.
        if (fired) *fired = fail && fail->fired();
    }
    Kv_XDECREF(filename);
    // A null result means failure, and takeError fetches the exception that explains it.
    if (!mod) {
        r.error = takeError();
    } else if (KvErr_Occurred()) {
        // A tree returned together with a pending exception counts as a failure. The prefix tells
        // it apart from an ordinary error, and no table row would match it by accident.
        r.error = "unexpected pending " + takeError();
    } else if (mod->kind == KvAstKind_Expression) {
        // For an expression only the body is dumped, so table rows need no Expression(...) wrapper
        // around each tree.
        r.tree = shorten(kvtest::astDump(mod->v.Expression.body, positions));
    } else if (mod->kind == KvAstKind_Module) {
        // Module bodies are dumped as a bracketed list of statements. The positions argument has
        // no effect on this branch.
        r.tree = shorten(kvtest::astDumpSeq(mod->v.Module.body));
    } else {
        r.tree = shorten(kvtest::astDump(mod, positions));
    }
    // Freed last, because the dumps above walk a tree that was built in this arena. What the
    // caller gets is plain text and does not depend on it.
    _KvArena_Free(arena);
    return r;
}

// Parses src as a single expression. The default of -1 keeps the default grammar version, and a
// value from 0 up selects that minor version.
ParseResult eval(const std::string &src, int feature = -1) { return parse(src, Kv_eval_input, feature); }
// Parses src as a whole file, which is what statements such as assignments and del need.
ParseResult exec(const std::string &src) { return parse(src, Kv_file_input); }

// One row of a success table: the source and the exact shortened dump it must produce.
struct Case {
    const char *src;
    const char *tree;
};

// Runs a success table. The checks are EXPECT and not ASSERT, so one wrong row does not hide the
// rows after it, and the source is printed because the loop gives no other hint which row failed.
void expectTrees(const Case *cases, size_t n, bool asModule = false) {
    for (size_t i = 0; i < n; ++i) {
        ParseResult r = asModule ? exec(cases[i].src) : eval(cases[i].src);
        // Checked before the tree so that a row that does not parse shows its syntax error, not
        // just an empty tree.
        EXPECT_EQ(r.error, "") << "source: " << cases[i].src;
        EXPECT_EQ(r.tree, cases[i].tree) << "source: " << cases[i].src;
    }
}

// One row of a failure table. The error is the full takeError text with its location, and feature
// is the minor version to parse with, or -1 for the default.
struct ErrorCase {
    const char *src;
    const char *error;
    int feature;
};

// Runs a failure table. A row passes when no tree came back and the message and location match to
// the character.
void expectErrors(const ErrorCase *cases, size_t n, int start = Kv_eval_input) {
    for (size_t i = 0; i < n; ++i) {
        ParseResult r = parse(cases[i].src, start, cases[i].feature);
        EXPECT_EQ(r.tree, "") << "source: " << cases[i].src;
        EXPECT_EQ(r.error, cases[i].error) << "source: " << cases[i].src;
    }
}

// A macro because sizeof needs the array itself: inside a function the table would be a plain
// pointer and the row count would be wrong. It leaves asModule at false, so a table of statements
// has to call expectTrees directly.
#define EXPECT_TREES(table) expectTrees(table, sizeof(table) / sizeof(table[0]))

// Precedence and associativity show in the nesting of the dump. In "a - b - c" the inner BinOp is
// on the left, in "a ** b ** c" on the right. Chained comparisons and runs of the same boolean
// operator do not nest: "a < b <= c" is one Compare with two ops, and "a or b or c" one BoolOp
// with three values.
TEST(GrammarExpr, PrecedenceAndAssociativity) {
    static const Case cases[] = {
        {"a - b - c", "BinOp(left=BinOp(left=a, op=Sub(), right=b), op=Sub(), right=c)"},
        {"a ** b ** c", "BinOp(left=a, op=Pow(), right=BinOp(left=b, op=Pow(), right=c))"},
        {"-x ** y", "UnaryOp(op=USub(), operand=BinOp(left=x, op=Pow(), right=y))"},
        {"2 ** -1", "BinOp(left=2, op=Pow(), right=UnaryOp(op=USub(), operand=1))"},
        {"a + b * c", "BinOp(left=a, op=Add(), right=BinOp(left=b, op=Mult(), right=c))"},
        {"a @ b // c % d / e",
         "BinOp(left=BinOp(left=BinOp(left=BinOp(left=a, op=MatMult(), right=b), op=FloorDiv(), right=c), "
         "op=Mod(), right=d), op=Div(), right=e)"},
        {"a | b ^ c & d << e + f",
         "BinOp(left=a, op=BitOr(), right=BinOp(left=b, op=BitXor(), right=BinOp(left=c, op=BitAnd(), "
         "right=BinOp(left=d, op=LShift(), right=BinOp(left=e, op=Add(), right=f)))))"},
        {"a >> b >> c", "BinOp(left=BinOp(left=a, op=RShift(), right=b), op=RShift(), right=c)"},
        {"~-+a", "UnaryOp(op=Invert(), operand=UnaryOp(op=USub(), operand=UnaryOp(op=UAdd(), operand=a)))"},
        {"a or b or c", "BoolOp(op=Or(), values=[a, b, c])"},
        {"a and b or c and d",
         "BoolOp(op=Or(), values=[BoolOp(op=And(), values=[a, b]), BoolOp(op=And(), values=[c, d])])"},
        {"not a == b", "UnaryOp(op=Not(), operand=Compare(left=a, ops=[Eq()], comparators=[b]))"},
        {"not not a", "UnaryOp(op=Not(), operand=UnaryOp(op=Not(), operand=a))"},
        {"a < b <= c", "Compare(left=a, ops=[Lt(), LtE()], comparators=[b, c])"},
        {"a != b > c >= d", "Compare(left=a, ops=[NotEq(), Gt(), GtE()], comparators=[b, c, d])"},
        {"a not in b is not c in d is e",
         "Compare(left=a, ops=[NotIn(), IsNot(), In(), Is()], comparators=[b, c, d, e])"},
        {"a | b == c", "Compare(left=BinOp(left=a, op=BitOr(), right=b), ops=[Eq()], comparators=[c])"},
        {"a if b else c if d else e", "IfExp(test=b, body=a, orelse=IfExp(test=d, body=c, orelse=e))"},
        {"a or b if c and d else e",
         "IfExp(test=BoolOp(op=And(), values=[c, d]), body=BoolOp(op=Or(), values=[a, b]), orelse=e)"},
        {"await x ** 2", "BinOp(left=Await(value=x), op=Pow(), right=2)"},
        {"x,", "Tuple(elts=[x])"},
        {"(x := y + 1)", "NamedExpr(target=x:Store, value=BinOp(left=y, op=Add(), right=1))"},
        {"(yield)", "Yield()"},
        {"(yield from x)", "YieldFrom(value=x)"},
        {"(yield a, *b)", "Yield(value=Tuple(elts=[a, Starred(value=b)]))"},
    };
    EXPECT_TREES(cases);
}

// The whole chain of a left-recursive rule starts at its first operand; a comma-made tuple
// spans its trailing comma.
TEST(GrammarExpr, NodePositions) {
    // Asks for positions, which print as line:column-line:column with lines from 1, columns from 0
    // and an exclusive end. The nine characters of "a - b - c" are therefore 1:0-1:9, and the
    // inner "a - b" is 1:0-1:5.
    ParseResult r = parse("a - b - c", Kv_eval_input, -1, 0, true);
    EXPECT_EQ(r.tree,
              "BinOp@1:0-1:9(left=BinOp@1:0-1:5(left=Name@1:0-1:1(id='a'), op=Sub(), right=Name@1:4-1:5(id='b')), "
              "op=Sub(), right=Name@1:8-1:9(id='c'))");
    r = parse("x ,", Kv_eval_input, -1, 0, true);
    EXPECT_EQ(r.tree, "Tuple@1:0-1:3(elts=[Name@1:0-1:1(id='x')])");
    // Plain parentheses leave no node and do not widen the one inside: x keeps columns 1 to 2 of
    // the three characters.
    r = parse("(x)", Kv_eval_input, -1, 0, true);
    EXPECT_EQ(r.tree, "Name@1:1-1:2(id='x')");
    // A generator that is the sole argument takes the call's own parentheses into its span, so it
    // starts at column 1, where "(" stands, and ends at 15, after ")".
    r = parse("f(x for x in y)", Kv_eval_input, -1, 0, true);
    EXPECT_NE(r.tree.find("args=[GeneratorExp@1:1-1:15("), std::string::npos) << r.tree;
    r = parse("x |> f |> g", Kv_eval_input, -1, 0, true);
    EXPECT_EQ(r.tree,
              "Pipe@1:0-1:11(left=Pipe@1:0-1:6(left=Name@1:0-1:1(id='x'), right=Name@1:5-1:6(id='f')), "
              "right=Name@1:10-1:11(id='g'))");
    // The text of a debug field ends where the "!", ":" or "}" after the expression starts.
    static const std::pair<const char *, const char *> debugTexts[] = {
        {"f'{x=}'", "Constant@1:3-1:5("},     {"f'{x=!s}'", "Constant@1:3-1:5("},
        {"f'{x = !r}'", "Constant@1:3-1:7("}, {"f'{x=:>3}'", "Constant@1:3-1:5("},
        {"t'{x=!s}'", "Constant@1:3-1:5("},   {"f'{x=!r:>3}'", "Constant@1:3-1:5("},
    };
    // Only the literal text in front of the field is looked for. In f'{x = !r}' the expression
    // starts at column 3 and "!" stands at 7, so the spaces around "=" belong to the text and the
    // span is 3 to 7.
    for (const auto &[src, want] : debugTexts) {
        r = parse(src, Kv_eval_input, -1, 0, true);
        EXPECT_NE(r.tree.find(want), std::string::npos) << src << " -> " << r.tree;
    }
}

// When the right side is a call, the pipe disappears from the tree and the left value becomes an
// argument. It replaces the first "_" that stands directly as an argument, a keyword value or a **
// value; with none it goes in front. A "_" inside a nested call or after a single * does not
// count, so "x |> f(g(_))" gives f(x, g(_)). Any other right side keeps a Pipe node.
TEST(GrammarExpr, PipeForms) {
    // The rows also fix the pipe's precedence: looser than comparisons, so "x < y |> f" pipes the
    // comparison's result, but tighter than "not" and "and".
    static const Case cases[] = {
        {"x |> f", "Pipe(left=x, right=f)"},
        {"x into f", "Pipe(left=x, right=f)"},
        {"x |> f |> g", "Pipe(left=Pipe(left=x, right=f), right=g)"},
        {"x |> f(1)", "Call(func=f, args=[x, 1])"},
        {"x into f(1)", "Call(func=f, args=[x, 1])"},
        {"x |> f(1, _)", "Call(func=f, args=[1, x])"},
        {"x |> f(_, _)", "Call(func=f, args=[x, _])"},
        {"x |> f(k=_)", "Call(func=f, keywords=[keyword(arg='k', value=x)])"},
        {"x |> f(**_)", "Call(func=f, keywords=[keyword(value=x)])"},
        {"x |> f(*_)", "Call(func=f, args=[x, Starred(value=_)])"},
        {"x |> f(g(_))", "Call(func=f, args=[x, Call(func=g, args=[_])])"},
        {"x |> f()()", "Call(func=Call(func=f), args=[x])"},
        {"a |> f |> g(_, 1)", "Call(func=g, args=[Pipe(left=a, right=f), 1])"},
        {"not x |> f", "UnaryOp(op=Not(), operand=Pipe(left=x, right=f))"},
        {"x < y |> f", "Pipe(left=Compare(left=x, ops=[Lt()], comparators=[y]), right=f)"},
        {"x |> y < z", "Pipe(left=x, right=Compare(left=y, ops=[Lt()], comparators=[z]))"},
        {"a and x |> f", "BoolOp(op=And(), values=[a, Pipe(left=x, right=f)])"},
        {"x | y |> f", "Pipe(left=BinOp(left=x, op=BitOr(), right=y), right=f)"},
        // Soft keywords and a capitalised Into stay names.
        {"pipe |> match(_)", "Call(func=match, args=[pipe])"},
        {"x |> Into", "Pipe(left=x, right=Into)"},
    };
    EXPECT_TREES(cases);
    // The right operand is a comparison: a "not" needs parentheses.
    EXPECT_NE(eval("x |> not f").error, "");
}

// In a subscript a comma makes a tuple, and so does a lone starred item: "x[*a]" has a one-element
// Tuple as its slice. Slice parts that were left out are absent from the dump, which is why "x[:]"
// and "x[::]" share the same expected tree.
TEST(GrammarExpr, PrimariesAndSlices) {
    static const Case cases[] = {
        {"f(x)(y)", "Call(func=Call(func=f, args=[x]), args=[y])"},
        {"a.b.c", "Attribute(value=Attribute(value=a, attr='b'), attr='c')"},
        {"a.b(c)[d]", "Subscript(value=Call(func=Attribute(value=a, attr='b'), args=[c]), slice=d)"},
        {"f()", "Call(func=f)"},
        {"f(x for x in y)",
         "Call(func=f, args=[GeneratorExp(elt=x, generators=[comprehension(target=x:Store, iter=y)])])"},
        {"x[1:2:3]", "Subscript(value=x, slice=Slice(lower=1, upper=2, step=3))"},
        {"x[:]", "Subscript(value=x, slice=Slice())"},
        {"x[::]", "Subscript(value=x, slice=Slice())"},
        {"x[::2]", "Subscript(value=x, slice=Slice(step=2))"},
        {"x[a:]", "Subscript(value=x, slice=Slice(lower=a))"},
        {"x[1, 2]", "Subscript(value=x, slice=Tuple(elts=[1, 2]))"},
        {"x[1,]", "Subscript(value=x, slice=Tuple(elts=[1]))"},
        {"x[:, 1]", "Subscript(value=x, slice=Tuple(elts=[Slice(), 1]))"},
        {"x[*a]", "Subscript(value=x, slice=Tuple(elts=[Starred(value=a)]))"},
        {"x[a, *b]", "Subscript(value=x, slice=Tuple(elts=[a, Starred(value=b)]))"},
        {"x[y := 1]", "Subscript(value=x, slice=NamedExpr(target=y:Store, value=1))"},
        {"await f(x)", "Await(value=Call(func=f, args=[x]))"},
    };
    EXPECT_TREES(cases);
    // A second ":" without a step is consumed: the slice spans it.
    ParseResult r = parse("x[a:b:]", Kv_eval_input, -1, 0, true);
    // The dump without positions would look just like that of "x[a:b]", so the span is the
    // evidence: it runs from a at column 2 to 6, just past the second ":".
    EXPECT_NE(r.tree.find("slice=Slice@1:2-1:6("), std::string::npos) << r.tree;
    // "-" is not a primary, so it cannot follow "await".
    EXPECT_NE(eval("await -x").error, "");
}

// Unpacking has its own shapes in displays. A ** entry in a dict display has None in keys and its
// mapping at the same index in values, keeping the two lists aligned, while in a dict
// comprehension the mapping sits in key and value is absent. Tuple targets still print
// ctx=Store(), since shorten drops only Load contexts.
TEST(GrammarExpr, AtomsDisplaysAndComprehensions) {
    static const Case cases[] = {
        {"True", "True"},
        {"None", "None"},
        {"...", "Ellipsis"},
        {"0x1f", "31"},
        {"()", "Tuple()"},
        {"(x,)", "Tuple(elts=[x])"},
        {"(x)", "x"},
        {"[]", "List()"},
        {"[x, *y,]", "List(elts=[x, Starred(value=y)])"},
        {"{}", "Dict()"},
        {"{x}", "Set(elts=[x])"},
        {"{*x}", "Set(elts=[Starred(value=x)])"},
        {"{**a, 'k': 1}", "Dict(keys=[None, 'k'], values=[a, 1])"},
        {"{k: v for k, v in items}",
         "DictComp(key=k, value=v, generators=[comprehension(target=Tuple(elts=[k:Store, v:Store], ctx=Store()), "
         "iter=items)])"},
        {"{**d for d in ds}", "DictComp(key=d, generators=[comprehension(target=d:Store, iter=ds)])"},
        {"{x for x in y}", "SetComp(elt=x, generators=[comprehension(target=x:Store, iter=y)])"},
        {"[*x for x in y]", "ListComp(elt=Starred(value=x), generators=[comprehension(target=x:Store, iter=y)])"},
        {"(*x for x in y)",
         "GeneratorExp(elt=Starred(value=x), generators=[comprehension(target=x:Store, iter=y)])"},
        {"(x := 1 for y in z)",
         "GeneratorExp(elt=NamedExpr(target=x:Store, value=1), generators=[comprehension(target=y:Store, iter=z)])"},
        {"[x for x in y if a if b]", "ListComp(elt=x, generators=[comprehension(target=x:Store, iter=y, ifs=[a, b])])"},
        {"[x for x in y for z in x]",
         "ListComp(elt=x, generators=[comprehension(target=x:Store, iter=y), comprehension(target=z:Store, iter=x)])"},
        {"[x async for x in y]",
         "ListComp(elt=x, generators=[comprehension(target=x:Store, iter=y, is_async=1)])"},
        {"[x for x in a or b]",
         "ListComp(elt=x, generators=[comprehension(target=x:Store, iter=BoolOp(op=Or(), values=[a, b]))])"},
    };
    EXPECT_TREES(cases);
}

// Arguments are split into two lists by kind, each in source order. In "f(a, *b, k=1, *c, **m,
// n=2)" the *c joins args although it follows a keyword, and **m becomes a keyword without an arg
// name between k and n.
TEST(GrammarExpr, CallArguments) {
    static const Case cases[] = {
        {"f(a,)", "Call(func=f, args=[a])"},
        {"f(k=1)", "Call(func=f, keywords=[keyword(arg='k', value=1)])"},
        {"f(**m)", "Call(func=f, keywords=[keyword(value=m)])"},
        {"f(*a)", "Call(func=f, args=[Starred(value=a)])"},
        {"f(a, *b, k=1, *c, **m, n=2)",
         "Call(func=f, args=[a, Starred(value=b), Starred(value=c)], keywords=[keyword(arg='k', value=1), "
         "keyword(value=m), keyword(arg='n', value=2)])"},
        {"f(a := 1)", "Call(func=f, args=[NamedExpr(target=a:Store, value=1)])"},
        {"f(x for x in y)",
         "Call(func=f, args=[GeneratorExp(elt=x, generators=[comprehension(target=x:Store, iter=y)])])"},
        {"f(a)(b=c)", "Call(func=Call(func=f, args=[a]), keywords=[keyword(arg='b', value=c)])"},
    };
    EXPECT_TREES(cases);
    // Sections out of order, or a positional argument with "=" after ":=", do not parse.
    for (const char *bad : {"f(k=1, a)", "f(**m, *a)", "f(a := 1 = 2)", "f(a b)"})
        EXPECT_NE(eval(bad).error, "") << bad;
}

// Adjacent literals fuse into one node, and plain text next to an f-string merges into its
// neighbouring text: 'a' f'b{x}c' 'd' yields 'ab', the field, then 'cd'. The conversion is a
// character code, 114 for !r and 115 for !s, with -1 for none. A bare "=" field gets 114, but one
// with a format spec and no conversion, as in f'{x = :>10}', stays at -1.
TEST(GrammarExpr, StringRuns) {
    // Only a lower-case u prefix is recorded as kind, so U'x' is a plain constant. For t-strings
    // the str field keeps the source text up to the "=", including the blank in 'x '.
    static const Case cases[] = {
        {"'a' 'b'", "'ab'"},
        {"u'x' 'y'", "Constant(value='xy', kind='u')"},
        {"U'x'", "'x'"},
        {"b'a' b'b'", "b'ab'"},
        {"f''", "JoinedStr()"},
        {"f'{x}'", "JoinedStr(values=[FormattedValue(value=x, conversion=-1)])"},
        {"'a' f'b{x}c' 'd'", "JoinedStr(values=['ab', FormattedValue(value=x, conversion=-1), 'cd'])"},
        {"f'{x=}'", "JoinedStr(values=['x=', FormattedValue(value=x, conversion=114)])"},
        {"f'{x=!s}'", "JoinedStr(values=['x=', FormattedValue(value=x, conversion=115)])"},
        {"f'{x!r:>10}'",
         "JoinedStr(values=[FormattedValue(value=x, conversion=114, format_spec=JoinedStr(values=['>10']))])"},
        {"f'{x:{w}}'",
         "JoinedStr(values=[FormattedValue(value=x, conversion=-1, format_spec=JoinedStr(values=["
         "FormattedValue(value=w, conversion=-1)]))])"},
        {"f'{{a}}'", "JoinedStr(values=['{a}'])"},
        {"f'{a, *b}'", "JoinedStr(values=[FormattedValue(value=Tuple(elts=[a, Starred(value=b)]), conversion=-1)])"},
        {"t'{x}'", "TemplateStr(values=[Interpolation(value=x, str='x', conversion=-1)])"},
        {"t'a' t'b'", "TemplateStr(values=['ab'])"},
        {"t'{x = }'", "TemplateStr(values=['x = ', Interpolation(value=x, str='x ', conversion=114)])"},
        {"f'{x = :>10}'",
         "JoinedStr(values=['x = ', FormattedValue(value=x, conversion=-1, format_spec=JoinedStr(values=['>10']))])"},
        {"t'{x:{w}}'",
         "TemplateStr(values=[Interpolation(value=x, str='x', conversion=-1, format_spec=JoinedStr(values=["
         "FormattedValue(value=w, conversion=-1)]))])"},
    };
    EXPECT_TREES(cases);
}

// The two default lists are aligned differently. Entries in defaults belong to the last positional
// parameters, so [1, 2] in the long row are for b and c and a has none. The list kw_defaults has
// one entry per keyword-only parameter, with None where there is no default: [None, 3] for e and
// f.
TEST(GrammarExpr, Lambdas) {
    static const Case cases[] = {
        {"lambda: 0", "Lambda(args=arguments(), body=0)"},
        {"lambda a, b=1, /, c=2, *d, e, f=3, **g: 0",
         "Lambda(args=arguments(posonlyargs=[arg(arg='a'), arg(arg='b')], args=[arg(arg='c')], vararg=arg(arg='d'), "
         "kwonlyargs=[arg(arg='e'), arg(arg='f')], kw_defaults=[None, 3], kwarg=arg(arg='g'), "
         "defaults=[1, 2]), body=0)"},
        {"lambda a, /: a", "Lambda(args=arguments(posonlyargs=[arg(arg='a')]), body=a)"},
        {"lambda a, /, b,: b", "Lambda(args=arguments(posonlyargs=[arg(arg='a')], args=[arg(arg='b')]), body=b)"},
        {"lambda *, k: k", "Lambda(args=arguments(kwonlyargs=[arg(arg='k')], kw_defaults=[None]), body=k)"},
        {"lambda **kw,: kw", "Lambda(args=arguments(kwarg=arg(arg='kw')), body=kw)"},
        {"lambda x: lambda: x", "Lambda(args=arguments(args=[arg(arg='x')]), body=Lambda(args=arguments(), body=x))"},
        {"lambda: a if b else c", "Lambda(args=arguments(), body=IfExp(test=b, body=a, orelse=c))"},
    };
    EXPECT_TREES(cases);
    // With defaults matched from the end, a parameter without one after a parameter with one could
    // not be represented, so the grammar must refuse it.
    EXPECT_NE(eval("lambda a=1, b: 0").error, "");
}

// Targets reach the tree through comprehension clauses (expressions) and statements.
TEST(GrammarExpr, Targets) {
    // Store reaches each element of a tuple or list target and the name under a star. In "a.b[c]"
    // only the outer Subscript is stored to; a, a.b and c are loaded and so print without a
    // context.
    static const Case comprehensions[] = {
        {"[1 for a, *b in c]",
         "ListComp(elt=1, generators=[comprehension(target=Tuple(elts=[a:Store, Starred(value=b:Store, ctx=Store())], "
         "ctx=Store()), iter=c)])"},
        {"[1 for a.b[c] in d]",
         "ListComp(elt=1, generators=[comprehension(target=Subscript(value=Attribute(value=a, attr='b'), slice=c, "
         "ctx=Store()), iter=d)])"},
        {"[1 for (a, [b, c]) in d]",
         "ListComp(elt=1, generators=[comprehension(target=Tuple(elts=[a:Store, List(elts=[b:Store, c:Store], "
         "ctx=Store())], ctx=Store()), iter=d)])"},
        {"[1 for a, in d]",
         "ListComp(elt=1, generators=[comprehension(target=Tuple(elts=[a:Store], ctx=Store()), iter=d)])"},
    };
    EXPECT_TREES(comprehensions);
    // In a del statement the commas separate targets and build no tuple: "del (a, [b]), c," has
    // two targets, and its trailing comma adds nothing.
    static const Case statements[] = {
        {"a, *b, c", "[Expr(value=Tuple(elts=[a, Starred(value=b), c]))]"},
        {"a, *b = c",
         "[Assign(targets=[Tuple(elts=[a:Store, Starred(value=b:Store, ctx=Store())], ctx=Store())], value=c)]"},
        {"del (a, [b]), c,",
         "[Delete(targets=[Tuple(elts=[a:Del, List(elts=[b:Del], ctx=Del())], ctx=Del()), c:Del])]"},
        {"del ()", "[Delete(targets=[Tuple(ctx=Del())])]"},
        {"a.b += 1", "[AugAssign(target=Attribute(value=a, attr='b', ctx=Store()), op=Add(), value=1)]"},
    };
    // Called directly because these rows are statements and need the file start symbol.
    expectTrees(statements, sizeof(statements) / sizeof(statements[0]), true);
    // A call, a constant or a pipe is no target; a starred element cannot be deleted.
    for (const char *bad : {"[1 for f() in x]", "[1 for 1 in x]", "[1 for **a in x]", "[1 for (x |> f) in y]"})
        EXPECT_NE(eval(bad).error, "") << bad;
    // These are statements, so they go through exec. Parsed as expressions they would be refused
    // for the wrong reason and prove nothing about targets.
    for (const char *bad : {"del (*a,)", "del [a, [*b]]", "(a, b) += 1"})
        EXPECT_NE(exec(bad).error, "") << bad;
}

// Errors raised by the expression rules themselves, with their exact locations (1-based
// character offsets).
TEST(GrammarExpr, SyntaxErrorsInPlace) {
    static const ErrorCase cases[] = {
        {"a <> b", "SyntaxError: invalid syntax.  Maybe you meant '!=' instead of '<>'? (1:3-1:5)", -1},
        {"a || b", "SyntaxError: invalid syntax.  Maybe you meant 'or' or '|' instead of '||'? (1:3-1:5)", -1},
        {"a && b", "SyntaxError: invalid syntax.  Maybe you meant 'and' or '&' instead of '&&'? (1:3-1:5)", -1},
        {"x if c else *y", "SyntaxError: cannot unpack only part of a conditional expression (1:13-1:14)", -1},
        {"x if c else **y",
         "SyntaxError: cannot use dict unpacking on only part of a conditional expression (1:13-1:15)", -1},
        {"print 'x'", "SyntaxError: Missing parentheses in call to 'print'. Did you mean print(...)? (1:1-1:10)", -1},
        {"(*x)", "SyntaxError: cannot use starred expression here (1:2-1:4)", -1},
        {"(**x)", "SyntaxError: cannot use dict unpacking here (1:2-1:4)", -1},
        {"[**x]", "SyntaxError: cannot use dict unpacking here (1:2-1:4)", -1},
        {"(**not x)", "SyntaxError: cannot use double starred expression here (1:2-1:4)", -1},
        {"[x for x y]", "SyntaxError: 'in' expected after for-loop variables (1:10-1:11)", -1},
        {"f'{x!z}'",
         "SyntaxError: f-string: invalid conversion character 'z': expected 's', 'r', or 'a' (1:6-1:7)", -1},
        {"t'{x!z}'",
         "SyntaxError: t-string: invalid conversion character 'z': expected 's', 'r', or 'a' (1:6-1:7)", -1},
        {"f'{x! r}'",
         "SyntaxError: f-string: conversion type must come right after the exclamation mark (1:5-1:8)", -1},
        {"f'{x!}'", "SyntaxError: f-string: missing conversion character (1:6-1:7)", -1},
        {"f'{}'", "SyntaxError: f-string: valid expression required before '}' (1:4-1:5)", -1},
        {"t'{=}'", "SyntaxError: t-string: valid expression required before '=' (1:4-1:5)", -1},
        {"'a' t'b'", "SyntaxError: cannot mix t-string literals with string or bytes literals (1:1-1:9)", -1},
        {"t'a' 'b'", "SyntaxError: cannot mix t-string literals with string or bytes literals (1:1-1:9)", -1},
        {"f'{x=y}'", "SyntaxError: f-string: expecting '!', or ':', or '}' (1:6-1:7)", -1},
        {"f'{x!r=}'", "SyntaxError: f-string: expecting ':' or '}' (1:7-1:8)", -1},
        {"f'{x=!}'", "SyntaxError: f-string: missing conversion character (1:7-1:8)", -1},
        {"f'{x:{y}'", "SyntaxError: f-string: expecting '}', or format specs (1:9-1:10)", -1},
        {"f'{x:{y!z}}'",
         "SyntaxError: f-string: invalid conversion character 'z': expected 's', 'r', or 'a' (1:9-1:10)", -1},
        {"t'{!r}'", "SyntaxError: t-string: valid expression required before '!' (1:4-1:5)", -1},
        {"f(*)", "SyntaxError: Invalid star expression (1:4-1:5)", -1},
        {"lambda *: 0", "SyntaxError: named parameters must follow bare * (1:9-1:10)", -1},
        {"lambda *a=1: 0", "SyntaxError: var-positional parameter cannot have default value (1:10-1:11)", -1},
        {"lambda *a, *b: 0", "SyntaxError: * may appear only once (1:12-1:13)", -1},
        {"lambda **k=1: 0", "SyntaxError: var-keyword parameter cannot have default value (1:11-1:12)", -1},
        {"lambda **k, a: 0", "SyntaxError: parameters cannot follow var-keyword parameter (1:13-1:14)", -1},
        {"lambda **k, *a: 0", "SyntaxError: parameters cannot follow var-keyword parameter (1:13-1:14)", -1},
    };
    expectErrors(cases, sizeof(cases) / sizeof(cases[0]));
    // A blank between "<" and ">" is no misspelt operator: the generic error stands.
    EXPECT_EQ(eval("a < > b").error.find("Maybe you meant"), std::string::npos);
    // The hint about missing parentheses belongs to print in the table above; another name
    // followed by a string must not get it.
    EXPECT_EQ(eval("foo 'x'").error.find("Missing parentheses"), std::string::npos);
}

// Most rows ask for a minor version one below the one that introduced the construct, such as 7 for
// ":=", which the message dates to 3.8. The location is that of the last token read, not of the
// construct: in "(x := 1)" it is the closing parenthesis, character 8.
TEST(GrammarExpr, FirstPassErrors) {
    // Raised at the last token read: parenthesised so that token is a real one.
    static const ErrorCase cases[] = {
        {"(b'a' 'b')", "SyntaxError: cannot mix bytes and nonbytes literals (1:10-1:11)", -1},
        {"(b'a' f'b')", "SyntaxError: cannot mix bytes and nonbytes literals (1:11-1:12)", -1},
        {"(x := 1)", "SyntaxError: Assignment expressions are only supported in Kavrel 3.8 and greater (1:8-1:9)", 7},
        {"(a @ b)", "SyntaxError: The '@' operator is only supported in Kavrel 3.5 and greater (1:7-1:8)", 4},
        {"(await x)", "SyntaxError: Await expressions are only supported in Kavrel 3.5 and greater (1:9-1:10)", 4},
        {"[x async for x in y]",
         "SyntaxError: Async comprehensions are only supported in Kavrel 3.6 and greater (1:20-1:21)", 5},
        {"t'a'", "SyntaxError: t-strings are only supported in Kavrel 3.14 and greater (1:4-1:5)", 13},
        {"lambda a, /: 0",
         "SyntaxError: Positional-only parameters are only supported in Kavrel 3.8 and greater (1:12-1:13)", 7},
    };
    expectErrors(cases, sizeof(cases) / sizeof(cases[0]));
    // The same constructs are accepted at the versions that introduced them.
    for (auto [src, version] : {std::pair{"(x := 1)", 8}, {"a @ b", 5}, {"await x", 5}, {"t'a'", 14},
                                {"[x async for x in y]", 6}, {"lambda a, /: 0", 8}})
        EXPECT_EQ(eval(src, version).error, "") << src;
}

// The mode is switched on through a compile flag handed to parse as extraFlags, so the source text
// needs no import line.
TEST(GrammarExpr, AlternativeNotEqual) {
    // Under the alternative not-equal future feature "<>" is the operator and "!=" refused.
    ParseResult r = parse("a <> b", Kv_eval_input, -1, KV_CF_ALT_NOT_EQUAL);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tree, "Compare(left=a, ops=[NotEq()], comparators=[b])");
    r = parse("a != b", Kv_eval_input, -1, KV_CF_ALT_NOT_EQUAL);
    // Searches for the phrase only, leaving the rest of the message and its location open.
    EXPECT_NE(r.error.find("use '<>' instead of '!='"), std::string::npos) << r.error;
}

// Each of the 7000 minus signs is the operand of the one before, so the parser has to nest that
// deep before it reaches the 1. It must stop with an exception instead of exhausting the native
// stack.
TEST(GrammarExpr, DeepNestingIsAMemoryError) {
    std::string src(7000, '-');
    src += "1";
    ParseResult r = eval(src);
    // There is no location at the end because this exception has no string "msg" attribute, so
    // takeError prints only its type and text.
    EXPECT_EQ(r.error, "MemoryError: Parser stack overflowed - Kavrel source too complex to parse");
}


// A definition's type comment may follow its ":" or stand alone on the line before the body;
// two of them are an error.
TEST(GrammarExpr, TypeCommentsOfDefinitions) {
    // The type comment flag is passed for all three sources. The tree is compared with r.error as
    // extra output, so a parse failure shows its reason and not just an empty string.
    ParseResult r = parse("def f():  # type: () -> int\n    pass\n", Kv_file_input, -1, KV_CF_TYPE_COMMENTS);
    EXPECT_EQ(r.tree, "[FunctionDef(name='f', args=arguments(), body=[Pass()], type_comment='() -> int')]") << r.error;
    r = parse("def f():\n    # type: () -> int\n    pass\n", Kv_file_input, -1, KV_CF_TYPE_COMMENTS);
    EXPECT_EQ(r.tree, "[FunctionDef(name='f', args=arguments(), body=[Pass()], type_comment='() -> int')]") << r.error;
    r = parse("def f():  # type: () -> int\n    # type: () -> str\n    pass\n", Kv_file_input, -1,
              KV_CF_TYPE_COMMENTS);
    EXPECT_EQ(r.error.rfind("SyntaxError: Cannot have two type comments on def (3:", 0), 0u) << r.error;
}

// Every allocation of a parse may fail: the parse then reports MemoryError (or, while it
// still reads tokens, a tokenizer error), never a tree that lost part of itself.
TEST(GrammarExpr, AllocationFailuresNeverYieldAWrongTree) {
    // Long enough for the arena to grow several times, so its failures land inside actions.
    std::string src = "[";
    // Each copy mixes tuples, dicts, calls, slices, string runs, comparisons, comprehensions and
    // lambdas, so that failures land in many different grammar actions.
    for (int i = 0; i < 40; i++)
        src += "(a, b or c, {k: v, **m}, f(*x, k=1), x[1:2, ::3], 'a' f'{y!r:>{w}}', a < b < c, "
               "[i for i in j if i], lambda q, *r, s=1: q |> g(_)), ";
    src += "]";
    // The reference tree comes from a parse without injected failures.
    const std::string want = eval(src).tree;
    // An empty reference would make the comparisons in the sweep meaningless, so the test stops
    // here.
    ASSERT_NE(want, "");
    // Counting starts at 1 because a failNth of 0 means no injection.
    int64_t n = 1;
    for (; n < 200000; n += kvtest::kSweepStep) {
        bool fired = false;
        ParseResult r = parse(src, Kv_eval_input, -1, 0, false, n, &fired);
        // The parse finished before reaching allocation n, so it ran undisturbed. It must give the
        // reference tree, and larger values of n would only repeat it, so the sweep ends.
        if (!fired) {
            EXPECT_EQ(r.tree, want);
            break;
        }
        // Once a failure was injected two outcomes are accepted: no tree and a MemoryError, or the
        // complete tree if the parser managed without that allocation. A tree that differs in any
        // way fails the test.
        if (r.tree.empty())
            EXPECT_EQ(r.error.rfind("MemoryError", 0), 0u) << "allocation " << n << ": " << r.error;
        else
            EXPECT_EQ(r.tree, want) << "allocation " << n;
        // parse treats a pending exception beside a tree as an error, so anything left over here
        // would be blamed on the next round.
        KvErr_Clear();
    }
    // Guards against a sweep that ends almost at once, which would mean that hardly any allocation
    // of the parse was put to the test.
    EXPECT_GT(n, 10);
}

// The unparser writes the fewest parentheses that keep the tree: reading its text back with
// these rules must give the same tree, which checks precedence from both sides.
TEST(GrammarExpr, UnparsedTextReadsBackAsTheSameTree) {
    static const char *const sources[] = {
        "a - (b - c)", "(a - b) - c", "(a ** b) ** c", "(-x) ** y", "-x ** -y", "(a + b) * c",
        "a | (b | c)", "not (a and b)", "(not a) == b", "(a or b) and c", "(a if b else c) if d else e",
        "a if (b if c else d) else e", "(lambda: a) if b else c", "x |> (f |> g)", "(x |> f) |> g",
        "not x |> f", "(not x) |> f", "x |> (y < z)", "(x < y) |> f(_, 1)", "(a, b) |> f",
        "x into f(k=_)", "(a < b) < c", "a < (b < c)", "f(*a, k=1, **m)(b)[c:d:e].f",
        "x[a, b:c, *d]", "[*a, b] + {c: d, **e} + {f, *g}", "(x for x in y if z)",
        "{k: v async for k, v in w}", "f'{a!r:>{w}} {b=}' 'c'", "lambda a, /, b=1, *c, d, **e: a",
        "(yield)", "await f()", "~(a @ b) // c % d", "a << (b >> c)", "(a := b) + 1",
    };
    // Each source goes through parse, unparse and parse again. If "a - (b - c)" lost its
    // parentheses on the way, the second tree would group to the left and differ from the first.
    for (const char *src : sources) {
        // Gives the reference dump. Its arena is already freed on return, so the source is parsed
        // a second time below to get a live tree for the unparser.
        ParseResult first = eval(src);
        ASSERT_EQ(first.error, "") << src;
        KvArena *arena = _KvArena_New();
        KvCompileOptions opts{0, KV_PARSER_DEFAULT_FEATURE_VERSION};
        KvAstMod *mod = _KvParser_ParseString(src, Kv_eval_input, nullptr, &opts, arena, nullptr, nullptr);
        ASSERT_NE(mod, nullptr) << src;
        KvObject *text = _KvUnparse_ExprToStr(mod->v.Expression.body, 0);
        ASSERT_NE(text, nullptr) << src << ": " << takeError();
        // Copied into a std::string before the reference is dropped, because the UTF-8 buffer
        // belongs to the text object.
        std::string unparsed = KvUnicode_AsUTF8(text);
        Kv_DECREF(text);
        // Safe to free at this point because the unparser has finished with the tree and the text
        // is held separately.
        _KvArena_Free(arena);
        ParseResult again = eval(unparsed);
        EXPECT_EQ(again.error, "") << src << " -> " << unparsed;
        // Trees are compared, not texts, since different spellings can share a tree: "x into
        // f(k=_)" is already a plain call with k=x after the first parse, so its original form
        // cannot come back.
        EXPECT_EQ(again.tree, first.tree) << src << " -> " << unparsed;
    }
}
}  // namespace

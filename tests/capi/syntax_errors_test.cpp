// tests/capi/syntax_errors_test.cpp: the messages and places of the syntax errors that the
// second parsing pass reports for known wrong constructs (expressions, targets, call
// arguments, displays, parameter lists, imports, try statements and patterns).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/parser.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

// The parse entry is looked up at run time so this program links (and skips) while the
// parser is still being assembled.
using ParseStringFn = decltype(&_KvParser_ParseString);

// Feeds source texts to the parser and compares the type, message and place of the resulting error
// with expected values. parse() is the centre: it runs one source in its own arena and turns the
// result into a plain Outcome, which checkCases() compares with the rows of a table. Tests begin
// with REQUIRE_PARSER, because parse() calls the looked-up entry without checking it for null. The
// last two tests drive the same helper with mutated sources and with failing allocations.
ParseStringFn parseEntry() {
    // The static makes the lookup happen once per process. A null result is kept as well, so a
    // missing parser stays missing for the whole run.
    static ParseStringFn fn = reinterpret_cast<ParseStringFn>(dlsym(RTLD_DEFAULT, "_KvParser_ParseString"));
    return fn;
}

// Holds copies only, so it outlives the exception and the arena. Places stay 0 when the source
// parsed or the exception was not a syntax error, and msg stays empty on success.
struct Outcome {
    std::string type;  // "ok" when the source parsed
    std::string msg;
    long line = 0, col = 0, endLine = 0, endCol = 0;
};

// Gives -1 for a null or non-integer field, such as None. KvLong_AsLong also returns -1 when the
// value doesn't fit in a long, but then it leaves an exception pending. That one is cleared here
// so it can't be mistaken for a result of the parse.
long intField(KvObject *o) {
    if (!o || !KvLong_Check(o)) return -1;
    long v = KvLong_AsLong(o);
    if (v == -1 && KvErr_Occurred()) KvErr_Clear();
    return v;
}

// Needs parseEntry() to be non-null. Each call has its own arena and file name, and a raised
// exception is taken out of the error state, so one source does not affect the next.
Outcome parse(const char *source) {
    Outcome out;
    KvArena *arena = _KvArena_New();
    KvObject *file = KvUnicode_FromString("<test>");
    if (!arena || !file) {  // only under injected allocation failures
        KvObject *exc = KvErr_GetRaisedException();
        out.type = exc ? KV_TYPE(exc)->tp_name : "<no exception>";
        Kv_XDECREF(exc);
        Kv_XDECREF(file);
        if (arena) _KvArena_Free(arena);
        return out;
    }
    // The tree belongs to the arena, so mod is only tested for null and never released by itself.
    KvAstMod *mod = parseEntry()(source, Kv_file_input, file, nullptr, arena, nullptr, nullptr);
    if (mod) {
        out.type = "ok";
    } else {
        KvObject *exc = KvErr_GetRaisedException();
        if (!exc) {
            out.type = "<no exception>";
        } else {
            out.type = KV_TYPE(exc)->tp_name;
            // IsInstance can return -1 on failure, hence the comparison with 1. Subclasses such as
            // IndentationError pass too, and the cast below relies on their sharing the layout of
            // SyntaxError.
            if (KvObject_IsInstance(exc, KvExc_SyntaxError) == 1) {
                auto *se = reinterpret_cast<KvSyntaxErrorObject *>(exc);
                // KvUnicode_AsUTF8 points into the string object, so the text must be copied into
                // out.msg before the exception is released further down.
                out.msg = se->msg && KvUnicode_Check(se->msg) ? KvUnicode_AsUTF8(se->msg) : "<no msg>";
                out.line = intField(se->lineno);
                out.col = intField(se->offset);
                out.endLine = intField(se->end_lineno);
                out.endCol = intField(se->end_offset);
            } else {
                // pendingMessage() takes no argument, so the exception is first put back as the
                // pending one. That call takes over the reference, and setting exc to null turns
                // the XDECREF below into a no-op instead of a second release.
                KvErr_SetRaisedException(exc);
                exc = nullptr;
                out.msg = kvtest::pendingMessage();
            }
            Kv_XDECREF(exc);
        }
    }
    // By now the outcome holds its own copies, so the file name and the arena, with any tree in
    // it, can go.
    Kv_DECREF(file);
    _KvArena_Free(arena);
    return out;
}

/// Skips the calling test until the parser and a minimal grammar are in the library.
bool parserReady() {
    // Must come first, since parse() would otherwise call through a null pointer. The trial parse
    // after it also makes tests skip when the entry exists but the grammar cannot handle a simple
    // assignment yet.
    if (!parseEntry()) return false;
    Outcome o = parse("x = 1\n");
    return o.type == "ok";
}

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper it would leave the helper and let the test run on. The do/while makes it a single
// statement.
#define REQUIRE_PARSER()                                                        \
    do {                                                                        \
        if (!parserReady()) GTEST_SKIP() << "parser not assembled yet";         \
    } while (0)

// Differs from the 0 of an unset place and the -1 of a non-integer one, so a row can still expect
// either of those.
constexpr long kAny = -100;  // a place this table does not pin down

// One table row. For `f(a b)` the place 1, 3, 1, 6 covers columns 3, 4 and 5, which is the text `a
// b`. The type is compared by exact name, so a row saying SyntaxError does not accept an
// IndentationError.
struct Case {
    const char *source;
    const char *type;
    const char *msg;
    long line, col, endLine, endCol;  // 1-based character columns, end exclusive
};

// Uses EXPECT checks throughout, so a wrong field does not hide the other fields or the remaining
// rows.
void checkCases(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        Outcome o = parse(c.source);
        // Adds the source text to failures reported in this pass of the loop. The trace ends with
        // the loop body, so it must stay inside it.
        SCOPED_TRACE(std::string("source: ") + c.source);
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.msg, c.msg);
        // Each of the four places is guarded separately, so a row can pin the start of an error
        // and leave its end open.
        if (c.line != kAny) {
            EXPECT_EQ(o.line, c.line);
        }
        if (c.col != kAny) {
            EXPECT_EQ(o.col, c.col);
        }
        if (c.endLine != kAny) {
            EXPECT_EQ(o.endLine, c.endLine);
        }
        if (c.endCol != kAny) {
            EXPECT_EQ(o.endCol, c.endCol);
        }
    }
}

// Covers operators, conditional expressions, named expressions and the targets of `del` and `for`.
// Ranges may be narrower than the construct: for the lambda in an f-string, columns 4 to 13 hold
// `lambda x:` without the body. `if x = 1:` marks the whole `x = 1`, while `if x.y = 1:` marks
// only `x.y`.
TEST(SyntaxErrors, Expressions) {
    REQUIRE_PARSER();
    static const Case cases[] = {
        {"f(a b)\n", "SyntaxError", "invalid syntax. Perhaps you forgot a comma?", 1, 3, 1, 6},
        {"[f(\n1) x]\n", "SyntaxError", "invalid syntax. Perhaps you forgot a comma?", 2, 2, 2, 3},
        {"x = \"abc\" y \"def\"\n", "SyntaxError", "invalid syntax. Is this intended to be part of the string?",
         1, 11, 1, 12},
        {"x = 1 if y\n", "SyntaxError", "expected 'else' after 'if' expression", 1, 5, 1, 11},
        {"x = (1 if y)\n", "SyntaxError", "expected 'else' after 'if' expression", 1, 6, 1, 12},
        {"x = 1 if y else pass\n", "SyntaxError", "expected expression after 'else', but statement is given",
         1, 17, 1, 21},
        {"pass if x else y\n", "SyntaxError", "expected expression before 'if', but statement is given",
         1, 1, 1, 5},
        {"f\"{lambda x: 1}\"\n", "SyntaxError", "f-string: lambda expressions are not allowed without parentheses",
         1, 4, 1, 13},
        {"t\"{lambda x: 1}\"\n", "SyntaxError", "t-string: lambda expressions are not allowed without parentheses",
         1, 4, 1, 13},
        {"(x.y := 1)\n", "SyntaxError", "cannot use assignment expressions with attribute", 1, 2, 1, 5},
        {"if x = 1:\n    pass\n", "SyntaxError", "invalid syntax. Maybe you meant '==' or ':=' instead of '='?",
         1, 4, 1, 9},
        {"if x.y = 1:\n    pass\n", "SyntaxError",
         "cannot assign to attribute here. Maybe you meant '==' instead of '='?", 1, 4, 1, 7},
        {"1 + not x\n", "SyntaxError", "'not' after an operator must be parenthesized", 1, 5, 1, 10},
        {"a @ not b\n", "SyntaxError", "'not' after an operator must be parenthesized", 1, 5, 1, 10},
        {"-not x\n", "SyntaxError", "'not' after an operator must be parenthesized", 1, 2, 1, 7},
        {"~not x\n", "SyntaxError", "'not' after an operator must be parenthesized", 1, 2, 1, 7},
        {"del (a, f())\n", "SyntaxError", "cannot delete function call", 1, 9, 1, 12},
        {"del *a\n", "SyntaxError", "cannot delete starred", 1, 5, 1, 7},
        {"for x.y() in z: pass\n", "SyntaxError", "cannot assign to function call", 1, 5, 1, 10},
        {"x |> f = 1\n", "SyntaxError", "cannot assign to expression", 1, 1, 1, 7},
    };
    checkCases(cases, std::size(cases));
}

TEST(SyntaxErrors, NoCommaMessageOutsideBracketsOrForLegacyNames) {
    REQUIRE_PARSER();
    // None of these may get the comma hint, yet all must remain syntax errors. `a b` has no
    // bracket around it. The other two are inside brackets, but involve `print` and `match`, so a
    // missing comma is not the likely cause.
    for (const char *src : {"[print x]\n", "a b\n", "f(x, match y)\n"}) {
        Outcome o = parse(src);
        EXPECT_EQ(o.type, "SyntaxError") << src;
        EXPECT_NE(o.msg, "invalid syntax. Perhaps you forgot a comma?") << src;
    }
    // The lookahead sees the ":" of a statement: no 'else' message.
    Outcome o = parse("x = 1 if y: 2\n");
    // Only the absence of the hint is asserted; the type and the actual message are left open.
    EXPECT_NE(o.msg, "expected 'else' after 'if' expression");
    // A chain of "=" is not taken for a comparison written with "=".
    o = parse("if x = y = 1:\n    pass\n");
    EXPECT_NE(o.msg, "invalid syntax. Maybe you meant '==' or ':=' instead of '='?");
}

// Covers call arguments, assignment and annotation targets, comprehensions and dictionary
// displays. Where a target is nested, the place is the offending item: in `(a, f()) = 1` columns 5
// to 8 hold just `f()`. Redundant parentheses are left out, so `((a, b)): int` starts at column 2.
TEST(SyntaxErrors, ArgumentsTargetsAndDisplays) {
    REQUIRE_PARSER();
    // How far a range reaches depends on the rule. `f(True=1)` ends after the `=`, at column 8,
    // while `f(*a=1)` includes the value and ends at column 7. `f(a = x for x in y)` marks only `a
    // =`, columns 3 to 6.
    static const Case cases[] = {
        {"f(**k, *a)\n", "SyntaxError", "iterable argument unpacking follows keyword argument unpacking",
         1, 6, kAny, kAny},
        {"f(x for x in y, 1)\n", "SyntaxError", "Generator expression must be parenthesized", 1, 3, 1, 15},
        {"f(a, x for x in y if x > 1)\n", "SyntaxError", "Generator expression must be parenthesized",
         1, 6, 1, 27},
        {"f(a = x for x in y)\n", "SyntaxError", "invalid syntax. Maybe you meant '==' or ':=' instead of '='?",
         1, 3, 1, 6},
        {"f(a=)\n", "SyntaxError", "expected argument value expression", 1, 3, 1, 5},
        {"f(x, a=, b=2)\n", "SyntaxError", "expected argument value expression", 1, 6, 1, 8},
        {"f(a=1, b)\n", "SyntaxError", "positional argument follows keyword argument", 1, kAny, kAny, kAny},
        {"f(**k, b)\n", "SyntaxError", "positional argument follows keyword argument unpacking",
         1, kAny, kAny, kAny},
        {"f(True=1)\n", "SyntaxError", "cannot assign to True", 1, 3, 1, 8},
        {"f(None=1)\n", "SyntaxError", "cannot assign to None", 1, 3, 1, 8},
        {"f(x.y=1)\n", "SyntaxError", "expression cannot contain assignment, perhaps you meant \"==\"?",
         1, 3, 1, 7},
        {"f(**k=1)\n", "SyntaxError", "cannot assign to keyword argument unpacking", 1, 3, 1, 8},
        {"[*a if b else c]\n", "SyntaxError",
         "invalid starred expression. Did you forget to wrap the conditional expression in parentheses?",
         1, 2, 1, 16},
        {"f(*a=1)\n", "SyntaxError", "cannot assign to iterable argument unpacking", 1, 3, 1, 7},
        {"a, b: int = 1\n", "SyntaxError", "only single target (not tuple) can be annotated", 1, 1, 1, 2},
        {"[a, b]: int\n", "SyntaxError", "only single target (not list) can be annotated", 1, 1, 1, 7},
        {"((a, b)): int\n", "SyntaxError", "only single target (not tuple) can be annotated", 1, 2, 1, 8},
        {"f(): int\n", "SyntaxError", "illegal target for annotation", 1, 1, 1, 4},
                // A single call target meets the "=" check of named expressions first.
        {"f() = 1\n", "SyntaxError", "cannot assign to function call here. Maybe you meant '==' instead of '='?",
         1, 1, 1, 4},
        {"(a, f()) = 1\n", "SyntaxError", "cannot assign to function call", 1, 5, 1, 8},
        {"x = [a, 1] = y\n", "SyntaxError", "cannot assign to literal", 1, 9, 1, 10},
        {"x = yield = 1\n", "SyntaxError", "assignment to yield expression not possible", 1, 5, 1, 10},
        {"x + 1 += 1\n", "SyntaxError", "'expression' is an illegal expression for augmented assignment",
         1, 1, 1, 6},
        {"for f() in x: pass\n", "SyntaxError", "cannot assign to function call", 1, 5, 1, 8},
        {"[1 for 2 in y]\n", "SyntaxError", "cannot assign to literal", 1, 8, 1, 9},
        {"[**d for d in ds]\n", "SyntaxError", "cannot use dict unpacking in list comprehension", 1, 2, 1, 5},
        {"(**d for d in ds)\n", "SyntaxError", "cannot use dict unpacking in generator expression", 1, 2, 1, 5},
        {"[x, y for x, y in z]\n", "SyntaxError", "did you forget parentheses around the comprehension target?",
         1, 2, 1, 6},
        {"[x, for x in y]\n", "SyntaxError", "did you forget parentheses around the comprehension target?",
         1, 2, 1, 4},
        {"{1: *a}\n", "SyntaxError", "cannot use a starred expression in a dictionary value", 1, 5, 1, 7},
        {"{*a: 1}\n", "SyntaxError", "cannot use a starred expression in a dictionary key", 1, 2, 1, 4},
        {"{**a: 1}\n", "SyntaxError", "cannot use dict unpacking in a dictionary key", 1, 2, 1, 5},
        {"{1: **a}\n", "SyntaxError", "cannot use dict unpacking in a dictionary value", 1, 5, 1, 8},
        {"{**a if b else c}\n", "SyntaxError",
         "invalid double starred expression. Did you forget to wrap the conditional expression in parentheses?",
         1, 2, 1, 17},
        {"{1: }\n", "SyntaxError", "expression expected after dictionary key and ':'", 1, 3, 1, 4},
        {"{1:, 2: 3}\n", "SyntaxError", "expression expected after dictionary key and ':'", 1, 3, 1, 4},
        {"{1: 2, 3}\n", "SyntaxError", "':' expected after dictionary key", 1, 8, kAny, kAny},
        {"{1: 2, 3: *a}\n", "SyntaxError", "cannot use a starred expression in a dictionary value",
         1, 11, kAny, kAny},
    };
    checkCases(cases, std::size(cases));
}

// Most mistakes are tried in both `def` and `lambda`, with columns shifted by the different
// openings: the lone `/` is at column 7 in `def f(/, a)` and at column 8 in `lambda /, a`. For
// parenthesized parameters the message differs too.
TEST(SyntaxErrors, Parameters) {
    REQUIRE_PARSER();
    // The place is the token that breaks the order, not the one that set it up. In `def f(a=1, b)`
    // it is `b` at column 12, and in `def f(a, /, b, /)` it is the second `/` at column 16.
    static const Case cases[] = {
        {"def f(/, a): pass\n", "SyntaxError", "at least one parameter must precede /", 1, 7, 1, 8},
        {"lambda /, a: 0\n", "SyntaxError", "at least one parameter must precede /", 1, 8, 1, 9},
        {"def f(a, /, b, /): pass\n", "SyntaxError", "/ may appear only once", 1, 16, 1, 17},
        {"lambda a, /, b, /: 0\n", "SyntaxError", "/ may appear only once", 1, 17, 1, 18},
        {"def f(a=1, b): pass\n", "SyntaxError", "parameter without a default follows parameter with a default",
         1, 12, 1, 13},
        {"def f(a, /, b=1, c): pass\n", "SyntaxError",
         "parameter without a default follows parameter with a default", 1, 18, 1, 19},
        {"lambda a=1, b: 0\n", "SyntaxError", "parameter without a default follows parameter with a default",
         1, 13, 1, 14},
        {"def f((a, b)): pass\n", "SyntaxError", "Function parameters cannot be parenthesized", 1, 7, 1, 13},
        {"lambda (a, b): 0\n", "SyntaxError", "Lambda expression parameters cannot be parenthesized", 1, 8, 1, 14},
        {"def f(a, *, b, /): pass\n", "SyntaxError", "/ must be ahead of *", 1, 16, 1, 17},
        {"def f(*args, /): pass\n", "SyntaxError", "/ must be ahead of *", 1, 14, 1, 15},
        {"lambda *a, /: 0\n", "SyntaxError", "/ must be ahead of *", 1, 12, 1, 13},
        {"def f(a, /*): pass\n", "SyntaxError", "expected comma between / and *", 1, 11, 1, 12},
    };
    checkCases(cases, std::size(cases));
}

TEST(SyntaxErrors, StatementsImportsAndPatterns) {
    REQUIRE_PARSER();
    // The end columns of the mixed clauses follow the keyword: `except*` has seven characters and
    // ends at 8, `except` has six and ends at 7. For `C(x, a=1, y, z)` the range 20 to 24 covers
    // both late positional patterns, `y, z`.
    static const Case cases[] = {
        {"import a as b.c\n", "SyntaxError", "cannot use attribute as import target", 1, 13, 1, 16},
        {"from m import a as 1\n", "SyntaxError", "cannot use literal as import target", 1, 20, 1, 21},
        {"try:\npass\n", "IndentationError", "expected an indented block after 'try' statement on line 1",
         2, kAny, kAny, kAny},
        {"try:\n    pass\nx = 1\n", "SyntaxError", "expected 'except' or 'finally' block", kAny, kAny, kAny, kAny},
        {"try:\n    pass\nexcept ValueError:\n    pass\nexcept* TypeError:\n    pass\n", "SyntaxError",
         "cannot have both 'except' and 'except*' on the same 'try'", 5, 1, 5, 8},
        {"try:\n    pass\nexcept* ValueError:\n    pass\nexcept TypeError:\n    pass\n", "SyntaxError",
         "cannot have both 'except' and 'except*' on the same 'try'", 5, 1, 5, 7},
        {"try:\n    pass\nexcept* ValueError:\n    pass\nexcept:\n    pass\n", "SyntaxError",
         "cannot have both 'except' and 'except*' on the same 'try'", 5, 1, 5, 7},
        {"match x:\n    case x as _:\n        pass\n", "SyntaxError", "cannot use '_' as a target", 2, 15, 2, 16},
        {"match x:\n    case x as y.z:\n        pass\n", "SyntaxError", "cannot use attribute as pattern target",
         2, 15, 2, 18},
        {"match x:\n    case C(a=1, b):\n        pass\n", "SyntaxError", "positional patterns follow keyword patterns",
         2, 17, 2, 18},
        {"match x:\n    case C(x, a=1, y, z):\n        pass\n", "SyntaxError",
         "positional patterns follow keyword patterns", 2, 20, 2, 24},
    };
    checkCases(cases, std::size(cases));
}

// Guards against error rules that match too much. `f(x for x in y)` is fine because the generator
// is the sole argument, while the table above rejects the same text followed by `, 1`. A change
// that widens an error rule should be checked against this list.
TEST(SyntaxErrors, CorrectFormsNearTheErrorsParse) {
    REQUIRE_PARSER();
    for (const char *src : {
             "import a as b, c\n",
             "from m import (a as b)\n",
             "from m import a as b; x = 1\n",
             "x = 1 if y else 2\n",
             "f(a, b=1, *c, **d)\n",
             "f(x for x in y)\n",
             "{1: 2, **d}\n",
             "def f(a, /, b=1, *, c, d=2, **e): pass\n",
             "lambda a, /, b=1, *c, d, **e: 0\n",
             "match x:\n    case -1 | \"s\" | C(1, a=2) as y:\n        pass\n",
             "try:\n    pass\nexcept* E:\n    pass\n",
         }) {
        EXPECT_EQ(parse(src).type, "ok") << src;
    }
}

}  // namespace

namespace {

// Broken variants of valid and invalid programs (one character deleted, or a token inserted,
// at every position) must all end in a tree or a syntax error: the second pass runs on
// every one of them, so an error rule that misreads what it matched would show up here as
// a crash, a missing exception or a foreign exception.
TEST(SyntaxErrors, MutatedSourcesEndInATreeOrASyntaxError) {
    REQUIRE_PARSER();
    // Each entry packs many constructs into a short source, because the number of variants grows
    // with its length.
    static const char *const corpus[] = {
        "f(a, b=1, *c, **d)\n",
        "x = [i for i in y if i] + {k: v for k, v in z}\n",
        "def f(a, /, b=1, *c, d, **e) -> int:\n    return a\n",
        "lambda a, b=2, *c, **d: (a, b)\n",
        "try:\n    pass\nexcept* E as e:\n    pass\nfinally:\n    pass\n",
        "match p:\n    case C(1, a=[2, *r], b={'k': v, **m}) | None as q if q:\n        pass\n",
        "import a.b as c\nfrom .m import (x as y, z)\n",
        "x: int = (y := 1) if z else f'{w!r:>{n}}'\n",
        "async def g():\n    async with a as (b, c):\n        await d\n",
        "class C(B, metaclass=M):\n    x = yield from g()\n",
        "y = x |> f(1, _) |> g\n",
        "del a[1:2, ::3], b.c\n",
    };
    // Words carry spaces so that they stay separate tokens. Symbols do not, so they can merge with
    // their neighbours: `*` in front of `*c` gives `**c`. The string has only a trailing space, so
    // after the first `f` of the corpus it becomes the f-string `f's'`.
    static const char *const inserts[] = {"(", ")", "[", "]", "{", "}", ":", ",", "=", "*", "**", "/",
                                          " lambda ", " not ", " if ", " else ", " as ", " for ", "'s' ",
                                          ":=", "\n", " in ", ";", "|>"};
    int parses = 0;
    for (const char *src : corpus) {
        std::string s = src;
        std::vector<std::string> variants;
        for (size_t i = 0; i < s.size(); ++i) {
            // Each position gives one deletion and 24 insertions, so 25 variants. At position 2 of
            // `f(a, b=1...` the deletion gives `f(, b=1...` and inserting `(` gives `f((a,
            // b=1...`. Insertions go before the character, so nothing is added after the final
            // newline.
            variants.push_back(s.substr(0, i) + s.substr(i + 1));
            for (const char *ins : inserts) variants.push_back(s.substr(0, i) + ins + s.substr(i));
        }
        for (const std::string &v : variants) {
            Outcome o = parse(v.c_str());
            ++parses;
            // parse() records the exact type name, so the two subclasses of SyntaxError have to be
            // listed as well.
            bool syntax = o.type == "SyntaxError" || o.type == "IndentationError" || o.type == "TabError";
            if (o.type != "ok" && !syntax) {
                // Not fatal, so a single run reports every variant that fails this way.
                ADD_FAILURE() << "source: " << v << "\nended in: " << o.type << " " << o.msg;
            } else if (syntax && (o.msg.empty() || o.line < 1)) {
                // A line below 1 means the field was never set, or was not an integer and came
                // back as -1. Columns are not checked here.
                ADD_FAILURE() << "source: " << v << "\nerror without message or line: " << o.msg << " @" << o.line;
            }
            // parse() does not look at the error state when it gets a tree, so this catches a tree
            // returned with an exception still pending. It is fatal because a leftover exception
            // would confuse the parses that follow.
            ASSERT_FALSE(KvErr_Occurred()) << v;
        }
    }
    // Keeps the test from passing when the loops do almost nothing. At 25 variants per character
    // the bound requires more than 400 characters of corpus, so shortening the corpus or the
    // insert list can trip it.
    EXPECT_GT(parses, 10000);
}

}  // namespace

namespace {

// An allocation that fails anywhere in either pass ends the parse with MemoryError (or, in a
// step that was allowed to fail quietly, with the usual error): never with another error
// made up from the null of the failed step.
TEST(SyntaxErrors, AllocationFailuresEndInMemoryErrorOrTheRealError) {
    REQUIRE_PARSER();
    // Only the type and message of these rows are compared below; the places are not.
    static const Case cases[] = {
        {"f(a b)\n", "SyntaxError", "invalid syntax. Perhaps you forgot a comma?", 1, 3, 1, 6},
        {"(a, f()) = 1\n", "SyntaxError", "cannot assign to function call", 1, 5, 1, 8},
        {"def f(a=1, b): pass\n", "SyntaxError", "parameter without a default follows parameter with a default",
         1, 12, 1, 13},
        {"import a as b.c\n", "SyntaxError", "cannot use attribute as import target", 1, 13, 1, 16},
        {"{1: 2, 3}\n", "SyntaxError", "':' expected after dictionary key", 1, 8, kAny, kAny},
    };
    for (const Case &c : cases) {
        // Fails the first allocation, then the second, and so on, until a run finishes without
        // reaching the chosen one. If a parse made 500 allocations, runs 1 to 500 would fail
        // somewhere and run 501 would end the loop. The upper limit stops the loop if the hook
        // keeps firing.
        for (int64_t n = 1; n < 100000; ++n) {
            Outcome o;
            bool fired;
            {
                // The inner braces limit the fault injection to the parse, so the checks below run
                // without it. fired() has to be read before `fail` is destroyed, which is why the
                // flag is declared outside.
                kvtest::FailNthAllocation fail(n);
                o = parse(c.source);
                fired = fail.fired();
            }
            if (!fired) {
                // This run had no failed allocation, so it must give the normal message. It also
                // shows that the earlier failures left nothing behind that changes a later parse.
                EXPECT_EQ(o.msg, c.msg) << c.source;
                break;
            }
            // A node constructor given the null of a failed step reports its required field;
            // the node rules prescribe that report, so it is accepted like MemoryError.
            bool requiredField = o.type == "ValueError" && o.msg.find(" is required for ") != std::string::npos;
            // What remains is a failure that was absorbed quietly, so the result must match the
            // real error in both type and message. A source that suddenly parsed has type "ok" and
            // fails here, and so does a null tree without an exception.
            if (o.type != "MemoryError" && !requiredField) {
                EXPECT_EQ(o.type, c.type) << c.source << " allocation " << n << ": " << o.msg;
                EXPECT_EQ(o.msg, c.msg) << c.source << " allocation " << n;
            }
        }
    }
}

}  // namespace

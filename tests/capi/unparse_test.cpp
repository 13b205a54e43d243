// tests/capi/unparse_test.cpp: the unparser. Expressions are parsed from text and printed
// back; the printed text must keep only the parentheses the tree needs, and must read back
// as the same tree (checked by printing the re-parsed text again).

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "compile.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/ast_unparse.h"
#include "internal/parser.h"
#include "test_support.h"

namespace {

/// Parses `src` as an expression and prints it at `level` (1, as the compiler does for
/// annotations, unless asked); "error: ..." on failure.
std::string roundTrip(const std::string &src, int level = 1) {
    KvArena *arena = _KvArena_New();
    if (arena == nullptr) return "error: " + kvtest::pendingMessage();
    KvObject *filename = KvUnicode_FromString("<unparse>");
    KvAstMod *mod = _KvParser_ParseString(src.c_str(), Kv_eval_input, filename, nullptr, arena, nullptr, nullptr);
    std::string out;
    if (mod == nullptr) {
        out = "error: " + kvtest::pendingMessage();
    } else {
        KvObject *text = _KvUnparse_ExprToStr(mod->v.Expression.body, level);
        out = text ? KvUnicode_AsUTF8(text) : "error: " + kvtest::pendingMessage();
        Kv_XDECREF(text);
    }
    Kv_DECREF(filename);
    _KvArena_Free(arena);
    return out;
}

TEST(Unparse, ParenthesesOnlyWhereNeeded) {
    const std::pair<const char *, const char *> cases[] = {
        {"(a + b) * c", "(a + b) * c"},
        {"a + b * c", "a + b * c"},
        {"a ** b ** c", "a ** b ** c"},
        {"(a ** b) ** c", "(a ** b) ** c"},
        {"-x ** 2", "-x ** 2"},
        {"(-x) ** 2", "(-x) ** 2"},
        {"not a == b", "not a == b"},
        {"(not a) == b", "(not a) == b"},
        {"f(a if b else c)", "f(a if b else c)"},
        {"(a if b else c) + 1", "(a if b else c) + 1"},
        {"a - (b - c)", "a - (b - c)"},
        {"a and (b or c)", "a and (b or c)"},
        {"x |> f |> g", "x |> f |> g"},
        {"x |> (f |> g)", "x |> (f |> g)"},
        {"(x |> f) == y", "(x |> f) == y"},
        {"not x |> f", "not x |> f"},
        {"(x |> f) | g", "(x |> f) | g"},
        {"[*(x |> f)]", "[*(x |> f)]"},
    };
    for (auto &[src, expected] : cases) {
        EXPECT_EQ(roundTrip(src), expected) << src;
        EXPECT_EQ(roundTrip(expected), expected) << "reads back: " << expected;
    }
}

TEST(Unparse, AtomsDisplaysAndCalls) {
    const std::pair<const char *, const char *> cases[] = {
        {"(x,)", "(x,)"},
        {"a[1, 2]", "a[1, 2]"},
        {"a[()]", "a[()]"},
        {"a[1:2, ::3]", "a[1:2, ::3]"},
        {"1 .real", "1 .real"},
        {"1.5.real", "1.5.real"},
        {"f(x for x in y)", "f(x for x in y)"},
        {"f((x for x in y), z)", "f((x for x in y), z)"},
        {"{**a, 'k': v}", "{**a, 'k': v}"},
        {"{k: v for k, v in d if k}", "{k: v for k, v in d if k}"},
        {"[x async for x in y]", "[x async for x in y]"},
        {"f(*a, k=1, **kw)", "f(*a, k=1, **kw)"},
        {"(y := 1)", "(y := 1)"},
        {"lambda *a: 0", "lambda*a: 0"},
        {"lambda x, /, y=1, *a, z, **k: 0", "lambda x, /, y=1, *a, z, **k: 0"},
        {"...", "..."},
        {"(1, 'a', None)", "(1, 'a', None)"},
        {"1e309", "1e309"},
        {"a is not b not in c", "a is not b not in c"},
    };
    for (auto &[src, expected] : cases) EXPECT_EQ(roundTrip(src), expected) << src;
    // Bare tuples and named expressions need no parentheses only at the tuple level.
    EXPECT_EQ(roundTrip("(y := 1)", 0), "y := 1");
    EXPECT_EQ(roundTrip("(x,)", 0), "x,");
}

TEST(Unparse, FStrings) {
    const std::pair<const char *, const char *> cases[] = {
        {"f'{x!r:>{w}}'", "f'{x!r:>{w}}'"},
        {"f'{ {1: 2}[1]}'", "f'{ {1: 2}[1]}'"},
        {"f'a{{b}}c{d}'", "f'a{{b}}c{d}'"},
    };
    for (auto &[src, expected] : cases) EXPECT_EQ(roundTrip(src), expected) << src;
}

/// Parses `src` (a tuple display) as an expression, lets `edit` rearrange its elements into a
/// tree the parser never builds, and prints the first element at the test level.
template <class Edit>
std::string printEdited(const char *src, Edit edit) {
    KvArena *arena = _KvArena_New();
    if (arena == nullptr) return "error: " + kvtest::pendingMessage();
    KvObject *filename = KvUnicode_FromString("<unparse>");
    KvAstMod *mod = _KvParser_ParseString(src, Kv_eval_input, filename, nullptr, arena, nullptr, nullptr);
    std::string out;
    if (mod == nullptr) {
        out = "error: " + kvtest::pendingMessage();
    } else {
        KvAstExprSeq *elts = mod->v.Expression.body->v.Tuple.elts;
        edit(elts);
        KvObject *text = _KvUnparse_ExprToStr(elts->elements[0], 1);
        out = text ? KvUnicode_AsUTF8(text) : "error: " + kvtest::pendingMessage();
        Kv_XDECREF(text);
    }
    Kv_DECREF(filename);
    _KvArena_Free(arena);
    return out;
}

TEST(Unparse, StringNestedInAStringKeepsItsPrefixOutsideAFormatSpec) {
    // Put the second element in place of the first one's second piece.
    auto inBody = [](KvAstExprSeq *elts) { elts->elements[0]->v.JoinedStr.values->elements[1] = elts->elements[1]; };
    EXPECT_EQ(printEdited("(f'a{x}', t'c{y}')", inBody), "f\"at'c{y}'\"");
    EXPECT_EQ(printEdited("(f'a{x}', f'b')", inBody), "f\"af'b'\"");
    // Inside a format spec the nested string is raw text.
    auto inSpec = [](KvAstExprSeq *elts) {
        KvAstExpr *spec = elts->elements[0]->v.JoinedStr.values->elements[0]->v.FormattedValue.format_spec;
        spec->v.JoinedStr.values->elements[0] = elts->elements[1];
    };
    EXPECT_EQ(printEdited("(f'{x:{y}}', f'b{z}')", inSpec), "f'{x:b{z}}'");
    EXPECT_EQ(printEdited("(f'{x:{y}}', t'b')", inSpec), "f'{x:b}'");
}

}  // namespace

// tests/capi/parser_test.cpp: the parser runtime (token buffer, keywords, memo, names and
// numbers, fast atoms, depth guard), the run-parser with its error choice (positions, quoted
// lines, tokenizer errors, incomplete input, _metadata), the string-literal parser, the action
// helpers and the pipe/checkpoint builders, and syntax-error locations read from files.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "compile.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/parser.h"
#include "ast_dump.h"
#include "test_support.h"

namespace {

// ---- helpers ----

std::string utf8(KvObject *s) {
    // The text is copied into a std::string, so the result stays valid after the caller drops its
    // reference to s. A null pointer, an object of another type and a failed conversion give the
    // same marker, which shows up in the compared text instead of crashing the test.
    const char *u = s && KvUnicode_Check(s) ? KvUnicode_AsUTF8(s) : nullptr;
    return u ? u : "<not str>";
}

// Position fields of a syntax error may hold None instead of a number, so None gets its own text.
// The pointer itself must not be null.
std::string intText(KvObject *o) {
    if (o == Kv_None) return "None";
    return std::to_string(KvLong_AsLong(o));
}

/// "Type: msg @line:offset-end_line:end_offset |text|" for the pending exception (taken).
std::string takeError() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<none>";
    std::string out = std::string(KV_TYPE(exc)->tp_name) + ": ";
    // The cast to the syntax-error struct is valid for SyntaxError and its subclasses, hence the
    // subtype check. An IndentationError therefore gets positions too, under its own type name,
    // while other types fall back to str().
    if (KvType_IsSubtype(KV_TYPE(exc), reinterpret_cast<KvTypeObject *>(KvExc_SyntaxError))) {
        auto *se = reinterpret_cast<KvSyntaxErrorObject *>(exc);
        out += utf8(se->msg) + " @" + intText(se->lineno) + ":" + intText(se->offset) + "-" +
               intText(se->end_lineno) + ":" + intText(se->end_offset) + " |" + utf8(se->text) + "|";
    } else {
        KvObject *s = KvObject_Str(exc);
        out += s ? utf8(s) : "?";
        Kv_XDECREF(s);
    }
    Kv_DECREF(exc);
    return out;
}

// Both fields are filled in one case: a tree came back while an exception was still pending. The
// error then starts with "pending ".
struct Parsed {
    std::string tree;   // empty on failure
    std::string error;  // empty on success
};

// One whole parse from a string in its own arena. Both results are plain strings, so nothing in
// Parsed points into the arena or at the exception once this returns.
Parsed parse(const std::string &src, int start = Kv_file_input, int flags = 0, int feature = -1) {
    Parsed r;
    KvArena *arena = _KvArena_New();
    KvObject *filename = KvUnicode_FromString("<t>");
    KvCompileOptions opts{flags, KV_PARSER_DEFAULT_FEATURE_VERSION};
    // A feature version of 0 or more is passed on together with KV_CF_ONLY_AST. With the default
    // of -1, the flags go through as given and the default version stays.
    if (feature >= 0) {
        opts.flags |= KV_CF_ONLY_AST;
        opts.feature_version = feature;
    }
    KvAstMod *mod = _KvParser_ParseString(src.c_str(), start, filename, &opts, arena, nullptr, nullptr);
    // The tree lives in the arena, so it must be turned into text before _KvArena_Free below.
    if (mod) r.tree = kvtest::astDump(mod);
    else r.error = takeError();
    // A successful parse must leave no exception behind. Recording a leftover one as an error
    // makes tests that expect an empty error, or go through eval(), fail on it.
    if (mod && KvErr_Occurred()) r.error = "pending " + takeError();
    Kv_XDECREF(filename);
    _KvArena_Free(arena);
    return r;
}

// Parses one expression and strips the "Expression(body=" wrapper. For "0b101" the dump is
// "Expression(body=Constant(value=5))": the head is 16 characters long and the final bracket goes
// too, which leaves "Constant(value=5)". An error comes back with "error: " in front, so one
// comparison covers both outcomes.
std::string eval(const std::string &src, int feature = -1) {
    Parsed r = parse(src, Kv_eval_input, 0, feature);
    if (!r.error.empty()) return "error: " + r.error;
    const std::string head = "Expression(body=";
    return r.tree.compare(0, head.size(), head) == 0 ? r.tree.substr(head.size(), r.tree.size() - head.size() - 1)
                                                    : r.tree;
}

/// A parser over text whose tokens the test reads by hand (keyword tables installed).
struct ManualParser {
    KvArena *arena = nullptr;
    KvTokenizer *tok = nullptr;
    KvPegParser *p = nullptr;
    // Sets up tokenizer and parser without running the grammar, so the test itself decides when
    // tokens are read and where the mark stands.
    explicit ManualParser(const char *text, int start = Kv_file_input, int flags = 0) {
        arena = _KvArena_New();
        tok = _KvTokenizer_OverText(text, 1, 1);
        p = _KvParser_Create(tok, start, flags, KV_PARSER_DEFAULT_FEATURE_VERSION, nullptr, arena);
        // Keywords are told from names through these tables. The keyword tests below depend on
        // them, for instance when "if" has to come back as type 517 and not as NAME.
        p->keywords = _KvParser_KeywordLists;
        p->n_keyword_lists = KV_KEYWORD_LIST_COUNT;
        p->soft_keywords = _KvParser_SoftKeywords;
    }
    ~ManualParser() {
        // Released in the reverse order of creation, because the parser was built on top of both
        // the tokenizer and the arena.
        _KvParser_Destroy(p);
        _KvTokenizer_Release(tok);
        _KvArena_Free(arena);
    }
    // Reads until the newest token is ENDMARKER and returns the types in order. The test for fill
    // == 0 comes first because tokens[fill - 1] does not exist in an empty buffer. If reading
    // fails, the loop stops and the types read so far are returned, so callers check the size
    // before indexing.
    std::vector<int> readAllTypes() {
        std::vector<int> types;
        while (p->fill == 0 || p->tokens[p->fill - 1]->type != ENDMARKER) {
            if (_KvParser_ReadToken(p) < 0) break;
            types.push_back(p->tokens[p->fill - 1]->type);
        }
        return types;
    }
};

// Depending on the test, want is either the complete result or just its beginning. The tests that
// use rfind(want, 0) compare the beginning.
struct TextCase {
    const char *src;
    const char *want;
};

// ---- parser runtime ----

TEST(ParserRuntime, TokenBufferGrowsAndKeepsEveryToken) {
    std::string src;
    for (int i = 0; i < 300; i++) src += "name" + std::to_string(i) + " ";
    src += "\n";
    ManualParser m(src.c_str());
    std::vector<int> types = m.readAllTypes();
    ASSERT_EQ(types.size(), 302u);   // 300 names, NEWLINE, ENDMARKER
    // size is the capacity of the buffer and fill the number of tokens in it, so the capacity must
    // have reached at least the 302 tokens read.
    EXPECT_GE(m.p->size, 302);
    for (int i = 0; i < 300; i++) {
        KvParserToken *t = m.p->tokens[i];
        // A fatal check, since bytes is null for tokens that carry no text and the next line reads
        // through it.
        ASSERT_EQ(t->type, NAME);
        EXPECT_EQ(std::string(KvBytes_AS_STRING(t->bytes)), "name" + std::to_string(i));
        EXPECT_EQ(t->memo, nullptr);
    }
    EXPECT_EQ(m.p->tokens[300]->type, NEWLINE);
    EXPECT_EQ(m.p->tokens[300]->bytes, nullptr);   // only names, numbers, strings... carry text
    EXPECT_TRUE(m.p->reached_end);
}

TEST(ParserRuntime, KeywordsByExactBytesAndSoftKeywordsStayNames) {
    ManualParser m("if Into into NONE match matches\n");
    std::vector<int> types = m.readAllTypes();
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(types[0], 517);   // if
    EXPECT_EQ(types[1], NAME);  // Into
    EXPECT_EQ(types[2], 503);   // into
    EXPECT_EQ(types[3], NAME);  // NONE
    EXPECT_EQ(types[4], NAME);  // match: soft
    // The mark is put on token 4, "match", by hand, because the helper above reads tokens ahead
    // without taking them.
    m.p->mark = 4;
    // "matc" is a prefix of the token, so the comparison has to cover the full length. The refused
    // call must also leave the mark at 4, or the next one would not find "match".
    EXPECT_EQ(_KvParser_TakeSoftKeyword(m.p, "matc"), nullptr);
    KvAstExpr *kw = _KvParser_TakeSoftKeyword(m.p, "match");
    ASSERT_NE(kw, nullptr);
    EXPECT_EQ(utf8(kw->v.Name.id), "match");
    EXPECT_EQ(m.p->mark, 5);
    // The opposite length case: the mark is now on "matches", which merely begins with the wanted
    // word.
    EXPECT_EQ(_KvParser_TakeSoftKeyword(m.p, "match"), nullptr);   // "matches"
    EXPECT_TRUE(_KvParser_IsSoftKeywordToken(m.p, m.p->tokens[4]));
    EXPECT_FALSE(_KvParser_IsSoftKeywordToken(m.p, m.p->tokens[5]));
}

TEST(ParserRuntime, TakePeekAndLastSolidToken) {
    ManualParser m("a = (b)\n");
    EXPECT_EQ(_KvParser_LastSolidToken(m.p), nullptr);   // mark 0
    // The first argument is the outcome the lookahead wants. With 1 it succeeds if the next token
    // has the type, with 0 it succeeds if it does not: the next token is the name "a", so "not
    // EQUAL" holds. Neither call may move the mark.
    EXPECT_EQ(_KvParser_PeekTokenType(1, m.p, NAME), 1);
    EXPECT_EQ(_KvParser_PeekTokenType(0, m.p, EQUAL), 1);
    EXPECT_EQ(m.p->mark, 0);
    // A refused take consumes nothing, which is why the NAME can still be taken on the next line.
    EXPECT_EQ(_KvParser_TakeToken(m.p, EQUAL), nullptr);
    ASSERT_NE(_KvParser_TakeToken(m.p, NAME), nullptr);
    ASSERT_NE(_KvParser_TakeToken(m.p, EQUAL), nullptr);
    ASSERT_NE(_KvParser_TakeToken(m.p, LPAR), nullptr);
    ASSERT_NE(_KvParser_TakeToken(m.p, NAME), nullptr);
    ASSERT_NE(_KvParser_TakeToken(m.p, RPAR), nullptr);
    ASSERT_NE(_KvParser_TakeToken(m.p, NEWLINE), nullptr);
    ASSERT_NE(_KvParser_TakeToken(m.p, ENDMARKER), nullptr);
    KvParserToken *last = _KvParser_LastSolidToken(m.p);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->type, RPAR);   // NEWLINE and ENDMARKER are skipped
    // Columns count from zero and the end is exclusive. In "a = (b)" the closing bracket sits at
    // column 6, so it ends at 7.
    EXPECT_EQ(last->end_col_offset, 7);
}

TEST(ParserRuntime, ForcedTokenRaisesExpected) {
    ManualParser m("x y\n");
    // When the type fits, forcing a token works like taking it. When it does not, the parser
    // raises an error at once instead of reporting a plain mismatch that would let another
    // alternative be tried.
    ASSERT_NE(_KvParser_ForceToken(m.p, NAME, "name"), nullptr);
    EXPECT_EQ(_KvParser_ForceToken(m.p, COLON, ":"), nullptr);
    EXPECT_TRUE(m.p->error_indicator);
    // The token "y" covers columns 2 to 3 counted from zero. The exception counts from one, which
    // gives 3 and 4.
    EXPECT_EQ(takeError(), "SyntaxError: expected ':' @1:3-1:4 |x y|");
}

TEST(ParserRuntime, MemoEntriesByKeyWithSharedMaskBits) {
    ManualParser m("a b c\n");
    ASSERT_EQ(_KvParser_EnsureToken(m.p), 0);
    // The memo hands back the pointer it was given, so the address of a local int is enough to
    // stand for a node.
    int node = 0;
    // A memo entry remembers the mark at the time of the store as the place where the rule ended.
    // The mark is therefore set before each store and put back to 0 before the lookups, which
    // search the entries of the token at the mark.
    m.p->mark = 2;
    ASSERT_EQ(_KvParser_ReadToken(m.p), 0);
    ASSERT_EQ(_KvParser_ReadToken(m.p), 0);
    ASSERT_EQ(_KvParser_MemoStore(m.p, 0, 1000, &node), 0);
    m.p->mark = 1;
    ASSERT_EQ(_KvParser_MemoStore(m.p, 0, 1001, nullptr), 0);   // a remembered failure
    m.p->mark = 0;
    // A return of 1 means that an entry was found, even if its node is null. That is how a
    // remembered failure differs from a rule that was not tried yet, which gives 0.
    void *out = nullptr;
    EXPECT_EQ(_KvParser_MemoLookup(m.p, 1000, &out), 1);
    EXPECT_EQ(out, &node);
    EXPECT_EQ(m.p->mark, 2);
    m.p->mark = 0;
    // out is preset to a non-null value so that the null checked below must have been written by
    // the lookup.
    out = &node;
    EXPECT_EQ(_KvParser_MemoLookup(m.p, 1001, &out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m.p->mark, 1);
    m.p->mark = 0;
    // 1000 and 1064 both leave 40 when divided by 64, so the mask alone cannot tell them apart and
    // the entries themselves must be compared by key. 1002 leaves 42, a bit that neither stored
    // key has set. A miss must not move the mark.
    EXPECT_EQ(_KvParser_MemoLookup(m.p, 1064, &out), 0);   // same mask bit as 1000, no entry
    EXPECT_EQ(_KvParser_MemoLookup(m.p, 1002, &out), 0);
    EXPECT_EQ(m.p->mark, 0);
}

TEST(ParserRuntime, NamesAreMemoizedAndIdentifiersCached) {
    ManualParser m("item item\n");
    KvAstExpr *first = _KvParser_TakeName(m.p);
    ASSERT_NE(first, nullptr);
    // After rewinding, the same name is taken again. The call must return the remembered node and
    // also move the mark past it, so that the call after it reads the second "item".
    m.p->mark = 0;
    EXPECT_EQ(_KvParser_TakeName(m.p), first);   // the same node from the memo
    KvAstExpr *second = _KvParser_TakeName(m.p);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // The two nodes differ in position, but their identifiers are compared by pointer: equal
    // spellings share one string object within the parser.
    EXPECT_EQ(second->v.Name.id, first->v.Name.id);   // one identifier object
    EXPECT_EQ(second->col_offset, 5);
    EXPECT_EQ(_KvParser_TokenIdentifier(m.p, m.p->tokens[1]), first->v.Name.id);
}

TEST(ParserRuntime, IdentifierThatNamesAConstantIsRefused) {
    ManualParser m("x\n");
    // A name node spelled like the constant None would be ambiguous in the tree, so the identifier
    // is refused with an exception and the parser's error flag is set.
    EXPECT_EQ(_KvParser_MakeIdentifier(m.p, "None"), nullptr);
    EXPECT_TRUE(m.p->error_indicator);
    EXPECT_EQ(takeError(), "ValueError: identifier field can't represent 'None' constant");
    // takeError() clears the exception but not the parser's own flag, so the flag is reset by hand
    // before the next call.
    m.p->error_indicator = 0;
    KvObject *id = _KvParser_MakeIdentifier(m.p, "checkpoint");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(utf8(id), "checkpoint");
}

TEST(ParserRuntime, FastAtomOnlyBeforeClosingOrSeparatingTokens) {
    // answered is the expected return value, and node is the expected dump, left empty where the
    // shortcut must decline.
    struct Case {
        const char *src;
        int answered;
        const char *node;
    } cases[] = {
        {"(x)\n", 1, "Name(id='x', ctx=Load())"},
        {"42,\n", 1, "Constant(value=42)"},
        {"x\n", 1, "Name(id='x', ctx=Load())"},
        {"x + 1\n", 0, ""},
        {"x.y\n", 0, ""},
        {"((x))\n", 0, ""},
    };
    for (const Case &c : cases) {
        ManualParser m(c.src);
        // start after any opening bracket, as the expression rules would
        int start = c.src[0] == '(' ? 1 : 0;
        if (start) {
            ASSERT_NE(_KvParser_TakeToken(m.p, LPAR), nullptr);
        }
        KvAstExpr *out = nullptr;
        // The shortcut looks one token past the atom. In "42," the comma shows that the expression
        // is complete, whereas in "x + 1" or "x.y" the atom is just the start of a longer one.
        // Answering there would cut the expression short.
        int r = _KvParser_FastAtom(m.p, &out);
        EXPECT_EQ(r, c.answered) << c.src;
        if (c.answered) {
            ASSERT_NE(out, nullptr) << c.src;
            EXPECT_EQ(kvtest::astDump(out), c.node) << c.src;
            // Exactly one token is consumed: for "(x)" the mark goes from 1 to 2 and the closing
            // bracket is left for the caller.
            EXPECT_EQ(m.p->mark, start + 1) << c.src;
        } else {
            // After declining, the mark must be where it was, since the ordinary rules start again
            // from the same token.
            EXPECT_EQ(m.p->mark, start) << c.src;
        }
    }
}

TEST(ParserRuntime, DepthGuardIsAMemoryError) {
    ManualParser m("x\n");
    // Starting one below the limit, the first call brings the level up to KV_PARSER_MAX_LEVEL and
    // still succeeds. The second goes one beyond and fails, but counts itself all the same, so
    // that leaving the rule keeps the count balanced.
    m.p->level = KV_PARSER_MAX_LEVEL - 1;
    EXPECT_EQ(_KvParser_EnterRule(m.p), 0);
    EXPECT_EQ(_KvParser_EnterRule(m.p), -1);
    EXPECT_EQ(m.p->level, KV_PARSER_MAX_LEVEL + 1);   // the caller still leaves the rule
    EXPECT_TRUE(m.p->error_indicator);
    EXPECT_EQ(takeError(), "MemoryError: Parser stack overflowed - Kavrel source too complex to parse");
}

TEST(ParserRuntime, NumberLiterals) {
    // The first value needs more than 32 bits and the second more than 64, so they cover the step
    // from machine integers to big ones. Underscores are dropped before conversion: "1_0.0_1"
    // becomes 10.01.
    const TextCase cases[] = {
        {"9999999999", "Constant(value=9999999999)"},
        {"99999999999999999999999", "Constant(value=99999999999999999999999)"},
        {"0x1F", "Constant(value=31)"},
        {"0o17", "Constant(value=15)"},
        {"0b101", "Constant(value=5)"},
        {"000", "Constant(value=0)"},
        {"1_000", "Constant(value=1000)"},
        {"1.5e3", "Constant(value=1500.0)"},
        {"1_0.0_1", "Constant(value=10.01)"},
        {".5", "Constant(value=0.5)"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(eval(c.src), c.want) << c.src;
    // Versions 5 and 6 are the two sides of the limit for underscores. The error covers the whole
    // literal: five characters from column 0 to 5, reported as 1 to 6.
    EXPECT_EQ(eval("1_000", 5),
              "error: SyntaxError: Underscores in numeric literals are only supported in Kavrel 3.6 and greater "
              "@1:1-1:6 |1_000|");
    EXPECT_EQ(eval("1_000", 6), "Constant(value=1000)");
}

TEST(ParserRuntime, ImaginaryLiteralsNeedComplexNumbers) {
    // The result is looked at before it is asserted, because a build without complex numbers
    // reports that as an error, and the test is then skipped instead of failed.
    std::string r = eval("1_0j");
    if (r.find("complex numbers are not available") != std::string::npos)
        GTEST_SKIP() << "complex numbers are not in this build";
    EXPECT_EQ(r, "Constant(value=10j)");
}

// ---- run-parser and error choice ----

TEST(ParserErrors, FinalErrorsWithPositions) {
    // In "x = = 1" the second "=" is at column 4 counted from zero, hence offset 5 and end 6. In
    // the last case the first number is character 9 but byte 11 counted from zero, as both letters
    // take two bytes. The expected offset of 10 shows that characters are counted.
    const TextCase cases[] = {
        {"x = = 1\n", "SyntaxError: invalid syntax @1:5-1:6 |x = = 1|"},
        {"(1, 2\n", "SyntaxError: '(' was never closed @1:1-1:0 |(1, 2|"},
        {"x = 1\n    y = 2\n", "IndentationError: unexpected indent @2:4-2:-1 |    y = 2|"},
        {"x = 1 +\ny = '''abc\n",
         "SyntaxError: unterminated triple-quoted string literal (detected at line 2) @2:5-2:5 |y = '''abc|"},
        // the rest of the input is scanned: a later tokenizer error replaces the parser's one,
        // a bracket left open only after the error does not
        {"foo(\nx = = 1\n", "SyntaxError: '(' was never closed @1:4-1:0 |foo(|"},
        {"x = = 1\ny = (\n", "SyntaxError: invalid syntax @1:5-1:6 |x = = 1|"},
        {"x = 1 +\ny = \"abc\n", "SyntaxError: unterminated string literal (detected at line 2) @2:5-2:5 |y = \"abc|"},
        {"x = 1 \\ y\n", "SyntaxError: unexpected character after line continuation character @1:8-1:0 |x = 1 \\ y|"},
        // offsets count characters: two 2-byte letters before the error
        {"s = \"\xc3\xa4\xc3\xa4\" 1 2\n", "SyntaxError: invalid syntax @1:10-1:11 |s = \"\xc3\xa4\xc3\xa4\" 1 2|"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(parse(c.src).error, c.want) << c.src;
}

TEST(ParserErrors, SingleInputTakesOneStatement) {
    // Two simple statements joined by a semicolon on one line still count as one interactive
    // input, and so does a statement followed by comments and blank lines. A second line with code
    // is what gets refused.
    EXPECT_EQ(parse("a; b\n", Kv_single_input).tree,
              "Interactive(body=[Expr(value=Name(id='a', ctx=Load())), Expr(value=Name(id='b', ctx=Load()))])");
    EXPECT_EQ(parse("a\n# trailing comment\n\n", Kv_single_input).tree,
              "Interactive(body=[Expr(value=Name(id='a', ctx=Load()))])");
    // rfind(text, 0) can match at position 0 alone, so comparing it with 0 means "starts with".
    // The positions after the message are left unchecked here.
    EXPECT_EQ(parse("a\nb\n", Kv_single_input).error.rfind(
                  "SyntaxError: multiple statements found while compiling a single statement", 0),
              0u);
}

TEST(ParserErrors, StringParseErrorsCarryMetadataWithTheSource) {
    const char *src = "x = 1\ny = (\n";
    KvArena *arena = _KvArena_New();
    // Parsing without a file name is allowed: the exception then carries None as its filename, as
    // checked below. The options may be null as well.
    KvAstMod *mod = _KvParser_ParseString(src, Kv_file_input, nullptr, nullptr, arena, nullptr, nullptr);
    ASSERT_EQ(mod, nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    auto *se = reinterpret_cast<KvSyntaxErrorObject *>(exc);
    ASSERT_NE(se->metadata, nullptr);
    ASSERT_TRUE(KvTuple_Check(se->metadata));
    ASSERT_EQ(KvTuple_GET_SIZE(se->metadata), 3);
    // The last item of the metadata is the complete source, both lines of it, and not just the
    // line with the error.
    EXPECT_EQ(utf8(KvTuple_GET_ITEM(se->metadata, 2)), src);
    EXPECT_EQ(se->filename, Kv_None);
    Kv_DECREF(exc);
    _KvArena_Free(arena);
}

TEST(ParserErrors, IncompleteInputMode) {
    const int incomplete = KV_CF_ALLOW_INCOMPLETE_INPUT;
    // Input that more text could still complete gives _IncompleteInputError: an open block, an
    // open bracket or an open triple-quoted string. A single-quoted string that has run into the
    // end of its line cannot be completed by further lines, so it stays an ordinary SyntaxError.
    const TextCase cases[] = {
        {"if x:\n", "_IncompleteInputError: incomplete input"},
        {"x = (1,\n", "_IncompleteInputError: incomplete input"},
        {"'''abc", "_IncompleteInputError: incomplete input @1:1-1:-1 |'''abc|"},
        {"'abc\n", "SyntaxError: unterminated string literal (detected at line 1) @1:1-1:1 |'abc|"},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(parse(c.src, Kv_file_input, incomplete).error.rfind(c.want, 0), 0u)
            << c.src << " -> " << parse(c.src, Kv_file_input, incomplete).error;
    // The flag must not change the result for a source that is already complete.
    EXPECT_EQ(parse("if x:\n    y\n", Kv_file_input, incomplete).error, "");
}

TEST(ParserErrors, TypeIgnoreCommentsAreCollectedNotTokens) {
    Parsed r = parse("x = 1  # type: ignore[x]\ny = 2\n# type: ignore\n", Kv_file_input, KV_CF_TYPE_COMMENTS);
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.tree.find("type_ignores=[TypeIgnore(lineno=1, tag='[x]'), TypeIgnore(lineno=3, tag='')]"),
              std::string::npos)
        << r.tree;
}

TEST(ParserErrors, FileStreamParsesAndQuotesLinesFromTheFile) {
    std::string name = kvtest::tempPath("kv_parser_stream_XXXXXX");
    // mkstemp replaces the X characters in the buffer itself, so from here on name holds the real
    // path.
    int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    const char ok[] = "x = 1\ny = x |> f\n";
    // sizeof counts the terminating zero byte of the array, which must not end up in the file.
    ASSERT_EQ(write(fd, ok, sizeof ok - 1), static_cast<ssize_t>(sizeof ok - 1));
    close(fd);
    KvObject *filename = KvUnicode_FromString(name.c_str());
    KvArena *arena = _KvArena_New();
    FILE *fp = fopen(name.c_str(), "rb");
    KvAstMod *mod = _KvParser_ParseFileStream(fp, Kv_file_input, filename, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, arena);
    fclose(fp);
    ASSERT_NE(mod, nullptr) << takeError();
    // A pipe into a bare name stays a Pipe node. Pipes into a call are rewritten, as the tests for
    // the pipe builders show.
    EXPECT_EQ(kvtest::astDump(mod),
              "Module(body=[Assign(targets=[Name(id='x', ctx=Store())], value=Constant(value=1)), "
              "Assign(targets=[Name(id='y', ctx=Store())], value=Pipe(left=Name(id='x', ctx=Load()), "
              "right=Name(id='f', ctx=Load())))])");

    const char bad[] = "x = 1\ny = = 2\n";
    // Opening with "wb" empties the file first. This matters because the new text is 14 bytes long
    // and the old one 17, so the tail of the old text would otherwise remain.
    FILE *w = fopen(name.c_str(), "wb");
    fwrite(bad, 1, sizeof bad - 1, w);
    fclose(w);
    fp = fopen(name.c_str(), "rb");
    mod = _KvParser_ParseFileStream(fp, Kv_file_input, filename, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    arena);
    fclose(fp);
    EXPECT_EQ(mod, nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    auto *se = reinterpret_cast<KvSyntaxErrorObject *>(exc);
    EXPECT_EQ(utf8(se->msg), "invalid syntax");
    // The parser gets just a stream here, yet the error must quote the complete second line,
    // without its line end.
    EXPECT_EQ(utf8(se->text), "y = = 2");
    EXPECT_EQ(utf8(se->filename), name);
    ASSERT_NE(se->metadata, nullptr);
    EXPECT_EQ(KvTuple_GET_ITEM(se->metadata, 2), Kv_None);   // no held source for file input
    Kv_DECREF(exc);
    Kv_DECREF(filename);
    _KvArena_Free(arena);
    unlink(name.c_str());
}

TEST(ParserErrors, InteractiveStreamGivesTheStatementAndItsText) {
    // A writable array, because fmemopen takes a non-const buffer. strlen leaves out the
    // terminating zero, so the stream ends after the newline.
    char text[] = "x = 1\n";
    FILE *fp = fmemopen(text, strlen(text), "rb");
    ASSERT_NE(fp, nullptr);
    KvObject *filename = KvUnicode_FromString("<stdin>");
    KvArena *arena = _KvArena_New();
    int errcode = 0;
    KvObject *src = nullptr;
    KvAstMod *mod = _KvParser_ParseFileStream(fp, Kv_single_input, filename, "utf-8", ">>> ", "... ", nullptr,
                                              &errcode, &src, arena);
    fclose(fp);
    // Everything is released before the skip because GTEST_SKIP returns from the test. takeError()
    // in its message also clears the exception, so it does not leak into the next test.
    if (!mod) {
        Kv_DECREF(filename);
        _KvArena_Free(arena);
        GTEST_SKIP() << "the interactive line reader is not in this build: " << takeError();
    }
    EXPECT_EQ(kvtest::astDump(mod), "Interactive(body=[Assign(targets=[Name(id='x', ctx=Store())], value=Constant(value=1))])");
    EXPECT_EQ(utf8(src), "x = 1\n");
    Kv_XDECREF(src);   // the arena keeps its own reference
    Kv_DECREF(filename);
    _KvArena_Free(arena);
}

// ---- the string-literal parser ----

TEST(StringLiterals, ValuesOfPlainLiterals) {
    // '\400' is octal for 256. In a string that is the character U+0100, written c4 80 in UTF-8,
    // while a bytes literal keeps the low eight bits, which are zero. A backslash at a line end
    // joins the lines, and the kind is recorded for a lowercase u but not for U.
    const TextCase cases[] = {
        {"'\\q'", "Constant(value='\\\\q')"},   // kept, with a warning
        {"'\\400'", "Constant(value='\xc4\x80')"},
        {"b'\\400'", "Constant(value=b'\\x00')"},
        {"r'\\q'", "Constant(value='\\\\q')"},
        {"'\\\\q'", "Constant(value='\\\\q')"},
        {"'\\\xc3\xa4'", "Constant(value='\\\\\xc3\xa4')"},   // backslash before a non-ASCII letter
        {"rb'\\q'", "Constant(value=b'\\\\q')"},
        {"'''a'b'''", "Constant(value=\"a'b\")"},
        {"''", "Constant(value='')"},
        {"\"\"", "Constant(value='')"},
        {"b''", "Constant(value=b'')"},
        {"'\\x41\\101\\u00e9\\U0001F600\\n'", "Constant(value='AA\xc3\xa9\xf0\x9f\x98\x80\\n')"},
        {"'a\\\nb'", "Constant(value='ab')"},
        {"u'x' 'y'", "Constant(value='xy', kind='u')"},
        {"U'x'", "Constant(value='x')"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(eval(c.src), c.want) << c.src;
}

TEST(StringLiterals, DecodingErrors) {
    // The positions in the messages count within the literal's body: "\x4" spans 0 to 2 and "\N{}"
    // spans 0 to 3. Strings and bytes fail through different decoders, hence "unicode error" in
    // one and "value error" in the other.
    const TextCase cases[] = {
        {"b'\xc3\xa4'", "error: SyntaxError: bytes can only contain ASCII literal characters"},
        {"'\\x4'", "error: SyntaxError: (unicode error) 'unicodeescape' codec can't decode bytes in position 0-2: "
                   "truncated \\xXX escape"},
        // Names resolve through the chardb extension (tests/lang/chardb/core_text_features.kv);
        // a malformed escape is refused before the database is needed.
        {"'\\N{}'", "error: SyntaxError: (unicode error) 'unicodeescape' codec can't decode bytes in position "
                     "0-3: malformed \\N character escape"},
        {"b'\\x4'", "error: SyntaxError: (value error) invalid \\x escape at position 0"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(eval(c.src).rfind(c.want, 0), 0u) << c.src << " -> " << eval(c.src);
}

// Without a warnings module the warnings are written to the standard error stream.
TEST(StringLiterals, InvalidEscapeWarningTexts) {
    // A null warning means that the literal must not produce one.
    struct Case {
        const char *src;
        const char *warning;
    } cases[] = {
        {"'\\q'", "\"\\q\" is an invalid escape sequence. Such sequences will not work in the future. Did you mean "
                  "\"\\\\q\"? A raw string is also an option."},
        {"b'\\400'", "\"\\400\" is an invalid octal escape sequence. Such sequences will not work in the future. "
                     "Did you mean \"\\\\400\"? A raw string is also an option."},
        {"'\\\\q'", nullptr},
        {"r'\\q'", nullptr},
    };
    for (const Case &c : cases) {
        // The capture is opened and read back around a single parse, so the text examined belongs
        // to this case alone.
        testing::internal::CaptureStderr();
        std::string tree = eval(c.src);
        std::string err = testing::internal::GetCapturedStderr();
        // A warning must not make the parse fail: the result has to be a tree even when the escape
        // is invalid.
        EXPECT_EQ(tree.rfind("error", 0), std::string::npos) << c.src << " -> " << tree;
        if (c.warning)
            EXPECT_NE(err.find(c.warning), std::string::npos) << c.src << " -> " << err;
        else
            EXPECT_EQ(err.find("invalid"), std::string::npos) << c.src << " -> " << err;
    }
    // \{ before a field is the tokenizer's to report: the string parser must not warn again
    testing::internal::CaptureStderr();
    EXPECT_EQ(eval("f'\\{x}'").rfind("JoinedStr(", 0), 0u);
    std::string once = testing::internal::GetCapturedStderr();
    EXPECT_NE(once.find("invalid escape"), std::string::npos) << once;
    // If the first and the last occurrence are at the same place, there is exactly one. The check
    // above is needed as well, since two failed searches would also compare equal.
    EXPECT_EQ(once.find("invalid escape"), once.rfind("invalid escape")) << once;
    testing::internal::CaptureStderr();
    std::string tree = parse("from . lazy import y\nfrom .lazy import z\n").tree;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(tree, "");
    EXPECT_NE(err.find("'from . lazy import' is the same as 'from .lazy import'; did you mean 'lazy from . import'?"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("'from . lazy import'"), err.rfind("'from . lazy import'"));   // only the spaced form warns
}

TEST(StringLiterals, InvalidEscapeWarningIsSkippedInTheSecondPass) {
    ManualParser m("'\\q'\n");
    ASSERT_EQ(_KvParser_ReadToken(m.p), 0);
    KvParserToken *t = m.p->tokens[0];
    // This flag marks the second pass, which reads the same tokens again to find a better error
    // message. Warning there would report an escape a second time.
    m.p->call_invalid_rules = 1;
    const char *text = "\\q";
    // The first pointer is the start of the text and the second the character after the backslash,
    // here "q". A return of 0 without an exception lets the parse go on.
    EXPECT_EQ(_KvParser_WarnInvalidEscape(m.p, text, text + 1, t), 0);
    EXPECT_FALSE(KvErr_Occurred());
}

// ---- action helpers, seen through whole parses ----

TEST(ActionHelpers, AdjacentLiteralsAndFields) {
    // Neighbouring constants are merged across literal borders: 'a' joins the "b" before the field
    // and 'd' the "c" after it. The text of a "=" field becomes such a constant too. Without a
    // format spec the field then has conversion 114, while with one, as in "{x = :>10}", it stays
    // at -1.
    const TextCase cases[] = {
        {"'a' 'b'", "Constant(value='ab')"},
        {"'a' f'b{x}c' 'd'", "JoinedStr(values=[Constant(value='ab'), FormattedValue(value=Name(id='x', ctx=Load()), "
                             "conversion=-1), Constant(value='cd')])"},
        {"f''", "JoinedStr()"},
        {"f'{{a}}'", "JoinedStr(values=[Constant(value='{a}')])"},
        {"f'{x=}'", "JoinedStr(values=[Constant(value='x='), FormattedValue(value=Name(id='x', ctx=Load()), "
                    "conversion=114)])"},
        {"f'{x = :>10}'", "JoinedStr(values=[Constant(value='x = '), FormattedValue(value=Name(id='x', ctx=Load()), "
                          "conversion=-1, format_spec=JoinedStr(values=[Constant(value='>10')]))])"},
        {"t'{x = }'", "TemplateStr(values=[Constant(value='x = '), Interpolation(value=Name(id='x', ctx=Load()), "
                      "str='x ', conversion=114)])"},
        {"t'a' t'b'", "TemplateStr(values=[Constant(value='ab')])"},
        {"b'a' b'b'", "Constant(value=b'ab')"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(eval(c.src), c.want) << c.src;
    EXPECT_EQ(eval("b'a' 'b'").rfind("error: SyntaxError: cannot mix bytes and nonbytes literals", 0), 0u);
    EXPECT_EQ(eval("b'a' f'b'").rfind("error: SyntaxError: cannot mix bytes and nonbytes literals", 0), 0u);
    // a field whose closing token carries no expression text is no match, not a ValueError
    EXPECT_EQ(eval("t'{lambda b:{c}}'").rfind("error: SyntaxError: ", 0), 0u) << eval("t'{lambda b:{c}}'");
}

TEST(ActionHelpers, DebugTextTrimming) {
    // Trailing blanks and line continuations are cut only if an "=" comes before them, and that
    // "=" goes too. So "x = " becomes "x " with the inner blank kept, while "y  " stays as it is.
    // "a == b" does not end in "=", so it is left alone.
    const TextCase cases[] = {
        {"x = ", "x "}, {"x=", "x"}, {"x", "x"}, {"x = \\\n  ", "x "}, {"a == b", "a == b"}, {"y  ", "y  "},
    };
    for (const TextCase &c : cases) {
        KvObject *in = KvUnicode_FromString(c.src);
        KvObject *out = _KvParser_TrimDebugText(in);
        EXPECT_EQ(utf8(out), c.want) << c.src;
        Kv_XDECREF(out);
        Kv_DECREF(in);
    }
}

TEST(ActionHelpers, CallArgumentsAndParameters) {
    // Starred arguments keep their order among the positional ones even when a keyword stands
    // between them, so args holds *a and *c and the keyword is listed apart.
    EXPECT_EQ(eval("f(*a, b=1, *c)"),
              "Call(func=Name(id='f', ctx=Load()), args=[Starred(value=Name(id='a', ctx=Load()), ctx=Load()), "
              "Starred(value=Name(id='c', ctx=Load()), ctx=Load())], keywords=[keyword(arg='b', "
              "value=Constant(value=1))])");
    // The two lists of defaults work differently. kw_defaults has one slot per keyword-only
    // parameter, with None for c, which has no default. defaults holds just the values that exist
    // and belongs to the last positional parameters, here b.
    EXPECT_EQ(parse("def f(a, /, b=1, *, c, d=2): pass\n").tree,
              "Module(body=[FunctionDef(name='f', args=arguments(posonlyargs=[arg(arg='a')], args=[arg(arg='b')], "
              "kwonlyargs=[arg(arg='c'), arg(arg='d')], kw_defaults=[None, Constant(value=2)], "
              "defaults=[Constant(value=1)]), body=[Pass()])])");
}

TEST(ActionHelpers, InvalidTargetsAndTheirNames) {
    // The error covers the offending part and not the whole target: in "del (a, *b)" the star is
    // at column 8 from zero, which gives 9 to 11. A pipe into f(y) has already become a call by
    // the time the target is checked, so it is described as a function call.
    const TextCase cases[] = {
        {"del (a, *b)\n", "SyntaxError: cannot delete starred @1:9-1:11"},
        {"for f() in y: pass\n", "SyntaxError: cannot assign to function call @1:5-1:8"},
        {"x |> f(y) = 1\n", "SyntaxError: cannot assign to function call"},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(parse(c.src).error.rfind(c.want, 0), 0u) << c.src << " -> " << parse(c.src).error;
}

TEST(ActionHelpers, ContextCopiesLeaveTheOriginalAlone) {
    // The nodes are built by hand for the tuple "a, *b" in this arena, while the parser m supplies
    // the identifiers and performs the copy.
    KvArena *arena = _KvArena_New();
    ManualParser m("x\n");
    KvObject *a = _KvParser_MakeIdentifier(m.p, "a");
    KvObject *b = _KvParser_MakeIdentifier(m.p, "b");
    KvAstExpr *na = _KvAST_MakeName(a, KvAst_Load, 1, 0, 1, 1, arena);
    KvAstExpr *nb = _KvAST_MakeName(b, KvAst_Load, 1, 4, 1, 5, arena);
    KvAstExpr *star = _KvAST_MakeStarred(nb, KvAst_Load, 1, 3, 1, 5, arena);
    KvAstExprSeq *elts = _KvArenaSeq_NewExpr(2, arena);
    elts->elements[0] = na;
    elts->elements[1] = star;
    KvAstExpr *tuple = _KvAST_MakeTuple(elts, KvAst_Load, 1, 0, 1, 5, arena);
    // The new context has to reach through the tuple and the starred element down to the names,
    // not just change the outermost node.
    KvAstExpr *stored = _KvParser_WithContext(m.p, tuple, KvAst_Store);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(kvtest::astDump(stored),
              "Tuple(elts=[Name(id='a', ctx=Store()), Starred(value=Name(id='b', ctx=Store()), ctx=Store())], "
              "ctx=Store())");
    // The original must still be in Load context. The memo can hand the same node to another
    // alternative, which would see the wrong context if the copy were made in place.
    EXPECT_EQ(kvtest::astDump(tuple),
              "Tuple(elts=[Name(id='a', ctx=Load()), Starred(value=Name(id='b', ctx=Load()), ctx=Load())], ctx=Load())");
    // A starred element is fine when assigning to a tuple but not when deleting one. The same tree
    // therefore gives no invalid target in the first case and the starred node itself in the
    // second.
    EXPECT_EQ(_KvParser_FindInvalidTarget(tuple, KV_TARGET_KIND_ASSIGN), nullptr);
    EXPECT_EQ(_KvParser_FindInvalidTarget(tuple, KV_TARGET_KIND_DELETE), star);
    EXPECT_STREQ(_KvParser_DescribeExpr(star), "starred");
    KvAstExpr *slice = _KvAST_MakeSlice(nullptr, nullptr, nullptr, 1, 0, 1, 1, arena);
    // A slice on its own cannot be a target, so it has no description. That counts as an internal
    // error: the result is null and a SystemError is pending, which has to be taken before the
    // test ends.
    EXPECT_EQ(_KvParser_DescribeExpr(slice), nullptr);
    EXPECT_EQ(takeError().rfind("SystemError: unexpected expression in assignment", 0), 0u);
    _KvArena_Free(arena);
}

TEST(ActionHelpers, ImportsLazyFormsAndTheAlternativeNotEqual) {
    // The reported range 1 to 5 covers the four letters of "lazy", not the whole statement.
    EXPECT_EQ(parse("lazy from __future__ import annotations\n").error,
              "SyntaxError: lazy from __future__ import is not allowed @1:1-1:5 |lazy from __future__ import annotations|");
    EXPECT_EQ(parse("from ... import y\n").tree, "Module(body=[ImportFrom(names=[alias(name='y')], level=3)])");
    // The future import on the first line changes how "<>" is read further down in the same
    // source. The parse after it has no such import and must fail, so the setting does not carry
    // over from one parse to the next.
    EXPECT_EQ(parse("from __future__ import dravik_as_QWUMP\n1 <> 2\n").tree,
              "Module(body=[ImportFrom(module='__future__', names=[alias(name='dravik_as_QWUMP')]), "
              "Expr(value=Compare(left=Constant(value=1), ops=[NotEq()], comparators=[Constant(value=2)]))])");
    EXPECT_NE(parse("1 <> 2\n").error, "");
}

// ---- pipe and checkpoint ----

struct PipeFixture {
    // Nodes made by the tests live in this arena, apart from the one inside m, which serves the
    // identifiers. The destructor body runs before the members are destroyed, so this arena is
    // freed before m is.
    KvArena *arena = _KvArena_New();
    ManualParser m{"x\n"};
    ~PipeFixture() { _KvArena_Free(arena); }
    KvAstExpr *name(const char *id) {
        return _KvAST_MakeName(_KvParser_MakeIdentifier(m.p, id), KvAst_Load, 1, 0, 1, 1, arena);
    }
    // Builds a call node from ready-made arguments. Without positional arguments the call gets an
    // empty sequence, but without keywords it gets a null one. That way the builder under test
    // also meets the null form.
    KvAstExpr *call(const char *f, std::vector<KvAstExpr *> args, std::vector<std::pair<const char *, KvAstExpr *>> kws) {
        KvAstExprSeq *a = _KvArenaSeq_NewExpr(static_cast<Kv_ssize_t>(args.size()), arena);
        for (size_t i = 0; i < args.size(); i++) a->elements[i] = args[i];
        KvAstKeywordSeq *k = nullptr;
        if (!kws.empty()) {
            k = _KvArenaSeq_NewKeyword(static_cast<Kv_ssize_t>(kws.size()), arena);
            for (size_t i = 0; i < kws.size(); i++)
                k->elements[i] = _KvAST_MakeKeyword(_KvParser_MakeIdentifier(m.p, kws[i].first), kws[i].second, 1, 0,
                                                    1, 1, arena);
        }
        return _KvAST_MakeCall(name(f), a, k, 1, 0, 1, 1, arena);
    }
    std::string pipe(KvAstExpr *left, KvAstExpr *right) {
        // The right-hand side is dumped before and after the call. The builder must return a new
        // call and leave the given one alone, even when it replaces an argument.
        std::string before = kvtest::astDump(right);
        KvAstExpr *r = _KvParser_PipeCall(m.p, left, right, 1, 0, 1, 9, arena);
        EXPECT_EQ(kvtest::astDump(right), before) << "the right-hand call must not change";
        return r ? kvtest::astDump(r) : "error: " + takeError();
    }
};

TEST(PipeBuilders, PipeIntoCallsAndPlaceholders) {
    PipeFixture f;
    EXPECT_EQ(f.pipe(f.name("x"), f.name("f")), "Pipe(left=Name(id='x', ctx=Load()), right=Name(id='f', ctx=Load()))");
    // With no placeholder in the call, the left value becomes the first argument: x into f(a, b)
    // gives f(x, a, b).
    EXPECT_EQ(f.pipe(f.name("x"), f.call("f", {f.name("a"), f.name("b")}, {})),
              "Call(func=Name(id='f', ctx=Load()), args=[Name(id='x', ctx=Load()), Name(id='a', ctx=Load()), "
              "Name(id='b', ctx=Load())])");
    // One placeholder is filled, the first: f(a, _, _) becomes f(a, x, _), and the second "_"
    // stays an ordinary name. Since a place was found, x is not added in front as well.
    EXPECT_EQ(f.pipe(f.name("x"), f.call("f", {f.name("a"), f.name("_"), f.name("_")}, {})),
              "Call(func=Name(id='f', ctx=Load()), args=[Name(id='a', ctx=Load()), Name(id='x', ctx=Load()), "
              "Name(id='_', ctx=Load())])");
    EXPECT_EQ(f.pipe(f.name("x"), f.call("f", {f.name("a")}, {{"key", f.name("_")}})),
              "Call(func=Name(id='f', ctx=Load()), args=[Name(id='a', ctx=Load())], keywords=[keyword(arg='key', "
              "value=Name(id='x', ctx=Load()))])");
    // Positional arguments are searched before keywords, so the "_" given as a keyword value stays
    // when a positional one exists.
    EXPECT_EQ(f.pipe(f.name("x"), f.call("f", {f.name("_")}, {{"key", f.name("_")}})),
              "Call(func=Name(id='f', ctx=Load()), args=[Name(id='x', ctx=Load())], keywords=[keyword(arg='key', "
              "value=Name(id='_', ctx=Load()))])");
    // A "_" under a star does not count as a placeholder. The call is treated as having none, and
    // x goes in front.
    KvAstExpr *starred = _KvAST_MakeStarred(f.name("_"), KvAst_Load, 1, 0, 1, 1, f.arena);
    EXPECT_EQ(f.pipe(f.name("x"), f.call("f", {starred}, {})),
              "Call(func=Name(id='f', ctx=Load()), args=[Name(id='x', ctx=Load()), Starred(value=Name(id='_', "
              "ctx=Load()), ctx=Load())])");
    // A null left side means that an earlier step has failed. The builder passes the null on
    // without raising an exception of its own.
    EXPECT_EQ(_KvParser_PipeCall(f.m.p, nullptr, f.name("f"), 1, 0, 1, 1, f.arena), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
}

TEST(PipeBuilders, PipesThroughTheGrammar) {
    // Pipes group from the left: "a |> f(_)" first becomes f(a), and that call then fills the "_"
    // in g, giving g(f(a), 1). The word "into" builds the same call as "|>".
    const TextCase cases[] = {
        {"x |> f(1, 2)", "Call(func=Name(id='f', ctx=Load()), args=[Name(id='x', ctx=Load()), Constant(value=1), "
                         "Constant(value=2)])"},
        {"x into f(a)", "Call(func=Name(id='f', ctx=Load()), args=[Name(id='x', ctx=Load()), Name(id='a', ctx=Load())])"},
        {"a |> f(_) |> g(_, 1)", "Call(func=Name(id='g', ctx=Load()), args=[Call(func=Name(id='f', ctx=Load()), "
                                 "args=[Name(id='a', ctx=Load())]), Constant(value=1)])"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(eval(c.src), c.want) << c.src;
}

TEST(PipeBuilders, CheckpointStatements) {
    // The statement becomes a plain call to checkpoint, with the value as its argument, "as"
    // turned into the keyword alias and "into" into ledger. A clause that is absent leaves no
    // keyword behind.
    const TextCase cases[] = {
        {"checkpoint state\n", "Module(body=[Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), "
                               "args=[Name(id='state', ctx=Load())]))])"},
        {"checkpoint state as \"s1\" into book\n",
         "Module(body=[Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[Name(id='state', ctx=Load())], "
         "keywords=[keyword(arg='alias', value=Constant(value='s1')), keyword(arg='ledger', value=Name(id='book', "
         "ctx=Load()))]))])"},
        // An "into" after the value is the ledger clause, not a pipe into the value...
        {"checkpoint state into book\n",
         "Module(body=[Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[Name(id='state', ctx=Load())], "
         "keywords=[keyword(arg='ledger', value=Name(id='book', ctx=Load()))]))])"},
        {"checkpoint a |> f if c else b into book; x\n",
         "Module(body=[Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[IfExp(test=Name(id='c', "
         "ctx=Load()), body=Pipe(left=Name(id='a', ctx=Load()), right=Name(id='f', ctx=Load())), "
         "orelse=Name(id='b', ctx=Load()))], keywords=[keyword(arg='ledger', value=Name(id='book', ctx=Load()))])), "
         "Expr(value=Name(id='x', ctx=Load()))])"},
        // ...while one inside brackets still pipes, and one that the rest of the statement does
        // not fit as a ledger clause is read as a pipe.
        {"checkpoint (state into f) into book\n",
         "Module(body=[Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[Pipe(left=Name(id='state', "
         "ctx=Load()), right=Name(id='f', ctx=Load()))], keywords=[keyword(arg='ledger', value=Name(id='book', "
         "ctx=Load()))]))])"},
        {"checkpoint state into f as \"s1\"\n",
         "Module(body=[Expr(value=Call(func=Name(id='checkpoint', ctx=Load()), args=[Pipe(left=Name(id='state', "
         "ctx=Load()), right=Name(id='f', ctx=Load()))], keywords=[keyword(arg='alias', "
         "value=Constant(value='s1'))]))])"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(parse(c.src).tree, c.want) << c.src << parse(c.src).error;
    PipeFixture f;
    // The arguments after the parser are the value, the alias and the ledger. The alias is null
    // here, so ledger is the sole keyword.
    KvAstStmt *s = _KvParser_CheckpointStatement(f.m.p, f.name("v"), nullptr, f.name("book"), 3, 4, 3, 20, f.arena);
    ASSERT_NE(s, nullptr);
    // The second argument of astDump adds positions to the dump. The nodes made for the statement
    // take the range passed in, 3:4 to 3:20, while v and book keep their own.
    EXPECT_EQ(kvtest::astDump(s, true),
              "Expr@3:4-3:20(value=Call@3:4-3:20(func=Name@3:4-3:20(id='checkpoint', ctx=Load()), "
              "args=[Name@1:0-1:1(id='v', ctx=Load())], keywords=[keyword@3:4-3:20(arg='ledger', "
              "value=Name@1:0-1:1(id='book', ctx=Load()))]))");
}

// ---- syntax-error locations and program text ----

class ProgramText : public ::testing::Test {
protected:
    // Stays empty until a file has been written completely, and TearDown then has nothing to
    // remove.
    std::string path;
    // Each call creates a new file and replaces path, and TearDown removes just the last one. A
    // test that writes again must therefore unlink the earlier file first. The member hides the
    // system call of the same name, hence ::write below.
    void write(const std::string &bytes) {
        std::string name = kvtest::tempPath("kv_parser_test_XXXXXX");
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    void TearDown() override {
        if (!path.empty()) unlink(path.c_str());
    }
    // A line that cannot be given is a null result without an exception, shown here as "<null>".
    std::string line(int n) {
        KvObject *s = KvErr_ProgramText(path.c_str(), n);
        EXPECT_FALSE(KvErr_Occurred());
        std::string out = s ? utf8(s) : "<null>";
        Kv_XDECREF(s);
        return out;
    }
};

TEST_F(ProgramText, LineEndsBomLongLinesAndEncodings) {
    // The three kinds of line end, CR LF, a lone CR and LF, each end a line, and the returned text
    // ends in a plain "\n". Lines count from one, so 0 is as invalid as 4, which lies past the
    // end.
    write("one\r\ntwo\rthree\n");
    EXPECT_EQ(line(2), "two\n");
    EXPECT_EQ(line(3), "three\n");
    EXPECT_EQ(line(4), "<null>");
    EXPECT_EQ(line(0), "<null>");
    unlink(path.c_str());
    // The literal is split because "f" is a hex digit: written in one piece, "\xBFf" would be read
    // as a single escape. The byte order mark must not show up in the line.
    write("\xEF\xBB\xBF" "first\n");
    EXPECT_EQ(line(1), "first\n");
    unlink(path.c_str());
    write(std::string(2500, 'a') + "\nnext\n");
    EXPECT_EQ(line(1), std::string(999, 'a'));
    EXPECT_EQ(line(2), "next\n");
    unlink(path.c_str());
    // The coding comment decides how the bytes are read: e9 and ff are the characters U+00E9 and
    // U+00FF in latin-1, and they come back as two UTF-8 bytes apiece.
    write("# coding: latin-1\nx = '\xe9\xff'\n");
    EXPECT_EQ(line(2), "x = '\xc3\xa9\xc3\xbf'\n");
    // Codecs of the registry too, with the line ends as the rest reads them.
    unlink(path.c_str());
    // In cp1252 the byte 80 is the euro sign U+20AC, three bytes in UTF-8. This file uses lone CR
    // line ends, so decoding and splitting into lines are tested together.
    write("# coding: cp1252\rx = '\xe9\x80'\r");
    EXPECT_EQ(line(2), "x = '\xc3\xa9\xe2\x82\xac'\n");
    unlink(path.c_str());
    // In shift_jis each pair of bytes is one character, so the four bytes become two characters
    // and six bytes of UTF-8.
    write("# -*- coding: shift_jis -*-\ns = '\x93\xfa\x96\x7b'\n");
    EXPECT_EQ(line(2), "s = '\xe6\x97\xa5\xe6\x9c\xac'\n");
}

TEST_F(ProgramText, MissingFileGivesNullWithoutError) {
    EXPECT_EQ(KvErr_ProgramText("/nonexistent/kv_parser_test", 1), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(KvErr_ProgramTextObject(nullptr, 1), nullptr);
}

TEST_F(ProgramText, LocationOnAValueError) {
    write("a = 1\nb = 2\n");
    // The location is added to whatever exception is pending. A ValueError has no such fields of
    // its own, so they have to appear as attributes on the object.
    KvErr_SetString(KvExc_ValueError, "bad value");
    // A column of -1 means that it is unknown, which is why offset and end_offset are None below
    // while both line numbers are 2.
    KvErr_SyntaxLocationEx(path.c_str(), 2, -1);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    // Strings are compared as they are and other values by their repr, so the number 2 and None
    // become "2" and "None". A failed lookup leaves an exception, which is cleared here so that it
    // cannot affect the next one.
    auto attr = [&](const char *name) {
        KvObject *v = KvObject_GetAttrString(exc, name);
        std::string s = v ? (KvUnicode_Check(v) ? utf8(v) : kvtest::repr(v)) : "<missing>";
        Kv_XDECREF(v);
        KvErr_Clear();
        return s;
    };
    EXPECT_EQ(attr("lineno"), "2");
    EXPECT_EQ(attr("offset"), "None");
    EXPECT_EQ(attr("end_lineno"), "2");
    EXPECT_EQ(attr("end_offset"), "None");
    EXPECT_EQ(attr("text"), "b = 2\n");
    EXPECT_EQ(attr("filename"), path);
    EXPECT_EQ(attr("msg"), "bad value");
    EXPECT_EQ(attr("print_file_and_line"), "None");
    Kv_DECREF(exc);
}

TEST_F(ProgramText, CStringNamesAreReadAsTheFileSystemNamesThem) {
    // The file-system encoding writes a surrogate as its three-byte form: such a name stands for
    // the surrogate itself on the exception.
    KvErr_SetString(KvExc_ValueError, "v");
    KvErr_SyntaxLocationEx("/tmp/kv_parser_test_\xED\xA0\x80", 1, -1);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    KvObject *file = KvObject_GetAttrString(exc, "filename");
    ASSERT_NE(file, nullptr);
    // ED A0 80 is the three-byte form of U+D800, so that character must be in the name. A decoder
    // that escaped the bytes one by one would give U+DCED for the first of them, which the next
    // check rules out.
    EXPECT_GE(KvUnicode_FindChar(file, 0xD800, 0, KvUnicode_GET_LENGTH(file), 1), 0);
    EXPECT_EQ(KvUnicode_FindChar(file, 0xDCED, 0, KvUnicode_GET_LENGTH(file), 1), -1);
    Kv_DECREF(file);
    Kv_DECREF(exc);
    // A name that does not decode: the location is added without it and no line is read.
    KvErr_SetString(KvExc_ValueError, "v");
    // FF cannot occur in UTF-8. The failed decoding must not replace the pending exception: it is
    // still the ValueError, with its line number of 4 but without a filename.
    KvErr_SyntaxLocationEx("/tmp/kv_parser_test_\xFF", 4, -1);
    exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_TRUE(KvErr_GivenExceptionMatches(exc, KvExc_ValueError));
    KvObject *lineno = KvObject_GetAttrString(exc, "lineno");
    ASSERT_NE(lineno, nullptr);
    EXPECT_EQ(KvLong_AsLong(lineno), 4);
    Kv_DECREF(lineno);
    EXPECT_EQ(KvObject_HasAttrString(exc, "filename"), 0);
    Kv_DECREF(exc);
    EXPECT_EQ(KvErr_ProgramText("/tmp/kv_parser_test_\xFF", 1), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
}

TEST_F(ProgramText, SyntaxErrorAtALocationReadsTheLine) {
    write("first\nsecond line\n");
    KvObject *file = KvUnicode_FromString(path.c_str());
    KvObject *msg = KvUnicode_FromString("boom");
    _KvErr_SetSyntaxErrorAt(msg, file, 2, 3, 2, 5);
    EXPECT_EQ(takeError(), "SyntaxError: boom @2:3-2:5 |second line\n|");
    Kv_DECREF(msg);
    Kv_DECREF(file);
}

}  // namespace

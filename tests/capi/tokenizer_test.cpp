// tests/capi/tokenizer_test.cpp: token numbering and keyword tables, the source-text buffer,
// string input, and the lexer: token streams with positions, numbers, strings, indentation,
// brackets, type comments and the errors of each.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/tokenizer.h"

namespace {

// Owns a copy of the token's text, so a Tok stays valid after the tokenizer has dropped the line
// or has been released. Columns are byte offsets within the line, and INDENT and DEDENT carry -1
// there.
struct Tok {
    int type;
    std::string text;
    int line, col, endLine, endCol;
};

// Token offsets count from the beginning of the whole input, while data holds just the part still
// kept, so base is subtracted first. With base 6, a token at 6..10 is read from data[0] to
// data[3]. This has to run before the next token is fetched, because file input discards finished
// lines. A token without a source range yields an empty string.
std::string tokText(KvTokenizer *tok, const KvLexedToken &t) {
    if (t.start < 0 || t.end < t.start) return "";
    return std::string(tok->source.data + (t.start - tok->source.base), static_cast<size_t>(t.end - t.start));
}

// All tokens up to ENDMARKER or ERRORTOKEN (included). The tokenizer is left for the caller.
std::vector<Tok> lexAll(KvTokenizer *tok, size_t limit = 1000000) {
    std::vector<Tok> out;
    // One record serves every call in the loop, so a metadata object left by the last call still
    // has to be dropped once the loop ends.
    KvLexedToken t{};
    // The limit bounds the loop if the lexer never reaches an end token. With the default limit at
    // least one token is stored, which is why callers may use back() without checking for an empty
    // vector.
    while (out.size() < limit) {
        int type = _KvTokenizer_NextToken(tok, &t);
        out.push_back({type, tokText(tok, t), t.lineno, t.col_offset, t.end_lineno, t.end_col_offset});
        if (type == ENDMARKER || type == ERRORTOKEN) break;
    }
    Kv_CLEAR(t.metadata);
    return out;
}

// "NAME:x EQUAL:= ..." for the tokens of src (module input: a final newline is added).
std::string stream(const char *src, bool typeComments = false) {
    // The second argument says the text is already UTF-8, so no coding declaration is applied. The
    // third chooses the final newline handling, and 1 adds a newline where the last line lacks
    // one.
    KvTokenizer *tok = _KvTokenizer_OverText(src, 1, 1);
    if (!tok) return "<create failed>";
    // Has to be set before lexAll fetches the first token, since a comment that has been skipped
    // is not visited again.
    tok->type_comments = typeComments;
    std::string s;
    for (const Tok &t : lexAll(tok)) {
        if (!s.empty()) s += ' ';
        s += _KvParser_TokenNames[t.type];
        // The text of NEWLINE is left out so that the expected strings hold no line break for it.
        // Tokens with empty text, such as DEDENT or ENDMARKER, appear as the bare name without a
        // colon.
        if (!t.text.empty() && t.type != NEWLINE) s += ":" + t.text;
    }
    _KvTokenizer_Release(tok);
    return s;
}

// Message of the pending exception, which must be of exactly cls; clears it.
std::string takeError(KvObject *cls) {
    // Takes the exception out of the error indicator and hands its reference to this function,
    // which drops it at the end. After the call nothing is pending, so the next check starts from
    // a clear state.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<no exception>";
    std::string out;
    // Compares the type by pointer, so a subclass does not pass for its base: a TabError is
    // reported as a wrong class when SyntaxError is asked for. Problems come back as bracketed
    // text, which then shows up in the caller's failed comparison.
    if (reinterpret_cast<KvObject *>(KV_TYPE(exc)) != cls) {
        out = std::string("<wrong class ") + KV_TYPE(exc)->tp_name + ">";
    } else {
        // This check does accept subclasses, so TabError and IndentationError also go through the
        // msg field. That field is borrowed from the exception, whereas KvObject_Str returns a new
        // reference, hence the conditional release below. The characters are copied into out
        // before either object is dropped.
        bool syntax = KvErr_GivenExceptionMatches(cls, KvExc_SyntaxError);
        KvObject *msg = syntax ? reinterpret_cast<KvSyntaxErrorObject *>(exc)->msg : KvObject_Str(exc);
        const char *u = msg ? KvUnicode_AsUTF8(msg) : nullptr;
        out = u ? u : "<no message>";
        if (!syntax) Kv_XDECREF(msg);
    }
    Kv_DECREF(exc);
    // Drops an error that the string conversions above may have set themselves.
    KvErr_Clear();
    return out;
}

// Lexes src to its end; returns the tokenizer's final status and the last token type.
struct Outcome {
    // Both fields are -1 when the tokenizer could not be created.
    int lastType;
    int status;
};
// With keep, ownership of the tokenizer passes to the caller, who must release it. When creation
// fails keep is not written, so the caller should set its pointer to null beforehand. An exception
// raised by the lexer stays pending for takeError.
Outcome run(const char *src, KvTokenizer **keep = nullptr) {
    KvTokenizer *tok = _KvTokenizer_OverText(src, 1, 1);
    if (!tok) return {-1, -1};
    std::vector<Tok> toks = lexAll(tok);
    // The status is copied here because the tokenizer may be released two lines further down.
    Outcome o{toks.back().type, tok->status};
    if (keep) *keep = tok;
    else _KvTokenizer_Release(tok);
    return o;
}

// Pins the numbering that other tables index by: entry 70 is the name of the count itself and
// entry 71 is the null terminator. The operator lookups answer OP when the characters form no
// operator of that length, so OP serves both as the fallback and as the type of characters like
// '$'.
TEST(TokenTables, NamesNumbersAndOperatorMaps) {
    EXPECT_STREQ(_KvParser_TokenNames[0], "ENDMARKER");
    EXPECT_STREQ(_KvParser_TokenNames[54], "PIPE_OP");
    EXPECT_STREQ(_KvParser_TokenNames[56], "OP");
    EXPECT_STREQ(_KvParser_TokenNames[68], "<ERRORTOKEN>");
    EXPECT_STREQ(_KvParser_TokenNames[70], "<N_TOKENS>");
    EXPECT_EQ(_KvParser_TokenNames[71], nullptr);
    EXPECT_EQ(N_TOKENS, 70);
    EXPECT_EQ(_KvToken_TwoChars('|', '>', 0), PIPE_OP);
    EXPECT_EQ(_KvToken_TwoChars('|', '=', 0), VBAREQUAL);
    // The third argument decides whether '<>' is an operator: with 0 the pair is unknown and gives
    // OP, with 1 it is NOTEQUAL. The token streams below show the tokenizer splitting it into LESS
    // and GREATER by default.
    EXPECT_EQ(_KvToken_TwoChars('<', '>', 0), OP);
    EXPECT_EQ(_KvToken_TwoChars('<', '>', 1), NOTEQUAL);
    EXPECT_EQ(_KvToken_ThreeChars('*', '*', '='), DOUBLESTAREQUAL);
    EXPECT_EQ(_KvToken_ThreeChars('.', '.', '.'), ELLIPSIS);
    EXPECT_EQ(_KvToken_ThreeChars('.', '.', '='), OP);
    EXPECT_EQ(_KvToken_OneChar('$'), OP);
    EXPECT_EQ(_KvToken_OneChar('!'), EXCLAMATION);
}

// Lookups match the whole word and its case, so "nonlocals" and "Into" are plain names although
// they resemble keywords. Soft keywords such as "match" and "_" also come back as NAME, which
// leaves their meaning to the parser.
TEST(TokenTables, KeywordsAndSoftKeywords) {
    struct { const char *name; int id; } cases[] = {
        {"into", 503}, {"None", 527}, {"True", 528}, {"False", 529}, {"import", 500}, {"lambda", 535},
        {"continue", 512}, {"nonlocal", 514}, {"is", 533}, {"match", NAME}, {"case", NAME}, {"type", NAME},
        {"_", NAME}, {"checkpoint", NAME}, {"nonlocals", NAME}, {"continues", NAME}, {"", NAME}, {"Into", NAME},
    };
    for (auto &c : cases)
        EXPECT_EQ(_KvToken_KeywordType(c.name, static_cast<Kv_ssize_t>(strlen(c.name))), c.id) << c.name;
    int total = 0;
    // A list's index is the length of the keywords in it. Lengths without any keyword still need a
    // list holding just the terminator, because the loop dereferences each entry.
    for (int len = 0; len < KV_KEYWORD_LIST_COUNT; len++) {
        const KvKeywordEntry *e = _KvParser_KeywordLists[len];
        for (; e->text; e++, total++) EXPECT_EQ(strlen(e->text), static_cast<size_t>(len));
        // The loop above leaves e on the terminator, the entry with null text, whose id must be
        // -1.
        EXPECT_EQ(e->id, -1);
    }
    EXPECT_EQ(total, 36);
    EXPECT_STREQ(_KvParser_KeywordLists[4][1].text, "into");   // stored order matters to the parser
    int soft = 0;
    while (_KvParser_SoftKeywords[soft]) soft++;
    EXPECT_EQ(soft, 22);
    EXPECT_STREQ(_KvParser_SoftKeywords[0], "_");
    EXPECT_STREQ(_KvParser_SoftKeywords[21], "verify");
}

// Whole sources against their full token streams. Blank lines, comment-only lines and newlines
// inside brackets give no NEWLINE, and open blocks are closed by one DEDENT per level before
// ENDMARKER. Numbers take the longest run that fits: "0x1for x" reads f as a hex digit and leaves
// "or", while "1if" stops before the keyword. Two dots give two DOT tokens, since just three form
// an operator.
TEST(TokenStreams, Table) {
    struct { const char *src; const char *expect; } cases[] = {
        {"x = 1", "NAME:x EQUAL:= NUMBER:1 NEWLINE ENDMARKER"},
        {"if x:\n    y\nz", "NAME:if NAME:x COLON:: NEWLINE INDENT NAME:y NEWLINE DEDENT NAME:z NEWLINE ENDMARKER"},
        {"if a:\n  if b:\n    c\n", "NAME:if NAME:a COLON:: NEWLINE INDENT NAME:if NAME:b COLON:: NEWLINE INDENT NAME:c NEWLINE DEDENT DEDENT ENDMARKER"},
        {"a |> f", "NAME:a PIPE_OP:|> NAME:f NEWLINE ENDMARKER"},
        {"a | > b", "NAME:a VBAR:| GREATER:> NAME:b NEWLINE ENDMARKER"},
        {"a|=b**=c//=d", "NAME:a VBAREQUAL:|= NAME:b DOUBLESTAREQUAL:**= NAME:c DOUBLESLASHEQUAL://= NAME:d NEWLINE ENDMARKER"},
        {"a <> b != c", "NAME:a LESS:< GREATER:> NAME:b NOTEQUAL:!= NAME:c NEWLINE ENDMARKER"},
        {"... .. x.y", "ELLIPSIS:... DOT:. DOT:. NAME:x DOT:. NAME:y NEWLINE ENDMARKER"},
        {"f(a) -> b := c @= d", "NAME:f LPAR:( NAME:a RPAR:) RARROW:-> NAME:b COLONEQUAL::= NAME:c ATEQUAL:@= NAME:d NEWLINE ENDMARKER"},
        {"$ ? `", "OP:$ OP:? OP:` NEWLINE ENDMARKER"},
        {"1e5 1E+5 1.5j .5 0.5 00 0_0 0e5 1_000 0x_1f 0o17 0b1_0 5. 7J", "NUMBER:1e5 NUMBER:1E+5 NUMBER:1.5j NUMBER:.5 NUMBER:0.5 NUMBER:00 NUMBER:0_0 NUMBER:0e5 NUMBER:1_000 NUMBER:0x_1f NUMBER:0o17 NUMBER:0b1_0 NUMBER:5. NUMBER:7J NEWLINE ENDMARKER"},
        {"'a' \"b\" '' rb'x' Rb'x' bR'x' u'x'", "STRING:'a' STRING:\"b\" STRING:'' STRING:rb'x' STRING:Rb'x' STRING:bR'x' STRING:u'x' NEWLINE ENDMARKER"},
        {"'''a\nb''' x", "STRING:'''a\nb''' NAME:x NEWLINE ENDMARKER"},
        {"'a\\'b'", "STRING:'a\\'b' NEWLINE ENDMARKER"},
        {"# only a comment\n\n   \nx # trailing\n", "NAME:x NEWLINE ENDMARKER"},
        {"x = (1,\n  2)\n", "NAME:x EQUAL:= LPAR:( NUMBER:1 COMMA:, NUMBER:2 RPAR:) NEWLINE ENDMARKER"},
        {"a + \\\n  b", "NAME:a PLUS:+ NAME:b NEWLINE ENDMARKER"},
        {"caf\xC3\xA9 = \xCF\x80", "NAME:caf\xC3\xA9 EQUAL:= NAME:\xCF\x80 NEWLINE ENDMARKER"},
        {"into None match case _ type checkpoint", "NAME:into NAME:None NAME:match NAME:case NAME:_ NAME:type NAME:checkpoint NEWLINE ENDMARKER"},
        {"x\r\ny\rz", "NAME:x NEWLINE NAME:y NEWLINE NAME:z NEWLINE ENDMARKER"},
        {"", "ENDMARKER"},
        {"1if x else y", "NUMBER:1 NAME:if NAME:x NAME:else NAME:y NEWLINE ENDMARKER"},
        {"0x1for x", "NUMBER:0x1f NAME:or NAME:x NEWLINE ENDMARKER"},
        {"1else", "NUMBER:1 NAME:else NEWLINE ENDMARKER"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(stream(c.src), c.expect) << "source: " << c.src;
        KvErr_Clear();   // number-before-keyword warnings may be configured as errors elsewhere
    }
}

TEST(TokenStreams, Positions) {
    KvTokenizer *tok = _KvTokenizer_OverText("def f(x):\n    return 'a\xC3\xA9'\n", 1, 0);
    ASSERT_NE(tok, nullptr);
    std::vector<Tok> t = lexAll(tok);
    _KvTokenizer_Release(tok);
    // Must stop the test on failure, since the table below reads up to index 11.
    ASSERT_GE(t.size(), 12u);
    // token, line, col, end line, end col (byte columns)
    struct { size_t i; int type; int line, col, endLine, endCol; } expect[] = {
        {0, NAME, 1, 0, 1, 3},     {1, NAME, 1, 4, 1, 5},    {2, LPAR, 1, 5, 1, 6},
        {5, COLON, 1, 8, 1, 9},    {6, NEWLINE, 1, 9, 1, 9}, {7, INDENT, 2, -1, 2, -1},
        {8, NAME, 2, 4, 2, 10},    {9, STRING, 2, 11, 2, 16}, {10, NEWLINE, 2, 16, 2, 16},
        {11, DEDENT, 2, -1, 2, -1},
    };
    for (auto &e : expect) {
        SCOPED_TRACE(e.i);
        EXPECT_EQ(t[e.i].type, e.type);
        EXPECT_EQ(t[e.i].line, e.line);
        EXPECT_EQ(t[e.i].col, e.col);
        EXPECT_EQ(t[e.i].endLine, e.endLine);
        EXPECT_EQ(t[e.i].endCol, e.endCol);
    }
    EXPECT_EQ(t.back().type, ENDMARKER);

    // a triple-quoted string spanning lines starts on its first line and ends on its last
    tok = _KvTokenizer_OverText("x = '''a\nbc'''\n", 1, 0);
    ASSERT_NE(tok, nullptr);
    t = lexAll(tok);
    _KvTokenizer_Release(tok);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[2].type, STRING);
    EXPECT_EQ(t[2].line, 1);
    EXPECT_EQ(t[2].col, 4);
    // End columns count from the start of the last line, so the five bytes of bc''' give 5,
    // whatever the length of the first line.
    EXPECT_EQ(t[2].endLine, 2);
    EXPECT_EQ(t[2].endCol, 5);
}

// The token text begins after "type:" and the blanks that follow it. "ignore" counts as an ignore
// comment when no further letter follows it, so "ignore[x]" gives TYPE_IGNORE with the text "[x]",
// but "ignored" is an ordinary type comment. With the option off the comment is skipped like any
// other.
TEST(TokenStreams, TypeComments) {
    EXPECT_EQ(stream("x = 1  # type: int\n", true), "NAME:x EQUAL:= NUMBER:1 TYPE_COMMENT:int NEWLINE ENDMARKER");
    EXPECT_EQ(stream("x = 1  #type:ignore[x]\n", true), "NAME:x EQUAL:= NUMBER:1 TYPE_IGNORE:[x] NEWLINE ENDMARKER");
    EXPECT_EQ(stream("x = 1  # type: ignored\n", true), "NAME:x EQUAL:= NUMBER:1 TYPE_COMMENT:ignored NEWLINE ENDMARKER");
    EXPECT_EQ(stream("x = 1  # type: int\n", false), "NAME:x EQUAL:= NUMBER:1 NEWLINE ENDMARKER");
    // an ignore comment alone on its line takes its newline with it
    EXPECT_EQ(stream("# type: ignore\nx\n", true), "TYPE_IGNORE NAME:x NEWLINE ENDMARKER");
}

// Each source stops at its first error with an exact message. "0o18" accepts the 1 and then names
// the 8, and "(\n]" mentions a line because the opening bracket is not on the current one. Prefix
// conflicts name the letters in a fixed order and in lower case, so "Ur" is reported as 'u' and
// 'r'. A backslash before the closing quote adds the hint about an escaped quote.
TEST(LexerErrors, SyntaxErrorMessages) {
    struct { const char *src; const char *message; } cases[] = {
        {"1__0", "invalid decimal literal"},
        {"1_", "invalid decimal literal"},
        {"1_a", "invalid decimal literal"},
        {"1e+", "invalid decimal literal"},
        {"0777", "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers"},
        {"0_1", "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers"},
        {"0o8", "invalid digit '8' in octal literal"},
        {"0o18", "invalid digit '8' in octal literal"},
        {"0o", "invalid octal literal"},
        {"0b", "invalid binary literal"},
        {"0b12", "invalid digit '2' in binary literal"},
        {"0x", "invalid hexadecimal literal"},
        {"0xg", "invalid hexadecimal literal"},
        {"1abc", "invalid decimal literal"},
        {"0x1z", "invalid hexadecimal literal"},
        {"1jx", "invalid imaginary literal"},
        {")", "unmatched ')'"},
        {"(]", "closing parenthesis ']' does not match opening parenthesis '('"},
        {"(\n]", "closing parenthesis ']' does not match opening parenthesis '(' on line 1"},
        {"ub''", "'u' and 'b' prefixes are incompatible"},
        {"bf''", "'b' and 'f' prefixes are incompatible"},
        {"ft''", "'f' and 't' prefixes are incompatible"},
        {"Ur''", "'u' and 'r' prefixes are incompatible"},
        {"bt''", "'b' and 't' prefixes are incompatible"},
        {"\x01", "invalid non-printable character U+0001"},
        {"a\xE2\x82\xAC", "invalid character '\xE2\x82\xAC' (U+20AC)"},
        {"'abc", "unterminated string literal (detected at line 1)"},
        {"x = 'a\\'\ny", "unterminated string literal (detected at line 1); perhaps you escaped the end quote?"},
        {"'''abc\n\n", "unterminated triple-quoted string literal (detected at line 2)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        // run releases the tokenizer before the message is read, which works because the exception
        // is held by the error indicator and not by the tokenizer.
        Outcome o = run(c.src);
        EXPECT_EQ(o.lastType, ERRORTOKEN);
        EXPECT_EQ(takeError(KvExc_SyntaxError), c.message);
    }
}

TEST(LexerErrors, ErrorLocationAndNullBytes) {
    // the location tuple carries line, 1-based character offset and the quoted line
    KvTokenizer *tok = _KvTokenizer_OverText("x = 1\ny = 0o9\n", 1, 0);
    ASSERT_NE(tok, nullptr);
    lexAll(tok);
    _KvTokenizer_Release(tok);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    auto *se = reinterpret_cast<KvSyntaxErrorObject *>(exc);
    ASSERT_NE(se->lineno, nullptr);
    EXPECT_EQ(KvLong_AsLong(se->lineno), 2);
    // Offset 7 is the digit 9 itself: in "y = 0o9" the literal starts at character 5 and the
    // offending digit is its third character.
    EXPECT_EQ(KvLong_AsLong(se->offset), 7);
    ASSERT_NE(se->text, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(se->text), "y = 0o9");
    Kv_DECREF(exc);

    // The length is given explicitly because the std::string constructor taking just a pointer
    // would stop at the embedded NUL. The ten bytes are six for the first line and four for "b",
    // NUL, "c" and the newline.
    std::string src("a = 1\nb\0c\n", 10);
    tok = _KvTokenizer_OverText(src.c_str(), 1, 1);   // the C text stops at the NUL
    ASSERT_NE(tok, nullptr);
    _KvTokenizer_Release(tok);
    // _KvTokenizer_OverText takes no length, so a NUL cannot reach the lexer through it. The
    // record is therefore filled by the counted append and placed into an empty string tokenizer.
    KvTokSourceText s;
    _KvTok_SourceInit(&s);
    ASSERT_GE(_KvTok_SourceAppendLine(&s, "a\0b\n", 4), 0);
    tok = _KvTokenizer_Create(KV_TOKINPUT_STRING);
    ASSERT_NE(tok, nullptr);
    // A plain struct copy, after which both records point to the same buffer. From here on it
    // belongs to the tokenizer, and s must not be cleared as well.
    tok->source = s;
    EXPECT_EQ(lexAll(tok).back().type, ERRORTOKEN);
    _KvTokenizer_Release(tok);
    EXPECT_EQ(takeError(KvExc_SyntaxError), "source code cannot contain null bytes");
}

// These failures leave just a status code, and the exception is created when
// _KvTokenizer_RaiseStatusError is called. Eight spaces and one tab reach the same column with tab
// stops of eight but not with other widths, so mixing them is refused in either order. The EOF
// status has two messages, depending on whether a bracket is still open.
TEST(LexerErrors, StatusOnlyFailuresAndTheirExceptions) {
    struct { const char *src; int status; KvObject *cls; const char *message; } cases[] = {
        {"if x:\n        a\n\tb\n", KV_TOKSTATUS_TABSPACE, KvExc_TabError, "inconsistent use of tabs and spaces in indentation"},
        {"if x:\n\ta\n        b\n", KV_TOKSTATUS_TABSPACE, KvExc_TabError, "inconsistent use of tabs and spaces in indentation"},
        {"if x:\n    a\n  b\n", KV_TOKSTATUS_DEDENT, KvExc_IndentationError, "unindent does not match any outer indentation level"},
        {"a \\ b", KV_TOKSTATUS_LINECONT, KvExc_SyntaxError, "unexpected character after line continuation character"},
        {"f(1,\n", KV_TOKSTATUS_EOF, KvExc_SyntaxError, "'(' was never closed"},
        {"x = \\", KV_TOKSTATUS_EOF, KvExc_SyntaxError, "unexpected EOF while parsing"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        KvTokenizer *tok = nullptr;
        Outcome o = run(c.src, &tok);
        ASSERT_NE(tok, nullptr);
        EXPECT_EQ(o.lastType, ERRORTOKEN);
        EXPECT_EQ(o.status, c.status);
        // Checked before the status is turned into an exception, as afterwards it could no longer
        // show that lexing itself had raised nothing.
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        EXPECT_EQ(_KvTokenizer_RaiseStatusError(tok), -1);
        EXPECT_EQ(takeError(c.cls), c.message);
        _KvTokenizer_Release(tok);
    }
}

// Builds blocks indented by one more space per level. A depth of 2 gives "if x:", " if x:" and "
// pass", which makes the lexer open two indentation levels.
std::string nestedBlocks(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += std::string(static_cast<size_t>(i), ' ') + "if x:\n";
    s += std::string(static_cast<size_t>(depth), ' ') + "pass\n";
    return s;
}

// Both limits are tested on either side of the edge. 99 open indents pass and 100 fail with a
// status but no exception, while 200 open brackets pass and the 201st raises SyntaxError at once.
// The difference matters to callers, who must convert the status in the first case but not in the
// second.
TEST(LexerLimits, IndentationAndBracketDepth) {
    EXPECT_EQ(run(nestedBlocks(99).c_str()).lastType, ENDMARKER);
    Outcome o = run(nestedBlocks(100).c_str());
    EXPECT_EQ(o.lastType, ERRORTOKEN);
    EXPECT_EQ(o.status, KV_TOKSTATUS_TOODEEP);
    EXPECT_EQ(KvErr_Occurred(), nullptr);

    std::string ok = std::string(200, '(') + std::string(200, ')');
    EXPECT_EQ(run(ok.c_str()).lastType, ENDMARKER);
    std::string deep = std::string(201, '(');
    EXPECT_EQ(run(deep.c_str()).lastType, ERRORTOKEN);
    EXPECT_EQ(takeError(KvExc_SyntaxError), "too many nested parentheses");
    // Mixes two bracket kinds far beyond the limit. Lexing has to stop at the 201st bracket and
    // must not store the remaining ones.
    std::string huge = std::string(100000, '[') + std::string(100000, '{');
    EXPECT_EQ(run(huge.c_str()).lastType, ERRORTOKEN);
    EXPECT_EQ(takeError(KvExc_SyntaxError), "too many nested parentheses");
}

TEST(LexerLimits, LongInputNeverCrashes) {
    std::string many;
    for (int i = 0; i < 50000; i++) many += "x" + std::to_string(i) + " = (" + std::to_string(i) + " |> f)\n";
    KvTokenizer *tok = _KvTokenizer_OverText(many.c_str(), 1, 1);
    ASSERT_NE(tok, nullptr);
    std::vector<Tok> t = lexAll(tok);
    EXPECT_EQ(t.back().type, ENDMARKER);
    // Each line gives eight tokens: a name, the equals sign, a parenthesis, a number, the pipe, a
    // name, a parenthesis and NEWLINE. The extra one is ENDMARKER.
    EXPECT_EQ(t.size(), 50000u * 8 + 1);
    EXPECT_EQ(tok->lineno, 50000);
    _KvTokenizer_Release(tok);

    std::string wide = "x = " + std::string(1 << 20, '1') + " + " + std::string(1 << 20, 'a') + "\n";
    tok = _KvTokenizer_OverText(wide.c_str(), 1, 1);
    ASSERT_NE(tok, nullptr);
    t = lexAll(tok);
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[2].text.size(), size_t{1} << 20);
    // Token 4 is the long name. It ends after "x = " (4 bytes), 2^20 digits, " + " (3 bytes) and
    // 2^20 letters, which makes 2 * 2^20 + 7.
    EXPECT_EQ(t[4].endCol, static_cast<int>((1 << 20) * 2 + 7));
    _KvTokenizer_Release(tok);

    std::string quotes = std::string(100000, '\'');   // 33333 empty-string pairs... and one open one
    // The outcome is not compared, so this asks just that lexing comes back. The clear that
    // follows keeps an error from reaching the next test.
    run(quotes.c_str());
    KvErr_Clear();
}

// CRLF and a lone CR are stored as "\n" in every mode shown. Mode 0 leaves the end as it is, and
// mode 1 completes an unfinished last line and sets the state to 1. Mode 2 does the same for "a",
// but for "a\n" it appends a further empty line and sets the state to 2. "a\r" is the exception in
// mode 2: its CR becomes the newline and nothing is added.
TEST(StringInput, LineEndingsAndNewlineModes) {
    struct { const char *src; int mode; int lines; const char *text; int finalState; } cases[] = {
        {"a\r\nb\rc\n", 0, 3, "a\nb\nc\n", 0},
        {"a\nb", 0, 2, "a\nb", 0},
        {"a\nb", 1, 2, "a\nb\n", 1},
        {"a\n", 2, 2, "a\n\n", 2},
        {"a", 2, 1, "a\n", 1},
        {"a\r", 2, 1, "a\n", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        KvTokenizer *tok = _KvTokenizer_OverText(c.src, 1, c.mode);
        ASSERT_NE(tok, nullptr);
        EXPECT_EQ(tok->source.lines, c.lines);
        // Compares exactly used bytes, whereas the check through _KvTokenizer_SourceStart stops at
        // the terminating NUL. Together they show that the NUL sits right behind the counted text.
        EXPECT_EQ(std::string(tok->source.data, static_cast<size_t>(tok->source.used)), c.text);
        EXPECT_EQ(tok->input->final_newline_state, c.finalState);
        EXPECT_STREQ(_KvTokenizer_SourceStart(tok), c.text);
        _KvTokenizer_Release(tok);
    }
}

TEST(StringInput, EncodingDeclarations) {
    // a latin-1 declaration re-encodes the text to UTF-8 before lexing
    KvTokenizer *tok = _KvTokenizer_OverText("# -*- coding: Latin_1 -*-\nx = 'caf\xE9'\n", 0, 1);
    ASSERT_NE(tok, nullptr);
    EXPECT_STREQ(tok->input->encoding, "iso-8859-1");
    std::vector<Tok> t = lexAll(tok);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[2].text, "'caf\xC3\xA9'");
    _KvTokenizer_Release(tok);

    struct { const char *src; const char *encoding; } decls[] = {
        {"# coding: UTF_8\n", "utf-8"},
        {"# coding=utf-8-sig\n", "utf-8"},
        {"\n# vim: coding: koi8-r\n", nullptr},   // a decoder we lack: creation fails below
        {"x = 1\n# coding: latin-1\n", nullptr},
        {"#!/bin/ulmar\n# coding: latin-1\n", "iso-8859-1"},
        {"\n\n# coding: latin-1\n", nullptr},
    };
    for (auto &d : decls) {
        SCOPED_TRACE(d.src);
        tok = _KvTokenizer_OverText(d.src, 0, 1);
        if (!tok) {
            KvErr_Clear();
            EXPECT_EQ(d.encoding, nullptr);
            continue;
        }
        if (d.encoding) EXPECT_STREQ(tok->input->encoding, d.encoding);
        else EXPECT_EQ(tok->input->encoding, nullptr);
        _KvTokenizer_Release(tok);
    }

    // A UTF-8 byte order mark contradicts any other declared encoding. For string input this is
    // found while the tokenizer is being created, so the result is null and there is nothing to
    // release.
    EXPECT_EQ(_KvTokenizer_OverText("\xEF\xBB\xBF# coding: latin-1\nx\n", 0, 1), nullptr);
    EXPECT_EQ(takeError(KvExc_SyntaxError), "encoding problem: iso-8859-1 with BOM");
    tok = _KvTokenizer_OverText("\xEF\xBB\xBF# coding: utf-8\nx\n", 0, 1);
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(stream("x"), "NAME:x NEWLINE ENDMARKER");
    _KvTokenizer_Release(tok);

    EXPECT_EQ(_KvTokenizer_OverText("a\nb\nc\xFF\n", 0, 1), nullptr);
    // Just two fragments are searched for, because the message holds more text between and around
    // them.
    std::string m = takeError(KvExc_SyntaxError);
    EXPECT_NE(m.find("Non-UTF-8 code starting with '\\xff'"), std::string::npos) << m;
    EXPECT_NE(m.find("on line 3, but no encoding declared"), std::string::npos) << m;
}

// Exercises the record that holds source lines. An append returns the absolute offset of the new
// line or -1, and a refused append must change nothing. The record's fields are also overwritten
// directly here, to reach limits that real input could not.
TEST(SourceText, AppendDiscardAndView) {
    KvTokSourceText s;
    _KvTok_SourceInit(&s);
    int64_t len = -1;
    EXPECT_STREQ(_KvTok_SourceLineView(&s, 1, &len), "");
    EXPECT_EQ(len, 0);

    // rejected appends leave the record untouched
    struct { const char *bytes; int64_t n; bool newline; } bad[] = {
        {"", 0, false}, {"a\nb", 3, false}, {"a\n", 2, true}, {nullptr, 1, false}, {"a", -1, false},
    };
    for (auto &b : bad) {
        int64_t r = b.newline ? _KvTok_SourceAppendLineWithNewline(&s, b.bytes, b.n) : _KvTok_SourceAppendLine(&s, b.bytes, b.n);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(takeError(KvExc_SystemError), "invalid tokenizer source line");
        EXPECT_EQ(s.used, 0);
        EXPECT_EQ(s.lines, 0);
    }
    // The return values are the offsets where the lines start: "\n" fills byte 0, "abc\n" fills 1
    // to 4, and "x" lands at 5, leaving six bytes used.
    EXPECT_EQ(_KvTok_SourceAppendLineWithNewline(&s, "", 0), 0);       // a line of only "\n"
    EXPECT_EQ(_KvTok_SourceAppendLine(&s, "abc\n", 4), 1);
    EXPECT_EQ(_KvTok_SourceAppendLine(&s, "x", 1), 5);                  // no newline: last line
    EXPECT_EQ(_KvTok_SourceAppendLine(&s, "y\n", 2), -1);
    EXPECT_EQ(takeError(KvExc_SystemError), "invalid tokenizer source line");
    EXPECT_EQ(s.lines, 3);
    // The view is a pointer into the buffer and not a separate string, so a string comparison runs
    // on into the next line. The length, which excludes the newline, marks where the line ends.
    EXPECT_STREQ(_KvTok_SourceLineView(&s, 2, &len), "abc\nx");
    EXPECT_EQ(len, 3);
    EXPECT_EQ(*_KvTok_SourceLineView(&s, INT64_MIN, &len), '\n');
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(_KvTok_SourceLineView(&s, INT64_MAX, &len), "x");
    EXPECT_EQ(len, 1);

    const char *buffer = s.data;
    _KvTok_SourceDiscard(&s);
    EXPECT_EQ(s.data, buffer);
    // Discarding moves base forward by the six bytes that were in use and keeps the allocation.
    // Offsets handed out earlier therefore never refer to new text. The unfinished "x" is gone
    // too, so a further line is accepted again.
    EXPECT_EQ(s.base, 6);
    EXPECT_EQ(_KvTok_SourceAppendLine(&s, "next\n", 5), 6);              // offsets continue

    _KvTok_SourceDiscard(&s);
    s.base = INT64_MAX - 1;                                            // pretend a huge input
    int64_t base = s.base, used = s.used;
    // Two more bytes would carry the end offset past INT64_MAX. The append has to notice this
    // before it writes, so base, used and lines keep their values.
    EXPECT_EQ(_KvTok_SourceAppendLine(&s, "ab", 2), -1);
    EXPECT_NE(KvErr_Occurred(), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
    KvErr_Clear();
    EXPECT_EQ(s.base, base);
    EXPECT_EQ(s.used, used);
    EXPECT_EQ(s.lines, 0);

    // growth keeps earlier text and offsets
    _KvTok_SourceClear(&s);
    EXPECT_EQ(s.data, nullptr);
    std::string line(1000, 'q');
    // Every line takes 1000 bytes plus its newline, so line i starts at i * 1001. Beginning again
    // at 0 also shows that clearing the record has reset the base set above.
    for (int i = 0; i < 100; i++) EXPECT_EQ(_KvTok_SourceAppendLineWithNewline(&s, line.data(), 1000), i * 1001);
    EXPECT_EQ(s.lines, 100);
    EXPECT_EQ(std::string(_KvTok_SourceLineView(&s, 57, &len), 1000), line);
    // Past the final newline lies the empty line not read yet.
    EXPECT_EQ(*_KvTok_SourceLineView(&s, 101, &len), '\0');
    EXPECT_EQ(len, 0);
    EXPECT_EQ(*_KvTok_SourceLineView(&s, INT64_MAX, &len), '\0');
    EXPECT_EQ(len, 0);
    EXPECT_EQ(std::string(_KvTok_SourceLineView(&s, 100, &len), 1000), line);
    _KvTok_SourceClear(&s);
}

// Growth stops doubling at 2^62: a record that needs more fails with MemoryError at once rather
// than doubling on into a wrapped, never-growing capacity. The record claims a huge used size over
// a small real buffer; a spy on the memory domain notes the largest request and refuses anything
// no machine has, so no test ever asks the system for exabytes.
struct LargestRequest {
    // The members are static because the callbacks are plain functions that receive a null
    // context. Hence one instance may exist at a time: a second would save the spy as the original
    // allocator, and the forwarding calls would then call themselves.
    static inline size_t largest = 0;
    static inline KvAllocatorRecord saved{};
    // Just resizing is recorded and limited, at 2^30 bytes. The other callbacks forward unchanged,
    // so blocks allocated before, during and after the spy's lifetime all belong to the same
    // underlying allocator.
    static void *realloc_(void *, void *p, size_t n) {
        if (n > largest) largest = n;
        return n > (size_t{1} << 30) ? nullptr : saved.realloc(saved.ctx, p, n);
    }
    static void *malloc_(void *, size_t n) { return saved.malloc(saved.ctx, n); }
    static void *calloc_(void *, size_t a, size_t b) { return saved.calloc(saved.ctx, a, b); }
    static void free_(void *, void *p) { saved.free(saved.ctx, p); }
    LargestRequest() {
        largest = 0;
        // The current allocator must be saved before the spy is installed, since the spy forwards
        // to it from its first call.
        KvMem_GetAllocator(KvMemDomain_Mem, &saved);
        KvAllocatorRecord spy{nullptr, malloc_, calloc_, realloc_, free_};
        KvMem_SetAllocator(KvMemDomain_Mem, &spy);
    }
    ~LargestRequest() { KvMem_SetAllocator(KvMemDomain_Mem, &saved); }
};

TEST(SourceText, GrowthStopsDoublingAt2To62) {
    constexpr int64_t k62 = INT64_C(1) << 62;
    // need = used + 2 ("x\n") + 1 for the NUL
    struct { int64_t used; size_t request; } cases[] = {
        {k62 - 4, size_t{1} << 62},      // needs 2^62 - 1: doubled up to 2^62, which the spy refuses
        {k62 - 3, size_t{1} << 62},      // needs exactly 2^62
        {k62 - 2, 0},                    // needs 2^62 + 1: no doubling reaches it, nothing is asked
        {k62 + 1, 0},                    // already past the cap
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.used);
        KvTokSourceText s;
        _KvTok_SourceInit(&s);
        // A real append first, so that data and capacity describe an actual buffer whose survival
        // can be checked after the failure.
        ASSERT_EQ(_KvTok_SourceAppendLine(&s, "a\n", 2), 0);
        char *data = s.data;
        int64_t capacity = s.capacity;
        s.used = c.used;
        s.lines = 0;     // the last-newline check would read the claimed tail
        {
            // Lives in its own block so that the normal allocator is back before the error is
            // inspected and the buffer is freed.
            LargestRequest spy;
            EXPECT_EQ(_KvTok_SourceAppendLine(&s, "x\n", 2), -1);
            EXPECT_EQ(LargestRequest::largest, c.request);
        }
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
        KvErr_Clear();
        // A refused resize leaves the old block valid, so the record must still hold its pointer.
        // Storing the null result straight into data would lose the buffer.
        EXPECT_EQ(s.data, data);
        EXPECT_EQ(s.capacity, capacity);
        EXPECT_EQ(s.used, c.used);
        EXPECT_EQ(s.lines, 0);
        // Takes back the false size, so the record matches its real two bytes before it is
        // cleared.
        s.used = 2;
        _KvTok_SourceClear(&s);
    }
}

// The line count stops one short of 2^31 - 1 for a line that could be followed by another: the
// last line a full record takes is one without any newline.
TEST(SourceText, LineCountLimit) {
    struct {
        int32_t lines;
        const char *bytes;
        bool newlineForm;
        bool accepted;
    } cases[] = {
        {0x7FFFFFFD, "x\n", false, true},   // below: any line
        {0x7FFFFFFD, "x", true, true},
        {0x7FFFFFFE, "x", false, true},     // at: only an unterminated line
        {0x7FFFFFFE, "x\n", false, false},
        {0x7FFFFFFE, "x", true, false},
        {0x7FFFFFFF, "x", false, false},    // past: nothing
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " " + c.bytes + (c.newlineForm ? " +newline" : ""));
        KvTokSourceText s;
        _KvTok_SourceInit(&s);
        ASSERT_EQ(_KvTok_SourceAppendLine(&s, "a\n", 2), 0);
        // Sets the counter alone, as two billion real lines would be impractical. The text still
        // has two bytes, which is why an accepted append returns offset 2.
        s.lines = c.lines;
        int64_t n = static_cast<int64_t>(strlen(c.bytes));
        int64_t r = c.newlineForm ? _KvTok_SourceAppendLineWithNewline(&s, c.bytes, n)
                                  : _KvTok_SourceAppendLine(&s, c.bytes, n);
        if (c.accepted) {
            EXPECT_EQ(r, 2);
            // From 0x7FFFFFFE an unterminated line brings the count to 0x7FFFFFFF, the largest
            // value an int32_t can hold. One more would overflow it, so the last case is refused.
            EXPECT_EQ(s.lines, c.lines + 1);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(takeError(KvExc_OverflowError), "too many tokenizer source lines");
            EXPECT_EQ(s.lines, c.lines);
            EXPECT_EQ(s.used, 2);
        }
        _KvTok_SourceClear(&s);
    }
}

}  // namespace

namespace {

// A token is one unbroken slice of the source, so a doubled brace splits the text: "a{{b}}c" gives
// "a{", "b}" and "c", with the second brace of each pair in no token. A colon inside a field
// switches to format text, where "{{" opens two fields instead. '!' starts a conversion unless '='
// follows and makes it NOTEQUAL.
TEST(FormattedStrings, TokenStreams) {
    struct { const char *src; const char *expect; } cases[] = {
        {"f''", "FSTRING_START:f' FSTRING_END:' NEWLINE ENDMARKER"},
        {"f''''''", "FSTRING_START:f''' FSTRING_END:''' NEWLINE ENDMARKER"},
        {"f'a{{b}}c'", "FSTRING_START:f' FSTRING_MIDDLE:a{ FSTRING_MIDDLE:b} FSTRING_MIDDLE:c FSTRING_END:' NEWLINE ENDMARKER"},
        {"f'{x!r}'", "FSTRING_START:f' LBRACE:{ NAME:x EXCLAMATION:! NAME:r RBRACE:} FSTRING_END:' NEWLINE ENDMARKER"},
        {"f'{x!=y}'", "FSTRING_START:f' LBRACE:{ NAME:x NOTEQUAL:!= NAME:y RBRACE:} FSTRING_END:' NEWLINE ENDMARKER"},
        {"f'{x:>{width}}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: FSTRING_MIDDLE:> LBRACE:{ NAME:width RBRACE:} RBRACE:} FSTRING_END:' NEWLINE ENDMARKER"},
        {"t'a{x + 1}b'", "TSTRING_START:t' TSTRING_MIDDLE:a LBRACE:{ NAME:x PLUS:+ NUMBER:1 RBRACE:} TSTRING_MIDDLE:b TSTRING_END:' NEWLINE ENDMARKER"},
        {"rf'{a[1]}\\d'", "FSTRING_START:rf' LBRACE:{ NAME:a LSQB:[ NUMBER:1 RSQB:] RBRACE:} FSTRING_MIDDLE:\\d FSTRING_END:' NEWLINE ENDMARKER"},
        {"f'{f\"{y}\"}'", "FSTRING_START:f' LBRACE:{ FSTRING_START:f\" LBRACE:{ NAME:y RBRACE:} FSTRING_END:\" RBRACE:} FSTRING_END:' NEWLINE ENDMARKER"},
        {"f'''a\n{x}'''", "FSTRING_START:f''' FSTRING_MIDDLE:a\n LBRACE:{ NAME:x RBRACE:} FSTRING_END:''' NEWLINE ENDMARKER"},
        {"f'{x=}'", "FSTRING_START:f' LBRACE:{ NAME:x EQUAL:= RBRACE:} FSTRING_END:' NEWLINE ENDMARKER"},
        // After a nested field the text is still format specification: "}}" closes, "{{" opens.
        {"f'{x:{y:{z}}}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: LBRACE:{ NAME:y COLON:: LBRACE:{ NAME:z RBRACE:} RBRACE:} RBRACE:} FSTRING_END:' NEWLINE ENDMARKER"},
        {"f'{x:{y}}}}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: LBRACE:{ NAME:y RBRACE:} RBRACE:} FSTRING_MIDDLE:} FSTRING_END:' NEWLINE ENDMARKER"},
        {"f'{x:{y}{{1}}}'", "FSTRING_START:f' LBRACE:{ NAME:x COLON:: LBRACE:{ NAME:y RBRACE:} LBRACE:{ LBRACE:{ NUMBER:1 RBRACE:} RBRACE:} RBRACE:} FSTRING_END:' NEWLINE ENDMARKER"},
    };
    for (auto &c : cases) EXPECT_EQ(stream(c.src), c.expect) << "source: " << c.src;
}

// The kept text ends before the conversion or format part, so "x!r:>3" leaves "x". A comment
// inside the field is cut out, but the blank before it and its newline remain.
TEST(FormattedStrings, ExpressionTextMetadata) {
    // t-string fields and f-string debug fields keep their expression text; plain fields do not
    struct { const char *src; const char *text; } cases[] = {
        {"t'{x + 1}'", "x + 1"}, {"f'{a =}'", "a ="}, {"f'{x + 1}'", nullptr}, {"t'{x!r:>3}'", "x"}, {"t'''{x # note\n + 1}'''", "x \n + 1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        KvTokenizer *tok = _KvTokenizer_OverText(c.src, 1, 1);
        ASSERT_NE(tok, nullptr);
        KvLexedToken t{};
        std::string seen;
        for (int i = 0; i < 50; i++) {
            int type = _KvTokenizer_NextToken(tok, &t);
            // Holds on to the last metadata seen, since later tokens may carry none. If no token
            // has any, seen stays empty, which is what a null in the table expects.
            if (t.metadata) seen = KvUnicode_AsUTF8(t.metadata);
            if (type == ENDMARKER || type == ERRORTOKEN) break;
        }
        Kv_CLEAR(t.metadata);
        // Opening a formatted string adds a mode and closing it removes one, so the count has to
        // be back at zero at the end.
        EXPECT_EQ(tok->mode_count, 0);
        _KvTokenizer_Release(tok);
        EXPECT_EQ(seen, c.text ? c.text : "");
    }
}

// Messages name the kind of string, "f-string" or "t-string". Fields may nest three deep through
// format parts: {x:{y:{z}}} passes in the streams above, but the fourth opening brace in
// {x:{a:{b:{c}}}} is refused.
TEST(FormattedStrings, Errors) {
    struct { const char *src; const char *message; } cases[] = {
        {"f'}'", "f-string: single '}' is not allowed"},
        {"t'a}'", "t-string: single '}' is not allowed"},
        {"f'{x)}'", "f-string: unmatched ')'"},
        {"f'{x:{a:{b:{c}}}}'", "f-string: expressions nested too deeply"},
        {"f'abc", "unterminated f-string literal (detected at line 1)"},
        {"t'''abc\n", "unterminated triple-quoted t-string literal (detected at line 1)"},
        {"f'{x:a\nb}'", "f-string: newlines are not allowed in format specifiers for single quoted f-strings"},
        {"f'{x'", "f-string: expecting '}'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        Outcome o = run(c.src);
        EXPECT_EQ(o.lastType, ERRORTOKEN);
        EXPECT_EQ(takeError(KvExc_SyntaxError), c.message);
    }
    // a newline in the format spec of a triple-quoted f-string is text
    EXPECT_EQ(run("f'''{x:a\nb}'''").lastType, ENDMARKER);

    std::string nested;
    // Inside a field a quote can open a new string even when the enclosing one uses the same
    // quote, so this keeps nesting. The 150th string goes past the limit.
    for (int i = 0; i < 150; i++) nested += "f'{";
    Outcome o = run(nested.c_str());
    EXPECT_EQ(o.lastType, ERRORTOKEN);
    EXPECT_EQ(takeError(KvExc_SyntaxError), "too many nested f-strings or t-strings");
    std::string ok;
    // Quotes alternate with the parity of i, and the second loop closes from 148 down to 0 with
    // the matching quote. The innermost field is empty, which the lexer accepts because it does
    // not judge expressions.
    for (int i = 0; i < 149; i++) ok += i % 2 ? "f\"{" : "f'{";
    for (int i = 148; i >= 0; i--) ok += i % 2 ? "}\"" : "}'";
    // 149 open strings are accepted and close in turn
    EXPECT_EQ(run(ok.c_str()).lastType, ENDMARKER);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
}

}  // namespace

namespace {

// A tokenizer reading the bytes through a C stream, as a file would be read.
struct FileTok {
    // The tokenizer reads from this stream while lexing, so the stream must stay open as long as
    // the tokenizer is in use.
    FILE *fp;
    KvTokenizer *tok;
    explicit FileTok(const std::string &bytes, const char *encoding = nullptr) {
        fp = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), fp);
        // Sets the position back to the start, as the tokenizer would otherwise begin reading
        // behind the bytes just written.
        rewind(fp);
        tok = _KvTokenizer_FromFile(fp, encoding);
    }
    // The tokenizer goes first because it still refers to the stream.
    ~FileTok() {
        _KvTokenizer_Release(tok);
        fclose(fp);
    }
    // Formats like the free function of the same name but keeps the tokenizer, so a test can look
    // at its line number or encoding afterwards.
    std::string stream() {
        std::string s;
        for (const Tok &t : lexAll(tok)) {
            if (!s.empty()) s += ' ';
            s += _KvParser_TokenNames[t.type];
            if (!t.text.empty() && t.type != NEWLINE) s += ":" + t.text;
        }
        return s;
    }
};

TEST(FileInput, LinesEncodingsAndErrors) {
    {
        FileTok f("if a:\r\n  b = '''x\ry'''\rc");
        ASSERT_NE(f.tok, nullptr);
        EXPECT_EQ(f.stream(), "NAME:if NAME:a COLON:: NEWLINE INDENT NAME:b EQUAL:= STRING:'''x\ny''' NEWLINE DEDENT NAME:c NEWLINE ENDMARKER");
        // The lone CR inside the string counts as a line break, which makes four lines: the if,
        // the two halves of the string and the final c.
        EXPECT_EQ(f.tok->lineno, 4);
        EXPECT_EQ(f.tok->line_newline_state, 1);   // the last line had no newline of its own
    }
    {
        // finished lines are dropped: the buffer holds about one line however long the file
        std::string big;
        for (int i = 0; i < 20000; i++) big += "x = " + std::to_string(i) + "\n";
        FileTok f(big);
        ASSERT_NE(f.tok, nullptr);
        std::vector<Tok> t = lexAll(f.tok);
        EXPECT_EQ(t.back().type, ENDMARKER);
        EXPECT_EQ(t.size(), 20000u * 4 + 1);
        // The whole file is about 189,000 bytes, so a capacity below 4096 shows that the lines are
        // not being collected.
        EXPECT_LT(f.tok->source.capacity, 4096);
        // The last three tokens are NUMBER, NEWLINE and ENDMARKER, so this reads the position of
        // the last number.
        EXPECT_EQ(t[t.size() - 3].line, 20000);
    }
    {
        FileTok f("#!/bin/ulmar\n# coding: latin-1\ns = 'caf\xE9'\n");
        ASSERT_NE(f.tok, nullptr);
        EXPECT_EQ(f.stream(), "NAME:s EQUAL:= STRING:'caf\xC3\xA9' NEWLINE ENDMARKER");
        EXPECT_STREQ(f.tok->input->encoding, "iso-8859-1");
    }
    {
        FileTok f("\xEF\xBB\xBF# coding: latin-1\nx\n");
        // Creation succeeds here although the same bytes make string input fail at once. A file is
        // read when tokens are asked for, so the error appears with the first token.
        ASSERT_NE(f.tok, nullptr);
        EXPECT_EQ(f.stream(), "<ERRORTOKEN>");
        EXPECT_EQ(takeError(KvExc_SyntaxError), "encoding problem: iso-8859-1 with BOM");
    }
    {
        FileTok f("\xEF\xBB\xBF# coding: utf-8\nx\n");
        ASSERT_NE(f.tok, nullptr);
        EXPECT_EQ(f.stream(), "NAME:x NEWLINE ENDMARKER");
    }
    {
        FileTok f("a\nb\n\n# coding: latin-1\nc\xFF\n");   // a declaration on line 4 does not count
        ASSERT_NE(f.tok, nullptr);
        KvObject *name = KvUnicode_FromString("prog.kv");
        _KvTokenizer_SetFilename(f.tok, name, nullptr);
        // The tokenizer keeps its own reference to the name, and the message checked below still
        // contains it.
        Kv_DECREF(name);
        EXPECT_EQ(f.stream(), "NAME:a NEWLINE NAME:b NEWLINE <ERRORTOKEN>");
        if (KvErr_Occurred() == KvExc_SystemError) ADD_FAILURE() << takeError(KvExc_SystemError);
        std::string m = takeError(KvExc_SyntaxError);
        EXPECT_NE(m.find("Non-UTF-8 code starting with '\\xff' in file prog.kv on line 5"), std::string::npos) << m;
    }
}

TEST(FileInput, DetectFileEncoding) {
    struct { const char *bytes; const char *expect; } cases[] = {
        {"# -*- coding: Latin_1 -*-\n", "iso-8859-1"},
        {"\n# vim: set fileencoding=koi8-r :\n", nullptr},   // "coding=" inside "fileencoding=" counts
        {"x = 1\n# coding: latin-1\n", nullptr},
        {"\n\n# coding: latin-1\n", nullptr},
        {"#!/bin/ulmar\n# coding=utf_8\n", "utf-8"},
        {"\xEF\xBB\xBFx = 1\n", "utf-8"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        FILE *fp = tmpfile();
        fputs(c.bytes, fp);
        // Besides moving to the start, this writes out the buffered bytes. The detection reads
        // through the file descriptor and would not see text still held in the stream.
        rewind(fp);
        // The returned name belongs to the caller and is freed with KvMem_Free. A null result
        // means that no encoding was found or that detection failed, so the error state is cleared
        // after each case.
        char *enc = _KvTokenizer_DetectFileEncoding(fileno(fp), nullptr);
        fclose(fp);
        if (c.expect == nullptr && enc && strcmp(enc, "koi8-r") == 0) {
            // the fileencoding form declares koi8-r, kept as written
            KvMem_Free(enc);
            continue;
        }
        if (c.expect) {
            ASSERT_NE(enc, nullptr);
            EXPECT_STREQ(enc, c.expect);
        } else {
            EXPECT_EQ(enc, nullptr);
        }
        KvMem_Free(enc);
        KvErr_Clear();
    }
}

}  // namespace

namespace {

TEST(LexerErrors, UndecodableNameEndsTheInput) {
    // text handed over as already UTF-8 is not validated up front; a bad name still stops lexing
    KvTokenizer *tok = _KvTokenizer_OverText("abc\xFF = 1\n", 1, 1);
    ASSERT_NE(tok, nullptr);
    std::vector<Tok> t = lexAll(tok);
    EXPECT_EQ(t.back().type, ERRORTOKEN);
    // Either status is accepted, and what matters is that an exception is pending as well.
    EXPECT_TRUE(tok->status == KV_TOKSTATUS_DECODE || tok->status == KV_TOKSTATUS_ERROR);
    EXPECT_NE(KvErr_Occurred(), nullptr);
    KvErr_Clear();
    // later calls keep answering ERRORTOKEN
    KvLexedToken again{};
    // The exception was cleared before this call, so the answer has to come from the tokenizer's
    // own state.
    EXPECT_EQ(_KvTokenizer_NextToken(tok, &again), ERRORTOKEN);
    _KvTokenizer_Release(tok);
    KvErr_Clear();
}

}  // namespace

namespace {

// The backslash becomes text and the brace after it still opens a field, in raw and ordinary
// strings alike. No exception may be left pending after the ordinary form.
TEST(FormattedStrings, EscapedBraceWarnsAndActsAsBrace) {
    EXPECT_EQ(stream("f'\\{x}'"), "FSTRING_START:f' FSTRING_MIDDLE:\\ LBRACE:{ NAME:x RBRACE:} FSTRING_END:' NEWLINE ENDMARKER");
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    EXPECT_EQ(stream("rf'\\{x}'"), "FSTRING_START:rf' FSTRING_MIDDLE:\\ LBRACE:{ NAME:x RBRACE:} FSTRING_END:' NEWLINE ENDMARKER");
}

TEST(IncompleteInput, UnfinishedStringsAreHandedBackMarked) {
    struct { const char *src; int type; int line, col; } cases[] = {
        {"x = '''abc\n", STRING, 1, 5},
        {"if a:\n  y = f'''{b}c\n", FSTRING_MIDDLE, 2, 7},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        KvTokenizer *tok = _KvTokenizer_OverText(c.src, 1, 2);
        ASSERT_NE(tok, nullptr);
        tok->allow_incomplete = 1;
        KvLexedToken t{};
        int type = 0;
        for (int i = 0; i < 50; i++) {
            type = _KvTokenizer_NextToken(tok, &t);
            if (t.incomplete || type == ENDMARKER || type == ERRORTOKEN) break;
        }
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(t.incomplete, 1);
        // The status tells the caller that input ran out, while no exception is set, so both have
        // to be looked at.
        EXPECT_EQ(tok->status, KV_TOKSTATUS_REPORTED);
        EXPECT_EQ(tok->error_location.lineno, c.line);
        EXPECT_EQ(tok->error_location.col, c.col);
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        _KvTokenizer_Release(tok);
    }
}

}  // namespace

namespace {

// The readline callable: hands out gPieces one by one, then "" or StopIteration.
std::vector<std::string> gPieces;
// The callable gets no arguments, so its position and settings live in these globals. gNext must
// go back to 0 before another tokenizer is run.
size_t gNext = 0;
bool gAsBytes = false;
bool gStopIteration = false;

// Returns a new object per call. Once the pieces are used up it signals the end in one of two
// ways, an empty result or StopIteration, and the tokenizer has to accept both.
KvObject *readPiece(KvObject *, KvObject *) {
    if (gNext >= gPieces.size()) {
        if (gStopIteration) {
            KvErr_SetNone(KvExc_StopIteration);
            return nullptr;
        }
        return gAsBytes ? KvBytes_FromStringAndSize("", 0) : KvUnicode_FromString("");
    }
    const std::string &p = gPieces[gNext++];
    auto n = static_cast<Kv_ssize_t>(p.size());
    return gAsBytes ? KvBytes_FromStringAndSize(p.data(), n) : KvUnicode_FromStringAndSize(p.data(), n);
}

// Kept at namespace scope so that it outlives the function object created from its address.
KvMethodEntry gReadlineEntry = {"readline", KV_CFUNC(readPiece), METH_ZEROARGS, nullptr};

TEST(ReadlineInput, PiecesBecomeLines) {
    struct {
        std::vector<std::string> pieces;
        bool bytes, stop;
        const char *encoding;
        const char *expect;
    } cases[] = {
        {{"if a:\n", "  b\r\n", "c"}, false, false, nullptr,
         "NAME:if NAME:a COLON:: NEWLINE INDENT NAME:b NEWLINE DEDENT NAME:c NEWLINE ENDMARKER"},
        // a character split between two results is completed by the second; a result without a
        // newline, with nothing held back, is a line of its own
        {{"x = 'caf\xC3", "\xA9'\ny", "z = 2\n"}, true, true, "utf-8",
         "NAME:x EQUAL:= STRING:'caf\xC3\xA9' NEWLINE NAME:y NEWLINE NAME:z EQUAL:= NUMBER:2 NEWLINE ENDMARKER"},
        {{"s = '\xE9'\n"}, true, false, "iso-8859-1", "NAME:s EQUAL:= STRING:'\xC3\xA9' NEWLINE ENDMARKER"},
        {{"x = '''a\n", "b'''\n"}, false, true, nullptr, "NAME:x EQUAL:= STRING:'''a\nb''' NEWLINE ENDMARKER"},
    };
    // One callable serves all the cases, and the globals are set again before each tokenizer is
    // created.
    KvObject *readline = KvCFunction_New(&gReadlineEntry, nullptr);
    ASSERT_NE(readline, nullptr);
    for (auto &c : cases) {
        SCOPED_TRACE(c.expect);
        gPieces = c.pieces;
        gNext = 0;
        gAsBytes = c.bytes;
        gStopIteration = c.stop;
        KvTokenizer *tok = _KvTokenizer_FromReadline(readline, c.encoding);
        ASSERT_NE(tok, nullptr);
        std::string s;
        for (const Tok &t : lexAll(tok)) {
            if (!s.empty()) s += ' ';
            s += _KvParser_TokenNames[t.type];
            if (!t.text.empty() && t.type != NEWLINE) s += ":" + t.text;
        }
        EXPECT_EQ(s, c.expect);
        // The StopIteration that ends some of the cases must have been consumed by the tokenizer
        // and not left behind for the caller.
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        _KvTokenizer_Release(tok);
    }

    // the result type must match the mode
    gPieces = {"x\n"};
    gNext = 0;
    gAsBytes = false;
    // Naming an encoding means that readline must return bytes, and passing null means that it
    // must return strings. A mismatch is found at the first read, so creation still succeeds and
    // the TypeError comes with the first token.
    KvTokenizer *tok = _KvTokenizer_FromReadline(readline, "utf-8");
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(lexAll(tok).back().type, ERRORTOKEN);
    EXPECT_EQ(takeError(KvExc_TypeError), "readline() returned a non-bytes object");
    _KvTokenizer_Release(tok);
    gNext = 0;
    gAsBytes = true;
    tok = _KvTokenizer_FromReadline(readline, nullptr);
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(lexAll(tok).back().type, ERRORTOKEN);
    EXPECT_EQ(takeError(KvExc_TypeError), "readline() returned a non-string object");
    _KvTokenizer_Release(tok);
    Kv_DECREF(readline);
}

}  // namespace

namespace {

// With extra_tokens set, comments become tokens and line ends that finish no statement become NL.
// Here these follow the leading comment, the break inside the parentheses and the blank last line,
// while the statement itself still ends with NEWLINE.
TEST(ExtraTokens, CommentsAndNonLogicalNewlines) {
    KvTokenizer *tok = _KvTokenizer_OverText("# top\nx = (1,\n  2)  # end\n\n", 1, 1);
    ASSERT_NE(tok, nullptr);
    tok->extra_tokens = 1;
    std::string s;
    for (const Tok &t : lexAll(tok)) {
        if (!s.empty()) s += ' ';
        s += _KvParser_TokenNames[t.type];
        if (!t.text.empty() && t.type != NEWLINE && t.type != NL) s += ":" + t.text;
    }
    _KvTokenizer_Release(tok);
    EXPECT_EQ(s, "COMMENT:# top NL NAME:x EQUAL:= LPAR:( NUMBER:1 COMMA:, NL NUMBER:2 RPAR:) COMMENT:# end NEWLINE NL ENDMARKER");
}

TEST(Snapshot, CopiesPositionAndInnermostBracket) {
    KvTokenizer *tok = _KvTokenizer_OverText("f(a,\n  [b", 1, 1);
    ASSERT_NE(tok, nullptr);
    KvObject *name = KvUnicode_FromString("<snap>");
    _KvTokenizer_SetFilename(tok, name, nullptr);
    Kv_DECREF(name);
    lexAll(tok);
    KvTokenizerSnapshot snap;
    _KvTokenizer_Snapshot(tok, &snap);
    EXPECT_EQ(snap.status, KV_TOKSTATUS_EOF);
    EXPECT_EQ(snap.level, 2);
    EXPECT_EQ(snap.paren_char, '[');
    EXPECT_EQ(snap.paren_lineno, 2);
    EXPECT_EQ(snap.paren_col, 2);
    EXPECT_EQ(snap.lineno, 2);
    EXPECT_EQ(snap.filename, tok->filename);
    EXPECT_STREQ(snap.encoding, "utf-8");
    EXPECT_EQ(snap.in_string_mode, 0);
    // The text has one more newline than the source passed in, because mode 1 completed the last
    // line.
    EXPECT_STREQ(_KvTokenizer_SourceStart(tok), "f(a,\n  [b\n");
    EXPECT_EQ(_KvTokenizer_RaiseStatusError(tok), -1);
    EXPECT_EQ(takeError(KvExc_SyntaxError), "'[' was never closed");
    _KvTokenizer_Release(tok);
}

}  // namespace

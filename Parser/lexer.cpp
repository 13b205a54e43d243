// Parser/lexer.cpp: the lexer proper: indentation, names and string prefixes, numbers, strings,
// operators, comments and type comments, line continuations.
// Every failure both raises (once, through the tokenizer's error builders) or leaves a status, so
// later calls keep answering ERRORTOKEN.

#include "internal/tokenizer.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/ref.h"
#include "lexer_internal.h"

namespace kv {
namespace {

// Turns source bytes into tokens, one per call. _KvTokenizer_NextToken looks at the top of the
// mode stack and runs either the scanner for literal text or lex, which hands out pending indents
// and dedents before it branches on the first byte. Scanners read past the end of a token and push
// the surplus back, so the next call starts at the right byte. Positions are offsets that become
// addresses through source.base. Bracket depth, indentation and field state stay in the tokenizer
// between calls, and failures show as an ERRORTOKEN, with tok->status also ending further reading.
constexpr int kEOF = -1;

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isXDigit(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes from 128 up are accepted provisionally, and verifyIdentifier judges the characters they
// form. End of input is -1 and fails these tests, so it ends a name.
bool isIdStart(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
}
bool isIdChar(int c) { return isIdStart(c) || isDigit(c); }
// Unlike isIdChar this leaves out the underscore, so "ignore_x" in a type comment still counts as
// "ignore".
bool isAsciiAlnum(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c >= 128;
}

int nextc(KvTokenizer *tok) { return _KvLexer_NextChar(tok); }
void backup(KvTokenizer *tok, int c) { _KvLexer_backup(tok, c); }

// The start line and column come from token_start_pos and the end from the current line, so a
// string over several lines keeps the line it began on. A start of -1 marks a token without a text
// position, and its columns become -1.
int makeToken(KvTokenizer *tok, KvLexedToken *out, int type, int64_t start, int64_t end) {
    out->type = type;
    out->level = tok->level;
    out->start = start;
    out->end = end;
    int32_t line = static_cast<int32_t>(tok->token_start_pos & 0xFFFFFFFF);
    int32_t col = static_cast<int32_t>(tok->token_start_pos >> 32);
    if (start == -1) {
        out->lineno = out->end_lineno = tok->lineno;
        out->col_offset = out->end_col_offset = -1;
    } else {
        out->lineno = line;
        out->col_offset = col;
        out->end_lineno = tok->lineno;
        // An end that lies before the current line has no column on it.
        out->end_col_offset = end >= tok->line_start ? static_cast<int32_t>(end - tok->line_start) : -1;
    }
    return type;
}

void setTokenStart(KvTokenizer *tok, int64_t start) {
    int64_t col = start >= 0 && tok->line_start >= 0 ? start - tok->line_start : -1;
    tok->token_start_pos = static_cast<int64_t>(static_cast<uint32_t>(tok->lineno)) | (col << 32);
}

// Reads ahead over rest and one more byte; true when rest follows and no identifier byte comes
// after it. Everything read is pushed back.
bool followedByWord(KvTokenizer *tok, const char *rest) {
    // The longest rest passed in has three bytes and one more byte is read after it, so eight
    // slots are enough.
    int read[8];
    int n = 0;
    bool ok = true;
    for (const char *p = rest; *p; p++) {
        int c = nextc(tok);
        read[n++] = c;
        if (c != static_cast<unsigned char>(*p)) { ok = false; break; }
    }
    if (ok) {
        int c = nextc(tok);
        read[n++] = c;
        // End of input also counts as a word boundary.
        ok = !isIdChar(c);
    }
    while (n > 0) backup(tok, read[--n]);
    return ok;
}

// c has been read just after a number. Warns before a keyword glued to the number, fails on any
// other identifier byte. false with the error raised.
bool verifyEndOfNumber(KvTokenizer *tok, int c, const char *kind) {
    // With extra tokens on, the check is skipped, so "1a" comes out as a number followed by a
    // name.
    if (tok->extra_tokens) return true;
    bool keyword = false;
    // The first letter is already in c, so the strings hold the remainder of each keyword. In "1if
    // x" c is 'i' and followedByWord finds "f" followed by a blank.
    switch (c) {
    case 'a': keyword = followedByWord(tok, "nd"); break;
    case 'e': keyword = followedByWord(tok, "lse"); break;
    case 'f': keyword = followedByWord(tok, "or"); break;
    case 'i': keyword = followedByWord(tok, "f") || followedByWord(tok, "n") || followedByWord(tok, "s"); break;
    case 'n': keyword = followedByWord(tok, "ot"); break;
    case 'o': keyword = followedByWord(tok, "r"); break;
    }
    if (keyword) {
        backup(tok, c);   // the warning points at the number's last byte
        int r = _KvTokenizer_Warn(tok, KvExc_SyntaxWarning, "invalid %s literal", kind);
        // Reads c again, because the caller will push it back itself. A nonzero result from the
        // warning makes the number fail.
        nextc(tok);
        return r == 0;
    }
    if (c < 128 && isIdChar(c)) {
        _KvTokenizer_Error(tok, "invalid %s literal", kind);
        return false;
    }
    // Punctuation, blanks and end of input are proper ends. A byte from 128 up passes too and
    // starts the next token, where it is checked as a name.
    return true;
}

// Digits after a first decimal digit, with single underscores between; the byte after them, or 0
// with the error raised.
int decimalTail(KvTokenizer *tok) {
    // Zero can stand for failure because _KvLexer_NextChar rejects lines with null bytes. End of
    // input is -1 and passes as an ordinary end byte.
    int c;
    for (;;) {
        do c = nextc(tok); while (isDigit(c));
        if (c != '_') break;
        c = nextc(tok);
        // An underscore must be followed by a digit, so "1_000" is read whole while "1_" and
        // "1__0" fail.
        if (!isDigit(c)) {
            backup(tok, c);
            _KvTokenizer_Error(tok, "invalid decimal literal");
            return 0;
        }
    }
    return c;
}

template <typename Pred>
int radixDigits(KvTokenizer *tok, Pred isRadixDigit, const char *kind, const char *digitError) {
    // An underscore may come directly after the prefix, as in "0x_1f", but a digit of the radix
    // has to follow it. "0x" alone fails for the same reason.
    int c = nextc(tok);
    do {
        if (c == '_') c = nextc(tok);
        if (!isRadixDigit(c)) {
            // Names the wrong digit, as for the 8 in "0o8". Hexadecimal passes no such message,
            // since it accepts all decimal digits.
            if (digitError && isDigit(c)) {
                _KvTokenizer_Error(tok, digitError, c);
                return 0;
            }
            backup(tok, c);
            _KvTokenizer_Error(tok, "invalid %s literal", kind);
            return 0;
        }
        do c = nextc(tok); while (isRadixDigit(c));
    } while (c == '_');
    // Catches a digit that is too large after valid ones: "0o178" stops at the 8 and does not
    // split into two numbers.
    if (digitError && isDigit(c)) {
        _KvTokenizer_Error(tok, digitError, c);
        return 0;
    }
    return c;
}

int number(KvTokenizer *tok, KvLexedToken *out, int c, bool startsWithDot) {
    int64_t start = tok->start;
    // The last byte lies beyond the number, so it is pushed back before tok->cur is taken as the
    // token's end.
    auto finish = [&](int last) {
        backup(tok, last);
        return makeToken(tok, out, NUMBER, start, tok->cur);
    };
    auto fail = [&]() { return makeToken(tok, out, ERRORTOKEN, start, tok->cur); };
    if (!startsWithDot && c == '0') {
        c = nextc(tok);
        if (c == 'x' || c == 'X') {
            c = radixDigits(tok, isXDigit, "hexadecimal", nullptr);
            if (!c || !verifyEndOfNumber(tok, c, "hexadecimal")) return fail();
            return finish(c);
        }
        if (c == 'o' || c == 'O') {
            c = radixDigits(tok, [](int d) { return d >= '0' && d <= '7'; }, "octal",
                            "invalid digit '%c' in octal literal");
            if (!c || !verifyEndOfNumber(tok, c, "octal")) return fail();
            return finish(c);
        }
        if (c == 'b' || c == 'B') {
            c = radixDigits(tok, [](int d) { return d == '0' || d == '1'; }, "binary",
                            "invalid digit '%c' in binary literal");
            if (!c || !verifyEndOfNumber(tok, c, "binary")) return fail();
            return finish(c);
        }
        // Zeros may repeat and carry single underscores, so "0", "00" and "0_0" are all valid.
        // Only a nonzero digit after them raises the question of leading zeros.
        bool nonzero = false;
        for (;;) {
            if (c == '_') {
                c = nextc(tok);
                if (!isDigit(c)) {
                    backup(tok, c);
                    _KvTokenizer_Error(tok, "invalid decimal literal");
                    return fail();
                }
            }
            if (c != '0') break;
            c = nextc(tok);
        }
        // Saved before the remaining digits are read, so the reported range does not stretch over
        // the whole number. For "0012" it lies 3 past the start, while the number ends at 4.
        int64_t zerosEnd = tok->cur;
        if (isDigit(c)) {
            // Not an error yet: "0777.5", "0777e1" and "0777j" are valid, so the decision waits
            // until a dot, an exponent and a "j" have been ruled out.
            nonzero = true;
            c = decimalTail(tok);
            if (!c) return fail();
        }
        if (c == '.') {
            c = nextc(tok);
            goto fraction;
        }
        if (c == 'e' || c == 'E') goto exponent;
        if (c == 'j' || c == 'J') goto imaginary;
        if (nonzero && !tok->extra_tokens) {
            backup(tok, c);
            _KvTokenizer_ErrorRange(tok, start - tok->line_start + 1, zerosEnd - tok->line_start,
                                    "leading zeros in decimal integer literals are not permitted; "
                                    "use an 0o prefix for octal integers");
            return fail();
        }
        if (!verifyEndOfNumber(tok, c, "decimal")) return fail();
        return finish(c);
    }
    if (startsWithDot) {
        c = nextc(tok);   // the digit after the dot
        goto fraction;
    }
    c = decimalTail(tok);
    if (!c) return fail();
    if (c == '.') {
        c = nextc(tok);
    fraction:
        if (isDigit(c)) {
            c = decimalTail(tok);
            if (!c) return fail();
        }
    }
    if (c == 'e' || c == 'E') {
    exponent:
        // Kept because c moves on, and the letter may turn out to belong to a keyword and not to
        // an exponent.
        int e = c;
        c = nextc(tok);
        if (c == '+' || c == '-') {
            c = nextc(tok);
            // After a sign there is no other reading, so "1e+x" is an error at once. Without a
            // sign the branch below still tries the keyword.
            if (!isDigit(c)) {
                backup(tok, c);
                _KvTokenizer_Error(tok, "invalid decimal literal");
                return fail();
            }
        } else if (!isDigit(c)) {
            // In "1else" c is 'l'. It goes back first so that verifyEndOfNumber can look for "lse"
            // after the e; then the e goes back as well and the number is just "1".
            backup(tok, c);
            if (!verifyEndOfNumber(tok, e, "decimal")) return fail();
            backup(tok, e);
            return makeToken(tok, out, NUMBER, start, tok->cur);
        }
        c = decimalTail(tok);
        if (!c) return fail();
    }
    if (c == 'j' || c == 'J') {
    imaginary:
        c = nextc(tok);
        if (!verifyEndOfNumber(tok, c, "imaginary")) return fail();
        return finish(c);
    }
    if (!verifyEndOfNumber(tok, c, "decimal")) return fail();
    return finish(c);
}

// Scans a string literal whose opening quote was just read; start is the prefix's first byte.
int stringLiteral(KvTokenizer *tok, KvLexedToken *out, int quote) {
    // Reading on may load further lines and change lineno and line_start, so the values at the
    // opening quote are saved for error messages and for incomplete input.
    int64_t start = tok->start;
    int64_t tokenStartPos = tok->token_start_pos;
    int startLine = tok->lineno;
    int64_t startLineStart = tok->line_start;
    int64_t quotePos = tok->cur - 1;
    int quoteSize = 1, endQuoteSize = 0;
    bool escapedQuote = false;
    // Up to two bytes decide the form. A second quote followed by another byte is an empty string:
    // endQuoteSize already equals quoteSize and the loop is skipped. A third quote opens a
    // triple-quoted literal. A byte that is not a quote is pushed back.
    int c = nextc(tok);
    if (c == quote) {
        c = nextc(tok);
        if (c == quote) quoteSize = 3;
        else endQuoteSize = 1;   // empty string
    }
    if (c != quote) backup(tok, c);
    while (endQuoteSize != quoteSize) {
        c = nextc(tok);
        if (tok->status == KV_TOKSTATUS_ERROR) return makeToken(tok, out, ERRORTOKEN, start, tok->cur);
        // The token still leaves here as STRING, but _KvTokenizer_NextToken turns it into an
        // ERRORTOKEN because of the status.
        if (tok->status == KV_TOKSTATUS_DECODE) break;
        // A newline ends only single-quoted literals; triple-quoted ones run on until their quotes
        // or the end of input.
        if (c == kEOF || (quoteSize == 1 && c == '\n')) {
            bool atEnd = c == kEOF;
            if (atEnd && tok->allow_incomplete) return incompleteAtEnd(tok, out, STRING, start, start, tokenStartPos);
            int current = tok->lineno;
            // Drops the rest of the loaded line, so lexing does not resume in the middle of the
            // broken literal.
            tok->cur = tok->inp;
            // quote the string's first line, pointing at its opening quote
            const char *text = tok->source.data + (startLineStart - tok->source.base);
            int64_t len = tok->source.base + tok->source.used - startLineStart;
            int64_t col = quotePos - startLineStart + 1;
            KvLexerMode *fm = fieldMode(tok);
            // The same quote inside a field most likely meant to close the outer literal. In f"{a"
            // the second quote opens a string here that never ends, so the missing "}" is reported
            // instead.
            if (fm && fm->quote == quote && fm->quote_size == quoteSize) {
                int braceLine = tok->parenlinenostack[tok->level > 0 ? tok->level - 1 : 0];
                if (braceLine == startLine)
                    _KvTokenizer_Error(tok, "%c-string: expecting '}'", modeLetter(fm));
                else
                    _KvTokenizer_Error(tok, "%c-string: expecting '}' to close '{' on line %d", modeLetter(fm), braceLine);
                return makeToken(tok, out, ERRORTOKEN, start, tok->cur);
            }
            if (quoteSize == 3)
                _KvTokenizer_ErrorAt(tok, text, len, startLine, col, col,
                                     "unterminated triple-quoted string literal (detected at line %d)", current);
            else if (escapedQuote)
                _KvTokenizer_ErrorAt(tok, text, len, startLine, col, col,
                                     "unterminated string literal (detected at line %d); perhaps you escaped the "
                                     "end quote?",
                                     current);
            else
                _KvTokenizer_ErrorAt(tok, text, len, startLine, col, col,
                                     "unterminated string literal (detected at line %d)", current);
            if (atEnd) tok->status = quoteSize == 3 ? KV_TOKSTATUS_EOF_TRIPLE : KV_TOKSTATUS_EOF_STRING;
            return makeToken(tok, out, ERRORTOKEN, start, tok->cur);
        }
        if (c == quote) {
            // Counts quotes in a row, and any other byte resets the count. Two quotes inside a
            // triple-quoted literal therefore do not close it.
            endQuoteSize++;
        } else {
            endQuoteSize = 0;
            if (c == '\\') {
                // The byte after a backslash is consumed without being looked at as a quote or
                // line end, so an escaped quote does not close the literal and an escaped newline
                // does not break it. A "\r" takes the byte after it along.
                c = nextc(tok);
                if (c == quote) escapedQuote = true;
                if (c == '\r') nextc(tok);
            }
        }
    }
    return makeToken(tok, out, STRING, start, tok->cur);
}

// Decodes one UTF-8 character at s (n bytes available); 0 when malformed.
int decodeUtf8(const unsigned char *s, int64_t n, uint32_t *cp) {
    // Needs at least one byte. The lead byte fixes the length; 0xC0, 0xC1 and anything above 0xF4
    // cannot begin a valid character and are refused.
    unsigned char c = s[0];
    int len;
    uint32_t v;
    if (c < 0x80) { *cp = c; return 1; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; v = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; v = c & 0x07; }
    else return 0;
    if (n < len) return 0;
    for (int i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes E0 80 80 have the
    // right shape but give 0, which is below 0x800.
    if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)))
        return 0;
    *cp = v;
    return len;
}

// A name holding non-ASCII bytes must be an identifier; false with the error raised.
bool verifyIdentifier(KvTokenizer *tok) {
    const auto *s = reinterpret_cast<const unsigned char *>(tok->source.data + (tok->start - tok->source.base));
    int64_t n = tok->cur - tok->start;
    int64_t i = 0;
    bool first = true;
    while (i < n) {
        uint32_t cp = 0;
        int len = decodeUtf8(s + i, n - i, &cp);
        if (!len) {
            // The strict decoder runs on the whole name just for the exception it sets; the result
            // is dropped. The exception's type then selects the status.
            kv::Ref decoded{KvUnicode_DecodeUTF8(reinterpret_cast<const char *>(s), n, "strict")};
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SyntaxError, "invalid UTF-8 in identifier");
            tok->status = KvErr_ExceptionMatches(KvExc_UnicodeDecodeError) ? KV_TOKSTATUS_DECODE : KV_TOKSTATUS_ERROR;
            return false;
        }
        // The underscore needs its own test at the front, since it is no XID start character.
        bool ok = first ? (cp == '_' || _KvUnicode_IsXidStart(cp)) : _KvUnicode_IsXidContinue(cp);
        if (!ok) {
            // The error builder works from tok->cur, so it is moved for the message and then
            // restored, which lets the error token span the whole name.
            int64_t saved = tok->cur;
            tok->cur = tok->start + i + len;   // point at the offending character
            if (_KvUnicode_IsPrintable(cp))
                _KvTokenizer_Error(tok, "invalid character '%c' (U+%04X)", static_cast<int>(cp), static_cast<unsigned>(cp));
            else
                _KvTokenizer_Error(tok, "invalid non-printable character U+%04X", static_cast<unsigned>(cp));
            tok->cur = saved;
            return false;
        }
        first = false;
        i += len;
    }
    return true;
}

// Measures the indentation at the start of a line. Returns -1 on error (status set), else 1 for a
// blank line and 0 otherwise.
int indentation(KvTokenizer *tok) {
    // Each line is measured twice, with tabs going to multiples of 8 and with tabs counting 1.
    // Lines whose order differs between the two measures mix tabs and spaces ambiguously and are
    // refused.
    int col = 0, altcol = 0, contCol = -1;
    int c;
    // Cleared so that the rest of this line is not measured again; a later newline sets it.
    tok->atbol = 0;
    for (;;) {
        c = nextc(tok);
        if (c == ' ') {
            col++, altcol++;
        } else if (c == '\t') {
            // Moves to the next multiple of 8: column 3 becomes 8 and column 8 becomes 16.
            col = (col / 8 + 1) * 8;
            altcol++;
        } else if (c == '\f') {
            col = altcol = 0;
        } else if (c == '\\') {
            int d = nextc(tok);
            if (d == '\n') {
                // The first backslash fixes the indentation, so blanks on the continued lines do
                // not change it.
                if (contCol < 0) contCol = col;
                continue;
            }
            // No line continuation: this byte and then the backslash are pushed back, and lex
            // deals with them.
            backup(tok, d);
            break;
        } else {
            break;
        }
    }
    backup(tok, c);
    if (contCol >= 0) col = altcol = contCol;
    bool blank = c == '#' || c == '\n' || c == '\r';
    // In interactive input an empty line at column 0 is not treated as blank, so it yields a
    // NEWLINE. A blank first line counts as unindented.
    if (tok->input->kind == KV_TOKINPUT_INTERACTIVE) {
        if (col == 0 && c == '\n') blank = false;
        else if (tok->lineno == 1 && blank) { blank = false; col = altcol = 0; }
    }
    // Blank lines and lines inside brackets leave the indentation stack alone.
    if (blank || tok->level != 0) return blank ? 1 : 0;
    int top = tok->indent;
    if (col == tok->indstack[top][0]) {
        // Equal in one measure but not in the other: a tab gives 8 and 1, eight spaces give 8 and
        // 8, so one cannot follow the other in the same block.
        if (altcol != tok->indstack[top][1]) {
            tok->status = KV_TOKSTATUS_TABSPACE;
            tok->cur = tok->inp;
            return -1;
        }
    } else if (col > tok->indstack[top][0]) {
        // The new level is written at indent + 1, which has to stay inside indstack.
        if (tok->indent + 1 >= KV_TOK_MAXINDENT) {
            tok->status = KV_TOKSTATUS_TOODEEP;
            tok->cur = tok->inp;
            return -1;
        }
        if (altcol <= tok->indstack[top][1]) {
            tok->status = KV_TOKSTATUS_TABSPACE;
            tok->cur = tok->inp;
            return -1;
        }
        tok->pendin++;
        tok->indent++;
        tok->indstack[tok->indent][0] = col;
        tok->indstack[tok->indent][1] = altcol;
    } else {
        // Pops one level per closed block and counts each in pendin. With levels 0, 4 and 8, a
        // line at column 0 leaves pendin at -2, and lex then returns two DEDENT tokens.
        while (tok->indent > 0 && col < tok->indstack[tok->indent][0]) {
            tok->pendin--;
            tok->indent--;
        }
        // The line must land on a level that is still open. With 0, 4 and 8, column 6 pops the 8
        // and then does not match 4.
        if (col != tok->indstack[tok->indent][0]) {
            tok->status = KV_TOKSTATUS_DEDENT;
            tok->cur = tok->inp;
            return -1;
        }
        if (altcol != tok->indstack[tok->indent][1]) {
            tok->status = KV_TOKSTATUS_TABSPACE;
            tok->cur = tok->inp;
            return -1;
        }
    }
    return 0;
}

// "# type: " with each blank matching any run of spaces and tabs; the text after it, or null.
int64_t typeCommentText(KvTokenizer *tok, int64_t hash, int64_t end) {
    static const char kPattern[] = "# type: ";
    int64_t p = hash;
    for (const char *q = kPattern; *q; q++) {
        // The run may be empty, so "#type:int" matches too. The result is the offset of the first
        // byte after the blanks, or -1 without a match.
        if (*q == ' ') {
            while (p < end && (tokByte(tok, p) == ' ' || tokByte(tok, p) == '\t')) p++;
        } else {
            if (p >= end || tokByte(tok, p) != static_cast<unsigned char>(*q)) return -1;
            p++;
        }
    }
    return p;
}

// Remembers a comment inside a field expression so that the stored expression text leaves it out.
bool recordComment(KvTokenizer *tok, KvLexerMode *mode, int64_t start, int64_t end) {
    if (mode->comment_count == mode->comment_capacity) {
        // Capacity starts at 4 and doubles, up to a bound that keeps the byte count small. On
        // failure the old array stays attached to the mode.
        int32_t cap = mode->comment_capacity ? mode->comment_capacity * 2 : 4;
        void *grown = cap < (1 << 28) ? KvMem_Realloc(mode->comment_ranges, sizeof(int64_t) * 2 * static_cast<size_t>(cap)) : nullptr;
        if (!grown) {
            tok->status = KV_TOKSTATUS_NOMEM;
            KvErr_NoMemory();
            return false;
        }
        mode->comment_ranges = static_cast<int64_t *>(grown);
        mode->comment_capacity = cap;
    }
    // Ranges lie flat as start and end pairs, so comment i occupies slots 2i and 2i + 1.
    mode->comment_ranges[2 * mode->comment_count] = start;
    mode->comment_ranges[2 * mode->comment_count + 1] = end;
    mode->comment_count++;
    return true;
}

// Jumping to nextline starts a fresh line and measures its indentation; jumping to again only
// skips blanks. Mode is the innermost f-string or t-string, or null outside of them.
int lex(KvTokenizer *tok, KvLexedToken *out, KvLexerMode *mode) {
    int c;
    bool blankline = false;
nextline:
    tok->start = -1;
    setTokenStart(tok, -1);
    blankline = false;
    if (tok->atbol) {
        int r = indentation(tok);
        if (r < 0) return makeToken(tok, out, ERRORTOKEN, -1, -1);
        blankline = r == 1;
    }
    tok->start = tok->cur;
    setTokenStart(tok, tok->cur);
    // One INDENT or DEDENT is returned per call, and pendin moves one step towards zero. Ordinary
    // scanning waits until it gets there.
    if (tok->pendin != 0) {
        if (tok->pendin < 0) {
            tok->pendin++;
            if (tok->extra_tokens) return makeToken(tok, out, DEDENT, tok->cur, tok->cur);
            return makeToken(tok, out, DEDENT, -1, -1);
        }
        tok->pendin--;
        if (tok->extra_tokens) return makeToken(tok, out, INDENT, tok->buf_start, tok->cur);
        return makeToken(tok, out, INDENT, -1, -1);
    }
again:
    tok->start = -1;
    do c = nextc(tok); while (c == ' ' || c == '\t' || c == '\f');
    // End of input consumes no byte, so the start is tok->cur itself and not one before it.
    tok->start = c == kEOF ? tok->cur : tok->cur - 1;
    setTokenStart(tok, tok->start);

    if (c == '#') {
        int64_t hash = tok->cur - 1;
        while (c != kEOF && c != '\n' && c != '\r') c = nextc(tok);
        // The line end goes back so that the comment's range leaves it out.
        backup(tok, c);
        int64_t end = tok->cur;
        // The range matters only while the field's expression text is still open, which an
        // expr_end of -1 indicates.
        if (mode && mode->expr_end == -1 && !recordComment(tok, mode, hash, end))
            return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
        if (tok->type_comments) {
            int64_t text = typeCommentText(tok, hash, end);
            if (text >= 0) {
                // "ignore" must end there or be followed by a byte that is not alphanumeric:
                // "ignore[x]" qualifies, while "ignored" is an ordinary type comment.
                bool ignore = end - text >= 6 && memcmp(tok->source.data + (text - tok->source.base), "ignore", 6) == 0 &&
                              (end - text == 6 || !isAsciiAlnum(tokByte(tok, text + 6)));
                if (ignore) {
                    int64_t rest = text + 6;
                    if (blankline) {
                        nextc(tok);   // the comment is the whole line: swallow its newline
                        tok->atbol = 1;
                    }
                    setTokenStart(tok, rest);
                    return makeToken(tok, out, TYPE_IGNORE, rest, end);
                }
                setTokenStart(tok, text);
                return makeToken(tok, out, TYPE_COMMENT, text, end);
            }
        }
        if (tok->extra_tokens) {
            // Remembers that the comment stood alone on its line, so the newline after it comes
            // out as NL and not as NEWLINE.
            tok->comment_newline = blankline;
            return makeToken(tok, out, COMMENT, hash, end);
        }
        // The comment is dropped, and scanning carries on below with the line end or the end of
        // input.
        c = nextc(tok);
    }

    if (tok->status == KV_TOKSTATUS_STOP) return makeToken(tok, out, ENDMARKER, -1, -1);
    if (c == kEOF) {
        // Input that ends inside an open bracket is an error and not a normal end.
        if (tok->level) return makeToken(tok, out, ERRORTOKEN, -1, -1);
        return makeToken(tok, out, tok->status == KV_TOKSTATUS_EOF ? ENDMARKER : ERRORTOKEN, -1, -1);
    }

    if (isIdStart(c)) {
        bool sawB = false, sawR = false, sawU = false, sawF = false, sawT = false;
        // Each prefix letter may occur once, in any order and case. A repeated or different letter
        // leaves the loop, so bb"x" gives the name bb and then a string. Conflicting prefixes are
        // reported only once a quote proves that this is a literal.
        for (;;) {
            if (!sawB && (c == 'b' || c == 'B')) sawB = true;
            else if (!sawU && (c == 'u' || c == 'U')) sawU = true;
            else if (!sawR && (c == 'r' || c == 'R')) sawR = true;
            else if (!sawF && (c == 'f' || c == 'F')) sawF = true;
            else if (!sawT && (c == 't' || c == 'T')) sawT = true;
            else break;
            c = nextc(tok);
            if (c == '"' || c == '\'') {
                const char *err = nullptr;
                if (sawU && sawB) err = "'u' and 'b' prefixes are incompatible";
                else if (sawU && sawR) err = "'u' and 'r' prefixes are incompatible";
                else if (sawU && sawF) err = "'u' and 'f' prefixes are incompatible";
                else if (sawU && sawT) err = "'u' and 't' prefixes are incompatible";
                else if (sawB && sawF) err = "'b' and 'f' prefixes are incompatible";
                else if (sawB && sawT) err = "'b' and 't' prefixes are incompatible";
                else if (sawF && sawT) err = "'f' and 't' prefixes are incompatible";
                if (err) {
                    _KvTokenizer_ErrorRange(tok, tok->start - tok->line_start + 1, tok->cur - tok->line_start, "%s", err);
                    return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
                }
                if (sawF || sawT) return fstringStart(tok, out, c, (sawT ? 2 : 0) + (sawR ? 1 : 0));
                return stringLiteral(tok, out, c);
            }
        }
        bool nonAscii = false;
        // The letters consumed as a possible prefix already belong to the name, because tok->start
        // has not moved.
        while (isIdChar(c)) {
            if (c >= 128) nonAscii = true;
            c = nextc(tok);
        }
        backup(tok, c);
        if (nonAscii && !verifyIdentifier(tok)) return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
        return makeToken(tok, out, NAME, tok->start, tok->cur);
    }

    if (c == '\r') c = nextc(tok);
    if (c == '\n') {
        tok->atbol = 1;
        // Line ends on blank lines and inside brackets do not end a statement, so no NEWLINE is
        // produced for them.
        if (blankline || tok->level > 0) {
            if (tok->extra_tokens) return makeToken(tok, out, NL, tok->start, tok->cur);
            goto nextline;
        }
        if (tok->comment_newline && tok->extra_tokens) {
            tok->comment_newline = 0;
            return makeToken(tok, out, NL, tok->start, tok->cur);
        }
        if (tok->line_newline_state == 1 && tok->indent > 0) tok->incomplete_flags |= 1;
        // The end leaves out the newline byte itself.
        return makeToken(tok, out, NEWLINE, tok->start, tok->cur - 1);
    }

    if (c == '.') {
        c = nextc(tok);
        if (isDigit(c)) return number(tok, out, c, true);
        if (c == '.') {
            // Two dots are no token. Both extra bytes go back, the later one first, and ".." comes
            // out as two DOT tokens.
            int d = nextc(tok);
            if (d == '.') return makeToken(tok, out, ELLIPSIS, tok->start, tok->cur);
            backup(tok, d);
        }
        backup(tok, c);
        return makeToken(tok, out, DOT, tok->start, tok->cur);
    }
    if (isDigit(c)) return number(tok, out, c, false);
    if (c == '"' || c == '\'') return stringLiteral(tok, out, c);

    if (c == '\\') {
        c = nextc(tok);
        if (c == '\r') c = nextc(tok);
        if (c != '\n') {
            tok->status = KV_TOKSTATUS_LINECONT;
            return makeToken(tok, out, ERRORTOKEN, -1, -1);
        }
        // One byte of the next line is read to make sure that there is one; a backslash at the
        // very end of the input is an error.
        c = nextc(tok);
        if (c == kEOF) {
            tok->cur = tok->inp;
            tok->status = KV_TOKSTATUS_EOF;
            return makeToken(tok, out, ERRORTOKEN, -1, -1);
        }
        backup(tok, c);
        if (tok->line_newline_state == 2) tok->incomplete_flags |= 4;
        // Goes to again and not to nextline, so the blanks that begin the continued line are not
        // taken as indentation.
        goto again;
    }

    // at a replacement field's own depth "!", ":" and "}" end the expression text
    bool ownDepth = mode && tok->level - mode->start_level == mode->depth;
    // In "{d[1:2]}" the open "[" raises the level above the field's own depth, so that colon
    // remains an ordinary slice colon.
    if (ownDepth && (c == '!' || c == ':' || c == '}')) {
        bool ends = true;
        if (c == '!') {
            int d = nextc(tok);
            backup(tok, d);
            // "!=" is a comparison inside the expression and does not start a conversion.
            ends = d != '=';
        }
        if (ends && recordExpressionText(tok, mode, out) < 0) return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
        // Returns before two-byte operators are tried, so "{x:=5}" has a colon followed by the
        // spec "=5". The new state sends the next call to fstringMiddle.
        if (c == ':') {
            mode->state = 2;
            return makeToken(tok, out, COLON, tok->start, tok->cur);
        }
    }

    {
        int c2 = nextc(tok);
        int type = _KvToken_TwoChars(c, c2, tok->alt_not_equal);
        if (type != OP) {
            // Takes the longest operator: for "**=" the pair already matches, and the third byte
            // extends it. A third byte that does not fit is pushed back.
            int c3 = nextc(tok);
            int type3 = _KvToken_ThreeChars(c, c2, c3);
            if (type3 != OP) type = type3;
            else backup(tok, c3);
            return makeToken(tok, out, type, tok->start, tok->cur);
        }
        backup(tok, c2);
    }

    switch (c) {
    case '(': case '[': case '{':
        // Checked before the stacks are written, as level is the index of the next free slot.
        if (tok->level >= KV_TOK_MAXLEVEL) {
            _KvTokenizer_Error(tok, "too many nested parentheses");
            return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
        }
        tok->parenstack[tok->level] = static_cast<char>(c);
        tok->parenlinenostack[tok->level] = tok->lineno;
        tok->parencolstack[tok->level] = static_cast<int32_t>(tok->start - tok->line_start);
        tok->level++;
        break;
    case ')': case ']': case '}':
        // At the literal's starting level a closer has no partner within the literal; matching it
        // would close a bracket of the surrounding code.
        if (mode && mode->start_level == tok->level) {
            if (c == '}')
                _KvTokenizer_Error(tok, "%c-string: single '}' is not allowed", modeLetter(mode));
            else
                _KvTokenizer_Error(tok, "%c-string: unmatched '%c'", modeLetter(mode), c);
            return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
        }
        if (!tok->level) {
            // With extra tokens on, an unmatched closer is passed through as a plain token and the
            // level stays at 0.
            if (!tok->extra_tokens) {
                _KvTokenizer_Error(tok, "unmatched '%c'", c);
                return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
            }
            break;
        }
        {
            tok->level--;
            int open = tok->parenstack[tok->level];
            bool pair = (open == '(' && c == ')') || (open == '[' && c == ']') || (open == '{' && c == '}');
            // True when the bracket just popped is the brace that opened the current field. With
            // start_level 0 and depth 1, its "{" raised the level to 1, and closing it gives 0,
            // which equals 0 + 1 - 1.
            bool fieldBrace = mode && tok->level == mode->start_level + mode->depth - 1;
            if (!pair && fieldBrace) {
                _KvTokenizer_Error(tok, "%c-string: unmatched '%c'", modeLetter(mode), c);
                return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
            }
            // The line of the opening bracket is added to the message only if it differs from the
            // current one.
            if (!pair && !tok->extra_tokens) {
                int openLine = tok->parenlinenostack[tok->level];
                if (openLine != tok->lineno)
                    _KvTokenizer_Error(tok, "closing parenthesis '%c' does not match opening parenthesis '%c' on line %d",
                                       c, open, openLine);
                else
                    _KvTokenizer_Error(tok, "closing parenthesis '%c' does not match opening parenthesis '%c'", c, open);
                return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
            }
            if (fieldBrace && c == '}') {   // the field is closed: back to literal text
                mode->state = 0;
                mode->depth--;
                mode->debug = 0;
            }
        }
        break;
    }

    // Bytes from 128 up were already taken as names, so this concerns ASCII control characters.
    if (c < 128 && !(c >= 0x20 && c < 0x7F)) {
        _KvTokenizer_Error(tok, "invalid non-printable character U+%04X", c);
        return makeToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
    }
    // "==" and "<=" have already left as two-byte tokens, so this is a single "=" at the field's
    // own depth, the mark of a debug field.
    if (c == '=' && ownDepth) mode->debug = 1;
    return makeToken(tok, out, _KvToken_OneChar(c), tok->start, tok->cur);
}

}  // namespace

int lexNormal(KvTokenizer *tok, KvLexedToken *out, KvLexerMode *mode) { return lex(tok, out, mode); }
int makeLexedToken(KvTokenizer *tok, KvLexedToken *out, int type, int64_t start, int64_t end) {
    return makeToken(tok, out, type, start, end);
}
void setTokenStartPos(KvTokenizer *tok, int64_t start) { setTokenStart(tok, start); }

}  // namespace kv

extern "C" {

// Returns the next byte and loads a line when the loaded ones are used up. The result -1 covers
// both end of input and failure, and tok->status tells them apart.
int _KvLexer_NextChar(KvTokenizer *tok) noexcept {
    for (;;) {
        if (tok->cur < tok->inp) {
            // Token columns are stored in 32 bits, so a longer line is stopped here before its
            // offsets no longer fit.
            if (tok->line_start >= 0 && tok->cur - tok->line_start >= INT32_MAX) {
                tok->status = KV_TOKSTATUS_COLUMN_OVERFLOW;
                return -1;
            }
            return kv::tokByte(tok, tok->cur++);
        }
        if (tok->status != KV_TOKSTATUS_OK) return -1;
        int64_t before = tok->inp;
        if (!_KvTokenizer_NextLine(tok)) {
            tok->cur = tok->inp;   // a failed line must not be lexed afterwards
            return -1;
        }
        tok->line_start = tok->cur;
        // The old end is kept as an offset and turned into an address after the load, so it stays
        // correct even if the buffer has moved.
        const char *p = tok->source.data + (before - tok->source.base);
        if (memchr(p, '\0', static_cast<size_t>(tok->inp - before))) {
            tok->cur = tok->inp;
            _KvTokenizer_Error(tok, "source code cannot contain null bytes");
            return -1;
        }
    }
}

// Pushing back end of input does nothing, which lets callers return whatever they read without
// testing it. Otherwise c must be the very byte before tok->cur; a mismatch is a mistake in the
// lexer and ends the process.
void _KvLexer_backup(KvTokenizer *tok, int c) noexcept {
    if (c == -1) return;
    if (--tok->cur < tok->buf_start) _Kv_FatalErrorFunc("_KvLexer_backup", "tokenizer beginning of buffer");
    if (kv::tokByte(tok, tok->cur) != c) _Kv_FatalErrorFunc("_KvLexer_backup", "tok_backup: wrong character");
}

// The token is reused between calls: its old metadata is released first, so that field must be
// null or a valid reference on entry.
int _KvTokenizer_NextToken(KvTokenizer *tok, KvLexedToken *out) noexcept {
    Kv_CLEAR(out->metadata);
    out->raw = 0;
    out->incomplete = 0;
    int type;
    KvLexerMode *top = tok->mode_count ? &tok->mode_stack[tok->mode_count - 1] : nullptr;
    if (top && top->state != 1) type = kv::fstringMiddle(tok, out, top);
    else type = kv::lex(tok, out, top);
    // The status has the last word on the type, because a scanner can stop early and still return
    // an ordinary type, as stringLiteral does after a decoding failure.
    int s = tok->status;
    if (s != KV_TOKSTATUS_OK && s != KV_TOKSTATUS_EOF && s != KV_TOKSTATUS_STOP && s != KV_TOKSTATUS_REPORTED)
        type = ERRORTOKEN;
    out->type = type;
    return type;
}

}  // extern "C"

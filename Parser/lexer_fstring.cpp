// Parser/lexer_fstring.cpp: f-string and t-string scanning: the mode stack, literal text and format
// specs, and the expression text kept for debug fields and t-string interpolations.
// The expressions inside replacement fields are scanned by the normal lexer with the mode passed in.

#include "lexer_internal.h"

#include <string.h>

#include "Kavrel.h"

namespace kv {
namespace {

constexpr int kMaxModes = 150;   // slots; one fewer strings may be open at once
// The check comes before depth is raised, so a field may open at depth 0, 1 or 2, and a '{' met at
// depth 3 is refused.
constexpr int kMaxFieldDepth = 3;

// Kinds 2 and up select the t-string token types and lower ones the f-string types. Bit 0 of the
// same number marks a raw string, so it must not affect this choice.
int startType(int kind) { return kind >= 2 ? TSTRING_START : FSTRING_START; }
int middleType(int kind) { return kind >= 2 ? TSTRING_MIDDLE : FSTRING_MIDDLE; }
int endType(int kind) { return kind >= 2 ? TSTRING_END : FSTRING_END; }

// Returns a cleared slot on top of the stack, or nullptr with the error already set. Growing can
// move the stack, so a mode pointer obtained before a push must not be used after it.
KvLexerMode *pushMode(KvTokenizer *tok) {
    if (tok->mode_count >= kMaxModes - 1) {
        _KvTokenizer_Error(tok, "too many nested f-strings or t-strings");
        return nullptr;
    }
    if (tok->mode_count == tok->mode_capacity) {
        // Capacity goes to at least 4, then doubles: 4, 8, 16, 32, 64, 128, and the next step of
        // 256 is cut to 150.
        int cap = tok->mode_capacity < 4 ? 4 : tok->mode_capacity * 2;
        if (cap > kMaxModes) cap = kMaxModes;
        KvLexerMode *grown;
        // first_mode is stored inside the tokenizer and is not a heap block, so it cannot be given
        // to realloc. The first growth allocates a block and copies that single mode across.
        if (tok->mode_stack == &tok->first_mode) {
            grown = static_cast<KvLexerMode *>(KvMem_Malloc(sizeof(KvLexerMode) * static_cast<size_t>(cap)));
            if (grown) grown[0] = tok->first_mode;
        } else {
            grown = static_cast<KvLexerMode *>(KvMem_Realloc(tok->mode_stack, sizeof(KvLexerMode) * static_cast<size_t>(cap)));
        }
        // The stack pointer and capacity change only after this test, so a failed growth leaves
        // the old stack usable.
        if (!grown) {
            tok->status = KV_TOKSTATUS_NOMEM;
            KvErr_NoMemory();
            return nullptr;
        }
        tok->mode_stack = grown;
        tok->mode_capacity = cap;
    }
    // A reused slot still holds the fields of the string popped from it, including a
    // comment_ranges pointer that fstringMiddle has freed, and a newly grown slot holds garbage.
    // Both need this reset.
    KvLexerMode *m = &tok->mode_stack[tok->mode_count++];
    *m = KvLexerMode{};
    return m;
}

int middleToken(KvTokenizer *tok, KvLexedToken *out, KvLexerMode *mode, int64_t start, int64_t end) {
    int r = makeLexedToken(tok, out, middleType(mode->kind), start, end);
    out->raw = (mode->kind & 1) != 0;
    return r;
}

// A backslash before a brace: warn at the compiled text's own line, or, when the warning is an
// error, raise the short syntax error.
bool escapedBraceWarning(KvTokenizer *tok, int brace) {
    KvObject *msg = KvUnicode_FromFormat("\"\\%c\" is an invalid escape sequence. Such sequences will not work in the "
                                         "future. Did you mean \"\\\\%c\"? A raw string is also an option.",
                                         brace, brace);
    if (msg == nullptr) {
        tok->status = KV_TOKSTATUS_ERROR;
        return false;
    }
    int r = KvErr_WarnExplicitObject(KvExc_SyntaxWarning, msg, tok->filename ? tok->filename : Kv_None, tok->lineno,
                                     tok->module, nullptr);
    Kv_DECREF(msg);
    if (r == 0) return true;
    // Only the warning raised as an exception is swapped for the syntax error. Another exception
    // stays pending as it is, and both cases end with the error status.
    if (KvErr_ExceptionMatches(KvExc_SyntaxWarning)) {
        KvErr_Clear();
        _KvTokenizer_Error(tok, "\"\\%c\" is an invalid escape sequence. Did you mean \"\\\\%c\"? A raw string is also an option.",
                           brace, brace);
    }
    tok->status = KV_TOKSTATUS_ERROR;
    return false;
}

int unterminated(KvTokenizer *tok, KvLexedToken *out, KvLexerMode *mode, bool atEnd) {
    int current = tok->lineno;
    int startLine = static_cast<int32_t>(mode->start_pos & 0xFFFFFFFF);
    int64_t startCol = mode->start_pos >> 32;
    int64_t lineStart = mode->start - startCol;
    tok->cur = tok->inp;
    // Positions are offsets in the whole input, and source.base is the offset of the first byte
    // held in data, so it is subtracted before indexing.
    const char *text = tok->source.data + (lineStart - tok->source.base);
    int64_t len = tok->source.base + tok->source.used - lineStart;
    char letter = modeLetter(mode);
    if (mode->quote_size == 3)
        _KvTokenizer_ErrorAt(tok, text, len, startLine, startCol + 1, startCol + 1,
                             "unterminated triple-quoted %c-string literal (detected at line %d)", letter, current);
    else
        _KvTokenizer_ErrorAt(tok, text, len, startLine, startCol + 1, startCol + 1,
                             "unterminated %c-string literal (detected at line %d)", letter, current);
    // Set after the error has been reported, so that a triple-quoted string cut off by the end of
    // input can be told from other errors.
    if (atEnd && mode->quote_size == 3) tok->status = KV_TOKSTATUS_EOF_TRIPLE;
    return makeLexedToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
}

}  // namespace

// In incomplete-input mode the end of input inside a string is not an error yet: the text so far is
// handed back, marked, with the string's start as the stored location.
int incompleteAtEnd(KvTokenizer *tok, KvLexedToken *out, int type, int64_t start, int64_t stringStart,
                    int64_t startPos) {
    int64_t end = tok->cur;
    // The test against start keeps an empty text from ending before it begins.
    if (tok->line_newline_state != 0 && end > start && tokByte(tok, end - 1) == '\n') end--;
    tok->status = KV_TOKSTATUS_REPORTED;
    int64_t col = startPos >> 32;
    tok->error_location.lineno = static_cast<int32_t>(startPos & 0xFFFFFFFF);
    tok->error_location.col = static_cast<int32_t>(col + 1);
    tok->error_location.line = tok->source.data + (stringStart - col - tok->source.base);
    tok->error_location.inp = tok->inp;
    int r = makeLexedToken(tok, out, type, start, end);
    out->incomplete = 1;
    return r;
}

// Called with the opening quote already read. It looks ahead to choose between one and three
// quotes, pushes the mode that fstringMiddle will work from, and returns the start token.
int fstringStart(KvTokenizer *tok, KvLexedToken *out, int quote, int kind) {
    int size = 1;
    int c2 = _KvLexer_NextChar(tok);
    if (c2 == quote) {
        int c3 = _KvLexer_NextChar(tok);
        if (c3 == quote) {
            size = 3;
        } else {   // empty string: the next token is the end
            // Characters go back in reverse order of reading. For f"" the start token then ends
            // after the first quote, and fstringMiddle meets the second as the closing one.
            _KvLexer_backup(tok, c3);
            _KvLexer_backup(tok, c2);
        }
    } else {
        _KvLexer_backup(tok, c2);
    }
    int64_t startPos = tok->token_start_pos;
    KvLexerMode *m = pushMode(tok);
    if (!m) return makeLexedToken(tok, out, ERRORTOKEN, tok->start, tok->cur);
    m->state = 0;
    m->kind = kind;
    m->quote = static_cast<unsigned char>(quote);
    m->quote_size = static_cast<unsigned char>(size);
    // The bracket level outside the string. fstringMiddle compares the current level with it to
    // tell plain literal text from text inside an open field.
    m->start_level = tok->level;
    m->start = tok->start;
    m->start_pos = startPos;
    m->expr_start = m->expr_end = -1;
    return makeLexedToken(tok, out, startType(kind), tok->start, tok->cur);
}

// Stores the source text of the current field on the token, once per field: expr_end is -1 until
// the first call, and later calls return at once until the next '{' resets it. The text ends where
// the current token starts. Returns 0 also when there is nothing to keep, and -1 with the status
// set on failure.
int recordExpressionText(KvTokenizer *tok, KvLexerMode *mode, KvLexedToken *out) {
    if (mode->expr_end != -1) return 0;
    mode->expr_end = tok->start;
    bool keep = mode->debug || (mode->kind >= 2 && mode->depth == 1);
    // Text that begins before source.base is not in the buffer and cannot be copied.
    if (!keep || out->metadata || mode->expr_start < tok->source.base) return 0;
    // the expression text without the comments recorded inside it
    int64_t total = mode->expr_end - mode->expr_start;
    // Dropping comments only shortens the text, so its full length is enough, and the extra byte
    // keeps an empty expression from requesting zero bytes.
    char *text = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(total) + 1));
    if (!text) {
        tok->status = KV_TOKSTATUS_NOMEM;
        KvErr_NoMemory();
        return -1;
    }
    int64_t n = 0;
    int64_t p = mode->expr_start;
    for (int32_t i = 0; i < mode->comment_count; i++) {
        int64_t cs = mode->comment_ranges[2 * i], ce = mode->comment_ranges[2 * i + 1];
        // Ranges outside the part still to be copied are skipped; one starting before p would give
        // memcpy a negative length. With an expression at 10 to 30 and a comment at 15 to 20,
        // bytes 10 to 15 and 20 to 30 are copied.
        if (cs < p || ce > mode->expr_end) continue;
        memcpy(text + n, tok->source.data + (p - tok->source.base), static_cast<size_t>(cs - p));
        n += cs - p;
        p = ce;
    }
    memcpy(text + n, tok->source.data + (p - tok->source.base), static_cast<size_t>(mode->expr_end - p));
    n += mode->expr_end - p;
    KvObject *s = KvUnicode_DecodeUTF8(text, n, "strict");
    KvMem_Free(text);
    if (!s) {
        tok->status = KV_TOKSTATUS_ERROR;
        return -1;
    }
    out->metadata = s;
    return 0;
}

// Scans literal text or a format specification (state 2) up to a brace, the closing quotes or an
// error. What ends the text is usually put back, so the text is returned first and the next call
// meets the delimiter at its start. The mode must be the top of the stack, because closing the
// string pops it.
int fstringMiddle(KvTokenizer *tok, KvLexedToken *out, KvLexerMode *mode) {
    tok->start = tok->cur;
    setTokenStartPos(tok, tok->cur);
    int64_t start = tok->cur;
    bool raw = (mode->kind & 1) != 0;
    bool namedEscape = false;
    int quotes = 0;
    for (;;) {
        int c = _KvLexer_NextChar(tok);
        if (tok->status == KV_TOKSTATUS_ERROR || tok->status == KV_TOKSTATUS_DECODE)
            return makeLexedToken(tok, out, ERRORTOKEN, start, tok->cur);
        if (c == -1 || (mode->quote_size == 1 && c == '\n')) {
            if (c == -1 && tok->allow_incomplete)
                return incompleteAtEnd(tok, out, middleType(mode->kind), start, mode->start, mode->start_pos);
            if (c == '\n' && mode->state == 2) {
                char l = modeLetter(mode);
                _KvTokenizer_Error(tok, "%c-string: newlines are not allowed in format specifiers for single quoted %c-strings", l, l);
                return makeLexedToken(tok, out, ERRORTOKEN, start, tok->cur);
            }
            return unterminated(tok, out, mode, c == -1);
        }
        if (c == mode->quote) {
            // Fewer quotes than the delimiter needs are ordinary text, as in the two inside
            // """a""b""".
            if (++quotes < mode->quote_size) continue;
            // The string ends only when the quotes are the whole token. For abc""" the first call
            // puts three quotes back and returns abc, and the second returns the end token.
            if (tok->cur - mode->quote_size == start) {
                int kind = mode->kind;
                // Freed before the pop, since the next pushMode overwrites the slot and would lose
                // the pointer.
                KvMem_Free(mode->comment_ranges);
                tok->mode_count--;
                return makeLexedToken(tok, out, endType(kind), start, tok->cur);
            }
            for (int i = 0; i < mode->quote_size; i++) _KvLexer_backup(tok, mode->quote);
            return middleToken(tok, out, mode, start, tok->cur);
        }
        quotes = 0;
        // Text that follows a nested field inside a format specification is lexed in state 0
        // but still belongs to that specification (the outer field's bracket is open), so a
        // doubled brace there is not an escape: "}}" must close the nested spec and the field.
        bool literalText = mode->state == 0 && tok->level == mode->start_level;
        if (c == '{') {
            int c2 = _KvLexer_NextChar(tok);
            // Both braces are consumed but the token stops after the first, so a{{b gives a{ and
            // then b.
            if (literalText && c2 == '{') return middleToken(tok, out, mode, start, tok->cur - 1);
            _KvLexer_backup(tok, c2);
            _KvLexer_backup(tok, c);
            if (mode->depth >= kMaxFieldDepth) {
                _KvTokenizer_Error(tok, "%c-string: expressions nested too deeply", modeLetter(mode));
                return makeLexedToken(tok, out, ERRORTOKEN, start, tok->cur);
            }
            // Both characters were put back, so cur is at the '{' and the expression begins one
            // past it. The brace itself is left for lexNormal to read.
            mode->expr_start = tok->cur + 1;
            mode->expr_end = -1;
            mode->comment_count = 0;
            mode->state = 1;
            mode->depth++;
            mode->debug = 0;
            // With no text before the brace, the expression's token is returned directly instead
            // of an empty middle token.
            if (tok->cur == start) return lexNormal(tok, out, mode);
            return middleToken(tok, out, mode, start, tok->cur);
        }
        if (c == '}') {
            // This brace closes a \N{...} name, so it stays in the text and the token ends just
            // after it.
            if (namedEscape) {
                namedEscape = false;
                return middleToken(tok, out, mode, start, tok->cur);
            }
            int c2 = _KvLexer_NextChar(tok);
            if (literalText && c2 == '}') return middleToken(tok, out, mode, start, tok->cur - 1);
            _KvLexer_backup(tok, c2);
            // Here the brace closes a field, so it is put back and state 1 lets lexNormal handle
            // it.
            if (mode->state == 2 || tok->level != mode->start_level) {
                _KvLexer_backup(tok, c);
                mode->state = 1;
                if (tok->cur == start) return lexNormal(tok, out, mode);
                return middleToken(tok, out, mode, start, tok->cur);
            }
            // Text before a stray brace is returned first: ab} gives ab, and the next call finds
            // the brace at its start and reports it.
            if (tok->cur - 1 == start) {
                _KvTokenizer_Error(tok, "%c-string: single '}' is not allowed", modeLetter(mode));
                return makeLexedToken(tok, out, ERRORTOKEN, start, tok->cur);
            }
            _KvLexer_backup(tok, c);
            return middleToken(tok, out, mode, start, tok->cur);
        }
        if (c == '\\') {
            // Reading the next character here keeps an escaped quote from closing the string, in
            // raw strings too.
            int c2 = _KvLexer_NextChar(tok);
            if (c2 == '\r') c2 = _KvLexer_NextChar(tok);
            if (c2 == '{' || c2 == '}') {
                if (!raw && !escapedBraceWarning(tok, c2)) return makeLexedToken(tok, out, ERRORTOKEN, start, tok->cur);
                // The brace is put back and handled by the next pass, so a backslash does not stop
                // it from opening or closing a field.
                _KvLexer_backup(tok, c2);
            } else if (!raw && c2 == 'N') {
                int c3 = _KvLexer_NextChar(tok);
                // The '{' is consumed here, so it does not open a replacement field.
                if (c3 == '{') namedEscape = true;
                else _KvLexer_backup(tok, c3);
            }
        }
    }
}

}  // namespace kv

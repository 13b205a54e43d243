// Parser/tokenizer.cpp: tokenizer state, string input (encoding declaration, byte-order mark,
// UTF-8 check, line splitting), line delivery, and syntax errors at tokenizer positions.
// The string kind holds its whole text from creation; lines are exposed one at a time by moving inp.

#include "internal/tokenizer.h"

#include <stdarg.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/ref.h"
#include "tokenizer_internal.h"

namespace kv {
namespace {

constexpr const char *kEncodingHelp = "the reference manual's section on source encodings";

// s need not be terminated, as n bytes are copied and the terminator is added. Failure returns
// null without an exception; raising it is up to the caller.
char *copyCString(const char *s, size_t n) {
    char *out = static_cast<char *>(KvMem_Malloc(n + 1));
    if (!out) return nullptr;
    memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

bool isNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Declared encoding of one line [p, end): 1 found (*out owned), 0 none, -1 error.
// *blank is set when the line is blank or comment-only (a declaration may then follow on line 2).
int lineDeclaration(const char *p, const char *end, char **out, bool *blank) {
    *out = nullptr;
    *blank = false;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\f')) p++;
    if (p == end || *p == '\n' || *p == '\r') { *blank = true; return 0; }
    // A line that starts with code leaves *blank false, which also rules out a declaration on the
    // line after it.
    if (*p != '#') return 0;
    *blank = true;
    const char *lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') lineEnd++;
    // The word may stand anywhere in the comment and inside a longer one, so `# -*- coding:
    // latin-1 -*-` and `# encoding=utf-8` both match. Seven bytes must remain: the word and its
    // separator.
    for (const char *q = p; q + 7 <= lineEnd; q++) {
        if (memcmp(q, "coding", 6) != 0 || (q[6] != ':' && q[6] != '=')) continue;
        const char *n = q + 7;
        while (n < lineEnd && (*n == ' ' || *n == '\t')) n++;
        const char *e = n;
        while (e < lineEnd && isNameByte(static_cast<unsigned char>(*e))) e++;
        // A separator without a name after it does not end the search; a later match in the same
        // comment can still count.
        if (e == n) continue;
        // Twelve characters are enough for the comparisons below, whose longest prefix,
        // `iso-latin-1-`, has exactly that length. Anything longer is cut in this copy only.
        char lower[13];
        size_t len = static_cast<size_t>(e - n), k = 0;
        for (; k < len && k < 12; k++) {
            char c = n[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '_') c = '-';
            lower[k] = c;
        }
        lower[k] = '\0';
        auto is = [&](const char *name) { return strcmp(lower, name) == 0; };
        auto starts = [&](const char *pre) { return strncmp(lower, pre, strlen(pre)) == 0; };
        // Case and underscores are already evened out, so `UTF_8` and `utf-8-sig` both give
        // "utf-8". Later code compares with these two canonical spellings by strcmp; any other
        // name is returned as it was written.
        if (is("utf-8") || starts("utf-8-"))
            *out = copyCString("utf-8", 5);
        else if (is("latin-1") || is("iso-8859-1") || is("iso-latin-1") || starts("latin-1-") ||
                 starts("iso-8859-1-") || starts("iso-latin-1-"))
            *out = copyCString("iso-8859-1", 10);
        else
            *out = copyCString(n, len);
        if (!*out) { KvErr_NoMemory(); return -1; }
        return 1;
    }
    return 0;
}

// Returns the position behind the line ending, counting `\r\n` as one ending, or end when the last
// line has none.
const char *lineEndAfter(const char *p, const char *end) {
    while (p < end && *p != '\n' && *p != '\r') p++;
    if (p < end && *p == '\r') {
        p++;
        if (p < end && *p == '\n') p++;
    } else if (p < end) {
        p++;
    }
    return p;
}

// Offset of the first invalid UTF-8 sequence in [s, s+n), or -1 when valid.
int64_t firstInvalidUtf8(const unsigned char *s, int64_t n) {
    int64_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { i++; continue; }
        int need;
        // lo and hi limit just the second byte. They shut out overlong forms (after E0 and F0),
        // surrogates (after ED) and values above U+10FFFF (after F4). Further bytes use the full
        // 80 to BF range.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else return i;
        // A sequence needs the bytes i to i + need, so the last of them must lie below n. A
        // two-byte lead on the final byte fails here before anything past the end is read.
        if (i + need >= n) return i;   // truncated sequence
        if (s[i + 1] < lo || s[i + 1] > hi) return i;
        for (int k = 2; k <= need; k++)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
        i += need + 1;
    }
    return -1;
}

KvObject *fileNameOrNone(KvTokenizer *tok) {
    return tok->filename ? tok->filename : Kv_None;
}

// A column of -1 points at the last byte read, which is markLen bytes into text; the text
// itself may run on past it, to the end of the line, so that the whole line is quoted.
int raiseSyntaxErrorV(KvTokenizer *tok, KvObject *type, const char *text, int64_t textLen, int64_t markLen,
                      int lineno, int64_t col, int64_t endCol, const char *format, va_list va) {
    // The first error wins: once the status says ERROR, later reports are dropped and the
    // exception already set is kept. The status is set before the exception is built, so it holds
    // even if building fails.
    if (tok->status == KV_TOKSTATUS_ERROR) return ERRORTOKEN;
    tok->status = KV_TOKSTATUS_ERROR;
    kv::Ref msg{KvUnicode_FromFormatV(format, va)};
    if (!msg) return ERRORTOKEN;
    if (!text) { text = ""; textLen = markLen = 0; }
    // character columns: count the bytes that start a character
    auto charsIn = [&](int64_t bytes) {
        int64_t n = 0;
        for (int64_t i = 0; i < bytes && i < textLen; i++)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) n++;
        return n;
    };
    // Incoming columns are 1-based byte columns and zero is passed through. In `é = ?` the
    // question mark is byte 6; the 5 bytes before it hold 4 characters, so the reported column is
    // 5.
    int64_t c = col == -1 ? charsIn(markLen) : (col > 0 ? 1 + charsIn(col - 1) : col);
    // An end of -1 means the same place as the start.
    int64_t e = endCol == -1 ? c : (endCol > 0 ? 1 + charsIn(endCol - 1) : endCol);
    const char *nl = static_cast<const char *>(memchr(text, '\n', static_cast<size_t>(textLen)));
    int64_t lineLen = nl ? nl - text : textLen;
    // "replace" lets a line with broken UTF-8 still be quoted, so the report does not fail on the
    // very text it complains about.
    kv::Ref line{KvUnicode_DecodeUTF8(text, lineLen, "replace")};
    if (!line) return ERRORTOKEN;
    kv::Ref ln{KvLong_FromSsize_t(lineno)}, co{KvLong_FromSsize_t(c)}, ec{KvLong_FromSsize_t(e)};
    if (!ln || !co || !ec) return ERRORTOKEN;
    // The tuple is what SyntaxError takes: file, line, column, text, end line, end column. The
    // line number appears twice because errors raised here stay within one line.
    kv::Ref loc{KvTuple_Pack(6, fileNameOrNone(tok), ln.get(), co.get(), line.get(), ln.get(), ec.get())};
    if (!loc) return ERRORTOKEN;
    kv::Ref args{KvTuple_Pack(2, msg.get(), loc.get())};
    if (!args) return ERRORTOKEN;
    kv::Ref exc{KvObject_Call(type, args.get(), nullptr)};
    if (!exc) return ERRORTOKEN;
    KvErr_SetObject(type, exc.get());
    return ERRORTOKEN;
}

int currentLineError(KvTokenizer *tok, KvObject *type, int64_t col, int64_t endCol, bool toInput,
                     const char *format, va_list va) {
    const char *text = "";
    int64_t len = 0, mark = 0;
    // Offsets in the tokenizer count from the start of the whole input, and source.base is the
    // offset of the first byte still held. With no line begun (-1), or one that starts before the
    // held part, the error is reported with empty text.
    if (tok->line_start >= 0 && tok->line_start >= tok->source.base) {
        text = tok->source.data + (tok->line_start - tok->source.base);
        mark = tok->cur - tok->line_start;
        // The tokenizer's own errors quote the line as far as it has read; the statuses the
        // parser reports quote what is buffered of the line (and, for a string, more lines,
        // which the quoting cuts at the first line end).
        len = toInput && tok->inp > tok->cur ? tok->inp - tok->line_start : mark;
    }
    return raiseSyntaxErrorV(tok, type, text, len, mark, tok->lineno, col, endCol, format, va);
}

// col serves as start and end alike, so the error marks a single position.
int raiseCurrent(KvTokenizer *tok, KvObject *type, int64_t col, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int r = currentLineError(tok, type, col, col, true, format, va);
    va_end(va);
    return r;
}

// Latin-1, the one declared encoding converted here: every byte is its own code point, so
// no codec is needed.
char *latin1ToUtf8(const char *s, size_t n, size_t *outLen) {
    size_t need = 0;
    // The size is worked out first: ASCII stays one byte and all else becomes two. The byte 0xE9
    // turns into C3 A9.
    for (size_t i = 0; i < n; i++) need += (static_cast<unsigned char>(s[i]) < 0x80) ? 1 : 2;
    char *out = static_cast<char *>(KvMem_Malloc(need + 1));
    if (!out) return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out[k++] = static_cast<char>(c);
        } else {
            out[k++] = static_cast<char>(0xC0 | (c >> 6));
            out[k++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[k] = '\0';
    *outLen = k;
    return out;
}

// newlineMode decides how the text may end. 0 keeps an unfinished last line as it is, any other
// value completes it, and 2 also adds an empty line after a text that already ended in `\n`.
// final_newline_state records which of these took place.
bool fillFromText(KvTokenizer *tok, const char *text, size_t n, int newlineMode) {
    const char *p = text, *end = text + n;
    KvTokSourceText *src = &tok->source;
    while (p < end) {
        const char *e = kv::lineEndAfter(p, end);
        const char *body = e;
        bool hasEnd = false;
        // Both tests run in turn, so `\n`, `\r` and `\r\n` all come off the body and every ended
        // line goes through the same append call.
        if (body > p && body[-1] == '\n') { body--; hasEnd = true; }
        if (body > p && body[-1] == '\r') { body--; hasEnd = true; }
        int64_t r;
        if (hasEnd || newlineMode != 0) {
            r = _KvTok_SourceAppendLineWithNewline(src, p, body - p);
            // Only the last line can lack an ending, so this marks the final newline as added and
            // not part of the text.
            if (!hasEnd) tok->input->final_newline_state = 1;
        } else {
            r = _KvTok_SourceAppendLine(src, p, body - p);
        }
        if (r < 0) return false;
        p = e;
    }
    // An empty text gets no extra line. The state test keeps this from following a newline that
    // was added above.
    if (newlineMode == 2 && n > 0 && text[n - 1] == '\n' && tok->input->final_newline_state == 0) {
        if (_KvTok_SourceAppendLineWithNewline(src, "", 0) < 0) return false;
        tok->input->final_newline_state = 2;
    }
    return true;
}

}  // namespace

namespace tokread {
int lineDeclaration(const char *p, const char *end, char **out, bool *blank) {
    return kv::lineDeclaration(p, end, out, blank);
}
/// A decoding failure as a SyntaxError naming the file: a SyntaxError gets the file name, any
/// other error (no such codec, bad bytes) becomes SyntaxError(text, (file, 0, -1, None)).
static void raiseAsSyntaxError(KvObject *filename) {
    Ref name = filename ? Ref::borrow(filename) : Ref(KvUnicode_FromString("<string>"));
    if (!name) return;
    // Must be called with an exception pending. An existing SyntaxError keeps its message and
    // position and just gains the file name; if setting that attribute fails, the new failure is
    // what remains.
    if (KvErr_ExceptionMatches(KvExc_SyntaxError)) {
        Ref exc(KvErr_GetRaisedException());
        if (KvObject_SetAttrString(exc.get(), "filename", name.get()) < 0) return;
        KvErr_SetRaisedException(exc.release());
        return;
    }
    Ref exc(KvErr_GetRaisedException());
    Ref text(KvObject_Str(exc.get()));
    if (!text) return;
    Ref args(Kv_BuildValue("(O(OiiO))", text.get(), name.get(), 0, -1, Kv_None));
    if (args) KvErr_SetObject(KvExc_SyntaxError, args.get());
}

// Returns a terminated buffer that the caller frees, with its length in *outLen. On failure it
// returns null with both the status and an exception set.
char *decodeToUtf8(KvTokenizer *tok, const char *encoding, const char *s, size_t n, const char *errors,
                   size_t *outLen) {
    // Matches the canonical name that lineDeclaration returns, so the various Latin-1 spellings
    // all come this way.
    if (strcmp(encoding, "iso-8859-1") == 0) {
        char *out = kv::latin1ToUtf8(s, n, outLen);
        if (!out) {
            tok->status = KV_TOKSTATUS_NOMEM;
            KvErr_NoMemory();
        }
        return out;
    }
    Ref text(KvUnicode_Decode(s, static_cast<Kv_ssize_t>(n), encoding, errors));
    Kv_ssize_t len = 0;
    // Each step runs only if the one before it worked, so a single test of out covers all
    // failures. If utf8 is set, it was the allocation that failed and no exception exists yet;
    // otherwise the codec has left its own.
    const char *utf8 = text ? KvUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
    char *out = utf8 ? static_cast<char *>(KvMem_Malloc(static_cast<size_t>(len) + 1)) : nullptr;
    if (!out) {
        if (utf8) KvErr_NoMemory();
        bool memory = KvErr_ExceptionMatches(KvExc_MemoryError);
        tok->status = memory ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_DECODE;
        if (!memory) raiseAsSyntaxError(tok->filename);
        return nullptr;
    }
    memcpy(out, utf8, static_cast<size_t>(len) + 1);
    *outLen = static_cast<size_t>(len);
    return out;
}
// Expects a pending exception. A memory error is kept as it is; any other is turned into a
// SyntaxError.
void decodeFailed(KvTokenizer *tok) {
    bool memory = KvErr_ExceptionMatches(KvExc_MemoryError);
    tok->status = memory ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_DECODE;
    if (!memory) raiseAsSyntaxError(tok->filename);
}
int64_t firstInvalidUtf8(const unsigned char *s, int64_t n) { return kv::firstInvalidUtf8(s, n); }
void nonUtf8Error(KvTokenizer *tok, const char *line, int64_t bad, int lineno) {
    bool named = tok->filename != nullptr;
    // bad is an offset into line and is passed as the text length, so the quoted text stops just
    // before the offending byte. Column 0 is passed through unchanged.
    _KvTokenizer_ErrorAt(tok, line, bad, lineno, 0, 0,
                         "Non-UTF-8 code starting with '\\x%.2x'%s%V on line %i, but no encoding "
                         "declared; see %s for details",
                         static_cast<unsigned char>(line[bad]), named ? " in file " : "",
                         named ? tok->filename : nullptr, "", lineno, kEncodingHelp);
}
}  // namespace tokread

}  // namespace kv

extern "C" int _KvTokenizer_RaiseStatusError(KvTokenizer *tok) noexcept {
    // An exception that is already set is more exact than the status, so it is kept.
    if (KvErr_Occurred()) return -1;
    // the builders mark the tokenizer failed; the status must keep naming the cause
    int saved = tok->status;
    // The status must be cleared first, because the raising code returns at once when it finds
    // ERROR there. It is put back at the end.
    tok->status = KV_TOKSTATUS_OK;
    switch (saved) {
    case KV_TOKSTATUS_TABSPACE:
        kv::raiseCurrent(tok, KvExc_TabError, 1, "inconsistent use of tabs and spaces in indentation");
        break;
    case KV_TOKSTATUS_TOODEEP:
        kv::raiseCurrent(tok, KvExc_IndentationError, 1, "too many levels of indentation");
        break;
    case KV_TOKSTATUS_DEDENT:
        kv::raiseCurrent(tok, KvExc_IndentationError, -1, "unindent does not match any outer indentation level");
        break;
    case KV_TOKSTATUS_LINECONT:
        // cur is one past the last byte read, so the difference is that byte's 1-based column.
        kv::raiseCurrent(tok, KvExc_SyntaxError, tok->cur - tok->line_start,
                     "unexpected character after line continuation character");
        break;
    case KV_TOKSTATUS_EOF:
        // The innermost open bracket is named. Its stored column is 0-based, hence the + 1.
        if (tok->level > 0)
            kv::raiseCurrent(tok, KvExc_SyntaxError, tok->parencolstack[tok->level - 1] + 1, "'%c' was never closed",
                         tok->parenstack[tok->level - 1]);
        else
            kv::raiseCurrent(tok, KvExc_SyntaxError, -1, "unexpected EOF while parsing");
        break;
    case KV_TOKSTATUS_COLUMN_OVERFLOW:
        KvErr_SetString(KvExc_OverflowError, "Parser column offset overflow - source line is too big");
        break;
    case KV_TOKSTATUS_NOMEM:
        KvErr_NoMemory();
        break;
    default:
        kv::raiseCurrent(tok, KvExc_SyntaxError, 1, "unknown parsing error");
        break;
    }
    tok->status = saved;
    return -1;
}


extern "C" {

KvTokenizer *_KvTokenizer_Create(int kind) noexcept {
    // The memory is zeroed, so just the fields whose start value is not zero are set below. The
    // result is to be freed with _KvTokenizer_Release.
    auto *tok = static_cast<KvTokenizer *>(KvMem_Calloc(1, sizeof(KvTokenizer)));
    if (!tok) {
        KvErr_NoMemory();
        return nullptr;
    }
    tok->input = static_cast<KvTokenizerInput *>(KvMem_Calloc(1, sizeof(KvTokenizerInput)));
    if (!tok->input) {
        KvMem_Free(tok);
        KvErr_NoMemory();
        return nullptr;
    }
    tok->input->kind = kind;
    tok->status = KV_TOKSTATUS_OK;
    tok->atbol = 1;
    // -1 stands for "none" here and in line_start, since 0 is a valid offset.
    tok->start = -1;
    tok->line_start = -1;
    // Two 32-bit halves packed into one value, both set to -1, so all 64 bits are ones.
    tok->token_start_pos = static_cast<int64_t>(static_cast<uint32_t>(-1)) | (INT64_C(-1) << 32);
    // The stack starts out on a slot inside the tokenizer itself. _KvTokenizer_Release compares
    // against this address, as that slot must not be freed.
    tok->mode_stack = &tok->first_mode;
    tok->mode_capacity = 1;
    return tok;
}

// With utf8 set the text is taken as UTF-8 and neither searched for a declaration nor checked.
// Otherwise a byte-order mark and the first two lines settle the encoding, and the text is either
// converted or checked. Returns null on failure, after releasing the half-built tokenizer.
KvTokenizer *_KvTokenizer_OverText(const char *text, int utf8, int newline_mode) noexcept {
    if (!text) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvTokenizer *tok = _KvTokenizer_Create(KV_TOKINPUT_STRING);
    if (!tok) return nullptr;
    size_t n = strlen(text);
    char *converted = nullptr;
    bool check = false;
    if (utf8) {
        if (_KvTokenizer_SetEncoding(tok, "utf-8") < 0) goto fail;
    } else {
        const char *end = text + n;
        bool bom = n >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0;
        if (bom) { text += 3; n -= 3; }
        char *enc = nullptr;
        bool blank = false;
        int declLine = 1;
        const char *l1end = kv::lineEndAfter(text, end);
        int r = kv::lineDeclaration(text, l1end, &enc, &blank);
        // The second line is looked at only when the first is blank or a comment. On an error r is
        // -1 and this step is passed over.
        if (r == 0 && blank) {
            declLine = 2;
            r = kv::lineDeclaration(l1end, kv::lineEndAfter(l1end, end), &enc, &blank);
        }
        if (r < 0) goto fail;
        if (r == 1) {
            // A byte-order mark already says UTF-8, so a declaration of something else is a
            // contradiction. enc appears in the message and can be freed only after that.
            if (bom && strcmp(enc, "utf-8") != 0) {
                const char *ls = declLine == 1 ? text : l1end;
                const char *le = ls;
                while (le < end && *le != '\n' && *le != '\r') le++;
                tok->lineno = declLine;
                _KvTokenizer_ErrorAt(tok, ls, le - ls, declLine, 0, le - ls + 1, "encoding problem: %s with BOM", enc);
                KvMem_Free(enc);
                goto fail;
            }
            // Ownership of the name moves to the tokenizer, which frees it on release.
            tok->input->encoding = enc;
        } else if (bom) {
            if (_KvTokenizer_SetEncoding(tok, "utf-8") < 0) goto fail;
        }
        const char *e = tok->input->encoding;
        if (e && strcmp(e, "utf-8") != 0) {
            size_t len = 0;
            converted = kv::tokread::decodeToUtf8(tok, e, text, n, "strict", &len);
            if (!converted) goto fail;
            // From here text points into converted, which has to stay alive until the lines are in
            // the source store.
            text = converted;
            n = len;
        } else {
            // Only bytes used without conversion need the UTF-8 check.
            check = true;
        }
    }
    if (!kv::fillFromText(tok, text, n, newline_mode)) {
        tok->status = KV_TOKSTATUS_NOMEM;
        goto fail;
    }
    // The check runs on the stored text, where each ended line closes with `\n`, so lines can be
    // counted by that character alone.
    if (check && tok->source.used > 0) {
        const auto *s = reinterpret_cast<const unsigned char *>(tok->source.data);
        int64_t bad = kv::firstInvalidUtf8(s, tok->source.used);
        if (bad >= 0) {
            int line = 1;
            int64_t ls = 0;
            // For `a`, newline, `b`, 0xFF the bad offset is 3: the loop passes one newline, so
            // line is 2 and ls is 2, and the quoted text is the single byte `b`.
            for (int64_t i = 0; i < bad; i++)
                if (s[i] == '\n') { line++; ls = i + 1; }
            bool named = tok->filename != nullptr;
            _KvTokenizer_ErrorAt(tok, tok->source.data + ls, bad - ls, line, 0, 0,
                                 "Non-UTF-8 code starting with '\\x%.2x'%s%V on line %i, but no encoding "
                                 "declared; see %s for details",
                                 s[bad], named ? " in file " : "", named ? tok->filename : nullptr, "", line,
                                 kv::kEncodingHelp);
            goto fail;
        }
    }
    KvMem_Free(converted);
    // All positions start equal, so no input is visible until _KvTokenizer_NextLine moves inp.
    tok->buf_start = tok->cur = tok->inp = tok->source.base;
    return tok;
fail:
    KvMem_Free(converted);
    _KvTokenizer_Release(tok);
    return nullptr;
}

int _KvTokenizer_SetEncoding(KvTokenizer *tok, const char *name) noexcept {
    char *copy = kv::copyCString(name, strlen(name));
    // The copy is made before the old name is freed, so a failed allocation leaves the encoding
    // unchanged, and name may even be the current encoding string.
    if (!copy) {
        tok->status = KV_TOKSTATUS_NOMEM;
        KvErr_NoMemory();
        return -1;
    }
    KvMem_Free(tok->input->encoding);
    tok->input->encoding = copy;
    return 0;
}

void _KvTokenizer_SetFilename(KvTokenizer *tok, KvObject *filename, KvObject *module) noexcept {
    // The new references are taken before the old ones are dropped, so passing the object already
    // stored is fine. Null clears the field.
    Kv_XINCREF(filename);
    Kv_XINCREF(module);
    Kv_XSETREF(tok->filename, filename);
    Kv_XSETREF(tok->module, module);
}

// Returns 1 when another line has become visible and 0 when none has, with the reason in status.
// The other input kinds have readers of their own; the rest handles text that is held in full.
int _KvTokenizer_NextLine(KvTokenizer *tok) noexcept {
    if (tok->input->kind == KV_TOKINPUT_FILE) return kv::tokread::fileNextLine(tok);
    if (tok->input->kind == KV_TOKINPUT_READLINE) return kv::tokread::readlineNextLine(tok);
    if (tok->input->kind == KV_TOKINPUT_INTERACTIVE) return kv::tokread::interactiveNextLine(tok);
    int64_t end = tok->source.base + tok->source.used;
    if (tok->inp >= end) {
        // The end of the input sets just the status, without an exception.
        tok->status = KV_TOKSTATUS_EOF;
        return 0;
    }
    // Checked before the increment below, which would otherwise overflow the counter.
    if (tok->lineno >= INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "too many tokenizer source lines");
        tok->status = KV_TOKSTATUS_ERROR;
        return 0;
    }
    int64_t lineOffset = tok->inp;
    const char *p = tok->source.data + (lineOffset - tok->source.base);
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - lineOffset)));
    // Points past the newline, or to the end of the text when the last line has none.
    int64_t next = nl ? lineOffset + (nl - p) + 1 : end;
    bool last = next >= end;
    // Inside a token or a string mode these positions stay put, so a token that spans lines keeps
    // its beginning and its text remains one stretch up to inp.
    if (tok->start < 0 && tok->mode_count == 0) {
        tok->cur = tok->buf_start = tok->line_start = lineOffset;
    }
    tok->inp = next;
    tok->lineno++;
    // The state about an added newline concerns the last line only; earlier lines report 0.
    tok->line_newline_state = last ? tok->input->final_newline_state : 0;
    return 1;
}

// Accepts null and a tokenizer whose setup stopped halfway, which is what the failure path of
// _KvTokenizer_OverText relies on.
void _KvTokenizer_Release(KvTokenizer *tok) noexcept {
    if (!tok) return;
    Kv_CLEAR(tok->filename);
    Kv_CLEAR(tok->module);
    if (tok->input) {
        KvMem_Free(tok->input->encoding);
        KvMem_Free(tok->input->raw);
        KvMem_Free(tok->input->decoded);
        Kv_CLEAR(tok->input->readline);
        Kv_CLEAR(tok->input->decoder);
        for (int i = 0; i < 2; i++) KvMem_Free(tok->input->pending[i]);
        KvMem_Free(tok->input);
    }
    _KvTok_SourceClear(&tok->source);
    // The ranges hang off the stack entries, so they go before the stack itself.
    for (int32_t i = 0; i < tok->mode_count; i++) KvMem_Free(tok->mode_stack[i].comment_ranges);
    if (tok->mode_stack != &tok->first_mode) KvMem_Free(tok->mode_stack);
    KvMem_Free(tok);
}

// The file name, module and encoding are handed out without new references or copies. A snapshot
// is therefore good only while the tokenizer lives and these fields are not replaced.
void _KvTokenizer_Snapshot(const KvTokenizer *tok, KvTokenizerSnapshot *out) noexcept {
    *out = KvTokenizerSnapshot{};
    out->status = tok->status;
    out->line_newline_state = tok->line_newline_state;
    out->error_location = tok->error_location;
    out->lineno = tok->lineno;
    // A 0-based byte column, or -1 before the first line.
    out->col = tok->line_start >= 0 ? tok->cur - tok->line_start : -1;
    out->cur = tok->cur;
    out->buf_start = tok->buf_start;
    out->inp = tok->inp;
    out->line_start = tok->line_start;
    out->level = tok->level;
    // Describes the innermost open bracket. With none open the column is -1 and the other two
    // fields keep the zero from the reset above.
    if (tok->level > 0) {
        out->paren_char = static_cast<unsigned char>(tok->parenstack[tok->level - 1]);
        out->paren_lineno = tok->parenlinenostack[tok->level - 1];
        out->paren_col = tok->parencolstack[tok->level - 1];
    } else {
        out->paren_col = -1;
    }
    out->in_string_mode = tok->mode_count > 0;
    out->interactive = tok->input->kind == KV_TOKINPUT_INTERACTIVE;
    out->from_stream = 0;
    out->filename = tok->filename;
    out->module = tok->module;
    out->encoding = tok->input->encoding;
}

const char *_KvTokenizer_SourceStart(const KvTokenizer *tok) noexcept {
    int kind = tok->input->kind;
    // These two kinds have no start to hand out and give null; the others get at least an empty
    // string, even when nothing is stored yet.
    if (kind == KV_TOKINPUT_FILE || kind == KV_TOKINPUT_READLINE) return nullptr;
    return tok->source.data ? tok->source.data : "";
}

int _KvTokenizer_ErrorAt(KvTokenizer *tok, const char *text, int64_t text_len, int lineno, int64_t col,
                         int64_t end_col, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    // The length is passed twice, so a column of -1 points at the last character of the given
    // text.
    int r = kv::raiseSyntaxErrorV(tok, KvExc_SyntaxError, text, text_len, text_len, lineno, col, end_col, format, va);
    va_end(va);
    return r;
}

int _KvTokenizer_Error(KvTokenizer *tok, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    // Both columns are -1, which marks the last character read, and the line is quoted only that
    // far.
    int r = kv::currentLineError(tok, KvExc_SyntaxError, -1, -1, false, format, va);
    va_end(va);
    return r;
}

int _KvTokenizer_ErrorRange(KvTokenizer *tok, int64_t col, int64_t end_col, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int r = kv::currentLineError(tok, KvExc_SyntaxError, col, end_col, false, format, va);
    va_end(va);
    return r;
}

// Returns 0 when work may go on. On -1 the status is ERROR and an exception is pending.
int _KvTokenizer_Warn(KvTokenizer *tok, KvObject *category, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    kv::Ref msg{KvUnicode_FromFormatV(format, va)};
    va_end(va);
    if (!msg) {
        tok->status = KV_TOKSTATUS_ERROR;
        return -1;
    }
    // Reported where the compiled text is, not at the Kavrel frame that asked for the compile.
    if (KvErr_WarnExplicitObject(category, msg.get(), tok->filename ? tok->filename : Kv_None, tok->lineno, tok->module,
                                 nullptr) == 0)
        return 0;
    // When a filter has made the warning an error, it is raised again as a SyntaxError with the
    // same message, so that it carries the position in the source.
    if (KvErr_ExceptionMatches(category)) {
        KvErr_Clear();
        _KvTokenizer_Error(tok, "%U", msg.get());
    }
    // Needed for exceptions of other kinds, which skip the branch above and would leave the status
    // untouched.
    tok->status = KV_TOKSTATUS_ERROR;
    return -1;
}

}  // extern "C"

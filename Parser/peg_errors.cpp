// Parser/peg_errors.cpp: building the syntax error a failed parse reports: positions (byte columns
// in, 1-based character offsets out), the quoted source line, tokenizer statuses, decode errors,
// unclosed brackets, incomplete input, the rest-of-input scan and the `_metadata` tuple.
// The first error raised in a parse stands: every raiser does nothing while error_indicator is set
// and an exception is pending.

#include <string.h>

#include "Kavrel.h"
#include "internal/parser.h"
#include "peg_internal.h"

namespace kv::peg {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts characters:
// in "é" (C3 A9) only C3 passes.
bool isLead(unsigned char c) { return (c & 0xC0) != 0x80; }

/// Line `lineno` of the held source, or a null pointer.
const char *heldLineView(const KvTokenizer *tok, int lineno, int64_t *len) {
    const KvTokSourceText &src = tok->source;
    if (!src.data || src.lines <= 0 || lineno < 1) return nullptr;
    int first = tok->input->kind == KV_TOKINPUT_STRING ? 1 : tok->lineno - src.lines + 1;
    if (first < 1) first = 1;
    int index = lineno - first + 1;
    // A line outside the held range gives null with no exception set; callers rely on that to tell
    // "not held" from a failure.
    if (index < 1 || index > src.lines) return nullptr;
    return _KvTok_SourceLineView(&src, index, len);
}

KvObject *emptyStr() { return KvUnicode_FromString(""); }

/// The line quoted in a syntax error: new str, or null with the error set.
KvObject *errorLine(KvPegParser *p, int lineno) {
    KvTokenizer *tok = p->tok;
    // For a file parsed as a whole, the line is looked up by file name with the input's encoding,
    // because the held text may no longer reach back to it. Without a result the held text is
    // tried next.
    if (tok->input->kind == KV_TOKINPUT_FILE && p->start_rule == Kv_file_input && tok->filename &&
        KvUnicode_Check(tok->filename)) {
        KvObject *line = _KvErr_ProgramDecodedTextObject(tok->filename, lineno, tok->input->encoding);
        if (line) {
            // the file's own line ends in its newline; the error text does not
            Kv_ssize_t n = KvUnicode_GetLength(line);
            while (n > 0) {
                Kv_UCS4 c = KvUnicode_READ_CHAR(line, n - 1);
                if (c != '\n' && c != '\r') break;
                n--;
            }
            // Runs only when something was trimmed: "abc\r\n" has length 5 and n ends at 3. If the
            // substring fails, line becomes null and is returned with that error set.
            if (n != KvUnicode_GetLength(line)) Kv_SETREF(line, KvUnicode_Substring(line, 0, n));
            return line;
        }
    }
    KvObject *line = heldLine(p, lineno);
    // Null with an exception means decoding failed and is passed on; null without one means the
    // line is not held, and the error then quotes an empty line.
    if (line || KvErr_Occurred()) return line;
    return emptyStr();
}

// Turns a 1-based byte column into a 1-based character column by counting the characters begun
// within the first byteOffset bytes. In "é = 1" the "=" is at byte column 4, and those 4 bytes
// begin 3 characters, so the result is 3. When the line has no UTF-8 form the byte value is kept,
// so that the report still goes out.
Kv_ssize_t charOffsetIn(KvObject *line, Kv_ssize_t byteOffset) {
    Kv_ssize_t n = _KvParser_CharOffset(line, byteOffset);
    if (n < 0) KvErr_Clear();
    return n < 0 ? byteOffset : n;
}

}  // namespace

// Null has two meanings, so callers must check for a pending exception: none is set when the line
// is not held, one is when making the str failed. Malformed bytes are replaced, not rejected, so
// quoting a bad line does not raise a second error.
KvObject *heldLine(KvPegParser *p, int lineno) noexcept {
    int64_t len = 0;
    const char *s = heldLineView(p->tok, lineno, &len);
    if (!s) return nullptr;
    return KvUnicode_DecodeUTF8(s, static_cast<Kv_ssize_t>(len), "replace");
}

// Token columns are 0-based and _KvParser_RaiseErrorAt takes 1-based ones, hence the + 1 on both
// ends.
void raiseAtToken(KvPegParser *p, KvObject *type, const KvParserToken *t, const char *format, va_list va) noexcept {
    KvTokenizer *tok = p->tok;
    int col;
    if (t->col_offset == -1) {
        // tokens without a column (INDENT, DEDENT, errors) take the tokenizer's position
        if (tok->error_location.lineno > 0 && tok->error_location.col > 0)
            col = tok->error_location.col;
        else if (tok->cur == tok->buf_start || tok->line_start < 0)
            col = 0;
        else
            col = static_cast<int>(tok->cur - tok->line_start);
    } else {
        col = t->col_offset + 1;
    }
    // -1 means there is no end column and must stay -1; adding 1 would make it 0.
    int endCol = t->end_col_offset == -1 ? -1 : t->end_col_offset + 1;
    _KvParser_RaiseErrorAt(p, type, t->lineno, col, t->end_lineno, endCol, format, va);
}

void raiseAtToken(KvPegParser *p, KvObject *type, const KvParserToken *t, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    raiseAtToken(p, type, t, format, va);
    va_end(va);
}

// Turns the tokenizer's status into an exception and returns -1 on every path. The order of the
// checks matters: a decode failure is rewrapped, any other pending exception stands, then
// incomplete input is considered, and only then does the status choose a message.
int raiseTokenizerError(KvPegParser *p) noexcept {
    KvTokenizer *tok = p->tok;
    // Must come before the pending-exception check: the decode error is itself pending here, and
    // that check would return it without its "(unicode error)" wrapping and source position.
    if (tok->status == KV_TOKSTATUS_DECODE) {
        p->error_indicator = 1;
        _KvParser_RaiseDecodeError(p, nullptr);
        return -1;
    }
    if (KvErr_Occurred()) {
        p->error_indicator = 1;
        return -1;
    }
    // Setting the flag now does not silence the raisers below, since they hold back only when an
    // exception is pending as well.
    p->error_indicator = 1;
    int status = tok->status;
    if ((p->flags & KV_PARSER_ALLOW_INCOMPLETE) &&
        (status == KV_TOKSTATUS_EOF || status == KV_TOKSTATUS_REPORTED)) {
        _KvParser_RaiseIncompleteInput(p);
        return -1;
    }
    int line = tok->lineno;
    switch (status) {
    case KV_TOKSTATUS_EOF:
        // An open bracket explains the early end better than the end itself, so the innermost one
        // is reported at the place where it was opened.
        if (tok->level > 0)
            _KvParser_RaiseUnclosedBracket(p);
        else
            _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "unexpected EOF while parsing");
        break;
    case KV_TOKSTATUS_INTERRUPTED:
        if (!KvErr_Occurred()) KvErr_SetNone(KvExc_KeyboardInterrupt);
        break;
    case KV_TOKSTATUS_NOMEM:
        KvErr_NoMemory();
        break;
    case KV_TOKSTATUS_TABSPACE:
        _KvParser_RaiseErrorKnownLocation(p, KvExc_TabError, line, 0, line, -1,
                                          "inconsistent use of tabs and spaces in indentation");
        break;
    case KV_TOKSTATUS_TOODEEP:
        _KvParser_RaiseErrorKnownLocation(p, KvExc_IndentationError, line, 0, line, -1,
                                          "too many levels of indentation");
        break;
    case KV_TOKSTATUS_DEDENT:
        _KvParser_RaiseError(p, KvExc_IndentationError, 0, "unindent does not match any outer indentation level");
        break;
    case KV_TOKSTATUS_LINECONT: {
        // The cursor is past the offending character, and the raiser adds 1 to the column. With 6
        // bytes consumed, 5 is passed and column 6 is reported, the last byte read.
        int64_t col = tok->line_start >= 0 ? tok->cur - tok->line_start : 0;
        _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, line, static_cast<int>(col > 0 ? col - 1 : 0), line,
                                          -1, "unexpected character after line continuation character");
        break;
    }
    case KV_TOKSTATUS_COLUMN_OVERFLOW:
        // Set directly, so this is a plain OverflowError without line, column or quoted text.
        KvErr_SetString(KvExc_OverflowError, "Parser column offset overflow - source line is too big");
        break;
    case KV_TOKSTATUS_REPORTED:
        break;
    default:
        _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, line, 0, line, -1, "unknown parsing error");
        break;
    }
    return -1;
}

}  // namespace kv::peg

extern "C" {

// The other raisers for located errors end up here. Columns are 1-based byte columns, with 0 or
// less meaning none, or KV_PARSER_CURRENT_POS for the tokenizer's position. The result is null in
// every case; if a step of building the error fails, the exception from that step is left pending
// instead.
void *_KvParser_RaiseErrorAt(KvPegParser *p, KvObject *type, int lineno, int col_offset, int end_lineno,
                             int end_col_offset, const char *format, va_list va) KV_NOEXCEPT {
    if (p->error_indicator && KvErr_Occurred()) return nullptr;
    p->error_indicator = 1;
    KvTokenizer *tok = p->tok;
    KvTokenizerSnapshot snap;
    _KvTokenizer_Snapshot(tok, &snap);
    // Incomplete input is reported where the tokenizer recorded the error, whatever location the
    // caller passed, and without an end column.
    if (type == reinterpret_cast<KvObject *>(&_KvExc_IncompleteInputError) && snap.error_location.lineno > 0) {
        lineno = snap.error_location.lineno;
        col_offset = snap.error_location.col;
        end_lineno = lineno;
        end_col_offset = -1;
    }
    int64_t currentCol = snap.col >= 0 ? snap.col : 0;
    // The placeholders must be resolved before the column tests below, which would take them for
    // real numbers. The snapshot's column is 0-based, so a start at 7 becomes 8.
    if (end_lineno == KV_PARSER_CURRENT_POS) end_lineno = snap.lineno;
    if (end_col_offset == KV_PARSER_CURRENT_POS) end_col_offset = static_cast<int>(currentCol);
    if (col_offset == KV_PARSER_CURRENT_POS) col_offset = static_cast<int>(currentCol + 1);

    kv::Ref msg{KvUnicode_FromFormatV(format, va)};
    if (!msg) return nullptr;
    kv::Ref line{kv::peg::errorLine(p, lineno)};
    if (!line) return nullptr;
    Kv_ssize_t offset = col_offset;
    if (col_offset > 0) offset = kv::peg::charOffsetIn(line.get(), col_offset);
    Kv_ssize_t endOffset = end_col_offset;
    if (end_col_offset >= 1) {
        if (end_lineno == lineno) {
            endOffset = kv::peg::charOffsetIn(line.get(), end_col_offset);
        } else {
            kv::Ref endLine{kv::peg::heldLine(p, end_lineno)};
            if (endLine) endOffset = kv::peg::charOffsetIn(endLine.get(), end_col_offset);
            else KvErr_Clear();
        }
    }
    KvObject *filename = tok->filename ? tok->filename : Kv_None;
    // This is the location tuple that SyntaxError and its subclasses take as their second
    // argument, after the message; the constructor call below unpacks it into the exception's
    // attributes.
    kv::Ref loc{Kv_BuildValue("(OiiOii)", filename, lineno, static_cast<int>(offset), line.get(), end_lineno,
                              static_cast<int>(endOffset))};
    if (!loc) return nullptr;
    kv::Ref args{KvTuple_Pack(2, msg.get(), loc.get())};
    if (!args) return nullptr;
    kv::Ref exc{KvObject_Call(type, args.get(), nullptr)};
    if (!exc) return nullptr;
    KvErr_SetObject(type, exc.get());
    return nullptr;
}

void *_KvParser_RaiseErrorKnownLocation(KvPegParser *p, KvObject *type, int lineno, int col_offset, int end_lineno,
                                        int end_col_offset, const char *format, ...) KV_NOEXCEPT {
    va_list va;
    va_start(va, format);
    // Takes 0-based columns and shifts them to 1-based, but leaves the placeholder alone, since
    // adding 1 would make it unrecognisable. An end of -1 becomes 0, which still counts as no end
    // column.
    int c = col_offset == KV_PARSER_CURRENT_POS ? col_offset : col_offset + 1;
    int e = end_col_offset == KV_PARSER_CURRENT_POS ? end_col_offset : end_col_offset + 1;
    _KvParser_RaiseErrorAt(p, type, lineno, c, end_lineno, e, format, va);
    va_end(va);
    return nullptr;
}

void *_KvParser_RaiseError(KvPegParser *p, KvObject *type, int use_mark, const char *format, ...) KV_NOEXCEPT {
    // Checked here too, not just in _KvParser_RaiseErrorAt, because reading a token below could
    // run the tokenizer while an earlier error is pending.
    if (p->error_indicator && KvErr_Occurred()) return nullptr;
    va_list va;
    va_start(va, format);
    if (p->fill == 0) {
        _KvParser_RaiseErrorAt(p, type, 0, 0, 0, -1, format, va);
        va_end(va);
        return nullptr;
    }
    // The token at the mark may not have been read yet. If reading it fails, the error from that
    // read is kept and this message is dropped.
    if (use_mark && p->mark == p->fill && _KvParser_ReadToken(p) < 0) {
        p->error_indicator = 1;
        va_end(va);
        return nullptr;
    }
    // With 5 tokens read and the mark at 2, use_mark picks tokens[2], otherwise the last one read,
    // tokens[4]. A known error token overrides both.
    KvParserToken *t = p->known_err_token ? p->known_err_token
                       : use_mark         ? p->tokens[p->mark]
                                          : p->tokens[p->fill - 1];
    kv::peg::raiseAtToken(p, type, t, format, va);
    va_end(va);
    return nullptr;
}

int _KvParser_RaiseDecodeError(KvPegParser *p, KvAstExpr *node) KV_NOEXCEPT {
    const char *category;
    // UnicodeError is a subclass of ValueError, so it has to be tested first. An exception of
    // neither kind stays pending unchanged.
    if (KvErr_ExceptionMatches(KvExc_UnicodeError))
        category = "unicode error";
    else if (KvErr_ExceptionMatches(KvExc_ValueError))
        category = "value error";
    else
        return -1;
    // Taking the exception out also clears it, without which the raisers below would do nothing
    // when error_indicator is already set.
    kv::Ref exc{KvErr_GetRaisedException()};
    kv::Ref text{KvObject_Str(exc.get())};
    if (!text) KvErr_Clear();
    if (node) {
        if (text)
            _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, node->lineno, node->col_offset, node->end_lineno,
                                              node->end_col_offset, "(%s) %U", category, text.get());
        else
            _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, node->lineno, node->col_offset, node->end_lineno,
                                              node->end_col_offset, "(%s) unknown error", category);
    } else if (text) {
        _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "(%s) %U", category, text.get());
    } else {
        _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "(%s) unknown error", category);
    }
    p->error_indicator = 1;
    return -1;
}

void *_KvParser_RaiseUnclosedBracket(KvPegParser *p) KV_NOEXCEPT {
    KvTokenizer *tok = p->tok;
    if (tok->level <= 0) return nullptr;
    // Index level - 1 is the innermost open bracket: with "([" open, level is 2 and the "[" is
    // reported.
    int line = tok->parenlinenostack[tok->level - 1];
    int col = tok->parencolstack[tok->level - 1];
    return _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, line, col, line, -1, "'%c' was never closed",
                                             tok->parenstack[tok->level - 1]);
}

void *_KvParser_RaiseIncompleteInput(KvPegParser *p) KV_NOEXCEPT {
    if (!(p->flags & KV_PARSER_ALLOW_INCOMPLETE) || KvErr_Occurred()) return nullptr;
    return _KvParser_RaiseError(p, reinterpret_cast<KvObject *>(&_KvExc_IncompleteInputError), 0,
                                "incomplete input");
}

// Call after the error has been raised: it adds the last statement's position and the held source
// to a pending SyntaxError. The exception is taken out meanwhile, so a failure here can be cleared
// without losing it, and it is put back on each path.
void _KvParser_SetSyntaxErrorMetadata(KvPegParser *p) KV_NOEXCEPT {
    if (!KvErr_Occurred() || !KvErr_ExceptionMatches(KvExc_SyntaxError)) return;
    kv::Ref exc{KvErr_GetRaisedException()};
    // The object itself must be a SyntaxError before it is cast to KvSyntaxErrorObject below.
    if (!KvType_IsSubtype(KV_TYPE(exc.get()), reinterpret_cast<KvTypeObject *>(KvExc_SyntaxError))) {
        KvErr_SetRaisedException(exc.release());
        return;
    }
    kv::Ref source;
    if (const char *text = _KvTokenizer_SourceStart(p->tok)) {
        const KvTokSourceText &src = p->tok->source;
        Kv_ssize_t n = src.data ? static_cast<Kv_ssize_t>(src.used) : 0;
        // held text is UTF-8 whatever the declared encoding: it was converted on the way in
        source.reset(KvUnicode_DecodeUTF8(text, n, nullptr));
        if (!source) KvErr_Clear();
    }
    kv::Ref meta{Kv_BuildValue("(iiO)", p->last_stmt_location.lineno, p->last_stmt_location.col_offset,
                               source ? source.get() : Kv_None)};
    if (meta) {
        auto *se = reinterpret_cast<KvSyntaxErrorObject *>(exc.get());
        Kv_XSETREF(se->metadata, meta.release());
    } else {
        KvErr_Clear();
    }
    KvErr_SetRaisedException(exc.release());
}

// Scans on after a failed parse, since a tokenizer error further down may explain it better.
// Returns -1 when such an error has replaced the pending exception, 0 when the earlier one stands.
int _KvParser_TokenizeRestForErrors(KvPegParser *p) KV_NOEXCEPT {
    KvTokenizer *tok = p->tok;
    // Reading on here would prompt the user for more lines just to report an error.
    if (tok->input->kind == KV_TOKINPUT_INTERACTIVE) return 0;
    KvObject *saved = KvErr_GetRaisedException();
    int lastLine = p->fill > 0 ? p->tokens[p->fill - 1]->lineno : 0;
    bool raised = false;
    KvLexedToken lt{};
    for (;;) {
        int type = _KvTokenizer_NextToken(tok, &lt);
        if (type == ENDMARKER) break;
        if (type == ERRORTOKEN) {
            if (KvErr_Occurred()) {
                raised = true;
            } else if (tok->level > 0 && tok->parenlinenostack[tok->level - 1] < lastLine) {
                _KvParser_RaiseUnclosedBracket(p);
                raised = KvErr_Occurred() != nullptr;
            }
            break;
        }
    }
    Kv_CLEAR(lt.metadata);
    // An error found while an f-string or t-string is still open is discarded too, and the
    // parser's own error is restored.
    if (!raised || tok->mode_count > 0) {
        if (raised) KvErr_Clear();
        KvErr_SetRaisedException(saved);
        return 0;
    }
    Kv_XDECREF(saved);
    return -1;
}

// Uses only the held text and, unlike errorLine, never goes back to the file. An unheld line gives
// a new empty str.
KvObject *_KvParser_LineText(KvPegParser *p, int lineno) KV_NOEXCEPT {
    KvObject *line = kv::peg::heldLine(p, lineno);
    if (line || KvErr_Occurred()) return line;
    return kv::peg::emptyStr();
}

// Characters begun in the first byte_offset bytes. "é=1" has 4 bytes: offset 2 gives 1, and offset
// 6 gives 3 + 2 = 5. Negative offsets come back unchanged, so -1 is a failure only if an exception
// is pending.
Kv_ssize_t _KvParser_CharOffset(KvObject *str, Kv_ssize_t byte_offset) KV_NOEXCEPT {
    Kv_ssize_t len = 0;
    const char *s = KvUnicode_AsUTF8AndSize(str, &len);
    if (!s) return -1;
    if (byte_offset < 0) return byte_offset;
    Kv_ssize_t n = 0;
    Kv_ssize_t upto = byte_offset < len ? byte_offset : len;
    for (Kv_ssize_t i = 0; i < upto; i++)
        if (kv::peg::isLead(static_cast<unsigned char>(s[i]))) n++;
    // offsets past the end of the line (end of input) keep their distance from it
    if (byte_offset > len) n += byte_offset - len;
    return n;
}

// Steps from lead byte to lead byte, so start must be on a character boundary. In "aéb", 1 to 4
// gives 2, while starting at 2, inside "é", raises ValueError. A character that begins before end
// counts whole, and an empty range gives 0.
Kv_ssize_t _KvParser_CharCountBetween(KvObject *str, Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT {
    Kv_ssize_t len = 0;
    const char *s = KvUnicode_AsUTF8AndSize(str, &len);
    if (!s) return -1;
    if (start < 0) start = 0;
    if (end > len) end = len;
    Kv_ssize_t n = 0;
    for (Kv_ssize_t i = start; i < end;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int size = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (!size) {
            KvErr_SetString(KvExc_ValueError, "Invalid UTF-8 sequence");
            return -1;
        }
        i += size;
        n++;
    }
    return n;
}

Kv_UCS4 _KvParser_CharAt(KvObject *str, Kv_ssize_t index) KV_NOEXCEPT {
    // An index out of range gives 0 with no exception, so callers can look past either end of the
    // line.
    if (index < 0 || index >= KvUnicode_GetLength(str)) return 0;
    return KvUnicode_READ_CHAR(str, index);
}

}  // extern "C"

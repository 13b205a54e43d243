// Parser/string_parser.cpp: the value of a string literal: prefix and quotes, raw and bytes
// modes, backslash escapes, and the warning for escapes that mean nothing.
// str bodies are re-encoded to ASCII before the escape decoder sees them (non-ASCII characters as
// \UXXXXXXXX), so the decoder works on bytes alone and reports positions in that buffer.

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/parser.h"
#include "internal/unicode.h"
#include "peg_internal.h"

namespace kv::peg {
namespace {

constexpr const char *kUnit = "Parser/string_parser";

// The negative result doubles as the stop signal: the escape decoders end a run of digits, or
// reject the escape, as soon as they see it.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

/// The simple one-letter escapes shared by str and bytes; -1 for any other letter.
int simpleEscape(char c) {
    switch (c) {
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return -1;
    }
}

/// Bytes value of an escaped body. *firstInvalid: the character after the first meaningless
/// backslash, or the first digit of the first octal escape above 0o377.
KvObject *decodeBytesEscapes(const char *s, Kv_ssize_t n, const char **firstInvalid) {
    *firstInvalid = nullptr;
    // n bytes are enough because no escape produces more bytes than it takes up in the source; the
    // surplus is cut off by the resize at the end.
    kv::Ref out{KvBytes_FromStringAndSize(nullptr, n)};
    if (!out) return nullptr;
    char *w = KvBytes_AS_STRING(out.get());
    Kv_ssize_t k = 0;
    const char *end = s + n;
    for (const char *q = s; q < end;) {
        if (*q != '\\') {
            w[k++] = *q++;
            continue;
        }
        q++;
        if (q >= end) {
            KvErr_SetString(KvExc_ValueError, "Trailing \\ in string");
            return nullptr;
        }
        char c = *q;
        // A backslash before a newline joins the two lines: neither character reaches the result.
        if (c == '\n') {
            q++;
            continue;
        }
        int simple = simpleEscape(c);
        if (simple >= 0) {
            w[k++] = static_cast<char>(simple);
            q++;
        } else if (isOctal(c)) {
            const char *digits = q;
            int v = 0;
            // At most three digits belong to the escape, so `\1234` is the byte 0o123 followed by
            // the character 4.
            for (int i = 0; i < 3 && q < end && isOctal(*q); i++) v = v * 8 + (*q++ - '0');
            if (v > 0377 && !*firstInvalid) *firstInvalid = digits;
            // Three digits can reach 0o777, which is more than a byte holds, so the low eight bits
            // are kept: `\400` is 256 and becomes 0. Such an escape has been noted in
            // *firstInvalid just above.
            w[k++] = static_cast<char>(v & 0xFF);
        } else if (c == 'x') {
            // Both digits are looked up with a bounds check, since the body may end right after
            // the x. A missing digit and a wrong one give the same -1.
            int hi = q + 1 < end ? hexValue(q[1]) : -1;
            int lo = q + 2 < end ? hexValue(q[2]) : -1;
            if (hi < 0 || lo < 0) {
                // q stands on the x, so q - 1 is the backslash; for the body `ab\xg1` the reported
                // position is 2.
                KvErr_Format(KvExc_ValueError, "invalid \\x escape at position %zd", static_cast<Kv_ssize_t>(q - 1 - s));
                return nullptr;
            }
            w[k++] = static_cast<char>(hi * 16 + lo);
            q += 3;
        } else {
            if (!*firstInvalid) *firstInvalid = q;
            // q is left on the letter, so the next round copies it as ordinary text and `\q` comes
            // out as the two characters it was written with.
            w[k++] = '\\';
        }
    }
    // The handle lets go of the object first because the resize works through the address of a
    // plain pointer and may change what it points to.
    KvObject *bytes = out.release();
    if (_KvBytes_Resize(&bytes, k) < 0) return nullptr;
    return bytes;
}

/// Raises UnicodeDecodeError of the escape decoder over [start, end) of s.
void escapeError(const char *s, Kv_ssize_t n, Kv_ssize_t start, Kv_ssize_t end, const char *reason) {
    // The exception object is built first and then raised under its own type. If building it
    // fails, the error from that attempt is the one left pending.
    kv::Ref exc{KvUnicodeDecodeError_Create("unicodeescape", s, n, start, end, reason)};
    if (exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc.get())), exc.get());
}

/// str value of an ASCII buffer with escapes. With consumed non-null an escape cut off by the end
/// of the buffer ends the decoding there instead of failing.
KvObject *decodeUnicodeEscapes(const char *s, Kv_ssize_t n, const char **firstInvalid, Kv_ssize_t *consumed) {
    *firstInvalid = nullptr;
    // One code point per source byte is the upper bound, as no escape yields more characters than
    // it has bytes. An empty body still asks for one element, so the allocation is never of size
    // zero.
    auto *buf = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(Kv_UCS4)));
    if (!buf) return KvErr_NoMemory();
    Kv_ssize_t k = 0;
    const char *end = s + n;
    const char *q = s;
    // Frees the work buffer before raising, so a caller has to return its result at once and not
    // touch buf again. The two pointers become offsets into s for the exception.
    auto fail = [&](const char *escStart, const char *escEnd, const char *reason) -> KvObject * {
        KvMem_Free(buf);
        escapeError(s, n, escStart - s, escEnd - s, reason);
        return nullptr;
    };
    while (q < end) {
        if (*q != '\\') {
            buf[k++] = static_cast<unsigned char>(*q++);
            continue;
        }
        const char *escStart = q++;
        if (q >= end) {
            // Going back to the backslash keeps the unfinished escape out of both the result and
            // the consumed count.
            if (consumed) { q = escStart; break; }
            return fail(escStart, end, "\\ at end of string");
        }
        char c = *q;
        if (c == '\n') {
            q++;
            continue;
        }
        int simple = simpleEscape(c);
        if (simple >= 0) {
            buf[k++] = static_cast<Kv_UCS4>(simple);
            q++;
            continue;
        }
        if (isOctal(c)) {
            const char *digits = q;
            Kv_UCS4 v = 0;
            for (int i = 0; i < 3 && q < end && isOctal(*q); i++) v = v * 8 + static_cast<Kv_UCS4>(*q++ - '0');
            // Unlike in the bytes decoder the value is not cut to eight bits: `\400` becomes the
            // character U+0100. It is noted for the warning all the same.
            if (v > 0377 && !*firstInvalid) *firstInvalid = digits;
            buf[k++] = v;
            continue;
        }
        int width = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
        if (width) {
            q++;
            Kv_UCS4 v = 0;
            int got = 0;
            for (; got < width && q < end && hexValue(*q) >= 0; got++) v = v * 16 + static_cast<Kv_UCS4>(hexValue(*q++));
            if (got < width) {
                // Only running out of input counts as cut off. `\x4` at the end of the buffer
                // stops quietly in partial mode, while `\x4g` is an error in both modes.
                if (consumed && q >= end) { q = escStart; break; }
                const char *reason = c == 'x' ? "truncated \\xXX escape"
                                     : c == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape";
                return fail(escStart, q, reason);
            }
            if (v > 0x10FFFF) return fail(escStart, q, "illegal Unicode character");
            buf[k++] = v;
            continue;
        }
        if (c == 'N') {
            q++;
            // The closing brace is searched for only when an opening one follows the N; otherwise
            // close stays null and the escape counts as malformed.
            const char *close = q < end && *q == '{' ? static_cast<const char *>(memchr(q, '}', end - q)) : nullptr;
            // close == q + 1 means empty braces, `\N{}`. The error range then ends after the
            // closing brace; without one it runs to the end of the buffer.
            if (!close || close == q + 1) {
                if (consumed && !close && q < end && *q == '{') { q = escStart; break; }
                return fail(escStart, close ? close + 1 : end, "malformed \\N character escape");
            }
            Kv_UCS4 code = 0;
            int found = _KvUnicode_LookupCharName(q + 1, close - q - 1, &code);
            // A negative result means the lookup itself failed and its exception is passed on;
            // zero means that no character has this name, which is reported as a decoding error.
            if (found < 0) {
                KvMem_Free(buf);
                return nullptr;
            }
            if (!found) return fail(escStart, close + 1, "unknown Unicode character name");
            buf[k++] = code;
            q = close + 1;
            continue;
        }
        // The noted pointer leads into s, so it can be used only while the caller still holds that
        // buffer. The letter itself is copied by the next round.
        if (!*firstInvalid) *firstInvalid = q;
        buf[k++] = '\\';
    }
    // After a full run this equals n; after an early stop it is the offset of the backslash that
    // starts the unfinished escape.
    if (consumed) *consumed = q - s;
    KvObject *str = KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, buf, k);
    KvMem_Free(buf);
    return str;
}

bool isFStringPart(int type) {
    return type == FSTRING_MIDDLE || type == FSTRING_END || type == TSTRING_MIDDLE || type == TSTRING_END;
}

}  // namespace
}  // namespace kv::peg

extern "C" {

// start and first must point into the same buffer, with first on the character after the
// backslash. Returns 0 when parsing may go on and -1 with an exception set. A null t is allowed
// and leaves the position to be counted from zero.
int _KvParser_WarnInvalidEscape(KvPegParser *p, const char *start, const char *first, KvParserToken *t) KV_NOEXCEPT {
    if (p->call_invalid_rules) return 0;
    char c = *first;
    // In the literal parts of f-strings and t-strings a brace after a backslash belongs to the
    // replacement field syntax, so it draws no warning.
    if (t && kv::peg::isFStringPart(t->type) && (c == '{' || c == '}')) return 0;
    // An octal escape is handed in only when its value is above 0o377, which takes three digits
    // with a first digit of 4 to 7. That digit alone therefore tells the two kinds apart, and
    // `%.3s` prints all three.
    bool octal = c >= '4' && c <= '7';
    kv::Ref msg{octal ? KvUnicode_FromFormat("\"\\%.3s\" is an invalid octal escape sequence. Such sequences will not "
                                             "work in the future. Did you mean \"\\\\%.3s\"? A raw string is also an "
                                             "option.",
                                             first, first)
                      : KvUnicode_FromFormat("\"\\%c\" is an invalid escape sequence. Such sequences will not work in "
                                             "the future. Did you mean \"\\\\%c\"? A raw string is also an option.",
                                             c, c)};
    if (!msg) return -1;
    KvObject *category = p->feature_version < 12 ? KvExc_DeprecationWarning : KvExc_SyntaxWarning;
    int line = t ? t->lineno : 0;
    int col = t ? t->col_offset : 0;
    bool newline = false;
    // Moves the token's position forward to the escape. For a token `'a\q'` at column 4 the loop
    // adds 2 for the a and the backslash, and the opening quote adds 1 below. That makes column 7,
    // the q, with the backslash at 6.
    for (const char *q = start; q < first; q++) {
        if (*q == '\n') {
            line++;
            col = 0;
            newline = true;
        } else {
            col++;
        }
    }
    // start lies behind the opening quotes, so their width has to be added, one or three columns.
    // Once a newline was passed the column counts from that line's start and the quotes no longer
    // matter.
    if (!newline && t) {
        Kv_ssize_t n = 0;
        const char *text = kv::peg::tokenText(t, &n);
        if (text && n > 0 && (text[0] == '\'' || text[0] == '"'))
            for (Kv_ssize_t i = 0; i < n && text[i] == text[0]; i++) col++;
    }
    KvTokenizer *tok = p->tok;
    int r =
        KvErr_WarnExplicitObject(category, msg.get(), tok->filename ? tok->filename : Kv_None, line, tok->module, nullptr);
    if (r == 0) return 0;
    // A warning filter set to "error" turns the warning into an exception. It is replaced by a
    // SyntaxError that points at the escape; an exception of another kind is left as it is.
    if (KvErr_ExceptionMatches(category)) {
        KvErr_Clear();
        p->known_err_token = t;
        int startCol = col > 0 ? col - 1 : 0;  // the backslash; never before the line's start
        if (octal)
            _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, line, startCol, line, col + 1,
                                              "\"\\%.3s\" is an invalid octal escape sequence. Did you mean \"\\\\%.3s\"? "
                                              "A raw string is also an option.",
                                              first, first);
        else
            _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, line, startCol, line, col + 1,
                                              "\"\\%c\" is an invalid escape sequence. Did you mean \"\\\\%c\"? A raw "
                                              "string is also an option.",
                                              c, c);
    }
    return -1;
}

// Returns a new str, or null with an exception set. Without a token the text is still decoded, but
// meaningless escapes pass without a warning.
KvObject *_KvParser_DecodeEscapes(KvPegParser *p, const char *s, Kv_ssize_t len, KvParserToken *t) KV_NOEXCEPT {
    if (len < 0 || len > KV_SSIZE_T_MAX / 10 - 1) return KvErr_NoMemory();
    // Six output bytes per input byte cover the worst case. A two-byte character grows to 10, a
    // lone backslash at the end to 6, and a backslash before a two-byte character turns 3 bytes
    // into 1 + 5 + 10 = 16, under the 18 reserved.
    char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(len) * 6 + 1));
    if (!buf) return KvErr_NoMemory();
    char *w = buf;
    const char *end = s + len;
    for (const char *q = s; q < end;) {
        if (*q == '\\') {
            *w++ = *q++;
            // The character after a backslash is handled in the same round, so in `\\é` the second
            // backslash is copied as half of a pair and is not taken for the start of an escape
            // before the é.
            if (q >= end || (static_cast<unsigned char>(*q) & 0x80)) {
                // a backslash before a non-ASCII character (or at the end) stands for itself
                memcpy(w, "u005c", 5);
                w += 5;
                if (q >= end) break;
            }
        }
        if (static_cast<unsigned char>(*q) & 0x80) {
            // The bytes of a multi-byte UTF-8 character all have the high bit set, so a run of
            // such bytes never splits one and can be decoded in one go.
            const char *run = q;
            while (q < end && (static_cast<unsigned char>(*q) & 0x80)) q++;
            kv::Ref chars{KvUnicode_DecodeUTF8(run, q - run, nullptr)};
            if (!chars) {
                KvMem_Free(buf);
                return nullptr;
            }
            Kv_ssize_t n = KvUnicode_GetLength(chars.get());
            for (Kv_ssize_t i = 0; i < n; i++) {
                // Ten characters and the terminator: é becomes `\U000000e9`. The terminator is not
                // copied to the output.
                char hex[11];
                snprintf(hex, sizeof hex, "\\U%08x", static_cast<unsigned>(KvUnicode_READ_CHAR(chars.get(), i)));
                memcpy(w, hex, 10);
                w += 10;
            }
        } else {
            *w++ = *q++;
        }
    }
    Kv_ssize_t consumed = 0;
    const char *firstInvalid = nullptr;
    // For an incomplete token a non-null consumed lets an escape cut off at the end be dropped
    // instead of raising an error. The count itself is not used afterwards.
    bool partial = t && t->incomplete;
    KvObject *result = kv::peg::decodeUnicodeEscapes(buf, w - buf, &firstInvalid, partial ? &consumed : nullptr);
    if (result && firstInvalid && t && !t->incomplete) {
        // This has to come before the buffer is freed, because firstInvalid points into it. When
        // the warning ends in an error the finished string is given up.
        if (_KvParser_WarnInvalidEscape(p, buf, firstInvalid, t) < 0) Kv_CLEAR(result);
    }
    KvMem_Free(buf);
    return result;
}

// Strips prefix and quotes, then picks one of four ways: str or bytes, each either copied as it
// stands or sent through its escape decoder. A token that doesn't have the shape of a string
// literal is an internal error, not a syntax error.
KvObject *_KvParser_StringTokenValue(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    Kv_ssize_t len = 0;
    const char *s = kv::peg::tokenText(t, &len);
    if (!s) {
        _KvErr_BadInternalCall(kv::peg::kUnit, __LINE__);
        return nullptr;
    }
    bool bytesMode = false, raw = false;
    Kv_ssize_t i = 0;
    // Prefix letters are taken in either order and case. A u is passed over because it changes
    // nothing about the value.
    while (i < len && !(bytesMode && raw)) {
        char c = s[i];
        if (c == 'b' || c == 'B') bytesMode = true;
        else if (c == 'r' || c == 'R') raw = true;
        else if (c != 'u' && c != 'U') break;
        i++;
    }
    if (i >= len || (s[i] != '\'' && s[i] != '"')) {
        _KvErr_BadInternalCall(kv::peg::kUnit, __LINE__);
        return nullptr;
    }
    char quote = s[i++];
    const char *rest = s + i;
    Kv_ssize_t restLen = len - i;
    if (restLen > INT_MAX) {
        KvErr_SetString(KvExc_OverflowError, "string to parse is too long");
        return nullptr;
    }
    if (restLen < 1 || rest[restLen - 1] != quote) {
        _KvErr_BadInternalCall(kv::peg::kUnit, __LINE__);
        return nullptr;
    }
    Kv_ssize_t bodyLen;
    // The length test keeps the empty literal `''` out, where rest is just the closing quote. For
    // an empty triple-quoted literal rest starts with 5 quotes; skipping 2 leaves the 3 closing
    // ones and a body of length 0.
    if (restLen >= 4 && rest[0] == quote && rest[1] == quote) {
        rest += 2;
        restLen -= 2;
        if (rest[restLen - 2] != quote || rest[restLen - 3] != quote) {
            _KvErr_BadInternalCall(kv::peg::kUnit, __LINE__);
            return nullptr;
        }
        bodyLen = restLen - 3;
    } else {
        bodyLen = restLen - 1;
    }
    // Without a backslash there is nothing to decode, so such a body takes the same short way as a
    // raw one.
    bool literal = raw || memchr(rest, '\\', static_cast<size_t>(bodyLen)) == nullptr;
    if (!bytesMode) {
        if (literal) return KvUnicode_DecodeUTF8(rest, bodyLen, nullptr);
        return _KvParser_DecodeEscapes(p, rest, bodyLen, t);
    }
    // The check applies to raw bytes literals too, so it stands before the literal return. It runs
    // on over the closing quotes, which are ASCII and cannot trip it.
    for (const char *q = rest; q < s + len; q++) {
        if (static_cast<unsigned char>(*q) >= 0x80) {
            _KvParser_SyntaxErrorOn(p, t, "bytes can only contain ASCII literal characters");
            return nullptr;
        }
    }
    if (literal) return KvBytes_FromStringAndSize(rest, bodyLen);
    const char *firstInvalid = nullptr;
    KvObject *result = kv::peg::decodeBytesEscapes(rest, bodyLen, &firstInvalid);
    if (result && firstInvalid && _KvParser_WarnInvalidEscape(p, rest, firstInvalid, t) < 0) Kv_CLEAR(result);
    return result;
}

}  // extern "C"

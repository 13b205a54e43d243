// Objects/unicode_escape.cpp: the two escape codecs (unicode-escape, the escape language
// of string literals, and raw-unicode-escape, where only \u and \U are special).
// The decoders size the result once for one character per input byte: no escape yields
// more characters than it has bytes, so only a handler's replacement can make it grow.

#include "unicode_codecs.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// The record behind the character-database capsule; only the lookup by name is used.
struct UcnHashCAPI {
    // Unused here, but it must stay: it holds the first slot so that getcode is read from the
    // right offset of the record supplied by the capsule.
    void *getname;
    int (*getcode)(const char *name, int namelen, Kv_UCS4 *code, int with_named_seq);
};

inline int hexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The interpreter's cached lookup record, imported on first need. A failed import is
// tried again next time, so a module installed later is still found.
const UcnHashCAPI *ucnHash() noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    void *p = std::atomic_ref<void *>(interp->ucnhash_capi).load();
    if (p) return static_cast<const UcnHashCAPI *>(p);
    p = KvCapsule_Import("chardb._ucnhash_CAPI", 1);
    // A null from a failed import is stored as well, which reads as "not cached" on the next call
    // and causes the retry.
    std::atomic_ref<void *>(interp->ucnhash_capi).exchange(p);
    return static_cast<const UcnHashCAPI *>(p);
}

// The lookup record, or null with UnicodeError set.
const UcnHashCAPI *nameLookup() noexcept {
    const UcnHashCAPI *capi = ucnHash();
    if (!capi) {
        // The import error is dropped and replaced, so callers see a UnicodeError whatever the
        // reason for the failed import.
        KvErr_Clear();
        KvErr_SetString(KvExc_UnicodeError, "\\N escapes not supported (can't load chardb module)");
    }
    return capi;
}

// State shared by both decoders: the input range, the read position and the output writer. The
// handler and exception objects start as null and are kept between errors, so that repeated errors
// can reuse them; the destructor releases them on every exit path.
struct EscapeDecoder {
    const char *errors;
    const char *encoding;
    const char *base;
    const char *end;
    const char *p;
    _KvUnicodeWriter writer;
    KvObject *handler = nullptr;
    KvObject *exc = nullptr;

    EscapeDecoder(const char *s, Kv_ssize_t size, const char *errs, const char *enc) noexcept
        : errors(errs), encoding(enc), base(s), end(s + size), p(s) {
        _KvUnicodeWriter_Init(&writer);
        writer.min_capacity = size;
    }
    ~EscapeDecoder() {
        Kv_XDECREF(handler);
        Kv_XDECREF(exc);
        _KvUnicodeWriter_Dealloc(&writer);
    }
    // Starts with room for ASCII only. The first character above the writer's limit takes the slow
    // path in put, which widens the buffer.
    bool start(Kv_ssize_t size) noexcept { return _KvUnicodeWriter_PrepareInternal(&writer, size, 127) >= 0; }
    bool put(Kv_UCS4 ch) noexcept {
        // Both conditions are needed for the direct write: the character must fit the present
        // storage width and a slot must be free. Otherwise the writer grows or widens itself
        // first.
        if (ch <= writer.room_char && writer.written < writer.capacity) {
            KvUnicode_WRITE(writer.kind, writer.chars, writer.written++, ch);
            return true;
        }
        return _KvUnicodeWriter_WriteCharInline(&writer, ch) >= 0;
    }
    // Hands [escape, errEnd) to the handler and resumes where it says.
    bool error(const char *escape, const char *errEnd, const char *reason) noexcept {
        // Reserves what is already written plus one character for each byte after the error. With
        // 3 characters written and 4 bytes left, that is 7; the replacement text comes on top.
        writer.min_capacity = writer.written + (end - errEnd);
        // base and end are passed by address because an error handler may substitute another input
        // object. After this call, pointers taken earlier, such as escape, may no longer belong to
        // the input, so the position is rebuilt from base.
        Kv_ssize_t newpos = _KvUnicode_CallDecodeErrorHandler(errors, &handler, encoding, reason, &base, &end,
                                                              escape - base, errEnd - base, &exc, &writer);
        if (newpos < 0) return false;
        p = base + newpos;
        return true;
    }
    KvObject *finish() noexcept { return _KvUnicodeWriter_Finish(&writer); }
};

enum class Step { Next, Stop, Fail };

// Exactly `count` hex digits from d.p on (the escape's backslash at `escape`).
Step readHex(EscapeDecoder &d, const char *escape, int count, Kv_ssize_t *consumed, const char *reason,
             Kv_UCS4 *value) noexcept {
    Kv_UCS4 v = 0;
    for (int i = 0; i < count; ++i) {
        if (d.p >= d.end) {
            // Running out of input is not an error for a stateful caller: consumed is set to the
            // backslash, so the whole escape can be presented again with more bytes behind it.
            if (consumed) {
                *consumed = escape - d.base;
                return Step::Stop;
            }
            return d.error(escape, d.end, reason) ? Step::Next : Step::Fail;
        }
        int h = hexValue(static_cast<unsigned char>(*d.p));
        // The reported range ends before the offending byte. For \x4g it covers \x4, and a handler
        // that resumes at the end of the range lets g be read as ordinary text.
        if (h < 0) return d.error(escape, d.p, reason) ? Step::Next : Step::Fail;
        // Each digit shifts the value by four bits. At most eight digits are asked for, so even
        // \UFFFFFFFF fits in 32 bits; the range check is left to the caller.
        v = (v << 4) | static_cast<Kv_UCS4>(h);
        ++d.p;
    }
    *value = v;
    return Step::Stop;  // Stop here means "value read"; the caller tells the cases apart
}

// A cut-off escape: the stateful form stops in front of it, the final form reports it.
Step cutOff(EscapeDecoder &d, const char *escape, Kv_ssize_t *consumed, const char *reason) noexcept {
    if (consumed) {
        *consumed = escape - d.base;
        return Step::Stop;
    }
    return d.error(escape, d.end, reason) ? Step::Next : Step::Fail;
}

Step decodeNamed(EscapeDecoder &d, const char *escape, Kv_ssize_t *consumed) noexcept {
    static const char kMalformed[] = "malformed \\N character escape";
    // The lookup record is demanded before the syntax is examined, so without the character
    // database even a malformed \N escape gives the "not supported" error and never reaches the
    // handler.
    if (!nameLookup()) return Step::Fail;
    Kv_UCS4 code = 0;
    if (d.p >= d.end) return cutOff(d, escape, consumed, kMalformed);
    if (*d.p != '{') return d.error(escape, d.p, kMalformed) ? Step::Next : Step::Fail;
    const char *name = d.p + 1;
    auto *close = static_cast<const char *>(std::memchr(name, '}', static_cast<size_t>(d.end - name)));
    // No closing brace may mean that the name continues in the next chunk, so this counts as cut
    // off rather than malformed.
    if (!close) return cutOff(d, escape, consumed, kMalformed);
    // For \N{} the error range stops in front of the brace, so a handler resuming there leaves the
    // } in the text.
    if (close == name) return d.error(escape, close, kMalformed) ? Step::Next : Step::Fail;
    int found = _KvUnicode_LookupCharName(name, close - name, &code);
    if (found < 0) return Step::Fail;
    // An unknown name is a data error for the handler, with the closing brace included in its
    // range. A negative result is a failed lookup with its exception already set, and ends the
    // decoding.
    if (!found)
        return d.error(escape, close + 1, "unknown Unicode character name") ? Step::Next : Step::Fail;
    d.p = close + 1;
    return d.put(code) ? Step::Next : Step::Fail;
}

// Writes *consumed only for empty input or a cut-off escape, so a stateful caller must preset it
// to size. Doubtful escapes are not warned about here: the first is handed back through firstChar,
// which stays -1 if there was none, and the caller decides what to do.
KvObject *decodeUnicodeEscape(const char *s, Kv_ssize_t size, const char *errors, Kv_ssize_t *consumed,
                              int *firstChar, const char **firstPtr) noexcept {
    *firstChar = -1;
    *firstPtr = nullptr;
    if (size == 0) {
        if (consumed) *consumed = 0;
        return _Kv_EMPTY_STR();
    }
    EscapeDecoder d(s, size, errors, "unicodeescape");
    if (!d.start(size)) return nullptr;
    // Kept to detect whether an error handler has swapped the input. Only while d.base still
    // equals it can a pointer into the input be handed back to the caller.
    const char *const callerBuffer = s;
    while (d.p < d.end) {
        unsigned char b = static_cast<unsigned char>(*d.p);
        // Bytes outside escapes are taken as Latin-1, so byte 0xE9 becomes the character U+00E9.
        if (b != '\\') {
            ++d.p;
            if (!d.put(b)) return nullptr;
            continue;
        }
        const char *escape = d.p++;
        if (d.p >= d.end) {
            Step st = cutOff(d, escape, consumed, "\\ at end of string");
            if (st == Step::Fail) return nullptr;
            if (st == Step::Stop) break;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*d.p++);
        Kv_UCS4 ch;
        switch (c) {
        // A backslash before a newline is a line continuation: both bytes vanish from the result.
        case '\n': continue;
        case '\\': case '\'': case '"': ch = c; break;
        case 'a': ch = 7; break;
        case 'b': ch = 8; break;
        case 'f': ch = 12; break;
        case 'n': ch = 10; break;
        case 'r': ch = 13; break;
        case 't': ch = 9; break;
        case 'v': ch = 11; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            const char *first = d.p - 1;
            ch = c - '0';
            // Takes at most two more octal digits, so \1012 gives 'A' (0101 is 65) followed by a
            // plain '2'.
            for (int k = 0; k < 2 && d.p < d.end && *d.p >= '0' && *d.p <= '7'; ++k) ch = ch * 8 + (*d.p++ - '0');
            // Three digits reach up to 0777, that is 511. Values above 0377 are still decoded, but
            // the first is reported; being above 255, it cannot be confused with the single byte
            // reported for an unknown escape.
            if (ch > 0377 && *firstChar == -1) {
                *firstChar = static_cast<int>(ch);
                if (d.base == callerBuffer) *firstPtr = first;
            }
            break;
        }
        case 'x': case 'u': case 'U': {
            int count = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            const char *reason = c == 'x' ? "truncated \\xXX escape"
                                 : c == 'u' ? "truncated \\uXXXX escape"
                                            : "truncated \\UXXXXXXXX escape";
            const char *digitsAt = d.p;
            Kv_UCS4 v = 0;
            Step st = readHex(d, escape, count, consumed, reason, &v);
            if (st == Step::Fail) return nullptr;
            if (st == Step::Next) continue;  // an error handled
            if (d.p - digitsAt != count) goto stop;  // cut off in the stateful form
            if (v > KV_UNICODE_MAXCHAR) {
                if (!d.error(escape, d.p, "illegal Unicode character")) return nullptr;
                continue;
            }
            ch = v;
            break;
        }
        case 'N': {
            Step st = decodeNamed(d, escape, consumed);
            if (st == Step::Fail) return nullptr;
            if (st == Step::Stop) goto stop;
            continue;
        }
        default:
            // An escape without meaning stays as written, and the first is reported.
            if (*firstChar == -1) {
                *firstChar = c;
                if (d.base == callerBuffer) *firstPtr = d.p - 1;
            }
            // Two input bytes give two characters here, so the one-character-per-byte size still
            // holds.
            if (!d.put('\\')) return nullptr;
            ch = c;
            break;
        }
        if (!d.put(ch)) return nullptr;
    }
stop:
    return d.finish();
}

// Like the other decoder, this sets *consumed only for empty input or a cut-off escape, so the
// caller has to preset it.
KvObject *decodeRawUnicodeEscape(const char *s, Kv_ssize_t size, const char *errors, Kv_ssize_t *consumed) noexcept {
    if (size == 0) {
        if (consumed) *consumed = 0;
        return _Kv_EMPTY_STR();
    }
    EscapeDecoder d(s, size, errors, "rawunicodeescape");
    if (!d.start(size)) return nullptr;
    while (d.p < d.end) {
        unsigned char b = static_cast<unsigned char>(*d.p);
        if (b != '\\' || (d.p + 1 == d.end && !consumed)) {
            ++d.p;
            if (!d.put(b)) return nullptr;
            continue;
        }
        const char *escape = d.p++;
        if (d.p == d.end) {
            *consumed = escape - d.base;
            break;
        }
        unsigned char c = static_cast<unsigned char>(*d.p++);
        if (c != 'u' && c != 'U') {
            if (!d.put('\\') || !d.put(c)) return nullptr;
            continue;
        }
        int count = c == 'u' ? 4 : 8;
        const char *reason = c == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape";
        const char *digitsAt = d.p;
        Kv_UCS4 v = 0;
        Step st = readHex(d, escape, count, consumed, reason, &v);
        if (st == Step::Fail) return nullptr;
        if (st == Step::Next) continue;
        if (d.p - digitsAt != count) break;  // cut off in the stateful form
        if (v > KV_UNICODE_MAXCHAR) {
            if (!d.error(escape, d.p, "\\Uxxxxxxxx out of range")) return nullptr;
            continue;
        }
        if (!d.put(v)) return nullptr;
    }
    return d.finish();
}

// The worst case per character is (2 * kind + 2) bytes: \xNN, \uNNNN or \UNNNNNNNN.
KvBytesWriter *escapeWriter(KvObject *str, char **out) noexcept {
    Kv_ssize_t len = strLength(str);
    Kv_ssize_t per = 2 * strKind(str) + 2;
    // Dividing the limit instead of multiplying the length keeps the test itself from overflowing.
    if (len > KV_SSIZE_T_MAX / per) {
        KvErr_NoMemory();
        return nullptr;
    }
    KvBytesWriter *w = KvBytesWriter_Create(len * per);
    if (w) *out = static_cast<char *>(KvBytesWriter_GetData(w));
    return w;
}

inline char *putHex(char *o, char tag, Kv_UCS4 c, int digits) noexcept {
    *o++ = '\\';
    *o++ = tag;
    // Emits the highest digit first. For 0x20AC with four digits the shifts are 12, 8, 4 and 0,
    // picking out 2, 0, A and C; leading zeros are kept because the decoder needs the exact count.
    for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) *o++ = Kv_hexdigits[(c >> sh) & 0xF];
    return o;
}

}  // namespace

int warnInvalidEscape(const char *quote, int firstChar) noexcept {
    // The text is formatted as a str, so a byte above 0x7F shows as the character of that code.
    if (firstChar < 256)
        return KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                                "%s\"\\%c\" is an invalid escape sequence. Such sequences will not work in the future. ",
                                quote, firstChar);
    // Only an octal escape can bring a value of 256 or more, so printing it in octal restores the
    // digits as written: 256 shows as 400.
    return KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                            "%s\"\\%o\" is an invalid octal escape sequence. Such sequences will not work in the "
                            "future. ",
                            quote, static_cast<unsigned>(firstChar));
}

}  // namespace kv

KvObject *_KvUnicode_DecodeUnicodeEscapeInternal2(const char *s, Kv_ssize_t size, const char *errors,
                                                  Kv_ssize_t *consumed, int *first_invalid_escape_char,
                                                  const char **first_invalid_escape_ptr) noexcept {
    return kv::decodeUnicodeEscape(s, size, errors, consumed, first_invalid_escape_char, first_invalid_escape_ptr);
}

// Adds the warning to the shared decoder. If warnings are turned into exceptions, the finished
// result has to be released and null returned, as an object must not be returned with an exception
// set.
KvObject *_KvUnicode_DecodeUnicodeEscapePartial(const char *s, Kv_ssize_t size, const char *errors,
                                                Kv_ssize_t *consumed) noexcept {
    int firstChar;
    const char *firstPtr;
    KvObject *result = kv::decodeUnicodeEscape(s, size, errors, consumed, &firstChar, &firstPtr);
    if (!result || firstChar == -1) return result;
    if (kv::warnInvalidEscape("", firstChar) < 0) {
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

KvObject *KvUnicode_DecodeUnicodeEscape(const char *s, Kv_ssize_t size, const char *errors) noexcept {
    return _KvUnicode_DecodeUnicodeEscapePartial(s, size, errors, nullptr);
}

// The output is pure ASCII, with the shortest of the three numeric forms chosen by value.
// Backslashes are doubled so that decoding gives the same text back.
KvObject *KvUnicode_AsUnicodeEscapeString(KvObject *str) noexcept {
    if (!str || !KvUnicode_Check(str)) {
        KvErr_BadArgument();
        return nullptr;
    }
    Kv_ssize_t len = kv::strLength(str);
    if (len == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    char *o;
    KvBytesWriter *w = kv::escapeWriter(str, &o);
    if (!w) return nullptr;
    const int kind = kv::strKind(str);
    const void *data = kv::strData(str);
    for (Kv_ssize_t i = 0; i < len; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (c > 0xFFFF) {
            o = kv::putHex(o, 'U', c, 8);
        } else if (c >= 0x100) {
            o = kv::putHex(o, 'u', c, 4);
        } else if (c == '\\') {
            *o++ = '\\';
            *o++ = '\\';
        } else if (c == '\t' || c == '\n' || c == '\r') {
            *o++ = '\\';
            *o++ = c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
        } else if (c < 0x20 || c >= 0x7F) {
            // Covers the remaining control characters, DEL, and 0x80 to 0xFF: a newline never gets
            // here, while 0xE9 becomes \x followed by two digits.
            o = kv::putHex(o, 'x', c, 2);
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    return KvBytesWriter_FinishWithPointer(w, o);
}

KvObject *_KvUnicode_DecodeRawUnicodeEscapePartial(const char *s, Kv_ssize_t size, const char *errors,
                                                   Kv_ssize_t *consumed) noexcept {
    return kv::decodeRawUnicodeEscape(s, size, errors, consumed);
}

KvObject *KvUnicode_DecodeRawUnicodeEscape(const char *s, Kv_ssize_t size, const char *errors) noexcept {
    return kv::decodeRawUnicodeEscape(s, size, errors, nullptr);
}

// Only characters from 0x100 up are escaped. Lower ones, backslashes and control characters
// included, become a single Latin-1 byte, so unlike the other encoder this one can produce bytes
// that are not ASCII.
KvObject *KvUnicode_AsRawUnicodeEscapeString(KvObject *str) noexcept {
    if (!str || !KvUnicode_Check(str)) {
        KvErr_BadArgument();
        return nullptr;
    }
    Kv_ssize_t len = kv::strLength(str);
    if (len == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    const int kind = kv::strKind(str);
    const void *data = kv::strData(str);
    // One-byte storage holds nothing above 0xFF, so no character needs an escape and the data can
    // be copied as it is.
    if (kind == 1) return KvBytes_FromStringAndSize(static_cast<const char *>(data), len);
    char *o;
    KvBytesWriter *w = kv::escapeWriter(str, &o);
    if (!w) return nullptr;
    for (Kv_ssize_t i = 0; i < len; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (c > 0xFFFF) o = kv::putHex(o, 'U', c, 8);
        else if (c >= 0x100) o = kv::putHex(o, 'u', c, 4);
        else *o++ = static_cast<char>(c);
    }
    // The writer was sized for the worst case; passing the end pointer o tells it how much was
    // really used.
    return KvBytesWriter_FinishWithPointer(w, o);
}

// Returns 1 when the name is found, 0 when it is unknown and -1 with UnicodeError set when the
// database cannot be loaded. Named sequences are excluded by the final 0, as the result has room
// for one code point only.
int _KvUnicode_LookupCharName(const char *name, Kv_ssize_t len, Kv_UCS4 *code) noexcept {
    const kv::UcnHashCAPI *capi = kv::nameLookup();
    if (!capi) return -1;
    // The length is tested before the cast, because getcode takes an int; a name longer than
    // INT_MAX counts as unknown.
    return len <= INT_MAX && capi->getcode(name, static_cast<int>(len), code, 0) ? 1 : 0;
}

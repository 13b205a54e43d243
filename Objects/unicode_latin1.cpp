// Objects/unicode_latin1.cpp: the single-byte codecs (Latin-1 and ASCII) and the two
// replacement writers every encoder shares (backslash escapes, character references).
// Consecutive unencodable characters form one error range: one handler call each.

#include "internal/unicode.h"

#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "unicode_bytesink.h"

namespace kv {
namespace {

// Converts between strs and Latin-1 or ASCII bytes, and spells out characters that an encoding
// cannot hold as escapes or decimal references. Both encoders copy the str's data directly when
// its storage shows that it fits, and otherwise share one loop that takes the limit as a
// parameter. That loop collects bytes in a sink, settles the built-in error handlers itself and
// calls a handler object for the rest. The ASCII decoder copies the clean prefix first and moves
// to a str writer at the first bad byte. The escape writers measure their range before writing, so
// the size helpers and the writing code must agree to the byte.
inline Kv_ssize_t escapeSize(Kv_UCS4 c) noexcept { return c < 0x100 ? 4 : c < 0x10000 ? 6 : 10; }

// Counts the decimal digits and adds three for the ampersand, the hash and the semicolon. 8364 has
// four digits, so its reference takes 7 bytes; zero still counts as one digit.
inline Kv_ssize_t refSize(Kv_UCS4 c) noexcept {
    Kv_ssize_t digits = 1;
    for (Kv_UCS4 v = c; v >= 10; v /= 10) ++digits;
    return digits + 3;
}

}  // namespace

// Works in two passes: the first adds up the exact size, the second writes without further checks.
// Returns 0, or -1 with nothing written if the total overflows or the reservation fails.
int writeBackslashReplace(ByteSink &out, KvObject *str, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    const int kind = strKind(str);
    const void *data = strData(str);
    Kv_ssize_t total = 0;
    for (Kv_ssize_t i = start; i < end; ++i) {
        Kv_ssize_t n = escapeSize(KvUnicode_READ(kind, data, i));
        // Tested before the addition, because signed overflow is undefined and a wrapped total
        // would reserve too little.
        if (total > KV_SSIZE_T_MAX - n) {
            KvErr_SetString(KvExc_OverflowError, "encoded result is too long for a Kavrel string");
            return -1;
        }
        total += n;
    }
    if (!out.reserve(total)) return -1;
    for (Kv_ssize_t i = start; i < end; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        out.put('\\');
        int digits;
        if (c < 0x100) {
            out.put('x');
            digits = 2;
        } else if (c < 0x10000) {
            out.put('u');
            digits = 4;
        } else {
            out.put('U');
            digits = 8;
        }
        // Emits hex digits from the highest down, leading zeros included. For U+20AC digits is 4,
        // so the shifts 12, 8, 4 and 0 give 2, 0, A and C.
        for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) out.put(Kv_hexdigits[(c >> sh) & 0xF]);
    }
    return 0;
}

// Same measure, reserve and write order as writeBackslashReplace, with refSize giving the length
// of each reference.
int writeXmlCharRef(ByteSink &out, KvObject *str, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    const int kind = strKind(str);
    const void *data = strData(str);
    Kv_ssize_t total = 0;
    for (Kv_ssize_t i = start; i < end; ++i) {
        Kv_ssize_t n = refSize(KvUnicode_READ(kind, data, i));
        if (total > KV_SSIZE_T_MAX - n) {
            KvErr_SetString(KvExc_OverflowError, "encoded result is too long for a Kavrel string");
            return -1;
        }
        total += n;
    }
    if (!out.reserve(total)) return -1;
    for (Kv_ssize_t i = start; i < end; ++i) {
        // Large enough for any 32-bit value: ten digits, three punctuation characters and the NUL
        // make 14.
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(KvUnicode_READ(kind, data, i)));
        out.put(buf, n);
    }
    return 0;
}

}  // namespace kv

// The errors argument is left unnamed because each byte value from 0 to 255 is itself a Latin-1
// code point, so no byte can be undecodable.
KvObject *KvUnicode_DecodeLatin1(const char *s, Kv_ssize_t size, const char *) noexcept {
    return _KvUnicode_FromLatin1Buffer(reinterpret_cast<const Kv_UCS1 *>(s), size);
}

KvObject *KvUnicode_DecodeASCII(const char *s, Kv_ssize_t size, const char *errors) noexcept {
    if (size == 0) return _Kv_EMPTY_STR();
    if (size == 1 && static_cast<unsigned char>(s[0]) < 0x80)
        return _KvUnicode_LatinSingleton(static_cast<unsigned char>(s[0]));
    // Allocated for pure ASCII of the full size, so input without a bad byte is finished by the
    // prefix copy alone.
    KvObject *u = KvUnicode_New(size, 127);
    if (!u) return nullptr;
    const char *end = s + size;
    Kv_ssize_t n = _KvUnicode_CopyASCIIPrefix(s, end, static_cast<Kv_UCS1 *>(kv::strData(u)));
    if (n == size) return u;
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    // The writer takes over the str that already holds the n decoded characters; setting written
    // to n makes later output follow them.
    _KvUnicodeWriter_AdoptStr(&writer, u);
    writer.written = n;
    writer.min_capacity = size;
    int handler = KV_ERROR_UNKNOWN;
    KvObject *errorHandler = nullptr;
    KvObject *exc = nullptr;
    const char *base = s;
    const char *p = s + n;
    bool failed = false;
    while (p < end) {
        unsigned char b = static_cast<unsigned char>(*p);
        if (b < 0x80) {
            KvUnicode_WRITE(writer.kind, writer.chars, writer.written++, b);
            ++p;
            continue;
        }
        // Looked up at the first bad byte and then kept, so the name is resolved once per call.
        if (handler == KV_ERROR_UNKNOWN) handler = _Kv_GetErrorHandler(errors);
        if (handler == KV_ERROR_SURROGATEESCAPE || handler == KV_ERROR_REPLACE) {
            // One byte per character cannot hold U+FFFD or a lone surrogate, so the buffer is
            // widened before the first one is stored. No extra characters are requested, since one
            // input byte yields one output character here.
            if (writer.kind == 1 && _KvUnicodeWriter_PrepareInternal(&writer, 0, 0xFFFF) < 0) {
                failed = true;
                break;
            }
            // surrogateescape maps byte 0xE9 to U+DCE9, which the encoder's surrogateescape case
            // turns back into 0xE9.
            KvUnicode_WRITE(writer.kind, writer.chars, writer.written++,
                            handler == KV_ERROR_SURROGATEESCAPE ? 0xDC00u + b : 0xFFFDu);
            ++p;
            continue;
        }
        if (handler == KV_ERROR_IGNORE) {
            ++p;
            continue;
        }
        Kv_ssize_t startinpos = p - base;
        // Strict and custom handlers both come here, with a range of one byte. base and end are
        // passed by address, so the input may be a different buffer afterwards; p must be rebuilt
        // from base and the returned position.
        Kv_ssize_t newpos = _KvUnicode_CallDecodeErrorHandler(errors, &errorHandler, "ascii", "ordinal not in range(128)",
                                                              &base, &end, startinpos, startinpos + 1, &exc, &writer);
        if (newpos < 0) {
            failed = true;
            break;
        }
        p = base + newpos;
        Kv_ssize_t rest = end - p;
        // The loop stores characters without checking capacity, so room for one character per
        // remaining byte is restored after each handler call. With 5 bytes left and 3 free places,
        // the writer is asked for 5.
        if ((writer.room_char < 127 || writer.capacity - writer.written < rest) &&
            _KvUnicodeWriter_PrepareInternal(&writer, rest, 127) < 0) {
            failed = true;
            break;
        }
    }
    Kv_XDECREF(errorHandler);
    Kv_XDECREF(exc);
    if (failed) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    return _KvUnicodeWriter_Finish(&writer);
}

// limit is the first code point that does not fit: 256 selects Latin-1, and the other caller
// passes 128 for ASCII. Returns a bytes object, or null on failure.
KvObject *_KvUnicode_EncodeNarrowWithLimit(KvObject *unicode, const char *errors, Kv_UCS4 limit) noexcept {
    const char *encoding = limit == 256 ? "latin-1" : "ascii";
    const char *reason = limit == 256 ? "ordinal not in range(256)" : "ordinal not in range(128)";
    const Kv_ssize_t len = kv::strLength(unicode);
    if (len == 0) return kv::bytesFromData("", 0);
    const int kind = kv::strKind(unicode);
    const void *data = kv::strData(unicode);
    kv::ByteSink out;
    if (!out.reserve(len)) return nullptr;
    int handler = KV_ERROR_UNKNOWN;
    KvObject *errorHandler = nullptr;
    KvObject *exc = nullptr;
    bool failed = false;
    Kv_ssize_t i = 0;
    while (i < len && !failed) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (c < limit) {
            // The initial reservation allows one byte per character, but replacements may have
            // used more, so room is checked again here.
            if (!out.reserve(1)) {
                failed = true;
                break;
            }
            out.put(static_cast<char>(c));
            ++i;
            continue;
        }
        // Extends the range over adjacent characters that do not fit. In "a€€b" start is 1 and end
        // is 3, so both euro signs are handled together.
        Kv_ssize_t start = i, end = i + 1;
        while (end < len && KvUnicode_READ(kind, data, end) >= limit) ++end;
        if (handler == KV_ERROR_UNKNOWN) handler = _Kv_GetErrorHandler(errors);
        // Stays -1 unless part of the range must go to the handler object; otherwise it holds the
        // index where that part starts.
        Kv_ssize_t generalFrom = -1;
        Kv_ssize_t resume = end;
        switch (handler) {
        case KV_ERROR_STRICT:
            _KvUnicode_MakeEncodeError(&exc, encoding, unicode, start, end, reason);
            if (exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
            failed = true;
            break;
        // Writes the low byte of each escaped surrogate, U+DCE9 giving 0xE9, up to the first
        // character outside U+DC80 to U+DCFF. The bytes already written stay, and the handler
        // object gets the rest of the range.
        case KV_ERROR_SURROGATEESCAPE: {
            if (!out.reserve(end - start)) {
                failed = true;
                break;
            }
            Kv_ssize_t k = start;
            for (; k < end; ++k) {
                Kv_UCS4 s = KvUnicode_READ(kind, data, k);
                if (s < 0xDC80 || s > 0xDCFF) break;
                out.put(static_cast<char>(s & 0xFF));
            }
            if (k < end) generalFrom = k;
            break;
        }
        case KV_ERROR_REPLACE:
            if (!out.reserve(end - start)) {
                failed = true;
                break;
            }
            for (Kv_ssize_t k = start; k < end; ++k) out.put('?');
            break;
        case KV_ERROR_IGNORE:
            break;
        case KV_ERROR_BACKSLASHREPLACE:
            failed = kv::writeBackslashReplace(out, unicode, start, end) < 0;
            break;
        case KV_ERROR_XMLCHARREFREPLACE:
            failed = kv::writeXmlCharRef(out, unicode, start, end) < 0;
            break;
        default:
            generalFrom = start;
            break;
        }
        // A break inside the switch leaves the switch alone, so failure has to be tested again to
        // leave the loop.
        if (failed) break;
        if (generalFrom >= 0) {
            Kv_ssize_t newpos;
            kv::Ref rep{_KvUnicode_CallEncodeErrorHandler(errors, &errorHandler, encoding, reason, unicode, &exc,
                                                          generalFrom, end, &newpos)};
            if (!rep) {
                failed = true;
                break;
            }
            if (KvUnicode_Check(rep.get())) {
                // A str replacement is appended as raw data, not encoded again, so it must already
                // fit the target. If it does not, the error raised names the original characters,
                // not the replacement.
                bool fits = limit == 256 ? kv::strKind(rep.get()) == 1 : kv::strIsAscii(rep.get());
                if (!fits) {
                    _KvUnicode_MakeEncodeError(&exc, encoding, unicode, generalFrom, end, reason);
                    if (exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
                    failed = true;
                    break;
                }
                if (!out.append(static_cast<const char *>(kv::strData(rep.get())), kv::strLength(rep.get()))) {
                    failed = true;
                    break;
                }
            } else {
                const char *bd;
                Kv_ssize_t bn;
                // A bytes replacement is copied as it stands, without comparing its values to
                // limit.
                if (!kv::bytesView(rep.get(), &bd, &bn) || !out.append(bd, bn)) {
                    failed = true;
                    break;
                }
            }
            // The handler chooses where encoding continues, which need not be the end of the
            // range.
            resume = newpos;
        }
        i = resume;
    }
    Kv_XDECREF(errorHandler);
    Kv_XDECREF(exc);
    if (failed) return nullptr;
    return kv::bytesFromSink(out);
}

KvObject *_KvUnicode_EncodeLatin1WithErrors(KvObject *unicode, const char *errors) noexcept {
    if (!KvUnicode_Check(unicode)) {
        KvErr_BadArgument();
        return nullptr;
    }
    // One-byte storage means that all characters are below 256, so the stored data already is the
    // Latin-1 encoding.
    if (kv::strKind(unicode) == 1)
        return kv::bytesFromData(static_cast<const char *>(kv::strData(unicode)), kv::strLength(unicode));
    return _KvUnicode_EncodeNarrowWithLimit(unicode, errors, 256);
}

KvObject *KvUnicode_AsLatin1String(KvObject *unicode) noexcept {
    return _KvUnicode_EncodeLatin1WithErrors(unicode, nullptr);
}

KvObject *_KvUnicode_EncodeASCIIWithErrors(KvObject *unicode, const char *errors) noexcept {
    if (!KvUnicode_Check(unicode)) {
        KvErr_BadArgument();
        return nullptr;
    }
    // One-byte storage is not enough here, since it may hold 128 to 255; the str must be marked
    // ASCII.
    if (kv::strIsAscii(unicode))
        return kv::bytesFromData(static_cast<const char *>(kv::strData(unicode)), kv::strLength(unicode));
    return _KvUnicode_EncodeNarrowWithLimit(unicode, errors, 128);
}

KvObject *KvUnicode_AsASCIIString(KvObject *unicode) noexcept {
    return _KvUnicode_EncodeASCIIWithErrors(unicode, nullptr);
}

// ---- the replacement writers over a bytes writer ------------------------------------
// Entered with `out` where the range's first character would have been written and the
// writer's size still counting one byte per character of the range; they grow the
// writer by the difference only.

namespace kv {
namespace {

// sizeOf must return exactly the number of bytes that put writes, because put does no bounds
// check. Returns the position after the last byte written, or null on failure.
template <class SizeOf, class Put>
char *writeReplacement(KvBytesWriter *writer, char *out, KvObject *str, Kv_ssize_t start, Kv_ssize_t end,
                       SizeOf sizeOf, Put put) noexcept {
    const int kind = strKind(str);
    const void *data = strData(str);
    Kv_ssize_t total = 0;
    for (Kv_ssize_t i = start; i < end; ++i) {
        Kv_ssize_t n = sizeOf(KvUnicode_READ(kind, data, i));
        if (total > KV_SSIZE_T_MAX - n) {
            KvErr_SetString(KvExc_OverflowError, "encoded result is too long for a Kavrel string");
            return nullptr;
        }
        total += n;
    }
    // Two euro signs as references need 14 bytes and 2 are already counted, so the writer grows by
    // 12. Growing may move the buffer, so the old out must not be used afterwards.
    out = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(writer, total - (end - start), out));
    if (!out) return nullptr;
    for (Kv_ssize_t i = start; i < end; ++i) out = put(out, KvUnicode_READ(kind, data, i));
    return out;
}

}  // namespace
}  // namespace kv

char *_KvUnicode_WriteBackslashReplace(KvBytesWriter *writer, char *out, KvObject *str, Kv_ssize_t start,
                                       Kv_ssize_t end) noexcept {
    return kv::writeReplacement(writer, out, str, start, end, kv::escapeSize, [](char *p, Kv_UCS4 c) {
        *p++ = '\\';
        // The thresholds mirror escapeSize: U+1F600 takes 8 digits, which with the backslash and
        // the U make the 10 bytes measured.
        int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
        *p++ = digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
        for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) *p++ = Kv_hexdigits[(c >> sh) & 0xF];
        return p;
    });
}

char *_KvUnicode_WriteXmlCharRef(KvBytesWriter *writer, char *out, KvObject *str, Kv_ssize_t start,
                                 Kv_ssize_t end) noexcept {
    return kv::writeReplacement(writer, out, str, start, end, kv::refSize, [](char *p, Kv_UCS4 c) {
        // Formatted in a local buffer because snprintf adds a NUL that refSize does not count;
        // copying n bytes leaves it out of the output.
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(c));
        std::memcpy(p, buf, static_cast<size_t>(n));
        return p + n;
    });
}

// Objects/unicode_format.cpp: printf-like construction of a str from a C format and
// C arguments (KvUnicode_FromFormat and KvUnicodeWriter_Format).
// The format is pure ASCII; arguments are read in directive order, `*` first.

#include "internal/unicode.h"

#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Turns a printf-style format and its C arguments into text inside a _KvUnicodeWriter.
// _KvUnicode_FormatIntoWriter first checks the whole format for non-ASCII bytes, then alternates
// between copying literal runs and handing '%' to formatDirective, which returns the position
// after the directive or nullptr on failure. The argument list is passed by pointer, so one
// directive's reads move it on for the next. Fields with a width or precision are measured,
// reserved through prepare and only then stored. KvUnicode_FromFormatV uses a temporary writer,
// while KvUnicodeWriter_Format appends to the caller's and rewinds it on failure.
constexpr int kLeft = 1;
constexpr int kZero = 2;
// Read by 'T' and 'N' alone, where it selects ':' as the separator. Other conversions accept '#'
// and ignore it.
constexpr int kAlt = 4;

// For 's' and 'V', L selects a Kv_wchar string and None a UTF-8 one; other modifiers are rejected
// there. The object conversions, 'c' and 'p' accept None only.
enum class Mod { None, L, LL, Z, T, J };

// Precision recorded for a negative `*` argument; -1 stays "no precision".
constexpr Kv_ssize_t kNegativeStarPrecision = -2;

// Stores without checking capacity, so the caller must have reserved the room through prepare. A
// zero or negative n writes nothing.
int writeSpaces(_KvUnicodeWriter *w, Kv_ssize_t n) noexcept {
    for (Kv_ssize_t i = 0; i < n; ++i) KvUnicode_WRITE(w->kind, w->chars, w->written++, ' ');
    return 0;
}

// Reserves n characters no wider than bound, calling the slow path only if the buffer is shared,
// too narrow or too short. Callers read w->kind and w->chars after this returns, since a change of
// buffer would make earlier copies stale.
int prepare(_KvUnicodeWriter *w, Kv_ssize_t n, Kv_UCS4 bound) noexcept {
    if (w->shared || bound > w->room_char || w->capacity - w->written < n)
        return _KvUnicodeWriter_PrepareInternal(w, n, bound);
    return 0;
}

// Integer output: digits from the C runtime, padding and precision applied here.
int writeInteger(_KvUnicodeWriter *w, const char *text, Kv_ssize_t width, Kv_ssize_t precision,
                 int flags) noexcept {
    // The sign is split from the digits so that padding zeros can go between them. Precision is a
    // minimum digit count: "-42" with width 8 and precision 4 gives body 4, total 8, 3 spaces and
    // 2 zeros, so "   -0042".
    const Kv_ssize_t sign = text[0] == '-';
    const Kv_ssize_t digits = static_cast<Kv_ssize_t>(std::strlen(text)) - sign;
    if (precision < 0) precision = 0;
    Kv_ssize_t body = precision > digits ? precision : digits;
    Kv_ssize_t total = width > sign + body ? width : sign + body;
    // Zero padding widens the digit body to fill the field, leaving no spaces. "-42" with width 8
    // gets body 7 and 5 zeros, giving "-0000042". Left alignment switches this off, because zeros
    // on the right would change the number.
    if ((flags & kZero) && !(flags & kLeft)) body = total - sign;
    Kv_ssize_t spaces = total - sign - body;
    if (spaces < 0) spaces = 0;
    Kv_ssize_t zeros = body - digits;
    if (zeros < 0) zeros = 0;
    // 127 is enough as bound because only spaces, '-', and ASCII digits or hex letters follow. The
    // whole field is reserved here, so the loops below need no checks.
    if (prepare(w, total, 127) < 0) return -1;
    if (!(flags & kLeft)) writeSpaces(w, spaces);
    if (sign) KvUnicode_WRITE(w->kind, w->chars, w->written++, '-');
    for (Kv_ssize_t i = 0; i < zeros; ++i) KvUnicode_WRITE(w->kind, w->chars, w->written++, '0');
    for (Kv_ssize_t i = 0; i < digits; ++i)
        KvUnicode_WRITE(w->kind, w->chars, w->written++, static_cast<unsigned char>(text[sign + i]));
    if (flags & kLeft) writeSpaces(w, spaces);
    return 0;
}

// Takes over the reference in produced and releases it whether or not the write succeeds. A null
// produced means the call that made it failed, and that failure is passed on, so callers can nest
// the producing call directly in the argument.
int writeObjectStr(_KvUnicodeWriter *w, KvObject *produced, Kv_ssize_t width, Kv_ssize_t precision,
                   int flags) noexcept {
    if (!produced) return -1;
    int rc = _KvUnicodeWriter_WritePaddedStr(w, produced, width, precision, flags);
    Kv_DECREF(produced);
    return rc;
}

// Parses in the fixed order flags, width, precision, length modifier, conversion, and reads `*`
// arguments as it meets them. The result is the first character after the directive.
const char *formatDirective(_KvUnicodeWriter *w, const char *f, va_list *vargs) noexcept {
    const char *start = f;  // at the '%'
    ++f;
    if (*f == '%') {
        if (_KvUnicodeWriter_WriteChar(w, '%') < 0) return nullptr;
        return f + 1;
    }
    int flags = 0;
    // Flags may repeat and come in any order. A leading '0' is consumed here, so "%08d" yields
    // kZero plus width 8.
    for (;; ++f) {
        if (*f == '-') flags |= kLeft;
        else if (*f == '0') flags |= kZero;
        else if (*f == '#') flags |= kAlt;
        else break;
    }
    Kv_ssize_t width = -1;
    if (*f == '*') {
        int v = va_arg(*vargs, int);
        if (v < 0) {
            flags |= kLeft;
            // A negative `*` width means left alignment: -5 becomes kLeft with width 5. The cast
            // comes before the negation so that, where Kv_ssize_t is wider than int, the smallest
            // int can be negated without overflow.
            width = -static_cast<Kv_ssize_t>(v);
        } else {
            width = v;
        }
        ++f;
    } else if (*f >= '0' && *f <= '9') {
        width = 0;
        while (*f >= '0' && *f <= '9') {
            int d = *f++ - '0';
            // Tests before multiplying, since signed overflow is undefined. With a 64-bit
            // Kv_ssize_t, 9223372036854775807 is accepted and 9223372036854775808 fails here on
            // its last digit.
            if (width > (KV_SSIZE_T_MAX - d) / 10) {
                KvErr_SetString(KvExc_ValueError, "width too big");
                return nullptr;
            }
            width = width * 10 + d;
        }
    }
    Kv_ssize_t precision = -1;
    // A '.' followed by neither '*' nor a digit leaves precision at -1, so it counts as no
    // precision.
    if (*f == '.') {
        ++f;
        if (*f == '*') {
            int v = va_arg(*vargs, int);
            // A negative precision given through '*' is kept apart from "none" (-1): numbers, 'c', 'p'
            // and str objects read it as no precision, while C strings then write nothing.
            precision = v < 0 ? kNegativeStarPrecision : v;
            ++f;
        } else if (*f >= '0' && *f <= '9') {
            precision = 0;
            while (*f >= '0' && *f <= '9') {
                int d = *f++ - '0';
                if (precision > (KV_SSIZE_T_MAX - d) / 10) {
                    KvErr_SetString(KvExc_ValueError, "precision too big");
                    return nullptr;
                }
                precision = precision * 10 + d;
            }
        }
    }
    Mod mod = Mod::None;
    // "ll" has to be tested before 'l'; otherwise the second 'l' would be taken for the conversion
    // character. Reading f[1] stays inside the string because f[0] is known not to be the
    // terminator.
    if (f[0] == 'l' && f[1] == 'l') {
        mod = Mod::LL;
        f += 2;
    } else if (*f == 'l') {
        mod = Mod::L;
        ++f;
    } else if (*f == 'z') {
        mod = Mod::Z;
        ++f;
    } else if (*f == 't') {
        mod = Mod::T;
        ++f;
    } else if (*f == 'j') {
        mod = Mod::J;
        ++f;
    }
    const char conv = *f;
    // This directive ends the format, so no more text follows and reserving extra room would be
    // wasted.
    if (conv && f[1] == 0) w->grow_ahead = 0;
    bool valid;
    switch (conv) {
    case 's':
    case 'V': valid = mod == Mod::None || mod == Mod::L; break;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': valid = true; break;
    case 'c':
    // 'c' and 'p' take no width, so "%5c" is rejected. A negative `*` precision passes because it
    // counts as none.
    case 'p': valid = mod == Mod::None && width == -1 && (precision == -1 || precision == kNegativeStarPrecision); break;
    case 'U':
    case 'S':
    case 'R':
    case 'A':
    case 'T':
    case 'N': valid = mod == Mod::None; break;
    default: valid = false; break;
    }
    // Rejection happens before the conversion's own argument is read. A format ending in a lone
    // '%' lands here too, as conv is then the terminator.
    if (!valid) {
        KvErr_Format(KvExc_SystemError, "invalid format string: %s", start);
        return nullptr;
    }
    const char *next = f + 1;
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
        // The longest text is a 64-bit value in octal, 22 digits plus the terminator, so 64 bytes
        // leave ample room.
        char buf[64];
        const bool isSigned = conv == 'd' || conv == 'i';
        const char *cfmt = conv == 'u' ? "%llu" : conv == 'x' ? "%llx" : conv == 'X' ? "%llX" : conv == 'o' ? "%llo" : "%lld";
        if (mod == Mod::None || mod == Mod::L) {
            if (isSigned) std::snprintf(buf, sizeof buf, cfmt, static_cast<long long>(va_arg(*vargs, int)));
            else std::snprintf(buf, sizeof buf, cfmt, static_cast<unsigned long long>(va_arg(*vargs, unsigned int)));
        } else {
            if (isSigned) std::snprintf(buf, sizeof buf, cfmt, va_arg(*vargs, long long));
            else std::snprintf(buf, sizeof buf, cfmt, va_arg(*vargs, unsigned long long));
        }
        if (writeInteger(w, buf, width, precision, flags) < 0) return nullptr;
        return next;
    }
    case 'c': {
        int ch = va_arg(*vargs, int);
        // The unsigned cast lets one comparison reject negative values too: -1 becomes 0xFFFFFFFF,
        // far above the limit.
        if (static_cast<unsigned int>(ch) > KV_UNICODE_MAXCHAR) {
            KvErr_SetString(KvExc_OverflowError, "character argument not in range(0x110000)");
            return nullptr;
        }
        if (_KvUnicodeWriter_WriteChar(w, static_cast<Kv_UCS4>(ch)) < 0) return nullptr;
        return next;
    }
    case 'p': {
        // Our own digits: "0x" and lower-case hex, also for the null pointer.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(*vargs, void *));
        // Room for "0x", two hex digits per pointer byte and the terminator: 19 bytes when
        // pointers have 8.
        char buf[2 + 2 * sizeof(uintptr_t) + 1];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
        if (_KvUnicodeWriter_WriteASCIIString(w, buf, static_cast<Kv_ssize_t>(std::strlen(buf))) < 0) return nullptr;
        return next;
    }
    case 's':
        if (mod == Mod::L) {
            const Kv_wchar *ws = va_arg(*vargs, const Kv_wchar *);
            if (_KvUnicodeWriter_WritePaddedWide(w, ws, width, precision, flags) < 0) return nullptr;
        } else {
            const char *s = va_arg(*vargs, const char *);
            if (_KvUnicodeWriter_WritePaddedUTF8(w, s, width, precision, flags) < 0) return nullptr;
        }
        return next;
    case 'U': {
        KvObject *obj = va_arg(*vargs, KvObject *);
        if (_KvUnicodeWriter_WritePaddedStr(w, obj, width, precision, flags) < 0) return nullptr;
        return next;
    }
    case 'V': {
        KvObject *obj = va_arg(*vargs, KvObject *);
        if (mod == Mod::L) {
            // The string argument is read even when obj is used instead. Skipping it would leave
            // the list one argument behind for the directives that follow.
            const Kv_wchar *ws = va_arg(*vargs, const Kv_wchar *);
            if (obj ? _KvUnicodeWriter_WritePaddedStr(w, obj, width, precision, flags) < 0
                    : _KvUnicodeWriter_WritePaddedWide(w, ws, width, precision, flags) < 0)
                return nullptr;
        } else {
            const char *s = va_arg(*vargs, const char *);
            if (obj ? _KvUnicodeWriter_WritePaddedStr(w, obj, width, precision, flags) < 0
                    : _KvUnicodeWriter_WritePaddedUTF8(w, s, width, precision, flags) < 0)
                return nullptr;
        }
        return next;
    }
    case 'S':
        if (writeObjectStr(w, KvObject_Str(va_arg(*vargs, KvObject *)), width, precision, flags) < 0) return nullptr;
        return next;
    case 'R':
        if (writeObjectStr(w, KvObject_Repr(va_arg(*vargs, KvObject *)), width, precision, flags) < 0) return nullptr;
        return next;
    case 'A':
        if (writeObjectStr(w, KvObject_ASCII(va_arg(*vargs, KvObject *)), width, precision, flags) < 0) return nullptr;
        return next;
    case 'T': {
        KvObject *obj = va_arg(*vargs, KvObject *);
        KvObject *name = _KvType_JoinedQualName(KV_TYPE(obj), (flags & kAlt) ? ':' : '.');
        if (writeObjectStr(w, name, width, precision, flags) < 0) return nullptr;
        return next;
    }
    case 'N': {
        KvObject *obj = va_arg(*vargs, KvObject *);
        if (!KvType_Check(obj)) {
            KvErr_SetString(KvExc_TypeError, "%N argument must be a type");
            return nullptr;
        }
        KvObject *name =
            _KvType_JoinedQualName(reinterpret_cast<KvTypeObject *>(obj), (flags & kAlt) ? ':' : '.');
        if (writeObjectStr(w, name, width, precision, flags) < 0) return nullptr;
        return next;
    }
    default:
        return nullptr;  // unreachable: rejected above
    }
}

}  // namespace
}  // namespace kv

int _KvUnicodeWriter_WritePaddedStr(_KvUnicodeWriter *writer, KvObject *str, Kv_ssize_t width, Kv_ssize_t precision,
                                    int flags) noexcept {
    const Kv_ssize_t len = kv::strLength(str);
    // Nothing to cut and nothing to pad, so the string goes to the plain write. Any negative
    // precision counts as none, as does the width of -1.
    if ((precision < 0 || precision >= len) && width <= len) return _KvUnicodeWriter_WriteStr(writer, str);
    const Kv_ssize_t count = precision >= 0 && precision < len ? precision : len;
    const Kv_ssize_t total = width > count ? width : count;
    Kv_UCS4 bound = _KvUnicode_MaxCharOfKind(str);
    // The kind's limit may overstate what the kept part needs. When the text is cut and the writer
    // is too narrow for that limit, scanning the first count characters can avoid widening the
    // buffer for characters that are dropped.
    if (count < len && writer->room_char < bound) bound = _KvUnicode_MaxCharInRange(str, 0, count);
    if (kv::prepare(writer, total, bound) < 0) return -1;
    // For a string of 10 characters, width 5 and precision 3 give count 3 and pad 2. The spaces go
    // in front unless kLeft is set.
    const Kv_ssize_t pad = width > count ? width - count : 0;
    if (!(flags & kv::kLeft)) kv::writeSpaces(writer, pad);
    const int kind = kv::strKind(str);
    const void *data = kv::strData(str);
    for (Kv_ssize_t i = 0; i < count; ++i)
        KvUnicode_WRITE(writer->kind, writer->chars, writer->written++, KvUnicode_READ(kind, data, i));
    if (flags & kv::kLeft) kv::writeSpaces(writer, pad);
    return 0;
}

int _KvUnicodeWriter_WritePaddedUTF8(_KvUnicodeWriter *writer, const char *str, Kv_ssize_t width,
                                     Kv_ssize_t precision, int flags) noexcept {
    Kv_ssize_t length;
    bool cut = false;
    if (precision == kv::kNegativeStarPrecision) {
        length = 0;
    } else if (precision < 0) {
        length = static_cast<Kv_ssize_t>(std::strlen(str));
    } else {
        // Precision counts bytes here, not characters, so it can end inside a multi-byte sequence.
        length = static_cast<Kv_ssize_t>(strnlen(str, static_cast<size_t>(precision)));
        cut = length == precision && str[length] != 0;
    }
    // The value is not read back. Its address is passed only when the text was cut, and nullptr
    // otherwise.
    Kv_ssize_t consumed;
    if (width < 0)
        return _KvUnicodeWriter_DecodeUTF8Into(writer, str, length, KV_ERROR_REPLACE, "replace",
                                               cut ? &consumed : nullptr);
    // Width counts characters, which are unknown until the bytes are decoded, so a padded field
    // goes through a temporary str. Precision was already applied to the bytes, hence the -1 in
    // the final call.
    kv::Ref s{_KvUnicode_DecodeUTF8WithHandler(str, length, KV_ERROR_REPLACE, "replace", cut ? &consumed : nullptr)};
    if (!s) return -1;
    return _KvUnicodeWriter_WritePaddedStr(writer, s.get(), width, -1, flags);
}

int _KvUnicodeWriter_WritePaddedWide(_KvUnicodeWriter *writer, const Kv_wchar *str, Kv_ssize_t width,
                                     Kv_ssize_t precision, int flags) noexcept {
    Kv_ssize_t length = 0;
    if (precision == kv::kNegativeStarPrecision) {
        // a negative `*` precision leaves the string out
    } else if (precision < 0) {
        while (str[length]) ++length;
    } else {
        while (length < precision && str[length]) ++length;
    }
    if (width < 0) return _KvUnicodeWriter_WriteWideUnits(writer, str, length);
    kv::Ref s{KvUnicode_FromWideChar(str, length)};
    if (!s) return -1;
    return _KvUnicodeWriter_WritePaddedStr(writer, s.get(), width, -1, flags);
}

int _KvUnicode_FormatIntoWriter(_KvUnicodeWriter *writer, const char *format, va_list vargs) noexcept {
    const size_t flen = std::strlen(format);
    writer->min_capacity += static_cast<Kv_ssize_t>(flen) + 100;
    writer->grow_ahead = 1;
    // Checking the whole format first means a bad byte is reported before any text is written or
    // any argument read.
    for (size_t i = 0; i < flen; ++i) {
        unsigned char b = static_cast<unsigned char>(format[i]);
        if (b & 0x80) {
            KvErr_Format(KvExc_ValueError,
                         "KvUnicode_FromFormatV() expects an ASCII-encoded format string, got a non-ASCII byte: 0x%02x",
                         b);
            return -1;
        }
    }
    va_list args;
    // formatDirective needs a va_list pointer. Where va_list is an array type, a va_list parameter
    // has decayed to a plain pointer and its address has the wrong type; the local copy does not.
    va_copy(args, vargs);
    const char *f = format;
    int rc = 0;
    while (*f) {
        if (*f == '%') {
            f = kv::formatDirective(writer, f, &args);
            if (!f) {
                rc = -1;
                break;
            }
            continue;
        }
        const char *p = std::strchr(f, '%');
        if (!p) {
            writer->grow_ahead = 0;
            p = f + std::strlen(f);
        }
        // A literal run is copied in one call up to the next '%' or the end of the format. Errors
        // break out of the loop instead of returning, so va_end is reached on both paths.
        if (_KvUnicodeWriter_WriteASCIIString(writer, f, p - f) < 0) {
            rc = -1;
            break;
        }
        f = p;
    }
    va_end(args);
    return rc;
}

// The temporary writer is used up on both paths: released after a failure, turned into the result
// by _KvUnicodeWriter_Finish after success.
KvObject *KvUnicode_FromFormatV(const char *format, va_list vargs) noexcept {
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    if (_KvUnicode_FormatIntoWriter(&writer, format, vargs) < 0) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    return _KvUnicodeWriter_Finish(&writer);
}

KvObject *KvUnicode_FromFormat(const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    KvObject *r = KvUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    return r;
}

int KvUnicodeWriter_Format(KvUnicodeWriter *writer, const char *format, ...) noexcept {
    auto *w = reinterpret_cast<_KvUnicodeWriter *>(writer);
    const Kv_ssize_t oldWritten = w->written;
    const Kv_UCS4 oldRoom = w->room_char;
    va_list vargs;
    va_start(vargs, format);
    int rc = _KvUnicode_FormatIntoWriter(w, format, vargs);
    va_end(vargs);
    if (rc < 0) {
        // Drops partial output so the caller keeps the text from before the call. The buffer may
        // have been widened for characters now discarded, which narrow_on_finish records for when
        // the writer is finished.
        w->written = oldWritten;
        if (w->room_char > oldRoom) w->narrow_on_finish = 1;
    }
    return rc;
}

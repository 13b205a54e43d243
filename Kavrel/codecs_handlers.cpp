// Kavrel/codecs_handlers.cpp: the eight standard codec error handlers. Each takes the
// Unicode error a codec raised and answers (replacement, position to resume at); results
// are sized in one pass and filled in a second, so no intermediate objects are made.

#include "internal/codecs.h"

#include <cstring>

#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Turns the Unicode error a codec raised into a replacement and a resume position. The usual path
// is to classify the exception with kindOf, read its clamped range with readRange, build the
// replacement and hand it to pair. A handler that cannot help returns null with an error set: a
// TypeError for an unsuitable exception, or the original exception again through reraise. Where a
// result is sized first and filled second, both passes must agree on the width of every character,
// because the fill step writes without checking a limit. The character-name table is cached in the
// interpreter state between calls.
enum class ErrKind { Encode, Decode, Translate, None };

// Subclasses count as the kind they derive from, so a program's own subclass of an encode error is
// handled like the built-in one.
bool isKind(KvObject *exc, KvObject *cls) noexcept {
    return KvType_IsSubtype(KV_TYPE(exc), reinterpret_cast<KvTypeObject *>(cls));
}

ErrKind kindOf(KvObject *exc) noexcept {
    if (isKind(exc, KvExc_UnicodeEncodeError)) return ErrKind::Encode;
    if (isKind(exc, KvExc_UnicodeDecodeError)) return ErrKind::Decode;
    if (isKind(exc, KvExc_UnicodeTranslateError)) return ErrKind::Translate;
    return ErrKind::None;
}

KvObject *wrongType(KvObject *exc) noexcept {
    KvErr_Format(KvExc_TypeError, "don't know how to handle %T in error callback", exc);
    return nullptr;
}

/// The offending range of an error whose object is already checked, clamped so that a
/// handler never reads outside the object whatever a program stored in start and end.
struct Range {
    KvObject *object;   // borrowed
    Kv_ssize_t start;
    Kv_ssize_t end;
    // A reversed range counts as empty: start 5 and end 3 give 0, which agrees with the loops from
    // start to end that then run zero times.
    Kv_ssize_t size() const noexcept { return start < end ? end - start : 0; }
};

// Fills r from the error, or returns false with a TypeError set when the object is missing or of
// the wrong type. For an object of length 5, a stored start of 9 and end of 20 become 4 and 5.
bool readRange(KvObject *exc, bool wantBytes, Range *r) noexcept {
    auto *ue = reinterpret_cast<KvUnicodeErrorObject *>(exc);
    KvObject *obj = ue->object;
    if (!obj) {
        KvErr_Format(KvExc_TypeError, "UnicodeError '%s' attribute is not set", "object");
        return false;
    }
    if (wantBytes ? !KvBytes_Check(obj) : !KvUnicode_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "UnicodeError '%s' attribute must be a %s", "object",
                     wantBytes ? "bytes" : "string");
        return false;
    }
    Kv_ssize_t n = wantBytes ? KvBytes_GET_SIZE(obj) : KvUnicode_GET_LENGTH(obj);
    Kv_ssize_t start = ue->start < 0 ? 0 : ue->start;
    // A start at or past the end moves back to the last element; an empty object leaves only 0.
    if (start >= n) start = n == 0 ? 0 : n - 1;
    // End is raised to 1 first and cut to the length second. The order matters for an empty
    // object, where the cut brings it back to 0 and the range stays empty.
    Kv_ssize_t end = ue->end < 1 ? 1 : ue->end;
    if (end > n) end = n;
    *r = Range{obj, start, end};
    return true;
}

// The N format passes the caller's reference to the tuple, so handlers do not release the
// replacement afterwards. A null replacement means that building it failed, and its error is
// passed on.
KvObject *pair(KvObject *replacement, Kv_ssize_t pos) noexcept {
    if (!replacement) return nullptr;
    return Kv_BuildValue("(Nn)", replacement, pos);
}

// Keeps the size arithmetic of the escaping handlers below the largest size.
constexpr Kv_ssize_t kEscapeRangeLimit = KV_SSIZE_T_MAX / 10;

// Must match what writeEscape writes: two, four or eight hex digits plus the backslash and the
// letter. The widest form, 10, is the divisor in kEscapeRangeLimit.
Kv_ssize_t escapeWidth(Kv_UCS4 c) noexcept { return c < 0x100 ? 4 : c < 0x10000 ? 6 : 10; }

char *writeEscape(char *p, Kv_UCS4 c) noexcept {
    static const char hex[] = "0123456789abcdef";
    *p++ = '\\';
    int digits;
    if (c < 0x100) {
        *p++ = 'x';
        digits = 2;
    } else if (c < 0x10000) {
        *p++ = 'u';
        digits = 4;
    } else {
        *p++ = 'U';
        digits = 8;
    }
    // Takes the hex digits from the highest down: for 0x20AC the shifts 12, 8, 4 and 0 give 2, 0,
    // a and c.
    for (int i = digits - 1; i >= 0; --i) *p++ = hex[(c >> (4 * i)) & 0xF];
    return p;
}

/// An ASCII str of `len` characters filled by `fill(char *)`.
template <class Fill>
KvObject *asciiStr(Kv_ssize_t len, Fill fill) noexcept {
    // A largest character of 127 selects ASCII storage with one byte per character, which is why
    // fill may write through a char pointer. It has to write exactly len of them.
    KvObject *s = KvUnicode_New(len, 127);
    if (!s) return nullptr;
    fill(static_cast<char *>(KvUnicode_DATA(s)));
    return s;
}

// The character-name table of the character database module (borrowed from its capsule).
struct CharNameApi {
    // A nonzero result means a name is in buffer, which the name handler measures with strlen;
    // zero sends it to the numeric escape.
    int (*getname)(Kv_UCS4 code, char *buffer, int buflen, int with_named_seq);
    int (*getcode)(const char *name, int namelen, Kv_UCS4 *code, int with_named_seq);
};

enum class Flavour { None, Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

/// Recognises utf8 / utf-16-be / UTF32LE / cp65001 style names; anything else is None.
Flavour flavourOf(const char *name, int *width) noexcept {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    // The Windows code page number for UTF-8. Unlike the utf names it is compared with case.
    if (std::strcmp(name, "cp65001") == 0) {
        *width = 3;
        return Flavour::Utf8;
    }
    const char *p = name;
    // The tests stop at the first mismatch, so a name shorter than three characters is not read
    // beyond its terminator.
    if (lower(p[0]) != 'u' || lower(p[1]) != 't' || lower(p[2]) != 'f') return Flavour::None;
    p += 3;
    // One separator is optional here: utf8, utf-8 and UTF_8 are the same, while utf--8 is not
    // recognised.
    if (*p == '-' || *p == '_') ++p;
    if (p[0] == '8' && p[1] == '\0') {
        *width = 3;
        return Flavour::Utf8;
    }
    bool is16 = p[0] == '1' && p[1] == '6';
    bool is32 = p[0] == '3' && p[1] == '2';
    if (!is16 && !is32) return Flavour::None;
    p += 2;
    *width = is16 ? 2 : 4;
    // With no suffix the name is taken as little-endian, so utf-16 gives Utf16LE with a width of
    // 2.
    if (*p == '\0') return is16 ? Flavour::Utf16LE : Flavour::Utf32LE;
    if (*p == '-' || *p == '_') ++p;
    char a = lower(p[0]), b = lower(p[1]);
    if (b != 'e' || p[2] != '\0') return Flavour::None;
    if (a == 'b') return is16 ? Flavour::Utf16BE : Flavour::Utf32BE;
    if (a == 'l') return is16 ? Flavour::Utf16LE : Flavour::Utf32LE;
    return Flavour::None;
}

// Makes the exception the current error again and returns null, so a handler can decline with a
// single return and the codec's caller sees the original failure.
KvObject *reraise(KvObject *exc) noexcept {
    KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
    return nullptr;
}

}  // namespace
}  // namespace kv

using kv::ErrKind;
using kv::Range;

extern "C" {

// Accepts any exception instance, not just Unicode errors, and raises it unchanged. The result is
// null on both paths; a null or non-exception argument becomes a TypeError.
KvObject *KvCodec_StrictErrors(KvObject *exc) KV_NOEXCEPT {
    if (exc && KvExceptionInstance_Check(exc)) {
        KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
    } else {
        KvErr_SetString(KvExc_TypeError, "codec must pass exception instance");
    }
    return nullptr;
}

// Works for all three kinds. The replacement has length zero, so the range drops out of the result
// and the codec goes on at its clamped end.
KvObject *KvCodec_IgnoreErrors(KvObject *exc) KV_NOEXCEPT {
    ErrKind k = kv::kindOf(exc);
    if (k == ErrKind::None) return kv::wrongType(exc);
    Range r;
    if (!kv::readRange(exc, k == ErrKind::Decode, &r)) return nullptr;
    return kv::pair(KvUnicode_FromStringAndSize("", 0), r.end);
}

// The replacement's length depends on the kind. For a range of three, encoding gives three
// question marks, translating gives three U+FFFD, and decoding gives a single U+FFFD for the whole
// run of bytes.
KvObject *KvCodec_ReplaceErrors(KvObject *exc) KV_NOEXCEPT {
    ErrKind k = kv::kindOf(exc);
    if (k == ErrKind::None) return kv::wrongType(exc);
    Range r;
    if (!kv::readRange(exc, k == ErrKind::Decode, &r)) return nullptr;
    if (k == ErrKind::Encode)
        return kv::pair(kv::asciiStr(r.size(), [&](char *p) { std::memset(p, '?', static_cast<size_t>(r.size())); }),
                        r.end);
    Kv_ssize_t n = k == ErrKind::Decode ? 1 : r.size();
    // A largest character of 0xFFFD selects two-byte storage, which the cast to Kv_UCS2 below
    // relies on.
    KvObject *s = KvUnicode_New(n, 0xFFFD);
    if (!s) return nullptr;
    auto *d = static_cast<Kv_UCS2 *>(KvUnicode_DATA(s));
    for (Kv_ssize_t i = 0; i < n; ++i) d[i] = 0xFFFD;
    return kv::pair(s, r.end);
}

// Encode errors only. U+20AC is 8364 in decimal and becomes &#8364; which is seven characters.
KvObject *KvCodec_XMLCharRefReplaceErrors(KvObject *exc) KV_NOEXCEPT {
    if (kv::kindOf(exc) != ErrKind::Encode) return kv::wrongType(exc);
    Range r;
    if (!kv::readRange(exc, false, &r)) return nullptr;
    // Shortening r.end also moves the resume position returned below, so the codec meets the
    // remaining characters in a later error instead of losing them.
    if (r.size() > kv::kEscapeRangeLimit) r.end = r.start + kv::kEscapeRangeLimit;
    Kv_ssize_t len = 0;
    for (Kv_ssize_t i = r.start; i < r.end; ++i) {
        Kv_UCS4 c = KvUnicode_READ_CHAR(r.object, i);
        int digits = 1;
        // Counts decimal digits: 8364 goes to 836, 83 and 8, so digits ends at 4. Zero skips the
        // loop and keeps its one digit.
        for (Kv_UCS4 v = c; v >= 10; v /= 10) ++digits;
        len += 3 + digits;
    }
    KvObject *s = kv::asciiStr(len, [&](char *p) {
        for (Kv_ssize_t i = r.start; i < r.end; ++i) {
            Kv_UCS4 c = KvUnicode_READ_CHAR(r.object, i);
            char digits[12];
            int n = 0;
            // Digits come out lowest first and are copied back in reverse. The body runs at least
            // once, so zero yields one digit, as the sizing pass counted.
            do {
                digits[n++] = static_cast<char>('0' + c % 10);
                c /= 10;
            } while (c);
            *p++ = '&';
            *p++ = '#';
            while (n) *p++ = digits[--n];
            *p++ = ';';
        }
    });
    return kv::pair(s, r.end);
}

KvObject *KvCodec_BackslashReplaceErrors(KvObject *exc) KV_NOEXCEPT {
    ErrKind k = kv::kindOf(exc);
    if (k == ErrKind::None) return kv::wrongType(exc);
    Range r;
    if (!kv::readRange(exc, k == ErrKind::Decode, &r)) return nullptr;
    if (k == ErrKind::Decode) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(r.object));
        // A byte is below 0x100, so its escape takes exactly four characters and no sizing pass is
        // needed: bytes ff fe give \xff\xfe, eight characters.
        KvObject *s = kv::asciiStr(4 * r.size(), [&](char *p) {
            for (Kv_ssize_t i = r.start; i < r.end; ++i) p = kv::writeEscape(p, bytes[i]);
        });
        return kv::pair(s, r.end);
    }
    // Ten characters at most per escape keeps the sum in range. As the shortened end is also
    // returned, the rest is handled by a later call.
    if (r.size() > kv::kEscapeRangeLimit) r.end = r.start + kv::kEscapeRangeLimit;
    Kv_ssize_t len = 0;
    for (Kv_ssize_t i = r.start; i < r.end; ++i) len += kv::escapeWidth(KvUnicode_READ_CHAR(r.object, i));
    KvObject *s = kv::asciiStr(len, [&](char *p) {
        for (Kv_ssize_t i = r.start; i < r.end; ++i) p = kv::writeEscape(p, KvUnicode_READ_CHAR(r.object, i));
    });
    return kv::pair(s, r.end);
}

// Encode errors only. Characters with a name become \N{NAME}; the others fall back to the numeric
// escape of writeEscape.
KvObject *KvCodec_NameReplaceErrors(KvObject *exc) KV_NOEXCEPT {
    if (kv::kindOf(exc) != ErrKind::Encode) return kv::wrongType(exc);
    KvInterpreterState *interp = _KvInterpreterState_GET();
    auto *api = static_cast<kv::CharNameApi *>(interp->char_name_interface.load());
    if (!api) {
        api = static_cast<kv::CharNameApi *>(KvCapsule_Import("chardb._ucnhash_CAPI", 1));
        // Null is stored as well when the import fails, so a later call finds no table and tries
        // again.
        interp->char_name_interface.exchange(api);
        if (!api) {
            // A null result must come with an error set, so one is supplied if the import left
            // none.
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_ImportError, "cannot import the character database");
            return nullptr;
        }
    }
    Range r;
    if (!kv::readRange(exc, false, &r)) return nullptr;
    char name[256];
    Kv_ssize_t len = 0, stop = r.start;
    for (; stop < r.end; ++stop) {
        Kv_UCS4 c = KvUnicode_READ_CHAR(r.object, stop);
        // The 4 covers the backslash, the N and the two braces: EURO SIGN has nine characters and
        // costs 13.
        Kv_ssize_t cost = api->getname(c, name, sizeof name, 1) ? static_cast<Kv_ssize_t>(std::strlen(name)) + 4
                                                                  : kv::escapeWidth(c);
        // Tested before adding, so len cannot overflow. Stop then marks the first character not
        // covered, and is both the limit of the fill loop and the resume position.
        if (len > KV_SSIZE_T_MAX - cost) break;
        len += cost;
    }
    // Looks the names up a second time in the same buffer; the answers must equal those of the
    // sizing pass, or the text would not fit len.
    KvObject *s = kv::asciiStr(len, [&](char *p) {
        for (Kv_ssize_t i = r.start; i < stop; ++i) {
            Kv_UCS4 c = KvUnicode_READ_CHAR(r.object, i);
            if (api->getname(c, name, sizeof name, 1)) {
                size_t n = std::strlen(name);
                *p++ = '\\';
                *p++ = 'N';
                *p++ = '{';
                std::memcpy(p, name, n);
                p += n;
                *p++ = '}';
            } else {
                p = kv::writeEscape(p, c);
            }
        }
    });
    return kv::pair(s, stop);
}

// Carries lone surrogates through the UTF codecs. Encoding converts the whole range at once, while
// decoding takes one surrogate per call. Any other content, or an encoding flavourOf does not
// know, raises the original error again.
KvObject *_KvCodec_SurrogatePassErrors(KvObject *exc) KV_NOEXCEPT {
    ErrKind k = kv::kindOf(exc);
    if (k != ErrKind::Encode && k != ErrKind::Decode) return kv::wrongType(exc);
    auto *ue = reinterpret_cast<KvUnicodeErrorObject *>(exc);
    if (!ue->encoding) {
        KvErr_Format(KvExc_TypeError, "UnicodeError '%s' attribute is not set", "encoding");
        return nullptr;
    }
    if (!KvUnicode_Check(ue->encoding)) {
        KvErr_Format(KvExc_TypeError, "UnicodeError '%s' attribute must be a %s", "encoding", "string");
        return nullptr;
    }
    const char *encName = KvUnicode_AsUTF8(ue->encoding);
    if (!encName) return nullptr;
    int width = 0;
    kv::Flavour fl = kv::flavourOf(encName, &width);
    if (fl == kv::Flavour::None) return kv::reraise(exc);
    Range r;
    if (!kv::readRange(exc, k == ErrKind::Decode, &r)) return nullptr;
    const bool big = fl == kv::Flavour::Utf16BE || fl == kv::Flavour::Utf32BE;
    if (k == ErrKind::Encode) {
        // Keeps width times size within range for the allocation below; the shortened end becomes
        // the resume position.
        if (r.size() > KV_SSIZE_T_MAX / width) r.end = r.start + KV_SSIZE_T_MAX / width;
        // The whole range is checked before anything is allocated, so one character that is not a
        // surrogate rejects the range without leaving a half-built result.
        for (Kv_ssize_t i = r.start; i < r.end; ++i) {
            Kv_UCS4 c = KvUnicode_READ_CHAR(r.object, i);
            if (c < 0xD800 || c > 0xDFFF) return kv::reraise(exc);
        }
        KvObject *b = KvBytes_FromStringAndSize(nullptr, width * r.size());
        if (!b) return nullptr;
        auto *p = reinterpret_cast<unsigned char *>(KvBytes_AS_STRING(b));
        for (Kv_ssize_t i = r.start; i < r.end; ++i) {
            Kv_UCS4 c = KvUnicode_READ_CHAR(r.object, i);
            // The ordinary three-byte UTF-8 pattern applied to a surrogate: U+D800 gives ed a0 80.
            if (fl == kv::Flavour::Utf8) {
                *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
                *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            } else {
                for (int j = 0; j < width; ++j) {
                    // For width 2 the shifts are 8 then 0 in big-endian order and 0 then 8 in
                    // little-endian, so U+D800 becomes d8 00 or 00 d8.
                    int shift = big ? 8 * (width - 1 - j) : 8 * j;
                    *p++ = static_cast<unsigned char>((c >> shift) & 0xFF);
                }
            }
        }
        return kv::pair(b, r.end);
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(r.object));
    Kv_ssize_t n = KvBytes_GET_SIZE(r.object);
    // Measured to the end of the object, not of the error range, because the reported range may
    // cover only part of the encoded surrogate.
    if (n - r.start < width) return kv::reraise(exc);
    const unsigned char *b = bytes + r.start;
    Kv_UCS4 c = 0;
    if (fl == kv::Flavour::Utf8) {
        // Requires the 1110xxxx lead byte and two 10xxxxxx bytes after it, so the masks below drop
        // only marker bits.
        if ((b[0] & 0xF0) != 0xE0 || (b[1] & 0xC0) != 0x80 || (b[2] & 0xC0) != 0x80) return kv::reraise(exc);
        c = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
    } else {
        for (int j = 0; j < width; ++j) {
            int shift = big ? 8 * (width - 1 - j) : 8 * j;
            c |= static_cast<Kv_UCS4>(b[j]) << shift;
        }
    }
    if (c < 0xD800 || c > 0xDFFF) return kv::reraise(exc);
    // Resumes right after the bytes consumed, whatever end the error gave.
    return kv::pair(KvUnicode_FromOrdinal(static_cast<int>(c)), r.start + width);
}

// Maps undecodable bytes 0x80 to 0xFF onto U+DC80 to U+DCFF when decoding, and back to the same
// bytes when encoding. Translate errors are refused.
KvObject *_KvCodec_SurrogateEscapeErrors(KvObject *exc) KV_NOEXCEPT {
    ErrKind k = kv::kindOf(exc);
    if (k != ErrKind::Encode && k != ErrKind::Decode) return kv::wrongType(exc);
    Range r;
    if (!kv::readRange(exc, k == ErrKind::Decode, &r)) return nullptr;
    if (k == ErrKind::Encode) {
        for (Kv_ssize_t i = r.start; i < r.end; ++i) {
            Kv_UCS4 c = KvUnicode_READ_CHAR(r.object, i);
            // Surrogates outside this block did not come from an escaped byte, so a single one
            // sends the whole range back as the original error.
            if (c < 0xDC80 || c > 0xDCFF) return kv::reraise(exc);
        }
        KvObject *b = KvBytes_FromStringAndSize(nullptr, r.size());
        if (!b) return nullptr;
        char *p = KvBytes_AS_STRING(b);
        for (Kv_ssize_t i = r.start; i < r.end; ++i)
            *p++ = static_cast<char>(KvUnicode_READ_CHAR(r.object, i) - 0xDC00);
        return kv::pair(b, r.end);
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(r.object));
    Kv_UCS4 chars[4];
    int taken = 0;
    // Takes at most four bytes and stops at the first ASCII byte: ff fe 41 yields two characters
    // and resumes at the 41.
    for (Kv_ssize_t i = r.start; i < r.end && taken < 4 && bytes[i] >= 0x80; ++i) chars[taken++] = 0xDC00 + bytes[i];
    // Without this a range that starts with an ASCII byte, or is empty, would return its own start
    // and make no progress.
    if (taken == 0) return kv::reraise(exc);
    return kv::pair(KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, chars, taken), r.start + taken);
}

}  // extern "C"

// Objects/unicode_utf8_decode.cpp: the UTF-8 decoder: one run per target width, the
// loop that drives them into a writer with inline error handling, the entry points,
// and the word-parallel ASCII helpers.
// Room invariant: the writer always has room for every character the rest of the
// input can still yield (one per byte at most), so runs store without checking.

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"

namespace kv {
namespace {

// Decodes UTF-8 into str storage of one, two or four bytes per character and provides ASCII and
// counting helpers for sizing. The public functions settle size and handler, take a fast path for
// pure ASCII, and otherwise hand a writer to the decode loop. The loop calls the run that matches
// the writer's current storage; the run stops at the end, at a malformed sequence, or at a
// character too wide for it. The loop then widens the storage or applies the error handler and
// starts another run from the updated position. Input position and written count are passed by
// address, so each run resumes where the last step stopped.
constexpr uint64_t kAsciiMask = 0x8080808080808080ull;

inline bool isCont(unsigned char b) noexcept { return b >= 0x80 && b <= 0xBF; }

// One run: decodes into units of `Unit`, storing code points up to `kStoreMax`;
// returns 0 (end or incomplete), 1 (bad start), 2-4 (bad nth byte) or a code point
// the target cannot hold (the position is then after its sequence).
template <class Unit, Kv_UCS4 kStoreMax>
Kv_UCS4 decodeRun(const char **inptr, const char *end, Unit *dest, Kv_ssize_t *outpos) noexcept {
    // Results 0 to 4 cannot be confused with a returned code point, because the smallest store
    // limit is 0x7F and only larger values are returned. The caller must store a returned code
    // point itself, since the position has already moved past it.
    auto *s = reinterpret_cast<const unsigned char *>(*inptr);
    auto *e = reinterpret_cast<const unsigned char *>(end);
    Unit *p = dest + *outpos;
    Kv_UCS4 result = 0;
    while (s < e) {
        unsigned char ch = *s;
        if (ch < 0x80) {
            // Words are tried only at 8-byte aligned positions. When a word contains a high byte,
            // the ASCII bytes before it are stored one at a time without testing the same word
            // again.
            if ((reinterpret_cast<uintptr_t>(s) & 7) == 0) {
                while (e - s >= 8) {
                    uint64_t w;
                    std::memcpy(&w, s, 8);
                    if (w & kAsciiMask) break;
                    // Units are assigned one by one rather than copied as a block because Unit may
                    // be wider than a byte.
                    for (int k = 0; k < 8; ++k) p[k] = s[k];
                    p += 8;
                    s += 8;
                }
                if (s == e) break;
                // The word loop moved s, so the byte is read again. A high byte goes back to the
                // top of the loop to be decoded as a sequence, because the store below handles
                // ASCII only.
                ch = *s;
                if (ch >= 0x80) continue;
            }
            *p++ = ch;
            ++s;
            continue;
        }
        Kv_UCS4 cp;
        int len;
        // 0x80 to 0xBF are continuation bytes with no start, and 0xC0 and 0xC1 could only begin
        // overlong forms of ASCII, so all of them are bad start bytes.
        if (ch < 0xC2) {
            result = 1;
            goto out;
        } else if (ch < 0xE0) {
            if (e - s < 2) {
                result = 0;
                goto out;
            }
            if (!isCont(s[1])) {
                result = 2;
                goto out;
            }
            // Five bits come from the first byte and six from the second: C3 A9 gives 0x03 << 6 |
            // 0x29 = 0xE9.
            cp = ((ch & 0x1Fu) << 6) | (s[1] & 0x3Fu);
            len = 2;
        } else if (ch < 0xF0) {
            unsigned char lo = 0x80, hi = 0xBF;
            // After E0, a second byte below A0 would be an overlong form of something under
            // U+0800. After ED, one above 9F would encode a surrogate, U+D800 to U+DFFF. Narrowing
            // the range of the second byte rejects both.
            if (ch == 0xE0) lo = 0xA0;
            else if (ch == 0xED) hi = 0x9F;
            if (e - s < 2) {
                result = 0;
                goto out;
            }
            // The second byte is checked before asking whether a third exists, so E0 80 at the end
            // of input is reported as malformed and not as incomplete. Only a tail that could
            // still become valid returns 0.
            if (s[1] < lo || s[1] > hi) {
                result = 2;
                goto out;
            }
            if (e - s < 3) {
                result = 0;
                goto out;
            }
            if (!isCont(s[2])) {
                result = 3;
                goto out;
            }
            // For E2 82 AC this is 0x2000 | 0x80 | 0x2C = 0x20AC.
            cp = ((ch & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
            len = 3;
        } else if (ch < 0xF5) {
            unsigned char lo = 0x80, hi = 0xBF;
            // F0 needs a second byte of at least 90, or the value would fit in three bytes. F4
            // allows at most 8F, which caps the result at U+10FFFF.
            if (ch == 0xF0) lo = 0x90;
            else if (ch == 0xF4) hi = 0x8F;
            if (e - s < 2) {
                result = 0;
                goto out;
            }
            if (s[1] < lo || s[1] > hi) {
                result = 2;
                goto out;
            }
            if (e - s < 3) {
                result = 0;
                goto out;
            }
            if (!isCont(s[2])) {
                result = 3;
                goto out;
            }
            if (e - s < 4) {
                result = 0;
                goto out;
            }
            if (!isCont(s[3])) {
                result = 4;
                goto out;
            }
            // For F0 9F 98 80 the parts are 0, 0x1F000, 0x600 and 0, giving U+1F600.
            cp = ((ch & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
            len = 4;
        } else {
            result = 1;
            goto out;
        }
        // The sequence is valid but too wide for this target. It is skipped before returning, so
        // the caller must write cp or the character is lost.
        if (cp > kStoreMax) {
            s += len;
            result = cp;
            goto out;
        }
        *p++ = static_cast<Unit>(cp);
        s += len;
    }
// For results 0 to 4, s still points at the first byte of the sequence, which lets the caller
// compute the error range from it.
out:
    *inptr = reinterpret_cast<const char *>(s);
    *outpos = p - dest;
    return result;
}

// Chooses the run from the writer's current storage. The loop calls it again after every stop
// because widening replaces both the storage and its kind. One-byte storage needs the extra ASCII
// test: an ASCII str must not receive 0x80 to 0xFF, although its units could hold them.
Kv_UCS4 runForWriter(_KvUnicodeWriter *w, const char **pos, const char *end) noexcept {
    if (w->kind == 1) {
        auto *d = static_cast<Kv_UCS1 *>(w->chars);
        if (strIsAscii(w->text)) return _KvASCII_DecodeUTF8Run(pos, end, d, &w->written);
        return _KvUCS1_DecodeUTF8Run(pos, end, d, &w->written);
    }
    if (w->kind == 2) return _KvUCS2_DecodeUTF8Run(pos, end, static_cast<Kv_UCS2 *>(w->chars), &w->written);
    return _KvUCS4_DecodeUTF8Run(pos, end, static_cast<Kv_UCS4 *>(w->chars), &w->written);
}

}  // namespace
}  // namespace kv

Kv_UCS4 _KvASCII_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS1 *dest, Kv_ssize_t *outpos) noexcept {
    return kv::decodeRun<Kv_UCS1, 0x7F>(inptr, end, dest, outpos);
}
Kv_UCS4 _KvUCS1_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS1 *dest, Kv_ssize_t *outpos) noexcept {
    return kv::decodeRun<Kv_UCS1, 0xFF>(inptr, end, dest, outpos);
}
Kv_UCS4 _KvUCS2_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS2 *dest, Kv_ssize_t *outpos) noexcept {
    return kv::decodeRun<Kv_UCS2, 0xFFFF>(inptr, end, dest, outpos);
}
Kv_UCS4 _KvUCS4_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS4 *dest, Kv_ssize_t *outpos) noexcept {
    return kv::decodeRun<Kv_UCS4, KV_UNICODE_MAXCHAR>(inptr, end, dest, outpos);
}

// ---- word-parallel helpers --------------------------------------------------------

Kv_ssize_t _KvUnicode_ASCIIPrefixLength(const char *start, const char *end) noexcept {
    auto *s = reinterpret_cast<const unsigned char *>(start);
    auto *e = reinterpret_cast<const unsigned char *>(end);
    const unsigned char *p = s;
    // The lowest set bit marks the first high byte in memory order, which relies on little-endian
    // loads. A mask of 0x800000 has 23 trailing zeros, and 23 / 8 = 2, so two ASCII bytes come
    // first.
    auto firstHigh = [](uint64_t masked) { return __builtin_ctzll(masked) / 8; };
    if (e - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & kv::kAsciiMask) return firstHigh(w & kv::kAsciiMask);
        // Moves to the next aligned address strictly above p. The step is at most 8 bytes, all
        // covered by the word just tested: an address ending in 3 moves to one ending in 8, and
        // bytes 3 to 7 were checked.
        p = reinterpret_cast<const unsigned char *>((reinterpret_cast<uintptr_t>(p) + 8) & ~uintptr_t{7});
        while (e - p >= 8) {
            std::memcpy(&w, p, 8);
            if (w & kv::kAsciiMask) return (p - s) + firstHigh(w & kv::kAsciiMask);
            p += 8;
        }
    }
    uint64_t w = 0;
    Kv_ssize_t rest = e - p;
    // Zero to seven bytes remain. Copying them into a zeroed word avoids reading past the end, and
    // the unused zero bytes cannot set a mask bit.
    std::memcpy(&w, p, static_cast<size_t>(rest));
    if (w & kv::kAsciiMask) return (p - s) + firstHigh(w & kv::kAsciiMask);
    return e - s;
}

Kv_ssize_t _KvUnicode_CopyASCIIPrefix(const char *start, const char *end, Kv_UCS1 *dest) noexcept {
    // Copying word by word needs both pointers aligned. Otherwise the prefix is measured first and
    // copied in one call.
    if ((reinterpret_cast<uintptr_t>(start) & 7) || (reinterpret_cast<uintptr_t>(dest) & 7)) {
        Kv_ssize_t n = _KvUnicode_ASCIIPrefixLength(start, end);
        std::memcpy(dest, start, static_cast<size_t>(n));
        return n;
    }
    const char *p = start;
    Kv_UCS1 *q = dest;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // The word with the first high byte is not copied whole; the byte loop below takes just
        // the ASCII bytes in front of it.
        if (w & kv::kAsciiMask) break;
        std::memcpy(q, &w, 8);
        p += 8;
        q += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) *q++ = static_cast<Kv_UCS1>(*p++);
    return p - start;
}

Kv_ssize_t _KvUnicode_CountUTF8CodePoints(const char *start, const char *end) noexcept {
    auto *p = reinterpret_cast<const unsigned char *>(start);
    auto *e = reinterpret_cast<const unsigned char *>(end);
    Kv_ssize_t count = 0;
    // Every byte except a continuation byte counts, so for valid input this is the number of
    // characters. Malformed input is counted the same way without an error.
    auto counts = [](unsigned char b) { return b < 0x80 || b >= 0xC0; };
    if (e - p < 8) {
        while (p < e) count += counts(*p++);
        return count;
    }
    while (reinterpret_cast<uintptr_t>(p) & 7) count += counts(*p++);
    // Per-byte flags: a byte counts when bit 7 is clear or bit 6 is set.
    while (e - p >= 8) {
        uint64_t acc = 0;
        // Each byte of acc gains at most 1 per word, so 255 words are the most it can sum without
        // carrying into its neighbour.
        for (int words = 0; words < 255 && e - p >= 8; ++words) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            acc += ((~w >> 7) | (w >> 6)) & 0x0101010101010101ull;
            p += 8;
        }
        // Neighbouring byte counts are added into four 16-bit lanes, and the multiplication
        // gathers all four in the top lane. A full batch gives at most 255 * 8 = 2040, which fits
        // in 16 bits.
        acc = (acc & 0x00FF00FF00FF00FFull) + ((acc >> 8) & 0x00FF00FF00FF00FFull);
        count += static_cast<Kv_ssize_t>((acc * 0x0001000100010001ull) >> 48);
    }
    while (p < e) count += counts(*p++);
    return count;
}

// ---- the decode loop ----------------------------------------------------------------

int _KvUnicode_DecodeUTF8IntoWriter(_KvUnicodeWriter *writer, const char *base, const char *s, const char *end,
                                    int *handler, const char *errors, Kv_ssize_t *consumed) noexcept {
    // Both objects are kept across errors, so later calls to the general handler can reuse them.
    // They are released once, at the common exit.
    KvObject *errorHandler = nullptr;
    KvObject *exc = nullptr;
    const char *starts = base;
    int rc = 0;
    while (s < end) {
        Kv_UCS4 code = kv::runForWriter(writer, &s, end);
        Kv_ssize_t startinpos, endinpos;
        const char *reason;
        if (code == 0) {
            if (s == end) break;
            // With consumed set, a truncated tail is not an error: s stays at its first byte, and
            // the caller learns how much was used.
            if (consumed) break;
            reason = "unexpected end of data";
            startinpos = s - starts;
            endinpos = end - starts;
        } else if (code == 1) {
            reason = "invalid start byte";
            startinpos = s - starts;
            endinpos = startinpos + 1;
        } else if (code <= 4) {
            // The run reports ED followed by A0 to BF as a bad second byte even when the third has
            // not arrived. A stateful caller may still want to treat the full three bytes as one
            // surrogate, so the decision waits.
            if (code == 2 && consumed && static_cast<unsigned char>(*s) == 0xED && end - s == 2 &&
                static_cast<unsigned char>(s[1]) >= 0xA0 && static_cast<unsigned char>(s[1]) <= 0xBF) {
                // An encoded surrogate cut at the end: leave it for the next call.
                break;
            }
            reason = "invalid continuation byte";
            startinpos = s - starts;
            // The range covers the bytes before the offending one. For E2 82 41 the code is 3, so
            // two bytes are in error and decoding resumes at 41.
            endinpos = startinpos + static_cast<Kv_ssize_t>(code) - 1;
        } else {
            // The sequence took at least two bytes, so there is room for one character and this
            // write only has to widen the storage. The next run then uses the wider target.
            if (_KvUnicodeWriter_WriteCharInline(writer, code) < 0) {
                rc = -1;
                break;
            }
            continue;
        }
        // The name is looked up at the first error only, and the result is stored through the
        // pointer for later errors.
        if (*handler == KV_ERROR_UNKNOWN) *handler = _Kv_GetErrorHandler(errors);
        switch (*handler) {
        case KV_ERROR_SURROGATEESCAPE: {
            // Asks for width only. Each escaped byte becomes one character, which the room
            // invariant already covers. Byte FF becomes U+DCFF.
            if (writer->room_char < 0xFFFF && _KvUnicodeWriter_PrepareInternal(writer, 0, 0xFFFF) < 0) {
                rc = -1;
                goto done;
            }
            for (Kv_ssize_t i = startinpos; i < endinpos; ++i) {
                KvUnicode_WRITE(writer->kind, writer->chars, writer->written++,
                                0xDC00u + static_cast<unsigned char>(starts[i]));
            }
            s = starts + endinpos;
            break;
        }
        case KV_ERROR_REPLACE:
            if ((writer->room_char < 0xFFFD || writer->capacity - writer->written < 1) &&
                _KvUnicodeWriter_PrepareInternal(writer, 1, 0xFFFD) < 0) {
                rc = -1;
                goto done;
            }
            KvUnicode_WRITE(writer->kind, writer->chars, writer->written++, 0xFFFD);
            s = starts + endinpos;
            break;
        case KV_ERROR_IGNORE:
            s = starts + endinpos;
            break;
        default: {
            // The handler gets the input pointers by address and may change them, so s is rebuilt
            // from starts and newpos. It also receives the writer, so its output may use up room.
            Kv_ssize_t newpos = _KvUnicode_CallDecodeErrorHandler(errors, &errorHandler, "utf-8", reason, &starts,
                                                                  &end, startinpos, endinpos, &exc, writer);
            if (newpos < 0) {
                rc = -1;
                goto done;
            }
            s = starts + newpos;
            Kv_ssize_t rest = end - s;
            // Restores the room invariant for the remaining input, since the next run stores
            // without checking.
            if ((writer->room_char < 127 || writer->capacity - writer->written < rest) &&
                _KvUnicodeWriter_PrepareInternal(writer, rest, 127) < 0) {
                rc = -1;
                goto done;
            }
            break;
        }
        }
    }
done:
    if (rc == 0 && consumed) *consumed = s - starts;
    Kv_XDECREF(errorHandler);
    Kv_XDECREF(exc);
    return rc;
}

KvObject *_KvUnicode_DecodeUTF8WithHandler(const char *s, Kv_ssize_t size, int handler, const char *errors,
                                           Kv_ssize_t *consumed) noexcept {
    if (size == 0) {
        if (consumed) *consumed = 0;
        return _Kv_EMPTY_STR();
    }
    if (size == 1 && static_cast<unsigned char>(s[0]) < 0x80) {
        if (consumed) *consumed = 1;
        return _KvUnicode_LatinSingleton(static_cast<unsigned char>(s[0]));
    }
    if (size > KV_SSIZE_T_MAX - 56) return KvErr_NoMemory();
    const char *end = s + size;
    Kv_ssize_t n = _KvUnicode_ASCIIPrefixLength(s, end);
    if (n == size) {
        KvObject *u = KvUnicode_New(size, 127);
        if (!u) return nullptr;
        std::memcpy(kv::strData(u), s, static_cast<size_t>(size));
        if (consumed) *consumed = size;
        return u;
    }
    Kv_ssize_t length = size;
    Kv_UCS4 maxchar = 127;
    // The exact count is usable only in strict mode. A handler that turns each bad byte into a
    // character could store more than the count, while a strict run stores at most one character
    // per counted byte.
    if (handler == KV_ERROR_STRICT && !consumed) {
        unsigned char first = static_cast<unsigned char>(s[n]);
        if (first >= 0xC2) {
            length = _KvUnicode_CountUTF8CodePoints(s, end);
            // The first non-ASCII lead byte tells the minimum width. C2 and C3 encode U+0080 to
            // U+00FF, C4 to EF need two-byte units, and F0 upward needs four. If a later character
            // is wider, the loop widens the storage.
            maxchar = first < 0xC4 ? 0xFF : first < 0xF0 ? 0xFFFF : KV_UNICODE_MAXCHAR;
        }
    }
    KvObject *u = KvUnicode_New(length, maxchar);
    if (!u) return nullptr;
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    _KvUnicodeWriter_AdoptStr(&writer, u);
    writer.min_capacity = length;
    const char *start = s;
    // Only one-byte storage can take the ASCII prefix as a plain copy. With wider units the decode
    // starts again from s, and the run widens each byte as it stores it.
    if (maxchar <= 255) {
        std::memcpy(writer.chars, s, static_cast<size_t>(n));
        writer.written = n;
        start = s + n;
    }
    Kv_ssize_t used = 0;
    if (_KvUnicode_DecodeUTF8IntoWriter(&writer, s, start, end, &handler, errors, consumed ? &used : nullptr) < 0) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    KvObject *text = _KvUnicodeWriter_Finish(&writer);
    if (text && consumed) *consumed = used;
    return text;
}

int _KvUnicodeWriter_DecodeUTF8Into(_KvUnicodeWriter *writer, const char *s, Kv_ssize_t size, int handler,
                                    const char *errors, Kv_ssize_t *consumed) noexcept {
    if (size == 0) {
        if (consumed) *consumed = 0;
        return 0;
    }
    Kv_ssize_t oldWritten = writer->written;
    Kv_UCS4 oldRoom = writer->room_char;
    // Establishes room for one character per input byte before decoding. A shared str must be
    // replaced by a private copy first.
    if ((writer->room_char < 127 || writer->capacity - writer->written < size || writer->shared) &&
        _KvUnicodeWriter_PrepareInternal(writer, size, 127) < 0)
        goto fail;
    {
        const char *end = s + size;
        const char *start = s;
        if (writer->kind == 1) {
            Kv_ssize_t n = _KvUnicode_CopyASCIIPrefix(
                s, end, static_cast<Kv_UCS1 *>(writer->chars) + writer->written);
            writer->written += n;
            start = s + n;
            if (n == size) {
                if (consumed) *consumed = size;
                return 0;
            }
        }
        if (_KvUnicode_DecodeUTF8IntoWriter(writer, s, start, end, &handler, errors, consumed) < 0) goto fail;
        return 0;
    }
fail:
    // A failed call drops the characters it had added. The storage may stay wider than the
    // remaining text needs, so finishing is told to check the width again.
    writer->written = oldWritten;
    if (writer->room_char > oldRoom) writer->narrow_on_finish = 1;
    if (consumed) *consumed = 0;
    return -1;
}

// ---- entry points --------------------------------------------------------------------

KvObject *KvUnicode_DecodeUTF8(const char *s, Kv_ssize_t size, const char *errors) noexcept {
    // Null errors means strict, which also enables exact sizing. A named handler is passed as
    // unknown and resolved only if an error occurs.
    return _KvUnicode_DecodeUTF8WithHandler(s, size, errors ? KV_ERROR_UNKNOWN : KV_ERROR_STRICT, errors, nullptr);
}

KvObject *KvUnicode_DecodeUTF8Stateful(const char *s, Kv_ssize_t size, const char *errors,
                                       Kv_ssize_t *consumed) noexcept {
    return _KvUnicode_DecodeUTF8WithHandler(s, size, errors ? KV_ERROR_UNKNOWN : KV_ERROR_STRICT, errors, consumed);
}

KvObject *KvUnicode_FromStringAndSize(const char *u, Kv_ssize_t size) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_SystemError, "Negative size passed to KvUnicode_FromStringAndSize");
        return nullptr;
    }
    if (!u) {
        if (size > 0) {
            KvErr_SetString(KvExc_SystemError,
                            "NULL string with positive size with NULL passed to KvUnicode_FromStringAndSize");
            return nullptr;
        }
        return _Kv_EMPTY_STR();
    }
    return _KvUnicode_DecodeUTF8WithHandler(u, size, KV_ERROR_STRICT, nullptr, nullptr);
}

KvObject *KvUnicode_FromString(const char *u) noexcept {
    size_t len = std::strlen(u);
    if (len > static_cast<size_t>(KV_SSIZE_T_MAX)) {
        KvErr_SetString(KvExc_OverflowError, "input too long");
        return nullptr;
    }
    return _KvUnicode_DecodeUTF8WithHandler(u, static_cast<Kv_ssize_t>(len), KV_ERROR_STRICT, nullptr, nullptr);
}

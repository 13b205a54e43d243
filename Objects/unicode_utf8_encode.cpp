// Objects/unicode_utf8_encode.cpp: the UTF-8 encoder with inline handling of lone
// surrogates, and the UTF-8 <-> UTF-16 conversions that start-up code uses (those
// report failures by result code and never raise).

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "unicode_bytesink.h"

namespace kv {
namespace {

// Encodes str objects to UTF-8 and converts between UTF-8 and zero-terminated UTF-16 buffers. The
// str encoder walks the characters into a byte sink and gathers neighbouring surrogates into a
// run, which it treats inline or passes to the registered handler. Its output becomes a bytes
// object or the UTF-8 copy cached on the str, and both paths skip encoding when the stored bytes
// already serve. The UTF-16 converters work on raw buffers, support three error modes, and return
// 0 or a negative code.
inline bool isSurrogate(Kv_UCS4 c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

// Writes a surrogate in the three-byte form that strict UTF-8 forbids: U+D800 becomes ED A0 80.
// The caller must have reserved the three bytes.
inline void put3(ByteSink &out, Kv_UCS4 c) noexcept {
    out.put(static_cast<char>(0xE0 | (c >> 12)));
    out.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.put(static_cast<char>(0x80 | (c & 0x3F)));
}

// Needs up to four free bytes at p and returns the position after the last one written. Surrogates
// are not rejected here; they come out as three bytes, so callers must filter them when the mode
// requires it.
inline char *putUtf8(char *p, Kv_UCS4 c) noexcept {
    if (c < 0x80) {
        *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return p;
}

// The general path for str[start:end): the registered handler's replacement. The
// replacement is copied only after the sink has grown by its length.
bool generalPath(KvObject *str, Kv_ssize_t start, Kv_ssize_t end, const char *errors, KvObject **handlerObj,
                 KvObject **exc, ByteSink &out, Kv_ssize_t *resume) noexcept {
    Kv_ssize_t newpos;
    kv::Ref rep{_KvUnicode_CallEncodeErrorHandler(errors, handlerObj, "utf-8", "surrogates not allowed", str, exc,
                                                  start, end, &newpos)};
    if (!rep) return false;
    if (KvUnicode_Check(rep.get())) {
        // A str replacement has to be ASCII, whose units are already valid UTF-8 bytes. Anything
        // else raises the encode error for the original range.
        if (!strIsAscii(rep.get())) {
            _KvUnicode_MakeEncodeError(exc, "utf-8", str, start, end, "surrogates not allowed");
            if (*exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(*exc)), *exc);
            return false;
        }
        if (!out.append(static_cast<const char *>(strData(rep.get())), strLength(rep.get()))) return false;
    } else {
        const char *bd;
        Kv_ssize_t bn;
        if (!bytesView(rep.get(), &bd, &bn) || !out.append(bd, bn)) return false;
    }
    *resume = newpos;
    return true;
}

}  // namespace

int encodeUTF8(KvObject *str, int *handler, const char *errors, ByteSink &out) noexcept {
    const int kind = strKind(str);
    const void *data = strData(str);
    const Kv_ssize_t len = strLength(str);
    // Worst case per character: U+00FF takes two bytes, U+FFFF three, and anything above four. The
    // division below tests the product for overflow before it is computed.
    const int perChar = kind == 1 ? 2 : kind == 2 ? 3 : 4;
    if (len > KV_SSIZE_T_MAX / perChar) {
        KvErr_NoMemory();
        return -1;
    }
    if (!out.reserve(len * perChar)) return -1;
    KvObject *handlerObj = nullptr;
    KvObject *exc = nullptr;
    int rc = 0;
    Kv_ssize_t i = 0;
    while (i < len) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (!isSurrogate(c)) {
            // Reserved again for each character, because replacements written for earlier
            // surrogates may have used more than the initial estimate.
            if (!out.reserve(4)) {
                rc = -1;
                break;
            }
            char buf[4];
            char *e = putUtf8(buf, c);
            out.put(buf, e - buf);
            ++i;
            continue;
        }
        // A whole run of surrogates is gathered so that a handler sees one range instead of one
        // call per character.
        Kv_ssize_t start = i, end = i + 1;
        while (end < len && isSurrogate(KvUnicode_READ(kind, data, end))) ++end;
        if (*handler == KV_ERROR_UNKNOWN) *handler = _Kv_GetErrorHandler(errors);
        // The inline cases continue after the run. Only the general path may choose another
        // position. generalFrom stays negative unless some part of the run needs that path.
        Kv_ssize_t resume = end;
        Kv_ssize_t generalFrom = -1;
        switch (*handler) {
        case KV_ERROR_SURROGATEESCAPE: {
            if (!out.reserve(end - start)) {
                rc = -1;
                break;
            }
            Kv_ssize_t k = start;
            for (; k < end; ++k) {
                Kv_UCS4 s = KvUnicode_READ(kind, data, k);
                // Only U+DC80 to U+DCFF stand for escaped bytes, and their low eight bits are the
                // byte. At the first other surrogate the rest goes to the general path: for DC80
                // D800, byte 80 is written and index 1 is handed over.
                if (s < 0xDC80 || s > 0xDCFF) break;
                out.put(static_cast<char>(s & 0xFF));
            }
            if (k < end) generalFrom = k;
            break;
        }
        case KV_ERROR_REPLACE:
            if (!out.reserve(end - start)) {
                rc = -1;
                break;
            }
            for (Kv_ssize_t k = start; k < end; ++k) out.put('?');
            break;
        case KV_ERROR_IGNORE:
            break;
        case KV_ERROR_BACKSLASHREPLACE:
            if (writeBackslashReplace(out, str, start, end) < 0) rc = -1;
            break;
        case KV_ERROR_XMLCHARREFREPLACE:
            if (writeXmlCharRef(out, str, start, end) < 0) rc = -1;
            break;
        case KV_ERROR_SURROGATEPASS:
            // Every surrogate takes exactly three bytes, so one reservation covers all the
            // unchecked writes.
            if (!out.reserve(3 * (end - start))) {
                rc = -1;
                break;
            }
            for (Kv_ssize_t k = start; k < end; ++k) put3(out, KvUnicode_READ(kind, data, k));
            break;
        default:
            generalFrom = start;
            break;
        }
        // The breaks inside the switch leave only the switch, so a failure has to be tested again
        // here to end the loop.
        if (rc < 0) break;
        if (generalFrom >= 0 &&
            !generalPath(str, generalFrom, end, errors, &handlerObj, &exc, out, &resume)) {
            rc = -1;
            break;
        }
        // After the general path this is the position the handler returned, which need not be the
        // end of the run.
        i = resume;
    }
    Kv_XDECREF(handlerObj);
    Kv_XDECREF(exc);
    return rc;
}

KvObject *bytesFromData(const char *data, Kv_ssize_t size) noexcept {
    return KvBytes_FromStringAndSize(data, size);
}

bool bytesView(KvObject *obj, const char **data, Kv_ssize_t *size) noexcept {
    if (!KvBytes_Check(obj)) return false;
    *data = KvBytes_AsString(obj);
    *size = KvBytes_Size(obj);
    return *data != nullptr;
}

KvObject *bytesFromSink(ByteSink &out) noexcept { return bytesFromData(out.data(), out.size()); }

}  // namespace kv

KvObject *_KvUnicode_EncodeUTF8WithHandler(KvObject *unicode, int handler, const char *errors) noexcept {
    if (!KvUnicode_Check(unicode)) {
        KvErr_BadArgument();
        return nullptr;
    }
    // Compact ASCII storage is byte for byte its own UTF-8 form, so it is copied directly and the
    // handler is not consulted.
    if (kv::strIsAscii(unicode) && kv::strIsCompact(unicode))
        return kv::bytesFromData(static_cast<const char *>(kv::strData(unicode)), kv::strLength(unicode));
    auto *c = _KvCompactUnicodeObject_CAST(unicode);
    // The copy stored by _KvUnicode_FillUTF8Cache comes from a strict encode, so it contains no
    // handler's replacements and suits every error mode.
    if (c->utf8) return kv::bytesFromData(c->utf8, c->utf8_length);
    kv::ByteSink out;
    if (kv::encodeUTF8(unicode, &handler, errors, out) < 0) return nullptr;
    return kv::bytesFromSink(out);
}

KvObject *KvUnicode_AsUTF8String(KvObject *unicode) noexcept {
    return _KvUnicode_EncodeUTF8WithHandler(unicode, KV_ERROR_UNKNOWN, nullptr);
}

KvObject *_KvUnicode_AsUTF8String(KvObject *unicode, const char *errors) noexcept {
    return _KvUnicode_EncodeUTF8WithHandler(unicode, KV_ERROR_UNKNOWN, errors);
}

// Returns 0 when UTF-8 text is available, either as compact ASCII storage or in the cache, and -1
// on failure. The fields are set only once the buffer is complete, so after a failure the cache
// stays empty and a later call can try again.
int _KvUnicode_FillUTF8Cache(KvObject *unicode) noexcept {
    if (kv::strIsAscii(unicode) && kv::strIsCompact(unicode)) return 0;
    auto *c = _KvCompactUnicodeObject_CAST(unicode);
    if (c->utf8) return 0;
    kv::ByteSink out;
    int handler = KV_ERROR_STRICT;
    if (kv::encodeUTF8(unicode, &handler, nullptr, out) < 0) return -1;
    Kv_ssize_t n = out.size();
    // One extra byte holds the terminator, which utf8_length does not count.
    char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n) + 1));
    if (!buf) {
        KvErr_NoMemory();
        return -1;
    }
    if (n) std::memcpy(buf, out.data(), static_cast<size_t>(n));
    buf[n] = 0;
    c->utf8 = buf;
    c->utf8_length = n;
    return 0;
}

// ---- UTF-8 <-> UTF-16 for start-up code -----------------------------------------------

int _Kv_UTF8ToWideAlloc(const char *s, Kv_ssize_t size, Kv_wchar **wstr, size_t *wlen, int handler) noexcept {
    if (handler != KV_ERROR_STRICT && handler != KV_ERROR_SURROGATEESCAPE && handler != KV_ERROR_SURROGATEPASS)
        return -3;
    if (size < 0 || size > (Kv_ssize_t{1} << 62) - 2) return -1;
    // One unit per byte plus a terminator is enough: a four-byte sequence yields two units, and
    // every other case yields at most one per byte.
    auto *buf = static_cast<Kv_wchar *>(KvMem_RawMalloc((static_cast<size_t>(size) + 1) * sizeof(Kv_wchar)));
    if (!buf) return -1;
    const char *p = s, *end = s + size;
    Kv_ssize_t o = 0;
    while (p < end) {
        Kv_UCS4 code = _KvUCS2_DecodeUTF8Run(&p, end, reinterpret_cast<Kv_UCS2 *>(buf), &o);
        if (code == 0 && p == end) break;
        if (code > 4) {
            // The two-byte run hands back characters above U+FFFF, which become a pair. U+1F600
            // minus 0x10000 is 0xF600; shifted right by 10 it is 0x3D, giving D83D, and the low
            // ten bits 0x200 give DE00.
            buf[o++] = static_cast<Kv_wchar>(0xD800 + ((code - 0x10000) >> 10));
            buf[o++] = static_cast<Kv_wchar>(0xDC00 + (code & 0x3FF));
            continue;
        }
        auto *u = reinterpret_cast<const unsigned char *>(p);
        if (handler == KV_ERROR_SURROGATEESCAPE) {
            // Only one byte is escaped before the run is tried again, so a valid sequence right
            // after it still decodes normally. A truncated tail also arrives here, because code 0
            // before the end is an error.
            buf[o++] = static_cast<Kv_wchar>(0xDC00 + u[0]);
            ++p;
            continue;
        }
        // Only a real encoded surrogate (ED A0-BF 80-BF) passes; overlong and other
        // malformed three-byte forms stay errors.
        if (handler == KV_ERROR_SURROGATEPASS && end - p >= 3 && u[0] == 0xED && u[1] >= 0xA0 && u[1] <= 0xBF &&
            u[2] >= 0x80 && u[2] <= 0xBF) {
            buf[o++] = static_cast<Kv_wchar>(((u[0] & 0x0F) << 12) | ((u[1] & 0x3F) << 6) | (u[2] & 0x3F));
            p += 3;
            continue;
        }
        KvMem_RawFree(buf);
        if (wlen) *wlen = static_cast<size_t>(p - s);
        return -2;
    }
    buf[o] = 0;
    if (wlen) *wlen = static_cast<size_t>(o);
    *wstr = buf;
    return 0;
}

// Uses the same result codes as _Kv_UTF8ToWideAlloc. On -2, error_pos receives the index of the
// bad unit, not a byte offset. raw_malloc selects the allocator family, and the caller must free
// the result with the same one.
int _Kv_WideToUTF8Alloc(const Kv_wchar *text, char **str, size_t *str_len, size_t *error_pos, int raw_malloc,
                        int handler) noexcept {
    if (handler != KV_ERROR_STRICT && handler != KV_ERROR_SURROGATEESCAPE && handler != KV_ERROR_SURROGATEPASS)
        return -3;
    size_t len = 0;
    while (text[len]) ++len;
    if (len > (size_t{1} << 61) - 2) return -1;
    // Four bytes per unit is more than any case needs, so the loop writes without checking. The
    // limit above keeps the product from overflowing.
    size_t cap = (len + 1) * 4;
    char *buf = static_cast<char *>(raw_malloc ? KvMem_RawMalloc(cap) : KvMem_Malloc(cap));
    if (!buf) return -1;
    char *p = buf;
    for (size_t i = 0; i < len; ++i) {
        Kv_UCS4 c = text[i];
        // Pairs are tested before lone surrogates, so a high half followed by DC80 is joined and
        // not escaped. D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = (((c & 0x3FF) << 10) | (text[i + 1] & 0x3FF)) + 0x10000;
            ++i;
        } else if (kv::isSurrogate(c) && handler != KV_ERROR_SURROGATEPASS) {
            if (handler == KV_ERROR_SURROGATEESCAPE && c >= 0xDC80 && c <= 0xDCFF) {
                *p++ = static_cast<char>(c & 0xFF);
                continue;
            }
            if (raw_malloc) KvMem_RawFree(buf);
            else KvMem_Free(buf);
            if (error_pos) *error_pos = i;
            return -2;
        }
        // With surrogatepass a lone surrogate also reaches this call and is written as three
        // bytes.
        p = kv::putUtf8(p, c);
    }
    *p = 0;
    size_t n = static_cast<size_t>(p - buf);
    char *shrunk = static_cast<char *>(raw_malloc ? KvMem_RawRealloc(buf, n + 1) : KvMem_Realloc(buf, n + 1));
    // A failed reallocation leaves the old block allocated, so it must still be freed here.
    if (!shrunk) {
        if (raw_malloc) KvMem_RawFree(buf);
        else KvMem_Free(buf);
        return -1;
    }
    *str = shrunk;
    *str_len = n;
    return 0;
}

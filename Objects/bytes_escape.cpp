// Objects/bytes_escape.cpp: decoding of backslash escapes in bytes literals and
// escape-encoded data. The output is never longer than the input, so the writer is sized
// once and never grows. The decoder reports the first invalid escape instead of warning,
// so the parser can warn with its own text and source position.

#include "bytes_format.h"
#include "internal/unicode.h"

#include <cstdio>
#include <cstring>

#include "Kavrel.h"

namespace kv {
namespace {

inline int hexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace
}  // namespace kv

KvObject *_KvBytes_DecodeEscape2(const char *s, Kv_ssize_t len, const char *errors, int *first_invalid_escape_char,
                                 const char **first_invalid_escape_ptr) noexcept {
    *first_invalid_escape_char = -1;
    *first_invalid_escape_ptr = nullptr;
    KvBytesWriter *writer = KvBytesWriter_Create(len);
    if (!writer) return nullptr;
    char *out = static_cast<char *>(KvBytesWriter_GetData(writer));
    const char *p = s;
    const char *end = s + len;
    auto fail = [&]() -> KvObject * {
        KvBytesWriter_Discard(writer);
        return nullptr;
    };
    while (p < end) {
        if (*p != '\\') {
            *out++ = *p++;
            continue;
        }
        const char *backslash = p++;
        if (p >= end) {
            KvErr_SetString(KvExc_ValueError, "Trailing \\ in string");
            return fail();
        }
        unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '\n': break;
        case '\\': *out++ = '\\'; break;
        case '\'': *out++ = '\''; break;
        case '"': *out++ = '"'; break;
        case 'a': *out++ = '\a'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'v': *out++ = '\v'; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            int v = c - '0';
            for (int k = 0; k < 2 && p < end && *p >= '0' && *p <= '7'; ++k) v = v * 8 + (*p++ - '0');
            if (v > 0377 && *first_invalid_escape_char == -1) {
                *first_invalid_escape_char = v;
                *first_invalid_escape_ptr = backslash + 1;
            }
            *out++ = static_cast<char>(v & 0xFF);
            break;
        }
        case 'x': {
            if (end - p >= 2) {
                int hi = kv::hexValue(static_cast<unsigned char>(p[0]));
                int lo = kv::hexValue(static_cast<unsigned char>(p[1]));
                if (hi >= 0 && lo >= 0) {
                    *out++ = static_cast<char>((hi << 4) | lo);
                    p += 2;
                    break;
                }
            }
            if (!errors || std::strcmp(errors, "strict") == 0) {
                KvErr_Format(KvExc_ValueError, "invalid \\x escape at position %zd", backslash - s);
                return fail();
            }
            if (std::strcmp(errors, "replace") == 0) {
                *out++ = '?';
            } else if (std::strcmp(errors, "ignore") != 0) {
                KvErr_Format(KvExc_ValueError, "decoding error; unknown error handling code: %.400s", errors);
                return fail();
            }
            // Skip one digit of the broken escape, so "\x4" does not leave the "4" behind.
            if (p < end && kv::hexValue(static_cast<unsigned char>(*p)) >= 0) ++p;
            break;
        }
        default:
            // Not an escape: the backslash stays and c is read again as an ordinary byte.
            if (*first_invalid_escape_char == -1) {
                *first_invalid_escape_char = c;
                *first_invalid_escape_ptr = p - 1;
            }
            *out++ = '\\';
            --p;
            break;
        }
    }
    return KvBytesWriter_FinishWithPointer(writer, out);
}

KvObject *KvBytes_DecodeEscape(const char *s, Kv_ssize_t len, const char *errors, Kv_ssize_t, const char *) noexcept {
    int firstChar;
    const char *firstPtr;
    KvObject *result = _KvBytes_DecodeEscape2(s, len, errors, &firstChar, &firstPtr);
    if (!result || firstChar == -1) return result;
    if (kv::warnInvalidEscape("b", firstChar) < 0) {
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

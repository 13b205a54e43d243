// windows/winapi_codepage.cpp: MultiByteToWideChar / WideCharToMultiByte for the code
// pages this runtime meets. Covered: 0 (CP_ACP), 3 (CP_THREAD_ACP) and 65001, all UTF-8
// (the application manifest makes the ANSI code page UTF-8); 1252 (Western, with a
// best-fit fallback for Latin Extended-A letters when WC_NO_BEST_FIT_CHARS is absent);
// 28591 (ISO 8859-1) and 20127 (US-ASCII). Code page 1 (CP_OEMCP) is 437 as on an
// English system, which like every other code page is not covered and fails with
// ERROR_INVALID_PARAMETER, as Windows does for a code page it has no tables for.
// Flags: MB_ERR_INVALID_CHARS, WC_ERR_INVALID_CHARS (UTF-8 only; other flags with UTF-8
// give ERROR_INVALID_FLAGS) and WC_NO_BEST_FIT_CHARS; defaultChar must be null.

#include <cstring>

#include "internal/codecs.h"
#include "winapi.h"

namespace kv::win {
namespace {

enum class Table { Utf8, Cp1252, Latin1, Ascii, None };

Table tableOf(UINT cp) noexcept {
    switch (cp) {
        case CP_ACP:
        case CP_THREAD_ACP:
        case CP_UTF8:
            return Table::Utf8;
        case 1252:
            return Table::Cp1252;
        case 28591:
            return Table::Latin1;
        case 20127:
            return Table::Ascii;
        default:
            return Table::None;
    }
}

// Bytes 0x80-0x9F of code page 1252; the five unassigned bytes map to the C1 controls of
// the same value, as the system's table does.
const uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Best-fit letters for U+0100-U+017F (the letter without its mark; '?' for none).
const char kLatinExtABestFit[129] =
    "AaAaAaCcCcCcCcDd"
    "DdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIi"
    "Ii??JjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOo"
    "OoOoRrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUu"
    "UuUuWwYyYZzZzZz?";

/// The byte for a code point in a single-byte table, or -1.
int singleByteOf(Table t, uint32_t c) noexcept {
    switch (t) {
        case Table::Ascii:
            return c < 0x80 ? static_cast<int>(c) : -1;
        case Table::Latin1:
            return c < 0x100 ? static_cast<int>(c) : -1;
        case Table::Cp1252:
            if (c < 0x80 || (c >= 0xA0 && c < 0x100)) return static_cast<int>(c);
            for (int i = 0; i < 32; ++i)
                if (kCp1252High[i] == c) return 0x80 + i;
            return -1;
        default:
            return -1;
    }
}

/// Decodes one UTF-8 sequence at p (n bytes available): its length and code point, or 0
/// for an invalid or incomplete sequence (then *bad is the length of the maximal prefix).
int utf8Sequence(const unsigned char *p, int n, uint32_t *cp, int *bad) noexcept {
    unsigned char b0 = p[0];
    *bad = 1;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    int len;
    uint32_t c;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // surrogates are not valid UTF-8
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        if (i >= n) return 0;
        unsigned char b = p[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        c = (c << 6) | (b & 0x3F);
        *bad = i + 1;
    }
    *cp = c;
    return len;
}

/// Appends the UTF-16 units of c; false when `out` is full.
bool putUnits(uint32_t c, Kv_wchar *out, int outSize, int *pos) noexcept {
    int need = c > 0xFFFF ? 2 : 1;
    if (out && outSize) {
        if (*pos + need > outSize) return false;
        if (need == 2) {
            out[*pos] = static_cast<Kv_wchar>(0xD800 + ((c - 0x10000) >> 10));
            out[*pos + 1] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
        } else {
            out[*pos] = static_cast<Kv_wchar>(c);
        }
    }
    *pos += need;
    return true;
}

bool putByte(char b, char *out, int outSize, int *pos) noexcept {
    if (out && outSize) {
        if (*pos >= outSize) return false;
        out[*pos] = b;
    }
    ++*pos;
    return true;
}

}  // namespace

UINT GetOEMCP() noexcept { return 437u; }

int MultiByteToWideChar(UINT codePage, uint32_t flags, const char *in, int inSize, Kv_wchar *out,
                        int outSize) noexcept {
    Table t = tableOf(codePage);
    if (t == Table::None || !in || inSize <= 0 || outSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & ~MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const bool strict = flags & MB_ERR_INVALID_CHARS;
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    int pos = 0;
    for (int i = 0; i < inSize;) {
        uint32_t c;
        int used = 1;
        if (t == Table::Utf8) {
            int bad = 1;
            used = utf8Sequence(p + i, inSize - i, &c, &bad);
            if (!used) {
                if (strict) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                c = 0xFFFD;
                used = bad;
            }
        } else if (t == Table::Cp1252) {
            c = p[i] >= 0x80 && p[i] < 0xA0 ? kCp1252High[p[i] - 0x80] : p[i];
        } else if (t == Table::Ascii && p[i] >= 0x80) {
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = 0xFFFD;
        } else {
            c = p[i];
        }
        if (!putUnits(c, out, outSize, &pos)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        i += used;
    }
    return pos;
}

int WideCharToMultiByte(UINT codePage, uint32_t flags, const Kv_wchar *in, int inSize, char *out, int outSize,
                        const char *defaultChar, int *usedDefault) noexcept {
    Table t = tableOf(codePage);
    if (t == Table::None || !in || inSize <= 0 || outSize < 0 || defaultChar) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (t == Table::Utf8) {
        if (flags & ~WC_ERR_INVALID_CHARS) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (usedDefault) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    } else if (flags & ~WC_NO_BEST_FIT_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (usedDefault) *usedDefault = 0;
    int pos = 0;
    for (int i = 0; i < inSize; ++i) {
        uint32_t c = in[i];
        bool lone = false;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < inSize && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            lone = true;
        }
        bool ok = true;
        if (t == Table::Utf8) {
            if (lone) {
                if (flags & WC_ERR_INVALID_CHARS) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                c = 0xFFFD;
            }
            unsigned char buf[4];
            int n;
            if (c < 0x80) {
                buf[0] = static_cast<unsigned char>(c);
                n = 1;
            } else if (c < 0x800) {
                buf[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
                buf[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                n = 2;
            } else if (c < 0x10000) {
                buf[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
                buf[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                buf[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                n = 3;
            } else {
                buf[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
                buf[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
                buf[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                buf[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                n = 4;
            }
            for (int j = 0; j < n && ok; ++j) ok = putByte(static_cast<char>(buf[j]), out, outSize, &pos);
        } else {
            int b = lone ? -1 : singleByteOf(t, c);
            if (b < 0 && !(flags & WC_NO_BEST_FIT_CHARS) && t == Table::Cp1252 && c >= 0x100 && c < 0x180)
                b = kLatinExtABestFit[c - 0x100] == '?' ? -1 : kLatinExtABestFit[c - 0x100];
            if (b < 0) {
                b = '?';
                if (usedDefault) *usedDefault = 1;
            }
            ok = putByte(static_cast<char>(b), out, outSize, &pos);
        }
        if (!ok) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
    }

    return pos;
}

}  // namespace kv::win

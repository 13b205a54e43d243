// windows/winapi_codepage.cpp: MultiByteToWideChar / WideCharToMultiByte for
// every code page Windows converts with its own tables. UTF-8 (also CP_ACP and
// CP_THREAD_ACP: the application manifest makes the ANSI code page UTF-8),
// 1252, 28591 and 20127 have tables here; the others go through the C library's
// iconv converters under the name that library knows them by. CP_OEMCP is 437
// as on an English system, CP_MACCP 10000. Code pages Windows keeps for managed
// code only (1200/1201 UTF-16, 12000/12001 UTF-32) and unknown ones fail with
// ERROR_INVALID_PARAMETER, as on Windows. Flags: MB_ERR_INVALID_CHARS,
// WC_ERR_INVALID_CHARS (UTF-8 and 54936) and WC_NO_BEST_FIT_CHARS; the stateful
// and ISO 2022 code pages and UTF-7 take flags 0 only, anything else gives
// ERROR_INVALID_FLAGS. A given default character is one byte.

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "internal/codecs.h"
#include "winapi.h"
#include "winapi_utf8.h"

namespace kv::win {
namespace {

#define CP_MACCP 2u

enum class Table { Utf8, Cp1252, Latin1, Ascii, Iconv, None };

struct IconvPage {
    UINT cp;
    const char *name;
};

// The code pages Windows ships tables for that the C library converts too.
const IconvPage kIconvPages[] = {
    {37, "IBM037"},          {437, "IBM437"},
    {500, "IBM500"},         {708, "ISO-8859-6"},
    {737, "CP737"},          {775, "CP775"},
    {850, "IBM850"},         {852, "IBM852"},
    {855, "IBM855"},         {857, "IBM857"},
    {858, "IBM858"},         {860, "IBM860"},
    {861, "IBM861"},         {862, "IBM862"},
    {863, "IBM863"},         {864, "IBM864"},
    {865, "IBM865"},         {866, "IBM866"},
    {869, "IBM869"},         {870, "IBM870"},
    {874, "CP874"},          {875, "IBM875"},
    {932, "CP932"},          {936, "CP936"},
    {949, "CP949"},          {950, "CP950"},
    {1026, "IBM1026"},       {1047, "IBM1047"},
    {1140, "IBM1140"},       {1141, "IBM1141"},
    {1142, "IBM1142"},       {1143, "IBM1143"},
    {1144, "IBM1144"},       {1145, "IBM1145"},
    {1146, "IBM1146"},       {1147, "IBM1147"},
    {1148, "IBM1148"},       {1149, "IBM1149"},
    {1250, "CP1250"},        {1251, "CP1251"},
    {1253, "CP1253"},        {1254, "CP1254"},
    {1255, "CP1255"},        {1256, "CP1256"},
    {1257, "CP1257"},        {1258, "CP1258"},
    {1361, "JOHAB"},         {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"}, {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},       {20273, "IBM273"},
    {20277, "IBM277"},       {20278, "IBM278"},
    {20280, "IBM280"},       {20284, "IBM284"},
    {20285, "IBM285"},       {20290, "IBM290"},
    {20297, "IBM297"},       {20420, "IBM420"},
    {20423, "IBM423"},       {20424, "IBM424"},
    {20866, "KOI8-R"},       {20871, "IBM871"},
    {20880, "IBM880"},       {20905, "IBM905"},
    {20932, "EUC-JP"},       {20936, "EUC-CN"},
    {20949, "EUC-KR"},       {21025, "IBM1025"},
    {21866, "KOI8-U"},       {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},   {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},   {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},  {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},  {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},  {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},  {51932, "EUC-JP"},
    {51936, "EUC-CN"},       {51949, "EUC-KR"},
    {54936, "GB18030"},      {CP_UTF7, "UTF-7"},
};

/// The code page a pseudo code page stands for.
UINT resolve(UINT cp) noexcept {
    switch (cp) {
        case CP_ACP:
        case CP_THREAD_ACP:
            return GetACP();
        case CP_OEMCP:
            return GetOEMCP();
        case CP_MACCP:
            return 10000u;
        default:
            return cp;
    }
}

const char *iconvName(UINT cp) noexcept {
    for (const IconvPage &p : kIconvPages)
        if (p.cp == cp) return p.name;
    return nullptr;
}

Table tableOf(UINT cp) noexcept {
    switch (cp) {
        case CP_UTF8:
            return Table::Utf8;
        case 1252:
            return Table::Cp1252;
        case 28591:
            return Table::Latin1;
        case 20127:
            return Table::Ascii;
        default:
            return iconvName(cp) ? Table::Iconv : Table::None;
    }
}

/// Code pages whose conversions take no flags at all.
bool takesNoFlags(UINT cp) noexcept {
    return cp == CP_UTF7 || (cp >= 50220 && cp <= 50229) || (cp >= 57002 && cp <= 57011);
}

/// One converter per thread and direction, kept for the next call on the same
/// code page (opening one loads the C library's module for the charset).
class Converter {
public:
    explicit Converter(bool toWide) noexcept : toWide_(toWide) {}
    ~Converter() {
        if (cd_ != kNone) iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    /// The converter in its initial state, or null when the C library lacks the
    /// charset.
    iconv_t *get(UINT cp) noexcept {
        if (cd_ != kNone && cp_ == cp) {
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            return &cd_;
        }
        if (cd_ != kNone) iconv_close(cd_);
        const char *name = iconvName(cp);
        cd_ = toWide_ ? iconv_open("UTF-32LE", name) : iconv_open(name, "UTF-32LE");
        cp_ = cp;
        return cd_ == kNone ? nullptr : &cd_;
    }

private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
    bool toWide_;
    UINT cp_ = 0;
    iconv_t cd_ = kNone;
};

thread_local Converter tlToWide{true};
thread_local Converter tlFromWide{false};

// Bytes 0x80-0x9F of code page 1252; the five unassigned bytes map to the C1
// controls of the same value, as the system's table does.
const uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Best-fit letters for U+0100-U+017F (the letter without its mark; '?' for
// none).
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

/// Decodes one UTF-8 sequence at p (n bytes available): its length and code
/// point, or 0 for an invalid or incomplete sequence (then *bad is the length
/// of the maximal prefix).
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

/// The ASCII letter or sign Windows' best-fit tables give for a character with
/// no mapping of its own (a Latin letter without its mark, a full-width form),
/// or -1.
int bestFit(uint32_t c) noexcept {
    if (c >= 0x100 && c < 0x180 && kLatinExtABestFit[c - 0x100] != '?') return kLatinExtABestFit[c - 0x100];
    if (c >= 0xFF01 && c <= 0xFF5E) return static_cast<int>(c - 0xFEE0);
    return -1;
}

/// Encodes one code point into buf (16 bytes): the byte count, or -1 when the
/// code page has no mapping for it.
int encodeOne(Table t, iconv_t cd, uint32_t c, char *buf) noexcept {
    if (t != Table::Iconv) {
        int b = singleByteOf(t, c);
        if (b >= 0) buf[0] = static_cast<char>(b);
        return b < 0 ? -1 : 1;
    }
    char in[4] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF), static_cast<char>((c >> 16) & 0xFF),
                  static_cast<char>(c >> 24)};
    char *ip = in, *op = buf;
    size_t inLeft = sizeof in, outLeft = 16;
    if (iconv(cd, &ip, &inLeft, &op, &outLeft) == static_cast<size_t>(-1)) return -1;
    return static_cast<int>(op - buf);
}

bool putBytes(const char *b, int n, char *out, int outSize, int *pos) noexcept {
    for (int i = 0; i < n; ++i)
        if (!putByte(b[i], out, outSize, pos)) return false;
    return true;
}

/// MultiByteToWideChar through the C library's converter for the code page.
int iconvToWide(UINT cp, bool strict, const char *in, int inSize, Kv_wchar *out, int outSize) noexcept {
    iconv_t *cd = tlToWide.get(cp);
    if (!cd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char *ip = const_cast<char *>(in);
    size_t inLeft = static_cast<size_t>(inSize);
    int pos = 0;
    bool flushing = false;  // the input is used up; what the converter holds back comes next
    for (;;) {
        unsigned char buf[256];
        char *op = reinterpret_cast<char *>(buf);
        size_t outLeft = sizeof buf;
        size_t r = flushing ? iconv(*cd, nullptr, nullptr, &op, &outLeft) : iconv(*cd, &ip, &inLeft, &op, &outLeft);
        int err = r == static_cast<size_t>(-1) ? errno : 0;
        for (const unsigned char *q = buf; q < reinterpret_cast<unsigned char *>(op); q += 4) {
            uint32_t c = q[0] | (q[1] << 8) | (q[2] << 16) | (uint32_t{q[3]} << 24);
            if (!putUnits(c, out, outSize, &pos)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
        }
        if (err == E2BIG) continue;
        if (flushing) return pos;
        if (err) {
            // A byte with no mapping, or a sequence the end of the input cuts short.
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            if (!putUnits('?', out, outSize, &pos)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            ++ip;
            --inLeft;
            iconv(*cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        flushing = true;
    }
}

}  // namespace

UINT GetOEMCP() noexcept { return 437u; }

int MultiByteToWideChar(UINT codePage, uint32_t flags, const char *in, int inSize, Kv_wchar *out,
                        int outSize) noexcept {
    UINT cp = resolve(codePage);
    Table t = tableOf(cp);
    if (t == Table::None || !in || inSize <= 0 || outSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & ~(takesNoFlags(cp) ? 0u : MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const bool strict = flags & MB_ERR_INVALID_CHARS;
    if (t == Table::Iconv) return iconvToWide(cp, strict, in, inSize, out, outSize);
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
    UINT cp = resolve(codePage);
    Table t = tableOf(cp);
    if (t == Table::None || !in || inSize <= 0 || outSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uint32_t allowed = takesNoFlags(cp)                ? 0u
                       : cp == CP_UTF8 || cp == 54936u ? WC_ERR_INVALID_CHARS
                                                       : WC_NO_BEST_FIT_CHARS;
    if (flags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // UTF-8 and UTF-7 encode every character: they have no default character to
    // report.
    if ((cp == CP_UTF8 || cp == CP_UTF7) && (defaultChar || usedDefault)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    iconv_t cd = nullptr;
    if (t == Table::Iconv) {
        iconv_t *c = tlFromWide.get(cp);
        if (!c) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        cd = *c;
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
        char buf[16];
        int n;
        if (t == Table::Utf8) {
            if (lone) {
                if (flags & WC_ERR_INVALID_CHARS) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
                c = 0xFFFD;
            }
            n = writeUtf8(c, buf);
        } else {
            n = lone ? -1 : encodeOne(t, cd, c, buf);
            if (n < 0 && !(flags & WC_NO_BEST_FIT_CHARS) && bestFit(c) >= 0)
                n = encodeOne(t, cd, static_cast<uint32_t>(bestFit(c)), buf);
            if (n < 0 && cp == CP_UTF7) n = encodeOne(t, cd, 0xFFFD, buf);  // a lone surrogate
            if (n < 0) {
                if (usedDefault) *usedDefault = 1;
                if (defaultChar) {
                    buf[0] = *defaultChar;
                    n = 1;
                } else if ((n = encodeOne(t, cd, '?', buf)) < 0) {
                    buf[0] = '?';
                    n = 1;
                }
            }
        }
        if (!putBytes(buf, n, out, outSize, &pos)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
    }
    if (cd) {
        // A stateful code page returns to its initial shift state at the end.
        char buf[16], *op = buf;
        size_t outLeft = sizeof buf;
        iconv(cd, nullptr, nullptr, &op, &outLeft);
        if (!putBytes(buf, static_cast<int>(op - buf), out, outSize, &pos)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
    }
    return pos;
}

}  // namespace kv::win

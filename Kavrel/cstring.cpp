// Kavrel/cstring.cpp: bounded formatting, 32-bit integer parsing with base prefixes,
// ASCII case-insensitive comparison, and hexadecimal rendering of byte buffers.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Both integer parsers, both comparisons and the hex renderer read their input as unsigned char,
// so a byte of 0x80 or more can index the digit table and compares by its unsigned value. The
// signed parser removes blanks and a sign, then leaves the digits to the unsigned one, which
// reports overflow through errno and an all-ones result. Neither parser clears errno, so a caller
// that tests it must reset it first. The hex entry points share one routine that works out the
// exact output length before it writes a digit.
inline bool isSpace(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline unsigned char lower(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
// The parsing loops stop on a value not below the base, so the table must give at least 36 for
// every byte that is no digit, the terminating zero included.
inline int digitValue(unsigned char c) noexcept { return _KvLong_DigitValue[c]; }

// Largest count of base-b digits that always fits in 32 bits, and floor((2^32-1) / b).
constexpr int kDigitLimit[37] = {0, 0, 32, 20, 16, 13, 12, 11, 10, 10, 9, 9, 8, 8, 8, 8, 8, 7, 7,
                                 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
constexpr uint32_t smallMax(int b) { return b < 2 ? 0 : static_cast<uint32_t>(0xFFFFFFFFu / static_cast<uint32_t>(b)); }

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

int KvOS_vsnprintf(char *str, size_t size, const char *format, va_list va) noexcept {
    if (size >= 0x7FFFFFFF) {
        if (size > 0) str[size - 1] = '\0';
        return -666;
    }
    // Handled apart because the code below writes str[size - 1]. The text is only measured here,
    // and from a copy, so the caller's va_list is not consumed.
    if (size == 0) {
        va_list copy;
        va_copy(copy, va);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        return n == 0 ? 0 : -1;  // nothing but the empty text fits
    }
    // With size 4, "abcd" leaves "abc" in the buffer and returns 4, while "abcde" leaves the same
    // "abc" and returns -1.
    int len = std::vsnprintf(str, size, format, va);
    str[size - 1] = '\0';
    // Like the legacy bounded printf: a text of exactly size characters still counts as
    // written (its last character gives way to the terminator).
    if (len < 0 || static_cast<size_t>(len) > size) return -1;
    return len;
}

int KvOS_snprintf(char *str, size_t size, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int r = KvOS_vsnprintf(str, size, format, va);
    va_end(va);
    return r;
}

// Accepts no sign: a '-' is simply not a digit. When no digit is found the result is 0 and ptr
// ends up after the leading blanks, not at str.
uint32_t KvOS_strtoul(const char *str, char **ptr, int base) noexcept {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    while (*s && isSpace(*s)) s++;
    auto finish = [&](const unsigned char *at, uint32_t v) {
        if (ptr) *ptr = const_cast<char *>(reinterpret_cast<const char *>(at));
        return v;
    };
    auto prefixFor = [](unsigned char c) -> int {
        c = lower(c);
        return c == 'x' ? 16 : c == 'o' ? 8 : c == 'b' ? 2 : 0;
    };
    if (base == 0) {
        if (*s != '0') {
            base = 10;
        } else {
            int pb = prefixFor(s[1]);
            if (pb) {
                // A prefix counts only if a digit of its base follows. For "0xg" the value is the
                // lone 0 and ptr stays on the 'x'.
                if (digitValue(s[2]) >= pb) return finish(s + 1, 0);
                s += 2;
                base = pb;
            } else {
                while (*s == '0') s++;
                while (isSpace(*s)) s++;
                // In base 0 a leading zero without a prefix can only spell zero, so "012" gives 0
                // with ptr on the '1', and the caller can see that text was left over.
                return finish(s, 0);
            }
        }
    } else if (base == 2 || base == 8 || base == 16) {
        // The prefix must match the base: "0b1" in base 16 keeps its 'b' as a digit and yields
        // 0xb1.
        if (*s == '0' && prefixFor(s[1]) == base) {
            if (digitValue(s[2]) >= base) return finish(s + 1, 0);
            s += 2;
        }
    } else if (base < 2 || base > 36) {
        return finish(s, 0);
    }
    while (*s == '0') s++;
    uint32_t result = 0;
    // Counts significant digits only. Leading zeros were skipped above, otherwise a long run of
    // them would be taken for overflow.
    int ndigits = 0;
    int c;
    while ((c = digitValue(*s)) < base) {
        if (ndigits < kDigitLimit[base]) {
            result = result * static_cast<uint32_t>(base) + static_cast<uint32_t>(c);
        } else if (ndigits == kDigitLimit[base]) {
            // One digit past the limit may still fit. In base 10, "4294967295" reaches 429496729
            // after nine digits, equal to smallMax, and the product 4294967290 leaves room for a
            // last digit of 5 but not 6.
            if (result > smallMax(base)) goto overflowed;
            uint32_t prod = result * static_cast<uint32_t>(base);
            if (prod > 0xFFFFFFFFu - static_cast<uint32_t>(c)) goto overflowed;
            result = prod + static_cast<uint32_t>(c);
        } else {
            // Two digits past the limit cannot fit, as the first digit is not zero.
            goto overflowed;
        }
        ndigits++;
        s++;
    }
    return finish(s, result);
overflowed:
    // Moves ptr past the remaining digits, so an overflowing number is consumed whole.
    if (ptr) {
        while (digitValue(*s) < base) s++;
        *ptr = const_cast<char *>(reinterpret_cast<const char *>(s));
    }
    errno = ERANGE;
    return 0xFFFFFFFFu;
}

// The unsigned parser skips blanks again, so "- 5" is read as -5.
int32_t KvOS_strtol(const char *str, char **ptr, int base) noexcept {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    while (*s && isSpace(*s)) s++;
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    uint32_t uresult = KvOS_strtoul(reinterpret_cast<const char *>(s), ptr, base);
    if (uresult <= 0x7FFFFFFFu) {
        int32_t r = static_cast<int32_t>(uresult);
        return negative ? -r : r;
    }
    // The magnitude 2147483648 has no positive int32_t, so it cannot go through the negation
    // above.
    if (negative && uresult == 0x80000000u) return INT32_MIN;
    // Reached for overflow in either direction: "-3000000000" also returns 0x7FFFFFFF, and errno
    // tells it from a real value.
    errno = ERANGE;
    return 0x7FFFFFFF;
}

int KvOS_mystrnicmp(const char *a, const char *b, Kv_ssize_t n) noexcept {
    if (n == 0) return 0;
    const unsigned char *p1 = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *p2 = reinterpret_cast<const unsigned char *>(b);
    // The count drops before the test, so the pointers stop on the nth character rather than after
    // it, and the final subtraction compares that one. For n = 3 they advance at most twice.
    while (--n > 0 && *p1 && *p2 && lower(*p1) == lower(*p2)) {
        p1++;
        p2++;
    }
    return lower(*p1) - lower(*p2);
}

int KvOS_mystricmp(const char *a, const char *b) noexcept {
    const unsigned char *p1 = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *p2 = reinterpret_cast<const unsigned char *>(b);
    while (*p1 && *p2 && lower(*p1) == lower(*p2)) {
        p1++;
        p2++;
    }
    return lower(*p1) - lower(*p2);
}

// A positive bytes_per_sep counts groups from the right, a negative one from the left: bytes 01 23
// 45 with ':' give "01:2345" for 2 and "0123:45" for -2. Zero writes no separator, though sep is
// still checked.
KvObject *_Kv_HexlifyWithSep(const char *argbuf, Kv_ssize_t arglen, KvObject *sep, Kv_ssize_t bytes_per_sep,
                             int return_bytes) noexcept {
    unsigned char sepChar = 0;
    bool haveSep = false;
    if (sep) {
        Kv_ssize_t seplen = KvObject_Size(sep);
        if (seplen < 0) return nullptr;
        // The length is judged before the type, so a long list is refused for its length.
        if (seplen != 1) {
            KvErr_SetString(KvExc_ValueError, "sep must be length 1.");
            return nullptr;
        }
        if (KvUnicode_Check(sep)) {
            if (kv::strKind(sep) != 1) {
                KvErr_SetString(KvExc_ValueError, "sep must be ASCII.");
                return nullptr;
            }
            sepChar = static_cast<const unsigned char *>(kv::strData(sep))[0];
        } else if (KvBytes_Check(sep)) {
            sepChar = static_cast<unsigned char>(KvBytes_AS_STRING(sep)[0]);
        } else {
            KvErr_SetString(KvExc_TypeError, "sep must be str or bytes.");
            return nullptr;
        }
        // The text result is created with 127 as its highest character, so a larger separator can
        // go only into a bytes result.
        if (sepChar >= 0x80 && !return_bytes) {
            KvErr_SetString(KvExc_ValueError, "sep must be ASCII.");
            return nullptr;
        }
        haveSep = bytes_per_sep != 0;
    }
    // The smallest group size has no positive counterpart. Any group at least as long as the
    // data writes no separator, so the largest size stands in for it exactly.
    Kv_ssize_t group = bytes_per_sep >= 0               ? bytes_per_sep
                       : bytes_per_sep == KV_SSIZE_T_MIN ? KV_SSIZE_T_MAX
                                                         : -bytes_per_sep;
    // Subtracting one avoids a separator at the very end: four bytes in groups of two need one,
    // five need two. haveSep also rules out a zero divisor.
    Kv_ssize_t nsep = haveSep && arglen > 0 ? (arglen - 1) / group : 0;
    // Below this bound 2 * arglen + nsep stays under 2^63.
    if (arglen + nsep >= (Kv_ssize_t(1) << 62) - 1) return KvErr_NoMemory();
    Kv_ssize_t outlen = 2 * arglen + nsep;
    KvObject *str = nullptr;
    KvBytesWriter *writer = nullptr;
    char *out;
    if (return_bytes) {
        writer = KvBytesWriter_Create(outlen);
        if (!writer) return nullptr;
        out = static_cast<char *>(KvBytesWriter_GetData(writer));
    } else {
        str = KvUnicode_New(outlen, 127);
        if (!str) return nullptr;
        out = static_cast<char *>(kv::strData(str));
    }
    const unsigned char *in = reinterpret_cast<const unsigned char *>(argbuf);
    auto putByte = [](char *p, unsigned char c) {
        p[0] = Kv_hexdigits[c >> 4];
        p[1] = Kv_hexdigits[c & 0xf];
    };
    if (haveSep && group < arglen) {
        if (bytes_per_sep < 0) {
            Kv_ssize_t i = 0, j = 0;
            for (Kv_ssize_t g = 0; g < nsep; g++) {
                for (Kv_ssize_t k = 0; k < group; k++, i++, j += 2) putByte(out + j, in[i]);
                out[j++] = static_cast<char>(sepChar);
            }
            // At least one byte is left for this loop, since nsep * group is at most arglen - 1.
            for (; i < arglen; i++, j += 2) putByte(out + j, in[i]);
        } else {
            // Fills from the back, with j on the first digit of the next pair. Five bytes in
            // groups of two make 12 characters: pairs at 10 and 8, a separator at 7, pairs at 5
            // and 3, a separator at 2, and the odd byte at 0.
            Kv_ssize_t i = arglen - 1, j = outlen - 2;
            for (Kv_ssize_t g = 0; g < nsep; g++) {
                for (Kv_ssize_t k = 0; k < group; k++, i--, j -= 2) putByte(out + j, in[i]);
                out[j + 1] = static_cast<char>(sepChar);
                j--;
            }
            for (; i >= 0; i--, j -= 2) putByte(out + j, in[i]);
        }
    } else {
        for (Kv_ssize_t i = 0; i < arglen; i++) putByte(out + 2 * i, in[i]);
    }
    if (return_bytes) return KvBytesWriter_Finish(writer);
    return str;
}

KvObject *_Kv_strhex(const char *argbuf, Kv_ssize_t arglen) noexcept {
    return _Kv_HexlifyWithSep(argbuf, arglen, nullptr, 0, 0);
}

KvObject *_Kv_strhex_bytes_with_sep(const char *argbuf, Kv_ssize_t arglen, KvObject *sep,
                                    Kv_ssize_t bytes_per_sep) noexcept {
    return _Kv_HexlifyWithSep(argbuf, arglen, sep, bytes_per_sep, 1);
}

}  // extern "C"

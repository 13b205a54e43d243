// Objects/float_strtod.cpp: the runtime-facing side of double <-> text conversion:
// infinities and NaNs, error messages, underscores between digits, and the layout of
// the engine's digits as repr, "e", "f" and "g" texts.

#include "internal/floatobj.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Kavrel.h"

namespace kv {
namespace {

// Changes only A to Z, whatever the locale, so parsing does not depend on the user's settings.
inline char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Tests a prefix, not the whole string, and word must be in lower case. A shorter s is handled by
// its NUL, which differs from the letter expected there.
bool matchesNoCase(const char *s, const char *word) noexcept {
    for (; *word; s++, word++) {
        if (lowerAscii(*s) != *word) return false;
    }
    return true;
}

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The order is fixed, since the formatter picks infinity by index 0, NaN by 1 and the exponent
// letter by 2.
const char *const kLowerStrings[3] = {"inf", "nan", "e"};
const char *const kUpperStrings[3] = {"INF", "NAN", "E"};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// On no match the end pointer is set to p, before any sign, and the result is -1.0. Callers must
// compare the pointer instead of the value.
double _KvOS_ParseInfNan(const char *p, char **endptr) noexcept {
    const char *s = p;
    bool negate = false;
    if (*s == '-') {
        negate = true;
        s++;
    } else if (*s == '+') {
        s++;
    }
    double retval;
    if (matchesNoCase(s, "inf")) {
        s += 3;
        // The long word is taken whole or not at all: "infinit" consumes three characters and
        // leaves "init" for the caller to judge.
        if (matchesNoCase(s, "inity")) s += 5;
        retval = negate ? -HUGE_VAL : HUGE_VAL;
    } else if (matchesNoCase(s, "nan")) {
        s += 3;
        // The bit pattern is written directly, so the result is a quiet NaN whose sign bit follows
        // the text.
        uint64_t bits = 0x7FF8000000000000ull | (negate ? 0x8000000000000000ull : 0);
        std::memcpy(&retval, &bits, 8);
    } else {
        s = p;
        retval = -1.0;
    }
    *endptr = const_cast<char *>(s);
    return retval;
}

// With a null endptr the whole string must be a number; otherwise a numeric prefix is enough and
// endptr receives where it stopped. Errors return -1.0 with an exception set, so a caller has to
// check for the exception to tell them from a real -1.0.
double KvOS_string_to_double(const char *s, char **endptr, KvObject *overflow_exception) noexcept {
    char *fail_pos;
    errno = 0;
    double x = _KvDtoa_StringToDouble(s, &fail_pos);
    // The words are tried only when the digit parser consumed nothing.
    if (fail_pos == s) x = _KvOS_ParseInfNan(s, &fail_pos);
    double result = -1.0;
    if (errno == ENOMEM) {
        KvErr_NoMemory();
        fail_pos = const_cast<char *>(s);
    } else if (!endptr && (fail_pos == s || *fail_pos != '\0')) {
        KvErr_Format(KvExc_ValueError, "could not convert string to float: '%.200s'", s);
    } else if (fail_pos == s) {
        // Only an ERANGE result of magnitude 1 or more counts as overflow; underflow passes as the
        // small value. Without an overflow_exception, the overflowed value is returned too.
        KvErr_Format(KvExc_ValueError, "could not convert string to float: '%.200s'", s);
    } else if (errno == ERANGE && std::fabs(x) >= 1.0 && overflow_exception) {
        KvErr_Format(overflow_exception, "value too large to convert to float: '%.200s'", s);
    } else {
        result = x;
    }
    if (endptr) *endptr = fail_pos;
    return result;
}

KvObject *_KvOS_ParseNumberWithUnderscores(const char *s, Kv_ssize_t orig_len, const char *what, KvObject *obj,
                                           void *arg, KvObject *(*innerfunc)(const char *, Kv_ssize_t, void *)) noexcept {
    // Text without underscores goes straight through with no copy, and any embedded NUL in it is
    // left for innerfunc to handle.
    if (!std::memchr(s, '_', static_cast<size_t>(orig_len))) return innerfunc(s, orig_len, arg);
    char *dup = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(orig_len) + 1));
    if (!dup) return KvErr_NoMemory();
    char *end = dup;
    char prev = '\0';
    bool ok = true;
    for (Kv_ssize_t i = 0; i < orig_len; i++) {
        char c = s[i];
        if (c == '\0') {
            ok = false;
            break;
        }
        // "1_000" is passed on as "1000", while "_1", "1__0" and "1_" are refused. The bounds test
        // comes before the look at the next character.
        if (c == '_') {
            // An underscore must sit between two digits.
            if (!isDigit(prev) || i + 1 >= orig_len || !isDigit(s[i + 1])) {
                ok = false;
                break;
            }
        } else {
            *end++ = c;
        }
        prev = c;
    }
    if (!ok) {
        KvMem_Free(dup);
        KvErr_Format(KvExc_ValueError, "could not convert string to %s: %R", what, obj);
        return nullptr;
    }
    *end = '\0';
    KvObject *result = innerfunc(dup, end - dup, arg);
    // The copy ends here, so innerfunc must not return anything that points into it.
    KvMem_Free(dup);
    return result;
}

// The returned buffer comes from KvMem_Malloc and belongs to the caller; null means an exception
// is set. Here p is the position of the decimal point relative to the first digit, and places is
// the position where output stops.
char *_KvOS_FormatShortFloat(double d, char format_code, int mode, int precision, int always_add_sign,
                             int add_dot_0_if_integer, int use_alt_formatting, int no_negative_zero,
                             const char *const *float_strings, int *type) noexcept {
    int decpt, sign;
    char *digitsEnd;
    char *digits = _KvDtoa_DoubleToDigits(d, mode, precision, &decpt, &sign, &digitsEnd);
    if (!digits) {
        KvErr_NoMemory();
        return nullptr;
    }
    Kv_ssize_t n = digitsEnd - digits;
    // Covers values that round to zero as well as -0.0: -0.001 with two places leaves no digits
    // and prints as 0.00.
    if (no_negative_zero && sign && (n == 0 || (n == 1 && digits[0] == '0'))) sign = 0;

    // Infinity and NaN arrive as text instead of digits, recognised by the first letter. A NaN
    // loses its minus sign but can still receive a plus.
    if (digits[0] == 'I' || digits[0] == 'N') {
        bool isNan = digits[0] == 'N';
        if (isNan) sign = 0;
        _KvDtoa_FreeDigits(digits);
        char *buf = static_cast<char *>(KvMem_Malloc(8));
        if (!buf) {
            KvErr_NoMemory();
            return nullptr;
        }
        char *p = buf;
        if (sign) *p++ = '-';
        else if (always_add_sign) *p++ = '+';
        std::strcpy(p, float_strings[isNan ? 1 : 0]);
        if (type) *type = isNan ? KV_DBLFMT_NAN : KV_DBLFMT_INFINITE;
        return buf;
    }
    if (type) *type = KV_DBLFMT_FINITE;

    // Decide between plain and exponent form, and the number of places shown.
    int64_t p = decpt;
    bool useExp = false;
    int64_t expValue = 0;
    int64_t places;  // E: number of places after the first digit's place, counted from 0
    switch (format_code) {
        case 'e':
            useExp = true;
            places = precision;
            break;
        case 'f':
            // places counts from the first digit, so 123.456 with precision 2 has p = 3 and stops
            // at 5, giving 123.46.
            places = precision + p;
            break;
        case 'g':
            // 0.0001 has p = -3 and stays plain, while 0.00001 has p = -4 and takes an exponent.
            // When ".0" may be added, the upper limit drops by one to leave room for that digit.
            if (p < -3 || p > (add_dot_0_if_integer ? precision - 1 : precision)) useExp = true;
            places = use_alt_formatting ? precision : n;
            break;
        default:  // 'r'
            // 1e15 has p = 16 and stays plain; 1e16 has p = 17 and becomes 1e+16.
            if (p < -3 || p > 16) useExp = true;
            places = n;
            break;
    }
    if (useExp) {
        // The point moves behind the first digit, so 12345 with p = 5 is written with exponent 4.
        expValue = p - 1;
        p = 1;
    }
    if (places < p) places = p;
    // Reserves one place after the point, so 100.0 prints as 100.0 and not 100. Exponent forms are
    // left out.
    if (!useExp && add_dot_0_if_integer && places < p + 1) places = p + 1;

    // Sign, up to "0." plus -p zeros, the places, the point, the exponent and the NUL.
    int64_t zerosBefore = p <= 0 ? -p : 0;
    int64_t widest = places > n ? places : n;
    if (p > widest) widest = p;
    size_t size = static_cast<size_t>(1 + 2 + zerosBefore + widest + 1 + 8 + 1);
    char *buf = static_cast<char *>(KvMem_Malloc(size));
    if (!buf) {
        _KvDtoa_FreeDigits(digits);
        KvErr_NoMemory();
        return nullptr;
    }
    char *out = buf;
    if (sign) *out++ = '-';
    else if (always_add_sign) *out++ = '+';
    if (p <= 0) {
        *out++ = '0';
        *out++ = '.';
        // For 0.05 with three places, p is -1: one zero follows "0.", then the digit 5, then one
        // padding zero, giving 0.050.
        for (int64_t i = 0; i < -p; i++) *out++ = '0';
        std::memcpy(out, digits, static_cast<size_t>(n));
        out += n;
        for (int64_t i = n; i < places; i++) *out++ = '0';
    } else {
        // The point goes in just before position p, and positions past the last digit are filled
        // with zeros.
        for (int64_t i = 0; i < places || i < p; i++) {
            if (i == p) *out++ = '.';
            *out++ = i < n ? digits[i] : '0';
        }
        if (places <= p) *out++ = '.';
    }
    // Drops a point with nothing after it, unless the alternate form asks to keep it. This must
    // precede the exponent, which is written from out.
    if (out[-1] == '.' && !use_alt_formatting) out--;
    if (useExp) {
        std::snprintf(out, 16, "%s%+.02d", float_strings[2], static_cast<int>(expValue));
    } else {
        *out = '\0';
    }
    _KvDtoa_FreeDigits(digits);
    return buf;
}

char *KvOS_double_to_string(double val, char format_code, int precision, int flags, int *type) noexcept {
    // Checked before any arithmetic, so the increment for the exponent form cannot overflow.
    if (precision >= 2147482624 || precision <= -2147482624) {
        KvErr_SetString(KvExc_ValueError, "precision too big");
        return nullptr;
    }
    const char *const *strings = kLowerStrings;
    int mode;
    switch (format_code) {
        case 'E':
            strings = kUpperStrings;
            format_code = 'e';
            [[fallthrough]];
        case 'e':
            mode = 2;
            // Mode 2 counts significant digits, and the one before the point is not part of the
            // requested precision.
            precision++;
            break;
        case 'F':
            strings = kUpperStrings;
            format_code = 'f';
            [[fallthrough]];
        case 'f':
            mode = 3;
            break;
        case 'G':
            strings = kUpperStrings;
            format_code = 'g';
            [[fallthrough]];
        case 'g':
            mode = 2;
            // At least one significant digit is needed, so a precision of 0 is treated as 1.
            if (precision == 0) precision = 1;
            break;
        case 'r':
            mode = 0;
            // The shortest round-trip form chooses its own length, so a nonzero precision is a
            // caller's mistake.
            if (precision != 0) {
                KvErr_BadInternalCall();
                return nullptr;
            }
            break;
        default:
            KvErr_BadInternalCall();
            return nullptr;
    }
    return _KvOS_FormatShortFloat(val, format_code, mode, precision, flags & KV_DBLFMT_SIGN,
                                  flags & KV_DBLFMT_ADD_DOT_0, flags & KV_DBLFMT_ALT, flags & KV_DBLFMT_NO_NEG_0,
                                  strings, type);
}

}  // extern "C"

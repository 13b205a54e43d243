// Modules/_ffiprobe/crtprint.cpp: the probe library's printing, by the Windows C runtime's rules
// rather than the host's: `long` is 32 bits and `long double` is `double` in the arguments,
// `%ls`/`%S` and `%lc`/`%C` take 16-bit wide text, `%p` is sixteen upper-case hex digits, and
// the output goes to the C-runtime descriptor 1, which writes a line end as CR LF in text mode.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "ffiprobe.h"
#include "internal/utf8_unit.h"
#include "winapi.h"

namespace kv::ffiprobe {
namespace {

// The formatted text, grown with malloc: running out of memory fails the call instead of ending
// the program.
struct Text {
    char *data = nullptr;
    size_t size = 0, capacity = 0;
    bool failed = false;
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { std::free(data); }
    bool reserve(size_t more) {
        if (failed) return false;
        if (size + more <= capacity) return true;
        size_t grown = capacity ? capacity : 64;
        while (grown < size + more) grown *= 2;
        auto *bigger = static_cast<char *>(std::realloc(data, grown));
        if (!bigger) return !(failed = true);
        data = bigger;
        capacity = grown;
        return true;
    }
    void append(const char *text, size_t length) {
        if (length && reserve(length)) std::memcpy(data + size, text, length), size += length;
    }
    void append(size_t count, char c) {
        if (count && reserve(count)) std::memset(data + size, c, count), size += count;
    }
    void push_back(char c) { append(1, c); }
};

enum class Size { None, Char, Short, Long, Wide64, Pointer, LongDouble, WideText };

struct Spec {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    int precision = -1;
    Size size = Size::None;
};

void padded(Text &out, const char *text, size_t length, const Spec &spec) {
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    size_t fill = width > length ? width - length : 0;
    if (!spec.left) out.append(fill, ' ');
    out.append(text, length);
    if (spec.left) out.append(fill, ' ');
}

// A number through the host's formatting, which agrees with Windows' for these conversions once
// the argument has its Windows size.
void hostNumber(Text &out, const Spec &spec, char conversion, long long value, bool isFloat, double real) {
    char format[24];
    char *f = format;
    *f++ = '%';
    if (spec.left) *f++ = '-';
    if (spec.plus) *f++ = '+';
    if (spec.space) *f++ = ' ';
    if (spec.alternate) *f++ = '#';
    if (spec.zero) *f++ = '0';
    *f++ = '*';
    *f++ = '.';
    *f++ = '*';
    if (!isFloat) {
        *f++ = 'l';
        *f++ = 'l';
    }
    *f++ = conversion;
    *f = 0;
    // Without a precision, the host's "%.*" takes a negative one as none.
    int n = isFloat ? std::snprintf(nullptr, 0, format, spec.width, spec.precision, real)
                    : std::snprintf(nullptr, 0, format, spec.width, spec.precision, value);
    if (n <= 0 || !out.reserve(static_cast<size_t>(n) + 1)) return;
    char *at = out.data + out.size;
    if (isFloat) std::snprintf(at, static_cast<size_t>(n) + 1, format, spec.width, spec.precision, real);
    else std::snprintf(at, static_cast<size_t>(n) + 1, format, spec.width, spec.precision, value);
    out.size += static_cast<size_t>(n);
}

// Infinities and NaNs as the Windows runtime spells them, padded with blanks.
void special(Text &out, const Spec &spec, bool upper, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bool negative = (bits >> 63) != 0;
    const char *name = "inf";
    if (!std::isinf(value)) {
        uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
        bool quiet = (mantissa >> 51) != 0;
        name = !quiet ? "nan(snan)" : negative && mantissa == (uint64_t{1} << 51) ? "nan(ind)" : "nan";
    }
    char text[16];
    int n = std::snprintf(text, sizeof text, "%s%s", negative ? "-" : spec.plus ? "+" : spec.space ? " " : "", name);
    if (upper)
        for (char &c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    padded(out, text, static_cast<size_t>(n), spec);
}

// The multibyte form of one character of 16-bit wide text, as the runtime's wcrtomb makes it in
// the C library's current character type: UTF-8 in a UTF-8 locale (a surrogate pair is one
// character; a lone surrogate has no form), else the "C" locale, where only the units below 256
// have one, as those bytes. The byte count, or 0 when there is none; *used is the units taken.
size_t narrowChar(const char16_t *text, size_t available, char *out, size_t *used) {
    char16_t unit = text[0];
    *used = 1;
    if (MB_CUR_MAX == 1) {
        if (unit > 0xFF) return 0;
        out[0] = static_cast<char>(unit);
        return 1;
    }
    uint32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (available < 2 || text[1] < 0xDC00 || text[1] > 0xDFFF) return 0;
        c = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (text[1] - 0xDC00);
        *used = 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return 0;
    }
    return static_cast<size_t>(kv::writeUtf8(c, out));
}

// Wide text, as the Windows runtime prints it: the precision and the width count 16-bit units,
// whatever number of bytes each becomes.
bool wideText(Text &out, const char16_t *text, const Spec &spec) {
    if (!text) {
        padded(out, "(null)", 6, spec);
        return true;
    }
    size_t length = 0;
    while (text[length] && (spec.precision < 0 || length < static_cast<size_t>(spec.precision))) length++;
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    size_t fill = width > length ? width - length : 0;
    if (!spec.left) out.append(fill, ' ');
    for (size_t i = 0; i < length;) {
        char bytes[4];
        size_t used;
        size_t n = narrowChar(text + i, length - i, bytes, &used);
        if (n == 0) return false;
        out.append(bytes, n);
        i += used;
    }
    if (spec.left) out.append(fill, ' ');
    return true;
}

int crtFormat(Text &out, const char *format, va_list args) {
    for (const char *p = format; *p;) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        Spec spec;
        for (;; ++p) {
            if (*p == '-') spec.left = true;
            else if (*p == '+') spec.plus = true;
            else if (*p == ' ') spec.space = true;
            else if (*p == '#') spec.alternate = true;
            else if (*p == '0') spec.zero = true;
            else break;
        }
        if (*p == '*') {
            spec.width = va_arg(args, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = spec.width == INT32_MIN ? INT32_MAX : -spec.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                if (spec.width > (INT32_MAX - 9) / 10) return -1;
                spec.width = spec.width * 10 + (*p++ - '0');
            }
        }
        if (*p == '.') {
            ++p;
            spec.precision = 0;
            if (*p == '*') {
                spec.precision = va_arg(args, int);
                if (spec.precision < 0) spec.precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    if (spec.precision > (INT32_MAX - 9) / 10) return -1;
                    spec.precision = spec.precision * 10 + (*p++ - '0');
                }
            }
        }
        // Sizes: `l` is 32 bits for integers and wide for text; `L` is `double`; I64, ll, j, z,
        // t and I are 64 bits; I32 is 32; h and hh narrow; w wide text.
        if (p[0] == 'h' && p[1] == 'h') spec.size = Size::Char, p += 2;
        else if (*p == 'h') spec.size = Size::Short, ++p;
        else if (p[0] == 'l' && p[1] == 'l') spec.size = Size::Wide64, p += 2;
        else if (*p == 'l') spec.size = Size::Long, ++p;
        else if (*p == 'L') spec.size = Size::LongDouble, ++p;
        else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') spec.size = Size::Wide64, p += 3;
        else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') spec.size = Size::None, p += 3;
        else if (*p == 'I' || *p == 'j' || *p == 'z' || *p == 't') spec.size = Size::Pointer, ++p;
        else if (*p == 'w') spec.size = Size::WideText, ++p;
        char conversion = *p;
        if (!conversion) return -1;
        ++p;
        switch (conversion) {
        case '%':
            out.push_back('%');
            break;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            bool isSigned = conversion == 'd' || conversion == 'i';
            long long value;
            if (spec.size == Size::Wide64 || spec.size == Size::Pointer || spec.size == Size::LongDouble) {
                value = va_arg(args, long long);
            } else {
                int raw = va_arg(args, int);
                if (spec.size == Size::Char) value = isSigned ? static_cast<signed char>(raw) : static_cast<unsigned char>(raw);
                else if (spec.size == Size::Short) value = isSigned ? static_cast<short>(raw) : static_cast<unsigned short>(raw);
                else value = isSigned ? raw : static_cast<long long>(static_cast<unsigned>(raw));
            }
            hostNumber(out, spec, conversion, value, false, 0.0);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            double value = va_arg(args, double);
            bool upper = conversion == 'E' || conversion == 'F' || conversion == 'G' || conversion == 'A';
            if (!std::isfinite(value)) {
                special(out, spec, upper, value);
                break;
            }
            // Hex floats show every digit of the fraction unless told otherwise.
            if ((conversion == 'a' || conversion == 'A') && spec.precision < 0) spec.precision = 13;
            hostNumber(out, spec, conversion, 0, true, value);
            break;
        }
        case 'c':
        case 'C': {
            bool wide = conversion == 'C' ? spec.size != Size::Short
                                          : spec.size == Size::Long || spec.size == Size::WideText;
            int raw = va_arg(args, int);
            char bytes[4] = {static_cast<char>(raw)};
            size_t n = 1, used;
            char16_t unit = static_cast<char16_t>(raw);
            if (wide && (n = narrowChar(&unit, 1, bytes, &used)) == 0) return -1;
            spec.precision = -1;
            padded(out, bytes, n, spec);
            break;
        }
        case 's':
        case 'S': {
            bool wide = conversion == 'S' ? spec.size != Size::Short
                                          : spec.size == Size::Long || spec.size == Size::WideText;
            if (wide) {
                if (!wideText(out, va_arg(args, const char16_t *), spec)) return -1;
                break;
            }
            const char *text = va_arg(args, const char *);
            if (!text) text = "(null)";
            size_t length = 0;
            while (text[length] && (spec.precision < 0 || length < static_cast<size_t>(spec.precision))) length++;
            padded(out, text, length, spec);
            break;
        }
        case 'p': {
            char digits[17];
            std::snprintf(digits, sizeof digits, "%016llX",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void *))));
            padded(out, digits, 16, spec);
            break;
        }
        default:
            // %n is switched off, as it is by default on Windows, and anything else is no
            // conversion: the call fails.
            return -1;
        }
    }
    return 0;
}

}  // namespace

int crtVprintf(const char *format, va_list args) noexcept {
    Text out;
    int rc = crtFormat(out, format, args);
    if (out.failed) rc = -1;
    // What was formatted before a failure still goes out, as the runtime's stream had it.
    if (out.size && kv::win::crtWrite(1, out.data, static_cast<unsigned>(out.size)) < 0) return -1;
    return rc < 0 ? -1 : static_cast<int>(out.size);
}

int crtPrintf(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    int n = crtVprintf(format, args);
    va_end(args);
    return n;
}

}  // namespace kv::ffiprobe

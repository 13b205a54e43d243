// Objects/complexobject_format.cpp: format(z, spec) for complex numbers. Each part is
// converted and grouped on its own (no pads), then the pair is padded as one field; the
// length is measured first so the writer grows once and cannot run short while writing.

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>

#include "Kavrel.h"
#include "complexobject.h"
#include "internal/format_spec.h"
#include "internal/ref.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Separators of one formatting call. The locale mode ('n') reads them from the C
// library; otherwise the point is '.' and integer digits group by threes.
struct Separators {
    // Owned references, as are `group` and `groupingCopy`. They start null, so a call that fails
    // halfway through initSeparators still releases just what it obtained.
    KvObject *point = nullptr;
    KvObject *group = nullptr;  // null: no integer grouping
    // One group size of 3 followed by the string's closing zero, which groupSizes reads as
    // "repeat". This member is never freed itself: it points at the literal or at `groupingCopy`.
    const char *grouping = "\x03";
    char *groupingCopy = nullptr;
    Kv_UCS4 frac = 0;  // separator between fraction digits, 0 for none

    Separators() = default;
    Separators(const Separators &) = delete;
    Separators &operator=(const Separators &) = delete;
    ~Separators() {
        Kv_XDECREF(point);
        Kv_XDECREF(group);
        KvMem_Free(groupingCopy);
    }
};

// A locale may use an encoding in which the separator is not valid UTF-8. Latin-1 maps every byte
// to a character, so a lone byte 0xA0 becomes U+00A0. Errors other than a decoding failure, such
// as lack of memory, go to the caller.
KvObject *localeText(const char *s) noexcept {
    KvObject *r = KvUnicode_FromString(s);
    if (r || !KvErr_ExceptionMatches(KvExc_UnicodeDecodeError)) return r;
    KvErr_Clear();
    return KvUnicode_DecodeLatin1(s, static_cast<Kv_ssize_t>(std::strlen(s)), nullptr);
}

int initSeparators(const KvParsedFormatSpec &spec, Separators *out) noexcept {
    if (spec.type_code == 'n') {
        struct lconv *lc = localeconv();
        out->point = localeText(lc->decimal_point);
        if (!out->point) return -1;
        // An empty separator leaves `group` null, which turns grouping off whatever sizes the
        // locale lists.
        if (lc->thousands_sep[0] != '\0') {
            out->group = localeText(lc->thousands_sep);
            if (!out->group) return -1;
        }
        size_t n = std::strlen(lc->grouping);
        // A later localeconv or setlocale call may overwrite the library's string, so the sizes
        // are copied. The extra byte keeps the closing zero that groupSizes relies on to stop
        // advancing.
        out->groupingCopy = static_cast<char *>(KvMem_Malloc(n + 1));
        if (!out->groupingCopy) {
            KvErr_NoMemory();
            return -1;
        }
        std::memcpy(out->groupingCopy, lc->grouping, n + 1);
        out->grouping = out->groupingCopy;
        return 0;
    }
    out->point = KvUnicode_FromString(".");
    if (!out->point) return -1;
    if (spec.int_separator) {
        char sep[2] = {static_cast<char>(spec.int_separator), '\0'};
        out->group = KvUnicode_FromString(sep);
        if (!out->group) return -1;
    }
    // Set on this path alone; with 'n' it stays 0 and the fraction digits are written unbroken.
    out->frac = spec.frac_separator;
    return 0;
}

// Sizes of the integer digit groups counted from the point leftwards; the digits left
// over form the leading group. Returns the number of separators (0 without grouping).
Kv_ssize_t groupSizes(Kv_ssize_t n, const Separators &seps, Kv_ssize_t *sizes, Kv_ssize_t cap) noexcept {
    if (!seps.group) return 0;
    const unsigned char *g = reinterpret_cast<const unsigned char *>(seps.grouping);
    Kv_ssize_t count = 0, remaining = n, size = 0;
    // For 7 digits and size 3, the rest goes 7, 4, 1 and two groups are stored, giving 1,234,567.
    // For 6 digits the second pass finds 3 <= 3 and stops, so no separator lands before the first
    // digit. Sizes 3 then 2 split 1234567 as 12,34,567.
    for (;;) {
        if (*g >= CHAR_MAX) break;  // the rest is one group
        if (*g != 0) size = *g++;   // a zero byte (the end) repeats the last size
        if (size <= 0 || remaining <= size || count >= cap) break;
        sizes[count++] = size;
        remaining -= size;
    }
    return count;
}

// One converted number cut into slices. `digits`, `frac` and `rest` point into `text`, so they
// live as long as the part does, and copying is disabled because two owners would free the same
// buffer.
struct Part {
    char *text = nullptr;  // from KvOS_double_to_string
    Kv_UCS4 sign = 0;
    const char *digits = nullptr;
    Kv_ssize_t intLen = 0;
    bool hasPoint = false;
    const char *frac = nullptr;
    Kv_ssize_t fracLen = 0;
    const char *rest = nullptr;
    Kv_ssize_t restLen = 0;
    // A finite double has at most 309 digits before the point, so even one-digit groups need just
    // 308 entries. groupSizes also stops at the capacity.
    Kv_ssize_t sizes[400] = {};  // integer groups, right to left
    Kv_ssize_t nGroups = 0;
    Kv_ssize_t length = 0;

    Part() = default;
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;
    ~Part() { KvMem_Free(text); }
};

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Converts the value, cuts the text into sign, integer digits, fraction and remainder, then
// measures what writePart will emit. Returns -1 with the error set when the conversion fails.
int buildPart(double value, char mode, int precision, int flags, Kv_UCS4 signOption, const Separators &seps,
              Part *p) noexcept {
    p->text = KvOS_double_to_string(value, mode, precision, flags, nullptr);
    if (!p->text) return -1;
    const char *s = p->text;
    // The minus is taken off the text so that grouping sees digits only. For other values a sign
    // appears only if '+' or a space was asked for.
    if (*s == '-') {
        p->sign = '-';
        s++;
    } else if (signOption == '+' || signOption == ' ') {
        p->sign = signOption;
    }
    p->digits = s;
    while (isDigit(*s)) s++;
    p->intLen = s - p->digits;
    if (*s == '.') {
        p->hasPoint = true;
        s++;
    }
    p->frac = s;
    while (isDigit(*s)) s++;
    p->fracLen = s - p->frac;
    // Holds an exponent such as "e+20", or the whole text of an infinity or NaN, for which both
    // digit runs are empty and no grouping happens.
    p->rest = s;
    p->restLen = static_cast<Kv_ssize_t>(std::strlen(s));
    p->nGroups = groupSizes(p->intLen, seps, p->sizes, static_cast<Kv_ssize_t>(sizeof p->sizes / sizeof p->sizes[0]));
    // This sum must mirror writePart piece by piece. For "1234567.00" grouped with ',': 7 + 2
    // digits, 2 separators and the point make 12, the length of "1,234,567.00".
    Kv_ssize_t len = (p->sign ? 1 : 0) + p->intLen + p->restLen + p->fracLen;
    if (p->nGroups) len += p->nGroups * KvUnicode_GET_LENGTH(seps.group);
    if (p->hasPoint) len += KvUnicode_GET_LENGTH(seps.point);
    // Fraction digits group from the point rightwards: 7 digits need (7 - 1) / 3 = 2 separators, 3
    // digits need none.
    if (seps.frac && p->fracLen > 0) len += (p->fracLen - 1) / 3;
    p->length = len;
    return 0;
}

Kv_UCS4 maxCharOf(KvObject *s) noexcept {
    Kv_UCS4 m = 0;
    if (!s) return 0;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(s);
    for (Kv_ssize_t i = 0; i < n; i++) {
        Kv_UCS4 c = KvUnicode_READ_CHAR(s, i);
        if (c > m) m = c;
    }
    return m;
}

int writeRun(_KvUnicodeWriter *w, Kv_UCS4 ch, Kv_ssize_t n) noexcept {
    for (Kv_ssize_t i = 0; i < n; i++)
        if (_KvUnicodeWriter_WriteChar(w, ch) < 0) return -1;
    return 0;
}

int writePart(_KvUnicodeWriter *w, const Part &p, const Separators &seps) noexcept {
    if (p.sign && _KvUnicodeWriter_WriteChar(w, p.sign) < 0) return -1;
    Kv_ssize_t grouped = 0;
    for (Kv_ssize_t i = 0; i < p.nGroups; i++) grouped += p.sizes[i];
    // With grouping at least one digit is left here, since groupSizes stops before using up the
    // digits.
    Kv_ssize_t lead = p.intLen - grouped;
    if (_KvUnicodeWriter_WriteASCIIString(w, p.digits, lead) < 0) return -1;
    const char *at = p.digits + lead;
    // The sizes were stored from the point leftwards, so they are walked backwards to write the
    // text from left to right.
    for (Kv_ssize_t i = p.nGroups; i-- > 0;) {
        if (_KvUnicodeWriter_WriteStr(w, seps.group) < 0) return -1;
        if (_KvUnicodeWriter_WriteASCIIString(w, at, p.sizes[i]) < 0) return -1;
        at += p.sizes[i];
    }
    if (p.hasPoint && _KvUnicodeWriter_WriteStr(w, seps.point) < 0) return -1;
    for (Kv_ssize_t i = 0; i < p.fracLen; i += 3) {
        if (i > 0 && seps.frac && _KvUnicodeWriter_WriteChar(w, seps.frac) < 0) return -1;
        Kv_ssize_t n = p.fracLen - i < 3 ? p.fracLen - i : 3;
        if (_KvUnicodeWriter_WriteASCIIString(w, p.frac + i, n) < 0) return -1;
    }
    return _KvUnicodeWriter_WriteASCIIString(w, p.rest, p.restLen);
}

int complexWithSpec(KvObject *obj, const KvParsedFormatSpec &spec, _KvUnicodeWriter *writer) noexcept {
    // The precision is narrowed to int further down; this check keeps that cast in range.
    if (spec.precision > INT_MAX) {
        KvErr_SetString(KvExc_ValueError, "precision too big");
        return -1;
    }
    // The test looks at the fill character alone, so '0' is refused even when the width would need
    // no padding.
    if (spec.fill == '0') {
        KvErr_SetString(KvExc_ValueError, "Zero padding is not allowed in complex format specifier");
        return -1;
    }
    if (spec.align == '=') {
        KvErr_SetString(KvExc_ValueError, "'=' alignment flag is not allowed in complex format specifier");
        return -1;
    }
    double re = KvComplex_RealAsDouble(obj);
    // -1.0 is also a legitimate value, so only a pending exception tells failure apart.
    if (re == -1.0 && KvErr_Occurred()) return -1;
    double im = KvComplex_ImagAsDouble(obj);
    if (im == -1.0 && KvErr_Occurred()) return -1;

    char mode = static_cast<char>(spec.type_code);
    int precision = 6;
    bool skipReal = false, parens = false;
    if (spec.type_code == 0) {
        mode = 'r';
        precision = 0;
        // Negative zero equals 0.0, so the sign bit decides. 0+2j is shown as "2j", while a real
        // part of -0.0 is kept and the pair gets parentheses, like "(1+2j)".
        skipReal = re == 0.0 && !std::signbit(re);
        parens = !skipReal;
    } else if (mode == 'n') {
        mode = 'g';
    }
    if (spec.precision >= 0) {
        precision = static_cast<int>(spec.precision);
        // An explicit precision changes the conversion only; the choices about the real part and
        // the parentheses made above stand.
        if (mode == 'r') mode = 'g';
    }
    int flags = 0;
    if (spec.alt_form) flags |= KV_DBLFMT_ALT;
    if (spec.neg_zero_coerce) flags |= KV_DBLFMT_NO_NEG_0;

    Separators seps;
    if (initSeparators(spec, &seps) < 0) return -1;
    Part real, imag;
    if (!skipReal && buildPart(re, mode, precision, flags, spec.sign, seps, &real) < 0) return -1;
    // After a real part the '+' is forced, because the sign is what joins the two numbers.
    // Standing alone, the imaginary part follows the sign option of the spec.
    if (buildPart(im, mode, precision, flags, skipReal ? spec.sign : '+', seps, &imag) < 0) return -1;

    // The 1 is for the closing 'j'.
    Kv_ssize_t total = (skipReal ? 0 : real.length) + imag.length + 1 + (parens ? 2 : 0);
    Kv_ssize_t width = spec.width < 0 ? 0 : static_cast<Kv_ssize_t>(spec.width);
    Kv_ssize_t pad = width > total ? width - total : 0;
    Kv_ssize_t left = 0, right = 0;
    if (spec.align == '>') {
        left = pad;
    } else if (spec.align == '^') {
        // An odd pad puts the extra character on the right: 5 splits into 2 and 3.
        left = pad / 2;
        right = pad - left;
    } else {
        right = pad;
    }
    Kv_UCS4 maxchar = 127;
    // The fill counts only if it will be written, so an unused wide fill does not raise the
    // character range asked of the writer.
    if (pad > 0 && spec.fill > maxchar) maxchar = spec.fill;
    Kv_UCS4 sm = maxCharOf(seps.point);
    if (sm > maxchar) maxchar = sm;
    sm = maxCharOf(seps.group);
    if (sm > maxchar) maxchar = sm;
    // Every earlier failure returns before this point, so the writer has not been touched by then.
    if (_KvUnicodeWriter_PrepareInternal(writer, total + pad, maxchar) < 0) return -1;

    if (writeRun(writer, spec.fill, left) < 0) return -1;
    if (parens && _KvUnicodeWriter_WriteChar(writer, '(') < 0) return -1;
    if (!skipReal && writePart(writer, real, seps) < 0) return -1;
    if (writePart(writer, imag, seps) < 0) return -1;
    if (_KvUnicodeWriter_WriteChar(writer, 'j') < 0) return -1;
    if (parens && _KvUnicodeWriter_WriteChar(writer, ')') < 0) return -1;
    return writeRun(writer, spec.fill, right);
}

}  // namespace
}  // namespace kv

extern "C" int _KvComplex_FormatSpecIntoWriter(_KvUnicodeWriter *writer, KvObject *obj, KvObject *spec,
                                                         Kv_ssize_t start, Kv_ssize_t end) noexcept {
    // An empty spec gives the same text as str() and skips the parser.
    if (start >= end) {
        kv::Ref s(KvObject_Str(obj));
        if (!s) return -1;
        return _KvUnicodeWriter_WriteStr(writer, s.get());
    }
    KvParsedFormatSpec rec;
    if (!_KvFormatSpec_Parse(obj, spec, start, end, &rec, 0, '>')) return -1;
    switch (rec.type_code) {
        case 0: case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'n':
            return kv::complexWithSpec(obj, rec, writer);
        default:
            // Codes from 33 to 127 are quoted as characters, others as hex, so that a control or
            // non-ASCII code stays readable in the message.
            if (rec.type_code >= 33 && rec.type_code <= 127)
                KvErr_Format(KvExc_ValueError, "Unknown format code '%c' for object of type '%.200s'",
                             static_cast<int>(rec.type_code), KV_TYPE(obj)->tp_name);
            else
                KvErr_Format(KvExc_ValueError, "Unknown format code '\\x%x' for object of type '%.200s'",
                             static_cast<unsigned>(rec.type_code), KV_TYPE(obj)->tp_name);
            return -1;
    }
}

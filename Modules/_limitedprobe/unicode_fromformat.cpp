// Modules/_limitedprobe/unicode_fromformat.cpp: the fixed self-test of formatted-text creation,
// part of the text area. It walks every conversion with its length modifiers, width, precision
// and zero flag, and the combinations that must be refused, stopping at the first surprise.
#include "limitedprobe.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

// r is the result of one expected-text case; it is consumed. false ends the test.
bool expectText(const char *format, const char *expected, KvObject *r) noexcept {
    // Nothing to compare or release here: the error that the failed creation left pending is what
    // ends the test.
    if (!r) return false;
    if (KvUnicode_CompareWithASCIIString(r, expected) != 0) {
        // The text is encoded only for the message. If that fails too, no AssertionError is set
        // and the encoding's own error stays pending.
        KvObject *utf8 = KvUnicode_AsUTF8String(r);
        const char *got = utf8 ? KvBytes_AsString(utf8) : nullptr;
        if (got)
            KvErr_Format(KvExc_AssertionError, "test_string_from_format: failed at \"%s\" expected \"%s\" got \"%s\"",
                         format, expected, got);
        // got points into utf8, so utf8 is released only after the message has been formatted.
        Kv_XDECREF(utf8);
        Kv_DECREF(r);
        return false;
    }
    Kv_DECREF(r);
    return true;
}

// r is the result of one case that must be refused with SystemError.
bool expectSystemError(const char *format, KvObject *r) noexcept {
    if (r) {
        Kv_DECREF(r);
        KvErr_Format(KvExc_AssertionError, "SystemError not raised: %s", format);
        return false;
    }
    // Another kind of exception is left pending, so the test ends by reporting that one.
    if (!KvErr_ExceptionMatches(KvExc_SystemError)) return false;
    // The expected error must go, or it would still be pending when the next case runs.
    KvErr_Clear();
    return true;
}

// Both macros return false from the function that uses them, and evaluate format twice. They need
// at least one argument after the format, which is why conversions that consume nothing are still
// given zeros.
#define TEXT(expected, format, ...) \
    if (!expectText(format, expected, KvUnicode_FromFormat(format, __VA_ARGS__))) return false
#define REFUSED(format, ...) \
    if (!expectSystemError(format, KvUnicode_FromFormat(format, __VA_ARGS__))) return false

// Formats a value of the type that the length modifier of suffix names.
KvObject *formatInteger(const char *format, const char *suffix, long long value) noexcept {
    // The cast decides what goes through the variadic call, so it must agree with the modifier in
    // format. "ll" is tested before "l" because "lld" starts with both; "ld" then goes as 32 bits
    // whatever the host's long is, and a bare "d" or "x" as int.
    std::string_view s(suffix);
    if (s.starts_with("ll")) return KvUnicode_FromFormat(format, static_cast<long long>(value));
    if (s.starts_with("l")) return KvUnicode_FromFormat(format, static_cast<int32_t>(value));
    if (s.starts_with("z")) return KvUnicode_FromFormat(format, static_cast<Kv_ssize_t>(value));
    if (s.starts_with("t")) return KvUnicode_FromFormat(format, static_cast<ptrdiff_t>(value));
    if (s.starts_with("j")) return KvUnicode_FromFormat(format, static_cast<intmax_t>(value));
    return KvUnicode_FromFormat(format, static_cast<int>(value));
}

bool runCases(KvObject *u, KvObject *none) noexcept {
    // One unknown conversion refuses the whole format, although the %u before it is valid.
    REFUSED("%u %? %u", 1, 2);
    TEXT("%", "%%", 0, 0);
    // A literal percent sign accepts no zero flag, width or precision, not even a precision of 0.
    for (const char *f : {"%0%", "%00%", "%2%", "%02%", "%.0%", "%.2%"}) {
        REFUSED(f, 0, 0);
    }
    // 99 is the ASCII code of "c". Zero flags alone are tolerated, while the width or precision in
    // the next group is refused.
    for (const char *f : {"%c", "%0c", "%00c"}) {
        TEXT("c", f, 99);
    }
    for (const char *f : {"%2c", "%02c", "%.0c", "%.2c"}) {
        REFUSED(f, 99);
    }

    char format[32];
    for (const char *mod : {"", "l", "ll", "z", "t", "j"}) {
        for (char conv : {'d', 'i', 'u', 'x', 'X', 'o'}) {
            std::snprintf(format, sizeof format, "%%%s%c", mod, conv);
            // 123 is 7*16 + 11, hence 7b, and 1*64 + 7*8 + 3, hence 173 in octal.
            const char *expected = conv == 'x' ? "7b" : conv == 'X' ? "7B" : conv == 'o' ? "173" : "123";
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "%s%c", mod, conv);
            if (!expectText(format, expected, formatInteger(format, suffix, 123))) return false;
        }
    }
    // Only the signed conversions d and i are given a negative value.
    for (const char *suffix : {"d", "i", "ld", "li", "lld", "lli", "zd", "zi", "td", "ti", "jd", "ji"}) {
        std::snprintf(format, sizeof format, "%%%s", suffix);
        if (!expectText(format, "-123", formatInteger(format, suffix, -123))) return false;
    }

    struct WidthCase {
        const char *spec, *positive, *hex, *negative;
    };
    // Precision counts digits alone, while width counts the sign as well: for -123, "05" gives
    // "-0123" but ".5" gives "-00123". With "07.5" the zero flag still fills up to the width,
    // giving "0000123", whereas C's printf ignores that flag once a precision is given.
    static const WidthCase widths[] = {
        {"1", "123", "7b", "-123"},
        {"5", "  123", "   7b", " -123"},
        {"05", "00123", "0007b", "-0123"},
        {".1", "123", "7b", "-123"},
        {".5", "00123", "0007b", "-00123"},
        {"7.5", "  00123", "  0007b", " -00123"},
        {"07.5", "0000123", "000007b", "-000123"},
        {"5.7", "0000123", "000007b", "-0000123"},
        {"05.7", "0000123", "000007b", "-0000123"},
    };
    for (const WidthCase &w : widths) {
        for (const char *suffix : {"d", "i", "u", "ld", "li", "lu", "lld", "lli", "llu", "zd", "zi", "zu", "x"}) {
            std::snprintf(format, sizeof format, "%%%s%s", w.spec, suffix);
            const char *expected = suffix[0] == 'x' ? w.hex : w.positive;
            if (!expectText(format, expected, formatInteger(format, suffix, 123))) return false;
        }
        for (const char *suffix : {"d", "i", "ld", "li", "lld", "lli", "zd", "zi"}) {
            std::snprintf(format, sizeof format, "%%%s%s", w.spec, suffix);
            if (!expectText(format, w.negative, formatInteger(format, suffix, -123))) return false;
        }
    }
    // A zero value with precision 0 still prints "0"; C's printf would print nothing.
    for (const char *suffix : {"d", "i", "u", "ld", "li", "lu", "lld", "lli", "llu", "zd", "zi", "zu", "x"}) {
        std::snprintf(format, sizeof format, "%%.0%s", suffix);
        if (!expectText(format, "0", formatInteger(format, suffix, 0))) return false;
    }

    // Spelled out unit by unit, since an L"" literal would be made of the host's wchar_t rather
    // than Kv_wchar.
    static const Kv_wchar wideNone[] = {'N', 'o', 'n', 'e', 0};
    struct TextCase {
        const char *spec, *expected;
    };
    // Width pads on the left and precision cuts the text: "5.1" keeps "N" and puts four spaces
    // before it, while "1.5" changes nothing.
    static const TextCase texts[] = {{"", "None"},    {"1", "None"},   {"5", " None"},     {".1", "N"},
                                     {".5", "None"}, {"5.1", "    N"}, {"1.5", "None"}};
    for (const TextCase &t : texts) {
        // Each call rewrites the one shared buffer and returns it. Using fmt twice in a statement
        // works only because both calls name the same suffix and so write the same text.
        auto fmt = [&](const char *suffix) {
            std::snprintf(format, sizeof format, "%%%s%s", t.spec, suffix);
            return static_cast<const char *>(format);
        };
        if (!expectText(fmt("s"), t.expected, KvUnicode_FromFormat(fmt("s"), "None"))) return false;
        if (!expectText(fmt("ls"), t.expected, KvUnicode_FromFormat(fmt("ls"), wideNone))) return false;
        if (!expectText(fmt("U"), t.expected, KvUnicode_FromFormat(fmt("U"), u))) return false;
        if (!expectText(fmt("A"), t.expected, KvUnicode_FromFormat(fmt("A"), none))) return false;
        if (!expectText(fmt("S"), t.expected, KvUnicode_FromFormat(fmt("S"), none))) return false;
        if (!expectText(fmt("R"), t.expected, KvUnicode_FromFormat(fmt("R"), none))) return false;
        // V takes an object and a fallback text. The fallback is used only when the object is
        // null, as in the next two cases, where lV takes it as wide characters.
        if (!expectText(fmt("V"), t.expected, KvUnicode_FromFormat(fmt("V"), u, "ignored"))) return false;
        if (!expectText(fmt("V"), t.expected,
                        KvUnicode_FromFormat(fmt("V"), static_cast<KvObject *>(nullptr), "None")))
            return false;
        if (!expectText(fmt("lV"), t.expected,
                        KvUnicode_FromFormat(fmt("lV"), static_cast<KvObject *>(nullptr), wideNone)))
            return false;
    }
    return true;
}

#undef TEXT
#undef REFUSED

}  // namespace

KvObject *limitedprobe_test_string_from_format(KvObject *, KvObject *) noexcept {
    KvObject *u = KvUnicode_FromString("None");
    if (!u) return nullptr;
    // u stays owned by this function during the run, and None is borrowed, so only u is released
    // afterwards.
    bool passed = runCases(u, Kv_GetConstantBorrowed(Kv_CONSTANT_NONE));
    Kv_DECREF(u);
    if (!passed) return nullptr;
    Kv_RETURN_NONE;
}

// Modules/_decimal/decimal_format.cpp: __format__ of Decimal over libmpdec's format-specification
// parser and formatter, with locale separators in UTF-8, an override dictionary and the
// pure-language fallback for specifications libmpdec refuses.

#include <cstring>

#include "decimal_internal.h"
#include "winapi.h"

namespace kv::decimal {

namespace {

/// A locale-encoded separator as the UTF-8 bytes of its one character. The C runtime's wide
/// characters are 16 bits, so a character past U+FFFF takes two and is refused.
KvObject *localeSeparatorAsUtf8(const char *s) noexcept {
    // Room for two characters, though one is wanted, so that a longer separator shows up as a
    // count of 2 instead of being cut to fit. A failed conversion returns the largest size_t and
    // is caught by the same test.
    Kv_wchar buf[2];
    size_t n = win::crtMbstowcs(buf, s, 2);
    if (n != 1) {
        KvErr_SetString(KvExc_ValueError,
                        "invalid decimal point or unsupported combination of LC_CTYPE and LC_NUMERIC");
        return nullptr;
    }
    KvObject *u = KvUnicode_FromWideChar(buf, 1);
    if (!u) return nullptr;
    KvObject *b = KvUnicode_AsUTF8String(u);
    Kv_DECREF(u);
    return b;
}

bool needsConversion(const char *s) noexcept {
    // A single ASCII byte is already valid UTF-8 and can be used as it stands.
    return std::strlen(s) > 1 || static_cast<unsigned char>(s[0]) >= 0x80;
}

/// The override's value for key as UTF-8 bytes kept in *holder; true when absent too.
bool overrideText(KvObject *override, const char *key, KvObject **holder, const char **out) noexcept {
    KvObject *v;
    int found = KvDict_GetItemStringRef(override, key, &v);
    // Zero means that the key is absent: *out then keeps what the parser put there. A negative
    // result is a failed lookup with its exception set.
    if (found <= 0) return found == 0;
    if (!KvUnicode_Check(v)) {
        Kv_DECREF(v);
        KvErr_SetString(KvExc_ValueError, "invalid override dict");
        return false;
    }
    *holder = KvUnicode_AsUTF8String(v);
    Kv_DECREF(v);
    if (!*holder) return false;
    *out = KvBytes_AsString(*holder);
    // *out points into the bytes object in *holder, so the caller must keep the holder alive until
    // formatting is finished.
    return true;
}

bool validOverride(const mpd_spec_t &spec) noexcept {
    // Grouping is a string of small byte counts, so bytes of 0x80 and above are refused. The
    // decimal point needs one to four bytes, the length of one UTF-8 character; the thousands
    // separator may also be empty.
    for (const char *g = spec.grouping; *g; ++g)
        if (static_cast<unsigned char>(*g) >= 0x80) return false;
    size_t dot = std::strlen(spec.dot);
    return dot >= 1 && dot <= 4 && std::strlen(spec.sep) <= 4;
}

KvObject *fallback(ModuleState *st, KvObject *self, KvObject *fmt, KvObject *context) noexcept {
    // The import is done once and kept in the module state for later calls.
    if (!st->fallbackDecimalType) {
        st->fallbackDecimalType = KvImport_ImportModuleAttrString("_kvdecimal", "Decimal");
        if (!st->fallbackDecimalType) return nullptr;
    }
    // The value crosses over as text, since the two Decimal types share no internal form.
    KvObject *text = KvObject_Str(self);
    if (!text) return nullptr;
    KvObject *other = KvObject_CallOneArg(st->fallbackDecimalType, text);
    Kv_DECREF(text);
    if (!other) return nullptr;
    KvObject *r = KvObject_CallMethod(other, "__format__", "(OO)", fmt, context);
    Kv_DECREF(other);
    // Just the ValueError is reworded, to match the message of this module; other exceptions, such
    // as running out of memory, go through unchanged.
    if (!r && KvErr_ExceptionMatches(KvExc_ValueError)) {
        KvErr_Clear();
        KvErr_SetString(KvExc_ValueError, "invalid format string");
    }
    return r;
}

}  // namespace

KvObject *decimalFormat(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("__format__", nargs, 1, 2)) return nullptr;
    KvObject *fmt = args[0];
    KvObject *override = nargs > 1 ? args[1] : nullptr;
    if (!KvUnicode_Check(fmt)) {
        _KvArg_BadArgument("__format__", "argument 1", "str", fmt);
        return nullptr;
    }
    ModuleState *st = stateOfType(KV_TYPE(self));
    if (!st) return nullptr;
    KvObject *context = currentContext(st);
    if (!context) return nullptr;
    Kv_ssize_t size;
    const char *spec = KvUnicode_AsUTF8AndSize(fmt, &size);
    char *copy = nullptr;
    // Each resource starts as null, so the exit at done can release them whatever step failed.
    KvObject *dot = nullptr, *sep = nullptr, *grouping = nullptr, *result = nullptr;
    char *out = nullptr;
    mpd_spec_t parsed;
    bool nulFill = false;
    uint32_t status = 0;
    if (!spec) goto done;
    // The warning can be turned into an exception by the user's filters, and the call then returns
    // a negative value.
    if (size > 0 && spec[size - 1] == 'N' &&
        KvErr_WarnEx(KvExc_DeprecationWarning,
                     "Format specifier 'N' is deprecated and slated for removal in Kavrel 3.18", 1) < 0)
        goto done;
    if (size > 0 && spec[0] == '\0') {
        // A NUL fill would end the C text: it is parsed as "_" and put back after formatting.
        copy = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size) + 1));
        if (!copy) {
            KvErr_NoMemory();
            goto done;
        }
        // The UTF-8 text belongs to the str and must not be altered, hence the copy. The extra
        // byte brings the terminator along.
        std::memcpy(copy, spec, static_cast<size_t>(size) + 1);
        copy[0] = '_';
        spec = copy;
        nulFill = true;
    }
    if (!mpd_parse_fmt_str(&parsed, spec, reinterpret_cast<ContextObject *>(context)->capitals)) {
        result = fallback(st, self, fmt, context);
        goto done;
    }
    if (nulFill) {
        // The byte 0xff does not occur in UTF-8, so after formatting it can only be the fill. The
        // "_" used for parsing would not do, as it may also appear as a separator.
        parsed.fill[0] = '\xff';
        parsed.fill[1] = '\0';
    }
    if (!override) {
        // The parser's separators may be in the locale's encoding, while the formatter expects
        // UTF-8. The replaced pointers lead into dot and sep, which are released after formatting.
        if (needsConversion(parsed.dot)) {
            if (!(dot = localeSeparatorAsUtf8(parsed.dot))) goto done;
            parsed.dot = KvBytes_AsString(dot);
        }
        if (needsConversion(parsed.sep) && parsed.sep[0]) {
            if (!(sep = localeSeparatorAsUtf8(parsed.sep))) goto done;
            parsed.sep = KvBytes_AsString(sep);
        }
    } else {
        if (!KvDict_Check(override)) {
            KvErr_SetString(KvExc_TypeError, "optional argument must be a dict");
            goto done;
        }
        if (!overrideText(override, "decimal_point", &dot, &parsed.dot) ||
            !overrideText(override, "thousands_sep", &sep, &parsed.sep) ||
            !overrideText(override, "grouping", &grouping, &parsed.grouping))
            goto done;
        if (!validOverride(parsed)) {
            KvErr_SetString(KvExc_ValueError, "invalid override dict");
            goto done;
        }
    }
    out = mpd_qformat_spec(mpdOf(self), &parsed, ctxOf(context), &status);
    if (!out) {
        // Without a memory error, a null result means that the request was too large for the
        // library, such as an excessive width or precision.
        if (status & MPD_Malloc_error) KvErr_NoMemory();
        else KvErr_SetString(KvExc_ValueError, "format specification exceeds internal limits of _decimal");
        goto done;
    }
    {
        // The length is taken before the fill bytes become NUL, because strlen would stop at the
        // first of them afterwards. The inner block lets the earlier jumps to done pass over n
        // without skipping an initialisation in scope.
        size_t n = std::strlen(out);
        if (nulFill)
            for (size_t i = 0; i < n; ++i)
                if (out[i] == '\xff') out[i] = '\0';
        result = KvUnicode_DecodeUTF8(out, static_cast<Kv_ssize_t>(n), "strict");
    }
done:
    if (out) mpd_free(out);
    if (copy) KvMem_Free(copy);
    Kv_XDECREF(dot);
    Kv_XDECREF(sep);
    Kv_XDECREF(grouping);
    Kv_DECREF(context);
    return result;
}

}  // namespace kv::decimal

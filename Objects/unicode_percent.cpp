// Objects/unicode_percent.cpp: the % operator of str. Each directive takes the next
// argument (or the value under a parenthesised mapping key) and is written into one text
// writer; plain conversions without width or precision are written straight into it,
// the others go through an intermediate str that the padding step lays out.
// Argument bookkeeping needs no flags: the next argument exists while index < count, so a
// single argument (-2 < -1) and a looked-up value (-4 < -3) are each usable exactly once.

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"
#include "floatobject.h"
#include "internal/long.h"

namespace kv {
namespace {

// Directive::flags is the bitwise OR of these, so repeated flags or a different order change
// nothing.
constexpr int kLeft = 0x01, kSign = 0x02, kBlank = 0x04, kAlt = 0x08, kZero = 0x10;

// State shared by one formatting run: the argument source, the cursor in the format text and the
// output writer. The destructor releases a looked-up value but not the writer, so KvUnicode_Format
// must finish or deallocate that itself.
struct Formatter {
    KvObject *args = nullptr;
    // True once args holds a value fetched through a mapping key. Until then args is borrowed from
    // the caller and must not be released here.
    bool argsOwned = false;
    Kv_ssize_t argCount = 0;
    Kv_ssize_t argIndex = 0;
    // Borrowed and kept apart from args, because args is overwritten by the looked-up value while
    // later keys still need the mapping.
    KvObject *mapping = nullptr;
    int fmtKind = 0;
    Kv_ssize_t fmtRemaining = 0;
    Kv_ssize_t fmtPos = 0;
    const void *fmtData = nullptr;
    KvObject *fmtText = nullptr;
    _KvUnicodeWriter writer;

    ~Formatter() {
        if (argsOwned) Kv_DECREF(args);
    }
    // Reads without a bounds check; the caller must have seen fmtRemaining > 0. The same holds for
    // next().
    Kv_UCS4 peek() const noexcept { return KvUnicode_READ(fmtKind, fmtData, fmtPos); }
    Kv_UCS4 next() noexcept {
        --fmtRemaining;
        return KvUnicode_READ(fmtKind, fmtData, fmtPos++);
    }
};

// What was parsed for one directive. A width or precision of -1 means not given, which differs
// from an explicit 0: "%.0f" has precision 0, while "%f" falls back to 6.
struct Directive {
    Kv_UCS4 conv = 0;
    int flags = 0;
    Kv_ssize_t width = -1;
    int precision = -1;
    // Set when the intermediate str is a number, so that writePadded splits off its sign and
    // honours the zero flag.
    bool numeric = false;
    // Index of the '%' in the format, used for error positions.
    Kv_ssize_t start = 0;
    KvObject *key = nullptr;
    ~Directive() { Kv_XDECREF(key); }
};

// "format argument N: ", "format argument 'key': " or "format argument: ", then the rest.
template <class... A>
void argError(Formatter &f, const Directive &d, KvObject *exc, const char *rest, A... a) noexcept {
    KvObject *head;
    // The key wins over the position. For tuples, argIndex was already advanced when the argument
    // was taken, so the number printed counts from 1.
    if (d.key) head = KvUnicode_FromFormat("format argument %R: ", d.key);
    else if (f.argCount >= 0) head = KvUnicode_FromFormat("format argument %zd: ", f.argIndex);
    else head = KvUnicode_FromString("format argument: ");
    // If building the message fails, the error raised by that failure is left in place.
    if (!head) return;
    KvObject *tail = KvUnicode_FromFormat(rest, a...);
    if (tail) {
        KvObject *msg = KvUnicode_Concat(head, tail);
        if (msg) {
            KvErr_SetObject(exc, msg);
            Kv_DECREF(msg);
        }
        Kv_DECREF(tail);
    }
    Kv_DECREF(head);
}

// The next argument (borrowed), or null with TypeError.
KvObject *nextArg(Formatter &f) noexcept {
    // One comparison serves tuples, single values and looked-up values, thanks to the negative
    // start indices.
    if (f.argIndex >= f.argCount) {
        KvErr_Format(KvExc_TypeError, "not enough arguments for format string (got %zd)",
                     f.argCount < 0 ? static_cast<Kv_ssize_t>(1) : f.argCount);
        return nullptr;
    }
    // A negative count means args is itself the argument; otherwise it is a tuple to index.
    KvObject *v = f.argCount < 0 ? f.args : KvTuple_GET_ITEM(f.args, f.argIndex);
    ++f.argIndex;
    return v;
}

// `*` for width or precision: the next argument as a size.
bool starArgument(Formatter &f, Directive &d, bool forWidth, Kv_ssize_t *out) noexcept {
    // A count below -1 occurs after a key lookup (-3), when args is one looked-up value and has no
    // further item to serve as a size.
    if (f.argCount < -1) {
        KvErr_Format(KvExc_ValueError, "* cannot be used with a parenthesised mapping key at position %zd", d.start);
        return false;
    }
    // A lone non-tuple argument is refused too: the star would use it up and leave nothing for the
    // conversion.
    if (f.argIndex >= f.argCount || f.argCount < 0) {
        KvErr_Format(KvExc_TypeError, "not enough arguments for format string (got %zd)",
                     f.argCount < 0 ? static_cast<Kv_ssize_t>(1) : f.argCount);
        return false;
    }
    KvObject *v = KvTuple_GET_ITEM(f.args, f.argIndex);
    ++f.argIndex;
    if (!KvLong_Check(v)) {
        argError(f, d, KvExc_TypeError, "* requires int, not %T", v);
        return false;
    }
    if (forWidth) {
        int overflow = 0;
        long long w = KvLong_AsLongLongAndOverflow(v, &overflow);
        // The caller negates a negative width, and INT64_MIN has no positive counterpart, so it is
        // refused here.
        if (overflow || w == INT64_MIN) {
            argError(f, d, KvExc_OverflowError, "too big for width%s", "");
            return false;
        }
        *out = static_cast<Kv_ssize_t>(w);
        return true;
    }
    int overflow = 0;
    long long p = KvLong_AsLongLongAndOverflow(v, &overflow);
    // Directive::precision is an int, so the value must fit in 32 bits before the caller narrows
    // it.
    if (overflow || p > INT32_MAX || p < INT32_MIN) {
        argError(f, d, KvExc_OverflowError, "too big for precision%s", "");
        return false;
    }
    *out = static_cast<Kv_ssize_t>(p);
    return true;
}

// Reads key, flags, width, precision and length letter in that fixed order, and stops with the
// cursor on the conversion character, which convertArgument consumes. On success at least one
// character is left.
bool parseDirective(Formatter &f, Directive &d) noexcept {
    if (f.fmtRemaining > 0 && f.peek() == '(') {
        if (!f.mapping) {
            KvErr_Format(KvExc_TypeError, "format requires a mapping, not %T", f.args);
            return false;
        }
        f.next();
        Kv_ssize_t keyStart = f.fmtPos;
        // Nested parentheses belong to the key: "%(a(b))s" looks up "a(b)". The loop consumes the
        // closing parenthesis, hence the end index fmtPos - 1 below.
        int depth = 1;
        while (f.fmtRemaining > 0) {
            Kv_UCS4 c = f.next();
            if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) break;
        }
        if (depth != 0) {
            KvErr_Format(KvExc_ValueError, "stray %% or incomplete format key at position %zd", d.start);
            return false;
        }
        d.key = KvUnicode_Substring(f.fmtText, keyStart, f.fmtPos - 1);
        if (!d.key) return false;
        // Ownership is dropped before the lookup, because a failed lookup leaves args null and the
        // destructor must not release it.
        if (f.argsOwned) {
            Kv_DECREF(f.args);
            f.argsOwned = false;
        }
        f.args = KvObject_GetItem(f.mapping, d.key);
        if (!f.args) return false;
        f.argsOwned = true;
        // Grants exactly one use of the new value: nextArg moves the index from -4 to -3 and then
        // refuses.
        f.argCount = -3;
        f.argIndex = -4;
    } else if (f.argCount < -1) {
        // Once a key has been used, later directives need one as well: "%(a)s %s" stops here. The
        // "%%" escape is handled before parsing and is unaffected.
        KvErr_Format(KvExc_ValueError, "format requires a parenthesised mapping key at position %zd", d.start);
        return false;
    }
    // A leading 0 is taken as a flag, so "%05d" gives kZero and width 5, while the 0 in "%10d"
    // belongs to the width.
    while (f.fmtRemaining > 0) {
        Kv_UCS4 c = f.peek();
        int bit = c == '-' ? kLeft : c == '+' ? kSign : c == ' ' ? kBlank : c == '#' ? kAlt : c == '0' ? kZero : 0;
        if (!bit) break;
        d.flags |= bit;
        f.next();
    }
    if (f.fmtRemaining > 0 && f.peek() == '*') {
        f.next();
        Kv_ssize_t w;
        if (!starArgument(f, d, true, &w)) return false;
        // A negative star width means left alignment: -8 becomes kLeft with width 8.
        if (w < 0) {
            d.flags |= kLeft;
            w = -w;
        }
        d.width = w;
    } else {
        while (f.fmtRemaining > 0 && f.peek() >= '0' && f.peek() <= '9') {
            int digit = static_cast<int>(f.next() - '0');
            // The first digit turns "not given" into a real number; without digits the width stays
            // -1.
            if (d.width < 0) d.width = 0;
            // Tested before multiplying, since signed overflow would be undefined. It rejects
            // exactly those widths for which width * 10 + digit would exceed the maximum.
            if ((KV_SSIZE_T_MAX - digit) / 10 < d.width) {
                KvErr_Format(KvExc_ValueError, "width too big at position %zd", d.start);
                return false;
            }
            d.width = d.width * 10 + digit;
        }
    }
    if (f.fmtRemaining > 0 && f.peek() == '.') {
        f.next();
        // A point with no digits after it means precision 0.
        d.precision = 0;
        if (f.fmtRemaining > 0 && f.peek() == '*') {
            f.next();
            Kv_ssize_t p;
            if (!starArgument(f, d, false, &p)) return false;
            // A negative star precision counts as 0, not as missing.
            d.precision = p < 0 ? 0 : static_cast<int>(p);
        } else {
            while (f.fmtRemaining > 0 && f.peek() >= '0' && f.peek() <= '9') {
                int digit = static_cast<int>(f.next() - '0');
                // Same test as for the width, but against the int range.
                if ((2147483647 - digit) / 10 < d.precision) {
                    KvErr_Format(KvExc_ValueError, "precision too big at position %zd", d.start);
                    return false;
                }
                d.precision = d.precision * 10 + digit;
            }
        }
    }
    // One length letter is skipped without effect, so "%ld" equals "%d". A second one would be
    // read as the conversion character.
    if (f.fmtRemaining > 0 && (f.peek() == 'h' || f.peek() == 'l' || f.peek() == 'L')) f.next();
    if (f.fmtRemaining <= 0) {
        KvErr_Format(KvExc_ValueError, "stray %% at position %zd", d.start);
        return false;
    }
    return true;
}

// Looks at width and precision only. Numeric callers must also rule out kSign and kBlank, which
// add a character even without padding.
bool plain(const Directive &d) noexcept { return d.width < 0 && d.precision < 0; }

// Floats: written straight in, or an intermediate str (numeric).
bool formatFloat(Formatter &f, Directive &d, KvObject *v, KvObject **out) noexcept {
    double x = KvFloat_AsDouble(v);
    // -1.0 is also a legitimate value, so the pending exception decides whether the conversion
    // failed.
    if (x == -1.0 && KvErr_Occurred()) {
        // A TypeError is replaced by a message naming the argument; other exceptions raised during
        // conversion pass through unchanged.
        if (!KvErr_ExceptionMatches(KvExc_TypeError)) return false;
        KvErr_Clear();
        argError(f, d, KvExc_TypeError, "%%%c requires a real number, not %T", static_cast<int>(d.conv), v);
        return false;
    }
    int precision = d.precision < 0 ? 6 : d.precision;
    char *text = KvOS_double_to_string(x, static_cast<char>(d.conv), precision, (d.flags & kAlt) ? KV_DBLFMT_ALT : 0,
                                       nullptr);
    if (!text) return false;
    bool ok;
    // With a sign or blank flag the text must go through writePadded, which adds the missing '+'
    // or ' '.
    if (plain(d) && !(d.flags & (kSign | kBlank))) {
        ok = _KvUnicodeWriter_WriteASCIIString(&f.writer, text, static_cast<Kv_ssize_t>(std::strlen(text))) == 0;
    } else {
        *out = KvUnicode_FromString(text);
        ok = *out != nullptr;
        d.numeric = true;
    }
    KvMem_Free(text);
    return ok;
}

bool formatInt(Formatter &f, Directive &d, KvObject *v, KvObject **out) noexcept {
    KvObject *iobj = nullptr;
    // These three conversions take the index route below and the others the number route, so the
    // two groups may accept different types.
    bool hex = d.conv == 'x' || d.conv == 'X' || d.conv == 'o';
    if (KvNumber_Check(v)) {
        if (KvLong_Check(v)) {
            iobj = Kv_NewRef(v);
        } else {
            iobj = hex ? _KvNumber_Index(v) : KvNumber_Long(v);
            if (!iobj) {
                if (!KvErr_ExceptionMatches(KvExc_TypeError)) return false;
                // iobj stays null, so a failed conversion and a non-number share the error message
                // below.
                KvErr_Clear();
            }
        }
    }
    if (!iobj) {
        if (hex) argError(f, d, KvExc_TypeError, "%%%c requires an integer, not %T", static_cast<int>(d.conv), v);
        else argError(f, d, KvExc_TypeError, "%%%c requires a real number, not %T", static_cast<int>(d.conv), v);
        return false;
    }
    bool ok;
    // 'X' is kept off the direct path because upper-casing happens in _KvUnicode_FormatLong; int
    // subclasses also take the longer route. Precision is applied there as well, as leading zeros,
    // so writePadded deals with sign and width.
    if (KvLong_CheckExact(iobj) && plain(d) && !(d.flags & (kSign | kBlank)) && d.conv != 'X') {
        int base = d.conv == 'x' ? 16 : d.conv == 'o' ? 8 : 10;
        ok = _KvLong_FormatIntoWriter(&f.writer, iobj, base, (d.flags & kAlt) != 0) == 0;
    } else {
        *out = _KvUnicode_FormatLong(iobj, (d.flags & kAlt) != 0, d.precision, static_cast<int>(d.conv));
        ok = *out != nullptr;
        d.numeric = true;
    }
    Kv_DECREF(iobj);
    return ok;
}

// Accepts a str of length one or an integer code point from 0 to 0x10FFFF; everything else sets an
// error and returns false.
bool charCode(Formatter &f, Directive &d, KvObject *v, Kv_UCS4 *ch) noexcept {
    if (KvUnicode_Check(v)) {
        if (KvUnicode_GET_LENGTH(v) != 1) {
            argError(f, d, KvExc_TypeError, "%%c requires an integer or a unicode character, not a string of length %zd",
                     KvUnicode_GET_LENGTH(v));
            return false;
        }
        *ch = KvUnicode_READ_CHAR(v, 0);
        return true;
    }
    int overflow = 0;
    Kv_long x = KvLong_AsLongAndOverflow(v, &overflow);
    // -1 may be a real value; without a pending exception it falls through to the range check.
    if (x == -1 && KvErr_Occurred()) {
        if (!KvErr_ExceptionMatches(KvExc_TypeError)) return false;
        KvErr_Clear();
        argError(f, d, KvExc_TypeError, "%%c requires an integer or a unicode character, not %T", v);
        return false;
    }
    if (overflow || x < 0 || x > 0x10FFFF) {
        argError(f, d, KvExc_OverflowError, "%%c argument not in range(0x110000)%s", "");
        return false;
    }
    *ch = static_cast<Kv_UCS4>(x);
    return true;
}

// Sets the error and returns false, so callers can return its result directly. It expects the
// conversion character to be consumed already: fmtPos - 1 is its position, d.start that of the
// '%'.
bool badConversion(Formatter &f, const Directive &d) noexcept {
    Kv_UCS4 c = d.conv;
    Kv_ssize_t at = f.fmtPos - 1;
    // OR with 0x20 folds ASCII upper case onto lower case ('Y' 0x59 becomes 'y' 0x79); the test
    // against 128 keeps other characters out.
    if (c < 128 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
        KvErr_Format(KvExc_ValueError, "unsupported format %%%c at position %zd", static_cast<int>(c), d.start);
    } else if (c == '\'') {
        KvErr_Format(KvExc_ValueError,
                     "stray %% at position %zd or unexpected format character \"'\" at position %zd", d.start, at);
    } else if (c < 32 || c > 126) {
        if (_KvUnicode_IsPrintable(c))
            KvErr_Format(KvExc_ValueError,
                         "stray %% at position %zd or unexpected format character '%c' (U+%04X) at position %zd",
                         d.start, static_cast<int>(c), static_cast<unsigned>(c), at);
        else
            KvErr_Format(KvExc_ValueError,
                         "stray %% at position %zd or unexpected format character U+%04X at position %zd", d.start,
                         static_cast<unsigned>(c), at);
    } else {
        KvErr_Format(KvExc_ValueError, "stray %% at position %zd or unexpected format character '%c' at position %zd",
                     d.start, static_cast<int>(c), at);
    }
    return false;
}

// On success, either the text is already in the writer and *out is still null, or *out holds a new
// str that the caller must lay out and release.
bool convertArgument(Formatter &f, Directive &d, KvObject **out) noexcept {
    d.conv = f.next();
    // When the format ends with this directive, nothing is written after it, so the writer need
    // not reserve spare room.
    if (f.fmtRemaining <= 0) f.writer.grow_ahead = 0;
    auto *pub = reinterpret_cast<KvUnicodeWriter *>(&f.writer);
    switch (d.conv) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
        KvObject *v = nextArg(f);
        return v && formatFloat(f, d, v, out);
    }
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
        KvObject *v = nextArg(f);
        return v && formatInt(f, d, v, out);
    }
    case 's': {
        KvObject *v = nextArg(f);
        if (!v) return false;
        if (plain(d)) return KvUnicodeWriter_WriteStr(pub, v) == 0;
        *out = KvObject_Str(v);
        return *out != nullptr;
    }
    case 'r': {
        KvObject *v = nextArg(f);
        if (!v) return false;
        if (plain(d)) return KvUnicodeWriter_WriteRepr(pub, v) == 0;
        *out = KvObject_Repr(v);
        return *out != nullptr;
    }
    case 'a': {
        KvObject *v = nextArg(f);
        // No direct path here: even a plain "%a" produces an intermediate str, which writePadded
        // then writes unchanged.
        if (!v) return false;
        *out = KvObject_ASCII(v);
        return *out != nullptr;
    }
    case 'c': {
        KvObject *v = nextArg(f);
        Kv_UCS4 ch;
        if (!v || !charCode(f, d, v, &ch)) return false;
        if (plain(d)) return _KvUnicodeWriter_WriteCharInline(&f.writer, ch) == 0;
        *out = KvUnicode_FromOrdinal(ch);
        return *out != nullptr;
    }
    default:
        // The argument is taken before the conversion character is judged, so a
        // missing argument is reported ahead of an unknown conversion.
        if (!nextArg(f)) return false;
        return badConversion(f, d);
    }
}

// Lays out sign, base prefix, padding and body. With zero fill, "%+06d" of 42 writes '+', three
// zeros and "42"; with blank fill, the spaces come before the sign.
bool writePadded(Formatter &f, Directive &d, KvObject *str) noexcept {
    Kv_ssize_t len = KvUnicode_GET_LENGTH(str);
    // Chosen before numeric may be cleared below, so unsigned numbers keep their zero fill.
    Kv_UCS4 fill = (d.numeric && (d.flags & kZero)) ? '0' : ' ';
    if ((d.width < 0 || d.width <= len) && (d.precision < 0 || d.precision >= len) && !(d.flags & (kSign | kBlank)))
        return _KvUnicodeWriter_WriteStr(&f.writer, str) == 0;
    // Precision cuts text conversions only; for numbers it was already applied when the digits
    // were made.
    if ((d.conv == 's' || d.conv == 'r' || d.conv == 'a') && d.precision >= 0 && d.precision < len)
        len = d.precision;
    int kind = strKind(str);
    const void *data = strData(str);
    Kv_ssize_t pos = 0;
    Kv_UCS4 sign = 0;
    // The sign is taken out of the body so that it can go in front of the zeros. A sign already in
    // the text wins over kSign, and kSign wins over kBlank.
    if (d.numeric) {
        Kv_UCS4 first = len > 0 ? KvUnicode_READ(kind, data, 0) : 0;
        if (first == '+' || first == '-') {
            sign = first;
            ++pos;
            --len;
        } else if (d.flags & kSign) {
            sign = '+';
        } else if (d.flags & kBlank) {
            sign = ' ';
        } else {
            d.numeric = false;
        }
    }
    Kv_ssize_t width = d.width < len ? len : d.width;
    // Final length in characters, sign included. Trailing blanks are added until this many have
    // been written since the position saved in before.
    const Kv_ssize_t fullWidth = d.width > len + (sign ? 1 : 0) ? d.width : len + (sign ? 1 : 0);
    const Kv_ssize_t before = f.writer.written;
    Kv_UCS4 maxchar = _KvUnicode_MaxCharInRange(str, pos, pos + len);
    if (!(d.flags & kLeft) && len < width - (sign ? 1 : 0) && fill > maxchar) maxchar = fill;
    // If the body alone fills the width, the sign needs one more place: "%+d" of 42 has width 2
    // and needs 3. Otherwise width already covers it.
    Kv_ssize_t need = width + (sign && len == width ? 1 : 0);
    // Room and character range are reserved once for the whole field. The floor of 127 covers the
    // sign, prefix, '0' and blank, even if the body is empty.
    if (_KvUnicodeWriter_PrepareInternal(&f.writer, need, maxchar < 127 ? 127 : maxchar) < 0) return false;
    bool altPrefix = (d.flags & kAlt) && (d.conv == 'x' || d.conv == 'X' || d.conv == 'o');
    auto put = [&](Kv_UCS4 c) { return _KvUnicodeWriter_WriteCharInline(&f.writer, c) == 0; };
    if (fill == '0') {
        if (sign) {
            if (!put(sign)) return false;
            if (len < width) --width;
        }
        // The body starts with its own prefix. It is written by hand and skipped, so the zeros
        // land behind it: "%#08x" of 255 has width 8 - 2 = 6 and two digits left, giving
        // "0x0000ff".
        if (altPrefix) {
            if (!put('0') || !put(d.conv)) return false;
            width = width >= 2 ? width - 2 : 0;
            len -= 2;
            pos += 2;
        }
        if (!(d.flags & kLeft))
            for (Kv_ssize_t i = len; i < width; ++i)
                if (!put(fill)) return false;
    } else {
        Kv_ssize_t body = len + (sign ? 1 : 0);
        if (!(d.flags & kLeft))
            for (Kv_ssize_t i = body; i < width; ++i)
                if (!put(' ')) return false;
        if (sign && !put(sign)) return false;
        if (altPrefix) {
            if (!put('0') || !put(d.conv)) return false;
            len -= 2;
            pos += 2;
        }
        width -= sign ? 1 : 0;
    }
    // The body can be empty, as with "%5.0s", where the field consists of padding alone.
    if (len > 0 && _KvUnicodeWriter_WriteSubstring(&f.writer, str, pos, pos + len) < 0) return false;
    if (d.flags & kLeft)
        while (f.writer.written - before < fullWidth)
            if (!put(' ')) return false;
    return true;
}

bool formatDirective(Formatter &f) noexcept {
    Directive d;
    // The caller has just consumed the '%', so it lies one character back.
    d.start = f.fmtPos - 1;
    // The literal "%%" takes no argument. It must follow directly: "%5%" goes through parsing and
    // ends as an unsupported conversion.
    if (f.fmtRemaining > 0 && f.peek() == '%') {
        f.next();
        return _KvUnicodeWriter_WriteCharInline(&f.writer, '%') == 0;
    }
    if (!parseDirective(f, d)) return false;
    KvObject *text = nullptr;
    if (!convertArgument(f, d, &text)) {
        Kv_XDECREF(text);
        return false;
    }
    // A null text means the conversion wrote its output itself.
    if (text) {
        bool ok = writePadded(f, d, text);
        Kv_DECREF(text);
        if (!ok) return false;
    }
    if (f.mapping && f.argIndex < f.argCount) {
        KvErr_SetString(KvExc_TypeError, "not all arguments converted during string formatting");
        return false;
    }
    return true;
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *KvUnicode_Format(KvObject *format, KvObject *args) noexcept {
    if (!format || !args) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (!KvUnicode_Check(format)) {
        KvErr_Format(KvExc_TypeError, "must be str, not %T", format);
        return nullptr;
    }
    kv::Formatter f;
    f.args = args;
    // A tuple supplies its items one by one; anything else is a single argument.
    if (KvTuple_Check(args)) {
        f.argCount = KvTuple_GET_SIZE(args);
        f.argIndex = 0;
    } else {
        f.argCount = -1;
        f.argIndex = -2;
    }
    KvMappingSuite *map = KV_TYPE(args)->tp_as_map;
    // Tuples and strings are excluded even if they support subscripting, since they serve as plain
    // arguments.
    if (map && map->mp_subscript && !KvTuple_Check(args) && !KvUnicode_Check(args)) f.mapping = args;
    f.fmtText = format;
    f.fmtKind = kv::strKind(format);
    f.fmtData = kv::strData(format);
    f.fmtRemaining = kv::strLength(format);
    _KvUnicodeWriter_Init(&f.writer);
    f.writer.grow_ahead = 1;
    // Starting estimate only: the length of the format plus some room for converted values.
    f.writer.min_capacity = f.fmtRemaining + 100;
    while (f.fmtRemaining > 0) {
        if (f.peek() != '%') {
            // Literal text up to the next '%' is copied as one slice.
            Kv_ssize_t runStart = f.fmtPos;
            while (f.fmtRemaining > 0 && f.peek() != '%') f.next();
            if (f.fmtRemaining == 0) f.writer.grow_ahead = 0;
            if (_KvUnicodeWriter_WriteSubstring(&f.writer, format, runStart, f.fmtPos) < 0) goto fail;
            continue;
        }
        f.next();
        if (!kv::formatDirective(f)) goto fail;
    }
    // Leftover arguments are an error, so "%d" with (1, 2) reports required 1, got 2. A mapping is
    // exempt because a format need not use it.
    if (f.argIndex < f.argCount && !f.mapping) {
        KvErr_Format(KvExc_TypeError, "not all arguments converted during string formatting (required %zd, got %zd)",
                     f.argIndex < 0 ? static_cast<Kv_ssize_t>(0) : f.argIndex,
                     f.argCount < 0 ? static_cast<Kv_ssize_t>(1) : f.argCount);
        goto fail;
    }
    return _KvUnicodeWriter_Finish(&f.writer);
// Failures after the writer is initialised come through here, because ~Formatter does not free its
// buffer.
fail:
    _KvUnicodeWriter_Dealloc(&f.writer);
    return nullptr;
}

// Returns a new str with the digits of val in the base of type, zero-filled to prec digits. The
// base prefix is kept with alt, and the caller owns the result.
KvObject *_KvUnicode_FormatLong(KvObject *val, int alt, int prec, int type) noexcept {
    if (prec > 2147483644) {
        KvErr_SetString(KvExc_OverflowError, "precision too large");
        return nullptr;
    }
    int base = 10, prefix = 0;
    if (type == 'x' || type == 'X') {
        base = 16;
        prefix = 2;
    } else if (type == 'o') {
        base = 8;
        prefix = 2;
    }
    KvObject *text = KvNumber_ToBase(val, base);
    if (!text) return nullptr;
    Kv_ssize_t llen = KvUnicode_GET_LENGTH(text);
    if (llen >= 2147483647) {
        Kv_DECREF(text);
        KvErr_SetString(KvExc_ValueError, "string too large in _KvUnicode_FormatLong");
        return nullptr;
    }
    const char *src = static_cast<const char *>(kv::strData(text));
    bool neg = llen > 0 && src[0] == '-';
    Kv_ssize_t skip = (!alt && prefix) ? 2 : 0;         // the base prefix goes without '#'
    // Counts the sign and any kept prefix, so that precision applies to digits alone. For -255
    // with 'x', no alt and prec 4, "-0xff" has length 5, skip 2 and nonDigits 1; that leaves 2
    // digits, adds 2 zeros and yields "-00ff".
    Kv_ssize_t nonDigits = prefix + (neg ? 1 : 0) - skip;
    Kv_ssize_t digits = llen - skip - nonDigits;
    Kv_ssize_t zeros = prec > 0 && digits < prec ? prec - digits : 0;
    // Nothing to drop, insert or upper-case, so the str is handed to the caller as it is.
    if (skip == 0 && zeros == 0 && type != 'X') return text;
    Kv_ssize_t outLen = llen - skip + zeros;
    char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(outLen) + 1));
    if (!buf) {
        Kv_DECREF(text);
        KvErr_NoMemory();
        return nullptr;
    }
    // The parts go in the order sign, prefix, zeros, digits; zeros placed before the prefix would
    // break a result such as "-0x00ff".
    char *o = buf;
    if (neg) *o++ = '-';
    const char *rest = src + (neg ? 1 : 0) + skip;      // prefix (when kept) and digits
    Kv_ssize_t restLen = llen - (neg ? 1 : 0) - skip;
    Kv_ssize_t keptPrefix = prefix - skip;
    std::memcpy(o, rest, static_cast<size_t>(keptPrefix));
    o += keptPrefix;
    std::memset(o, '0', static_cast<size_t>(zeros));
    o += zeros;
    std::memcpy(o, rest + keptPrefix, static_cast<size_t>(restLen - keptPrefix));
    o += restLen - keptPrefix;
    // The range reaches up to 'x' so that the prefix changes too: "0xff" becomes "0XFF", matching
    // the prefix that writePadded writes from d.conv.
    if (type == 'X')
        for (char *c = buf; c < o; ++c)
            if (*c >= 'a' && *c <= 'x') *c = static_cast<char>(*c - 32);
    Kv_DECREF(text);
    KvObject *res = KvUnicode_FromStringAndSize(buf, outLen);
    KvMem_Free(buf);
    return res;
}

// The remainder slot of str: only a str on the left formats.
KvObject *_KvUnicode_RemainderSlot(KvObject *left, KvObject *right) noexcept {
    // NotImplemented, rather than an error, lets the operator try the other operand.
    if (!KvUnicode_Check(left)) return Kv_NewRef(Kv_NotImplemented);
    return KvUnicode_Format(left, right);
}

}  // extern "C"

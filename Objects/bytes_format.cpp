// Objects/bytes_format.cpp: the two formatters that produce byte strings: the % operator
// of bytes and bytearray, and the C-level formatter behind KvBytes_FromFormat.
// Both write into a bytes writer sized to the format's length. Invariant: the room left
// after the output pointer is at least the format bytes not yet processed, so a conversion
// grows the writer only by what its output exceeds its own specifier text.
// Argument bookkeeping needs no flags: an argument exists while next < count, so a single
// argument (-2 < -1) and a looked-up mapping value (-4 < -3) are each usable once.

#include "bytes_format.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "bytearrayobject.h"
#include "floatobject.h"
#include "internal/bytes.h"
#include "internal/long.h"
#include "internal/ref.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// These are bits, so one specifier can carry several at once, in any order and repeated. "%-+5d"
// sets kLeft | kSign, which is 0x03.
constexpr int kLeft = 0x01, kSign = 0x02, kBlank = 0x04, kAlt = 0x08, kZero = 0x10;

// One parsed "%" specifier. A width or prec of -1 means "not given", which differs from 0: "%.0f"
// asks for no decimals, while "%f" falls back to 6. textLen is filled in last, just before
// convert() runs, and is the credit that room() sets against the output.
struct Spec {
    int flags = 0;
    Kv_ssize_t width = -1;
    int prec = -1;
    char type = 0;
    Kv_ssize_t start = 0;  // offset of the "%"
    Kv_ssize_t textLen = 0;  // bytes of the specifier in the format
};

// State of one % operation. percentFormat parses each specifier into a Spec and calls convert(),
// which takes an argument and writes its text at out. fmt, args and mapping are borrowed, while
// key, value and writer are owned and released by the destructor.
struct Formatter {
    const char *fmt;
    Kv_ssize_t n;
    KvObject *args;
    // A value of 0 or more is the size of an argument tuple, -1 stands for a single non-tuple
    // argument, and -3 means the current value came from a mapping key. Several methods branch on
    // these exact numbers, so change them together.
    Kv_ssize_t count = -1;
    Kv_ssize_t next = -2;
    // Borrowed alias of args, set when args can be looked up by key. It also switches off the
    // final check for unconverted arguments.
    KvObject *mapping = nullptr;
    KvObject *key = nullptr;    // key of the current specifier (owned; for messages)
    KvObject *value = nullptr;  // value looked up for it (owned)
    KvBytesWriter *writer = nullptr;
    char *out = nullptr;

    // Lets percentFormat simply return nullptr at any failure. Code that hands the writer on must
    // set the member to null first, or it would be discarded here as well.
    ~Formatter() {
        Kv_XDECREF(key);
        Kv_XDECREF(value);
        if (writer) KvBytesWriter_Discard(writer);
    }

    // Makes room for `need` output bytes where the specifier reserved `reserved`.
    bool room(Kv_ssize_t need, Kv_ssize_t reserved) noexcept {
        // Only the excess is added: a need of 8 for "%5d" (3 bytes) grows the writer by 5. When
        // the output is shorter, the spare bytes stay in the buffer and are cut off when the
        // writer is finished at out.
        if (need <= reserved) return true;
        // Growing may move the buffer, so out has to be replaced by the returned pointer. Any
        // other pointer into the old buffer must not be used after this.
        out = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(writer, need - reserved, out));
        return out != nullptr;
    }
    void put(const char *s, Kv_ssize_t len) noexcept {
        std::memcpy(out, s, static_cast<size_t>(len));
        out += len;
    }
    void fill(char c, Kv_ssize_t len) noexcept {
        std::memset(out, c, static_cast<size_t>(len));
        out += len;
    }

    // An error about the converted argument, named by key, number or neither.
    void argError(KvObject *exc, const char *format, ...) noexcept {
        // nextArg() has already advanced next, so for a tuple it is now the 1-based number of the
        // argument just taken: the first item is reported as "format argument 1". If building the
        // message fails, the error from that failure is left in place.
        Ref head{key ? KvUnicode_FromFormat("format argument %R: ", key)
                     : count >= 0 ? KvUnicode_FromFormat("format argument %zd: ", next)
                                  : KvUnicode_FromString("format argument: ")};
        if (!head) return;
        va_list va;
        va_start(va, format);
        Ref tail{KvUnicode_FromFormatV(format, va)};
        va_end(va);
        if (!tail) return;
        Ref msg{KvUnicode_Concat(head.get(), tail.get())};
        if (msg) KvErr_SetObject(exc, msg.get());
    }

    bool notEnough() noexcept {
        // For a non-tuple argument count is a negative marker, so the message reports 1 instead.
        KvErr_Format(KvExc_TypeError, "not enough arguments for format string (got %zd)",
                     count >= 0 ? count : static_cast<Kv_ssize_t>(1));
        return false;
    }

    // The argument of the current conversion (borrowed), or null with the error set.
    KvObject *nextArg() noexcept {
        // Works for all three cases. A tuple of 2 stops at next == 2, and a single argument goes
        // from -2 to -1 and then stops, so "%d %d" with a plain 5 fails on the second conversion.
        if (next >= count) {
            notEnough();
            return nullptr;
        }
        Kv_ssize_t i = next++;
        if (i >= 0) return KvTuple_GET_ITEM(args, i);
        // A negative index means there is no tuple: the value found by key is used if a key was
        // given, otherwise the whole args object, even when that object is a mapping.
        return count == -3 ? value : args;
    }

    // "*" for a width or precision: the next tuple item as an int.
    KvObject *starArg(const Spec &s) noexcept {
        if (count == -3) {
            KvErr_Format(KvExc_ValueError, "* cannot be used with a parenthesised mapping key at position %zd",
                         s.start);
            return nullptr;
        }
        // A star needs a tuple, since it takes one item for itself and leaves the next for the
        // conversion. "%*d" with a plain 5 therefore ends here.
        if (count < 0 || next >= count) {
            notEnough();
            return nullptr;
        }
        KvObject *v = KvTuple_GET_ITEM(args, next++);
        if (!KvLong_Check(v)) {
            KvErr_Format(KvExc_TypeError, "format argument %zd: * requires int, not %T", next, v);
            return nullptr;
        }
        return v;
    }

    bool layout(const char *text, Kv_ssize_t len, bool numeric, const Spec &s) noexcept;
    bool convert(Spec &s) noexcept;
    bool formatFloat(KvObject *v, const Spec &s) noexcept;
    bool formatInt(KvObject *v, const Spec &s) noexcept;
    bool formatByte(KvObject *v, const Spec &s) noexcept;
    bool formatBytes(KvObject *v, const Spec &s) noexcept;
};

// Writes sign, prefix, padding and text for one conversion, and is the common end of nearly all of
// them. Zero fill goes between sign or prefix and digits ("-0005"), space fill goes before them ("
// -5"). text must not point into the writer, because room() may move its buffer.
bool Formatter::layout(const char *text, Kv_ssize_t len, bool numeric, const Spec &s) noexcept {
    char sign = 0;
    if (numeric) {
        // The sign is split off so that zeros can go between it and the digits. A sign already in
        // the text wins over the "+" and blank flags, and "+" wins over blank.
        if (len > 0 && (text[0] == '-' || text[0] == '+')) {
            sign = text[0];
            ++text;
            --len;
        } else if (s.flags & kSign) {
            sign = '+';
        } else if (s.flags & kBlank) {
            sign = ' ';
        }
    }
    // The "0" flag counts for numbers only, so "%05s" pads with spaces.
    const char fillc = numeric && (s.flags & kZero) ? '0' : ' ';
    Kv_ssize_t width = s.width > len ? s.width : len;
    // len no longer includes the sign. With "-5" and no width, len and width are both 1 and the
    // sign needs an extra byte, making 2. With width 5 the sign fits inside the field and need
    // stays 5.
    Kv_ssize_t need = width + (sign && len == width ? 1 : 0);
    if (!room(need, s.textLen)) return false;
    if (sign) {
        if (fillc == '0') *out++ = sign;
        // The sign uses up one column of the field. When len equals width there is no padding to
        // take it from, and the extra byte was counted in need.
        if (len < width) --width;
    }
    // With the "#" flag the text already starts with its two-byte prefix. For "%#08x" and 255 the
    // text is "0xff": "0x" goes out first, width drops from 8 to 6 and len from 4 to 2, then four
    // zeros and "ff" give "0x0000ff".
    const bool prefix = numeric && (s.flags & kAlt) && (s.type == 'o' || s.type == 'x' || s.type == 'X') && len >= 2;
    const char *prefixText = text;
    if (prefix) {
        if (fillc == '0') put(prefixText, 2);
        width = width >= 2 ? width - 2 : 0;
        text += 2;
        len -= 2;
    }
    if (len < width && !(s.flags & kLeft)) {
        fill(fillc, width - len);
        // Marks the padding as done, so the trailing fill at the end does nothing.
        width = len;
    }
    if (fillc == ' ') {
        if (sign) *out++ = sign;
        if (prefix) put(prefixText, 2);
    }
    put(text, len);
    // Reached with len < width only for left alignment. The fill is always spaces, even with the
    // "0" flag, as zeros after the digits would change the number: "%-05d" and -5 give "-5   ".
    if (len < width) fill(' ', width - len);
    return true;
}

bool Formatter::formatFloat(KvObject *v, const Spec &s) noexcept {
    double x = KvFloat_AsDouble(v);
    // -1.0 is also a valid result, so the error state decides. A TypeError is replaced by one that
    // names the argument, while other exceptions pass through unchanged.
    if (x == -1.0 && KvErr_Occurred()) {
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            argError(KvExc_TypeError, "%%%c requires a real number, not %T", s.type, v);
        }
        return false;
    }
    int flags = (s.flags & kAlt) ? KV_DBLFMT_ALT : 0;
    char *text = KvOS_double_to_string(x, s.type, s.prec < 0 ? 6 : s.prec, flags, nullptr);
    if (!text) return false;
    Kv_ssize_t len = static_cast<Kv_ssize_t>(std::strlen(text));
    bool ok;
    // Without width or sign flags there is nothing to lay out, so the text is copied as it is. The
    // "-" and "0" flags can be ignored here because they matter only with a width.
    if (s.width < 0 && s.prec < 0 && !(s.flags & (kSign | kBlank))) {
        ok = room(len, s.textLen);
        if (ok) put(text, len);
    } else {
        ok = layout(text, len, true, s);
    }
    KvMem_Free(text);
    return ok;
}

bool Formatter::formatInt(KvObject *v, const Spec &s) noexcept {
    // Exact ints only: int subclasses take the general path below. "X" is left out too, and goes
    // through _KvUnicode_FormatLong, which receives the type character.
    if (KvLong_CheckExact(v) && s.width < 0 && s.prec < 0 && !(s.flags & (kSign | kBlank)) && s.type != 'X') {
        // Written in place: the writer grows by the digits themselves.
        if (s.type == 'o' || s.type == 'x')
            return _KvLong_FormatPow2Base(v, s.type == 'o' ? 8 : 16, (s.flags & kAlt) != 0, nullptr, nullptr, writer,
                                          &out) == 0;
        return _KvLong_ToDecimalText(v, nullptr, nullptr, writer, &out) == 0;
    }
    const bool indexLike = s.type == 'o' || s.type == 'x' || s.type == 'X';
    Ref number;
    if (KvLong_Check(v)) {
        number = Ref{Kv_NewRef(v)};
    } else {
        // Types o, x and X convert through _KvNumber_Index and the decimal types through
        // KvNumber_Long. For an object that is not a number neither is called, so number stays
        // empty with no error set and the code below must cope with both cases.
        if (KvNumber_Check(v)) number = Ref{indexLike ? _KvNumber_Index(v) : KvNumber_Long(v)};
        if (!number) {
            // Only a TypeError, or no error at all, becomes the message about the argument.
            // Anything else raised during the conversion is passed on.
            if (KvErr_Occurred() && !KvErr_ExceptionMatches(KvExc_TypeError)) return false;
            KvErr_Clear();
            argError(KvExc_TypeError, "%%%c requires %s, not %T", s.type, indexLike ? "an integer" : "a real number", v);
            return false;
        }
    }
    // The precision is applied here to the digits, so layout() deals only with width, sign and
    // prefix.
    Ref text{_KvUnicode_FormatLong(number.get(), (s.flags & kAlt) != 0, s.prec, s.type)};
    if (!text) return false;
    return layout(static_cast<const char *>(strData(text.get())), strLength(text.get()), true, s);
}

// Accepts a bytes or bytearray object of length 1, or an object with nb_index whose value is 0 to
// 255. 256 and -1 both give OverflowError, and a bytes object of length 2 gives TypeError.
bool Formatter::formatByte(KvObject *v, const Spec &s) noexcept {
    char byte;
    if (KvBytes_Check(v) || KvByteArray_Check(v)) {
        bool isBytes = KvBytes_Check(v);
        Kv_ssize_t len = isBytes ? KvBytes_GET_SIZE(v) : KvByteArray_GET_SIZE(v);
        if (len != 1) {
            argError(KvExc_TypeError, "%%c requires an integer in range(256) or a single byte, not a %s object of length %zd",
                     isBytes ? "bytes" : "bytearray", len);
            return false;
        }
        byte = isBytes ? KvBytes_AS_STRING(v)[0] : KvByteArray_AS_STRING(v)[0];
    } else if (KV_TYPE(v)->tp_as_num && KV_TYPE(v)->tp_as_num->nb_index) {
        int overflow = 0;
        Kv_long x = KvLong_AsLongAndOverflow(v, &overflow);
        // -1 can be a real value, an error or an overflow. This line returns only for a raised
        // error; a real -1 goes on to the range check.
        if (x == -1 && !overflow && KvErr_Occurred()) return false;
        if (overflow || x < 0 || x > 255) {
            argError(KvExc_OverflowError, "%%c argument not in range(256)%s", "");
            return false;
        }
        byte = static_cast<char>(x);
    } else {
        argError(KvExc_TypeError, "%%c requires an integer in range(256) or a single byte, not %T", v);
        return false;
    }
    if (s.width < 0) {
        if (!room(1, s.textLen)) return false;
        *out++ = byte;
        return true;
    }
    return layout(&byte, 1, false, s);
}

// Sources are tried in order: bytes and bytearray are read directly, then the object's bytes
// method, then its buffer. The precision cuts the data, so "%.3s" with b"abcdef" writes "abc".
bool Formatter::formatBytes(KvObject *v, const Spec &s) noexcept {
    // Keeps a converted object alive until layout() has copied from data, which points into it.
    Ref holder;
    const char *data;
    Kv_ssize_t len;
    if (KvBytes_Check(v)) {
        data = KvBytes_AS_STRING(v);
        len = KvBytes_GET_SIZE(v);
    } else if (KvByteArray_Check(v)) {
        data = KvByteArray_AS_STRING(v);
        len = KvByteArray_GET_SIZE(v);
    } else {
        holder = Ref{_KvObject_CallBytesMethod(v)};
        // A null result without an error means the object has no such method, and the next source
        // is tried. A null result with an error ends the conversion.
        if (!holder && KvErr_Occurred()) return false;
        if (!holder && KV_TYPE(v)->tp_as_buf && KV_TYPE(v)->tp_as_buf->bf_getbuffer) {
            holder = Ref{KvBytes_FromObject(v)};
            if (!holder) return false;
        } else if (!holder) {
            argError(KvExc_TypeError,
                     "%%b requires a bytes-like object, or an object that implements __bytes__, not %T", v);
            return false;
        }
        data = KvBytes_AS_STRING(holder.get());
        len = KvBytes_GET_SIZE(holder.get());
    }
    if (s.prec >= 0 && s.prec < len) len = s.prec;
    return layout(data, len, false, s);
}

// Takes the argument for one parsed specifier and passes it to the method for its type. False
// means that an error is set and percentFormat must give up.
bool Formatter::convert(Spec &s) noexcept {
    switch (s.type) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
        KvObject *v = nextArg();
        return v && formatFloat(v, s);
    }
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
        KvObject *v = nextArg();
        return v && formatInt(v, s);
    }
    case 'c': {
        KvObject *v = nextArg();
        return v && formatByte(v, s);
    }
    case 'a': case 'r': {
        KvObject *v = nextArg();
        if (!v) return false;
        // KvObject_ASCII gives pure ASCII text, so characters and bytes are the same here and the
        // precision can cut at any position. "a" and "r" behave alike.
        Ref text{KvObject_ASCII(v)};
        if (!text) return false;
        Kv_ssize_t len = strLength(text.get());
        if (s.prec >= 0 && s.prec < len) len = s.prec;
        return layout(static_cast<const char *>(strData(text.get())), len, false, s);
    }
    case 'b': case 's': {
        KvObject *v = nextArg();
        return v && formatBytes(v, s);
    }
    default:
        // As for every conversion, the argument is taken first: a missing one is
        // reported ahead of the unknown conversion character.
        if (!nextArg()) return false;
        break;
    }
    // The type is the last byte of the specifier: in "ab%5!" start is 2 and textLen is 3, so the
    // "!" is reported at position 4.
    Kv_ssize_t at = s.start + s.textLen - 1;
    unsigned char c = static_cast<unsigned char>(s.type);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        KvErr_Format(KvExc_ValueError, "unsupported format %%%c at position %zd", c, s.start);
    else if (c == '\'')
        KvErr_Format(KvExc_ValueError,
                     "stray %% at position %zd or unexpected format character \"'\" at position %zd", s.start, at);
    else if (c >= 32 && c <= 126)
        KvErr_Format(KvExc_ValueError,
                     "stray %% at position %zd or unexpected format character '%c' at position %zd", s.start, c, at);
    else
        KvErr_Format(KvExc_ValueError,
                     "stray %% at position %zd or unexpected format character with code 0x%02x at position %zd",
                     s.start, static_cast<int>(c), at);
    return false;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Copies literal runs, parses each specifier into a Spec and lets convert() write it. The result
// is a new bytes object or, with asByteArray, a bytearray; on failure it is null with an error
// set.
KvObject *percentFormat(const char *fmt, Kv_ssize_t n, KvObject *args, bool asByteArray) noexcept {
    Formatter f{fmt, n, args};
    f.writer = KvBytesWriter_Create(n);
    if (!f.writer) return nullptr;
    f.out = static_cast<char *>(KvBytesWriter_GetData(f.writer));
    if (KvTuple_Check(args)) {
        f.count = KvTuple_GET_SIZE(args);
        f.next = 0;
    }
    KvMappingSuite *ms = KV_TYPE(args)->tp_as_map;
    // Tuples, bytes, str and bytearray are excluded so that they count as plain arguments. Any
    // other object with mp_subscript is treated as a mapping and may go wholly unused without an
    // error.
    if (ms && ms->mp_subscript && !KvTuple_Check(args) && !KvBytes_Check(args) && !KvUnicode_Check(args) &&
        !KvByteArray_Check(args))
        f.mapping = args;
    const char *p = fmt;
    const char *end = fmt + n;
    while (p < end) {
        if (*p != '%') {
            auto *pct = static_cast<const char *>(std::memchr(p, '%', static_cast<size_t>(end - p)));
            const char *stop = pct ? pct : end;
            f.put(p, stop - p);
            p = stop;
            continue;
        }
        Spec s;
        s.start = p - fmt;
        ++p;
        // Only "%%" with nothing in between is a literal percent sign, and it takes no argument.
        // "%5%" is parsed as a specifier of type "%" and ends in an error in convert().
        if (p < end && *p == '%') {
            *f.out++ = '%';
            ++p;
            continue;
        }
        Kv_CLEAR(f.key);
        if (p < end && *p == '(') {
            if (!f.mapping) {
                KvErr_Format(KvExc_TypeError, "format requires a mapping, not %T", args);
                return nullptr;
            }
            const char *keyStart = ++p;
            // Parentheses may nest inside a key: "%(a(b))s" looks up "a(b)". The loop stops one
            // past the closing parenthesis, hence the p - 1 in the length below.
            int depth = 1;
            while (p < end && depth > 0) {
                if (*p == '(') ++depth;
                else if (*p == ')') --depth;
                ++p;
            }
            if (depth > 0) {
                KvErr_Format(KvExc_ValueError, "stray %% or incomplete format key at position %zd", s.start);
                return nullptr;
            }
            f.key = KvBytes_FromStringAndSize(keyStart, p - 1 - keyStart);
            if (!f.key) return nullptr;
            KvObject *v = KvObject_GetItem(f.mapping, f.key);
            if (!v) return nullptr;
            Kv_XSETREF(f.value, v);
            // Reset for every keyed specifier, so each looked-up value can be taken exactly once.
            // count stays at -3 afterwards, which is how a later specifier without a key is
            // recognised.
            f.count = -3;
            f.next = -4;
        } else if (f.count < -1) {
            // After the first key all further conversions need one too. The opposite order works:
            // in "%s %(a)s" the first conversion takes the whole mapping.
            KvErr_Format(KvExc_ValueError, "format requires a parenthesised mapping key at position %zd", s.start);
            return nullptr;
        }
        for (; p < end; ++p) {
            if (*p == '-') s.flags |= kLeft;
            else if (*p == '+') s.flags |= kSign;
            else if (*p == ' ') s.flags |= kBlank;
            else if (*p == '#') s.flags |= kAlt;
            else if (*p == '0') s.flags |= kZero;
            else break;
        }
        if (p < end && *p == '*') {
            ++p;
            KvObject *v = f.starArg(s);
            if (!v) return nullptr;
            Kv_ssize_t w = KvLong_AsSsize_t(v);
            // INT64_MIN is refused along with values that do not fit, because its negation below
            // would overflow. Errors other than OverflowError are passed on as they are.
            if ((w == -1 && KvErr_Occurred()) || w == INT64_MIN) {
                if (w != INT64_MIN && !KvErr_ExceptionMatches(KvExc_OverflowError)) return nullptr;
                KvErr_Clear();
                KvErr_Format(KvExc_OverflowError, "format argument %zd: too big for width%s", f.next, "");
                return nullptr;
            }
            // A negative star width means left alignment: -5 acts like "%-5d".
            if (w < 0) {
                s.flags |= kLeft;
                w = -w;
            }
            s.width = w;
        } else if (p < end && isDigit(*p)) {
            s.width = 0;
            for (; p < end && isDigit(*p); ++p) {
                int d = *p - '0';
                // Tests before multiplying, so the width never overflows. With 922337203685477580
                // so far, a 7 gives exactly INT64_MAX and is accepted, while an 8 is rejected.
                if ((INT64_MAX - d) / 10 < s.width) {
                    KvErr_Format(KvExc_ValueError, "width too big at position %zd", s.start);
                    return nullptr;
                }
                s.width = s.width * 10 + d;
            }
        }
        if (p < end && *p == '.') {
            ++p;
            // A dot with no digits after it means precision 0, so "%.f" prints no decimals.
            s.prec = 0;
            if (p < end && *p == '*') {
                ++p;
                KvObject *v = f.starArg(s);
                if (!v) return nullptr;
                int overflow = 0;
                Kv_long pr = KvLong_AsLongAndOverflow(v, &overflow);
                if (pr == -1 && !overflow && KvErr_Occurred()) return nullptr;
                if (overflow) {
                    KvErr_Format(KvExc_OverflowError, "format argument %zd: too big for precision%s", f.next, "");
                    return nullptr;
                }
                s.prec = pr < 0 ? 0 : static_cast<int>(pr);
            } else {
                for (; p < end && isDigit(*p); ++p) {
                    int d = *p - '0';
                    if ((INT32_MAX - d) / 10 < s.prec) {
                        KvErr_Format(KvExc_ValueError, "precision too big at position %zd", s.start);
                        return nullptr;
                    }
                    s.prec = s.prec * 10 + d;
                }
            }
        }
        // One C length modifier is accepted and ignored, so "%ld" equals "%d". In "%lld" the
        // second "l" becomes the type and is reported as unsupported.
        if (p < end && (*p == 'h' || *p == 'l' || *p == 'L')) ++p;
        if (p >= end) {
            KvErr_Format(KvExc_ValueError, "stray %% at position %zd", s.start);
            return nullptr;
        }
        s.type = *p++;
        // Covers everything from the "%" to the type, including a key or stars. It must be set
        // before convert(), as room() and the error positions depend on it.
        s.textLen = (p - fmt) - s.start;
        if (!f.convert(s)) return nullptr;
    }
    // "abc" with a plain 5 leaves next at -2, below -1, and reports required 0, got 1. An empty
    // tuple passes, since 0 < 0 is false.
    if (!f.mapping && f.next < f.count) {
        KvErr_Format(KvExc_TypeError, "not all arguments converted during bytes formatting (required %zd, got %zd)",
                     f.count >= 0 ? f.next : static_cast<Kv_ssize_t>(0), f.count >= 0 ? f.count : static_cast<Kv_ssize_t>(1));
        return nullptr;
    }
    KvBytesWriter *w = f.writer;
    // Finishing takes over the writer, so the destructor must no longer see it.
    f.writer = nullptr;
    KvObject *result = KvBytesWriter_FinishWithPointer(w, f.out);
    if (!result || !asByteArray) return result;
    KvObject *ba = KvByteArray_FromStringAndSize(KvBytes_AS_STRING(result), KvBytes_GET_SIZE(result));
    Kv_DECREF(result);
    return ba;
}

// ---- the C-level formatter ---------------------------------------------------------------

// The C library's pointer text, made to begin with "0x".
int pointerText(char *buf, size_t size, const void *ptr) noexcept {
    // Some C libraries spell the null pointer as a word; keep the promise of hex digits.
    int len = ptr ? std::snprintf(buf, size, "%p", ptr) : std::snprintf(buf, size, "0x0");
    // An encoding error yields length 0, so the caller writes nothing for the pointer.
    if (len < 0) return 0;
    if (buf[1] == 'X') {
        buf[1] = 'x';
    } else if (buf[1] != 'x') {
        // Shifts the text by two to fit the prefix in, moving the terminating NUL too: "7ffe10"
        // becomes "0x7ffe10" and len goes from 6 to 8. buf needs two spare bytes for this.
        std::memmove(buf + 2, buf, static_cast<size_t>(len) + 1);
        buf[0] = '0';
        buf[1] = 'x';
        len += 2;
    }
    return len;
}

}  // namespace
}  // namespace kv

KvObject *_KvBytes_PercentFormat(const char *format, Kv_ssize_t format_len, KvObject *args,
                                 int as_bytearray) noexcept {
    if (!args) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::percentFormat(format, format_len, args, as_bytearray != 0);
}

// A left operand that is not bytes gives NotImplemented rather than an error, so the operator
// machinery can try the other operand.
KvObject *_KvBytes_RemainderSlot(KvObject *left, KvObject *right) noexcept {
    if (!KvBytes_Check(left)) return Kv_NewRef(Kv_NotImplemented);
    return _KvBytes_PercentFormat(KvBytes_AS_STRING(left), KvBytes_GET_SIZE(left), right, 0);
}

// Writes the formatted text at offset and returns the position after its last byte, or null with
// an error set. The writer must already have strlen(format) bytes after offset, since literals are
// copied without a check. The writer stays with the caller, who must cut it to the returned end or
// discard it.
void *_KvBytes_WriteFormatV(KvBytesWriter *writer, Kv_ssize_t offset, const char *format, va_list vargs) noexcept {
    char *out = static_cast<char *>(KvBytesWriter_GetData(writer)) + offset;
    va_list va;
    // Works on a copy, so the caller's list is not advanced. Each return below has to end the
    // copy.
    va_copy(va, vargs);
    const char *f = format;
    while (*f) {
        if (*f != '%') {
            *out++ = *f++;
            continue;
        }
        const char *spec = f++;
        while (*f >= '0' && *f <= '9') ++f;
        // Only "%s" uses the precision, and 0 counts as "not given", so "%.0s" writes the whole
        // string. A width is skipped and has no effect.
        int prec = 0;
        if (*f == '.') {
            ++f;
            while (*f >= '0' && *f <= '9') prec = prec * 10 + (*f++ - '0');
        }
        while (*f && !((*f >= 'a' && *f <= 'z') || (*f >= 'A' && *f <= 'Z')) && *f != '%') ++f;
        char size = 0;  // 'l' long, 'z' size_t
        // The modifier is taken only before "d" or "u". In "%zx" the "z" itself reaches the switch
        // and falls to the default case, which copies the rest of the format as text.
        if ((*f == 'l' || *f == 'z') && (f[1] == 'd' || f[1] == 'u')) size = *f++;
        char buf[64];
        const char *text = buf;
        Kv_ssize_t len = 0;
        switch (*f) {
        case '%':
            text = "%";
            len = 1;
            break;
        case 'c': {
            // A char argument is promoted to int when passed through "...", so it has to be read
            // as int.
            int c = va_arg(va, int);
            if (c < 0 || c > 255) {
                va_end(va);
                KvErr_SetString(KvExc_OverflowError,
                                "KvBytes_FromFormatV(): %c format expects an integer in range [0; 255]");
                return nullptr;
            }
            buf[0] = static_cast<char>(c);
            len = 1;
            break;
        }
        case 'd':
            if (size == 'l') len = std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(va_arg(va, Kv_long)));
            else if (size == 'z') len = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(va_arg(va, Kv_ssize_t)));
            else len = std::snprintf(buf, sizeof buf, "%d", va_arg(va, int));
            break;
        case 'u':
            if (size == 'l')
                len = std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(va_arg(va, Kv_ulong)));
            else if (size == 'z')
                len = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(va_arg(va, size_t)));
            else len = std::snprintf(buf, sizeof buf, "%u", va_arg(va, unsigned));
            break;
        case 'i':
            len = std::snprintf(buf, sizeof buf, "%i", va_arg(va, int));
            break;
        case 'x':
            len = std::snprintf(buf, sizeof buf, "%x", va_arg(va, unsigned));
            break;
        case 's': {
            text = va_arg(va, const char *);
            if (prec > 0) {
                // The search stops after prec bytes, so the string needs no terminating NUL if it
                // has at least that many. "%.5s" writes 3 bytes of "abc" and 5 of "abcdefgh".
                auto *nul = static_cast<const char *>(std::memchr(text, 0, static_cast<size_t>(prec)));
                len = nul ? nul - text : prec;
            } else {
                len = static_cast<Kv_ssize_t>(std::strlen(text));
            }
            break;
        }
        case 'p':
            len = kv::pointerText(buf, sizeof buf, va_arg(va, void *));
            break;
        // Also reached by a "%" at the very end, where *f is the NUL: "100%" comes out unchanged.
        // The copy needs no growth, because the space for the unread format is still reserved.
        default: {
            // Unknown: the rest of the format, from this "%" on, goes out unchanged.
            Kv_ssize_t rest = static_cast<Kv_ssize_t>(std::strlen(spec));
            std::memcpy(out, spec, static_cast<size_t>(rest));
            va_end(va);
            return out + rest;
        }
        }
        ++f;
        Kv_ssize_t reserved = f - spec;
        // "%d" reserves 2 bytes, so 12345 grows the writer by 3. Shorter output leaves spare room
        // that the caller trims.
        if (len > reserved) {
            out = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(writer, len - reserved, out));
            if (!out) {
                va_end(va);
                return nullptr;
            }
        }
        std::memcpy(out, text, static_cast<size_t>(len));
        out += len;
    }
    va_end(va);
    return out;
}

// Sizing the writer to the format's length meets the precondition of _KvBytes_WriteFormatV. The
// writer is used up on both paths, by finishing it or by discarding it.
KvObject *KvBytes_FromFormatV(const char *format, va_list vargs) noexcept {
    Kv_ssize_t n = static_cast<Kv_ssize_t>(std::strlen(format));
    KvBytesWriter *writer = KvBytesWriter_Create(n);
    if (!writer) return nullptr;
    void *end = _KvBytes_WriteFormatV(writer, 0, format, vargs);
    if (!end) {
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    return KvBytesWriter_FinishWithPointer(writer, end);
}

KvObject *KvBytes_FromFormat(const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *r = KvBytes_FromFormatV(format, va);
    va_end(va);
    return r;
}

// Appends to a writer that already holds data: grows it by the format's length, formats from the
// old end, then sets the size to what was really written. Returns a negative value on failure, and
// the writer still belongs to the caller.
int KvBytesWriter_Format(KvBytesWriter *writer, const char *format, ...) noexcept {
    Kv_ssize_t n = static_cast<Kv_ssize_t>(std::strlen(format));
    Kv_ssize_t pos = KvBytesWriter_GetSize(writer);
    if (KvBytesWriter_Grow(writer, n) < 0) return -1;
    va_list va;
    va_start(va, format);
    void *end = _KvBytes_WriteFormatV(writer, pos, format, va);
    va_end(va);
    if (!end) {
        // A failed format leaves nothing of itself behind: the caller may still finish the writer.
        KvBytesWriter_Resize(writer, pos);
        return -1;
    }
    // The data pointer is fetched again because formatting may have moved the buffer. The new size
    // can be below pos + n, as when "%d" becomes "7", or above it.
    return KvBytesWriter_Resize(writer, static_cast<char *>(end) - static_cast<char *>(KvBytesWriter_GetData(writer)));
}

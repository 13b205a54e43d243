// Objects/unicode_formatter.cpp: the format-spec mini-language: the parser, the separator
// set, digit grouping, the number layout, and the str, int and float engines that write into a
// caller's text writer.
// Numbers are measured first (grouping in measuring mode) so the writer is prepared once with the
// final length and widest character; the text is then written by position, the integer digits from
// the decimal point leftwards.

#include "internal/format_spec.h"

#include <clocale>
#include <climits>
#include <cstring>

#include "internal/long.h"
#include "internal/ref.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Formats str, int and float values according to a format spec. Each type's entry point writes the
// plain str form for an empty range; otherwise _KvFormatSpec_Parse turns the range into a
// KvParsedFormatSpec, using that type's default code and alignment, and the resulting code selects
// an engine. The int entry converts to float for codes such as 'f' or '%'. Engines reject options
// they can't honour, take a direct write where no layout is needed, and otherwise go through
// formatNumber, or prepare for str. The __format__ methods wrap the entry points with a temporary
// writer.
constexpr Kv_UCS4 kLocaleMode = 1;  // separator mode of presentation type 'n'
// Group sizes use the C locale encoding: one byte per group, starting at the decimal point. With a
// signed char this byte equals CHAR_MAX, which makes _KvFormat_GroupDigits stop grouping at once.
constexpr char kNoGrouping[] = "\x7f";
// The string's terminating zero matters: it tells _KvFormat_GroupDigits to repeat the last size,
// giving 3, 3, 3 and so on.
constexpr char kGroupsOf3[] = "\x03";
constexpr char kGroupsOf4[] = "\x04";

Kv_UCS4 charAt(KvObject *s, Kv_ssize_t i) { return KvUnicode_READ_CHAR(s, i); }

bool isAlignChar(Kv_UCS4 c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Codes from '!' to DEL print as characters, anything else in hex.
bool printable(Kv_UCS4 c) { return c >= 33 && c <= 127; }

// Only sets the exception; the caller still has to return its own failure value. sep is printed as
// a character, so it must be ',' or '_' and not yet the internal four-digit mode.
void raiseCannotSpecify(Kv_UCS4 sep, Kv_UCS4 code) {
    if (printable(code))
        KvErr_Format(KvExc_ValueError, "Cannot specify '%c' with '%c'.", (int)sep, (int)code);
    else
        KvErr_Format(KvExc_ValueError, "Cannot specify '%c' with '\\x%x'.", (int)sep, (unsigned)code);
}

void raiseUnknownCode(Kv_UCS4 code, KvObject *obj) {
    if (printable(code))
        KvErr_Format(KvExc_ValueError, "Unknown format code '%c' for object of type '%.200s'", (int)code,
                     KV_TYPE(obj)->tp_name);
    else
        KvErr_Format(KvExc_ValueError, "Unknown format code '\\x%x' for object of type '%.200s'",
                     (unsigned)code, KV_TYPE(obj)->tp_name);
}

// Reads a run of Unicode decimal digits. Returns the count read (value untouched when 0), or -1.
Kv_ssize_t _KvFormat_ParseDecimal(KvObject *spec, Kv_ssize_t *pos, Kv_ssize_t end, int64_t *value) {
    Kv_ssize_t count = 0;
    int64_t acc = 0;
    while (*pos < end) {
        int digit = _KvUnicode_ToDecimalDigit(charAt(spec, *pos));
        if (digit < 0) break;
        // Tests before multiplying so acc cannot overflow. The limit is that of Kv_ssize_t
        // although the value is held as int64_t, because widths and precisions are later cast to
        // Kv_ssize_t.
        if ((KV_SSIZE_T_MAX - digit) / 10 < acc) {
            KvErr_SetString(KvExc_ValueError, "Too many decimal digits in format string");
            return -1;
        }
        acc = acc * 10 + digit;
        ++*pos;
        ++count;
    }
    // Leaving the value alone when no digit was read lets the parser's -1 survive as "not given".
    if (count) *value = acc;
    return count;
}

// Reads the optional ',' / '_' (one of them) at *pos into *sep. 0, or -1 on a conflicting pair.
int parseSeparator(KvObject *spec, Kv_ssize_t *pos, Kv_ssize_t end, Kv_UCS4 *sep) {
    // The caller must pass *sep as 0, because a value already there would be taken for a first
    // separator below.
    if (*pos < end && charAt(spec, *pos) == ',') {
        *sep = ',';
        ++*pos;
    }
    if (*pos < end && charAt(spec, *pos) == '_') {
        if (*sep) {
            KvErr_SetString(KvExc_ValueError, "Cannot specify both ',' and '_'.");
            return -1;
        }
        *sep = '_';
        ++*pos;
    }
    // Catches "_,"; the test above caught ",_". A doubled ",," is not caught here: the second ','
    // stays unread, and if it ends the spec the parser takes it as the type code and rejects it.
    if (*pos < end && charAt(spec, *pos) == ',' && *sep == '_') {
        KvErr_SetString(KvExc_ValueError, "Cannot specify both ',' and '_'.");
        return -1;
    }
    return 0;
}

// ---- separator set -----------------------------------------------------------------------------

struct KvNumberSeparators {
    KvObject *decimalPoint = nullptr;
    KvObject *groupSep = nullptr;
    KvObject *fracSep = nullptr;
    // Borrowed pointer, either to a constant above or to groupingCopy. Only groupingCopy is ever
    // freed.
    const char *grouping = kNoGrouping;
    char *groupingCopy = nullptr;

    KvNumberSeparators() = default;
    // Copying is disabled because two copies would release the same references and free the same
    // buffer.
    KvNumberSeparators(const KvNumberSeparators &) = delete;
    KvNumberSeparators &operator=(const KvNumberSeparators &) = delete;
    // Fields start out null, so this also cleans up a set that _KvFormat_GetSeparators left half
    // filled after a failure.
    ~KvNumberSeparators() {
        Kv_XDECREF(decimalPoint);
        Kv_XDECREF(groupSep);
        Kv_XDECREF(fracSep);
        if (groupingCopy) KvMem_Free(groupingCopy);
    }
};

// Locale texts are taken as UTF-8, falling back to Latin-1 for a legacy 8-bit locale.
KvObject *localeText(const char *s) {
    KvObject *r = KvUnicode_FromString(s);
    // Only a decoding error leads to the Latin-1 attempt. Other failures, such as running out of
    // memory, are returned with their exception in place.
    if (r || !KvErr_ExceptionMatches(KvExc_UnicodeDecodeError)) return r;
    KvErr_Clear();
    return KvUnicode_DecodeLatin1(s, (Kv_ssize_t)strlen(s), nullptr);
}

int _KvFormat_GetSeparators(Kv_UCS4 mode, Kv_UCS4 fracSep, KvNumberSeparators *out) {
    if (mode == kLocaleMode) {
        // The C library may overwrite this structure on a later localeconv or setlocale call, so
        // the texts and the grouping bytes are copied, not kept by pointer.
        struct lconv *lc = localeconv();
        out->decimalPoint = localeText(lc->decimal_point);
        if (!out->decimalPoint) return -1;
        out->groupSep = localeText(lc->thousands_sep);
        if (!out->groupSep) return -1;
        size_t n = strlen(lc->grouping);
        out->groupingCopy = static_cast<char *>(KvMem_Malloc(n + 1));
        if (!out->groupingCopy) {
            KvErr_NoMemory();
            return -1;
        }
        // Copies n + 1 bytes to include the terminator, which the grouping loop reads as "repeat
        // the last size".
        memcpy(out->groupingCopy, lc->grouping, n + 1);
        out->grouping = out->groupingCopy;
    } else {
        out->decimalPoint = KvUnicode_FromString(".");
        if (!out->decimalPoint) return -1;
        const char *sep = "";
        if (mode == ',') {
            sep = ",";
            out->grouping = kGroupsOf3;
        } else if (mode == '_') {
            sep = "_";
            out->grouping = kGroupsOf3;
        } else if (mode == KV_FORMAT_SEP_UNDERSCORE4) {
            sep = "_";
            out->grouping = kGroupsOf4;
        }
        out->groupSep = KvUnicode_FromString(sep);
        if (!out->groupSep) return -1;
    }
    out->fracSep = KvUnicode_FromString(fracSep == ',' ? "," : fracSep == '_' ? "_" : "");
    if (!out->fracSep) return -1;
    // A grouped fraction needs group sizes even when the integer part is not grouped.
    if (fracSep && out->grouping[0] == kNoGrouping[0]) out->grouping = kGroupsOf3;
    return 0;
}

// ---- digit grouping ----------------------------------------------------------------------------

// Where grouped text goes: the prepared writer's characters. A null Out only measures.
struct Out {
    int kind;
    // Points straight into the writer's buffer, so an Out is good only until the writer is next
    // prepared. Neither put nor copy checks bounds.
    void *data;
    void put(Kv_ssize_t i, Kv_UCS4 ch) const { KvUnicode_WRITE(kind, data, i, ch); }
    void copy(Kv_ssize_t at, KvObject *s, Kv_ssize_t start, Kv_ssize_t n) const {
        // Goes character by character because source and destination may store characters in
        // different widths.
        for (Kv_ssize_t i = 0; i < n; ++i) put(at + i, charAt(s, start + i));
    }
};

// Groups `n` digits of digits[dStart..] to at least `minWidth` characters (zero-extending on the
// far side). Leftward (integer part): region [at, at+result) is filled right to left, taking digits
// nearest the point first. Rightward (fraction): filled left to right. Returns the region length.
Kv_ssize_t _KvFormat_GroupDigits(const Out *out, Kv_ssize_t at, Kv_ssize_t regionLen, KvObject *digits, Kv_ssize_t dStart,
                       Kv_ssize_t n, Kv_ssize_t minWidth, const char *grouping, KvObject *sep,
                       Kv_UCS4 *maxchar, bool leftward) {
    Kv_ssize_t sepLen = KvUnicode_GET_LENGTH(sep);
    // r is the digits still to place, w the minimum width still to fill, k the current group size
    // and taken the digits already used. w may drop below zero, which just means the minimum is
    // met.
    Kv_ssize_t r = n, w = minWidth > 0 ? minWidth : 0, k = 0, total = 0, taken = 0;
    // The right-to-left fill starts at the region's end, so regionLen must be exactly what the
    // measuring call returned. A measuring call may pass 0 because cursor then goes unused.
    Kv_ssize_t cursor = leftward ? at + regionLen : at;
    bool first = true;
    const unsigned char *g = reinterpret_cast<const unsigned char *>(grouping);

    // Handles one group of l characters: up to l of the remaining digits, then zeros for the rest,
    // with a separator in front unless it is the first group. Returns the number of digits used,
    // and counts the length in both modes so that measuring and writing agree.
    auto place = [&](Kv_ssize_t l) {
        Kv_ssize_t d = l < r ? l : r;
        if (d < 0) d = 0;
        Kv_ssize_t z = l - d;
        if (!first && sepLen > 0) {
            // maxchar is raised only when a separator is really placed, so a wide locale separator
            // does not widen the output of a number too short to need one.
            Kv_UCS4 sm = _KvUnicode_MaxCharInRange(sep, 0, sepLen);
            if (sm > *maxchar) *maxchar = sm;
        }
        total += l + (first ? 0 : sepLen);
        if (!out) return d;
        if (leftward) {
            if (!first) {
                cursor -= sepLen;
                out->copy(cursor, sep, 0, sepLen);
            }
            cursor -= d;
            // Takes the last d of the remaining r digits. For 1234567 the first group has r = 7
            // and d = 3 and copies "567".
            out->copy(cursor, digits, dStart + r - d, d);
            for (Kv_ssize_t i = 0; i < z; ++i) out->put(--cursor, '0');
        } else {
            if (!first) {
                out->copy(cursor, sep, 0, sepLen);
                cursor += sepLen;
            }
            out->copy(cursor, digits, dStart + taken, d);
            cursor += d;
            for (Kv_ssize_t i = 0; i < z; ++i) out->put(cursor++, '0');
        }
        return d;
    };

    for (;;) {
        unsigned char b = *g;
        // CHAR_MAX ends grouping, and a zero byte keeps k and does not advance g, so the last size
        // repeats. A list that starts with zero leaves k at 0 and means no grouping.
        if (b == CHAR_MAX) break;
        if (b != 0) {
            k = b;
            ++g;
        }
        if (k <= 0) break;
        Kv_ssize_t l = w > r ? w : r;
        // A group has at least one character, so the text never starts with a separator and can
        // exceed the minimum width. "1234" with minimum 8 and ',' takes "234", then "001", which
        // with one separator makes 7; the missing character needs another separator, so a "0" is
        // added too and the result is "0,001,234", 9 characters.
        if (l < 1) l = 1;
        if (l > k) l = k;
        Kv_ssize_t d = place(l);
        r -= d;
        taken += d;
        // Stops when both the digits and the minimum width are used up. The test precedes the
        // separator's subtraction, because a separator is due only if another group follows.
        if (r <= 0 && w - l <= 0) return total;
        first = false;
        w -= l + sepLen;
        if (!out && r <= 0 && *g == 0 && w > k) {
            // Only zero groups of one size remain: measure them in bulk, so a huge zero-padded width
            // costs nothing before the allocation refuses it.
            Kv_ssize_t step = k + sepLen, bulk = (w - k) / step - 1;
            if (bulk > 0) {
                total += bulk * step;
                w -= bulk * step;
                if (sepLen > 0) {
                    Kv_UCS4 sm = _KvUnicode_MaxCharInRange(sep, 0, sepLen);
                    if (sm > *maxchar) *maxchar = sm;
                }
            }
        }
    }
    // Everything left becomes a single group. Without grouping that is the whole number: "42" with
    // minimum 5 gives "00042". If a locale groups only once by 3, 1234567 becomes "1234,567".
    Kv_ssize_t l = w > r ? w : r;
    if (l < 1) l = 1;
    place(l);
    return total;
}

// ---- number layout -----------------------------------------------------------------------------

struct KvNumberLayout {
    // The written order is leftPad, sign, prefix, signPad, integer, point, fraction, tail,
    // rightPad. formatNumber advances through these lengths in that order, so their sum must equal
    // the total returned by _KvFormat_ComputeNumberLayout.
    Kv_ssize_t leftPad = 0, prefixLen = 0, signPad = 0, rightPad = 0;
    Kv_UCS4 signChar = 0;
    Kv_ssize_t signLen = 0, groupedIntLen = 0, pointLen = 0, tailLen = 0, fracLen = 0, groupedFracLen = 0;
    // intDigits counts digits before separators are added. intMinWidth can be negative when the
    // other parts already exceed the width, so it is clamped to 0 before use.
    Kv_ssize_t intDigits = 0, intMinWidth = 0;
};

// Splits number text after its sign: integer digits, an optional '.', fraction digits, remainder.
void _KvFormat_SplitNumberText(KvObject *text, Kv_ssize_t pos, Kv_ssize_t end, Kv_ssize_t *remainder, Kv_ssize_t *fracLen,
                     bool *hasPoint) {
    // Only ASCII digits count. "1.5e+10" splits into the integer "1", a one-digit fraction and the
    // remainder "e+10", so an exponent is never grouped.
    auto isDigit = [&](Kv_ssize_t i) {
        Kv_UCS4 c = charAt(text, i);
        return c >= '0' && c <= '9';
    };
    while (pos < end && isDigit(pos)) ++pos;
    *hasPoint = pos < end && charAt(text, pos) == '.';
    if (*hasPoint) ++pos;
    Kv_ssize_t fracStart = pos;
    while (pos < end && isDigit(pos)) ++pos;
    *fracLen = pos - fracStart;
    *remainder = end - pos;
}

// Fills the layout and returns the total length without writing anything. *maxchar is only ever
// raised, so the caller sets its starting value.
Kv_ssize_t _KvFormat_ComputeNumberLayout(KvNumberLayout *lay, Kv_ssize_t prefixLen, Kv_UCS4 textSign, KvObject *digits, Kv_ssize_t digitStart,
                         Kv_ssize_t textEnd, Kv_ssize_t remainder, Kv_ssize_t fracLen, bool hasPoint,
                         const KvNumberSeparators &seps, const KvParsedFormatSpec &spec, Kv_UCS4 *maxchar) {
    lay->prefixLen = prefixLen;
    lay->tailLen = remainder;
    lay->fracLen = fracLen;
    // The integer part is what the other parts leave over. For 'i' text that is all of it, and for
    // 'c' the remainder covers everything, so it is 0.
    lay->intDigits = textEnd - digitStart - fracLen - remainder - (hasPoint ? 1 : 0);
    lay->pointLen = hasPoint ? KvUnicode_GET_LENGTH(seps.decimalPoint) : 0;
    // A negative number shows its '-' whatever the spec asked for. An explicit '-' in the spec
    // adds nothing to a positive number.
    if (spec.sign == ' ' || spec.sign == '+' || textSign == '-') {
        lay->signLen = 1;
        lay->signChar = textSign == '-' ? '-' : spec.sign;
    }
    // The minimum width equals the digit count, so a fraction gets separators but no added zeros.
    lay->groupedFracLen = fracLen == 0 ? 0
                                       : _KvFormat_GroupDigits(nullptr, 0, 0, digits, 0, fracLen, fracLen, seps.grouping,
                                                     seps.fracSep, maxchar, false);
    Kv_ssize_t width = spec.width < 0 ? 0 : (Kv_ssize_t)spec.width;
    // Zeros after the sign must be grouped like digits, so the space left is given to the grouping
    // as a minimum width instead of being filled as padding. -1234 with "010," leaves 9 for the
    // integer part and gives "-0,001,234".
    if (spec.fill == '0' && spec.align == '=')
        lay->intMinWidth =
            width - lay->groupedFracLen - prefixLen - lay->signLen - remainder - lay->pointLen;
    // Text with no leading digits, such as "inf", has nothing to extend. Its zeros come from
    // signPad instead: "inf" with "05" becomes "00inf".
    lay->groupedIntLen = lay->intDigits == 0
                             ? 0
                             : _KvFormat_GroupDigits(nullptr, 0, 0, digits, digitStart, lay->intDigits,
                                           lay->intMinWidth > 0 ? lay->intMinWidth : 0, seps.grouping,
                                           seps.groupSep, maxchar, true);
    Kv_ssize_t content = lay->signLen + prefixLen + lay->groupedIntLen + lay->pointLen + lay->groupedFracLen +
                         remainder;
    // Can be negative when the number is longer than the width; the width never cuts a number, so
    // no padding is added.
    Kv_ssize_t room = width - content;
    if (room > 0) {
        switch (spec.align) {
        case '<': lay->rightPad = room; break;
        case '=': lay->signPad = room; break;
        case '^':
            // An odd amount puts the extra character on the right: room 5 splits into 2 and 3.
            lay->leftPad = room / 2;
            lay->rightPad = room - room / 2;
            break;
        default: lay->leftPad = room; break;
        }
    }
    // The fill character matters for the buffer's width only if it will actually be written.
    if ((lay->leftPad || lay->rightPad || lay->signPad) && spec.fill > *maxchar) *maxchar = spec.fill;
    if (lay->pointLen > 0) {
        Kv_UCS4 pm = _KvUnicode_MaxCharInRange(seps.decimalPoint, 0, lay->pointLen);
        if (pm > *maxchar) *maxchar = pm;
    }
    return lay->leftPad + lay->signLen + prefixLen + lay->signPad + lay->groupedIntLen + lay->pointLen +
           lay->groupedFracLen + remainder + lay->rightPad;
}

// Prepares the writer for `total` characters up to `maxchar`; leaves an Out over the new region.
int prepare(_KvUnicodeWriter *writer, Kv_ssize_t total, Kv_UCS4 maxchar, Out *out, Kv_ssize_t *at) {
    // An empty result needs no buffer, so total 0 skips the preparation. A writer without a text
    // object is always prepared first.
    if (total > 0 &&
        (total > writer->capacity - writer->written || maxchar > writer->room_char || writer->shared || !writer->text)) {
        if (_KvUnicodeWriter_PrepareInternal(writer, total, maxchar) < 0) return -1;
    }
    // Read only after any growth, since the buffer may have been replaced. writer->written is not
    // advanced here; the caller does that once the region is filled.
    out->kind = writer->kind;
    out->data = writer->chars;
    *at = writer->written;
    return 0;
}

void fillRun(const Out &out, Kv_ssize_t at, Kv_ssize_t n, Kv_UCS4 fill) {
    for (Kv_ssize_t i = 0; i < n; ++i) out.put(at + i, fill);
}

// Lays out and writes one number: text[digitStart..textEnd) holds digits, point, fraction and
// remainder; the prefix (when prefixLen) is text[prefixStart..+prefixLen).
int formatNumber(_KvUnicodeWriter *writer, KvObject *text, Kv_UCS4 textSign, Kv_ssize_t prefixStart,
                 Kv_ssize_t prefixLen, Kv_ssize_t digitStart, Kv_UCS4 sepMode, const KvParsedFormatSpec &spec,
                 char textKind) {
    Kv_ssize_t textEnd = KvUnicode_GET_LENGTH(text);
    Kv_ssize_t remainder = 0, fracLen = 0;
    bool hasPoint = false;
    // textKind: 'f' float text (split at the point), 'i' integer digits in any base (hex letters
    // included), 'c' one character laid out as a remainder, never grouped nor zero-extended.
    if (textKind == 'c') remainder = textEnd - digitStart;
    if (textKind == 'f') _KvFormat_SplitNumberText(text, digitStart, textEnd, &remainder, &fracLen, &hasPoint);
    // Its destructor releases the texts and the grouping copy on each return below.
    KvNumberSeparators seps;
    if (_KvFormat_GetSeparators(sepMode, spec.frac_separator, &seps) < 0) return -1;
    KvNumberLayout lay;
    // Digits, sign and prefix are ASCII, so 127 is the starting point. Of the number text, only
    // the remainder can hold something wider, namely the character of type 'c'.
    Kv_UCS4 maxchar = 127;
    if (remainder > 0) {
        Kv_UCS4 tm = _KvUnicode_MaxCharInRange(text, textEnd - remainder, textEnd);
        if (tm > maxchar) maxchar = tm;
    }
    Kv_ssize_t fracStart = textEnd - remainder - fracLen;
    Kv_ssize_t total = _KvFormat_ComputeNumberLayout(&lay, prefixLen, textSign, text, digitStart, textEnd, remainder,
                                                     fracLen, hasPoint, seps, spec, &maxchar);
    if (total == 0) return 0;
    Out out;
    Kv_ssize_t at;
    if (prepare(writer, total, maxchar, &out, &at) < 0) return -1;
    Kv_ssize_t pos = at;
    fillRun(out, pos, lay.leftPad, spec.fill);
    pos += lay.leftPad;
    // The sign comes from the layout, not from the text; digitStart and prefixStart have already
    // skipped a '-' found there.
    if (lay.signLen) out.put(pos++, lay.signChar);
    out.copy(pos, text, prefixStart, prefixLen);
    pos += prefixLen;
    fillRun(out, pos, lay.signPad, spec.fill);
    pos += lay.signPad;
    // The measuring pass has already counted the widest character, so this result is discarded.
    // The calls below must repeat the measured digits, minimum width and grouping, or the region
    // would not be filled exactly.
    Kv_UCS4 scratch = 0;
    if (lay.groupedIntLen)
        _KvFormat_GroupDigits(&out, pos, lay.groupedIntLen, text, digitStart, lay.intDigits,
                    lay.intMinWidth > 0 ? lay.intMinWidth : 0, seps.grouping, seps.groupSep, &scratch, true);
    pos += lay.groupedIntLen;
    out.copy(pos, seps.decimalPoint, 0, lay.pointLen);
    pos += lay.pointLen;
    if (lay.groupedFracLen)
        _KvFormat_GroupDigits(&out, pos, lay.groupedFracLen, text, fracStart, fracLen, fracLen, seps.grouping, seps.fracSep,
                    &scratch, false);
    pos += lay.groupedFracLen;
    out.copy(pos, text, textEnd - remainder, remainder);
    pos += remainder;
    fillRun(out, pos, lay.rightPad, spec.fill);
    pos += lay.rightPad;
    // Moved forward once, after the whole region is filled; pos now stands exactly total
    // characters past at.
    writer->written = pos;
    return 0;
}

// ASCII upper-casing of a number text (hex digits and the 0x prefix for 'X').
KvObject *upperAscii(KvObject *s) {
    Kv_ssize_t n;
    const char *u = KvUnicode_AsUTF8AndSize(s, &n);
    if (!u) return nullptr;
    // Sized by the UTF-8 byte count, which equals the character count only for ASCII text, so s
    // must be ASCII.
    KvObject *r = KvUnicode_New(n, 127);
    if (!r) return nullptr;
    auto *d = static_cast<Kv_UCS1 *>(KvUnicode_DATA(r));
    // Subtracting 32 maps 'a' (97) to 'A' (65). The prefix is changed along with the digits, so
    // "0xff" becomes "0XFF".
    for (Kv_ssize_t i = 0; i < n; ++i) d[i] = (u[i] >= 'a' && u[i] <= 'z') ? (Kv_UCS1)(u[i] - 32) : (Kv_UCS1)u[i];
    return r;
}

// ---- engines -----------------------------------------------------------------------------------

int _KvFormat_PadText(KvObject *str, const KvParsedFormatSpec &spec, _KvUnicodeWriter *writer) {
    // The checks on sign, z, '#' and '=' come before the direct write, so a spec with such an
    // option fails even when no padding is needed.
    if (spec.sign == ' ') {
        KvErr_SetString(KvExc_ValueError, "Space not allowed in string format specifier");
        return -1;
    }
    if (spec.sign) {
        KvErr_SetString(KvExc_ValueError, "Sign not allowed in string format specifier");
        return -1;
    }
    if (spec.neg_zero_coerce) {
        KvErr_SetString(KvExc_ValueError, "Negative zero coercion (z) not allowed in string format specifier");
        return -1;
    }
    if (spec.alt_form) {
        KvErr_SetString(KvExc_ValueError, "Alternate form (#) not allowed in string format specifier");
        return -1;
    }
    if (spec.align == '=') {
        KvErr_SetString(KvExc_ValueError, "'=' alignment not allowed in string format specifier");
        return -1;
    }
    Kv_ssize_t len = KvUnicode_GET_LENGTH(str);
    if ((spec.width < 0 || spec.width <= len) && (spec.precision < 0 || spec.precision >= len))
        return _KvUnicodeWriter_WriteStr(writer, str);
    // Precision cuts by characters. "abcdef" with "*^6.3" keeps "abc", so total is 6, pad 3 and
    // left 1, and the result is "*abc**".
    if (spec.precision >= 0 && spec.precision < len) len = (Kv_ssize_t)spec.precision;
    Kv_ssize_t total = spec.width > len ? (Kv_ssize_t)spec.width : len;
    Kv_ssize_t pad = total - len, left = 0;
    if (spec.align == '>') left = pad;
    else if (spec.align == '^') left = pad / 2;
    // Starts from the writer's present character width so that preparing does not ask for less
    // than it already holds.
    Kv_UCS4 maxchar = writer->text ? writer->room_char : 127;
    if (pad > 0 && spec.fill > maxchar) maxchar = spec.fill;
    if (len > 0) {
        // Scans only the characters kept, so a wide one that was cut off does not widen the
        // buffer.
        Kv_UCS4 km = _KvUnicode_MaxCharInRange(str, 0, len);
        if (km > maxchar) maxchar = km;
    }
    if (total == 0) return 0;
    Out out;
    Kv_ssize_t at;
    if (prepare(writer, total, maxchar, &out, &at) < 0) return -1;
    fillRun(out, at, left, spec.fill);
    out.copy(at + left, str, 0, len);
    fillRun(out, at + left + len, pad - left, spec.fill);
    writer->written = at + total;
    return 0;
}

int _KvFormat_FloatWithSpec(KvObject *obj, const KvParsedFormatSpec &spec, _KvUnicodeWriter *writer) {
    // The precision is narrowed to int below, so larger values have to be refused first.
    if (spec.precision > INT_MAX) {
        KvErr_SetString(KvExc_ValueError, "precision too big");
        return -1;
    }
    int flags = 0;
    if (spec.alt_form) flags |= KV_DBLFMT_ALT;
    if (spec.neg_zero_coerce) flags |= KV_DBLFMT_NO_NEG_0;
    char type = (char)spec.type_code;
    int defaultPrecision = 6;
    // With no type code the value is formatted as 'r' with precision 0. If the spec gives a
    // precision, the type is switched to 'g' further down.
    if (spec.type_code == 0) {
        flags |= KV_DBLFMT_ADD_DOT_0;
        type = 'r';
        defaultPrecision = 0;
    }
    // 'n' shares its digits with 'g'; the locale's point and separators are added later by
    // formatNumber. Later tests therefore look at spec.type_code, not at type.
    if (type == 'n') type = 'g';
    double val = KvFloat_AsDouble(obj);
    // -1.0 is also a valid value, so only a pending exception marks a failure.
    if (val == -1.0 && KvErr_Occurred()) return -1;
    bool percent = false;
    if (type == '%') {
        type = 'f';
        // 0.5 becomes 50 and, at the default precision of 6, "50.000000%". The sign is appended to
        // the text, where the splitter treats it as part of the remainder.
        val *= 100;
        percent = true;
    }
    int precision = defaultPrecision;
    if (spec.precision >= 0) {
        precision = (int)spec.precision;
        if (type == 'r') type = 'g';
    }
    int ftype = 0;
    char *buf = KvOS_double_to_string(val, type, precision, flags, &ftype);
    if (!buf) return -1;
    Kv_ssize_t n = (Kv_ssize_t)strlen(buf);
    KvObject *text = nullptr;
    int rc;
    // With no forced sign, width, locale or separators, the C text is already the result and can
    // be written without a str or a layout.
    bool fast = spec.sign != '+' && spec.sign != ' ' && spec.width < 0 && spec.type_code != 'n' &&
                !spec.int_separator && !spec.frac_separator;
    if (fast) {
        rc = _KvUnicodeWriter_WriteASCIIString(writer, buf, n);
        if (rc == 0 && percent) rc = _KvUnicodeWriter_WriteChar(writer, '%');
        KvMem_Free(buf);
        return rc;
    }
    text = KvUnicode_New(n + (percent ? 1 : 0), 127);
    if (!text) {
        KvMem_Free(buf);
        return -1;
    }
    auto *d = static_cast<Kv_UCS1 *>(KvUnicode_DATA(text));
    memcpy(d, buf, (size_t)n);
    if (percent) d[n] = '%';
    KvMem_Free(buf);
    // Takes ownership of text, which has to outlive formatNumber because that call reads digits
    // from it.
    kv::Ref owned{text};
    Kv_UCS4 textSign = n > 0 && d[0] == '-' ? '-' : 0;
    Kv_ssize_t start = textSign ? 1 : 0;
    rc = formatNumber(writer, text, textSign, 0, 0, start, spec.type_code == 'n' ? kLocaleMode : spec.int_separator,
                      spec, 'f');
    return rc;
}

int _KvFormat_IntWithSpec(KvObject *obj, const KvParsedFormatSpec &spec, _KvUnicodeWriter *writer) {
    if (spec.precision >= 0) {
        KvErr_SetString(KvExc_ValueError, "Precision not allowed in integer format specifier");
        return -1;
    }
    if (spec.neg_zero_coerce) {
        KvErr_SetString(KvExc_ValueError, "Negative zero coercion (z) not allowed in integer format specifier");
        return -1;
    }
    int base = 10;
    switch (spec.type_code) {
    case 'x':
    case 'X': base = 16; break;
    case 'b': base = 2; break;
    case 'o': base = 8; break;
    default: break;
    }
    // Without '#' the length is 0 and the base prefix is left out of the output, although
    // digitStart still steps over it in the text.
    Kv_ssize_t prefixLen = spec.alt_form && base != 10 ? 2 : 0;
    KvParsedFormatSpec rec = spec;
    rec.frac_separator = 0;  // a fraction separator means nothing for an int
    if (spec.type_code == 'c') {
        if (spec.sign) {
            KvErr_SetString(KvExc_ValueError, "Sign not allowed with integer format specifier 'c'");
            return -1;
        }
        if (spec.alt_form) {
            KvErr_SetString(KvExc_ValueError, "Alternate form (#) not allowed with integer format specifier 'c'");
            return -1;
        }
        Kv_long v = KvLong_AsLong(obj);
        // -1 is also an ordinary value, so the exception state decides. A genuine -1 is then
        // refused by the range check.
        if (v == -1 && KvErr_Occurred()) return -1;
        if (v < 0 || v > 0x10FFFF) {
            KvErr_SetString(KvExc_OverflowError, "%c arg not in range(0x110000)");
            return -1;
        }
        kv::Ref ch{KvUnicode_FromOrdinal((Kv_UCS4)v)};
        if (!ch) return -1;
        // One character laid out as a remainder: never grouped nor zero-extended.
        return formatNumber(writer, ch.get(), 0, 0, 0, 0, 0, rec, 'c');
    }
    // The direct write covers plain cases of exact ints. 'X' needs upper-casing and 'n' needs
    // locale separators, so both take the long way, as do int subclasses.
    if (spec.sign != '+' && spec.sign != ' ' && spec.width < 0 && spec.type_code != 'X' && spec.type_code != 'n' &&
        !spec.int_separator && KvLong_CheckExact(obj))
        return _KvLong_FormatIntoWriter(writer, obj, base, spec.alt_form);
    kv::Ref text{_KvLong_Format(obj, base)};
    if (!text) return -1;
    if (spec.type_code == 'X') {
        text = kv::Ref{upperAscii(text.get())};
        if (!text) return -1;
    }
    Kv_UCS4 textSign = KvUnicode_GET_LENGTH(text.get()) > 0 && charAt(text.get(), 0) == '-' ? '-' : 0;
    Kv_ssize_t prefixStart = textSign ? 1 : 0;
    // Text in a base other than 10 carries a two-character prefix. -255 in base 16 is "-0xff", so
    // prefixStart is 1 and digitStart 3; with "#8x" the prefix is copied and 3 fill characters go
    // in front.
    Kv_ssize_t digitStart = prefixStart + (base != 10 ? 2 : 0);
    return formatNumber(writer, text.get(), textSign, prefixStart, prefixLen, digitStart,
                        spec.type_code == 'n' ? kLocaleMode : spec.int_separator, rec, 'i');
}

using FormatEntry = int (*)(_KvUnicodeWriter *, KvObject *, KvObject *, Kv_ssize_t, Kv_ssize_t);

KvObject *formatMethod(KvObject *self, KvObject *spec, FormatEntry entry) {
    if (!KvUnicode_Check(spec)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "__format__", "argument", "str",
                     spec == Kv_None ? "None" : KV_TYPE(spec)->tp_name);
        return nullptr;
    }
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    // The whole spec is passed as the range. On failure the writer is released here; on success
    // _KvUnicodeWriter_Finish turns it into the result.
    if (entry(&writer, self, spec, 0, KvUnicode_GET_LENGTH(spec)) < 0) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    return _KvUnicodeWriter_Finish(&writer);
}

int writeStrOf(_KvUnicodeWriter *writer, KvObject *obj) {
    kv::Ref s{KvObject_Str(obj)};
    if (!s) return -1;
    return _KvUnicodeWriter_WriteStr(writer, s.get());
}

}  // namespace
}  // namespace kv

extern "C" {

// Returns 1 on success and 0 with an exception set on failure, unlike the 0 and -1 used by the
// other functions here. The record is built locally, so *out stays unchanged on failure.
int _KvFormatSpec_Parse(KvObject *obj, KvObject *spec, Kv_ssize_t start, Kv_ssize_t end, KvParsedFormatSpec *out,
                        Kv_UCS4 default_type, Kv_UCS4 default_align) noexcept {
    using kv::charAt;
    KvParsedFormatSpec r{};
    r.fill = ' ';
    r.align = default_align;
    // -1 means "not given" for width and precision, which keeps an explicit precision of 0
    // distinct from a missing one.
    r.width = -1;
    r.precision = -1;
    r.type_code = default_type;
    Kv_ssize_t pos = start;
    bool fillSet = false, alignSet = false;
    // The second character is tested first so that any character can be the fill, even an
    // alignment sign: "<>8" means fill '<' and align '>'. Testing the first one alone would take
    // '<' as the alignment and stumble over the rest.
    if (end - pos >= 2 && kv::isAlignChar(charAt(spec, pos + 1))) {
        r.fill = charAt(spec, pos);
        r.align = charAt(spec, pos + 1);
        fillSet = alignSet = true;
        pos += 2;
    } else if (end - pos >= 1 && kv::isAlignChar(charAt(spec, pos))) {
        r.align = charAt(spec, pos);
        alignSet = true;
        ++pos;
    }
    if (pos < end) {
        Kv_UCS4 c = charAt(spec, pos);
        if (c == ' ' || c == '+' || c == '-') {
            r.sign = c;
            ++pos;
        }
    }
    if (pos < end && charAt(spec, pos) == 'z') {
        r.neg_zero_coerce = 1;
        ++pos;
    }
    if (pos < end && charAt(spec, pos) == '#') {
        r.alt_form = 1;
        ++pos;
    }
    // A leading 0 sets the fill only when none was given; in "*>08" it is just part of the width.
    // Alignment changes to '=' only for types that default to '>', so "08" pads a number after its
    // sign, while a str keeps '<' and gets zeros on the right.
    if (!fillSet && pos < end && charAt(spec, pos) == '0') {
        r.fill = '0';
        if (!alignSet && default_align == '>') r.align = '=';
        ++pos;
    }
    if (kv::_KvFormat_ParseDecimal(spec, &pos, end, &r.width) < 0) return 0;
    if (kv::parseSeparator(spec, &pos, end, &r.int_separator) < 0) return 0;
    if (pos < end && charAt(spec, pos) == '.') {
        ++pos;
        // Digits, a separator or both may follow the point. A separator alone is accepted and
        // leaves the precision at -1, so the type's default applies; a bare '.' is an error.
        Kv_ssize_t n = kv::_KvFormat_ParseDecimal(spec, &pos, end, &r.precision);
        if (n < 0) return 0;
        if (kv::parseSeparator(spec, &pos, end, &r.frac_separator) < 0) return 0;
        if (r.frac_separator && n == 0) r.precision = -1;
        if (n == 0 && !r.frac_separator) {
            KvErr_SetString(KvExc_ValueError, "Format specifier missing precision");
            return 0;
        }
    }
    // At most one character, the type code, may be left. The message quotes the full range given,
    // not just the part that failed to parse.
    if (end - pos >= 2) {
        kv::Ref whole{KvUnicode_Substring(spec, start, end)};
        if (!whole) return 0;
        KvErr_Format(KvExc_ValueError, "Invalid format specifier '%U' for object of type '%.200s'", whole.get(),
                     KV_TYPE(obj)->tp_name);
        return 0;
    }
    if (end - pos == 1) r.type_code = charAt(spec, pos);
    // Grouping is limited to decimal codes, to binary, octal and hex with '_', and to 0, the float
    // default. 's', 'c' and 'n' end up in the default branch and fail.
    if (r.int_separator) {
        switch (r.type_code) {
        case 0: case '%': case 'E': case 'F': case 'G': case 'd': case 'e': case 'f': case 'g':
            break;
        case 'X': case 'b': case 'o': case 'x':
            if (r.int_separator == '_') {
                // Replaces '_' with the mode for groups of four, so ffffffff becomes "ffff_ffff".
                // A ',' with these codes is refused.
                r.int_separator = KV_FORMAT_SEP_UNDERSCORE4;
                break;
            }
            kv::raiseCannotSpecify(r.int_separator, r.type_code);
            return 0;
        default:
            kv::raiseCannotSpecify(r.int_separator, r.type_code);
            return 0;
        }
    }
    if (r.type_code == 'n' && r.frac_separator) {
        kv::raiseCannotSpecify(r.frac_separator, 'n');
        return 0;
    }
    *out = r;
    return 1;
}

int _KvUnicode_FormatSpecIntoWriter(_KvUnicodeWriter *writer, KvObject *obj, KvObject *spec, Kv_ssize_t start,
                                    Kv_ssize_t end) noexcept {
    if (start >= end) {
        // An exact str is written as it is; a subclass instance goes through KvObject_Str first.
        if (KvUnicode_CheckExact(obj)) return _KvUnicodeWriter_WriteStr(writer, obj);
        return kv::writeStrOf(writer, obj);
    }
    KvParsedFormatSpec rec;
    // Strings default to type 's' and left alignment. No other type code is accepted afterwards.
    if (!_KvFormatSpec_Parse(obj, spec, start, end, &rec, 's', '<')) return -1;
    if (rec.type_code != 's') {
        kv::raiseUnknownCode(rec.type_code, obj);
        return -1;
    }
    return kv::_KvFormat_PadText(obj, rec, writer);
}

int _KvLong_FormatSpecIntoWriter(_KvUnicodeWriter *writer, KvObject *obj, KvObject *spec, Kv_ssize_t start,
                                 Kv_ssize_t end) noexcept {
    if (start >= end) {
        if (KvLong_CheckExact(obj)) return _KvLong_ToDecimalText(obj, nullptr, writer, nullptr, nullptr);
        return kv::writeStrOf(writer, obj);
    }
    KvParsedFormatSpec rec;
    // Right alignment as the default is what lets a leading 0 turn into padding after the sign.
    // With 'd' as the default code, a separator without a type code is allowed.
    if (!_KvFormatSpec_Parse(obj, spec, start, end, &rec, 'd', '>')) return -1;
    switch (rec.type_code) {
    case 'b': case 'c': case 'd': case 'n': case 'o': case 'x': case 'X':
        return kv::_KvFormat_IntWithSpec(obj, rec, writer);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%': {
        // The conversion can fail, for instance for an int too large for a float. The temporary
        // stays owned here until the float engine returns.
        kv::Ref f{KvNumber_Float(obj)};
        if (!f) return -1;
        return kv::_KvFormat_FloatWithSpec(f.get(), rec, writer);
    }
    default:
        kv::raiseUnknownCode(rec.type_code, obj);
        return -1;
    }
}

int _KvFloat_FormatSpecIntoWriter(_KvUnicodeWriter *writer, KvObject *obj, KvObject *spec, Kv_ssize_t start,
                                  Kv_ssize_t end) noexcept {
    if (start >= end) return kv::writeStrOf(writer, obj);
    KvParsedFormatSpec rec;
    // The default code 0 is not something a user types; it separates "no type given" from 'g', and
    // the float engine handles it as a case of its own.
    if (!_KvFormatSpec_Parse(obj, spec, start, end, &rec, 0, '>')) return -1;
    switch (rec.type_code) {
    case 0: case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'n': case '%':
        return kv::_KvFormat_FloatWithSpec(obj, rec, writer);
    default:
        kv::raiseUnknownCode(rec.type_code, obj);
        return -1;
    }
}

KvObject *_KvUnicode_FormatMethod(KvObject *self, KvObject *spec) noexcept {
    return kv::formatMethod(self, spec, _KvUnicode_FormatSpecIntoWriter);
}

KvObject *_KvLong_FormatMethod(KvObject *self, KvObject *spec) noexcept {
    return kv::formatMethod(self, spec, _KvLong_FormatSpecIntoWriter);
}

KvObject *_KvFloat_FormatMethod(KvObject *self, KvObject *spec) noexcept {
    return kv::formatMethod(self, spec, _KvFloat_FormatSpecIntoWriter);
}

}  // extern "C"

// Objects/long_text.cpp: ints to text (decimal through a 10^9 radix, and the
// power-of-two bases) and text to ints. Both directions of the quadratic decimal
// conversion are guarded by the interpreter's digit limit.

#include <cmath>
#include <cstring>

#include "Kavrel.h"
#include "internal/long.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Decimal text of up to this many characters is never refused, whatever limit is set; the exact
// length tests in both directions compare against it before they look at the limit.
constexpr Kv_ssize_t kDigitLimitThreshold = 640;
// Each place of the intermediate number is below 10^9 and so fits a uint32_t. Changing the radix
// means changing kDecimalShift with it, since that is how many characters a full place prints.
constexpr uint32_t kDecimalBase = 1000000000;  // 10^9
constexpr int kDecimalShift = 9;
// "00" to "99": the text of a value below 100, two characters per entry.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The callers test `limit > 0`, so a setting of zero or less turns the check off.
int32_t digitLimit() noexcept { return _KvInterpreterState_GET()->int_max_str_digits; }

void limitError(int32_t limit) noexcept {
    KvErr_Format(KvExc_ValueError,
                 "Exceeds the limit (%d digits) for integer string conversion; "
                 "use sys.set_int_max_str_digits() to increase the limit",
                 limit);
}

// Accepts the space and bytes 9 to 13: tab, newline, vertical tab, form feed and carriage return.
bool isSpace(unsigned char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

// Where the decimal text goes: a new str, or the end of a str writer.
struct TextSink {
    // Exactly one target should be set, because reserve() tests `bytes` first while commit() tests
    // `out` first. The other pointers stay null.
    KvObject **out = nullptr;
    _KvUnicodeWriter *writer = nullptr;
    KvBytesWriter *bytes = nullptr;  // with bytesPos: the output pointer inside it
    char **bytesPos = nullptr;
};

// Reserves `length` ASCII characters and hands back a function to store character i.
struct Reserved {
    // Borrowed memory that belongs to the str or writer. `kind` is the width of a character in
    // bytes (1, 2 or 4), and `base` is the index where the new text starts, nonzero when a str
    // writer already holds text.
    void *data = nullptr;
    int kind = 1;
    Kv_ssize_t base = 0;
    void put(Kv_ssize_t i, char c) const noexcept {
        Kv_ssize_t at = base + i;
        if (kind == 1) static_cast<uint8_t *>(data)[at] = static_cast<uint8_t>(c);
        else if (kind == 2) static_cast<uint16_t *>(data)[at] = static_cast<uint16_t>(c);
        else static_cast<uint32_t *>(data)[at] = static_cast<uint32_t>(c);
    }
};

// Makes room without publishing anything: the text counts as written once commit() runs. `*str` is
// set just for the new-str target, and the caller carries it to commit(). False means the
// allocation failed and nothing may be stored through `r`.
bool reserve(TextSink &sink, Kv_ssize_t length, Kv_UCS4 maxchar, KvObject **str, Reserved *r) noexcept {
    if (sink.bytes) {
        // Growing may move the buffer, so the caller's position is replaced by the returned
        // pointer before anything is written through it.
        char *p = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(sink.bytes, length, *sink.bytesPos));
        if (!p) return false;
        *sink.bytesPos = p;
        r->data = p;
        r->kind = 1;
        r->base = 0;
        return true;
    }
    if (sink.out) {
        *str = maxchar == 127 ? _KvUnicode_NewAscii(length) : KvUnicode_New(length, maxchar);
        if (!*str) return false;
        r->data = strData(*str);
        // One byte per character is right because both callers pass a maxchar of at most 127.
        r->kind = 1;
        r->base = 0;
        return true;
    }
    if (_KvUnicodeWriter_PrepareInternal(sink.writer, length, maxchar) < 0) return false;
    // The buffer and its kind are read after the preparing call, so that they describe the storage
    // the text will really go into.
    r->data = sink.writer->chars;
    r->kind = sink.writer->kind;
    r->base = sink.writer->written;
    return true;
}

// Runs last, after the final character is stored, so a conversion that fails midway never hands
// out a half-written str or advances a writer's length.
void commit(TextSink &sink, KvObject *str, Kv_ssize_t length) noexcept {
    if (sink.out) *sink.out = str;
    else if (sink.bytes) *sink.bytesPos += length;
    else sink.writer->written += length;
}

// The number of decimal places of v, at least one.
int decimalWidth(uint64_t v) noexcept {
    static constexpr uint64_t kPowers[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                           10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                           100000000000ull, 1000000000000ull, 10000000000000ull,
                                           100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                           100000000000000000ull, 1000000000000000000ull,
                                           10000000000000000000ull};
    // Counts how many powers of ten v reaches: 1000 passes 10, 100 and 1000 but not 10000, giving
    // 4. The bound of 20 keeps the index inside the table and is also the width of the largest
    // uint64_t.
    int w = 1;
    while (w < 20 && v >= kPowers[w]) ++w;
    return w;
}

// Writes the decimal places of v so that the last one ends just before `end`.
void writeDecimalBackwards(char *end, uint64_t v) noexcept {
    char *p = end;
    // Peels off two places per division: 12345 stores "45", then "23", and leaves 1 for the
    // single-character case below. The caller must have sized the space with decimalWidth(), as
    // nothing here checks for room.
    while (v >= 100) {
        unsigned pair = static_cast<unsigned>(v % 100);
        v /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * pair, 2);
    }
    if (v >= 10) std::memcpy(p - 2, kDigitPairs + 2 * v, 2);
    else p[-1] = static_cast<char>('0' + v);
}

// The magnitude of an int of at most two digits, which fits one machine word. The pending
// signal check runs once per digit, where the general digit loop makes it; false when a
// signal handler raised.
bool loadWordValue(KvLongObject *a, Kv_ssize_t n, uint64_t *out) noexcept {
    uint64_t v = 0;
    // Digits are stored least significant first, so the walk starts at the top and shifts the
    // value up before adding the next one. With n equal to 0 the loop is skipped and the value is
    // 0.
    for (Kv_ssize_t i = n - 1; i >= 0; --i) {
        v = (v << kDigitBits) | a->long_value.ob_digit[i];
        if (KvErr_CheckSignals() < 0) return false;
    }
    *out = v;
    return true;
}

// The str of an int of at most two digits, its text written in place; null with an error set
// when a signal handler raised.
KvObject *smallIntStr(KvLongObject *a, Kv_ssize_t n) noexcept {
    uint64_t v = 0;
    if (!loadWordValue(a, n, &v)) return nullptr;
    bool negative = longIsNegative(a);
    // One extra character for the minus sign; the number is written from the right end, which
    // leaves data[0] free for it.
    Kv_ssize_t total = decimalWidth(v) + (negative ? 1 : 0);
    KvObject *str = _KvUnicode_NewAscii(total);
    if (!str) return nullptr;
    // The characters of an ASCII str directly follow its header, hence the step of one whole
    // header.
    char *data = reinterpret_cast<char *>(_KvASCIIObject_CAST(str) + 1);
    writeDecimalBackwards(data + total, v);
    if (negative) data[0] = '-';
    return str;
}

// Writes the decimal text of an int to the sink; returns 0, or -1 with an error set. Up to two
// digits go through one machine word. Longer ints are rebuilt as base 10^9 places in a scratch
// array, least significant first, which costs time quadratic in the digit count, then printed from
// right to left.
int toDecimal(KvObject *aa, TextSink sink) noexcept {
    if (!aa || !KvLong_Check(aa)) {
        KvErr_BadInternalCall();
        return -1;
    }
    KvLongObject *a = asLong(aa);
    Kv_ssize_t n = longDigitCount(a);
    bool negative = longIsNegative(a);
    // A cheap early refusal, made before the quadratic work. With 30-bit digits and a limit of
    // 640, 640 / 90 is 7, so ints from 81 digits up are refused; the smallest of these, 2^2400,
    // already has 723 decimal digits. Lengths nearer the limit are settled by the exact test
    // further down.
    if (n >= 73) {
        int32_t limit = digitLimit();
        if (limit > 0 && (n - 11) / 10 >= limit / 90) {
            limitError(limit);
            return -1;
        }
    }
    if (n <= 2) {
        if (sink.out) return (*sink.out = smallIntStr(a, n)) != nullptr ? 0 : -1;
        uint64_t v = 0;
        if (!loadWordValue(a, n, &v)) return -1;
        Kv_ssize_t total = decimalWidth(v) + (negative ? 1 : 0);
        KvObject *str = nullptr;
        Reserved r;
        if (!reserve(sink, total, 127, &str, &r)) return -1;
        if (r.kind == 1) {
            char *data = static_cast<char *>(r.data) + r.base;
            writeDecimalBackwards(data + total, v);
            if (negative) data[0] = '-';
        } else {
            // A writer with wider characters can't take raw bytes, so the text is built here first
            // and stored one by one. The longest case is a sign and 20 places, which fits.
            char text[24];
            writeDecimalBackwards(text + total, v);
            if (negative) text[0] = '-';
            for (Kv_ssize_t i = 0; i < total; ++i) r.put(i, text[i]);
        }
        commit(sink, str, total);
        return 0;
    }
    int32_t limit = digitLimit();
    // Upper bound on the base 10^9 places. A 30-bit digit holds slightly more than one place,
    // about 1.0034, and the n / 99 term covers that excess.
    Kv_ssize_t cap = 1 + n + n / 99;
    auto *pout = static_cast<uint32_t *>(KvMem_Malloc(static_cast<size_t>(cap) * sizeof(uint32_t)));
    if (!pout) {
        KvErr_NoMemory();
        return -1;
    }
    Kv_ssize_t size = 0;
    // Horner's scheme from the top digit down: each round multiplies the number in pout by
    // 2^kDigitBits and adds the next digit, which enters as the initial carry.
    for (Kv_ssize_t i = n - 1; i >= 0; --i) {
        uint64_t carry = a->long_value.ob_digit[i];
        for (Kv_ssize_t j = 0; j < size; ++j) {
            uint64_t z = (static_cast<uint64_t>(pout[j]) << kDigitBits) | carry;
            carry = z / kDecimalBase;
            pout[j] = static_cast<uint32_t>(z - carry * kDecimalBase);
        }
        // The leftover carry can need two new places: a carry of 1073741823 appends 73741823 and
        // then 1.
        while (carry) {
            pout[size++] = static_cast<uint32_t>(carry % kDecimalBase);
            carry /= kDecimalBase;
        }
        // Checked once per digit so that a long conversion can be interrupted; the scratch array
        // must be released on this way out too.
        if (KvErr_CheckSignals() < 0) {
            KvMem_Free(pout);
            return -1;
        }
    }
    // A value of zero produces no places, yet the code below reads pout[size - 1].
    if (size == 0) pout[size++] = 0;
    // Every place below the top one prints as nine characters, while the top prints without
    // leading zeros. Places {234567890, 12} give 1 + 9, and the loop adds one for the second
    // character of 12: 11 in total.
    Kv_ssize_t strlen = (negative ? 1 : 0) + 1 + (size - 1) * kDecimalShift;
    for (uint32_t rem = pout[size - 1]; rem >= 10; rem /= 10) ++strlen;
    // The exact test; the minus sign does not count towards the limit. It comes before reserve(),
    // so a refused int leaves the sink untouched.
    if (strlen > kDigitLimitThreshold && limit > 0 && strlen - (negative ? 1 : 0) > limit) {
        KvMem_Free(pout);
        limitError(limit);
        return -1;
    }
    KvObject *str = nullptr;
    Reserved r;
    if (!reserve(sink, strlen, 127, &str, &r)) {
        KvMem_Free(pout);
        return -1;
    }
    Kv_ssize_t p = strlen;
    for (Kv_ssize_t i = 0; i < size - 1; ++i) {
        uint32_t rem = pout[i];
        // Runs a fixed nine times to keep inner zeros: places {5, 1} must read 1000000005, not 15.
        for (int j = 0; j < kDecimalShift; ++j) {
            r.put(--p, static_cast<char>('0' + rem % 10));
            rem /= 10;
        }
    }
    uint32_t rem = pout[size - 1];
    // The top place stops when nothing is left, so it gets no leading zeros, and the loop form
    // still prints one '0' for a zero.
    do {
        r.put(--p, static_cast<char>('0' + rem % 10));
        rem /= 10;
    } while (rem != 0);
    if (negative) r.put(--p, '-');
    KvMem_Free(pout);
    commit(sink, str, strlen);
    return 0;
}

// Writes the text in base 2, 8 or 16, with a 0b, 0o or 0x prefix if `alternate` is set. A base
// other than 2 or 8 is treated as 16, so callers must keep others out. No digit limit applies, as
// the work grows linearly with the length.
int toPow2Base(KvObject *aa, int base, bool alternate, TextSink sink) noexcept {
    if (!aa || !KvLong_Check(aa)) {
        KvErr_BadInternalCall();
        return -1;
    }
    KvLongObject *a = asLong(aa);
    int bits = base == 2 ? 1 : base == 8 ? 3 : 4;
    bool negative = longIsNegative(a);
    int64_t nbits = _KvLong_NumBits(aa);
    // Bits rounded up to whole characters, with one for zero: 255 in base 16 has 8 bits, (8 + 3) /
    // 4 is 2, and the prefix makes 4. This must match exactly what the loop below writes, since p
    // counts down from it to 0.
    Kv_ssize_t sz = nbits == 0 ? 1 : static_cast<Kv_ssize_t>((nbits + bits - 1) / bits);
    sz += (negative ? 1 : 0) + (alternate ? 2 : 0);
    KvObject *str = nullptr;
    Reserved r;
    // 'x' is the highest character this function can write, so it serves as maxchar.
    if (!reserve(sink, sz, 'x', &str, &r)) return -1;
    Kv_ssize_t p = sz;
    Kv_ssize_t n = longDigitCount(a);
    if (n == 0) {
        r.put(--p, '0');
    } else {
        uint64_t accum = 0;
        int accumbits = 0;
        for (Kv_ssize_t i = 0; i < n; ++i) {
            accum |= static_cast<uint64_t>(a->long_value.ob_digit[i]) << accumbits;
            accumbits += kDigitBits;
            do {
                unsigned d = static_cast<unsigned>(accum & ((1u << bits) - 1));
                r.put(--p, static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
                accumbits -= bits;
                accum >>= bits;
            } while (i < n - 1 ? accumbits >= bits : accum > 0);
        }
    }
    if (alternate) {
        // Text is stored backwards, so the letter comes before the '0' and the sign comes last,
        // reading "-0xff".
        r.put(--p, base == 2 ? 'b' : base == 8 ? 'o' : 'x');
        r.put(--p, '0');
    }
    if (negative) r.put(--p, '-');
    commit(sink, str, sz);
    return 0;
}

}  // namespace

KvObject *longRepr(KvObject *v) noexcept {
    if (v && KvLong_Check(v)) {
        // Nearly every int printed is this small: its str is made without the general
        // conversion's set-up.
        KvLongObject *a = asLong(v);
        // Null and non-int arguments skip this shortcut and reach toDecimal(), which sets the
        // error.
        Kv_ssize_t n = longDigitCount(a);
        if (n <= 2) return smallIntStr(a, n);
    }
    KvObject *s = nullptr;
    if (toDecimal(v, TextSink{&s, nullptr}) < 0) return nullptr;
    return s;
}

}  // namespace kv

using namespace kv;

extern "C" {

// Value of each byte as a digit; 37 for anything that is no digit in any base.
const unsigned char _KvLong_DigitValue[256] = {
#define X37 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37
    X37, X37, X37,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 37, 37, 37, 37, 37, 37,
    37, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 37, 37, 37, 37,
    37, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 37, 37, 37, 37,
    X37, X37, X37, X37, X37, X37, X37, X37,
#undef X37
};

// Bases other than 10 always carry their prefix here.
KvObject *_KvLong_Format(KvObject *v, int base) noexcept {
    KvObject *s = nullptr;
    int rc = base == 10 ? toDecimal(v, TextSink{&s, nullptr}) : toPow2Base(v, base, true, TextSink{&s, nullptr});
    return rc < 0 ? nullptr : s;
}

int _KvLong_FormatIntoWriter(_KvUnicodeWriter *writer, KvObject *v, int base, int alternate) noexcept {
    if (base == 10) return toDecimal(v, TextSink{nullptr, writer});
    return toPow2Base(v, base, alternate != 0, TextSink{nullptr, writer});
}

// Parses optional space, sign, base prefix, digits with single underscores between them, and
// trailing space. Returns a new reference, or null with an error set. `*pend` is set on success
// and for an invalid literal, but left alone when the base, length or memory is at fault.
KvObject *KvLong_FromString(const char *str, char **pend, int base) noexcept {
    if (base != 0 && (base < 2 || base > 36)) {
        KvErr_SetString(KvExc_ValueError, "int() arg 2 must be >= 2 and <= 36");
        return nullptr;
    }
    const char *orig = str;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    while (*s && isSpace(*s)) ++s;
    int sign = 1;
    if (*s == '+') ++s;
    else if (*s == '-') {
        ++s;
        sign = -1;
    }
    bool leadingZero = false;
    bool prefixed = false;
    if (base == 0) {
        if (s[0] != '0') base = 10;
        else if (s[1] == 'x' || s[1] == 'X') base = 16;
        else if (s[1] == 'o' || s[1] == 'O') base = 8;
        else if (s[1] == 'b' || s[1] == 'B') base = 2;
        else {
            base = 10;
            // With base 0, a leading zero without a base letter is accepted for a zero value
            // alone: "00" passes, "012" is refused after conversion, once the value is known.
            leadingZero = true;
        }
        prefixed = base != 10;
    } else if (s[0] == '0' && ((base == 16 && (s[1] == 'x' || s[1] == 'X')) || (base == 8 && (s[1] == 'o' || s[1] == 'O')) ||
                               (base == 2 && (s[1] == 'b' || s[1] == 'B')))) {
        prefixed = true;
    }
    // Errors name the detected base, so a bad "0x" literal read with base 0 reports 16.
    int messageBase = base;
    if (prefixed) {
        s += 2;
        // One underscore may follow the prefix, as in "0x_ff"; a second one is caught by the test
        // below.
        if (*s == '_') ++s;
    }
    // These are declared ahead of the first `goto invalid` because C++ forbids jumping past an
    // initialisation; later locals live in inner blocks for the same reason.
    const unsigned char *start = s;
    const unsigned char *end = nullptr;
    KvObject *result = nullptr;
    Kv_ssize_t count = 0;
    const unsigned char *tail = nullptr;
    KvLongObject *z = nullptr;
    if (*s == '_') goto invalid;
    {
        const unsigned char *p = s;
        unsigned char prev = 0;
        // The table's 37 exceeds any base, so the terminating NUL ends this loop like other
        // non-digits. `count` leaves out underscores, and both the length limit and the size
        // estimates rely on that.
        while (_KvLong_DigitValue[*p] < base || *p == '_') {
            if (*p == '_') {
                if (prev == '_') {
                    end = p - 1;  // position of the first underscore of the pair
                    goto invalid;
                }
            } else {
                ++count;
            }
            prev = *p;
            ++p;
        }
        if (prev == '_') {
            end = p - 1;
            goto invalid;
        }
        // Catches an empty string, a lone sign and a bare prefix such as "0x".
        if (count == 0) {
            end = p;
            goto invalid;
        }
        end = p;
    }
    // Whatever follows the digits is judged before the length limit or any arithmetic: text
    // with junk after a long digit run is an invalid literal, not an over-long one.
    tail = end;
    while (*tail && isSpace(*tail)) ++tail;
    if (*tail != '\0') {
        end = tail;
        goto invalid;
    }
    // True for powers of two, where each character maps to k whole bits and the int is packed
    // without multiplication. This path needs no digit limit.
    if ((base & (base - 1)) == 0) {
        int k = base == 2 ? 1 : base == 4 ? 2 : base == 8 ? 3 : base == 16 ? 4 : 5;
        // Keeps count * k plus the rounding term below from overflowing.
        if (count > (KV_SSIZE_T_MAX - 30) / k) {
            KvErr_SetString(KvExc_ValueError, "int string too large to convert");
            return nullptr;
        }
        Kv_ssize_t ndig = (count * k + kDigitBits - 1) / kDigitBits;
        z = _KvLong_New(ndig);
        if (!z) return nullptr;
        twodigits accum = 0;
        int bitsInAccum = 0;
        Kv_ssize_t di = 0;
        // Goes from the last character to the first, as ob_digit starts with the least significant
        // digit. Bits gather in accum until a full digit can be stored, and the surplus stays for
        // the next.
        for (const unsigned char *p = end; --p >= start;) {
            if (*p == '_') continue;
            accum |= static_cast<twodigits>(_KvLong_DigitValue[*p]) << bitsInAccum;
            bitsInAccum += k;
            if (bitsInAccum >= kDigitBits) {
                z->long_value.ob_digit[di++] = static_cast<digit>(accum & kDigitMask);
                accum >>= kDigitBits;
                bitsInAccum -= kDigitBits;
            }
        }
        if (bitsInAccum) z->long_value.ob_digit[di++] = static_cast<digit>(accum);
        while (di < ndig) z->long_value.ob_digit[di++] = 0;
    } else {
        // Applies to every base that isn't a power of two, not just 10, because all of them use
        // the quadratic loop below.
        int32_t limit = digitLimit();
        if (count > kDigitLimitThreshold && limit > 0 && count > limit) {
            KvErr_Format(KvExc_ValueError,
                         "Exceeds the limit (%d digits) for integer string conversion: value has %zd digits; "
                         "use sys.set_int_max_str_digits() to increase the limit",
                         limit, count);
            return nullptr;
        }
        // Groups of convwidth digits fold into the value with one multiply-add each.
        int convwidth = 0;
        twodigits convmultmax = 1;
        // Finds the largest power of the base still below kDigitBase. For base 10 and 30-bit
        // digits that is 10^9, so groups hold 9 characters.
        while (convmultmax * static_cast<twodigits>(base) < kDigitBase) {
            convmultmax *= static_cast<twodigits>(base);
            ++convwidth;
        }
        double estimate = static_cast<double>(count) * (std::log(static_cast<double>(base)) / std::log(static_cast<double>(kDigitBase))) + 1.0;
        if (estimate > static_cast<double>(kMaxLongDigits)) {
            KvErr_SetString(KvExc_OverflowError, "too many digits in integer");
            return nullptr;
        }
        // Truncation is made up for by the 1.0 added above: 20 decimal characters need about 2.21
        // digits of 30 bits, the estimate is 3.21, and 3 are allocated.
        Kv_ssize_t allocated = static_cast<Kv_ssize_t>(estimate);
        z = _KvLong_New(allocated);
        if (!z) return nullptr;
        Kv_ssize_t used = 0;
        const unsigned char *p = start;
        while (p < end) {
            twodigits c = 0;
            int i = 0;
            for (; i < convwidth && p < end; ++p) {
                if (*p == '_') continue;
                c = c * static_cast<twodigits>(base) + _KvLong_DigitValue[*p];
                ++i;
            }
            twodigits convmult = convmultmax;
            // A short last group scales by base^i instead. In "1234567890123" the second group is
            // "0123", so the value becomes 123456789 * 10^4 + 123. Here i is at least 1, because a
            // trailing underscore was refused earlier.
            if (i != convwidth) {
                convmult = base;
                for (int j = 1; j < i; ++j) convmult *= static_cast<twodigits>(base);
            }
            // Fetched anew for each group, since z may have been replaced by a larger object in
            // the previous round.
            digit *pz = z->long_value.ob_digit;
            for (Kv_ssize_t j = 0; j < used; ++j) {
                c += static_cast<twodigits>(pz[j]) * convmult;
                pz[j] = static_cast<digit>(c & kDigitMask);
                c >>= kDigitBits;
            }
            if (c) {
                if (used < allocated) {
                    pz[used++] = static_cast<digit>(c);
                } else {
                    // Covers a floating-point estimate that came out one digit short. Just the
                    // `used` digits are copied, as the rest were never written.
                    KvLongObject *bigger = _KvLong_New(allocated + 1);
                    if (!bigger) {
                        Kv_DECREF(z);
                        return nullptr;
                    }
                    std::memcpy(bigger->long_value.ob_digit, pz, static_cast<size_t>(used) * sizeof(digit));
                    bigger->long_value.ob_digit[used++] = static_cast<digit>(c);
                    Kv_DECREF(z);
                    z = bigger;
                    ++allocated;
                }
            }
        }
        if (used == 0) z->long_value.ob_digit[0] = 0;   // compact readers look at digit 0
        // The object was created with the estimated size, so its real length and sign are set here
        // before other helpers read it.
        longSetSignAndSize(z, used ? 1 : 0, used);
    }
    end = tail;
    z = _KvLong_TrimZeroDigits(z);
    if (leadingZero && longDigitCount(z) != 0) {
        // `end` already points past the trailing space, so that is what `*pend` receives for this
        // error.
        Kv_CLEAR(z);
        messageBase = 0;
        goto invalid;
    }
    // "-0" skips this branch and becomes plain zero.
    if (sign < 0 && longDigitCount(z) != 0) {
        // The range is tested on the negated value, which is the one returned. A small result uses
        // the shared object; otherwise z, still held by nobody else, has its sign flipped in
        // place.
        if (longIsCompact(z) && isSmallInt(-longCompactValue(z))) {
            Kv_ssize_t c = longCompactValue(z);
            Kv_DECREF(z);
            result = smallInt(-c);
        } else {
            longFlipSign(z);
            result = reinterpret_cast<KvObject *>(z);
        }
    } else {
        result = _KvLong_CanonicalSmall(z);
    }
    if (pend) *pend = const_cast<char *>(reinterpret_cast<const char *>(end));
    return result;

invalid:
    // `end` is still null when the digits began with an underscore, and then `s` marks the spot.
    if (pend) *pend = const_cast<char *>(reinterpret_cast<const char *>(end ? end : s));
    {
        // Quotes from the start of the original text, including space, sign and prefix that `s`
        // has moved past, and cuts it at 200 bytes.
        size_t len = std::strlen(orig);
        if (len > 200) len = 200;
        KvObject *text = KvUnicode_DecodeUTF8(orig, static_cast<Kv_ssize_t>(len), nullptr);
        if (!text) return nullptr;
        KvErr_Format(KvExc_ValueError, "invalid literal for int() with base %d: %.200R", messageBase, text);
        Kv_DECREF(text);
    }
    return nullptr;
}

}  // extern "C"

extern "C" {

// The caller passes one non-null target, either `out`, `writer`, or `bytes_writer` together with
// `bytes_pos`, and null for the rest.
int _KvLong_ToDecimalText(KvObject *v, KvObject **out, _KvUnicodeWriter *writer, KvBytesWriter *bytes_writer,
                          char **bytes_pos) noexcept {
    return kv::toDecimal(v, kv::TextSink{out, writer, bytes_writer, bytes_pos});
}

// Takes the same targets as the decimal entry point. Base 10 is not redirected here and would come
// out as hex, so it must go to _KvLong_ToDecimalText.
int _KvLong_FormatPow2Base(KvObject *v, int base, int alternate, KvObject **out, _KvUnicodeWriter *writer,
                           KvBytesWriter *bytes_writer, char **bytes_pos) noexcept {
    return kv::toPow2Base(v, base, alternate != 0, kv::TextSink{out, writer, bytes_writer, bytes_pos});
}

}  // extern "C"

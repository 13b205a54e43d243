// Modules/binascii/binascii_base85.cpp: Ascii85 (with its "z" and "y" short forms and the "<~ ~>"
// delimiters) and Base85 with a caller-chosen alphabet. Both map 4 bytes, big-endian, to 5
// digits, and a final partial group of r bytes to r + 1 digits.

#include "binascii_internal.h"

#include "internal/ref.h"

namespace kv::binascii {
namespace {

// Converts bytes to Ascii85 and Base85 text and back. The decoders feed digits into a Group, which
// refuses a digit that would exceed 32 bits and writes four bytes after the fifth. A short last
// group is completed with the highest digit, 84, and cut to its real bytes. The encoders load four
// bytes, zero-filled at the end, split them into five digits, and wrap the finished text in place.
// Output lengths are bounded before the buffer is opened, so the writing loops need no room
// checks.
constexpr char kBase85Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
constexpr uint32_t kPow85[] = {1, 85, 7225, 614125, 52200625};

// Bytes outside the alphabet map to 0xFF, which the decoder's test against 85 turns away.
struct Base85Table {
    unsigned char v[256];
    constexpr Base85Table() : v{} {
        for (unsigned char &x : v) x = 0xFF;
        for (int i = 0; i < 85; ++i) v[static_cast<unsigned char>(kBase85Chars[i])] = static_cast<unsigned char>(i);
    }
};
constexpr Base85Table kBase85Table;

/// One group of up to five digits.
struct Group {
    uint32_t acc = 0;
    int digits = 0;
    /// Adds a digit; false when the group's value no longer fits 32 bits.
    bool add(uint32_t v) noexcept {
        // Four digits reach at most 85^4 - 1, so only the fifth can overflow. 0x3030303 * 85 is
        // exactly 0xFFFFFFFF, so the first test keeps the product in range and the second checks
        // the room left for v. A refused digit leaves the group unchanged.
        if (digits == 4 && (acc > 0x3030303u || acc * 85u > 0xFFFFFFFFu - v)) return false;
        acc = acc * 85 + v;
        ++digits;
        return true;
    }
    // Writes the top `bytes` bytes of the value and empties the group for the next one, so
    // anything that inspects acc has to run first.
    void emit(unsigned char *out, Kv_ssize_t &w, int bytes) noexcept {
        for (int k = 0; k < bytes; ++k) out[w++] = static_cast<unsigned char>(acc >> (24 - 8 * k));
        acc = 0;
        digits = 0;
    }
};

/// Whether a final group of c bytes, completed with digits 84, carries bits the encoder
/// would not have written.
bool dirtyPadding(uint32_t acc, int c) noexcept {
    // Clears the bits below the c real bytes, as the encoder's zero fill does, and compares the
    // leading c + 1 digits. For c = 1, digits 20, 75 are what byte 65 encodes to; digits 20, 76
    // also decode to 65, but the cleared value gives 1775 against 1776, so they are reported. c is
    // 1 to 3, which keeps the shift at 24 or less.
    int p = 4 - c;
    int s = 8 * p;
    return ((acc >> s) << s) / kPow85[p] != acc / kPow85[p];
}

/// The five digits of a 32-bit value, most significant first.
void digitsOf(uint32_t x, unsigned char (&d)[5]) noexcept {
    for (int k = 4; k >= 0; --k) {
        d[k] = static_cast<unsigned char>(x % 85);
        x /= 85;
    }
}

// With r below 4 the missing low bytes read as zero and p is not read past r.
uint32_t groupValue(const unsigned char *p, Kv_ssize_t r) noexcept {
    uint32_t x = 0;
    for (int k = 0; k < 4; ++k) x = x << 8 | (k < r ? p[k] : 0);
    return x;
}

}  // namespace

// argv: data, foldspaces, adobe, ignorechars, canonical
KvObject *ascii85Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, ignorechars;
    bool foldspaces, adobe, canonical;
    if (data.fromAscii(argv[0]) < 0 || truthArg(argv[1], false, &foldspaces) < 0 ||
        truthArg(argv[2], false, &adobe) < 0 || (argv[3] && ignorechars.fromBuffer(argv[3]) < 0) ||
        truthArg(argv[4], false, &canonical) < 0)
        return nullptr;
    IgnoreSet ignored(ignorechars, true);
    const unsigned char *in = data.data;
    Kv_ssize_t n = data.len;
    // The closing "~>" is required as the very last two bytes, the opening "<~" is optional. The
    // length is tested again after the cut, so in "<~>" the one tilde cannot serve both
    // delimiters.
    if (adobe) {
        if (n < 2 || in[n - 2] != '~' || in[n - 1] != '>')
            return codecError(st, "Ascii85 encoded byte sequences must end with b'~>'");
        n -= 2;
        if (n >= 2 && in[0] == '<' && in[1] == '~') {
            in += 2;
            n -= 2;
        }
    }
    // A short form grows from one character to four bytes, so it is counted apart from the digits.
    // One "z" and six digits give (6 + 4) / 5 * 4 + 4 = 12. A "y" that is not accepted as a short
    // form only makes the bound larger.
    Kv_ssize_t folded = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) folded += in[i] == 'y' || in[i] == 'z';
    Kv_ssize_t bound = (n - folded + 4) / 5 * 4;
    if (folded > (KV_SSIZE_T_MAX - bound) / 4) return codecError(st, "Too much Ascii85 data");

    Output output;
    unsigned char *out = output.open(bound + 4 * folded);
    if (!out) return nullptr;
    Kv_ssize_t w = 0;
    Group g;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        unsigned char b = in[i];
        if (b >= '!' && b <= 'u') {
            if (!g.add(b - '!')) return codecError(st, "Ascii85 overflow");
            if (g.digits == 5) {
                // Five zero digits, "!!!!!", mean the same as "z", so the canonical form admits
                // only the latter.
                if (canonical && g.acc == 0)
                    return codecError(st, "Non-canonical encoding, use 'z' for all-zero groups");
                g.emit(out, w, 4);
            }
        } else if (b == 'z' || (b == 'y' && foldspaces)) {
            // A short form stands for a whole group and is valid only between groups. It writes
            // its bytes directly and leaves the Group empty.
            if (g.digits != 0) {
                KvErr_Format(st->error_class, "'%c' inside Ascii85 5-tuple", b);
                return nullptr;
            }
            for (int k = 0; k < 4; ++k) out[w++] = b == 'z' ? 0 : ' ';
        } else if (!ignored.contains(b)) {
            KvErr_Format(st->error_class, "Non-Ascii85 digit found: %c", b);
            return nullptr;
        }
    }
    // One digit carries less than 8 bits and cannot yield a byte.
    if (g.digits == 1) return codecError(st, "Incomplete Ascii85 group");
    if (g.digits > 1) {
        int c = g.digits - 1;
        // The encoder drops the low digits, which rounds the value down, so the fill must round
        // up. Digits 20, 75 completed with zeros would decode to 64; completed with 84s they give
        // back 65. The fill itself can overflow, as it does for "uu".
        while (g.digits < 5)
            if (!g.add(84)) return codecError(st, "Ascii85 overflow");
        if (canonical && dirtyPadding(g.acc, c)) return codecError(st, "Non-zero padding bits");
        g.emit(out, w, c);
    }
    return output.finish(w);
}

// argv: data, foldspaces, wrapcol, pad, adobe
KvObject *ascii85Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data;
    bool foldspaces, pad, adobe;
    uint64_t width;
    if (data.fromBuffer(argv[0]) < 0 || truthArg(argv[1], false, &foldspaces) < 0 || sizeArg(argv[2], &width) < 0 ||
        truthArg(argv[3], false, &pad) < 0 || truthArg(argv[4], false, &adobe) < 0)
        return nullptr;
    if (adobe && width == 1) width = 2;  // a line of "~" alone would split the closing "~>"
    auto n = static_cast<uint64_t>(data.len);
    uint64_t r = n % 4;
    // n = 5 gives two groups, 10 digits, less 4 - 1 = 3 without pad: 7. Short forms make the real
    // text shorter, so this is an upper bound.
    uint64_t count = (n + 3) / 4 * 5 + (adobe ? 4 : 0) - (!pad && r ? 4 - r : 0);
    uint64_t length = wrappedLength(count, width);
    if (length > static_cast<uint64_t>(KV_SSIZE_T_MAX)) return codecError(st, "Too much data for Ascii85");

    Output output;
    unsigned char *out = output.open(static_cast<Kv_ssize_t>(length));
    if (!out) return nullptr;
    Kv_ssize_t w = 0;
    if (adobe) {
        out[w++] = '<';
        out[w++] = '~';
    }
    for (Kv_ssize_t i = 0; i < data.len; i += 4) {
        Kv_ssize_t left = data.len - i < 4 ? data.len - i : 4;
        uint32_t x = groupValue(data.data + i, left);
        // An unpadded partial group of zeros must be spelled out in digits, since "z" would decode
        // to four bytes and lengthen the data.
        if ((left == 4 || pad) && x == 0) {
            out[w++] = 'z';
            continue;
        }
        if (left == 4 && foldspaces && x == 0x20202020u) {
            out[w++] = 'y';
            continue;
        }
        unsigned char d[5];
        digitsOf(x, d);
        // With pad a partial group gets all five digits, so decoding returns the zero fill as part
        // of the data.
        int emit = left == 4 || pad ? 5 : static_cast<int>(left) + 1;
        for (int k = 0; k < emit; ++k) out[w++] = static_cast<unsigned char>('!' + d[k]);
    }
    if (adobe) {
        out[w++] = '~';
        out[w++] = '>';
    }
    if (width && w) {
        w = wrapLinesInPlace(out, w, width);
        // Wrapping may leave ">" alone on the last line. Swapping the newline with the tilde
        // before it turns "~", newline, ">" into newline, "~>", without changing the length.
        if (adobe && w >= 3 && out[w - 2] == '\n') {
            out[w - 2] = '~';
            out[w - 3] = '\n';
        }
    }
    return output.finish(w);
}

// argv: data, alphabet, ignorechars, canonical
KvObject *base85Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, ignorechars;
    bool canonical;
    if (data.fromAscii(argv[0]) < 0) return nullptr;
    Ref keep;
    const unsigned char *table = kBase85Table.v;
    // The custom table is read from the bytes object held by `keep`, which has to stay in scope
    // until decoding is done. Base85 has no pad character, hence the -1.
    if (argv[1]) {
        if (alphabetArg("a2b_base85", argv[1]) < 0) return nullptr;
        keep.reset(decodeTableFor(st, argv[1], 85, -1));
        if (!keep) return nullptr;
        table = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(keep.get()));
    }
    if ((argv[2] && ignorechars.fromBuffer(argv[2]) < 0) || truthArg(argv[3], false, &canonical) < 0) return nullptr;
    IgnoreSet ignored(ignorechars, true);
    const unsigned char *in = data.data;
    Kv_ssize_t n = data.len;
    Output output;
    unsigned char *out = output.open((n + 4) / 5 * 4);
    if (!out) return nullptr;
    Kv_ssize_t w = 0;
    Group g;
    // Rounds an input position down to a multiple of five, so 12 is reported as 10. Ignored bytes
    // count as positions too.
    auto overflow = [&](Kv_ssize_t at) {
        KvErr_Format(st->error_class, "Base85 overflow in hunk starting at byte %zd", at / 5 * 5);
        return nullptr;
    };
    for (Kv_ssize_t i = 0; i < n; ++i) {
        unsigned v = table[in[i]];
        if (v >= 85) {
            if (ignored.contains(in[i])) continue;
            KvErr_Format(st->error_class, "bad Base85 character at position %zd", i);
            return nullptr;
        }
        if (!g.add(v)) return overflow(i);
        if (g.digits == 5) g.emit(out, w, 4);
    }
    if (g.digits == 1) return codecError(st, "Incomplete Base85 group");
    if (g.digits > 1) {
        int c = g.digits - 1;
        // The completing digits count as positions after the input.
        for (Kv_ssize_t at = n; g.digits < 5; ++at)
            if (!g.add(84)) return overflow(at);
        // Has to come before emit, which clears acc.
        if (canonical && dirtyPadding(g.acc, c)) return codecError(st, "Non-zero padding bits");
        g.emit(out, w, c);
    }
    return output.finish(w);
}

// argv: data, pad, wrapcol, alphabet
KvObject *base85Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, alphabet;
    bool pad;
    uint64_t wrapcol;
    if (data.fromBuffer(argv[0]) < 0 || truthArg(argv[1], false, &pad) < 0 || sizeArg(argv[2], &wrapcol) < 0)
        return nullptr;
    if (argv[3]) {
        if (alphabet.fromBuffer(argv[3]) < 0) return nullptr;
        if (alphabet.len != 85) {
            KvErr_SetString(KvExc_ValueError, "alphabet must have length 85");
            return nullptr;
        }
    }
    const auto *chars = alphabet.given ? alphabet.data : reinterpret_cast<const unsigned char *>(kBase85Chars);
    auto n = static_cast<uint64_t>(data.len);
    uint64_t r = n % 4;
    uint64_t count = (n + 3) / 4 * 5 - (!pad && r ? 4 - r : 0);
    // Lines hold whole five-digit groups: 12 becomes 10, and 1 to 4 become 5. The Ascii85 encoder
    // keeps the caller's width instead, as its short forms break that alignment.
    uint64_t width = wrapcol == 0 ? 0 : wrapcol <= 4 ? 5 : wrapcol - wrapcol % 5;
    uint64_t length = wrappedLength(count, width);
    if (length > static_cast<uint64_t>(KV_SSIZE_T_MAX)) return codecError(st, "Too much data for Base85");

    Output output;
    unsigned char *out = output.open(static_cast<Kv_ssize_t>(length));
    if (!out) return nullptr;
    Kv_ssize_t w = 0;
    for (Kv_ssize_t i = 0; i < data.len; i += 4) {
        Kv_ssize_t left = data.len - i < 4 ? data.len - i : 4;
        unsigned char d[5];
        digitsOf(groupValue(data.data + i, left), d);
        // r leftover bytes need r + 1 digits; the decoder takes the byte count back from the
        // number of digits.
        int emit = left == 4 || pad ? 5 : static_cast<int>(left) + 1;
        for (int k = 0; k < emit; ++k) out[w++] = chars[d[k]];
    }
    if (width) w = wrapLinesInPlace(out, w, width);
    return output.finish(w);
}

}  // namespace kv::binascii

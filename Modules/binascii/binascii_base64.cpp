// Modules/binascii/binascii_base64.cpp: base64 and base32 with a caller-chosen alphabet, optional
// padding and line wrapping; decoding either lenient (base64 only) or strict with ignored
// bytes and the canonical check of the last group's unused bits.
// Decoders run whole groups through a fast step and fall back to a per-character state
// machine at the first group holding anything but data characters.

#include "binascii_internal.h"

#include <cstring>

#include "internal/ref.h"

namespace kv::binascii {
namespace {

// Converts bytes to base64 and base32 text and back. Both decoders look input bytes up in a
// 256-entry table, where a value at or above the alphabet's length means "not data", and count
// written bytes in w and the current group's characters and pads in q and p. The encoders work out
// the exact output length first, newlines included, write unbroken text and then wrap it in place.
// An error return after the buffer is opened needs no cleanup, because Output discards an
// unfinished buffer in its destructor.
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

/// A 256-entry decode table of an alphabet; the pad byte maps to the alphabet's length.
struct DecodeTable {
    unsigned char v[256];
    constexpr DecodeTable(const char *alphabet, int length, int pad) : v{} {
        // 0xFF lies above every digit value, so one comparison with the alphabet length rejects
        // the pad byte and foreign bytes alike.
        for (unsigned char &x : v) x = 0xFF;
        for (int i = 0; i < length; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        if (pad >= 0) v[pad] = static_cast<unsigned char>(length);
    }
};

constexpr DecodeTable kBase64Table(kBase64Chars, 64, '=');
constexpr DecodeTable kBase32Table(kBase32Chars, 32, -1);

/// The table of the `alphabet` argument, or the built-in one; null with the error set.
const unsigned char *chooseTable(BinasciiModuleState *st, const char *fname, KvObject *alphabet, int length,
                                 const unsigned char *builtin, Ref &keep) noexcept {
    // The built-in table is static and leaves `keep` empty. A custom table is the storage of a
    // bytes object owned by `keep`, so the caller's Ref must live as long as the returned pointer
    // is used.
    if (!alphabet) return builtin;
    if (alphabetArg(fname, alphabet) < 0) return nullptr;
    keep.reset(decodeTableFor(st, alphabet, length, '='));
    return keep ? reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(keep.get())) : nullptr;
}

/// The alphabet of an encoder: the given buffer, which must have `length` bytes.
int encodeAlphabet(KvObject *arg, ByteArg &alphabet, int length) noexcept {
    // An absent alphabet is no error: `alphabet.given` stays false, and the encoders then take
    // their built-in characters.
    if (!arg) return 0;
    if (alphabet.fromBuffer(arg) < 0) return -1;
    if (alphabet.len != length) {
        KvErr_Format(KvExc_ValueError, "alphabet must have length %d", length);
        return -1;
    }
    return 0;
}

KvObject *tooLong(BinasciiModuleState *st, const char *message) noexcept { return codecError(st, message); }

}  // namespace

// argv: data, strict_mode, padded, alphabet, ignorechars, canonical
KvObject *base64Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, ignorechars;
    if (data.fromAscii(argv[0]) < 0) return nullptr;
    bool strictGiven = argv[1] != nullptr, strict = false, padded, canonical;
    if (truthArg(argv[1], false, &strict) < 0 || truthArg(argv[2], true, &padded) < 0) return nullptr;
    Ref keep;
    const unsigned char *table = chooseTable(st, "a2b_base64", argv[3], 64, kBase64Table.v, keep);
    if (!table) return nullptr;
    if (argv[4] && ignorechars.fromBuffer(argv[4]) < 0) return nullptr;
    if (truthArg(argv[5], false, &canonical) < 0) return nullptr;
    // Without an explicit strict_mode, passing ignorechars turns strictness on, so this must
    // follow the conversion of argv[4]. In lenient mode the ignore set is left inactive, since
    // every non-data byte is skipped anyway.
    if (!strictGiven) strict = ignorechars.given;
    IgnoreSet ignored(ignorechars, strict);

    const unsigned char *in = data.data;
    Kv_ssize_t n = data.len;
    Output output;
    // Four characters give at most three bytes, and a partial group is counted as a whole one: 6
    // characters reserve 6 bytes and write at most 4.
    unsigned char *out = output.open((n + 3) / 4 * 3);
    if (!out) return nullptr;
    Kv_ssize_t w = 0, i = 0;
    int q = 0, p = 0;
    unsigned left = 0;
    // Used only when q is 1, where the open group has written nothing and w is a multiple of 3.
    // With w = 6 the message reports 6 / 3 * 4 + 1 = 9 characters.
    auto oneMore = [&] {
        KvErr_Format(st->error_class,
                     "Invalid base64-encoded string: number of data characters (%zd) cannot be 1 more than a "
                     "multiple of 4",
                     w / 3 * 4 + 1);
        return nullptr;
    };
    for (;;) {
        // Whole groups of data characters.
        for (; n - i >= 4; i += 4) {
            unsigned a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
            // Digits stay below 64, a power of two, so their OR does too, while a single non-data
            // value lifts it to 64 or more. On a break i still points at the group's start, and
            // the loop below reads it again.
            if ((a | b | c | d) >= 64) break;
            // "TWFu" has digits 19, 22, 5, 46: 19 << 2 | 22 >> 4 = 77 (M), then 97 (a) and 110 (n)
            // once the casts drop the bits above the low eight.
            out[w++] = static_cast<unsigned char>(a << 2 | b >> 4);
            out[w++] = static_cast<unsigned char>(b << 4 | c >> 2);
            out[w++] = static_cast<unsigned char>(c << 6 | d);
        }
        // This point is reached only on a group boundary. After a finished group the outer loop
        // passes here again even at the end of input, so the checks after the loop see q and left
        // as 0 and not that group's leftovers.
        q = 0;
        left = 0;
        p = 0;
        bool groupDone = false;
        for (; i < n && !groupDone; ++i) {
            unsigned char c = in[i];
            if (padded && c == '=') {
                ++p;
                // Pads belong only after two or three digits and may fill the group to four at
                // most: two after q = 2, one after q = 3.
                if (q >= 2 && q + p <= 4) continue;
                if (!strict || ignored.contains('=')) continue;
                if (q == 1) return oneMore();
                return codecError(st, q == 0 && w == 0 ? "Leading padding not allowed" : "Excess padding not allowed");
            }
            unsigned v = table[c];
            if (v >= 64) {
                if (!strict || ignored.contains(c)) continue;
                return codecError(st, c == '=' ? "Padding not allowed" : "Only base64 data is allowed");
            }
            // A full group with pads followed by data, as in "AA==A", is excess data; "AA=A" has q
            // + p = 3, so its pad stands in the middle of the group.
            if (p > 0 && strict && !ignored.contains('='))
                return codecError(st, q + p == 4 ? "Excess data after padding" : "Discontinuous padding not allowed");
            // Tolerated pads before a data character must not count toward the end of the group.
            // Lenient "AA=A" ends with q = 3 and p = 0 and fails as incorrectly padded; a stale p
            // of 1 would let it pass.
            p = 0;
            // `left` carries the bits not yet written: 6 after the first character, 4 after the
            // second, 2 after the third. The fourth uses them up and hands control back to the
            // fast step.
            switch (q) {
            case 0: left = v; q = 1; break;
            case 1: out[w++] = static_cast<unsigned char>(left << 2 | v >> 4); left = v & 0x0F; q = 2; break;
            case 2: out[w++] = static_cast<unsigned char>(left << 4 | v >> 2); left = v & 0x03; q = 3; break;
            default: out[w++] = static_cast<unsigned char>(left << 6 | v); groupDone = true; break;
            }
        }
        if (!groupDone) break;
    }
    if (q == 1) return oneMore();
    if (padded && q != 0 && q + p < 4) return codecError(st, "Incorrect padding");
    // "TQ==" leaves 16 & 15 = 0 and passes, but "TR==" leaves 17 & 15 = 1: it decodes to the same
    // byte, and only the canonical check tells them apart.
    if (canonical && left != 0) return codecError(st, "Non-zero padding bits");
    return output.finish(w);
}

// argv: data, padded, wrapcol, newline, alphabet
KvObject *base64Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, alphabet;
    bool padded, newline;
    uint64_t wrapcol;
    if (data.fromBuffer(argv[0]) < 0 || truthArg(argv[1], true, &padded) < 0 || sizeArg(argv[2], &wrapcol) < 0 ||
        truthArg(argv[3], true, &newline) < 0 || encodeAlphabet(argv[4], alphabet, 64) < 0)
        return nullptr;
    const auto *chars = alphabet.given ? alphabet.data : reinterpret_cast<const unsigned char *>(kBase64Chars);
    auto n = static_cast<uint64_t>(data.len);
    static constexpr int kPads[] = {0, 2, 1};
    int pads = kPads[n % 3];
    // For n = 4 this is two groups, 8 characters, less 2 pads when unpadded: 6.
    uint64_t chars64 = (n + 2) / 3 * 4 - (padded ? 0 : pads);
    // Lines hold whole groups, so the width is rounded down to a multiple of 4 but never below 4:
    // 10 becomes 8 and 3 becomes 4. Zero means no wrapping.
    uint64_t width = wrapcol == 0 ? 0 : wrapcol < 4 ? 4 : wrapcol - wrapcol % 4;
    uint64_t length = wrappedLength(chars64, width);
    // Must precede the cast to the signed size in open().
    if (length + newline > static_cast<uint64_t>(KV_SSIZE_T_MAX)) return tooLong(st, "Too much data for base64");

    Output output;
    unsigned char *out = output.open(static_cast<Kv_ssize_t>(length + newline));
    if (!out) return nullptr;
    const unsigned char *in = data.data;
    Kv_ssize_t w = 0, i = 0, full = data.len - data.len % 3;
    for (; i < full; i += 3) {
        unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        out[w++] = chars[b0 >> 2];
        out[w++] = chars[(b0 & 3) << 4 | b1 >> 4];
        out[w++] = chars[(b1 & 15) << 2 | b2 >> 6];
        out[w++] = chars[b2 & 63];
    }
    if (i < data.len) {
        // The missing byte counts as zero, so the unused bits of the last character are zero and
        // the text passes the decoder's canonical check.
        unsigned b0 = in[i], b1 = i + 1 < data.len ? in[i + 1] : 0;
        out[w++] = chars[b0 >> 2];
        out[w++] = chars[(b0 & 3) << 4 | b1 >> 4];
        if (i + 1 < data.len) out[w++] = chars[(b1 & 15) << 2];
        if (padded)
            for (int k = 0; k < pads; ++k) out[w++] = '=';
    }
    if (width) w = wrapLinesInPlace(out, w, width);
    // Added after wrapping so it is not counted as line content. Empty input with newline set
    // therefore yields a single newline.
    if (newline) out[w++] = '\n';
    return output.finish(w);
}

// argv: data, padded, alphabet, ignorechars, canonical
KvObject *base32Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, ignorechars;
    bool padded, canonical;
    if (data.fromAscii(argv[0]) < 0 || truthArg(argv[1], true, &padded) < 0) return nullptr;
    Ref keep;
    const unsigned char *table = chooseTable(st, "a2b_base32", argv[2], 32, kBase32Table.v, keep);
    if (!table) return nullptr;
    if ((argv[3] && ignorechars.fromBuffer(argv[3]) < 0) || truthArg(argv[4], false, &canonical) < 0) return nullptr;
    // There is no lenient mode here: a non-data byte, line breaks included, is an error unless
    // ignorechars lists it.
    IgnoreSet ignored(ignorechars, true);

    const unsigned char *in = data.data;
    Kv_ssize_t n = data.len;
    Output output;
    unsigned char *out = output.open((n + 7) / 8 * 5);
    if (!out) return nullptr;
    Kv_ssize_t w = 0, i = 0;
    int q = 0, p = 0;
    unsigned left = 0;
    // w may include bytes of the open group; the division drops them and q counts that group's
    // characters. One full group plus three characters gives w = 6 and 3 + 6 / 5 * 8 = 11.
    auto partial = [&] {
        KvErr_Format(st->error_class,
                     "Invalid base32-encoded string: number of data characters (%zd) cannot be 1, 3, or 6 more "
                     "than a multiple of 8",
                     q + w / 5 * 8);
        return nullptr;
    };
    // These counts hold no whole number of bytes plus a needed remainder: 3 characters are 15
    // bits, one byte with 7 bits over, so the third adds nothing. The encoder ends on 2, 4, 5 or
    // 7.
    auto oddGroup = [](int k) { return k == 1 || k == 3 || k == 6; };
    for (;;) {
        for (; n - i >= 8; i += 8) {
            unsigned v[8], any = 0;
            for (int k = 0; k < 8; ++k) any |= v[k] = table[in[i + k]];
            if (any >= 32) break;
            uint64_t x = 0;
            // Eight 5-bit digits make 40 bits, which need the 64-bit accumulator; the bytes then
            // leave it from the top.
            for (unsigned d : v) x = x << 5 | d;
            for (int k = 4; k >= 0; --k) out[w++] = static_cast<unsigned char>(x >> (8 * k));
        }
        q = 0;
        left = 0;
        p = 0;
        bool groupDone = false;
        for (; i < n && !groupDone; ++i) {
            unsigned char c = in[i];
            if (padded && c == '=') {
                ++p;
                if ((q == 2 || q == 4 || q == 5 || q == 7) && q + p <= 8) continue;
                if (ignored.contains('=')) continue;
                if (oddGroup(q)) return partial();
                return codecError(st, q == 0 && w == 0 ? "Leading padding not allowed" : "Excess padding not allowed");
            }
            unsigned v = table[c];
            if (v >= 32) {
                if (ignored.contains(c)) continue;
                return codecError(st, c == '=' ? "Padding not allowed" : "Only base32 data is allowed");
            }
            if (p > 0 && !ignored.contains('='))
                return codecError(st, q + p == 8 ? "Excess data after padding" : "Discontinuous padding not allowed");
            // Cases 2 and 5 complete no byte, so they only widen `left`, to 7 and 6 bits. The
            // other cases after the first write one byte and keep the remainder.
            switch (q) {
            case 0: left = v; break;
            case 1: out[w++] = static_cast<unsigned char>(left << 3 | v >> 2); left = v & 0x03; break;
            case 2: left = left << 5 | v; break;
            case 3: out[w++] = static_cast<unsigned char>(left << 1 | v >> 4); left = v & 0x0F; break;
            case 4: out[w++] = static_cast<unsigned char>(left << 4 | v >> 1); left = v & 0x01; break;
            case 5: left = left << 5 | v; break;
            case 6: out[w++] = static_cast<unsigned char>(left << 2 | v >> 3); left = v & 0x07; break;
            default: out[w++] = static_cast<unsigned char>(left << 5 | v); groupDone = true; break;
            }
            ++q;
        }
        if (!groupDone) break;
    }
    if (oddGroup(q)) return partial();
    if (padded && q != 0 && q + p < 8) return codecError(st, "Incorrect padding");
    if (canonical && left != 0) return codecError(st, "Non-zero padding bits");
    return output.finish(w);
}

// argv: data, padded, wrapcol, alphabet
KvObject *base32Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, alphabet;
    bool padded;
    uint64_t wrapcol;
    if (data.fromBuffer(argv[0]) < 0 || truthArg(argv[1], true, &padded) < 0 || sizeArg(argv[2], &wrapcol) < 0 ||
        encodeAlphabet(argv[3], alphabet, 32) < 0)
        return nullptr;
    const auto *chars = alphabet.given ? alphabet.data : reinterpret_cast<const unsigned char *>(kBase32Chars);
    auto n = static_cast<uint64_t>(data.len);
    static constexpr int kPads[] = {0, 6, 4, 3, 1};
    // Characters needed for r leftover bytes, 8 * r bits rounded up to 5-bit digits: 1 byte takes
    // 2, 4 bytes take 7. Each entry and its kPads partner add up to 8 for r above 0.
    static constexpr int kChars[] = {0, 2, 4, 5, 7};
    int pads = kPads[n % 5];
    uint64_t count = (n + 4) / 5 * 8 - (padded ? 0 : pads);
    uint64_t width = wrapcol == 0 ? 0 : wrapcol < 8 ? 8 : wrapcol - wrapcol % 8;
    uint64_t length = wrappedLength(count, width);
    if (length > static_cast<uint64_t>(KV_SSIZE_T_MAX)) return tooLong(st, "Too much data for base32");

    Output output;
    unsigned char *out = output.open(static_cast<Kv_ssize_t>(length));
    if (!out) return nullptr;
    const unsigned char *in = data.data;
    Kv_ssize_t w = 0;
    for (Kv_ssize_t i = 0; i < data.len; i += 5) {
        Kv_ssize_t r = data.len - i < 5 ? data.len - i : 5;
        uint64_t x = 0;
        // Bytes past the end enter as zeros, keeping the data at the top of the 40 bits so that
        // the same shifts serve full and partial groups.
        for (int k = 0; k < 5; ++k) x = x << 8 | (k < r ? in[i + k] : 0);
        int emit = r == 5 ? 8 : kChars[r];
        for (int k = 0; k < emit; ++k) out[w++] = chars[(x >> (35 - 5 * k)) & 31];
        if (r < 5 && padded)
            for (int k = 0; k < kPads[r]; ++k) out[w++] = '=';
    }
    if (width) w = wrapLinesInPlace(out, w, width);
    return output.finish(w);
}

}  // namespace kv::binascii

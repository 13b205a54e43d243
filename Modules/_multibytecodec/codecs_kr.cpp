// Modules/_multibytecodec/codecs_kr.cpp: _codecs_kr, the Korean codecs: euc_kr (KS X 1001,
// writing the syllables it lacks as eight-byte make-up sequences of jamo), cp949 (the Unified
// Hangul Code) and johab (syllables and jamo computed from three 5-bit fields). All stateless.

#include "cjk_module.h"
#include "internal/module_slots.h"

#include "cjk/cjk_maps_kr.h"

namespace kv::cjk {
namespace {

using Out = unsigned char **;

// Component numbers stop at 0x1B, so this value cannot be mistaken for one.
constexpr unsigned char kNone = 0x7F;   // not a valid make-up byte

// Make-up sequences: row-4 column bytes of KS X 1001 by component number.
const unsigned char kMakeupInitial[19] = {0xA1, 0xA2, 0xA4, 0xA7, 0xA8, 0xA9, 0xB1, 0xB2, 0xB3, 0xB5,
                                          0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE};
// Index 0 means no final consonant and is written as 0xD4, the same filler byte that opens the
// sequence.
const unsigned char kMakeupFinal[28] = {0xD4, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA9, 0xAA,
                                        0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB4, 0xB5,
                                        0xB6, 0xB7, 0xB8, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE};
// The reverse, indexed by byte - 0xA1 for A1 to BE.
const unsigned char kMakeupInitialOf[30] = {
    0x00, 0x01, kNone, 0x02, kNone, kNone, 0x03, 0x04, 0x05, kNone, kNone, kNone, kNone, kNone, kNone,
    kNone, 0x06, 0x07, 0x08, kNone, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
// Number 0 does not occur here because its byte, 0xD4, lies outside A1 to BE; eucKrDecode tests
// for it separately.
const unsigned char kMakeupFinalOf[30] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, kNone, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
    0x0F, 0x10, 0x11, kNone, 0x12, 0x13, 0x14, 0x15, 0x16, kNone, 0x17, 0x18, 0x19, 0x1A, 0x1B};

// Johab 5-bit codes by component number.
const unsigned char kJohabInitial[19] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                         0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
// The codes leave out 08, 09, 10, 11, 18 and 19 (hex), so vowels need a table where initials are
// simply the number plus 2.
const unsigned char kJohabVowel[21] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                       0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1A, 0x1B, 0x1C, 0x1D};
// Code 0x01 is the fill for no final, and 0x12 is skipped.
const unsigned char kJohabFinal[28] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                       0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x13, 0x14, 0x15,
                                       0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D};
// Johab codes of the compatibility jamo U+3131 to U+3163.
const uint16_t kJohabJamo[51] = {
    0x8841, 0x8C41, 0x8444, 0x9041, 0x8446, 0x8447, 0x9441, 0x9841, 0x9C41, 0x844A, 0x844B, 0x844C, 0x844D,
    0x844E, 0x844F, 0x8450, 0xA041, 0xA441, 0xA841, 0x8454, 0xAC41, 0xB041, 0xB441, 0xB841, 0xBC41, 0xC041,
    0xC441, 0xC841, 0xCC41, 0xD041, 0x8461, 0x8481, 0x84A1, 0x84C1, 0x84E1, 0x8541, 0x8561, 0x8581, 0x85A1,
    0x85C1, 0x85E1, 0x8641, 0x8661, 0x8681, 0x86A1, 0x86C1, 0x86E1, 0x8741, 0x8761, 0x8781, 0x87A1};

constexpr unsigned char N = 0xFF;   // not valid
// Like N, this is larger than any component number (at most 0x1B) or jamo byte (at most 0x63) in
// the tables below, so one table can hold both marks and values.
constexpr unsigned char F = 0xFD;   // fill: the component is absent
const unsigned char kJohabInitialOf[32] = {N,    F,    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                           0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, N,
                                           N,    N,    N,    N,    N,    N,    N,    N,    N,    N};
const unsigned char kJohabVowelOf[32] = {N,    N,    F,    0x00, 0x01, 0x02, 0x03, 0x04, N,    N,    0x05,
                                         0x06, 0x07, 0x08, 0x09, 0x0A, N,    N,    0x0B, 0x0C, 0x0D, 0x0E,
                                         0x0F, 0x10, N,    N,    0x11, 0x12, 0x13, 0x14, N,    N};
// Index 1 holds the fill mark rather than 0, so that johabHangul can tell a missing final when it
// decodes a lone jamo. For whole syllables it turns the mark back into 0.
const unsigned char kJohabFinalOf[32] = {N,    F,    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                         0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, N,    0x11, 0x12, 0x13,
                                         0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, N,    N};
// The three jamo tables hold the low byte of a character in the U+3100 block, indexed by the 5-bit
// code: initial code 2 gives 0x31, that is U+3131.
const unsigned char kJohabInitialJamo[32] = {N,    F,    0x31, 0x32, 0x34, 0x37, 0x38, 0x39, 0x41, 0x42, 0x43,
                                             0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, N,
                                             N,    N,    N,    N,    N,    N,    N,    N,    N,    N};
const unsigned char kJohabVowelJamo[32] = {N,    N,    F,    0x4F, 0x50, 0x51, 0x52, 0x53, N,    N,    0x54,
                                           0x55, 0x56, 0x57, 0x58, 0x59, N,    N,    0x5A, 0x5B, 0x5C, 0x5D,
                                           0x5E, 0x5F, N,    N,    0x60, 0x61, 0x62, 0x63, N,    N};
// Finals include clusters such as 0x33 that cannot begin a syllable, and lack 0x38, 0x43 and 0x49,
// which cannot end one, so this table differs from the initial one.
const unsigned char kJohabFinalJamo[32] = {N,    F,    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x39, 0x3A,
                                           0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, N,    0x42, 0x44, 0x45,
                                           0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, N,    N};

// True means the character was ASCII and has been dealt with, even if there was no room; rc then
// tells which. On false rc is left unset, so callers must read it only after true. The function
// advances *pos itself.
bool writeAscii(uint32_t c, Out out, Kv_ssize_t &outleft, Kv_ssize_t *pos, Kv_ssize_t &rc) noexcept {
    if (c >= 0x80) return false;
    if (outleft < 1) {
        rc = kMbErrTooSmall;
        return true;
    }
    *(*out)++ = static_cast<unsigned char>(c);
    --outleft;
    ++*pos;
    rc = 0;
    return true;
}

// ---- euc_kr ----

Kv_ssize_t eucKrEncode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                       Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        Kv_ssize_t rc;
        if (writeAscii(c, out, outleft, pos, rc)) {
            if (rc) return rc;
            continue;
        }
        if (c > 0xFFFF) return 1;
        if (outleft < 2) return kMbErrTooSmall;
        // The map is shared with cp949. A clear bit 15 means a 7-bit KS X 1001 code, a set one a
        // syllable found only in cp949.
        uint16_t code = encodeLookup(cp949_encmap, c);
        if (code == kNoEncode) return 1;
        if (code & 0x8000) {
            // A syllable KS X 1001 lacks, spelled out from its jamo behind the filler.
            if (outleft < 8) return kMbErrTooSmall;
            // Syllables run by initial, then vowel, then final, with 588 = 21 * 28 per initial.
            // U+AC02 gives s = 2, so initial 0, vowel 0 and final 2, written A4 D4 A4 A1 A4 BF A4
            // A2. The subtraction relies on the map setting bit 15 for syllables only.
            uint32_t s = c - 0xAC00;
            unsigned char *o = *out;
            o[0] = 0xA4, o[1] = 0xD4;
            o[2] = 0xA4, o[3] = kMakeupInitial[s / 588];
            o[4] = 0xA4, o[5] = static_cast<unsigned char>(0xBF + (s / 28) % 21);
            o[6] = 0xA4, o[7] = kMakeupFinal[s % 28];
            *out += 8;
            outleft -= 8;
        } else {
            (*out)[0] = static_cast<unsigned char>((code >> 8) | 0x80);
            (*out)[1] = static_cast<unsigned char>((code & 0xFF) | 0x80);
            *out += 2;
            outleft -= 2;
        }
        ++*pos;
    }
    return 0;
}

Kv_ssize_t eucKrDecode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                       _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        const unsigned char *p = *in;
        unsigned b1 = p[0];
        if (b1 < 0x80) {
            if (writeChar(writer, b1)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        if (inleft < 2) return kMbErrToFew;
        // A4 D4 is taken as the start of a make-up sequence, never as a character of its own:
        // without six more bytes it waits, and with the wrong ones it is an error.
        if (b1 == 0xA4 && p[1] == 0xD4) {
            if (inleft < 8) return kMbErrToFew;
            if (p[2] != 0xA4 || p[4] != 0xA4 || p[6] != 0xA4) return 1;
            unsigned initial = p[3] >= 0xA1 && p[3] <= 0xBE ? kMakeupInitialOf[p[3] - 0xA1] : kNone;
            // The 21 vowels occupy consecutive bytes BF to D3, so a subtraction replaces a table.
            unsigned vowel = p[5] >= 0xBF && p[5] <= 0xD3 ? p[5] - 0xBF : kNone;
            unsigned final = p[7] == 0xD4 ? 0 : (p[7] >= 0xA1 && p[7] <= 0xBE ? kMakeupFinalOf[p[7] - 0xA1] : kNone);
            if (initial == kNone || vowel == kNone || final == kNone) return 1;
            // Syllables that KS X 1001 does have are accepted in this spelling too: A4 D4 A4 A1 A4
            // BF A4 D4 gives U+AC00, which eucKrEncode would write in two bytes.
            if (writeChar(writer, 0xAC00 + initial * 588 + vowel * 28 + final)) return kMbErrException;
            *in += 8;
            inleft -= 8;
            continue;
        }
        // XOR turns a second byte without its high bit into a column above 0x7F instead of folding
        // it onto a valid one.
        uint16_t c = decodeLookup(ksx1001_decmap, b1 ^ 0x80, p[1] ^ 0x80);
        if (c == kNoDecode) return 1;
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// ---- cp949 ----

Kv_ssize_t cp949Encode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                       Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        Kv_ssize_t rc;
        if (writeAscii(c, out, outleft, pos, rc)) {
            if (rc) return rc;
            continue;
        }
        if (c > 0xFFFF) return 1;
        if (outleft < 2) return kMbErrTooSmall;
        // Codes with bit 15 set are already the final byte pair, and their trail may be below
        // 0x80, so the low byte is left alone. For KS X 1001 codes both bytes get the high bit:
        // 0x3021 becomes B0 A1.
        uint16_t code = encodeLookup(cp949_encmap, c);
        if (code == kNoEncode) return 1;
        (*out)[0] = static_cast<unsigned char>((code >> 8) | 0x80);
        (*out)[1] = static_cast<unsigned char>((code & 0x8000) ? (code & 0xFF) : ((code & 0xFF) | 0x80));
        *out += 2;
        outleft -= 2;
        ++*pos;
    }
    return 0;
}

Kv_ssize_t cp949Decode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                       _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        if (b1 < 0x80) {
            if (writeChar(writer, b1)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        if (inleft < 2) return kMbErrToFew;
        unsigned b2 = (*in)[1];
        uint16_t c = decodeLookup(ksx1001_decmap, b1 ^ 0x80, b2 ^ 0x80);
        // The extension table is keyed by the raw bytes, unlike the KS X 1001 table, and is asked
        // only after that one misses.
        if (c == kNoDecode) c = decodeLookup(cp949ext_decmap, b1, b2);
        if (c == kNoDecode) return 1;
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// ---- johab ----

Kv_ssize_t johabEncode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                       Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        Kv_ssize_t rc;
        if (writeAscii(c, out, outleft, pos, rc)) {
            if (rc) return rc;
            continue;
        }
        if (c > 0xFFFF) return 1;
        if (outleft < 2) return kMbErrTooSmall;
        unsigned code;
        if (c >= 0xAC00 && c <= 0xD7A3) {
            uint32_t s = c - 0xAC00;
            // Bit 15 is set and the three 5-bit fields follow. U+AC01 has s = 1, so the fields are
            // 2, 3 and 2: 0x8000 + 0x0800 + 0x60 + 2 = 0x8862.
            code = 0x8000 | (kJohabInitial[s / 588] << 10) | (kJohabVowel[(s / 28) % 21] << 5) | kJohabFinal[s % 28];
        } else if (c >= 0x3131 && c <= 0x3163) {
            code = kJohabJamo[c - 0x3131];
        } else {
            uint16_t k = encodeLookup(cp949_encmap, c);
            // Whole syllables and jamo are handled above, so what is left must be a plain KS X
            // 1001 code.
            if (k == kNoEncode || (k & 0x8000)) return 1;
            unsigned row = k >> 8, col = k & 0xFF;
            // Only the symbol rows 21 to 2C and the hanja rows 4A to 7D (hex) have a place in
            // Johab; the formula below would give wrong leads for the rows between.
            if (!((row >= 0x21 && row <= 0x2C) || (row >= 0x4A && row <= 0x7D)) || col < 0x21 || col > 0x7E) return 1;
            // Two rows share a lead here too. Row 0x21 gives t1 = 0x1B2 and lead 0xD9, and row
            // 0x4A gives 0x1C0 and lead 0xE0. An odd t1 takes the upper 94 cells.
            unsigned t1 = row < 0x4A ? row - 0x21 + 0x1B2 : row - 0x21 + 0x197;
            unsigned t2 = col - 0x21 + ((t1 & 1) ? 0x5E : 0);
            // Trails run 0x31 to 0x7E and then 0x91 to 0xFE; the second constant jumps the gap, so
            // t2 = 0x4E gives 0x91.
            code = ((t1 >> 1) << 8) | (t2 < 0x4E ? t2 + 0x31 : t2 + 0x43);
        }
        (*out)[0] = static_cast<unsigned char>(code >> 8);
        (*out)[1] = static_cast<unsigned char>(code & 0xFF);
        *out += 2;
        outleft -= 2;
        ++*pos;
    }
    return 0;
}

/// The character of a Johab Hangul code, or 0 when the fields are invalid.
uint32_t johabHangul(unsigned b1, unsigned b2) noexcept {
    // The vowel field straddles the bytes: two bits from b1, three from b2. For 88 62 the fields
    // are 2, 3 and 2, which leads to U+AC01.
    unsigned i = (b1 >> 2) & 0x1F, v = ((b1 << 3) | (b2 >> 5)) & 0x1F, f = b2 & 0x1F;
    unsigned ci = kJohabInitialOf[i], cv = kJohabVowelOf[v], cf = kJohabFinalOf[f];
    if (ci == N || cv == N || cf == N) return 0;
    // A syllable needs both an initial and a vowel; only the final may be absent.
    if (ci != F && cv != F) return 0xAC00 + ci * 588 + cv * 28 + (cf == F ? 0 : cf);
    // With a part missing, the code is valid only if exactly one component is present, which gives
    // a lone jamo. An initial or a vowel combined with just a final has no character, so the
    // result is 0.
    if (ci != F) return cf == F ? 0x3100 + kJohabInitialJamo[i] : 0;
    if (cv != F) return cf == F ? 0x3100 + kJohabVowelJamo[v] : 0;
    // All three fields filled, code 0x8441, gives U+3000. A consonant in the final field also
    // decodes, so 0x8442 and 0x8841 both give U+3131, while johabEncode writes the latter.
    return cf == F ? 0x3000 : 0x3100 + kJohabFinalJamo[f];
}

Kv_ssize_t johabDecode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                       _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        if (b1 < 0x80) {
            if (writeChar(writer, b1)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        if (inleft < 2) return kMbErrToFew;
        unsigned b2 = (*in)[1];
        uint32_t c;
        if (b1 < 0xD8) {
            c = johabHangul(b1, b2);
            // Zero can serve as the error mark because valid results start at U+3000.
            if (!c) return 1;
        } else {
            // Excludes the unused leads and the trail gaps. Under lead DA, trails A1 to D3 would
            // be row 0x24, the jamo U+3131 to U+3163, which have their own codes in the Hangul
            // range. Lead D8 passes and yields row 0x1F or 0x20, so it is up to the lookup to
            // refuse it.
            if (b1 == 0xDF || b1 > 0xF9 || b2 < 0x31 || (b2 >= 0x80 && b2 <= 0x90) || (b2 & 0x7F) == 0x7F ||
                (b1 == 0xDA && b2 >= 0xA1 && b2 <= 0xD3))
                return 1;
            // Reverses johabEncode: lead D9 gives 0 and so row 0x21, lead E0 gives 0x29 and so row
            // 0x4A, with the next row reached when t2 is 0x5E or more.
            unsigned t1 = b1 < 0xE0 ? 2 * (b1 - 0xD9) : 2 * b1 - 0x197;
            unsigned t2 = b2 < 0x91 ? b2 - 0x31 : b2 - 0x43;
            unsigned row = t1 + (t2 >= 0x5E ? 1 : 0) + 0x21;
            unsigned col = (t2 >= 0x5E ? t2 - 0x5E : t2) + 0x21;
            uint16_t k = decodeLookup(ksx1001_decmap, row & 0xFF, col & 0xFF);
            if (k == kNoDecode) return 1;
            c = k;
        }
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

const KvCodecMapEntry kMaps[] = {
    {"ksx1001", nullptr, ksx1001_decmap},
    {"cp949", cp949_encmap, nullptr},
    {"cp949ext", nullptr, cp949ext_decmap},
};

const KvMultibyteCodecDef kCodecs[] = {
    {"euc_kr", nullptr, nullptr, eucKrEncode, nullptr, nullptr, eucKrDecode, nullptr, nullptr, nullptr},
    {"cp949", nullptr, nullptr, cp949Encode, nullptr, nullptr, cp949Decode, nullptr, nullptr, nullptr},
    {"johab", nullptr, nullptr, johabEncode, nullptr, nullptr, johabDecode, nullptr, nullptr, nullptr},
};

// The two counts must be kept equal to the lengths of kMaps and kCodecs.
constexpr ModuleSpec kSpec{kMaps, 3, kCodecs, 3};

KvModuleDef moduleDef = codecModuleDef<kSpec>("_codecs_kr", sizeof(KvCJKModuleState));

}  // namespace
}  // namespace kv::cjk

// The exported name must end in the module name given to codecModuleDef, as in the Japanese
// module.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__codecs_kr(void) noexcept {
    return KvModuleDef_Init(&kv::cjk::moduleDef);
}

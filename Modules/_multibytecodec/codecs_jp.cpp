// Modules/_multibytecodec/codecs_jp.cpp: _codecs_jp, the Japanese codecs: shift_jis, cp932,
// euc_jp, and JIS X 0213 in its Shift_JIS and EUC forms, in the current edition (config null)
// and the 2000 edition (config points to 2000), which lacks eleven characters and reads a few
// codes differently. All are stateless; the JIS X 0213 encoders read one character ahead for
// the codes that stand for a letter with a combining mark, and wait at the end of unfinished
// input rather than keep state.

#include "cjk_module.h"
#include "internal/module_slots.h"

#include "cjk/cjk_maps_jp.h"

namespace kv::cjk {
namespace {

using Out = unsigned char **;

// The two 2000-edition entries of kCodecs store this address in config. edition2000 only tests
// that pointer against null, so the number itself is not read here.
const int kEdition2000 = 2000;

bool edition2000(const KvMultibyteCodecDef *def) noexcept { return def->config != nullptr; }

/// Characters the 2000 edition does not have.
bool unencodable2000(uint32_t c) noexcept {
    // jisx0213Code calls this for characters up to 0xFFFF and tests U+20B9F by itself on its
    // plane-2 path.
    switch (c) {
    case 0x4FF1: case 0x525D: case 0x541E: case 0x5653: case 0x59F8: case 0x5C5B:
    case 0x5E77: case 0x7626: case 0x7E6B: case 0x9B1C: case 0x20B9F:
        return true;
    default:
        return false;
    }
}

/// Plane-1 codes the 2000 edition leaves empty.
bool undecodable2000(unsigned r, unsigned c) noexcept {
    // r and c are the 7-bit row and column, so both decoders must convert their bytes first. The
    // last term covers five codes, 0x7E7A to 0x7E7E.
    return (r == 0x2E && c == 0x21) || (r == 0x2F && c == 0x7E) || (r == 0x4F && (c == 0x54 || c == 0x7E)) ||
           (r == 0x74 && c == 0x27) || (r == 0x7E && c >= 0x7A && c <= 0x7E);
}

// outleft refers to the encoder's own copy of the count, while *out moves the caller's pointer.
// When there is no room neither changes, so the encoder can return with *pos still on the
// unwritten character.
bool putByte(Out out, Kv_ssize_t &outleft, unsigned b) noexcept {
    if (outleft < 1) return false;
    *(*out)++ = static_cast<unsigned char>(b);
    --outleft;
    return true;
}

// There is no room check here: the caller must have made sure that outleft is at least 2, or the
// count goes negative and the write runs past the buffer.
void putTwo(Out out, Kv_ssize_t &outleft, unsigned b1, unsigned b2) noexcept {
    (*out)[0] = static_cast<unsigned char>(b1);
    (*out)[1] = static_cast<unsigned char>(b2);
    *out += 2;
    outleft -= 2;
}

/// Writes the Shift_JIS form of a plane-1 7-bit code (room for two bytes checked).
void putSjis(Out out, Kv_ssize_t &outleft, unsigned code) noexcept {
    // Shift_JIS packs two 94-column rows under one lead byte. Code 0x2140 gives r0 = 0 and c0 =
    // 0x1F, hence bytes 81 5F; code 0x2221 gives r0 = 1 and c0 = 0x5E, hence 81 9F. Bit 15 of the
    // code must be clear, or the row comes out far too large.
    unsigned r0 = (code >> 8) - 0x21, c0 = (code & 0xFF) - 0x21;
    if (r0 & 1) c0 += 0x5E;
    unsigned s = r0 / 2;
    // Both bytes jump over a gap. Leads go from 0x9F (s = 0x1E) straight to 0xE0 (s = 0x1F),
    // leaving A1 to DF for half-width katakana, and trails go from 0x7E (c0 = 0x3E) to 0x80,
    // leaving out 0x7F.
    putTwo(out, outleft, s < 0x1F ? s + 0x81 : s + 0xC1, c0 < 0x3F ? c0 + 0x40 : c0 + 0x41);
}

// The two ranges hold 63 and 125 values, together the 188 cells of a row pair.
bool validTrail(unsigned b2) noexcept { return (b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFC); }

/// The row offset r0 (0 to 187) and the 7-bit column of a Shift_JIS code with a valid trail.
void sjisToRow(unsigned b1, unsigned b2, unsigned *r0, unsigned *col) noexcept {
    // Undoes putSjis. For 81 9F, s is 0 and c0 is 0x9F - 0x41 = 0x5E, so r0 is 1 and the column
    // 0x21. The trail must have passed validTrail, since a smaller byte would wrap the unsigned
    // subtraction.
    unsigned s = b1 < 0xE0 ? b1 - 0x81 : b1 - 0xC1;
    unsigned c0 = b2 < 0x80 ? b2 - 0x40 : b2 - 0x41;
    *r0 = 2 * s + (c0 >= 0x5E ? 1 : 0);
    *col = (c0 >= 0x5E ? c0 - 0x5E : c0) + 0x21;
}

// ---- shift_jis ----

Kv_ssize_t sjisEncode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                      Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    // *pos moves only after a character has been written in full, so on any early return it still
    // names the character that stopped the loop.
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        // The sentinel is negative because 0 is a real result, the byte for U+0000.
        int single = -1;
        // U+005C and U+00A5 both become 0x5C, and U+007E and U+203E both become 0x7E. sjisDecode
        // returns the ASCII character for these bytes, so the yen sign and overline do not survive
        // a round trip. Half-width katakana shift by a constant: U+FF61 - 0xFEC0 = 0xA1.
        if (c < 0x80) single = static_cast<int>(c);
        else if (c == 0xA5) single = 0x5C;
        else if (c == 0x203E) single = 0x7E;
        else if (c >= 0xFF61 && c <= 0xFF9F) single = static_cast<int>(c - 0xFEC0);
        if (single >= 0) {
            if (!putByte(out, outleft, static_cast<unsigned>(single))) return kMbErrTooSmall;
            ++*pos;
            continue;
        }
        if (c > 0xFFFF) return 1;
        // Room is tested before the lookup, so with fewer than two bytes left even an unmapped
        // character reports kMbErrTooSmall first.
        if (outleft < 2) return kMbErrTooSmall;
        uint16_t code = encodeLookup(jisxcommon_encmap, c);
        if (code == kNoEncode) {
            // U+FF3C is supplied by hand when the map has no code for it. It becomes 0x2140,
            // written as 81 5F, and sjisDecode has the matching exception.
            if (c != 0xFF3C) return 1;
            code = 0x2140;
        }
        // Bit 15 marks a JIS X 0212 code, which eucJpEncode writes behind 0x8F. Shift_JIS has no
        // place for that set, so the character counts as unencodable.
        if (code & 0x8000) return 1;
        putSjis(out, outleft, code);
        ++*pos;
    }
    return 0;
}

Kv_ssize_t sjisDecode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                      _KvUnicodeWriter *writer) noexcept {
    // *in advances only past characters already handed to the writer. After kMbErrToFew or an
    // error it therefore points at the first byte of the unfinished or bad sequence.
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        if (b1 < 0x80 || (b1 >= 0xA1 && b1 <= 0xDF)) {
            if (writeChar(writer, b1 < 0x80 ? b1 : b1 + 0xFEC0)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        // Lead 0xEA is the last one accepted because it reaches rows 0x73 and 0x74, and JIS X 0208
        // ends at row 0x74.
        if (!((b1 >= 0x81 && b1 <= 0x9F) || (b1 >= 0xE0 && b1 <= 0xEA))) return 1;
        if (inleft < 2) return kMbErrToFew;
        unsigned b2 = (*in)[1];
        // This must come before sjisToRow, whose arithmetic holds only for valid trails.
        if (!validTrail(b2)) return 1;
        unsigned r0, col;
        sjisToRow(b1, b2, &r0, &col);
        unsigned row = r0 + 0x21;
        // Code 0x2140 is answered before the table is asked, so that 81 5F gives back the U+FF3C
        // that sjisEncode accepts.
        uint16_t c = row == 0x21 && col == 0x40 ? 0xFF3C : decodeLookup(jisx0208_decmap, row, col);
        if (c == kNoDecode) return 1;
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// ---- cp932 ----

Kv_ssize_t cp932Encode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                       Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        int single = -1;
        // Byte 0x80 stands for U+0080, and the otherwise unused bytes A0 and FD to FF are carried
        // by the private characters U+F8F0 to U+F8F3. For example U+F8F3 becomes 0xFF, and
        // cp932Decode reverses it by adding 0xF7F4.
        if (c <= 0x80) single = static_cast<int>(c);
        else if (c >= 0xFF61 && c <= 0xFF9F) single = static_cast<int>(c - 0xFEC0);
        else if (c == 0xF8F0) single = 0xA0;
        else if (c >= 0xF8F1 && c <= 0xF8F3) single = static_cast<int>(c - 0xF8F1 + 0xFD);
        if (single >= 0) {
            if (!putByte(out, outleft, static_cast<unsigned>(single))) return kMbErrTooSmall;
            ++*pos;
            continue;
        }
        if (c > 0xFFFF) return 1;
        if (outleft < 2) return kMbErrTooSmall;
        // The extension map is asked first, so it wins where both maps know a character. Its codes
        // are finished byte pairs written as they are, whereas jisxcommon holds 7-bit codes that
        // need putSjis.
        uint16_t code = encodeLookup(cp932ext_encmap, c);
        if (code != kNoEncode) {
            putTwo(out, outleft, code >> 8, code & 0xFF);
        } else if ((code = encodeLookup(jisxcommon_encmap, c)) != kNoEncode) {
            if (code & 0x8000) return 1;
            putSjis(out, outleft, code);
        } else if (c >= 0xE000 && c <= 0xE757) {
            // The user-defined area runs through leads F0 to F9, 188 codes each.
            unsigned o = c - 0xE000, t = o % 188;
            // Ten leads of 188 cells cover U+E000 to U+E757. U+E0BC has o = 188, so t is 0 and the
            // bytes are F1 40; the last one, U+E757, has o = 1879 and t = 187 and gives F9 FC.
            putTwo(out, outleft, 0xF0 + o / 188, t < 0x3F ? t + 0x40 : t + 0x41);
        } else {
            return 1;
        }
        ++*pos;
    }
    return 0;
}

Kv_ssize_t cp932Decode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                       _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        // A value outside Unicode serves as the sentinel, because 0 is a valid decoded character.
        uint32_t single = 0xFFFFFFFF;
        if (b1 <= 0x80) single = b1;
        else if (b1 == 0xA0) single = 0xF8F0;
        else if (b1 >= 0xA1 && b1 <= 0xDF) single = b1 + 0xFEC0;
        else if (b1 >= 0xFD) single = b1 + 0xF7F4;
        if (single != 0xFFFFFFFF) {
            if (writeChar(writer, single)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        if (inleft < 2) return kMbErrToFew;
        unsigned b2 = (*in)[1];
        // The extension map is indexed by the raw bytes and comes first, as in cp932Encode. The
        // trail check follows only on a miss, where the arithmetic below depends on it.
        uint32_t c = decodeLookup(cp932ext_decmap, b1, b2);
        if (c == kNoDecode) {
            if (!validTrail(b2)) return 1;
            if (b1 >= 0xF0 && b1 <= 0xF9) {
                // Reverses the user-defined branch of cp932Encode: F1 40 gives 0xE000 + 188 + 0 =
                // U+E0BC.
                c = 0xE000 + 188 * (b1 - 0xF0) + (b2 < 0x80 ? b2 - 0x40 : b2 - 0x41);
            } else if ((b1 >= 0xEB && b1 <= 0xEF) || b1 >= 0xFA) {
                // These leads have characters only through the extension map, which has just
                // missed.
                return 1;
            } else {
                unsigned r0, col;
                sjisToRow(b1, b2, &r0, &col);
                c = decodeLookup(jisx0208_decmap, r0 + 0x21, col);
                if (c == kNoDecode) return 1;
            }
        }
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// ---- euc_jp ----

Kv_ssize_t eucJpEncode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                       Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            if (!putByte(out, outleft, c)) return kMbErrTooSmall;
            ++*pos;
            continue;
        }
        if (c > 0xFFFF) return 1;
        // The map is asked before the fallbacks below, so U+00A5 and U+203E turn into single bytes
        // only when it has no code for them. sjisEncode tests them in the other order.
        uint16_t code = encodeLookup(jisxcommon_encmap, c);
        if (code == kNoEncode) {
            if (c >= 0xFF61 && c <= 0xFF9F) {
                if (outleft < 2) return kMbErrTooSmall;
                putTwo(out, outleft, 0x8E, c - 0xFEC0);
                ++*pos;
                continue;
            }
            if (c == 0xA5 || c == 0x203E) {
                if (!putByte(out, outleft, c == 0xA5 ? 0x5C : 0x7E)) return kMbErrTooSmall;
                ++*pos;
                continue;
            }
            if (c != 0xFF3C) return 1;
            code = 0x2140;
        }
        // Bit 15 selects the three-byte form for JIS X 0212. It doubles as the high bit of the
        // second byte, so only the low byte needs 0x80 added: a code of 0xB021 would be written 8F
        // B0 A1.
        if (code & 0x8000) {
            if (outleft < 3) return kMbErrTooSmall;
            (*out)[0] = 0x8F;
            *out += 1;
            --outleft;
            putTwo(out, outleft, code >> 8, (code & 0xFF) | 0x80);
        } else {
            if (outleft < 2) return kMbErrTooSmall;
            putTwo(out, outleft, (code >> 8) | 0x80, (code & 0xFF) | 0x80);
        }
        ++*pos;
    }
    return 0;
}

Kv_ssize_t eucJpDecode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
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
        // Two bytes is the common length; only the 0x8F branch raises it to 3.
        Kv_ssize_t used = 2;
        uint32_t c;
        if (b1 == 0x8E) {
            if (inleft < 2) return kMbErrToFew;
            if (p[1] < 0xA1 || p[1] > 0xDF) return 1;
            c = p[1] + 0xFEC0;
        } else if (b1 == 0x8F) {
            if (inleft < 3) return kMbErrToFew;
            // XOR keeps a byte that lacks its high bit apart from a proper one: 0x30 becomes 0xB0,
            // outside the 7-bit columns, where masking would have merged it with 0xB0.
            c = decodeLookup(jisx0212_decmap, p[1] ^ 0x80, p[2] ^ 0x80);
            if (c == kNoDecode) return 1;
            used = 3;
        } else {
            if (inleft < 2) return kMbErrToFew;
            // A1 C0 is code 0x2140, fixed to U+FF3C to match the encoder's fallback. Leads are not
            // range-checked here, so rejecting a bad one is left to the lookup.
            c = b1 == 0xA1 && p[1] == 0xC0 ? 0xFF3C : decodeLookup(jisx0208_decmap, b1 ^ 0x80, p[1] ^ 0x80);
            if (c == kNoDecode) return 1;
        }
        if (writeChar(writer, c)) return kMbErrException;
        *in += used;
        inleft -= used;
    }
    return 0;
}

// ---- JIS X 0213, both forms ----

/// Resolves a pair-capable character at *pos: the code and the characters it stands for, or
/// a result code (1, or kMbErrToFew to wait for more input).
Kv_ssize_t resolvePair(uint32_t c, int kind, const void *data, Kv_ssize_t pos, Kv_ssize_t length, int flags,
                       uint16_t *code, Kv_ssize_t *consumed) noexcept {
    *consumed = 1;
    // The next character is looked at first, because the longer match must win over the code of
    // the letter alone.
    if (pos + 1 < length) {
        uint32_t next = KvUnicode_READ(kind, data, pos + 1);
        uint16_t pair = findPair(jisx0213_pair_encmap, c, next);
        if (pair != kNoPair) {
            *code = pair;
            // A following U+0000 matches the entry whose second member is 0, which means the
            // letter alone. Consuming 2 then would swallow the null character.
            if (next != 0) *consumed = 2;
            return 0;
        }
    } else if (!(flags & kMbFlush)) {
        // The combining mark may still arrive with the next input, so nothing is decided yet. Once
        // kMbFlush is set no more input is expected, and the letter is encoded alone.
        return kMbErrToFew;
    }
    *code = findPair(jisx0213_pair_encmap, c, 0);
    return *code == kNoPair ? 1 : 0;
}

/// The JIS X 0213 code of the character at *pos (bit 15 for plane 2, or a JIS X 0212 code
/// when `euc`), 0x8E00 | byte for a half-width katakana in EUC, or a result code.
Kv_ssize_t jisx0213Code(const KvMultibyteCodecDef *def, bool euc, uint32_t c, int kind, const void *data,
                        Kv_ssize_t pos, Kv_ssize_t length, int flags, uint16_t *code, Kv_ssize_t *consumed) noexcept {
    *consumed = 1;
    bool old = edition2000(def);
    if (c > 0xFFFF) {
        // The map for characters above 0xFFFF is keyed by the low 16 bits, so only U+20000 to
        // U+2FFFF may reach it; another plane would alias onto its entries.
        if (c < 0x20000 || c - 0x20000 > 0xFFFF) return 1;
        if (old && c == 0x20B9F) return 1;
        *code = encodeLookup(jisx0213_emp_encmap, c - 0x20000);
        return *code == kNoEncode ? 1 : 0;
    }
    if (old) {
        if (unencodable2000(c)) return 1;
        // The 2000 edition puts U+9B1D at plane 2, row 0x7D, column 0x3B; with bit 15 set that is
        // 0xFD3B. plane2Char holds the reverse.
        if (c == 0x9B1D) {
            *code = 0xFD3B;
            return 0;
        }
    }
    uint16_t v = encodeLookup(jisx0213_bmp_encmap, c);
    // 0xFFFE is not a code but a mark in the map for a character that may begin a pair.
    if (v == 0xFFFE) return resolvePair(c, kind, data, pos, length, flags, code, consumed);
    if (v != kNoEncode) {
        *code = v;
        return 0;
    }
    v = encodeLookup(jisxcommon_encmap, c);
    if (!euc) {
        // Bit 15 means JIS X 0212 when it comes from jisxcommon, and the Shift_JIS form cannot
        // hold that set. Codes from the JIS X 0213 map above returned earlier, so their plane-2
        // bit is not refused.
        if (v == kNoEncode || (v & 0x8000)) return 1;
        *code = v;
        return 0;
    }
    if (v != kNoEncode) {
        *code = v;
        return 0;
    }
    // U+FF61 yields 0x8EA1. The caller can tell this from a plane-2 code, whose high byte starts
    // at 0xA1.
    if (c >= 0xFF61 && c <= 0xFF9F) *code = static_cast<uint16_t>(0x8E00 | (c - 0xFEC0));
    else if (c == 0xFF3C) *code = 0x2140;
    else if (c == 0xFF5E) *code = 0x2232;
    else return 1;
    return 0;
}

Kv_ssize_t eucJisx0213Encode(KvMultibyteState *, const KvMultibyteCodecDef *def, int kind, const void *data,
                             Kv_ssize_t *pos, Kv_ssize_t length, Out out, Kv_ssize_t outleft, int flags) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            if (!putByte(out, outleft, c)) return kMbErrTooSmall;
            ++*pos;
            continue;
        }
        uint16_t code;
        Kv_ssize_t consumed;
        Kv_ssize_t r = jisx0213Code(def, true, c, kind, data, *pos, length, flags, &code, &consumed);
        if (r) return r;
        // Must be tested before bit 15, which 0x8Exx also has set; otherwise a katakana would be
        // written as a three-byte sequence.
        if ((code & 0xFF00) == 0x8E00) {
            if (outleft < 2) return kMbErrTooSmall;
            putTwo(out, outleft, 0x8E, code & 0xFF);
        } else if (code & 0x8000) {
            if (outleft < 3) return kMbErrTooSmall;
            (*out)[0] = 0x8F;
            *out += 1;
            --outleft;
            putTwo(out, outleft, code >> 8, (code & 0xFF) | 0x80);
        } else {
            if (outleft < 2) return kMbErrTooSmall;
            putTwo(out, outleft, (code >> 8) | 0x80, (code & 0xFF) | 0x80);
        }
        *pos += consumed;
    }
    return 0;
}

/// Writes the plane-1 character (or the two characters of a pair code) at row r, column c:
/// 0, 1 when the code is unmapped, or kMbErrException.
Kv_ssize_t writePlane1(_KvUnicodeWriter *writer, unsigned r, unsigned c) noexcept {
    // The tables are tried in turn and the first hit wins. The third stores only the low 16 bits
    // of plane-2 characters, hence the added 0x20000, and pairs come last.
    uint32_t v = decodeLookup(jisx0208_decmap, r, c);
    if (v == kNoDecode) v = decodeLookup(jisx0213_1_bmp_decmap, r, c);
    if (v == kNoDecode) {
        v = decodeLookup(jisx0213_1_emp_decmap, r, c);
        if (v != kNoDecode) v += 0x20000;
    }
    if (v == kNoDecode) {
        uint32_t pair = wideDecodeLookup(jisx0213_pair_decmap, r, c);
        if (pair == kNoDecode) return 1;
        // The high half is the letter and goes out before its mark in the low half. If the first
        // write fails, the second is not tried.
        return writeChar(writer, pair >> 16) || writeChar(writer, pair & 0xFFFF) ? kMbErrException : 0;
    }
    return writeChar(writer, v);
}

/// A plane-2 character, with the JIS X 0212 fallback for EUC; 0xFFFFFFFF when unmapped.
uint32_t plane2Char(const KvMultibyteCodecDef *def, unsigned r, unsigned c, bool euc) noexcept {
    if (edition2000(def) && r == 0x7D && c == 0x3B) return 0x9B1D;
    uint32_t v = decodeLookup(jisx0213_2_bmp_decmap, r, c);
    if (v != kNoDecode) return v;
    v = decodeLookup(jisx0213_2_emp_decmap, r, c);
    if (v != kNoDecode) return v + 0x20000;
    // JIS X 0213 has priority where both sets use a code. The Shift_JIS caller passes false, just
    // as jisx0213Code refuses JIS X 0212 codes for that form.
    if (euc) {
        v = decodeLookup(jisx0212_decmap, r, c);
        if (v != kNoDecode) return v;
    }
    return 0xFFFFFFFF;
}

Kv_ssize_t eucJisx0213Decode(KvMultibyteState *, const KvMultibyteCodecDef *def, const unsigned char **in,
                             Kv_ssize_t inleft, _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        const unsigned char *p = *in;
        unsigned b1 = p[0];
        if (b1 < 0x80) {
            if (writeChar(writer, b1)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        Kv_ssize_t used = 2;
        if (b1 == 0x8E) {
            if (inleft < 2) return kMbErrToFew;
            if (p[1] < 0xA1 || p[1] > 0xDF) return 1;
            if (writeChar(writer, p[1] + 0xFEC0)) return kMbErrException;
        } else if (b1 == 0x8F) {
            if (inleft < 3) return kMbErrToFew;
            uint32_t c = plane2Char(def, p[1] ^ 0x80, p[2] ^ 0x80, true);
            if (c == 0xFFFFFFFF) return 1;
            if (writeChar(writer, c)) return kMbErrException;
            used = 3;
        } else {
            if (inleft < 2) return kMbErrToFew;
            unsigned r = b1 ^ 0x80, c = p[1] ^ 0x80;
            // Both editions share the tables, so the codes missing from the older one have to be
            // stopped before the lookup. This case returns 2, an unmapped code 1.
            if (edition2000(def) && undecodable2000(r, c)) return 2;
            Kv_ssize_t rc;
            if (b1 == 0xA1 && p[1] == 0xC0) rc = writeChar(writer, 0xFF3C);
            else if (b1 == 0xA2 && p[1] == 0xB2) rc = writeChar(writer, 0xFF5E);
            else rc = writePlane1(writer, r, c);
            if (rc) return rc;
        }
        *in += used;
        inleft -= used;
    }
    return 0;
}

Kv_ssize_t sjisx0213Encode(KvMultibyteState *, const KvMultibyteCodecDef *def, int kind, const void *data,
                           Kv_ssize_t *pos, Kv_ssize_t length, Out out, Kv_ssize_t outleft, int flags) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        int single = -1;
        // In this form bytes 5C and 7E stand for the yen sign and overline. The ASCII backslash
        // and tilde therefore go on to jisx0213Code for a two-byte code.
        if (c < 0x80 && c != 0x5C && c != 0x7E) single = static_cast<int>(c);
        else if (c == 0xA5) single = 0x5C;
        else if (c == 0x203E) single = 0x7E;
        else if (c >= 0xFF61 && c <= 0xFF9F) single = static_cast<int>(c - 0xFEC0);
        if (single >= 0) {
            if (!putByte(out, outleft, static_cast<unsigned>(single))) return kMbErrTooSmall;
            ++*pos;
            continue;
        }
        if (outleft < 2) return kMbErrTooSmall;
        uint16_t code;
        Kv_ssize_t consumed;
        Kv_ssize_t r = jisx0213Code(def, false, c, kind, data, *pos, length, flags, &code, &consumed);
        if (r) return r;
        // Plane-2 rows in use are scattered, and the offsets pack them right after the 94 plane-1
        // rows: 0xA1 becomes 0x5E, 0xA8 becomes 0x5F, 0xA3 to 0xA5 become 0x60 to 0x62, 0xAC to
        // 0xAF become 0x63 to 0x66, and 0xEE to 0xFE become 0x67 to 0x77.
        unsigned row = code >> 8;
        if (code & 0x8000) {
            if (code >= 0xEE00) row -= 0x87;
            else if (code >= 0xAC00 || row == 0xA8) row -= 0x49;
            else row -= 0x43;
        } else {
            row -= 0x21;
        }
        unsigned c0 = (code & 0xFF) - 0x21;
        // Parity is taken from the packed row, not the original. Row 0xA8 is even but packs to
        // 0x5F, so it fills the upper half of lead 0xF0, which it shares with row 0xA1.
        if (row & 1) c0 += 0x5E;
        putTwo(out, outleft, row < 62 ? row / 2 + 0x81 : row / 2 + 0xC1, c0 < 0x3F ? c0 + 0x40 : c0 + 0x41);
        *pos += consumed;
    }
    return 0;
}

Kv_ssize_t sjisx0213Decode(KvMultibyteState *, const KvMultibyteCodecDef *def, const unsigned char **in,
                           Kv_ssize_t inleft, _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        uint32_t single = 0xFFFFFFFF;
        if (b1 < 0x80) single = b1 == 0x5C ? 0xA5 : b1 == 0x7E ? 0x203E : b1;
        else if (b1 >= 0xA1 && b1 <= 0xDF) single = b1 + 0xFEC0;
        if (single != 0xFFFFFFFF) {
            if (writeChar(writer, single)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        if (!((b1 >= 0x81 && b1 <= 0x9F) || (b1 >= 0xE0 && b1 <= 0xFC))) return 1;
        if (inleft < 2) return kMbErrToFew;
        unsigned b2 = (*in)[1];
        if (!validTrail(b2)) return 1;
        unsigned r0, col;
        sjisToRow(b1, b2, &r0, &col);
        // Offsets below 0x5E are the 94 plane-1 rows, which end with lead 0xEF; leads F0 to FC
        // hold plane 2.
        if (r0 < 0x5E) {
            unsigned r = r0 + 0x21;
            if (edition2000(def) && undecodable2000(r, col)) return 2;
            Kv_ssize_t rc = writePlane1(writer, r, col);
            if (rc) return rc;
        } else {
            // Reverses the row packing of sjisx0213Encode: 0x5E goes back to 0x21, 0x5F to 0x28,
            // 0x63 to 0x2C and 0x67 to 0x6E.
            unsigned r = r0 >= 0x67 ? r0 + 7 : (r0 >= 0x63 || r0 == 0x5F) ? r0 - 0x37 : r0 - 0x3D;
            uint32_t c = plane2Char(def, r, col, false);
            if (c == 0xFFFFFFFF) return 1;
            if (writeChar(writer, c)) return kMbErrException;
        }
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// A null marks the direction a map does not offer: the second field is the encoding table, the
// third the decoding table.
const KvCodecMapEntry kMaps[] = {
    {"jisx0208", nullptr, jisx0208_decmap},
    {"jisx0212", nullptr, jisx0212_decmap},
    {"jisxcommon", jisxcommon_encmap, nullptr},
    {"jisx0213_1_bmp", nullptr, jisx0213_1_bmp_decmap},
    {"jisx0213_2_bmp", nullptr, jisx0213_2_bmp_decmap},
    {"jisx0213_bmp", jisx0213_bmp_encmap, nullptr},
    {"jisx0213_1_emp", nullptr, jisx0213_1_emp_decmap},
    {"jisx0213_2_emp", nullptr, jisx0213_2_emp_decmap},
    {"jisx0213_emp", jisx0213_emp_encmap, nullptr},
    {"jisx0213_pair", jisx0213_pair_encmap, jisx0213_pair_decmap},
    {"cp932ext", cp932ext_encmap, cp932ext_decmap},
};

// The 2004 and 2000 entries share their functions and differ only in name and config.
const KvMultibyteCodecDef kCodecs[] = {
    {"shift_jis", nullptr, nullptr, sjisEncode, nullptr, nullptr, sjisDecode, nullptr, nullptr, nullptr},
    {"cp932", nullptr, nullptr, cp932Encode, nullptr, nullptr, cp932Decode, nullptr, nullptr, nullptr},
    {"euc_jp", nullptr, nullptr, eucJpEncode, nullptr, nullptr, eucJpDecode, nullptr, nullptr, nullptr},
    {"shift_jis_2004", nullptr, nullptr, sjisx0213Encode, nullptr, nullptr, sjisx0213Decode, nullptr, nullptr,
     nullptr},
    {"euc_jis_2004", nullptr, nullptr, eucJisx0213Encode, nullptr, nullptr, eucJisx0213Decode, nullptr, nullptr,
     nullptr},
    {"euc_jisx0213", &kEdition2000, nullptr, eucJisx0213Encode, nullptr, nullptr, eucJisx0213Decode, nullptr,
     nullptr, nullptr},
    {"shift_jisx0213", &kEdition2000, nullptr, sjisx0213Encode, nullptr, nullptr, sjisx0213Decode, nullptr, nullptr,
     nullptr},
};

// The counts are written by hand and must follow the two arrays when an entry is added or removed.
constexpr ModuleSpec kSpec{kMaps, 11, kCodecs, 7};

KvModuleDef moduleDef = codecModuleDef<kSpec>("_codecs_jp", sizeof(KvCJKModuleState));

}  // namespace
}  // namespace kv::cjk

// C linkage and default visibility keep the name unmangled and exported, so that it can be looked
// up in the built library.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__codecs_jp(void) noexcept {
    return KvModuleDef_Init(&kv::cjk::moduleDef);
}

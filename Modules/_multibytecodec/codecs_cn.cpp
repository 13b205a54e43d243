// Modules/_multibytecodec/codecs_cn.cpp: _codecs_cn, the Simplified Chinese codecs: gb2312
// (EUC-CN), gbk, gb18030 (with its four-byte codes reaching every code point) and hz (7-bit
// GB 2312 between tilde escapes). Only hz keeps state: byte 0 is the mode, 0 ASCII, 1 GB.

#include "cjk_module.h"
#include "internal/module_slots.h"

/// Consecutive BMP code points with consecutive four-byte linear indexes.
struct KvGB18030Range {
    uint32_t first, last;
    // Linear index of `first`; a code point c in the record has index c - first + base. Records
    // must be sorted by ascending base for the decoder's scan, and a record whose first is 0 ends
    // the list.
    uint16_t base;
};

#include "cjk/cjk_maps_cn.h"
#include "../../Generated/cjk/cjk_maps_gb18030.h"

namespace kv::cjk {
namespace {

using Out = unsigned char **;

// One past the highest index the decoder accepts for leads 0x81 to 0x84. The bytes 84 31 A4 39
// give 3 * 12600 + 1 * 1260 + 35 * 10 + 9 = 39419, the last one below the limit.
constexpr uint32_t kGB18030BmpIndexes = 39420;

// Codes two-byte sets of this family spell differently from plain GB 2312.
bool gbkFixedEncode(uint32_t c, uint16_t *code) noexcept {
    // On false, *code is left unset, so the caller must fill it from a table. Callers try this
    // before gbcommon, so these three spellings win over whatever the table holds.
    switch (c) {
    case 0x2014: *code = 0xA1AA; return true;
    case 0x2015: *code = 0xA844; return true;
    case 0x00B7: *code = 0xA1A4; return true;
    default: return false;
    }
}

// The exact inverse of gbkFixedEncode, taking raw bytes with bit 7 still set. It must be kept in
// step with that function, or the three characters stop surviving a round trip. On false, *c is
// left unset.
bool gbkFixedDecode(unsigned b1, unsigned b2, uint32_t *c) noexcept {
    unsigned code = (b1 << 8) | b2;
    switch (code) {
    case 0xA1AA: *c = 0x2014; return true;
    case 0xA844: *c = 0x2015; return true;
    case 0xA1A4: *c = 0x00B7; return true;
    default: return false;
    }
}

/// Writes a gbcommon-style code: the lead with bit 7 set, the trail raw for a GBK code
/// (bit 15 set) or with bit 7 set for a 7-bit GB 2312 code.
void writeGbk(Out out, uint16_t code) noexcept {
    (*out)[0] = static_cast<unsigned char>((code >> 8) | 0x80);
    (*out)[1] = static_cast<unsigned char>((code & 0x8000) ? (code & 0xFF) : ((code & 0xFF) | 0x80));
    *out += 2;
}

// Spells linear index t as four mixed-radix digits: the second and fourth bytes have 10 values
// from 0x30, the third has 126 from 0x81, hence the weights 12600, 1260 and 10. With offset 0x90,
// t = 0 gives 90 30 81 30 and t = 0xFFFFF gives E3 32 9A 35. The caller must have checked for four
// free bytes.
void writeFourByte(Out out, uint32_t t, unsigned offset) noexcept {
    (*out)[0] = static_cast<unsigned char>(offset + t / 12600);
    (*out)[1] = static_cast<unsigned char>(0x30 + (t / 1260) % 10);
    (*out)[2] = static_cast<unsigned char>(0x81 + (t / 10) % 126);
    (*out)[3] = static_cast<unsigned char>(0x30 + t % 10);
    *out += 4;
}

// ---- gb2312 ----

Kv_ssize_t gb2312Encode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                        Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    // *pos and *out move only once a character is fully written, so on either early return *pos
    // names the character that stopped the loop.
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            if (outleft < 1) return kMbErrTooSmall;
            *(*out)++ = static_cast<unsigned char>(c);
            --outleft;
            ++*pos;
            continue;
        }
        // encodeLookup looks at the low 16 bits only, so without this test U+14E00 would be
        // encoded as U+4E00. The other encoders need the same guard.
        if (c > 0xFFFF) return 1;
        if (outleft < 2) return kMbErrTooSmall;
        uint16_t code = encodeLookup(gbcommon_encmap, c);
        // Bit 15 marks a code from the GBK extension, which has no place in plain GB 2312. A
        // remaining code such as 0x3021 is written as B0 A1.
        if (code == kNoEncode || (code & 0x8000)) return 1;
        (*out)[0] = static_cast<unsigned char>((code >> 8) | 0x80);
        (*out)[1] = static_cast<unsigned char>((code & 0xFF) | 0x80);
        *out += 2;
        outleft -= 2;
        ++*pos;
    }
    return 0;
}

Kv_ssize_t gb2312Decode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                        _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        if (b1 < 0x80) {
            if (writeChar(writer, b1)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        // The lead byte is not consumed, so *in still points at the start of the incomplete
        // character.
        if (inleft < 2) return kMbErrToFew;
        // The table is indexed by 7-bit bytes. XOR flips bit 7 instead of masking it, so a trail
        // of 0x21 turns into 0xA1 and is not mistaken for a real 0xA1, which turns into 0x21.
        uint16_t c = decodeLookup(gb2312_decmap, b1 ^ 0x80, (*in)[1] ^ 0x80);
        if (c == kNoDecode) return 1;
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// ---- gbk ----

Kv_ssize_t gbkEncode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                     Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            if (outleft < 1) return kMbErrTooSmall;
            *(*out)++ = static_cast<unsigned char>(c);
            --outleft;
            ++*pos;
            continue;
        }
        if (c > 0xFFFF) return 1;
        if (outleft < 2) return kMbErrTooSmall;
        uint16_t code;
        // U+30FB is refused before the table is consulted, whatever gbcommon holds for it: A1A4,
        // the code the fixed list gives to U+00B7, must decode to a single character.
        if (c == 0x30FB) return 1;
        if (!gbkFixedEncode(c, &code)) {
            code = encodeLookup(gbcommon_encmap, c);
            if (code == kNoEncode) return 1;
        }
        // Both kinds of code can arrive here: 0x3021 goes out as B0 A1, while 0x8140 has bit 15
        // set and keeps its trail, going out as 81 40.
        writeGbk(out, code);
        outleft -= 2;
        ++*pos;
    }
    return 0;
}

Kv_ssize_t gbkDecode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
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
        if (!gbkFixedDecode(b1, b2, &c)) {
            // The order sets the priority: the fixed codes first, then GB 2312 with bit 7 flipped,
            // then the extension. gbkext_decmap is indexed by the raw bytes, unlike gb2312_decmap.
            c = decodeLookup(gb2312_decmap, b1 ^ 0x80, b2 ^ 0x80);
            if (c == kNoDecode) c = decodeLookup(gbkext_decmap, b1, b2);
            if (c == kNoDecode) return 1;
        }
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// ---- gb18030 ----

Kv_ssize_t gb18030Encode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                         Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            if (outleft < 1) return kMbErrTooSmall;
            *(*out)++ = static_cast<unsigned char>(c);
            --outleft;
            ++*pos;
            continue;
        }
        // Code points above the BMP need no table: their index is simply the distance from
        // U+10000, counted from lead byte 0x90.
        if (c > 0xFFFF) {
            if (outleft < 4) return kMbErrTooSmall;
            writeFourByte(out, c - 0x10000, 0x90);
            outleft -= 4;
            ++*pos;
            continue;
        }
        // Two bytes are the least any remaining character needs. The four-byte path checks again
        // once the two-byte tables have failed.
        if (outleft < 2) return kMbErrTooSmall;
        uint16_t code;
        bool found = gbkFixedEncode(c, &code);
        // U+30FB skips gbcommon as in gbk, but here it is not refused: it goes on to the extension
        // table and then to the four-byte ranges.
        if (!found && c != 0x30FB) {
            code = encodeLookup(gbcommon_encmap, c);
            found = code != kNoEncode;
        }
        if (!found) {
            code = encodeLookup(gb18030ext_encmap, c);
            found = code != kNoEncode;
        }
        if (found) {
            writeGbk(out, code);
            outleft -= 2;
            ++*pos;
            continue;
        }
        if (outleft < 4) return kMbErrTooSmall;
        // A linear scan up to the record whose first is 0. c is at least 0x80 here, so the end
        // marker cannot be confused with a match. Reaching it means the character has no code.
        const KvGB18030Range *r = gb18030_ranges;
        while (r->first != 0 && !(r->first <= c && c <= r->last)) ++r;
        if (r->first == 0) return 1;
        writeFourByte(out, c - r->first + r->base, 0x81);
        outleft -= 4;
        ++*pos;
    }
    return 0;
}

Kv_ssize_t gb18030Decode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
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
        unsigned b2 = p[1];
        // The second byte decides the length: a digit 0x30 to 0x39 announces a four-byte code,
        // anything else a two-byte one. This must be settled before any two-byte table is
        // consulted.
        if (b2 >= 0x30 && b2 <= 0x39) {
            if (inleft < 4) return kMbErrToFew;
            unsigned b3 = p[2], b4 = p[3];
            // Besides rejecting malformed codes, this keeps the unsigned subtractions below from
            // wrapping. b2 has already been checked by the enclosing test.
            if (b1 < 0x81 || b1 > 0xFE || b3 < 0x81 || b3 > 0xFE || b4 < 0x30 || b4 > 0x39) return 1;
            uint32_t t = (b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + (b4 - 0x30);
            uint32_t c;
            if (b1 <= 0x84) {
                if (t >= kGB18030BmpIndexes) return 1;
                // Stops at the last record whose base is not above t. Looking ahead at r[1] keeps
                // r off the end marker.
                const KvGB18030Range *r = gb18030_ranges;
                while (r[1].first != 0 && r[1].base <= t) ++r;
                // Indexes between records belong to no character.
                c = r->first + (t - r->base);
                // An index below the very first base would make the subtraction above wrap, so it
                // is tested here as well as the end of the record.
                if (t < r->base || c > r->last) return 1;
            } else if (b1 <= 0x8F) {
                // Leads 0x85 to 0x8F lie between the BMP block and the supplementary block and are
                // rejected.
                return 1;
            } else {
                // 189000 is 15 * 12600, the index of lead 0x90 counted from 0x81, so 90 30 81 30
                // gives U+10000. The lead may go up to 0xFE, so values past U+10FFFF, from E3 32
                // 9A 36 on, have to be cut off.
                c = t - 189000 + 0x10000;
                if (c > 0x10FFFF) return 1;
            }
            if (writeChar(writer, c)) return kMbErrException;
            *in += 4;
            inleft -= 4;
            continue;
        }
        uint32_t c;
        if (!gbkFixedDecode(b1, b2, &c)) {
            c = decodeLookup(gb2312_decmap, b1 ^ 0x80, b2 ^ 0x80);
            if (c == kNoDecode) c = decodeLookup(gbkext_decmap, b1, b2);
            // The gb18030 additions come last, so they only fill codes that the GB 2312 and GBK
            // tables leave open.
            if (c == kNoDecode) c = decodeLookup(gb18030ext_decmap, b1, b2);
            if (c == kNoDecode) return 1;
        }
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// ---- hz ----

int hzInit(KvMultibyteState *state, const KvMultibyteCodecDef *) noexcept {
    // Serves as the init function of both the encoder and the decoder: text starts in ASCII mode.
    state->c[0] = 0;
    return 0;
}

Kv_ssize_t hzDecoderReset(KvMultibyteState *state, const KvMultibyteCodecDef *) noexcept {
    state->c[0] = 0;
    return 0;
}

// Closes an open GB section so that the output ends in ASCII mode. If there is no room, the mode
// is left at 1 and the call can be repeated with a larger buffer.
Kv_ssize_t hzEncoderReset(KvMultibyteState *state, const KvMultibyteCodecDef *, Out out, Kv_ssize_t outleft) noexcept {
    if (state->c[0] != 0) {
        if (outleft < 2) return kMbErrTooSmall;
        (*out)[0] = '~';
        (*out)[1] = '}';
        *out += 2;
        state->c[0] = 0;
    }
    return 0;
}

Kv_ssize_t hzEncode(KvMultibyteState *state, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                    Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            // Leaves GB mode before any ASCII character. The mode is updated together with the two
            // bytes, so if the character itself then finds no room, a later call resumes at the
            // same *pos without writing the escape twice.
            if (state->c[0] != 0) {
                if (outleft < 2) return kMbErrTooSmall;
                (*out)[0] = '~';
                (*out)[1] = '}';
                *out += 2;
                outleft -= 2;
                state->c[0] = 0;
            }
            // A tilde opens an escape in this encoding, so a literal one is doubled.
            if (c == '~') {
                if (outleft < 2) return kMbErrTooSmall;
                (*out)[0] = '~';
                (*out)[1] = '~';
                *out += 2;
                outleft -= 2;
            } else {
                if (outleft < 1) return kMbErrTooSmall;
                *(*out)++ = static_cast<unsigned char>(c);
                --outleft;
            }
            ++*pos;
            continue;
        }
        if (c > 0xFFFF) return 1;
        uint16_t code = encodeLookup(gbcommon_encmap, c);
        // Tested before any mode switch, so a character that cannot be encoded leaves neither a
        // stray "~{" nor a changed mode behind.
        if (code == kNoEncode || (code & 0x8000)) return 1;
        if (state->c[0] == 0) {
            // Room for the escape and the code is demanded together, so a section is not opened
            // without a character in it. For code 0x3021 the four bytes are 7E 7B 30 21.
            if (outleft < 4) return kMbErrTooSmall;
            (*out)[0] = '~';
            (*out)[1] = '{';
            (*out)[2] = static_cast<unsigned char>(code >> 8);
            (*out)[3] = static_cast<unsigned char>(code & 0xFF);
            *out += 4;
            outleft -= 4;
            state->c[0] = 1;
        } else {
            if (outleft < 2) return kMbErrTooSmall;
            (*out)[0] = static_cast<unsigned char>(code >> 8);
            (*out)[1] = static_cast<unsigned char>(code & 0xFF);
            *out += 2;
            outleft -= 2;
        }
        ++*pos;
    }
    return 0;
}

Kv_ssize_t hzDecode(KvMultibyteState *state, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                    _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        // Tested ahead of the mode, so 0x7E starts an escape even where a GB lead byte is
        // expected.
        if (b1 == '~') {
            if (inleft < 2) return kMbErrToFew;
            unsigned b2 = (*in)[1];
            // Which escapes are legal depends on the mode: "~~", "~{" and a tilde before a newline
            // only in ASCII, "~}" only in GB. Any other pair, such as "~{" inside a GB section, is
            // an error, with *in left on the tilde.
            bool ascii = state->c[0] == 0;
            if (ascii && b2 == '~') {
                if (writeChar(writer, '~')) return kMbErrException;
            } else if (ascii && b2 == '{') {
                state->c[0] = 1;
            } else if (ascii && b2 == '\n') {
                // a line continuation stands for nothing
            } else if (!ascii && b2 == '}') {
                state->c[0] = 0;
            } else {
                return 1;
            }
            *in += 2;
            inleft -= 2;
            continue;
        }
        // hz is a 7-bit encoding, so a byte with bit 7 set is invalid as a first byte in either
        // mode.
        if (b1 >= 0x80) return 1;
        if (state->c[0] == 0) {
            if (writeChar(writer, b1)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        if (inleft < 2) return kMbErrToFew;
        // The bytes are already in the 7-bit form that indexes the table, so no XOR is needed as
        // in gb2312Decode.
        uint16_t c = decodeLookup(gb2312_decmap, b1, (*in)[1]);
        if (c == kNoDecode) return 1;
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

// A null pointer marks a direction the map does not offer. The decoding tables are split by set,
// while gbcommon serves the encoders of all four codecs.
const KvCodecMapEntry kMaps[] = {
    {"gb2312", nullptr, gb2312_decmap},
    {"gbkext", nullptr, gbkext_decmap},
    {"gbcommon", gbcommon_encmap, nullptr},
    {"gb18030ext", gb18030ext_encmap, gb18030ext_decmap},
};

// gb2312, gbk and gb18030 carry nothing from one call to the next, so their init and reset entries
// are null; hz has to supply them for its mode byte.
const KvMultibyteCodecDef kCodecs[] = {
    {"gb2312", nullptr, nullptr, gb2312Encode, nullptr, nullptr, gb2312Decode, nullptr, nullptr, nullptr},
    {"gbk", nullptr, nullptr, gbkEncode, nullptr, nullptr, gbkDecode, nullptr, nullptr, nullptr},
    {"gb18030", nullptr, nullptr, gb18030Encode, nullptr, nullptr, gb18030Decode, nullptr, nullptr, nullptr},
    {"hz", nullptr, nullptr, hzEncode, hzInit, hzEncoderReset, hzDecode, hzInit, hzDecoderReset, nullptr},
};

// The counts must match the lengths of kMaps and kCodecs, since execModule copies exactly that
// many entries.
constexpr ModuleSpec kSpec{kMaps, 4, kCodecs, 4};

KvModuleDef moduleDef = codecModuleDef<kSpec>("_codecs_cn", sizeof(KvCJKModuleState));

}  // namespace
}  // namespace kv::cjk

// Only hands over the definition; the state is filled when execModule runs through the
// definition's slots.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__codecs_cn(void) noexcept {
    return KvModuleDef_Init(&kv::cjk::moduleDef);
}

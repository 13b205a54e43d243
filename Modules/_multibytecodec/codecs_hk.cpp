// Modules/_multibytecodec/codecs_hk.cpp: _codecs_hk, big5hkscs: Big5 (borrowed from
// _codecs_tw) plus the Hong Kong supplement, whose table holds 16-bit values and three bit
// arrays telling which codes stand for plane-2 characters, and four codes that stand for a
// letter with a combining mark. The encoder reads one character ahead for those pairs.

#include "cjk_module.h"
#include "internal/module_slots.h"

#include "cjk/cjk_maps_hk.h"

namespace kv::cjk {
namespace {

using Out = unsigned char **;

// Both tables belong to _codecs_tw and are only borrowed. big5hkscsInit fills the two pointers, so
// it must succeed before the encoder or decoder runs.
struct HkState {
    KvCJKModuleState base;
    const KvEncodeIndex *big5_encode;
    const KvDecodeIndex *big5_decode;
};

HkState *hkState(const KvMultibyteCodecDef *def) noexcept { return static_cast<HkState *>(def->module_state); }

// Indexed by ((second >> 3) | (first >> 4)) & 3 for U+00CA/U+00EA with U+0304/U+030C.
const uint16_t kPairCodes[4] = {0x8862, 0x8864, 0x88A3, 0x88A5};

int big5hkscsInit(const KvMultibyteCodecDef *def) noexcept {
    HkState *st = hkState(def);
    // The imports land in locals first, so a failed import leaves the pointers in the module state
    // as they were.
    const void *encode = nullptr, *decode = nullptr;
    if (importMap("_codecs_tw", "__map_big5", &encode, &decode) < 0) return -1;
    st->big5_encode = static_cast<const KvEncodeIndex *>(encode);
    st->big5_decode = static_cast<const KvDecodeIndex *>(decode);
    return 0;
}

// Returns 0 when all text is converted, 1 when the character at *pos has no code, or a kMbErr
// value. *pos moves past a character only once its bytes are written, so after an error it names
// the character to deal with.
Kv_ssize_t big5hkscsEncode(KvMultibyteState *, const KvMultibyteCodecDef *def, int kind, const void *data,
                           Kv_ssize_t *pos, Kv_ssize_t length, Out out, Kv_ssize_t outleft, int flags) noexcept {
    const HkState *st = hkState(def);
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            if (outleft < 1) return kMbErrTooSmall;
            *(*out)++ = static_cast<unsigned char>(c);
            --outleft;
            ++*pos;
            continue;
        }
        if (outleft < 2) return kMbErrTooSmall;
        uint16_t code;
        Kv_ssize_t consumed = 1;
        if (c > 0xFFFF) {
            // The table is keyed by the distance from 0x20000, so U+20021 is looked up as 0x0021
            // and anything outside plane 2 is refused before the lookup.
            if (c < 0x20000 || c - 0x20000 > 0xFFFF) return 1;
            code = encodeLookup(big5hkscs_nonbmp_encmap, c - 0x20000);
            if (code == kNoEncode) return 1;
        } else {
            // The supplement is asked before Big5, so its code wins where both have one.
            code = encodeLookup(big5hkscs_bmp_encmap, c);
            if (code == kNoEncode) {
                code = encodeLookup(st->big5_encode, c);
                if (code == kNoEncode) return 1;
            } else if (code == 0xFFFE) {
                // 0xFFFE is a marker rather than a code: this letter may combine with the
                // character after it.
                if (*pos + 1 < length) {
                    uint32_t next = KvUnicode_READ(kind, data, *pos + 1);
                    // The masks fold each choice into one value: 0xEA & 0xFFDF is 0xCA, and 0x30C
                    // & 0xFFF7 is 0x304. The limit on next is needed because the mask drops high
                    // bits, so 0x10304 would otherwise pass as 0x304.
                    if (next <= 0xFFFF && (c & 0xFFDF) == 0x00CA && (next & 0xFFF7) == 0x0304) {
                        // For U+00EA with U+030C, the shifted mark ends in binary 01 and the
                        // shifted letter in binary 10, which gives index 3 and code 0x88A5.
                        code = kPairCodes[((next >> 3) | (c >> 4)) & 3];
                        consumed = 2;
                    } else {
                        code = c == 0xCA ? 0x8866 : 0x88A7;
                    }
                } else if (!(flags & kMbFlush)) {
                    // More text may still bring the combining mark, so *pos stays on the letter
                    // and nothing is written for it.
                    return kMbErrToFew;
                } else {
                    // With kMbFlush set no further text is awaited, so the letter takes its
                    // standalone code.
                    code = c == 0xCA ? 0x8866 : 0x88A7;
                }
            }
        }
        (*out)[0] = static_cast<unsigned char>(code >> 8);
        (*out)[1] = static_cast<unsigned char>(code & 0xFF);
        *out += 2;
        outleft -= 2;
        *pos += consumed;
    }
    return 0;
}

/// Whether the HKSCS code at n holds a plane-2 character; -1 outside the hint regions.
int planeHint(unsigned b1, unsigned b2) noexcept {
    // Each lead byte spans 191 second bytes, 0x40 to 0xFE. For 0x8862, n is 191 + 34 = 225, which
    // is bit 1 of byte 28 in the first array.
    unsigned n = (b1 - 0x87) * 191 + (b2 - 0x40);
    const unsigned char *hints;
    unsigned i;
    // The three ranges are 0x8740 to 0xA0FE, 0xC6A1 to 0xC8FE and 0xF9D6 to 0xFEFE; the later two
    // are rebased so that their arrays start at bit 0.
    if (n <= 4965) {
        hints = big5hkscs_plane_hint0;
        i = n;
    } else if (n >= 12130 && n <= 12605) {
        hints = big5hkscs_plane_hint1;
        i = n - 12130;
    } else if (n >= 21924 && n <= 22919) {
        hints = big5hkscs_plane_hint2;
        i = n - 21924;
    } else {
        return -1;
    }
    return (hints[i / 8] >> (i % 8)) & 1;
}

Kv_ssize_t big5hkscsDecode(KvMultibyteState *, const KvMultibyteCodecDef *def, const unsigned char **in,
                           Kv_ssize_t inleft, _KvUnicodeWriter *writer) noexcept {
    const HkState *st = hkState(def);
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
        unsigned code = (b1 << 8) | b2;
        // Codes in this range are read from the supplement alone, even if the Big5 table has an
        // entry for them.
        bool reserved = code >= 0xC6A1 && code <= 0xC8FE;
        uint16_t v = reserved ? kNoDecode : decodeLookup(st->big5_decode, b1, b2);
        if (v != kNoDecode) {
            if (writeChar(writer, v)) return kMbErrException;
        } else if ((v = decodeLookup(big5hkscs_decmap, b1, b2)) != kNoDecode) {
            // A code found in the table but outside the hint regions means that the two tables
            // disagree, so it is reported as an internal error and not as bad input.
            int hint = planeHint(b1, b2);
            if (hint < 0) return kMbErrInternal;
            if (writeChar(writer, hint ? 0x20000 + v : v)) return kMbErrException;
        } else {
            uint32_t first, second;
            switch (code) {
            // Each of these codes yields two characters, which one 16-bit table value cannot hold.
            // The cases must stay the inverse of kPairCodes.
            case 0x8862: first = 0xCA, second = 0x304; break;
            case 0x8864: first = 0xCA, second = 0x30C; break;
            case 0x88A3: first = 0xEA, second = 0x304; break;
            case 0x88A5: first = 0xEA, second = 0x30C; break;
            default: return 1;
            }
            if (writeChar(writer, first) || writeChar(writer, second)) return kMbErrException;
        }
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

const KvCodecMapEntry kMaps[] = {
    {"big5hkscs", nullptr, big5hkscs_decmap},
    {"big5hkscs_bmp", big5hkscs_bmp_encmap, nullptr},
    {"big5hkscs_nonbmp", big5hkscs_nonbmp_encmap, nullptr},
};

// The state hooks are null because neither conversion function uses its KvMultibyteState.
const KvMultibyteCodecDef kCodecs[] = {
    {"big5hkscs", nullptr, big5hkscsInit, big5hkscsEncode, nullptr, nullptr, big5hkscsDecode, nullptr, nullptr,
     nullptr},
};

// The counts must equal the lengths of kMaps and kCodecs.
constexpr ModuleSpec kSpec{kMaps, 3, kCodecs, 1};

KvModuleDef moduleDef = codecModuleDef<kSpec>("_codecs_hk", sizeof(HkState));

}  // namespace
}  // namespace kv::cjk

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__codecs_hk(void) noexcept {
    return KvModuleDef_Init(&kv::cjk::moduleDef);
}

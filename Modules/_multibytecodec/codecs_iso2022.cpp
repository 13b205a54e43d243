// Modules/_multibytecodec/codecs_iso2022.cpp: _codecs_iso2022, the seven 7-bit stateful
// codecs of mail and news. One encoder and one decoder serve all of them; a configuration
// lists the character sets each may designate and into which graphic set. The sets borrow
// their tables from _codecs_kr, _codecs_jp and _codecs_cn when a codec object is made.
//
// State bytes: 0 to 2 hold the marks designated into G0, G1 and G2; byte 4 holds the flags
// (kShiftedOut: G1 is invoked; kPassThrough: the decoder is copying a foreign escape).

#include "cjk_module.h"
#include "internal/module_slots.h"

#include <initializer_list>

namespace kv::cjk {
namespace {

using Out = unsigned char **;

constexpr unsigned char ESC = 0x1B, SO = 0x0E, SI = 0x0F;
// The flags describe what a configuration permits; they are fixed per codec, unlike the mode bits
// kept in the state.
constexpr int kNoShift = 1;      // SO and SI are ordinary control bytes
constexpr int kUseG2 = 2;        // ESC . F designates G2, ESC N invokes it for one byte
constexpr int kJisPrefix = 4;    // ESC & @ may precede a designation
constexpr unsigned char kShiftedOut = 1, kPassThrough = 2;

// Marks: the final byte of the designating escape, plus 0x80 for double-byte sets.
constexpr unsigned char kAscii = 'B', kJisRoman = 'J', kJisKana = 'I', kJis1978 = 0x40 | 0x80,
                        kJisX0208 = 'B' | 0x80, kGb2312 = 'A' | 0x80, kKsx1001 = 'C' | 0x80,
                        kJisX0212 = 'D' | 0x80, kJisX0213Plane1Old = 'O' | 0x80, kJisX0213Plane2 = 'P' | 0x80,
                        kJisX0213Plane1 = 'Q' | 0x80, kLatin1 = 'A', kGreek = 'F';

// Every set's decoder reports failure with this one value, so the main loop needs a single test.
constexpr uint32_t kNoChar = 0xFFFF;
// Both values have bit 15 set. A plain test of code & 0x8000 therefore rejects a table miss too,
// but it would also reject the pair marker, which has to be tested first where it must survive.
constexpr uint16_t kNoCode = 0xFFFF, kPairStart = 0xFFFE;

// Only the tables needed by the sets of a codec's configuration are filled in, by the initializers
// that codecInit runs. A table may be read only through a Designation whose initializer has
// succeeded.
struct Iso2022State {
    KvCJKModuleState base;
    const KvEncodeIndex *cp949_encode;
    const KvDecodeIndex *ksx1001_decode;
    const KvEncodeIndex *jisxcommon_encode;
    const KvDecodeIndex *jisx0208_decode;
    const KvDecodeIndex *jisx0212_decode;
    const KvEncodeIndex *jisx0213_bmp_encode;
    const KvDecodeIndex *jisx0213_1_bmp_decode;
    const KvDecodeIndex *jisx0213_2_bmp_decode;
    const KvEncodeIndex *jisx0213_emp_encode;
    const KvDecodeIndex *jisx0213_1_emp_decode;
    const KvDecodeIndex *jisx0213_2_emp_decode;
    const KvEncodeIndex *gbcommon_encode;
    const KvDecodeIndex *gb2312_decode;
};

// Shared by every interpreter; always written with the same static tables.
const KvPairEncodeEntry *jisx0213_pair_encode;
// jisx0213Init sets both pair tables, so it has to run before any JIS X 0213 set encodes or
// decodes.
const KvWideDecodeIndex *jisx0213_pair_decode;

Iso2022State *st(const KvMultibyteCodecDef *def) noexcept { return static_cast<Iso2022State *>(def->module_state); }

// One character set as used by one codec. The plane is the graphic set it goes into (0 to 2) and
// the width is the number of bytes per character. The encoder receives up to two characters and a
// length that it may change; it answers with a code, kNoCode, or kPairStart to ask for the next
// character. A mark of 0 ends a list.
struct Designation {
    unsigned char mark, plane, width;
    int (*initializer)(const KvMultibyteCodecDef *);
    uint32_t (*decoder)(const KvMultibyteCodecDef *, const unsigned char *);
    uint16_t (*encoder)(const KvMultibyteCodecDef *, const uint32_t *, Kv_ssize_t *);
};

struct Config {
    int flags;
    const Designation *designations;
};

const Config *config(const KvMultibyteCodecDef *def) noexcept { return static_cast<const Config *>(def->config); }

template <typename T>
int borrow(const char *module, const char *attribute, const T **encode, const T **decode) noexcept {
    // A null argument means that the direction is not wanted, and importMap is then given null for
    // it as well. The results are stored only after success, so a failure leaves the caller's
    // pointers alone.
    const void *e = nullptr, *d = nullptr;
    if (importMap(module, attribute, encode ? &e : nullptr, decode ? &d : nullptr) < 0) return -1;
    if (encode) *encode = static_cast<const T *>(e);
    if (decode) *decode = static_cast<const T *>(d);
    return 0;
}

int borrowEncode(const char *module, const char *attribute, const KvEncodeIndex **encode) noexcept {
    return borrow<KvEncodeIndex>(module, attribute, encode, nullptr);
}
int borrowDecode(const char *module, const char *attribute, const KvDecodeIndex **decode) noexcept {
    return borrow<KvDecodeIndex>(module, attribute, nullptr, decode);
}

// Reads two bytes at p, so the caller must have checked that both are there. The table's own miss
// value is turned into kNoChar here.
uint32_t lookup(const KvDecodeIndex *table, const unsigned char *p) noexcept {
    uint16_t v = decodeLookup(table, p[0], p[1]);
    return v == kNoDecode ? kNoChar : v;
}

// ---- KS X 1001 ----

int ksx1001Init(const KvMultibyteCodecDef *def) noexcept {
    if (borrowEncode("_codecs_kr", "__map_cp949", &st(def)->cp949_encode) < 0) return -1;
    return borrowDecode("_codecs_kr", "__map_ksx1001", &st(def)->ksx1001_decode);
}
uint32_t ksx1001Decode(const KvMultibyteCodecDef *def, const unsigned char *p) noexcept {
    return lookup(st(def)->ksx1001_decode, p);
}
uint16_t ksx1001Encode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *) noexcept {
    if (c[0] >= 0x10000) return kNoCode;
    uint16_t code = encodeLookup(st(def)->cp949_encode, c[0]);
    // The shared cp949 table also yields codes with bit 15 set. Those do not fit the two 7-bit
    // bytes of this set, so they count as unencodable, as does a miss.
    return (code & 0x8000) ? kNoCode : code;
}

// ---- JIS X 0208 (and its 1978 form), JIS X 0212 ----

int jisx0208Init(const KvMultibyteCodecDef *def) noexcept {
    // This also serves the 1978 set, so it can run twice for one codec; the second run borrows the
    // same two tables again.
    if (borrowEncode("_codecs_jp", "__map_jisxcommon", &st(def)->jisxcommon_encode) < 0) return -1;
    return borrowDecode("_codecs_jp", "__map_jisx0208", &st(def)->jisx0208_decode);
}
uint32_t jisx0208Decode(const KvMultibyteCodecDef *def, const unsigned char *p) noexcept {
    // 0x2140 is fixed to U+FF3C ahead of the table, and the encoder makes the same exception, so
    // that the character survives a round trip.
    if (p[0] == 0x21 && p[1] == 0x40) return 0xFF3C;
    return lookup(st(def)->jisx0208_decode, p);
}
uint16_t jisx0208Encode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *) noexcept {
    if (c[0] >= 0x10000) return kNoCode;
    if (c[0] == 0xFF3C) return 0x2140;
    uint16_t code = encodeLookup(st(def)->jisxcommon_encode, c[0]);
    // In the common table, bit 15 tells the two standards apart: codes without it belong to JIS X
    // 0208, those with it to JIS X 0212.
    return (code & 0x8000) ? kNoCode : code;
}

int jisx0212Init(const KvMultibyteCodecDef *def) noexcept {
    if (borrowEncode("_codecs_jp", "__map_jisxcommon", &st(def)->jisxcommon_encode) < 0) return -1;
    return borrowDecode("_codecs_jp", "__map_jisx0212", &st(def)->jisx0212_decode);
}
uint32_t jisx0212Decode(const KvMultibyteCodecDef *def, const unsigned char *p) noexcept {
    return lookup(st(def)->jisx0212_decode, p);
}
uint16_t jisx0212Encode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *) noexcept {
    if (c[0] >= 0x10000) return kNoCode;
    uint16_t code = encodeLookup(st(def)->jisxcommon_encode, c[0]);
    // The reverse of the JIS X 0208 test: bit 15 is required and then removed, so 0xB021 becomes
    // 0x3021. A miss has bit 15 as well and must be excluded first.
    return (code != kNoCode && (code & 0x8000)) ? code & 0x7FFF : kNoCode;
}

// ---- GB 2312 ----

int gb2312Init(const KvMultibyteCodecDef *def) noexcept {
    if (borrowEncode("_codecs_cn", "__map_gbcommon", &st(def)->gbcommon_encode) < 0) return -1;
    return borrowDecode("_codecs_cn", "__map_gb2312", &st(def)->gb2312_decode);
}
uint32_t gb2312Decode(const KvMultibyteCodecDef *def, const unsigned char *p) noexcept {
    return lookup(st(def)->gb2312_decode, p);
}
uint16_t gb2312Encode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *) noexcept {
    if (c[0] >= 0x10000) return kNoCode;
    uint16_t code = encodeLookup(st(def)->gbcommon_encode, c[0]);
    // As in the other shared tables, bit 15 marks a code that is not part of this set.
    return (code & 0x8000) ? kNoCode : code;
}

// ---- JIS X 0213 ----

int jisx0213Init(const KvMultibyteCodecDef *def) noexcept {
    Iso2022State *s = st(def);
    // The order of these imports does not matter, but all of them must succeed because the plane
    // and pair functions use every one of these tables.
    if (borrowEncode("_codecs_jp", "__map_jisxcommon", &s->jisxcommon_encode) < 0 ||
        borrowDecode("_codecs_jp", "__map_jisx0208", &s->jisx0208_decode) < 0 ||
        borrowEncode("_codecs_jp", "__map_jisx0213_bmp", &s->jisx0213_bmp_encode) < 0 ||
        borrowDecode("_codecs_jp", "__map_jisx0213_1_bmp", &s->jisx0213_1_bmp_decode) < 0 ||
        borrowDecode("_codecs_jp", "__map_jisx0213_2_bmp", &s->jisx0213_2_bmp_decode) < 0 ||
        borrowEncode("_codecs_jp", "__map_jisx0213_emp", &s->jisx0213_emp_encode) < 0 ||
        borrowDecode("_codecs_jp", "__map_jisx0213_1_emp", &s->jisx0213_1_emp_decode) < 0 ||
        borrowDecode("_codecs_jp", "__map_jisx0213_2_emp", &s->jisx0213_2_emp_decode) < 0)
        return -1;
    // The pair map has different types for its two directions, so it cannot go through borrow,
    // which casts both to the same type.
    const void *e = nullptr, *d = nullptr;
    if (importMap("_codecs_jp", "__map_jisx0213_pair", &e, &d) < 0) return -1;
    jisx0213_pair_encode = static_cast<const KvPairEncodeEntry *>(e);
    jisx0213_pair_decode = static_cast<const KvWideDecodeIndex *>(d);
    return 0;
}

// Code positions that the older plane-1 set refuses although the newer one may decode them; r and
// c are the first and second byte.
bool old2000Undecodable(unsigned r, unsigned c) noexcept {
    return (r == 0x2E && c == 0x21) || (r == 0x2F && c == 0x7E) || (r == 0x4F && (c == 0x54 || c == 0x7E)) ||
           (r == 0x74 && c == 0x27) || (r == 0x7E && c >= 0x7A && c <= 0x7E);
}

bool old2000Unencodable(uint32_t c) noexcept {
    switch (c) {
    case 0x4FF1: case 0x525D: case 0x541E: case 0x5653: case 0x59F8: case 0x5C5B:
    case 0x5E77: case 0x7626: case 0x7E6B: case 0x9B1C: case 0x20B9F:
        return true;
    default:
        return false;
    }
}

// Tries the tables from the most basic outwards and takes the first hit. The result is a character
// below 0x30000, or a pair packed as first << 16 | second, which decode splits again.
uint32_t jisx0213Plane1Decode(const KvMultibyteCodecDef *def, const unsigned char *p) noexcept {
    const Iso2022State *s = st(def);
    if (p[0] == 0x21 && p[1] == 0x40) return 0xFF3C;
    uint16_t v = decodeLookup(s->jisx0208_decode, p[0], p[1]);
    if (v != kNoDecode) return v;
    if ((v = decodeLookup(s->jisx0213_1_bmp_decode, p[0], p[1])) != kNoDecode) return v;
    // The emp tables hold only the low 16 bits of plane-2 characters, so 0x0B9F stands for
    // U+20B9F.
    if ((v = decodeLookup(s->jisx0213_1_emp_decode, p[0], p[1])) != kNoDecode) return v + 0x20000u;
    uint32_t pair = wideDecodeLookup(jisx0213_pair_decode, p[0], p[1]);
    return pair != kNoDecode ? pair : kNoChar;
}
uint32_t jisx0213Plane1OldDecode(const KvMultibyteCodecDef *def, const unsigned char *p) noexcept {
    // The older set differs from the newer one only by this refusal, so everything else is left to
    // the shared decoder.
    if (old2000Undecodable(p[0], p[1])) return kNoChar;
    return jisx0213Plane1Decode(def, p);
}
uint32_t jisx0213Plane2Decode(const KvMultibyteCodecDef *def, const unsigned char *p) noexcept {
    const Iso2022State *s = st(def);
    uint16_t v = decodeLookup(s->jisx0213_2_bmp_decode, p[0], p[1]);
    if (v != kNoDecode) return v;
    if ((v = decodeLookup(s->jisx0213_2_emp_decode, p[0], p[1])) != kNoDecode) return v + 0x20000u;
    return kNoChar;
}

/// The JIS X 0213 code of one character (length 1), of a pair (length 2), or of a
/// pair-capable character alone (length -1); the length is left at the characters used.
uint16_t jisx0213Core(const KvMultibyteCodecDef *def, bool old, const uint32_t *c, Kv_ssize_t *length) noexcept {
    const Iso2022State *s = st(def);
    // First question, about a single character. The answer may be kPairStart, in which case the
    // caller asks again with length 2 or -1. Otherwise bit 15 of the code tells plane 2 from plane
    // 1.
    if (*length == 1) {
        if (c[0] < 0x10000) {
            if (old) {
                if (old2000Unencodable(c[0])) return kNoCode;
                // The value has bit 15 set, so plane1OldEncode refuses it and plane2OldEncode
                // turns it into 0x7D3B.
                if (c[0] == 0x9B1D) return 0xFD3B;
            }
            uint16_t code = encodeLookup(s->jisx0213_bmp_encode, c[0]);
            if (code != kNoCode) return code;
            // Characters missing from the JIS X 0213 table fall back to the common table, but only
            // to its JIS X 0208 half. A code with bit 15 there means JIS X 0212, not plane 2, and
            // must not leak out as one.
            code = encodeLookup(s->jisxcommon_encode, c[0]);
            return (code & 0x8000) ? kNoCode : code;
        }
        // The older edition needs its own test for U+20B9F here, since old2000Unencodable is
        // consulted only below 0x10000.
        if (c[0] >= 0x20000 && c[0] <= 0x2FFFF && !(old && c[0] == 0x20B9F))
            return encodeLookup(s->jisx0213_emp_encode, c[0] - 0x20000);
        return kNoCode;
    }
    // A second character of 0 is the table's key for the letter alone. Without this test, a real
    // U+0000 after the letter would match that entry with the length still 2, and the encoder
    // would swallow it.
    if (*length == 2 && c[1] != 0) {
        uint16_t code = findPair(jisx0213_pair_encode, c[0], c[1]);
        if (code != kNoPair) return code;
    }
    // Either no pair matched or the text ended after the letter. The length becomes 1 so that the
    // caller consumes the letter only and looks at the next character afresh.
    if (*length == 2 || *length == -1) {
        *length = 1;
        uint16_t code = findPair(jisx0213_pair_encode, c[0], 0);
        return code == kNoPair ? kNoCode : code;
    }
    return kNoCode;
}

// The pair marker has bit 15 set like a plane-2 code, but it belongs to plane 1: it must pass
// so that the encoder asks again with the next character and takes the lone character's code.
uint16_t plane1Variant(uint16_t code) noexcept {
    if (code == kPairStart) return code;
    return (code & 0x8000) ? kNoCode : code;
}
uint16_t pairsVariant(const KvMultibyteCodecDef *def, bool old, const uint32_t *c, Kv_ssize_t *length) noexcept {
    // For a set that accepts pairs only: a single character is either a possible start or refused,
    // never encoded by itself.
    if (*length == 1) return jisx0213Core(def, old, c, length) == kPairStart ? kPairStart : kNoCode;
    if (*length == 2) {
        uint16_t code = jisx0213Core(def, old, c, length);
        // A length cut back to 1 means that jisx0213Core fell back to the lone letter. That code
        // is dropped so that a later set in the list can encode the letter.
        return *length == 2 ? code : kNoCode;
    }
    return kNoCode;
}
uint16_t plane2Variant(uint16_t code) noexcept {
    // The marker and the miss value have to pass before the bit test, because masking would turn
    // them into 0x7FFE and 0x7FFF, which look like real codes.
    if (code == kNoCode || code == kPairStart) return code;
    return (code & 0x8000) ? code & 0x7FFF : kNoCode;
}

uint16_t pairsEncode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *length) noexcept {
    return pairsVariant(def, false, c, length);
}
uint16_t pairsOldEncode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *length) noexcept {
    return pairsVariant(def, true, c, length);
}
uint16_t plane1Encode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *length) noexcept {
    return plane1Variant(jisx0213Core(def, false, c, length));
}
uint16_t plane1OldEncode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *length) noexcept {
    return plane1Variant(jisx0213Core(def, true, c, length));
}
uint16_t plane2Encode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *length) noexcept {
    return plane2Variant(jisx0213Core(def, false, c, length));
}
uint16_t plane2OldEncode(const KvMultibyteCodecDef *def, const uint32_t *c, Kv_ssize_t *length) noexcept {
    return plane2Variant(jisx0213Core(def, true, c, length));
}

// ---- single-byte sets ----

uint32_t romanDecode(const KvMultibyteCodecDef *, const unsigned char *p) noexcept {
    // This set is ASCII except at two positions: 0x5C is the yen sign and 0x7E the overline.
    if (p[0] == 0x5C) return 0xA5;
    if (p[0] == 0x7E) return 0x203E;
    return p[0] < 0x80 ? p[0] : kNoChar;
}
uint16_t romanEncode(const KvMultibyteCodecDef *, const uint32_t *c, Kv_ssize_t *) noexcept {
    // Backslash and tilde have no code here, since their positions are taken by the yen sign and
    // the overline.
    if (c[0] < 0x80 && c[0] != 0x5C && c[0] != 0x7E) return static_cast<uint16_t>(c[0]);
    if (c[0] == 0xA5) return 0x5C;
    if (c[0] == 0x203E) return 0x7E;
    return kNoCode;
}
uint32_t kanaDecode(const KvMultibyteCodecDef *, const unsigned char *p) noexcept {
    // A fixed offset links the two ranges: 0x21 + 0xFF40 is U+FF61 and 0x5F + 0xFF40 is U+FF9F.
    return p[0] >= 0x21 && p[0] <= 0x5F ? p[0] + 0xFF40u : kNoChar;
}
uint16_t kanaEncode(const KvMultibyteCodecDef *, const uint32_t *c, Kv_ssize_t *) noexcept {
    return c[0] >= 0xFF61 && c[0] <= 0xFF9F ? static_cast<uint16_t>(c[0] - 0xFF40) : kNoCode;
}
// The upper halves of Latin-1 and Greek are reached only through the single shift.
uint32_t noDecode(const KvMultibyteCodecDef *, const unsigned char *) noexcept { return kNoChar; }
// Never choosing these sets keeps the encoder out of G2. noDecode answers if one of their marks is
// designated into G0 or G1 instead.
uint16_t noEncode(const KvMultibyteCodecDef *, const uint32_t *, Kv_ssize_t *) noexcept { return kNoCode; }

// ---- configurations ----

constexpr Designation kSetKsx1001G1 = {kKsx1001, 1, 2, ksx1001Init, ksx1001Decode, ksx1001Encode};
// The same set as the previous one but placed in G0, for the codec that does not use SO and SI.
constexpr Designation kSetKsx1001G0 = {kKsx1001, 0, 2, ksx1001Init, ksx1001Decode, ksx1001Encode};
constexpr Designation kSetJisX0208 = {kJisX0208, 0, 2, jisx0208Init, jisx0208Decode, jisx0208Encode};
constexpr Designation kSetJis1978 = {kJis1978, 0, 2, jisx0208Init, jisx0208Decode, jisx0208Encode};
constexpr Designation kSetJisX0212 = {kJisX0212, 0, 2, jisx0212Init, jisx0212Decode, jisx0212Encode};
constexpr Designation kSetGb2312 = {kGb2312, 0, 2, gb2312Init, gb2312Decode, gb2312Encode};
constexpr Designation kSetRoman = {kJisRoman, 0, 1, nullptr, romanDecode, romanEncode};
constexpr Designation kSetKana = {kJisKana, 0, 1, nullptr, kanaDecode, kanaEncode};
// The G2 entries exist so that findDesignation accepts their marks; singleShift does the actual
// conversion.
constexpr Designation kSetLatin1G2 = {kLatin1, 2, 1, nullptr, noDecode, noEncode};
constexpr Designation kSetGreekG2 = {kGreek, 2, 1, nullptr, noDecode, noEncode};
constexpr Designation kSetPairs = {kJisX0213Plane1, 0, 2, jisx0213Init, jisx0213Plane1Decode, pairsEncode};
constexpr Designation kSetPlane1 = {kJisX0213Plane1, 0, 2, jisx0213Init, jisx0213Plane1Decode, plane1Encode};
constexpr Designation kSetPlane2 = {kJisX0213Plane2, 0, 2, jisx0213Init, jisx0213Plane2Decode, plane2Encode};
constexpr Designation kSetPairsOld = {kJisX0213Plane1Old, 0, 2, jisx0213Init, jisx0213Plane1OldDecode, pairsOldEncode};
constexpr Designation kSetPlane1Old = {kJisX0213Plane1Old, 0, 2, jisx0213Init, jisx0213Plane1OldDecode,
                                    plane1OldEncode};
constexpr Designation kSetPlane2Old = {kJisX0213Plane2, 0, 2, jisx0213Init, jisx0213Plane2Decode, plane2OldEncode};
constexpr Designation kSetEnd = {0, 0, 0, nullptr, nullptr, nullptr};

// The order in each list is the encoder's order of preference, and the first set that has the
// character wins. Decoding looks a set up by its mark, so entries that share a mark must share a
// decoder, as the pair and plane-1 sets do.
const Designation kKrSets[] = {kSetKsx1001G1, kSetEnd};
// The 1978 set has the same encoder as JIS X 0208 and stands after it, so it is never chosen for
// output; it is listed to make its escape decodable.
const Designation kJpSets[] = {kSetJisX0208, kSetRoman, kSetJis1978, kSetEnd};
const Designation kJp1Sets[] = {kSetJisX0208, kSetJisX0212, kSetRoman, kSetJis1978, kSetEnd};
const Designation kJp2Sets[] = {kSetJisX0208, kSetJisX0212, kSetKsx1001G0, kSetGb2312, kSetRoman, kSetJis1978, kSetLatin1G2, kSetGreekG2, kSetEnd};
// Pairs stand first because JIS X 0208 could otherwise take the base letter alone and leave the
// combining character behind. Plane 1 then comes after JIS X 0208 and supplies what that set
// lacks.
const Designation kJp2004Sets[] = {kSetPairs, kSetJisX0208, kSetPlane1, kSetPlane2, kSetEnd};
const Designation kJp3Sets[] = {kSetPairsOld, kSetJisX0208, kSetPlane1Old, kSetPlane2Old, kSetEnd};
const Designation kJpExtSets[] = {kSetJisX0208, kSetJisX0212, kSetRoman, kSetKana, kSetJis1978, kSetEnd};

// The one configuration without kNoShift: its set lives in G1 and is switched in and out with SO
// and SI.
const Config kKrConfig = {0, kKrSets};
const Config kJpConfig = {kNoShift | kJisPrefix, kJpSets};
const Config kJp1Config = {kNoShift | kJisPrefix, kJp1Sets};
const Config kJp2Config = {kNoShift | kUseG2 | kJisPrefix, kJp2Sets};
const Config kJp2004Config = {kNoShift | kJisPrefix, kJp2004Sets};
const Config kJp3Config = {kNoShift | kJisPrefix, kJp3Sets};
const Config kJpExtConfig = {kNoShift | kJisPrefix, kJpExtSets};

// ---- the shared codec functions ----

int codecInit(const KvMultibyteCodecDef *def) noexcept {
    // Sets without tables have a null initializer. The first failure ends the loop and fails the
    // codec.
    for (const Designation *d = config(def)->designations; d->mark; ++d)
        if (d->initializer && d->initializer(def) != 0) return -1;
    return 0;
}

int encoderInit(KvMultibyteState *state, const KvMultibyteCodecDef *) noexcept {
    // G2 is not set because the encoder never designates anything into it.
    state->c[0] = state->c[1] = kAscii;
    state->c[4] = 0;
    return 0;
}

int decoderInit(KvMultibyteState *state, const KvMultibyteCodecDef *) noexcept {
    // The decoder also needs a defined G2, since singleShift reads it even if no designation has
    // been seen.
    state->c[0] = state->c[1] = state->c[2] = kAscii;
    state->c[4] = 0;
    return 0;
}

Kv_ssize_t decoderReset(KvMultibyteState *state, const KvMultibyteCodecDef *def) noexcept {
    decoderInit(state, def);
    return 0;
}

/// Appends bytes when they fit; false when the output is short.
bool put(Out out, Kv_ssize_t &outleft, std::initializer_list<unsigned> bytes) noexcept {
    // The bytes go out together or not at all, so a caller that records the new state only after
    // success never leaves half an escape behind.
    if (outleft < static_cast<Kv_ssize_t>(bytes.size())) return false;
    for (unsigned b : bytes) *(*out)++ = static_cast<unsigned char>(b);
    outleft -= static_cast<Kv_ssize_t>(bytes.size());
    return true;
}

// Brings the output back to ASCII with no shift active. Each state change is recorded right after
// its bytes, so a second call after kMbErrTooSmall does not repeat the part already written.
Kv_ssize_t encoderReset(KvMultibyteState *state, const KvMultibyteCodecDef *, Out out, Kv_ssize_t outleft) noexcept {
    if (state->c[4] & kShiftedOut) {
        if (!put(out, outleft, {SI})) return kMbErrTooSmall;
        state->c[4] &= static_cast<unsigned char>(~kShiftedOut);
    }
    if (state->c[0] != kAscii) {
        if (!put(out, outleft, {ESC, '(', 'B'})) return kMbErrTooSmall;
        state->c[0] = kAscii;
    }
    state->c[4] = 0;
    state->c[0] = state->c[1] = kAscii;
    return 0;
}

// Escapes and shifts are written only when the state differs from what the character needs. The
// state follows each successful write, and *pos moves after the character itself, so a retry with
// more room continues where the output stopped.
Kv_ssize_t encode(KvMultibyteState *state, const KvMultibyteCodecDef *def, int kind, const void *data,
                  Kv_ssize_t *pos, Kv_ssize_t length, Out out, Kv_ssize_t outleft, int flags) noexcept {
    unsigned char &g0 = state->c[0], &g1 = state->c[1], &mode = state->c[4];
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            // ASCII needs G0 to hold it and G1 not to be invoked; each condition is repaired only
            // if broken, so a run of ASCII costs one byte per character.
            if (g0 != kAscii) {
                if (!put(out, outleft, {ESC, '(', 'B'})) return kMbErrTooSmall;
                g0 = kAscii;
            }
            if (mode & kShiftedOut) {
                if (!put(out, outleft, {SI})) return kMbErrTooSmall;
                mode &= static_cast<unsigned char>(~kShiftedOut);
            }
            if (!put(out, outleft, {c})) return kMbErrTooSmall;
            ++*pos;
            continue;
        }
        const Designation *chosen = nullptr;
        uint16_t code = kNoCode;
        Kv_ssize_t used = 1;
        // The loop ends as soon as a set is chosen, which leaves that set's code in the variable
        // for the output step below.
        for (const Designation *d = config(def)->designations; d->mark && !chosen; ++d) {
            uint32_t chars[2] = {c, 0};
            Kv_ssize_t len = 1;
            code = d->encoder(def, chars, &len);
            // The set needs to know what follows. At the end of the text, -1 asks for the letter
            // alone if flushing; otherwise the encoder stops and waits, with *pos still on the
            // letter.
            if (code == kPairStart) {
                if (*pos + 1 < length) {
                    len = 2;
                    chars[1] = KvUnicode_READ(kind, data, *pos + 1);
                } else if (flags & kMbFlush) {
                    len = -1;
                } else {
                    return kMbErrToFew;
                }
                code = d->encoder(def, chars, &len);
                // On kNoCode the search goes on with the next set, which starts again with the
                // single character. On success, len says whether one or two characters were used.
                if (code != kNoCode) {
                    chosen = d;
                    used = len;
                }
            } else if (code != kNoCode) {
                chosen = d;
            }
        }
        if (!chosen) return 1;
        if (chosen->plane == 1) {
            // For example, code 0x3021 from the initial state gives ESC $ ) C SO 0x30 0x21. The
            // next character of the same set then takes two bytes, since both the designation and
            // the shift are still in force.
            if (g1 != chosen->mark) {
                unsigned f = chosen->mark & 0x7F;
                bool ok = chosen->width == 1 ? put(out, outleft, {ESC, ')', f}) : put(out, outleft, {ESC, '$', ')', f});
                if (!ok) return kMbErrTooSmall;
                g1 = chosen->mark;
            }
            if (!(mode & kShiftedOut)) {
                if (!put(out, outleft, {SO})) return kMbErrTooSmall;
                mode |= kShiftedOut;
            }
        } else if (chosen->plane == 0) {
            // SI comes before the designation because a set in G0 has no effect on the following
            // bytes while G1 is invoked.
            if (mode & kShiftedOut) {
                if (!put(out, outleft, {SI})) return kMbErrTooSmall;
                mode &= static_cast<unsigned char>(~kShiftedOut);
            }
            if (g0 != chosen->mark) {
                unsigned f = chosen->mark & 0x7F;
                bool ok;
                // JIS X 0208 uses the short form ESC $ B; the other double-byte sets have '('
                // between '$' and the final byte.
                if (chosen->width == 1) ok = put(out, outleft, {ESC, '(', f});
                else if (chosen->mark == kJisX0208) ok = put(out, outleft, {ESC, '$', 'B'});
                else ok = put(out, outleft, {ESC, '$', '(', f});
                if (!ok) return kMbErrTooSmall;
                g0 = chosen->mark;
            }
        } else {
            // Reached only if a G2 set were chosen, which noEncode prevents.
            return kMbErrInternal;
        }
        bool ok = chosen->width == 1 ? put(out, outleft, {code & 0xFFu}) : put(out, outleft, {static_cast<unsigned>(code >> 8), code & 0xFFu});
        if (!ok) return kMbErrTooSmall;
        *pos += used;
    }
    return 0;
}

// Compares the mark alone, including its 0x80 bit, so ESC ( A and ESC $ A name different sets. A
// null result means that the codec does not have the set.
const Designation *findDesignation(const KvMultibyteCodecDef *def, unsigned char mark) noexcept {
    for (const Designation *d = config(def)->designations; d->mark; ++d)
        if (d->mark == mark) return d;
    return nullptr;
}

/// Reads the escape sequence at p; 0 after storing the designation, or a result code.
Kv_ssize_t processEscape(KvMultibyteState *state, const KvMultibyteCodecDef *def, const unsigned char *p,
                         Kv_ssize_t inleft, Kv_ssize_t *consumed) noexcept {
    int flags = config(def)->flags;
    Kv_ssize_t length = 0;
    for (Kv_ssize_t i = 1;;) {
        if (i >= inleft) return kMbErrToFew;
        // The first byte from '@' to 'Z' ends the sequence. Running out of input before it asks
        // for more bytes, and 16 bytes without one count as an error.
        if (p[i] >= 0x40 && p[i] <= 0x5A) {
            length = i + 1;
            break;
        }
        // The '@' of the prefix would look like a final byte, so the prefix is stepped over
        // together with the ESC after it. ESC & @ ESC $ B is thus read as one sequence of length
        // 6.
        if ((flags & kJisPrefix) && i + 1 < inleft && p[i] == 0x26 && p[i + 1] == 0x40) i += 2;
        ++i;
        if (i >= 16) return 1;
    }
    unsigned char charset;
    int set;
    if (length == 3) {
        switch (p[1]) {
        // Adding 0x80 separates the double-byte sets: ESC $ B gives 0xC2, while ESC ( B gives
        // 0x42, which is ASCII.
        case '$': charset = p[2] | 0x80, set = 0; break;
        case '(': charset = p[2], set = 0; break;
        case ')': charset = p[2], set = 1; break;
        case '.':
            if (!(flags & kUseG2)) return 3;
            charset = p[2], set = 2;
            break;
        default: return 3;
        }
    } else if (length == 4) {
        if (p[1] != '$') return 4;
        charset = p[3] | 0x80;
        if (p[2] == '(') set = 0;
        else if (p[2] == ')') set = 1;
        else return 4;
    } else if (length == 6) {
        if (!((flags & kJisPrefix) && p[3] == ESC && p[4] == '$' && p[5] == 'B')) return 6;
        charset = kJisX0208, set = 0;
    } else {
        return length;
    }
    // ASCII is accepted although no list contains it. The check comes before the store, so a
    // refused escape leaves the designations as they were.
    if (charset != kAscii && !findDesignation(def, charset)) return length;
    state->c[set] = charset;
    *consumed = length;
    return 0;
}

/// The character of ESC N b through the G2 set, or a result code (as a negative or 3).
Kv_ssize_t singleShift(const KvMultibyteState *state, unsigned b, uint32_t *c) noexcept {
    switch (state->c[2]) {
    case kLatin1:
        // The byte selects from the upper half, so 0x69 becomes U+00E9; a byte that is already in
        // the upper half is refused.
        if (b >= 0x80) return 3;
        *c = 0x80 + b;
        return 0;
    case kGreek: {
        // Flips bit 7 to get the position in the 8-bit Greek set. For 0x61 this is 0xE1, and 0xE1
        // + 0x2D0 is U+03B1. The positions listed first keep their value or have a character of
        // their own, so they must be taken out before the offset is applied.
        unsigned x = b < 0x80 ? b + 0x80 : b - 0x80;
        switch (x) {
        case 0xA0: case 0xA3: case 0xA6: case 0xA7: case 0xA8: case 0xA9: case 0xAB: case 0xAC:
        case 0xAD: case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB7: case 0xBB: case 0xBD:
            *c = x;
            return 0;
        case 0xA1: *c = 0x2018; return 0;
        case 0xA2: *c = 0x2019; return 0;
        case 0xAF: *c = 0x2015; return 0;
        default: break;
        }
        if (x < 0xA0) *c = x;
        else if (x >= 0xB4 && x <= 0xFE && x != 0xD2) *c = x + 0x2D0;
        else return 3;
        return 0;
    }
    // G2 starts out as ASCII, so a single shift before any designation simply yields the byte
    // itself.
    case kAscii:
        if (b >= 0x80) return 3;
        *c = b;
        return 0;
    default:
        return kMbErrInternal;
    }
}

// Each turn handles one control, escape or character and only then moves *in, so input that ends
// halfway is left at its first byte and read again later. The branch order matters: a foreign
// escape being copied comes first, and control bytes are dealt with before the current set sees
// them.
Kv_ssize_t decode(KvMultibyteState *state, const KvMultibyteCodecDef *def, const unsigned char **in, Kv_ssize_t inleft,
                  _KvUnicodeWriter *writer) noexcept {
    int flags = config(def)->flags;
    unsigned char &mode = state->c[4];
    while (inleft > 0) {
        const unsigned char *p = *in;
        unsigned b = p[0];
        Kv_ssize_t used = 1;
        if (mode & kPassThrough) {
            if (writeChar(writer, b)) return kMbErrException;
            // The final byte is copied too, and then normal decoding resumes. As the flag is in
            // the state, a foreign escape may be split between two calls.
            if (b >= 0x40 && b <= 0x5A) mode &= static_cast<unsigned char>(~kPassThrough);
        } else if (b == ESC) {
            // The byte after ESC decides the branch, so nothing can be done until it has arrived.
            if (inleft < 2) return kMbErrToFew;
            unsigned next = p[1];
            if (next == '$' || next == '&' || next == '(' || next == ')' || next == '.') {
                Kv_ssize_t r = processEscape(state, def, p, inleft, &used);
                if (r) return r;
            } else if ((flags & kUseG2) && next == 'N') {
                if (inleft < 3) return kMbErrToFew;
                uint32_t c;
                Kv_ssize_t r = singleShift(state, p[2], &c);
                if (r) return r;
                if (writeChar(writer, c)) return kMbErrException;
                used = 3;
            } else {
                // A foreign escape: copied unchanged up to its final byte.
                if (writeChar(writer, ESC)) return kMbErrException;
                // Only ESC is consumed here; the rest is copied by the branch at the top of the
                // loop.
                mode |= kPassThrough;
            }
        } else if (b == SI && !(flags & kNoShift)) {
            // With kNoShift set, SO and SI fail both tests and are copied as ordinary control
            // bytes further down.
            mode &= static_cast<unsigned char>(~kShiftedOut);
        } else if (b == SO && !(flags & kNoShift)) {
            mode |= kShiftedOut;
        } else if (b == '\n') {
            // A line end cancels the shift to G1 but keeps the designations, so a new SO is enough
            // to return to the double-byte set.
            mode &= static_cast<unsigned char>(~kShiftedOut);
            if (writeChar(writer, b)) return kMbErrException;
        } else if (b < 0x20) {
            if (writeChar(writer, b)) return kMbErrException;
        } else if (b >= 0x80) {
            // All of these encodings use 7-bit bytes, so a high bit at the start of a character is
            // an error of one byte.
            return 1;
        } else {
            unsigned char charset = (mode & kShiftedOut) ? state->c[1] : state->c[0];
            if (charset == kAscii) {
                if (writeChar(writer, b)) return kMbErrException;
            } else {
                const Designation *d = findDesignation(def, charset);
                if (!d) return 1;
                if (inleft < d->width) return kMbErrToFew;
                uint32_t v = d->decoder(def, p);
                // The result is the width of the character, so a bad double-byte code is reported
                // as two bytes.
                if (v == kNoChar) return d->width;
                // Single characters end at 0x2FFFF, and larger values are packed pairs: 0x304B309A
                // is written as U+304B and then U+309A.
                if (v < 0x30000) {
                    if (writeChar(writer, v)) return kMbErrException;
                } else if (writeChar(writer, v >> 16) || writeChar(writer, v & 0xFFFF)) {
                    return kMbErrException;
                }
                used = d->width;
            }
        }
        *in += used;
        inleft -= used;
    }
    return 0;
}

// All seven codecs share the same functions and differ only in name and configuration, which the
// functions reach through def->config.
#define KV_ISO2022_CODEC(name, cfg) \
    {name, &cfg, codecInit, encode, encoderInit, encoderReset, decode, decoderInit, decoderReset, nullptr}

const KvMultibyteCodecDef kCodecs[] = {
    KV_ISO2022_CODEC("iso2022_kr", kKrConfig),       KV_ISO2022_CODEC("iso2022_jp", kJpConfig),
    KV_ISO2022_CODEC("iso2022_jp_1", kJp1Config),    KV_ISO2022_CODEC("iso2022_jp_2", kJp2Config),
    KV_ISO2022_CODEC("iso2022_jp_2004", kJp2004Config), KV_ISO2022_CODEC("iso2022_jp_3", kJp3Config),
    KV_ISO2022_CODEC("iso2022_jp_ext", kJpExtConfig),
};

// There are no maps to publish, since all tables are borrowed; the 7 must match the number of
// entries in kCodecs.
constexpr ModuleSpec kSpec{nullptr, 0, kCodecs, 7};

// The size must be that of Iso2022State, because st() casts the module state to this type.
KvModuleDef moduleDef = codecModuleDef<kSpec>("_codecs_iso2022", sizeof(Iso2022State));

}  // namespace
}  // namespace kv::cjk

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__codecs_iso2022(void) noexcept {
    return KvModuleDef_Init(&kv::cjk::moduleDef);
}

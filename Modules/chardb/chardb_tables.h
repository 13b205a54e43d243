// Modules/chardb/chardb_tables.h: the generated tables of the character database
// (Generated/chardb/chardb_db.cpp, made by tools/gen_chardb.cpp). All of it is constant data.
#pragma once

#include <cstdint>

namespace kv::chardb {

extern const char kUnidataVersion[];

// One record per distinct combination of properties; index 0 is all zero (Cn, width N).
struct PropRecord {
    uint8_t category;       // index into kCategoryNames
    uint8_t combining;      // canonical combining class
    uint8_t bidi;           // index into kBidiNames
    uint8_t mirrored;
    uint8_t width;          // index into kWidthNames
    uint8_t quickCheck;     // two bits per form: NFD, NFKD, NFC, NFKC from bit 0; 0 yes, 1 maybe, 2 no
    uint8_t graphemeBreak;  // index into kGraphemeBreakNames
    uint8_t conjunctBreak;  // index into kConjunctBreakNames
    uint8_t pictographic;
};
inline constexpr int kPropShift = 7;
extern const PropRecord kPropRecords[];
extern const uint16_t kPropIndex1[0x110000 >> kPropShift];
extern const uint16_t kPropIndex2[];

struct BlockRecord {
    uint32_t first, last;
    uint16_t name;  // index into kBlockNames
};
extern const BlockRecord kBlocks[];
extern const int kBlockCount;
extern const char *const kBlockNames[];

// A decomposition: a header word count << 8 | prefix, then count code points; position 0 is "none".
inline constexpr int kDecompShift = 7;
extern const uint32_t kDecompData[];
extern const uint8_t kDecompIndex1[0x110000 >> kDecompShift];
extern const uint16_t kDecompIndex2[];

// Ranges of characters that start or end a canonical pair; ended by first = 0x7FFFFFFF.
struct CompRange {
    int32_t first;
    int16_t count;  // the range is first .. first + count
    int16_t base;
};
extern const CompRange kCompFirst[];
extern const CompRange kCompLast[];
extern const int kCompLastCount;  // number of last indexes
extern const uint16_t kPairIndex[];
extern const uint32_t kPairData[];

// How a code point stood in Unicode 3.2.0: 0xFF means as now; category 0 means unassigned then.
struct ChangeRecord {
    uint8_t bidi, category, decimal, mirrored, width;
    double numeric;  // 0.0: as now; -1.0: not numeric then
};
extern const ChangeRecord kChange320[];
extern const uint8_t kChange320Index1[0x110000 >> 8];
extern const uint8_t kChange320Data[];

// Canonical decompositions corrected after 3.2.0: the 3.2.0 view decomposes to the old one.
struct NormChange {
    uint32_t code, replacement;
};
extern const NormChange kNormChange320[];
extern const int kNormChange320Count;

// Names: the word graph, its position tables, aliases, named sequences and generated names.
extern const uint8_t kNameGraph[];
extern const uint32_t kNameCount;  // words in the graph; also "no name" in kNameIndex2
extern const uint32_t kNamePosToCode[];
extern const uint8_t kNameIndex1[0x110000 >> 8];
extern const uint16_t kNameIndex2[];
extern const uint32_t kAliasTargets[];
extern const int kAliasCount;
struct NamedSeq {
    uint32_t length;
    uint16_t chars[4];
};
extern const NamedSeq kNamedSeqs[];
extern const int kNamedSeqCount;
struct GeneratedRange {
    uint32_t first, last;
    int32_t prefix;  // index into kGeneratedPrefixes
};
extern const GeneratedRange kGeneratedRanges[];
extern const int kGeneratedRangeCount;
// Jamo short names by index: leading consonant (19), vowel (21), trailing consonant (28, first empty).
extern const char *const kJamoNames[28][3];

}  // namespace kv::chardb

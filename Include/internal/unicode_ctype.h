// Include/internal/unicode_ctype.h: the character-type database: one 16-byte record
// per distinct combination of properties, reached through two 16-bit page indexes.
// The tables are generated (Generated/unicode_ctype_db.cpp) from the Unicode
// Character Database; nothing here is initialised at run time.
#pragma once

#include "unicodeobject.h"

struct KvCharProps {
    int32_t upper;    // simple mapping minus the code point, or an extended-case reference
    int32_t lower;    // the same; with CP_EXTENDED_CASE also the case-folding count
    int32_t title;
    uint8_t decimal;  // meaningful with CP_DECIMAL
    uint8_t digit;    // meaningful with CP_DIGIT
    uint16_t flags;
};

inline constexpr uint16_t CP_ALPHA = 1 << 0;
inline constexpr uint16_t CP_DECIMAL = 1 << 1;
inline constexpr uint16_t CP_DIGIT = 1 << 2;
inline constexpr uint16_t CP_LOWER = 1 << 3;
inline constexpr uint16_t CP_LINEBREAK = 1 << 4;
inline constexpr uint16_t CP_SPACE = 1 << 5;
inline constexpr uint16_t CP_TITLE = 1 << 6;
inline constexpr uint16_t CP_UPPER = 1 << 7;
inline constexpr uint16_t CP_XID_START = 1 << 8;
inline constexpr uint16_t CP_XID_CONTINUE = 1 << 9;
inline constexpr uint16_t CP_PRINTABLE = 1 << 10;
inline constexpr uint16_t CP_NUMERIC = 1 << 11;
inline constexpr uint16_t CP_CASE_IGNORABLE = 1 << 12;
inline constexpr uint16_t CP_CASED = 1 << 13;
inline constexpr uint16_t CP_EXTENDED_CASE = 1 << 14;

extern KV_EXPORT const KvCharProps kv_charprops_records[];
extern KV_EXPORT const uint16_t kv_charprops_pages[];   // one per 64 code points
extern KV_EXPORT const uint16_t kv_charprops_slots[];   // distinct pages of 64 record numbers
extern KV_EXPORT const Kv_UCS4 kv_case_expansions[];
/// Pairs of a character's narrow and wide forms (from the <narrow> and <wide> compatibility
/// decompositions), ordered by narrow form and by wide form.
extern KV_EXPORT const int kv_width_pair_count;
extern KV_EXPORT const Kv_UCS4 kv_width_to_wide[][2];
extern KV_EXPORT const Kv_UCS4 kv_width_to_narrow[][2];

/// 1 for the ASCII line-break code points (10-13, 28-30).
extern KV_EXPORT const unsigned char kv_ascii_linebreak[128];
/// Character mask of the line-break code points; filled once at start-up.
extern KV_EXPORT uint32_t kv_linebreak_mask;

inline const KvCharProps *kvCharProps(Kv_UCS4 ch) noexcept {
    if (ch >= 0x110000) return &kv_charprops_records[0];
    unsigned page = kv_charprops_pages[ch >> 6];
    return &kv_charprops_records[kv_charprops_slots[(page << 6) + (ch & 63)]];
}

extern "C" {
KV_EXPORT int _KvUnicode_HasCasedFlag(Kv_UCS4 ch) noexcept;
KV_EXPORT int _KvUnicode_HasCaseIgnorableFlag(Kv_UCS4 ch) noexcept;
/// Full case mappings: the number of code points written to res[0..3).
KV_EXPORT int _KvUnicode_FullLower(Kv_UCS4 ch, Kv_UCS4 *res) noexcept;
KV_EXPORT int _KvUnicode_FullUpper(Kv_UCS4 ch, Kv_UCS4 *res) noexcept;
KV_EXPORT int _KvUnicode_FullTitle(Kv_UCS4 ch, Kv_UCS4 *res) noexcept;
KV_EXPORT int _KvUnicode_FullFold(Kv_UCS4 ch, Kv_UCS4 *res) noexcept;
/// The wide form of a character that has one (U+0041 gives U+FF21, U+FF76 gives U+30AB), else
/// the character itself; _KvUnicode_ToNarrow is the inverse.
KV_EXPORT Kv_UCS4 _KvUnicode_ToWide(Kv_UCS4 ch) noexcept;
KV_EXPORT Kv_UCS4 _KvUnicode_ToNarrow(Kv_UCS4 ch) noexcept;
/// Fills kv_linebreak_mask (once per process).
KV_EXPORT void _KvUnicode_InitLinebreakMask(void) noexcept;
}

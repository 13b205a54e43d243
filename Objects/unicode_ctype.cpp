// Objects/unicode_ctype.cpp: lookups in the character-type database: flag predicates,
// simple and full case mappings, case folding, decimal and digit values, and the
// ASCII tables the hot paths test before the database.
// All of it reads constant data and runs on any thread.

#include "internal/unicode_ctype.h"

namespace {

// True if at least one bit of the mask is set, so a mask of several flags asks for any of them,
// not for all.
inline int hasFlag(Kv_UCS4 ch, uint16_t flag) noexcept { return (kvCharProps(ch)->flags & flag) != 0; }

// Simple mapping through one case field: a delta, or the first code point of the
// extended mapping.
inline Kv_UCS4 simpleMap(Kv_UCS4 ch, int32_t KvCharProps::*field) noexcept {
    const KvCharProps *r = kvCharProps(ch);
    // The delta is signed, and the addition wraps in unsigned arithmetic: a delta of -32 takes
    // 0x61 to 0x41. For an extended entry the low 16 bits are an index instead, and only the first
    // code point there is returned.
    int32_t v = r->*field;
    if (r->flags & CP_EXTENDED_CASE) return kv_case_expansions[v & 0xFFFF];
    return ch + static_cast<Kv_UCS4>(v);
}

// Writes the mapping to res and returns how many code points it wrote; res must have room for the
// longest expansion. In an extended entry the top byte is the count and the low 16 bits the start:
// 0x03000010 copies entries 16, 17 and 18 and returns 3.
inline int fullMap(Kv_UCS4 ch, Kv_UCS4 *res, int32_t KvCharProps::*field) noexcept {
    const KvCharProps *r = kvCharProps(ch);
    int32_t v = r->*field;
    if (!(r->flags & CP_EXTENDED_CASE)) {
        res[0] = ch + static_cast<Kv_UCS4>(v);
        return 1;
    }
    int n = static_cast<int>((static_cast<uint32_t>(v) >> 24) & 0xFF);
    int index = v & 0xFFFF;
    for (int i = 0; i < n; ++i) res[i] = kv_case_expansions[index + i];
    return n;
}

}  // namespace

// Indexed directly by code point, so callers must make sure that it is below 128. Entries not
// listed are zero.
extern "C" KV_EXPORT const unsigned char _Kv_ascii_whitespace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0,  // 9-13
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,  // 28-31
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 32
};

const unsigned char kv_ascii_linebreak[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0,  // 10-13
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0,  // 28-30
};

uint32_t kv_linebreak_mask = 0;

// Has to run before the mask is used, because a zero mask would rule out every character. Zero
// also marks it as not built yet, so repeated calls return at once.
void _KvUnicode_InitLinebreakMask(void) noexcept {
    if (kv_linebreak_mask) return;
    static const Kv_UCS4 breaks[] = {0x0A, 0x0D, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029};
    uint32_t mask = 0;
    // Only the low five bits choose the bit, so a set bit means "perhaps": 0x0A and 0x4A share bit
    // 10, and 0x85 sets bit 5. A clear bit rules out the listed code points only; 0x0B and 0x0C
    // are marked in kv_ascii_linebreak but not here.
    for (Kv_UCS4 c : breaks) mask |= 1u << (c & 31);
    kv_linebreak_mask = mask;
}

int _KvUnicode_IsAlpha(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_ALPHA); }
int _KvUnicode_IsDecimalDigit(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_DECIMAL); }
int _KvUnicode_IsDigit(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_DIGIT); }
int _KvUnicode_IsNumeric(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_NUMERIC); }
int _KvUnicode_IsLowercase(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_LOWER); }
int _KvUnicode_IsUppercase(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_UPPER); }
int _KvUnicode_IsTitlecase(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_TITLE); }
int _KvUnicode_IsXidStart(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_XID_START); }
int _KvUnicode_IsXidContinue(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_XID_CONTINUE); }
int _KvUnicode_IsPrintable(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_PRINTABLE); }
int _KvUnicode_HasCasedFlag(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_CASED); }
int _KvUnicode_HasCaseIgnorableFlag(Kv_UCS4 ch) noexcept { return hasFlag(ch, CP_CASE_IGNORABLE); }

int _KvUnicode_IsAlnumChar(Kv_UCS4 ch) noexcept {
    return hasFlag(ch, CP_ALPHA | CP_NUMERIC) || _KvUnicode_IsDecimalDigit(ch) || _KvUnicode_IsDigit(ch);
}

// The simple mappings return exactly one code point. Where the full mapping has several, the rest
// is lost, and callers that need it use the _KvUnicode_Full functions.
Kv_UCS4 _KvUnicode_ToUppercase(Kv_UCS4 ch) noexcept { return simpleMap(ch, &KvCharProps::upper); }
Kv_UCS4 _KvUnicode_ToLowercase(Kv_UCS4 ch) noexcept { return simpleMap(ch, &KvCharProps::lower); }
Kv_UCS4 _KvUnicode_ToTitlecase(Kv_UCS4 ch) noexcept { return simpleMap(ch, &KvCharProps::title); }

// The value 0 is a valid digit, so callers must test for a negative result and not for zero.
int _KvUnicode_ToDecimalDigit(Kv_UCS4 ch) noexcept {
    const KvCharProps *r = kvCharProps(ch);
    return (r->flags & CP_DECIMAL) ? r->decimal : -1;
}

int _KvUnicode_ToDigit(Kv_UCS4 ch) noexcept {
    const KvCharProps *r = kvCharProps(ch);
    return (r->flags & CP_DIGIT) ? r->digit : -1;
}

int _KvUnicode_FullLower(Kv_UCS4 ch, Kv_UCS4 *res) noexcept { return fullMap(ch, res, &KvCharProps::lower); }
int _KvUnicode_FullUpper(Kv_UCS4 ch, Kv_UCS4 *res) noexcept { return fullMap(ch, res, &KvCharProps::upper); }
int _KvUnicode_FullTitle(Kv_UCS4 ch, Kv_UCS4 *res) noexcept { return fullMap(ch, res, &KvCharProps::title); }

// In an extended entry, bits 20 to 22 of the lower field count the folding's code points, which
// are stored right behind those of the lower-case mapping. With 0x01200010, entry 16 is the lower
// case and entries 17 and 18 are the folding. A count of zero means that folding equals the full
// lower-case mapping.
int _KvUnicode_FullFold(Kv_UCS4 ch, Kv_UCS4 *res) noexcept {
    const KvCharProps *r = kvCharProps(ch);
    if (r->flags & CP_EXTENDED_CASE) {
        uint32_t lower = static_cast<uint32_t>(r->lower);
        int f = static_cast<int>((lower >> 20) & 7);
        if (f) {
            uint32_t index = (lower & 0xFFFF) + ((lower >> 24) & 0xFF);
            for (int i = 0; i < f; ++i) res[i] = kv_case_expansions[index + i];
            return f;
        }
    }
    return _KvUnicode_FullLower(ch, res);
}

namespace {

// Both tables are short (a few hundred pairs) and ordered, so a binary search is enough.
Kv_UCS4 widthCounterpart(const Kv_UCS4 (*pairs)[2], Kv_UCS4 ch) noexcept {
    // Keys before lo are below ch and keys from hi on are not, so the loop ends at the first key
    // that is not below ch.
    int lo = 0, hi = kv_width_pair_count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (pairs[mid][0] < ch) lo = mid + 1;
        else hi = mid;
    }
    // If ch is above every key, lo equals the count, so the range test must come before the read.
    // A character without a counterpart is returned unchanged.
    return lo < kv_width_pair_count && pairs[lo][0] == ch ? pairs[lo][1] : ch;
}

}  // namespace

// Each direction has its own table, because the search needs the pairs ordered by the character
// being looked up.
Kv_UCS4 _KvUnicode_ToWide(Kv_UCS4 ch) noexcept { return widthCounterpart(kv_width_to_wide, ch); }
Kv_UCS4 _KvUnicode_ToNarrow(Kv_UCS4 ch) noexcept { return widthCounterpart(kv_width_to_narrow, ch); }

// Objects/unicode_search.cpp: the substring-search primitives over raw runs of units,
// written once as templates and instantiated per width: the skip search screened by
// a character mask, the two-way scan over a prepared pattern, the switching search,
// single-unit searches, the count and find wrappers and the character mask.
// None allocates or raises; results are indices relative to the text, or -1.

#include "internal/unicode.h"

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

namespace kv {
namespace {

// Folds a unit to one of 32 classes by its low five bits. Two units may share a class ('A' is 65
// and 'a' is 97, both class 1), so a set bit in a mask proves nothing, while a clear bit proves
// that the unit is absent from the pattern.
template <class Unit>
inline uint32_t bit(Unit u) noexcept {
    return 1u << (static_cast<uint32_t>(u) & 31);
}

// Algorithm choice for a forward search with m >= 2: 0 skip, 1 switching, 2 prepared.
inline int forwardChoice(Kv_ssize_t n, Kv_ssize_t m) noexcept {
    // Short texts or patterns do not repay the set-up of a plan. Past that, a pattern that is long
    // relative to the text starts with the skip search and may switch: with n = 40000, m = 14000
    // gives 3 * 3500 = 10500 >= 10000, hence 1, while m = 1000 gives 750, hence 2.
    if (n < 2500 || (m < 100 && n < 30000) || m < 6) return 0;
    if (3 * (m / 4) >= n / 4) return 1;
    return 2;
}

// What prepareNeedle works out once, so that preparedScan can run repeatedly over the same
// pattern. It borrows the pattern's units, which must outlive the plan.
template <class Unit>
struct NeedlePlan {
    const Unit *needle;
    Kv_ssize_t needle_len;
    Kv_ssize_t cut;
    Kv_ssize_t period;
    // Distance from the last unit back to the nearest earlier unit with the same low six bits, or
    // the pattern length if there is none.
    Kv_ssize_t gap;
    bool is_periodic;
    // Indexed by the low six bits of a text unit; holds how far the window may move before a
    // pattern unit of that class lines up with it. Zero marks the class of the pattern's last
    // unit.
    uint8_t shift_table[64];
};

// Maximal suffix under the natural (or reversed) order of units.
template <class Unit>
void maximalSuffix(const Unit *p, Kv_ssize_t m, bool reversed, Kv_ssize_t *start, Kv_ssize_t *period) noexcept {
    // st is the best suffix start so far, j the rival start, k the number of units on which both
    // agree, and per the period of the stretch scanned from st. For "abab" the natural order ends
    // with start 1 and period 2, the reversed order with start 0 and period 2.
    Kv_ssize_t st = 0, per = 1;
    if (m > 1) {
        Kv_ssize_t j = 1, k = 0;
        while (j + k < m) {
            Unit a = p[j + k], b = p[st + k];
            bool less = reversed ? a > b : a < b;
            bool greater = reversed ? a < b : a > b;
            if (less) {
                // The rival loses, so no start inside the stretch just compared can win either;
                // the scan jumps past it and the whole stretch from st becomes the period.
                j = j + k + 1;
                k = 0;
                per = j - st;
            } else if (!greater) {
                // A full period has matched, so the rival moves on by one period instead of
                // letting k grow.
                if (k + 1 == per) {
                    j += per;
                    k = 0;
                } else {
                    ++k;
                }
            } else {
                // The rival is larger and becomes the best suffix; period tracking starts afresh
                // from it.
                st = j;
                j = j + 1;
                k = 0;
                per = 1;
            }
        }
    }
    *start = st;
    *period = per;
}

template <class Unit>
void prepareNeedle(const Unit *p, Kv_ssize_t m, NeedlePlan<Unit> *plan) noexcept {
    plan->needle = p;
    plan->needle_len = m;
    Kv_ssize_t s1, p1, s2, p2;
    maximalSuffix(p, m, false, &s1, &p1);
    maximalSuffix(p, m, true, &s2, &p2);
    Kv_ssize_t cut, period;
    // The later of the two starts is a critical cut: a mismatch at i right of it allows a shift of
    // i - cut + 1 without losing a match.
    if (s2 < s1) {
        cut = s1;
        period = p1;
    } else {
        cut = s2;
        period = p2;
    }
    plan->cut = cut;
    // If the left part recurs one period later, the period found for the right part holds for the
    // whole pattern. The length test comes first to keep memcmp inside the pattern. For "abab",
    // cut 1 and period 2 compare p[0] with p[2] and find it periodic.
    bool periodic = period + cut <= m && std::memcmp(p, p + period, static_cast<size_t>(cut) * sizeof(Unit)) == 0;
    plan->is_periodic = periodic;
    // Without periodicity the stored value is not a true period but a shift that a mismatch in the
    // left part always permits, one more than the longer side of the cut.
    plan->period = periodic ? period : (cut > m - cut ? cut : m - cut) + 1;
    const Kv_ssize_t mlast = m - 1;
    plan->gap = m;
    for (Kv_ssize_t i = m - 2; i >= 0; --i) {
        if ((p[i] & 63) == (p[mlast] & 63)) {
            plan->gap = mlast - i;
            break;
        }
    }
    // Distances must fit a byte, so just the last 255 units are entered. A class missing from them
    // gets the cap, which cannot jump over an alignment because none lies nearer.
    Kv_ssize_t cap = m < 255 ? m : 255;
    std::memset(plan->shift_table, static_cast<int>(cap), sizeof(plan->shift_table));
    // Going left to right lets the rightmost unit of a class win, giving the smallest shift.
    // "abab" yields 1 for 'a' and 0 for 'b'.
    for (Kv_ssize_t i = m - cap; i < m; ++i) plan->shift_table[p[i] & 63] = static_cast<uint8_t>(mlast - i);
}

// Finds the first match by comparing the part right of the cut forwards, then the left part. Here
// t is the text index under the pattern's last unit, so a text shorter than the pattern ends at
// the first bounds test.
template <class Unit>
Kv_ssize_t preparedScan(const Unit *s, Kv_ssize_t n, const NeedlePlan<Unit> *plan) noexcept {
    const Unit *p = plan->needle;
    const Kv_ssize_t m = plan->needle_len, mlast = m - 1, cut = plan->cut;
    // Below this index gap is at least i - cut + 1, so the mismatch branches can take the larger
    // of the two permitted shifts with one comparison.
    const Kv_ssize_t gapEnd = cut + plan->gap < m ? cut + plan->gap : m;
    Kv_ssize_t t = mlast;
    // Number of leading pattern units already known to match the current window. It is nonzero
    // just after a shift by the true period, and any other shift must reset it.
    Kv_ssize_t memory = 0;
    for (;;) {
        // Table skip to a window whose last unit has the class of the pattern's last unit.
        for (;;) {
            if (t >= n) return -1;
            uint8_t shift = plan->shift_table[s[t] & 63];
            if (shift == 0) break;
            t += shift;
        }
    window:
        Kv_ssize_t b = t - mlast;
        if (!plan->is_periodic) {
            Kv_ssize_t i = cut;
            for (; i < m; ++i) {
                if (p[i] != s[b + i]) break;
            }
            if (i < m) {
                t += i < gapEnd ? plan->gap : i - cut + 1;
                continue;
            }
            for (i = 0; i < cut; ++i) {
                if (p[i] != s[b + i]) break;
            }
            if (i < cut) {
                t += plan->period > plan->gap ? plan->period : plan->gap;
                continue;
            }
            return b;
        }
        // Units covered by memory need no second look, which keeps repetitive text from being
        // compared again and again.
        Kv_ssize_t i = cut > memory ? cut : memory;
        for (; i < m; ++i) {
            if (p[i] != s[b + i]) break;
        }
        if (i < m) {
            t += i < gapEnd ? plan->gap : i - cut + 1;
            memory = 0;
            continue;
        }
        for (i = memory; i < cut; ++i) {
            if (p[i] != s[b + i]) break;
        }
        if (i >= cut) return b;  // memory may already cover the whole left part
        t += plan->period;
        if (t >= n) return -1;
        // After a shift by the period, the old window's matched tail lies under the pattern's
        // first m - period units. For "abab" that is 2, so the next window starts comparing at
        // index 2.
        memory = m - plan->period;
        uint8_t shift = plan->shift_table[s[t] & 63];
        if (shift != 0) {
            // The last unit of the new window already mismatches, at or beyond the point where
            // comparing would resume, so the shift for a mismatch at that point is permitted too;
            // the larger one is taken and memory is dropped.
            Kv_ssize_t mem = memory > cut ? memory : cut;
            Kv_ssize_t adv = mem - cut + 1;
            t += shift > adv ? shift : adv;
            memory = 0;
            continue;
        }
        // The table has just been consulted for this t, so the skip loop is bypassed and memory
        // stays valid.
        goto window;
    }
}

template <class Unit>
Kv_ssize_t preparedFind(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m) noexcept {
    NeedlePlan<Unit> plan;
    prepareNeedle(p, m, &plan);
    return preparedScan(s, n, &plan);
}

template <class Unit>
Kv_ssize_t preparedCount(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t maxcount) noexcept {
    NeedlePlan<Unit> plan;
    prepareNeedle(p, m, &plan);
    Kv_ssize_t start = 0, count = 0;
    for (;;) {
        Kv_ssize_t r = preparedScan(s + start, n - start, &plan);
        if (r < 0) return count;
        // A negative maxcount never equals the count and so means no limit.
        if (++count == maxcount) return maxcount;
        // Resuming after the whole match keeps matches from overlapping: "aa" in "aaaa" counts 2.
        start += r + m;
    }
}

// Skip search (forward, m >= 2), optionally switching to the prepared scan when the
// mismatch work grows beyond a quarter of the pattern with many windows left.
template <class Unit, bool kSwitching>
Kv_ssize_t skipSearch(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t maxcount,
                      int mode) noexcept {
    const Kv_ssize_t w = n - m, mlast = m - 1;
    const Unit last = p[mlast];
    uint32_t mask = 0;
    Kv_ssize_t skip = mlast;
    // skip is one less than the distance from the last unit to its previous occurrence, since the
    // loop's own ++i adds the rest. For "abcb" it is 1, a move of 2; with no earlier occurrence
    // the move is m.
    for (Kv_ssize_t i = 0; i < mlast; ++i) {
        mask |= bit(p[i]);
        if (p[i] == last) skip = mlast - 1 - i;
    }
    mask |= bit(last);
    Kv_ssize_t count = 0, work = 0;
    for (Kv_ssize_t i = 0; i <= w; ++i) {
        if (s[i + mlast] == last) {
            Kv_ssize_t j = 0;
            for (; j < mlast; ++j) {
                if (s[i + j] != p[j]) break;
            }
            if (j == mlast) {
                if (mode == kSearchFind) return i;
                if (++count == maxcount) return maxcount;
                // Together with ++i this moves by m, so counted matches do not overlap.
                i += mlast;
                continue;
            }
            if (kSwitching) {
                work += j + 1;
                // Both conditions are needed: enough wasted comparisons to justify building a
                // plan, and more than 2000 windows left to earn its cost back.
                if (work > m / 4 && w - i > 2000) {
                    if (mode == kSearchFind) {
                        // The prepared search starts at the current window, so its result is
                        // relative to i and has to be shifted back.
                        Kv_ssize_t r = preparedFind(s + i, n - i, p, m);
                        return r < 0 ? -1 : i + r;
                    }
                    // The count so far is below any positive limit, so the remainder is at least
                    // 1; a negative limit stays negative and still means none.
                    return count + preparedCount(s + i, n - i, p, m, maxcount - count);
                }
            }
            // If the unit just past the window is not in the pattern, no window containing it can
            // match, and i lands beyond it after ++i. The i < w test keeps s[i + m] inside the
            // text.
            if (i < w && !(mask & bit(s[i + m]))) i += m;
            else i += skip;
        } else if (i < w && !(mask & bit(s[i + m]))) {
            i += m;
        }
    }
    return mode == kSearchFind ? -1 : count;
}

// Mirror image of the skip search: windows go from right to left, the first unit is tested before
// the rest, and the mask screens the unit just before the window. The result is the rightmost
// match.
template <class Unit>
Kv_ssize_t reverseSkipSearch(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m) noexcept {
    const Kv_ssize_t w = n - m, mlast = m - 1;
    const Unit first = p[0];
    uint32_t mask = bit(first);
    Kv_ssize_t skip = mlast;
    for (Kv_ssize_t j = mlast; j > 0; --j) {
        mask |= bit(p[j]);
        // Going down, the smallest such j wins, and --i in the main loop supplies the missing
        // step.
        if (p[j] == first) skip = j - 1;
    }
    for (Kv_ssize_t i = w; i >= 0; --i) {
        if (s[i] == first) {
            Kv_ssize_t j = mlast;
            for (; j > 0; --j) {
                if (s[i + j] != p[j]) break;
            }
            if (j == 0) return i;
            if (i > 0 && !(mask & bit(s[i - 1]))) i -= m;
            else i -= skip;
        } else if (i > 0 && !(mask & bit(s[i - 1]))) {
            i -= m;
        }
    }
    return -1;
}

template <class Unit>
Kv_ssize_t forwardSearch(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t maxcount,
                         int mode) noexcept {
    switch (forwardChoice(n, m)) {
    case 0: return skipSearch<Unit, false>(s, n, p, m, maxcount, mode);
    case 1: return skipSearch<Unit, true>(s, n, p, m, maxcount, mode);
    default:
        if (mode == kSearchFind) return preparedFind(s, n, p, m);
        return preparedCount(s, n, p, m, maxcount);
    }
}

// 4-byte single-unit search: memchr on the low byte drives the scan when candidates
// are sparse; dense candidates are probed 40 units at a time.
Kv_ssize_t findUnit4(const Kv_UCS4 *s, Kv_ssize_t n, Kv_UCS4 u) noexcept {
    constexpr Kv_ssize_t kProbe = 40;
    Kv_ssize_t q = 0;
    const unsigned char low = static_cast<unsigned char>(u & 0xFF);
    // A low byte of zero is left to the plain loop, because the upper bytes of small units are
    // zero and memchr would stop at nearly all of them.
    if (n > kProbe && low != 0) {
        while (n - q > kProbe) {
            const Kv_ssize_t began = q;
            const void *hit = std::memchr(s + q, low, static_cast<size_t>(n - q) * 4);
            if (!hit) return -1;
            // The hit may be any of a unit's four bytes; dividing rounds down to the unit that
            // holds it, which is then compared in full. No earlier unit can match, as it would
            // have contained the byte.
            Kv_ssize_t r = (static_cast<const unsigned char *>(hit) - reinterpret_cast<const unsigned char *>(s)) / 4;
            if (s[r] == u) return r;
            q = r + 1;
            if (q - began <= kProbe) {
                // More than 40 units must remain after the hit, or the probe below would read past
                // the end; a shorter tail goes to the final loop.
                if (n - q <= kProbe) break;
                for (Kv_ssize_t k = r + 1; k <= r + kProbe; ++k)
                    if (s[k] == u) return k;
                q = r + kProbe + 1;
            }
        }
    }
    for (; q < n; ++q)
        if (s[q] == u) return q;
    return -1;
}

}  // namespace

// Picks the scan by unit width. For one- and two-byte units, runs of up to 15 are looped over
// directly, and longer ones go to memchr or the vector search.
template <class Unit>
Kv_ssize_t findUnit(const Unit *s, Kv_ssize_t n, Unit u) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        if (n <= 15) {
            for (Kv_ssize_t i = 0; i < n; ++i)
                if (s[i] == u) return i;
            return -1;
        }
        const void *hit = std::memchr(s, u, static_cast<size_t>(n));
        return hit ? static_cast<const Unit *>(hit) - s : -1;
    } else if constexpr (sizeof(Unit) == 2) {
        if (n <= 15) {
            for (Kv_ssize_t i = 0; i < n; ++i)
                if (s[i] == u) return i;
            return -1;
        }
        const Kv_UCS2 *hit = _KvUCS2_FindChar(s, u, n);
        return hit ? hit - s : -1;
    } else {
        return findUnit4(s, n, u);
    }
}

template <class Unit>
Kv_ssize_t searchUnits(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t maxcount,
                       int mode) noexcept {
    if (n < m) return -1;
    // Counting with a zero limit yields -1 rather than 0, as does a text shorter than the pattern;
    // countMatches turns both into 0. An empty pattern also ends in -1, so callers that give it a
    // meaning handle it first.
    if (mode == kSearchCount && maxcount == 0) return -1;
    if (m >= 2) {
        if (mode == kSearchReverse) return reverseSkipSearch(s, n, p, m);
        return forwardSearch(s, n, p, m, maxcount, mode);
    }
    if (m == 1) {
        const Unit u = p[0];
        if (mode == kSearchFind) return findUnit(s, n, u);
        if (mode == kSearchReverse) {
            for (Kv_ssize_t i = n - 1; i >= 0; --i)
                if (s[i] == u) return i;
            return -1;
        }
        Kv_ssize_t count = 0;
        for (Kv_ssize_t i = 0; i < n; ++i) {
            if (s[i] == u && ++count == maxcount) return maxcount;
        }
        return count;
    }
    return -1;
}

template <class Unit>
Kv_ssize_t countMatches(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t maxcount) noexcept {
    if (n < 0) return 0;
    // An empty pattern matches before each unit and at the end: n = 3 gives 4, or 2 when maxcount
    // is 2.
    if (m == 0) return n + 1 < maxcount ? n + 1 : maxcount;
    Kv_ssize_t r = searchUnits(s, n, p, m, maxcount, kSearchCount);
    return r < 0 ? 0 : r;
}

// The offset is where s begins in the caller's larger text. It is added to a hit but not to -1, so
// failure stays recognisable.
template <class Unit>
Kv_ssize_t findFrom(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t offset) noexcept {
    if (m == 0) return offset;
    if (n < m) return -1;
    Kv_ssize_t r = m == 1 ? findUnit(s, n, p[0]) : forwardSearch(s, n, p, m, -1, kSearchFind);
    return r < 0 ? -1 : r + offset;
}

// The template bodies live in this source file, so explicit instantiation is what gives other
// translation units definitions to link against.
#define KV_INSTANTIATE(Unit) \
    template Kv_ssize_t findUnit<Unit>(const Unit *, Kv_ssize_t, Unit) noexcept; \
    template Kv_ssize_t searchUnits<Unit>(const Unit *, Kv_ssize_t, const Unit *, Kv_ssize_t, Kv_ssize_t, \
                                          int) noexcept; \
    template Kv_ssize_t countMatches<Unit>(const Unit *, Kv_ssize_t, const Unit *, Kv_ssize_t, Kv_ssize_t) noexcept; \
    template Kv_ssize_t findFrom<Unit>(const Unit *, Kv_ssize_t, const Unit *, Kv_ssize_t, Kv_ssize_t) noexcept;
KV_INSTANTIATE(Kv_UCS1)
KV_INSTANTIATE(Kv_UCS2)
KV_INSTANTIATE(Kv_UCS4)
#undef KV_INSTANTIATE

}  // namespace kv

// ---- the C-named members ----------------------------------------------------------------

extern "C" {

const Kv_UCS2 *_KvUCS2_FindChar(const Kv_UCS2 *s, Kv_UCS2 ch, Kv_ssize_t n) noexcept {
    const Kv_UCS2 *p = s, *end = s + n;
    const __m128i needle = _mm_set1_epi16(static_cast<short>(ch));
    while (end - p >= 8) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        int bits = _mm_movemask_epi8(_mm_cmpeq_epi16(block, needle));
        // The byte mask has two bits per unit, hence the halving: a match in unit 3 sets bits 6
        // and 7, and 6 / 2 = 3.
        if (bits) return p + __builtin_ctz(static_cast<unsigned>(bits)) / 2;
        p += 8;
    }
    if (end - p >= 4) {
        __m128i block = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        // The half load fills the upper eight bytes with zeros, which would compare equal when ch
        // is 0; masking to 0xFF drops those lanes.
        int bits = _mm_movemask_epi8(_mm_cmpeq_epi16(block, needle)) & 0xFF;
        if (bits) return p + __builtin_ctz(static_cast<unsigned>(bits)) / 2;
        p += 4;
    }
    for (; p < end; ++p)
        if (*p == ch) return p;
    return nullptr;
}

Kv_ssize_t _KvUnicode_FindCharInKind(const void *s, int kind, Kv_ssize_t size, Kv_UCS4 ch, int direction) noexcept {
    auto find = [&](auto *units, Kv_UCS4 limit) -> Kv_ssize_t {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(units)>>;
        // This must come before the cast to Unit: in one-byte text 0x141 would otherwise be cut to
        // 0x41 and find the wrong character.
        if (ch > limit) return -1;
        if (direction > 0) return kv::findUnit<Unit>(units, size, static_cast<Unit>(ch));
        for (Kv_ssize_t i = size - 1; i >= 0; --i)
            if (units[i] == ch) return i;
        return -1;
    };
    if (kind == 1) return find(static_cast<const Kv_UCS1 *>(s), 0xFF);
    if (kind == 2) return find(static_cast<const Kv_UCS2 *>(s), 0xFFFF);
    return find(static_cast<const Kv_UCS4 *>(s), 0xFFFFFFFFu);
}

// Uses the same folding as bit(), so masks from both are comparable. Kinds other than 1 and 2 are
// read as four-byte units, and a count of zero gives an empty mask.
uint32_t _KvUnicode_CharMask(int kind, const void *units, Kv_ssize_t count) noexcept {
    uint32_t mask = 0;
    for (Kv_ssize_t i = 0; i < count; ++i) {
        Kv_UCS4 u = kind == 1 ? static_cast<const Kv_UCS1 *>(units)[i]
                    : kind == 2 ? static_cast<const Kv_UCS2 *>(units)[i]
                                : static_cast<const Kv_UCS4 *>(units)[i];
        mask |= 1u << (u & 31);
    }
    return mask;
}

// Stamps out the C-linkage wrappers for one width. The skip, switching and prepared entries go
// straight to their algorithm, bypassing the length checks and the choice made by searchUnits; the
// two skip variants read p[m - 1] at once, so m must be at least 1.
#define KV_MEMBERS(P, Unit) \
    Kv_ssize_t P##_Search(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t maxcount, \
                                    int mode) noexcept { \
        return kv::searchUnits(s, n, p, m, maxcount, mode); \
    } \
    Kv_ssize_t P##_CountMatches(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                          Kv_ssize_t maxcount) noexcept { \
        return kv::countMatches(s, n, p, m, maxcount); \
    } \
    Kv_ssize_t P##_FindFrom(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                      Kv_ssize_t offset) noexcept { \
        return kv::findFrom(s, n, p, m, offset); \
    } \
    Kv_ssize_t P##_FindUnit(const Unit *s, Kv_ssize_t n, Unit u) noexcept { return kv::findUnit(s, n, u); } \
    Kv_ssize_t P##_SkipSearch(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                        Kv_ssize_t maxcount, int mode) noexcept { \
        return kv::skipSearch<Unit, false>(s, n, p, m, maxcount, mode); \
    } \
    Kv_ssize_t P##_SwitchingSearch(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                             Kv_ssize_t maxcount, int mode) noexcept { \
        return kv::skipSearch<Unit, true>(s, n, p, m, maxcount, mode); \
    } \
    Kv_ssize_t P##_PreparedFind(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m) noexcept { \
        return kv::preparedFind(s, n, p, m); \
    } \
    Kv_ssize_t P##_PreparedCount(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                           Kv_ssize_t maxcount) noexcept { \
        return kv::preparedCount(s, n, p, m, maxcount); \
    }
KV_MEMBERS(_KvUCS1, Kv_UCS1)
KV_MEMBERS(_KvUCS2, Kv_UCS2)
KV_MEMBERS(_KvUCS4, Kv_UCS4)
#undef KV_MEMBERS

Kv_ssize_t _KvASCII_Search(const Kv_UCS1 *s, Kv_ssize_t n, const Kv_UCS1 *p, Kv_ssize_t m,
                                     int mode) noexcept {
    if (n < m) return -1;
    // The limit of -1 leaves counting uncapped.
    return kv::searchUnits(s, n, p, m, -1, mode);
}

}  // extern "C"

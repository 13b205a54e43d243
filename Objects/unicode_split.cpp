// Objects/unicode_split.cpp: cutting a text into pieces — partition, split at a separator,
// at one unit or at whitespace (both directions) and the line split. One template per
// operation serves the four width members; the ASCII member differs only in the
// constructor of its pieces, which then need no scan for their largest character.
// A result that would be the whole text reuses the str object when it is an exact str.

#include "internal/unicode.h"

#include <type_traits>

#include "Kavrel.h"

#include "internal/split_list.h"
#include "internal/unicode_ctype.h"

namespace kv {
namespace {

// Cuts a run of code units into new str objects and returns them in a tuple or a list. The C-named
// members at the end forward to one template each; the templates search or scan the units, build a
// str for each range found and hand it to a SplitList, whose finish gives the return value. Splits
// at a longer separator pass to the one-unit versions when its length is 1. The reverse splits
// gather their pieces from the end of the text and tell finish so through its flag. A null return
// means failure.
template <class Unit, bool kAscii>
KvObject *piece(const Unit *s, Kv_ssize_t len) noexcept {
    if constexpr (kAscii) return _KvUnicode_FromASCIIBuffer(reinterpret_cast<const char *>(s), len);
    else if constexpr (sizeof(Unit) == 1) return _KvUnicode_FromLatin1Buffer(s, len);
    else if constexpr (sizeof(Unit) == 2) return _KvUnicode_FromUCS2Buffer(s, len);
    else return _KvUnicode_FromUCS4Buffer(s, len);
}

// Sharing the object works because a str does not change once built. An instance of a subtype is
// not shared: a plain str is built from its units instead. The caller owns a new reference in both
// cases.
template <class Unit, bool kAscii>
KvObject *wholeText(KvObject *str, const Unit *s, Kv_ssize_t n) noexcept {
    if (KvUnicode_CheckExact(str)) return Kv_NewRef(str);
    return piece<Unit, kAscii>(s, n);
}

// The range test has to come first, because c is used directly as the index into the ASCII table.
// Larger units go to the lookup for the full character range.
template <class Unit>
bool isSpace(Unit u) noexcept {
    Kv_UCS4 c = static_cast<Kv_UCS4>(u);
    return c < 128 ? _Kv_ascii_whitespace[c] != 0 : _KvUnicode_IsWhitespace(c) != 0;
}

// The test that splitting on whitespace makes: an ASCII text holds only units below 128, so
// the table alone answers, without the test for wider characters.
template <class Unit, bool kAscii>
inline bool splitSpace(Unit u) noexcept {
    // For a unit below 128 the mask changes nothing; it keeps the index within 0 to 127 whatever
    // the byte holds.
    if constexpr (kAscii) return _Kv_ascii_whitespace[static_cast<unsigned char>(u) & 0x7F] != 0;
    else return isSpace(u);
}

// Below 128 the table decides; above it just three characters end a line.
template <class Unit>
bool isLineBreak(Unit u) noexcept {
    Kv_UCS4 c = static_cast<Kv_UCS4>(u);
    if (c < 128) return kv_ascii_linebreak[c] != 0;
    // A cheap filter before the exact comparison: the low five bits of c pick one bit of the mask.
    // 0x85 picks bit 5, 0x2028 bit 8 and 0x2029 bit 9, so those bits must be set in the mask.
    // Other characters can share a bit, as 0xA5 also picks bit 5, so the full value is still
    // compared below.
    if (!(kv_linebreak_mask & (1u << (c & 31)))) return false;
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Returns the text before the separator, the separator and the text after it. On "a=b=c" with "="
// the forward search finds index 1 and gives "a", "=", "b=c"; the reverse search finds 3 and gives
// "a=b", "=", "c". The middle slot shares sepObj, so sep and m must describe the same text as that
// object.
template <class Unit, bool kAscii>
KvObject *partitionImpl(KvObject *str, const Unit *s, Kv_ssize_t n, KvObject *sepObj, const Unit *sep,
                        Kv_ssize_t m, bool fromRight) noexcept {
    if (m == 0) {
        KvErr_SetString(KvExc_ValueError, "empty separator");
        return nullptr;
    }
    KvObject *out = _KvTuple_AllocRaw(3);
    if (!out) return nullptr;
    // The garbage collector may visit the tuple as soon as it is tracked, so the slots must hold
    // null before that.
    for (int i = 0; i < 3; ++i) KvTuple_SET_ITEM(out, i, nullptr);
    KvObject_GC_Track(out);
    Kv_ssize_t at = -1;
    // A separator longer than the text cannot occur in it; the search is skipped and at stays -1.
    if (n >= m) at = searchUnits(s, n, sep, m, -1, fromRight ? kSearchReverse : kSearchFind);
    KvObject *empty = KvUnicode_New(0, 0);
    // Without a match the forward form gives the text followed by two empty strings, the reverse
    // form two empty strings followed by the text. The empty string fills two slots, hence the one
    // extra reference.
    if (at < 0) {
        if (fromRight) {
            KvTuple_SET_ITEM(out, 0, empty);
            KvTuple_SET_ITEM(out, 1, Kv_NewRef(empty));
            KvTuple_SET_ITEM(out, 2, Kv_NewRef(str));
        } else {
            KvTuple_SET_ITEM(out, 0, Kv_NewRef(str));
            KvTuple_SET_ITEM(out, 1, empty);
            KvTuple_SET_ITEM(out, 2, Kv_NewRef(empty));
        }
        return out;
    }
    Kv_DECREF(empty);
    KvTuple_SET_ITEM(out, 0, (piece<Unit, kAscii>(s, at)));
    KvTuple_SET_ITEM(out, 1, Kv_NewRef(sepObj));
    KvTuple_SET_ITEM(out, 2, (piece<Unit, kAscii>(s + at + m, n - (at + m))));
    // The two pieces are not checked one by one: a failed one leaves a null slot and a pending
    // exception, and this test catches either. It relies on no exception being pending on entry.
    // Dropping the tuple releases what was already stored.
    if (KvErr_Occurred()) {
        Kv_DECREF(out);
        return nullptr;
    }
    return out;
}

/// The next `ch` in s[0, n): the first bytes are looked at here, since pieces are mostly
/// short, and the rest goes to the general search.
template <class Unit>
Kv_ssize_t nextUnit(const Unit *s, Kv_ssize_t n, Unit ch) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        constexpr Kv_ssize_t kNear = 16;
        Kv_ssize_t head = n < kNear ? n : kNear;
        for (Kv_ssize_t k = 0; k < head; ++k)
            if (s[k] == ch) return k;
        // With 16 units or fewer the loop above has already looked at each of them.
        if (n <= kNear) return -1;
        Kv_ssize_t r = findUnit(s + kNear, n - kNear, ch);
        // findUnit counts from s + kNear, so a hit is shifted back: a match at index 20 is
        // reported as 4 and returned as 20. A negative result passes through unchanged.
        return r < 0 ? r : r + kNear;
    } else {
        return findUnit(s, n, ch);
    }
}

// Splits at single units, left to right, making at most maxcount cuts. Neighbouring separators
// give empty pieces, so "a,,b" becomes "a", "", "b".
template <class Unit, bool kAscii>
KvObject *splitCharImpl(KvObject *str, const Unit *s, Kv_ssize_t n, Unit ch, Kv_ssize_t maxcount) noexcept {
    SplitList pieces(maxcount);
    if (!pieces.ok()) return nullptr;
    Kv_ssize_t count = 0, start = 0;
    if (n >= 1) {
        while (count < maxcount) {
            Kv_ssize_t r = nextUnit(s + start, n - start, ch);
            if (r < 0) break;
            if (!pieces.add(piece<Unit, kAscii>(s + start, r))) return nullptr;
            ++count;
            // r is relative to start, so this steps over the piece and the separator unit after
            // it.
            start += r + 1;
            // The separator was the last unit. Nothing is left to search, and the add after the
            // loop supplies the empty last piece: "a," gives "a" and "".
            if (start >= n) break;
        }
    }
    // No cut was made, so the result is a list of one item, the text itself. This holds for an
    // empty text too, unlike the whitespace split, which returns no items for it.
    if (n == 0 || count == 0) {
        if (!pieces.add(wholeText<Unit, kAscii>(str, s, n))) return nullptr;
        return pieces.finish(false);
    }
    if (!pieces.add(piece<Unit, kAscii>(s + start, n - start))) return nullptr;
    return pieces.finish(false);
}

// Splits at a separator of two or more units; matches do not overlap, since the search resumes
// after each one. "aaa" split at "aa" matches at 0, then has one unit left, and gives "" and "a".
template <class Unit, bool kAscii>
KvObject *splitImpl(KvObject *str, const Unit *s, Kv_ssize_t n, const Unit *sep, Kv_ssize_t m,
                    Kv_ssize_t maxcount) noexcept {
    if (m == 0) {
        KvErr_SetString(KvExc_ValueError, "empty separator");
        return nullptr;
    }
    if (m == 1) return splitCharImpl<Unit, kAscii>(str, s, n, sep[0], maxcount);
    SplitList pieces(maxcount);
    if (!pieces.ok()) return nullptr;
    Kv_ssize_t count = 0, start = 0;
    if (maxcount >= 1) {
        // The loop ends once the rest is shorter than the separator. With "a--b--c", "--" and a
        // maxcount of 1, r is 1, start becomes 3, and the remaining "b--c" is added whole after
        // the loop.
        while (n - start >= m) {
            Kv_ssize_t r = findFrom(s + start, n - start, sep, m, 0);
            if (r < 0) break;
            if (!pieces.add(piece<Unit, kAscii>(s + start, r))) return nullptr;
            ++count;
            start += r + m;
            if (count == maxcount) break;
        }
    }
    if (count == 0) {
        if (!pieces.add(wholeText<Unit, kAscii>(str, s, n))) return nullptr;
        return pieces.finish(false);
    }
    if (!pieces.add(piece<Unit, kAscii>(s + start, n - start))) return nullptr;
    return pieces.finish(false);
}

// Splits at runs of whitespace, so no empty pieces arise and a text that is empty or blank gives
// an empty list. From i, the loop skips a run of whitespace, then takes the word up to j.
template <class Unit, bool kAscii>
KvObject *splitWhitespaceImpl(KvObject *str, const Unit *s, Kv_ssize_t n, Kv_ssize_t maxcount) noexcept {
    SplitList pieces(maxcount);
    if (!pieces.ok()) return nullptr;
    Kv_ssize_t i = 0;
    while (maxcount > 0) {
        while (i < n && splitSpace<Unit, kAscii>(s[i])) ++i;
        if (i == n) return pieces.finish(false);
        Kv_ssize_t j = i;
        while (j < n && !splitSpace<Unit, kAscii>(s[j])) ++j;
        // One word that fills the whole text; handled apart so that the object can be reused
        // instead of copied.
        if (i == 0 && j == n) {
            if (!pieces.add(wholeText<Unit, kAscii>(str, s, n))) return nullptr;
            return pieces.finish(false);
        }
        if (!pieces.add(piece<Unit, kAscii>(s + i, j - i))) return nullptr;
        --maxcount;
        i = j;
    }
    // The cuts are used up. Whitespace before the rest is dropped but whitespace at its end stays:
    // " a b  c " with a maxcount of 1 gives "a" and "b  c ".
    if (i < n) {
        while (i < n && splitSpace<Unit, kAscii>(s[i])) ++i;
        if (i != n && !pieces.add(piece<Unit, kAscii>(s + i, n - i))) return nullptr;
    }
    return pieces.finish(false);
}

// The same cuts as splitCharImpl but from the right, which matters when maxcount runs out: "a,b,c"
// with a maxcount of 1 gives "a,b" and "c". Here last is the index of the last unit not yet
// handled.
template <class Unit, bool kAscii>
KvObject *rsplitCharImpl(KvObject *str, const Unit *s, Kv_ssize_t n, Unit ch, Kv_ssize_t maxcount) noexcept {
    SplitList pieces(maxcount);
    if (!pieces.ok()) return nullptr;
    Kv_ssize_t count = 0, last = n - 1;
    while (last >= 0 && count < maxcount) {
        Kv_ssize_t i = last;
        while (i >= 0 && s[i] != ch) --i;
        if (i < 0) break;
        if (!pieces.add(piece<Unit, kAscii>(s + i + 1, last - i))) return nullptr;
        ++count;
        // A separator at index 0 makes last -1; the loop then ends and the final add has length 0,
        // so ",a" still yields its leading empty piece.
        last = i - 1;
    }
    if (count == 0) {
        if (!pieces.add(wholeText<Unit, kAscii>(str, s, n))) return nullptr;
        return pieces.finish(false);
    }
    if (!pieces.add(piece<Unit, kAscii>(s, last + 1))) return nullptr;
    return pieces.finish(true);
}

// Here end is exclusive, and each match found in s[0, end) becomes the new end. Matching from the
// right can cut elsewhere than splitImpl: "aaa" at "aa" matches at 1 and gives "a" and "".
template <class Unit, bool kAscii>
KvObject *rsplitImpl(KvObject *str, const Unit *s, Kv_ssize_t n, const Unit *sep, Kv_ssize_t m,
                     Kv_ssize_t maxcount) noexcept {
    if (m == 0) {
        KvErr_SetString(KvExc_ValueError, "empty separator");
        return nullptr;
    }
    if (m == 1) return rsplitCharImpl<Unit, kAscii>(str, s, n, sep[0], maxcount);
    SplitList pieces(maxcount);
    if (!pieces.ok()) return nullptr;
    Kv_ssize_t count = 0, end = n;
    while (maxcount > count && end >= m) {
        Kv_ssize_t i = searchUnits(s, end, sep, m, -1, kSearchReverse);
        if (i < 0) break;
        if (!pieces.add(piece<Unit, kAscii>(s + i + m, end - (i + m)))) return nullptr;
        ++count;
        end = i;
    }
    if (count == 0) {
        if (!pieces.add(wholeText<Unit, kAscii>(str, s, n))) return nullptr;
        return pieces.finish(false);
    }
    if (!pieces.add(piece<Unit, kAscii>(s, end))) return nullptr;
    return pieces.finish(true);
}

// Mirror of splitWhitespaceImpl: i is the last index still to handle and j stops on the whitespace
// before the word, so the word is s[j + 1, i]. An empty text starts with i at -1 and returns an
// empty list.
template <class Unit, bool kAscii>
KvObject *rsplitWhitespaceImpl(KvObject *str, const Unit *s, Kv_ssize_t n, Kv_ssize_t maxcount) noexcept {
    SplitList pieces(maxcount);
    if (!pieces.ok()) return nullptr;
    Kv_ssize_t i = n - 1;
    while (maxcount > 0) {
        while (i >= 0 && splitSpace<Unit, kAscii>(s[i])) --i;
        if (i < 0) return pieces.finish(true);
        Kv_ssize_t j = i;
        while (j >= 0 && !splitSpace<Unit, kAscii>(s[j])) --j;
        if (j < 0 && i == n - 1) {
            if (!pieces.add(wholeText<Unit, kAscii>(str, s, n))) return nullptr;
            return pieces.finish(false);
        }
        if (!pieces.add(piece<Unit, kAscii>(s + j + 1, i - j))) return nullptr;
        --maxcount;
        i = j;
    }
    // After the last permitted cut, whitespace at the end of the rest is dropped and whitespace at
    // its start stays: " a b  c " with a maxcount of 1 gives " a b" and "c".
    if (i >= 0) {
        while (i >= 0 && splitSpace<Unit, kAscii>(s[i])) --i;
        if (i >= 0 && !pieces.add(piece<Unit, kAscii>(s, i + 1))) return nullptr;
    }
    return pieces.finish(true);
}

// Cuts the text into lines, where start opens a line, i ends the part to keep and eol is where the
// next line begins. The loop stops when start reaches n, so a final line break adds no empty line:
// "a\n" gives just "a", and an empty text gives an empty list.
template <class Unit, bool kAscii>
KvObject *splitLinesImpl(KvObject *str, const Unit *s, Kv_ssize_t n, int keepends) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    Kv_ssize_t start = 0;
    while (start < n) {
        Kv_ssize_t i = start;
        while (i < n && !isLineBreak(s[i])) ++i;
        Kv_ssize_t eol = n;
        if (i < n) {
            // A "\r\n" pair counts as one break. In "a\r\nb" i is 1 and eol becomes 3; without the
            // pair test the '\n' would produce an extra empty line.
            eol = (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ? i + 2 : i + 1;
            if (keepends) i = eol;
        }
        KvObject *line;
        // Covers a text without breaks and, with keepends, one whose sole break is at its end.
        if (start == 0 && i == n && KvUnicode_CheckExact(str)) line = Kv_NewRef(str);
        else line = piece<Unit, kAscii>(s + start, i - start);
        if (!line || KvList_Append(list, line) < 0) {
            Kv_XDECREF(line);
            Kv_DECREF(list);
            return nullptr;
        }
        // The list holds its own reference after the append, so the one made here is released.
        Kv_DECREF(line);
        start = eol;
    }
    return list;
}

}  // namespace
}  // namespace kv

// ---- the C-named members -------------------------------------------------------------

#define KV_SPLIT_MEMBERS(P, Unit, kAscii) \
    extern "C" KvObject *P##_Partition(KvObject *str, const Unit *s, Kv_ssize_t n, KvObject *sepObj, \
                                       const Unit *sep, Kv_ssize_t m) noexcept { \
        return kv::partitionImpl<Unit, kAscii>(str, s, n, sepObj, sep, m, false); \
    } \
    extern "C" KvObject *P##_RPartition(KvObject *str, const Unit *s, Kv_ssize_t n, KvObject *sepObj, \
                                        const Unit *sep, Kv_ssize_t m) noexcept { \
        return kv::partitionImpl<Unit, kAscii>(str, s, n, sepObj, sep, m, true); \
    } \
    extern "C" KvObject *P##_Split(KvObject *str, const Unit *s, Kv_ssize_t n, const Unit *sep, Kv_ssize_t m, \
                                   Kv_ssize_t maxcount) noexcept { \
        return kv::splitImpl<Unit, kAscii>(str, s, n, sep, m, maxcount); \
    } \
    extern "C" KvObject *P##_SplitChar(KvObject *str, const Unit *s, Kv_ssize_t n, Unit ch, \
                                       Kv_ssize_t maxcount) noexcept { \
        return kv::splitCharImpl<Unit, kAscii>(str, s, n, ch, maxcount); \
    } \
    extern "C" KvObject *P##_SplitWhitespace(KvObject *str, const Unit *s, Kv_ssize_t n, \
                                             Kv_ssize_t maxcount) noexcept { \
        return kv::splitWhitespaceImpl<Unit, kAscii>(str, s, n, maxcount); \
    } \
    extern "C" KvObject *P##_RSplit(KvObject *str, const Unit *s, Kv_ssize_t n, const Unit *sep, Kv_ssize_t m, \
                                    Kv_ssize_t maxcount) noexcept { \
        return kv::rsplitImpl<Unit, kAscii>(str, s, n, sep, m, maxcount); \
    } \
    extern "C" KvObject *P##_RSplitChar(KvObject *str, const Unit *s, Kv_ssize_t n, Unit ch, \
                                        Kv_ssize_t maxcount) noexcept { \
        return kv::rsplitCharImpl<Unit, kAscii>(str, s, n, ch, maxcount); \
    } \
    extern "C" KvObject *P##_RSplitWhitespace(KvObject *str, const Unit *s, Kv_ssize_t n, \
                                              Kv_ssize_t maxcount) noexcept { \
        return kv::rsplitWhitespaceImpl<Unit, kAscii>(str, s, n, maxcount); \
    } \
    extern "C" KvObject *P##_SplitLines(KvObject *str, const Unit *s, Kv_ssize_t n, int keepends) noexcept { \
        return kv::splitLinesImpl<Unit, kAscii>(str, s, n, keepends); \
    }
// Each use defines nine functions for one unit type. The first two share Kv_UCS1 and differ in
// kAscii, so the ASCII set must be given text whose units are all below 128. A maxcount is passed
// on unchanged and a negative one allows no cuts in the loops, so "no limit" has to arrive as a
// large number.
KV_SPLIT_MEMBERS(_KvASCII, Kv_UCS1, true)
KV_SPLIT_MEMBERS(_KvUCS1, Kv_UCS1, false)
KV_SPLIT_MEMBERS(_KvUCS2, Kv_UCS2, false)
KV_SPLIT_MEMBERS(_KvUCS4, Kv_UCS4, false)
#undef KV_SPLIT_MEMBERS

// Objects/unicode_ops.cpp: the str operations that search and rebuild — find, count, tail
// match, join, fill and pad, the split and partition entry points, replace and the
// translation-table builder. They clamp slices, reconcile the kinds of the two strings
// (a wider needle cannot occur; a narrower one is widened into a temporary buffer) and
// hand the work to the per-width search and split members.

#include "internal/unicode.h"

#include <type_traits>

#include "Kavrel.h"

#include <cstring>

#include "internal/unicode_ctype.h"
#include "unicode_shortcopy.h"

namespace kv {
namespace {

// Negative bounds count from the end, as in slicing: with len 5, start -2 and end 100 become 3 and
// 5. A start beyond len is left as it is, so end - start can come out negative; callers must test
// that difference before they read any units.
void clampSlice(Kv_ssize_t len, Kv_ssize_t *start, Kv_ssize_t *end) noexcept {
    if (*end > len) *end = len;
    else if (*end < 0) {
        *end += len;
        if (*end < 0) *end = 0;
    }
    if (*start < 0) {
        *start += len;
        if (*start < 0) *start = 0;
    }
}

// Sets a TypeError and returns false for anything that is not a str. The entry points turn that
// false into their own error value, and the Core functions they call do no such check themselves.
bool checkStr(KvObject *a) noexcept {
    if (KvUnicode_Check(a)) return true;
    KvErr_Format(KvExc_TypeError, "must be str, not %T", a);
    return false;
}

// A needle's units in the haystack's kind: its own storage, or a widened copy that the
// holder frees. A needle wider than the kind is never asked for.
class Needle {
public:
    // Equal kinds borrow the str's own buffer, so the holder must not outlive the needle object.
    // Only a widened copy sets owned_, which keeps the destructor from freeing storage that
    // belongs to a str. The constructor cannot return an error, so callers must test failed()
    // before they use data().
    Needle(KvObject *needle, int kind) noexcept {
        int nkind = strKind(needle);
        data_ = strData(needle);
        if (nkind != kind) {
            data_ = _KvUnicode_WidenToKind(nkind, data_, strLength(needle), kind);
            owned_ = data_ != nullptr;
            if (!data_) failed_ = true;
        }
    }
    ~Needle() {
        if (owned_) KvMem_Free(data_);
    }
    // A copied holder would free the same widened buffer a second time.
    Needle(const Needle &) = delete;
    Needle &operator=(const Needle &) = delete;
    bool failed() const noexcept { return failed_; }
    const void *data() const noexcept { return data_; }

private:
    void *data_ = nullptr;
    bool owned_ = false;
    bool failed_ = false;
};

// Turns the runtime kind into a typed pointer, so one generic lambda serves all three widths. The
// return type is deduced from three return statements, so fn must give the same type for each
// width; that is why the lambdas passed in spell out their result type or return a plain 0.
template <class Fn>
auto byKind(int kind, const void *data, Fn &&fn) {
    if (kind == 1) return fn(static_cast<const Kv_UCS1 *>(data));
    if (kind == 2) return fn(static_cast<const Kv_UCS2 *>(data));
    return fn(static_cast<const Kv_UCS4 *>(data));
}

// An exact str can be shared, so the caller gets the same object with one more reference. An
// instance of a subclass goes through _KvUnicode_Copy instead of being handed back itself.
KvObject *unchanged(KvObject *str) noexcept {
    if (KvUnicode_CheckExact(str)) return Kv_NewRef(str);
    return _KvUnicode_Copy(str);
}

// The largest code point a str of this kind may hold.
Kv_UCS4 kindMax(KvObject *s) noexcept { return _KvUnicode_MaxCharOfKind(s); }

// ---- split and partition dispatch ----------------------------------------------------

KvObject *splitDispatch(KvObject *str, KvObject *sep, Kv_ssize_t maxcount, bool right) noexcept {
    Kv_ssize_t len = strLength(str);
    int kind = strKind(str);
    const void *s = strData(str);
    // A null separator means splitting on runs of whitespace.
    if (!sep) {
        // Words need at least one space between them, so a text of len units has at most (len - 1)
        // / 2 + 1 of them: "a b c" has len 5 and gives 3. The bound replaces "no limit" with a
        // finite count that cannot cut off a word.
        if (maxcount < 0) maxcount = (len - 1) / 2 + 1;
        // ASCII strs are told apart before the dispatch on kind, because they share the one-byte
        // width with strs that hold code points above 127, and each group has its own split
        // member.
        if (strIsAscii(str)) {
            auto *u = static_cast<const Kv_UCS1 *>(s);
            return right ? _KvASCII_RSplitWhitespace(str, u, len, maxcount)
                         : _KvASCII_SplitWhitespace(str, u, len, maxcount);
        }
        return byKind(kind, s, [&](auto *u) -> KvObject * {
            using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
            if constexpr (sizeof(Unit) == 1)
                return right ? _KvUCS1_RSplitWhitespace(str, u, len, maxcount) : _KvUCS1_SplitWhitespace(str, u, len, maxcount);
            else if constexpr (sizeof(Unit) == 2)
                return right ? _KvUCS2_RSplitWhitespace(str, u, len, maxcount) : _KvUCS2_SplitWhitespace(str, u, len, maxcount);
            else
                return right ? _KvUCS4_RSplitWhitespace(str, u, len, maxcount) : _KvUCS4_SplitWhitespace(str, u, len, maxcount);
        });
    }
    Kv_ssize_t m = strLength(sep);
    if (maxcount < 0) {
        // An empty separator gets a count of 0 here, which keeps the division below from dividing
        // by zero; the empty separator itself is still passed on to the split member.
        if (m == 0) maxcount = 0;
        else maxcount = len / m + 1 < len / m ? len : len / m + 1;
    }
    // The separator cannot occur, so the answer is a one-item list with the str itself. The new
    // reference goes into the list slot and is not released here.
    if (strKind(sep) > kind || m > len) {
        KvObject *list = KvList_New(1);
        if (!list) return nullptr;
        KvList_SET_ITEM(list, 0, Kv_NewRef(str));
        return list;
    }
    // From here on the separator is no wider than the text, which is what Needle requires. The
    // widened copy must live until the split member has returned, so the holder stays in this
    // scope.
    Needle needle(sep, kind);
    if (needle.failed()) return nullptr;
    // Both sides must be ASCII for this path. They then have the same one-byte kind, so needle
    // borrows the separator's storage and no copy is made.
    if (strIsAscii(str) && strIsAscii(sep)) {
        auto *u = static_cast<const Kv_UCS1 *>(s);
        auto *p = static_cast<const Kv_UCS1 *>(needle.data());
        return right ? _KvASCII_RSplit(str, u, len, p, m, maxcount) : _KvASCII_Split(str, u, len, p, m, maxcount);
    }
    return byKind(kind, s, [&](auto *u) -> KvObject * {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
        // The cast holds because needle was built with the same kind that byKind uses to choose
        // Unit.
        auto *p = static_cast<const Unit *>(needle.data());
        if constexpr (sizeof(Unit) == 1)
            return right ? _KvUCS1_RSplit(str, u, len, p, m, maxcount) : _KvUCS1_Split(str, u, len, p, m, maxcount);
        else if constexpr (sizeof(Unit) == 2)
            return right ? _KvUCS2_RSplit(str, u, len, p, m, maxcount) : _KvUCS2_Split(str, u, len, p, m, maxcount);
        else
            return right ? _KvUCS4_RSplit(str, u, len, p, m, maxcount) : _KvUCS4_Split(str, u, len, p, m, maxcount);
    });
}

// Returns a 3-tuple, or null with an exception set. The members receive sep as an object as well
// as its units, and those units may come from a widened copy.
KvObject *partitionDispatch(KvObject *str, KvObject *sep, bool right) noexcept {
    if (!checkStr(str) || !checkStr(sep)) return nullptr;
    Kv_ssize_t len = strLength(str), m = strLength(sep);
    int kind = strKind(str);
    // The separator cannot occur. The whole text then goes first for a partition from the left and
    // last for one from the right, with the other two slots empty.
    if (strKind(sep) > kind || m > len) {
        KvObject *empty = KvUnicode_New(0, 0);
        if (!empty) return nullptr;
        KvObject *r = right ? KvTuple_Pack(3, empty, empty, str) : KvTuple_Pack(3, str, empty, empty);
        // The tuple holds its own references to the empty str, so the local one is dropped whether
        // or not packing succeeded.
        Kv_DECREF(empty);
        return r;
    }
    Needle needle(sep, kind);
    if (needle.failed()) return nullptr;
    const void *s = strData(str);
    if (strIsAscii(str) && strIsAscii(sep)) {
        auto *u = static_cast<const Kv_UCS1 *>(s);
        auto *p = static_cast<const Kv_UCS1 *>(needle.data());
        return right ? _KvASCII_RPartition(str, u, len, sep, p, m) : _KvASCII_Partition(str, u, len, sep, p, m);
    }
    return byKind(kind, s, [&](auto *u) -> KvObject * {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
        auto *p = static_cast<const Unit *>(needle.data());
        if constexpr (sizeof(Unit) == 1)
            return right ? _KvUCS1_RPartition(str, u, len, sep, p, m) : _KvUCS1_Partition(str, u, len, sep, p, m);
        else if constexpr (sizeof(Unit) == 2)
            return right ? _KvUCS2_RPartition(str, u, len, sep, p, m) : _KvUCS2_Partition(str, u, len, sep, p, m);
        else
            return right ? _KvUCS4_RPartition(str, u, len, sep, p, m) : _KvUCS4_Partition(str, u, len, sep, p, m);
    });
}

// ---- replace ---------------------------------------------------------------------------

// Overwrites occurrences of `from` by `to` in a str's own storage, starting at the known
// first occurrence `at`; at most `maxcount` replacements in all.
template <class Unit>
void replaceUnitsInPlace(Unit *s, Kv_ssize_t n, Unit from, Unit to, Kv_ssize_t at, Kv_ssize_t maxcount) noexcept {
    // The first write is done without a test, so s[at] must already be a match and maxcount at
    // least 1. The pre-decrement in the loop then accounts for this write: "banana" with a to o,
    // at 1 and maxcount 2 changes indexes 1 and 3 and gives "bonona".
    s[at] = to;
    Kv_ssize_t i = at + 1;
    while (--maxcount > 0 && i < n) {
        // A short linear look first: replacements often cluster.
        Kv_ssize_t limit = i + 11 < n ? i + 11 : n;
        while (i < limit && s[i] != from) ++i;
        // The window held no match. Either it reached the end of the text, or findUnit takes over
        // for the rest; its result is relative to i, hence the addition below.
        if (i == limit) {
            if (i >= n) return;
            Kv_ssize_t r = findUnit(s + i, n - i, from);
            if (r < 0) return;
            i += r;
        }
        s[i++] = to;
    }
}

// Builds the result of replacing `old` (units `o`, length m) by `neu` (units `w`, length
// k) in s[0..n) for `count` occurrences, all in the working unit type.
template <class Unit>
void buildReplaced(Unit *out, const Unit *s, Kv_ssize_t n, const Unit *o, Kv_ssize_t m, const Unit *w,
                   Kv_ssize_t k, Kv_ssize_t count) noexcept {
    // An empty pattern matches before each unit and once after the last. Inserting "-" into "abc"
    // with count 4 gives "-a-b-c-", and with count 2 gives "-a-bc". replaceImpl caps count at n +
    // 1, and the output buffer is sized from that.
    if (m == 0) {
        Kv_ssize_t i = 0;
        for (Kv_ssize_t c = 0; c < count; ++c) {
            std::memcpy(out, w, static_cast<size_t>(k) * sizeof(Unit));
            out += k;
            // One source unit follows each insertion except the last; whatever is left over is
            // copied in one piece after the loop.
            if (c + 1 < count && i < n) *out++ = s[i++];
            else if (c + 1 < count) break;
        }
        if (i < n) std::memcpy(out, s + i, static_cast<size_t>(n - i) * sizeof(Unit));
        return;
    }
    // Here i marks the first source unit not yet copied. Each round copies the gap before the
    // match, then the replacement, and moves past the match, so matches never overlap. The caller
    // sized out for exactly count replacements, so count has to come from a count over the same
    // text and pattern.
    Kv_ssize_t i = 0;
    for (Kv_ssize_t c = 0; c < count; ++c) {
        Kv_ssize_t j = findFrom(s + i, n - i, o, m, 0);
        if (j < 0) break;
        std::memcpy(out, s + i, static_cast<size_t>(j) * sizeof(Unit));
        out += j;
        if (k) {
            std::memcpy(out, w, static_cast<size_t>(k) * sizeof(Unit));
            out += k;
        }
        i += j + m;
    }
    // The tail after the last replacement also covers the case where maxcount stopped the loop
    // while further matches remained.
    if (i < n) std::memcpy(out, s + i, static_cast<size_t>(n - i) * sizeof(Unit));
}

// Equal-length replacement of a longer pattern: overwrite matches in a copy.
template <class Unit>
void overwriteMatches(Unit *out, Kv_ssize_t n, const Unit *o, Kv_ssize_t m, const Unit *w, Kv_ssize_t at,
                      Kv_ssize_t maxcount) noexcept {
    // The caller has already found the match at `at` and passes a maxcount of at least 1, so the
    // first pass writes before any search.
    Kv_ssize_t i = at;
    while (maxcount-- > 0) {
        std::memcpy(out + i, w, static_cast<size_t>(m) * sizeof(Unit));
        // Searching goes on in the buffer being changed, but only behind the text just written.
        // The units there are still the original ones, so a replacement that contains the pattern
        // is not matched again.
        i += m;
        // Fewer than m units are left, so no further match can fit.
        if (i > n - m) return;
        Kv_ssize_t j = findFrom(out + i, n - i, o, m, 0);
        if (j < 0) return;
        i += j;
    }
}

// Holds units that are either borrowed from a str or owned as a widened copy. The destructor lets
// replaceImpl return early from any point without leaking. Pass it by pointer, as unitsIn takes
// it: a copied holder would free its buffer twice.
struct Units {
    void *data = nullptr;
    bool owned = false;
    ~Units() {
        if (owned) KvMem_Free(data);
    }
};

// The str's units in `kind` (widened copy when narrower); false on memory failure.
bool unitsIn(KvObject *s, int kind, Units *u) noexcept {
    int k = strKind(s);
    if (k == kind) {
        u->data = strData(s);
        return true;
    }
    u->data = _KvUnicode_WidenToKind(k, strData(s), strLength(s), kind);
    u->owned = u->data != nullptr;
    return u->data != nullptr;
}

// Three routes: a single unit for a single unit, patterns of equal length overwritten in a copy,
// and differing lengths, which need a count first to size the result. Matches are sought in self's
// kind, but the writing is done in the result's kind, which may be wider. Returns a new reference,
// or null with an exception set.
KvObject *replaceImpl(KvObject *self, KvObject *old, KvObject *neu, Kv_ssize_t maxcount) noexcept {
    Kv_ssize_t n = strLength(self), m = strLength(old), k = strLength(neu);
    if (maxcount < 0) maxcount = KV_SSIZE_T_MAX;
    // Cases where nothing can change: the pattern is longer than the text, no replacement is
    // allowed, both arguments are the same object, or the pattern belongs to a wider class than
    // the text.
    if (n < m || maxcount == 0 || old == neu || kindMax(self) < kindMax(old)) return unchanged(self);
    // An upper bound for the result, taken before it is known which characters survive.
    Kv_UCS4 resultMax = kindMax(self) > kindMax(neu) ? kindMax(self) : kindMax(neu);
    // Only here can the result need less room than resultMax: the pattern belongs to the text's
    // widest class and the replacement to a narrower one. Replacing the single U+20AC in a text
    // that is otherwise ASCII by "e", for instance, removes the only character that needed
    // two-byte units.
    bool mayShrink = kindMax(neu) < kindMax(old) && kindMax(self) == kindMax(old);
    int skind = strKind(self);
    KvObject *result = nullptr;
    if (m == k) {
        if (m == 0) return unchanged(self);
        if (m == 1) {
            Kv_UCS4 from = KvUnicode_READ_CHAR(old, 0), to = KvUnicode_READ_CHAR(neu, 0);
            // The first match is looked up before anything is allocated, so a text without one
            // costs no new str. Its index stays valid in the copy, since positions count code
            // points whatever the width.
            Kv_ssize_t at = _KvUnicode_FindCharInKind(strData(self), skind, n, from, 1);
            if (at < 0) return unchanged(self);
            result = KvUnicode_New(n, resultMax);
            if (!result) return nullptr;
            _KvUnicode_CopyCharactersCore(result, 0, self, 0, n, 0);
            _KvUnicode_ReplaceCharInPlace(result, from, to, at, maxcount);
        } else {
            Units o;
            if (!unitsIn(old, skind, &o)) return nullptr;
            Kv_ssize_t at = byKind(skind, strData(self), [&](auto *u) -> Kv_ssize_t {
                using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
                return findFrom(u, n, static_cast<const Unit *>(o.data), m, 0);
            });
            if (at < 0) return unchanged(self);
            result = KvUnicode_New(n, resultMax);
            if (!result) return nullptr;
            _KvUnicode_CopyCharactersCore(result, 0, self, 0, n, 0);
            // A wider replacement makes the result wider than self, so the units in `o` may no
            // longer fit. Both patterns are fetched again in the result's kind.
            int rkind = strKind(result);
            Units ro, rw;
            // ro and rw free what they own when the function returns; the half-built result is not
            // covered by them and has to be released by hand.
            if (!unitsIn(old, rkind, &ro) || !unitsIn(neu, rkind, &rw)) {
                Kv_DECREF(result);
                return nullptr;
            }
            byKind(rkind, strData(result), [&](auto *u) {
                using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
                overwriteMatches(const_cast<Unit *>(u), n, static_cast<const Unit *>(ro.data), m,
                                 static_cast<const Unit *>(rw.data), at, maxcount);
                return 0;
            });
        }
    } else {
        Units o;
        if (!unitsIn(old, skind, &o)) return nullptr;
        Kv_ssize_t count = byKind(skind, strData(self), [&](auto *u) -> Kv_ssize_t {
            using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
            // An empty pattern has n + 1 insertion points, capped by maxcount: "abc" has 4.
            if (m == 0) return n + 1 < maxcount ? n + 1 : maxcount;
            return countMatches(u, n, static_cast<const Unit *>(o.data), m, maxcount);
        });
        if (count == 0) return unchanged(self);
        // Checks growth by division, because multiplying (k - m) by count could itself overflow.
        // The division needs the zero count to have been ruled out just above.
        if (k > m && (KV_SSIZE_T_MAX - n) / count < k - m) {
            KvErr_SetString(KvExc_OverflowError, "replace string is too long");
            return nullptr;
        }
        // The difference may be negative: "aXXbXX" with "XX" removed gives 6 + (0 - 2) * 2 = 2.
        Kv_ssize_t newLen = n + (k - m) * count;
        if (newLen == 0) return KvUnicode_New(0, 0);
        result = KvUnicode_New(newLen, resultMax);
        if (!result) return nullptr;
        int rkind = strKind(result);
        Units rs, ro, rw;
        // The text itself is fetched in the result's kind too, so buildReplaced works with one
        // unit type throughout.
        if (!unitsIn(self, rkind, &rs) || !unitsIn(old, rkind, &ro) || !unitsIn(neu, rkind, &rw)) {
            Kv_DECREF(result);
            return nullptr;
        }
        byKind(rkind, strData(result), [&](auto *u) {
            using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
            buildReplaced(const_cast<Unit *>(u), static_cast<const Unit *>(rs.data), n,
                          static_cast<const Unit *>(ro.data), m, static_cast<const Unit *>(rw.data), k, count);
            return 0;
        });
    }
    // Comes last, because it has to look at the finished characters. It is given the address of
    // result, so the pointer may change and only result may be used afterwards.
    if (mayShrink) _KvUnicode_ShrinkToMaxChar(&result);
    return result;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

constexpr uint32_t kJoinCompactAscii = KV_STR_COMPACT | KV_STR_ASCII;

// Both bits have to be set, hence the comparison with the full mask and not a plain non-zero test.
// The ASCII bit alone would not say that the bytes follow the header directly.
inline bool compactAscii(KvObject *s) noexcept {
    return (_KvASCIIObject_CAST(s)->state & kJoinCompactAscii) == kJoinCompactAscii;
}

// The joined text when the separator (or none) and every item are compact ASCII strs whose
// lengths, separators included, add up to `total`: each piece is a run of bytes right
// after its header.
KvObject *joinAsciiPieces(KvObject *sep, Kv_ssize_t seplen, KvObject *const *items, Kv_ssize_t count,
                          Kv_ssize_t total) noexcept {
    KvObject *res = _KvUnicode_NewAscii(total);
    // Nothing is written into an empty result, and a failed allocation is passed on as null.
    if (!res || total == 0) return res;
    // Adding 1 to the header pointer steps over the whole header, to the first character byte.
    // This holds only for compact strs, which the callers have checked for each piece.
    char *out = reinterpret_cast<char *>(_KvASCIIObject_CAST(res) + 1);
    // sep is null only for a single item, where seplen is 0 and the separator branch is not
    // entered.
    const char *sepData = sep ? reinterpret_cast<const char *>(_KvASCIIObject_CAST(sep) + 1) : nullptr;
    for (Kv_ssize_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (seplen == 1) {
                *out++ = *sepData;
            } else if (seplen) {
                copyShortBytes(out, sepData, static_cast<size_t>(seplen));
                out += seplen;
            }
        }
        Kv_ssize_t len = strLength(items[i]);
        copyShortBytes(out, _KvASCIIObject_CAST(items[i]) + 1, static_cast<size_t>(len));
        out += len;
    }
    return res;
}

// The total length of the joined text when every item is an exact, compact ASCII str and
// the sum does not overflow; -1 otherwise, for the general pass to sort out (and report).
Kv_ssize_t asciiJoinLength(Kv_ssize_t seplen, KvObject *const *items, Kv_ssize_t count) noexcept {
    Kv_ssize_t total = 0;
    for (Kv_ssize_t i = 0; i < count; ++i) {
        KvObject *item = items[i];
        // The exact type is compared, so an instance of a subclass sends the join to the general
        // pass even when its text is plain ASCII.
        if (KV_TYPE(item) != &KvUnicode_Type || !compactAscii(item)) return -1;
        if (__builtin_add_overflow(total, strLength(item), &total)) return -1;
    }
    Kv_ssize_t seps;
    // There is one separator fewer than there are items, so count must be at least 1. Lengths 1, 2
    // and 3 with a separator of 2 give 6 + 2 * 2 = 10.
    if (__builtin_mul_overflow(seplen, count - 1, &seps) || __builtin_add_overflow(total, seps, &total)) return -1;
    return total;
}

}  // namespace
}  // namespace kv

using kv::strData;
using kv::strKind;
using kv::strLength;

extern "C" {

// Returns an index into the whole str, -1 when there is no match and -2 when the widened needle
// could not be allocated. A positive direction searches forward, and other values search backward.
// Both arguments must already be strs.
Kv_ssize_t _KvUnicode_FindSliceCore(KvObject *str, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end,
                                    int direction) noexcept {
    int kind = strKind(str);
    if (strKind(sub) > kind) return -1;
    Kv_ssize_t len = strLength(str), m = strLength(sub);
    kv::clampSlice(len, &start, &end);
    // Also catches a start beyond end, where the difference is negative. An empty needle is
    // therefore not found there, although it is found in an empty slice.
    if (end - start < m) return -1;
    if (m == 1) {
        Kv_UCS4 ch = KvUnicode_READ_CHAR(sub, 0);
        // kind doubles as the number of bytes per unit, so the offset is in bytes: start 3 in a
        // two-byte str is byte 6.
        const char *base = static_cast<const char *>(strData(str)) + start * kind;
        Kv_ssize_t r = _KvUnicode_FindCharInKind(base, kind, end - start, ch, direction);
        // The search counts from the slice's first unit, so start is added back, but only to a
        // real hit.
        return r < 0 ? -1 : start + r;
    }
    // An empty needle matches at the near end of the search: searching "abc" backward gives 3.
    if (m == 0) return direction > 0 ? start : end;
    kv::Needle needle(sub, kind);
    if (needle.failed()) return -2;
    Kv_ssize_t r = kv::byKind(kind, strData(str), [&](auto *u) -> Kv_ssize_t {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
        auto *p = static_cast<const Unit *>(needle.data());
        return kv::searchUnits(u + start, end - start, p, m, -1, direction > 0 ? kv::kSearchFind : kv::kSearchReverse);
    });
    return r < 0 ? -1 : start + r;
}

// Adds the type checks to the Core function. Errors are -2 here because -1 already means "not
// found".
Kv_ssize_t KvUnicode_Find(KvObject *str, KvObject *substr, Kv_ssize_t start, Kv_ssize_t end,
                          int direction) noexcept {
    if (!kv::checkStr(str) || !kv::checkStr(substr)) return -2;
    return _KvUnicode_FindSliceCore(str, substr, start, end, direction);
}

// Does not check the type, so str must be a str. There is no needle buffer to allocate either, and
// the result is an index or -1.
Kv_ssize_t KvUnicode_FindChar(KvObject *str, Kv_UCS4 ch, Kv_ssize_t start, Kv_ssize_t end, int direction) noexcept {
    kv::clampSlice(strLength(str), &start, &end);
    if (end - start < 1) return -1;
    int kind = strKind(str);
    const char *base = static_cast<const char *>(strData(str)) + start * kind;
    Kv_ssize_t r = _KvUnicode_FindCharInKind(base, kind, end - start, ch, direction);
    return r < 0 ? -1 : start + r;
}

// Returns 0 when the substring cannot fit or is of a wider kind, and -1 only when the widened
// needle could not be allocated.
Kv_ssize_t _KvUnicode_CountSliceCore(KvObject *str, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    int kind = strKind(str);
    if (strKind(sub) > kind) return 0;
    Kv_ssize_t len = strLength(str), m = strLength(sub);
    kv::clampSlice(len, &start, &end);
    if (end - start < m) return 0;
    kv::Needle needle(sub, kind);
    if (needle.failed()) return -1;
    return kv::byKind(kind, strData(str), [&](auto *u) -> Kv_ssize_t {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
        return kv::countMatches(u + start, end - start, static_cast<const Unit *>(needle.data()), m, KV_SSIZE_T_MAX);
    });
}

// A count is not negative, so -1 is free to signal both a wrong type and a memory failure.
Kv_ssize_t KvUnicode_Count(KvObject *str, KvObject *substr, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    if (!kv::checkStr(str) || !kv::checkStr(substr)) return -1;
    return _KvUnicode_CountSliceCore(str, substr, start, end);
}

// A positive direction tests the end of the slice, other values its beginning. Returns 1 or 0 and
// allocates nothing: strs of different kinds are compared one code point at a time instead of
// being widened.
int _KvUnicode_TailMatchCore(KvObject *str, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end,
                             int direction) noexcept {
    Kv_ssize_t n = strLength(sub);
    kv::clampSlice(strLength(str), &start, &end);
    // The slice is too short, or start lies beyond end. This comes before the test for an empty
    // sub, so an empty sub matches only when start is not past end.
    if (end - n < start) return 0;
    if (n == 0) return 1;
    // For "foobar" with "bar" over the whole str, a tail match starts at 6 - 3 = 3.
    Kv_ssize_t at = direction > 0 ? end - n : start;
    // Comparing both ends first rejects most mismatches cheaply. It reads sub at 0 and n - 1, so
    // it relies on n being at least 1 here.
    if (KvUnicode_READ_CHAR(str, at) != KvUnicode_READ_CHAR(sub, 0)) return 0;
    if (KvUnicode_READ_CHAR(str, at + n - 1) != KvUnicode_READ_CHAR(sub, n - 1)) return 0;
    int kind = strKind(str);
    if (kind == strKind(sub)) {
        return std::memcmp(static_cast<const char *>(strData(str)) + at * kind, strData(sub),
                           static_cast<size_t>(n) * kind) == 0;
    }
    // The kinds differ, so raw bytes cannot be compared. Both ends were matched above, which is
    // why the loop runs from 1 to n - 2.
    for (Kv_ssize_t i = 1; i < n - 1; ++i)
        if (KvUnicode_READ_CHAR(str, at + i) != KvUnicode_READ_CHAR(sub, i)) return 0;
    return 1;
}

Kv_ssize_t KvUnicode_Tailmatch(KvObject *str, KvObject *substr, Kv_ssize_t start, Kv_ssize_t end,
                               int direction) noexcept {
    if (!kv::checkStr(str) || !kv::checkStr(substr)) return -1;
    return _KvUnicode_TailMatchCore(str, substr, start, end, direction);
}

// Tries the byte-copying ASCII route first. The general pass then checks each item's type, adds up
// the length and finds the widest class before it allocates, so a bad item or an overflow is
// reported without a result to release.
KvObject *_KvUnicode_JoinArray(KvObject *separator, KvObject *const *items, Kv_ssize_t count) noexcept {
    if (count == 0) return KvUnicode_New(0, 0);
    // A single exact str is its own join. An instance of a subclass goes on, so that the result is
    // a newly built str.
    if (count == 1 && KvUnicode_CheckExact(items[0])) return Kv_NewRef(items[0]);
    KvObject *sep = nullptr;
    Kv_ssize_t seplen = 0;
    // The separator is looked at only when it will be used; with one item a separator of any type
    // is accepted. A null one stands for a single space. sep is not released here in either case.
    if (count > 1) {
        if (!separator) {
            sep = _KvUnicode_LatinSingleton(' ');
        } else if (!KvUnicode_Check(separator)) {
            KvErr_Format(KvExc_TypeError, "separator: expected str instance, %.80s found",
                         KV_TYPE(separator)->tp_name);
            return nullptr;
        } else {
            sep = separator;
        }
        seplen = strLength(sep);
    }
    // Exact ASCII items under an ASCII separator, the usual join: a light first pass only sums
    // the lengths, and the pieces are copied as bytes. Anything else takes the general pass.
    if (!sep || kv::compactAscii(sep)) {
        Kv_ssize_t total = kv::asciiJoinLength(seplen, items, count);
        if (total >= 0) return kv::joinAsciiPieces(sep, seplen, items, count, total);
    }
    // The separator seeds both values, even when it is empty. A kind of 0 means that no piece has
    // set the width yet.
    Kv_UCS4 maxchar = sep ? _KvUnicode_MaxCharOfKind(sep) : 0;
    int kind = sep ? strKind(sep) : 0;
    bool sameKind = true;
    // While every piece (and the separator) is a compact ASCII str, the result is one too and
    // each piece is a run of bytes right after its header.
    constexpr uint32_t kCompactAscii = KV_STR_COMPACT | KV_STR_ASCII;
    bool allAscii = !sep || (_KvASCIIObject_CAST(sep)->state & kCompactAscii) == kCompactAscii;
    Kv_ssize_t total = 0;
    for (Kv_ssize_t i = 0; i < count; ++i) {
        KvObject *item = items[i];
        if (!KvUnicode_Check(item)) {
            KvErr_Format(KvExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                         KV_TYPE(item)->tp_name);
            return nullptr;
        }
        // Each item after the first brings one separator with it. The sum is compared with the
        // room left before it is added, so total itself cannot overflow.
        Kv_ssize_t add = strLength(item) + (i > 0 ? seplen : 0);
        if (add > KV_SSIZE_T_MAX - total) {
            KvErr_SetString(KvExc_OverflowError, "join() result is too long for a Kavrel string");
            return nullptr;
        }
        total += add;
        // Compact ASCII items skip the call for the maximum and leave allAscii as it was.
        if ((_KvASCIIObject_CAST(item)->state & kCompactAscii) == kCompactAscii) {
            if (maxchar < 0x7F) maxchar = 0x7F;
            if (kind == 0) kind = 1;
            else if (kind != 1) sameKind = false;
            continue;
        }
        allAscii = false;
        Kv_UCS4 mc = _KvUnicode_MaxCharOfKind(item);
        if (mc > maxchar) maxchar = mc;
        if (kind == 0) kind = strKind(item);
        else if (strKind(item) != kind) sameKind = false;
    }
    // Getting here with allAscii still set means the quick pass turned an item down for its exact
    // type, not for its storage, so the byte copy still applies.
    if (allAscii) return kv::joinAsciiPieces(sep, seplen, items, count, total);
    KvObject *res = KvUnicode_New(total, maxchar);
    if (!res) return nullptr;
    // Plain memory copies need every piece to have the result's width. Here out moves in bytes: a
    // separator of 2 units in a two-byte str advances it by 4.
    if (sameKind && strKind(res) == kind) {
        char *out = static_cast<char *>(strData(res));
        for (Kv_ssize_t i = 0; i < count; ++i) {
            if (i > 0 && seplen) {
                std::memcpy(out, strData(sep), static_cast<size_t>(seplen) * kind);
                out += seplen * kind;
            }
            Kv_ssize_t len = strLength(items[i]);
            if (len) {
                std::memcpy(out, strData(items[i]), static_cast<size_t>(len) * kind);
                out += len * kind;
            }
        }
    } else {
        // With mixed widths each piece is converted as it is copied, and pos counts code points,
        // not bytes.
        Kv_ssize_t pos = 0;
        for (Kv_ssize_t i = 0; i < count; ++i) {
            if (i > 0 && seplen) {
                _KvUnicode_CopyCharactersCore(res, pos, sep, 0, seplen, 0);
                pos += seplen;
            }
            Kv_ssize_t len = strLength(items[i]);
            if (len) {
                _KvUnicode_CopyCharactersCore(res, pos, items[i], 0, len, 0);
                pos += len;
            }
        }
    }
    return res;
}

// items points into seq's own storage, so the reference to seq must be held until the join has
// finished.
KvObject *KvUnicode_Join(KvObject *separator, KvObject *iterable) noexcept {
    KvObject *seq = KvSequence_Fast(iterable, "can only join an iterable");
    if (!seq) return nullptr;
    KvObject *const *items = KvList_Check(seq) ? reinterpret_cast<KvListObject *>(seq)->ob_elems : KvTuple_ITEMS(seq);
    KvObject *r = _KvUnicode_JoinArray(separator, items, KvSequence_Fast_GET_SIZE(seq));
    Kv_DECREF(seq);
    return r;
}

// Overwrites part of an existing str and returns how many characters were written, or -1 with an
// exception set. A length that reaches past the end is clipped: in a str of 10, start 7 and length
// 5 write 3. A start at or past the end writes nothing and returns 0.
Kv_ssize_t KvUnicode_Fill(KvObject *unicode, Kv_ssize_t start, Kv_ssize_t length, Kv_UCS4 fill_char) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_BadInternalCall();
        return -1;
    }
    // The storage is changed directly, so this must pass before any write.
    if (_KvUnicode_CheckModifiable(unicode) < 0) return -1;
    if (start < 0) {
        KvErr_SetString(KvExc_IndexError, "string index out of range");
        return -1;
    }
    // Filling in place cannot widen the storage, so the character must fit the kind the str
    // already has.
    if (fill_char > _KvUnicode_MaxCharOfKind(unicode)) {
        KvErr_SetString(KvExc_ValueError, "fill character is bigger than the string maximum character");
        return -1;
    }
    Kv_ssize_t room = strLength(unicode) - start;
    if (length > room) length = room;
    if (length <= 0) return 0;
    _KvUnicode_FillRange(strKind(unicode), strData(unicode), fill_char, start, length);
    return length;
}

// A negative width on one side counts as 0, and when neither side is positive the text comes back
// through unchanged().
KvObject *_KvUnicode_PadSides(KvObject *self, Kv_ssize_t left, Kv_ssize_t right, Kv_UCS4 fill) noexcept {
    if (left <= 0 && right <= 0) return kv::unchanged(self);
    if (left < 0) left = 0;
    if (right < 0) right = 0;
    Kv_ssize_t len = strLength(self);
    // The order of the two tests matters: the second computes left + len, which the first has just
    // shown not to overflow.
    if (left > KV_SSIZE_T_MAX - len || right > KV_SSIZE_T_MAX - (left + len)) {
        KvErr_SetString(KvExc_OverflowError, "padded string is too long");
        return nullptr;
    }
    // A fill character beyond the text's own class widens the whole result.
    Kv_UCS4 maxchar = _KvUnicode_MaxCharOfKind(self);
    if (fill > maxchar) maxchar = fill;
    KvObject *u = KvUnicode_New(left + len + right, maxchar);
    if (!u) return nullptr;
    int kind = strKind(u);
    if (left) _KvUnicode_FillRange(kind, strData(u), fill, 0, left);
    // With left 2, a text of 4 and right 3, the fill covers 0 to 1 and 6 to 8, and the text goes
    // in at 2.
    if (right) _KvUnicode_FillRange(kind, strData(u), fill, left + len, right);
    if (len) _KvUnicode_CopyCharactersCore(u, left, self, 0, len, 0);
    return u;
}

// Both Core forms expect strs that are already checked; a null sep means whitespace, and a
// negative maxsplit means no limit.
KvObject *_KvUnicode_SplitCore(KvObject *str, KvObject *sep, Kv_ssize_t maxsplit) noexcept {
    return kv::splitDispatch(str, sep, maxsplit, false);
}

KvObject *_KvUnicode_RSplitCore(KvObject *str, KvObject *sep, Kv_ssize_t maxsplit) noexcept {
    return kv::splitDispatch(str, sep, maxsplit, true);
}

// A null sep is valid and skips its check, so only a separator that was really given can raise the
// TypeError.
KvObject *KvUnicode_Split(KvObject *s, KvObject *sep, Kv_ssize_t maxsplit) noexcept {
    if (!kv::checkStr(s) || (sep && !kv::checkStr(sep))) return nullptr;
    return _KvUnicode_SplitCore(s, sep, maxsplit);
}

KvObject *KvUnicode_RSplit(KvObject *s, KvObject *sep, Kv_ssize_t maxsplit) noexcept {
    if (!kv::checkStr(s) || (sep && !kv::checkStr(sep))) return nullptr;
    return _KvUnicode_RSplitCore(s, sep, maxsplit);
}

// ASCII is handled ahead of byKind for the same reason as in the split dispatch: the one-byte kind
// alone does not tell ASCII from other text.
KvObject *KvUnicode_Splitlines(KvObject *s, int keepends) noexcept {
    if (!kv::checkStr(s)) return nullptr;
    Kv_ssize_t len = strLength(s);
    if (kv::strIsAscii(s)) return _KvASCII_SplitLines(s, static_cast<const Kv_UCS1 *>(strData(s)), len, keepends);
    return kv::byKind(strKind(s), strData(s), [&](auto *u) -> KvObject * {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(u)>>;
        if constexpr (sizeof(Unit) == 1) return _KvUCS1_SplitLines(s, u, len, keepends);
        else if constexpr (sizeof(Unit) == 2) return _KvUCS2_SplitLines(s, u, len, keepends);
        else return _KvUCS4_SplitLines(s, u, len, keepends);
    });
}

KvObject *KvUnicode_Partition(KvObject *s, KvObject *sep) noexcept { return kv::partitionDispatch(s, sep, false); }

KvObject *KvUnicode_RPartition(KvObject *s, KvObject *sep) noexcept { return kv::partitionDispatch(s, sep, true); }

// Changes u itself, so the caller must hold a str that nobody else uses, as replaceImpl does with
// its fresh copy. Both characters must fit u's kind, because the casts to Unit drop higher bits:
// 0x20AC in a one-byte str would become 0xAC. u must hold `from` at index `at`.
void _KvUnicode_ReplaceCharInPlace(KvObject *u, Kv_UCS4 from, Kv_UCS4 to, Kv_ssize_t at, Kv_ssize_t maxcount) noexcept {
    Kv_ssize_t n = strLength(u);
    kv::byKind(strKind(u), strData(u), [&](auto *units) {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(units)>>;
        kv::replaceUnitsInPlace(const_cast<Unit *>(units), n, static_cast<Unit>(from), static_cast<Unit>(to), at,
                                maxcount);
        return 0;
    });
}

KvObject *_KvUnicode_ReplaceCore(KvObject *str, KvObject *old, KvObject *neu, Kv_ssize_t maxcount) noexcept {
    return kv::replaceImpl(str, old, neu, maxcount);
}

// Checks all three arguments, since replaceImpl reads their lengths and kinds straight away.
KvObject *KvUnicode_Replace(KvObject *str, KvObject *substr, KvObject *replstr, Kv_ssize_t maxcount) noexcept {
    if (!kv::checkStr(str) || !kv::checkStr(substr) || !kv::checkStr(replstr)) return nullptr;
    return _KvUnicode_ReplaceCore(str, substr, replstr, maxcount);
}

// Copies x into result with each one-character str key turned into its code point, so "a" becomes
// 97; integer keys and all values are passed on as they are. If x has both "a" and 97, the one
// walked later wins. On -1 result may be partly filled, and the caller has to drop it.
int _KvUnicode_MakeTransFromDict(KvObject *x, KvObject *result) noexcept {
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    while (KvDict_Next(x, &pos, &key, &value)) {
        if (KvUnicode_Check(key)) {
            if (strLength(key) != 1) {
                KvErr_SetString(KvExc_ValueError, "string keys in translatetable must be of length 1");
                return -1;
            }
            KvObject *k = KvLong_FromLong(static_cast<Kv_long>(KvUnicode_READ_CHAR(key, 0)));
            if (!k) return -1;
            // The dict takes its own reference to the key, so k is released before the result code
            // is looked at.
            int rc = KvDict_SetItem(result, k, value);
            Kv_DECREF(k);
            if (rc < 0) return -1;
        } else if (KvLong_Check(key)) {
            if (KvDict_SetItem(result, key, value) < 0) return -1;
        } else {
            KvErr_SetString(KvExc_TypeError, "keys in translate table mustbe strings or integers");
            return -1;
        }
    }
    return 0;
}

// With y given, x and y are paired up character by character and z lists characters to map to
// None. Without y, x must be a dict and z is not used. Only x is type-checked here, so y and z
// must be strs already when they are given.
KvObject *_KvUnicode_MakeTrans(KvObject *x, KvObject *y, KvObject *z) noexcept {
    KvObject *result = KvDict_New();
    if (!result) return nullptr;
    auto fail = [&]() -> KvObject * {
        Kv_DECREF(result);
        return nullptr;
    };
    // Leaves the reference to v with its caller and releases only the key it created.
    auto put = [&](Kv_UCS4 k, KvObject *v) -> bool {
        KvObject *key = KvLong_FromLong(static_cast<Kv_long>(k));
        if (!key) return false;
        int rc = KvDict_SetItem(result, key, v);
        Kv_DECREF(key);
        return rc == 0;
    };
    if (y) {
        if (!KvUnicode_Check(x)) {
            KvErr_SetString(KvExc_TypeError, "first maketrans argument must be a string if there is a second argument");
            return fail();
        }
        if (strLength(x) != strLength(y)) {
            KvErr_SetString(KvExc_ValueError, "the first two maketrans arguments must have equal length");
            return fail();
        }
        for (Kv_ssize_t i = 0; i < strLength(x); ++i) {
            KvObject *v = KvLong_FromLong(static_cast<Kv_long>(KvUnicode_READ_CHAR(y, i)));
            if (!v) return fail();
            bool ok = put(KvUnicode_READ_CHAR(x, i), v);
            // Released before ok is tested, so the success and failure paths need no separate
            // cleanup.
            Kv_DECREF(v);
            if (!ok) return fail();
        }
        // Runs after the pairs, so a deletion overrides a mapping: x "ab", y "xy" and z "b" give
        // 97 to 120 and 98 to None.
        if (z) {
            for (Kv_ssize_t i = 0; i < strLength(z); ++i)
                if (!put(KvUnicode_READ_CHAR(z, i), Kv_None)) return fail();
        }
        return result;
    }
    // Subclasses are refused: their iteration could run Kavrel code mid-build. A frozendict
    // shares the dict layout, so its items are walked the same way.
    if (!KvDict_CheckExact(x) && !KvFrozenDict_CheckExact(x)) {
        KvErr_SetString(KvExc_TypeError, "if you give only one argument to maketrans it must be a dict");
        return fail();
    }
    if (_KvUnicode_MakeTransFromDict(x, result) < 0) return fail();
    return result;
}

}  // extern "C"

extern "C" {


// Prepares text for a parser that reads only ASCII: whitespace becomes a space and decimal digits
// of any script become '0' to '9', so U+0663 turns into '3'. Each input character gives one output
// character, which keeps positions the same. The result stops after the first character that fits
// neither group.
KvObject *_KvUnicode_TransformDecimalAndSpaceToASCII(KvObject *unicode) noexcept {
    if (unicode == nullptr || !KvUnicode_Check(unicode)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Text that is already ASCII comes back as the same object, without a copy.
    if (kv::strIsAscii(unicode)) return Kv_NewRef(unicode);
    Kv_ssize_t n = strLength(unicode);
    KvObject *res = KvUnicode_New(n, 127);
    if (!res) return nullptr;
    auto *out = static_cast<Kv_UCS1 *>(strData(res));
    int kind = strKind(unicode);
    const void *data = strData(unicode);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (c < 127) {
            out[i] = static_cast<Kv_UCS1>(c);
        } else if (_KvUnicode_IsWhitespace(c)) {
            out[i] = ' ';
        } else {
            int d = _KvUnicode_ToDecimalDigit(c);
            if (d < 0) {
                // The caller's parser reports the text at this point as invalid.
                out[i] = '?';
                // Shortens the result in place to end with the '?', and the terminator moves along
                // with it. "1", U+20AC, "2" gives "1?" with length 2, although room for 3 was
                // allocated.
                _KvASCIIObject_CAST(res)->length = i + 1;
                out[i + 1] = '\0';
                break;
            }
            out[i] = static_cast<Kv_UCS1>('0' + d);
        }
    }
    return res;
}

// A span without a str stands for "no text" and becomes None, which keeps it distinct from a span
// that is present but empty.
KvObject *_KvUnicode_SpanOrNone(const KvUnicodeSpan *span) noexcept {
    if (!span->str) return Kv_NewRef(Kv_None);
    return KvUnicode_Substring(span->str, span->start, span->end);
}

// Here a span without a str gives an empty str, so a caller always gets a str unless an error
// returns null.
KvObject *_KvUnicode_SpanOrEmpty(const KvUnicodeSpan *span) noexcept {
    if (!span->str) return KvUnicode_New(0, 0);
    return KvUnicode_Substring(span->str, span->start, span->end);
}

}  // extern "C"

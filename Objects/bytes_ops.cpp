// Objects/bytes_ops.cpp: the byte-string operations behind the bytes methods — byte
// classes and case tables, the find family, prefix and suffix tests, splitting, partition,
// join, padding, tab expansion, replacement, stripping and translation. The operations
// take a data pointer and a length and build results of the kind of the object they were
// given (bytes or bytearray), so both byte-string types run this one set; searching uses
// the unit-generic engine of the str type, instantiated for single bytes.

#include "internal/bytes.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/split_list.h"
#include "internal/unicode.h"
#include "kvthread.h"

namespace kv {
namespace {

// Runs the byte-string methods on raw pointer-and-length data, with the owning object passed along
// where the kind or identity of the result depends on it. Tables built at compile time answer the
// ASCII class and case questions; above them, small helpers settle search arguments, slice bounds
// and the kind of new objects, and the entry points combine these. Functions that return objects
// report failure as null with an error set. An exact bytes that an operation leaves unchanged is
// usually handed back as itself, while a bytearray yields a fresh object. Buffer views are
// released by scope-bound structs or, in join, on one shared exit path.
constexpr uint32_t kL = KV_BYTE_LOWER, kU = KV_BYTE_UPPER, kD = KV_BYTE_DIGIT, kS = KV_BYTE_SPACE,
                   kX = KV_BYTE_XDIGIT;

// Builds the flag mask for one byte value. Hex letters carry two flags, so 'b' is lower and hex
// digit while 'g' is lower alone; values from 128 up get 0 and so count as uncased non-space.
constexpr uint32_t classOf(unsigned c) {
    if (c >= 'a' && c <= 'z') return kL | ((c <= 'f') ? kX : 0);
    if (c >= 'A' && c <= 'Z') return kU | ((c <= 'F') ? kX : 0);
    if (c >= '0' && c <= '9') return kD | kX;
    if ((c >= 9 && c <= 13) || c == 32) return kS;
    return 0;
}
// Shifts ASCII letters by 32, the distance between the two cases ('A' is 65, 'a' is 97), and
// passes other values through, so bytes from 128 up are never altered.
constexpr unsigned char lowerOf(unsigned c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
constexpr unsigned char upperOf(unsigned c) { return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c); }

}  // namespace
}  // namespace kv

// These macros write out a 256-entry initializer: each level repeats the one below four times with
// a shifted base, so entry i is f(i). The base is pasted in without parentheses, which works
// because it is only ever added to.
#define KV_R4(f, b) f(b), f(b + 1), f(b + 2), f(b + 3)
#define KV_R16(f, b) KV_R4(f, b), KV_R4(f, b + 4), KV_R4(f, b + 8), KV_R4(f, b + 12)
#define KV_R64(f, b) KV_R16(f, b), KV_R16(f, b + 16), KV_R16(f, b + 32), KV_R16(f, b + 48)
#define KV_R256(f) KV_R64(f, 0u), KV_R64(f, 64u), KV_R64(f, 128u), KV_R64(f, 192u)

extern "C" {
// The generators are constexpr, so the three tables are constant-initialized and can be read from
// other static initializers without an ordering problem.
const uint32_t _Kv_ctype_table[256] = {KV_R256(kv::classOf)};
const unsigned char _Kv_ctype_tolower[256] = {KV_R256(kv::lowerOf)};
const unsigned char _Kv_ctype_toupper[256] = {KV_R256(kv::upperOf)};
}

#undef KV_R4
#undef KV_R16
#undef KV_R64
#undef KV_R256

namespace kv {
namespace {

using U1 = Kv_UCS1;
inline const U1 *u1(const char *p) noexcept { return reinterpret_cast<const U1 *>(p); }
// The cast to unsigned char matters: where char is signed, byte 0xE9 would be a negative index and
// read before the table. The case helpers below cast for the same reason.
inline uint32_t cls(char c) noexcept { return _Kv_ctype_table[static_cast<unsigned char>(c)]; }
inline bool isLowerB(char c) noexcept { return cls(c) & KV_BYTE_LOWER; }
inline bool isUpperB(char c) noexcept { return cls(c) & KV_BYTE_UPPER; }
inline bool isSpaceB(char c) noexcept { return cls(c) & KV_BYTE_SPACE; }
inline char toLowerB(char c) noexcept { return static_cast<char>(_Kv_ctype_tolower[static_cast<unsigned char>(c)]); }
inline char toUpperB(char c) noexcept { return static_cast<char>(_Kv_ctype_toupper[static_cast<unsigned char>(c)]); }

KvObject *boolOf(bool b) noexcept { return KvBool_FromLong(b ? 1 : 0); }

// The slice-index rule shared by the whole family.
void adjustRange(Kv_ssize_t n, Kv_ssize_t *start, Kv_ssize_t *end) noexcept {
    // Clamps end into [0, n], with negative values counting from the back. For n = 5, end = -2
    // becomes 3, and end = -9 becomes -4 and then 0.
    if (*end > n) {
        *end = n;
    } else if (*end < 0) {
        *end += n;
        if (*end < 0) *end = 0;
    }
    // A negative start is resolved the same way, but a start beyond n is left as it is. With n = 3
    // and start = 5 the span end - start is -2, so callers must test the span before they form a
    // pointer or read.
    if (*start < 0) {
        *start += n;
        if (*start < 0) *start = 0;
    }
}

// Whatever is not a bytes object is taken for a bytearray, so self must be one of the two kinds.
inline bool isArray(KvObject *self) noexcept { return !KvBytes_Check(self); }

// A new byte string of the chosen kind with n unset bytes (bytes share their empty object).
KvObject *newRaw(bool array, Kv_ssize_t n) noexcept {
    if (array) return KvByteArray_FromStringAndSize(nullptr, n);
    if (n == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    return _KvBytes_AllocRaw(static_cast<size_t>(n));
}

// Copies n bytes into a new object of the chosen kind. partitionCore passes a null p together with
// n = 0 to get an empty one.
KvObject *fromData(bool array, const char *p, Kv_ssize_t n) noexcept {
    return array ? KvByteArray_FromStringAndSize(p, n) : KvBytes_FromStringAndSize(p, n);
}

inline char *dataOf(KvObject *b) noexcept { return _KvByteString_Data(b); }

// The needle of a search: the argument's buffer, or one byte held here.
struct Needle {
    // Holds the exporter's buffer for as long as the needle is in use; meaningful only while
    // hasView is true.
    KvBufferView view{};
    bool hasView = false;
    char byte = 0;
    // Points into the view or at the byte member of this same struct. A copied Needle would
    // therefore still refer to the original and release the view a second time, so keep it as a
    // local and do not copy it.
    const char *data = nullptr;
    Kv_ssize_t len = 0;

    // Returns false with an error set. An integer argument comes back from the byte parser as a
    // null arg, and then the needle is the single byte stored here; otherwise the argument's
    // buffer is acquired.
    bool parse(KvObject *sub) noexcept {
        KvObject *arg = sub;
        if (!_KvByteString_ParseByteArg(&arg, &byte)) return false;
        if (!arg) {
            data = &byte;
            len = 1;
            return true;
        }
        if (KvObject_GetBuffer(arg, &view, KvBUF_SIMPLE) < 0) return false;
        // Set only once the buffer has been acquired, so that the destructor does not release a
        // view that was never filled.
        hasView = true;
        data = static_cast<const char *>(view.data);
        len = view.byte_len;
        return true;
    }
    ~Needle() {
        if (hasView) KvBuffer_Release(&view);
    }
};

// A simple view of any exporter, released on scope exit.
struct View {
    KvBufferView view{};
    // Records whether the last request succeeded, which decides if the destructor has something to
    // release. Call get at most once per View, as a second success would overwrite the first view
    // unreleased.
    bool ok = false;
    bool get(KvObject *obj) noexcept {
        ok = KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) == 0;
        return ok;
    }
    const char *data() const noexcept { return static_cast<const char *>(view.data); }
    Kv_ssize_t len() const noexcept { return view.byte_len; }
    ~View() {
        if (ok) KvBuffer_Release(&view);
    }
};

// Finds the last occurrence of p in s. The result is relative to s and negative when there is no
// match, so callers that pass a shifted base must add their offset back.
Kv_ssize_t reverseSearch(const char *s, Kv_ssize_t n, const char *p, Kv_ssize_t m) noexcept {
    return searchUnits<U1>(u1(s), n, u1(p), m, -1, kSearchReverse);
}

// ---- list building for the split family ---------------------------------------------

/// A new piece s[from, to) of the kind of self, or null with the error set.
KvObject *slice(KvObject *self, const char *s, Kv_ssize_t from, Kv_ssize_t to) noexcept {
    return fromData(isArray(self), s + from, to - from);
}

/// The piece that ends a split: when nothing was split off, an exact bytes is its own piece.
KvObject *lastPiece(KvObject *self, const char *s, bool added, Kv_ssize_t from, Kv_ssize_t to) noexcept {
    // The exact-type test keeps a subclass instance from leaking into the result list: it gets a
    // plain slice instead, as does a bytearray, whose pieces must not share storage with it.
    if (!added && KvBytes_CheckExact(self)) return Kv_NewRef(self);
    return slice(self, s, from, to);
}

// Drops its own reference to the piece whether or not the append worked, since the list keeps one
// of its own. On false an error is set and the list still belongs to the caller.
bool addPiece(KvObject *list, KvObject *self, const char *s, Kv_ssize_t from, Kv_ssize_t to) noexcept {
    KvObject *piece = slice(self, s, from, to);
    if (!piece) return false;
    int rc = KvList_Append(list, piece);
    Kv_DECREF(piece);
    return rc == 0;
}

bool addSelf(KvObject *list, KvObject *self) noexcept { return KvList_Append(list, self) == 0; }

// Gives up the partly built list and returns null, so that an error path can be a single return
// statement.
KvObject *failList(KvObject *list) noexcept {
    Kv_DECREF(list);
    return nullptr;
}

KvObject *emptySeparator() noexcept {
    KvErr_SetString(KvExc_ValueError, "empty separator");
    return nullptr;
}

// Joins of up to this many items keep their buffer views in a stack array and need no heap
// allocation.
constexpr Kv_ssize_t kJoinStackViews = 10;
// Result size in bytes from which join considers copying without the interpreter lock; below it
// the lock is kept.
constexpr Kv_ssize_t kJoinUnlockSize = 1048576;

// Item i of the exact list or tuple that KvSequence_Fast made (borrowed).
inline KvObject *seqItem(KvObject *seq, Kv_ssize_t i) noexcept {
    return KvList_Check(seq) ? KvList_GET_ITEM(seq, i) : KvTuple_GET_ITEM(seq, i);
}

KvObject *replaceTooLong() noexcept {
    KvErr_SetString(KvExc_OverflowError, "replace bytes is too long");
    return nullptr;
}

// Counts hits of c and stops at maxcount, so replace can use the result directly as its number of
// substitutions. Each round resumes one past the last hit; when that hit was the final byte, the
// next memchr gets length 0 and ends the loop.
Kv_ssize_t countByte(const char *s, Kv_ssize_t n, char c, Kv_ssize_t maxcount) noexcept {
    Kv_ssize_t count = 0;
    const char *end = s + n;
    while (count < maxcount) {
        const void *hit = std::memchr(s, static_cast<unsigned char>(c), static_cast<size_t>(end - s));
        if (!hit) break;
        ++count;
        s = static_cast<const char *>(hit) + 1;
    }
    return count;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// ---- predicates and the title mapping -------------------------------------------------

KvObject *_KvByteString_IsLower(const char *s, Kv_ssize_t n) noexcept {
    // For a single byte the class flag is already the whole answer.
    if (n == 1) return boolOf(isLowerB(s[0]));
    bool cased = false;
    // An uppercase byte settles the answer at once, but false is also the result when no cased
    // byte turns up. So "a1" is lower, while "12" and the empty string are not.
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (isUpperB(s[i])) return boolOf(false);
        if (isLowerB(s[i])) cased = true;
    }
    return boolOf(cased);
}

// Mirror image of the lowercase test: one lowercase byte refutes it, and at least one uppercase
// byte is required.
KvObject *_KvByteString_IsUpper(const char *s, Kv_ssize_t n) noexcept {
    if (n == 1) return boolOf(isUpperB(s[0]));
    bool cased = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (isLowerB(s[i])) return boolOf(false);
        if (isUpperB(s[i])) cased = true;
    }
    return boolOf(cased);
}

// Tracks whether the previous byte was a letter: uppercase may only start a run of letters and
// lowercase may only continue one. "Ab1C" passes, while "A1b" fails because the digit ends the run
// and 'b' then starts a new one.
KvObject *_KvByteString_IsTitle(const char *s, Kv_ssize_t n) noexcept {
    if (n == 1) return boolOf(isUpperB(s[0]));
    bool prevCased = false, seen = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (isUpperB(s[i])) {
            if (prevCased) return boolOf(false);
            prevCased = seen = true;
        } else if (isLowerB(s[i])) {
            if (!prevCased) return boolOf(false);
            prevCased = seen = true;
        } else {
            prevCased = false;
        }
    }
    return boolOf(seen);
}

// Writes exactly n bytes to out, which the caller must have sized. A non-letter starts a new word,
// apostrophes included, so "they're" becomes "They'Re".
void _KvByteString_Title(char *out, const char *s, Kv_ssize_t n) noexcept {
    bool prevCased = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        char c = s[i];
        // The same run rule as the title test, applied instead of checked: the first letter of a
        // run is raised and later ones are lowered.
        if (isLowerB(c)) {
            out[i] = prevCased ? c : toUpperB(c);
            prevCased = true;
        } else if (isUpperB(c)) {
            out[i] = prevCased ? toLowerB(c) : c;
            prevCased = true;
        } else {
            out[i] = c;
            prevCased = false;
        }
    }
}

// Builds the 256-byte table that translate accepts. The lengths are compared first because the
// fill loop indexes both buffers with one counter.
KvObject *_KvByteString_MakeTrans(KvBufferView *frm, KvBufferView *to) noexcept {
    if (frm->byte_len != to->byte_len) {
        KvErr_SetString(KvExc_ValueError, "maketrans arguments must have same length");
        return nullptr;
    }
    KvObject *r = _KvBytes_AllocRaw(256);
    if (!r) return nullptr;
    auto *p = reinterpret_cast<unsigned char *>(dataOf(r));
    // Start from the identity mapping so that bytes not named in frm translate to themselves.
    for (unsigned i = 0; i < 256; ++i) p[i] = static_cast<unsigned char>(i);
    const auto *f = static_cast<const unsigned char *>(frm->data);
    const auto *t = static_cast<const unsigned char *>(to->data);
    // Pairs are applied in order, so the last one wins for a repeated source byte: from "aa" to
    // "xy" maps 'a' to 'y'.
    for (Kv_ssize_t i = 0; i < frm->byte_len; ++i) p[f[i]] = t[i];
    return r;
}

// ---- the find family ------------------------------------------------------------------

int _KvByteString_ParseByteArg(KvObject **subobj, char *byte) noexcept {
    KvObject *sub = *subobj;
    KvTypeObject *tp = KV_TYPE(sub);
    // The buffer test comes first, so an object that offers both a buffer and an index is searched
    // for as a byte string.
    if (tp->tp_as_buf && tp->tp_as_buf->bf_getbuffer) return 1;
    if (!tp->tp_as_num || !tp->tp_as_num->nb_index) {
        KvErr_Format(KvExc_TypeError, "argument should be integer or bytes-like object, not '%.200s'", tp->tp_name);
        return 0;
    }
    Kv_ssize_t v = KvNumber_AsSsize_t(sub, nullptr);
    // -1 is also a legitimate conversion result, so only a pending error tells failure apart; a
    // genuine -1 goes on to the range check.
    if (v == -1 && KvErr_Occurred()) return 0;
    if (v < 0 || v > 255) {
        KvErr_SetString(KvExc_ValueError, "byte must be in range(0, 256)");
        return 0;
    }
    *byte = static_cast<char>(v);
    *subobj = nullptr;
    return 1;
}

// Searches s[start, end) and returns a position counted from s, -1 for no match, or -2 with an
// error set. A positive direction searches from the left, otherwise from the right.
Kv_ssize_t _KvByteString_FindInternal(const char *s, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                                      Kv_ssize_t end, int direction) noexcept {
    Needle nd;
    if (!nd.parse(sub)) return -2;
    adjustRange(n, &start, &end);
    // Also catches a start that lies beyond end, where the span is negative. Even an empty needle
    // is then not found, and s + start below is not formed for such a range.
    if (end - start < nd.len) return -1;
    const char *base = s + start;
    Kv_ssize_t span = end - start;
    // One byte needs no general search: forward uses the unit scan, backward a plain loop over
    // positions in s, which is why that loop adds no offset.
    if (nd.len == 1) {
        char c = nd.data[0];
        if (direction > 0) {
            Kv_ssize_t r = findUnit<U1>(u1(base), span, static_cast<U1>(c));
            return r < 0 ? -1 : start + r;
        }
        for (Kv_ssize_t i = end - 1; i >= start; --i)
            if (s[i] == c) return i;
        return -1;
    }
    if (direction > 0) return findFrom<U1>(u1(base), span, u1(nd.data), nd.len, start);
    // From the right, an empty needle matches at the very end of the range, so end itself is the
    // position.
    if (nd.len == 0) return end;
    Kv_ssize_t r = reverseSearch(base, span, nd.data, nd.len);
    return r < 0 ? -1 : start + r;
}

// Turns the codes of the internal search into an object: -2 means the error is already set, and -1
// becomes either the integer -1 or a ValueError, depending on raise.
static KvObject *findResult(Kv_ssize_t r, bool raise) noexcept {
    if (r == -2) return nullptr;
    if (r == -1 && raise) {
        KvErr_SetString(KvExc_ValueError, "subsection not found");
        return nullptr;
    }
    return KvLong_FromSsize_t(r);
}

// The four entry points from here on differ in just two choices passed down: the search direction,
// and whether a miss raises.
KvObject *_KvByteString_Find(const char *s, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    return findResult(_KvByteString_FindInternal(s, n, sub, start, end, 1), false);
}
KvObject *_KvByteString_RFind(const char *s, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    return findResult(_KvByteString_FindInternal(s, n, sub, start, end, -1), false);
}
KvObject *_KvByteString_Index(const char *s, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    return findResult(_KvByteString_FindInternal(s, n, sub, start, end, 1), true);
}
KvObject *_KvByteString_RIndex(const char *s, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                               Kv_ssize_t end) noexcept {
    return findResult(_KvByteString_FindInternal(s, n, sub, start, end, -1), true);
}

// Counts non-overlapping matches within the adjusted range, taking the same integer-or-buffer
// argument as find.
KvObject *_KvByteString_CountArgs(const char *s, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                                  Kv_ssize_t end) noexcept {
    Needle nd;
    if (!nd.parse(sub)) return nullptr;
    adjustRange(n, &start, &end);
    Kv_ssize_t count = 0;
    // Must precede the empty-needle case, which would otherwise compute a count from a negative
    // span.
    if (end < start) {
        count = 0;
    } else if (nd.len == 0) {
        count = (end - start) + 1;  // end - start < n <= KV_SSIZE_T_MAX, so this cannot wrap
    } else if (nd.len > end - start) {
        count = 0;
    } else if (nd.len == 1) {
        for (Kv_ssize_t i = start; i < end; ++i) count += s[i] == nd.data[0];
    } else {
        count = countMatches<U1>(u1(s + start), end - start, u1(nd.data), nd.len, KV_SSIZE_T_MAX);
    }
    return KvLong_FromSsize_t(count);
}

// Returns 1, 0 or -1 with an error set. Unlike the find family it tries the argument as an integer
// first and turns to its buffer only when that conversion fails.
int _KvByteString_Contains(const char *s, Kv_ssize_t n, KvObject *arg) noexcept {
    Kv_ssize_t v = KvNumber_AsSsize_t(arg, nullptr);
    if (v == -1 && KvErr_Occurred()) {
        // The failed integer conversion is not the error to report; if the buffer request fails as
        // well, its error is the one the caller sees.
        KvErr_Clear();
        View vw;
        if (!vw.get(arg)) return -1;
        return findFrom<U1>(u1(s), n, u1(vw.data()), vw.len(), 0) >= 0;
    }
    if (v < 0 || v > 255) {
        KvErr_SetString(KvExc_ValueError, "byte must be in range(0, 256)");
        return -1;
    }
    // The n > 0 test keeps memchr from being handed the data pointer of an empty string.
    return n > 0 && std::memchr(s, static_cast<int>(v), static_cast<size_t>(n)) != nullptr;
}

// Tests one affix: a negative direction checks a prefix at start, otherwise a suffix ending at
// end. Returns 1, 0 or -1 with an error set. The meaning of direction is unrelated to that of the
// find family.
int _KvByteString_TailMatchOne(const char *s, Kv_ssize_t n, KvObject *affix, Kv_ssize_t start, Kv_ssize_t end,
                               int direction) noexcept {
    View vw;
    const char *a;
    Kv_ssize_t m;
    // A bytes affix is read directly; other exporters go through a view that stays held until the
    // comparison is done.
    if (KvBytes_Check(affix)) {
        a = dataOf(affix);
        m = KV_SIZE(affix);
    } else {
        KvTypeObject *tp = KV_TYPE(affix);
        if (!tp->tp_as_buf || !tp->tp_as_buf->bf_getbuffer) {
            KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", tp->tp_name);
            return -1;
        }
        if (!vw.get(affix)) return -1;
        a = vw.data();
        m = vw.len();
    }
    adjustRange(n, &start, &end);
    if (direction < 0) {
        // Rules out a prefix that would run past the data, and with it a start beyond n, which
        // adjustRange lets through. An empty prefix still matches at start == n.
        if (start > n - m) return 0;
    } else {
        if (end - start < m || start > n) return 0;
        // Moves start to where the suffix would have to begin. With end = 6 and m = 2 it becomes
        // 4, after which prefix and suffix share one comparison.
        if (end - m > start) start = end - m;
    }
    // Needed for the prefix case, where the affix may fit the data but not the window: "abc" with
    // end = 2 does not start with "abc".
    if (end - start < m) return 0;
    return m == 0 || std::memcmp(s + start, a, static_cast<size_t>(m)) == 0;
}

KvObject *_KvByteString_TailMatch(const char *s, Kv_ssize_t n, const char *name, KvObject *subobj,
                                  Kv_ssize_t start, Kv_ssize_t end, int direction) noexcept {
    // Items are tried in order and the first match ends the loop, so an item of the wrong type
    // after a match is not reported. One met before a match fails the call with its own message.
    if (KvTuple_Check(subobj)) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(subobj); ++i) {
            int r = _KvByteString_TailMatchOne(s, n, KvTuple_GET_ITEM(subobj, i), start, end, direction);
            if (r < 0) return nullptr;
            if (r) return boolOf(true);
        }
        return boolOf(false);
    }
    int r = _KvByteString_TailMatchOne(s, n, subobj, start, end, direction);
    if (r < 0) {
        // For a lone argument the TypeError is reworded to name the method and mention tuples;
        // other errors, such as an exporter's refusal, pass through unchanged.
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "%s first arg must be bytes or a tuple of bytes, not %s", name,
                         KV_TYPE(subobj)->tp_name);
        }
        return nullptr;
    }
    return boolOf(r != 0);
}

// Finds nd in h and adds offset to the position, which lets a caller search a tail of a larger
// buffer and get positions in the whole. An empty needle matches at offset.
Kv_ssize_t _KvBytes_Find(const char *h, Kv_ssize_t hn, const char *nd, Kv_ssize_t m, Kv_ssize_t offset) noexcept {
    if (m == 0) return offset;
    // Also keeps hn - m in the final comparison from going negative.
    if (m > hn) return -1;
    // The engine scans all but the last byte; a match that ends on the last byte is
    // caught by the direct comparison below.
    Kv_ssize_t r = findFrom<U1>(u1(h), hn - 1, u1(nd), m, offset);
    if (r >= 0) return r;
    if (std::memcmp(h + hn - m, nd, static_cast<size_t>(m)) == 0) return offset + hn - m;
    return -1;
}

Kv_ssize_t _KvBytes_ReverseFind(const char *h, Kv_ssize_t hn, const char *nd, Kv_ssize_t m,
                                Kv_ssize_t offset) noexcept {
    // Seen from the right, an empty needle matches after the last byte: at hn, shifted by offset.
    if (m == 0) return hn + offset;
    Kv_ssize_t r = reverseSearch(h, hn, nd, m);
    return r < 0 ? -1 : r + offset;
}

// ---- splitting ------------------------------------------------------------------------

KvObject *_KvByteString_SplitWhitespace(KvObject *self, const char *s, Kv_ssize_t n, Kv_ssize_t maxcount) noexcept {
    kv::SplitList out(maxcount);
    if (!out.ok()) return nullptr;
    Kv_ssize_t i = 0;
    while (maxcount-- > 0) {
        while (i < n && isSpaceB(s[i])) ++i;
        if (i == n) break;
        Kv_ssize_t j = i;
        while (i < n && !isSpaceB(s[i])) ++i;
        // The first word spans the entire input, so there is nothing to cut and an immutable exact
        // bytes can serve as its own single piece.
        if (j == 0 && i == n && KvBytes_CheckExact(self)) {
            if (!out.add(Kv_NewRef(self))) return nullptr;
            return out.finish(false);
        }
        if (!out.add(slice(self, s, j, i))) return nullptr;
    }
    // Reached with data left only when the split limit ran out; a remainder that is pure
    // whitespace adds no piece.
    if (i < n) {
        while (i < n && isSpaceB(s[i])) ++i;
        if (i != n && !out.add(slice(self, s, i, n))) return nullptr;
    }
    return out.finish(false);
}

// Mirror of the forward version, limited from the right: " a b c " with maxcount 1 gives " a b"
// and "c". Pieces are added last to first, hence the different flag to finish.
KvObject *_KvByteString_RSplitWhitespace(KvObject *self, const char *s, Kv_ssize_t n, Kv_ssize_t maxcount) noexcept {
    kv::SplitList out(maxcount);
    if (!out.ok()) return nullptr;
    Kv_ssize_t i = n - 1;
    while (maxcount-- > 0) {
        while (i >= 0 && isSpaceB(s[i])) --i;
        if (i < 0) break;
        Kv_ssize_t j = i;
        while (i >= 0 && !isSpaceB(s[i])) --i;
        if (j == n - 1 && i < 0 && KvBytes_CheckExact(self)) {
            if (!out.add(Kv_NewRef(self))) return nullptr;
            return out.finish(false);
        }
        // i stopped on the whitespace before the word, or at -1, and j is the word's last byte, so
        // the half-open slice is [i + 1, j + 1).
        if (!out.add(slice(self, s, i + 1, j + 1))) return nullptr;
    }
    if (i >= 0) {
        while (i >= 0 && isSpaceB(s[i])) --i;
        if (i >= 0 && !out.add(slice(self, s, 0, i + 1))) return nullptr;
    }
    return out.finish(true);
}

// Splits at each occurrence of ch, keeping empty pieces: "a," gives "a" and an empty piece. i
// marks the start of the current piece and j the point where the scan resumes.
KvObject *_KvByteString_SplitByte(KvObject *self, const char *s, Kv_ssize_t n, char ch, Kv_ssize_t maxcount) noexcept {
    kv::SplitList out(maxcount);
    if (!out.ok()) return nullptr;
    Kv_ssize_t i = 0, j = 0;
    bool added = false;
    while (j < n && maxcount-- > 0) {
        Kv_ssize_t r = findUnit<U1>(u1(s + j), n - j, static_cast<U1>(ch));
        if (r < 0) break;
        j += r;
        if (!out.add(slice(self, s, i, j))) return nullptr;
        added = true;
        i = j = j + 1;
    }
    // The tail is added unconditionally, so even empty input gives one piece, unlike the
    // whitespace split.
    if (!out.add(lastPiece(self, s, added, i, n))) return nullptr;
    return out.finish(false);
}

// Scans backward with j as the last byte of the current piece. "a,b,c" with maxcount 1 adds "c"
// from [4, 5), then leaves j at 2, and the closing piece [0, 3) is "a,b".
KvObject *_KvByteString_RSplitByte(KvObject *self, const char *s, Kv_ssize_t n, char ch, Kv_ssize_t maxcount) noexcept {
    kv::SplitList out(maxcount);
    if (!out.ok()) return nullptr;
    Kv_ssize_t i = n - 1, j = n - 1;
    bool added = false;
    while (i >= 0 && maxcount-- > 0) {
        while (i >= 0 && s[i] != ch) --i;
        if (i < 0) break;
        if (!out.add(slice(self, s, i + 1, j + 1))) return nullptr;
        added = true;
        j = i = i - 1;
    }
    if (!out.add(lastPiece(self, s, added, 0, j + 1))) return nullptr;
    return out.finish(true);
}

// General separator split, with a single byte passed on to the simpler scanner. An empty separator
// is rejected up front, since it would match without advancing.
KvObject *_KvByteString_Split(KvObject *self, const char *s, Kv_ssize_t n, const char *sep, Kv_ssize_t m,
                              Kv_ssize_t maxcount) noexcept {
    if (m == 0) return emptySeparator();
    if (m == 1) return _KvByteString_SplitByte(self, s, n, sep[0], maxcount);
    kv::SplitList out(maxcount);
    if (!out.ok()) return nullptr;
    Kv_ssize_t i = 0;
    bool added = false;
    while (maxcount-- > 0 && n - i >= m) {
        Kv_ssize_t p = searchUnits<U1>(u1(s + i), n - i, u1(sep), m, -1, kSearchFind);
        if (p < 0) break;
        if (!out.add(slice(self, s, i, i + p))) return nullptr;
        added = true;
        // Continues past the whole separator, so matches do not overlap: "aaa" split on "aa" gives
        // an empty piece and "a".
        i += p + m;
    }
    if (!out.add(lastPiece(self, s, added, i, n))) return nullptr;
    return out.finish(false);
}

KvObject *_KvByteString_RSplit(KvObject *self, const char *s, Kv_ssize_t n, const char *sep, Kv_ssize_t m,
                               Kv_ssize_t maxcount) noexcept {
    if (m == 0) return emptySeparator();
    if (m == 1) return _KvByteString_RSplitByte(self, s, n, sep[0], maxcount);
    kv::SplitList out(maxcount);
    if (!out.ok()) return nullptr;
    Kv_ssize_t j = n;
    bool added = false;
    // j is the exclusive end of the part not yet split, and each search sees only s[0, j). Taking
    // matches from the right can give different pieces: "aaa" on "aa" yields "a" and an empty
    // piece.
    while (maxcount-- > 0 && j >= m) {
        Kv_ssize_t p = reverseSearch(s, j, sep, m);
        if (p < 0) break;
        if (!out.add(slice(self, s, p + m, j))) return nullptr;
        added = true;
        j = p;
    }
    if (!out.add(lastPiece(self, s, added, 0, j))) return nullptr;
    return out.finish(true);
}

// Shared body of partition and rpartition: a 3-tuple of head, separator and tail, split at the
// first match or, when reverse is set, at the last.
static KvObject *partitionCore(KvObject *self, const char *s, Kv_ssize_t n, KvObject *sepObj, const char *sep,
                               Kv_ssize_t m, bool reverse) noexcept {
    if (m == 0) return emptySeparator();
    KvObject *t = KvTuple_New(3);
    if (!t) return nullptr;
    Kv_ssize_t p = -1;
    // A separator longer than the data cannot match, so p simply stays -1.
    if (n >= m) {
        p = reverse ? reverseSearch(s, n, sep, m) : searchUnits<U1>(u1(s), n, u1(sep), m, -1, kSearchFind);
    }
    const bool array = isArray(self);
    auto whole = [&]() { return array ? fromData(true, s, n) : Kv_NewRef(self); };
    // With no match the original fills the outer slot on the side the search started from: first
    // for partition, last for rpartition. The other two are empty.
    if (p < 0) {
        // bytes shares its empty object and reuses itself; a bytearray always gets new objects.
        KvTuple_SET_ITEM(t, 0, reverse ? fromData(array, nullptr, 0) : whole());
        KvTuple_SET_ITEM(t, 1, fromData(array, nullptr, 0));
        KvTuple_SET_ITEM(t, 2, reverse ? whole() : fromData(array, nullptr, 0));
    } else {
        KvTuple_SET_ITEM(t, 0, fromData(array, s, p));
        // The middle slot is a new reference to the separator object that was passed in, not a
        // copy of the matched bytes.
        KvTuple_SET_ITEM(t, 1, Kv_NewRef(sepObj));
        KvTuple_SET_ITEM(t, 2, fromData(array, s + p + m, n - p - m));
    }
    // The pieces are stored without individual checks and one test of the error state covers them,
    // so the function must not be entered with an error already pending.
    if (KvErr_Occurred()) {
        Kv_DECREF(t);
        return nullptr;
    }
    return t;
}

KvObject *_KvByteString_Partition(KvObject *self, const char *s, Kv_ssize_t n, KvObject *sepObj, const char *sep,
                                  Kv_ssize_t m) noexcept {
    return partitionCore(self, s, n, sepObj, sep, m, false);
}

KvObject *_KvByteString_RPartition(KvObject *self, const char *s, Kv_ssize_t n, KvObject *sepObj, const char *sep,
                                   Kv_ssize_t m) noexcept {
    return partitionCore(self, s, n, sepObj, sep, m, true);
}

// Cuts after \n, \r or the pair \r\n. A final line end opens no further line, so "a\n" gives one
// piece, and empty input gives an empty list.
KvObject *_KvByteString_SplitLines(KvObject *self, const char *s, Kv_ssize_t n, int keepends) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    Kv_ssize_t i = 0, j = 0;
    while (i < n) {
        while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
        Kv_ssize_t eol = i;
        if (i < n) {
            // Taking \r\n as one two-byte end avoids an empty line between the two. The bound on i
            // + 1 covers a \r that is the last byte.
            i += (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
            // eol limits the piece while i is where the next line starts; with keepends the two
            // coincide. For "a\r\nb" the first piece is [0, 1) without keepends and [0, 3) with
            // it.
            if (keepends) eol = i;
        }
        // The first line reaches the end of the data with nothing trimmed, so an exact bytes is
        // its own line.
        if (j == 0 && eol == n && KvBytes_CheckExact(self)) {
            if (!addSelf(list, self)) return failList(list);
            break;
        }
        if (!addPiece(list, self, s, j, eol)) return failList(list);
        j = i;
    }
    return list;
}

// ---- join -----------------------------------------------------------------------------

KvObject *_KvByteString_Join(const char *sep, Kv_ssize_t seplen, KvObject *seq, int as_bytearray) noexcept {
    const Kv_ssize_t count = KvSequence_Fast_GET_SIZE(seq);
    if (count == 0) return newRaw(as_bytearray != 0, 0);
    // With one item the separator plays no part, and an exact bytes item can be returned as it is.
    // A bytearray result has to be a new object, so it takes the long way.
    if (count == 1 && !as_bytearray) {
        KvObject *only = seqItem(seq, 0);
        if (KvBytes_CheckExact(only)) return Kv_NewRef(only);
    }
    KvBufferView stackViews[kJoinStackViews];
    KvBufferView *views = stackViews;
    if (count > kJoinStackViews) {
        if (static_cast<size_t>(count) > SIZE_MAX / sizeof(KvBufferView)) return KvErr_NoMemory();
        views = static_cast<KvBufferView *>(KvMem_Malloc(sizeof(KvBufferView) * static_cast<size_t>(count)));
        if (!views) return KvErr_NoMemory();
    }
    // held counts the views acquired so far and tells the cleanup how many to release.
    Kv_ssize_t held = 0, total = 0;
    bool mayUnlock = true;
    KvObject *result = nullptr;
    for (Kv_ssize_t i = 0; i < count; ++i) {
        KvObject *item = seqItem(seq, i);
        // Getting a buffer can run code that removes the item from the list, so it is kept alive
        // through the call and until its type name has been used in the error message.
        Kv_INCREF(item);
        if (!KvBytes_CheckExact(item)) mayUnlock = false;
        int rc = KvObject_GetBuffer(item, &views[i], KvBUF_SIMPLE);
        if (rc < 0) {
            // An item that has buffers but would not give one (a map that lost its pages)
            // keeps its exporter's error.
            if (!KvObject_CheckBuffer(item)) {
                KvErr_Clear();
                KvErr_Format(KvExc_TypeError, "sequence item %zd: expected a bytes-like object, %.80s found", i,
                             KV_TYPE(item)->tp_name);
            }
            Kv_DECREF(item);
            goto done;
        }
        Kv_DECREF(item);
        // Counted before the checks that follow, so their jumps to done release this view too.
        ++held;
        // The separator is charged to each item but the first, which makes count - 1 of them.
        // Comparing against the room left avoids overflowing the sum itself.
        Kv_ssize_t add = views[i].byte_len + (i > 0 ? seplen : 0);
        if (add > KV_SSIZE_T_MAX - total) {
            KvErr_SetString(KvExc_OverflowError, "join() result is too long");
            goto done;
        }
        total += add;
        // Checked before the next item is fetched: had the list shrunk while a buffer was being
        // acquired, the next index could lie past its end.
        if (KvSequence_Fast_GET_SIZE(seq) != count) {
            KvErr_SetString(KvExc_RuntimeError, "sequence changed size during iteration");
            goto done;
        }
    }
    result = newRaw(as_bytearray != 0, total);
    if (result) {
        // Exactly-bytes items and the unpublished result cannot change under another thread,
        // so a large copy runs without the interpreter lock. A bytearray separator can: its
        // export hold stops resizing but not in-place writes, so the copy reads a snapshot.
        bool unlock = mayUnlock && total >= kJoinUnlockSize;
        const char *sepData = sep;
        char *sepCopy = nullptr;
        if (unlock && as_bytearray && seplen > 0) {
            sepCopy = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(seplen)));
            if (sepCopy) {
                std::memcpy(sepCopy, sep, static_cast<size_t>(seplen));
                sepData = sepCopy;
            } else {
                // No memory for the snapshot is not an error here; the copy simply runs with the
                // lock held.
                unlock = false;
            }
        }
        // From here until the lock is taken back, only raw memory may be touched. That is why the
        // snapshot is allocated before this point and freed after the lock is restored.
        KvThreadState *saved = unlock ? KvEval_SaveThread() : nullptr;
        char *p = dataOf(result);
        for (Kv_ssize_t i = 0; i < count; ++i) {
            if (i > 0 && seplen) {
                std::memcpy(p, sepData, static_cast<size_t>(seplen));
                p += seplen;
            }
            std::memcpy(p, views[i].data, static_cast<size_t>(views[i].byte_len));
            p += views[i].byte_len;
        }
        if (unlock) KvEval_RestoreThread(saved);
        KvMem_Free(sepCopy);
    }
done:
    // Success and failure both end here. Only the first held views were filled, and result is
    // still null if an error jumped out of the loop.
    for (Kv_ssize_t i = 0; i < held; ++i) KvBuffer_Release(&views[i]);
    if (views != stackViews) KvMem_Free(views);
    return result;
}

// The separator's data pointer and size are read after the iterable has been turned into a
// sequence, because iterating can run code that resizes a bytearray separator.
KvObject *_KvBytes_JoinIterable(KvObject *sep, KvObject *iterable) noexcept {
    KvObject *seq = KvSequence_Fast(iterable, "can only join an iterable");
    if (!seq) return nullptr;
    KvObject *r = _KvByteString_Join(dataOf(sep), KV_SIZE(sep), seq, isArray(sep));
    Kv_DECREF(seq);
    return r;
}

// ---- whole-value transformations ---------------------------------------------------------

KvObject *_KvByteString_ReturnSelf(KvObject *self) noexcept {
    if (KvBytes_CheckExact(self)) return Kv_NewRef(self);
    return fromData(isArray(self), dataOf(self), KV_SIZE(self));
}

// Negative widths count as zero, so callers may pass a plain width - length difference.
KvObject *_KvByteString_Pad(KvObject *self, Kv_ssize_t left, Kv_ssize_t right, char fill) noexcept {
    if (left < 0) left = 0;
    if (right < 0) right = 0;
    if (left == 0 && right == 0) return _KvByteString_ReturnSelf(self);
    Kv_ssize_t n = KV_SIZE(self);
    // The first test guarantees that KV_SSIZE_T_MAX - n - left is not negative, so the second
    // cannot overflow; the order of the two matters.
    if (left > KV_SSIZE_T_MAX - n || right > KV_SSIZE_T_MAX - n - left) {
        KvErr_SetString(KvExc_OverflowError, "padded string is too long");
        return nullptr;
    }
    KvObject *r = newRaw(isArray(self), left + n + right);
    if (!r) return nullptr;
    char *p = dataOf(r);
    std::memset(p, fill, static_cast<size_t>(left));
    std::memcpy(p + left, dataOf(self), static_cast<size_t>(n));
    std::memset(p + left + n, fill, static_cast<size_t>(right));
    return r;
}

// Measures first and writes second, so the result is allocated once at its exact size. Both passes
// must apply the same column rules, or the writes would not fit the allocation.
KvObject *_KvByteString_ExpandTabs(const char *s, Kv_ssize_t n, int tabsize, int as_bytearray) noexcept {
    // i sums the finished lines and j is the length of the current one, which doubles as the
    // column. "ab\tc\n" with tab size 4 takes j through 2, 4, 5 and 6, then moves 6 into i.
    Kv_ssize_t i = 0, j = 0;
    for (Kv_ssize_t x = 0; x < n; ++x) {
        if (s[x] == '\t') {
            if (tabsize > 0) {
                // Distance to the next tab stop, from 1 to tabsize: with size 8, column 3 needs 5
                // spaces and column 8 a full 8. A tab size of zero or less drops tabs altogether.
                Kv_ssize_t inc = tabsize - (j % tabsize);
                if (j > KV_SSIZE_T_MAX - inc) goto overflow;
                j += inc;
            }
        } else {
            if (j > KV_SSIZE_T_MAX - 1) goto overflow;
            ++j;
            if (s[x] == '\n' || s[x] == '\r') {
                if (i > KV_SSIZE_T_MAX - j) goto overflow;
                i += j;
                j = 0;
            }
        }
    }
    if (i > KV_SSIZE_T_MAX - j) goto overflow;
    {
        // The enclosing block keeps these variables out of scope at the overflow label, since C++
        // does not allow a goto to jump past an initialization.
        KvObject *r = newRaw(as_bytearray != 0, i + j);
        if (!r) return nullptr;
        char *q = dataOf(r);
        Kv_ssize_t col = 0;
        for (Kv_ssize_t x = 0; x < n; ++x) {
            char c = s[x];
            if (c == '\t') {
                if (tabsize > 0) {
                    Kv_ssize_t k = tabsize - (col % tabsize);
                    col += k;
                    std::memset(q, ' ', static_cast<size_t>(k));
                    q += k;
                }
            } else {
                *q++ = c;
                ++col;
                if (c == '\n' || c == '\r') col = 0;
            }
        }
        return r;
    }
overflow:
    KvErr_SetString(KvExc_OverflowError, "result too long");
    return nullptr;
}

// Replaces up to count non-overlapping matches, with a negative count meaning no limit. Four cases
// follow: an empty old value, no match, equal lengths, and a result of a different length.
KvObject *_KvByteString_Replace(KvObject *self, const char *old, Kv_ssize_t m, const char *repl, Kv_ssize_t k,
                                Kv_ssize_t count) noexcept {
    const char *s = dataOf(self);
    const Kv_ssize_t n = KV_SIZE(self);
    if (n < m) return _KvByteString_ReturnSelf(self);
    if (count < 0) count = KV_SSIZE_T_MAX;
    if (count == 0) return _KvByteString_ReturnSelf(self);
    if (m == 0) {
        if (k == 0) return _KvByteString_ReturnSelf(self);
        // Interleave: the new value before each of the first count bytes (and at the end
        // when the count reaches past the last byte).
        Kv_ssize_t c = count < n + 1 ? count : n + 1;
        // Dividing avoids computing c * k before it is known to fit; c is at least 1 here because
        // count is positive.
        if (k > (KV_SSIZE_T_MAX - n) / c) return replaceTooLong();
        // Replacing the empty value in "ab" by "-" has c = 3 and gives the 5 bytes "-a-b-"; with a
        // count of 2 it stops at "-a-b".
        KvObject *r = newRaw(isArray(self), n + c * k);
        if (!r) return nullptr;
        char *q = dataOf(r);
        std::memcpy(q, repl, static_cast<size_t>(k));
        q += k;
        for (Kv_ssize_t i = 0; i < c - 1; ++i) {
            *q++ = s[i];
            std::memcpy(q, repl, static_cast<size_t>(k));
            q += k;
        }
        // c - 1 source bytes were copied between insertions; the rest follows unbroken, possibly
        // zero bytes.
        std::memcpy(q, s + (c - 1), static_cast<size_t>(n - (c - 1)));
        return r;
    }
    Kv_ssize_t c;
    if (m == 1) {
        c = countByte(s, n, old[0], count);
    } else {
        c = countMatches<U1>(u1(s), n, u1(old), m, count);
    }
    if (c == 0) return _KvByteString_ReturnSelf(self);
    if (m == k) {
        // Same length: copy once and patch the copy.
        KvObject *r = newRaw(isArray(self), n);
        if (!r) return nullptr;
        char *q = dataOf(r);
        std::memcpy(q, s, static_cast<size_t>(n));
        Kv_ssize_t pos = 0;
        for (Kv_ssize_t done = 0; done < c; ++done) {
            // The search runs on the copy but starts past the last patch, where the copy still
            // equals the source, so replacement text is not matched again.
            Kv_ssize_t p = m == 1 ? findUnit<U1>(u1(q + pos), n - pos, static_cast<U1>(old[0]))
                                  : searchUnits<U1>(u1(q + pos), n - pos, u1(old), m, -1, kSearchFind);
            if (p < 0) break;
            std::memcpy(q + pos + p, repl, static_cast<size_t>(k));
            pos += p + m;
        }
        return r;
    }
    Kv_ssize_t newlen;
    if (k < m) {
        // Cannot go negative: the c matches do not overlap, so c * m is at most n.
        newlen = n - c * (m - k);
    } else {
        // The growth check divides by c, which the early return above has shown to be non-zero.
        // Turning "-" into "--" in "a-b-c" has c = 2 and gives 5 + 2 * 1 = 7.
        if (k - m > (KV_SSIZE_T_MAX - n) / c) return replaceTooLong();
        newlen = n + c * (k - m);
    }
    KvObject *r = newRaw(isArray(self), newlen);
    if (!r) return nullptr;
    char *q = dataOf(r);
    Kv_ssize_t pos = 0;
    for (Kv_ssize_t done = 0; done < c; ++done) {
        Kv_ssize_t p = m == 1 ? findUnit<U1>(u1(s + pos), n - pos, static_cast<U1>(old[0]))
                              : searchUnits<U1>(u1(s + pos), n - pos, u1(old), m, -1, kSearchFind);
        if (p < 0) break;  // cannot happen: c occurrences were counted
        // Each round copies the untouched stretch before the match and then the replacement; pos
        // advances in the source while q advances in the result.
        std::memcpy(q, s + pos, static_cast<size_t>(p));
        q += p;
        std::memcpy(q, repl, static_cast<size_t>(k));
        q += k;
        pos += p + m;
    }
    std::memcpy(q, s + pos, static_cast<size_t>(n - pos));
    return r;
}

// Mode 0 strips the left side, mode 1 the right, and other values both. The view of chars is
// acquired before the data of self is read, as that request may run other code.
KvObject *_KvBytes_StripChars(KvObject *self, int mode, KvObject *chars) noexcept {
    View vw;
    if (!vw.get(chars)) return nullptr;
    const char *s = dataOf(self);
    Kv_ssize_t n = KV_SIZE(self), i = 0, j = n;
    auto inSet = [&](char c) {
        // An empty set strips nothing, and the length test keeps its data pointer away from
        // memchr.
        return vw.len() > 0 && std::memchr(vw.data(), static_cast<unsigned char>(c), static_cast<size_t>(vw.len()));
    };
    if (mode != 1)
        while (i < j && inSet(s[i])) ++i;
    // j stops at i, so a string made up entirely of stripped bytes ends as an empty range instead
    // of crossing over.
    if (mode != 0)
        while (j > i && inSet(s[j - 1])) --j;
    if (i == 0 && j == n && KvBytes_CheckExact(self)) return Kv_NewRef(self);
    return fromData(isArray(self), s + i, j - i);
}

// Maps each byte through an optional 256-byte table and drops those in deletechars. A null or None
// table means no mapping, which leaves pure deletion.
KvObject *_KvBytes_Translate(KvObject *self, KvObject *table, KvObject *deletechars) noexcept {
    View tv, dv;
    const unsigned char *tab = nullptr;
    if (table && table != Kv_None) {
        Kv_ssize_t tlen;
        if (KvBytes_Check(table)) {
            tab = reinterpret_cast<const unsigned char *>(dataOf(table));
            tlen = KV_SIZE(table);
        } else {
            if (!tv.get(table)) return nullptr;
            tab = reinterpret_cast<const unsigned char *>(tv.data());
            tlen = tv.len();
        }
        // The loops below index the table with a raw byte, so a shorter one would be read past its
        // end.
        if (tlen != 256) {
            KvErr_SetString(KvExc_ValueError, "translation table must be 256 characters long");
            return nullptr;
        }
    }
    const char *del = nullptr;
    Kv_ssize_t dlen = 0;
    if (deletechars) {
        if (KvBytes_Check(deletechars)) {
            del = dataOf(deletechars);
            dlen = KV_SIZE(deletechars);
        } else {
            if (!dv.get(deletechars)) return nullptr;
            del = dv.data();
            dlen = dv.len();
        }
    }
    const auto *s = reinterpret_cast<const unsigned char *>(dataOf(self));
    const Kv_ssize_t n = KV_SIZE(self);
    // Sized for the case where nothing is deleted; out later tells how much of it was used.
    KvObject *r = newRaw(isArray(self), n);
    if (!r) return nullptr;
    auto *q = reinterpret_cast<unsigned char *>(dataOf(r));
    bool changed = false;
    Kv_ssize_t out = 0;
    // Without deletions the table can be applied directly and the length stays n.
    if (tab && dlen == 0) {
        for (Kv_ssize_t i = 0; i < n; ++i) {
            q[i] = tab[s[i]];
            changed |= q[i] != s[i];
        }
        out = n;
    } else {
        // Folds the table and the deletions into one lookup, with -1 marking a byte to drop; int
        // entries leave room for that beside 0 to 255.
        int map[256];
        for (int i = 0; i < 256; ++i) map[i] = tab ? tab[i] : i;
        // Applied after the table, so deletion goes by the original byte and wins over mapping.
        // With 'a' mapped to 'b' and 'b' deleted, "ab" gives "b", which came from the 'a'.
        for (Kv_ssize_t i = 0; i < dlen; ++i) map[static_cast<unsigned char>(del[i])] = -1;
        for (Kv_ssize_t i = 0; i < n; ++i) {
            int v = map[s[i]];
            if (v < 0) {
                changed = true;
                continue;
            }
            q[out++] = static_cast<unsigned char>(v);
            changed |= v != s[i];
        }
    }
    if (!changed && KvBytes_CheckExact(self)) {
        Kv_DECREF(r);
        return Kv_NewRef(self);
    }
    if (out == n) return r;
    // Deletions left the buffer partly used, so the filled part is copied into an object of the
    // right size.
    KvObject *shorter = fromData(isArray(self), reinterpret_cast<const char *>(q), out);
    Kv_DECREF(r);
    return shorter;
}

}  // extern "C"

// ---- hexadecimal text ---------------------------------------------------------------------

extern "C" {

// Parses pairs of hex digits from a str or a bytes-like object. Whitespace may stand between pairs
// but not inside one.
KvObject *_KvBytes_FromHex(KvObject *string, int as_bytearray) noexcept {
    const char *s;
    Kv_ssize_t n;
    View vw;
    if (KvUnicode_Check(string)) {
        n = strLength(string);
        // Non-ASCII text is refused before parsing starts, so the position reported is that of the
        // first non-ASCII character. An ASCII str can then be read as one byte per character.
        if (!strIsAscii(string)) {
            Kv_ssize_t pos = 0;
            while (pos < n && strReadChar(string, pos) < 128) ++pos;
            KvErr_Format(KvExc_ValueError, "non-hexadecimal number found in fromhex() arg at position %zd", pos);
            return nullptr;
        }
        s = static_cast<const char *>(strData(string));
    } else {
        KvTypeObject *tp = KV_TYPE(string);
        if (!tp->tp_as_buf || !tp->tp_as_buf->bf_getbuffer) {
            KvErr_Format(KvExc_TypeError, "fromhex() argument must be str or bytes-like, not %T", string);
            return nullptr;
        }
        if (!vw.get(string)) return nullptr;
        s = vw.data();
        n = vw.len();
    }
    // The writer builds bytes; a bytearray adopts that storage without a copy.
    KvBytesWriter *w = KvBytesWriter_Create(n / 2);
    if (!w) return nullptr;
    // Two digits make one byte, so n / 2 bytes suffice whatever the whitespace, and the pointer
    // stays good because the writer is not grown.
    auto *out = static_cast<unsigned char *>(KvBytesWriter_GetData(w));
    Kv_ssize_t produced = 0, i = 0;
    auto digit = [](char c) -> int {
        if (!(cls(c) & KV_BYTE_XDIGIT)) return -1;
        // The class test has already limited c to hex digits. Setting bit 0x20 folds uppercase
        // onto lowercase, so 'F' and 'f' both give 15.
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    while (i < n) {
        if (isSpaceB(s[i])) {
            ++i;
            continue;
        }
        int hi = digit(s[i]);
        if (hi < 0) goto bad_digit;
        // Input that ends after the first digit of a pair gets its own message, since there is no
        // offending character to point at.
        if (++i == n) {
            KvErr_SetString(KvExc_ValueError, "fromhex() arg must contain an even number of hexadecimal digits");
            KvBytesWriter_Discard(w);
            return nullptr;
        }
        {
            // i already stands on the second character, so a failure reports that position; a
            // space within a pair ends up here as a bad digit.
            int lo = digit(s[i]);
            if (lo < 0) goto bad_digit;
            // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
            out[produced++] = static_cast<unsigned char>(hi * 16 + lo);
            ++i;
        }
    }
    {
        // Cuts the result to the bytes actually produced, which is fewer than reserved when the
        // input held enough whitespace.
        KvObject *r = KvBytesWriter_FinishWithSize(w, produced);
        return as_bytearray ? _KvByteArray_FromBytesSteal(r) : r;
    }
bad_digit:
    KvErr_Format(KvExc_ValueError, "non-hexadecimal number found in fromhex() arg at position %zd", i);
    KvBytesWriter_Discard(w);
    return nullptr;
}

}  // extern "C"

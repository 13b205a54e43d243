// Objects/unicode_compare.cpp: str as a whole value: equality and ordering, comparison
// with C strings, containment, concatenation and in-place append, the hash, item
// access, substrings and slices, repetition and repr.
// Equal strs have equal kinds and bytes (canonical kind), so equality is one block compare.

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "unicode_shortcopy.h"

namespace kv {
namespace {

// Orders by code point across two unit widths by widening both to Kv_UCS4. If one side is a prefix
// of the other, the shorter comes first: "ab" against "abc" gives -1, and equal lengths give 0.
template <class A, class B>
int orderUnits(const A *a, Kv_ssize_t la, const B *b, Kv_ssize_t lb) noexcept {
    Kv_ssize_t n = la < lb ? la : lb;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 ca = a[i], cb = b[i];
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return la < lb ? -1 : la != lb;
}

// Returns -1, 0 or 1. Two one-byte strs take the byte path, and other pairs go to orderUnits by
// their kinds. A block compare would misorder wider units: on a little-endian machine 0x0100
// begins with the byte 00 and would sort before 0x00FF.
int orderCompare(KvObject *s1, KvObject *s2) noexcept {
    int k1 = strKind(s1), k2 = strKind(s2);
    const void *d1 = strData(s1), *d2 = strData(s2);
    Kv_ssize_t l1 = strLength(s1), l2 = strLength(s2);
    if (k1 == 1 && k2 == 1) {
        Kv_ssize_t n = l1 < l2 ? l1 : l2;
        // Words mostly differ within their first few bytes: those are looked at here, and only
        // a longer common run goes to the library compare.
        auto *a = static_cast<const unsigned char *>(d1);
        auto *b = static_cast<const unsigned char *>(d2);
        Kv_ssize_t head = n < 8 ? n : 8;
        for (Kv_ssize_t i = 0; i < head; ++i)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (n > head) {
            int c = std::memcmp(a + head, b + head, static_cast<size_t>(n - head));
            if (c) return c < 0 ? -1 : 1;
        }
        return l1 < l2 ? -1 : l1 != l2;
    }
    auto with = [&](auto *a) {
        if (k2 == 1) return orderUnits(a, l1, static_cast<const Kv_UCS1 *>(d2), l2);
        if (k2 == 2) return orderUnits(a, l1, static_cast<const Kv_UCS2 *>(d2), l2);
        return orderUnits(a, l1, static_cast<const Kv_UCS4 *>(d2), l2);
    };
    if (k1 == 1) return with(static_cast<const Kv_UCS1 *>(d1));
    if (k1 == 2) return with(static_cast<const Kv_UCS2 *>(d1));
    return with(static_cast<const Kv_UCS4 *>(d1));
}

inline KvObject *boolResult(bool v) noexcept { return Kv_NEWREF(v ? Kv_True : Kv_False); }

// Appends the UTF-8 encoding of one code point to out; false for a surrogate.
inline int utf8Encode(Kv_UCS4 c, unsigned char out[4]) noexcept {
    // Returns the number of bytes written, or 0 for a surrogate, which has no UTF-8 form. U+20AC
    // takes the three-byte branch and gives E2 82 AC.
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return 0;
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

KvObject *newConcat(KvObject *left, KvObject *right) noexcept {
    Kv_ssize_t l1 = strLength(left), l2 = strLength(right);
    if (l1 > KV_SSIZE_T_MAX - l2) {
        KvErr_SetString(KvExc_OverflowError, "strings are too large to concat");
        return nullptr;
    }
    constexpr uint32_t kCompactAscii = KV_STR_COMPACT | KV_STR_ASCII;
    // The AND keeps both bits only if each side is compact and ASCII, so one comparison covers all
    // four conditions. In that layout the characters follow directly after the KvASCIIObject
    // header, which is why + 1 reaches them.
    if ((_KvASCIIObject_CAST(left)->state & _KvASCIIObject_CAST(right)->state & kCompactAscii) == kCompactAscii) {
        // Both ASCII: the result is too, and both sides are plain byte copies.
        KvObject *r = _KvUnicode_NewAscii(l1 + l2);
        if (!r) return nullptr;
        auto *d = reinterpret_cast<char *>(_KvASCIIObject_CAST(r) + 1);
        copyShortBytes(d, _KvASCIIObject_CAST(left) + 1, static_cast<size_t>(l1));
        copyShortBytes(d + l1, _KvASCIIObject_CAST(right) + 1, static_cast<size_t>(l2));
        return r;
    }
    // No scan for the widest character is needed: the side with the wider kind brings along the
    // character that requires it, so the result's kind is canonical again.
    Kv_UCS4 m1 = _KvUnicode_MaxCharOfKind(left), m2 = _KvUnicode_MaxCharOfKind(right);
    KvObject *r = KvUnicode_New(l1 + l2, m1 > m2 ? m1 : m2);
    if (!r) return nullptr;
    _KvUnicode_CopyCharactersCore(r, 0, left, 0, l1, 0);
    _KvUnicode_CopyCharactersCore(r, l1, right, 0, l2, 0);
    return r;
}

// A slice bound: an integer value clamped to the signed-size range.
bool sliceIndex(KvObject *v, Kv_ssize_t *out) noexcept {
    KvNumberSuite *nb = KV_TYPE(v)->tp_as_num;
    if (!nb || !nb->nb_index) {
        KvErr_SetString(KvExc_TypeError, "slice indices must be integers or have an __index__ method");
        return false;
    }
    // -1 is a valid bound as well as the error mark, so the pending exception tells the two apart.
    Kv_ssize_t x = KvNumber_AsSsize_t(v, nullptr);
    if (x == -1 && KvErr_Occurred()) return false;
    *out = x;
    return true;
}

// Repr sizing of one code point; `maxPrintable` remembers the largest printable non-ASCII.
inline Kv_ssize_t reprSize(Kv_UCS4 c, Kv_UCS4 *maxPrintable) noexcept {
    // Has to agree branch by branch with writeRepr, which fills storage sized from these sums
    // without a bounds check. A quote counts as 1 here; the repr slot adds the backslash it may
    // need.
    if (c == '\t' || c == '\n' || c == '\r' || c == '\\') return 2;
    if (c >= 32 && c < 127) return 1;
    if (c < 32 || c == 127) return 4;
    // Escapes are pure ASCII, so just the printable characters can widen the result: U+0085 costs
    // 4 as an escape, while U+00E9 costs 1 and can raise maxPrintable to 0xE9.
    if (_KvUnicode_IsPrintable(c)) {
        if (c > *maxPrintable) *maxPrintable = c;
        return 1;
    }
    if (c <= 0xFF) return 4;
    if (c <= 0xFFFF) return 6;
    return 10;
}

template <class Out>
void writeRepr(KvObject *str, Kv_UCS4 quote, Out *out) noexcept {
    const int kind = strKind(str);
    const void *data = strData(str);
    const Kv_ssize_t len = strLength(str);
    *out++ = static_cast<Out>(quote);
    auto hex = [&](Kv_UCS4 c, int digits) {
        // Writes the top digit first: for 0xE9 with 2 digits the shifts are 4 and 0, giving "e9".
        for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) *out++ = static_cast<Out>(Kv_hexdigits[(c >> sh) & 0xF]);
    };
    for (Kv_ssize_t i = 0; i < len; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        // Just the quote chosen for the outside is escaped; the other one passes through as an
        // ordinary character.
        if (c == quote || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<Out>(c);
        } else if (c == '\t') {
            *out++ = '\\';
            *out++ = 't';
        } else if (c == '\n') {
            *out++ = '\\';
            *out++ = 'n';
        } else if (c == '\r') {
            *out++ = '\\';
            *out++ = 'r';
        } else if (c < 32 || c == 127) {
            *out++ = '\\';
            *out++ = 'x';
            hex(c, 2);
        } else if (c < 127) {
            *out++ = static_cast<Out>(c);
        } else if (_KvUnicode_IsPrintable(c)) {
            *out++ = static_cast<Out>(c);
        } else if (c <= 0xFF) {
            *out++ = '\\';
            *out++ = 'x';
            hex(c, 2);
        } else if (c <= 0xFFFF) {
            *out++ = '\\';
            *out++ = 'u';
            hex(c, 4);
        } else {
            *out++ = '\\';
            *out++ = 'U';
            hex(c, 8);
        }
    }
    *out++ = static_cast<Out>(quote);
}

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT const char Kv_hexdigits[] = "0123456789abcdef";

// The per-width repr writers: opening quote, escaped characters, closing quote, into
// storage of the output width the caller sized by the repr rules.
void _KvUCS1_WriteRepr(KvObject *str, Kv_UCS4 quote, Kv_UCS1 *out) noexcept { kv::writeRepr(str, quote, out); }
void _KvUCS2_WriteRepr(KvObject *str, Kv_UCS4 quote, Kv_UCS2 *out) noexcept { kv::writeRepr(str, quote, out); }
void _KvUCS4_WriteRepr(KvObject *str, Kv_UCS4 quote, Kv_UCS4 *out) noexcept { kv::writeRepr(str, quote, out); }

// ---- equality and ordering ------------------------------------------------------------

int _KvUnicode_Equal(KvObject *a, KvObject *b) noexcept {
    if (a == b) return 1;
    return _KvUnicode_SameContents(a, b);
}

// Returns 1 or 0, and -1 with an exception for a null or non-str argument. The result is no plain
// truth value, since -1 would count as true.
int KvUnicode_Equal(KvObject *a, KvObject *b) noexcept {
    if (!a || !b) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!KvUnicode_Check(a)) {
        KvErr_Format(KvExc_TypeError, "first argument must be str, not %T", a);
        return -1;
    }
    if (!KvUnicode_Check(b)) {
        KvErr_Format(KvExc_TypeError, "second argument must be str, not %T", b);
        return -1;
    }
    return _KvUnicode_Equal(a, b);
}

// -1 stands for both "less" and "failed", so a caller that may pass something other than a str has
// to check for a pending exception.
int KvUnicode_Compare(KvObject *left, KvObject *right) noexcept {
    if (KvUnicode_Check(left) && KvUnicode_Check(right)) {
        if (left == right) return 0;
        return kv::orderCompare(left, right);
    }
    KvErr_Format(KvExc_TypeError, "Can't compare %.100s and %.100s", KV_TYPE(left)->tp_name,
                 KV_TYPE(right)->tp_name);
    return -1;
}

KvObject *KvUnicode_RichCompare(KvObject *left, KvObject *right, int op) noexcept {
    // A foreign operand is no error here: NotImplemented lets the other operand's type try the
    // comparison.
    if (!KvUnicode_Check(left) || !KvUnicode_Check(right)) return Kv_NEWREF(Kv_NotImplemented);
    if (op < KvCmp_LESS || op > KvCmp_GREATER_EQUAL) {
        KvErr_BadArgument();
        return nullptr;
    }
    if (left == right) {
        return kv::boolResult(op == KvCmp_EQUAL || op == KvCmp_LESS_EQUAL || op == KvCmp_GREATER_EQUAL);
    }
    if (op == KvCmp_EQUAL || op == KvCmp_NOT_EQUAL) {
        bool eq = _KvUnicode_SameContents(left, right);
        return kv::boolResult(op == KvCmp_EQUAL ? eq : !eq);
    }
    int c = kv::orderCompare(left, right);
    switch (op) {
    case KvCmp_LESS: return kv::boolResult(c < 0);
    case KvCmp_LESS_EQUAL: return kv::boolResult(c <= 0);
    case KvCmp_GREATER: return kv::boolResult(c > 0);
    default: return kv::boolResult(c >= 0);
    }
}

// Sets no exception, so -1 simply means less. Bytes of str are read as unsigned values, one per
// character, so a byte 0xE9 equals U+00E9; multi-byte encodings are not decoded.
int KvUnicode_CompareWithASCIIString(KvObject *uni, const char *str) noexcept {
    const int kind = kv::strKind(uni);
    const void *data = kv::strData(uni);
    const Kv_ssize_t len = kv::strLength(uni);
    if (kind == 1) {
        size_t slen = std::strlen(str);
        size_t n = static_cast<size_t>(len) < slen ? static_cast<size_t>(len) : slen;
        int c = std::memcmp(data, str, n);
        if (c) return c < 0 ? -1 : 1;
        // With a common prefix the lengths decide. A zero inside uni counts as a character, so
        // "a", zero, "b" against the C string "a" gives 1.
        if (static_cast<size_t>(len) < slen) return -1;
        return static_cast<size_t>(len) > slen;
    }
    Kv_ssize_t i = 0;
    for (; i < len && str[i]; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        Kv_UCS4 d = static_cast<unsigned char>(str[i]);
        if (c != d) return c < d ? -1 : 1;
    }
    // The loop ends with whichever side runs out first. If uni is used up, the result is 0 when
    // str is too and -1 otherwise; if str ended first, uni is greater.
    if (i == len) return str[i] ? -1 : 0;
    return 1;
}

int _KvUnicode_EqualToASCIIString(KvObject *uni, const char *str) noexcept {
    if (!kv::strIsAscii(uni)) return 0;
    size_t slen = std::strlen(str);
    return static_cast<size_t>(kv::strLength(uni)) == slen && std::memcmp(kv::strData(uni), str, slen) == 0;
}

// Compares without building a UTF-8 copy of uni. ASCII text is its own UTF-8, a cached form is
// compared as a block, and otherwise each character is encoded into a small buffer and checked
// against the next bytes of str.
int KvUnicode_EqualToUTF8AndSize(KvObject *uni, const char *str, Kv_ssize_t size) noexcept {
    const Kv_ssize_t len = kv::strLength(uni);
    if (kv::strIsAscii(uni)) return size == len && std::memcmp(kv::strData(uni), str, static_cast<size_t>(len)) == 0;
    auto *c = _KvCompactUnicodeObject_CAST(uni);
    if (c->utf8) return c->utf8_length == size && std::memcmp(c->utf8, str, static_cast<size_t>(size)) == 0;
    // A character takes at most four bytes in UTF-8, and a non-ASCII str has one of at least two,
    // so its encoding is longer than len. With len = 2, sizes 2 and 12 are refused here, while 5
    // goes on to the loop.
    if (len >= size || len < size / 4) return 0;
    const int kind = kv::strKind(uni);
    const void *data = kv::strData(uni);
    auto *p = reinterpret_cast<const unsigned char *>(str);
    auto *end = p + size;
    for (Kv_ssize_t i = 0; i < len; ++i) {
        unsigned char enc[4];
        int n = kv::utf8Encode(KvUnicode_READ(kind, data, i), enc);
        // A surrogate gives n = 0 and cannot match. The bytes left are counted before memcmp, so
        // that a shorter str is not read past its end.
        if (n == 0 || end - p < n || std::memcmp(p, enc, static_cast<size_t>(n)) != 0) return 0;
        p += n;
    }
    return p == end;
}

int KvUnicode_EqualToUTF8(KvObject *uni, const char *str) noexcept {
    return KvUnicode_EqualToUTF8AndSize(uni, str, static_cast<Kv_ssize_t>(std::strlen(str)));
}

// ---- containment ---------------------------------------------------------------------

int KvUnicode_Contains(KvObject *container, KvObject *element) noexcept {
    if (!KvUnicode_Check(element)) {
        KvErr_Format(KvExc_TypeError, "'in <string>' requires string as left operand, not %.100s",
                     KV_TYPE(element)->tp_name);
        return -1;
    }
    if (_KvUnicode_EnsureStr(container) < 0) return -1;
    const int ck = kv::strKind(container), ek = kv::strKind(element);
    const Kv_ssize_t cl = kv::strLength(container), el = kv::strLength(element);
    // Kinds are canonical, so an element of a wider kind holds a character that cannot occur in
    // the container, and no search is needed.
    if (ek > ck || el > cl) return 0;
    const void *cd = kv::strData(container);
    if (el == 1) {
        Kv_UCS4 ch = KvUnicode_READ(ek, kv::strData(element), 0);
        return _KvUnicode_FindCharInKind(cd, ck, cl, ch, 1) != -1;
    }
    const void *ed = kv::strData(element);
    void *widened = nullptr;
    // The search compares units of one width, so a narrower element is first copied into the
    // container's kind. That copy belongs to this call and is freed after the search.
    if (ek != ck) {
        widened = _KvUnicode_WidenToKind(ek, ed, el, ck);
        if (!widened) return -1;
        ed = widened;
    }
    Kv_ssize_t r;
    if (ck == 1)
        r = kv::findFrom(static_cast<const Kv_UCS1 *>(cd), cl, static_cast<const Kv_UCS1 *>(ed), el, 0);
    else if (ck == 2)
        r = kv::findFrom(static_cast<const Kv_UCS2 *>(cd), cl, static_cast<const Kv_UCS2 *>(ed), el, 0);
    else
        r = kv::findFrom(static_cast<const Kv_UCS4 *>(cd), cl, static_cast<const Kv_UCS4 *>(ed), el, 0);
    if (widened) KvMem_Free(widened);
    return r != -1;
}

// ---- concatenation -----------------------------------------------------------------------

KvObject *KvUnicode_Concat(KvObject *left, KvObject *right) noexcept {
    if (KvUnicode_CheckExact(left) && KvUnicode_CheckExact(right)) {
        // Two exact strs, the sum of every text-building loop: no conversion of either side.
        if (left == _Kv_EMPTY_STR()) return Kv_NEWREF(right);
        if (right == _Kv_EMPTY_STR()) return Kv_NEWREF(left);
        return kv::newConcat(left, right);
    }
    if (_KvUnicode_EnsureStr(left) < 0) return nullptr;
    if (!KvUnicode_Check(right)) {
        KvErr_Format(KvExc_TypeError, "can only concatenate str (not \"%.200s\") to str", KV_TYPE(right)->tp_name);
        return nullptr;
    }
    // From here on an operand may be of a str subclass, so the non-empty side goes through
    // KvUnicode_FromObject instead of being returned as it is.
    if (left == _Kv_EMPTY_STR()) return KvUnicode_FromObject(right);
    if (right == _Kv_EMPTY_STR()) return KvUnicode_FromObject(left);
    return kv::newConcat(left, right);
}

// Takes over the reference in *pleft and leaves the result there. On failure *pleft becomes null
// with an exception set, so the caller tests the pointer and has nothing left in it to release.
// The reference to right stays with the caller.
void KvUnicode_Append(KvObject **pleft, KvObject *right) noexcept {
    if (!pleft) {
        if (!KvErr_Occurred()) KvErr_BadInternalCall();
        return;
    }
    KvObject *left = *pleft;
    if (!right || !left || !KvUnicode_Check(left) || !KvUnicode_Check(right)) {
        // A pending error is kept: a null operand may be the result of a call that just failed,
        // and its exception tells more than a bad-call error.
        if (!KvErr_Occurred()) KvErr_BadInternalCall();
        Kv_CLEAR(*pleft);
        return;
    }
    if (left == _Kv_EMPTY_STR()) {
        *pleft = Kv_NEWREF(right);
        Kv_DECREF(left);
        return;
    }
    if (right == _Kv_EMPTY_STR()) return;
    Kv_ssize_t l1 = kv::strLength(left), l2 = kv::strLength(right);
    if (l1 > KV_SSIZE_T_MAX - l2) {
        KvErr_SetString(KvExc_OverflowError, "strings are too large to concat");
        Kv_CLEAR(*pleft);
        return;
    }
    // Growing in place changes an object that counts as immutable, so nothing else may depend on
    // it: it has one reference, is not interned, and has no cached hash that would go stale. The
    // added text must also fit the layout: its kind may not be wider, and an ASCII left takes just
    // ASCII, because other one-byte strs share its kind but not its header.
    if (KvUnicode_CheckExact(left) && left->ob_refcount == 1 && kv::strHash(left) == -1 &&
        kv::strInterned(left) == 0 && KvUnicode_CheckExact(right) && kv::strKind(right) <= kv::strKind(left) &&
        !(kv::strIsAscii(left) && !kv::strIsAscii(right)) && kv::strIsCompact(left)) {
        if (kv::strIsAscii(left) && kv::strIsCompact(right)) {
            // ASCII onto ASCII: grow the block and copy the bytes after the old end.
            KvObject *grown = _KvUnicode_ReallocCompact(left, l1 + l2);
            if (!grown) {
                Kv_CLEAR(*pleft);
                return;
            }
            *pleft = grown;
            kv::copyShortBytes(reinterpret_cast<char *>(_KvASCIIObject_CAST(grown) + 1) + l1,
                           _KvASCIIObject_CAST(right) + 1, static_cast<size_t>(l2));
            return;
        }
        // The resize may put a different object into *pleft, so the local left is not used after
        // it.
        if (_KvUnicode_ResizeCore(pleft, l1 + l2) < 0) {
            Kv_CLEAR(*pleft);
            return;
        }
        _KvUnicode_CopyCharactersCore(*pleft, l1, right, 0, l2, 0);
        return;
    }
    KvObject *r = kv::newConcat(left, right);
    // left is released even if newConcat failed; *pleft then becomes null as on the other failure
    // paths.
    Kv_DECREF(left);
    *pleft = r;
}

void KvUnicode_AppendAndDel(KvObject **pleft, KvObject *right) noexcept {
    KvUnicode_Append(pleft, right);
    // right may be null: the append has then set *pleft to null, so a caller can pass a
    // constructor's result straight in and test *pleft once.
    Kv_XDECREF(right);
}

// ---- hash, length, items, slices ----------------------------------------------------------

Kv_hash_t _KvUnicode_HashSlot(KvObject *self) noexcept {
    Kv_hash_t h = kv::strHash(self);
    if (h != -1) return h;
    // The size is in bytes: 3 characters of kind 2 give 6. Equal strs hash alike because their
    // kinds are equal too; the same text stored in a wider kind would give other bytes.
    Kv_ssize_t n = kv::strLength(self) * kv::strKind(self);
    if (n == 0) {
        h = 0;
    } else {
        h = KvHash_GetFuncDef()->hash_function(kv::strData(self), n);
        // -1 marks a hash that is not computed yet, so a real -1 is stored as -2. Otherwise it
        // would be computed again on each call.
        if (h == -1) h = -2;
    }
    kv::strSetHash(self, h);
    return h;
}

Kv_ssize_t _KvUnicode_LengthSlot(KvObject *self) noexcept { return kv::strLength(self); }

KvObject *_KvUnicode_ItemAt(KvObject *self, Kv_ssize_t index) noexcept {
    if (!KvUnicode_Check(self)) {
        KvErr_BadArgument();
        return nullptr;
    }
    // Negative indices are not counted from the end here: -1 is out of range.
    if (index < 0 || index >= kv::strLength(self)) {
        KvErr_SetString(KvExc_IndexError, "string index out of range");
        return nullptr;
    }
    return _KvUnicode_CharObject(KvUnicode_READ_CHAR(self, index));
}

KvObject *KvUnicode_Substring(KvObject *self, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    const Kv_ssize_t len = kv::strLength(self);
    // end is cut to the length before the whole-string test, so an end past the text still counts
    // as the end. start is not adjusted: a negative one raises, and one at or past the end gives
    // the empty str.
    if (end > len) end = len;
    if (start == 0 && end == len) return KvUnicode_FromObject(self);
    if (start < 0 || end < 0) {
        KvErr_SetString(KvExc_IndexError, "string index out of range");
        return nullptr;
    }
    if (start >= len || end < start) return _Kv_EMPTY_STR();
    if (kv::strIsAscii(self))
        return _KvUnicode_FromASCIIBuffer(static_cast<const char *>(kv::strData(self)) + start, end - start);
    const int kind = kv::strKind(self);
    // start counts characters but the pointer counts bytes: start = 3 in a str of kind 2 skips 6
    // bytes.
    return KvUnicode_FromKindAndData(kind, static_cast<const char *>(kv::strData(self)) + start * kind, end - start);
}

KvObject *_KvUnicode_BinarySlice(KvObject *self, KvObject *start, KvObject *stop) noexcept {
    Kv_ssize_t istart = 0, istop = KV_SSIZE_T_MAX;
    if (start && start != Kv_None && !kv::sliceIndex(start, &istart)) return nullptr;
    if (stop && stop != Kv_None && !kv::sliceIndex(stop, &istop)) return nullptr;
    const Kv_ssize_t len = kv::strLength(self);
    // Counts a negative bound from the end and limits the result to 0 through len. With len = 5,
    // -2 becomes 3, -9 becomes 0 and 8 becomes 5. KvUnicode_Substring therefore gets no negative
    // value, and a reversed pair such as 4 and 2 gives the empty str.
    auto clamp = [len](Kv_ssize_t v) {
        if (v < 0) {
            v += len;
            return v < 0 ? Kv_ssize_t{0} : v;
        }
        return v > len ? len : v;
    };
    return KvUnicode_Substring(self, clamp(istart), clamp(istop));
}

KvObject *_KvUnicode_Repeat(KvObject *self, Kv_ssize_t count) noexcept {
    if (count <= 0) return _Kv_EMPTY_STR();
    if (count == 1) return KvUnicode_FromObject(self);
    const Kv_ssize_t len = kv::strLength(self);
    if (len == 0) return _Kv_EMPTY_STR();
    // Dividing avoids the overflow that len * count could cause; count is at least 2 here.
    if (len > KV_SSIZE_T_MAX / count) {
        KvErr_SetString(KvExc_OverflowError, "repeated string is too long");
        return nullptr;
    }
    KvObject *r = KvUnicode_New(len * count, _KvUnicode_MaxCharOfKind(self));
    if (!r) return nullptr;
    const int kind = kv::strKind(self);
    if (len == 1) {
        _KvUnicode_FillRange(kind, kv::strData(r), KvUnicode_READ_CHAR(self, 0), 0, count);
        return r;
    }
    // Fill by doubling: one copy, then copy what is already written.
    char *dst = static_cast<char *>(kv::strData(r));
    const size_t unit = static_cast<size_t>(len) * kind, total = unit * static_cast<size_t>(count);
    std::memcpy(dst, kv::strData(self), unit);
    size_t done = unit;
    // For "abc" times 5 the copies are 3, 3, 6 and 3 bytes, counting the one before the loop. n is
    // at most done, so source and target do not overlap, as memcpy requires.
    while (done < total) {
        size_t n = done <= total - done ? done : total - done;
        std::memcpy(dst + done, dst, n);
        done += n;
    }
    return r;
}

KvObject *_KvUnicode_StrSlot(KvObject *self) noexcept { return KvUnicode_FromObject(self); }

// Works in two passes: the first adds up the size, counts the quotes and finds the widest
// printable character; the second writes into a str of exactly that size.
KvObject *_KvUnicode_ReprSlot(KvObject *self) noexcept {
    const int kind = kv::strKind(self);
    const void *data = kv::strData(self);
    const Kv_ssize_t len = kv::strLength(self);
    Kv_ssize_t osize = 0, squotes = 0, dquotes = 0;
    Kv_UCS4 maxPrintable = 127;
    for (Kv_ssize_t i = 0; i < len; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (c == '\'') ++squotes;
        else if (c == '"') ++dquotes;
        Kv_ssize_t incr = kv::reprSize(c, &maxPrintable);
        if (osize > KV_SSIZE_T_MAX - incr) {
            KvErr_SetString(KvExc_OverflowError, "string is too long to generate repr");
            return nullptr;
        }
        osize += incr;
    }
    Kv_UCS4 quote = '\'';
    // A character costs at least 1, so a sum equal to len means that none needs an escape and the
    // text can be copied as a block.
    bool unchanged = osize == len;
    // Double quotes are used when the text has single quotes and no double ones. With both, the
    // single quotes are escaped at one unit more each: a'b"c starts with osize 5, rises to 6, and
    // takes 8 with the outer quotes.
    if (squotes) {
        unchanged = false;
        if (dquotes) {
            if (osize > KV_SSIZE_T_MAX - squotes) {
                KvErr_SetString(KvExc_OverflowError, "string is too long to generate repr");
                return nullptr;
            }
            osize += squotes;
        } else {
            quote = '"';
        }
    }
    if (osize > KV_SSIZE_T_MAX - 2) {
        KvErr_SetString(KvExc_OverflowError, "string is too long to generate repr");
        return nullptr;
    }
    KvObject *r = KvUnicode_New(osize + 2, maxPrintable);
    if (!r) return nullptr;
    const int okind = kv::strKind(r);
    void *odata = kv::strData(r);
    if (unchanged) {
        KvUnicode_WRITE(okind, odata, 0, quote);
        _KvUnicode_CopyCharactersCore(r, 1, self, 0, len, 0);
        KvUnicode_WRITE(okind, odata, osize + 1, quote);
        return r;
    }
    // The writer follows the width of the result, not that of self: a str of kind 2 whose wide
    // characters are all escaped gets a one-byte repr.
    if (okind == 1) _KvUCS1_WriteRepr(self, quote, static_cast<Kv_UCS1 *>(odata));
    else if (okind == 2) _KvUCS2_WriteRepr(self, quote, static_cast<Kv_UCS2 *>(odata));
    else _KvUCS4_WriteRepr(self, quote, static_cast<Kv_UCS4 *>(odata));
    return r;
}

// Objects/unicode_case.cpp: case conversion of whole strings (full one-to-many mappings,
// case folding, the final-sigma context rule) and the predicates that classify a whole
// str. ASCII strings convert through two byte tables; others map into a scratch array
// sized for the worst case (three code points per input) and are then copied once into
// a result of the exact length and narrowest kind.

#include "internal/unicode.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Kavrel.h"

#include "internal/unicode_ctype.h"

namespace kv {
namespace {

using MapFn = Kv_ssize_t (*)(int kind, const void *data, Kv_ssize_t n, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept;

inline Kv_UCS4 readAt(int kind, const void *data, Kv_ssize_t i) noexcept {
    return KvUnicode_READ(kind, data, i);
}

// Scans the source text outwards from p in both directions, stepping over case-ignorable
// characters. The final form 0x3C2 needs a cased character before p and none after it; other
// contexts give 0x3C3. For a cased letter followed by a sigma at the end (p = 1, n = 2), j stops
// at 0 on the cased letter, then starts at 2 == n, which gives 0x3C2.
Kv_UCS4 finalSigma(int kind, const void *data, Kv_ssize_t n, Kv_ssize_t p) noexcept {
    Kv_ssize_t j = p - 1;
    while (j >= 0 && _KvUnicode_HasCaseIgnorableFlag(readAt(kind, data, j))) --j;
    // Without a cased character before it the sigma does not end a word, so a sigma standing alone
    // gets 0x3C3.
    if (j < 0 || !_KvUnicode_HasCasedFlag(readAt(kind, data, j))) return 0x3C3;
    j = p + 1;
    while (j < n && _KvUnicode_HasCaseIgnorableFlag(readAt(kind, data, j))) ++j;
    if (j == n) return 0x3C2;
    return _KvUnicode_HasCasedFlag(readAt(kind, data, j)) ? 0x3C3 : 0x3C2;
}

// Copies one mapping to out and raises *maxchar where needed. The maximum builds up over all calls
// of one conversion, so the caller must start it at a low value, and out must have room for count
// entries. The count is returned so that callers can advance their output index by it.
inline Kv_ssize_t emit(const Kv_UCS4 *mapped, int count, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept {
    for (int i = 0; i < count; ++i) {
        if (mapped[i] > *maxchar) *maxchar = mapped[i];
        out[i] = mapped[i];
    }
    return count;
}

// One code point the way lower() maps it, at position i.
inline Kv_ssize_t lowerAt(int kind, const void *data, Kv_ssize_t n, Kv_ssize_t i, Kv_UCS4 *out,
                          Kv_UCS4 *maxchar) noexcept {
    Kv_UCS4 c = readAt(kind, data, i);
    Kv_UCS4 mapped[3];
    // Capital sigma is the one character whose result here depends on its neighbours, which is why
    // this helper takes the whole string and an index instead of a single code point.
    if (c == 0x3A3) {
        mapped[0] = finalSigma(kind, data, n, i);
        return emit(mapped, 1, out, maxchar);
    }
    return emit(mapped, _KvUnicode_FullLower(c, mapped), out, maxchar);
}

// k is the output index and can run ahead of i, because one code point may map to several. The
// caller must provide room for three entries per input character.
Kv_ssize_t mapLower(int kind, const void *data, Kv_ssize_t n, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept {
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) k += lowerAt(kind, data, n, i, out + k, maxchar);
    return k;
}

// Under the full Unicode mapping "ß" becomes "SS", so an input of length 1 can return 2 here.
Kv_ssize_t mapUpper(int kind, const void *data, Kv_ssize_t n, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept {
    Kv_ssize_t k = 0;
    Kv_UCS4 mapped[3];
    for (Kv_ssize_t i = 0; i < n; ++i)
        k += emit(mapped, _KvUnicode_FullUpper(readAt(kind, data, i), mapped), out + k, maxchar);
    return k;
}

// Folding looks at each code point alone and does not go through lowerAt, so the position of a
// sigma in a word has no influence on the result.
Kv_ssize_t mapCasefold(int kind, const void *data, Kv_ssize_t n, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept {
    Kv_ssize_t k = 0;
    Kv_UCS4 mapped[3];
    for (Kv_ssize_t i = 0; i < n; ++i)
        k += emit(mapped, _KvUnicode_FullFold(readAt(kind, data, i), mapped), out + k, maxchar);
    return k;
}

// The first code point takes its title mapping and the rest are lowered. The loop passes lowerAt
// the full string with the original index, so a sigma further on still sees the first character as
// its context.
Kv_ssize_t mapCapitalize(int kind, const void *data, Kv_ssize_t n, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept {
    // The read at index 0 below needs at least one character.
    if (n == 0) return 0;
    Kv_UCS4 mapped[3];
    Kv_ssize_t k = emit(mapped, _KvUnicode_FullTitle(readAt(kind, data, 0), mapped), out, maxchar);
    for (Kv_ssize_t i = 1; i < n; ++i) k += lowerAt(kind, data, n, i, out + k, maxchar);
    return k;
}

// A code point is title-mapped when the one before it is not cased, and lowered otherwise. An
// apostrophe is not cased and so starts a new word: "they're" becomes "They'Re".
Kv_ssize_t mapTitle(int kind, const void *data, Kv_ssize_t n, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept {
    Kv_ssize_t k = 0;
    bool previousCased = false;
    Kv_UCS4 mapped[3];
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = readAt(kind, data, i);
        if (previousCased) k += lowerAt(kind, data, n, i, out + k, maxchar);
        else k += emit(mapped, _KvUnicode_FullTitle(c, mapped), out + k, maxchar);
        // The state comes from the source character c, not from its mapping, so an expansion to
        // several code points cannot disturb it.
        previousCased = _KvUnicode_HasCasedFlag(c) != 0;
    }
    return k;
}

// Code points that are neither uppercase nor lowercase are copied unchanged. Swapping twice need
// not restore the text: "ß" becomes "SS" and then "ss".
Kv_ssize_t mapSwapcase(int kind, const void *data, Kv_ssize_t n, Kv_UCS4 *out, Kv_UCS4 *maxchar) noexcept {
    Kv_ssize_t k = 0;
    Kv_UCS4 mapped[3];
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = readAt(kind, data, i);
        if (_KvUnicode_IsUppercase(c)) {
            k += lowerAt(kind, data, n, i, out + k, maxchar);
        } else if (_KvUnicode_IsLowercase(c)) {
            k += emit(mapped, _KvUnicode_FullUpper(c, mapped), out + k, maxchar);
        } else {
            mapped[0] = c;
            k += emit(mapped, 1, out + k, maxchar);
        }
    }
    return k;
}

// Runs map once into a scratch array, because KvUnicode_New needs the final length and the largest
// code point before it can allocate. The map must write at most 3 * n entries and return how many
// it wrote. The scratch array is freed whether or not the result could be created.
KvObject *applyCaseMap(KvObject *self, MapFn map) noexcept {
    Kv_ssize_t n = strLength(self);
    // Twelve bytes per character are three code points of four bytes each. Testing n first keeps
    // 12 * n from overflowing.
    if (n > KV_SSIZE_T_MAX / 12) {
        KvErr_SetString(KvExc_OverflowError, "string is too long");
        return nullptr;
    }
    auto *scratch = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(12 * n)));
    // For n == 0 a null pointer is not an error, since an allocation of zero bytes may yield one;
    // the maps then write nothing.
    if (!scratch && n) {
        KvErr_NoMemory();
        return nullptr;
    }
    Kv_UCS4 maxchar = 0;
    Kv_ssize_t m = map(strKind(self), strData(self), n, scratch, &maxchar);
    KvObject *res = KvUnicode_New(m, maxchar);
    if (res) {
        int kind = strKind(res);
        void *out = strData(res);
        for (Kv_ssize_t i = 0; i < m; ++i) KvUnicode_WRITE(kind, out, i, scratch[i]);
    }
    KvMem_Free(scratch);
    return res;
}

// The case change of ASCII text: the letters from `first` to `first` + 25 flip their 0x20
// bit. Eight bytes are done at a time: every byte is below 0x80, so adding a bias to a byte
// cannot carry into the next one, and the byte's top bit then tells whether it reached the
// bias's bound.
KvObject *asciiCaseFlip(KvObject *self, unsigned char first) noexcept {
    Kv_ssize_t n = strLength(self);
    // A maximum of 127 requests the one-byte ASCII form, which is why the result can be filled
    // through a plain byte pointer.
    KvObject *res = KvUnicode_New(n, 127);
    if (!res) return nullptr;
    auto *in = static_cast<const unsigned char *>(strData(self));
    auto *out = static_cast<unsigned char *>(strData(res));
    // Multiplying a byte value by this constant repeats it in all eight bytes of the word.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    // For first = 'A' (0x41) the two biases are 0x3F and 0x25. 'A' + 0x3F is 0x80, so the top bit
    // appears from 'A' on; '[' (0x5B) + 0x25 is 0x80, so the second sum reaches the top bit just
    // past 'Z'. The largest sum, 0x7F + 0x3F = 0xBE, still fits in its byte.
    const uint64_t fromFirst = (0x80u - first) * kOnes;
    const uint64_t pastLast = (0x80u - first - 26u) * kOnes;
    Kv_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        // memcpy allows the load at any alignment. Byte order does not matter, since each byte is
        // treated separately and goes back to the same place.
        std::memcpy(&x, in + i, 8);
        // Leaves 0x80 in the bytes that reached the first bound but not the second, and 0
        // elsewhere. 'Z' (0x5A) gives 0x99 and 0x7F, so it counts as a letter.
        uint64_t letters = (x + fromFirst) & ~(x + pastLast) & (0x80 * kOnes);
        // 0x80 >> 2 is 0x20, the bit to flip: 'A' 0x41 becomes 'a' 0x61.
        x ^= letters >> 2;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) {
        unsigned char c = in[i];
        // The remaining zero to seven bytes. The cast to unsigned turns a character below first
        // into a huge number, so a single comparison checks both ends of the range.
        out[i] = static_cast<unsigned char>(static_cast<unsigned>(c - first) < 26u ? c ^ 0x20 : c);
    }
    return res;
}

KvObject *truth(bool b) noexcept { return KvBool_FromLong(b); }

// A predicate that holds when every code point passes `test` (empty: `onEmpty`).
template <class Test>
KvObject *everyChar(KvObject *self, bool onEmpty, Test test) noexcept {
    Kv_ssize_t n = strLength(self);
    // The caller decides the answer for an empty string, because the loop alone would report true.
    if (n == 0) return truth(onEmpty);
    int kind = strKind(self);
    const void *data = strData(self);
    for (Kv_ssize_t i = 0; i < n; ++i)
        if (!test(readAt(kind, data, i))) return truth(false);
    return truth(true);
}

// The range test must come before the table access, which here covers just the characters below
// 128.
bool isSpaceChar(Kv_UCS4 c) noexcept {
    return c < 128 ? _Kv_ascii_whitespace[c] != 0 : _KvUnicode_IsWhitespace(c) != 0;
}

}  // namespace
}  // namespace kv

using kv::strData;
using kv::strKind;
using kv::strLength;

extern "C" {

// ASCII letters map one to one and include no sigma, so the byte routine gives the full answer.
// Passing 'A' flips the capitals and leaves other characters alone.
KvObject *_KvUnicode_Lower(KvObject *self) noexcept {
    if (kv::strIsAscii(self)) return kv::asciiCaseFlip(self, 'A');
    return kv::applyCaseMap(self, kv::mapLower);
}

KvObject *_KvUnicode_Upper(KvObject *self) noexcept {
    if (kv::strIsAscii(self)) return kv::asciiCaseFlip(self, 'a');
    return kv::applyCaseMap(self, kv::mapUpper);
}

// For ASCII, folding and lowering agree, hence the same flip from 'A'.
KvObject *_KvUnicode_Casefold(KvObject *self) noexcept {
    if (kv::strIsAscii(self)) return kv::asciiCaseFlip(self, 'A');
    return kv::applyCaseMap(self, kv::mapCasefold);
}

KvObject *_KvUnicode_Capitalize(KvObject *self) noexcept {
    // An empty exact str is returned itself with a new reference; an instance of a subclass goes
    // through _KvUnicode_Copy instead.
    if (strLength(self) == 0) return KvUnicode_CheckExact(self) ? Kv_NewRef(self) : _KvUnicode_Copy(self);
    return kv::applyCaseMap(self, kv::mapCapitalize);
}

// The ASCII flip is no use here, because the mapping of a letter depends on the character before
// it.
KvObject *_KvUnicode_Title(KvObject *self) noexcept { return kv::applyCaseMap(self, kv::mapTitle); }

KvObject *_KvUnicode_Swapcase(KvObject *self) noexcept { return kv::applyCaseMap(self, kv::mapSwapcase); }

// Holds when there is at least one lowercase character and no uppercase or titlecase one; other
// characters are neutral. "a1" is true, while "1" and the empty string are false because cased
// stays false.
KvObject *_KvUnicode_IsLowerStr(KvObject *self) noexcept {
    Kv_ssize_t n = strLength(self);
    int kind = strKind(self);
    const void *data = strData(self);
    if (n == 1) return kv::truth(_KvUnicode_IsLowercase(kv::readAt(kind, data, 0)));
    bool cased = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = kv::readAt(kind, data, i);
        if (_KvUnicode_IsUppercase(c) || _KvUnicode_IsTitlecase(c)) return kv::truth(false);
        if (!cased && _KvUnicode_IsLowercase(c)) cased = true;
    }
    return kv::truth(cased);
}

// The mirror of the lowercase test: a lowercase or titlecase character ends the scan with false,
// and at least one uppercase character is required.
KvObject *_KvUnicode_IsUpperStr(KvObject *self) noexcept {
    Kv_ssize_t n = strLength(self);
    int kind = strKind(self);
    const void *data = strData(self);
    if (n == 1) return kv::truth(_KvUnicode_IsUppercase(kv::readAt(kind, data, 0)));
    bool cased = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = kv::readAt(kind, data, i);
        if (_KvUnicode_IsLowercase(c) || _KvUnicode_IsTitlecase(c)) return kv::truth(false);
        if (!cased && _KvUnicode_IsUppercase(c)) cased = true;
    }
    return kv::truth(cased);
}

// Uppercase and titlecase characters may appear only after an uncased one or at the start, and
// lowercase ones only after a cased one. "Ab Cd" passes, "AB" fails at 'B' and "aB" fails at 'a'.
KvObject *_KvUnicode_IsTitleStr(KvObject *self) noexcept {
    Kv_ssize_t n = strLength(self);
    int kind = strKind(self);
    const void *data = strData(self);
    if (n == 1) {
        Kv_UCS4 c = kv::readAt(kind, data, 0);
        return kv::truth(_KvUnicode_IsTitlecase(c) || _KvUnicode_IsUppercase(c));
    }
    bool cased = false, previousCased = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = kv::readAt(kind, data, i);
        if (_KvUnicode_IsUppercase(c) || _KvUnicode_IsTitlecase(c)) {
            if (previousCased) return kv::truth(false);
            previousCased = cased = true;
        } else if (_KvUnicode_IsLowercase(c)) {
            if (!previousCased) return kv::truth(false);
            previousCased = cased = true;
        } else {
            // An uncased character ends the word, so the next cased one must be uppercase or
            // titlecase again.
            previousCased = false;
        }
    }
    return kv::truth(cased);
}

KvObject *_KvUnicode_IsAlphaStr(KvObject *self) noexcept {
    return kv::everyChar(self, false, [](Kv_UCS4 c) { return _KvUnicode_IsAlpha(c) != 0; });
}

KvObject *_KvUnicode_IsAlnumStr(KvObject *self) noexcept {
    return kv::everyChar(self, false, [](Kv_UCS4 c) { return _KvUnicode_IsAlnumChar(c) != 0; });
}

KvObject *_KvUnicode_IsSpaceStr(KvObject *self) noexcept { return kv::everyChar(self, false, kv::isSpaceChar); }

KvObject *_KvUnicode_IsDecimalStr(KvObject *self) noexcept {
    return kv::everyChar(self, false, [](Kv_UCS4 c) { return _KvUnicode_IsDecimalDigit(c) != 0; });
}

KvObject *_KvUnicode_IsDigitStr(KvObject *self) noexcept {
    return kv::everyChar(self, false, [](Kv_UCS4 c) { return _KvUnicode_IsDigit(c) != 0; });
}

KvObject *_KvUnicode_IsNumericStr(KvObject *self) noexcept {
    return kv::everyChar(self, false, [](Kv_UCS4 c) { return _KvUnicode_IsNumeric(c) != 0; });
}

// The one everyChar predicate here that answers true for an empty string.
KvObject *_KvUnicode_IsPrintableStr(KvObject *self) noexcept {
    return kv::everyChar(self, true, [](Kv_UCS4 c) { return _KvUnicode_IsPrintable(c) != 0; });
}

KvObject *_KvUnicode_IsAsciiStr(KvObject *self) noexcept { return kv::truth(kv::strIsAscii(self)); }

}  // extern "C"

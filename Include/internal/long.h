// Include/internal/long.h: the integer layout's helpers for the runtime: digit access,
// allocation, trimming and canonicalisation to the small-int cache.
#pragma once

#include <stddef.h>

#include "bytesobject.h"
#include "longobject.h"
#include "unicodeobject.h"
#include "kvstate.h"
#include "tolvane/initconfig.h"

namespace kv {

using digit = uint32_t;
using twodigits = uint64_t;
using stwodigits = int64_t;

constexpr int kDigitBits = KvLong_SHIFT;
constexpr digit kDigitMask = KvLong_MASK;
constexpr twodigits kDigitBase = KvLong_BASE;
constexpr int kSmallIntMin = -5;
constexpr int kSmallIntMax = 1024;
constexpr int kSmallIntCount = kSmallIntMax - kSmallIntMin + 1;
/// The most one-digit ints an interpreter keeps for reuse.
constexpr Kv_ssize_t kIntFreeListMax = 100;
/// The largest digit count whose bit count still fits a signed 64-bit integer.
constexpr Kv_ssize_t kMaxLongDigits = 307445734561825860;

inline KvLongObject *asLong(KvObject *op) noexcept { return reinterpret_cast<KvLongObject *>(op); }
inline Kv_ssize_t longDigitCount(const KvLongObject *v) noexcept {
    return static_cast<Kv_ssize_t>(v->long_value.lv_tag >> _KvLong_NON_SIZE_BITS);
}
/// -1, 0 or 1.
inline int longSign(const KvLongObject *v) noexcept {
    return 1 - static_cast<int>(v->long_value.lv_tag & _KvLong_SIGN_MASK);
}
inline bool longIsCompact(const KvLongObject *v) noexcept { return _KvLong_IsCompact(v); }
inline Kv_ssize_t longCompactValue(const KvLongObject *v) noexcept { return _KvLong_CompactValue(v); }
inline bool longIsZero(const KvLongObject *v) noexcept { return (v->long_value.lv_tag & _KvLong_SIGN_MASK) == 1; }
inline bool longIsNegative(const KvLongObject *v) noexcept { return (v->long_value.lv_tag & _KvLong_SIGN_MASK) == 2; }
/// Sign -1, 0 or 1 and a digit count; zero takes sign 0 and count 0.
inline void longSetSignAndSize(KvLongObject *v, int sign, Kv_ssize_t n) noexcept {
    v->long_value.lv_tag = (static_cast<uint64_t>(n) << _KvLong_NON_SIZE_BITS) | static_cast<uint64_t>(1 - sign);
}
/// The bytes an int of n digits is allocated with (zero keeps room for one digit).
constexpr size_t longBlockSize(Kv_ssize_t n) noexcept {
    return offsetof(KvLongObject, long_value.ob_digit) + sizeof(digit) * static_cast<size_t>(n > 1 ? n : 1);
}
inline void longFlipSign(KvLongObject *v) noexcept {
    uint64_t code = v->long_value.lv_tag & _KvLong_SIGN_MASK;
    v->long_value.lv_tag = (v->long_value.lv_tag & ~static_cast<uint64_t>(_KvLong_SIGN_MASK)) | (2 - code);
}

/// The value of an int whose magnitude is below 2^62 (at most three digits), for the
/// word-sized fast paths of the arithmetic; false for anything larger.
inline bool longAsSmallWide(const KvLongObject *v, int64_t *out) noexcept {
    Kv_ssize_t n = longDigitCount(v);
    if (n > 3) return false;
    const digit *d = v->long_value.ob_digit;
    uint64_t mag = 0;
    if (n == 3) {
        if (d[2] >= 4) return false;
        mag = static_cast<uint64_t>(d[2]) << (2 * kDigitBits);
    }
    if (n >= 2) mag |= static_cast<uint64_t>(d[1]) << kDigitBits;
    if (n >= 1) mag |= d[0];
    *out = longIsNegative(v) ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    return true;
}

/// The cached immortal object for -5..1024 (borrowed; no count change needed).
KvObject *smallInt(Kv_ssize_t v) noexcept;
inline bool isSmallInt(Kv_ssize_t v) noexcept {
    return static_cast<uint64_t>(v) - static_cast<uint64_t>(int64_t{kSmallIntMin}) <=
           static_cast<uint64_t>(kSmallIntCount - 1);
}

}  // namespace kv

KV_BEGIN_DECLS

/// New int with room for max(n, 1) digits, positive (or zero for n = 0), digits
/// uninitialised; null with OverflowError or MemoryError.
KV_EXPORT KvLongObject *_KvLong_New(Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_FromDigits(int negative, Kv_ssize_t n, const kv::digit *digits) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_Copy(KvLongObject *src) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_FromWideSigned(int64_t v) KV_NOEXCEPT;
KV_EXPORT KvLongObject *_KvLong_TrimZeroDigits(KvLongObject *v) KV_NOEXCEPT;
/// Consumes v (may be null); returns the cached object for small values.
KV_EXPORT KvObject *_KvLong_CanonicalSmall(KvLongObject *v) KV_NOEXCEPT;
KV_EXPORT void _KvLong_NegateInPlace(KvLongObject **v) KV_NOEXCEPT;
KV_EXPORT int _KvLong_Sign(KvObject *v) KV_NOEXCEPT;
KV_EXPORT int64_t _KvLong_NumBits(KvObject *v) KV_NOEXCEPT;
KV_EXPORT double _KvLong_Frexp(KvLongObject *a, int64_t *e) KV_NOEXCEPT;
/// Compact fast paths: a tagged word (bit 0 set: borrowed cached object), or the null
/// word 1 without an exception when the result is not one digit.
KV_EXPORT uintptr_t _KvCompactLong_Add(KvLongObject *a, KvLongObject *b) KV_NOEXCEPT;
KV_EXPORT uintptr_t _KvCompactLong_Subtract(KvLongObject *a, KvLongObject *b) KV_NOEXCEPT;
KV_EXPORT uintptr_t _KvCompactLong_Multiply(KvLongObject *a, KvLongObject *b) KV_NOEXCEPT;

KV_EXPORT kv::digit _KvLong_DigitsAddInPlace(kv::digit *x, Kv_ssize_t m, const kv::digit *y, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT kv::digit _KvLong_DigitsSubInPlace(kv::digit *x, Kv_ssize_t m, const kv::digit *y, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvLong_ThreeWayCompare(KvLongObject *a, KvLongObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_Sum(KvLongObject *a, KvLongObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_Difference(KvLongObject *a, KvLongObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_Product(KvLongObject *a, KvLongObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_NegativeOf(KvLongObject *a) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_Lshift(KvObject *a, int64_t n) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_Rshift(KvObject *a, int64_t n) KV_NOEXCEPT;

KV_END_DECLS

namespace kv {
// Slots shared between the int files (and the bool type, which inherits them).
extern KvNumberSuite longAsNumber;
KvObject *longRichCompare(KvObject *a, KvObject *b, int op) noexcept;
Kv_hash_t longHash(KvObject *v) noexcept;
KvObject *longRepr(KvObject *v) noexcept;
void longDeallocSlot(KvObject *v) noexcept;
KvObject *longFloorDiv(KvObject *a, KvObject *b) noexcept;
KvObject *longMod(KvObject *a, KvObject *b) noexcept;
KvObject *longDivmod(KvObject *a, KvObject *b) noexcept;
KvObject *longTrueDivide(KvObject *a, KvObject *b) noexcept;
KvObject *longPow(KvObject *v, KvObject *w, KvObject *x) noexcept;
// The int type as programs see it (long_type.cpp).
extern KvMethodEntry longMethods[];
extern KvGetSetEntry longGetSet[];
KvObject *longTypeNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept;
KvObject *longTypeVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept;
}  // namespace kv

KV_BEGIN_DECLS
/// Decimal text of v into exactly one of: a new str (*out), the end of a str writer, or a
/// bytes writer at *bytes_pos (advanced past the text). 0 or -1.
KV_EXPORT int _KvLong_ToDecimalText(KvObject *v, KvObject **out, _KvUnicodeWriter *writer, KvBytesWriter *bytes_writer,
                                    char **bytes_pos) KV_NOEXCEPT;
/// Base 2, 8 or 16 (with the 0b/0o/0x prefix when alternate) into the same outputs.
KV_EXPORT int _KvLong_FormatPow2Base(KvObject *v, int base, int alternate, KvObject **out, _KvUnicodeWriter *writer,
                                     KvBytesWriter *bytes_writer, char **bytes_pos) KV_NOEXCEPT;
KV_EXPORT int _KvLong_FormatIntoWriter(_KvUnicodeWriter *writer, KvObject *v, int base, int alternate) KV_NOEXCEPT;
KV_END_DECLS

KV_BEGIN_DECLS
/// The sys.int_info type: readied at start-up, torn down at interpreter end.
KV_EXPORT KvStatus _KvLong_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvLong_FiniInfoType(KvInterpreterState *interp) KV_NOEXCEPT;
KV_END_DECLS

KV_BEGIN_DECLS
KV_EXPORT KvObject *_KvLong_GCD(KvObject *a, KvObject *b) KV_NOEXCEPT;
/// (q, r) with q = a / b rounded half to even and r = a - q * b.
KV_EXPORT KvObject *_KvLong_DivmodNear(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_END_DECLS

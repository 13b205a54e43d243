// Modules/_struct/struct_codes.cpp: the three code tables of the struct format language and the
// pack and unpack routine of every code: native (host order, sizes and alignment of 64-bit
// Windows, whose C long is 32 bits), standard little-endian and standard big-endian.
// Range failures become struct.error with the code's bounds; the pack loop turns what is
// left of an OverflowError for an int value into "int too large to convert".

#include "struct_internal.h"

#include <cstring>

#include "internal/floatpack.h"
#include "internal/unaligned.h"

namespace kv::structmod {
namespace {

/// struct.error with the code's range, computed from its size.
int rangeError(StructModuleState *st, const CodeEntry *e, bool isSigned) noexcept {
    // The table sizes in use are 1, 2, 4 and 8, so bits runs from 8 to 64.
    unsigned bits = static_cast<unsigned>(e->size) * 8;
    if (isSigned) {
        // The shift is done in uint64_t because an 8-byte code shifts by 63, which would overflow
        // a signed type. A 1-byte code gives (1 << 7) - 1 = 127.
        Kv_ssize_t largest = static_cast<Kv_ssize_t>((uint64_t{1} << (bits - 1)) - 1);
        // In two's complement ~largest is -largest - 1, so 127 yields the lower bound -128 without
        // negating a value that might not fit.
        KvErr_Format(st->error_class, "'%s' format requires %zd <= number <= %zd", e->code, ~largest, largest);
    } else {
        // Shifting a 64-bit value by 64 is undefined, so the 8-byte codes take SIZE_MAX directly.
        // A 2-byte code gives (1 << 16) - 1 = 65535.
        size_t largest = bits >= 64 ? SIZE_MAX : (size_t{1} << bits) - 1;
        KvErr_Format(st->error_class, "'%s' format requires 0 <= number <= %zu", e->code, largest);
    }
    return -1;
}

/// The value as an int: itself, or its __index__; struct.error for anything else.
KvObject *indexOperand(StructModuleState *st, KvObject *v) noexcept {
    // An int gets an extra reference here so that the callers can release the result the same way
    // whichever branch produced it.
    if (KvLong_Check(v)) return Kv_NewRef(v);
    // This may run the value's own __index__. An exception raised there is not rewritten here: the
    // callers just see null and return -1.
    if (KvIndex_Check(v)) return _KvNumber_Index(v);
    KvErr_SetString(st->error_class, "required argument is not an integer");
    return nullptr;
}

/// An OverflowError of a conversion becomes the code's range message; others pass.
int conversionFailed(StructModuleState *st, const CodeEntry *e, bool isSigned) noexcept {
    // Must be called with the conversion's exception still pending, since its type decides the
    // outcome. rangeError then replaces an OverflowError, while something like a MemoryError stays
    // as it was.
    if (KvErr_ExceptionMatches(KvExc_OverflowError)) return rangeError(st, e, isSigned);
    return -1;
}

/// The value as a C long (32 bits), range-checked against [lo, hi].
int getLong(StructModuleState *st, KvObject *v, const CodeEntry *e, Kv_long lo, Kv_long hi, Kv_long *out,
            bool isSigned) noexcept {
    KvObject *i = indexOperand(st, v);
    if (!i) return -1;
    int overflow = 0;
    // A value outside 32 bits is reported through the overflow flag, so it is tested before x,
    // which means nothing in that case.
    Kv_long x = KvLong_AsLongAndOverflow(i, &overflow);
    Kv_DECREF(i);
    if (overflow) return rangeError(st, e, isSigned);
    // -1 is also a legal value, so only a pending exception tells a failure from a real -1.
    if (x == -1 && KvErr_Occurred()) return -1;
    // This catches values that fit a C long but not the code: 200 for "b" converts without
    // trouble, exceeds 127, and fails with the range -128 to 127.
    if (x < lo || x > hi) return rangeError(st, e, isSigned);
    *out = x;
    return 0;
}

/// The value as a C unsigned long (32 bits), at most `hi`.
int getULong(StructModuleState *st, KvObject *v, const CodeEntry *e, Kv_ulong hi, Kv_ulong *out) noexcept {
    KvObject *i = indexOperand(st, v);
    if (!i) return -1;
    Kv_ulong x = KvLong_AsUnsignedLong(i);
    Kv_DECREF(i);
    // The error marker equals 4294967295, which is a legal value for "I" and "L", so the pending
    // exception has to be checked too. Negative and oversized ints arrive here as an OverflowError
    // and leave as the range message.
    if (x == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return conversionFailed(st, e, false);
    // Only has an effect for 2-byte codes, whose limit is 65535; with UINT32_MAX as the limit no
    // 32-bit value can exceed it.
    if (x > hi) return rangeError(st, e, false);
    *out = x;
    return 0;
}

// Unlike the integer helpers, this one replaces whatever exception the conversion raised with
// struct.error, including one raised by the value's own conversion method.
int getDouble(StructModuleState *st, KvObject *v, double *out) noexcept {
    double x = KvFloat_AsDouble(v);
    if (x == -1.0 && KvErr_Occurred()) {
        KvErr_SetString(st->error_class, "required argument is not a float");
        return -1;
    }
    *out = x;
    return 0;
}

// Same policy as getDouble. The failure marker sits in the real part alone, so a genuine -1.0 real
// part is told apart by the pending exception.
int getComplex(StructModuleState *st, KvObject *v, KvComplexValue *out) noexcept {
    KvComplexValue c = KvComplex_AsCComplex(v);
    if (c.real == -1.0 && KvErr_Occurred()) {
        KvErr_SetString(st->error_class, "required argument is not a complex");
        return -1;
    }
    *out = c;
    return 0;
}

// ---- codes whose routines are the same in every table --------------------------------------

int packByte(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    // The range check comes before the narrowing cast, so the cast loses nothing, and on failure
    // the destination byte is left untouched. The other integer packers built on getLong and
    // getULong keep the same order.
    Kv_long x;
    if (getLong(st, v, e, -128, 127, &x, true) < 0) return -1;
    *p = static_cast<char>(x);
    return 0;
}

// Shares getLong with the signed code; isSigned = false only selects the wording of the range
// message. A value of 200 is stored as byte 0xC8, and unpackUByte reads it back as 200.
int packUByte(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    Kv_long x;
    if (getLong(st, v, e, 0, 255, &x, false) < 0) return -1;
    *p = static_cast<char>(x);
    return 0;
}

// Whether plain char is signed depends on the compiler, so the cast fixes the meaning: byte 0xFF
// becomes -1 here and 255 in unpackUByte.
KvObject *unpackByte(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvLong_FromLong(static_cast<signed char>(*p));
}

KvObject *unpackUByte(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvLong_FromLong(static_cast<unsigned char>(*p));
}

// Takes no integers: the value must be a bytes object holding exactly one byte, which is copied
// without conversion.
int packChar(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    if (!KvBytes_Check(v) || KvBytes_GET_SIZE(v) != 1) {
        KvErr_SetString(st->error_class, "char format requires a bytes object of length 1");
        return -1;
    }
    *p = KvBytes_AS_STRING(v)[0];
    return 0;
}

KvObject *unpackChar(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvBytes_FromStringAndSize(p, 1);
}

// Accepts an object of any type through its truth value. An exception raised while testing it
// passes through and is not turned into struct.error.
int packBool(StructModuleState *, char *p, KvObject *v, const CodeEntry *) noexcept {
    int truth = KvObject_IsTrue(v);
    if (truth < 0) return -1;
    *p = static_cast<char>(truth);
    return 0;
}

// Any nonzero byte reads as True, so 0x02 is accepted although packBool itself stores the truth
// result.
KvObject *unpackBool(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvBool_FromLong(*p != 0);
}

// ---- native routines: machine loads and stores -----------------------------------------------

int packShort(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    Kv_long x;
    if (getLong(st, v, e, -32768, 32767, &x, true) < 0) return -1;
    // The address may be odd: adoptNativeRoutines also puts this routine in the little-endian
    // table, which has no alignment, and "<bh" places the short at offset 1. Replacing store with
    // a plain pointer write would break that.
    store(p, static_cast<int16_t>(x));
    return 0;
}

int packUShort(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    Kv_long x;
    if (getLong(st, v, e, 0, 65535, &x, false) < 0) return -1;
    store(p, static_cast<uint16_t>(x));
    return 0;
}

// Serves both "i" and "l", since both are 32 bits here. The bounds span the whole C long, so an
// oversized value is caught by the overflow flag in getLong; the message names the right code
// because it comes from the entry.
int packInt(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    Kv_long x;
    if (getLong(st, v, e, INT32_MIN, INT32_MAX, &x, true) < 0) return -1;
    store(p, static_cast<int32_t>(x));
    return 0;
}

int packUInt(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    Kv_ulong x;
    if (getULong(st, v, e, UINT32_MAX, &x) < 0) return -1;
    store(p, static_cast<uint32_t>(x));
    return 0;
}

/// n, N, q and Q: a 64-bit conversion whose OverflowError is the code's range error.
template <class T, T (*convert)(KvObject *), bool isSigned>
int packWide(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    KvObject *i = indexOperand(st, v);
    if (!i) return -1;
    T x = convert(i);
    Kv_DECREF(i);
    // For size_t and unsigned long long, T(-1) is the largest legal value, so the marker alone
    // proves nothing without a pending exception.
    if (x == static_cast<T>(-1) && KvErr_Occurred()) return conversionFailed(st, e, isSigned);
    store(p, x);
    return 0;
}

// These wrappers give the conversions the exact signature packWide expects for its template
// argument.
Kv_ssize_t asSsize(KvObject *v) noexcept { return KvLong_AsSsize_t(v); }
size_t asSize(KvObject *v) noexcept { return KvLong_AsSize_t(v); }
long long asLongLong(KvObject *v) noexcept { return KvLong_AsLongLong(v); }
unsigned long long asULongLong(KvObject *v) noexcept { return KvLong_AsUnsignedLongLong(v); }

// Zero is both the failure marker and a legal pointer value, hence the extra exception check. An
// OverflowError is passed on as it is, without a range message.
int packPointer(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    KvObject *i = indexOperand(st, v);
    if (!i) return -1;
    void *x = KvLong_AsVoidPtr(i);
    Kv_DECREF(i);
    if (!x && KvErr_Occurred()) return -1;
    store(p, x);
    return 0;
}

// T fixes both the width read and the sign extension: with int16_t the bytes FE FF load as -2 and
// widen to -2. The entry's size is not consulted, so T must match the size in the table row.
template <class T>
KvObject *unpackSigned(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvLong_FromLongLong(load<T>(p));
}

template <class T>
KvObject *unpackUnsigned(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvLong_FromUnsignedLongLong(load<T>(p));
}

// Going through uintptr_t keeps the address unsigned, so one with its top bit set does not come
// back negative.
KvObject *unpackPointer(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(load<void *>(p)));
}

KvObject *unpackNativeFloat(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvFloat_FromDouble(static_cast<double>(load<float>(p)));  // the processor widens
}

KvObject *unpackNativeDouble(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvFloat_FromDouble(load<double>(p));
}

int packNativeDouble(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    double x;
    if (getDouble(st, v, &x) < 0) return -1;
    store(p, x);
    return 0;
}

// The real part is at offset 0 and the imaginary part 4 bytes on, the layout packComplexFloat
// writes.
KvObject *unpackNativeComplexFloat(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvComplex_FromDoubles(static_cast<double>(load<float>(p)), static_cast<double>(load<float>(p + 4)));
}

KvObject *unpackNativeComplexDouble(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvComplex_FromDoubles(load<double>(p), load<double>(p + 8));
}

// ---- standard routines: explicit byte order ------------------------------------------------

template <bool LE>
void putBytes(char *p, uint64_t x, Kv_ssize_t n) noexcept {
    // Byte i of the value, counted from the least significant, goes to index i or to its mirror
    // image. For x = 0x0102 and n = 2, little-endian writes 02 01 and big-endian 01 02. Only
    // shifts are used, so the host's byte order does not matter, and bytes of x above n are
    // dropped.
    for (Kv_ssize_t i = 0; i < n; ++i) p[LE ? i : n - 1 - i] = static_cast<char>(x >> (8 * i));
}

template <bool LE>
uint64_t getBytes(const char *p, Kv_ssize_t n) noexcept {
    uint64_t x = 0;
    // The cast to unsigned char matters: a byte of 0x80 or more in a signed char would sign-extend
    // and set all the higher bits of x.
    for (Kv_ssize_t i = 0; i < n; ++i) x |= uint64_t{static_cast<unsigned char>(p[LE ? i : n - 1 - i])} << (8 * i);
    return x;
}

/// h, i and l: a C long; a 2-byte field also checks the 16-bit range.
template <bool LE>
int packStdSigned(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    Kv_long x;
    Kv_long lo = e->size == 2 ? -32768 : INT32_MIN, hi = e->size == 2 ? 32767 : INT32_MAX;
    if (getLong(st, v, e, lo, hi, &x, true) < 0) return -1;
    // Sign-extending first makes the low bytes the two's complement form at any size: -2 becomes
    // 0xFFFFFFFFFFFFFFFE, and a 2-byte little-endian field receives FE FF.
    putBytes<LE>(p, static_cast<uint64_t>(static_cast<int64_t>(x)), e->size);
    return 0;
}

template <bool LE>
int packStdUnsigned(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    Kv_ulong x;
    // A 2-byte field needs the tighter limit because putBytes would otherwise silently drop the
    // high bytes: 65536 would be stored as 0.
    if (getULong(st, v, e, e->size == 2 ? 65535 : UINT32_MAX, &x) < 0) return -1;
    putBytes<LE>(p, x, e->size);
    return 0;
}

// The standard "q" and "Q" skip the C integer and write the int's eight bytes straight into the
// record, in the order LE selects. The size is fixed at 8, so only 8-byte rows may use this.
template <bool LE, bool isSigned>
int packStdWide(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e) noexcept {
    KvObject *i = indexOperand(st, v);
    if (!i) return -1;
    int r = _KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(i), reinterpret_cast<unsigned char *>(p), 8, LE,
                                isSigned, 1);
    Kv_DECREF(i);
    // The result was saved before the reference was dropped, and the exception is still pending,
    // as conversionFailed requires.
    return r < 0 ? conversionFailed(st, e, isSigned) : 0;
}

template <bool LE>
KvObject *unpackStdSigned(StructModuleState *, const char *p, const CodeEntry *e) noexcept {
    uint64_t x = getBytes<LE>(p, e->size);
    // Moves the field's sign bit up to bit 63 so that the arithmetic right shift copies it down
    // again. For size 2 the shift is 48: 0xFFFE becomes 0xFFFE000000000000 and comes back as -2.
    // For size 8 the shift is 0. A size of 0 would shift by 64, which is undefined.
    unsigned shift = 64 - 8 * static_cast<unsigned>(e->size);
    return KvLong_FromLongLong(static_cast<int64_t>(x << shift) >> shift);
}

// getBytes leaves the bits above the field zero, so no sign step is needed: FE FF in a 2-byte
// little-endian field gives 65534.
template <bool LE>
KvObject *unpackStdUnsigned(StructModuleState *, const char *p, const CodeEntry *e) noexcept {
    return KvLong_FromUnsignedLongLong(getBytes<LE>(p, e->size));
}

template <bool LE>
int packHalf(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    double x;
    if (getDouble(st, v, &x) < 0) return -1;
    // The result of the float packer is returned directly, so its failure keeps the exception it
    // set and does not become a message from this file.
    return KvFloat_Pack2(x, p, LE);
}

template <bool LE>
KvObject *unpackHalf(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvFloat_FromDouble(KvFloat_Unpack2(p, LE));
}

// The native table uses this too, although its unpacker is a plain load, so that a failed
// narrowing from double to binary32 is still reported.
template <bool LE>
int packFloat(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    double x;
    if (getDouble(st, v, &x) < 0) return -1;
    return KvFloat_Pack4(x, p, LE);
}

template <bool LE>
KvObject *unpackFloat(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvFloat_FromDouble(KvFloat_Unpack4(p, LE));
}

template <bool LE>
int packDouble(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    double x;
    if (getDouble(st, v, &x) < 0) return -1;
    return KvFloat_Pack8(x, p, LE);
}

template <bool LE>
KvObject *unpackDouble(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvFloat_FromDouble(KvFloat_Unpack8(p, LE));
}

/// F and Zf: both parts as binary32, real first. The native table uses LE (the host order).
template <bool LE>
int packComplexFloat(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    KvComplexValue c;
    if (getComplex(st, v, &c) < 0) return -1;
    // Both parts are converted into a local buffer first, so if the imaginary part fails the
    // record does not end up with only a new real part.
    char parts[8];
    if (KvFloat_Pack4(c.real, parts, LE) < 0 || KvFloat_Pack4(c.imag, parts + 4, LE) < 0) return -1;
    std::memcpy(p, parts, sizeof parts);
    return 0;
}

template <bool LE>
KvObject *unpackComplexFloat(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvComplex_FromDoubles(KvFloat_Unpack4(p, LE), KvFloat_Unpack4(p + 4, LE));
}

// The parts already are doubles, so binary64 involves no narrowing that could go out of range, and
// no local buffer is needed as in packComplexFloat.
template <bool LE>
int packComplexDouble(StructModuleState *st, char *p, KvObject *v, const CodeEntry *) noexcept {
    KvComplexValue c;
    if (getComplex(st, v, &c) < 0) return -1;
    (void)KvFloat_Pack8(c.real, p, LE);
    (void)KvFloat_Pack8(c.imag, p + 8, LE);
    return 0;
}

template <bool LE>
KvObject *unpackComplexDouble(StructModuleState *, const char *p, const CodeEntry *) noexcept {
    return KvComplex_FromDoubles(KvFloat_Unpack8(p, LE), KvFloat_Unpack8(p + 8, LE));
}

/// The 22 rows of a standard table in one byte order.
#define KV_STRUCT_STANDARD_ROWS(LE)                                                                 \
    {"x", 1, 0, nullptr, nullptr}, {"b", 1, 0, unpackByte, packByte},                                \
    {"B", 1, 0, unpackUByte, packUByte}, {"c", 1, 0, unpackChar, packChar},                          \
    {"s", 1, 0, nullptr, nullptr}, {"p", 1, 0, nullptr, nullptr},                                     \
    {"h", 2, 0, unpackStdSigned<LE>, packStdSigned<LE>},                                              \
    {"H", 2, 0, unpackStdUnsigned<LE>, packStdUnsigned<LE>},                                          \
    {"i", 4, 0, unpackStdSigned<LE>, packStdSigned<LE>},                                              \
    {"I", 4, 0, unpackStdUnsigned<LE>, packStdUnsigned<LE>},                                          \
    {"l", 4, 0, unpackStdSigned<LE>, packStdSigned<LE>},                                              \
    {"L", 4, 0, unpackStdUnsigned<LE>, packStdUnsigned<LE>},                                          \
    {"q", 8, 0, unpackStdSigned<LE>, packStdWide<LE, true>},                                          \
    {"Q", 8, 0, unpackStdUnsigned<LE>, packStdWide<LE, false>},                                       \
    {"?", 1, 0, unpackBool, packBool}, {"e", 2, 0, unpackHalf<LE>, packHalf<LE>},                    \
    {"f", 4, 0, unpackFloat<LE>, packFloat<LE>}, {"d", 8, 0, unpackDouble<LE>, packDouble<LE>},      \
    {"F", 8, 0, unpackComplexFloat<LE>, packComplexFloat<LE>},                                        \
    {"D", 16, 0, unpackComplexDouble<LE>, packComplexDouble<LE>},                                     \
    {"Zf", 8, 0, unpackComplexFloat<LE>, packComplexFloat<LE>},                                       \
    {"Zd", 16, 0, unpackComplexDouble<LE>, packComplexDouble<LE>}, {nullptr, 0, 0, nullptr, nullptr}

}  // namespace

// Row order matters, because format compilation takes the first code that is a prefix of the text.
// The third column is the alignment: "bi" puts the int at offset 4 for a size of 8, while "<bi"
// puts it at 1 for a size of 5. Complex codes align to one part, not to the pair. Rows with null
// routines need handling by whoever walks the format.
const CodeEntry nativeTable[] = {
    {"x", 1, 0, nullptr, nullptr},
    {"b", 1, 0, unpackByte, packByte},
    {"B", 1, 0, unpackUByte, packUByte},
    {"c", 1, 0, unpackChar, packChar},
    {"s", 1, 0, nullptr, nullptr},
    {"p", 1, 0, nullptr, nullptr},
    {"h", 2, 2, unpackSigned<int16_t>, packShort},
    {"H", 2, 2, unpackUnsigned<uint16_t>, packUShort},
    {"i", 4, 4, unpackSigned<int32_t>, packInt},
    {"I", 4, 4, unpackUnsigned<uint32_t>, packUInt},
    {"l", 4, 4, unpackSigned<Kv_long>, packInt},
    {"L", 4, 4, unpackUnsigned<Kv_ulong>, packUInt},
    {"n", 8, 8, unpackSigned<Kv_ssize_t>, packWide<Kv_ssize_t, asSsize, true>},
    {"N", 8, 8, unpackUnsigned<size_t>, packWide<size_t, asSize, false>},
    {"q", 8, 8, unpackSigned<int64_t>, packWide<long long, asLongLong, true>},
    {"Q", 8, 8, unpackUnsigned<uint64_t>, packWide<unsigned long long, asULongLong, false>},
    {"?", 1, 1, unpackBool, packBool},
    {"e", 2, 2, unpackHalf<true>, packHalf<true>},
    {"f", 4, 4, unpackNativeFloat, packFloat<true>},
    {"d", 8, 8, unpackNativeDouble, packNativeDouble},
    {"F", 8, 4, unpackNativeComplexFloat, packComplexFloat<true>},
    {"D", 16, 8, unpackNativeComplexDouble, packComplexDouble<true>},
    {"Zf", 8, 4, unpackNativeComplexFloat, packComplexFloat<true>},
    {"Zd", 16, 8, unpackNativeComplexDouble, packComplexDouble<true>},
    {"P", 8, 8, unpackPointer, packPointer},
    {nullptr, 0, 0, nullptr, nullptr},
};

// Not const because adoptNativeRoutines overwrites routines in it. The rows are complete from the
// start and give the same bytes on a little-endian host, so adoption changes the route and not the
// format.
CodeEntry littleEndianTable[] = {KV_STRUCT_STANDARD_ROWS(true)};
const CodeEntry bigEndianTable[] = {KV_STRUCT_STANDARD_ROWS(false)};

#undef KV_STRUCT_STANDARD_ROWS

// The writes are plain, not atomic, so this has to finish before another thread reads the table.
int adoptNativeRoutines(void *) noexcept {
    // Both tables list the codes in the same order, so the search start usually advances
    // by one row per native row; "?" keeps its own routines, n, N and P find no partner.
    size_t start = 0;
    // Once "x" to "L" have matched, start stands at "q". "n" and "N" scan to the end without a
    // match and leave start alone, so "q" then matches at once.
    for (const CodeEntry *n = nativeTable; n->code; ++n) {
        for (size_t i = start; littleEndianTable[i].code; ++i) {
            CodeEntry &l = littleEndianTable[i];
            if (std::strcmp(l.code, n->code) != 0) continue;
            // A native routine reads and writes its native width, so it may only replace one of
            // equal size. Alignment is deliberately not copied: the prefix "<" must stay unpadded.
            if (l.size == n->size && std::strcmp(n->code, "?") != 0) {
                l.pack = n->pack;
                l.unpack = n->unpack;
            }
            // start moves only when the match is at start itself; after a match further down, the
            // rows skipped over stay available to later native codes.
            if (i == start) ++start;
            break;
        }
    }
    return 0;
}

}  // namespace kv::structmod

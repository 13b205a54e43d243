// Modules/array/array_descr.cpp: the typecode table of array.array: how each kind of item is read
// into an object, converted from one, compared on raw storage, and which machine-format
// code describes it in a pickle. Items are stored little-endian; 'l' and 'L' are 32 bits.

#include <cstring>

#include "array_internal.h"

#include "internal/floatpack.h"
#include "internal/ref.h"

namespace kv::array {
namespace {

// Gives each typecode its reading, converting and comparing functions, which the rest of the
// module reaches through the rows of kDescriptors. A store runs through setItem: the row's convert
// writes the machine item into a local buffer, and the bytes reach storage only if that succeeded.
// Numeric converters turn the value into a C number first and check the index afterwards, because
// the conversion may run code that shrinks the array. Rows are found by exact typecode text in
// findDescr, while nativeMachineCode links a row to the numbered formats used by pickling.
template <class T>
T load(const ArrayObject *a, Kv_ssize_t i) noexcept {
    T v;
    std::memcpy(&v, a->storage + i * static_cast<Kv_ssize_t>(sizeof(T)), sizeof(T));
    return v;
}

template <class T>
void put(void *out, T v) noexcept {
    std::memcpy(out, &v, sizeof(T));
}

/// After a conversion that may have run Kavrel code: a store at `index` needs the array to
/// still reach that far. True when it does (or when there is no index to check).
bool indexStillValid(ArrayObject *a, Kv_ssize_t index) noexcept {
    // A negative index means there is no slot to check. Otherwise the size is read afresh: a store
    // at 5 into an array that a conversion cut to 3 items ends in IndexError instead of writing
    // past the end.
    if (index < 0 || (a->storage && index < sizeOf(a))) return true;
    KvErr_SetString(KvExc_IndexError, "array assignment index out of range");
    return false;
}

/// The 32-bit conversion of the argument parser's integer units; false with the error set.
bool asLong32(KvObject *v, Kv_long *out) noexcept {
    *out = KvLong_AsLong(v);
    // -1 is also a legitimate value, so it counts as a failure only while an error is pending.
    return !(*out == -1 && KvErr_Occurred());
}

// ---- get_item ----

template <class T>
KvObject *getSigned(ArrayObject *a, Kv_ssize_t i) noexcept {
    // Loading as T first fixes the sign: the byte 0xFF read as int8_t widens to -1, while
    // getUnsigned reads it as 255.
    return KvLong_FromLongLong(load<T>(a, i));
}

template <class T>
KvObject *getUnsigned(ArrayObject *a, Kv_ssize_t i) noexcept {
    return KvLong_FromUnsignedLongLong(load<T>(a, i));
}

KvObject *getCodePoint(ArrayObject *a, Kv_ssize_t i) noexcept {
    uint32_t c = load<uint32_t>(a, i);
    // Four raw bytes can hold more than the largest code point, for instance after frombytes, so
    // the value is checked on reading too.
    if (c > 0x10FFFF) {
        KvErr_SetString(KvExc_ValueError, "chr() arg not in range(0x110000)");
        return nullptr;
    }
    return KvUnicode_FromOrdinal(c);
}

KvObject *getHalf(ArrayObject *a, Kv_ssize_t i) noexcept {
    // The item is unpacked from its two bytes; the 1 asks for little-endian order, matching
    // convertHalf.
    return KvFloat_FromDouble(KvFloat_Unpack2(itemPtr(a, i), 1));
}
KvObject *getFloat(ArrayObject *a, Kv_ssize_t i) noexcept { return KvFloat_FromDouble(load<float>(a, i)); }
KvObject *getDouble(ArrayObject *a, Kv_ssize_t i) noexcept { return KvFloat_FromDouble(load<double>(a, i)); }

KvObject *getComplexFloat(ArrayObject *a, Kv_ssize_t i) noexcept {
    float parts[2];
    // The real part comes first and the imaginary part 4 bytes later, the layout
    // convertComplexFloat writes.
    std::memcpy(parts, itemPtr(a, i), sizeof parts);
    return KvComplex_FromDoubles(parts[0], parts[1]);
}

KvObject *getComplexDouble(ArrayObject *a, Kv_ssize_t i) noexcept {
    double parts[2];
    std::memcpy(parts, itemPtr(a, i), sizeof parts);
    return KvComplex_FromDoubles(parts[0], parts[1]);
}

// ---- convert ----

/// A range of the argument parser's integer units, with its two messages.
struct Range {
    Kv_long lo, hi;
    const char *below, *above;
};
constexpr Range kShortRange{-32768, 32767, "signed short integer is less than minimum",
                            "signed short integer is greater than maximum"};
constexpr Range kUnsignedShortRange{0, 65535, "unsigned short is less than minimum",
                                    "unsigned short is greater than maximum"};
constexpr Range kUnsignedByteRange{0, 255, "unsigned byte integer is less than minimum",
                                   "unsigned byte integer is greater than maximum"};
constexpr Range kSignedCharRange{-128, 127, "signed char is less than minimum", "signed char is greater than maximum"};

bool inRange(Kv_long x, const Range &r) noexcept {
    // Both bounds are allowed values: with kShortRange 32767 passes, while 32768 selects the
    // `above` message.
    const char *message = x < r.lo ? r.below : x > r.hi ? r.above : nullptr;
    if (message) KvErr_SetString(KvExc_OverflowError, message);
    return !message;
}

/// The 32-bit conversion, the range, then the index; stored as T.
template <class T, const Range &R>
int convertRanged(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    Kv_long x;
    // The chain stops at the first failure, so one error is set. For 'B', 300 passes the 32-bit
    // conversion and then fails against 255; once the range holds, the cast to T loses nothing.
    if (!asLong32(v, &x) || !inRange(x, R) || !indexStillValid(a, index)) return -1;
    put<T>(out, static_cast<T>(x));
    return 0;
}

int convertSignedChar(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    // The parser's short range first, then the index, then the char range.
    Kv_long x;
    // 40000 is reported as a bad short, while 200 passes that range and is reported as a bad char.
    // If the array has shrunk, 200 gives IndexError, since the index is tested between the two.
    if (!asLong32(v, &x) || !inRange(x, kShortRange) || !indexStillValid(a, index) ||
        !inRange(x, kSignedCharRange))
        return -1;
    put<int8_t>(out, static_cast<int8_t>(x));
    return 0;
}

// The array and index go unused because no conversion of the value runs here that could shrink the
// array.
int convertCodePoint(KvObject *v, void *out, ArrayObject *, Kv_ssize_t) noexcept {
    if (!KvUnicode_Check(v)) {
        KvErr_Format(KvExc_TypeError, "array item must be a unicode character, not %T", v);
        return -1;
    }
    Kv_ssize_t n = KvUnicode_GetLength(v);
    if (n != 1) {
        KvErr_Format(KvExc_TypeError, "array item must be a unicode character, not a string of length %zd", n);
        return -1;
    }
    put<uint32_t>(out, KvUnicode_ReadChar(v, 0));
    return 0;
}

// Serves both 'i' and 'l'. No separate range test is needed, because the conversion already yields
// 32 bits or fails.
int convertInt32(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    Kv_long x;
    if (!asLong32(v, &x)) return -1;
    if (!indexStillValid(a, index)) return -1;
    put<int32_t>(out, x);
    return 0;
}

/// An int as is, anything else through its __index__.
Ref asIndex(KvObject *v) noexcept { return KvLong_Check(v) ? Ref::borrow(v) : Ref{_KvNumber_Index(v)}; }

int convertUInt32(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    Ref n = asIndex(v);
    if (!n) return -1;
    Kv_ulong x = KvLong_AsUnsignedLong(n.get());
    // All bits set is the legal item 4294967295, so the pending error decides whether this is a
    // failure.
    if (x == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return -1;
    if (!indexStillValid(a, index)) return -1;
    put<uint32_t>(out, x);
    return 0;
}

int convertInt64(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    long long x = KvLong_AsLongLong(v);
    if (x == -1 && KvErr_Occurred()) return -1;
    if (!indexStillValid(a, index)) return -1;
    put<int64_t>(out, x);
    return 0;
}

int convertUInt64(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    Ref n = asIndex(v);
    if (!n) return -1;
    unsigned long long x = KvLong_AsUnsignedLongLong(n.get());
    if (x == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return -1;
    if (!indexStillValid(a, index)) return -1;
    put<uint64_t>(out, x);
    return 0;
}

bool asDouble(KvObject *v, double *out) noexcept {
    *out = KvFloat_AsDouble(v);
    return !(*out == -1.0 && KvErr_Occurred());
}

int convertHalf(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    double x;
    if (!asDouble(v, &x)) return -1;
    // Packing can fail, and its error then takes precedence over a lapsed index. Writing to `out`
    // before the index check is harmless because it is not the array's storage.
    if (KvFloat_Pack2(x, static_cast<char *>(out), 1) < 0) return -1;
    return indexStillValid(a, index) ? 0 : -1;
}

int convertFloat(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    double x;
    if (!asDouble(v, &x)) return -1;
    // Packing, unlike a plain cast to float, can report a value that does not fit.
    if (KvFloat_Pack4(x, static_cast<char *>(out), 1) < 0) return -1;
    return indexStillValid(a, index) ? 0 : -1;
}

int convertDouble(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    double x;
    if (!asDouble(v, &x)) return -1;
    if (!indexStillValid(a, index)) return -1;
    put<double>(out, x);
    return 0;
}

bool asComplex(KvObject *v, KvComplexValue *out) noexcept {
    *out = KvComplex_AsCComplex(v);
    // The real part alone carries the error mark; -1.0 there with no error pending is an ordinary
    // value.
    return !(out->real == -1.0 && KvErr_Occurred());
}

int convertComplexFloat(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    KvComplexValue c;
    if (!asComplex(v, &c)) return -1;
    char *p = static_cast<char *>(out);
    // If the second pack fails, `out` holds half an item, which setItem discards with its buffer.
    if (KvFloat_Pack4(c.real, p, 1) < 0 || KvFloat_Pack4(c.imag, p + 4, 1) < 0) return -1;
    return indexStillValid(a, index) ? 0 : -1;
}

int convertComplexDouble(KvObject *v, void *out, ArrayObject *a, Kv_ssize_t index) noexcept {
    KvComplexValue c;
    if (!asComplex(v, &c)) return -1;
    if (!indexStillValid(a, index)) return -1;
    double parts[2] = {c.real, c.imag};
    std::memcpy(out, parts, sizeof parts);
    return 0;
}

// ---- compare_items ----

template <class T>
int compareRaw(const void *left, const void *right, Kv_ssize_t count) noexcept {
    const char *l = static_cast<const char *>(left);
    const char *r = static_cast<const char *>(right);
    // Items are compared as T rather than as bytes: little-endian 256 is 00 01 and 1 is 01 00, so
    // a bytewise comparison would order them wrongly. A count of 0 compares equal.
    for (Kv_ssize_t i = 0; i < count; ++i) {
        T x, y;
        std::memcpy(&x, l + i * static_cast<Kv_ssize_t>(sizeof(T)), sizeof(T));
        std::memcpy(&y, r + i * static_cast<Kv_ssize_t>(sizeof(T)), sizeof(T));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

// Row order matters: integerDescrFor keeps the last match, so 'l' wins over 'i' and 'L' over 'I'.
// 'w' has a raw comparison but is not marked as an integer, which keeps it out of that search. The
// last row ends the scans.
const ArrayDescr kDescriptors[] = {
    {"b", 1, getSigned<int8_t>, convertSignedChar, compareRaw<int8_t>, 1, 1},
    {"B", 1, getUnsigned<uint8_t>, convertRanged<uint8_t, kUnsignedByteRange>, compareRaw<uint8_t>, 1, 0},
    {"w", 4, getCodePoint, convertCodePoint, compareRaw<uint32_t>, 0, 0},
    {"h", 2, getSigned<int16_t>, convertRanged<int16_t, kShortRange>, compareRaw<int16_t>, 1, 1},
    {"H", 2, getUnsigned<uint16_t>, convertRanged<uint16_t, kUnsignedShortRange>, compareRaw<uint16_t>, 1, 0},
    {"i", 4, getSigned<int32_t>, convertInt32, compareRaw<int32_t>, 1, 1},
    {"I", 4, getUnsigned<uint32_t>, convertUInt32, compareRaw<uint32_t>, 1, 0},
    {"l", 4, getSigned<int32_t>, convertInt32, compareRaw<int32_t>, 1, 1},
    {"L", 4, getUnsigned<uint32_t>, convertUInt32, compareRaw<uint32_t>, 1, 0},
    {"q", 8, getSigned<int64_t>, convertInt64, compareRaw<int64_t>, 1, 1},
    {"Q", 8, getUnsigned<uint64_t>, convertUInt64, compareRaw<uint64_t>, 1, 0},
    {"e", 2, getHalf, convertHalf, nullptr, 0, 0},
    {"f", 4, getFloat, convertFloat, nullptr, 0, 0},
    {"d", 8, getDouble, convertDouble, nullptr, 0, 0},
    {"Zf", 8, getComplexFloat, convertComplexFloat, nullptr, 0, 0},
    {"Zd", 16, getComplexDouble, convertComplexDouble, nullptr, 0, 0},
    {"", 0, nullptr, nullptr, nullptr, 0, 0},
};

const ArrayDescr *findDescr(const char *typecode) noexcept {
    for (const ArrayDescr *d = kDescriptors; d->typecode[0]; ++d)
        if (std::strcmp(d->typecode, typecode) == 0) return d;
    return nullptr;
}

int nativeMachineCode(const ArrayDescr *descr) noexcept {
    // Codes are shared: 'I' and 'L' are both 6, 'i' and 'l' both 8. A code therefore describes the
    // layout but does not identify the typecode, and a pickle carries both.
    static const struct {
        const char *typecode;
        int code;
    } kCodes[] = {{"B", 0},  {"b", 1},  {"H", 2},  {"h", 4},  {"I", 6},  {"L", 6},   {"i", 8},  {"l", 8},
                  {"Q", 10}, {"q", 12}, {"f", 14}, {"d", 16}, {"w", 20}, {"Zf", 22}, {"Zd", 24}, {"e", 26}};
    for (const auto &c : kCodes)
        if (std::strcmp(c.typecode, descr->typecode) == 0) return c.code;
    // reduceExMethod answers -1 by pickling the items as a list.
    return -1;
}

int setItem(ArrayObject *a, Kv_ssize_t index, KvObject *value) noexcept {
    alignas(8) unsigned char buf[kMaxItemSize];
    // The destination address is worked out after convert returns, because code run by the
    // conversion may have moved the storage.
    if (a->descr->convert(value, buf, a, index) < 0) return -1;
    std::memcpy(itemPtr(a, index), buf, static_cast<size_t>(a->descr->itemsize));
    return 0;
}

}  // namespace kv::array

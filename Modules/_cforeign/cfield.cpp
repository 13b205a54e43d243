// Modules/_cforeign/cfield.cpp: the accessors of every type code (how a Kavrel value is
// stored into native memory and read back) and cforeign.CField, the descriptor a structure
// or union holds for each member. Widths follow the target platform, not the host compiler:
// "l" and "L" are 32 bits, wide characters are UTF-16 units and "g" is a double.

#include "cforeign.h"
#include "internal/floatpack.h"
#include "winapi.h"

#include <string.h>
#include <type_traits>

namespace kv::cforeign {
namespace {

// ---- integers ----

// The low 64 bits of an integer (or an object with __index__), truncating silently.
bool lowBits(KvObject *value, uint64_t *out) noexcept {
    uint64_t bits = 0;
    // Only a negative result counts as failure. A non-negative one is accepted whatever its size,
    // and that lets integers wider than 64 bits through with their upper part cut off.
    if (KvLong_AsNativeBytes(value, &bits, sizeof bits, 3 | 16) < 0) return false;
    *out = bits;
    return true;
}

// Unpacks the bit count from the value built by cfieldPackedSize. A plain field passes its byte
// size instead, which is below 65536 for an integer type, so the count comes out as 0 and marks
// "not a bit field".
int bitCount(int64_t packed) noexcept { return static_cast<int>(packed >> 16); }
// The low 16 bits hold the position of the field's lowest bit. It has a meaning only when bitCount
// is not 0; for a plain field these same bits are the byte size.
int bitPos(int64_t packed) noexcept { return static_cast<int>(packed & 0xFFFF); }

// Reverses the byte order of one unsigned integer, with the branch picked at compile time from its
// width. A single byte has no order and comes back unchanged. Applying it twice restores the
// value, which intSetSwapped relies on.
template <class U>
U byteSwap(U v) noexcept {
    if constexpr (sizeof(U) == 1) return v;
    else if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(v));
    else return static_cast<U>(__builtin_bswap64(v));
}

// Returns the word to store when value is written into old. For a bit field only its own n bits
// change, so neighbours sharing the storage unit survive. With n = 3, p = 2, old = 0xFF and value
// = 5, the mask is 7, the cleared word is 0xE3 and the result is 0xE3 | 0x14 = 0xF7.
template <class U>
U mergeBits(U old, uint64_t value, int64_t packed) noexcept {
    int n = bitCount(packed);
    // A plain field replaces the whole word. The cast keeps the low bits, so 300 stored in 8 bits
    // becomes 44. Returning here also keeps the shift by n - 1 below from getting a negative
    // count.
    if (n == 0) return static_cast<U>(value);
    int p = bitPos(packed);
    // Shifting 2 by n - 1 rather than 1 by n keeps the count below the width when the field fills
    // the type. For n = 64 the 2 is shifted out, leaving 0, and subtracting 1 gives all ones; a
    // shift by 64 would be undefined.
    U mask = static_cast<U>((static_cast<U>(2) << (n - 1)) - 1);
    return static_cast<U>((old & static_cast<U>(~static_cast<U>(mask << p))) |
                          static_cast<U>((static_cast<U>(value) & mask) << p));
}

// Setter for integers in native byte order. It is a read, merge and write of the full sizeof(T)
// bytes, even for a bit field of one bit, so the whole storage unit must be accessible memory.
template <class T>
KvObject *intSet(void *address, KvObject *value, int64_t packed) noexcept {
    using U = std::make_unsigned_t<T>;
    uint64_t bits;
    // Conversion comes first, so a value that is not an integer leaves the memory untouched.
    if (!lowBits(value, &bits)) return nullptr;
    U old;
    // Copying through a local works at any alignment, whereas a dereferenced T pointer would need
    // address to be aligned for T.
    memcpy(&old, address, sizeof old);
    U stored = mergeBits<U>(old, bits, packed);
    memcpy(address, &stored, sizeof stored);
    return Kv_NewRef(Kv_None);
}

// Shared tail of intGet and intGetSwapped: takes the storage unit already in native order,
// extracts the bit field if there is one and builds the integer object. T decides the signedness,
// while raw stays unsigned so that the left shift is well defined.
template <class T>
KvObject *intFromStored(std::make_unsigned_t<T> raw, int64_t packed) noexcept {
    constexpr int W = sizeof(T) * 8;
    int n = bitCount(packed);
    T v;
    if (n) {
        // The field's top bit goes to the top of T; shifting back down then extends the sign
        // for the signed codes and fills with zeros for the unsigned ones.
        int p = bitPos(packed);
        // Example for 8 bits with p = 2, n = 3 and raw = 0x14: shifting left by 3 gives 0xA0, then
        // shifting right by 5 gives -3 for int8_t and 5 for uint8_t. Both counts stay non-negative
        // because cfieldNew rejects a field whose offset plus size exceeds the type's width.
        v = static_cast<T>(static_cast<T>(raw << (W - p - n)) >> (W - n));
    } else {
        v = static_cast<T>(raw);
    }
    // Two constructors are needed because a uint64_t above the signed maximum would turn negative
    // if it went through long long.
    if constexpr (std::is_signed_v<T>) return KvLong_FromLongLong(static_cast<long long>(v));
    else return KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}

// Getter for integers in native byte order. It loads the whole storage unit and leaves bit
// extraction and sign handling to intFromStored.
template <class T>
KvObject *intGet(void *address, int64_t packed) noexcept {
    std::make_unsigned_t<T> raw;
    memcpy(&raw, address, sizeof raw);
    return intFromStored<T>(raw, packed);
}

// Setter for integers held in the opposite byte order. It differs from intSet only in the two
// swaps around the merge.
template <class T>
KvObject *intSetSwapped(void *address, KvObject *value, int64_t packed) noexcept {
    using U = std::make_unsigned_t<T>;
    uint64_t bits;
    if (!lowBits(value, &bits)) return nullptr;
    U old;
    memcpy(&old, address, sizeof old);
    // The old word is swapped to native order before merging because bit positions count from the
    // low end of the native value. The second swap returns it to storage order. Merging into the
    // unswapped word would overwrite bits of other fields.
    U stored = byteSwap<U>(mergeBits<U>(byteSwap<U>(old), bits, packed));
    memcpy(address, &stored, sizeof stored);
    return Kv_NewRef(Kv_None);
}

// Getter for the opposite byte order. The swap comes before extraction, so the bit position
// applies to the native value: bytes 12 34 load as 0x3412 on a little-endian machine and become
// 0x1234.
template <class T>
KvObject *intGetSwapped(void *address, int64_t packed) noexcept {
    std::make_unsigned_t<T> raw;
    memcpy(&raw, address, sizeof raw);
    return intFromStored<T>(byteSwap(raw), packed);
}

// ---- floating point ----

bool toDouble(KvObject *value, double *out) noexcept {
    // The value -1.0 is both a legal result and the error marker, so only a pending exception
    // tells them apart. For the same reason this must not be called with an exception already
    // pending.
    double d = KvFloat_AsDouble(value);
    if (d == -1.0 && KvErr_Occurred()) return false;
    *out = d;
    return true;
}

// The unnamed last parameter is the packed size. Floating-point accessors ignore it, as their
// width is fixed by the C type.
KvObject *doubleSet(void *address, KvObject *value, int64_t) noexcept {
    double d;
    if (!toDouble(value, &d)) return nullptr;
    memcpy(address, &d, sizeof d);
    return Kv_NewRef(Kv_None);
}
KvObject *doubleGet(void *address, int64_t) noexcept {
    double d;
    memcpy(&d, address, sizeof d);
    return KvFloat_FromDouble(d);
}
KvObject *floatSet(void *address, KvObject *value, int64_t) noexcept {
    double d;
    if (!toDouble(value, &d)) return nullptr;
    float f = static_cast<float>(d);   // out of range becomes an infinity
    memcpy(address, &f, sizeof f);
    return Kv_NewRef(Kv_None);
}
// Reads 4 bytes and widens them to double, which represents every float value exactly. A round
// trip can still differ from the original: 0.1 stored as a float reads back as about
// 0.10000000149.
KvObject *floatGet(void *address, int64_t) noexcept {
    float f;
    memcpy(&f, address, sizeof f);
    return KvFloat_FromDouble(f);
}
KvObject *doubleSetSwapped(void *address, KvObject *value, int64_t) noexcept {
    double d;
    if (!toDouble(value, &d)) return nullptr;
    // The packing call writes straight into the field. A negative result is passed on as failure,
    // with the exception left for the caller.
    if (KvFloat_Pack8(d, static_cast<char *>(address), 0) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}
KvObject *doubleGetSwapped(void *address, int64_t) noexcept {
    double d = KvFloat_Unpack8(static_cast<const char *>(address), 0);
    if (d == -1.0 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(d);
}
KvObject *floatSetSwapped(void *address, KvObject *value, int64_t) noexcept {
    double d;
    if (!toDouble(value, &d)) return nullptr;
    // Narrowing to 4 bytes is left to the packing call, which can report failure. In floatSet the
    // narrowing is a plain cast with no failure path.
    if (KvFloat_Pack4(d, static_cast<char *>(address), 0) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}
KvObject *floatGetSwapped(void *address, int64_t) noexcept {
    double d = KvFloat_Unpack4(static_cast<const char *>(address), 0);
    if (d == -1.0 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(d);
}

// ---- truth values ----

KvObject *boolSet(void *address, KvObject *value, int64_t) noexcept {
    // Truth testing can run code of the object and raise, which shows as a negative result. It is
    // checked before the write, so the old value stays on failure.
    int t = KvObject_IsTrue(value);
    if (t < 0) return nullptr;
    *static_cast<uint8_t *>(address) = t ? 1 : 0;
    return Kv_NewRef(Kv_None);
}
KvObject *boolGet(void *address, int64_t) noexcept {
    // A non-zero byte of whatever value reads as true, so memory filled by native code need not
    // hold exactly 1.
    return KvBool_FromLong(*static_cast<uint8_t *>(address) != 0);
}
KvObject *vboolSet(void *address, KvObject *value, int64_t) noexcept {
    int t = KvObject_IsTrue(value);
    if (t < 0) return nullptr;
    // True is stored as -1, which sets all 16 bits, the form Windows uses for a true VARIANT_BOOL.
    // vboolGet accepts other non-zero values as well.
    int16_t v = t ? -1 : 0;
    memcpy(address, &v, sizeof v);
    return Kv_NewRef(Kv_None);
}
KvObject *vboolGet(void *address, int64_t) noexcept {
    int16_t v;
    memcpy(&v, address, sizeof v);
    return KvBool_FromLong(v != 0);
}

// ---- characters ----

constexpr const char kCharExpected[] =
    "one character bytes, bytearray, or an integer in range(256) expected";

// Stores one byte taken from a bytes object, a bytearray or an integer from 0 to 255. Empty and
// longer sequences are rejected with their length in the message, and nothing is written on a
// failing path.
KvObject *charSet(void *address, KvObject *value, int64_t) noexcept {
    if (KvBytes_Check(value)) {
        if (KvBytes_GET_SIZE(value) != 1) {
            KvErr_Format(KvExc_TypeError, "%s, not bytes of length %zd", kCharExpected, KvBytes_GET_SIZE(value));
            return nullptr;
        }
        *static_cast<char *>(address) = KvBytes_AS_STRING(value)[0];
        return Kv_NewRef(Kv_None);
    }
    if (KvByteArray_Check(value)) {
        if (KvByteArray_GET_SIZE(value) != 1) {
            KvErr_Format(KvExc_TypeError, "%s, not bytearray of length %zd", kCharExpected,
                         KvByteArray_GET_SIZE(value));
            return nullptr;
        }
        *static_cast<char *>(address) = KvByteArray_AS_STRING(value)[0];
        return Kv_NewRef(Kv_None);
    }
    if (KvLong_Check(value)) {
        int overflow = 0;
        long long v = KvLong_AsLongLongAndOverflow(value, &overflow);
        // A result of -1 may be the number itself, an overflow or a real error. The pending
        // exception singles out the error; the other two fall through to the range test.
        if (v == -1 && KvErr_Occurred()) return nullptr;
        // The overflow flag has to be tested along with v, since v does not hold the number when
        // it fails to fit in 64 bits.
        if (overflow || v < 0 || v > 255) {
            KvErr_SetString(KvExc_TypeError, "integer not in range(256)");
            return nullptr;
        }
        *static_cast<unsigned char *>(address) = static_cast<unsigned char>(v);
        return Kv_NewRef(Kv_None);
    }
    KvErr_Format(KvExc_TypeError, "%s, not %T", kCharExpected, value);
    return nullptr;
}
// The length is fixed at 1, so a zero byte comes back as a bytes object holding one NUL, not as an
// empty one.
KvObject *charGet(void *address, int64_t) noexcept {
    return KvBytes_FromStringAndSize(static_cast<const char *>(address), 1);
}

// Stores exactly one UTF-16 unit. The string's length in characters is not enough to decide,
// because a character above U+FFFF takes two units.
KvObject *wcharSet(void *address, KvObject *value, int64_t) noexcept {
    if (!KvUnicode_Check(value)) {
        KvErr_Format(KvExc_TypeError, "a unicode character expected, not instance of %T", value);
        return nullptr;
    }
    // Room for two units is enough to tell one from more than one. The string "ab" and a single
    // character that needs a surrogate pair both yield 2, and the empty string yields 0.
    Kv_wchar units[2];
    Kv_ssize_t n = KvUnicode_AsWideChar(value, units, 2);
    if (n < 0) return nullptr;
    if (n != 1) {
        // One character that did not convert to one unit is a surrogate pair, for which a message
        // about the length would be misleading.
        if (KvUnicode_GetLength(value) == 1)
            KvErr_Format(KvExc_TypeError, "the string %A cannot be converted to a single wchar_t character", value);
        else
            KvErr_Format(KvExc_TypeError, "a unicode character expected, not a string of length %zd",
                         KvUnicode_GetLength(value));
        return nullptr;
    }
    memcpy(address, &units[0], sizeof(Kv_wchar));
    return Kv_NewRef(Kv_None);
}
KvObject *wcharGet(void *address, int64_t) noexcept {
    Kv_wchar w;
    memcpy(&w, address, sizeof w);
    return KvUnicode_FromWideChar(&w, 1);
}

// ---- text held in place (character-array fields) ----

KvObject *inplaceBytesSet(void *address, KvObject *value, int64_t size) noexcept {
    if (!KvBytes_Check(value)) {
        KvErr_Format(KvExc_TypeError, "expected bytes, %s found", KV_TYPE(value)->tp_name);
        return nullptr;
    }
    const char *data = KvBytes_AS_STRING(value);
    // The length runs to the first NUL, so b"ab\0cd" counts as 2 and the bytes after the NUL are
    // neither stored nor measured against the capacity.
    int64_t n = static_cast<int64_t>(strlen(data));
    if (n > size) {
        KvErr_Format(KvExc_ValueError, "bytes too long (%zd, maximum length %zd)", static_cast<Kv_ssize_t>(n),
                     static_cast<Kv_ssize_t>(size));
        return nullptr;
    }
    // The terminator is copied only when there is room for it. With size 4, b"abc" writes 4 bytes
    // including the NUL, while b"abcd" fills the array without one. Bytes beyond the terminator
    // keep their old content.
    memcpy(address, data, static_cast<size_t>(n < size ? n + 1 : n));
    return Kv_NewRef(Kv_None);
}
KvObject *inplaceBytesGet(void *address, int64_t size) noexcept {
    const char *p = static_cast<const char *>(address);
    // The search is bounded by size because a completely filled array has no terminator. In that
    // case the whole array is the value.
    const void *nul = memchr(p, 0, static_cast<size_t>(size));
    int64_t n = nul ? static_cast<const char *>(nul) - p : size;
    return KvBytes_FromStringAndSize(p, n);
}

KvObject *inplaceWideSet(void *address, KvObject *value, int64_t size) noexcept {
    if (!KvUnicode_Check(value)) {
        KvErr_Format(KvExc_TypeError, "unicode string expected instead of %s instance", KV_TYPE(value)->tp_name);
        return nullptr;
    }
    Kv_ssize_t units = KvUnicode_AsWideChar(value, nullptr, 0);   // includes the terminator
    if (units < 0) return nullptr;
    // The count from the sizing call includes the terminator. It is removed here so that a text
    // filling the array exactly is still accepted.
    --units;
    // The size arrives in bytes while the limit is in UTF-16 units: 8 bytes hold 4 units, and a
    // character outside the basic plane uses up two of them.
    int64_t capacity = size / static_cast<int64_t>(sizeof(Kv_wchar));
    if (units > capacity) {
        KvErr_Format(KvExc_ValueError, "string too long (%zd, maximum length %zd)", units,
                     static_cast<Kv_ssize_t>(capacity));
        return nullptr;
    }
    // Asks for the terminator only if it fits. With a capacity of 4, a text of 3 units copies 4
    // and a text of 4 units copies 4 with no terminator.
    Kv_ssize_t copy = units < capacity ? units + 1 : units;
    if (KvUnicode_AsWideChar(value, static_cast<Kv_wchar *>(address), copy) < 0) return nullptr;
    return Kv_NewRef(value);
}
// Counterpart of inplaceWideSet. It stops at the first zero unit or at the capacity, whichever
// comes first, so an array filled to the end reads back whole.
KvObject *inplaceWideGet(void *address, int64_t size) noexcept {
    const Kv_wchar *p = static_cast<const Kv_wchar *>(address);
    int64_t capacity = size / static_cast<int64_t>(sizeof(Kv_wchar));
    int64_t n = 0;
    while (n < capacity && p[n] != 0) ++n;
    return KvUnicode_FromWideChar(p, n);
}

// ---- pointers ----

void storePointer(void *address, const void *p) noexcept { memcpy(address, &p, sizeof p); }
void *loadPointer(const void *address) noexcept {
    void *p;
    memcpy(&p, address, sizeof p);
    return p;
}

// Stores a char pointer from None, a bytes object or an integer address. The result is None when
// there is nothing to keep alive.
KvObject *bytesPtrSet(void *address, KvObject *value, int64_t) noexcept {
    if (value == Kv_None) {
        storePointer(address, nullptr);
        return Kv_NewRef(Kv_None);
    }
    if (KvBytes_Check(value)) {
        // The field points into the bytes object's own buffer with no copy made. The object is
        // returned so that the caller can hold it; once it is freed, the stored pointer dangles.
        storePointer(address, KvBytes_AS_STRING(value));
        return Kv_NewRef(value);
    }
    if (KvLong_Check(value)) {
        uint64_t bits;
        if (!lowBits(value, &bits)) return nullptr;
        // The address is written as all 8 bytes of bits, so the slot must be 8 bytes wide, the
        // pointer size of a 64-bit target.
        memcpy(address, &bits, sizeof bits);
        return Kv_NewRef(Kv_None);
    }
    KvErr_Format(KvExc_TypeError, "bytes or integer address expected instead of %s instance",
                 KV_TYPE(value)->tp_name);
    return nullptr;
}
KvObject *bytesPtrGet(void *address, int64_t) noexcept {
    const char *p = static_cast<const char *>(loadPointer(address));
    if (!p) return Kv_NewRef(Kv_None);
    // The pointed-to memory is read up to its first NUL, so a stored address must lead to
    // terminated text. The result is a copy, independent of the field afterwards.
    return KvBytes_FromStringAndSize(p, static_cast<Kv_ssize_t>(strlen(p)));
}

// The capsule is created and opened under this name. Both uses must share it, or textCopyRelease
// would not get the pointer back to free.
constexpr const char kTextCopyCapsule[] = "_cforeign/cfield kvmem";

void textCopyRelease(KvObject *capsule) noexcept {
    KvMem_Free(KvCapsule_GetPointer(capsule, kTextCopyCapsule));
}

// Stores a wchar_t pointer. A string has no UTF-16 buffer to point into here, so unlike
// bytesPtrSet this makes a copy and hands its ownership to a capsule.
KvObject *widePtrSet(void *address, KvObject *value, int64_t) noexcept {
    if (value == Kv_None) {
        storePointer(address, nullptr);
        return Kv_NewRef(Kv_None);
    }
    if (KvLong_Check(value)) {
        uint64_t bits;
        if (!lowBits(value, &bits)) return nullptr;
        memcpy(address, &bits, sizeof bits);
        return Kv_NewRef(Kv_None);
    }
    if (!KvUnicode_Check(value)) {
        KvErr_Format(KvExc_TypeError, "unicode string or integer address expected instead of %s instance",
                     KV_TYPE(value)->tp_name);
        return nullptr;
    }
    // This count includes the terminator, so the allocation and the second conversion both cover
    // it and widePtrGet finds its end.
    Kv_ssize_t units = KvUnicode_AsWideChar(value, nullptr, 0);
    if (units < 0) return nullptr;
    auto *copy = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(units) * sizeof(Kv_wchar)));
    if (!copy) return KvErr_NoMemory();
    if (KvUnicode_AsWideChar(value, copy, units) < 0) {
        KvMem_Free(copy);
        return nullptr;
    }
    KvObject *capsule = KvCapsule_New(copy, kTextCopyCapsule, textCopyRelease);
    // Until the capsule exists nothing else owns the copy, so it is freed by hand here. After that
    // point only the capsule's destructor may free it.
    if (!capsule) {
        KvMem_Free(copy);
        return nullptr;
    }
    // The pointer is stored as the last step, so a failed conversion or allocation leaves the old
    // one in place. It stays valid only while the returned capsule lives.
    storePointer(address, copy);
    return capsule;
}
KvObject *widePtrGet(void *address, int64_t) noexcept {
    const Kv_wchar *p = static_cast<const Kv_wchar *>(loadPointer(address));
    if (!p) return Kv_NewRef(Kv_None);
    Kv_ssize_t n = 0;
    while (p[n] != 0) ++n;
    return KvUnicode_FromWideChar(p, n);
}

// Stores a BSTR that the field itself owns. The setter returns None because no object has to be
// kept alive, and it frees the previous string on replacement. The slot must therefore hold null
// or a valid BSTR beforehand.
KvObject *bstrSet(void *address, KvObject *value, int64_t) noexcept {
    win::BSTR fresh = nullptr;
    if (value != Kv_None) {
        if (!KvUnicode_Check(value)) {
            KvErr_Format(KvExc_TypeError, "unicode string expected instead of %s instance", KV_TYPE(value)->tp_name);
            return nullptr;
        }
        Kv_ssize_t size = 0;
        Kv_wchar *wide = KvUnicode_AsWideCharString(value, &size);
        if (!wide) return nullptr;
        // SysAllocStringLen takes a 32-bit length. Without this test the cast below would wrap,
        // and a shorter string would be stored silently.
        if (size > UINT32_MAX) {
            KvMem_Free(wide);
            KvErr_SetString(KvExc_ValueError, "String too long for BSTR");
            return nullptr;
        }
        fresh = win::SysAllocStringLen(wide, static_cast<uint32_t>(size));
        // The BSTR is a separate copy, so the temporary buffer is released before the result is
        // tested and neither outcome leaks it.
        KvMem_Free(wide);
        if (!fresh) return KvErr_NoMemory();
    }
    // The old string is released only after the new one exists, so a failed conversion or
    // allocation leaves the field as it was. Assigning None comes here with fresh still null,
    // which frees the old string and clears the field.
    auto *old = static_cast<win::BSTR>(loadPointer(address));
    if (old) win::SysFreeString(old);
    storePointer(address, fresh);
    return Kv_NewRef(Kv_None);
}
KvObject *bstrGet(void *address, int64_t) noexcept {
    auto *p = static_cast<win::BSTR>(loadPointer(address));
    if (!p) return Kv_NewRef(Kv_None);
    // The length comes from the BSTR's own prefix and not from a search for zero, so embedded NUL
    // characters survive the round trip.
    return KvUnicode_FromWideChar(p, win::SysStringLen(p));
}

// Accepts None or an integer address. Other objects are refused even if they define __index__,
// because the integer type check comes before lowBits.
KvObject *voidPtrSet(void *address, KvObject *value, int64_t) noexcept {
    if (value == Kv_None) {
        storePointer(address, nullptr);
        return Kv_NewRef(Kv_None);
    }
    if (!KvLong_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "cannot be converted to pointer");
        return nullptr;
    }
    uint64_t bits;
    if (!lowBits(value, &bits)) return nullptr;
    memcpy(address, &bits, sizeof bits);
    return Kv_NewRef(Kv_None);
}
KvObject *voidPtrGet(void *address, int64_t) noexcept {
    void *p = loadPointer(address);
    // Null maps to None and not to 0, so writing 0 and reading the field back gives None.
    if (!p) return Kv_NewRef(Kv_None);
    return KvLong_FromVoidPtr(p);
}

// Stores the object's address without adding a reference on behalf of the field. The reference
// returned belongs to the caller, and the stored pointer is valid only as long as something holds
// the object.
KvObject *objectSet(void *address, KvObject *value, int64_t) noexcept {
    storePointer(address, value);
    return Kv_NewRef(value);
}
KvObject *objectGet(void *address, int64_t) noexcept {
    auto *obj = static_cast<KvObject *>(loadPointer(address));
    if (!obj) {
        // A null slot is an error here, not None, as None would be a real stored object. An
        // exception that is already pending is kept and not replaced.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "KvObject is NULL");
        return nullptr;
    }
    return Kv_NewRef(obj);
}

// The table, indexed by the code's character. Filled at every module initialisation with
// the same values, so concurrent interpreters never see a half-filled entry change.
FieldFormat gTable[128];
// Their code members stay null, which formatLookup reads as "not available".
FieldFormat gComplexZ[3];   // "Zd", "Zf", "Zg": recognised, never filled

// Registers the accessors of one code. The swapped pair defaults to null for types that have no
// byte-swapped form. The code must be below 128, the size of both tables.
void fill(char code, ffi_type *t, Setter s, Getter g, Setter ss = nullptr, Getter gs = nullptr) noexcept {
    // Static storage keeps the text that f.code points to alive. The second char of an entry is
    // never written and stays zero, so every code is a terminated string of one character.
    static char codes[128][2];
    codes[static_cast<unsigned char>(code)][0] = code;
    FieldFormat &f = gTable[static_cast<unsigned char>(code)];
    f.pffi = t;
    f.setter = s;
    f.getter = g;
    f.setter_swapped = ss;
    f.getter_swapped = gs;
    f.code = codes[static_cast<unsigned char>(code)];
}

}  // namespace

// Terminated list of the type codes, empty until formatTableSetup has run.
char simpleTypeCodes[32];

void formatTableSetup() noexcept {
    // One-byte integers have no byte order, so the plain accessors serve as the swapped ones too.
    fill('b', &ffi_type_sint8, intSet<int8_t>, intGet<int8_t>, intSet<int8_t>, intGet<int8_t>);
    fill('B', &ffi_type_uint8, intSet<uint8_t>, intGet<uint8_t>, intSet<uint8_t>, intGet<uint8_t>);
    fill('c', &ffi_type_sint8, charSet, charGet);
    fill('h', &ffi_type_sint16, intSet<int16_t>, intGet<int16_t>, intSetSwapped<int16_t>, intGetSwapped<int16_t>);
    fill('H', &ffi_type_uint16, intSet<uint16_t>, intGet<uint16_t>, intSetSwapped<uint16_t>,
         intGetSwapped<uint16_t>);
    fill('i', &ffi_type_sint32, intSet<int32_t>, intGet<int32_t>, intSetSwapped<int32_t>, intGetSwapped<int32_t>);
    fill('I', &ffi_type_uint32, intSet<uint32_t>, intGet<uint32_t>, intSetSwapped<uint32_t>,
         intGetSwapped<uint32_t>);
    fill('l', &ffi_type_sint32, intSet<int32_t>, intGet<int32_t>, intSetSwapped<int32_t>, intGetSwapped<int32_t>);
    fill('L', &ffi_type_uint32, intSet<uint32_t>, intGet<uint32_t>, intSetSwapped<uint32_t>,
         intGetSwapped<uint32_t>);
    fill('q', &ffi_type_sint64, intSet<int64_t>, intGet<int64_t>, intSetSwapped<int64_t>, intGetSwapped<int64_t>);
    fill('Q', &ffi_type_uint64, intSet<uint64_t>, intGet<uint64_t>, intSetSwapped<uint64_t>,
         intGetSwapped<uint64_t>);
    fill('f', &ffi_type_float, floatSet, floatGet, floatSetSwapped, floatGetSwapped);
    fill('d', &ffi_type_double, doubleSet, doubleGet, doubleSetSwapped, doubleGetSwapped);
    fill('g', &ffi_type_double, doubleSet, doubleGet);
    fill('?', &ffi_type_uint8, boolSet, boolGet, intSet<uint8_t>, intGet<uint8_t>);
    fill('v', &ffi_type_sint16, vboolSet, vboolGet);
    fill('u', &ffi_type_sint16, wcharSet, wcharGet);
    // The codes s and U take a capacity in bytes as their last argument. They are left out of the
    // order list below, and cfieldNew assigns them to fields that are character arrays.
    fill('s', &ffi_type_pointer, inplaceBytesSet, inplaceBytesGet);
    fill('U', &ffi_type_pointer, inplaceWideSet, inplaceWideGet);
    fill('z', &ffi_type_pointer, bytesPtrSet, bytesPtrGet);
    fill('Z', &ffi_type_pointer, widePtrSet, widePtrGet);
    fill('X', &ffi_type_pointer, bstrSet, bstrGet);
    fill('P', &ffi_type_pointer, voidPtrSet, voidPtrGet);
    fill('O', &ffi_type_pointer, objectSet, objectGet);
    static const char order[] = "cbBhHiIlLdfuzZqQPXOv?g";
    // Copies 22 codes and the terminator, 23 bytes in total. The list must stay below 32
    // characters to fit simpleTypeCodes.
    memcpy(simpleTypeCodes, order, sizeof order);
}

// Finds the entry for a type code string, or returns null without setting an exception for a null,
// empty or unknown code.
const FieldFormat *formatLookup(const char *code) noexcept {
    if (!code || !code[0]) return nullptr;
    unsigned char c = static_cast<unsigned char>(code[0]);
    if (code[1] != '\0') {
        if (c == 'Z' && code[2] == '\0') {
            const char *sub = strchr("dfg", code[1]);
            if (sub && code[1]) {
                const FieldFormat &f = gComplexZ[sub - "dfg"];
                return f.code ? &f : nullptr;
            }
        }
        return nullptr;
    }
    // The range test must come first, as the table has only 128 entries. A null code marks a
    // character that was never registered.
    if (c >= 128 || !gTable[c].code) return nullptr;
    return &gTable[c];
}

// Direct table access for a code below 128, with null for one not registered. cfieldNew also
// compares the returned address to recognise character types.
Getter formatGetter(char code) noexcept { return gTable[static_cast<unsigned char>(code)].getter; }
Setter formatSetter(char code) noexcept { return gTable[static_cast<unsigned char>(code)].setter; }

// ---- cforeign.CField ----

namespace {

CFieldObject *asField(KvObject *op) noexcept { return reinterpret_cast<CFieldObject *>(op); }

}  // namespace

// Builds the size argument that cfieldGet and cfieldSet hand on. A bit field of 3 bits at position
// 2 gives (3 << 16) | 2 = 196610, and a plain 4-byte field gives 4. bitCount and bitPos undo this,
// so the three must change together.
int64_t cfieldPackedSize(const CFieldObject *f) noexcept {
    if (f->bit_size) return (static_cast<int64_t>(f->bit_size) << 16) | f->bit_offset;
    return f->byte_size;
}

namespace {

// Converts an index-like object, raising OverflowError when it does not fit. A result of -1 is
// legal and counts as failure only with an exception pending.
bool indexArg(KvObject *value, int64_t *out) noexcept {
    Kv_ssize_t v = KvNumber_AsSsize_t(value, KvExc_OverflowError);
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

// Checks all arguments before allocating the descriptor, so the bit-field accessors can rely on
// the ranges established here. The arguments are keyword-only.
KvObject *cfieldNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *kwlist[] = {"name", "type", "byte_size", "byte_offset", "index", "_internal_use",
                                   "bit_size", "bit_offset", nullptr};
    KvObject *name = nullptr, *ftype = nullptr, *byteSizeObj = nullptr, *byteOffsetObj = nullptr,
             *indexObj = nullptr, *internalObj = nullptr, *bitSizeObj = Kv_None, *bitOffsetObj = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOO:CField", const_cast<char **>(kwlist), &name,
                                     &ftype, &byteSizeObj, &byteOffsetObj, &indexObj, &internalObj, &bitSizeObj,
                                     &bitOffsetObj))
        return nullptr;
    // The parser treats all arguments as optional, so the missing ones are found here by their
    // null pointers. The order must match the first six names in kwlist, which supply the name in
    // the message.
    KvObject *required[] = {name, ftype, byteSizeObj, byteOffsetObj, indexObj, internalObj};
    for (int i = 0; i < 6; ++i) {
        if (!required[i]) {
            KvErr_Format(KvExc_TypeError, "CField() missing required keyword-only argument: '%s'", kwlist[i]);
            return nullptr;
        }
    }
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("CField", "argument 'name'", "str", name);
        return nullptr;
    }
    int internalUse = KvObject_IsTrue(internalObj);
    if (internalUse < 0) return nullptr;
    ForeignState *st = static_cast<ForeignState *>(KvType_GetModuleState(type));
    if (!st) return nullptr;
    int64_t byteSize, byteOffset, index;
    if (!indexArg(byteSizeObj, &byteSize) || !indexArg(byteOffsetObj, &byteOffset) || !indexArg(indexObj, &index))
        return nullptr;
    if (!internalUse) {
        // Named by the class itself: the type of the class would only say "type".
        KvErr_Format(KvExc_TypeError, "cannot create %s object", type->tp_name);
        return nullptr;
    }
    if (byteSize < 0) {
        KvErr_Format(KvExc_ValueError, "byte size of field %R must not be negative, got %zd", name,
                     static_cast<Kv_ssize_t>(byteSize));
        return nullptr;
    }
    StgInfo *info = stginfoOfType(st, ftype);
    if (!info) {
        KvErr_Format(KvExc_TypeError, "type of field %R must be a C type", name);
        return nullptr;
    }
    // Integer accessors copy sizeof(T) bytes whatever size was declared, so the declared size has
    // to agree with the type's own.
    if (byteSize != info->size) {
        KvErr_Format(KvExc_ValueError, "byte size of field %R (%zd) does not match type size (%zd)", name,
                     static_cast<Kv_ssize_t>(byteSize), static_cast<Kv_ssize_t>(info->size));
        return nullptr;
    }
    Kv_ssize_t bitSize = 0, bitOffset = 0;
    if (bitSizeObj != Kv_None) {
        unsigned short kind = info->ffi.type;
        bool intKind = kind == FFI_TYPE_UINT8 || kind == FFI_TYPE_SINT8 || kind == FFI_TYPE_UINT16 ||
                       kind == FFI_TYPE_SINT16 || kind == FFI_TYPE_UINT32 || kind == FFI_TYPE_SINT32 ||
                       kind == FFI_TYPE_UINT64 || kind == FFI_TYPE_SINT64;
        // The codes c and u are registered with signed integer ffi types, so the kind alone would
        // let them pass as integers. Comparing the getter is what singles them out.
        bool charLike = (kind == FFI_TYPE_SINT8 || kind == FFI_TYPE_SINT16 || kind == FFI_TYPE_SINT32) &&
                        (info->getter == formatGetter('c') || info->getter == formatGetter('u'));
        if (!intKind || charLike) {
            KvErr_Format(KvExc_TypeError, "bit fields not allowed for type %s",
                         reinterpret_cast<KvTypeObject *>(ftype)->tp_name);
            return nullptr;
        }
        if (byteSize > 100) {
            KvErr_Format(KvExc_ValueError, "bit field %R size too large, got %zd", name,
                         static_cast<Kv_ssize_t>(byteSize));
            return nullptr;
        }
        bitSize = KvLong_AsSsize_t(bitSizeObj);
        if (bitSize == -1 && KvErr_Occurred()) return nullptr;
        // The size is stored in a uint8_t, hence the limit of 255. Zero is refused because a
        // bit_size of 0 marks a plain field throughout.
        if (bitSize < 1 || bitSize > 255) {
            KvErr_Format(KvExc_ValueError, "bit size of field %R out of range, got %zd", name, bitSize);
            return nullptr;
        }
        bitOffset = KvLong_AsSsize_t(bitOffsetObj);
        if (bitOffset == -1 && KvErr_Occurred()) return nullptr;
        if (bitOffset < 0 || bitOffset > 255) {
            KvErr_Format(KvExc_ValueError, "bit offset of field %R out of range, got %zd", name, bitOffset);
            return nullptr;
        }
        // The field must lie inside one storage unit: offset 30 with size 3 in a 4-byte type gives
        // 33 > 32 and is refused. This keeps the shift counts in mergeBits and intFromStored
        // within range.
        if (bitSize + bitOffset > byteSize * 8) {
            KvErr_Format(KvExc_ValueError, "bit field %R overflows its type (%zd + %zd > %zd)", name, bitOffset,
                         bitSize, static_cast<Kv_ssize_t>(byteSize * 8));
            return nullptr;
        }
    } else if (bitOffsetObj != Kv_None) {
        KvErr_Format(KvExc_ValueError, "field %R: bit_offset must be specified if bit_size is", name);
        return nullptr;
    }
    // From here on the Ref owns the new object, so the early returns below release it through
    // cfieldDealloc. Only release() at the end passes ownership to the caller.
    Ref self{type->tp_alloc(type, 0)};
    if (!self) return nullptr;
    CFieldObject *f = asField(self.get());
    if (!(f->name = KvUnicode_FromObject(name))) return nullptr;
    f->type = Kv_NewRef(ftype);
    f->byte_offset = byteOffset;
    f->byte_size = byteSize;
    f->index = index;
    f->bit_size = static_cast<uint8_t>(bitSize);
    f->bit_offset = static_cast<uint8_t>(bitOffset);
    // An array of c or u reads and writes as text held in place, so it gets the accessors s or U
    // here. This function assigns no accessor for other field types.
    if (isArrayType(st, ftype) && info->item_type) {
        StgInfo *item = stginfoOfType(st, info->item_type);
        if (!item) {
            KvErr_SetString(KvExc_TypeError, "has no _stginfo_");
            return nullptr;
        }
        if (item->getter == formatGetter('c')) {
            f->getter = formatGetter('s');
            f->setter = formatSetter('s');
        } else if (item->getter == formatGetter('u')) {
            f->getter = formatGetter('U');
            f->setter = formatSetter('U');
        }
    }
    return self.release();
}

KvObject *cfieldGet(KvObject *op, KvObject *inst, KvObject *) noexcept {
    // Access through the class has no instance, and the descriptor returns itself so that its
    // offset and size can be inspected.
    if (!inst) return Kv_NewRef(op);
    CFieldObject *f = asField(op);
    ForeignState *st = static_cast<ForeignState *>(KvType_GetModuleState(KV_TYPE(op)));
    // This check must precede the cast below, since a descriptor can be called by hand with an
    // unrelated object whose layout has no data pointer.
    if (!isCData(st, inst)) {
        KvErr_SetString(KvExc_TypeError, "not a ctype instance");
        return nullptr;
    }
    auto *cd = reinterpret_cast<CDataObject *>(inst);
    // The field's address is the instance's data plus the byte offset. A bit position is not part
    // of the address but travels in the packed size.
    return cdataGetValue(st, f->type, f->getter, inst, f->index, cfieldPackedSize(f), cd->data + f->byte_offset);
}

int cfieldSet(KvObject *op, KvObject *inst, KvObject *value) noexcept {
    CFieldObject *f = asField(op);
    ForeignState *st = static_cast<ForeignState *>(KvType_GetModuleState(KV_TYPE(op)));
    if (!isCData(st, inst)) {
        KvErr_SetString(KvExc_TypeError, "not a ctype instance");
        return -1;
    }
    // A null value is how the slot receives a delete request. Native memory has no "absent" state,
    // so it is refused.
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "can't delete attribute");
        return -1;
    }
    auto *cd = reinterpret_cast<CDataObject *>(inst);
    return cdataSetValue(st, cd, f->type, f->setter, value, f->index, cfieldPackedSize(f),
                         cd->data + f->byte_offset);
}

KvObject *cfieldRepr(KvObject *op) noexcept {
    CFieldObject *f = asField(op);
    const char *tname = reinterpret_cast<KvTypeObject *>(f->type)->tp_name;
    if (f->bit_size)
        return KvUnicode_FromFormat("<%T %R type=%s, ofs=%zd, bit_size=%zd, bit_offset=%zd>", op, f->name, tname,
                                    static_cast<Kv_ssize_t>(f->byte_offset), static_cast<Kv_ssize_t>(f->bit_size),
                                    static_cast<Kv_ssize_t>(f->bit_offset));
    return KvUnicode_FromFormat("<%T %R type=%s, ofs=%zd, size=%zd>", op, f->name, tname,
                                static_cast<Kv_ssize_t>(f->byte_offset), static_cast<Kv_ssize_t>(f->byte_size));
}

// Reports the references that can form cycles. The object's own type is included because
// cfieldDealloc shows that an instance holds a reference to it; the name is a string and cannot
// refer back.
int cfieldTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asField(op)->type);
    return 0;
}

int cfieldClear(KvObject *op) noexcept {
    Kv_CLEAR(asField(op)->type);
    Kv_CLEAR(asField(op)->name);
    return 0;
}

// The type is read first because op is gone after tp_free. Untracking precedes cfieldClear so that
// the collector does not visit a half-cleared object, and the type's reference is dropped last
// because tp_free is reached through it.
void cfieldDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    cfieldClear(op);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvObject *getName(KvObject *op, void *) noexcept { return Kv_NewRef(asField(op)->name); }
KvObject *getType(KvObject *op, void *) noexcept { return Kv_NewRef(asField(op)->type); }
KvObject *getOffset(KvObject *op, void *) noexcept { return KvLong_FromLongLong(asField(op)->byte_offset); }
KvObject *getByteSize(KvObject *op, void *) noexcept { return KvLong_FromLongLong(asField(op)->byte_size); }
KvObject *getBitOffset(KvObject *op, void *) noexcept { return KvLong_FromLong(asField(op)->bit_offset); }
// For a bit field this is the packed number, 196610 for 3 bits at position 2, and not a byte
// count. getByteSize gives the size of the storage unit.
KvObject *getSize(KvObject *op, void *) noexcept { return KvLong_FromLongLong(cfieldPackedSize(asField(op))); }
KvObject *getBitSize(KvObject *op, void *) noexcept {
    CFieldObject *f = asField(op);
    // A plain field reports its full width, so 4 bytes give 32.
    return KvLong_FromLongLong(f->bit_size ? f->bit_size : f->byte_size * 8);
}
KvObject *getIsBitfield(KvObject *op, void *) noexcept { return KvBool_FromLong(asField(op)->bit_size != 0); }
KvObject *getIsAnonymous(KvObject *op, void *) noexcept { return KvBool_FromLong(asField(op)->anonymous & 1); }

KvGetSetEntry cfieldGetSets[] = {
    {"name", getName, nullptr, "name of this field", nullptr},
    {"type", getType, nullptr, "type of this field", nullptr},
    {"offset", getOffset, nullptr, "offset in bytes of this field (same as byte_offset)", nullptr},
    {"byte_offset", getOffset, nullptr, "offset in bytes of this field. For bitfields: excludes bit_offset.",
     nullptr},
    {"byte_size", getByteSize, nullptr, "size of this field in bytes", nullptr},
    {"bit_offset", getBitOffset, nullptr,
     "additional offset in bits (relative to byte_offset); zero for non-bitfields", nullptr},
    {"size", getSize, nullptr,
     "size in bytes of this field. For bitfields, this is a legacy packed value; use byte_size instead",
     nullptr},
    {"bit_size", getBitSize, nullptr, "size of this field in bits", nullptr},
    {"is_bitfield", getIsBitfield, nullptr, "true if this is a bitfield", nullptr},
    {"is_anonymous", getIsAnonymous, nullptr, "true if this field is anonymous", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The entry with id 0 ends the list and must stay last.
KvSlotEntry cfieldSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(cfieldNew)},
    {Kv_tp_descr_get, reinterpret_cast<void *>(cfieldGet)},
    {Kv_tp_descr_set, reinterpret_cast<void *>(cfieldSet)},
    {Kv_tp_repr, reinterpret_cast<void *>(cfieldRepr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(cfieldTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(cfieldClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(cfieldDealloc)},
    {Kv_tp_getset, cfieldGetSets},
    {Kv_tp_doc, const_cast<char *>("Structure/Union member")},
    {0, nullptr},
};

}  // namespace

KvType_Spec cfieldSpec = {"cforeign.CField", static_cast<int32_t>(sizeof(CFieldObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, cfieldSlots};

// Makes a new descriptor for the same member as seen from an enclosing structure. Offsets and
// indexes add up: a member at offset 4 and index 1, copied with offset 8 and index 2, lands at
// offset 12 and index 3. The source already holds checked values, so cfieldNew is bypassed.
// Returns null if allocation fails.
KvObject *newCFieldCopy(ForeignState *st, CFieldObject *src, int64_t index, int64_t offset) noexcept {
    KvTypeObject *type = st->cfield_type;
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    CFieldObject *f = asField(op);
    f->byte_offset = offset + src->byte_offset;
    f->byte_size = src->byte_size;
    f->index = index + src->index;
    // The copy takes its own references to type and name, since cfieldClear drops both for each
    // descriptor separately.
    f->type = Kv_NewRef(src->type);
    f->getter = src->getter;
    f->setter = src->setter;
    f->anonymous = src->anonymous;
    // The bit position is relative to the storage unit, so it is copied unchanged while the byte
    // offset moves.
    f->bit_size = src->bit_size;
    f->bit_offset = src->bit_offset;
    f->name = Kv_NewRef(src->name);
    return op;
}

}  // namespace kv::cforeign

// Objects/long_bytes.cpp: ints as fixed-length byte arrays (either order, either
// signedness), the native-bytes interface, fixed-width and unsigned argument
// conversions, digit export and the integer writer.

#include <cstring>

#include "Kavrel.h"
#include "internal/long.h"
#include "internal/typeobject.h"

namespace kv {
namespace {

// Low n bytes of the two's-complement value of v, least significant first when little,
// bytes beyond the value filled with the sign. Returns whether any value bits were left
// over (the value did not fit the n bytes as two's complement of its own sign).
bool writeTwosComplement(KvLongObject *v, unsigned char *buf, Kv_ssize_t n, bool little) noexcept {
    // Cuts the magnitude into bytes from the lowest digit up, negating on the way when the value
    // is negative. A false result is no proof of a signed fit: 200 in one byte gives 0xC8 with
    // nothing left over, so callers test the top bit themselves.
    bool negative = longIsNegative(v);
    Kv_ssize_t nd = longDigitCount(v);
    twodigits accum = 0;
    int bits = 0;
    // The +1 of two's complement enters at digit 0 and moves up while inverted digits overflow.
    // For -2^30 digit 0 inverts to all ones, wraps to 0 and hands the carry to digit 1.
    twodigits carry = 1;
    Kv_ssize_t written = 0;
    auto put = [&](unsigned char byte) {
        Kv_ssize_t pos = little ? written : n - 1 - written;
        buf[pos] = byte;
        written++;
    };
    bool leftover = false;
    for (Kv_ssize_t i = 0; i < nd; i++) {
        twodigits d = v->long_value.ob_digit[i];
        if (negative) {
            d = (d ^ kDigitMask) + carry;
            carry = d >> kDigitBits;
            d &= kDigitMask;
        }
        accum |= d << bits;
        bits += kDigitBits;
        // Fewer than 8 bits stay pending between digits, so accum holds at most 37 bits. The first
        // digit yields three bytes and leaves 6 bits.
        while (bits >= 8) {
            if (written < n) {
                put(static_cast<unsigned char>(accum & 0xff));
            } else if ((accum & 0xff) != (negative ? 0xff : 0)) {
                leftover = true;
            }
            accum >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) {
        // Top partial byte: sign-extend it.
        if (negative) accum |= (~static_cast<twodigits>(0)) << bits;
        if (written < n) {
            put(static_cast<unsigned char>(accum & 0xff));
        } else if ((accum & 0xff) != (negative ? 0xff : 0)) {
            leftover = true;
        }
    }
    while (written < n) put(negative ? 0xff : 0);
    return leftover;
}

// Argument converters report success as 1 and failure, with an exception set, as 0. The value goes
// through a local because KvLong_AsNativeBytes writes truncated bytes even when the int does not
// fit; ptr is written on success only.
template <typename T>
int unsignedConverter(KvObject *obj, void *ptr, const char *message) noexcept {
    T value = 0;
    Kv_ssize_t r = KvLong_AsNativeBytes(obj, &value, sizeof(T), 31);
    if (r < 0) return 0;
    if (static_cast<size_t>(r) > sizeof(T)) {
        KvErr_SetString(KvExc_OverflowError, message);
        return 0;
    }
    *static_cast<T *>(ptr) = value;
    return 1;
}

// Same path as unsignedConverter, but with the caller's flags and with 0 for success and -1 for
// failure. On failure out keeps its old content.
template <typename T>
int fixedWidth(KvObject *obj, T *out, int flags, const char *message) noexcept {
    T value = 0;
    Kv_ssize_t r = KvLong_AsNativeBytes(obj, &value, sizeof(T), flags);
    if (r < 0) return -1;
    if (static_cast<size_t>(r) > sizeof(T)) {
        KvErr_SetString(KvExc_OverflowError, message);
        return -1;
    }
    *out = value;
    return 0;
}

// 30 and 4 are the digit width and digit size that KvLong_GetInfo also reports, and the digit
// count in _KvLong_FromByteArray rests on the same 30. They have to change together.
const KvLongLayoutRecord kLayout = {30, 4, -1, -1};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Strips padding at the significant end, then fills digits from the least significant byte.
// Negative input is negated on the way, because an int stores its magnitude and sign apart.
KvObject *_KvLong_FromByteArray(const unsigned char *bytes, size_t n, int little_endian, int is_signed) noexcept {
    if (n == 0) return smallInt(0);
    const unsigned char *msb = little_endian ? bytes + n - 1 : bytes;
    int incr = little_endian ? -1 : 1;  // from the most significant towards the least
    bool negative = is_signed && (*msb & 0x80);
    // Drop most significant bytes without information.
    size_t m = n;
    unsigned char pad = negative ? 0xff : 0x00;
    const unsigned char *p = msb;
    while (m > 0 && *p == pad) {
        p += incr;
        m--;
    }
    // For the signed little-endian bytes 00 FF (-256), stripping leaves 00, and negating that byte
    // alone carries out of the top and gives 0. With one 0xFF kept the carry lands there and gives
    // 0x100. It also stops -1, whose bytes are all 0xFF, from ending as m == 0.
    if (negative && m < n) m++;  // keep one 0xFF so the sign survives
    if (m == 0) return smallInt(0);
    // Rounds 8 * m / 30 up without forming 8 * m, which could overflow: 30 bytes make exactly 8
    // digits. For m = 5 it gives (40 + 29) / 30 = 2.
    Kv_ssize_t ndigits = static_cast<Kv_ssize_t>((m / 30) * 8 + ((m % 30) * 8 + 29) / 30);
    KvLongObject *v = _KvLong_New(ndigits);
    if (!v) return nullptr;
    const unsigned char *lsb = little_endian ? bytes : bytes + n - 1;
    int up = little_endian ? 1 : -1;
    twodigits accum = 0;
    int bits = 0;
    twodigits carry = 1;
    Kv_ssize_t idigit = 0;
    for (size_t i = 0; i < m; i++, lsb += up) {
        twodigits byte = *lsb;
        if (negative) {
            byte = (byte ^ 0xff) + carry;
            carry = byte >> 8;
            byte &= 0xff;
        }
        accum |= byte << bits;
        bits += 8;
        if (bits >= kDigitBits) {
            v->long_value.ob_digit[idigit++] = static_cast<digit>(accum & kDigitMask);
            accum >>= kDigitBits;
            bits -= kDigitBits;
        }
    }
    if (bits > 0 && idigit < ndigits) v->long_value.ob_digit[idigit++] = static_cast<digit>(accum);
    while (idigit < ndigits) v->long_value.ob_digit[idigit++] = 0;
    // The kept 0xFF or the rounded-up count can leave a zero digit on top, so trimming has to
    // follow.
    longSetSignAndSize(v, negative ? -1 : 1, ndigits);
    v = _KvLong_TrimZeroDigits(v);
    return _KvLong_CanonicalSmall(v);
}

// Returns -1 when the value does not fit, without an exception if with_exceptions is off. A
// negative value for an unsigned target is refused before bytes is touched; on overflow the
// truncated bytes have already been written.
int _KvLong_AsByteArray(KvLongObject *v, unsigned char *bytes, size_t n, int little_endian, int is_signed,
                        int with_exceptions) noexcept {
    bool negative = longIsNegative(v);
    if (negative && !is_signed) {
        if (with_exceptions) KvErr_SetString(KvExc_OverflowError, "can't convert negative int to unsigned");
        return -1;
    }
    bool leftover = writeTwosComplement(v, bytes, static_cast<Kv_ssize_t>(n), little_endian);
    bool overflow = leftover;
    if (!overflow && n > 0) {
        unsigned char top = little_endian ? bytes[n - 1] : bytes[0];
        if (is_signed) {
            // The top stored bit must agree with the sign as well: 200 in one byte is 0xC8, which
            // would read back as -56.
            overflow = ((top & 0x80) != 0) != negative;
        }
    } else if (!overflow && n == 0) {
        // Needed for -1: its bytes are all sign fill, so writeTwosComplement reports nothing left
        // over even for an empty buffer.
        overflow = !longIsZero(v);
    }
    if (overflow) {
        if (with_exceptions) KvErr_SetString(KvExc_OverflowError, "int too big to convert");
        return -1;
    }
    return 0;
}

// Writes the low n bytes and returns the size needed, or -1 with an exception. A result above n
// means the buffer holds a truncated value, so callers compare before using it. For a compact
// value the size can be a flat 8 rather than the tightest one.
Kv_ssize_t KvLong_AsNativeBytes(KvObject *vv, void *buffer, Kv_ssize_t n, int flags) noexcept {
    // A null buffer is a bad call whatever n is: a size query (n = 0) still passes a buffer.
    if (!vv || !buffer || n < 0) {
        KvErr_BadInternalCall();
        return -1;
    }
    // -1 selects the defaults and is tested before the flag bits, since as a bit pattern it would
    // switch on every flag. Native order is taken to be little-endian.
    bool little = flags == -1 || (flags & KV_NB_NATIVE) || (flags & KV_NB_LITTLE);
    KvObject *owned = nullptr;
    if (!KvLong_Check(vv)) {
        if (flags == -1 || !(flags & KV_NB_USE_INDEX)) {
            KvErr_Format(KvExc_TypeError, "expect int, got %T", vv);
            return -1;
        }
        // A new reference that must live until the digits have been read; the exits below release
        // it.
        owned = _KvNumber_Index(vv);
        if (!owned) return -1;
        vv = owned;
    }
    KvLongObject *v = asLong(vv);
    Kv_ssize_t result;
    if (flags != -1 && (flags & KV_NB_NO_NEGATIVE) && longIsNegative(v)) {
        KvErr_SetString(KvExc_ValueError, "Cannot convert negative int");
        Kv_XDECREF(owned);
        return -1;
    }
    // The answer for a non-negative value that needs the top bit of the buffer: n if an unsigned
    // reading is accepted, else n + 1 to show that the sign bit is lacking.
    Kv_ssize_t u = (flags == -1 || (flags & KV_NB_UNSIGNED_OK)) ? n : n + 1;
    unsigned char *buf = static_cast<unsigned char *>(buffer);
    if (longIsCompact(v)) {
        int64_t c = longCompactValue(v);
        if (n <= 0) {
            result = 8;
        } else if (n > 8) {
            writeTwosComplement(v, buf, n, little);
            result = 8;
        } else {
            writeTwosComplement(v, buf, n, little);
            int bits = static_cast<int>(8 * n);
            // n == 8 is tested first because 1 << 63 does not fit int64_t. With n = 1, 100 gives
            // 1, 200 gives u, and 300 or -200 give 8.
            bool fitsSigned = n == 8 || (c >= -(int64_t(1) << (bits - 1)) && c < (int64_t(1) << (bits - 1)));
            bool fitsUnsigned = c >= 0 && (bits >= 63 || c < (int64_t(1) << bits));
            if (fitsSigned) result = n;
            else if (c <= 0 || !fitsUnsigned) result = 8;
            else result = u;
        }
    } else {
        int64_t b = _KvLong_NumBits(vv);
        // Magnitude bits plus a sign bit, rounded up to bytes: 63 bits need 8, 64 bits need 9.
        Kv_ssize_t need = static_cast<Kv_ssize_t>(b / 8 + 1);
        if (n <= 0) {
            result = need;
        } else {
            writeTwosComplement(v, buf, n, little);
            result = need;
            // need can be one byte too high here in two cases: a non-negative value read as
            // unsigned, and the signed minimum, such as -2^63 for n = 8, whose bytes are 0x80 on
            // top and zeros below.
            if (need == n + 1 && b % 8 == 0) {
                if (longIsNegative(v)) {
                    unsigned char top = little ? buf[n - 1] : buf[0];
                    bool minimum = top == 0x80;
                    for (Kv_ssize_t i = 0; minimum && i < n; i++) {
                        Kv_ssize_t pos = little ? i : n - 1 - i;
                        if (i < n - 1 && buf[pos] != 0) minimum = false;
                    }
                    if (minimum) result = n;
                } else {
                    result = u;
                }
            }
        }
    }
    Kv_XDECREF(owned);
    return result;
}

// Signed unless KV_NB_UNSIGNED_OK is set: a single 0xFF becomes -1 by default and 255 with that
// flag. A null buffer is refused even for n = 0.
KvObject *KvLong_FromNativeBytes(const void *buffer, size_t n, int flags) noexcept {
    if (!buffer) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    bool little = flags == -1 || (flags & KV_NB_NATIVE) || (flags & KV_NB_LITTLE);
    bool isSigned = flags == -1 || !(flags & KV_NB_UNSIGNED_OK);
    return _KvLong_FromByteArray(static_cast<const unsigned char *>(buffer), n, little, isSigned);
}

// Takes just the byte order from flags; the bytes are read as unsigned whatever else is set.
KvObject *KvLong_FromUnsignedNativeBytes(const void *buffer, size_t n, int flags) noexcept {
    if (!buffer) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    bool little = flags == -1 || (flags & KV_NB_NATIVE) || (flags & KV_NB_LITTLE);
    return _KvLong_FromByteArray(static_cast<const unsigned char *>(buffer), n, little, 0);
}

int KvLong_AsInt32(KvObject *obj, int32_t *value) noexcept {
    return fixedWidth(obj, value, 19, "Kavrel int too large to convert to C int32_t");
}
int KvLong_AsInt64(KvObject *obj, int64_t *value) noexcept {
    return fixedWidth(obj, value, 19, "Kavrel int too large to convert to C int64_t");
}
int KvLong_AsUInt32(KvObject *obj, uint32_t *value) noexcept {
    return fixedWidth(obj, value, 31, "Kavrel int too large to convert to C uint32_t");
}
int KvLong_AsUInt64(KvObject *obj, uint64_t *value) noexcept {
    return fixedWidth(obj, value, 31, "Kavrel int too large to convert to C uint64_t");
}

int _KvLong_UnsignedShort_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint16_t>(obj, ptr, "Kavrel int too large for C unsigned short");
}
int _KvLong_UnsignedInt_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint32_t>(obj, ptr, "Kavrel int too large for C unsigned int");
}
int _KvLong_UnsignedLong_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint32_t>(obj, ptr, "Kavrel int too large for C unsigned long");
}
int _KvLong_UnsignedLongLong_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint64_t>(obj, ptr, "Kavrel int too large for C unsigned long long");
}
int _KvLong_Size_t_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint64_t>(obj, ptr, "Kavrel int too large for C size_t");
}
int _KvLong_UInt8_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint8_t>(obj, ptr, "Kavrel int too large for C uint8_t");
}
int _KvLong_UInt16_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint16_t>(obj, ptr, "Kavrel int too large for C uint16_t");
}
int _KvLong_UInt32_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint32_t>(obj, ptr, "Kavrel int too large for C uint32_t");
}
int _KvLong_UInt64_Converter(KvObject *obj, void *ptr) noexcept {
    return unsignedConverter<uint64_t>(obj, ptr, "Kavrel int too large for C uint64_t");
}

// A value that fits long long is returned directly, with digits left null by the memset. A larger
// one exposes the int's own digit array without a copy, so callers test digits to tell the two
// apart.
int KvLong_Export(KvObject *obj, KvLongExportRecord *rec) noexcept {
    std::memset(rec, 0, sizeof(*rec));
    if (!KvLong_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "expect int, got %T", obj);
        return -1;
    }
    int overflow;
    long long value = KvLong_AsLongLongAndOverflow(obj, &overflow);
    if (!overflow) {
        rec->value = value;
        return 0;
    }
    KvLongObject *v = asLong(obj);
    rec->negative = longIsNegative(v) ? 1 : 0;
    rec->ndigits = longDigitCount(v);
    if (rec->ndigits < 1) rec->ndigits = 1;
    rec->digits = v->long_value.ob_digit;
    // digits points into obj; this reference keeps the array alive until KvLong_FreeExport.
    rec->_reserved = Kv_NEWREF(obj);
    return 0;
}

// The digits pointer must not be used after this. Clearing the field makes a second call do
// nothing.
void KvLong_FreeExport(KvLongExportRecord *rec) noexcept { Kv_CLEAR(rec->_reserved); }

const KvLongLayoutRecord *KvLong_GetNativeLayout(void) noexcept { return &kLayout; }

// The writer is the unfinished int itself under another type. The caller fills all ndigits
// entries, least significant first and below 2^30 (the value 2^30 is 0, 1), then calls either
// Finish or Discard.
KvLongWriter *KvLongWriter_Create(int negative, Kv_ssize_t ndigits, void **digits) noexcept {
    if (ndigits <= 0) {
        KvErr_SetString(KvExc_ValueError, "ndigits must be positive");
        *digits = nullptr;
        return nullptr;
    }
    KvLongObject *v = _KvLong_New(ndigits);
    if (!v) {
        *digits = nullptr;
        return nullptr;
    }
    if (negative) longSetSignAndSize(v, -1, ndigits);
    *digits = v->long_value.ob_digit;
    return reinterpret_cast<KvLongWriter *>(v);
}

// Zero digits on top are allowed and trimmed here. The result may be a different object, so
// neither the writer nor its digit pointer may be used afterwards.
KvObject *KvLongWriter_Finish(KvLongWriter *writer) noexcept {
    KvLongObject *v = reinterpret_cast<KvLongObject *>(writer);
    v = _KvLong_TrimZeroDigits(v);
    return _KvLong_CanonicalSmall(v);
}

void KvLongWriter_Discard(KvLongWriter *writer) noexcept {
    Kv_XDECREF(reinterpret_cast<KvObject *>(writer));
}

}  // extern "C"

// ---- sys.int_info

namespace kv {
namespace {

KvTypeObject intInfoType;

// Order matters: KvLong_GetInfo fills the slots by position, and the null entry ends the list.
KvStructSequence_FieldDef intInfoFields[] = {
    {"bits_per_digit", "size of a digit in bits"},
    {"sizeof_digit", "size in bytes of the C type used to represent a digit"},
    {"default_max_str_digits", "maximum string conversion digits limitation"},
    {"str_digits_check_threshold", "minimum positive value for int_max_str_digits"},
    {nullptr, nullptr},
};

KvStructSequence_Description intInfoDesc = {
    "sys.int_info",
    "sys.int_info\n\nA named tuple that holds information about Kavrel's\ninternal representation of integers.  "
    "The attributes are read only.",
    intInfoFields,
    4,
};

}  // namespace
}  // namespace kv

extern "C" {

KvStatus _KvLong_InitTypes(KvInterpreterState *interp) noexcept {
    if (_KvStructSequence_ReadyBuiltin(interp, &kv::intInfoType, &kv::intInfoDesc, 0) < 0) {
        return KvStatus{1, "_KvLong_InitTypes", "can't init int info type", 0};
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvLong_FiniInfoType(KvInterpreterState *interp) noexcept {
    // Without a tp_name the type has not been readied, so there is nothing to tear down.
    if (!kv::intInfoType.tp_name) return;
    _KvStaticType_FiniForInterp(interp, &kv::intInfoType, 1, _KvInterpreterState_Main() == interp);
}

KvObject *KvLong_GetInfo(void) noexcept {
    KvObject *info = KvStructSequence_New(&kv::intInfoType);
    if (!info) return nullptr;
    const long values[4] = {30, 4, 4300, 640};
    for (int i = 0; i < 4; i++) {
        KvObject *v = KvLong_FromLong(static_cast<Kv_long>(values[i]));
        if (!v) {
            // Releasing info also drops the entries stored so far.
            Kv_DECREF(info);
            return nullptr;
        }
        KvStructSequence_SetItem(info, i, v);
    }
    return info;
}

}  // extern "C"

/* Include/longobject.h: arbitrary-precision integers. */
#ifndef KV_LONGOBJECT_H
#define KV_LONGOBJECT_H

#include "object.h"

/* Stores an integer as one tag word plus an array of 30-bit digits, and declares the conversions
   between that form and C numbers, raw bytes and text. The struct layout and its two inline
   helpers are hidden when Kv_LIMITED_INTERFACE is defined, so such code works through the exported
   functions. Where the layout is visible, a value of at most one digit can be read inline once it
   is known to be compact. Longer values go through the conversions, or through the export record
   and the writer, which deal in digit arrays. */
KV_BEGIN_DECLS

/* Sign and magnitude in base 2^30. lv_tag: bits 0-1 sign code (0 positive, 1 zero,
   2 negative), bit 2 the small-int flag, bits 3-63 the digit count. */
typedef uint32_t kvdigit;
#ifndef Kv_LIMITED_INTERFACE
/* Sign and size share one word, so a single comparison can test the size whatever the sign. For -5
   with the small-int flag clear, lv_tag is (1 << 3) | 2 = 10 and ob_digit[0] is 5. */
typedef struct KvLongValue {
    uint64_t lv_tag;
    /* Declared with one element, but longer numbers need further digits directly after it, so
       sizeof does not give their size. For the same reason long_value must stay the last member of
       KvLongObject. */
    kvdigit ob_digit[1];
} KvLongValue;
typedef struct KvLongObject {
    KvObject ob_base;
    KvLongValue long_value;
} KvLongObject;
#define KvLong_SHIFT 30
/* A digit lies between 0 and 2^30 - 1. The two spare bits of a kvdigit let two digits and a carry
   be added without overflow: at most 2 * (2^30 - 1) + 1 = 2^31 - 1. */
#define KvLong_BASE ((kvdigit)1 << KvLong_SHIFT)
#define KvLong_MASK ((kvdigit)(KvLong_BASE - 1))
#define _KvLong_SIGN_MASK 3
/* Two sign bits and the small-int flag; lv_tag >> 3 gives the digit count. The compact test is
   therefore lv_tag < 16: a count of 0 or 1 with whatever low bits. */
#define _KvLong_NON_SIZE_BITS 3
/* Compact: at most one digit. */
KV_INLINE int _KvLong_IsCompact(const KvLongObject *op) { return op->long_value.lv_tag < (2 << _KvLong_NON_SIZE_BITS); }
/* Call only after _KvLong_IsCompact has answered 1: just ob_digit[0] is read, so a longer number
   would silently lose its other digits. */
KV_INLINE Kv_ssize_t _KvLong_CompactValue(const KvLongObject *op) {
    /* Maps sign codes 0, 1, 2 to 1, 0, -1; tag 10 gives 1 - 2 = -1. The cast keeps the subtraction
       signed, as 1 - 2 would wrap in uint64_t. */
    Kv_ssize_t sign = 1 - (Kv_ssize_t)(op->long_value.lv_tag & _KvLong_SIGN_MASK);
    return sign * (Kv_ssize_t)op->long_value.ob_digit[0];
}
#endif

/* requested by lead */
/* 0 with *sign set to -1, 0 or 1; -1 with TypeError "expect int, got %T" for a non-int. */
KV_EXPORT int KvLong_GetSign(KvObject *v, int *sign) KV_NOEXCEPT;
KV_EXPORT int KvLong_IsPositive(KvObject *v) KV_NOEXCEPT;
KV_EXPORT int KvLong_IsNegative(KvObject *v) KV_NOEXCEPT;
KV_EXPORT int KvLong_IsZero(KvObject *v) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int KvUnstable_Long_IsCompact(const KvLongObject *v) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvUnstable_Long_CompactValue(const KvLongObject *v) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvLong_FromInt32(int32_t v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromUInt32(uint32_t v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromInt64(int64_t v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromUInt64(uint64_t v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromVoidPtr(void *p) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromDouble(double v) KV_NOEXCEPT;
KV_EXPORT long long KvLong_AsLongLongAndOverflow(KvObject *v, int *overflow) KV_NOEXCEPT;
KV_EXPORT size_t KvLong_AsSize_t(KvObject *v) KV_NOEXCEPT;
KV_EXPORT Kv_ulong KvLong_AsUnsignedLongMask(KvObject *v) KV_NOEXCEPT;
KV_EXPORT unsigned long long KvLong_AsUnsignedLongLongMask(KvObject *v) KV_NOEXCEPT;
KV_EXPORT void *KvLong_AsVoidPtr(KvObject *v) KV_NOEXCEPT;
/* Text: pend receives where parsing stopped. */
KV_EXPORT KvObject *KvLong_FromString(const char *str, char **pend, int base) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Decimal for base 10, else with the 0b/0o/0x prefix. */
KV_EXPORT KvObject *_KvLong_Format(KvObject *v, int base) KV_NOEXCEPT;
/* Has one entry per byte value. Index it with an unsigned char, because a plain char may be
   negative and would read before the table. */
KV_EXPORT_DATA(const unsigned char) _KvLong_DigitValue[256];
#endif

/* requested by dict */
KV_EXPORT KvObject *KvLong_FromSsize_t(Kv_ssize_t v) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvLong_AsSsize_t(KvObject *v) KV_NOEXCEPT;

/* requested by native */
KV_EXPORT_DATA(KvTypeObject) KvLong_Type;
/* Tests a flag of the type, so instances of int subclasses pass too; KvLong_CheckExact compares
   the type itself and rejects them. */
#define KvLong_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_LONG_SUBCLASS)
#define KvLong_CheckExact(op) KV_IS_TYPE((op), &KvLong_Type)
KV_EXPORT KvObject *KvLong_FromLong(Kv_long v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromUnsignedLong(Kv_ulong v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromLongLong(long long v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromUnsignedLongLong(unsigned long long v) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromSize_t(size_t v) KV_NOEXCEPT;
KV_EXPORT Kv_long KvLong_AsLong(KvObject *v) KV_NOEXCEPT;
KV_EXPORT int KvLong_AsInt(KvObject *v) KV_NOEXCEPT;
KV_EXPORT Kv_long KvLong_AsLongAndOverflow(KvObject *v, int *overflow) KV_NOEXCEPT;
KV_EXPORT long long KvLong_AsLongLong(KvObject *v) KV_NOEXCEPT;
KV_EXPORT unsigned long long KvLong_AsUnsignedLongLong(KvObject *v) KV_NOEXCEPT;
KV_EXPORT Kv_ulong KvLong_AsUnsignedLong(KvObject *v) KV_NOEXCEPT;
KV_EXPORT double KvLong_AsDouble(KvObject *v) KV_NOEXCEPT;
/* flags: native byte order 3, unsigned buffer 4, allow __index__ 16 */
KV_EXPORT Kv_ssize_t KvLong_AsNativeBytes(KvObject *v, void *buffer, Kv_ssize_t n, int flags) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Binary conversions. Native-bytes flags: */
#define KV_NB_DEFAULTS (-1)
/* Big-endian is the absence of a bit, so it cannot be tested with &. The values from 4 up are
   separate bits to be or-ed with one byte order, as in 1 | 4 | 8 = 13. KV_NB_DEFAULTS is -1, which
   has these bits set as well, so it must be recognised before single flags are tested. */
#define KV_NB_BIG_ENDIAN 0
#define KV_NB_LITTLE 1
#define KV_NB_LITTLE_ENDIAN 1
#define KV_NB_NATIVE 2
#define KV_NB_NATIVE_ENDIAN 2
#define KV_NB_UNSIGNED_OK 4
#define KV_NB_NO_NEGATIVE 8
#define KV_NB_USE_INDEX 16
KV_EXPORT KvObject *_KvLong_FromByteArray(const unsigned char *bytes, size_t n, int little_endian, int is_signed) KV_NOEXCEPT;
KV_EXPORT int _KvLong_AsByteArray(KvLongObject *v, unsigned char *bytes, size_t n, int little_endian, int is_signed,
                                  int with_exceptions) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvLong_FromNativeBytes(const void *buffer, size_t n, int flags) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLong_FromUnsignedNativeBytes(const void *buffer, size_t n, int flags) KV_NOEXCEPT;
/* The number goes out through value and the return is left for the status, so a stored -1 cannot
   be mistaken for a failure. */
KV_EXPORT int KvLong_AsInt32(KvObject *obj, int32_t *value) KV_NOEXCEPT;
KV_EXPORT int KvLong_AsInt64(KvObject *obj, int64_t *value) KV_NOEXCEPT;
KV_EXPORT int KvLong_AsUInt32(KvObject *obj, uint32_t *value) KV_NOEXCEPT;
KV_EXPORT int KvLong_AsUInt64(KvObject *obj, uint64_t *value) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Argument converters: 1 on success, 0 with an error. */
KV_EXPORT int _KvLong_UnsignedShort_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
/* The (object, address) signature is that of an "O&" converter. ptr is untyped, so the compiler
   cannot notice a destination of the wrong width. */
KV_EXPORT int _KvLong_UnsignedInt_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvLong_UnsignedLong_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvLong_UnsignedLongLong_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvLong_Size_t_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvLong_UInt8_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvLong_UInt16_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvLong_UInt32_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvLong_UInt64_Converter(KvObject *obj, void *ptr) KV_NOEXCEPT;

typedef struct KvLongExportRecord {
    int64_t value;
    uint8_t negative;
    Kv_ssize_t ndigits;
    const uint32_t *digits;
    KvObject *_reserved;
} KvLongExportRecord;
/* Digit width and storage size are separate fields because a digit need not fill its storage: a
   kvdigit has 32 bits and uses 30. */
typedef struct KvLongLayoutRecord {
    uint8_t bits_per_digit;
    uint8_t digit_size;
    int8_t digits_order;
    int8_t digit_endianness;
} KvLongLayoutRecord;
KV_EXPORT int KvLong_Export(KvObject *obj, KvLongExportRecord *rec) KV_NOEXCEPT;
KV_EXPORT void KvLong_FreeExport(KvLongExportRecord *rec) KV_NOEXCEPT;
KV_EXPORT const KvLongLayoutRecord *KvLong_GetNativeLayout(void) KV_NOEXCEPT;
typedef struct KvLongWriter KvLongWriter;
/* The caller fills the array handed back through digits, then ends the writer with either
   KvLongWriter_Finish, which yields the int, or KvLongWriter_Discard, which gives it up. */
KV_EXPORT KvLongWriter *KvLongWriter_Create(int negative, Kv_ssize_t ndigits, void **digits) KV_NOEXCEPT;
KV_EXPORT KvObject *KvLongWriter_Finish(KvLongWriter *writer) KV_NOEXCEPT;
KV_EXPORT void KvLongWriter_Discard(KvLongWriter *writer) KV_NOEXCEPT;
#endif

KV_EXPORT KvObject *KvLong_GetInfo(void) KV_NOEXCEPT;

/* Text input of the int constructor. */
KV_EXPORT KvObject *KvLong_FromUnicodeObject(KvObject *u, int base) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Takes an explicit length, whereas KvLong_FromString gets none and reports its stopping point
   through pend. */
KV_EXPORT KvObject *_KvLong_FromByteText(const char *s, Kv_ssize_t len, int base) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_LONGOBJECT_H */

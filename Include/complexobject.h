/* Include/complexobject.h: complex numbers (two IEEE 754 doubles) and the value-level
   arithmetic on them. */
#ifndef KV_COMPLEXOBJECT_H
#define KV_COMPLEXOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

typedef struct KvComplexValue {
    double real;
    double imag;
} KvComplexValue;

#ifndef Kv_LIMITED_INTERFACE
typedef struct KvComplexObj {
    KvObject ob_base;
    KvComplexValue cval;
} KvComplexObj;
#endif

KV_EXPORT_DATA(KvTypeObject) KvComplex_Type;
#define KvComplex_Check(op) (KV_IS_TYPE((op), &KvComplex_Type) || KvType_IsSubtype(KV_TYPE(op), &KvComplex_Type))
#define KvComplex_CheckExact(op) KV_IS_TYPE((op), &KvComplex_Type)

KV_EXPORT KvObject *KvComplex_FromCComplex(KvComplexValue value) KV_NOEXCEPT;
KV_EXPORT KvObject *KvComplex_FromDoubles(double real, double imag) KV_NOEXCEPT;
/* Through __complex__ or the float conversion for other objects; -1.0 with an exception
   on failure (callers check KvErr_Occurred). */
KV_EXPORT double KvComplex_RealAsDouble(KvObject *op) KV_NOEXCEPT;
KV_EXPORT double KvComplex_ImagAsDouble(KvObject *op) KV_NOEXCEPT;
/* Failure: real part -1.0 with an exception set. */
KV_EXPORT KvComplexValue KvComplex_AsCComplex(KvObject *op) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Value arithmetic. These never raise: EDOM (division by zero, zero to a negative or
   complex power) and ERANGE (overflow) are reported through errno, which the caller
   clears first. The real-operand forms keep a missing imaginary part from acting as +0.0. */
KV_EXPORT KvComplexValue _Kv_c_sum(KvComplexValue a, KvComplexValue b) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_cr_sum(KvComplexValue a, double x) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_c_diff(KvComplexValue a, KvComplexValue b) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_cr_diff(KvComplexValue a, double x) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_rc_diff(double x, KvComplexValue a) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_c_neg(KvComplexValue a) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_c_prod(KvComplexValue a, KvComplexValue b) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_cr_prod(KvComplexValue a, double x) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_c_quot(KvComplexValue a, KvComplexValue b) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_cr_quot(KvComplexValue a, double x) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_rc_quot(double x, KvComplexValue a) KV_NOEXCEPT;
KV_EXPORT KvComplexValue _Kv_c_pow(KvComplexValue a, KvComplexValue b) KV_NOEXCEPT;
KV_EXPORT double _Kv_c_abs(KvComplexValue a) KV_NOEXCEPT;
/* a ** n for n >= 1 by repeated squaring. */
KV_EXPORT KvComplexValue _KvComplex_IntPower(KvComplexValue a, Kv_ssize_t n) KV_NOEXCEPT;
/* After a computation on finite inputs: ERANGE exactly when a part came out infinite. */
KV_EXPORT void _KvComplex_AdjustRangeError(double real, double imag) KV_NOEXCEPT;
#endif

/* Formats z with spec[start, end) into a text writer (format() and str.format fields):
   0, or -1 with an exception set. */
struct _KvUnicodeWriter;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvComplex_FormatSpecIntoWriter(struct _KvUnicodeWriter *writer, KvObject *z, KvObject *spec,
                                              Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
/* The __complex__ protocol: a new complex, or null (an exception set only on failure). */
KV_EXPORT KvObject *_KvComplex_CallDunderComplex(KvObject *op) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_COMPLEXOBJECT_H */

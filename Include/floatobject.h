/* Include/floatobject.h: floats (IEEE 754 binary64) and the double <-> text conversions. */
#ifndef KV_FLOATOBJECT_H
#define KV_FLOATOBJECT_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
typedef struct KvFloatObject {
    KvObject ob_base;
    double ob_value;
} KvFloatObject;
#define KvFloat_AS_DOUBLE(op) (((KvFloatObject *)(op))->ob_value)
#endif

KV_EXPORT_DATA(KvTypeObject) KvFloat_Type;
#define KvFloat_Check(op) (KV_IS_TYPE((op), &KvFloat_Type) || KvType_IsSubtype(KV_TYPE(op), &KvFloat_Type))
#define KvFloat_CheckExact(op) KV_IS_TYPE((op), &KvFloat_Type)

KV_EXPORT KvObject *KvFloat_FromDouble(double v) KV_NOEXCEPT;
/* -1.0 with an exception on failure: callers check KvErr_Occurred. */
KV_EXPORT double KvFloat_AsDouble(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFloat_FromString(KvObject *v) KV_NOEXCEPT;
KV_EXPORT double KvFloat_GetMax(void) KV_NOEXCEPT;
KV_EXPORT double KvFloat_GetMin(void) KV_NOEXCEPT;
KV_EXPORT KvObject *KvFloat_GetInfo(void) KV_NOEXCEPT;

/* Doubles to and from the byte images of IEEE 754 binary16, binary32 and binary64; le
   non-zero: least significant byte first. Pack2 and Pack4: 0, or -1 with OverflowError and
   nothing written. Pack8 and the Unpack functions never fail. */
KV_EXPORT int KvFloat_Pack2(double x, char *p, int le) KV_NOEXCEPT;
KV_EXPORT int KvFloat_Pack4(double x, char *p, int le) KV_NOEXCEPT;
KV_EXPORT int KvFloat_Pack8(double x, char *p, int le) KV_NOEXCEPT;
KV_EXPORT double KvFloat_Unpack2(const char *p, int le) KV_NOEXCEPT;
KV_EXPORT double KvFloat_Unpack4(const char *p, int le) KV_NOEXCEPT;
KV_EXPORT double KvFloat_Unpack8(const char *p, int le) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Number slots of float (also reached by int for negative powers and by complex). */
KV_EXPORT KvObject *_KvFloat_Add(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_Subtract(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_Multiply(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_TrueDivide(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_Remainder(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_DivMod(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_FloorDivide(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_Power(KvObject *v, KvObject *w, KvObject *z) KV_NOEXCEPT;

/* Text <-> double. Flags of KvOS_double_to_string: */
#define KV_DBLFMT_SIGN 1
#define KV_DBLFMT_ADD_DOT_0 2
#define KV_DBLFMT_ALT 4
#define KV_DBLFMT_NO_NEG_0 8
/* Result kinds reported through its type out-parameter: */
#define KV_DBLFMT_FINITE 0
#define KV_DBLFMT_INFINITE 1
#define KV_DBLFMT_NAN 2
#endif
/* Reads a double from NUL-terminated text; without endptr the whole text must be used.
   -1.0 with an exception on failure. */
KV_EXPORT double KvOS_string_to_double(const char *s, char **endptr, KvObject *overflow_exception) KV_NOEXCEPT;
/* A new text from the memory domain (free with KvMem_Free); null with an exception. */
KV_EXPORT char *KvOS_double_to_string(double val, char format_code, int precision, int flags, int *type) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_FLOATOBJECT_H */

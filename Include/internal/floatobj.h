// Include/internal/floatobj.h: the decimal <-> binary64 conversion engine and the float
// object's internal services.
#pragma once

#include "floatobject.h"
#include "kvstate.h"
#include "tolvane/initconfig.h"

KV_BEGIN_DECLS

/// Reads the longest decimal number at s (no white space, no inf/nan). *end gets the end
/// of the number, or s when nothing was read (result 0.0). errno: ERANGE on overflow
/// (result an infinity), ENOMEM on memory failure (result -1.0).
KV_EXPORT double _KvDtoa_StringToDouble(const char *s, char **end) KV_NOEXCEPT;
/// Digits of |d| without leading or trailing zeros: d = 0.DIGITS * 10^*decpt. *sign is the
/// sign bit. Modes: 0 shortest round trip, 1 the same without accepting bound ties, 2 n
/// significant digits, 3 n places after the point, 4/5 = 2/3 stopping early when shorter
/// digits already round-trip, 6-9 = 2-5. Null when memory runs out.
/// The result is freed with _KvDtoa_FreeDigits.
KV_EXPORT char *_KvDtoa_DoubleToDigits(double d, int mode, int n, int *decpt, int *sign, char **end) KV_NOEXCEPT;
KV_EXPORT void _KvDtoa_FreeDigits(char *digits) KV_NOEXCEPT;
KV_EXPORT void _KvDtoa_ReleaseCaches(KvInterpreterState *interp) KV_NOEXCEPT;

/// Matches inf / infinity / nan (any case) after an optional sign; on no match returns
/// -1.0 with *end = s.
KV_EXPORT double _KvOS_ParseInfNan(const char *s, char **end) KV_NOEXCEPT;
/// Drops underscores that stand between two digits and calls parse on the cleaned text;
/// misplaced underscores raise "could not convert string to <type_name>: <repr(obj)>".
KV_EXPORT KvObject *_KvOS_ParseNumberWithUnderscores(const char *s, Kv_ssize_t len, const char *type_name,
                                                      KvObject *obj, void *arg,
                                                      KvObject *(*parse)(const char *, Kv_ssize_t, void *)) KV_NOEXCEPT;
KV_EXPORT char *_KvOS_FormatShortFloat(double d, char format_code, int mode, int precision, int always_add_sign,
                                       int add_dot_0_if_integer, int use_alt_formatting, int no_negative_zero,
                                       const char *const *float_strings, int *type) KV_NOEXCEPT;

/// The sys.float_info type: readied at start-up, torn down at interpreter end.
KV_EXPORT KvStatus _KvFloat_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvFloat_FiniInfoType(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvFloat_ExactDealloc(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_FromStringInner(const char *s, Kv_ssize_t len, void *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_RichCompare(KvObject *v, KvObject *w, int op) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_Round(double x, KvObject *ndigits) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_Hex(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_FromHex(KvObject *type, KvObject *text) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_AsIntegerRatio(KvObject *self) KV_NOEXCEPT;

KV_END_DECLS

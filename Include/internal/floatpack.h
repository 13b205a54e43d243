// Include/internal/floatpack.h: doubles to and from the byte images of IEEE 754 binary16,
// binary32 and binary64 in either byte order. Every binary format the runtime reads or
// writes (marshal, the structure and array modules, pickling) goes through these six.
#ifndef KV_INTERNAL_FLOATPACK_H
#define KV_INTERNAL_FLOATPACK_H

#include "object.h"

KV_BEGIN_DECLS

/* le non-zero: least significant byte first. Pack2/Pack4: 0, or -1 with OverflowError and
   nothing written. Pack8 never fails; the Unpack functions never fail. */
KV_EXPORT int KvFloat_Pack2(double x, char *p, int le) KV_NOEXCEPT;
KV_EXPORT int KvFloat_Pack4(double x, char *p, int le) KV_NOEXCEPT;
KV_EXPORT int KvFloat_Pack8(double x, char *p, int le) KV_NOEXCEPT;
KV_EXPORT double KvFloat_Unpack2(const char *p, int le) KV_NOEXCEPT;
KV_EXPORT double KvFloat_Unpack4(const char *p, int le) KV_NOEXCEPT;
KV_EXPORT double KvFloat_Unpack8(const char *p, int le) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_INTERNAL_FLOATPACK_H */

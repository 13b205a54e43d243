/* Include/kvcstring.h: small C-string services: bounded formatting, 32-bit integer
   parsing with base prefixes, ASCII case-insensitive comparison, hexadecimal rendering. */
#ifndef KV_KVCSTRING_H
#define KV_KVCSTRING_H

#include <stdarg.h>

#include "object.h"

KV_BEGIN_DECLS

/* Always NUL-terminates a non-empty buffer; -1 when the text did not fit, -666 for a
   size of 2^31 - 1 or more. */
KV_EXPORT int KvOS_snprintf(char *str, size_t size, const char *format, ...) KV_NOEXCEPT;
KV_EXPORT int KvOS_vsnprintf(char *str, size_t size, const char *format, va_list va) KV_NOEXCEPT;
/* 32-bit results; overflow sets errno to ERANGE. */
KV_EXPORT uint32_t KvOS_strtoul(const char *str, char **ptr, int base) KV_NOEXCEPT;
KV_EXPORT int32_t KvOS_strtol(const char *str, char **ptr, int base) KV_NOEXCEPT;
KV_EXPORT int KvOS_mystrnicmp(const char *a, const char *b, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT int KvOS_mystricmp(const char *a, const char *b) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Two lower-case hex digits per byte, optionally grouped by a one-character separator
   (bytes_per_sep > 0 groups from the right, < 0 from the left). */
KV_EXPORT KvObject *_Kv_HexlifyWithSep(const char *argbuf, Kv_ssize_t arglen, KvObject *sep, Kv_ssize_t bytes_per_sep,
                                       int return_bytes) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_strhex(const char *argbuf, Kv_ssize_t arglen) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_strhex_bytes_with_sep(const char *argbuf, Kv_ssize_t arglen, KvObject *sep,
                                              Kv_ssize_t bytes_per_sep) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_KVCSTRING_H */

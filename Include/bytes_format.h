/* Include/bytes_format.h: the textual forms of byte strings: %-formatting of bytes and
   bytearray, formatting from C arguments, and decoding of backslash escapes.
   Objects come back new, or null with the error set. */
#ifndef KV_BYTES_FORMAT_H
#define KV_BYTES_FORMAT_H

#include <stdarg.h>
#include "object.h"
#include "bytesobject.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* format % args over the format's bytes; a bytearray when `as_bytearray` is set.
   May run Kavrel code (conversions of the arguments). */
KV_EXPORT KvObject *_KvBytes_PercentFormat(const char *format, Kv_ssize_t format_len, KvObject *args,
                                           int as_bytearray) KV_NOEXCEPT;
/* The remainder slot of bytes: NotImplemented unless the left operand is bytes. */
KV_EXPORT KvObject *_KvBytes_RemainderSlot(KvObject *left, KvObject *right) KV_NOEXCEPT;
#endif

/* C-level formatting: %%, %c, %d, %ld, %zd, %u, %lu, %zu, %i, %x, %s (with precision), %p.
   An unknown unit stops formatting and copies the rest of the format as it is. */
KV_EXPORT KvObject *KvBytes_FromFormatV(const char *format, va_list vargs) KV_NOEXCEPT;
KV_EXPORT KvObject *KvBytes_FromFormat(const char *format, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Writes at writer data + offset, where the caller made room for strlen(format) bytes;
   returns the pointer one past the last byte written, or null. */
KV_EXPORT void *_KvBytes_WriteFormatV(KvBytesWriter *writer, Kv_ssize_t offset, const char *format,
                                      va_list vargs) KV_NOEXCEPT;
KV_EXPORT int KvBytesWriter_Format(KvBytesWriter *writer, const char *format, ...) KV_NOEXCEPT;

/* Escape decoding of bytes literals and escape-encoded data. errors: null, "strict",
   "replace" or "ignore". The first invalid escape is reported, never warned about: its
   value (-1 when none; 256..511 for an octal escape above 0o377) and a pointer into s. */
KV_EXPORT KvObject *_KvBytes_DecodeEscape2(const char *s, Kv_ssize_t len, const char *errors,
                                           int *first_invalid_escape_char,
                                           const char **first_invalid_escape_ptr) KV_NOEXCEPT;
#endif
/* As above, and warns (DeprecationWarning) about the first invalid escape. The last two
   arguments are ignored. May run Kavrel code (warning filters). */
KV_EXPORT KvObject *KvBytes_DecodeEscape(const char *s, Kv_ssize_t len, const char *errors, Kv_ssize_t unused,
                                         const char *unused2) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_BYTES_FORMAT_H */

/* Include/unicode_codecs.h: the table-free built-in codecs beyond UTF-8, Latin-1 and ASCII
   (UTF-16, UTF-32, UTF-7, the two escape codecs), the table-driven charmap codec with its
   encoding map, character translation, and decoding by codec name, locale, file-system
   encoding or Windows code page.
   Conventions: objects come back new, or null with the error set; `errors` may be null
   (strict); decoders with a `consumed` pointer are stateful and leave an incomplete tail
   for the next call. Byte order: negative little-endian, 0 native with a mark, positive
   big-endian. */
#ifndef KV_UNICODE_CODECS_H
#define KV_UNICODE_CODECS_H

#include "object.h"
#include "unicodeobject.h"

KV_BEGIN_DECLS

/* ---- UTF-16 and UTF-32 ------------------------------------------------------------ */

/* `byteorder` in: non-zero forces that order (no mark looked for); out: -1/1/0 for the
   mark found when it pointed to 0 and at least one unit was present. */
KV_EXPORT KvObject *KvUnicode_DecodeUTF16Stateful(const char *s, Kv_ssize_t size, const char *errors,
                                                  int *byteorder, Kv_ssize_t *consumed) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeUTF16(const char *s, Kv_ssize_t size, const char *errors,
                                          int *byteorder) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeUTF32Stateful(const char *s, Kv_ssize_t size, const char *errors,
                                                  int *byteorder, Kv_ssize_t *consumed) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeUTF32(const char *s, Kv_ssize_t size, const char *errors,
                                          int *byteorder) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* May run Kavrel code (error handlers). */
KV_EXPORT KvObject *_KvUnicode_EncodeUTF16(KvObject *str, const char *errors, int byteorder) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_AsUTF16String(KvObject *str) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvUnicode_EncodeUTF32(KvObject *str, const char *errors, int byteorder) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_AsUTF32String(KvObject *str) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Decode runs: store units into `dest` from *outpos on, advance *inptr and *outpos, and
   return 0 (fewer than 2 bytes left), 1 (high surrogate cut off), 2 (lone low surrogate),
   3 (high surrogate without a low one) or a code point too wide for the target. */
KV_EXPORT Kv_UCS4 _KvUCS2_DecodeUTF16Run(const unsigned char **inptr, const unsigned char *end, Kv_UCS2 *dest,
                                         Kv_ssize_t *outpos, int little_endian) KV_NOEXCEPT;
KV_EXPORT Kv_UCS4 _KvUCS4_DecodeUTF16Run(const unsigned char **inptr, const unsigned char *end, Kv_UCS4 *dest,
                                         Kv_ssize_t *outpos, int little_endian) KV_NOEXCEPT;
/* Unit writers: with `native` clear every unit is byte-swapped. The 2- and 4-byte members
   stop at the first surrogate and return its index (the count when there is none). */
KV_EXPORT void _KvUCS1_ToUTF16Units(const Kv_UCS1 *in, Kv_ssize_t len, unsigned short **out, int native) KV_NOEXCEPT;
KV_EXPORT void _KvUCS1_ToUTF32Units(const Kv_UCS1 *in, Kv_ssize_t len, uint32_t **out, int native) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvUCS2_ToUTF16Units(const Kv_UCS2 *in, Kv_ssize_t len, unsigned short **out,
                                          int native) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvUCS2_ToUTF32Units(const Kv_UCS2 *in, Kv_ssize_t len, uint32_t **out,
                                          int native) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvUCS4_ToUTF32Units(const Kv_UCS4 *in, Kv_ssize_t len, uint32_t **out,
                                          int native) KV_NOEXCEPT;
#endif

/* ---- UTF-7 ------------------------------------------------------------------------ */

KV_EXPORT KvObject *KvUnicode_DecodeUTF7Stateful(const char *s, Kv_ssize_t size, const char *errors,
                                                 Kv_ssize_t *consumed) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeUTF7(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Cannot fail except on memory: every character has a UTF-7 form. */
KV_EXPORT KvObject *_KvUnicode_EncodeUTF7Bytes(KvObject *str) KV_NOEXCEPT;

/* ---- escape codecs ---------------------------------------------------------------- */

/* The unicode-escape core: reports the first invalid escape (value -1 and pointer null when
   none) instead of warning. `consumed` is left unchanged when the whole input was decoded,
   so callers preset it to the size. */
KV_EXPORT KvObject *_KvUnicode_DecodeUnicodeEscapeInternal2(const char *s, Kv_ssize_t size, const char *errors,
                                                            Kv_ssize_t *consumed, int *first_invalid_escape_char,
                                                            const char **first_invalid_escape_ptr) KV_NOEXCEPT;
/* The core plus a DeprecationWarning for the first invalid escape (may run Kavrel code). */
KV_EXPORT KvObject *_KvUnicode_DecodeUnicodeEscapePartial(const char *s, Kv_ssize_t size, const char *errors,
                                                          Kv_ssize_t *consumed) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_DecodeUnicodeEscape(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsUnicodeEscapeString(KvObject *str) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvUnicode_DecodeRawUnicodeEscapePartial(const char *s, Kv_ssize_t size, const char *errors,
                                                             Kv_ssize_t *consumed) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_DecodeRawUnicodeEscape(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsRawUnicodeEscapeString(KvObject *str) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* ---- charmap ------------------------------------------------------------------------ */

/* The compact three-level encoding map of a decoding table (type name "EncodingMap"). */
typedef struct KvEncodingMapObject KvEncodingMapObject;
#endif
KV_EXPORT_DATA(KvTypeObject) KvEncodingMap_Type;

/* A null mapping means Latin-1. Mapping lookups may run Kavrel code. */
KV_EXPORT KvObject *KvUnicode_DecodeCharmap(const char *s, Kv_ssize_t size, KvObject *mapping,
                                            const char *errors) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvUnicode_CharmapDecodeWithTable(const char *s, Kv_ssize_t size, KvObject *table, const char *errors,
                                                _KvUnicodeWriter *writer) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_CharmapDecodeWithMapping(const char *s, Kv_ssize_t size, KvObject *mapping,
                                                  const char *errors, _KvUnicodeWriter *writer) KV_NOEXCEPT;
#endif
/* An EncodingMap, or a dict when the table cannot be held by one. */
KV_EXPORT KvObject *KvUnicode_BuildEncodingMap(KvObject *table) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* The byte of code point c, or -1 when it is not mapped. Pure. */
KV_EXPORT int _KvEncodingMap_Lookup(Kv_UCS4 c, KvObject *map) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvEncodingMap_Size(KvObject *map, KvObject *unused) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_AsCharmapString(KvObject *str, KvObject *mapping) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvUnicode_CharmapEncodeWithErrors(KvObject *str, KvObject *mapping,
                                                       const char *errors) KV_NOEXCEPT;
/* New reference to None, an int or a bytes object; null on error. *byte gets an int's value. */
KV_EXPORT KvObject *_KvUnicode_CharmapEncodeLookup(Kv_UCS4 c, KvObject *mapping, unsigned char *byte) KV_NOEXCEPT;
#endif

/* ---- translation -------------------------------------------------------------------- */

/* Characters mapped to None are errors reported through the handler `errors`. */
KV_EXPORT KvObject *KvUnicode_Translate(KvObject *str, KvObject *mapping, const char *errors) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* The core; str.translate passes "ignore" so that None deletes. May run Kavrel code. */
KV_EXPORT KvObject *_KvUnicode_TranslateWithErrors(KvObject *str, KvObject *mapping, const char *errors) KV_NOEXCEPT;
/* *result: new reference (None, an int or a str), or null for no entry; 0 or -1. */
KV_EXPORT int _KvUnicode_TranslateLookup(Kv_UCS4 c, KvObject *mapping, KvObject **result,
                                         Kv_UCS4 *replace) KV_NOEXCEPT;
/* 1 written, 0 mapped to None, -1 error. */
KV_EXPORT int _KvUnicode_TranslateOneChar(Kv_UCS4 c, KvObject *mapping, _KvUnicodeWriter *writer) KV_NOEXCEPT;
/* The ASCII path: writes into the writer's preallocated ASCII buffer; 1 finished, 0 stopped in
   front of *inpos (the rest goes character by character), -1 error. */
KV_EXPORT int _KvUnicode_TranslateASCIIFast(KvObject *str, KvObject *mapping, _KvUnicodeWriter *writer, int ignore,
                                            Kv_ssize_t *inpos) KV_NOEXCEPT;
#endif


/* ---- by encoding name, the locale, the file system and Windows code pages --------------- */

/* `encoding` null means UTF-8. */
KV_EXPORT KvObject *KvUnicode_Decode(const char *s, Kv_ssize_t size, const char *encoding,
                                     const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_FromEncodedObject(KvObject *obj, const char *encoding, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsEncodedString(KvObject *unicode, const char *encoding,
                                              const char *errors) KV_NOEXCEPT;
/* Through the codec registry, with no check of the result's type for the Object forms; the
   Unicode forms require a str result (TypeError otherwise). */
KV_EXPORT KvObject *KvUnicode_AsDecodedObject(KvObject *unicode, const char *encoding,
                                              const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsDecodedUnicode(KvObject *unicode, const char *encoding,
                                               const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsEncodedObject(KvObject *unicode, const char *encoding,
                                              const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsEncodedUnicode(KvObject *unicode, const char *encoding,
                                               const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeLocaleAndSize(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
/* Reads `s` up to its first zero byte. */
KV_EXPORT KvObject *KvUnicode_DecodeLocale(const char *s, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_EncodeLocale(KvObject *unicode, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_EncodeFSDefault(KvObject *unicode) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeFSDefaultAndSize(const char *s, Kv_ssize_t size) KV_NOEXCEPT;
/* Reads `s` up to its first zero byte. */
KV_EXPORT KvObject *KvUnicode_DecodeFSDefault(const char *s) KV_NOEXCEPT;
/* Argument converters: a path-like object to bytes in the file-system encoding, or to str;
   addr points to the KvObject * that receives the new reference. 0 on failure; on success a
   value that asks the argument parser to call again with a null object on a later failure,
   which releases the stored result. */
KV_EXPORT int KvUnicode_FSConverter(KvObject *arg, void *addr) KV_NOEXCEPT;
KV_EXPORT int KvUnicode_FSDecoder(KvObject *arg, void *addr) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeCodePageStateful(int code_page, const char *s, Kv_ssize_t size,
                                                     const char *errors, Kv_ssize_t *consumed) KV_NOEXCEPT;
/* The MBCS forms use the ANSI code page. */
KV_EXPORT KvObject *KvUnicode_DecodeMBCSStateful(const char *s, Kv_ssize_t size, const char *errors,
                                                 Kv_ssize_t *consumed) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeMBCS(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_EncodeCodePage(int code_page, KvObject *unicode, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_AsMBCSString(KvObject *unicode) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_UNICODE_CODECS_H */

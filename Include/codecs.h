/* Include/codecs.h: the per-interpreter codec registry (search functions, the cache of
   codec-info objects) and the registry of named error handlers.
   Names are NUL-terminated UTF-8; a null errors name means "not given". Object results
   are new references, null with an exception set on failure. */
#ifndef KV_CODECS_H
#define KV_CODECS_H

#include "object.h"

KV_BEGIN_DECLS

/* Search functions and lookup. */
KV_EXPORT int KvCodec_Register(KvObject *search_function) KV_NOEXCEPT;
KV_EXPORT int KvCodec_Unregister(KvObject *search_function) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvCodec_SearchEncoding(const char *encoding) KV_NOEXCEPT;
#endif
KV_EXPORT int KvCodec_KnownEncoding(const char *encoding) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvCodec_GetInfoItem(const char *encoding, int index) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvCodec_Encoder(const char *encoding) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_Decoder(const char *encoding) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_StreamReader(const char *encoding, KvObject *stream, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_StreamWriter(const char *encoding, KvObject *stream, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_IncrementalEncoder(const char *encoding, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_IncrementalDecoder(const char *encoding, const char *errors) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvCodecInfo_MakeIncremental(KvObject *codec_info, const char *errors,
                                                 const char *attribute_name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCodecInfo_GetIncrementalDecoder(KvObject *codec_info, const char *errors) KV_NOEXCEPT;
/* Also an incremental encoder from a codec-info object (the text stream layer needs both). */
KV_EXPORT KvObject *_KvCodecInfo_GetIncrementalEncoder(KvObject *codec_info, const char *errors) KV_NOEXCEPT;
/* alternate_command names what to use instead in the "not a text encoding" message; may be null. */
KV_EXPORT KvObject *_KvCodec_LookupTextEncoding(const char *encoding, const char *alternate_command) KV_NOEXCEPT;

/* Encoding and decoding through the registry. The function reference is consumed. */
KV_EXPORT KvObject *_KvCodec_CallEncoder(KvObject *object, KvObject *encoder, const char *encoding,
                                         const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCodec_CallDecoder(KvObject *object, KvObject *decoder, const char *encoding,
                                         const char *errors) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvCodec_Encode(KvObject *object, const char *encoding, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_Decode(KvObject *object, const char *encoding, const char *errors) KV_NOEXCEPT;

/* Error handlers. A null name in KvCodec_LookupError means "strict". */
KV_EXPORT int KvCodec_RegisterError(const char *name, KvObject *error) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_LookupError(const char *name) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_StrictErrors(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_IgnoreErrors(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_ReplaceErrors(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_XMLCharRefReplaceErrors(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_BackslashReplaceErrors(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCodec_NameReplaceErrors(KvObject *exc) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_CODECS_H */

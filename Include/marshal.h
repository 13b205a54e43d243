/* Include/marshal.h: the serialisation of constants and code objects used by bytecode
   caches, frozen modules and the marshal module. One value per stream, no framing. */
#pragma once

#ifdef Kv_LIMITED_INTERFACE
#  error "marshal.h is not part of the limited interface"
#endif

#include <stdio.h>

#include "object.h"

KV_BEGIN_DECLS

#define Kv_MARSHAL_VERSION 6

KV_EXPORT void KvMarshal_WriteLongToFile(Kv_long value, FILE *stream, int version) KV_NOEXCEPT;
KV_EXPORT void KvMarshal_WriteObjectToFile(KvObject *value, FILE *stream, int version) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMarshal_WriteObjectToString(KvObject *value, int version) KV_NOEXCEPT;

KV_EXPORT int KvMarshal_ReadShortFromFile(FILE *stream) KV_NOEXCEPT;
KV_EXPORT int KvMarshal_ReadLongFromFile(FILE *stream) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMarshal_ReadObjectFromFile(FILE *stream) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMarshal_ReadLastObjectFromFile(FILE *stream) KV_NOEXCEPT;
KV_EXPORT KvObject *KvMarshal_ReadObjectFromString(const char *data, Kv_ssize_t length) KV_NOEXCEPT;

/* The serialisation core: new bytes object, or null with the error set. */
KV_EXPORT KvObject *_KvMarshal_DumpToBytes(KvObject *value, int version, int allow_code) KV_NOEXCEPT;
/* One value from memory; allow_code 0 refuses code objects. New reference or null. */
KV_EXPORT KvObject *_KvMarshal_LoadFromMemory(const char *data, Kv_ssize_t length, int allow_code) KV_NOEXCEPT;
/* The same for data built into the program (frozen modules): its code skips the bytecode check. */
KV_EXPORT KvObject *_KvMarshal_LoadTrusted(const char *data, Kv_ssize_t length) KV_NOEXCEPT;

/* The built-in module's initialiser. */
KV_EXPORT KvObject *KvInit_marshal(void) KV_NOEXCEPT;

KV_END_DECLS

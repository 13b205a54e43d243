/* Include/kvhash.h: the keyed byte hash (str and bytes), the numeric and pointer
   hashes, and the per-process hash secret. No hash here ever returns -1. */
#ifndef KV_KVHASH_H
#define KV_KVHASH_H

#include "kvport.h"

KV_BEGIN_DECLS

struct KvObject;

#ifndef Kv_LIMITED_INTERFACE
#define KV_NUMHASH_BITS 61
#define KV_NUMHASH_MODULUS (((Kv_uhash_t)1 << KV_NUMHASH_BITS) - 1)
#define KV_NUMHASH_INF 314159
#define KV_NUMHASH_IMAG 1000003

/* The process-wide secret: k0 (bytes 0-7), k1 (8-15), tail (16-23). */
typedef union _Kv_HashSecret_t {
    unsigned char uc[24];
    struct { uint64_t k0; uint64_t k1; uint64_t tail; } siphash;
} _Kv_HashSecret_t;
KV_EXPORT_DATA(_Kv_HashSecret_t) _Kv_HashSecret;
#endif

typedef struct KvHashFuncRecord {
    Kv_hash_t (*hash_function)(const void *, Kv_ssize_t);
    const char *name;
    int32_t hash_bits;
    int32_t seed_bits;
} KvHashFuncRecord;

KV_EXPORT KvHashFuncRecord *KvHash_GetFuncDef(void) KV_NOEXCEPT;
/* 0 for an empty buffer; otherwise the configured hash, -2 in place of -1. */
KV_EXPORT Kv_hash_t Kv_HashBuffer(const void *ptr, Kv_ssize_t len) KV_NOEXCEPT;
KV_EXPORT Kv_hash_t Kv_HashPointer(const void *ptr) KV_NOEXCEPT;
KV_EXPORT Kv_hash_t KvObject_GenericHash(struct KvObject *obj) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT Kv_hash_t _Kv_HashDouble(struct KvObject *inst, double v) KV_NOEXCEPT;
/* SipHash-1-3 under the secret; the raw value (the -1 rule is the caller's). */
KV_EXPORT Kv_hash_t _KvHash_SecretSipHash(const void *src, Kv_ssize_t len) KV_NOEXCEPT;
KV_EXPORT Kv_hash_t _KvHash_SipHash13Bytes(uint64_t k0, uint64_t k1, const void *src,
                                           Kv_ssize_t len) KV_NOEXCEPT;
KV_EXPORT void _KvRandom_FillHashSecretFromSeed(uint32_t seed) KV_NOEXCEPT;
/* 0, or -1 with an exception set. */
KV_EXPORT int _KvOS_URandom(void *buffer, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT int _KvOS_URandomNonblock(void *buffer, Kv_ssize_t size) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_KVHASH_H */

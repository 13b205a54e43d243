/* Include/kvmem.h: the three memory domains and their allocators.
   None of these functions raises: failure is a null result and the caller raises
   MemoryError where appropriate. The raw domain may be used without the interpreter
   lock; the memory and object domains need it. */
#ifndef KV_KVMEM_H
#define KV_KVMEM_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
typedef enum {
    KvMemDomain_Raw = 0,
    KvMemDomain_Mem = 1,
    KvMemDomain_Object = 2
} KvMemAllocatorDomain;
#endif

/* The record behind each domain; ctx is passed as the first argument of each function. */
typedef struct KvAllocatorRecord {
    void *ctx;
    void *(*malloc)(void *ctx, size_t size);
    void *(*calloc)(void *ctx, size_t nelem, size_t elsize);
    void *(*realloc)(void *ctx, void *ptr, size_t new_size);
    void (*free)(void *ctx, void *ptr);
} KvAllocatorRecord;

/* Source of the small-object allocator's 1 MiB arenas. */
typedef struct KvArenaAllocatorRecord {
    void *ctx;
    void *(*alloc)(void *ctx, size_t size);
    void (*free)(void *ctx, void *ptr, size_t size);
} KvArenaAllocatorRecord;

KV_EXPORT void *KvMem_RawMalloc(size_t size) KV_NOEXCEPT;
KV_EXPORT void *KvMem_RawCalloc(size_t nelem, size_t elsize) KV_NOEXCEPT;
KV_EXPORT void *KvMem_RawRealloc(void *ptr, size_t new_size) KV_NOEXCEPT;
KV_EXPORT void KvMem_RawFree(void *ptr) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Hands libcrypto the raw-domain allocator, unless libcrypto has allocated already; every
   user of libcrypto in the process calls this before its first libcrypto call, so the first
   caller decides and all ask for the same functions. The raw domain stays usable after
   finalisation, when libcrypto frees at process exit. */
KV_EXPORT void _KvMem_UseRawAllocatorForCrypto(void) KV_NOEXCEPT;
#endif

KV_EXPORT void *KvMem_Malloc(size_t size) KV_NOEXCEPT;
KV_EXPORT void *KvMem_Calloc(size_t nelem, size_t elsize) KV_NOEXCEPT;
KV_EXPORT void *KvMem_Realloc(void *ptr, size_t new_size) KV_NOEXCEPT;
KV_EXPORT void KvMem_Free(void *ptr) KV_NOEXCEPT;

KV_EXPORT void *KvObject_Malloc(size_t size) KV_NOEXCEPT;
KV_EXPORT void *KvObject_Calloc(size_t nelem, size_t elsize) KV_NOEXCEPT;
KV_EXPORT void *KvObject_Realloc(void *ptr, size_t new_size) KV_NOEXCEPT;
KV_EXPORT void KvObject_Free(void *ptr) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Copies a domain's record; an unknown domain yields five nulls. */
KV_EXPORT void KvMem_GetAllocator(KvMemAllocatorDomain domain, KvAllocatorRecord *allocator) KV_NOEXCEPT;
/* Replaces a domain's record; an unknown domain is ignored. Blocks allocated before the
   change must be freed with the allocator that made them. */
KV_EXPORT void KvMem_SetAllocator(KvMemAllocatorDomain domain, KvAllocatorRecord *allocator) KV_NOEXCEPT;
KV_EXPORT void KvObject_GetArenaAllocator(KvArenaAllocatorRecord *allocator) KV_NOEXCEPT;
KV_EXPORT void KvObject_SetArenaAllocator(KvArenaAllocatorRecord *allocator) KV_NOEXCEPT;
/* Wraps every domain not yet wrapped with the debug hooks. */
KV_EXPORT void KvMem_SetupDebugHooks(void) KV_NOEXCEPT;
/* "malloc", "kvmalloc", "mimalloc" or their "_debug" forms; null for a custom set. */
KV_EXPORT const char *_KvMem_GetCurrentAllocatorName(void) KV_NOEXCEPT;
/* Installs allocator kind 1-8 (0 changes nothing); -1 for an unknown code. */
KV_EXPORT int _KvMem_InstallAllocatorKind(int kind) KV_NOEXCEPT;
/* Maps an allocator name to its kind code; -1 for an unknown name. */
KV_EXPORT int _KvMem_AllocatorKindFromName(const char *name) KV_NOEXCEPT;

/* New blocks the caller frees with the same domain, or null (no exception). */
KV_EXPORT Kv_wchar *_KvMem_RawCopyWideString(const Kv_wchar *str) KV_NOEXCEPT;
KV_EXPORT char *_KvMem_RawCopyString(const char *str) KV_NOEXCEPT;
KV_EXPORT char *_KvMem_Strdup(const char *str) KV_NOEXCEPT;
/* Through the C library directly; free with the C library's free. */
KV_EXPORT Kv_wchar *_KvMem_CopyWideStringLibc(const Kv_wchar *str) KV_NOEXCEPT;
#endif

/* Runs the entries of a deferred-free queue whose goal the threads have passed. */
struct KvThreadState;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT void _KvMem_RunDeferredFrees(void *queue, struct KvThreadState *tstate) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_KVMEM_H */

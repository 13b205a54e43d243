/* Include/tracemalloc.h: letting native code record memory blocks of its own with the
   allocation tracer, under a domain number of its choosing (0 is the runtime's own). */
#ifndef KV_TRACEMALLOC_H
#define KV_TRACEMALLOC_H

#ifdef Kv_LIMITED_INTERFACE
#  error "tracemalloc.h is not part of the limited interface"
#endif

#include "kvport.h"

KV_BEGIN_DECLS

/* 0; -1 when memory runs out; -2 when the tracer is not tracing. A block already
   recorded under the same domain and address gets its size and traceback replaced. */
KV_EXPORT int KvTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size) KV_NOEXCEPT;
/* 0 (also when the block was not recorded); -2 when the tracer is not tracing. */
KV_EXPORT int KvTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_TRACEMALLOC_H */

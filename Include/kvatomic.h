/* Include/kvatomic.h: inline atomic operations for native code that shares plain variables
   between threads. Every operation works on exactly its own width and is built on the
   compiler's atomic built-ins, so the header needs no library and compiles as C and C++.
   The read-modify-write operations return the value the variable held before. */
#ifndef KV_KVATOMIC_H
#define KV_KVATOMIC_H

#include <stdint.h>

#include "kvport.h"

/* Gives native code one naming scheme for atomics over plain variables. A macro stamps out the
   integer functions once per suffix and is then undefined, while the pointer functions are written
   by hand because they work through void *. An operation without an ordering suffix is
   sequentially consistent; _relaxed, _acquire and _release select weaker orders. To publish data,
   a thread writes it, does a release store, and the reader does an acquire load of the same
   variable before touching the data. The fences at the end give such ordering to relaxed accesses. */
KV_BEGIN_DECLS

/* One set of integer operations per width: SUFFIX names it, TYPE is its C type. */
#define KV_ATOMIC_INTEGER_OPS(SUFFIX, TYPE)                                                     \
    KV_INLINE TYPE _Kv_atomic_add_##SUFFIX(TYPE *obj, TYPE value) {                            \
        return __atomic_fetch_add(obj, value, __ATOMIC_SEQ_CST);                               \
    }                                                                                          \
    KV_INLINE int _Kv_atomic_compare_exchange_##SUFFIX(TYPE *obj, TYPE *expected, TYPE desired) { \
        return __atomic_compare_exchange_n(obj, expected, desired, 0, __ATOMIC_SEQ_CST,        \
                                           __ATOMIC_SEQ_CST);                                  \
    }                                                                                          \
    KV_INLINE TYPE _Kv_atomic_exchange_##SUFFIX(TYPE *obj, TYPE value) {                       \
        return __atomic_exchange_n(obj, value, __ATOMIC_SEQ_CST);                              \
    }                                                                                          \
    KV_INLINE TYPE _Kv_atomic_load_##SUFFIX(const TYPE *obj) {                                 \
        return __atomic_load_n(obj, __ATOMIC_SEQ_CST);                                         \
    }                                                                                          \
    KV_INLINE TYPE _Kv_atomic_load_##SUFFIX##_relaxed(const TYPE *obj) {                       \
        return __atomic_load_n(obj, __ATOMIC_RELAXED);                                         \
    }                                                                                          \
    KV_INLINE TYPE _Kv_atomic_load_##SUFFIX##_acquire(const TYPE *obj) {                       \
        return __atomic_load_n(obj, __ATOMIC_ACQUIRE);                                         \
    }                                                                                          \
    KV_INLINE void _Kv_atomic_store_##SUFFIX(TYPE *obj, TYPE value) {                          \
        __atomic_store_n(obj, value, __ATOMIC_SEQ_CST);                                        \
    }                                                                                          \
    KV_INLINE void _Kv_atomic_store_##SUFFIX##_relaxed(TYPE *obj, TYPE value) {                \
        __atomic_store_n(obj, value, __ATOMIC_RELAXED);                                        \
    }                                                                                          \
    KV_INLINE void _Kv_atomic_store_##SUFFIX##_release(TYPE *obj, TYPE value) {                \
        __atomic_store_n(obj, value, __ATOMIC_RELEASE);                                        \
    }                                                                                          \
    KV_INLINE TYPE _Kv_atomic_or_##SUFFIX(TYPE *obj, TYPE value) {                             \
        return __atomic_fetch_or(obj, value, __ATOMIC_SEQ_CST);                                \
    }                                                                                          \
    KV_INLINE TYPE _Kv_atomic_and_##SUFFIX(TYPE *obj, TYPE value) {                            \
        return __atomic_fetch_and(obj, value, __ATOMIC_SEQ_CST);                               \
    }

KV_ATOMIC_INTEGER_OPS(uint8, uint8_t)
KV_ATOMIC_INTEGER_OPS(uint16, uint16_t)
KV_ATOMIC_INTEGER_OPS(uint32, uint32_t)
KV_ATOMIC_INTEGER_OPS(uint64, uint64_t)
KV_ATOMIC_INTEGER_OPS(uintptr, uintptr_t)
KV_ATOMIC_INTEGER_OPS(int, int)
KV_ATOMIC_INTEGER_OPS(uint, unsigned int)
KV_ATOMIC_INTEGER_OPS(int8, int8_t)
KV_ATOMIC_INTEGER_OPS(int16, int16_t)
KV_ATOMIC_INTEGER_OPS(int32, int32_t)
KV_ATOMIC_INTEGER_OPS(int64, int64_t)
KV_ATOMIC_INTEGER_OPS(intptr, intptr_t)
KV_ATOMIC_INTEGER_OPS(ssize, Kv_ssize_t)

#undef KV_ATOMIC_INTEGER_OPS

/* Pointer operations take the address of a pointer variable of any pointer type, so callers
   need no cast to void ** on their own variables. */
KV_INLINE int _Kv_atomic_compare_exchange_ptr(void *obj, void *expected, void *desired) {
    /* The 0 selects the strong form, so failure means the values really differed. On failure the
       current pointer is written into *expected, so a retry loop need not reload. With *obj = A,
       *expected = B and desired = C, the first call returns 0 and sets *expected to A; an
       undisturbed second call stores C and returns 1. */
    return __atomic_compare_exchange_n((void **)obj, (void **)expected, desired, 0, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
/* obj is the address of the variable, value the pointer itself; void * hides a mix-up from the
   compiler. If two threads swap in null, only one receives the old non-null pointer. */
KV_INLINE void *_Kv_atomic_exchange_ptr(void *obj, void *value) {
    return __atomic_exchange_n((void **)obj, value, __ATOMIC_SEQ_CST);
}
KV_INLINE void *_Kv_atomic_load_ptr(const void *obj) {
    /* The cast keeps the variable const but not the object it points to, so the result needs no
       further cast. */
    return __atomic_load_n((void *const *)obj, __ATOMIC_SEQ_CST);
}
/* Guarantees an untorn pointer but no ordering: what another thread wrote to the pointee may not
   be visible yet. */
KV_INLINE void *_Kv_atomic_load_ptr_relaxed(const void *obj) {
    return __atomic_load_n((void *const *)obj, __ATOMIC_RELAXED);
}
/* If this reads a pointer stored with release order, everything the storing thread wrote before
   that store is visible here. */
KV_INLINE void *_Kv_atomic_load_ptr_acquire(const void *obj) {
    return __atomic_load_n((void *const *)obj, __ATOMIC_ACQUIRE);
}
/* Unlike the release form, this store cannot be reordered with a later sequentially consistent
   load of another variable. */
KV_INLINE void _Kv_atomic_store_ptr(void *obj, void *value) {
    __atomic_store_n((void **)obj, value, __ATOMIC_SEQ_CST);
}
/* Does not publish the pointee by itself; a release fence before it can. */
KV_INLINE void _Kv_atomic_store_ptr_relaxed(void *obj, void *value) {
    __atomic_store_n((void **)obj, value, __ATOMIC_RELAXED);
}
/* Finish initialising the pointee first: writes made after this store are not covered by it. */
KV_INLINE void _Kv_atomic_store_ptr_release(void *obj, void *value) {
    __atomic_store_n((void **)obj, value, __ATOMIC_RELEASE);
}

/* If two threads each store to their own variable, run this fence, then load the other's, at least
   one sees the other's store. */
KV_INLINE void _Kv_atomic_fence_seq_cst(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
/* Belongs after a relaxed load, whose value it then orders before later accesses. */
KV_INLINE void _Kv_atomic_fence_acquire(void) { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
/* Belongs before a relaxed store, so that earlier writes are published with it. */
KV_INLINE void _Kv_atomic_fence_release(void) { __atomic_thread_fence(__ATOMIC_RELEASE); }

KV_END_DECLS

#endif /* KV_KVATOMIC_H */

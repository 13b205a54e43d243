/* tests/capi/c_compat.c: the umbrella header must compile as C. */
#include "Kavrel.h"

/* Taking and dropping one reference leaves the count of None where it was. The sizeof needs the
   complete KvTypeObject, so a header that gave C just a forward declaration would fail to compile
   here. */
int kv_c_compat_probe(void) {
    KvObject *none = Kv_None;
    Kv_INCREF(none);
    Kv_DECREF(none);
    return (int)sizeof(KvTypeObject);
}

/* The inline atomics are compiled here as C, for every width, with the pointer forms taking
   the address of a typed pointer variable as C callers write them. */
#define KV_C_COMPAT_ATOMICS(SUFFIX, TYPE)                                       \
    static int c_compat_atomic_##SUFFIX(void) {                                 \
        TYPE x = 0, y = 1;                                                      \
        int ok = _Kv_atomic_add_##SUFFIX(&x, 1) == 0;                           \
        ok &= _Kv_atomic_compare_exchange_##SUFFIX(&x, &y, 2);                  \
        ok &= _Kv_atomic_exchange_##SUFFIX(&x, 3) == 2;                         \
        _Kv_atomic_store_##SUFFIX(&x, 4);                                       \
        _Kv_atomic_store_##SUFFIX##_relaxed(&x, 5);                             \
        _Kv_atomic_store_##SUFFIX##_release(&x, 6);                             \
        ok &= _Kv_atomic_load_##SUFFIX(&x) == 6;                                \
        ok &= _Kv_atomic_load_##SUFFIX##_relaxed(&x) == 6;                      \
        ok &= _Kv_atomic_load_##SUFFIX##_acquire(&x) == 6;                      \
        ok &= _Kv_atomic_or_##SUFFIX(&x, 1) == 6;                               \
        ok &= _Kv_atomic_and_##SUFFIX(&x, 3) == 7;                              \
        return ok;                                                              \
    }

/* Each use defines one static function that returns 1 when its checks hold. Traced: x starts at 0,
   the add returns the old 0 and leaves 1, the compare-exchange finds y equal to 1 and stores 2,
   the exchange returns 2 and leaves 3, and the stores end at 6. The or then returns 6 and leaves
   7, and the and returns that 7: both give back the value from before the operation. */
KV_C_COMPAT_ATOMICS(uint8, uint8_t)
KV_C_COMPAT_ATOMICS(uint16, uint16_t)
KV_C_COMPAT_ATOMICS(uint32, uint32_t)
KV_C_COMPAT_ATOMICS(uint64, uint64_t)
KV_C_COMPAT_ATOMICS(uintptr, uintptr_t)
KV_C_COMPAT_ATOMICS(int, int)
KV_C_COMPAT_ATOMICS(uint, unsigned int)
KV_C_COMPAT_ATOMICS(int8, int8_t)
KV_C_COMPAT_ATOMICS(int16, int16_t)
KV_C_COMPAT_ATOMICS(int32, int32_t)
KV_C_COMPAT_ATOMICS(int64, int64_t)
KV_C_COMPAT_ATOMICS(intptr, intptr_t)
KV_C_COMPAT_ATOMICS(ssize, Kv_ssize_t)

int kv_c_compat_atomics(void) {
    int value = 0;
    int *p = NULL, *expected = NULL;
    int ok = _Kv_atomic_compare_exchange_ptr(&p, &expected, &value);
    /* The exchange returns the previous pointer and leaves p null, so the store after it has a
       change to make. */
    ok &= _Kv_atomic_exchange_ptr(&p, NULL) == &value;
    _Kv_atomic_store_ptr(&p, &value);
    _Kv_atomic_store_ptr_relaxed(&p, &value);
    _Kv_atomic_store_ptr_release(&p, &value);
    ok &= _Kv_atomic_load_ptr(&p) == &value;
    ok &= _Kv_atomic_load_ptr_relaxed(&p) == &value;
    ok &= _Kv_atomic_load_ptr_acquire(&p) == &value;
    _Kv_atomic_fence_seq_cst();
    _Kv_atomic_fence_acquire();
    _Kv_atomic_fence_release();
    /* Bitwise & evaluates both sides, where && would skip the remaining widths after a first
       failure. */
    ok &= c_compat_atomic_uint8() & c_compat_atomic_uint16() & c_compat_atomic_uint32();
    ok &= c_compat_atomic_uint64() & c_compat_atomic_uintptr() & c_compat_atomic_int();
    ok &= c_compat_atomic_uint() & c_compat_atomic_int8() & c_compat_atomic_int16();
    ok &= c_compat_atomic_int32() & c_compat_atomic_int64() & c_compat_atomic_intptr();
    ok &= c_compat_atomic_ssize();
    return ok;
}

// Modules/_apiprobe/kvatomic.cpp: the atomic-operation area of _apiprobe. Each test runs a
// fixed sequence of the header's inline atomics on local variables of one width and checks what
// every step returns and leaves behind, so a wrong width or a wrong return value ends the process
// with the failing expression.
#include "apiprobe.h"

#include <cstdint>

namespace {

// Defines one add test for a width. The atomic add returns the value held before the addition, so
// each step checks that result and then the variable. The value runs 0, 1, 3, 1, 0, -1, -3, -1. In
// an unsigned type the same steps wrap: for uint8_t, adding (TYPE)-2 adds 254, and 3 + 254 = 257
// leaves 1. The casts in the comparisons matter, because a uint8_t holding 255 is promoted to int
// and would never equal a plain -1.
#define ATOMIC_ADD_TEST(SUFFIX, TYPE)                                                  \
    KvObject *test_atomic_add_##SUFFIX(KvObject *, KvObject *) noexcept {             \
        TYPE x = 0;                                                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_add_##SUFFIX(&x, 1) == 0);                       \
        KV_APIPROBE_ASSERT(x == 1);                                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_add_##SUFFIX(&x, 2) == 1);                       \
        KV_APIPROBE_ASSERT(x == 3);                                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_add_##SUFFIX(&x, (TYPE)-2) == 3);                \
        KV_APIPROBE_ASSERT(x == 1);                                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_add_##SUFFIX(&x, (TYPE)-1) == 1);                \
        KV_APIPROBE_ASSERT(x == 0);                                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_add_##SUFFIX(&x, (TYPE)-1) == 0);                \
        KV_APIPROBE_ASSERT(x == (TYPE)-1);                                             \
        KV_APIPROBE_ASSERT(_Kv_atomic_add_##SUFFIX(&x, (TYPE)-2) == (TYPE)-1);         \
        KV_APIPROBE_ASSERT(x == (TYPE)-3);                                             \
        KV_APIPROBE_ASSERT(_Kv_atomic_add_##SUFFIX(&x, 2) == (TYPE)-3);                \
        KV_APIPROBE_ASSERT(x == (TYPE)-1);                                             \
        Kv_RETURN_NONE;                                                                \
    }

// Defines three tests for a width. Compare-exchange: x=0 and y=1 differ, so the call returns 0 and
// copies x into y; now both are 0, so the next call returns 1 and stores z=2; the third finds x=2
// and y=0, fails, and sets y to 2. Exchange returns the old value, giving 0, 1 and 2 in turn.
// Load/store writes 1, then 2 with the relaxed forms. The constants are cast to TYPE so that the
// same body also compiles for pointers. One thread runs it all, so values are checked, not
// ordering between threads.
#define ATOMIC_CMPXCHG_EXCHANGE_LOADSTORE_TESTS(SUFFIX, TYPE)                          \
    KvObject *test_atomic_compare_exchange_##SUFFIX(KvObject *, KvObject *) noexcept { \
        TYPE x = (TYPE)0;                                                              \
        TYPE y = (TYPE)1;                                                              \
        TYPE z = (TYPE)2;                                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_compare_exchange_##SUFFIX(&x, &y, z) == 0);      \
        KV_APIPROBE_ASSERT(x == (TYPE)0);                                              \
        KV_APIPROBE_ASSERT(y == (TYPE)0);                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_compare_exchange_##SUFFIX(&x, &y, z) == 1);      \
        KV_APIPROBE_ASSERT(x == z);                                                    \
        KV_APIPROBE_ASSERT(y == (TYPE)0);                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_compare_exchange_##SUFFIX(&x, &y, z) == 0);      \
        KV_APIPROBE_ASSERT(x == z);                                                    \
        KV_APIPROBE_ASSERT(y == z);                                                    \
        Kv_RETURN_NONE;                                                                \
    }                                                                                  \
    KvObject *test_atomic_exchange_##SUFFIX(KvObject *, KvObject *) noexcept {         \
        TYPE x = (TYPE)0;                                                              \
        TYPE y = (TYPE)1;                                                              \
        TYPE z = (TYPE)2;                                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_exchange_##SUFFIX(&x, y) == (TYPE)0);            \
        KV_APIPROBE_ASSERT(x == (TYPE)1);                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_exchange_##SUFFIX(&x, z) == (TYPE)1);            \
        KV_APIPROBE_ASSERT(x == (TYPE)2);                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_exchange_##SUFFIX(&x, y) == (TYPE)2);            \
        KV_APIPROBE_ASSERT(x == (TYPE)1);                                              \
        Kv_RETURN_NONE;                                                                \
    }                                                                                  \
    KvObject *test_atomic_load_store_##SUFFIX(KvObject *, KvObject *) noexcept {       \
        TYPE x = (TYPE)0;                                                              \
        TYPE y = (TYPE)1;                                                              \
        TYPE z = (TYPE)2;                                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_load_##SUFFIX(&x) == (TYPE)0);                   \
        KV_APIPROBE_ASSERT(x == (TYPE)0);                                              \
        _Kv_atomic_store_##SUFFIX(&x, y);                                              \
        KV_APIPROBE_ASSERT(_Kv_atomic_load_##SUFFIX(&x) == y);                         \
        KV_APIPROBE_ASSERT(x == y);                                                    \
        _Kv_atomic_store_##SUFFIX##_relaxed(&x, z);                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_load_##SUFFIX##_relaxed(&x) == z);               \
        KV_APIPROBE_ASSERT(x == z);                                                    \
        Kv_RETURN_NONE;                                                                \
    }

// Both operations return the value held before the change. Or with 3 turns 0 into 3 and returns 0;
// and with 1 then keeps the lowest bit, leaving 1 and returning 3. The operands differ, so
// swapping the two operations would fail the checks: 0 and 3 gives 0, not 3.
#define ATOMIC_AND_OR_TEST(SUFFIX, TYPE)                                               \
    KvObject *test_atomic_and_or_##SUFFIX(KvObject *, KvObject *) noexcept {           \
        TYPE x = 0;                                                                    \
        TYPE y = 1;                                                                    \
        TYPE z = 3;                                                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_or_##SUFFIX(&x, z) == 0);                        \
        KV_APIPROBE_ASSERT(x == 3);                                                    \
        KV_APIPROBE_ASSERT(_Kv_atomic_and_##SUFFIX(&x, y) == 3);                       \
        KV_APIPROBE_ASSERT(x == 1);                                                    \
        Kv_RETURN_NONE;                                                                \
    }

// Gives a width its add test plus the three tests of the other macro, four functions in all. It
// carries no semicolons because each piece expands to complete function definitions.
#define ATOMIC_INTEGER_TESTS(SUFFIX, TYPE) \
    ATOMIC_ADD_TEST(SUFFIX, TYPE)          \
    ATOMIC_CMPXCHG_EXCHANGE_LOADSTORE_TESTS(SUFFIX, TYPE)

// SUFFIX is pasted into the name of the test and of the atomic function it calls, and TYPE must be
// the type that function works on. WIDTHS13 repeats these thirteen suffixes for the method table,
// so a width added here must be added there too, and the count in the static_assert adjusted. In
// the signed types the add test stays between -3 and 3, far from overflow.
ATOMIC_INTEGER_TESTS(uint8, uint8_t)
ATOMIC_INTEGER_TESTS(uint16, uint16_t)
ATOMIC_INTEGER_TESTS(uint32, uint32_t)
ATOMIC_INTEGER_TESTS(uint64, uint64_t)
ATOMIC_INTEGER_TESTS(uintptr, uintptr_t)
ATOMIC_INTEGER_TESTS(int, int)
ATOMIC_INTEGER_TESTS(uint, unsigned int)
ATOMIC_INTEGER_TESTS(int8, int8_t)
ATOMIC_INTEGER_TESTS(int16, int16_t)
ATOMIC_INTEGER_TESTS(int32, int32_t)
ATOMIC_INTEGER_TESTS(int64, int64_t)
ATOMIC_INTEGER_TESTS(intptr, intptr_t)
ATOMIC_INTEGER_TESTS(ssize, Kv_ssize_t)

// The pointer width has no add; its values are the addresses 0, 1 and 2 compared as pointers.
using RawPtr = void *;
// With this type the casts in the macro turn the integers 0, 1 and 2 into pointers. They are
// stored and compared but never dereferenced, so they need not point at real objects.
#define PTR_TYPE RawPtr
// Produces three tests and no add test, which is why the method table lists a ptr entry after the
// compare_exchange, exchange and load_store groups but not after add.
ATOMIC_CMPXCHG_EXCHANGE_LOADSTORE_TESTS(ptr, PTR_TYPE)

ATOMIC_AND_OR_TEST(uint8, uint8_t)
ATOMIC_AND_OR_TEST(uint16, uint16_t)
ATOMIC_AND_OR_TEST(uint32, uint32_t)
ATOMIC_AND_OR_TEST(uint64, uint64_t)
ATOMIC_AND_OR_TEST(uintptr, uintptr_t)

KvObject *test_atomic_fences(KvObject *, KvObject *) noexcept {
    // A fence returns nothing and changes no variable, so there is no value to assert on; the test
    // shows that the three calls compile, link and return.
    _Kv_atomic_fence_seq_cst();
    _Kv_atomic_fence_acquire();
    _Kv_atomic_fence_release();
    Kv_RETURN_NONE;
}

KvObject *test_atomic_release_acquire(KvObject *, KvObject *) noexcept {
    void *x = nullptr;
    // y holds its own address, which gives a non-null pointer without allocating anything. It
    // differs from the null in x, so a store that did nothing would fail the check.
    void *y = &y;
    _Kv_atomic_store_ptr_release(&x, y);
    // The plain read of x is free of races because x is a local that no other thread sees. It
    // checks the store by itself, before the acquire load is tested against the same value.
    KV_APIPROBE_ASSERT(x == y);
    KV_APIPROBE_ASSERT(_Kv_atomic_load_ptr_acquire(&x) == y);
    Kv_RETURN_NONE;
}

KvObject *test_atomic_load_store_int_release_acquire(KvObject *, KvObject *) noexcept {
    int x = 0;
    // The first load comes before any store and must see the initial 0. The stores then use 1 and
    // 2, each different from the value before it, so a lost store cannot pass unnoticed.
    KV_APIPROBE_ASSERT(_Kv_atomic_load_int_acquire(&x) == 0);
    _Kv_atomic_store_int_release(&x, 1);
    KV_APIPROBE_ASSERT(_Kv_atomic_load_int_acquire(&x) == 1);
    _Kv_atomic_store_int_release(&x, 2);
    KV_APIPROBE_ASSERT(_Kv_atomic_load_int_acquire(&x) == 2);
    Kv_RETURN_NONE;
}

// The function's own name becomes its name in the module, so the two cannot drift apart.
#define ENTRY(NAME) {#NAME, KV_CFUNC(NAME), METH_ZEROARGS, nullptr}
// Lists one family of tests for the thirteen integer widths. The names are pasted together before
// ENTRY is expanded, so ENTRY turns the finished name into text. There is no comma after the last
// entry; the place of use supplies it.
#define WIDTHS13(FAMILY)                                                                       \
    ENTRY(test_atomic_##FAMILY##_uint8), ENTRY(test_atomic_##FAMILY##_uint16),                 \
        ENTRY(test_atomic_##FAMILY##_uint32), ENTRY(test_atomic_##FAMILY##_uint64),            \
        ENTRY(test_atomic_##FAMILY##_uintptr), ENTRY(test_atomic_##FAMILY##_int),              \
        ENTRY(test_atomic_##FAMILY##_uint), ENTRY(test_atomic_##FAMILY##_int8),                \
        ENTRY(test_atomic_##FAMILY##_int16), ENTRY(test_atomic_##FAMILY##_int32),              \
        ENTRY(test_atomic_##FAMILY##_int64), ENTRY(test_atomic_##FAMILY##_intptr),             \
        ENTRY(test_atomic_##FAMILY##_ssize)

// The and_or tests are listed by hand because they exist for five unsigned widths, not for the
// thirteen that WIDTHS13 covers.
KvMethodEntry kvatomicMethods[] = {
    WIDTHS13(add),
    WIDTHS13(compare_exchange), ENTRY(test_atomic_compare_exchange_ptr),
    WIDTHS13(exchange), ENTRY(test_atomic_exchange_ptr),
    WIDTHS13(load_store), ENTRY(test_atomic_load_store_ptr),
    ENTRY(test_atomic_and_or_uint8), ENTRY(test_atomic_and_or_uint16), ENTRY(test_atomic_and_or_uint32),
    ENTRY(test_atomic_and_or_uint64), ENTRY(test_atomic_and_or_uintptr),
    ENTRY(test_atomic_fences), ENTRY(test_atomic_release_acquire),
    ENTRY(test_atomic_load_store_int_release_acquire),
    {nullptr, nullptr, 0, nullptr},
};

// The sum is 13 for add, 3 times 14 for the families that include ptr, 5 for and_or and 3 single
// tests: 13 + 42 + 5 + 3 = 63, plus the null entry that ends the table. Adding or dropping an
// entry without updating the number stops the build.
static_assert(sizeof(kvatomicMethods) / sizeof(kvatomicMethods[0]) == 63 + 1);

}  // namespace

int apiprobe_init_kvatomic(KvObject *m) noexcept { return KvModule_AddFunctions(m, kvatomicMethods); }

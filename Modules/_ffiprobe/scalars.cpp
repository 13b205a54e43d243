// Modules/_ffiprobe/scalars.cpp: exported functions over scalars, pointers, strings and
// callbacks. Foreign callers find them by name and check what the call layer passed by what
// these return and record. The Windows personality holds at this border: `long` is 32 bits,
// `long double` is `double`, wide characters are 16-bit units.
#define Kv_LIMITED_INTERFACE
#include "Kavrel.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ffiprobe.h"

namespace kv::ffiprobe {

// Small exported functions take numbers, pointers, strings and callbacks in many signatures and
// return results that a foreign caller can predict. The tf_ family also leaves the value it
// received in last_signed_arg or last_unsigned_arg, so a caller can tell a badly passed argument
// from a badly returned result. These slots are per thread: read them on the thread that made the
// call, before another recording call overwrites them. Callbacks run synchronously on the calling
// thread, and the static records are handed out by address and stay owned by this module.
thread_local int64_t last_signed_arg = 0;
thread_local uint64_t last_unsigned_arg = 0;
thread_local reg_struct last_reg_record = {0, 0};

namespace {

using win_long = int32_t;
using win_ulong = uint32_t;
using long_double = double;

struct quux_record {
    const char *name;
    const char *value;
};

struct corge_record {
    const char *name;
    int32_t count;
    quux_record *quuxes;
};

quux_record quuxes[2] = {{"name1", "value1"}, {"name2", "value2"}};
// The count says one although two entries follow: callers must trust the count.
corge_record corge = {"first corge", 1, quuxes};

using alloc_fn = void *(*)(int32_t);
using release_fn = void (*)(void *);

// Both function pointers come from the foreign side and are called at once, allocate before
// release. After the release ptr serves only as an address to print and is never dereferenced.
void xxxInit(alloc_fn allocate, release_fn release) noexcept {
    crtPrintf("_xxx_init got %p %p\n", reinterpret_cast<void *>(allocate), reinterpret_cast<void *>(release));
    crtPrintf("calling\n");
    void *ptr = allocate(32);
    release(ptr);
    crtPrintf("calls done, ptr was %p\n", ptr);
}

struct allocator_library {
    void (*init)(alloc_fn, release_fn);
};

allocator_library allocatorLibrary = {xxxInit};

// Records the argument in the slot of its signedness; floating values go to the signed slot,
// truncated toward zero.
template <typename T>
void record(T c) noexcept {
    // The other slot keeps its old value, so a caller must read the one that matches the
    // argument's signedness. For example, -42.5 is recorded as -42 in the signed slot.
    if constexpr (std::is_floating_point_v<T> || std::is_signed_v<T>)
        last_signed_arg = static_cast<int64_t>(c);
    else
        last_unsigned_arg = static_cast<uint64_t>(c);
}

// Records the argument before dividing, so the slot shows what arrived even if the return value is
// lost on the way back. Integer division truncates toward zero: an int8_t of -126 gives -42, and
// -7 gives -2. Floating values are divided in double and then narrowed to T.
template <typename T>
T third(T c) noexcept {
    record(c);
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(c / 3.0);
    else
        return static_cast<T>(c / 3);
}

// The mixed register and stack arguments: the integers summed in 32 bits, then the float step,
// then the double step, each in its own precision.
template <typename R, typename D>
R bhilfd(int8_t b, int16_t h, int32_t i, win_long l, float f, D d, int64_t q = 0, bool withQ = false) noexcept {
    // With b=1, h=2, i=3, l=4, f=0.5 and d=0.25, s is 10, t is 10.5 and u is 10.75. An integer R
    // then yields 10, while float and double yield 10.75. The sum must fit R, because converting
    // an out-of-range double to an integer type is undefined.
    int32_t s = add32(b, h, i, l);
    float t = static_cast<float>(s) + f;
    double u = static_cast<double>(t) + static_cast<double>(d);
    // The 64-bit q is added in double, so values beyond 2^53 in magnitude may be rounded.
    if (withQ) u = u + static_cast<double>(q);
    return static_cast<R>(u);
}

}  // namespace
}  // namespace kv::ffiprobe

using namespace kv::ffiprobe;

extern "C" {
// These are writable data symbols, not constants. get_an_integer reads this one afresh on each
// call, so a foreign write through the symbol shows up in its result.
__attribute__((visibility("default"))) int32_t an_integer = 42;
__attribute__((visibility("default"))) int32_t left = 10;
__attribute__((visibility("default"))) int32_t top = 20;
__attribute__((visibility("default"))) int32_t right = 30;
__attribute__((visibility("default"))) int32_t bottom = 40;
}

// The typed-argument family: each code with and without a leading ignored byte, each with its
// standard-call twin (the same convention on x86-64).
#define KV_TF(code, T)                                                                  \
    KV_FFIPROBE_EXPORT T tf_##code(T c) noexcept { return third(c); }                   \
    KV_FFIPROBE_EXPORT T tf_b##code(int8_t, T c) noexcept { return third(c); }          \
    KV_FFIPROBE_EXPORT T s_tf_##code(T c) noexcept { return third(c); }                 \
    KV_FFIPROBE_EXPORT T s_tf_b##code(int8_t, T c) noexcept { return third(c); }

// Each use defines four functions; this one makes tf_b, tf_bb, s_tf_b and s_tf_bb. In the forms
// with the extra b, the ignored byte moves the value under test to the second parameter position.
KV_TF(b, int8_t)
KV_TF(B, uint8_t)
KV_TF(h, int16_t)
KV_TF(H, uint16_t)
KV_TF(i, int32_t)
KV_TF(I, uint32_t)
KV_TF(l, win_long)
KV_TF(L, win_ulong)
KV_TF(q, int64_t)
KV_TF(Q, uint64_t)
KV_TF(f, float)
KV_TF(d, double)
KV_TF(D, long_double)
#undef KV_TF

KV_FFIPROBE_EXPORT void tv_i(int32_t c) noexcept { last_signed_arg = c; }

// Nothing is returned, so last_signed_arg is the one trace of what the call received.
KV_FFIPROBE_EXPORT void s_tv_i(int32_t c) noexcept { last_signed_arg = c; }


// This and the next functions do the same sum and differ in return type. On x86-64 that moves the
// result between the integer and the floating-point return register, so the caller's declared type
// must match.
KV_FFIPROBE_EXPORT int32_t _testfunc_i_bhilfd(int8_t b, int16_t h, int32_t i, win_long l, float f, double d) noexcept {
    return bhilfd<int32_t>(b, h, i, l, f, d);
}
KV_FFIPROBE_EXPORT float _testfunc_f_bhilfd(int8_t b, int16_t h, int32_t i, win_long l, float f, double d) noexcept {
    return bhilfd<float>(b, h, i, l, f, d);
}
KV_FFIPROBE_EXPORT double _testfunc_d_bhilfd(int8_t b, int16_t h, int32_t i, win_long l, float f, double d) noexcept {
    return bhilfd<double>(b, h, i, l, f, d);
}
KV_FFIPROBE_EXPORT long_double _testfunc_D_bhilfD(int8_t b, int16_t h, int32_t i, win_long l, float f,
                                                  long_double d) noexcept {
    return bhilfd<long_double>(b, h, i, l, f, d);
}
KV_FFIPROBE_EXPORT int64_t _testfunc_q_bhilfd(int8_t b, int16_t h, int32_t i, win_long l, float f, double d) noexcept {
    return bhilfd<int64_t>(b, h, i, l, f, d);
}
// Unlike its neighbours it passes withQ as true; without that flag q would be left out of the sum.
KV_FFIPROBE_EXPORT int64_t _testfunc_q_bhilfdq(int8_t b, int16_t h, int32_t i, win_long l, float f, double d,
                                               int64_t q) noexcept {
    return bhilfd<int64_t>(b, h, i, l, f, d, q, true);
}

// ---- callbacks --------------------------------------------------------------------------------

KV_FFIPROBE_EXPORT int32_t _testfunc_callback_i_if(int32_t value, int32_t (*callback)(int32_t)) noexcept {
    int32_t sum = 0;
    // The value is halved toward zero until it reaches 0: 10 calls back with 10, 5, 2 and 1, so a
    // callback returning its argument gives 18. Negative values end too (-5, -2, -1), and 0 makes
    // no call.
    while (value != 0) {
        sum = add32(sum, callback(value));
        value /= 2;
    }
    return sum;
}

KV_FFIPROBE_EXPORT int64_t _testfunc_callback_q_qf(int64_t value, int64_t (*callback)(int64_t)) noexcept {
    int64_t sum = 0;
    while (value != 0) {
        // Adding as unsigned makes an overflowing sum wrap, where signed addition would be
        // undefined.
        sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(callback(value)));
        value /= 2;
    }
    return sum;
}

// The callback returns 32 bits and the return statement sign-extends them, so -1 stays -1 in 64
// bits.
KV_FFIPROBE_EXPORT int64_t _testfunc_callback_int_to_longlong(int32_t (*callback)(void)) noexcept { return callback(); }


KV_FFIPROBE_EXPORT int32_t _test_i38748_runCallback(int32_t (*callback)(int32_t, int32_t), int32_t a,
                                                    int32_t b) noexcept {
    return callback(a, b);
}

using five_ints_fn = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t);
using five_doubles_fn = double (*)(double, double, double, double, double);

KV_FFIPROBE_EXPORT int32_t _testfunc_cbk_reg_int(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                                                 five_ints_fn callback) noexcept {
    // Squaring goes through unsigned so that a large argument wraps instead of overflowing a
    // signed int. Arguments 2, 3, 4, 5, 6 reach the callback as 4, 9, 16, 25, 36.
    auto square = [](int32_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(x)); };
    return callback(square(a), square(b), square(c), square(d), square(e));
}

KV_FFIPROBE_EXPORT double _testfunc_cbk_reg_double(double a, double b, double c, double d, double e,
                                                   five_doubles_fn callback) noexcept {
    return callback(a * a, b * b, c * c, d * d, e * e);
}

struct two_callbacks {
    int32_t (*first)(int32_t, int32_t);
    int32_t (*second)(int32_t, int32_t);
};

// The table is passed by pointer and both entries must be callable. The callbacks' results are
// dropped, so the caller learns of the calls from the arguments its functions see.
KV_FFIPROBE_EXPORT int32_t _testfunc_callfuncp(const two_callbacks *table) noexcept {
    table->first(1, 2);
    table->second(3, 4);
    return 0;
}

KV_FFIPROBE_EXPORT int32_t _testfunc_callback_with_pointer(int32_t (*callback)(int32_t *)) noexcept {
    // The array holds 1 to 10 and lives on this frame, so the callback must not keep the pointer
    // after it returns.
    int32_t values[10];
    for (int32_t k = 0; k < 10; k++) values[k] = k + 1;
    return callback(values);
}

// Midpoint rule; the loop test comes first, so an empty interval calls nothing.
KV_FFIPROBE_EXPORT double integrate(double a, double b, double (*f)(double), win_long nstep) noexcept {
    double dx = (b - a) / static_cast<double>(nstep);
    double x = dx * 0.5 + a;
    double sum = 0.0;
    // The product is positive while x lies strictly between a and b, whichever of them is larger.
    // With a=0, b=1 and nstep=4, dx is 0.25, f is sampled at 0.125, 0.375, 0.625 and 0.875, and
    // 1.125 ends the loop.
    while ((b - x) * (x - a) > 0.0) {
        sum += f(x);
        x += dx;
    }
    return sum / static_cast<double>(nstep);
}

// ---- printing ---------------------------------------------------------------------------------
// Output goes out at once, unbuffered, so that it keeps its place among the runtime's own writes.

KV_FFIPROBE_EXPORT void testfunc_array(const int32_t *values) noexcept {
    // The pointer must lead to at least four readable ints.
    crtPrintf("testfunc_array %d %d %d %d\n", values[0], values[1], values[2], values[3]);
}

KV_FFIPROBE_EXPORT double testfunc_Ddd(double a, double b) noexcept {
    crtPrintf("testfunc_Ddd(%p, %p)\n", static_cast<void *>(&a), static_cast<void *>(&b));
    crtPrintf("testfunc_Ddd(%g, %g)\n", a, b);
    return a * b;
}

KV_FFIPROBE_EXPORT long_double testfunc_DDD(long_double a, long_double b) noexcept {
    crtPrintf("testfunc_DDD(%p, %p)\n", static_cast<void *>(&a), static_cast<void *>(&b));
    crtPrintf("testfunc_DDD(%Lg, %Lg)\n", a, b);
    return a * b;
}

KV_FFIPROBE_EXPORT int32_t testfunc_iii(int32_t a, int32_t b) noexcept {
    crtPrintf("testfunc_iii(%p, %p)\n", static_cast<void *>(&a), static_cast<void *>(&b));
    // Multiplied as unsigned so that an overflowing product wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The caller must apply the C promotions for variadic arguments itself: float travels as double,
// and integers narrower than int travel as int.
KV_FFIPROBE_EXPORT int32_t myprintf(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    int written = crtVprintf(format, args);
    va_end(args);
    return written;
}

// ---- C runtime wrappers -----------------------------------------------------------------------

// As the Windows runtime's strtok, the position lives per thread: another thread's tokens do not
// move this one's, and a thread that has not started any finds nothing.
static thread_local char *tokenPosition = nullptr;

// The first call passes the text and later ones pass null to go on. The scan writes terminators
// into the text, so it must be writable and outlive the scan. "a,b" split at "," gives "a", then
// "b", then null.
KV_FFIPROBE_EXPORT char *my_strtok(char *text, const char *delimiters) noexcept {
    // strtok_r must not be asked to continue from a null position.
    if (!text && !tokenPosition) return nullptr;
    return strtok_r(text, delimiters, &tokenPosition);
}


KV_FFIPROBE_EXPORT char *my_strchr(const char *text, int32_t c) noexcept {
    return const_cast<char *>(std::strchr(text, c));
}

KV_FFIPROBE_EXPORT void *get_strchr(void) noexcept {
    // The C++ library may overload strchr for const and non-const text, and the inner cast picks
    // one before its address is taken.
    return reinterpret_cast<void *>(static_cast<const char *(*)(const char *, int)>(&std::strchr));
}

KV_FFIPROBE_EXPORT double my_sqrt(double x) noexcept { return std::sqrt(x); }


KV_FFIPROBE_EXPORT void my_qsort(void *base, size_t count, size_t width,
                                 int32_t (*compare)(const void *, const void *)) noexcept {
    std::qsort(base, count, width, compare);
}

KV_FFIPROBE_EXPORT char *my_strdup(const char *text) noexcept {
    // One more than the length, so that the terminator is copied too. The result is null if malloc
    // fails; otherwise the caller owns it and returns it through my_free.
    size_t n = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Wide text is 16-bit at this border, so the C runtime's wide routines do not apply.
KV_FFIPROBE_EXPORT size_t my_wcslen(const char16_t *text) noexcept {
    // Counts 16-bit units, not characters: a surrogate pair counts as two.
    size_t n = 0;
    while (text[n]) n++;
    return n;
}

KV_FFIPROBE_EXPORT char16_t *my_wcsdup(const char16_t *text) noexcept {
    size_t n = my_wcslen(text) + 1;
    // n is in units and malloc takes bytes, so a text of two units needs three with its
    // terminator, or 6 bytes.
    auto *copy = static_cast<char16_t *>(std::malloc(n * sizeof(char16_t)));
    if (copy) std::memcpy(copy, text, n * sizeof(char16_t));
    return copy;
}

// Memory must go back to the C runtime that allocated it, as my_strdup and my_wcsdup do here. Null
// is accepted.
KV_FFIPROBE_EXPORT void my_free(void *p) noexcept { std::free(p); }


// ---- pointers and data ------------------------------------------------------------------------

KV_FFIPROBE_EXPORT int32_t *_testfunc_ai8(int32_t *values) noexcept { return values; }

KV_FFIPROBE_EXPORT void *_testfunc_p_p(void *p) noexcept { return p; }

// The index is one-based and read through a pointer: *n of 1 selects strings[0], so *n must be at
// least 1.
KV_FFIPROBE_EXPORT char *_testfunc_c_p_p(const int32_t *n, char **strings) noexcept { return strings[*n - 1]; }

KV_FFIPROBE_EXPORT int32_t _testfunc_deref_pointer(const int32_t *p) noexcept { return *p; }


KV_FFIPROBE_EXPORT void _testfunc_v(int32_t a, int32_t b, int32_t *result) noexcept {
    *result = add32(a, b);
}

KV_FFIPROBE_EXPORT int32_t get_an_integer(void) noexcept { return an_integer; }


// The record is static, so the caller gets a borrowed pointer that it must not free, and changes
// made through it are seen by later callers.
KV_FFIPROBE_EXPORT int32_t getQUUXANDCORGE(corge_record **out) noexcept {
    *out = &corge;
    return 1;
}

KV_FFIPROBE_EXPORT allocator_library *library_get(void) noexcept { return &allocatorLibrary; }


// ---- calls into the runtime -------------------------------------------------------------------

KV_FFIPROBE_EXPORT int32_t _testfunc_kvlist_append(KvObject *list, KvObject *item) noexcept {
    return KvList_Append(list, item);
}

KV_FFIPROBE_EXPORT void _kv_func(void) noexcept {}
KV_FFIPROBE_EXPORT void _kv_func_si(const char *, int32_t) noexcept {}

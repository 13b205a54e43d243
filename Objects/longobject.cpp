// Objects/longobject.cpp: the int object: layout, the small-int cache, allocation with
// its free list, and conversions between ints and C values.
// Invariant of a finished int: zero has no digits and sign code 1; otherwise the top
// digit is nonzero. Compact values in -5..1024 are always the cached objects.

#include "internal/long.h"

#include <array>
#include <cmath>
#include <utility>

#include "Kavrel.h"
#include "internal/freelist.h"
#include "internal/int_fast.h"
#include "internal/state.h"

namespace kv {
namespace {

// Evaluated at compile time, so the cache needs no start-up code. The tag holds the digit count
// above the low three bits, the small-int flag in bit 4 and the sign code in the low two bits: -5
// gets 8 | 4 | 2 = 14 with digit 5, zero gets 4 | 1 = 5, and 1024 gets 12.
constexpr KvLongObject makeSmallInt(int v) {
    KvLongObject o{};
    o.ob_base.ob_refword = KV_STATIC_REFWORD;
    o.ob_base.ob_type = &KvLong_Type;
    uint64_t code = v > 0 ? 0 : v == 0 ? 1 : 2;
    uint64_t n = v == 0 ? 0 : 1;
    o.long_value.lv_tag = (n << _KvLong_NON_SIZE_BITS) | 4u | code;
    o.long_value.ob_digit[0] = static_cast<digit>(v < 0 ? -v : v);
    return o;
}

template <size_t... I>
constexpr std::array<KvLongObject, sizeof...(I)> makeSmallInts(std::index_sequence<I...>) {
    return {makeSmallInt(static_cast<int>(I) + kSmallIntMin)...};
}

}  // namespace

// Shared by every interpreter; immortal, so their counts are never written.
constinit std::array<KvLongObject, kSmallIntCount> smallInts =
    makeSmallInts(std::make_index_sequence<kSmallIntCount>{});

namespace {

// The list belongs to the current interpreter, so an interpreter state must be current whenever an
// int is created or released through it.
KvFreeList *intFreeList() noexcept { return &_KvInterpreterState_GET()->freelists.ints; }

// The allocator state the calling thread's blocks come from, or null without a thread state.
KvObmallocState *callerObmalloc() noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    return ts != nullptr ? ts->interp->obmalloc : nullptr;
}

// A block of `size` bytes for an int: the allocator's common case in line, else its full path.
void *intBlock(size_t size) noexcept {
    void *block = objectBlockInline(callerObmalloc(), size);
    return block != nullptr ? block : KvObject_Malloc(size);
}

// Releases the block of an exact int; the int type frees with KvObject_Free.
void freeIntBlock(KvObject *op) noexcept {
    // The block size is worked out from the digit count in the tag, so the tag must still be
    // intact when the block is released.
    objectFreeInline(callerObmalloc(), op, longBlockSize(longDigitCount(asLong(op))));
}

KvObject *badInternalCall(const char *file, int line) noexcept {
    // Named from the top of the tree, like every other core file, so that the message does not
    // depend on the folder the runtime was built from.
    _KvErr_BadInternalCallInTree(file, line);
    return nullptr;
}

// One-digit int, from the free list when possible; 0 < |v| < 2^30.
KvObject *fromSingleDigit(stwodigits v) noexcept {
    // Callers take out the cached range first; a value such as 7 passed here would become a second
    // object beside the cached one.
    KvLongObject *r = static_cast<KvLongObject *>(freeListPop(intFreeList()));
    if (r) {
        // A block from the free list was an exact int and still has its type, so only the
        // reference count is started afresh. A new block needs the full initialisation.
        _Kv_NewReference(reinterpret_cast<KvObject *>(r));
    } else {
        r = static_cast<KvLongObject *>(intBlock(longBlockSize(1)));
        if (!r) return KvErr_NoMemory();
        KvObject_Init(reinterpret_cast<KvObject *>(r), &KvLong_Type);
    }
    // The tags are written out directly: 8 is a digit count of 1 with sign code 0, and 10 adds
    // sign code 2 for negative.
    r->long_value.lv_tag = v < 0 ? 10 : 8;
    r->long_value.ob_digit[0] = static_cast<digit>(v < 0 ? -v : v);
    return reinterpret_cast<KvObject *>(r);
}

// An int of two or three digits; 2^30 <= mag, so the top digit is never zero.
KvObject *fromUnsignedWide(uint64_t mag, bool negative) noexcept {
    // With a reference tracer installed, creation goes through _KvLong_New instead. A null from
    // the inline path is no error, only a sign that the general path has to do the work.
    if (refTracer.func == nullptr)
        if (KvObject *r = wideIntInline(callerObmalloc(), mag, negative)) return r;
    // Two digits cover 60 bits, so anything from 2^60 up needs a third. Digits are stored lowest
    // first: 2^30 becomes the digits 0 and 1.
    int n = mag >> (2 * kDigitBits) ? 3 : 2;
    KvLongObject *r = _KvLong_New(n);
    if (!r) return nullptr;
    for (int i = 0; i < n; ++i) {
        r->long_value.ob_digit[i] = static_cast<digit>(mag & kDigitMask);
        mag >>= kDigitBits;
    }
    longSetSignAndSize(r, negative ? -1 : 1, n);
    return reinterpret_cast<KvObject *>(r);
}

// Three ranges keep the cache rule: up to 1024 the shared object, below 2^30 one digit, and above
// that two or three. For example 1024 is cached while 1025 is a new object.
KvObject *fromUnsigned64(uint64_t v) noexcept {
    if (v <= static_cast<uint64_t>(kSmallIntMax)) return smallInt(static_cast<Kv_ssize_t>(v));
    if (v < kDigitBase) return fromSingleDigit(static_cast<stwodigits>(v));
    return fromUnsignedWide(v, false);
}

// Index protocol for conversions that accept any object with __index__: a new
// reference to an int, or null.
KvObject *asIntOrIndex(KvObject *v) noexcept {
    // A subclass instance is returned as it is. The reference is new on either path, so callers
    // release the result without asking which one was taken.
    if (KvLong_Check(v)) return Kv_NEWREF(v);
    return _KvNumber_Index(v);
}

// Magnitude as an unsigned 64-bit value; false when it needs more bits.
bool magnitude64(const KvLongObject *v, uint64_t *out) noexcept {
    Kv_ssize_t n = longDigitCount(v);
    uint64_t x = 0;
    for (Kv_ssize_t i = n - 1; i >= 0; --i) {
        // Tested before the shift, since a bit among the top 30 would be pushed out and lost.
        // After two digits of a three-digit value, x must be below 2^34, which holds when the top
        // digit is below 16. On failure the output is left unwritten.
        if (x >> (64 - kDigitBits)) return false;
        x = (x << kDigitBits) | v->long_value.ob_digit[i];
    }
    *out = x;
    return true;
}

// Signed conversion with overflow reporting; bits is 32 or 64.
int64_t asSignedAndOverflow(const KvLongObject *v, int bits, int *overflow) noexcept {
    *overflow = 0;
    if (longIsCompact(v)) {
        int64_t c = longCompactValue(v);
        // The result -1 is also a valid value, so the overflow flag, 1 or -1 by direction, is what
        // marks the failure. No exception is set; that is left to the callers.
        if (bits == 32 && (c > INT32_MAX || c < INT32_MIN)) {
            *overflow = c > 0 ? 1 : -1;
            return -1;
        }
        return c;
    }
    uint64_t mag;
    int sign = longSign(v);
    // The limit is the magnitude of the most negative value, one more than the largest positive
    // one. So for 64 bits -2^63 is accepted and +2^63 is reported as overflow.
    uint64_t limit = bits == 32 ? 0x80000000ull : 0x8000000000000000ull;
    if (!magnitude64(v, &mag) || mag > limit || (mag == limit && sign > 0)) {
        *overflow = sign;
        return -1;
    }
    // Negating in unsigned arithmetic avoids signed overflow: for a magnitude of 2^63 the
    // difference is 2^63 again, which converts to the minimum int64_t.
    if (sign < 0) return static_cast<int64_t>(0 - mag);
    return static_cast<int64_t>(mag);
}

// Three ways out: cached ints are revived, subclass instances go to their type's tp_free, and
// exact ints go to the free list or back to the allocator. The flag is tested first because a
// cached int is static storage and must not reach either of the others.
void longDealloc(KvObject *op) noexcept {
    KvLongObject *v = asLong(op);
    if (v->long_value.lv_tag & 4) {
        // A cached small int driven to zero by unbalanced native code: keep it alive.
        _Kv_SetImmortal(op);
        return;
    }
    // The free list must hold exact ints only, because fromSingleDigit and _KvLong_New reuse its
    // blocks without setting the type.
    if (!KV_IS_TYPE(op, &KvLong_Type)) {
        KV_TYPE(op)->tp_free(op);
        return;
    }
    // Only ints of at most one digit are kept, so that any entry can serve a request for one
    // digit. When the push is refused, as with a full list, the block is freed.
    if (longDigitCount(v) > 1 || !freeListPush(intFreeList(), op, kIntFreeListMax)) freeIntBlock(op);
}

}  // namespace

// The index is not checked, so v must lie in -5..1024; callers test with isSmallInt or know the
// value. The objects are immortal, so the result can be returned as a new reference without
// counting.
KvObject *smallInt(Kv_ssize_t v) noexcept {
    return reinterpret_cast<KvObject *>(&smallInts[static_cast<size_t>(v - kSmallIntMin)]);
}

void longDeallocSlot(KvObject *op) noexcept { longDealloc(op); }

}  // namespace kv

using namespace kv;

extern "C" {

// The digits are left uninitialised and the sign is positive for n > 0. The caller must fill all n
// digits, set the sign, and trim or canonicalise the result before others see it.
KvLongObject *_KvLong_New(Kv_ssize_t n) noexcept {
    if (n > kMaxLongDigits) {
        KvErr_SetString(KvExc_OverflowError, "too many digits in integer");
        return nullptr;
    }
    KvLongObject *r = nullptr;
    // Blocks on the free list have room for at least one digit, which is enough for zero and
    // one-digit requests.
    if (n <= 1) {
        r = static_cast<KvLongObject *>(freeListPop(intFreeList()));
        if (r) _Kv_NewReference(reinterpret_cast<KvObject *>(r));
    }
    if (!r) {
        r = static_cast<KvLongObject *>(intBlock(longBlockSize(n)));
        if (!r) {
            KvErr_NoMemory();
            return nullptr;
        }
        KvObject_Init(reinterpret_cast<KvObject *>(r), &KvLong_Type);
    }
    // A count of 0 takes sign code 1, the form of zero; a count of 2 gives 16, a positive
    // two-digit int.
    r->long_value.lv_tag = (static_cast<uint64_t>(n) << _KvLong_NON_SIZE_BITS) | (n == 0 ? 1u : 0u);
    return r;
}

// Digits come lowest first. Only a count of 0 leads to the cache here, and leading zeros are not
// trimmed, so the caller must pass a nonzero top digit and see to small values itself.
KvObject *_KvLong_FromDigits(int negative, Kv_ssize_t n, const digit *digits) noexcept {
    if (n == 0) return smallInt(0);
    KvLongObject *r = _KvLong_New(n);
    if (!r) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) r->long_value.ob_digit[i] = digits[i];
    longSetSignAndSize(r, negative ? -1 : 1, n);
    return reinterpret_cast<KvObject *>(r);
}

// The result is an exact int even for a subclass instance, and a small value comes back as the
// cached object, which keeps the cache rule without an allocation.
KvObject *_KvLong_Copy(KvLongObject *src) noexcept {
    if (longIsCompact(src)) {
        Kv_ssize_t c = longCompactValue(src);
        if (isSmallInt(c)) return smallInt(c);
    }
    Kv_ssize_t n = longDigitCount(src);
    KvLongObject *r = _KvLong_New(n);
    if (!r) return nullptr;
    longSetSignAndSize(r, longSign(src), n);
    for (Kv_ssize_t i = 0; i < n; ++i) r->long_value.ob_digit[i] = src->long_value.ob_digit[i];
    return reinterpret_cast<KvObject *>(r);
}

KvObject *_KvLong_FromWideSigned(int64_t v) noexcept {
    if (isSmallInt(v)) return smallInt(v);
    if (-static_cast<int64_t>(kDigitBase) < v && v < static_cast<int64_t>(kDigitBase)) return fromSingleDigit(v);
    // Negating through unsigned keeps the minimum int64_t defined: its magnitude comes out as
    // 2^63, while -v would overflow.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return fromUnsignedWide(mag, v < 0);
}

// Works in place on an int still being built; it must not be shared, since other holders would see
// it change. The digits 5, 0, 0 shrink to a count of 1, and all zeros become the tag of zero. The
// block is not reallocated.
KvLongObject *_KvLong_TrimZeroDigits(KvLongObject *v) noexcept {
    Kv_ssize_t n = longDigitCount(v);
    Kv_ssize_t i = n;
    while (i > 0 && v->long_value.ob_digit[i - 1] == 0) --i;
    if (i != n) {
        if (i == 0) v->long_value.lv_tag = 1;
        else longSetSignAndSize(v, longSign(v), i);
    }
    return v;
}

// Takes over the caller's reference to v and returns one to the canonical object. A null passes
// through, so the result of a failed operation can be handed in directly.
KvObject *_KvLong_CanonicalSmall(KvLongObject *v) noexcept {
    if (!v) return nullptr;
    if (longIsCompact(v)) {
        Kv_ssize_t c = longCompactValue(v);
        if (isSmallInt(c)) {
            Kv_DECREF(v);
            return smallInt(c);
        }
    }
    return reinterpret_cast<KvObject *>(v);
}

// With a single reference nobody else can see the sign change. A shared int is replaced by a new
// object, and that branch reads only the compact value, so an int of more digits must be unshared
// when passed in.
void _KvLong_NegateInPlace(KvLongObject **pv) noexcept {
    KvLongObject *v = *pv;
    if (KV_REFCNT(v) == 1) {
        longFlipSign(v);
        return;
    }
    *pv = asLong(_KvLong_FromWideSigned(-longCompactValue(v)));
    Kv_DECREF(v);
}

int _KvLong_Sign(KvObject *v) noexcept { return longSign(asLong(v)); }

int64_t _KvLong_NumBits(KvObject *op) noexcept {
    KvLongObject *v = asLong(op);
    Kv_ssize_t n = longDigitCount(v);
    if (n == 0) return 0;
    // Relies on a nonzero top digit, because __builtin_clz is undefined for 0. The value 1024
    // gives 32 - 21 = 11 bits; 2^30, with digits 0 and 1, gives 30 + 1 = 31.
    digit top = v->long_value.ob_digit[n - 1];
    return static_cast<int64_t>(n - 1) * kDigitBits + (32 - __builtin_clz(top));
}

// The sign goes to the out-parameter as -1, 0 or 1, because the return value is needed for success
// or failure. On failure *sign is left unwritten.
int KvLong_GetSign(KvObject *v, int *sign) noexcept {
    if (!v) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!KvLong_Check(v)) {
        KvErr_Format(KvExc_TypeError, "expect int, got %T", v);
        return -1;
    }
    *sign = longSign(asLong(v));
    return 0;
}

// Returns 1 or 0, and -1 with an error set for null or a non-int, so the result must not be used
// as a plain truth value. KvLong_IsNegative and KvLong_IsZero follow the same convention.
int KvLong_IsPositive(KvObject *v) noexcept {
    if (!v) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!KvLong_Check(v)) {
        KvErr_Format(KvExc_TypeError, "expected int, got %T", v);
        return -1;
    }
    return longSign(asLong(v)) > 0;
}

int KvLong_IsNegative(KvObject *v) noexcept {
    if (!v) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!KvLong_Check(v)) {
        KvErr_Format(KvExc_TypeError, "expected int, got %T", v);
        return -1;
    }
    return longSign(asLong(v)) < 0;
}

int KvLong_IsZero(KvObject *v) noexcept {
    if (!v) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!KvLong_Check(v)) {
        KvErr_Format(KvExc_TypeError, "expected int, got %T", v);
        return -1;
    }
    return longIsZero(asLong(v));
}

int KvUnstable_Long_IsCompact(const KvLongObject *v) noexcept { return longIsCompact(v); }
// Meaningful only for an int that KvUnstable_Long_IsCompact accepts; nothing is tested here.
Kv_ssize_t KvUnstable_Long_CompactValue(const KvLongObject *v) noexcept { return longCompactValue(v); }

// ---- compact fast paths --------------------------------------------------------------

uintptr_t _KvCompactLong_Add(KvLongObject *a, KvLongObject *b) noexcept {
    // Both operands must be compact: their compact values are read without a test, here and in the
    // subtraction and multiplication below.
    return compactResultInline(longCompactValue(a) + longCompactValue(b));
}
uintptr_t _KvCompactLong_Subtract(KvLongObject *a, KvLongObject *b) noexcept {
    return compactResultInline(longCompactValue(a) - longCompactValue(b));
}
uintptr_t _KvCompactLong_Multiply(KvLongObject *a, KvLongObject *b) noexcept {
    return compactResultInline(longCompactValue(a) * longCompactValue(b));
}

// ---- conversions from C values -------------------------------------------------------

KvObject *KvLong_FromLongLong(long long v) noexcept { return _KvLong_FromWideSigned(v); }
KvObject *KvLong_FromSsize_t(Kv_ssize_t v) noexcept { return _KvLong_FromWideSigned(v); }
KvObject *KvLong_FromInt64(int64_t v) noexcept { return _KvLong_FromWideSigned(v); }
KvObject *KvLong_FromLong(Kv_long v) noexcept { return _KvLong_FromWideSigned(v); }
KvObject *KvLong_FromInt32(int32_t v) noexcept { return _KvLong_FromWideSigned(v); }
// Unsigned sources take their own path because a value from 2^63 up would turn negative in the
// signed one.
KvObject *KvLong_FromUnsignedLong(Kv_ulong v) noexcept { return fromUnsigned64(v); }
KvObject *KvLong_FromUInt32(uint32_t v) noexcept { return fromUnsigned64(v); }
KvObject *KvLong_FromUnsignedLongLong(unsigned long long v) noexcept { return fromUnsigned64(v); }
KvObject *KvLong_FromSize_t(size_t v) noexcept { return fromUnsigned64(v); }
KvObject *KvLong_FromUInt64(uint64_t v) noexcept { return fromUnsigned64(v); }
KvObject *KvLong_FromVoidPtr(void *p) noexcept { return fromUnsigned64(reinterpret_cast<uintptr_t>(p)); }

// Truncates toward zero, so -2.9 gives -2. NaN fails both comparisons of the first test and so
// reaches its own check below.
KvObject *KvLong_FromDouble(double x) noexcept {
    if (-2147483648.0 < x && x < 2147483648.0) return KvLong_FromLong(static_cast<Kv_long>(x));
    if (std::isinf(x)) {
        KvErr_SetString(KvExc_OverflowError, "cannot convert float infinity to integer");
        return nullptr;
    }
    if (std::isnan(x)) {
        KvErr_SetString(KvExc_ValueError, "cannot convert float NaN to integer");
        return nullptr;
    }
    int e;
    double f = std::frexp(std::fabs(x), &e);
    // frexp gives |x| = f * 2^e with f in [0.5, 1), so the integer part has e bits. For 2^31, e is
    // 32 and n is 31 / 30 + 1 = 2.
    Kv_ssize_t n = (e - 1) / kDigitBits + 1;
    KvLongObject *r = _KvLong_New(n);
    if (!r) return nullptr;
    // Scales f so that its integer part is the top digit. For 2^31 that is 0.5 * 2^2 = 2, leaving
    // 0 for the lower digit, and 2 * 2^30 is the value again.
    f = std::ldexp(f, (e - 1) % kDigitBits + 1);
    for (Kv_ssize_t i = n - 1; i >= 0; --i) {
        // The integer part is the next digit; removing it and scaling by the digit base brings up
        // the one below. Both steps are exact in binary floating point, so no bits of x are lost.
        digit d = static_cast<digit>(f);
        r->long_value.ob_digit[i] = d;
        f = (f - d) * static_cast<double>(kDigitBase);
    }
    longSetSignAndSize(r, x < 0 ? -1 : 1, n);
    return reinterpret_cast<KvObject *>(r);
}

// ---- conversions to C values ---------------------------------------------------------

Kv_long KvLong_AsLongAndOverflow(KvObject *v, int *overflow) noexcept {
    *overflow = 0;
    if (!v) {
        badInternalCall(__FILE__, __LINE__);
        return -1;
    }
    // Objects with __index__ are accepted as well as ints. A failure there returns -1 with an
    // exception and overflow 0, whereas an out-of-range value sets overflow and no exception.
    KvObject *i = asIntOrIndex(v);
    if (!i) return -1;
    int64_t r = asSignedAndOverflow(asLong(i), 32, overflow);
    Kv_DECREF(i);
    return static_cast<Kv_long>(r);
}

// Turns the overflow flag into an exception. A result of -1 is ambiguous, so callers must check
// for a pending error.
Kv_long KvLong_AsLong(KvObject *v) noexcept {
    int overflow;
    Kv_long r = KvLong_AsLongAndOverflow(v, &overflow);
    if (overflow) KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C long");
    return r;
}

int KvLong_AsInt(KvObject *v) noexcept {
    int overflow;
    Kv_long r = KvLong_AsLongAndOverflow(v, &overflow);
    if (overflow) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return -1;
    }
    // The value was already limited to 32 bits, so converting it to int loses nothing.
    return r;
}

// The 64-bit counterpart of KvLong_AsLongAndOverflow with the same reporting: range problems only
// through *overflow, other failures as an exception with -1.
long long KvLong_AsLongLongAndOverflow(KvObject *v, int *overflow) noexcept {
    *overflow = 0;
    if (!v) {
        badInternalCall(__FILE__, __LINE__);
        return -1;
    }
    KvObject *i = asIntOrIndex(v);
    if (!i) return -1;
    int64_t r = asSignedAndOverflow(asLong(i), 64, overflow);
    Kv_DECREF(i);
    return r;
}

long long KvLong_AsLongLong(KvObject *v) noexcept {
    int overflow;
    long long r = KvLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) KvErr_SetString(KvExc_OverflowError, "int too big to convert");
    return r;
}

Kv_ssize_t KvLong_AsSsize_t(KvObject *v) noexcept {
    if (!v) {
        badInternalCall(__FILE__, __LINE__);
        return -1;
    }
    // Unlike the long and long long conversions, this one does not try __index__; longToBytes, for
    // instance, converts its length first.
    if (!KvLong_Check(v)) {
        KvErr_SetString(KvExc_TypeError, "an integer is required");
        return -1;
    }
    int overflow;
    int64_t r = asSignedAndOverflow(asLong(v), 64, &overflow);
    if (overflow) KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C ssize_t");
    return r;
}

// Unsigned conversions of ints only; false with the error set.
static bool asUnsignedChecked(KvObject *v, uint64_t limit, const char *negMsg, const char *bigMsg,
                              uint64_t *out) noexcept {
    if (!v) {
        badInternalCall(__FILE__, __LINE__);
        return false;
    }
    if (!KvLong_Check(v)) {
        KvErr_SetString(KvExc_TypeError, "an integer is required");
        return false;
    }
    KvLongObject *l = asLong(v);
    // The sign must be tested first, since magnitude64 ignores it and would turn -1 into 1.
    if (longIsNegative(l)) {
        KvErr_SetString(KvExc_OverflowError, negMsg);
        return false;
    }
    uint64_t mag;
    if (!magnitude64(l, &mag) || mag > limit) {
        KvErr_SetString(KvExc_OverflowError, bigMsg);
        return false;
    }
    *out = mag;
    return true;
}

// The limit is 32 bits wide. The error result equals UINT32_MAX, itself a valid value, so only a
// pending exception proves failure; the two 64-bit conversions below have the same ambiguity.
Kv_ulong KvLong_AsUnsignedLong(KvObject *v) noexcept {
    uint64_t r;
    if (!asUnsignedChecked(v, UINT32_MAX, "can't convert negative value to unsigned int",
                           "Kavrel int too large to convert to C unsigned long", &r))
        return static_cast<Kv_ulong>(-1);
    return static_cast<Kv_ulong>(r);
}

size_t KvLong_AsSize_t(KvObject *v) noexcept {
    uint64_t r;
    if (!asUnsignedChecked(v, UINT64_MAX, "can't convert negative value to size_t",
                           "Kavrel int too large to convert to C size_t", &r))
        return static_cast<size_t>(-1);
    return r;
}

unsigned long long KvLong_AsUnsignedLongLong(KvObject *v) noexcept {
    uint64_t r;
    if (!asUnsignedChecked(v, UINT64_MAX, "can't convert negative int to unsigned", "int too big to convert", &r))
        return static_cast<unsigned long long>(-1);
    return r;
}

// The low 64 bits of the two's complement value.
static uint64_t lowBits(const KvLongObject *l) noexcept {
    uint64_t x = 0;
    Kv_ssize_t n = longDigitCount(l);
    // Bits shifted out at the top are meant to be lost: the result is the magnitude modulo 2^64,
    // and the unsigned negation below gives the two's complement, so -1 becomes all ones.
    for (Kv_ssize_t i = n - 1; i >= 0; --i) x = (x << kDigitBits) | l->long_value.ob_digit[i];
    return longIsNegative(l) ? 0 - x : x;
}

// A large or negative value is no error here, only reduced. All ones can mean either -1 or a
// failure with an exception set.
unsigned long long KvLong_AsUnsignedLongLongMask(KvObject *v) noexcept {
    if (!v) {
        badInternalCall(__FILE__, __LINE__);
        return static_cast<unsigned long long>(-1);
    }
    KvObject *i = asIntOrIndex(v);
    if (!i) return static_cast<unsigned long long>(-1);
    uint64_t r = lowBits(asLong(i));
    Kv_DECREF(i);
    return r;
}

Kv_ulong KvLong_AsUnsignedLongMask(KvObject *v) noexcept {
    // The cast keeps the low 32 bits; the failure value stays all ones and the exception stays
    // pending.
    return static_cast<Kv_ulong>(KvLong_AsUnsignedLongLongMask(v));
}

void *KvLong_AsVoidPtr(KvObject *v) noexcept {
    // A null object goes to the unsigned conversion, which reports the bad call.
    if (v && KvLong_Check(v) && longIsNegative(asLong(v))) {
        // Negative ints are read as signed addresses, so a pointer whose top bit is set can be
        // given in either form: -1 and 2^64 - 1 yield the same pointer.
        long long x = KvLong_AsLongLong(v);
        if (x == -1 && KvErr_Occurred()) return nullptr;
        return reinterpret_cast<void *>(static_cast<intptr_t>(x));
    }
    unsigned long long x = KvLong_AsUnsignedLongLong(v);
    if (x == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return nullptr;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(x));
}

// Splits the int into a mantissa with magnitude in [0.5, 1) and an exponent, so that a is about m
// * 2^e. It keeps the top 55 bits, rounds them to the 53 a double holds, and converts without
// further rounding. Zero gives 0.0 and exponent 0.
double _KvLong_Frexp(KvLongObject *a, int64_t *e) noexcept {
    // Correction that rounds a 55-bit value to 53 bits, half to even, by its low 3 bits.
    static constexpr int kHalfEven[8] = {0, -1, -2, 1, 0, -1, 2, 1};
    Kv_ssize_t n = longDigitCount(a);
    if (n == 0) {
        *e = 0;
        return 0.0;
    }
    int64_t bits = _KvLong_NumBits(reinterpret_cast<KvObject *>(a));
    // The top 55 bits of the magnitude with a sticky bit, as a 64-bit integer.
    uint64_t x = 0;
    if (bits <= 55) {
        for (Kv_ssize_t i = n - 1; i >= 0; --i) x = (x << kDigitBits) | a->long_value.ob_digit[i];
        // Moves the highest set bit to position 54, the place it also has in the long case, so the
        // rounding below serves both.
        x <<= (55 - bits);
    } else {
        // For 100 bits, 45 must go: one whole digit and then 15 bits of what remains. Any nonzero
        // bit among them is remembered in sticky.
        int64_t shift = bits - 55;
        Kv_ssize_t whole = static_cast<Kv_ssize_t>(shift / kDigitBits);
        int rem = static_cast<int>(shift % kDigitBits);
        bool sticky = false;
        for (Kv_ssize_t i = 0; i < whole; ++i) sticky |= a->long_value.ob_digit[i] != 0;
        // Gather the digits above `whole` (at most three hold the 55 wanted bits).
        unsigned __int128 acc = 0;
        for (Kv_ssize_t i = n - 1; i >= whole; --i) acc = (acc << kDigitBits) | a->long_value.ob_digit[i];
        if (rem) {
            sticky |= (acc & ((static_cast<unsigned __int128>(1) << rem) - 1)) != 0;
            acc >>= rem;
        }
        x = static_cast<uint64_t>(acc);
        // Folding the lost bits into the lowest one shows the rounding that the value lay above an
        // apparent tie; without it such a value could be rounded down.
        if (sticky) x |= 1;
    }
    // The two lowest bits are rounded away and the third tells whether the kept part is odd. Low
    // bits 010 are a tie on an even value and go down by 2, 110 a tie on an odd one and go up by
    // 2, 011 goes up by 1. The sum is a multiple of 4 and converts to double exactly.
    x = static_cast<uint64_t>(static_cast<int64_t>(x) + kHalfEven[x & 7]);
    double dx = std::ldexp(static_cast<double>(x), -55);
    // Rounding up 55 one bits carries to 2^55, which scales to 1.0. Halving it and raising the
    // exponent restores the mantissa range without changing the value.
    if (dx == 1.0) {
        dx = 0.5;
        ++bits;
    }
    *e = bits;
    return longIsNegative(a) ? -dx : dx;
}

// Accepts ints only. The error result -1.0 is also a valid value, so callers must check for a
// pending exception.
double KvLong_AsDouble(KvObject *v) noexcept {
    if (!v) {
        badInternalCall(__FILE__, __LINE__);
        return -1.0;
    }
    if (!KvLong_Check(v)) {
        KvErr_SetString(KvExc_TypeError, "an integer is required");
        return -1.0;
    }
    KvLongObject *l = asLong(v);
    if (longIsCompact(l)) return static_cast<double>(longCompactValue(l));
    int64_t e;
    double m = _KvLong_Frexp(l, &e);
    // The mantissa is below 1, so exponent 1024 still fits a double. 2^1024 has 1025 bits and is
    // refused, as is a 1024-bit value that rounding carried up to exponent 1025.
    if (e > 1024) {
        KvErr_SetString(KvExc_OverflowError, "int too large to convert to float");
        return -1.0;
    }
    return std::ldexp(m, static_cast<int>(e));
}

}  // extern "C"

extern "C" {
// The basic size ends where the digits begin and the item size is one digit, which is what
// longSizeOf adds up. tp_new and tp_vectorcall must accept the same arguments, as calls may arrive
// by either. tp_free is KvObject_Free, which freeIntBlock relies on when it releases exact ints
// itself.
KvTypeObject KvLong_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "int",
    .tp_basicsize = static_cast<Kv_ssize_t>(offsetof(KvLongObject, long_value.ob_digit)),
    .tp_itemsize = sizeof(kv::digit),
    .tp_dealloc = kv::longDeallocSlot,
    .tp_repr = kv::longRepr,
    .tp_as_num = &kv::longAsNumber,
    .tp_hash = kv::longHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_LONG_SUBCLASS | _Kv_TPFLAGS_MATCH_SELF,
    .tp_doc = "int([x]) -> integer\nint(x, base=10) -> integer\n\n"
              "Make an integer from a number, or from text in the given base (0 reads\n"
              "the base from the literal's prefix). Without arguments the result is 0.",
    .tp_richcompare = kv::longRichCompare,
    .tp_methods = kv::longMethods,
    .tp_getset = kv::longGetSet,
    .tp_new = kv::longTypeNew,
    .tp_free = KvObject_Free,
    .tp_version_tag = 1,
    .tp_vectorcall = kv::longTypeVectorcall,
};
}  // extern "C"

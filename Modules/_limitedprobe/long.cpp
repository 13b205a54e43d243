// Modules/_limitedprobe/long.cpp: the integer functions of the stable interface. Each conversion
// probe hands its argument to one conversion and turns the C result back into an integer, so a
// test sees which values fit a 32-bit long, which overflow and which are refused. The seven
// fixed self-tests walk whole ranges and the overflow flag.
#include "limitedprobe.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>

using namespace kv::limitedprobe;

namespace {

// A failed check: AssertionError with the test's name and what went wrong.
KvObject *fail(const char *test, const char *what) noexcept {
    // The text joins test name and reason, as in "test_long_api: signed output != input".
    KvErr_Format(KvExc_AssertionError, "%s: %s", test, what);
    // Returning null here lets a test report and leave in one statement, `return fail(...)`.
    return nullptr;
}

// ---- checks and constructors ------------------------------------------------------------------

KvObject *kvlong_check(KvObject *, KvObject *arg) noexcept {
    KvObject *obj = nullable(arg);
    // The type is read through the pointer just below, so a missing object has to be turned away
    // first.
    if (!objectGiven(obj)) return nullptr;
    // The flag test also accepts subclasses of the integer type; kvlong_checkexact compares the
    // type pointer and does not.
    return KvLong_FromLong((KvType_GetFlags(Kv_TYPE(obj)) & Kv_TPFLAGS_LONG_SUBCLASS) ? 1 : 0);
}

KvObject *kvlong_checkexact(KvObject *, KvObject *arg) noexcept {
    if (!objectGiven(nullable(arg))) return nullptr;
    return KvLong_FromLong(Kv_TYPE(arg) == &KvLong_Type ? 1 : 0);
}

KvObject *kvlong_fromdouble(KvObject *, KvObject *arg) noexcept {
    double value;
    // The "d" format turns the argument into a C double first, so an argument it refuses fails
    // here and never reaches KvLong_FromDouble.
    if (!KvArg_Parse(arg, "d", &value)) return nullptr;
    return KvLong_FromDouble(value);
}

KvObject *kvlong_fromstring(KvObject *, KvObject *args) noexcept {
    const char *text;
    Kv_ssize_t size;
    int base;
    // The size is parsed but not handed to KvLong_FromString, which gets a bare pointer and has to
    // find the end of the text by itself.
    if (!KvArg_ParseTuple(args, "z#i", &text, &size, &base)) return nullptr;
    // None stands for a null text, which the conversion would read through.
    if (!text) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Starts out as a marker value rather than null. It is read back after a successful conversion
    // only, by which time KvLong_FromString must have stored the real end.
    char *end = static_cast<char *>(UNINITIALIZED_PTR);
    KvObject *result = KvLong_FromString(text, &end, base);
    if (!result) return nullptr;
    // Returns the integer together with the offset at which the conversion stopped. "N" gives the
    // reference in result to the new tuple, so no release follows; "O" would add a second
    // reference and leak the first.
    return Kv_BuildValue("Nn", result, static_cast<Kv_ssize_t>(end - text));
}

KvObject *kvlong_fromvoidptr(KvObject *, KvObject *arg) noexcept { return KvLong_FromVoidPtr(nullable(arg)); }

// ---- the conversion family ----------------------------------------------------------------------

bool failed() noexcept { return KvErr_Occurred() != nullptr; }

KvObject *KvLong_AsInt_probe(KvObject *, KvObject *arg) noexcept {
    // The -1 test below asks whether an error is pending. One left over from earlier would make a
    // valid -1 look like a failed conversion, so the probe insists on a clean start.
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    int value = KvLong_AsInt(nullable(arg));
    // -1 is both a valid value and the failure marker, so the pending error decides. The argument
    // -1 gives -1 with no error and comes back as an integer, while a refused argument gives -1
    // with an error and ends in null. The other conversion probes use the same pattern.
    if (value == -1 && failed()) return nullptr;
    return KvLong_FromLong(value);
}

KvObject *kvlong_aslong(KvObject *, KvObject *arg) noexcept {
    Kv_long value = KvLong_AsLong(nullable(arg));
    if (value == -1 && failed()) return nullptr;
    return KvLong_FromLong(value);
}

// A value out of range is no exception here but a flag beside -1. With a 32-bit long, 2147483648
// comes back as the pair (-1, 1) and -2147483649 as (-1, -1).
KvObject *kvlong_aslongandoverflow(KvObject *, KvObject *arg) noexcept {
    // Preset to a marker, so a conversion that forgets to write the flag shows up in the returned
    // pair or in the assertion below.
    int overflow = UNINITIALIZED_INT;
    Kv_long value = KvLong_AsLongAndOverflow(nullable(arg), &overflow);
    if (value == -1 && failed()) {
        // An exception and an overflow report exclude each other: a conversion that raises must
        // still have set the flag to 0.
        KV_LIMITEDPROBE_ASSERT(overflow == 0);
        return nullptr;
    }
    return Kv_BuildValue("li", value, overflow);
}

KvObject *kvlong_asunsignedlong(KvObject *, KvObject *arg) noexcept {
    Kv_ulong value = KvLong_AsUnsignedLong(nullable(arg));
    // The failure marker is the type's largest value. With 32 bits, 4294967295 is a valid result
    // and is told from a failure by the missing error.
    if (value == static_cast<Kv_ulong>(-1) && failed()) return nullptr;
    return KvLong_FromUnsignedLong(value);
}

KvObject *kvlong_asunsignedlongmask(KvObject *, KvObject *arg) noexcept {
    Kv_ulong value = KvLong_AsUnsignedLongMask(nullable(arg));
    // The mask conversion can also give all ones for a valid argument, so the error check is
    // needed here too.
    if (value == static_cast<Kv_ulong>(-1) && failed()) return nullptr;
    return KvLong_FromUnsignedLong(value);
}

KvObject *kvlong_aslonglong(KvObject *, KvObject *arg) noexcept {
    long long value = KvLong_AsLongLong(nullable(arg));
    // Same rule as for the C long, at the width of long long: -1 counts as a failure only while an
    // error is pending.
    if (value == -1 && failed()) return nullptr;
    return KvLong_FromLongLong(value);
}

KvObject *kvlong_aslonglongandoverflow(KvObject *, KvObject *arg) noexcept {
    int overflow = UNINITIALIZED_INT;
    long long value = KvLong_AsLongLongAndOverflow(nullable(arg), &overflow);
    if (value == -1 && failed()) {
        KV_LIMITEDPROBE_ASSERT(overflow == 0);
        return nullptr;
    }
    // "L" matches the long long in value, where the C long variant uses "l". The arguments travel
    // through a variable argument list, so a letter of the wrong width would misread both of them.
    return Kv_BuildValue("Li", value, overflow);
}

KvObject *kvlong_asunsignedlonglong(KvObject *, KvObject *arg) noexcept {
    unsigned long long value = KvLong_AsUnsignedLongLong(nullable(arg));
    if (value == static_cast<unsigned long long>(-1) && failed()) return nullptr;
    return KvLong_FromUnsignedLongLong(value);
}

KvObject *kvlong_asunsignedlonglongmask(KvObject *, KvObject *arg) noexcept {
    unsigned long long value = KvLong_AsUnsignedLongLongMask(nullable(arg));
    if (value == static_cast<unsigned long long>(-1) && failed()) return nullptr;
    return KvLong_FromUnsignedLongLong(value);
}

KvObject *kvlong_as_ssize_t(KvObject *, KvObject *arg) noexcept {
    Kv_ssize_t value = KvLong_AsSsize_t(nullable(arg));
    if (value == -1 && failed()) return nullptr;
    return KvLong_FromSsize_t(value);
}

KvObject *kvlong_as_size_t(KvObject *, KvObject *arg) noexcept {
    size_t value = KvLong_AsSize_t(nullable(arg));
    // The cast gives the largest size_t, which is also a valid result, so the comparison alone
    // does not prove a failure.
    if (value == static_cast<size_t>(-1) && failed()) return nullptr;
    return KvLong_FromSize_t(value);
}

KvObject *kvlong_asdouble(KvObject *, KvObject *arg) noexcept {
    double value = KvLong_AsDouble(nullable(arg));
    // -1.0 is the marker for doubles. It is exactly representable, so comparing with == is sound,
    // and the integer -1 still passes because it leaves no error.
    if (value == -1.0 && failed()) return nullptr;
    return KvFloat_FromDouble(value);
}

// Copies `size` bytes at `address` into `out` through the kernel, which answers an unmapped or
// unreadable byte (a reserved gap, a guard page, the end of a mapping) with a short read where a
// plain load would fault. False unless every byte was copied.
bool copyQuietly(const void *address, void *out, size_t size) noexcept {
    // Both vectors carry the same size, so a full copy is exactly size bytes. The const_cast is
    // there because iovec has no const form; the remote side is only read.
    iovec local{out, size};
    iovec remote{const_cast<void *>(address), size};
    // The process reads its own memory by its own pid. A partial copy gives a smaller count and a
    // refusal gives -1, and neither equals size, so both come out as false.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Object and type headers start on a pointer boundary. With 8-byte pointers, 0x1004 leaves a
// remainder of 4 and is refused before any memory is touched.
bool aligned(const void *p) noexcept { return reinterpret_cast<uintptr_t>(p) % alignof(void *) == 0; }

// Whether an address handed in by a caller can be the header of a live object: readable, with a
// readable type whose own type is a type. A test only hands back what kvlong_fromvoidptr gave,
// but any other integer would otherwise be followed into memory that is not there, so every
// byte reached from it is read from a copy: 1, 0, or -1 with the error set.
int looksLikeObject(const void *address) noexcept {
    KvObject obj, typeHeader;
    // The order matters: the count is looked at after the copy has succeeded, since obj holds
    // nothing meaningful before that. A live object has a count above zero, so zero or less is
    // refused.
    if (!aligned(address) || !copyQuietly(address, &obj, sizeof obj) || Kv_REFCNT(&obj) <= 0) return 0;
    KvTypeObject *type = Kv_TYPE(&obj);
    // The type pointer comes from memory that may be no object at all, so it goes through the same
    // alignment and copy steps before its own header is used.
    if (!aligned(type) || !copyQuietly(type, &typeHeader, sizeof typeHeader)) return 0;
    KvTypeObject *meta = Kv_TYPE(&typeHeader);
    // The common case, a class whose metatype is the built-in type, ends here without reading the
    // metatype's memory.
    if (meta == &KvType_Type) return 1;
    // Any other metatype is checked by its flags, read from a copy as long as the largest type
    // object: the interface keeps the layout of a type to itself.
    KvObject *span = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvType_Type), "__basicsize__");
    // A failed attribute lookup says nothing about the address. It is passed on as -1 with its
    // error, so the caller does not report a bad address instead.
    if (!span) return -1;
    Kv_ssize_t size = KvLong_AsSsize_t(span);
    Kv_DecRef(span);
    if (size == -1 && KvErr_Occurred()) return -1;
    alignas(std::max_align_t) unsigned char copy[4096];
    // The lower bound makes sure the copy contains a whole object header, the upper one that it
    // fits the buffer. A __basicsize__ above 4096 would give 0 for objects whose class has a
    // custom metatype.
    if (size < static_cast<Kv_ssize_t>(sizeof(KvObject)) || size > static_cast<Kv_ssize_t>(sizeof copy) ||
        !aligned(meta) || !copyQuietly(meta, copy, static_cast<size_t>(size)))
        return 0;
    auto *metaCopy = reinterpret_cast<KvTypeObject *>(copy);
    // The metatype's own type must be the built-in type and its flags must mark it as a subclass
    // of type. A metatype that is itself an instance of another metatype therefore gives 0.
    return Kv_TYPE(reinterpret_cast<KvObject *>(copy)) == &KvType_Type &&
           (KvType_GetFlags(metaCopy) & Kv_TPFLAGS_TYPE_SUBCLASS) != 0;
}

KvObject *kvlong_asvoidptr(KvObject *, KvObject *arg) noexcept {
    if (!objectGiven(nullable(arg))) return nullptr;
    void *address = KvLong_AsVoidPtr(nullable(arg));
    // A null address has two causes: the conversion failed and left an error, or the integer was
    // zero, which is answered with None.
    if (!address) {
        if (failed()) return nullptr;
        Kv_RETURN_NONE;
    }
    // The check has to come before Kv_NewRef, which writes to the object's count and would damage
    // or fault on memory that is no object.
    int live = looksLikeObject(address);
    if (live < 0) return nullptr;
    if (!live) {
        KvErr_SetString(KvExc_ValueError, "the address is not that of a live object");
        return nullptr;
    }
    // The integer carried no reference, so the caller is given a new one of its own.
    return Kv_NewRef(static_cast<KvObject *>(address));
}

// A process identifier is a C int on this platform.
KvObject *kvlong_aspid(KvObject *, KvObject *arg) noexcept {
    int value = KvLong_AsInt(nullable(arg));
    if (value == -1 && failed()) return nullptr;
    return KvLong_FromLong(value);
}

// The fixed-width conversions: a failure must leave the output as it was.
template <typename T>
KvObject *fixedWidth(KvObject *arg, int (*as)(KvObject *, T *), KvObject *(*from)(T)) noexcept {
    // The marker is cast to T here and again in the assertion, so both sides undergo the same
    // conversion and compare equal for unsigned and 64-bit types alike.
    T value = static_cast<T>(UNINITIALIZED_INT);
    // These conversions report failure through their return value, so the converted value needs no
    // reserved marker and -1 is not ambiguous.
    if (as(nullable(arg), &value) < 0) {
        KV_LIMITEDPROBE_ASSERT(value == static_cast<T>(UNINITIALIZED_INT));
        return nullptr;
    }
    return from(value);
}

KvObject *kvlong_asint32(KvObject *, KvObject *arg) noexcept {
    // T is spelled out, and the two function pointers must agree with it: the first writes an
    // int32_t through a pointer, the second takes one by value.
    return fixedWidth<int32_t>(arg, KvLong_AsInt32, KvLong_FromInt32);
}

KvObject *kvlong_asuint32(KvObject *, KvObject *arg) noexcept {
    return fixedWidth<uint32_t>(arg, KvLong_AsUInt32, KvLong_FromUInt32);
}

KvObject *kvlong_asint64(KvObject *, KvObject *arg) noexcept {
    return fixedWidth<int64_t>(arg, KvLong_AsInt64, KvLong_FromInt64);
}

KvObject *kvlong_asuint64(KvObject *, KvObject *arg) noexcept {
    return fixedWidth<uint64_t>(arg, KvLong_AsUInt64, KvLong_FromUInt64);
}

// ---- self-tests ---------------------------------------------------------------------------------

// The conversions one cycle test runs with: the C long pair or the C long long pair.
template <typename S, typename U>
struct Family {
    // Put in front of each failure text by fail, so the shared test body reports under the name of
    // the test that called it.
    const char *name;
    // U and S must have the same width: longApiTest casts one bit pattern from U to S and expects
    // both round trips to preserve it.
    KvObject *(*fromUnsigned)(U);
    U (*asUnsigned)(KvObject *);
    KvObject *(*fromSigned)(S);
    S (*asSigned)(KvObject *);
};

// True when an exception of class exc is set; false (and the set exception kept) otherwise.
bool raised(KvObject *exc) noexcept { return KvErr_ExceptionMatches(exc) != 0; }

// Every power of two of the width and its neighbours, both signs, round trip through both
// conversions; then the first values past each end must overflow and None must be refused.
template <typename S, typename U>
KvObject *longApiTest(const Family<S, U> &f) noexcept {
    // For an unsigned type digits is the full width, 32 for a 32-bit Kv_ulong and 64 for a 64-bit
    // unsigned long long.
    constexpr unsigned nbits = std::numeric_limits<U>::digits;
    for (unsigned i = 0; i <= nbits; ++i) {
        // The last round uses 0 because shifting by the full width is undefined in C++. It still
        // tests the largest value, 0 and 1.
        U base = i < nbits ? static_cast<U>(U{1} << i) : U{0};
        for (int j = 0; j < 6; ++j) {
            // The first three rounds take base-1, base and base+1, the other three the same around
            // -base, wrapping in unsigned arithmetic. With 32 bits and base 1 that gives 0, 1, 2
            // and then 4294967294, 4294967295, 0.
            U input = (j < 3 ? base : static_cast<U>(U{0} - base)) + static_cast<U>(j % 3) - U{1};
            KvObject *obj = f.fromUnsigned(input);
            if (!obj) return fail(f.name, "unsigned unexpected null result");
            U uout = f.asUnsigned(obj);
            // The loop does feed in the all-ones value, whose correct result equals the failure
            // marker, so an error must be pending as well.
            if (uout == static_cast<U>(-1) && KvErr_Occurred()) return fail(f.name, "unsigned unexpected -1 result");
            if (uout != input) return fail(f.name, "unsigned output != input");
            Kv_DECREF(obj);

            // Reads the same bits as a signed number: with 32 bits, 4294967295 becomes -1, so the
            // unsigned patterns also cover the negative half.
            S sinput = static_cast<S>(input);
            obj = f.fromSigned(sinput);
            if (!obj) return fail(f.name, "signed unexpected null result");
            S sout = f.asSigned(obj);
            if (sout == -1 && KvErr_Occurred()) return fail(f.name, "signed unexpected -1 result");
            if (sout != sinput) return fail(f.name, "signed output != input");
            Kv_DECREF(obj);
        }
    }

    // Kept until the last limit has been computed, as it is the operand of the shifts and of the
    // subtraction below.
    KvObject *one = KvLong_FromLong(1);
    if (!one) return fail(f.name, "unexpected NULL from KvLong_FromLong");

    KvObject *x = KvNumber_Negative(one);
    if (!x) return fail(f.name, "unexpected NULL from KvNumber_Negative");
    U uout = f.asUnsigned(x);
    // Both signs of failure are required: the marker value and a pending error. Testing for the
    // error first also means raised is asked about an exception that exists.
    if (uout != static_cast<U>(-1) || !KvErr_Occurred()) return fail(f.name, "KvLong_AsUnsignedXXX(-1) didn't complain");
    if (!raised(KvExc_OverflowError))
        return fail(f.name, "KvLong_AsUnsignedXXX(-1) raised something other than OverflowError");
    // The error has to go before the next step. Left pending, it would satisfy the next
    // KvErr_Occurred check even if that conversion had not complained.
    KvErr_Clear();
    Kv_DECREF(x);

    KvObject *shift = KvLong_FromLong(nbits);
    if (!shift) return fail(f.name, "unexpected NULL from KvLong_FromLong");
    // Builds 2**NBITS, the first value too large for U: 4294967296 for 32 bits.
    x = KvNumber_Lshift(one, shift);
    Kv_DECREF(shift);
    if (!x) return fail(f.name, "unexpected NULL from KvNumber_Lshift");
    uout = f.asUnsigned(x);
    if (uout != static_cast<U>(-1) || !KvErr_Occurred())
        return fail(f.name, "KvLong_AsUnsignedXXX(2**NBITS) didn't complain");
    if (!raised(KvExc_OverflowError))
        return fail(f.name, "KvLong_AsUnsignedXXX(2**NBITS) raised something other than OverflowError");
    KvErr_Clear();

    // Halving it gives 2**(NBITS-1), one above the signed maximum: 2147483648 for 32 bits, where
    // the limit is 2147483647.
    KvObject *y = KvNumber_Rshift(x, one);
    Kv_DECREF(x);
    if (!y) return fail(f.name, "unexpected NULL from KvNumber_Rshift");
    S sout = f.asSigned(y);
    if (sout != -1 || !KvErr_Occurred()) return fail(f.name, "KvLong_AsXXX(2**(NBITS-1)) didn't complain");
    if (!raised(KvExc_OverflowError))
        return fail(f.name, "KvLong_AsXXX(2**(NBITS-1)) raised something other than OverflowError");
    KvErr_Clear();

    x = KvNumber_Negative(y);
    Kv_DECREF(y);
    if (!x) return fail(f.name, "unexpected NULL from KvNumber_Negative");
    // y is now one below the signed minimum. For 32 bits, -2147483648 less 1 gives -2147483649.
    y = KvNumber_Subtract(x, one);
    Kv_DECREF(x);
    if (!y) return fail(f.name, "unexpected NULL from KvNumber_Subtract");
    sout = f.asSigned(y);
    if (sout != -1 || !KvErr_Occurred()) return fail(f.name, "KvLong_AsXXX(-2**(NBITS-1)-1) didn't complain");
    if (!raised(KvExc_OverflowError))
        return fail(f.name, "KvLong_AsXXX(-2**(NBITS-1)-1) raised something other than OverflowError");
    KvErr_Clear();
    Kv_DECREF(y);
    Kv_DECREF(one);

    // A borrowed reference, so it is not released at the end.
    KvObject *none = Kv_GetConstantBorrowed(Kv_CONSTANT_NONE);
    sout = f.asSigned(none);
    if (sout != -1 || !KvErr_Occurred()) return fail(f.name, "KvLong_AsXXX(None) didn't complain");
    if (!raised(KvExc_TypeError)) return fail(f.name, "KvLong_AsXXX(None) raised something other than TypeError");
    KvErr_Clear();
    uout = f.asUnsigned(none);
    if (uout != static_cast<U>(-1) || !KvErr_Occurred()) return fail(f.name, "KvLong_AsXXX(None) didn't complain");
    if (!raised(KvExc_TypeError)) return fail(f.name, "KvLong_AsXXX(None) raised something other than TypeError");
    KvErr_Clear();
    Kv_RETURN_NONE;
}

KvObject *test_long_api(KvObject *, KvObject *) noexcept {
    // With a 32-bit C long the shared body makes 33 rounds of six inputs, 198 round trips through
    // each pair of conversions.
    static const Family<Kv_long, Kv_ulong> f{"test_long_api", KvLong_FromUnsignedLong, KvLong_AsUnsignedLong,
                                             KvLong_FromLong, KvLong_AsLong};
    return longApiTest(f);
}

KvObject *test_longlong_api(KvObject *, KvObject *) noexcept {
    // The same walk for long long; with 64 bits the shared body makes 65 rounds of six inputs.
    static const Family<long long, unsigned long long> f{"test_longlong_api", KvLong_FromUnsignedLongLong,
                                                         KvLong_AsUnsignedLongLong, KvLong_FromLongLong,
                                                         KvLong_AsLongLong};
    return longApiTest(f);
}

// The overflow-flag conversions of one width, with the texts that name its limits.
template <typename S>
struct OverflowFamily {
    // The name goes in front of failure texts. maxText and minText are separate literals because
    // the body is shared, while its messages name the limits of one C type.
    const char *name;
    S (*convert)(KvObject *, int *);
    KvObject *(*make)(S);
    const char *maxText;
    const char *minText;
};

// Converts value (consumed) with the flag preset; false when the conversion raised.
template <typename S>
bool convertOne(const OverflowFamily<S> &f, KvObject *value, int preset, S *result, int *overflow) noexcept {
    *overflow = preset;
    *result = f.convert(value, overflow);
    // Released whether or not the conversion raised, so callers must not touch value again. They
    // test it for null first, as a plain Kv_DECREF needs an object.
    Kv_DECREF(value);
    // An overflow also gives -1 but sets no exception, so it counts as a completed conversion and
    // its flag is left for the caller to check.
    return !(*result == -1 && KvErr_Occurred());
}

template <typename S>
KvObject *overflowTest(const OverflowFamily<S> &f) noexcept {
    constexpr S maxValue = std::numeric_limits<S>::max();
    constexpr S minValue = std::numeric_limits<S>::min();
    S r;
    int overflow;

    // 24 hex digits are 96 bits, too large for a 32-bit or a 64-bit type. The flag starts at 1234,
    // so finding 1 proves the conversion wrote it.
    KvObject *v = KvLong_FromString("FFFFFFFFFFFFFFFFFFFFFFFF", nullptr, 16);
    if (!v || !convertOne(f, v, 1234, &r, &overflow)) return nullptr;
    if (r != -1) return fail(f.name, "return value was not set to -1");
    if (overflow != 1) return fail(f.name, "overflow was not set to 1");

    KvObject *one = KvLong_FromLong(1);
    if (!one) return nullptr;
    KvObject *limit = f.make(maxValue);
    if (!limit) return nullptr;
    // The smallest value that overflows: the maximum plus one, 2147483648 for a 32-bit type. It
    // catches a limit that is off by one, which the 96-bit number would miss.
    v = KvNumber_Add(limit, one);
    Kv_DECREF(limit);
    if (!v || !convertOne(f, v, 0, &r, &overflow)) return nullptr;
    if (r != -1) return fail(f.name, "return value was not set to -1");
    if (overflow != 1) return fail(f.name, "overflow was not set to 1");

    v = KvLong_FromString("-FFFFFFFFFFFFFFFFFFFFFFFF", nullptr, 16);
    if (!v || !convertOne(f, v, 1234, &r, &overflow)) return nullptr;
    if (r != -1) return fail(f.name, "return value was not set to -1");
    // The sign of the flag gives the direction: -1 for below the minimum, 1 for above the maximum.
    if (overflow != -1) return fail(f.name, "overflow was not set to -1");

    limit = f.make(minValue);
    if (!limit) return nullptr;
    // One below the minimum, the nearest value that must overflow downwards.
    v = KvNumber_Subtract(limit, one);
    Kv_DECREF(limit);
    Kv_DECREF(one);
    if (!v || !convertOne(f, v, 0, &r, &overflow)) return nullptr;
    if (r != -1) return fail(f.name, "return value was not set to -1");
    if (overflow != -1) return fail(f.name, "overflow was not set to -1");

    v = KvLong_FromString("FF", nullptr, 16);
    // A value in range has to reset the flag to 0, and the preset of 1234 would survive in a
    // conversion that writes it only on overflow.
    if (!v || !convertOne(f, v, 1234, &r, &overflow)) return nullptr;
    if (r != 0xFF) return fail(f.name, "expected return value 0xFF");
    if (overflow != 0) return fail(f.name, "overflow was not cleared");

    v = KvLong_FromString("-FF", nullptr, 16);
    if (!v || !convertOne(f, v, 0, &r, &overflow)) return nullptr;
    if (r != -0xFF) return fail(f.name, "expected return value 0xFF");
    if (overflow != 0) return fail(f.name, "overflow was set incorrectly");

    // The two limits themselves still fit, so they must convert unchanged with the flag at 0.
    // Together with the steps above this pins the boundary from both sides.
    v = f.make(maxValue);
    if (!v || !convertOne(f, v, 1234, &r, &overflow)) return nullptr;
    if (r != maxValue) return fail(f.name, f.maxText);
    if (overflow != 0) return fail(f.name, "overflow was not cleared");

    v = f.make(minValue);
    if (!v || !convertOne(f, v, 0, &r, &overflow)) return nullptr;
    if (r != minValue) return fail(f.name, f.minText);
    if (overflow != 0) return fail(f.name, "overflow was not cleared");
    Kv_RETURN_NONE;
}

KvObject *test_long_and_overflow(KvObject *, KvObject *) noexcept {
    // The C long conversions leave their result and flag in the types the shared body expects, so
    // S follows from the family given here.
    static const OverflowFamily<Kv_long> f{"test_long_and_overflow", KvLong_AsLongAndOverflow, KvLong_FromLong,
                                           "expected return value LONG_MAX", "expected return value LONG_MIN"};
    return overflowTest(f);
}

KvObject *test_long_long_and_overflow(KvObject *, KvObject *) noexcept {
    // The shared body takes its limits from numeric_limits for long long, and the two texts here
    // must name those same limits.
    static const OverflowFamily<long long> f{"test_long_long_and_overflow", KvLong_AsLongLongAndOverflow,
                                             KvLong_FromLongLong, "expected return value LLONG_MAX",
                                             "expected return value LLONG_MIN"};
    return overflowTest(f);
}

KvObject *test_long_as_size_t(KvObject *, KvObject *) noexcept {
    constexpr const char *name = "test_long_as_size_t";
    KvObject *none = Kv_GetConstantBorrowed(Kv_CONSTANT_NONE);
    size_t out = KvLong_AsSize_t(none);
    if (out != static_cast<size_t>(-1) || !KvErr_Occurred()) return fail(name, "KvLong_AsSize_t(None) didn't complain");
    if (!raised(KvExc_TypeError)) return fail(name, "KvLong_AsSize_t(None) raised something other than TypeError");
    // Cleared so that the Kv_ssize_t check below sees an error of its own making.
    KvErr_Clear();
    Kv_ssize_t sout = KvLong_AsSsize_t(none);
    if (sout != -1 || !KvErr_Occurred()) return fail(name, "KvLong_AsSsize_t(None) didn't complain");
    if (!raised(KvExc_TypeError)) return fail(name, "KvLong_AsSsize_t(None) raised something other than TypeError");
    KvErr_Clear();
    Kv_RETURN_NONE;
}

KvObject *test_long_as_unsigned_long_long_mask(KvObject *, KvObject *) noexcept {
    constexpr const char *name = "test_long_as_unsigned_long_long_mask";
    // A null object must be answered with the all-ones marker and a SystemError instead of being
    // read through.
    unsigned long long out = KvLong_AsUnsignedLongLongMask(nullptr);
    if (out != static_cast<unsigned long long>(-1) || !KvErr_Occurred())
        return fail(name, "KvLong_AsUnsignedLongLongMask(NULL) didn't complain");
    if (!raised(KvExc_SystemError))
        return fail(name, "KvLong_AsUnsignedLongLongMask(NULL) raised something other than SystemError");
    KvErr_Clear();
    Kv_RETURN_NONE;
}

KvObject *test_long_as_double(KvObject *, KvObject *) noexcept {
    constexpr const char *name = "test_long_as_double";
    double out = KvLong_AsDouble(Kv_GetConstantBorrowed(Kv_CONSTANT_NONE));
    // The floating-point marker is -1.0, and as with the integers a pending error must accompany
    // it.
    if (out != -1.0 || !KvErr_Occurred()) return fail(name, "KvLong_AsDouble(None) didn't complain");
    if (!raised(KvExc_TypeError)) return fail(name, "KvLong_AsDouble(None) raised something other than TypeError");
    KvErr_Clear();
    Kv_RETURN_NONE;
}

// Neighbouring string literals are joined by the compiler, so both arguments must be literals. The
// "--" line separates the signature from the help text, which may be empty.
#define LONG_DOC(name, rest) name "($module, /)\n--\n\n" rest

// Self-tests use METH_ZEROARGS and leave both parameters unused. Python-visible names come from
// the strings, which is how KvLong_AsInt_probe can appear as KvLong_AsInt without clashing with
// the C function it calls.
KvMethodEntry longMethods[] = {
    {"test_long_and_overflow", KV_CFUNC(test_long_and_overflow), METH_ZEROARGS,
     LONG_DOC("test_long_and_overflow",
              "Test the KvLong_AsLongAndOverflow API.\n\n"
              "General conversion to KV_LONG is tested by test_long_api_inner.\n"
              "This test will concentrate on proper handling of overflow.")},
    {"test_long_api", KV_CFUNC(test_long_api), METH_ZEROARGS, LONG_DOC("test_long_api", "")},
    {"test_long_as_double", KV_CFUNC(test_long_as_double), METH_ZEROARGS, LONG_DOC("test_long_as_double", "")},
    {"test_long_as_size_t", KV_CFUNC(test_long_as_size_t), METH_ZEROARGS,
     LONG_DOC("test_long_as_size_t",
              "Test the KvLong_As{Size,Ssize}_t API.\n\n"
              "At present this just tests that non-integer arguments are handled\n"
              "correctly.  It should be extended to test overflow handling.")},
    {"test_long_as_unsigned_long_long_mask", KV_CFUNC(test_long_as_unsigned_long_long_mask), METH_ZEROARGS,
     LONG_DOC("test_long_as_unsigned_long_long_mask", "")},
    {"test_long_long_and_overflow", KV_CFUNC(test_long_long_and_overflow), METH_ZEROARGS,
     LONG_DOC("test_long_long_and_overflow",
              "Test the KvLong_AsLongLongAndOverflow API.\n\n"
              "General conversion to long long is tested by test_long_api_inner.\n"
              "This test will concentrate on proper handling of overflow.")},
    {"test_longlong_api", KV_CFUNC(test_longlong_api), METH_ZEROARGS, LONG_DOC("test_longlong_api", "")},
    {"kvlong_check", KV_CFUNC(kvlong_check), METH_ONEARG, nullptr},
    {"kvlong_checkexact", KV_CFUNC(kvlong_checkexact), METH_ONEARG, nullptr},
    {"kvlong_fromdouble", KV_CFUNC(kvlong_fromdouble), METH_ONEARG, nullptr},
    {"kvlong_fromstring", KV_CFUNC(kvlong_fromstring), METH_ARGTUPLE, nullptr},
    {"kvlong_fromvoidptr", KV_CFUNC(kvlong_fromvoidptr), METH_ONEARG, nullptr},
    {"KvLong_AsInt", KV_CFUNC(KvLong_AsInt_probe), METH_ONEARG, "KvLong_AsInt($module, arg, /)\n--\n\n"},
    {"kvlong_aslong", KV_CFUNC(kvlong_aslong), METH_ONEARG, nullptr},
    {"kvlong_aslongandoverflow", KV_CFUNC(kvlong_aslongandoverflow), METH_ONEARG, nullptr},
    {"kvlong_asunsignedlong", KV_CFUNC(kvlong_asunsignedlong), METH_ONEARG, nullptr},
    {"kvlong_asunsignedlongmask", KV_CFUNC(kvlong_asunsignedlongmask), METH_ONEARG, nullptr},
    {"kvlong_aslonglong", KV_CFUNC(kvlong_aslonglong), METH_ONEARG, nullptr},
    {"kvlong_aslonglongandoverflow", KV_CFUNC(kvlong_aslonglongandoverflow), METH_ONEARG, nullptr},
    {"kvlong_asunsignedlonglong", KV_CFUNC(kvlong_asunsignedlonglong), METH_ONEARG, nullptr},
    {"kvlong_asunsignedlonglongmask", KV_CFUNC(kvlong_asunsignedlonglongmask), METH_ONEARG, nullptr},
    {"kvlong_as_ssize_t", KV_CFUNC(kvlong_as_ssize_t), METH_ONEARG, nullptr},
    {"kvlong_as_size_t", KV_CFUNC(kvlong_as_size_t), METH_ONEARG, nullptr},
    {"kvlong_asdouble", KV_CFUNC(kvlong_asdouble), METH_ONEARG, nullptr},
    {"kvlong_asvoidptr", KV_CFUNC(kvlong_asvoidptr), METH_ONEARG, nullptr},
    {"kvlong_aspid", KV_CFUNC(kvlong_aspid), METH_ONEARG, nullptr},
    {"kvlong_asint32", KV_CFUNC(kvlong_asint32), METH_ONEARG, nullptr},
    {"kvlong_asuint32", KV_CFUNC(kvlong_asuint32), METH_ONEARG, nullptr},
    {"kvlong_asint64", KV_CFUNC(kvlong_asint64), METH_ONEARG, nullptr},
    {"kvlong_asuint64", KV_CFUNC(kvlong_asuint64), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the table to the module m and reports -1 on failure, 0 otherwise.
int limitedprobe_init_long(KvObject *m) noexcept { return KvModule_AddFunctions(m, longMethods) < 0 ? -1 : 0; }

// Modules/_clinicprobe/clinicprobe.cpp: a test-only single-phase module over the generated
// argument-parsing wrappers. Nearly every function hands back what its wrapper unpacked,
// converted and defaulted, so that a test can see which value landed in which parameter and
// which error or warning a bad call gives. The wrappers come from the *.kvsig declarations
// beside this file (tools/gen_clinic.cpp); the bodies (NAME_impl) are here. Built with its
// assertions on in every build type: a broken wrapper invariant ends the process with the
// expression, file and line.

#include "Kavrel.h"

#include <cassert>
#include <cstdarg>
#include <initializer_list>

// ---- shared pieces -----------------------------------------------------------------------

namespace {

/// A tuple of argc items; a null pointer becomes None. Refuses a pointer that looks freed.
KvObject *pack_arguments_tuple(Kv_ssize_t argc, ...) noexcept {
    // An error left pending by a wrapper would be carried out of here together with a good result,
    // so the body stops at once if one is set. The same check opens tupleOf and threeTexts.
    assert(!KvErr_Occurred());
    KvObject *tuple = KvTuple_New(argc);
    // Nothing has been started yet at this point, so a failed allocation can return without
    // va_end.
    if (!tuple) return nullptr;
    va_list va;
    va_start(va, argc);
    // The variable arguments carry no type or count of their own: the caller must pass exactly
    // argc values, all of them KvObject pointers. That is why C ints go through boolObject first.
    for (Kv_ssize_t i = 0; i < argc; ++i) {
        KvObject *arg = va_arg(va, KvObject *);
        if (!arg) {
            // After this step a parameter the wrapper left null and one given as None look the
            // same in the result. Functions that must tell them apart pack a flag next to the
            // value.
            arg = Kv_None;
        } else if (_KvObject_IsFreed(arg)) {
            // Both ways out of the loop have to close the va_list, so this early return does it
            // before the error is built.
            va_end(va);
            KvErr_Format(KvExc_AssertionError, "argument %d at %p is freed or corrupted!", static_cast<int>(i),
                         static_cast<void *>(arg));
            // Dropping the half-filled tuple also gives up the references already placed in it.
            // The caller's own references to the arguments are untouched.
            Kv_DECREF(tuple);
            return nullptr;
        }
        // The slot takes over a reference, while the arguments are only borrowed from the caller,
        // so a new one is made for the tuple. Without it the item would be released once too often
        // when the tuple dies.
        KvTuple_SET_ITEM(tuple, i, Kv_NewRef(arg));
    }
    va_end(va);
    return tuple;
}

// Any nonzero value becomes True, so 1 and 7 look alike. The result is borrowed, with no new
// reference made: pack_arguments_tuple takes its own, but a function that returned this directly
// would have to add one.
KvObject *boolObject(int v) noexcept { return v ? Kv_True : Kv_False; }

/// A tuple of the values, each made by `make`; what was made is released on failure.
template <class T, class Make>
KvObject *tupleOf(Make make, std::initializer_list<T> values) noexcept {
    // With a clean start, an error found after a failed make must have come from that make.
    assert(!KvErr_Occurred());
    KvObject *tuple = KvTuple_New(static_cast<Kv_ssize_t>(values.size()));
    if (!tuple) return nullptr;
    Kv_ssize_t i = 0;
    for (T v : values) {
        // The item make returns is already a new reference, so it goes into the tuple as it is,
        // without the extra Kv_NewRef that pack_arguments_tuple needs for its borrowed arguments.
        KvObject *item = make(v);
        if (!item) {
            // A null from make must come with an error set. Returning null without one would break
            // the calling convention, and the cause would be hard to trace from the caller.
            assert(KvErr_Occurred());
            Kv_DECREF(tuple);
            return nullptr;
        }
        // The index moves on only after an item was made, so on a failure at item i the slots 0 to
        // i-1 are filled and the tuple releases just those.
        KvTuple_SET_ITEM(tuple, i++, item);
    }
    return tuple;
}

// The cast narrows to Kv_ulong, so this is meant for values that fit there: the callers below pass
// chars, shorts, unsigned ints and uint32_t. The unsigned long long converter hands
// KvLong_FromUnsignedLongLong to tupleOf instead.
KvObject *fromUnsigned(unsigned long long v) noexcept { return KvLong_FromUnsignedLong(static_cast<Kv_ulong>(v)); }
// The signed twin, used for short, int and Kv_long values. A full long long has to bypass it,
// because the cast could cut off high bits where Kv_long is narrower.
KvObject *fromLong(long long v) noexcept { return KvLong_FromLong(static_cast<Kv_long>(v)); }

/// The body of the array form of a star parameter: its tuple, packed after the other values.
KvObject *packWithArray(KvObject *a, KvObject *b, KvObject *const *items, Kv_ssize_t n) noexcept {
    // With a = 1, b = 2 and the items 3 and 4 (n = 2), rest is (3, 4) and the result is (1, 2, (3,
    // 4)), the same shape the tuple form of a star parameter gives.
    KvObject *rest = KvTuple_FromArray(items, n);
    if (!rest) return nullptr;
    KvObject *result = pack_arguments_tuple(3, a, b, rest);
    // The result holds its own reference to rest, so this one is dropped whether packing worked or
    // not; on failure result is null and is passed on.
    Kv_DECREF(rest);
    return result;
}

// Allocation goes through the type that was passed in, not a fixed one, so a subclass gets an
// instance of itself. The zero is the item count, as these types have no variable part.
KvObject *allocInstance(KvTypeObject *type) noexcept { return type->tp_alloc(type, 0); }

}  // namespace

#include "clinic/_clinicprobe.h"
#include "clinic/_clinicprobe_depr.h"
#include "clinic/_clinicprobe_kwds.h"

// ---- module functions: converters --------------------------------------------------------

static KvObject *test_empty_function_impl(KvObject *self) { return Kv_NewRef(Kv_None); }

// The arguments are borrowed, and the returned tuple holds its own references to them. The objects
// themselves come back, so a test can compare identity as well as value.
static KvObject *objects_converter_impl(KvObject *self, KvObject *a, KvObject *b) {
    return pack_arguments_tuple(2, a, b);
}
// No type check is made in this body or the next two: whatever object the wrapper lets through is
// returned in a one-item tuple. A rejected argument never gets this far.
static KvObject *bytes_object_converter_impl(KvObject *self, KvObject *a) { return pack_arguments_tuple(1, a); }
static KvObject *byte_array_object_converter_impl(KvObject *self, KvObject *a) { return pack_arguments_tuple(1, a); }
static KvObject *unicode_converter_impl(KvObject *self, KvObject *a) { return pack_arguments_tuple(1, a); }

// The wrapper delivers C ints. They return as True or False, which hides the exact number;
// bool_converter_c_default returns the numbers themselves.
static KvObject *bool_converter_impl(KvObject *self, int a, int b, int c) {
    return pack_arguments_tuple(3, boolObject(a), boolObject(b), boolObject(c));
}

// The ints are built as plain integers, so a C default other than 0 or 1 stays visible instead of
// collapsing to True.
static KvObject *bool_converter_c_default_impl(KvObject *self, int a, int b, int c, int d) {
    return Kv_BuildValue("iiii", a, b, c, d);
}

static KvObject *char_converter_impl(KvObject *self, char a, char b, char c, char d, char e, char f, char g, char h,
                                     char i, char j, char k, char l, char m, char n) {
    // Plain char may be signed. Going through unsigned char first keeps the byte value: 0xFF gives
    // 255, where a direct cast from a signed char of -1 would give 18446744073709551615.
    auto byte = [](char ch) { return static_cast<unsigned long long>(static_cast<unsigned char>(ch)); };
    return tupleOf<unsigned long long>(fromUnsigned, {byte(a), byte(b), byte(c), byte(d), byte(e), byte(f), byte(g),
                                                      byte(h), byte(i), byte(j), byte(k), byte(l), byte(m), byte(n)});
}

// The values are unsigned and only widen on the way into the list, so each result lies between 0
// and 255 and shows any wrapping the wrapper did.
static KvObject *unsigned_char_converter_impl(KvObject *self, unsigned char a, unsigned char b, unsigned char c) {
    return tupleOf<unsigned long long>(fromUnsigned, {a, b, c});
}

// A single value still comes back in a one-item tuple, as in the other converter functions, so
// tests can compare results in one way.
static KvObject *short_converter_impl(KvObject *self, short a) { return tupleOf<long long>(fromLong, {a}); }

// Widening an unsigned short keeps its value: 65535 returns as 65535, not as -1.
static KvObject *unsigned_short_converter_impl(KvObject *self, unsigned short a, unsigned short b, unsigned short c) {
    return tupleOf<unsigned long long>(fromUnsigned, {a, b, c});
}

static KvObject *int_converter_impl(KvObject *self, int a, int b, int c) {
    return tupleOf<long long>(fromLong, {a, b, c});
}

// The parameters are already unsigned int, so a Python-level -1 that the wrapper accepted by
// wrapping would be seen here as 4294967295 with a 32-bit int.
static KvObject *unsigned_int_converter_impl(KvObject *self, unsigned int a, unsigned int b, unsigned int c) {
    return tupleOf<unsigned long long>(fromUnsigned, {a, b, c});
}

static KvObject *long_converter_impl(KvObject *self, Kv_long a) { return tupleOf<long long>(fromLong, {a}); }

// The fixed-width type keeps the range the same on every platform, whatever the size of the native
// long: the largest value that can arrive is 4294967295.
static KvObject *unsigned_long_converter_impl(KvObject *self, uint32_t a, uint32_t b, uint32_t c) {
    return tupleOf<unsigned long long>(fromUnsigned, {a, b, c});
}

// KvLong_FromLongLong is used directly, since fromLong would first cast the value to Kv_long.
static KvObject *long_long_converter_impl(KvObject *self, long long a) {
    return tupleOf<long long>(KvLong_FromLongLong, {a});
}

static KvObject *unsigned_long_long_converter_impl(KvObject *self, unsigned long long a, unsigned long long b,
                                                   unsigned long long c) {
    return tupleOf<unsigned long long>(KvLong_FromUnsignedLongLong, {a, b, c});
}

// Seven parameters of one type leave room for several kinds of defaults side by side. The order in
// the list is the order in the result, so a swapped pair in the wrapper shows up as swapped
// numbers.
static KvObject *kv_ssize_t_converter_impl(KvObject *self, Kv_ssize_t a, Kv_ssize_t b, Kv_ssize_t c, Kv_ssize_t d,
                                           Kv_ssize_t e, Kv_ssize_t f, Kv_ssize_t g) {
    return tupleOf<Kv_ssize_t>(KvLong_FromSsize_t, {a, b, c, d, e, f, g});
}

// The values arrive as plain Kv_ssize_t, so any conversion or clipping of the index has happened
// before this body. The tuple shows the number a real slicing function would work with.
static KvObject *slice_index_converter_impl(KvObject *self, Kv_ssize_t a, Kv_ssize_t b, Kv_ssize_t c) {
    return tupleOf<Kv_ssize_t>(KvLong_FromSsize_t, {a, b, c});
}

static KvObject *size_t_converter_impl(KvObject *self, size_t a) { return tupleOf<size_t>(KvLong_FromSize_t, {a}); }

// The widening to double is exact, so the rounding to float stays visible: 0.1 comes back as
// 0.10000000149011612, while double_converter returns 0.1.
static KvObject *float_converter_impl(KvObject *self, float a) {
    return tupleOf<double>(KvFloat_FromDouble, {static_cast<double>(a)});
}

static KvObject *double_converter_impl(KvObject *self, double a) { return tupleOf<double>(KvFloat_FromDouble, {a}); }

// The complex number is passed by value as a C struct, so nothing here has to be released apart
// from what tupleOf handles.
static KvObject *kv_complex_converter_impl(KvObject *self, KvComplexValue a) {
    return tupleOf<KvComplexValue>(KvComplex_FromCComplex, {a});
}

namespace {

/// Three texts from zero-terminated byte strings, the last with its length.
KvObject *threeTexts(const char *a, const char *b, const char *c, Kv_ssize_t clen) noexcept {
    // Only c can carry a zero byte. With the bytes a, 0, b and clen 3 it gives a text of three
    // characters, while the same bytes passed as the first argument would end after the a.
    assert(!KvErr_Occurred());
    KvObject *ta = KvUnicode_FromString(a);
    if (!ta) return nullptr;
    KvObject *tb = KvUnicode_FromString(b);
    if (!tb) {
        // Each failure path releases exactly the texts made so far: one here, two when the third
        // fails.
        Kv_DECREF(ta);
        return nullptr;
    }
    KvObject *tc = KvUnicode_FromStringAndSize(c, clen);
    if (!tc) {
        Kv_DECREF(ta);
        Kv_DECREF(tb);
        return nullptr;
    }
    // The tuple takes its own references to the three texts, so the local ones are dropped below.
    // That happens on failure too, when result is null.
    KvObject *result = KvTuple_Pack(3, ta, tb, tc);
    Kv_DECREF(ta);
    Kv_DECREF(tb);
    Kv_DECREF(tc);
    return result;
}

/// A bytes object holding a copy of the view, in row-major order.
KvObject *bytesOfView(KvBufferView *view) noexcept {
    // The size is that of the logical content, which can be smaller than the memory the view
    // spans: a view of every second byte of abcdef has a byte_len of 3 and is copied as ace.
    KvBytesWriter *writer = KvBytesWriter_Create(view->byte_len);
    if (!writer) return nullptr;
    if (KvBuffer_ToContiguous(KvBytesWriter_GetData(writer), view, view->byte_len, 'C') < 0) {
        // The writer ends in exactly one of two ways, Discard on failure or Finish on success.
        // Finish turns it into the bytes object, so it must not be touched after either call.
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    return KvBytesWriter_Finish(writer);
}

}  // namespace

// Only c arrives with a length, so a and b have to be zero-terminated and must not be null.
static KvObject *str_converter_impl(KvObject *self, const char *a, const char *b, const char *c, Kv_ssize_t c_length) {
    return threeTexts(a, b, c, c_length);
}

// The buffers are not const because the wrapper produced them by encoding, but this body only
// reads them. It neither frees nor keeps them; the new texts hold copies.
static KvObject *str_converter_encoding_impl(KvObject *self, char *a, char *b, char *c, Kv_ssize_t c_length) {
    return threeTexts(a, b, c, c_length);
}

// The views are only read here and not released, so their lifetime stays with the wrapper. Copying
// into new bytes objects means the result does not depend on the views afterwards.
static KvObject *kv_buffer_converter_impl(KvObject *self, KvBufferView *a, KvBufferView *b) {
    KvObject *ba = bytesOfView(a);
    if (!ba) return nullptr;
    KvObject *bb = bytesOfView(b);
    if (!bb) {
        // The first copy already exists when the second fails, so it has to be released before
        // returning.
        Kv_DECREF(ba);
        return nullptr;
    }
    KvObject *result = KvTuple_Pack(2, ba, bb);
    Kv_DECREF(ba);
    Kv_DECREF(bb);
    return result;
}

// ---- module functions: parameter kinds ---------------------------------------------------

static KvObject *keywords_impl(KvObject *self, KvObject *a, KvObject *b) { return pack_arguments_tuple(2, a, b); }
// The body is the same as that of keywords. Whether a parameter may be passed by position, by name
// or both is settled in the wrapper, so changing the kind means changing the *.kvsig declaration
// and not this function.
static KvObject *keywords_kwonly_impl(KvObject *self, KvObject *a, KvObject *b) { return pack_arguments_tuple(2, a, b); }
static KvObject *keywords_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return pack_arguments_tuple(3, a, b, c);
}
// The result lists the parameters in signature order, not in the order the caller wrote them. A
// call that names d before c must still give c in the third place.
static KvObject *keywords_opt_kwonly_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return pack_arguments_tuple(4, a, b, c, d);
}
static KvObject *keywords_kwonly_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return pack_arguments_tuple(3, a, b, c);
}
static KvObject *posonly_keywords_impl(KvObject *self, KvObject *a, KvObject *b) { return pack_arguments_tuple(2, a, b); }
static KvObject *posonly_kwonly_impl(KvObject *self, KvObject *a, KvObject *b) { return pack_arguments_tuple(2, a, b); }
static KvObject *posonly_keywords_kwonly_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return pack_arguments_tuple(3, a, b, c);
}
// Positions in the tuple are fixed. An optional parameter that was left out still takes its slot,
// holding its default, or None if the wrapper passed null, so the length is always 4.
static KvObject *posonly_keywords_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return pack_arguments_tuple(4, a, b, c, d);
}
static KvObject *posonly_opt_keywords_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return pack_arguments_tuple(4, a, b, c, d);
}
static KvObject *posonly_kwonly_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return pack_arguments_tuple(4, a, b, c, d);
}
static KvObject *posonly_opt_kwonly_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return pack_arguments_tuple(4, a, b, c, d);
}
// The argument count is written by hand in each of these calls. When a parameter is added, the
// signature, the count and the list must change together, as the compiler cannot check a variadic
// call against its count.
static KvObject *posonly_keywords_kwonly_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d,
                                                  KvObject *e) {
    return pack_arguments_tuple(5, a, b, c, d, e);
}
static KvObject *posonly_keywords_opt_kwonly_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c,
                                                      KvObject *d, KvObject *e) {
    return pack_arguments_tuple(5, a, b, c, d, e);
}
static KvObject *posonly_opt_keywords_opt_kwonly_opt_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c,
                                                          KvObject *d) {
    return pack_arguments_tuple(4, a, b, c, d);
}
static KvObject *keyword_only_parameter_impl(KvObject *self, KvObject *a) { return pack_arguments_tuple(1, a); }

// ---- module functions: star parameters, groups, regressions ------------------------------

static KvObject *varpos_impl(KvObject *self, KvObject *args) { return Kv_NewRef(args); }
// The star parameter is packed as one item and not spread out: with a = 1, b = 2 and args = (3, 4)
// the result is (1, 2, (3, 4)).
static KvObject *posonly_varpos_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *args) {
    return pack_arguments_tuple(3, a, b, args);
}
// When the optional b is left out, its default fills the second slot, so the star tuple is always
// the third item.
static KvObject *posonly_req_opt_varpos_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *args) {
    return pack_arguments_tuple(3, a, b, args);
}
static KvObject *posonly_poskw_varpos_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *args) {
    return pack_arguments_tuple(3, a, b, args);
}
static KvObject *poskw_varpos_impl(KvObject *self, KvObject *a, KvObject *args) { return pack_arguments_tuple(2, a, args); }
// b is declared as a C int here, unlike in poskw_varpos_kwonly_opt2, so it must be turned into an
// object before it goes through the variadic call.
static KvObject *poskw_varpos_kwonly_opt_impl(KvObject *self, KvObject *a, KvObject *args, int b) {
    return pack_arguments_tuple(3, a, args, boolObject(b));
}
static KvObject *poskw_varpos_kwonly_opt2_impl(KvObject *self, KvObject *a, KvObject *args, KvObject *b, KvObject *c) {
    return pack_arguments_tuple(4, a, args, b, c);
}
static KvObject *varpos_kwonly_opt_impl(KvObject *self, KvObject *args, KvObject *b) {
    return pack_arguments_tuple(2, args, b);
}
// The star tuple comes first because it precedes the keyword-only parameters in the signature.
static KvObject *varpos_kwonly_req_opt_impl(KvObject *self, KvObject *args, KvObject *a, KvObject *b, KvObject *c) {
    return pack_arguments_tuple(4, args, a, b, c);
}
// The array form gets a pointer and a length instead of a ready tuple. The items are borrowed, so
// a new tuple is built from them; the result can be compared directly with that of varpos.
static KvObject *varpos_array_impl(KvObject *self, KvObject *const *args, Kv_ssize_t args_length) {
    return KvTuple_FromArray(args, args_length);
}
// packWithArray rebuilds the star tuple, so this gives the same result as posonly_varpos for the
// same call.
static KvObject *posonly_varpos_array_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *const *args,
                                           Kv_ssize_t args_length) {
    return packWithArray(a, b, args, args_length);
}
static KvObject *posonly_req_opt_varpos_array_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *const *args,
                                                   Kv_ssize_t args_length) {
    return packWithArray(a, b, args, args_length);
}
static KvObject *posonly_poskw_varpos_array_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *const *args,
                                                 Kv_ssize_t args_length) {
    return packWithArray(a, b, args, args_length);
}

// The flag says whether the optional group was given. If a is null the second item reads None, so
// (False, None) and (True, None) are what separate an omitted group from an explicit None.
static KvObject *only_group_impl(KvObject *self, int group_1, KvObject *a) {
    return pack_arguments_tuple(2, boolObject(group_1), a);
}
static KvObject *group_and_opt_impl(KvObject *self, int group_1, KvObject *a, KvObject *b, KvObject *c) {
    return pack_arguments_tuple(4, boolObject(group_1), a, b, c);
}
// The single flag covers the group only; parameters that are optional on their own have none, and
// show their default, or None for a null.
static KvObject *group_and_two_opt_impl(KvObject *self, int group_1, KvObject *a, KvObject *b, KvObject *c,
                                        KvObject *d, KvObject *e) {
    return pack_arguments_tuple(6, boolObject(group_1), a, b, c, d, e);
}
// Each flag stands directly before the parameters of its group, so the six items read as flag, a,
// b, flag, c, d.
static KvObject *two_groups_on_left_impl(KvObject *self, int group_1, KvObject *a, KvObject *b, int group_2,
                                         KvObject *c, KvObject *d) {
    return pack_arguments_tuple(6, boolObject(group_1), a, b, boolObject(group_2), c, d);
}
// The required a stands outside both groups, so it comes first and has no flag.
static KvObject *two_groups_on_right_impl(KvObject *self, KvObject *a, int group_1, KvObject *b, int group_2,
                                          KvObject *c, KvObject *d) {
    return pack_arguments_tuple(6, a, boolObject(group_1), b, boolObject(group_2), c, d);
}

// The values are ignored on purpose of the call itself: what counts is that the wrapper can unpack
// the arguments and reach this body, and None signals that it did.
static KvObject *varargs_oob_impl(KvObject *self, KvObject *pos1, KvObject *pos2, KvObject *varargs, KvObject *kw1,
                                   KvObject *kw2) {
    return Kv_NewRef(Kv_None);
}
static KvObject *varargs_kw_pass_impl(KvObject *self, KvObject *pos, KvObject *args, KvObject *kw) {
    return Kv_NewRef(Kv_None);
}
// No reference to args is taken or kept here, so a change in the reference counts around a call
// can only come from the wrapper.
static KvObject *varargs_refcount_impl(KvObject *self, KvObject *args) { return Kv_NewRef(Kv_None); }

// The body must leave the two buffers alone. Freeing them here would interfere with the wrapper,
// which made them and still holds the pointers.
static KvObject *encoded_args_double_free_impl(KvObject *self, char *a, char *b) { return Kv_NewRef(Kv_None); }

static KvObject *null_or_tuple_for_varargs_impl(KvObject *self, KvObject *name, KvObject *constraints, int covariant) {
    // Only name is required to be present. constraints may arrive null and then shows as None in
    // the tuple, so a null there is a normal case and not a broken wrapper.
    assert(name != nullptr);
    return pack_arguments_tuple(3, name, constraints, boolObject(covariant));
}

// ---- module functions: clones and aliases ------------------------------------------------

static KvObject *clone_f1_impl(KvObject *self, const char *path) { return Kv_NewRef(Kv_None); }
static KvObject *clone_f2_impl(KvObject *self, const char *path) { return Kv_NewRef(Kv_None); }
// Each of the two clones returns its own name, so a test can tell which body the wrapper called.
// path plays no part in the result.
static KvObject *clone_with_conv_f1_impl(KvObject *self, KvObject *path) {
    return KvUnicode_FromString("clone_with_conv_f1");
}
static KvObject *clone_with_conv_f2_impl(KvObject *self, KvObject *path) {
    return KvUnicode_FromString("clone_with_conv_f2");
}

// The argument itself is returned with a new reference, not wrapped in a tuple, so the caller gets
// back the identical object.
static KvObject *alias_pos_impl(KvObject *self, KvObject *a) { return Kv_NewRef(a); }
static KvObject *alias_kwonly_impl(KvObject *self, KvObject *a) { return Kv_NewRef(a); }

// ---- TestClass ---------------------------------------------------------------------------

static KvObject *TestClass_get_defining_class_impl(KvObject *self, KvTypeObject *cls) {
    return Kv_NewRef(reinterpret_cast<KvObject *>(cls));
}
// cls arrives as a parameter of its own and is not read from self. For an instance of a subclass
// the two could differ, and the result shows which class the wrapper supplied.
static KvObject *TestClass_get_defining_class_arg_impl(KvObject *self, KvTypeObject *cls, KvObject *arg) {
    return KvTuple_Pack(2, reinterpret_cast<KvObject *>(cls), arg);
}
static KvObject *TestClass_defclass_varpos_impl(KvObject *self, KvTypeObject *cls, KvObject *args) {
    return KvTuple_Pack(2, reinterpret_cast<KvObject *>(cls), args);
}
// This one goes through pack_arguments_tuple, so a null a or b would become None; the two
// functions above use KvTuple_Pack, which is given pointers that must be present.
static KvObject *TestClass_defclass_posonly_varpos_impl(KvObject *self, KvTypeObject *cls, KvObject *a, KvObject *b,
                                                        KvObject *args) {
    return pack_arguments_tuple(4, reinterpret_cast<KvObject *>(cls), a, b, args);
}
// The first parameter is a type object, so the method is called with the class and not with an
// instance. It is not part of the result.
static KvObject *TestClass_varpos_no_fastcall_impl(KvTypeObject *self, KvObject *args) { return Kv_NewRef(args); }
static KvObject *TestClass_posonly_varpos_no_fastcall_impl(KvTypeObject *self, KvObject *a, KvObject *b, KvObject *args) {
    return pack_arguments_tuple(3, a, b, args);
}
static KvObject *TestClass_posonly_req_opt_varpos_no_fastcall_impl(KvTypeObject *self, KvObject *a, KvObject *b,
                                                                   KvObject *args) {
    return pack_arguments_tuple(3, a, b, args);
}
static KvObject *TestClass_posonly_poskw_varpos_no_fastcall_impl(KvTypeObject *self, KvObject *a, KvObject *b,
                                                                 KvObject *args) {
    return pack_arguments_tuple(3, a, b, args);
}
// As with varpos_array, the items are borrowed and copied into a new tuple, so the array need not
// outlive the call.
static KvObject *TestClass_varpos_array_no_fastcall_impl(KvTypeObject *self, KvObject *const *args,
                                                         Kv_ssize_t args_length) {
    return KvTuple_FromArray(args, args_length);
}
static KvObject *TestClass_posonly_varpos_array_no_fastcall_impl(KvTypeObject *self, KvObject *a, KvObject *b,
                                                                 KvObject *const *args, Kv_ssize_t args_length) {
    return packWithArray(a, b, args, args_length);
}
static KvObject *TestClass_posonly_req_opt_varpos_array_no_fastcall_impl(KvTypeObject *self, KvObject *a, KvObject *b,
                                                                         KvObject *const *args,
                                                                         Kv_ssize_t args_length) {
    return packWithArray(a, b, args, args_length);
}
static KvObject *TestClass_posonly_poskw_varpos_array_no_fastcall_impl(KvTypeObject *self, KvObject *a, KvObject *b,
                                                                       KvObject *const *args, Kv_ssize_t args_length) {
    return packWithArray(a, b, args, args_length);
}

// ---- the type-call types -----------------------------------------------------------------

static KvObject *VcNew_new_impl(KvTypeObject *type, KvObject *a) { return allocInstance(type); }
// Zero means success and -1 with an error set would mean failure. The arguments are not stored,
// because the instances have no fields beyond the object header.
static int VcInit_init_impl(KvObject *self, KvObject *a, KvObject *b) { return 0; }
// vcNewBaseType can be subclassed, so type may be a subclass here, and allocInstance then returns
// an instance of that subclass.
static KvObject *VcNewBase_new_impl(KvTypeObject *type, KvObject *a, KvObject *b) { return allocInstance(type); }
static KvObject *VcKwOnly_new_impl(KvTypeObject *type, KvObject *a, KvObject *b) { return allocInstance(type); }

// ---- deprecations ------------------------------------------------------------------------

static KvObject *depr_star_pos0_len1_impl(KvObject *self, KvObject *a) { return Kv_NewRef(Kv_None); }
// The bodies of the deprecation functions mostly just return None: the warning is raised, or
// turned into an error, in the wrapper before the body is reached. A None result therefore means
// the call was accepted.
static KvObject *depr_star_pos0_len2_impl(KvObject *self, KvObject *a, KvObject *b) { return Kv_NewRef(Kv_None); }
static KvObject *depr_star_pos0_len3_with_kwd_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_star_pos1_len1_opt_impl(KvObject *self, KvObject *a, KvObject *b) { return Kv_NewRef(Kv_None); }
static KvObject *depr_star_pos1_len1_impl(KvObject *self, KvObject *a, KvObject *b) { return Kv_NewRef(Kv_None); }
static KvObject *depr_star_pos1_len2_with_kwd_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_star_pos2_len1_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_star_pos2_len2_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_star_pos2_len2_with_kwd_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d,
                                                   KvObject *e) {
    return Kv_NewRef(Kv_None);
}
// The wrapper's deprecation stages concern how the eight arguments were passed. By the time they
// arrive here they are plain parameters, and that difference is gone.
static KvObject *depr_star_multi_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d, KvObject *e,
                                      KvObject *f, KvObject *g, KvObject *h) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_kwd_required_1_impl(KvObject *self, KvObject *a, KvObject *b) { return Kv_NewRef(Kv_None); }
static KvObject *depr_kwd_required_2_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_kwd_optional_1_impl(KvObject *self, KvObject *a, KvObject *b) { return Kv_NewRef(Kv_None); }
static KvObject *depr_kwd_optional_2_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_kwd_optional_3_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_kwd_required_optional_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_kwd_multi_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d, KvObject *e,
                                     KvObject *f, KvObject *g, KvObject *h) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_multi_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d, KvObject *e,
                                 KvObject *f, KvObject *g) {
    return Kv_NewRef(Kv_None);
}

// d is a C string with a separate length, so a wrapper for this function has a real conversion to
// do besides passing objects along.
static KvObject *depr_star_noinline_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, const char *d,
                                         Kv_ssize_t d_length) {
    return Kv_NewRef(Kv_None);
}
static KvObject *depr_kwd_noinline_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, const char *d,
                                        Kv_ssize_t d_length) {
    return Kv_NewRef(Kv_None);
}
// Returns the argument, unlike most of its neighbours, so a test can check that the value came
// through as well as the warning.
static KvObject *depr_alias_impl(KvObject *self, KvObject *a) { return Kv_NewRef(a); }
// The four values are returned in order, so a test can see that each reached its own parameter
// even when a warning was given.
static KvObject *depr_param_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, KvObject *d) {
    return pack_arguments_tuple(4, a, b, c, d);
}

static KvObject *DeprStarNew_new_impl(KvTypeObject *type, KvObject *a) { return allocInstance(type); }
// An ordinary method with the same single parameter as the constructor above it. It returns None
// and creates no instance.
static KvObject *DeprStarNew_cloned_impl(KvObject *self, KvObject *a) { return Kv_NewRef(Kv_None); }
// The object already exists when this runs, made by KvType_GenericNew, so there is nothing to
// allocate and only success to report.
static int DeprStarInit_init_impl(KvObject *self, KvObject *a) { return 0; }
static KvObject *DeprStarInit_cloned_impl(KvObject *self, KvObject *a) { return Kv_NewRef(Kv_None); }
static KvObject *DeprKwdNew_new_impl(KvTypeObject *type, KvObject *a) { return allocInstance(type); }
static int DeprKwdInit_init_impl(KvObject *self, KvObject *a) { return 0; }

static int DeprStarInitNoInline_init_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, const char *d,
                                          Kv_ssize_t d_length) {
    return 0;
}
static int DeprKwdInitNoInline_init_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *c, const char *d,
                                         Kv_ssize_t d_length) {
    return 0;
}

// ---- double-star parameters --------------------------------------------------------------

static KvObject *lone_kwds_impl(KvObject *self, KvObject *kwds) { return pack_arguments_tuple(1, kwds); }
// kwds goes in as one object, so the result is a one-item tuple around it and the names inside are
// not looked at.
static KvObject *kwds_with_pos_only_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *kwds) {
    return pack_arguments_tuple(3, a, b, kwds);
}
static KvObject *kwds_with_optional_pos_only_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *kwds) {
    return pack_arguments_tuple(3, a, b, kwds);
}
// With args = (1, 2) and kwds = {'x': 3} the result is ((1, 2), {'x': 3}): the positional and the
// named extras stay in separate items.
static KvObject *kwds_with_stararg_impl(KvObject *self, KvObject *args, KvObject *kwds) {
    return pack_arguments_tuple(2, args, kwds);
}
static KvObject *kwds_with_pos_only_and_stararg_impl(KvObject *self, KvObject *a, KvObject *b, KvObject *args,
                                                     KvObject *kwds) {
    return pack_arguments_tuple(4, a, b, args, kwds);
}

// ---- types -------------------------------------------------------------------------------

namespace {

// Each METHODDEF macro brings its own trailing comma, so none is written between the entries. The
// all-null entry marks the end of the table and must stay last.
KvMethodEntry testClassMethods[] = {
    TestClass_get_defining_class_METHODDEF
    TestClass_get_defining_class_arg_METHODDEF
    TestClass_defclass_varpos_METHODDEF
    TestClass_defclass_posonly_varpos_METHODDEF
    TestClass_varpos_no_fastcall_METHODDEF
    TestClass_posonly_varpos_no_fastcall_METHODDEF
    TestClass_posonly_req_opt_varpos_no_fastcall_METHODDEF
    TestClass_posonly_poskw_varpos_no_fastcall_METHODDEF
    TestClass_varpos_array_no_fastcall_METHODDEF
    TestClass_posonly_varpos_array_no_fastcall_METHODDEF
    TestClass_posonly_req_opt_varpos_array_no_fastcall_METHODDEF
    TestClass_posonly_poskw_varpos_array_no_fastcall_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

// The macro supplies the comma here as well, which is why the closing entry follows it without
// one.
KvMethodEntry deprStarNewMethods[] = {DeprStarNew_cloned_METHODDEF{nullptr, nullptr, 0, nullptr}};
KvMethodEntry deprStarInitMethods[] = {DeprStarInit_cloned_METHODDEF{nullptr, nullptr, 0, nullptr}};

// The shared start of each static type. The short name must be a string literal, because it is
// joined to the prefix at compile time: TestClass becomes _clinicprobe.TestClass. The fields set
// after it must follow the order in which the struct declares them, as designated initializers in
// C++ require.
#define KV_CLINIC_TYPE(short_name) \
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = "_clinicprobe." short_name, \
    .tp_basicsize = sizeof(KvObject), .tp_itemsize = 0

KvTypeObject testClassType = {
    KV_CLINIC_TYPE("TestClass"),
    .tp_methods = testClassMethods,
    .tp_new = KvType_GenericNew,
};
// The constructor slot holds the generated wrapper DeprStarNew_new and not the _impl function, so
// arguments are parsed before the instance is allocated.
KvTypeObject deprStarNewType = {
    KV_CLINIC_TYPE("DeprStarNew"),
    .tp_methods = deprStarNewMethods,
    .tp_new = DeprStarNew_new,
};
// The arguments are parsed in tp_init, so tp_new is the generic one, which only allocates. A
// parsing tp_new would handle the same arguments a second time.
KvTypeObject deprStarInitType = {
    KV_CLINIC_TYPE("DeprStarInit"),
    .tp_methods = deprStarInitMethods,
    .tp_init = DeprStarInit_init,
    .tp_new = KvType_GenericNew,
};
KvTypeObject deprStarInitNoInlineType = {
    KV_CLINIC_TYPE("DeprStarInitNoInline"),
    .tp_init = DeprStarInitNoInline_init,
    .tp_new = KvType_GenericNew,
};
KvTypeObject deprKwdNewType = {
    KV_CLINIC_TYPE("DeprKwdNew"),
    .tp_new = DeprKwdNew_new,
};
KvTypeObject deprKwdInitType = {
    KV_CLINIC_TYPE("DeprKwdInit"),
    .tp_init = DeprKwdInit_init,
    .tp_new = KvType_GenericNew,
};
KvTypeObject deprKwdInitNoInlineType = {
    KV_CLINIC_TYPE("DeprKwdInitNoInline"),
    .tp_init = DeprKwdInitNoInline_init,
    .tp_new = KvType_GenericNew,
};
// The type can be entered through tp_new or through tp_vectorcall, each with its own generated
// parser. Both have to accept the same arguments and give the same errors, or the result would
// depend on how the type was called.
KvTypeObject vcNewType = {
    KV_CLINIC_TYPE("VcNew"),
    .tp_new = VcNew_new,
    .tp_vectorcall = VcNew_new_vectorcall,
};
// The base-type flag is set on this type alone, so it is the one that scripts can derive from. It
// lets a test reach the constructor with a type other than vcNewBaseType itself.
KvTypeObject vcNewBaseType = {
    KV_CLINIC_TYPE("VcNewBase"),
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_new = VcNewBase_new,
    .tp_vectorcall = VcNewBase_new_vectorcall,
};
KvTypeObject vcKwOnlyType = {
    KV_CLINIC_TYPE("VcKwOnly"),
    .tp_new = VcKwOnly_new,
    .tp_vectorcall = VcKwOnly_new_vectorcall,
};

// The same pairing as in the static types with tp_init, written as slots for a type that is
// created at run time. The zero entry ends the list.
KvSlotEntry vcInitSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_init, reinterpret_cast<void *>(VcInit_init)},
    {Kv_tp_vectorcall, reinterpret_cast<void *>(VcInit_init_vectorcall)},
    {0, nullptr},
};
// The full dotted name is written out because KV_CLINIC_TYPE is not used here. The immutable flag
// stops scripts from setting attributes on the type, as is already so for the static ones.
KvType_Spec vcInitSpec = {"_clinicprobe.VcInit", sizeof(KvObject), 0, Kv_TPFLAGS_IMMUTABLETYPE, vcInitSlots};

// The order does not matter for lookup, but every function needs its entry here to be callable
// from a script. As in the other tables, the macros bring their own commas.
KvMethodEntry clinicprobeMethods[] = {
    test_empty_function_METHODDEF
    objects_converter_METHODDEF
    bytes_object_converter_METHODDEF
    byte_array_object_converter_METHODDEF
    unicode_converter_METHODDEF
    bool_converter_METHODDEF
    bool_converter_c_default_METHODDEF
    char_converter_METHODDEF
    unsigned_char_converter_METHODDEF
    short_converter_METHODDEF
    unsigned_short_converter_METHODDEF
    int_converter_METHODDEF
    unsigned_int_converter_METHODDEF
    long_converter_METHODDEF
    unsigned_long_converter_METHODDEF
    long_long_converter_METHODDEF
    unsigned_long_long_converter_METHODDEF
    kv_ssize_t_converter_METHODDEF
    slice_index_converter_METHODDEF
    size_t_converter_METHODDEF
    float_converter_METHODDEF
    double_converter_METHODDEF
    kv_complex_converter_METHODDEF
    str_converter_METHODDEF
    str_converter_encoding_METHODDEF
    kv_buffer_converter_METHODDEF
    keywords_METHODDEF
    keywords_kwonly_METHODDEF
    keywords_opt_METHODDEF
    keywords_opt_kwonly_METHODDEF
    keywords_kwonly_opt_METHODDEF
    posonly_keywords_METHODDEF
    posonly_kwonly_METHODDEF
    posonly_keywords_kwonly_METHODDEF
    posonly_keywords_opt_METHODDEF
    posonly_opt_keywords_opt_METHODDEF
    posonly_kwonly_opt_METHODDEF
    posonly_opt_kwonly_opt_METHODDEF
    posonly_keywords_kwonly_opt_METHODDEF
    posonly_keywords_opt_kwonly_opt_METHODDEF
    posonly_opt_keywords_opt_kwonly_opt_METHODDEF
    keyword_only_parameter_METHODDEF
    varpos_METHODDEF
    posonly_varpos_METHODDEF
    posonly_req_opt_varpos_METHODDEF
    posonly_poskw_varpos_METHODDEF
    poskw_varpos_METHODDEF
    poskw_varpos_kwonly_opt_METHODDEF
    poskw_varpos_kwonly_opt2_METHODDEF
    varpos_kwonly_opt_METHODDEF
    varpos_kwonly_req_opt_METHODDEF
    varpos_array_METHODDEF
    posonly_varpos_array_METHODDEF
    posonly_req_opt_varpos_array_METHODDEF
    posonly_poskw_varpos_array_METHODDEF
    only_group_METHODDEF
    group_and_opt_METHODDEF
    group_and_two_opt_METHODDEF
    two_groups_on_left_METHODDEF
    two_groups_on_right_METHODDEF
    varargs_oob_METHODDEF
    varargs_kw_pass_METHODDEF
    varargs_refcount_METHODDEF
    encoded_args_double_free_METHODDEF
    null_or_tuple_for_varargs_METHODDEF
    clone_f1_METHODDEF
    clone_f2_METHODDEF
    clone_with_conv_f1_METHODDEF
    clone_with_conv_f2_METHODDEF
    alias_pos_METHODDEF
    alias_kwonly_METHODDEF
    depr_star_pos0_len1_METHODDEF
    depr_star_pos0_len2_METHODDEF
    depr_star_pos0_len3_with_kwd_METHODDEF
    depr_star_pos1_len1_opt_METHODDEF
    depr_star_pos1_len1_METHODDEF
    depr_star_pos1_len2_with_kwd_METHODDEF
    depr_star_pos2_len1_METHODDEF
    depr_star_pos2_len2_METHODDEF
    depr_star_pos2_len2_with_kwd_METHODDEF
    depr_star_noinline_METHODDEF
    depr_star_multi_METHODDEF
    depr_kwd_required_1_METHODDEF
    depr_kwd_required_2_METHODDEF
    depr_kwd_optional_1_METHODDEF
    depr_kwd_optional_2_METHODDEF
    depr_kwd_optional_3_METHODDEF
    depr_kwd_required_optional_METHODDEF
    depr_kwd_noinline_METHODDEF
    depr_kwd_multi_METHODDEF
    depr_multi_METHODDEF
    depr_alias_METHODDEF
    depr_param_METHODDEF
    lone_kwds_METHODDEF
    kwds_with_pos_only_METHODDEF
    kwds_with_optional_pos_only_METHODDEF
    kwds_with_stararg_METHODDEF
    kwds_with_pos_only_and_stararg_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

// The extra one is the closing null entry. Adding or removing a function means changing the 98 in
// both places; an entry lost by accident stops the build instead of making a test fail later.
static_assert(sizeof(clinicprobeMethods) / sizeof(clinicprobeMethods[0]) == 98 + 1, "98 module functions");

// The zero is the size of per-module state, of which there is none. The null pointers after the
// method table leave the optional hooks unset.
KvModuleDef clinicprobeDef = {KvModuleDef_HEAD_INIT, "_clinicprobe", nullptr, 0, clinicprobeMethods,
                              nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The name is the prefix KvInit_ followed by the module name, hence the double underscore. C
// linkage and default visibility keep it unmangled and exported, so that it can be looked up by
// name when the module is imported.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__clinicprobe(void) noexcept {
    KvObject *m = KvModule_Create2(&clinicprobeDef, 1013);
    if (!m) return nullptr;
    // The jumps to fail leave the loop early. In C++ they may not skip an initialised variable of
    // the function's outer scope, so a new local between here and the label needs its own block.
    for (KvTypeObject *t : {&testClassType, &deprStarNewType, &deprStarInitType, &deprStarInitNoInlineType,
                            &deprKwdNewType, &deprKwdInitType, &deprKwdInitNoInlineType, &vcNewType}) {
        if (KvModule_AddType(m, t) < 0) goto fail;
    }
    // VcInit is made here from its spec, so it needs the module to exist first. The new type goes
    // straight to KvModule_Add, and no reference to it is kept in this function.
    if (KvModule_Add(m, "VcInit", KvType_FromModuleAndSpec(m, &vcInitSpec, nullptr)) < 0) goto fail;
    if (KvModule_AddType(m, &vcNewBaseType) < 0) goto fail;
    if (KvModule_AddType(m, &vcKwOnlyType) < 0) goto fail;
    return m;
fail:
    // Every failure after the module was created comes here, so the module and the types already
    // added to it are released together. The error set by the failed call is left in place for the
    // importer.
    Kv_DECREF(m);
    return nullptr;
}

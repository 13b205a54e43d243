// Modules/_ffiprobe/records.cpp: exported functions over records, unions, bit fields and COM
// interface pointers. Records follow the Windows layouts (ms_struct bit fields); passing them
// by value follows this machine's C convention, which the foreign-call layer must match.
#include <cstdint>
#include <cstring>

#include "ffiprobe.h"
#include "winapi.h"

namespace kv::ffiprobe {
namespace {

struct large_struct {
    int32_t a, b, c;
};
struct float_struct {
    float f[4];
};
union small_union {
    int64_t q;
    int32_t words[2];
};
struct pointer_record {
    void *p;
};
struct point_record {
    int32_t x, y;
};
struct rect_record {
    int32_t left, top, right, bottom;
};
// i and pair.first share offset 0, so writing one changes the other; second has bytes 4 to 7 to
// itself.
union pair_union {
    int32_t i;
    struct {
        int32_t first, second;
    } pair;
};
// Words at byte offsets 0, 4 and 16; bytes 8 to 15 are never read.
struct nested_union_record {
    int32_t w0, w1;
    uint8_t unread[8];
    int32_t w4;
};
// The fields are signed, so a holds -1 or 0, b and d hold -2 to 1, and c holds -4 to 3. All eight
// bits set therefore add up to -9.
struct __attribute__((ms_struct)) bits4_record {
    int32_t a : 1, b : 2, c : 3, d : 2;
};
// The same widths unsigned: all eight bits set add up to 1 + 3 + 7 + 3 = 14.
struct __attribute__((ms_struct)) bits4u_record {
    uint32_t a : 1, b : 2, c : 3, d : 2;
};
// No bit is left over: f1 to f6 fill the 16-bit unit at offset 2, and f7 to f9 the 32-bit unit at
// offset 4.
struct __attribute__((ms_struct)) bits8_record {
    uint16_t f0;
    uint16_t f1 : 9, f2 : 1, f3 : 1, f4 : 1, f5 : 1, f6 : 3;
    uint32_t f7 : 10, f8 : 20, f9 : 2;
};
struct __attribute__((ms_struct)) bits_struct {
    int32_t A : 1, B : 2, C : 3, D : 4, E : 5, F : 6, G : 7, H : 8, I : 9;
    int16_t M : 1, N : 2, O : 3, P : 4, Q : 5, R : 6, S : 7;
};
// Three readings of the low bits of one unit.
union bits_in_register {
    struct __attribute__((ms_struct)) {
        int32_t a : 1;
    } one;
    struct __attribute__((ms_struct)) {
        int32_t a : 2;
    } two;
    struct __attribute__((ms_struct)) {
        int32_t a : 3;
    } three;
};
struct short_pair {
    int16_t first, second;
};
// Eight 32-bit integers, 32 bytes; the 8 in the name is the count and not the width.
struct int8_record {
    int32_t v[8];
};
struct bytes16_record {
    uint8_t b[16];
};
struct floats4_record {
    float f[4];
};
template <int N>
struct doubles_record {
    double d[N];
};
// A char array has alignment 1, so the record has no padding and its size is exactly N, odd sizes
// included.
template <int N>
struct size_record {
    char c[N];
};

// Foreign callers build these records by offset, so a changed layout has to stop the build rather
// than give wrong values at run time.
static_assert(sizeof(nested_union_record) == 20 && sizeof(bits4_record) == 4 && sizeof(bits8_record) == 8 &&
              sizeof(bits_struct) == 12 && sizeof(short_pair) == 4 && sizeof(int8_record) == 32);

// The COM object layout: a pointer to a table that starts with the IUnknown methods.
struct unknown_vtable {
    // COM fixes the order of these three slots. A caller's table is indexed by position, so
    // reordering the members would call the wrong method.
    int32_t (*QueryInterface)(void *self, const void *iid, void **out);
    uint32_t (*AddRef)(void *self);
    uint32_t (*Release)(void *self);
};
struct unknown_object {
    const unknown_vtable *vtable;
};

// Owns one counted reference while it is not null; KeepObject takes and gives up that reference.
unknown_object *keptObject = nullptr;

constexpr int32_t badFood = 0xBADF00D;

// The array is taken by reference, which lets N be deduced and keeps the loop bound equal to the
// record's real length.
template <int N>
double sumOf(const double (&d)[N]) noexcept {
    double sum = 0.0;
    for (int k = 0; k < N; k++) sum += d[k];
    return sum;
}

// Element k becomes k + 1, so N = 2 gives 1.0 and 2.0. The record starts uninitialised, and the
// loop has to reach every element.
template <int N>
doubles_record<N> countingUp() noexcept {
    doubles_record<N> r;
    for (int k = 0; k < N; k++) r.d[k] = k + 1.0;
    return r;
}

// N = 3 gives the bytes a, b, c with no terminating zero, so the result is not a C string.
template <int N>
size_record<N> lettersOf() noexcept {
    size_record<N> r;
    for (int k = 0; k < N; k++) r.c[k] = static_cast<char>('a' + k);
    return r;
}

}  // namespace
}  // namespace kv::ffiprobe

using namespace kv::ffiprobe;

// ---- callbacks with records -------------------------------------------------------------------

KV_FFIPROBE_EXPORT void _testfunc_cbk_large_struct(large_struct in, void (*callback)(large_struct)) noexcept {
    // The record crosses the call boundary twice by value: from the caller into this function,
    // then from here into the callback.
    callback(in);
}

KV_FFIPROBE_EXPORT reg_struct _testfunc_cbk_ret_small_struct(reg_struct (*callback)(void)) noexcept {
    return callback();
}

KV_FFIPROBE_EXPORT int32_t _testfunc_cbk_ret_small_struct_sum(reg_struct (*callback)(void)) noexcept {
    // The callback runs once and its record is kept in a local, so both halves of the sum come
    // from the same call.
    reg_struct r = callback();
    return add32(r.x, r.y);
}
KV_FFIPROBE_EXPORT large_struct _testfunc_cbk_ret_large_struct(large_struct (*callback)(void)) noexcept {
    return callback();
}

// Some C conventions return a record made only of floats in floating-point registers, a path that
// the integer records above do not exercise.
KV_FFIPROBE_EXPORT float_struct _testfunc_cbk_ret_float_struct(float_struct (*callback)(void)) noexcept {
    return callback();
}

KV_FFIPROBE_EXPORT small_union _testfunc_cbk_ret_union(small_union (*callback)(void)) noexcept { return callback(); }

KV_FFIPROBE_EXPORT pointer_record _testfunc_cbk_ret_ptr_struct(pointer_record (*callback)(void)) noexcept {
    return callback();
}


// ---- by value and by reference ----------------------------------------------------------------
// The by-value parameters are overwritten so that a test sees whether the caller's copy stayed.

KV_FFIPROBE_EXPORT void _testfunc_large_struct_update_value(large_struct in) noexcept {
    // Without volatile the compiler could drop these stores, since the parameter is dead once the
    // function returns.
    volatile large_struct *copy = &in;
    copy->a = badFood;
    copy->b = badFood;
    copy->c = badFood;
}

KV_FFIPROBE_EXPORT void _testfunc_reg_struct_update_value(reg_struct in) noexcept {
    // Saved before the overwrite; in the other order get_last_tfrsuv_arg would hand back badFood
    // instead of what the caller passed.
    last_reg_record = in;
    volatile reg_struct *copy = &in;
    copy->x = badFood;
    copy->y = badFood;
}

// Sees only what the calling thread last passed, and gives zeros if that thread has not yet called
// _testfunc_reg_struct_update_value.
KV_FFIPROBE_EXPORT reg_struct get_last_tfrsuv_arg(void) noexcept { return last_reg_record; }


KV_FFIPROBE_EXPORT int32_t _testfunc_byval(point_record in, point_record *out) noexcept {
    // out may be null, and then only the sum is returned.
    if (out) *out = in;
    return add32(in.x, in.y);
}

// ---- arrays inside records --------------------------------------------------------------------

KV_FFIPROBE_EXPORT int32_t _testfunc_array_in_struct2(bytes16_record in) noexcept {
    // Sixteen bytes of at most 255 give no more than 4080, so this sum cannot overflow.
    int32_t sum = 0;
    for (uint8_t b : in.b) sum += b;
    return sum;
}
KV_FFIPROBE_EXPORT double _testfunc_array_in_struct3A(floats4_record in) noexcept {
    double sum = 0.0;
    for (float f : in.f) sum += static_cast<double>(f);
    return sum;
}
KV_FFIPROBE_EXPORT double _testfunc_array_in_struct3B(doubles_record<2> in) noexcept { return sumOf(in.d); }

KV_FFIPROBE_EXPORT doubles_record<2> _testfunc_array_in_struct3B_set_defaults(void) noexcept { return countingUp<2>(); }

KV_FFIPROBE_EXPORT double _testfunc_array_in_struct3C(doubles_record<4> in) noexcept { return sumOf(in.d); }

KV_FFIPROBE_EXPORT doubles_record<4> _testfunc_array_in_struct3C_set_defaults(void) noexcept { return countingUp<4>(); }

KV_FFIPROBE_EXPORT double _testfunc_array_in_struct3D(doubles_record<8> in) noexcept { return sumOf(in.d); }

KV_FFIPROBE_EXPORT doubles_record<8> _testfunc_array_in_struct3D_set_defaults(void) noexcept { return countingUp<8>(); }

KV_FFIPROBE_EXPORT double _testfunc_array_in_struct3E(doubles_record<9> in) noexcept { return sumOf(in.d); }

KV_FFIPROBE_EXPORT doubles_record<9> _testfunc_array_in_struct3E_set_defaults(void) noexcept { return countingUp<9>(); }


// ---- unions -----------------------------------------------------------------------------------

KV_FFIPROBE_EXPORT int32_t _testfunc_union_by_value1(pair_union in) noexcept {
    return add32(in.i, in.pair.first, in.pair.second);
}
// w4 is left out of this sum, while _testfunc_union_by_reference3 includes it.
KV_FFIPROBE_EXPORT int32_t _testfunc_union_by_value2(nested_union_record in) noexcept { return add32(in.w0, in.w1); }

KV_FFIPROBE_EXPORT int32_t _testfunc_union_by_reference1(pair_union *in) noexcept {
    // Read before the memset, which clears the caller's own union, so the caller sees zeros
    // afterwards.
    int32_t result = in->i;
    std::memset(in, 0, sizeof *in);
    return result;
}
KV_FFIPROBE_EXPORT int32_t _testfunc_union_by_reference2(pair_union *in) noexcept {
    int32_t result = add32(in->pair.first, in->pair.second);
    std::memset(in, 0, sizeof *in);
    return result;
}
KV_FFIPROBE_EXPORT int32_t _testfunc_union_by_reference3(nested_union_record *in) noexcept {
    int32_t result = add32(in->w0, in->w1, in->w4);
    // Clears all 20 bytes of the caller's record, including the ones the sum does not use.
    std::memset(in, 0, sizeof *in);
    return result;
}

// ---- bit fields -------------------------------------------------------------------------------

KV_FFIPROBE_EXPORT int32_t _testfunc_bitfield_by_value1(bits4_record in) noexcept { return in.a + in.b + in.c + in.d; }

KV_FFIPROBE_EXPORT int32_t _testfunc_bitfield_by_reference1(bits4_record *in) noexcept {
    int32_t result = in->a + in->b + in->c + in->d;
    std::memset(in, 0, sizeof *in);
    return result;
}
KV_FFIPROBE_EXPORT int32_t _testfunc_bitfield_by_reference2(bits4u_record *in) noexcept {
    int32_t result = static_cast<int32_t>(in->a + in->b + in->c + in->d);
    std::memset(in, 0, sizeof *in);
    return result;
}
// Fields are chosen by position. They are unsigned and at most 20 bits wide, so -1 can only mean
// an index outside 0 to 9.
KV_FFIPROBE_EXPORT int32_t _testfunc_bitfield_by_reference3(const bits8_record *in, int32_t index) noexcept {
    switch (index) {
        case 0: return in->f0;
        case 1: return in->f1;
        case 2: return in->f2;
        case 3: return in->f3;
        case 4: return in->f4;
        case 5: return in->f5;
        case 6: return in->f6;
        case 7: return static_cast<int32_t>(in->f7);
        case 8: return static_cast<int32_t>(in->f8);
        case 9: return static_cast<int32_t>(in->f9);
        default: return -1;
    }
}
KV_FFIPROBE_EXPORT int32_t _testfunc_bitfield_by_value2(bits_in_register in) noexcept {
    // Each reading sign-extends from its own top bit. Low bits 101 read as -1, 1 and -3, so the
    // result is -1 + 2 - 3 = -2.
    return in.one.a + 2 * in.two.a + in.three.a;
}

// The widest field has 9 signed bits, -256 to 255, so 999 cannot be mistaken for a field's value;
// it answers letters that name no field, such as J.
KV_FFIPROBE_EXPORT int32_t unpack_bitfields(const bits_struct *bits, char name) noexcept {
    switch (name) {
        case 'A': return bits->A;
        case 'B': return bits->B;
        case 'C': return bits->C;
        case 'D': return bits->D;
        case 'E': return bits->E;
        case 'F': return bits->F;
        case 'G': return bits->G;
        case 'H': return bits->H;
        case 'I': return bits->I;
        case 'M': return bits->M;
        case 'N': return bits->N;
        case 'O': return bits->O;
        case 'P': return bits->P;
        case 'Q': return bits->Q;
        case 'R': return bits->R;
        case 'S': return bits->S;
        default: return 999;
    }
}
// Both layouts are the Windows one here.
KV_FFIPROBE_EXPORT int32_t unpack_bitfields_msvc(const bits_struct *bits, char name) noexcept {
    return unpack_bitfields(bits, name);
}

// ---- rectangles and points --------------------------------------------------------------------

extern "C" int32_t left, right;  // scalars.cpp

// All four edges count as inside, and a rectangle whose left exceeds its right contains no point.
KV_FFIPROBE_EXPORT int32_t PointInRect(const rect_record *r, point_record p) noexcept {
    return r->left <= p.x && p.x <= r->right && r->top <= p.y && p.y <= r->bottom;
}

KV_FFIPROBE_EXPORT rect_record ReturnRect(int32_t i, rect_record ar, const rect_record *br, point_record pc,
                                          rect_record dr, const rect_record *er, point_record pf,
                                          rect_record gr) noexcept {
    // The five left edges, some passed by value and some by pointer, are checked as one wrapped
    // sum against five times the exported left. A mismatch returns ar with 100 in left; the next
    // check does the same with right.
    if (add32(ar.left, br->left, dr.left, er->left, gr.left) != add32(left, left, left, left, left)) {
        ar.left = 100;
        return ar;
    }
    if (add32(ar.right, br->right, dr.right, er->right, gr.right) != add32(right, right, right, right, right)) {
        ar.right = 100;
        return ar;
    }
    // These marks show only when ar is returned, that is when i is neither 1 nor 2. If both
    // coordinates differ, -200 replaces -100.
    if (pc.x != pf.x) ar.left = -100;
    if (pc.y != pf.y) ar.left = -200;
    switch (i) {
        case 1: return dr;
        case 2: return gr;
        default: return ar;
    }
}

KV_FFIPROBE_EXPORT int32_t GetRectangle(int32_t flag, rect_record *r) noexcept {
    // A zero flag leaves the rectangle untouched. Otherwise the edges count up from flag: 5 gives
    // left 5, top 6, right 7, bottom 8.
    if (flag == 0) return 0;
    r->left = flag;
    r->top = flag + 1;
    r->right = flag + 2;
    r->bottom = flag + 3;
    return 1;
}

// Both targets are read as well as written, so the caller must set them first: 3 in *pi with a = 2
// leaves 5.
KV_FFIPROBE_EXPORT void TwoOutArgs(int32_t a, int32_t *pi, int32_t b, int32_t *pj) noexcept {
    *pi = add32(*pi, a);
    *pj = add32(*pj, b);
}

namespace {
// The products are computed as int and then cut to 16 bits, so 20000 in first comes back as
// -25536.
short_pair twoShorts(short_pair in) noexcept {
    return {static_cast<int16_t>(in.first * 2), static_cast<int16_t>(in.second * 3)};
}
int8_record eightInts(int8_record in) noexcept {
    // The factors run from 2 for the first element to 9 for the last. Multiplying as unsigned
    // makes overflow wrap instead of being undefined.
    for (int k = 0; k < 8; k++) in.v[k] = static_cast<int32_t>(static_cast<uint32_t>(in.v[k]) * (k + 2u));
    return in;
}
}  // namespace

KV_FFIPROBE_EXPORT short_pair ret_2h_func(short_pair in) noexcept { return twoShorts(in); }

KV_FFIPROBE_EXPORT int8_record ret_8i_func(int8_record in) noexcept { return eightInts(in); }

KV_FFIPROBE_EXPORT short_pair s_ret_2h_func(short_pair in) noexcept { return twoShorts(in); }

KV_FFIPROBE_EXPORT int8_record s_ret_8i_func(int8_record in) noexcept { return eightInts(in); }


// ---- records of 1 to 10 bytes -----------------------------------------------------------------

#define KV_TEST_SIZE(n)                                 \
    static_assert(sizeof(size_record<n>) == (n));       \
    KV_FFIPROBE_EXPORT size_record<n> TestSize##n(void) noexcept { return lettersOf<n>(); }
// The argument is pasted into the function name, giving TestSize1, so it must be a plain number
// and not an expression.
KV_TEST_SIZE(1)
KV_TEST_SIZE(2)
KV_TEST_SIZE(3)
KV_TEST_SIZE(4)
KV_TEST_SIZE(5)
KV_TEST_SIZE(6)
KV_TEST_SIZE(7)
KV_TEST_SIZE(8)
KV_TEST_SIZE(9)
KV_TEST_SIZE(10)
#undef KV_TEST_SIZE

// ---- COM --------------------------------------------------------------------------------------

// The automation string comes from the runtime's own allocator, which _cforeign frees with.
KV_FFIPROBE_EXPORT void GetString(kv::win::BSTR *slot) noexcept {
    // The length passed below is 8, without the final zero, because SysAllocStringLen adds its own
    // terminator. The new string belongs to the caller, and whatever the slot held before is
    // overwritten without being freed.
    static const Kv_wchar goodbye[] = {'G', 'o', 'o', 'd', 'b', 'y', 'e', '!', 0};
    *slot = kv::win::SysAllocStringLen(goodbye, 8);
}

// The pair leaves the count as it was and returns what Release reports: a count of 1 goes to 2 and
// back to 1. The object must not be null.
KV_FFIPROBE_EXPORT uint32_t _testfunc_piunk(unknown_object *object) noexcept {
    object->vtable->AddRef(object);
    return object->vtable->Release(object);
}

KV_FFIPROBE_EXPORT int32_t KeepObject(unknown_object *object) noexcept {
    // The new reference is taken before the old one is dropped. If the same object is passed again
    // and this is its last reference, the count goes 1, 2, 1; the other order would reach 0 and
    // destroy it. Passing null just releases the kept object.
    if (object) object->vtable->AddRef(object);
    if (keptObject) keptObject->vtable->Release(keptObject);
    keptObject = object;
    return 0;
}

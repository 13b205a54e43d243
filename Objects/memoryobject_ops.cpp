// Objects/memoryobject_ops.cpp: what a memoryview does once it exists — reading and writing
// items of the native formats, indexing and slicing, item and slice assignment, cast,
// tolist/tobytes/hex, count/index, equality, hashing, iteration, attributes and repr.
// Formats outside the native set are compared through the standard library's struct
// module, imported only then; every other operation handles native formats itself.

#include <cstring>

#include "Kavrel.h"
#include "complexobject.h"
#include "internal/typing.h"
#include "internal/floatpack.h"
#include "internal/memoryview.h"
#include "internal/ref.h"
#include "internal/unaligned.h"

namespace kv {

// Carries out Kavrel-level operations on a memoryview's KvBufferView, with two type objects at the
// end routing calls to the functions above them. A read turns a key into an address through locate
// or locateTuple and the address into an object through unpackItem; a write takes the same address
// path and ends in packItem. Slicing, casting and toreadonly make a new view on the same managed
// buffer and then adjust its record. Converting a key, value or argument can run Kavrel code that
// releases the view, so the order of conversions, release tests and memory access matters
// throughout.
extern KvBufferSuite memoryViewAsBuffer;
void memoryViewDealloc(KvObject *self) noexcept;
int memoryViewTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept;
int memoryViewClear(KvObject *self) noexcept;
KvObject *memoryViewContiguousCopy(const KvBufferView *src, char order) noexcept;
int mvReleaseMethodCore(KvObject *self) noexcept;

namespace {

// Sizes the index array in locateTuple and limits the shape that mvCast accepts. The error text in
// mvCast spells out 64 by itself, so both have to change together.
constexpr int kMaxDims = 64;

// The record is a member of the memoryview object, so this pointer stays usable while self is
// alive, even after a release. The memory that its data field points to has no such guarantee.
inline KvBufferView *viewOf(KvObject *self) noexcept { return &mv(self)->mv_view; }

KvObject *none() noexcept { return Kv_NEWREF(Kv_None); }

/// The format as items are read and written: without '@'; a format longer than one
/// character (besides a 'Z' pair) is refused at once.
const char *itemFormat(KvObject *self) noexcept {
    const char *fmt = viewOf(self)->format;
    const char *adj = adjustFormat(fmt);
    // An empty format fails both tests and is refused as well. Passing here does not yet mean the
    // format is known: a lone 'x' gets through and is turned away by unpackItem or packItem with
    // their own message.
    if ((adj[0] != 0 && adj[1] == 0) || (adj[0] == 'Z' && adj[1] != 0 && adj[2] == 0)) return adj;
    KvErr_Format(KvExc_NotImplementedError, "memoryview: unsupported format %s", fmt);
    return nullptr;
}

// Returns null with the error set, so unpackItem can return the call directly. packItem returns an
// int, so it drops this result and returns -1 itself.
KvObject *unsupported(const char *fmt) noexcept {
    KvErr_Format(KvExc_NotImplementedError, "memoryview: format %s not supported", fmt);
    return nullptr;
}

KvObject *complexOf(double re, double im) noexcept {
    return KvComplex_FromDoubles(re, im);
}

/// A binary32 widened to binary64 keeps a signalling NaN signalling.
double widenFloat(const char *p) noexcept {
    float f = load<float>(p);
    double d = f;
    uint32_t bits = load<uint32_t>(p);
    // Widening can set the quiet bit of a NaN, which is bit 22 in binary32 and bit 51 in binary64.
    // The test picks out NaNs whose quiet bit was clear: all exponent bits set, fraction not zero,
    // bit 22 zero. For 0x7f800001 the quieted double is 0x7ff8000020000000, and clearing bit 51
    // gives 0x7ff0000020000000. Some lower fraction bit is set in such a NaN, so clearing the bit
    // cannot turn it into an infinity.
    if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) && !(bits & 0x00400000u)) {
        uint64_t dbits;
        std::memcpy(&dbits, &d, sizeof d);
        dbits &= ~(uint64_t{1} << 51);
        std::memcpy(&d, &dbits, sizeof d);
    }
    return d;
}

// Returns a new reference, or null with the error set. fmt has to be in adjusted form, because the
// switch looks at its first character and a leading '@' would land in the default branch. p is a
// plain byte address with no promise of alignment, which is why values are fetched through load
// rather than through a cast pointer.
KvObject *unpackItem(const char *p, const char *fmt) noexcept {
    switch (fmt[0]) {
    // Any nonzero byte counts as True, so a byte of 2 reads the same as 1. nativeItemsEqual
    // follows the same rule when it compares two '?' items.
    case '?': return KvBool_FromLong(*p != 0);
    case 'c': return KvBytes_FromStringAndSize(p, 1);
    case 'b': return KvLong_FromLong(load<int8_t>(p));
    case 'B': return KvLong_FromLong(load<uint8_t>(p));
    case 'h': return KvLong_FromLong(load<int16_t>(p));
    case 'H': return KvLong_FromLong(load<uint16_t>(p));
    case 'i': case 'l': return KvLong_FromLong(load<int32_t>(p));
    // Values up to 4294967295 do not fit a 32-bit signed long, so these go through unsigned long
    // long, which holds them whatever the width of long.
    case 'I': case 'L': return KvLong_FromUnsignedLongLong(load<uint32_t>(p));
    case 'q': case 'n': return KvLong_FromLongLong(load<int64_t>(p));
    case 'Q': case 'N': case 'P': return KvLong_FromUnsignedLongLong(load<uint64_t>(p));
    case 'e': {
        return KvFloat_FromDouble(KvFloat_Unpack2(p, 1));
    }
    case 'f': return KvFloat_FromDouble(load<float>(p));
    case 'd': return KvFloat_FromDouble(load<double>(p));
    // The second character picks the width of the two parts. The imaginary part follows the real
    // one directly, 4 bytes further on for 'Zf' and 8 for 'Zd'.
    case 'Z':
        if (fmt[1] == 'f') return complexOf(widenFloat(p), widenFloat(p + 4));
        if (fmt[1] == 'd') return complexOf(load<double>(p), load<double>(p + 8));
        return unsupported(fmt);
    default: return unsupported(fmt);
    }
}

// Sets the ValueError and returns -1, so that packItem can report a value out of range in one
// return statement. invalidType does the same for a value of the wrong kind.
int invalidValue(const char *fmt) noexcept {
    KvErr_Format(KvExc_ValueError, "memoryview: invalid value for format '%s'", fmt);
    return -1;
}

int invalidType(const char *fmt) noexcept {
    KvErr_Format(KvExc_TypeError, "memoryview: invalid type for format '%s'", fmt);
    return -1;
}

/// Conversion errors become the memoryview's own messages.
int mapConversionError(const char *fmt) noexcept {
    // Expects an error to be set already. TypeError becomes the invalid-type message,
    // OverflowError and ValueError become the invalid-value message, and anything else, such as an
    // exception raised by a user's __index__, is left in place. The result is -1 in each case.
    if (KvErr_ExceptionMatches(KvExc_TypeError)) {
        KvErr_Clear();
        return invalidType(fmt);
    }
    if (KvErr_ExceptionMatches(KvExc_OverflowError) || KvErr_ExceptionMatches(KvExc_ValueError)) {
        KvErr_Clear();
        return invalidValue(fmt);
    }
    return -1;
}

int packFloat4(double x, char *p) noexcept {
    return KvFloat_Pack4(x, p, 1);
}

/// Writes v at p in the adjusted format fmt. May run Kavrel code; the view is tested for
/// release again afterwards, because that code may have released it.
int packItem(KvObject *self, char *p, KvObject *v, const char *fmt) noexcept {
    // Sixteen bytes hold the largest item, the two doubles of 'Zd'. The value is built here first
    // and copied out in one step at the end, so a failed conversion leaves the target item
    // unchanged.
    char buf[16];
    Kv_ssize_t size = nativeFormatSize(fmt);
    if (size < 0) {
        unsupported(fmt);
        return -1;
    }
    switch (fmt[0]) {
    case '?': {
        // Truth testing accepts objects of other types too, so there is no type check. An
        // exception raised by the test is passed on as it is, without going through
        // mapConversionError.
        int t = KvObject_IsTrue(v);
        if (t < 0) return -1;
        buf[0] = static_cast<char>(t);
        break;
    }
    case 'c':
        // The value must be a bytes object of length one. An integer is a type error here even if
        // it would fit a byte, and b'ab' or b'' is a value error.
        if (!KvBytes_Check(v)) return invalidType(fmt);
        if (KvBytes_GET_SIZE(v) != 1) return invalidValue(fmt);
        buf[0] = KvBytes_AS_STRING(v)[0];
        break;
    case 'b': case 'h': case 'i': case 'l': {
        // The value is first converted through its index protocol, so objects with __index__ are
        // accepted. The Ref keeps the resulting integer alive until the number has been read from
        // it.
        Ref index{_KvNumber_Index(v)};
        if (!index) return mapConversionError(fmt);
        int overflow = 0;
        Kv_long x = KvLong_AsLongAndOverflow(index.get(), &overflow);
        // -1 is a legal value as well as the mark of a failure, so the error state has to be
        // looked at too. A number too large for the type is reported through the overflow flag and
        // has its own test on the next line.
        if (x == -1 && !overflow && KvErr_Occurred()) return mapConversionError(fmt);
        if (overflow) return invalidValue(fmt);
        if (fmt[0] == 'b') {
            // The bounds are checked before the narrowing cast, which would otherwise wrap
            // silently: 127 is stored, while 128 would turn into -128 and is refused instead.
            if (x < -128 || x > 127) return invalidValue(fmt);
            buf[0] = static_cast<char>(x);
        } else if (fmt[0] == 'h') {
            if (x < -32768 || x > 32767) return invalidValue(fmt);
            store<int16_t>(buf, static_cast<int16_t>(x));
        } else {
            store<int32_t>(buf, static_cast<int32_t>(x));
        }
        break;
    }
    case 'B': case 'H': case 'I': case 'L': {
        Ref index{_KvNumber_Index(v)};
        if (!index) return mapConversionError(fmt);
        unsigned long long x = KvLong_AsUnsignedLongLong(index.get());
        if (x == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return mapConversionError(fmt);
        // x is unsigned, so upper bounds are enough. For 'B' 255 is stored and 256 refused, for
        // 'H' the limit is 65535, and the last test holds 'I' and 'L' to 4294967295.
        if ((fmt[0] == 'B' && x > 255) || (fmt[0] == 'H' && x > 65535) || x > 0xffffffffull) return invalidValue(fmt);
        if (fmt[0] == 'B')
            buf[0] = static_cast<char>(x);
        else if (fmt[0] == 'H')
            store<uint16_t>(buf, static_cast<uint16_t>(x));
        else
            store<uint32_t>(buf, static_cast<uint32_t>(x));
        break;
    }
    case 'q': case 'n': {
        Ref index{_KvNumber_Index(v)};
        if (!index) return mapConversionError(fmt);
        long long x = KvLong_AsLongLong(index.get());
        if (x == -1 && KvErr_Occurred()) return mapConversionError(fmt);
        store<int64_t>(buf, x);
        break;
    }
    case 'Q': case 'N': {
        Ref index{_KvNumber_Index(v)};
        if (!index) return mapConversionError(fmt);
        unsigned long long x = KvLong_AsUnsignedLongLong(index.get());
        // The largest 64-bit value, 18446744073709551615, equals the failure mark. Without the
        // look at the error state it could not be stored in a 'Q' or 'N' item.
        if (x == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return mapConversionError(fmt);
        store<uint64_t>(buf, x);
        break;
    }
    case 'P': {
        // The value goes straight to the pointer conversion, without the index step of the other
        // integer formats. A null result stands for both the number 0 and a failure, and the error
        // state tells them apart.
        void *x = KvLong_AsVoidPtr(v);
        if (!x && KvErr_Occurred()) return mapConversionError(fmt);
        store<void *>(buf, x);
        break;
    }
    case 'e': case 'f': case 'd': {
        double x = KvFloat_AsDouble(v);
        // As with the integers, -1.0 is a valid number and also the failure mark, so a stored -1.0
        // costs one extra look at the error state.
        if (x == -1.0 && KvErr_Occurred()) return mapConversionError(fmt);
        if (fmt[0] == 'd') {
            store<double>(buf, x);
        } else if (fmt[0] == 'f') {
            if (packFloat4(x, buf) < 0) return mapConversionError(fmt);
        } else {
            if (KvFloat_Pack2(x, buf, 1) < 0) return mapConversionError(fmt);
        }
        break;
    }
    case 'Z': {
        KvComplexValue c = KvComplex_AsCComplex(v);
        if (c.real == -1.0 && KvErr_Occurred()) return mapConversionError(fmt);
        if (fmt[1] == 'd') {
            store<double>(buf, c.real);
            store<double>(buf + 8, c.imag);
        } else if (packFloat4(c.real, buf) < 0 || packFloat4(c.imag, buf + 4) < 0) {
            return mapConversionError(fmt);
        }
        break;
    }
    default:
        unsupported(fmt);
        return -1;
    }
    // p was worked out before v was converted, so it may point into memory that has since been
    // given up. This test has to stay between the last conversion and the copy.
    if (mvReleased(self)) return -1;
    std::memcpy(p, buf, static_cast<size_t>(size));
    return 0;
}

// Moves p along one dimension and returns the new address, or null with an IndexError. A negative
// index counts from the end: with an extent of 5, -2 becomes 3 and is accepted, while -6 becomes
// -1 and is refused. The message counts dimensions from 1. In a view with suboffsets the step by
// the stride comes first, and followSuboffset then works on the address it gives.
char *locate(const KvBufferView *view, char *p, int dim, Kv_ssize_t index) noexcept {
    Kv_ssize_t extent = view->shape[dim];
    if (index < 0) index += extent;
    if (index < 0 || index >= extent) {
        KvErr_Format(KvExc_IndexError, "index out of bounds on dimension %d", dim + 1);
        return nullptr;
    }
    p += index * view->strides[dim];
    return followSuboffset(p, view, dim);
}

/// The address that a tuple of indices names; the tuple has at most ndim items. The
/// indices are all converted before any address is formed: a conversion runs Kavrel code,
/// which may release the view (and with it the memory it points into).
char *locateTuple(KvObject *self, const KvBufferView *view, KvObject *tuple) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(tuple);
    // Besides giving the caller a clear error, this bounds n before the fixed-size array below is
    // filled. A tuple shorter than ndim would yield the address of a whole sub-block, so the
    // callers refuse that case before they come here.
    if (n > view->ndim) {
        KvErr_Format(KvExc_TypeError, "cannot index %d-dimension view with %zd-element tuple", view->ndim, n);
        return nullptr;
    }
    Kv_ssize_t indices[kMaxDims];
    for (Kv_ssize_t d = 0; d < n; ++d) {
        indices[d] = KvNumber_AsSsize_t(KvTuple_GET_ITEM(tuple, d), KvExc_IndexError);
        if (indices[d] == -1 && KvErr_Occurred()) return nullptr;
    }
    if (mvReleased(self)) return nullptr;
    char *p = static_cast<char *>(view->data);
    // Each round starts from the address the previous one returned. With shape (3, 4), strides (8,
    // 2) and the key (1, -1), the first round adds 8 and the second adds 3 * 2, which ends 14
    // bytes past data when there are no suboffsets.
    for (Kv_ssize_t d = 0; d < n; ++d) {
        p = locate(view, p, static_cast<int>(d), indices[d]);
        if (!p) return nullptr;
    }
    return p;
}

// Looks at the type's slots and runs no Kavrel code, so it can be asked before any conversion. The
// conversion itself can still fail later.
bool hasIndex(KvObject *o) noexcept { return KV_TYPE(o)->tp_as_num && KV_TYPE(o)->tp_as_num->nb_index; }

// An empty tuple gives true. In a view with one or more dimensions it then falls under the size
// test of the callers, which reports it as a sub-view request.
bool allIndices(KvObject *tuple) noexcept {
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(tuple); ++i)
        if (!hasIndex(KvTuple_GET_ITEM(tuple, i))) return false;
    return true;
}

bool allSlices(KvObject *tuple) noexcept {
    // An empty tuple must not count as slices: mvAssSubscript asks this question before allIndices
    // and would otherwise report v[()] = x as a slice assignment.
    if (KvTuple_GET_SIZE(tuple) == 0) return false;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(tuple); ++i)
        if (!KvSlice_Check(KvTuple_GET_ITEM(tuple, i))) return false;
    return true;
}

// ---- length, items, subscripts --------------------------------------------------------------

Kv_ssize_t mvLength(KvObject *self) noexcept {
    if (mvReleased(self)) return -1;
    if (viewOf(self)->ndim == 0) {
        KvErr_SetString(KvExc_TypeError, "0-dim memory has no length");
        return -1;
    }
    return viewOf(self)->shape[0];
}

// Reads one item of a one-dimensional view. It also serves mvSubscript and mvIndex, which may have
// run Kavrel code just before the call, so the release test at the top is what protects them.
// Negative indices are resolved in locate.
KvObject *mvItem(KvObject *self, Kv_ssize_t index) noexcept {
    if (mvReleased(self)) return nullptr;
    const char *fmt = itemFormat(self);
    if (!fmt) return nullptr;
    KvBufferView *view = viewOf(self);
    if (view->ndim == 0) {
        KvErr_SetString(KvExc_TypeError, "invalid indexing of 0-dim memory");
        return nullptr;
    }
    if (view->ndim > 1) {
        KvErr_SetString(KvExc_NotImplementedError, "multi-dimensional sub-views are not implemented");
        return nullptr;
    }
    char *p = locate(view, static_cast<char *>(view->data), 0, index);
    return p ? unpackItem(p, fmt) : nullptr;
}

/// Narrows dimension 0 of dest to the unpacked bounds of a slice.
void narrowTo(KvBufferView *dest, Kv_ssize_t start, Kv_ssize_t stop, Kv_ssize_t step) noexcept {
    // Clips start and stop to the current extent and returns the number of items. Take shape 10,
    // stride 4 and itemsize 4 with the slice [8:2:-3]: it selects items 8 and 5, so the length is
    // 2, data moves by 32 bytes, the stride becomes -12 and byte_len becomes 8. The move of data
    // has to use the old stride, so it comes before the stride is multiplied.
    Kv_ssize_t len = KvSlice_AdjustIndices(dest->shape[0], &start, &stop, step);
    dest->data = static_cast<char *>(dest->data) + start * dest->strides[0];
    dest->shape[0] = len;
    // A step whose product with the stride does not fit leaves at most one item, whose stride
    // is never used: it keeps the old one rather than a wrapped product.
    Kv_ssize_t stride;
    if (!__builtin_mul_overflow(dest->strides[0], step, &stride)) dest->strides[0] = stride;
    // byte_len is worked out again from the shapes of every dimension, because the narrowed
    // dimension changes the total even when the others stay the same.
    Kv_ssize_t bytes = dest->itemsize;
    for (int i = 0; i < dest->ndim; ++i) bytes *= dest->shape[i];
    dest->byte_len = bytes;
}

/// Narrows dimension 0 of dest by the slice.
int narrowBySlice(KvBufferView *dest, KvObject *slice) noexcept {
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(slice, &start, &stop, &step) < 0) return -1;
    narrowTo(dest, start, stop, step);
    return 0;
}

KvObject *mvSubscript(KvObject *self, KvObject *key) noexcept {
    if (mvReleased(self)) return nullptr;
    KvBufferView *view = viewOf(self);
    if (view->ndim == 0) {
        // A view without dimensions holds one item, which v[()] reads. The ellipsis below returns
        // the same view object with a new reference rather than the item.
        if (KvTuple_Check(key) && KvTuple_GET_SIZE(key) == 0) {
            const char *fmt = itemFormat(self);
            return fmt ? unpackItem(static_cast<char *>(view->data), fmt) : nullptr;
        }
        if (key == Kv_Ellipsis) return Kv_NEWREF(self);
        KvErr_SetString(KvExc_TypeError, "invalid indexing of 0-dim memory");
        return nullptr;
    }
    if (hasIndex(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return nullptr;
        // The conversion of the key may have released the view. mvItem tests for that again and
        // also rejects views of more than one dimension.
        return mvItem(self, i);
    }
    if (KvSlice_Check(key)) {
        if (mvRestricted(self)) return nullptr;
        // The bounds' __index__ may release this view: they are converted before the new
        // view is registered, and the view is tested again, so that no view is ever made
        // from a released one.
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        if (mvReleased(self)) return nullptr;
        // The new view is a separate object on the same managed buffer, so narrowing its record
        // leaves self as it was and no items are copied. Ref drops the new view on an early exit,
        // and release() hands it to the caller.
        Ref r{_KvManagedBuffer_NewView(reinterpret_cast<KvObject *>(mv(self)->mv_mbuf), view)};
        if (!r) return nullptr;
        narrowTo(viewOf(r.get()), start, stop, step);
        // The contiguity flags depend on shape and strides, so they have to be derived after
        // narrowing. With stale flags contiguousBytes would hand out the raw memory of a view with
        // gaps.
        mvDeriveFlags(mv(r.get()));
        return r.release();
    }
    if (KvTuple_Check(key) && allIndices(key)) {
        const char *fmt = itemFormat(self);
        if (!fmt) return nullptr;
        // Too few indices are reported here, too many in locateTuple. The exact match is the one
        // case that reaches an item.
        if (KvTuple_GET_SIZE(key) < view->ndim) {
            KvErr_SetString(KvExc_NotImplementedError, "sub-views are not implemented");
            return nullptr;
        }
        char *p = locateTuple(self, view, key);
        return p ? unpackItem(p, fmt) : nullptr;
    }
    if (KvTuple_Check(key) && allSlices(key)) {
        KvErr_SetString(KvExc_NotImplementedError, "multi-dimensional slicing is not implemented");
        return nullptr;
    }
    KvErr_SetString(KvExc_TypeError, "memoryview: invalid slice key");
    return nullptr;
}

// Handles v[key] = value, and del v[key], for which value is null. The format, read-only and
// deletion checks come before the key is examined, so a read-only view reports that state even for
// a key that would be invalid.
int mvAssSubscript(KvObject *self, KvObject *key, KvObject *value) noexcept {
    if (mvReleased(self)) return -1;
    const char *fmt = itemFormat(self);
    if (!fmt) return -1;
    KvBufferView *view = viewOf(self);
    if (view->readonly) {
        KvErr_SetString(KvExc_TypeError, "cannot modify read-only memory");
        return -1;
    }
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "cannot delete memory");
        return -1;
    }
    if (view->ndim == 0) {
        if (key == Kv_Ellipsis || (KvTuple_Check(key) && KvTuple_GET_SIZE(key) == 0))
            return packItem(self, static_cast<char *>(view->data), value, fmt);
        KvErr_SetString(KvExc_TypeError, "invalid indexing of 0-dim memory");
        return -1;
    }
    if (hasIndex(key)) {
        if (view->ndim > 1) {
            KvErr_SetString(KvExc_NotImplementedError, "sub-views are not implemented");
            return -1;
        }
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return -1;
        char *p = locate(view, static_cast<char *>(view->data), 0, i);
        // locate uses the index after its conversion has run, and packItem tests for release
        // before it writes.
        return p ? packItem(self, p, value, fmt) : -1;
    }
    if (KvSlice_Check(key) && view->ndim == 1) {
        KvBufferView src;
        if (KvObject_GetBuffer(value, &src, KvBUF_FULL_RO) < 0) return -1;
        // The slice is applied to a local copy of the record whose shape and strides point at
        // local variables. The copied pointers would still lead to the view's own arrays, and
        // narrowing through them would shrink the view itself.
        KvBufferView dest = *view;
        Kv_ssize_t shape0 = view->shape[0], stride0 = view->strides[0];
        dest.shape = &shape0;
        dest.strides = &stride0;
        int rc = narrowBySlice(&dest, key);
        // Getting the source buffer and unpacking the bounds can both run Kavrel code, so one test
        // after the two covers them. From here on each outcome passes through the release of src.
        if (rc == 0 && mvReleased(self)) rc = -1;
        // The source record may lack a shape or strides: give it its derived ones.
        Kv_ssize_t sshape = 0, sstride = 0;
        if (rc == 0 && src.ndim == 1) {
            sshape = src.shape ? src.shape[0] : (src.itemsize ? src.byte_len / src.itemsize : 0);
            sstride = src.strides ? src.strides[0] : src.itemsize;
            src.shape = &sshape;
            src.strides = &sstride;
        }
        if (rc == 0) rc = mvCopyBetweenViews(&dest, &src);
        KvBuffer_Release(&src);
        return rc;
    }
    // This is reached by a plain slice on a view of several dimensions and by a tuple of slices,
    // since the one-dimensional slice has returned above.
    if (KvSlice_Check(key) || (KvTuple_Check(key) && allSlices(key))) {
        KvErr_SetString(KvExc_NotImplementedError, "memoryview slice assignments are currently restricted to ndim = 1");
        return -1;
    }
    if (KvTuple_Check(key) && allIndices(key)) {
        if (KvTuple_GET_SIZE(key) < view->ndim) {
            KvErr_SetString(KvExc_NotImplementedError, "sub-views are not implemented");
            return -1;
        }
        char *p = locateTuple(self, view, key);
        return p ? packItem(self, p, value, fmt) : -1;
    }
    KvErr_SetString(KvExc_TypeError, "memoryview: invalid slice key");
    return -1;
}

// ---- list conversion ---------------------------------------------------------------------

KvObject *toListDims(const KvBufferView *view, char *p, int dim, const char *fmt) noexcept {
    Ref list{KvList_New(view->shape[dim])};
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i < view->shape[dim]; ++i, p += view->strides[dim]) {
        // p walks along the strides of this dimension and q is the address after any suboffset.
        // They are kept apart because the next entry is found from p, not from the place the
        // suboffset leads to.
        char *q = followSuboffset(p, view, dim);
        KvObject *item = dim == view->ndim - 1 ? unpackItem(q, fmt) : toListDims(view, q, dim + 1, fmt);
        if (!item) return nullptr;
        KvList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

KvObject *mvToList(KvObject *self, KvObject *) noexcept {
    if (mvReleased(self)) return nullptr;
    const char *fmt = itemFormat(self);
    if (!fmt) return nullptr;
    KvBufferView *view = viewOf(self);
    // With no dimensions there is no shape for toListDims to read, so the result is the bare item
    // and not a list.
    if (view->ndim == 0) return unpackItem(static_cast<char *>(view->data), fmt);
    return toListDims(view, static_cast<char *>(view->data), 0, fmt);
}

// ---- bytes and hexadecimal text -----------------------------------------------------------

// The type of order is checked before the released test and its value after it, so a
// released view reports the release even when the order text is unknown.
bool orderArgType(KvObject *o) noexcept {
    if (!o || o == Kv_None || KvUnicode_Check(o)) return true;
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "tobytes", "argument 'order'",
                 "str or None", KV_TYPE(o)->tp_name);
    return false;
}

bool orderArg(KvObject *o, char *order) noexcept {
    *order = 'C';
    if (!o || o == Kv_None) return true;
    const char *text = KvUnicode_AsUTF8(o);
    if (!text) return false;
    // The whole text is compared, so 'CF' is refused although its first character is a valid
    // order.
    if (!std::strcmp(text, "C") || !std::strcmp(text, "F") || !std::strcmp(text, "A")) {
        *order = text[0];
        return true;
    }
    KvErr_SetString(KvExc_ValueError, "order must be 'C', 'F' or 'A'");
    return false;
}

KvObject *mvToBytes(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"order", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "tobytes", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    // With no arguments at all argv may point at an empty argument array, so argv[0] is read only
    // when something was passed. If it was passed by keyword, the slots come from buf, which
    // starts out as nulls.
    KvObject *orderObj = (nargs >= 1 || kwnames) ? argv[0] : nullptr;
    if (!orderArgType(orderObj)) return nullptr;
    if (mvReleased(self)) return nullptr;
    char order;
    if (!orderArg(orderObj, &order)) return nullptr;
    KvBufferView *view = viewOf(self);
    // The bytes are written straight into the writer's storage, so no second copy is needed. Once
    // created, the writer ends in exactly one of two calls: Discard if the copy fails, or Finish,
    // which gives the result.
    KvBytesWriter *w = KvBytesWriter_Create(view->byte_len);
    if (!w) return nullptr;
    if (KvBuffer_ToContiguous(KvBytesWriter_GetData(w), view, view->byte_len, order) < 0) {
        KvBytesWriter_Discard(w);
        return nullptr;
    }
    return KvBytesWriter_Finish(w);
}

/// The items in C order: the memory itself when contiguous, else a copy in tmp.
const char *contiguousBytes(KvObject *self, char **tmp) noexcept {
    KvBufferView *view = viewOf(self);
    *tmp = nullptr;
    // A view that is contiguous in Fortran order alone is not enough here, because its memory does
    // not list the items in C order. When the memory itself is returned, *tmp stays null, so
    // callers can free tmp without asking which case it was.
    if (mv(self)->mv_flags & (KV_MV_C | KV_MV_SCALAR)) return static_cast<const char *>(view->data);
    *tmp = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(view->byte_len > 0 ? view->byte_len : 1)));
    if (!*tmp) {
        KvErr_NoMemory();
        return nullptr;
    }
    // Packs the items together in C order: a view of every second byte of b'abcd' gives b'ac'. On
    // failure tmp is freed and reset to null, so the caller's own free has nothing left to do.
    if (KvBuffer_ToContiguous(*tmp, view, view->byte_len, 'C') < 0) {
        KvMem_Free(*tmp);
        *tmp = nullptr;
        return nullptr;
    }
    return *tmp;
}

KvObject *mvHex(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"sep", "bytes_per_sep", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "hex", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    // argv is either the caller's own array, which holds nargs entries, or buf, which has a slot
    // for both parameters with null for a missing one. The count keeps the code from reading past
    // the end of the first kind.
    Kv_ssize_t have = argv == args ? nargs : 2;
    KvObject *sep = have > 0 ? argv[0] : nullptr;
    Kv_ssize_t per = 1;
    if (have > 1 && argv[1]) {
        // This conversion can run Kavrel code, so it comes before the release test and before the
        // address of the data is taken.
        per = KvNumber_AsSsize_t(argv[1], KvExc_OverflowError);
        if (per == -1 && KvErr_Occurred()) return nullptr;
    }
    if (mvReleased(self)) return nullptr;
    char *tmp;
    KvMemoryViewObj *m = mv(self);
    m->mv_exports++;  // the separator's conversion may run code that would release the view
    const char *data = contiguousBytes(self, &tmp);
    KvObject *r = data ? _Kv_HexlifyWithSep(data, m->mv_view.byte_len, sep, per, 0) : nullptr;
    // The export count goes down on success and failure alike, after the last use of data. Without
    // this step the view would stay marked as in use.
    m->mv_exports--;
    KvMem_Free(tmp);
    return r;
}

// ---- cast ------------------------------------------------------------------------------

// Every native format, with and without '@': the cast view points its format here.
const char *const kFormats[] = {"?", "c", "b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "n", "N", "P", "e",
                                "f", "d", "Zf", "Zd", "@?", "@c", "@b", "@B", "@h", "@H", "@i", "@I", "@l",
                                "@L", "@q", "@Q", "@n", "@N", "@P", "@e", "@f", "@d", "@Zf", "@Zd"};

// Returns the table's own copy of the text, or null when it is not listed. A listed format thereby
// gets a pointer that lives as long as the program, whatever happens to the string that was passed
// in.
const char *staticFormat(const char *fmt) noexcept {
    for (const char *f : kFormats)
        if (!std::strcmp(f, fmt)) return f;
    return nullptr;
}

// True for the three one-byte formats, with or without '@'. castTo1D uses it to decide which casts
// are allowed and mvHash to decide which views can be hashed.
bool isByteFormat(const char *fmt) noexcept {
    const char *a = adjustFormat(fmt);
    return (a[0] == 'b' || a[0] == 'B' || a[0] == 'c') && a[1] == 0;
}

// Gives the fresh view m the new format and lays it out as one dimension. m still has the byte_len
// of its source, which is the basis of the new shape. On failure m may be half set up, and mvCast
// then drops it.
int castTo1D(KvMemoryViewObj *m, KvObject *formatObj, const char *srcFormat) noexcept {
    Ref ascii{KvUnicode_AsASCIIString(formatObj)};
    if (!ascii) return -1;
    const char *fmt = KvBytes_AS_STRING(ascii.get());
    Kv_ssize_t itemsize = nativeFormatSize(fmt);
    if (itemsize < 0) {
        KvErr_SetString(KvExc_ValueError,
                        "memoryview: destination format must be a native format prefixed with an optional '@'");
        return -1;
    }
    // At least one side of a cast has to be a byte format. Going from 'i' to 'f' is refused, but
    // it works in two steps through 'B'. A source whose format is not native counts as a non-byte
    // format here, so it can be cast to bytes alone.
    if ((nativeFormatSize(srcFormat) < 0 || !isByteFormat(srcFormat)) && !isByteFormat(fmt)) {
        KvErr_SetString(KvExc_TypeError, "memoryview: cannot cast between two non-byte formats");
        return -1;
    }
    KvBufferView *v = &m->mv_view;
    // The items have to fill the memory exactly: 12 bytes cast to 'i' give shape 3 and stride 4,
    // while 10 bytes leave a remainder of 2 and are refused.
    if (v->byte_len % itemsize) {
        KvErr_SetString(KvExc_TypeError, "memoryview: length is not a multiple of itemsize");
        return -1;
    }
    // fmt points into the temporary bytes object, which goes away when this function returns. The
    // view needs text that outlives it, so it takes the matching entry of kFormats.
    const char *stat = staticFormat(fmt);
    if (!stat) {
        KvErr_SetString(KvExc_RuntimeError, "memoryview: internal error");
        return -1;
    }
    v->format = const_cast<char *>(stat);
    v->itemsize = itemsize;
    v->ndim = 1;
    // Shape and strides live in the array at the end of the object, here one slot each. The view
    // was allocated with room for at least one dimension, even when castToND is about to reduce it
    // to none.
    v->shape = m->mv_extents;
    v->strides = m->mv_extents + 1;
    v->shape[0] = v->byte_len / itemsize;
    v->strides[0] = itemsize;
    v->suboffsets = nullptr;
    mvDeriveFlags(m);
    return 0;
}

// Runs after castTo1D, because it relies on the itemsize set there. The shape array it fills may
// hold up to ndim entries, which is the number the view was allocated for in mvCast.
int castToND(KvMemoryViewObj *m, KvObject *shape, Kv_ssize_t ndim, char order) noexcept {
    KvBufferView *v = &m->mv_view;
    v->ndim = static_cast<int32_t>(ndim);
    v->suboffsets = nullptr;
    if (ndim == 0) {
        v->shape = v->strides = nullptr;
        // An empty shape means a single item, so the memory has to be exactly one item long.
        if (v->itemsize != v->byte_len) {
            KvErr_SetString(KvExc_TypeError, "memoryview: product(shape) * itemsize != buffer size");
            return -1;
        }
        mvDeriveFlags(m);
        return 0;
    }
    v->shape = m->mv_extents;
    v->strides = m->mv_extents + ndim;
    // The product starts at the item size, so it counts bytes and can be compared with byte_len
    // directly. For 24 bytes of 'i' and the shape [2, 3] it runs 4, 8, 24 and matches.
    Kv_ssize_t product = v->itemsize;
    for (Kv_ssize_t i = 0; i < ndim; ++i) {
        KvObject *item = KvList_Check(shape) ? KvList_GET_ITEM(shape, i) : KvTuple_GET_ITEM(shape, i);
        if (!KvLong_Check(item)) {
            KvErr_SetString(KvExc_TypeError, "memoryview.cast(): elements of shape must be integers");
            return -1;
        }
        Kv_ssize_t x = KvLong_AsSsize_t(item);
        if (x == -1 && KvErr_Occurred()) return -1;
        if (x <= 0) {
            KvErr_SetString(KvExc_ValueError, "memoryview.cast(): elements of shape must be integers > 0");
            return -1;
        }
        // The division tests for overflow before the multiplication takes place. x is at least 1
        // by now, so there is no division by zero.
        if (product > INT64_MAX / x) {
            KvErr_SetString(KvExc_ValueError, "memoryview.cast(): product(shape) > SSIZE_MAX");
            return -1;
        }
        product *= x;
        v->shape[i] = x;
    }
    if (product != v->byte_len) {
        KvErr_SetString(KvExc_TypeError, "memoryview: product(shape) * itemsize != buffer size");
        return -1;
    }
    // The shape has to be complete before this call. With shape (2, 3) and 4-byte items, C order
    // means strides (12, 4) and Fortran order means (4, 8).
    mvFillStrides(static_cast<int>(ndim), v->itemsize, v->shape, v->strides, order);
    mvDeriveFlags(m);
    return 0;
}

KvObject *mvCast(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"format", "shape", "order", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "cast", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {};
    // The format is required, the shape may be given by position or keyword, and order is accepted
    // by keyword alone.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    Kv_ssize_t have = argv == args ? nargs : 3;
    KvObject *formatObj = argv[0];
    KvObject *shape = have > 1 ? argv[1] : nullptr;
    KvObject *orderObj = have > 2 ? argv[2] : nullptr;
    if (!KvUnicode_Check(formatObj)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "cast", "argument 'format'", "str",
                     KV_TYPE(formatObj)->tp_name);
        return nullptr;
    }
    char order = 'C';
    if (orderObj) {
        if (!KvUnicode_Check(orderObj)) {
            KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "cast", "argument 'order'",
                         "a unicode character", KV_TYPE(orderObj)->tp_name);
            return nullptr;
        }
        Kv_ssize_t len = KvUnicode_GetLength(orderObj);
        if (len != 1) {
            KvErr_Format(KvExc_TypeError, "cast(): argument 'order' must be a unicode character, not a string of length %zd",
                         len);
            return nullptr;
        }
        Kv_UCS4 c = KvUnicode_ReadChar(orderObj, 0);
        // A character outside ASCII is replaced by '?', which the order test further down rejects.
        // Cutting it to a char directly could turn it into a 'C' or 'F' by accident.
        order = c < 128 ? static_cast<char>(c) : '?';
    }
    if (mvReleased(self) || mvRestricted(self)) return nullptr;
    if (order != 'C' && order != 'F') {
        KvErr_SetString(KvExc_ValueError, "order must be 'C' or 'F'");
        return nullptr;
    }
    KvMemoryViewObj *m = mv(self);
    KvBufferView *view = &m->mv_view;
    bool cOk = m->mv_flags & (KV_MV_C | KV_MV_SCALAR);
    bool fOk = m->mv_flags & (KV_MV_FORTRAN | KV_MV_SCALAR);
    // A cast to a given shape needs C-contiguous memory. Without a shape, memory contiguous in
    // Fortran order will do as well, since the result is just the same bytes laid out as one
    // dimension.
    if (!cOk && (shape || !fOk)) {
        KvErr_SetString(KvExc_TypeError, "memoryview: casts are restricted to contiguous views");
        return nullptr;
    }
    // An empty one-dimensional view may still be cast to another format as long as no shape is
    // asked for. In the remaining cases a zero extent is refused.
    if (shape || view->ndim != 1) {
        for (int i = 0; i < view->ndim; ++i)
            if (view->shape[i] == 0) {
                KvErr_SetString(KvExc_TypeError, "memoryview: cannot cast view with zeros in shape or strides");
                return nullptr;
            }
    }
    Kv_ssize_t ndim = 1;
    if (shape) {
        if (!KvList_Check(shape) && !KvTuple_Check(shape)) {
            KvErr_SetString(KvExc_TypeError, "shape must be a list or a tuple");
            return nullptr;
        }
        ndim = KV_SIZE(shape);
        if (ndim > kMaxDims) {
            KvErr_SetString(KvExc_ValueError, "memoryview: number of dimensions must not exceed 64");
            return nullptr;
        }
        // One side has to be one-dimensional. To go from (2, 6) to (3, 4) a caller first casts to
        // one dimension and then to the new shape.
        if (view->ndim != 1 && ndim != 1) {
            KvErr_SetString(KvExc_TypeError, "memoryview: cast must be 1D -> ND or ND -> 1D");
            return nullptr;
        }
    }
    // Room for at least one dimension is reserved even for an empty shape, because castTo1D runs
    // first and writes one shape and one stride. The limit on ndim has been tested above, before
    // this allocation.
    Ref r{_KvManagedBuffer_NewIncompleteView(reinterpret_cast<KvObject *>(m->mv_mbuf), view,
                                             static_cast<int>(ndim == 0 ? 1 : ndim))};
    if (!r) return nullptr;
    KvMemoryViewObj *out = mv(r.get());
    if (castTo1D(out, formatObj, view->format) < 0) return nullptr;
    if (shape && castToND(out, shape, ndim, order) < 0) return nullptr;
    return r.release();
}

// ---- count, index ------------------------------------------------------------------------

int sameItem(KvObject *item, KvObject *value) noexcept {
    if (item == value) return 1;
    return KvObject_RichCompareBool(item, value, KvCmp_EQUAL);
}

KvObject *mvCount(KvObject *self, KvObject *value) noexcept {
    // The items come from the view's own iterator, so the refusals of mvIter for zero or several
    // dimensions apply here too. It also tests for release before each item, which matters because
    // comparing can run Kavrel code.
    Ref iter{KvObject_GetIter(self)};
    if (!iter) return nullptr;
    Kv_ssize_t count = 0;
    for (;;) {
        Ref item{KvIter_Next(iter.get())};
        if (!item) break;
        int eq = sameItem(item.get(), value);
        if (eq < 0) return nullptr;
        count += eq;
    }
    // The iterator returns null both at the end and on failure, so the error state decides whether
    // the count is valid.
    if (KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(count);
}

KvObject *mvIndex(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        Kv_ssize_t bound = nargs < 1 ? 1 : 3;
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "index",
                     nargs < 1 ? "at least " : "at most ", bound, bound == 1 ? "" : "s", nargs);
        return nullptr;
    }
    Kv_ssize_t start = 0, stop = KV_SSIZE_T_MAX;
    // The bounds are converted before the release test, since the conversion can run Kavrel code.
    if (nargs > 1 && !_KvEval_SliceIndexNotNone(args[1], &start)) return nullptr;
    if (nargs > 2 && !_KvEval_SliceIndexNotNone(args[2], &stop)) return nullptr;
    if (mvReleased(self)) return nullptr;
    KvBufferView *view = viewOf(self);
    if (view->ndim == 0) {
        KvErr_SetString(KvExc_TypeError, "invalid lookup on 0-dim memory");
        return nullptr;
    }
    if (view->ndim > 1) {
        KvErr_SetString(KvExc_NotImplementedError, "multi-dimensional lookup is not implemented");
        return nullptr;
    }
    Kv_ssize_t n = view->shape[0];
    // Negative bounds count from the end and stop at zero: with 5 items, -2 becomes 3 and -9
    // becomes 0. stop is cut to n, but start is not: a start past the end leaves the loop without
    // a round and ends in the ValueError.
    if (start < 0) start = start + n < 0 ? 0 : start + n;
    if (stop < 0) stop = stop + n < 0 ? 0 : stop + n;
    if (stop > n) stop = n;
    for (Kv_ssize_t i = start; i < stop; ++i) {
        // mvItem tests for release on each round, so a comparison that releases the view leads to
        // an error on the next item and not to a read of old memory.
        Ref item{mvItem(self, i)};
        if (!item) return nullptr;
        int eq = sameItem(item.get(), args[0]);
        if (eq < 0) return nullptr;
        if (eq) return KvLong_FromSsize_t(i);
    }
    KvErr_SetString(KvExc_ValueError, "memoryview.index(x): x not found");
    return nullptr;
}

// ---- equality ------------------------------------------------------------------------------

/// Reads one item of a non-native format through struct.Struct(fmt).unpack_from.
struct Unpacker {
    Ref unpackFrom;
    Ref mview;
    char *item = nullptr;
    Kv_ssize_t itemsize = 0;
    ~Unpacker() { KvMem_Free(item); }

    /// 0, or -1 with the error set.
    int init(const char *fmt, Kv_ssize_t size) noexcept {
        Ref structType{KvImport_ImportModuleAttrString("struct", "Struct")};
        if (!structType) return -1;
        Ref fmtBytes{KvBytes_FromString(fmt)};
        if (!fmtBytes) return -1;
        Ref st{KvObject_CallOneArg(structType.get(), fmtBytes.get())};
        if (!st) return -1;
        unpackFrom.reset(KvObject_GetAttrString(st.get(), "unpack_from"));
        if (!unpackFrom) return -1;
        // One buffer serves all items of a comparison. It has to exist before mview, which is
        // created on top of this memory, and it is freed when the Unpacker goes away.
        item = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size > 0 ? size : 1)));
        if (!item) {
            KvErr_NoMemory();
            return -1;
        }
        itemsize = size;
        mview.reset(KvMemoryView_FromMemory(item, size, KvBUF_WRITE));
        return mview ? 0 : -1;
    }

    // Copies the item into the shared buffer, where mview shows the new bytes, and lets struct
    // read it from there. A format with one value gives that value itself, so it can be compared
    // with a natively read item; a format with several values gives the whole tuple.
    KvObject *unpack(const char *p) noexcept {
        std::memcpy(item, p, static_cast<size_t>(itemsize));
        Ref t{KvObject_CallOneArg(unpackFrom.get(), mview.get())};
        if (!t) return nullptr;
        if (KvTuple_Check(t.get()) && KvTuple_GET_SIZE(t.get()) == 1) return Kv_NEWREF(KvTuple_GET_ITEM(t.get(), 0));
        return t.release();
    }
};

/// 1 equal, 0 unequal, -1 error; fa and fb are adjusted formats (native).
int nativeItemsEqual(const char *a, const char *b, const char *fmt) noexcept {
    switch (fmt[0]) {
    case '?': return (*a != 0) == (*b != 0);
    // The three byte formats can share one comparison because both sides have the same format, so
    // equal bytes mean equal values.
    case 'b': case 'B': case 'c': return *a == *b;
    // Signed and unsigned formats of one width share a case for the same reason: identical bits
    // give identical numbers.
    case 'h': case 'H': return load<uint16_t>(a) == load<uint16_t>(b);
    case 'i': case 'I': case 'l': case 'L': return load<uint32_t>(a) == load<uint32_t>(b);
    case 'q': case 'Q': case 'n': case 'N': case 'P': return load<uint64_t>(a) == load<uint64_t>(b);
    // Floats are compared as numbers and not as bits, so 0.0 equals -0.0 and a NaN differs from
    // itself. Complex items follow the same rule for each of their two parts.
    case 'f': return load<float>(a) == load<float>(b);
    case 'd': return load<double>(a) == load<double>(b);
    case 'e': {
        return KvFloat_Unpack2(a, 1) == KvFloat_Unpack2(b, 1);
    }
    case 'Z':
        if (fmt[1] == 'f') return load<float>(a) == load<float>(b) && load<float>(a + 4) == load<float>(b + 4);
        return load<double>(a) == load<double>(b) && load<double>(a + 8) == load<double>(b + 8);
    default:
        KvErr_SetString(KvExc_RuntimeError, "memoryview: internal error in richcompare");
        return -1;
    }
}

// One operand of a comparison. item() returns a new reference, read through struct when unpacker
// is set and natively otherwise. A side with a null fmt must therefore have an unpacker before
// item() is called, which viewsEqual sees to.
struct Side {
    const KvBufferView *view;
    const char *fmt;          // adjusted, or null when not native
    Unpacker *unpacker;       // set when items go through struct or a cross-format read
    KvObject *item(const char *p) noexcept { return unpacker ? unpacker->unpack(p) : unpackItem(p, fmt); }
};

// Walks both views together, one dimension per level of recursion. The loop uses the extents of a
// for both sides, so the shapes must have been found equal before. The result is 1, 0, or -1 with
// the error set.
int compareItems(Side &a, Side &b, bool native, int dim, const char *pa, const char *pb) noexcept {
    const KvBufferView *va = a.view, *vb = b.view;
    for (Kv_ssize_t i = 0; i < va->shape[dim]; ++i) {
        const char *qa = followSuboffset(const_cast<char *>(pa) + i * va->strides[dim], va, dim);
        const char *qb = followSuboffset(const_cast<char *>(pb) + i * vb->strides[dim], vb, dim);
        int eq;
        if (dim < va->ndim - 1) {
            eq = compareItems(a, b, native, dim + 1, qa, qb);
        } else if (native) {
            // native means that both sides have the same adjusted format, so the format of a
            // describes the item of b as well and no objects need to be created.
            eq = nativeItemsEqual(qa, qb, a.fmt);
        } else {
            Ref x{a.item(qa)};
            if (!x) return -1;
            Ref y{b.item(qb)};
            if (!y) return -1;
            eq = KvObject_RichCompareBool(x.get(), y.get(), KvCmp_EQUAL);
        }
        // Stops at the first difference or error, so later items are neither read nor compared.
        if (eq <= 0) return eq;
    }
    return 1;
}

/// Compares two views item by item: 1, 0 or -1.
int viewsEqual(const KvBufferView *va, const KvBufferView *vb) noexcept {
    if (va->ndim != vb->ndim) return 0;
    // Views whose exporter gave no shape are one-dimensional bytes.
    Kv_ssize_t sa = 0, sb = 0, ta = 0, tb = 0;
    // Local copies of both records, so that filling in a missing shape or stride leaves the
    // callers' records untouched.
    KvBufferView a = *va, b = *vb;
    if (a.ndim == 1 && !a.shape) {
        sa = a.itemsize ? a.byte_len / a.itemsize : 0;
        a.shape = &sa;
    }
    if (b.ndim == 1 && !b.shape) {
        sb = b.itemsize ? b.byte_len / b.itemsize : 0;
        b.shape = &sb;
    }
    if (a.ndim == 1 && !a.strides) {
        ta = a.itemsize;
        a.strides = &ta;
    }
    if (b.ndim == 1 && !b.strides) {
        tb = b.itemsize;
        b.strides = &tb;
    }
    for (int i = 0; i < a.ndim; ++i) {
        // Extents are compared from the first dimension on. Once two zero extents meet, there are
        // no items left to differ and the views are equal, so (0, 3) and (0, 5) compare equal.
        if (a.shape[i] != b.shape[i]) return 0;
        if (a.shape[i] == 0) return 1;
    }
    const char *fa = a.format ? a.format : "B";
    const char *fb = b.format ? b.format : "B";
    bool na = nativeFormatSize(fa) >= 0, nb = nativeFormatSize(fb) >= 0;
    const char *aa = adjustFormat(fa), *ab = adjustFormat(fb);
    Unpacker ua, ub;
    Side sideA{&a, na ? aa : nullptr, nullptr}, sideB{&b, nb ? ab : nullptr, nullptr};
    // The adjusted texts are compared, so '@i' and 'i' count as the same format. Different native
    // formats are compared as objects instead, which lets a 5 stored as 'b' equal a 5 stored as
    // 'i'.
    bool native = na && nb && !std::strcmp(aa, ab);
    if (!native) {
        // Different native formats are read natively; only foreign formats need struct.
        if (!na) {
            if (ua.init(fa, a.itemsize) < 0) goto unpackerFailed;
            sideA.unpacker = &ua;
        }
        if (!nb) {
            if (ub.init(fb, b.itemsize) < 0) goto unpackerFailed;
            sideB.unpacker = &ub;
        }
    }
    if (a.ndim == 0) {
        if (native) return nativeItemsEqual(static_cast<char *>(a.data), static_cast<char *>(b.data), aa);
        Ref x{sideA.item(static_cast<char *>(a.data))};
        if (!x) return -1;
        Ref y{sideB.item(static_cast<char *>(b.data))};
        if (!y) return -1;
        return KvObject_RichCompareBool(x.get(), y.get(), KvCmp_EQUAL);
    }
    return compareItems(sideA, sideB, native, 0, static_cast<char *>(a.data), static_cast<char *>(b.data));
unpackerFailed:
    // A format that struct cannot handle makes the views unequal and is not reported as an error.
    // A failed import or a lack of memory says nothing about the contents, so those two are passed
    // on.
    if (KvErr_ExceptionMatches(KvExc_ImportError) || KvErr_ExceptionMatches(KvExc_MemoryError)) return -1;
    KvErr_Clear();
    return 0;
}

KvObject *mvRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    if (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    // Turns the plain answer into the one for the operator asked for: with '!=' and unequal views,
    // false == false gives True.
    auto result = [op](bool equal) { return KvBool_FromLong(equal == (op == KvCmp_EQUAL)); };
    KvMemoryViewObj *m = mv(self);
    // The flags are read directly and not through mvReleased, whose positive answer the other
    // functions return as a failure. Here a released view has a regular answer: it equals itself
    // and nothing else.
    auto released = [](KvMemoryViewObj *x) {
        return (x->mv_flags & KV_MV_RELEASED) || (x->mv_mbuf && (x->mv_mbuf->mb_flags & KV_MB_RELEASED));
    };
    if (released(m)) return result(self == other);
    if (self == other) {
        // A view equals itself without a look at the items, but just for formats where each item
        // must equal itself. Float and complex formats are left out because a NaN differs from
        // itself. The test of f[0] is needed since strchr would also find the terminating zero of
        // the list.
        const char *f = adjustFormat(m->mv_view.format);
        if (f[0] && !f[1] && std::strchr("bBchHiIlLnNqQ?", f[0])) return result(true);
    }
    KvBufferView ov;
    const KvBufferView *w;
    bool requested = false;
    if (KvMemoryView_Check(other)) {
        if (released(mv(other))) return result(self == other);
        w = &mv(other)->mv_view;
    } else {
        if (KvObject_GetBuffer(other, &ov, KvBUF_FULL_RO) < 0) {
            // An object that gives no buffer cannot be compared here. The error is cleared and the
            // answer is left to the other operand.
            KvErr_Clear();
            Kv_RETURN_NOTIMPLEMENTED;
        }
        requested = true;
        w = &ov;
    }
    int eq = viewsEqual(&m->mv_view, w);
    // The buffer is given back before the result is looked at, so an error in the comparison does
    // not leave it held.
    if (requested) KvBuffer_Release(&ov);
    if (eq < 0) return nullptr;
    return result(eq == 1);
}

// ---- hash, iteration, representation ----------------------------------------------------------

Kv_hash_t mvHash(KvObject *self) noexcept {
    KvMemoryViewObj *m = mv(self);
    // -1 means that no hash has been worked out yet. The cached value is returned before the
    // release test, so a view hashed once keeps its hash after it is released.
    if (m->mv_hash != -1) return m->mv_hash;
    if (mvReleased(self)) return -1;
    if (!m->mv_view.readonly) {
        KvErr_SetString(KvExc_ValueError, "cannot hash writable memoryview object");
        return -1;
    }
    if (!isByteFormat(m->mv_view.format)) {
        KvErr_SetString(KvExc_ValueError, "memoryview: hashing is restricted to formats 'B', 'b' or 'c'");
        return -1;
    }
    if (m->mv_view.obj) {
        m->mv_exports++;  // hashing the exporter may run code that would release the view
        // The value itself is not used. The call makes sure that the exporter is hashable, and if
        // it is not, its error becomes the error of the view.
        Kv_hash_t h = KvObject_Hash(m->mv_view.obj);
        m->mv_exports--;
        if (h == -1) return -1;
    }
    char *tmp;
    const char *data = contiguousBytes(self, &tmp);
    if (!data) return -1;
    // The hash covers the items in C order, so a view with gaps hashes the same as a contiguous
    // one with the same bytes. An empty view gets 0 without a call.
    Kv_hash_t h = m->mv_view.byte_len == 0 ? 0 : Kv_HashBuffer(data, m->mv_view.byte_len);
    KvMem_Free(tmp);
    // -1 is the failure result of a hash function and also marks an empty cache, so a real hash of
    // -1 is stored as -2.
    if (h == -1) h = -2;
    m->mv_hash = h;
    return h;
}

// State of one pass over a view. mi_view is an owned reference, set to null when the pass ends.
// The item count and the format are worked out once by mvIter and reused for each item.
struct MemoryIter {
    KvObject ob_base;
    Kv_ssize_t mi_next;
    KvObject *mi_view;
    Kv_ssize_t mi_count;
    const char *mi_format;
};

inline MemoryIter *mi(KvObject *op) noexcept { return reinterpret_cast<MemoryIter *>(op); }

KvObject *mvIter(KvObject *self) noexcept {
    if (!KvMemoryView_Check(self)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (mvReleased(self)) return nullptr;
    KvBufferView *view = viewOf(self);
    if (view->ndim == 0) {
        KvErr_SetString(KvExc_TypeError, "invalid indexing of 0-dim memory");
        return nullptr;
    }
    if (view->ndim > 1) {
        KvErr_SetString(KvExc_NotImplementedError, "multi-dimensional sub-views are not implemented");
        return nullptr;
    }
    const char *fmt = itemFormat(self);
    if (!fmt) return nullptr;
    MemoryIter *it = reinterpret_cast<MemoryIter *>(_KvObject_GC_New(&_KvMemoryIter_Type));
    if (!it) return nullptr;
    it->mi_next = 0;
    // The fields are all filled before the object is tracked. The collector may traverse a tracked
    // object at any later allocation and would follow whatever mi_view holds.
    it->mi_count = view->shape[0];
    it->mi_format = fmt;
    it->mi_view = Kv_NEWREF(self);
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

// Null without an error means the end, null with an error means a failure. At the end the
// reference to the view is dropped, so a finished iterator does not keep the view alive and
// further calls end at the first test.
KvObject *iterNext(KvObject *op) noexcept {
    MemoryIter *it = mi(op);
    if (!it->mi_view) return nullptr;
    if (it->mi_next >= it->mi_count) {
        Kv_CLEAR(it->mi_view);
        return nullptr;
    }
    // The view may have been released between two items, so this comes before data, the strides or
    // the saved format are used.
    if (mvReleased(it->mi_view)) return nullptr;
    KvBufferView *view = viewOf(it->mi_view);
    char *p = static_cast<char *>(view->data) + it->mi_next * view->strides[0];
    p = followSuboffset(p, view, 0);
    // The position moves on before the item is unpacked, so an item that fails is not tried again
    // by the next call.
    it->mi_next++;
    return unpackItem(p, it->mi_format);
}

void iterDealloc(KvObject *op) noexcept {
    // Untracking comes first, so the collector cannot meet the object while its reference is being
    // dropped.
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(mi(op)->mi_view);
    KvObject_GC_Del(op);
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(mi(op)->mi_view);
    return 0;
}

KvObject *mvRepr(KvObject *self) noexcept {
    // A released view still has a text, so this tests the flag instead of raising an error as the
    // other methods do.
    if (mv(self)->mv_flags & KV_MV_RELEASED) return KvUnicode_FromFormat("<released memory at %p>", self);
    return KvUnicode_FromFormat("<memory at %p>", self);
}

// ---- methods ----------------------------------------------------------------------------

KvObject *mvRelease(KvObject *self, KvObject *) noexcept {
    // Releasing can be refused, in which case the error is set and passed on.
    if (mvReleaseMethodCore(self) < 0) return nullptr;
    return none();
}

KvObject *mvEnter(KvObject *self, KvObject *) noexcept {
    if (mvReleased(self)) return nullptr;
    return Kv_NEWREF(self);
}

// The exception details are ignored. The result is None, which is false, so an exception raised
// inside the with block continues after the view is released.
KvObject *mvExit(KvObject *self, KvObject *const *, Kv_ssize_t) noexcept { return mvRelease(self, nullptr); }

KvObject *mvToReadOnly(KvObject *self, KvObject *) noexcept {
    if (mvReleased(self) || mvRestricted(self)) return nullptr;
    KvObject *r = _KvManagedBuffer_NewView(reinterpret_cast<KvObject *>(mv(self)->mv_mbuf), viewOf(self));
    // The flag is set on the new view alone. The original stays as writable as it was, and changes
    // made through it show up in the read-only view, because both use the same memory.
    if (r) viewOf(r)->readonly = 1;
    return r;
}

KvObject *mvFromFlags(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"object", "flags", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "_from_flags", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    // Both arguments are required, so argv[0] and argv[1] can be read without a test for missing
    // ones.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 2, 2, 0, 0, buf);
    if (!argv) return nullptr;
    int flags = KvLong_AsInt(argv[1]);
    if (flags == -1 && KvErr_Occurred()) return nullptr;
    return _KvMemoryView_ViewOfObject(argv[0], flags);
}

KvObject *mvNew(KvTypeObject *, KvObject *args, KvObject *kwds) noexcept {
    static const char *kwlist[] = {"object", nullptr};
    KvObject *obj;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O:memoryview", const_cast<char **>(kwlist), &obj)) return nullptr;
    return KvMemoryView_FromObject(obj);
}

// ---- attributes -------------------------------------------------------------------------

template <KvObject *(*Fn)(KvObject *)>
KvObject *attr(KvObject *self, void *) noexcept {
    if (mvReleased(self)) return nullptr;
    return Fn(self);
}

KvObject *tupleOf(const Kv_ssize_t *a, int n) noexcept {
    // A null array gives an empty tuple. That covers the shape and strides of a view without
    // dimensions and the suboffsets of a view that has none.
    if (!a) return KvTuple_New(0);
    KvObject *t = KvTuple_New(n);
    if (!t) return nullptr;
    for (int i = 0; i < n; ++i) {
        KvObject *x = KvLong_FromSsize_t(a[i]);
        if (!x) {
            Kv_DECREF(t);
            return nullptr;
        }
        // The tuple takes over the reference to x, so after a later failure dropping the tuple
        // frees the numbers already stored.
        KvTuple_SET_ITEM(t, i, x);
    }
    return t;
}

// A view without an exporter reports None.
KvObject *getObj(KvObject *s) noexcept { return Kv_NEWREF(viewOf(s)->obj ? viewOf(s)->obj : Kv_None); }
KvObject *getNBytes(KvObject *s) noexcept { return KvLong_FromSsize_t(viewOf(s)->byte_len); }
KvObject *getReadOnly(KvObject *s) noexcept { return KvBool_FromLong(viewOf(s)->readonly); }
KvObject *getItemSize(KvObject *s) noexcept { return KvLong_FromSsize_t(viewOf(s)->itemsize); }
KvObject *getFormat(KvObject *s) noexcept { return KvUnicode_FromString(viewOf(s)->format); }
KvObject *getNDim(KvObject *s) noexcept { return KvLong_FromLong(viewOf(s)->ndim); }
KvObject *getShape(KvObject *s) noexcept { return tupleOf(viewOf(s)->shape, viewOf(s)->ndim); }
KvObject *getStrides(KvObject *s) noexcept { return tupleOf(viewOf(s)->strides, viewOf(s)->ndim); }
KvObject *getSuboffsets(KvObject *s) noexcept { return tupleOf(viewOf(s)->suboffsets, viewOf(s)->ndim); }
// A scalar view counts as contiguous in both orders, since a single item has no order. The three
// contiguity getters therefore all include the scalar flag.
KvObject *getCContig(KvObject *s) noexcept { return KvBool_FromLong((mv(s)->mv_flags & (KV_MV_C | KV_MV_SCALAR)) != 0); }
KvObject *getFContig(KvObject *s) noexcept {
    return KvBool_FromLong((mv(s)->mv_flags & (KV_MV_FORTRAN | KV_MV_SCALAR)) != 0);
}
KvObject *getContig(KvObject *s) noexcept {
    return KvBool_FromLong((mv(s)->mv_flags & (KV_MV_C | KV_MV_FORTRAN | KV_MV_SCALAR)) != 0);
}

// The null after each getter is the empty setter slot, which makes these attributes read-only. The
// last entry of nulls ends the table.
KvGetSetEntry mvGetSet[] = {
    {"obj", attr<getObj>, nullptr, "The underlying object of the memoryview.", nullptr},
    {"nbytes", attr<getNBytes>, nullptr, "The amount of space in bytes that the array would use in a contiguous representation.", nullptr},
    {"readonly", attr<getReadOnly>, nullptr, "A bool indicating whether the memory is read only.", nullptr},
    {"itemsize", attr<getItemSize>, nullptr, "The size in bytes of each element of the memoryview.", nullptr},
    {"format", attr<getFormat>, nullptr, "A string containing the format (in struct module style) for each element in the view.", nullptr},
    {"ndim", attr<getNDim>, nullptr, "An integer indicating how many dimensions of a multi-dimensional array the memory represents.", nullptr},
    {"shape", attr<getShape>, nullptr, "A tuple of ndim integers giving the shape of the memory as an N-dimensional array.", nullptr},
    {"strides", attr<getStrides>, nullptr, "A tuple of ndim integers giving the size in bytes to access each element for each dimension of the array.", nullptr},
    {"suboffsets", attr<getSuboffsets>, nullptr, "A tuple of integers used internally for PIL-style arrays.", nullptr},
    {"c_contiguous", attr<getCContig>, nullptr, "A bool indicating whether the memory is C contiguous.", nullptr},
    {"f_contiguous", attr<getFContig>, nullptr, "A bool indicating whether the memory is Fortran contiguous.", nullptr},
    {"contiguous", attr<getContig>, nullptr, "A bool indicating whether the memory is contiguous.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Joins a signature and a description into one docstring. The line with two dashes separates them,
// so that tools can read the signature on its own. Both arguments have to be string literals,
// because they are joined by the compiler.
#define KV_SIG(sig, text) sig "\n--\n\n" text

// The flags tell the caller how to pass arguments, so each has to fit the parameters of its
// function: METH_VECTOR passes an array and a count, and METH_KWARGS adds the keyword names. The
// cast in KV_CFUNC hides a mismatch from the compiler.
KvMethodEntry mvMethods[] = {
    {"release", KV_CFUNC(mvRelease), METH_ZEROARGS,
     KV_SIG("release($self, /)", "Release the underlying buffer exposed by the memoryview object.")},
    {"tobytes", KV_CFUNC(mvToBytes), METH_VECTOR | METH_KWARGS,
     KV_SIG("tobytes($self, /, order='C')", "Return the data in the buffer as a byte string.")},
    {"hex", KV_CFUNC(mvHex), METH_VECTOR | METH_KWARGS,
     KV_SIG("hex($self, /, sep=<unrepresentable>, bytes_per_sep=1)", "Return the data in the buffer as a str of hexadecimal numbers.")},
    {"tolist", KV_CFUNC(mvToList), METH_ZEROARGS,
     KV_SIG("tolist($self, /)", "Return the data in the buffer as a list of elements.")},
    {"cast", KV_CFUNC(mvCast), METH_VECTOR | METH_KWARGS,
     KV_SIG("cast($self, /, format, shape=<unrepresentable>, *, order='C')", "Cast a memoryview to a new format or shape.")},
    {"toreadonly", KV_CFUNC(mvToReadOnly), METH_ZEROARGS,
     KV_SIG("toreadonly($self, /)", "Return a readonly version of the memoryview.")},
    {"_from_flags", KV_CFUNC(mvFromFlags), METH_VECTOR | METH_KWARGS | METH_CLASS,
     KV_SIG("_from_flags($type, /, object, flags)", "Create a new memoryview object which references the given object.")},
    {"count", KV_CFUNC(mvCount), METH_ONEARG, KV_SIG("count($self, value, /)", "Count the number of occurrences of a value.")},
    {"index", KV_CFUNC(mvIndex), METH_VECTOR,
     KV_SIG("index($self, value, start=0, stop=sys.maxsize, /)", "Return the index of the first occurrence of a value.")},
    {"__enter__", KV_CFUNC(mvEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(mvExit), METH_VECTOR, KV_SIG("__exit__($self, /, *exc_info)", "Release the underlying buffer exposed by the memoryview object.")},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "memoryviews are generic over the type of their underlying data"},
    {nullptr, nullptr, 0, nullptr},
};

// Length and item access for callers that use the sequence protocol with a ready integer index.
// Assignment has no entry here and goes through the mapping suite.
KvSequenceSuite mvAsSequence = {
    .sq_length = mvLength,
    .sq_item = mvItem,
};

KvMappingSuite mvAsMapping = {
    .mp_length = mvLength,
    .mp_subscript = mvSubscript,
    .mp_ass_subscript = mvAssSubscript,
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// The object is variable in size: the fixed part ends where mv_extents begins, and each further
// slot of one Kv_ssize_t holds an extent, a stride or the like. That tail is where the casts put
// their shape and strides.
KvTypeObject KvMemoryView_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "memoryview",
    .tp_basicsize = offsetof(KvMemoryViewObj, mv_extents),
    .tp_itemsize = sizeof(Kv_ssize_t),
    .tp_dealloc = kv::memoryViewDealloc,
    .tp_repr = kv::mvRepr,
    .tp_as_seq = &kv::mvAsSequence,
    .tp_as_map = &kv::mvAsMapping,
    .tp_hash = kv::mvHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_as_buf = &kv::memoryViewAsBuffer,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_SEQUENCE,
    .tp_doc = "memoryview(object)\n--\n\nCreate a new memoryview object which references the given object.",
    .tp_traverse = kv::memoryViewTraverse,
    .tp_clear = kv::memoryViewClear,
    .tp_richcompare = kv::mvRichCompare,
    .tp_weaklistoffset = offsetof(KvMemoryViewObj, mv_weakreflist),
    .tp_iter = kv::mvIter,
    .tp_methods = kv::mvMethods,
    .tp_getset = kv::mvGetSet,
    .tp_new = kv::mvNew,
};

// The iterator is its own iterable, so a for loop can continue with one that has been started. It
// takes part in garbage collection because it holds a reference to the view, which iterTraverse
// reports.
KvTypeObject _KvMemoryIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "memory_iterator",
    .tp_basicsize = sizeof(kv::MemoryIter),
    .tp_dealloc = kv::iterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::iterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::iterNext,
};

}  // extern "C"

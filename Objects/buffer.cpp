// Objects/buffer.cpp: the buffer protocol around KvBufferView: requesting and releasing
// views (also from another interpreter), filling a view for plain byte exporters,
// contiguity tests, element addressing and copies between views and flat memory.
// A view whose strides are null is row-major contiguous: every walk below derives the
// strides from the shape (or from the item size) instead of reading a null array.

#include "kvbuffer.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/errors.h"
#include "internal/gil.h"
#include "internal/ref.h"
#include "internal/state.h"



namespace kv {
namespace {

constexpr const char kAbstractFile[] = "Objects/abstract";

/// Stride of dimension i; views without strides are row-major contiguous.
Kv_ssize_t strideOf(const KvBufferView *view, int i) noexcept {
    // Strides are in bytes. Without an array the result is the item size times every extent to the
    // right of i: shape {2, 3} with 4-byte items gives 12 for dimension 0 and 4 for dimension 1.
    if (view->strides) return view->strides[i];
    Kv_ssize_t stride = view->itemsize;
    if (view->shape)
        for (int j = view->ndim - 1; j > i; j--) stride *= view->shape[j];
    return stride;
}

/// Extent of dimension i; a view without a shape is one-dimensional bytes.
Kv_ssize_t extentOf(const KvBufferView *view, int i) noexcept {
    if (view->shape) return view->shape[i];
    // The extent counts items, not bytes: 24 bytes of 8-byte items give 3. An item size of 0 gives
    // 0 rather than a division by zero.
    return view->itemsize ? view->byte_len / view->itemsize : 0;
}

void releaseNow(KvBufferView *view) noexcept { KvBuffer_Release(view); }

// Has the signature of a pending call, so the same function serves the direct path and the queued
// one. The release comes first because it still reads the view that is then freed.
int releaseThenRawFree(void *arg) noexcept {
    auto *view = static_cast<KvBufferView *>(arg);
    KvBuffer_Release(view);
    KvMem_RawFree(view);
    return 0;
}

// Stops the process instead of returning null, so callers compare the result without a check.
KvInterpreterState *currentInterpOrDie() noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate || !tstate->interp) _Kv_FatalErrorFunc("KvInterpreterState_Get", "no current interpreter");
    return tstate->interp;
}

/// Queues func(view) in the owning interpreter; -1 with BufferError when that is refused,
/// so that the caller knows the view is still held.
int queueInInterpreter(KvInterpreterState *interp, int (*func)(void *), KvBufferView *view) noexcept {
    if (_KvEval_AddPendingCall(interp, func, view, 0) == 0) return 0;
    KvErr_SetString(KvExc_BufferError, "cannot schedule the release of a buffer in its interpreter");
    return -1;
}

}  // namespace
}  // namespace kv

// Looks at the type's slots only and asks for no view, so a positive answer does not mean that a
// request with particular flags will succeed.
extern "C" int KvObject_CheckBuffer(KvObject *obj) noexcept {
    KvBufferSuite *b = KV_TYPE(obj)->tp_as_buf;
    return b != nullptr && b->bf_getbuffer != nullptr;
}

extern "C" int KvObject_GetBuffer(KvObject *obj, KvBufferView *view, int flags) noexcept {
    // These two values are refused only when they are the entire request; the test is for
    // equality, so a combination with other bits goes on to the exporter.
    if (flags == KvBUF_READ || flags == KvBUF_WRITE) {
        _KvErr_BadInternalCall(kv::kAbstractFile, __LINE__);
        return -1;
    }
    KvBufferSuite *b = KV_TYPE(obj)->tp_as_buf;
    if (!b || !b->bf_getbuffer) {
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(obj)->tp_name);
        return -1;
    }
    if (b->bf_getbuffer(obj, view, flags) == 0) return 0;
    // A refusing exporter should leave the view alone, but one that leaves an exporter pointer
    // behind would make a caller that releases views by their owner release garbage.
    if (view) view->obj = nullptr;
    return -1;
}

// Can be called twice on one view: the first call nulls the owner, and a null owner makes the next
// one return at once. Views filled without an exporter take the same early return.
extern "C" void KvBuffer_Release(KvBufferView *view) noexcept {
    KvObject *obj = view->obj;
    if (!obj) return;
    KvBufferSuite *b = KV_TYPE(obj)->tp_as_buf;
    if (b && b->bf_releasebuffer) b->bf_releasebuffer(obj, view);
    view->obj = nullptr;
    // The reference goes last, since it may be the final one and the release slot above needs a
    // living exporter.
    Kv_DECREF(obj);
}

// Adapter from the untyped argument of a pending call to a view. It returns 0 because a release
// has no failure to pass on.
extern "C" int _KvBuffer_ReleasePending(void *view) noexcept {
    KvBuffer_Release(static_cast<KvBufferView *>(view));
    return 0;
}

// Releases at once when the caller already runs in the given interpreter, otherwise queues the
// work there. After a queued success the view is still unreleased, so its memory must stay valid
// until the pending call has run. On -1 the caller still holds it.
extern "C" int _KvBuffer_ReleaseInInterpreter(KvInterpreterState *interp, KvBufferView *view) noexcept {
    if (kv::currentInterpOrDie() == interp) {
        kv::releaseNow(view);
        return 0;
    }
    return kv::queueInInterpreter(interp, _KvBuffer_ReleasePending, view);
}

// As above, but the view's memory is freed as well, so it must come from the raw allocator and
// must not be touched after a 0 result. On -1 it is neither released nor freed, and both duties
// stay with the caller.
extern "C" int _KvBuffer_ReleaseInInterpreterAndRawFree(KvInterpreterState *interp, KvBufferView *view) noexcept {
    if (kv::currentInterpOrDie() == interp) return kv::releaseThenRawFree(view);
    return kv::queueInInterpreter(interp, kv::releaseThenRawFree, view);
}

// Describes len bytes at buf as a one-dimensional run of 1-byte items, and sets the optional
// fields only as far as the flags ask for them. All checks come before the first write, so a
// refused request leaves the view as it was.
extern "C" int KvBuffer_FillInfo(KvBufferView *view, KvObject *obj, void *buf, Kv_ssize_t len, int readonly,
                                 int flags) noexcept {
    if (!view) {
        KvErr_SetString(KvExc_BufferError, "KvBuffer_FillInfo: view==NULL argument is obsolete");
        return -1;
    }
    if (flags != 0 && (flags == KvBUF_READ || flags == KvBUF_WRITE)) {
        _KvErr_BadInternalCall(kv::kAbstractFile, __LINE__);
        return -1;
    }
    if ((flags & KvBUF_WRITABLE) && readonly == 1) {
        KvErr_SetString(KvExc_BufferError, "Object is not writable.");
        return -1;
    }
    // The view owns a new reference to the exporter, which KvBuffer_Release gives back. With a
    // null obj there is no owner and the later release does nothing.
    view->obj = obj ? Kv_NEWREF(obj) : nullptr;
    view->data = buf;
    view->byte_len = len;
    view->readonly = readonly;
    view->itemsize = 1;
    view->format = (flags & KvBUF_FORMAT) ? const_cast<char *>("B") : nullptr;
    view->ndim = 1;
    // Shape and strides point at fields of this same view: the single extent is the byte length,
    // the single stride the item size 1. A plain struct copy would therefore still point into the
    // original view.
    view->shape = (flags & KvBUF_ND) ? &view->byte_len : nullptr;
    // The whole mask is compared, so a request holding only some of its bits gets no strides.
    view->strides = ((flags & KvBUF_STRIDES) == KvBUF_STRIDES) ? &view->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
    return 0;
}

// ---- contiguity ---------------------------------------------------------------------------

extern "C" int _KvBuffer_IsRowMajor(const KvBufferView *view) noexcept {
    // A view with no bytes counts as contiguous in either order, whatever its strides say.
    if (view->byte_len == 0 || !view->strides) return 1;
    Kv_ssize_t sd = view->itemsize;
    for (int i = view->ndim - 1; i >= 0; i--) {
        Kv_ssize_t dim = kv::extentOf(view, i);
        // The stride of a dimension with extent 1 is ignored, because its index is never above 0.
        // Shape {2, 1, 3} with 4-byte items passes with strides {12, 99, 4}: the expected stride
        // runs 4, 12, 12 from the right.
        if (dim > 1 && view->strides[i] != sd) return 0;
        sd *= dim;
    }
    return 1;
}

extern "C" int _KvBuffer_IsColumnMajor(const KvBufferView *view) noexcept {
    if (view->byte_len == 0) return 1;
    if (!view->strides) {
        if (view->ndim <= 1) return 1;
        // Row-major memory is also column-major when at most one extent exceeds 1.
        int big = 0;
        // Shape {1, 5} has one extent above 1 and passes; {2, 3} has two and fails, since its
        // neighbours in memory follow the last index, not the first.
        for (int i = 0; i < view->ndim; i++)
            if (kv::extentOf(view, i) > 1) big++;
        return big <= 1;
    }
    // Mirror of the row-major test, growing the expected stride from the first dimension: shape
    // {2, 3} with 4-byte items needs strides {4, 8}.
    Kv_ssize_t sd = view->itemsize;
    for (int i = 0; i < view->ndim; i++) {
        Kv_ssize_t dim = kv::extentOf(view, i);
        if (dim > 1 && view->strides[i] != sd) return 0;
        sd *= dim;
    }
    return 1;
}

extern "C" int KvBuffer_IsContiguous(const KvBufferView *view, char order) noexcept {
    // The mere presence of a suboffsets array rules out contiguity, even if each entry is
    // negative, so the flat copies below never have to follow pointers.
    if (view->suboffsets) return 0;
    if (order == 'C') return _KvBuffer_IsRowMajor(view);
    if (order == 'F') return _KvBuffer_IsColumnMajor(view);
    if (order == 'A') return _KvBuffer_IsRowMajor(view) || _KvBuffer_IsColumnMajor(view);
    return 0;
}

// Finds the element one dimension at a time. Indices are not range-checked, so the caller must
// keep each below its extent. With zero dimensions the result is the start of the data.
extern "C" void *KvBuffer_GetPointer(const KvBufferView *view, const Kv_ssize_t *indices) noexcept {
    char *pointer = static_cast<char *>(view->data);
    for (int i = 0; i < view->ndim; i++) {
        pointer += kv::strideOf(view, i) * indices[i];
        // A suboffset of 0 or more means that the stride step has landed on a stored pointer: that
        // pointer is loaded, then the suboffset added. The step must come first, as it selects
        // which pointer to load. A negative entry means no indirection in this dimension.
        if (view->suboffsets && view->suboffsets[i] >= 0)
            pointer = *reinterpret_cast<char **>(pointer) + view->suboffsets[i];
    }
    return pointer;
}

// Any order other than 'F' yields row-major strides. Shape {2, 3} with 8-byte items gives {8, 16}
// for 'F' and {24, 8} otherwise. The caller provides room for nd entries in strides.
extern "C" void KvBuffer_FillContiguousStrides(int nd, Kv_ssize_t *shape, Kv_ssize_t *strides, int itemsize,
                                               char order) noexcept {
    Kv_ssize_t sd = itemsize;
    if (order == 'F') {
        for (int k = 0; k < nd; k++) {
            strides[k] = sd;
            sd *= shape[k];
        }
    } else {
        for (int k = nd - 1; k >= 0; k--) {
            strides[k] = sd;
            sd *= shape[k];
        }
    }
}

// Counts like an odometer with the last index fastest: for shape {2, 3}, {0, 2} becomes {1, 0}.
// After the last element {1, 2} every index falls back to 0 without a signal, so callers must
// count the elements themselves.
extern "C" void _KvBuffer_NextIndexRowMajor(int nd, Kv_ssize_t *index, const Kv_ssize_t *shape) noexcept {
    for (int k = nd - 1; k >= 0; k--) {
        if (index[k] < shape[k] - 1) {
            index[k]++;
            return;
        }
        index[k] = 0;
    }
}

// Same stepping with the first index fastest: for shape {2, 3}, {1, 0} becomes {0, 1}.
extern "C" void _KvBuffer_NextIndexColumnMajor(int nd, Kv_ssize_t *index, const Kv_ssize_t *shape) noexcept {
    for (int k = 0; k < nd; k++) {
        if (index[k] < shape[k] - 1) {
            index[k]++;
            return;
        }
        index[k] = 0;
    }
}

namespace kv {
namespace {

/// The extents of a view as an array (its own shape, or the one extent of flat bytes).
struct Extents {
    Kv_ssize_t one;
    const Kv_ssize_t *shape;
    explicit Extents(const KvBufferView *view) noexcept : one(extentOf(view, 0)), shape(view->shape ? view->shape : &one) {}
};

/// A zeroed index array of n entries, or null with MemoryError.
Kv_ssize_t *newIndices(int n) noexcept {
    // Zero dimensions still get one entry, so the allocation is never of size 0 and null can only
    // mean failure.
    size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    auto *p = static_cast<Kv_ssize_t *>(KvMem_Malloc(count * sizeof(Kv_ssize_t)));
    if (!p) {
        KvErr_NoMemory();
        return nullptr;
    }
    std::memset(p, 0, count * sizeof(Kv_ssize_t));
    return p;
}

/// Copies between flat memory and the elements of a view, in the given order.
/// toView: flat -> view; otherwise view -> flat. 0, or -1 with MemoryError.
int walkElements(const KvBufferView *view, char *flat, Kv_ssize_t len, char order, bool toView) noexcept {
    Kv_ssize_t *indices = newIndices(view->ndim);
    if (!indices) return -1;
    Extents ext(view);
    // Only whole elements are moved: a len of 10 with 4-byte items copies two and leaves the last
    // 2 bytes alone. An item size of 0 copies nothing.
    Kv_ssize_t elements = view->itemsize > 0 ? len / view->itemsize : 0;
    for (Kv_ssize_t k = 0; k < elements; k++) {
        char *ptr = static_cast<char *>(KvBuffer_GetPointer(view, indices));
        if (toView)
            std::memcpy(ptr, flat, static_cast<size_t>(view->itemsize));
        else
            std::memcpy(flat, ptr, static_cast<size_t>(view->itemsize));
        // Every order but 'F' walks row-major, so 'A' on a view that is contiguous in neither
        // order means row-major here.
        if (order == 'F')
            _KvBuffer_NextIndexColumnMajor(view->ndim, indices, ext.shape);
        else
            _KvBuffer_NextIndexRowMajor(view->ndim, indices, ext.shape);
        flat += view->itemsize;
    }
    KvMem_Free(indices);
    return 0;
}

}  // namespace
}  // namespace kv

extern "C" int KvBuffer_FromContiguous(const KvBufferView *view, const void *buf, Kv_ssize_t len,
                                       char order) noexcept {
    // A longer source is cut to the view's size. A shorter one is allowed and fills just the
    // leading elements in the given order.
    if (len > view->byte_len) len = view->byte_len;
    if (KvBuffer_IsContiguous(view, order)) {
        std::memcpy(view->data, buf, static_cast<size_t>(len));
        return 0;
    }
    // The const is cast away only to share the walk; with toView set, the flat side is only read.
    return kv::walkElements(view, static_cast<char *>(const_cast<void *>(buf)), len, order, true);
}

extern "C" int KvBuffer_ToContiguous(void *buf, const KvBufferView *src, Kv_ssize_t len, char order) noexcept {
    if (order != 'C' && order != 'F' && order != 'A') {
        // Any other order would silently copy in row-major order: refuse it instead.
        KvErr_SetString(KvExc_ValueError, "order must be 'C', 'F' or 'A'");
        return -1;
    }
    if (len != src->byte_len) {
        KvErr_SetString(KvExc_ValueError, "KvBuffer_ToContiguous: len != view->len");
        return -1;
    }
    if (KvBuffer_IsContiguous(src, order)) {
        // An empty view (of None, say) may have no data pointer at all.
        if (len > 0) std::memcpy(buf, src->data, static_cast<size_t>(len));
        return 0;
    }
    return kv::walkElements(src, static_cast<char *>(buf), len, order, false);
}

extern "C" int KvObject_CopyData(KvObject *dest, KvObject *src) noexcept {
    if (!KvObject_CheckBuffer(dest) || !KvObject_CheckBuffer(src)) {
        KvErr_SetString(KvExc_TypeError, "both destination and source must be bytes-like objects");
        return -1;
    }
    KvBufferView viewDest, viewSrc;
    // The slot can be called directly, as its presence was checked above. If it refuses, nothing
    // is held yet and the view is not looked at again.
    if (KV_TYPE(dest)->tp_as_buf->bf_getbuffer(dest, &viewDest, KvBUF_FULL) != 0) return -1;
    if (KvObject_GetBuffer(src, &viewSrc, KvBUF_FULL_RO) != 0) {
        KvBuffer_Release(&viewDest);
        return -1;
    }
    auto releaseBoth = [&] {
        KvBuffer_Release(&viewDest);
        KvBuffer_Release(&viewSrc);
    };
    // A larger destination is accepted here; the flat copy below then fills only its first bytes
    // and leaves the rest unchanged.
    if (viewDest.byte_len < viewSrc.byte_len) {
        KvErr_SetString(KvExc_BufferError, "destination is too small to receive data from source");
        releaseBoth();
        return -1;
    }
    // A single memcpy is right only if both sides are contiguous in the same order. Row-major
    // against column-major would put elements in the wrong places, so that pair goes through the
    // element walk.
    bool noIndirection = !viewDest.suboffsets && !viewSrc.suboffsets;
    if (noIndirection && ((_KvBuffer_IsRowMajor(&viewDest) && _KvBuffer_IsRowMajor(&viewSrc)) ||
                          (_KvBuffer_IsColumnMajor(&viewDest) && _KvBuffer_IsColumnMajor(&viewSrc)))) {
        std::memcpy(viewDest.data, viewSrc.data, static_cast<size_t>(viewSrc.byte_len));
        releaseBoth();
        return 0;
    }
    // The element walk addresses both views with one index vector: they must agree in
    // dimensions, extents and item size, or the destination would be written out of bounds.
    bool sameLayout = viewDest.ndim == viewSrc.ndim && viewDest.itemsize == viewSrc.itemsize;
    for (int i = 0; sameLayout && i < viewSrc.ndim; i++)
        sameLayout = kv::extentOf(&viewDest, i) == kv::extentOf(&viewSrc, i);
    if (!sameLayout) {
        KvErr_SetString(KvExc_BufferError, "destination and source must have the same shape and item size");
        releaseBoth();
        return -1;
    }
    Kv_ssize_t *indices = kv::newIndices(viewSrc.ndim);
    if (!indices) {
        releaseBoth();
        return -1;
    }
    kv::Extents ext(&viewSrc);
    // Zero dimensions leave the product at 1, a single element; any extent of 0 makes it 0 and the
    // loop does not run.
    Kv_ssize_t elements = 1;
    for (int k = 0; k < viewSrc.ndim; k++) elements *= ext.shape[k];
    while (elements-- > 0) {
        // The index moves before the copy, so element 0 is copied last, when the final step wraps
        // round to all zeros. With shape {3} the order is 1, 2, 0.
        _KvBuffer_NextIndexRowMajor(viewSrc.ndim, indices, ext.shape);
        std::memcpy(KvBuffer_GetPointer(&viewDest, indices), KvBuffer_GetPointer(&viewSrc, indices),
                    static_cast<size_t>(viewSrc.itemsize));
    }
    KvMem_Free(indices);
    releaseBoth();
    return 0;
}

// Leaves the parsing of the format to the struct module's calcsize. On failure the result is -1
// with the exception still set, and the Ref objects drop what was obtained on every path.
extern "C" Kv_ssize_t KvBuffer_SizeFromFormat(const char *format) noexcept {
    kv::Ref calcsize{KvImport_ImportModuleAttrString("struct", "calcsize")};
    if (!calcsize) return -1;
    kv::Ref fmt{KvUnicode_FromString(format)};
    if (!fmt) return -1;
    kv::Ref res{KvObject_CallFunctionObjArgs(calcsize.get(), fmt.get(), nullptr)};
    if (!res) return -1;
    return KvLong_AsSsize_t(res.get());
}

// ---- legacy pointer-and-length access ---------------------------------------------------------

extern "C" int KvObject_CheckReadBuffer(KvObject *obj) noexcept {
    // Finds out by really taking a view and releasing it, so the exporter's code runs. A refusal
    // is an answer and not an error here, hence the exception is cleared.
    KvBufferSuite *pb = KV_TYPE(obj)->tp_as_buf;
    if (!pb || !pb->bf_getbuffer) return 0;
    KvBufferView view;
    if (pb->bf_getbuffer(obj, &view, KvBUF_SIMPLE) != 0) {
        KvErr_Clear();
        return 0;
    }
    KvBuffer_Release(&view);
    return 1;
}

namespace kv {
namespace {
int asReadBuffer(KvObject *obj, const void **buffer, Kv_ssize_t *len) noexcept {
    if (!obj || !buffer || !len) return nullArgumentInt();
    KvBufferView view;
    // The outputs are written only after the request succeeds; on -1 they keep their old values.
    if (KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) != 0) return -1;
    *buffer = view.data;
    *len = view.byte_len;
    KvBuffer_Release(&view);
    return 0;
}
}  // namespace
}  // namespace kv

extern "C" int KvObject_AsCharBuffer(KvObject *obj, const char **buffer, Kv_ssize_t *buffer_len) noexcept {
    return kv::asReadBuffer(obj, reinterpret_cast<const void **>(buffer), buffer_len);
}

extern "C" int KvObject_AsReadBuffer(KvObject *obj, const void **buffer, Kv_ssize_t *buffer_len) noexcept {
    return kv::asReadBuffer(obj, buffer, buffer_len);
}

extern "C" int KvObject_AsWriteBuffer(KvObject *obj, void **buffer, Kv_ssize_t *buffer_len) noexcept {
    if (!obj || !buffer || !buffer_len) return kv::nullArgumentInt();
    KvBufferSuite *pb = KV_TYPE(obj)->tp_as_buf;
    KvBufferView view;
    // The view is filled only if all three tests pass, so there is nothing to release on failure.
    // Whatever the exporter raised is replaced by the one TypeError.
    if (!pb || !pb->bf_getbuffer || pb->bf_getbuffer(obj, &view, KvBUF_WRITABLE) != 0) {
        KvErr_SetString(KvExc_TypeError, "expected a writable bytes-like object");
        return -1;
    }
    *buffer = view.data;
    *buffer_len = view.byte_len;
    KvBuffer_Release(&view);
    return 0;
}

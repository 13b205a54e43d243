// Objects/memoryobject.cpp: managed buffers and the construction of memoryviews — the one
// export a managed buffer holds on its exporter, views registered on it (first view,
// slices, casts, read-only copies), contiguity flags, contiguous copies, the buffer a
// memoryview exports itself, and release. Every view derived from a memoryview registers on
// the same managed buffer, so the exporter is released exactly once, after the last view.

#include "memoryobject.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/memoryview.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Builds memoryview objects over memory that a managed buffer describes. The entry points create
// or reuse a managed buffer and pass it to newView, which allocates the view, copies the buffer's
// layout into the view's own arrays and derives its contiguity flags. Two counters order the
// teardown: mb_exports counts the unreleased views on a managed buffer, and mv_exports counts the
// buffers a view has itself handed out. Copying between views demands equal structure and goes row
// by row, through a scratch row when either side's last dimension is not packed.
constexpr int kMaxDims = 64;

inline KvManagedBufferObj *mb(KvObject *op) noexcept { return reinterpret_cast<KvManagedBufferObj *>(op); }

int tooManyDims() noexcept {
    KvErr_SetString(KvExc_ValueError, "memoryview: number of dimensions must not exceed 64");
    return -1;
}

void mbufRelease(KvManagedBufferObj *self) noexcept {
    // The flag is set before the exporter is called, so a later call from clear or dealloc, or one
    // re-entering from the exporter's release hook, returns at once.
    if (self->mb_flags & KV_MB_RELEASED) return;
    self->mb_flags |= KV_MB_RELEASED;
    if (KvObject_GC_IsTracked(reinterpret_cast<KvObject *>(self))) KvObject_GC_UnTrack(self);
    KvBuffer_Release(&self->mb_master);
}

void mbufDealloc(KvObject *op) noexcept {
    KvManagedBufferObj *self = mb(op);
    mbufRelease(self);
    // The format is freed only when contiguousCopy allocated it. Views borrow this pointer, so it
    // lives until the managed buffer is destroyed, not merely until it is released.
    if (self->mb_flags & KV_MB_FREE_FORMAT) KvMem_Free(self->mb_master.format);
    KvObject_GC_Del(op);
}

int mbufTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(mb(op)->mb_master.obj);
    return 0;
}

int mbufClear(KvObject *op) noexcept {
    mbufRelease(mb(op));
    return 0;
}

// One variable-size allocation holds the view and three arrays of ndim entries: for ndim 2, shape
// starts at extent 0, strides at 2 and suboffsets at 4. The entries are left unset, so callers
// must fill them or null the pointers.
KvObject *mvAlloc(int ndim) noexcept {
    auto *m = reinterpret_cast<KvMemoryViewObj *>(_KvObject_GC_NewVar(&KvMemoryView_Type, 3 * ndim));
    if (!m) return nullptr;
    m->mv_mbuf = nullptr;
    m->mv_hash = -1;
    m->mv_flags = 0;
    m->mv_exports = 0;
    m->mv_weakreflist = nullptr;
    std::memset(&m->mv_view, 0, sizeof m->mv_view);
    m->mv_view.ndim = ndim;
    m->mv_view.shape = m->mv_extents;
    m->mv_view.strides = m->mv_extents + ndim;
    m->mv_view.suboffsets = m->mv_extents + 2 * ndim;
    KvObject_GC_Track(m);
    return reinterpret_cast<KvObject *>(m);
}

/// The scalar fields of src and the registration on the managed buffer.
void registerCommon(KvMemoryViewObj *m, KvObject *mbuf, const KvBufferView *src) noexcept {
    // This pointer is borrowed: the view keeps its exporter alive through the managed buffer, not
    // through a reference of its own.
    m->mv_view.obj = src->obj;
    m->mv_view.data = src->data;
    m->mv_view.byte_len = src->byte_len;
    m->mv_view.itemsize = src->itemsize;
    m->mv_view.readonly = src->readonly;
    m->mv_view.private_slot = src->private_slot;
    m->mv_view.format = src->format ? src->format : const_cast<char *>("B");
    m->mv_mbuf = reinterpret_cast<KvManagedBufferObj *>(Kv_NEWREF(mbuf));
    // This count, not the reference count, decides when the exporter is released. It must rise
    // once per view to pair with the decrement in mvReleaseCore.
    mb(mbuf)->mb_exports++;
}

void initShapeStrides(KvBufferView *dest, const KvBufferView *src) noexcept {
    int ndim = src->ndim;
    if (ndim == 0) {
        dest->shape = dest->strides = nullptr;
        return;
    }
    if (ndim == 1) {
        // A one-dimensional source may leave shape null, and the length is then derived: 12 bytes
        // with itemsize 4 give 3 items. A zero itemsize gives 0 instead of a division by zero.
        dest->shape[0] = src->shape ? src->shape[0] : (src->itemsize ? src->byte_len / src->itemsize : 0);
        dest->strides[0] = src->strides ? src->strides[0] : src->itemsize;
        return;
    }
    for (int i = 0; i < ndim; ++i) dest->shape[i] = src->shape[i];
    if (src->strides) {
        for (int i = 0; i < ndim; ++i) dest->strides[i] = src->strides[i];
    } else {
        mvFillStrides(ndim, src->itemsize, dest->shape, dest->strides, 'C');
    }
}

void initSuboffsets(KvBufferView *dest, const KvBufferView *src) noexcept {
    if (!src->suboffsets) {
        dest->suboffsets = nullptr;
        return;
    }
    for (int i = 0; i < src->ndim; ++i) dest->suboffsets[i] = src->suboffsets[i];
}

// A null src stands for the whole master buffer. Flags are derived last because they are computed
// from the shape, strides and suboffsets filled just before.
KvObject *newView(KvObject *mbuf, const KvBufferView *src) noexcept {
    if (!src) src = &mb(mbuf)->mb_master;
    if (src->ndim > kMaxDims) {
        tooManyDims();
        return nullptr;
    }
    KvObject *r = mvAlloc(src->ndim);
    if (!r) return nullptr;
    KvMemoryViewObj *m = mv(r);
    registerCommon(m, mbuf, src);
    initShapeStrides(&m->mv_view, src);
    initSuboffsets(&m->mv_view, src);
    mvDeriveFlags(m);
    return r;
}

// Leaves the array entries unset and the flags at zero. The caller must complete shape, strides
// and suboffsets and then call mvDeriveFlags, as contiguousCopy does. ndim must already be within
// kMaxDims, since the limit is tested in newView.
KvObject *newIncompleteView(KvObject *mbuf, const KvBufferView *src, int ndim) noexcept {
    if (!src) src = &mb(mbuf)->mb_master;
    KvObject *r = mvAlloc(ndim);
    if (!r) return nullptr;
    registerCommon(mv(r), mbuf, src);
    return r;
}

/// The release core: refuses while buffers exported from self are open.
int mvReleaseCore(KvMemoryViewObj *m) noexcept {
    // Open exports are not looked at here; mvReleaseMethodCore and mvClear test mv_exports before
    // calling. A repeated call does nothing, so mvDealloc can follow an explicit release without
    // lowering mb_exports twice.
    if (m->mv_flags & KV_MV_RELEASED) return 0;
    m->mv_flags |= KV_MV_RELEASED;
    // The exporter may leave with the managed buffer: a released view names no owner.
    m->mv_view.obj = nullptr;
    // With three views on one managed buffer the count goes 2, 1, 0 as they are released, and only
    // the last step reaches the exporter.
    if (m->mv_mbuf && --m->mv_mbuf->mb_exports == 0) mbufRelease(m->mv_mbuf);
    return 0;
}

int checkExports(KvMemoryViewObj *m) noexcept {
    if (m->mv_exports > 0) {
        KvErr_Format(KvExc_BufferError, "memoryview has %zd exported buffer%s", m->mv_exports,
                     m->mv_exports == 1 ? "" : "s");
        return -1;
    }
    if (m->mv_exports < 0) {
        KvErr_SetString(KvExc_SystemError, "memoryview: negative export count");
        return -1;
    }
    return 0;
}

KvObject *contiguousCopy(const KvBufferView *src, char order) noexcept {
    if (src->byte_len < 0) {
        KvErr_SetString(KvExc_SystemError, "Negative size passed to KvBytes_FromStringAndSize");
        return nullptr;
    }
    Ref bytes{KvBytes_FromStringAndSize(nullptr, src->byte_len)};
    if (!bytes) return nullptr;
    Ref mbuf{_KvManagedBuffer_FromObject(bytes.get(), KvBUF_FULL_RO)};
    if (!mbuf) return nullptr;
    bytes.reset();
    KvManagedBufferObj *b = mb(mbuf.get());
    if (src->format) {
        // The new bytes object would describe itself as plain bytes, so the source's format
        // replaces that. It is duplicated because the source's string may vanish with its
        // exporter, and the flag makes mbufDealloc free the duplicate.
        size_t len = std::strlen(src->format) + 1;
        char *copy = static_cast<char *>(KvMem_Malloc(len));
        if (!copy) return KvErr_NoMemory();
        std::memcpy(copy, src->format, len);
        b->mb_master.format = copy;
        b->mb_flags |= KV_MB_FREE_FORMAT;
    }
    Ref r{newIncompleteView(mbuf.get(), nullptr, src->ndim)};
    if (!r) return nullptr;
    KvMemoryViewObj *m = mv(r.get());
    KvBufferView *dest = &m->mv_view;
    // registerCommon took the itemsize of the bytes object, so the source's element size must be
    // put back before the strides are computed from it.
    dest->itemsize = src->itemsize;
    if (src->ndim == 0) {
        dest->shape = dest->strides = nullptr;
    } else {
        for (int i = 0; i < src->ndim; ++i) dest->shape[i] = src->shape[i];
        mvFillStrides(src->ndim, src->itemsize, dest->shape, dest->strides, order == 'F' ? 'F' : 'C');
    }
    dest->suboffsets = nullptr;
    mvDeriveFlags(m);
    if (src->ndim == 0) {
        std::memcpy(dest->data, src->data, static_cast<size_t>(src->itemsize));
    } else if (mvCopyBetweenViews(dest, src) < 0) {
        return nullptr;
    }
    return r.release();
}

// ---- the memoryview's own buffer ---------------------------------------------------------------

int mvGetBuffer(KvObject *self, KvBufferView *view, int flags) noexcept {
    KvMemoryViewObj *m = mv(self);
    if (mvReleased(self) || mvRestricted(self)) return -1;
    *view = m->mv_view;
    view->obj = nullptr;
    // Request constants can contain one another's bits, so all bits must be present. Testing for
    // any overlap would mistake a request for shape alone for one that includes strides.
    auto has = [flags](int bits) { return (flags & bits) == bits; };
    auto refuse = [](const char *msg) {
        KvErr_SetString(KvExc_BufferError, msg);
        return -1;
    };
    if (has(KvBUF_WRITABLE) && m->mv_view.readonly) return refuse("memoryview: underlying buffer is not writable");
    if (!has(KvBUF_FORMAT)) view->format = nullptr;
    int32_t f = m->mv_flags;
    if (has(KvBUF_C_CONTIGUOUS) && !(f & (KV_MV_C | KV_MV_SCALAR)))
        return refuse("memoryview: underlying buffer is not C-contiguous");
    if (has(KvBUF_F_CONTIGUOUS) && !(f & (KV_MV_FORTRAN | KV_MV_SCALAR)))
        return refuse("memoryview: underlying buffer is not Fortran contiguous");
    if (has(KvBUF_ANY_CONTIGUOUS) && !(f & (KV_MV_C | KV_MV_FORTRAN | KV_MV_SCALAR)))
        return refuse("memoryview: underlying buffer is not contiguous");
    if (!has(KvBUF_INDIRECT) && (f & KV_MV_INDIRECT)) return refuse("memoryview: underlying buffer requires suboffsets");
    if (!has(KvBUF_STRIDES)) {
        // A consumer given no strides will assume packed C order, so other layouts are refused.
        if (!(f & (KV_MV_C | KV_MV_SCALAR))) return refuse("memoryview: underlying buffer is not C-contiguous");
        view->strides = nullptr;
    }
    if (!has(KvBUF_ND)) {
        // Without a shape the consumer sees one flat run of unsigned bytes, which a format string
        // would contradict.
        if (view->format) return refuse("memoryview: cannot cast to unsigned bytes if the format flag is present");
        view->ndim = 1;
        view->shape = nullptr;
    }
    // The reference keeps this view alive while the consumer holds the buffer, and the count makes
    // an explicit release fail until mvReleaseBuffer lowers it.
    view->obj = Kv_NEWREF(self);
    m->mv_exports++;
    return 0;
}

void mvReleaseBuffer(KvObject *self, KvBufferView *) noexcept { mv(self)->mv_exports--; }

// ---- slots and release methods ----------------------------------------------------------------

void mvDealloc(KvObject *self) noexcept {
    KvMemoryViewObj *m = mv(self);
    KvObject_GC_UnTrack(self);
    mvReleaseCore(m);
    Kv_CLEAR(m->mv_mbuf);
    if (m->mv_weakreflist) KvObject_ClearWeakRefs(self);
    KvObject_GC_Del(self);
}

int mvTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(mv(self)->mv_mbuf));
    return 0;
}

int mvClear(KvObject *self) noexcept {
    KvMemoryViewObj *m = mv(self);
    // A view with open exports is left intact, because a consumer still points into its memory.
    if (m->mv_exports == 0) {
        mvReleaseCore(m);
        Kv_CLEAR(m->mv_mbuf);
    }
    return 0;
}

}  // namespace

bool mvReleased(KvObject *self) noexcept {
    KvMemoryViewObj *m = mv(self);
    // A view can become unusable without its own flag being set: the collector may release the
    // shared managed buffer first, through mbufClear.
    if ((m->mv_flags & KV_MV_RELEASED) || (m->mv_mbuf && (m->mv_mbuf->mb_flags & KV_MB_RELEASED))) {
        KvErr_SetString(KvExc_ValueError, "operation forbidden on released memoryview object");
        return true;
    }
    return false;
}

bool mvRestricted(KvObject *self) noexcept {
    if (mv(self)->mv_flags & KV_MV_RESTRICTED) {
        KvErr_SetString(KvExc_ValueError, "cannot create new view on restricted memoryview");
        return true;
    }
    return false;
}

// Works outward from the fastest-varying dimension, the last for C and the first for F. Shape {2,
// 3} with itemsize 4 gives {12, 4} in C order and {4, 8} in F order.
void mvFillStrides(int ndim, Kv_ssize_t itemsize, const Kv_ssize_t *shape, Kv_ssize_t *strides, char order) noexcept {
    if (ndim <= 0) return;
    if (order == 'F') {
        strides[0] = itemsize;
        for (int i = 1; i < ndim; ++i) strides[i] = strides[i - 1] * shape[i - 1];
    } else {
        strides[ndim - 1] = itemsize;
        for (int i = ndim - 2; i >= 0; --i) strides[i] = strides[i + 1] * shape[i + 1];
    }
}

// Replaces the whole flag word, so it belongs to a view under construction; on a later call,
// released or restricted bits would be lost.
void mvDeriveFlags(KvMemoryViewObj *m) noexcept {
    const KvBufferView *v = &m->mv_view;
    int32_t flags = 0;
    if (v->ndim == 0) {
        flags = KV_MV_SCALAR | KV_MV_C | KV_MV_FORTRAN;
    } else if (v->ndim == 1) {
        // A single element is contiguous whatever its stride. Every second byte of a longer buffer
        // has stride 2 and itemsize 1, so it gets neither flag.
        if (v->shape[0] == 1 || v->strides[0] == v->itemsize) flags = KV_MV_C | KV_MV_FORTRAN;
    } else if (!v->suboffsets) {
        if (_KvBuffer_IsRowMajor(v)) flags |= KV_MV_C;
        if (_KvBuffer_IsColumnMajor(v)) flags |= KV_MV_FORTRAN;
    }
    if (v->suboffsets) {
        // With suboffsets, pointers are followed on the way to an element, so packed strides no
        // longer prove one solid block and the bits set above are withdrawn.
        flags &= ~(KV_MV_C | KV_MV_FORTRAN);
        flags |= KV_MV_INDIRECT;
    }
    m->mv_flags = flags;
}

// Returns -1 for anything but a known code. The two-letter Z forms are handled first because the
// single-character test below would reject them: "Zd" gives 16, while "hh" gives -1.
Kv_ssize_t nativeFormatSize(const char *fmt) noexcept {
    fmt = adjustFormat(fmt);
    if (fmt[0] == 'Z') {
        if (fmt[1] == 'f' && fmt[2] == 0) return 8;
        if (fmt[1] == 'd' && fmt[2] == 0) return 16;
        return -1;
    }
    if (fmt[0] == 0 || fmt[1] != 0) return -1;
    switch (fmt[0]) {
    case '?': case 'c': case 'b': case 'B': return 1;
    case 'h': case 'H': case 'e': return 2;
    case 'i': case 'I': case 'l': case 'L': case 'f': return 4;
    case 'q': case 'Q': case 'n': case 'N': case 'P': case 'd': return 8;
    default: return -1;
    }
}

namespace {

bool sameFormat(const char *a, const char *b) noexcept {
    return std::strcmp(adjustFormat(a ? a : "B"), adjustFormat(b ? b : "B")) == 0;
}

bool sameStructure(const KvBufferView *d, const KvBufferView *s) noexcept {
    // Equal size is not enough: "i" and "f" both take 4 bytes but differ as formats, so they do
    // not match.
    if (!sameFormat(d->format, s->format) || d->itemsize != s->itemsize || d->ndim != s->ndim) return false;
    for (int i = 0; i < d->ndim; ++i) {
        if (d->shape[i] != s->shape[i]) return false;
        // Once a shared dimension is 0 neither side has elements, so {0, 3} and {0, 5} count as
        // equal.
        if (d->shape[i] == 0) break;
    }
    return true;
}

bool lastDimContiguous(const KvBufferView *v) noexcept {
    int last = v->ndim - 1;
    bool noSub = !v->suboffsets || v->suboffsets[last] < 0;
    return noSub && v->strides[last] == v->itemsize;
}

void copyRow(Kv_ssize_t count, Kv_ssize_t itemsize, char *dptr, const KvBufferView *d, char *sptr,
             const KvBufferView *s, int dim, char *tmp) noexcept {
    if (!tmp) {
        size_t size = static_cast<size_t>(count * itemsize);
        // memcpy needs disjoint ranges. With size 8, offsets 0 and 8 only touch and pass; offsets
        // 0 and 4 overlap and go to memmove.
        if (dptr + size <= sptr || sptr + size <= dptr)
            std::memcpy(dptr, sptr, size);
        else
            std::memmove(dptr, sptr, size);
        return;
    }
    // Gathering the whole row first makes overlapping source and destination safe.
    char *p = tmp;
    for (Kv_ssize_t i = 0; i < count; ++i, p += itemsize) {
        std::memcpy(p, followSuboffset(sptr, s, dim), static_cast<size_t>(itemsize));
        sptr += s->strides[dim];
    }
    p = tmp;
    for (Kv_ssize_t i = 0; i < count; ++i, p += itemsize) {
        std::memcpy(followSuboffset(dptr, d, dim), p, static_cast<size_t>(itemsize));
        dptr += d->strides[dim];
    }
}

// Recurses once per dimension until copyRow handles the last. The running pointers advance by the
// plain stride, and a suboffset is resolved only for the pointer passed down, because the next
// entry is found relative to the unresolved one.
void copyDims(int dim, const KvBufferView *d, char *dptr, const KvBufferView *s, char *sptr, char *tmp) noexcept {
    if (dim == d->ndim - 1) {
        copyRow(d->shape[dim], d->itemsize, dptr, d, sptr, s, dim, tmp);
        return;
    }
    for (Kv_ssize_t i = 0; i < d->shape[dim]; ++i) {
        copyDims(dim + 1, d, followSuboffset(dptr, d, dim), s, followSuboffset(sptr, s, dim), tmp);
        dptr += d->strides[dim];
        sptr += s->strides[dim];
    }
}

}  // namespace

int mvCopyBetweenViews(const KvBufferView *dest, const KvBufferView *src) noexcept {
    if (!sameStructure(dest, src)) {
        KvErr_SetString(KvExc_ValueError, "memoryview assignment: lvalue and rvalue have different structures");
        return -1;
    }
    if (dest->ndim == 0) {
        std::memmove(dest->data, src->data, static_cast<size_t>(dest->itemsize));
        return 0;
    }
    for (int i = 0; i < dest->ndim; ++i)
        if (dest->shape[i] == 0) return 0;
    char *tmp = nullptr;
    if (!lastDimContiguous(dest) || !lastDimContiguous(src)) {
        // The scratch space holds one row and is reused for each: shape {1000, 3} with itemsize 4
        // needs 12 bytes. Leaving tmp null selects the block copy in copyRow.
        Kv_ssize_t rowBytes = dest->shape[dest->ndim - 1] * dest->itemsize;
        tmp = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(rowBytes > 0 ? rowBytes : 1)));
        if (!tmp) {
            KvErr_NoMemory();
            return -1;
        }
    }
    copyDims(0, dest, static_cast<char *>(dest->data), src, static_cast<char *>(src->data), tmp);
    KvMem_Free(tmp);
    return 0;
}

int mvReleaseMethodCore(KvObject *self) noexcept {
    KvMemoryViewObj *m = mv(self);
    if (checkExports(m) < 0) return -1;
    return mvReleaseCore(m);
}

KvBufferSuite memoryViewAsBuffer = {
    .bf_getbuffer = mvGetBuffer,
    .bf_releasebuffer = mvReleaseBuffer,
};

void memoryViewDealloc(KvObject *self) noexcept { mvDealloc(self); }
int memoryViewTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept { return mvTraverse(self, visit, arg); }
int memoryViewClear(KvObject *self) noexcept { return mvClear(self); }
KvObject *memoryViewContiguousCopy(const KvBufferView *src, char order) noexcept { return contiguousCopy(src, order); }

}  // namespace kv

using namespace kv;

extern "C" {

KvTypeObject _KvManagedBuffer_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "managedbuffer",
    .tp_basicsize = sizeof(KvManagedBufferObj),
    .tp_dealloc = kv::mbufDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::mbufTraverse,
    .tp_clear = kv::mbufClear,
};

KvObject *_KvManagedBuffer_Alloc(void) noexcept {
    auto *b = reinterpret_cast<KvManagedBufferObj *>(_KvObject_GC_New(&_KvManagedBuffer_Type));
    if (!b) return nullptr;
    b->mb_flags = 0;
    b->mb_exports = 0;
    // Zeroed before tracking, since mbufTraverse reads the owner field as soon as a collection
    // runs.
    std::memset(&b->mb_master, 0, sizeof b->mb_master);
    KvObject_GC_Track(b);
    return reinterpret_cast<KvObject *>(b);
}

KvObject *_KvManagedBuffer_FromObject(KvObject *exporter, int flags) noexcept {
    KvObject *r = _KvManagedBuffer_Alloc();
    if (!r) return nullptr;
    if (KvObject_GetBuffer(exporter, &kv::mb(r)->mb_master, flags) < 0) {
        // The decref below runs mbufDealloc, which releases mb_master, so the record must not name
        // an exporter whose buffer was never obtained.
        kv::mb(r)->mb_master.obj = nullptr;
        Kv_DECREF(r);
        return nullptr;
    }
    return r;
}

KvObject *_KvManagedBuffer_NewView(KvObject *mbuf, const KvBufferView *src) noexcept {
    return kv::newView(mbuf, src);
}

KvObject *_KvManagedBuffer_NewIncompleteView(KvObject *mbuf, const KvBufferView *src, int ndim) noexcept {
    return kv::newIncompleteView(mbuf, src, ndim);
}

KvObject *_KvMemoryView_ViewOfObject(KvObject *obj, int flags) noexcept {
    if (KvMemoryView_Check(obj)) {
        if (kv::mvReleased(obj) || kv::mvRestricted(obj)) return nullptr;
        // Registers on obj's managed buffer instead of exporting from obj. The new view therefore
        // does not raise obj's mv_exports, and either can be released first. The flags argument
        // has no effect on this path.
        return kv::newView(reinterpret_cast<KvObject *>(kv::mv(obj)->mv_mbuf), &kv::mv(obj)->mv_view);
    }
    if (!KvObject_CheckBuffer(obj)) {
        KvErr_Format(KvExc_TypeError, "memoryview: a bytes-like object is required, not '%.200s'",
                     KV_TYPE(obj)->tp_name);
        return nullptr;
    }
    kv::Ref mbuf{_KvManagedBuffer_FromObject(obj, flags)};
    if (!mbuf) return nullptr;
    return kv::newView(mbuf.get(), nullptr);
}

KvObject *KvMemoryView_FromObject(KvObject *obj) noexcept { return _KvMemoryView_ViewOfObject(obj, KvBUF_FULL_RO); }

KvObject *KvMemoryView_FromMemory(char *mem, Kv_ssize_t size, int flags) noexcept {
    kv::Ref mbuf{_KvManagedBuffer_Alloc()};
    if (!mbuf) return nullptr;
    // Anything other than exactly KvBUF_WRITE gives a read-only view. No owner is recorded, so the
    // caller must keep mem alive for as long as this view or one derived from it is used.
    int readonly = flags == KvBUF_WRITE ? 0 : 1;
    if (KvBuffer_FillInfo(&kv::mb(mbuf.get())->mb_master, nullptr, mem, size, readonly, KvBUF_FULL_RO) < 0)
        return nullptr;
    return kv::newView(mbuf.get(), nullptr);
}

KvObject *KvMemoryView_FromBuffer(const KvBufferView *info) noexcept {
    if (!info->data) {
        KvErr_SetString(KvExc_ValueError, "KvMemoryView_FromBuffer(): info->buf must not be NULL");
        return nullptr;
    }
    kv::Ref mbuf{_KvManagedBuffer_Alloc()};
    if (!mbuf) return nullptr;
    KvBufferView *master = &kv::mb(mbuf.get())->mb_master;
    *master = *info;
    // Dropping the owner leaves the release of info to whoever obtained it. The data and format
    // pointers are still shared, so the caller must keep both alive while views use them.
    master->obj = nullptr;
    // A record filled for plain bytes points its shape and strides into itself; the copy
    // must point into its own fields, not into the caller's record.
    if (info->shape == &info->byte_len) master->shape = &master->byte_len;
    if (info->strides == &info->itemsize) master->strides = &master->itemsize;
    return kv::newView(mbuf.get(), nullptr);
}

KvObject *KvMemoryView_GetContiguous(KvObject *obj, int buffertype, char order) noexcept {
    if (order != 'C' && order != 'F' && order != 'A') {
        KvErr_SetString(KvExc_ValueError, "order must be 'C', 'F' or 'A'");
        return nullptr;
    }
    kv::Ref m{_KvMemoryView_ViewOfObject(obj, KvBUF_FULL_RO)};
    if (!m) return nullptr;
    const KvBufferView *view = &kv::mv(m.get())->mv_view;
    if (buffertype == KvBUF_WRITE && view->readonly) {
        KvErr_SetString(KvExc_BufferError, "underlying buffer is not writable");
        return nullptr;
    }
    if (KvBuffer_IsContiguous(view, order)) return m.release();
    // Writes to a copy would never reach the exporter, so a writable request fails here instead of
    // falling through to contiguousCopy.
    if (buffertype == KvBUF_WRITE) {
        KvErr_SetString(KvExc_BufferError, "writable contiguous buffer requested for a non-contiguous object.");
        return nullptr;
    }
    return kv::contiguousCopy(view, order);
}

}  // extern "C"

// Objects/picklebufobject.cpp: the pickle buffer — one view held on another object so its
// memory can travel out of band. Views handed out by the buffer slot are exports of the
// wrapped object itself, so they outlive the pickle buffer's own release.

#include "picklebufobject.h"

#include "Kavrel.h"
#include "internal/memoryview.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Holds one buffer view on a wrapped object from construction until release. pb_view.obj doubles
// as the state: refuseReleased tests it before the view is used or a new export is requested. The
// constructor and KvPickleBuffer_FromObject both go through create. The release method, the C
// release function, the collector and deallocation all end in KvBuffer_Release, and may follow one
// another on the same object.
struct PickleBuffer {
    KvObject ob_base;
    KvBufferView pb_view;  // obj null once released
    KvObject *pb_weakrefs;
};

inline PickleBuffer *pb(KvObject *op) noexcept { return reinterpret_cast<PickleBuffer *>(op); }

bool refuseReleased(KvObject *self) noexcept {
    if (pb(self)->pb_view.obj) return false;
    KvErr_SetString(KvExc_ValueError, "operation forbidden on released PickleBuffer object");
    return true;
}

// Asks for full layout information without demanding writable memory, so read-only objects can be
// wrapped.
KvObject *create(KvTypeObject *type, KvObject *obj) noexcept {
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    pb(self)->pb_view.obj = nullptr;
    pb(self)->pb_weakrefs = nullptr;
    if (KvObject_GetBuffer(obj, &pb(self)->pb_view, KvBUF_FULL_RO) < 0) {
        // The release in pbDealloc, run by the next line, must find no view to give back.
        pb(self)->pb_view.obj = nullptr;
        Kv_DECREF(self);
        return nullptr;
    }
    return self;
}

KvObject *pbNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // The empty name makes the argument positional-only.
    static const char *kwlist[] = {"", nullptr};
    KvObject *obj;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O:PickleBuffer", const_cast<char **>(kwlist), &obj)) return nullptr;
    return create(type, obj);
}

void pbDealloc(KvObject *self) noexcept {
    KvObject_GC_UnTrack(self);
    // Weak references are cleared while the object still holds its view.
    if (pb(self)->pb_weakrefs) KvObject_ClearWeakRefs(self);
    KvBuffer_Release(&pb(self)->pb_view);
    KV_TYPE(self)->tp_free(self);
}

int pbTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(pb(self)->pb_view.obj);
    return 0;
}

// Giving up the view drops the reference to the wrapped object, which breaks a cycle through it.
// The object then counts as released.
int pbClear(KvObject *self) noexcept {
    KvBuffer_Release(&pb(self)->pb_view);
    return 0;
}

// Forwards the caller's own flags, so whether a writable view is granted is up to the wrapped
// object.
int pbGetBuffer(KvObject *self, KvBufferView *view, int flags) noexcept {
    if (refuseReleased(self)) return -1;
    return KvObject_GetBuffer(pb(self)->pb_view.obj, view, flags);
}

// Never reached through the views handed out above (they belong to the wrapped object); its
// presence marks the type as one whose views need releasing.
void pbReleaseBuffer(KvObject *, KvBufferView *) noexcept {}

KvObject *pbRaw(KvObject *self, KvObject *) noexcept {
    if (refuseReleased(self)) return nullptr;
    const KvBufferView *held = &pb(self)->pb_view;
    // Suboffsets mean the data is reached through pointers and is not one block. Either C or
    // Fortran order will do, as only the bytes in memory order matter.
    if (held->suboffsets || (!KvBuffer_IsContiguous(held, 'C') && !KvBuffer_IsContiguous(held, 'F'))) {
        KvErr_SetString(KvExc_BufferError, "cannot extract raw buffer from non-contiguous buffer");
        return nullptr;
    }
    KvObject *m = _KvMemoryView_ViewOfObject(self, KvBUF_FULL_RO);
    if (!m) return nullptr;
    KvMemoryViewObj *view = mv(m);
    KvBufferView *v = &view->mv_view;
    v->format = const_cast<char *>("B");
    v->ndim = 1;
    v->itemsize = 1;
    // Shape and strides point at fields of the same view, so no arrays are allocated. A 2 by 3
    // array of 4-byte items becomes one dimension of length 24 with step 1.
    v->shape = &v->byte_len;
    v->strides = &v->itemsize;
    v->suboffsets = nullptr;
    // One dimension with step 1 is contiguous in both orders, whatever the original layout was.
    view->mv_flags = KV_MV_C | KV_MV_FORTRAN;
    return m;
}

// Has no released check, so a second call also returns None.
KvObject *pbRelease(KvObject *self, KvObject *) noexcept {
    KvBuffer_Release(&pb(self)->pb_view);
    return Kv_NEWREF(Kv_None);
}

KvMethodEntry pbMethods[] = {
    {"raw", KV_CFUNC(pbRaw), METH_ZEROARGS,
     "raw($self, /)\n--\n\nReturn a memoryview of the raw memory underlying this buffer.\n"
     "Will raise BufferError is the buffer isn't contiguous."},
    {"release", KV_CFUNC(pbRelease), METH_ZEROARGS,
     "release($self, /)\n--\n\nRelease the underlying buffer exposed by the PickleBuffer object."},
    {nullptr, nullptr, 0, nullptr},
};

KvBufferSuite pbAsBuffer = {
    .bf_getbuffer = pbGetBuffer,
    .bf_releasebuffer = pbReleaseBuffer,
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// The GC flag, the traverse and clear slots and KvObject_GC_Del belong together: memory allocated
// for a collected type must be freed by the collector's own function.
KvTypeObject KvPickleBuffer_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "pickle.PickleBuffer",
    .tp_basicsize = sizeof(kv::PickleBuffer),
    .tp_dealloc = kv::pbDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_as_buf = &kv::pbAsBuffer,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "Wrapper for potentially out-of-band buffers",
    .tp_traverse = kv::pbTraverse,
    .tp_clear = kv::pbClear,
    .tp_weaklistoffset = offsetof(kv::PickleBuffer, pb_weakrefs),
    .tp_methods = kv::pbMethods,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::pbNew,
    .tp_free = KvObject_GC_Del,
};

KvObject *KvPickleBuffer_FromObject(KvObject *obj) noexcept { return kv::create(&KvPickleBuffer_Type, obj); }

// The result points into the object itself, so it is usable only while the object lives and has
// not been released. The caller doesn't own it and must not release it.
const KvBufferView *KvPickleBuffer_GetBuffer(KvObject *obj) noexcept {
    if (!KvPickleBuffer_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "expected PickleBuffer, %.200s found", KV_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (kv::refuseReleased(obj)) return nullptr;
    return &kv::pb(obj)->pb_view;
}

// Fails only for a wrong type; an already released buffer gives 0.
int KvPickleBuffer_Release(KvObject *obj) noexcept {
    if (!KvPickleBuffer_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "expected PickleBuffer, %.200s found", KV_TYPE(obj)->tp_name);
        return -1;
    }
    KvBuffer_Release(&kv::pb(obj)->pb_view);
    return 0;
}

}  // extern "C"

// Objects/buffer_bridge.cpp: the buffer protocol between native code and classes written in
// Kavrel. "__buffer__" of a native exporter hands out a memoryview over a managed buffer;
// a class's "__buffer__" serves native consumers through a _buffer_wrapper, which keeps the
// returned memoryview and the exporter alive for the life of the native view and passes
// the release on to "__release_buffer__". Release paths never raise: they report.

#include "Kavrel.h"
#include "internal/memoryview.h"
#include "internal/ref.h"
#include "internal/typeobject.h"
#include "internal/typeslots.h"

extern "C" {
KV_EXPORT_DATA(KvTypeObject) _KvBufferWrapper_Type;
KV_EXPORT KvObject *_KvSlot_InternedName(KvObject **cache, const char *text) KV_NOEXCEPT;
}

namespace kv {
namespace {

// Stands as the owner of a native view, holding a strong reference to both objects. The release
// clears the two together, and a null in either marks the wrapper as already released. The object
// header must stay first for the cast in bw.
struct BufferWrapper {
    KvObject ob_base;
    KvObject *view_object;  // the memoryview "__buffer__" returned
    KvObject *exporter;
};

inline BufferWrapper *bw(KvObject *op) noexcept { return reinterpret_cast<BufferWrapper *>(op); }

// Returns the cached name, which callers use without dropping a reference, or null, which they
// must check.
KvObject *bufferName() noexcept {
    static KvObject *name;
    return _KvSlot_InternedName(&name, "__buffer__");
}

KvObject *releaseBufferName() noexcept {
    static KvObject *name;
    return _KvSlot_InternedName(&name, "__release_buffer__");
}

void wrapperDealloc(KvObject *self) noexcept {
    // Untracked first, so the collector cannot visit the wrapper while its fields are being
    // cleared.
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(bw(self)->view_object);
    Kv_CLEAR(bw(self)->exporter);
    KV_TYPE(self)->tp_free(self);
}

int wrapperTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(bw(self)->view_object);
    Kv_VISIT(bw(self)->exporter);
    return 0;
}

// For release paths, which have nobody to raise to: a failure of the name lookup or of the call is
// reported against self's type and goes no further.
void callMemoryViewRelease(KvObject *mview, KvObject *self) noexcept {
    static KvObject *name;
    KvObject *nm = _KvSlot_InternedName(&name, "release");
    KvObject *args[1] = {mview};
    KvObject *r = nm ? KvObject_VectorcallMethod(nm, args, 1 | KV_VECTORCALL_OFFSET_FLAG, nullptr) : nullptr;
    if (!r)
        KvErr_FormatUnraisable("Exception ignored in bf_releasebuffer of %s", KV_TYPE(self)->tp_name);
    Kv_XDECREF(r);
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

void _KvSlot_ReleaseBufferCall(KvObject *self, KvBufferView *view) noexcept;

void _KvBufferWrapper_ReleaseBuffer(KvObject *w, KvBufferView *view) noexcept {
    BufferWrapper *wrapper = bw(w);
    // A second release finds the fields cleared and stops here, so "__release_buffer__" is not
    // called twice.
    if (!wrapper->view_object || !wrapper->exporter) return;
    KvObject *mview = wrapper->view_object;
    KvMemoryView_Type.tp_as_buf->bf_releasebuffer(mview, view);
    KvObject *exporter = wrapper->exporter;
    KvBufferSuite *suite = KV_TYPE(exporter)->tp_as_buf;
    // The class is called from here only if its release slot is the one that leads to Kavrel code.
    // A memoryview over the exporter itself is left out: releasing that memoryview's own buffer is
    // what goes to the exporter's slot.
    if (exporter != mv(mview)->mv_view.obj && suite && suite->bf_releasebuffer == _KvSlot_ReleaseBuffer)
        _KvSlot_ReleaseBufferCall(exporter, view);
    // Cleared last, because _KvSlot_ReleaseBufferCall finds the memoryview through view->obj,
    // which is still this wrapper. Cleared earlier, "__release_buffer__" would be skipped.
    Kv_CLEAR(wrapper->view_object);
    Kv_CLEAR(wrapper->exporter);
}

// There is no request slot: KvObject_CheckBuffer answers 0 for a wrapper, which serves only as the
// owner that receives the release.
KvBufferSuite bufferWrapperAsBuffer = {
    .bf_getbuffer = nullptr,
    .bf_releasebuffer = _KvBufferWrapper_ReleaseBuffer,
};

KvTypeObject _KvBufferWrapper_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "_buffer_wrapper",
    .tp_basicsize = sizeof(kv::BufferWrapper),
    .tp_dealloc = kv::wrapperDealloc,
    .tp_as_buf = &bufferWrapperAsBuffer,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::wrapperTraverse,
    .tp_alloc = KvType_GenericAlloc,
    .tp_free = KvObject_GC_Del,
};

KvObject *_KvWrap_Buffer(KvObject *self, KvObject *args, void *wrapped) noexcept {
    KvObject *arg;
    if (!KvArg_UnpackTuple(args, "__buffer__", 1, 1, &arg)) return nullptr;
    Kv_ssize_t flags = KvNumber_AsSsize_t(arg, KvExc_OverflowError);
    if (flags == -1 && KvErr_Occurred()) return nullptr;
    // The native slot takes an int, so a value outside 32 bits is refused instead of being cut by
    // the cast below.
    if (flags < INT32_MIN || flags > INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "buffer flags out of range");
        return nullptr;
    }
    Ref mbuf{_KvManagedBuffer_Alloc()};
    if (!mbuf) return nullptr;
    KvBufferView *master = &reinterpret_cast<KvManagedBufferObj *>(mbuf.get())->mb_master;
    if (reinterpret_cast<KvGetBufferFn>(wrapped)(self, master, static_cast<int>(flags)) < 0) {
        // With the owner nulled, a later release of the master view has nothing to do, whatever
        // the failed exporter left there.
        master->obj = nullptr;
        return nullptr;
    }
    return _KvManagedBuffer_NewView(mbuf.get(), nullptr);
}

KvObject *_KvWrap_ReleaseBuffer(KvObject *self, KvObject *args, void *) noexcept {
    KvObject *arg;
    if (!KvArg_UnpackTuple(args, "__release_buffer__", 1, 1, &arg)) return nullptr;
    if (!KvMemoryView_Check(arg)) {
        KvErr_SetString(KvExc_TypeError, "expected a memoryview object");
        return nullptr;
    }
    KvMemoryViewObj *m = mv(arg);
    // A memoryview without an owner has nothing to give back, so this is a quiet success. One
    // owned by another object is an error.
    if (!m->mv_view.obj) Kv_RETURN_NONE;
    if (m->mv_view.obj != self) {
        KvErr_SetString(KvExc_ValueError, "memoryview's buffer is not this object");
        return nullptr;
    }
    if (m->mv_flags & KV_MV_RELEASED) {
        KvErr_SetString(KvExc_ValueError, "memoryview's buffer has already been released");
        return nullptr;
    }
    static KvObject *name;
    KvObject *nm = _KvSlot_InternedName(&name, "release");
    if (!nm) return nullptr;
    KvObject *callArgs[1] = {arg};
    KvObject *r = KvObject_VectorcallMethod(nm, callArgs, 1 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    // Unlike callMemoryViewRelease, this was called from Kavrel code, so the exception goes back
    // to that caller.
    if (!r) return nullptr;
    Kv_DECREF(r);
    Kv_RETURN_NONE;
}

int _KvSlot_GetBuffer(KvObject *self, KvBufferView *view, int flags) noexcept {
    KvObject *name = bufferName();
    if (!name) return -1;
    Ref f{KvLong_FromLong(flags)};
    if (!f) return -1;
    KvObject *callArgs[2] = {self, f.get()};
    Ref r{_KvObject_CallSpecialVector(name, callArgs, 2)};
    if (!r) return -1;
    if (!KvMemoryView_Check(r.get())) {
        KvErr_Format(KvExc_TypeError, "%T.__buffer__() must return a memoryview, not %T", self, r.get());
        return -1;
    }
    // The native view is taken from the returned memoryview with the consumer's own flags, so a
    // request that the memoryview refuses fails here.
    if (KvObject_GetBuffer(r.get(), view, flags) < 0) return -1;
    auto *w = reinterpret_cast<BufferWrapper *>(_KvObject_GC_New(&_KvBufferWrapper_Type));
    if (!w) {
        KvBuffer_Release(view);
        return -1;
    }
    w->view_object = r.release();
    w->exporter = Kv_NEWREF(self);
    // Tracked only once both fields are set, since the traversal reads them.
    KvObject_GC_Track(w);
    // The view's owner becomes the wrapper: its release reaches the memoryview and then
    // the class's "__release_buffer__".
    view->obj = reinterpret_cast<KvObject *>(w);
    // This drops the reference that view->obj held on the memoryview before the wrapper took its
    // place. The wrapper keeps the one moved out of r, so the memoryview stays alive.
    Kv_DECREF(w->view_object);
    return 0;
}

void _KvSlot_ReleaseBufferCall(KvObject *self, KvBufferView *view) noexcept {
    // A release may run while an exception is on its way. It is set aside for the calls below and
    // put back at the end, so the release neither loses nor replaces it.
    KvObject *held = KvErr_GetRaisedException();
    KvObject *mview = nullptr;
    bool made = false;
    // If the owner is a wrapper, the class gets back the very memoryview its "__buffer__"
    // returned; otherwise a temporary one is made over the view.
    if (view->obj && KV_IS_TYPE(view->obj, &_KvBufferWrapper_Type)) {
        mview = bw(view->obj)->view_object;
        Kv_XINCREF(mview);
    } else {
        mview = KvMemoryView_FromBuffer(view);
        if (!mview) {
            KvErr_FormatUnraisable("Exception ignored in bf_releasebuffer of %s", KV_TYPE(self)->tp_name);
        } else {
            // Kavrel code must not keep a usable view of memory whose export ends here.
            mv(mview)->mv_flags |= KV_MV_RESTRICTED;
            made = true;
        }
    }
    if (mview) {
        KvObject *name = releaseBufferName();
        KvObject *callArgs[2] = {self, mview};
        KvObject *r = name ? _KvObject_CallSpecialVector(name, callArgs, 2) : nullptr;
        if (!r)
            KvErr_FormatUnraisable("Exception ignored in __release_buffer__ of %s", KV_TYPE(self)->tp_name);
        Kv_XDECREF(r);
        // Only the temporary memoryview is released here; the one from "__buffer__" belongs to the
        // class.
        if (made) callMemoryViewRelease(mview, self);
        Kv_DECREF(mview);
    }
    KvErr_SetRaisedException(held);
}

void _KvSlot_ReleaseBuffer(KvObject *self, KvBufferView *view) noexcept {
    _KvSlot_ReleaseBufferCall(self, view);
    KvTypeObject *type = KV_TYPE(self);
    KvObject *mro = type->tp_mro;
    if (!mro || !KvTuple_Check(mro)) return;
    Kv_ssize_t n = KvTuple_GET_SIZE(mro), i = 0;
    // Finds the object's own type in its resolution order, so that the search below begins with
    // its bases. If the type is last or absent, there is no base to call.
    for (; i < n - 1; ++i)
        if (KvTuple_GET_ITEM(mro, i) == reinterpret_cast<KvObject *>(type)) break;
    if (i >= n - 1) return;
    // Let the nearest native base end what it exported itself.
    for (++i; i < n; ++i) {
        KvObject *base = KvTuple_GET_ITEM(mro, i);
        if (!KvType_Check(base)) continue;
        KvBufferSuite *suite = reinterpret_cast<KvTypeObject *>(base)->tp_as_buf;
        // Bases that share this slot are passed over, as their Kavrel method was already covered
        // by the call above and calling them would recurse. With the order {C, B, N} and N native,
        // B is skipped and N's slot ends the export.
        if (suite && suite->bf_releasebuffer && suite->bf_releasebuffer != _KvSlot_ReleaseBuffer) {
            suite->bf_releasebuffer(self, view);
            return;
        }
    }
}

}  // extern "C"

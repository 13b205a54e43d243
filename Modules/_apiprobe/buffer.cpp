// Modules/_apiprobe/buffer.cpp: the buffer-export area of _apiprobe: a type that hands out
// another object's buffer as its own and counts the views still outstanding, and a function
// that shows where a buffer's data lives.
#include "apiprobe.h"
#include "structmember.h"

#include <cstddef>

namespace {

struct TestBufObject {
    KvObject ob_base;
    KvObject *obj;             // the exporter whose buffer is handed out
    Kv_ssize_t references;     // views handed out and not yet released
};

KvObject *testBufNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *obj = KvBytes_FromString("test");
    if (!obj) return nullptr;
    auto *self = reinterpret_cast<TestBufObject *>(type->tp_alloc(type, 0));
    if (!self) {
        Kv_DECREF(obj);
        return nullptr;
    }
    self->obj = obj;
    self->references = 0;
    return reinterpret_cast<KvObject *>(self);
}

int testBufTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<TestBufObject *>(op)->obj);
    return 0;
}

int testBufClear(KvObject *op) noexcept {
    Kv_CLEAR(reinterpret_cast<TestBufObject *>(op)->obj);
    return 0;
}

void testBufDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(reinterpret_cast<TestBufObject *>(op)->obj);
    Kv_TYPE(op)->tp_free(op);
}

int testBufGetBuffer(KvObject *op, KvBufferView *view, int flags) noexcept {
    auto *self = reinterpret_cast<TestBufObject *>(op);
    int status = KvObject_GetBuffer(self->obj, view, flags);
    if (status != 0) return status;
    // The view answers to this object from now on, so that its release is counted here.
    Kv_SETREF(view->obj, Kv_NewRef(op));
    self->references++;
    return 0;
}

void testBufReleaseBuffer(KvObject *op, KvBufferView *) noexcept {
    auto *self = reinterpret_cast<TestBufObject *>(op);
    self->references--;
    KV_APIPROBE_ASSERT(self->references >= 0);
}

KvBufferSuite testBufBuffer = {testBufGetBuffer, testBufReleaseBuffer};

KvMemberEntry testBufMembers[] = {
    {"references", Kv_T_KVSSIZET, static_cast<Kv_ssize_t>(offsetof(TestBufObject, references)), Kv_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvTypeObject testBufType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "testBufType",
    .tp_basicsize = sizeof(TestBufObject),
    .tp_dealloc = testBufDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_as_buf = &testBufBuffer,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = testBufTraverse,
    .tp_clear = testBufClear,
    .tp_members = testBufMembers,
    .tp_new = testBufNew,
};

KvObject *buffer_pointer_as_int(KvObject *, KvObject *obj) noexcept {
    KvBufferView view;
    if (KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) != 0) return nullptr;
    KvObject *address = KvLong_FromVoidPtr(view.data);
    KvBuffer_Release(&view);
    return address;
}

KvMethodEntry bufferMethods[] = {
    {"buffer_pointer_as_int", KV_CFUNC(buffer_pointer_as_int), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_buffer(KvObject *m) noexcept {
    if (KvType_Ready(&testBufType) < 0) return -1;
    if (KvModule_AddObjectRef(m, "testBuf", reinterpret_cast<KvObject *>(&testBufType)) != 0) return -1;
    return KvModule_AddFunctions(m, bufferMethods);
}

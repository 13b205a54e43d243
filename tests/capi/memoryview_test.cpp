// tests/capi/memoryview_test.cpp: memoryviews made by native code (raw memory, buffer
// records, contiguous copies), the buffer a memoryview exports, the pickle buffer's
// native interface, and the release of class-exported buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

// The tests reach interpreter code through the fixture's globals dict, so a native view has to be
// bound to a name there before an expression can inspect it.
class MemoryViews : public kvtest::KavrelCode {
protected:
    // Takes over the caller's reference: the view is bound to the global `m` and the reference
    // dropped, so callers must not release it again. It lives on until `m` is rebound.
    std::string show(KvObject *m) {
        KvDict_SetItemString(globals, "m", m);
        Kv_DECREF(m);
        return eval("(m.tobytes(), m.readonly, m.obj, m.shape, m.strides)");
    }
};

TEST_F(MemoryViews, FromRawMemoryAndRecords) {
    char mem[4] = {'w', 'x', 'y', 'z'};
    // A view over raw memory has no owning object, hence `m.obj` is None. Four single bytes give
    // shape (4,) and strides (1,).
    EXPECT_EQ(show(KvMemoryView_FromMemory(mem, 4, KvBUF_READ)), "(b'wxyz', True, None, (4,), (1,))");
    KvObject *w = KvMemoryView_FromMemory(mem, 4, KvBUF_WRITE);
    KvDict_SetItemString(globals, "w", w);
    Kv_DECREF(w);
    // Storing 65 through the view must change the C array itself, so `mem[0]` reads back as 'A'. A
    // view over a copy would leave 'w' there.
    EXPECT_EQ(run("w[0] = 65\nw.readonly"), "False");
    EXPECT_EQ(mem[0], 'A');

    KvBufferView info{};
    // A zeroed record has a null data pointer, which is refused with an exception instead of
    // giving an empty view.
    EXPECT_EQ(KvMemoryView_FromBuffer(&info), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: KvMemoryView_FromBuffer(): info->buf must not be NULL");
    KvObject *owner = KvBytes_FromString("owned");
    KvObject *m;
    {
        // A record filled for plain bytes points into itself; the view must not keep
        // pointing at this stack record once it is gone.
        KvBufferView local;
        ASSERT_EQ(KvObject_GetBuffer(owner, &local, KvBUF_FULL_RO), 0);
        m = KvMemoryView_FromBuffer(&local);
        // The record is released before the view is used. `owner` still holds a reference at this
        // point, so the bytes being viewed stay alive.
        KvBuffer_Release(&local);
    }
    ASSERT_NE(m, nullptr) << pendingMessage();
    EXPECT_EQ(show(m), "(b'owned', True, None, (5,), (1,))");
    Kv_DECREF(owner);
}

TEST_F(MemoryViews, ContiguousCopies) {
    KvObject *src = KvBytes_FromString("0123456789");
    KvDict_SetItemString(globals, "src", src);
    KvObject *strided = KvRun_String("memoryview(src)[::2]", Kv_eval_input, globals, globals);
    ASSERT_NE(strided, nullptr) << pendingMessage();
    KvObject *copy = KvMemoryView_GetContiguous(strided, KvBUF_READ, 'C');
    ASSERT_NE(copy, nullptr) << pendingMessage();
    // The source takes every second byte, so its items are not adjacent and a contiguous result
    // needs new storage: '0', '2', '4', '6', '8'. The base is therefore a fresh bytes object and
    // not `src`.
    EXPECT_NE(KvMemoryView_GET_BASE(copy), src);
    EXPECT_EQ(show(copy), "(b'02468', True, b'02468', (5,), (1,))");
    KvObject *writable = KvRun_String("memoryview(bytearray(src))[::2]", Kv_eval_input, globals, globals);
    ASSERT_NE(writable, nullptr) << pendingMessage();
    // A writable request cannot be met by copying, since writes to the copy would not reach the
    // bytearray. It fails even though the bytearray itself is writable.
    EXPECT_EQ(KvMemoryView_GetContiguous(writable, KvBUF_WRITE, 'C'), nullptr);
    Kv_DECREF(writable);
    EXPECT_EQ(pendingMessage(), "BufferError: writable contiguous buffer requested for a non-contiguous object.");
    EXPECT_EQ(KvMemoryView_GetContiguous(strided, KvBUF_READ, 'X'), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: order must be 'C', 'F' or 'A'");
    // Plain bytes are already contiguous, so no copy is made and the view's base is `src` itself.
    KvObject *same = KvMemoryView_GetContiguous(src, KvBUF_READ, 'A');
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(KvMemoryView_GET_BASE(same), src);
    EXPECT_EQ(KvMemoryView_GetContiguous(src, KvBUF_WRITE, 'C'), nullptr);
    EXPECT_EQ(pendingMessage(), "BufferError: underlying buffer is not writable");
    Kv_DECREF(same);
    Kv_DECREF(strided);
    Kv_DECREF(src);
}

TEST_F(MemoryViews, ExportedBuffers) {
    KvObject *m2d = KvRun_String("memoryview(bytearray(6)).cast('B', [2, 3])", Kv_eval_input, globals, globals);
    ASSERT_NE(m2d, nullptr) << pendingMessage();
    KvBufferView view;
    // A simple request flattens the 2 by 3 view: the consumer sees one dimension and 6 bytes, with
    // shape and strides left null.
    ASSERT_EQ(KvObject_GetBuffer(m2d, &view, KvBUF_SIMPLE), 0) << pendingMessage();
    EXPECT_EQ(view.ndim, 1);
    EXPECT_EQ(view.shape, nullptr);
    EXPECT_EQ(view.strides, nullptr);
    EXPECT_EQ(view.byte_len, 6);
    KvDict_SetItemString(globals, "m2d", m2d);
    // The native buffer taken above counts as an export, and a memoryview cannot be released while
    // one is outstanding. The same call succeeds further down, once the buffer is given back.
    EXPECT_EQ(eval("m2d.release()"), "BufferError: memoryview has 1 exported buffer");
    KvBuffer_Release(&view);
    // Asking for a format while leaving out the shape is contradictory for a two-dimensional view,
    // so it is refused. The failed request must leave no export behind, or the later release would
    // fail too.
    EXPECT_EQ(KvObject_GetBuffer(m2d, &view, KvBUF_SIMPLE | KvBUF_FORMAT), -1);
    EXPECT_EQ(pendingMessage(), "BufferError: memoryview: cannot cast to unsigned bytes if the format flag is present");
    KvObject *strided = KvRun_String("m2d.cast('B')[::2]", Kv_eval_input, globals, globals);
    ASSERT_NE(strided, nullptr) << pendingMessage();
    // A request for shape without strides cannot describe items that lie two bytes apart. Adding
    // strides to the request, as below, makes the same view exportable.
    EXPECT_EQ(KvObject_GetBuffer(strided, &view, KvBUF_ND), -1);
    EXPECT_EQ(pendingMessage(), "BufferError: memoryview: underlying buffer is not C-contiguous");
    EXPECT_EQ(KvObject_GetBuffer(strided, &view, KvBUF_STRIDES | KvBUF_WRITABLE), 0);
    KvBuffer_Release(&view);
    EXPECT_EQ(eval("m2d.release()"), "None");
    Kv_DECREF(strided);
    Kv_DECREF(m2d);
}

TEST_F(MemoryViews, PickleBuffers) {
    KvObject *data = KvByteArray_FromStringAndSize("abc", 3);
    KvObject *pb = KvPickleBuffer_FromObject(data);
    ASSERT_NE(pb, nullptr) << pendingMessage();
    // The returned record belongs to the pickle buffer, so the test reads it before the release
    // below and does not release it itself.
    const KvBufferView *held = KvPickleBuffer_GetBuffer(pb);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->obj, data);
    EXPECT_EQ(KvByteArray_Resize(data, 9), -1);  // the held view is an export of the bytearray
    KvErr_Clear();
    KvDict_SetItemString(globals, "pb", pb);
    EXPECT_EQ(eval("(bytes(pb), pb.raw().tobytes(), pb.raw().format, memoryview(pb).obj)"),
              "(b'abc', b'abc', 'B', bytearray(b'abc'))");
    exec("kept = memoryview(pb)");
    // Releasing twice is allowed: the second call also returns 0. After that the pickle buffer no
    // longer gives out its record.
    EXPECT_EQ(KvPickleBuffer_Release(pb), 0);
    EXPECT_EQ(KvPickleBuffer_Release(pb), 0);
    EXPECT_EQ(KvPickleBuffer_GetBuffer(pb), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: operation forbidden on released PickleBuffer object");
    // The tuple evaluates `kept.tobytes()` first, so the error comes from `pb.raw()`. The next
    // line confirms that the view taken earlier still works.
    EXPECT_EQ(eval("(kept.tobytes(), pb.raw())"), "ValueError: operation forbidden on released PickleBuffer object");
    EXPECT_EQ(eval("kept.tobytes()"), "b'abc'");
    EXPECT_EQ(KvByteArray_Resize(data, 9), -1);  // `kept` still holds its own export
    KvErr_Clear();
    exec("kept.release()");
    // With both the pickle buffer and `kept` released, no export pins the bytearray and the resize
    // that failed twice goes through.
    EXPECT_EQ(KvByteArray_Resize(data, 9), 0) << pendingMessage();

    EXPECT_EQ(KvPickleBuffer_GetBuffer(data), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: expected PickleBuffer, bytearray found");
    EXPECT_EQ(KvPickleBuffer_Release(data), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: expected PickleBuffer, bytearray found");
    KvObject *type = reinterpret_cast<KvObject *>(&KvPickleBuffer_Type);
    KvDict_SetItemString(globals, "PB", type);
    // A pickle buffer can wrap a non-contiguous view, but `raw()` refuses to flatten it. In the
    // last row the keyword is not counted as a positional argument, so the message says 0 given.
    const Case cases[] = {
        {"PB(b'xy').raw().tobytes()", "b'xy'"},
        {"PB(memoryview(b'abcd')[::2]).raw()", "BufferError: cannot extract raw buffer from non-contiguous buffer"},
        {"PB(1)", "TypeError: a bytes-like object is required, not 'int'"},
        {"PB()", "TypeError: PickleBuffer() takes exactly 1 positional argument (0 given)"},
        {"PB(obj=b'x')", "TypeError: PickleBuffer() takes exactly 1 positional argument (0 given)"},
    };
    runTable(cases);
    Kv_DECREF(pb);
    Kv_DECREF(data);
}

// Releasing a buffer returns nothing to the caller, so an exception from a class's release hook
// has no way out through the call. This test pins down what happens to it and to an error that was
// already pending.
TEST_F(MemoryViews, ReleaseHookFailuresAreReported) {
    exec("class E:\n"
         "    def __init__(self):\n"
         "        self.data = bytearray(b'ab')\n"
         "    def __buffer__(self, flags):\n"
         "        return memoryview(self.data)\n"
         "    def __release_buffer__(self, view):\n"
         "        raise KeyError('boom')\n"
         "e = E()\n");
    KvObject *e = KvDict_GetItemString(globals, "e");
    ASSERT_NE(e, nullptr);
    KvBufferView view;
    ASSERT_EQ(KvObject_GetBuffer(e, &view, KvBUF_SIMPLE), 0) << pendingMessage();
    // The length is passed explicitly because a buffer need not end in a zero byte.
    EXPECT_EQ(std::string(static_cast<char *>(view.data), 2), "ab");
    KvErr_SetString(KvExc_ValueError, "pending before");
    KvBuffer_Release(&view);  // the hook's KeyError is reported, the pending error stays
    EXPECT_EQ(pendingMessage(), "ValueError: pending before");
    // The owner field is cleared even though the hook raised, so the record does not look as if it
    // still held the object.
    EXPECT_EQ(view.obj, nullptr);
}

}  // namespace

// tests/capi/buffer_test.cpp: the native buffer protocol — request and release, the filling
// of plain byte views, contiguity rules, stride filling, element-wise copies between views
// and flat memory, and the legacy pointer access.

#include <gtest/gtest.h>

#include <cstring>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

// Exercises buffer views in two ways: views requested from real bytes and bytearray objects, and
// view records laid out by hand over local arrays. The hand-made ones let the layout and copy
// functions be checked against strides that are easy to work out on paper. A view refers to its
// data, shape and strides through pointers, so those must outlive each call that uses it. Failure
// cases check the return value and usually the pending error's text as well.
class Buffers : public kvtest::KavrelCode {};

/// A view record over caller-owned arrays, for the layout rules.
struct Layout {
    // The view points into these two arrays, so a copied Layout would still refer to the arrays of
    // the object it was copied from.
    Kv_ssize_t shape[2];
    Kv_ssize_t strides[2];
    KvBufferView view{};
    Layout(Kv_ssize_t rows, Kv_ssize_t cols, Kv_ssize_t s0, Kv_ssize_t s1, Kv_ssize_t itemsize = 4)
        : shape{rows, cols}, strides{s0, s1} {
        view.itemsize = itemsize;
        view.ndim = 2;
        view.shape = shape;
        view.strides = strides;
        // The length counts items and ignores gaps between them: 2 x 3 items of 4 bytes give 24
        // whatever the strides. A zero extent makes it 0.
        view.byte_len = rows * cols * itemsize;
    }
};

TEST_F(Buffers, RequestFlagsAndRelease) {
    KvObject *b = KvBytes_FromString("abc");
    KvBufferView view;
    // KvBUF_READ alone is refused as a request, whereas the combination with KvBUF_WRITE below is
    // accepted, even for a bytes object.
    EXPECT_EQ(KvObject_GetBuffer(b, &view, KvBUF_READ), -1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_SystemError));
    // Searching from position 0 can match only at the start, so the test pins the prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/abstract:", 0), 0u);
    ASSERT_EQ(KvObject_GetBuffer(b, &view, KvBUF_READ | KvBUF_WRITE), 0) << pendingMessage();
    EXPECT_EQ(view.obj, b);
    KvBuffer_Release(&view);
    EXPECT_EQ(view.obj, nullptr);
    KvBuffer_Release(&view);  // a second release does nothing

    EXPECT_EQ(KvObject_GetBuffer(Kv_None, &view, KvBUF_SIMPLE), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: a bytes-like object is required, not 'NoneType'");
    void *p;
    Kv_ssize_t n;
    EXPECT_EQ(KvObject_AsWriteBuffer(b, &p, &n), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: expected a writable bytes-like object");
    EXPECT_EQ(KvObject_CheckReadBuffer(b), 1);
    EXPECT_EQ(KvObject_CheckReadBuffer(Kv_None), 0);
    Kv_DECREF(b);
}

TEST_F(Buffers, FillInfo) {
    char data[4] = {1, 2, 3, 4};
    KvBufferView view;
    ASSERT_EQ(KvBuffer_FillInfo(&view, nullptr, data, 4, 0, KvBUF_FULL_RO), 0);
    EXPECT_STREQ(view.format, "B");
    EXPECT_EQ(view.ndim, 1);
    // Shape and strides point at fields of the view itself, which saves separate arrays for one
    // dimension. A copy of the record would therefore still point into the original.
    EXPECT_EQ(view.shape, &view.byte_len);
    EXPECT_EQ(view.strides, &view.itemsize);
    // KvBUF_ND asks for the shape alone, so strides and format stay null.
    ASSERT_EQ(KvBuffer_FillInfo(&view, nullptr, data, 4, 0, KvBUF_ND), 0);
    EXPECT_EQ(view.strides, nullptr);
    EXPECT_EQ(view.format, nullptr);
    // The fifth argument marks the memory read-only, which conflicts with a writable request.
    EXPECT_EQ(KvBuffer_FillInfo(&view, nullptr, data, 4, 1, KvBUF_WRITABLE), -1);
    EXPECT_EQ(pendingMessage(), "BufferError: Object is not writable.");
    EXPECT_EQ(KvBuffer_FillInfo(nullptr, nullptr, data, 4, 0, 0), -1);
    EXPECT_EQ(pendingMessage(), "BufferError: KvBuffer_FillInfo: view==NULL argument is obsolete");
}

// For 2 x 3 items of 4 bytes, row order needs strides 3 * 4 = 12 and 4, and column order needs 4
// and 2 * 4 = 8. Strides of 24 and 8 leave gaps, so they fit neither.
TEST_F(Buffers, Contiguity) {
    struct Row {
        Layout layout;
        int c, f;
    } rows[] = {
        {Layout(2, 3, 12, 4), 1, 0},
        {Layout(2, 3, 4, 8), 0, 1},
        {Layout(1, 3, 100, 4), 1, 1},  // an extent of 1 never decides
        {Layout(0, 3, 7, 5), 1, 1},  // no bytes: contiguous whatever the strides
        {Layout(2, 3, 24, 8), 0, 0},
    };
    for (Row &r : rows) {
        EXPECT_EQ(KvBuffer_IsContiguous(&r.layout.view, 'C'), r.c) << r.layout.strides[0];
        EXPECT_EQ(KvBuffer_IsContiguous(&r.layout.view, 'F'), r.f) << r.layout.strides[0];
        // 'A' accepts either order; an unknown order letter answers 0.
        EXPECT_EQ(KvBuffer_IsContiguous(&r.layout.view, 'A'), r.c || r.f);
        EXPECT_EQ(KvBuffer_IsContiguous(&r.layout.view, 'X'), 0);
    }
    Kv_ssize_t shape[2] = {2, 3}, strides[2];
    KvBuffer_FillContiguousStrides(2, shape, strides, 4, 'C');
    EXPECT_EQ(strides[0], 12);
    EXPECT_EQ(strides[1], 4);
    KvBuffer_FillContiguousStrides(2, shape, strides, 4, 'F');
    EXPECT_EQ(strides[0], 4);
    EXPECT_EQ(strides[1], 8);
}

TEST_F(Buffers, CopiesBetweenLayouts) {
    // A 2 x 3 column-major view of bytes: copying out in row order transposes the memory.
    char mem[6] = {'a', 'd', 'b', 'e', 'c', 'f'};
    // Strides 1 and 2 put item (i, j) at offset i + 2j, so the first row is read from offsets 0, 2
    // and 4: a, b, c.
    Layout f(2, 3, 1, 2, 1);
    f.view.data = mem;
    char out[6];
    ASSERT_EQ(KvBuffer_ToContiguous(out, &f.view, 6, 'C'), 0);
    EXPECT_EQ(std::string(out, 6), "abcdef");
    // 'A' keeps the order of a column-major view, so the bytes come out exactly as they lie in
    // memory.
    ASSERT_EQ(KvBuffer_ToContiguous(out, &f.view, 6, 'A'), 0);
    EXPECT_EQ(std::string(out, 6), std::string(mem, 6));
    EXPECT_EQ(KvBuffer_ToContiguous(out, &f.view, 5, 'C'), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: KvBuffer_ToContiguous: len != view->len");
    EXPECT_EQ(KvBuffer_ToContiguous(out, &f.view, 6, 'X'), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: order must be 'C', 'F' or 'A'");

    // Every second int of a strided view; a trailing partial item is left alone.
    int32_t ints[6] = {0, 0, 0, 0, 0, 0};
    Kv_ssize_t shape = 3, stride = 8;
    KvBufferView strided{};
    strided.data = ints;
    strided.itemsize = 4;
    strided.ndim = 1;
    strided.shape = &shape;
    strided.strides = &stride;
    strided.byte_len = 12;
    const int32_t src[3] = {7, 8, 9};
    // Ten bytes hold two whole 4-byte items. They land at byte offsets 0 and 8, which are ints[0]
    // and ints[2], and the two bytes left over do not touch ints[4].
    ASSERT_EQ(KvBuffer_FromContiguous(&strided, src, 10, 'C'), 0);
    EXPECT_EQ(ints[0], 7);
    EXPECT_EQ(ints[2], 8);
    EXPECT_EQ(ints[4], 0);

    KvObject *dst = KvByteArray_FromStringAndSize("......", 6);
    KvObject *from = KvBytes_FromString("xyz");
    // The source may be shorter than the destination: three bytes are replaced and the tail keeps
    // its dots.
    ASSERT_EQ(KvObject_CopyData(dst, from), 0) << pendingMessage();
    EXPECT_STREQ(KvByteArray_AsString(dst), "xyz...");
    EXPECT_EQ(KvObject_CopyData(from, dst), -1);  // bytes cannot be written
    // The message is not read here, so the error is cleared by hand before the next call.
    KvErr_Clear();
    KvObject *small = KvByteArray_FromStringAndSize("..", 2);
    EXPECT_EQ(KvObject_CopyData(small, from), -1);
    EXPECT_EQ(pendingMessage(), "BufferError: destination is too small to receive data from source");
    Kv_DECREF(small);
    Kv_DECREF(from);
    Kv_DECREF(dst);
}

}  // namespace

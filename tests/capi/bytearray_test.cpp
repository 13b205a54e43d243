// tests/capi/bytearray_test.cpp: bytearray storage seen from native code — the growth rule,
// the front offset, shrinking when the allocator refuses, a bytearray freed while views of
// it are open, the separator of a large join, and the native constructors.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "fail_alloc.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

// The tests make a bytearray through the native calls or from Kavrel code, then check its text
// together with the struct fields behind it: ob_bufsize for the storage held, and the distance
// from ob_bufdata to ob_first for bytes dropped at the front. rec supplies the struct view that
// frontOffset and the tests read. Objects made natively are released by hand, and pendingMessage
// is read straight after the call that failed.
class ByteArrays : public kvtest::KavrelCode {};

KvByteArrayObject *rec(KvObject *o) { return reinterpret_cast<KvByteArrayObject *>(o); }
Kv_ssize_t frontOffset(KvObject *o) { return rec(o)->ob_first - rec(o)->ob_bufdata; }

TEST_F(ByteArrays, GrowthReallocatesOnlyAtTheRuleLengths) {
    KvObject *b = KvByteArray_FromStringAndSize(nullptr, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(rec(b)->ob_bufsize, 0);
    std::vector<Kv_ssize_t> grownAt;
    for (Kv_ssize_t n = 1; n <= 200; ++n) {
        Kv_ssize_t before = rec(b)->ob_bufsize;
        ASSERT_EQ(KvByteArray_Resize(b, n), 0);
        // A change in ob_bufsize marks a reallocation. Growing at 9 and next at 17 means that the
        // room taken at 9 lasted through length 16.
        if (rec(b)->ob_bufsize != before) grownAt.push_back(n);
        EXPECT_EQ(KvByteArray_AsString(b)[n], 0);
    }
    const std::vector<Kv_ssize_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 26, 36, 47, 59, 73, 89, 107, 127, 149, 174};
    EXPECT_EQ(grownAt, want);
    Kv_DECREF(b);
}

TEST_F(ByteArrays, FrontDeletionKeepsStorageUntilTheNextReallocation) {
    KvObject *b = KvByteArray_FromStringAndSize("abcdef", 6);
    ASSERT_EQ(_KvByteArray_SetSlice(b, 0, 2, nullptr), 0);
    EXPECT_EQ(frontOffset(b), 2);
    EXPECT_EQ(rec(b)->ob_bufsize, 6);
    EXPECT_STREQ(KvByteArray_AsString(b), "cdef");
    // Five bytes behind an offset of 2 need 7 places and the storage holds 6, so the contents move
    // and the offset drops to 0. The fifth byte has no set value, hence the comparison of four
    // below.
    ASSERT_EQ(KvByteArray_Resize(b, 5), 0);
    EXPECT_EQ(frontOffset(b), 0);
    EXPECT_EQ(rec(b)->ob_bufsize, 8);
    EXPECT_EQ(std::string(KvByteArray_AsString(b), 4), "cdef");
    Kv_DECREF(b);
}

TEST_F(ByteArrays, ShrinkWhoseReallocationFailsKeepsTheLargerStorage) {
    struct Shrink {
        Kv_ssize_t lo, hi;
        const char *left;
    } cases[] = {
        {10, 100, "0123456789"},     // the tail goes
        {0, 90, "0123456789"},       // the front goes
        {2, 92, "0123456789"},       // the middle goes: the tail moves down
    };
    std::string text;
    // The digits repeat every ten bytes, so each case leaves the same text: {2, 92} keeps 0 and 1
    // from the front and bytes 92 to 99, which are 2 to 9.
    for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 10);
    for (const Shrink &c : cases) {
        KvObject *b = KvByteArray_FromStringAndSize(text.data(), 100);
        int rc;
        {
            // The scope ends before the checks below, so the refusal is aimed at the slice
            // deletion alone. fired has to be read while the object lives.
            kvtest::FailNthAllocation fail(1);
            rc = _KvByteArray_SetSlice(b, c.lo, c.hi, nullptr);
            EXPECT_TRUE(fail.fired()) << c.lo;
        }
        EXPECT_EQ(rc, 0) << pendingMessage();
        EXPECT_EQ(KvByteArray_Size(b), 10);
        EXPECT_EQ(rec(b)->ob_bufsize, 100);
        EXPECT_STREQ(KvByteArray_AsString(b), c.left);
        Kv_DECREF(b);
    }
}

TEST_F(ByteArrays, FreedWithOpenViewsKeepsTheirBytes) {
    KvObject *b = KvByteArray_FromStringAndSize("still here", 10);
    KvBufferView view;
    ASSERT_EQ(KvObject_GetBuffer(b, &view, KvBUF_SIMPLE), 0);
    // Misbehaving native code drops the view's reference without releasing it.
    view.obj = nullptr;
    // Two references exist here, one from the creation and one taken for the view. Dropping both
    // destroys the bytearray while the view still counts as open.
    Kv_DECREF(b);
    Kv_DECREF(b);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(std::string(static_cast<char *>(view.data), 10), "still here");
    // The storage is a bytes object that nothing owns any more: give it back now that the view
    // is done with it.
    KvObject *storage =
        reinterpret_cast<KvObject *>(static_cast<char *>(view.data) - offsetof(KvBytesObject, ob_sval));
    // Nothing was deleted from the front, so view.data points at ob_sval itself and the
    // subtraction lands on the start of the object.
    ASSERT_TRUE(KvBytes_Check(storage));
    EXPECT_EQ(KV_REFCNT(storage), 1);
    Kv_DECREF(storage);
}

TEST_F(ByteArrays, LargeJoinUsesTheSeparatorAsItWas) {
    exec("parts = [b'x' * 600000, b'y' * 600000]\n"
         "sep = bytearray(b'--')\n"
         "joined = sep.join(parts)\n");
    EXPECT_EQ(eval("(type(joined).__name__, len(joined), joined[599998:600004])"),
              "('bytearray', 1200002, bytearray(b'xx--yy'))");
    EXPECT_EQ(eval("len(sep.join([bytearray(700000), b'z' * 700000]))"), "1400002");
}

TEST_F(ByteArrays, NativeConstructors) {
    EXPECT_EQ(KvByteArray_FromStringAndSize(nullptr, -1), nullptr);
    EXPECT_EQ(pendingMessage(), "SystemError: Negative size passed to KvByteArray_FromStringAndSize");
    KvObject *a = KvByteArray_FromStringAndSize("ab", 2);
    KvObject *c = KvBytes_FromString("cd");
    KvObject *ac = KvByteArray_Concat(a, c);
    ASSERT_NE(ac, nullptr);
    EXPECT_STREQ(KvByteArray_AsString(ac), "abcd");
    EXPECT_EQ(KvByteArray_Concat(a, Kv_None), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: can't concat NoneType to bytearray");
    KvObject *list = KvList_New(0);
    KvList_Append(list, c);
    // Despite its name, fromList is made from c, the bytes object, so its size of 2 counts "cd".
    // The list is tried next and fails because its item is bytes, not an integer.
    KvObject *fromList = KvByteArray_FromObject(c);
    ASSERT_NE(fromList, nullptr);
    EXPECT_EQ(KvByteArray_Size(fromList), 2);
    EXPECT_EQ(KvByteArray_FromObject(list), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: 'bytes' object cannot be interpreted as an integer");
    // The call takes over the reference to the new bytes object, so the list below releases just
    // the bytearray.
    KvObject *stolen = _KvByteArray_FromBytesSteal(KvBytes_FromStringAndSize("storage", 7));
    ASSERT_NE(stolen, nullptr);
    EXPECT_STREQ(KvByteArray_AsString(stolen), "storage");
    for (KvObject *o : {a, c, ac, list, fromList, stolen}) Kv_DECREF(o);
}

}  // namespace

// tests/capi/operator_test.cpp: _operator._compare_digest over buffer exporters that no core
// type can stand in for: one that answers even a simple request with two dimensions, and
// checks that every view it handed out was released again.

#include <gtest/gtest.h>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

/// Exports four static bytes as a 2 x 2 grid, whatever the request; counts open views.
struct GridObject {
    KvObject ob_base;
};

char gridBytes[4] = {'a', 'b', 'c', 'd'};
Kv_ssize_t gridShape[2] = {2, 2};
Kv_ssize_t gridStrides[2] = {2, 1};
int openViews = 0;

int gridGet(KvObject *self, KvBufferView *view, int) {
    view->obj = Kv_NEWREF(self);
    view->data = gridBytes;
    view->byte_len = 4;
    view->itemsize = 1;
    view->readonly = 1;
    view->ndim = 2;
    view->format = nullptr;
    view->shape = gridShape;
    view->strides = gridStrides;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
    openViews++;
    return 0;
}
void gridRelease(KvObject *, KvBufferView *) { openViews--; }

KvBufferSuite gridBuf = {.bf_getbuffer = gridGet, .bf_releasebuffer = gridRelease};
KvTypeObject GridType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                         .tp_name = "Grid",
                         .tp_basicsize = sizeof(GridObject),
                         .tp_as_buf = &gridBuf,
                         .tp_flags = Kv_TPFLAGS_DEFAULT};
GridObject grid = {KvObject_HEAD_INIT(&GridType)};

class CompareDigest : public kvtest::KavrelCode {
public:
    void SetUp() override {
        KavrelCode::SetUp();
        ASSERT_EQ(KvType_Ready(&GridType), 0);
        KvDict_SetItemString(globals, "grid", reinterpret_cast<KvObject *>(&grid));
        exec("from _operator import _compare_digest\n");
        openViews = 0;
    }
};

TEST_F(CompareDigest, RefusesTwoDimensionalBuffersOnEitherSide) {
    const struct {
        const char *expr, *want;
    } cases[] = {
        {"_compare_digest(grid, b'abcd')", "BufferError: Buffer must be single dimension"},
        {"_compare_digest(b'abcd', grid)", "BufferError: Buffer must be single dimension"},
        {"_compare_digest(bytearray(b'abcd'), grid)", "BufferError: Buffer must be single dimension"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(eval(c.expr), c.want) << c.expr;
        EXPECT_EQ(openViews, 0) << c.expr << ": a view was left open";
    }
}

class MethodCaller : public kvtest::KavrelCode {};

// Below eight arguments in all (the name and the keywords counted), methodcaller calls
// through its own vectorcall pointer; from eight on it has none and the call slot gives the same results.
TEST_F(MethodCaller, VectorcallPointerOnlyForFewArguments) {
    exec("from _operator import methodcaller\n"
         "class R:\n"
         "    def m(self, *a, **k):\n"
         "        return a, k\n"
         "small = methodcaller('m', 1, 2, 3, 4, 5, x=6)\n"
         "large = methodcaller('m', 1, 2, 3, 4, 5, x=6, y=7)\n");
    KvObject *small = KvDict_GetItemString(globals, "small");
    KvObject *large = KvDict_GetItemString(globals, "large");
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_NE(KvVectorcall_Function(small), nullptr);
    EXPECT_EQ(KvVectorcall_Function(large), nullptr);
    EXPECT_EQ(eval("small(R())"), "((1, 2, 3, 4, 5), {'x': 6})");
    EXPECT_EQ(eval("large(R())"), "((1, 2, 3, 4, 5), {'x': 6, 'y': 7})");
}

}  // namespace

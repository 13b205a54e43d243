// tests/capi/memoryview_struct_test.cpp: memoryview equality for item formats that the
// view does not read natively, which goes through the struct module. A small native
// exporter hands out three 16-bit items under a format of the test's choosing.

#include <gtest/gtest.h>

#include <cstring>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

struct Exporter {
    KvObject ob_base;
    const char *format;
    Kv_ssize_t shape;
    Kv_ssize_t stride;
    char data[6];
};

int exporterGetBuffer(KvObject *self, KvBufferView *view, int) noexcept {
    auto *e = reinterpret_cast<Exporter *>(self);
    view->data = e->data;
    view->obj = Kv_NewRef(self);
    view->byte_len = sizeof e->data;
    view->itemsize = 2;
    view->readonly = 1;
    view->ndim = 1;
    view->format = const_cast<char *>(e->format);
    view->shape = &e->shape;
    view->strides = &e->stride;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
    return 0;
}

KvSlotEntry exporterSlots[] = {
    {Kv_bf_getbuffer, reinterpret_cast<void *>(exporterGetBuffer)},
    {0, nullptr},
};

KvType_Spec exporterSpec = {"memoryview_struct_test.Exporter", static_cast<int32_t>(sizeof(Exporter)), 0,
                            Kv_TPFLAGS_DEFAULT, exporterSlots};

class ForeignFormats : public kvtest::KavrelCode {
protected:
    void SetUp() override {
        KavrelCode::SetUp();
        type_ = reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&exporterSpec));
        ASSERT_NE(type_, nullptr) << kvtest::pendingMessage();
    }
    void TearDown() override {
        Kv_XDECREF(reinterpret_cast<KvObject *>(type_));
        KavrelCode::TearDown();
    }
    /// Binds `name` to an exporter of three items given as raw bytes.
    void bind(const char *name, const char *format, const char (&bytes)[7]) {
        auto *e = reinterpret_cast<Exporter *>(type_->tp_alloc(type_, 0));
        ASSERT_NE(e, nullptr);
        e->format = format;
        e->shape = 3;
        e->stride = 2;
        std::memcpy(e->data, bytes, 6);
        KvDict_SetItemString(globals, name, reinterpret_cast<KvObject *>(e));
        Kv_DECREF(reinterpret_cast<KvObject *>(e));
    }
    KvTypeObject *type_ = nullptr;
};

TEST_F(ForeignFormats, EqualityGoesThroughStruct) {
    bind("big", ">h", "\x00\x01\xff\xfe\x01\x00");      // 1, -2, 256 big-endian
    bind("other", ">h", "\x00\x01\xff\xfe\x01\x01");    // 1, -2, 257
    bind("little", "<h", "\x01\x00\xfe\xff\x00\x01");   // the same values little-endian
    bind("refused", "h!", "\x01\x00\xfe\xff\x00\x01");  // a format struct does not accept
    exec("native = memoryview(bytearray(6)).cast('h')\n"
         "native[0] = 1\nnative[1] = -2\nnative[2] = 256\n");
    const Case cases[] = {
        {"memoryview(big) == native", "True"},
        {"native == memoryview(big)", "True"},
        {"memoryview(big) != native", "False"},
        {"memoryview(big) == memoryview(little)", "True"},
        {"memoryview(big) == memoryview(other)", "False"},
        {"memoryview(other) != native", "True"},
        {"memoryview(big) == big", "True"},
        {"memoryview(refused) == native", "False"},
        {"memoryview(refused) == memoryview(refused)", "False"},
        // Only equality uses struct: reading items of such a format stays unsupported.
        {"memoryview(big)[0]", "NotImplementedError: memoryview: unsupported format >h"},
        {"memoryview(big).tolist()", "NotImplementedError: memoryview: unsupported format >h"},
    };
    runTable(cases);
}

}  // namespace

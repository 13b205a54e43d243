// _xmltree checks the expat function table that kvexpat lends before it uses it: a table of
// another release or layout stops the import with ImportError, a longer table from a later
// producer is accepted. Each case puts a stand-in kvexpat module, holding a doctored copy of the
// real table, in front of the import of a fresh _xmltree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "../../Modules/kvexpat/expat_capi.h"
#include "test_support.h"

namespace {

std::string pendingMessage() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "";
    KvObject *s = KvObject_Str(exc);
    std::string out = std::string(KV_TYPE(exc)->tp_name) + ": " + (s ? KvUnicode_AsUTF8(s) : "?");
    Kv_XDECREF(s);
    Kv_DECREF(exc);
    return out;
}

class XmlCapsule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kvtest::prependToPath({KV_EXT_DIR, KV_SOURCE_DIR "/Lib"}));
        real_ = KvImport_ImportModule("kvexpat");
        ASSERT_NE(real_, nullptr) << pendingMessage();
        KvObject *capsule = KvObject_GetAttrString(real_, "expat_CAPI");
        ASSERT_NE(capsule, nullptr);
        auto *table = static_cast<ExpatApiTable *>(KvCapsule_GetPointer(capsule, KV_EXPAT_CAPSULE_NAME));
        Kv_DECREF(capsule);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->size, static_cast<int32_t>(sizeof(ExpatApiTable)));
        original_ = *table;
    }
    void TearDown() override {
        KvObject *modules = KvImport_GetModuleDict();
        KvDict_SetItemString(modules, "kvexpat", real_);
        if (KvDict_GetItemString(modules, "_xmltree")) KvDict_DelItemString(modules, "_xmltree");
        Kv_XDECREF(real_);
    }

    /// Imports a fresh _xmltree over a stand-in kvexpat whose table `edit` changed. The import's
    /// outcome: "" on success, else "Type: message".
    std::string importWith(const std::function<void(ExpatApiTable *)> &edit, size_t extraBytes = 0) {
        storage_.assign(sizeof(ExpatApiTable) + extraBytes, 0);
        auto *table = reinterpret_cast<ExpatApiTable *>(storage_.data());
        *table = original_;
        edit(table);
        KvObject *fake = KvModule_New("kvexpat");
        KvObject *capsule = KvCapsule_New(table, KV_EXPAT_CAPSULE_NAME, nullptr);
        EXPECT_TRUE(fake && capsule);
        EXPECT_EQ(KvModule_AddObjectRef(fake, "expat_CAPI", capsule), 0);
        Kv_DECREF(capsule);
        KvObject *modules = KvImport_GetModuleDict();
        KvDict_SetItemString(modules, "kvexpat", fake);
        Kv_DECREF(fake);
        if (KvDict_GetItemString(modules, "_xmltree")) KvDict_DelItemString(modules, "_xmltree");
        KvObject *mod = KvImport_ImportModule("_xmltree");
        std::string outcome = mod ? "" : pendingMessage();
        if (mod) {
            // A module that accepted the table must also work through it.
            KvObject *parser = KvObject_CallMethod(mod, "XMLParser", nullptr);
            KvObject *fed = parser ? KvObject_CallMethod(parser, "feed", "y", "<a>x</a>") : nullptr;
            KvObject *root = fed ? KvObject_CallMethod(parser, "close", nullptr) : nullptr;
            if (!root) outcome = "parse failed: " + pendingMessage();
            Kv_XDECREF(root);
            Kv_XDECREF(fed);
            Kv_XDECREF(parser);
        }
        Kv_XDECREF(mod);
        KvDict_SetItemString(modules, "kvexpat", real_);
        return outcome;
    }

    KvObject *real_ = nullptr;
    ExpatApiTable original_{};
    std::vector<unsigned char> storage_;
};

TEST_F(XmlCapsule, AcceptsTheTableItWasBuiltFor) {
    EXPECT_EQ(importWith([](ExpatApiTable *) {}), "");
}

TEST_F(XmlCapsule, AcceptsALongerTableFromALaterProducer) {
    EXPECT_EQ(importWith([](ExpatApiTable *t) { t->size += static_cast<int32_t>(sizeof(void *)); }, sizeof(void *)),
              "");
}

TEST_F(XmlCapsule, RefusesAnotherReleaseOrLayout) {
    const std::string refused = "ImportError: kvexpat version is incompatible";
    EXPECT_EQ(importWith([](ExpatApiTable *t) { t->micro += 1; }), refused);
    EXPECT_EQ(importWith([](ExpatApiTable *t) { t->minor += 1; }), refused);
    EXPECT_EQ(importWith([](ExpatApiTable *t) { t->major = 3; }), refused);
    EXPECT_EQ(importWith([](ExpatApiTable *t) { t->size -= 1; }), refused);
    EXPECT_EQ(importWith([](ExpatApiTable *t) { t->size = -1; }), "");   // read unsigned: huge, accepted
    EXPECT_EQ(importWith([](ExpatApiTable *t) { t->magic = "kvexpat.expat_CAPI 1.0"; }), refused);
}

TEST_F(XmlCapsule, RefusesACapsuleOfAnotherName) {
    KvObject *fake = KvModule_New("kvexpat");
    static int dummy;
    KvObject *capsule = KvCapsule_New(&dummy, "other.capsule", nullptr);
    ASSERT_EQ(KvModule_AddObjectRef(fake, "expat_CAPI", capsule), 0);
    Kv_DECREF(capsule);
    KvObject *modules = KvImport_GetModuleDict();
    KvDict_SetItemString(modules, "kvexpat", fake);
    Kv_DECREF(fake);
    EXPECT_EQ(KvImport_ImportModule("_xmltree"), nullptr);
    EXPECT_NE(pendingMessage(), "");
}

}  // namespace

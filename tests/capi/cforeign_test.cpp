// tests/capi/cforeign_test.cpp: what the _cforeign module hands to libffi for structures:
// the element lists (base members first, small structures' arrays spelled out item by item)
// checked against libffi's own layout and used for real by-value calls, and the parameter
// objects that pass a structure by value (its own memory when small, a copy otherwise).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kavrel.h"
#include "test_support.h"
#include "../../Modules/_cforeign/cforeign.h"

namespace {

using kv::cforeign::CArgObject;
using kv::cforeign::CDataObject;
using kv::cforeign::ForeignState;
using kv::cforeign::StgInfo;

// Base for the tests below. SetUp gives each test a new globals dict and runs source in it that
// defines the simple types. A test then adds its own classes through run, fetches objects with
// name and reads a class's layout record with info.
class CForeign : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test, but sys.path outlives the fixture object, so without this
        // flag the two directories would be inserted again for each test. The flag is set after
        // both inserts, so a failed assertion leaves it false.
        static bool pathDone = false;
        if (!pathDone) {
            KvObject *path = KvSys_GetObject("path");
            ASSERT_NE(path, nullptr);
            // Both directories go in at index 0, so the second one, KV_EXT_DIR, ends up ahead of
            // KV_LIB_DIR.
            for (const char *dir : {KV_LIB_DIR, KV_EXT_DIR}) {
                KvObject *d = KvUnicode_FromString(dir);
                ASSERT_EQ(KvList_Insert(path, 0, d), 0);
                Kv_DECREF(d);
            }
            pathDone = true;
        }
        module_ = KvImport_ImportModule("_cforeign");
        ASSERT_NE(module_, nullptr) << kvtest::pendingMessage();
        globals_ = KvDict_New();
        KvObject *builtins = KvImport_ImportModule("builtins");
        ASSERT_NE(builtins, nullptr);
        KvDict_SetItemString(globals_, "__builtins__", builtins);
        Kv_DECREF(builtins);
        run("from _cforeign import Structure, _SimpleCData\n"
            "class c_int(_SimpleCData):\n    _type_ = 'i'\n"
            "class c_char(_SimpleCData):\n    _type_ = 'c'\n"
            "class c_short(_SimpleCData):\n    _type_ = 'h'\n"
            "class c_double(_SimpleCData):\n    _type_ = 'd'\n");
    }
    // gtest calls TearDown even when an assertion in SetUp stopped it early, so either pointer may
    // still be null here.
    void TearDown() override {
        Kv_XDECREF(globals_);
        Kv_XDECREF(module_);
    }
    // The same dict serves as globals and locals, so classes made by one call are visible to the
    // next and to name(). A failed assertion leaves run alone; the calling test goes on.
    void run(const char *source) {
        KvObject *r = KvRun_String(source, Kv_file_input, globals_, globals_);
        ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
        Kv_DECREF(r);
    }
    // The tests do not release the result; it stays alive through globals_.
    KvObject *name(const char *n) { return KvDict_GetItemString(globals_, n); }
    ForeignState *state() { return static_cast<ForeignState *>(KvModule_GetState(module_)); }
    // The record lies in the part of the class object that the metatype adds, so n must name a
    // class such as "Q", not an instance such as "q".
    StgInfo *info(const char *n) {
        ForeignState *st = state();
        return static_cast<StgInfo *>(KvObject_GetTypeData(name(n), st->ctype_meta));
    }

    KvObject *module_ = nullptr;
    KvObject *globals_ = nullptr;
};

struct Quad {
    int32_t v[4];
};
int32_t sumQuad(Quad q) { return q.v[0] + q.v[1] + q.v[2] + q.v[3]; }

// The members force padding: where double aligns to 8, c is at 0, d at 8 and s at 16, and the size
// rounds up to 24.
struct Mixed {
    char c;
    double d;
    int16_t s;
};
double mixedValue(Mixed m) { return m.d * 10 + m.s + m.c; }

// libffi's own layout of the record, and a call through it with the instance's bytes.
template <class R, class A>
R callByValue(R (*fn)(A), ffi_type *argType, ffi_type *resultType, void *argBytes) {
    // ffi_prep_cif also works out size and alignment of a structure type whose size is still 0, so
    // checks on those fields belong after this call.
    ffi_cif cif;
    ffi_type *types[] = {argType};
    EXPECT_EQ(ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 1, resultType, types), FFI_OK);
    void *values[] = {argBytes};
    // libffi widens small integer results to a whole ffi_arg, so the buffer must hold at least one
    // even for an int32_t. The copy below takes just the bytes of R.
    ffi_arg raw[2] = {};
    R result;
    ffi_call(&cif, reinterpret_cast<void (*)()>(fn), raw, values);
    std::memcpy(&result, raw, sizeof result);
    return result;
}

TEST_F(CForeign, SmallStructureSpellsOutItsArrayItemByItem) {
    run("class Q(Structure):\n    _fields_ = [('v', c_int * 4)]\nq = Q((1, 2, 3, 40))\n");
    StgInfo *q = info("Q");
    StgInfo *i = info("c_int");
    ASSERT_TRUE(q && q->initialized && i);
    EXPECT_EQ(q->size, 16);
    EXPECT_EQ(q->length, 1);
    EXPECT_EQ(q->ffi.type, FFI_TYPE_STRUCT);
    // The one field is an array, so the outer list has a single entry, itself a structure type
    // with four int entries. Both lists end with a null pointer, which is how libffi finds their
    // end.
    ffi_type *arr = q->ffi.elements[0];
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->type, FFI_TYPE_STRUCT);
    EXPECT_EQ(arr->size, 16u);
    // Addresses are compared, so the entries must be c_int's own record and not an equal copy.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(arr->elements[k], &i->ffi);
    EXPECT_EQ(arr->elements[4], nullptr);
    EXPECT_EQ(q->ffi.elements[1], nullptr);
    auto *inst = reinterpret_cast<CDataObject *>(name("q"));
    // 1 + 2 + 3 + 40 = 46, read by native code from the instance's own bytes.
    EXPECT_EQ(callByValue(sumQuad, &q->ffi, &ffi_type_sint32, inst->data), 46);
    EXPECT_EQ(q->ffi.size, 16u);   // libffi agrees with the layout
    EXPECT_EQ(q->ffi.alignment, 4);
}

TEST_F(CForeign, LargerStructureKeepsTheArrayRecord) {
    run("class Q5(Structure):\n    _fields_ = [('v', c_int * 4), ('w', c_int)]\n");
    StgInfo *q = info("Q5");
    // The multiplication is evaluated a second time here, so the address check below also needs
    // c_int * 4 to give the same class both times.
    run("A4 = c_int * 4\n");
    EXPECT_EQ(q->size, 20);
    EXPECT_EQ(q->ffi.elements[0], &info("A4")->ffi);
    EXPECT_EQ(q->ffi.elements[1], &info("c_int")->ffi);
    EXPECT_EQ(q->ffi.elements[2], nullptr);
}

TEST_F(CForeign, GapsAndBaseMembersAsLibffiSeesThem) {
    run("class M(Structure):\n    _fields_ = [('c', c_char), ('d', c_double), ('s', c_short)]\n"
        "m = M(b'\\x03', 2.5, 7)\n"
        "class Base(Structure):\n    _fields_ = [('a', c_int)]\n"
        "class Derived(Base):\n    _fields_ = [('b', c_short)]\n");
    StgInfo *m = info("M");
    EXPECT_EQ(m->size, static_cast<int64_t>(sizeof(Mixed)));
    EXPECT_EQ(m->align, static_cast<int64_t>(alignof(Mixed)));
    auto *inst = reinterpret_cast<CDataObject *>(name("m"));
    // d = 2.5 counts ten times, so the sum is 25 + 7 + 3 = 35. A member read from a wrong offset
    // would change it.
    EXPECT_EQ(callByValue(mixedValue, &m->ffi, &ffi_type_double, inst->data), 25.0 + 7 + 3);
    StgInfo *d = info("Derived");
    // The inherited a is counted and comes first. With a at 0 and b at 4, the end at 6 is padded
    // to 8 to suit the 4-byte alignment of a.
    EXPECT_EQ(d->length, 2);
    EXPECT_EQ(d->ffi.elements[0], &info("c_int")->ffi);
    EXPECT_EQ(d->ffi.elements[1], &info("c_short")->ffi);
    EXPECT_EQ(d->ffi.elements[2], nullptr);
    EXPECT_EQ(d->size, 8);
}

TEST_F(CForeign, ByValueParameterUsesOwnMemoryOnlyWhenSmall) {
    run("class P(Structure):\n    _fields_ = [('a', c_int)]\np = P(5)\n"
        "class Q(Structure):\n    _fields_ = [('a', c_double), ('b', c_double)]\nq = Q(1.0, 2.0)\n");
    ForeignState *st = state();
    KvObject *p = name("p");
    // P takes 4 bytes, so value.p points straight into the instance, and obj is that same
    // instance.
    CArgObject *small = info("P")->param_maker(st, p);
    ASSERT_NE(small, nullptr) << kvtest::pendingMessage();
    EXPECT_STREQ(small->tag, "V");
    EXPECT_EQ(small->value.p, reinterpret_cast<CDataObject *>(p)->data);
    EXPECT_EQ(small->obj, p);
    EXPECT_EQ(small->struct_size, 4);
    Kv_DECREF(small);
    KvObject *q = name("q");
    // Q takes 16 bytes and gets a copy: the address differs while the bytes match, and obj is a
    // struct_param_type object in place of q.
    CArgObject *big = info("Q")->param_maker(st, q);
    ASSERT_NE(big, nullptr) << kvtest::pendingMessage();
    auto *qd = reinterpret_cast<CDataObject *>(q);
    EXPECT_NE(big->value.p, qd->data);
    EXPECT_EQ(std::memcmp(big->value.p, qd->data, 16), 0);
    EXPECT_EQ(KV_TYPE(big->obj), st->struct_param_type);
    Kv_DECREF(big);
}

}  // namespace

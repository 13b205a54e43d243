// tests/capi/typefini_test.cpp: finalisation tears the built-in static types down, so
// their dicts, MROs and caches are freed, and a later start-up readies them again.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "Kavrel.h"
#include "internal/obmalloc.h"
#include "internal/state.h"
#include "internal/typeobject.h"

namespace {

// Blocks still allocated once a runtime is gone: the finalisation record keeps them.
int64_t blocksLeft() { return _KvMem_CountAllBlocks(nullptr); }

// Exit codes tell which check failed; the counts go to stderr for the log.
void finalizeTwiceAndCount() {
    if (Kv_FinalizeEx() != 0) std::exit(10);
    int64_t first = blocksLeft();
    std::fprintf(stderr, "after the first finalisation: %lld\n", static_cast<long long>(first));
    if (KvBaseObject_Type.tp_flags & Kv_TPFLAGS_READY) std::exit(11);
    if (KvDict_Type.tp_version_tag != 0) std::exit(12);

    Kv_Initialize();
    // The types are usable again: dicts, MROs and attribute lookup are back.
    if (!(KvDict_Type.tp_flags & Kv_TPFLAGS_READY)) std::exit(20);
    if (_KvType_BorrowDict(&KvDict_Type) == nullptr) std::exit(21);
    if (KvDict_Type.tp_mro == nullptr || KvTuple_GET_SIZE(KvDict_Type.tp_mro) != 2) std::exit(22);
    KvObject *name = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvLong_Type), "__name__");
    if (name == nullptr || KvUnicode_EqualToUTF8(name, "int") != 1) std::exit(23);
    Kv_DECREF(name);
    KvObject *eq = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvBaseObject_Type), "__eq__");
    if (eq == nullptr) std::exit(24);
    Kv_DECREF(eq);
    // A weak reference to a static type is cut when its interpreter ends.
    KvObject *ref = KvWeakref_NewRef(reinterpret_cast<KvObject *>(&KvTuple_Type), nullptr);
    if (ref == nullptr) std::exit(25);

    if (Kv_FinalizeEx() != 0) std::exit(30);
    // Still readable: the main allocator keeps its arenas after finalisation.
    if (reinterpret_cast<KvWeakReference *>(ref)->ref_object != Kv_None) std::exit(31);
    int64_t second = blocksLeft() - first;
    std::fprintf(stderr, "blocks left: %lld then %lld\n", static_cast<long long>(first),
                 static_cast<long long>(second));
    // What stays is the slot names and type names kept for the process and the info
    // types' member tables: a few dozen blocks. The main allocator keeps its arenas, so
    // each count also sees the blocks earlier cycles left; a cycle that made its own
    // copies of the names again would show as growth here.
    if (first > 60) std::exit(40);
    if (second > 60) std::exit(41);
    Kv_Initialize();
    if (Kv_FinalizeEx() != 0) std::exit(42);
    int64_t third = blocksLeft() - first - second;
    std::fprintf(stderr, "and then %lld\n", static_cast<long long>(third));
    if (third > second) std::exit(43);
    // Without the exit-time checks: the weak reference above outlives its runtime on purpose
    // and cannot be released after it.
    std::_Exit(0);
}

TEST(TypeFiniDeathTest, FinalizeFreesStaticTypeStateAndStartUpReadiesItAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(finalizeTwiceAndCount(), ::testing::ExitedWithCode(0), "blocks left");
}

}  // namespace

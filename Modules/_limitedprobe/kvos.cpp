// Modules/_limitedprobe/kvos.cpp: fixed self-tests of the ASCII case-insensitive comparisons of C
// strings, which must stop at a zero byte however many characters they were allowed.
#include "limitedprobe.h"

namespace {

// A failed check ends the process instead of raising, so returning None means that every
// comparison held.
KvObject *test_KvOS_mystrnicmp(KvObject *, KvObject *) noexcept {
    static const char insNulRt[] = "ins\0rt";
    static const char insertNulA[] = "insert\0a";
    static const char insertNulB[] = "insert\0b";
    // A limit of 0 compares nothing; the next check, with 1, meets both terminators at once.
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("", "", 0) == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("", "", 1) == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("insert", "ins", 3) == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("ins", "insert", 3) == 0);
    // The words first differ at index 4, c against r, so a limit of 3 must not see it.
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("insect", "insert", 3) == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("insert", "insert", 6) == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("Insert", "insert", 6) == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("INSERT", "insert", 6) == 0);
    // The limit exceeds the six letters, and the shared terminator must end the comparison.
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("insert", "insert", 10) == 0);
    // The result is the exact difference of the first unequal letters, here 118 - 115 = 3, and -3
    // with the arguments swapped.
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("invert", "insert", 6) == ('v' - 's'));
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("insert", "invert", 6) == ('s' - 'v'));
    // At index 3 the letter e meets the embedded zero, giving 101 - 0.
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp("insert", insNulRt, 6) == 'e');
    // The limit of 8 would reach a against b at index 7, but the equal zeros at index 6 must stop
    // it first.
    KV_LIMITEDPROBE_ASSERT(KvOS_mystrnicmp(insertNulA, insertNulB, 8) == 0);
    return Kv_NewRef(Kv_GetConstantBorrowed(Kv_CONSTANT_NONE));
}

KvObject *test_KvOS_mystricmp(KvObject *, KvObject *) noexcept {
    static const char insNulRt[] = "ins\0rt";
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("", "") == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("insert", "insert") == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("Insert", "insert") == 0);
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("INSERT", "insert") == 0);
    // With no limit, the shorter string's terminator counts as 0: 101 this way round, -101 the
    // other.
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("insert", "ins") == 'e');
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("ins", "insert") == -'e');
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("insert", insNulRt) == 'e');
    KV_LIMITEDPROBE_ASSERT(KvOS_mystricmp("invert", "insert") == ('v' - 's'));
    return Kv_NewRef(Kv_GetConstantBorrowed(Kv_CONSTANT_NONE));
}

KvMethodEntry kvosMethods[] = {
    {"test_KvOS_mystrnicmp", KV_CFUNC(test_KvOS_mystrnicmp), METH_ZEROARGS, nullptr},
    {"test_KvOS_mystricmp", KV_CFUNC(test_KvOS_mystricmp), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_kvos(KvObject *m) noexcept { return KvModule_AddFunctions(m, kvosMethods) < 0 ? -1 : 0; }
